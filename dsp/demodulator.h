// The IQ demodulator: downconverter, channel band-pass, S-meter, carrier
// finder, AGC, demodulation and audio filter. Every unit owns all of its
// working data, so units run independently on different threads.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/agc.h"
#include "dsp/decimate.h"
#include "dsp/fast_fir.h"
#include "tarvik_dsp.h"

// Globals of the IQ playback that the carrier finder reads and writes: the
// recording's centre, the tuning offset (Hz) and the measured carrier (kHz).
// The definitions here are weak; the playback's own definitions replace them.
extern "C" {
extern double playbackmCenterFreq;
extern double playbackNco;
extern double playbackCarrierFreq;
}

namespace dsp2 {

constexpr int kDemodAudioBlock = 32768;
constexpr int kDemodIqBlock = 1024;
// Band-pass output of one block: up to a block plus the 1023 samples the fast
// FIR may have held back, in whole blocks of 1024.
constexpr int kDemodWork = kDemodAudioBlock + kFastFirBlock;
constexpr int kCarrierSize = 32768;
// Lowest rate the carrier finder measures at: below it a second of samples is so
// short that the transform would run every few samples.
constexpr double kCarrierMinRate = 1000.0;

// Once a second of samples, the strongest bin of a 32768-point transform.
struct CarrierFinder {
    std::unique_ptr<double[]> ring;  // complex pairs [kCarrierSize]
    std::unique_ptr<double[]> buf;   // the same, transformed
    FFT_UNIT *fft = nullptr;
    int ringPos = 0;
    double counted = 0;
    double lastOffsetHz = 0;  // carrier relative to the tuned frequency
    double rate = 0;          // rate of the samples in the ring
    bool measured = false;
    ~CarrierFinder();
    // Adds samples at rate fs; returns true when a measurement was made. Samples
    // at another rate than the ring holds start the ring afresh; rates below
    // kCarrierMinRate (and non-finite ones) are not measured.
    bool Add(const double *iq, int count, double fs);
};

}  // namespace dsp2

struct DEMODULATOR_UNIT {
    DOWNCONVERTER_UNIT *downconverter = nullptr;
    FIR_UNIT *m_Fir = nullptr;
    FASTFIR_UNIT *mainBandpassFilter = nullptr;
    AGC_UNIT *agc = nullptr;
    SMETER_UNIT *smeter = nullptr;
    FILTER_UNIT *wfmStage[3] = {};
    int32_t wfmStageOn[3] = {};
    double ncoFreq = 0;
    int32_t inputRate = 0;
    double maxBW = 0;
    int32_t demodMode = 0;
    double outputRate = 0;  // audio rate returned to callers
    double iqRate = 0;      // rate of the band-pass, S-meter and carrier finder (downconverter output)
    double m_wfmOutputRate = 0;
    int32_t m_InBufLimit = dsp2::kDemodAudioBlock;
    uint32_t totalIn = 0;
    int32_t inCount = 0;
    std::unique_ptr<double[]> inBuf;    // complex pairs [kDemodAudioBlock]
    std::unique_ptr<double[]> workBuf;  // complex pairs [kDemodWork]
    std::unique_ptr<double[]> outData;  // kDemodWork audio samples
    double filter = 0, pbt = 0;
    double lowCutoff = 0, highCutoff = 0;
    double bandwidth = 0;
    uint32_t totalOut = 0;
    double smeterPeak = 0, smeterAve = 0;
    double dcState = 0;
    double pllPhase = 0, pllFreq = 0;
    double fmDcState = 0;
    double fmFreqLow = 0, fmFreqHigh = 0;
    double fmPhaseGain = 0, fmFreqGain = 0;
    double m_OutGain = 0;
    double fmDcCoef = 0;
    double wfmPrevRe = 0, wfmPrevIm = 0;  // previous sample of the WFM discriminator
    dsp2::CarrierFinder carrier;
    ~DEMODULATOR_UNIT();
};

namespace dsp2 {
void DestroyDemodulator(DEMODULATOR_UNIT *unit);
// Minimum interval between two FM trace dumps in the log, in seconds (process-wide).
constexpr int kFmTraceIntervalSeconds = 60;
// Lets tests see the next trace at once.
void ResetFmTraceLimiter();
}  // namespace dsp2
