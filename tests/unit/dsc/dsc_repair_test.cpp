// Repair of a call read into a decoder's symbol arrays: each copy failing alone, both
// failing with the combined rules recovering, and all four candidates failing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"
#include "decoders/dsc/dsc_internal.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace {

constexpr int kDecoder = 9;

// The routine individual call of the MF recording.
const std::vector<int> kCall = {120, 120, 0,  23, 20, 0,  10, 100, 0, 50, 30, 0,
                                10,  109, 126, 8, 29, 10, 8,  29,  10, 117, 85};
const char *kLine =
    "[2026-12-30 12:00:00]\tFormat: Individual call\tAddress: 002320001 - United Kingdom\tCategory: Routine\t"
    "Self MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
    "Frequencies:  8291.0  8291.0 kHz\t\r";

unsigned WordOf(int symbol) {
    unsigned info = static_cast<unsigned>(symbol) & 0x7f;
    unsigned zeros = 7 - static_cast<unsigned>(__builtin_popcount(info));
    return info | ((zeros >> 2) & 1) << 7 | ((zeros >> 1) & 1) << 8 | (zeros & 1) << 9;
}

struct Copy {
    unsigned word;
    double strength = 1.0;  // energy of the tone of each bit
    double other = 0.01;    // energy of the other tone, as a fraction of it
};

class Repair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitGmdssStuff(1); }
    void SetUp() override {
        SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
        ResetGmdssGoodBad();
        dsc::SetDecoderClock(kDecoder, 1798632000);
        Drain();
        dsc::Decoder &d = dsc::Record(kDecoder);
        dsc::ResetDemodulator(d);
        // indices 0..4: phasing (in RX positions the last five, 108..104, as they
        // come before the format specifier); 5..: the call, both copies good and strong
        for (int i = 0; i < 5; ++i) {
            Set(i, true, {WordOf(125)});
            Set(i, false, {WordOf(108 - i)});
        }
        for (size_t k = 0; k < kCall.size(); ++k) {
            Set(static_cast<int>(k) + 5, true, {WordOf(kCall[k])});
            Set(static_cast<int>(k) + 5, false, {WordOf(kCall[k])});
        }
        d.symbolCount = static_cast<int>(kCall.size()) + 6;
    }

    // Stores one copy of index i as the decoder would: its checked symbol and the
    // energies of its bits (a 0 bit on tone A, a 1 bit on tone B).
    void Set(int i, bool dx, Copy c) {
        dsc::Decoder &d = dsc::Record(kDecoder);
        (dx ? d.dxSymbols : d.rxSymbols)[static_cast<size_t>(i)] = dsc::CheckWord(c.word);
        for (int k = 0; k < 10; ++k) {
            bool one = (c.word >> k) & 1;
            double a = one ? c.other * c.strength : c.strength, b = one ? c.strength : c.other * c.strength;
            d.bitEnergy[dx ? 0 : 2][static_cast<size_t>(10 * i + k)] = a;
            d.bitEnergy[dx ? 1 : 3][static_cast<size_t>(10 * i + k)] = b;
        }
    }

    std::string Drain() { return tsupport::ReadAllText(kDecoder); }
};

