// `tarvik decode sonde --type lms6|mark2|v41 FILE`: radiosonde frames from the FM
// receiver's audio, one structured record a frame (identifier, frame number, time,
// position, velocities, distance and bearing from --location, check state), with
// the flight's track as GPX or KML; and a demo step with generated V41 frames.
//
//   --type lms6|mark2|v41    the sonde (default v41)
//   --location LAT,LON,ALT   the listener (degrees, degrees, metres) for distance,
//                            azimuth and elevation (default 0,0,0)
//   --gpx PATH, --kml PATH   write the track of the frames with good checks
//   --method 0|1|2           Mark2 demodulation: slope edges, level edges, block slicer
//   --baud N                 Mark2 bit rate for the block slicer (default 9616)
//   --invert                 Mark2 signal of the other sense
//   --bad                    also show frames whose checks failed
//   --live [--device N]      decode a sound input (the general capture at 48,000 Hz)
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/tx/sonde_tx.h"
#include "tarvik_sonde.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace {

// Sets the decoder's input rate, the demo's rate and the Mark2 samples per bit alike, so the three
// cannot drift apart.
constexpr double kRate = 48000.0;
// Indexed by a record's type number, so the order has to follow the RADIOSONDE_ constants.
const char *const kTypeNames[3] = {"lms6", "mark2", "v41"};
const char *const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// State of one decode, shared by the callbacks below. Init replaces it whole, so a second run in
// the same process starts with zero counts and an empty track.
struct Run {
    int type = RADIOSONDE_V41;
    bool showBad = false;
    std::string gpx, kml;
    std::vector<SondeFrameRecord> track;
    long frames = 0, good = 0;
} gRun;

// GPS date of a week and time of week (no leap seconds: GPS time).
std::string GpsDate(int week, int32_t towMs) {
    // A negative week means the frame gave none. The empty string tells callers to leave the date
    // out.
    if (week < 0) return "";
    // Day 3657 after 1 January 1970 is 6 January 1980, where GPS weeks begin, and 719468 moves the
    // origin to March of year 0. Week 2398 at 388,800,000 ms gives 16786 + 4 + 3657 + 719468 =
    // 739915.
    long day = 7L * week + towMs / 86400000 + 3657 + 719468;  // days since 1 March of year 0
    // An era is 400 Gregorian years, 146097 days. Day 739915 falls in era 5 with 9430 days left
    // over.
    long era = day / 146097, doe = day - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Years run from March, which puts the leap day last and lets one formula give the month
    // lengths. The example has year 25 of the era, day 299 and month index 9.
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    // Index 0 is March, so 9 becomes December and 10 and 11 become January and February. The
    // example ends as 2025-12-25.
    int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1), month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    int year = static_cast<int>(yoe + era * 400 + (month <= 2));
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d", year % 10000, month, mday);
    return b;
}

std::string TimeText(const SondeFrameRecord &r) {
    char b[32];
    // The width of six counts the point and three decimals, so 5.2 seconds prints as 05.200.
    std::snprintf(b, sizeof b, "%02d:%02d:%06.3f", r.hour, r.minute, r.seconds);
    return b;
}

// Values other than 1 and 0 read as "none". DrainRecords counts such frames as good, since only 0
// is a failed check.
const char *CrcText(int crc) { return crc == 1 ? "ok" : crc == 0 ? "bad" : "none"; }

