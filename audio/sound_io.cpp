// General capture into the input ring, playback from the output ring (or a tone,
// or the audio generator), input gain and output volume, and the host helpers
// around the rings.
#include "audio/sound_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/capture_queue.h"
#include "platform/sound_devices.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"

// Filled by the capture callback and drained by ReadSamplesFromInputBuffer.
GeneralRing soundinputBuffer;
// Filled by SstvPlaySound and OutputSoundBlock, drained by MyOutputCallback.
GeneralRing soundoutputBuffer;
std::atomic<int> numChannelsToReturn{1};
// The highest sample value of the last captured buffer, after any mixing to mono.
std::atomic<int> soundVolume{0};
// Counts the samples taken from the output ring, not frames: a stereo frame adds 2. Tones and
// generator output do not move it.
std::atomic<int> soundOutputIndexSinceImageStart{0};
// Set to 1 when the ring could not fill a whole buffer. The output code here never clears it.
std::atomic<int> soundOutputIsDone{0};
std::atomic<double> sstvToneFrequency{0.0};
std::atomic<int> callAudioGeneratorForOutput{0};
int16_t cosTableTransmit[65536];

// ---- rings ------------------------------------------------------------------------
bool GeneralRing::Ensure() {
    // Checked once without the lock for the usual case and again under it, so two threads arriving
    // together cannot both allocate and lose one of the rings.
    if (Exists()) return true;
    std::lock_guard<std::mutex> g(alloc_);
    if (Exists()) return true;
    // calloc: zeroed pages from the system, not a 40-million-step loop in debug builds.
    auto *p = static_cast<int16_t *>(std::calloc(kGeneralRingSize, sizeof(int16_t)));
    if (p == nullptr) return false;
    data_.store(p, std::memory_order_release);
    return true;
}

int GeneralRing::Available() const {
    int n = write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    return n < 0 ? n + kGeneralRingSize : n;
}

// Several threads may append, one at a time under producer_; the reader never takes that lock.
// Returns how many samples were stored, which can be fewer than n.
int GeneralRing::Append(const int16_t *samples, int n) {
    int16_t *d = data_.load(std::memory_order_acquire);
    if (d == nullptr || samples == nullptr || n <= 0) return 0;
    std::lock_guard<std::mutex> g(producer_);
    int w = write_.load(std::memory_order_relaxed);
    // The acquire pairs with the consumer's release of its read index: the samples
    // it has taken are free to be written again.
    int unread = w - read_.load(std::memory_order_acquire);
    if (unread < 0) unread += kGeneralRingSize;
    // One slot always stays free, because a completely full ring would have equal indices and look
    // empty. What does not fit is cut from the end of the new samples and counted in dropped_, so
    // unread samples are never overwritten.
    const int take = std::min(n, kGeneralRingSize - 1 - unread);
    if (take < n) dropped_.fetch_add(n - take, std::memory_order_relaxed);
    for (int left = take; left > 0;) {
        // A block that crosses the end is copied in two parts: with 10 slots left before the end
        // and 30 samples to store, 10 go there and 20 to the start.
        int part = std::min(left, kGeneralRingSize - w);
        std::memcpy(d + w, samples, static_cast<size_t>(part) * sizeof(int16_t));
        samples += part;
        left -= part;
        w += part;
        if (w >= kGeneralRingSize) w = 0;
    }
    write_.store(w, std::memory_order_release);
    return take;
}

// Meant for a single consumer. It copies at most max samples and returns the number copied, 0 when
// the ring is empty or not yet allocated.
int GeneralRing::Read(int16_t *out, int max) {
    const int16_t *d = data_.load(std::memory_order_acquire);
    if (d == nullptr || out == nullptr || max <= 0) return 0;
    int r = read_.load(std::memory_order_acquire);
    int avail = write_.load(std::memory_order_acquire) - r;
    if (avail < 0) avail += kGeneralRingSize;
    const int n = std::min(avail, max);
    // When the data does not wrap, first equals n and the second copy has length 0. Otherwise the
    // second copy continues from the start of the ring.
    int first = std::min(n, kGeneralRingSize - r);
    std::memcpy(out, d + r, static_cast<size_t>(first) * sizeof(int16_t));
    std::memcpy(out + first, d, static_cast<size_t>(n - first) * sizeof(int16_t));
    int next = r + n;
    if (next >= kGeneralRingSize) next -= kGeneralRingSize;
    // A flush meanwhile wins: the read index is then left where the flush put it.
    read_.compare_exchange_strong(r, next, std::memory_order_acq_rel);
    return n;
}

