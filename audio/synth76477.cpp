// SN76477-style sound synthesizer: per sound a VCO modulated by a super-low-frequency
// oscillator and a second LFO, filtered or binary noise, a product mixer, an envelope
// (continuous, gated, or retriggered by an oscillator), fades, and a stop countdown.
// The host's boards hold the records; one output mixes every active sound.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "audio/mt19937.h"
#include "audio/playback_queue.h"
#include "tarvik_audio.h"
#include "tarvik_frame.h"

// Record steps through host memory in strides of TARVIK_SYNTH_RECORD_SIZE, so a struct of another
// size would misplace every record after the first. Inserting or resizing a field shifts the
// offsets below and stops the build here.
static_assert(sizeof(Sound76477) == TARVIK_SYNTH_RECORD_SIZE);
static_assert(offsetof(Sound76477, trigger) == 264);
static_assert(offsetof(Sound76477, stopRequest) == 280);
static_assert(offsetof(Sound76477, vcoFreq) == 312);
static_assert(offsetof(Sound76477, slfModulatesVco) == 344);
static_assert(offsetof(Sound76477, lfoModulatesVco) == 364);
static_assert(offsetof(Sound76477, mixNoise) == 388);
static_assert(offsetof(Sound76477, vcoPhase) == 392);
static_assert(offsetof(Sound76477, modulatedFreq) == 428);
static_assert(offsetof(Sound76477, attackMs) == 440);
static_assert(offsetof(Sound76477, envMode) == 456);
static_assert(offsetof(Sound76477, envSamples) == 472);
static_assert(offsetof(Sound76477, stopCountdown) == 488);
static_assert(offsetof(Sound76477, expVcoMod) == 492);
static_assert(offsetof(Sound76477, expEnvelope) == 504);
static_assert(offsetof(Sound76477, fadeOut) == 520);
static_assert(offsetof(Sound76477, fadeIn) == 528);

