// SN76477-style synthesizer: defaults and the first buffer, fades, the gated
// envelope's exact timing, modulation and clamps, noise, mixer, zero times.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "platform/audio_queue.h"
#include "support/audio_measure.h"
#include "support/wav.h"
#include "tarvik_audio.h"
#include "tarvik_sound.h"

namespace {

Sound76477 Fresh() {
    // The struct has no initial values of its own here; Clear76477 has to run before a test
    // changes single fields.
    Sound76477 r;
    Clear76477(&r);
    return r;
}

// Advances the sound by n samples and returns them as doubles. The state stays in r, so a second
// call continues where the first one stopped; the tests rely on this to change a trigger or
// release between two stretches.
std::vector<double> Generate(Sound76477 &r, int n) {
    std::vector<float> b(static_cast<size_t>(n), 0.0f);
    GenerateSamples(b.data(), n, &r);
    return std::vector<double>(b.begin(), b.end());
}

TEST(Synth, InitSetsDefaultsAndStartsTheFirstSoundWithAFadeIn) {
    // The board is filled with 0xCD so that a field Init76477 forgets to write cannot pass for a
    // zero default.
    std::vector<uint8_t> board(2 * TARVIK_SYNTH_BOARD_SIZE, 0xCD);
    EXPECT_EQ(Init76477(board.data(), 2), 532);
    for (int k = 0; k < 2; ++k) {
        auto *r = reinterpret_cast<Sound76477 *>(board.data() + k * TARVIK_SYNTH_BOARD_SIZE + 264);
        EXPECT_STREQ(r->name, "Untitled");
        EXPECT_EQ(r->trigger, 1);
        EXPECT_EQ(r->vcoFreq, 1000.0f);
        EXPECT_EQ(r->amplitude, 0.5f);
        // Just the first sound of a board starts triggered; its neighbour must stay silent or the
        // mix checked below would differ.
        EXPECT_EQ((r + 1)->trigger, 0);
    }
    std::vector<float> mix(8000);
    Mix76477(mix.data(), 8000);
    std::vector<double> x(mix.begin(), mix.end());
    // 1000 Hz sine of amplitude 0.5 fading in by 0.001 per sample
    for (int i = 0; i < 1000; i += 97) {
        const double expectedGain = std::min(1.0, 0.001 * (i + 1));
        // Both boards play the same sine in phase, hence the factor 2. Sample i already carries i
        // + 1 steps of phase and of fade: at i = 97 the gain is 0.098. Magnitudes are compared, so
        // the sign of the wave is left open.
        EXPECT_NEAR(std::fabs(x[i]), 2 * expectedGain * 0.5 * std::fabs(std::sin((i + 1) * 1000 * 2 * M_PI / 44100)), 2e-3) << i;
    }
    std::vector<double> tail(x.begin() + 1000, x.end());
    EXPECT_NEAR(tsupport::CrossingFrequency(tail, 44100), 1000, 0.5);
    EXPECT_NEAR(tsupport::Rms(tail), 2 * 0.5 / std::sqrt(2.0), 0.01);  // two boards
    // Mix76477 takes no board argument and works on what Init76477 was given, so the board is
    // detached before the vector is freed.
    Init76477(nullptr, 0);
}

TEST(Synth, TriggeringAnActiveContinuousSoundFadesItOut) {
    auto r = Fresh();
    r.trigger = 1;
    // 2000 samples take the sound well past its fade-in, so the second trigger meets a sound at
    // full gain.
    Generate(r, 2000);
    ASSERT_EQ(r.active, 1);
    r.trigger = 1;
    auto x = Generate(r, 2000);
    EXPECT_EQ(r.active, 0);
    for (int i = 1002; i < 2000; ++i) ASSERT_EQ(x[i], 0.0);  // 1000 steps of 0.001 (float rounding: 1001)
    // One sample of a sine may fall on a zero crossing. These three span 20 samples, less than the
    // half period of about 22 at 1000 Hz, so they cannot all be zero while the fade is still
    // running.
    EXPECT_GT(std::fabs(x[500]) + std::fabs(x[510]) + std::fabs(x[520]), 0.0);
}

TEST(Synth, GatedLinearEnvelopeHasExactPhases) {
    auto r = Fresh();
    r.envMode = 1;
    r.mixVco = 0;  // m = 1: the output is the envelope times the amplitude
    r.amplitude = 1.0f;
    r.trigger = 1;
    auto x = Generate(r, 2000);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 0.0);
    const double step = 1.0 / 441;  // 10 ms = 441 samples
    // The ramp's first step is at index 2: x[2] is 1/441 and x[442] is 441/441 = 1. The two zeros
    // before it are the samples spent on starting the envelope.
    for (int i = 2; i < 2 + 441; ++i) ASSERT_NEAR(x[i], std::min(1.0, (i - 1) * step), 1e-4) << i;
    EXPECT_NEAR(x[442], 1.0, 1e-4);
    // decay to 0.9 over 441 samples, then sustain
    for (int i = 443; i < 443 + 440; ++i) ASSERT_NEAR(x[i], 1.0 + (i - 442) * (-0.1 / 441), 1e-4) << i;
    // The decay ends near index 883; starting at 900 leaves some slack before the level must be
    // constant.
    for (int i = 900; i < 2000; ++i) ASSERT_NEAR(x[i], 0.9, 1e-5) << i;
    // release over 882 samples, then inactive
    r.release = 1;
    auto y = Generate(r, 1000);
    EXPECT_NEAR(y[0], 0.9, 1e-5);  // the sample that leaves the sustain
    EXPECT_NEAR(y[1], 0.9, 1e-5);  // start of release
    EXPECT_NEAR(y[2], 0.9 - 1.0 / 882, 1e-4);
    int last = 0;
    for (int i = 0; i < 1000; ++i)
        if (y[i] > 0) last = i;
    // The release falls at the rate that would take a full-scale envelope to zero in 882 samples.
    // From the sustain level of 0.9 it arrives sooner, after 0.9 * 882 = 793.8 steps.
    EXPECT_NEAR(last, 1 + 794, 2);  // 0.9 / (1/882) = 794 steps
    EXPECT_EQ(r.active, 0);
}

