// FFT units: transforms against a direct DFT, the display path's orientation and
// levels, windows, the screen conversion, sizes and the lock around resizing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <thread>
#include <vector>

#include "dsp/fft.h"
#include "tarvik_dsp.h"

namespace {

using cd = std::complex<long double>;

// Direct DFT with kernel exp(sign·2πi·jk/N), in long double, for the bins in `bins`
// (all bins when empty); other bins are left 0 and skipped by RelativeError.
std::vector<cd> Dft(const std::vector<double> &a, int sign, std::vector<size_t> bins = {}) {
    // The input is interleaved re, im, so n complex points take 2 * n doubles. The result always
    // has n slots, whichever bins were asked for.
    const size_t n = a.size() / 2;
    std::vector<cd> root(n), out(n);
    for (size_t r = 0; r < n; ++r) {
        long double ph = sign * 2.0L * M_PIl * static_cast<long double>(r) / n;
        root[r] = cd(std::cos(ph), std::sin(ph));
    }
    // `bins` is taken by value, so filling in the full list here leaves the caller's vector alone.
    if (bins.empty())
        for (size_t k = 0; k < n; ++k) bins.push_back(k);
    for (size_t k : bins) {
        cd s = 0;
        // Reducing j * k mod n keeps the lookup inside the table of n roots and avoids evaluating
        // sines at large, less accurate angles.
        for (size_t j = 0; j < n; ++j) s += cd(a[2 * j], a[2 * j + 1]) * root[(j * k) % n];
        out[k] = s;
    }
    return out;
}

// A spread of bins for the large sizes (the direct DFT of every bin is slow there).
std::vector<size_t> SomeBins(size_t n) {
    // An empty list means every bin to Dft, so sizes up to 1,024 points are checked completely.
    if (n <= 1024) return {};
    std::vector<size_t> b = {0, 1, 2, n / 2 - 1, n / 2, n / 2 + 1, n - 2, n - 1};
    // The step gives 37 bins besides the eight above: at n = 4096 it is 111, so 3, 114, ... 3999.
    for (size_t k = 3; k < n; k += n / 37 + 1) b.push_back(k);
    return b;
}

// Repeatable pseudo-random doubles in [-1, 1): the top 53 bits of a 64-bit congruential state,
// divided by 2^53 and stretched. n counts doubles, not complex points, hence the 2 * n at the
// calls.
std::vector<double> Random(size_t n, unsigned seed) {
    std::vector<double> a(n);
    uint64_t s = seed * 2654435761u + 1;
    for (auto &v : a) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<double>(s >> 11) / 9007199254740992.0 * 2 - 1;
    }
    return a;
}

// Largest error relative to the largest magnitude.
template <class V>
double RelativeError(const V &got, const std::vector<cd> &want) {
    // The error is taken against the largest wanted magnitude, not bin by bin, so a bin that
    // happens to be small does not inflate the result.
    long double err = 0, big = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        // A wanted value of exactly 0 marks a bin Dft did not compute. Bin 0 is in each bin list
        // used here, so it is compared even when it is zero.
        if (want[k] == cd(0) && k != 0) continue;  // not computed
        cd g(got[2 * k], got[2 * k + 1]);
        err = std::max(err, std::abs(g - want[k]));
        big = std::max(big, std::abs(want[k]));
    }
    return static_cast<double>(err / big);
}

// Owns one unit for the length of a scope: created by the member initializer, destroyed on the way
// out, also after a fatal ASSERT. The conversion operator lets the object be passed straight to
// the FftUnit_ functions, and the arrow reaches the unit's fields.
struct Fft {
    FFT_UNIT *u = FftUnit_Init();
    ~Fft() { FftUnit_Destroy(u); }
    FFT_UNIT *operator->() { return u; }
    operator FFT_UNIT *() { return u; }
};
// The same ownership for the single-precision unit, a separate type with its own Init and Destroy.
struct FftSingle {
    FFT_UNIT_SINGLE *u = FftUnit_Single_Init();
    ~FftSingle() { FftUnit_Single_Destroy(u); }
    FFT_UNIT_SINGLE *operator->() { return u; }
    operator FFT_UNIT_SINGLE *() { return u; }
};

// ---- transforms ------------------------------------------------------------------

TEST(FftTransform, RoutinesMatchTheDirectDftAtEverySize) {
    for (int n = 2; n <= 8192; n *= 2) {
        auto x = Random(2 * n, n);
        // The first two entries hold the table sizes, checked below. The bit-reversal routines get
        // the space from entry 2 onward as their own work area, so the two uses do not overlap.
        std::vector<int32_t> ip(2 + 64);
        std::vector<double> w(n / 2 + 1);
        // The twiddle table must exist before either transform. For n complex points it has n / 2
        // entries, while the transform routines take their length in doubles, 2 * n.
        makewt(n / 2, ip.data(), w.data());
        EXPECT_EQ(ip[0], n / 2);
        EXPECT_EQ(ip[1], 1);
        auto a = x;
        // Bit reversal comes first, then the butterfly stages. Both work in place, and this pair
        // gives the + sign kernel.
        bitrv2(2 * n, ip.data() + 2, a.data());
        cftfsub(2 * n, a.data(), w.data());
        EXPECT_LT(RelativeError(a, Dft(x, +1, SomeBins(n))), 1e-13) << n;
        auto b = x;
        // The conjugating reversal belongs with cftbsub; together they give the - sign kernel.
        // Pairing it with cftfsub would not give the transform compared here.
        bitrv2conj(2 * n, ip.data() + 2, b.data());
        cftbsub(2 * n, b.data(), w.data());
        EXPECT_LT(RelativeError(b, Dft(x, -1, SomeBins(n))), 1e-13) << n;
        auto c = x;
        bitrv2conj(2 * n, ip.data() + 2, c.data());
        FftUnit_cftbsub(2 * n, c.data(), w.data());
        // Exact equality: the unit's own backward routine must match cftbsub bit for bit on the
        // same input, not merely within a tolerance.
        EXPECT_EQ(b, c);
    }
}

// The natural-order transform behind the unit, with the AVX2 and the portable stages:
// every size it takes up to 4,096 and some above, both signs.
struct PortableStages {
    // Scope guard for the stage choice. Its destructor selects the default stages again, also when
    // an ASSERT returns from the test early; it does not remember an earlier setting.
    explicit PortableStages(bool on) { tarvik::dsp::UsePortableFftStages(on); }
    ~PortableStages() { tarvik::dsp::UsePortableFftStages(false); }
};

// A few bins of the largest sizes (the direct DFT is slow there, above all under ASan).
std::vector<size_t> FewBins(size_t n) {
    // Above 4,096 points the list shrinks to 14 bins. At n = 2^18 that is 14 * 262144, about 3.7
    // million complex products, for each reference transform.
    if (n <= 4096) return SomeBins(n);
    std::vector<size_t> b = {0, 1, n / 4, n / 2 - 1, n / 2, n / 2 + 1, n - 1};
    for (size_t k = 3; k < n; k += n / 7 + 1) b.push_back(k);
    return b;
}

