// In-place radix-4 complex FFT on interleaved (real, imaginary) arrays, and the
// post-processing step of a real transform, templated on the sample type.
//
// Conventions (n counts scalars, so an array of n values holds N = n/2 points):
//   - Twiddles: MakeTwiddles(nw = N/2, ip, w) fills w[0..nw-1] with exp(+2πi·c/N),
//     c = 0..N/4-1, as (cos, sin) pairs, then puts the pairs in bit-reversed order.
//     ip[0] = nw and ip[1] = 1 mark the table as built.
//   - BitReverse(n, ip, a) permutes the N points into bit-reversed order;
//     BitReverseConj also conjugates them. ip is not used by the permutation
//     (callers pass their work area; nothing is written to it).
//   - ForwardButterflies(n, a, w) on bit-reversed data gives X[k] = Σ x[j]·exp(+2πi·jk/N)
//     in natural order, unscaled. BackwardButterflies gives the conjugate of that
//     result, so BitReverseConj + BackwardButterflies is X[k] = Σ x[j]·exp(-2πi·jk/N).
//   - The butterflies run as radix-4 stages over point distances D = 1, 4, 16, ...
//     (FirstStage is D = 1, MiddleStage(l) is D = l/2 for l counted in scalars), then a
//     last radix-4 stage when 4D = N, else a radix-2 stage. Stage t of the blocks of
//     4D points takes its twiddle from table pair t, which is why the table is stored
//     bit-reversed.
//   - MakeCosTable(nc, ip, c) and RealPostProcess(n, a, nc, c) turn the N/2-point
//     complex transform of a real sequence of n values (even samples in the real parts)
//     into its transform X[k] for 1 <= k < n/2, slot k = (a[2k], a[2k+1]).
// Sizes: n must be a power of two of at least 4 (smaller or other sizes do nothing);
// w must hold nw = n/2 values made by MakeTwiddles(n/2).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik::dsp {

inline bool IsPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The fast transform in natural order (dsp/fft_stockham.cpp): points complex values,
// interleaved, in place, 4 <= points <= 2^18 and a power of two. positive gives
// X[k] = Σ x[j]·exp(+2πi·jk/N) (the unit's forward transform), otherwise exp(-2πi·jk/N);
// unscaled. Returns false, leaving the data as it was, for any other size or when
// memory for its tables or its per-thread work buffer could not be had.
bool FastComplexFft(int points, double *a, bool positive);

// Runs FastComplexFft's portable stages even where AVX2 is present (for tests that
// compare the two).
void UsePortableFftStages(bool on);

// The twiddle step: π/4 over nwh. The single-precision tables use the constant
// 0.7853982 at single precision, as the float unit always has.
template <class T>
inline T QuarterPi() {
    return static_cast<T>(M_PI / 4);
}
template <>
inline float QuarterPi<float>() {
    return 0.7853982f;
}

// Bytes with their bits reversed.
struct ReversedBytes {
    uint8_t v[256];
    constexpr ReversedBytes() : v() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
            v[i] = static_cast<uint8_t>(r);
        }
    }
};
inline constexpr ReversedBytes kReversedBytes{};

template <class T>
void BitReverse(int n, int *, T *a, bool conjugate = false) {
    if (n < 4 || !IsPowerOfTwo(n)) {
        if (conjugate && n >= 2) a[1] = -a[1];
        return;
    }
    const uint32_t points = static_cast<uint32_t>(n) / 2;
    int bits = 0;
    while ((1u << bits) < points) ++bits;
    const uint8_t *r = kReversedBytes.v;
    for (uint32_t i = 1; i < points; ++i) {
        const uint32_t full = (static_cast<uint32_t>(r[i & 255]) << 24) | (static_cast<uint32_t>(r[(i >> 8) & 255]) << 16) |
                              (static_cast<uint32_t>(r[(i >> 16) & 255]) << 8) | r[i >> 24];
        const uint32_t j = full >> (32 - bits);
        if (i < j) {  // swap the two points whole
            T x[2], y[2];
            std::memcpy(x, a + 2 * i, sizeof x);
            std::memcpy(y, a + 2 * j, sizeof y);
            std::memcpy(a + 2 * i, y, sizeof y);
            std::memcpy(a + 2 * j, x, sizeof x);
        }
    }
    if (conjugate)
        for (uint32_t i = 0; i < points; ++i) a[2 * i + 1] = -a[2 * i + 1];
}

