// Sound capture into the decoders' sample rings and the decode workers, written
// once for every text-decoder family.
//
// Threads and what they own:
//   - the capture queue's callback thread writes sampleRing and sampleWriteIndex
//     (one queue per decoder at a time, so one producer), only where the worker
//     has read: what does not fit is dropped and counted;
//   - the decoder's worker reads the ring, owns decodeChunk, the level-strip
//     fields and the recording position; a step runs under the decoder's step lock,
//     so the exported one-step functions may be called beside a worker;
//   - the host hands in recordings and reads their status under the record's
//     recording lock, which the worker holds only while it copies one chunk.
#include "frame/capture_engine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/sound_devices.h"
#include "frame/clock.h"
#include "frame/worker_threads.h"
#include "platform/audio_queue.h"
#include "platform/capture_queue.h"
#include "tarvik_dsp.h"
#include "frame/debug_log.h"
#include "tarvik_frame.h"

namespace {

constexpr int kClockRate = 44100;  // recording samples per second of decoderClock
constexpr int kStripBytes = 1000;

// The largest magnitude among n samples (32768 for -32768), 0 for none.
int PeakOf(const int16_t *s, int n) {
    int high = 0, low = 0, i = 0;
#if defined(__SSE2__)
    __m128i hi = _mm_setzero_si128(), lo = hi;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        hi = _mm_max_epi16(hi, v);
        lo = _mm_min_epi16(lo, v);
    }
    alignas(16) int16_t h[8], l[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(h), hi);
    _mm_store_si128(reinterpret_cast<__m128i *>(l), lo);
    for (int k = 0; k < 8; ++k) high = std::max<int>(high, h[k]), low = std::min<int>(low, l[k]);
#endif
    for (; i < n; ++i) high = std::max<int>(high, s[i]), low = std::min<int>(low, s[i]);
    return std::max(high, -low);
}

// Samples as floats.
void ToFloats(const int16_t *s, int n, float *out) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<float>(s[i]);
}
constexpr auto kLivePoll = std::chrono::milliseconds(10);
constexpr auto kIdlePoll = std::chrono::seconds(1);

// Capture start and stop of one decoder number, across families: one queue feeds
// a ring at a time.
std::mutex gCaptureLock[kDecoderCount];
std::mutex gAllocLock;
// The family whose capture or UDP hand-over feeds each record.
std::atomic<const void *> gRingOwner[kDecoderCount];

// Every family, for RunningUdpFamily.
std::mutex &RegistryLock() {
    static std::mutex m;
    return m;
}
std::vector<CaptureFamily *> &Registry() {
    static std::vector<CaptureFamily *> r;
    return r;
}

void EnsureRecordBuffers() {
    std::lock_guard<std::mutex> g(gAllocLock);
    AllocateDecoderRecordBuffers();
}


// Stops and disposes of the decoder's queue. 0, or -1 at the first failing step;
// the queue is forgotten only once disposed. Caller holds gCaptureLock[decoder].
int StopCaptureLocked(int decoder) {
    DECODER_DOC &r = doc[decoder];
    AQQueueRef q = r.runningQueue;
    my_syslog("Stop Sound %x", AQLogId(q));
    my_syslog("stopping AQ");
    if (AQStopResetDispose(q) != 0) return -1;
    r.runningQueue = nullptr;
    r.captureQueue = nullptr;
    for (auto &b : r.captureBuffers) b = nullptr;
    return 0;
}

