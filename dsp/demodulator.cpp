// The IQ demodulator unit.
#include "dsp/demodulator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "dsp/fast_math.h"
#include "frame/debug_log.h"
#include "tarvik_frame.h"

// Turns blocks of complex IQ samples into 16-bit audio or into filtered IQ. Input is gathered into
// fixed-length blocks, each mixed and decimated by the downconverter, band-passed and metered; the
// audio path can then search for the carrier and apply gain control before the mode's demodulator
// runs. Loop phases, averages and waiting input live in the unit, so consecutive calls continue
// one stream. The mode decides bandwidth and decimation, so setting it repeats the rate setup. The
// two switches here start off and enable gain control and the carrier search.
int32_t okToPerformAgc = 0;
int32_t okToFindCarrierFreq = 0;

extern "C" {
// Weak definitions: a strong definition of the same name elsewhere in the link takes their place,
// otherwise these defaults hold.
__attribute__((weak)) double playbackmCenterFreq = 0.0;
__attribute__((weak)) double playbackNco = 0.0;
// Stays at -999 until a carrier search completes a measurement.
__attribute__((weak)) double playbackCarrierFreq = -999.0;
}

using namespace dsp2;

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// The switches are written by the host's thread and read on the processing threads.
bool Switch(const int32_t &flag) { return __atomic_load_n(&flag, __ATOMIC_RELAXED) != 0; }

// INT64_MIN means no trace yet. FmTraceDue tests for it separately because subtracting it from the
// current time would overflow.
std::atomic<int64_t> gLastFmTrace{INT64_MIN};