template <class T>
void MakeTwiddles(int nw, int *ip, T *w) {
    ip[0] = nw;
    ip[1] = 1;
    if (nw <= 2) {
        if (nw >= 2) w[0] = 1, w[1] = 0;
        return;
    }
    const int nwh = nw >> 1;
    const T delta = QuarterPi<T>() / static_cast<T>(nwh);
    w[0] = 1;
    w[1] = 0;
    w[nwh] = std::cos(delta * static_cast<T>(nwh));
    w[nwh + 1] = w[nwh];
    for (int j = 2; j < nwh; j += 2) {
        const T c = std::cos(delta * static_cast<T>(j)), s = std::sin(delta * static_cast<T>(j));
        w[j] = c;
        w[j + 1] = s;
        w[nw - j] = s;
        w[nw - j + 1] = c;
    }
    BitReverse(nw, ip + 2, w);
}

template <class T>
void MakeCosTable(int nc, int *ip, T *c) {
    ip[1] = nc;
    if (nc <= 1) return;
    const int nch = nc >> 1;
    const T delta = QuarterPi<T>() / static_cast<T>(nch);
    c[0] = std::cos(delta * static_cast<T>(nch));
    c[nch] = static_cast<T>(0.5) * c[0];
    for (int j = 1; j < nch; ++j) {
        c[j] = static_cast<T>(0.5) * std::cos(delta * static_cast<T>(j));
        c[nc - j] = static_cast<T>(0.5) * std::sin(delta * static_cast<T>(j));
    }
}

// One radix-4 stage over point distance D (see above). For block t the twiddle is
// W = table pair t, with W² and W³ formed from it; inside a block the four points
// p, p+D, p+2D, p+3D become
//   a0+a1+a2+a3,  (a0-a1+i(a2-a3))·W,  (a0+a1-a2-a3)·W²,  (a0-a1-i(a2-a3))·W³.
template <class T>
void Radix4Stage(int n, int D, T *a, const T *w);

template <class T>
void Radix4StageScalar(int n, int D, T *a, const T *w) {
    const int points = n / 2, blocks = points / (4 * D);
    for (int t = 0; t < blocks; ++t) {
        const T w1r = w[2 * t], w1i = w[2 * t + 1];
        const T w2r = w1r * w1r - w1i * w1i, w2i = 2 * w1r * w1i;
        const T w3r = w2r * w1r - w2i * w1i, w3i = w2r * w1i + w2i * w1r;
        T *b = a + 2 * (4 * D * t);
        for (int j = 0; j < D; ++j) {
            T *p0 = b + 2 * j, *p1 = p0 + 2 * D, *p2 = p1 + 2 * D, *p3 = p2 + 2 * D;
            const T s01r = p0[0] + p1[0], s01i = p0[1] + p1[1];
            const T d01r = p0[0] - p1[0], d01i = p0[1] - p1[1];
            const T s23r = p2[0] + p3[0], s23i = p2[1] + p3[1];
            const T d23r = p2[0] - p3[0], d23i = p2[1] - p3[1];
            p0[0] = s01r + s23r;
            p0[1] = s01i + s23i;
            T xr = d01r - d23i, xi = d01i + d23r;  // a0-a1 + i(a2-a3)
            p1[0] = xr * w1r - xi * w1i;
            p1[1] = xr * w1i + xi * w1r;
            xr = s01r - s23r, xi = s01i - s23i;
            p2[0] = xr * w2r - xi * w2i;
            p2[1] = xr * w2i + xi * w2r;
            xr = d01r + d23i, xi = d01i - d23r;  // a0-a1 - i(a2-a3)
            p3[0] = xr * w3r - xi * w3i;
            p3[1] = xr * w3i + xi * w3r;
        }
    }
}


