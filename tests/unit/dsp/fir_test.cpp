// FIR filter unit: the designer's tap counts and taps against scipy's Kaiser designs,
// filtering across blocks, the complex band-pass pair, and refused designs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "unit/dsp/reference_data.h"

namespace {

// Designs low-pass and high-pass filters in a FIR_UNIT, checks the taps and their response, then
// runs samples through the same unit. The unit holds both the taps and the delay line, so
// designing again also restarts the filtering, and several tests do so between runs.
// GenerateHBFilter works on a finished low-pass, so it has to follow a design. This wrapper owns
// one unit and converts to the plain pointer the functions take.
struct Fir {
    FIR_UNIT *u = FirUnit_Init();
    // The unit is released with free, so a Fir must not be copied: both copies would free the same
    // pointer.
    ~Fir() { std::free(u); }
    FIR_UNIT *operator->() { return u; }
    operator FIR_UNIT *() { return u; }
};

// Sums the taps against a rotating phasor, giving the response at f in Hz. It uses the first
// m_NumTaps entries, since the table repeats after them.
double GainDb(const FIR_UNIT *u, double f, double rate) {
    std::complex<double> h = 0;
    for (int k = 0; k < u->m_NumTaps; ++k) h += u->m_Taps[k] * std::polar(1.0, -2 * M_PI * f / rate * k);
    return 20 * std::log10(std::abs(h));
}

// The text is expected to be gone after a read, so a bare call serves to discard older messages.
std::string Log() {
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    get_syslog_text(buf.data());
    return buf.data();
}

// The tolerances are relative because the function grows quickly, from 1 at 0 to about 27 at 5.
// The last argument is the Beta that the 50 dB design logs, checked against the standard library.
TEST(FirDesign, IzeroSeries) {
    EXPECT_EQ(FirUnit_Izero(0.0), 1.0);
    EXPECT_NEAR(FirUnit_Izero(1.0), 1.2660658777520082, 1.2660658777520082 * 1e-9);
    EXPECT_NEAR(FirUnit_Izero(5.0), 27.239871823604442, 27.239871823604442 * 1e-9);
    EXPECT_NEAR(FirUnit_Izero(4.550158), std::cyl_bessel_i(0.0, 4.550158), 1e-8 * FirUnit_Izero(4.550158));
}

// A high-pass row has its pass edge above its stop edge. In each row n is the expected tap count
// and points the number of reference gains.
TEST(FirDesign, TapsAndResponsesMatchTheReference) {
    struct Case {
        bool highPass;
        double astop, fpass, fstop, rate;
        const double *taps, *freqs, *gains;
        int n, points;
    } cases[] = {
        {false, 50, 15000, 21000, 48000, ref::fir_lp50_taps, ref::fir_lp50_freqs, ref::fir_lp50_gain_db, 24, 12},
        {false, 30, 1000, 3000, 8000, ref::fir_lp30_taps, ref::fir_lp30_freqs, ref::fir_lp30_gain_db, 7, 3},
        {true, 60, 6000, 4000, 48000, ref::fir_hp60_taps, ref::fir_hp60_freqs, ref::fir_hp60_gain_db, 87, 12},
    };
    for (const auto &c : cases) {
        Fir f;
        Log();
        int n = c.highPass ? FirUnit_InitHPFilterScale(f, 1.0, c.astop, c.fpass, c.fstop, c.rate)
                           : FirUnit_InitLPFilterScale(f, 1.0, c.astop, c.fpass, c.fstop, c.rate);
        ASSERT_EQ(n, c.n);
        EXPECT_EQ(f->m_NumTaps, c.n);
        EXPECT_EQ(f->m_DesignRate, c.rate);
        for (int k = 0; k < n; ++k) {
            ASSERT_NEAR(f->m_Taps[k], c.taps[k], 1e-9) << k;
            // The taps are stored twice in a row, so a run of n taps can start at any of the first
            // n positions without wrapping round.
            ASSERT_EQ(f->m_Taps[n + k], f->m_Taps[k]);
            ASSERT_EQ(f->m_TapsI[k], f->m_Taps[k]);
            ASSERT_EQ(f->m_TapsQ[n + k], f->m_Taps[k]);
        }
        for (int i = 0; i < c.points; ++i) EXPECT_NEAR(GainDb(f, c.freqs[i], c.rate), c.gains[i], 1e-6) << c.freqs[i];
    }
    // The stop band of the 50 dB design is at least 46 dB down beyond its stop edge.
    Fir f;
    FirUnit_InitLPFilterScale(f, 2.0, 50, 15000, 21000, 48000);
    // A scale of 2 lifts the whole response by 6.02 dB, so the limit becomes about -40 dB.
    for (double fr = 21000; fr <= 24000; fr += 250) EXPECT_LT(GainDb(f, fr, 48000), -46 + 20 * std::log10(2.0));
    EXPECT_NEAR(GainDb(f, 1000, 48000), 20 * std::log10(2.0), 0.05);  // Scale in the pass band
}

TEST(FirDesign, TapCountsAndTheLog) {
    Fir f;
    Log();
    // The normalised transition is 6000 / 48000 = 0.125, and 42 / (14.357 · 0.125) + 1 = 24.4 is
    // truncated to 24.
    EXPECT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 50, 15000, 21000, 48000), 24);
    std::string log = Log();
    EXPECT_NE(log.find("FirUnit_InitLPFilterScale  Scale=1 Astop=50 Fpass=15000 Fstop=21000 Fsamprate=48000   "
                       "normFstop=0.4375 normFpass=0.3125 Beta=4.55016 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("FirUnit_InitLPFilterScale  m_NumTaps 24    MAX_NUMCOEF 125 "), std::string::npos);
    // Astop 60 over a transition of 0.01 of the rate: 363 taps by the formula, 125 kept.
    EXPECT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 60, 1000, 1480, 48000), 125);
    log = Log();
    // The log shows the count from the formula, while the return value is the count after
    // limiting.
    EXPECT_NE(log.find("m_NumTaps 363    MAX_NUMCOEF 125"), std::string::npos) << log;
    EXPECT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 10, 1000, 20000, 48000), 3);  // fewer than 3
    // High-pass: 24 -> 25, 124 -> 125, below 3 -> 3. Width for a count c: 52 / (14.357·(c - 1)).
    Log();
    // Solves the count formula for the width at c + 0.5, midway between two integers, so that
    // truncation gives c whatever the rounding.
    auto width = [](double astop, int c) { return (astop - 8) / (14.357078426905355 * (c - 0.5)); };
    EXPECT_EQ(FirUnit_InitHPFilterScale(f, 1.0, 60, 10000 + 48000 * width(60, 24), 10000, 48000), 25);
    EXPECT_EQ(FirUnit_InitHPFilterScale(f, 1.0, 60, 10000 + 48000 * width(60, 124), 10000, 48000), 125);
    EXPECT_EQ(FirUnit_InitHPFilterScale(f, 1.0, 10, 20000, 1000, 48000), 3);
    // A symmetric filter with an even number of taps has a zero at half the sampling rate, which a
    // high-pass must let through, so even counts are raised by one.
    EXPECT_EQ(f->m_NumTaps % 2, 1);
    EXPECT_EQ(Log().find("FirUnit_InitLPFilterScale"), std::string::npos);  // the high-pass logs nothing
}