TEST_F(Repair, RepairTable) {
    const int at = 5 + 9;  // character 9 of the call (50, in the self identity)
    const unsigned good = WordOf(kCall[9]);
    struct Case {
        const char *name;
        Copy dx, rx;
        int result;
        const char *line;
        int good, bad;
    } cases[] = {
        {"dx copy fails", {good ^ 0x001}, {good}, 0, kLine, 1, 0},
        {"rx copy fails", {good}, {good ^ 0x010}, 0, kLine, 1, 0},
        // both fail with the same information bits (check bits hit): confirmed
        {"both fail, same information bits", {good ^ 0x200}, {good ^ 0x080}, 0, kLine, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Set(at, true, c.dx);
        Set(at, false, c.rx);
        EXPECT_EQ(HandleGMDSSPacket(kDecoder), c.result);
        EXPECT_EQ(Drain(), c.line);
        int counts[3];
        EXPECT_EQ(GetGmdssGoodBad(kDecoder, counts), c.good);
        EXPECT_EQ(counts[1], c.bad);
    }
}

TEST_F(Repair, TwoCheckedCopiesThatDisagree) {
    const int at = 5 + 9;
    const unsigned good = WordOf(kCall[9]), wrong = WordOf(7);  // both pass their check
    struct Case {
        const char *name;
        Copy dx, rx;
        const char *line;
    } cases[] = {
        // the copy received more clearly wins, whichever it is
        {"clear rx, murky dx", {wrong, 1.0, 0.6}, {good}, kLine},
        {"clear dx, murky rx", {good}, {wrong, 1.0, 0.6}, kLine},
        // equally clear: the DX copy is taken, and the error check catches it
        {"equally clear", {wrong}, {good}, "[2026-12-30 12:00:00]\tBad ECC: 53\t\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Set(at, true, c.dx);
        Set(at, false, c.rx);
        EXPECT_EQ(HandleGMDSSPacket(kDecoder), 0);
        EXPECT_EQ(Drain(), c.line);
    }
}

TEST_F(Repair, MaximumRuleTakesTheStrongerCopyOfEachBit) {
    const int at = 5 + 9;
    const unsigned good = WordOf(kCall[9]);
    // DX wrong on bit 0 but faint there; RX wrong on bit 1, faint there.
    Set(at, true, {good ^ 0x001});
    Set(at, false, {good ^ 0x002});
    dsc::Decoder &d = dsc::Record(kDecoder);
    auto faint = [&](int copy, int bit) {
        d.bitEnergy[copy][static_cast<size_t>(10 * at + bit)] *= 0.1;
        d.bitEnergy[copy + 1][static_cast<size_t>(10 * at + bit)] *= 0.1;
    };
    faint(0, 0);
    faint(2, 1);
    EXPECT_EQ(HandleGMDSSPacket(kDecoder), 0);
    EXPECT_EQ(Drain(), kLine);
    EXPECT_EQ(d.maxCombined[static_cast<size_t>(at)], kCall[9]);
}

TEST_F(Repair, AllFourCandidatesFailingRejectsTheCall) {
    const int at = 5 + 9;
    // Both copies failed with different values, and no energy to combine.
    Set(at, true, {WordOf(5) ^ 0x200});
    Set(at, false, {WordOf(9) ^ 0x200});
    dsc::Decoder &d = dsc::Record(kDecoder);
    for (int k = 0; k < 10; ++k)
        for (int e = 0; e < 4; ++e) d.bitEnergy[e][static_cast<size_t>(10 * at + k)] = 0;
    // Without printDecodingResults nothing is written, but the call is counted.
    SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
    EXPECT_EQ(HandleGMDSSPacket(kDecoder), -999);
    EXPECT_EQ(Drain(), "");
    SetGmdssCenterFrequency(0, 1, 0, 1, 1700.0);
    EXPECT_EQ(HandleGMDSSPacket(kDecoder), -999);
    std::string text = Drain();
    EXPECT_NE(text.find("Symbols: 120 120 000 023 020 000 010 100 000 *** 030"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 20), "1 bad character(s)\t\r");
    int counts[3];
    EXPECT_EQ(GetGmdssGoodBad(kDecoder, counts), 0);
    EXPECT_EQ(counts[1], 2);
}

TEST_F(Repair, CallStartsAtTheRepeatedFormatSpecifier) {
    // With the first format specifier lost in both copies, the phasing read in RX
    // positions (104 + k comes k + 1 characters before the format specifier) places
    // the call, and its second format specifier is taken. Without the phasing a call
    // starts only where a character repeats that is neither 125 nor 104..111: nothing
    // in this call repeats, so nothing is written (and the phasing, which repeats
    // 125, never starts one).
    struct Case {
        const char *name;
        bool phasing;
        const char *line;
        int good;
    } cases[] = {
        {"phasing read", true, kLine, 1},
        {"phasing lost", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const int at = 5;
        Set(at, true, {WordOf(120) ^ 0x201});
        Set(at, false, {WordOf(120) ^ 0x202});
        dsc::Decoder &d = dsc::Record(kDecoder);
        for (int k = 0; k < 10; ++k)
            for (int e = 0; e < 4; ++e) d.bitEnergy[e][static_cast<size_t>(10 * at + k)] = 0;
        if (!c.phasing)
            for (int i = 0; i < 5; ++i) Set(i, false, {WordOf(108 - i) ^ 0x001});
        EXPECT_EQ(HandleGMDSSPacket(kDecoder), 0);
        EXPECT_EQ(Drain(), c.line);
        int counts[3];
        EXPECT_EQ(GetGmdssGoodBad(kDecoder, counts), c.good);
        EXPECT_EQ(counts[1], 0);
    }
}

}  // namespace
