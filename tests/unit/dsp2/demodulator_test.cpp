// Demodulator unit: mode table, buffering, rates, each mode on generated IQ
// (measured SNR of the recovered 1 kHz tone), carrier finding, AGC, limits,
// and two units on two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/demodulator.h"
#include "dsp/fast_math.h"
#include "measure.h"
#include "tarvik_frame.h"

namespace {

using dsp2test::FitSine;

struct Deleter {
    void operator()(DEMODULATOR_UNIT *u) const { DemodulatorUnit_Destroy(u); }
};
using Demod = std::unique_ptr<DEMODULATOR_UNIT, Deleter>;

void SetSwitch(int32_t &flag, int v) { __atomic_store_n(&flag, v, __ATOMIC_RELAXED); }

// Resets the process-wide switches when a test ends.
struct Switches {
    Switches(int agc, int finder) { SetSwitch(okToPerformAgc, agc), SetSwitch(okToFindCarrierFreq, finder); }
    ~Switches() { SetSwitch(okToPerformAgc, 0), SetSwitch(okToFindCarrierFreq, 0); }
};

Demod Make(double rate, int mode, double filter, double nco = 0, double pbt = 0) {
    Demod d(DemodulatorUnit_Init());
    DemodulatorUnit_SetInputSampleRate(d.get(), rate, filter);
    DemodulatorUnit_SetNCO(d.get(), nco);
    DemodulatorUnit_SetDemodMode(d.get(), mode, filter, pbt, filter);
    return d;
}

// Complex baseband built from a phase and an envelope function of time.
std::vector<double> Iq(double fs, int count, const std::function<double(double)> &phase,
                       const std::function<double(double)> &envelope) {
    std::vector<double> v(2 * static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        const double t = n / fs, a = envelope(t), p = phase(t);
        v[2 * n] = a * std::cos(p);
        v[2 * n + 1] = a * std::sin(p);
    }
    return v;
}

std::vector<double> Tone(double f, double fs, int count, double amplitude) {
    return Iq(fs, count, [=](double t) { return 2 * M_PI * f * t; }, [=](double) { return amplitude; });
}

std::vector<int16_t> RunAudio(DEMODULATOR_UNIT *d, const std::vector<double> &iq, int block = 32768) {
    std::vector<int16_t> audio;
    std::vector<int16_t> out(block + DEMOD_AUDIO_OUT_SLACK);
    const int total = static_cast<int>(iq.size() / 2);
    for (int pos = 0; pos < total; pos += block) {
        const int n = std::min(block, total - pos);
        uint32_t m = DemodulatorUnit_ProcessData(d, iq.data() + 2 * static_cast<size_t>(pos), n, out.data());
        EXPECT_LE(m, static_cast<uint32_t>(n + DEMOD_AUDIO_OUT_SLACK));
        audio.insert(audio.end(), out.begin(), out.begin() + m);
    }
    return audio;
}

// SNR of a 1 kHz tone in the second half of the audio.
dsp2test::SineFit Measure(const std::vector<int16_t> &audio, double rate, double f = 1000) {
    return FitSine(audio, audio.size() / 2, audio.size(), f, rate);
}

// A host releases what it made through the library: every mode's units (WFM's audio
// stages, the carrier finder's transform once it ran), after use and unused; null
// is accepted. The sanitizer build reports anything left behind.
TEST(DemodRelease, EveryModeReleasedAfterUseAndUnused) {
    Switches on(1, 1);
    for (int mode = 0; mode <= DEMOD_LSB2 + 1; ++mode) {
        DEMODULATOR_UNIT *used = DemodulatorUnit_Init();
        ASSERT_NE(used, nullptr);
        DemodulatorUnit_SetInputSampleRate(used, 2e6, 8000);
        DemodulatorUnit_SetNCO(used, 1000);
        DemodulatorUnit_SetDemodMode(used, mode, 5000, 0, 5000);
        const auto iq = Tone(1000, 2e6, 2000000 + 4096, 8000);  // a second and more: the finder runs
        RunAudio(used, iq);
        DemodulatorUnit_Destroy(used);
        DemodulatorUnit_Destroy(DemodulatorUnit_Init());
    }
    DemodulatorUnit_Destroy(nullptr);
    FASTFIR_UNIT *fir = FastFirUnit_Init();
    FastFirUnit_FreeMemory(fir);  // buffers already gone: the unit itself still released
    FastFirUnit_Destroy(fir);
    FastFirUnit_Destroy(nullptr);
}

TEST(DemodMode, BandPassParametersOfEachMode) {
    struct Row {
        int mode;
        double filter, pbt, lo, hi;
    } rows[] = {{4, 2400, 0, -2400, 0},   {4, 2400, 300, -2700, -300}, {5, 2400, 0, 0, 2400},
                {6, 2400, 0, -2400, 0},   {7, 2400, 0, 0, 2400},       {0, 5000, 0, -5000, 5000},
                {1, 4000, 100, -4100, 3900}, {9, 3000, 0, -3000, 3000}};
    for (const Row &r : rows) {
        Demod d = Make(48000, r.mode, r.filter, 0, r.pbt);
        EXPECT_EQ(DemodulatorUnit_getLowCutoff(d.get()), r.lo) << r.mode;
        EXPECT_EQ(DemodulatorUnit_getHighCutoff(d.get()), r.hi) << r.mode;
        EXPECT_EQ(DemodulatorUnit_getDemodMode(d.get()), r.mode);
        EXPECT_EQ(DemodulatorUnit_getFilter(d.get()), r.filter);
        EXPECT_EQ(DemodulatorUnit_getPBT(d.get()), r.pbt);
        EXPECT_EQ(DemodulatorUnit_getBandwidth(d.get()), r.filter);
    }
    // A rate that is not a positive number (or not an i32) keeps the previous one.
    Demod d = Make(96000, DEMOD_AM, 5000);
    for (double bad : {0.0, -48000.0, double(NAN), 3e9})
        EXPECT_EQ(DemodulatorUnit_SetInputSampleRate(d.get(), bad, 5000), 24000.0) << bad;
    EXPECT_EQ(d->inputRate, 96000);

    EXPECT_EQ(DemodulatorUnit_getFilter(nullptr), 0.0);
    EXPECT_EQ(DemodulatorUnit_getDemodMode(nullptr), 0);
    EXPECT_EQ(DemodulatorUnit_getSignalLevel(nullptr), 0.0);
    EXPECT_EQ(DemodulatorUnit_SetInputSampleRate(nullptr, 48000, 1000), 0.0);
    EXPECT_EQ(DemodulatorUnit_SetDemodMode(nullptr, 0, 1, 0, 1), 0.0);
    EXPECT_EQ(DemodulatorUnit_ProcessData(nullptr, nullptr, 10, nullptr), 0u);
}

TEST(DemodMode, AudioLowPassOfEachMode) {
    // AM, SAM and FM: stop at 1.3 x bandwidth; SSB and modes above 7: 1.8 x; WFM
    // 15/21 kHz at its audio rate. Compared with the same design made directly.
    struct Row {
        int mode;
        double filter, stopFactor;
    } rows[] = {{0, 5000, 1.3}, {1, 4000, 1.3}, {2, 5000, 1.3}, {4, 2400, 1.8}, {7, 2400, 1.8}, {9, 3000, 1.8},
                {3, 100000, 0}};
    for (const Row &r : rows) {
        Demod d = Make(r.mode == DEMOD_WFM ? 2e6 : 48000, r.mode, r.filter);
        std::unique_ptr<FIR_UNIT, decltype(&std::free)> ref(FirUnit_Init(), &std::free);
        if (r.mode == DEMOD_WFM)
            FirUnit_InitLPFilterScale(ref.get(), 1.0, 50.0, 15000, 21000, d->m_wfmOutputRate);
        else
            FirUnit_InitLPFilterScale(ref.get(), 1.0, 50.0, r.filter, r.stopFactor * r.filter, d->outputRate);
        ASSERT_EQ(d->m_Fir->m_NumTaps, ref->m_NumTaps) << r.mode;
        for (int k = 0; k < ref->m_NumTaps; ++k) ASSERT_EQ(d->m_Fir->m_Taps[k], ref->m_Taps[k]) << r.mode;
    }
}

TEST(DemodRates, WideFmUsesTheAudioStagesAndIqRate) {
    struct Row {
        double in, iq, audio;
        int stages[3];
    } rows[] = {{2e6, 500000, 62500, {1, 1, 1}}, {2.4e6, 300000, 75000, {0, 1, 1}}, {192000, 192000, 96000, {0, 0, 1}}};
    for (const Row &r : rows) {
        Demod d = Make(r.in, DEMOD_WFM, 100000);
        EXPECT_EQ(d->outputRate, r.audio) << r.in;
        EXPECT_EQ(d->iqRate, r.iq) << r.in;
        EXPECT_EQ(d->mainBandpassFilter->sampleRate, r.iq) << "channel filter at the IQ rate";
        for (int s = 0; s < 3; ++s) EXPECT_EQ(d->wfmStageOn[s], r.stages[s]) << r.in << " " << s;
    }
}

TEST(DemodBuffering, BlocksOf32768) {
    Demod d = Make(96000, DEMOD_AM, 5000);  // HB19, HB27: 24 kHz
    ASSERT_EQ(d->outputRate, 24000);
    auto iq = Tone(100, 96000, 32768 * 2, 1000);
    std::vector<int16_t> out(2 * 32768 + DEMOD_AUDIO_OUT_SLACK);
    EXPECT_EQ(DemodulatorUnit_ProcessData(d.get(), iq.data(), 32767, out.data()), 0u);
    EXPECT_EQ(DemodulatorUnit_ProcessData(d.get(), iq.data() + 2 * 32767, 1, out.data()), 8192u);
    EXPECT_EQ(DemodulatorUnit_ProcessData(d.get(), iq.data(), 0, out.data()), 0u);
    EXPECT_EQ(DemodulatorUnit_ProcessData(d.get(), iq.data(), -4, out.data()), 0u);
    // A null out writes nothing but still counts the audio.
    const uint32_t before = d->totalOut;
    EXPECT_EQ(DemodulatorUnit_ProcessData(d.get(), iq.data(), 32768, nullptr), 0u);
    EXPECT_EQ(d->totalOut - before, 8192u);
}

struct ModeCase {
    const char *name;
    int mode;
    double rate, filter, nco;
    std::function<std::vector<double>(double fs, int n)> signal;
    double expectAmplitude;  // of the 1 kHz tone, 0 when not checked
    double minSnr;
};

class DemodModes : public ::testing::TestWithParam<ModeCase> {};

// Each mode recovers a 1 kHz modulating tone; the SNR is stated per case.
TEST_P(DemodModes, RecoversTheModulatingTone) {
    const ModeCase &c = GetParam();
    Demod d = Make(c.rate, c.mode, c.filter, c.nco);
    // Enough blocks for 8000 audio samples after the band-pass latency (1024 at the IQ rate).
    const double samples = 8000 * c.rate / d->outputRate + 1024 * c.rate / d->iqRate;
    const int blocks = std::max(3, static_cast<int>(samples / 32768) + 2);
    auto audio = RunAudio(d.get(), c.signal(c.rate, blocks * 32768));
    ASSERT_GT(audio.size(), 4000u);
    auto fit = Measure(audio, d->outputRate);
    EXPECT_GE(fit.snrDb, c.minSnr) << c.name;
    if (c.expectAmplitude > 0) {
        EXPECT_NEAR(fit.amplitude, c.expectAmplitude, 0.05 * c.expectAmplitude) << c.name;
    }
    RecordProperty("snr_db", std::to_string(fit.snrDb));
    std::printf("%s: SNR %.1f dB, amplitude %.0f\n", c.name, fit.snrDb, fit.amplitude);
}

const double kNco = 12000;  // the carrier sits 12 kHz above the centre of the IQ

std::vector<double> AmSignal(double fs, int n) {
    return Iq(fs, n, [](double t) { return 2 * M_PI * kNco * t; },
              [](double t) { return 8000 * (1 + 0.5 * std::cos(2 * M_PI * 1000 * t)); });
}
std::vector<double> SamSignal(double offset, double fs, int n) {
    return Iq(fs, n, [=](double t) { return 2 * M_PI * (kNco + offset) * t + 0.7; },
              [](double t) { return 8000 * (1 + 0.5 * std::cos(2 * M_PI * 1000 * t)); });
}
std::vector<double> FmSignal(double deviation, double fs, int n) {
    return Iq(fs, n,
              [=](double t) {
                  return 2 * M_PI * kNco * t + deviation / 1000 * std::sin(2 * M_PI * 1000 * t);
              },
              [](double) { return 8000; });
}

INSTANTIATE_TEST_SUITE_P(
    Generated, DemodModes,
    ::testing::Values(
        // AM: envelope 4000 at 1 kHz; the DC blocker's gain at 1 kHz is about 1.
        ModeCase{"AM", DEMOD_AM, 96000, 5000, kNco, AmSignal, 4000 * std::sqrt(0.95), 30},
        ModeCase{"SAM", DEMOD_SAM, 96000, 5000, kNco, [](double fs, int n) { return SamSignal(0, fs, n); }, 0, 30},
        // SAM locks on a carrier anywhere within its +-1 kHz capture range.
        ModeCase{"SAM+900", DEMOD_SAM, 96000, 5000, kNco, [](double fs, int n) { return SamSignal(900, fs, n); }, 0, 30},
        ModeCase{"SAM-600", DEMOD_SAM, 96000, 5000, kNco, [](double fs, int n) { return SamSignal(-600, fs, n); }, 0, 30},
        // FM: 3 kHz deviation reads 3.333 per Hz (less the 1 ms DC average's 1.2%).
        ModeCase{"FM", DEMOD_FM, 96000, 10000, kNco, [](double fs, int n) { return FmSignal(3000, fs, n); },
                 10000 * 0.988, 30},
        // Wide FM at 2 MHz: 50 kHz deviation is 8000 * 2 pi * 50000 / 500000 at the IQ rate.
        ModeCase{"WFM", DEMOD_WFM, 2e6, 100000, kNco, [](double fs, int n) { return FmSignal(50000, fs, n); },
                 8000 * 2 * M_PI * 0.1, 30},
        // SSB: a tone 1 kHz above the carrier in USB.
        ModeCase{"USB", DEMOD_USB, 96000, 2400, kNco,
                 [](double fs, int n) { return Tone(kNco + 1000, fs, n, 6000); }, 6000 * std::sqrt(0.95), 30},
        ModeCase{"LSB", DEMOD_LSB, 96000, 2400, kNco,
                 [](double fs, int n) { return Tone(kNco - 1000, fs, n, 6000); }, 6000 * std::sqrt(0.95), 30},
        ModeCase{"USB 2.4 MHz", DEMOD_USB, 2.4e6, 2400, kNco,
                 [](double fs, int n) { return Tone(kNco + 1000, fs, n, 6000); }, 6000 * std::sqrt(0.95), 30}),
    [](const testing::TestParamInfo<ModeCase> &i) {
        std::string s = i.param.name;
        for (char &ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(DemodSam, LoopFrequencyFollowsTheCarrierUpToOneKilohertz) {
    struct Row {
        double offset;
        bool locks;
    } rows[] = {{900, true}, {-950, true}, {1500, false}};
    for (const Row &r : rows) {
        Demod d = Make(96000, DEMOD_SAM, 5000, kNco);
        auto audio = RunAudio(d.get(), SamSignal(r.offset, 96000, 4 * 32768));
        // The loop phase locks to pi/2 minus the carrier phase: its frequency is minus the offset.
        const double hz = d->pllFreq * d->outputRate / (2 * M_PI);
        if (r.locks) {
            EXPECT_NEAR(hz, -r.offset, 1.0) << r.offset;
            EXPECT_GE(Measure(audio, d->outputRate).snrDb, 30) << r.offset;
        } else {
            EXPECT_NEAR(std::fabs(hz), 1000.0, 1e-6) << "held at the limit";
            EXPECT_LT(Measure(audio, d->outputRate).snrDb, 10) << r.offset;
        }
    }
}

TEST(DemodSsb, OppositeSidebandIsSuppressed) {
    for (int mode : {DEMOD_LSB, DEMOD_USB}) {
        const double tone = mode == DEMOD_LSB ? kNco + 1000 : kNco - 1000;
        Demod d = Make(96000, mode, 2400, kNco);
        auto audio = RunAudio(d.get(), Tone(tone, 96000, 4 * 32768, 6000));
        auto fit = Measure(audio, d->outputRate);
        EXPECT_LT(20 * std::log10(fit.amplitude / (6000 * std::sqrt(0.95))), -40.0) << mode;
    }
}

TEST(DemodAm, ConstantCarrierGivesSilence) {
    Demod d = Make(96000, DEMOD_AM, 5000, kNco);
    auto audio = RunAudio(d.get(), Tone(kNco, 96000, 2 * 32768, 8000));
    int worst = 0;
    for (size_t i = audio.size() / 2; i < audio.size(); ++i) worst = std::max(worst, std::abs(int{audio[i]}));
    EXPECT_LE(worst, 1);
}

TEST(DemodFm, FullDeviationIsLimitedNotWrapped) {
    Demod d = Make(96000, DEMOD_FM, 20000, kNco);
    auto audio = RunAudio(d.get(), FmSignal(14000, 96000, 4 * 32768));
    int16_t lo = 0, hi = 0;
    for (size_t i = audio.size() / 2; i < audio.size(); ++i) lo = std::min(lo, audio[i]), hi = std::max(hi, audio[i]);
    EXPECT_EQ(hi, 32767);
    EXPECT_EQ(lo, -32767);
    // Wrapping would show as jumps between the limits from one sample to the next.
    for (size_t i = audio.size() / 2 + 1; i < audio.size(); ++i)
        ASSERT_LT(std::abs(int{audio[i]} - int{audio[i - 1]}), 20000) << i;
}

TEST(DemodFm, TraceIsRateLimited) {
    dsp2::ResetFmTraceLimiter();
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    get_syslog_text(log.data());
    Demod d = Make(96000, DEMOD_FM, 10000, kNco);
    RunAudio(d.get(), FmSignal(3000, 96000, 6 * 32768));
    get_syslog_text(log.data());
    std::string text(log.data());
    size_t headers = 0;
    for (size_t p = text.find("DemodulatorUnit_fmDemod in"); p != std::string::npos;
         p = text.find("DemodulatorUnit_fmDemod in", p + 1))
        ++headers;
    EXPECT_EQ(headers, 1u) << "six blocks, one trace";
}

TEST(DemodCarrier, FindsTheCarrierWithinOneBin) {
    Switches on(0, 1);
    playbackNco = 12000;
    playbackmCenterFreq = 7000000;
    for (double offset : {350.0, -1234.0}) {
        Demod d = Make(96000, DEMOD_AM, 5000, kNco);
        const double iqRate = d->iqRate;
        playbackCarrierFreq = -1;
        RunAudio(d.get(), Tone(kNco + offset, 96000, 4 * 32768, 8000));  // more than a second at the IQ rate
        EXPECT_NEAR(playbackCarrierFreq, (7000000 + 12000 + offset) * 0.001, iqRate / 32768 * 0.001) << offset;
    }
    // The process-wide finder gives the same answer.
    auto tone = Tone(-500, 8000, 8000, 1000);
    DemodulatorUnit_FindCarrierFreq(tone.data(), 8000, 8000, 0, 0);
    EXPECT_NEAR(playbackCarrierFreq, (7000000 + 12000 - 500) * 0.001, 8000.0 / 32768 * 0.001);
}

TEST(DemodAgc, SettlesAudioAtSevenTenthsOfFullScale) {
    Switches on(1, 0);
    Demod d = Make(96000, DEMOD_USB, 2400, kNco);
    auto audio = RunAudio(d.get(), Tone(kNco + 1000, 96000, 4 * 32768, 300));
    auto fit = Measure(audio, d->outputRate);
    EXPECT_NEAR(fit.amplitude, 0.7 * 32767, 0.02 * 0.7 * 32767);
    EXPECT_NEAR(DemodulatorUnit_getSignalLevel(d.get()), 20 * std::log10(300 * std::sqrt(0.95) / 32767) + 5, 1.0);
}

TEST(DemodLimits, LargeBlocksAtEveryRateThroughEveryMode) {
    // The DGPS stream (100 kHz), recordings (96 kHz) and SDR rates (2 and 2.4 MHz).
    auto noise = [](int n) {
        std::vector<double> v(2 * static_cast<size_t>(n));
        uint64_t s = 7;
        for (auto &x : v) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            x = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 20000;
        }
        return v;
    }(32768);
    Switches on(1, 1);
    for (double rate : {96000.0, 100000.0, 2e6, 2.4e6}) {
        for (int mode : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
            Demod d = Make(rate, mode, mode == DEMOD_WFM ? 100000 : 8000, 1000);
            std::vector<int16_t> out(32768 + DEMOD_AUDIO_OUT_SLACK);
            uint32_t total = 0;
            for (int b = 0; b < 3; ++b) {
                uint32_t n = DemodulatorUnit_ProcessData(d.get(), noise.data(), 32768, out.data());
                EXPECT_LE(n, 32768u + DEMOD_AUDIO_OUT_SLACK);
                total += n;
            }
            // Wide FM needs a rate above twice its 100 kHz channel to pass anything.
            if (mode != DEMOD_WFM || rate > 200000) {
                EXPECT_GT(total, 0u) << rate << " " << mode;
            }
            // IQ output in its own 1024-sample blocks; narrow channels at high rates
            // give stages fewer samples than they have taps.
            std::vector<double> iq(2 * (32768 + DEMOD_IQ_OUT_SLACK));
            uint32_t m = DemodulatorUnit_ProcessData_IQ_Output(d.get(), noise.data(), 32768, iq.data());
            EXPECT_LE(m, 32768u + DEMOD_IQ_OUT_SLACK);
        }
    }
    // demodIQData takes counts beyond its work buffer.
    Demod d = Make(96000, DEMOD_USB, 2400);
    std::vector<int16_t> out(100000);
    EXPECT_EQ(DemodulatorUnit_demodIQData(d.get(), std::vector<double>(200000, 1.0).data(), 100000, out.data(), 0),
              100000u);
}

TEST(DemodIqOutput, DeliversTheChannelAtTheIqRate) {
    // 2 MHz to 31,250 Hz in 1024-sample blocks: the last stage (51 taps) gets 32 samples a block.
    Demod d = Make(2e6, DEMOD_USB, 10000, kNco);
    ASSERT_EQ(d->iqRate, 31250);
    auto iq = Tone(kNco + 1000, 2e6, 12 * 32768, 5000);
    std::vector<double> out(2 * (12 * 32768 + DEMOD_IQ_OUT_SLACK));
    uint32_t n = DemodulatorUnit_ProcessData_IQ_Output(d.get(), iq.data(), 12 * 32768, out.data());
    ASSERT_GT(n, 4096u);
    const size_t skip = n / 2;
    EXPECT_NEAR(dsp2test::ComplexAmplitude(out.data() + 2 * skip, n - skip, 1000, d->iqRate), 5000 * std::sqrt(0.95),
                50);
}

TEST(DemodThreads, TwoUnitsOnTwoThreadsMatchEachAlone) {
    auto input = FmSignal(3000, 100000, 4 * 32768);
    auto run = [&](std::vector<int16_t> &audio, int mode) {
        Demod d = Make(100000, mode, 8000, kNco);
        audio = RunAudio(d.get(), input);
    };
    std::vector<int16_t> aloneFm, aloneWfm, fm, wfm;
    run(aloneFm, DEMOD_FM);
    run(aloneWfm, DEMOD_WFM);
    std::thread t1([&] { run(fm, DEMOD_FM); });
    std::thread t2([&] { run(wfm, DEMOD_WFM); });
    t1.join();
    t2.join();
    EXPECT_EQ(fm, aloneFm);
    EXPECT_EQ(wfm, aloneWfm);
}

}  // namespace

namespace {

TEST(DemodMath, SinCosMatchesTheLibrary) {
    double worst = 0;
    for (double x = -40.0; x < 40.0; x += 0.000731) {
        double s, c;
        dsp2::SinCos(x, s, c);
        worst = std::max({worst, std::fabs(s - std::sin(x)), std::fabs(c - std::cos(x))});
    }
    EXPECT_LT(worst, 1e-14);
    worst = 0;
    for (double x = -1e5; x < 1e5; x += 3.7) {
        double s, c;
        dsp2::SinCos(x, s, c);
        worst = std::max({worst, std::fabs(s - std::sin(x)), std::fabs(c - std::cos(x))});
    }
    EXPECT_LT(worst, 1e-11);
}

// The FM loop's arctangent against the library's: all around the circle, at every
// scale, the axes and the signed zeros, one at a time and in vectors (an odd count
// leaves one for the scalar tail).
TEST(DemodMath, Atan2MatchesTheLibrary) {
    std::vector<double> iq;
    for (double a = -M_PI; a <= M_PI; a += 0.000917)
        for (double r : {1e-300, 1e-5, 1.0, 3e4, 1e300}) iq.push_back(r * std::cos(a)), iq.push_back(r * std::sin(a));
    for (double x : {0.0, -0.0, 1.0, -1.0, 5e-324})
        for (double y : {0.0, -0.0, 1.0, -1.0, 5e-324}) iq.push_back(x), iq.push_back(y);
    iq.push_back(2.0), iq.push_back(2.0 * dsp2::kTanPi8);  // the reduction's boundary
    if (iq.size() / 2 % 2 == 0) iq.push_back(-3.0), iq.push_back(1e-9);
    const int n = static_cast<int>(iq.size() / 2);
    std::vector<double> phi(n);
    dsp2::Arguments(iq.data(), n, phi.data());
    double worst = 0;
    for (int k = 0; k < n; ++k) {
        const double want = std::atan2(iq[2 * k + 1], iq[2 * k]);
        ASSERT_NEAR(phi[k], want, 2e-11) << iq[2 * k] << " " << iq[2 * k + 1];
        ASSERT_EQ(phi[k], dsp2::Atan2(iq[2 * k + 1], iq[2 * k])) << k;  // the pairs and the tail agree
        ASSERT_EQ(std::signbit(phi[k]), std::signbit(want)) << iq[2 * k] << " " << iq[2 * k + 1];
        worst = std::max(worst, std::fabs(phi[k] - want));
    }
    EXPECT_GT(worst, 0.0);  // an approximation, not the library's own
    // The two-wide vectors of processors without AVX2 give the same bits.
    for (int k = 0; k + 2 <= n; k += 2) {
        double two[2];
        dsp2::ArgumentsOfVector<2>(iq.data() + 2 * k, two);
        ASSERT_EQ(two[0], phi[k]) << k;
        ASSERT_EQ(two[1], phi[k + 1]) << k;
    }
}

}  // namespace

namespace {

// The wide-FM discriminator gives the negative phase step between consecutive
// samples times 8000: a carrier above the tuned frequency reads negative.
TEST(DemodWfm, DiscriminatorSignFollowsThePhaseStep) {
    const double fs = 500000;
    struct Row {
        double hz;
        double expect;
    } rows[] = {{25000, -8000 * 2 * M_PI * 0.05}, {-25000, 8000 * 2 * M_PI * 0.05}, {0, 0}};
    for (const Row &r : rows) {
        Demod d = Make(2e6, DEMOD_WFM, 100000);
        const int n = 64;
        std::vector<double> iq(2 * n), out(n);
        for (int i = 0; i < n; ++i) {
            iq[2 * i] = 0.5 * std::cos(2 * M_PI * r.hz * i / fs);
            iq[2 * i + 1] = 0.5 * std::sin(2 * M_PI * r.hz * i / fs);
        }
        DemodulatorUnit_wfmDemod(d.get(), iq.data(), n, out.data());
        for (int i = 1; i < n; ++i) ASSERT_NEAR(out[i], r.expect, 1e-6) << r.hz << " at " << i;
    }
}

}  // namespace

namespace {

// Parameters that are not numbers are refused where they enter: the oscillator keeps
// its frequency and the output stays finite.
TEST(DemodInput, NonFiniteTuningIsIgnored) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Demod d = Make(96000, DEMOD_USB, 2400, 1000);
        DemodulatorUnit_SetNCO(d.get(), bad);
        EXPECT_EQ(d->ncoFreq, 1000) << bad;
        std::vector<double> iq(2 * 32768);
        for (size_t i = 0; i < iq.size() / 2; ++i) iq[2 * i] = 1000 * std::cos(0.1 * static_cast<double>(i));
        std::vector<int16_t> out(32768 + DEMOD_AUDIO_OUT_SLACK);
        DemodulatorUnit_ProcessData(d.get(), iq.data(), static_cast<int32_t>(iq.size() / 2), out.data());
        // FM's loop with a NaN phase must not reach an undefined conversion either.
        std::vector<double> nan(64, std::numeric_limits<double>::quiet_NaN()), a(32);
        DemodulatorUnit_fmDemod(d.get(), nan.data(), 32, a.data());
        DemodulatorUnit_samDemod(d.get(), nan.data(), 32, a.data());
    }
}

// The process-wide carrier finder measures only at rates that make sense, and a
// stream at another rate starts its ring afresh.
TEST(DemodInput, CarrierFinderRates) {
    std::vector<double> iq(2 * 1000, 1.0);
    playbackCarrierFreq = -999.0;
    for (double rate : {1.0, 0.5, -48000.0, std::numeric_limits<double>::quiet_NaN()}) {
        DemodulatorUnit_FindCarrierFreq(iq.data(), 1000, rate, 0, 0);
        EXPECT_EQ(playbackCarrierFreq, -999.0) << rate;
    }
    // Half a second at 8 kHz, then a second at 48 kHz of a tone 1 kHz above the tuned
    // frequency: the measurement is of the 48 kHz stream alone.
    auto slow = Tone(-2000, 8000, 4000, 1000);
    DemodulatorUnit_FindCarrierFreq(slow.data(), 4000, 8000, 0, 0);
    EXPECT_EQ(playbackCarrierFreq, -999.0);
    auto tone = Tone(1000, 48000, 48000, 1000);
    DemodulatorUnit_FindCarrierFreq(tone.data(), 48000, 48000, 0, 0);
    EXPECT_NEAR(playbackCarrierFreq * 1000, playbackNco + playbackmCenterFreq + 1000, 48000.0 / 32768);
}

}  // namespace