// Only the read index moves, so a flush can come from another thread than the reader or the
// producers.
void GeneralRing::Flush() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

// Clamping keeps both indices inside the ring, which the copies in Append and Read rely on.
// Neither the producer lock nor the reader is waited for.
void GeneralRing::SetIndices(int write, int read) {
    write_.store(std::clamp(write, 0, kGeneralRingSize - 1));
    read_.store(std::clamp(read, 0, kGeneralRingSize - 1));
}

namespace {


// ---- general capture ----------------------------------------------------------------
struct CaptureStream {
    AQStreamFormat format;
    uint32_t framesPerBuffer = 0;
    std::vector<int16_t> mixed;  // one callback's samples on their way to the ring
};

std::mutex gInputLock;  // start and stop of the general capture
AQQueueRef vIzadeQueueIn1 = nullptr;
CaptureStream gCapture;

std::mutex gOutputLock;  // start and stop of the output
AQQueueRef zQueueOutput = nullptr;
// Holds what the output callback needs to size a buffer. It is filled in before the queue is
// created and stays unchanged while that queue runs.
struct OutputStream {
    AQStreamFormat format;
    uint32_t framesPerBuffer = 0;
};
OutputStream gOutput;
// The channel count of the running output, 0 when there is none. It is atomic so that it can be
// read without gOutputLock.
std::atomic<uint32_t> gOutputChannels{0};
// Where the ring's samples stand in the device's stream of frames (the callback
// writes, any thread reads): frames handed to the device since the output started,
// and the frame after the last one that came from the ring. Once the output is told
// to finish, a buffer that would hold only silence is not handed back, so the device
// falls silent after the ring's last sample (a virtual output at full speed stops
// writing).
std::atomic<uint64_t> gFramesHanded{0};
std::atomic<uint64_t> gRingEnd{0};
std::atomic<bool> gFinishing{false};
std::atomic<bool> gFinishNext{false};  // asked before the start: the next output finishes
// Set while the callback moves samples from the ring to a buffer and records where
// they end: the ring may look empty before gRingEnd says where its last samples went.
std::atomic<bool> gMovingRing{false};
// Used only while callAudioGeneratorForOutput is nonzero as well; setting it alone changes
// nothing.
std::atomic<OutputGeneratorFill> gGenerator{nullptr};
// Carried from buffer to buffer, so a tone continues without a jump where one buffer meets the
// next.
double gTonePhase = 0;  // output callback only

// One full turn in 65,536 steps, scaled to 32767: entry 0 is 32767, entry 16384 is 0 and entry
// 32768 is -32767. A phase in 0..65535 is therefore directly an index.
void FillCosineTable() {
    for (int i = 0; i < 65536; ++i)
        cosTableTransmit[i] = static_cast<int16_t>(std::cos(i * 2.0 * M_PI / 65536.0) * 32767.0);
}

enum class StartKind { k44100, k48000, kRate };

// The caller holds gInputLock. If the platform refuses to stop, the handle is kept, so the capture
// still counts as running and a new start fails.
int StopInputLocked() {
    AQQueueRef q = vIzadeQueueIn1;
    my_syslog("Stop Sound %x", AQLogId(q));
    my_syslog("stopping AQ");
    if (AQStopResetDispose(q) != 0) return -1;
    vIzadeQueueIn1 = nullptr;
    return 0;
}

// The three exported starts meet here. The device is always opened as 16-bit stereo; the channel
// count only decides whether the callback delivers both channels or their mean. The rate, channels
// and bufferBytes arguments are checked and used for kRate alone.
int StartInput(StartKind kind, uint32_t position, uint32_t rate, uint32_t channels, uint32_t bufferBytes) {
    if (kind == StartKind::kRate &&
        (rate < 4000 || rate > 192000 || (channels != 1 && channels != 2) || bufferBytes < 4 ||
         bufferBytes > 4000000 || (bufferBytes & 1)))
        return -1;
    std::lock_guard<std::mutex> g(gInputLock);
    // One capture at a time: a running one is stopped before the new one starts.
    if (vIzadeQueueIn1 != nullptr && StopInputLocked() != 0) return -1;
    if (!soundinputBuffer.Ensure()) return -1;
    my_syslog("Start Sound %d", static_cast<int>(position));
    std::string uid;
    if (position > static_cast<uint32_t>(kMaxSoundDevices) || !SoundInputDeviceUID(static_cast<int>(position), uid))
        return -1;
    // Set after the old capture has stopped and before the new one opens, so no buffer is
    // delivered in the other layout.
    numChannelsToReturn.store(kind == StartKind::kRate ? static_cast<int>(channels) : 1);

    uint32_t frames, bytes, preset;
    double sampleRate;
    // A frame takes 4 bytes, and a buffer must hold at least frames * 4. For kRate with
    // bufferBytes 4096 that means 2048 frames in an 8192-byte buffer with a preset of 4096. The
    // 48,000 Hz case allots 48,000 bytes for 6000 frames, twice what they fill.
    switch (kind) {
        case StartKind::k44100: sampleRate = 44100; frames = 12000; bytes = 48000; preset = 24000; break;
        case StartKind::k48000: sampleRate = 48000; frames = 6000; bytes = 48000; preset = 24000; break;
        default: sampleRate = rate; frames = bufferBytes / 2; bytes = 2 * bufferBytes; preset = bufferBytes; break;
    }
    CaptureStream &c = gCapture;
    c.format = AQStreamFormat{sampleRate, 4, 1, 4, 2, 16};
    c.framesPerBuffer = frames;
    // Two samples per frame, enough for stereo delivery. Sized here so that the callback never has
    // to allocate.
    c.mixed.assign(static_cast<size_t>(frames) * 2, 0);

    struct Texts {
        StartKind kind;
    } texts{kind};
    CaptureQueueSetup setup;
    setup.format = &c.format;
    setup.framesPerBuffer = frames;
    setup.callback = MySoundInputReadCallback;
    setup.user = &c;
    setup.deviceUid = uid.c_str();
    setup.bufferBytes = bytes;
    setup.presetBytes = preset;
    setup.zeroBytes = 2u * frames * 2u;
    setup.context = &texts;
    // The lambda captures nothing; the kind of start reaches it through the context pointer. It
    // only writes log lines, whose wording differs between the kinds.
    setup.report = [](CaptureStep step, int status, AQQueueRef q, void *context) {
        const StartKind kind = static_cast<const Texts *>(context)->kind;
        if (step == CaptureStep::kNewInput) {
            if (kind == StartKind::k48000)
                my_syslog("AudioQueueNewInput vIzadeQueueIn %x", AQLogId(q));
            else
                my_syslog("AudioQueueNewInput vIzadeQueueIn %x err %d", AQLogId(q), status);
        }
        if (step == CaptureStep::kSetDevice && kind == StartKind::k44100 && status == kAQNoErr)
            my_syslog("AudioQueueSetProperty err %d ", status);
        if (step == CaptureStep::kStart) {
            if (kind == StartKind::k44100)
                my_syslog("AudioQueueStart vIzadeQueueIn %x %d", AQLogId(q), status);
            else
                my_syslog("AudioQueueStart vIzadeQueueIn %x", AQLogId(q));
        }
    };
    CaptureQueue opened;
    if (OpenCaptureQueue(setup, opened) != kAQNoErr) return -1;
    AQQueueRef q = opened.queue;
    vIzadeQueueIn1 = q;
    my_syslog("Start Sound Done %x %x", AQLogId(q), AQLogId(q));
    return 0;
}

// ---- output ---------------------------------------------------------------------------
int StopOutputLocked() {
    my_syslog("**************************************************************************** StopSoundOutput");
    AQQueueRef q = zQueueOutput;
    if (q == nullptr) return 0;
    my_syslog("StopSoundOutput zQueueOutput %d", static_cast<int>(AQLogId(q)));
    int s = AQFlush(q);
    my_syslog("StopSoundOutput AudioQueueFlush %d", s);
    my_syslog("StopSoundOutput stopping AQ");
    s = AQStop(q, true);
    if (s != kAQNoErr) {
        my_syslog("AudioQueueStop err %d\n", s);
        return s;
    }
    s = AQDispose(q, true);
    if (s != kAQNoErr) {
        my_syslog("AudioQueueDispose err %d\n", s);
        return s;
    }
    my_syslog("done stopping aq, disposed of buffers");
    zQueueOutput = nullptr;
    gOutputChannels.store(0);
    return 0;
}

int StartOutput(uint32_t position, double volume, bool stereo) {
    std::lock_guard<std::mutex> g(gOutputLock);
    // Taking the request with an exchange clears it in the same step, so it cannot carry over to a
    // later output.
    const bool finish = gFinishNext.exchange(false);  // this start takes it, whether it succeeds or not
    if (zQueueOutput != nullptr && StopOutputLocked() != 0) return -1;
    if (!soundoutputBuffer.Ensure()) return -1;
    my_syslog("Start Sound Output %d", static_cast<int>(position));
    FillCosineTable();
    std::string uid, name;
    int tableIndex = -1;
    if (position > static_cast<uint32_t>(kMaxSoundDevices) ||
        !SoundOutputDevice(static_cast<int>(position), uid, tableIndex, name))
        return -1;
    const uint32_t ch = stereo ? 2 : 1;
    OutputStream &o = gOutput;
    o.format = AQStreamFormat{44100.0, 2 * ch, 1, 2 * ch, ch, 16};
    o.framesPerBuffer = 11025;
    const uint32_t bytes = o.framesPerBuffer * 2 * ch;
    AQQueueRef q = nullptr;
    int s = AQNewOutput(&o.format, o.framesPerBuffer, MyOutputCallback, &o, &q);
    my_syslog("AudioQueueNewOutput err %d    zQueueOutput %d\n", s, static_cast<int>(AQLogId(q)));
    if (s != kAQNoErr) return s;
    // Before this point there is no queue to clean up; every failure after it must go through
    // fail, or the new queue would stay open.
    auto fail = [q](int status) {
        AQDispose(q, true);
        return status;
    };
    my_syslog("outputDeviceNum %d\n", tableIndex);
    my_syslog("device UID %s\n", uid.c_str());
    if (!stereo) my_syslog("device name %s\n", name.c_str());
    s = AQSetCurrentDevice(q, uid.empty() ? nullptr : uid.c_str());
    my_syslog("AudioQueueSetProperty err %d ", s);
    if (s != kAQNoErr) return fail(s);
    // Three silent buffers give the device something to play at once; the callback refills each
    // one as it comes back.
    for (int i = 0; i < 3; ++i) {
        AQBufferRef b = nullptr;
        s = AQAllocateBuffer(q, bytes, &b);
        my_syslog("AudioQueueAllocateBuffer err %d\n", s);
        if (s != kAQNoErr) return fail(s);
        b->audioDataByteSize = bytes;
        std::memset(b->audioData, 0, bytes);
        if ((s = AQEnqueueBuffer(q, b)) != kAQNoErr) return fail(s);
    }
    AQSetVolume(q, static_cast<float>(volume));
    // The three silent buffers already count as handed over: 3 * 11025 = 33,075 frames, so the
    // first sample from the ring gets frame position 33,075. These values are stored before
    // AQStart because the callback may run as soon as the queue starts.
    gFramesHanded.store(3ull * o.framesPerBuffer);
    gRingEnd.store(0);
    gFinishing.store(finish);
    gOutputChannels.store(ch);
    s = AQStart(q);
    my_syslog("AudioQueueStart err %d    zQueueOutput  %d\n", s, static_cast<int>(AQLogId(q)));
    if (s != kAQNoErr) {
        gOutputChannels.store(0);
        return fail(s);
    }
    // The handle is published only after the start succeeded, so the other functions never see a
    // half-opened output.
    zQueueOutput = q;
    return 0;
}

// ---- OutputSoundBlock ------------------------------------------------------------------
constexpr int kBlockBuffer = 200000;
// Held for a whole block: the resampler and both work buffers are shared by all callers of
// OutputSoundBlock.
std::mutex gBlockLock;
RESAMPLER_UNIT *gBlockResampler = nullptr;
std::vector<double> gBlockWork;
std::vector<int16_t> gBlockOut;

// ---- IMA ADPCM ------------------------------------------------------------------------
const int stepSizeTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Added to the step index after each nibble. The upper half repeats the lower because the sign bit
// does not affect the step: magnitudes 0 to 3 shrink it, 4 to 7 enlarge it.
const int indexAdjustTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
constexpr double statepos_clamp = 32767;
constexpr double stateneg_clamp = -32767;
std::mutex gImaLock;
// The decoder's state lasts from call to call, so a stream may be split anywhere between nibbles.
// There is only one state, and two streams decoded in turn would disturb each other.
int stateindex = 0;
double statepreviousValue = 0;
double step = 0;

// One nibble, IMA sign-magnitude: bit 3 is the sign, bits 0..2 the magnitude.
double DecodeNibbleLocked(int nibble) {
    nibble &= 15;
    // The half added to the magnitude puts the result in the middle of its step. With a previous
    // value of 0, index 8 and step 16, nibble 5 gives 16 * 0.25 * 5.5 = 22, and nibble 13 gives
    // -22. Both move the index by 6 to 14, where the next step is 28.
    const double magnitude = (nibble & 7) + 0.5;
    double v = statepreviousValue + ((nibble & 8) ? -1.0 : 1.0) * step * 0.25 * magnitude;
    v = std::clamp(v, stateneg_clamp, statepos_clamp);
    statepreviousValue = v;
    stateindex = std::clamp(stateindex + indexAdjustTable[nibble], 0, 88);
    step = stepSizeTable[stateindex];
    return v;
}

// ---- frequency snapshot ring -------------------------------------------------------------
std::mutex gFreqLock;
// The host's own memory: only the pointer is kept, so the buffer must stay valid until another one
// is set.
int16_t *frequencyBuffer = nullptr;
int frequencyBufferLength = 0;
std::vector<int16_t> frequencyCircularBuffer;
int frequencyBufferInputIndex = 0;

}  // namespace

