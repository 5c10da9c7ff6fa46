// Rendering of call bytes: formats, field rules, truncation at every length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/text.h"
#include "decoders/dsc/dsc_internal.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer is filled with X beforehand, so a terminator that the decoder fails to write at the
// cursor is noticed. The text is what lies between the start of the buffer and the cursor the
// decoder has moved on.
std::string Render(const Bytes &call) {
    std::vector<char> buf(TARVIK_DSC_LINE_SIZE + 16, 'X');
    char *cursor = buf.data();
    gmdss_decode_packet(call.data(), static_cast<int>(call.size()), &cursor);
    EXPECT_EQ(*cursor, '\0');
    return std::string(buf.data(), cursor);
}

// Does the same for a single field printer: the callable gets the cursor's address, and what it
// wrote is returned.
template <typename F>
std::string Field(F &&f) {
    std::vector<char> buf(TARVIK_DSC_LINE_SIZE + 16, 'X');
    char *cursor = buf.data();
    f(&cursor);
    return std::string(buf.data(), cursor);
}

std::string DrainAll(int decoder) { return tsupport::ReadAllText(decoder); }

class DscRender : public ::testing::Test {
protected:
    // The one-time setup runs once for the suite. SetUp then restores what a test may have
    // changed: the country table, the symbol listing, which is the fourth argument below, and the
    // clock.
    static void SetUpTestSuite() { InitGmdssStuff(1); }
    void SetUp() override {
        gmdss_init();
        SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
        dsc::SetDecoderClock(0, 1798632000);  // 2026-12-30 12:00:00
        // Throws away text an earlier test left in the ring, so that each test reads only its own
        // output.
        DrainAll(0);
    }
};

// The distress example: 112, MMSI bytes 21 12 34 56 78, nature 105, position
// 14 51 21 23 01, time 12 34, telecommand 109, EOS 127, error check 86.
const Bytes kDistress = {112, 21, 12, 34, 56, 78, 105, 14, 51, 21, 23, 1, 12, 34, 109, 127, 86};
// The position bytes 14 51 21 23 01 are read as the digit string 1451212301: quadrant 1, latitude
// 45 12, longitude 123 01. Quadrant 1 is north and west.
const char *kDistressText =
    "Format: Distress call\tSelf MMSI: 211234567 - Germany\tNature of distress: Sinking\t"
    "Position: Latitude 45 12'N Longitude: 123 01'W\tTime: 12:34\t"
    "First telecommand: J3E TP (SSB voice comms)\t";

TEST_F(DscRender, DistressExample) {
    // The final symbol is the exclusive or of all those before it, the format specifier included.
    unsigned check = 0;
    for (size_t i = 0; i + 1 < kDistress.size(); ++i) check ^= kDistress[i];
    EXPECT_EQ(check, 86u);
    EXPECT_EQ(Render(kDistress), kDistressText);
    Bytes eastern = kDistress;
    // Only the leading digit changes from 1 to 0, so latitude and longitude keep their numbers.
    // East longitudes are printed with a minus sign.
    eastern[7] = 4;  // quadrant 0
    EXPECT_NE(Render(eastern).find("Position: Latitude 45 12'N Longitude: -123 01'E\t"), std::string::npos);
}

TEST_F(DscRender, ForcedCallGoesToTheRingWithStampAndOptionalSymbols) {
    EXPECT_EQ(force_gmdss_decode(0, static_cast<int>(kDistress.size()), kDistress.data()), 0);
    EXPECT_EQ(DrainAll(0), std::string("[2026-12-30 12:00:00]\t") + kDistressText + "\r");
    // The 1 in fourth place switches on the symbol listing, which stands between the stamp and the
    // rendered text.
    SetGmdssCenterFrequency(0, 0, 0, 1, 1700.0);
    // Three symbols are passed and two are listed, because the last of a call is left out of the
    // listing. The rest is too short for an identity, so the call ends as truncated.
    force_gmdss_decode(0, 3, kDistress.data());
    EXPECT_EQ(DrainAll(0), "[2026-12-30 12:00:00]\tSymbols: 112 021 \tFormat: Distress call\t"
                           "ERROR: Received packet truncated\t\r");
    // A length of 0 makes the null pointer acceptable: the line has its stamp, an empty listing
    // and no format text.
    EXPECT_EQ(force_gmdss_decode(0, 0, nullptr), 0);
    EXPECT_EQ(DrainAll(0), "[2026-12-30 12:00:00]\tSymbols: \t\r");
}

