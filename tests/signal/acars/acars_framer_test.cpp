// The framer byte by byte, two channels in one record, and the decoder-number checks.
#include <cstring>
#include <memory>

#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

using Framer = AcarsTest;

TEST_F(Framer, PreKeyTable) {
    struct Case {
        const char *what;
        int byte;
        int wanted;     // bits asked for
        int nextState;  // framer state after the byte
    } cases[] = {
        {"more pre-key", 0xFF, 6, 1},
        {"three leading ones: one more pre-key bit", 0x07, 1, 2},
        {"two leading ones: taken as '+' at once", 0x03, 8, 3},
        {"one leading one: back to searching", 0x01, 8, 0},
        {"no leading one: back to searching", 0xFE, 8, 0},
        {"seven leading ones", 0x7F, 5, 2},
    };
    for (const auto &c : cases) {
        InitMsg(0);
        AcarsMessage m;
        ASSERT_EQ(GetMsg(0, 0xFF, &m, 0), 8);  // search -> pre-key
        EXPECT_EQ(GetMsg(0, c.byte, &m, 0), c.wanted) << c.what;
        EXPECT_EQ(doc[0].assembler[0].state, c.nextState) << c.what;
    }
}

TEST_F(Framer, SearchingForgetsTheArmSigns) {
    doc[0].mskChannel[0].polarity1 = -1;
    doc[0].mskChannel[0].polarity2 = 1;
    AcarsMessage m;
    InitMsg(0);
    EXPECT_EQ(GetMsg(0, 0x12, &m, 0), 8);
    EXPECT_EQ(doc[0].mskChannel[0].polarity1, 0);
    EXPECT_EQ(doc[0].mskChannel[0].polarity2, 0);
}

// Bytes of a block from its first character after the pre-key.
std::vector<uint8_t> AfterPreKey(const tsupport::AcarsBlock &b) {
    auto bytes = tsupport::AcarsBlockBytes(b, 1);
    return {bytes.begin() + 1, bytes.end()};
}

// Hands a block (after three bytes of pre-key) to channel 0's framer bit by bit, as
// the demodulator does, honouring the bit counts it asks for. True when a message
// was completed into m.
bool FeedBits(const std::vector<uint8_t> &block, AcarsMessage &m) {
    std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF};
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.push_back(0x55);  // whatever follows
    InitMsg(0);
    unsigned char acc = 0;
    int have = 0, need = 8;
    for (uint8_t byte : bytes)
        for (int i = 0; i < 8; ++i) {
            acc = static_cast<unsigned char>((((byte >> i) & 1) << 7) | (acc >> 1));
            if (++have < need) continue;
            int r = GetMsg(0, acc, &m, 0);
            if (r == 0) return true;
            have = 0;
            need = r;
        }
    return false;
}

TEST_F(Framer, SyncErrors) {
    // Up to two wrong characters among '+', '*', SYN, SYN, SOH are tolerated; with
    // more, the block is still framed when its last SYN and SOH are right (they decide
    // where the text starts).
    struct Case {
        std::vector<int> damaged;  // positions 0..4 replaced by 0x55
        bool framed;
    } cases[] = {{{}, true},         {{0}, true},          {{1, 4}, true},       {{2, 3}, true},
                 {{0, 1, 2}, true},  {{0, 2, 4}, false},   {{1, 2, 3}, false},   {{2, 3, 4}, false},
                 {{0, 1, 3}, false}, {{0, 1, 2, 3}, false}};
    for (const auto &c : cases) {
        auto bytes = AfterPreKey(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X"));
        for (int p : c.damaged) bytes[static_cast<size_t>(p)] = 0x55;
        AcarsMessage m;
        EXPECT_EQ(FeedBits(bytes, m), c.framed) << "damaged " << c.damaged.size();
        if (c.framed) {
            EXPECT_STREQ(m.text, "X");
        }
    }
}

TEST_F(Framer, CharacterSyncFoundAFewBitsOff) {
    // Bits lost or doubled in '+' and '*' (the clock settling) move SYN SYN SOH; up to
    // three bits either way the block is still framed, at its true characters.
    struct Case {
        int shift;  // > 0: bits doubled, < 0: bits lost
        bool framed;
    } cases[] = {{-3, true}, {-2, true}, {-1, true}, {1, true}, {2, true}, {3, true}, {-5, false}, {5, false}};
    for (const auto &c : cases) {
        auto bytes = AfterPreKey(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X"));
        // As bits: drop or repeat bits inside '*' (bits 8..15).
        std::vector<int> bits = tsupport::AcarsBits(bytes);
        if (c.shift < 0)
            bits.erase(bits.begin() + 9, bits.begin() + 9 - c.shift);
        else
            bits.insert(bits.begin() + 9, static_cast<size_t>(c.shift), 1);
        while (bits.size() % 8) bits.push_back(1);
        std::vector<uint8_t> shifted(bits.size() / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) shifted[i / 8] = static_cast<uint8_t>(shifted[i / 8] | (bits[i] << (i % 8)));
        AcarsMessage m;
        bool framed = FeedBits(shifted, m);
        EXPECT_EQ(framed, c.framed) << "shift " << c.shift;
        if (framed && c.framed) {
            EXPECT_STREQ(m.address, ".PH-BXR") << c.shift;
            EXPECT_STREQ(m.text, "X") << c.shift;
        }
    }
}

TEST_F(Framer, MessageFieldsOfDownlinksAndUplinks) {
    struct Case {
        tsupport::AcarsBlock block;
        const char *number, *flight, *text;
    } cases[] = {
        {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "FREE TEXT"), "S53A", "KL1681", "FREE TEXT"},
        {Downlink(".PH-BXR", "5V", '2', "S5", "", ""), "S5", "", ""},
        {Downlink(".LN-DYY", "Q0", 'A', "", "", "S53AKL1681UPLINK"), "", "", "S53AKL1681UPLINK"},
    };
    for (const auto &c : cases) {
        AcarsMessage m;
        ASSERT_TRUE(FeedBits(AfterPreKey(c.block), m));
        EXPECT_EQ(m.mode, c.block.mode);
        EXPECT_STREQ(m.address, c.block.address.c_str());
        EXPECT_EQ(m.acknowledge, '\xA4');  // NAK, a control character
        EXPECT_STREQ(m.label, c.block.label.c_str());
        EXPECT_EQ(m.blockId, c.block.blockId);
        EXPECT_STREQ(m.messageNumber, c.number);
        EXPECT_STREQ(m.flight, c.flight);
        EXPECT_STREQ(m.text, c.text);
    }
}

TEST_F(AcarsTest, TwoChannelsInOneRecord) {
    Transmission a, b;
    a.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "LEFT")};
    b.blocks = {Downlink(".G-DBCK", "Q0", '9', "S63A", "BA031T", "RIGHT")};
    b.leadSeconds = 0.3;
    b.seed = 2;
    auto x = a.Audio(), y = b.Audio();
    size_t n = std::max(x.size(), y.size());
    x.resize(n, 0.0f);
    y.resize(n, 0.0f);
    std::vector<float> both;
    for (size_t i = 0; i < n; ++i) {
        both.push_back(x[i]);
        both.push_back(y[i]);
    }
    both.push_back(0.0f);  // an odd total: the last chunk ends inside a pair
    doc[0].channelCount = 2;
    // Each chunk sits in an array of exactly its size, so a read past its end is caught.
    for (size_t i = 0; i < both.size(); i += 48000) {
        size_t len = std::min<size_t>(48000, both.size() - i);
        auto chunk = std::make_unique<float[]>(len);
        std::memcpy(chunk.get(), both.data() + i, len * sizeof(float));
        new_decode(0, chunk.get(), static_cast<int>(len));
    }
    std::string got = Drain(0);
    doc[0].channelCount = 0;
    EXPECT_EQ(got, Layout0Of(".PH-BXR", "5V", '2', "S53A KL1681 LEFT") + Layout0Of(".G-DBCK", "Q0", '9', "S63A BA031T RIGHT"));
}

