// The radiosonde front end: the thread on the general input ring, the host's
// hand-in at any rate, DC removal, the dispatch to the chosen decoder, the
// radiosonde text ring and the queue of decoded frame records.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "decoders/radiosonde/sonde_internal.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace {

// At 48000 Hz this is about 0.83 s of sound. It also bounds the position handed to Dispatch, which
// runs from 0 to 39999.
constexpr int kPassMax = 40000;     // samples per pass of the thread
// About 0.46 s at 48000 Hz. Fewer samples than this stay in the ring until more arrive, so the end
// of a recording is decoded only once further sound follows it.
constexpr int kPassMin = 22001;     // unread samples before a pass runs
constexpr int kDcLength = 5000;     // samples of the DC remover's moving mean
constexpr int kTextSize = 1000000;  // radiosonde text ring
constexpr int kWorkLength = 200000; // hand-in arrays (doubles)
constexpr int kRecordCount = 1024;

std::atomic<int> run_radiosonde{0};
std::mutex gThreadLock;  // start and stop of the thread
// Made with new and never destroyed: a thread still running when the process exits
// must not end it (a joinable std::thread's destructor would).
std::thread *gThread = nullptr;
std::atomic<int> radiosondeType{0};
std::atomic<int16_t *> demodDisplayBuffer{nullptr};

// DC remover: moving mean of the last 5000 samples. Used by one thread at a time
// (the radiosonde thread, or the caller of the synchronous path).
struct DcRemover {
    int16_t ring[kDcLength] = {};
    int index = 0;
    // At most 5000 * 32768 = 163,840,000 in size, so 32 bits hold it.
    int32_t sum = 0;
    void Reset() { *this = DcRemover{}; }
    // The divisor is the full length even while the ring still fills after a reset. A steady input
    // of 1000 therefore gives 1000 at first, 500 after 2500 samples and 0 from the 5000th on.
    int16_t Step(int16_t x) {
        // The oldest sample has to leave the sum before the next line overwrites it, or the mean
        // would drift for good.
        sum = sum - ring[index] + x;
        ring[index] = x;
        if (++index == kDcLength) index = 0;
        // Saturate: -32768 less a positive mean must not wrap to a full-scale spike.
        int y = x - sum / kDcLength;
        return static_cast<int16_t>(std::clamp(y, -32768, 32767));
    }
};
DcRemover gDc;

// ---- text ring ------------------------------------------------------------------------
std::atomic<char *> radiosondeDecodeTextBuffer{nullptr};
std::atomic<int> radiosondeDecodeTextBufferInputIndex{0};
// Equal input and output indices mean that nothing is unread.
std::atomic<int> radiosondeDecodeTextBufferOutputIndex{0};
std::mutex gTextWriters;  // the decoders' thread and the host may both append (once a line)
// Keeps two first readers from each allocating a ring.
std::mutex gTextCreate;

// ---- records ----------------------------------------------------------------------------
std::array<SondeFrameRecord, kRecordCount> gRecords;  // zero pages until used
// PushRecord alone moves the input index and ReadRadiosondeFrame alone the output index, which
// lets the queue do without a lock as long as there is one thread on each side.
std::atomic<int> gRecordIn{0}, gRecordOut{0}, gRecordDropped{0};

// ---- hand-in ---------------------------------------------------------------------------
std::mutex gHandIn;
// Set last in EnsureHandIn, so a non-null resampler also means that the three work arrays exist.
// gHandIn guards all four.
RESAMPLER_UNIT *gResampler = nullptr;
double *gWorkIn = nullptr;
double *gWorkOut = nullptr;
int16_t *gWorkShort = nullptr;

// Call with gHandIn held. It gets everything or nothing: after a failure all pointers are null
// again and the next hand-in tries afresh.
bool EnsureHandIn() {
    if (gResampler != nullptr) return true;
    gWorkIn = static_cast<double *>(std::calloc(kWorkLength, sizeof(double)));
    gWorkOut = static_cast<double *>(std::calloc(kWorkLength, sizeof(double)));
    gWorkShort = static_cast<int16_t *>(std::calloc(kWorkLength, sizeof(int16_t)));
    if (gWorkIn && gWorkOut && gWorkShort) gResampler = FractionalResamplerUnit_Init(kWorkLength);
    if (gResampler == nullptr) {
        std::free(gWorkIn);
        std::free(gWorkOut);
        std::free(gWorkShort);
        gWorkIn = gWorkOut = nullptr;
        gWorkShort = nullptr;
        return false;
    }
    return true;
}

