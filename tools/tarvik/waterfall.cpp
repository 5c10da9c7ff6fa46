// tarvik waterfall FILE -o waterfall.png: the waterfall of an IQ recording drawn by
// the library's waterfall thread from its file reader, written as a PNG with
// labelled time and frequency axes.
#include "waterfall.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "canvas.h"
#include "tarvik_sdr.h"

namespace tool {

namespace {

// A tick step of 1, 2 or 5 times a power of ten giving about `count` ticks.
double NiceStep(double span, int count) {
    // Rounds the raw spacing up to 1, 2, 5 or 10 times its own power of ten, so ticks come out no
    // closer than asked. A span of 48000 with count 11 gives raw 4363.6, p 1000 and a step of
    // 5000.
    const double raw = span / std::max(1, count);
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

const char *FrequencyUnit(double lo, double hi) {
    // Judged on the larger magnitude, so a range of -24000 to 24000 is labelled in kHz.
    const double a = std::max(std::fabs(lo), std::fabs(hi));
    return a >= 1e6 ? "MHz" : a >= 1e3 ? "kHz" : "Hz";
}

}  // namespace

bool WriteLabelledPng(const std::string &path, const Bitmap &pic, const Axes &ax) {
    // The margins hold the text drawn below: seconds and ticks on the left, tick marks, labels and
    // the axis name at the bottom, and a taller top when there is a title.
    const int left = 60, top = ax.title.empty() ? 8 : 22, bottom = 34, right = 24;
    Canvas c(pic.width + left + right, pic.height + top + bottom);
    if (!ax.title.empty()) c.Text(left, 6, ax.title);
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x) {
            const uint8_t *p = pic.rgba.data() + (static_cast<size_t>(y) * pic.width + x) * 4;
            c.Put(left + x, top + y, p[0], p[1], p[2]);
        }
    // Frame.
    for (int x = left - 1; x <= left + pic.width; ++x) c.Put(x, top - 1, 0, 0, 0), c.Put(x, top + pic.height, 0, 0, 0);
    for (int y = top - 1; y <= top + pic.height; ++y) c.Put(left - 1, y, 0, 0, 0), c.Put(left + pic.width, y, 0, 0, 0);
    // Frequency axis: ticks and labels in the unit of the largest value.
    const double span = ax.highHz - ax.lowHz;
    const char *unit = FrequencyUnit(ax.lowHz, ax.highHz);
    if (span > 0) {
        const double step = NiceStep(span, std::max(2, pic.width / 90));
        const double unitScale = std::strcmp(unit, "MHz") == 0 ? 1e6 : std::strcmp(unit, "kHz") == 0 ? 1e3 : 1;
        // Starts at the first multiple of step inside the range: from -24000 with a step of 5000,
        // ceil(-4.8) leads to -20000.
        for (double f = std::ceil(ax.lowHz / step) * step; f <= ax.highHz + 1e-9; f += step) {
            // Maps lowHz to the first picture column and highHz to the last, hence width - 1. In a
            // 48000 Hz span from -24000 across 1024 pixels, -20000 lands 85 columns in.
            const int x = left + static_cast<int>(std::lround((f - ax.lowHz) / span * (pic.width - 1)));
            for (int k = 0; k < 5; ++k) c.Put(x, top + pic.height + 1 + k, 0, 0, 0);
            char b[64];
            std::snprintf(b, sizeof b, "%g", std::round(f / unitScale * 1e6) / 1e6);
            const std::string label = b;
            c.Text(x - Canvas::TextWidth(label) / 2, top + pic.height + 8, label);
        }
        const std::string name = std::string("frequency (") + unit + ")";
        c.Text(left + pic.width / 2 - Canvas::TextWidth(name) / 2, top + pic.height + 20, name);
    }
    // Time axis: seconds from the start of the recording, downwards.
    const double t = ax.endSeconds - ax.startSeconds;
    if (t > 0) {
        const double step = NiceStep(t, std::max(2, pic.height / 60));
        // Repeated addition can land just past the end, as three steps of 0.1 exceed 0.3 in
        // binary; the small slack keeps that last tick.
        for (double s = std::ceil(ax.startSeconds / step) * step; s <= ax.endSeconds + 1e-9; s += step) {
            const int y = top + static_cast<int>(std::lround((s - ax.startSeconds) / t * (pic.height - 1)));
            for (int k = 0; k < 5; ++k) c.Put(left - 2 - k, y, 0, 0, 0);
            char b[64];
            std::snprintf(b, sizeof b, "%g", std::round(s * 1000) / 1000);
            const std::string label = b;
            c.Text(left - 9 - Canvas::TextWidth(label), y - 3, label);
        }
        c.Text(2, top + pic.height / 2 - 3, "time");
        c.Text(2, top + pic.height / 2 + 7, "(s)");
    }
    return WritePng(path, c.w, c.h, c.rgb);
}

const std::vector<Option> &IqOptions() {
    // Built on the first call, so the registration at the bottom of the file can use it during
    // static initialisation, whatever order the program's files are initialised in.
    static const std::vector<Option> o = {
        {"bits", "N", "IQ recording: bits per component, 8 (unsigned), 16, 24 or 32 (default 16)"},
        {"offset", "BYTES", "IQ recording: header bytes before the samples (default 0)"},
        {"centre", "HZ", "IQ recording: centre frequency (default 0: frequencies are offsets)"},
        {"output", "FILE", "output file", 'o'},
    };
    return o;
}

bool OpenIq(const Args &args, const std::string &path, IqFile &out) {
    double rate, centre, bits, offset;
    if (!args.Has("rate")) {
        Fail(kUsage, "an IQ recording needs --rate HZ (complex samples per second)");
        return false;
    }
    if (!args.Number("rate", 1000, 1e9, 0, rate, false, "Hz") || !args.Number("centre", -1e12, 1e12, 0, centre) ||
        !args.Number("bits", 8, 32, 16, bits, true) || !args.Number("offset", 0, 1e15, 0, offset, true))
        return false;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        Fail(kUsage, "bad --bits '%g' (8, 16, 24 or 32)", bits);
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        Fail(kBadInput, "cannot open %s", path.c_str());
        return false;
    }
    out.path = path, out.rate = rate, out.centre = centre, out.bits = static_cast<int>(bits);
    out.offset = static_cast<int64_t>(offset);
    out.frames = (static_cast<int64_t>(st.st_size) - out.offset) / (out.bits / 4);
    if (out.frames < 1) {
        Fail(kBadInput, "%s holds no samples after %lld header bytes", path.c_str(), static_cast<long long>(out.offset));
        return false;
    }
    return true;
}

