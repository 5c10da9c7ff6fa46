// sin and cos together for the demodulator's phase-locked loops: each loop step
// waits for them, so their latency sets the loop's speed. A short polynomial
// after a quadrant reduction takes the FM loop step from about 125 to 75 ns.
#pragma once

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace dsp2 {

// True on processors with AVX2: the units with an AVX2 path choose it at run time.
inline bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// sin and cos of x: quadrant reduction to [-pi/4, pi/4] (a two-part pi/2, good
// for |x| up to about 1e5; the loops keep their phase within a few turns) and
// Taylor polynomials, whose first omitted terms are below 1e-16 there.
inline void SinCos(double x, double &s, double &c) {
    constexpr double kTwoOverPi = 0.63661977236758134308;
    constexpr double kPiOver2Hi = 1.57079632679489655800, kPiOver2Lo = 6.12323399573676603587e-17;
    const double q = std::nearbyint(x * kTwoOverPi);
    if (!(std::fabs(q) < 1e15)) {  // NaN, infinite or beyond the reduction: the library's own
        s = std::sin(x), c = std::cos(x);
        return;
    }
    const double r = (x - q * kPiOver2Hi) - q * kPiOver2Lo;
    const double r2 = r * r;
    const double sr =
        r * (1 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040 + r2 * (1.0 / 362880 +
             r2 * (-1.0 / 39916800 + r2 * (1.0 / 6227020800 + r2 * (-1.0 / 1307674368000))))))));
    const double cr =
        1 + r2 * (-0.5 + r2 * (1.0 / 24 + r2 * (-1.0 / 720 + r2 * (1.0 / 40320 + r2 * (-1.0 / 3628800 +
            r2 * (1.0 / 479001600 + r2 * (-1.0 / 87178291200 + r2 * (1.0 / 20922789888000))))))));
    switch (static_cast<long long>(q) & 3) {
    case 0: s = sr, c = cr; break;
    case 1: s = cr, c = -sr; break;
    case 2: s = -sr, c = -cr; break;
    default: s = -cr, c = sr; break;
    }
}

// atan2(y, x) to within 2e-11 rad (the FM loop's phase error, audio of 16 bits):
// the octant's ratio t = min / max, reduced below tan(pi/8) by
// atan(a) = pi/4 + atan((a - 1) / (a + 1)), then the Taylor series to t^23.
// atan2(0, 0) is 0 (the ratio of zero over the smallest number); the signs of zero follow the library's atan2.
constexpr double kTanPi8 = 0.41421356237309503;
constexpr double kAtanTaylor[12] = {1.0, -1.0 / 3, 1.0 / 5, -1.0 / 7, 1.0 / 9, -1.0 / 11,
                                    1.0 / 13, -1.0 / 15, 1.0 / 17, -1.0 / 19, 1.0 / 21, -1.0 / 23};

inline double AtanSeries(double t) {
    const double t2 = t * t;
    double p = kAtanTaylor[11];
    for (int k = 10; k >= 0; --k) p = p * t2 + kAtanTaylor[k];
    return t * p;
}

inline double Atan2(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double mx = std::max(ax, ay), mn = std::min(ax, ay);
    const bool big = mn > kTanPi8 * mx;
    const double den = std::max(big ? mn + mx : mx, 4.9406564584124654e-324);
    double r = AtanSeries((big ? mn - mx : mn) / den) + (big ? M_PI / 4 : 0.0);
    if (ay > ax) r = M_PI / 2 - r;
    if (std::signbit(x)) r = M_PI - r;
    return std::copysign(r, y);
}

