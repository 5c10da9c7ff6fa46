// SITOR-B decoder internals: the demodulator (audio to tenth-bit decisions), the
// framer (decisions to characters), the decoder record and the family table.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "dsp/tone_bank.h"
#include "dsp/tone_display.h"
#include "frame/capture_engine.h"
#include "tarvik_dsp.h"
#include "tarvik_sitorb.h"

namespace sitorb {

constexpr int kInputRate = 44100;
constexpr int kBitSamples = 441;          // one bit at 100 baud
constexpr int kStepsPerBit = 10;          // decisions per bit (tenth-bit steps)
constexpr int kBitsPerChar = 7;
constexpr int kStepsPerChar = kStepsPerBit * kBitsPerChar;  // 70
constexpr int kSlots = 32;
constexpr int kRingLength = kSlots * kStepsPerChar;         // 2240
constexpr int kHistory = 16;
constexpr int kHeldWord = 12;   // longest word held after a possible lost shift
constexpr int kOutQueue = 16;   // decided characters waiting to be handed out
constexpr int kSubBlock = 44100;          // input samples decoded at a time
constexpr int kToneColumns = 250;
constexpr int kPeakSize = 4096;           // points of the diagnostic peak search
constexpr int kPeakRate = 80000;          // rate whose bins the logged peak is given in

// Input samples at which each tenth of a bit period ends: a bit is 441 samples, its
// tenths 44 or 45 (tenth k covers floor(44.1 k) .. floor(44.1 (k + 1)) - 1).
constexpr std::array<int, kStepsPerBit> kTenthEnd = {44, 88, 132, 176, 220, 264, 308, 352, 396, 441};

// ---- demodulator (sitorb_demod.cpp): audio to tenth-bit decisions -----------------

// One tenth-bit step: the decision over the bit period from the step's start.
struct TenthBit {
    int bit = 0;                 // 1 when the mark tone is stronger (after inversion)
    double expReliability = 1.0;  // e^(4 |mark - space| / (mark + space))
    double soft = 0.0;           // (mark - space) / (mark + space), signed like bit
};

// The mark and space correlators work on the 44,100 Hz samples directly: each tone's
// quadrature products are summed over every tenth of a bit, and the energy of a bit
// window is that of the sum of its ten tenths (the window of the step starting at
// tenth k is exactly the 441 samples of tenths k .. k + 9).
struct Demod {
    // Tone display: made and computed once the host has asked for it (the first
    // GetSitorBToneData), by the decoder's own thread at the end of its next chunk.
    tarvik::dsp::ToneDisplay<kToneColumns> display;
    std::atomic<bool> displayRequested{false};
    bool displayFailed = false;                      // no memory for it (logged once)
    std::atomic<double> agcOffset{0.0};              // moves the display's span

    // Tone oscillators (mark, space) as unit phasors turned by `turn` each sample.
    bool tuned = false;
    uint32_t seenTones = 0xffffffffu;
    double oscRe[2] = {1.0, 1.0}, oscIm[2] = {0.0, 0.0};
    double turnRe[2] = {1.0, 1.0}, turnIm[2] = {0.0, 0.0};
    // Products of the tenth in progress, and the sums of the last ten whole tenths.
    double partI[2] = {}, partQ[2] = {};
    double tenthI[kStepsPerBit][2] = {}, tenthQ[kStepsPerBit][2] = {};
    int tenthPos = 0;      // next entry of tenthI/tenthQ = the oldest
    int tenthsFilled = 0;  // whole tenths since the reset (up to kStepsPerBit)
    int tenth = 0;         // tenth of the bit period in progress, 0..9
    int posInBit = 0;      // samples of the bit period so far, 0..440

