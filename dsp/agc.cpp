// Look-ahead peak AGC and S-meter.
#include "dsp/agc.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>

#include "platform/vector_ops.h"
#include "tarvik_frame.h"

namespace {

// Evens out the strength of a sample stream and measures signal level in dB. Settings become
// coefficients and sample counts; the process calls then delay the signal while Gain follows the
// undelayed levels, so the gain can fall before a peak leaves the delay line. AGC levels are log10
// of amplitude over 32767: 0 is full scale, -1 a tenth of it. The S-meter has its own state.
constexpr double kLog10FullScale = 4.515436681141699;  // log10(32767)
constexpr double kLevelFloor = 0.00032767;
constexpr double kLn10 = 2.302585092994046;

// trunc(seconds * fs) limited to 1..limit (0 for a rate that is not a number).
int32_t Samples(double seconds, double fs, int32_t limit) {
    const double n = seconds * fs;
    // The negated test also catches NaN, so the result is still 1.
    if (!(n >= 1.0)) return 1;
    if (n >= limit) return limit;
    return static_cast<int32_t>(n);
}

void ResetState(AGC_UNIT *u) {
    std::fill(std::begin(u->delayLine), std::end(u->delayLine), 0.0);
    // Silence gives a level of about -8, so -16 marks an empty entry that cannot match a real
    // peak.
    std::fill(std::begin(u->levelWindow), std::end(u->levelWindow), -16.0);
    u->delayIndex = u->levelIndex = 0;
    u->hangCount = 0;
    u->peakLevel = -16.0;
    u->decayLevel = u->attackLevel = -5.0;
}

void ComputeCoefficients(AGC_UNIT *u) {
    const double fs = u->sampleRate;
    // A negative decay would make the decay average diverge.
    const double decay = std::max(0, u->decay);
    // In dB less 100: a setting of 100 multiplies by 32767, 0 by 0.32767.
    u->manualGainLinear = 32767.0 * std::pow(10.0, u->manualGain * 0.05 - 5.0);
    u->kneeLevel = u->threshold * 0.05;
    u->gainSlope = u->slopeFactor * 0.01;
    // Gain's curve evaluated at the knee, so the gain does not jump when the level crosses it.
    u->fixedGain = 0.7 * std::pow(10.0, (u->gainSlope - 1.0) * u->kneeLevel);
    u->attackRiseCoef = 1.0 - std::exp(-500.0 / fs);
    u->attackFallCoef = 1.0 - std::exp(-200.0 / fs);
    // The time constant is 0.3 * decay ms here and decay ms for a fall without hang. At decay 0
    // the quotient is infinite and the coefficient 1, so the level follows at once.
    u->decayRiseCoef = 1.0 - std::exp(-3333.3333333333335 / (decay * fs));
    u->decayFallCoef = u->useHang ? 1.0 - std::exp(-20.0 / fs) : 1.0 - std::exp(-1000.0 / (decay * fs));
    u->hangLength = Samples(0.001 * decay, fs, INT32_MAX);
    // Samples returns at least 1, so a hang shorter than one sample is cleared here.
    if (0.001 * decay * fs < 1.0) u->hangLength = 0;
    // Limited to one less than the window, so at high rates the level of the sample leaving the
    // delay line is still in the window: 2047 samples of delay, 2048 levels.
    u->delayLength = Samples(0.015, fs, dsp2::kAgcLineSize - 1);
    // The window is held in kAgcLineSize entries: above 113,777 Hz it covers
    // less than 18 ms.
    u->windowLength = Samples(0.018, fs, dsp2::kAgcLineSize);
    if (u->levelIndex >= u->windowLength) u->levelIndex = 0;
    if (u->delayIndex >= u->delayLength) u->delayIndex = 0;
}

// One sample's level step; returns the gain for the sample leaving the delay line.
inline double Gain(AGC_UNIT *u, double level) {
    const double leaving = u->levelWindow[u->levelIndex];
    u->levelWindow[u->levelIndex] = level;
    if (++u->levelIndex >= u->windowLength) u->levelIndex = 0;
    if (level > u->peakLevel) {
        u->peakLevel = level;
    } else if (leaving == u->peakLevel) {
        // A rescan is needed only when the old maximum drops out. The new level is already stored,
        // and an equal peak elsewhere is found again.
        double m = -8.0;
        for (int i = 0; i < u->windowLength; ++i) m = std::max(m, u->levelWindow[i]);
        u->peakLevel = m;
    }
    const double p = u->peakLevel;
    u->attackLevel += (p > u->attackLevel ? u->attackRiseCoef : u->attackFallCoef) * (p - u->attackLevel);
    if (!u->useHang) {
        u->decayLevel += (p > u->decayLevel ? u->decayRiseCoef : u->decayFallCoef) * (p - u->decayLevel);
    } else if (p > u->decayLevel) {
        u->decayLevel += u->decayRiseCoef * (p - u->decayLevel);
        // A rise restarts the hang; after it decayLevel stands still for hangLength samples before
        // falling.
        u->hangCount = 0;
    } else if (u->hangCount < u->hangLength) {
        ++u->hangCount;
    } else {
        u->decayLevel += u->decayFallCoef * (p - u->decayLevel);
    }
    const double v = std::max(u->attackLevel, u->decayLevel);
    // With gainSlope 0 and v = -1 above the knee the gain is 7, so a steady peak of 3276.7 comes
    // out near 22937.
    return v > u->kneeLevel ? 0.7 * std::exp((u->gainSlope - 1.0) * v * kLn10) : u->fixedGain;
}

}  // namespace

AGC_UNIT *AGCUnit_Init(void) {
    auto *u = new (std::nothrow) AGC_UNIT();
    if (u == nullptr) return nullptr;
    ResetState(u);
    ComputeCoefficients(u);  // so that parameters equal to these still leave a working unit
    return u;
}

