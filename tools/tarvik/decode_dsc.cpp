// `tarvik decode dsc FILE`: DSC calls of an MF/HF receiver's audio, and a demo step.
//
// The audio goes in as a recording through the DSC family's hand-in, so the calls are
// stamped with their time from the start of the file (1970-01-01 00:00:00 = start);
// the tool writes that place as its message time (an offset, or --start + offset).
// The call line (tab-separated "Name: value" fields) is the family's record: --json
// takes it apart into typed fields here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/tx/dsc_tx.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"
#include "tool.h"

namespace {

// Splits a call line into its tab-separated fields.
std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '\t') {
            if (i > start) out.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string After(const std::string &field, const char *label) {
    size_t n = std::strlen(label);
    return field.compare(0, n, label) == 0 ? field.substr(n) : std::string();
}

// One readable line: time, format, from, to, category, telecommands, position/frequency.
std::string Pretty(const std::string &line, const std::string &time) {
    std::string format, from, to, category, commands, where, other;
    for (const std::string &f : Fields(line)) {
        if (f.size() > 2 && f.front() == '[' && f.back() == ']') continue;
        else if (!After(f, "Format: ").empty()) format = After(f, "Format: ");
        else if (!After(f, "Self MMSI: ").empty()) from = After(f, "Self MMSI: ");
        else if (!After(f, "Address: ").empty()) to = After(f, "Address: ");
        else if (!After(f, "Category: ").empty()) category = After(f, "Category: ");
        else if (!After(f, "First telecommand: ").empty() || !After(f, "Second telecommand: ").empty())
            commands += (commands.empty() ? "" : " / ") + f.substr(f.find(": ") + 2);
        else if (f.rfind("Position", 0) == 0 || f.rfind("Frequenc", 0) == 0 || f.rfind("Latitude", 0) == 0 ||
                 f.rfind("Longitude", 0) == 0 || f.rfind("Time: ", 0) == 0 || f.find("Channel") != std::string::npos)
            where += (where.empty() ? "" : ", ") + f;
        else
            other += (other.empty() ? "" : ", ") + f;
    }
    if (format == "Distress call") category = "Distress";
    if (format == "All Ships" || format == "Distress call") to = "all ships";
    if (format == "Geographic area call") to = "ships in area";
    std::string out = time + "  " + (format.empty() ? "?" : format) + "  from " + (from.empty() ? "?" : from) +
                      "  to " + (to.empty() ? "?" : to);
    if (!category.empty()) out += "  [" + category + "]";
    if (!commands.empty()) out += "  " + commands;
    if (!where.empty()) out += "  " + where;
    if (!other.empty()) out += "  (" + other + ")";
    return out;
}

using Fields_ = std::vector<std::pair<std::string, tool::Value>>;

// "123456789 - Country - Other" as the MMSI and the countries its MID names.
void AddMmsi(const std::string &value, const char *prefix, Fields_ &out) {
    const size_t dash = value.find(" - ");
    out.emplace_back(std::string(prefix) + "_mmsi", value.substr(0, dash));
    std::string countries;
    for (size_t at = dash; at != std::string::npos;) {
        const size_t next = value.find(" - ", at + 3);
        countries += (countries.empty() ? "" : ", ") + value.substr(at + 3, next == std::string::npos ? next : next - at - 3);
        at = next;
    }
    out.emplace_back(std::string(prefix) + "_country", countries);
}

// Degrees and minutes with their hemisphere letter as signed decimal degrees (N, E positive).
double Degrees(int degrees, int minutes, char hemisphere) {
    const double v = std::abs(degrees) + minutes / 60.0;
    return hemisphere == 'S' || hemisphere == 'W' ? -v : v;
}

// "50N" as 50, "40S" as -40.
bool AreaDegrees(const std::string &text, double &out) {
    int v = 0;
    char h = 0;
    if (std::sscanf(text.c_str(), "%d%c", &v, &h) != 2) return false;
    out = (h == 'S' || h == 'W') ? -v : v;
    return true;
}

// The typed fields of a call line: "from_mmsi", "rx_khz", "latitude" ...; what has no
// field of its own goes to "notes".
Fields_ CallFields(const std::string &line) {
    Fields_ out;
    std::string notes;
    bool badEcc = false;
    for (const std::string &f : Fields(line)) {
        const size_t colon = f.find(": ");
        const std::string name = colon == std::string::npos ? f : f.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : f.substr(colon + 2);
        value.erase(0, value.find_first_not_of(' '));
        int a, b, c, d, n = 0;
        char h1, h2;
        double x, y;
        if (f.size() > 2 && f.front() == '[' && f.back() == ']') {
            continue;
        } else if (name == "Format") {
            out.emplace_back("format", value);
        } else if (name == "Self MMSI") {
            AddMmsi(value, "from", out);
        } else if (name == "Address") {
            AddMmsi(value, "to", out);
        } else if (name == "Distress MMSI") {
            AddMmsi(value, "distress", out);
        } else if (name == "Category") {
            out.emplace_back("category", value);
        } else if (name == "First telecommand") {
            out.emplace_back("telecommand_1", value);
        } else if (name == "Second telecommand") {
            out.emplace_back("telecommand_2", value);
        } else if (name == "Nature of distress") {
            out.emplace_back("nature", value);
        } else if (name == "Frequency" && std::sscanf(value.c_str(), "%lf kHz%n", &x, &n) == 1 && n > 0) {
            out.emplace_back("rx_khz", x);
        } else if (name == "Frequencies" && std::sscanf(value.c_str(), "%lf %lf kHz%n", &x, &y, &n) == 2 && n > 0) {
            out.emplace_back("rx_khz", x);
            out.emplace_back("tx_khz", y);
        } else if (name == "ITU HF Channel" && std::sscanf(value.c_str(), "%d", &a) == 1) {
            out.emplace_back("itu_channel", a);
        } else if (name == "VHF Channel" && std::sscanf(value.c_str(), "%d", &a) == 1) {
            out.emplace_back("vhf_channel", a);
        } else if (name == "Position" &&
                   (std::sscanf(value.c_str(), "Latitude %d %d'%c Longitude: %d %d'%c", &a, &b, &h1, &c, &d, &h2) == 6 ||
                    std::sscanf(value.c_str(), "%d %d' %c %d %d' %c", &a, &b, &h1, &c, &d, &h2) == 6)) {
            out.emplace_back("latitude", Degrees(a, b, h1));
            out.emplace_back("longitude", Degrees(c, d, h2));
        } else if (name == "Time") {
            if (value != "88:88") out.emplace_back("utc_time", value);  // 88:88: no time given
        } else if ((name == "Latitude" || name == "Longitude") && value.find(" to ") != std::string::npos &&
                   AreaDegrees(value.substr(0, value.find(" to ")), x) &&
                   AreaDegrees(value.substr(value.find(" to ") + 4), y)) {
            const std::string key = name == "Latitude" ? "area_latitude" : "area_longitude";
            out.emplace_back(key + "_from", x);
            out.emplace_back(key + "_to", y);
        } else if (name == "Bad ECC" && std::sscanf(value.c_str(), "%d", &a) == 1) {
            badEcc = true;
            out.emplace_back("ecc_check", a);
        } else if (colon == std::string::npos && std::sscanf(f.c_str(), "%d bad character%n", &a, &n) == 1 && n > 0) {
            out.emplace_back("bad_characters", a);
            badEcc = true;
        } else if (name == "Symbols") {
            out.emplace_back("symbols", value.substr(0, value.find_last_not_of(' ') + 1));
        } else if (name == "Raw dump") {
            out.emplace_back("raw_dump", value.substr(0, value.find_last_not_of(' ') + 1));
        } else {
            notes += (notes.empty() ? "" : "; ") + f;
        }
    }
    out.emplace_back("ecc_ok", !badEcc);
    if (!notes.empty()) out.emplace_back("notes", notes);
    return out;
}

// The line without its stamp and trailing tab, fields joined by "; " (--json "text").
std::string PlainText(const std::string &line) {
    std::string out;
    for (const std::string &f : Fields(line))
        if (!(f.size() > 2 && f.front() == '[' && f.back() == ']')) out += (out.empty() ? "" : "; ") + f;
    return out;
}

// Seconds from the start of the input in the line's stamp ("[1970-01-01 00:00:08]"),
// or -1 (a wall-clock stamp of live input).
double StampOffset(const std::string &line) {
    int year, month, day, hour, minute, second;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d]", &year, &month, &day, &hour, &minute, &second) != 6 ||
        year != 1970 || month != 1)
        return -1;
    return ((day - 1) * 24.0 + hour) * 3600.0 + minute * 60.0 + second;
}

