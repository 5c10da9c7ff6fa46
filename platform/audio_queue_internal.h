// What the device backends of the audio-queue layer share with the queue core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio_queue.h"

namespace aq {

// One open device stream feeding or draining a queue.
class DeviceStream {
public:
    virtual ~DeviceStream() = default;
    virtual int Start() = 0;
    // Returns once no callback of the stream runs any more.
    virtual void Stop() = 0;
};

// The queue core, called from device threads.
// Fills the oldest enqueued buffer with up to `frames` frames of `channels`
// interleaved samples and calls the queue's callback. Returns the frames taken;
// 0 when no buffer was enqueued (the frames are lost, as on a real overrun).
uint32_t DeliverInput(AQQueueRef q, const int16_t *frames, uint32_t count, int channels);
// Fills dst with `count` frames of `channels` samples from the enqueued buffers,
// after volume; missing data is silence. Calls the callback for each buffer played.
// Returns the frames that came from buffers.
uint32_t PullOutput(AQQueueRef q, int16_t *dst, uint32_t count, int channels);
// Waits until a buffer is enqueued or the stream is told to stop; false on stop or time-out.
bool WaitForBuffer(AQQueueRef q, int timeoutMs);
// The stream ended by itself (end of file, frame limit).
void StreamFinished(AQQueueRef q);
bool StopRequested(AQQueueRef q);
const AQStreamFormat &Format(AQQueueRef q);
uint32_t FramesPerBuffer(AQQueueRef q);
bool IsInput(AQQueueRef q);

// PortAudio backend.
void ListRealDevices(std::vector<AQDeviceInfo> &out);
std::unique_ptr<DeviceStream> OpenRealStream(AQQueueRef q, const std::string &uid, int *status);
bool RealDeviceExists(const std::string &uid, bool input);
int RealStreamsOpen();

// ALSA mixer for input gain.
bool MixerCanSetInputGain(const std::string &deviceName);
int MixerSetInputGain(const std::string &deviceName, float gain);
int MixerGetInputGain(const std::string &deviceName, float *gain);

}  // namespace aq
