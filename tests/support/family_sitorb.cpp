// SITOR-B: 44,100 Hz in one-second chunks; the text as it is printed, character by
// character. Any printed character other than white space counts as a message.
#include "support/family.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace tsupport {

FamilyFixture SitorBFixture() {
    return {
        .name = "sitorb",
        .rate = 44100.0,
        .scale = 32767.0,
        .chunk = 44100,
        .init = nullptr,
        .reset = [](int) { InitSitorBStuff(TARVIK_DECODER_COUNT); },
        .tune = [](int, double centre) { SetSitorBCenterFrequency(0, 0, 30, 0, centre > 0 ? centre : 1000.0); },
        .feed = [](int decoder, const float *samples, int count) { new_sitorb_decode(decoder, samples, count); },
        .messages =
            [](const std::string &text) {
                std::vector<std::string> out;
                if (text.find_first_not_of(" \r\n\t") != std::string::npos) out.push_back(text);
                return out;
            },
    };
}

}  // namespace tsupport