// True at most once per kFmTraceIntervalSeconds across all units: the FM trace
// writes 26 lines per block and would otherwise fill the log within seconds.
bool FmTraceDue() {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = gLastFmTrace.load(std::memory_order_relaxed);
    if (last != INT64_MIN && now - last < kFmTraceIntervalSeconds) return false;
    // Two threads may both find the interval over; the exchange succeeds for one of them and the
    // other gets false, so a single block is traced.
    return gLastFmTrace.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// NaN becomes 0, since converting it to an integer is undefined. The limits are symmetric, so
// -32768 is not produced; 1.9 gives 1 and -1.9 gives -1.
int16_t Saturate(double v) {
    if (!(v == v)) return 0;
    if (v > 32767.0) return 32767;
    if (v < -32767.0) return -32767;
    return static_cast<int16_t>(v);  // truncation toward zero
}

bool IsWfm(const DEMODULATOR_UNIT *u) { return u->demodMode == DEMOD_WFM; }

// The demodulation a mode uses: modes outside 0..7 are AM.
int32_t Kind(int32_t mode) { return (mode >= 0 && mode <= DEMOD_LSB2) ? mode : DEMOD_AM; }

// Envelope detector with a DC blocker: d is a leaky sum of the magnitudes and the output is its
// change. For a constant magnitude of 1 from a zero state the outputs are 1, 0.99, 0.9801 and so
// on, while d settles at 100. Keeping d in the unit avoids a click at block borders.
void AmStep(DEMODULATOR_UNIT *u, const double *iq, int n, double *a) {
    double d = u->dcState;
    for (int i = 0; i < n; ++i) {
        const double prev = d;
        d = 0.99 * d + std::sqrt(iq[2 * i] * iq[2 * i] + iq[2 * i + 1] * iq[2 * i + 1]);
        a[i] = d - prev;
    }
    u->dcState = d;
}

// Synchronous AM: a phase-locked loop follows the carrier and the component in phase with it goes
// through the same DC blocker as in AmStep. For a sample with argument phi the error is g1 (pi/2 -
// theta - phi), wrapped, so theta turns against the input and at lock s * re + c * im equals the
// magnitude.
void SamStep(DEMODULATOR_UNIT *u, const double *iq, int n, double *a) {
    const double fs = u->outputRate > 0 ? u->outputRate : 1.0;
    const double g1 = 141.4 * kTwoPi / fs, g2 = 70.72135785007073 * kTwoPi / fs;
    // The loop frequency is held within 1000 Hz either side, in radians per sample: at fs = 12000
    // that is about 0.524.
    const double limit = 1000.0 * kTwoPi / fs;
    double theta = u->pllPhase, omega = u->pllFreq, d = u->dcState;
    for (int i = 0; i < n; ++i) {
        const double re = iq[2 * i], im = iq[2 * i + 1];
        double s, c;
        SinCos(theta, s, c);
        const double e = g1 * std::atan2(c * re - s * im, s * re + c * im);
        omega = std::clamp(omega + g2 * e, -limit, limit);
        theta += e + omega;
        const double prev = d;
        d = 0.99 * d + (s * re + c * im);
        a[i] = d - prev;
    }
    // Theta is not wrapped inside the loop, so it is reduced here to keep it from growing, and
    // losing precision, over a long run.
    u->pllPhase = std::fmod(theta, kTwoPi);
    u->pllFreq = omega;
    u->dcState = d;
}

// Frequency demodulation by a phase-locked loop: omega follows the input's frequency in radians
// per sample and, less its slow average, is the audio. The coefficients are worked out again from
// outputRate on each call, so a rate change takes effect with the next block.
void FmStep(DEMODULATOR_UNIT *u, const double *iq, int n, double *a) {
    const double fs = u->outputRate > 0 ? u->outputRate : 1.0;
    u->fmFreqLow = -15000.0 * kTwoPi / fs;
    u->fmFreqHigh = 15000.0 * kTwoPi / fs;
    u->fmPhaseGain = 44422.120121759675 / fs;
    u->fmFreqGain = (22217.769827367705 / fs) * u->fmPhaseGain;
    // Turns radians per sample back into Hz times 3.33, whatever the rate: a deviation of 3000 Hz
    // gives 10000. Beyond about 9830 Hz the value passes 32767 and Saturate clips it.
    u->m_OutGain = 3.3333333333333335 / (kTwoPi / fs);
    // One-pole average with a time constant of 1 ms (fs / 1000 samples); at fs = 48000 the
    // coefficient is about 0.0206. Subtracting this average removes a constant tuning offset, and
    // also attenuates audio below roughly 160 Hz.
    u->fmDcCoef = 1.0 - std::exp(-1000.0 / fs);
    // DebugLogOn is asked first, so the trace interval is not used up while logging is off.
    const bool trace = DebugLogOn() != 0 && FmTraceDue();
    if (trace)
        my_syslog("DemodulatorUnit_fmDemod in %d    pInData %x     pOutData %x     theRate %g     m_OutGain %g", n,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(iq)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(a)), fs, u->m_OutGain);
    // The loop's phase error is atan2(Re w, Im w) for w = z exp(-j theta), which is
    // pi/2 - arg z + theta wrapped to one turn: the arguments are found for a
    // piece at a time outside the loop, which is then left with additions and
    // products. A zero sample has no phase: its error is 0.
    double theta = u->pllPhase, omega = u->pllFreq, dc = u->fmDcState;
    // Local copies, because a write through a, also a double pointer, could alias the unit's
    // fields and force them to be reloaded for each sample.
    const double fg = u->fmFreqGain, pg = u->fmPhaseGain, lo = u->fmFreqLow, hi = u->fmFreqHigh;
    const double dcCoef = u->fmDcCoef, gain = u->m_OutGain;
    constexpr int kPiece = 512;
    double phi[kPiece];
    for (int at = 0; at < n; at += kPiece) {
        const int m = std::min(kPiece, n - at);
        const double *z = iq + 2 * static_cast<size_t>(at);
        Arguments(z, m, phi);
        for (int i = 0; i < m; ++i) {
            const double before = theta;
            // The range holds because phi lies within half a turn and theta within one turn either
            // side of 0. From the top, 3.5 pi needs both subtractions to reach -0.5 pi; from the
            // bottom, -2.5 pi needs the one addition. Adding 0.0 otherwise keeps the wrap free of
            // branches.
            double e = M_PI / 2 - phi[i] + theta;  // within (-2.5 pi, 3.5 pi)
            e -= e >= M_PI ? kTwoPi : 0.0;
            e -= e >= M_PI ? kTwoPi : 0.0;
            e += e < -M_PI ? kTwoPi : 0.0;
            // With a zero error the loop coasts: omega keeps its value and theta advances by it.
            if (z[2 * i] == 0 && z[2 * i + 1] == 0) e = 0;
            omega = std::clamp(omega - e * fg, lo, hi);
            theta += omega - pg * e;
            dc = dcCoef * omega + (1.0 - dcCoef) * dc;
            a[at + i] = (omega - dc) * gain;
            // Keeps theta within one turn, which the wrap of e above relies on. One correction
            // suffices while a single step is shorter than a full turn.
            if (theta > kTwoPi) theta -= kTwoPi;
            if (theta < -kTwoPi) theta += kTwoPi;
            if (trace && at + i < 25) {
                double s, c;
                // Uses the phase from before the update, the one this sample's error was measured
                // against.
                SinCos(before, s, c);
                my_syslog("%5d  %g   %g    %g   %g          %g %g %g", at + i, a[at + i], theta, omega, dc, -e,
                          s * z[2 * i + 1] + c * z[2 * i], c * z[2 * i + 1] - s * z[2 * i]);
            }
        }
    }
    u->pllPhase = theta;
    u->pllFreq = omega;
    u->fmDcState = dc;
}

