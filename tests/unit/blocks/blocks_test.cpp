// Shared signal blocks: the tone bank's energies against a direct correlation, its
// retuning (and a request followed while another thread keeps changing it), the tone
// display's columns, and the FM discriminator on steady tones, steps and bad ranges.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dsp/fm_discriminator.h"
#include "dsp/tone_bank.h"
#include "dsp/tone_display.h"

namespace {

// |sum x[n] e^(-2 pi i f n / rate)|^2 over x[from .. from + len), in long double.
double DirectEnergy(const std::vector<double> &x, size_t from, size_t len, double hz, double rate) {
    std::complex<long double> s = 0;
    for (size_t n = 0; n < len; ++n) {
        const long double ph = -2.0L * M_PIl * hz * static_cast<long double>(n) / rate;
        s += static_cast<long double>(x[from + n]) * std::complex<long double>(std::cos(ph), std::sin(ph));
    }
    return static_cast<double>(std::norm(s));
}

std::vector<double> TonesAndNoise(size_t n, double rate, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 3000.0);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = 8000.0 * std::sin(2 * M_PI * 1615.0 * i / rate) + 5000.0 * std::cos(2 * M_PI * 2230.0 * i / rate + 0.3) +
               g(rng);
    return x;
}

// ---- tone bank --------------------------------------------------------------------

TEST(ToneBank, SlidingEnergiesAreThoseOfTheNewestWindow) {
    constexpr int kWindow = 441;
    constexpr double kRate = 44100.0;
    const std::array<double, 3> hz = {1615.0, 1785.0, 2230.0};
    auto bank = std::make_unique<tarvik::dsp::SlidingToneBank<3, kWindow>>();
    bank->Reset();
    bank->Retune(hz, kRate);
    const auto x = TonesAndNoise(20000, kRate, 1);
    for (size_t i = 0; i < x.size(); ++i) {
        double e[3];
        bank->Push(x[i], e);
        if (i + 1 >= kWindow && (i % 997 == 0 || i + 1 == x.size())) {
            for (int t = 0; t < 3; ++t) {
                const double want = DirectEnergy(x, i + 1 - kWindow, kWindow, hz[t], kRate);
                // the 2^14-entry table and the 32-bit phase: well within 1e-3 of the
                // energy of the strongest tone
                EXPECT_NEAR(e[t], want, 1e-3 * 8000.0 * 8000.0 * kWindow * kWindow / 4) << i << " tone " << t;
            }
        }
    }
    // Before a full window the energies are those of the samples so far; after Reset, silence.
    bank->Reset();
    double e[3];
    bank->Push(0.0, e);
    for (double v : e) EXPECT_EQ(v, 0.0);
}

// The running sums are exact: a day of audio leaves no drift (the energy of a window of
// silence after it is exactly 0).
TEST(ToneBank, SlidingSumsDoNotDrift) {
    auto bank = std::make_unique<tarvik::dsp::SlidingToneBank<2, 441>>();
    bank->Reset();
    bank->Retune({1785.0, 1615.0}, 44100.0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-32768.0, 32767.0);
    double e[2];
    for (int i = 0; i < 2000000; ++i) bank->Push(u(rng), e);
    for (int i = 0; i < 441; ++i) bank->Push(0.0, e);
    EXPECT_EQ(e[0], 0.0);
    EXPECT_EQ(e[1], 0.0);
}

TEST(ToneBank, BlockEnergiesMatchTheDirectCorrelation) {
    constexpr int kWindow = 800;
    constexpr double kRate = 80000.0;
    auto bank = std::make_unique<tarvik::dsp::BlockToneBank<2, kWindow>>();
    double e[2];
    const auto x = TonesAndNoise(4000, kRate, 2);
    bank->Correlate(x.data(), e);  // not tuned yet: nothing
    EXPECT_FALSE(bank->Tuned());
    EXPECT_EQ(e[0], 0.0);
    EXPECT_EQ(e[1], 0.0);
    const std::array<double, 2> tones[] = {{1085.0, 915.0}, {1615.0, 2230.0}};
    for (const auto &hz : tones) {
        for (int length : {kWindow, 333}) {  // the whole window, or a shorter one
            bank->Retune(hz, kRate, length);
            ASSERT_EQ(bank->Length(), length);
            for (size_t from : {0u, 80u, 1234u, 3200u}) {
                bank->Correlate(x.data() + from, e);
                for (int t = 0; t < 2; ++t) {
                    const double want = DirectEnergy(x, from, static_cast<size_t>(length), hz[t], kRate);
                    EXPECT_NEAR(e[t], want, 1e-9 * want + 1e-3) << from << " " << hz[t] << " " << length;
                }
            }
        }
    }
}

