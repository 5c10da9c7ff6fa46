// `tarvik decode sitorb FILE`: text of SITOR-B (FEC) broadcasts, and `tarvik decode
// navtex FILE`: the same decoder with NAVTEX framing; a demo step with a generated
// NAVTEX message.
//
// The audio goes in as a recording through the SITOR-B family's hand-in. sitorb prints
// the text as it comes (a teleprinter, one line per carriage return); with --json or
// --udp it is cut into messages: after NNNN, before ZCZC and where nothing was
// received for a few seconds. navtex keeps only messages framed by "ZCZC B1B2B3B4"
// and "NNNN" (what the decoder prints between them while its squelch holds is left
// out, or shown with --raw), names the station (B1), subject (B2) and serial number
// (B3B4), marks repeated broadcasts and filters as a NAVTEX receiver does.
#include <algorithm>
#include <cmath>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <map>

#include "support/tx/sitorb_tx.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"
#include "tool.h"

namespace {

// ---- messages -------------------------------------------------------------------------

// A pause this long (seconds of input with no character) ends a message.
constexpr double kGapSeconds = 3;
// The decoder has not aligned without errors for this long: a message still open
// has ended (the signal went), and what follows is not part of it.
constexpr int kUnalignedSeconds = 2;
bool gUnaligned = false;

// Subjects of NAVTEX messages (B2).
const char *SubjectName(char b2) {
    switch (b2) {
        case 'A': return "navigational warning";
        case 'B': return "meteorological warning";
        case 'C': return "ice report";
        case 'D': return "search and rescue";
        case 'E': return "meteorological forecast";
        case 'F': return "pilot service";
        case 'G': return "AIS";
        case 'H': return "LORAN";
        case 'J': return "satellite navigation";
        case 'K': return "other electronic navigational aid";
        case 'L': return "navigational warning (additional)";
        case 'V': case 'W': case 'X': case 'Y': return "special service";
        case 'Z': return "no message on hand";
        default: return "reserved";
    }
}

struct NavtexOptions {
    bool on = false;        // navtex: framed messages only
    bool raw = false;       // --raw: the text outside messages too
    bool noRepeats = false;
    std::string stations, subjects;  // empty: all
};
NavtexOptions gNavtex;

// Text of a message as the tool shows it: CR as a line end, line ends trimmed.
std::string Lines(std::string text) {
    std::erase(text, '\n');
    for (char &c : text)
        if (c == '\r') c = '\n';
    text.erase(0, std::min(text.find_first_not_of("\n "), text.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Cuts the decoder's text into messages, one decoder number at a time.
class Framer {
public:
    void Reset() {
        *this = Framer{};
    }
    void Add(const std::string &piece) {
        const double now = tool::Current().offset;
        if (gUnaligned && inMessage_) Close(false);
        for (char c : piece) {
            if (text_.empty()) started_ = now;
            text_ += c;
            last_ = now;
            if (inMessage_ && EndsWith("NNNN")) {
                Close(true);
            } else if (EndsWith("ZCZC") && (!inMessage_ || text_.size() > 4)) {
                // A new message: what came before it is junk, or a message cut short.
                text_.resize(text_.size() - 4);
                if (!text_.empty()) Close(false);
                text_ = "ZCZC";
                started_ = now;
                inMessage_ = true;
            }
        }
    }
    // Called before each block: a long pause ends what is open.
    void Tick() {
        if (!text_.empty() && tool::Current().offset - last_ >= kGapSeconds) Close(false);
    }
    void End() {
        if (!text_.empty()) Close(false);
    }

private:
    bool EndsWith(const char *tail) const {
        const size_t n = std::strlen(tail);
        return text_.size() >= n && text_.compare(text_.size() - n, n, tail) == 0;
    }

    void Close(bool complete) {
        std::string text = std::move(text_);
        const bool framed = inMessage_;
        text_.clear();
        inMessage_ = false;
        if (gNavtex.on) {
            if (framed)
                EmitNavtex(text, complete);
            else if (gNavtex.raw)
                EmitRaw(text);
        } else {
            EmitRaw(text);
        }
    }

    void EmitRaw(const std::string &text) {
        tool::Message m;
        m.offset = started_;
        m.text = Lines(text);
        if (m.text.empty()) return;
        m.display = gNavtex.on ? tool::TimeText(started_) + "  (outside messages) " + m.text : m.text;
        m.fields.emplace_back("errors", static_cast<long>(std::count(text.begin(), text.end(), '*')));
        if (gNavtex.on) m.fields.emplace_back("framed", false);
        tool::Emit(m);
    }

    void EmitNavtex(const std::string &text, bool complete) {
        // "ZCZC B1B2B3B4" then the text, "NNNN".
        size_t at = text.find_first_not_of(' ', 4);
        std::string id = at == std::string::npos ? "" : text.substr(at, 4);
        const bool valid = id.size() == 4 && std::isupper(static_cast<unsigned char>(id[0])) &&
                           std::isupper(static_cast<unsigned char>(id[1])) &&
                           std::isdigit(static_cast<unsigned char>(id[2])) && std::isdigit(static_cast<unsigned char>(id[3]));
        if (!valid) id.clear();
        if (valid && !gNavtex.stations.empty() && gNavtex.stations.find(id[0]) == std::string::npos) return;
        if (valid && !gNavtex.subjects.empty() && gNavtex.subjects.find(id[1]) == std::string::npos) return;
        const size_t lineEnd = text.find('\r');
        std::string body = lineEnd == std::string::npos ? "" : text.substr(lineEnd + 1);
        if (complete) body.resize(body.size() - 4);  // NNNN
        const long errors = static_cast<long>(std::count(text.begin(), text.end(), '*'));
        // Serial 00 is always printed; another copy of a number seen before is a repeat.
        const bool repeat = valid && id.compare(2, 2, "00") != 0 && gSeen.count(id) != 0;
        if (repeat && gNavtex.noRepeats && gSeen[id]) return;  // dropped when an earlier copy was whole
        if (valid) gSeen[id] = gSeen[id] || (complete && errors == 0);
        tool::Message m;
        m.offset = started_;
        m.text = Lines(body);
        std::string head = tool::TimeText(started_) + "  " + (valid ? id : "????");
        if (valid)
            head += std::string("  station ") + id[0] + ", " + SubjectName(id[1]) + ", serial " + id.substr(2);
        if (repeat) head += "  (repeat)";
        if (!complete) head += "  (incomplete)";
        if (errors) head += "  (" + std::to_string(errors) + " lost)";
        m.display = head + "\n" + Lines(text) + "\n";
        if (valid) {
            m.fields = {{"id", id},
                        {"station", std::string(1, id[0])},
                        {"subject", std::string(1, id[1])},
                        {"subject_name", SubjectName(id[1])},
                        {"serial", std::stoi(id.substr(2))}};
        } else {
            const tool::Value none(std::nan(""));  // null in JSON: the header was not received
            m.fields = {{"id", none}, {"station", none}, {"subject", none}, {"subject_name", none}, {"serial", none}};
        }
        m.fields.emplace_back("repeat", repeat);
        m.fields.emplace_back("complete", complete);
        m.fields.emplace_back("errors", errors);
        m.fields.emplace_back("framed", true);
        tool::Emit(m);
    }

    std::string text_;
    bool inMessage_ = false;
    double started_ = 0, last_ = 0;

public:
    static std::map<std::string, bool> gSeen;  // ids received in this run: whether a copy was whole
};
std::map<std::string, bool> Framer::gSeen;

Framer gFramer;

void Frame(const std::string &piece) { gFramer.Add(piece); }

// B1 or B2 letters of --station / --subject.
bool Letters(const tool::Args &args, const char *name, std::string &out) {
    out = args.Get(name);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (args.Has(name) && (out.empty() || !std::all_of(out.begin(), out.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))) {
        tool::Fail(tool::kUsage, "bad --%s '%s' (letters A..Z, e.g. --%s %s)", name, args.Get(name).c_str(), name,
                   std::strcmp(name, "station") == 0 ? "GK" : "ABDL");
        return false;
    }
    return true;
}

int InitWith(const tool::Args &args, bool navtex) {
    gUnaligned = false;
    static bool once = [] {
        InitSitorBStuff(TARVIK_DECODER_COUNT);
        return true;
    }();
    (void)once;
    gNavtex = NavtexOptions{};
    gNavtex.on = navtex;
    if (navtex) {
        gNavtex.raw = args.Has("raw");
        gNavtex.noRepeats = args.Has("no-repeats");
        if (!Letters(args, "station", gNavtex.stations) || !Letters(args, "subject", gNavtex.subjects))
            return tool::kUsage;
    }
    Framer::gSeen.clear();
    gFramer.Reset();
    return tool::kOk;
}
int Init(const tool::Args &args) { return InitWith(args, false); }
int InitNavtex(const tool::Args &args) { return InitWith(args, true); }

// Audio after the end of the input: the decoder prints a character about 2.2 s
// after it arrives, so this much silence lets the last ones out.
constexpr int kFlushSamples = 44100 * 23 / 10 + 1000;

// Hands in one recording and runs it through.
int RunRecording(const std::vector<int16_t> &pcm) {
    const int decoder = tool::Current().decoderNumber;
    if (AddAudioToSitorBBuffer(decoder, static_cast<int>(pcm.size()), pcm.data(), 0) == -1)
        return tool::Fail(tool::kBadInput, "the audio could not be handed to the decoder");
    int total = 1, done = 0;
    while (total > 0) {
        DecodeRecordingSitorBAudio(decoder);
        GetSitorBStatus(decoder, &total, &done, nullptr);
    }
    // Seconds since the decoder last aligned without errors: from 2 on it prints what
    // it makes of noise while its squelch holds.
    unsigned char status[7] = {};
    GetSitorBStatus(decoder, &total, &done, status);
    gUnaligned = (status[4] | status[5] << 8) >= kUnalignedSeconds;
    return tool::kOk;
}

int Feed(const float *samples, size_t n) {
    gFramer.Tick();
    return RunRecording(tool::ToPcm16(samples, n));
}

// The silence after the input is read as lost characters ('*'), which are not
// part of the broadcast: they are dropped from what it prints.
bool gFlushing = false;
void Filter(std::string &text) {
    if (gFlushing) std::erase(text, '*');
}
void Finish() {
    gFlushing = true;
    RunRecording(std::vector<int16_t>(kFlushSamples, 0));
    tool::Drain(tool::Current().decoderNumber);
    gFlushing = false;
    gFramer.End();
}



// The decoder's centre from Current() (the options as given).
void Retune() {
    const double centre = tool::Current().centre;
    SetSitorBCenterFrequency(tool::Current().args->Has("inverted") ? 1 : 0, 0, 30, 0, centre > 0 ? centre : 1000.0);
}

void TuneFile() {
    gFramer.Reset();
    Retune();
}

void Report(const tool::Session &pass) { std::fprintf(stderr, "%ld character(s)\n", pass.bytes); }
void ReportNavtex(const tool::Session &pass) {
    std::fprintf(stderr, "%ld message(s), %ld character(s)\n", pass.messages, pass.bytes);
}

// Live: the family's workers and capture (centre from --centre, default 1000 Hz).
bool LiveStart(int device, int decoder, int channel) {
    if (CreateSitorBBackgroundThread(0, TARVIK_DECODER_COUNT, 1) != 0) return false;
    TuneFile();
    return StartSitorBSoundInput(device, decoder, channel) == 0;
}
void LiveStop(int decoder) {
    StopSitorBSoundInput(decoder);
    QuitSitorBStuff();
}

tool::RegisterDecoder reg{{
    .name = "sitorb",
    .summary = "SITOR-B / NAVTEX text (tones centre +/- 85 Hz)",
    .rate = 44100.0,
    .options = {{"inverted", nullptr, "the tones the other way round"}},
    .shift = 170.0,
    .band = 1085.0,  // the higher tone at the 1,000 Hz centre
    .init = Init,
    .tune = TuneFile,
    .retune = Retune,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
    .ring = {.ends = "\r\n", .stream = true, .filter = Filter, .frame = Frame},
    .live = {LiveStart, nullptr, LiveStop},
}};

tool::RegisterDecoder navtex{{
    .name = "navtex",
    .summary = "NAVTEX messages (SITOR-B, ZCZC ... NNNN)",
    .rate = 44100.0,
    .options = {{"inverted", nullptr, "the tones the other way round"},
                {"raw", nullptr, "show the text received outside messages too"},
                {"no-repeats", nullptr, "leave out repeats of a message already received whole"},
                {"station", "LETTERS", "only these stations (B1), e.g. GK"},
                {"subject", "LETTERS", "only these subjects (B2), e.g. ABDL"}},
    .shift = 170.0,
    .band = 1085.0,
    .init = InitNavtex,
    .tune = TuneFile,
    .retune = Retune,
    .feed = Feed,
    .finish = Finish,
    .report = ReportNavtex,
    .ring = {.ends = "\r\n", .filter = Filter, .frame = Frame},
    .live = {LiveStart, nullptr, LiveStop},
}};

// ---- demo: a generated NAVTEX message decoded back ---------------------------------

// A NAVTEX message from the test transmitter: 100-baud FEC FSK at 1,000 Hz.
std::vector<float> DemoSignal(const std::string &text) { return tsupport::SitorBSignal(text); }

bool Demo() {
    const std::string message = "ZCZC TA01\r\nTARVIK NAVTEX DEMO 2026\r\nNNNN\r\n";
    std::printf("a NAVTEX message, keyed as 100-baud FEC FSK at 1,000 Hz, decoded back:\n");
    tool::Args args;
    args.options = {{"centre", "1000"}, {"quiet", ""}};
    std::string text;
    if (tool::DecodeSamples("sitorb", DemoSignal(message), 44100.0, args, &text) != tool::kOk) return false;
    std::string want;
    for (char c : message)
        if (c != '\n') want += c;
    return text == want;
}

tool::RegisterDemo demo{{"SITOR-B: a generated NAVTEX message decoded back", 40, Demo}};

}  // namespace
