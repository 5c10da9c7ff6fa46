// V41 frames handed to the frame stage as received: Reed-Solomon correction, the
// block checks, the bit-alignment search of the position block, the gates, and the
// text and log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decoders/radiosonde/sonde_internal.h"
#include "signal/radiosonde/sonde_fixture.h"
#include "support/tx/sonde_tx.h"
#include "tarvik_frame.h"

namespace {

// get_syslog_text returns a count; zero or a negative one gives an empty string, as a negative
// number cast to size_t would ask for an enormous length. The buffer is reused between calls, and
// the caller gets a copy.
std::string Log() {
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    int n = get_syslog_text(buf.data());
    return std::string(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
}

// Runs one frame through the frame stage and returns the newest record it produced. With no record
// the result stays zeroed, so a check for crc 0 or hasFix 0 also holds when nothing came out at
// all.
SondeFrameRecord Hand(const std::vector<uint8_t> &frame) {
    SondeFrameRecord r{};
    TarvikV41SetFrame(frame.data(), static_cast<int>(frame.size()));
    print_v41_frame();
    std::vector<SondeFrameRecord> got = sondetest::Records();
    if (!got.empty()) r = got.back();
    return r;
}

// The time of week is in milliseconds: 86400000 is exactly one day, so the frame falls on day 1 at
// 00:00:00.000. The velocity gives hypot(-3.25, 7.5) = 8.17 for the speed and atan2(7.5, -3.25) =
// 113.4 degrees for the direction.
sondetx::V41Fields Fields() {
    sondetx::V41Fields f;
    f.frame = 1000;
    f.id = "S1234567";
    f.week = 2370;
    f.timeOfWeek = 86400000;
    f.lat = -33.8688;
    f.lon = 151.2093;
    f.alt = 12345.67;
    f.vn = -3.25;
    f.ve = 7.5;
    f.vu = 4.75;
    return f;
}

// The direction is atan2(east, north), clockwise from north, and is not wrapped to 0..360: a
// westward velocity would give a negative expected value here. Fields() uses an eastward one.
void ExpectFix(const SondeFrameRecord &r, const sondetx::V41Fields &f) {
    EXPECT_EQ(r.hasFix, 1);
    EXPECT_NEAR(r.latitude, f.lat, 2e-7);
    EXPECT_NEAR(r.longitude, f.lon, 2e-7);
    EXPECT_NEAR(r.altitude, f.alt, 0.02);
    EXPECT_NEAR(r.velocityNorth, f.vn, 0.02);
    EXPECT_NEAR(r.velocityEast, f.ve, 0.02);
    EXPECT_NEAR(r.velocityUp, f.vu, 0.02);
    EXPECT_NEAR(r.speed, std::hypot(f.vn, f.ve), 0.02);
    EXPECT_NEAR(r.direction, std::atan2(f.ve, f.vn) * 180.0 / M_PI, 0.2);
}

TEST(V41Frame, LinesOfAGoodFrame) {
    sondetest::Fresh();
    SetLocation(-33.9, 151.2, 50.0);
    Log();
    sondetx::V41Fields f = Fields();
    SondeFrameRecord r = Hand(sondetx::V41AirFrame(f));
    ExpectFix(r, f);
    EXPECT_EQ(r.crc, 1);
    EXPECT_EQ(r.weekday, 1);
    EXPECT_EQ(r.hour, 0);
    EXPECT_EQ(r.minute, 0);
    EXPECT_DOUBLE_EQ(r.seconds, 0.0);
    std::string text = sondetest::Text();
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
    // stops after the first two digits of the direction, 113.4.
    EXPECT_EQ(text.rfind("S1234567 1000 Mon 00:00:00.000 -33.868800 151.209300 12345.67 8.2 11", 0), 0u)
        << text;
    // GPS week 2370, day 1: Monday 9 June 2025.
    EXPECT_NE(Log().find("[ 1000] (S1234567) Mon 2025-06-09 00:00:00.000 (W 2370)  lat: -33.86880  lon: 151.20930"),
              std::string::npos);
}

TEST(V41Frame, ReedSolomonMendsTwelveBytesInEachCodeword) {
    sondetest::Fresh();
    sondetx::V41Fields f = Fields();
    std::vector<uint8_t> frame = sondetx::V41AirFrame(f);
    // Codeword c holds parity 8 + 24c .. and message bytes 56 + c, 58 + c, ...
    std::vector<int> hit;
    // 24 parity bytes per codeword can mend 24 / 2 = 12 unknown byte errors. Each codeword gets
    // one hit in its parity (bytes 11 and 35) and eleven in its message: 62, 86, .. 302 for the
    // first and 63, 87, .. 303 for the second.
    for (int c = 0; c < 2; ++c) {
        hit.push_back(8 + 24 * c + 3);
        for (int k = 0; k < 11; ++k) hit.push_back(56 + c + 2 * (3 + 12 * k));  // spread over the blocks
    }
    // XOR with a non-zero value changes each byte for certain, so the corrected count must be
    // exactly 24.
    for (int at : hit) frame[static_cast<size_t>(at)] ^= 0x5A;
    SondeFrameRecord r = Hand(frame);
    EXPECT_EQ(r.corrected, 24);
    EXPECT_EQ(r.crc, 1);
    ExpectFix(r, f);
    EXPECT_STREQ(r.id, "S1234567");
}

TEST(V41Frame, BeyondCorrectionTheChecksRefuseTheFrame) {
    sondetest::Fresh();
    std::vector<uint8_t> frame = sondetx::V41AirFrame(Fields());
    // Thirteen bytes of the first codeword, three of them in the status block.
    for (int k = 0; k < 13; ++k) frame[static_cast<size_t>(58 + 2 * 3 * k)] ^= 0x11;
    SondeFrameRecord r = Hand(frame);
    // One error more than the twelve that can be mended.
    EXPECT_EQ(r.crc, 0);
    EXPECT_EQ(sondetest::Text(), "");  // an identity that failed its check prints nothing
}

// The frame's bits with `extra` bits inserted (or -extra removed) at byte `at`.
std::vector<uint8_t> Slip(const std::vector<uint8_t> &frame, int at, int extra) {
    // One element per bit, least significant bit first, so byte `at` begins at index 8 * at and a
    // slip is a plain insert or erase. For at = 200 and extra = -2 the bits 1600 and 1601 go.
    std::vector<uint8_t> bits;
    sondetx::AppendBitsLsbFirst(bits, frame.data(), frame.size());
    if (extra > 0)
        bits.insert(bits.begin() + 8 * at, static_cast<size_t>(extra), 1);
    else
        bits.erase(bits.begin() + 8 * at, bits.begin() + 8 * at - extra);
    // The length stays that of the original frame: inserted bits push the last ones off the end,
    // and removed bits leave zeros there.
    std::vector<uint8_t> out(frame.size(), 0);
    for (size_t i = 0; i < out.size() * 8 && i < bits.size(); ++i) out[i / 8] |= static_cast<uint8_t>(bits[i] << (i % 8));
    return out;
}

TEST(V41Frame, PositionBlockOneBitLateOrEarlyKeepsTheFix) {
    sondetx::V41Fields f = Fields();
    std::vector<uint8_t> frame = sondetx::V41AirFrame(f);
    for (int extra : {1, -1}) {
        sondetest::Fresh();
        SondeFrameRecord r = Hand(Slip(frame, 200, extra));
        ExpectFix(r, f);
        EXPECT_EQ(r.frame, 1000);
    }
    // Two bits lie outside the alignment search, so the position is given up.
    for (int extra : {2, -2}) {
        sondetest::Fresh();
        SondeFrameRecord r = Hand(Slip(frame, 200, extra));
        EXPECT_EQ(r.hasFix, 0) << extra;
        EXPECT_EQ(Get41GPSCoord(), 256);
    }
}

TEST(V41Frame, Gates) {
    // The identifier and the position are gated apart: a bad altitude keeps the line but drops the
    // position, a bad identifier drops the line but keeps the fix. The third literal is split
    // because \x takes in all hex digits that follow it, so "\x1f321" would be read as one
    // character.
    struct Case {
        const char *name;
        double alt;
        const char *id;
        bool line, fix;
    } cases[] = {
        {"inside", -999.0, "S7654321", true, true},
        {"too high", 80001.0, "S7654321", true, false},
        {"unprintable identifier", 1000.0, "S765\x1f" "321", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sondetest::Fresh();
        // The first two cases use S7654321, which the (S765 search of the third case would match,
        // so the log is read out before each frame.
        Log();
        sondetx::V41Fields f = Fields();
        f.alt = c.alt;
        f.id = c.id;
        SondeFrameRecord r = Hand(sondetx::V41AirFrame(f));
        EXPECT_EQ(r.hasFix, c.fix ? 1 : 0);
        std::string text = sondetest::Text();
        EXPECT_EQ(!text.empty(), c.line) << text;
        if (!c.fix) {
            EXPECT_EQ(text, "S7654321 1000 Mon 00:00:00.000\n") << "no position on the line";
        }
        if (!c.line) {
            EXPECT_EQ(Log().find("(S765"), std::string::npos);
        }
    }
}

TEST(V41Frame, FrameLengthFromTheTypeByte) {
    using sonde::v41::FrameLength;
    // The type byte is sent XORed with the mask, so the plain values are masked here. 0x0F and
    // 0xF0 differ in all eight bits: 0x0E is one bit from the first and seven from the second,
    // which leaves the choice clear.
    const uint8_t mask56 = sonde::v41::kMask[56];
    EXPECT_EQ(FrameLength(0x0F ^ mask56), 320);
    EXPECT_EQ(FrameLength(0xF0 ^ mask56), 518);
    EXPECT_EQ(FrameLength(0x0E ^ mask56), 320);  // a bit wrong
    EXPECT_EQ(FrameLength(0xF8 ^ mask56), 518);
}

TEST(V41Frame, HostileInputNeverBreaksTheDecoder) {
    sondetest::Fresh();
    // Garbage frames of every length.
    std::vector<uint8_t> junk = sondetx::Filler(600, 99);
    // Lengths on both sides of the limits: empty, around the first 8 bytes, just long enough to
    // hold the type byte at 56 (57), and around both frame lengths, 320 and 518.
    for (int n : {0, 1, 7, 8, 57, 319, 320, 321, 517, 518, 600}) {
        TarvikV41SetFrame(junk.data(), n);
        print_v41_frame();
    }
    TarvikV41SetFrame(nullptr, 100);
    // A crossing whose sample equals the mean before it (0 after -1, -1, -1), long
    // silences and non-finite samples.
    for (int i = 0; i < 20000; ++i) {
        const float pattern[4] = {-1, -1, -1, 0};
        V41SondeProcessSoundSample(pattern[i % 4]);
    }
    for (int i = 0; i < 100000; ++i) V41SondeProcessSoundSample(0.0f);
    V41SondeProcessSoundSample(NAN);
    V41SondeProcessSoundSample(INFINITY);
    // Ten samples of each sign close to the largest float, about 3.4e38, so that adding two of the
    // same sign in float overflows to infinity.
    for (int i = 0; i < 1000; ++i) V41SondeProcessSoundSample((i / 10) % 2 ? 3e38f : -3e38f);
    sondetest::Records();
    // No result is checked; the test passes by getting here without a crash or a hang.
    SUCCEED();
}

}  // namespace