TEST(FftTransform, FastTransformMatchesTheDirectDftBothSignsBothPaths) {
    for (bool portable : {false, true}) {
        PortableStages mode(portable);
        for (int n = 4; n <= (1 << 18); n *= 2) {
            // Sizes tested are the powers of two from 4 to 4096, then 32768 and 2^18, the largest
            // one accepted.
            if (n > 4096 && n != 32768 && n != (1 << 18)) continue;
            const auto x = Random(2 * n, n);
            for (int sign : {+1, -1}) {
                // The transform overwrites its data, so each sign starts from a fresh copy and x
                // stays available for the reference.
                auto a = x;
                ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, a.data(), sign > 0));
                EXPECT_LT(RelativeError(a, Dft(x, sign, FewBins(n))), 1e-14)
                    << n << " sign " << sign << " portable " << portable;
            }
        }
    }
}

TEST(FftTransform, FastTransformPathsAgreeAndRoundTripScalesByN) {
    // Only sizes the transform accepts. The seed depends on n, so each size gets different data.
    for (int n : {8, 64, 2048, 65536}) {
        const auto x = Random(2 * n, 3 * n);
        auto fast = x, slow = x;
        ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, fast.data(), true));
        {
            // The inner scope limits the portable stages to this one call; the reverse transform
            // further down runs with the default stages again.
            PortableStages mode(true);
            ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, slow.data(), true));
        }
        // The bins of random input grow roughly as the square root of n, so the allowed difference
        // grows with it: at n = 65536 it is 256 * 1e-12.
        for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(fast[i], slow[i], 1e-12 * std::sqrt(n)) << n << " " << i;
        ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, fast.data(), false));
        // Neither direction divides by n, so forward then reverse returns n times the input, and
        // the tolerance is scaled by n as well.
        for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(fast[i], n * x[i], 1e-12 * n) << n << " " << i;
    }
}

TEST(FftTransform, FastTransformRefusesOtherSizesAndLeavesTheData) {
    // Sized for the largest refused length, 2^19 complex points, so the loop below can look for
    // changes over the whole range such a call covers.
    std::vector<double> a(2 * (1 << 19) + 8, 0.5);
    // 1 and 2 are powers of two but below the smallest size; 2^19 is one above the largest. The
    // others are negative, zero or not powers of two.
    for (int n : {-4, 0, 1, 2, 3, 6, 12, 1000, 1 << 19}) {
        EXPECT_FALSE(tarvik::dsp::FastComplexFft(n, a.data(), true)) << n;
        for (double v : a) ASSERT_EQ(v, 0.5) << n;
    }
    // The size is valid, so only the null data can make this return false.
    EXPECT_FALSE(tarvik::dsp::FastComplexFft(1024, nullptr, true));
}

TEST(FftTransform, SinglePrecisionRoutinesMatchTheDirectDft) {
    for (int n = 4; n <= 4096; n *= 4) {
        // The reference is computed from the double data, while the float routines get a rounded
        // copy. That rounding is part of the 2e-6 tolerance.
        auto x = Random(2 * n, n + 1);
        std::vector<float> a(x.begin(), x.end()), w(n / 2 + 1);
        std::vector<int32_t> ip(2 + 64);
        makewt_Single(n / 2, ip.data(), w.data());
        bitrv2_Single(2 * n, ip.data() + 2, a.data());
        cftfsub_Single(2 * n, a.data(), w.data());
        EXPECT_LT(RelativeError(a, Dft(x, +1, SomeBins(n))), 2e-6) << n;
        std::vector<float> b(x.begin(), x.end());
        bitrv2conj_Single(2 * n, ip.data() + 2, b.data());
        cftbsub_Single(2 * n, b.data(), w.data());
        EXPECT_LT(RelativeError(b, Dft(x, -1, SomeBins(n))), 2e-6) << n;
        std::vector<float> c(x.begin(), x.end());
        bitrv2conj_Single(2 * n, ip.data() + 2, c.data());
        FftUnit_Single_cftbsub(2 * n, c.data(), w.data());
        // The unit's backward routine must reproduce cftbsub_Single exactly, as in double
        // precision.
        EXPECT_EQ(b, c);
    }
    // The twiddle step is taken at single precision: pair 1 of the bit-reversed table
    // is the π/4 entry, cos(0.7853982f) in f32.
    std::vector<float> w(64);
    std::vector<int32_t> ip(10);
    // Entries 0 and 1 are the first pair, 2 and 3 the second. Sine and cosine of π/4 are equal, so
    // both values of the second pair must be the same float, compared exactly.
    makewt_Single(64, ip.data(), w.data());
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[2], std::cos(0.7853982f));
    EXPECT_EQ(w[3], std::cos(0.7853982f));
}

TEST(FftTransform, UnitTransformsFollowTheSignAndDoNotScale) {
    Fft f;
    for (int n : {128, 1024, 8192}) {
        FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 48000);
        // Confirms the size was taken without rounding; the loops below index by n and rely on it.
        ASSERT_EQ(f->fftSize, n);
        auto x = Random(2 * n, 7 * n);
        auto a = x;
        FftUnit_FwdFFT(f, a.data());
        EXPECT_LT(RelativeError(a, Dft(x, +1, SomeBins(n))), 1e-13) << n;
        // Applied to the forward result still in `a`, so the pair must return the input times n,
        // with no scaling in either direction.
        FftUnit_RevFFT(f, a.data());
        for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(a[i], n * x[i], 1e-9 * n) << n << " " << i;
        // A unit impulse at j = 1 gives exp(+2πik/N).
        std::vector<double> d(2 * n, 0.0);
        // Index 2 is the real part of sample 1, because the data is interleaved. An impulse at j =
        // 1 exposes the sign of the kernel: the opposite sign would flip the imaginary parts.
        d[2] = 1;
        FftUnit_FwdFFT(f, d.data());
        for (int k = 0; k < n; k += 7) {
            EXPECT_NEAR(d[2 * k], std::cos(2 * M_PI * k / n), 1e-12);
            EXPECT_NEAR(d[2 * k + 1], std::sin(2 * M_PI * k / n), 1e-12);
        }
    }
    FftSingle s;
    FftUnit_Single_SetFFTParamsSize(s, 1024, 0, 0.0f, 48000.0f);
    auto x = Random(2048, 99);
    std::vector<float> a(x.begin(), x.end());
    FftUnit_Single_FwdFFT(s, a.data());
    EXPECT_LT(RelativeError(a, Dft(x, +1)), 2e-6);
    FftUnit_Single_RevFFT(s, a.data());
    // The looser bound allows for float rounding in two transforms and for the result being 1024
    // times the input.
    for (int i = 0; i < 2048; ++i) ASSERT_NEAR(a[i], 1024 * x[i], 2e-3) << i;
}

