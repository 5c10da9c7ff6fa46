// The audio-queue core, the virtual devices, the settings and the test seams.
#include "platform/audio_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/audio_queue_internal.h"
#include "platform/wav_file.h"
#include "tarvik_frame.h"

// Runs audio queues: a client allocates buffers and enqueues them, and a device stream fills or
// plays them and hands them back through the queue's callback. AQStart picks a virtual or a real
// stream by UID; the stream's thread then calls DeliverInput or PullOutput for each period until
// StopRequested turns true or its source ends. Both move the front buffer under the queue's lock
// but run the callback outside it. Settings, injected failures, the journal and the last failure
// text are shared by all queues, each under a global mutex. Stop comes before Reset and Dispose,
// as in AQStopResetDispose.
struct AQQueue {
    bool input = true;
    AQStreamFormat format;
    uint32_t framesPerBuffer = 0;
    AQInputCallback inputCallback = nullptr;
    AQOutputCallback outputCallback = nullptr;
    void *user = nullptr;
    std::string uid;

    std::mutex lock;  // guards the members below up to `stream`
    std::condition_variable changed;
    std::vector<AQBuffer *> buffers;
    std::deque<AQBuffer *> enqueued;
    // Advances by whole frames, so a buffer can last over several PullOutput calls. It belongs to
    // whichever buffer is at the front and returns to 0 when that buffer is removed.
    uint32_t frontOffset = 0;  // output: bytes of the front buffer already played
    // Set by StopLocked and left set until the next AQStart; while it is true no buffer leaves the
    // queue towards a device.
    bool stopRequested = false;

    // Where both mutexes are needed, control is taken first and lock second. The device thread
    // takes only lock, so a stop can hold control while it waits for that thread.
    std::mutex control;  // serialises Start/Stop/Dispose
    // Not null does not mean running: a stream that ended by itself stays here, already reported
    // as stopped, until AQStart or StopLocked joins it.
    std::unique_ptr<aq::DeviceStream> stream;
    std::atomic<bool> running{false};
    std::atomic<float> volume{1.0f};
    // Frames since the last AQStart. For output this includes the silence that filled gaps.
    std::atomic<double> sampleTime{0};
    std::atomic<AQRunningListener> listener{nullptr};
    std::atomic<void *> listenerUser{nullptr};
};