// ---- test display ----------------------------------------------------------------------
struct TestDisplay {
    int lastSign = 0;
    int counter = 0;
    float lastValue = 0;
    float lastFraction = 0;
    char line[4801] = {};
    int length = 0;
};
TestDisplay gTest;

// One sample of the front end after DC removal, at position `at` of the pass.
void Dispatch(int16_t y, int at) {
    // A display buffer needs room for kPassMax samples, and each pass writes it again from the
    // start.
    int16_t *display = demodDisplayBuffer.load(std::memory_order_relaxed);
    if (display != nullptr) display[at] = y;
    // Read for each sample, so a change of type takes effect in the middle of a pass. An unknown
    // type decodes nothing, though the DC remover and the display go on.
    switch (radiosondeType.load(std::memory_order_relaxed)) {
    case RADIOSONDE_LMS6: LMS6ProcessSoundSample(y); break;
    case RADIOSONDE_MARK2: ProcessMark2SoundSample(y); break;
    case RADIOSONDE_V41: V41SondeProcessSoundSample(y); break;
    case RADIOSONDE_TEST: TestSondeProcessSoundSample(y); break;
    default: break;
    }
}

void RunPass(const int16_t *samples, int n) {
    for (int i = 0; i < n; ++i) Dispatch(gDc.Step(samples[i]), i);
}

}  // namespace

