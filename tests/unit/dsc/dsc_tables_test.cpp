// The call's fixed facts as the interface states them: every text of the four tables,
// the 10-bit words of the standard, where each format's rendering is cut short, and
// which copy the ratio rule believes.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "decoders/dsc/dsc_internal.h"
#include "support/text.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace {

std::string Field(void (*print)(int, char **), int symbol) {
    std::vector<char> buf(TARVIK_DSC_LINE_SIZE);
    char *cursor = buf.data();
    print(symbol, &cursor);
    return std::string(buf.data(), cursor);
}

// Symbol 100 first; "Invalid" outside the table.
void ExpectTable(void (*print)(int, char **), const char *label, const std::vector<const char *> &texts) {
    for (size_t k = 0; k < texts.size(); ++k)
        EXPECT_EQ(Field(print, 100 + static_cast<int>(k)), std::string(label) + texts[k] + "\t") << 100 + k;
    for (int outside : {99, 100 + static_cast<int>(texts.size()), 0, -1, 127 + 100, INT_MIN, INT_MAX})
        EXPECT_EQ(Field(print, outside), std::string(label) + "Invalid\t") << outside;
}

TEST(DscTables, CategoryTexts) {
    ExpectTable(print_category, "Category: ",
                {"Routine", "Invalid", "Routine", "Invalid", "Invalid", "Invalid", "Ship's business", "Invalid", "Safety",
                 "Invalid", "Urgency", "Invalid", "Distress"});
}

TEST(DscTables, FirstTelecommandTexts) {
    ExpectTable(print_first_telecommand, "First telecommand: ",
                {"F3E/G3E simplex TP", "F3E/G3E duplex TP", "Invalid", "Polling", "Unable to comply", "End of call",
                 "Data", "Invalid", "Invalid", "J3E TP (SSB voice comms)", "Distress Acknowledgement", "H3E TP",
                 "Distress Relay", "F1B/J2B TTY-FEC (SITOR-B)", "Invalid", "F1B/J2B TTY-ARQ (SITOR-A)",
                 "F1B/J2B TTY receive", "Invalid", "Test", "F1B/J2B TTY", "A1A Morse TR",
                 "Ship position or location registration updating", "Invalid", "A1A Morse", "F1C/F2C/F3C FAX",
                 "Invalid", "No information"});
}

TEST(DscTables, SecondTelecommandTexts) {
    ExpectTable(print_second_telecommand, "Second telecommand: ",
                {"No reason given", "Congestion at maritime switching center", "Busy", "Invalid", "Station barred",
                 "No operator available", "Operator temporarily unavailable", "Equipment disabled",
                 "Unable to use proposed channel", "Unable to use proposed mode",
                 "Ships and aircraft according to Resolution 18 (Mob-83)",
                 "Medical transports (as defined in 1949 Geneva conventions and additional protocols",
                 "Pay-phone/public call office", "Facsimile/data according to Recommendation ITU-R M.1081", "Invalid",
                 "Data V.21", "Data V.22", "Invalid", "Data V2.22 bis", "Data V.23", "Data V.26 bis", "Data V.26 ter",
                 "Invalid", "Data V.27 ter", "Data V.32", "Invalid", "No information"});
}

TEST(DscTables, NatureOfDistressTexts) {
    ExpectTable(print_nature_of_distress, "Nature of distress: ",
                {"Fire/Explosion", "Flooding", "Collision", "Grounding", "Listing, in danger of capsizing", "Sinking",
                 "Disabled and adrift", "Undesignated distress", "Abandoning ship", "Piracy/armed robbery attack",
                 "Man overboard", "Invalid", "EPIRB emission"});
}