// Converts a recording to 44,100 Hz through the fractional resampler, in blocks of
// at most 100,000 samples. A fresh unit per recording, so no recording starts with
// the tail of another.
bool ConvertTo44100(const int16_t *in, int count, int rate, std::vector<int16_t> &out) {
    constexpr int kBlock = 100000;
    const double ratio = rate * (1.0 / kClockRate);  // input samples per output sample
    RESAMPLER_UNIT *unit = FractionalResamplerUnit_Init(kBlock);
    if (unit == nullptr) return false;
    bool ok = true;
    try {
        out.clear();
        out.reserve(static_cast<size_t>(count / ratio) + 2);
        std::vector<double> block(kBlock);
        std::vector<int16_t> produced(static_cast<size_t>(kBlock / ratio) + 2);
        for (int at = 0; at < count; at += kBlock) {
            const int n = std::min(kBlock, count - at);
            for (int i = 0; i < n; ++i) block[static_cast<size_t>(i)] = in[at + i];
            int got = FractionalResamplerUnit_ResampleShortLength(unit, n, block.data(), produced.data(), ratio, 1.0);
            out.insert(out.end(), produced.begin(), produced.begin() + got);
        }
    } catch (const std::bad_alloc &) {
        out.clear();
        ok = false;
    }
    FractionalResamplerUnit_FreeMemory(unit);
    std::free(unit);
    return ok;
}

}  // namespace

struct CaptureFamily::Impl {
    explicit Impl(const FamilyTable &t) : traits(t) {
        liveChunk = std::clamp(t.liveChunk, 1, kDecodeChunkFloats);
        recordingChunk = std::clamp(t.recordingChunk, 0, kDecodeChunkFloats);
        stripPeriod = std::max(1, t.stripPeriod);
    }

    const FamilyTable traits;
    int liveChunk, recordingChunk, stripPeriod;

    // Lifecycle of the threads.
    std::mutex lifecycle;  // Create and Quit
    WorkerThreads threads;

    struct Record {
        std::mutex step;  // one worker step at a time
        std::mutex recording;  // guards the recording fields
        std::unique_ptr<int16_t[]> buffer;
        int position = 0;
        int length = 0;
        int clockSampleCount = 0;
        int chunkCounter = 0;  // under step
        std::atomic<int64_t> clock{0};
    };
    Record rec[kDecoderCount];

    bool Quitting() const { return threads.Quitting(); }

    // Sleeps for d or until Quit; false when quitting.
    template <class D>
    bool Sleep(D d) {
        return threads.Sleep(d);
    }

    // Hands a copy of the recording to the worker; false when refused.
    bool HandIn(int decoder, int count, const int16_t *samples, long startTime) {
        if (!IsDecoderNumber(decoder) || count < 1 || samples == nullptr || recordingChunk == 0) return false;
        std::unique_ptr<int16_t[]> copy(new (std::nothrow) int16_t[static_cast<size_t>(count)]);
        if (!copy) return false;
        std::memcpy(copy.get(), samples, static_cast<size_t>(count) * sizeof(int16_t));
        Record &c = rec[decoder];
        std::lock_guard<std::mutex> g(c.recording);
        c.buffer = std::move(copy);  // a pending recording is replaced
        c.position = 0;
        c.clockSampleCount = 0;
        c.clock.store(startTime);
        c.length = count;
        return true;
    }

    void Heartbeat(int decoder, int digit) {
        if (traits.heartbeat == nullptr) return;
        char line[64];
        const long clock = static_cast<long>(rec[decoder].clock.load());
        std::snprintf(line, sizeof line, traits.heartbeat, clock, digit);
        AddTextToAcarsDecodeBuffer(line, decoder);
    }

    // The level strip: one column per stripPeriod samples, newest at byte 999.
    // The samples of one chunk into the strip, as if one at a time: each column is the
    // peak of stripPeriod samples. Runs between columns take their peak in one pass.
    void Strip(DECODER_DOC &r, const int16_t *samples, int n) {
        unsigned char *strip = r.audioDisplayBuffer.load(std::memory_order_acquire);
        while (n > 0) {
            // Samples up to and including the one that completes a column (none while
            // there is no strip: the count only grows).
            const int had = r.displayCounter;
            const int run = strip == nullptr ? n : std::min(n, std::max(1, stripPeriod - had));
            r.displayPeak = std::max(r.displayPeak, PeakOf(samples, run));
            r.displayCounter = had > INT_MAX - run ? INT_MAX : had + run;
            samples += run;
            n -= run;
            if (strip != nullptr && run >= stripPeriod - had) {
                std::memmove(strip, strip + 1, kStripBytes - 1);
                // -32768 gives 256: full scale, not silence.
                strip[kStripBytes - 1] = static_cast<unsigned char>(std::min(r.displayPeak / 128, 255));
                r.displayPeak = 0;
                r.displayCounter = 0;
            }
        }
    }

