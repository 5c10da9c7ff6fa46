// ACARS message printing: the two layouts of the text ring, the time and the
// aircraft description from the host's list.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "decoders/acars/acars_internal.h"
#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace {

// The host's aircraft list and its count, changed and read together (once per
// printed message) under one lock.
std::mutex gPlaneLock;
const AcarsAircraftRecord *gPlaneList = nullptr;
int gNumPlanes = 0;

void Append(const char *text, int decoder) { AddTextToAcarsDecodeBuffer(text, decoder); }

}  // namespace

void AcarsSetAircraftList(const void *list, int count) {
    std::lock_guard<std::mutex> lock(gPlaneLock);
    bool empty = list == nullptr || count < 1;
    gPlaneList = empty ? nullptr : static_cast<const AcarsAircraftRecord *>(list);
    gNumPlanes = empty ? 0 : count;
}

const char *AcarsFindAircraft(const char *address, int *length) {
    if (address == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gPlaneLock);
    for (int i = 0; i < gNumPlanes; ++i) {
        const AcarsAircraftRecord &r = gPlaneList[i];
        if (std::strncmp(address, r.registration, sizeof r.registration) == 0) {
            if (length) *length = static_cast<int>(strnlen(r.description, sizeof r.description));
            return r.description;
        }
    }
    return nullptr;
}

namespace {

// Formats the local time of the moment for a layout; returns the characters written.
int FormatTime(int layout, char *dst, size_t size) {
    std::time_t t = static_cast<std::time_t>(WallClockSeconds());
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
    size_t n = std::strftime(dst, size, layout == 2 ? "   [%m/%d/%Y   %H:%M]" : "   [%d %b %Y   %H:%M:%S]", &tm);
    dst[n] = 0;
    return static_cast<int>(n);
}

// Formats "[description]" of the aircraft with this address, or nothing.
int FormatPlane(const char *address, char *dst, size_t size) {
    int length = 0;
    const char *desc = AcarsFindAircraft(address, &length);
    dst[0] = 0;
    if (desc == nullptr) return 0;
    return std::snprintf(dst, size, "[%.*s]", length, desc);
}

}  // namespace

void DisplayTime(int layout, int decoder) {
    if (!IsDecoderNumber(decoder)) return;
    char text[80];
    FormatTime(layout, text, sizeof text);
    Append(text, decoder);
}

void DisplayPlaneInfo(const char *address, int decoder) {
    if (!IsDecoderNumber(decoder)) return;
    char text[80];
    if (FormatPlane(address, text, sizeof text) > 0) Append(text, decoder);
}

void PrintMsg(int decoder, const AcarsMessage *msg) {
    if (!IsDecoderNumber(decoder) || msg == nullptr) return;
    // Every field is read within its width, so a record without terminators (one the
    // host built) is never read beyond its 282 bytes. The message is composed whole
    // and appended in one piece, so a full ring drops it whole instead of tearing it.
    const AcarsMessage &m = *msg;
    int blockId = static_cast<unsigned char>(m.blockId);
    int textLen = static_cast<int>(strnlen(m.text, sizeof m.text));
    char time[80], plane[80], out[640];
    int n;
    if (acarsFormat == 0) {
        FormatTime(1, time, sizeof time);
        FormatPlane(m.address, plane, sizeof plane);
        n = std::snprintf(out, sizeof out, "%.7s  %.2s %d%s%s\r%.4s %.6s ", m.address, m.label, blockId, time, plane,
                          m.messageNumber, m.flight);
        for (int i = 0; i < textLen; ++i) out[n++] = m.text[i] == 0x01 ? ' ' : m.text[i];
        out[n++] = '\r';
        out[n++] = 0x01;
        out[n] = 0;
    } else {
        FormatTime(2, time, sizeof time);
        FormatPlane(m.address, plane, sizeof plane);
        std::snprintf(out, sizeof out,
                      "\n%s%s\n%c%.7s  %.2s %d\n%.4s %.6s %.*s\n\n"
                      "---------------------------------------------------------------------\n",
                      time, plane, static_cast<char>(0xD0), m.address, m.label, blockId, m.messageNumber, m.flight,
                      textLen, m.text);
    }
    Append(out, decoder);
}

