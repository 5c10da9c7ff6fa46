// `tarvik decode sstv FILE -o picture.png`: slow-scan television pictures, the mode
// found by its VIS header (or forced with --mode), slant and offset corrected from
// the picture's own sync pulses unless --no-slant; one PNG and one record a picture.
// Also a demo step: a test card sent by the library in Martin 1 and decoded back.
//
//   -o, --output PATH   the picture (default sstv.png); later ones PATH-2.png, ...
//   --mode NAME         draw every picture in this mode (e.g. "Martin 1", PD120)
//   --now               start a picture in --mode at the start of the input, without VIS
//   --no-slant          keep the nominal line period and position
//   --threshold N       VIS deviation limit (default 1500; higher hears weaker headers)
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sstv_tool.h"
#include "support/tx/sstv_tx.h"
#include "tarvik_sstv.h"
#include "tool.h"

namespace sstvtool {

std::string Normalise(const std::string &s) {
    std::string r;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c))) r += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

int FindModeByName(const std::string &name) {
    DefineSSTVModes();
    SstvModeInfo info{};
    for (uint32_t i = 0; GetSstvModeInfo(i, &info) == 0; ++i)
        if (Normalise(info.name) == Normalise(name)) return static_cast<int>(i);
    return -1;
}

std::string ModeList() {
    DefineSSTVModes();
    std::string list;
    SstvModeInfo info{};
    for (uint32_t i = 0; GetSstvModeInfo(i, &info) == 0 && i < 45; ++i) {
        if (i == 1) continue;  // Martin 1 under its second code
        list += (list.empty() ? "" : ", ") + std::string(info.name);
    }
    return list;
}

}  // namespace sstvtool

namespace {

using namespace tool;

struct Run {
    std::vector<uint8_t> bitmap = std::vector<uint8_t>(1024 * 768 * 4, 0);
    bool slant = true;
    int forced = -1;
    bool now = false;
    int pictures = 0;
    long long fed = 0;  // samples given to the receiver
    long long started = 0;
    std::vector<int16_t> pcm;
    const Args *args = nullptr;
} gRun;

SstvStatus Status() {
    SstvStatus s{};
    GetSstvStatus(&s);
    return s;
}

std::string Num(const char *fmt, double v) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    return b;
}

// Writes the picture in the bitmap and prints its record.
void Picture(const char *how) {
    const SstvStatus s = Status();
    SstvModeInfo info{};
    if (GetSstvModeInfo(static_cast<uint32_t>(s.sstvModeIndex), &info) != 0) return;
    double skew = 1.0, offset = 0.0;
    if (gRun.slant && s.sstvDecodeState == SSTV_STATE_IMAGE_FINISHED) {
        skew = s.autoSkewValue;
        offset = s.autoOffsetValue;
        DrawTheSSTVImage(s.visCode, skew, s.offset + offset);
    }
    const int w = static_cast<int>(info.width), h = static_cast<int>(info.numLines);
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = gRun.bitmap[(static_cast<size_t>(y) * 1024 + x) * 4 + c];
    const std::string path = OutputPath(*gRun.args, gRun.pictures++, "sstv.png");
    const bool written = WritePng(path, w, h, rgb);
    Message m;
    // The picture began about a second before the receiver saw its header end.
    const double at = std::max(0.0, gRun.started / 44100.0 - 1.0);
    m.text = std::string(info.name) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + how;
    m.display = Num("%8.1f s  ", at) + info.name + "  " + std::to_string(w) + " x " + std::to_string(h) + "  " + how +
                (gRun.slant ? "  skew " + Num("%.6f", skew) + "  offset " + Num("%+.2f ms", offset) : "") +
                "  tuning " + Num("%+.0f Hz", -s.usedFreqOffset) + (written ? "  -> " + path : "  (not written)");
    m.fields = {{"mode", info.name},
                {"vis", static_cast<long long>(info.visCode)},
                {"width", w},
                {"lines", h},
                {"state", how},
                {"start_seconds", Rounded(at, 3)},
                {"skew", Rounded(skew, 7)},
                {"offset_ms", Rounded(offset, 3)},
                {"tuning_offset_hz", Rounded(-s.usedFreqOffset, 1)},
                {"figure_of_merit", Rounded(s.figureOfMerit, 4)},
                {"file", written ? path : ""}};
    Emit(m);
}

// The picture as far as it is drawn, to tarvik serve.
void ShowDrawn(const SstvStatus &s) {
    SstvModeInfo info{};
    if (!Current().picture || GetSstvModeInfo(static_cast<uint32_t>(s.sstvModeIndex), &info) != 0) return;
    Current().picture({.width = static_cast<int>(info.width), .height = static_cast<int>(info.numLines),
                       .rows = std::clamp(s.numLinesReceived, 0, static_cast<int>(info.numLines)),
                       .pixels = gRun.bitmap.data(), .size = gRun.bitmap.size(), .channels = 4, .stride = 1024});
}

void Rearm() {
    SetSstvSkew(1.0);
    re_init_sstv_decode();
}