// A call line of the ring: heartbeats left out; readable with --pretty. Text mode
// shows the line with the tool's time in place of the decoder's stamp.
bool gPretty = false;
bool Parse(const std::string &line, tool::Message &m) {
    if (line.rfind("HEARTBEAT", 0) == 0) return false;
    if (!tool::Current().live) m.offset = StampOffset(line);
    const std::string time = tool::TimeText(m.offset >= 0 ? m.offset : tool::Current().offset);
    const size_t stamp = line.size() > 1 && line[0] == '[' ? line.find("]\t") : std::string::npos;
    m.display = gPretty ? Pretty(line, time) : time + (stamp == std::string::npos ? "\t" + line : line.substr(stamp + 1));
    m.text = PlainText(line);
    m.fields = CallFields(line);
    return true;
}

int Init(const tool::Args &args) {
    static bool once = [] {
        InitGmdssStuff(TARVIK_DECODER_COUNT);
        return true;
    }();
    (void)once;
    gPretty = args.Has("pretty");
    return tool::kOk;
}

void Tune() {
    const tool::Args &args = *tool::Current().args;
    const double centre = tool::Current().centre;
    SetGmdssCenterFrequency(args.Has("inverted") ? 1 : 0, args.Has("all") ? 1 : 0, args.Has("all") ? 1 : 0,
                            args.Has("raw") ? 1 : 0, centre > 0 ? centre : 1700.0);
}

