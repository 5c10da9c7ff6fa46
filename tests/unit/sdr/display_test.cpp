// Spectrum lines, dB rows, colour table, the waterfall and its file reader, and the
// audio views.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <thread>
#include <vector>

#include "sdr/spectrum.h"
#include "sdr_test_util.h"
#include "support/tx/iq_tx.h"
#include "tarvik_sdr.h"

using namespace sdrtest;
using tarvik::sdr::DefaultColor;

namespace {

std::vector<int16_t> Pairs16(const iqtx::Iq &s) {
    auto b = iqtx::Encode(s, 16);
    std::vector<int16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
}

TEST(DisplayColors, DefaultTableRowsAndHostTable) {
    struct Row {
        int level, r, g, b;
    } rows[] = {{0, 0, 0, 0},       {171, 0, 0, 253},   {172, 0, 0, 255}, {347, 0, 255, 255}, {349, 0, 255, 253},
                {479, 0, 255, 0},   {615, 255, 255, 0}, {700, 255, 168, 0}, {867, 255, 0, 0}, {1023, 255, 0, 130}};
    for (const Row &r : rows) {
        const auto c = DefaultColor(r.level);
        EXPECT_EQ(c.r, r.r) << r.level;
        EXPECT_EQ(c.g, r.g) << r.level;
        EXPECT_EQ(c.b, r.b) << r.level;
    }
    // Constant tables make the result independent of which entry a level selects. The three values
    // test the clamp at both ends and one that passes unchanged: 77 is 0x4D.
    std::vector<int16_t> red(1024, -5), green(1024, 300), blue(1024, 77);
    set_color_table(1, red.data(), green.data(), blue.data());
    EXPECT_EQ(tarvik::sdr::RowWord(1023, true), 0x00FF4DFFu);  // clamped 0, 255, 77
    set_color_table(0, nullptr, nullptr, nullptr);
    std::vector<uint8_t> bmp(4 * 4 * 2);
    ASSERT_EQ(SetWaterfallBitmap(bmp.data(), 16, 4, 4, 2, 1000, -50, -50), 0);
    EXPECT_EQ(tarvik::sdr::RowWord(1023, true), 0x000000FFu);  // the default is back
    // The vector began as zeros, so the 255 in each fourth byte was written by SetWaterfallBitmap:
    // 8 opaque black pixels, with 3 * 8 colour bytes left at 0.
    for (size_t i = 0; i < bmp.size(); i += 4) EXPECT_EQ(bmp[i + 3], 255) << i;
    EXPECT_EQ(std::count(bmp.begin(), bmp.end(), 0), 3 * 8);
}

// The two layouts run through the table in opposite directions. A row word takes the strongest
// level from entry 0, while a waterfall pixel takes level 1023 from entry 1023. A row word also
// holds red in its top byte, whereas a waterfall pixel is stored as the bytes red, green, blue,
// 255.
TEST(DisplayLayouts, RowWordAndWaterfallPixels) {
    using tarvik::sdr::RowWord;
    EXPECT_EQ(RowWord(1023, true), 0x000000FFu);   // strongest: colorList[0]
    EXPECT_EQ(RowWord(1023, false), 0xFFFFFFFFu);
    EXPECT_EQ(RowWord(0, true), 0xFF0082FFu);      // colorList[1023] = (255, 0, 130)
    EXPECT_EQ(RowWord(400, false), 0x646464FFu);   // grey 400 / 4
    uint8_t px[8] = {};
    // Column 1 at 4 bytes per pixel begins at byte 4, so the first pixel is still free for the
    // grey case below.
    tarvik::sdr::PutWaterfallPixel(px, 8, 4, 1, 0, 1023, true);
    EXPECT_EQ(px[4], 255); EXPECT_EQ(px[5], 0); EXPECT_EQ(px[6], 130); EXPECT_EQ(px[7], 255);
    // A level above the range is clamped to 1023, and 1023 / 4 gives grey 255.
    tarvik::sdr::PutWaterfallPixel(px, 8, 4, 0, 0, 5000, false);
    EXPECT_EQ(px[0], 255); EXPECT_EQ(px[3], 255);
    EXPECT_EQ(tarvik::sdr::LevelOf(-130, -130, 0), 0);
    EXPECT_EQ(tarvik::sdr::LevelOf(5, -130, 0), 1023);
    // NaN needs a case of its own, as converting it to an integer is undefined.
    EXPECT_EQ(tarvik::sdr::LevelOf(NAN, -130, 0), 0);
}

TEST(DisplaySpectrum, PeakPixelAndLevelFollowTheScaling) {
    ASSERT_EQ(set_up_display_fft(4096, 96000), 0);
    const int width = 1000, start = -48000, stop = 48000;
    std::vector<int32_t> heights(width + 1);
    float minMax[2];
    // Complex tones of amplitude A read 20 log10(A / 16383.5) dB (flat top: within
    // 0.5 dB on or between bins); the peak lands on the pixel of its frequency.
    struct Case {
        // Bins are 96000 / 4096 = 23.44 Hz apart, so the 11.7 Hz added to the second tone puts it
        // about half a bin off the grid of multiples of that spacing.
        double f, amplitude;
    } cases[] = {{12000, 16000}, {-20000 + 11.7, 4000}, {30000 + 23.4, 400}};
    for (const Case &c : cases) {
        auto p = Pairs16(iqtx::Carrier(c.f, 96000, 4096, c.amplitude));
        ASSERT_EQ(calc_display_fft_16_bits(4096, p.data(), width, start, stop, heights.data(), minMax, 0, -130), 0);
        // Heights count downwards from the top of the picture, so the strongest pixel has the
        // smallest value. The buffer has width + 1 entries, and the last is kept out of the
        // search.
        const int peak = static_cast<int>(std::min_element(heights.begin(), heights.end() - 1) - heights.begin());
        // For 12000 Hz: (12000 + 48000) / 96000 * 1000 = pixel 625.
        const double expectX = (c.f - start) / (stop - start) * width;
        EXPECT_NEAR(peak, expectX, 1.5) << c.f;
        EXPECT_NEAR(minMax[1], 20 * std::log10(c.amplitude / 16383.5), 0.5) << c.f;
        EXPECT_LT(minMax[0], minMax[1] - 60) << c.f;
    }
    // A width of 0 is accepted without touching the null samples, and minMax keeps the start
    // values of the search, with the minimum above the maximum.
    ASSERT_EQ(calc_display_fft_16_bits(16, nullptr, 0, start, stop, heights.data(), minMax, 0, -130), 0);
    EXPECT_EQ(minMax[0], 9999.0f);
    EXPECT_EQ(minMax[1], -9999.0f);
    // 24-bit input with the same values gives the same figures.
    auto p16 = Pairs16(iqtx::Carrier(12000, 96000, 4096, 16000));
    // Built from the rounded 16-bit values and not from the carrier itself, whose fractions would
    // survive in 24 bits and could change a height.
    auto p24 = iqtx::Encode(iqtx::Iq(p16.begin(), p16.end()), 24);
    std::vector<int32_t> h16(width + 1), h24(width + 1);
    calc_display_fft_16_bits(4096, p16.data(), width, start, stop, h16.data(), minMax, 0, -130);
    calc_display_fft_24_bits(4096, p24.data(), width, start, stop, h24.data(), minMax, 0, -130);
    EXPECT_EQ(h16, h24);
    EXPECT_EQ(set_up_display_fft(1000, 96000), -1);
    EXPECT_EQ(set_up_display_fft(4096, 0), -1);
}

// Every pixel of a spectrum line against a transform computed here, directly from
// the definitions: the flat-top window, the DFT of I + jQ with 0 Hz in the middle,
// 10 log10 |X|^2 - 20 log10(N 16383.5), and peak hold over the bins of a pixel
// (the strongest of 4 here). Tones at three levels over seeded noise.
TEST(DisplaySpectrum, EveryPixelWithinHalfADecibelOfADirectTransform) {
    const int n = 2048, width = 512;
    const double fs = 48000;
    ASSERT_EQ(set_up_display_fft(n, static_cast<uint32_t>(fs)), 0);
    // The tones read about -2.7, -25.2 and -48.7 dB.
    auto s = iqtx::Add(iqtx::Add(iqtx::Carrier(5000, fs, n, 12000), iqtx::Carrier(-13217, fs, n, 900)),
                       iqtx::Carrier(20011, fs, n, 60));
    iqtx::AddNoise(s, 20, 7);
    const auto p16 = Pairs16(s);
    std::vector<int16_t> row(width);
    ASSERT_EQ(draw_display_fft_16_bits_dB(nullptr, 0, n, 0, p16.data(), width, -24000, 24000, row.data(), 10, -200),
              width);

    std::vector<std::complex<double>> turn(n);
    // The factors are tabled once for a full turn. Below, the index i * bin is reduced modulo n as
    // an integer, which keeps the angle exact however large the product is.
    for (int k = 0; k < n; ++k) turn[k] = std::polar(1.0, -2 * M_PI * k / n);
    std::vector<double> dB(n);  // index m: bin m - n / 2
    // The window's mean is about 1, so a tone of amplitude A on a bin sums to about n * A.
    // Dividing by n * 16383.5 makes amplitude 16383.5 read 0 dB.
    const double reference = 20 * std::log10(n * 16383.5);
    for (int m = 0; m < n; ++m) {
        // Moves 0 Hz to the middle: m = 0 is bin 1024, which is -24 kHz, and m = 1024 is bin 0.
        const int bin = (m - n / 2 + n) % n;
        std::complex<double> x = 0;
        for (int i = 0; i < n; ++i) {
            const double a = 2 * M_PI * i / (n - 1);
            const double w = 1 - 1.942604 * std::cos(a) + 1.340318 * std::cos(2 * a) - 0.440811 * std::cos(3 * a) +
                             0.043097 * std::cos(4 * a);
            x += w * std::complex<double>(p16[2 * i], p16[2 * i + 1]) * turn[(static_cast<int64_t>(i) * bin) % n];
        }
        // The small constant keeps the logarithm finite for a bin of exactly zero.
        dB[m] = 10 * std::log10(std::norm(x) + 1e-300) - reference;
    }
    // Bins 0 .. n - 1 onto the pixels: m -> m width / (n - 1).
    std::vector<double> strongest(width, -1e9);
    for (int m = 0; m < n; ++m) {
        const int x = m * width / (n - 1);
        // The last bin gives 2047 * 512 / 2047 = 512, one past the row, and is dropped.
        if (x < width) strongest[x] = std::max(strongest[x], dB[m]);
    }
    // (Peak hold compares whole screen heights, 0.16 dB apart here.)
    for (int x = 0; x < width; ++x) ASSERT_NEAR(row[x] / 128.0, strongest[x], 0.5) << x;
    // The tones' pixels read their levels: 20 log10(A / 16383.5) on the flat top.
    const struct {
        double f, amplitude;
    } tones[] = {{5000, 12000}, {-13217, 900}, {20011, 60}};
    for (const auto &t : tones) {
        // For 5000 Hz: 213.3 is cut to 213, plus 1024 is bin index 1237, and 1237 * 512 / 2047
        // gives pixel 309. The row holds dB times 128.
        const int x = static_cast<int>(std::trunc(t.f * n / fs) + n / 2) * width / (n - 1);
        EXPECT_NEAR(row[x] / 128.0, 20 * std::log10(t.amplitude / 16383.5), 0.5) << t.f;
    }
}

TEST(DisplayLines, EveryFlavourDrawsTheSameRow) {
    ASSERT_EQ(set_up_display_fft(2048, 48000), 0);
    set_color_mode(1);
    // A row is 600 words long but only 512 are drawn, so the 88 words after them show up a write
    // past the width.
    const int width = 512, bpr = 4 * 600;
    auto s = iqtx::Add(iqtx::Carrier(5000, 48000, 2048, 9000), iqtx::Carrier(-12000, 48000, 2048, 300));
    auto p16 = Pairs16(s);
    auto p24 = iqtx::Encode(iqtx::Iq(p16.begin(), p16.end()), 24);
    std::vector<int32_t> p32(p16.size());
    // Here the 32-bit samples carry the signal in their upper half. insert_new_data_32_bits,
    // tested further down, reads the lower half instead.
    for (size_t i = 0; i < p16.size(); ++i) p32[i] = p16[i] * 65536;
    std::vector<double> pc(p16.begin(), p16.end());
    std::vector<uint32_t> a(600 * 8, 7), b = a, c = a, d = a, t = a;
    draw_display_fft_16_bits(a.data(), bpr, 2048, 2, p16.data(), width, -24000, 24000, -10, -120);
    draw_display_fft_24_bits(b.data(), bpr, 2048, 2, p24.data(), width, -24000, 24000, -10, -120);
    draw_display_fft_32_bits(c.data(), bpr, 2048, 2, p32.data(), width, -24000, 24000, -10, -120);
    draw_display_fft_complex(d.data(), bpr, 2048, 2, pc.data(), width, -24000, 24000, -10, -120);
    ASSERT_EQ(draw_display_fft_thread(t.data(), bpr, 2048, 2, p16.data(), width, -24000, 24000, -10, -120), 0);
    // The threaded call returns before its line is sure to be drawn, so t may be compared only
    // after this wait.
    EXPECT_EQ(TarvikDisplayLinesWait(5000), 1);
    EXPECT_EQ(TarvikDisplayLinesPending(), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
    EXPECT_EQ(a, t);
    // Only row 2, and only its first `width` words, were written.
    for (size_t i = 0; i < a.size(); ++i) {
        const bool inRow = i >= 2 * 600 && i < 2 * 600 + width;
        if (!inRow) {
            EXPECT_EQ(a[i], 7u) << i;
        }
    }
    // The strong tone is drawn black (at or above maxdB), its pixel at 5000 Hz.
    EXPECT_EQ(a[2 * 600 + (5000 + 24000) * width / 48000], 0x000000FFu);
    // Refusals draw nothing.
    std::vector<uint32_t> e(600 * 8, 7);
    // In order: a row of 100 bytes where 512 words need 2048, a negative row, no samples, and null
    // samples.
    EXPECT_EQ(draw_display_fft_16_bits(e.data(), 100, 2048, 2, p16.data(), width, -24000, 24000, -10, -120), 0);
    EXPECT_EQ(draw_display_fft_16_bits(e.data(), bpr, 2048, -1, p16.data(), width, -24000, 24000, -10, -120), 0);
    EXPECT_EQ(draw_display_fft_16_bits(e.data(), bpr, 0, 2, p16.data(), width, -24000, 24000, -10, -120), 0);
    EXPECT_EQ(draw_display_fft_16_bits(e.data(), bpr, 2048, 2, nullptr, width, -24000, 24000, -10, -120), 0);
    EXPECT_EQ(std::count(e.begin(), e.end(), 7u), static_cast<long>(e.size()));
}

TEST(DisplayDbRows, StoreAndConvert) {
    ASSERT_EQ(set_up_display_fft(2048, 48000), 0);
    auto p = Pairs16(iqtx::Carrier(6000, 48000, 2048, 8000));
    const int width = 256;
    std::vector<int16_t> rows(3 * width, 1);
    EXPECT_EQ(draw_display_fft_16_bits_dB(nullptr, 0, 2048, 1, p.data(), width, -24000, 24000, rows.data(), 0, -130), width);
    // The line goes to row 1 of the buffer, so row 0 keeps its filling of 1.
    EXPECT_EQ(rows[0], 1);
    const int peak = static_cast<int>(std::max_element(rows.begin() + width, rows.begin() + 2 * width) - rows.begin()) - width;
    EXPECT_NEAR(peak, (6000 + 24000) * width / 48000, 1);
    // No samples are passed: the row is made again from the block of the previous call, so it must
    // equal row 1.
    EXPECT_EQ(draw_display_dB(2, width, -24000, 24000, rows.data(), 0, -130), width);
    EXPECT_TRUE(std::equal(rows.begin() + width, rows.begin() + 2 * width, rows.begin() + 2 * width));
    EXPECT_EQ(draw_display_dB(0, 0, -24000, 24000, rows.data(), 0, -130), 0);
    // -80.3 dB is stored as -10278; converting back: maxdB level 1023, mindB level 0.
    std::vector<int16_t> fixed = {static_cast<int16_t>(-80.3 * 128), 0, -130 * 128, -65 * 128};
    EXPECT_EQ(fixed[0], -10278);
    std::vector<uint32_t> bmp(4, 0);
    set_color_mode(0);
    EXPECT_EQ(convert_dB_to_pixels(bmp.data(), 16, 1, 4, fixed.data(), 0, -130), 0u);
    EXPECT_EQ(bmp[1], 0xFFFFFFFFu);  // level 1023
    EXPECT_EQ(bmp[2], 0x000000FFu);  // level 0
    EXPECT_EQ(bmp[3], (127u << 24 | 127u << 16 | 127u << 8 | 255u));  // level 511
    // Equal levels fall back to -130 / 0 instead of dividing by zero.
    EXPECT_EQ(convert_dB_to_pixels(bmp.data(), 16, 1, 4, fixed.data(), -20, -20), 0u);
    EXPECT_EQ(bmp[1], 0xFFFFFFFFu);
    // The colour mode is shared by all the tests, so it is set back to colour for those that
    // follow.
    set_color_mode(1);
    EXPECT_EQ(convert_dB_to_pixels(nullptr, 16, 1, 4, fixed.data(), 0, -130), 0xFFFFFFFFu);
    EXPECT_EQ(convert_dB_to_pixels(bmp.data(), 16, 1, 4, nullptr, 0, -130), 0xFFFFFFFFu);
}

TEST(DisplayDbRows, InsertedBlocksFeedTheLaterDbRow) {
    ASSERT_EQ(set_up_display_fft(2048, 48000), 0);
    auto p16 = Pairs16(iqtx::Carrier(-9000, 48000, 2048, 7000));
    const int width = 300;
    std::vector<int16_t> direct(width), later(width), from32(width), from24(width);
    // This reference row has to be drawn before the inserts, each of which replaces the block that
    // draw_display_dB works from.
    ASSERT_EQ(draw_display_fft_16_bits_dB(nullptr, 0, 2048, 0, p16.data(), width, -24000, 24000, direct.data(), 0, -130), width);
    EXPECT_EQ(insert_new_data_16_bits(2048, p16.data()), 1);
    ASSERT_EQ(draw_display_dB(0, width, -24000, 24000, later.data(), 0, -130), width);
    EXPECT_EQ(later, direct);
    // 32-bit components keep their low 16 bits; 24-bit ones are divided by 256.
    std::vector<int32_t> p32(p16.size());
    // The upper half is filled with a constant, so a reader of those bits would not find the tone.
    // The cast to uint16_t stops the sign extension of a negative sample, which would overwrite
    // the upper half with ones.
    for (size_t i = 0; i < p16.size(); ++i) p32[i] = static_cast<int32_t>(0x7FFF0000u) | static_cast<uint16_t>(p16[i]);
    EXPECT_EQ(insert_new_data_32_bits(2048, p32.data()), 1);
    draw_display_dB(0, width, -24000, 24000, from32.data(), 0, -130);
    EXPECT_EQ(from32, direct);
    auto p24 = iqtx::Encode(iqtx::Iq(p16.begin(), p16.end()), 24);
    // The 24-bit call answers with the number of pairs, while the 16-bit and 32-bit ones answer 1.
    EXPECT_EQ(insert_new_data_24_bits(2048, p24.data()), 2048);
    draw_display_dB(0, width, -24000, 24000, from24.data(), 0, -130);
    EXPECT_EQ(from24, direct);
    EXPECT_EQ(insert_new_data_16_bits(0, p16.data()), 0);
    EXPECT_EQ(insert_new_data_24_bits(2048, nullptr), 0);
    EXPECT_EQ(insert_new_data_32_bits(TARVIK_DISPLAY_MAX_BLOCK + 1, p32.data()), 0);
}

TEST(Waterfall, GeometryIsChecked) {
    std::vector<uint8_t> bmp(64 * 64 * 4);
    EXPECT_EQ(SetWaterfallBitmap(nullptr, 256, 4, 64, 64, 48000, -130, 0), -1);
    // 64 pixels of 4 bytes need 256 bytes, which the accepted call below meets exactly.
    EXPECT_EQ(SetWaterfallBitmap(bmp.data(), 100, 4, 64, 64, 48000, -130, 0), -1);  // row shorter than width
    EXPECT_EQ(SetWaterfallBitmap(bmp.data(), 256, 3, 64, 64, 48000, -130, 0), -1);  // pixels of 4 bytes at least
    EXPECT_EQ(SetWaterfallBitmap(bmp.data(), 256, 4, 0, 64, 48000, -130, 0), -1);
    EXPECT_EQ(SetWaterfallBitmap(bmp.data(), 256, 4, 64, 64, 0, -130, 0), -1);      // no bandwidth
    ASSERT_EQ(SetWaterfallBitmap(bmp.data(), 256, 4, 64, 64, 48000, NAN, 0), 0);    // levels fall back
    std::vector<float> dB(64 * 64);
    std::vector<uint32_t> hist(512);
    EXPECT_EQ(CopyWaterfallDbBuffer(dB.data(), hist.data(), 64, 64), 64 * 64);
    EXPECT_EQ(CopyWaterfallDbBuffer(nullptr, hist.data(), 64, 64), 0);
}

// Owns the bitmap that the background thread draws into. Finish has to be called before the object
// goes, as no destructor stops the thread. The constructor sets the bitmap first and then starts
// the thread. It uses EXPECT because the ASSERT macros return from the function, which a
// constructor does not allow.
struct WaterfallRun {
    std::vector<uint8_t> bmp;
    int width, height;
    WaterfallRun(int w, int h, double lo, double hi) : bmp(static_cast<size_t>(w) * h * 4), width(w), height(h) {
        EXPECT_EQ(SetWaterfallBitmap(bmp.data(), 4 * w, 4, w, h, 48000, lo, hi), 0);
        EXPECT_EQ(CreateZeVazPlaybackFftBackgroundThread(), 0);
    }
    void Finish() {
        QuitZeVazPlaybackFftThread();
        // Waits up to 6000 * 10 ms, one minute, and then goes on without reporting a failure. The
        // done flag reads true only once, so this loop uses it up.
        for (int i = 0; i < 6000 && !GetFftBackgroundTaskDone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST(Waterfall, RowsInOrderStoredDbHistogramAndReplot) {
    ASSERT_EQ(set_up_display_fft(1024, 48000), 0);
    const int w = 256, h = 24;
    WaterfallRun run(w, h, -130, 0);
    EXPECT_EQ(CreateZeVazPlaybackFftBackgroundThread(), -1);  // one at a time
    EXPECT_EQ(SetWaterfallBitmap(run.bmp.data(), 4 * w, 4, w, h, 48000, -130, 0), -1);  // not while drawing
    // A chirp: row n carries a tone at -20 kHz + n * 1.5 kHz.
    for (int n = 0; n < h; ++n) {
        // One row moves the tone by 1500 * 256 / 48000 = 8 pixels, from about 21 in row 0 to 205
        // in row 23. With a tolerance of one pixel, swapped or missing rows are found.
        auto b = iqtx::Encode(iqtx::Carrier(-20000 + 1500.0 * n, 48000, 1024, 8000), 16);
        ASSERT_EQ(ProcessWaterfallData(1024, b.data(), 0, 16), 0u) << n;
    }
    auto extra = iqtx::Encode(iqtx::Carrier(0, 48000, 1024, 8000), 16);
    EXPECT_EQ(ProcessWaterfallData(1024, extra.data(), 0, 16), 0xFFFFFFFFu);  // every row is queued
    EXPECT_EQ(ProcessWaterfallData(1024, extra.data(), 0, 12), 0xFFFFFFFFu);
    run.Finish();
    EXPECT_EQ(GetFftBackgroundTaskDone(), 0);  // reported once only
    EXPECT_EQ(GetNumBufsWaitingProcessing(), 0);
    std::vector<float> dB(w * h);
    std::vector<uint32_t> hist(512);
    ASSERT_EQ(CopyWaterfallDbBuffer(dB.data(), hist.data(), w, h), w * h);
    EXPECT_EQ(CopyWaterfallDbBuffer(dB.data(), hist.data(), w, h + 1), 0);
    for (int n = 0; n < h; ++n) {
        const float *row = dB.data() + n * w;
        const int peak = static_cast<int>(std::max_element(row, row + w) - row);
        EXPECT_NEAR(peak, (-20000 + 1500.0 * n + 24000) * w / 48000, 1.0) << n;
        // The peak pixel has the colour of its level.
        const uint8_t *px = run.bmp.data() + (n * w + peak) * 4;
        // The colour is worked out from the stored dB value, which ties the picture to the buffer
        // that a replot uses.
        const auto c = DefaultColor(tarvik::sdr::LevelOf(row[peak], -130, 0));
        EXPECT_EQ(px[0], c.r); EXPECT_EQ(px[1], c.g); EXPECT_EQ(px[2], c.b); EXPECT_EQ(px[3], 255);
    }
    uint32_t total = 0;
    for (uint32_t v : hist) total += v;
    // Each pixel is counted once in the histogram: 256 * 24 = 6144.
    EXPECT_EQ(total, static_cast<uint32_t>(w * h));
    // A replot at new levels equals a fresh drawing at those levels.
    ASSERT_EQ(ReplotWaterfallFromData(-60, -10), 0);
    // The step of 37 shares no factor with the width of 256, so the samples fall in changing
    // columns and not in a few fixed ones.
    for (int i = 0; i < w * h; i += 37) {
        const auto c = DefaultColor(tarvik::sdr::LevelOf(dB[i], -60, -10));
        EXPECT_EQ(run.bmp[4 * i], c.r) << i;
        EXPECT_EQ(run.bmp[4 * i + 1], c.g) << i;
        EXPECT_EQ(run.bmp[4 * i + 2], c.b) << i;
    }
}

TEST(Waterfall, FileReaderSeeksBothWaysAndChecksCounts) {
    ASSERT_EQ(set_up_display_fft(1024, 48000), 0);
    const std::string path = TempPath("wf.iq");
    auto s = iqtx::Carrier(3000, 48000, 48000, 5000);
    ASSERT_TRUE(iqtx::WriteFile(path, s, 16, 100));
    const int w = 128, h = 4;
    WaterfallRun run(w, h, -130, 0);
    // Positions are in bytes: 100 bytes come before the samples, and each pair takes 4.
    ASSERT_EQ(WaterfallReadSetFilePosition(path.c_str(), 100 + 4 * 40000), 0);
    EXPECT_EQ(WaterfallReadDataReadBytes(4096), 4096u);
    ASSERT_EQ(WaterfallReadSetFilePosition(path.c_str(), 100), 0);  // backwards, same file
    EXPECT_EQ(WaterfallReadDataReadBytes(4096), 4096u);
    EXPECT_EQ(WaterfallReadProcessData(1024, 0, 16), 0u);
    // 4096 bytes hold 1024 pairs, so 1025 is one too many.
    EXPECT_EQ(WaterfallReadProcessData(1025, 0, 16), 0xFFFFFFFFu);  // more than was read
    ASSERT_EQ(WaterfallReadSetFilePosition(path.c_str(), 100 + 4 * 47990), 0);  // forwards near the end
    // From pair 47990 of 48000, 10 pairs or 40 bytes are left. That is why 11 pairs are refused
    // below.
    EXPECT_EQ(WaterfallReadDataReadBytes(4096), 40u);
    EXPECT_EQ(WaterfallReadDataReadBytes(uint64_t{1} << 40), 40u);  // clamped, position unchanged
    EXPECT_EQ(WaterfallReadProcessData(11, 0, 16), 0xFFFFFFFFu);
    // Setting a position in a file that does not exist still returns 0; the failure shows only as
    // 0 bytes read.
    ASSERT_EQ(WaterfallReadSetFilePosition(TempPath("none.iq").c_str(), 0), 0);
    EXPECT_EQ(WaterfallReadDataReadBytes(4096), 0u);
    run.Finish();
    std::remove(path.c_str());
}

TEST(AudioViews, StackingAddsPeriodsAndTailsAreHandled) {
    ASSERT_EQ(set_up_display_fft(4096, 44100), 0);
    // A signal repeating every second: K stacked periods sum K equal spectra, which
    // raises every level by 8.525 ln K (about 11.8 levels, 3 grey steps, for K = 4).
    const int seconds = 5;
    std::vector<int16_t> audio(44100 * seconds);
    // Noise for one second, as interleaved pairs; only the first value of each pair is used. The
    // index m repeats it exactly every 44100 samples, so the stacked periods are equal.
    iqtx::Iq noise(44100 * 2, 0.0);
    iqtx::AddNoise(noise, 3000, 7);
    for (size_t n = 0; n < audio.size(); ++n) {
        const size_t m = n % 44100;
        // The 1 kHz tone sounds for the first 8820 samples, 0.2 s of each second.
        const double burst = m < 8820 ? 8000 * std::sin(2 * M_PI * 1000 * m / 44100.0) : 0;
        // Clamped first, because converting a double outside the int16_t range is undefined.
        audio[n] = static_cast<int16_t>(std::clamp(noise[2 * m] + burst, -32767.0, 32767.0));
    }
    const int height = 200, width = 100, bpr = 4 * width;
    ASSERT_EQ(insert_audio_MB(audio.data(), static_cast<int32_t>(audio.size()), height), 0);
    std::vector<uint32_t> one(width * height), many(width * height);
    set_color_mode(0);
    ASSERT_EQ(display_audio_MB(one.data(), bpr, width, height, 1, 1.0), 0);
    // Four periods of 1.0 s fit in the 5 s of audio.
    ASSERT_EQ(display_audio_MB(many.data(), bpr, width, height, 4, 1.0), 0);
    double diff = 0;
    int counted = 0;
    for (int i = 0; i < width * height; ++i) {
        const int a = static_cast<int>(one[i] >> 24), b = static_cast<int>(many[i] >> 24);
        // Pixels at black in the first picture or white in the second may have been cut off by the
        // scale, and would pull the mean difference down.
        if (a == 0 || b == 255) continue;
        diff += b - a;
        ++counted;
    }
    ASSERT_GT(counted, 1000);
    // 8.525 * ln 4 = 11.8 levels, and a quarter of that is 2.95 grey steps.
    EXPECT_NEAR(diff / counted, 8.525 * std::log(4.0) / 4, 0.6);
    // The burst's row (1 kHz is row 100 of 200) stands above the gap in the same row.
    EXPECT_GT(one[100 * width + 5] >> 24, one[100 * width + 60] >> 24);
    // Columns past the stored spectra read the last stored value.
    std::vector<uint32_t> wide(150 * height);
    ASSERT_EQ(insert_audio_MB(audio.data(), 44100, height), 0);  // 100 frames
    ASSERT_EQ(display_audio_MB(wide.data(), 4 * 150, 150, height, 1, 1.0), 0);
    // Each sampled pixel is compared with the single word in row 0, column 100: the area past the
    // 100 frames has one value for all rows, not the last column of each row carried on.
    for (int k = 0; k < height; k += 7)
        for (int x = 100; x < 150; x += 5) EXPECT_EQ(wide[k * 150 + x], wide[100]) << k << " " << x;
    set_color_mode(1);
    // process_audio_MB reads only inside the audio (a short tail is zero-padded).
    std::vector<int16_t> shortAudio(audio.begin(), audio.begin() + 5000);
    // A period of 0.05 s is 2205 samples, so two of them take 4410 of the 5000.
    EXPECT_EQ(process_audio_MB(many.data(), bpr, width, height, shortAudio.data(), 5000, 2, 0.05), 0);
    // Null audio is accepted with 0 here, while insert_audio_MB below refuses a height of 0 with
    // -1.
    EXPECT_EQ(process_audio_MB(many.data(), bpr, width, height, nullptr, 5000, 2, 0.05), 0);
    EXPECT_EQ(insert_audio_MB(audio.data(), 1000, 0), -1);
}

}  // namespace