#if defined(__SSE2__)
// The double-precision stages with one complex value per SSE2 register: the same
// arithmetic as the scalar code, two lanes at a time.
namespace sse {
inline __m128d TimesI(__m128d v) {  // i·(x + iy) = -y + ix
    return _mm_xor_pd(_mm_shuffle_pd(v, v, 1), _mm_set_pd(0.0, -0.0));
}
struct Twiddle {
    __m128d re, im;  // [wr, wr] and [-wi, wi]
    Twiddle(double wr, double wi) : re(_mm_set1_pd(wr)), im(_mm_set_pd(wi, -wi)) {}
};
inline __m128d Mul(__m128d v, const Twiddle &w) {
    return _mm_add_pd(_mm_mul_pd(v, w.re), _mm_mul_pd(_mm_shuffle_pd(v, v, 1), w.im));
}
inline void Radix4Stage(int n, int D, double *a, const double *w) {
    const int points = n / 2, blocks = points / (4 * D);
    for (int t = 0; t < blocks; ++t) {
        const double w1r = w[2 * t], w1i = w[2 * t + 1];
        const double w2r = w1r * w1r - w1i * w1i, w2i = 2 * w1r * w1i;
        const double w3r = w2r * w1r - w2i * w1i, w3i = w2r * w1i + w2i * w1r;
        const Twiddle W1(w1r, w1i), W2(w2r, w2i), W3(w3r, w3i);
        double *b = a + 2 * (4 * D * t);
        for (int j = 0; j < D; ++j) {
            double *p0 = b + 2 * j, *p1 = p0 + 2 * D, *p2 = p1 + 2 * D, *p3 = p2 + 2 * D;
            const __m128d a0 = _mm_loadu_pd(p0), a1 = _mm_loadu_pd(p1), a2 = _mm_loadu_pd(p2), a3 = _mm_loadu_pd(p3);
            const __m128d s01 = _mm_add_pd(a0, a1), d01 = _mm_sub_pd(a0, a1);
            const __m128d s23 = _mm_add_pd(a2, a3), id23 = TimesI(_mm_sub_pd(a2, a3));
            _mm_storeu_pd(p0, _mm_add_pd(s01, s23));
            _mm_storeu_pd(p1, Mul(_mm_add_pd(d01, id23), W1));
            _mm_storeu_pd(p2, Mul(_mm_sub_pd(s01, s23), W2));
            _mm_storeu_pd(p3, Mul(_mm_sub_pd(d01, id23), W3));
        }
    }
}
inline void LastStage(int n, int l, double *a, bool conjugate) {
    const __m128d flip = conjugate ? _mm_set_pd(-0.0, 0.0) : _mm_setzero_pd();  // negates the imaginary lane
    if (4 * l == n) {
        for (int j = 0; j < l; j += 2) {
            double *p0 = a + j, *p1 = p0 + l, *p2 = p1 + l, *p3 = p2 + l;
            const __m128d a0 = _mm_loadu_pd(p0), a1 = _mm_loadu_pd(p1), a2 = _mm_loadu_pd(p2), a3 = _mm_loadu_pd(p3);
            const __m128d s01 = _mm_add_pd(a0, a1), d01 = _mm_sub_pd(a0, a1);
            const __m128d s23 = _mm_add_pd(a2, a3), id23 = TimesI(_mm_sub_pd(a2, a3));
            _mm_storeu_pd(p0, _mm_xor_pd(_mm_add_pd(s01, s23), flip));
            _mm_storeu_pd(p1, _mm_xor_pd(_mm_add_pd(d01, id23), flip));
            _mm_storeu_pd(p2, _mm_xor_pd(_mm_sub_pd(s01, s23), flip));
            _mm_storeu_pd(p3, _mm_xor_pd(_mm_sub_pd(d01, id23), flip));
        }
    } else {
        for (int j = 0; j < l; j += 2) {
            double *p0 = a + j, *p1 = p0 + l;
            const __m128d a0 = _mm_loadu_pd(p0), a1 = _mm_loadu_pd(p1);
            _mm_storeu_pd(p0, _mm_xor_pd(_mm_add_pd(a0, a1), flip));
            _mm_storeu_pd(p1, _mm_xor_pd(_mm_sub_pd(a0, a1), flip));
        }
    }
}
}  // namespace sse
#endif

