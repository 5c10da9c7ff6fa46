// The test-signal helpers every decoder test builds on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "support/tx/signal.h"
#include "support/wav.h"

namespace {

TEST(Support, WavRoundTrip) {
    tsupport::WavData w;
    w.sampleRate = 44100;
    w.channels = 2;
    w.samples = {0, 1, -1, 32767, -32768, 1234};
    std::string path = ::testing::TempDir() + "/rt_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    tsupport::WavData r;
    ASSERT_TRUE(tsupport::ReadWav(path, r));
    EXPECT_EQ(r.sampleRate, 44100);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.samples, w.samples);
    // The six samples are interleaved over two channels, so one channel holds 6 / 2 = 3 of them.
    EXPECT_EQ(tsupport::ChannelAsFloat(r, 1).size(), 3u);
    EXPECT_FALSE(tsupport::ReadWav(path + ".missing", r));
    std::remove(path.c_str());
}

TEST(Support, FskIsPhaseContinuousAndTimedExactly) {
    std::vector<int> bits = {1, 0, 1, 1, 0};
    // Five bits at 100 baud and 44100 Hz give 5 * 441 = 2205 samples.
    auto s = tsupport::Fsk(bits, 1785, 1615, 100, 44100);
    EXPECT_EQ(s.size(), 2205u);
    // A unit sine at 1785 Hz moves at most 2 * pi * 1785 / 44100, about 0.254, per sample. A phase
    // restarted at a bit boundary could jump by far more than the 0.27 limit.
    for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(std::fabs(s[i] - s[i - 1]), 0.27f) << i;
}

TEST(Support, NoiseMeetsTheStatedSnrInItsBandwidth) {
    std::vector<float> s;
    double phase = 0;
    tsupport::AppendTone(s, 1000, 441000, 44100, phase, 0.5);
    std::vector<float> clean = s;
    tsupport::Noise noise(42);
    noise.Add(s, 10.0, 3000, 44100);
    double n = 0;
    for (size_t i = 0; i < s.size(); ++i) n += (s[i] - clean[i]) * (s[i] - clean[i]);
    n /= static_cast<double>(s.size());
    // White noise spreads its power evenly up to 22050 Hz, so 3000 / 22050 of it counts against
    // the tone's power of 0.5 * 0.5 / 2 = 0.125.
    double inBand = n * 3000 / 22050;
    EXPECT_NEAR(10 * std::log10(0.125 / inBand), 10.0, 0.1);
    tsupport::Noise again(42);
    std::vector<float> s2 = clean;
    again.Add(s2, 10.0, 3000, 44100);
    EXPECT_EQ(s2, s);
}

}  // namespace
