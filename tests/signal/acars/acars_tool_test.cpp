// The host tool decodes ACARS files: one channel, every channel, both layouts.
#include <cstdio>
#include <string>

#include "support/command.h"
#include "support/wav.h"
#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

// Only the captured output text comes back, so callers judge a run by searching that text.
std::string RunTool(const std::string &args) {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + args).out;
}

TEST(AcarsTool, DecodesOneOrEveryChannelOfAFile) {
    Transmission a, b;
    a.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "LEFT")};
    b.blocks = {Downlink(".G-DBCK", "Q0", '9', "S63A", "BA031T", "RIGHT")};
    auto x = a.Audio(), y = b.Audio();
    // x grows to the longer length first, then y takes x's new size, so the one index below stays
    // in range for both.
    x.resize(std::max(x.size(), y.size()), 0.0f);
    y.resize(x.size(), 0.0f);
    tsupport::WavData w;
    w.sampleRate = 48000;
    w.channels = 2;
    // Samples are interleaved left then right, which makes .PH-BXR channel 0 and .G-DBCK channel
    // 1. Audio() has already scaled them to about 8,000, so they fit in 16 bits.
    for (size_t i = 0; i < x.size(); ++i) {
        w.samples.push_back(static_cast<int16_t>(x[i]));
        w.samples.push_back(static_cast<int16_t>(y[i]));
    }
    // The process id keeps test processes running at the same time from sharing a file.
    std::string path = ::testing::TempDir() + "/acars_two_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    std::string one = RunTool("decode acars " + path + " --channel 1");
    // The block id is printed as its character code: '9' appears as 57.
    EXPECT_NE(one.find(".G-DBCK  Q0 57"), std::string::npos) << one;
    EXPECT_NE(one.find("\nS63A BA031T RIGHT\n"), std::string::npos) << one;
    EXPECT_EQ(one.find("PH-BXR"), std::string::npos) << one;
    std::string all = RunTool("decode acars " + path + " --all-channels --layout=1");
    size_t c0 = all.find("== channel 0"), c1 = all.find("== channel 1");
    ASSERT_NE(c0, std::string::npos) << all;
    ASSERT_NE(c1, std::string::npos) << all;
    EXPECT_NE(all.find("\xC3\x90.PH-BXR  5V 50\nS53A KL1681 LEFT\n"), std::string::npos) << all;  // 0xD0 as UTF-8
    EXPECT_GT(all.find("\xC3\x90.G-DBCK  Q0 57\nS63A BA031T RIGHT\n"), c1) << all;
    std::remove(path.c_str());
}

TEST(AcarsTool, JsonSaysWhatTheRepairChanged) {
    // A 12,500 Hz file (the rate the tool decodes at) with one block intact and one
    // with a bit of its text inverted on the air.
    const double rate = 12500;
    std::vector<float> audio(1250, 0.0f);
    // -1 leaves the block intact. The text starts at bit 104, after 13 bytes of header, so 104 +
    // 13 is bit 5 of the second text character.
    for (int flip : {-1, 104 + 13}) {
        size_t body = 0;
        // Different block ids let the JSON of the two messages be told apart.
        auto bits = tsupport::AcarsBits(tsupport::AcarsBlockBytes(
            Downlink(".PH-BXR", "5V", flip < 0 ? '2' : '3', "S53A", "KL1681", "POS N52.31 E004.76"), 16, &body));
        // body is the byte offset of the mode character, hence the factor of 8 to reach its first
        // bit.
        if (flip >= 0) bits[8 * body + static_cast<size_t>(flip)] ^= 1;
        double phase = 0;
        int previous = 1;
        tsupport::AppendAcarsAudio(audio, bits, rate, phase, previous);
        audio.resize(audio.size() + 1250, 0.0f);
    }
    tsupport::WavData w;
    w.sampleRate = static_cast<int>(rate);
    w.channels = 1;
    // The keyed tones have amplitude 1 until here. At 8,000 the level is 20 * log10(8000 / 32768),
    // about -12.2 dB, which the searches below match as "-12.".
    for (float x : audio) w.samples.push_back(static_cast<int16_t>(x * 8000));
    std::string path = ::testing::TempDir() + "/acars_repair_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    const std::string json = RunTool("decode acars " + path + " --json --quiet");
    const size_t first = json.find("\"block_id\":\"2\""), second = json.find("\"block_id\":\"3\"");
    ASSERT_NE(first, std::string::npos) << json;
    ASSERT_NE(second, std::string::npos) << json;
    // Each search starts at its own block's id, so the intact block's fields cannot satisfy the
    // check on the repaired one.
    EXPECT_NE(json.find("\"repaired\":false,\"repaired_bits\":0,\"level_db\":-12.", first), std::string::npos) << json;
    EXPECT_NE(json.find("\"repaired\":true,\"repaired_bits\":1,\"level_db\":-12.", second), std::string::npos) << json;
    // With repair off, the damaged block fails its check and must be left out altogether, not
    // listed as unrepaired.
    EXPECT_EQ(RunTool("decode acars " + path + " --json --quiet --no-repair").find("\"block_id\":\"3\""),
              std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace acars_test
