// The tool's commands of the audio family and the utilities, run as a user runs them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/audio_measure.h"
#include "support/command.h"
#include "support/wav.h"

namespace fs = std::filesystem;

namespace {

// Runs the built tool as a separate command with the virtual sound backend and judges it by exit
// code, printed text and the files it leaves. The fixture gives the test process its own temporary
// directory, P names files in it and Run adds the tool path and environment. Files pass from one
// command to the next, as when a generated hum is inspected, converted and measured. Success is
// expected as 0, refused arguments as 2, and a path list that does not exist as 1.
const std::string kTool = TARVIK_TOOL_PATH;
const std::string kEnv = "TARVIK_SOUND_BACKEND=virtual";

class AudioTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files,
        // which TearDown deletes wholesale.
        dir = fs::temp_directory_path() / ("tarvik_audiotool_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string P(const std::string &n) const { return (dir / n).string(); }
    tsupport::CommandResult Run(const std::string &args) { return tsupport::RunCommand(kTool + " " + args, kEnv); }
    fs::path dir;
};

TEST_F(AudioTool, GenerateWritesMeasurableSignals) {
    auto r = Run("generate tone --freq 440 --level 0.5 --right 0.25 --seconds 1 -o " + P("t.wav"));
    ASSERT_EQ(r.code, 0) << r.err;
    tsupport::WavData w;
    ASSERT_TRUE(tsupport::ReadWav(P("t.wav"), w));
    EXPECT_EQ(w.sampleRate, 44100);
    EXPECT_EQ(w.channels, 2);
    auto l = tsupport::Channel(w.samples.data(), w.samples.size() / 2, 2, 0);
    auto rr = tsupport::Channel(w.samples.data(), w.samples.size() / 2, 2, 1);
    EXPECT_NEAR(tsupport::CrossingFrequency(l, 44100), 440, 0.05);
    // A sine of amplitude A has an RMS of A divided by the square root of 2, so level 0.5 should
    // measure about 0.354 of full scale.
    EXPECT_NEAR(tsupport::Rms(l) / 32767, 0.5 / std::sqrt(2.0), 0.003);
    EXPECT_NEAR(tsupport::Rms(rr) / 32767, 0.25 / std::sqrt(2.0), 0.003);
    ASSERT_EQ(Run("generate sweep --from 100 --to 1100 --rate 1000 --once --seconds 1.5 -o " + P("s.wav")).code, 0);
    ASSERT_TRUE(tsupport::ReadWav(P("s.wav"), w));
    // Finds the last frame whose left sample is not zero. The sweep may end close to a zero
    // crossing, hence the tolerance of two frames.
    size_t last = 0;
    for (size_t i = 0; i < w.samples.size() / 2; ++i)
        if (w.samples[2 * i] != 0) last = i;
    EXPECT_NEAR(last, 44100, 2);  // one second from 100 to 1100 Hz, then silence
    struct Bad {
        const char *args;
    } bad[] = {{"generate buzz -o x.wav"}, {"generate tone"}, {"generate tone --freq 0 -o x.wav"},
               {"generate tone --wave saw -o x.wav"}, {"generate tone -o a.wav --device 0"}};
    for (const Bad &b : bad) EXPECT_EQ(Run(b.args).code, 2) << b.args;
}

TEST_F(AudioTool, PropagationTableJsonAndBatch) {
    auto r = Run("propagation --from 51.5,-0.13 --to 40.71,-74.0 --sfi 150 --month 4 --hour 12 --json -o " +
                 P("c.png"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"hour\":12"), std::string::npos);
    EXPECT_NE(r.out.find("\"distance_km\":5570"), std::string::npos);
    EXPECT_TRUE(fs::file_size(P("c.png")) > 100);
    r = Run("propagation --from 51.5,-0.13 --to 40.71,-74.0 --month 1");
    ASSERT_EQ(r.code, 0);
    int hours = 0;
    // Counts newlines; the increment steps past the one just found, or the search would find it
    // forever.
    for (size_t at = 0; (at = r.out.find('\n', at)) != std::string::npos; ++at) ++hours;
    // One row for each of 24 hours, plus three other lines.
    EXPECT_EQ(hours, 2 + 24 + 1);
    EXPECT_EQ(Run("propagation --from 95,0 --to 0,0 --month 1").code, 2);
    EXPECT_EQ(Run("propagation --from 1,2 --to 3,4").code, 2);  // no month
    std::ofstream(P("p.txt")) << "1 4 15 150 30 2\n7 14\n51.5 -0.13 London\n40.71 -74.0 New York\n";
    r = Run("propagation --paths " + P("p.txt"));
    ASSERT_EQ(r.code, 0) << r.err;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.out.rfind("Transmitter London\n", 0), 0u);
    EXPECT_EQ(Run("propagation --paths " + P("none.txt")).code, 1);
}

TEST_F(AudioTool, ClipSynthAndMains) {
    ASSERT_EQ(Run("generate tone --freq 50 --level 0.4 --seconds 3 -o " + P("hum.wav")).code, 0);
    auto r = Run("clip info " + P("hum.wav") + " --json");
    ASSERT_EQ(r.code, 0) << r.err;
    // The values are samples over both channels: 3 s * 44100 * 2 = 264600.
    EXPECT_NE(r.out.find("\"rate\":44100,\"channels\":2,\"values\":264600"), std::string::npos) << r.out;
    ASSERT_EQ(Run("clip convert " + P("hum.wav") + " " + P("copy.wav")).code, 0);
    EXPECT_EQ(fs::file_size(P("copy.wav")), fs::file_size(P("hum.wav")));
    // No such file was written, yet 2 is expected here, not the 1 that a missing path list gives.
    EXPECT_EQ(Run("clip info " + P("hum.ogg")).code, 2);
    r = Run("mains " + P("hum.wav") + " --json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"second\":2,\"hz\":50.0000"), std::string::npos) << r.out;
    ASSERT_EQ(Run("synth siren --seconds 1 -o " + P("siren.wav")).code, 0);
    tsupport::WavData w;
    ASSERT_TRUE(tsupport::ReadWav(P("siren.wav"), w));
    // Half the values of a one-second stereo file from generate.
    EXPECT_EQ(w.samples.size(), 44100u);
    // A loose floor that only rules out silence or a near-silent result.
    EXPECT_GT(tsupport::Rms(std::vector<double>(w.samples.begin(), w.samples.end())), 1000);
    EXPECT_EQ(Run("synth nosuch -o x.wav").code, 2);
}

}  // namespace