// Builds both forms of a record, the text line and the named fields. The date is worked out once
// for the two.
tool::Message ToMessage(const SondeFrameRecord &r) {
    tool::Message m;
    const std::string date = GpsDate(r.gpsWeek, r.timeOfWeek);
    char line[512];
    // Demo searches for this layout: an eight-character identifier, a space, then the frame number
    // padded to six. Changing the widths breaks its match.
    int n = std::snprintf(line, sizeof line, "%-8s %6d %s %s%s%s", r.id, r.frame, kWeekdays[r.weekday % 7],
                          date.c_str(), date.empty() ? "" : " ", TimeText(r).c_str());
    if (r.hasFix && n > 0)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                           "  %10.6f %11.6f %8.1f m  %5.1f m/s %5.1f deg  climb %+5.1f m/s  %7.2f km az %5.1f el %5.1f",
                           r.latitude, r.longitude, r.altitude, r.speed, r.direction, r.climb, r.distance, r.azimuth,
                           r.elevation);
    else if (n > 0)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  no fix");
    if (n > 0) {
        // The temporary string behind c_str() lives until the whole call ends, so the pointer
        // stays valid while snprintf reads it.
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "  crc %s%s", CrcText(r.crc),
                      r.corrected > 0 ? (" (" + std::to_string(r.corrected) + " mended)").c_str() : "");
    }
    m.text = line;
    auto add = [&](const char *k, tool::Value v) { m.fields.emplace_back(k, std::move(v)); };
    // A type outside the table is shown as v41 instead of reading past the array.
    add("sonde", kTypeNames[r.type >= 0 && r.type < 3 ? r.type : 2]);
    add("id", r.id);
    add("frame", r.frame);
    // Week and date are left out when unknown, so a consumer has to expect records without them.
    if (r.gpsWeek >= 0) add("gps_week", r.gpsWeek);
    if (!date.empty()) add("date", date);
    add("weekday", kWeekdays[r.weekday % 7]);
    add("time", TimeText(r));
    add("time_of_week_ms", r.timeOfWeek);
    add("fix", r.hasFix != 0);
    // Without a fix the position and motion keys are absent, not zero, so 0,0 cannot be mistaken
    // for a place.
    if (r.hasFix) {
        const struct {
            const char *key;
            double value;
            // Decimals kept in the field. Six in a degree of latitude is about 0.1 m.
            int decimals;
        } motion[] = {{"latitude", r.latitude, 6},        {"longitude", r.longitude, 6},
                      {"altitude_m", r.altitude, 2},      {"velocity_north", r.velocityNorth, 2},
                      {"velocity_east", r.velocityEast, 2}, {"velocity_up", r.velocityUp, 2},
                      {"speed", r.speed, 2},              {"direction", r.direction, 1},
                      {"climb", r.climb, 2},              {"distance_km", r.distance, 2},
                      {"azimuth", r.azimuth, 1},           {"elevation", r.elevation, 1}};
        for (const auto &f : motion) add(f.key, tool::Rounded(f.value, f.decimals));
    }
    add("crc", CrcText(r.crc));
    add("corrected", r.corrected);
    if (r.type == RADIOSONDE_V41) add("inverted", r.inverted != 0);
    return m;
}

// Moves whatever the receiver has decoded into the counts, the track and the output. Feed, Finish
// and LivePoll all go through here, so file and live input are treated alike.
void DrainRecords() {
    // Static keeps 64 KB off the stack. The contents are thrown away.
    static char sink[65537];
    while (ReadRadiosondeDecodeText(sink, 65536) > 0) {
    }  // the records carry what the lines say
    SondeFrameRecord r;
    while (ReadRadiosondeFrame(&r)) {
        // Counting comes before the filter below, so the totals in Report include bad frames that
        // were not shown.
        ++gRun.frames;
        if (r.crc != 0) ++gRun.good;
        // Frames with a failed check stay out of the track even when --bad shows them.
        if (r.crc != 0 && r.hasFix) gRun.track.push_back(r);
        if (r.crc == 0 && !gRun.showBad) continue;
        tool::Emit(ToMessage(r));
    }
}

bool ParseLocation(const std::string &text, double &lat, double &lon, double &alt) {
    // For "58.38,26.72,70" the commas are at 5 and 11, so the longitude is the five characters
    // from 6 and the altitude starts at 12. With no second comma, b is npos and the rest of the
    // text is the longitude.
    size_t a = text.find(','), b = a == std::string::npos ? a : text.find(',', a + 1);
    if (a == std::string::npos) return false;
    if (!tool::ParseNumber(text.substr(0, a), lat)) return false;
    if (!tool::ParseNumber(text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1), lon)) return false;
    alt = 0;
    if (b != std::string::npos && !tool::ParseNumber(text.substr(b + 1), alt)) return false;
    // A NaN fails these comparisons as well, so it is refused with the values out of range.
    return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180 && alt >= -1000 && alt <= 100000;
}

