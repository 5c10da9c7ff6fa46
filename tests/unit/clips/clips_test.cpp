// Clip player: WAV and MP3 fixtures made at test time by sox and lame, decoded and
// normalised (stereo 48 kHz keeps 440 Hz left and 1000 Hz right), malformed WAVs
// refused, the name dispatch, conversion, in-memory MP3, and playback on the
// virtual null output (end, loop, pause, force-stop, 33rd slot).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_queue.h"
#include "support/audio_measure.h"
#include "support/wav.h"
#include "tarvik_audio.h"
#include "tarvik_sound.h"

namespace fs = std::filesystem;

namespace {

// Asks the shell whether a tool is on the PATH, by the exit status of "command -v". Tests use it
// to skip, not fail, on machines without the external encoders.
bool Have(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Scratch folder shared by the tests of one suite. The process id in its name keeps two runs at
// the same time apart. ClipPlayback inherits the static set-up and tear-down, so the folder is
// created and removed once for each suite and no fixture passes from one suite to the other.
class Clips : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("tarvik_clips_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string P(const std::string &name) { return (dir / name).string(); }
    // Sox's error text is thrown away, so a bad command shows only as false. Callers assert on the
    // result before they load the file it should have made.
    static bool Sox(const std::string &args) {
        return std::system(("sox -q " + args + " 2>/dev/null").c_str()) == 0;
    }
    static fs::path dir;
};
fs::path Clips::dir;

// Returns the whole file, header included, which is why callers take off 44 bytes to get at the
// samples. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Clips, WavAtOtherRatesIsResampledPerChannel) {
    if (!Have("sox")) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(Sox("-n -r 48000 -b 16 -c 2 " + P("st48.wav") + " synth 1.0 sine 440 sine 1000 gain -6"));
    CliporaRecord r{};
    ASSERT_EQ(LoadWavToBuffer(P("st48.wav").c_str(), &r), 0u);
    EXPECT_EQ(r.rate, 44100u);
    EXPECT_EQ(r.channels, 2u);
    // count is in single 16-bit values, not frames: one second of stereo is 88,200 of them, and
    // the tolerance of 40 is 20 frames.
    EXPECT_NEAR(r.count, 2 * 44100, 40);
    const size_t frames = r.count / 2;
    auto l = tsupport::Channel(r.samples, frames, 2, 0), rr = tsupport::Channel(r.samples, frames, 2, 1);
    // The first and last 1000 frames are dropped so that the edges of the conversion do not
    // disturb the frequency measurement.
    std::vector<double> lm(l.begin() + 1000, l.end() - 1000), rm(rr.begin() + 1000, rr.end() - 1000);
    EXPECT_NEAR(tsupport::CrossingFrequency(lm, 44100), 440, 0.1);
    EXPECT_NEAR(tsupport::CrossingFrequency(rm, 44100), 1000, 0.2);
    // Each side may hold at most a thousandth (-60 dB) of the other side's tone. Swapped or mixed
    // channels would break this even if the count were right.
    EXPECT_LT(tsupport::ToneAmplitude(lm, 44100, 1000) / tsupport::ToneAmplitude(lm, 44100, 440), 1e-3);
    EXPECT_LT(tsupport::ToneAmplitude(rm, 44100, 440) / tsupport::ToneAmplitude(rm, 44100, 1000), 1e-3);
    ReleaseCliporaClip(&r);
    EXPECT_EQ(r.samples, nullptr);

    // mono 22,050 Hz of N values: about 2N frames, 4N stereo values
    ASSERT_TRUE(Sox("-n -r 22050 -b 16 -c 1 " + P("m22.wav") + " synth 0.05 sine 300"));
    ASSERT_EQ(LoadWavToBuffer(P("m22.wav").c_str(), &r), 0u);
    // 16-bit mono after a 44-byte header, so n22 is the number of source samples. With 1102 of
    // them the expected count is 4408: twice for the rate, twice for the second channel.
    const double n22 = (Bytes(P("m22.wav")).size() - 44) / 2.0;
    EXPECT_NEAR(r.count, 4 * n22, 8);
    for (uint32_t i = 0; i + 1 < r.count; i += 2) ASSERT_EQ(r.samples[i], r.samples[i + 1]);
    ReleaseCliporaClip(&r);

    // stereo 44,100 passes through exactly
    ASSERT_TRUE(Sox("-n -r 44100 -b 16 -c 2 " + P("st44.wav") + " synth 0.1 sine 500 sine 700"));
    ASSERT_EQ(LoadWavToBuffer(P("st44.wav").c_str(), &r), 0u);
    auto raw = Bytes(P("st44.wav"));
    ASSERT_EQ(r.count, (raw.size() - 44) / 2);
    // count * 2 turns 16-bit values into bytes. With rate, width and channels already as wanted,
    // not one bit may change.
    EXPECT_EQ(std::memcmp(r.samples, raw.data() + 44, r.count * 2), 0);
    ReleaseCliporaClip(&r);

    // 24-bit and float files are converted, not played as noise
    ASSERT_TRUE(Sox("-n -r 44100 -b 24 -c 1 " + P("m24.wav") + " synth 0.2 sine 800 gain -3"));
    ASSERT_TRUE(Sox("-n -r 44100 -e floating-point -b 32 -c 1 " + P("f32.wav") + " synth 0.2 sine 800 gain -3"));
    for (const char *f : {"m24.wav", "f32.wav"}) {
        ASSERT_EQ(LoadWavToBuffer(P(f).c_str(), &r), 0u) << f;
        auto x = tsupport::Channel(r.samples, r.count / 2, 2, 0);
        EXPECT_NEAR(tsupport::CrossingFrequency(x, 44100), 800, 0.5) << f;
        // A sine peaking 3 dB below full scale reaches 23,197 and has an RMS of about 16,403.
        // Samples read at the wrong width or as integers instead of floats would miss this level.
        EXPECT_NEAR(tsupport::Rms(x), 32767 * std::pow(10, -3 / 20.0) / std::sqrt(2.0), 300) << f;
        ReleaseCliporaClip(&r);
    }
}

TEST_F(Clips, ResampledClipMatchesAnIndependentConversion) {
    if (!Have("sox")) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(Sox("-n -r 48000 -b 16 -c 2 " + P("two.wav") + " synth 0.5 sine 440 sine 1000 gain -6"));
    // The reference: sox converts the same source with its own resampler, so both results can be
    // measured by the same fit.
    ASSERT_TRUE(Sox(P("two.wav") + " " + P("two44.wav") + " rate -v 44100"));
    CliporaRecord r{};
    ASSERT_EQ(LoadWavToBuffer(P("two.wav").c_str(), &r), 0u);
    tsupport::WavData ref;
    ASSERT_TRUE(tsupport::ReadWav(P("two44.wav"), ref));
    // Each channel against a least-squares sine at its tone: the residual (noise and
    // distortion of the conversion) and the amplitude, ours beside sox's.
    auto fit = [](const std::vector<double> &x, double f, double &amplitude) {
        double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
        // Skips 2000 samples at each end. The input must be longer than 4000 samples, or the
        // unsigned subtraction wraps; half a second gives 22,050.
        const size_t from = 2000, to = x.size() - 2000;
        for (size_t i = from; i < to; ++i) {
            const double c = std::cos(2 * M_PI * f * i / 44100), s = std::sin(2 * M_PI * f * i / 44100);
            cc += c * c;
            ss += s * s;
            cs += c * s;
            xc += x[i] * c;
            xs += x[i] * s;
        }
        // Solves the two normal equations by Cramer's rule. The cross term cs is kept because the
        // range need not hold whole periods, so cosine and sine are not exactly orthogonal over
        // it.
        const double det = cc * ss - cs * cs, a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
        double sig = 0, err = 0;
        for (size_t i = from; i < to; ++i) {
            const double m = a * std::cos(2 * M_PI * f * i / 44100) + b * std::sin(2 * M_PI * f * i / 44100);
            sig += m * m;
            err += (x[i] - m) * (x[i] - m);
        }
        // The length of (a, b) does not depend on phase, so a different delay in the two
        // converters does not affect the comparison.
        amplitude = std::hypot(a, b);
        return 10 * std::log10(sig / err);
    };
    const double tones[2] = {440, 1000};
    for (int c = 0; c < 2; ++c) {
        auto ours = tsupport::Channel(r.samples, r.count / 2, 2, c);
        auto theirs = tsupport::Channel(ref.samples.data(), ref.samples.size() / 2, 2, c);
        double aOurs = 0, aTheirs = 0;
        const double snrOurs = fit(ours, tones[c], aOurs), snrTheirs = fit(theirs, tones[c], aTheirs);
        // 60 dB means that the residual holds less than a millionth of the tone's energy. The
        // figure for sox is printed for comparison and not tested.
        EXPECT_GT(snrOurs, 60.0) << "channel " << c << " (sox: " << snrTheirs << " dB)";
        EXPECT_NEAR(20 * std::log10(aOurs / aTheirs), 0.0, 0.05) << "channel " << c;
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(theirs.size()), 30);
    }
    ReleaseCliporaClip(&r);
}

