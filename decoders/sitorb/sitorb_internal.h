// SITOR-B decoder internals: the demodulator (audio to tenth-bit decisions), the
// framer (decisions to characters), the decoder record and the family table.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/tone_bank.h"
#include "dsp/tone_display.h"
#include "frame/capture_engine.h"
#include "tarvik_dsp.h"
#include "tarvik_sitorb.h"

namespace sitorb {

constexpr int kInputRate = 44100;
constexpr int kWorkRate = 80000;
constexpr int kStep = 80;                 // samples of a tenth-bit step at 80 kHz
constexpr int kCorrLen = 800;             // one bit period at 80 kHz
constexpr int kStepsPerBit = 10;
constexpr int kBitsPerChar = 7;
constexpr int kStepsPerChar = kStepsPerBit * kBitsPerChar;  // 70
constexpr int kSlots = 32;
constexpr int kRingLength = kSlots * kStepsPerChar;         // 2240
constexpr int kHistory = 16;
constexpr int kSubBlock = 44100;          // input samples decoded at a time
// Doubles of each work buffer: one sub-block resampled (80,001) plus the pending
// remainder (under 880), with room to spare.
constexpr int kWorkBuffer = 100000;
constexpr int kToneColumns = 250;
constexpr int kPeakSize = 4096;           // points of the diagnostic peak search

static_assert(kSubBlock * 80000LL / 44100 + 2 + kCorrLen + kStep <= kWorkBuffer,
              "a resampled sub-block and the pending remainder must fit the work buffers");

// ---- demodulator (sitorb_demod.cpp): audio to tenth-bit decisions -----------------

// One tenth-bit step: the decision over the bit period from the step's start.
struct TenthBit {
    int bit = 0;                 // 1 when the mark tone is stronger (after inversion)
    double expReliability = 1.0;  // e^(4 |mark - space| / (mark + space))
    double soft = 0.0;           // (mark - space) / (mark + space), signed like bit
};

struct Demod {
    tarvik::dsp::BlockToneBank<2, kCorrLen> tones;   // mark, space over one bit
    tarvik::dsp::ToneDisplay<kToneColumns> display;  // made by AllocateDemod
    std::atomic<double> agcOffset{0.0};              // moves the display's span

    RESAMPLER_UNIT *resampler = nullptr;  // 44,100 -> 80,000 Hz, blocks of up to one second
    double *inputSamples = nullptr;       // one sub-block as doubles
    double *resampledSamples = nullptr;   // resampler output of one sub-block
    double *pendingSamples = nullptr;     // 80 kHz samples awaiting steps
    int pendingCount = 0;

    // Diagnostic peak search over the latest 80 kHz samples (a real transform on the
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
// Back to silence: no history in the resampler, nothing pending.
void ResetDemod(Demod &d);
// The decision from the mark and space energies of one bit period.
TenthBit Decide(const double *energy, bool inverted);
// Resamples one sub-block (at most kSubBlock samples) and appends it to the pending
// samples.
void Resample(Demod &d, const float *samples, int count);
void PeakSearch(Demod &d);
void ShowTones(Demod &d, const float *samples, int count);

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
    // Per bit window (32 slots x 7 bits, oldest first): 1 votes and sum of e^reliability.
    int onesSum[kSlots * kBitsPerChar] = {};
    double expSum[kSlots * kBitsPerChar] = {};
    int ringPos = 0;
    int shiftState = 0;

    char slotChar[kSlots] = {};  // character map of each slot's repaired code
    int locked = 0;
    int started = 0;             // a character has been read with confidence since the lock
    int outputTimer = 0;
    int stepsSinceLock = 0;      // steps since an alignment confirmed the lock
    int invalidHistory[kHistory] = {};
    char frameHistory[kHistory + 1][kSlots] = {};

    // Squelch and status: what the host reads (published by the family per chunk).
    int secsSinceMinError = 0;
    int outputEnabled = 0;
    int tickMinError = 0;   // smallest centre count since the last squelch tick
    int charShown = 0, errorShown = 0, nothingShown = 0;  // this chunk
    int minError = 0;                                      // this chunk
};

// Searching, squelched, nothing received.
void ResetFrame(Frame &f);
// One step; the character to show (0 for none).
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
