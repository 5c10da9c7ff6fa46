// Smoothing of a picture received at a low signal-to-noise ratio: non-local means over
// the drawn bitmap. Every pixel becomes the weighted mean of the pixels around it whose
// neighbourhoods look like its own, so flat areas average over many lines and pixels
// while edges, which only match neighbourhoods on their own side, stay sharp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "decoders/sstv/sstv_internal.h"

namespace sstv {

namespace {

struct Planes {
    int w = 0, h = 0;
    std::vector<float> c[3];
    float At(int k, int x, int y) const { return c[k][static_cast<size_t>(y) * w + x]; }
};

bool Load(const Bitmap &bm, int width, int rows, Planes &p) {
    if (!bm.data) return false;
    p.w = std::min<int>(width, static_cast<int>(bm.width));
    p.h = std::min<int>(rows, static_cast<int>(bm.height));
    if (p.w < 3 || p.h < 3) return false;
    for (auto &c : p.c) c.assign(static_cast<size_t>(p.w) * p.h, 0.0f);
    for (int y = 0; y < p.h; ++y) {
        const uint8_t *row = bm.data + static_cast<size_t>(y) * bm.bytesPerRow;
        for (int x = 0; x < p.w; ++x)
            for (int k = 0; k < 3; ++k) p.c[k][static_cast<size_t>(y) * p.w + x] = row[x * bm.bytesPerPixel + k];
    }
    return true;
}

}  // namespace

double PictureNoise(const Bitmap &bm, int width, int rows) {
    Planes p;
    if (!Load(bm, width, rows, p) || p.h < 5) return 0;
    // Rows two apart carry independent noise in every layout (row pairs share colour,
    // doubled rows repeat), so the median of their differences measures the noise
    // where the picture itself is smooth, which is nearly everywhere.
    uint64_t hist[256] = {};
    uint64_t n = 0;
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y + 2 < p.h; ++y)
            for (int x = 0; x < p.w; ++x) {
                const int d = static_cast<int>(std::fabs(p.At(k, x, y + 2) - p.At(k, x, y)));
                ++hist[std::min(d, 255)];
                ++n;
            }
    uint64_t run = 0;
    int median = 0;
    while (median < 255 && (run += hist[median]) * 2 < n) ++median;
    // median |a - b| of two Gaussian samples of deviation s is 0.954 s
    return median / 0.954;
}

void DenoisePicture(const Bitmap &bm, int width, int rows, double sigma, const DenoiseSettings &s) {
    Planes p;
    if (!(sigma > 0) || !Load(bm, width, rows, p)) return;
    const int W = p.w, H = p.h;
    const size_t N = static_cast<size_t>(W) * H;
    std::vector<float> num[3] = {std::vector<float>(N, 0.0f), std::vector<float>(N, 0.0f),
                                 std::vector<float>(N, 0.0f)};
    std::vector<float> den(N, 0.0f);
    std::vector<double> integral(static_cast<size_t>(W + 1) * (H + 1), 0.0);
    std::vector<float> dist(N);
    const int px = s.patchX, py = s.patchY;
    const double h2 = s.strength * s.strength * sigma * sigma, floor2 = s.floor * sigma * sigma;
    auto clampX = [W](int x) { return std::clamp(x, 0, W - 1); };
    auto clampY = [H](int y) { return std::clamp(y, 0, H - 1); };
    for (int dy = -s.searchY; dy <= s.searchY; ++dy)
        for (int dx = -s.searchX; dx <= s.searchX; ++dx) {
            // squared colour distance of every pixel to the one at (dx, dy) from it
            for (int y = 0; y < H; ++y) {
                const int yy = clampY(y + dy);
                for (int x = 0; x < W; ++x) {
                    const int xx = clampX(x + dx);
                    float e = 0;
                    for (int k = 0; k < 3; ++k) {
                        const float d = p.At(k, x, y) - p.At(k, xx, yy);
                        e += d * d;
                    }
                    dist[static_cast<size_t>(y) * W + x] = e;
                }
            }
            for (int y = 0; y < H; ++y) {
                double run = 0;
                for (int x = 0; x < W; ++x) {
                    run += dist[static_cast<size_t>(y) * W + x];
                    integral[static_cast<size_t>(y + 1) * (W + 1) + x + 1] =
                        integral[static_cast<size_t>(y) * (W + 1) + x + 1] + run;
                }
            }
            for (int y = 0; y < H; ++y) {
                const int y0 = std::max(y - py, 0), y1 = std::min(y + py, H - 1) + 1;
                const int yy = clampY(y + dy);
                for (int x = 0; x < W; ++x) {
                    const int x0 = std::max(x - px, 0), x1 = std::min(x + px, W - 1) + 1;
                    const double box = integral[static_cast<size_t>(y1) * (W + 1) + x1] -
                                       integral[static_cast<size_t>(y0) * (W + 1) + x1] -
                                       integral[static_cast<size_t>(y1) * (W + 1) + x0] +
                                       integral[static_cast<size_t>(y0) * (W + 1) + x0];
                    const double area = 3.0 * (x1 - x0) * (y1 - y0);
                    const double d2 = std::max(box / area - floor2, 0.0);
                    const size_t i = static_cast<size_t>(y) * W + x;
                    const double a = d2 / h2;
                    if (a > 12) continue;
                    const float wgt = static_cast<float>(std::exp(-a));
                    const int xx = clampX(x + dx);
                    for (int k = 0; k < 3; ++k) num[k][i] += wgt * p.At(k, xx, yy);
                    den[i] += wgt;
                }
            }
        }
    for (int y = 0; y < H; ++y) {
        uint8_t *row = bm.data + static_cast<size_t>(y) * bm.bytesPerRow;
        for (int x = 0; x < W; ++x) {
            const size_t i = static_cast<size_t>(y) * W + x;
            if (!(den[i] > 0)) continue;
            for (int k = 0; k < 3; ++k)
                row[x * bm.bytesPerPixel + k] =
                    static_cast<uint8_t>(std::clamp(std::lround(num[k][i] / den[i]), 0L, 255L));
        }
    }
}

void DenoiseWeakPicture(const Bitmap &bm, const Mode &m, double snrDb) {
    if (!(snrDb < kDenoiseBelowDb)) return;
    const int rows = static_cast<int>(m.numLines);
    const double sigma = PictureNoise(bm, static_cast<int>(m.width), rows);
    if (sigma < 2) return;
    // Searched over 17 lines and 5 pixels (the discriminator has already smoothed
    // along the line); weights wide enough that only real edges stop the averaging.
    DenoiseSettings s;
    s.searchX = 2, s.searchY = 8, s.patchX = 1, s.patchY = 1, s.strength = 4.0, s.floor = 1.0;
    DenoisePicture(bm, static_cast<int>(m.width), rows, sigma, s);
}

}  // namespace sstv
