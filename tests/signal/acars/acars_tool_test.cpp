// The host tool decodes ACARS files: one channel, every channel, both layouts.
#include <cstdio>
#include <string>

#include "support/command.h"
#include "support/wav.h"
#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

std::string RunTool(const std::string &args) {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + args).out;
}

TEST(AcarsTool, DecodesOneOrEveryChannelOfAFile) {
    Transmission a, b;
    a.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "LEFT")};
    b.blocks = {Downlink(".G-DBCK", "Q0", '9', "S63A", "BA031T", "RIGHT")};
    auto x = a.Audio(), y = b.Audio();
    x.resize(std::max(x.size(), y.size()), 0.0f);
    y.resize(x.size(), 0.0f);
    tsupport::WavData w;
    w.sampleRate = 48000;
    w.channels = 2;
    for (size_t i = 0; i < x.size(); ++i) {
        w.samples.push_back(static_cast<int16_t>(x[i]));
        w.samples.push_back(static_cast<int16_t>(y[i]));
    }
    std::string path = ::testing::TempDir() + "/acars_two_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, w));
    std::string one = RunTool("decode acars " + path + " --channel 1");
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

}  // namespace
}  // namespace acars_test
