// `tarvik decode fax FILE -o chart.png`: weather charts of an HF fax receiver's audio,
// started and ended by their tones, aligned by their phasing lines, written as PNG;
// and a demo step with a chart from the test transmitter.
//
// The audio goes to the library's fax thread as recording blocks of whole lines. The
// tool lends the pixel stream, so it reads the picture from there itself, with the
// offset and slant the library found in the phasing lines, between stream pixels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/tx/fax_tx.h"
#include "tarvik_fax.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace {

constexpr int kWidth = TARVIK_FAX_LINE_PIXELS;
constexpr int kBlockLines = 30;   // lines handed in at a time

struct Settings {
    int lpm = 120;
    int ioc = 0;          // 0: from the start tone (576 without one)
    int type = 0;         // grey
    bool invert = false;
    bool manual = false;  // start at the first line, not at a start tone
    double slant = 0;     // 0: from the phasing lines
    double offset = -1;   // <0: from the phasing lines
};

Settings gSet;
std::vector<uint8_t> gStream;
std::vector<int16_t> gPending;
int gPictures = 0;
bool gThread = false;
// The last picture written (for the demo's check).
std::vector<uint8_t> gLastPicture;
int gLastWidth = 0, gLastHeight = 0;

int SamplesPerLine() { return 44100 * 60 / gSet.lpm; }

void WaitForBlock() {
    while (StillDecodingFaxBlock() != 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Reads the picture out of the stream and writes it; `stopped`: it ended with a stop
// tone, whose first lines are stored and are left out.
int WritePicture(bool stopped) {
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    const bool phased = st.phasingLines > 0;
    const double slant = gSet.slant > 0 ? gSet.slant : (phased ? st.phasingSlant : 1.0);
    const double offset = gSet.offset >= 0 ? gSet.offset : (phased ? std::max(0.0, st.phasingOffset) : 0.0);
    const double rowLength = kWidth * slant;
    int rows = std::max(0, static_cast<int>(std::floor((st.pixelsIndex - offset) / rowLength)));
    const int ioc = gSet.ioc ? gSet.ioc : (st.startIoc ? st.startIoc : 576);
    const int step = ioc == 288 ? 2 : 1;  // IOC 288: 905 pixels a line, each over two stream pixels
    const int width = kWidth / step;
    std::vector<uint8_t> grey(static_cast<size_t>(width) * static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int k = 0; k < step; ++k) {
                const double p = offset + r * rowLength + (x * step + k) * slant;
                const size_t i = static_cast<size_t>(p);
                const double f = p - static_cast<double>(i);
                const double a = gStream[std::min(i, gStream.size() - 1)], b = gStream[std::min(i + 1, gStream.size() - 1)];
                sum += a + (b - a) * f;
            }
            grey[static_cast<size_t>(r) * width + x] = static_cast<uint8_t>(std::lround(sum / step));
        }
    // Rows of start or stop tone (black and white alternating hundreds of times a row)
    // at either end are not part of the chart.
    auto tone = [&](int r) {
        int crossings = 0;
        const uint8_t *row = &grey[static_cast<size_t>(r) * width];
        for (int x = 1; x < width; ++x) crossings += (row[x - 1] < 128) != (row[x] < 128);
        return crossings > width / 12;
    };
    int first = 0;
    while (first < rows && tone(first)) ++first;
    while (rows > first && tone(rows - 1)) --rows;
    grey.erase(grey.begin() + static_cast<long>(rows) * width, grey.end());
    grey.erase(grey.begin(), grey.begin() + static_cast<long>(first) * width);
    rows -= first;
    const std::string path = tool::OutputPath(*tool::Current().args, gPictures++, "fax.png");
    std::vector<unsigned char> rgb(grey.size() * 3);
    for (size_t i = 0; i < grey.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
    if (rows > 0 && !tool::WritePng(path, width, rows, rgb)) return tool::kBadInput;
    gLastPicture = grey;
    gLastWidth = width;
    gLastHeight = rows;
    char text[512];
    std::snprintf(text, sizeof text, "%s: %d x %d pixels, IOC %d, %d lpm, %s, %s, slant %.6f, offset %.1f",
                  rows > 0 ? path.c_str() : "(empty picture)", width, rows, ioc, gSet.lpm,
                  st.startLine >= 0 ? "started by its tone" : "started at once",
                  stopped ? "ended by its tone" : "ended with the input", slant, offset);
    if (st.aligned) std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text), " (on the sender's grid, its slant %.6f)", st.senderSlant);
    tool::Message m;
    m.text = text;
    m.fields = {{"file", rows > 0 ? path : ""},
                {"width", width},
                {"height", rows},
                {"ioc", ioc},
                {"lpm", gSet.lpm},
                {"start_line", st.startLine},
                {"stop_line", stopped ? st.stopLine : -1},
                {"phasing_lines", st.phasingLines},
                {"slant", tool::Rounded(slant, 6)},
                {"sender_slant", tool::Rounded(phased ? st.senderSlant : 1.0, 6)},
                {"offset", tool::Rounded(offset, 1)}};
    tool::Emit(m);
    return tool::kOk;
}

