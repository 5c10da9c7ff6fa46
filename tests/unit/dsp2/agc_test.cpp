// AGC and S-meter: settled levels, timing of the look-ahead and hang, manual
// gain, and the S-meter's readings.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/agc.h"
#include "measure.h"

namespace {

using dsp2test::ComplexTone;

using Agc = std::unique_ptr<AGC_UNIT>;
using Meter = std::unique_ptr<SMETER_UNIT>;

double Magnitude(const std::vector<double> &v, size_t n) { return std::hypot(v[2 * n], v[2 * n + 1]); }

std::vector<double> Apply(AGC_UNIT *agc, std::vector<double> in) {
    std::vector<double> out(in.size());
    AGCUnit_ProcessComplexData(agc, static_cast<int>(in.size() / 2), in.data(), out.data());
    return out;
}

TEST(Agc, FullScaleToneSettlesAtSevenTenthsAfterTheDelay) {
    for (double fs : {8000.0, 24000.0, 48000.0}) {
        Agc agc(AGCUnit_Init());
        AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 200, fs);
        const int delay = static_cast<int>(0.015 * fs);
        EXPECT_EQ(agc->delayLength, delay);
        auto in = ComplexTone(1000, fs, static_cast<int>(fs / 2), 32767.0);
        auto out = Apply(agc.get(), in);
        EXPECT_EQ(out[2 * (delay - 1)], 0.0);  // still the zeroed delay line
        EXPECT_NE(out[2 * delay], 0.0);
        // Settled within 50 ms: the 2 ms and 5 ms attack averages, started from the
        // -5 level, are then within 0.1% of the peak.
        for (size_t n = static_cast<size_t>(0.05 * fs); n < in.size() / 2; ++n)
            ASSERT_NEAR(Magnitude(out, n), 0.7 * 32767, 0.7 * 32767 * 0.001) << fs << " " << n;
        // and the output is the input, delayed.
        const size_t n = in.size() / 2 - 1;
        EXPECT_NEAR(std::atan2(out[2 * n + 1], out[2 * n]),
                    std::atan2(in[2 * (n - delay) + 1], in[2 * (n - delay)]), 1e-9);
    }
}

TEST(Agc, LevelAboveTheKneeFollowsTheSlope) {
    struct Row {
        int slope;
        double inputDb, outputDb;  // relative to full scale, peak of the larger component
    } rows[] = {{0, -40, -3.098}, {0, -10, -3.098}, {50, -40, -23.098}, {100, -40, -43.098}};
    for (const Row &r : rows) {
        Agc agc(AGCUnit_Init());
        AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, r.slope, 200, 8000);
        const double a = 32767 * std::pow(10, r.inputDb / 20);
        // A constant phasor on the real axis: its level is that of a.
        std::vector<double> in;
        for (int n = 0; n < 8000; ++n) in.push_back(a), in.push_back(0);
        auto out = Apply(agc.get(), in);
        EXPECT_NEAR(20 * std::log10(Magnitude(out, 7999) / 32767), r.outputDb, 0.01) << r.slope << " " << r.inputDb;
    }
}

TEST(Agc, ManualGainTable) {
    struct Row {
        int gain;
        double factor;
    } rows[] = {{100, 32767.0}, {30, 10.361835209073728}, {0, 0.32767}};  // 32767 x 10^((gain - 100) / 20)
    for (const Row &r : rows) {
        Agc agc(AGCUnit_Init());
        AGCUnit_SetParameters(agc.get(), 0, 0, -100, r.gain, 0, 200, 8000);
        std::vector<double> in = {1.0, -2.0, 0.5, 0.25}, out(4);
        AGCUnit_ProcessComplexData(agc.get(), 2, in.data(), out.data());
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], in[i] * r.factor, 1e-9 * r.factor);
        std::vector<double> rin = {3.0}, rout(1);
        AGCUnit_ProcessRealData(agc.get(), 1, rin.data(), rout.data());
        EXPECT_NEAR(rout[0], 3.0 * r.factor, 1e-9 * r.factor);
    }
}

TEST(Agc, GainDropsBeforeTheDelayedBurstArrives) {
    const double fs = 8000;
    Agc agc(AGCUnit_Init());
    AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 200, fs);
    const int quiet = 4000, delay = 120;
    auto in = ComplexTone(500, fs, quiet + 2000, 30.0);
    for (size_t i = 2 * quiet; i < in.size(); ++i) in[i] *= 1000.0;  // burst to 30000
    auto out = Apply(agc.get(), in);
    // The peak AGC looks 15 ms ahead: the delayed burst never comes out more than
    // a little above 0.7 of full scale, and it settles there.
    double worst = 0;
    for (size_t n = quiet + delay; n < in.size() / 2; ++n) worst = std::max(worst, Magnitude(out, n));
    EXPECT_LT(worst, 0.7 * 32767 * 1.02);
    EXPECT_NEAR(Magnitude(out, in.size() / 2 - 1), 0.7 * 32767, 30);
}