int Init(const Args &args) {
    gRun.args = &args;
    gRun.slant = !args.Has("no-slant");
    gRun.now = args.Has("now");
    InitSstvStuff();
    SetSstvBitmapSized(gRun.bitmap.data(), 1024 * 4, 4, 1024, 768);
    SstvAutoReceive(1);
    SstvAutoMode(1);
    SetSstvAutoSkew(gRun.slant);
    SetSstvAutoOffset(gRun.slant);
    long threshold = 1500;
    if (!args.Whole("threshold", 100, 100000, 1500, threshold)) return kUsage;
    SetSstvThreshold(static_cast<uint32_t>(threshold));
    if (args.Has("mode")) {
        gRun.forced = sstvtool::FindModeByName(args.Get("mode"));
        if (gRun.forced < 0)
            return Fail(kUsage, "unknown --mode '%s' (one of: %s)", args.Get("mode").c_str(), sstvtool::ModeList().c_str());
        ChangeSstvMode(static_cast<uint32_t>(gRun.forced));
        SstvAutoMode(0);
    } else if (gRun.now) {
        return Fail(kUsage, "--now needs --mode NAME");
    }
    re_init_sstv_decode();
    if (gRun.now) StartSstvDecode(static_cast<uint32_t>(gRun.forced));
    return kOk;
}

int Feed(const float *samples, size_t n) {
    gRun.pcm.resize(n);
    for (size_t i = 0; i < n; ++i)
        gRun.pcm[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, samples[i])) * 32767.0));
    size_t done = 0;
    while (done < n) {
        const int took = SstvProcessSamples(static_cast<uint32_t>(n - done), gRun.pcm.data() + done);
        done += static_cast<size_t>(std::max(took, 0));
        gRun.fed += took;
        SstvStatus s = Status();
        if (s.startNewImage) {
            ResetStartNewImage();
            gRun.started = gRun.fed;
        }
        if (s.sstvDecodeState == SSTV_STATE_IMAGE_FINISHED || s.sstvDecodeState == SSTV_STATE_NOISE_ABORT) {
            Picture(s.sstvDecodeState == SSTV_STATE_IMAGE_FINISHED ? "complete" : "abandoned as noise");
            Rearm();
        } else if (took <= 0) {
            break;
        } else if (s.sstvDecodeState == SSTV_STATE_RECEIVING_IMAGE) {
            ShowDrawn(s);
        }
    }
    return kOk;
}

void Finish() {
    // A picture whose last line came with the last block is measured on the next sample.
    if (Status().sstvDecodeState == SSTV_STATE_IMAGE_DONE) {
        const float quiet[2] = {0, 0};
        Feed(quiet, 2);
    }
    const SstvStatus s = Status();
    if (s.sstvDecodeState == SSTV_STATE_RECEIVING_IMAGE && s.numLinesReceived > 0) Picture("partial");
}

void Report(const Session &) {
    if (gRun.pictures == 0 && !Current().quiet) std::fprintf(stderr, "tarvik: no SSTV picture found\n");
}

RegisterDecoder reg{{
    .name = "sstv",
    .summary = "slow-scan television pictures, 45 modes (VIS detected), as PNG",
    .rate = 44100,
    .options = {{"output", "PATH", "the picture as PNG (default sstv.png; later ones PATH-2.png ...)", 'o'},
                {"mode", "NAME", "draw every picture in this mode (e.g. \"Martin 1\", PD120)"},
                {"now", nullptr, "with --mode: start a picture at the start of the input, without VIS"},
                {"no-slant", nullptr, "keep the nominal line period and position"},
                {"threshold", "N", "VIS deviation limit (default 1500; higher hears weaker headers)"}},
    .tailSeconds = 2,
    .init = Init,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
}};

// ---- demo: a test card sent by the library and decoded back -----------------------------

bool Demo() {
    const sstvtx::ModeSpec *mode = sstvtx::FindMode("Martin 1");
    const sstvtx::Image card = sstvtx::TestCard(mode->width, mode->lines);
    std::vector<int16_t> air;
    if (!sstvtool::Transmit(0, card.rgb, card.width, card.height, 2.0, air)) return false;
    std::vector<float> samples(air.size());
    for (size_t i = 0; i < air.size(); ++i) samples[i] = air[i] / 65536.0f;
    const std::string path = "sstv-demo.png";  // in the working directory, as the other demos
    Args args;
    args.options.push_back({"output", path});
    std::printf("Martin 1 test card, %.0f s of audio from the library's transmitter\n", air.size() / 44100.0);
    if (DecodeSamples("sstv", samples, 44100, args) != kOk) return false;
    // Compare with the card.
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    sstvtx::Image got;
    got.width = card.width;
    got.height = card.height;
    got.rgb.resize(card.rgb.size());
    for (int y = 0; y < card.height; ++y)
        for (int x = 0; x < card.width; ++x)
            for (int c = 0; c < 3; ++c)
                got.rgb[(static_cast<size_t>(y) * card.width + x) * 3 + c] =
                    gRun.bitmap[(static_cast<size_t>(y) * 1024 + x) * 4 + c];
    const sstvtx::Quality q = sstvtx::Compare(card, got);
    std::printf("picture back in %s: PSNR %.1f dB against the card sent\n", path.c_str(), q.psnr);
    return q.psnr > 25;
}

RegisterDemo demo{{"SSTV: a test card sent in Martin 1 and received back as a PNG", 40, Demo}};

}  // namespace
