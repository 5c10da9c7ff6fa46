// The audio-queue layer's contract, on the virtual devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_queue.h"
#include "support/wav.h"

namespace {

// Drives the audio-queue API on virtual devices and checks what reaches the callbacks. Capture is
// the state a test shares with its queue: OnInput appends packets and samples under the lock,
// OnRunning counts stops, and the test polls through WaitFor before it checks results. The fixture
// writes a stereo WAV ramp and selects it as the virtual input; Open builds a queue on it, setting
// device, listener and buffers before the start. The callbacks hold a raw pointer to the Capture,
// so it must outlive the queue, and the tests end by disposing the queue first.
struct Capture {
    std::mutex lock;
    std::vector<uint32_t> packets;
    std::vector<int16_t> samples;
    std::atomic<bool> otherThread{true};
    std::thread::id caller = std::this_thread::get_id();
    bool reenqueue = true;
    std::atomic<int> stops{0};
};

void OnInput(void *user, AQQueueRef q, AQBufferRef b, uint32_t packets) {
    auto *c = static_cast<Capture *>(user);
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->packets.push_back(packets);
        const auto *s = static_cast<const int16_t *>(b->audioData);
        // A packet is one stereo frame, so 1000 packets append 2000 interleaved samples. They are
        // copied here because the buffer may be refilled once it is enqueued again.
        c->samples.insert(c->samples.end(), s, s + 2 * packets);
        // The flag starts true and is only ever cleared, so it says something only after a
        // callback has run. It relies on the Capture being constructed on the test's own thread.
        if (std::this_thread::get_id() == c->caller) c->otherThread = false;
    }
    // The buffer goes back after the lock is released, so no queue call is made from here with the
    // lock held.
    if (c->reenqueue) AQEnqueueBuffer(q, b);
}

void OnRunning(void *user, AQQueueRef, bool running) {
    if (!running) ++static_cast<Capture *>(user)->stops;
}

template <class P>
bool WaitFor(P pred, int ms = 60000) {
    // Each step sleeps at least 2 ms, so the default allows 30000 steps, a minute or more. The
    // predicate runs once more afterwards, so it must stay true once met and have no side effects.
    for (int i = 0; i < ms / 2 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

// 16-bit stereo: two channels of 2 bytes make a 4-byte frame, with one frame to a packet.
const AQStreamFormat kStereo{44100, 4, 1, 4, 2, 16};

class AudioQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // These settings belong to no queue, so they are reset before and after each test to keep
        // one test's choices out of the next.
        AQResetSettings();
        AQUseRealDevices(false);
        path_ = ::testing::TempDir() + "tarvik_aq_" + std::to_string(getpid()) + ".wav";
        tsupport::WavData w;
        w.sampleRate = 44100;
        w.channels = 2;
        // Left counts up and right counts down, so a lost, repeated or swapped sample shows at its
        // exact index. 2500 frames are not a multiple of 1000, which forces a partly filled last
        // buffer.
        for (int i = 0; i < 2500; ++i) {
            w.samples.push_back(static_cast<int16_t>(i));
            w.samples.push_back(static_cast<int16_t>(-i));
        }
        ASSERT_TRUE(tsupport::WriteWav(path_, w));
        AQSetVirtualInputFile(path_.c_str());
        AQSetVirtualPace(AQPace::kFast);
    }
    void TearDown() override {
        std::remove(path_.c_str());
        AQResetSettings();
    }
    // A started WAV-input queue with three buffers of `bytes`.
    AQQueueRef Open(Capture &c, uint32_t frames, uint32_t bytes) {
        AQQueueRef q = nullptr;
        // The checks here are EXPECT because gtest's ASSERT returns without a value, which a
        // function returning a queue cannot do.
        EXPECT_EQ(AQNewInput(&kStereo, frames, OnInput, &c, &q), 0);
        EXPECT_EQ(AQSetCurrentDevice(q, kAQVirtualWavInputUID), 0);
        EXPECT_EQ(AQSetRunningListener(q, OnRunning, &c), 0);
        for (int i = 0; i < 3; ++i) {
            AQBufferRef b = nullptr;
            EXPECT_EQ(AQAllocateBuffer(q, bytes, &b), 0);
            EXPECT_EQ(AQEnqueueBuffer(q, b), 0);
        }
        EXPECT_EQ(AQStart(q), 0);
        return q;
    }
    std::string path_;
};

