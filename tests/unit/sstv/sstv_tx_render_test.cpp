// The transmitter's segments and VIS header, the renderer's level map and layouts on a
// store written directly, the bitmap checks, and the CW keyer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/sound_io.h"
#include "decoders/sstv/sstv_internal.h"
#include "tarvik_sstv.h"

namespace {

// Zero crossings over n samples, as a frequency.
double Frequency(const int16_t *s, int n) {
    // A period has two crossings, hence the 2n below. One crossing more or less moves the result
    // by 44100 / 2n, about 20 Hz for 1100 samples, so the tolerances of the callers depend on
    // their window length. Zero counts as positive.
    int crossings = 0;
    for (int i = 1; i < n; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    return crossings * 44100.0 / (2.0 * n);
}

TEST(SstvTransmitter, SegmentsCarryTheirFraction) {
    InitSstvStuff();
    std::vector<int16_t> buf(200000);
    // Durations are in microseconds and the result is the next write position: 30,000 us is
    // exactly 1323 samples.
    EXPECT_EQ(InsertAudioToBuffer(buf.data(), 0, 1900, 30000), 1323u);
    // Six 0.4576 ms pixels are 121.08 samples, whatever fraction was carried in.
    uint32_t pos = 0;
    // Each call starts where the last one ended. A pixel is 20.18 samples, so cutting off the
    // fraction each time would end at 120 and shorten every line of a picture.
    for (int i = 0; i < 6; ++i) pos = InsertAudioToBuffer(buf.data(), pos, 1500, 457.6);
    EXPECT_TRUE(pos == 121 || pos == 122) << pos;
    // A duration of zero or NaN writes nothing and returns the position it was given.
    EXPECT_EQ(InsertAudioToBuffer(buf.data(), 7, 1500, 0), 7u);
    EXPECT_EQ(InsertAudioToBuffer(buf.data(), 7, 1500, NAN), 7u);
    // A pause writes zeros.
    std::fill(buf.begin(), buf.end(), 1);
    // Frequency 0 is the pause. Two seconds are 88,200 samples, and a fraction left by the earlier
    // calls can add one more.
    const uint32_t end = InsertAudioToBuffer(buf.data(), 0, 0, 2e6);
    EXPECT_TRUE(end == 88200 || end == 88201);
    for (uint32_t i = 0; i < 88200; ++i) ASSERT_EQ(buf[i], 0);
}

TEST(SstvTransmitter, ClockCorrectionLengthensSegmentsAndLowersTones) {
    InitSstvStuff();
    std::vector<int16_t> buf(100000);
    ASSERT_EQ(SetTransmitPPM(100), 0);
    // One second stretched by 100 ppm is 44,104.41 samples, which ends at 44,104 or 44,105. The
    // tone falls by the same factor, to about 999.9 Hz.
    const uint32_t n = InsertAudioToBuffer(buf.data(), 0, 1000, 1e6);
    EXPECT_TRUE(n == 44104 || n == 44105) << n;
    EXPECT_NEAR(Frequency(buf.data(), static_cast<int>(n)), 1000 / 1.0001, 0.06);
    EXPECT_EQ(SetTransmitPPM(NAN), -1);
    // The correction is shared state, so it goes back to zero before other tests measure lengths.
    EXPECT_EQ(SetTransmitPPM(0), 0);
}

TEST(SstvTransmitter, MartinOneHeaderBitsWithEvenParity) {
    InitSstvStuff();
    std::vector<int16_t> buf(60000);
    const uint32_t n = SendVisCode(44, 0, buf.data());
    // The parts add up to 610 ms before the start bit, 30 ms for it, 240 ms for eight bits and 30
    // ms after them: 910 ms or 40,131 samples.
    EXPECT_NEAR(n, 910 * 44.1, 1.0);
    // Leader, break, leader, start bit, then bits 0,0,1,1,0,1,0 and parity 1.
    const int start = static_cast<int>(610 * 44.1);
    // A bit lasts 1323 samples. Skipping 100 and measuring 1100 stays inside it with over 100
    // samples to spare at both ends, so neighbouring tones are not counted.
    EXPECT_NEAR(Frequency(&buf[static_cast<size_t>(start) + 100], 1100), 1200, 30);
    // 44 is 0101100 in binary and goes out lowest bit first. It has three ones, so the parity bit
    // must be 1 to make the total even.
    const int expect[8] = {0, 0, 1, 1, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i) {
        const int at = static_cast<int>((640 + 30 * i) * 44.1) + 100;
        // A one is the lower tone, 1100 Hz, and a zero the higher, 1300 Hz.
        EXPECT_NEAR(Frequency(&buf[static_cast<size_t>(at)], 1100), expect[i] ? 1100 : 1300, 30) << i;
    }
    // A 16-bit code is sent as it is: 1150 ms.
    std::vector<int16_t> big(60000);
    // Eight more bits of 30 ms add 240 ms to the 910 ms of a one-byte code.
    EXPECT_NEAR(SendVisCode(0x2523, 0, big.data()), 1150 * 44.1, 1.0);
}

TEST(SstvTransmitter, WholeTransmissionIntoABufferOfItsSize) {
    InitSstvStuff();
    ASSERT_EQ(ChangeSstvMode(10), 0);  // Robot 8
    std::vector<uint8_t> white(160 * 128 * 4, 255);
    ASSERT_EQ(SetSstvTransmitBitmapSized(white.data(), 160 * 4, 4, 160, 128), 0);
    const int length = SstvTransmitLength(2.0);
    ASSERT_GT(length, 0);
    // The argument is a pause in seconds at the end. Header, 128 lines and pause are 11,472.304
    // ms, about 505,929 samples.
    EXPECT_NEAR(length, (910 + 128 * 66.893 + 2000) * 44.1, 2);
    std::vector<int16_t> out(static_cast<size_t>(length));
    // A buffer that is too short is refused as a whole instead of receiving the start of the
    // picture.
    EXPECT_EQ(SstvStartTransmitSized(out.data(), static_cast<uint32_t>(length / 2), 2.0), -1);
    const int n = SstvStartTransmitSized(out.data(), static_cast<uint32_t>(out.size()), 2.0);
    ASSERT_GT(n, 0);
    // The announced length may exceed what is written by up to two samples, so a host must use the
    // returned count as the end of the audio.
    EXPECT_LE(length - n, 2);
    for (int i = n - 88200; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0);
    // White pixels of the first line (after its 6.893 ms sync) near 2296 Hz.
    const int line = static_cast<int>((910 + 10) * 44.1);
    // White is level 255, sent as 1500 + 255 x 3.125 = 2296.875 Hz. The window starts 10 ms into
    // the line and lasts 45 ms, so it ends before the 66.893 ms line does.
    EXPECT_NEAR(Frequency(&out[static_cast<size_t>(line)], 2000), 2296.875, 25);
    EXPECT_EQ(SstvStartTransmit(out.data(), NAN), -1);
    EXPECT_EQ(SstvStartTransmit(out.data(), 61), -1);
    EXPECT_EQ(SetSstvTransmitBitmapSized(nullptr, 0, 4, 1, 1), -1);
    // A row of 160 pixels of 4 bytes needs 640 bytes, so a stride of 10 would make rows overlap.
    EXPECT_EQ(SetSstvTransmitBitmapSized(white.data(), 10, 4, 160, 128), -1);
}

TEST(SstvTransmitter, ToTheOutputRing) {
    InitSstvStuff();
    ASSERT_EQ(ChangeSstvMode(10), 0);
    std::vector<uint8_t> grey(160 * 128 * 4, 128);
    SetSstvTransmitBitmapSized(grey.data(), 160 * 4, 4, 160, 128);
    SstvStopTransmit();
    // The ring may not exist yet, and Available is asked only if it does. Taking the difference
    // keeps the check independent of older content.
    const int before = soundoutputBuffer.Exists() ? soundoutputBuffer.Available() : 0;
    // A null buffer sends the audio to the output ring. The result is then 0 and not a sample
    // count.
    EXPECT_EQ(SstvStartTransmit(nullptr, 1.0), 0);
    EXPECT_NEAR(soundoutputBuffer.Available() - before, SstvTransmitLength(1.0), 2);
    SstvStatus s{};
    GetSstvStatus(&s);
    EXPECT_EQ(s.soundOutputIsDone, 0);
    SstvStopTransmit();
    // Stopping also throws away what was queued, so the ring is empty at once.
    EXPECT_EQ(soundoutputBuffer.Available(), 0);
}

// ---- rendering on a store written directly

struct Store {
    // A reference to the receiver that the public calls use, so samples written here are what
    // DrawTheSSTVImage reads.
    sstv::Receiver &rx = sstv::Rx();
    std::vector<uint8_t> bitmap = std::vector<uint8_t>(1024 * 768 * 4, 0);
    // The order matters: the sample store must be allocated before Fill writes to it, and the
    // bitmap is lent last. The receiver draws into this object's memory, so draw only while the
    // Store lives.
    Store() {
        InitSstvStuff();
        EXPECT_TRUE(rx.stores.Ensure());
        SetSstvBitmapSized(bitmap.data(), 1024 * 4, 4, 1024, 768);
    }
    // Replaces a recording with one steady frequency. The lock keeps other users of the store out
    // while samples and index change together. The high-water mark only rises, so a shorter fill
    // does not hide that older samples lie beyond it. The caller must keep n within the store.
    void Fill(uint16_t f, int n) {
        std::lock_guard<std::recursive_mutex> lock(rx.lock);
        for (int i = 0; i < n; ++i) rx.stores.freq[i] = f;
        rx.stores.index = n;
        rx.stores.highWater = std::max(rx.stores.highWater, n + 1);
    }
    const uint8_t *Pixel(int x, int y) const { return &bitmap[(static_cast<size_t>(y) * 1024 + x) * 4]; }
};

TEST(SstvRender, LevelMap) {
    Store st;
    // 1500 to 2300 Hz spans 0 to 255. The middle, 1900 Hz, would be 127.5 and is cut to 127, and
    // 1400 Hz is held at 0 instead of wrapping.
    const std::pair<uint16_t, int> cases[] = {{1500, 0}, {1900, 127}, {2300, 255}, {1400, 0}};
    for (auto [f, level] : cases) {
        // Martin 1 needs 256 x 446.446 ms, about 5.04 million samples, so this fill reaches past
        // the end of the picture.
        st.Fill(f, 6000000);
        ASSERT_EQ(DrawTheSSTVImage(44, 1.0, 0.0), 0);
        EXPECT_EQ(st.Pixel(100, 100)[0], level) << f;
        EXPECT_EQ(st.Pixel(100, 100)[1], level) << f;
        EXPECT_EQ(st.Pixel(100, 100)[3], 255);
    }
}

TEST(SstvRender, RobotColourMidGrey) {
    Store st;
    st.Fill(1900, 3000000);
    ASSERT_EQ(DrawTheSSTVImage(8, 1.0, 0.0), 19);
    const uint8_t *p = st.Pixel(50, 50);
    // A single frequency in all parts of the line gives a near grey, not an exact one. The two
    // outer bytes are equal, so the check does not depend on which of them is red.
    EXPECT_EQ(p[0], 126);
    EXPECT_EQ(p[1], 128);
    EXPECT_EQ(p[2], 126);
}

TEST(SstvRender, UnknownCodeLeavesTheBitmap) {
    Store st;
    std::fill(st.bitmap.begin(), st.bitmap.end(), 7);
    EXPECT_EQ(DrawTheSSTVImage(0x0123, 1.0, 0.0), -1);
    for (uint8_t b : st.bitmap) ASSERT_EQ(b, 7);
}

TEST(SstvRender, GreyscaleTurnsScottieGreyOnly) {
    Store st;
    {
        std::lock_guard<std::recursive_mutex> lock(st.rx.lock);
        // The frequency climbs 1 Hz every 97 samples. Colour channels sent at different times in a
        // line therefore get different levels, which makes a colour picture distinguishable from a
        // grey one.
        for (int i = 0; i < 6000000; ++i) st.rx.stores.freq[i] = static_cast<uint16_t>(1500 + (i / 97) % 800);
        st.rx.stores.index = 6000000;
        st.rx.stores.highWater = 6000001;
    }
    SetSstvGreyscale(1);
    ASSERT_EQ(DrawTheSSTVImage(60, 1.0, 0.0), 5);
    int grey = 0, colour = 0;
    for (int x = 0; x < 320; ++x) {
        const uint8_t *p = st.Pixel(x, 20);
        grey += p[0] == p[1] && p[1] == p[2];
    }
    // The setting is still on here. Martin 1 must stay in colour, as only Scottie modes follow it.
    ASSERT_EQ(DrawTheSSTVImage(44, 1.0, 0.0), 0);
    for (int x = 0; x < 320; ++x) {
        const uint8_t *p = st.Pixel(x, 20);
        colour += !(p[0] == p[1] && p[1] == p[2]);
    }
    // The setting outlasts the test, so it is switched off before the checks.
    SetSstvGreyscale(0);
    EXPECT_EQ(grey, 320);
    EXPECT_GT(colour, 200);
}

TEST(SstvRender, ScottieThreeFillsTwoRowsPerLine) {
    Store st;
    {
        std::lock_guard<std::recursive_mutex> lock(st.rx.lock);
        for (int i = 0; i < 6000000; ++i) st.rx.stores.freq[i] = static_cast<uint16_t>(1500 + (i / 31) % 800);
        st.rx.stores.index = 6000000;
    }
    ASSERT_EQ(DrawTheSSTVImage(52, 1.0, 0.0), 7);
    // Rows 40 and 41 come from one transmitted line and must match in every byte, alpha included.
    // Row 42 starts the next line, which the next check shows, so the whole picture is not simply
    // one repeated row.
    EXPECT_EQ(0, std::memcmp(st.Pixel(0, 40), st.Pixel(0, 41), 320 * 4));
    EXPECT_NE(0, std::memcmp(st.Pixel(0, 41), st.Pixel(0, 42), 320 * 4));
}

// A small lent bitmap is never written outside (the heap buffer is exactly its size).
TEST(SstvRender, SizedBitmapBoundsEveryWrite) {
    Store st;
    st.Fill(2000, 10000000);
    std::vector<uint8_t> small(100 * 50 * 4 + 0);
    ASSERT_EQ(SetSstvBitmapSized(small.data(), 100 * 4, 4, 100, 50), 0);
    // Clipping is no failure: the mode's index comes back although only 100 x 50 of its pixels
    // have a place.
    EXPECT_EQ(DrawTheSSTVImage(94, 1.0, 0.0), 27);  // PD290, 640 x 616
    EXPECT_EQ(ClearImageBuffer(), 50);
    // Three refusals: a stride below the 400 bytes of a row, 3 bytes per pixel, and no memory.
    EXPECT_EQ(SetSstvBitmapSized(small.data(), 10, 4, 100, 50), -1);
    EXPECT_EQ(SetSstvBitmapSized(small.data(), 400, 3, 100, 50), -1);
    EXPECT_EQ(SetSstvBitmapSized(nullptr, 400, 4, 100, 50), -1);
    // The large bitmap is lent again before the small one is freed at the end of the test.
    SetSstvBitmapSized(st.bitmap.data(), 1024 * 4, 4, 1024, 768);
}

TEST(SstvRender, ClearRespectsTheRowStride) {
    Store st;
    // Each row has 16 bytes after its 1024 pixels. Clearing must step by this stride and leave
    // bytes 4096 to 4111 alone.
    const uint32_t bpr = 1024 * 4 + 16;
    std::vector<uint8_t> padded(static_cast<size_t>(bpr) * 768, 0xAB);
    ASSERT_EQ(SetSstvBitmap(padded.data(), bpr, 4), 0);
    EXPECT_EQ(ClearImageBuffer(), 768);
    for (int y = 0; y < 768; ++y) {
        const uint8_t *row = &padded[static_cast<size_t>(y) * bpr];
        ASSERT_EQ(row[0], 0);
        ASSERT_EQ(row[3], 255);
        for (int i = 4096; i < static_cast<int>(bpr); ++i) ASSERT_EQ(row[i], 0xAB);
    }
    SetSstvBitmapSized(st.bitmap.data(), 1024 * 4, 4, 1024, 768);
}

TEST(SstvRender, DenoiseCopiesTheInteriorWithOpaqueAlpha) {
    std::vector<uint8_t> bm(8 * 6 * 4);
    // The buffer has 192 bytes, so no value repeats and a pixel copied from the wrong place would
    // show. No alpha starts at 255 either, so setting it is visible.
    for (size_t i = 0; i < bm.size(); ++i) bm[i] = static_cast<uint8_t>(i % 251);
    const std::vector<uint8_t> before = bm;
    ASSERT_EQ(SetSstvDenoiseBitmap(bm.data(), 8 * 4, 4, 8, 6), 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            const size_t o = (static_cast<size_t>(y) * 8 + x) * 4;
            // Border pixels have no full ring of neighbours and stay as they were, alpha included.
            // In the interior only the alpha changes.
            const bool border = x == 0 || y == 0 || x == 7 || y == 5;
            EXPECT_EQ(0, std::memcmp(&bm[o], &before[o], 3));
            EXPECT_EQ(bm[o + 3], border ? before[o + 3] : 255);
        }
    std::vector<uint8_t> two(2 * 2 * 4, 9);
    // A 2 x 2 picture is all border: the call succeeds and changes nothing.
    EXPECT_EQ(SetSstvDenoiseBitmap(two.data(), 8, 4, 2, 2), 0);
    for (uint8_t b : two) EXPECT_EQ(b, 9);
    EXPECT_EQ(SetSstvDenoiseBitmap(nullptr, 8, 4, 2, 2), -1);
}

TEST(SstvReceiver, FigureOfMeritOnSmallPictures) {
    Store st;
    // Alternating black and white rows: every difference counts.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) std::memset(&st.bitmap[(static_cast<size_t>(y) * 1024 + x) * 4], y % 2 ? 255 : 0, 3);
    // 0.16 / 0.5 gives 0.32. The same picture scores differently by the first argument: with 2.0
    // as the last one, 2 gives a third and 0 gives 1.
    EXPECT_NEAR(ComputeFigureOfMerit(1, 128, 10, 10, 0.5), 1.0 * 0.16 / 0.5, 1e-12);
    EXPECT_NEAR(ComputeFigureOfMerit(2, 128, 10, 10, 2.0), 1.0 / 3, 1e-12);
    EXPECT_NEAR(ComputeFigureOfMerit(0, 128, 10, 10, 2.0), 1.0, 1e-12);
    // The zero results are the limits: a dimension of 1 or below, and a threshold of 256 that no
    // difference of two bytes can reach.
    EXPECT_EQ(ComputeFigureOfMerit(1, 128, 10, 1, 0.5), 0.0);
    EXPECT_EQ(ComputeFigureOfMerit(1, 256, 10, 10, 2.0), 0.0);
    EXPECT_EQ(ComputeFigureOfMerit(1, 128, -5, 10, 2.0), 0.0);
}

// ---- CW keyer

TEST(CwKeyer, MorseTable) {
    const std::pair<int, const char *> cases[] = {
        {' ', "4"},      {'(', "212212"}, {',', "221122"}, {'-', "21112"},  {'.', "121212"}, {'/', "21121"},
        {':', "222111"}, {';', "212121"}, {'?', "112211"}, {'@', "122121"}, {']', "111212"}, {'_', "12111"},
        {'|', "12121"},  {'A', "12"},     {'N', "21"},     {'Q', "2212"},   {'Z', "2211"},   {'0', "22222"},
        {'5', "11111"},  {'9', "22221"},  {'e', "1"},      {'#', ""},       {123, ""},       {31, ""},
        {-20, ""},       {200, ""},
    };
    for (auto [c, code] : cases) {
        // Six elements and the NUL fit in 8 bytes. The filler shows that an unknown character
        // still gets an empty string written, and not an untouched buffer.
        char out[8] = "xxxxxxx";
        ToMorse(c, out);
        EXPECT_STREQ(out, code) << c;
    }
    const char *letters[26] = {"12",   "2111", "2121", "211",  "1",    "1121", "221", "1111", "11",
                               "1222", "212",  "1211", "22",   "21",   "222",  "1221", "2212", "121",
                               "111",  "2",    "112",  "1112", "122",  "2112", "2122", "2211"};
    for (int i = 0; i < 26; ++i) {
        char up[8], low[8];
        ToMorse('A' + i, up);
        ToMorse('a' + i, low);
        EXPECT_STREQ(up, letters[i]);
        EXPECT_STREQ(low, letters[i]);
    }
}

TEST(CwKeyer, SampleCounts) {
    // A dot unit is 52,920 / wpm samples, 2646 at 20 wpm. "E" takes a dot, a gap and three units
    // after the letter: 5 x 2646 = 13,230, plus 44,100 of tail, gives 57,330. An unknown character
    // still costs the three units. At 52,921 wpm the unit rounds down to zero, and at 0 wpm
    // nothing is keyed, so only the tail remains.
    std::vector<int16_t> out(2000000);
    const uint32_t cap = static_cast<uint32_t>(out.size());
    struct Case {
        const char *text;
        int wpm;
        int samples;
    } cases[] = {
        {"E", 20, 57330},  {"e", 20, 57330}, {"#", 20, 3 * 2646 + 44100}, {" ", 20, 6 * 2646 + 44100},
        {"T", 20, 4 * 2646 + 3 * 2646 + 44100}, {"E", 0, 44100}, {"E", 52921, 44100}, {"", 20, 44100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SstvMakeCW(700, c.wpm, static_cast<uint32_t>(std::strlen(c.text)), c.text, 44100, 1.0, out.data(), cap),
                  c.samples)
            << c.text << " at " << c.wpm;
    EXPECT_EQ(SstvMakeCW(700, 20, 1, "E", 44100, 1.0, out.data(), 1000), -1);
    EXPECT_EQ(SstvMakeCW(700, 20, 5, nullptr, 0, 1.0, out.data(), cap), -1);
    // Long text at a low speed is refused rather than overflowing: 20,000 zeros at 5 wpm.
    const std::string digits(20000, '0');
    // A zero is five dashes, 23 units with its gaps. At 5 wpm a unit is 10,584 samples, so the
    // total is 4,868,640,000, more than 32 bits can hold. The sum must be checked before it is
    // narrowed.
    EXPECT_EQ(SstvMakeCW(700, 5, static_cast<uint32_t>(digits.size()), digits.c_str(), 0, 1.0, nullptr, 0), -1);
}

TEST(CwKeyer, ElementShapeAndVolume) {
    std::vector<int16_t> out(100000);
    const int n = SstvMakeCW(700, 20, 1, "E", 0, 3.0, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_EQ(n, 2646 * 5);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2646], 0);  // the sample after the tone
    int peak = 0;
    for (int i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    EXPECT_LE(peak, 32767);
    EXPECT_GT(peak, 32000);  // volume above 1 is taken as 1
    // The ramp: sample k of the first 50 is at most 0.02 k of full scale.
    for (int k = 1; k < 50; ++k) EXPECT_LE(std::abs(out[static_cast<size_t>(k)]), 0.02 * k * 32767 + 1) << k;
    EXPECT_EQ(FillSoundOutputFromCWWithTone(700, 0.5, -1), -1);
    EXPECT_EQ(FillSoundOutputFromCWWithTone(700, 0.5, 601), -1);
}

TEST(CwKeyer, ToTheOutputRing) {
    SstvStopTransmit();
    soundoutputBuffer.Ensure();
    // An empty ring lets the exact totals below be compared without a starting value.
    soundoutputBuffer.Flush();
    EXPECT_EQ(FillSoundOutputFromCW(700, 20, 1, "E"), 57330);
    EXPECT_EQ(soundoutputBuffer.Available(), 57330);
    // The plain tone is appended behind the keyed text and returns 0, where the keyer returns its
    // sample count.
    EXPECT_EQ(FillSoundOutputFromCWWithTone(700, 0.5, 1.0), 0);
    EXPECT_EQ(soundoutputBuffer.Available(), 57330 + 44100);
    soundoutputBuffer.Flush();
}

// The keyed text is read back by an independent Morse decoder (Debian's multimon-ng).
TEST(CwKeyer, ReadBackByMultimon) {
    if (std::system("command -v multimon-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "multimon-ng not installed";
    const char *text = "CQ CQ DE TEST PARIS 73";
    std::vector<int16_t> out(3000000);
    const int n = SstvMakeCW(700, 20, static_cast<uint32_t>(std::strlen(text)), text, 44100, 0.8, out.data(),
                             static_cast<uint32_t>(out.size()));
    ASSERT_GT(n, 0);
    // multimon-ng reads raw 16-bit samples at 22,050 Hz: average pairs (a 700 Hz tone
    // passes unharmed).
    char path[] = "/tmp/tarvik_cw_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stream takes over the descriptor, so fclose closes both. It must run before the decoder
    // starts, or the last buffered samples would be missing from the file.
    FILE *f = fdopen(fd, "wb");
    for (int i = 0; i + 1 < n; i += 2) {
        // The two samples are added as int, so loud pairs do not overflow before the division. An
        // odd last sample is dropped by the loop condition.
        const int16_t v = static_cast<int16_t>((out[static_cast<size_t>(i)] + out[static_cast<size_t>(i) + 1]) / 2);
        std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
    const std::string cmd = std::string("multimon-ng -q -t raw -a MORSE_CW ") + path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char line[512];
    while (std::fgets(line, sizeof line, p)) got += line;
    pclose(p);
    std::remove(path);
    // A search and not a comparison, since the decoder may print other text around the message.
    EXPECT_NE(got.find("CQ CQ DE TEST PARIS 73"), std::string::npos) << got;
}

}  // namespace
