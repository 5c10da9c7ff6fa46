// Fractional resampler: a 28-tap Blackman-Harris windowed sinc evaluated at the
// fractional output instant.
//
// The published kernel table (sincTable, every 1/10,000 of an input sample) stays as
// the record describes it, but the outputs are computed from kernel rows laid out for
// the tap loop: one row holds the 28 weights of one fractional instant, contiguous.
//   - When the ratio is a fraction M/L with L <= 1024 (every rate pair the decoders
//     use: 44,100/80,000 = 441/800, 12,500/48,000 = 25/96, ...), the output instants
//     fall on L fractions only; their L + 1 rows are computed from the exact kernel
//     once per ratio and shared by all units.
//   - Any other ratio interpolates linearly between 256 + 1 exact rows.
// Both read the kernel more accurately than the truncated table index did (which put
// each tap up to 1/10,000 of a sample late), so the SNR is the same or better.
//
// The tap loop runs with AVX2 and FMA where the processor has them (checked once at
// run time), otherwise in portable code. The real and complex flavours sum the taps
// in the same order, so the two halves of a complex output equal the real flavour's.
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

#include "frame/zero_pages.h"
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
constexpr double kShareInputsBelow = 0.75;  // ratio below which outputs share gathered inputs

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

// Slot of tap j (0-based, 0..27) in a row: within each group of four the taps are
// stored in the order 0, 2, 1, 3, the order in which the AVX2 loop gathers the real
// halves of four buffer entries.
constexpr int Slot(int j) {
    constexpr int order[4] = {0, 2, 1, 3};
    return 4 * (j / 4) + order[j % 4];
}

