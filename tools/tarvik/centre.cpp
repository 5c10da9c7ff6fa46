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
    // Refine each tone to its own spectral peak: the strongest bin within a quarter
    // of the shift, interpolated by a parabola through the log powers around it. The
    // two tones need not be equally strong (SITOR-B sends four marks to three spaces),
    // so the peaks are found separately and the centre is their midpoint.
    auto refine = [&](double f) {
        const int lo = std::max(1, static_cast<int>((f - shift / 4) / binHz));
        const int hi = std::min(kSize / 2 - 2, static_cast<int>((f + shift / 4) / binHz) + 1);
        int peak = lo;
        for (int k = lo; k <= hi; ++k)
            if (power[k] > power[peak]) peak = k;
        const double a = std::log(power[peak - 1] + 1e-30), b = std::log(power[peak] + 1e-30),
                     c = std::log(power[peak + 1] + 1e-30);
        const double denom = a - 2 * b + c;
        const double offset = denom < 0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
        return (peak + offset) * binHz;
    };
    centre = 0.5 * (refine(bestCentre - shift / 2) + refine(bestCentre + shift / 2));
    return true;
}

}  // namespace tool
