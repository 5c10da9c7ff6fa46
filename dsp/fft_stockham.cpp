// Complex double FFT in natural order: radix-4 Stockham stages (each reads one
// buffer and writes the other, so no bit reversal is needed), a radix-2 stage last
// for odd powers of two, twiddles precomputed per stage and shared by every caller
// of one size. With AVX2 and FMA (checked once at run time) two complex values go
// through each butterfly at a time; otherwise portable code runs the same stages.
//
// Stage with sub-length 4m and stride s (s·4m = N): for p < m and q < s,
//   a = x[q + s·p], b = x[q + s·(p+m)], c = x[q + s·(p+2m)], d = x[q + s·(p+3m)]
//   y[q + s·4p]     = (a + c) + (b + d)
//   y[q + s·(4p+1)] = ((a - c) ∓ i(b - d))·w^p
//   y[q + s·(4p+2)] = ((a + c) - (b + d))·w^2p
//   y[q + s·(4p+3)] = ((a - c) ± i(b - d))·w^3p,   w = exp(∓2πi/(4m))
// (upper signs for exp(-2πi·jk/N)). The last stage has m = 1 and reads and writes the
// same indices, so it runs in place.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARVIK_FFT_X86 1
#endif

#include "dsp/fft.h"

namespace tarvik::dsp {
namespace {

constexpr int kMaxLog2 = 18;  // FastComplexFft's largest size, 2^18 points

struct Stage {
    int m, s;
    const double *w1, *w2, *w3;  // m complex twiddles each, exp(-2πi·kp/(4m)); null when m = 1
};

struct Plan {
    int points = 0;
    int count = 0;           // stages
    bool radix2Last = false;  // the last stage is radix 2 (N an odd power of two)
    Stage stages[kMaxLog2];
    std::unique_ptr<double[]> twiddles;
};

std::atomic<const Plan *> gPlans[kMaxLog2 + 1];
std::mutex gPlanLock;

const Plan *MakePlan(int log2) {
    auto plan = std::make_unique<Plan>();
    const int n = 1 << log2;
    plan->points = n;
    size_t total = 0;
    int sub = n;
    while (sub >= 8) total += 3 * 2 * static_cast<size_t>(sub / 4), sub /= 4;
    plan->twiddles.reset(new (std::nothrow) double[total + 1]);
    if (!plan->twiddles) return nullptr;
    double *t = plan->twiddles.get();
    int s = 1;
    sub = n;
    while (sub >= 4) {
        Stage &st = plan->stages[plan->count++];
        st.m = sub / 4;
        st.s = s;
        st.w1 = st.w2 = st.w3 = nullptr;
        if (st.m > 1) {
            double *w[3] = {t, t + 2 * st.m, t + 4 * st.m};
            for (int k = 0; k < 3; ++k) {
                for (int p = 0; p < st.m; ++p) {
                    // The angle reduced to a whole number of steps of 2π/sub, so that
                    // every stage's twiddles are as accurate as the library's sin/cos.
                    const int64_t steps = static_cast<int64_t>(k + 1) * p % sub;
                    const double angle = -2.0 * M_PI * static_cast<double>(steps) / sub;
                    w[k][2 * p] = std::cos(angle);
                    w[k][2 * p + 1] = std::sin(angle);
                }
            }
            st.w1 = w[0];
            st.w2 = w[1];
            st.w3 = w[2];
            t += 6 * st.m;
        }
        sub /= 4;
        s *= 4;
    }
    if (sub == 2) {
        Stage &st = plan->stages[plan->count++];
        st.m = 1;
        st.s = n / 2;
        st.w1 = st.w2 = st.w3 = nullptr;
        plan->radix2Last = true;
    }
    return plan.release();
}

const Plan *PlanFor(int log2) {
    const Plan *p = gPlans[log2].load(std::memory_order_acquire);
    if (p != nullptr) return p;
    std::lock_guard<std::mutex> hold(gPlanLock);
    p = gPlans[log2].load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = MakePlan(log2);  // kept for the life of the process
        if (p != nullptr) gPlans[log2].store(p, std::memory_order_release);
    }
    return p;
}

// The work buffer of this thread (the stages alternate between it and the caller's
// array), grown as needed and kept.
double *Scratch(int points) {
    struct Buffer {
        double *p = nullptr;
        size_t size = 0;
        ~Buffer() { std::free(p); }
    };
    thread_local Buffer b;
    const size_t want = 2 * static_cast<size_t>(points);
    if (b.size < want) {
        std::free(b.p);
        b.p = static_cast<double *>(std::aligned_alloc(64, want * sizeof(double)));
        b.size = b.p ? want : 0;
    }
    return b.p;
}

// ---- portable stages ----------------------------------------------------------------

template <bool kPos>
inline void Twiddle(double &re, double &im, const double *w, int p) {
    if (w == nullptr) return;
    const double wr = w[2 * p], wi = kPos ? -w[2 * p + 1] : w[2 * p + 1];
    const double r = re * wr - im * wi;
    im = re * wi + im * wr;
    re = r;
}

template <bool kPos>
void Radix4Portable(const Stage &st, const double *x, double *y) {
    const int m = st.m, s = st.s;
    for (int p = 0; p < m; ++p) {
        for (int q = 0; q < s; ++q) {
            const double *a = x + 2 * (q + s * p), *b = a + 2 * s * m, *c = b + 2 * s * m, *d = c + 2 * s * m;
            const double apcr = a[0] + c[0], apci = a[1] + c[1], amcr = a[0] - c[0], amci = a[1] - c[1];
            const double bpdr = b[0] + d[0], bpdi = b[1] + d[1], bmdr = b[0] - d[0], bmdi = b[1] - d[1];
            // ∓i(b - d): -i·v = (vi, -vr) for exp(-), +i·v = (-vi, vr) for exp(+)
            const double jr = kPos ? -bmdi : bmdi, ji = kPos ? bmdr : -bmdr;
            double *o = y + 2 * (q + s * 4 * p);
            double r0 = apcr + bpdr, i0 = apci + bpdi;
            double r1 = amcr + jr, i1 = amci + ji;
            double r2 = apcr - bpdr, i2 = apci - bpdi;
            double r3 = amcr - jr, i3 = amci - ji;
            Twiddle<kPos>(r1, i1, st.w1, p);
            Twiddle<kPos>(r2, i2, st.w2, p);
            Twiddle<kPos>(r3, i3, st.w3, p);
            o[0] = r0, o[1] = i0;
            o[2 * s] = r1, o[2 * s + 1] = i1;
            o[4 * s] = r2, o[4 * s + 1] = i2;
            o[6 * s] = r3, o[6 * s + 1] = i3;
        }
    }
}

void Radix2Portable(const Stage &st, const double *x, double *y) {
    const int s = st.s;
    for (int q = 0; q < s; ++q) {
        const double ar = x[2 * q], ai = x[2 * q + 1], br = x[2 * (q + s)], bi = x[2 * (q + s) + 1];
        y[2 * q] = ar + br, y[2 * q + 1] = ai + bi;
        y[2 * (q + s)] = ar - br, y[2 * (q + s) + 1] = ai - bi;
    }
}

// ---- AVX2 stages: two complex values per register ----------------------------------
#if defined(TARVIK_FFT_X86)
#define TARVIK_AVX2 __attribute__((target("avx2,fma")))
#define TARVIK_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// v·(wr + i·wi) per complex lane (wr, wi duplicated over each lane), or v·conj(w).
template <bool kConj>
TARVIK_AVX2_INLINE __m256d Mul(__m256d v, __m256d wr, __m256d wi) {
    const __m256d t = _mm256_mul_pd(_mm256_permute_pd(v, 0x5), wi);
    return kConj ? _mm256_fmsubadd_pd(v, wr, t) : _mm256_fmaddsub_pd(v, wr, t);
}

// ∓i·v: -i·v = (vi, -vr) for exp(-), +i·v = (-vi, vr) for exp(+).
template <bool kPos>
TARVIK_AVX2_INLINE __m256d Rotate(__m256d v) {
    const __m256d sw = _mm256_permute_pd(v, 0x5);
    const __m256d neg = kPos ? _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0) : _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
    return _mm256_xor_pd(sw, neg);
}

