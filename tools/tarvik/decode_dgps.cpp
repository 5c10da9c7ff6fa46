// `tarvik decode dgps FILE`: maritime DGPS beacons, one structured record per RTCM
// message (type, station, z-count, sequence, health, and for types 1 and 9 each
// satellite's corrections; type 3 the station's position, type 16 its text).
//
//   receiver audio (any rate; USB, the beacon's tone at --centre, default 1000 Hz):
//     --beacon KHZ     the beacon's frequency, shown with each message (default 300.0)
//     --baud 100|200   only one of the two rates (default both)
//   IQ recordings (two channels, I and Q):
//     --iq HZ          the file is I/Q centred at HZ; every 283-325 kHz channel inside
//                      is decoded at 100 and 200 baud (--half-steps: every 0.5 kHz)
//   --start UTC      seconds since 1970 of the file's first sample: the z-count is then
//                    checked against it (otherwise not checked)
//   --beacon-types   only types 6 and 9, as the station logger books (default: all)
//   --stations FILE  the station list: one station a line, "kHz,baud,ID,ID1,ID2,city,country"
//                    (ID1, ID2 may be empty; # starts a comment); each message then names
//                    the station it was booked on, and the run ends with each one's count
// The demo step decodes a generated beacon in receiver audio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/tx/dgps_tx.h"
#include "tarvik_dgps.h"
#include "tool.h"

namespace {

constexpr double kAudioRate = 44100.0;

struct Run {
    bool iq = false;
    double iqCentre = 0;
    bool halfSteps = false;
    bool iqDone = false;
    std::string path;
    tool::Args args;
    double beacon = 300.0;
    long baud = 0;
    double start = 0;
    bool checkZ = false;
    uint32_t blockTime = 0;
    long messages = 0;
    std::vector<unsigned char> list;  // the station list in the library's layout
} gRun;

DGPS_STATION_LIST *Stations() {
    return gRun.list.empty() ? nullptr : reinterpret_cast<DGPS_STATION_LIST *>(gRun.list.data() + 8);
}
int StationCount() {
    int32_t n = 0;
    if (!gRun.list.empty()) std::memcpy(&n, gRun.list.data(), 4);
    return n;
}

std::vector<std::string> SplitCsv(const std::string &line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',') out.emplace_back();
        else if (c != '\r') out.back() += c;
    }
    for (auto &f : out) {
        const size_t a = f.find_first_not_of(' '), b = f.find_last_not_of(' ');
        f = a == std::string::npos ? "" : f.substr(a, b - a + 1);
    }
    return out;
}

// Reads the station list file into the library's layout and hands it over.
bool LoadStations(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return tool::Fail(tool::kBadInput, "cannot read %s", path.c_str()), false;
    std::vector<DGPS_STATION_LIST> records;
    char buf[512];
    int lineNo = 0;
    bool ok = true;
    while (ok && std::fgets(buf, sizeof buf, f) != nullptr) {
        ++lineNo;
        std::string line(buf);
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const auto v = SplitCsv(line);
        DGPS_STATION_LIST r{};
        double khz = 0, baud = 0, id = 0, id1 = 9999, id2 = 9999;
        ok = v.size() >= 3 && tool::ParseNumber(v[0], khz) && khz >= 283 && khz <= 325 &&
             tool::ParseNumber(v[1], baud) && (baud == 100 || baud == 200) && tool::ParseNumber(v[2], id) &&
             id >= 0 && id <= 1023 && (v.size() < 4 || v[3].empty() || tool::ParseNumber(v[3], id1)) &&
             (v.size() < 5 || v[4].empty() || tool::ParseNumber(v[4], id2));
        if (!ok) break;
        r.freq = static_cast<float>(khz);
        r.baud = static_cast<float>(baud);
        r.ID = static_cast<uint32_t>(id), r.ID1 = static_cast<uint32_t>(id1), r.ID2 = static_cast<uint32_t>(id2);
        std::snprintf(r.city, sizeof r.city, "%s", v.size() > 5 ? v[5].c_str() : "");
        std::snprintf(r.country, sizeof r.country, "%s", v.size() > 6 ? v[6].c_str() : "");
        records.push_back(r);
    }
    std::fclose(f);
    if (!ok)
        return tool::Fail(tool::kUsage, "%s line %d: expected kHz (283..325),baud (100 or 200),ID (0..1023)[,ID1,ID2,city,country]",
                          path.c_str(), lineNo),
               false;
    gRun.list.assign(8 + sizeof(DGPS_STATION_LIST) * records.size(), 0);
    const int32_t n = static_cast<int32_t>(records.size());
    std::memcpy(gRun.list.data(), &n, 4);
    if (n > 0) std::memcpy(gRun.list.data() + 8, records.data(), sizeof(DGPS_STATION_LIST) * records.size());
    if (set_station_list(gRun.list.data()) != 34) return tool::Fail(tool::kBadInput, "station list refused"), false;
    return true;
}