// The weights of fraction f (0 <= f <= 1): tap j (1..28) at table position (j - f) × 10,000.
void FillRow(double *row, double f) {
    for (int j = 1; j <= kTaps; ++j) row[Slot(j - 1)] = Kernel((j - f) * kTableStep);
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

// Exact rows of the ratios met so far: L + 1 rows at f = m/L. Entries are filled under
// the lock and published by the count; they are never changed or freed afterwards.
struct ExactRows {
    double ratio;
    int phases;
    const double *rows;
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
const ExactRows *RowsFor(double ratio) {
    if (const ExactRows *e = FindExact(ratio)) return e;
    const int l = Denominator(ratio);
    if (l == 0) return nullptr;
    std::lock_guard<std::mutex> hold(gExactLock);
    if (const ExactRows *e = FindExact(ratio)) return e;
    const int n = gExactCount.load(std::memory_order_relaxed);
    if (n == kMaxExactRatios) return nullptr;
    double *rows = AlignedDoubles(static_cast<size_t>(l + 1) * kTaps);
    if (rows == nullptr) return nullptr;
    for (int m = 0; m <= l; ++m) FillRow(rows + static_cast<size_t>(m) * kTaps, static_cast<double>(m) / l);
    gExact[n] = ExactRows{ratio, l, rows};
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

// Where the weights of the next output come from: an exact row, or a row and its
// difference with the interpolation fraction.
struct Weights {
    const double *row;
    double alpha;  // 0 for exact rows
};

// What one call does after its checks: outputs at t, t + ratio, ... while t < count.
struct Plan {
    const double *rows;
    int phases;
    bool interpolated;

    Weights At(double f) const {
        if (!interpolated) {
            const int m = static_cast<int>(f * phases + 0.5);
            return {rows + static_cast<size_t>(m) * kTaps, 0.0};
        }
        const double q = f * phases;
        int p = static_cast<int>(q);
        if (p >= phases) p = phases - 1;
        return {rows + static_cast<size_t>(p) * 2 * kTaps, q - p};
    }
};

// ---- the tap loop -------------------------------------------------------------------
// Tap j (1..28) of an output whose integer time is i reads buffer entry i + j. The
// sums: lane l of a group (taps 4g+1+l) accumulates over the even groups and over the
// odd groups separately; out = ((even0 + odd0) + (even1 + odd1)) + ((even2 + odd2) +
// (even3 + odd3)), lanes numbered in tap order. Real forms read the second half of
// each entry.

template <bool kCpx, bool kInterp>
void TapsPortable(const Weights &w, const double *x, double &re, double &im) {
    double sr[2][4] = {}, si[2][4] = {};
    for (int g = 0; g < kGroups; ++g) {
        for (int l = 0; l < 4; ++l) {
            const int s = 4 * g + (l == 1 ? 2 : l == 2 ? 1 : l);
            const double k = kInterp ? w.row[s] + w.alpha * w.row[kTaps + s] : w.row[s];
            const double *e = x + 2 * (4 * g + 1 + l);
            if (kCpx) sr[g & 1][l] += k * e[0];
            si[g & 1][l] += k * e[1];
        }
    }
    auto total = [](const double (*s)[4]) {
        return ((s[0][0] + s[1][0]) + (s[0][1] + s[1][1])) + ((s[0][2] + s[1][2]) + (s[0][3] + s[1][3]));
    };
    re = kCpx ? total(sr) : 0.0;
    im = total(si);
}

#if defined(TARVIK_RESAMPLER_X86)
// (l0 + l1) + (l2 + l3) of a real sum whose lanes hold taps 0, 2, 1, 3 of a group: the
// order in which the complex flavour adds its (re, im) pairs.
__attribute__((target("avx2,fma"), always_inline)) inline double SumLanes(__m256d s) {
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));  // l0+l1, l2+l3
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// Group g of four taps into the running sums (see TapsAvx2).
template <bool kCpx, bool kInterp>
__attribute__((target("avx2,fma"), always_inline)) inline void GroupAvx2(const double *row, __m256d alpha,
                                                                          const double *x, int g, __m256d &r,
                                                                          __m256d &a, __m256d &b) {
    __m256d k = _mm256_load_pd(row + 4 * g);
    if (kInterp) k = _mm256_fmadd_pd(alpha, _mm256_load_pd(row + kTaps + 4 * g), k);
    const double *e = x + 2 * (4 * g + 1);
    const __m256d lo = _mm256_loadu_pd(e), hi = _mm256_loadu_pd(e + 4);
    if (kCpx) {
        a = _mm256_fmadd_pd(_mm256_permute4x64_pd(k, 0xA0), lo, a);  // k0 k0 k1 k1
        b = _mm256_fmadd_pd(_mm256_permute4x64_pd(k, 0xF5), hi, b);  // k2 k2 k3 k3
    } else {
        r = _mm256_fmadd_pd(k, _mm256_unpackhi_pd(lo, hi), r);
    }
}

template <bool kCpx, bool kInterp>
__attribute__((target("avx2,fma"), always_inline)) inline void TapsAvx2(const Weights &w, const double *x, double &re,
                                                           double &im) {
    const __m256d alpha = _mm256_set1_pd(w.alpha);
    // Real: lanes (tap 0, 2, 1, 3 of the group). Complex: A (re0, im0, re1, im1),
    // B (re2, im2, re3, im3). Suffix 0/1 for the even and odd groups.
    __m256d r0 = _mm256_setzero_pd(), r1 = r0, a0 = r0, a1 = r0, b0 = r0, b1 = r0;
    static_assert(kGroups == 7);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 0, r0, a0, b0);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 1, r1, a1, b1);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 2, r0, a0, b0);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 3, r1, a1, b1);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 4, r0, a0, b0);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 5, r1, a1, b1);
    GroupAvx2<kCpx, kInterp>(w.row, alpha, x, 6, r0, a0, b0);
    if (kCpx) {
        const __m256d sa = _mm256_add_pd(a0, a1), sb = _mm256_add_pd(b0, b1);
        // (l0 + l1) of A and of B, as (re, im) pairs.
        const __m128d a01 = _mm_add_pd(_mm256_castpd256_pd128(sa), _mm256_extractf128_pd(sa, 1));
        const __m128d b23 = _mm_add_pd(_mm256_castpd256_pd128(sb), _mm256_extractf128_pd(sb, 1));
        double v[2];
        _mm_storeu_pd(v, _mm_add_pd(a01, b23));
        re = v[0];
        im = v[1];
    } else {
        re = 0.0;
        im = SumLanes(_mm256_add_pd(r0, r1));
    }
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}
#endif

