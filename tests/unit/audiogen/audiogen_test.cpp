// Audio generator: exact first frames, the normaliser, write-back clamps, waveforms
// measured (frequency, level, harmonics, noise statistics), sweeps, the random
// generator and the general output hand-over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/audio_generator_internal.h"
#include "audio/sound_io.h"
#include "platform/audio_queue.h"
#include "support/audio_measure.h"
#include "support/wav.h"
#include "tarvik_audio.h"
#include "tarvik_sound.h"

namespace {

using tsupport::Channel;

// Gives each test a zeroed settings block and a generator at rest. The generator works on the
// block's own memory, so the usual order is SetUp, changes to the block,
// CreateAudioGeneratorBackgroundThread (which Render calls) and then the fill.
// QuitAudioGeneratorStuff has to run before the block is freed, which TearDown sees to.
class Generator : public ::testing::Test {
protected:
    void SetUp() override {
        QuitAudioGeneratorStuff();  // (tests set up again: the thread reading the old block ends first)
        block = std::make_unique<AudioGeneratorBlock>();
        std::memset(block.get(), 0, sizeof *block);
        // The sweep switch and the phases are kept outside the block, so zeroing it does not reset
        // them.
        SetSweepEnabled(0);
        SyncPhases();
    }
    void TearDown() override { QuitAudioGeneratorStuff(); }
    // Volumes are factors of full scale and the phase is in degrees. The type numbers used below
    // are 0 sine, 1 square, 2 sawtooth, 3 triangle, 4 white noise and 5 pink noise.
    void Enable(int i, int type, double f, double vl = 1.0, double vr = 1.0, double phase = 0) {
        block->enabled[i] = 1;
        block->genType[i] = type;
        block->freq[i] = f;
        block->volL[i] = vl;
        block->volR[i] = vr;
        block->phaseOffset[i] = phase;
    }
    // Hands the block over and then draws the frames on the calling thread, without a sound
    // device. The result is interleaved, left first, two values a frame.
    std::vector<int16_t> Render(int frames) {
        CreateAudioGeneratorBackgroundThread(block.get());
        std::vector<int16_t> out(2 * static_cast<size_t>(frames));
        FillFromAudioGenerator(frames, out.data());
        return out;
    }
    std::unique_ptr<AudioGeneratorBlock> block;
};

// A cycle is 10000 table entries, so 1000 Hz advances 10000 * 1000 / 44100 = 226.757 entries a
// frame. The first frame is read after one step, at entry 226: sin(0.142) * 32767 = 4637, which is
// negated to -4637. A phase of 90 degrees adds 2500 entries. Sawtooth and triangle go by a step in
// levels instead: 441 Hz * 65534 / 44100 = 655 for the sawtooth, and twice that rate for the
// triangle, which crosses the range twice a cycle.
TEST_F(Generator, FirstFramesFollowTheTableAndTheNegation) {
    struct Case {
        int type;
        double freq, phase;
        int expected;  // first left value
    } cases[] = {
        {0, 1000, 0, -static_cast<int>(std::sin(226 * 0.00062831854) * 32767.0)},
        {0, 1000, 90, -static_cast<int>(std::sin(static_cast<int>(226.757 + 2500) * 0.00062831854) * 32767.0)},
        {1, 1000, 0, -32767},  // table positive: +32767, negated
        {1, 1000, 200, 32767},
        {2, 441, 0, static_cast<int>(441 * 1.486031746031746)},  // -(-x)
        {3, 1000, 0, -static_cast<int>(1000 * 2.972063492063492)},
        {6, 1000, 0, -32767},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " phase " << c.phase);
        SetUp();
        Enable(0, c.type, c.freq, 1.0, 1.0, c.phase);
        auto out = Render(4);
        EXPECT_NEAR(out[0], c.expected, 1);
        EXPECT_EQ(out[0], out[1]);
    }
}

