/*
 * Runs a shell command to its end and returns its exit code with the two output streams kept
 * apart: standard output comes through the pipe, standard error through a temporary file that is
 * read once the command has exited.
 */
#include "support/command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tsupport {

CommandResult RunCommand(const std::string &command, const std::string &environment) {
    static std::atomic<int> calls{0};
    // The process id and the atomic counter keep parallel test processes and threads from sharing
    // a file.
    const std::string errPath = "/tmp/tarvik_command_" + std::to_string(getpid()) + "_" + std::to_string(++calls) + ".err";
    const std::string cmd = (environment.empty() ? "" : "env " + environment + " ") + command + " 2>" + errPath;
    CommandResult r;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream e(errPath);
    r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    std::remove(errPath.c_str());
    return r;
}

}  // namespace tsupport