// ---- exported: capture --------------------------------------------------------------------
void MySoundInputReadCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer, uint32_t packets) {
    auto *c = static_cast<CaptureStream *>(user);
    if (c == nullptr || buffer == nullptr) return;
    buffer->audioDataByteSize = c->framesPerBuffer * c->format.bytesPerFrame;
    // Each packet is one frame, so packets is a frame count. The other two limits keep the loop
    // inside the device's buffer and inside mixed.
    const uint32_t n = std::min({packets, buffer->audioDataBytesCapacity / 4, c->framesPerBuffer});
    const auto *f = static_cast<const int16_t *>(buffer->audioData);
    const bool stereo = numChannelsToReturn.load(std::memory_order_relaxed) == 2;
    int peak = 0;
    int out = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int l = f[2 * i], r = f[2 * i + 1];
        if (stereo) {
            c->mixed[static_cast<size_t>(out++)] = static_cast<int16_t>(l);
            c->mixed[static_cast<size_t>(out++)] = static_cast<int16_t>(r);
            peak = std::max({peak, l, r});
        } else {
            // Both values are widened to int first, so the sum cannot overflow: 32767 and 32767
            // give 32767, while -3 and 0 give -1.
            const int m = (l + r) / 2;  // truncates toward zero
            c->mixed[static_cast<size_t>(out++)] = static_cast<int16_t>(m);
            peak = std::max(peak, m);
        }
    }
    // If the host reads too slowly, the ring drops what does not fit; the capture itself goes on,
    // and the buffer is returned to the device either way.
    soundinputBuffer.Append(c->mixed.data(), out);
    soundVolume.store(peak, std::memory_order_relaxed);
    AQEnqueueBuffer(queue, buffer);
}

