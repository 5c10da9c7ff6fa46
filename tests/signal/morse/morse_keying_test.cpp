// Morse keyed by the test transmitter (ITU timing), with seeded noise, through the
// front end on the shared thread's pass: the denoised slice powers, cut at a level by a
// small reference slicer, give back every element and space within one 10 ms slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "decoders/fax/fax_thread.h"
#include "decoders/morse/morse_internal.h"
#include "support/signal.h"
#include "support/tx/morse_tx.h"
#include "tarvik_fax.h"
#include "tarvik_morse.h"

namespace {

struct KeyRun {
    bool on;
    int slices;
};

// The front end over a whole recording handed in as a host would; the denoised powers.
std::vector<double> FrontEnd(const std::vector<float> &sig, double toneHz) {
    morse::ResetMorseForTesting();
    faxmorse::DropBlock();
    faxmorse::SetWorker(&morse::MorseWorkerForTesting());
    SetMorseFilter(3, 1, (toneHz - 100) / 44100, (toneHz + 100) / 44100);
    const std::vector<int16_t> pcm = tsupport::ToInt16(sig);
    EXPECT_EQ(FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, 44100), 0);
    std::vector<double> tv, rawBuf(TARVIK_MORSE_OUTPUT_VALUES), tvBuf(TARVIK_MORSE_OUTPUT_VALUES);
    while (faxmorse::RunPass() != faxmorse::PassKind::kNone) {
        const int n = GetMorseDemodSamples(rawBuf.data(), tvBuf.data());
        tv.insert(tv.end(), tvBuf.begin(), tvBuf.begin() + n);
    }
    return tv;
}

// On/off runs at half way (in the logarithm) between the quiet and keyed levels.
std::vector<KeyRun> Slice(const std::vector<double> &tv) {
    std::vector<double> sorted(tv);
    std::sort(sorted.begin(), sorted.end());
    const double low = std::max(sorted[sorted.size() / 10], 1e-9), high = sorted[sorted.size() * 95 / 100];
    const double cut = std::sqrt(low * high);
    std::vector<KeyRun> runs;
    for (double v : tv) {
        const bool on = v > cut;
        if (runs.empty() || runs.back().on != on)
            runs.push_back({on, 1});
        else
            ++runs.back().slices;
    }
    if (!runs.empty() && !runs.front().on) runs.erase(runs.begin());  // the lead-in
    if (!runs.empty() && !runs.back().on) runs.pop_back();           // the lead-out
    return runs;
}

struct Case {
    const char *name;
    double wpm, snrDb, toneHz;
};
class MorseKeying : public ::testing::TestWithParam<Case> {};

TEST_P(MorseKeying, ElementsWithinOneSlice) {
    const Case c = GetParam();
    morsetx::Options o;
    o.wpm = c.wpm;
    o.toneHz = c.toneHz;
    std::vector<morsetx::Element> keyed;
    std::vector<float> sig = morsetx::Key("CQ CQ DE TARVIK 73", o, &keyed);
    if (c.snrDb < 100) tsupport::Noise(11).Add(sig, c.snrDb, 3000, 44100);
    const std::vector<KeyRun> runs = Slice(FrontEnd(sig, c.toneHz));
    ASSERT_EQ(runs.size(), keyed.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].on, keyed[i].on) << i;
        EXPECT_NEAR(runs[i].slices * 441.0, static_cast<double>(keyed[i].samples), 441.0) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Keying, MorseKeying,
                         ::testing::Values(Case{"wpm20_clean", 20, 200, 700}, Case{"wpm20_plus6dB", 20, 6, 700},
                                           Case{"wpm12_600Hz_plus6dB", 12, 6, 600}, Case{"wpm30_900Hz", 30, 200, 900}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
