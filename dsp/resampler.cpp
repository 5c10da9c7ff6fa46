// Fractional resampler: a 28-tap Blackman-Harris windowed sinc evaluated at the
// fractional output instant.
//
// The published kernel table (sincTable, every 1/10,000 of an input sample) stays as
// the record describes it, but the outputs are computed from kernel rows laid out for
// the tap loop: one row holds the 28 weights of one fractional instant, in tap order.
//   - When the ratio is a fraction M/L with L <= 1024 (every rate pair the decoders
//     use: 44,100/80,000 = 441/800, 12,500/48,000 = 25/96, ...), the output instants
//     fall on L fractions only. Time is then counted exactly, in 1/L of an input
//     sample, and the L rows (computed from the exact kernel once per ratio, shared by
//     all units) are stored in the order the outputs visit them, each with the input
//     step to the next output: the output loop reads its weights as one stream and
//     does no arithmetic on times.
//   - Any other ratio interpolates linearly between 256 + 1 exact rows.
// Both read the kernel more accurately than the truncated table index did (which put
// each tap up to 1/10,000 of a sample late), so the SNR is the same or better.
//
// The real forms copy their inputs into one contiguous array (besides the history
// kept in the record's buffer), so a tap group is one load. With AVX2 and FMA (checked
// once at run time) the real forms of an exact ratio are computed by phase: the
// outputs n, n + L, n + 2L, ... share one row, which stays in registers while four of
// them at a time are summed, so each output costs its 7 input loads and 7 FMAs and
// no weight loads. Other cases take one output at a time (AVX2, or portable code).
// Every flavour sums the taps in one order
// (lane l of a group of four accumulates taps l, l + 4, ... in turn; then
// (lane 0 + lane 1) + (lane 2 + lane 3)), so the two halves of a complex output equal
// the real flavour's.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARVIK_RESAMPLER_X86 1
#endif

#include "tarvik_dsp.h"

