// SITOR-B (FEC) decoder.
//
// 44,100 Hz audio is resampled to 80,000 Hz. Every tenth of a bit (80 samples) the
// next 800 samples (one bit) are correlated with the mark and space tones; the hard
// decision and a reliability go into a ring covering 32 characters. At every step
// the whole ring is re-read as 32 seven-bit characters (majority of ten votes per
// bit, one-bit repair toward the four 1 bits every valid code has), so every
// alignment is tried; runs of steps with no (or few) invalid characters give the
// character alignment, the phasing signals and the agreement of the two copies give
// which positions are the first (DX) copies, and one character is emitted every two
// character periods, chosen from the soft elements of both copies together.
#include "decoders/sitorb/sitorb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/fft.h"
#include "frame/decoder_doc.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

using namespace sitorb;

SITORB_DECODER sitorb_data[TARVIK_DECODER_COUNT];

namespace {

// ---- shared tables ---------------------------------------------------------------

int spaceCountArray[128];  // 1 bits of each 7-bit value
int markCountArray[128];   // 0 bits
char symbolToCharMap[128];

// Mark and space tones requested by the host; each decoder follows a new set at its
// next chunk.
tarvik::dsp::ToneRequest<2> gTones;

std::atomic<int> gInverted{0};
std::atomic<int> maxSecsSinceMinError{30};
std::atomic<int> requiredMinErrorForSecs{0};

// Letters and figures of each valid code; the shifts, LF, blank and the three
// control signals are handled in SitorToASCII.
struct CodeEntry {
    unsigned char code;
    char letter;
    char figure;
};
constexpr CodeEntry kCodes[] = {
    {113, 'A', '-'}, {39, 'B', '?'},  {92, 'C', ':'},  {101, 'D', '$'}, {53, 'E', '3'},  {108, 'F', '%'},
    {86, 'G', '&'},  {75, 'H', '#'},  {89, 'I', '8'},  {116, 'J', '@'}, {60, 'K', '('},  {83, 'L', ')'},
    {78, 'M', '.'},  {77, 'N', ','},  {71, 'O', '9'},  {90, 'P', '0'},  {58, 'Q', '1'},  {85, 'R', '4'},
    {105, 'S', '!'}, {23, 'T', '5'},  {57, 'U', '7'},  {30, 'V', '='},  {114, 'W', '2'}, {46, 'X', '/'},
    {106, 'Y', '6'}, {99, 'Z', '+'},  {15, '\r', '\r'}, {29, ' ', ' '},
};
constexpr int kCodeLtrs = 45, kCodeFigs = 54, kCodeLf = 27, kCodeBlank = 43;
constexpr int kCodeAlpha = 120, kCodeBeta = 102, kCodeRq = 51;

int gPrivateShift = 0;  // shift state for SitorToASCII without a record

int Convert(int code, int &shift) {
    if (code < 0 || code > 127) return 255;
    for (const CodeEntry &e : kCodes)
        if (e.code == code) return static_cast<unsigned char>(shift ? e.figure : e.letter);
    switch (code) {
        case kCodeLtrs: shift = 0; return 0;
        case kCodeFigs: shift = 1; return 0;
        case kCodeLf:
        case kCodeBlank: return 0;
        case kCodeAlpha: return 'a';
        case kCodeBeta: return 'b';
        case kCodeRq: return 'c';
        default: return 255;
    }
}

// Weak signals: how bits, characters and alignments are judged.
constexpr int kSoftFirst = 3, kSoftLast = 6;  // entries of a bit window around its centre
constexpr double kUndecided = 0.1;   // best - second below this many clean bits: '*'
constexpr double kStartMargin = 3.0; // first character after an alignment must be this clear
constexpr int kLockTolerance = 10;   // invalid characters an alignment may show
constexpr int kNearTolerant = 3;     // steps from the schedule such an alignment confirms
constexpr int kTrimTolerant = 1;     // and the steps it may move it
constexpr int kSwappedPhasing = 1000;
constexpr int kTrimReach = kStepsPerBit / 2;  // farthest alignment that moves the schedule

// The 35 valid codes (four 1 bits).
int gValidCodes[35];

void BuildTables() {
    BuildMarkSpaceCountArray();
    for (int v = 0; v < 128; v++) {
        int shift = 0;
        const int r = Convert(v, shift);
        symbolToCharMap[v] = r == 255 ? 'z' : r == 0 ? 'x' : r == '\r' ? 'm' : static_cast<char>(r);
    }
    symbolToCharMap[kCodeLtrs] = 'l';
    symbolToCharMap[kCodeFigs] = 'n';
    for (int v = 0, n = 0; v < 128; v++)
        if (__builtin_popcount(static_cast<unsigned>(v)) == 4) gValidCodes[n++] = v;
}

// Scale of the normalised reliability |mark - space| / (mark + space): soft values
// ln(sum of e^r over ten votes) then lie between ln 10 and ln 10 + 4.
constexpr double kReliabilityScale = 4.0;
constexpr double kRatio = static_cast<double>(kInputRate) / kWorkRate;  // 0.55125

constexpr int kEmitPeriod = 2 * kStepsPerChar;  // one character every two positions
constexpr int kLockHold = 20 * kEmitPeriod;     // steps a lock holds without confirmation
constexpr int kAcquireScore = 4;                // score that takes up a new character schedule
constexpr int kTrimSteps = 2;                   // largest move of a held schedule per alignment


// ---- per-decoder processing ----------------------------------------------------

void ResetState(SITORB_DECODER &d) {
    d.pendingCount = 0;
    if (d.resampler && d.resampler->inputBuffer) {
        // Back to the state of a new unit: no history, clock at the start.
        std::memset(d.resampler->inputBuffer, 0, sizeof(double) * 2 * TARVIK_RESAMPLER_TAPS);
        d.resampler->position = 0.0;
    }
    for (int i = 0; i < 2 * kRingLength; i++) {
        d.bitRing[i] = 2;
        d.expRing[i] = 1.0;
        d.softRing[i] = 0.0;
    }
    d.softScale = 0.0;
    std::fill(std::begin(d.onesSum), std::end(d.onesSum), 0);
    std::fill(std::begin(d.expSum), std::end(d.expSum), static_cast<double>(kStepsPerBit));
    std::fill(std::begin(d.reliabilityRing), std::end(d.reliabilityRing), 0.0);
    d.ringLength = kRingLength;
    d.ringPos = 0;
    d.numSlots = kSlots;
    d.shiftState = 0;
    std::memset(d.slotCode, 0, sizeof d.slotCode);
    std::memset(d.slotChar, 'z', sizeof d.slotChar);
    std::memset(d.slotInvalid, 1, sizeof d.slotInvalid);
    std::memset(d.slotRawCode, 0, sizeof d.slotRawCode);
    d.totalDeviation = 0;
    d.invalidCount = kSlots;
    d.locked = 0;
    d.started = 0;
    d.outputTimer = 0;
    d.stepsSinceLock = kLockHold;
    std::fill(std::begin(d.invalidHistory), std::end(d.invalidHistory), 999);
    std::memset(d.frameHistory, ' ', sizeof d.frameHistory);
    d.charShown = 0;
    d.errorShown = 0;
    d.nothingShown = 0;
    d.minError = 9999;
    d.secsSinceMinError = 999;
    d.outputEnabled = 0;
    d.samplesSinceTick = 0;
    d.tickMinError = 9999;
    d.maxK = -1;
    d.maxV = -9999.0;
    d.display.Fill(0);
}

// Soft value of bit `bit` of slot `slot`: the sum of the entries of its window
// around the centre of the bit.
double SoftBit(const SITORB_DECODER &d, int slot, int bit) {
    const double *r = d.softRing + d.ringPos + (slot * kBitsPerChar + bit) * kStepsPerBit;
    double s = 0.0;
    for (int k = kSoftFirst; k <= kSoftLast; k++) s += r[k];
    return s;
}

// The valid code most likely given both copies' soft values (maximum likelihood
// over the valid codes: the largest sum of the soft values signed by the code's
// bits), or -1 when the best and the second best are too close to tell. `likely`
// is the best in any case, `margin` its lead in clean-bit units.
int CombinedCode(const SITORB_DECODER &d, int &likely, double &margin) {
    double dx[kBitsPerChar], rx[kBitsPerChar];
    for (int b = 0; b < kBitsPerChar; b++) {
        dx[b] = SoftBit(d, 0, b);
        rx[b] = SoftBit(d, 5, b);
    }
    auto match = [](int code, const double *s) {
        double m = 0.0;
        for (int b = 0; b < kBitsPerChar; b++) m += ((code >> (6 - b)) & 1) ? s[b] : -s[b];
        return m;
    };
    // Hypotheses: the same code in both copies, or RQ in the first copy with any
    // code in the second (phasing, whose second copies are alpha, and the last
    // phasing signals, whose second positions already carry the first characters'
    // repeats); RQ is never a character of the text.
    double anyRx = -HUGE_VAL;
    for (int code : gValidCodes) anyRx = std::max(anyRx, match(code, rx));
    double best = match(kCodeRq, dx) + anyRx, second = -HUGE_VAL;
    int bestCode = kCodeRq;
    // A phasing pair read the other way round: the schedule is on the second copies.
    const double swapped = match(kCodeAlpha, dx) + match(kCodeRq, rx);
    if (swapped > best) {
        second = best;
        best = swapped;
        bestCode = kSwappedPhasing;
    }
    for (int code : gValidCodes) {
        if (code == kCodeRq) continue;  // covered by the RQ hypothesis
        const double m = match(code, dx) + match(code, rx);
        if (m > best) {
            second = best;
            best = m;
            bestCode = code;
        } else if (m > second) {
            second = m;
        }
    }
    const double unit = d.softScale * (kSoftLast - kSoftFirst + 1);
    margin = unit > 0.0 ? (best - second) / unit : 0.0;
    likely = bestCode;
    if (!(best - second >= kUndecided * unit)) return -1;
    return bestCode;
}

void Emit(SITORB_DECODER &d) {
    // The character is chosen from both copies' soft values at once, so a copy with
    // wrong or erased elements is outvoted by a clean one, and two damaged copies
    // still give the character their elements agree on best.
    double margin = 0.0;
    int likely = -1;
    int code = CombinedCode(d, likely, margin);
    // After a new alignment the oldest slots may still hold what came before the
    // signal: nothing is shown until one character is read with confidence.
    if (!d.started) {
        if (!(margin >= kStartMargin)) return;
        d.started = 1;
    }
    if (code == kSwappedPhasing) {
        // Move the schedule onto the first copies; nothing is shown.
        d.outputTimer = kStepsPerChar;
        d.nothingShown = 1;
        return;
    }
    // An undecided shift is still taken: the text after it is then right.
    if (code < 0 && (likely == kCodeLtrs || likely == kCodeFigs)) Convert(likely, d.shiftState);
    char text[2] = {0, 0};
    if (code < 0) {
        text[0] = '*';
        d.errorShown = 1;
    } else {
        const int r = Convert(code, d.shiftState);
        if (r < 'a') {
            text[0] = static_cast<char>(r);
            d.charShown = 1;
        } else {
            d.nothingShown = 1;
        }
    }
    if (d.secsSinceMinError < maxSecsSinceMinError) {
        if (text[0]) AddTextToAcarsDecodeBuffer(text, d.decoderNumber);
        d.outputEnabled = 1;
    } else {
        d.outputEnabled = 0;
    }
}

void Step(SITORB_DECODER &d, const double *x) {
    // 1. Correlate one bit period with both tones (all 0 until the tones are set).
    double energy[2];
    d.tones.Correlate(x, energy);
    const double em = energy[0], es = energy[1];
    // 2. Decision and reliability into the ring.
    const int bit = (es < em ? 1 : 0) ^ (gInverted.load(std::memory_order_relaxed) ? 1 : 0);
    const double sum = em + es;
    double r = sum > 0.0 ? kReliabilityScale * std::fabs(em - es) / sum : 0.0;
    if (!std::isfinite(r)) r = 0.0;  // non-finite audio must not poison the sliding sums
    const double er = std::exp(r);
    double v = sum > 0.0 ? (em - es) / sum : 0.0;
    if (!std::isfinite(v)) v = 0.0;
    if (gInverted.load(std::memory_order_relaxed)) v = -v;
    const int p = d.ringPos;
    const int oldOne = d.bitRing[p] == 1;
    const double oldExp = d.expRing[p];
    d.bitRing[p] = d.bitRing[p + kRingLength] = bit;
    d.expRing[p] = d.expRing[p + kRingLength] = er;
    d.reliabilityRing[p] = r;
    d.softRing[p] = d.softRing[p + kRingLength] = v;
    d.softScale += 0.002 * (std::fabs(v) - d.softScale);
    d.ringPos = p + 1 == kRingLength ? 0 : p + 1;

    // Every bit window slides by one entry: the entry at its old start leaves, the
    // one after its old end enters (for the newest window, the entry just written).
    // After a full turn of the ring the sums are recomputed, so rounding never builds up.
    constexpr int kWindows = kSlots * kBitsPerChar;
    if (d.ringPos == 0) {
        for (int w = 0; w < kWindows; w++) {
            int ones = 0;
            double e = 0.0;
            for (int k = 0; k < kStepsPerBit; k++) {
                ones += d.bitRing[w * kStepsPerBit + k] == 1;
                e += d.expRing[w * kStepsPerBit + k];
            }
            d.onesSum[w] = ones;
            d.expSum[w] = e;
        }
    } else {
        d.onesSum[0] += (d.bitRing[p + kStepsPerBit] == 1) - oldOne;
        d.expSum[0] += d.expRing[p + kStepsPerBit] - oldExp;
        for (int w = 1; w < kWindows; w++) {
            const int out = p + w * kStepsPerBit, in = out + kStepsPerBit;
            d.onesSum[w] += (d.bitRing[in] == 1) - (d.bitRing[out] == 1);
            d.expSum[w] += d.expRing[in] - d.expRing[out];
        }
    }

    // 3.-5. Re-read the ring as 32 characters.
    int invalid = 0, deviation = 0;
    for (int j = 0; j < kSlots; j++) {
        int code = 0;
        // Soft value of a bit: ln of the sum of e^reliability over its ten votes;
        // only compared, so the sums stand for their logarithms.
        const double *soft = d.expSum + j * kBitsPerChar;
        for (int b = 0; b < kBitsPerChar; b++) {
            const int ones = d.onesSum[j * kBitsPerChar + b];
            const int v = ones >= 5 ? 1 : 0;
            deviation += std::abs(10 * v - ones);
            code = 2 * code + v;
        }
        int repaired = code;
        const int ones = spaceCountArray[code];
        if (ones != 4) {
            // Change the weakest bit toward four 1 bits (soft k is code bit 6 - k).
            const int want = ones < 4 ? 0 : 1;
            int best = -1;
            double bestSoft = HUGE_VAL;
            for (int k = 0; k < kBitsPerChar; k++) {
                if (((code >> (6 - k)) & 1) != want) continue;
                if (soft[k] < bestSoft) {
                    bestSoft = soft[k];
                    best = k;
                }
            }
            if (best >= 0) repaired = code ^ (1 << (6 - best));
        }
        d.slotRawCode[j] = static_cast<unsigned char>(code);
        d.slotCode[j] = static_cast<unsigned char>(repaired);
        d.slotChar[j] = symbolToCharMap[repaired];
        d.slotInvalid[j] = symbolToCharMap[code] == 'z';
        invalid += d.slotInvalid[j];
    }
    d.invalidCount = invalid;
    d.totalDeviation = deviation;

    // 6. History.
    std::memmove(d.invalidHistory, d.invalidHistory + 1, sizeof(int) * (kHistory - 1));
    d.invalidHistory[kHistory - 1] = invalid;
    std::memmove(d.frameHistory, d.frameHistory + 1, sizeof(d.frameHistory[0]) * kHistory);
    std::memcpy(d.frameHistory[kHistory], d.slotChar, kSlots);

    // 7. Centre of the history.
    const int e = d.invalidHistory[7];
    if (e < d.minError) d.minError = e;
    if (e < d.tickMinError) d.tickMinError = e;
    int zeroCount = 0;
    double avg = 0.0;
    bool aligned = e == 0;
    if (!aligned && e <= kLockTolerance) {
        aligned = true;
        for (int p = 0; p < kHistory; p++)
            if (d.invalidHistory[p] < e) aligned = false;
    }
    if (aligned) {
        d.secsSinceMinError = 0;
        for (int p = 0; p < kHistory; p++)
            if (d.invalidHistory[p] <= e) {
                avg += p + 1;
                zeroCount++;
            }
        avg /= zeroCount;
    }

    // 8. Output timer.
    const int before = d.outputTimer--;
    if (before <= 1) {
        // Until an alignment has been accepted the slot read is not a character.
        d.outputTimer = kEmitPeriod;
        if (d.locked) Emit(d);  // may move the schedule by one character
    }

    // 9. Which slots are first copies: phasing signals and copy agreement.
    if (d.stepsSinceLock < kLockHold) d.stepsSinceLock++;
    if (zeroCount > 0) {
        // A clean alignment is read at this step; one found with invalid characters
        // is read at the step it was found at (the centre of the history).
        const char *frame = e == 0 ? d.slotChar : d.frameHistory[kHistory - 8];
        int score = 0;
        for (int k = 0; k < kSlots / 2; k++) {
            const char a = frame[2 * k], b = frame[2 * k + 1];
            if (a == 'c') score++;
            if (a == 'a') score--;
            if (b == 'a') score++;
            if (b == 'c') score--;
        }
        // Copy agreement counts only where the first copy differs from the next
        // character: in a run of one repeated signal (idle alpha) every bit offset
        // reads as a run of one valid letter whose "copies" trivially agree.
        for (int k = 0; k < 14; k++) {
            const char a = frame[2 * k];
            if (a < 'a' && a != frame[2 * k + 2]) score += a == frame[2 * (k + 2) + 1] ? 1 : -1;
        }
        // A held lock is only trimmed: an alignment within a bit and a half of the
        // character schedule moves it by at most kTrimSteps (a run cut short by noise
        // misplaces its centre by a few steps), and confirms it; a run on the other
        // copy's boundaries confirms it too. A different schedule is taken only once no
        // run has confirmed the lock for kLockHold steps, and then needs a clear score
        // (the few +1s that runs of idle alpha read at a bit offset give must not lock
        // the decoder there).
        const int timer = static_cast<int>(std::floor(avg + 0.5)) + 124;
        int diff = (timer - d.outputTimer) % kEmitPeriod;
        if (diff > kEmitPeriod / 2) diff -= kEmitPeriod;
        if (diff <= -kEmitPeriod / 2) diff += kEmitPeriod;
        const int near = e == 0 ? kStepsPerBit + kStepsPerBit / 2 : kNearTolerant;
        const bool onSchedule = std::abs(diff) <= near;
        const bool onOtherCopy = std::abs(std::abs(diff) - kStepsPerChar) <= near;
        if (d.locked && (onSchedule || onOtherCopy)) d.stepsSinceLock = 0;
        if (d.locked && onSchedule) {
            // Only an alignment within half a bit moves the schedule: in idle alpha
            // every bit offset reads as valid characters, and a run a bit away
            // would walk the schedule onto the wrong elements.
            if (score > 0 && std::abs(diff) <= kTrimReach) {
                const int trim = e == 0 ? kTrimSteps : kTrimTolerant;
                d.outputTimer += std::clamp(diff, -trim, trim);
                std::fill(std::begin(d.invalidHistory), std::end(d.invalidHistory), 999);
            }
        } else if ((!d.locked || d.stepsSinceLock >= kLockHold) && score >= kAcquireScore) {
            d.outputTimer = timer;
            d.locked = 1;
            d.started = 0;
            d.stepsSinceLock = 0;
            std::fill(std::begin(d.invalidHistory), std::end(d.invalidHistory), 999);
        }
    }
}

// Squelch clock, advanced once per second of audio.
void SquelchTick(SITORB_DECODER &d) {
    int secs = d.secsSinceMinError + 1;
    if (secs < maxSecsSinceMinError && d.tickMinError <= requiredMinErrorForSecs) secs = 0;
    else if (secs > 998) secs = 999;
    d.secsSinceMinError = secs;
    d.tickMinError = 9999;
}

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

void MakeTables(int n, double *twiddles, double *cosines, int *marks) {
    tarvik::dsp::MakeTwiddles(n / 4, marks, twiddles);
    tarvik::dsp::MakeCosTable(n / 4, marks, cosines);
}

// 250 columns of 10 Hz over 0..2500 Hz (moved up by the AGC offset) of the first
// 8192 samples of the chunk; 40 dB at the top and -50 dB at the bottom of a 1023-high
// screen, each column its height (larger is stronger).
constexpr tarvik::dsp::ToneScreen kToneScreen{
    .startHz = 0, .stopHz = 2500, .height = 1023, .maxDb = 40.0, .minDb = -50.0, .higherIsStronger = true};
constexpr int kToneDisplaySamples = 8192;

void ToneDisplay(SITORB_DECODER &d, const float *samples, int count) {
    const double agc = d.agcOffset.load(std::memory_order_relaxed);
    const int shift = std::isfinite(agc) ? static_cast<int>(std::lround(std::clamp(agc, -1e6, 1e6))) : 0;
    d.display.Show({samples, static_cast<size_t>(std::min(count, kToneDisplaySamples))}, {}, shift);
}

// Strongest bin of the latest 4096 samples at 80 kHz (diagnostic, logged per chunk).
void PeakSearch(SITORB_DECODER &d) {
    constexpr int kN = 4096;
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

void AllocateRecord(SITORB_DECODER &d) {
    if (d.allocated) return;
    d.resampler = FractionalResamplerUnit_Init(kSubBlock);
    d.inputSamples = new double[kWorkBuffer]();
    d.resampledSamples = new double[kWorkBuffer]();
    d.pendingSamples = new double[kWorkBuffer]();
    if (!d.display.Make(kInputRate, kToneDisplaySamples, kToneScreen))
        my_syslog("SITOR-B decoder %d: no memory for the tone display", d.decoderNumber);
    d.peakBins = new double[4096]();
    d.peakTwiddles = new double[4096 / 4]();
    d.peakCosines = new double[4096 / 4]();
    MakeTables(4096, d.peakTwiddles, d.peakCosines, d.peakTableMarks);
    d.peakWindow = new double[4096];
    for (int i = 0; i < 4096; i++) d.peakWindow[i] = 1.0 - std::cos(2.0 * M_PI * i / 4096);
    d.allocated = true;
}

std::atomic<bool> gInitialised{false};

}  // namespace

// ---- exported functions ----------------------------------------------------------

void BuildMarkSpaceCountArray(void) {
    for (int v = 0; v < 128; v++) {
        spaceCountArray[v] = __builtin_popcount(static_cast<unsigned>(v));
        markCountArray[v] = 7 - spaceCountArray[v];
    }
}

int SitorToASCII(int code, void *record) {
    int &shift = record ? static_cast<SITORB_DECODER *>(record)->shiftState : gPrivateShift;
    return Convert(code, shift);
}

void InitSitorBStuff(int count) {
    my_syslog("InitSitorBStuff %d", count);
    BuildTables();
    AllocateDecoderRecordBuffers();
    for (int i = 0; i < TARVIK_DECODER_COUNT; i++) {
        SITORB_DECODER &d = sitorb_data[i];
        d.decoderNumber = i;
        AllocateRecord(d);
        ResetState(d);
    }
    my_syslog("size of int %d", static_cast<int>(sizeof(int)));
    my_syslog("size of long %d", static_cast<int>(sizeof(long)));
    my_syslog("size of long long %d", static_cast<int>(sizeof(long long)));
    gInitialised = true;
}

int SetSitorBCenterFrequency(int inverted, int ignored, int maxSecs, int requiredMinError, double centre) {
    (void)ignored;
    gTones.Set({centre + 85.0, centre - 85.0});
    gInverted = inverted;
    maxSecsSinceMinError = maxSecs;
    requiredMinErrorForSecs = requiredMinError;
    for (SITORB_DECODER &d : sitorb_data) {
        const double agc = d.agcOffset.load(std::memory_order_relaxed);
        d.spaceBin = static_cast<int>(std::floor(2048.5 - (agc + centre - 85.0) * 0.0512));
        d.markBin = static_cast<int>(std::floor(2048.5 - (agc + centre + 85.0) * 0.0512));
    }
    const SITORB_DECODER &d0 = sitorb_data[0];
    my_syslog("SetSitorBTunedFrequency %f %f   %d  %d %d   [ %d %d ]", centre, d0.agcOffset.load(), inverted,
              d0.spaceBin, d0.markBin, d0.spaceBin + 3, d0.markBin + 3);
    return 0;
}

int SetSitorBAGCOffset(int decoder, double offset) {
    if (!IsDecoderNumber(decoder)) return -1;
    sitorb_data[decoder].agcOffset = offset;
    return 0;
}

int GetSitorBToneData(int decoder, int *out) {
    if (!IsDecoderNumber(decoder) || !out) return -1;
    sitorb_data[decoder].display.Copy(out);
    return 0;
}

int GetSitorBStatus(int decoder, int *total, int *done, unsigned char *status) {
    if (!IsDecoderNumber(decoder)) return -1;
    int t = 0, n = 0;
    sitorb::Family().GetStatus(decoder, &t, &n);
    if (total) *total = t;
    if (done) *done = n;
    if (status) {
        const SITORB_DECODER &d = sitorb_data[decoder];
        const int secs = d.secsSinceMinError;
        status[0] = static_cast<unsigned char>(d.charShown);
        status[1] = static_cast<unsigned char>(d.errorShown);
        status[2] = static_cast<unsigned char>(d.nothingShown);
        status[3] = static_cast<unsigned char>(d.minError & 0xff);
        status[4] = static_cast<unsigned char>(secs & 0xff);
        status[5] = static_cast<unsigned char>((secs >> 8) & 0xff);
        status[6] = static_cast<unsigned char>(d.outputEnabled);
    }
    return 0;
}

void new_sitorb_decode(int decoder, const float *samples, int count) {
    if (!IsDecoderNumber(decoder) || !gInitialised || !samples || count <= 0) return;
    SITORB_DECODER &d = sitorb_data[decoder];
    d.charShown = 0;
    d.errorShown = 0;
    d.nothingShown = 0;
    d.minError = 9999;
    d.maxK = -1;
    d.maxV = -9999.0;
    d.tones.Follow(gTones, kWorkRate);

    // Long chunks are taken one second at a time, so no work buffer overflows.
    for (int start = 0; start < count; start += kSubBlock) {
        const int n = std::min(kSubBlock, count - start);
        for (int i = 0; i < n; i++) d.inputSamples[i] = samples[start + i];
        const int produced = FractionalResamplerUnit_ResampleRealLength(d.resampler, n, d.inputSamples,
                                                                        d.resampledSamples, kRatio);
        std::memcpy(d.pendingSamples + d.pendingCount, d.resampledSamples, sizeof(double) * produced);
        d.pendingCount += produced;
        // A step needs its whole bit period; the rest waits for the next samples.
        int s = 0;
        for (; kStep * s + kCorrLen <= d.pendingCount; s++) Step(d, d.pendingSamples + kStep * s);
        const int used = kStep * s;
        PeakSearch(d);
        d.pendingCount -= used;
        std::memmove(d.pendingSamples, d.pendingSamples + used, sizeof(double) * d.pendingCount);
        d.samplesSinceTick += n;
        while (d.samplesSinceTick >= kInputRate) {
            d.samplesSinceTick -= kInputRate;
            SquelchTick(d);
        }
    }
    ToneDisplay(d, samples, count);
    my_syslog("maxK = %d   %g", d.maxK, -78.125 * d.maxK + 40000.0);
}

int test_decode(const int16_t *samples, int count) {
    static float buffer[100000];
    if (!samples || count <= 0) return 0;
    const int n = std::min(count, 100000);
    for (int i = 0; i < n; i++) buffer[i] = samples[i];
    new_sitorb_decode(0, buffer, n);
    return 0;
}