TEST(FftTransform, ForwardTransformCountsAndRefreshesTheSpectrum) {
    Fft f;
    FftUnit_SetFFTParamsSize(f, 256, 0, 0.0, 1000);
    // Sets the averaging length to 2. Three transforms follow, so fftCount and the capped aveCount
    // end at different values.
    FftUnit_SetFFTAve(f, 2);
    std::vector<double> a(512, 0.0);
    for (int j = 0; j < 256; ++j) {
        // Amplitude 16383.5 is half of 32767. A tone with whole cycles in the block sums to
        // amplitude times N in a single bin.
        a[2 * j] = 16383.5 * std::cos(2 * M_PI * 5 * j / 256);
        a[2 * j + 1] = 16383.5 * std::sin(2 * M_PI * 5 * j / 256);
    }
    FftUnit_FwdFFT(f, a.data());
    FftUnit_FwdFFT(f, a.data());
    FftUnit_FwdFFT(f, a.data());
    EXPECT_EQ(f->fftCount, 3u);
    EXPECT_EQ(f->aveCount, 2);  // capped at aveSize
    // The last transform's slot k sits at (k + N/2) mod N.
    FftUnit_SetFFTAve(f, 1);
    std::vector<double> t(512, 0.0);
    for (int j = 0; j < 256; ++j) {
        t[2 * j] = 16383.5 * std::cos(2 * M_PI * 3 * j / 256);
        // The minus sign makes this tone turn backwards. With the forward kernel's + sign the two
        // rotations cancel at slot 3, where all 256 samples add up.
        t[2 * j + 1] = -16383.5 * std::sin(2 * M_PI * 3 * j / 256);
    }
    FftUnit_FwdFFT(f, t.data());  // exp(-2πi·3j/N) meets the + kernel in slot 3
    int best = 0;
    for (int m = 0; m < 256; ++m)
        if (f->powerSpectrum[m] > f->powerSpectrum[best]) best = m;
    // Slot 3 is stored N / 2 further on: (3 + 128) mod 256 = 131.
    EXPECT_EQ(best, 128 + 3);
    EXPECT_NEAR(f->powerSpectrum[best], 0.0, 1e-9);  // 16383.5·N at 0 maxInputdB reads 0 bels
}

TEST(FftTransform, RealPostProcessingGivesTheRealTransform) {
    // The 512 real values are transformed as 256 complex points, then post-processed into the
    // spectrum of the real signal. That explains the tables of n / 4 = 128 entries.
    const int n = 512;  // real points
    auto x = Random(n, 5);
    std::vector<double> a = x, w(n / 4), c(n / 4);
    std::vector<int32_t> ip(2 + 32);
    makewt(n / 4, ip.data(), w.data());
    // makect must follow makewt: both record their table size in `ip`, the second one in ip[1],
    // replacing the 1 that makewt left there.
    makect(n / 4, ip.data(), c.data());
    EXPECT_EQ(ip[1], n / 4);
    bitrv2(n, ip.data() + 2, a.data());
    cftfsub(n, a.data(), w.data());
    Fft f;
    FftUnit_SetFFTParamsSize(f, 256, 0, 0.0, 1000);
    uint32_t before = f->fftCount;
    // Besides finishing the real transform in `a`, the call adds one to fftCount and fills the
    // unit's spectrum. The unit's 256 bins match the n / 2 results.
    FftUnit_rftfsub(f, n, a.data(), n / 4, c.data());
    EXPECT_EQ(f->fftCount, before + 1);
    // Starts at bin 1, so slot 0 is not compared. The reference is a plain sum over the 512 real
    // samples with the + sign kernel.
    for (int k = 1; k < n / 2; ++k) {
        long double re = 0, im = 0;
        for (int j = 0; j < n; ++j) {
            long double ph = 2.0L * M_PIl * ((static_cast<long>(j) * k) % n) / n;
            re += x[j] * std::cos(ph);
            im += x[j] * std::sin(ph);
        }
        ASSERT_NEAR(a[2 * k], static_cast<double>(re), 1e-10) << k;
        ASSERT_NEAR(a[2 * k + 1], static_cast<double>(im), 1e-10) << k;
        // Here powerSpectrum[k] belongs to bin k directly, without the N / 2 shift of the complex
        // path. The floor is added inside the logarithm, so a zero bin still gives a finite level.
        double p = std::log10(a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1] + f->powerFloor) + f->dBCompensation;
        ASSERT_NEAR(f->powerSpectrum[k], p, 1e-12) << k;
    }
}

TEST(FftTransform, BadSizesDoNothing) {
    // `keep` is initialised after `a` in the same declaration, so it holds the untouched six
    // values for the comparison below.
    std::vector<double> a = {1, 2, 3, 4, 5, 6}, w(8, 0.5), keep = a;
    cftfsub(6, a.data(), w.data());  // not a power of two
    bitrv2(6, nullptr, a.data());
    cftmdl(16, 3, a.data(), w.data());
    cftfsub(0, a.data(), w.data());
    cftfsub(-8, a.data(), w.data());
    EXPECT_EQ(a, keep);
    // Null arguments come after the data check: these two calls pass by returning at all.
    cftfsub(8, nullptr, w.data());
    makewt(8, nullptr, w.data());
}

// ---- display path ------------------------------------------------------------------

// N samples of a complex tone at `bin` bins (I = A cos, Q = A sin).
std::vector<double> Tone(int n, double bin, double amplitude) {
    // With a whole number of bins the tone completes whole cycles in n samples, so without a
    // window its energy falls into one bin. A negative bin reverses the sign of Q and puts the
    // tone below 0 Hz.
    std::vector<double> iq(2 * n);
    for (int i = 0; i < n; ++i) {
        iq[2 * i] = amplitude * std::cos(2 * M_PI * bin * i / n);
        iq[2 * i + 1] = amplitude * std::sin(2 * M_PI * bin * i / n);
    }
    return iq;
}

// Index of the largest value; the strict comparison keeps the first of equal ones.
int Peak(const double *p, int n) {
    int best = 0;
    for (int m = 1; m < n; ++m)
        if (p[m] > p[best]) best = m;
    return best;
}

// Selects one of the five display entry points in Put. They differ in name and sample type, and
// only kCute updates the counts and the overload flag.
enum class Flavour { kDisplay, kSingle, kShort, kDouble, kCute };

