/*
 * Converts a buffer between sample rates by convolving it with one tabulated kernel, read by
 * linear interpolation at each output instant. The kernel always covers 32 input samples on each
 * side, whatever the ratio; only its cut-off changes. Input outside the buffer is skipped and so
 * counts as zero. Empty input or a rate that is not positive gives an empty result.
 */
#include "support/test_resampler.h"

#include <cmath>

namespace tsupport {

namespace {
constexpr int kHalf = 32;
constexpr int kSteps = 512;  // table entries per input sample of the kernel's argument
constexpr double kPi = 3.14159265358979323846;
}  // namespace

std::vector<float> ResampleForTest(const std::vector<float> &in, double fromRate, double toRate) {
    std::vector<float> out;
    if (in.empty() || fromRate <= 0 || toRate <= 0) return out;
    double cutoff = 0.45 * std::min(fromRate, toRate) / fromRate;  // cycles per input sample
    // The windowed sinc tabulated over -kHalf..kHalf, read with linear interpolation.
    std::vector<double> kernel(2 * kHalf * kSteps + 2);
    for (size_t i = 0; i < kernel.size(); ++i) {
        double x = static_cast<double>(i) / kSteps - kHalf;
        // At x = 0 the quotient would be 0 / 0, so its limit is used. The exact comparison works
        // because entry 16384 gives exactly 32 - 32.
        double sinc = x == 0 ? 2 * cutoff : std::sin(2 * kPi * cutoff * x) / (kPi * x);
        double w = std::fabs(x) >= kHalf ? 0 : 0.42 + 0.5 * std::cos(kPi * x / kHalf) + 0.08 * std::cos(2 * kPi * x / kHalf);
        kernel[i] = sinc * w;
    }
    size_t n = static_cast<size_t>(std::floor(static_cast<double>(in.size()) * toRate / fromRate));
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double pos = static_cast<double>(i) * fromRate / toRate;
        long centre = static_cast<long>(std::floor(pos));
        double acc = 0;
        for (long k = centre - kHalf + 1; k <= centre + kHalf; ++k) {
            if (k < 0 || k >= static_cast<long>(in.size())) continue;
            // This runs from just above 0 to 32768, reached when pos is a whole number and k =
            // centre + 32. Reading entry j + 1 = 32769 is why the table has two extra entries.
            double t = (static_cast<double>(k) - pos + kHalf) * kSteps;
            size_t j = static_cast<size_t>(t);
            double f = t - static_cast<double>(j);
            acc += in[static_cast<size_t>(k)] * (kernel[j] + f * (kernel[j + 1] - kernel[j]));
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

}  // namespace tsupport