// The picture as far as it is drawn, to tarvik serve (with the phasing's geometry
// once it is known).
void ShowDrawn() {
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    if (!tool::Current().picture || !st.receiving) return;
    const double slant = gSet.slant > 0 ? gSet.slant : (st.phasingLines > 0 ? st.phasingSlant : 1.0);
    const double offset = gSet.offset >= 0 ? gSet.offset : (st.phasingLines > 0 ? std::max(0.0, st.phasingOffset) : 0.0);
    const int rows = std::max(0, static_cast<int>(std::floor((st.pixelsIndex - offset) / (kWidth * slant))) - 1);
    tool::Current().picture({.width = kWidth, .height = rows, .rows = rows, .pixels = gStream.data(),
                             .size = gStream.size(), .channels = 1, .stride = kWidth * slant, .step = slant,
                             .offset = offset});
}

int HandIn(const int16_t *samples, size_t n) {
    if (n == 0) return tool::kOk;
    if (FaxDecodeBlock(static_cast<uint32_t>(n), samples, 0, 44100) != 0)
        return tool::Fail(tool::kBadInput, "the audio could not be handed to the decoder");
    WaitForBlock();
    if (GetFaxSavedReadyTime(nullptr) != 0) return WritePicture(true);
    ShowDrawn();
    return tool::kOk;
}

int Init(const tool::Args &args) {
    long lpm, ioc;
    double slant, offset;
    if (!args.Whole("lpm", 60, 240, 120, lpm) || !args.Whole("ioc", 0, 576, 0, ioc) ||
        !args.Number("slant", 0.8, 1.2, 0, slant) || !args.Number("offset", 0, 9e6, -1, offset, true))
        return tool::kUsage;
    if (lpm != 60 && lpm != 90 && lpm != 120 && lpm != 240)
        return tool::Fail(tool::kUsage, "bad --lpm '%ld' (60, 90, 120 or 240)", lpm);
    if (ioc != 0 && ioc != 288 && ioc != 576) return tool::Fail(tool::kUsage, "bad --ioc '%ld' (576 or 288)", ioc);
    gSet = Settings{};
    gSet.lpm = static_cast<int>(lpm);
    gSet.ioc = static_cast<int>(ioc);
    gSet.type = args.Has("two-level") ? 1 : 0;
    gSet.invert = args.Has("invert");
    gSet.manual = args.Has("manual");
    gSet.slant = args.Has("slant") ? slant : 0;
    gSet.offset = args.Has("offset") ? offset : -1;
    gStream.assign(TARVIK_FAX_STREAM_BYTES, 255);
    if (!gThread) {
        if (CreateFaxBackgroundThread(gStream.data()) != 0) return tool::Fail(tool::kBadInput, "cannot start the fax thread");
        gThread = true;
    }
    return tool::kOk;
}

void Tune() {
    // The thread ends with each pass (Finish): a second input starts it again.
    if (!gThread && CreateFaxBackgroundThread(gStream.data()) == 0) gThread = true;
    gPending.clear();
    gPictures = 0;
    StopFaxDecodeBlock();
    SetLPM(gSet.lpm);
    SetFaxSettings(0, gSet.type, gSet.invert ? 1 : 0, gSet.manual ? 0 : 1, 0, 1.0);
    DoFaxStop();
    ClearFaxScreen();
    GetFaxStartTime(nullptr);
    GetFaxSavedReadyTime(nullptr);
    if (gSet.manual) DoFaxStart();
}

