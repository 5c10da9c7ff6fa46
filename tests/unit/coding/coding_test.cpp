// Shared codes: CRC-16 against the catalogue's check values, the bit-serial register
// and its syndromes, the Golay (24,12) code against its standard check table and
// weight enumerator with correction of every pattern of up to three errors, and the
// RTCM SC-104 word parity against the parity equations written out bit by bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "coding/crc16.h"
#include "coding/golay24.h"
#include "coding/rtcm_parity.h"

namespace {

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Every pattern of 1..maxWeight set bits among the low `bits` bits.
std::vector<uint32_t> ErrorPatterns(int bits, int maxWeight) {
    std::vector<uint32_t> out;
    for (int a = 0; a < bits; ++a) {
        out.push_back(1u << a);
        for (int b = a + 1; b < bits; ++b) {
            if (maxWeight >= 2) out.push_back(1u << a | 1u << b);
            for (int c = b + 1; maxWeight >= 3 && c < bits; ++c) out.push_back(1u << a | 1u << b | 1u << c);
        }
    }
    return out;
}

// ---- CRC-16 ---------------------------------------------------------------------

// The check values of the CRC catalogue: the CRC of the nine bytes "123456789".
TEST(Crc16, CatalogueCheckValues) {
    const auto msg = Bytes("123456789");
    struct Case {
        const char *name;
        coding::Crc16Params params;
        uint16_t check;
    } cases[] = {
        {"XMODEM", coding::kCrc16Xmodem, 0x31C3},
        {"KERMIT", coding::kCrc16Kermit, 0x2189},
        {"IBM-3740 (CCITT-FALSE)", coding::kCrc16Ibm3740, 0x29B1},
        {"X-25", coding::kCrc16X25, 0x906E},
        {"GENIBUS", coding::kCrc16Genibus, 0xD64E},
        {"ARC (another polynomial)", {.poly = 0x8005, .init = 0, .reflect = true, .xorOut = 0}, 0xBB3D},
        {"UMTS (another polynomial)", {.poly = 0x8005, .init = 0, .reflect = false, .xorOut = 0}, 0xFEE8},
    };
    for (const auto &c : cases) EXPECT_EQ(coding::Crc16(c.params, msg), c.check) << c.name;
    EXPECT_EQ(coding::Crc16(coding::kCrc16Xmodem, {}), 0);
}

// The bit-serial register over a block and its check bytes ends at zero: most
// significant bit first with the XMODEM value sent high byte first, least
// significant bit first with the KERMIT value sent low byte first (as ACARS sends it).
TEST(Crc16, RegisterEndsAtZeroOverBlockAndCheck) {
    std::mt19937 rng(7);
    for (int len : {1, 2, 9, 40, 244}) {
        std::vector<uint8_t> block(static_cast<size_t>(len));
        for (auto &b : block) b = static_cast<uint8_t>(rng());
        const uint16_t x = coding::Crc16(coding::kCrc16Xmodem, block);
        coding::Crc16Register msb(coding::BitOrder::kMsbFirst);
        msb.Bytes(block);
        coding::Crc16Register augmented = msb;  // followed by 16 zero bits: the XMODEM value
        augmented.Byte(0);
        augmented.Byte(0);
        EXPECT_EQ(augmented.Value(), x);
        msb.Byte(static_cast<uint8_t>(x >> 8));
        msb.Byte(static_cast<uint8_t>(x));
        EXPECT_EQ(msb.Value(), 0) << len;

        const uint16_t k = coding::Crc16(coding::kCrc16Kermit, block);
        coding::Crc16Register lsb(coding::BitOrder::kLsbFirst);
        lsb.Bytes(block);
        lsb.Byte(static_cast<uint8_t>(k));
        lsb.Byte(static_cast<uint8_t>(k >> 8));
        EXPECT_EQ(lsb.Value(), 0) << len;
    }
}

// A wrong bit leaves the register holding the syndrome of its distance from the end.
TEST(Crc16, SyndromeNamesTheWrongBit) {
    std::vector<uint8_t> block = Bytes("2.N12345H1D12345");
    const uint16_t k = coding::Crc16(coding::kCrc16Kermit, block);
    block.push_back(static_cast<uint8_t>(k));
    block.push_back(static_cast<uint8_t>(k >> 8));
    const int bits = 8 * static_cast<int>(block.size());
    for (int p : {0, 5, 17, bits - 9, bits - 1}) {
        auto damaged = block;
        damaged[static_cast<size_t>(p / 8)] ^= static_cast<uint8_t>(1u << (p % 8));  // bit p in sending order
        coding::Crc16Register r(coding::BitOrder::kLsbFirst);
        r.Bytes(damaged);
        EXPECT_EQ(r.Value(), coding::SingleBitSyndrome(bits - 1 - p)) << p;
    }
    EXPECT_EQ(coding::SingleBitSyndrome(0), 1);
    EXPECT_EQ(coding::SingleBitSyndrome(16), coding::kCcittPolynomial);
    EXPECT_EQ(coding::SingleBitSyndrome(-1), 0);
    EXPECT_EQ(coding::SingleBitSyndrome(coding::kMaxSyndromeDistance), 0);
}

// ---- Golay (24,12) --------------------------------------------------------------

// The check table of MIL-STD-188-141 (data bits 11 down to 0).
TEST(Golay24, CheckBitsOfSingleDataBitsAreTheStandardTable) {
    const uint32_t rows[12] = {0xAE3, 0xF92, 0xD2B, 0xC76, 0xCD9, 0x66D, 0x337, 0xB78, 0x5BC, 0x2DE, 0xB8D, 0x5C7};
    for (int j = 0; j < 12; ++j) EXPECT_EQ(coding::GolayCheck(1u << (11 - j)), rows[j]) << j;
    EXPECT_EQ(coding::GolayCheck(0), 0u);
    EXPECT_EQ(coding::GolayCheck(0x800 | 0x001), 0xAE3u ^ 0x5C7u);  // linear
}

// The weight enumerator of the extended Golay code: 1, 759, 2576, 759, 1 words of
// weight 0, 8, 12, 16, 24, and every code word has syndrome 0.
TEST(Golay24, WeightEnumerator) {
    int count[25] = {};
    for (uint32_t d = 0; d < 4096; ++d) {
        const uint32_t w = coding::GolayEncode(d);
        ASSERT_EQ(w >> 12, d);
        ASSERT_EQ(coding::GolaySyndrome(w), 0u);
        ++count[std::popcount(w)];
    }
    for (int w = 0; w <= 24; ++w) {
        const int want = w == 0 || w == 24 ? 1 : w == 8 || w == 16 ? 759 : w == 12 ? 2576 : 0;
        EXPECT_EQ(count[w], want) << w;
    }
}

// Every pattern of up to three wrong bits is corrected, over code words of every
// weight; four wrong bits are reported, never miscorrected.
TEST(Golay24, CorrectsThreeDetectsFour) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 8; ++trial) {
        const uint32_t d = trial == 0 ? 0 : trial == 1 ? 0xfff : rng() & 0xfffu;
        const uint32_t w = coding::GolayEncode(d);
        auto r = coding::GolayDecode(w);
        EXPECT_EQ(r.data, static_cast<int>(d));
        EXPECT_EQ(r.errors, 0);
        for (uint32_t e : ErrorPatterns(24, 3)) {
            const auto got = coding::GolayDecode(w ^ e);
            ASSERT_EQ(got.data, static_cast<int>(d)) << std::hex << e;
            ASSERT_EQ(got.errors, std::popcount(e));
        }
        for (int i = 0; i < 2000; ++i) {
            uint32_t e = 0;
            while (std::popcount(e) < 4) e |= 1u << (rng() % 24);
            const auto got = coding::GolayDecode(w ^ e);
            ASSERT_EQ(got.data, -1) << std::hex << e;
            ASSERT_EQ(got.errors, 4);
        }
    }
    EXPECT_EQ(coding::GolayDecode(coding::GolayEncode(0x5a5) | 0xff000000u).data, 0x5a5);  // high bits ignored
}