int32_t AGCUnit_SetParameters(AGC_UNIT *u, uint32_t agcOn, uint32_t useHang, int32_t threshold, int32_t manualGain,
                              int32_t slopeFactor, int32_t decay, double sampleRate) {
    if (u == nullptr) return 0;
    if (agcOn == u->agcOn && useHang == u->useHang && threshold == u->threshold && manualGain == u->manualGain &&
        slopeFactor == u->slopeFactor && decay == u->decay && sampleRate == u->sampleRate)
        return 0;
    my_syslog("AGC SetParameters: %d %d %d %d %d %d %g", agcOn, useHang, threshold, manualGain, slopeFactor, decay,
              sampleRate);
    // Compared before sampleRate is overwritten. Stored samples and levels belong to the old rate,
    // while other changes keep the running state.
    const bool rateChanged = sampleRate != u->sampleRate;
    u->agcOn = agcOn ? 1 : 0;
    u->useHang = useHang ? 1 : 0;
    u->threshold = threshold;
    u->manualGain = manualGain;
    u->slopeFactor = slopeFactor;
    u->decay = decay;
    u->sampleRate = sampleRate;
    if (rateChanged) ResetState(u);
    ComputeCoefficients(u);
    return 0;
}

void AGCUnit_ProcessComplexData(AGC_UNIT *u, int count, const double *in, double *out) {
    if (u == nullptr || in == nullptr || out == nullptr || count <= 0) return;
    if (!u->agcOn) {
        for (int i = 0; i < 2 * count; ++i) out[i] = in[i] * u->manualGainLinear;
        return;
    }
    for (int i = 0; i < count; ++i) {
        const double xr = in[2 * i], xi = in[2 * i + 1];
        double *d = &u->delayLine[2 * u->delayIndex];
        // Reading the slot before overwriting it gives a delay of exactly delayLength samples.
        const double dr = d[0], di = d[1];
        d[0] = xr, d[1] = xi;
        if (++u->delayIndex >= u->delayLength) u->delayIndex = 0;
        // The larger component sets the level, not the magnitude; the floor keeps log10 finite for
        // zero input.
        const double level = std::log10(std::max(std::fabs(xr), std::fabs(xi)) + kLevelFloor) - kLog10FullScale;
        const double g = Gain(u, level);
        out[2 * i] = dr * g;
        out[2 * i + 1] = di * g;
    }
}

void AGCUnit_ProcessRealData(AGC_UNIT *u, int count, const double *in, double *out) {
    if (u == nullptr || in == nullptr || out == nullptr || count <= 0) return;
    if (!u->agcOn) {
        for (int i = 0; i < count; ++i) out[i] = in[i] * u->manualGainLinear;
        return;
    }
    for (int i = 0; i < count; ++i) {
        const double x = in[i];
        double *d = &u->delayLine[2 * u->delayIndex];
        const double dr = d[1];
        d[1] = x;
        if (++u->delayIndex >= u->delayLength) u->delayIndex = 0;
        const double g = Gain(u, std::log10(std::fabs(x) + kLevelFloor) - kLog10FullScale);
        out[i] = dr * g;
    }
}

SMETER_UNIT *SMeterUnit_Init(void) { return new (std::nothrow) SMETER_UNIT(); }

void SMeterUnit_ProcessDataLength(SMETER_UNIT *u, int count, const double *iq, double sampleRate) {
    if (u == nullptr || iq == nullptr || count <= 0) return;
    if (sampleRate != u->sampleRate) {
        u->sampleRate = sampleRate;
        u->fastCoef = 1.0 - std::exp(-100.0 / sampleRate);
        u->slowCoef = 1.0 - std::exp(-2.0 / sampleRate);
    }
    double fast = u->fastAverage, slow = u->slowAverage, avg = u->average, peak = u->peak;
    const double fc = u->fastCoef, sc = u->slowCoef;
    // The levels of a piece at a time, their logarithms two at a time.
    constexpr int kPiece = 512;
    double level[kPiece];
    const double fk = 1.0 - fc, sk = 1.0 - sc;
    for (int i = 0; i < count; i += kPiece) {
        const int m = std::min(kPiece, count - i);
        for (int k = 0; k < m; ++k) {
            const double re = iq[2 * (i + k)], im = iq[2 * (i + k) + 1];
            // The factor is 1 / 32767^2, so re = 32767 with im = 0 gives 0 dB; the small addend
            // holds silence at -500 dB.
            level[k] = (re * re + im * im) * 9.313794206365304e-10 + 1e-50;
        }
        tarvik::platform::Log10Plus(level, static_cast<size_t>(m), 0.0);
        for (int k = 0; k < m; ++k) {
            const double p = 10.0 * level[k];
            // Averages run over dB values, not powers. With the clamp below, the result rises with
            // a 10 ms time constant and falls with 0.5 s.
            fast = fc * p + fk * fast;
            slow = sc * p + sk * slow;
            slow = fast > slow ? fast : slow;  // the slow average never stays below the fast one
            peak = p > peak ? p : peak;
        }
        avg = slow;
    }
    u->fastAverage = fast, u->slowAverage = slow, u->average = avg, u->peak = peak;
}

double SMeterUnit_GetPeak(SMETER_UNIT *u) {
    if (u == nullptr) return 0.0;
    const double r = u->peak + 5.0;
    // Reading clears the peak, so the next call covers only later samples, or returns -994 without
    // any.
    u->peak = -999.0;
    return r;
}

double SMeterUnit_GetAve(SMETER_UNIT *u) { return u == nullptr ? 0.0 : u->average + 5.0; }
