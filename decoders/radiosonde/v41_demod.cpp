// The V41 decoder: bits from the demodulated audio (4,800 bit/s, 10 samples a bit),
// the frame header in either polarity, frame assembly, and the line and record of
// each frame.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decoders/radiosonde/sonde_internal.h"
#include "tarvik_frame.h"

using namespace sonde;

namespace {

// The 64 header bits in order of arrival (each byte least significant bit first),
// the first bit at the top.
constexpr uint64_t MakeHeaderBits() {
    // 0x10, sent least significant bit first, enters as 00001000.
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k) h = (h << 1) | ((v41::kHeader[i] >> k) & 1u);
    return h;
}
constexpr uint64_t kHeaderBits = MakeHeaderBits();
// The same margin serves the inverted header, which then shows 59 or more differences.
constexpr int kHeaderErrors = 5;  // bit errors tolerated in the 64-bit header

// Figures of the latest frame, for its lines and record. Position and velocity keep older values
// when a frame has none, so g.fix must be checked before they are used.
struct Gpx {
    int frame = 0;
    char id[9] = {};
    int week = 0;
    int32_t tow = 0;
    int weekday = 0, hour = 0, minute = 0;
    double seconds = 0;
    double lat = 0, lon = 0, alt = 0;
    double vN = 0, vE = 0, vU = 0, speed = 0, direction = 0;
};

struct V41State {
    BitClock clock;
    IsiDetector detector;
    uint64_t bits = 0;
    bool collecting = false;
    bool inverted = false;
    uint8_t frame[v41::kFrameMax] = {};
    int length = v41::kFrameMax;
    int byteCount = 0;
    int bitCount = 0;
    unsigned current = 0;
    Gpx gpx;
    v41::Result result;
    int good = 0;
    bool fix = false;
};
V41State g;

void ResetState() {
    g = V41State{};
}

void EndFrame() {
    g.collecting = false;
    // An empty register differs from the header in 25 bits, far from both limits, so the next
    // match must come from new bits.
    g.bits = 0;
    print_v41_frame();
}

void Bit(int bit) {
    if (!g.collecting) {
        g.bits = (g.bits << 1) | static_cast<unsigned>(bit);
        // Three differences mean an upright header, 62 an inverted one with two errors; about 32
        // is what random bits give.
        int errors = std::popcount(g.bits ^ kHeaderBits);
        if (errors <= kHeaderErrors || errors >= 64 - kHeaderErrors) {
            g.collecting = true;
            g.inverted = errors > kHeaderErrors;
            // The ideal header is stored, not the received one, so the tolerated bit errors do not
            // reach the decoder.
            std::memcpy(g.frame, v41::kHeader, v41::kHeaderBytes);
            std::memset(g.frame + v41::kHeaderBytes, 0, sizeof g.frame - v41::kHeaderBytes);
            g.byteCount = v41::kHeaderBytes;
            g.bitCount = 0;
            g.current = 0;
            // The true length is unknown until the type byte arrives, so the longest is assumed.
            g.length = v41::kFrameMax;
        }
        return;
    }
    if (g.inverted) bit ^= 1;
    g.current |= static_cast<unsigned>(bit) << g.bitCount;
    if (++g.bitCount < 8) return;
    g.frame[g.byteCount++] = static_cast<uint8_t>(g.current);
    g.bitCount = 0;
    g.current = 0;
    // Byte 56 has just been stored and tells a standard frame from an extended one.
    if (g.byteCount == 57) g.length = v41::FrameLength(g.frame[56]);
    if (g.byteCount >= g.length) EndFrame();
}

// Takes milliseconds since the start of the week. For 100,000,500 the day is 1 (Monday), the
// second of the day 13600, and the time 03:46:40.5.
void FillTime(Gpx &x, int32_t t) {
    const int32_t s = t / 1000;
    int wd = (t / 86400000) % 7;
    // Together with the modulo this keeps the index into kWeekday between 0 and 6 even for a
    // negative time.
    x.weekday = wd < 0 ? 0 : wd;
    const int32_t sod = s % 86400;
    x.hour = sod / 3600;
    x.minute = (sod - 3600 * x.hour) / 60;
    x.seconds = (sod % 60) + (t - 1000 * s) * 0.001;
}

// Gregorian date of a GPS day (day 0 is 6 January 1980).
void GpsDate(long day, int &year, int &month, int &mday) {
    // Years are counted from March, which puts the leap day last. Day 0 gives z = 723125, era 4,
    // yoe 379, doy 311 and mp 10, hence 6 January 1980.
    long z = day + 3657 + 719468;  // days since 1 March of year 0
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

}  // namespace

void V41Reset() { ResetState(); }

extern "C" {

void V41SondeProcessSoundSample(float sample) {
    float soft;
    int bit;
    // The clock gives a sum about every ten samples, and the detector a bit for each sum once its
    // delay is filled. Since bits come 40 late, a frame ends only after 40 more bits have been
    // received.
    if (g.clock.Feed(sample, &soft) && g.detector.Feed(soft, &bit)) Bit(bit);
}

// Returns 0 for a usable fix, 256 when the position block failed and -1 when the height is
// implausible. In the last case the position is already stored, but the velocities are not.
int Get41GPSCoord(void) {
    const v41::Result &r = g.result;
    if (!r.positionOk) return 256;
    double lat, lon, h;
    v41::EcefToGeodetic(r.x, r.y, r.z, lat, lon, h);
    g.gpx.lat = lat;
    g.gpx.lon = lon;
    g.gpx.alt = h;
    // Written as a negated range so that a NaN height is refused too.
    if (!(h >= -1000.0 && h <= 80000.0)) return -1;
    const double phi = lat * 0.017453292519943295, lam = lon * 0.017453292519943295;
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lam), cl = std::cos(lam);
    // Turns the earth-centred velocity into north, east and up at the sonde. At latitude 0,
    // longitude 0 these are simply vz, vy and vx.
    g.gpx.vN = -r.vx * sp * cl - r.vy * sp * sl + r.vz * cp;
    g.gpx.vE = -r.vx * sl + r.vy * cl;
    g.gpx.vU = (r.vx * cl + r.vy * sl) * cp + r.vz * sp;
    g.gpx.speed = std::sqrt(g.gpx.vN * g.gpx.vN + g.gpx.vE * g.gpx.vE);
    double dir = std::atan2(g.gpx.vE, g.gpx.vN) * 57.29577951308232;
    g.gpx.direction = dir < 0 ? dir + 360.0 : dir;
    return 0;
}

