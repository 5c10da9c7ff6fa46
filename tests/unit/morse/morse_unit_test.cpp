// The Morse front end's stages and exported functions.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "decoders/morse/morse_internal.h"
#include "tarvik_cw.h"
#include "tarvik_morse.h"

namespace {

// Sine at 44,100 samples a second starting at phase 0, rounded to 16 bits; the default amplitude
// equals the level the AGC starts from.
std::vector<int16_t> ToneAt(double hz, int n, double amplitude = 10000) {
    std::vector<int16_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 44100)));
    return out;
}

TEST(MorseFilter, CentreGainAndCorrelator) {
    struct Case {
        int order;
        double lo, hi;
    };
    for (const Case &c : {Case{1, 0.012, 0.018}, Case{2, 0.0136, 0.0181}, Case{4, 0.0136, 0.0181}, Case{3, 0.02, 0.03}}) {
        morse::FrontEnd f;
        const double g = f.SetFilter(c.order, 1, c.lo, c.hi);
        ASSERT_GT(g, 0) << c.order;
        // Band edges are fractions of the sample rate, so the centre is (lo + hi) / 2 * 44100:
        // 0.012 and 0.018 give 661.5 Hz.
        EXPECT_NEAR(f.FreqMark(), (c.lo + c.hi) * 22050, 1e-9);
        EXPECT_EQ(f.CorrLen(), 441);
        // A steady tone at the centre comes out at unit amplitude (after the AGC's
        // scaling to 10,000 and the filter's division by its gain).
        const double hz = (c.lo + c.hi) * 22050;
        std::vector<int16_t> x = ToneAt(hz, 44100);
        std::vector<double> raw;
        f.Process(x.data(), 44100, [&](double r, double) { raw.push_back(r); });
        ASSERT_EQ(raw.size(), 100u);
        // Slice power of a unit sine at the correlator's frequency: (441 / 2)^2, a few per
        // cent more as the AGC level sags between the peaks of the tone.
        EXPECT_NEAR(raw.back() / (220.5 * 220.5), 1.04, 0.04) << "order " << c.order;
    }
}

TEST(MorseFilter, EqualOrReversedEdgesKeepThePreviousFilter) {
    morse::FrontEnd f;
    const double g = f.SetFilter(2, 1, 0.0136, 0.0181);
    ASSERT_GT(g, 0);
    EXPECT_EQ(f.SetFilter(2, 1, 0.0136, 0.0136), 0.0);  // a zero-width band: no filter of infinite gain
    // (0.0136 + 0.0136) * 22050 = 599.76, although the filter itself was refused.
    EXPECT_NEAR(f.FreqMark(), 599.76, 0.01);              // the correlator still follows the centre
    EXPECT_EQ(f.CorrLen(), 441);
    EXPECT_EQ(f.Gain(), g);
    // Refused too, with the gain left alone: reversed edges, orders 0 and 256, and an upper edge
    // above half the sample rate.
    EXPECT_EQ(f.SetFilter(2, 1, 0.02, 0.01), 0.0);
    EXPECT_EQ(f.SetFilter(0, 1, 0.01, 0.02), 0.0);
    EXPECT_EQ(f.SetFilter(256, 1, 0.01, 0.02), 0.0);
    EXPECT_EQ(f.SetFilter(2, 1, 0.01, 0.6), 0.0);
    EXPECT_EQ(f.Gain(), g);
    std::vector<int16_t> x = ToneAt(700, 22050);
    // The kept filter must still run and give finite values: 22050 / 441 = 50 slices.
    int slices = f.Process(x.data(), 22050, [](double r, double t) {
        EXPECT_TRUE(std::isfinite(r));
        EXPECT_TRUE(std::isfinite(t));
    });
    EXPECT_EQ(slices, 50);
}

TEST(MorseSlices, CountsAndLongPasses) {
    morse::FrontEnd f;
    f.SetFilter(2, 1, 0.0136, 0.0181);
    struct Case {
        int samples, slices;
    };
    // A pass yields its whole slices and the remainder is not carried over: 440 samples kept from
    // the passes before would make 100000 give 227 slices instead of 226.
    for (const Case &c : {Case{22050, 50}, Case{440, 0}, Case{441, 1}, Case{100000, 226}, Case{882000, 2000}}) {
        std::vector<int16_t> x = ToneAt(700, c.samples);
        int n = 0;
        EXPECT_EQ(f.Process(x.data(), c.samples, [&](double, double) { ++n; }), c.slices) << c.samples;
        EXPECT_EQ(n, c.slices);
    }
    // A one-sample correlator over a long pass: chunked to the work arrays, all measured.
    ASSERT_TRUE(f.SetCorrelator(1, 700));
    std::vector<int16_t> x = ToneAt(700, 22050);
    EXPECT_EQ(f.Process(x.data(), 22050, [](double, double) {}), 22050);
    EXPECT_FALSE(f.SetCorrelator(0, 700));
    EXPECT_FALSE(f.SetCorrelator(5001, 700));
    EXPECT_FALSE(f.SetCorrelator(-3, 700));
    EXPECT_EQ(f.CorrLen(), 1);
}