// ---- RTCM SC-104 parity -----------------------------------------------------------

// The parity equations of the GPS navigation message, written out bit by bit (d[1..24]
// the source data bits, p29 and p30 the previous word's D29* and D30*).
uint32_t ParityByEquations(uint32_t data, int p29, int p30) {
    int d[25];
    for (int i = 1; i <= 24; ++i) d[i] = (data >> (24 - i)) & 1;
    const int D25 = p29 ^ d[1] ^ d[2] ^ d[3] ^ d[5] ^ d[6] ^ d[10] ^ d[11] ^ d[12] ^ d[13] ^ d[14] ^ d[17] ^ d[18] ^
                    d[20] ^ d[23];
    const int D26 = p30 ^ d[2] ^ d[3] ^ d[4] ^ d[6] ^ d[7] ^ d[11] ^ d[12] ^ d[13] ^ d[14] ^ d[15] ^ d[18] ^ d[19] ^
                    d[21] ^ d[24];
    const int D27 = p29 ^ d[1] ^ d[3] ^ d[4] ^ d[5] ^ d[7] ^ d[8] ^ d[12] ^ d[13] ^ d[14] ^ d[15] ^ d[16] ^ d[19] ^
                    d[20] ^ d[22];
    const int D28 = p30 ^ d[2] ^ d[4] ^ d[5] ^ d[6] ^ d[8] ^ d[9] ^ d[13] ^ d[14] ^ d[15] ^ d[16] ^ d[17] ^ d[20] ^
                    d[21] ^ d[23];
    const int D29 = p30 ^ d[1] ^ d[3] ^ d[5] ^ d[6] ^ d[7] ^ d[9] ^ d[10] ^ d[14] ^ d[15] ^ d[16] ^ d[17] ^ d[18] ^
                    d[21] ^ d[22] ^ d[24];
    const int D30 = p29 ^ d[3] ^ d[5] ^ d[6] ^ d[8] ^ d[9] ^ d[10] ^ d[11] ^ d[13] ^ d[15] ^ d[19] ^ d[22] ^ d[23] ^
                    d[24];
    return static_cast<uint32_t>(D25 << 5 | D26 << 4 | D27 << 3 | D28 << 2 | D29 << 1 | D30);
}

