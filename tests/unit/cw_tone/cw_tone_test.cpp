// CW tone decoder: the level queue follows a keyed tone, the Morse table, keying
// patterns, the Goertzel and parameter checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "support/tx/iq_tx.h"
#include "tarvik_cw.h"

namespace {

TEST(CwMorse, TableAndKeyingPatterns) {
    char out[8];
    struct Case {
        int c;
        const char *p;
    } cases[] = {{'P', "1221"}, {'0', "22222"}, {'a', ""}, {'?', "112211"}, {'@', "122121"}, {200, ""}, {-3, ""}};
    for (const Case &k : cases) {
        ToMorseString(k.c, out);
        EXPECT_STREQ(out, k.p) << k.c;
    }
    BuildMorseArray();
    EXPECT_STREQ(TarvikMorseKeying('E'), "0001000");
    EXPECT_STREQ(TarvikMorseKeying('T'), "000111000");
    EXPECT_EQ(TarvikMorseKeying('a'), nullptr);
    EXPECT_EQ(TarvikMorseKeying(1000), nullptr);
}

TEST(CwGoertzel, ScalingStartsAndBounds) {
    // left + j right = 1000 exp(j 2 pi 1000 t) at 8000 Hz: magnitude 2000 (x 2 / n).
    const int frames = 4000;
    std::vector<int16_t> s(2 * frames);
    for (int n = 0; n < frames; ++n) {
        s[2 * n] = static_cast<int16_t>(std::lround(1000 * std::cos(2 * M_PI * 1000 * n / 8000.0)));
        s[2 * n + 1] = static_cast<int16_t>(std::lround(1000 * std::sin(2 * M_PI * 1000 * n / 8000.0)));
    }
    std::vector<double> out(8, -1);
    EXPECT_NEAR(GoertzelProcessMemoryBlock(s.data(), out.data(), 400, 3, 8000, 1000, 0.5), 2000, 5);
    EXPECT_EQ(GoertzelProcessMemoryBlock(s.data(), out.data(), 400, 0, 8000, 1000, 0.5), 0.0);
    // Blocks that would pass the end of the samples get 0.
    out.assign(8, -1);
    TarvikGoertzelBlocks(s.data(), frames, out.data(), 400, 8, 8000, 1000, 500);
    EXPECT_NEAR(out[6], 2000, 5);   // frames 3500..3899
    EXPECT_EQ(out[7], 0.0);          // would start at 4000
    // Start frames trunc((b + 1) step): with step 0.5 block 0 starts at frame 0, block 1 at frame 1.
    std::vector<int16_t> impulse(2 * 10, 0);
    impulse[0] = 100;  // frame 0 only
    TarvikGoertzelBlocks(impulse.data(), 10, out.data(), 4, 2, 8000, 0, 0.5);
    EXPECT_NEAR(out[0], 50, 1e-9);
    EXPECT_NEAR(out[1], 0, 1e-9);
}

TEST(CwDecoder, LevelsFollowAKeyedTone) {
    EXPECT_EQ(SetCwDecoder(1000, 44100, 441), -1);   // not a power of two
    EXPECT_EQ(SetCwDecoder(2048, 44100, 4000), -1);  // more samples than the FFT
    ASSERT_EQ(SetCwDecoder(2048, 44100, 441), 0);
    // A 700 Hz tone sits in bin round(700 * 2048 / 44100) = 33 of the half spectrum.
    ASSERT_EQ(SetCwDecodeBin(33), 0);
    EXPECT_EQ(SetCwDecodeBin(1024), -1);
    EXPECT_EQ(SetCwDecodeBin(-1), -1);
    while (GetDemodFifoValue() != -999.0) {
    }
    std::vector<double> spectrum(1000, 5), trace(2000, 5);
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    ASSERT_EQ(CreateCwDecoderBackgroundThread(spectrum.data(), trace.data(), 8192, 1000), 0);
    EXPECT_EQ(CreateCwDecoderBackgroundThread(spectrum.data(), trace.data(), 8192, 1000), -1);
    // Keying: 0.1 s elements of "K" (dash dot dash) at 700 Hz.
    const std::vector<int> keys = {0, 0, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0};
    const int per = 4410;
    std::vector<int16_t> audio;
    double phase = 0;
    for (int k : keys)
        for (int i = 0; i < per; ++i, phase += 2 * M_PI * 700 / 44100) audio.push_back(k ? static_cast<int16_t>(8000 * std::sin(phase)) : 0);
    soundinputBuffer.Append(audio.data(), static_cast<int>(audio.size()));
    std::vector<double> levels;
    for (int i = 0; i < 6000 && levels.size() < audio.size() / 441; ++i) {
        double v;
        while ((v = GetDemodFifoValue()) != -999.0) levels.push_back(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QuitCwDecodingStuff();
    ASSERT_EQ(levels.size(), audio.size() / 441);  // one level per 441 samples
    // Each level sits in its element (10 levels per element; the hop edges allow one level of slack).
    for (size_t e = 0; e < keys.size(); ++e)
        for (size_t j = 2; j < 8; ++j) {
            const double v = levels[e * 10 + j];
            if (keys[e])
                EXPECT_GT(v, -40) << e << " " << j;
            else
                EXPECT_LT(v, -90) << e << " " << j;
        }
    // The keyed level against an independent DFT of the same zero-padded block: the
    // flat-top (HFT90D) window over 2048 points, level 20 log10(|X| / sum(w) / 16383.5).
    {
        const int N = 2048, first = (N - 441) / 2;
        double wsum = 0;
        std::vector<double> w(N);
        for (int n = 0; n < N; ++n) {
            const double z = 2 * M_PI * n / N;
            w[n] = 1 - 1.942604 * std::cos(z) + 1.340318 * std::cos(2 * z) - 0.440811 * std::cos(3 * z) +
                   0.043097 * std::cos(4 * z);
            wsum += w[n];
        }
        const size_t e = 3;  // the first dash: levels 25..28 lie wholly inside it
        const size_t start = (e * 10 + 5) * 441;
        double re = 0, im = 0;
        for (int k = 0; k < 441; ++k) {
            const double x = audio[start + k] * w[first + k], a = 2 * M_PI * 33.0 * (first + k) / N;
            re += x * std::cos(a), im += x * std::sin(a);
        }
        const double expect = 20 * std::log10(std::hypot(re, im) / wsum / 16383.5);
        EXPECT_NEAR(levels[e * 10 + 5], expect, 0.5);
    }
    EXPECT_EQ(trace[0], -999.0);
    EXPECT_NE(trace[1500], -999.0);
    EXPECT_NE(spectrum[0], 5.0);  // refreshed
}

}  // namespace