// The 10-unit words of ITU-R M.493 as sent (first bit first): seven information bits,
// least significant first, then the count of 0 (B) bits among them, most significant
// first. A word whose count disagrees reads as the negated value.
TEST(DscTables, TenBitWordsOfTheStandard) {
    const struct {
        int symbol;
        const char *sent;
    } words[] = {{0, "0000000111"},   {1, "1000000110"},   {63, "1111110001"},  {100, "0010011100"},
                 {106, "0101011011"}, {120, "0001111011"}, {125, "1011111001"}, {126, "0111111001"},
                 {127, "1111111000"}};
    for (const auto &w : words) {
        unsigned word = 0;
        for (int k = 0; k < 10; ++k) word |= static_cast<unsigned>(w.sent[k] == '1') << k;
        EXPECT_EQ(dsc::CheckWord(word), w.symbol) << w.sent;
        for (int k = 7; k < 10; ++k) EXPECT_LT(dsc::CheckWord(word ^ (1u << k)), 0) << w.sent << " check bit " << k;
        EXPECT_LT(dsc::CheckWord(word ^ 1u), 0) << w.sent << " information bit 0";
    }
}

// Cut points: for each format, the lengths of the bytes after the format specifier
// whose rendering must end in the truncation text, and those that must not. Lengths
// the rules leave open are in neither list.
TEST(DscTables, TruncationAtEveryCutPoint) {
    const std::string tail = "ERROR: Received packet truncated\t";
    struct Case {
        const char *name;
        std::vector<unsigned char> call;  // complete, with EOS and error check
        int truncatedUpTo;                // rest lengths 0..this end in the truncation text
        std::vector<int> alsoTruncated, complete;
    } cases[] = {
        {"individual routine, frequencies",
         {120, 0, 23, 20, 0, 10, 100, 0, 50, 30, 0, 10, 109, 126, 8, 29, 10, 8, 29, 10, 117, 85},
         18, {}, {19, 20, 21}},
        {"individual distress relay",
         {120, 0, 23, 20, 0, 10, 112, 0, 50, 30, 0, 10, 112, 21, 12, 34, 56, 70, 105, 14, 51, 21, 23, 1, 12, 34, 109,
          127, 0},
         11, {17, 18, 19, 20, 21, 22, 23, 24, 25}, {26, 27, 28}},
        {"geographic area, routine", {102, 15, 0, 10, 10, 20, 110, 21, 12, 34, 56, 70, 109, 126, 4, 21, 50, 4, 21, 50, 127, 0},
         16, {18, 19}, {20, 21}},
        {"all ships, distress acknowledgement",
         {116, 112, 0, 21, 91, 0, 0, 110, 21, 12, 34, 56, 70, 108, 4, 55, 40, 12, 35, 23, 5, 109, 127, 0},
         22, {}, {23}},
        {"all ships, no category",
         {116, 0, 21, 91, 0, 0, 110, 21, 12, 34, 56, 70, 108, 4, 55, 40, 12, 35, 23, 5, 109, 127, 0}, 21, {}, {22}},
        {"distress", {112, 21, 12, 34, 56, 78, 105, 14, 51, 21, 23, 1, 12, 34, 109, 127, 86}, 15, {}, {16}},
    };
    for (const auto &c : cases) {
        auto render = [&](int rest) {
            std::unique_ptr<unsigned char[]> cut(new unsigned char[static_cast<size_t>(rest) + 1]);
            std::copy(c.call.begin(), c.call.begin() + rest + 1, cut.get());
            std::vector<char> buf(TARVIK_DSC_LINE_SIZE);
            char *cursor = buf.data();
            gmdss_decode_packet(cut.get(), rest + 1, &cursor);
            return std::string(buf.data(), cursor);
        };
        auto endsTruncated = [&](const std::string &text) {
            return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        };
        std::vector<int> truncated = c.alsoTruncated;
        for (int rest = 0; rest <= c.truncatedUpTo; ++rest) truncated.push_back(rest);
        for (int rest : truncated) EXPECT_TRUE(endsTruncated(render(rest))) << c.name << ", rest " << rest << ": " << render(rest);
        for (int rest : c.complete)
            EXPECT_EQ(render(rest).find(tail), std::string::npos) << c.name << ", rest " << rest << ": " << render(rest);
    }
}