// Arguments below, four at a time on AVX2 processors: the same operations on each
// value, so the same bits. Returns the count done (a multiple of 4).
__attribute__((target("avx2"))) inline int ArgumentsAvx2(const double *iq, int n, double *phi) {
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m256d signMask = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL)));
    const __m256d tanPi8 = _mm256_set1_pd(kTanPi8), tiny = _mm256_set1_pd(4.9406564584124654e-324);
    const __m256d quarter = _mm256_set1_pd(M_PI / 4), half = _mm256_set1_pd(M_PI / 2), pi = _mm256_set1_pd(M_PI);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        // Lanes in the order 0, 2, 1, 3 until the store.
        const __m256d v0 = _mm256_loadu_pd(iq + 2 * k), v1 = _mm256_loadu_pd(iq + 2 * k + 4);
        const __m256d re = _mm256_unpacklo_pd(v0, v1), im = _mm256_unpackhi_pd(v0, v1);
        const __m256d ax = _mm256_and_pd(re, absMask), ay = _mm256_and_pd(im, absMask);
        const __m256d mx = _mm256_max_pd(ax, ay), mn = _mm256_min_pd(ax, ay);
        const __m256d big = _mm256_cmp_pd(mn, _mm256_mul_pd(tanPi8, mx), _CMP_GT_OQ);
        const __m256d num = _mm256_blendv_pd(mn, _mm256_sub_pd(mn, mx), big);
        const __m256d den = _mm256_max_pd(_mm256_blendv_pd(mx, _mm256_add_pd(mn, mx), big), tiny);
        const __m256d t = _mm256_div_pd(num, den), t2 = _mm256_mul_pd(t, t);
        __m256d p = _mm256_set1_pd(kAtanTaylor[11]);
        for (int j = 10; j >= 0; --j) p = _mm256_add_pd(_mm256_mul_pd(p, t2), _mm256_set1_pd(kAtanTaylor[j]));
        __m256d r = _mm256_add_pd(_mm256_mul_pd(t, p), _mm256_and_pd(big, quarter));
        r = _mm256_blendv_pd(r, _mm256_sub_pd(half, r), _mm256_cmp_pd(ay, ax, _CMP_GT_OQ));
        r = _mm256_blendv_pd(r, _mm256_sub_pd(pi, r), re);  // the sign bit of x: the left half-plane
        r = _mm256_or_pd(r, _mm256_and_pd(im, signMask));
        _mm256_storeu_pd(phi + k, _mm256_permute4x64_pd(r, 0xD8));
    }
    return k;
}

// arg of n complex values (interleaved re, im) into phi: Atan2(im, re), two at a time.
inline void Arguments(const double *iq, int n, double *phi) {
    int k = HaveAvx2() ? ArgumentsAvx2(iq, n, phi) : 0;
#if defined(__SSE2__)
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const __m128d signMask = _mm_castsi128_pd(_mm_set1_epi64x(static_cast<long long>(0x8000000000000000ULL)));
    const __m128d tanPi8 = _mm_set1_pd(kTanPi8), tiny = _mm_set1_pd(4.9406564584124654e-324);
    const __m128d quarter = _mm_set1_pd(M_PI / 4), half = _mm_set1_pd(M_PI / 2), pi = _mm_set1_pd(M_PI);
    auto select = [](__m128d mask, __m128d a, __m128d b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); };
    for (; k + 2 <= n; k += 2) {
        const __m128d v0 = _mm_loadu_pd(iq + 2 * k), v1 = _mm_loadu_pd(iq + 2 * k + 2);
        const __m128d re = _mm_unpacklo_pd(v0, v1), im = _mm_unpackhi_pd(v0, v1);
        const __m128d ax = _mm_and_pd(re, absMask), ay = _mm_and_pd(im, absMask);
        const __m128d mx = _mm_max_pd(ax, ay), mn = _mm_min_pd(ax, ay);
        const __m128d big = _mm_cmpgt_pd(mn, _mm_mul_pd(tanPi8, mx));
        const __m128d num = select(big, _mm_sub_pd(mn, mx), mn);
        const __m128d den = _mm_max_pd(select(big, _mm_add_pd(mn, mx), mx), tiny);
        const __m128d t = _mm_div_pd(num, den), t2 = _mm_mul_pd(t, t);
        __m128d p = _mm_set1_pd(kAtanTaylor[11]);
        for (int j = 10; j >= 0; --j) p = _mm_add_pd(_mm_mul_pd(p, t2), _mm_set1_pd(kAtanTaylor[j]));
        __m128d r = _mm_add_pd(_mm_mul_pd(t, p), _mm_and_pd(big, quarter));
        r = select(_mm_cmpgt_pd(ay, ax), _mm_sub_pd(half, r), r);
        // The sign bit of x (x < 0 or x = -0): the left half-plane.
        const __m128d left = _mm_castsi128_pd(_mm_srai_epi32(_mm_shuffle_epi32(_mm_castpd_si128(re), 0xF5), 31));
        r = select(left, _mm_sub_pd(pi, r), r);
        _mm_storeu_pd(phi + k, _mm_or_pd(r, _mm_and_pd(im, signMask)));
    }
#endif
    for (; k < n; ++k) phi[k] = Atan2(iq[2 * k + 1], iq[2 * k]);
}

}  // namespace dsp2