// Steps visits every whole window a step apart and says how much may be dropped.
TEST(ToneBank, BlockStepsCoverEveryWholeWindow) {
    constexpr int kWindow = 100;
    auto bank = std::make_unique<tarvik::dsp::BlockToneBank<1, kWindow>>();
    bank->Retune({500.0}, 8000.0);
    const auto x = TonesAndNoise(1000, 8000.0, 4);
    struct Case {
        int count, step, steps;
    } cases[] = {{1000, 10, 91}, {1000, 1, 901}, {99, 10, 0}, {100, 10, 1}, {109, 10, 1}, {110, 10, 2}, {1000, 0, 0}};
    for (const auto &c : cases) {
        int visited = 0;
        const int used = bank->Steps(x.data(), c.count, c.step, [&](const double *e) {
            double want[1];
            bank->Correlate(x.data() + c.step * visited, want);
            EXPECT_EQ(e[0], want[0]);
            ++visited;
        });
        EXPECT_EQ(visited, c.steps) << c.count << " " << c.step;
        EXPECT_EQ(used, c.steps * c.step);
    }
}

// A decoder following a request that another thread keeps changing always sees a
// complete set (here pairs 170 Hz apart), and sees the last one once it settles.
TEST(ToneBank, RequestIsFollowedWhole) {
    tarvik::dsp::ToneRequest<2> request;
    std::array<double, 2> hz{};
    uint32_t seen = 0xffffffffu;
    EXPECT_FALSE(request.Changed(seen, hz));  // never set
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread writer([&] {
        // until the reader has followed many sets (or a long while has passed)
        for (int i = 0; changes.load(std::memory_order_relaxed) < 2000 && i < 20000000; ++i)
            request.Set({1000.0 + i % 100000, 1170.0 + i % 100000});
        request.Set({1785.0, 1955.0});
        done = true;
    });
    while (!done.load()) {
        if (request.Changed(seen, hz)) {
            changes.fetch_add(1, std::memory_order_relaxed);
            if (hz[1] - hz[0] != 170.0) {
                ADD_FAILURE() << hz[0] << " " << hz[1];
                break;
            }
        }
    }
    writer.join();
    request.Changed(seen, hz);
    EXPECT_EQ(hz[0], 1785.0);
    EXPECT_EQ(hz[1], 1955.0);
    EXPECT_FALSE(request.Changed(seen, hz));  // nothing newer
    EXPECT_GT(changes.load(), 0);

    auto bank = std::make_unique<tarvik::dsp::BlockToneBank<2, 100>>();
    EXPECT_TRUE(bank->Follow(request, 8000.0));
    EXPECT_FALSE(bank->Follow(request, 8000.0));
    EXPECT_TRUE(bank->Tuned());
}

// ---- tone display -------------------------------------------------------------------

TEST(ToneDisplay, ToneShowsInItsColumnEitherWayUp) {
    for (bool stronger : {false, true}) {
        SCOPED_TRACE(stronger);
        tarvik::dsp::ToneDisplay<250> display;
        ASSERT_TRUE(display.Make(44100.0, 8192, {.higherIsStronger = stronger}));
        ASSERT_TRUE(display.Make(44100.0, 8192, {.higherIsStronger = stronger}));  // kept
        std::vector<float> x(8192);
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 1205.0 * i / 44100.0));
        for (int shift : {0, 300}) {
            display.Show(std::span<const float>(x).first(5000), std::span<const float>(x).subspan(5000), shift);
            int out[250];
            display.Copy(out);
            int best = 0;
            for (int c = 1; c < 250; ++c)
                if (stronger ? out[c] > out[best] : out[c] < out[best]) best = c;
            EXPECT_EQ(best, (1205 - shift) / 10);
            // 8000 of 32767: -12.2 dB on a screen from +40 (0) to -50 dB (1023)
            const int fromTop = static_cast<int>((40.0 + 12.25) / 90.0 * 1023.0);
            EXPECT_NEAR(out[best], stronger ? 1023 - fromTop : fromTop, 3);
            EXPECT_EQ(out[best + 20], stronger ? 0 : 1023);
        }
        display.Fill(7);
        int out[250];
        display.Copy(out);
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(out[249], 7);
        display.Release();
        EXPECT_FALSE(display.Ready());
    }
    tarvik::dsp::ToneDisplay<250> unmade;  // showing before Make does nothing
    unmade.Show({});
    EXPECT_FALSE(unmade.Ready());
}