TEST_F(Generator, NormaliserCountsEnabledGeneratorsAndTheSweep) {
    // A square at full volume reads 32767 * g.
    for (int n = 1; n <= 4; ++n) {
        for (int sweep = 0; sweep <= 1; ++sweep) {
            SetUp();
            for (int i = 0; i < n; ++i) Enable(i, 1, 1000);
            // The sweep's amplitudes stay 0 from SetUp, so it is silent; equal ends give it a
            // valid, constant frequency.
            block->startFreqValue = block->endFreqValue = 1000;
            SetSweepEnabled(sweep);
            auto out = Render(1);
            // n squares in phase; the sweep (amplitude 0) only takes its share
            const double g = 1.0 / (n + sweep);
            // Each generator is truncated before the sum, hence a tolerance of one level for each.
            // Three squares with the sweep on: g = 0.25, 32767 * 0.25 truncates to 8191, and three
            // of them give 24573.
            EXPECT_NEAR(-out[0], n * std::trunc(32767 * g), n)
                << n << " generators, sweep " << sweep;
        }
    }
}

TEST_F(Generator, OutOfRangeSettingsAreClampedAndWrittenBack) {
    Enable(0, 0, 30000, 1, 1, -400);
    Enable(1, 0, 0.05, 1, 1, 720);
    Enable(2, 0, -5, 1, 1, std::nan(""));
    Enable(3, 0, std::nan(""), 1, 1, 0);
    // The limits are written into the block on the way to the first frames, so the fields can be
    // read only after this.
    Render(16);
    EXPECT_EQ(block->freq[0], 22000);
    EXPECT_EQ(block->phaseOffset[0], -360);
    EXPECT_EQ(block->freq[1], 0.1);
    EXPECT_EQ(block->phaseOffset[1], 360);
    EXPECT_EQ(block->freq[2], 0.1);
    EXPECT_EQ(block->phaseOffset[2], 0);
    // NaN compares false with both limits and would slip through a plain clamp; it has to end at
    // the lower limit, and as a phase at 0.
    EXPECT_EQ(block->freq[3], 0.1);
}

