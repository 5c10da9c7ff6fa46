// Fuzz target: fax lines of any content through the tone classifier and the phasing
// finder, and a stream of any length drawn at any offset and slant the host may set.
// The first bytes choose the line rate, offset and slant; the rest are pixel bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders/fax/fax_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const int rates[] = {60, 90, 120, 240};
    const double pixelRate = fax::kLinePixels * rates[data[0] & 3] / 60.0;
    uint32_t offset;
    std::memcpy(&offset, data + 1, 4);
    const double slant = 0.8 + 0.4 * data[5] / 255.0;
    const std::vector<uint8_t> stream(data + 8, data + size);  // exact size, so overreads are caught
    fax::PhasingFinder phasing;
    std::vector<float> line(fax::kLinePixels);
    for (size_t at = 0, n = 0; at < stream.size(); at += fax::kLinePixels, ++n) {
        for (int i = 0; i < fax::kLinePixels; ++i)
            line[static_cast<size_t>(i)] = at + static_cast<size_t>(i) < stream.size() ? stream[at + static_cast<size_t>(i)] / 255.0f : 0.0f;
        fax::ClassifyLine(line.data(), pixelRate);
        phasing.Line(line.data(), static_cast<int>(n) - (data[6] & 1));
    }
    const fax::PhasingResult &r = phasing.Result();
    if (r.lines > 0 && !(std::isfinite(r.offset) && std::isfinite(r.slant))) __builtin_trap();
    // Four rows of bitmap; the stream is drawn from where the host says, up to its end.
    std::vector<uint8_t> bitmap(static_cast<size_t>(fax::kLinePixels) * 4 * 4);
    fax::DrawStream(stream.data(), static_cast<int>(stream.size()), bitmap.data(), fax::kLinePixels * 4, 4,
                    offset % (2 * stream.size() + 1), slant, 4);
    return 0;
}
