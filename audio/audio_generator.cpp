// Audio signal generator: 13 generators (sine, square, sawtooth, triangle, white
// and pink noise, pulse) and one sine sweep mixed into 44,100 Hz 16-bit output,
// driven by a parameter block the host keeps changing. Sums saturate; white noise
// is centred on zero; frequencies are held to 0.1..22,000 Hz everywhere so every
// table index stays inside the table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/audio_generator_internal.h"
#include "audio/mt19937.h"
#include "audio/sound_io.h"
#include "tarvik_audio.h"
#include "tarvik_frame.h"

// The block arrives as an untyped pointer and is cast, so a field that moved would still compile
// and be read from the wrong bytes. These asserts turn such a move into a build error.
static_assert(offsetof(AudioGeneratorBlock, sweepReverse) == 16);
static_assert(offsetof(AudioGeneratorBlock, sweepLog) == 24);
static_assert(offsetof(AudioGeneratorBlock, startFreqValue) == 32);
static_assert(offsetof(AudioGeneratorBlock, amplitudeRightValue) == 64);
static_assert(offsetof(AudioGeneratorBlock, enabled) == 1024);
static_assert(offsetof(AudioGeneratorBlock, genType) == 2048);
static_assert(offsetof(AudioGeneratorBlock, freq) == 3072);
static_assert(offsetof(AudioGeneratorBlock, phaseOffset) == 4096);
static_assert(offsetof(AudioGeneratorBlock, volL) == 5120);
static_assert(offsetof(AudioGeneratorBlock, volR) == 6144);
static_assert(sizeof(AudioGeneratorBlock) == TARVIK_GENERATOR_BLOCK_SIZE);