// Feeds the same I/Q samples through the chosen entry point, converting them to float or 16-bit as
// needed, and passes on its return value. `count` is in complex samples and is independent of the
// vector's length, which lets tests ask for shorter blocks.
uint32_t Put(FFT_UNIT *u, Flavour f, int count, const std::vector<double> &iq) {
    std::vector<float> fl(iq.begin(), iq.end());
    std::vector<int16_t> sh(iq.size());
    for (size_t i = 0; i < iq.size(); ++i) sh[i] = static_cast<int16_t>(std::lrint(iq[i]));
    switch (f) {
        case Flavour::kDisplay: return FftUnit_PutInDisplayFFT(u, count, iq.data());
        case Flavour::kSingle: return FftUnit_PutInDisplayFFT_Single(u, count, fl.data());
        case Flavour::kShort: return FftUnit_PutInDisplayFFT_short(u, count, sh.data());
        case Flavour::kDouble: return FftUnit_PutInDisplayFFT_Double(u, count, iq.data());
        case Flavour::kCute: return FftUnit_PutInDisplayFFT_Cute(u, count, iq.data());
    }
    // Not reached for the five enumerators; it gives the function a value on the path after the
    // switch.
    return 0;
}

const Flavour kFlavours[] = {Flavour::kDisplay, Flavour::kSingle, Flavour::kShort, Flavour::kDouble, Flavour::kCute};

TEST(FftDisplay, EveryFlavourPutsZeroHertzInTheMiddle) {
    const int n = 1024;
    Fft f;
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 44100);
    for (Flavour fl : kFlavours) {
        for (int k : {0, 5, -5, 100, -300}) {
            // One unit serves all flavours, so each call must fully replace the picture left by
            // the one before.
            Put(f, fl, n, Tone(n, k, 16000));
            // Bins run from the lowest frequency upward with 0 Hz at N / 2 = 512: k = -300 is
            // expected at 212 and k = 5 at 517.
            EXPECT_EQ(Peak(f->powerSpectrum, n), n / 2 + k) << static_cast<int>(fl) << " k=" << k;
        }
    }
    FftSingle s;
    FftUnit_Single_SetFFTParamsSize(s, n, 0, 0.0f, 44100.0f);
    for (int k : {0, 5, -5, 100, -300}) {
        auto iq = Tone(n, k, 16000);
        std::vector<float> fl(iq.begin(), iq.end());
        FftUnit_Single_PutInDisplayFFT(s, n, fl.data());
        // Peak reads doubles, so the float spectrum is widened first; widening keeps the order of
        // the values.
        std::vector<double> p(s->powerSpectrum, s->powerSpectrum + n);
        EXPECT_EQ(Peak(p.data(), n), n / 2 + k) << k;
    }
}

TEST(FftDisplay, LevelsInBels) {
    const int n = 2048;
    Fft f;
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 44100);
    // Window 0 has weight 1 throughout, so a tone on an exact bin stays in that bin and its level
    // can be computed by hand.
    FftUnit_Set_Window(f, 0);
    std::vector<double> silence(2 * n, 0.0);
    for (Flavour fl : kFlavours) {
        Put(f, fl, n, silence);
        // Levels are in bels, tenths of what is shown as dB. An all-zero block reads -22, that is
        // -220 dB, instead of minus infinity.
        for (int m = 0; m < n; ++m) ASSERT_NEAR(f->powerSpectrum[m], -22.0, 1e-9) << static_cast<int>(fl);
        Put(f, fl, n, Tone(n, 10, 32767));  // full-scale complex tone: +6 dB
        // The 0 bel reference is amplitude 16383.5. 32767 is twice that, so four times the power:
        // log10(4) = 0.60206.
        EXPECT_NEAR(f->powerSpectrum[n / 2 + 10], 0.60206, 1e-4) << static_cast<int>(fl);
        std::vector<double> real(2 * n, 0.0);  // full-scale real tone: 0 dB in each of its two bins
        // A cosine is two opposite complex tones of half its amplitude. Each has 16383.5, the
        // reference, so bins +10 and -10 both read 0.
        for (int i = 0; i < n; ++i) real[2 * i] = 32767 * std::cos(2 * M_PI * 10 * i / n);
        Put(f, fl, n, real);
        EXPECT_NEAR(f->powerSpectrum[n / 2 + 10], 0.0, 1e-4) << static_cast<int>(fl);
        EXPECT_NEAR(f->powerSpectrum[n / 2 - 10], 0.0, 1e-4) << static_cast<int>(fl);
    }
    // maxInputdB shifts every reading; a new level rebuilds (and restores the flat top).
    FftUnit_SetFFTParamsSize(f, n, 0, 20.0, 44100);
    // The window has to be chosen again because the new level has just replaced it.
    FftUnit_Set_Window(f, 0);
    FftUnit_PutInDisplayFFT(f, n, Tone(n, 10, 32767).data());
    // 20 dB is 2 bels, added to the 0.60206 measured before.
    EXPECT_NEAR(f->powerSpectrum[n / 2 + 10], 2.60206, 1e-4);
    FftUnit_PutInDisplayFFT(f, n, silence.data());
    // Silence stays at -22 although tone readings moved up by 2, so the floor does not shift with
    // maxInputdB.
    EXPECT_NEAR(f->powerSpectrum[0], -22.0, 1e-9);

    FftSingle s;
    FftUnit_Single_SetFFTParamsSize(s, n, 0, 0.0f, 44100.0f);
    FftUnit_Single_Set_Window(s, 0);
    std::vector<float> z(2 * n, 0.0f);
    FftUnit_Single_PutInDisplayFFT(s, n, z.data());
    EXPECT_NEAR(s->powerSpectrum[7], -22.0, 1e-4);
    auto t = Tone(n, 10, 32767);
    std::vector<float> tf(t.begin(), t.end());
    FftUnit_Single_PutInDisplayFFT(s, n, tf.data());
    EXPECT_NEAR(s->powerSpectrum[n / 2 + 10], 0.60206, 1e-4);
}

TEST(FftDisplay, DoubleAndSingleUnitsAgree) {
    const int n = 4096;
    Fft f;
    FftSingle s;
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 8000);
    FftUnit_Single_SetFFTParamsSize(s, n, 0, 0.0f, 8000.0f);
    auto iq = Random(2 * n, 3);
    // Scaled to at most 20000, below the Q level at which the display call reports overload.
    for (auto &v : iq) v *= 20000;
    std::vector<float> fl(iq.begin(), iq.end());
    FftUnit_PutInDisplayFFT_Cute(f, n, iq.data());
    FftUnit_Single_PutInDisplayFFT(s, n, fl.data());
    for (int m = 0; m < n; ++m) ASSERT_NEAR(f->powerSpectrum[m], s->powerSpectrum[m], 1e-3) << m;
    // And the ALE scanner's screen call gives the same heights within a step.
    std::vector<int32_t> y1(1025), y2(1025);
    // One entry more than needed for pixels 0 to 1000: the call may also write pixel plotWidth.
    std::vector<double> d1(1025);
    std::vector<float> d2(1025);
    // 6000 Hz out of 8000 is 3072 of the 4096 bins, so about three bins compete for each of the
    // 1000 pixels.
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 4096, 1000, -3000, 3000, y1.data(), d1.data(), 40.0, -50.0);
    FftUnit_Single_GetScreenIntegerFFTDataMaxHeight(s, 4096, 1000, -3000, 3000, y2.data(), d2.data(), 40.0f, -50.0f);
    for (int x = 0; x < 1000; ++x) {
        // A pixel step is 90 / 4096, about 0.022 dB. The two units may differ by 0.01 dB, which
        // truncation can turn into one whole step.
        ASSERT_LE(std::abs(y1[x] - y2[x]), 1) << x;
        ASSERT_NEAR(d1[x], d2[x], 1e-2) << x;
    }
}

