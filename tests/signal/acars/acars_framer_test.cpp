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

// Bytes of a block from its first character after the pre-key, as the framer gets them.
std::vector<uint8_t> AfterPreKey(const tsupport::AcarsBlock &b) {
    auto bytes = tsupport::AcarsBlockBytes(b, 1);
    return {bytes.begin() + 1, bytes.end()};
}

TEST_F(Framer, SyncErrors) {
    // Up to two wrong characters among '+', '*', SYN, SYN, SOH are tolerated.
    struct Case {
        std::vector<int> damaged;  // positions 0..4 replaced by 0x55
        bool framed;
    } cases[] = {{{}, true}, {{0}, true}, {{1, 4}, true}, {{2, 3}, true}, {{0, 1, 2}, false}, {{0, 2, 4}, false}};
    for (const auto &c : cases) {
        auto bytes = AfterPreKey(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X"));
        for (int p : c.damaged) bytes[static_cast<size_t>(p)] = 0x55;
        InitMsg(0);
        AcarsMessage m;
        // The framer past the pre-key, aligned on '+'.
        int r = -1;
        doc[0].assembler[0].state = 2;
        doc[0].assembler[0].count = 0;
        for (uint8_t b : bytes) r = GetMsg(0, b, &m, 0);
        EXPECT_EQ(r == 0, c.framed) << "damaged " << c.damaged.size();
        if (c.framed) {
            EXPECT_STREQ(m.text, "X");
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
        auto bytes = AfterPreKey(c.block);
        InitMsg(0);
        AcarsMessage m;
        doc[0].assembler[0].state = 2;
        doc[0].assembler[0].count = 0;
        int r = -1;
        for (uint8_t b : bytes) r = GetMsg(0, b, &m, 0);
        ASSERT_EQ(r, 0);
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
