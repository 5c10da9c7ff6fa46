// Mains monitor on generated hum: 50 and 60 Hz (and a drifting 49.9..50.1 Hz) at
// 44,100 and 48,000 Hz capture rates, with DC and harmonics; the thread over the
// general input ring.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "tarvik_util.h"
#include "util/ac_monitor_internal.h"

namespace {

// Hum of amplitude a at f Hz (+ drift Hz/s), with dc, a 3rd harmonic of h and seeded noise.
std::vector<int16_t> Hum(double rate, double seconds, double f, double a, double dc = 0, double h = 0,
                         double drift = 0, double noise = 0) {
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0, noise > 0 ? noise : 1);
    std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
    double phase = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = i / rate;
        phase += 2 * M_PI * (f + drift * t) / rate;
        double v = dc + a * std::sin(phase) + h * std::sin(3 * phase) + (noise > 0 ? n(rng) : 0);
        s[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return s;
}

TEST(MainsBlock, FrequencyAndLevelAtEitherCaptureRate) {
    struct Case {
        double rate, f, drift;
    } cases[] = {{48000, 50, 0}, {48000, 60, 0}, {44100, 50, 0}, {44100, 60, 0}, {48000, 50, 0.1}, {44100, 60, -0.1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz capture, " << c.f << " Hz hum");
        auto s = Hum(c.rate, 3, c.f, 10000, 800, 1500, c.drift, 30);
        acmonitor::Block b;
        acmonitor::Result r;
        const int n = static_cast<int>(c.rate);
        double previousMean = 0;
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(b.Process(s.data() + k * n, n, c.rate, r));
            double mean = 0;
            for (int i = k * n; i < (k + 1) * n; ++i) mean += s[i];
            mean /= n;
            const double expectedF = c.f + c.drift * (k + 0.5);
            EXPECT_NEAR(r.freq, expectedF, 0.02) << "block " << k;
            EXPECT_NEAR(r.mean, mean, 1e-9);
            EXPECT_NEAR(r.mean, 800, 40);
            if (k > 0) {  // the DC is removed from the second block on
                EXPECT_NEAR(r.rms, std::sqrt((10000.0 * 10000 + 1500.0 * 1500) / 2 + 30.0 * 30), 40);
                int hi = -32768, lo = 32767;
                for (int i = k * n; i < (k + 1) * n; ++i) {
                    hi = std::max<int>(hi, s[i]);
                    lo = std::min<int>(lo, s[i]);
                }
                const double offset = std::trunc(previousMean);  // about the previous block's mean
                EXPECT_EQ(r.max, hi - offset);
                EXPECT_EQ(r.min, lo - offset);
            }
            previousMean = mean;
        }
    }
}

TEST(MainsBlock, ExactPeriodAndTheDocumentedCases) {
    acmonitor::Block b;
    acmonitor::Result r;
    auto s = Hum(48000, 1, 50, 12000);
    b.Process(s.data(), 48000, 48000, r);
    EXPECT_NEAR(r.freq, 50.0, 1e-6);
    auto d = Hum(48000, 1, 60, 12000);
    acmonitor::Block b2;
    b2.Process(d.data(), 48000, 48000, r);
    EXPECT_NEAR(r.freq, 60.0, 0.01);
    // 100 Hz: every second crossing is counted (the 501-sample spacing), so it reads 50
    auto h = Hum(48000, 1, 100, 12000);
    acmonitor::Block b3;
    b3.Process(h.data(), 48000, 48000, r);
    EXPECT_NEAR(r.freq, 50.0, 0.01);
    // DC and silence: no crossing, frequency 0 (never NaN)
    std::vector<int16_t> dc(48000, 1234), zero(48000, 0);
    acmonitor::Block b4;
    b4.Process(dc.data(), 48000, 48000, r);
    EXPECT_EQ(r.freq, 0.0);
    b4.Process(zero.data(), 48000, 48000, r);
    EXPECT_EQ(r.freq, 0.0);
    EXPECT_FALSE(b4.Process(zero.data(), 0, 48000, r));
}

TEST(MainsThread, MeasuresTheGeneralInputRingAtTheSetRate) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    ASSERT_EQ(SetACMonitorSampleRate(44100), 0);
    EXPECT_EQ(SetACMonitorSampleRate(5), -1);
    ASSERT_EQ(CreateACMonitorBackgroundThread(), 0);
    // less than a block: nothing measured yet
    auto s = Hum(44100, 2, 50, 8000);
    soundinputBuffer.Append(s.data(), 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(GetAcFreq(), 0.0);
    soundinputBuffer.Append(s.data() + 30000, static_cast<int>(s.size()) - 30000);
    // The thread takes the ring, then measures: wait for the measurement (a hang check
    // wide enough for a starved machine).
    for (int i = 0; i < 6000 && (soundinputBuffer.Available() > 0 || GetAcFreq() == 0.0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NEAR(GetAcFreq(), 50.0, 0.01);
    EXPECT_NEAR(GetAcRms(), 8000 / std::sqrt(2.0), 20);
    EXPECT_GT(GetAcMax(), 7900);
    EXPECT_LT(GetAcMin(), -7900);
    EXPECT_EQ(QuitACMonitorStuff(), 0);
    SetACMonitorSampleRate(0);
}

}  // namespace
