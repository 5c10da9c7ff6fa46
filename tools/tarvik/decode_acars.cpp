// `tarvik decode acars FILE`: ACARS messages from the AM audio of one or more VHF
// channels (--all-channels: channel n on decoder number n), and a demo step that
// decodes a generated block.
//
// The samples go to the family's demodulator and framer at 12,500 Hz (the channel
// rate of SDR front ends; the frame converts other rates) through DecodeAcarsSamples,
// so every message arrives as the family's record (AcarsMessage) with what the
// repair changed and the signal level: --json and --udp take their fields from it;
// text mode prints the family's own layout (PrintMsg) with the tool's message time in
// place of the clock's.
#include <array>
#include <cmath>
#include <deque>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/tx/acars_tx.h"
#include "support/tx/signal.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"
#include "tool.h"

namespace {

constexpr double kRate = 12500.0;      // what the decoder takes from the frame
constexpr double kDemoRate = 48000.0;  // the demo's signal, as a receiver's sound card gives it

// Prints a decoder's text for a terminal: CR as a line end, the first layout's
// end-of-message byte as an empty line, other control bytes as <XX>, and the 8-bit
// marks (0xA4 for a control character in the text, 0xD0 before a heading) as their
// Latin-1 characters in UTF-8.
void Render(const char *buf, size_t n, std::FILE *to) {
    for (size_t i = 0; i < n; ++i) {
        {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            if (c == '\r' || c == '\n' || c == 0x01)
                std::fputc('\n', to);
            else if (c < 32 || c == 0x7F)
                std::fprintf(to, "<%02X>", c);
            else if (c >= 0x80)
                std::fprintf(to, "%c%c", 0xC0 | (c >> 6), 0x80 | (c & 0x3F));
            else
                std::fputc(c, to);
        }
    }
}

// The label as ACARS users write it: the DEL of the "no information" label as 'd'.
std::string Label(const AcarsMessage &m) {
    std::string label(m.label, strnlen(m.label, sizeof m.label));
    for (char &c : label)
        if (c == 0x7F) c = 'd';
    return label;
}

std::string Field(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }

// A character of the record as text. The family's record marks a control character
// as 0xA4; the one an acknowledgement holds is NAK (nothing acknowledged).
std::string Character(char c, bool ack = false) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0xA4 || u == 0x15) return ack ? "NAK" : "<control>";
    if (u < 32 || u >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "<%02X>", u);
        return hex;
    }
    return std::string(1, c);
}

// One record as the tool's message.
tool::Message ToMessage(const AcarsMessage &r, const AcarsMessageInfo &info, double offset) {
    tool::Message m;
    m.offset = offset;
    const std::string address = Field(r.address, sizeof r.address);
    const std::string registration = address.substr(std::min(address.find_first_not_of('.'), address.size()));
    const bool downlink = r.blockId >= '0' && r.blockId <= '9';
    std::string text = Field(r.text, sizeof r.text);
    for (char &c : text)
        if (c == 0x01) c = ' ';
    m.text = text;
    const std::string number = Field(r.messageNumber, sizeof r.messageNumber);
    const std::string flight = Field(r.flight, sizeof r.flight);
    m.display = tool::TimeText(offset) + "  " + registration + "  " + Label(r) + " " + Character(r.blockId) +
                (number.empty() ? "" : "  " + number) + (flight.empty() ? "" : " " + flight) +
                (text.empty() ? "" : "\n" + text);
    for (char &c : m.display)
        if (c == '\r') c = '\n';
    m.fields = {
        {"mode", Character(r.mode)},
        {"registration", registration},
        {"ack", Character(r.acknowledge, true)},
        {"label", Label(r)},
        {"block_id", Character(r.blockId)},
        {"direction", downlink ? "downlink" : "uplink"},
        {"message_number", number},
        {"flight", flight},
        {"repaired", info.repairedBits > 0},
        {"repaired_bits", info.repairedBits},
        {"level_db", std::round(10.0 * info.levelDb) / 10.0},
    };
    return m;
}

// Places (seconds into the input) of messages handed to the text ring, oldest first.
std::deque<double> gStamps;

// Fed on the 16-bit scale; every finished message goes out.
int Feed(const float *samples, size_t n) {
    const tool::Session &s = tool::Current();
    const int decoder = s.decoderNumber;
    std::vector<float> scaled(samples, samples + n);
    for (float &x : scaled) x *= 32768.0f;
    std::array<AcarsDecodedMessage, 16> found;
    for (size_t at = 0; at < n;) {
        const int count = static_cast<int>(std::min<size_t>(n - at, 1 << 20));
        int used = 0;
        const int got = DecodeAcarsSamples(decoder, scaled.data() + at, count, kRate, found.data(),
                                           static_cast<int>(found.size()), &used);
        if (got < 0) return tool::Fail(tool::kBadInput, "the ACARS decoder refused the input");
        for (int k = 0; k < got; ++k) {
            const AcarsDecodedMessage &m = found[static_cast<size_t>(k)];
            const double offset = s.offset + static_cast<double>(at + static_cast<size_t>(m.sample)) / kRate;
            if (s.Streaming()) {
                gStamps.push_back(offset);
                PrintMsg(decoder, &m.message);
            } else {
                tool::Emit(ToMessage(m.message, m.info, offset));
            }
        }
        at += static_cast<size_t>(used);
    }
    return tool::kOk;
}