TEST(FirDesign, RefusedDesignsKeepTheFilter) {
    Fir f;
    ASSERT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 50, 15000, 21000, 48000), 24);
    double h0 = f->m_Taps[0];
    // Equal edges leave a transition width of zero, which the count formula would divide by.
    EXPECT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 50, 15000, 15000, 48000), 0);  // equal edges
    EXPECT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 50, 15000, 21000, 0), 0);
    EXPECT_EQ(FirUnit_InitHPFilterScale(f, 1.0, NAN, 15000, 21000, 48000), 0);
    EXPECT_EQ(FirUnit_InitLPFilterScale(nullptr, 1.0, 50, 15000, 21000, 48000), 0);
    // After the refusals both the count and the taps must still be those of the first design.
    EXPECT_EQ(f->m_NumTaps, 24);
    EXPECT_EQ(f->m_Taps[0], h0);
    // A transition so narrow the count overflows an int is clamped.
    EXPECT_EQ(FirUnit_InitLPFilterScale(f, 1.0, 50, 15000, 15000 + 1e-9, 48000), 125);
}

// Feeds an impulse at index 3, so output k must be tap k - 3 and zero elsewhere. Blocks shorter
// than, equal to and longer than the 24 taps show that the delay line carries over between calls.
TEST(FirFilter, ImpulseGivesTheTapsForEverySplit) {
    Fir f;
    int n = FirUnit_InitLPFilterScale(f, 1.0, 50, 1000, 2000, 8000);
    std::vector<double> in(200, 0.0);
    in[3] = 1.0;
    for (int block : {1, 2, 7, 24, 200}) {
        FirUnit_InitLPFilterScale(f, 1.0, 50, 1000, 2000, 8000);  // resets the delay line
        std::vector<double> out(200, 99.0);
        for (int at = 0; at < 200; at += block) {
            // The last block may be short: with blocks of 7, the 29th call gets 4 samples.
            int c = std::min(block, 200 - at);
            FirUnit_ProcessFilterReal(f, c, in.data() + at, out.data() + at);
        }
        for (int k = 0; k < 200; ++k) {
            double want = (k >= 3 && k < 3 + n) ? f->m_Taps[k - 3] : 0.0;
            ASSERT_DOUBLE_EQ(out[k], want) << block << " " << k;
        }
    }
    // In place equals out of place.
    FirUnit_InitLPFilterScale(f, 1.0, 50, 1000, 2000, 8000);
    std::vector<double> a(100), b(100);
    for (int i = 0; i < 100; ++i) a[i] = std::sin(i * 0.3) + (i % 7) * 0.1;
    FirUnit_ProcessFilterReal(f, 100, a.data(), b.data());
    // Designing again clears the delay line, so the in-place run starts from the same state as the
    // run it is compared with.
    FirUnit_InitLPFilterScale(f, 1.0, 50, 1000, 2000, 8000);
    FirUnit_ProcessFilterReal(f, 100, a.data(), a.data());
    EXPECT_EQ(a, b);
    // A count of zero or less has to return without processing anything.
    FirUnit_ProcessFilterReal(f, 0, a.data(), b.data());
    FirUnit_ProcessFilterReal(f, -3, a.data(), b.data());
}