int Feed(const float *samples, size_t n) {
    const std::vector<int16_t> pcm = tool::ToPcm16(std::vector<float>(samples, samples + n));
    gPending.insert(gPending.end(), pcm.begin(), pcm.end());
    // Shown as it is drawn (tarvik serve): two lines at a time.
    const size_t block = static_cast<size_t>(tool::Current().picture ? 2 : kBlockLines) * static_cast<size_t>(SamplesPerLine());
    size_t at = 0;
    for (; gPending.size() - at >= block; at += block)
        if (int code = HandIn(gPending.data() + at, block); code != tool::kOk) return code;
    gPending.erase(gPending.begin(), gPending.begin() + static_cast<long>(at));
    return tool::kOk;
}

void Finish() {
    const size_t whole = gPending.size() / static_cast<size_t>(SamplesPerLine()) * static_cast<size_t>(SamplesPerLine());
    HandIn(gPending.data(), whole);
    gPending.clear();
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    if (st.receiving) {
        WritePicture(false);
    } else if (gPictures == 0) {
        tool::Fail(tool::kBadInput, "no start tone found (--manual decodes from the first line)");
    }
    QuitFaxStuff();  // the thread ends with the pass; the next pass starts it again
    gThread = false;
}

void Report(const tool::Session &pass) { std::fprintf(stderr, "%ld picture(s)\n", pass.messages); }

// Live: the general capture at 44,100 Hz (a mono mix of the input), which the fax
// thread reads whenever no recording block is pending; each picture is written when
// its stop tone ends it, and one still being received when the capture stops.
bool LiveStart(int device, int, int) {
    Tune();
    return device >= 0 && StartSoundInput(static_cast<uint32_t>(device)) == 0;
}
void LivePoll(int) {
    if (GetFaxSavedReadyTime(nullptr) != 0) WritePicture(true);
}
void LiveStop(int) {
    StopSoundInput();
    LivePoll(0);
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    DoFaxStop();
    if (st.receiving) WritePicture(false);
    QuitFaxStuff();
    gThread = false;
}
int LiveLevel(int) { return GetCurrentInputVolume(); }

tool::RegisterDecoder reg{{
    .name = "fax",
    .summary = "HF weather fax charts as PNG (start, stop, phasing and slant automatic)",
    .rate = 44100.0,
    .options = {{"output", "PATH", "the picture (PNG; the next ones PATH-1, PATH-2 ...; default fax.png)", 'o'},
                {"lpm", "N", "lines per minute: 60, 90, 120 (default) or 240"},
                {"ioc", "N", "index of cooperation 576 or 288 (default: from the start tone)"},
                {"slant", "S", "stream pixels per picture pixel, 0.8..1.2 (default: from the phasing lines)"},
                {"offset", "PX", "stream pixel where the picture starts (default: from the phasing lines)"},
                {"manual", nullptr, "start at the first line instead of at a start tone"},
                {"two-level", nullptr, "black and white only"},
                {"invert", nullptr, "2300 Hz black, 1500 Hz white"}},
    .tailSeconds = 1,
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
    .live = {.start = LiveStart, .level = LiveLevel, .stop = LiveStop, .poll = LivePoll},
}};

// ---- demo: a generated chart decoded back ---------------------------------------------

bool Demo() {
    const faxtx::Chart chart = faxtx::TestChart(1810, 160);
    faxtx::Options o;
    o.lineOffset = 0.4;
    o.clockError = 1e-4;  // a sender 100 ppm slow: the slant comes from its phasing lines
    const std::vector<float> sig = faxtx::Transmit(chart, o);
    std::printf("a chart (grey wedge, bars, squares, strokes) sent at 120 lpm, IOC 576, by a sender 100 ppm slow,\n"
                "%.0f s with start tone, 30 s of phasing and stop tone, decoded back to fax-demo.png:\n",
                static_cast<double>(sig.size()) / 44100);
    tool::Args args;
    args.options = {{"output", "fax-demo.png"}, {"quiet", ""}};
    if (tool::DecodeSamples("fax", sig, 44100.0, args) != tool::kOk) return false;
    if (gLastWidth != chart.width || gLastHeight < chart.height - 1) return false;
    double se = 0;
    for (int y = 0; y < chart.height - 1; ++y)
        for (int x = 0; x < chart.width; ++x)
            se += std::pow(double(gLastPicture[static_cast<size_t>(y) * gLastWidth + x]) - chart.At(x, y), 2);
    const double psnr = 10 * std::log10(255.0 * 255 / (se / (chart.width * (chart.height - 1))));
    std::printf("PSNR against the chart sent: %.1f dB\n", psnr);
    return psnr > 18;
}

tool::RegisterDemo demo{{"Weather fax: a generated chart decoded back", 60, Demo}};

}  // namespace
