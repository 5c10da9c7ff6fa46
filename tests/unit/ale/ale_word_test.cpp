// ALE words from bits: the standard's Golay check table and the stand-alone codec,
// the character rules, and the records that words fed symbol by symbol give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/ale/ale_internal.h"
#include "support/text.h"
#include "support/tx/ale_tx.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace {

using tsupport::AleWord;

// Runs words through the tone input of one decoder and reads back the text it reports. Registers,
// settings, clock and pending text outlive a test, so SetUp resets them, and a test that feeds a
// second word calls SetUp again first.
class AleWords : public ::testing::Test {
protected:
    static constexpr int kDecoder = 5;
    static void SetUpTestSuite() {
        InitAcarsStuff();
        InitAleStuff();
    }
    void SetUp() override {
        // The fifth setting is the character rule (off here) and the last one the BER limit; the
        // tests below change just these two.
        SetAleSettings(10000, 30, 0, 0, 0, 48);
        ale::Record(kDecoder).words = {};
        // Records begin with this time, so a fixed clock makes the expected text exact.
        ale::SetClock(kDecoder, 1234567);
        // Text left over from before is read away, or it would stand in front of the next result.
        tsupport::ReadAllText(kDecoder);
    }
    // Feeds the word's 49 symbols. Each bit pushed is checked, so a word is reported
    // from the moment two of its copies are in the registers (with the BER of the
    // third, still partial) until all three are: every record must be of this word,
    // and the last one has all three copies. Returns that one ("" for none).
    std::string Feed(const AleWord &w) {
        // Three copies of a 49-bit word are 147 bits, sent as 49 symbols of three bits, here the
        // characters 0 to 7.
        for (int s : tsupport::AleWordSymbols(w)) HandleTone(static_cast<char>('0' + s), kDecoder);
        const std::string all = tsupport::ReadAllText(kDecoder);
        if (all.empty()) return all;
        EXPECT_EQ(all.size() % ale::kRecordLength, 0u) << all;
        const std::string last = all.substr(all.size() - ale::kRecordLength);
        // The first 16 characters are the time (12), the type (1) and the word's three characters.
        // The BER digits after them are left out, since they may change between reports of one
        // word.
        for (size_t at = 0; at < all.size(); at += ale::kRecordLength)
            EXPECT_EQ(all.substr(at, 16), last.substr(0, 16)) << "another word reported: " << all;
        return last;
    }
    // Builds the 19 bytes of a record: 12 digits of time, the type digit, three characters, two
    // digits of BER and a CR. Type 5 with K1X and BER 0 gives 0000012345675K1X00 and the CR. The
    // characters pass through %s, so a zero byte would cut them short.
    static std::string Record(int type, const char *chars, int ber) {
        char r[32];
        std::snprintf(r, sizeof r, "%012d%d%s%02d\r", 1234567, type, chars, ber);
        return r;
    }
};

TEST(AleGolayTable, StandardRowsSpotValuesAndDistance) {
    const int rows[12] = {0xAE3, 0xF92, 0xD2B, 0xC76, 0xCD9, 0x66D, 0x337, 0xB78, 0x5BC, 0x2DE, 0xB8D, 0x5C7};
    // The first row belongs to data bit 11, the last to bit 0. The code is linear, so the check of
    // 3 is the last two rows combined: 0xB8D ^ 0x5C7 = 0xE4A.
    for (int bit = 11; bit >= 0; --bit) EXPECT_EQ(ALEGolay(1 << bit), rows[11 - bit]) << bit;
    EXPECT_EQ(ALEGolay(3), 0xE4A);
    EXPECT_EQ(ALEGolay(256), 0xC76);
    int minWeight = 24;
    for (int d = 1; d < 4096; ++d) {
        // Data in the upper 12 bits, check bits in the lower 12. In a linear code the lightest
        // non-zero word gives the smallest distance between two words, so d starts at 1 and the
        // minimum must come out as 8.
        const uint32_t cw = static_cast<uint32_t>(d) << 12 | static_cast<uint32_t>(ALEGolay(d));
        EXPECT_EQ(ALECheck(cw), 1);
        minWeight = std::min(minWeight, __builtin_popcount(cw));
        ASSERT_EQ(ALECheck(cw ^ 0x10), 0);
        ASSERT_EQ(static_cast<uint32_t>(ALEGolay(d)), tsupport::AleGolayCheck(static_cast<uint32_t>(d)));
    }
    EXPECT_EQ(minWeight, 8);
}