namespace {

// ---- settings ----------------------------------------------------------------
// A tone frequency the generator can use: a positive finite one, else silence (an
// infinite one would make every phase NaN).
double VirtualToneHz(double hz) { return hz > 0 && std::isfinite(hz) ? hz : 0; }

struct Settings {
    std::string inputFile, outputFile;
    AQPace pace = AQPace::kRealTime;
    double toneHz = 0, toneAmplitude = 0.5;
    // Frames to record before the WAV output ends by itself; 0 means no limit.
    uint64_t outputLimit = 0;
    bool realDevices = true;
};
std::mutex gSettingsLock;
bool gSettingsLoaded = false;
Settings gSettings;

// Unset variables keep the defaults of Settings. Any pace other than "fast" means real time, and
// any backend other than "virtual" leaves the real devices on. Text that is not a number gives a
// tone of 0 Hz (silence) or a frame limit of 0 (none).
Settings FromEnvironment() {
    Settings s;
    if (const char *v = std::getenv("TARVIK_VIRTUAL_INPUT_WAV")) s.inputFile = v;
    if (const char *v = std::getenv("TARVIK_VIRTUAL_OUTPUT_WAV")) s.outputFile = v;
    if (const char *v = std::getenv("TARVIK_VIRTUAL_PACE")) s.pace = std::strcmp(v, "fast") == 0 ? AQPace::kFast : AQPace::kRealTime;
    if (const char *v = std::getenv("TARVIK_VIRTUAL_TONE_HZ")) s.toneHz = VirtualToneHz(std::atof(v));
    if (const char *v = std::getenv("TARVIK_VIRTUAL_OUTPUT_FRAMES")) s.outputLimit = std::strtoull(v, nullptr, 10);
    if (const char *v = std::getenv("TARVIK_SOUND_BACKEND")) s.realDevices = std::strcmp(v, "virtual") != 0;
    return s;
}

// Loads the environment on first use, so a setter called before anything else changes one value on
// top of the environment instead of being overwritten later. f runs with the mutex held and must
// not call EditSettings or CurrentSettings itself.
template <class F>
void EditSettings(F f) {
    std::lock_guard<std::mutex> g(gSettingsLock);
    if (!gSettingsLoaded) {
        gSettings = FromEnvironment();
        gSettingsLoaded = true;
    }
    f(gSettings);
}

// Returns a copy, so a stream started with it keeps its values while setters change the shared
// ones.
Settings CurrentSettings() {
    Settings s;
    EditSettings([&](Settings &cur) { s = cur; });
    return s;
}

// ---- the reason of the last failed start -------------------------------------------
std::mutex gFailureLock;
std::string gFailure;

// ---- failure injection and journal ---------------------------------------------
std::mutex gSeamLock;
// One countdown per operation. Armed with 3, the first two calls pass, the third gets the status
// and later calls pass again, because remaining is then 0.
struct Injection {
    int remaining = 0;  // calls before the failing one; 0 = none armed
    int status = 0;
};
Injection gInjections[static_cast<int>(AQOp::kCount)];
bool gJournalOn = false;
int gTestDevices = 0;
size_t gTestNameLength = 0;
std::vector<std::string> gJournal;

// Returns the injected status for this call of op, or 0.
int Injected(AQOp op) {
    std::lock_guard<std::mutex> g(gSeamLock);
    Injection &in = gInjections[static_cast<int>(op)];
    if (in.remaining <= 0) return 0;
    if (--in.remaining > 0) return 0;
    return in.status;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void Journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Operations call this after Injected and, in most cases, after their argument check, so a call
// refused there leaves no entry. Entries longer than 511 characters are cut.
void Journal(const char *fmt, ...) {
    std::lock_guard<std::mutex> g(gSeamLock);
    if (!gJournalOn) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    gJournal.emplace_back(line);
}

// Accepts interleaved 16-bit mono or stereo only: 2 bytes per frame for one channel, 4 for two.
// The rest of the code relies on this when it divides by bytesPerFrame and treats the data as
// int16_t. A NaN rate fails the comparisons and is refused.
bool ValidFormat(const AQStreamFormat *f) {
    return f && f->sampleRate >= 1000 && f->sampleRate <= 1000000 && f->bitsPerChannel == 16 &&
           (f->channelsPerFrame == 1 || f->channelsPerFrame == 2) && f->bytesPerFrame == 2 * f->channelsPerFrame &&
           f->framesPerPacket == 1 && f->bytesPerPacket == f->bytesPerFrame;
}

// Stores the state before calling the listener, so a listener that asks AQIsRunning sees the new
// value. It runs on the device thread when a stream ends by itself, otherwise on the thread in
// AQStart, AQStop or AQDispose, which holds control; a listener must therefore not call those
// functions on the same queue.
void NotifyRunning(AQQueueRef q, bool running) {
    q->running.store(running, std::memory_order_release);
    AQRunningListener l = q->listener.load();
    if (l) l(q->listenerUser.load(), q, running);
}

// ---- virtual devices -------------------------------------------------------------
// A thread that produces or consumes one buffer period per turn, paced by the
// clock or (fast) by the consumer's re-enqueueing.
class VirtualStream : public aq::DeviceStream {
public:
    enum class Kind { kWavInput, kToneInput, kWavOutput, kNullOutput };
    VirtualStream(AQQueueRef q, Kind kind, Settings s) : q_(q), kind_(kind), s_(std::move(s)) {}
    // A std::thread destroyed while still joinable terminates the program, so the join has to
    // happen here at the latest.
    ~VirtualStream() override { Stop(); }

    // Opens the file first and starts the thread last: Run uses reader_, writer_ and paced_
    // without a lock, so they must be final before it begins. On failure no thread exists and the
    // reason is in the failure text.
    int Start() override {
        const AQStreamFormat &f = aq::Format(q_);
        if ((kind_ == Kind::kWavInput && s_.inputFile.empty()) || (kind_ == Kind::kWavOutput && s_.outputFile.empty())) {
            AQSetFailure("the virtual WAV %s has no file (set %s)", kind_ == Kind::kWavInput ? "input" : "output",
                         kind_ == Kind::kWavInput ? "TARVIK_VIRTUAL_INPUT_WAV" : "TARVIK_VIRTUAL_OUTPUT_WAV");
            return kAQErrDevice;
        }
        // The file is converted to the rate the capture asks for.
        if (kind_ == Kind::kWavInput && !reader_.Open(s_.inputFile, f.sampleRate)) {
            AQSetFailure("virtual WAV input: %s", reader_.error().c_str());
            return kAQErrDevice;
        }
        if (kind_ == Kind::kWavOutput &&
            !writer_.Open(s_.outputFile, static_cast<int>(f.sampleRate), static_cast<int>(f.channelsPerFrame))) {
            AQSetFailure("virtual WAV output: %s", writer_.error().c_str());
            return kAQErrDevice;
        }
        // Tone inputs are always paced: a generator has no end to run to.
        paced_ = s_.pace == AQPace::kRealTime || kind_ == Kind::kToneInput;
        thread_ = std::thread([this] { Run(); });
        return kAQNoErr;
    }

    // Expects stopRequested to be set already, or Run to have ended; otherwise the join would wait
    // for a loop that has no reason to finish. It must not run on the stream's own thread. The
    // writer is closed after the join because Run writes to it until then.
    void Stop() override {
        if (thread_.joinable()) thread_.join();
        writer_.Close();
    }

private:
    void Run() {
        const AQStreamFormat &f = aq::Format(q_);
        const int ch = static_cast<int>(f.channelsPerFrame);
        const uint32_t n = std::max<uint32_t>(1, aq::FramesPerBuffer(q_));
        std::vector<int16_t> frames(static_cast<size_t>(n) * static_cast<size_t>(ch));
        // Length of one turn in seconds: 480 frames at 48,000 Hz give 0.01 s.
        const auto period = std::chrono::duration<double>(n / f.sampleRate);
        auto next = std::chrono::steady_clock::now();
        uint64_t written = 0;
        while (!aq::StopRequested(q_)) {
            if (paced_) {
                // Adds to the previous deadline, not to the current time, so oversleeping does not
                // add up. After a long delay the following turns run without sleeping until the
                // schedule is caught up.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                if (!SleepUntil(next)) break;
            } else if (!aq::WaitForBuffer(q_, 50)) {
                continue;
            }
            if (kind_ == Kind::kWavInput) {
                // The last block of a file may be shorter than n; it is delivered with its real
                // length, and the read after it returns 0.
                uint32_t got = reader_.Read(frames.data(), n, ch);
                if (got == 0) break;  // end of file
                if (aq::DeliverInput(q_, frames.data(), got, ch) == 0 && !paced_) continue;
            } else if (kind_ == Kind::kToneInput) {
                for (uint32_t i = 0; i < n; ++i) {
                    double v = s_.toneHz > 0 ? s_.toneAmplitude * 32767.0 * std::sin(phase_) : 0.0;
                    // The phase carries on from buffer to buffer, so there is no jump at their
                    // borders. At 1,000 Hz and 48,000 frames/s the step is 2π/48, about 0.131, and
                    // a cycle takes 48 frames. The fmod keeps the phase small, so precision does
                    // not fade over a long run.
                    phase_ = std::fmod(phase_ + 2.0 * M_PI * s_.toneHz / f.sampleRate, 2.0 * M_PI);
                    for (int c = 0; c < ch; ++c) frames[i * static_cast<size_t>(ch) + static_cast<size_t>(c)] = static_cast<int16_t>(v);
                }
                aq::DeliverInput(q_, frames.data(), n, ch);
            } else {
                uint32_t want = n;
                // Shortens the last turn to hit the limit exactly: with a limit of 1,000 and n =
                // 480 the turns write 480, 480 and 40 frames. The subtraction cannot wrap, since
                // the loop ends as soon as written reaches the limit.
                if (kind_ == Kind::kWavOutput && s_.outputLimit > 0)
                    want = static_cast<uint32_t>(std::min<uint64_t>(n, s_.outputLimit - written));
                aq::PullOutput(q_, frames.data(), want, ch);
                // Writes want frames, not the count PullOutput returns: gaps go into the file as
                // the silence PullOutput filled in, so a paced recording keeps its timing.
                if (kind_ == Kind::kWavOutput) writer_.Write(frames.data(), want);
                written += want;
                if (s_.outputLimit > 0 && kind_ == Kind::kWavOutput && written >= s_.outputLimit) break;
            }
        }
        if (kind_ == Kind::kWavOutput) writer_.Close();  // complete on disk before anyone hears it stopped
        // Reports only an end the stream reached by itself. After a requested stop, StopLocked
        // tells the listener once the thread is joined.
        if (!aq::StopRequested(q_)) aq::StreamFinished(q_);
    }

    // Sleeps until t or a stop request; false on stop.
    bool SleepUntil(std::chrono::steady_clock::time_point t) {
        // Sleeps in slices of at most 5 ms, so a stop is noticed quickly even when a buffer period
        // lasts seconds.
        while (std::chrono::steady_clock::now() < t) {
            if (aq::StopRequested(q_)) return false;
            auto left = t - std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
        }
        return !aq::StopRequested(q_);
    }

    AQQueueRef q_;
    Kind kind_;
    // The copy taken at AQStart; later setter calls reach the next start, not this stream.
    Settings s_;
    bool paced_ = true;
    double phase_ = 0;
    WavReader reader_;
    WavWriter writer_;
    std::thread thread_;
};

struct VirtualDevice {
    const char *uid;
    const char *name;
    VirtualStream::Kind kind;
    bool input;
};
// AQListDevices lists these in table order. The input flag must agree with the kind:
// AQSetCurrentDevice checks only the flag, and Run chooses its direction by the kind.
const VirtualDevice kVirtualDevices[] = {
    {kAQVirtualWavInputUID, "Tarvik virtual WAV file input", VirtualStream::Kind::kWavInput, true},
    {kAQVirtualToneInputUID, "Tarvik virtual tone input", VirtualStream::Kind::kToneInput, true},
    {kAQVirtualWavOutputUID, "Tarvik virtual WAV recording output", VirtualStream::Kind::kWavOutput, false},
    {kAQVirtualNullOutputUID, "Tarvik virtual null output", VirtualStream::Kind::kNullOutput, false},
};

const VirtualDevice *FindVirtual(const std::string &uid) {
    for (const auto &d : kVirtualDevices)
        if (uid == d.uid) return &d;
    return nullptr;
}

}  // namespace

// ---- queue core for the backends --------------------------------------------------
namespace aq {

// Fills one enqueued buffer and hands it to the client; returns the frames taken, 0 when no buffer
// is waiting or a stop is requested. Frames beyond one buffer are not kept for later: with count
// 1,024 and framesPerBuffer 512 the result is 512, and the caller has to deal with the rest.
uint32_t DeliverInput(AQQueueRef q, const int16_t *frames, uint32_t count, int channels) {
    AQBuffer *b;
    uint32_t n;
    const uint32_t ch = q->format.channelsPerFrame;
    {
        std::lock_guard<std::mutex> g(q->lock);
        if (q->enqueued.empty() || q->stopRequested) return 0;
        b = q->enqueued.front();
        q->enqueued.pop_front();
        // The capacity counts as well, because AQAllocateBuffer takes any size: 1,000 bytes of
        // stereo frames hold 250, whatever framesPerBuffer says.
        n = std::min({count, q->framesPerBuffer, b->audioDataBytesCapacity / q->format.bytesPerFrame});
    }
    auto *dst = static_cast<int16_t *>(b->audioData);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < ch; ++c) {
            // A mono device fills both channels of a stereo queue from its one channel; a stereo
            // device gives a mono queue its first channel.
            uint32_t src = std::min<uint32_t>(c, static_cast<uint32_t>(channels) - 1);
            dst[i * ch + c] = frames[i * static_cast<uint32_t>(channels) + src];
        }
    }
    b->audioDataByteSize = n * q->format.bytesPerFrame;
    q->sampleTime.store(q->sampleTime.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    // Called with the lock released, since a callback normally re-enqueues the buffer and
    // AQEnqueueBuffer takes the same non-recursive mutex.
    q->inputCallback(q->user, q, b, n);
    return n;
}

// Fills dst with count frames from as many enqueued buffers as needed, and with silence where they
// run out. Returns only the frames that came from buffers. A volume change during the call applies
// from the next one, as it is read once at the top.
uint32_t PullOutput(AQQueueRef q, int16_t *dst, uint32_t count, int channels) {
    const uint32_t ch = q->format.channelsPerFrame;
    const uint32_t bpf = q->format.bytesPerFrame;
    const float vol = q->volume.load(std::memory_order_relaxed);
    uint32_t done = 0;
    int emptyTurns = 0;  // buffers that held nothing: a callback re-enqueuing empty ones must not spin here
    while (done < count && emptyTurns < 8) {
        AQBuffer *b = nullptr;
        uint32_t offset = 0, take = 0;
        bool finished = false;
        {
            std::lock_guard<std::mutex> g(q->lock);
            if (q->enqueued.empty() || q->stopRequested) break;
            b = q->enqueued.front();
            offset = q->frontOffset;
            uint32_t size = std::min(b->audioDataByteSize, b->audioDataBytesCapacity);
            uint32_t left = size > offset ? (size - offset) / bpf : 0;
            // With 1,000 bytes of 4-byte frames and count 100, two calls take 100 frames each and
            // leave the offset at 800; the third takes the last 50 and goes on with the next
            // buffer.
            take = std::min(left, count - done);
            q->frontOffset = offset + take * bpf;
            // True when less than one whole frame is left, so an odd tail, such as 2 bytes of a
            // 4-byte frame, is skipped instead of blocking the queue. An empty buffer is removed
            // at once in the same way.
            if (q->frontOffset + bpf > size) {
                q->enqueued.pop_front();
                q->frontOffset = 0;
                finished = true;
            }
        }
        const auto *src = reinterpret_cast<const int16_t *>(static_cast<const unsigned char *>(b->audioData) + offset);
        for (uint32_t i = 0; i < take; ++i) {
            for (int c = 0; c < channels; ++c) {
                uint32_t sc = std::min<uint32_t>(static_cast<uint32_t>(c), ch - 1);
                float v = static_cast<float>(src[i * ch + sc]) * vol;
                dst[(done + i) * static_cast<uint32_t>(channels) + static_cast<uint32_t>(c)] =
                    static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
            }
        }
        done += take;
        if (take == 0) ++emptyTurns;
        // The buffer is out of the queue and its samples are copied, so the callback may refill
        // and enqueue it; this loop can then use it again in the same call.
        if (finished) q->outputCallback(q->user, q, b);
    }
    std::fill(dst + static_cast<size_t>(done) * static_cast<size_t>(channels),
              dst + static_cast<size_t>(count) * static_cast<size_t>(channels), int16_t{0});
    // Advances by count, silence included, so the clock keeps moving when the client is late. The
    // drain in AQStop depends on that to reach its target.
    q->sampleTime.store(q->sampleTime.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    return done;
}

// Returns true when a buffer is waiting and no stop is requested. A stop also ends the wait early,
// and a false result may be just the timeout, so callers check StopRequested and try again.
bool WaitForBuffer(AQQueueRef q, int timeoutMs) {
    std::unique_lock<std::mutex> g(q->lock);
    q->changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                        [q] { return q->stopRequested || !q->enqueued.empty(); });
    return !q->stopRequested && !q->enqueued.empty();
}

// Called on the device's own thread, which cannot join itself; the stream object therefore stays
// in the queue for AQStart or StopLocked to clean up.
void StreamFinished(AQQueueRef q) { NotifyRunning(q, false); }

bool StopRequested(AQQueueRef q) {
    std::lock_guard<std::mutex> g(q->lock);
    return q->stopRequested;
}

const AQStreamFormat &Format(AQQueueRef q) { return q->format; }
uint32_t FramesPerBuffer(AQQueueRef q) { return q->framesPerBuffer; }
bool IsInput(AQQueueRef q) { return q->input; }

}  // namespace aq

