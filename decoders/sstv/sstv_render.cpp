// Drawing a received picture from the frequency store into the lent bitmap, in the
// layout and colour model of each scheme; the figure of merit over the drawn picture.
#include <algorithm>
#include <cmath>

#include "decoders/sstv/sstv_internal.h"

namespace sstv {

// Coordinates are unsigned, so a negative one wraps to a large value and is dropped with the
// others outside the bitmap. Four bytes are written, the last fixed at 255, so bytesPerPixel must
// be at least 4.
void Bitmap::Put(uint32_t x, uint32_t y, int r, int g, int b) const {
    if (!data || x >= width || y >= height) return;
    uint8_t *p = data + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * bytesPerPixel;
    p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
    p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    p[3] = 255;
}

void FillBlack(const Bitmap &bm) {
    for (uint32_t y = 0; y < bm.height; ++y)
        for (uint32_t x = 0; x < bm.width; ++x) bm.Put(x, y, 0, 0, 0);
}

namespace {

// Reads the mean stored frequency of one component.
struct Sampler {
    const Stores &stores;
    double skew, offset;

    // Averages the store from sample (t * skew + offset) * 44.1 over the whole samples of one
    // pixel: 0.4576 ms is 20.18 samples, read as 20. Returns 0 for a pixel under one sample, no
    // store or a start past its end; a pixel cut by the end is averaged over what is left.
    double Mean(double t, double pixelMs) const {
        const int n = static_cast<int>(44.1 * pixelMs);
        if (n <= 0 || !stores.freq) return 0;
        double s = (t * skew + offset) * 44.1;
        // Written so that NaN fails the test too; the upper limit keeps the conversion to int in
        // range.
        if (!(s >= 0) || s > 50000000.0) s = 0;
        int start = static_cast<int>(s);
        const int count = std::min(n, kStoreSize - start);
        if (count <= 0) return 0;
        const uint16_t *f = stores.freq + start;
        uint64_t sum = 0;
        for (int i = 0; i < count; ++i) sum += f[i];
        return static_cast<double>(sum) / count;
    }
    // Maps 1500 Hz to 0 and 2300 Hz to 255; the 0 of an empty Mean gives -478, which ends as
    // black.
    double Level(double t, double px) const { return Mean(t, px) * 0.31875 - 478.125; }
};

struct Rgb {
    int r, g, b;
};

// Takes mean frequencies, not levels. Both colour differences vanish near 1901.6 Hz, and green is
// Y = 0.30 R + 0.59 G + 0.11 B solved for G, so it needs R and B first.
Rgb FromYc(double my, double mry, double mby) {
    const double Y = my * 0.31875 - 478.125;
    const double R = Y + (mry * 0.445751953125 - 847.6279296875);
    const double B = Y + (mby * 0.565283203125 - 1074.9248046875);
    const double G = 1.695 * Y - 0.508 * R - 0.186 * B;
    auto t = [](double v) { return static_cast<int>(std::clamp(v, -1.0, 256.0)); };
    return {t(R), t(G), t(B)};
}

// Limits before the cast, since converting a double outside int's range is undefined; Put or the
// caller cuts the rest to 0..255.
int Trunc(double v) { return static_cast<int>(std::clamp(v, -1.0, 256.0)); }

}  // namespace

// Draws the rows from rowFrom up to but not including rowTo and returns the mode's index, or -1
// for an unknown code. Times are in ms from the start of the picture and must agree with the order
// and lengths PictureSegments sends.
int Render(const Stores &stores, const Bitmap &bm, int32_t visCode, double skew, double offset, bool greyscale,
           int rowFrom, int rowTo) {
    const int index = FindMode(visCode);
    const Mode *m = ModeAt(index);
    if (!m) return -1;
    const Sampler S{stores, skew, offset};
    const int W = static_cast<int>(m->width), H = std::min<int>(static_cast<int>(m->numLines), std::max(rowTo, 0));
    // Schemes that share colour between two rows have to start on the first of them: rowFrom 7
    // starts at 6.
    const int Y0 = std::max(rowFrom, 0) & ~1;  // whole pairs
    const double p = m->pixelTime, Lt = m->lineTime;
    const uint32_t code = m->visCode;
    switch (m->colourScheme) {
    case 0:
        for (int y = Y0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int v = Trunc(S.Level(y * Lt + 7.0 + x * p, p));
                bm.Put(x, y, v, v, v);
            }
        break;
    case 2:
    case 3: {
        const bool scottie = m->colourScheme == 2;
        // Scheme 2 counts from the 9 ms pulse sent once before the first line: green starts after
        // 9 + 1.5, and red after the line's own pulse, at 12 + 9 + 1.5 = 22.5 plus two colours.
        const double g0 = scottie ? 10.5 : 5.434, b0 = (scottie ? 12.0 : 6.006) + W * p,
                     r0 = (scottie ? 22.5 : 6.578) + 2 * W * p;
        const bool half = HalfRows(code);
        for (int y = Y0; y < H; y += half ? 2 : 1) {
            const double t = (half ? y / 2 : y) * Lt;
            for (int x = 0; x < W; ++x) {
                int r = Trunc(S.Level(t + r0 + x * p, p)), g = Trunc(S.Level(t + g0 + x * p, p)),
                    b = Trunc(S.Level(t + b0 + x * p, p));
                // Limited before the average, or an overshoot to -1 or 256 would shift the grey.
                r = std::clamp(r, 0, 255);
                g = std::clamp(g, 0, 255);
                b = std::clamp(b, 0, 255);
                if (scottie && greyscale) r = g = b = (r + g + b) / 3;
                bm.Put(x, y, r, g, b);
                if (half) bm.Put(x, y + 1, r, g, b);
            }
        }
        break;
    }
    case 4:
    case 10:
    case 13: {
        double r0, g0, b0;
        if (m->colourScheme == 4) {
            r0 = 6.0225, g0 = 6.0225 + W * p, b0 = 6.0225 + 2 * W * p;
        } else if (m->colourScheme == 10) {
            double Sy, P;
            PasokonTiming(code, Sy, P);
            r0 = Sy + P, g0 = Sy + 2 * P + W * p, b0 = Sy + 3 * P + 2 * W * p;
        } else {
            r0 = 0, g0 = W * p, b0 = 2 * W * p;
        }
        for (int y = Y0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double t = y * Lt + x * p;
                bm.Put(x, y, Trunc(S.Level(t + r0, p)), Trunc(S.Level(t + g0, p)), Trunc(S.Level(t + b0, p)));
            }
        break;
    }
    case 5:
    case 7: {
        const bool r12 = m->colourScheme == 5;
        // Pulses, gaps and components added up; for scheme 5, 7 + 60 + 3 = 70, then + 30 + 7 = 107
        // and + 60 + 3 = 170.
        const double y0 = r12 ? 7 : 12, ry0 = r12 ? 70 : 106, y1 = r12 ? 107 : 162, by0 = r12 ? 170 : 256;
        const double yp = (r12 ? 60.0 : 88.0) / W, cp = (r12 ? 30.0 : 44.0) / W;
        for (int y = Y0; y < H; y += 2) {
            // Lt is the time of one row, so a pair lasts 2 Lt and an even y lands on its start.
            const double t = y * Lt;
            for (int x = 0; x < W; ++x) {
                const double ry = S.Mean(t + ry0 + x * cp, cp), by = S.Mean(t + by0 + x * cp, cp);
                const Rgb a = FromYc(S.Mean(t + y0 + x * yp, yp), ry, by);
                const Rgb c = FromYc(S.Mean(t + y1 + x * yp, yp), ry, by);
                bm.Put(x, y, a.r, a.g, a.b);
                if (y + 1 < H) bm.Put(x, y + 1, c.r, c.g, c.b);
            }
        }
        break;
    }
    case 6:
    case 8: {
        const bool r24 = m->colourScheme == 6;
        const double yp = (r24 ? 88.0 : 138.0) / W, cp = (r24 ? 44.0 : 69.0) / W;
        const double ry0 = r24 ? 106 : 156, by0 = r24 ? 156 : 231;
        for (int y = Y0; y < H; ++y) {
            const double t = y * Lt;
            for (int x = 0; x < W; ++x) {
                const Rgb a = FromYc(S.Mean(t + 12 + x * yp, yp), S.Mean(t + ry0 + x * cp, cp),
                                     S.Mean(t + by0 + x * cp, cp));
                bm.Put(x, y, a.r, a.g, a.b);
            }
        }
        break;
    }
    case 9:
    case 11: {
        // Sync plus porch, 20 + 2.08 or 9 + 1. The first row's luma, the pair's two colour
        // differences and the second row's luma follow, W * p each.
        const double s0 = m->colourScheme == 9 ? 22.08 : 10.0;
        for (int y = Y0; y < H; y += 2) {
            const double t = y * Lt + s0;
            for (int x = 0; x < W; ++x) {
                const double ry = S.Mean(t + W * p + x * p, p), by = S.Mean(t + 2 * W * p + x * p, p);
                const Rgb a = FromYc(S.Mean(t + x * p, p), ry, by);
                const Rgb c = FromYc(S.Mean(t + 3 * W * p + x * p, p), ry, by);
                bm.Put(x, y, a.r, a.g, a.b);
                if (y + 1 < H) bm.Put(x, y + 1, c.r, c.g, c.b);
            }
        }
        break;
    }
    case 12:
        for (int y = Y0; y < H; ++y) {
            const double t = y * Lt;
            for (int x = 0; x < W; ++x) {
                const Rgb a = FromYc(S.Mean(t + 10.0 + x * p, p), S.Mean(t + W * p + 10.1 + x * p / 2, p / 2),
                                     S.Mean(t + W * p + 10.2 + W * p / 2 + x * p / 2, p / 2));
                bm.Put(x, y, a.r, a.g, a.b);
            }
        }
        break;
    default:
        break;
    }
    return index;
}

// Mean absolute difference between vertically neighbouring pixels as a share of 3 * 255 = 765,
// leaving out differences under the threshold. Kind 1 sums three colours; other kinds read green
// alone, and kind 0 counts it threefold: green steps of 51 throughout give 51 * 3 / 765 = 0.2.
double FigureOfMerit(const Bitmap &bm, int kind, int threshold, int width, int rows, double noiseMerit) {
    if (!bm.data || rows < 2 || width < 1) return 0;
    width = std::min<int>(width, static_cast<int>(bm.width));
    rows = std::min<int>(rows, static_cast<int>(bm.height));
    // Tested again after the bitmap's size has cut them down: a single row has no neighbour and
    // would make the divisor 0.
    if (rows < 2 || width < 1) return 0;
    double sum = 0;
    for (int y = 0; y + 1 < rows; ++y) {
        const uint8_t *a = bm.data + static_cast<size_t>(y) * bm.bytesPerRow;
        const uint8_t *b = a + bm.bytesPerRow;
        for (int x = 0; x < width; ++x) {
            const size_t o = static_cast<size_t>(x) * bm.bytesPerPixel;
            for (int c = 0; c < 3; ++c) {
                if (kind != 1 && c != 1) continue;
                const int d = std::abs(static_cast<int>(a[o + c]) - static_cast<int>(b[o + c]));
                if (d >= threshold) sum += d;
            }
        }
    }
    if (kind == 0) sum *= 3;
    // A noise merit of 0.32 halves the result and 0.08 doubles it; outside 0..1 it is ignored.
    const double f = noiseMerit > 0 && noiseMerit < 1 ? 0.16 / noiseMerit : 1.0;
    return sum / (static_cast<double>(width) * (rows - 1) * 765.0) * f;
}

}  // namespace sstv