namespace {

constexpr int kTaps = TARVIK_RESAMPLER_TAPS;
constexpr int kGroups = kTaps / 4;  // taps are summed in 7 groups of 4
static_assert(kTaps % 4 == 0);
constexpr int kTableSize = TARVIK_RESAMPLER_TABLE_SIZE;
constexpr int kTableCentre = 140000;
constexpr double kTableStep = 10000.0;  // table entries per input sample
constexpr double kMaxRatio = 65536.0;   // input samples per output, at most
constexpr int kMaxDenominator = 1024;   // largest L of a ratio M/L given exact rows
constexpr int kInterpolatedPhases = 256;
constexpr int kMaxExactRatios = 32;  // distinct ratios with rows kept

// The kernel at table position u (0..280000, continuous): sinc of (u - centre) input
// samples times the 4-term Blackman-Harris window over the table's length.
double Kernel(double u) {
    const double last = kTableSize - 1;
    const double w = 0.35875 - 0.48829 * std::cos(2.0 * M_PI * u / last) + 0.14128 * std::cos(4.0 * M_PI * u / last) -
                     0.01168 * std::cos(6.0 * M_PI * u / last);
    const double x = (u - kTableCentre) * M_PI / kTableStep;
    return x == 0.0 ? 1.0 : std::sin(x) * w / x;
}

const double *SharedKernel() {
    static const double *table = [] {
        double *t = static_cast<double *>(std::malloc(sizeof(double) * kTableSize));
        if (t == nullptr) return static_cast<const double *>(nullptr);
        for (int u = 0; u < kTableSize; ++u) t[u] = Kernel(u);
        return static_cast<const double *>(t);
    }();
    return table;
}

// The weights of fraction f (0 <= f <= 1): tap j (1..28) at table position (j - f) × 10,000.
void FillRow(double *row, double f) {
    for (int j = 1; j <= kTaps; ++j) row[j - 1] = Kernel((j - f) * kTableStep);
}

double *AlignedDoubles(size_t n) {
    return static_cast<double *>(std::aligned_alloc(32, (n * sizeof(double) + 31) / 32 * 32));
}

// Rows for a ratio that is not a small fraction: rows 0..256 at f = p/256, each row
// followed by its difference to the next (2 × 28 values per phase).
const double *InterpolatedRows() {
    static const double *rows = [] {
        double *r = AlignedDoubles(static_cast<size_t>(kInterpolatedPhases) * 2 * kTaps);
        if (r == nullptr) return static_cast<const double *>(nullptr);
        double next[kTaps];
        FillRow(r, 0.0);
        for (int p = 0; p < kInterpolatedPhases; ++p) {
            double *row = r + static_cast<size_t>(p) * 2 * kTaps;
            FillRow(next, static_cast<double>(p + 1) / kInterpolatedPhases);
            for (int s = 0; s < kTaps; ++s) row[kTaps + s] = next[s] - row[s];
            if (p + 1 < kInterpolatedPhases) std::memcpy(row + 2 * kTaps, next, sizeof next);
        }
        return static_cast<const double *>(r);
    }();
    return rows;
}

// The denominator L <= 1024 of a ratio M/L (to within 1e-9 of a step over a whole
// period), or 0 when it has none.
int Denominator(double ratio) {
    for (int l = 1; l <= kMaxDenominator; ++l) {
        const double m = ratio * l;
        if (std::fabs(m - std::nearbyint(m)) < 1e-9) return l;
    }
    return 0;
}

// A ratio M/L in lowest terms with its rows in visiting order. Output instants are
// counted in 1/L of an input sample; an output at phase p (0..L-1) uses the row of
// fraction p/L, and the next output is at phase (p + M) mod L, (p + M) div L inputs
// later. Slot s holds phase (s × M) mod L, so consecutive outputs use consecutive
// slots.
struct ExactRows {
    double ratio;
    int phases;                // L
    int64_t step;              // M
    const double *rows;        // L × 28 weights, by slot
    const int32_t *advance;    // L input steps from slot s to the next output
    const int32_t *slotOfPhase;  // L
};
ExactRows gExact[kMaxExactRatios];
std::atomic<int> gExactCount{0};
std::mutex gExactLock;

const ExactRows *FindExact(double ratio) {
    const int n = gExactCount.load(std::memory_order_acquire);
    for (int k = 0; k < n; ++k)
        if (gExact[k].ratio == ratio) return &gExact[k];
    return nullptr;
}

// Rows for this ratio, or null when it is not a small fraction (or memory is short).
// Entries are filled under the lock and published by the count; they are never
// changed or freed afterwards.
const ExactRows *RowsFor(double ratio) {
    if (const ExactRows *e = FindExact(ratio)) return e;
    const int l = Denominator(ratio);
    if (l == 0) return nullptr;
    std::lock_guard<std::mutex> hold(gExactLock);
    if (const ExactRows *e = FindExact(ratio)) return e;
    const int n = gExactCount.load(std::memory_order_relaxed);
    if (n == kMaxExactRatios) return nullptr;
    const int64_t m = static_cast<int64_t>(std::llround(ratio * l));  // coprime with l: l is the least
    const size_t slots = static_cast<size_t>(l);
    double *rows = AlignedDoubles(slots * kTaps);
    auto *advance = static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t)));
    auto *slotOf = static_cast<int32_t *>(std::malloc(static_cast<size_t>(l) * sizeof(int32_t)));
    if (rows == nullptr || advance == nullptr || slotOf == nullptr) {
        std::free(rows);
        std::free(advance);
        std::free(slotOf);
        return nullptr;
    }
    for (size_t s = 0; s < slots; ++s) {
        const int64_t phase = (static_cast<int64_t>(s) * m) % l;
        FillRow(rows + s * kTaps, static_cast<double>(phase) / l);
        advance[s] = static_cast<int32_t>((phase + m) / l);
        slotOf[phase] = static_cast<int32_t>(s);
    }
    gExact[n] = ExactRows{ratio, l, m, rows, advance, slotOf};
    gExactCount.store(n + 1, std::memory_order_release);
    return &gExact[n];
}