TEST(AleGolayCodec, CorrectsThreeErrorsAndFlagsFour) {
    for (unsigned long data : {0x000ul, 0x555ul, 0xABCul, 0xFFFul, 0x123ul}) {
        // This codec keeps the data in the low 12 bits of a 23-bit word, unlike the layout of the
        // table test above. Bit 23 is then set where needed to make the number of ones even.
        const unsigned long cw23 = golay(data);
        ASSERT_EQ(cw23 & 0xFFF, data);
        ASSERT_EQ(syndrome(cw23), 0ul);
        const unsigned long cw24 = cw23 | (parity(cw23) ? 0x800000ul : 0ul);
        ASSERT_EQ(parity(cw24), 0);
        int patterns = 0;
        // An index of -1 means no error, so one triple loop covers zero to three flipped bits.
        for (int i = -1; i < 23; ++i)
            for (int j = i; j < 23; ++j)
                for (int k = j; k < 23; ++k) {
                    if ((i >= 0 && i == j) || (j == k && j >= 0 && i != -1) ) continue;
                    unsigned long e = 0;
                    if (i >= 0) e |= 1ul << i;
                    if (j >= 0 && j != i) e |= 1ul << j;
                    if (k != j) e |= 1ul << k;
                    if (__builtin_popcountl(e) > 3) continue;
                    int errors = -1;
                    ASSERT_EQ(correct(cw23 ^ e, &errors), cw23) << std::hex << e;
                    ASSERT_EQ(errors, __builtin_popcountl(e)) << std::hex << e;
                    ++patterns;
                }
        // There are 1 + 23 + 253 + 1771 = 2048 patterns of up to three errors. Single errors come
        // up twice (k alone, and j equal to k), so the loop counts 2071 and only a lower bound is
        // checked.
        EXPECT_GE(patterns, 1 + 23 + 253 + 1771 - 1);
        // Four errors: corrected to another code word, and the parity says so.
        for (unsigned long e : {0xFul, 0x401021ul, 0x700001ul, 0x800007ul}) {
            // The last pattern, 0x800007, differs from the rest: three errors lie in the 23 bits
            // and can be corrected, and the fourth is the parity bit itself, which then no longer
            // fits.
            unsigned long w = cw24 ^ e;
            int errors = 0;
            EXPECT_EQ(decode_golay(1, &errors, &w), 1) << std::hex << e;
        }
        unsigned long clean = cw24;
        int errors = 0;
        EXPECT_EQ(decode_golay(1, &errors, &clean), 0);
        EXPECT_EQ(clean, cw24);
        // Testing only: odd parity, then a syndrome.
        unsigned long odd = cw24 ^ 0x800000ul, even = cw24 ^ 0x3ul;
        EXPECT_EQ(decode_golay(0, &errors, &odd), 1);
        EXPECT_EQ(errors, 1);
        // Two flipped bits leave the parity even, so only the syndrome can show them; that is
        // result 2, against 1 for odd parity.
        EXPECT_EQ(decode_golay(0, &errors, &even), 2);
        EXPECT_EQ(decode_golay(0, &errors, &clean), 0);
        EXPECT_EQ(errors, 0);
    }
    EXPECT_EQ(weight(0xFFFFFFul), 24);
    EXPECT_EQ(weight(0x1000001ul), 1);  // the low 24 bits only
    // Rotation is over 23 bits: bit 22 moves round to bit 0.
    EXPECT_EQ(rotate_left(0x400000ul, 1), 1ul);
    EXPECT_EQ(rotate_right(1ul, 1), 0x400000ul);
    EXPECT_EQ(rotate_left(0x1234ul, 0), 0x1234ul);
    EXPECT_EQ(rotate_right(rotate_left(0x2345ul, 7), 7), 0x2345ul);
}

