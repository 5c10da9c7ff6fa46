// The host tool's sound commands, run as a program over the virtual devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
