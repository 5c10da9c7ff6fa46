// `tarvik send sstv`, `tarvik decode sstv` and `tarvik send cw` as a user runs them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <string>

#include "support/command.h"

namespace {

std::string Tarvik(const std::string &arguments, int &code) {
    const auto r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + arguments);
    code = r.code;
    return r.out + r.err;
}

// A picture made by the decoder, sent in Robot 8 with a CW identification, decoded back
// with its record; and the errors a user meets.
TEST(SstvTool, SendAndDecodeBack) {
    const auto dir = std::filesystem::temp_directory_path() / ("tarvik_sstv_tool_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string png = (dir / "in.png").string(), wav = (dir / "robot8.wav").string(),
                      back = (dir / "back.png").string();
    int code = 0;
    std::string out = Tarvik("send cw \"CQ DE TEST\" --wpm 25 -o " + (dir / "cw.wav").string(), code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(std::filesystem::file_size(dir / "cw.wav") > 44100) << out;
    // A grey picture as PNG: the decoder writes one from a forced start on silence.
    out = Tarvik("decode sstv " + (dir / "cw.wav").string() + " --mode \"Robot 8\" --now --no-slant -o " + png, code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_TRUE(std::filesystem::exists(png)) << out;
    out = Tarvik("send sstv " + png + " --mode \"robot 8\" --cw \"DE TEST\" -o " + wav, code);
    ASSERT_EQ(code, 0) << out;
    out = Tarvik("decode sstv " + wav + " --json -o " + back, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("\"mode\":\"Robot 8\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"state\":\"complete\""), std::string::npos) << out;
    {
        // Sizes and measurements are JSON numbers.
        const size_t at = out.find("{\"time\"");
        ASSERT_NE(at, std::string::npos) << out;
        const nlohmann::json o = nlohmann::json::parse(out.substr(at, out.find('\n', at) - at));
        EXPECT_TRUE(o["vis"].is_number_integer() && o["width"].is_number_integer() && o["lines"].is_number_integer()) << o;
        EXPECT_TRUE(o["skew"].is_number() && o["start_seconds"].is_number() && o["figure_of_merit"].is_number()) << o;
    }
    EXPECT_TRUE(std::filesystem::exists(back));
    // Errors a user meets: an unknown mode, a file that is no PNG, no output.
    out = Tarvik("send sstv " + png + " --mode Robot99 -o " + wav, code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("unknown --mode"), std::string::npos) << out;
    out = Tarvik("send sstv " + wav + " -o " + (dir / "x.wav").string(), code);
    EXPECT_EQ(code, 1) << out;
    out = Tarvik("send cw TEXT", code);
    EXPECT_EQ(code, 2) << out;
    out = Tarvik("decode sstv " + wav + " --now -o " + back, code);
    EXPECT_EQ(code, 2) << out;
    std::filesystem::remove_all(dir);
}

}  // namespace