TEST_F(Generator, WaveformsHaveTheirFrequencyLevelAndHarmonics) {
    const double rate = 44100;
    struct Case {
        int type;
        double f, rms;    // expected RMS in full-scale units
        double h3;        // third harmonic relative to the fundamental
        double h2;        // second harmonic (the square's table zero makes it 49/51)
    } cases[] = {
        {0, 997, 1 / std::sqrt(2.0), 0, 0},
        {1, 441, 1.0, 1.0 / 3, 0.0314},
        {2, 441, 1 / std::sqrt(3.0), 1.0 / 3, 0.5},
        {3, 441, 1 / std::sqrt(3.0), 1.0 / 9, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        SetUp();
        // Different volumes left and right show up exchanged channels.
        Enable(0, c.type, c.f, 0.5, 0.25);
        // One second holds a whole number of cycles of each tone and of its harmonics.
        auto out = Render(44100);
        auto left = Channel(out.data(), 44100, 2, 0), right = Channel(out.data(), 44100, 2, 1);
        // The tolerance is 0.01 percent of the frequency, about 0.1 Hz at 997 Hz.
        EXPECT_NEAR(tsupport::CrossingFrequency(left, rate), c.f, 0.01 * c.f / 100);
        EXPECT_NEAR(tsupport::Rms(left) / 32767, 0.5 * c.rms, 0.005);
        EXPECT_NEAR(tsupport::Rms(right) / 32767, 0.25 * c.rms, 0.005);
        const double a1 = tsupport::ToneAmplitude(left, rate, c.f), a3 = tsupport::ToneAmplitude(left, rate, 3 * c.f);
        EXPECT_NEAR(a3 / a1, c.h3, 0.01);
        // At 441 Hz a cycle is 100 frames. A square that is high for 49 of them has a second
        // harmonic of sin(0.02 * pi) / 2 = 0.0314 of the fundamental, where an even square has
        // none.
        EXPECT_NEAR(tsupport::ToneAmplitude(left, rate, 2 * c.f) / a1, c.h2, 0.005);
    }
}

TEST_F(Generator, WhiteNoiseIsZeroMeanAndFlatPinkFallsThreeDecibelsAnOctave) {
    const int frames = 441000;
    Enable(0, 4, 1000, 1.0, 1.0);
    auto out = Render(frames);
    auto white = Channel(out.data(), frames, 2, 0);
    EXPECT_NEAR(tsupport::Mean(white), 0, 60);  // the draw's mean is 0; sd of the mean ~15
    EXPECT_NEAR(tsupport::Rms(white), 32768 / std::sqrt(12.0), 100);
    const int n = 1024;
    auto sw = tsupport::PowerSpectrum(white, n);
    const double low = tsupport::BandPower(sw, 44100, n, 200, 2000), high = tsupport::BandPower(sw, 44100, n, 10000, 20000);
    // This compares power density: the bands are 1800 and 10000 Hz wide, so totals of flat noise
    // would differ by 7.4 dB instead of 0.
    EXPECT_NEAR(10 * std::log10(high / low), 0, 0.5);
    // left and right draws are independent
    auto wr = Channel(out.data(), frames, 2, 1);
    double c = 0;
    for (int i = 0; i < frames; ++i) c += white[i] * wr[i];
    // This is the correlation coefficient. For independent draws its spread is 1 / sqrt(441000),
    // about 0.0015, so 0.01 leaves ample room.
    EXPECT_LT(std::fabs(c / frames) / (tsupport::Rms(white) * tsupport::Rms(wr)), 0.01);

    // Ends the white generator and clears its entry, or it would be mixed into the pink noise.
    SetUp();
    Enable(0, 5, 1000, 1.0, 1.0);
    out = Render(frames);
    auto pink = Channel(out.data(), frames, 2, 0);
    // 8192 points give bins of 5.4 Hz, so that the narrowest band, 200 to 240 Hz, still holds
    // about seven.
    auto sp = tsupport::PowerSpectrum(pink, 8192);
    for (double f : {200.0, 400.0, 800.0, 1600.0, 3200.0}) {
        const double a = tsupport::BandPower(sp, 44100, 8192, f, f * 1.2);
        const double b = tsupport::BandPower(sp, 44100, 8192, 2 * f, 2 * f * 1.2);
        // Pink noise has a density proportional to 1/f: an octave up it is halved, which is -3.01
        // dB.
        EXPECT_NEAR(10 * std::log10(b / a), -3.0, 1.0) << f;
    }
}

TEST_F(Generator, SawtoothRisesByItsStepAndFallsAtFullScale) {
    // The wave starts near zero and climbs 655.34 a frame, so it reaches the top after about 50
    // frames and again after 150. Truncation to integers makes single steps 655 or 656.
    Enable(0, 2, 441, 1, 1);
    auto out = Render(200);
    int falls = 0;
    for (int i = 1; i < 200; ++i) {
        const int d = out[2 * i] - out[2 * i - 2];
        if (d < 0) {
            ++falls;
            EXPECT_NEAR(d, 655.34 - 65534, 2);
        } else {
            EXPECT_NEAR(d, 655.34, 1.01);
        }
    }
    EXPECT_EQ(falls, 2);  // 441 Hz: one fall per 100 frames
}

TEST_F(Generator, LinearOneShotSweepStopsAtTheEndAndReverseComesBack) {
    for (int reverse = 0; reverse <= 1; ++reverse) {
        SetUp();
        block->startFreqValue = 100;
        block->endFreqValue = 200;
        block->rateValue = 1000;
        block->amplitudeLeftValue = block->amplitudeRightValue = 1;
        block->sweepReverse = reverse;
        CreateAudioGeneratorBackgroundThread(block.get());
        // The sweep is the only source here, so all frames after its end are silent and the last
        // non-zero one marks its length.
        TriggerOneShotSweep();
        std::vector<int16_t> out(2 * 20000);
        FillFromAudioGenerator(20000, out.data());
        int last = 0;
        for (int i = 0; i < 20000; ++i)
            if (out[2 * i] != 0) last = i;
        // 100 Hz at 1000 Hz a second takes 0.1 s, or 4410 frames; the way back doubles it.
        EXPECT_NEAR(last, reverse ? 8820 : 4410, 2);
        EXPECT_EQ(GetOneShotSweepDone(), 1);
        // instantaneous frequency: early ~100 Hz, late in the rise ~190 Hz
        auto left = Channel(out.data(), 20000, 2, 0);
        // The first 882 frames are 20 ms, in which the sweep goes from 100 to 120 Hz. Frames 3528
        // to 4410 go from 180 to 200 Hz, 190 on average. Both parts lie in the rise, so they hold
        // with and without the reverse.
        std::vector<double> early(left.begin(), left.begin() + 882), late(left.begin() + 3528, left.begin() + 4410);
        EXPECT_NEAR(tsupport::CrossingFrequency(early, 44100), 105, 6);
        EXPECT_NEAR(tsupport::CrossingFrequency(late, 44100), 190, 8);
    }
}

TEST_F(Generator, LogarithmicSweepGrowsByAConstantRatioPerFrame) {
    // step = rate * 1.0525396825396826e-08 * f: f(n) = f0 * (1 + k)^n
    block->startFreqValue = 200;
    block->endFreqValue = 20000;
    block->rateValue = 10000;
    block->sweepLog = 1;
    block->amplitudeLeftValue = block->amplitudeRightValue = 1;
    CreateAudioGeneratorBackgroundThread(block.get());
    TriggerOneShotSweep();
    const int frames = 22050;
    std::vector<int16_t> out(2 * frames);
    FillFromAudioGenerator(frames, out.data());
    auto left = Channel(out.data(), frames, 2, 0);
    const double k = 10000 * 1.0525396825396826e-08;
    for (int centre : {2205, 8820, 15435}) {
        std::vector<double> part(left.begin() + centre - 441, left.begin() + centre + 441);
        // With k = 0.000105 the three centres should read about 252, 506 and 1015 Hz. The sweep is
        // still far from its 20000 Hz end, at some 2040 Hz after the last frame.
        const double expected = 200 * std::pow(1 + k, centre);
        EXPECT_NEAR(tsupport::CrossingFrequency(part, 44100), expected, 0.005 * expected) << centre;
    }
}

TEST_F(Generator, SweepReachesOnlyTheFirst23000FramesAndExtremeSettingsStayInRange) {
    block->startFreqValue = 100;
    block->endFreqValue = 1e9;  // clamped to 22,000
    block->rateValue = 1e9;
    block->amplitudeLeftValue = block->amplitudeRightValue = 1;
    CreateAudioGeneratorBackgroundThread(block.get());
    SetSweepEnabled(1);
    std::vector<int16_t> out(2 * 30000);
    FillFromAudioGenerator(30000, out.data());
    // One call asks for more than the sweep covers; the rest of the buffer must be silence, not
    // old data or a stray tone.
    for (int i = 23000; i < 30000; ++i) ASSERT_EQ(out[2 * i], 0) << i;
    // negative and NaN settings through the single routine
    double phase = 0, f = -50;
    uint32_t dir = 0;
    std::vector<int16_t> b(2000, 0);
    InsertSweepSine(b.data(), 2000, &phase, &f, &dir, -100, std::nan(""), -1e12, 0.5, 0.5);
    // Frequency and phase are carried into the next call, so they must return within range
    // whatever the settings were; the phase is a place in the 10000-entry table.
    EXPECT_TRUE(f >= 0.1 && f <= 22000);
    EXPECT_TRUE(phase >= 0 && phase < 10000);
}

TEST_F(Generator, MonoOutputIsWrittenWithinItsBuffer) {
    // One silent channel makes the mean differ from either channel, so a plain copy of the left
    // would not pass.
    Enable(0, 0, 1000, 1.0, 0.0);
    CreateAudioGeneratorBackgroundThread(block.get());
    // The 16 values behind the mono block are guards. Writing two values a frame would overwrite
    // them.
    std::vector<int16_t> mono(11025 + 16, 0x5A5A);
    FillFromAudioGeneratorChannels(11025, 1, mono.data());
    for (int i = 11025; i < 11025 + 16; ++i) EXPECT_EQ(mono[i], 0x5A5A);
    // mono is the mean of left and right
    SyncPhases();
    std::vector<int16_t> stereo(2 * 100);
    FillFromAudioGenerator(100, stereo.data());
    SyncPhases();
    FillFromAudioGeneratorChannels(100, 1, mono.data());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(mono[i], (stereo[2 * i] + stereo[2 * i + 1]) / 2);
}

TEST_F(Generator, GeneralMonoAndStereoOutputsPlayTheGenerator) {
    AQResetSettings();
    // The device list is built after this choice, so the test runs on the virtual outputs without
    // sound hardware.
    AQUseRealDevices(false);
    BuildSoundDeviceList();
    uint32_t info[6];
    char n[1001];
    int position = 0, wavOut = -1;
    for (uint32_t i = 0; GetSoundDeviceInfo(i, info, n) == 0; ++i) {
        // The start functions take the position among the entries that pass this test, not the
        // list index i, so skipped entries are not counted.
        if (info[2] == 0) continue;
        if (std::strcmp(n, "Tarvik virtual WAV recording output") == 0) wavOut = position;
        ++position;
    }
    ASSERT_GE(wavOut, 0);
    Enable(0, 0, 750, 0.5, 0.5);
    CreateAudioGeneratorBackgroundThread(block.get());
    for (int stereo = 0; stereo <= 1; ++stereo) {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("tarvik_gen_" + std::to_string(getpid()) + ".wav")).string();
        AQSetVirtualOutputFile(path.c_str());
        AQSetVirtualPace(AQPace::kFast);
        // The limit is five blocks of 11025 frames, 1.25 s at 44100 Hz.
        AQSetVirtualOutputLimit(5 * 11025);
        ASSERT_EQ(stereo ? StartSoundOutputStereo(wavOut, 1.0) : StartSoundOutput(wavOut, 1.0), 0);
        for (int i = 0; i < 12000; ++i) {
            std::error_code ec;
            if (std::filesystem::file_size(path, ec) >= 44 + 2u * (1 + stereo) * 5 * 11025) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The output is stopped before the file is read, so that reader and writer do not meet.
        StopSoundOutput();
        tsupport::WavData w;
        ASSERT_TRUE(tsupport::ReadWav(path, w));
        EXPECT_EQ(w.channels, 1 + stereo);
        const size_t frames = w.samples.size() / w.channels;
        ASSERT_GE(frames, 4u * 11025);
        auto x = Channel(w.samples.data(), frames, w.channels, 0);
        // The fourth block, frames 33075 to 44099, is measured, which leaves the start of the
        // output out. The four blocks demanded above keep this range inside the data.
        std::vector<double> tail(x.begin() + 3 * 11025, x.begin() + 4 * 11025);
        EXPECT_NEAR(tsupport::CrossingFrequency(tail, 44100), 750, 0.1) << stereo;
        EXPECT_NEAR(tsupport::Rms(tail), 0.5 * 32767 / std::sqrt(2.0), 60) << stereo;
        std::filesystem::remove(path);
    }
    // These settings are global and would otherwise reach the next test.
    AQResetSettings();
}

TEST_F(Generator, LoudMixesSaturateInsteadOfWrapping) {
    Enable(0, 1, 1000, 4.0, 4.0);  // four times full scale
    auto out = Render(100);
    // Four times 32767 is 131068, which would wrap to -4 in 16 bits; only values at the two ends
    // of the range are accepted.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(out[i] == 32767 || out[i] == -32767 || out[i] == -32768) << out[i];
}

TEST_F(Generator, QuitGivesTheGeneralOutputBack) {
    CreateAudioGeneratorBackgroundThread(block.get());
    // The flag tells the general output to take its samples from the generator; starting sets it
    // and quitting clears it.
    EXPECT_EQ(callAudioGeneratorForOutput.load(), 1);
    QuitAudioGeneratorStuff();
    EXPECT_EQ(callAudioGeneratorForOutput.load(), 0);
    CreateAudioGeneratorBackgroundThread(nullptr);  // refused, nothing changes
    EXPECT_EQ(callAudioGeneratorForOutput.load(), 0);
}

// The first loop holds only if nothing in the process has drawn from genrand before, as the draws
// form one running sequence.
TEST(GeneratorRandom, UnseededOutputIsTheReferenceSequenceAndSeedingRepeats) {
    // MT19937 run from the 69069-seeded state of seed 4357 (CPython's generator given
    // that state through random.setstate gives the same five numbers).
    const uint64_t expected[] = {2867219139u, 1585203162u, 3113124129u, 2953900839u, 2463794868u};
    for (uint64_t e : expected) EXPECT_EQ(genrand(), e);
    // 4357 is also the starting state without a seed, so the same five numbers return.
    sgenrand(4357);
    for (uint64_t e : expected) EXPECT_EQ(genrand(), e);
    // Threads drawing at once never disturb the state's bounds (run under ASan).
    std::vector<std::thread> t;
    // The order in which the threads draw is open, so no values are compared.
    for (int k = 0; k < 4; ++k)
        t.emplace_back([] {
            for (int i = 0; i < 20000; ++i) genrand();
        });
    for (auto &x : t) x.join();
}

// The count is in 16-bit values, not frames: 2000 are 1000 stereo frames. Phase, level and
// direction belong to the caller, who passes them on from call to call.
TEST(GeneratorInsert, SingleRoutinesAddIntoTheHostBufferAndKeepPhase) {
    // Two halves with carried state equal one whole call.
    std::vector<int16_t> whole(2000, 0), halves(2000, 0);
    double p1 = 0, p2 = 0;
    InsertSine(whole.data(), 2000, &p1, 1234, 0.5, 0.25, 30);
    InsertSine(halves.data(), 1000, &p2, 1234, 0.5, 0.25, 30);
    // Continues where the first half stopped, using the phase left in p2; restarting from 0 would
    // break the tone in the middle.
    InsertSine(halves.data() + 1000, 1000, &p2, 1234, 0.5, 0.25, 30);
    EXPECT_EQ(whole, halves);
    double v1 = 0, v2 = 0;
    uint32_t d1 = 1, d2 = 1;
    std::vector<int16_t> tw(2000, 0), th(2000, 0);
    InsertTriangle(tw.data(), 2000, &v1, &d1, 777, 1, 1, 45);
    InsertTriangle(th.data(), 1000, &v2, &d2, 777, 1, 1, 45);
    InsertTriangle(th.data() + 1000, 1000, &v2, &d2, 777, 1, 1, 45);
    // The triangle carries a running level and a direction rather than a table place, and one
    // level of difference is allowed at each value.
    for (int i = 0; i < 2000; ++i) EXPECT_NEAR(tw[i], th[i], 1);
    // nothing written for null pointers or empty counts
    InsertSine(nullptr, 100, &p1, 1000, 1, 1, 0);
    InsertNoise(whole.data(), 0, 0, 1, 1);
    std::vector<int16_t> n(20000, 0);
    InsertNoise(n.data(), 20000, 0, 1.0, 1.0);
    // The mean of 10000 draws with an RMS of about 9459 has a spread of about 95, so 300 is some
    // three times that.
    EXPECT_NEAR(tsupport::Mean(Channel(n.data(), 10000, 2, 0)), 0, 300);
}

}  // namespace
