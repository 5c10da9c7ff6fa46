// Channel tuning: the channel rate each stream rate gives, the bit and word lengths,
// and the band the audio path keeps (in-band and out-of-band tones).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "decoders/dgps/dgps_internal.h"
#include "tarvik_dgps.h"

namespace {

using Unit = std::unique_ptr<DGPS_DEMODULATOR, void (*)(DGPS_DEMODULATOR *)>;
Unit Make() { return Unit(DGPSDemodulator_Init(nullptr, 0), dgps::DestroyDemodulator); }

TEST(DgpsTuning, ChannelRateAndLengths) {
    struct Case {
        double streamRate;
        int baud;
        double channelRate;
        int len, word, history;
    } cases[] = {
        {100000, 100, 6250, 62, 1875, 3750 + 250}, {100000, 200, 6250, 31, 937, 1874 + 125},
        {62500, 100, 7812.5, 78, 2343, 4686 + 312}, {25000, 200, 6250, 31, 937, 1874 + 125},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.streamRate << " " << c.baud);
        Unit u = Make();
        DGPSDemodulator_SetCenterFreq(u.get(), c.baud, 0.625f, 300.0f, 300000.0f, static_cast<float>(c.streamRate));
        EXPECT_EQ(u->sampleRate, c.channelRate);
        InitFilters_C(u.get(), 0);
        EXPECT_EQ(c.baud == 100 ? u->len100 : u->len200, c.len);
        const auto g = dgps::GeometryOf(u.get());
        EXPECT_EQ(g.word, c.word);
        EXPECT_EQ(g.history, c.history);
    }
    // Rates whose bit does not fit the tone tables are refused (no soft bits).
    Unit u = Make();
    u->baud = 100;
    u->sampleRate = 96000;
    InitFilters_C(u.get(), 0);
    EXPECT_EQ(u->len100, 0);
}

// Power of the channel audio for a tone at `offsetHz` from the beacon frequency.
double ChannelPower(int baud, double offsetHz) {
    Unit u = Make();
    const double rate = 100000, centre = 300000, beacon = 301.0;
    DGPSDemodulator_SetCenterFreq(u.get(), baud, 0.625f, static_cast<float>(beacon), static_cast<float>(centre),
                                  static_cast<float>(rate));
    const double f = beacon * 1000 + offsetHz - centre;
    std::vector<double> iq(2 * 200000);
    for (size_t i = 0; i < iq.size() / 2; ++i) {
        iq[2 * i] = 3000 * std::cos(2 * M_PI * f * i / rate);
        iq[2 * i + 1] = 3000 * std::sin(2 * M_PI * f * i / rate);
    }
    // The unit's own output: run the selection only (the search sees silence-like audio).
    double sum = 0;
    long n = 0;
    for (size_t at = 0; at < iq.size() / 2; at += 32768) {
        const int m = static_cast<int>(std::min<size_t>(32768, iq.size() / 2 - at));
        const uint32_t got = DemodulatorUnit_ProcessData(u->demod, iq.data() + 2 * at, m, u->audioOut.get());
        if (at < 65536) continue;  // settle
        for (uint32_t k = 0; k < got; ++k, ++n) sum += double(u->audioOut[k]) * u->audioOut[k];
    }
    return n ? sum / n : 0;
}

TEST(DgpsTuning, AudioPathKeepsTheBeaconsBand) {
    // The beacon at 0 Hz lands on 625 Hz; 100 baud keeps 565..685 Hz, 200 baud 505..745 Hz.
    struct Case {
        int baud;
        double offset;
        bool kept;
    } cases[] = {{100, 0, true}, {100, 40, true}, {100, -40, true}, {100, 150, false}, {100, -150, false},
                 {200, 0, true}, {200, 90, true}, {200, -90, true}, {200, 250, false}, {200, -250, false}};
    const double ref100 = ChannelPower(100, 0), ref200 = ChannelPower(200, 0);
    ASSERT_GT(ref100, 1e4);
    for (const Case &c : cases) {
        const double p = ChannelPower(c.baud, c.offset) / (c.baud == 100 ? ref100 : ref200);
        if (c.kept)
            EXPECT_GT(p, 0.5) << c.baud << " " << c.offset;
        else
            EXPECT_LT(p, 0.01) << c.baud << " " << c.offset;
    }
}

}  // namespace
