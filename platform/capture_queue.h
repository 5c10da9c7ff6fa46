// Opening a sound-capture queue, written once for the decoders' capture (one queue per
// decoder number) and the general capture: a new input queue on the format, the
// device, three buffers (allocated, preset to a data size, zeroed at their start,
// enqueued), optionally the channel layout, and start. On any failure the queue is
// disposed of and nothing is left open.
//
// A failing step is logged ("AudioQueueAllocateBuffer err %d" and the like); the
// callers add their own lines through `report`, told the status of every step.
#pragma once

#include <cstdint>

#include "platform/audio_queue.h"

enum class CaptureStep { kNewInput, kSetDevice, kAllocateBuffer, kEnqueueBuffer, kChannelLayout, kStart };

struct CaptureQueueSetup {
    const AQStreamFormat *format = nullptr;  // must stay valid while the queue runs
    uint32_t framesPerBuffer = 0;
    AQInputCallback callback = nullptr;
    void *user = nullptr;
    const char *deviceUid = nullptr;  // null or empty: the default device
    uint32_t bufferBytes = 0;         // capacity of each buffer
    uint32_t presetBytes = 0;         // data byte size of each before its first callback
    uint32_t zeroBytes = 0;           // bytes zeroed at the start of each
    uint32_t channelLayout = 0;       // channel bitmap set as the layout; 0 = leave it
    // Called after each step with its status (kAQNoErr on success) and the queue.
    void (*report)(CaptureStep step, int status, AQQueueRef queue, void *context) = nullptr;
    void *context = nullptr;
};

constexpr int kCaptureBuffers = 3;

struct CaptureQueue {
    AQQueueRef queue = nullptr;
    AQBufferRef buffers[kCaptureBuffers] = {};
};

// kAQNoErr with the started queue in `out`, or the failing step's status (out empty).
int OpenCaptureQueue(const CaptureQueueSetup &setup, CaptureQueue &out);
