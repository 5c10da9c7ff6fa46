// RTCM frame checks against the host's station list: which stations were heard, on
// which channel and when; the unidentified receptions; the decoded-message queue.
// One lock guards the list, its timestamp arrays, the log and the queue: the decoding
// threads book here while the host reads from its own thread.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "decoders/dgps/dgps_internal.h"
#include "tarvik_frame.h"

// Decides whether a candidate frame is genuine and keeps the results for the host. CheckFrame
// verifies parity, preamble, message type and time count, then books the reception under the lock
// in a Book or among the unidentified entries, and opens a capture on the demodulator. Messages
// finished later arrive through QueueMessage and leave through get_dgps_messages. The host's list
// is used in place, so its memory must stay valid until set_station_list replaces or drops it.
int32_t maxZCountError = 11;
// Added to the predicted count in units of 0.6 s, so 24 stands for 14.4 s.
int32_t zCountoffset = 24;
// Only the value 1 lets types other than 6 and 9 through.
int32_t decodeAllMsgTypes = 0;

using namespace dgps;

namespace {

constexpr int kRecordSize = 152;
constexpr int kHeaderSize = 8;
constexpr int kMaxStations = 100000;
constexpr int kFreshCapacity = 1000;
constexpr int kUnidSize = 10000;
constexpr int kUnidCap = 9900;
constexpr size_t kMessageQueue = 4096;
constexpr int kMaxRestore = 10000000;

// The list is read as raw host memory, so a record of another size would shift every station after
// the first.
static_assert(sizeof(DGPS_STATION_LIST) == kRecordSize, "station record layout");
static_assert(offsetof(DGPS_STATION_LIST, timestamps) == 128, "station record layout");

// Copied byte for byte to the host by get_unid_stations; the field order and size are part of that
// interface.
struct UnidEntry {
    uint32_t id;
    float freq;
    uint32_t baud;
    uint32_t time;
};
static_assert(sizeof(UnidEntry) == 16, "unidentified entry layout");

// The library's own copy of each station's timestamps; the host record's fields are
// written from it, never read back.
struct Book {
    uint32_t *ts = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    uint32_t last = 0;
};

struct Family {
    std::mutex lock;
    DGPS_STATION_LIST *stations = nullptr;
    std::vector<Book> books;
    std::vector<UnidEntry> unid;  // kUnidSize entries once used
    int numUnid = 0;
    std::deque<DgpsMessage> messages;
    int dropped = 0;
};

// Never destroyed: decoding threads may still book while the process exits.
Family &F() {
    static Family *f = new Family();
    return *f;
}

int32_t Load(const int32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

// Must follow every change to a Book, above all one that moves the array, or the host record would
// keep an outdated pointer. Like the other helpers here it expects the lock to be held and must
// not take it, as the mutex is not recursive.
void Publish(int i) {
    Family &f = F();
    DGPS_STATION_LIST &s = f.stations[i];
    const Book &b = f.books[i];
    s.timestamps = b.ts;
    s.numTimestamps = b.count;
    s.capacity = b.capacity;
    s.last = b.last;
}

// Frees the arrays without touching the host's records, so their timestamp pointers must not be
// followed afterwards.
void FreeBooks() {
    for (Book &b : F().books) std::free(b.ts);
    F().books.clear();
    F().stations = nullptr;
}

bool ValidIndex(int i) { return F().stations != nullptr && i >= 0 && i < static_cast<int>(F().books.size()); }

void BookStation(int i, uint32_t time) {
    Family &f = F();
    Book &b = f.books[i];
    if (b.ts == nullptr) return;
    // Stepping back makes the write below land on the same entry: a count of 5 becomes 4 and then
    // 5 again. Doing this before the capacity test also avoids growing the array for a repeat.
    if (b.count > 0 && b.ts[b.count - 1] == time) --b.count;  // one second is booked once
    if (b.count >= b.capacity) {
        const int32_t grown = b.capacity + 1000;
        my_syslog("need to increase buffer size to %d", grown);
        auto *next = static_cast<uint32_t *>(std::realloc(b.ts, sizeof(uint32_t) * grown));
        if (next == nullptr) return;  // the reception is not booked; the old array stays
        b.ts = next;
        b.capacity = grown;
        my_syslog("all done");
    }
    b.ts[b.count++] = time;
    b.last = time;
    Publish(i);
}

// The table is allocated at the first use; if that fails, this reception is lost and the next one
// tries again.
void LogUnidentified(uint32_t id, float freq, uint32_t baud, uint32_t time) {
    Family &f = F();
    if (f.unid.empty()) {
        try {
            f.unid.resize(kUnidSize);
        } catch (const std::bad_alloc &) {
            return;
        }
    }
    // Once full, the newest reception replaces the last one held (the host sees it).
    const int at = f.numUnid < kUnidCap ? f.numUnid++ : kUnidCap - 1;
    f.unid[static_cast<size_t>(at)] = UnidEntry{id, freq, baud, time};
}

uint32_t SoftBit(const DGPS_DEMODULATOR *u, int64_t pos) { return u->softBits[pos] > 0 ? 1u : 0u; }

}  // namespace

namespace dgps {

// Tests the 60 bits from p as two RTCM words. Returns the index of the first matching station,
// kNoStation for a good frame that matches none, or -1 for a refusal. Nothing is booked and the
// drift is not changed until all tests have passed.
int CheckFrame(DGPS_DEMODULATOR *u, uint32_t p, uint32_t inverted, uint32_t baud, double spb, float beacon) {
    if (u == nullptr || !u->softBits || !(spb > 0) || spb > kToneTable) return -1;
    inverted &= 1u;
    const int64_t first = BitPosition(p, -2, spb), lastPos = BitPosition(p, 59, spb);
    // The frame needs the two bits before p as well as its 60th bit inside the buffer.
    if (first < 0 || lastPos >= kBufferSamples) return -1;
    uint32_t d29 = SoftBit(u, first) ^ inverted, d30 = SoftBit(u, BitPosition(p, -1, spb)) ^ inverted;
    uint32_t w[2] = {0, 0};
    // The first 30 bits go to w[0] and the next 30 to w[1], the earliest bit highest.
    for (int k = 0; k < 60; ++k) w[k / 30] = (w[k / 30] << 1) | (SoftBit(u, BitPosition(p, k, spb)) ^ inverted);
    uint32_t head = 0;
    if (!RtcmWordCheck(w[0], d29, d30, &head) || (head >> 16) != kPreamble) return -1;
    // The 24 data bits hold 8 of preamble, 6 of type and 10 of station ID: 0x66252C is preamble
    // 0x66, type 9, ID 300.
    const uint32_t type = (head >> 10) & 0x3F;
    if (type != 6 && type != 9 && Load(decodeAllMsgTypes) != 1) return -1;
    const uint32_t id = head & 0x3FF;
    // Word 2 after the last two bits of word 1: its complement follows from word 1's D30.
    d29 = (w[0] >> 1) & 1u, d30 = w[0] & 1u;
    uint32_t second = 0;
    if (!RtcmWordCheck(w[1], d29, d30, &second)) return -1;
    // The upper 13 of the 24 data bits are the time count.
    const int z = static_cast<int>(second >> 11);

    const Geometry g = GeometryOf(u);
    // The new samples start at index history, so a frame that began earlier gets a negative term:
    // p = 560 with a history of 2560 at 8000 Hz lies 0.25 s before the piece.
    const double t = u->blockTime + u->pieceStart + (static_cast<double>(p) - g.history) / u->sampleRate;
    double s = std::fmod(t, 3600.0);
    if (s < 0) s += 3600.0;
    // Converts seconds within the hour to steps of 0.6 s: 1800 s gives 3000, and 3024 with the
    // default offset.
    const int predicted = static_cast<int>(s * 1.6666666666666667) + Load(zCountoffset);
    const int q = static_cast<int>(static_cast<float>(predicted - u->zCountDrift));
    const int e = ZCountError(q, z);
    // The limit itself is refused, so the default of 11 accepts errors up to 10 either way.
    if (std::abs(e) >= Load(maxZCountError)) return -1;
    // Works out as drift + 0.01 * e: a drift of 2 and an error of 5 give 2.05. Accepted frames
    // thus correct a slow clock error, while a single odd one hardly moves it.
    u->zCountDrift = static_cast<float>(0.99 * u->zCountDrift + 0.01 * (e + u->zCountDrift));

    const uint32_t time = static_cast<uint32_t>(std::floor(t));
    int matched = kNoStation;
    {
        Family &f = F();
        std::lock_guard<std::mutex> hold(f.lock);
        for (int i = 0; f.stations != nullptr && i < static_cast<int>(f.books.size()); ++i) {
            const DGPS_STATION_LIST &r = f.stations[i];
            // The frequency is compared exactly, so a channel must be tuned with the very float
            // value from the list. The loop does not stop at a match: each fitting record is
            // booked.
            if ((r.ID == id || r.ID1 == id || r.ID2 == id) && r.baud == static_cast<float>(baud) && r.freq == beacon) {
                BookStation(i, time);
                if (matched < 0) matched = i;
            }
        }
        if (matched < 0) LogUnidentified(id, beacon, baud, time);
    }
    StartCapture(u, p, static_cast<int>(inverted), matched >= 0 ? matched : -1, t);
    return matched;
}

// When the queue is full the oldest message makes room. Both that loss and a failed allocation are
// counted as dropped.
void QueueMessage(const DgpsMessage &m) {
    Family &f = F();
    std::lock_guard<std::mutex> hold(f.lock);
    try {
        if (f.messages.size() >= kMessageQueue) {
            f.messages.pop_front();
            ++f.dropped;
        }
        f.messages.push_back(m);
    } catch (const std::bad_alloc &) {
        ++f.dropped;
    }
}

void ResetFamilyForTests() {
    Family &f = F();
    std::lock_guard<std::mutex> hold(f.lock);
    FreeBooks();
    f.numUnid = 0;
    f.messages.clear();
    f.dropped = 0;
}

}  // namespace dgps

// Returns 1 only for a listed station. A good frame from another one gives 0, though it was logged
// and its capture started.
uint32_t GetEntireFrame_C(DGPS_DEMODULATOR *u, uint32_t p, uint32_t inverted, uint32_t baud, double spb,
                          float beacon) {
    return CheckFrame(u, p, inverted, baud, spb, beacon) >= 0 ? 1u : 0u;
}

// Expects a 32-bit count, then the records from byte 8 on, so record 2 starts at 8 + 2 * 152 =
// 312. The previous books are freed before the count is checked, so a refused list leaves none
// installed. Accepting and dropping a list both return 34.
int set_station_list(void *list) {
    Family &f = F();
    std::lock_guard<std::mutex> hold(f.lock);
    FreeBooks();
    if (list == nullptr) {
        my_syslog("set_station_list: list dropped");
        return 34;
    }
    int32_t count;
    std::memcpy(&count, list, sizeof count);
    if (count < 0 || count > kMaxStations) {
        my_syslog("set_station_list: %d stations refused", count);
        return -1;
    }
    auto *stations = reinterpret_cast<DGPS_STATION_LIST *>(static_cast<char *>(list) + kHeaderSize);
    my_syslog("set_station_list %d \r\n", 34);
    my_syslog("DGPSLIST %ld \r\n", static_cast<long>(sizeof(DGPS_STATION_LIST)));
    my_syslog("set_station_list numStations %d \r\n", count);
    my_syslog("%3s %6s %4s %3s %3s %52s %32s %10s %10s \r\n", "i", "freq", "ID", "ID1", "ID2", "city", "country",
              "lat,", "lon");
    try {
        f.books.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        my_syslog("set_station_list: out of memory");
        return -1;
    }
    // Set only after the books have their size, so a failed allocation leaves no list without
    // books.
    f.stations = stations;
    for (int i = 0; i < count; ++i) {
        DGPS_STATION_LIST &s = stations[i];
        my_syslog("%3d %6.1f %4u %03u %03u %52.49s %32.49s %10g %10g\r\n", i, s.freq, s.ID, s.ID1, s.ID2, s.city,
                  s.country, s.lat, s.lon);
        Book &b = f.books[i];
        b.ts = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * kFreshCapacity));
        if (b.ts != nullptr) {
            // Fills 3000, 3002 up to 4998. get_timestamps_for_station copies by capacity, so
            // entries not yet booked can reach the host and must hold defined values.
            for (int k = 0; k < kFreshCapacity; ++k) b.ts[k] = 3000u + 2u * static_cast<uint32_t>(k);
            b.capacity = kFreshCapacity;
        }
        // A count the fresh array cannot hold would make the next booking write past it.
        b.count = (s.numTimestamps >= 0 && s.numTimestamps < b.capacity) ? s.numTimestamps : 0;
        b.last = s.last;
        Publish(i);
    }
    return 34;
}

