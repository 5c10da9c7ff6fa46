// Outside bytes through the ACARS framer and printer, and outside samples through
// the demodulator. Byte 0 picks the block check (bit 0; bit 3 with it: check and
// repair), the layout (bit 1) and two interleaved channels (bit 2); the rest is a bit stream the framer takes as the
// demodulator would hand it, then the same bytes as 16-bit samples, then as a damaged
// block for the repair guided by reliabilities.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders/acars/acars_internal.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        InitAcarsStuff();
        ready = true;
    }
    const int decoder = 3;
    char sink[70001];
    while (ReadAcarsDecodeText(sink, 70000, decoder) > 0) {
    }
    if (size == 0) return 0;
    SetAcarsParity((data[0] & 1) ? ((data[0] & 8) ? 2 : 1) : 0, decoder);
    acarsFormat = (data[0] >> 1) & 1;
    InitMsg(decoder);
    unsigned char acc = 0;
    int have = 0, need = 8;
    AcarsMessage m;
    for (size_t i = 1; i < size; ++i) {
        for (int b = 0; b < 8; ++b) {
            acc = static_cast<unsigned char>((((data[i] >> b) & 1) << 7) | (acc >> 1));
            if (++have < need) continue;
            int r = GetMsg(decoder, acc, &m, 0);
            have = 0;
            need = r > 0 ? r : 8;
            if (r == 0) PrintMsg(decoder, &m);
        }
    }
    // The same bytes as audio, in a chunk of exactly their length (odd lengths too).
    size_t n = (size - 1) / 2 + ((size - 1) & 1);
    std::vector<float> samples(n);
    for (size_t k = 0; k < n; ++k) {
        int16_t v = 0;
        std::memcpy(&v, data + 1 + 2 * k, std::min<size_t>(2, size - 1 - 2 * k));
        samples[k] = static_cast<float>(v);
    }
    doc[decoder].channelCount = (data[0] & 4) ? 2 : 0;
    if (n > 0) new_decode(decoder, samples.data(), static_cast<int>(n));
    doc[decoder].channelCount = 0;
    while (ReadAcarsDecodeText(sink, 70000, decoder) > 0) {
    }
    acarsFormat = 0;
    // The same bytes as a damaged block for the repair guided by reliabilities: the
    // first two give the syndrome, each byte's bits take their reliability from it.
    if (size >= 3) {
        const int blockLength = static_cast<int>(std::min<size_t>(size - 3, 300));
        std::vector<unsigned char> raw(data + 3, data + 3 + blockLength);
        std::vector<float> soft(8 * raw.size() + 8);
        for (size_t k = 0; k < soft.size(); ++k) soft[k] = static_cast<float>(data[k % size]) / 255.0f;
        acars::SoftRepair(raw.data(), reinterpret_cast<const float(*)[8]>(soft.data()), blockLength,
                          static_cast<uint16_t>(data[1] | (data[2] << 8)));
    }
    return 0;
}
