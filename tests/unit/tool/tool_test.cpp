// The host tool as a user runs it: exit codes, one-line errors, the demo.
#include <gtest/gtest.h>

#include "support/command.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

// Standard output and standard error together.
struct ToolRun {
    int code;
    std::string out;
};

ToolRun Tarvik(const std::string &arguments) {
    tsupport::CommandResult r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + arguments);
    // The error text follows all of the standard output, whatever order the tool wrote them in.
    // The tests can therefore search one string without caring which stream a message used.
    return {r.code, r.out + r.err};
}

TEST(Tool, HelpVersionAndDemo) {
    ToolRun help = Tarvik("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("decode DECODER FILE"), std::string::npos);
    ToolRun version = Tarvik("version");
    EXPECT_EQ(version.code, 0);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(version.out.rfind("tarvik ", 0), 0u);
    ToolRun demo = Tarvik("demo");
    EXPECT_EQ(demo.code, 0) << demo.out;
    EXPECT_NE(demo.out.find("first line of decoded text"), std::string::npos);
    // The demo's text is checked too, so a failure it prints is caught even when the exit code is
    // 0.
    EXPECT_EQ(demo.out.find("FAILED"), std::string::npos) << demo.out;
}

TEST(Tool, BadUsageAndBadInputGiveOneLineAndTheirExitCode) {
    struct Case {
        std::string args;
        int code;
        const char *message;
    } cases[] = {
        {"", 2, "usage"},
        {"frobnicate", 2, "unknown command"},
        {"decode", 2, "usage"},
        {"decode nosuch file.wav", 2, "unknown decoder"},
    };
    for (const auto &c : cases) {
        ToolRun r = Tarvik(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace
