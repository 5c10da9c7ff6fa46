// `tarvik decode morse` over Morse keyed by the test transmitter: the reader in the
// tool follows speeds from 5 to 50 wpm, timing jitter and fading, and --keying shows
// the elements themselves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tx/morse_tx.h"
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

std::string Field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}

struct Case {
    const char *name;
    double wpm, toneHz, jitter, qsbDb, snrDb;  // snr above 100: none
    double rate;                               // of the file
};
class MorseTool : public ::testing::TestWithParam<Case> {};

TEST_P(MorseTool, ReadsTheText) {
    const Case c = GetParam();
    const std::string message = "CQ DE TARVIK 73 K";
    morsetx::Options o;
    o.wpm = c.wpm;
    o.toneHz = c.toneHz;
    o.jitter = c.jitter;
    o.qsbDepthDb = c.qsbDb;
    o.rate = c.rate;
    o.seed = 9;
    std::vector<float> sig = morsetx::Key(message, o);
    if (c.snrDb < 100) tsupport::Noise(21).Add(sig, c.snrDb, 3000, c.rate);
    const std::string path = (TempDir() / (std::string("tarvik_morse_") + c.name + ".wav")).string();
    tsupport::WavData w;
    w.sampleRate = static_cast<int>(c.rate);
    w.channels = 1;
    w.samples = tsupport::ToInt16(sig);
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    const tsupport::CommandResult r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode morse " + path + " --json --quiet");
    std::filesystem::remove(path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Field(r.out, "text"), message) << r.out;
    // The speed is a JSON number.
    const nlohmann::json first = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_TRUE(first["wpm"].is_number()) << r.out;
    EXPECT_NEAR(first["wpm"].get<double>(), c.wpm, c.wpm * 0.15);
    EXPECT_TRUE(first["tone"].is_number()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Senders, MorseTool,
    ::testing::Values(Case{"wpm5", 5, 700, 0, 0, 200, 44100}, Case{"wpm20_8k", 20, 600, 0, 0, 200, 8000},
                      Case{"wpm50", 50, 800, 0, 0, 200, 44100}, Case{"wpm25_jitter10", 25, 700, 0.10, 0, 10, 44100},
                      Case{"wpm18_qsb10_plus6dB", 18, 650, 0.05, 10, 6, 44100},
                      Case{"wpm15_minus3dB", 15, 1000, 0, 0, -3, 11025}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MorseTool, KeyingShowsTheElements) {
    morsetx::Options o;
    o.wpm = 20;
    const std::vector<float> sig = morsetx::Key("PARIS PARIS", o);
    const std::string path = (TempDir() / "tarvik_morse_keying.wav").string();
    tsupport::WavData w;
    w.sampleRate = 44100;
    w.channels = 1;
    w.samples = tsupport::ToInt16(sig);
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    const tsupport::CommandResult r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode morse " + path + " --keying --quiet");
    std::filesystem::remove(path);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("   (")), ".--. .- .-. .. ... / .--. .- .-. .. ...");
    const tsupport::CommandResult none = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode morse /nonexistent.wav");
    EXPECT_NE(none.code, 0);
}

}  // namespace

namespace {

// The library's own CW keyer (`tarvik send cw`) read back: its dots and dashes are 60
// and 180 ms at 20 wpm, its spaces 60, 240 (a letter: the element's own space and a
// gap of three) and 600 ms (a word); each within one 10 ms slice.
TEST(MorseTool, TheLibrarysKeyerReadBack) {
    const std::string tool = TARVIK_TOOL_PATH;
    const std::string wav = (TempDir() / "keyer.wav").string();
    ASSERT_EQ(tsupport::RunCommand(tool + " send cw 'CQ TEST DE TARVIK' -o " + wav + " --wpm 20").code, 0);
    const tsupport::CommandResult r = tsupport::RunCommand(tool + " decode morse " + wav + " --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Field(r.out, "text"), "CQ TEST DE TARVIK");
    std::stringstream ss(Field(r.out, "elements"));
    int n = 0;
    for (std::string item; std::getline(ss, item, ',');) {
        const int ms = std::abs(std::atoi(item.c_str()));
        const int want[] = {60, 180, 240, 600};
        int off = 1 << 20;
        for (int w : want) off = std::min(off, std::abs(ms - w));
        if (ss.peek() != EOF) {  // the last is the tail after the text
            EXPECT_LE(off, 10) << "element " << n << ": " << item << " ms";
        }
        ++n;
    }
    EXPECT_GT(n, 50);
}

}  // namespace

namespace {

// Live: the virtual WAV input stands in for a sound card; the tool reads the front
// end's slices from the library's thread, which takes them from the general capture.
TEST(MorseTool, LiveFromASoundInput) {
    morsetx::Options o;
    o.wpm = 20;
    o.toneHz = 800;
    std::vector<float> sig = morsetx::Key("CQ DE TARVIK K", o);
    sig.insert(sig.end(), 44100 * 3, 0.0f);  // the pause that ends the message
    tsupport::Noise(4).Add(sig, 20, 3000, 44100);
    const std::string path = (TempDir() / "tarvik_morse_live.wav").string();
    tsupport::WavData w;
    w.sampleRate = 44100;
    w.channels = 1;
    w.samples = tsupport::ToInt16(sig);
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    const tsupport::CommandResult r =
        tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode morse --live --device 0 --seconds 15 --centre 800 --json --quiet",
                             "TARVIK_SOUND_BACKEND=virtual TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_INPUT_WAV=" + path);
    std::filesystem::remove(path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Field(r.out, "text"), "CQ DE TARVIK K") << r.out << r.err;
}

}  // namespace
