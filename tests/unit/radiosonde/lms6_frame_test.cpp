// LMS6: frame bytes to the line, the convolutional decoder, and the header helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "signal/radiosonde/sonde_fixture.h"
#include "support/tx/sonde_tx.h"

namespace {

std::vector<uint8_t> Frame(uint32_t tow, double lat, double alt) {
    sondetx::Lms6Fields f;
    f.id = 0x7ABCDE;
    f.frame = 321;
    f.timeOfWeek = tow;
    f.lat = lat;
    f.lon = -20.5;
    f.alt = alt;
    f.ve = 3.0;
    f.vn = 4.0;
    f.vu = -1.5;
    return sondetx::Lms6FrameBytes(f);
}

std::string Line(const std::vector<uint8_t> &bytes) {
    TarvikLms6SetFrameBytes(bytes.data(), static_cast<int>(bytes.size()));
    decode_the_lms6_frame();
    return sondetest::Text();
}

TEST(Lms6Frame, BytesToLine) {
    sondetest::Fresh();
    SetLocation(16.0, -20.5, 0.0);
    struct {
        uint32_t tow;
        double lat, alt;
        const char *line;
    } cases[] = {
        {0x05265C00, 16.0, 1000.0, "7abcde 321 Mon 00:00:00.000 16.000000 -20.500000 1000.00 5.0 36.9 -1.5 1.00 0.00 90.00\n"},
        {86400000 + 30994, -45.5, -100.0, "7abcde 321 Mon 00:00:30.994 -45.500000 -20.500000 -100.00 5.0 36.9 -1.5 6515.79 180.00 -30.82\n"},
        {604799999, 16.0, 60000.0, "7abcde 321 Sat 23:59:59.999 16.000000 -20.500000 60000.00 5.0 36.9 -1.5 60.00 0.00 90.00\n"},
        // Above the altitude gate only the identity and the time are shown.
        {3600000, 16.0, 60000.5, "7abcde 321 Sun 01:00:00.000 \n"},
    };
    for (const auto &c : cases) EXPECT_EQ(Line(Frame(c.tow, c.lat, c.alt)), c.line);
    // An invalid time keeps the time of the frame before.
    EXPECT_EQ(Line(Frame(604800000, 16.0, 70000.0)), "7abcde 321 Sun 01:00:00.000 \n");
    // Times in the last day of the 32-bit range read as negative.
    EXPECT_EQ(get_lms6_gps_time(), -1);
    // Without the LMS6 nibble in byte 0 there is no line.
    std::vector<uint8_t> other = Frame(3600000, 16.0, 100.0);
    other[0] = 0x6A;
    EXPECT_EQ(Line(other), "");
}

TEST(Lms6Frame, ClimbNeedsAPreviousAltitude) {
    sondetest::Fresh();
    std::string first = Line(Frame(1000000, 16.0, 1000.0));
    std::string second = Line(Frame(1001000, 16.0, 1006.0));
    EXPECT_NE(first.find(" 5.0 36.9 -1.5 "), std::string::npos) << first;   // the sent up velocity
    EXPECT_NE(second.find(" 5.0 36.9 6.0 "), std::string::npos) << second;  // from the altitudes 1 s apart
}

TEST(Lms6Frame, DeconvolveCountsWhatDoesNotFit) {
    // Encode bytes, take the differential form the sample path makes, decode.
    sondetx::ConvolutionalEncoder enc;
    std::vector<uint8_t> sym;
    enc.Encode({0x00, 0x00}, sym);  // the encoder state of the sync's zeros
    sym.clear();
    std::vector<uint8_t> data = sondetx::Filler(80, 5);
    enc.Encode(data, sym);
    std::string raw;
    int prev = 1;  // the last sync symbol (c1 of a zero, sent inverted)
    for (uint8_t s : sym) {
        raw += s == prev ? '1' : '0';
        prev = s;
    }
    std::vector<char> out(raw.size() / 2 + 16);
    EXPECT_EQ(deconvolve(raw.c_str(), out.data()), 0);
    EXPECT_EQ(std::string(out.data(), 7), "0000000");
    std::vector<uint8_t> bytes(300);
    convert_bits_to_bytes(out.data() + 7, bytes.data());
    EXPECT_EQ(std::memcmp(bytes.data(), data.data(), 70), 0);
    raw[101] = raw[101] == '1' ? '0' : '1';
    EXPECT_GT(deconvolve(raw.c_str(), out.data()), 0);
    EXPECT_EQ(deconvolve("0101010101010101", out.data()), 0);  // shorter than 17
    EXPECT_STREQ(out.data(), "0000000");
    EXPECT_EQ(deconvolve(nullptr, out.data()), 0);
}

TEST(Lms6Frame, HeaderHelpers) {
    EXPECT_EQ(invert_the_cb('0'), '1');
    EXPECT_EQ(invert_the_cb('1'), '0');
    EXPECT_EQ(invert_the_cb('8'), '8');
    EXPECT_EQ(increment_buffer_position(), 0);
    for (int i = 0; i < 47; ++i) increment_buffer_position();
    EXPECT_EQ(increment_buffer_position(), 0);  // wraps after 48
    EXPECT_EQ(compare_buffer_to_header(), 0);
}

}  // namespace