// Zero stands for no list, an index out of range or a station without bookings.
uint32_t get_first_timestamp_for_station(int i) {
    std::lock_guard<std::mutex> hold(F().lock);
    if (!ValidIndex(i)) return 0;
    const Book &b = F().books[i];
    return b.count > 0 ? b.ts[0] : 0;
}

uint32_t get_last_timestamp_for_station(int i) {
    std::lock_guard<std::mutex> hold(F().lock);
    if (!ValidIndex(i)) return 0;
    const Book &b = F().books[i];
    return b.count > 0 ? b.ts[b.count - 1] : 0;
}

// Copies up to the capacity but returns the number of bookings, which can exceed max; entries
// beyond that number are not receptions. A call with max 0 and a valid pointer just asks for the
// count.
int get_timestamps_for_station(int i, uint32_t *out, int max) {
    std::lock_guard<std::mutex> hold(F().lock);
    if (!ValidIndex(i) || out == nullptr || max < 0) return -1;
    const Book &b = F().books[i];
    const int n = std::min(max, b.capacity);
    if (n > 0) std::memcpy(out, b.ts, sizeof(uint32_t) * n);
    return b.count;
}

// Replaces the station's bookings and leaves room for 100 more: 500 entries give a capacity of
// 600. If the allocation fails, the old array stays in use.
int set_timestamps_for_station(int i, const uint32_t *ts, int n) {
    std::lock_guard<std::mutex> hold(F().lock);
    my_syslog("set_timestamps_for_station  %d %d %ld\r\n", i, n, static_cast<long>(reinterpret_cast<intptr_t>(ts)));
    if (!ValidIndex(i) || n < 0 || n > kMaxRestore || (ts == nullptr && n > 0)) return -1;
    auto *fresh = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * (static_cast<size_t>(n) + 100)));
    if (fresh == nullptr) return -1;
    Book &b = F().books[i];
    std::free(b.ts);
    b.ts = fresh;
    b.capacity = n + 100;
    b.last = 0;
    for (int k = 0; k < n; ++k) {
        fresh[k] = ts[k];
        // Takes the maximum, so the restored entries need not be in order for `last` to be right.
        b.last = std::max(b.last, ts[k]);
    }
    b.count = n;
    Publish(i);
    return n;
}