TEST(MorseAgc, OnlyPositivePeaksRaiseIt) {
    morse::FrontEnd f;
    f.SetFilter(2, 1, 0.0136, 0.0181);
    const int16_t up[] = {5000};
    f.Process(up, 1, [](double, double) {});
    // The level starts at 10,000 and one sample of 5,000 takes it to 9,990.
    EXPECT_EQ(f.AgcLevel(), 10000.0 * 0.999);  // below the level: decays
    const int16_t big[] = {20000};
    f.Process(big, 1, [](double, double) {});
    EXPECT_EQ(f.AgcLevel(), 20000.0);
    const int16_t negative[] = {-30000};
    f.Process(negative, 1, [](double, double) {});
    // -30,000 is larger in size but negative, so the level decays to 19,980.
    EXPECT_EQ(f.AgcLevel(), 20000.0 * 0.999);
    // Decay by 0.999 from 19,980 gets to 1 after about 9,900 samples, so 20,000 zeros go well past
    // the floor.
    std::vector<int16_t> zeros(20000, 0);
    f.Process(zeros.data(), 20000, [](double, double) {});
    EXPECT_EQ(f.AgcLevel(), 1.0);  // floored
}

// The denoiser against the quadratic program solved by projected gradient on its dual.
std::vector<double> TvReference(const std::vector<double> &y, double lambda) {
    const size_t n = y.size();
    // One dual value per neighbouring pair, held between -lambda and lambda; x follows from y and
    // z. The result minimises half the squared distance to y plus lambda times the sum of absolute
    // steps in x.
    std::vector<double> z(n > 0 ? n - 1 : 0, 0.0), x(n);
    for (int it = 0; it < 200000; ++it) {
        for (size_t i = 0; i < n; ++i) x[i] = y[i] - ((i > 0 ? z[i - 1] : 0.0) - (i + 1 < n ? z[i] : 0.0));
        // The two factors of -1 cancel: z moves by a quarter of the step between neighbours. A
        // quarter is small enough to converge, as the squared norm of the difference operator
        // stays below 4.
        for (size_t i = 0; i + 1 < n; ++i) z[i] = std::clamp(z[i] + 0.25 * (x[i + 1] - x[i]) * -1.0 * -1.0, -lambda, lambda);
    }
    // The loop changed z last, so x is worked out once more to match it.
    for (size_t i = 0; i < n; ++i) x[i] = y[i] - ((i > 0 ? z[i - 1] : 0.0) - (i + 1 < n ? z[i] : 0.0));
    return x;
}

TEST(MorseTv, MatchesTheQuadraticProgram) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-3, 3);
    for (int n : {1, 2, 5, 12}) {
        for (double lambda : {0.0, 0.2, 1.0, 3.0}) {
            std::vector<double> y(static_cast<size_t>(n));
            for (double &v : y) v = u(rng);
            std::vector<double> out(y.size(), -99);
            TV1D_denoise(y.data(), out.data(), n, lambda);
            const std::vector<double> want = lambda == 0 ? y : TvReference(y, lambda);
            for (int i = 0; i < n; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-6) << n << " " << lambda << " " << i;
        }
    }
    // A very large weight gives the mean; in place works; length 0 touches nothing.
    std::vector<double> y{1, 5, 2, 8, 4};
    TV1D_denoise(y.data(), y.data(), 5, 1e9);
    // The mean is (1 + 5 + 2 + 8 + 4) / 5 = 4.
    for (double v : y) EXPECT_NEAR(v, 4.0, 1e-9);
    double one = 7;
    TV1D_denoise(&one, &one, 0, 1.0);
    EXPECT_EQ(one, 7);
}

TEST(MorseOutput, AccumulatesSaturatesAndHandsOver) {
    // The exported functions keep their state between calls, so the counts below need a fresh
    // start.
    morse::ResetMorseForTesting();
    ASSERT_GT(SetMorseFilter(2, 1, 0.0136, 0.0181), 0);
    std::vector<int16_t> pass = ToneAt(700, 22050);
    std::vector<double> raw(TARVIK_MORSE_OUTPUT_VALUES), tv(TARVIK_MORSE_OUTPUT_VALUES);
    EXPECT_EQ(MorseDemod(22050, pass.data()), 22050);
    // A pass shorter than a slice is accepted but adds no value, so the fetch finds the 50 of the
    // first pass.
    EXPECT_EQ(MorseDemod(440, pass.data()), 440);
    EXPECT_EQ(MorseDemod(0, pass.data()), 0);
    EXPECT_EQ(MorseDemod(10, nullptr), 0);
    EXPECT_EQ(GetMorseDemodSamples(raw.data(), tv.data()), 50);
    EXPECT_EQ(GetMorseDemodSamples(raw.data(), tv.data()), 0);
    for (int i = 0; i < 700; ++i) MorseDemod(22050, pass.data());  // 35,000 values
    // 35,000 values were produced; the count stops at the capacity.
    EXPECT_EQ(GetMorseDemodSamples(raw.data(), tv.data()), TARVIK_MORSE_OUTPUT_VALUES);
    EXPECT_GT(raw.back(), 0);
    EXPECT_EQ(GetMorseDemodSamples(nullptr, tv.data()), 0);
    EXPECT_EQ(SetLambda(-5), 0);
    EXPECT_EQ(morse::FrontEndForTesting().Lambda(), 0.0);
}