    void AfterChunk(int decoder) {
        Record &c = rec[decoder];
        if (c.chunkCounter++ > 3) {
            Heartbeat(decoder, 8);
            c.chunkCounter = 0;
        }
    }

    void Decode(int decoder, const float *samples, int count) {
        if (traits.decode) traits.decode(decoder, samples, count);
    }

    void LiveStep(int decoder) {
        Record &c = rec[decoder];
        std::lock_guard<std::mutex> g(c.step);
        DECODER_DOC &r = doc[decoder];
        const int16_t *ring = r.sampleRing;
        float *chunk = r.decodeChunk;
        if (ring == nullptr || chunk == nullptr) return;
        int read = r.sampleReadIndex.load(std::memory_order_relaxed);
        const int write = r.sampleWriteIndex.load(std::memory_order_acquire);
        if (RingUnread(write, read) < liveChunk) return;
        for (int i = 0; i < liveChunk; ++i) {
            const int16_t s = ring[read];
            read = RingAdvance(read, 1);
            chunk[i] = static_cast<float>(s);
            Strip(r, &s, 1);
        }
        r.sampleReadIndex.store(read, std::memory_order_release);
        c.clock.store(WallClockSeconds());
        Decode(decoder, chunk, liveChunk);
        AfterChunk(decoder);
    }

    bool RecordingPending(int decoder) {
        Record &c = rec[decoder];
        std::lock_guard<std::mutex> g(c.recording);
        return c.buffer != nullptr && c.length != 0;
    }

    void RecordingStep(int decoder) {
        Record &c = rec[decoder];
        std::lock_guard<std::mutex> g(c.step);
        DECODER_DOC &r = doc[decoder];
        float *chunk = r.decodeChunk;
        int n;
        {
            std::lock_guard<std::mutex> h(c.recording);
            if (c.buffer == nullptr || c.length == 0 || chunk == nullptr) return;
            n = std::min(c.length - c.position, recordingChunk);
            if (n > 0) {
                const int16_t *src = c.buffer.get() + c.position;
                ToFloats(src, n, chunk);
                Strip(r, src, n);
                // One clock second per kClockRate samples.
                const int64_t counted = static_cast<int64_t>(c.clockSampleCount) + n;
                c.clock.store(c.clock.load() + counted / kClockRate);
                c.clockSampleCount = static_cast<int>(counted % kClockRate);
                c.position += n;
            } else {
                c.length = 0;
                c.buffer.reset();
            }
        }
        if (n > 0) {
            Decode(decoder, chunk, n);
            if (traits.heartbeat != nullptr) AfterChunk(decoder);
        } else {
            Heartbeat(decoder, 9);
        }
    }

    void Worker(int decoder) {
        if (traits.workerLog) my_syslog(traits.workerLog, decoder);
        if (Quitting()) return;
        while (!Quitting()) {
            if (recordingChunk > 0 && RecordingPending(decoder)) {
                RecordingStep(decoder);  // a recording runs as fast as it decodes
                continue;
            }
            // A ring that another family's capture feeds is not ours to drain.
            const void *owner = gRingOwner[decoder].load(std::memory_order_acquire);
            if (owner == nullptr || owner == this) LiveStep(decoder);
            if (!Sleep(kLivePoll)) break;
        }
    }

