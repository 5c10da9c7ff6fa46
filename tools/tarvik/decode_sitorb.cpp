// `tarvik decode sitorb FILE`: text of SITOR-B (FEC) broadcasts such as NAVTEX, and a
// demo step with a generated NAVTEX message.
//
// The audio goes in as a recording through the SITOR-B family's hand-in; the text is
// printed as it comes, one line per carriage return.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik_frame.h"
#include "tarvik_sitorb.h"
#include "tool.h"

namespace {

// Audio after the end of the file: the decoder prints a character about 2.2 s after
// it arrives, so this much silence lets the last ones out.
constexpr int kFlushSamples = 44100 * 23 / 10 + 1000;

std::string Drain(int decoder) {
    static char buf[65537];
    std::string out;
    int n;
    while ((n = ReadAcarsDecodeText(buf, 65536, decoder)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

void Print(const std::string &text) {
    tool::OutputText(text.data(), text.size(), tool::Current().decoderNumber);
    std::fflush(stdout);
}

// Hands in one recording and runs it through, printing and collecting the text.
// Lost characters ('*') are dropped when `dropLost` (the flush after the file: the
// silence read as characters is not part of the broadcast).
bool RunRecording(std::vector<int16_t> &pcm, std::string &text, bool dropLost) {
    const int decoder = tool::Current().decoderNumber;
    if (AddAudioToSitorBBuffer(decoder, static_cast<int>(pcm.size()), pcm.data(), 0) == -1) return false;
    int total = 1, done = 0;
    tool::Progress progress("sitorb", static_cast<double>(pcm.size()), pcm.size() > 44100 * 600);
    while (true) {
        DecodeRecordingSitorBAudio(decoder);
        GetSitorBStatus(decoder, &total, &done, nullptr);
        progress.Update(done);
        std::string t = Drain(decoder);
        if (dropLost) std::erase(t, '*');
        Print(t);
        text += t;
        if (total == 0) break;
    }
    return true;
}

// Decodes 44,100 Hz float audio through the recording hand-in; returns the text.
bool DecodeAudio(const std::vector<float> &samples, std::string &text) {
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const double v = std::lround(samples[i] * 32767.0);
        pcm[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    std::vector<int16_t> flush(kFlushSamples, 0);
    return (pcm.empty() || RunRecording(pcm, text, false)) && RunRecording(flush, text, true);
}

void Setup(const tool::Args &args) {
    static bool once = [] {
        InitSitorBStuff(TARVIK_DECODER_COUNT);
        return true;
    }();
    (void)once;
    const double centre = tool::Current().centre;
    SetSitorBCenterFrequency(args.Has("inverted") ? 1 : 0, 0, 30, 0, centre > 0 ? centre : 1000.0);
    Drain(tool::Current().decoderNumber);
}

int Run(const std::vector<float> &samples, const tool::Args &args) {
    Setup(args);
    std::string text;
    if (!DecodeAudio(samples, text)) return tool::Fail(tool::kBadInput, "the audio could not be handed to the decoder");
    if (!tool::Current().json && !text.empty() && text.back() != '\r') std::printf("\n");
    if (!tool::Current().quiet) std::fprintf(stderr, "%zu character(s)\n", text.size());
    return tool::kOk;
}

// Live: the family's workers and capture (centre from --centre, default 1000 Hz).
bool LiveStart(const tool::Args &args, int device, int decoder, int channel) {
    if (CreateSitorBBackgroundThread(0, TARVIK_DECODER_COUNT, 1) != 0) return false;
    Setup(args);
    return StartSitorBSoundInput(device, decoder, channel) == 0;
}
void LivePoll(int decoder) { tool::DrainText(decoder); }
void LiveStop(int decoder) {
    StopSitorBSoundInput(decoder);
    QuitSitorBStuff();
}

tool::RegisterDecoder reg{{"sitorb", "SITOR-B / NAVTEX text (tones centre +/- 85 Hz; --inverted)", 44100.0, Run,
                           170.0, "\r\n", nullptr, {LiveStart, LivePoll, nullptr, LiveStop}}};

// ---- demo: a generated NAVTEX message decoded back ---------------------------------

// 7-unit codes (four 1 bits, first bit sent first) of the letters, and of the digits
// on the figures shift.
int LetterCode(char c) {
    static const int codes[26] = {113, 39, 92, 101, 53, 108, 86, 75, 89, 116, 60, 83, 78,
                                  77,  71, 90, 58,  85, 105, 23, 57, 30, 114, 46, 106, 99};
    return c >= 'A' && c <= 'Z' ? codes[c - 'A'] : -1;
}
int DigitCode(char c) {
    static const char *row = "PQWERTYUIO";  // 0..9 share the codes of these letters
    return c >= '0' && c <= '9' ? LetterCode(row[c - '0']) : -1;
}

std::vector<float> DemoSignal(const std::string &text) {
    constexpr int kLtrs = 45, kFigs = 54, kSpace = 29, kCr = 15, kLf = 27, kAlpha = 120, kRq = 51;
    std::vector<int> codes{kLtrs};
    bool figures = false;
    for (char c : text) {
        if (c == ' ') codes.push_back(kSpace);
        else if (c == '\r') codes.push_back(kCr);
        else if (c == '\n') codes.push_back(kLf);
        else if (LetterCode(c) >= 0) {
            if (figures) codes.push_back(kLtrs);
            figures = false;
            codes.push_back(LetterCode(c));
        } else if (DigitCode(c) >= 0) {
            if (!figures) codes.push_back(kFigs);
            figures = true;
            codes.push_back(DigitCode(c));
        }
    }
    // Phasing (RQ in the first-copy positions, alpha in the second), then each
    // character with its second copy five positions later, then idle alpha.
    std::vector<int> sent;
    for (int i = 0; i < 12; ++i) {
        sent.push_back(kRq);
        sent.push_back(kAlpha);
    }
    const int n = static_cast<int>(codes.size());
    for (int p = 0; p < n + 2 + 20; ++p) {
        sent.push_back(p < n ? codes[p] : kAlpha);
        sent.push_back(p >= 2 && p - 2 < n ? codes[p - 2] : kAlpha);
    }
    // 100 baud, 1 on 1,085 Hz and 0 on 915 Hz, first bit of each code first.
    std::vector<int> bits;
    for (int s : sent)
        for (int k = 6; k >= 0; --k) bits.push_back((s >> k) & 1);
    return tool::KeyFsk(bits, 1085.0, 915.0, 100.0, 44100.0);
}

bool Demo() {
    tool::Args none;
    Setup(none);
    const std::string message = "ZCZC TA01\r\nTARVIK NAVTEX DEMO 2026\r\nNNNN\r\n";
    std::printf("a NAVTEX message, keyed as 100-baud FEC FSK at 1,000 Hz, decoded back:\n");
    std::string text;
    if (!DecodeAudio(DemoSignal(message), text)) return false;
    std::string want;
    for (char c : message)
        if (c != '\n') want += c;
    return text == want;
}

tool::RegisterDemo demo{{"SITOR-B: a generated NAVTEX message decoded back", 40, Demo}};

}  // namespace