TEST_F(Clips, MalformedWavsAreRefused) {
    if (!Have("sox")) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(Sox("-n -r 44100 -b 16 -c 2 " + P("good.wav") + " synth 0.05 sine 500"));
    const auto good = Bytes(P("good.wav"));
    // Writes a copy of the good file with the bytes v placed at offset at, then shortened to cut
    // bytes; a cut of 0 keeps the full length. The temporary stream closes at the end of its
    // statement, so the file is complete when its path is returned.
    auto patch = [&](const std::string &name, size_t at, std::vector<uint8_t> v, size_t cut = 0) {
        auto b = good;
        for (size_t i = 0; i < v.size(); ++i) b[at + i] = v[i];
        if (cut) b.resize(cut);
        std::ofstream(P(name), std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        return P(name);
    };
    // The offsets are header fields, low byte first: 20 format, 22 channels, 24 rate, 40 data
    // size. E7 03 is 999 and E8 03 is 1000, so the two rate cases sit on either side of the lowest
    // accepted rate.
    struct Case {
        std::string path;
        bool loads;
    } cases[] = {
        {patch("short.wav", 0, {}, 40), false},
        {patch("riff.wav", 0, {'R', 'I', 'F', 'X'}), false},
        {patch("ch0.wav", 22, {0, 0}), false},
        {patch("ch3.wav", 22, {3, 0}), false},
        {patch("rate0.wav", 24, {0, 0, 0, 0}), false},
        {patch("rate999.wav", 24, {0xE7, 0x03, 0, 0}), false},  // no sound: 44 times more values and more
        {patch("rate1000.wav", 24, {0xE8, 0x03, 0, 0}), true},
        {patch("adpcm.wav", 20, {2, 0}), false},
        {patch("huge.wav", 40, {0xFF, 0xFF, 0xFF, 0x7F}), true},  // data size beyond the file: cut at its end
        {patch("cut.wav", 0, {}, 1000), true},
        {P("missing.wav"), false},
    };
    for (const Case &c : cases) {
        CliporaRecord r{};
        EXPECT_EQ(LoadWavToBuffer(c.path.c_str(), &r) == 0, c.loads) << c.path;
        // A count taken from the false data size would be about a thousand million; the bound is
        // the good file's length in bytes. The 1000 Hz case is left out because resampling rightly
        // makes it longer: 2205 frames become about 97,000.
        if (c.loads && c.path != P("rate1000.wav")) {
            EXPECT_LE(r.count, good.size());
        }
        ReleaseCliporaClip(&r);
    }
}

TEST_F(Clips, Mp3FromAnIndependentEncoderInFilesAndMemory) {
    if (!Have("sox") || !Have("lame")) GTEST_SKIP() << "sox or lame not installed";
    ASSERT_TRUE(Sox("-n -r 48000 -b 16 -c 2 " + P("src.wav") + " synth 1.0 sine 440 sine 1000 gain -6"));
    ASSERT_EQ(std::system(("lame --quiet -b 192 " + P("src.wav") + " " + P("a.mp3")).c_str()), 0);
    fs::copy_file(P("a.mp3"), P("B.MP3"));
    for (const char *name : {"a.mp3", "B.MP3"}) {
        CliporaRecord r{};
        ASSERT_EQ(LoadMp3ToBuffer(P(name).c_str(), &r), 0u) << name;
        EXPECT_EQ(r.rate, 44100u);
        EXPECT_EQ(r.channels, 2u);
        // gapless: the encoder's delay and padding are removed (one second, a few frames)
        EXPECT_NEAR(r.count / 2.0, 44100, 60);
        auto l = tsupport::Channel(r.samples, r.count / 2, 2, 0), rr = tsupport::Channel(r.samples, r.count / 2, 2, 1);
        std::vector<double> lm(l.begin() + 2000, l.end() - 2000), rm(rr.begin() + 2000, rr.end() - 2000);
        EXPECT_NEAR(tsupport::CrossingFrequency(lm, 44100), 440, 0.2);
        EXPECT_NEAR(tsupport::CrossingFrequency(rm, 44100), 1000, 0.3);
        ReleaseCliporaClip(&r);
    }
    auto bytes = Bytes(P("a.mp3"));
    uint32_t rate = 0, ch = 0, values = 0;
    // Unlike LoadMp3ToBuffer, this reports the stream's own 48,000 Hz. The samples wait inside the
    // library until get_decoded_mp3 fetches them.
    ASSERT_EQ(decode_mp3(bytes.data(), bytes.size(), nullptr, &rate, &ch, &values), 0);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ch, 2u);
    EXPECT_NEAR(values / 2.0, 48000, 60);
    // 100 extra values hold a marker, so a write past the decoded samples would show.
    std::vector<int16_t> out(values + 100, 0x7777);
    EXPECT_EQ(get_decoded_mp3(values + 100, out.data()), static_cast<int>(values));  // never more than decoded
    EXPECT_EQ(out[values], 0x7777);
    EXPECT_EQ(get_decoded_mp3(values, out.data()), 0);  // second call: nothing waits
    // truncated and garbage input
    ASSERT_EQ(decode_mp3(bytes.data(), bytes.size() / 2, nullptr, &rate, &ch, &values), 0);
    // Half a stream is not an error: what could be decoded is kept.
    EXPECT_GT(values, 0u);
    // An MP3 frame starts with eleven set bits. Repeated 0x55 never has two in a row, so no frame
    // can be found.
    std::vector<uint8_t> junk(5000, 0x55);
    EXPECT_EQ(decode_mp3(junk.data(), junk.size(), nullptr, &rate, &ch, &values), -1);
    EXPECT_EQ(decode_mp3(nullptr, 10, nullptr, &rate, &ch, &values), -1);
}