    void Sweep() {
        if (traits.workerLog) my_syslog(traits.workerLog, 0);
        if (Quitting()) return;
        while (!Quitting()) {
            for (int d = 0; d < kDecoderCount && !Quitting(); ++d)
                if (gRingOwner[d].load(std::memory_order_acquire) == this) LiveStep(d);
            if (!Sleep(std::chrono::milliseconds(std::max(1, traits.sweepSleepMs)))) break;
        }
    }

    void Idle() {
        while (!Quitting())
            if (!Sleep(kIdlePoll)) break;
    }

};

// Families are made from exported functions: no exception may leave. Without memory
// the family stays unusable (every call refuses) instead.
CaptureFamily::CaptureFamily(const FamilyTable &table) : impl_(new (std::nothrow) Impl(table)) {
    if (!impl_) {
        my_syslog("capture family %s: no memory", table.name ? table.name : "?");
        return;
    }
    std::lock_guard<std::mutex> g(RegistryLock());
    try {
        Registry().push_back(this);
    } catch (const std::bad_alloc &) {
        my_syslog("capture family %s: not registered (no memory)", table.name ? table.name : "?");
    }
}

CaptureFamily::~CaptureFamily() {
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        auto &r = Registry();
        r.erase(std::remove(r.begin(), r.end(), this), r.end());
    }
    if (!impl_) return;
    std::lock_guard<std::mutex> g(impl_->lifecycle);
    impl_->threads.Stop();
}

CaptureFamily *CaptureFamily::RunningUdpFamily() {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (CaptureFamily *f : Registry())
        if (f->impl_->traits.takesUdpAudio && f->Running()) return f;
    return nullptr;
}

const FamilyTable &CaptureFamily::Table() const {
    static const FamilyTable kNone{};
    return impl_ ? impl_->traits : kNone;
}

int CaptureFamily::Create(int decoderCount, int debug) {
    if (!impl_) return -1;
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.lifecycle);
    // A family quit before (or created twice) starts afresh: old threads end first.
    m.threads.Stop();
    m.threads.Begin();
    if (debug >= 0) SetDebugLog(debug);
    decoderCount = std::clamp(decoderCount, 0, kDecoderCount);
    EnsureRecordBuffers();
    if (m.traits.init) m.traits.init(decoderCount);
    int status = 0;
    if (m.traits.sweepWorker) {
        status = m.threads.Start([&m] { m.Sweep(); });
        if (m.traits.createLog) my_syslog(m.traits.createLog, status, decoderCount);
    } else {
        status = m.threads.Start([&m] { m.Idle(); });
        if (m.traits.createLog) my_syslog(m.traits.createLog, status, decoderCount);
        for (int i = 0; i < decoderCount; ++i) {
            status = m.threads.Start([&m, i] { m.Worker(i); });
            my_syslog("pthread_create %d %d", i, status);
        }
    }
    return status;
}

int CaptureFamily::Quit() {
    if (!impl_) return 0;
    std::lock_guard<std::mutex> g(impl_->lifecycle);
    impl_->threads.Stop();
    return 0;
}

bool CaptureFamily::Running() const { return impl_ && impl_->threads.Running(); }

void CaptureFamily::RunWorker(int decoder) {
    if (!Running()) return;
    if (impl_->traits.sweepWorker)
        impl_->Sweep();
    else if (IsDecoderNumber(decoder))
        impl_->Worker(decoder);
}

void CaptureFamily::RunIdle() {
    if (Running()) impl_->Idle();
}

void *CaptureFamily::DecodeTask(const void *record) {
    if (!impl_) return nullptr;
    if (impl_->traits.sweepWorker) {
        RunWorker(0);
    } else if (record != nullptr) {
        int decoder;
        std::memcpy(&decoder, record, sizeof decoder);
        RunWorker(decoder);
    }
    return nullptr;
}

void *CaptureFamily::IdleTask() {
    RunIdle();
    return nullptr;
}

