// Fractional resampler: a 28-tap Blackman-Harris windowed sinc evaluated at the exact
// fractional output instant, the kernel read from a table sampled every 1/10,000 of an
// input sample (index truncated, no interpolation between table points).
//
// The kernel is the same for every unit and never changes, so all units share one
// read-only table built on first use (2.2 MB once instead of per unit).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarvik_dsp.h"

namespace {

constexpr int kTaps = TARVIK_RESAMPLER_TAPS;
constexpr int kTableSize = TARVIK_RESAMPLER_TABLE_SIZE;
constexpr int kTableCentre = 140000;
constexpr double kTableStep = 10000.0;  // table entries per input sample
constexpr double kMaxRatio = 65536.0;   // input samples per output, at most

const double *SharedKernel() {
    static const double *table = [] {
        double *t = static_cast<double *>(std::malloc(sizeof(double) * kTableSize));
        if (t == nullptr) return static_cast<const double *>(nullptr);
        const double last = kTableSize - 1;  // 280000
        for (int u = 0; u < kTableSize; ++u) {
            double w = 0.35875 - 0.48829 * std::cos(2.0 * M_PI * u / last) + 0.14128 * std::cos(4.0 * M_PI * u / last) -
                       0.01168 * std::cos(6.0 * M_PI * u / last);
            double x = (u - kTableCentre) * M_PI / kTableStep;
            t[u] = u == kTableCentre ? 1.0 : std::sin(x) * w / x;
        }
        return static_cast<const double *>(t);
    }();
    return table;
}

// Limits to -32767..32767 (upper limit first) and truncates toward zero; NaN gives 0.
inline int16_t ToShort(double v) {
    if (v > 32767.0) v = 32767.0;
    if (v < -32767.0) v = -32767.0;
    if (!(v == v)) return 0;
    return static_cast<int16_t>(v);
}

enum class Form { kComplex, kStereo, kReal, kShort };

// The 28-tap sum for one output: weight j is table[trunc((base + j) × 10000)], j = 1..28,
// applied to buffer entry j (both halves for complex forms, the second half only for
// real ones). Two taps at a time with SSE2; the indices are the same as the scalar form.
template <bool kCpx>
inline void Taps(const double *table, double base, const double *x, double &re, double &im) {
#if defined(__SSE2__)
    const __m128d b = _mm_set1_pd(base), step = _mm_set1_pd(kTableStep);
    __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
    for (int j = 1; j <= kTaps; j += 2) {
        const __m128i idx = _mm_cvttpd_epi32(_mm_mul_pd(_mm_add_pd(b, _mm_set_pd(j + 1, j)), step));
        const double w0 = table[_mm_cvtsi128_si32(idx)];
        const double w1 = table[_mm_cvtsi128_si32(_mm_shuffle_epi32(idx, 1))];
        if (kCpx) {
            acc0 = _mm_add_pd(acc0, _mm_mul_pd(_mm_set1_pd(w0), _mm_loadu_pd(x + 2 * j)));
            acc1 = _mm_add_pd(acc1, _mm_mul_pd(_mm_set1_pd(w1), _mm_loadu_pd(x + 2 * j + 2)));
        } else {
            acc0 = _mm_add_pd(acc0, _mm_mul_pd(_mm_set_pd(w1, w0), _mm_set_pd(x[2 * j + 3], x[2 * j + 1])));
        }
    }
    double r[2];
    if (kCpx) {
        _mm_storeu_pd(r, _mm_add_pd(acc0, acc1));
        re = r[0];
        im = r[1];
    } else {
        _mm_storeu_pd(r, acc0);
        re = 0.0;
        im = r[0] + r[1];
    }
#else
    re = im = 0.0;
    for (int j = 1; j <= kTaps; ++j) {
        const double w = table[static_cast<int32_t>((base + j) * kTableStep)];
        if (kCpx) re += w * x[2 * j];
        im += w * x[2 * j + 1];
    }
#endif
}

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

// One call of any flavour. `in` holds count samples (pairs for the complex forms);
// real forms live in the second half of each buffer entry.
template <Form F>
int32_t Resample(RESAMPLER_UNIT *unit, int32_t count, const double *in, void *outv, double ratio, double gain) {
    if (!Acceptable(unit, count, in, outv, ratio)) return 0;
    constexpr bool kCpx = F == Form::kComplex || F == Form::kStereo;
    double *buf = unit->inputBuffer;
    const double *table = unit->sincTable;

    // 1. Append the block after the 28 entries of history.
    if (kCpx) {
        std::memcpy(buf + 2 * kTaps, in, sizeof(double) * 2 * static_cast<size_t>(count));
    } else {
        for (int32_t n = 0; n < count; ++n) buf[2 * (kTaps + n) + 1] = in[n];
    }

    // 2. Outputs at t, t + ratio, ... while trunc(t) < count (t is never negative).
    double t = unit->position;
    int32_t produced = 0;
    while (t < static_cast<double>(count)) {
        const int32_t i = static_cast<int32_t>(t);
        // i - t is exact (it is minus the fraction of t), so base + j rounds the same as
        // the direct (i + j) - t and the truncated table index is the same.
        const double base = static_cast<double>(i) - t;
        const double *x = buf + 2 * static_cast<size_t>(i);
        double re, im;
        Taps<kCpx>(table, base, x, re, im);
        if constexpr (F == Form::kComplex) {
            double *out = static_cast<double *>(outv);
            out[2 * produced] = re;
            out[2 * produced + 1] = im;
        } else if constexpr (F == Form::kStereo) {
            int16_t *out = static_cast<int16_t *>(outv);
            out[2 * produced] = ToShort(im * gain);
            out[2 * produced + 1] = ToShort(re * gain);
        } else if constexpr (F == Form::kReal) {
            static_cast<double *>(outv)[produced] = im;
        } else {
            static_cast<int16_t *>(outv)[produced] = ToShort(im * gain);
        }
        ++produced;
        t += ratio;
    }

    // 3. Time relative to the next block, and 4. the last 28 inputs as history.
    unit->position = t - count;
    if (kCpx) {
        std::memmove(buf, buf + 2 * static_cast<size_t>(count), sizeof(double) * 2 * kTaps);
    } else {
        for (int k = 0; k < kTaps; ++k) buf[2 * k + 1] = buf[2 * (static_cast<size_t>(count) + k) + 1];
    }
    return produced;
}

}  // namespace

RESAMPLER_UNIT *FractionalResamplerUnit_Init(int32_t maxLength) {
    if (maxLength < 1) maxLength = 1;
    const double *table = SharedKernel();
    if (table == nullptr) return nullptr;
    auto *unit = static_cast<RESAMPLER_UNIT *>(std::calloc(1, sizeof(RESAMPLER_UNIT)));
    if (unit == nullptr) return nullptr;
    size_t entries = static_cast<size_t>(maxLength) + kTaps;
    unit->inputBuffer = static_cast<double *>(std::calloc(2 * entries, sizeof(double)));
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
