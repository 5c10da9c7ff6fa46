// Fractional resampler: delay, lengths, history across calls, limits, quality.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tarvik_dsp.h"

namespace {

struct Unit {
    RESAMPLER_UNIT *u;
    explicit Unit(int maxLength) : u(FractionalResamplerUnit_Init(maxLength)) {}
    ~Unit() {
        FractionalResamplerUnit_FreeMemory(u);
        std::free(u);
    }
    RESAMPLER_UNIT *operator->() { return u; }
    operator RESAMPLER_UNIT *() { return u; }
};

std::vector<double> Sine(int count, double freq, double rate, double amplitude = 1.0, int start = 0) {
    std::vector<double> x(count);
    for (int n = 0; n < count; ++n) x[n] = amplitude * std::sin(2 * M_PI * freq * (n + start) / rate);
    return x;
}

// Resamples `in` in blocks of `block` through the real flavour.
std::vector<double> RunReal(RESAMPLER_UNIT *u, const std::vector<double> &in, double ratio, int block) {
    std::vector<double> out;
    std::vector<double> tmp(static_cast<size_t>(block / ratio) + 2);
    for (size_t at = 0; at < in.size(); at += block) {
        int n = static_cast<int>(std::min<size_t>(block, in.size() - at));
        int m = FractionalResamplerUnit_ResampleRealLength(u, n, in.data() + at, tmp.data(), ratio);
        out.insert(out.end(), tmp.begin(), tmp.begin() + m);
    }
    return out;
}

// SNR in dB of the output against the ideal sine at the output instants (the
// resampler delays by 14 input samples). The first 40 input samples' worth of
// output (history start-up) is left out.
double MeasureSnr(double fromRate, double toRate, double freq, int inputs = 40000) {
    double ratio = fromRate / toRate;
    Unit u(100000);
    auto in = Sine(inputs, freq, fromRate, 0.9);
    auto out = RunReal(u, in, ratio, 100000);
    double sig = 0, err = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        double t = k * ratio - 14.0;  // in input samples
        if (t < 40 || t > inputs - 40) continue;
        double ideal = 0.9 * std::sin(2 * M_PI * freq * t / fromRate);
        sig += ideal * ideal;
        err += (out[k] - ideal) * (out[k] - ideal);
    }
    return 10 * std::log10(sig / err);
}

TEST(Resampler, KernelIsTheWindowedSincCentredOnTheTable) {
    Unit u(16);
    ASSERT_NE(u.u, nullptr);
    const double *k = u->sincTable;
    EXPECT_EQ(k[140000], 1.0);
    EXPECT_NEAR(k[150000], 0.0, 1e-15);  // sin(pi) zero crossing, one input sample away
    EXPECT_NEAR(k[130000], 0.0, 1e-15);
    EXPECT_NEAR(k[0], 0.0, 1e-4);  // window edge
    for (int d : {1, 777, 5000, 12345, 139999}) EXPECT_DOUBLE_EQ(k[140000 + d], k[140000 - d]) << d;
    // sinc(x) times scipy.signal.windows.blackmanharris(280001) at table points.
    const struct {
        int u;
        double value;
    } reference[] = {{145000, 0.6319928884258494}, {150500, -0.04592068287367127}, {160000, -3.4669161947749777e-17},
                     {279000, -4.7505488226315676e-07}, {1000, -4.7505488226315676e-07}};
    for (const auto &r : reference) EXPECT_NEAR(k[r.u], r.value, 1e-15) << r.u;
    EXPECT_EQ(u->position, 0.0);
}

TEST(Resampler, RatioOneDelaysByFourteenSamples) {
    Unit u(1000);
    std::vector<double> in(1000), out(1001);
    for (int n = 0; n < 1000; ++n) in[n] = std::sin(n * 0.37) + 0.1 * n / 1000;
    ASSERT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 1000, in.data(), out.data(), 1.0), 1000);
    for (int k = 0; k < 14; ++k) EXPECT_NEAR(out[k], 0.0, 1e-12) << k;
    for (int k = 14; k < 1000; ++k) ASSERT_NEAR(out[k], in[k - 14], 1e-12) << k;
    // The next call continues with the 14 held-back samples.
    std::vector<double> in2(1000, 0.25);
    ASSERT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 1000, in2.data(), out.data(), 1.0), 1000);
    for (int k = 0; k < 14; ++k) EXPECT_NEAR(out[k], in[986 + k], 1e-12) << k;
    EXPECT_NEAR(out[14], 0.25, 1e-12);
}