// Checks a call; returns false when it must be refused.
bool Acceptable(const RESAMPLER_UNIT *unit, int32_t count, const void *in, const void *out, double ratio) {
    if (unit == nullptr || unit->inputBuffer == nullptr || unit->sincTable == nullptr) return false;
    if (count <= 0 || count > unit->maxLength || in == nullptr || out == nullptr) return false;
    // A ratio beyond kMaxRatio would carry a position no later call could reach,
    // leaving the unit silent for good.
    if (!(ratio > 0.0) || !(ratio <= kMaxRatio)) return false;
    // Outputs of this call: the number of t = position + k*ratio below count.
    double outputs = (count - unit->position) / ratio + 1.0;
    if (!(outputs < static_cast<double>(std::numeric_limits<int32_t>::max()))) return false;
    return true;
}

template <Form F>
inline void Store(void *outv, int32_t k, double re, double im, double gain) {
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

// The output loop of one call; returns the time after the last output.
template <Form F, bool kInterp, bool kAvx2>
#if defined(TARVIK_RESAMPLER_X86)
__attribute__((target("avx2,fma")))
#endif
double Outputs(const Plan &plan, const double *buf, int32_t count, double t, double ratio, double gain, void *outv,
               int32_t &produced) {
    constexpr bool kCpx = F == Form::kComplex || F == Form::kStereo;
    int32_t k = 0;
    while (t < static_cast<double>(count)) {
        const int32_t i = static_cast<int32_t>(t);
        const Weights w = plan.At(t - static_cast<double>(i));
        double re, im;
#if defined(TARVIK_RESAMPLER_X86)
        if constexpr (kAvx2) TapsAvx2<kCpx, kInterp>(w, buf + 2 * static_cast<size_t>(i), re, im);
        else
#endif
            TapsPortable<kCpx, kInterp>(w, buf + 2 * static_cast<size_t>(i), re, im);
        Store<F>(outv, k, re, im, gain);
        ++k;
        t += ratio;
    }
    produced = k;
    return t;
}

#if defined(TARVIK_RESAMPLER_X86)
// The real forms with AVX2: the outputs that share an integer time (several per input
// when upsampling) gather their 28 inputs once. The sums are those of TapsAvx2.
template <Form F, bool kInterp>
__attribute__((target("avx2,fma"))) double RealOutputsAvx2(const Plan &plan, const double *buf, int32_t count,
                                                             double t, double ratio, double gain, void *outv,
                                                             int32_t &produced) {
    int32_t k = 0;
    while (t < static_cast<double>(count)) {
        const int32_t i = static_cast<int32_t>(t);
        const double *x = buf + 2 * static_cast<size_t>(i);
        __m256d v[kGroups];
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
            const double *e = x + 2 * (4 * g + 1);
            v[g] = _mm256_unpackhi_pd(_mm256_loadu_pd(e), _mm256_loadu_pd(e + 4));
        }
        do {
            const Weights w = plan.At(t - static_cast<double>(i));
            const __m256d alpha = _mm256_set1_pd(w.alpha);
            __m256d r[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) {
                __m256d c = _mm256_load_pd(w.row + 4 * g);
                if (kInterp) c = _mm256_fmadd_pd(alpha, _mm256_load_pd(w.row + kTaps + 4 * g), c);
                r[g & 1] = _mm256_fmadd_pd(c, v[g], r[g & 1]);
            }
            Store<F>(outv, k, 0.0, SumLanes(_mm256_add_pd(r[0], r[1])), gain);
            ++k;
            t += ratio;
        } while (t < static_cast<double>(count) && static_cast<int32_t>(t) == i);
    }
    produced = k;
    return t;
}
#endif