namespace {

constexpr int kTable = 100000;
// Table units per sample for each hertz: 1000 Hz advances a phase by about 2267.6 a sample, one
// cycle in 44.1 samples.
constexpr float kPhaseStep = 2.2675736f;  // 100000 / 44100
// Also the length of gMix, so MyCallback must never mix more frames than this.
constexpr int kFrames = 8000;
constexpr int kRecordsPerBoard = TARVIK_SYNTH_BANKS * TARVIK_SYNTH_SOUNDS;

float oscTable[kTable];
std::once_flag gTableOnce;

std::atomic<uint8_t *> gBoards{nullptr};
// Zero while Init76477 rewrites the records, and raised again only when they are ready.
std::atomic<int> gBoardCount{0};
// Serialises start and stop, which replace gQueue; the callback uses the queue it is handed and
// does not take this lock.
std::mutex gQueueLock;
AQQueueRef gQueue = nullptr;
std::atomic<int> gRunning{0};
float gMix[kFrames];

// Each thread that generates draws from its own generator: the output callback and
// a host calling GenerateSamples never share state.
thread_local Mt19937 tRandom;

// Fills one cycle of a negated sine: entry 0 is 0, entry 25,000 is -1. Each entry point that may
// need the table calls this; call_once makes later calls cheap and concurrent ones wait.
void BuildTable() {
    std::call_once(gTableOnce, [] {
        for (int i = 0; i < kTable; ++i) oscTable[i] = static_cast<float>(-std::sin(i * 6.283185307179587e-5));
    });
}

float ClampOsc(float f) {
    if (!(f >= 0)) return 0;  // also NaN
    return f > 20000 ? 20000 : f;
}

// Advances a phase 0..100,000; returns true when it wrapped.
inline bool Advance(float &phase, float step) {
    phase += step;
    if (phase >= kTable) {
        phase -= kTable;
        // One subtraction is enough for steps from ClampOsc, at most about 45,351. The fmod covers
        // a phase that was already far out of range in the host's record.
        if (!(phase >= 0 && phase < kTable)) phase = std::fmod(std::fabs(phase), static_cast<float>(kTable));
        return true;
    }
    // A negative or NaN phase restarts at 0 and does not count as a wrap.
    if (!(phase >= 0)) phase = 0;
    return false;
}

// Wave 0 is the table, 1 a triangle, 2 a ramp from 0 to 1, 3 a square of 1 and 0. The triangle
// gives -1 at phase 0, 0 at 25,000, 1 at 50,000 and 0 again at 75,000.
inline float LfoValue(int wave, float p) {
    switch (wave) {
        case 0: return oscTable[std::clamp(static_cast<int>(p), 0, kTable - 1)];
        case 1: return p < 50000 ? p * 4e-5f - 1 : 3 - p * 4e-5f;
        case 2: return p * 1e-5f;
        case 3: return p < 50000 ? 1.0f : 0.0f;
        default: return 0;
    }
}

// Same shapes as LfoValue except that duty sets the high part of the square: 0.25 keeps it at 1
// for phases below 25,000.
inline float VcoValue(int wave, float p, float duty) {
    switch (wave) {
        case 0: return oscTable[std::clamp(static_cast<int>(p), 0, kTable - 1)];
        case 1: return p < 50000 ? p * 4e-5f - 1 : 3 - p * 4e-5f;
        case 2: return p * 1e-5f;
        case 3: return p < duty * 100000.0f ? 1.0f : 0.0f;
        default: return 0;  // undefined waveforms are silent
    }
}

inline float EnvSamples(float ms) {
    // 10 ms becomes 441 samples. The minimum of 1 also keeps the divisions by the floored length
    // from dividing by zero.
    const float s = ms * 44.1f;
    return std::isfinite(s) && s > 1 ? s : 1.0f;  // every phase lasts at least one sample
}

// Share of the remaining distance kept per sample. After the full length e^-5 is left, so an
// exponential phase covers about 99.3% of its way.
inline float Coefficient(float samples) { return std::exp(-5.0f / samples); }

// The phase an oscillator-synchronised mode watches.
inline float WatchedPhase(const Sound76477 &r) {
    switch (r.envMode) {
        case 2: case 3: return r.vcoPhase;
        case 4: case 5: return r.slfPhase;
        default: return r.lfoPhase;
    }
}

// One envelope step; returns the level to apply (0 while waiting).
float Envelope(Sound76477 &r, bool &becameInactive) {
    const bool lin = r.expEnvelope == 0;
    switch (r.envState) {
        case 0:
            // Mode 1 waits for the gate. Even modes start in the first half of the watched cycle.
            // Modes 3, 5 and 7 also need two wraps since the last attack began, so a short
            // envelope sounds on every second cycle.
            if (r.envMode == 1) {
                if (r.gate) {
                    r.gate = 0;
                    r.envState = 1;
                }
            } else if (WatchedPhase(r) < 50000 && ((r.envMode & 1) == 0 || r.cycleCount >= 2)) {
                r.envState = 1;
            }
            return 0;
        // Setup takes one silent sample. Clearing cycleCount here starts the count for the next
        // attack of the odd modes.
        case 1: {
            r.cycleCount = 0;
            r.envSamples = EnvSamples(r.attackMs);
            r.envLevel = 0;
            r.envStep = lin ? 1.0f / std::floor(r.envSamples) : Coefficient(r.envSamples);
            r.envState = 2;
            return 0;
        }
        case 2: {
            r.envSamples -= 1;
            if (lin)
                r.envLevel += r.envStep;
            else
                r.envLevel = (1 - r.envStep) * (1 - r.envLevel) + r.envLevel;
            r.envLevel = std::min(r.envLevel, 1.0f);
            const float level = r.envLevel;
            if (r.envSamples <= 0) {
                r.envSamples = EnvSamples(r.decayMs);
                // The linear step is negative for a sustain below 1: with sustain 0.9 and 441
                // samples it is -0.1 / 441.
                r.envStep = lin ? (r.sustain - 1) / std::floor(r.envSamples) : Coefficient(r.envSamples);
                r.envState = 3;
            }
            return level;
        }
        case 3: {
            r.envSamples -= 1;
            if (lin)
                r.envLevel += r.envStep;
            else
                r.envLevel += (1 - r.envStep) * (r.sustain - r.envLevel);
            r.envLevel = std::max(r.envLevel, 0.0f);
            const float level = r.envLevel;
            if (r.envSamples <= 0) {
                // Snaps to sustain because the exponential curve stops slightly short of it.
                r.envLevel = r.sustain;
                r.envState = 4;
            }
            return level;
        }
        case 4: {
            const float level = r.envLevel;
            // Mode 1 holds until a release arrives; the others hold until the watched phase is in
            // its second half, and leave at once if the attack and decay already ran past that
            // point.
            if (r.envMode == 1) {
                if (r.releaseFlag) {
                    r.releaseFlag = 0;
                    r.envState = 5;
                }
            } else if (std::floor(WatchedPhase(r)) >= 50000) {
                r.envState = 5;
            }
            return level;
        }
        case 5: {
            r.envSamples = EnvSamples(r.releaseMs);
            // The linear step falls from full level, not from sustain, so a sustain of 0.9 reaches
            // zero after about 90% of the release and stays clamped there.
            r.envStep = lin ? -1.0f / std::floor(r.envSamples) : Coefficient(r.envSamples);
            r.envState = 6;
            return r.envLevel;
        }
        case 6: {
            r.envSamples -= 1;
            if (lin)
                r.envLevel += r.envStep;
            else
                r.envLevel += (r.envStep - 1) * r.envLevel;
            r.envLevel = std::max(r.envLevel, 0.0f);
            const float level = r.envLevel;
            if (r.envSamples <= 0) {
                r.envState = 0;
                // Mode 1 plays one envelope per trigger. The other modes loop through state 0
                // again, and a stop request takes effect only here, once the release has finished.
                if (r.envMode == 1 || r.stopRequest) {
                    r.stopRequest = 0;
                    becameInactive = true;
                }
            }
            return level;
        }
        default:
            // A state outside 0 to 6 in the record falls back to waiting.
            r.envState = 0;
            return 0;
    }
}

void Defaults(Sound76477 &r) {
    // Fields not set below stay zero, which means inactive, envelope mode 0, linear curves and
    // table waveforms: once triggered, a steady 1000 Hz tone at half amplitude.
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.name, "Untitled");
    r.hostValues[0] = r.hostValues[1] = r.hostValues[2] = 0.9f;
    r.vcoFreq = 1000;
    r.amplitude = 0.5f;
    r.duty = 0.5f;
    r.slfFreq = 100;
    r.lfoFreq = 10;
    r.noiseA = 0.5f;
    r.mixVco = 1;
    r.attackMs = 10;
    r.decayMs = 10;
    r.sustain = 0.9f;
    r.releaseMs = 20;
}