// ---- queue operations ---------------------------------------------------------------
static int NewQueue(bool input, const AQStreamFormat *format, uint32_t framesPerBuffer, void *callback, void *user,
                    AQQueueRef *out) {
    // Injected failures come first in the operations that have them, so a test gets its status
    // whatever the arguments are.
    if (int s = Injected(input ? AQOp::kNewInput : AQOp::kNewOutput)) return s;
    if (!out || !callback || !ValidFormat(format) || framesPerBuffer == 0 || framesPerBuffer > 10000000)
        return kAQErrParameter;
    Journal("%s rate=%.0f ch=%u bpf=%u frames=%u", input ? "NewInput" : "NewOutput", format->sampleRate,
            format->channelsPerFrame, format->bytesPerFrame, framesPerBuffer);
    auto *q = new (std::nothrow) AQQueue;
    if (!q) return kAQErrMemory;
    q->input = input;
    q->format = *format;
    q->framesPerBuffer = framesPerBuffer;
    // The callback travels as void* so both directions share this function; input decides which
    // type it is cast back to, and only that member is set.
    if (input)
        q->inputCallback = reinterpret_cast<AQInputCallback>(callback);
    else
        q->outputCallback = reinterpret_cast<AQOutputCallback>(callback);
    q->user = user;
    *out = q;
    return kAQNoErr;
}

