// `tarvik decode fax FILE -o chart.png` over charts from the test transmitter: the
// picture starts at its start tone, is aligned by its phasing lines, ends at its stop
// tone and is written as a PNG of the chart's size (905 pixels wide at IOC 288, whose
// start tone says so).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tx/fax_tx.h"
#include "support/tx/signal.h"
#include "support/wav.h"

namespace {

// A folder of this process under the temporary directory (tests of several work trees
// run at once on one machine).
std::filesystem::path TempDir() {
    // Made on first use, removed when the test program ends.
    struct Dir {
        std::filesystem::path path = std::filesystem::temp_directory_path() / ("tarvik_test_" + std::to_string(getpid()));
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() {
            std::error_code e;
            std::filesystem::remove_all(path, e);
        }
    };
    static const Dir dir;
    return dir.path;
}

// Width and height from the PNG's header chunk (big-endian, after the signature).
bool PngSize(const std::string &path, int &width, int &height) {
    std::ifstream f(path, std::ios::binary);
    unsigned char h[24];
    if (!f.read(reinterpret_cast<char *>(h), 24) || h[1] != 'P' || h[12] != 'I' || h[15] != 'R') return false;
    width = (h[16] << 24) | (h[17] << 16) | (h[18] << 8) | h[19];
    height = (h[20] << 24) | (h[21] << 16) | (h[22] << 8) | h[23];
    return true;
}

struct Case {
    const char *name;
    int ioc, lpm, width;
    const char *extra;
};
class FaxTool : public ::testing::TestWithParam<Case> {};

TEST_P(FaxTool, WritesTheChart) {
    const Case c = GetParam();
    const faxtx::Chart chart = faxtx::TestChart(faxtx::LinePixels(c.ioc), 40);
    faxtx::Options o;
    o.ioc = c.ioc;
    o.lpm = c.lpm;
    o.phasingLines = 20;
    o.lineOffset = 0.3;
    o.rate = 11025;  // the tool converts
    const std::vector<float> sig = faxtx::Transmit(chart, o);
    const auto dir = TempDir();
    const std::string wav = (dir / (std::string("tarvik_fax_") + c.name + ".wav")).string();
    const std::string png = (dir / (std::string("tarvik_fax_") + c.name + ".png")).string();
    tsupport::WavData w;
    w.sampleRate = 11025;
    w.channels = 1;
    w.samples = tsupport::ToInt16(sig);
    ASSERT_TRUE(tsupport::WriteWav(wav, w));
    const tsupport::CommandResult r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode fax " + wav + " -o " +
                                                           png + " --lpm " + std::to_string(c.lpm) + " " + c.extra + " --json");
    std::filesystem::remove(wav);
    ASSERT_EQ(r.code, 0) << r.err;
    int width = 0, height = 0;
    ASSERT_TRUE(PngSize(png, width, height)) << r.out;
    std::filesystem::remove(png);
    EXPECT_EQ(width, c.width);
    EXPECT_NEAR(height, chart.height, 1) << r.out;
    // Numbers are JSON numbers, keys snake_case.
    EXPECT_NE(r.out.find("\"ioc\":" + std::to_string(c.ioc) + ","), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"lpm\":" + std::to_string(c.lpm) + ","), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"phasing_lines\":1"), std::string::npos) << r.out;  // 10..19 of the 20 found
}

INSTANTIATE_TEST_SUITE_P(Charts, FaxTool,
                         ::testing::Values(Case{"ioc576_lpm120", 576, 120, 1810, ""}, Case{"ioc288_lpm120", 288, 120, 905, ""},
                                           Case{"ioc576_lpm60", 576, 60, 1810, ""}, Case{"ioc576_lpm240", 576, 240, 1810, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FaxTool, RefusesBadOptionsAndSaysWhenNoStartToneCame) {
    const std::string tool = TARVIK_TOOL_PATH;
    const auto dir = TempDir();
    const std::string wav = (dir / "tarvik_fax_silence.wav").string();
    tsupport::WavData w;
    w.sampleRate = 44100;
    w.channels = 1;
    w.samples.assign(44100 * 3, 0);
    ASSERT_TRUE(tsupport::WriteWav(wav, w));
    EXPECT_EQ(tsupport::RunCommand(tool + " decode fax " + wav + " --lpm 100").code, 2);
    EXPECT_EQ(tsupport::RunCommand(tool + " decode fax " + wav + " --ioc 300").code, 2);
    const tsupport::CommandResult none = tsupport::RunCommand(tool + " decode fax " + wav + " -o " + (dir / "tarvik_none.png").string());
    EXPECT_NE(none.err.find("no start tone"), std::string::npos) << none.err;
    const tsupport::CommandResult manual =
        tsupport::RunCommand(tool + " decode fax " + wav + " --manual -o " + (dir / "tarvik_manual.png").string());
    EXPECT_EQ(manual.code, 0) << manual.err;
    std::filesystem::remove(wav);
    std::filesystem::remove(dir / "tarvik_manual.png");
}

// Live: the virtual WAV input stands in for the receiver's sound card; the fax thread
// takes the general capture, and the picture is written when its stop tone ends it.
TEST(FaxTool, LiveFromASoundInput) {
    const faxtx::Chart chart = faxtx::TestChart(1810, 20);
    faxtx::Options o;
    o.phasingLines = 20;
    o.startSeconds = 3;
    o.stopSeconds = 3;
    o.blackSeconds = 2;
    const std::vector<float> sig = faxtx::Transmit(chart, o);
    const auto dir = TempDir();
    const std::string wav = (dir / "tarvik_fax_live.wav").string(), png = (dir / "tarvik_fax_live.png").string();
    tsupport::WavData w;
    w.sampleRate = 44100;
    w.channels = 1;
    w.samples = tsupport::ToInt16(sig);
    ASSERT_TRUE(tsupport::WriteWav(wav, w));
    const double seconds = 20;  // the virtual input goes faster than real time; a starved machine decodes slower
    const tsupport::CommandResult r = tsupport::RunCommand(
        std::string(TARVIK_TOOL_PATH) + " decode fax --live --device 0 --seconds " + std::to_string(static_cast<int>(seconds)) +
            " -o " + png + " --json --quiet",
        "TARVIK_SOUND_BACKEND=virtual TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_INPUT_WAV=" + wav);
    std::filesystem::remove(wav);
    EXPECT_EQ(r.code, 0) << r.err;
    int width = 0, height = 0;
    ASSERT_TRUE(PngSize(png, width, height)) << r.out << r.err;
    std::filesystem::remove(png);
    EXPECT_EQ(width, 1810);
    EXPECT_NEAR(height, chart.height, 1) << r.out;
    EXPECT_NE(r.out.find("ended by its tone"), std::string::npos) << r.out;
}

}  // namespace