TEST_F(AudioQueue, InputDeliversWholeBuffersOfFramesInOrderOnItsOwnThread) {
    Capture c;
    AQQueueRef q = Open(c, 1000, 4000);
    for (int round = 0; round < 2; ++round) {  // started again after the file ended, it plays from the start
        SCOPED_TRACE(round);
        // The stop count is never reset, so round 1 needs a second stop and cannot pass on the
        // first one.
        ASSERT_TRUE(WaitFor([&] { return c.stops.load() > round; }));  // the file ended
        bool running = true;
        AQIsRunning(q, &running);
        EXPECT_FALSE(running);
        double t = 0;
        AQCurrentSampleTime(q, &t);
        // Expected in both rounds: the sample time restarts with the queue instead of reaching
        // 5000.
        EXPECT_EQ(t, 2500);
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_EQ(c.packets, (std::vector<uint32_t>{1000, 1000, 500}));
        ASSERT_EQ(c.samples.size(), 5000u);
        for (int i = 0; i < 2500; ++i) {
            ASSERT_EQ(c.samples[2 * static_cast<size_t>(i)], i);
            ASSERT_EQ(c.samples[2 * static_cast<size_t>(i) + 1], -i);
        }
        EXPECT_TRUE(c.otherThread);
        // Cleared before the restart, otherwise the second round would append to the first. The
        // lock is held until the round ends, so a new callback waits for it.
        c.packets.clear();
        c.samples.clear();
        if (round == 0) {
            EXPECT_EQ(AQStart(q), 0);
        }
    }
    EXPECT_EQ(AQDispose(q, true), 0);
}

// Output: enqueued buffers play in order, scaled by the volume; a stop that is not
// immediate lets them play out.
TEST_F(AudioQueue, OutputPlaysEnqueuedBuffersAfterVolume) {
    const std::string out = path_ + ".out.wav";
    AQSetVirtualOutputFile(out.c_str());
    std::atomic<int> played{0};
    AQQueueRef q = nullptr;
    const AQStreamFormat mono{44100, 2, 1, 2, 1, 16};
    ASSERT_EQ(AQNewOutput(&mono, 100, [](void *u, AQQueueRef, AQBufferRef) { ++*static_cast<std::atomic<int> *>(u); },
                          &played, &q),
              0);
    ASSERT_EQ(AQSetCurrentDevice(q, kAQVirtualWavOutputUID), 0);
    ASSERT_EQ(AQSetVolume(q, 0.5f), 0);
    for (int k = 0; k < 3; ++k) {
        AQBufferRef b = nullptr;
        ASSERT_EQ(AQAllocateBuffer(q, 200, &b), 0);
        auto *s = static_cast<int16_t *>(b->audioData);
        // The buffers hold 1000 to 1099, 2000 to 2099 and 3000 to 3099, so playing them out of
        // order would show.
        for (int i = 0; i < 100; ++i) s[i] = static_cast<int16_t>(1000 * (k + 1) + i);
        // For output the producer states how much is valid: 100 mono samples of 2 bytes.
        b->audioDataByteSize = 200;
        ASSERT_EQ(AQEnqueueBuffer(q, b), 0);
    }
    ASSERT_EQ(AQStart(q), 0);
    // The count is checked next without waiting, so this call must not return before all three
    // buffers have been played and handed back.
    EXPECT_EQ(AQStop(q, false), 0);
    EXPECT_EQ(played.load(), 3);
    EXPECT_EQ(AQDispose(q, true), 0);
    tsupport::WavData w;
    ASSERT_TRUE(tsupport::ReadWav(out, w));
    ASSERT_GE(w.samples.size(), 300u);
    // Integer division matches samples truncated after scaling: 1001 at half volume is expected as
    // 500.
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(w.samples[static_cast<size_t>(100 * k + i)], (1000 * (k + 1) + i) / 2) << k << " " << i;
    EXPECT_EQ(AQSetVolume(nullptr, 1.0f), kAQErrParameter);
    std::remove(out.c_str());
}

TEST_F(AudioQueue, ABufferIsFilledOnlyWhileEnqueued) {
    Capture c;
    // Must be set before Open, which starts the queue and so the callbacks.
    c.reenqueue = false;
    AQQueueRef q = Open(c, 100, 400);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(c.lock);
        return c.packets.size() == 3;
    }));
    // Leaves time for a wrong fourth delivery. Only 300 of the file's 2500 frames are used by
    // then, so the end of the input cannot be what stopped it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> g(c.lock);
        EXPECT_EQ(c.packets.size(), 3u);  // nothing enqueued: nothing delivered
    }
    EXPECT_EQ(AQStop(q, true), 0);
    EXPECT_EQ(AQDispose(q, true), 0);
}

