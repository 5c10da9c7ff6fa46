// IQ playback: formats, positions, chains, each mode's tone in the WAV output,
// WAV create and append, pacing, live blocks and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "audio/sound_io.h"
#include "platform/audio_queue.h"
#include "support/wav.h"
#include "tarvik_sound.h"
#include "sdr/iq_format.h"
#include "sdr_test_util.h"
#include "tarvik_sdr.h"
#include "support/tx/iq_tx.h"

using namespace sdrtest;
using tarvik::sdr::BytePosition;

namespace {

constexpr double kRate = 96000;
constexpr double kManual0 = 32767e-5;  // AGC off, manual gain 0 dB

// Chain description as the host lays it out.
std::vector<uint8_t> Chain(const std::vector<std::string> &paths, const std::vector<double> &starts,
                           const std::vector<double> &durations, int offset = 0) {
    std::vector<uint8_t> d(tarvik::sdr::ChainBytes(static_cast<int>(paths.size())), 0);
    d[0] = static_cast<uint8_t>(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        uint8_t *e = d.data() + 10000 + 1000 * i;
        std::memcpy(e, paths[i].c_str(), paths[i].size() + 1);
        std::memcpy(e + 500, &starts[i], 8);
        std::memcpy(e + 508, &durations[i], 8);
        std::memcpy(e + 516, &offset, 4);
    }
    return d;
}

// Renders a recording to a WAV through the file output; empty on failure.
std::vector<int16_t> Render(const std::string &iqPath, int bits, int mode, double low, double high, double rate,
                            const std::string &name, int header = 0) {
    const std::string out = TempPath(name);
    std::remove(out.c_str());
    const int audio = SetPlaybackFile(iqPath.c_str(), out.c_str(), bits, header, 0, 0, mode, low, high, 0, 0, rate);
    EXPECT_GT(audio, 0);
    if (audio <= 0) return {};
    EXPECT_TRUE(WaitForOutput());
    auto s = WavSamples(ReadBytes(out));
    std::remove(out.c_str());
    return s;
}

struct ModeCase {
    const char *name;
    int mode;
    double rate, low, high;  // kHz edges
    std::function<iqtx::Iq(double rate, size_t n)> signal;
    double expectAmplitude;  // the demodulator's level times the AGC's manual gain at 0 dB (32767e-5)
};

class PlaybackModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PlaybackModes, FileOutputCarriesTheToneAtItsFrequencyAndLevel) {
    const ModeCase &c = GetParam();
    SetAgcParameters(0, 0, static_cast<uint32_t>(-100), 0, 0, 200);
    const std::string iq = TempPath(std::string(c.name) + ".iq");
    ASSERT_TRUE(iqtx::WriteFile(iq, c.signal(c.rate, static_cast<size_t>(c.rate * 1.5)), 16));
    auto audio = Render(iq, 16, c.mode, c.low, c.high, c.rate, std::string(c.name) + ".wav");
    std::remove(iq.c_str());
    ASSERT_GT(audio.size(), 44100u);
    const size_t b = audio.size() / 2, e = audio.size() - 2000;
    EXPECT_NEAR(PeakFrequency(audio, b, e, 900, 1100, 44100), 1000.0, 1.0) << c.name;
    const Fit fit = FitTone(audio, b, e, 1000, 44100);
    EXPECT_GE(fit.snrDb, 30) << c.name;
    EXPECT_NEAR(fit.amplitude, c.expectAmplitude, 0.1 * c.expectAmplitude) << c.name;
    std::printf("%s: amplitude %.0f SNR %.1f dB\n", c.name, fit.amplitude, fit.snrDb);
    SetAgcParameters(1, 0, static_cast<uint32_t>(-100), 30, 0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Generated, PlaybackModes,
    ::testing::Values(
        ModeCase{"AM", 0, kRate, 7, 17, [](double r, size_t n) { return iqtx::Am(12000, 1000, 0.5, r, n, 8000); },
                 4000 * std::sqrt(0.95) * kManual0},
        ModeCase{"FM", 2, kRate, 7, 17, [](double r, size_t n) { return iqtx::Fm(12000, 1000, 3000, r, n, 8000); },
                 10000 * 0.988},
        ModeCase{"USB", 4, kRate, 12, 14.4, [](double r, size_t n) { return iqtx::Carrier(13000, r, n, 6000); },
                 6000 * std::sqrt(0.95) * kManual0},
        ModeCase{"LSB", 5, kRate, 9.6, 12, [](double r, size_t n) { return iqtx::Carrier(11000, r, n, 6000); },
                 6000 * std::sqrt(0.95) * kManual0},
        ModeCase{"WFM", 3, 1e6, -88, 112, [](double r, size_t n) { return iqtx::Fm(12000, 1000, 50000, r, n, 8000); },
                 8000 * 2 * M_PI * 0.1}),
    [](const testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

TEST(PlaybackFormats, EveryWidthGivesTheSameAudio) {
    SetAgcParameters(0, 0, static_cast<uint32_t>(-100), 0, 0, 200);
    // Amplitude 100 fits 8 bits; the wider formats carry the same values.
    const auto s = iqtx::Am(12000, 1000, 0.5, kRate, 96000, 80);
    std::vector<std::vector<int16_t>> renders;
    for (int bits : {8, 16, 24, 32}) {
        const std::string iq = TempPath("w" + std::to_string(bits) + ".iq");
        ASSERT_TRUE(iqtx::WriteFile(iq, s, bits, 44));
        renders.push_back(Render(iq, bits, 0, 7, 17, kRate, "w.wav", 44));
        std::remove(iq.c_str());
        ASSERT_GT(renders.back().size(), 20000u) << bits;
    }
    // 8-bit rounding differs from the others by at most a quantum per component.
    for (size_t k = 1; k < renders.size(); ++k) {
        ASSERT_EQ(renders[k].size(), renders[0].size());
        const Fit a = FitTone(renders[0], 10000, renders[0].size(), 1000, 44100);
        const Fit b = FitTone(renders[k], 10000, renders[k].size(), 1000, 44100);
        EXPECT_NEAR(b.amplitude, a.amplitude, 0.02 * a.amplitude) << k;
    }
    SetAgcParameters(1, 0, static_cast<uint32_t>(-100), 30, 0, 200);
}

TEST(PlaybackFormats, ConversionTable) {
    const uint8_t b8[2] = {0x80, 0x00};
    const uint8_t b24[6] = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80};
    const uint8_t b32[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00};
    const uint8_t b16[4] = {0x01, 0x80, 0xFF, 0x7F};
    double *v = DataToComplex(1, b8, 8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], -128.0);
    free(v);
    v = DataToComplex(1, b24, 24);
    EXPECT_EQ(v[0], -1.0 / 256);
    EXPECT_EQ(v[1], -32768.0);
    free(v);
    v = DataToComplex(1, b32, 32);
    EXPECT_EQ(v[0], -1.0 / 65536);
    EXPECT_EQ(v[1], 1.0);
    free(v);
    v = DataToComplex(1, b16, 16);
    EXPECT_EQ(v[0], -32767.0);
    EXPECT_EQ(v[1], 32767.0);
    free(v);
    EXPECT_EQ(DataToComplex(1, b16, 12), nullptr);
    EXPECT_EQ(DataToComplex(1, nullptr, 16), nullptr);
    EXPECT_EQ(DataToComplex(0, b16, 16), nullptr);
}

TEST(PlaybackPositions, WholeFramesAndSixtyFourBits) {
    EXPECT_EQ(BytePosition(10, 96000, 16, 44), 3840044);
    // A non-integer rate never lands between I and Q or inside a component.
    for (int bits : {8, 16, 24, 32})
        for (double t : {0.3, 1.7, 10.01, 333.3}) {
            const int64_t p = BytePosition(t, 44444.4, bits, 7);
            EXPECT_EQ((p - 7) % (bits / 4), 0) << bits << " " << t;
        }
    // 2 MS/s 16-bit passes 4 GB after about nine minutes.
    EXPECT_EQ(BytePosition(600, 2e6, 16, 0), int64_t{600} * 2000000 * 4);
    EXPECT_EQ(BytePosition(-1, 2e6, 16, 0), -1);
    EXPECT_EQ(BytePosition(NAN, 2e6, 16, 0), -1);
}

TEST(PlaybackPositions, SeeksBeyondFourGigabytesInASparseFile) {
    const std::string path = TempPath("sparse.iq");
    const int64_t target = (int64_t{5} << 30) + 4;  // just past 5 GiB
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, target, SEEK_SET), 0);
        const uint8_t marker[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
        std::fwrite(marker, 1, sizeof marker, f);
        std::vector<uint8_t> tail(4 * 200000, 0);
        std::fwrite(tail.data(), 1, tail.size(), f);
        std::fclose(f);
    }
    // 16-bit at 1 MS/s: second 1342.177281 starts at 5 GiB + 4 bytes.
    ASSERT_GT(SetPlaybackFile(path.c_str(), "", 16, 4, 0, 0, 0, -5, 5, 0, 0, 1e6), 0);
    StopPlaybackFile();
    const uint32_t second = static_cast<uint32_t>((target - 4) / 4 / 1000000);
    const int64_t pos = SetPlaybackTimeIntoFile(second);
    EXPECT_EQ(pos, 4 + int64_t{second} * 1000000 * 4);
    EXPECT_GT(pos, int64_t{4} << 30);
    // Read from there up to the marker.
    std::vector<uint8_t> buf(static_cast<size_t>(target - pos) + 8);
    ASSERT_LT(buf.size(), 5000000u);
    EXPECT_EQ(ReadAudioSamplesFromFile(buf.data(), static_cast<int32_t>(buf.size())), static_cast<int32_t>(buf.size()));
    EXPECT_EQ(buf[buf.size() - 8], 0x11);
    EXPECT_EQ(buf[buf.size() - 1], 0x08);
    std::remove(path.c_str());
}