TEST(Resampler, RatioHalfDoublesAndInterpolates) {
    Unit u(4000);
    auto in = Sine(4000, 50, 8000);  // low frequency: interpolation is near exact
    std::vector<double> out(8001);
    int m = FractionalResamplerUnit_ResampleRealLength(u, 4000, in.data(), out.data(), 0.5);
    EXPECT_EQ(m, 8000);
    for (int k = 200; k < 7900; ++k) {
        double t = k * 0.5 - 14;
        double ideal = std::sin(2 * M_PI * 50 * t / 8000);
        ASSERT_NEAR(out[k], ideal, 1e-3) << k;
        if (k % 2 == 0) {
            ASSERT_NEAR(out[k], in[k / 2 - 14], 1e-12) << k;  // on an input instant
        }
    }
}

TEST(Resampler, LengthAt44100To80000) {
    Unit u(4410);
    std::vector<double> in(4410, 0.0), out(8100);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 4410, in.data(), out.data(), 0.55125), 8000);
    EXPECT_NEAR(u->position, 0.0, 1e-6);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 4410, in.data(), out.data(), 0.55125), 8000);
}

TEST(Resampler, OutputLengthOverManyCallsFollowsTheRatio) {
    for (double ratio : {48000.0 / 44100.0, 44100.0 / 48000.0, 11025.0 / 44100.0, 8000.0 / 44100.0,
                         12500.0 / 44100.0, 80000.0 / 44100.0}) {
        Unit u(997);
        std::vector<double> in(997, 0.5), out(static_cast<size_t>(997 / ratio) + 2);
        long total = 0;
        for (int c = 0; c < 30; ++c) {
            int m = FractionalResamplerUnit_ResampleRealLength(u, 997, in.data(), out.data(), ratio);
            EXPECT_LE(m, static_cast<int>(997 / ratio) + 1);
            total += m;
        }
        // Outputs at t = k*ratio for t < 29,910.
        EXPECT_EQ(total, static_cast<long>(std::ceil(29910 / ratio - 1e-9))) << ratio;
    }
}

TEST(Resampler, SplitCallsEqualOneCall) {
    for (double ratio : {0.55125, 48000.0 / 44100.0, 0.25, 1.0, 1.7}) {
        auto in = Sine(20000, 1234.5, 44100);
        Unit whole(20000), split(20000);
        auto a = RunReal(whole, in, ratio, 20000);
        std::vector<double> b;
        std::vector<double> tmp(static_cast<size_t>(20000 / ratio) + 2);
        size_t at = 0;
        int sizes[] = {1, 7, 28, 29, 1000, 3, 5000};
        for (int i = 0; at < in.size(); ++i) {
            int n = std::min<int>(sizes[i % 7], static_cast<int>(in.size() - at));
            int m = FractionalResamplerUnit_ResampleRealLength(split, n, in.data() + at, tmp.data(), ratio);
            b.insert(b.end(), tmp.begin(), tmp.begin() + m);
            at += n;
        }
        // The carried position is rounded differently by the split, which can move the
        // truncated table index of some taps by one step (1/10,000 of a sample) when a
        // ratio lands output instants exactly on table points (0.55125, 1.7). One step
        // changes a weight by at most 1.4e-4 (the kernel's steepest slope is about 1.4
        // per sample), so outputs of a full-scale signal agree to about 1e-4. For the
        // same reason an output that falls
        // within rounding of the end of the input may come one call later.
        ASSERT_LE(std::abs(static_cast<long>(a.size()) - static_cast<long>(b.size())), 1) << ratio;
        for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) ASSERT_NEAR(a[k], b[k], 2e-4) << ratio << " " << k;
    }
}

