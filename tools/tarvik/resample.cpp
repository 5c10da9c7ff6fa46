#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarvik_dsp.h"
#include "tool.h"

namespace tool {

// Rate conversion through the library's fractional resampler. The resampler delays
// its output by 14 input samples; starting its clock 14 samples late and feeding 14
// zeros at the end cancels that, so output m is the input at time m * from / to and
// there are ceil(count * to / from) outputs (a few more zeros are fed so that the
// rounding of the resampler's clock never leaves the last one out). Input goes to
// the unit in blocks of kBlock whatever pieces it arrives in, so the output does not
// depend on how the input was cut.
namespace {
constexpr int kBlock = 100000;
constexpr int kDelay = TARVIK_RESAMPLER_TAPS / 2;

// Conversions two values at a time (SSE2), each as static_cast would do it.
void ToDoubles(const float *in, size_t n, double *out) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(in + i);
        _mm_storeu_pd(out + i, _mm_cvtps_pd(v));
        _mm_storeu_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
#endif
    for (; i < n; ++i) out[i] = in[i];
}

void ToFloats(const double *in, size_t n, float *out) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(in + i)), _mm_cvtpd_ps(_mm_loadu_pd(in + i + 2))));
#endif
    for (; i < n; ++i) out[i] = static_cast<float>(in[i]);
}
}  // namespace

struct Resampler::Impl {
    RESAMPLER_UNIT *unit = nullptr;
    double ratio = 1;
    bool same = true;
    size_t taken = 0;     // input samples so far
    size_t produced = 0;  // output samples so far
    std::vector<double> block, out;
    size_t size = kBlock;  // input samples per call of the unit
    size_t filled = 0;

    ~Impl() {
        if (unit) {
            FractionalResamplerUnit_FreeMemory(unit);
            std::free(unit);
        }
    }
    void Run(std::vector<float> &to, size_t limit) {
        const int m = FractionalResamplerUnit_ResampleRealLength(unit, static_cast<int>(filled), block.data(),
                                                                 out.data(), ratio);
        const size_t n = std::min(static_cast<size_t>(std::max(m, 0)), limit > produced ? limit - produced : 0);
        const size_t at = to.size();
        to.resize(at + n);
        ToFloats(out.data(), n, to.data() + at);
        produced += n;
        filled = 0;
    }
};

Resampler::Resampler() : impl_(std::make_unique<Impl>()) {}
Resampler::~Resampler() = default;

bool Resampler::Open(double from, double to) {
    impl_ = std::make_unique<Impl>();
    Impl &m = *impl_;
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to)) {
        Fail(kBadInput, "cannot convert %.0f Hz to %.0f Hz", from, to);
        return false;
    }
    m.same = from == to;
    if (m.same) return true;
    m.ratio = from / to;
    if (m.ratio > 1e4 || m.ratio < 1e-4) {
        Fail(kBadInput, "cannot convert %.0f Hz to %.0f Hz", from, to);
        return false;
    }
    // Up-sampling from very low rates: smaller blocks keep the output buffer small.
    if (m.ratio < 0.1) m.size = std::max<size_t>(1000, static_cast<size_t>(kBlock * m.ratio * 10));
    m.unit = FractionalResamplerUnit_Init(static_cast<int>(m.size));
    if (m.unit == nullptr) {
        Fail(kBadInput, "out of memory for the resampler");
        return false;
    }
    m.unit->position = kDelay;
    m.block.resize(m.size);
    m.out.resize(static_cast<size_t>(static_cast<double>(m.size) / m.ratio) + 2);
    return true;
}

void Resampler::Push(const float *in, size_t n, std::vector<float> &out) {
    Impl &m = *impl_;
    if (m.same) {
        out.insert(out.end(), in, in + n);
        return;
    }
    m.taken += n;
    while (n > 0) {
        const size_t take = std::min(n, m.size - m.filled);
        ToDoubles(in, take, m.block.data() + m.filled);
        m.filled += take;
        in += take;
        n -= take;
        if (m.filled == m.size) m.Run(out, SIZE_MAX);
    }
}

void Resampler::Finish(std::vector<float> &out) {
    Impl &m = *impl_;
    if (m.same) return;
    const size_t want = static_cast<size_t>(std::ceil(static_cast<double>(m.taken) / m.ratio - 1e-9));
    const size_t zeros = kDelay + static_cast<size_t>(std::ceil(2 * m.ratio));
    for (size_t i = 0; i < zeros; ++i) {
        m.block[m.filled++] = 0.0;
        if (m.filled == m.size) m.Run(out, want);
    }
    if (m.filled > 0) m.Run(out, want);
}

bool Resample(const std::vector<float> &in, double from, double to, std::vector<float> &out) {
    Resampler r;
    if (!r.Open(from, to)) return false;
    out.clear();
    if (static_cast<double>(in.size()) * to / from > 2e9) {
        Fail(kBadInput, "converting %.0f Hz to %.0f Hz would give too many samples", from, to);
        return false;
    }
    out.reserve(static_cast<size_t>(static_cast<double>(in.size()) * to / from) + 2);
    r.Push(in.data(), in.size(), out);
    r.Finish(out);
    return true;
}

}  // namespace tool
