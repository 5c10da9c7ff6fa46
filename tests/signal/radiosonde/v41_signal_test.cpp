// V41 frames from the test transmitter (blocks, CRC, Reed-Solomon, whitening, GFSK)
// through the front end, decoded back exactly, in both polarities and in noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "signal/radiosonde/sonde_fixture.h"
#include "support/tx/sonde_tx.h"

namespace {

using sondetx::V41Fields;

// The time and the position move by a fixed step per frame, so a record mixed up with its
// neighbour fails Same.
std::vector<V41Fields> Flight(int count, int firstFrame) {
    std::vector<V41Fields> out;
    for (int i = 0; i < count; ++i) {
        V41Fields f;
        f.frame = firstFrame + i;
        f.id = "S1640290";
        f.week = 2370;
        f.timeOfWeek = 103290000 + 1000 * i;  // Monday 04:41:30 on
        f.lat = 52.2189 + 0.0001 * i;
        f.lon = 20.9838 - 0.0002 * i;
        f.alt = 150.0 + 5.5 * i;
        f.vn = 3.0;
        f.ve = -4.0;
        f.vu = 5.5;
        out.push_back(f);
    }
    return out;
}

// Joins the frames into one stretch of audio with 4800 zero samples, 0.1 s at 48 kHz, on either
// side. clock is passed on as a ratio, 1.0 being nominal.
std::vector<float> Audio(const std::vector<V41Fields> &frames, bool inverted, double clock = 1.0) {
    std::vector<std::vector<uint8_t>> air;
    for (const auto &f : frames) air.push_back(sondetx::V41AirFrame(f));
    std::vector<float> a(4800, 0.0f);  // a moment of silence first
    std::vector<float> s = sondetx::V41Audio(air, inverted, 0.1, clock);
    a.insert(a.end(), s.begin(), s.end());
    a.resize(a.size() + 4800, 0.0f);
    return a;
}

// True when the record carries exactly what the frame sent.
::testing::AssertionResult Same(const SondeFrameRecord &r, const V41Fields &f) {
    if (std::string(r.id) != f.id) return ::testing::AssertionFailure() << "id " << r.id;
    if (r.frame != f.frame) return ::testing::AssertionFailure() << "frame " << r.frame;
    if (r.gpsWeek != f.week || r.timeOfWeek != f.timeOfWeek) return ::testing::AssertionFailure() << "time";
    // Only a crc of 1 passes, and a record without a fix is never Same, so the test for a missing
    // position compares the fields itself.
    if (!r.hasFix || r.crc != 1) return ::testing::AssertionFailure() << "fix " << r.hasFix << " crc " << r.crc;
    // 2e-7 degrees of latitude is about 2 cm, in line with the 0.02 m allowed for altitude.
    if (std::fabs(r.latitude - f.lat) > 2e-7 || std::fabs(r.longitude - f.lon) > 2e-7 ||
        std::fabs(r.altitude - f.alt) > 0.02)
        return ::testing::AssertionFailure() << "position " << r.latitude << " " << r.longitude << " " << r.altitude;
    if (std::fabs(r.velocityNorth - f.vn) > 0.02 || std::fabs(r.velocityEast - f.ve) > 0.02 ||
        std::fabs(r.velocityUp - f.vu) > 0.02)
        return ::testing::AssertionFailure() << "velocity " << r.velocityNorth << " " << r.velocityEast << " "
                                             << r.velocityUp;
    return ::testing::AssertionSuccess();
}

// Frames decoded exactly, each sent frame counted once.
int Exact(const std::vector<SondeFrameRecord> &got, const std::vector<V41Fields> &sent) {
    int n = 0;
    for (const auto &f : sent)
        for (const auto &r : got)
            if (r.frame == f.frame && Same(r, f)) {
                ++n;
                // Stopping at the first match keeps a repeated record from counting twice. Records
                // that match no sent frame are ignored, so the result is at most sent.size().
                break;
            }
    return n;
}

TEST(V41Signal, CleanFramesInBothPolaritiesDecodeExactly) {
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "inverted" : "upright");
        sondetest::Fresh();
        SetLocation(52.2, 21.0, 100.0);
        std::vector<V41Fields> sent = Flight(4, 5000);
        sent[3].extended = true;
        sondetest::Feed(RADIOSONDE_V41, Audio(sent, inverted));
        std::vector<SondeFrameRecord> got = sondetest::Records();
        // ASSERT, since the loop below indexes got by the position in sent; an extra record fails
        // here too.
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(Same(got[i], sent[i])) << i;
            EXPECT_EQ(got[i].inverted, inverted ? 1 : 0);
            EXPECT_EQ(got[i].corrected, 0) << i;
        }
        // The line carries the decoded identifier, the time and the fix.
        std::string text = sondetest::Text();
        // The 5.0 and 306.9 are speed and heading for vn 3 and ve -4: the root of 9 + 16 is 5, and
        // atan2(-4, 3) is -53.1, or 306.9 degrees. What follows on the line is not checked.
        EXPECT_NE(text.find("S1640290 5000 Mon 04:41:30.000 52.218900 20.983800 150.00 5.0 306.9 5.5 "),
                  std::string::npos)
            << text;
    }
}

TEST(V41Signal, TransmitterClockOffsetIsFollowed) {
    sondetest::Fresh();
    std::vector<V41Fields> sent = Flight(3, 10);
    // 300 ppm either way, about 14 samples of drift in each second at 48 kHz.
    for (double clock : {0.9997, 1.0003}) {
        // Both passes send the same frame numbers, so the decoders start each pass empty and a
        // record can only come from the audio just fed.
        sondetest::Fresh();
        sondetest::Feed(RADIOSONDE_V41, Audio(sent, false, clock));
        EXPECT_EQ(Exact(sondetest::Records(), sent), 3) << clock;
    }
}

TEST(V41Signal, FrameWithoutFixShowsNoStalePosition) {
    sondetest::Fresh();
    std::vector<V41Fields> sent = Flight(2, 300);
    // The frame before it has a fix at latitude 52.2189, which a decoder that keeps old values
    // would report again.
    sent[1].havePosition = false;
    sondetest::Feed(RADIOSONDE_V41, Audio(sent, false));
    std::vector<SondeFrameRecord> got = sondetest::Records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hasFix, 1);
    EXPECT_EQ(got[1].hasFix, 0);
    EXPECT_EQ(got[1].frame, 301);
    EXPECT_EQ(got[1].latitude, 0.0);
    std::string text = sondetest::Text();
    // The newline straight after the time shows that the position columns are left out, not
    // printed as zeros.
    EXPECT_NE(text.find("S1640290 301 Mon 04:41:31.000\n"), std::string::npos) << text;
}

// Twenty frames at +6 dB SNR in 4.8 kHz (the goal: at least 18), on fixed seeds.
TEST(V41Signal, TwentyFramesAtSixDb) {
    std::vector<V41Fields> sent = Flight(20, 700);
    for (bool inverted : {false, true}) {
        sondetest::Fresh();
        std::vector<float> a = Audio(sent, inverted);
        tsupport::Noise noise(inverted ? 17 : 41);
        noise.Add(a, 6.0, 4800.0, 48000.0);
        sondetest::Feed(RADIOSONDE_V41, a);
        int exact = Exact(sondetest::Records(), sent);
        // Printed on success too, so a fall from 20 towards the limit of 18 can be seen before the
        // test fails.
        std::printf("V41 at +6 dB (%s): %d of 20 frames\n", inverted ? "inverted" : "upright", exact);
        EXPECT_GE(exact, 18);
    }
}

}  // namespace
