// The general sound path inside the library: the general input and output rings,
// the flags the output callback obeys, and the tone table. Other parts of the
// library (SSTV, facsimile, Morse, the UDP listener, the audio generator, IQ
// playback) read and feed the rings through these.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/audio_queue.h"

constexpr int kGeneralRingSize = 40000000;  // samples of each general ring

// A 40,000,000-sample ring, allocated on first need and kept. Producers take turns
// under a lock (several parts append); one consumer at a time reads. Indices wrap
// from 39,999,999 to 0. A producer never overwrites a sample the consumer has not
// taken: what does not fit is dropped and counted (one entry stays free, equal
// indices meaning an empty ring), so a ring that is not drained keeps its oldest
// samples and a reader is never lapped.
class GeneralRing {
public:
    // Allocates the ring once; false when memory could not be had.
    bool Ensure();
    bool Exists() const { return data_.load(std::memory_order_acquire) != nullptr; }
    int Available() const;
    // Appends what fits of n samples, publishes the write index and counts the rest
    // as dropped; returns the samples appended.
    int Append(const int16_t *samples, int n);
    // Samples refused since the program started because the ring was full.
    long long Dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Samples a producer could append now.
    int Room() const { return kGeneralRingSize - 1 - Available(); }
    // Consumer: copies up to max samples in order and advances the read index.
    int Read(int16_t *out, int max);
    // Drops everything queued (safe beside a running consumer).
    void Flush();
    int WriteIndex() const { return write_.load(std::memory_order_acquire); }
    int ReadIndex() const { return read_.load(std::memory_order_acquire); }
    // For tests: places both indices.
    void SetIndices(int write, int read);
    const int16_t *Data() const { return data_.load(std::memory_order_acquire); }

private:
    std::atomic<int16_t *> data_{nullptr};
    std::atomic<int> write_{0};
    std::atomic<int> read_{0};
    std::atomic<long long> dropped_{0};
    std::mutex producer_;
    std::mutex alloc_;
};

extern GeneralRing soundinputBuffer;    // filled by capture, the UDP listener and the host
extern GeneralRing soundoutputBuffer;   // played by the output callback

extern std::atomic<int> numChannelsToReturn;              // 1: mono mix, 2: stereo
extern std::atomic<int> soundVolume;                      // peak of the last capture block
extern std::atomic<int> soundOutputIndexSinceImageStart;  // samples played since the SSTV transmitter reset it
extern std::atomic<int> soundOutputIsDone;                // a callback wanted more than the ring held
extern std::atomic<double> sstvToneFrequency;             // > 0: the output plays this tone
extern std::atomic<int> callAudioGeneratorForOutput;      // non-zero: the generator fills the output
extern int16_t cosTableTransmit[65536];

// The audio generator's fill function, called by the output callback while
// callAudioGeneratorForOutput is set (frames per buffer, the buffer to fill).
using OutputGeneratorFill = void (*)(uint32_t frames, AQBufferRef buffer);
void SetOutputGenerator(OutputGeneratorFill fill);

// Channels of the running output (0 when stopped); whether its device still plays.
uint32_t SoundOutputChannels();
bool SoundOutputRunning();
// Rate of the running general capture (0 when none runs).
double SoundInputSampleRate();

// Places the IMA ADPCM decoder state, as at the start of a stream or block (the
// state at load is 0, 0, 0; a WAV block header gives index, predictor and
// ImaAdpcmStepSize(index)).
void ImaAdpcmSetState(int index, double previousValue, double stepSize);
int ImaAdpcmStepSize(int index);
int ImaAdpcmIndex();
