// The per-decoder records shared by the text-decoder families, and their rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/audio_queue_types.h"
#include "tarvik_api.h"

constexpr int kDecoderCount = TARVIK_DECODER_COUNT;
constexpr int kRingSize = 1000000;              // entries of the sample and text rings
constexpr int kDecodeChunkFloats = 200000;      // floats of decodeChunk (800,000 bytes)

inline bool IsDecoderNumber(int decoder) { return decoder >= 0 && decoder < kDecoderCount; }

// ACARS demodulator state of one channel.
struct AcarsChannelState {
    float pll1Error[40];
    float pll2Error[40];
    float markArm[40];
    float spaceArm[40];
    float clockProduct[40];
    int historyIndex;
    int samplesSinceDecision;
    float agcLevel;
    float phase1;
    float phase2;
    float pll1Sum;
    float pll2Sum;
    float lastCorrelation;
    float previousCorrelation;
    int polarity1;
    int polarity2;
    float decisionOffset;
};

// ACARS frame assembler of one channel.
struct AcarsFrameAssembler {
    int state;  // 0..10
    int count;
    uint16_t crc;
    char text[246];
};

// Last assembled ACARS message of one channel (282 bytes).
struct AcarsMessageRecord {
    unsigned char bytes[282];
};

// All zero as the library loads (constant-initialised: nothing runs at load).
struct DECODER_DOC {
    float clockReference[40]{};
    AcarsChannelState mskChannel[2]{};
    AcarsFrameAssembler assembler[2]{};
    int goodPackets{};
    int badPackets{};
    AQStreamFormat captureFormat{};
    unsigned int framesPerCallback{};
    int decoderNumber{};
    AQQueueRef captureQueue{};
    AQQueueRef runningQueue{};
    AQBufferRef captureBuffers[3]{};
    std::atomic<int> inputVolume{};
    std::atomic<int> sampleWriteIndex{};
    std::atomic<int> sampleReadIndex{};
    int16_t *sampleRing{};
    float *decodeChunk{};
    int displayCounter{};
    int displayPeak{};
    std::atomic<unsigned char *> audioDisplayBuffer{};
    std::atomic<int> textWriteIndex{};
    std::atomic<int> textReadIndex{};
    std::atomic<char *> textRing{};
    int acarsCheckCrc{};
    int inputChannel{};
    AcarsMessageRecord message[2]{};
    unsigned char bitAccumulator[2]{};
    int bitCount[2]{};
    int bitsNeeded[2]{};
    int channelCount{};
    int channelEnabled[2]{};

    // Producers of the text ring (a decode worker, the host's heartbeat calls)
    // append under this lock, so an append is never interleaved with another.
    std::mutex textAppendLock{};
    // Bytes of text dropped because the host had not read the ring.
    std::atomic<long long> textBytesDropped{};
};

extern DECODER_DOC doc[kDecoderCount];

// Allocates the sample ring, decode chunk and text ring of every record that has
// none yet, and zeroes the indices of the rings it allocates. Rings already in use
// keep their contents and indices, so one family's initialisation never pulls a ring
// from under another family's running workers.
void AllocateDecoderRecordBuffers();

// Bytes of decoded text dropped on a decoder's ring because the host did not read.
long long TextBytesDropped(int decoder);

// Entries waiting in a ring with the given indices.
inline int RingUnread(int write, int read) {
    int n = write - read;
    return n < 0 ? n + kRingSize : n;
}
inline int RingAdvance(int index, int by) {
    index += by;
    return index >= kRingSize ? index - kRingSize : index;
}
