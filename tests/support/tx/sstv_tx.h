// A test-side SSTV encoder written from the published mode timings, independent of the
// library: a VIS header (8-bit with even parity, or 16-bit for the extended modes) and
// the picture of a mode as one continuous-phase tone, at any sample rate, with an
// optional clock error and tuning offset. Also a test card and picture measures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sstvtx {

// Line layouts.
enum class Layout {
    kMono,       // Robot monochrome: sync, grey
    kScottie,    // separator, G, separator, B, sync, porch, R
    kMartin,     // sync, porch, G, porch, B, porch, R, porch
    kWraase,     // SC-2: sync, porch, R, G, B
    kRobot12,    // line pairs: Y + R-Y / Y + B-Y
    kRobot24,    // Y, R-Y, B-Y every line
    kRobot36,    // as kRobot12 with the Robot 36 timings
    kRobot72,    // as kRobot24 with the Robot 72 timings
    kPd,         // one sync per pair: Y0, R-Y, B-Y, Y1
    kPasokon,    // sync, porch, R, porch, G, porch, B, porch
    kMp,         // as kPd with a short sync
    kMr,         // Y then R-Y and B-Y at half length
    kAvt,        // no syncs; 32 numbered frames before the picture
};

struct ModeSpec {
    const char *name;
    int vis;
    Layout layout;
    int width, lines;
    double pixelMs;  // one full-rate pixel
    bool halfRows;   // Martin 3/4, Scottie 3/4 send every second row
};

// The 45 modes, in the library's table order.
const std::vector<ModeSpec> &Modes();
const ModeSpec *FindMode(const std::string &name);  // by name, case-insensitive, or null
const ModeSpec *FindVis(int vis);

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top first
    const uint8_t *At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

struct Options {
    double rate = 44100;
    double amplitude = 0.5;
    double clockPpm = 0;     // the transmitter's clock runs this much fast: durations shrink, tones rise
    double tuneHz = 0;       // added to every tone
    double leadSeconds = 0.5;
    double tailSeconds = 1.0;
    bool vis = true;
};

// The whole transmission: lead silence, VIS (three times for AVT), picture, tail.
std::vector<float> Encode(const ModeSpec &mode, const Image &picture, const Options &options);
// Only a VIS header (with lead and tail).
std::vector<float> EncodeVis(int code, const Options &options);
// A VIS header of raw bits (LSB first, `count` of them, no parity added).
std::vector<float> EncodeVisBits(uint32_t bits, int count, const Options &options);
// Duration in ms of one picture line period (sync to sync; a line pair for kPd/kMp,
// kRobot12 and kRobot36) as this encoder sends it.
double LinePeriodMs(const ModeSpec &mode);
double PictureMs(const ModeSpec &mode);
// Length in ms of the VIS part.
double VisMs(const ModeSpec &mode);

// A test card: colour blocks, grey wedge, smooth gradients, a white vertical bar at
// x = width / 2 (for position and slant) on a dark ground.
Image TestCard(int width, int height);

// The picture a mode can carry: the picture itself, or its luminance (0.299 R +
// 0.587 G + 0.114 B) for the grey modes.
Image Carried(const ModeSpec &mode, const Image &picture);

// Linear fit of each channel of `got` to `want` (got = a * want + b), and the PSNR of
// the fitted picture over the whole frame (dB).
struct Quality {
    double psnr = 0;
    double meanAbsError = 0;   // after the fit, levels
    double gain[3] = {1, 1, 1}, bias[3] = {0, 0, 0};
};
Quality Compare(const Image &want, const Image &got);
// Horizontal shift (pixels, 0.05 resolution, within +-maxShift) of row y of `got`
// against `want`: positive when got lies to the right. Compares luminance.
double RowShift(const Image &want, const Image &got, int y, double maxShift = 20);

}  // namespace sstvtx