std::string Fixed(const char *fmt, double v) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

std::string Stamp(uint32_t t) {
    const std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

tool::Message ToMessage(const DgpsMessage &m) {
    tool::Message out;
    auto add = [&](const std::string &k, tool::Value v) { out.fields.emplace_back(k, std::move(v)); };
    std::string line = (gRun.checkZ ? Stamp(m.time) + "  " : std::string()) + Fixed("%.1f kHz", m.frequency) + " " +
                       std::to_string(m.baud) + " Bd  type " + std::to_string(m.type) + "  station " +
                       std::to_string(m.station) + "  z " + Fixed("%.1f", m.zcount * 0.6) + " s  seq " +
                       std::to_string(m.sequence) + "  health " + std::to_string(m.health);
    add("frequency_khz", tool::Rounded(m.frequency, 1));
    add("baud", m.baud);
    if (gRun.checkZ) add("frame_time", Stamp(m.time));
    add("type", m.type);
    add("station", m.station);
    add("zcount", tool::Rounded(m.zcount * 0.6, 1));
    add("sequence", m.sequence);
    add("length", m.length);
    add("health", m.health);
    if (m.booked >= 0 && m.booked < StationCount()) {
        const DGPS_STATION_LIST &st = Stations()[m.booked];
        line += std::string("  [") + st.city + (st.country[0] ? ", " : "") + st.country + "]";
        add("city", st.city);
        add("country", st.country);
    }
    for (int s = 0; s < m.numCorrections; ++s) {
        const DgpsCorrection &c = m.corrections[s];
        const std::string k = "sat" + std::to_string(s + 1);
        line += "\n    PRN " + std::to_string(c.satellite) + "  PRC " + Fixed("%+.2f", c.prc) + " m  RRC " +
                Fixed("%+.3f", c.rrc) + " m/s  IOD " + std::to_string(c.iod) + "  UDRE " + std::to_string(c.udre);
        add(k + "_prn", c.satellite);
        add(k + "_prc", tool::Rounded(c.prc, 3));
        add(k + "_rrc", tool::Rounded(c.rrc, 3));
        add(k + "_iod", c.iod);
        add(k + "_udre", c.udre);
    }
    if (m.type == 3) {
        line += "\n    station at X " + Fixed("%.2f", m.x) + "  Y " + Fixed("%.2f", m.y) + "  Z " + Fixed("%.2f", m.z) + " m";
        add("x", tool::Rounded(m.x, 2));
        add("y", tool::Rounded(m.y, 2));
        add("z", tool::Rounded(m.z, 2));
    }
    if (m.type == 16) {
        line += std::string("\n    \"") + m.text + "\"";
        add("message", m.text);
    }
    out.text = line;
    return out;
}

void DrainMessages() {
    DgpsMessage m[64];
    int n;
    while ((n = get_dgps_messages(m, 64)) > 0)
        for (int i = 0; i < n; ++i) {
            if (gRun.baud && m[i].baud != gRun.baud) continue;
            ++gRun.messages;
            tool::Emit(ToMessage(m[i]));
        }
}

void WaitIdle(int (*ready)()) {
    while (ready() != 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The whole I/Q file through the library's feeds (every channel of the band inside).
int DecodeIq() {
    tool::Input in;
    if (!in.Open(gRun.path, gRun.args)) return tool::LastFailure();
    if (in.Channels() != 2) return tool::Fail(tool::kBadInput, "--iq needs two channels (I and Q); '%s' has %d",
                                              gRun.path.c_str(), in.Channels());
    const double rate = in.Rate();
    const int laid = setDemodObjects(gRun.halfSteps ? 1 : 0, gRun.iqCentre, rate);
    if (laid != 0 || ready_for_more_data() != 1)
        return tool::Fail(tool::kBadInput, "cannot lay channels at %.0f Hz, %.0f S/s", gRun.iqCentre, rate);
    const size_t block = static_cast<size_t>(std::min(rate, 2000000.0));
    std::vector<float> f(2 * block);
    std::vector<int16_t> pcm(2 * block);
    uint32_t second = 0;
    size_t got;
    while ((got = in.Read(f.data(), block)) > 0) {
        for (size_t i = 0; i < 2 * got; ++i)
            pcm[i] = static_cast<int16_t>(std::lround(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f));
        WaitIdle(ready_for_more_data);
        feed_new_data_16_bits(static_cast<int>(got), pcm.data(), gRun.blockTime + second);
        second += static_cast<uint32_t>(got / rate);
        DrainMessages();
    }
    // A second of silence lets the last message through the channel filters.
    std::fill(pcm.begin(), pcm.end(), 0);
    for (int k = 0; k < 2; ++k) {
        WaitIdle(ready_for_more_data);
        feed_new_data_16_bits(static_cast<int>(block), pcm.data(), gRun.blockTime + second++);
    }
    WaitIdle(ready_for_more_data);
    DrainMessages();
    stop_demod_tasks();
    return tool::kOk;
}

int Init(const tool::Args &args) {
    gRun = Run{};
    gRun.args = args;
    gRun.path = args.words.empty() ? "" : args.words[0];
    if (!args.Number("beacon", 283.0, 325.0, 300.0, gRun.beacon, false, "kHz") ||
        !args.Whole("baud", 0, 200, 0, gRun.baud) || !args.Number("start", 0, 4e9, 0, gRun.start, true, "s"))
        return tool::LastFailure();
    if (gRun.baud != 0 && gRun.baud != 100 && gRun.baud != 200)
        return tool::Fail(tool::kUsage, "bad --baud '%ld' (100 or 200)", gRun.baud);
    gRun.iq = args.Has("iq");
    if (gRun.iq && !args.Number("iq", 1000, 30e6, 0, gRun.iqCentre, false, "Hz")) return tool::LastFailure();
    if (gRun.iq && gRun.path == "-") return tool::Fail(tool::kUsage, "--iq reads a file, not standard input");
    gRun.halfSteps = args.Has("half-steps");
    gRun.checkZ = args.Has("start");
    gRun.blockTime = static_cast<uint32_t>(gRun.start);
    set_max_zcount_error(gRun.checkZ ? 11 : 3001);
    set_decodeAllMsgTypes(args.Has("beacon-types") ? 0 : 1);
    set_station_list(nullptr);
    if (args.Has("stations") && !LoadStations(args.Get("stations"))) return tool::LastFailure();
    DgpsMessage stale[64];
    while (get_dgps_messages(stale, 64) > 0) {
    }
    return tool::kOk;
}

void Tune() {
    if (gRun.iq) return;
    clear_audio_demods();
    const double centre = tool::Current().centre > 0 ? tool::Current().centre : 1000.0;
    const double dial = gRun.beacon - centre / 1000.0;
    for (int baud : {100, 200})
        if (gRun.baud == 0 || gRun.baud == baud) set_up_audio_demod(baud, dial, gRun.beacon);
}

int Feed(const float *samples, size_t n) {
    if (gRun.iq) {
        if (gRun.iqDone) return tool::kOk;
        gRun.iqDone = true;
        return DecodeIq();
    }
    std::vector<int16_t> pcm = tool::ToPcm16(std::vector<float>(samples, samples + n));
    for (size_t at = 0; at < pcm.size(); at += 44100) {
        WaitIdle(ready_for_more_data_audio_tasks);
        const size_t m = std::min<size_t>(44100, pcm.size() - at);
        process_audio_demod(static_cast<int>(m), pcm.data() + at, gRun.blockTime);
        gRun.blockTime += static_cast<uint32_t>(m / 44100);
        DrainMessages();
    }
    return tool::kOk;
}

void Finish() {
    if (!gRun.iq) WaitIdle(ready_for_more_data_audio_tasks);
    DrainMessages();
}

void Report(const tool::Session &) {
    std::fprintf(stderr, "%ld message(s)\n", gRun.messages);
    for (int i = 0; i < StationCount(); ++i) {
        const DGPS_STATION_LIST &st = Stations()[i];
        std::vector<uint32_t> ts(static_cast<size_t>(std::max(st.capacity, 0)));
        const int n = ts.empty() ? 0 : get_timestamps_for_station(i, ts.data(), static_cast<int>(ts.size()));
        if (n > 0)
            std::fprintf(stderr, "station %u %s%s%s (%.1f kHz, %.0f Bd): heard in %d second(s)\n", st.ID, st.city,
                         st.country[0] ? ", " : "", st.country, st.freq, st.baud, n);
    }
}

tool::RegisterDecoder reg{{
    .name = "dgps",
    .summary = "DGPS beacon RTCM SC-104 messages (receiver audio, or I/Q with --iq)",
    .rate = kAudioRate,
    .options = {{"beacon", "KHZ", "the beacon's frequency (283..325, default 300.0)"},
                {"baud", "N", "100 or 200 only (default both)"},
                {"iq", "HZ", "the file is I/Q centred at HZ: decode every beacon channel inside"},
                {"half-steps", nullptr, "with --iq: channels every 0.5 kHz (default 1 kHz)"},
                {"start", "UTC", "seconds since 1970 of the first sample: check the z-count against it"},
                {"beacon-types", nullptr, "only message types 6 and 9, as the station logger books"},
                {"stations", "FILE", "station list: kHz,baud,ID,ID1,ID2,city,country a line"}},
    .tailSeconds = 2,
    .block = 44100,
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
}};

// ---- tarvik rtcm FILE: the byte stream of a DGPS receiver -------------------------

int Rtcm(const tool::Args &args) {
    if (args.words.size() != 1) return tool::Fail(tool::kUsage, "usage: tarvik rtcm FILE [--json]");
    std::FILE *f = std::fopen(args.words[0].c_str(), "rb");
    if (f == nullptr) return tool::Fail(tool::kBadInput, "cannot read %s", args.words[0].c_str());
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (64u << 20)) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    std::vector<DgpsMessage> messages(static_cast<size_t>(std::min<size_t>(bytes.size() / 10 + 1, 1u << 20)));
    const int got = decode_rtcm_bytes(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1u << 30)),
                                      messages.data(), static_cast<int>(messages.size()));
    gRun = Run{};
    tool::Session &session = tool::Current();
    session.json = args.Has("json");
    // The messages are the dgps family's, as `decode dgps` writes them.
    for (const tool::Decoder &d : tool::Decoders())
        if (std::strcmp(d.name, "dgps") == 0) session.decoder = &d;
    for (int i = 0; i < got; ++i) {
        messages[i].frequency = 0;
        tool::Message m = ToMessage(messages[i]);
        // Bytes from a receiver: no channel to show.
        m.text.erase(0, m.text.find("type"));
        m.fields.erase(m.fields.begin(), m.fields.begin() + 2);
        tool::Emit(m);
    }
    if (!args.Has("quiet")) std::fprintf(stderr, "%d message(s)\n", got);
    return tool::kOk;
}