TEST(Synth, ZeroTimesAndOddSettingsGiveFiniteOutput) {
    for (int mode : {1, 2, 5}) {
        for (int expEnv : {0, 1}) {
            auto r = Fresh();
            r.envMode = mode;
            r.expEnvelope = expEnv;
            // Times of zero would make a step of 1 / 0 if they were divided by directly; the
            // output has to stay finite through attack, decay and release.
            r.attackMs = r.decayMs = r.releaseMs = 0;
            r.sustain = 1.0f;
            r.slfFreq = -50;
            // At 1e9 Hz an oscillator advances by about 22676 cycles between two samples, and the
            // -50 above would run it backwards. Both phases are checked below to end within 0 and
            // 100000.
            r.lfoFreq = 1e9f;
            r.vcoWave = 17;
            r.slfWave = -3;
            r.mixNoise = 1;
            // NaN spreads through arithmetic, so a coefficient taken as it stands would show up in
            // the output.
            r.noiseA = std::nanf("");
            r.trigger = 1;
            auto x = Generate(r, 4000);
            r.release = 1;
            auto y = Generate(r, 4000);
            for (double v : x) ASSERT_TRUE(std::isfinite(v));
            for (double v : y) ASSERT_TRUE(std::isfinite(v));
            EXPECT_TRUE(r.slfPhase >= 0 && r.slfPhase < 100000);
            EXPECT_TRUE(r.lfoPhase >= 0 && r.lfoPhase < 100000);
        }
    }
}