// Limits to -32767..32767 (upper limit first) and truncates toward zero; NaN gives 0.
inline int16_t ToShort(double v) {
    if (v > 32767.0) v = 32767.0;
    if (v < -32767.0) v = -32767.0;
    if (!(v == v)) return 0;
    return static_cast<int16_t>(v);
}

enum class Form { kComplex, kStereo, kReal, kShort };
constexpr bool IsComplex(Form f) { return f == Form::kComplex || f == Form::kStereo; }

template <Form F>
inline void Store(void *outv, int64_t k, double re, double im, double gain) {
    if constexpr (F == Form::kComplex) {
        double *out = static_cast<double *>(outv);
        out[2 * k] = re;
        out[2 * k + 1] = im;
    } else if constexpr (F == Form::kStereo) {
        int16_t *out = static_cast<int16_t *>(outv);
        out[2 * k] = ToShort(im * gain);
        out[2 * k + 1] = ToShort(re * gain);
    } else if constexpr (F == Form::kReal) {
        static_cast<double *>(outv)[k] = im;
    } else {
        static_cast<int16_t *>(outv)[k] = ToShort(im * gain);
    }
}

// ---- one output, portable --------------------------------------------------------------
// Tap j (1..28) of an output whose integer time is i reads buffer entry i + j. `row`
// holds the 28 weights, `diff` (interpolated rows) the change per unit of alpha.
template <bool kCpx>
void TapsPortable(const double *row, const double *diff, double alpha, const double *x, int64_t i, double &re,
                  double &im) {
    double sr[4] = {}, si[4] = {};
    for (int g = 0; g < kGroups; ++g)
        for (int l = 0; l < 4; ++l) {
            const int j = 4 * g + l;
            const double k = diff ? row[j] + alpha * diff[j] : row[j];
            if (kCpx) {
                const double *e = x + 2 * (i + j + 1);
                sr[l] += k * e[0];
                si[l] += k * e[1];
            } else {
                si[l] += k * x[i + j + 1];
            }
        }
    re = kCpx ? (sr[0] + sr[1]) + (sr[2] + sr[3]) : 0.0;
    im = (si[0] + si[1]) + (si[2] + si[3]);
}

#if defined(TARVIK_RESAMPLER_X86)
#define TARVIK_AVX2 __attribute__((target("avx2,fma")))
#define TARVIK_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}

// Weight group g of a row (interpolated: row + alpha × diff).
template <bool kInterp>
TARVIK_AVX2_INLINE __m256d Weight(const double *row, const double *diff, __m256d alpha, int g) {
    const __m256d k = _mm256_load_pd(row + 4 * g);
    if constexpr (kInterp) return _mm256_fmadd_pd(alpha, _mm256_load_pd(diff + 4 * g), k);
    return k;
}

// One real output's lanes: lane l holds the sum of taps l, l + 4, ... in turn.
template <bool kInterp>
TARVIK_AVX2_INLINE __m256d RealLanes(const double *row, const double *diff, __m256d alpha, const double *x) {
    __m256d a = _mm256_mul_pd(Weight<kInterp>(row, diff, alpha, 0), _mm256_loadu_pd(x));
#pragma GCC unroll 8
    for (int g = 1; g < kGroups; ++g) a = _mm256_fmadd_pd(Weight<kInterp>(row, diff, alpha, g), _mm256_loadu_pd(x + 4 * g), a);
    return a;
}

// (l0 + l1) + (l2 + l3) of one output's lanes.
TARVIK_AVX2_INLINE double SumLanes(__m256d a) {
    const __m256d h = _mm256_hadd_pd(a, a);  // l0+l1, l0+l1, l2+l3, l2+l3
    return _mm_cvtsd_f64(_mm_add_sd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1)));
}

// The same sums of four outputs at once, in output order.
TARVIK_AVX2_INLINE __m256d SumLanes4(__m256d a0, __m256d a1, __m256d a2, __m256d a3) {
    const __m256d h01 = _mm256_hadd_pd(a0, a1), h23 = _mm256_hadd_pd(a2, a3);
    return _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20), _mm256_permute2f128_pd(h01, h23, 0x31));
}

