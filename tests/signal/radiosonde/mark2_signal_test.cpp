// Mark2 bursts from the test transmitter (0xCA preambles, PTU and GPS frames with
// CRC-16/XMODEM, 8N1 characters) through the front end, at 9,600 and 9,616 bit/s,
// by every demodulation method.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "signal/radiosonde/sonde_fixture.h"
#include "support/tx/sonde_tx.h"

namespace {

using sondetx::Mark2Gps;

std::vector<Mark2Gps> Flight(int count) {
    std::vector<Mark2Gps> out;
    for (int i = 0; i < count; ++i) {
        Mark2Gps g;
        g.counter = static_cast<uint16_t>(1495 + i);
        g.timeOfWeek = 429143995 + 1000 * i;
        g.lat = 46.765376 + 0.0001 * i;
        g.lon = -100.767395 + 0.0001 * i;
        g.alt = 1834.30 + 5.0 * i;
        g.satellites = 4 + (i % 3);
        out.push_back(g);
    }
    return out;
}

// One burst a second: preamble, PTU frame, preamble, GPS frame; idle line between.
std::vector<float> Audio(const std::vector<Mark2Gps> &frames, double baud, bool inverted) {
    std::vector<uint8_t> bits;
    for (const auto &g : frames) {
        std::vector<uint8_t> bytes(8, 0xCA);
        std::vector<uint8_t> ptu = sondetx::Mark2PtuFrame(g.id, g.counter);
        bytes.insert(bytes.end(), ptu.begin(), ptu.end());
        bytes.insert(bytes.end(), 4, 0xCA);
        std::vector<uint8_t> gps = sondetx::Mark2GpsFrame(g);
        bytes.insert(bytes.end(), gps.begin(), gps.end());
        // The transmitter fills the rest of the second with 0xCA.
        const size_t second = static_cast<size_t>(std::lround(baud)) * static_cast<size_t>(&g - frames.data() + 1);
        while ((bits.size() + (bytes.size() + 1) * 10) < second) bytes.push_back(0xCA);
        std::vector<uint8_t> b = sondetx::Mark2Bits(bytes, 0);
        bits.insert(bits.end(), b.begin(), b.end());
        bits.resize(second, 1);
    }
    if (inverted)
        for (auto &b : bits) b ^= 1;
    std::vector<float> a = sondetx::Nrz(bits, baud, 48000.0, 0.7, 0.1);
    a.resize(a.size() + 48000, inverted ? -0.1f : 0.1f);
    return a;
}

int Exact(const std::vector<SondeFrameRecord> &got, const std::vector<Mark2Gps> &sent) {
    int n = 0;
    for (const auto &g : sent)
        for (const auto &r : got)
            if (r.frame == g.counter && r.crc == 1 && std::string(r.id) == "ec64" && r.timeOfWeek == g.timeOfWeek &&
                std::fabs(r.latitude - g.lat) < 8e-6 && std::fabs(r.longitude - g.lon) < 8e-6 &&
                std::fabs(r.altitude - g.alt) < 0.002) {
                ++n;
                break;
            }
    return n;
}

struct Case {
    int method;
    double baud;
    bool inverted;
};

TEST(Mark2Signal, EveryMethodDecodesEveryFrameOfACleanSignal) {
    const Case cases[] = {{0, 9600, false}, {0, 9616, true}, {1, 9600, false}, {1, 9616, false},
                          {2, 9600, false}, {2, 9616, false}, {2, 9616, true}};
    std::vector<Mark2Gps> sent = Flight(6);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "method " << c.method << " at " << c.baud << (c.inverted ? " inverted" : ""));
        sondetest::Fresh();
        Mark2ResetGoodBadPackets();
        SetMark2DemodType(c.method);
        SetMark2AutoThreshold(1);
        SetMark2InvertSignal(c.inverted ? 1 : 0);
        SetMark2SamplesPerBit(48000.0 / c.baud);
        sondetest::Feed(RADIOSONDE_MARK2, Audio(sent, c.baud, c.inverted));
        EXPECT_EQ(Exact(sondetest::Records(), sent), 6);
        EXPECT_EQ(GetMark2GoodPackets(), 12);  // six PTU and six GPS frames
        EXPECT_EQ(GetMark2BadPackets(), 0);
    }
    SetMark2InvertSignal(0);
    SetMark2DemodType(0);
}

TEST(Mark2Signal, LineCarriesTheFieldsAndSmoothedMotion) {
    sondetest::Fresh();
    SetLocation(46.7, -100.7, 500.0);
    SetMark2DemodType(0);
    sondetest::Feed(RADIOSONDE_MARK2, Audio(Flight(2), 9616, false));
    std::string text = sondetest::Text();
    // The first frame has no motion yet; the second the 0.1-weighted update.
    EXPECT_NE(text.find("ec64 1495 Thu 23:12:23.995 46.765373 -100.767395 1834.30 0.0 0.0 0.0 "), std::string::npos)
        << text;
    EXPECT_NE(text.find("ec64 1496 Thu 23:12:24.995 46.765476 -100.767296 1839.30 1.4 3.3 0.5 "), std::string::npos)
        << text;
}

// The edge methods need a clean line; the block slicer sums each bit and holds on
// far lower (SNR in 9.6 kHz).
TEST(Mark2Signal, FramesInNoise) {
    std::vector<Mark2Gps> sent = Flight(6);
    const double snr[3] = {24.0, 24.0, 12.0};
    for (int method : {0, 1, 2}) {
        sondetest::Fresh();
        SetMark2DemodType(method);
        SetMark2SamplesPerBit(48000.0 / 9616.0);
        std::vector<float> a = Audio(sent, 9616, false);
        tsupport::Noise noise(3 + method);
        noise.Add(a, snr[method], 9600.0, 48000.0);
        sondetest::Feed(RADIOSONDE_MARK2, a);
        EXPECT_GE(Exact(sondetest::Records(), sent), 5) << "method " << method;
    }
    SetMark2DemodType(0);
}

}  // namespace
