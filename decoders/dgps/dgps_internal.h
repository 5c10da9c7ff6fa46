// The DGPS family's records, shared by its demodulator, frame checker and feeds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "decoders/dgps/dgps_frame.h"
#include "tarvik_dgps.h"
#include "tarvik_dsp.h"

namespace dgps {

constexpr int kBufferSamples = 150000;  // channel samples buffered: history + block
constexpr int kToneTable = 600;         // longest reference tone (one bit)
constexpr int kUnitChunk = 32768;       // IQ input handed to the demodulator unit at once
constexpr int kAudioOutSize = kUnitChunk + DEMOD_AUDIO_OUT_SLACK;
constexpr int kIqOutSize = kUnitChunk + 2048;
constexpr int kMaxCaptureBits = 2 + 30 * DGPS_MAX_WORDS;
constexpr int kMaxPasses = 64;
// Repair of a message's words by their soft bits: one flip among the 4 least reliable
// bits of a word (more weak bits or two flips gain little and deliver more wrong words).
constexpr int kRepairSingles = 4;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;
// Zeroed memory that costs resident pages only once written.
template <typename T>
Buffer<T> MakeBuffer(size_t n) {
    return Buffer<T>(static_cast<T *>(std::calloc(n, sizeof(T))));
}

// What the cached soft bits were computed for: tone offset, centre, rate and baud.
struct SoftKey {
    double v[4] = {-1e300, 0, 0, 0};
    SoftKey() = default;
    SoftKey(double a, double b, double c, double d) : v{a, b, c, d} {}
    bool operator==(const SoftKey &o) const { return v[0] == o.v[0] && v[1] == o.v[1] && v[2] == o.v[2] && v[3] == o.v[3]; }
};

struct ToneTable {
    double cosA[kToneTable], sinA[kToneTable], cosB[kToneTable], sinB[kToneTable];
};

// One message being read bit by bit after a frame check passed.
struct Capture {
    bool active = false;
    int64_t p0 = 0;      // buffered position of the preamble's first bit
    int k = -2;          // next bit to slice (-2, -1: D29*, D30* of the previous word)
    int inverted = 0;
    int booked = -1;
    double time = 0;     // UTC seconds of the preamble
    RtcmFramer framer;
};

}  // namespace dgps

struct DGPS_DEMODULATOR {
    float centreFreq = 625.0f;
    float baud = 100.0f;
    double sampleRate = 0;
    float radioFreq = 0;
    int32_t blockTime = 0;
    double pieceStart = 0;  // seconds from blockTime to the first sample of the current piece
    void *stations = nullptr;
    int32_t numStations = 0;
    float zCountDrift = 0;
    DEMODULATOR_UNIT *demod = nullptr;
    dgps::Buffer<double> softBits;   // [kBufferSamples + 2]
    dgps::Buffer<double> samples;    // [kBufferSamples] channel audio, history first
    dgps::Buffer<double> iqSamples;  // [2 * kBufferSamples] channel IQ, history first
    dgps::Buffer<double> iqOut;      // [2 * kIqOutSize]
    dgps::Buffer<int16_t> audioOut;  // [kAudioOutSize]
    dgps::Buffer<double> prefix;     // [2 * (kBufferSamples + 1)] running sums of the mixed channel
    std::unique_ptr<dgps::ToneTable> tone100, tone200, toneIq;
    int32_t len100 = 0, len200 = 0, lenIq = 0;
    double iqToneFreq = -1e9, iqToneRate = 0, iqToneBaud = 0;
    int currentOffset = 0;
    dgps::SoftKey softKey;       // soft bits [0, softCached) are valid for this key
    int32_t softCached = 0;
    // First position each offset's pass may test (after a frame it found).
    int64_t searchResume[dgps::kMaxPasses] = {};
    int currentPass = 0;
    dgps::Capture captures[dgps::kMaxPasses];  // one message being read per tone offset
    uint64_t lastWords = 0;  // header of the last message kept, and its time
    double lastTime = -1e9;
    ~DGPS_DEMODULATOR();
};

namespace dgps {

// Samples per bit, word and history of a unit.
struct Geometry {
    double spb;
    int word;     // W
    int history;  // H = 2 W
};
Geometry GeometryOf(const DGPS_DEMODULATOR *u);

// Bit k of a frame whose preamble starts at p (k >= -2).
inline int64_t BitPosition(int64_t p, int k, double spb) {
    if (k >= 0) return p + static_cast<int64_t>(k * spb);
    const int64_t before = p - static_cast<int64_t>(2 * spb);
    return k == -2 ? before : before + static_cast<int64_t>(spb);
}

// Called by the frame checker when word 1 and word 2 passed: starts reading the
// whole message (unless one is already being read).
void StartCapture(DGPS_DEMODULATOR *u, int64_t p, int inverted, int booked, double time);

// Frame check of the soft bits at p. Returns -1 when the checks failed, otherwise
// the index of the first matching station or kNoStation.
constexpr int kNoStation = -2;
int CheckFrame(DGPS_DEMODULATOR *u, uint32_t p, uint32_t inverted, uint32_t baud, double spb, float beacon);

// Soft bits by differential detection, positions [from, count): the channel mixed to 0 Hz
// at `centre` Hz, summed over one bit L, and the phase turned between the bit windows
// [i - L, i) and [i, i + L): +90 degrees for the higher tone, -90 for the lower, so the
// imaginary part of their product is the soft bit of the bit centred on i - L/2.
// `complexInput`: the buffer holds I/Q pairs (iqSamples), otherwise real audio (samples).
void SoftDifferential(DGPS_DEMODULATOR *u, int32_t from, int32_t count, bool complexInput, double centre, int len);

// Queues a decoded message for get_dgps_messages.
void QueueMessage(const DgpsMessage &m);

// What the feeds hold, for tests: IQ slots in use and each slot's channel, whether its
// thread runs and the scheduling policy the thread saw.
struct SlotInfo {
    float kHz;
    int baud;
    bool running;
    int policy;
};
int FeedSlotCount();
// Bytes waiting in the stream ring.
size_t StreamRingBytes();
SlotInfo FeedSlot(int i);

// Test hooks: clears the station list, the unidentified log and the message queue.
void ResetFamilyForTests();
void DestroyDemodulator(DGPS_DEMODULATOR *u);

}  // namespace dgps
