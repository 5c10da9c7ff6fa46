// Fast FIR band-pass: the mirror-band convention, gain and rejection, block
// behaviour, agreement with a direct convolution, and refused designs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dsp/fast_fir.h"
#include "measure.h"
#include "tarvik_frame.h"

namespace {

using dsp2test::ComplexAmplitude;
using dsp2test::ComplexTone;

struct Deleter {
    void operator()(FASTFIR_UNIT *u) const { dsp2::DestroyFastFir(u); }
};
using FastFir = std::unique_ptr<FASTFIR_UNIT, Deleter>;

FastFir Designed(double lo, double hi, double offset, double fs) {
    FastFir f(FastFirUnit_Init());
    FastFirUnit_SetupParametersFLoCut(f.get(), lo, hi, offset, fs);
    return f;
}

std::vector<double> Filter(FASTFIR_UNIT *f, const std::vector<double> &in) {
    std::vector<double> out(in.size() + 2 * 1024);
    int n = FastFirUnit_ProcessDataInLength(f, static_cast<int>(in.size() / 2), in.data(), out.data());
    out.resize(2 * static_cast<size_t>(n));
    return out;
}

// Gain in dB of a complex tone at f (measured after the filter has filled).
double GainDb(FASTFIR_UNIT *f, double freq, double fs) {
    auto out = Filter(f, ComplexTone(freq, fs, 8192));
    const size_t skip = 2048;
    return 20 * std::log10(ComplexAmplitude(out.data() + 2 * skip, out.size() / 2 - skip, freq, fs) + 1e-30);
}

TEST(FastFir, KeepsTheMirrorImageOfItsParameterBand) {
    const double fs = 7812.5;
    struct Row {
        double freq, minDb, maxDb;
    } rows[] = {{625, -0.05, 0.05}, {-625, -400, -60}, {0, -400, -60}, {1500, -400, -60}};
    for (const Row &r : rows) {
        FastFir f = Designed(-745, -505, 0, fs);
        const double g = GainDb(f.get(), r.freq, fs);
        EXPECT_GE(g, r.minDb) << r.freq;
        EXPECT_LE(g, r.maxDb) << r.freq;
    }
    // The offset moves both edges: -120..120 about -625 is -745..-505 again.
    FastFir shifted = Designed(-120, 120, -625, fs);
    EXPECT_NEAR(GainDb(shifted.get(), 625, fs), 0.0, 0.05);
    EXPECT_LT(GainDb(shifted.get(), -625, fs), -60);
}

TEST(FastFir, OutputsWholeBlocksWithTheStatedDelay) {
    FastFir f = Designed(-1000, 1000, 0, 8000);
    std::vector<double> in(2 * 4096, 0.0);
    in[2 * 100] = 1.0;  // impulse at n = 100
    std::vector<double> out(2 * 4096);
    EXPECT_EQ(FastFirUnit_ProcessDataInLength(f.get(), 1023, in.data(), out.data()), 0);
    EXPECT_EQ(FastFirUnit_ProcessDataInLength(f.get(), 1, in.data() + 2 * 1023, out.data()), 1024);
    // The impulse response is centred 512 samples after the impulse: h[0] = nFc = 0.25.
    int peak = 0;
    for (int n = 0; n < 1024; ++n)
        if (std::abs(out[2 * n]) > std::abs(out[2 * peak])) peak = n;
    EXPECT_EQ(peak, 100 + 512);
    EXPECT_NEAR(out[2 * peak], 0.25, 1e-12);
    EXPECT_EQ(FastFirUnit_ProcessDataInLength(f.get(), 0, in.data(), out.data()), 0);
}

TEST(FastFir, AnySplitGivesTheSameOutputAsADirectConvolution) {
    const double fs = 48000, lo = -3000, hi = 500, off = 700;
    auto in = ComplexTone(1234, fs, 6000, 1.0);
    for (size_t i = 0; i < in.size(); ++i) in[i] += std::sin(0.37 * i * i);  // broadband
    FastFir whole = Designed(lo, hi, off, fs), split = Designed(lo, hi, off, fs);
    auto a = Filter(whole.get(), in);
    std::vector<double> b(in.size() + 2048);
    int written = 0, pos = 0;
    for (int n : {1, 700, 1023, 3, 2048, 5000}) {
        n = std::min(n, 6000 - pos);
        written += FastFirUnit_ProcessDataInLength(split.get(), n, in.data() + 2 * pos, b.data() + 2 * written);
        pos += n;
    }
    ASSERT_EQ(written, 5120);
    ASSERT_EQ(a.size(), 2u * 5120);
    for (int i = 0; i < 2 * written; ++i) ASSERT_NEAR(a[i], b[i], 1e-12) << i;

    // The impulse response: taps of the windowed-sinc band-pass, centred on 512. The
    // reference values are scipy's: nFc sinc(nFc n) nuttall(1025)[m] exp(-j n w), with
    // n = m - 512, nFc = (hi - lo) / fs and w = pi (2 off + lo + hi) / fs.
    FastFir probe = Designed(lo, hi, off, fs);
    std::vector<double> impulse(2 * 2048, 0.0);
    impulse[0] = 1.0;
    auto response = Filter(probe.get(), impulse);
    ASSERT_EQ(response.size(), 2u * 2048);
    const struct {
        int m;
        double re, im;
    } taps[] = {{0, -1.3070402795069628e-07, -1.4516152918062763e-07},
                {1, -1.0146888672589681e-07, -1.3045992040402282e-07},
                {100, -2.2962368189968118e-07, 1.2389385193201215e-06},
                {256, 0.00022328684638192863, 9.941370906131503e-05},
                {400, -0.00022553147754822905, -0.0010610421799085578},
                {511, 0.07209184048976361, -0.005199225997364944},
                {512, 0.07291666666666667, 0.0},
                {513, 0.07209184048976361, 0.005199225997364944},
                {700, -0.00034996466786562763, -0.0005092017514608412},
                {1000, 4.212106960101294e-07, 2.7353742432498534e-07},
                {1024, -1.3070402795069628e-07, 1.4516152918062763e-07}};
    for (const auto &t : taps) {
        EXPECT_NEAR(response[2 * t.m], t.re, 1e-12) << t.m;
        EXPECT_NEAR(response[2 * t.m + 1], t.im, 1e-12) << t.m;
    }
    for (int m = 1025; m < 2048; ++m) ASSERT_NEAR(std::hypot(response[2 * m], response[2 * m + 1]), 0.0, 1e-12) << m;

    // Overlap-save is a linear convolution with those taps: y[t] = sum g[m] x[t - m].
    for (int t = 0; t < written; t += 37) {
        std::complex<double> y = 0;
        for (int m = 0; m < 1025 && m <= t; ++m)
            y += std::complex<double>(response[2 * m], response[2 * m + 1]) *
                 std::complex<double>(in[2 * (t - m)], in[2 * (t - m) + 1]);
        ASSERT_NEAR(a[2 * t], y.real(), 1e-9) << t;
        ASSERT_NEAR(a[2 * t + 1], y.imag(), 1e-9) << t;
    }
}

// Filtering in place (output over the input) gives the same as into another
// array: a unit that holds no samples writes its outputs behind its reading.
TEST(FastFir, InPlaceGivesTheSameOutput) {
    const double fs = 48000;
    auto in = ComplexTone(2345, fs, 8192, 1.0);
    for (size_t i = 0; i < in.size(); ++i) in[i] += std::cos(0.21 * i * i);
    FastFir apart = Designed(-2000, 4000, 0, fs), over = Designed(-2000, 4000, 0, fs);
    std::vector<double> a(in.size()), b = in;
    ASSERT_EQ(FastFirUnit_ProcessDataInLength(apart.get(), 8192, in.data(), a.data()), 8192);
    ASSERT_EQ(FastFirUnit_ProcessDataInLength(over.get(), 8192, b.data(), b.data()), 8192);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// What the library logged since the last call (the refusals go to the log, never to
// standard output).
std::string Log() {
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    const int n = get_syslog_text(buf.data());
    return std::string(buf.data(), static_cast<size_t>(std::max(n, 0)));
}

TEST(FastFir, RefusedDesignsKeepThePreviousFilterAndSayItOnce) {
    const double fs = 8000;
    struct Row {
        double lo, hi, offset;
    } bad[] = {{100, 100, 0},  {200, 100, 0},   {4000, 4100, 0}, {0, 4000, 0},   {-4000, 0, 0},
               {-4100, -3900, 0}, {NAN, 100, 0}, {0, INFINITY, 0}, {-100, 100, 3950}};
    for (const Row &r : bad) {
        FastFir f = Designed(-1000, 1000, 0, fs);  // passes 0 Hz
        Log();
        FastFirUnit_SetupParametersFLoCut(f.get(), r.lo, r.hi, r.offset, fs);
        std::string first = Log();
        EXPECT_NE(first.find("Filter Parameter error FLoCut"), std::string::npos) << r.lo << " " << r.hi;
        if (!std::isnan(r.lo)) {
            EXPECT_EQ(f->loCut, r.lo);  // stored even when refused
        }
        if (std::isfinite(r.lo) && std::isfinite(r.hi)) {
            FastFirUnit_SetupParametersFLoCut(f.get(), r.lo, r.hi, r.offset, fs);
            EXPECT_EQ(Log().find("Filter Parameter error"), std::string::npos) << "repeat logs nothing";
        }
        EXPECT_NEAR(GainDb(f.get(), 0, fs), 0.0, 0.05) << r.lo << " " << r.hi;
    }
}

TEST(FastFir, WindowEndpointsAndFreedUnit) {
    FastFir f(FastFirUnit_Init());
    EXPECT_NEAR(f->window[0], 0.0003628, 1e-12);
    EXPECT_NEAR(f->window[512], 1.0, 1e-12);
    FastFirUnit_FreeMemory(f.get());
    std::vector<double> in(2048, 1.0), out(4096);
    EXPECT_EQ(FastFirUnit_ProcessDataInLength(f.get(), 1024, in.data(), out.data()), 0);
    FastFirUnit_SetupParametersFLoCut(f.get(), -100, 100, 0, 8000);  // ignored, no crash
    EXPECT_EQ(FastFirUnit_ProcessDataInLength(nullptr, 1024, in.data(), out.data()), 0);

    std::vector<double> a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, acc = {1, 1, 1, 1};
    FastFirUnit_CpxMpy(2, a.data(), b.data(), acc.data());
    EXPECT_EQ(acc, (std::vector<double>{1 + 5 - 12, 1 + 6 + 10, 1 + 21 - 32, 1 + 24 + 28}));
}

}  // namespace
