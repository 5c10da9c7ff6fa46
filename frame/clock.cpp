// The library's wall clock and the display time stamp.
#include "frame/clock.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tarvik_frame.h"

namespace {
// Supplies the current time in seconds, from the system clock or a fixed value, and turns seconds
// into the bracketed stamp text. A negative stored value means no fixed time, so 0 is still a
// usable one.
std::atomic<int64_t> gFixedClock{-1};
}  // namespace

int64_t WallClockSeconds() {
    int64_t fixed = gFixedClock.load(std::memory_order_relaxed);
    return fixed >= 0 ? fixed : static_cast<int64_t>(std::time(nullptr));
}

void SetWallClockForTesting(int64_t seconds) { gFixedClock.store(seconds < 0 ? -1 : seconds); }

int GetDisplayTimeStamp(char *dst, int seconds, int offset) {
    if (dst == nullptr) return 20;
    // Widened before adding, so two large ints cannot overflow.
    std::time_t t = static_cast<std::time_t>(static_cast<int64_t>(seconds) + offset);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
    int year = ((tm.tm_year + 1900) % 100 + 100) % 100;
    char text[64];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d %02d/%02d/%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  tm.tm_mon + 1, tm.tm_mday, year);
    // Copies 20 characters plus the NUL, so dst needs at least 21 bytes.
    std::memcpy(dst, text, 21);
    return 20;
}

void MyDisplayTimeStamp(int seconds, int offset) {
    static thread_local char scratch[32];
    GetDisplayTimeStamp(scratch, seconds, offset);
}