// The real forms compute by phase over tiles of outputs, the complex ones one output
// at a time: both halves of a complex output must still equal the real flavour's, over
// several calls, for short and long periods, up and down, exact and interpolated.
TEST(Resampler, ComplexFlavourFiltersBothHalvesAlike) {
    for (double ratio : {0.25, 12500.0 / 48000, 44100.0 / 80000, 48000.0 / 44100, 80000.0 / 44100, 8000.0 / 48000,
                         44100.37 / 48000}) {
        Unit c(3000), r(3000), r2(3000);
        auto re = Sine(5000, 700, 11025), im = Sine(5000, 1900, 11025, 0.5);
        std::vector<double> iq(10000);
        for (int n = 0; n < 5000; ++n) iq[2 * n] = re[n], iq[2 * n + 1] = im[n];
        const size_t most = static_cast<size_t>(3000 / ratio) + 2;
        std::vector<double> out(2 * most), outRe(most), outIm(most);
        int at = 0;
        for (int n : {3000, 1234, 766}) {
            int m = FractionalResamplerUnit_ResampleLength(c, n, iq.data() + 2 * at, out.data(), ratio);
            EXPECT_NEAR(m, n / ratio, 1.0) << ratio;
            ASSERT_EQ(FractionalResamplerUnit_ResampleRealLength(r, n, re.data() + at, outRe.data(), ratio), m);
            ASSERT_EQ(FractionalResamplerUnit_ResampleRealLength(r2, n, im.data() + at, outIm.data(), ratio), m);
            for (int k = 0; k < m; ++k) {
                ASSERT_DOUBLE_EQ(out[2 * k], outRe[k]) << ratio << " " << at << " " << k;
                ASSERT_DOUBLE_EQ(out[2 * k + 1], outIm[k]) << ratio << " " << at << " " << k;
            }
            at += n;
        }
    }
}

// Calls of every size up to maxLength at ratios from the smallest fractions to the
// largest, exact and interpolated, in every flavour: no call writes past count / ratio
// + 1 outputs (a canary after them stays), and the total follows the ratio.
TEST(Resampler, CallsOfAnySizeStayWithinTheirOutputs) {
    const double ratios[] = {1.0 / 1024, 3.0 / 1024, 0.1, 25.0 / 96, 0.5, 441.0 / 800, 1023.0 / 1024,
                             1.0,        1.37,       160.0 / 147, 4.0,   1000.0 / 3,  65536.0,     0.3333337};
    const int maxLength = 700;
    uint32_t state = 99;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::vector<double> in(2 * maxLength);
    for (size_t k = 0; k < in.size(); ++k) in[k] = std::sin(0.01 * static_cast<double>(k)) * 3000.0;
    for (double ratio : ratios) {
        for (int form = 0; form < 4; ++form) {
            Unit u(maxLength);
            long total = 0, inputs = 0;
            for (int call = 0; call < 40; ++call) {
                const int n = 1 + static_cast<int>(next() % (ratio < 0.01 ? 50 : maxLength));
                // Exactly the outputs the call may write, and one canary after them.
                const size_t most = static_cast<size_t>(n / ratio) + 1, values = most * (form >= 2 ? 2 : 1);
                std::vector<double> out(values + 1, 7.5);
                std::vector<int16_t> shorts(values + 1, 75);
                int m = 0;
                switch (form) {
                case 0: m = FractionalResamplerUnit_ResampleRealLength(u, n, in.data(), out.data(), ratio); break;
                case 1: m = FractionalResamplerUnit_ResampleShortLength(u, n, in.data(), shorts.data(), ratio, 1.0); break;
                case 2: m = FractionalResamplerUnit_ResampleLength(u, n, in.data(), out.data(), ratio); break;
                default: m = FractionalResamplerUnit_ResampleStereoLength(u, n, in.data(), shorts.data(), ratio, 1.0);
                }
                ASSERT_GE(m, 0);
                ASSERT_LE(m, static_cast<int>(n / ratio) + 1) << ratio << " form " << form << " n " << n;
                for (size_t k = static_cast<size_t>(m) * (form >= 2 ? 2 : 1); k <= values; ++k)
                    ASSERT_TRUE(form == 0 || form == 2 ? out[k] == 7.5 : shorts[k] == 75) << ratio << " form " << form;
                total += m;
                inputs += n;
            }
            EXPECT_NEAR(static_cast<double>(total), static_cast<double>(inputs) / ratio, 1.0 + 1e-6 * inputs / ratio)
                << ratio << " form " << form;
        }
    }
}