// The phase step from each sample to the next, x[k] conj(x[k - 1]) turned the
// other way: the products for a piece, then their arguments two at a time.
void WfmStep(DEMODULATOR_UNIT *u, const double *iq, int n, double *a) {
    constexpr int kPiece = 512;
    double step[2 * kPiece];
    // The last sample of the previous call, so the first phase step of this block is a true
    // difference.
    double r1 = u->wfmPrevRe, i1 = u->wfmPrevIm;
    for (int at = 0; at < n; at += kPiece) {
        const int m = std::min(kPiece, n - at);
        for (int k = 0; k < m; ++k) {
            const double r0 = iq[2 * (at + k)], i0 = iq[2 * (at + k) + 1];
            step[2 * k] = r1 * r0 + i0 * i1;
            step[2 * k + 1] = r0 * i1 - r1 * i0;
            r1 = r0, i1 = i0;
        }
        Arguments(step, m, a + at);
        // The argument is at most pi, so the result stays within about 25133 and fits 16 bits
        // before filtering. A quarter turn forward between samples gives about -12566, the sign
        // coming from the reversed product.
        for (int k = 0; k < m; ++k) a[at + k] *= 8000.0;
    }
    u->wfmPrevRe = r1, u->wfmPrevIm = i1;
}

// Takes just the imaginary part. The choice of sideband has already been made by the band-pass,
// whose cutoffs ModeBand sets, so all the SSB modes share this step.
void SsbStep(const double *iq, int n, double *a) {
    for (int i = 0; i < n; ++i) a[i] = iq[2 * i + 1];
}

// Demodulates up to kDemodWork samples into outData; returns the audio count.
int DemodPiece(DEMODULATOR_UNIT *u, const double *iq, int n) {
    double *a = u->outData.get();
    switch (Kind(u->demodMode)) {
    case DEMOD_SAM: SamStep(u, iq, n, a); return n;
    case DEMOD_FM: FmStep(u, iq, n, a); return n;
    case DEMOD_WFM: {
        WfmStep(u, iq, n, a);
        // The count shrinks with each active stage, which works in place on a: with all three on,
        // 800 samples leave as 100. The low-pass comes last because it is designed for the rate
        // after the stages.
        int m = n;
        for (int s = 0; s < 3; ++s)
            if (u->wfmStageOn[s] && u->wfmStage[s] != nullptr && m > 0)
                m = static_cast<int>(FilterUnit_CHalfBandDecimateBy2LengthReal(u->wfmStage[s], m, a, a));
        FirUnit_ProcessFilterReal(u->m_Fir, m, a, a);
        return m;
    }
    case DEMOD_USB:
    case DEMOD_LSB:
    case DEMOD_USB2:
    case DEMOD_LSB2: SsbStep(iq, n, a); return n;
    // AM, including the modes Kind maps to it. Apart from WFM this is the one branch that runs
    // m_Fir; SAM, FM and SSB return their output unfiltered.
    default:
        AmStep(u, iq, n, a);
        FirUnit_ProcessFilterReal(u->m_Fir, n, a, a);
        return n;
    }
}

// Band-pass parameters lo..hi of a mode before the pass-band shift.
void ModeBand(int32_t mode, double filter, double &lo, double &hi) {
    switch (mode) {
    case DEMOD_USB:
    case DEMOD_USB2: lo = -filter, hi = 0; break;
    case DEMOD_LSB:
    case DEMOD_LSB2: lo = 0, hi = filter; break;
    default: lo = -filter, hi = filter; break;
    }
}