bool DrawWaterfall(const IqFile &iq, int fft, int width, int rows, double bandwidth, double minDB, double maxDB,
                   Bitmap &out) {
    if (set_up_display_fft(static_cast<uint32_t>(fft), static_cast<uint32_t>(iq.rate)) != 0) {
        Fail(kUsage, "bad --fft %d (a power of two, 128..33554432)", fft);
        return false;
    }
    out.width = width, out.height = rows;
    // The library gets a raw pointer into this vector, so it must keep its size until the
    // waterfall thread has finished.
    out.rgba.assign(static_cast<size_t>(width) * rows * 4, 0);
    if (SetWaterfallBitmap(out.rgba.data(), 4 * width, 4, width, rows, static_cast<uint32_t>(bandwidth), minDB, maxDB) != 0 ||
        CreateZeVazPlaybackFftBackgroundThread() != 0) {
        Fail(kBadInput, "the library refused the waterfall (%d x %d)", width, rows);
        return false;
    }
    const int fb = iq.bits / 4;
    // With 1000000 frames, 4096 points and 245 rows the step is 995904 / 244 = 4081, so the last
    // row starts at 995764 and ends close to the end of the recording. A recording shorter than
    // one transform would give a step below 1, so it is raised to 1.
    const int64_t step = std::max<int64_t>(1, (iq.frames - fft) / std::max(1, rows - 1));
    bool ok = true;
    for (int r = 0; r < rows && ok; ++r) {
        // Keeps a full transform's worth of frames after each start; a recording shorter than that
        // is read from 0 for every row.
        const int64_t first = std::min<int64_t>(r * step, std::max<int64_t>(0, iq.frames - fft));
        WaterfallReadSetFilePosition(iq.path.c_str(), static_cast<uint64_t>(iq.offset + first * fb));
        const uint64_t got = WaterfallReadDataReadBytes(static_cast<uint64_t>(fft) * fb);
        const int count = static_cast<int>(got / fb);
        if (count < 1 || WaterfallReadProcessData(count, 0, iq.bits) != 0) ok = false;
    }
    // Runs after a failed read as well, because the thread has to be told to finish before the
    // caller uses or releases the bitmap. The poll below then waits up to 6000 * 5 ms = 30 s for
    // it, and a read error is reported after that.
    QuitZeVazPlaybackFftThread();
    for (int i = 0; i < 6000 && !GetFftBackgroundTaskDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ok) Fail(kBadInput, "cannot read %s", iq.path.c_str());
    return ok;
}

