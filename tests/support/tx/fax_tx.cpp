/*
 * Draws a test chart and turns a chart into the audio of a complete facsimile transmission.
 * Transmit first lays out the sample index where each part begins, then walks through the samples
 * once, choosing a frequency from the part it is in. A single oscillator makes the tone from those
 * frequencies, so its phase runs on across part and line boundaries. The layout can be handed
 * back, letting a test compare a receiver's findings with the true positions.
 */
#include "support/tx/fax_tx.h"

#include <algorithm>
#include <cmath>

namespace faxtx {

namespace {

constexpr double kBlack = 1500, kWhite = 2300;

double LevelHz(double grey) { return kBlack + (kWhite - kBlack) * grey / 255.0; }

// A continuous-phase oscillator whose frequency is set per sample.
struct Oscillator {
    double phase = 0, rate;
    explicit Oscillator(double r) : rate(r) {}
    float Next(double hz, double amplitude) {
        const float v = static_cast<float>(amplitude * std::sin(phase));
        // The phase advances after the sample is taken, and wrapping it keeps it small over a long
        // transmission.
        phase = std::fmod(phase + 2 * M_PI * hz / rate, 2 * M_PI);
        return v;
    }
};

}  // namespace

// An index of 576 gives 1810 pixels and 288 gives 905.
int LinePixels(int ioc) { return static_cast<int>(std::lround(M_PI * ioc)); }

// Integer division rounds down, so step 3 is 109; steps outside 0 to 7 take the nearest end.
int WedgeLevel(int step) { return std::clamp(step, 0, 7) * 255 / 7; }

Chart TestChart(int width, int height) {
    Chart c;
    c.width = width;
    c.height = height;
    c.grey.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 255);
    auto set = [&](int x, int y, uint8_t v) {
        if (x >= 0 && x < width && y >= 0 && y < height) c.grey[static_cast<size_t>(y) * width + x] = v;
    };
    // Integer percentages: a height of 200 puts the band edges at rows 30, 80 and 140.
    const int wedgeEnd = height * 15 / 100, barsEnd = height * 40 / 100, checkEnd = height * 70 / 100;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t v = 255;
            if (y < wedgeEnd) {
                v = static_cast<uint8_t>(WedgeLevel(x * 8 / width));
            } else if (y < barsEnd) {
                const int third = x * 3 / width, w = third == 0 ? 20 : third == 1 ? 40 : 80;
                v = ((x / w) % 2) ? 255 : 0;
            } else if (y < checkEnd) {
                v = (((x / 60) + (y - barsEnd) / 60) % 2) ? 255 : 0;
            }
            set(x, y, v);
        }
    // "Text": strokes in the bottom band.
    const int top = checkEnd + 20;
    // Stroke thickness cycles through 6, 8, 10 and 12 pixels. The set helper drops pixels outside
    // the chart, so strokes may run over its edges.
    for (int k = 0; k < 12; ++k) {
        const int x0 = 60 + k * (width - 120) / 12, thick = 6 + (k % 4) * 2;
        for (int y = top; y < std::min(height - 10, top + 120); ++y)
            for (int t = 0; t < thick; ++t) {
                set(x0 + t, y, 0);                                   // vertical stroke
                set(x0 + (y - top) / 2 + t + 20, y, 0);              // diagonal stroke
            }
        for (int x = x0; x < x0 + 70; ++x)
            for (int t = 0; t < thick; ++t) set(x, top + 60 + t, 0);  // cross bar
    }
    return c;
}

std::vector<float> Transmit(const Chart &chart, const Options &o, Layout *layout) {
    // At 44100 samples per second and 120 lines per minute this is 22050 samples, or 22052.205
    // with a clock error of 1e-4. It stays fractional, and later boundaries are rounded from
    // line0, so rounding errors don't add up over the lines.
    const double line = o.rate * 60.0 / o.lpm * (1.0 + o.clockError);
    const double toneHz = o.ioc == 288 ? 675.0 : 300.0;
    Layout l;
    l.lineSamples = line;
    l.startTone = std::lround(o.leadSeconds * o.rate);
    const long startEnd = l.startTone + std::lround(o.startSeconds * o.rate);
    const double line0 = startEnd + o.lineOffset * line;  // start of phasing line 0
    l.phasing = std::lround(line0);
    l.picture = std::lround(line0 + o.phasingLines * line);
    l.stopTone = std::lround(line0 + (o.phasingLines + chart.height) * line);
    l.black = l.stopTone + std::lround(o.stopSeconds * o.rate);
    l.end = l.black + std::lround(o.blackSeconds * o.rate);
    if (layout) *layout = l;

    std::vector<float> out;
    out.reserve(static_cast<size_t>(l.end));
    Oscillator osc(o.rate);
    for (long i = 0; i < l.end; ++i) {
        if (i < l.startTone) {
            out.push_back(0.0f);
            continue;
        }
        double hz;
        const double t = static_cast<double>(i) / o.rate;
        if (i < l.phasing) {
            // Start tone, then (before line 0) white.
            hz = i < startEnd ? (std::sin(2 * M_PI * toneHz * t) >= 0 ? kWhite : kBlack) : kWhite;
        } else if (i < l.stopTone) {
            // The phasing part may begin up to half a sample before line0. Then floor gives line
            // -1 and a fraction near 1, which falls in the white pulse.
            const double pos = (i - line0) / line;  // lines since line 0
            const long n = static_cast<long>(std::floor(pos));
            const double u = pos - n;               // fraction of the line
            if (n < o.phasingLines) {
                // The pulse straddles the line boundary, with 2.5 % on each side.
                hz = (u < 0.025 || u >= 0.975) ? kWhite : kBlack;
            } else {
                const int row = static_cast<int>(n - o.phasingLines);
                // The chart is stretched over the line by its own width; the limits keep rounding
                // from reaching past the last column or row.
                const int col = std::min(chart.width - 1, static_cast<int>(u * chart.width));
                hz = LevelHz(chart.At(col, std::min(row, chart.height - 1)));
            }
        } else if (i < l.black) {
            hz = std::sin(2 * M_PI * 450.0 * t) >= 0 ? kWhite : kBlack;
        } else {
            hz = kBlack;
        }
        out.push_back(osc.Next(hz + o.shiftHz, o.amplitude));
    }
    return out;
}

}  // namespace faxtx
