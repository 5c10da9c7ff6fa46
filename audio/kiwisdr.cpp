// KiwiSDR audio output: 32 mono 44,100 Hz playback channels. Network blocks
// (big-endian 16-bit at the receiver's rate) are converted into the library's own
// buffers (the host's bytes stay as they are), resampled and appended to the
// channel's ring; the channel's output callback drains it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "audio/kiwisdr_internal.h"
#include "audio/playback_queue.h"
#include "tarvik_audio.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace {

// Both ring indices stay in 0..kRing-1, and equal indices mean an empty ring.
constexpr int kRing = TARVIK_KIWI_RING_SAMPLES;
constexpr uint32_t kFrames = 11025;
constexpr int kWork = 200000;

// The output callback takes neither lock, which is why the ring pointer and both indices are
// atomic. The queue is used under control, the resampler and its two buffers under block. Starting
// a channel takes control first and block inside it, so code that needs both must keep that order.
struct KiwiChannel {
    int number = 0;
    std::atomic<int16_t *> ring{nullptr};
    std::atomic<int> write{0}, read{0};
    AQQueueRef queue = nullptr;
    RESAMPLER_UNIT *resampler = nullptr;
    std::vector<double> work;
    std::vector<int16_t> out;
    std::mutex control;  // start, stop, volume
    std::mutex block;    // the producer side
};

// The array is static because an open queue holds the address of its channel's record as the
// callback's user pointer.
KiwiChannel gChannels[TARVIK_KIWI_CHANNELS];

bool Valid(int32_t c) { return c >= 0 && c < TARVIK_KIWI_CHANNELS; }

// The difference goes negative once write has wrapped and read has not: with write at 100 and read
// at kRing - 50 it is 150 - kRing, and adding kRing gives the 150 unread samples.
int Available(const KiwiChannel &ch) {
    int n = ch.write.load(std::memory_order_acquire) - ch.read.load(std::memory_order_acquire);
    return n < 0 ? n + kRing : n;
}

// The caller holds the block lock and has checked that the ring exists; the pointer is not tested
// again here.
void Append(KiwiChannel &ch, const int16_t *s, int n) {
    int16_t *ring = ch.ring.load(std::memory_order_acquire);
    int w = ch.write.load(std::memory_order_relaxed);
    while (n > 0) {
        // With w at kRing - 10 and n at 30, the first pass copies 10 samples and wraps w to 0, and
        // the second copies the other 20.
        const int part = std::min(n, kRing - w);
        std::memcpy(ring + w, s, static_cast<size_t>(part) * sizeof(int16_t));
        s += part;
        n -= part;
        w = (w + part) % kRing;
    }
    // Published once, after all the copying: a callback that sees the new index through its
    // acquire load also sees the samples below it.
    ch.write.store(w, std::memory_order_release);
}

// The caller holds control. A channel without a queue counts as stopped. When the platform
// refuses, the handle is kept, so a later call can try again and a start cannot open a second
// queue over the first.
int StopLocked(KiwiChannel &ch) {
    if (ch.queue == nullptr) return 0;
    my_syslog("**************************************************************************** StopSoundOutput");
    my_syslog("StopSoundOutput zQueueOutput %d", AQLogId(ch.queue));
    my_syslog("StopSoundOutput stopping AQ");
    const int s = AQStopResetDispose(ch.queue);
    if (s != 0) return s;
    ch.queue = nullptr;
    my_syslog("done stopping aq, disposed of buffers");
    return 0;
}

}  // namespace

void *kiwisdr::ChannelRecord(int channel) { return Valid(channel) ? &gChannels[channel] : nullptr; }

