// Test transmitter of HF weather facsimile, written from the WMO / ITU-R practice for
// radio facsimile charts: frequency modulation from 1500 Hz (black) to 2300 Hz
// (white); a start signal of black/white alternations at 300 Hz (IOC 576) or 675 Hz
// (IOC 288); a phasing signal of black lines with a white pulse of 5 % of the line,
// centred on the line start; the chart at pi x IOC pixels per line; a stop signal of
// alternations at 450 Hz; then black. No dependency on the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faxtx {

struct Chart {
    int width = 0, height = 0;
    std::vector<uint8_t> grey;  // row-major, 0 black .. 255 white
    uint8_t At(int x, int y) const { return grey[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// Bands from the top: an 8-step grey wedge, vertical bars (20, 40 and 80 px), a
// checkerboard of 60 px squares, and strokes of "text" (horizontal, vertical and
// diagonal lines 6 to 12 px thick).
Chart TestChart(int width, int height);

// Pixel positions of the wedge's steps: step s covers columns [s*w/8, (s+1)*w/8) of
// rows [0, height*0.15); its level is WedgeLevel(s).
int WedgeLevel(int step);

struct Options {
    double rate = 44100;
    int lpm = 120;
    int ioc = 576;               // 576 (start 300 Hz) or 288 (start 675 Hz)
    double leadSeconds = 1.0;    // silence before the start tone
    double startSeconds = 5;
    int phasingLines = 60;       // 30 s at 120 lpm
    double stopSeconds = 5;
    double blackSeconds = 10;
    double lineOffset = 0;       // where line 0 starts, in lines after the end of the start tone (0..1)
    double clockError = 0;       // relative error of the sender's line period (1e-4 = 100 ppm slow)
    double amplitude = 0.5;
    double shiftHz = 0;          // every frequency this much higher (a receiver tuned off)
};

// Sample indices where each part begins, and the sender's line period in samples.
struct Layout {
    double lineSamples = 0;
    long startTone = 0, phasing = 0, picture = 0, stopTone = 0, black = 0, end = 0;
};

// The whole transmission of `chart` (its width is the line's pixel count).
std::vector<float> Transmit(const Chart &chart, const Options &o, Layout *layout = nullptr);

// Pixels per line at an index of cooperation: round(pi x IOC).
int LinePixels(int ioc);

}  // namespace faxtx