// Runs one full input block (src: the block buffer, or the caller's samples when a
// whole block is there) through the chain; appends audio at out[pos..].
uint32_t AudioBlock(DEMODULATOR_UNIT *u, const double *src, int count, int16_t *out, uint32_t pos) {
    // When the block was buffered, src is inBuf itself; Downconvert allows that and leaves its
    // shorter result at the start.
    double *in = u->inBuf.get(), *work = u->workBuf.get();
    const uint32_t n = Downconvert(u->downconverter, src, static_cast<uint32_t>(count), in);
    int m = 0;
    if (n > 0) {
        m = FastFirUnit_ProcessDataInLength(u->mainBandpassFilter, static_cast<int>(n), in, work);
        if (m > 0) {
            // Metered after the band-pass but before gain control, so the readings follow the
            // received level in the passband and not the levelled signal.
            SMeterUnit_ProcessDataLength(u->smeter, m, work, u->iqRate);
            u->smeterPeak = SMeterUnit_GetPeak(u->smeter);
            u->smeterAve = SMeterUnit_GetAve(u->smeter);
        }
    }
    // Add returns true when a measurement was completed, so playbackCarrierFreq changes about once
    // per second of signal. The factor 0.001 turns Hz into kHz.
    if (Switch(okToFindCarrierFreq) && u->carrier.Add(work, m, u->iqRate))
        playbackCarrierFreq = (playbackNco + playbackmCenterFreq + u->carrier.lastOffsetHz) * 0.001;
    // WFM is left out; WfmStep uses phase steps alone, which a common gain on both parts does not
    // alter.
    if (Switch(okToPerformAgc) && !IsWfm(u)) AGCUnit_ProcessComplexData(u->agc, m, work, work);
    if (m > 0) pos = DemodulatorUnit_demodIQData(u, work, static_cast<uint32_t>(m), out, pos);
    return pos;
}

// Runs each completed block of `limit` samples: whole blocks straight from the
// input, the rest through the block buffer.
template <typename Block>
uint32_t Buffered(DEMODULATOR_UNIT *u, const double *in, int32_t count, int limit, Block block) {
    u->totalIn += static_cast<uint32_t>(count);
    // Samples waiting from a call with a longer block length are dropped.
    if (u->m_InBufLimit != limit && u->inCount > limit) u->inCount = 0;
    // Replaces the value SetInputSampleRate stored: the block length really used is the limit
    // passed in here.
    u->m_InBufLimit = limit;
    uint32_t produced = 0;
    for (int32_t i = 0; i < count;) {
        // The direct path needs an empty buffer, both to keep the samples in order and because
        // block overwrites inBuf with the downconverter's output. With a limit of 1000, 300
        // waiting and 2500 arriving, 700 complete the buffered block, 1000 go direct and 800 wait.
        if (u->inCount == 0 && count - i >= limit) {
            // Produced is passed in as the output position and comes back advanced, so the blocks
            // of one call are written end to end.
            produced = block(produced, in + 2 * static_cast<size_t>(i));
            i += limit;
            continue;
        }
        const int take = std::min(count - i, limit - u->inCount);
        std::memcpy(u->inBuf.get() + 2 * u->inCount, in + 2 * static_cast<size_t>(i), sizeof(double) * 2 * take);
        u->inCount += take;
        i += take;
        if (u->inCount == limit) {
            produced = block(produced, u->inBuf.get());
            u->inCount = 0;
        }
    }
    return produced;
}

// Guards the finder shared by callers of DemodulatorUnit_FindCarrierFreq, which is created on
// first use and then kept.
std::mutex gSharedFinderLock;
CarrierFinder *gSharedFinder = nullptr;

}  // namespace

CarrierFinder::~CarrierFinder() {
    if (fft != nullptr) FftUnit_Destroy(fft);
}