    // Diagnostic peak search over the latest input samples (a real transform on the
    // library's radix-4 FFT), logged per chunk.
    double *peakWindow = nullptr;  // Hann window
    double *peakBins = nullptr;    // kPeakSize
    double *peakTwiddles = nullptr;
    double *peakCosines = nullptr;
    int peakTableMarks[2 + 64] = {};
    int maxK = -1;
    double maxV = -9999.0;
    bool allocated = false;
};

// Makes the buffers once; false (and logged) when memory could not be had.
bool AllocateDemod(Demod &d, int decoderNumber);
// Back to silence: no partial sums, nothing pending (the tones stay).
void ResetDemod(Demod &d);
// Picks up the host's newest tones (mark, space) at the start of a chunk.
void FollowTones(Demod &d, const tarvik::dsp::ToneRequest<2> &request);
// The decision from the mark and space energies of one bit period.
TenthBit Decide(const double *energy, bool inverted);
// Runs the correlators over `count` samples; f(energy) (mark, space) for every whole
// bit window, one per tenth of a bit (all 0 until the tones are set).
template <class F>
void Demodulate(Demod &d, const float *samples, int count, F &&f);
// Strongest bin of the last kPeakSize of `count` samples (none when fewer).
void PeakSearch(Demod &d, const float *samples, int count);
void ShowTones(Demod &d, const float *samples, int count);

template <class F>
void Demodulate(Demod &d, const float *samples, int count, F &&f) {
    constexpr double kInputLimit = 1.0e6;  // far beyond 16-bit scale
    for (int i = 0; i < count; i++) {
        double x = samples[i];
        if (!std::isfinite(x)) x = 0.0;  // one bad sample must not poison the sums
        x = std::clamp(x, -kInputLimit, kInputLimit);
        for (int t = 0; t < 2; t++) {
            d.partI[t] += x * d.oscRe[t];
            d.partQ[t] += x * d.oscIm[t];
            const double re = d.oscRe[t] * d.turnRe[t] - d.oscIm[t] * d.turnIm[t];
            d.oscIm[t] = d.oscRe[t] * d.turnIm[t] + d.oscIm[t] * d.turnRe[t];
            d.oscRe[t] = re;
        }
        if (++d.posInBit < kTenthEnd[static_cast<size_t>(d.tenth)]) continue;
        // A tenth is complete: it replaces the oldest of the ten, and the window of
        // the ten is one step.
        double *ti = d.tenthI[d.tenthPos], *tq = d.tenthQ[d.tenthPos];
        for (int t = 0; t < 2; t++) {
            ti[t] = d.partI[t];
            tq[t] = d.partQ[t];
            d.partI[t] = d.partQ[t] = 0.0;
            // Keep the oscillators on the unit circle (rounding would grow them).
            const double g = 1.0 / std::sqrt(d.oscRe[t] * d.oscRe[t] + d.oscIm[t] * d.oscIm[t]);
            d.oscRe[t] *= g;
            d.oscIm[t] *= g;
        }
        d.tenthPos = d.tenthPos + 1 == kStepsPerBit ? 0 : d.tenthPos + 1;
        if (++d.tenth == kStepsPerBit) {
            d.tenth = 0;
            d.posInBit = 0;
        }
        if (d.tenthsFilled < kStepsPerBit && ++d.tenthsFilled < kStepsPerBit) continue;
        double energy[2] = {0.0, 0.0};
        if (d.tuned) {
            for (int t = 0; t < 2; t++) {
                double si = 0.0, sq = 0.0;
                for (int k = 0; k < kStepsPerBit; k++) {
                    si += d.tenthI[k][t];
                    sq += d.tenthQ[k][t];
                }
                energy[t] = si * si + sq * sq;
            }
        }
        f(static_cast<const double *>(energy));
    }
}

// ---- framer (sitorb_frame.cpp): tenth-bit decisions to characters -----------------
// No threads, no globals: everything it keeps is in Frame, every setting in
// FrameSettings.

struct FrameSettings {
    int maxSecsSinceMinError = 30;     // output closes this long after the last alignment
    int requiredMinErrorForSecs = 0;   // a second whose best centre count is this low keeps it open
};

// All zero as made (so the records cost nothing until used); ResetFrame presets it.
struct Frame {
    // Tenth-bit decisions and e^reliability, each entry stored twice (at i and
    // i + kRingLength) so that every slot reads contiguously from ringPos.
    int bitRing[2 * kRingLength] = {};
    double expRing[2 * kRingLength] = {};
    // Signed soft decision of every entry, stored twice like bitRing.
    double softRing[2 * kRingLength] = {};
    double softScale = 0.0;  // running mean of |soft| of an entry
    int ringPos = 0;
    int shiftState = 0;
    // The slot of the newest 70 entries as read at each of the last kRingLength steps
    // (at step index `readPos`): slot j of this step is the newest slot of the step
    // 70 (31 - j) steps ago, so each step reads one slot, not 32.
    char readChar[kRingLength] = {};             // character map of its repaired code
    unsigned char readInvalid[kRingLength] = {};  // 1 when its code read invalid
    int readPos = 0;                              // entry of the latest step
    // Invalid reads of the last 32 steps of each residue modulo 70 (the 32 slots of
    // the step whose residue it is).
    int invalidSum[kStepsPerChar] = {};

