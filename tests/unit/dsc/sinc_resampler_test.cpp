// The test-side rate converter used to bring recordings to 44,100 Hz.
#include <gtest/gtest.h>

#include <cmath>

#include "support/tx/signal.h"
#include "support/sinc_resampler.h"

namespace {

TEST(SincResampler, ToneKeepsItsFrequencyAndLevel) {
    struct Case {
        double from, to, freq;
    } cases[] = {{8000, 44100, 1785}, {8000, 44100, 1615}, {48000, 44100, 3000}, {11025, 44100, 2500}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at " << c.freq);
        std::vector<float> in;
        double phase = 0;
        tsupport::AppendTone(in, c.freq, static_cast<int>(c.from / 2), c.from, phase, 0.8);
        auto out = tsupport::ResampleSinc(in, c.from, c.to);
        EXPECT_NEAR(static_cast<double>(out.size()), in.size() * c.to / c.from, c.to / c.from + 1);
        // Away from the edges the output is the same sine sampled at the new rate.
        double worst = 0;
        for (size_t i = 200; i + 200 < out.size(); ++i) {
            double want = 0.8 * std::sin(2 * M_PI * c.freq * static_cast<double>(i) / c.to);
            worst = std::max(worst, std::fabs(out[i] - want));
        }
        EXPECT_LT(worst, 0.01);
    }
}

}  // namespace
