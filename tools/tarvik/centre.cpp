// Finding an FSK signal in a recording: the tone pair with the family's shift that
// stands out most in the averaged spectrum of the first seconds.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvik_dsp.h"
#include "tool.h"

namespace tool {

bool FindCentre(const std::vector<float> &samples, double rate, double shift, double low, double high,
                double seconds, double &centre) {
    constexpr int kSize = 8192;
    const size_t span = std::min(samples.size(), static_cast<size_t>(seconds * rate));
    if (span < kSize || shift <= 0 || rate <= 0) return false;
    FFT_UNIT *unit = FftUnit_Init();
    if (unit == nullptr) return false;
    FftUnit_SetFFTParamsSize(unit, kSize, 0, 0.0, rate);
    FftUnit_Set_Window(unit, 1);  // Hann: narrow main lobe, low leakage between the tones
    FftUnit_SetFFTAve(unit, 1);
    // Average linear power over half-overlapping blocks.
    std::vector<double> power(kSize / 2, 0.0), iq(2 * kSize);
    int blocks = 0;
    for (size_t at = 0; at + kSize <= span; at += kSize / 2, ++blocks) {
        for (int k = 0; k < kSize; ++k) {
            iq[2 * k] = samples[at + k];
            iq[2 * k + 1] = 0.0;
        }
        FftUnit_PutInDisplayFFT(unit, kSize, iq.data());
        for (int k = 0; k < kSize / 2; ++k) power[k] += std::pow(10.0, unit->powerSpectrum[kSize / 2 + k]);
    }
    FftUnit_Destroy(unit);
    const double binHz = rate / kSize;
    auto at = [&](double f) {  // power at f, linear interpolation between bins
        double b = f / binHz;
        int i = static_cast<int>(b);
        if (i < 0 || i + 1 >= kSize / 2) return 0.0;
        double t = b - i;
        return power[i] * (1 - t) + power[i + 1] * t;
    };
    std::vector<double> sorted(power.begin() + static_cast<long>(low / binHz),
                               power.begin() + std::min<long>(kSize / 2, static_cast<long>(high / binHz)));
    if (sorted.empty()) return false;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
    const double noise = std::max(sorted[sorted.size() / 2], 1e-30);
    // Score: the weaker of the two tones, so one strong carrier alone does not win.
    double best = 0, bestCentre = 0;
    for (double c = low + shift / 2; c <= high - shift / 2; c += 1.0) {
        double score = std::min(at(c - shift / 2), at(c + shift / 2));
        if (score > best) {
            best = score;
            bestCentre = c;
        }
    }
    if (best < 4.0 * noise) return false;
    // Refine each tone by the centroid of its peak and take their midpoint.
    auto refine = [&](double f) {
        int i = static_cast<int>(std::lround(f / binHz));
        double sum = 0, moment = 0;
        for (int k = std::max(1, i - 3); k <= std::min(kSize / 2 - 2, i + 3); ++k) {
            sum += power[k];
            moment += power[k] * k;
        }
        return sum > 0 ? moment / sum * binHz : f;
    };
    centre = 0.5 * (refine(bestCentre - shift / 2) + refine(bestCentre + shift / 2));
    return true;
}

}  // namespace tool