int AQNewInput(const AQStreamFormat *format, uint32_t framesPerBuffer, AQInputCallback callback, void *user,
               AQQueueRef *out) {
    return NewQueue(true, format, framesPerBuffer, reinterpret_cast<void *>(callback), user, out);
}

int AQNewOutput(const AQStreamFormat *format, uint32_t framesPerBuffer, AQOutputCallback callback, void *user,
                AQQueueRef *out) {
    return NewQueue(false, format, framesPerBuffer, reinterpret_cast<void *>(callback), user, out);
}

// Checks that the device exists in the queue's direction before storing it. A null or empty uid
// skips the check, and AQStart then passes the empty text to the real backend if that is on. A
// running stream stays on its device; the new one is used at the next real start.
int AQSetCurrentDevice(AQQueueRef q, const char *uid) {
    if (int s = Injected(AQOp::kSetDevice)) return s;
    if (!q) return kAQErrParameter;
    std::string u = uid ? uid : "";
    Journal("SetDevice uid=%s", u.c_str());
    if (!u.empty()) {
        const VirtualDevice *v = FindVirtual(u);
        const bool real = CurrentSettings().realDevices;
        bool ok = v ? v->input == q->input : (real && aq::RealDeviceExists(u, q->input));
        if (!ok) {
            // Separates a device that exists only in the other direction from one that is not
            // there at all, so the failure text tells the user which it is.
            if (v != nullptr || (real && aq::RealDeviceExists(u, !q->input)))
                AQSetFailure("device %s has no %s", u.c_str(), q->input ? "input" : "output");
            else
                AQSetFailure("no device %s%s", u.c_str(), real ? "" : " (only the virtual devices are on)");
            return kAQErrNoDevice;
        }
    }
    std::lock_guard<std::mutex> g(q->control);
    q->uid = u;
    return kAQNoErr;
}