TEST(FftDisplay, ShortAndLongBlocks) {
    const int n = 512;
    for (Flavour fl : kFlavours) {
        // New units for each flavour, so `b` has seen no earlier block when it receives the short
        // one, while `a` has.
        Fft a, b;
        FftUnit_SetFFTParamsSize(a, n, 0, 0.0, 1000);
        FftUnit_SetFFTParamsSize(b, n, 0, 0.0, 1000);
        auto tone = Tone(n, 20, 10000);
        Put(a, fl, n, tone);      // a full block first...
        // 512 / 3 is 170 samples. If the remaining 342 kept the first block's values, the spectra
        // of `a` and `b` would differ.
        Put(a, fl, n / 3, tone);  // ...then a short one: zero-filled, not mixed
        Put(b, fl, n / 3, tone);
        for (int m = 0; m < n; ++m) ASSERT_DOUBLE_EQ(a->powerSpectrum[m], b->powerSpectrum[m]) << static_cast<int>(fl);
        // A count above N takes N samples.
        auto longer = Tone(2 * n, 20, 10000);
        // The vector holds 1024 samples but only the first 512 may count, so asking for 1024 must
        // equal asking for 512.
        Put(a, fl, 2 * n, longer);
        Put(b, fl, n, longer);
        for (int m = 0; m < n; ++m) ASSERT_DOUBLE_EQ(a->powerSpectrum[m], b->powerSpectrum[m]) << static_cast<int>(fl);
    }
}

TEST(FftDisplay, OverloadAndCounts) {
    const int n = 256;
    Fft f;
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 1000);
    FftUnit_SetFFTAve(f, 3);
    std::vector<double> iq(2 * n, 0.0);
    // Index 2 * 7 + 1 is the Q value of sample 7. The limit is 32000 and the comparison strict:
    // 32000.5 sets the flag, and exactly 32000 below does not.
    iq[2 * 7 + 1] = 32000.5;
    EXPECT_EQ(FftUnit_PutInDisplayFFT_Cute(f, n, iq.data()), 1u);
    EXPECT_EQ(f->overload, 1);
    iq[2 * 7 + 1] = 32000.0;
    iq[2 * 9] = 40000;  // I is not tested
    iq[2 * 11 + 1] = -40000;  // nor a negative Q
    EXPECT_EQ(FftUnit_PutInDisplayFFT_Cute(f, n, iq.data()), 2u);
    EXPECT_EQ(f->overload, 0);
    iq[2 * 3 + 1] = std::numeric_limits<double>::quiet_NaN();
    FftUnit_PutInDisplayFFT_Cute(f, n, iq.data());
    // NaN compares false with any limit, so the overload test must be built to catch it separately
    // or by a negated comparison.
    EXPECT_EQ(f->overload, 1);
    std::vector<int32_t> y(300);
    std::vector<double> db(300);
    // The screen call returns the overload flag of the latest block; here that is still the NaN
    // one.
    EXPECT_EQ(FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 100, 200, -500, 500, y.data(), db.data(), 0, -100), 1);
    iq[2 * 3 + 1] = 0;
    FftUnit_PutInDisplayFFT_Cute(f, n, iq.data());
    EXPECT_EQ(f->overload, 0);
    // Four Cute calls so far, all counted, while the average count stops at the length of 3 set
    // above.
    EXPECT_EQ(f->fftCount, 4u);
    EXPECT_EQ(f->aveCount, 3);
    // The other flavours leave overload and the counts alone.
    iq[2 * 7 + 1] = 33000;
    for (Flavour fl : {Flavour::kDisplay, Flavour::kSingle, Flavour::kShort, Flavour::kDouble})
        EXPECT_EQ(Put(f, fl, n, iq), 4u);
    EXPECT_EQ(f->overload, 0);
    EXPECT_EQ(f->aveCount, 3);
    // Null samples.
    EXPECT_EQ(FftUnit_PutInDisplayFFT(f, n, nullptr), 0u);
    EXPECT_EQ(FftUnit_PutInDisplayFFT_Single(f, n, nullptr), 0u);
    EXPECT_EQ(FftUnit_PutInDisplayFFT_Double(f, n, nullptr), 0u);
    EXPECT_EQ(FftUnit_PutInDisplayFFT_short(f, n, nullptr), 0u);
    EXPECT_EQ(FftUnit_PutInDisplayFFT_Cute(f, n, nullptr), 0u);
    EXPECT_EQ(FftUnit_PutInDisplayFFT(nullptr, n, iq.data()), 0u);
}

TEST(FftDisplay, CountBelowOneTransformsTheBufferAsItStands) {
    FftSingle s;
    FftUnit_Single_SetFFTParamsSize(s, 128, 0, 0.0f, 1000.0f);
    FftUnit_Single_Set_Window(s, 0);
    // With a count of 0 the samples in here take no part; the transform works on what fftBuffer
    // already holds.
    std::vector<float> dummy(2);
    for (int i = 0; i < 256; ++i) s->fftBuffer[i] = 0;
    // Only the first point is non-zero, so each bin gets the same value, 16383.5 * N, which is the
    // 0 bel reference.
    s->fftBuffer[0] = 16383.5f * 128;  // one point: flat spectrum after the transform
    FftUnit_Single_PutInDisplayFFT(s, 0, dummy.data());
    EXPECT_EQ(s->fftCount, 1u);
    EXPECT_NEAR(s->powerSpectrum[0], 0.0, 1e-4);
    EXPECT_NEAR(s->powerSpectrum[77], 0.0, 1e-4);
}

// ---- windows ------------------------------------------------------------------------

// The weights as the window table of the interface states them (x = 2 pi i / (N - 1)).
double StatedWeight(int type, double x) {
    // Reference weights by window type. x runs from 0 to 2π across the table, so the first and
    // last weights are equal; the default branch is type 6, the flat top.
    switch (type) {
        case 0: return 1.0;
        case 1: return 1 - std::cos(x);
        case 2: return 1.00008 - 0.85192 * std::cos(x);
        case 3: return 2.8 * (0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) - 0.0106411 * std::cos(3 * x));
        case 4: return 2.82 * (0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x));
        case 5: return 2.8 * (0.355768 - 0.487396 * std::cos(x) + 0.144232 * std::cos(2 * x) - 0.012604 * std::cos(3 * x));
        default:
            return 1 - 1.942604 * std::cos(x) + 1.340318 * std::cos(2 * x) - 0.440811 * std::cos(3 * x) +
                   0.043097 * std::cos(4 * x);
    }
}