namespace {

int WaterfallCommand(const Args &args) {
    if (args.words.size() != 1) return Fail(kUsage, "usage: tarvik waterfall FILE --rate HZ -o waterfall.png");
    IqFile iq;
    if (!OpenIq(args, args.words[0], iq)) return LastFailure();
    // OpenIq has to come first, since bandwidth defaults to iq.rate.
    double fft, width, height, bandwidth, minDB, maxDB;
    if (!args.Number("fft", 128, 33554432, 4096, fft, true) || !args.Number("width", 16, 20000, 1024, width, true) ||
        !args.Number("height", 16, 20000, 600, height, true) ||
        !args.Number("bandwidth", 1, 1e9, iq.rate, bandwidth, false, "Hz") ||
        !args.Number("min", -300, 300, -130, minDB, false, "dB") || !args.Number("max", -300, 300, -20, maxDB, false, "dB"))
        return kUsage;
    // Allows one row more than the whole transforms that fit, so a short recording is not
    // stretched into many nearly identical rows: 1000000 frames at 4096 points give 245 rows,
    // below the default limit of 600.
    const int rows = static_cast<int>(std::min<double>(height, static_cast<double>(iq.frames / std::max(1.0, fft)) + 1));
    Bitmap pic;
    if (!DrawWaterfall(iq, static_cast<int>(fft), static_cast<int>(width), std::max(2, rows), bandwidth, minDB, maxDB, pic))
        return LastFailure();
    Axes ax;
    // The centre shifts the labels alone; DrawWaterfall never reads it.
    ax.lowHz = iq.centre - bandwidth / 2, ax.highHz = iq.centre + bandwidth / 2;
    ax.startSeconds = 0, ax.endSeconds = static_cast<double>(iq.frames) / iq.rate;
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is
    // kept.
    ax.title = "waterfall " + args.words[0].substr(args.words[0].find_last_of('/') + 1);
    const std::string path = OutputPath(args, 0, "waterfall.png");
    if (!WriteLabelledPng(path, pic, ax)) return kBadInput;
    std::fprintf(stderr, "%d rows of %d points, %.3f s, written to %s\n", pic.height, static_cast<int>(fft),
                 ax.endSeconds, path.c_str());
    return kOk;
}

std::vector<Option> WaterfallOptions() {
    // Works on a copy, leaving the shared list as it is. The rate option is added here because
    // that list lacks it while OpenIq insists on it.
    std::vector<Option> o = IqOptions();
    o.push_back({"rate", "HZ", "IQ recording: complex samples per second (required)"});
    o.push_back({"fft", "N", "points per row, a power of two (default 4096)"});
    o.push_back({"width", "PX", "picture width (default 1024)"});
    o.push_back({"height", "PX", "rows at most (default 600)"});
    o.push_back({"bandwidth", "HZ", "span shown around the centre (default: the sample rate)"});
    o.push_back({"min", "DB", "level drawn black (default -130)"});
    o.push_back({"max", "DB", "level drawn crimson (default -20)"});
    return o;
}

RegisterCommand reg({"waterfall", "waterfall FILE --rate HZ -o waterfall.png   waterfall of an IQ recording",
                     WaterfallCommand, WaterfallOptions()});

}  // namespace

}  // namespace tool