TEST(FirFilter, ConstantTapsAndTheComplexFilter) {
    Fir f;
    double h = 0.75;
    FirUnit_InitConstFir(f, 1, &h);
    std::vector<double> in = {1, -2, 4, 8}, out(4);
    FirUnit_ProcessFilterReal(f, 4, in.data(), out.data());
    EXPECT_EQ(out, (std::vector<double>{0.75, -1.5, 3, 6}));
    std::vector<double> iq = {1, 2, -3, 4}, oq(4);
    FirUnit_ProcessFilterComplex(f, 2, iq.data(), oq.data());  // complex taps are the same taps
    EXPECT_EQ(oq, (std::vector<double>{0.75, 1.5, -2.25, 3}));
    std::vector<double> many(200, 0.01);
    // The count is limited to 125, so 200 supplied values are enough although 500 are announced.
    FirUnit_InitConstFir(f, 500, many.data());
    EXPECT_EQ(f->m_NumTaps, 125);
    FirUnit_InitConstFir(f, 0, many.data());
    EXPECT_EQ(f->m_NumTaps, 1);
    // Without coefficients the call changes nothing: the count stays 1 instead of becoming 5.
    FirUnit_InitConstFir(f, 5, nullptr);
    EXPECT_EQ(f->m_NumTaps, 1);
    // A fresh unit passes nothing (zero taps), never garbage.
    Fir fresh;
    FirUnit_ProcessFilterComplex(fresh, 2, iq.data(), oq.data());
    EXPECT_EQ(oq, (std::vector<double>{0, 0, 0, 0}));
    FirUnit_GenerateHBFilter(fresh, 100);  // no design rate yet: nothing happens
    EXPECT_EQ(fresh->m_TapsI[0], 0.0);
}

// Shifts a 300 Hz low-pass up to 1000 Hz as a cosine and a sine filter, checks the taps, then
// measures the outputs for a tone at the centre.
TEST(FirFilter, BandPassPairIsInQuadrature) {
    Fir f;
    const double rate = 8000, tone = 1000;
    int n = FirUnit_InitLPFilterScale(f, 1.0, 50, 300, 600, rate);
    FirUnit_GenerateHBFilter(f, tone);
    for (int k = 0; k < n; ++k) {
        // The phase is counted from the middle of the filter, which keeps the cosine taps
        // symmetric and the sine taps antisymmetric. The factor 2 below makes up for the cosine
        // splitting the gain between +1000 and -1000 Hz.
        double x = (k - (n - 1) / 2.0) * 2 * M_PI * tone / rate;
        ASSERT_NEAR(f->m_TapsI[k], 2 * f->m_Taps[k] * std::cos(x), 1e-15);
        ASSERT_NEAR(f->m_TapsQ[n + k], 2 * f->m_Taps[k] * std::sin(x), 1e-15);
    }
    std::vector<double> iq(2 * 2000), out(2 * 2000);
    // Both halves carry the same tone, so a difference between the outputs comes from the two sets
    // of taps.
    for (int i = 0; i < 2000; ++i) iq[2 * i] = iq[2 * i + 1] = std::cos(2 * M_PI * tone * i / rate);
    FirUnit_ProcessFilterComplex(f, 2000, iq.data(), out.data());
    double re2 = 0, im2 = 0, cross = 0;
    // Skips the start-up, which lasts at most 125 samples. The 1500 outputs left span whole
    // periods of the tone's square, so the sums aren't biased by a partial cycle.
    for (int i = 500; i < 2000; ++i) {
        re2 += out[2 * i] * out[2 * i];
        im2 += out[2 * i + 1] * out[2 * i + 1];
        cross += out[2 * i] * out[2 * i + 1];
    }
    EXPECT_NEAR(re2 / im2, 1.0, 0.02);             // equal amplitude
    EXPECT_LT(std::fabs(cross) / re2, 0.02);       // 90 degrees apart
    // im2 / 1500 is the mean square, half the squared amplitude of a sine, so the root of twice
    // that is the amplitude.
    EXPECT_NEAR(std::sqrt(2 * im2 / 1500), 1.0, 0.05);  // unit gain at the centre
}

}  // namespace
