#include "platform/vector_ops.h"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarvik::platform {

void SquaredMagnitudesPlus(const double *in, double *out, size_t n, double add) {
    for (size_t k = 0; k < n; ++k) out[k] = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1] + add;
}

void SquaredMagnitudesPlus(const float *in, float *out, size_t n, float add) {
    for (size_t k = 0; k < n; ++k) out[k] = in[2 * k] * in[2 * k] + in[2 * k + 1] * in[2 * k + 1] + add;
}

namespace {

// log10 of two positive normal doubles at once. x = 2^e·m with m in [√½, √2);
// ln m = 2·atanh(f), f = (m-1)/(m+1), |f| <= 0.1716, summed as an odd series in f
// to 11 terms (the next term is below 1e-17 of the result). About 2 ulp.
inline __m128d Log10Pair(__m128d x) {
    const __m128i bits = _mm_castpd_si128(x);
    // Biased exponent as a double: put the 11 exponent bits into the mantissa of 2^52.
    const __m128i expBits = _mm_srli_epi64(bits, 52);
    const __m128d two52 = _mm_castsi128_pd(_mm_set1_epi64x(0x4330000000000000LL));
    __m128d e = _mm_sub_pd(_mm_or_pd(_mm_castsi128_pd(expBits), two52), two52);
    e = _mm_sub_pd(e, _mm_set1_pd(1023.0));
    // Mantissa in [1, 2).
    __m128d m = _mm_or_pd(_mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x000FFFFFFFFFFFFFLL))), _mm_set1_pd(1.0));
    const __m128d big = _mm_cmpgt_pd(m, _mm_set1_pd(M_SQRT2));
    m = _mm_sub_pd(m, _mm_and_pd(big, _mm_mul_pd(m, _mm_set1_pd(0.5))));  // m/2 where above √2
    e = _mm_add_pd(e, _mm_and_pd(big, _mm_set1_pd(1.0)));
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d f = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one));
    const __m128d s = _mm_mul_pd(f, f);
    // 2/1 + 2/3 s + ... + 2/21 s^10 by Estrin's scheme (short dependency chains).
    auto c = [](double v) { return _mm_set1_pd(v); };
    auto madd = [](__m128d a, __m128d b, __m128d c) { return _mm_add_pd(_mm_mul_pd(a, b), c); };
    const __m128d s2 = _mm_mul_pd(s, s), s4 = _mm_mul_pd(s2, s2);
    const __m128d q0 = madd(c(2.0 / 3), s, c(2.0)), q1 = madd(c(2.0 / 7), s, c(2.0 / 5));
    const __m128d q2 = madd(c(2.0 / 11), s, c(2.0 / 9)), q3 = madd(c(2.0 / 15), s, c(2.0 / 13));
    const __m128d q4 = madd(c(2.0 / 19), s, c(2.0 / 17));
    const __m128d r0 = madd(q1, s2, q0), r1 = madd(q3, s2, q2), r2 = madd(c(2.0 / 21), s2, q4);
    const __m128d p = madd(madd(r2, s4, r1), s4, r0);
    const __m128d lnm = _mm_mul_pd(p, f);
    // ln x = e·ln2 + ln m, with ln2 in two parts so that e·ln2hi is exact.
    const __m128d ln2hi = _mm_set1_pd(6.93147180369123816490e-01), ln2lo = _mm_set1_pd(1.90821492927058770002e-10);
    const __m128d lnx = _mm_add_pd(_mm_mul_pd(e, ln2hi), _mm_add_pd(_mm_mul_pd(e, ln2lo), lnm));
    return _mm_mul_pd(lnx, _mm_set1_pd(0.43429448190325182765));  // 1/ln 10
}

inline bool Normal(double v) { return v >= DBL_MIN && v <= DBL_MAX; }

}  // namespace

void Log10Plus(double *x, size_t n, double add) {
    const __m128d a = _mm_set1_pd(add);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {  // four independent pairs keep the units busy
        bool normal = true;
        for (int i = 0; i < 8; ++i) normal &= Normal(x[k + i]);
        if (!normal) break;
        const __m128d y0 = Log10Pair(_mm_loadu_pd(x + k)), y1 = Log10Pair(_mm_loadu_pd(x + k + 2));
        const __m128d y2 = Log10Pair(_mm_loadu_pd(x + k + 4)), y3 = Log10Pair(_mm_loadu_pd(x + k + 6));
        _mm_storeu_pd(x + k, _mm_add_pd(y0, a));
        _mm_storeu_pd(x + k + 2, _mm_add_pd(y1, a));
        _mm_storeu_pd(x + k + 4, _mm_add_pd(y2, a));
        _mm_storeu_pd(x + k + 6, _mm_add_pd(y3, a));
    }
    for (; k + 2 <= n; k += 2) {
        if (Normal(x[k]) && Normal(x[k + 1])) {
            _mm_storeu_pd(x + k, _mm_add_pd(Log10Pair(_mm_loadu_pd(x + k)), a));
        } else {  // zero, negative, subnormal, infinite or not a number: the library function
            x[k] = std::log10(x[k]) + add;
            x[k + 1] = std::log10(x[k + 1]) + add;
        }
    }
    for (; k < n; ++k) x[k] = std::log10(x[k]) + add;
}

void Log10Plus(const float *in, float *out, size_t n, double add) {
    const __m128d a = _mm_set1_pd(add);
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const double v0 = in[k], v1 = in[k + 1];
        if (Normal(v0) && Normal(v1)) {
            double r[2];
            _mm_storeu_pd(r, _mm_add_pd(Log10Pair(_mm_set_pd(v1, v0)), a));
            out[k] = static_cast<float>(r[0]);
            out[k + 1] = static_cast<float>(r[1]);
        } else {
            out[k] = static_cast<float>(std::log10(v0) + add);
            out[k + 1] = static_cast<float>(std::log10(v1) + add);
        }
    }
    for (; k < n; ++k) out[k] = static_cast<float>(std::log10(static_cast<double>(in[k])) + add);
}

}  // namespace tarvik::platform
