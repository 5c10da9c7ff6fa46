// SITOR-B demodulator: 44,100 Hz audio to tenth-bit decisions.
//
// Every tenth of a bit the bit period from there on (441 samples at 44,100 Hz) is
// correlated with the mark and space tones, from per-tenth sums of the quadrature
// products (Demodulate, sitorb_internal.h); the decision, its reliability and a
// signed soft value go to the framer.
// Beside that: the tone display of each chunk (once the host looks at it) and a
// diagnostic peak search.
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
// The first tenth after a reset is this many samples short, so the steps fall 14
// samples ahead of a grid of 441-sample bits counted from the first input sample
// (where the 80 kHz demodulator this one replaced had them, through its resampler's
// delay): the decisions, and so the text, are those it gave.
constexpr int kGridLead = 14;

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
    d.allocated = d.peakBins && d.peakTwiddles && d.peakWindow;
    if (!d.allocated) my_syslog("SITOR-B decoder %d: no memory for its buffers", decoderNumber);
    return d.allocated;
}

void ResetDemod(Demod &d) {
    for (int t = 0; t < 2; t++) {
        d.oscRe[t] = 1.0;
        d.oscIm[t] = 0.0;
        d.partI[t] = d.partQ[t] = 0.0;
    }
    std::memset(d.tenthI, 0, sizeof d.tenthI);
    std::memset(d.tenthQ, 0, sizeof d.tenthQ);
    d.tenthPos = d.tenthsFilled = d.tenth = 0;
    d.posInBit = kGridLead;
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

void FollowTones(Demod &d, const tarvik::dsp::ToneRequest<2> &request) {
    std::array<double, 2> hz;
    if (!request.Changed(d.seenTones, hz)) return;
    for (int t = 0; t < 2; t++) {
        const double w = 2.0 * M_PI * hz[static_cast<size_t>(t)] / kInputRate;
        d.turnRe[t] = std::cos(w);
        d.turnIm[t] = std::sin(w);
    }
    d.tuned = true;
}

void ShowTones(Demod &d, const float *samples, int count) {
    if (!d.displayRequested.load(std::memory_order_relaxed) || d.displayFailed) return;
    if (!d.display.Ready() && !d.display.Make(kInputRate, kToneDisplaySamples, kToneScreen)) {
        my_syslog("SITOR-B: no memory for a tone display");
        d.displayFailed = true;
        return;
    }
    const double agc = d.agcOffset.load(std::memory_order_relaxed);
    const int shift = std::isfinite(agc) ? static_cast<int>(std::lround(std::clamp(agc, -1e6, 1e6))) : 0;
    d.display.Show({samples, static_cast<size_t>(std::clamp(count, 0, kToneDisplaySamples))}, {}, shift);
}

// Strongest bin of the latest 4096 input samples (diagnostic, logged per chunk), as
// the position of its frequency in the centred spectrum of a 4096-point transform at
// 80 kHz.
void PeakSearch(Demod &d, const float *samples, int count) {
    constexpr int kN = kPeakSize;
    if (count < kN) return;
    const float *x = samples + count - kN;
    double *bins = d.peakBins;
    for (int i = 0; i < kN; i++) bins[i] = (std::isfinite(x[i]) ? x[i] : 0.0) * d.peakWindow[i];
    RealTransform(bins, kN, d.peakTwiddles, d.peakCosines, d.peakTableMarks);
    int peak = -1;
    double peakPower = -1.0;
    for (int b = 1; b < kN / 2; b++) {
        const double v = BinPower(bins, kN, b);
        if (v > peakPower) {
            peakPower = v;
            peak = b;
        }
    }
    const double peakV = std::log10(peakPower + 1e-20);
    if (peak >= 0 && peakV > d.maxV) {
        d.maxV = peakV;
        d.maxK = kN / 2 - static_cast<int>(std::lround(static_cast<double>(peak) * kInputRate / kPeakRate));
    }
}

}  // namespace sitorb
