// The SSTV mode table: the built-in modes, appended modes, the VIS lookup and the
// host's mode information block.
//
// Line timing: the table's lineTime is the line period both the transmitter and the
// renderer follow, and it is the period other decoders use. Where the per-segment
// figures of a mode did not add up to it, the table follows the published timing:
// SC-2 lines are 6.0225 ms plus three colour scans of 78.125, 156.5 or 235 ms
// (240.3975, 475.5225 and 711.0225 ms), P3/P5/P7 use whole units of 1/4800, 1/3200
// and 1/2400 s (409.375, 614.0625 and 818.75 ms), Scottie DX is 1050.3 ms with
// 1.08 ms pixels.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decoders/sstv/sstv_internal.h"
#include "tarvik_frame.h"

namespace sstv {
namespace {

// One row of constants for a built-in mode, with times in ms. It has no reservedTime or
// dontDecode, so EnsureModes leaves both at zero in the Mode it builds.
struct BuiltIn {
    const char *name;
    uint32_t code, scheme, width, lines;
    double lineTime, pixelTime, modeSync, modeOffset, noiseMerit;
};

// When EnsureModes fills an empty table, row order becomes the mode index, so inserting or moving
// a row renumbers the modes after it. Codes are stored in the form LookupKey returns, such as 44
// or 0x2523; a code in another form would not be found.
constexpr BuiltIn kBuiltIn[] = {
    {"Martin 1", 44, 3, 320, 256, 446.446, 0.4576, 4.862, -0.569, 0.153},
    {"Martin 1", 126, 3, 320, 256, 446.446, 0.4576, 4.862, -0.569, 0.153},
    {"Martin 2", 40, 3, 320, 256, 226.798, 0.2288, 4.862, -0.569, 0.172},
    {"Martin 3", 36, 3, 320, 256, 446.446, 0.4576, 4.862, -0.569, 0.074},
    {"Martin 4", 32, 3, 320, 256, 226.798, 0.2288, 4.862, -0.569, 0.085},
    {"Scottie 1", 60, 2, 320, 256, 428.22, 0.432, 9, 292.98, 0.155},
    {"Scottie 2", 56, 2, 320, 256, 277.692, 0.2752, 9, 192.628, 0.169},
    {"Scottie 3", 52, 2, 320, 256, 428.22, 0.432, 9, 292.98, 0.078},
    {"Scottie 4", 48, 2, 320, 256, 277.692, 0.2752, 9, 192.628, 0.083},
    {"Scottie DX", 76, 2, 320, 256, 1050.3, 1.08, 9, 707.7, 0.094},
    {"Robot 8", 2, 0, 160, 128, 66.893, 0.375, 6.9, 0.45, 0.162},
    {"Robot 12", 6, 0, 160, 128, 100, 0.58125, 7, 0.5, 0.144},
    {"Robot 24", 10, 0, 320, 256, 100, 0.290625, 7, 0.5, 0.166},
    {"Robot 36", 14, 0, 320, 256, 150, 0.446875, 7, 0.5, 0.16},
    {"SC-2-60", 59, 4, 320, 256, 240.3975, 0.244140625, 5.5225, 2.76125, 0.173},
    {"SC-2-120", 63, 4, 320, 256, 475.5225, 156.5 / 320, 5.5225, 2.76125, 0.151},
    {"SC-2-180", 55, 4, 320, 256, 711.0225, 0.734375, 5.5225, 2.76125, 0.128},
    {"Robot 12 Color", 0, 5, 160, 120, 100, 0.244844, 7, 3.5, 0.175},
    {"Robot 24 Color", 4, 6, 160, 120, 200, 0.244844, 9, 4.5, 0.264},
    {"Robot 36 Color", 8, 7, 320, 240, 150, 0.244844, 9, 4.5, 0.182},
    {"Robot 72 Color", 12, 8, 320, 240, 300, 0.244844, 9, 4.5, 0.271},
    {"PD50", 93, 9, 320, 256, 194.08, 0.286, 20, 10, 0.18},
    {"PD90", 99, 9, 320, 256, 351.52, 0.532, 20, 10, 0.17},
    {"PD120", 95, 9, 640, 496, 254.24, 0.19, 20, 10, 0.183},
    {"PD160", 98, 9, 512, 400, 402.208, 0.382, 20, 10, 0.176},
    {"PD180", 96, 9, 640, 496, 377.12, 0.286, 20, 10, 0.179},
    {"PD240", 97, 9, 640, 496, 500, 0.382, 20, 10, 0.177},
    {"PD290", 94, 9, 640, 616, 468.64, 0.3575, 20, 10, 0.178},
    {"P3", 113, 10, 640, 496, 409.375, 1.0 / 4.8, 5.208, 0.004, 0.173},
    {"P5", 114, 10, 640, 496, 614.0625, 1.0 / 3.2, 7.813, 1.3065, 0.166},
    {"P7", 115, 10, 640, 496, 818.75, 1.0 / 2.4, 10.417, 2.6085, 0.158},
    {"MP73", 0x2523, 11, 320, 256, 285, 0.4375, 9, 4.5, 0.175},
    {"MP115", 0x2923, 11, 320, 256, 451, 0.696875, 9, 4.5, 0.161},
    {"MP140", 0x2A23, 11, 320, 256, 545, 0.84375, 9, 4.5, 0.151},
    {"MP175", 0x2C23, 11, 320, 256, 685, 1.0625, 9, 4.5, 0.139},
    {"MR73", 0x4523, 12, 320, 256, 286.3, 0.43125, 10, 5, 0.271},
    {"MR90", 0x4623, 12, 320, 256, 352.3, 0.534375, 10, 5, 0.268},
    {"MR115", 0x4923, 12, 320, 256, 450.3, 0.6875, 10, 5, 0.263},
    {"MR140", 0x4A23, 12, 320, 256, 548.3, 0.840625, 10, 5, 0.257},
    {"MR175", 0x4C23, 12, 320, 256, 684.3, 1.053125, 10, 5, 0.249},
    {"ML180", 0x8523, 12, 640, 496, 363.3, 0.27578125, 10, 5, 0.274},
    {"ML240", 0x8623, 12, 640, 496, 483.3, 0.36953125, 10, 5, 0.271},
    {"ML280", 0x8923, 12, 640, 496, 565.3, 0.43359375, 10, 5, 0.269},
    {"ML320", 0x8A23, 12, 640, 496, 645.3, 0.49609375, 10, 5, 0.269},
    {"AVT-90", 68, 13, 320, 240, 375, 0.390625, 0, 0, 0.16},
};
static_assert(sizeof kBuiltIn / sizeof kBuiltIn[0] == 45);

// Records are written before the count is published; readers see only complete ones.
Mode gModes[kMaxModes];
// Number of complete records. The release store in AppendLocked pairs with the acquire load in
// ModeCount, which lets readers scan the table without taking gWriters.
std::atomic<int> gCount{0};
// Serialises appends, the built-in set-up and changes to the dontDecode flags. It is not
// recursive, so code that holds it must not call EnsureModes or DefineSSTVMode.
std::mutex gWriters;
// Guarded by gWriters.
bool gBuiltInDone = false;

// Accepts 0 and 2 to 13; scheme 1 is refused.
bool ValidScheme(uint32_t s) { return s == 0 || (s >= 2 && s <= 13); }
// Strictly between 0 and 1e6 ms; NaN and infinity fail the finite test.
bool PositiveTime(double t) { return std::isfinite(t) && t > 0 && t < 1e6; }

// Caller holds gWriters, which is why the relaxed load is enough: no other writer can move the
// count. Returns the new count, not the index, so the first record gives 1 and sits at index 0. A
// full table gives -1 and stays unchanged.
int AppendLocked(const Mode &m) {
    const int n = gCount.load(std::memory_order_relaxed);
    if (n >= kMaxModes) return -1;
    gModes[n] = m;
    gCount.store(n + 1, std::memory_order_release);
    return n + 1;
}

}  // namespace

int ModeCount() { return gCount.load(std::memory_order_acquire); }

const Mode *ModeAt(int index) { return index >= 0 && index < ModeCount() ? &gModes[index] : nullptr; }

// Codes whose low byte is 0x23 carry the mode in the higher bits and are kept whole, so 0x2523
// stays as it is. Others keep only the low seven bits: 172 (0xAC) becomes 44, the same key as
// without the top bit.
int LookupKey(int32_t code) { return (code & 0xFF) == 0x23 ? code : (code & 0x7F); }

// Linear scan in which the first match wins, so a later record with the same code is not reached
// from here. The comparison is made in 64 bits so that a negative key cannot equal a large
// unsigned visCode.
int FindMode(int32_t code) {
    const int key = LookupKey(code), n = ModeCount();
    for (int i = 0; i < n; ++i)
        if (static_cast<int64_t>(gModes[i].visCode) == key) return i;
    return -1;
}

// The flag is tested under the lock, so a caller arriving during set-up waits and returns only
// once the table is filled.
void EnsureModes() {
    std::lock_guard<std::mutex> lock(gWriters);
    if (gBuiltInDone) return;
    for (const BuiltIn &b : kBuiltIn) {
        Mode m{};
        m.visCode = b.code;
        std::snprintf(m.name, sizeof m.name, "%s", b.name);
        m.colourScheme = b.scheme;
        m.numLines = b.lines;
        m.width = b.width;
        m.lineTime = b.lineTime;
        m.pixelTime = b.pixelTime;
        m.modeSync = b.modeSync;
        m.modeOffset = b.modeOffset;
        m.noiseMerit = b.noiseMerit;
        if (AppendLocked(m) < 0) break;
    }
    gBuiltInDone = true;
}

bool HalfRows(uint32_t code) { return code == 32 || code == 36 || code == 48 || code == 52; }

// Rounds up for the half-row modes, so 256 lines give 128 rows and 255 would also give 128.
int SentRows(const Mode &m) { return HalfRows(m.visCode) ? static_cast<int>(m.numLines + 1) / 2 : m.numLines; }

// PD50 has a lineTime of 194.08 ms and one sync per row pair, so its period is 388.16 ms.
double SyncPeriod(const Mode &m) { return PairSync(m.colourScheme) ? 2 * m.lineTime : m.lineTime; }

// Codes other than 114 and 115 get the 1/4800 s unit. For 115 the sync is 25 / 2.4 = 10.417 ms and
// the porch 5 / 2.4 = 2.083 ms.
void PasokonTiming(uint32_t code, double &sync, double &porch) {
    // 25 and 5 units of 1/4800, 1/3200 or 1/2400 s.
    const double unit = code == 115 ? 1.0 / 2.4 : code == 114 ? 1.0 / 3.2 : 1.0 / 4.8;
    sync = 25 * unit;
    porch = 5 * unit;
}

}  // namespace sstv