template <Form F, bool kInterp>
double Dispatch(const Plan &plan, const double *buf, int32_t count, double t, double ratio, double gain, void *outv,
                int32_t &produced) {
#if defined(TARVIK_RESAMPLER_X86)
    if (HaveAvx2()) {
        // Gathering once per input pays when most inputs have several outputs; near one
        // output per input its data-dependent branch costs more than the loads it saves.
        if constexpr (F == Form::kReal || F == Form::kShort)
            if (ratio < kShareInputsBelow)
                return RealOutputsAvx2<F, kInterp>(plan, buf, count, t, ratio, gain, outv, produced);
        return Outputs<F, kInterp, true>(plan, buf, count, t, ratio, gain, outv, produced);
    }
#endif
    return Outputs<F, kInterp, false>(plan, buf, count, t, ratio, gain, outv, produced);
}

// One call of any flavour. `in` holds count samples (pairs for the complex forms);
// real forms live in the second half of each buffer entry.
template <Form F>
int32_t Resample(RESAMPLER_UNIT *unit, int32_t count, const double *in, void *outv, double ratio, double gain) {
    if (!Acceptable(unit, count, in, outv, ratio)) return 0;
    constexpr bool kCpx = F == Form::kComplex || F == Form::kStereo;
    Plan plan{};
    if (const ExactRows *e = RowsFor(ratio)) {
        plan = Plan{e->rows, e->phases, false};
    } else {
        plan = Plan{InterpolatedRows(), kInterpolatedPhases, true};
        if (plan.rows == nullptr) return 0;
    }
    double *buf = unit->inputBuffer;

    // 1. Append the block after the 28 entries of history.
    if (kCpx) {
        std::memcpy(buf + 2 * kTaps, in, sizeof(double) * 2 * static_cast<size_t>(count));
    } else {
        for (int32_t n = 0; n < count; ++n) buf[2 * (kTaps + n) + 1] = in[n];
    }

    // 2. Outputs at t, t + ratio, ... while trunc(t) < count (t is never negative).
    int32_t produced = 0;
    const double t = plan.interpolated
                         ? Dispatch<F, true>(plan, buf, count, unit->position, ratio, gain, outv, produced)
                         : Dispatch<F, false>(plan, buf, count, unit->position, ratio, gain, outv, produced);

    // 3. Time relative to the next block, and 4. the last 28 inputs as history.
    unit->position = t - count;
    if (kCpx) {
        std::memmove(buf, buf + 2 * static_cast<size_t>(count), sizeof(double) * 2 * kTaps);
    } else {
        for (int k = 0; k < kTaps; ++k) buf[2 * k + 1] = buf[2 * (static_cast<size_t>(count) + k) + 1];
    }
    return produced;
}

// Doubles of a unit's buffer: (maxLength + 28) complex pairs, in pages that cost
// resident memory only as calls fill them.
size_t BufferDoubles(int32_t maxLength) { return 2 * (static_cast<size_t>(maxLength) + kTaps); }

}  // namespace

RESAMPLER_UNIT *FractionalResamplerUnit_Init(int32_t maxLength) {
    if (maxLength < 1) maxLength = 1;
    const double *table = SharedKernel();
    if (table == nullptr) return nullptr;
    auto *unit = static_cast<RESAMPLER_UNIT *>(std::calloc(1, sizeof(RESAMPLER_UNIT)));
    if (unit == nullptr) return nullptr;
    unit->inputBuffer = tarvik::frame::AllocateZeroedArray<double>(BufferDoubles(maxLength));
    if (unit->inputBuffer == nullptr) {
        std::free(unit);
        return nullptr;
    }
    unit->sincTable = table;
    unit->position = 0.0;
    unit->maxLength = maxLength;
    return unit;
}

void FractionalResamplerUnit_FreeMemory(RESAMPLER_UNIT *unit) {
    if (unit == nullptr) return;
    tarvik::frame::ReleaseZeroed(unit->inputBuffer, sizeof(double) * BufferDoubles(unit->maxLength));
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
