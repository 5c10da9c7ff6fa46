// ALE: 44,100 Hz in the workers' 8,820-sample chunks; one 19-byte record per word
// (status records, types 8 and 9, left out).
#include "support/family.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace tsupport {

FamilyFixture AleFixture() {
    return {
        .name = "ale",
        .rate = 44100.0,
        .scale = 32768.0,
        .chunk = 8820,
        .init = [] { InitAleStuff(); },
        .reset = [](int decoder) {
            SetAleSettings(10000, 30, 0, 0, 0, 48);
            ClearCorrData(decoder);
        },
        .tune = [](int, double) {},
        .feed = [](int decoder, const float *samples, int count) {
            new_ale_decode(decoder, samples, count > 0 ? static_cast<unsigned>(count) : 0u);
        },
        .messages =
            [](const std::string &text) {
                std::vector<std::string> out;
                for (size_t at = 0; at + 19 <= text.size(); at += 19)
                    if (text[at + 12] != '8' && text[at + 12] != '9') out.push_back(text.substr(at, 18));
                return out;
            },
    };
}

}  // namespace tsupport