struct ChainFiles {
    std::vector<std::string> paths;
    iqtx::Iq whole;
    ChainFiles(int files, double seconds, const char *tag) {
        const size_t n = static_cast<size_t>(kRate * seconds);
        // One continuous AM signal with a click (a jump in level) every 0.37 s.
        whole = iqtx::Am(12000, 1000, 0.5, kRate, n * files, 6000);
        for (size_t k = 0; k < n * files; k += 35520) whole[2 * k] += 20000;
        for (int i = 0; i < files; ++i) {
            paths.push_back(TempPath(std::string(tag) + std::to_string(i) + ".iq"));
            iqtx::Iq part(whole.begin() + 2 * n * i, whole.begin() + 2 * n * (i + 1));
            EXPECT_TRUE(iqtx::WriteFile(paths.back(), part, 16));
        }
    }
    ~ChainFiles() {
        for (auto &p : paths) std::remove(p.c_str());
    }
};

TEST(PlaybackChain, LookupOpensTheFileHoldingTheSecond) {
    ChainFiles c(2, 1.0, "look");
    // Two files, each declared as 60 s of a chain (the lookup uses the declared spans).
    auto d = Chain(c.paths, {0, 60}, {60, 60});
    ASSERT_GT(SetPlaybackChainFile(d.data(), "", 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), 0);
    StopPlaybackFile();
    EXPECT_EQ(SetPlaybackTimeIntoFile(90), 0);
    // File 2, 30 s in: past its real end, so a read gives nothing; second 0 of
    // file 2 gives its first bytes.
    OpenChainFileNumber(1, 60);
    uint8_t b[4];
    ASSERT_EQ(ReadAudioSamplesFromFile(b, 4), 4);
    const auto first = iqtx::Encode(iqtx::Iq(c.whole.begin() + 2 * 96000, c.whole.begin() + 2 * 96000 + 2), 16);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), first);
    // Second 200 lies outside every span: nothing changes.
    SetSecondsForChainedFile(200);
    ASSERT_EQ(ReadAudioSamplesFromFile(b, 4), 4);
    const auto second = iqtx::Encode(iqtx::Iq(c.whole.begin() + 2 * 96001, c.whole.begin() + 2 * 96001 + 2), 16);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), second);
    // Next file past the last: -1; file numbers outside the chain change nothing.
    EXPECT_EQ(GoToNextChainFile(), -1);
    OpenChainFileNumber(7, 0);
    OpenChainFileNumber(-1, 0);
    ASSERT_EQ(ReadAudioSamplesFromFile(b, 4), 4);
}