// Gathers samples in a ring and, each time a second's worth has been counted, takes the strongest
// FFT bin of the ring as the carrier. Returns true if this call completed at least one
// measurement. The negated comparison also refuses a NaN rate.
bool CarrierFinder::Add(const double *iq, int count, double fs) {
    if (iq == nullptr || count <= 0 || !(fs >= kCarrierMinRate) || !std::isfinite(fs)) return false;
    if (ring && fs != rate) {  // another stream: what the ring holds is not comparable
        std::fill(ring.get(), ring.get() + 2 * kCarrierSize, 0.0);
        ringPos = 0;
        counted = 0;
    }
    rate = fs;
    // Buffers and FFT are set up on first use, so a unit that does not search for a carrier does
    // not pay for them.
    if (!ring) {
        ring.reset(new (std::nothrow) double[2 * kCarrierSize]());
        buf.reset(new (std::nothrow) double[2 * kCarrierSize]);
        fft = FftUnit_Init();
        if (!ring || !buf || fft == nullptr) {
            ring.reset();
            return false;
        }
        FftUnit_SetFFTParamsSize(fft, kCarrierSize, 0, 0.0, fs);
    }
    bool done = false;
    for (int i = 0; i < count;) {
        const double due = std::ceil(fs - counted);  // samples up to the one that completes a second
        // If the ring held 8192 samples at fs = 48000, the first 39808 samples of each second
        // would just move ringPos, and the last 8192 would then overwrite every slot.
        if (due > kCarrierSize) {
            // Overwritten before the ring is next read: only their slots are passed.
            const int skip = static_cast<int>(std::min<double>(count - i, due - kCarrierSize));
            ringPos = (ringPos + skip) % kCarrierSize;
            counted += skip;
            i += skip;
            continue;
        }
        // Up to the ring's end, the input's end or the sample that completes a second.
        int take = std::min(count - i, kCarrierSize - ringPos);
        if (due < take) take = std::max(1, static_cast<int>(due));
        std::memcpy(ring.get() + 2 * ringPos, iq + 2 * static_cast<size_t>(i), sizeof(double) * 2 * take);
        ringPos += take;
        if (ringPos >= kCarrierSize) ringPos = 0;
        counted += take;
        i += take;
        if (counted < fs) continue;
        // Copied because the transform works in place and the ring must survive. The copy starts
        // at slot 0, not at the oldest sample; that is a circular shift, which changes the phases
        // of the bins but not the powers compared below.
        std::memcpy(buf.get(), ring.get(), sizeof(double) * 2 * kCarrierSize);
        FftUnit_FwdFFT(fft, buf.get());
        // Starting below zero accepts bin 0 even for a silent ring, giving an offset of 0, and on
        // a tie the lowest bin wins. Bin 10 of N means -10 fs / N and bin N - 10 means +10 fs / N;
        // the resolution is fs / N.
        int best = 0;
        double bestPower = -1;
        for (int k = 0; k < kCarrierSize; ++k) {
            const double p = buf[2 * k] * buf[2 * k] + buf[2 * k + 1] * buf[2 * k + 1];
            if (p > bestPower) bestPower = p, best = k;
        }
        // The forward kernel is exp(+j...): a tone at +f lands in bin N - f N / fs.
        lastOffsetHz = best > kCarrierSize / 2 ? (kCarrierSize - best) * fs / kCarrierSize
                                               : -best * fs / kCarrierSize;
        measured = done = true;
        counted = 0;
    }
    return done;
}

// Init also deletes a partly built unit, so each release here has to accept a null member. Each
// must also match how the member was allocated: m_Fir goes to free, the meter and gain control to
// delete.
DEMODULATOR_UNIT::~DEMODULATOR_UNIT() {
    DestroyDownconverter(downconverter);
    std::free(m_Fir);
    DestroyFastFir(mainBandpassFilter);
    delete agc;
    delete smeter;
    for (FILTER_UNIT *s : wfmStage) DestroyFilterUnit(s);
}

void dsp2::DestroyDemodulator(DEMODULATOR_UNIT *unit) { delete unit; }
void DemodulatorUnit_Destroy(DEMODULATOR_UNIT *unit) { DestroyDemodulator(unit); }

// Lets the next FM block with logging on be traced at once.
void dsp2::ResetFmTraceLimiter() { gLastFmTrace.store(INT64_MIN); }

DEMODULATOR_UNIT *DemodulatorUnit_Init(void) {
    auto *u = new (std::nothrow) DEMODULATOR_UNIT();
    if (u == nullptr) return nullptr;
    u->downconverter = DownconverterUnit_Init();
    u->m_Fir = FirUnit_Init();
    u->mainBandpassFilter = FastFirUnit_Init();
    u->agc = AGCUnit_Init();
    u->smeter = SMeterUnit_Init();
    // Holds one block of pairs, so no limit given to Buffered may exceed kDemodAudioBlock. workBuf
    // takes the band-pass output in pairs, and outData one real value per demodulated sample.
    u->inBuf.reset(new (std::nothrow) double[2 * kDemodAudioBlock]());
    u->workBuf.reset(new (std::nothrow) double[2 * kDemodWork]());
    u->outData.reset(new (std::nothrow) double[kDemodWork]());
    if (!u->downconverter || !u->m_Fir || !u->mainBandpassFilter || !u->agc || !u->smeter || !u->inBuf ||
        !u->workBuf || !u->outData) {
        delete u;
        return nullptr;
    }
    const double one = 1.0;
    FirUnit_InitConstFir(u->m_Fir, 1, &one);  // pass-through until a mode is set
    return u;
}