// One complex output: A holds (re, im) of lanes 0 and 1, B of lanes 2 and 3, each lane
// summed over the groups in turn as in RealLanes.
template <bool kInterp>
TARVIK_AVX2_INLINE void ComplexTaps(const double *row, const double *diff, __m256d alpha, const double *e, double &re,
                                    double &im) {
    __m256d a = _mm256_setzero_pd(), b = a;
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; ++g) {
        const __m256d k = Weight<kInterp>(row, diff, alpha, g);
        const __m256d lo = _mm256_loadu_pd(e + 8 * g), hi = _mm256_loadu_pd(e + 8 * g + 4);
        if (g == 0) {
            a = _mm256_mul_pd(_mm256_permute4x64_pd(k, 0x50), lo);  // k0 k0 k1 k1
            b = _mm256_mul_pd(_mm256_permute4x64_pd(k, 0xFA), hi);  // k2 k2 k3 k3
        } else {
            a = _mm256_fmadd_pd(_mm256_permute4x64_pd(k, 0x50), lo, a);
            b = _mm256_fmadd_pd(_mm256_permute4x64_pd(k, 0xFA), hi, b);
        }
    }
    const __m128d a01 = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));  // lane 0 + lane 1
    const __m128d b23 = _mm_add_pd(_mm256_castpd256_pd128(b), _mm256_extractf128_pd(b, 1));  // lane 2 + lane 3
    double v[2];
    _mm_storeu_pd(v, _mm_add_pd(a01, b23));
    re = v[0];
    im = v[1];
}

// ToShort of four outputs times gain, as 32-bit integers.
TARVIK_AVX2_INLINE __m128i ShortLanes(__m256d v, double gain) {
    v = _mm256_mul_pd(v, _mm256_set1_pd(gain));
    v = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));  // NaN gives 0
    v = _mm256_max_pd(_mm256_min_pd(v, _mm256_set1_pd(32767.0)), _mm256_set1_pd(-32767.0));
    return _mm256_cvttpd_epi32(v);
}

#endif

// ---- the output loops ----------------------------------------------------------------

// Outputs of an exact ratio: `count` outputs from integer time i at slot s. Returns
// nothing: the caller knows the end time exactly.
template <Form F, bool kAvx2>
#if defined(TARVIK_RESAMPLER_X86)
TARVIK_AVX2
#endif
void ExactOutputs(const ExactRows &e, const double *x, int64_t i, int s, int64_t outputs, double gain, void *outv) {
    constexpr bool kCpx = IsComplex(F);
    const int l = e.phases;
    int64_t k = 0;
    for (; k < outputs; ++k) {
        const double *row = e.rows + static_cast<size_t>(s) * kTaps;
        double re, im;
#if defined(TARVIK_RESAMPLER_X86)
        if constexpr (kAvx2) {
            if constexpr (kCpx) ComplexTaps<false>(row, nullptr, _mm256_setzero_pd(), x + 2 * (i + 1), re, im);
            else re = 0.0, im = SumLanes(RealLanes<false>(row, nullptr, _mm256_setzero_pd(), x + i + 1));
        } else
#endif
            TapsPortable<kCpx>(row, nullptr, 0.0, x, i, re, im);
        Store<F>(outv, k, re, im, gain);
        i += e.advance[s];
        if (++s == l) s = 0;
    }
}

#if defined(TARVIK_RESAMPLER_X86)
// Scalar output k of the real forms.
template <Form F>
TARVIK_AVX2_INLINE void StoreOne(void *outv, int64_t k, double v, double gain) {
    Store<F>(outv, k, 0.0, v, gain);
}