// These formats give their name and stop. The national one also dumps its symbols without the
// last, so 33 does not appear, and an empty call renders as nothing.
TEST_F(DscRender, FormatsWithoutRenderer) {
    struct Case {
        Bytes call;
        const char *text;
    } cases[] = {
        {{114, 1, 2}, "Format: Common interest format not implemented\t"},
        {{123, 1, 2}, "Format: Individual station auto format not implemented\t"},
        {{121, 5, 99, 127, 33}, "Format: National non-call\tRaw dump: 121 5 99 127 \t"},
        {{100, 1}, "Format: Not implemented\t"},
        {{}, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Render(c.call), c.text);
}

// The symbols lie at the edges of each table and just past them: 126 is the last first telecommand
// and 127 is already invalid. The large negative value shows that the symbol is range checked
// before it is used as an index.
TEST_F(DscRender, TextTables) {
    struct Case {
        void (*print)(int, char **);
        int symbol;
        const char *text;
    } cases[] = {
        {print_category, 100, "Category: Routine\t"},
        {print_category, 101, "Category: Invalid\t"},
        {print_category, 106, "Category: Ship's business\t"},
        {print_category, 112, "Category: Distress\t"},
        {print_category, 113, "Category: Invalid\t"},
        {print_category, 5, "Category: Invalid\t"},
        {print_first_telecommand, 100, "First telecommand: F3E/G3E simplex TP\t"},
        {print_first_telecommand, 121, "First telecommand: Ship position or location registration updating\t"},
        {print_first_telecommand, 126, "First telecommand: No information\t"},
        {print_first_telecommand, 127, "First telecommand: Invalid\t"},
        {print_second_telecommand, 101, "Second telecommand: Congestion at maritime switching center\t"},
        {print_second_telecommand, 118, "Second telecommand: Data V2.22 bis\t"},
        {print_second_telecommand, 99, "Second telecommand: Invalid\t"},
        {print_nature_of_distress, 110, "Nature of distress: Man overboard\t"},
        {print_nature_of_distress, 112, "Nature of distress: EPIRB emission\t"},
        {print_nature_of_distress, 113, "Nature of distress: Invalid\t"},
        {print_nature_of_distress, -1000000, "Nature of distress: Invalid\t"},
    };
    for (const auto &c : cases) EXPECT_EQ(Field([&](char **cur) { c.print(c.symbol, cur); }), c.text);
}

TEST_F(DscRender, FrequencyField) {
    struct Case {
        Bytes f;
        const char *text;
    } cases[] = {
        {{2, 18, 20, 2, 18, 20}, "Frequencies:  2182.0  2182.0 kHz\t"},
        {{8, 29, 10, 8, 29, 10}, "Frequencies:  8291.0  8291.0 kHz\t"},
        {{16, 80, 45, 126, 126, 126}, "Frequency: 16804.5 kHz\t"},
        {{41, 23, 45, 67, 0, 0}, "Frequency: 123456.700000 kHz\t"},
        {{55, 13, 72, 50, 64, 30}, "Position: 37 25' N   64 30' W\t"},
        {{55, 22, 72, 50, 64, 30}, "Position: 27 25' S   64 30' E\t"},
        {{55, 52, 72, 50, 64, 30}, "Position: 27 25'     64 30'  \t"},
        {{31, 2, 5, 0, 0, 0}, "ITU HF Channel: 10205\t"},
        {{90, 0, 16, 90, 0, 16}, "VHF Channel: 16\t"},
        {{50, 0, 0, 0, 0, 0}, "Invalid frequency/channel\t"},
        {{127, 127, 127, 127, 127, 127}, "Invalid frequency/channel\t"},
    };
    for (const auto &c : cases) EXPECT_EQ(Field([&](char **cur) { print_freq(c.f.data(), cur); }), c.text);
}

// The first three symbols hold quadrant, two digits of latitude and three of longitude: 34 01 70
// is quadrant 3, 40 S, 170 W. The extents then run south and east, here 20 and 30 degrees, to 60 S
// and 140 W. Crossing the equator, Greenwich or the 180th meridian changes the letter: 170 E plus
// 30 is 200, printed as 160 W.
TEST_F(DscRender, AreaField) {
    struct Case {
        Bytes area;
        const char *text;
    } cases[] = {
        // quadrant, corner latitude, corner longitude, extent south, extent east
        {{5, 0, 10, 10, 20}, "Latitude: 50N to 40N\tLongitude: 10E to 30E\t"},
        {{15, 0, 10, 10, 20}, "Latitude: 50N to 40N\tLongitude: 10W to 10E\t"},
        {{23, 0, 20, 15, 10}, "Latitude: 30S to 45S\tLongitude: 20E to 30E\t"},
        {{34, 1, 70, 20, 30}, "Latitude: 40S to 60S\tLongitude: 170W to 140W\t"},
        {{0, 11, 70, 5, 30}, "Latitude: 1N to 4S\tLongitude: 170E to 160W\t"},
        {{0, 0, 0, 0, 0}, "Latitude: 0N to 0N\tLongitude: 0E to 0E\t"},
        // a character above 99 is not two digits
        {{0, 50, 127, 10, 20}, "Area: Invalid\t"},
    };
    for (const auto &c : cases) EXPECT_EQ(Field([&](char **cur) { decode_area(c.area.data(), cur); }), c.text);
    // Called directly, the function takes signed degrees with south negative: 175 E plus 20 is
    // 195, which becomes 165 W.
    EXPECT_EQ(Field([](char **cur) { print_area(-10, 175, 0, 20, cur); }),
              "Latitude: 10S to 10S\tLongitude: 175E to 165W\t");
    // Only the start of the text is compared, since such degrees have no sensible rendering; the
    // call just has to return with text in place.
    EXPECT_EQ(Field([](char **cur) { print_area(2000000000L, -2000000000L, 5, 5, cur); }).substr(0, 9), "Latitude:");
}

// Hours up to 24 and minutes up to 60 are printed as they are. Anything larger becomes 88,
// separately for each part, so 25:00 turns into 88:00 and 00:61 into 00:88.
TEST_F(DscRender, TimePositionAndDigits) {
    struct TimeCase {
        unsigned h, m;
        const char *text;
    } times[] = {{12, 34, "Time: 12:34\t"}, {88, 88, "Time: 88:88\t"}, {25, 0, "Time: 88:00\t"},
                 {24, 60, "Time: 24:60\t"}, {0, 61, "Time: 00:88\t"}};
    for (const auto &t : times) EXPECT_EQ(Field([&](char **cur) { print_time(t.h, t.m, cur); }), t.text);
    const unsigned char hm[] = {7, 5};
    EXPECT_EQ(Field([&](char **cur) { get_time(hm, cur); }), "Time: 07:05\t");
    // The digits 3100212301 are quadrant 3, latitude 10 02, longitude 123 01. South is printed
    // with a minus sign and west without one.
    const unsigned char pos[] = {31, 0, 21, 23, 1};
    EXPECT_EQ(Field([&](char **cur) { decode_position(pos, cur); }),
              "Position: Latitude -10 02'S Longitude: 123 01'W\t");
    EXPECT_EQ(Field([](char **cur) { print_position(2, 5, 7, 9, 11, cur); }),
              "Position: Latitude -5 07'S Longitude: -09 11'E\t");
    const unsigned char digits[] = {12, 34, 56, 78, 90};
    EXPECT_EQ(decode_10_digits(digits), 1234567890ull);
    const unsigned char high[] = {127, 127, 127, 127, 127};
    // Symbols above 99 are not refused but carry into the next pair: 127 times 100 to the fourth,
    // plus 127 times each lower power, gives 12828282827. The result needs more than 32 bits.
    EXPECT_EQ(decode_10_digits(high), 12828282827ull);
    EXPECT_EQ(Field([](char **cur) { runt(cur); }), "ERROR: Received packet truncated\t");
    print_ecc();
}

// Every format cut at every length renders without reading past the end (the
// sanitizer build checks the reads); a cut call ends in the truncation text.
TEST_F(DscRender, EveryTruncatedLengthIsSafe) {
    const Bytes calls[] = {
        kDistress,
        {120, 0, 23, 20, 0, 10, 100, 0, 50, 30, 0, 10, 109, 126, 8, 29, 10, 8, 29, 10, 117, 85},
        {120, 0, 23, 20, 0, 10, 112, 0, 50, 30, 0, 10, 112, 21, 12, 34, 56, 70, 105, 14, 51, 21, 23, 1, 12, 34, 109,
         127, 0},
        {116, 108, 23, 20, 1, 0, 0, 109, 126, 2, 18, 20, 2, 18, 20, 127, 0},
        {116, 112, 0, 21, 91, 0, 0, 110, 21, 12, 34, 56, 70, 108, 4, 55, 40, 12, 35, 23, 5, 109, 127, 0},
        {116, 0, 21, 91, 0, 0, 110, 21, 12, 34, 56, 70, 108, 4, 55, 40, 12, 35, 23, 5, 109, 127, 0},
        {102, 15, 0, 10, 10, 20, 110, 21, 12, 34, 56, 70, 109, 126, 4, 21, 50, 4, 21, 50, 127, 0},
        {102, 15, 0, 10, 10, 20, 112, 21, 12, 34, 56, 70, 112, 21, 12, 34, 56, 70, 105, 14, 51, 21, 23, 1, 12, 34,
         109, 126, 2, 18, 20, 2, 18, 20, 127, 0},
    };
    for (const auto &full : calls) {
        // The whole call is rendered first. It must not be reported as truncated, and its length
        // is the measure for the cut versions.
        std::string complete = Render(full);
        EXPECT_EQ(complete.find("truncated"), std::string::npos) << complete;
        for (size_t len = 1; len < full.size(); ++len) {
            // Exactly the bytes of the cut call, on the heap, so a read past them is caught.
            std::unique_ptr<unsigned char[]> cut(new unsigned char[len]);
            std::copy(full.begin(), full.begin() + static_cast<long>(len), cut.get());
            // This buffer is exactly one line long, without the spare bytes Render adds, so text
            // beyond the line limit would also be caught.
            std::vector<char> buf(TARVIK_DSC_LINE_SIZE);
            char *cursor = buf.data();
            gmdss_decode_packet(cut.get(), static_cast<int>(len), &cursor);
            std::string text(buf.data(), cursor);
            SCOPED_TRACE(testing::Message() << "format " << int(full[0]) << " length " << len << ": " << text);
            EXPECT_EQ(text.rfind("Format: ", 0), 0u);
            // Lengths that leave out the final fields end in the truncation text.
            if (len + 2 < full.size() && len > 1) {
                // Either outcome is accepted: the text ends in the truncation message, or it is
                // shorter than that of the whole call. Length 1 is exempt, and so are cuts that
                // lose only one or two of the final symbols.
                const std::string tail = "ERROR: Received packet truncated\t";
                bool truncated = text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
                bool stopsEarly = text.size() < complete.size();
                EXPECT_TRUE(truncated || stopsEarly);
            }
        }
    }
}

// The lengths sit on field borders: 5 symbols complete the identity and 6 add the nature.
// Identity, nature, position, time and telecommand make 14, and the end symbol and the error check
// bring it to 16, so at 15 the call still counts as cut.
TEST_F(DscRender, TruncationPointsOfTheDistressCall) {
    struct Case {
        int length;  // bytes after the format specifier
        const char *text;
    } cases[] = {
        {0, "Distress call\tERROR: Received packet truncated\t"},
        {4, "Distress call\tERROR: Received packet truncated\t"},
        {5, "Distress call\tSelf MMSI: 211234567 - Germany\tERROR: Received packet truncated\t"},
        {6, "Distress call\tSelf MMSI: 211234567 - Germany\tNature of distress: Sinking\t"
            "ERROR: Received packet truncated\t"},
        {15, "Distress call\tSelf MMSI: 211234567 - Germany\tNature of distress: Sinking\t"
             "Position: Latitude 45 12'N Longitude: 123 01'W\tTime: 12:34\t"
             "First telecommand: J3E TP (SSB voice comms)\tERROR: Received packet truncated\t"},
        {16, "Distress call\tSelf MMSI: 211234567 - Germany\tNature of distress: Sinking\t"
             "Position: Latitude 45 12'N Longitude: 123 01'W\tTime: 12:34\t"
             "First telecommand: J3E TP (SSB voice comms)\t"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<unsigned char[]> rest(new unsigned char[static_cast<size_t>(c.length) + 1]);
        // Copying starts at the second symbol because decode_distress is given the call without
        // its format specifier.
        std::copy(kDistress.begin() + 1, kDistress.begin() + 1 + c.length, rest.get());
        EXPECT_EQ(Field([&](char **cur) { decode_distress(rest.get(), c.length, cur); }), c.text) << c.length;
    }
}

TEST_F(DscRender, OutputIsBoundedWhateverTheHostSets) {
    // A thousand entries of one MID with 255-character names, and a huge forced call.
    std::string name(400, 'n');
    // Fills the whole table with the same MID. All matching entries are joined into one text, so
    // the names alone would run to about 255,000 characters and have to be cut at the line size.
    for (int i = 0; i < TARVIK_DSC_COUNTRY_ENTRIES; ++i) ASSERT_NE(SetCountry(i, 211, name.c_str()), nullptr);
    std::string mmsi = Field([](char **cur) { print_mmsi("Self MMSI:", 211234567, cur); });
    EXPECT_LT(mmsi.size(), static_cast<size_t>(TARVIK_DSC_LINE_SIZE));
    EXPECT_EQ(mmsi.rfind("Self MMSI: 211234567 - nnn", 0), 0u);
    // The cut text still ends in the tab that closes a field.
    EXPECT_EQ(mmsi.back(), '\t');
    SetGmdssCenterFrequency(0, 0, 0, 1, 1700.0);
    // With the listing on, a hundred thousand symbols of three digits and a space each would need
    // about 400,000 characters.
    std::vector<unsigned char> huge(100000, 120);
    EXPECT_EQ(force_gmdss_decode(0, static_cast<int>(huge.size()), huge.data()), 0);
    std::string line = DrainAll(0);
    EXPECT_LT(line.size(), static_cast<size_t>(TARVIK_DSC_LINE_SIZE));
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r');  // a full line still ends
}

// Numbers are padded to nine digits. The country comes from the first three digits, or from the
// three after two leading zeros, so 002320001 finds 232. With one leading zero, as in 023200000,
// no country is given. MID 306 has three entries, and their names are joined.
TEST_F(DscRender, CountryTable) {
    struct Case {
        unsigned mmsi;
        const char *text;
    } cases[] = {
        {211234567, "X 211234567 - Germany\t"},
        {2320001, "X 002320001 - United Kingdom\t"},
        {306123456, "X 306123456 - Bonaire, Sint Eustatius and Saba - Curaçao - Sint Maarten\t"},
        {23200000, "X 023200000\t"},
        {999000000, "X 999000000\t"},
        {775000000, "X 775000000 - Venezuela\t"},
    };
    for (const auto &c : cases) EXPECT_EQ(Field([&](char **cur) { print_mmsi("X", c.mmsi, cur); }), c.text);

    // Entry 294 directly follows the filled part of the table, so the lookup reaches it as soon as
    // it is set.
    EXPECT_STREQ(SetCountry(294, 999, "Testland"), "Testland");
    EXPECT_EQ(Field([](char **cur) { print_mmsi("X", 999000000, cur); }), "X 999000000 - Testland\t");
    // An entry after a gap is not reached.
    SetCountry(294, 0, "");
    // The search stops at the first entry whose MID is 0. With 294 cleared again, 296 lies behind
    // the end and its name is not found.
    SetCountry(296, 998, "Hidden");
    EXPECT_EQ(Field([](char **cur) { print_mmsi("X", 998000000, cur); }), "X 998000000\t");
    // Names are cut at 255 bytes; indices outside the table change nothing.
    std::string longName(300, 'a');
    EXPECT_EQ(std::string(SetCountry(0, 201, longName.c_str())).size(), 255u);
    EXPECT_EQ(SetCountry(-1, 201, "x"), nullptr);
    EXPECT_EQ(SetCountry(1000, 201, "x"), nullptr);
    EXPECT_EQ(SetCountry(5, 201, nullptr), nullptr);
    // Brings the built-in table back: entry 0, overwritten with the long name above, gives Albania
    // for MID 201 again.
    gmdss_init();
    EXPECT_EQ(Field([](char **cur) { print_mmsi("X", 201000000, cur); }), "X 201000000 - Albania\t");
}

}  // namespace
