// A chart sent by the test transmitter (start tone, phasing, picture, stop tone) at
// 120 lines per minute, IOC 576, decoded back: start and stop on the fifth tone line,
// phasing and slant found, the picture drawn straight and close to the chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/signal.h"
#include "support/tx/fax_tx.h"
#include "tarvik_fax.h"
#include "unit/fax/fax_test_util.h"

namespace {

struct Decoded {
    TarvikFaxStatus status{};
    std::vector<uint8_t> picture;  // chart-sized, from the bitmap
    std::vector<uint8_t> exact;    // chart-sized, read between stream pixels at the phasing's offset
    int firstStopLine = 0;         // 1-based decoder line whose tone part lies wholly in the stop tone
};

Decoded DecodeChart(const faxtx::Chart &chart, const faxtx::Options &o, double snrDb, uint64_t seed) {
    faxtx::Layout layout;
    std::vector<float> sig = faxtx::Transmit(chart, o, &layout);
    if (snrDb < 100) tsupport::Noise(seed).Add(sig, snrDb, 3000, o.rate);
    if (snrDb < 100) sig = faxtest::Levelled(sig);
    faxtest::Fresh();
    SetLPM(o.lpm);
    SetFaxSettings(0, 0, 0, 1, 0, 1.0);
    Decoded d;
    faxtest::Run(faxtest::Pcm(sig));
    TarvikGetFaxStatus(&d.status);
    const double line = 44100.0 * 60 / o.lpm;
    d.firstStopLine = static_cast<int>(std::ceil(layout.stopTone / line)) + 1;
    // Draw the picture from the phasing found.
    std::vector<uint8_t> bitmap(static_cast<size_t>(1810) * 4 * 4000, 0);
    SetFaxBitmap(bitmap.data(), 1810 * 4, 4);
    SetFaxSettings(static_cast<int>(std::lround(d.status.phasingOffset)), 0, 0, 1, 0, d.status.phasingSlant);
    UpdateFaxImage();
    SetFaxBitmap(nullptr, 0, 0);
    d.picture.resize(static_cast<size_t>(chart.width) * chart.height);
    for (int y = 0; y < chart.height; ++y)
        for (int x = 0; x < chart.width; ++x) d.picture[static_cast<size_t>(y) * chart.width + x] = bitmap[(static_cast<size_t>(y) * 1810 + x) * 4];
    // As the tool reads it: between stream pixels, at the fractional offset.
    const uint8_t *stream = fax::FaxStreamForTesting();
    d.exact.resize(d.picture.size());
    for (int y = 0; y < chart.height; ++y)
        for (int x = 0; x < chart.width; ++x) {
            const double q = d.status.phasingOffset + (y * 1810.0 + x) * d.status.phasingSlant;
            const size_t k = static_cast<size_t>(std::max(0.0, q));
            const double f = q - static_cast<double>(k);
            d.exact[static_cast<size_t>(y) * chart.width + x] = static_cast<uint8_t>(std::lround(stream[k] + (stream[k + 1] - stream[k]) * f));
        }
    return d;
}

double Psnr(const faxtx::Chart &chart, const std::vector<uint8_t> &p) {
    double se = 0;
    for (size_t i = 0; i < p.size(); ++i) se += std::pow(double(p[i]) - chart.grey[i], 2);
    return 10 * std::log10(255.0 * 255.0 / (se / p.size()));
}

// Where the first black-to-white edge of the bars lies in each row, fitted over rows:
// the drift in pixels per row.
double BarDrift(const faxtx::Chart &chart, const std::vector<uint8_t> &p) {
    const int y0 = chart.height * 16 / 100, y1 = chart.height * 39 / 100;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int y = y0; y < y1; ++y) {
        const uint8_t *row = &p[static_cast<size_t>(y) * chart.width];
        for (int x = 25; x < 200; ++x)
            if (row[x - 1] < 128 && row[x] >= 128) {
                const double e = x - 1 + (128.0 - row[x - 1]) / (row[x] - row[x - 1] + 1e-9);
                n += 1, sx += y, sy += e, sxx += double(y) * y, sxy += y * e;
                break;
            }
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

struct Case {
    const char *name;
    double snrDb;          // in 3 kHz; above 100: no noise
    double clockError;     // of the sender's line period
    double lineOffset;     // where the lines start after the start tone
    double minPsnr;        // read as the tool reads the stream
    double wedgeTolerance; // levels; 0: two. Noise clipped at black and white lifts black
                           // and lowers white.
    bool drawsBars;        // the bars' edges stand out of the noise (their drift is measured)
    double shiftHz = 0;    // the receiver tuned off by this much
};

class FaxChart : public ::testing::TestWithParam<Case> {};

TEST_P(FaxChart, DecodesBack) {
    const Case c = GetParam();
    const faxtx::Chart chart = faxtx::TestChart(1810, 120);
    faxtx::Options o;
    o.clockError = c.clockError;
    o.lineOffset = c.lineOffset;
    o.shiftHz = c.shiftHz;
    const Decoded d = DecodeChart(chart, o, c.snrDb, 7);
    // One second of silence (two lines), then the start tone: its fifth line is line 7.
    EXPECT_EQ(d.status.startLine, 7);
    EXPECT_EQ(d.status.startIoc, 576);
    // The fifth stop-tone line: counting the line the tone begins in when the tone fills
    // the part of it the classifier looks at.
    EXPECT_GE(d.status.stopLine, d.firstStopLine + 3);
    EXPECT_LE(d.status.stopLine, d.firstStopLine + 4);
    EXPECT_EQ(d.status.receiving, 0);
    ASSERT_GE(d.status.phasingLines, 50);
    EXPECT_NEAR(d.status.senderSlant, 1.0 + c.clockError, 2e-5);
    EXPECT_EQ(d.status.aligned, 1);
    EXPECT_EQ(d.status.phasingSlant, 1.0);
    const double psnr = Psnr(chart, d.exact), bitmapPsnr = Psnr(chart, d.picture);
    const double drift = BarDrift(chart, d.exact);
    std::printf("%s: PSNR %.1f dB (bitmap %.1f dB), drift %.4f px/row, phasing %d lines, slant %.6f, offset %.1f, SNR %.1f dB, low-pass %.0f Hz, levels %.0f/%.0f Hz\n",
                c.name, psnr, bitmapPsnr, drift, d.status.phasingLines, d.status.phasingSlant, d.status.phasingOffset, d.status.snrDb,
                d.status.lowPassHz, d.status.blackHz, d.status.whiteHz);
    EXPECT_GE(psnr, c.minPsnr);
    // The library's bitmap at the whole-pixel offset a host sets: the aligned stream
    // puts the sender's pixels on whole stream pixels, so it is as good.
    EXPECT_GE(bitmapPsnr, c.minPsnr);
    if (c.drawsBars) {
        EXPECT_LT(std::fabs(drift), 0.01);
    }
    // The grey wedge: each step's middle within two levels.
    for (int s = 0; s < 8; ++s) {
        double sum = 0;
        int n = 0;
        for (int y = 2; y < chart.height * 15 / 100 - 2; ++y)
            for (int x = s * 1810 / 8 + 60; x < (s + 1) * 1810 / 8 - 60; ++x, ++n) sum += d.exact[static_cast<size_t>(y) * 1810 + x];
        // Noise limited at black and white lifts black and lowers white a little.
        const double tolerance = c.wedgeTolerance > 0 ? c.wedgeTolerance : 2.0;
        EXPECT_NEAR(sum / n, faxtx::WedgeLevel(s), tolerance) << "wedge step " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Charts, FaxChart,
                         ::testing::Values(Case{"clean", 200, 0, 0.37, 31, 0, true},
                                           Case{"plus10dB", 10, 0, 0.81, 22.5, 6, true},
                                           Case{"zero_dB", 0, 1e-4, 0.5, 18.5, 12, false},
                                           Case{"slow_sender_200ppm", 200, 2e-4, 0.1, 31, 0, true},
                                           Case{"tuned_60Hz_high", 200, 0, 0.6, 30.5, 0, true, 60},
                                           Case{"tuned_60Hz_low_plus10dB", 10, 0, 0.2, 22.5, 6, true, -60}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
