// Sound capture and decode workers shared by the text-decoder families (DSC,
// SITOR-B, ALE, ACARS). A family is a table of its differences; the exported
// functions of each family are one-line calls on its CaptureFamily.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "frame/decoder_doc.h"

// A family's table: everything in which one text-decoder family differs from
// another. Each family declares its table constexpr in its internal header, with
// designated initialisers, and builds its CaptureFamily from it on first use.
struct FamilyTable {
    const char *name = nullptr;          // "Gmdss", "SitorB", "Ale", "Acars": the family word of log texts
    int liveChunk = 0;                   // samples taken from the ring per live step
    int recordingChunk = 0;              // largest recording chunk; 0 = no recording path
    int stripPeriod = 480;               // samples per column of the level strip
    // Status line after every fifth chunk (digit 8) and when a recording is used up
    // (digit 9): a format of the decoder clock (long) and the digit; null for none.
    const char *heartbeat = nullptr;
    double captureRate = 44100.0;        // 44,100 or 48,000
    unsigned framesPerCallback = 5512;   // 5512 or 6000
    bool sweepWorker = false;            // one worker sweeps all 32 records (ACARS) instead of one per decoder
    int sweepSleepMs = 0;                // sleep between sweeps (sweep worker only)
    bool takesUdpAudio = false;          // the family the UDP listener hands numbered streams to
    const char *createLog = nullptr;     // e.g. "CreateGmdssBackgroundThread %d   %d" (status, decoderCount)
    const char *workerLog = nullptr;     // e.g. "Gmdss_Decode_Process_Task %d"
    const char *startLog = nullptr;      // "Start Sound %d" or "Start Sound source %d     decoder %d"
    const char *decodeAudioLog = nullptr;  // "DecodeGmdssAudio %d %d %d %ld", or null for none
    // Family initialisation, run by Create before the workers start (may be null).
    void (*init)(int decoderCount) = nullptr;
    // The family's decode function: one chunk of float samples (16-bit scale); may be
    // null until the family's decoder exists.
    void (*decode)(int decoder, const float *samples, int count) = nullptr;
};

// The heartbeat formats of the families that write status lines.
inline constexpr const char *kDscHeartbeat = "HEARTBEAT %012ld%1d\r";
inline constexpr const char *kAleHeartbeat = "%012ld%1dAAA00\r";

class CaptureFamily {
public:
    explicit CaptureFamily(const FamilyTable &table);  // the table is copied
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
    // The worker loop (the sweep for a sweep family) and the idle loop; the engine's
    // own threads run the same loops. Both return once the family is quit (at once if
    // it is not running).
    void RunWorker(int decoder);
    void RunIdle();
    // The families' exported thread entry points, as one-line calls: DecodeTask's
    // record starts with the decoder number (a sweep family ignores it); both return
    // null.
    void *DecodeTask(const void *record);
    void *IdleTask();
    // Marks the decoder's sample ring as fed for this family (capture start does it;
    // UDP hand-over calls it). The sweep worker takes only the records marked for its
    // family; a per-decoder worker leaves a record marked for another family (the
    // one-step functions take whatever they are asked to).
    void Attach(int decoder);
    bool Attached(int decoder) const;
    // The running family that takes UDP audio streams (its table's takesUdpAudio), or
    // null: how the UDP listener finds the ACARS family without depending on it.
    static CaptureFamily *RunningUdpFamily();
    const FamilyTable &Table() const;
    // Wall time or recording clock attached to the decoder's output.
    int64_t DecoderClock(int decoder) const;

    // The queue's input callback (public for the platform layer's C callback).
    static void InputCallback(void *userData, AQQueueRef queue, AQBufferRef buffer, uint32_t packets);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