TEST(FftWindow, WeightsAtTheirStatedPoints) {
    const int n = 1024;
    Fft f;
    FftSingle s;
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 1000);
    FftUnit_Single_SetFFTParamsSize(s, n, 0, 0.0f, 1000.0f);
    struct Case {
        int type;
        double at0;
    } cases[] = {{0, 1.0},
                 {1, 0.0},
                 {2, 1.00008 - 0.85192},
                 {3, 2.8 * (0.3635819 - 0.4891775 + 0.1365995 - 0.0106411)},
                 {4, 2.82 * (0.35875 - 0.48829 + 0.14128 - 0.01168)},
                 {5, 2.8 * (0.355768 - 0.487396 + 0.144232 - 0.012604)},
                 {6, 1 - 1.942604 + 1.340318 - 0.440811 + 0.043097}};
    for (const auto &c : cases) {
        FftUnit_Set_Window(f, c.type);
        FftUnit_Single_Set_Window(s, c.type);
        EXPECT_NEAR(f->windowTable[0], c.at0, 1e-12) << c.type;
        EXPECT_NEAR(f->windowTable[n - 1], c.at0, 1e-12) << c.type;
        double mean = 0;
        for (int i = 0; i < n; ++i) mean += f->windowTable[i] / n;
        // Each window is scaled to a mean weight near 1, so switching windows hardly moves the
        // level of a tone.
        EXPECT_GE(mean, 0.99) << c.type;
        EXPECT_LE(mean, 1.02) << c.type;
        for (int i : {100, n / 4, n / 2, 700}) {
            double x = 2 * M_PI * i / (n - 1);
            EXPECT_NEAR(f->windowTable[i], StatedWeight(c.type, x), 1e-12) << c.type << " at " << i;
        }
        for (int i : {0, 100, n / 2, n - 1}) EXPECT_NEAR(s->windowTable[i], f->windowTable[i], 1e-6) << c.type;
    }
    // Single-precision constants of the Hamming window.
    FftUnit_Single_Set_Window(s, 2);
    // The float constants are subtracted in double and narrowed once at the end. Subtracting in
    // float could round differently, and this comparison is exact.
    EXPECT_EQ(s->windowTable[0], static_cast<float>(static_cast<double>(1.00008f) - static_cast<double>(0.85192f)));
    FftUnit_Set_Window(f, 9);  // not a window: nothing changes
    EXPECT_NEAR(f->windowTable[0], cases[6].at0, 1e-12);
}

TEST(FftWindow, ChosenWindowSurvivesTheSameSizeButNotANewOne) {
    Fft f;
    FftUnit_SetFFTParamsSize(f, 1024, 0, 0.0, 1000);
    FftUnit_Set_Window(f, 1);
    FftUnit_PutInDisplayFFT(f, 1024, Tone(1024, 3, 1000).data());
    // Same size with another sample rate: the unit is reset, its spectrum and count start again,
    // but the table is not rebuilt.
    FftUnit_SetFFTParamsSize(f, 1024, 0, 0.0, 2000);
    EXPECT_EQ(f->windowTable[0], 0.0);  // kept
    EXPECT_EQ(f->powerSpectrum[512 + 3], 0.0);  // spectrum cleared
    EXPECT_EQ(f->fftCount, 0u);
    FftUnit_SetFFTParamsSize(f, 2048, 0, 0.0, 2000);
    EXPECT_NEAR(f->windowTable[0], 1 - 1.942604 + 1.340318 - 0.440811 + 0.043097, 1e-12);  // flat top again
}

// ---- sizes -----------------------------------------------------------------------------

TEST(FftSize, ClampedRoundedOrRefused) {
    Fft f;
    // The state after Init: the unit is usable at once with 2048 points at 1000 Hz.
    EXPECT_EQ(f->fftSize, 2048);
    EXPECT_EQ(f->sampleRate, 1000.0);
    FftUnit_SetFFTParamsSize(f, 0, 0, 0.0, 5);
    EXPECT_EQ(f->fftSize, 2048);
    EXPECT_EQ(f->sampleRate, 1000.0);  // size 0: nothing happens
    FftUnit_SetFFTParamsSize(f, 100, 0, 0.0, 5);
    // Sizes below 128 are raised to it; others that are not a power of two are rounded down, so
    // 1000 becomes 512.
    EXPECT_EQ(f->fftSize, 128);
    FftUnit_SetFFTParamsSize(f, 1000, 0, 0.0, 5);
    EXPECT_EQ(f->fftSize, 512);
    FftUnit_SetFFTParamsSize(f, -4096, 0, 0.0, 5);
    // A negative size is refused and the previous 512 stays.
    EXPECT_EQ(f->fftSize, 512);
    FftSingle s;
    // The size is unsigned here, yet values with the top bit set are refused like negative ones,
    // and the initial 2048 stays.
    FftUnit_Single_SetFFTParamsSize(s, 0x80000000u, 0, 0.0f, 5.0f);
    FftUnit_Single_SetFFTParamsSize(s, static_cast<uint32_t>(-1), 0, 0.0f, 5.0f);
    EXPECT_EQ(s->fftSize, 2048);
    FftUnit_Single_SetFFTParamsSize(s, 3000, 0, 0.0f, 5.0f);
    EXPECT_EQ(s->fftSize, 2048);
    // The work area starts as makewt leaves it: N / 2 twiddle entries, then 1.
    EXPECT_EQ(s->workArea[0], 1024);
    EXPECT_EQ(s->workArea[1], 1);
    EXPECT_EQ(s->translateSize, 20000);
}

TEST(FftSize, FreedUnitDoesNothingUntilResized) {
    Fft f;
    // Frees the unit's arrays but not the unit, which remains valid for a later resize or Destroy.
    FftUnit_FreeMemory(f);
    EXPECT_EQ(f->powerSpectrum, nullptr);
    std::vector<double> iq(4096, 1.0);
    std::vector<int32_t> y(100);
    std::vector<double> db(100);
    // Without arrays the calls must return early. This one reports 0; the three below only have to
    // come back.
    EXPECT_EQ(FftUnit_PutInDisplayFFT_Cute(f, 2048, iq.data()), 0u);
    FftUnit_PutInDisplayFFT(f, 2048, iq.data());
    FftUnit_FwdFFT(f, iq.data());
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 10, 50, 0, 100, y.data(), db.data(), 0, -100);
    // The size equals the old one, yet the arrays must be allocated again, so an unchanged size
    // alone cannot be the reason to skip the work.
    FftUnit_SetFFTParamsSize(f, 2048, 0, 0.0, 1000);
    ASSERT_NE(f->powerSpectrum, nullptr);
    FftUnit_PutInDisplayFFT(f, 2048, iq.data());
    FftUnit_Destroy(nullptr);
    FftUnit_Single_Destroy(nullptr);
}

// ---- screen conversion ---------------------------------------------------------------

