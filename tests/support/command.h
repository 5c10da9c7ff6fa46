// Running a program the way a user does, for tests of the host tool.
#pragma once

#include <string>

namespace tsupport {

struct CommandResult {
    int code = -1;    // exit status, or -1 when the program did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `command` through the shell; `environment` ("NAME=value ...") is set for it.
CommandResult RunCommand(const std::string &command, const std::string &environment = "");

}  // namespace tsupport