int StartSoundInput(uint32_t position) { return StartInput(StartKind::k44100, position, 0, 0, 0); }
int StartSoundInput48000(uint32_t position) { return StartInput(StartKind::k48000, position, 0, 0, 0); }
int StartSoundInputSampleRate(uint32_t position, uint32_t sampleRate, uint32_t channels, uint32_t bufferBytes) {
    return StartInput(StartKind::kRate, position, sampleRate, channels, bufferBytes);
}

int StopSoundInput(void) {
    std::lock_guard<std::mutex> g(gInputLock);
    return StopInputLocked();
}

int GetCurrentInputVolume(void) { return soundVolume.load(std::memory_order_relaxed); }

// Returns the number of samples copied without waiting for more. In stereo delivery they are
// interleaved, so a frame counts as two. The log line is written only when there was something to
// read.
int ReadSamplesFromInputBuffer(int maxSamples, int16_t *out) {
    if (out == nullptr) return 0;
    int count = std::min(soundinputBuffer.Available(), maxSamples);
    if (count < 1 || !soundinputBuffer.Exists()) return count < 1 ? count : 0;
    count = soundinputBuffer.Read(out, count);
    my_syslog("ReadSamplesFromInputBuffer %d", count);
    return count;
}

// Takes an index into the device table, while SetInputGain takes a position in the input list; the
// two are looked up by different functions.
uint8_t GetIfCanSetInputGain(int tableIndex) {
    std::string uid;
    if (!SoundDeviceUID(tableIndex, uid)) return 0;
    bool settable = false;
    AQCanSetInputGain(uid, &settable);
    return settable ? 1 : 0;
}