// Points into the host's own memory: a board's first record begins 264 bytes in, and the others
// follow at the record stride.
Sound76477 *Record(uint8_t *boards, int board, int index) {
    return reinterpret_cast<Sound76477 *>(boards + static_cast<size_t>(board) * TARVIK_SYNTH_BOARD_SIZE + 264 +
                                          static_cast<size_t>(index) * TARVIK_SYNTH_RECORD_SIZE);
}

// Drops the flag it receives; the forwarded call asks the queue for its state instead.
void RunningListener(void *, AQQueueRef queue, bool) { AudioEnginePropertyListenerProc(nullptr, queue); }

}  // namespace

extern "C" {

int Clear76477(Sound76477 *record) {
    if (record) Defaults(*record);
    return 0;
}

// Keeps the host's pointer without copying, so the boards must outlive any mixing. Null or a count
// below 1 detaches them. The record size is returned either way.
int Init76477(void *boards, int32_t boardCount) {
    BuildTable();
    if (boards == nullptr || boardCount < 1) {
        gBoardCount.store(0);
        gBoards.store(nullptr);
        return TARVIK_SYNTH_RECORD_SIZE;
    }
    // A mix that reads the count during the reset finds zero and touches no record; the real count
    // is published after the defaults are written.
    gBoardCount.store(0);
    gBoards.store(static_cast<uint8_t *>(boards));
    auto *b = static_cast<uint8_t *>(boards);
    for (int k = 0; k < boardCount; ++k) {
        for (int j = 0; j < kRecordsPerBoard; ++j) Defaults(*Record(b, k, j));
        // The first record of each board sounds at the next mix.
        Record(b, k, 0)->trigger = 1;
    }
    gBoardCount.store(boardCount);
    return TARVIK_SYNTH_RECORD_SIZE;
}

// Adds to the buffer instead of overwriting it, so the caller must clear it first. Trigger and
// release are read once per call, so they take effect at the start of a block.
void GenerateSamples(float *buffer, int32_t count, Sound76477 *r) {
    if (buffer == nullptr || r == nullptr || count <= 0) return;
    BuildTable();
    // In mode 1 a trigger rewinds the phases and sets the gate. In the other modes it toggles: a
    // silent sound fades in, a playing one fades out.
    if (r->trigger) {
        if (r->envMode == 1) {
            r->active = 1;
            r->gate = 1;
            r->vcoPhase = r->slfPhase = r->lfoPhase = 0;
            r->stopCountdown = 0;
            r->fadeOut = 0;
            r->fadeGain = 1;
        } else if (!r->active) {
            r->stopRequest = 0;
            r->active = 1;
            r->vcoPhase = r->slfPhase = r->lfoPhase = 0;
            r->stopCountdown = 0;
            r->fadeOut = 0;
            r->fadeIn = 1;
            r->fadeGain = 0;
        } else {
            r->fadeOut = 1;
            r->fadeGain = 1;
        }
        r->trigger = 0;
    }
    if (r->release) {
        // The flag stays set until the sustain state reads it, so a release during the attack
        // still lets the decay finish.
        if (r->envMode == 1) r->releaseFlag = 1;
        r->release = 0;
    }
    if (!r->active) return;
    r->slfStep = ClampOsc(r->slfFreq) * kPhaseStep;
    r->lfoStep = ClampOsc(r->lfoFreq) * kPhaseStep;
    const float a = std::isfinite(r->noiseA) ? r->noiseA : 0.0f;
    const float amplitude = std::isfinite(r->amplitude) ? r->amplitude : 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        if (r->fadeIn) {
            // A full fade takes about 1000 samples, roughly 23 ms, which avoids a click.
            r->fadeGain += 0.001f;
            if (r->fadeGain >= 1) {
                r->fadeGain = 1;
                r->fadeIn = 0;
            }
        }
        if (r->envMode == 1) r->fadeGain = 1;
        // Advance must stay on the left of the &&, otherwise the phase would move only in mode 5.
        // The same holds for the two other oscillators.
        if (Advance(r->slfPhase, r->slfStep) && r->envMode == 5) ++r->cycleCount;
        r->slfValue = LfoValue(r->slfWave, r->slfPhase);
        if (Advance(r->lfoPhase, r->lfoStep) && r->envMode == 7) ++r->cycleCount;
        r->lfoValue = LfoValue(r->lfoWave, r->lfoPhase);
        float f = r->vcoFreq;
        // With depth 0.5, oscillator value 1 and a 1000 Hz base, the linear form gives 5000 Hz and
        // the exponential one 1000 * 2^2.5, about 5657 Hz.
        if (r->slfModulatesVco)
            f = r->expVcoMod ? f * std::exp2(r->slfDepth * r->slfValue * 5) : r->slfValue * r->slfDepth * 8000 + f;
        if (r->lfoModulatesVco)
            f = r->expVcoMod ? f * std::exp2(r->lfoDepth * r->lfoValue * 5) : r->lfoValue * r->lfoDepth * 8000 + f;
        // Modulation can push the frequency below zero; it then becomes 0 and the VCO phase stands
        // still.
        f = ClampOsc(f);
        r->modulatedFreq = f;
        r->vcoStep = f * kPhaseStep;
        if (Advance(r->vcoPhase, r->vcoStep) && r->envMode == 3) ++r->cycleCount;
        r->vcoValue = VcoValue(r->vcoWave, r->vcoPhase, r->duty);
        // Maps 16 random bits to -1 up to just under 1.
        float noise = static_cast<float>(tRandom.Next() & 0xFFFFu) * 3.0517578e-05f - 1;
        if (r->binaryNoise) noise = noise > 0 ? 1.0f : -1.0f;
        // One-pole low-pass: 1 passes the raw noise, smaller values smooth it, and 0 holds the
        // previous value.
        r->noiseValue = (1 - a) * r->noisePrevious + a * noise;
        // Without this a single NaN would feed back through noisePrevious for good.
        if (!std::isfinite(r->noiseValue)) r->noiseValue = 0;
        r->noisePrevious = r->noiseValue;
        // Sources multiply, so a square at 0 mutes the others; with none selected the product is a
        // constant 1.
        float m = 1;
        if (r->mixVco) m *= r->vcoValue;
        if (r->mixSlf) m *= r->slfValue;
        if (r->mixLfo) m *= r->lfoValue;
        if (r->mixNoise) m *= r->noiseValue;
        float s;
        bool inactive = false;
        if (r->envMode == 0) {
            if (r->stopRequest) {
                r->envLevel = 1;
                // The ramp of 0.0005 a sample reaches zero after about 2000 samples, well before
                // this countdown runs out.
                r->stopCountdown = 11000;
                r->stopRequest = 0;
            }
            if (r->stopCountdown > 0) {
                --r->stopCountdown;
                r->envLevel -= 0.0005f;
                if (r->envLevel <= 0) {
                    r->envLevel = 0;
                    r->stopCountdown = 0;
                    inactive = true;
                }
                m *= r->envLevel;
            }
            s = m * amplitude;
        } else if (r->envMode >= 1 && r->envMode <= 7) {
            s = Envelope(*r, inactive) * m * amplitude;
        } else {
            s = 0;  // an undefined mode is silent
        }
        s *= r->fadeGain;
        if (r->fadeOut) {
            r->fadeGain -= 0.001f;
            if (r->fadeGain <= 0) {
                r->fadeGain = 0;
                r->fadeOut = 0;
                inactive = true;
            }
        }
        // One non-finite sample would spoil the sum of all sounds at this position.
        if (std::isfinite(s)) buffer[i] += s;
        // The rest of the buffer keeps what other sounds have added.
        if (inactive) {
            r->active = 0;
            return;
        }
    }
}