// Sets up everything that depends on the rate and returns the audio rate. It reads demodMode, so
// the mode has to be stored first. A rate that is NaN, below 1 or too large for an int32_t changes
// nothing and returns the present output rate.
double DemodulatorUnit_SetInputSampleRate(DEMODULATOR_UNIT *u, double rate, double bw) {
    if (u == nullptr) return 0.0;
    if (!(rate >= 1.0 && rate < 2147483647.0)) {
        my_syslog("***SetInputSampleRate %12.2f refused", rate);
        return u->outputRate;
    }
    u->inputRate = static_cast<int32_t>(rate);
    // FM and WFM use fixed bandwidths; the caller's bw counts in the other modes.
    u->maxBW = u->demodMode == DEMOD_FM ? 18000.0 : u->demodMode == DEMOD_WFM ? 100000.0 : bw;
    u->outputRate = DownconverterUnit_SetDataRate(u->downconverter, u->inputRate, u->maxBW);
    // Saved before the WFM stages halve outputRate. The band-pass, the meter and the carrier
    // search run ahead of those stages and need this rate.
    u->iqRate = u->outputRate;
    my_syslog("***SetInputSampleRate %12.2f  bandwidth:%12.2f  outputRate:%g", rate, bw, u->outputRate);
    // A provisional band. SetDemodMode replaces it at its end, so it has to run after a change of
    // rate for the mode's own cutoffs and m_Fir design to apply.
    double lo = -5000, hi = 5000;
    if (u->demodMode == DEMOD_USB) lo = 0, hi = 5000;
    if (u->demodMode == DEMOD_LSB) lo = -5000, hi = 0;
    if (u->demodMode == DEMOD_WFM) lo = -100000, hi = 100000;
    FastFirUnit_SetupParametersFLoCut(u->mainBandpassFilter, lo, hi, 0.0, u->iqRate);
    if (IsWfm(u)) {
        for (FILTER_UNIT *&s : u->wfmStage)
            if (s == nullptr) s = FilterUnit_Initialize();
        // Cleared first, so that stages switched on for an earlier rate do not stay active. The
        // units themselves are kept for reuse.
        u->wfmStageOn[0] = u->wfmStageOn[1] = u->wfmStageOn[2] = 0;
        u->m_wfmOutputRate = u->outputRate;
        const auto hb47 = HalfBandTable(47);
        const double limits[3] = {400000.0, 200000.0, 100000.0};
        for (int s = 0; s < 3; ++s) {
            // Compares the rate left by the earlier stages. 500000 becomes 250000, 125000 and then
            // 62500; 250000 skips the first stage and also ends at 62500. Any rate above 100000
            // and up to 800000 ends above 50000 and at most 100000.
            if (u->m_wfmOutputRate <= limits[s] || u->wfmStage[s] == nullptr) continue;
            u->outputRate *= 0.5;
            u->m_wfmOutputRate *= 0.5;
            FilterUnit_Set_Coeff(u->wfmStage[s], 1, static_cast<uint32_t>(hb47.size()), hb47.data());
            u->wfmStageOn[s] = 1;
            my_syslog("wfmFilter%d", s + 1);
        }
    }
    // About 10 ms of input rounded down to a multiple of 256: a rate of 96000 gives 960, then 768.
    int limit = (static_cast<int>(0.01 * u->inputRate) / 256) * 256;
    u->m_InBufLimit = std::min(limit, 8192);
    my_syslog("mainBandpassFilter m_InBufLimit %d", u->m_InBufLimit);
    AGCUnit_SetParameters(u->agc, 1, 0, -100, 30, 0, 200, u->outputRate);
    return u->outputRate;
}

void DemodulatorUnit_SetNCO(DEMODULATOR_UNIT *u, double frequency) {
    if (u == nullptr) return;
    my_syslog("DemodulatorUnit_SetNCO %14.3f ", frequency);
    if (!std::isfinite(frequency)) return;  // kept: a NaN would silence every later sample
    DownconverterUnit_SetFrequency(u->downconverter, frequency);
    u->ncoFreq = frequency;
}