int AQSetChannelLayout(AQQueueRef q, uint32_t channelBitmap) {
    if (int s = Injected(AQOp::kSetLayout)) return s;
    if (!q) return kAQErrParameter;
    Journal("SetLayout bitmap=%u", channelBitmap);
    return kAQNoErr;
}

int AQAllocateBuffer(AQQueueRef q, uint32_t bytes, AQBufferRef *out) {
    if (int s = Injected(AQOp::kAllocate)) return s;
    // At most 268,435,456 bytes per buffer.
    if (!q || !out || bytes == 0 || bytes > (1u << 28)) return kAQErrParameter;
    Journal("Allocate bytes=%u", bytes);
    auto *b = new (std::nothrow) AQBuffer{};
    void *data = new (std::nothrow) unsigned char[bytes]();
    // Either allocation may fail alone; deleting a null pointer does nothing, so both can be
    // released here.
    if (!b || !data) {
        delete b;
        delete[] static_cast<unsigned char *>(data);
        return kAQErrMemory;
    }
    b->audioData = data;
    b->audioDataBytesCapacity = bytes;
    b->audioDataByteSize = 0;
    b->queue = q;
    {
        std::lock_guard<std::mutex> g(q->lock);
        // The queue owns the buffer from here on, and AQDispose frees it. Clients must not free it
        // or use it after that.
        q->buffers.push_back(b);
    }
    *out = b;
    return kAQNoErr;
}

