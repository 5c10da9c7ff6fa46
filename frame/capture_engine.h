// Sound capture and decode workers shared by the text-decoder families (DSC,
// SITOR-B, ALE, ACARS). A family is a table of its differences; the exported
// functions of each family are one-line calls on its CaptureFamily.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "frame/decoder_doc.h"

enum class HeartbeatStyle {
    kNone,  // no status lines
    kDsc,   // "HEARTBEAT %012ld%1d\r"
    kAle,   // "%012ld%1dAAA00\r"
};

struct FamilyTraits {
    const char *word;              // "Gmdss", "SitorB", "Ale", "Acars": used in log texts
    int liveChunk;                 // samples taken from the ring per live step
    int recordingChunk;            // largest recording chunk; 0 = no recording path
    int stripPeriod;               // samples per column of the level strip
    HeartbeatStyle heartbeat;
    double captureRate;            // 44,100 or 48,000
    unsigned framesPerCallback;    // 5512 or 6000
    bool sweepWorker;              // one worker sweeps all 32 records (ACARS) instead of one per decoder
    int sweepSleepMs;              // sleep between sweeps (sweep worker only)
    const char *createLog;         // e.g. "CreateGmdssBackgroundThread %d   %d" (status, decoderCount)
    const char *workerLog;         // e.g. "Gmdss_Decode_Process_Task %d"
    const char *startLog;          // "Start Sound %d" or "Start Sound source %d     decoder %d"
    const char *decodeAudioLog;    // "DecodeGmdssAudio %d %d %d %ld", or nullptr for none
    // Family initialisation, run by Create before the workers start (may be null).
    void (*init)(int decoderCount);
    // The family's decode function: one chunk of float samples (16-bit scale); may be
    // null until the family's decoder exists.
    void (*decode)(int decoder, const float *samples, int count);
};

class CaptureFamily {
public:
    explicit CaptureFamily(const FamilyTraits &traits);
    ~CaptureFamily();
    CaptureFamily(const CaptureFamily &) = delete;
    CaptureFamily &operator=(const CaptureFamily &) = delete;

    // Create*BackgroundThread: sets gIsDebugBuild (debug >= 0; pass -1 to leave it),
    // runs init, starts the idle thread and the workers. A family quit before is
    // restarted (old threads joined, run flag cleared). Returns the status of the
    // last thread creation (0 = success).
    int Create(int decoderCount, int debug);
    int Quit();                                            // 0
    // Stops any capture already running on the decoder (whatever family started it),
    // then starts one on the device at that input-list position. 0, or -1 for a bad
    // decoder, channel or device, or a failed platform step (the queue is disposed).
    int StartSoundInput(int inputDevice, int decoder, int channel);
    int StopSoundInput(int decoder);                       // 0, or -1
    int InputVolume(int decoder) const;                    // -1 for a bad decoder
    int SetAudioDisplayBuf(unsigned char *strip, int decoder);  // 0, -1 bad decoder
    // Hands in a 44,100 Hz recording (copied); a pending one is replaced. Returns
    // startTime, or -1 when refused (bad decoder, count < 1, null samples, no
    // recording path, no memory).
    long AddAudio(int decoder, int count, const int16_t *samples, long startTime);
    // Same at any rate from 4,000 Hz: other rates are converted to 44,100 Hz first.
    // 0, or -1 when refused.
    int DecodeAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime);
    int GetStatus(int decoder, int *total, int *done) const;
    int Abort(int decoder);
    void SendHeartbeat(int decoder, int digit);
    void LiveStep(int decoder);
    void RecordingStep(int decoder);
    bool Running() const;
    // Marks the decoder's sample ring as fed for this family (capture start does it;
    // UDP hand-over calls it). The sweep worker takes only the records marked so.
    void Attach(int decoder);
    bool Attached(int decoder) const;
    // The running family with this word ("Acars"), or null: how the UDP listener
    // finds the ACARS family without depending on its decoder.
    static CaptureFamily *FindRunning(const char *word);
    // Wall time or recording clock attached to the decoder's output.
    int64_t DecoderClock(int decoder) const;

    // The queue's input callback (public for the platform layer's C callback).
    static void InputCallback(void *userData, AQQueueRef queue, AQBufferRef buffer, uint32_t packets);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
