// DSC decoder internals shared by the demodulator, the message renderer and the tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "dsp/tone_bank.h"
#include "dsp/tone_display.h"
#include "frame/capture_engine.h"
#include "frame/decoder_doc.h"
#include "tarvik_dsc.h"
#include "tarvik_dsp.h"

namespace dsc {

constexpr int kRate = 44100;
constexpr int kBitSamples = 441;                  // one bit at 100 baud
constexpr int kWindowBits = 60;                   // six symbols
constexpr int kSymbolSlots = 1400;                // entries of the symbol arrays
constexpr int kMaxPairs = 120;                    // a longer call is dropped
constexpr int kNotReceived = -999;
constexpr int kDisplayColumns = 250;
constexpr int kDisplaySamples = 8192;
constexpr int kMaxNamesPerMmsi = 8;               // country names written after one MMSI

// Symbol arrays hold a checked value 0..127, or a failed value v as -1 - v (so a
// failed 0 is -1 and never mistaken for a good one), or kNotReceived.
inline bool SymbolOk(int s) { return s >= 0; }
inline int FailedSymbol(int value) { return -1 - value; }
inline int SymbolValue(int s) { return s >= 0 ? s : (s == kNotReceived ? -1 : -1 - s); }

// The end-of-sequence characters.
inline bool IsEndOfSequence(int v) { return v == 117 || v == 122 || v == 127; }

// 10-bit word (first received bit = bit 0) to symbol: the three check bits, most
// significant first, count the 0 bits among the seven information bits.
inline int CheckWord(unsigned word) {
    int value = static_cast<int>(word & 0x7f);
    int check = static_cast<int>(((word >> 7) & 1) * 4 + ((word >> 8) & 1) * 2 + ((word >> 9) & 1));
    int zeros = 7 - __builtin_popcount(static_cast<unsigned>(value));
    return check == zeros ? value : FailedSymbol(value);
}

// The correlators advance in steps of kStepSamples samples: each tone's quadrature
// products are summed over every step, the energy of a bit window (441 samples) is
// that of the sum of its last 49 steps, and the phasing search looks at the 49 bit
// timings a step apart (9 samples, 2 % of a bit).
constexpr int kStepSamples = 9;
constexpr int kStepsPerBit = kBitSamples / kStepSamples;   // 49
constexpr int kWindowSteps = kStepsPerBit * kWindowBits;   // 2,940: six symbols
constexpr int kWordSteps = kStepsPerBit * 10;              // 490: one symbol
static_assert(kStepsPerBit * kStepSamples == kBitSamples);

struct Decoder {
    int decoderNumber = 0;

    // Tone oscillators (A, B) as unit phasors turned by `turn` each sample.
    bool tuned = false;
    uint32_t seenTones = 0xffffffffu;
    double oscRe[2] = {1.0, 1.0}, oscIm[2] = {0.0, 0.0};
    double turnRe[2] = {1.0, 1.0}, turnIm[2] = {0.0, 0.0};
    // Products of the step in progress, the sums of the last 49 whole steps (ring), and
    // the sums over those 49 (one bit window), kept running and recomputed once a bit.
    double partI[2] = {}, partQ[2] = {};
    int stepSample = 0;  // samples of the step in progress
    double stepI[kStepsPerBit][2] = {}, stepQ[kStepsPerBit][2] = {};
    double windowI[2] = {}, windowQ[2] = {};
    int bitPhase = 0;  // 0..48: next entry of the step ring and of the search registers

    // Energies (tone A, tone B) of the newest bit window at each of the last 2,940 steps.
    double energyA[kWindowSteps] = {};
    double energyB[kWindowSteps] = {};
    int energyPos = 0;  // next entry to write

    // Per bit timing (step modulo 49), the last 60 bit decisions at that timing,
    // oldest in bit 59.
    uint64_t searchRegister[kStepsPerBit] = {};
    uint64_t searchBits = 0;

    int samplesSinceGroup = 0;  // steps since the last symbol was read
    int synced = 0;
    int symbolCount = 0;
    int nextIsDx = 1;
    bool endNear = false;  // a copy of an end-of-sequence character has been read
    int sumFrameStartPos = 0;
    int numFrameStartPos = 0;
    int frameStartsCounter = 0;

