// The ALE decoder's record and its stages, shared by the family's files and tests.
//
//   ale_demod   samples -> per-window strongest tone (a sliding tone bank over the 8
//               tones, one 353-sample window per symbol), a word check every few samples
//   ale_frame   symbols -> words: three 49-bit registers, majority, Golay halves,
//               character rules, the fixed-layout record
//   ale_golay   the stand-alone Golay (23,12) codec of the interface
//   ale_family  the engine table and the exported entry points
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "dsp/tone_bank.h"
#include "dsp/tone_display.h"
#include "frame/capture_engine.h"

namespace ale {

constexpr int kDecoders = 32;
constexpr double kRate = 44100.0;
constexpr int kTones = 8;
constexpr int kWindow = 353;                         // samples per symbol window (8 ms at 44.1 kHz)
constexpr int kWindows = 49;                         // symbols of one word
constexpr int kSpan = kWindow * kWindows;            // 17,297 samples: the windows of one word
constexpr int kToneColumns = 120;
constexpr int kDisplaySamples = 8192;
constexpr int kRecordLength = 19;
constexpr int kMaxBer = 48;
constexpr int kWordBits = 3 * kWindows;              // 147: three copies of 49 bits
// Golay correction of the voted word, tried at each word check when the exact check
// fails: taken only when the three
// copies agree in at least 48 - kCorrectionBer positions (a word of noise disagrees
// in about 36) and at most kMaxCorrected bits of the two halves change. A repeated
// word read a few symbols off its timing is a rotation whose copies agree perfectly:
// within two bits of a pair of code words for 1 in 14,000 rotations, within three
// for 1 in 900, so three would make false words of long repeated calls.
constexpr int kCorrectionBer = 16;
constexpr int kMaxCorrected = 2;

// Tone of each symbol value (the triad sent, first bit most significant).
inline constexpr std::array<double, kTones> kToneHz = {750, 1000, 1500, 1250, 2500, 2250, 1750, 2000};

// A word is accepted from the moment two of its copies are in the registers (with
// the BER of the third, still arriving) until it leaves them; the demodulator keeps
// the best reading (lowest BER) until its trusted readings (below) have ended for
// kTrustedGap samples, another word arrives or kPickSamples have passed, and
// reports that one. The hold follows the report.
constexpr int kPickSamples = 12000;
constexpr int kTrustedGap = 1000;
// A word none of whose readings agrees in all but kTrustBer of the 48 positions is
// not reported: where one word ends and the next begins, the majority of the mixed
// copies can be a code word (the copies then disagree in 16 to 30 positions), while a
// real word's copies agree in all but a few even at -6 dB in 3 kHz.
constexpr int kTrustBer = 16;
// ... and a word read well at fewer than kMinReadings word checks (30 samples apart)
// is taken for such a boundary too: a real word reads the same over a stretch of its
// timing, a chance code word at one check only.
constexpr int kMinReadings = 2;
// A word check first reads the strongest tone of each window; only when the three
// copies of those hard decisions disagree in at most kSoftGate positions (noise: about
// 36 of 48) is the soft vote formed and checked.
constexpr int kSoftGate = 30;
// A steady tone (a picture line of SSTV, a carrier) reads as one symbol over and over,
// and such a run lies within two bits of a few code words. Of all 2^24 words, 1,118
// send one symbol in more than 24 of their 49 (3 of them all of letters, figures, ?
// and @); the demodulator takes none of them.
constexpr int kMaxSameSymbol = 24;
// Words of one transmission follow each other exactly one word (49 symbols, 17,287.2
// samples) apart; a word's timing is the middle of its trusted readings (those within
// half a symbol of its timing read it right). Within two words of a reported one, a
// reading is taken only at that timing (to within kTimingSlack samples): as one word
// gives way to the next, the
// registers hold shifted copies of the first, and a shift of a code word can be one.
constexpr double kWordSamples = kWindows * kRate / 125.0;
constexpr int kTimingSlack = 176;
constexpr int kDefaultHold = 10000;
constexpr int kDefaultInterval = 30;

// The word stage of one decoder: no threads, no globals.
struct WordState {
    uint64_t reg[3] = {};  // last 147 bits; reg[0] newest
    int64_t clock = 0;     // decoder clock printed in records
};

// Settings shared by all decoders (written by the host, read by the workers).
struct Settings {
    std::atomic<int> holdAfterWord{kDefaultHold};
    std::atomic<int> checkInterval{kDefaultInterval};
    std::atomic<int> toneThreshold{0};
    std::atomic<int> rejectNonAscii38{0};
    std::atomic<int> maxAllowedBER{kMaxBer};
};
Settings &CurrentSettings();

// The tone energies of the symbol window ending at one sample.
struct WindowEnergy {
    float e[kTones];
    uint8_t strongest;  // the first of the strongest tones
};

// A word that passed its checks: W (preamble and characters) and its BER.
struct Candidate {
    uint32_t w24 = 0;
    int ber = 0;
    int64_t at = 0;  // sample count of the reading (demodulator)
};

// The readings of one word while it is picked.
struct WordReadings {
    Candidate best;               // its lowest-BER reading
    int64_t first = -1, last = -1;  // its trusted readings (BER <= kTrustBer): first, last
    int trusted = 0;              // how many
    bool active = false;
    uint32_t w24() const { return best.w24; }
};

struct Decoder {
    int decoderNumber = 0;
    WordState words;
    // Allocated by the decoder's first block (resident only for decoders in use).
    std::unique_ptr<tarvik::dsp::SlidingToneBank<kTones, kWindow>> bank;
    std::unique_ptr<WindowEnergy[]> energies;  // kSpan, at ringIndex the next to write
    int ringIndex = 0;
    int holdCount = 0;
    int sampleCount = 0;
    int64_t samples = 0;   // samples demodulated
    int64_t lastWordAt = -1;  // sample count of the last reported word's best reading
    WordReadings pending;  // the word being picked
    WordReadings rival;    // a different word read too close to it to follow it
    int pendingLeft = 0;   // samples left to pick it; 0: none pending
    bool displayMade = false;
    std::atomic<bool> displayWanted{false};  // the host has asked for the tone display
    std::atomic<bool> restartRequested{false};  // set by a later initialisation
    tarvik::dsp::ToneDisplay<kToneColumns> display;
};
Decoder &Record(int decoder);
inline bool IsDecoderNumber(int d) { return d >= 0 && d < kDecoders; }

// ---- frame (ale_frame.cpp) ----
// Where a reported record goes (the decoder's text ring in the library; tests may
// catch it). Returns nothing; the record is 19 bytes plus a terminating 0.
using RecordSink = void (*)(int decoder, const char *record);
void SetRecordSink(RecordSink sink);  // null: the text ring
// The word checks. Each returns true for a word the character rules take; it is
// reported at once when `out` is null (the exported one-bit path), else handed back.
// Pushes one bit and checks the word.
bool PushBit(WordState &w, int bit, int decoder, const Settings &s, Candidate *out);
// Pushes one bit without a check; checks the registers as they stand.
void ShiftIn(WordState &w, int bit);
bool CheckRegisters(const WordState &w, int decoder, const Settings &s, Candidate *out);
// The same checks of a given voted word (the demodulator's soft vote of the copies).
bool CheckVoted(const WordState &w, uint64_t word, int decoder, const Settings &s, Candidate *out);
bool CheckWord(const WordState &w, uint64_t word, int decoder, const Settings &s, Candidate *out);
// The voted word, Golay-corrected (see kMaxCorrected); BER from the registers.
bool CheckCorrected(const WordState &w, uint64_t word, int decoder, const Settings &s, Candidate *out);
void EmitRecord(int decoder, int64_t clock, const Candidate &c);
// How often the word's most frequent symbol occurs among the 49 it is sent as.
int SameSymbolCount(uint32_t w24);
// The record of a word W (24 bits) at `clock`.
void FormatRecord(char *out, int64_t clock, uint32_t w24, int ber);
int CheckBits(int data12);  // the check table entry

// ---- demodulator (ale_demod.cpp) ----
void Decode(Decoder &d, const float *samples, unsigned count);
// Back to the state of a fresh decoder (the correlator history, the word being picked
// and the word timing); on the decoder's own thread.
void Restart(Decoder &d);
void SetClock(int decoder, int64_t seconds);

// ---- family (ale_family.cpp) ----
void DecodeFamilyChunk(int decoder, const float *samples, int count);
void InitFamily(int decoderCount);

inline constexpr FamilyTable kFamilyTable{
    .name = "Ale",
    .liveChunk = 8820,
    .recordingChunk = 8820,
    .stripPeriod = 480,
    .heartbeat = kAleHeartbeat,
    .captureRate = 44100.0,
    .framesPerCallback = 5512,
    .createLog = "CreateAleBackgroundThread %d",
    .workerLog = "Ale_Decode_Process_Task %d",
    .startLog = "Start Sound %d",
    .decodeAudioLog = nullptr,
    .init = InitFamily,
    .decode = DecodeFamilyChunk,
};

CaptureFamily &Family();

}  // namespace ale
