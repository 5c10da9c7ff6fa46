// sin and cos together for the demodulator's phase-locked loops: each loop step
// waits for them, so their latency sets the loop's speed. A short polynomial
// after a quadrant reduction takes the FM loop step from about 125 to 75 ns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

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

// W arguments from W interleaved complex values, in vectors of W doubles: the same
// operations on each value as Atan2, so every width gives the same bits. Inlined
// into the caller, whose instruction set decides the vectors' registers.
template <int W>
struct DoubleVector;
template <>
struct DoubleVector<2> {
    typedef double Vec __attribute__((vector_size(16)));
    typedef long long Mask __attribute__((vector_size(16)));
};
template <>
struct DoubleVector<4> {
    typedef double Vec __attribute__((vector_size(32)));
    typedef long long Mask __attribute__((vector_size(32)));
};

template <int W>
__attribute__((always_inline)) inline void ArgumentsOfVector(const double *iq, double *phi) {
    using Vec = typename DoubleVector<W>::Vec;
    using Mask = typename DoubleVector<W>::Mask;
    Vec v0, v1, re, im;
    std::memcpy(&v0, iq, sizeof v0);
    std::memcpy(&v1, iq + W, sizeof v1);
    // __builtin_shufflevector: GCC 12 and clang both have it (the fuzz builds use clang).
    if constexpr (W == 2) {
        re = __builtin_shufflevector(v0, v1, 0, 2), im = __builtin_shufflevector(v0, v1, 1, 3);
    } else {
        re = __builtin_shufflevector(v0, v1, 0, 2, 4, 6), im = __builtin_shufflevector(v0, v1, 1, 3, 5, 7);
    }
    const Mask absBits = (Mask){} + 0x7FFFFFFFFFFFFFFFLL;
    const Vec ax = (Vec)((Mask)re & absBits), ay = (Vec)((Mask)im & absBits);
    const Vec mx = ax > ay ? ax : ay, mn = ax < ay ? ax : ay;
    const Mask big = mn > kTanPi8 * mx;
    const Vec num = big ? mn - mx : mn;
    const Vec sum = big ? mn + mx : mx;
    const Vec tiny = (Vec){} + 4.9406564584124654e-324;
    const Vec den = sum > tiny ? sum : tiny;
    const Vec t = num / den, t2 = t * t;
    Vec p = (Vec){} + kAtanTaylor[11];
    for (int j = 10; j >= 0; --j) p = p * t2 + kAtanTaylor[j];
    Vec r = t * p + (Vec)(big & (Mask)((Vec){} + M_PI / 4));
    r = ay > ax ? M_PI / 2 - r : r;
    r = (Mask)re < 0 ? M_PI - r : r;  // the sign bit of x (x < 0 or x = -0): the left half-plane
    r = (Vec)((Mask)r | ((Mask)im & ~absBits));
    std::memcpy(phi, &r, sizeof r);
}

__attribute__((target("avx2"))) inline int ArgumentsAvx2(const double *iq, int n, double *phi) {
    int k = 0;
    for (; k + 4 <= n; k += 4) ArgumentsOfVector<4>(iq + 2 * k, phi + k);
    return k;
}

// arg of n complex values (interleaved re, im) into phi: Atan2(im, re), four at a
// time on AVX2 processors, else two at a time.
inline void Arguments(const double *iq, int n, double *phi) {
    int k = HaveAvx2() ? ArgumentsAvx2(iq, n, phi) : 0;
    for (; k + 2 <= n; k += 2) ArgumentsOfVector<2>(iq + 2 * k, phi + k);
    for (; k < n; ++k) phi[k] = Atan2(iq[2 * k + 1], iq[2 * k]);
}

}  // namespace dsp2
