/*
 * Converts a buffer between sample rates by a weighted sum of the input around each output
 * instant. Half of the symmetric kernel is tabulated first, with BesselI0 shaping its window, and
 * the output loop reads it by linear interpolation. Input beyond either end counts as silence.
 * Both rates must be positive.
 */
#include "support/resample_sinc.h"

#include <algorithm>
#include <cmath>

namespace tsupport {
namespace {

// Sums the power series, making each term from the one before. For 8, the largest argument used
// here, terms peak near 114 at k = 3 and 4 and have died away long before k = 49.
double BesselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; k++) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

std::vector<float> ResampleSinc(const std::vector<float> &in, double fromRate, double toRate) {
    constexpr int kHalf = 32;
    constexpr double kBeta = 8.0;
    constexpr int kGrid = 1024;  // kernel table points per input sample
    const double lower = fromRate < toRate ? fromRate : toRate;
    const double cutoff = 0.45 * lower / fromRate * 2.0;  // relative to the input Nyquist
    // From 48000 to 12000 the cut-off is 0.225 and the span 128 input samples: the kernel widens
    // as the cut-off falls.
    const double span = kHalf * fromRate / lower;          // half-width in input samples
    const double i0b = BesselI0(kBeta);
    const int tableSize = static_cast<int>(span * kGrid) + 2;
    std::vector<double> kernel(tableSize);
    for (int i = 0; i < tableSize; i++) {
        const double d = static_cast<double>(i) / kGrid;
        const double u = cutoff * d;
        const double sinc = u < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
        const double r = d / span;
        const double w = r >= 1.0 ? 0.0 : BesselI0(kBeta * std::sqrt(1.0 - r * r)) / i0b;
        // The factor cutoff keeps the gain at DC close to 1 whatever the ratio.
        kernel[i] = cutoff * sinc * w;
    }
    const size_t outCount = static_cast<size_t>(in.size() * toRate / fromRate);
    std::vector<float> out(outCount);
    for (size_t n = 0; n < outCount; n++) {
        const double t = n * fromRate / toRate;  // output instant in input samples
        const long first = std::max(0L, static_cast<long>(std::ceil(t - span)));
        const long last = std::min(static_cast<long>(in.size()) - 1, static_cast<long>(std::floor(t + span)));
        double acc = 0.0;
        for (long k = first; k <= last; k++) {
            const double x = std::fabs(k - t) * kGrid;
            const int i = static_cast<int>(x);
            if (i + 1 >= tableSize) continue;
            acc += in[k] * (kernel[i] + (x - i) * (kernel[i + 1] - kernel[i]));
        }
        out[n] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace tsupport