// Four real outputs k, k + step, k + 2 step, k + 3 step.
template <Form F>
TARVIK_AVX2_INLINE void StoreStrided4(void *outv, int64_t k, int64_t step, __m256d v, double gain) {
    if constexpr (F == Form::kReal) {
        double *out = static_cast<double *>(outv) + k;
        const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
        _mm_storel_pd(out, lo);
        _mm_storeh_pd(out + step, lo);
        _mm_storel_pd(out + 2 * step, hi);
        _mm_storeh_pd(out + 3 * step, hi);
    } else {
        alignas(16) int32_t w[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(w), ShortLanes(v, gain));
        int16_t *out = static_cast<int16_t *>(outv) + k;
        out[0] = static_cast<int16_t>(w[0]);
        out[step] = static_cast<int16_t>(w[1]);
        out[2 * step] = static_cast<int16_t>(w[2]);
        out[3 * step] = static_cast<int16_t>(w[3]);
    }
}

// The real outputs of an exact ratio, by phase: outputs n, n + L, n + 2L, ... share
// one row and read inputs M apart, so the row is held in registers while a tile of
// about kTileOutputs outputs is swept. Each output is summed exactly as in ExactOutputs.
constexpr int kTileOutputs = 8192;

template <Form F>
TARVIK_AVX2 void PhaseOutputs(const ExactRows &e, const double *x, int64_t i, int s, int64_t outputs, double gain,
                              void *outv) {
    const int l = e.phases;
    const int64_t m = e.step;
    const int64_t periods = std::max<int64_t>(1, kTileOutputs / l);
    for (int64_t first = 0; first < outputs; first += periods * l) {
        // Output first + k (k < L) is at input ik, slot sk; then every L outputs M inputs on.
        int64_t ik = i;
        int sk = s;
        for (int k = 0; k < l && first + k < outputs; ++k) {
            const double *row = e.rows + static_cast<size_t>(sk) * kTaps;
            __m256d w[kGroups];
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) w[g] = _mm256_load_pd(row + 4 * g);
            // Outputs first + k + q·L for q < count here.
            const int64_t last = std::min<int64_t>(periods, (outputs - first - k + l - 1) / l);
            int64_t q = 0;
            const double *p = x + ik + 1;
            for (; q + 4 <= last; q += 4) {
                const double *p0 = p + q * m, *p1 = p0 + m, *p2 = p1 + m, *p3 = p2 + m;
                __m256d a0 = _mm256_mul_pd(w[0], _mm256_loadu_pd(p0)), a1 = _mm256_mul_pd(w[0], _mm256_loadu_pd(p1)),
                        a2 = _mm256_mul_pd(w[0], _mm256_loadu_pd(p2)), a3 = _mm256_mul_pd(w[0], _mm256_loadu_pd(p3));
#pragma GCC unroll 8
                for (int g = 1; g < kGroups; ++g) {
                    a0 = _mm256_fmadd_pd(w[g], _mm256_loadu_pd(p0 + 4 * g), a0);
                    a1 = _mm256_fmadd_pd(w[g], _mm256_loadu_pd(p1 + 4 * g), a1);
                    a2 = _mm256_fmadd_pd(w[g], _mm256_loadu_pd(p2 + 4 * g), a2);
                    a3 = _mm256_fmadd_pd(w[g], _mm256_loadu_pd(p3 + 4 * g), a3);
                }
                StoreStrided4<F>(outv, first + k + q * l, l, SumLanes4(a0, a1, a2, a3), gain);
            }
            for (; q < last; ++q) {
                const double *p0 = p + q * m;
                __m256d a = _mm256_mul_pd(w[0], _mm256_loadu_pd(p0));
#pragma GCC unroll 8
                for (int g = 1; g < kGroups; ++g) a = _mm256_fmadd_pd(w[g], _mm256_loadu_pd(p0 + 4 * g), a);
                StoreOne<F>(outv, first + k + q * l, SumLanes(a), gain);
            }
            ik += e.advance[sk];
            if (++sk == l) sk = 0;
        }
        i += periods * m;  // the slot after a whole number of periods is s again
    }
}
#endif

