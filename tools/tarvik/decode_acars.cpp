// `tarvik decode acars FILE`: ACARS messages from the AM audio of one or more VHF
// channels (--all-channels: channel n on decoder number n), and a demo step that
// decodes a generated block.
#include <cmath>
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

constexpr double kRate = 48000.0;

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

// Fed in the worker's one-second chunks, on the 16-bit scale.
int Feed(const float *samples, size_t n) {
    std::vector<float> chunk(samples, samples + n);
    for (float &x : chunk) x *= 32768.0f;
    new_decode(tool::Current().decoderNumber, chunk.data(), static_cast<int>(n));
    return tool::kOk;
}

int gCheck = 2;
bool gInitialised = false;

int Init(const tool::Args &args) {
    const std::string layout = args.Get("layout", "0");
    if (layout != "0" && layout != "1") return tool::Fail(tool::kUsage, "--layout 0 or --layout 1, not '%s'", layout.c_str());
    if (!gInitialised) InitAcarsStuff();
    gInitialised = true;
    acarsFormat = layout == "1" ? 1 : 0;
    gCheck = args.Has("no-check") ? 0 : args.Has("no-repair") ? 1 : 2;
    return tool::kOk;
}

// One channel on the decoder number the frame chose (--all-channels: one per channel).
void Tune() {
    const tool::Session &s = tool::Current();
    SetAcarsParity(gCheck, s.decoderNumber);
    ResetAcarsGoodBadPackets(s.decoderNumber);
    if (!s.json && s.args->Has("all-channels")) std::printf("== channel %d\n", s.decoderNumber);
}

void Report(const tool::Session &pass) {
    std::fprintf(stderr, "%d message(s), %d rejected\n", GetAcarsGoodPackets(pass.decoderNumber),
                 GetAcarsBadPackets(pass.decoderNumber));
}

// --json fields of a first-layout message: the heading line ("<mark>REG  LABEL BLOCK  [time]")
// and the text lines after it.
std::vector<std::pair<std::string, tool::Value>> JsonFields(const std::string &message) {
    std::vector<std::pair<std::string, tool::Value>> out;
    std::string text = message;
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.erase(0, 1);
    size_t eol = text.find('\r');
    std::string heading = text.substr(0, eol);
    if (!heading.empty() && static_cast<unsigned char>(heading[0]) >= 0x80) heading.erase(0, 1);
    size_t open = heading.find('['), close = heading.rfind(']');
    std::vector<std::string> words;
    for (size_t at = 0; at < std::min(open, heading.size());) {
        size_t b = heading.find_first_not_of(' ', at);
        if (b == std::string::npos || b >= open) break;
        size_t e = heading.find(' ', b);
        words.push_back(heading.substr(b, std::min(e, open) - b));
        at = e == std::string::npos ? heading.size() : e;
    }
    if (!words.empty()) words[0].erase(0, words[0].find_first_not_of('.'));  // the address is padded with dots
    const char *names[] = {"registration", "label", "block"};
    for (size_t i = 0; i < words.size() && i < 3; ++i) out.emplace_back(names[i], words[i]);
    if (open != std::string::npos && close != std::string::npos && close > open)
        out.emplace_back("stamp", heading.substr(open + 1, close - open - 1));
    if (eol != std::string::npos) {
        std::string body = text.substr(eol + 1);
        for (char &c : body)
            if (c == '\r') c = '\n';
        while (!body.empty() && body.back() == '\n') body.pop_back();
        out.emplace_back("body", body);
    }
    return out;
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

bool Parse(const std::string &message, tool::Message &m) {
    m.fields = JsonFields(message);
    return true;
}

tool::RegisterDecoder reg{{
    .name = "acars",
    .summary = "ACARS aircraft messages (VHF AM audio)",
    .rate = kRate,
    .options = {{"layout", "N", "output layout: 0 (default) or 1"},
                {"no-repair", nullptr, "drop blocks whose block check fails (default: repair one or two bits)"},
                {"no-check", nullptr, "print blocks whose block check fails"}},
    .tailSeconds = 2,  // a second of silence so the last block completes
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .report = Report,
    .ring = {.ends = "\x01", .stream = true, .render = Render, .parse = Parse},
    .live = {LiveStart, GetAcarsInputVolume, LiveStop},
}};

// ---- demo: a block keyed as a ground receiver hears it ----------------------------

// One block from the test transmitter as a receiver's audio: 0.1 s of quiet before,
// 0.2 s after, with a little dither so the quiet parts are not digital silence.
std::vector<float> DemoSignal(const tsupport::AcarsBlock &block) {
    std::vector<float> out(4800, 0.0f);
    for (float x : tsupport::AcarsBlockAudio(block, kRate)) out.push_back(0.25f * x);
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
    const int code = tool::DecodeSamples("acars", signal, kRate, args, &text);
    acarsFormat = 0;
    return code == tool::kOk && GetAcarsGoodPackets(0) == 1 &&
           text.find("\xD0.PH-BXR  5V 50\nS53A KL1681 POS N52.31 E004.76 FL350\n") != std::string::npos;
}

tool::RegisterDemo demo{{"ACARS downlink generated and decoded", 70, Demo}};

}  // namespace
