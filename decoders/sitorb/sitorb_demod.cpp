// SITOR-B demodulator: 44,100 Hz audio to tenth-bit decisions.
//
// The audio is resampled to 80,000 Hz. Every tenth of a bit (80 samples) the next
// 800 samples (one bit) are correlated with the mark and space tones (the library's
// tone bank); the decision, its reliability and a signed soft value go to the framer.
// Beside that: the tone display of each chunk and a diagnostic peak search.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "decoders/sitorb/sitorb_internal.h"
#include "dsp/fft.h"
#include "tarvik_frame.h"

namespace sitorb {

namespace {

// Scale of the normalised reliability |mark - space| / (mark + space): soft values
// ln(sum of e^r over ten votes) then lie between ln 10 and ln 10 + 4.
constexpr double kReliabilityScale = 4.0;
constexpr double kRatio = static_cast<double>(kInputRate) / kWorkRate;  // 0.55125

// 250 columns of 10 Hz over 0..2500 Hz (moved up by the AGC offset) of the first
// 8192 samples of the chunk; 40 dB at the top and -50 dB at the bottom of a 1023-high
// screen, each column its height (larger is stronger).
constexpr tarvik::dsp::ToneScreen kToneScreen{
    .startHz = 0, .stopHz = 2500, .height = 1023, .maxDb = 40.0, .minDb = -50.0, .higherIsStronger = true};
constexpr int kToneDisplaySamples = 8192;

// Transform of the n real samples in `a`, in place: bin k (1 <= k < n/2) in
// (a[2k], a[2k+1]), bin 0 = a[0] + a[1], bin n/2 = a[0] - a[1] (magnitudes as
// those of the sum of x[j] e^(-2 pi i jk/n)).
void RealTransform(double *a, int n, const double *twiddles, const double *cosines, int *marks) {
    tarvik::dsp::BitReverse(n, marks + 2, a);
    tarvik::dsp::ForwardButterflies(n, a, twiddles);
    tarvik::dsp::RealPostProcess(n, a, n / 4, cosines);
}

// Squared magnitude of bin k of a RealTransform of n samples.
double BinPower(const double *a, int n, int k) {
    if (k == 0) return (a[0] + a[1]) * (a[0] + a[1]);
    if (k == n / 2) return (a[0] - a[1]) * (a[0] - a[1]);
    return a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1];
}

double *Doubles(size_t n) { return new (std::nothrow) double[n](); }

}  // namespace

bool AllocateDemod(Demod &d, int decoderNumber) {
    if (d.allocated) return true;
    // Each buffer once; what was had is kept and only the missing ones are tried again.
    if (!d.resampler) d.resampler = FractionalResamplerUnit_Init(kSubBlock);
    if (!d.inputSamples) d.inputSamples = Doubles(kWorkBuffer);
    if (!d.resampledSamples) d.resampledSamples = Doubles(kWorkBuffer);
    if (!d.pendingSamples) d.pendingSamples = Doubles(kWorkBuffer);
    if (!d.peakBins) d.peakBins = Doubles(kPeakSize);
    if (!d.peakTwiddles) {
        d.peakTwiddles = Doubles(kPeakSize / 4);
        d.peakCosines = d.peakTwiddles ? Doubles(kPeakSize / 4) : nullptr;
        if (d.peakCosines) {
            tarvik::dsp::MakeTwiddles(kPeakSize / 4, d.peakTableMarks, d.peakTwiddles);
            tarvik::dsp::MakeCosTable(kPeakSize / 4, d.peakTableMarks, d.peakCosines);
        } else {
            delete[] d.peakTwiddles;
            d.peakTwiddles = nullptr;
        }
    }
    if (!d.peakWindow && (d.peakWindow = Doubles(kPeakSize)) != nullptr)
        for (int i = 0; i < kPeakSize; i++) d.peakWindow[i] = 1.0 - std::cos(2.0 * M_PI * i / kPeakSize);  // Hann
    const bool display = d.display.Make(kInputRate, kToneDisplaySamples, kToneScreen);
    d.allocated = d.resampler && d.inputSamples && d.resampledSamples && d.pendingSamples && d.peakBins &&
                  d.peakTwiddles && d.peakWindow && display;
    if (!d.allocated) my_syslog("SITOR-B decoder %d: no memory for its buffers", decoderNumber);
    return d.allocated;
}

void ResetDemod(Demod &d) {
    d.pendingCount = 0;
    if (d.resampler && d.resampler->inputBuffer) {
        // Back to the state of a new unit: no history, clock at the start.
        std::memset(d.resampler->inputBuffer, 0, sizeof(double) * 2 * TARVIK_RESAMPLER_TAPS);
        d.resampler->position = 0.0;
    }
    d.maxK = -1;
    d.maxV = -9999.0;
    d.display.Fill(0);
}

TenthBit Decide(const double *energy, bool inverted) {
    const double em = energy[0], es = energy[1];
    TenthBit b;
    b.bit = (es < em ? 1 : 0) ^ (inverted ? 1 : 0);
    const double sum = em + es;
    double r = sum > 0.0 ? kReliabilityScale * std::fabs(em - es) / sum : 0.0;
    if (!std::isfinite(r)) r = 0.0;  // non-finite audio must not poison the sliding sums
    b.expReliability = std::exp(r);
    double v = sum > 0.0 ? (em - es) / sum : 0.0;
    if (!std::isfinite(v)) v = 0.0;
    b.soft = inverted ? -v : v;
    return b;
}

void Resample(Demod &d, const float *samples, int count) {
    const int n = std::clamp(count, 0, kSubBlock);
    for (int i = 0; i < n; i++) d.inputSamples[i] = samples[i];
    const int produced =
        FractionalResamplerUnit_ResampleRealLength(d.resampler, n, d.inputSamples, d.resampledSamples, kRatio);
    std::memcpy(d.pendingSamples + d.pendingCount, d.resampledSamples, sizeof(double) * produced);
    d.pendingCount += produced;
}

void ShowTones(Demod &d, const float *samples, int count) {
    const double agc = d.agcOffset.load(std::memory_order_relaxed);
    const int shift = std::isfinite(agc) ? static_cast<int>(std::lround(std::clamp(agc, -1e6, 1e6))) : 0;
    d.display.Show({samples, static_cast<size_t>(std::clamp(count, 0, kToneDisplaySamples))}, {}, shift);
}

// Strongest bin of the latest 4096 samples at 80 kHz (diagnostic, logged per chunk).
void PeakSearch(Demod &d) {
    constexpr int kN = kPeakSize;
    if (d.pendingCount < kN) return;
    const double *x = d.pendingSamples + d.pendingCount - kN;
    double *bins = d.peakBins;
    for (int i = 0; i < kN; i++) bins[i] = x[i] * d.peakWindow[i];
    RealTransform(bins, kN, d.peakTwiddles, d.peakCosines, d.peakTableMarks);
    for (int b = 1; b < kN / 2; b++) {
        const double v = std::log10(BinPower(bins, kN, b) + 1e-20);
        if (v > d.maxV) {
            d.maxV = v;
            d.maxK = kN / 2 - b;  // position in the centred spectrum of the complex input
        }
    }
}

}  // namespace sitorb