double DemodulatorUnit_SetDemodMode(DEMODULATOR_UNIT *u, int32_t mode, double filter, double pbt, double bandwidth) {
    if (u == nullptr) return 0.0;
    // Stored before the rate setup below, which picks the bandwidth and the WFM stages by it.
    u->demodMode = mode;
    u->filter = filter;
    u->pbt = pbt;
    double lo, hi;
    ModeBand(mode, filter, lo, hi);
    // The pass-band shift moves both edges down: USB with a filter of 3000 and a pbt of 200 gives
    // -3200 to -200.
    u->lowCutoff = lo - pbt;
    u->highCutoff = hi - pbt;
    u->bandwidth = bandwidth;
    if (u->inputRate > 0) DemodulatorUnit_SetInputSampleRate(u, u->inputRate, bandwidth);
    my_syslog("Demod Mode: %d    %g  %g  %g %g %g  %g", mode, u->lowCutoff, u->highCutoff, bandwidth, filter, pbt,
              u->outputRate);
    if (!(u->outputRate > 0)) return u->outputRate;  // no input rate yet: nothing to design for
    if (mode == DEMOD_WFM) {
        // Designed for the rate after the halvings. The upper edge of 21000 stays below half that
        // rate, which is above 25000 when the stages have brought it down.
        const int taps = FirUnit_InitLPFilterScale(u->m_Fir, 1.0, 50.0, 15000.0, 21000.0, u->m_wfmOutputRate);
        my_syslog("****** DEMOD_WFM m_Fir len %d  m_wfmOutputRate %g", taps, u->m_wfmOutputRate);
    } else if (mode >= 0 && mode <= DEMOD_FM) {
        // The upper edge is 1.3 times the bandwidth here and 1.8 times below: 3900 or 5400 for a
        // bandwidth of 3000.
        FirUnit_InitLPFilterScale(u->m_Fir, 1.0, 50.0, bandwidth, 1.3 * bandwidth, u->outputRate);
    } else {
        FirUnit_InitLPFilterScale(u->m_Fir, 1.0, 50.0, bandwidth, 1.8 * bandwidth, u->outputRate);
    }
    // Has to follow the rate setup, which designs its provisional band into the same filter.
    FastFirUnit_SetupParametersFLoCut(u->mainBandpassFilter, u->lowCutoff, u->highCutoff, 0.0, u->iqRate);
    return u->outputRate;
}

// Returns the audio samples written by this call, 0 while a block is still filling. With a null
// out the demodulators and totals still advance, but the result is 0.
uint32_t DemodulatorUnit_ProcessData(DEMODULATOR_UNIT *u, const double *in, int32_t count, int16_t *out) {
    if (u == nullptr || in == nullptr || count <= 0) return 0;
    return Buffered(u, in, count, kDemodAudioBlock,
                    [&](uint32_t pos, const double *src) { return AudioBlock(u, src, kDemodAudioBlock, out, pos); });
}

// Delivers band-passed IQ without gain control, carrier search or demodulation. It shares the
// block buffer and filters with ProcessData. Unlike there, a null out still gives the count of
// pairs produced.
uint32_t DemodulatorUnit_ProcessData_IQ_Output(DEMODULATOR_UNIT *u, const double *in, int32_t count, double *out) {
    if (u == nullptr || in == nullptr || count <= 0) return 0;
    return Buffered(u, in, count, kDemodIqBlock, [&](uint32_t pos, const double *src) {
        double *buf = u->inBuf.get();
        const uint32_t n = Downconvert(u->downconverter, src, kDemodIqBlock, buf);
        if (n == 0) return pos;
        const int m = FastFirUnit_ProcessDataInLength(u->mainBandpassFilter, static_cast<int>(n), buf,
                                                      u->workBuf.get());
        if (m > 0) {
            SMeterUnit_ProcessDataLength(u->smeter, m, u->workBuf.get(), u->iqRate);
            u->smeterPeak = SMeterUnit_GetPeak(u->smeter);
            u->smeterAve = SMeterUnit_GetAve(u->smeter);
            if (out != nullptr) std::memcpy(out + 2 * static_cast<size_t>(pos), u->workBuf.get(), sizeof(double) * 2 * m);
        }
        return pos + static_cast<uint32_t>(m);
    });
}