using namespace sstv;

uint64_t DefineSSTVModes(void) {
    EnsureModes();
    return static_cast<uint64_t>(ModeCount());
}

// Appends a host-defined mode and returns the new mode count, or -1 when an argument is refused or
// the table is full. Duplicate codes are not rejected; FindMode then keeps returning the earlier
// record. modeSync and modeOffset are not parameters and stay zero.
int64_t DefineSSTVMode(uint32_t visCode, const char *name, uint32_t colourScheme, uint32_t lines, uint32_t width,
                       double lineTime, double reservedTime, double pixelTime, double noiseMerit) {
    // Lines and width are limited to 1 to 1024. reservedTime needs only to be finite, so zero and
    // negative values pass.
    if (!ValidScheme(colourScheme) || lines == 0 || lines > 1024 || width == 0 || width > 1024 ||
        !PositiveTime(lineTime) || !PositiveTime(pixelTime) || !std::isfinite(reservedTime) ||
        !std::isfinite(noiseMerit)) {
        my_syslog("DefineSSTVMode refused %u", visCode);
        return -1;
    }
    Mode m{};
    m.visCode = visCode;
    if (name) std::snprintf(m.name, sizeof m.name, "%s", name);
    m.colourScheme = colourScheme;
    m.numLines = lines;
    m.width = width;
    m.lineTime = lineTime;
    m.reservedTime = reservedTime;
    m.pixelTime = pixelTime;
    m.noiseMerit = noiseMerit;
    std::lock_guard<std::mutex> lock(gWriters);
    const int n = AppendLocked(m);
    if (n < 0) my_syslog("DefineSSTVMode table full");
    return n;
}

