// Generated DSC calls of every rendered format, decoded back to their exact lines.
#include <gtest/gtest.h>

#include "dsc_harness.h"

using namespace dsctest;
namespace enc = tsupport::dsc;

namespace {

// Turns generated calls into audio, feeds them to decoder 0 and compares the text that comes back.
// A table pairs calls with the line expected for them, and one test runs the whole table; two
// others build a single call each to look at the symbol list and the time stamp. The decoders keep
// state between calls, so the fixture resets them before each test, and settings that differ from
// the defaults are made after that and before audio is fed.
struct FormatCase {
    const char *name;
    enc::Call call;
    // Compared in full, so the tab that ends the last field must be kept.
    const char *line;  // after the stamp, without the closing CR
};

// MMSIs are plain integers here but print as nine digits, so 2191000 is expected as 002191000. An
// area is a corner plus its extents: AreaChars(1, 50, 10, 10, 20) starts at 50N 10W and runs 10
// degrees south and 20 east, giving 50N to 40N and 10W to 10E.
std::vector<FormatCase> Cases() {
    // Frequency symbols hold two digits each, in units of 100 Hz: 4, 21, 50 reads 042150, or
    // 4215.0 kHz. Three 126 symbols in the second half leave a single frequency, and six leave out
    // the field. A leading 55 makes it a position: 55 13 72 50 64 30 splits into 55, quadrant 1,
    // 37 25 and 064 30.
    return {
        {"distress",
         enc::Distress(211234567, 105, enc::PositionChars(1, 45, 12, 123, 1), enc::TimeChars(12, 34), 109),
         "Format: Distress call\tSelf MMSI: 211234567 - Germany\tNature of distress: Sinking\t"
         "Position: Latitude 45 12'N Longitude: 123 01'W\tTime: 12:34\t"
         "First telecommand: J3E TP (SSB voice comms)\t"},
        {"distress_southern_eastern",
         enc::Distress(503123456, 100, enc::PositionChars(2, 33, 51, 151, 12), enc::TimeChars(88, 88), 100),
         "Format: Distress call\tSelf MMSI: 503123456 - Australia\tNature of distress: Fire/Explosion\t"
         "Position: Latitude -33 51'S Longitude: -151 12'E\tTime: 88:88\t"
         "First telecommand: F3E/G3E simplex TP\t"},
        {"all_ships_safety",
         enc::AllShips(108, 232001000, 109, 126, [] {
             // The field takes two frequencies back to back, so the symbols of the second are
             // appended to those of the first.
             auto f = enc::FrequencyChars(21820);
             auto t = enc::FrequencyChars(21820);
             f.insert(f.end(), t.begin(), t.end());
             return f;
         }()),
         "Format: All Ships\tCategory: Safety\tSelf MMSI: 232001000 - United Kingdom\t"
         "First telecommand: J3E TP (SSB voice comms)\tFrequencies:  2182.0  2182.0 kHz\t"},
        {"all_ships_urgency_single_frequency",
         enc::AllShips(110, 2191000, 109, 126, {4, 21, 50, 126, 126, 126}),
         "Format: All Ships\tCategory: Urgency\tSelf MMSI: 002191000 - Denmark\t"
         "First telecommand: J3E TP (SSB voice comms)\tFrequency:  4215.0 kHz\t"},
        {"distress_acknowledgement",
         enc::DistressAcknowledgement(2191000, 211234567, 108, enc::PositionChars(0, 55, 40, 12, 35),
                                      enc::TimeChars(23, 5), 109),
         "Format: All Ships\tCategory: Distress acknowledgement\tSelf MMSI: 002191000 - Denmark\t"
         "First telecommand: Distress Acknowledgement\tDistress MMSI: 211234567 - Germany\t"
         "Nature of distress: Abandoning ship\tPosition: Latitude 55 40'N Longitude: -12 35'E\t"
         "Time: 23:05\tSecond telecommand: Unable to use proposed mode\t"},
        {"individual_routine",
         enc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10}),
         "Format: Individual call\tAddress: 002320001 - United Kingdom\tCategory: Routine\t"
         "Self MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
         "Frequencies:  8291.0  8291.0 kHz\t"},
        {"individual_position_in_frequency_field",
         enc::Individual(366123000, 106, 306456000, 109, 126, {55, 13, 72, 50, 64, 30}, enc::kEosAckBq),
         "Format: Individual call\tAddress: 366123000 - United States of America\tCategory: Ship's business\t"
         "Self MMSI: 306456000 - Bonaire, Sint Eustatius and Saba - Curaçao - Sint Maarten\t"
         "First telecommand: J3E TP (SSB voice comms)\tPosition: 37 25' N   64 30' W\t"},
        {"individual_test",
         enc::Individual(2570000, 108, 257123450, 118, 126, {126, 126, 126, 126, 126, 126}),
         "Format: Individual call\tAddress: 002570000 - Norway\tCategory: Safety\t"
         "Self MMSI: 257123450 - Norway\tFirst telecommand: Test\t"},
        {"geographic_area_urgency",
         enc::GeographicArea(enc::AreaChars(1, 50, 10, 10, 20), 110, 211234567, 109, 126,
                             {4, 21, 50, 4, 21, 50}),
         "Format: Geographic area call\tLatitude: 50N to 40N\tLongitude: 10W to 10E\tCategory: Urgency\t"
         "Self MMSI: 211234567 - Germany\tFirst telecommand: J3E TP (SSB voice comms)\t"
         "Second telecommand: No information\tFrequencies:  4215.0  4215.0 kHz\t"},
        {"geographic_area_southern",
         enc::GeographicArea(enc::AreaChars(2, 30, 20, 15, 10), 108, 601000100, 109, 126,
                             {8, 41, 40, 8, 41, 40}),
         "Format: Geographic area call\tLatitude: 30S to 45S\tLongitude: 20E to 30E\tCategory: Safety\t"
         "Self MMSI: 601000100 - South Africa\tFirst telecommand: J3E TP (SSB voice comms)\t"
         "Second telecommand: No information\tFrequencies:  8414.0  8414.0 kHz\t"},
    };
}