struct Four {
    __m256d y0, y1, y2, y3;
};

template <bool kPos>
TARVIK_AVX2_INLINE Four Butterfly(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d apc = _mm256_add_pd(a, c), amc = _mm256_sub_pd(a, c);
    const __m256d bpd = _mm256_add_pd(b, d), j = Rotate<kPos>(_mm256_sub_pd(b, d));
    return {_mm256_add_pd(apc, bpd), _mm256_add_pd(amc, j), _mm256_sub_pd(apc, bpd), _mm256_sub_pd(amc, j)};
}

// First stage (s = 1, m >= 2): two values of p per register, twiddles loaded per p,
// outputs y[4p..4p+3] and y[4p+4..4p+7] put together from the four results.
template <bool kPos>
TARVIK_AVX2 void FirstAvx2(const Stage &st, const double *x, double *y) {
    const int m = st.m;
    for (int p = 0; p < m; p += 2) {
        const double *a = x + 2 * p;
        Four r = Butterfly<kPos>(_mm256_loadu_pd(a), _mm256_loadu_pd(a + 2 * m), _mm256_loadu_pd(a + 4 * m),
                                 _mm256_loadu_pd(a + 6 * m));
        const __m256d w1 = _mm256_loadu_pd(st.w1 + 2 * p), w2 = _mm256_loadu_pd(st.w2 + 2 * p),
                      w3 = _mm256_loadu_pd(st.w3 + 2 * p);
        r.y1 = Mul<kPos>(r.y1, _mm256_movedup_pd(w1), _mm256_permute_pd(w1, 0xF));
        r.y2 = Mul<kPos>(r.y2, _mm256_movedup_pd(w2), _mm256_permute_pd(w2, 0xF));
        r.y3 = Mul<kPos>(r.y3, _mm256_movedup_pd(w3), _mm256_permute_pd(w3, 0xF));
        double *o = y + 8 * p;
        _mm256_storeu_pd(o, _mm256_permute2f128_pd(r.y0, r.y1, 0x20));
        _mm256_storeu_pd(o + 4, _mm256_permute2f128_pd(r.y2, r.y3, 0x20));
        _mm256_storeu_pd(o + 8, _mm256_permute2f128_pd(r.y0, r.y1, 0x31));
        _mm256_storeu_pd(o + 12, _mm256_permute2f128_pd(r.y2, r.y3, 0x31));
    }
}

