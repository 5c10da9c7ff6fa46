// `tarvik decode dsc FILE`: DSC calls of an MF/HF receiver's audio, and a demo step.
//
// The audio goes in as a recording through the DSC family's hand-in, so the calls are
// stamped with their time from the start of the file (1970-01-01 00:00:00 = start).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
std::vector<std::pair<std::string, std::string>> JsonFields(const std::string &line) {
    std::vector<std::pair<std::string, std::string>> out;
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

// Reads the ring: call lines (heartbeats left out), each printed as written or readably.
int PrintCalls(int decoder, bool pretty, std::string &pending) {
    static char buf[65537];
    int calls = 0, n;
    while ((n = ReadAcarsDecodeText(buf, 65536, decoder)) > 0) pending.append(buf, static_cast<size_t>(n));
    size_t cr;
    while ((cr = pending.find('\r')) != std::string::npos) {
        std::string line = pending.substr(0, cr);
        pending.erase(0, cr + 1);
        if (line.rfind("HEARTBEAT", 0) == 0) continue;
        ++calls;
        if (pretty && !tool::Current().json)
            tool::PrintMessage(Pretty(line));
        else
            tool::PrintMessage(line);
    }
    std::fflush(stdout);
    return calls;
}

// Decodes 44,100 Hz float audio through the recording hand-in. Returns the call count.
int DecodeAudio(const std::vector<float> &samples, bool pretty) {
    const int decoder = tool::Current().decoderNumber;
    std::vector<int16_t> pcm(samples.size() + 44100, 0);  // a second of silence ends the last call
    for (size_t i = 0; i < samples.size(); ++i) {
        double v = std::lround(samples[i] * 32767.0);
        pcm[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    if (AddAudioToGmdssBuffer(decoder, static_cast<int>(pcm.size()), pcm.data(), 0) == -1) return -1;
    std::string pending;
    int calls = 0, total = 1, done = 0;
    tool::Progress progress("dsc", static_cast<double>(pcm.size()), pcm.size() > 44100 * 600);
    while (total > 0) {
        DecodeRecordingGmdssAudio(decoder);
        GetGmdssStatus(decoder, &total, &done);
        progress.Update(done);
        calls += PrintCalls(decoder, pretty, pending);
    }
    DecodeRecordingGmdssAudio(decoder);
    return calls + PrintCalls(decoder, pretty, pending);
}

void Setup(const tool::Args &args) {
    static bool once = [] {
        InitGmdssStuff(TARVIK_DECODER_COUNT);
        return true;
    }();
    (void)once;
    const double centre = tool::Current().centre;
    SetGmdssCenterFrequency(args.Has("inverted") ? 1 : 0, args.Has("all") ? 1 : 0, args.Has("all") ? 1 : 0,
                            args.Has("raw") ? 1 : 0, centre > 0 ? centre : 1700.0);
}

int Run(const std::vector<float> &samples, const tool::Args &args) {
    Setup(args);
    int calls = DecodeAudio(samples, args.Has("pretty"));
    if (calls < 0) return tool::Fail(tool::kBadInput, "the audio could not be handed to the decoder");
    if (!tool::Current().quiet) std::fprintf(stderr, "%d call line(s)\n", calls);
    return tool::kOk;
}

// Live: the family's workers and capture (centre from --centre, default 1700 Hz).
bool gLivePretty = false;
std::string gLivePending;

bool LiveStart(const tool::Args &args, int device, int decoder, int channel) {
    if (CreateGmdssBackgroundThread(0, TARVIK_DECODER_COUNT, 1) != 0) return false;
    Setup(args);
    gLivePretty = args.Has("pretty");
    return StartGmdssSoundInput(device, decoder, channel) == 0;
}
void LivePoll(int decoder) { PrintCalls(decoder, gLivePretty, gLivePending); }
void LiveStop(int decoder) {
    StopGmdssSoundInput(decoder);
    QuitGmdssStuff();
}

tool::RegisterDecoder reg{{"dsc",
                           "GMDSS DSC calls, MF/HF (--inverted; --pretty; --raw; --all)",
                           44100.0, Run, 170.0, "\r\n", JsonFields,
                           {LiveStart, LivePoll, GetGmdssInputVolume, LiveStop}}};

// ---- demo: a generated call decoded back ---------------------------------------------

// The characters of an all-ships safety call from 232001000 (United Kingdom), J3E
// telephony on 2182 kHz, keyed in the order a DSC transmitter sends them.
std::vector<float> DemoSignal() {
    const std::vector<int> chars = {116, 116, 108, 23, 20, 1, 0, 0, 109, 126, 2, 18, 20, 2, 18, 20, 127};
    int ecc = chars[0];
    for (size_t i = 2; i < chars.size(); ++i) ecc ^= chars[i];
    std::vector<int> call = chars;
    call.push_back(ecc);
    const int n = static_cast<int>(call.size());
    std::vector<int> sent;  // DX and RX positions alternately
    for (int pair = 0; pair < n + 8; ++pair) {
        sent.push_back(pair < 6 ? 125 : (pair - 6 < n ? call[pair - 6] : 127));
        sent.push_back(pair < 8 ? 111 - pair : call[pair - 8]);
    }
    std::vector<int> bits;
    for (int i = 0; i < 200; ++i) bits.push_back(i & 1);  // dot pattern
    for (int s : sent) {
        int zeros = 0;
        for (int k = 0; k < 7; ++k) {
            bits.push_back((s >> k) & 1);
            zeros += ((s >> k) & 1) ? 0 : 1;
        }
        bits.push_back((zeros >> 2) & 1);
        bits.push_back((zeros >> 1) & 1);
        bits.push_back(zeros & 1);
    }
    // 100 baud FSK at 44,100 Hz: 1 on 1,615 Hz, 0 on 1,785 Hz, after 0.1 s of silence.
    std::vector<float> out(4410, 0.0f);
    std::vector<float> keyed = tool::KeyFsk(bits, 1615.0, 1785.0, 100.0, 44100.0);
    out.insert(out.end(), keyed.begin(), keyed.end());
    return out;
}

bool Demo() {
    tool::Args none;
    Setup(none);
    std::printf("an all-ships safety call, keyed as 100-baud FSK at 1,700 Hz, decoded back:\n");
    std::vector<float> signal = DemoSignal();
    int calls = DecodeAudio(signal, true);
    return calls == 1;
}

tool::RegisterDemo demo{{"DSC: a generated all-ships call decoded back", 30, Demo}};

}  // namespace