// All Ships urgency and safety calls carry a frequency with the telecommands for a
// working mode only (J3E, SITOR-B, SITOR-A), not with "unable to comply".
TEST(DscTables, AllShipsFrequencyComesWithItsTelecommands) {
    for (int tc : {104, 109, 113, 115, 118, 100}) {
        const std::vector<unsigned char> call = {116, 110, 23, 20, 1, 0, 0, static_cast<unsigned char>(tc), 126,
                                                 2,   18,  20, 2,  18, 20, 127, 0};
        std::vector<char> buf(TARVIK_DSC_LINE_SIZE);
        char *cursor = buf.data();
        gmdss_decode_packet(call.data(), static_cast<int>(call.size()), &cursor);
        const std::string text(buf.data(), cursor);
        const bool frequency = tc == 109 || tc == 113 || tc == 115;
        EXPECT_EQ(text.find("Frequencies:  2182.0  2182.0 kHz\t") != std::string::npos, frequency) << tc << ": " << text;
        EXPECT_EQ(text.find("truncated"), std::string::npos) << text;
    }
}

// The ratio rule takes, bit by bit, the copy whose tone ratio is the larger: a copy
// that is wrong but barely (ratio near 1) loses to a clear one.
class DscRatioRule : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitGmdssStuff(1); }
};

TEST_F(DscRatioRule, ClearCopyOutweighsAFaintWrongOne) {
    constexpr int kDecoder = 11, at = 3;
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    dsc::Decoder &d = dsc::Record(kDecoder);
    dsc::ResetDemodulator(d);
    const int symbol = 50;  // 0100110: bits 0, 3, 6 are 0 (tone A)
    auto wordOf = [](int s) {
        unsigned info = static_cast<unsigned>(s) & 0x7f, zeros = 7 - static_cast<unsigned>(__builtin_popcount(info));
        return info | ((zeros >> 2) & 1) << 7 | ((zeros >> 1) & 1) << 8 | (zeros & 1) << 9;
    };
    const unsigned good = wordOf(symbol);
    for (int k = 0; k < 10; ++k) {
        const bool one = (good >> k) & 1;
        // Both copies clear and right (ratio 100 or 1/100) ...
        double aDx = one ? 0.01 : 1.0, bDx = one ? 1.0 : 0.01, aRx = aDx, bRx = bDx;
        // ... except bit 0 of DX and bit 3 of RX: wrong, but only just (ratio 0.8).
        if (k == 0) aDx = 0.8, bDx = 1.0;
        if (k == 3) aRx = 0.8, bRx = 1.0;
        d.bitEnergy[0][static_cast<size_t>(10 * at + k)] = aDx;
        d.bitEnergy[1][static_cast<size_t>(10 * at + k)] = bDx;
        d.bitEnergy[2][static_cast<size_t>(10 * at + k)] = aRx;
        d.bitEnergy[3][static_cast<size_t>(10 * at + k)] = bRx;
    }
    d.dxSymbols[static_cast<size_t>(at)] = dsc::CheckWord(good ^ 1u);
    d.rxSymbols[static_cast<size_t>(at)] = dsc::CheckWord(good ^ 8u);
    d.symbolCount = at + 1;
    HandleGMDSSPacket(kDecoder);
    EXPECT_EQ(d.ratioCombined[static_cast<size_t>(at)], symbol);
    tsupport::ReadAllText(kDecoder);
}

}  // namespace

namespace {

// A call is read up to 120 symbol pairs; the pair after that ends it unread (the
// arrays are never written past). Each read takes six symbols: three pairs.
class DscCallLength : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitGmdssStuff(1); }
};

TEST_F(DscCallLength, UpTo120PairsAndNotOneMore) {
    constexpr int kDecoder = 12;
    dsc::Decoder &d = dsc::Record(kDecoder);
    dsc::ResetDemodulator(d);
    d.symbolCount = 114;
    d.nextIsDx = 1;
    EXPECT_EQ(Get6GmdssChars(kDecoder), 0);  // 117 pairs
    EXPECT_EQ(d.symbolCount, 117);
    EXPECT_EQ(Get6GmdssChars(kDecoder), 0);  // 120: the last a call may have
    EXPECT_EQ(d.symbolCount, 120);
    EXPECT_EQ(Get6GmdssChars(kDecoder), 1);  // the 121st ends it
    EXPECT_EQ(d.symbolCount, 121);
    EXPECT_EQ(tsupport::ReadAllText(kDecoder), "");  // nothing decoded
}

}  // namespace