void CaptureFamily::Attach(int decoder) {
    if (impl_ && IsDecoderNumber(decoder)) gRingOwner[decoder].store(impl_.get(), std::memory_order_release);
}

bool CaptureFamily::Attached(int decoder) const {
    return impl_ && IsDecoderNumber(decoder) && gRingOwner[decoder].load(std::memory_order_acquire) == impl_.get();
}

void CaptureFamily::InputCallback(void *userData, AQQueueRef queue, AQBufferRef buffer, uint32_t packets) {
    auto *r = static_cast<DECODER_DOC *>(userData);
    if (r == nullptr || buffer == nullptr) return;
    const uint32_t bytesPerFrame = r->captureFormat.bytesPerFrame ? r->captureFormat.bytesPerFrame : 4;
    buffer->audioDataByteSize = r->framesPerCallback * bytesPerFrame;
    int peak = 0;
    int16_t *ring = r->sampleRing;
    if (packets > 0 && ring != nullptr) {
        // Never read past the buffer, whatever count the platform announces.
        const uint32_t n = std::min(packets, buffer->audioDataBytesCapacity / 4);
        const auto *frames = static_cast<const int16_t *>(buffer->audioData);
        const int ch = r->inputChannel == 1 ? 1 : 0;
        for (uint32_t i = 0; i < n; ++i)
            peak = std::max(peak, static_cast<int>(frames[2 * i + static_cast<uint32_t>(ch)]));
        // A worker that falls behind loses the newest samples (counted), never unread ones.
        AppendToSampleRing(*r, frames + ch, n, 2);
    }
    r->inputVolume.store(peak, std::memory_order_relaxed);
    AQEnqueueBuffer(queue, buffer);
}

int CaptureFamily::StartSoundInput(int inputDevice, int decoder, int channel) {
    if (!impl_ || !IsDecoderNumber(decoder) || (channel != 0 && channel != 1)) return -1;
    const FamilyTable &t = impl_->traits;
    std::lock_guard<std::mutex> g(gCaptureLock[decoder]);
    DECODER_DOC &r = doc[decoder];
    // Never two queues on one ring: a capture already running is stopped first.
    if (r.runningQueue != nullptr && StopCaptureLocked(decoder) != 0) return -1;
    EnsureRecordBuffers();
    if (r.sampleRing == nullptr) return -1;
    my_syslog(t.startLog, inputDevice, decoder);
    std::string uid;
    if (!SoundInputDeviceUID(inputDevice, uid)) return -1;

    r.captureFormat = AQStreamFormat{};
    r.captureFormat.sampleRate = t.captureRate;
    r.captureFormat.bytesPerPacket = 4;
    r.captureFormat.framesPerPacket = 1;
    r.captureFormat.bytesPerFrame = 4;
    r.captureFormat.channelsPerFrame = 2;
    r.captureFormat.bitsPerChannel = 16;
    r.decoderNumber = decoder;
    r.inputChannel = channel;
    r.framesPerCallback = t.framesPerCallback;

    // Buffers: one second of bytes each, half of it preset, one callback's frames zeroed.
    CaptureQueueSetup setup;
    setup.format = &r.captureFormat;
    setup.framesPerBuffer = r.framesPerCallback;
    setup.callback = &CaptureFamily::InputCallback;
    setup.user = &r;
    setup.deviceUid = uid.c_str();
    setup.bufferBytes = static_cast<uint32_t>(t.captureRate);
    setup.presetBytes = setup.bufferBytes / 2;
    setup.zeroBytes = r.captureFormat.channelsPerFrame * r.framesPerCallback * 2;
    setup.channelLayout = 1;
    setup.report = [](CaptureStep step, int status, AQQueueRef q, void *) {
        if (step == CaptureStep::kNewInput) my_syslog("AudioQueueNewInput vIzadeQueueIn %x", AQLogId(q));
        if (step == CaptureStep::kChannelLayout) my_syslog("AudioQueueSetProperty %d", status);
        if (step == CaptureStep::kStart) my_syslog("AudioQueueStart vIzadeQueueIn %x", AQLogId(q));
    };
    // The ring is this family's from the moment samples may arrive; a failed start
    // gives it back.
    const void *previousOwner = gRingOwner[decoder].exchange(impl_.get(), std::memory_order_acq_rel);
    CaptureQueue opened;
    if (OpenCaptureQueue(setup, opened) != kAQNoErr) {
        gRingOwner[decoder].store(previousOwner, std::memory_order_release);
        return -1;
    }
    r.captureQueue = opened.queue;
    for (int i = 0; i < kCaptureBuffers; ++i) r.captureBuffers[i] = opened.buffers[i];
    r.runningQueue = opened.queue;
    my_syslog("Start Sound Done %x %x", AQLogId(opened.queue), AQLogId(opened.queue));
    return 0;
}

