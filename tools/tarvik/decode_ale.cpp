// `tarvik decode ale FILE`: ALE link-establishment words, put together as people read
// them: calls (TO an address, then TIS or TWAS the caller), soundings (TIS or TWAS
// alone), command words with what follows them; --words shows every word. A demo step
// decodes a generated sounding.
//
// The audio goes in through the family's recording hand-in, so each word carries its
// second from the start of the input.
#include <cstdio>
#include <string>
#include <vector>

#include "support/tx/ale_tx.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"
#include "tool.h"

namespace {

const char *const kTypeNames[8] = {"DATA", "THRU", "TO", "TWAS", "FROM", "TIS", "CMD", "REP"};

struct Word {
    long clock = 0;
    int type = 0;
    std::string chars;
    int ber = 0;
};

// An address or text made of a first word and its DATA/REP continuations.
struct Run {
    bool open = false;
    int type = 0;
    long clock = 0;
    std::string text;
    int worstBer = 0;
    int words = 0;
};

bool gWords = false;
Run gTo;   // a TO run waiting for the caller's TIS/TWAS
Run gRun;  // the run being put together

std::string Trim(const std::string &address) {
    size_t end = address.find_last_not_of('@');
    return end == std::string::npos ? std::string() : address.substr(0, end + 1);
}

// The 7-bit characters of a word as text: control characters as \xNN.
std::string Printable(const std::string &chars) {
    std::string out;
    for (unsigned char c : chars) {
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c == 127 ? 0 : c);  // 127 carries a 0 on the ring
            out += hex;
        }
    }
    return out;
}

void EmitRun(const Run &run, const Run *to) {
    tool::Message m;
    const std::string address = Trim(run.text);
    m.fields.emplace_back("clock", static_cast<long long>(run.clock));
    if (run.type == tsupport::kAleCmd) {
        m.text = "command " + Printable(run.text);
        m.fields.emplace_back("kind", "command");
        m.fields.emplace_back("command", Printable(run.text));
    } else if (run.type == tsupport::kAleTis || run.type == tsupport::kAleTwas) {
        const char *how = run.type == tsupport::kAleTis ? "TIS" : "TWAS";
        if (to != nullptr) {
            m.text = "call to " + Trim(to->text) + " from " + address + " (" + how + ")";
            m.fields.emplace_back("kind", "call");
            m.fields.emplace_back("to", Trim(to->text));
        } else {
            m.text = "sounding from " + address + " (" + how + ")";
            m.fields.emplace_back("kind", "sounding");
        }
        m.fields.emplace_back("from", address);
        m.fields.emplace_back("preamble", how);
    } else if (run.type == tsupport::kAleTo) {
        m.text = "call to " + address + " (caller not heard)";
        m.fields.emplace_back("kind", "call");
        m.fields.emplace_back("to", address);
    } else {
        m.text = std::string(kTypeNames[run.type]) + " " + Printable(run.text);
        m.fields.emplace_back("kind", "words");
        m.fields.emplace_back("preamble", kTypeNames[run.type]);
        m.fields.emplace_back("text", Printable(run.text));
    }
    m.fields.emplace_back("words", run.words);
    m.fields.emplace_back("ber", run.worstBer);
    char when[32];
    std::snprintf(when, sizeof when, "%02ld:%02ld:%02ld  ", run.clock / 3600 % 24, run.clock / 60 % 60, run.clock % 60);
    m.display = when + m.text;
    tool::Emit(m);
}

// Closes the run being put together: a TO run waits for its caller.
void CloseRun() {
    if (!gRun.open) return;
    if (gRun.type == tsupport::kAleTo) {
        if (gTo.open) EmitRun(gTo, nullptr);
        gTo = gRun;
    } else if ((gRun.type == tsupport::kAleTis || gRun.type == tsupport::kAleTwas) && gTo.open) {
        EmitRun(gRun, &gTo);
        gTo.open = false;
    } else {
        if (gTo.open) EmitRun(gTo, nullptr);
        gTo.open = false;
        EmitRun(gRun, nullptr);
    }
    gRun.open = false;
}

void FlushRuns() {
    CloseRun();
    if (gTo.open) EmitRun(gTo, nullptr);
    gTo.open = false;
}