    std::array<double, 10 * kSymbolSlots> bitEnergy[4] = {};  // A_DX, B_DX, A_RX, B_RX
    std::array<int, kSymbolSlots> dxSymbols{};
    std::array<int, kSymbolSlots> rxSymbols{};
    std::array<int, kSymbolSlots> maxCombined{};
    std::array<int, kSymbolSlots> ratioCombined{};

    std::atomic<int> numBad{0};
    std::atomic<int> numGood{0};
    std::atomic<int> numBadEcc{0};

    // -1: stamp output with the wall clock; otherwise seconds since 1970.
    std::atomic<int64_t> decoderClock{-1};
    std::atomic<bool> resetRequested{false};

    // Tone display of the newest kDisplaySamples samples (kept only once the host has
    // asked for the display), made by the decoder's thread at the first request and
    // kept for the life of the library.
    std::array<float, kDisplaySamples> recent{};
    int recentPos = 0;
    int samplesSinceDisplay = 0;
    std::atomic<bool> displayRequested{false};
    bool displayFailed = false;  // no memory for it (logged once)
    tarvik::dsp::ToneDisplay<kDisplayColumns> display;

    std::array<char, TARVIK_DSC_LINE_SIZE> line{};
};

Decoder &Record(int decoder);  // decoder must be 0..31

// Output switches shared by all decoders.
extern std::atomic<int> gPrintDecodingResults;
extern std::atomic<int> gPrintBadEcc;
extern std::atomic<int> gPrintRawBytes;
extern std::atomic<int> gMinGoodPhasing;

// Resets a decoder's demodulator state (not its counters) to searching.
void ResetDemodulator(Decoder &d);
// Sets the time stamped on the decoder's lines (-1: wall clock).
void SetDecoderClock(int decoder, int64_t seconds);
int64_t StampSeconds(const Decoder &d);

// Bounded text writer: never writes past `end`, always leaves a NUL.
class Writer {
public:
    Writer(char *begin, size_t capacity) : p_(begin), end_(begin + (capacity ? capacity - 1 : 0)) {
        if (capacity) *p_ = '\0';
    }
    void Put(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Text(const char *s) { Put("%s", s); }
    char *Cursor() const { return p_; }

private:
    char *p_;
    char *end_;  // position of the last byte (kept for the NUL)
};

// Runs a renderer over an exported cursor.
template <typename F>
void WithCursor(char **cursor, F &&render) {
    if (cursor == nullptr || *cursor == nullptr) return;
    Writer w(*cursor, TARVIK_DSC_LINE_SIZE);
    render(w);
    *cursor = w.Cursor();
}

// Renderers on a bounded writer (the exported cursor forms call these).
void RenderCall(const unsigned char *call, int length, Writer &w);
void RenderMmsi(const char *label, unsigned mmsi, Writer &w);
void AppendCountryNames(unsigned mmsi, Writer &w);

// Builds the line of the call read by the decoder from its first `count` characters
// and appends it to its ring.
int HandlePacket(Decoder &d, int count);
// True when the characters read in both copies hold a whole call: format specifier
// twice, body, end of sequence and the error check after it (good or not).
bool CallClosed(Decoder &d);

// ---- the family ------------------------------------------------------------------

// One chunk from the engine: stamped with the engine's clock, then decoded.
void DecodeFamilyChunk(int decoder, const float *samples, int count);

inline constexpr FamilyTable kFamilyTable{
    .name = "Gmdss",
    .liveChunk = 8820,
    .recordingChunk = 8820,
    .stripPeriod = 480,
    .heartbeat = kDscHeartbeat,
    .captureRate = 44100.0,
    .framesPerCallback = 5512,
    .createLog = "CreateGmdssBackgroundThread %d   %d",
    .workerLog = "Gmdss_Decode_Process_Task %d",
    .startLog = "Start Sound %d",
    .decodeAudioLog = "DecodeGmdssAudio %d %d %d %ld",
    .init = InitGmdssStuff,
    .decode = DecodeFamilyChunk,
};

// The family's engine, built from the table on first use.
CaptureFamily &Family();

}  // namespace dsc
