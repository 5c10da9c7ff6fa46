// Weather fax: a chart from the test transmitter (120 lpm, IOC 576, start tone,
// phasing, picture, stop tone) through the decoder under seeded white noise (SNR in
// 3 kHz), and the decoder's speed.
//
//   bench_fax [rows]
//
// Per SNR: the line the start and the stop were confirmed on (the fifth tone line is
// right), the phasing lines found, the slant error, and the PSNR of the picture
// against the chart, drawn two ways: by the library into a bitmap at the whole-pixel
// offset the host can set, and read between stream pixels at the exact offset (as
// `tarvik decode fax` does). Then lines demodulated per second and the time to draw
// a full 1810 x 4000 bitmap.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoders/fax/fax_internal.h"
#include "support/tx/fax_tx.h"
#include "support/tx/signal.h"
#include "tarvik_fax.h"
#include "unit/fax/fax_test_util.h"

namespace {

struct Point {
    int startLine, stopLine, firstStopLine, phasing;
    double slantError, psnrBitmap, psnrExact, snrDb, lowPassHz;
    double linesPerSecond = 0;  // the whole pass: demodulation, tones, phasing, alignment, smoothing
};

double Psnr(const faxtx::Chart &c, const std::vector<double> &p) {
    double se = 0;
    for (size_t i = 0; i < p.size(); ++i) se += std::pow(std::clamp(p[i], 0.0, 255.0) - c.grey[i], 2);
    return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(p.size())));
}

Point Run(const faxtx::Chart &chart, int ioc, double snrDb, uint64_t seed) {
    faxtx::Options o;
    o.lineOffset = 0.37;
    o.clockError = 1e-4;
    o.ioc = ioc;
    faxtx::Layout layout;
    std::vector<float> sig = faxtx::Transmit(chart, o, &layout);
    if (snrDb < 100) tsupport::Noise(seed).Add(sig, snrDb, 3000, 44100);
    faxtest::Fresh();
    SetFaxSettings(0, 0, 0, 1, 0, 1.0);
    const std::vector<int16_t> pcm = faxtest::PcmLevelled(sig);
    const auto t0 = std::chrono::steady_clock::now();
    const int passes = faxtest::Run(pcm);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    Point p{st.startLine, st.stopLine, static_cast<int>(std::ceil(layout.stopTone / 22050.0)) + 1, st.phasingLines,
            st.senderSlant - (1 + o.clockError), 0, 0, st.snrDb, st.lowPassHz, passes / seconds};
    if (st.phasingLines == 0) return p;
    std::vector<uint8_t> bitmap(static_cast<size_t>(1810) * 4 * 4000, 0);
    SetFaxBitmap(bitmap.data(), 1810 * 4, 4);
    SetFaxSettings(static_cast<int>(std::lround(st.phasingOffset)), 0, 0, 1, 0, st.phasingSlant);
    UpdateFaxImage();
    SetFaxBitmap(nullptr, 0, 0);
    const uint8_t *stream = fax::FaxStreamForTesting();
    std::vector<double> a(chart.grey.size()), b(chart.grey.size());
    const int step = 1810 / chart.width;  // IOC 288: each pixel over two stream pixels
    for (int y = 0; y < chart.height; ++y)
        for (int x = 0; x < chart.width; ++x) {
            const size_t i = static_cast<size_t>(y) * chart.width + x;
            a[i] = b[i] = 0;
            for (int k2 = 0; k2 < step; ++k2) {
                a[i] += bitmap[(static_cast<size_t>(y) * 1810 + x * step + k2) * 4] / double(step);
                const double q = st.phasingOffset + (y * 1810.0 + x * step + k2) * st.phasingSlant;
                const size_t k = static_cast<size_t>(q);
                b[i] += (stream[k] + (stream[k + 1] - stream[k]) * (q - static_cast<double>(k))) / step;
            }
        }
    p.psnrBitmap = Psnr(chart, a);
    p.psnrExact = Psnr(chart, b);
    return p;
}

}  // namespace

