// The diagnostic log: one in-memory buffer, fetched and emptied by the host.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "frame/clock.h"
#include "frame/debug_log.h"
#include "tarvik_frame.h"

int gIsDebugBuild = 1;

namespace {
constexpr int kLogBufferSize = TARVIK_SYSLOG_TEXT_SIZE;
constexpr int kLogAcceptLimit = 1000000;  // new lines are taken while the length is at most this
constexpr int kMessageSize = 8000;        // one formatted message, NUL included

std::mutex gLogLock;
char *activeSyslogBuffer = nullptr;
int syslogBufferLength = 0;
}  // namespace

void my_syslog(const char *format, ...) {
    if (DebugLogOn() == 0 || format == nullptr) return;
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char stamp[32];
    GetDisplayTimeStamp(stamp, static_cast<int>(WallClockSeconds()), 0);

    std::lock_guard<std::mutex> lock(gLogLock);
    if (activeSyslogBuffer == nullptr) {
        activeSyslogBuffer = new (std::nothrow) char[kLogBufferSize];
        if (activeSyslogBuffer == nullptr) return;
        activeSyslogBuffer[0] = 0;
        syslogBufferLength = 0;
    }
    if (syslogBufferLength > kLogAcceptLimit) return;
    // stamp (20) + space + message (<= 7,999) + CR LF stays below the allocation.
    int n = std::snprintf(activeSyslogBuffer + syslogBufferLength,
                          static_cast<size_t>(kLogBufferSize - syslogBufferLength), "%s %s\r\n", stamp,
                          message);
    if (n > 0) syslogBufferLength += n;
}

int get_syslog_text(char *dst) {
    if (dst == nullptr) return 0;
    if (DebugLogOn() == 0) {
        dst[0] = 0;
        return 0;
    }
    char *fresh = new (std::nothrow) char[kLogBufferSize];
    char *old;
    int length;
    {
        std::lock_guard<std::mutex> lock(gLogLock);
        if (activeSyslogBuffer != nullptr && fresh == nullptr) {
            // No fresh buffer: keep logging into the old one and hand nothing over.
            dst[0] = 0;
            return 0;
        }
        old = activeSyslogBuffer;
        length = syslogBufferLength;
        activeSyslogBuffer = fresh;
        if (fresh) fresh[0] = 0;
        syslogBufferLength = 0;
    }
    if (old == nullptr) {
        dst[0] = 0;
        return 0;
    }
    std::memcpy(dst, old, static_cast<size_t>(length) + 1);
    delete[] old;
    return length;
}