uint32_t DemodulatorUnit_demodIQData(DEMODULATOR_UNIT *u, const double *iq, uint32_t count, int16_t *out,
                                     uint32_t pos) {
    if (u == nullptr || iq == nullptr) return pos;
    // Longer inputs than the work buffer are demodulated piece by piece; the
    // pieces are multiples of 8, so the WFM audio stages keep their phase.
    while (count > 0) {
        const int n = static_cast<int>(std::min<uint32_t>(count, kDemodWork));
        // Each piece overwrites outData, so it is copied out before the next one runs. m is
        // smaller than n when WFM stages are active.
        const int m = DemodPiece(u, iq, n);
        if (out != nullptr)
            for (int i = 0; i < m; ++i) out[pos + static_cast<uint32_t>(i)] = Saturate(u->outData[i]);
        u->totalOut += static_cast<uint32_t>(m);
        if (out != nullptr) pos += static_cast<uint32_t>(m);
        iq += 2 * static_cast<size_t>(n);
        count -= static_cast<uint32_t>(n);
    }
    return pos;
}

// The last two arguments are ignored. All callers share one ring, so it should be fed one stream
// at a time; a change of rate clears what was gathered.
void DemodulatorUnit_FindCarrierFreq(const double *iq, int32_t count, double rate, double, double) {
    std::lock_guard<std::mutex> lock(gSharedFinderLock);
    if (gSharedFinder == nullptr) gSharedFinder = new (std::nothrow) CarrierFinder();
    if (gSharedFinder != nullptr && gSharedFinder->Add(iq, count, rate))
        playbackCarrierFreq = (playbackNco + playbackmCenterFreq + gSharedFinder->lastOffsetHz) * 0.001;
}

namespace {
// Common argument check for the single-step entry points. They write unscaled doubles at the input
// rate, without m_Fir or the WFM stages, and advance the same loop state in the unit as the normal
// audio path.
template <typename Step>
void Exported(DEMODULATOR_UNIT *u, const double *iq, int32_t count, double *out, Step step) {
    if (u == nullptr || iq == nullptr || out == nullptr || count <= 0) return;
    step(u, iq, count, out);
}
}  // namespace

void DemodulatorUnit_fmDemod(DEMODULATOR_UNIT *u, const double *iq, int32_t count, double *out) {
    Exported(u, iq, count, out, FmStep);
}
void DemodulatorUnit_wfmDemod(DEMODULATOR_UNIT *u, const double *iq, int32_t count, double *out) {
    Exported(u, iq, count, out, WfmStep);
}
void DemodulatorUnit_amDemod(DEMODULATOR_UNIT *u, const double *iq, int32_t count, double *out) {
    Exported(u, iq, count, out, AmStep);
}
void DemodulatorUnit_samDemod(DEMODULATOR_UNIT *u, const double *iq, int32_t count, double *out) {
    Exported(u, iq, count, out, SamStep);
}
void DemodulatorUnit_ssbDemod(DEMODULATOR_UNIT *u, const double *iq, int32_t count, double *out) {
    // The lambda drops the unit, since SsbStep keeps no state.
    Exported(u, iq, count, out, [](DEMODULATOR_UNIT *, const double *x, int n, double *a) { SsbStep(x, n, a); });
}

double DemodulatorUnit_getFilter(DEMODULATOR_UNIT *u) { return u ? u->filter : 0.0; }
double DemodulatorUnit_getPBT(DEMODULATOR_UNIT *u) { return u ? u->pbt : 0.0; }
double DemodulatorUnit_getLowCutoff(DEMODULATOR_UNIT *u) { return u ? u->lowCutoff : 0.0; }
double DemodulatorUnit_getHighCutoff(DEMODULATOR_UNIT *u) { return u ? u->highCutoff : 0.0; }
double DemodulatorUnit_getBandwidth(DEMODULATOR_UNIT *u) { return u ? u->bandwidth : 0.0; }
int32_t DemodulatorUnit_getDemodMode(DEMODULATOR_UNIT *u) { return u ? u->demodMode : 0; }
// Asks the meter directly instead of returning smeterAve, the copy taken when the band-pass last
// delivered samples.
double DemodulatorUnit_getSignalLevel(DEMODULATOR_UNIT *u) { return u ? SMeterUnit_GetAve(u->smeter) : 0.0; }
