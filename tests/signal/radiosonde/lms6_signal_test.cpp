// LMS6 streams from the test transmitter (sync bytes, K=7 convolutional code,
// 4,800 symbols/s) through the front end, decoded back exactly in both polarities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "signal/radiosonde/sonde_fixture.h"
#include "support/tx/sonde_tx.h"

namespace {

using sondetx::Lms6Fields;

// Builds a simulated flight, sends it as audio through the decoder and compares the records that
// come out with the fields that went in. Flight makes the fields, Audio encodes and modulates
// them, and Exact counts the frames recovered. The tests cover the sync pattern, both polarities,
// symbol clock error and noise.
std::vector<Lms6Fields> Flight(int count) {
    std::vector<Lms6Fields> out;
    for (int i = 0; i < count; ++i) {
        Lms6Fields f;
        f.id = 0x7A1B2C;
        f.frame = 2000 + i;
        // Milliseconds into the week: 86,400,000 is one full day, so frame 0 falls on Monday at
        // 00:00:00.994 and each later frame is 1 s on.
        f.timeOfWeek = 86400000u + 1000u * static_cast<uint32_t>(i) + 994u;
        f.lat = -33.5 + 0.001 * i;
        f.lon = 151.25 - 0.002 * i;
        f.alt = 1500.0 + 5.0 * i;
        f.ve = 2.5;
        f.vn = -1.25;
        f.vu = 5.0;
        out.push_back(f);
    }
    return out;
}

std::vector<float> Audio(const std::vector<Lms6Fields> &frames, bool inverted, double clock = 1.0) {
    // One encoder serves all frames, so its state runs on from one second to the next as in a
    // continuous stream.
    sondetx::ConvolutionalEncoder enc;
    std::vector<uint8_t> symbols;
    for (const auto &f : frames) enc.Encode(sondetx::Lms6Second(f), symbols);
    // 4,800 zero samples are 0.1 s of silence at 48 kHz; 0.2 s more follows the signal.
    std::vector<float> a(4800, 0.0f);
    std::vector<float> s = sondetx::Lms6Audio(symbols, inverted, 0.1, clock);
    a.insert(a.end(), s.begin(), s.end());
    a.resize(a.size() + 9600, 0.0f);
    return a;
}

// Counts sent frames that have at least one matching record. The break keeps a duplicate from
// counting twice, and surplus records go unnoticed here, so callers check the record count
// separately.
int Exact(const std::vector<SondeFrameRecord> &got, const std::vector<Lms6Fields> &sent) {
    int n = 0;
    for (const auto &f : sent)
        for (const auto &r : got) {
            char id[16];
            std::snprintf(id, sizeof id, "%x", f.id);
            if (r.frame != f.frame || std::string(r.id) != id) continue;
            if (r.timeOfWeek != static_cast<int32_t>(f.timeOfWeek) || !r.hasFix) continue;
            // 1e-7 degrees is about 1 cm of latitude.
            if (std::fabs(r.latitude - f.lat) > 1e-7 || std::fabs(r.longitude - f.lon) > 1e-7 ||
                std::fabs(r.altitude - f.alt) > 0.001)
                continue;
            if (std::fabs(r.velocityEast - f.ve) > 0.001 || std::fabs(r.velocityNorth - f.vn) > 0.001 ||
                std::fabs(r.velocityUp - f.vu) > 0.001)
                continue;
            ++n;
            break;
        }
    return n;
}

TEST(Lms6Signal, TransmitterHeaderIsTheDecodersSyncPattern) {
    // The differential form (same sign '1', change '0') of the encoded "24 54 00 00 00"
    // ends in the 48 characters the decoder searches for.
    sondetx::ConvolutionalEncoder enc;
    std::vector<uint8_t> sym;
    enc.Encode({0xCA, 0xCA, 0x24, 0x54, 0x00, 0x00, 0x00}, sym);
    std::string diff;
    // Each character compares a symbol with the one before it, so inverting every symbol leaves
    // the string unchanged.
    for (size_t i = 1; i < sym.size(); ++i) diff += sym[i] == sym[i - 1] ? '1' : '0';
    // Compares the last 47 characters; substr(1) drops the first of the 48.
    EXPECT_EQ(diff.substr(diff.size() - 47), std::string("001110110010000000000000000000000000000000000000").substr(1));
}

TEST(Lms6Signal, CleanStreamInBothPolaritiesDecodesEveryFrame) {
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "inverted" : "upright");
        sondetest::Fresh();
        SetLocation(-33.4, 151.2, 20.0);
        std::vector<Lms6Fields> sent = Flight(12);
        sondetest::Feed(RADIOSONDE_LMS6, Audio(sent, inverted));
        std::vector<SondeFrameRecord> got = sondetest::Records();
        EXPECT_EQ(Exact(got, sent), 12);
        EXPECT_EQ(got.size(), 12u);  // no false frames from the runs of zeros
        // Speed and course come from the sent east 2.5 and north -1.25: the root of 7.8125 is 2.8,
        // and the direction is 116.6 degrees.
        std::string text = sondetest::Text();
        // The first frame: the climb is the sent up velocity (no previous altitude yet);
        // the next from the altitudes 1 s apart.
        EXPECT_NE(text.find("7a1b2c 2000 Mon 00:00:00.994 -33.500000 151.250000 1500.00 2.8 116.6 5.0 "),
                  std::string::npos)
            << text;
        // The climb is (1505 - 1500) m over 1 s, which equals the sent 5.0.
        EXPECT_NE(text.find("7a1b2c 2001 Mon 00:00:01.994 -33.499000 151.248000 1505.00 2.8 116.6 5.0 "),
                  std::string::npos)
            << text;
    }
}

TEST(Lms6Signal, SymbolRateOffsetIsTolerated) {
    std::vector<Lms6Fields> sent = Flight(6);
    for (double clock : {0.998, 0.9995, 1.0005, 1.002}) {
        sondetest::Fresh();
        // The two clocks above 1.0 are sent inverted, so the sweep covers both polarities.
        sondetest::Feed(RADIOSONDE_LMS6, Audio(sent, clock > 1.0, clock));
        EXPECT_EQ(Exact(sondetest::Records(), sent), 6) << clock;
    }
}

TEST(Lms6Signal, FramesInNoise) {
    std::vector<Lms6Fields> sent = Flight(12);
    sondetest::Fresh();
    std::vector<float> a = Audio(sent, false);
    tsupport::Noise noise(7);
    noise.Add(a, 14.0, 4800.0, 48000.0);
    sondetest::Feed(RADIOSONDE_LMS6, a);
    std::vector<SondeFrameRecord> got = sondetest::Records();
    // Noise may cost one frame of the twelve, but any record that is reported must still carry the
    // right id.
    EXPECT_GE(Exact(got, sent), 11);
    for (const auto &r : got) EXPECT_STREQ(r.id, "7a1b2c");
}

}  // namespace