TEST(Agc, HangHoldsTheGainThenRecovers) {
    const double fs = 8000;
    Agc agc(AGCUnit_Init());
    AGCUnit_SetParameters(agc.get(), 1, 1, -100, 30, 0, 200, fs);
    const int loud = 4000;
    auto in = ComplexTone(500, fs, loud + 8000, 10000.0);
    for (size_t i = 2 * loud; i < in.size(); ++i) in[i] *= 0.01;  // down 40 dB
    auto out = Apply(agc.get(), in);
    const int delay = agc->delayLength;
    auto gainAt = [&](double seconds) {
        const size_t n = static_cast<size_t>((loud + seconds * fs)) + delay;
        return Magnitude(out, n) / std::hypot(in[2 * (n - delay)], in[2 * (n - delay) + 1]);
    };
    const double held = gainAt(0.05);
    // After the peak window empties (18 ms) and the attack average falls (5 ms),
    // the decay level holds for 200 ms.
    EXPECT_NEAR(gainAt(0.15), held, held * 0.01);
    EXPECT_NEAR(gainAt(0.2), held, held * 0.01);
    // Then the level falls with a 50 ms time constant: after 100 ms of falling the
    // level (log10 of amplitude) has covered 1 - e^-2 of the 2-decade step.
    const double fallen = gainAt(0.018 + 0.2 + 0.1 - 0.015);
    EXPECT_NEAR(std::log10(fallen / held), 2.0 * (1 - std::exp(-2.0)), 0.1);
}

TEST(Agc, RatesAboveTheWindowAndDefaultsAreSafe) {
    // 192 kHz: 18 ms is 3456 levels, more than the window holds; it is clamped.
    Agc agc(AGCUnit_Init());
    AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 200, 192000);
    EXPECT_EQ(agc->windowLength, dsp2::kAgcLineSize);
    EXPECT_EQ(agc->delayLength, dsp2::kAgcLineSize - 1);
    auto out = Apply(agc.get(), ComplexTone(1000, 192000, 40000, 32767.0));
    EXPECT_NEAR(Magnitude(out, 39999), 0.7 * 32767, 30);

    // Parameters equal to the initial ones still leave working coefficients.
    Agc fresh(AGCUnit_Init());
    AGCUnit_SetParameters(fresh.get(), 1, 0, 0, 0, 0, 0, 100.0);
    auto o = Apply(fresh.get(), ComplexTone(10, 100, 200, 32767.0));
    EXPECT_TRUE(std::isfinite(o[399]));
    EXPECT_GT(Magnitude(o, 199), 1000.0);

    // A negative decay behaves like 0 rather than diverging.
    Agc neg(AGCUnit_Init());
    AGCUnit_SetParameters(neg.get(), 1, 0, -100, 30, 0, -50, 8000);
    auto on = Apply(neg.get(), ComplexTone(100, 8000, 4000, 1000.0));
    EXPECT_NEAR(Magnitude(on, 3999), 0.7 * 32767, 30);
}

TEST(Agc, SameParametersKeepStateNewRateResets) {
    Agc agc(AGCUnit_Init());
    AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 200, 8000);
    Apply(agc.get(), ComplexTone(100, 8000, 1000, 20000.0));
    const double level = agc->attackLevel;
    AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 200, 8000);
    EXPECT_EQ(agc->attackLevel, level);
    AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 300, 8000);  // new decay, same rate
    EXPECT_EQ(agc->attackLevel, level);
    AGCUnit_SetParameters(agc.get(), 1, 0, -100, 30, 0, 300, 16000);
    EXPECT_EQ(agc->attackLevel, -5.0);
    EXPECT_EQ(agc->peakLevel, -16.0);
    EXPECT_EQ(agc->delayIndex, 0);
}

TEST(SMeter, ReadsKnownPowersWithinOneDecibel) {
    for (double db : {0.0, -20.0, -63.5}) {
        Meter m(SMeterUnit_Init());
        const double fs = 48000;
        auto x = ComplexTone(1234, fs, 48000, 32767 * std::pow(10, db / 20));
        SMeterUnit_ProcessDataLength(m.get(), 48000, x.data(), fs);
        EXPECT_NEAR(SMeterUnit_GetAve(m.get()), db + 5, 1.0) << db;
        EXPECT_NEAR(SMeterUnit_GetPeak(m.get()), db + 5, 1e-6) << db;
        EXPECT_DOUBLE_EQ(SMeterUnit_GetPeak(m.get()), -994.0);
    }
    Meter fresh(SMeterUnit_Init());
    EXPECT_DOUBLE_EQ(SMeterUnit_GetPeak(fresh.get()), -994.0);  // nothing arrived yet
}

TEST(SMeter, RisesFastFallsSlowly) {
    Meter m(SMeterUnit_Init());
    const double fs = 10000;
    auto loud = ComplexTone(100, fs, 10000, 32767.0);
    SMeterUnit_ProcessDataLength(m.get(), 10000, loud.data(), fs);
    // Rise: 10 ms time constant from -120 dB; after 100 ms it is at the level.
    Meter r(SMeterUnit_Init());
    SMeterUnit_ProcessDataLength(r.get(), 1000, loud.data(), fs);
    EXPECT_NEAR(SMeterUnit_GetAve(r.get()), 5.0, 0.01);
    // Fall: silence reads -500 dB; after 0.5 s the slow average covered 1 - 1/e.
    std::vector<double> silence(2 * 5000, 0.0);
    SMeterUnit_ProcessDataLength(m.get(), 5000, silence.data(), fs);
    EXPECT_NEAR(SMeterUnit_GetAve(m.get()) - 5.0, -500 * (1 - std::exp(-1.0)), 1.0);
    EXPECT_EQ(SMeterUnit_GetAve(nullptr), 0.0);
}

}  // namespace
