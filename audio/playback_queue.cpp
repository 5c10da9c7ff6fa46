/*
 * Turns a request into a playing 44,100 Hz, 16-bit queue, or into nothing at all. The request is
 * checked and the device looked up before any queue exists, so those failures need no cleanup.
 * After that a single status runs through the steps: the first failure skips the rest, and one
 * exit disposes of the queue. On success the caller owns the queue, and the callback refills its
 * buffers as they are played.
 */
#include "audio/playback_queue.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sound_devices.h"
#include "tarvik_frame.h"

AQQueueRef OpenPlaybackQueue(const PlaybackQueueRequest &r, int *status) {
    *status = -1;
    std::string uid, name;
    int tableIndex = 0;
    if (r.callback == nullptr || r.framesPerBuffer == 0 || r.buffers < 1 || r.buffers > 16 ||
        (r.channels != 1 && r.channels != 2) || !SoundOutputDevice(r.outputPosition, uid, tableIndex, name)) {
        my_syslog("playback: no output at position %d", r.outputPosition);
        return nullptr;
    }
    // Two bytes per sample: 2 for mono, 4 for stereo. With 11025 frames a mono buffer takes 22,050
    // bytes.
    const uint32_t frameBytes = 2 * r.channels;
    AQStreamFormat format{44100.0, frameBytes, 1, frameBytes, r.channels, 16};
    AQQueueRef q = nullptr;
    int s = AQNewOutput(&format, r.framesPerBuffer, r.callback, r.user, &q);
    my_syslog("AudioQueueNewOutput err %d    zQueueOutput %d\n", s, AQLogId(q));
    if (s != kAQNoErr) {
        *status = s;
        return nullptr;
    }
    my_syslog("outputDeviceNum %d\n", r.outputPosition);
    my_syslog("%s %s", uid.c_str(), name.c_str());
    s = AQSetCurrentDevice(q, uid.empty() ? nullptr : uid.c_str());
    if (s != kAQNoErr) my_syslog("AudioQueueSetProperty err %d ", s);
    for (int i = 0; s == kAQNoErr && i < r.buffers; ++i) {
        AQBufferRef b = nullptr;
        s = AQAllocateBuffer(q, r.framesPerBuffer * frameBytes, &b);
        if (s != kAQNoErr) {
            my_syslog("AudioQueueAllocateBuffer err %d\n", s);
            break;
        }
        std::memset(b->audioData, 0, b->audioDataBytesCapacity);
        b->audioDataByteSize = r.framesPerBuffer * frameBytes;
        s = AQEnqueueBuffer(q, b);
    }
    if (s == kAQNoErr) {
        // The start's status replaces the volume's, so a refused volume does not keep the queue
        // from playing.
        s = AQSetVolume(q, static_cast<float>(r.volume));
        s = AQStart(q);
        my_syslog("AudioQueueStart err %d    zQueueOutput  %d\n", s, AQLogId(q));
    }
    *status = s;
    if (s != kAQNoErr) {
        AQDispose(q, true);
        return nullptr;
    }
    return q;
}