int AQEnqueueBuffer(AQQueueRef q, AQBufferRef b) {
    if (int s = Injected(AQOp::kEnqueue)) return s;
    if (!q || !b || b->queue != q) return kAQErrParameter;
    Journal("Enqueue size=%u", b->audioDataByteSize);
    {
        std::lock_guard<std::mutex> g(q->lock);
        // A buffer may be in the queue once only: a second entry would let the device work on
        // memory the client had already got back through the callback.
        if (std::find(q->enqueued.begin(), q->enqueued.end(), b) != q->enqueued.end()) return kAQErrState;
        q->enqueued.push_back(b);
    }
    // Wakes a fast-paced stream waiting in WaitForBuffer, which otherwise would notice the buffer
    // only at its timeout.
    q->changed.notify_all();
    return kAQNoErr;
}

int AQStart(AQQueueRef q) {
    if (int s = Injected(AQOp::kStart)) return s;
    if (!q) return kAQErrParameter;
    Journal("Start uid=%s", q->uid.c_str());
    std::lock_guard<std::mutex> c(q->control);
    if (q->stream && q->running.load()) return kAQNoErr;  // already running
    if (q->stream) {  // the device ended by itself (end of file, frame limit): start afresh
        // The old thread has already reported its end, so this join is short.
        q->stream->Stop();
        q->stream.reset();
    }
    {
        std::lock_guard<std::mutex> g(q->lock);
        // Must happen before the new stream starts, or its thread would see the old stop request
        // and end at once.
        q->stopRequested = false;
    }
    Settings s = CurrentSettings();
    std::unique_ptr<aq::DeviceStream> stream;
    int status = kAQNoErr;
    if (const VirtualDevice *v = FindVirtual(q->uid)) {
        stream = std::make_unique<VirtualStream>(q, v->kind, s);
    } else if (s.realDevices) {
        stream = aq::OpenRealStream(q, q->uid, &status);
    } else {
        status = kAQErrNoDevice;
    }
    if (!stream) {
        // Other statuses from the real backend leave the failure text as it is.
        if (status == kAQNoErr || status == kAQErrNoDevice) AQSetFailure("no device %s", q->uid.c_str());
        return status ? status : kAQErrNoDevice;
    }
    q->sampleTime.store(0);
    // Announced before Start because a short file can end at once on the new thread; announcing
    // afterwards could overwrite that thread's "stopped" with "running". The cost is that a failed
    // start shows the listener true and then false.
    NotifyRunning(q, true);
    status = stream->Start();
    if (status != kAQNoErr) {
        NotifyRunning(q, false);
        return status;
    }
    q->stream = std::move(stream);
    return kAQNoErr;
}

// Needs control held by the caller. The request is set and waiters are woken before the join,
// since the thread ends only when it sees the request. For a stream that had already ended by
// itself, the listener hears false a second time.
static void StopLocked(AQQueueRef q) {
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->stopRequested = true;
    }
    q->changed.notify_all();
    if (q->stream) {
        q->stream->Stop();
        q->stream.reset();
        NotifyRunning(q, false);
    }
}