TEST(PlaybackChain, ThreeFilesPlayGaplessAsOne) {
    ChainFiles c(3, 0.5, "gap");
    const std::string single = TempPath("gap_single.iq");
    ASSERT_TRUE(iqtx::WriteFile(single, c.whole, 16));
    auto one = Render(single, 16, 0, 7, 17, kRate, "gap_single.wav");
    std::remove(single.c_str());
    auto d = Chain(c.paths, {0, 0.5, 1.0}, {0.5, 0.5, 0.5});
    const std::string out = TempPath("gap_chain.wav");
    std::remove(out.c_str());
    ASSERT_GT(SetPlaybackChainFile(d.data(), out.c_str(), 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), 0);
    ASSERT_TRUE(WaitForOutput());
    auto chained = WavSamples(ReadBytes(out));
    std::remove(out.c_str());
    ASSERT_GT(one.size(), 40000u);
    EXPECT_EQ(chained, one);
}

TEST(PlaybackChain, BadDescriptionsAreRefused) {
    ChainFiles c(1, 0.1, "bad");
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> spoil;
    } cases[] = {
        {"no files", [](std::vector<uint8_t> &d) { d[0] = 0; }},
        {"path without NUL", [](std::vector<uint8_t> &d) { std::memset(d.data() + 10000, 'a', 500); }},
        {"empty path", [](std::vector<uint8_t> &d) { d[10000] = 0; }},
        {"negative start", [](std::vector<uint8_t> &d) { const double v = -1; std::memcpy(d.data() + 10500, &v, 8); }},
        {"NaN duration", [](std::vector<uint8_t> &d) { const double v = NAN; std::memcpy(d.data() + 10508, &v, 8); }},
        {"negative offset", [](std::vector<uint8_t> &d) { const int32_t v = -4; std::memcpy(d.data() + 10516, &v, 4); }},
        {"start outside", [](std::vector<uint8_t> &d) { const double v = 50; std::memcpy(d.data() + 10500, &v, 8); }},
    };
    for (const Case &k : cases) {
        auto d = Chain(c.paths, {0}, {0.1});
        k.spoil(d);
        EXPECT_EQ(SetPlaybackChainFile(d.data(), "", 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), -1) << k.name;
        EXPECT_EQ(GetPlaybackOK(), 0) << k.name;
    }
    auto missing = Chain({TempPath("nothere.iq")}, {0}, {1});
    EXPECT_EQ(SetPlaybackChainFile(missing.data(), "", 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), -1);
}