TEST_F(AudioQueue, RefusedArguments) {
    Capture c;
    AQQueueRef q = nullptr;
    struct Bad {
        // In turn: three channels, 8-bit samples, a zero rate, and two frames to a packet.
        AQStreamFormat f;
    } bad[] = {{{44100, 6, 1, 6, 3, 16}}, {{44100, 2, 1, 2, 2, 8}}, {{0, 4, 1, 4, 2, 16}}, {{44100, 4, 2, 4, 2, 16}}};
    for (const Bad &b : bad) EXPECT_EQ(AQNewInput(&b.f, 100, OnInput, &c, &q), kAQErrParameter);
    EXPECT_EQ(AQNewInput(&kStereo, 0, OnInput, &c, &q), kAQErrParameter);
    EXPECT_EQ(AQNewInput(&kStereo, 100, nullptr, &c, &q), kAQErrParameter);
    ASSERT_EQ(AQNewInput(&kStereo, 100, OnInput, &c, &q), 0);
    EXPECT_EQ(AQSetCurrentDevice(q, "no such device"), kAQErrNoDevice);
    EXPECT_EQ(AQSetCurrentDevice(q, kAQVirtualNullOutputUID), kAQErrNoDevice);  // an output
    AQBufferRef b = nullptr;
    ASSERT_EQ(AQAllocateBuffer(q, 400, &b), 0);
    // The refused call must leave b as it was, since the next line enqueues the buffer allocated
    // before.
    EXPECT_EQ(AQAllocateBuffer(q, 0, &b), kAQErrParameter);
    EXPECT_EQ(AQEnqueueBuffer(q, b), 0);
    EXPECT_EQ(AQEnqueueBuffer(q, b), kAQErrState);  // already enqueued
    EXPECT_EQ(AQReset(q), 0);
    EXPECT_EQ(AQEnqueueBuffer(q, b), 0);  // taken back by the reset
    AQQueueRef other = nullptr;
    ASSERT_EQ(AQNewInput(&kStereo, 100, OnInput, &c, &other), 0);
    EXPECT_EQ(AQEnqueueBuffer(other, b), kAQErrParameter);  // not its buffer
    EXPECT_EQ(AQDispose(other, true), 0);
    EXPECT_EQ(AQStart(q), kAQErrNoDevice);  // no real devices, and none chosen
    EXPECT_EQ(AQDispose(q, true), 0);
    EXPECT_EQ(AQStop(nullptr, true), kAQErrParameter);
}

TEST_F(AudioQueue, ToneInputIsPacedSine) {
    AQSetVirtualTone(1000, 0.5);
    Capture c;
    AQQueueRef q = nullptr;
    ASSERT_EQ(AQNewInput(&kStereo, 441, OnInput, &c, &q), 0);
    ASSERT_EQ(AQSetCurrentDevice(q, kAQVirtualToneInputUID), 0);
    for (int i = 0; i < 3; ++i) {
        AQBufferRef b = nullptr;
        AQAllocateBuffer(q, 441 * 4, &b);
        AQEnqueueBuffer(q, b);
    }
    ASSERT_EQ(AQStart(q), 0);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(c.lock);
        return c.packets.size() >= 5;
    }));
    // Disposed before the lock is taken, because a callback still running needs that lock to
    // finish.
    EXPECT_EQ(AQDispose(q, true), 0);
    std::lock_guard<std::mutex> g(c.lock);
    ASSERT_GE(c.samples.size(), 5u * 441 * 2);
    int peak = 0, crossings = 0;
    // More than five buffers may have arrived; only the first 2205 frames are measured, so the
    // expected crossings stay fixed.
    for (size_t i = 0; i < 5 * 441; ++i) {
        peak = std::max(peak, static_cast<int>(c.samples[2 * i]));
        EXPECT_EQ(c.samples[2 * i], c.samples[2 * i + 1]);
        // Zero counts as positive, so a sample landing exactly on zero does not add a second
        // crossing.
        if (i > 0 && (c.samples[2 * i - 2] < 0) != (c.samples[2 * i] < 0)) ++crossings;
    }
    // Half of full scale: 0.5 * 32767 is about 16383.
    EXPECT_NEAR(peak, 16383, 20);
    EXPECT_NEAR(crossings, 100, 2);  // 50 ms of 1 kHz
}

// A tone frequency from the environment that the generator cannot use is silence
// (infinity made every phase NaN, cast to samples: undefined behaviour).
TEST_F(AudioQueue, UnusableToneFrequencyFromTheEnvironmentIsSilence) {
    for (const char *hz : {"inf", "-inf", "nan", "-5"}) {
        SCOPED_TRACE(hz);
        setenv("TARVIK_VIRTUAL_TONE_HZ", hz, 1);
        // The reset follows the change of the variable so that the new value takes effect for the
        // queue made below.
        AQResetSettings();
        Capture c;
        AQQueueRef q = nullptr;
        ASSERT_EQ(AQNewInput(&kStereo, 441, OnInput, &c, &q), 0);
        ASSERT_EQ(AQSetCurrentDevice(q, kAQVirtualToneInputUID), 0);
        for (int i = 0; i < 3; ++i) {
            AQBufferRef b = nullptr;
            AQAllocateBuffer(q, 441 * 4, &b);
            AQEnqueueBuffer(q, b);
        }
        ASSERT_EQ(AQStart(q), 0);
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> g(c.lock);
            return c.packets.size() >= 3;
        }));
        EXPECT_EQ(AQDispose(q, true), 0);
        std::lock_guard<std::mutex> g(c.lock);
        ASSERT_GE(c.samples.size(), 3u * 441 * 2);
        // Silence still means delivered buffers: at least three arrive, with every sample zero.
        for (size_t i = 0; i < c.samples.size(); ++i) ASSERT_EQ(c.samples[i], 0) << i;
    }
    unsetenv("TARVIK_VIRTUAL_TONE_HZ");
    AQResetSettings();
}

}  // namespace