namespace {

// One period of the wave spans this many entries, and phases of the table waves are positions in 0
// up to, not including, 10,000. At 440 Hz each frame advances 440 * 0.226757 = 99.77 entries.
constexpr int kTable = 10000;
constexpr double kTableStep = 0.22675736961451248;  // 10000 / 44100
// The ramp runs from -32767 to 32767, a span of 65534 per period; at 441 Hz it climbs about 655
// per frame and wraps after about 100 frames.
constexpr double kSawStep = 1.486031746031746;      // 65534 / 44100
// A triangle covers the span twice per period, up and down, hence twice the sawtooth's step.
constexpr double kTriStep = 2.972063492063492;      // 131068 / 44100
// Upper limit on the frames one Sweep call writes; frames past it in a longer buffer hold only the
// other generators.
constexpr int kSweepFramesPerCall = 23000;

// Holds a sine, whatever its name says: entry 0 is 0 and entry 2500 is the positive peak.
double cosTable[kTable];
std::once_flag gTableOnce;

// Three leaky sums with different decay rates, added to a little of the raw input, give noise that
// weakens towards high frequencies. Each feedback factor is below 1, so the state stays bounded.
// With input held at 1 the result nears 294,000, far past 16 bits, which is why Noise limits it
// before converting to int.
struct Pink {
    double b0 = 0, b1 = 0, b2 = 0;
    double Next(double w) {
        b0 = 0.99765 * b0 + 0.099046 * w;
        b2 = 0.57 * b2 + 1.0526913 * w;
        b1 = 0.963 * b1 + 0.2965164 * w;
        return (0.1848 * w + b0 + b2 + b1) * 5570.56;
    }
};

// The generator's own copy of the block's sweep fields. Until a block has been copied these
// defaults apply, and with both amplitudes at 0 they are silent.
struct SweepSettings {
    int reverse = 0, log = 0;
    double start = 100, end = 1000, rate = 100, ampL = 0, ampR = 0;
};

// Everything the output callback changes, under one lock taken once per buffer.
struct Generator {
    // Guards the fields below, not the parameter block, which the host writes without it. Mix
    // expects its caller to hold it.
    std::mutex lock;
    // The unit depends on the wave: a table position for sine, square and pulse, a sample value
    // for sawtooth and triangle. Each wave function brings the number into its own range first, so
    // a change of type on a running generator cannot leave it out of bounds.
    double phase[TARVIK_GENERATOR_COUNT] = {};
    // 1 means rising; only the triangle uses it. The list must grow with the generator count, as
    // elements without an initialiser would start at 0, falling.
    uint32_t direction[TARVIK_GENERATOR_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    Pink pink;
    Mt19937 random;
    SweepSettings sweep;
    double sweepPhase = 0, sweepFreq = 100;
    // 0 runs from the start frequency to the end frequency, 1 runs back.
    uint32_t sweepDirection = 0;
};

Generator gen;
// Atomics, because SetSweepEnabled and GetOneShotSweepDone touch them without gen.lock while the
// output may be inside Sweep.
std::atomic<int> sweepEnabled{0}, oneShotActive{0}, oneShotDone{0};
// The host owns the block. Quitting leaves this pointer set, so the block has to outlive later
// fills too, not just the thread.
std::atomic<AudioGeneratorBlock *> sharedBasePtr{nullptr};
std::atomic<int> run_audiogenerator{0};
// Serialises creating and quitting, so a start and a join of gThread cannot overlap.
std::mutex gThreadLock;
std::thread gThread;

// The process-wide generator behind genrand / sgenrand and InsertNoise.
std::mutex gRandomLock;
// Separate from gen.random, so seeding or drawing here does not disturb the output's noise.
Mt19937 gRandom;
Pink gInsertPink;

void BuildTable() {
    std::call_once(gTableOnce, [] {
        // The factor is 2 * pi / 10000, so i = 2500 gives sin(pi / 2) * 32767 = 32767.
        for (int i = 0; i < kTable; ++i) cosTable[i] = std::sin(i * 0.00062831854) * 32767.0;
    });
}

inline int16_t Sat(double v) {
    // Written as a negated comparison so that NaN, which fails every ordering test, also lands
    // here.
    if (!(v > -32768.0)) return v != v ? 0 : -32768;  // NaN gives 0
    if (v > 32767.0) return 32767;
    // Both limits have been tested, so the conversion to int32 is defined; it drops the fraction
    // towards zero.
    return static_cast<int16_t>(static_cast<int32_t>(v));
}
// The addend loses its fraction first, then the sum saturates: 30000 + 5000.7 becomes 35000 and is
// stored as 32767. Saturation happens at each addition, not once at the end of the mix.
inline void Add(int16_t &sample, double v) { sample = Sat(static_cast<double>(sample) + std::trunc(v)); }
inline void AddInt(int16_t &sample, int v) { sample = static_cast<int16_t>(std::clamp(sample + v, -32768, 32767)); }

// Takes the entry at or below the position, without interpolation: 99.77 reads entry 99. The range
// test is the last guard on the index.
inline double TableAt(double p) {
    int i = static_cast<int>(p);
    if (i < 0 || i >= kTable) i = 0;
    return cosTable[i];
}

inline double WrapTable(double p) {
    // The negated form sends NaN into the repair branch as well.
    if (!(p >= 0 && p < kTable)) {
        p = std::fmod(p, static_cast<double>(kTable));
        // fmod keeps the sign of its argument, so -2500 stays -2500 and becomes 7500 here.
        if (p < 0) p += kTable;
        // Adding 10000 to a tiny negative number can round to exactly 10000, one past the table;
        // NaN from an infinite input ends here too.
        if (!(p >= 0 && p < kTable)) p = 0;
    }
    return p;
}

// A NaN or infinite gain counts as silence; finite ones, negative included, pass unchanged.
double Gain(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

namespace audiogen {

// The upper limit also bounds the step: 22000 * 0.226757 is about 4989 entries, less than one
// table length, so the wave loops can wrap with a single subtraction.
double ClampFrequency(double f) {
    if (!(f >= 0.1)) return 0.1;  // also NaN
    return f > 22000 ? 22000 : f;
}

double ClampPhaseOffset(double d) {
    // NaN has to go first, since the comparisons inside clamp would let it through.
    if (d != d) return 0;
    return std::clamp(d, -360.0, 360.0);
}

// Adds one table wave to the stereo buffer: kind 0 is a sine, 1 a square, anything else a pulse.
// The phase offset is added for the length of the call and taken off before the phase is stored,
// so changing it between buffers shifts the wave once and does not pile up.
void Sine(int16_t *b, int64_t frames, double *phase, double freq, double gl, double gr, double deg, int kind) {
    BuildTable();
    const double inc = ClampFrequency(freq) * kTableStep;
    // 10000 / 360 entries per degree, so 90 degrees is 2500 entries.
    const double off = ClampPhaseOffset(deg) * 27.77777777777778;
    double p = WrapTable(WrapTable(*phase) + off);
    gl = Gain(gl);
    gr = Gain(gr);
    for (int64_t i = 0; i < frames; ++i) {
        p += inc;
        bool wrapped = false;
        if (p >= kTable) {
            p -= kTable;
            wrapped = true;
        }
        double s;
        if (kind == 0) {
            s = TableAt(p);
        } else if (kind == 1) {
            // The square takes its sign from the sine. Entry 0 is exactly 0 and belongs to the low
            // half.
            s = TableAt(p) <= 0 ? -32767.0 : 32767.0;
        } else {
            // One low sample per period, on the frame where the phase wraps, and high otherwise;
            // at 441 Hz that is about one frame in 100.
            s = wrapped ? -32767.0 : 32767.0;
        }
        Add(b[2 * i], s * gl);
        Add(b[2 * i + 1], s * gr);
    }
    *phase = WrapTable(p - off);
}

// The stored state is the ramp's own sample value without the offset, so there is no table to look
// up.
void Sawtooth(int16_t *b, int64_t frames, double *value, double freq, double gl, double gr, double deg) {
    const double inc = ClampFrequency(freq) * kSawStep;
    // 65534 / 360 per degree. The offset is at most one full span either way, so the wrapping
    // loops that follow run only a few times.
    const double off = ClampPhaseOffset(deg) * 182.0388888888889;
    // A state that is not finite restarts at 0; otherwise those loops might not end.
    double x = std::isfinite(*value) ? std::clamp(*value, -32767.0, 32767.0) : 0.0;
    x += off;
    while (x >= 32767) x -= 65534;
    while (x < -32767) x += 65534;
    gl = Gain(gl);
    gr = Gain(gr);
    for (int64_t i = 0; i < frames; ++i) {
        x += inc;
        if (x >= 32767) x -= 65534;
        // The ramp rises but is written negated. NegateInto turns it over again for the output,
        // while buffers filled through InsertSawtooth keep the falling form.
        Add(b[2 * i], -x * gl);
        Add(b[2 * i + 1], -x * gr);
    }
    // Takes the offset off again so that the stored value is the bare ramp.
    x -= off;
    while (x >= 32767) x -= 65534;
    while (x < -32767) x += 65534;
    *value = x;
}

// The state needs a direction besides the value, because each level occurs once on the way up and
// once on the way down.
void Triangle(int16_t *b, int64_t frames, double *value, uint32_t *direction, double freq, double gl, double gr,
              double deg) {
    const double inc = ClampFrequency(freq) * kTriStep;
    const double off = ClampPhaseOffset(deg) * 364.0777777777778;
    double x = std::isfinite(*value) ? std::clamp(*value, -32767.0, 32767.0) : 0.0;
    // Reduced to 0 or 1, since the code below flips it with 1 - dir.
    uint32_t dir = *direction ? 1 : 0;
    // The offset moves along the triangle as if it were time.
    auto move = [&](double amount) {
        // Whole periods change nothing, so only the remainder is walked.
        double left = std::fmod(std::fabs(amount), 131068.0);
        const bool forward = amount >= 0;
        // Moving back in time means walking with the direction reversed; it is reversed again when
        // the walk is done.
        uint32_t d = forward ? dir : 1 - dir;
        while (left > 0) {
            // Distance to the next turning point. With 90 degrees from x = 0 rising, left is 32767
            // and room is 32767, so x lands on the peak with nothing left and the direction turns
            // to falling.
            const double room = d ? 32767 - x : x + 32767;
            if (left < room) {
                x += d ? left : -left;
                left = 0;
            } else {
                x = d ? 32767 : -32767;
                left -= room;
                d = 1 - d;
            }
        }
        dir = forward ? d : 1 - d;
    };
    move(off);
    gl = Gain(gl);
    gr = Gain(gr);
    for (int64_t i = 0; i < frames; ++i) {
        if (dir) {
            x += inc;
            if (x >= 32767) {
                // Folds the overshoot back: 33000 becomes 32534. The largest step, about 65,385,
                // is below the 65,534 span, so one fold per frame is enough.
                x = 65534 - x;
                dir = 0;
            }
        } else {
            x -= inc;
            if (x <= -32767) {
                x = -65534 - x;
                dir = 1;
            }
        }
        Add(b[2 * i], x * gl);
        Add(b[2 * i + 1], x * gr);
    }
    // Walks the same distance back, so the caller's value and direction are stored without the
    // offset.
    move(-off);
    *value = x;
    *direction = dir;
}

// The random source and filter state come from the caller, which must hold the lock that guards
// them: gen.lock for the output, gRandomLock for InsertNoise.
template <class Draw>
void Noise(int16_t *b, int64_t frames, bool pink, double gl, double gr, Draw draw, Pink &state) {
    gl = Gain(gl);
    gr = Gain(gr);
    for (int64_t i = 0; i < frames; ++i) {
        if (pink) {
            // Maps the low 16 bits to -1 up to just under 1: 0 gives -1, 32768 gives 0. One draw
            // serves both channels, so pink noise differs between them only by gain.
            const double w = static_cast<double>(draw() & 0xFFFFu) / 32768.0 - 1.0;
            const double y = state.Next(w);
            for (int c = 0; c < 2; ++c) {
                double v = std::trunc(y * (c == 0 ? gl : gr));
                // The limit must come before the cast, as the filter's output can exceed what the
                // sample range allows many times over.
                if (v > 32767) v = 32767;
                if (v < -32766) v = -32767;
                AddInt(b[2 * i + c], static_cast<int>(v));
            }
        } else {
            // Centred: the 15-bit draw minus its mean.
            Add(b[2 * i], (static_cast<double>(draw() & 0x7FFFu) - 16383.5) * gl);
            // A second draw, so the white noise in the two channels is independent. Values span
            // -16383.5 to 16383.5 before the gain.
            Add(b[2 * i + 1], (static_cast<double>(draw() & 0x7FFFu) - 16383.5) * gr);
        }
    }
}

// Adds a sine whose frequency moves a little after every frame. Phase, frequency and direction
// live with the caller, so a sweep carries on across buffers. It runs only while sweepEnabled is
// set, for InsertSweepSine as well as for the output.
void Sweep(int16_t *b, int64_t frames, double *phase, double *frequency, uint32_t *direction, double start,
           double end, double rate, double ampL, double ampR, int reverse, int logSweep) {
    BuildTable();
    frames = std::min<int64_t>(frames, kSweepFramesPerCall);
    start = ClampFrequency(start);
    end = ClampFrequency(end);
    // Only the size of the rate counts; whether the frequency rises or falls follows from start
    // and end.
    rate = std::isfinite(rate) ? std::fabs(rate) : 0.0;
    ampL = Gain(ampL);
    ampR = Gain(ampR);
    double p = WrapTable(*phase);
    double f = ClampFrequency(*frequency);
    uint32_t dir = *direction ? 1 : 0;
    double step = 0;
    auto stopOneShot = [] {
        if (oneShotActive.load()) {
            // Switched off before done is raised, so whoever sees the one-shot done also finds
            // that the sweep was stopped.
            sweepEnabled.store(0);
            oneShotDone.store(1);
            oneShotActive.store(0);
        }
    };
    for (int64_t i = 0; i < frames; ++i) {
        // Tested per frame, so a switch-off, also by stopOneShot below, takes effect on the next
        // frame.
        if (!sweepEnabled.load(std::memory_order_relaxed)) break;
        p = WrapTable(p + f * kTableStep);
        const double s = TableAt(p);
        Add(b[2 * i], s * ampL);
        Add(b[2 * i + 1], s * ampR);
        // Linear: rate / 44100 per frame, so a rate of 100 moves 100 Hz in one second.
        // Logarithmic: the step is proportional to the current frequency, so it grows as the
        // frequency does.
        step = logSweep ? rate * 1.0525396825396826e-08 * (f > 1 ? f : 1.0) : rate * 2.2675736961451248e-05;
        if (dir == 0) {
            // Heads for the end from either side: 100 to 1000 adds the step, 1000 to 100 subtracts
            // it.
            f += end <= start ? -step : step;
            const bool beyond = end <= start ? f < end : f > end;
            if (beyond) {
                if (reverse) {
                    // With reverse on, the end is only the turning point; a one-shot finishes
                    // after the way back.
                    dir = 1;
                } else {
                    f = start;
                    stopOneShot();
                }
            }
        } else {
            f += start <= end ? -step : step;
            const bool beyond = start <= end ? f < start : f > start;
            if (beyond) {
                dir = 0;
                if (!reverse) f = end;
                stopOneShot();
            }
        }
        // A step may leave the allowed range, and the next phase increment relies on it.
        f = ClampFrequency(f);
    }
    *phase = p;
    *frequency = f;
    *direction = dir;
}

// Stereo fill of the generator into b (2 * frames values), before the negation.
void Mix(int16_t *b, int64_t frames, int64_t sweepFrames) {
    // The waves add to what is there, so the buffer must start at zero; it is also the silence
    // left by the early return.
    std::memset(b, 0, static_cast<size_t>(frames) * 2 * sizeof(int16_t));
    AudioGeneratorBlock *blk = sharedBasePtr.load(std::memory_order_acquire);
    int active = 0;
    if (blk) {
        for (int i = 0; i < TARVIK_GENERATOR_COUNT; ++i) {
            // Clamp and write back.
            const double f = ClampFrequency(blk->freq[i]);
            // Written back so the host sees the value in use, and only when it differs, to avoid
            // needless stores into a block the host also writes.
            if (f != blk->freq[i]) blk->freq[i] = f;
            const double d = ClampPhaseOffset(blk->phaseOffset[i]);
            if (d != blk->phaseOffset[i]) blk->phaseOffset[i] = d;
            if (blk->enabled[i] > 0) ++active;
        }
    }
    const int sweepOn = sweepEnabled.load() ? 1 : 0;
    if (active + sweepOn == 0) return;
    // Equal shares: with two generators and the sweep active each gets 1/3, so gains up to 1 do
    // not sum past full scale.
    const double g = 1.0 / (active + sweepOn);
    if (blk) {
        for (int i = 0; i < TARVIK_GENERATOR_COUNT; ++i) {
            if (blk->enabled[i] <= 0) continue;
            // Read afresh from the block; a value the host changed since the first loop is clamped
            // again inside the wave functions.
            const double f = blk->freq[i], d = blk->phaseOffset[i];
            const double vl = Gain(blk->volL[i]) * g, vr = Gain(blk->volR[i]) * g;
            switch (blk->genType[i]) {
                case 0: Sine(b, frames, &gen.phase[i], f, vl, vr, d, 0); break;
                case 1: Sine(b, frames, &gen.phase[i], f, vl, vr, d, 1); break;
                case 2: Sawtooth(b, frames, &gen.phase[i], f, vl, vr, d); break;
                case 3: Triangle(b, frames, &gen.phase[i], &gen.direction[i], f, vl, vr, d); break;
                case 4: Noise(b, frames, false, vl, vr, [] { return gen.random.Next(); }, gen.pink); break;
                case 5: Noise(b, frames, true, vl, vr, [] { return gen.random.Next(); }, gen.pink); break;
                case 6: Sine(b, frames, &gen.phase[i], f, vl, vr, 0.0, 2); break;
                // An unknown type adds nothing but has been counted in the share above.
                default: break;
            }
        }
    }
    if (sweepOn) {
        const SweepSettings &s = gen.sweep;
        Sweep(b, std::min(frames, sweepFrames), &gen.sweepPhase, &gen.sweepFreq, &gen.sweepDirection, s.start, s.end,
              s.rate, s.ampL * g, s.ampR * g, s.reverse, s.log);
    }
}

// Under the lock from the load of the block on: a copy from a block since replaced can
// never land after the copy from its successor.
void CopySweepSettings() {
    std::lock_guard<std::mutex> l(gen.lock);
    AudioGeneratorBlock *blk = sharedBasePtr.load(std::memory_order_acquire);
    // Without a block the previous settings stay.
    if (!blk) return;
    SweepSettings s;
    s.reverse = blk->sweepReverse;
    s.log = blk->sweepLog;
    s.start = blk->startFreqValue;
    s.end = blk->endFreqValue;
    s.rate = blk->rateValue;
    s.ampL = blk->amplitudeLeftValue;
    s.ampR = blk->amplitudeRightValue;
    gen.sweep = s;
}

}  // namespace audiogen

namespace {

// Works in place: both samples of a frame are read before either is written, and the mono index
// never runs ahead of the read position.
void NegateInto(const int16_t *stereo, int64_t frames, int channels, int16_t *out) {
    for (int64_t i = 0; i < frames; ++i) {
        // 32768 does not fit in 16 bits, so -32768 is kept as it is.
        const int l = stereo[2 * i] == -32768 ? -32768 : -stereo[2 * i];
        const int r = stereo[2 * i + 1] == -32768 ? -32768 : -stereo[2 * i + 1];
        if (channels == 2) {
            out[2 * i] = static_cast<int16_t>(l);
            out[2 * i + 1] = static_cast<int16_t>(r);
        } else {
            out[i] = static_cast<int16_t>((l + r) / 2);
        }
    }
}

void OutputFill(uint32_t frames, AQBufferRef buffer) {
    if (buffer == nullptr || frames == 0) return;
    // The channel count follows from the size: 4000 frames in 16,000 bytes are 2 channels, in
    // 8,000 bytes 1.
    const uint32_t channels = buffer->audioDataByteSize / (frames * 2u);
    FillFromAudioGeneratorChannels(static_cast<int32_t>(frames), channels == 1 ? 1 : 2,
                                   static_cast<int16_t *>(buffer->audioData));
}

void Task() {
    // Polled once per 10 ms sleep, so quitting waits about that long for the thread.
    while (run_audiogenerator.load() != 0) {
        audiogen::CopySweepSettings();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

extern "C" {

void AudioGeneratorBuildCosineTable(void) { BuildTable(); }

// May be called again with another block: the pointer is swapped and a thread already running goes
// on with the new one.
void CreateAudioGeneratorBackgroundThread(void *parameterBlock) {
    if (parameterBlock == nullptr) {
        my_syslog("CreateAudioGeneratorBackgroundThread: no parameter block");
        return;
    }
    BuildTable();
    std::lock_guard<std::mutex> l(gThreadLock);
    sharedBasePtr.store(static_cast<AudioGeneratorBlock *>(parameterBlock), std::memory_order_release);
    // Copied at once, so the first buffer need not wait for the thread's first round.
    audiogen::CopySweepSettings();
    if (!gThread.joinable()) {
        // Must be set before the thread starts, or Task could see 0 and return immediately.
        run_audiogenerator.store(1);
        try {
            gThread = std::thread(Task);
        } catch (...) {
            run_audiogenerator.store(0);
            my_syslog("CreateAudioGeneratorBackgroundThread: no thread");
        }
    }
    // The fill function is in place before the flag that calls for it goes up.
    SetOutputGenerator(OutputFill);
    callAudioGeneratorForOutput.store(1);
}

int QuitAudioGeneratorStuff(void) {
    std::lock_guard<std::mutex> l(gThreadLock);
    run_audiogenerator.store(0);
    // Joining under gThreadLock cannot deadlock, since Task does not take that lock. Afterwards
    // gThread is no longer joinable and a later create can start a new one.
    if (gThread.joinable()) gThread.join();
    // The general output plays its ring again (SSTV, CW, IQ playback, the host).
    callAudioGeneratorForOutput.store(0);
    return 0;
}

void FillFromAudioGenerator(int32_t frames, int16_t *buffer) {
    if (frames <= 0 || buffer == nullptr) return;
    BuildTable();
    std::lock_guard<std::mutex> l(gen.lock);
    audiogen::Mix(buffer, frames, kSweepFramesPerCall);
    NegateInto(buffer, frames, 2, buffer);
}

void FillFromAudioGeneratorChannels(int32_t frames, int32_t channels, int16_t *buffer) {
    if (frames <= 0 || buffer == nullptr || (channels != 1 && channels != 2)) return;
    // Returns before the lock below is taken; the stereo function locks gen.lock itself, and a
    // std::mutex must not be locked twice by one thread.
    if (channels == 2) {
        FillFromAudioGenerator(frames, buffer);
        return;
    }
    BuildTable();
    std::lock_guard<std::mutex> l(gen.lock);
    int16_t scratch[2 * 2048];
    // Mono is mixed as stereo in pieces of at most 2048 frames: 5000 frames make 2048, 2048 and
    // 904. The lock spans the pieces, so a SyncPhases cannot fall between them.
    for (int32_t at = 0; at < frames; at += 2048) {
        const int32_t n = std::min<int32_t>(2048, frames - at);
        audiogen::Mix(scratch, n, n);
        NegateInto(scratch, n, 1, buffer + at);
    }
}

int SyncPhases(void) {
    std::lock_guard<std::mutex> l(gen.lock);
    // Zeroed under the lock, so the generators restart together at a buffer boundary. The sweep's
    // frequency is kept.
    for (double &p : gen.phase) p = 0;
    gen.sweepPhase = 0;
    return 0;
}

// Does not rewind: a sweep switched on again continues from its last frequency.
// TriggerOneShotSweep is the call that goes back to the start.
int SetSweepEnabled(uint32_t flag) {
    sweepEnabled.store(flag ? 1 : 0);
    return 0;
}

int TriggerOneShotSweep(void) {
    // Held until the sweep is enabled, so a fill sees either none or all of this setup.
    std::lock_guard<std::mutex> l(gen.lock);
    oneShotActive.store(1);
    oneShotDone.store(0);
    AudioGeneratorBlock *blk = sharedBasePtr.load(std::memory_order_acquire);
    // Taken from the block itself, since the copy in gen.sweep can be one thread round old.
    gen.sweepFreq = audiogen::ClampFrequency(blk ? blk->startFreqValue : gen.sweep.start);
    gen.sweepDirection = 0;
    sweepEnabled.store(1);
    return 0;
}

// Stays 1 until the next trigger.
int GetOneShotSweepDone(void) { return oneShotDone.load(); }

// In the Insert functions values counts single samples, so 2048 values are 1024 stereo frames and
// an odd last one is untouched. The caller owns the phase, so no lock is needed here.
void InsertSine(int16_t *buffer, int64_t values, double *phase, double freq, double gainL, double gainR,
                double phaseDegrees) {
    if (!buffer || !phase || values < 2) return;
    audiogen::Sine(buffer, values / 2, phase, freq, gainL, gainR, phaseDegrees, 0);
}

void InsertSquare(int16_t *buffer, int64_t values, double *phase, double freq, double gainL, double gainR,
                  double phaseDegrees) {
    if (!buffer || !phase || values < 2) return;
    audiogen::Sine(buffer, values / 2, phase, freq, gainL, gainR, phaseDegrees, 1);
}

void InsertPulse(int16_t *buffer, int64_t values, double *phase, double freq, double gainL, double gainR,
                 double phaseDegrees) {
    if (!buffer || !phase || values < 2) return;
    audiogen::Sine(buffer, values / 2, phase, freq, gainL, gainR, phaseDegrees, 2);
}

void InsertSawtooth(int16_t *buffer, int64_t values, double *value, double freq, double gainL, double gainR,
                    double phaseDegrees) {
    if (!buffer || !value || values < 2) return;
    audiogen::Sawtooth(buffer, values / 2, value, freq, gainL, gainR, phaseDegrees);
}

void InsertTriangle(int16_t *buffer, int64_t values, double *value, uint32_t *direction, double freq, double gainL,
                    double gainR, double phaseDegrees) {
    if (!buffer || !value || !direction || values < 2) return;
    audiogen::Triangle(buffer, values / 2, value, direction, freq, gainL, gainR, phaseDegrees);
}

// Type 1 is pink, any other value white. The lock covers the whole run because both the random
// source and the pink filter are shared by callers.
void InsertNoise(int16_t *buffer, int64_t values, int64_t type, double gainL, double gainR) {
    if (!buffer || values < 2) return;
    std::lock_guard<std::mutex> l(gRandomLock);
    audiogen::Noise(buffer, values / 2, type == 1, gainL, gainR, [] { return gRandom.Next(); }, gInsertPink);
}

void InsertSweepSine(int16_t *buffer, int32_t values, double *phase, double *frequency, uint32_t *direction,
                     double start, double end, double rate, double ampL, double ampR) {
    if (!buffer || !phase || !frequency || !direction || values < 2) return;
    int reverse, logSweep;
    {
        // Reverse and log are not parameters but come from the current sweep settings; the lock is
        // released before the samples are computed.
        std::lock_guard<std::mutex> l(gen.lock);
        reverse = gen.sweep.reverse;
        logSweep = gen.sweep.log;
    }
    audiogen::Sweep(buffer, values / 2, phase, frequency, direction, start, end, rate, ampL, ampR, reverse,
                    logSweep);
}

uint64_t genrand(void) {
    std::lock_guard<std::mutex> l(gRandomLock);
    return gRandom.Next();
}

// InsertNoise draws from the same source, so seeding affects its noise too.
void sgenrand(uint32_t seed) {
    std::lock_guard<std::mutex> l(gRandomLock);
    gRandom.Seed(seed);
}

}  // extern "C"