extern "C" {

int InitKiwiSdrSoundOutput(void) {
    for (int i = 0; i < TARVIK_KIWI_CHANNELS; ++i) gChannels[i].number = i;
    return 0;
}

int StartSoundOutputKiwiSdr(uint32_t outputPosition, int32_t channel, double volume) {
    // The position is unsigned, so a negative number from the host arrives as a huge one and fails
    // the same test.
    if (!Valid(channel) || outputPosition > 64) return -1;
    KiwiChannel &ch = gChannels[channel];
    std::lock_guard<std::mutex> l(ch.control);
    ch.number = channel;
    // A running channel is stopped first: its callback must not read a ring that is
    // being emptied.
    if (StopLocked(ch) != 0) return -1;
    // The ring is allocated on the first start and reused by later ones; stopping does not free
    // it.
    if (ch.ring.load() == nullptr) {
        auto *ring = new (std::nothrow) int16_t[kRing];  // untouched pages cost nothing
        if (ring == nullptr) return -1;
        ch.ring.store(ring, std::memory_order_release);
    }
    {
        // With the queue stopped, only a producer can still touch the indices. Its lock keeps a
        // block in progress from storing its old write index after the reset.
        std::lock_guard<std::mutex> b(ch.block);
        ch.write.store(0);
        ch.read.store(0);
    }
    my_syslog("Start Sound Output %d", static_cast<int>(outputPosition));
    PlaybackQueueRequest r;
    r.outputPosition = static_cast<int>(outputPosition);
    r.channels = 1;
    r.framesPerBuffer = kFrames;
    r.volume = volume;
    r.callback = MyOutputCallbackKiwiSdr;
    r.user = &ch;
    int status = 0;
    ch.queue = OpenPlaybackQueue(r, &status);
    // A missing queue must never be reported as 0, so a null handle with a zero status becomes -1.
    return ch.queue ? 0 : (status == 0 ? -1 : status);
}

int StopSoundOutputKiwiSdr(int32_t channel) {
    if (!Valid(channel)) return -1;
    KiwiChannel &ch = gChannels[channel];
    std::lock_guard<std::mutex> l(ch.control);
    return StopLocked(ch);
}

int SetSoundOutputVolumeKiwiSdr(int32_t channel, double volume) {
    if (!Valid(channel)) return -1;
    KiwiChannel &ch = gChannels[channel];
    std::lock_guard<std::mutex> l(ch.control);
    const int s = AQSetVolume(ch.queue, static_cast<float>(volume));
    my_syslog("kAudioQueueParam_Volume %g   %d", volume, s);
    return s;
}

int OutputSoundBlockKiwiSdr(int32_t count, const uint8_t *bytes, uint32_t sampleRate, int32_t channel) {
    if (!Valid(channel)) return -1;
    KiwiChannel &ch = gChannels[channel];
    std::lock_guard<std::mutex> l(ch.block);
    // A count of -999 empties the ring by moving read up to write. It is tested before the other
    // arguments, so the rate and bytes are ignored and no ring is needed.
    if (count == -999) {
        ch.read.store(ch.write.load(std::memory_order_acquire), std::memory_order_release);
        return 0;
    }
    if (sampleRate < 4000 || sampleRate > 1000000 || count < 0 || (count > 0 && bytes == nullptr) ||
        ch.ring.load(std::memory_order_acquire) == nullptr)
        return -1;
    if (count == 0) return 0;
    if (ch.resampler == nullptr) {
        ch.resampler = FractionalResamplerUnit_Init(kWork);
        if (ch.resampler == nullptr) return -1;
        try {
            ch.work.assign(kWork, 0.0);
            ch.out.assign(kWork + 16, 0);
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    const double ratio = sampleRate / 44100.0;
    // Sub-blocks whose outputs (n / ratio + 1) fit the output buffer.
    const int sub = static_cast<int>(std::max(1.0, std::min<double>(kWork, (kWork - 2) * ratio)));
    int produced = 0;
    for (int at = 0; at < count; at += sub) {
        const int n = std::min(sub, count - at);
        for (int i = 0; i < n; ++i) {
            const uint8_t *p = bytes + 2 * static_cast<size_t>(at + i);
            // Bytes FF FE form 0xFFFE, which the signed cast turns into -2; count is therefore in
            // samples, two bytes each.
            ch.work[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
        }
        const int got = FractionalResamplerUnit_ResampleShortLength(ch.resampler, n, ch.work.data(), ch.out.data(),
                                                                    ratio, 1.0);
        if (got > 0) {
            Append(ch, ch.out.data(), got);
            produced += got;
        }
    }
    return produced;
}

void MyOutputCallbackKiwiSdr(void *channelRecord, struct AQQueue *queue, struct AQBuffer *buffer) {
    auto *ch = static_cast<KiwiChannel *>(channelRecord);
    if (ch == nullptr || buffer == nullptr || buffer->audioData == nullptr) return;
    const uint32_t frames = std::min<uint32_t>(kFrames, buffer->audioDataBytesCapacity / 2);
    buffer->audioDataByteSize = frames * 2;
    auto *dst = static_cast<int16_t *>(buffer->audioData);
    // The buffer goes back full-sized even when the ring runs short; the part that gets no samples
    // plays as silence.
    std::memset(dst, 0, frames * 2);
    const int16_t *ring = ch->ring.load(std::memory_order_acquire);
    if (ring != nullptr) {
        const int n = std::min<int>(static_cast<int>(frames), Available(*ch));
        int r = ch->read.load(std::memory_order_relaxed);
        for (int i = 0; i < n; ++i) {
            dst[i] = ring[r];
            if (++r == kRing) r = 0;
        }
        // The index moves only after the samples have been copied out.
        ch->read.store(r, std::memory_order_release);
    }
    AQEnqueueBuffer(queue, buffer);
}

int GetKiwiSdrQueuedSamples(int32_t channel) {
    if (!Valid(channel) || gChannels[channel].ring.load() == nullptr) return 0;
    return Available(gChannels[channel]);
}

}  // extern "C"