TEST_F(Clips, NameDispatchAndConversion) {
    if (!Have("sox")) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(Sox("-n -r 22050 -b 16 -c 1 " + P("x.wav") + " synth 0.1 sine 300"));
    fs::copy_file(P("x.wav"), P("x.wav.bak"));
    fs::copy_file(P("x.wav"), P("X.WAV"));
    // The .bak copy holds a valid WAV, so it is refused for its name alone, while X.WAV shows that
    // case is ignored. "ab" is shorter than an extension, and none.mp3 has a good name but no
    // file.
    struct Case {
        std::string src;
        uint32_t result;
    } cases[] = {
        {P("x.wav"), 0},
        {P("X.WAV"), 0},
        {P("x.wav.bak"), TARVIK_CLIP_NOT_LOADED},
        {"x.mp", TARVIK_CLIP_NOT_LOADED},
        {"ab", TARVIK_CLIP_NOT_LOADED},
        {P("none.mp3"), TARVIK_CLIP_NOT_LOADED},
        {std::string(2000, 'a') + ".wav", TARVIK_CLIP_NOT_LOADED},
    };
    for (const Case &c : cases) EXPECT_EQ(ConvertCliporaFile(c.src.c_str(), P("out.wav").c_str()), c.result) << c.src.substr(0, 80);
    ASSERT_EQ(ConvertCliporaFile(P("x.wav").c_str(), P("out.wav").c_str()), 0u);
    auto w = Bytes(P("out.wav"));
    ASSERT_GE(w.size(), 44u);
    // Reads a little-endian field. The top byte is widened to unsigned first, since shifting it by
    // 24 as an int could reach the sign bit.
    auto u32 = [&](size_t at) { return w[at] | w[at + 1] << 8 | w[at + 2] << 16 | static_cast<uint32_t>(w[at + 3]) << 24; };
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), w.size() - 8);
    EXPECT_EQ(u32(24), 44100u);
    // Bytes per second: 44,100 frames of two 16-bit values. The frame size of 4 below follows from
    // the same layout.
    EXPECT_EQ(u32(28), 176400u);
    EXPECT_EQ(w[32], 4);
    EXPECT_EQ(u32(40), w.size() - 44);
    EXPECT_NEAR((w.size() - 44) / 4.0, 4410, 4);
    // a folder that does not exist: the failure is reported
    EXPECT_EQ(ConvertCliporaFile(P("x.wav").c_str(), P("no/such/dir/out.wav").c_str()), 0xFFFFFFFDu);
    if (Have("soxi")) {
        EXPECT_EQ(std::system(("soxi " + P("out.wav") + " >/dev/null 2>&1").c_str()), 0);
    }
}