TEST(Synth, VcoModulationAndClamp) {
    struct Case {
        float vco;
        int exp;
        float depth;
        float slfValue;  // square SLF: 1 in its first half
        double expected;
    } cases[] = {
        {30000, 0, 0, 1, 20000},
        {1000, 0, 0.1f, 1, 0.1 * 8000 + 1000},
        {1000, 1, 0.2f, 1, 1000 * std::pow(2.0, 0.2 * 5)},
        {-500, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        auto r = Fresh();
        r.vcoFreq = c.vco;
        r.slfModulatesVco = 1;
        r.slfWave = 3;
        // One cycle lasts two seconds, so its first half covers 44100 samples. The 22050 generated
        // here see a constant SLF value of 1 and therefore a constant pitch.
        r.slfFreq = 0.5f;  // stays in the first half for a second
        r.slfDepth = c.depth;
        r.expVcoMod = c.exp;
        r.trigger = 1;
        auto x = Generate(r, 22050);
        EXPECT_NEAR(r.modulatedFreq, c.expected, 1e-2) << c.vco;
        // The audible pitch is measured for the two unclamped rows, and the first 2000 samples are
        // skipped to leave out the fade-in.
        if (c.expected > 0 && c.expected < 20000) {
            std::vector<double> tail(x.begin() + 2000, x.end());
            EXPECT_NEAR(tsupport::CrossingFrequency(tail, 44100), c.expected, 0.5);
        }
    }
}

TEST(Synth, NoiseFilterAndBinaryNoiseAndMixer) {
    auto r = Fresh();
    r.mixVco = 0;
    r.mixNoise = 1;
    r.noiseA = 1.0f;  // unfiltered
    r.binaryNoise = 1;
    r.amplitude = 1.0f;
    r.trigger = 1;
    auto x = Generate(r, 5000);
    for (int i = 1500; i < 5000; ++i) ASSERT_EQ(std::fabs(x[i]), 1.0) << i;  // after the fade-in
    // a low coefficient smooths: the difference between neighbours shrinks
    auto s = Fresh();
    s.mixVco = 0;
    s.mixNoise = 1;
    s.noiseA = 0.05f;
    s.amplitude = 1.0f;
    s.trigger = 1;
    auto y = Generate(s, 20000);
    double d = 0, p = 0;
    for (int i = 2001; i < 20000; ++i) {
        d += (y[i] - y[i - 1]) * (y[i] - y[i - 1]);
        p += y[i] * y[i];
    }
    // Dividing by the power keeps the lower level of filtered noise from passing as smoothness. A
    // one-pole smoother with coefficient 0.05 gives a ratio of about 2 * 0.05 = 0.1.
    EXPECT_LT(d / p, 0.2);  // white noise would give about 2
    // no source: m = 1, a constant shaped by the fade
    auto c = Fresh();
    c.mixVco = 0;
    c.trigger = 1;
    auto z = Generate(c, 3000);
    // With no source the mixer gives 1, so what remains after the fade is the default amplitude of
    // 0.5.
    EXPECT_NEAR(z[2500], 0.5, 1e-6);
}

TEST(Synth, OscillatorSynchronisedModeRetriggersEveryCycle) {
    auto r = Fresh();
    r.envMode = 4;  // watches the SLF
    r.slfFreq = 10;
    r.slfWave = 0;
    // Without the VCO the output is the bare envelope, so a step from zero to a positive value
    // marks an envelope start and not a zero crossing of a wave.
    r.mixVco = 0;
    r.amplitude = 1;
    r.attackMs = 1;
    r.decayMs = 1;
    r.releaseMs = 1;
    r.trigger = 1;
    auto x = Generate(r, 44100);
    // count envelope starts: silence followed by sound
    int starts = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] == 0 && x[i] > 0) ++starts;
    // A 10 Hz SLF over one second gives ten cycles of 4410 samples. Attack, decay and release of 1
    // ms take about 44 samples each, so the envelope is back at zero before the next start.
    EXPECT_NEAR(starts, 10, 1);
    auto odd = Fresh();
    odd.envMode = 5;
    odd.slfFreq = 10;
    odd.mixVco = 0;
    odd.amplitude = 1;
    odd.attackMs = odd.decayMs = odd.releaseMs = 1;
    odd.trigger = 1;
    auto y = Generate(odd, 44100);
    int s2 = 0;
    for (size_t i = 1; i < y.size(); ++i)
        if (y[i - 1] == 0 && y[i] > 0) ++s2;
    // Mode 5 starts on every other cycle: ten SLF cycles give five starts.
    EXPECT_NEAR(s2, 5, 1);
}

