/*
 * Resamples a buffer with a bank of precomputed filters, one for each of 4096 fractional positions
 * between two input samples. Each output instant is split into a whole input index and a fraction;
 * the fraction picks the filter and the index places it. Samples outside the input count as zero,
 * and unusable arguments give an empty result.
 */
#include "support/sinc_resampler.h"

#include <cmath>

namespace tsupport {

std::vector<float> ResampleSinc(const std::vector<float> &in, double fromRate, double toRate, int halfTaps) {
    std::vector<float> out;
    if (in.empty() || fromRate <= 0 || toRate <= 0 || halfTaps < 1) return out;
    const double step = fromRate / toRate;                          // input samples per output sample
    const double cutoff = 0.95 * std::min(1.0, toRate / fromRate);  // of the input Nyquist
    // The reach grows as the cut-off falls, to keep the same number of sinc lobes: 48000 to 12000
    // with 24 taps gives a cut-off of 0.2375, a reach of 102 and 204 taps.
    const int reach = static_cast<int>(std::ceil(halfTaps / cutoff));  // input samples each side
    const int taps = 2 * reach;
    // Kernel tabulated at 1/kPhases of an input sample (nearest phase is used).
    constexpr int kPhases = 4096;
    std::vector<float> table(static_cast<size_t>(kPhases) * static_cast<size_t>(taps));
    for (int p = 0; p < kPhases; ++p) {
        double frac = static_cast<double>(p) / kPhases;
        for (int j = 0; j < taps; ++j) {
            double x = frac + (reach - 1 - j);  // distance of tap j from the output position
            double u = x / reach;
            double window = std::fabs(u) >= 1 ? 0 : 0.42 + 0.5 * std::cos(M_PI * u) + 0.08 * std::cos(2 * M_PI * u);
            double arg = M_PI * cutoff * x;
            double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(arg) / arg;
            table[static_cast<size_t>(p) * taps + j] = static_cast<float>(cutoff * sinc * window);
        }
    }
    // The last output never lies beyond the last input sample: 5 samples at double rate give
    // floor(4 / 0.5) + 1 = 9.
    const size_t n = static_cast<size_t>(std::floor((in.size() - 1) / step)) + 1;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double t = i * step;
        long base = static_cast<long>(std::floor(t));
        int p = static_cast<int>(std::lround((t - base) * kPhases));
        // A fraction such as 0.9999 rounds to phase 4096, one past the table; that is phase 0 of
        // the next input sample.
        if (p == kPhases) {
            p = 0;
            ++base;
        }
        const float *h = &table[static_cast<size_t>(p) * taps];
        long first = base - (reach - 1);  // tap 0
        double acc = 0;
        for (int j = 0; j < taps; ++j) {
            long k = first + j;
            if (k >= 0 && k < static_cast<long>(in.size())) acc += in[static_cast<size_t>(k)] * h[j];
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace tsupport