// Decodes g.frame, mending it in place, and queues a record whatever the checks say. The text line
// needs a good identity as well.
void Decode41Frame(void) {
    g.result = v41::Decode(g.frame, g.length);
    const v41::Result &r = g.result;
    g.gpx.frame = r.frameNumber;
    std::memcpy(g.gpx.id, r.id, 9);
    g.gpx.week = r.week;
    g.gpx.tow = r.timeOfWeek;
    FillTime(g.gpx, r.timeOfWeek);
    g.fix = Get41GPSCoord() == 0;

    SondeFrameRecord rec{};
    rec.type = RADIOSONDE_V41;
    std::snprintf(rec.id, sizeof rec.id, "%s", r.id);
    rec.frame = r.frameNumber;
    // Week -1 marks a time that failed its check, since 0 could be a real week.
    rec.gpsWeek = r.timeOk ? r.week : -1;
    rec.timeOfWeek = r.timeOk ? r.timeOfWeek : 0;
    rec.weekday = g.gpx.weekday;
    rec.hour = g.gpx.hour;
    rec.minute = g.gpx.minute;
    rec.seconds = g.gpx.seconds;
    rec.hasFix = g.fix ? 1 : 0;
    rec.crc = r.statusOk && r.timeOk && r.positionOk ? 1 : 0;
    rec.corrected = r.rsCorrected;
    rec.inverted = g.inverted ? 1 : 0;
    // Without a fix these fields, the bearing included, stay at the zeros set above.
    if (g.fix) {
        rec.latitude = g.gpx.lat;
        rec.longitude = g.gpx.lon;
        rec.altitude = g.gpx.alt;
        rec.velocityNorth = g.gpx.vN;
        rec.velocityEast = g.gpx.vE;
        rec.velocityUp = g.gpx.vU;
        rec.speed = g.gpx.speed;
        rec.direction = g.gpx.direction;
        rec.climb = g.gpx.vU;
        FillBearing(rec);
    }
    // A frame whose identity failed its check is reported as a record only.
    if (r.statusOk && r.idPrintable) {
        char line[1024];
        int n;
        if (r.timeOk)
            n = std::snprintf(line, sizeof line, "%s %d %s %02d:%02d:%06.3f", r.id, r.frameNumber,
                              kWeekday[g.gpx.weekday], g.gpx.hour, g.gpx.minute, g.gpx.seconds);
        else
            n = std::snprintf(line, sizeof line, "%s %d --- --:--:--.---", r.id, r.frameNumber);
        // Without a fix of its own the frame shows no position (nothing stale).
        if (g.fix && n > 0) n = AppendPosition(line, sizeof line, n, rec, true);
        PutFrameLine(line, sizeof line, n);
        g.good++;
    }
    PushRecord(rec);
}

// Runs the decoding itself and then logs the result, so calling Decode41Frame as well would queue
// the record twice.
void print_v41_frame(void) {
    Decode41Frame();
    const v41::Result &r = g.result;
    if (!(r.statusOk && r.idPrintable)) {
        my_syslog("%s", "");
        return;
    }
    int year = 0, month = 0, day = 0;
    // Whole weeks and the day within the week give days since 6 January 1980.
    GpsDate(7L * r.week + r.timeOfWeek / 86400000, year, month, day);
    char line[512];
    int n = std::snprintf(line, sizeof line, "[%5d] (%s) %s %04d-%02d-%02d %02d:%02d:%06.3f (W %d) ", r.frameNumber,
                          r.id, kWeekday[g.gpx.weekday], year, month, day, g.gpx.hour, g.gpx.minute, g.gpx.seconds,
                          r.week);
    // snprintf returns the length it wanted, which may exceed the buffer; the offset is used only
    // when it lies inside.
    if (g.fix && n > 0 && n < static_cast<int>(sizeof line))
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                      " lat: %.5f  lon: %.5f  alt: %.2f   vH: %4.1f  D: %5.1f\xC2\xB0  vV: %3.1f ", g.gpx.lat,
                      g.gpx.lon, g.gpx.alt, g.gpx.speed, g.gpx.direction, g.gpx.vU);
    my_syslog("%s", line);
}

// Loads a frame without decoding it. Up to 320 bytes count as a standard frame and 321 or more as
// an extended one, with zeros in place of what is missing.
void TarvikV41SetFrame(const uint8_t *frame, int count) {
    if (frame == nullptr || count <= 0) return;
    if (count > v41::kFrameMax) count = v41::kFrameMax;
    std::memset(g.frame, 0, sizeof g.frame);
    std::memcpy(g.frame, frame, static_cast<size_t>(count));
    g.length = count <= v41::kFrameShort ? v41::kFrameShort : v41::kFrameMax;
    g.inverted = false;
}

int TarvikV41GoodFrames(void) { return g.good; }

}  // extern "C"