TEST(RtcmParity, MatchesTheParityEquations) {
    std::mt19937 rng(104);
    for (int i = 0; i < 4000; ++i) {
        const uint32_t data = rng() & 0xffffffu;
        const uint32_t prev = rng() & 3u;
        ASSERT_EQ(coding::RtcmParity(data, prev), ParityByEquations(data, (prev >> 1) & 1, prev & 1));
    }
    // One data bit at a time: the columns of the equations.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(coding::RtcmParity(1u << i, 0), ParityByEquations(1u << i, 0, 0)) << i;
}

// A word after each of the four previous endings: sent inverted when D30* is 1, its
// parity holds, its data come back, and every one-, two- and three-bit error in its 30
// bits is caught.
TEST(RtcmParity, WordsRoundTripAndErrorsAreCaught) {
    const uint32_t preamble = 0x66u << 16 | 9u << 10 | 123u;  // preamble, type 9, station 123
    for (uint32_t prev : {0u, 1u, 2u, 3u}) {
        const uint32_t w = coding::RtcmEncodeWord(preamble, prev);
        EXPECT_EQ((w >> 6) ^ ((prev & 1u) ? 0xffffffu : 0u), preamble);
        EXPECT_TRUE(coding::RtcmParityOk(w, prev));
        EXPECT_EQ(coding::RtcmWordData(w, prev), preamble);
        for (uint32_t e : ErrorPatterns(30, 3)) ASSERT_FALSE(coding::RtcmParityOk(w ^ e, prev)) << std::hex << e;
        // The same word read after the wrong previous ending fails.
        EXPECT_FALSE(coding::RtcmParityOk(w, prev ^ 1u));
    }
}

// Repair by reliability: errors on the weakest bits come back, an error on a sure bit
// is refused, and a word with two errors is never "repaired" by one flip into another
// good word (the code's distance is 4).
TEST(RtcmParity, RepairFlipsOnlyWeakBits) {
    std::mt19937 rng(29);
    struct Case {
        std::vector<int> errors;  // transmitted-bit indices flipped (0 = d1)
        std::vector<int> weak;    // bits given a low reliability
        int singles;
        int result;  // bits flipped back, or -1
    } cases[] = {
        {{}, {}, 4, 0},                  // a good word is left alone
        {{7}, {7, 12, 20}, 4, 1},        // one error on the weakest bit
        {{7}, {12, 20, 7}, 4, 1},        // on the third weakest
        {{29}, {3, 29}, 4, 1},           // on D30 itself
        {{0}, {0}, 1, 1},                // on d1, the only bit tried
        {{7}, {12, 20}, 4, -1},          // the error is on a sure bit
        {{7}, {}, 0, -1},                // repair off
        {{7, 20}, {7, 20, 2, 9}, 4, -1}, // two errors, both weak: refused, not mistaken
    };
    for (const Case &c : cases) {
        for (int trial = 0; trial < 50; ++trial) {
            const uint32_t prev = rng() & 3u, data = rng() & 0xffffffu;
            const uint32_t sent = coding::RtcmEncodeWord(data, prev);
            uint32_t w = sent;
            for (int j : c.errors) w ^= 1u << (29 - j);
            float reliability[30];
            for (float &r : reliability) r = 1.0f + static_cast<float>(rng() % 100);
            for (int j : c.errors) reliability[j] = 1000;  // errors not listed as weak are on sure bits
            for (size_t k = 0; k < c.weak.size(); ++k) reliability[c.weak[k]] = 0.01f * static_cast<float>(k + 1);
            const int got = coding::RtcmRepairWord(&w, prev, reliability, c.singles);
            ASSERT_EQ(got, c.result) << c.errors.size() << " errors, trial " << trial;
            if (got >= 0) {
                EXPECT_EQ(w, sent);
            }
        }
    }
    // Every two-bit error, with any reliabilities, is refused by single flips alone.
    for (uint32_t e : ErrorPatterns(30, 2)) {
        if (std::popcount(e) != 2) continue;
        const uint32_t sent = coding::RtcmEncodeWord(0x66u << 16 | 77u, 1u);
        uint32_t w = sent ^ e;
        float reliability[30] = {};
        ASSERT_EQ(coding::RtcmRepairWord(&w, 1u, reliability, 30), -1) << std::hex << e;
    }
}

}  // namespace
