// DSC: 44,100 Hz in the workers' 8,820-sample chunks; one line per call.
#include "support/family.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace tsupport {

// tune replaces a centre of 0 or less with 1700 Hz, and reset ignores the decoder number it is
// given.
FamilyFixture DscFixture() {
    return {
        .name = "dsc",
        .rate = 44100.0,
        .scale = 32768.0,
        .chunk = 8820,
        .init = [] { InitGmdssStuff(TARVIK_DECODER_COUNT); },
        .reset = [](int) { Re_InitGmdssStuff(); },
        .tune = [](int, double centre) { SetGmdssCenterFrequency(0, 0, 0, 0, centre > 0 ? centre : 1700.0); },
        .feed = [](int decoder, const float *samples, int count) { new_gmdss_decode(decoder, samples, count); },
        .messages =
            [](const std::string &text) {
                std::vector<std::string> out;
                size_t start = 0;
                // A carriage return ends each line, and heartbeat lines are dropped:
                // "A\rHEARTBEAT\rB\r" gives "A" and "B".
                for (size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1)
                    if (text.compare(start, 9, "HEARTBEAT") != 0) out.push_back(text.substr(start, cr - start));
                // An unterminated rest still counts as a message; text ending in a return leaves
                // start at the size and adds nothing.
                if (start < text.size()) out.push_back(text.substr(start));
                return out;
            },
    };
}

}  // namespace tsupport
