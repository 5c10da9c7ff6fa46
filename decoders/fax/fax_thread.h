// The background thread the facsimile decoder and the Morse front end share: one
// thread, one run flag, one recording block, one display FFT. Whichever family was
// created last is the worker the thread serves; the two never run at the same time.
//
// A pass takes one worker's worth of samples (a fax line, half a second of Morse)
// from the pending recording block or, with none pending, from the general input
// ring, feeds the display FFT and hands the samples to the worker. RunPass() is that
// pass without any sleeping: the thread calls it, and so do tests, synchronously.
#pragma once

#include <atomic>
#include <cstdint>

namespace faxmorse {

constexpr int kRate = 44100;
constexpr int kMaxPassSamples = 44100;  // the longest pass (a fax line at 60 lpm)

struct Worker {
    const char *name;
    int (*samplesPerPass)();                     // 1..kMaxPassSamples
    void (*process)(const int16_t *samples, int count);
    void (*refresh)();                           // after a batch of recording passes and each live pass; may be null
    int recordingBatch;                          // recording passes between refreshes and sleeps
    int recordingSleepMs;                        // sleep after each batch
    int liveSleepMs;                             // sleep after each live pass
    bool refreshLive;                            // refresh after live passes too
};

// Set to 1 to end the thread (the shared run flag).
extern std::atomic<uint8_t> run_fax;

// Makes `w` the worker and starts the thread when none runs (a thread quit before is
// joined first and the run flag cleared). Returns 0 or the thread-creation error.
int Start(const Worker *w);
// Sets the run flag, wakes the thread and waits for it to end (not from the thread
// itself, where it only sets the flag).
void Quit();
void Join();
bool ThreadRunning();

// The worker passes go to (also for RunPass without a thread).
void SetWorker(const Worker *w);

enum class PassKind { kNone, kRecording, kDropped, kLive };
// One pass of the current worker: returns what it took its samples from (kNone:
// nothing to do, or no worker; kDropped: the block's last partial pass was dropped).
PassKind RunPass();

// ---- the recording block ----------------------------------------------------------
// Replaces the pending block with `count` samples at `rate` (converted to 44,100 Hz).
// Returns 0, or -1 (previous block kept) for a rate below 4000, null samples with a
// count, or no memory.
int HandInBlock(uint32_t count, const int16_t *samples, uint32_t rate);
double BlockProgress();
void DropBlock();

// ---- the display FFT --------------------------------------------------------------
int GetSpectrum(int points, int lowHz, int highHz, double topLevel, double bottomLevel, double *out);

}  // namespace faxmorse