int SetInputGain(int position, double gain) {
    std::string uid;
    uint32_t id = 0;
    if (!SoundInputDevice(position, uid, id)) return -1;
    int s = AQSetInputGain(uid, static_cast<float>(gain));
    my_syslog("%d %g  AudioDeviceSetProperty %d", static_cast<int>(id), gain, s);
    return s;
}

// ---- exported: output -----------------------------------------------------------------------
void MyOutputCallback(void *user, struct AQQueue *queue, struct AQBuffer *buffer) {
    auto *o = static_cast<OutputStream *>(user);
    if (o == nullptr || buffer == nullptr) return;
    const uint32_t ch = o->format.channelsPerFrame;
    const uint32_t frames = std::min(o->framesPerBuffer, buffer->audioDataBytesCapacity / o->format.bytesPerFrame);
    buffer->audioDataByteSize = frames * o->format.bytesPerFrame;
    auto *dst = static_cast<int16_t *>(buffer->audioData);
    const int n = static_cast<int>(frames * ch);
    const double tone = sstvToneFrequency.load(std::memory_order_relaxed);
    OutputGeneratorFill gen = gGenerator.load();
    if (callAudioGeneratorForOutput.load(std::memory_order_relaxed) != 0 && gen != nullptr) {
        gen(frames, buffer);
    } else if (tone > 0) {
        // One phase step per frame; every channel of a frame plays the same value.
        const double inc = std::fmod(tone * 65536.0 / 44100.0, 65536.0);
        for (uint32_t i = 0; i < frames; ++i) {
            gTonePhase += inc;
            if (gTonePhase >= 65536.0) gTonePhase -= 65536.0;
            const int16_t v = cosTableTransmit[static_cast<int>(gTonePhase) & 0xFFFF];
            for (uint32_t c = 0; c < ch; ++c) dst[i * ch + c] = v;
        }
    } else {
        // Cleared first, so the part the ring cannot fill plays as silence.
        std::memset(dst, 0, static_cast<size_t>(n) * sizeof(int16_t));
        // Raised before the read and lowered after gRingEnd is stored; TarvikSoundOutputPending
        // relies on this order.
        gMovingRing.store(true);
        const int got = soundoutputBuffer.Read(dst, n);
        soundOutputIndexSinceImageStart.fetch_add(got, std::memory_order_relaxed);
        if (n > got) soundOutputIsDone.store(1, std::memory_order_relaxed);
        const uint64_t at = gFramesHanded.load(std::memory_order_relaxed);
        // Rounded up to whole frames: 5 samples in stereo end 3 frames after at. Trailing silence
        // is not included, as only samples from the ring move the mark.
        if (got > 0) gRingEnd.store(at + static_cast<uint64_t>((got + ch - 1) / ch));
        gMovingRing.store(false);
        // A partly filled buffer is still sent; only one without any ring samples is held.
        // Returning here also leaves gFramesHanded alone, since the device never gets these
        // frames. A held buffer does not come round again, so only a new start brings the output
        // back to normal.
        if (got == 0 && gFinishing.load(std::memory_order_acquire)) return;  // kept back: the device falls silent
    }
    gFramesHanded.fetch_add(frames, std::memory_order_release);
    AQEnqueueBuffer(queue, buffer);
}

