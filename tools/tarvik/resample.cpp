#include <cmath>
#include <cstdlib>

#include "tarvik_dsp.h"
#include "tool.h"

namespace tool {

// Rate conversion through the library's fractional resampler. The resampler delays
// its output by 14 input samples; starting its clock 14 samples late and feeding 14
// zeros at the end cancels that, so output m is the input at time m * from / to and
// there are ceil(count * to / from) outputs (a few more zeros are fed so that the
// rounding of the resampler's clock never leaves the last one out).
bool Resample(const std::vector<float> &in, double from, double to, std::vector<float> &out) {
    if (from == to) {
        out = in;
        return true;
    }
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to)) {
        Fail(kBadInput, "cannot convert %.0f Hz to %.0f Hz", from, to);
        return false;
    }
    const double ratio = from / to;
    if (static_cast<double>(in.size()) / ratio > 2e9) {
        Fail(kBadInput, "converting %.0f Hz to %.0f Hz would give too many samples", from, to);
        return false;
    }
    constexpr int kBlock = 100000;
    constexpr int kDelay = TARVIK_RESAMPLER_TAPS / 2;
    RESAMPLER_UNIT *unit = FractionalResamplerUnit_Init(kBlock);
    if (unit == nullptr) {
        Fail(kBadInput, "out of memory for the resampler");
        return false;
    }
    unit->position = kDelay;
    std::vector<double> block(kBlock), produced(static_cast<size_t>(kBlock / ratio) + 2);
    out.clear();
    out.reserve(static_cast<size_t>(in.size() / ratio) + 2);
    const size_t want = static_cast<size_t>(std::ceil(static_cast<double>(in.size()) / ratio - 1e-9));
    const size_t total = in.size() + kDelay + static_cast<size_t>(std::ceil(2 * ratio));  // input, then zeros
    for (size_t at = 0; at < total; at += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, total - at));
        for (int k = 0; k < n; ++k) block[k] = at + k < in.size() ? in[at + k] : 0.0;
        const int m = FractionalResamplerUnit_ResampleRealLength(unit, n, block.data(), produced.data(), ratio);
        for (int k = 0; k < m; ++k) out.push_back(static_cast<float>(produced[k]));
    }
    if (out.size() > want) out.resize(want);
    FractionalResamplerUnit_FreeMemory(unit);
    std::free(unit);
    return true;
}

}  // namespace tool