tool::RegisterCommand rtcm({"rtcm", "rtcm FILE [--json]        RTCM SC-104 messages of a DGPS receiver's 6-of-8 byte stream",
                            Rtcm, {{"json", nullptr, "one JSON object per message"}, {"quiet", nullptr, "no count"}}});

// ---- demo: a generated beacon in receiver audio ------------------------------------

bool Demo() {
    std::vector<std::vector<uint32_t>> messages;
    dgpstx::Header h;
    h.station = 268, h.type = 9, h.zcount = 420;
    for (int i = 0; i < 3; ++i) {
        h.sequence = i;
        h.zcount += 2;
        messages.push_back(dgpstx::CorrectionsMessage(
            h, {{13, 0, 0, -1306 + i, 34, 3}, {2, 0, 0, 61, -40, 73}, {8, 0, 1, 1188, 15, 22}}));
    }
    h.type = 16, h.sequence = 3;
    messages.push_back(dgpstx::TextMessage(h, "TARVIK DEMO BEACON"));
    dgpstx::WordChain chain;
    const auto bits = dgpstx::Transmission(messages, chain, 60);
    auto tone = dgpstx::MskAudio(bits, 100, 1000.0, kAudioRate, 0.3);
    dgpstx::Noise noise(2026);
    dgpstx::AddAudioNoise(tone, 0.045, 20, 200, kAudioRate, noise);
    std::vector<float> audio(tone.begin(), tone.end());
    std::printf("DGPS: a 100-baud beacon on 301.0 kHz, station 268, its tone at 1000 Hz in receiver audio, 20 dB SNR in 200 Hz\n");
    char a0[] = "tarvik", a1[] = "--beacon", a2[] = "301.0", a3[] = "--centre", a4[] = "1000", a5[] = "--baud", a6[] = "100";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6};
    tool::Args args;
    if (!tool::ParseArgs(7, argv, 1, {{"beacon", "KHZ"}, {"centre", "HZ"}, {"baud", "N"}}, args)) return false;
    std::string text;
    if (tool::DecodeSamples("dgps", audio, kAudioRate, args, &text) != tool::kOk) return false;
    return gRun.messages == static_cast<long>(messages.size());
}

tool::RegisterDemo demo{{"DGPS beacon (RTCM SC-104 over MSK)", 90, Demo}};

}  // namespace