template <class T>
void Radix4Stage(int n, int D, T *a, const T *w) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
        sse::Radix4Stage(n, D, a, w);
        return;
    }
#endif
    Radix4StageScalar(n, D, a, w);
}

template <class T>
void FirstStage(int n, T *a, const T *w) {
    if (n >= 8 && IsPowerOfTwo(n)) Radix4Stage(n, 1, a, w);
}

template <class T>
void MiddleStage(int n, int l, T *a, const T *w) {
    if (n >= 8 && IsPowerOfTwo(n) && l >= 2 && IsPowerOfTwo(l) && 4 * static_cast<int64_t>(l) <= n)
        Radix4Stage(n, l / 2, a, w);
}

// The last stage (no twiddles) on point distance D = l/2, conjugating the output
// when `conjugate` is set.
template <class T>
void LastStage(int n, int l, T *a, bool conjugate) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double>) {
        sse::LastStage(n, l, a, conjugate);
        return;
    }
#endif
    const T s = conjugate ? T(-1) : T(1);
    if (4 * l == n) {
        for (int j = 0; j < l; j += 2) {
            T *p0 = a + j, *p1 = p0 + l, *p2 = p1 + l, *p3 = p2 + l;
            const T s01r = p0[0] + p1[0], s01i = p0[1] + p1[1];
            const T d01r = p0[0] - p1[0], d01i = p0[1] - p1[1];
            const T s23r = p2[0] + p3[0], s23i = p2[1] + p3[1];
            const T d23r = p2[0] - p3[0], d23i = p2[1] - p3[1];
            p0[0] = s01r + s23r;
            p0[1] = s * (s01i + s23i);
            p1[0] = d01r - d23i;
            p1[1] = s * (d01i + d23r);
            p2[0] = s01r - s23r;
            p2[1] = s * (s01i - s23i);
            p3[0] = d01r + d23i;
            p3[1] = s * (d01i - d23r);
        }
    } else {
        for (int j = 0; j < l; j += 2) {
            T *p0 = a + j, *p1 = p0 + l;
            const T r = p0[0] - p1[0], i = p0[1] - p1[1];
            p0[0] += p1[0];
            p0[1] = s * (p0[1] + p1[1]);
            p1[0] = r;
            p1[1] = s * i;
        }
    }
}

template <class T>
void Butterflies(int n, T *a, const T *w, bool conjugate) {
    if (n < 4 || !IsPowerOfTwo(n)) {
        if (conjugate && n >= 2) a[1] = -a[1];
        return;
    }
    int l = 2;
    if (n > 8) {
        FirstStage(n, a, w);
        l = 8;
        while (4 * l < n) {
            MiddleStage(n, l, a, w);
            l *= 4;
        }
    }
    LastStage(n, l, a, conjugate);
}

template <class T>
void ForwardButterflies(int n, T *a, const T *w) {
    Butterflies(n, a, w, false);
}

template <class T>
void BackwardButterflies(int n, T *a, const T *w) {
    Butterflies(n, a, w, true);
}

// Slot k (1 <= k < n/4) and its mirror n/2 - k: X[k] = Z[k] - (wr + i·wi)(Z[k] - conj Z[n/2-k])
// with wr = 1/2 - sin(φ)/2, wi = cos(φ)/2, φ = 2πk/n, read from the cosine table.
template <class T>
void RealPostProcess(int n, T *a, int nc, const T *c) {
    if (n < 8 || !IsPowerOfTwo(n) || nc < 2) return;
    const int m = n >> 1;
    const int ks = 2 * nc / m;
    if (ks < 1) return;  // table too small for this length
    for (int j = 2, kk = 0; j < m; j += 2) {
        const int k = n - j;
        kk += ks;
        const T wkr = static_cast<T>(0.5) - c[nc - kk], wki = c[kk];
        const T xr = a[j] - a[k], xi = a[j + 1] + a[k + 1];
        const T yr = wkr * xr - wki * xi, yi = wkr * xi + wki * xr;
        a[j] -= yr;
        a[j + 1] -= yi;
        a[k] += yr;
        a[k + 1] -= yi;
    }
}

}  // namespace tarvik::dsp
