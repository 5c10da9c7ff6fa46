// Plain types of the audio-queue layer, shared by the records that keep a queue.
#pragma once

#include <cstdint>

// Linear PCM stream description: what a queue captures or plays.
struct AQStreamFormat {
    double sampleRate = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};

struct AQQueue;             // a capture or playback queue, owned by the layer
struct AQBuffer;            // a buffer of a queue, owned by its queue
using AQQueueRef = AQQueue *;
using AQBufferRef = AQBuffer *;
