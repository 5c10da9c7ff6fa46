// Internals of the ACARS decoder: the demodulator (acars_demod: audio to bits), the
// framer (acars_frame: bytes to messages), the printing (acars_text), the family
// (acars_family: engine table and exported functions).
#pragma once

#include <cstdint>

#include "frame/capture_engine.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"

// Stores the aircraft list the host lends (count records of 72 bytes). A null list
// or a count below 1 empties the list. The memory stays the host's and must remain
// valid while decoders run.
void AcarsSetAircraftList(const void *list, int count);

// Description of the first aircraft whose registration equals address, or null.
// The returned text is not NUL-terminated when it fills all 64 bytes: *length says
// how many bytes belong to it.
const char *AcarsFindAircraft(const char *address, int *length);

// Family initialisation for the engine: the decoder state of every record.
void AcarsInitFamily(int decoderCount);

// One worker sweeps every record the family feeds (capture or UDP hand-over) and
// decodes a second of audio at a time; there is no recording path.
inline constexpr FamilyTable kAcarsFamilyTable{
    .name = "Acars",
    .liveChunk = 48000,
    .recordingChunk = 0,
    .stripPeriod = 480,
    .heartbeat = nullptr,
    .captureRate = 48000.0,
    .framesPerCallback = 6000,
    .sweepWorker = true,
    .sweepSleepMs = 200,
    .takesUdpAudio = true,
    .startLog = "Start Sound %d",
    .init = AcarsInitFamily,
    .decode = new_decode,
};

// The ACARS family of the capture engine, built from the table on first use.
CaptureFamily &AcarsFamily();

// ---- demodulator (acars_demod.cpp) ------------------------------------------------

// What the demodulator knows of a bit besides its value: the magnitude of the arm's
// integral it was decided from (the larger, the surer), that integral's sign before
// the arm's learnt sign is applied, and the arm (1 or 2).
struct AcarsBitInfo {
    float reliability = 0;
    bool rawSign = false;
    int arm = 0;
};

// Input rates the demodulator takes (samples per second).
constexpr double kAcarsLowestRate = 8000.0;
constexpr double kAcarsHighestRate = 192000.0;

// Sets the input rate of a channel's demodulator (it starts afresh when the rate
// changes). False for a rate outside kAcarsLowestRate..kAcarsHighestRate or a bad
// decoder or channel. Until set, a channel takes 48,000 Hz.
bool AcarsSetRate(int decoder, int channel, double rate);

// One sample of one channel in (a valid decoder number and channel); 1 when a bit was
// shifted into *accumulator (newest bit at bit 7), else 0. With a bit, *info (when
// given) describes it.
int AcarsDemodulate(int decoder, unsigned char *accumulator, int channel, float x, AcarsBitInfo *info = nullptr);
// Samples x[at..count-1] through the demodulator until a bit is decided: true with the
// bit shifted into *accumulator and described in *info (when given), `at` just past the
// sample that completed it; false with `at` at count.
bool AcarsDemodulateRun(int decoder, int channel, const float *x, int count, int &at, unsigned char *accumulator,
                        AcarsBitInfo *info);
// The demodulator forgets the arms' signs it learnt from the pre-key.
void AcarsForgetPolarity(AcarsChannelState &c);
// The channel's signal level now: the amplitude of its tones in dB of the 16-bit
// full scale (a full-scale sine is 0 dB).
float AcarsLevelDb(int decoder, int channel);

// ---- framer (acars_frame.cpp): no threads, no globals ------------------------------

namespace acars {

// States of a channel's framer (AcarsFrameAssembler::state), in the order of a block.
enum State : int {
    kSearch = 0,    // waiting for the pre-key (all ones)
    kPreKey = 1,    // in the pre-key; its end sets the bit sync
    kBitSync = 2,   // '+'
    kCharSync = 3,  // '*'
    kSyn1 = 4,      // SYN
    kSyn2 = 5,      // SYN
    kSoh = 6,       // SOH, or a late character sync hunted bit by bit
    kText = 7,      // mode .. text, up to ETX or ETB
    kCheck1 = 8,    // the two block check bytes
    kCheck2 = 9,
    kSuffix = 10,   // the byte after them: the block is judged
};

// Character-sync recovery of each framer: the 40 bits received since the pre-key
// ('+', '*', SYN, SYN, SOH as aligned by the pre-key's end, earliest bit at bit 0)
// and the bits taken since while hunting for a late SYN SYN SOH.
// Also the bytes of the block as received from the mode character on (parity bits
// kept), for the repair of a failed block check.
// With each raw byte, the reliability of its bits (bit i at [i]) when the demodulator
// gave them, for the repair guided by them.
// `repaired`: the bits the repair of the last accepted block changed (0: none).
// `endAt`: the raw index of a text byte that failed its parity one bit from a
// terminator (-1: none), tried as the terminator once the two bytes after it are in.
// `doubtfulEnd`: the terminator read failed its parity; should the block then fail
// its check, it was a text character hit by an error and the text goes on from it.
struct SyncHunt {
    uint64_t bits = 0;
    int repaired = 0;
    int late = 0;
    int rawLength = 0;
    int endAt = -1;
    bool doubtfulEnd = false;
    bool haveSoft = false;
    unsigned char raw[256] = {};
    float soft[256][8] = {};
};

// What a byte did besides its result.
struct FrameEvents {
    int good = 0;            // blocks accepted
    int bad = 0;             // blocks refused
    bool searching = false;  // back to the pre-key search: the demodulator forgets its signs
};

// One byte of the bit stream (aligned as the previous result asked). Returns the bits
// wanted before the next byte (1..8), or 0 with a message in *out. `check` is the
// acarsCheckCrc setting. `soft` (optional) holds the reliability of the byte's bits,
// bit i at [i]; with it the repair also tries the least reliable bits.
int FrameByte(AcarsFrameAssembler &a, SyncHunt &hunt, unsigned byte, int check, FrameEvents &events,
              AcarsMessage *out, const float *soft = nullptr);

// Character sync found in the bit stream itself ('+' '*' SYN SYN SOH, however short the
// pre-key): the framer starts the text at the next bit. True when it did; false when
// the framer was already in the text at this alignment or further on.
bool SyncFound(AcarsFrameAssembler &a, SyncHunt &hunt, bool aligned);
// True when the framer is in the text past its first bytes, or beyond: a character
// sync found now would not be taken.
bool PastSync(const AcarsFrameAssembler &a, const SyncHunt &hunt);

// Repair of a block whose check failed, guided by the reliability of its bits: in each
// character whose parity fails one of its least reliable bits is flipped, and none,
// one or two of the least reliable bits of the check bytes; the block check must then
// come out right, every character's parity hold and the terminator stay where it is.
// Refused when no choice fits or more than one does. `raw` holds `n` bytes (text,
// terminator, two check bytes), `soft` their bits' reliability, `syndrome` the check
// register after them. On success raw is repaired in place and the result is the
// number of bits changed; 0 when refused.
int SoftRepair(unsigned char *raw, const float (*soft)[8], int n, uint16_t syndrome);

}  // namespace acars

// acarsCheckCrc value that also repairs blocks with one or two wrong bits.
constexpr int kAcarsCheckAndRepair = 2;

// Text length at which the framer closes a frame that has not ended.
constexpr int kAcarsMaxText = 244;