// The sum is not limited here; MyCallback clips it. With no boards the buffer is silence.
void Mix76477(float *buffer, int32_t count) {
    if (buffer == nullptr || count <= 0) return;
    std::fill(buffer, buffer + count, 0.0f);
    uint8_t *boards = gBoards.load(std::memory_order_acquire);
    const int n = gBoardCount.load(std::memory_order_acquire);
    if (boards == nullptr) return;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < kRecordsPerBoard; ++j) GenerateSamples(buffer, count, Record(boards, k, j));
}

void MyCallback(void *, struct AQQueue *queue, struct AQBuffer *buffer) {
    if (buffer == nullptr || buffer->audioData == nullptr) return;
    // Two bytes per mono 16-bit sample, capped by the size of gMix.
    const int frames = static_cast<int>(std::min<uint32_t>(kFrames, buffer->audioDataBytesCapacity / 2));
    buffer->audioDataByteSize = static_cast<uint32_t>(frames) * 2;
    Mix76477(gMix, frames);
    auto *dst = static_cast<int16_t *>(buffer->audioData);
    for (int i = 0; i < frames; ++i) {
        // Clipping comes before the conversion, since a float outside the int16_t range has no
        // defined result: a sum of 1.5 plays as 32767.
        const float v = std::clamp(gMix[i], -1.0f, 1.0f) * 32767.0f;
        dst[i] = static_cast<int16_t>(v);
    }
    double t = 0;
    AQCurrentSampleTime(queue, &t);
    // Handing the buffer back keeps playback going, also when nothing sounds.
    AQEnqueueBuffer(queue, buffer);
    AudioEnginePropertyListenerProc(nullptr, queue);
}