// Outputs of any other ratio at t, t + ratio, ... while t < count; returns the time
// after the last output.
template <Form F, bool kAvx2>
#if defined(TARVIK_RESAMPLER_X86)
TARVIK_AVX2
#endif
double InterpolatedOutputs(const double *rows, const double *x, int32_t count, double t, double ratio, double gain,
                           void *outv, int32_t &produced) {
    constexpr bool kCpx = IsComplex(F);
    int32_t k = 0;
    while (t < static_cast<double>(count)) {
        const int64_t i = static_cast<int64_t>(t);
        const double q = (t - static_cast<double>(i)) * kInterpolatedPhases;
        int p = static_cast<int>(q);
        if (p >= kInterpolatedPhases) p = kInterpolatedPhases - 1;
        const double *row = rows + static_cast<size_t>(p) * 2 * kTaps, *diff = row + kTaps;
        const double alpha = q - p;
        double re, im;
#if defined(TARVIK_RESAMPLER_X86)
        if constexpr (kAvx2) {
            const __m256d a = _mm256_set1_pd(alpha);
            if constexpr (kCpx) ComplexTaps<true>(row, diff, a, x + 2 * (i + 1), re, im);
            else re = 0.0, im = SumLanes(RealLanes<true>(row, diff, a, x + i + 1));
        } else
#endif
            TapsPortable<kCpx>(row, diff, alpha, x, i, re, im);
        Store<F>(outv, k, re, im, gain);
        ++k;
        t += ratio;
    }
    produced = k;
    return t;
}

// Checks a call; returns false when it must be refused.
bool Acceptable(const RESAMPLER_UNIT *unit, int32_t count, const void *in, const void *out, double ratio) {
    if (unit == nullptr || unit->inputBuffer == nullptr || unit->sincTable == nullptr) return false;
    if (count <= 0 || count > unit->maxLength || in == nullptr || out == nullptr) return false;
    // A ratio beyond kMaxRatio would carry a position no later call could reach,
    // leaving the unit silent for good.
    if (!(ratio > 0.0) || !(ratio <= kMaxRatio)) return false;
    if (!(unit->position >= 0.0) || !(unit->position <= 2.0 * kMaxRatio)) return false;
    // Outputs of this call: the number of t = position + k*ratio below count.
    double outputs = (count - unit->position) / ratio + 1.0;
    if (!(outputs < static_cast<double>(std::numeric_limits<int32_t>::max()))) return false;
    return true;
}

// Doubles of a unit's buffer: (maxLength + 28) complex pairs, then (maxLength + 28)
// reals for the real forms' contiguous copy.
size_t PairDoubles(int32_t maxLength) { return 2 * (static_cast<size_t>(maxLength) + kTaps); }
size_t BufferDoubles(int32_t maxLength) { return PairDoubles(maxLength) + static_cast<size_t>(maxLength) + kTaps; }

template <Form F>
int32_t Outputs(const double *x, int32_t count, double &position, double ratio, double gain, void *outv) {
#if defined(TARVIK_RESAMPLER_X86)
    const bool avx2 = HaveAvx2();
#else
    const bool avx2 = false;
#endif
    if (const ExactRows *e = RowsFor(ratio)) {
        // Time in 1/L of an input sample, counted exactly from the carried position.
        const int64_t l = e->phases, m = e->step;
        const int64_t t0 = static_cast<int64_t>(std::llround(position * static_cast<double>(l)));
        const int64_t end = static_cast<int64_t>(count) * l;
        const int64_t outputs = t0 < end ? (end - t0 + m - 1) / m : 0;
        const int64_t i = t0 / l;
        const int s = e->slotOfPhase[t0 % l];
        bool done = false;
#if defined(TARVIK_RESAMPLER_X86)
        if constexpr (!IsComplex(F))
            if (avx2) {
                PhaseOutputs<F>(*e, x, i, s, outputs, gain, outv);
                done = true;
            }
#endif
        if (!done) (avx2 ? ExactOutputs<F, true> : ExactOutputs<F, false>)(*e, x, i, s, outputs, gain, outv);
        position = static_cast<double>(t0 + outputs * m - end) / static_cast<double>(l);
        return static_cast<int32_t>(outputs);
    }
    const double *rows = InterpolatedRows();
    if (rows == nullptr) return 0;
    int32_t produced = 0;
    const double t = avx2 ? InterpolatedOutputs<F, true>(rows, x, count, position, ratio, gain, outv, produced)
                          : InterpolatedOutputs<F, false>(rows, x, count, position, ratio, gain, outv, produced);
    position = t - count;
    return produced;
}