TEST_F(AcarsTest, SecondChannelCanBeSwitchedOff) {
    Transmission a;
    a.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "LEFT")};
    auto x = a.Audio();
    std::vector<float> both;
    for (float v : x) {
        both.push_back(v);
        both.push_back(v);
    }
    doc[0].channelCount = 2;
    doc[0].channelEnabled[0] = 0;
    std::string got = Decode(both);
    doc[0].channelCount = 0;
    doc[0].channelEnabled[0] = 1;
    EXPECT_EQ(got, Layout0Of(".PH-BXR", "5V", '2', "S53A KL1681 LEFT"));
    EXPECT_EQ(GetAcarsGoodPackets(0), 1);
}

TEST_F(AcarsTest, DecoderNumbersOutsideTheRangeAreRefused) {
    float samples[4] = {1, 2, 3, 4};
    unsigned char acc = 0;
    AcarsMessage m{};
    for (int d : {-1, 32, 1000, -2147483647 - 1}) {
        new_decode(d, samples, 4);
        EXPECT_EQ(GetBit(d, &acc, 0, 1.0f), -1);
        EXPECT_EQ(GetMsg(d, 0xFF, &m, 0), -1);
        PrintMsg(d, &m);
        DisplayTime(1, d);
        DisplayPlaneInfo(".A", d);
        EXPECT_EQ(SetAcarsParity(1, d), -1);
        EXPECT_EQ(GetAcarsGoodPackets(d), -1);
        EXPECT_EQ(GetAcarsBadPackets(d), -1);
        EXPECT_EQ(ResetAcarsGoodBadPackets(d), -1);
        InitMsg(d);
    }
    for (int ch : {-1, 2}) {
        EXPECT_EQ(GetBit(0, &acc, ch, 1.0f), -1);
        EXPECT_EQ(GetMsg(0, 0xFF, &m, ch), -1);
    }
    EXPECT_EQ(GetBit(0, nullptr, 0, 1.0f), -1);
    EXPECT_EQ(GetMsg(0, 0xFF, nullptr, 0), -1);
    new_decode(0, nullptr, 100);
    new_decode(0, samples, -5);
    PrintMsg(0, nullptr);
    DisplayPlaneInfo(nullptr, 0);
    TryToParseACARSPosition();
    EXPECT_EQ(Drain(0), "");
}

TEST_F(AcarsTest, NonFiniteSamplesDoNotDeafenTheDecoder) {
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X")};
    auto audio = t.Audio();
    std::vector<float> bad(1000, std::numeric_limits<float>::quiet_NaN());
    bad[10] = std::numeric_limits<float>::infinity();
    audio.insert(audio.begin(), bad.begin(), bad.end());
    EXPECT_EQ(Decode(audio), Layout0Of(".PH-BXR", "5V", '2', "S53A KL1681 X"));
}

}  // namespace
}  // namespace acars_test