int StartSoundOutput(uint32_t position, double volume) { return StartOutput(position, volume, false); }
int StartSoundOutputStereo(uint32_t position, double volume) { return StartOutput(position, volume, true); }

int setSoundOutputVolume(double volume) {
    std::lock_guard<std::mutex> g(gOutputLock);
    int s = AQSetVolume(zQueueOutput, static_cast<float>(volume));
    my_syslog("kAudioQueueParam_Volume %g   %d", volume, s);
    return s;
}

int StopSoundOutput(void) {
    std::lock_guard<std::mutex> g(gOutputLock);
    return StopOutputLocked();
}

// Does not wait for the end. With an output open the callback sees the flag at its next empty
// read; with none, the request is kept for the next start.
int TarvikFinishSoundOutput(void) {
    std::lock_guard<std::mutex> g(gOutputLock);
    if (zQueueOutput == nullptr)
        gFinishNext.store(true);
    else
        gFinishing.store(true, std::memory_order_release);
    return 0;
}

// Estimates in frames what is still to be heard: the ring's content plus what the device holds up
// to the last ring sample. In stereo, 2000 samples in the ring, an end at 44,100 and a played time
// of 43,000 give 1000 + 1100 = 2100.
int TarvikSoundOutputPending(void) {
    std::lock_guard<std::mutex> g(gOutputLock);
    if (zQueueOutput == nullptr) return 0;
    const uint32_t ch = std::max<uint32_t>(1, gOutput.format.channelsPerFrame);
    // In this order: a ring seen empty while the callback is still moving its last
    // samples shows as the flag, or else the flag's clearing shows the new end.
    const int inRing = soundoutputBuffer.Available();
    const bool moving = gMovingRing.load();
    const uint64_t end = gRingEnd.load();
    double played = 0;
    AQCurrentSampleTime(zQueueOutput, &played);
    const double handed = static_cast<double>(end) > played ? static_cast<double>(end) - played : 0.0;
    // The extra 1 keeps the result above zero while samples are between ring and buffer, so a
    // caller waiting for 0 does not stop too early.
    const double pending = inRing / static_cast<double>(ch) + handed + (moving ? 1 : 0);
    // Limited to 2e9 so that the conversion to int cannot overflow.
    return static_cast<int>(std::min(pending, 2e9));
}