TEST(Synth, StopRequestOfAContinuousSoundRampsDownOver2000Samples) {
    auto r = Fresh();
    r.mixVco = 0;  // constant 0.5 after the fade-in
    r.trigger = 1;
    Generate(r, 1500);
    r.stopRequest = 1;
    auto x = Generate(r, 3000);
    // The ramp takes 1/2000 off the gain per sample, beginning with the first one. After 1000
    // steps, at index 999, half the level is left, and step 2000 at index 1999 reaches zero, so
    // the last positive sample is near 1998.
    EXPECT_NEAR(x[0], 0.5 * (1 - 0.0005), 1e-5);
    EXPECT_NEAR(x[999], 0.5 * 0.5, 1e-3);
    int last = 0;
    for (int i = 0; i < 3000; ++i)
        if (x[i] > 0) last = i;
    EXPECT_NEAR(last, 1998, 2);
    EXPECT_EQ(r.active, 0);
}

TEST(Synth, OutputQueuePlaysTheMixThroughTheRecordingOutput) {
    AQResetSettings();
    AQUseRealDevices(false);
    BuildSoundDeviceList();
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("tarvik_synth_" + std::to_string(getpid()) + ".wav")).string();
    AQSetVirtualOutputFile(path.c_str());
    AQSetVirtualPace(AQPace::kFast);
    AQSetVirtualOutputLimit(6 * 8000);
    uint32_t info[6];
    char n[1001];
    int position = 0, wavOut = -1;
    for (uint32_t i = 0; GetSoundDeviceInfo(i, info, n) == 0; ++i) {
        // StartSound76477 is given the position among the devices whose info[2] is not zero, not
        // the index i of the full list, so skipped devices must not advance the position.
        if (info[2] == 0) continue;
        if (std::strcmp(n, "Tarvik virtual WAV recording output") == 0) wavOut = position;
        ++position;
    }
    ASSERT_GE(wavOut, 0);
    std::vector<uint8_t> board(TARVIK_SYNTH_BOARD_SIZE);
    Init76477(board.data(), 1);
    ASSERT_EQ(StartSound76477(wavOut), 0);
    for (int i = 0; i < 12000; ++i) {
        std::error_code ec;
        // The expected size is a 44-byte header plus 2 bytes for each of 6 * 8000 samples, 96044
        // bytes. file_size returns the largest possible value on an error, which would satisfy the
        // comparison, so ec has to be checked as well.
        if (std::filesystem::file_size(path, ec) >= 44 + 2 * 6 * 8000 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(StopSound76477(), 0);
    // The output is stopped first, then the board is detached, so nothing plays from the vector
    // when it goes away.
    Init76477(nullptr, 0);
    tsupport::WavData w;
    ASSERT_TRUE(tsupport::ReadWav(path, w));
    ASSERT_GE(w.samples.size(), 5u * 8000);
    // after the three silent buffers and the one with the fade-in
    std::vector<double> x(w.samples.begin() + 4 * 8000, w.samples.begin() + 5 * 8000);
    EXPECT_NEAR(tsupport::CrossingFrequency(x, 44100), 1000, 0.5);
    // The samples are 16-bit here: amplitude 0.5 is 16383.5, which gives an RMS of about 11585.
    EXPECT_NEAR(tsupport::Rms(x), 0.5 * 32767 / std::sqrt(2.0), 100);
    std::filesystem::remove(path);
    AQResetSettings();
}

TEST(Synth, StopWithoutOutputAndBadCalls) {
    EXPECT_EQ(StopSound76477(), 0);
    GenerateSamples(nullptr, 10, nullptr);
    EXPECT_EQ(Clear76477(nullptr), 0);
    EXPECT_EQ(Init76477(nullptr, 3), 532);
    // The buffer starts at 1 so that the zeros below prove Mix76477 wrote silence and did not just
    // return.
    std::vector<float> b(100, 1.0f);
    Mix76477(b.data(), 100);
    for (float v : b) EXPECT_EQ(v, 0.0f);
}

}  // namespace