    char slotChar[kSlots] = {};  // character map of each slot's repaired code
    int locked = 0;
    int started = 0;             // a character has been read with confidence since the lock
    int outputTimer = 0;
    int stepsSinceLock = 0;      // steps since an alignment confirmed the lock
    int invalidHistory[kHistory] = {};

    // Shift inference: a damaged character that may have been a lost LTRS or FIGS,
    // held with the word after it until that word tells which it was.
    struct Held {
        int active = 0;
        int flagged = 0;           // its code (-1 undecided)
        int target = 0;            // the shift it may have been
        int codes[kHeldWord] = {};  // the word after it
        int count = 0;
    } held;
    int lastCode = -1;  // the code decided at the latest emission (-1 none or undecided)
    int inText = 0;     // a character of the text decided since the last control signal
    // Text decided and not yet handed out (one character per step).
    char outQueue[kOutQueue] = {};
    int outHead = 0, outCount = 0;

    // Squelch and status: what the host reads (published by the family per chunk).
    int secsSinceMinError = 0;
    int outputEnabled = 0;
    int tickMinError = 0;   // smallest centre count since the last squelch tick
    int charShown = 0, errorShown = 0, nothingShown = 0;  // this chunk
    int minError = 0;                                      // this chunk
};

// Searching, squelched, nothing received.
void ResetFrame(Frame &f);
// One step; the character to show (0 for none). Characters are decided once every
// two character periods (after a possible lost shift, a word at a time) and handed
// out one a step.
char FrameStep(Frame &f, const TenthBit &b, const FrameSettings &s);
// The squelch clock, advanced once per second of audio.
void SquelchTick(Frame &f, const FrameSettings &s);
// Clears the per-chunk status.
void StartChunk(Frame &f);

// CCIR 476 code conversion in the given shift state: the character, 0 for none
// (shifts, LF, blank), 'a', 'b', 'c' for alpha, beta and RQ, 255 for an invalid code.
int Convert(int code, int &shift);

// ---- the family ------------------------------------------------------------------

inline constexpr FamilyTable kFamilyTable{
    .name = "SitorB",
    .liveChunk = 44100,
    .recordingChunk = 44100,
    .stripPeriod = 440,
    .heartbeat = nullptr,
    .captureRate = 44100.0,
    .framesPerCallback = 5512,
    .createLog = "CreateSitorBBackgroundThread %d   %d",
    .workerLog = "SitorB_Decode_Process_Task %d",
    .startLog = "Start Sound source %d     decoder %d",
    .decodeAudioLog = "DecodeSitorBAudio %d %d %d %ld",
    .init = InitSitorBStuff,
    .decode = new_sitorb_decode,
};

// The family's engine, built from the table on first use.
CaptureFamily &Family();

}  // namespace sitorb

struct SITORB_DECODER {
    int decoderNumber = 0;
    sitorb::Demod demod;
    sitorb::Frame frame;
    int samplesSinceTick = 0;  // input samples since the last squelch tick

    // Status of the latest call, published for the host at the end of each chunk.
    std::atomic<int> charShown{0}, errorShown{0}, nothingShown{0}, minError{9999}, secsSinceMinError{999},
        outputEnabled{0};
};

extern SITORB_DECODER sitorb_data[TARVIK_DECODER_COUNT];