void AudioEnginePropertyListenerProc(void *, struct AQQueue *queue) {
    bool running = false;
    // If the query fails, the last known state stays.
    if (queue != nullptr && AQIsRunning(queue, &running) == kAQNoErr) gRunning.store(running ? 1 : 0);
}

int Is76477Running(void) { return gRunning.load(); }

int StartSound76477(int32_t outputPosition) {
    BuildTable();
    std::lock_guard<std::mutex> l(gQueueLock);
    my_syslog("Start Sound");
    // The old queue goes first, so two callbacks do not share gMix and the records.
    if (gQueue != nullptr) {
        AQStopResetDispose(gQueue);
        gQueue = nullptr;
    }
    PlaybackQueueRequest r;
    r.outputPosition = outputPosition;
    r.channels = 1;
    r.framesPerBuffer = kFrames;
    r.callback = MyCallback;
    int status = 0;
    gQueue = OpenPlaybackQueue(r, &status);
    if (gQueue == nullptr) return -1;
    AQSetRunningListener(gQueue, RunningListener, nullptr);
    // Set directly, so Is76477Running reports the start without waiting for the listener.
    gRunning.store(1);
    return 0;
}

// Returns 0 in every case. The records are left alone, so sounds still active carry on after the
// next start.
int StopSound76477(void) {
    std::lock_guard<std::mutex> l(gQueueLock);
    my_syslog("Stop Sound");
    my_syslog("stopping AQ");
    if (gQueue == nullptr) return 0;
    const int s = AQStopResetDispose(gQueue);
    // On an error the handle is kept, so a later stop or start can try to dispose of it again.
    if (s == 0) gQueue = nullptr;
    gRunning.store(0);
    return 0;
}

}  // extern "C"
