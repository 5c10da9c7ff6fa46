// The audio-queue layer: every sound capture and playback of the library goes
// through these operations. A queue is created for one direction and format, gets
// a device by UID, owns a few buffers that travel between the caller and the
// device, and calls the caller back on a thread of its own for each buffer:
//
//   input:  the device fills the oldest enqueued buffer, the callback reads it and
//           enqueues it again;
//   output: the device plays enqueued buffers in order; when one has been played
//           the callback refills it and enqueues it again.
//
// Devices are the machine's sound cards (through PortAudio) followed by four
// virtual devices that need no hardware: a WAV-file input, a tone/silence input,
// a WAV-recording output and a null output.
//
// Every operation returns a status: 0 is success. Stop, Reset and Dispose are
// never called from a queue's own callback (Stop waits for the callbacks to end).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_queue_types.h"

enum AQStatus : int {
    kAQNoErr = 0,
    kAQErrParameter = -50,        // null queue or pointer, bad format, unknown buffer
    kAQErrNoDevice = -10851,      // the UID names no device, or the device lacks the direction
    kAQErrDevice = -10852,        // the device refused to open or start
    kAQErrState = -10853,         // the operation does not fit the queue's state
    kAQErrMemory = -108,          // an allocation failed
    kAQErrNotSettable = -10854,   // the property cannot be set on this device
};

struct AQBuffer {
    void *audioData;
    uint32_t audioDataBytesCapacity;
    uint32_t audioDataByteSize;   // bytes of valid data: set by the caller (output) or the device (input)
    AQQueueRef queue;
};

using AQInputCallback = void (*)(void *user, AQQueueRef queue, AQBufferRef buffer, uint32_t packets);
using AQOutputCallback = void (*)(void *user, AQQueueRef queue, AQBufferRef buffer);
using AQRunningListener = void (*)(void *user, AQQueueRef queue, bool running);

// ---- queues ----------------------------------------------------------------------
// Formats are linear 16-bit signed PCM, 1 or 2 channels, one frame per packet.
// framesPerBuffer is what the device delivers (input) or asks for (output) per turn.
int AQNewInput(const AQStreamFormat *format, uint32_t framesPerBuffer, AQInputCallback callback, void *user,
               AQQueueRef *out);
int AQNewOutput(const AQStreamFormat *format, uint32_t framesPerBuffer, AQOutputCallback callback, void *user,
                AQQueueRef *out);
// Selects the device by UID before Start; null or "" keeps the default device.
int AQSetCurrentDevice(AQQueueRef queue, const char *uid);
// Accepted for compatibility; the callers always receive whole frames.
int AQSetChannelLayout(AQQueueRef queue, uint32_t channelBitmap);
int AQAllocateBuffer(AQQueueRef queue, uint32_t bytes, AQBufferRef *out);
int AQEnqueueBuffer(AQQueueRef queue, AQBufferRef buffer);
int AQStart(AQQueueRef queue);
// Stops the device; when it returns no callback of this queue is running.
int AQStop(AQQueueRef queue, bool immediate);
// Takes back every enqueued buffer.
int AQReset(AQQueueRef queue);
// Output: plays what is enqueued and waits until it is played (bounded).
int AQFlush(AQQueueRef queue);
// Stops the queue and frees it with its buffers. The reference is dead afterwards.
int AQDispose(AQQueueRef queue, bool immediate);
// Stops a queue at once, resets it and disposes of it, logging the first failing
// step with its status ("AudioQueueStop err %d" and so on). 0, or -1 at that step.
int AQStopResetDispose(AQQueueRef queue);
// A queue's address as the logs show it.
unsigned AQLogId(const void *queue);
// Output volume, 0.0 to 1.0 (values outside are limited); scales the samples played.
int AQSetVolume(AQQueueRef queue, float volume);
int AQIsRunning(AQQueueRef queue, bool *running);
// Frames delivered or played since Start.
int AQCurrentSampleTime(AQQueueRef queue, double *frames);
// Called (on the device's thread or the caller's) when the queue starts or stops running.
int AQSetRunningListener(AQQueueRef queue, AQRunningListener listener, void *user);

// ---- devices ---------------------------------------------------------------------
struct AQDeviceInfo {
    uint32_t id = 0;              // position in the list the device came from
    std::string name;
    std::string uid;              // stable within a session: "hostapi:name#n" or "virtual:..."
    uint32_t inputChannels = 0;   // 0: no input
    uint32_t outputChannels = 0;  // 0: no output
    bool inputGainSettable = false;
    bool isVirtual = false;
};

// Lists the real devices (when enabled) followed by the virtual ones. Real devices
// are enumerated again only while no real stream is open.
int AQListDevices(std::vector<AQDeviceInfo> &out);
// Input gain (0.0 to 1.0) of the device's capture section, where the platform has one.
int AQCanSetInputGain(const std::string &uid, bool *settable);
int AQSetInputGain(const std::string &uid, float gain);
int AQGetInputGain(const std::string &uid, float *gain);

// UIDs of the virtual devices.
inline constexpr const char *kAQVirtualWavInputUID = "virtual:wav-input";
inline constexpr const char *kAQVirtualToneInputUID = "virtual:tone-input";
inline constexpr const char *kAQVirtualWavOutputUID = "virtual:wav-output";
inline constexpr const char *kAQVirtualNullOutputUID = "virtual:null-output";

// ---- settings of the virtual devices ---------------------------------------------
// Each setting starts from an environment variable read at first use (see the
// README), and the setters replace it. Paths are used as given, never derived from
// the audio or datagrams the library handles.
enum class AQPace { kRealTime, kFast };  // fast: as fast as the consumer re-enqueues
void AQSetVirtualInputFile(const char *path);     // TARVIK_VIRTUAL_INPUT_WAV
void AQSetVirtualOutputFile(const char *path);    // TARVIK_VIRTUAL_OUTPUT_WAV
void AQSetVirtualPace(AQPace pace);               // TARVIK_VIRTUAL_PACE=fast|realtime
void AQSetVirtualTone(double hz, double amplitude);  // TARVIK_VIRTUAL_TONE_HZ; 0 Hz = silence
// Largest number of frames the WAV-recording output writes (0 = no limit);
// after it the device stops on its own. TARVIK_VIRTUAL_OUTPUT_FRAMES.
void AQSetVirtualOutputLimit(uint64_t frames);
// Real devices through PortAudio (default on; TARVIK_SOUND_BACKEND=virtual turns it off).
void AQUseRealDevices(bool on);
// Restores every setting to its environment value and clears the test seams.
void AQResetSettings();

// ---- why a start failed ------------------------------------------------------------
// A step that makes a capture or playback start fail says why in words a user can
// act on (no such device, the file cannot be read, ...): the reason is logged and
// kept until taken. Taking it clears it.
void AQSetFailure(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string AQTakeFailure();

// ---- test seams ------------------------------------------------------------------
enum class AQOp {
    kNewInput, kNewOutput, kSetDevice, kAllocate, kEnqueue, kSetLayout, kStart, kStop, kReset,
    kDispose, kSetVolume, kSetGain, kCount
};
// Makes the nth call (1 = the next) of op return status instead of doing anything.
void AQInjectFailure(AQOp op, int nth, int status);
// Lists `count` extra input-and-output devices after the virtual ones, with names of
// nameLength characters and no UID (0 removes them): for the table's limits.
void AQAddTestDevices(int count, size_t nameLength);
// Records each operation as a line ("NewInput rate=44100 ch=2 bpf=4 frames=5512" ...).
void AQSetJournal(bool on);
std::vector<std::string> AQTakeJournal();