// Checks every option before it touches the receiver, so a usage error leaves the receiver's
// settings as they were.
int Init(const tool::Args &args) {
    gRun = Run{};
    const std::string type = args.Get("type", "v41");
    // The -1 marks an unknown name for the test that follows.
    gRun.type = type == "lms6" ? RADIOSONDE_LMS6 : type == "mark2" ? RADIOSONDE_MARK2 : type == "v41" ? RADIOSONDE_V41 : -1;
    if (gRun.type < 0) return tool::Fail(tool::kUsage, "bad --type '%s' (lms6, mark2 or v41)", type.c_str());
    double lat = 0, lon = 0, alt = 0;
    if (args.Has("location") && !ParseLocation(args.Get("location"), lat, lon, alt))
        return tool::Fail(tool::kUsage, "bad --location '%s' (LAT,LON[,ALT]: degrees and metres)",
                          args.Get("location").c_str());
    long method = 0;
    double baud = 9616;
    if (!args.Whole("method", 0, 2, 0, method) || !args.Number("baud", 2400, 24000, 9616, baud, false, "bit/s"))
        return tool::LastFailure();
    gRun.gpx = args.Get("gpx");
    gRun.kml = args.Get("kml");
    gRun.showBad = args.Has("bad");

    TarvikRadiosondeReset();
    char start[16];
    ReadRadiosondeDecodeText(start, 15);  // the ring begins with the host's first read
    SondeFrameRecord r;
    // Records left from an earlier run are dropped here, or they would be counted and drawn into
    // this run's track.
    while (ReadRadiosondeFrame(&r)) {
    }
    SetLocation(lat, lon, alt);
    SetRadiosondeType(gRun.type);
    SetMark2DemodType(static_cast<int>(method));
    // The slicer wants samples per bit, not a rate: 48000 / 9616 is about 4.99. The limits on
    // --baud keep it between 2 and 20.
    SetMark2SamplesPerBit(kRate / baud);
    SetMark2InvertSignal(args.Has("invert") ? 1 : 0);
    // Report prints these counters for Mark2, so they have to start from zero with the run.
    Mark2ResetGoodBadPackets();
    return tool::kOk;
}

// The receiver takes 16-bit samples, so each block is converted first. Draining after every block
// lets records come out as the input is read.
int Feed(const float *samples, size_t n) {
    std::vector<int16_t> pcm = tool::ToPcm16(std::vector<float>(samples, samples + n));
    TarvikRadiosondeProcess(pcm.data(), static_cast<int>(pcm.size()));
    DrainRecords();
    return tool::kOk;
}

// An empty track still gives a complete file, named "sonde" and holding no points. False means the
// file could not be opened or closed, and the failure is then already recorded.
bool WriteTrack(const std::string &path, bool kml) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        tool::Fail(tool::kBadInput, "cannot write %s", path.c_str());
        return false;
    }
    // The identifier from the air, kept to characters that need no escaping.
    std::string name;
    // The first frame in the track names the whole flight. The cast is needed because isalnum is
    // undefined for negative char values.
    for (char c : std::string(gRun.track.empty() ? "sonde" : gRun.track.front().id))
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') name += c;
    if (kml) {
        std::fprintf(f,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
                     "<Document>\n<name>%s</name>\n<Placemark>\n<name>%s</name>\n<LineString>\n"
                     "<altitudeMode>absolute</altitudeMode>\n<coordinates>\n",
                     name.c_str(), name.c_str());
        // KML puts longitude before latitude, the reverse of the GPX branch's attributes.
        for (const auto &r : gRun.track) std::fprintf(f, "%.6f,%.6f,%.1f\n", r.longitude, r.latitude, r.altitude);
        std::fprintf(f, "</coordinates>\n</LineString>\n</Placemark>\n</Document>\n</kml>\n");
    } else {
        std::fprintf(f,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"tarvik\" "
                     "xmlns=\"http://www.topografix.com/GPX/1/1\">\n<trk>\n<name>%s</name>\n<trkseg>\n",
                     name.c_str());
        for (const auto &r : gRun.track) {
            std::fprintf(f, "<trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>%.1f</ele>", r.latitude, r.longitude, r.altitude);
            const std::string date = GpsDate(r.gpsWeek, r.timeOfWeek);
            // A point without a week number has no date, so it is written without a time element.
            if (!date.empty())
                std::fprintf(f, "<time>%sT%02d:%02d:%06.3fZ</time>", date.c_str(), r.hour, r.minute, r.seconds);
            std::fprintf(f, "</trkpt>\n");
        }
        std::fprintf(f, "</trkseg>\n</trk>\n</gpx>\n");
    }
    // Closing flushes the buffered text, so an error such as a full disk may first show here.
    const bool ok = std::fclose(f) == 0;
    if (!ok) tool::Fail(tool::kBadInput, "cannot write %s", path.c_str());
    return ok;
}

void Finish() {
    // The last frames have to be in the track before the files are written.
    DrainRecords();
    if (!gRun.gpx.empty()) WriteTrack(gRun.gpx, false);
    if (!gRun.kml.empty()) WriteTrack(gRun.kml, true);
}

