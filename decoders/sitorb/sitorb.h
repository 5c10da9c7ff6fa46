// SITOR-B decoder records (internal).
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/tone_bank.h"
#include "frame/capture_engine.h"
#include "dsp/tone_display.h"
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

}  // namespace sitorb

struct SITORB_DECODER {
    int decoderNumber;
    tarvik::dsp::BlockToneBank<2, sitorb::kCorrLen> tones;   // mark, space over one bit
    tarvik::dsp::ToneDisplay<sitorb::kToneColumns> display;  // made by InitSitorBStuff

    RESAMPLER_UNIT *resampler;  // 44,100 -> 80,000 Hz, blocks of up to one second
    double *inputSamples;      // one sub-block as doubles
    double *resampledSamples;  // resampler output of one sub-block
    double *pendingSamples;    // 80 kHz samples awaiting steps
    int pendingCount;

    // Tenth-bit decisions and e^reliability, each entry stored twice (at i and
    // i + ringLength) so that every slot reads contiguously from ringPos.
    int bitRing[2 * sitorb::kRingLength];
    double expRing[2 * sitorb::kRingLength];
    double reliabilityRing[sitorb::kRingLength];
    // Signed soft decision of every tenth-bit entry, (mark - space) / (mark + space)
    // (positive for a 1), stored twice like bitRing.
    double softRing[2 * sitorb::kRingLength];
    double softScale;    // running mean of |soft| of an entry
  // running mean of mark + space energy
    // Per bit window (32 slots x 7 bits, oldest first): 1 votes and sum of e^reliability.
    int onesSum[sitorb::kSlots * sitorb::kBitsPerChar];
    double expSum[sitorb::kSlots * sitorb::kBitsPerChar];
    int ringLength;
    int ringPos;
    int numSlots;
    int shiftState;

    unsigned char slotCode[sitorb::kSlots];      // repaired code
    char slotChar[sitorb::kSlots];               // map of the repaired code
    unsigned char slotInvalid[sitorb::kSlots];   // unrepaired code was invalid
    unsigned char slotRawCode[sitorb::kSlots];   // unrepaired code
    int totalDeviation;
    int invalidCount;
    int locked;
    int started;           // a character has been read with confidence since the lock
    int outputTimer;
    int stepsSinceLock;        // steps since an alignment confirmed the lock
    int invalidHistory[sitorb::kHistory];
    char frameHistory[sitorb::kHistory + 1][sitorb::kSlots];

    // Status of the latest call (read by the host at any time).
    std::atomic<int> charShown, errorShown, nothingShown, minError, secsSinceMinError, outputEnabled;
    // Squelch clock: input samples since the last tick and the smallest centre
    // error count seen since then.
    int samplesSinceTick;
    int tickMinError;

    std::atomic<double> agcOffset;
    int spaceBin, markBin;
    int maxK;
    double maxV;

    // Peak search through the library's radix-4 FFT (a real transform: half-length
    // complex transform and the real post-processing step).
    double *peakWindow;        // Hann window
    double *peakBins;          // 4096
    double *peakTwiddles;      // 1024
    double *peakCosines;       // 1024
    int peakTableMarks[2 + 64];
    bool allocated;
};

extern SITORB_DECODER sitorb_data[TARVIK_DECODER_COUNT];

namespace sitorb {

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

static_assert(sitorb::kSubBlock * 80000LL / 44100 + 2 + sitorb::kCorrLen + sitorb::kStep <= sitorb::kWorkBuffer,
              "a resampled sub-block and the pending remainder must fit the work buffers");