// The audio goes through the recording hand-in one block (whole seconds) at a time,
// so that the calls are stamped with their time from the start of the input.
long gSecond = 0;
int Feed(const float *samples, size_t n) {
    const int decoder = tool::Current().decoderNumber;
    const std::vector<int16_t> pcm = tool::ToPcm16(samples, n);
    if (AddAudioToGmdssBuffer(decoder, static_cast<int>(pcm.size()), pcm.data(), gSecond) == -1)
        return tool::Fail(tool::kBadInput, "the audio could not be handed to the decoder");
    gSecond += static_cast<long>(n / 44100);
    int total = 1, done = 0;
    while (total > 0) {
        DecodeRecordingGmdssAudio(decoder);
        GetGmdssStatus(decoder, &total, &done);
    }
    return tool::kOk;
}

void TuneFile() {
    gSecond = 0;
    Tune();
}

void Report(const tool::Session &pass) { std::fprintf(stderr, "%ld call line(s)\n", pass.messages); }

// Live: the family's workers and capture (centre from --centre, default 1700 Hz).
bool LiveStart(int device, int decoder, int channel) {
    if (CreateGmdssBackgroundThread(0, TARVIK_DECODER_COUNT, 1) != 0) return false;
    Tune();
    return StartGmdssSoundInput(device, decoder, channel) == 0;
}
void LiveStop(int decoder) {
    StopGmdssSoundInput(decoder);
    QuitGmdssStuff();
}

tool::RegisterDecoder reg{{
    .name = "dsc",
    .summary = "GMDSS DSC calls, MF/HF",
    .rate = 44100.0,
    .options = {{"inverted", nullptr, "the tones the other way round"},
                {"pretty", nullptr, "one readable line per call"},
                {"raw", nullptr, "the symbols of each call too"},
                {"all", nullptr, "calls that fail their checks too"}},
    .shift = 170.0,
    .tailSeconds = 2,  // the last call's end of sequence and check characters
    .band = 1785.0,    // tone A at the 1,700 Hz centre
    .init = Init,
    .tune = TuneFile,
    .retune = Tune,
    .feed = Feed,
    .report = Report,
    .ring = {.ends = "\r", .parse = Parse},
    .live = {LiveStart, GetGmdssInputVolume, LiveStop},
}};

// ---- demo: a generated call decoded back ---------------------------------------------

// An all-ships safety call from 232001000 (United Kingdom), J3E telephony on
// 2182 kHz, from the test transmitter: 100 baud FSK at 1,700 Hz after a long dot
// pattern and 0.1 s of silence.
std::vector<float> DemoSignal() {
    namespace dsc = tsupport::dsc;
    std::vector<int> frequencies = dsc::FrequencyChars(21820);
    const std::vector<int> again = frequencies;
    frequencies.insert(frequencies.end(), again.begin(), again.end());
    const dsc::Call call = dsc::AllShips(108, 232001000, 109, 126, frequencies);
    return dsc::Signal(call, 0.1, 0.0, 200, 0.5, 44100.0);
}

bool Demo() {
    std::printf("an all-ships safety call, keyed as 100-baud FSK at 1,700 Hz, decoded back:\n");
    tool::Args args;
    args.options = {{"pretty", ""}, {"centre", "1700"}, {"quiet", ""}};
    std::string text;
    return tool::DecodeSamples("dsc", DemoSignal(), 44100.0, args, &text) == tool::kOk &&
           std::count(text.begin(), text.end(), '\n') == 1;
}

tool::RegisterDemo demo{{"DSC: a generated all-ships call decoded back", 30, Demo}};

}  // namespace