class ClipPlayback : public Clips {
protected:
    // Settings are reset and real devices turned off before the list is built. The output is then
    // chosen before the player is initialised.
    void SetUp() override {
        AQResetSettings();
        AQUseRealDevices(false);
        BuildSoundDeviceList();
        uint32_t info[6];
        char n[1001];
        int position = 0;
        for (uint32_t i = 0; GetSoundDeviceInfo(i, info, n) == 0; ++i) {
            // Entries with a zero here are passed over without being counted, because
            // SetCliporaOutputDevice is given a position among the remaining ones. If the first of
            // three entries is skipped, the third has position 1.
            if (info[2] == 0) continue;
            if (std::strcmp(n, "Tarvik virtual null output") == 0) nullOut = position;
            ++position;
        }
        ASSERT_GE(nullOut, 0);
        SetCliporaOutputDevice(nullOut);
        InitCliporaFunctions();
    }
    // Checks every 5 ms and once more after the last sleep. The long default limit costs time only
    // when the condition never comes true.
    template <class P>
    static bool WaitFor(P pred, int ms = 60000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    int nullOut = -1;
};

TEST_F(ClipPlayback, PlaysToTheEndLoopsPausesAndStops) {
    if (!Have("sox")) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(Sox("-n -r 44100 -b 16 -c 2 " + P("short.wav") + " synth 0.1 sine 500"));
    // The player updates this record while the test reads it, so it must outlive the playback.
    CliporaRecord r{};
    r.volume = 256;
    const uint32_t slot = PlayCliporaFile(7, P("short.wav").c_str(), 0, 0, &r);
    ASSERT_LT(slot, 32u);
    EXPECT_STREQ(r.path, P("short.wav").c_str());
    EXPECT_TRUE(WaitFor([&] { return r.isPlaying == 0; }));
    // At the end of the clip the play position is back at the start.
    EXPECT_EQ(r.index, 0u);
    // looping at half volume keeps playing; the peak follows the volume
    CliporaRecord loop{};
    loop.loop = 1;
    loop.volume = 128;
    const uint32_t s2 = PlayCliporaFile(8, P("short.wav").c_str(), 0, 0, &loop);
    ASSERT_LT(s2, 32u);
    // Four times the clip's length, so a clip that did not loop would have ended by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(loop.isPlaying, 1u);
    int filePeak = 0;
    for (uint32_t i = 0; i < loop.count; ++i) filePeak = std::max<int>(filePeak, loop.samples[i]);
    // (on a starved machine the player may not have reached the sine's first crest yet)
    WaitFor([&] { return static_cast<int>(loop.peak) >= filePeak / 2 - 2; }, 60000);
    // A volume of 256 is full scale, so 128 halves the peak; the margin of 2 allows for rounding.
    EXPECT_NEAR(loop.peak, filePeak / 2, 2);
    loop.paused = 1;
    // The first wait lets the player notice the pause before the position is read; the second
    // shows that the position then stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const uint32_t at = loop.index;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(loop.index, at);
    EXPECT_EQ(loop.isPlaying, 1u);
    loop.forceStop = 1;
    // The player clears forceStop itself once it has stopped, and does so even though the clip is
    // still paused. Only after this are the samples released.
    EXPECT_TRUE(WaitFor([&] { return loop.isPlaying == 0 && loop.forceStop == 0; }));
    ReleaseCliporaClip(&r);
    ReleaseCliporaClip(&loop);
}

TEST_F(ClipPlayback, AThirtyThirdClipFindsNoSlot) {
    if (!Have("sox")) GTEST_SKIP() << "sox not installed";
    ASSERT_TRUE(Sox("-n -r 44100 -b 16 -c 2 " + P("tone.wav") + " synth 0.05 sine 500"));
    // Sized once and never grown, so the record addresses given to the player stay valid.
    std::vector<CliporaRecord> recs(33);
    for (int i = 0; i < 32; ++i) {
        // Looping keeps each 0.05 s clip in its slot; otherwise early ones could finish and make
        // room for the 33rd.
        recs[i].loop = 1;
        recs[i].volume = 256;
        ASSERT_LT(PlayCliporaFile(i, P("tone.wav").c_str(), 0, 0, &recs[i]), 32u) << i;
    }
    EXPECT_EQ(PlayCliporaFile(32, P("tone.wav").c_str(), 0, 0, &recs[32]), TARVIK_CLIP_ALL_BUSY);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(StopCliporaSoundOutput(i), 0);
    EXPECT_EQ(StopCliporaSoundOutput(40), -1);
    // There is no wait after the stops: a slot must be free as soon as StopCliporaSoundOutput
    // returns. The record refused above is used again as it is.
    EXPECT_LT(PlayCliporaFile(32, P("tone.wav").c_str(), 0, 0, &recs[32]), 32u);
    recs[32].forceStop = 1;
    EXPECT_TRUE(WaitFor([&] { return recs[32].isPlaying == 0; }));
    for (auto &r : recs) ReleaseCliporaClip(&r);
    // a record whose samples pointer the library did not make is left alone
    int16_t mine[4] = {};
    CliporaRecord foreign{};
    foreign.samples = mine;
    ReleaseCliporaClip(&foreign);
    // The pointer is cleared although the array, which lives on the stack, must not be freed.
    EXPECT_EQ(foreign.samples, nullptr);
}

}  // namespace