TEST(FftScreen, HeightsAndLevels) {
    const int n = 1024;
    Fft f;
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 1024);  // one bin per hertz
    std::vector<int32_t> y(n + 1);
    std::vector<double> db(n + 1);
    // The spectrum is written directly, in bels, to test the conversion without a transform. With
    // 1024 Hz over 1024 bins, bin n / 2 + x lands on pixel x.
    for (int m = 0; m < n; ++m) f->powerSpectrum[m] = -22.0;
    f->powerSpectrum[n / 2 + 10] = -6.0;   // -60 dB
    f->powerSpectrum[n / 2 + 11] = 1.0;    // above maxdB
    f->powerSpectrum[n / 2 + 12] = -13.0;  // below mindB
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 100, 0, 100, y.data(), db.data(), 0.0, -120.0);
    // Height grows downward from maxdB: (0 - -60) / 120 * 255 = 127.5, truncated to 127.
    EXPECT_EQ(y[10], 127);  // trunc(127.5)
    EXPECT_DOUBLE_EQ(db[10], -60.0);
    // Levels above maxdB are drawn at 0 and levels below mindB at the full height.
    EXPECT_EQ(y[11], 0);
    EXPECT_EQ(y[12], 255);
    EXPECT_EQ(y[50], 255);  // silence
    // Only the height is limited; the dB array keeps the real level, ten times -22 bels.
    EXPECT_DOUBLE_EQ(db[50], -220.0);
    // Equal limits, NaN bins and a zero sample rate give defined output.
    f->powerSpectrum[n / 2 + 13] = std::numeric_limits<double>::quiet_NaN();
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 100, 0, 100, y.data(), db.data(), -60.0, -60.0);
    // With equal limits there is no range to divide by. A level at the limit gives 0, a lower one
    // the full height, and NaN is treated as silence.
    EXPECT_EQ(y[10], 0);
    EXPECT_EQ(y[12], 255);
    EXPECT_EQ(y[13], 255);
    EXPECT_DOUBLE_EQ(db[13], -220.0);
    FftUnit_SetFFTParamsSize(f, n, 0, 0.0, 0.0);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 100, -100, 100, y.data(), db.data(), 0.0, -120.0);
    // With no sample rate there is no width per bin, so both ends fall on the 0 Hz bin.
    EXPECT_EQ(f->startBin, n / 2);
    EXPECT_EQ(f->stopBin, n / 2);
}

TEST(FftScreen, MappingOfBinsAndPixels) {
    Fft f;
    FftUnit_SetFFTParamsSize(f, 1024, 0, 0.0, 1024);
    std::vector<int32_t> y(2049);
    std::vector<double> db(2049);
    // A span wider than the sample rate is clamped to bins 0 and N-1.
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 2000, -5000, 5000, y.data(), db.data(), 0.0, -120.0);
    EXPECT_EQ(f->startBin, 0);
    EXPECT_EQ(f->stopBin, 1023);
    // 1024 pixels over 512 bins: each bin on about two pixels.
    for (int m = 0; m < 1024; ++m) f->powerSpectrum[m] = -0.01 * m;
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 1000, 1024, -256, 256, y.data(), db.data(), 0.0, -120.0);
    // With fewer bins than pixels the table is indexed by pixel and holds a bin: 256 + x * 512 /
    // 1024, so pixels 0 and 1 share bin 256 and pixel 1023 shows 767.
    EXPECT_EQ(f->translateTable[0], 256);
    EXPECT_EQ(f->translateTable[1], 256);
    EXPECT_EQ(f->translateTable[2], 257);
    EXPECT_EQ(f->translateTable[1023], 767);
    EXPECT_DOUBLE_EQ(db[0], db[1]);
    EXPECT_DOUBLE_EQ(db[2], -0.1 * 257);

    // 16384 bins over 1024 pixels: each pixel shows the strongest of its 16 bins,
    // and the last bin lands on pixel plotWidth.
    Fft g;
    FftUnit_SetFFTParamsSize(g, 16384, 0, 0.0, 16384);
    // 7919 is odd, so any 16 consecutive bins take all 16 levels once. The strongest, -18.5, sits
    // at varying places in the groups.
    for (int m = 0; m < 16384; ++m) g->powerSpectrum[m] = -20.0 + ((m * 7919) % 16) * 0.1;
    std::vector<int32_t> y2(1025, -1);
    std::vector<double> db2(1025, 1.0);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(g, 1000, 1024, -8192, 8191, y2.data(), db2.data(), 0.0, -220.0);
    EXPECT_EQ(g->startBin, 0);
    EXPECT_EQ(g->stopBin, 16383);
    std::vector<double> best(1025, -1e9);
    // With more bins than pixels the table works the other way round: indexed by bin, it holds the
    // pixel. The expected maxima are collected through that same mapping.
    for (int m = 0; m < 16384; ++m) best[g->translateTable[m]] = std::max(best[g->translateTable[m]], g->powerSpectrum[m]);
    for (int x = 0; x < 1023; ++x) ASSERT_DOUBLE_EQ(db2[x], 10 * best[x]) << x;
    EXPECT_EQ(g->translateTable[16], 1);  // 16 bins a pixel
    EXPECT_NE(y2[1024], -1);  // pixel plotWidth was written
    // The last bin maps to 16383 * 1024 / 16383 = 1024, alone on that pixel. Callers therefore
    // need plotWidth + 1 entries in both arrays.
    EXPECT_DOUBLE_EQ(db2[1024], 10 * g->powerSpectrum[16383]);
}

TEST(FftScreen, MappingIsRebuiltOnlyOnAChange) {
    Fft f;
    FftUnit_SetFFTParamsSize(f, 1024, 0, 0.0, 1024);
    std::vector<int32_t> y(201);
    std::vector<double> db(201);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 200, -100, 100, y.data(), db.data(), 0.0, -120.0);
    // A rebuild would write 5 * 200 / 200 + 412 = 417 here, so 600 surviving the identical call
    // proves the table was reused.
    f->translateTable[5] = 600;  // marks the table
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 200, -100, 100, y.data(), db.data(), 0.0, -120.0);
    EXPECT_EQ(f->translateTable[5], 600);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 200, -100, 99, y.data(), db.data(), 0.0, -120.0);
    // One hertz less changes the mapping: 5 * 199 / 200 is 4 in integers, and the start bin 512 -
    // 100 gives 416.
    EXPECT_EQ(f->translateTable[5], 5 * 199 / 200 + 412);
}

