// One output queue on a device of the output list, as the KiwiSDR channels, the clip
// slots and the synthesizer each open one: format, device by UID, silent buffers
// enqueued, volume, start. Every step logs its status the way the general output does.
#pragma once

#include <cstdint>

#include "platform/audio_queue.h"

struct PlaybackQueueRequest {
    int outputPosition = 0;
    uint32_t channels = 1;
    uint32_t framesPerBuffer = 0;
    int buffers = 3;
    double volume = 1.0;
    AQOutputCallback callback = nullptr;
    void *user = nullptr;
};

// The queue (started), or null after logging the failing step (nothing left open).
// *status receives the last platform status (0 on success); -1 for a bad position.
AQQueueRef OpenPlaybackQueue(const PlaybackQueueRequest &request, int *status);