// The clock's time in a heading of the family's layout ("   [24 Dec 2026   13:10:54]"
// or "   [12/24/2026   13:10]") replaced by the message's time in the file.
void Restamp(std::string &text) {
    for (size_t at = 0; (at = text.find("   [", at)) != std::string::npos;) {
        const size_t close = text.find(']', at);
        if (close == std::string::npos) break;
        const std::string inside = text.substr(at + 4, close - at - 4);
        int a, b, c, d, e;
        char month[4];
        const bool clock = (inside.size() == 22 && std::sscanf(inside.c_str(), "%2d %3s %4d   %2d:%2d:%2d", &a, month, &b,
                                                                 &c, &d, &e) == 6) ||
                           (inside.size() == 18 && std::sscanf(inside.c_str(), "%2d/%2d/%4d   %2d:%2d", &a, &b, &c, &d, &e) == 5);
        if (!clock || gStamps.empty()) {
            at = close;
            continue;
        }
        const std::string time = tool::TimeText(gStamps.front());
        gStamps.pop_front();
        text.replace(at + 4, close - at - 4, time);
        at += 4 + time.size();
    }
}

int gCheck = 2;
bool gInitialised = false;

int Init(const tool::Args &args) {
    const std::string layout = args.Get("layout", "0");
    if (layout != "0" && layout != "1") return tool::Fail(tool::kUsage, "--layout 0 or --layout 1, not '%s'", layout.c_str());
    if (!gInitialised) InitAcarsStuff();
    gInitialised = true;
    gStamps.clear();
    acarsFormat = layout == "1" ? 1 : 0;
    gCheck = args.Has("no-check") ? 0 : args.Has("no-repair") ? 1 : 2;
    return tool::kOk;
}

// One channel on the decoder number the frame chose (--all-channels: one per channel).
void Tune() {
    const tool::Session &s = tool::Current();
    SetAcarsParity(gCheck, s.decoderNumber);
    ResetAcarsGoodBadPackets(s.decoderNumber);
}

void Report(const tool::Session &pass) {
    std::fprintf(stderr, "%d message(s), %d rejected\n", GetAcarsGoodPackets(pass.decoderNumber),
                 GetAcarsBadPackets(pass.decoderNumber));
}

// Live: the family's sweep worker and capture at 48,000 Hz.
bool LiveStart(int device, int decoder, int channel) {
    if (CreateAcarsBackgroundThread(nullptr, 0) != 0) return false;
    SetAcarsParity(gCheck, decoder);
    return StartAcarsSoundInput48000(device, decoder, channel) == 0;
}
void LiveStop(int decoder) {
    StopAcarsSoundInput(decoder);
    QuitAcarsStuff();
}

// Text mode prints the layout as it streams; messages for --json come from the
// records. Live input is framed by the family's worker, so there only the text of the
// layout is known: its heading words and the text after them.
bool Parse(const std::string &message, tool::Message &m) {
    if (!tool::Current().live) return false;
    std::string text = message;
    for (char &c : text)
        if (c == '\r' || c == '\n') c = '\n';
    text.erase(0, text.find_first_not_of('\n'));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    m.text = text;
    char address[16] = "", label[8] = "";
    if (std::sscanf(text.c_str(), "%15s %7s", address, label) == 2) {
        const std::string a = address;
        m.fields = {{"registration", a.substr(std::min(a.find_first_not_of('.'), a.size()))}, {"label", label}};
        for (char &c : m.fields[1].second.text)
            if (c == 0x7F) c = 'd';
    }
    return true;
}

tool::RegisterDecoder reg{{
    .name = "acars",
    .summary = "ACARS aircraft messages (VHF AM audio)",
    .rate = kRate,
    .options = {{"layout", "N", "output layout: 0 (default) or 1"},
                {"no-repair", nullptr, "drop blocks whose block check fails (default: repair them from the least reliable bits)"},
                {"no-check", nullptr, "print blocks whose block check fails"}},
    .tailSeconds = 2,  // a second of silence so the last block completes
    .band = 2400,      // the higher tone
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .report = Report,
    .ring = {.ends = "\x01", .stream = true, .render = Render, .filter = Restamp, .parse = Parse},
    .live = {LiveStart, GetAcarsInputVolume, LiveStop},
}};

// ---- demo: a block keyed as a ground receiver hears it ----------------------------

// One block from the test transmitter as a receiver's audio: 0.1 s of quiet before,
// 0.2 s after, with a little dither so the quiet parts are not digital silence.
std::vector<float> DemoSignal(const tsupport::AcarsBlock &block) {
    std::vector<float> out(4800, 0.0f);
    for (float x : tsupport::AcarsBlockAudio(block, kDemoRate)) out.push_back(0.25f * x);
    out.resize(out.size() + 9600, 0.0f);
    tsupport::Noise(12345).AddRms(out, 0.0006);
    return out;
}

bool Demo() {
    // Mode 2, address .PH-BXR, NAK, label 5V, block 2, message S53A, flight KL1681.
    tsupport::AcarsBlock block;
    block.address = ".PH-BXR";
    block.label = "5V";
    block.blockId = '2';
    block.text = tsupport::AcarsDownlinkText("S53A", "KL1681", "POS N52.31 E004.76 FL350");
    std::vector<float> signal = DemoSignal(block);
    std::printf("a downlink keyed at 2,400 bit/s (%zu samples at 48,000 Hz), decoded:\n", signal.size());
    tool::Args args;
    args.options = {{"layout", "1"}, {"no-repair", ""}, {"quiet", ""}};
    std::string text;
    const int code = tool::DecodeSamples("acars", signal, kDemoRate, args, &text);
    acarsFormat = 0;
    return code == tool::kOk && GetAcarsGoodPackets(0) == 1 &&
           text.find("\xD0.PH-BXR  5V 50\nS53A KL1681 POS N52.31 E004.76 FL350\n") != std::string::npos;
}

tool::RegisterDemo demo{{"ACARS downlink generated and decoded", 70, Demo}};

}  // namespace