void Report(const tool::Session &) {
    std::fprintf(stderr, "%ld frame(s), %ld with good checks, %zu fix(es) in the track", gRun.frames, gRun.good,
                 gRun.track.size());
    // The line is built in pieces: the Mark2 counts join the same line, and the newline comes
    // last.
    if (gRun.type == RADIOSONDE_MARK2)
        std::fprintf(stderr, "; %d good and %d bad CRC (GPS and PTU)", GetMark2GoodPackets(), GetMark2BadPackets());
    std::fprintf(stderr, "\n");
}

// Live: the general capture at 48,000 Hz (a mono mix of the input) and the
// radiosonde thread; the records are emitted as they arrive.
bool LiveStart(int device, int, int) {
    // The device number is tested first, so the cast to unsigned never sees a negative one.
    if (device < 0 || StartSoundInput48000(static_cast<uint32_t>(device)) != 0) return false;
    if (CreateRadiosondeBackgroundThread(nullptr) != 0) {
        // The input is already open at this point. It is closed again so that a failed start
        // leaves nothing running.
        StopSoundInput();
        return false;
    }
    return true;
}
void LiveStop(int) {
    // Reverse order of LiveStart: the decoding thread ends before the sound input it depends on.
    QuitRadiosondeStuff();
    StopSoundInput();
}
int LiveLevel(int) { return GetCurrentInputVolume(); }
// The background thread does the decoding in live mode, so Feed is not needed and polling only
// collects the records.
void LivePoll(int) { DrainRecords(); }

// Constructing this global registers the decoder, under the name Demo passes to DecodeSamples.
tool::RegisterDecoder reg{{
    .name = "sonde",
    .summary = "radiosonde frames: LMS6, Mark2, V41 (FM receiver audio)",
    .rate = kRate,
    .options = {{"type", "TYPE", "lms6, mark2 or v41 (default v41)"},
                {"location", "LAT,LON,ALT", "the listener, for distance, azimuth and elevation"},
                {"gpx", "PATH", "write the track as GPX"},
                {"kml", "PATH", "write the track as KML"},
                {"method", "N", "Mark2 demodulation: 0 slope edges, 1 level edges, 2 block slicer"},
                {"baud", "N", "Mark2 bit rate for the block slicer (default 9616)"},
                {"invert", nullptr, "Mark2 signal of the other sense"},
                {"bad", nullptr, "also show frames whose checks failed"}},
    .init = Init,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
    .live = {.start = LiveStart, .level = LiveLevel, .stop = LiveStop, .poll = LivePoll},
}};

// ---- demo: generated V41 frames decoded back ------------------------------------------

bool Demo() {
    std::vector<std::vector<uint8_t>> air;
    std::vector<sondetx::V41Fields> sent;
    for (int i = 0; i < 5; ++i) {
        sondetx::V41Fields f;
        f.frame = 4000 + i;
        f.id = "T2026122";
        f.week = 2398;
        // Milliseconds since the start of Sunday: Thursday at 12:00:00, one second later for each
        // frame. The sum, about 389 million, fits 32 bits.
        f.timeOfWeek = 4 * 86400000 + 12 * 3600000 + 1000 * i;
        f.lat = 58.3780 + 0.0002 * i;
        f.lon = 26.7290 + 0.0003 * i;
        // The climb per frame equals vu, as the frames are one second apart.
        f.alt = 1200.0 + 5.2 * i;
        // North 4 and east 3 make a ground speed of 5 m/s, easy to check in the output.
        f.vn = 4.0;
        f.ve = 3.0;
        f.vu = 5.2;
        sent.push_back(f);
        air.push_back(sondetx::V41AirFrame(f));
    }
    std::vector<float> signal = sondetx::V41Audio(air, true, 0.3);
    std::printf("five V41 frames (Reed-Solomon, CRC, whitening, 4,800-baud GFSK, inverted), decoded back:\n");
    tool::Args args;
    args.options = {{"type", "v41"}, {"location", "58.38,26.72,70"}, {"quiet", ""}};
    std::string text;
    if (tool::DecodeSamples("sonde", signal, kRate, args, &text) != tool::kOk) return false;
    int found = 0;
    // Three spaces stand between identifier and number: one separator and two of padding before a
    // four-digit number.
    for (const auto &f : sent)
        if (text.find("T2026122   " + std::to_string(f.frame)) != std::string::npos) ++found;
    // Every frame sent has to come back, and at least one line must report a good check.
    return found == 5 && text.find("crc ok") != std::string::npos;
}

tool::RegisterDemo demo{{"Radiosonde: generated V41 frames decoded back", 70, Demo}};

}  // namespace