TEST(Resampler, ShortFlavoursLimitAndTruncate) {
    Unit u(100);
    std::vector<double> in(100, 0.0);
    in[0] = 20000;
    in[1] = -20000;
    in[2] = 1000.75;
    in[3] = -1000.75;
    std::vector<int16_t> out(101);
    ASSERT_EQ(FractionalResamplerUnit_ResampleShortLength(u, 100, in.data(), out.data(), 1.0, 2.0), 100);
    EXPECT_EQ(out[14], 32767);
    EXPECT_EQ(out[15], -32767);
    EXPECT_EQ(out[16], 2001);   // trunc(2001.5)
    EXPECT_EQ(out[17], -2001);  // toward zero
    EXPECT_EQ(out[0], 0);

    Unit s(100);
    std::vector<double> iq(200, 0.0);
    iq[0] = 100.0;   // real part
    iq[1] = -300.5;  // imaginary part
    std::vector<int16_t> st(202);
    ASSERT_EQ(FractionalResamplerUnit_ResampleStereoLength(s, 100, iq.data(), st.data(), 1.0, 1.0), 100);
    EXPECT_EQ(st[28], -300);  // out[2k] from the second half
    EXPECT_EQ(st[29], 100);
}

TEST(Resampler, NotANumberBecomesZeroInShortForms) {
    Unit u(40);
    std::vector<double> in(40, 0.0);
    in[0] = std::numeric_limits<double>::quiet_NaN();
    std::vector<int16_t> out(41);
    ASSERT_EQ(FractionalResamplerUnit_ResampleShortLength(u, 40, in.data(), out.data(), 1.0, 1.0), 40);
    EXPECT_EQ(out[14], 0);
}

TEST(Resampler, RefusesBadCalls) {
    Unit u(100);
    std::vector<double> in(200, 1.0), out(1000);
    std::vector<int16_t> s(1000);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // 1e300 would leave the unit waiting 1e300 samples for its next output.
    for (double ratio : {0.0, -1.0, nan, inf, -inf, 1e300, 65536.5}) {
        EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 100, in.data(), out.data(), ratio), 0) << ratio;
        EXPECT_EQ(FractionalResamplerUnit_ResampleLength(u, 50, in.data(), out.data(), ratio), 0) << ratio;
        EXPECT_EQ(FractionalResamplerUnit_ResampleShortLength(u, 100, in.data(), s.data(), ratio, 1), 0);
        EXPECT_EQ(FractionalResamplerUnit_ResampleStereoLength(u, 50, in.data(), s.data(), ratio, 1), 0);
    }
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 101, in.data(), out.data(), 1.0), 0);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 0, in.data(), out.data(), 1.0), 0);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, -5, in.data(), out.data(), 1.0), 0);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 10, nullptr, out.data(), 1.0), 0);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 10, in.data(), nullptr, 1.0), 0);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(nullptr, 10, in.data(), out.data(), 1.0), 0);
    // A ratio so small that the outputs would not fit in an int.
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 100, in.data(), out.data(), 1e-9), 0);
    // Refused calls changed nothing: the unit is still at its start.
    EXPECT_EQ(u->position, 0.0);
    ASSERT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 100, in.data(), out.data(), 1.0), 100);
    EXPECT_NEAR(out[13], 0.0, 1e-12);
    EXPECT_NEAR(out[14], 1.0, 1e-12);
    // A count of exactly maxLength is fine.
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 100, in.data(), out.data(), 0.5), 200);
    // The largest ratio taken: one output, and the unit still works at 1.0 afterwards
    // once that ratio's wait is over.
    Unit v(100);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(v, 100, in.data(), out.data(), 65536.0), 1);
    int produced = 0;
    for (int k = 0; k < 700 && produced == 0; ++k)
        produced = FractionalResamplerUnit_ResampleRealLength(v, 100, in.data(), out.data(), 1.0);
    EXPECT_GT(produced, 0);
}