class DscFormats : public ::testing::Test {
protected:
    // Sets the clock to the time in kStampText, drains leftover text and resets the decoders.
    void SetUp() override { FreshDecoders(); }
};

TEST_F(DscFormats, EveryFormatDecodesToItsExactLine) {
    for (const auto &c : Cases()) {
        SCOPED_TRACE(c.name);
        auto lines = DecodeLines(0, enc::Signal(c.call));
        // Stops the test before lines[0] could index an empty vector; later cases and the totals
        // are then not checked.
        ASSERT_EQ(lines.size(), 1u);
        // Lines() keeps the closing CR, which the table leaves out.
        EXPECT_EQ(lines[0], std::string(kStampText) + c.line + "\r");
    }
    int counts[3];
    // The total builds up over the loop because all cases go to decoder 0 without a reset in
    // between. Taking the size from Cases() lets new rows count themselves.
    EXPECT_EQ(GetGmdssGoodBad(0, counts), static_cast<int>(Cases().size()));
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 0);
}

TEST_F(DscFormats, RawSymbolListShowsTheCallBytes) {
    // The MMSI is sent as its nine digits and a 0: 21 12 34 56 70.
    auto call = enc::Distress(211234567, 105, enc::PositionChars(1, 45, 12, 123, 1), enc::TimeChars(12, 34), 109);
    // The exclusive-or of the symbols listed below, from a single 112 through 127, is 94, which is
    // also the last symbol expected in the list.
    EXPECT_EQ(enc::ErrorCheck(call), 94);
    // Must come before the audio: with this setting the line gains its Symbols field, which the
    // table test expects to be absent.
    SetGmdssCenterFrequency(0, 0, 0, 1, 1700.0);
    auto lines = DecodeLines(0, enc::Signal(call));
    ASSERT_EQ(lines.size(), 1u);
    // The position digits 1 45 12 123 01 are sent in pairs as 14 51 21 23 01, followed by the time
    // 12 34.
    std::string prefix = std::string(kStampText) +
                         "Symbols: 112 112 021 012 034 056 070 105 014 051 021 023 001 012 034 109 127 094 \t"
                         "Format: Distress call\t";
    // Only the start is compared, since the table's first case covers the remaining text of this
    // same call.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
}

TEST_F(DscFormats, LinesCarryTheDecoderClock) {
    // Replaces the time set by the fixture; zero seconds is the Unix epoch, hence the 1970 stamp
    // below.
    dsc::SetDecoderClock(0, 0);
    auto call = enc::AllShips(108, 232001000, 118, 126, {126, 126, 126, 126, 126, 126});
    auto lines = DecodeLines(0, enc::Signal(call));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[1970-01-01 00:00:00]\tFormat: All Ships\t", 0), 0u) << lines[0];
}

}  // namespace