// Creates the ring if needed, so samples can be queued before an output is started. Nothing is
// reported back when the ring is full and samples are dropped.
void SstvPlaySound(int count, const int16_t *samples) {
    if (count <= 0 || samples == nullptr || !soundoutputBuffer.Ensure()) return;
    soundoutputBuffer.Append(samples, count);
}

int OutputSoundBlock(int count, const uint8_t *bytes, uint32_t sampleRate) {
    // A count of -999 discards everything unread in the output ring. It is handled before the
    // other arguments are checked, so they may hold anything.
    if (count == -999) {
        soundoutputBuffer.Flush();
        return 0;
    }
    // Unlike SstvPlaySound, this call does not create the ring: until a start or a queued sample
    // has done so, it returns -1.
    if (sampleRate < 4000 || !soundoutputBuffer.Exists() || count < 0 || (count > 0 && bytes == nullptr)) return -1;
    std::lock_guard<std::mutex> g(gBlockLock);
    if (gBlockResampler == nullptr) {
        gBlockResampler = FractionalResamplerUnit_Init(1000000);
        if (gBlockResampler == nullptr) return -1;
        gBlockWork.assign(kBlockBuffer, 0.0);
        gBlockOut.assign(kBlockBuffer, 0);
    }
    const double ratio = sampleRate / 44100.0;
    // Sub-blocks small enough that neither buffer can overflow: count/ratio + 1 outputs.
    const int sub = static_cast<int>(std::max(1.0, std::min<double>(kBlockBuffer, (kBlockBuffer - 2) * ratio)));
    int produced = 0;
    for (int at = 0; at < count; at += sub) {
        const int n = std::min(sub, count - at);
        for (int i = 0; i < n; ++i) {
            const uint8_t *p = bytes + 2 * static_cast<size_t>(at + i);
            gBlockWork[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
        }
        int got = FractionalResamplerUnit_ResampleShortLength(gBlockResampler, n, gBlockWork.data(), gBlockOut.data(),
                                                              ratio, 1.0);
        // Counts what the ring accepted, so the total is lower than the resampler's output when
        // the ring is full.
        if (got > 0) produced += soundoutputBuffer.Append(gBlockOut.data(), got);
    }
    return produced;
}

void BuildCosineTable(void) { FillCosineTable(); }
void InitializeSoundOutputStuff(void) { FillCosineTable(); }

// ---- exported: helpers --------------------------------------------------------------------
double ImaAdpcmDecodeNibble(int nibble) {
    std::lock_guard<std::mutex> g(gImaLock);
    return DecodeNibbleLocked(nibble);
}

// Each byte yields two samples, so out needs room for 2 * byteCount of them. The limit on
// byteCount keeps that doubled return value within 32 bits. The lock is held for the whole block,
// so no other decoding call can change the state midway.
uint32_t ImaAdpcmDecodeBlock(uint32_t byteCount, const uint8_t *in, int16_t *out, double gain) {
    if (in == nullptr || out == nullptr || byteCount > 0x7FFFFFFFu) return 0;
    std::lock_guard<std::mutex> g(gImaLock);
    auto scaled = [gain](double v) {
        v *= gain;
        // Only a NaN differs from itself. It arises, for example, from an infinite gain times 0;
        // clamp would let it through, and converting it to an integer is undefined.
        if (!(v == v)) return int16_t{0};
        return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    };
    for (uint32_t i = 0; i < byteCount; ++i) {
        out[2 * static_cast<size_t>(i)] = scaled(DecodeNibbleLocked(in[i] & 15));  // low nibble first
        out[2 * static_cast<size_t>(i) + 1] = scaled(DecodeNibbleLocked(in[i] >> 4));
    }
    return 2 * byteCount;
}

int SetBufferingMemoryBlock(int16_t *hostBuffer, int length) {
    std::lock_guard<std::mutex> g(gFreqLock);
    frequencyBuffer = hostBuffer;
    frequencyBufferLength = length;
    frequencyBufferInputIndex = 0;
    try {
        frequencyCircularBuffer.assign(static_cast<size_t>(std::max(0, length)), 0);
    } catch (const std::bad_alloc &) {
        // After a failed allocation the length becomes 0, which makes the snapshot return early
        // instead of indexing an empty vector.
        frequencyCircularBuffer.clear();
        frequencyBufferLength = 0;
    }
    return 0;
}

int MakeFrequencyBufferSnapshot(void) {
    std::lock_guard<std::mutex> g(gFreqLock);
    const int len = frequencyBufferLength;
    if (len < 1 || frequencyBuffer == nullptr) return 0;
    // The copy starts one place after the input index and wraps: with length 4 and index 0 the
    // order is 1, 2, 3, 0. The lock keeps the host's buffer from being replaced during the copy.
    for (int k = 0; k < len; ++k)
        frequencyBuffer[k] = frequencyCircularBuffer[static_cast<size_t>((frequencyBufferInputIndex + 1 + k) % len)];
    return 0;
}

// ---- internal ---------------------------------------------------------------------------------
void SetOutputGenerator(OutputGeneratorFill fill) { gGenerator.store(fill); }
uint32_t SoundOutputChannels() { return gOutputChannels.load(); }

// The lock is held during the query so that the queue cannot be disposed of while it is being
// asked.
bool SoundOutputRunning() {
    std::lock_guard<std::mutex> g(gOutputLock);
    bool running = false;
    return zQueueOutput != nullptr && AQIsRunning(zQueueOutput, &running) == kAQNoErr && running;
}

// The step is stored as given, not looked up from the index, and applies to the next nibble only;
// after that the table value for the new index takes over.
void ImaAdpcmSetState(int index, double previousValue, double stepSize) {
    std::lock_guard<std::mutex> g(gImaLock);
    stateindex = std::clamp(index, 0, 88);
    statepreviousValue = std::clamp(previousValue, stateneg_clamp, statepos_clamp);
    step = stepSize;
}

// Needs no lock because the table is constant. Indices outside 0..88 give the first or last step,
// 7 or 32767.
int ImaAdpcmStepSize(int index) { return stepSizeTable[std::clamp(index, 0, 88)]; }

int ImaAdpcmIndex() {
    std::lock_guard<std::mutex> g(gImaLock);
    return stateindex;
}

double SoundInputSampleRate() {
    std::lock_guard<std::mutex> g(gInputLock);
    // The format outlives a stopped capture, so the handle decides: without an open queue the rate
    // is reported as 0.
    return vIzadeQueueIn1 != nullptr ? gCapture.format.sampleRate : 0.0;
}