TEST(Resampler, FreedUnitRefusesCalls) {
    RESAMPLER_UNIT *u = FractionalResamplerUnit_Init(10);
    ASSERT_NE(u, nullptr);
    FractionalResamplerUnit_FreeMemory(u);
    EXPECT_EQ(u->inputBuffer, nullptr);
    EXPECT_EQ(u->sincTable, nullptr);
    double in[10] = {1}, out[40];
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(u, 10, in, out, 1.0), 0);
    FractionalResamplerUnit_FreeMemory(u);  // twice is harmless
    FractionalResamplerUnit_FreeMemory(nullptr);
    std::free(u);
    RESAMPLER_UNIT *small = FractionalResamplerUnit_Init(0);  // taken as 1
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->maxLength, 1);
    EXPECT_EQ(FractionalResamplerUnit_ResampleRealLength(small, 1, in, out, 1.0), 1);
    FractionalResamplerUnit_FreeMemory(small);
    std::free(small);
}

TEST(Resampler, RatioChangeBetweenCallsKeepsTheHistory) {
    Unit u(1000);
    auto in = Sine(2000, 300, 44100);
    std::vector<double> out(4100);
    int a = FractionalResamplerUnit_ResampleRealLength(u, 1000, in.data(), out.data(), 1.0);
    EXPECT_EQ(a, 1000);
    int b = FractionalResamplerUnit_ResampleRealLength(u, 1000, in.data() + 1000, out.data(), 0.5);
    EXPECT_EQ(b, 2000);
    // Output k of the second call sits at input time 1000 + k/2 - 14.
    for (int k = 0; k < b; ++k) {
        double t = 1000 + 0.5 * k - 14;
        ASSERT_NEAR(out[k], std::sin(2 * M_PI * 300 * t / 44100), 2e-4) << k;
    }
}

// Quality: a sine in, a sine out, at the rates the library converts. The expected
// SNR is that of the stated kernel evaluated exactly (28 taps of sinc times the 4-term
// Blackman-Harris window, computed with numpy over the same sine and instants): the
// weights come from exact kernel rows, or are interpolated between them, never from
// the published table's truncated index (which would cap the SNR near 82 dB at 1 kHz).
TEST(Resampler, SineToSineQuality) {
    struct Case {
        double from, to, freq, exactKernelDb;  // numpy, the kernel without the table
    } cases[] = {
        {44100, 48000, 1000, 125.5}, {48000, 44100, 1000, 129.3}, {11025, 44100, 1000, 130.6},
        {8000, 44100, 1000, 136.9},  {12500, 44100, 1000, 119.7}, {80000, 44100, 1000, 125.4},
        {44100, 80000, 1000, 125.5}, {44100, 48000, 10000, 116.6},
        // Ratios that are no fraction of a small denominator (a clock a few ppm off):
        // the weights interpolated between 257 exact rows.
        {44100.37, 48000, 1000, 125.5}, {12500.0113, 44100, 1000, 119.7}, {44100, 80000.29, 1000, 125.5},
    };
    for (const auto &c : cases) {
        double snr = MeasureSnr(c.from, c.to, c.freq);
        RecordProperty(("snr_" + std::to_string(int(c.from)) + "_" + std::to_string(int(c.to)) + "_" +
                        std::to_string(int(c.freq)))
                           .c_str(),
                       std::to_string(snr));
        std::printf("    %6.0f -> %6.0f Hz, %5.0f Hz sine: SNR %.1f dB\n", c.from, c.to, c.freq, snr);
        const double expected = c.exactKernelDb;
        EXPECT_GE(snr, expected - 2.5) << c.from << " -> " << c.to << " at " << c.freq << ": expected " << expected;
    }
}

}  // namespace
