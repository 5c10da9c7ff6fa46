// The host tool's sound commands, run as a program over the virtual devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/wav.h"

namespace {

// Standard output of the tool with the virtual devices only; *status is the exit status.
std::string RunTool(const std::string &env, const std::string &args, int *status) {
    tsupport::CommandResult r =
        tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + args, env + " TARVIK_SOUND_BACKEND=virtual");
    *status = r.code;
    return r.out;
}

tsupport::CommandResult Tool(const std::string &env, const std::string &args) {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + args, env + " TARVIK_SOUND_BACKEND=virtual");
}

// A mono sine of `seconds` at `rate`.
tsupport::WavData Sine(int rate, double hz, double seconds) {
    tsupport::WavData w;
    w.sampleRate = rate;
    w.channels = 1;
    const int n = static_cast<int>(seconds * rate);
    for (int i = 0; i < n; ++i) w.samples.push_back(static_cast<int16_t>(12000 * std::sin(2 * M_PI * hz * i / rate)));
    return w;
}

// Frequency of a sine from its rising zero crossings (first to last).
double RisingCrossingHz(const std::vector<int16_t> &x, int rate) {
    long first = -1, last = -1, count = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
            ++count;
        }
    return count > 1 ? (count - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0;
}

class ToolSound : public ::testing::Test {
protected:
    std::string Path(const char *name) {
        return ::testing::TempDir() + "tarvik_tool_" + std::to_string(getpid()) + "_" + name;
    }
};

TEST_F(ToolSound, DevicesListsTheVirtualDevices) {
    int status;
    std::string out = RunTool("", "devices", &status);
    EXPECT_EQ(status, 0);
    for (const char *s : {"Tarvik virtual WAV file input", "virtual:tone-input", "virtual:null-output"})
        EXPECT_NE(out.find(s), std::string::npos) << s;
}

TEST_F(ToolSound, RecordAndPlayThroughTheVirtualDevices) {
    tsupport::WavData in;
    in.sampleRate = 44100;
    in.channels = 2;
    for (int i = 0; i < 44100; ++i) {
        in.samples.push_back(static_cast<int16_t>(i % 3000));
        in.samples.push_back(static_cast<int16_t>(i % 3000));
    }
    const std::string src = Path("src.wav"), rec = Path("rec.wav"), played = Path("played.wav");
    ASSERT_TRUE(tsupport::WriteWav(src, in));
    int status;
    RunTool("TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_INPUT_WAV=" + src, "record 0.5 " + rec + " --device 0", &status);
    ASSERT_EQ(status, 0);
    tsupport::WavData got;
    ASSERT_TRUE(tsupport::ReadWav(rec, got));
    ASSERT_EQ(got.samples.size(), 22050u);
    for (int i = 0; i < 22050; ++i) ASSERT_EQ(got.samples[static_cast<size_t>(i)], i % 3000) << i;

    // Play the recording (0.5 s) into the WAV-recording output, paced in real time.
    RunTool("TARVIK_VIRTUAL_OUTPUT_WAV=" + played, "play " + rec + " --device 0", &status);
    ASSERT_EQ(status, 0);
    tsupport::WavData out;
    ASSERT_TRUE(tsupport::ReadWav(played, out));
    ASSERT_GE(out.samples.size(), 33075u + 22050u);
    for (size_t i = 0; i < 33075; ++i) ASSERT_EQ(out.samples[i], 0) << i;  // three silent buffers first
    for (size_t i = 0; i < 22050; ++i) ASSERT_NEAR(out.samples[33075 + i], static_cast<int>(i % 3000), 1) << i;
    for (const auto &p : {src, rec, played}) std::remove(p.c_str());
}