TEST(PlaybackWav, AppendExtendsTheHeaderAndRefusesOtherLayouts) {
    SetAgcParameters(0, 0, static_cast<uint32_t>(-100), 0, 0, 200);
    const std::string iq = TempPath("app.iq"), out = TempPath("app.wav");
    ASSERT_TRUE(iqtx::WriteFile(iq, iqtx::Am(12000, 1000, 0.5, kRate, 48000, 6000), 16));
    std::remove(out.c_str());
    ASSERT_GT(SetPlaybackFile(iq.c_str(), out.c_str(), 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), 0);
    ASSERT_TRUE(WaitForOutput());
    const auto first = ReadBytes(out);
    ASSERT_GT(first.size(), 44u);
    EXPECT_EQ(Le32(first.data() + 40), first.size() - 44);
    EXPECT_EQ(Le32(first.data() + 4), first.size() - 8);
    ASSERT_GT(SetPlaybackFile(iq.c_str(), out.c_str(), 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), 0);
    ASSERT_TRUE(WaitForOutput());
    const auto both = ReadBytes(out);
    EXPECT_EQ(Le32(both.data() + 40), both.size() - 44);
    EXPECT_EQ(Le32(both.data() + 4), both.size() - 8);
    // The old samples stay where they were; the new ones follow them.
    ASSERT_GT(both.size(), first.size() + 1000);
    EXPECT_TRUE(std::equal(first.begin() + 44, first.end(), both.begin() + 44));
    // A stereo file, or one with a chunk before the data, is not touched.
    for (int variant = 0; variant < 3; ++variant) {
        auto spoiled = first;
        if (variant == 0) spoiled[22] = 2;
        if (variant == 1) std::memcpy(spoiled.data() + 36, "LIST", 4);
        if (variant == 2) spoiled.push_back(0), spoiled.push_back(0);  // sizes no longer match
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char *>(spoiled.data()), spoiled.size());
        EXPECT_EQ(SetPlaybackFile(iq.c_str(), out.c_str(), 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), -1) << variant;
        EXPECT_EQ(ReadBytes(out), spoiled) << variant;
    }
    std::remove(iq.c_str());
    std::remove(out.c_str());
    SetAgcParameters(1, 0, static_cast<uint32_t>(-100), 30, 0, 200);
}