// ---- FM discriminator ---------------------------------------------------------------

TEST(FmDiscriminator, ReadsSteadyTonesAndFollowsSteps) {
    struct Case {
        double rate, centre, halfSpan;
    } cases[] = {{11025.0, 1900.0, 500.0}, {44100.0, 1900.0, 500.0}, {48000.0, 2400.0, 1200.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        tarvik::dsp::FmDiscriminator fm;
        ASSERT_TRUE(fm.Configure(c.rate, c.centre, c.halfSpan));
        // 0.2 s at the low edge, then 0.2 s at the high edge, phase continuous.
        const double f0 = c.centre - 0.8 * c.halfSpan, f1 = c.centre + 0.8 * c.halfSpan;
        const int n = static_cast<int>(0.2 * c.rate);
        std::vector<float> x(2 * static_cast<size_t>(n));
        double ph = 0.0;
        for (int i = 0; i < 2 * n; ++i) {
            x[static_cast<size_t>(i)] = static_cast<float>(10000.0 * std::sin(ph));
            ph += 2 * M_PI * (i < n ? f0 : f1) / c.rate;
        }
        std::vector<double> hz(x.size());
        fm.Process(x.data(), static_cast<int>(x.size()), hz.data());
        const int settle = 2 * fm.FirDelay() + 4;
        for (int i = settle; i < n; ++i) ASSERT_NEAR(hz[static_cast<size_t>(i)], f0, 0.5) << i;
        for (int i = n + settle; i < 2 * n; ++i) ASSERT_NEAR(hz[static_cast<size_t>(i)], f1, 0.5) << i;
        // the step shows half-way within the filter's delay
        EXPECT_LT(hz[static_cast<size_t>(n + fm.FirDelay() - 3)], c.centre);
        EXPECT_GT(hz[static_cast<size_t>(n + fm.FirDelay() + 3)], c.centre);
    }
}

TEST(FmDiscriminator, RefusesRangesItCannotReadAndSurvivesBadInput) {
    tarvik::dsp::FmDiscriminator fm;
    EXPECT_FALSE(fm.Configure(8000.0, 3900.0, 500.0));  // above half the rate
    EXPECT_FALSE(fm.Configure(0.0, 1900.0, 500.0));
    EXPECT_FALSE(fm.Configure(44100.0, 300.0, 400.0));  // the image overlaps the range
    EXPECT_FALSE(fm.Configure(NAN, 1900.0, 400.0));
    EXPECT_FALSE(fm.Ready());
    double out[4] = {1, 2, 3, 4};
    const float in[4] = {1, 2, 3, 4};
    fm.Process(in, 4, out);  // not configured: nothing written
    EXPECT_EQ(out[0], 1.0);
    ASSERT_TRUE(fm.Configure(11025.0, 1900.0, 500.0));
    std::vector<float> x(4000, std::numeric_limits<float>::quiet_NaN());
    std::vector<double> hz(x.size());
    fm.Process(x.data(), static_cast<int>(x.size()), hz.data());
    for (double v : hz) ASSERT_EQ(v, 1900.0);  // no signal: the centre
    EXPECT_NEAR(tarvik::dsp::FmDiscriminator::Step(1, 0, std::cos(0.1), std::sin(0.1), 8000.0), 0.1 * 8000 / (2 * M_PI),
                1e-9);
    EXPECT_EQ(tarvik::dsp::FmDiscriminator::Step(0, 0, 1, 1, 8000.0), 0.0);
}

}  // namespace