namespace sonde {

void PushRecord(const SondeFrameRecord &record) {
    int in = gRecordIn.load(std::memory_order_relaxed);
    int next = (in + 1) % kRecordCount;
    // One slot stays empty to tell full from empty, so 1023 records fit. With in = 1023, next is
    // 0, and the queue is full if the reader still stands at 0.
    if (next == gRecordOut.load(std::memory_order_acquire)) {
        gRecordDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    gRecords[static_cast<size_t>(in)] = record;
    // Released only after the copy, so a reader that sees the new index also sees the whole
    // record.
    gRecordIn.store(next, std::memory_order_release);
}

}  // namespace sonde

extern "C" {

void *Radiosonde_Background_Process_Task(void *) {
    gDc.Reset();
    std::vector<int16_t> pass;
    // An exception that left the thread's function would end the process, so lack of memory is
    // caught here and shown to the starter by clearing the run flag.
    try {
        pass.resize(kPassMax);
    } catch (const std::bad_alloc &) {
        my_syslog("Radiosonde thread: no memory");
        run_radiosonde.store(0);
        return nullptr;
    }
    // Checked between passes only; a stop waits for the pass in hand and leaves unread samples in
    // the ring.
    while (run_radiosonde.load(std::memory_order_acquire) != 0) {
        if (soundinputBuffer.Exists()) {
            int unread = soundinputBuffer.Available();
            int n = std::min(unread, kPassMax);
            if (n >= kPassMin) {
                n = soundinputBuffer.Read(pass.data(), n);
                RunPass(pass.data(), n);
            }
        }
        usleep(10000);
    }
    return nullptr;
}

// Returns 0 when the thread runs, whether new or already there. The display buffer is exchanged in
// both cases, even under a running thread.
int CreateRadiosondeBackgroundThread(int16_t *displayBuffer) {
    demodDisplayBuffer.store(displayBuffer);
    std::lock_guard<std::mutex> g(gThreadLock);
    if (gThread != nullptr) {
        if (run_radiosonde.load() != 0) return 0;  // already running
        gThread->join();                           // quit, not yet joined
        delete gThread;
        gThread = nullptr;
    }
    // Must come before the thread starts, or its loop could see 0 and end at once.
    run_radiosonde.store(1, std::memory_order_release);
    try {
        gThread = new std::thread([] { Radiosonde_Background_Process_Task(nullptr); });
    } catch (const std::system_error &e) {
        run_radiosonde.store(0);
        my_syslog("CreateRadiosondeBackgroundThread: %s", e.what());
        return e.code().value() != 0 ? e.code().value() : -1;
    } catch (const std::bad_alloc &) {
        run_radiosonde.store(0);
        return -1;
    }
    return 0;
}

// The thread ends after its current pass; the call waits for that, so that a new
// thread never runs beside the old one.
int QuitRadiosondeStuff(void) {
    run_radiosonde.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> g(gThreadLock);
    // A thread cannot join itself. When the radiosonde thread makes this call, only the flag is
    // cleared, and the next start or a stop from another thread joins it.
    if (gThread != nullptr && gThread->get_id() != std::this_thread::get_id()) {
        gThread->join();
        delete gThread;
        gThread = nullptr;
    }
    return 0;
}

int SetRadiosondeType(int type) {
    radiosondeType.store(type, std::memory_order_relaxed);
    return type;
}

// Sound at 48000 Hz goes straight to the ring; other rates pass through the resampler first.
// Decoding happens later, on the radiosonde thread, so 0 means only that the samples were handed
// on.
int ProcessRadiosondeSamples(uint32_t count, const int16_t *samples, int sampleRate) {
    if (sampleRate < 4000 || sampleRate > 1000000 || (samples == nullptr && count > 0)) return -1;
    if (!soundinputBuffer.Ensure()) return -1;
    if (count == 0) return 0;
    if (sampleRate == sonde::kSampleRate) {
        my_syslog("ProcessRadiosondeSamples %d", static_cast<int>(count));
        uint32_t at = 0;
        while (at < count) {
            // The count is unsigned 32-bit while Append gets an int, so a long hand-in goes in
            // steps of at most 1,048,576 samples.
            int n = static_cast<int>(std::min<uint32_t>(count - at, 1u << 20));
            soundinputBuffer.Append(samples + at, n);
            at += static_cast<uint32_t>(n);
        }
        return 0;
    }
    std::lock_guard<std::mutex> g(gHandIn);
    if (!EnsureHandIn()) return -1;
    // Input samples per output sample. At 96000 Hz it is 2.0 and a piece is 199936 samples, giving
    // about 99968. At 24000 Hz it is 0.5, and a piece of 99936 grows to about 199872, just inside
    // the work array; the 64 leaves a margin.
    const double ratio = sampleRate / 48000.0;
    // Pieces whose input and resampled output both fit the work arrays.
    const int piece = std::max(1, static_cast<int>(kWorkLength * std::min(1.0, ratio)) - 64);
    uint32_t at = 0;
    while (at < count) {
        int n = static_cast<int>(std::min<uint32_t>(count - at, static_cast<uint32_t>(piece)));
        for (int i = 0; i < n; ++i) gWorkIn[i] = samples[at + static_cast<uint32_t>(i)];
        int out = FractionalResamplerUnit_ResampleRealLength(gResampler, n, gWorkIn, gWorkOut, ratio);
        out = std::clamp(out, 0, kWorkLength);
        for (int i = 0; i < out; ++i) {
            double v = gWorkOut[i];
            // Converting a NaN or an out-of-range double to int16_t is undefined, so both are
            // dealt with before the cast.
            v = std::isfinite(v) ? std::clamp(v, -32768.0, 32767.0) : 0.0;
            gWorkShort[i] = static_cast<int16_t>(v);
        }
        soundinputBuffer.Append(gWorkShort, out);
        at += static_cast<uint32_t>(n);
    }
    return 0;
}

int GetFreeSpaceInSoundInputBuffer(void) { return kGeneralRingSize - soundinputBuffer.Available(); }

// Decodes in the caller's thread without the ring, using the same DC remover and decoder state as
// the radiosonde thread, so the two must not run together. Cutting the input into passes keeps
// display positions in range and does not disturb the decoding.
int TarvikRadiosondeProcess(const int16_t *samples, int count) {
    if (samples == nullptr || count <= 0) return 0;
    for (int at = 0; at < count; at += kPassMax) RunPass(samples + at, std::min(kPassMax, count - at));
    return count;
}

// The state cleared here is plain data without locks, so no samples may be in process during the
// call.
void TarvikRadiosondeReset(void) {
    gDc.Reset();
    gTest = TestDisplay{};
    Lms6Reset();
    Mark2Reset();
    V41Reset();
}

void TestSondeProcessSoundSample(float y) {
    TestDisplay &t = gTest;
    t.counter++;
    int sign = y >= 0 ? 1 : 0;
    // Nothing is drawn while the sign holds; a run appears only when the next one begins.
    if (sign == t.lastSign) return;
    const float denom = y - t.lastValue;
    const float f = denom != 0.0f ? y / denom : 0.0f;
    const float interval = (static_cast<float>(t.counter) + t.lastFraction - f) * 0.1f;
    const int endedSign = t.lastSign;
    t.lastFraction = f;
    t.lastValue = y;
    t.counter = 0;
    t.lastSign = sign;
    // A run of 40 samples between crossings with equal fractions gives 4.0 and so four characters.
    // Runs under half a character, such as 3 samples, round to none.
    int k = static_cast<int>(interval + 0.5f);
    for (int i = 0; i < k; ++i) {
        t.line[t.length++] = endedSign ? '#' : ' ';
        // A full line goes to the log even in the middle of a run, and the rest of the run opens
        // the next line.
        if (t.length == 4800) {
            t.line[4800] = 0;
            my_syslog("%s", t.line);
            t.length = 0;
        }
    }
}

// Text is dropped until the first ReadRadiosondeDecodeText call has made the ring. The lock covers
// a whole text, so lines from two writers do not mix.
void AddTextToRadiosondeDecodeBuffer(const char *text) {
    char *ring = radiosondeDecodeTextBuffer.load(std::memory_order_acquire);
    if (ring == nullptr || text == nullptr) return;
    std::lock_guard<std::mutex> g(gTextWriters);
    int in = radiosondeDecodeTextBufferInputIndex.load(std::memory_order_relaxed);
    for (const char *p = text; *p != 0; ++p) {
        ring[in] = *p;
        if (++in == kTextSize) in = 0;
    }
    radiosondeDecodeTextBufferInputIndex.store(in, std::memory_order_release);
}

// Needs room for maximum + 1 characters, since a terminating zero follows the text. The output
// index has no lock, so there may be only one reader.
int ReadRadiosondeDecodeText(char *dest, int maximum) {
    if (dest == nullptr) return 0;
    if (radiosondeDecodeTextBuffer.load(std::memory_order_acquire) == nullptr) {
        std::lock_guard<std::mutex> g(gTextCreate);
        if (radiosondeDecodeTextBuffer.load() == nullptr) {
            char *ring = static_cast<char *>(std::calloc(kTextSize, 1));
            if (ring == nullptr) {
                dest[0] = 0;
                return 0;
            }
            // The ring must be published before START is added, because the append does nothing
            // while the pointer is null.
            radiosondeDecodeTextBuffer.store(ring, std::memory_order_release);
            my_syslog("INIT radiosondeDecodeTextBuffer");
            AddTextToRadiosondeDecodeBuffer("START\n");
        }
    }
    const char *ring = radiosondeDecodeTextBuffer.load(std::memory_order_acquire);
    int out = radiosondeDecodeTextBufferOutputIndex.load(std::memory_order_relaxed);
    int unread = radiosondeDecodeTextBufferInputIndex.load(std::memory_order_acquire) - out;
    // The input index has wrapped: input 5 and output 999990 give -999985 + 1000000 = 15 unread.
    if (unread < 0) unread += kTextSize;
    int count = std::max(0, std::min(unread, maximum));
    for (int i = 0; i < count; ++i) {
        dest[i] = ring[out];
        if (++out == kTextSize) out = 0;
    }
    dest[count] = 0;
    radiosondeDecodeTextBufferOutputIndex.store(out, std::memory_order_release);
    return count;
}

int ReadRadiosondeFrame(SondeFrameRecord *out) {
    if (out == nullptr) return 0;
    int o = gRecordOut.load(std::memory_order_relaxed);
    if (o == gRecordIn.load(std::memory_order_acquire)) return 0;
    *out = gRecords[static_cast<size_t>(o)];
    // Moved only after the copy, so the writer cannot reuse the slot while it is being read.
    gRecordOut.store((o + 1) % kRecordCount, std::memory_order_release);
    return 1;
}

// A running total for the life of the process; nothing sets it back.
int GetRadiosondeDroppedFrames(void) { return gRecordDropped.load(std::memory_order_relaxed); }

}  // extern "C"