TEST(MorseCorrelator, ExportedFunctions) {
    morse::ResetMorseForTesting();
    EXPECT_EQ(InitCorrDemod(0, 700), -1);
    EXPECT_EQ(InitCorrDemod(5001, 700), -1);
    // 44100 / 441 = 100 samples, so a block holds exactly one cycle of the tone.
    ASSERT_EQ(InitCorrDemod(100, 441), 0);
    std::vector<double> in(350), out(4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::cos(2 * M_PI * 441 * i / 44100.0);
    // 350 samples hold three whole blocks; the last 50 give no output.
    EXPECT_EQ(corr_demod(in.data(), out.data(), 350), 3);
    // cos squared sums to 50 over a full cycle of 100 samples and the product with the sine to 0,
    // so the power is 2,500.
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(out[static_cast<size_t>(b)], 50.0 * 50.0, 50);  // one cycle per block
    EXPECT_EQ(corr_demod_init(), 0);
}

TEST(MorseHelpers, GoertzelAndDotProducts) {
    // The frequency is moved to the nearest bin: 100 * 1000 / 8000 = 12.5 goes up to 13.
    EXPECT_DOUBLE_EQ(CalcGCoef(100, 1000.0, 8000.0), 2 * std::cos(2 * M_PI * 13 / 100));
    EXPECT_EQ(CalcGCoef(0, 1000.0, 8000.0), 0.0);
    std::vector<int64_t> x(100);
    for (int i = 0; i < 100; ++i) x[static_cast<size_t>(i)] = std::lround(1000 * std::sin(2 * M_PI * 13 * i / 100.0 + 0.3) + 50 * std::cos(0.7 * i));
    std::complex<double> bin = 0;
    for (int i = 0; i < 100; ++i) bin += static_cast<double>(x[static_cast<size_t>(i)]) * std::polar(1.0, -2 * M_PI * 13 * i / 100);
    // The reference is the squared magnitude of bin 13 from a plain DFT, so a phase convention
    // cannot upset the comparison.
    EXPECT_NEAR(FindGTone(100, x.data(), 1000, 8000), std::norm(bin), 1e-6 * std::norm(bin));
    EXPECT_EQ(GGoertzel(0, x.data(), 1.0), 0.0);
    const double a[] = {1, 2, 3}, b[] = {4, -5, 6};
    EXPECT_EQ(mac(a, b, 3), 12.0);
    EXPECT_EQ(fmac(a, b, 0), 0.0);
    EXPECT_EQ(fsqr(-3), 9.0);
    EXPECT_EQ(ffsqr(1.5), 2.25);
}

}  // namespace

namespace {

// The one Morse table: what the keyers send and what a pattern reads as.
TEST(MorseTable, KeyedAndReadAfterTheRecommendation) {
    struct Case {
        const char *pattern;
        int32_t read;
    };
    // Patterns may use . and - or 1 and 2 for dot and dash: 12 is .- and reads A. Unknown, empty
    // or malformed patterns read 0.
    const Case cases[] = {
        {".-", 'A'},      {"--..", 'Z'},    {"-----", '0'},   {"----.", '9'},   {".-.-.-", '.'},  {"--..--", ','},
        {"---...", ':'},  {"..--..", '?'},  {".----.", '\''}, {"-....-", '-'},  {"-..-.", '/'},   {"-.--.", '('},
        {"-.--.-", ')'},  {".-..-.", '"'},  {"-...-", '='},   {".-.-.", '+'},   {".--.-.", '@'},  {"12", 'A'},
        {"212212", ')'},  {"........", 0},  {"-.-.-.", 0},    {"", 0},          {".-x", 0},       {"...-.-", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(TarvikMorseRead(c.pattern), c.read) << c.pattern;
    EXPECT_EQ(TarvikMorseRead(nullptr), 0);
    // Every letter and digit the keyers send reads back as itself.
    char code[8];
    // The characters ( and - are not in this string: the keyers send 212212 for (, which reads as
    // ), and 21112 for -, which is the pattern of =.
    for (const char *s = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:?/@"; *s; ++s) {
        ToMorseString(*s, code);
        EXPECT_EQ(TarvikMorseRead(code), *s) << *s;
    }
    // The keyers' own keys, as they always were.
    const struct {
        char c;
        const char *code;
    } keyed[] = {{'(', "212212"}, {'-', "21112"}, {';', "212121"}, {']', "111212"}, {'_', "12111"}, {'|', "12121"},
                 {'=', ""},       {'+', ""},      {'a', ""}};
    for (const auto &k : keyed) {
        // A key with no code gives an empty string; lower case a is one, so letters must be passed
        // as capitals.
        ToMorseString(k.c, code);
        EXPECT_STREQ(code, k.code) << k.c;
    }
}

}  // namespace