TEST(FftScreen, InvertMirrorsAndLargeSizesStayInBounds) {
    Fft f;
    FftUnit_SetFFTParamsSize(f, 256, 1, 0.0, 256);
    for (int m = 0; m < 256; ++m) f->powerSpectrum[m] = -20.0;
    f->powerSpectrum[128 + 10] = -1.0;
    std::vector<int32_t> y(257);
    std::vector<double> db(257);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 100, 256, -128, 127, y.data(), db.data(), 0.0, -200.0);
    int at = -1;
    for (int x = 0; x < 256; ++x)
        if (db[x] == -10.0) at = x;
    ASSERT_GE(at, 0);
    // The tone in bin 138 appears at the pixel whose table entry is 256 - 138 = 118, on the other
    // side of the centre.
    EXPECT_EQ(f->translateTable[at], 256 - (128 + 10));  // mirrored: pixel of bin N - m
    EXPECT_DOUBLE_EQ(db[0], -200.0);         // bin N clamps to N-1
    // N = 2^20 over 2048 pixels: the bin-pixel products exceed 32 bits.
    Fft g;
    FftUnit_SetFFTParamsSize(g, 1 << 20, 0, 0.0, 1 << 20);
    for (int m = 0; m < (1 << 20); ++m) g->powerSpectrum[m] = -22.0;
    // Filled with -1 so the checks can tell written pixels from untouched ones: 0 to 2048 are
    // written, and 2049 must keep its mark.
    std::vector<int32_t> y2(2050, -1);
    std::vector<double> db2(2050);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(g, 100, 2048, -(1 << 19), (1 << 19) - 1, y2.data(), db2.data(), 0.0,
                                             -120.0);
    for (int x = 0; x <= 2048; ++x) ASSERT_EQ(y2[x], 100) << x;
    EXPECT_EQ(y2[2049], -1);
    // A width beyond the table is limited to it.
    std::vector<int32_t> y3(30001);
    // The arrays are sized for the width asked for, 30000, although drawing stops at the table's
    // 20000 entries.
    std::vector<double> db3(30001);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 100, 30000, -10, 10, y3.data(), db3.data(), 0.0, -200.0);
    EXPECT_EQ(f->plotWidth, 20000);
}

// Races show under ThreadSanitizer (make tsan); in every build the host's view must
// stay within its bounds while the size changes under it, and the last spectrum
// must be the one drawn.
TEST(FftScreen, ResizingWhileTheHostDrawsIsSafe) {
    Fft f;
    std::atomic<bool> stop{false};
    // Written by the drawing thread and read by this one, hence atomic. Failures are counted there
    // and judged only after the join.
    std::atomic<int> draws{0}, outOfRange{0};
    std::thread host([&] {
        // The arrays belong to this thread alone; the unit is the only thing both threads work on.
        // A draw that finds the unit freed leaves the earlier, valid values.
        std::vector<int32_t> y(1025);
        std::vector<double> db(1025);
        while (!stop.load()) {
            FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 1024, -400, 400, y.data(), db.data(), 0.0, -120.0);
            for (int x = 0; x < 1024; ++x)
                if (y[x] < 0 || y[x] > 255 || std::isnan(db[x])) ++outOfRange;
            ++draws;
            std::this_thread::yield();
        }
    });
    std::vector<double> iq(2 * 2048, 100.0);
    // At least 16 rounds, and more until the other thread has drawn three times, so the resizes
    // really overlap with drawing.
    for (int i = 0; i < 16 || draws.load() < 3; ++i) {
        // Alternates 256 and 2048 points and cycles the input level through 0, 1 and 2 dB, so the
        // unit changes in each round.
        FftUnit_SetFFTParamsSize(f, i % 2 ? 2048 : 256, 0, i % 3, 1000);
        FftUnit_PutInDisplayFFT(f, 2048, iq.data());
        // Every fifth round leaves the unit without arrays until the next resize, a state the
        // drawing thread can meet.
        if (i % 5 == 0) FftUnit_FreeMemory(f);
    }
    stop = true;
    // The thread uses `f` by reference, so it has to end before `f` is destroyed and before the
    // final picture is checked.
    host.join();
    EXPECT_EQ(outOfRange.load(), 0);
    // A constant input after the last resize: all power in the 0 Hz bin, at the centre.
    FftUnit_SetFFTParamsSize(f, 2048, 0, 0.0, 1000);
    FftUnit_PutInDisplayFFT(f, 2048, iq.data());
    std::vector<int32_t> y(1025);
    std::vector<double> db(1025);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(f, 255, 1024, -500, 500, y.data(), db.data(), 0.0, -120.0);
    int peak = static_cast<int>(std::max_element(db.begin(), db.begin() + 1024) - db.begin());
    // 1000 Hz fill 1024 pixels with 2048 bins, two a pixel, so 0 Hz in bin 1024 falls near pixel
    // 512.
    EXPECT_NEAR(peak, 512, 2);
    EXPECT_GT(db[peak], db[100] + 60);
}

}  // namespace

#include "platform/vector_ops.h"

namespace {

TEST(VectorOps, Log10AgreesWithTheLibraryFunction) {
    std::vector<double> x;
    // Covers nearly the whole range of normal doubles in about 4,400 steps; the next loop is dense
    // around 1, where the logarithm crosses zero.
    for (double v = 1e-300; v < 1e300; v *= 1.37) x.push_back(v);
    for (double v = 0.5; v < 2.0; v += 1e-4) x.push_back(v);
    x.push_back(std::sqrt(2.0));
    // The neighbouring double just above √2, a point where logarithm routines commonly switch how
    // they split off the exponent.
    x.push_back(std::nextafter(std::sqrt(2.0), 2.0));
    x.push_back(1.0);
    // Zero must give minus infinity, -1 and NaN must give NaN, and 1e-320 is subnormal. The
    // ordinary 5.0 follows them to show that special values do not disturb their neighbours.
    const double specials[] = {0.0, -1.0, 1e-320, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 5.0};
    x.insert(x.end(), std::begin(specials), std::end(specials));
    auto y = x;
    // Works in place, so `x` keeps the arguments for the reference.
    tarvik::platform::Log10Plus(y.data(), y.size(), 0.25);
    for (size_t k = 0; k < x.size(); ++k) {
        double want = std::log10(x[k]) + 0.25;
        // NaN equals nothing and infinities have no useful difference, so both are sorted out
        // before the tolerance check.
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(y[k])) << x[k];
        } else if (std::isinf(want)) {
            ASSERT_EQ(y[k], want) << x[k];
        } else {
            // Absolute error below magnitude 1, relative above it: a result near -300 may be off
            // by 1.2e-13.
            ASSERT_NEAR(y[k], want, 4e-16 * std::max(1.0, std::fabs(want))) << x[k];
        }
    }
    std::vector<float> f = {1e-30f, 0.3f, 1.0f, 7.5f, 3e30f}, g(f.size());
    // The float form writes to a second array. Its result must equal the double-precision
    // logarithm plus offset, rounded once to float.
    tarvik::platform::Log10Plus(f.data(), g.data(), f.size(), -1.0);
    for (size_t k = 0; k < f.size(); ++k)
        EXPECT_EQ(g[k], static_cast<float>(std::log10(static_cast<double>(f[k])) - 1.0)) << f[k];
}

}  // namespace