// A virtual output at full speed plays as fast as it is fed: play must end with the
// file, not after the file's length of wall-clock time (which at full speed wrote
// hours of silence).
TEST_F(ToolSound, PlayEndsWithTheFileWhateverThePaceOfTheDevice) {
    const std::string src = Path("play8k.wav"), played = Path("played_fast.wav");
    ASSERT_TRUE(tsupport::WriteWav(src, Sine(8000, 700, 2.0)));
    tsupport::CommandResult r = Tool("TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_OUTPUT_WAV=" + played, "play " + src);
    ASSERT_EQ(r.code, 0) << r.err;
    tsupport::WavData out;
    ASSERT_TRUE(tsupport::ReadWav(played, out));
    // Three silent buffers of 11,025 frames, the file at 44,100 Hz, and at most the
    // rest of the buffer that held its last samples.
    const size_t file = 2 * 44100;
    EXPECT_GE(out.samples.size(), 33075 + file);
    EXPECT_LE(out.samples.size(), 33075 + file + 11025);
    EXPECT_NEAR(RisingCrossingHz(std::vector<int16_t>(out.samples.begin() + 33075, out.samples.begin() + 33075 + file),
                                 44100),
                700, 0.5);
    for (const auto &p : {src, played}) std::remove(p.c_str());
}

// The virtual input converts its file to the rate the capture asks for (44,100 Hz
// here): a tone keeps its frequency and the recording its length. A rate too far
// from the device's is refused with the reason.
TEST_F(ToolSound, VirtualInputConvertsTheFileToTheCaptureRate) {
    struct Case {
        int rate;
        bool converts;
    } cases[] = {{8000, true}, {11025, true}, {44100, true}, {48000, true}, {96000, true}, {20, false}};
    for (const Case &c : cases) {
        const std::string src = Path("in_rate.wav"), rec = Path("rec_rate.wav");
        ASSERT_TRUE(tsupport::WriteWav(src, Sine(c.rate, c.converts ? 1000 : 3, 1.0)));
        tsupport::CommandResult r =
            Tool("TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_INPUT_WAV=" + src, "record 0.5 " + rec + " --device 0");
        if (!c.converts) {
            EXPECT_EQ(r.code, 1) << c.rate;
            EXPECT_NE(r.err.find("too far from the device's 44100 Hz"), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.code, 0) << c.rate << " " << r.err;
        tsupport::WavData got;
        ASSERT_TRUE(tsupport::ReadWav(rec, got));
        ASSERT_EQ(got.samples.size(), 22050u) << c.rate;
        EXPECT_NEAR(RisingCrossingHz(std::vector<int16_t>(got.samples.begin() + 100, got.samples.end()), 44100), 1000,
                    1.0)
            << c.rate;
        for (const auto &p : {src, rec}) std::remove(p.c_str());
    }
}

// A start that fails says why, in the words of what went wrong.
TEST_F(ToolSound, FailedStartsSayWhy) {
    const std::string missing = Path("missing.wav");
    struct Case {
        std::string env, args, why;
    } cases[] = {
        {"", "record 1 " + Path("r.wav") + " --device 9", "cannot start input 9: there is no input 9"},
        {"", "play " + missing + " --device 7", missing},  // the file is refused before any device
        {"", "decode dsc --live --device 40 --seconds 1", "cannot start capture on input 40: there is no input 40"},
        {"", "decode dsc --live --device 0 --seconds 1", "the virtual WAV input has no file (set TARVIK_VIRTUAL_INPUT_WAV)"},
        {"TARVIK_VIRTUAL_INPUT_WAV=" + missing, "record 1 " + Path("r.wav"), "virtual WAV input: cannot read '" + missing},
    };
    for (const Case &c : cases) {
        tsupport::CommandResult r = Tool(c.env, c.args);
        EXPECT_EQ(r.code, 1) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.args << "\n" << r.err;
    }
    // The output list's numbers: output 0 is the WAV-recording output (it wants a file),
    // output 5 does not exist.
    const std::string sine = Path("why.wav");
    ASSERT_TRUE(tsupport::WriteWav(sine, Sine(44100, 500, 0.1)));
    tsupport::CommandResult r = Tool("", "play " + sine + " --device 0");
    EXPECT_NE(r.err.find("cannot start output 0: the virtual WAV output has no file"), std::string::npos) << r.err;
    r = Tool("", "play " + sine + " --device 5");
    EXPECT_NE(r.err.find("cannot start output 5: there is no output 5"), std::string::npos) << r.err;
    std::remove(sine.c_str());
}

TEST_F(ToolSound, BadArguments) {
    int status;
    RunTool("", "record -1 x.wav", &status);
    EXPECT_NE(status, 0);
    RunTool("", "play", &status);
    EXPECT_NE(status, 0);
    RunTool("", "record 1 " + Path("none.wav") + " --device 9", &status);
    EXPECT_NE(status, 0);
}

}  // namespace