TEST(AleRules, CommandWordsAndTheThirtyEightCharacters) {
    struct Case {
        int first, second, good;
    } cases[] = {{'m', 'q', 1}, {'m', 'b', 0}, {'v', 's', 1}, {'v', 'x', 0}, {'A', 'x', 1}, {'A', 'X', 0},
                 {'a', 'X', 1}, {'`', 0, 1},   {'~', 5, 1},   {'e', 'z', 1}, {'e', '{', 0}};
    for (const Case &c : cases) EXPECT_EQ(GoodCmdWords(c.first, c.second), c.good) << char(c.first) << char(c.second);
    for (int c = 0; c < 128; ++c) {
        // 10 digits, 26 capitals and two signs make the 38.
        const bool in = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '?' || c == '@';
        EXPECT_EQ(IsAscii38Char(c), in ? 1 : 0) << c;
    }
}

TEST(AleRules, SplitVoteAndBer) {
    AleWord w{.preamble = tsupport::kAleTis, .c1 = 'K', .c2 = '1', .c3 = 'X'};
    uint64_t word = 0;
    // The first bit sent ends up highest, as bit 48 of the 49.
    for (int b : tsupport::AleWordBits(w)) word = word << 1 | static_cast<uint64_t>(b);
    uint32_t a = 0, b = 0;
    Split49BitWord(word, &a, &b);
    const uint32_t w24 = tsupport::AleWord24(w);
    EXPECT_EQ(a >> 12, w24 >> 12);
    EXPECT_EQ(b >> 12, w24 & 0xfff);
    EXPECT_EQ(a & 0xfff, tsupport::AleGolayCheck(w24 >> 12));
    // The check bits of the second half are sent inverted, so they are turned back before the
    // comparison.
    EXPECT_EQ((b & 0xfff) ^ 0xfff, tsupport::AleGolayCheck(w24 & 0xfff));
    EXPECT_EQ(WordVote(0b1100, 0b1010, 0b0110, 0), 0b1110u);
    EXPECT_EQ(FindBER(word, word, word), 0);
    // Positions where the copies disagree are counted, not flips: four bits are flipped here, but
    // bit 2 is flipped in two copies and counts once, giving 3.
    EXPECT_EQ(FindBER(word, word ^ 0b111, word ^ 0b100), 3);
    EXPECT_EQ(FindBER(0, uint64_t{1} << 48, 0), 0);  // bit 48 is not counted
}

TEST_F(AleWords, EachWordTypeGivesItsRecord) {
    struct Case {
        AleWord w;
        std::string record;
    } cases[] = {
        {{.preamble = tsupport::kAleTis, .c1 = 'K', .c2 = '1', .c3 = 'X'}, Record(5, "K1X", 0)},
        {{.preamble = tsupport::kAleTwas, .c1 = 'A', .c2 = 'B', .c3 = 'C'}, Record(3, "ABC", 0)},
        {{.preamble = tsupport::kAleTo, .c1 = 'Q', .c2 = 'R', .c3 = 'S'}, Record(2, "QRS", 0)},
        {{.preamble = tsupport::kAleData, .c1 = '1', .c2 = '2', .c3 = '3'}, Record(0, "123", 0)},
        {{.preamble = tsupport::kAleRep, .c1 = '@', .c2 = '@', .c3 = '?'}, Record(7, "@@?", 0)},
        {{.preamble = tsupport::kAleThru, .c1 = 'Z', .c2 = 'Z', .c3 = 'Z'}, Record(1, "ZZZ", 0)},
        {{.preamble = tsupport::kAleFrom, .c1 = 'F', .c2 = 'R', .c3 = 'M'}, Record(4, "FRM", 0)},
        {{.preamble = tsupport::kAleCmd, .c1 = 'a', .c2 = 'm', .c3 = 'd'}, Record(6, "amd", 0)},
        // CR in any position is written as LF; a 0 as 127, so the record keeps 19 bytes.
        {{.preamble = tsupport::kAleData, .c1 = 13, .c2 = 'x', .c3 = 13}, Record(0, "\nx\n", 0)},
        {{.preamble = tsupport::kAleCmd, .c1 = 'x', .c2 = 'a', .c3 = 0}, Record(6, "xa\x7f", 0)},
    };
    for (const Case &c : cases) {
        // Clears the registers, so that copies of the previous word cannot take part in the next
        // vote.
        SetUp();
        EXPECT_EQ(Feed(c.w), c.record);
    }
}

