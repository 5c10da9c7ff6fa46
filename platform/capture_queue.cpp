/*
 * Runs the opening as one straight sequence in which two local helpers carry the control flow: one
 * logs and forwards each step's status, the other disposes of the queue and empties the result.
 * The result receives its queue reference only after the start has succeeded.
 */
#include "platform/capture_queue.h"

#include <algorithm>
#include <cstring>

#include "tarvik_frame.h"

int OpenCaptureQueue(const CaptureQueueSetup &setup, CaptureQueue &out) {
    out = CaptureQueue{};
    // Failures are logged here in the words of the platform call; the callers add
    // their own lines through `report`.
    auto report = [&](CaptureStep step, int status, AQQueueRef q) {
        if (status != kAQNoErr) {
            // Indexed by the CaptureStep value, so the entries must keep the enumerator order:
            // kStart is 5 and picks the sixth text.
            static constexpr const char *kFailure[] = {
                "AudioQueueNewInput err %d",      "AudioQueueSetProperty err %d ",   "AudioQueueAllocateBuffer err %d",
                "AudioQueueEnqueueBuffer err %d", "AudioQueueSetProperty err %d",    "AudioQueueStart err %d"};
            my_syslog(kFailure[static_cast<int>(step)], status);
        }
        if (setup.report) setup.report(step, status, q, setup.context);
        return status;
    };
    AQQueueRef q = nullptr;
    int s = AQNewInput(setup.format, setup.framesPerBuffer, setup.callback, setup.user, &q);
    report(CaptureStep::kNewInput, s, q);
    if (s != kAQNoErr) return s;
    auto fail = [&](int status) {
        // Disposing frees the buffers too, so the pointers already in out.buffers are dead and
        // must be cleared.
        AQDispose(q, true);
        out = CaptureQueue{};
        return status;
    };
    const bool named = setup.deviceUid != nullptr && setup.deviceUid[0] != '\0';
    s = AQSetCurrentDevice(q, named ? setup.deviceUid : nullptr);
    report(CaptureStep::kSetDevice, s, q);
    if (s != kAQNoErr) return fail(s);
    for (AQBufferRef &b : out.buffers) {
        s = AQAllocateBuffer(q, setup.bufferBytes, &b);
        report(CaptureStep::kAllocateBuffer, s, q);
        if (s != kAQNoErr) return fail(s);
        // Both sizes are limited to the capacity: a preset of 5000 on a 4096-byte buffer becomes
        // 4096.
        b->audioDataByteSize = std::min(setup.presetBytes, b->audioDataBytesCapacity);
        std::memset(b->audioData, 0, std::min(setup.zeroBytes, b->audioDataBytesCapacity));
        s = AQEnqueueBuffer(q, b);
        report(CaptureStep::kEnqueueBuffer, s, q);
        if (s != kAQNoErr) return fail(s);
    }
    // A failing layout is reported but does not end the opening.
    if (setup.channelLayout != 0) report(CaptureStep::kChannelLayout, AQSetChannelLayout(q, setup.channelLayout), q);
    s = AQStart(q);
    report(CaptureStep::kStart, s, q);
    if (s != kAQNoErr) return fail(s);
    out.queue = q;
    return kAQNoErr;
}
