// Finding an FSK signal in a recording: the tone pair with the family's shift that
// stands out most in the averaged spectrum of the first seconds.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvik_dsp.h"
#include "tool.h"

namespace tool {

namespace {
constexpr int kSize = 8192;
}  // namespace

// Linear power averaged over half-overlapping Hann-windowed blocks, as the samples come.
struct CentreFinder::Impl {
    double rate = 0, shift = 0, low = 0, high = 0;
    size_t left = 0;              // samples still taken
    std::vector<float> pending;   // samples not yet in a block
    std::vector<double> power = std::vector<double>(kSize / 2, 0.0), iq = std::vector<double>(2 * kSize);
    FFT_UNIT *unit = nullptr;
    int blocks = 0;

    ~Impl() {
        if (unit) FftUnit_Destroy(unit);
    }
};

CentreFinder::CentreFinder(double rate, double shift, double low, double high, size_t maxSamples)
    : impl_(std::make_unique<Impl>()) {
    Impl &m = *impl_;
    m.rate = rate;
    m.shift = shift;
    m.low = low;
    m.high = high;
    m.left = maxSamples;
    if (shift <= 0 || rate <= 0) return;
    m.unit = FftUnit_Init();
    if (m.unit == nullptr) return;
    FftUnit_SetFFTParamsSize(m.unit, kSize, 0, 0.0, rate);
    FftUnit_Set_Window(m.unit, 1);  // Hann: narrow main lobe, low leakage between the tones
    FftUnit_SetFFTAve(m.unit, 1);
}

CentreFinder::~CentreFinder() = default;

void CentreFinder::Add(const float *samples, size_t n) {
    Impl &m = *impl_;
    if (m.unit == nullptr) return;
    n = std::min(n, m.left);
    m.left -= n;
    m.pending.insert(m.pending.end(), samples, samples + n);
    size_t at = 0;
    for (; at + kSize <= m.pending.size(); at += kSize / 2, ++m.blocks) {
        for (int k = 0; k < kSize; ++k) {
            m.iq[2 * k] = m.pending[at + static_cast<size_t>(k)];
            m.iq[2 * k + 1] = 0.0;
        }
        FftUnit_PutInDisplayFFT(m.unit, kSize, m.iq.data());
        for (int k = 0; k < kSize / 2; ++k) m.power[k] += std::pow(10.0, m.unit->powerSpectrum[kSize / 2 + k]);
    }
    m.pending.erase(m.pending.begin(), m.pending.begin() + static_cast<long>(at));
}

bool CentreFinder::Result(double &centre) const {
    const Impl &m = *impl_;
    if (m.unit == nullptr || m.blocks == 0) return false;
    const double rate = m.rate, shift = m.shift, low = m.low, high = m.high;
    const std::vector<double> &power = m.power;
    const double binHz = rate / kSize;
    auto at = [&](double f) {  // power at f, linear interpolation between bins
        double b = f / binHz;
        int i = static_cast<int>(b);
        if (i < 0 || i + 1 >= kSize / 2) return 0.0;
        double t = b - i;
        return power[i] * (1 - t) + power[i + 1] * t;
    };
    const long last = std::min<long>(kSize / 2, static_cast<long>(high / binHz));
    const long first = std::clamp<long>(static_cast<long>(low / binHz), 0, last);
    std::vector<double> sorted(power.begin() + first, power.begin() + last);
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