TEST_F(AleWords, CharacterRulesDropWords) {
    SetAleSettings(10000, 30, 0, 0, 1, 48);
    EXPECT_EQ(Feed({.preamble = tsupport::kAleTo, .c1 = 'a', .c2 = 'b', .c3 = '?'}), "");
    // SetUp switches the character rule off again, so the setting has to follow it each time.
    SetUp();
    SetAleSettings(10000, 30, 0, 0, 1, 48);
    EXPECT_EQ(Feed({.preamble = tsupport::kAleTo, .c1 = 'A', .c2 = 'B', .c3 = '?'}), Record(2, "AB?", 0));
    SetUp();
    SetAleSettings(10000, 30, 0, 0, 1, 48);  // a command word is judged by the command rule only
    EXPECT_EQ(Feed({.preamble = tsupport::kAleCmd, .c1 = 'm', .c2 = 'q', .c3 = 7}), Record(6, "mq\x07", 0));
    SetUp();
    // The command rule holds with the character rule off as well.
    EXPECT_EQ(Feed({.preamble = tsupport::kAleCmd, .c1 = 'm', .c2 = 'b', .c3 = 'c'}), "");
}

TEST_F(AleWords, BerLimitTakesOnlyWordsWhoseCopiesAgree) {
    // One bit of one copy wrong: majority still right, BER 1.
    AleWord w{.preamble = tsupport::kAleTis, .c1 = 'K', .c2 = '1', .c3 = 'X'};
    auto symbols = tsupport::AleWordSymbols(w);
    // Symbol 20 carries bits 60 to 62 of the 147, and the second copy is bits 49 to 97.
    symbols[20] ^= 4;  // first bit of symbol 20 (in the second copy)
    auto feed = [&] {
        for (int s : symbols) HandleTone(static_cast<char>('0' + s), kDecoder);
        const std::string all = tsupport::ReadAllText(kDecoder);
        return all.size() >= 19 ? all.substr(all.size() - 19) : all;
    };
    EXPECT_EQ(feed(), Record(5, "K1X", 1));
    SetUp();
    // With the limit at 0 a BER of 1 is already too much, and the reports made from two copies
    // must stay away too.
    SetAleSettings(10000, 30, 0, 0, 0, 0);
    EXPECT_EQ(feed(), "");
}

TEST_F(AleWords, BadInputIsRefused) {
    EXPECT_EQ(HandleTone('8', kDecoder), 0);
    EXPECT_EQ(HandleTone('0', 32), 0);
    EXPECT_EQ(HandleTone('0', -1), 0);
    EXPECT_EQ(HandleALETriad(nullptr, kDecoder), 0);
    EXPECT_EQ(HandleALETriad("0x1", kDecoder), 0);
    EXPECT_EQ(GetAleToneData(32, nullptr), -1);
    int bars[120];
    EXPECT_EQ(GetAleToneData(0, bars), 0);
    // These calls return nothing to check; the test is that they come back from a bad index or a
    // null pointer.
    new_ale_decode(-1, nullptr, 10);
    new_ale_decode(0, nullptr, 10);
    DisplayCorrData(40);
    ClearCorrData(-3);
}

}  // namespace
