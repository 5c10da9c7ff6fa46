// Demo step: the text ring and the log as a host sees them.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarvik_frame.h"
#include "tool.h"

namespace {
// Passes only if each byte added comes back: the two lines are 27 and 12 bytes with their carriage
// returns, so Drain must report 39.
bool TextAndLog() {
    InitAcarsStuff();
    const char *lines[] = {"first line of decoded text\r", "second line\r"};
    for (const char *l : lines) AddTextToAcarsDecodeBuffer(l, 0);
    std::printf("decoder 0 text ring:\n");
    int n = tool::Drain(0);
    // Logged before get_syslog_text, so the log holds this entry when its length is checked.
    my_syslog("demo: %d bytes read back from decoder %d", n, 0);
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    int len = get_syslog_text(log.data());
    std::printf("log (%d characters):\n%s", len, log.data());
    return n == static_cast<int>(std::strlen(lines[0]) + std::strlen(lines[1])) && len > 0;
}
tool::RegisterDemo reg{{"text ring and log round trip", 0, TextAndLog}};
}  // namespace