// Hands over and removes up to max entries: with 10 held and max 4 it returns 4 and keeps 6.
int get_unid_stations(void *out, int max) {
    Family &f = F();
    std::lock_guard<std::mutex> hold(f.lock);
    if (out == nullptr) return -1;
    const int n = std::clamp(max, 0, f.numUnid);
    if (n == 0) return 0;
    std::memcpy(out, f.unid.data(), sizeof(UnidEntry) * n);
    // What did not fit stays, oldest first, for the next call.
    std::memmove(f.unid.data(), f.unid.data() + n, sizeof(UnidEntry) * (f.numUnid - n));
    f.numUnid -= n;
    return n;
}

// A value of 0 or less makes CheckFrame refuse every frame.
int set_max_zcount_error(int value) {
    __atomic_store_n(&maxZCountError, value, __ATOMIC_RELAXED);
    my_syslog("set_max_zcount_error  %d \r\n", value);
    return value;
}

int set_zcount_offset(int value) {
    __atomic_store_n(&zCountoffset, value, __ATOMIC_RELAXED);
    my_syslog("set_zcount_offset  %d \r\n", value);
    return value;
}

int set_decodeAllMsgTypes(int value) {
    __atomic_store_n(&decodeAllMsgTypes, value, __ATOMIC_RELAXED);
    return value;
}

// Writes 32 digits and a terminator at the end of the buffer and returns where they start: index 7
// for a length of 40. The characters before that are left as they were.
char *int2bin(uint32_t value, char *buffer, int length) {
    if (buffer == nullptr || length < 33) return nullptr;
    char *start = buffer + length - 33;
    for (int i = 0; i < 32; ++i) start[i] = (value >> (31 - i)) & 1u ? '1' : '0';
    start[32] = 0;
    return start;
}

// Removes messages oldest first, up to max; 0 means that none is waiting, -1 a bad argument.
int get_dgps_messages(DgpsMessage *out, int max) {
    Family &f = F();
    std::lock_guard<std::mutex> hold(f.lock);
    if (out == nullptr || max < 0) return -1;
    int n = 0;
    while (n < max && !f.messages.empty()) {
        out[n++] = f.messages.front();
        f.messages.pop_front();
    }
    return n;
}

// A running total; reading it does not reset it.
int get_dgps_dropped_messages(void) {
    std::lock_guard<std::mutex> hold(F().lock);
    return F().dropped;
}