int CaptureFamily::StopSoundInput(int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    std::lock_guard<std::mutex> g(gCaptureLock[decoder]);
    return StopCaptureLocked(decoder);
}

int CaptureFamily::InputVolume(int decoder) const {
    return IsDecoderNumber(decoder) ? doc[decoder].inputVolume.load(std::memory_order_relaxed) : -1;
}

int CaptureFamily::SetAudioDisplayBuf(unsigned char *strip, int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    doc[decoder].audioDisplayBuffer.store(strip, std::memory_order_release);
    return 0;
}

long CaptureFamily::AddAudio(int decoder, int count, const int16_t *samples, long startTime) {
    return impl_ && impl_->HandIn(decoder, count, samples, startTime) ? startTime : -1;
}

int CaptureFamily::DecodeAudio(int count, const int16_t *samples, int sampleRate, int decoder, long startTime) {
    if (!impl_) return -1;
    Impl &m = *impl_;
    if (m.traits.decodeAudioLog) my_syslog(m.traits.decodeAudioLog, count, sampleRate, decoder, startTime);
    if (sampleRate < 4000 || !IsDecoderNumber(decoder) || count < 1 || samples == nullptr || m.recordingChunk == 0)
        return -1;
    if (sampleRate == kClockRate) return m.HandIn(decoder, count, samples, startTime) ? 0 : -1;
    std::vector<int16_t> converted;
    if (!ConvertTo44100(samples, count, sampleRate, converted) || converted.empty() ||
        converted.size() > static_cast<size_t>(INT_MAX))
        return -1;
    return m.HandIn(decoder, static_cast<int>(converted.size()), converted.data(), startTime) ? 0 : -1;
}

int CaptureFamily::GetStatus(int decoder, int *total, int *done) const {
    if (!impl_ || !IsDecoderNumber(decoder)) return -1;
    Impl::Record &c = impl_->rec[decoder];
    std::lock_guard<std::mutex> g(c.recording);
    if (total) *total = c.length;
    if (done) *done = c.position;
    return 0;
}

int CaptureFamily::Abort(int decoder) {
    if (!impl_ || !IsDecoderNumber(decoder)) return -1;
    Impl::Record &c = impl_->rec[decoder];
    std::lock_guard<std::mutex> g(c.recording);
    c.position = c.length;
    return 0;
}

void CaptureFamily::SendHeartbeat(int decoder, int digit) {
    if (impl_ && IsDecoderNumber(decoder)) impl_->Heartbeat(decoder, digit);
}

void CaptureFamily::LiveStep(int decoder) {
    if (impl_ && IsDecoderNumber(decoder)) impl_->LiveStep(decoder);
}

void CaptureFamily::RecordingStep(int decoder) {
    if (impl_ && IsDecoderNumber(decoder) && impl_->recordingChunk > 0) impl_->RecordingStep(decoder);
}

int64_t CaptureFamily::DecoderClock(int decoder) const {
    return impl_ && IsDecoderNumber(decoder) ? impl_->rec[decoder].clock.load() : 0;
}