TEST(PlaybackFailures, RefusalsLeavePlaybackOff) {
    EXPECT_EQ(SetPlaybackFile(TempPath("missing.iq").c_str(), "", 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), -1);
    EXPECT_EQ(GetPlaybackOK(), 0);
    const std::string iq = TempPath("fail.iq");
    ASSERT_TRUE(iqtx::WriteFile(iq, iqtx::Carrier(1000, kRate, 9600, 100), 16));
    EXPECT_EQ(SetPlaybackFile(iq.c_str(), "", 12, 0, 0, 0, 0, 7, 17, 0, 0, kRate), -1);     // width
    EXPECT_EQ(SetPlaybackFile(iq.c_str(), "", 16, 0, 5, 3, 0, 7, 17, 0, 0, kRate), -1);     // end before start
    EXPECT_EQ(SetPlaybackFile(iq.c_str(), "", 16, 0, 0, 0, 0, 17, 7, 0, 0, kRate), -1);     // edges swapped
    EXPECT_EQ(SetPlaybackFile(iq.c_str(), "", 16, 0, 0, 0, 0, 7, 17, 0, 0, NAN), -1);       // rate
    EXPECT_EQ(SetPlaybackFile(iq.c_str(), "", 16, 0, 9, 0, 0, 7, 17, 0, 0, kRate), -1);     // start past the end
    EXPECT_EQ(SetPlaybackFile(iq.c_str(), "/nonexistent/dir/x.wav", 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), -1);
    EXPECT_EQ(GetPlaybackOK(), 0);
    std::remove(iq.c_str());
}

