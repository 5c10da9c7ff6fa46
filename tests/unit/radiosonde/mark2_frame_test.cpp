// Mark2: the character assembler, the frame parser and its CRC, the length bound,
// the run lengths of the edge detectors, and the settings' bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal/radiosonde/sonde_fixture.h"
#include "support/tx/sonde_tx.h"

namespace {

void Bytes(const std::vector<uint8_t> &b) {
    for (uint8_t x : b) ProcessByte(x);
}

void Fresh() {
    sondetest::Fresh();
    SetMark2UseBadCrcPackets(0);
    Mark2ResetGoodBadPackets();
}

TEST(Mark2Frame, AssemblerReadsEightNOne) {
    Fresh();
    // Idle ones make nothing; then "$RM" as characters, one framing error on the way.
    ProcessBits(1, 50);
    std::vector<uint8_t> bits = sondetx::Mark2Bits({'$', 'R'}, 0);
    for (uint8_t b : bits) ProcessBit(b);
    // A character whose stop bit is 0: the assembler waits for the next 1.
    std::vector<uint8_t> bad = sondetx::Mark2Bits({'M'}, 0);
    bad.back() = 0;
    for (uint8_t b : bad) ProcessBit(b);
    ProcessBits(0, 3);
    ProcessBit(1);  // completes 'M'
    // The rest of a PTU frame as bytes: it must count as good.
    std::vector<uint8_t> ptu = sondetx::Mark2PtuFrame(0xEC64, 7);
    Bytes(std::vector<uint8_t>(ptu.begin() + 3, ptu.end()));
    EXPECT_EQ(GetMark2GoodPackets(), 1);
    EXPECT_EQ(GetMark2BadPackets(), 0);
    EXPECT_TRUE(sondetest::Records().empty());  // PTU frames are counted, not printed
}

TEST(Mark2Frame, CrcDecidesWhatIsPrinted) {
    Fresh();
    sondetx::Mark2Gps g;
    std::vector<uint8_t> frame = sondetx::Mark2GpsFrame(g);
    Bytes(frame);
    EXPECT_EQ(GetMark2GoodPackets(), 1);
    EXPECT_EQ(sondetest::Records().size(), 1u);
    std::vector<uint8_t> flipped = frame;
    flipped[30] ^= 0x04;
    Bytes(flipped);
    EXPECT_EQ(GetMark2BadPackets(), 1);
    EXPECT_TRUE(sondetest::Records().empty());
    SetMark2UseBadCrcPackets(1);
    Bytes(flipped);
    std::vector<SondeFrameRecord> r = sondetest::Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].crc, 0);
    SetMark2UseBadCrcPackets(0);
    // update_good_crc is the same register: a whole good frame leaves it at zero.
    Mark2ResetGoodBadPackets();
    EXPECT_EQ(GetMark2GoodPackets(), 0);
}

TEST(Mark2Frame, LengthFromTheAirIsBounded) {
    Fresh();
    sondetx::Mark2Gps g;
    for (int length : {19, 301, 65535}) {
        std::vector<uint8_t> frame = sondetx::Mark2GpsFrame(g);
        frame[8] = static_cast<uint8_t>(length >> 8);
        frame[9] = static_cast<uint8_t>(length & 0xFF);
        Bytes(frame);
    }
    EXPECT_EQ(GetMark2BadPackets(), 3);
    // The next good frame is not swallowed.
    Bytes(sondetx::Mark2GpsFrame(g));
    EXPECT_EQ(GetMark2GoodPackets(), 1);
}

// A "$" inside a frame is data: the parser does not start over on it.
TEST(Mark2Frame, DollarInsideAFrameIsData) {
    Fresh();
    sondetx::Mark2Gps g;
    g.id = 0x2452;  // "$R" as the identifier
    g.counter = 0x5431;  // "T1"
    Bytes(sondetx::Mark2GpsFrame(g));
    EXPECT_EQ(GetMark2GoodPackets(), 1);
    EXPECT_EQ(GetMark2BadPackets(), 0);
    std::vector<SondeFrameRecord> r = sondetest::Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].id, "2452");
    EXPECT_EQ(r[0].frame, 0x5431);
}

TEST(Mark2Frame, TimeOfDay) {
    struct {
        int32_t tow;
        const char *start;
    } cases[] = {{86400000, "ec64 1495 Mon 00:00:00.000 "}, {700000000, "ec64 1495 Sun 02:26:40.000 "},
                 {0, "ec64 1495 Sun 00:00:00.000 "}};
    for (const auto &c : cases) {
        Fresh();
        sondetx::Mark2Gps g;
        g.timeOfWeek = c.tow;
        Bytes(sondetx::Mark2GpsFrame(g));
        std::string text = sondetest::Text();
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    }
}

// Square runs between edges, fed as samples: n samples between edges give bits.
TEST(Mark2Frame, EdgeRunLengths) {
    for (int method : {0, 1}) {
        Fresh();
        SetMark2DemodType(method);
        SetMark2AutoThreshold(0);
        SetMark2Threshold(1000.0);
        SetMark2InvertSignal(0);
        // Idle high, then a character "$" at exactly 5 samples a bit, then idle.
        std::vector<uint8_t> bits = sondetx::Mark2Bits({'$', 'R', 'M'}, 20);
        bits.insert(bits.end(), 30, 1);
        for (uint8_t b : bits)
            for (int k = 0; k < 5; ++k) ProcessMark2SoundSample(b ? 8000.0f : -8000.0f);
        // The three characters reached the parser: the next bytes complete a PTU frame.
        std::vector<uint8_t> ptu = sondetx::Mark2PtuFrame(0xEC64, 9);
        Bytes(std::vector<uint8_t>(ptu.begin() + 3, ptu.end()));
        EXPECT_EQ(GetMark2GoodPackets(), 1) << "method " << method;
    }
    SetMark2DemodType(0);
    SetMark2AutoThreshold(1);
}

TEST(Mark2Frame, SettingsAreBounded) {
    Fresh();
    SetMark2DemodType(2);
    for (double spb : {-1.0, 0.0, 1e9, 1.0 / 0.0}) {
        SetMark2SamplesPerBit(spb);
        for (int i = 0; i < 20000; ++i) ProcessMark2SoundSample((i / 5) % 2 ? 100.0f : -100.0f);
    }
    SetMark2SamplesPerBit(48000.0 / 9616.0);
    SetMark2DemodType(7);  // detects nothing
    EXPECT_EQ(ProcessMark2SoundSample(5.0f), 0);
    SetMark2DemodType(0);
    SetMark2AutoThreshold(0);
    SetMark2Threshold(123.5);
    EXPECT_DOUBLE_EQ(GetMark2Threshold(), 123.5);
    SetMark2AutoThreshold(1);
    // Bytes that never end a frame, and huge counts of bits.
    for (int i = 0; i < 100000; ++i) ProcessByte(i * 7);
    ProcessBits(0, 1 << 30);
    SUCCEED();
}

}  // namespace
