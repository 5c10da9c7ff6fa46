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

#include "support/tx/sitorb_tx.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"
#include "tool.h"

namespace {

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
    return tool::kOk;
}

int Feed(const float *samples, size_t n) { return RunRecording(tool::ToPcm16(std::vector<float>(samples, samples + n))); }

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
}

int Init(const tool::Args &) {
    static bool once = [] {
        InitSitorBStuff(TARVIK_DECODER_COUNT);
        return true;
    }();
    (void)once;
    return tool::kOk;
}

void Tune() {
    const double centre = tool::Current().centre;
    SetSitorBCenterFrequency(tool::Current().args->Has("inverted") ? 1 : 0, 0, 30, 0, centre > 0 ? centre : 1000.0);
}

void Report(const tool::Session &pass) { std::fprintf(stderr, "%ld character(s)\n", pass.bytes); }

// Live: the family's workers and capture (centre from --centre, default 1000 Hz).
bool LiveStart(int device, int decoder, int channel) {
    if (CreateSitorBBackgroundThread(0, TARVIK_DECODER_COUNT, 1) != 0) return false;
    Tune();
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
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
    .ring = {.ends = "\r\n", .stream = true, .filter = Filter},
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