TEST(PlaybackPacing, ThreadKeepsTheRingShortAndStopsAtTheEnd) {
    const std::string iq = TempPath("pace.iq");
    ASSERT_TRUE(iqtx::WriteFile(iq, iqtx::Am(12000, 1000, 0.5, kRate, 96000 * 4, 6000), 16));
    ASSERT_EQ(CreateZeVazPlaybackBackgroundThread(), 0);
    EXPECT_EQ(CreateZeVazPlaybackBackgroundThread(), -1);
    ASSERT_GT(SetPlaybackFile(iq.c_str(), "", 16, 0, 0, 3, 0, 7, 17, 0, 0, kRate), 0);
    EXPECT_EQ(GetPlaybackOK(), 1);
    std::vector<int16_t> sink(44100);
    int maxAhead = 0;
    // Play the part of the sound device: take 10 ms every 5 ms, until the end second
    // stops the playback (the bound is a hang check only).
    for (int i = 0; i < 12000 && GetPlaybackOK(); ++i) {
        maxAhead = std::max(maxAhead, soundoutputBuffer.Available());
        soundoutputBuffer.Read(sink.data(), 441);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (i == 50) {
            // Paused while the device goes on taking: the pass in flight may still add
            // its half second, nothing after it.
            SetPlaybackPause(1);
            const int held = GetPlaybackSeconds();
            for (int k = 0; k < 60; ++k) {
                soundoutputBuffer.Read(sink.data(), 441);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_LE(GetPlaybackSeconds(), held + 1);
            SetPlaybackPause(0);
        }
    }
    EXPECT_EQ(GetPlaybackOK(), 0);  // the end second stopped it
    EXPECT_EQ(GetPlaybackSeconds(), 0);
    EXPECT_LT(maxAhead, 44100 * 3 / 4 + 44100);  // the one-second pre-roll, then under 0.75 s
    EXPECT_GT(GetPlaybackSmeterPeak(), -200);
    EXPECT_EQ(GetPlaybackSmeterPeak(), GetPlaybackSmeterAverage());
    ASSERT_GT(SetPlaybackFile(iq.c_str(), "", 16, 0, 0, 0, 0, 7, 17, 0, 0, kRate), 0);
    EXPECT_EQ(StopPlaybackFile(), 0);
    EXPECT_EQ(soundoutputBuffer.Available(), 0);
    EXPECT_EQ(GetPlaybackOK(), 0);
    EXPECT_EQ(QuitZeVazPlaybackThread(), 0);
    std::remove(iq.c_str());
}

// The paced path end to end: the playback thread feeds the output ring, the
// library's output plays it to the virtual WAV-recording device in real time.
TEST(PlaybackPacing, PlaysThroughTheSoundOutputInRealTime) {
    AQResetSettings();
    AQUseRealDevices(false);
    const uint32_t devices = BuildSoundDeviceList();
    int position = -1, outputs = 0;
    for (uint32_t i = 0; i < devices; ++i) {
        uint32_t info[6];
        char name[1001];
        if (GetSoundDeviceInfo(i, info, name) != 0 || info[2] == 0) continue;
        if (std::strcmp(name, "Tarvik virtual WAV recording output") == 0) position = outputs;
        ++outputs;
    }
    ASSERT_GE(position, 0);
    const std::string iq = TempPath("paced.iq"), wav = TempPath("paced.wav");
    ASSERT_TRUE(iqtx::WriteFile(iq, iqtx::Am(12000, 1000, 0.5, kRate, 96000 * 3, 6000), 16));
    AQSetVirtualOutputFile(wav.c_str());
    AQSetVirtualPace(AQPace::kRealTime);
    AQSetVirtualOutputLimit(44100 * 3);
    soundoutputBuffer.Flush();
    ASSERT_EQ(CreateZeVazPlaybackBackgroundThread(), 0);
    ASSERT_GT(SetPlaybackFile(iq.c_str(), "", 16, 0, 0, 2, 0, 7, 17, 0, 0, kRate), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(StartSoundOutput(static_cast<uint32_t>(position), 1.0), 0);
    int ahead = 0;
    while (GetPlaybackOK() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        ahead = std::max(ahead, soundoutputBuffer.Available());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 3000 && SoundOutputRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    StopSoundOutput();
    QuitZeVazPlaybackThread();
    AQResetSettings();
    EXPECT_EQ(GetPlaybackOK(), 0);
    // Two seconds of recording, one of them pre-rolled: the output's pace holds the rest
    // to at least about a second of real time (a slow machine only takes longer), and
    // the ring is never more than the pre-roll ahead.
    EXPECT_GT(took, 0.6);
    EXPECT_LE(ahead, 44100 + 22050);
    tsupport::WavData w;
    ASSERT_TRUE(tsupport::ReadWav(wav, w));
    ASSERT_EQ(w.sampleRate, 44100);
    ASSERT_GT(w.samples.size(), static_cast<size_t>(44100 * w.channels * 2));
    std::vector<int16_t> mono;
    for (size_t i = 0; i < w.samples.size(); i += w.channels) mono.push_back(w.samples[i]);
    // After the output's 0.75 s of start-up silence the station's 1 kHz tone plays. A
    // starved machine may leave gaps of silence where the output ran dry (the output's
    // behaviour, not the playback's): the tone is measured over the longest stretch
    // between them.
    size_t runBegin = 0, runEnd = 0, begin = 33075, zeros = 0;
    for (size_t i = begin; i < mono.size(); ++i) {
        if (mono[i] != 0) {
            zeros = 0;
            continue;
        }
        if (++zeros == 32 && i + 1 - zeros > begin && i + 1 - zeros - begin > runEnd - runBegin)
            runBegin = begin, runEnd = i + 1 - zeros;
        if (zeros >= 32) begin = i + 1;
    }
    if (mono.size() > begin && mono.size() - begin > runEnd - runBegin) runBegin = begin, runEnd = mono.size();
    // The first 0.1 s of a stretch holds the demodulator's and filters' start.
    runBegin += 4410;
    ASSERT_GE(runEnd, runBegin + 8820) << "no 0.3 s of sound without a gap";
    runEnd = std::min(runEnd, runBegin + 44100);
    EXPECT_NEAR(PeakFrequency(mono, runBegin, runEnd, 900, 1100, 44100), 1000.0, 1.0);
    EXPECT_GT(FitTone(mono, runBegin, runEnd, 1000, 44100).snrDb, 25);
    std::remove(iq.c_str());
    std::remove(wav.c_str());
}

TEST(PlaybackLive, BlocksFillTheLentBufferUpToItsEnd) {
    const int audioRate = init_playback_demod(0, 7, 17, 0, 0, kRate);
    ASSERT_GT(audioRate, 0);
    std::vector<int16_t> buf(100000, 0x5555);
    std::vector<float> meter(4, -1.0f);
    set_playback_buffer(buf.data(), 50000, meter.data());
    const auto s = iqtx::Encode(iqtx::Am(12000, 1000, 0.5, kRate, 96000 * 3, 6000), 16);
    const auto *pairs = reinterpret_cast<const int16_t *>(s.data());
    int produced = 0;
    for (int k = 0; k < 3; ++k) produced += new_playback_data_16_bits(96000, pairs + 2 * 96000 * k);
    EXPECT_NEAR(produced, 3 * 44100, 44100 * 0.35);
    EXPECT_EQ(get_playback_buffer_InPtr(), 49998u);  // stops at length - 2
    EXPECT_EQ(buf[49998], 0x5555);
    EXPECT_EQ(buf[50000], 0x5555);
    // One S-meter value per 44,100 audio samples, at most length / 44100 + 1 of them.
    EXPECT_NE(meter[0], -1.0f);
    EXPECT_NE(meter[1], -1.0f);
    EXPECT_EQ(meter[2], -1.0f);
    EXPECT_EQ(new_playback_data_16_bits(0, pairs), 0);
    EXPECT_EQ(new_playback_data_16_bits(2250001, pairs), 0);
    EXPECT_EQ(init_playback_demod(9, 7, 17, 0, 0, kRate), -1);
}

TEST(PlaybackThreads, ThreadInfoListsThisProcess) {
    uint64_t info[64] = {};
    EXPECT_EQ(GetThreadInfo(info), static_cast<int32_t>(getpid()));
    ASSERT_GE(info[0], 1u);
    ASSERT_LE(info[0], 63u);
    bool found = false;  // the main thread's id is the process id
    for (uint64_t i = 1; i <= info[0]; ++i) found = found || info[i] == static_cast<uint64_t>(getpid());
    EXPECT_TRUE(found);
    EXPECT_EQ(GetThreadInfo(nullptr), static_cast<int32_t>(getpid()));
}

}  // namespace