// One call of any flavour. `in` holds count samples (pairs for the complex forms);
// real forms keep their history in the second half of each buffer entry.
template <Form F>
int32_t Resample(RESAMPLER_UNIT *unit, int32_t count, const double *in, void *outv, double ratio, double gain) {
    if (!Acceptable(unit, count, in, outv, ratio)) return 0;
    double *buf = unit->inputBuffer;
    double position = unit->position;
    int32_t produced;
    if constexpr (IsComplex(F)) {
        // Append the block after the 28 entries of history; keep the last 28 after.
        std::memcpy(buf + 2 * kTaps, in, sizeof(double) * 2 * static_cast<size_t>(count));
        produced = Outputs<F>(buf, count, position, ratio, gain, outv);
        std::memmove(buf, buf + 2 * static_cast<size_t>(count), sizeof(double) * 2 * kTaps);
    } else {
        double *x = buf + PairDoubles(unit->maxLength);
        for (int k = 0; k < kTaps; ++k) x[k] = buf[2 * k + 1];
        std::memcpy(x + kTaps, in, sizeof(double) * static_cast<size_t>(count));
        produced = Outputs<F>(x, count, position, ratio, gain, outv);
        for (int k = 0; k < kTaps; ++k) buf[2 * k + 1] = x[count + k];
    }
    unit->position = position;
    return produced;
}

}  // namespace

RESAMPLER_UNIT *FractionalResamplerUnit_Init(int32_t maxLength) {
    if (maxLength < 1) maxLength = 1;
    const double *table = SharedKernel();
    if (table == nullptr) return nullptr;
    auto *unit = static_cast<RESAMPLER_UNIT *>(std::calloc(1, sizeof(RESAMPLER_UNIT)));
    if (unit == nullptr) return nullptr;
    // Only the history is read before a call writes it, so only the history is
    // zeroed: the rest costs resident memory once calls fill it, and a new unit
    // (one per file in the tools) takes no page faults for it.
    unit->inputBuffer = static_cast<double *>(std::malloc(sizeof(double) * BufferDoubles(maxLength)));
    if (unit->inputBuffer == nullptr) {
        std::free(unit);
        return nullptr;
    }
    std::memset(unit->inputBuffer, 0, sizeof(double) * 2 * kTaps);
    unit->sincTable = table;
    unit->position = 0.0;
    unit->maxLength = maxLength;
    return unit;
}

void FractionalResamplerUnit_FreeMemory(RESAMPLER_UNIT *unit) {
    if (unit == nullptr) return;
    std::free(unit->inputBuffer);
    unit->inputBuffer = nullptr;
    unit->sincTable = nullptr;  // shared: never freed
    unit->maxLength = 0;
}

int32_t FractionalResamplerUnit_ResampleLength(RESAMPLER_UNIT *unit, int32_t count, const double *in, double *out,
                                               double ratio) {
    return Resample<Form::kComplex>(unit, count, in, out, ratio, 1.0);
}

int32_t FractionalResamplerUnit_ResampleStereoLength(RESAMPLER_UNIT *unit, int32_t count, const double *in,
                                                     int16_t *out, double ratio, double gain) {
    return Resample<Form::kStereo>(unit, count, in, out, ratio, gain);
}

int32_t FractionalResamplerUnit_ResampleRealLength(RESAMPLER_UNIT *unit, int32_t count, const double *in, double *out,
                                                   double ratio) {
    return Resample<Form::kReal>(unit, count, in, out, ratio, 1.0);
}

int32_t FractionalResamplerUnit_ResampleShortLength(RESAMPLER_UNIT *unit, int32_t count, const double *in,
                                                    int16_t *out, double ratio, double gain) {
    return Resample<Form::kShort>(unit, count, in, out, ratio, gain);
}
