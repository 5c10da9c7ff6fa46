// `tarvik decode acars FILE`: ACARS messages from the AM audio of one or more VHF
// channels, and a demo step that decodes a generated block.
//
//   --all-channels   decode every channel of a multichannel file, channel n on
//                    decoder number n (otherwise --channel N picks one, default 0)
//   --layout=N       output layout: 0 (default) or 1
//   --no-repair      drop blocks whose block check fails (default: repair one or
//                    two wrong bits first)
//   --no-check       print blocks whose block check fails
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tarvik_acars.h"
#include "tarvik_frame.h"
#include "tool.h"

namespace {

constexpr double kRate = 48000.0;

// Prints a decoder's text for a terminal: CR as a line end, the first layout's
// end-of-message byte as an empty line, other control bytes as <XX>, and the 8-bit
// marks (0xA4 for a control character in the text, 0xD0 before a heading) as their
// Latin-1 characters in UTF-8.
void Render(const char *buf, int n, std::FILE *to) {
    for (int i = 0; i < n; ++i) {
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

int PrintText(int decoder, std::FILE *to) {
    static char buf[65537];
    int total = 0, n;
    while ((n = ReadAcarsDecodeText(buf, 65536, decoder)) > 0) {
        Render(buf, n, to);
        total += n;
    }
    std::fflush(to);
    return total;
}

// Feeds one channel (floats in -1..1 at 48,000 Hz) to a decoder in the worker's
// one-second chunks, then one second of silence so the last block completes.
int DecodeChannel(const std::vector<float> &samples, int decoder, int check) {
    SetAcarsParity(check, decoder);
    std::vector<float> chunk(48000);
    size_t total = samples.size() + chunk.size();
    tool::Progress progress("acars", static_cast<double>(total), total > 5 * 48000 && !tool::Current().quiet);
    for (size_t at = 0; at < total; at += chunk.size()) {
        size_t n = std::min(chunk.size(), total - at);
        for (size_t k = 0; k < n; ++k) chunk[k] = at + k < samples.size() ? samples[at + k] * 32768.0f : 0.0f;
        new_decode(decoder, chunk.data(), static_cast<int>(n));
        progress.Update(static_cast<double>(at + n));
    }
    return GetAcarsGoodPackets(decoder);
}

// One channel on the decoder number the frame chose (--all-channels: one per channel).
int Run(const std::vector<float> &samples, const tool::Args &args) {
    static bool initialised = false;
    std::string layout = args.Get("layout", "0");
    if (layout != "0" && layout != "1") return tool::Fail(tool::kUsage, "--layout 0 or --layout 1, not '%s'", layout.c_str());
    if (!initialised) InitAcarsStuff();
    initialised = true;
    acarsFormat = layout == "1" ? 1 : 0;
    int check = args.Has("no-check") ? 0 : args.Has("no-repair") ? 1 : 2;
    const tool::Session &session = tool::Current();
    const int decoder = session.decoderNumber;
    int good = DecodeChannel(samples, decoder, check);
    if (session.json) {
        tool::DrainText(decoder);
    } else {
        if (args.Has("all-channels")) std::printf("== channel %d\n", decoder);
        PrintText(decoder, stdout);
    }
    if (!session.quiet) std::fprintf(stderr, "%d message(s), %d rejected\n", good, GetAcarsBadPackets(decoder));
    return tool::kOk;
}

// --json fields of a first-layout message: the heading line ("<mark>REG  LABEL BLOCK  [time]")
// and the text lines after it.
std::vector<std::pair<std::string, std::string>> JsonFields(const std::string &message) {
    std::vector<std::pair<std::string, std::string>> out;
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
bool LiveStart(const tool::Args &args, int device, int decoder, int channel) {
    if (CreateAcarsBackgroundThread(nullptr, 0) != 0) return false;
    acarsFormat = args.Get("layout", "0") == "1" ? 1 : 0;
    SetAcarsParity(args.Has("no-check") ? 0 : args.Has("no-repair") ? 1 : 2, decoder);
    return StartAcarsSoundInput48000(device, decoder, channel) == 0;
}
void LivePoll(int decoder) {
    if (tool::Current().json)
        tool::DrainText(decoder);
    else
        PrintText(decoder, stdout);
}
void LiveStop(int decoder) {
    StopAcarsSoundInput(decoder);
    QuitAcarsStuff();
}

tool::RegisterDecoder reg{{"acars", "ACARS aircraft messages (VHF AM audio; --layout 0|1, --no-repair, --no-check)",
                           kRate, Run, 0.0, "\x01", JsonFields,
                           {LiveStart, LivePoll, GetAcarsInputVolume, LiveStop}}};

// ---- demo: a block keyed as a ground receiver hears it ----------------------------

unsigned char OddParity(unsigned char c) {
    int ones = 0;
    for (int i = 0; i < 7; ++i) ones += (c >> i) & 1;
    return static_cast<unsigned char>(ones % 2 ? c : c | 0x80);
}

std::vector<float> DemoSignal(const std::string &body) {
    std::vector<unsigned char> bytes(16, 0xFF);  // pre-key
    for (unsigned char c : {'+', '*', '\x16', '\x16', '\x01'}) bytes.push_back(OddParity(c));
    size_t start = bytes.size();
    for (unsigned char c : body) bytes.push_back(OddParity(c));
    bytes.push_back(OddParity(0x03));
    unsigned crc = 0;  // CRC-16, reflected polynomial 0x8408, low byte sent first
    for (size_t i = start; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    bytes.push_back(static_cast<unsigned char>(crc & 0xFF));
    bytes.push_back(static_cast<unsigned char>(crc >> 8));
    bytes.push_back(0x7F);
    std::vector<float> out(4800, 0.0f);
    double phase = 0;
    int previous = 1;
    for (unsigned char byte : bytes) {
        for (int i = 0; i < 8; ++i) {
            int bit = (byte >> i) & 1;
            double f = bit == previous ? 2400.0 : 1200.0;  // 20 samples per bit
            for (int k = 0; k < 20; ++k) {
                out.push_back(static_cast<float>(0.25 * std::sin(phase)));
                phase += 2 * M_PI * f / kRate;
            }
            previous = bit;
        }
    }
    out.resize(out.size() + 9600, 0.0f);
    unsigned noise = 12345;  // a little dither so the quiet parts are not digital silence
    for (float &x : out) {
        noise = noise * 1103515245u + 12345u;
        x += static_cast<float>(((noise >> 16) & 0x7FFF) / 32768.0 - 0.5) * 0.002f;
    }
    return out;
}

bool Demo() {
    InitAcarsStuff();
    acarsFormat = 1;
    const int decoder = 0;
    SetAcarsParity(1, decoder);
    ResetAcarsGoodBadPackets(decoder);
    char text[2048];
    while (ReadAcarsDecodeText(text, sizeof text - 1, decoder) > 0) {  // what earlier steps left
    }
    // Mode 2, address .PH-BXR, NAK, label 5V, block 2, message S53A, flight KL1681.
    const std::string body = std::string("2.PH-BXR\x15") + "5V2\x02" + "S53AKL1681" + "POS N52.31 E004.76 FL350";
    std::vector<float> signal = DemoSignal(body);
    std::printf("a downlink keyed at 2,400 bit/s (%zu samples at 48,000 Hz), decoded:\n", signal.size());
    DecodeChannel(signal, decoder, 1);
    int n = ReadAcarsDecodeText(text, sizeof text - 1, decoder);
    Render(text, n, stdout);
    acarsFormat = 0;
    bool ok = GetAcarsGoodPackets(decoder) == 1 && std::strstr(text, "\xD0.PH-BXR  5V 50\nS53A KL1681 POS N52.31 E004.76 FL350\n") != nullptr;
    return ok;
}

tool::RegisterDemo demo{{"ACARS downlink generated and decoded", 70, Demo}};

}  // namespace
