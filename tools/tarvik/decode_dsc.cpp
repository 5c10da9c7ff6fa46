// `tarvik decode dsc FILE`: DSC calls of an MF/HF receiver's audio, and a demo step.
//
// The audio goes in as a recording through the DSC family's hand-in, so the calls are
// stamped with their time from the start of the file (1970-01-01 00:00:00 = start).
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
std::string Pretty(const std::string &line) {
    std::string time, format, from, to, category, commands, where, other;
    for (const std::string &f : Fields(line)) {
        if (f.size() > 2 && f.front() == '[' && f.back() == ']') time = f.substr(1, f.size() - 2);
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

// The fields of a call line for --json: "[stamp]" and every "Name: value" field.
std::vector<std::pair<std::string, tool::Value>> JsonFields(const std::string &line) {
    std::vector<std::pair<std::string, tool::Value>> out;
    for (const std::string &f : Fields(line)) {
        size_t colon = f.find(": ");
        if (f.size() > 2 && f.front() == '[' && f.back() == ']')
            out.emplace_back("stamp", f.substr(1, f.size() - 2));
        else if (colon != std::string::npos)
            out.emplace_back(f.substr(0, colon), f.substr(f.find_first_not_of(' ', colon + 2) == std::string::npos
                                                              ? f.size()
                                                              : f.find_first_not_of(' ', colon + 2)));
    }
    return out;
}

// A call line of the ring: heartbeats left out; readable with --pretty.
bool gPretty = false;
bool Parse(const std::string &line, tool::Message &m) {
    if (line.rfind("HEARTBEAT", 0) == 0) return false;
    if (gPretty) m.display = Pretty(line);
    m.fields = JsonFields(line);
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
    const std::vector<int16_t> pcm = tool::ToPcm16(std::vector<float>(samples, samples + n));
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
    .init = Init,
    .tune = TuneFile,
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