// Later stages (s >= 4 and even): one twiddle per p, broadcast over the q loop; m = 1
// has no twiddles and may run in place.
template <bool kPos, bool kTwiddles>
TARVIK_AVX2 void MiddleAvx2(const Stage &st, const double *x, double *y) {
    const int m = st.m, s = st.s;
    const size_t in = 2 * static_cast<size_t>(s) * m, out = 2 * static_cast<size_t>(s);
    for (int p = 0; p < m; ++p) {
        __m256d w1r, w1i, w2r, w2i, w3r, w3i;
        if (kTwiddles) {
            w1r = _mm256_broadcast_sd(st.w1 + 2 * p), w1i = _mm256_broadcast_sd(st.w1 + 2 * p + 1);
            w2r = _mm256_broadcast_sd(st.w2 + 2 * p), w2i = _mm256_broadcast_sd(st.w2 + 2 * p + 1);
            w3r = _mm256_broadcast_sd(st.w3 + 2 * p), w3i = _mm256_broadcast_sd(st.w3 + 2 * p + 1);
        }
        const double *a = x + 2 * static_cast<size_t>(s) * p;
        double *o = y + 8 * static_cast<size_t>(s) * p;
        for (int q = 0; q < s; q += 2) {
            Four r = Butterfly<kPos>(_mm256_loadu_pd(a + 2 * q), _mm256_loadu_pd(a + in + 2 * q),
                                     _mm256_loadu_pd(a + 2 * in + 2 * q), _mm256_loadu_pd(a + 3 * in + 2 * q));
            if (kTwiddles) {
                r.y1 = Mul<kPos>(r.y1, w1r, w1i);
                r.y2 = Mul<kPos>(r.y2, w2r, w2i);
                r.y3 = Mul<kPos>(r.y3, w3r, w3i);
            }
            _mm256_storeu_pd(o + 2 * q, r.y0);
            _mm256_storeu_pd(o + out + 2 * q, r.y1);
            _mm256_storeu_pd(o + 2 * out + 2 * q, r.y2);
            _mm256_storeu_pd(o + 3 * out + 2 * q, r.y3);
        }
    }
}

TARVIK_AVX2 void Radix2Avx2(const Stage &st, const double *x, double *y) {
    const size_t s = 2 * static_cast<size_t>(st.s);
    for (size_t q = 0; q < s; q += 4) {
        const __m256d a = _mm256_loadu_pd(x + q), b = _mm256_loadu_pd(x + s + q);
        _mm256_storeu_pd(y + q, _mm256_add_pd(a, b));
        _mm256_storeu_pd(y + s + q, _mm256_sub_pd(a, b));
    }
}

std::atomic<bool> gPortable{false};

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have && !gPortable.load(std::memory_order_relaxed);
}
#endif

template <bool kPos>
void RunStage(const Plan &plan, int k, const double *x, double *y) {
    const Stage &st = plan.stages[k];
    const bool radix2 = plan.radix2Last && k == plan.count - 1;
#if defined(TARVIK_FFT_X86)
    if (HaveAvx2() && plan.points >= 8) {
        if (radix2) Radix2Avx2(st, x, y);
        else if (st.s == 1) FirstAvx2<kPos>(st, x, y);
        else if (st.m == 1) MiddleAvx2<kPos, false>(st, x, y);
        else MiddleAvx2<kPos, true>(st, x, y);
        return;
    }
#endif
    if (radix2) Radix2Portable(st, x, y);
    else Radix4Portable<kPos>(st, x, y);
}

template <bool kPos>
void Run(const Plan &plan, double *a, double *scratch) {
    // Stages 0..count-2 alternate a -> scratch -> a ...; the last (m = 1) writes a.
    double *from = a, *to = scratch;
    for (int k = 0; k + 1 < plan.count; ++k) {
        RunStage<kPos>(plan, k, from, to);
        std::swap(from, to);
    }
    RunStage<kPos>(plan, plan.count - 1, from, a);
}

}  // namespace

void UsePortableFftStages(bool on) {
#if defined(TARVIK_FFT_X86)
    gPortable.store(on, std::memory_order_relaxed);
#else
    (void)on;
#endif
}

bool FastComplexFft(int points, double *a, bool positive) {
    if (a == nullptr || points < 4 || !IsPowerOfTwo(points) || points > (1 << kMaxLog2)) return false;
    int log2 = 0;
    while ((1 << log2) < points) ++log2;
    const Plan *plan = PlanFor(log2);
    double *scratch = plan ? Scratch(points) : nullptr;
    if (scratch == nullptr) return false;
    if (positive) Run<true>(*plan, a, scratch);
    else Run<false>(*plan, a, scratch);
    return true;
}

}  // namespace tarvik::dsp