int GetSstvModeInfo(uint32_t index, void *info) {
    // Compared as unsigned before the cast, so an index above INT_MAX is refused rather than
    // turning negative.
    const Mode *m = index < static_cast<uint32_t>(ModeCount()) ? ModeAt(static_cast<int>(index)) : nullptr;
    if (!m || !info) return -1;
    auto *b = static_cast<uint8_t *>(info);
    std::memcpy(b + 0, &m->visCode, 4);
    std::memcpy(b + 4, &m->numLines, 4);
    std::memcpy(b + 8, &m->lineTime, 8);
    std::memcpy(b + 16, &m->width, 4);
    const size_t len = strnlen(m->name, sizeof m->name - 1);
    std::memcpy(b + 20, m->name, len);
    b[20 + len] = 0;
    return 0;
}

int GetVisCodeIndex(int32_t code) { return FindMode(code); }

// Replaces the whole set of excluded modes rather than adding to it. Codes are compared with
// visCode exactly, without LookupKey, so 172 does not select mode 44. Unknown codes are ignored,
// and modes appended later start with the flag clear.
int SetSstvDontDecodeModes(uint32_t count, const uint32_t *codes) {
    my_syslog("SetSstvDontDecodeModes n %d ", static_cast<int>(count));
    // A null list counts as empty, which clears every flag.
    if (!codes) count = 0;
    std::lock_guard<std::mutex> lock(gWriters);
    const int n = ModeCount();
    // The flags change after their records are published, and readers need not hold gWriters,
    // hence the atomic stores. A reader may briefly see a mode cleared here before the loop below
    // sets it again.
    for (int j = 0; j < n; ++j) std::atomic_ref<uint32_t>(gModes[j].dontDecode).store(0);
    for (uint32_t i = 0; i < count; ++i)
        for (int j = 0; j < n; ++j)
            if (gModes[j].visCode == codes[i]) {
                std::atomic_ref<uint32_t>(gModes[j].dontDecode).store(1);
                my_syslog("SetSstvDontDecodeModes %d %d %s", static_cast<int>(i), j, gModes[j].name);
            }
    return 0;
}