void Take(const Word &w) {
    const bool continues = w.type == tsupport::kAleData || w.type == tsupport::kAleRep;
    if (continues && gRun.open) {
        gRun.text += w.chars;
        gRun.worstBer = std::max(gRun.worstBer, w.ber);
        ++gRun.words;
        return;
    }
    CloseRun();
    gRun = {.open = true, .type = w.type, .clock = w.clock, .text = w.chars, .worstBer = w.ber, .words = 1};
}

// One 19-byte record of the ring: status records (8, 9) are left out; a word is shown
// by itself with --words, else put into its run.
bool Parse(const std::string &record, tool::Message &m) {
    // The record without its CR (the frame takes the message ends off).
    if (record.size() < 18 || record[12] < '0' || record[12] > '9') return false;
    Word w;
    w.clock = std::atol(record.substr(0, 12).c_str());
    w.type = record[12] - '0';
    if (w.type > 7) return false;
    w.chars = record.substr(13, 3);
    w.ber = std::atoi(record.substr(16, 2).c_str());
    if (!gWords) {
        Take(w);
        return false;
    }
    m.text = std::string(kTypeNames[w.type]) + " " + Printable(w.chars);
    m.fields = {{"clock", static_cast<long long>(w.clock)}, {"preamble", kTypeNames[w.type]},
                {"characters", Printable(w.chars)}, {"ber", w.ber}};
    return true;
}

int Init(const tool::Args &args) {
    static bool once = [] {
        InitAleStuff();
        return true;
    }();
    (void)once;
    gWords = args.Has("words");
    long maxBer = 48;
    if (!args.Whole("max-ber", 0, 48, 48, maxBer)) return tool::kUsage;
    SetAleSettings(10000, 30, 0, 0, args.Has("ascii38") ? 1 : 0, static_cast<int>(maxBer));
    return tool::kOk;
}

long gSecond = 0;
void Tune() {
    gSecond = 0;
    gRun.open = gTo.open = false;
    ClearCorrData(tool::Current().decoderNumber);
}

int Feed(const float *samples, size_t n) {
    const int decoder = tool::Current().decoderNumber;
    const std::vector<int16_t> pcm = tool::ToPcm16(std::vector<float>(samples, samples + n));
    if (AddAudioToAleBuffer(decoder, static_cast<int>(pcm.size()), pcm.data(), gSecond) == -1)
        return tool::Fail(tool::kBadInput, "the audio could not be handed to the decoder");
    gSecond += static_cast<long>(n / 44100);
    int total = 1, done = 0;
    while (total > 0) {
        DecodeRecordingAleAudio(decoder);
        GetAleStatus(decoder, &total, &done);
    }
    return tool::kOk;
}

void Finish() {
    tool::Drain(tool::Current().decoderNumber);
    FlushRuns();
}

void Report(const tool::Session &pass) { std::fprintf(stderr, "%ld message(s)\n", pass.messages); }

tool::RegisterDecoder reg{{
    .name = "ale",
    .summary = "ALE (MIL-STD-188-141) calls, soundings and commands",
    .rate = 44100.0,
    .options = {{"words", nullptr, "every word by itself (type, characters, BER)"},
                {"max-ber", "N", "words whose three copies disagree in more than N of 48 bits are dropped"},
                {"ascii38", nullptr, "drop words with characters outside A-Z, 0-9, ? and @"}},
    .tailSeconds = 1,
    .block = 44100,
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
    .ring = {.ends = "\r", .parse = Parse},
}};

// ---- demo: a generated call and sounding decoded back --------------------------------
bool Demo() {
    std::printf("a call to K1X from ABC, keyed as 8-FSK at 125 baud, decoded back:\n");
    std::vector<tsupport::AleWord> words = tsupport::AleAddressWords(tsupport::kAleTo, "K1X");
    for (const auto &w : tsupport::AleAddressWords(tsupport::kAleTis, "ABCDEF")) words.push_back(w);
    const std::vector<float> audio = tsupport::AleAudio(words, 44100, 0.25, 4410);
    tool::Args args;
    args.options = {{"quiet", ""}};
    std::string text;
    return tool::DecodeSamples("ale", audio, 44100.0, args, &text) == tool::kOk &&
           text.find("call to K1X from ABCDEF") != std::string::npos;
}
tool::RegisterDemo demo{{"ALE: a generated call decoded back", 45, Demo}};

}  // namespace
