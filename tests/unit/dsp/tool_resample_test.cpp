// The host tool's rate conversion, built here from its source over the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <vector>

#include "tools/tarvik/resample.cpp"

namespace tool {
int Fail(int code, const char *, ...) { return code; }
}  // namespace tool

namespace {

std::vector<float> Sine(int count, double freq, double rate) {
    std::vector<float> x(count);
    for (int n = 0; n < count; ++n) x[n] = static_cast<float>(0.8 * std::sin(2 * M_PI * freq * n / rate));
    return x;
}

TEST(ToolResample, SameRateIsACopy) {
    auto in = Sine(1000, 440, 8000);
    std::vector<float> out;
    ASSERT_TRUE(tool::Resample(in, 8000, 8000, out));
    EXPECT_EQ(out, in);
}

TEST(ToolResample, OutputIsAlignedWithTheInputAndHasTheConvertedLength) {
    struct Case {
        double from, to;
        int count;
    } cases[] = {{8000, 44100, 25001}, {11025, 44100, 100}, {12500, 44100, 23457}, {48000, 44100, 9600},
                 {44100, 48000, 44100}};
    for (const auto &c : cases) {
        auto in = Sine(c.count, 700, c.from);
        std::vector<float> out;
        ASSERT_TRUE(tool::Resample(in, c.from, c.to, out));
        double ratio = c.from / c.to;
        EXPECT_EQ(out.size(), static_cast<size_t>(std::ceil(c.count / ratio - 1e-9))) << c.from;
        // No delay: output m is the input at time m * ratio (edges aside, where the
        // kernel reaches past the ends of the input).
        for (size_t m = 0; m < out.size(); ++m) {
            double t = m * ratio;
            if (t < 20 || t > c.count - 20) continue;
            ASSERT_NEAR(out[m], 0.8 * std::sin(2 * M_PI * 700 * t / c.from), 1e-4) << c.from << " " << m;
        }
    }
}

TEST(ToolResample, RefusesImpossibleRates) {
    std::vector<float> in(10, 0.5f), out;
    EXPECT_FALSE(tool::Resample(in, 0, 44100, out));
    EXPECT_FALSE(tool::Resample(in, 44100, -1, out));
    EXPECT_FALSE(tool::Resample(in, NAN, 44100, out));
    EXPECT_FALSE(tool::Resample(in, 1, 1e12, out));
    EXPECT_TRUE(tool::Resample({}, 8000, 44100, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
