// Smoothing of weak pictures: the noise of a drawn picture is measured, flat areas lose
// most of it while edges stay where they are, and a clean or strong picture is left
// exactly as drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "decoders/sstv/sstv_internal.h"

namespace {

constexpr int kW = 320, kH = 256;

// Eight full-scale colour bars in the top half, a horizontal ramp below.
uint8_t Truth(int x, int y, int c) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (y < kH / 2) return bars[x * 8 / kW][c];
    return static_cast<uint8_t>(std::min(255, x * 255 / (kW - 1) / (c + 1) + 40));
}

struct Picture {
    std::vector<uint8_t> px = std::vector<uint8_t>(kW * kH * 4, 0);
    sstv::Bitmap Bitmap() { return sstv::Bitmap{px.data(), kW * 4, 4, kW, kH}; }
    uint8_t &At(int x, int y, int c) { return px[(y * kW + x) * 4 + c]; }
};

Picture Make(double sigma, uint64_t seed) {
    Picture p;
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0, sigma);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                const double v = Truth(x, y, c) + (sigma > 0 ? g(rng) : 0);
                p.At(x, y, c) = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
    return p;
}

double Psnr(Picture &p) {
    double se = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                const double e = p.At(x, y, c) - Truth(x, y, c);
                se += e * e;
            }
    return 10 * std::log10(255.0 * 255.0 / (se / (kW * kH * 3)));
}

const sstv::Mode &MartinOne() {
    sstv::EnsureModes();
    return *sstv::ModeAt(sstv::FindMode(44));
}

TEST(SstvDenoise, MeasuresTheNoiseOfAPicture) {
    // a ramp away from black and white, so that no noise is clipped
    for (const double sigma : {5.0, 12.0, 25.0}) {
        Picture p;
        std::mt19937_64 rng(3);
        std::normal_distribution<double> g(0, sigma);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                for (int c = 0; c < 3; ++c) p.At(x, y, c) = static_cast<uint8_t>(std::lround(100 + x / 4.0 + g(rng)));
        EXPECT_NEAR(sstv::PictureNoise(p.Bitmap(), kW, kH), sigma, 0.15 * sigma) << sigma;
    }
    Picture clean = Make(0, 1);
    EXPECT_LT(sstv::PictureNoise(clean.Bitmap(), kW, kH), 1.5);
}

TEST(SstvDenoise, WeakPictureLosesNoiseAndKeepsEdges) {
    Picture p = Make(20, 7);
    const double before = Psnr(p);
    sstv::DenoiseWeakPicture(p.Bitmap(), MartinOne(), 0.0);
    const double after = Psnr(p);
    std::printf("PSNR %.1f dB before, %.1f after\n", before, after);
    EXPECT_GT(after, before + 6);
    // Each bar edge of the top half stays between the same two columns: either side is
    // nearer its own bar's level than the other's, in every channel that changes.
    for (int edge = 1; edge < 8; ++edge) {
        const int x = edge * kW / 8;
        for (int c = 0; c < 3; ++c) {
            const int left = Truth(x - 1, 10, c), right = Truth(x, 10, c);
            if (left == right) continue;
            double a = 0, b = 0;
            for (int y = 8; y < kH / 2 - 8; ++y) a += p.At(x - 1, y, c), b += p.At(x, y, c);
            a /= kH / 2 - 16, b /= kH / 2 - 16;
            EXPECT_LT(std::fabs(a - left), std::fabs(a - right)) << "edge " << edge << " channel " << c;
            EXPECT_LT(std::fabs(b - right), std::fabs(b - left)) << "edge " << edge << " channel " << c;
        }
    }
}

TEST(SstvDenoise, CleanOrStrongPictureIsLeftAsDrawn) {
    Picture clean = Make(0, 1);
    const auto drawn = clean.px;
    sstv::DenoiseWeakPicture(clean.Bitmap(), MartinOne(), 0.0);
    EXPECT_EQ(clean.px, drawn);
    Picture noisy = Make(20, 2);
    const auto noisyDrawn = noisy.px;
    sstv::DenoiseWeakPicture(noisy.Bitmap(), MartinOne(), sstv::kDenoiseBelowDb + 1);
    EXPECT_EQ(noisy.px, noisyDrawn);
}

TEST(SstvDenoise, TinyOrMissingBitmapsAreSafe) {
    std::vector<uint8_t> px(2 * 2 * 4, 100);
    sstv::Bitmap small{px.data(), 8, 4, 2, 2};
    EXPECT_EQ(sstv::PictureNoise(small, 320, 256), 0.0);
    sstv::DenoisePicture(small, 320, 256, 20.0, sstv::DenoiseSettings{});
    EXPECT_EQ(px, std::vector<uint8_t>(16, 100));
    sstv::DenoisePicture(sstv::Bitmap{}, 320, 256, 20.0, sstv::DenoiseSettings{});
}

}  // namespace