int AQStop(AQQueueRef q, bool immediate) {
    if (int s = Injected(AQOp::kStop)) return s;
    if (!q) return kAQErrParameter;
    Journal("Stop immediate=%d", immediate ? 1 : 0);
    std::lock_guard<std::mutex> c(q->control);
    // Only output has something to play out; input stops at once in either case.
    if (!immediate && !q->input && q->stream) {
        // Play what is enqueued now, then stop (bounded: at most 2 s).
        uint64_t pending = 0;
        {
            std::lock_guard<std::mutex> g(q->lock);
            for (AQBuffer *b : q->enqueued) pending += std::min(b->audioDataByteSize, b->audioDataBytesCapacity);
            // Frames still unplayed: two buffers of 4,096 bytes with 1,024 already played, at 4
            // bytes per frame, give 1,792. The min keeps the unsigned subtraction from wrapping.
            pending = (pending - std::min<uint64_t>(pending, q->frontOffset)) / q->format.bytesPerFrame;
        }
        const double target = q->sampleTime.load() + static_cast<double>(pending);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The target is fixed beforehand, so buffers the callback adds meanwhile do not prolong
        // the wait. It also ends when the device finishes by itself.
        while (q->running.load() && q->sampleTime.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    StopLocked(q);
    return kAQNoErr;
}

int AQReset(AQQueueRef q) {
    if (int s = Injected(AQOp::kReset)) return s;
    if (!q) return kAQErrParameter;
    Journal("Reset");
    std::lock_guard<std::mutex> g(q->lock);
    // The buffers are dropped without a callback but still belong to the queue, so they can be
    // filled and enqueued again. The offset goes with them, or the next buffer would start in its
    // middle.
    q->enqueued.clear();
    q->frontOffset = 0;
    return kAQNoErr;
}

int AQFlush(AQQueueRef q) {
    if (!q) return kAQErrParameter;
    Journal("Flush");
    return kAQNoErr;  // buffers are plain PCM: nothing is held back that a flush would push out
}

int AQDispose(AQQueueRef q, bool immediate) {
    if (int s = Injected(AQOp::kDispose)) return s;
    if (!q) return kAQErrParameter;
    Journal("Dispose immediate=%d", immediate ? 1 : 0);
    {
        std::lock_guard<std::mutex> c(q->control);
        StopLocked(q);
    }
    for (AQBuffer *b : q->buffers) {
        delete[] static_cast<unsigned char *>(b->audioData);
        delete b;
    }
    delete q;
    return kAQNoErr;
}

int AQSetVolume(AQQueueRef q, float volume) {
    if (int s = Injected(AQOp::kSetVolume)) return s;
    if (!q) return kAQErrParameter;
    Journal("SetVolume %.3f", static_cast<double>(volume));
    if (!(volume >= 0.0f)) volume = 0.0f;  // NaN too
    q->volume.store(std::min(volume, 1.0f));
    return kAQNoErr;
}

int AQIsRunning(AQQueueRef q, bool *running) {
    if (!q || !running) return kAQErrParameter;
    *running = q->running.load(std::memory_order_acquire);
    return kAQNoErr;
}

int AQCurrentSampleTime(AQQueueRef q, double *frames) {
    if (!q || !frames) return kAQErrParameter;
    *frames = q->sampleTime.load(std::memory_order_relaxed);
    return kAQNoErr;
}

int AQSetRunningListener(AQQueueRef q, AQRunningListener listener, void *user) {
    if (!q) return kAQErrParameter;
    // The user pointer is stored first and NotifyRunning loads the listener first, so a newly set
    // listener is not called before its pointer is in place.
    q->listenerUser.store(user);
    q->listener.store(listener);
    return kAQNoErr;
}

// ---- devices ------------------------------------------------------------------------
int AQListDevices(std::vector<AQDeviceInfo> &out) {
    out.clear();
    if (CurrentSettings().realDevices) aq::ListRealDevices(out);
    for (const auto &v : kVirtualDevices) {
        AQDeviceInfo d;
        // The id is the position in this list, so it shifts when the number of real devices
        // changes; the UID is what identifies a device.
        d.id = static_cast<uint32_t>(out.size());
        d.name = v.name;
        d.uid = v.uid;
        d.inputChannels = v.input ? 2 : 0;
        d.outputChannels = v.input ? 0 : 2;
        d.isVirtual = true;
        out.push_back(std::move(d));
    }
    int extra;
    size_t nameLength;
    {
        std::lock_guard<std::mutex> g(gSeamLock);
        extra = gTestDevices;
        nameLength = gTestNameLength;
    }
    for (int i = 0; i < extra; ++i) {
        AQDeviceInfo d;
        d.id = static_cast<uint32_t>(out.size());
        // Names are one repeated letter, going round after 26: device 0 gets "a", device 27 gets
        // "b". These entries carry no UID.
        d.name = std::string(nameLength, static_cast<char>('a' + i % 26));
        d.inputChannels = 1;
        d.outputChannels = 2;
        out.push_back(std::move(d));
    }
    return kAQNoErr;
}

// Name of the real device with this UID (the mixer is found through the name).
static bool RealName(const std::string &uid, std::string &name) {
    if (!CurrentSettings().realDevices) return false;
    std::vector<AQDeviceInfo> list;
    aq::ListRealDevices(list);
    for (const auto &d : list)
        if (d.uid == uid) {
            name = d.name;
            return true;
        }
    return false;
}

// A virtual device is a normal answer of "not settable" here, while AQSetInputGain and
// AQGetInputGain return kAQErrNotSettable for it. The result is set to false first, so it is
// defined on a lookup error too.
int AQCanSetInputGain(const std::string &uid, bool *settable) {
    if (!settable) return kAQErrParameter;
    *settable = false;
    std::string name;
    if (FindVirtual(uid)) return kAQNoErr;
    if (!RealName(uid, name)) return kAQErrNoDevice;
    *settable = aq::MixerCanSetInputGain(name);
    return kAQNoErr;
}

int AQSetInputGain(const std::string &uid, float gain) {
    if (int s = Injected(AQOp::kSetGain)) return s;
    Journal("SetGain uid=%s gain=%.3f", uid.c_str(), static_cast<double>(gain));
    if (FindVirtual(uid)) return kAQErrNotSettable;
    std::string name;
    if (!RealName(uid, name)) return kAQErrNoDevice;
    return aq::MixerSetInputGain(name, gain);
}

int AQGetInputGain(const std::string &uid, float *gain) {
    if (!gain) return kAQErrParameter;
    if (FindVirtual(uid)) return kAQErrNotSettable;
    std::string name;
    if (!RealName(uid, name)) return kAQErrNoDevice;
    return aq::MixerGetInputGain(name, gain);
}

// ---- settings and seams --------------------------------------------------------------
void AQSetVirtualInputFile(const char *path) { EditSettings([&](Settings &s) { s.inputFile = path ? path : ""; }); }
void AQSetVirtualOutputFile(const char *path) { EditSettings([&](Settings &s) { s.outputFile = path ? path : ""; }); }
void AQSetVirtualPace(AQPace pace) { EditSettings([&](Settings &s) { s.pace = pace; }); }
void AQSetVirtualTone(double hz, double amplitude) {
    EditSettings([&](Settings &s) {
        s.toneHz = VirtualToneHz(hz);
        // The limit of 1.0 keeps the peak at 32,767, so the generator's cast to int16_t cannot
        // overflow.
        s.toneAmplitude = std::isfinite(amplitude) ? std::clamp(amplitude, 0.0, 1.0) : 0;
    });
}
void AQSetVirtualOutputLimit(uint64_t frames) { EditSettings([&](Settings &s) { s.outputLimit = frames; }); }
void AQUseRealDevices(bool on) { EditSettings([&](Settings &s) { s.realDevices = on; }); }

// Reads the environment again, so variables changed since the first load take effect, and disarms
// the injections and the journal along with it.
void AQResetSettings() {
    EditSettings([](Settings &s) { s = FromEnvironment(); });
    std::lock_guard<std::mutex> g(gSeamLock);
    for (auto &in : gInjections) in = Injection{};
    gTestDevices = 0;
    gJournalOn = false;
    gJournal.clear();
}

void AQAddTestDevices(int count, size_t nameLength) {
    std::lock_guard<std::mutex> g(gSeamLock);
    gTestDevices = std::max(0, count);
    gTestNameLength = std::min<size_t>(nameLength, 100000);
}

// nth counts from 1, the next call of op. Arming an operation again replaces its earlier
// countdown.
void AQInjectFailure(AQOp op, int nth, int status) {
    if (op >= AQOp::kCount || nth < 1) return;
    std::lock_guard<std::mutex> g(gSeamLock);
    gInjections[static_cast<int>(op)] = Injection{nth, status};
}

void AQSetJournal(bool on) {
    std::lock_guard<std::mutex> g(gSeamLock);
    gJournalOn = on;
    gJournal.clear();
}

// Hands over the entries and leaves the journal empty; recording goes on if it was on.
std::vector<std::string> AQTakeJournal() {
    std::lock_guard<std::mutex> g(gSeamLock);
    std::vector<std::string> out;
    out.swap(gJournal);
    return out;
}

// Keeps the latest text only, cut at 599 characters. AQStart does not clear it, so an older reason
// stays until AQTakeFailure fetches it.
void AQSetFailure(const char *format, ...) {
    char line[600];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // Passed through "%s" because the finished text may contain percent signs, for instance from a
    // file name.
    my_syslog("%s", line);
    std::lock_guard<std::mutex> g(gFailureLock);
    gFailure = line;
}

std::string AQTakeFailure() {
    std::lock_guard<std::mutex> g(gFailureLock);
    std::string s;
    s.swap(gFailure);
    return s;
}

unsigned AQLogId(const void *queue) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(queue)); }

// Ends at the first step that fails and returns -1; the queue is then not disposed and still
// belongs to the caller.
int AQStopResetDispose(AQQueueRef queue) {
    int s = AQStop(queue, true);
    if (s != kAQNoErr) {
        my_syslog("AudioQueueStop err %d\n", s);
        return -1;
    }
    s = AQReset(queue);
    if (s != kAQNoErr) {
        my_syslog("AudioQueueReset err %d\n", s);
        return -1;
    }
    s = AQDispose(queue, true);
    if (s != kAQNoErr) {
        my_syslog("AudioQueueDispose err %d\n", s);
        return -1;
    }
    return 0;
}
