// ACARS: 48,000 Hz on the 16-bit scale in the worker's one-second chunks; the
// first layout, one or two wrong bits repaired (the tool's default).
#include "support/family.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace tsupport {

FamilyFixture AcarsFixture() {
    return {
        .name = "acars",
        .rate = 48000.0,
        .scale = 32768.0,
        .chunk = 48000,
        .init = nullptr,
        .reset =
            [](int decoder) {
                InitAcarsStuff();
                acarsFormat = 0;
                SetAcarsParity(2, decoder);
                ResetAcarsGoodBadPackets(decoder);
            },
        .tune = [](int, double) {},
        .feed = [](int decoder, const float *samples, int count) { new_decode(decoder, samples, count); },
        .messages =
            [](const std::string &text) {
                std::vector<std::string> out;
                size_t start = 0;
                for (size_t end; (end = text.find('\x01', start)) != std::string::npos; start = end + 1)
                    out.push_back(text.substr(start, end - start));
                if (text.find_first_not_of("\r\n", start) != std::string::npos) out.push_back(text.substr(start));
                return out;
            },
    };
}

}  // namespace tsupport