int main(int argc, char **argv) {
    const int rows = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
    for (int ioc : {576, 288}) {
        const faxtx::Chart chart = faxtx::TestChart(faxtx::LinePixels(ioc), rows);
        std::printf("chart %d x %d, 120 lpm, IOC %d, sender 100 ppm slow; start tone from line 3 (fifth tone line: 7)\n",
                    chart.width, chart.height, ioc);
        std::printf("| SNR in 3 kHz | start line | stop line (fifth) | phasing lines | slant error | SNR measured | low-pass | PSNR bitmap | PSNR exact offset | lines/s |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        for (double snr : {200.0, 10.0, 4.0, 0.0, -4.0, -8.0}) {
            const Point p = Run(chart, ioc, snr, 17);
            char label[16];
            std::snprintf(label, sizeof label, snr > 100 ? "clean" : "%+.0f dB", snr);
            if (p.phasing > 0)
                std::printf("| %s | %d | %d (%d..%d) | %d | %+.1e | %.1f dB | %.0f Hz | %.1f dB | %.1f dB | %.0f |\n", label, p.startLine,
                            p.stopLine, p.firstStopLine + 3, p.firstStopLine + 4, p.phasing, p.slantError, p.snrDb, p.lowPassHz,
                            p.psnrBitmap, p.psnrExact, p.linesPerSecond);
            else
                std::printf("| %s | %d | %d (%d..%d) | none | - | %.1f dB | %.0f Hz | - | - | %.0f |\n", label, p.startLine, p.stopLine,
                            p.firstStopLine + 3, p.firstStopLine + 4, p.snrDb, p.lowPassHz, p.linesPerSecond);
        }
        std::printf("\n");
    }

    // Start and stop under noise over seeds: a short chart (20 phasing lines, 20 rows).
    std::printf("start and stop over 20 seeds (20 phasing lines, 20 rows): on the fifth tone line / a line later / missed\n");
    std::printf("| SNR in 3 kHz | IOC 576 start | IOC 576 stop | IOC 288 start | IOC 288 stop |\n|---|---|---|---|---|\n");
    for (double snr : {4.0, 0.0, -4.0, -6.0, -8.0, -10.0}) {
        std::printf("| %+.0f dB |", snr);
        for (int ioc : {576, 288}) {
            const faxtx::Chart small = faxtx::TestChart(faxtx::LinePixels(ioc), 20);
            int start[3] = {}, stop[3] = {};
            for (uint64_t seed = 1; seed <= 20; ++seed) {
                faxtx::Options o;
                o.ioc = ioc;
                o.phasingLines = 20;
                o.lineOffset = 0.37;
                o.clockError = 1e-4;
                faxtx::Layout layout;
                std::vector<float> sig = faxtx::Transmit(small, o, &layout);
                tsupport::Noise(seed * 7919).Add(sig, snr, 3000, 44100);
                faxtest::Fresh();
                SetFaxSettings(0, 0, 0, 1, 0, 1.0);
                faxtest::Run(faxtest::PcmLevelled(sig));
                TarvikFaxStatus st;
                TarvikGetFaxStatus(&st);
                const int firstStop = static_cast<int>(std::ceil(layout.stopTone / 22050.0)) + 1;
                auto tally = [](int *t, int line, int lo, int hi) { ++t[line >= lo && line <= hi ? 0 : line > hi && line <= hi + 1 ? 1 : 2]; };
                tally(start, st.startLine, 7, 7);
                tally(stop, st.stopLine, firstStop + 3, firstStop + 4);
            }
            std::printf(" %d / %d / %d | %d / %d / %d |", start[0], start[1], start[2], stop[0], stop[1], stop[2]);
        }
        std::printf("\n");
    }
    std::printf("\n");

    // Speed: lines demodulated per second, and a full bitmap drawn.
    const std::vector<int16_t> line = faxtest::Pcm(faxtest::Tone(1900, 0.5));
    fax::LineDemod demod;
    fax::DemodSettings s;
    s.type = fax::kGrey;
    float px[fax::kLinePixels];
    const auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(500)) {
        demod.Process(line.data(), 22050, s, px);
        ++n;
    }
    const double linesPerSecond = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<uint8_t> stream(10000000, 128), bitmap(static_cast<size_t>(1810) * 4 * 4000);
    double best = 1e9;
    for (int k = 0; k < 10; ++k) {
        const auto d0 = std::chrono::steady_clock::now();
        fax::DrawStream(stream.data(), 9999999, bitmap.data(), 1810 * 4, 4, 0, 1.0001);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - d0).count());
    }
    std::printf("demodulation: %.0f lines/s at 120 lpm (%.0f times real time); full 1810 x 4000 bitmap drawn in %.1f ms\n",
                linesPerSecond, linesPerSecond / 2, best * 1000);
    return 0;
}
