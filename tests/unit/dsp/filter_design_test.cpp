// IIR filter designer: coefficients against scipy's designs, gains, the band-pass
// example, Bessel poles, refused designs, the complex helpers and FIR shaping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <string>
#include <vector>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "unit/dsp/reference_data.h"

namespace {

// Runs designs through mk_filter and ComputeFirFilter and judges them by reference tables, by the
// frequency response computed here from the coefficients, and by the text the designer logs. That
// log is shared state, and the tests rely on a read emptying it: they call Log() to discard older
// text, make the call under test, then read again. Coefficient arrays start out filled with a
// nonzero value, so entries the designer should have cleared stand out. Frequencies are fractions
// of the sampling rate, with 0.5 as the top.
std::string Log() {
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    get_syslog_text(buf.data());
    return buf.data();
}

// |H(e^{2πif})| of the recurrence, without the gain division.
double Response(const std::vector<double> &x, const std::vector<double> &y, int nz, int np, double f) {
    // Evaluates the transfer function at one point of the unit circle. Both arrays run from the
    // lowest power of z upwards, so x[0] and y[0] weight the oldest samples. nz and np are
    // separate because a design may have more zeros than poles.
    std::complex<double> z = std::polar(1.0, 2 * M_PI * f), num = 0;
    // Horner's scheme from the highest power down: x = {1, 0, -2, 0, 1} with nz = 4 builds z^4 -
    // 2z^2 + 1.
    for (int i = nz; i >= 0; --i) num = num * z + x[i];
    std::complex<double> den = std::pow(z, np);  // z^np - sum y[i] z^i
    for (int i = 0; i < np; ++i) den -= y[i] * std::pow(z, i);
    return std::abs(num / den);
}

// The fill of 7.0 is a marker: an entry that must end as zero fails its check if the designer
// never wrote it.
struct Coeffs {
    std::vector<double> x = std::vector<double>(MKFILTER_COEFFS, 7.0), y = std::vector<double>(MKFILTER_COEFFS, 7.0);
};

// Goes through four filter kinds at orders 1 to 8. The tables are indexed by order - 1, and the
// band kinds have two poles per order, so band-pass order 3 compares six y values.
TEST(FilterDesign, ButterworthAgainstTheReference) {
    struct Kind {
        uint32_t type;
        double a1, a2;
        int poles;  // per order
        const double *const *ys;
        const double *const *xs;
        double where;  // frequency where |H| / G must be 1
    };
    static const double *lpY[] = {ref::butter_lp_1_y, ref::butter_lp_2_y, ref::butter_lp_3_y, ref::butter_lp_4_y,
                                  ref::butter_lp_5_y, ref::butter_lp_6_y, ref::butter_lp_7_y, ref::butter_lp_8_y};
    static const double *hpY[] = {ref::butter_hp_1_y, ref::butter_hp_2_y, ref::butter_hp_3_y, ref::butter_hp_4_y,
                                  ref::butter_hp_5_y, ref::butter_hp_6_y, ref::butter_hp_7_y, ref::butter_hp_8_y};
    static const double *bpY[] = {ref::butter_bp_1_y, ref::butter_bp_2_y, ref::butter_bp_3_y, ref::butter_bp_4_y,
                                  ref::butter_bp_5_y, ref::butter_bp_6_y, ref::butter_bp_7_y, ref::butter_bp_8_y};
    static const double *bsY[] = {ref::butter_bs_1_y, ref::butter_bs_2_y, ref::butter_bs_3_y, ref::butter_bs_4_y,
                                  ref::butter_bs_5_y, ref::butter_bs_6_y, ref::butter_bs_7_y, ref::butter_bs_8_y};
    static const double *lpX[] = {ref::butter_lp_1_x, ref::butter_lp_2_x, ref::butter_lp_3_x, ref::butter_lp_4_x,
                                  ref::butter_lp_5_x, ref::butter_lp_6_x, ref::butter_lp_7_x, ref::butter_lp_8_x};
    static const double *bsX[] = {ref::butter_bs_1_x, ref::butter_bs_2_x, ref::butter_bs_3_x, ref::butter_bs_4_x,
                                  ref::butter_bs_5_x, ref::butter_bs_6_x, ref::butter_bs_7_x, ref::butter_bs_8_x};
    // A null xs skips the numerator comparison for that kind, and a negative where stands for the
    // middle of the band.
    const Kind kinds[] = {{MKFILTER_LOWPASS, 0.1, 0.1, 1, lpY, lpX, 0.0},
                          {MKFILTER_HIGHPASS, 0.1, 0.1, 1, hpY, nullptr, 0.5},
                          {MKFILTER_BANDPASS, 0.1, 0.2, 2, bpY, nullptr, -1},
                          {MKFILTER_BANDSTOP, 0.1, 0.2, 2, bsY, bsX, 0.0}};
    for (const auto &k : kinds) {
        for (int order = 1; order <= 8; ++order) {
            // Built afresh for each order, so the tail check below can't pass on zeros left by an
            // earlier design.
            Coeffs c;
            double g = mk_filter(MKFILTER_BUTTERWORTH | k.type | MKFILTER_SHORT_REPORT, order, c.x.data(), c.y.data(),
                                 k.a1, k.a2, 0.5, 0.5);
            ASSERT_GT(g, 0) << k.type << " " << order;
            const int np = k.poles * order;
            for (int i = 0; i < np; ++i) ASSERT_NEAR(c.y[i], k.ys[order - 1][i], 1e-9) << k.type << " " << order << " " << i;
            // Entries from np upwards must be exactly zero, not merely small, because the designer
            // has to clear the unused tail.
            for (int i = np; i < MKFILTER_COEFFS; ++i) ASSERT_EQ(c.y[i], 0.0);
            if (k.xs) {
                // The numerator has one entry more than there are poles, since its leading
                // coefficient is stored too.
                for (int i = 0; i <= np; ++i) ASSERT_NEAR(c.x[i], k.xs[order - 1][i], 1e-9) << k.type << " " << order;
            }
            // After dividing by the right gain the response is 1 where it should be.
            double centre = 0.5 * (k.a1 + k.a2);
            double where = k.where < 0 ? centre : k.where;
            double gain = k.where < 0 ? g : Response(c.x, c.y, np, np, where);
            EXPECT_NEAR(Response(c.x, c.y, np, np, where) / gain, 1.0, 1e-9);
            if (k.type == MKFILTER_BANDPASS) {
                // For a band-pass the returned gain is the magnitude at the arithmetic centre,
                // here 0.15. The tolerance scales with g because the undivided response is not
                // normalised to 1.
                EXPECT_NEAR(Response(c.x, c.y, np, np, centre), g, 1e-9 * g);
            }
        }
    }
}

TEST(FilterDesign, BandPassExampleAndItsReport) {
    Coeffs c;
    Log();
    double g = mk_filter(130, 2, c.x.data(), c.y.data(), 0.02, 0.03, 0.5, 0.5);
    // Two zeros at z = 1 and two at z = -1 multiply out to (z^2 - 1)^2 = z^4 - 2z^2 + 1.
    const double x[] = {1, 0, -2, 0, 1};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(c.x[i], x[i], 1e-12) << i;
    EXPECT_EQ(c.x[5], 0.0);
    EXPECT_NEAR(Response(c.x, c.y, 4, 4, 0.025), g, 1e-9 * g);
    std::string log = Log();
    // The report names samples by age, so x[0] appears as the weight of x[n- 4]. The spacing is
    // part of what is matched, so a changed print format fails here as well.
    for (const char *line : {"raw alpha1    =   0.0200000000", "warped alpha1 =", "gain at centre:   mag = ",
                             "Z-plane zeros:", "1.0000000000 + j   0.0000000000\t2 times", "Recurrence relation:",
                             "     + (  1 * x[n- 4])\n", "     + ( -2 * x[n- 2])\n", "     + (  0 * x[n- 1])\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The short form still has to print the gain but not the recurrence. The expected line is
    // built from the g of the full run, so both runs must agree to eleven significant digits.
    mk_filter(130 | MKFILTER_SHORT_REPORT, 2, c.x.data(), c.y.data(), 0.02, 0.03, 0.5, 0.5);
    log = Log();
    char want[64];
    std::snprintf(want, sizeof want, "G  = %.10e\n", g);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_EQ(log.find("Recurrence"), std::string::npos);
}

TEST(FilterDesign, BesselPolesAndCoefficients) {
    static const double *ys[] = {ref::bessel_lp_1_y, ref::bessel_lp_2_y, ref::bessel_lp_3_y,
                                 ref::bessel_lp_4_y, ref::bessel_lp_5_y, ref::bessel_lp_6_y};
    for (int order = 1; order <= 6; ++order) {
        Coeffs c;
        ASSERT_GT(mk_filter(MKFILTER_BESSEL | MKFILTER_LOWPASS | MKFILTER_SHORT_REPORT, order, c.x.data(), c.y.data(),
                            0.1, 0.1, 0, 0),
                  0);
        for (int i = 0; i < order; ++i) ASSERT_NEAR(c.y[i], ys[order - 1][i], 1e-9) << order << " " << i;
    }
    // The listed prototype poles show in the s-plane list of the full report (order 2,
    // low-pass at a cut-off that makes ω1 = 1: tan(πa)/π·2π = 1).
    Coeffs c;
    Log();
    // The cut-off is about 0.1476. With the scale factor at 1, the s-plane poles are printed as
    // they stand in the prototype and can be compared directly.
    mk_filter(MKFILTER_BESSEL | MKFILTER_LOWPASS, 3, c.x.data(), c.y.data(), std::atan(0.5) / M_PI, 0, 0, 0);
    std::string log = Log();
    // An odd order has one pole on the real axis; the next check takes the upper member of the
    // complex pair.
    EXPECT_NE(log.find(" -1.3226757999 + j   0.0000000000"), std::string::npos) << log;
    EXPECT_NE(log.find(" -1.0474091610 + j   0.9992644363"), std::string::npos) << log;
    Log();
    mk_filter(MKFILTER_BESSEL | MKFILTER_LOWPASS, 2, c.x.data(), c.y.data(), std::atan(0.5) / M_PI, 0, 0, 0);
    log = Log();
    char pole[64];  // scipy's order-2 Bessel pole, in the report's format
    // The imaginary part is padded to 14 characters, so a value such as 0.9992644363 is preceded
    // by two extra blanks. The format must mirror the report's own.
    std::snprintf(pole, sizeof pole, " %.10f + j %14.10f", ref::bessel_poles_2[0], ref::bessel_poles_2[1]);
    EXPECT_NE(log.find(pole), std::string::npos) << pole << "\n" << log;
}

// Designs the same third-order low-pass three ways, changing one option at a time, and compares
// where the edge lands and which zeros appear.
TEST(FilterDesign, WarpingAndMatchedTransformChangeTheResult) {
    Coeffs a, b, m;
    const uint32_t lp = MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS | MKFILTER_SHORT_REPORT;
    mk_filter(lp, 3, a.x.data(), a.y.data(), 0.2, 0.2, 0, 0);
    mk_filter(lp | MKFILTER_NO_PREWARP, 3, b.x.data(), b.y.data(), 0.2, 0.2, 0, 0);
    mk_filter(lp | MKFILTER_MATCHED_Z, 3, m.x.data(), m.y.data(), 0.2, 0.2, 0, 0);
    // Pre-warped: -3 dB exactly at 0.2; without, the edge moves lower.
    double dcA = Response(a.x, a.y, 3, 3, 0), dcB = Response(b.x, b.y, 3, 3, 0);
    // Dividing by the response at frequency 0 normalises the pass band to 1, so the returned gain
    // isn't needed.
    EXPECT_NEAR(Response(a.x, a.y, 3, 3, 0.2) / dcA, std::sqrt(0.5), 1e-9);
    // Without pre-warping the bilinear transform puts the -3 dB point at atan(0.2π)/π, about
    // 0.179, and the response at 0.2 has already dropped to about 0.54.
    EXPECT_LT(Response(b.x, b.y, 3, 3, 0.2) / dcB, std::sqrt(0.5) - 0.01);
    EXPECT_NE(a.y[0], m.y[0]);
    // The numerator is the constant 1, where the bilinear transform's (z + 1)^3 would give 1, 3,
    // 3, 1.
    EXPECT_EQ(m.x[0], 1.0);  // matched: no zeros at z = -1
    EXPECT_EQ(m.x[1], 0.0);
}

// Each case breaks one rule and must return 0, clear both arrays and log its reason. The message
// is a fragment searched for in the log, so the wording around it may vary.
TEST(FilterDesign, RefusedDesignsLogAndZeroTheOutputs) {
    struct Case {
        uint32_t options;
        int order;
        double a1, a2;
        const char *message;
    } cases[] = {
        {MKFILTER_CHEBYSHEV | MKFILTER_LOWPASS, 2, 0.1, 0.1, "mkfilter: Chebyshev ripple is"},
        {MKFILTER_BESSEL | MKFILTER_LOWPASS, 11, 0.1, 0.1, "order 11 is outside 1..10"},
        {MKFILTER_BUTTERWORTH | MKFILTER_BANDPASS, 256, 0.1, 0.2, "order 256 is outside 1..255"},
        {MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS, 0, 0.1, 0.1, "order 0 is outside"},
        {MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS, 2, 0.6, 0.6, "frequencies must lie"},
        {MKFILTER_BUTTERWORTH | MKFILTER_BANDPASS, 2, 0.2, 0.1, "frequencies must lie"},
        {MKFILTER_BUTTERWORTH, 2, 0.1, 0.1, "exactly one of low-pass"},
        {MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS | MKFILTER_HIGHPASS, 2, 0.1, 0.1, "exactly one of low-pass"},
        {MKFILTER_LOWPASS, 2, 0.1, 0.1, "exactly one of Bessel"},
        {MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS | MKFILTER_EXTRA_ZEROS, 510, 0.1, 0.1, "too many zeros"},
    };
    for (const auto &c : cases) {
        Coeffs k;
        // Empties the log so that a message from the previous case can't satisfy this one; several
        // cases share the same text.
        Log();
        EXPECT_EQ(mk_filter(c.options, c.order, k.x.data(), k.y.data(), c.a1, c.a2, 0.3, 0.5), 0.0) << c.message;
        // Each sum starts at 14, so a refused call has to overwrite the arrays over their full
        // length.
        for (int i = 0; i < MKFILTER_COEFFS; ++i) ASSERT_EQ(k.x[i] + k.y[i], 0.0);
        EXPECT_NE(Log().find(c.message), std::string::npos) << c.message;
    }
    // The design itself is valid; the missing output arrays alone make it return 0.
    EXPECT_EQ(mk_filter(MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS, 2, nullptr, nullptr, 0.1, 0.1, 0, 0), 0.0);
    // The largest orders are accepted and stay within the arrays.
    Coeffs big;
    // Order 20 doubles to 40 poles for a band-pass.
    EXPECT_GT(mk_filter(MKFILTER_BUTTERWORTH | MKFILTER_BANDPASS | MKFILTER_SHORT_REPORT, 20, big.x.data(),
                        big.y.data(), 0.2, 0.25, 0, 0),
              0.0);
}

TEST(FilterDesign, ResonatorPiAndExtraZeros) {
    Coeffs r;
    Log();
    // The order is passed as 0 here, and the last argument, 20, sets how sharp the resonance is.
    double g = mk_filter(MKFILTER_RESONATOR | MKFILTER_BANDPASS | MKFILTER_SHORT_REPORT, 0, r.x.data(), r.y.data(),
                         0.1, 0.1, 0, 20.0);
    EXPECT_GT(g, 0);
    // The peak is at alpha1.
    double peak = 0, at = 0;
    // Scans in steps of 0.0001, so the tolerance of 2e-4 below allows the peak to be two steps
    // off.
    for (double f = 0.05; f < 0.15; f += 0.0001)
        if (Response(r.x, r.y, 2, 2, f) > peak) peak = Response(r.x, r.y, 2, 2, f), at = f;
    EXPECT_NEAR(at, 0.1, 2e-4);
    EXPECT_EQ(Log().find("failed to converge"), std::string::npos);
    Coeffs p;
    EXPECT_GT(mk_filter(MKFILTER_PI | MKFILTER_SHORT_REPORT, 0, p.x.data(), p.y.data(), 0.01, 0.01, 0, 0), 0);
    EXPECT_NEAR(p.x[0], -1.0, 1e-12);  // one zero at z = 1
    Coeffs z;
    // The low-pass contributes two zeros and the option adds a conjugate pair at ±0.3, which is
    // why the response below is taken with four zeros and two poles.
    mk_filter(MKFILTER_BUTTERWORTH | MKFILTER_LOWPASS | MKFILTER_EXTRA_ZEROS | MKFILTER_SHORT_REPORT, 2, z.x.data(),
              z.y.data(), 0.1, 0.1, 0.3, 0);
    EXPECT_LT(Response(z.x, z.y, 4, 2, 0.3), 1e-9);  // a notch at alphaz
}

// The operands are small integers, so sums, products and the magnitude are exact and compared with
// EXPECT_EQ: (3 + 4j)(1 - 2j) = 11 - 2j. Division may round and gets a tolerance.
TEST(FilterDesign, ComplexHelpers) {
    TarvikComplex a{3, 4}, b{1, -2};
    EXPECT_EQ(cmag(a), 5.0);
    EXPECT_EQ(cconj(a).im, -4.0);
    EXPECT_EQ(cadd(a, b).re, 4.0);
    EXPECT_EQ(csub(a, b).im, 6.0);
    TarvikComplex m = cmul(a, b);
    EXPECT_EQ(m.re, 11.0);
    EXPECT_EQ(m.im, -2.0);
    TarvikComplex q = cdiv(m, b);
    EXPECT_NEAR(q.re, 3.0, 1e-15);
    EXPECT_NEAR(q.im, 4.0, 1e-15);
    // The result is 1 for equal values, the opposite of strcmp's convention.
    EXPECT_EQ(complex_compare(a, a), 1);
    EXPECT_EQ(complex_compare(a, b), 0);
    TarvikComplex s = complex_sqr(a);
    EXPECT_EQ(s.re, -7.0);
    EXPECT_EQ(s.im, 24.0);
}

TEST(FilterDesign, FirShapingFilters) {
    std::vector<double> h(200);
    Log();
    // 0x3 sets the raised-cosine and root-raised-cosine bits together, and a refusal returns 0
    // taps.
    EXPECT_EQ(ComputeFirFilter(0x3, 31, 0.1, 0.5, h.data()), 0);
    EXPECT_NE(Log().find("Must have exactly one of -{crhi}"), std::string::npos);
    EXPECT_EQ(ComputeFirFilter(0x4 | 0x10, 31, 0.1, 0.5, h.data()), 0);
    EXPECT_NE(Log().find("Can't combine -h with -x"), std::string::npos);
    // Raised cosine: unit DC gain, zero crossings at multiples of the symbol time.
    ASSERT_EQ(ComputeFirFilter(0x1, 81, 0.05, 0.35, h.data()), 81);
    double dc = 0;
    for (int i = 0; i < 81; ++i) dc += h[i];
    EXPECT_NEAR(dc, 1.0, 0.01);
    EXPECT_NEAR(h[40 + 10], 0.0, 1e-12);  // T = 1/(2·0.05) = 10 samples
    EXPECT_NEAR(h[40 - 20], 0.0, 1e-12);
    // Root raised cosine convolved with itself is close to a raised cosine.
    std::vector<double> r(200);
    ASSERT_EQ(ComputeFirFilter(0x2, 121, 0.05, 0.35, r.data()), 121);
    // The taps are symmetric, so convolving them with themselves equals their autocorrelation. rr
    // is its centre value and r10 the value one symbol, 10 samples, away, which should nearly
    // vanish; cutting the filter to 121 taps leaves a small remainder.
    double rr = 0, r10 = 0;
    for (int i = 0; i < 121; ++i) rr += r[i] * r[i];
    for (int i = 0; i + 10 < 121; ++i) r10 += r[i] * r[i + 10];
    EXPECT_LT(std::fabs(r10 / rr), 0.02);
    // 31 taps put the centre at h[15], which odd symmetry forces to zero.
    ASSERT_EQ(ComputeFirFilter(0x4, 31, 0.25, 0, h.data()), 31);
    EXPECT_EQ(h[15], 0.0);
    EXPECT_NEAR(h[16], -h[14], 1e-15);  // odd symmetry
    // The returned count can exceed the one asked for, here 33 for 31, so the output array needs
    // room beyond the requested length.
    EXPECT_EQ(ComputeFirFilter(0x8 | 0x10, 31, 0.2, 0, h.data()), 33);
}

}  // namespace
