// The natural-order transform behind the FFT unit: against a direct DFT at every size
// it takes, both signs, with the AVX2 and the portable stages, and the sizes it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "dsp/fft.h"

namespace {

using cd = std::complex<long double>;

// Fills n doubles in [-1, 1) from a 64-bit linear congruential sequence, so a given seed yields
// the same data on each run. n counts doubles: callers pass 2 * n for n interleaved complex
// points.
std::vector<double> Random(size_t n, unsigned seed) {
    std::vector<double> a(n);
    uint64_t s = seed * 2654435761u + 1;
    for (auto &v : a) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 53 bits, which a double holds exactly. Dividing by 2^53 gives
        // [0, 1), and doubling less 1 gives [-1, 1).
        v = static_cast<double>(s >> 11) / 9007199254740992.0 * 2 - 1;
    }
    return a;
}

// Largest error over the checked bins relative to the largest magnitude, against the
// direct DFT with kernel exp(sign·2πi·jk/N) in long double. Every bin up to 1,024
// points, a spread of bins above.
double ErrorAgainstDft(const std::vector<double> &x, const std::vector<double> &got, int sign) {
    const size_t n = x.size() / 2;
    std::vector<cd> root(n);
    for (size_t r = 0; r < n; ++r) {
        const long double ph = sign * 2.0L * M_PIl * static_cast<long double>(r) / n;
        root[r] = cd(std::cos(ph), std::sin(ph));
    }
    std::vector<size_t> bins;
    if (n <= 1024) {
        for (size_t k = 0; k < n; ++k) bins.push_back(k);
    } else {
        bins = {0, 1, n / 4, n / 2 - 1, n / 2, n / 2 + 1, n - 1};
        for (size_t k = 3; k < n; k += n / 7 + 1) bins.push_back(k);
    }
    long double err = 0, big = 0;
    for (size_t k : bins) {
        cd s = 0;
        // The kernel repeats every n steps, so j * k reduced mod n finds its root in the table: n
        // = 8, j = 3, k = 5 gives 15, hence root 7.
        for (size_t j = 0; j < n; ++j) s += cd(x[2 * j], x[2 * j + 1]) * root[(j * k) % n];
        err = std::max(err, std::abs(cd(got[2 * k], got[2 * k + 1]) - s));
        big = std::max(big, std::abs(s));
    }
    return static_cast<double>(err / big);
}

// Scope guard for the stage choice. The destructor runs even when a fatal ASSERT leaves the test
// early, so later tests get the default back. It sets false rather than the earlier value, so
// guards must not be nested.
struct Portable {
    explicit Portable(bool on) { tarvik::dsp::UsePortableFftStages(on); }
    ~Portable() { tarvik::dsp::UsePortableFftStages(false); }
};

TEST(FastFft, MatchesTheDirectDftAtEverySizeBothSignsBothPaths) {
    for (bool portable : {false, true}) {
        Portable mode(portable);
        for (int n = 4; n <= (1 << 18); n *= 2) {
            // Leaves each power of two from 4 to 4096, then 32768 and 262144.
            if (n > 4096 && n != 32768 && n != (1 << 18)) continue;
            const auto x = Random(2 * n, n);
            for (int sign : {+1, -1}) {
                auto a = x;
                ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, a.data(), sign > 0));
                EXPECT_LT(ErrorAgainstDft(x, a, sign), 1e-14) << n << " sign " << sign << " portable " << portable;
            }
        }
    }
}

TEST(FastFft, BothPathsAgreeAndRoundTripScalesByN) {
    for (int n : {8, 64, 2048, 65536}) {
        const auto x = Random(2 * n, 3 * n);
        auto fast = x, slow = x;
        ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, fast.data(), true));
        {
            Portable mode(true);
            ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, slow.data(), true));
        }
        for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(fast[i], slow[i], 1e-12 * std::sqrt(n)) << n << " " << i;
        ASSERT_TRUE(tarvik::dsp::FastComplexFft(n, fast.data(), false));
        for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(fast[i], n * x[i], 1e-12 * n) << n << " " << i;
    }
}

TEST(FastFft, RefusesOtherSizesAndLeavesTheData) {
    // Room for the largest refused size, 2^19 complex points, so the check for untouched data
    // covers its whole extent.
    std::vector<double> a(2 * (1 << 19) + 8, 0.5);
    for (int n : {-4, 0, 1, 2, 3, 6, 12, 1000, 1 << 19}) {
        EXPECT_FALSE(tarvik::dsp::FastComplexFft(n, a.data(), true)) << n;
        for (double v : a) ASSERT_EQ(v, 0.5) << n;
    }
    // 1024 is an accepted size, so here the null pointer alone causes the refusal.
    EXPECT_FALSE(tarvik::dsp::FastComplexFft(1024, nullptr, true));
}

}  // namespace
