// Decimate-by-2 stages and the downconverter: tables, stage choice, block
// handling, and what a tone looks like after the chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "dsp/decimate.h"
#include "tarvik_frame.h"
#include "measure.h"

namespace {

using dsp2test::ComplexAmplitude;
using dsp2test::ComplexTone;

// Hands the record back through FilterUnit_Destroy instead of a plain delete, so a Filter releases
// its unit the way the library expects even when an assertion leaves the test early.
struct FilterDeleter {
    void operator()(FILTER_UNIT *u) const { FilterUnit_Destroy(u); }
};
struct DownDeleter {
    void operator()(DOWNCONVERTER_UNIT *u) const { DownconverterUnit_Destroy(u); }
};
using Filter = std::unique_ptr<FILTER_UNIT, FilterDeleter>;
using Down = std::unique_ptr<DOWNCONVERTER_UNIT, DownDeleter>;

// Builds a coefficient-driven stage (type 1). taps has to be a length HalfBandTable knows: 13, for
// example, gives an empty table and so a stage set up with zero coefficients.
Filter TableStage(int taps) {
    Filter f(FilterUnit_Initialize());
    auto t = dsp2::HalfBandTable(taps);
    FilterUnit_Set_Coeff(f.get(), 1, static_cast<uint32_t>(t.size()), t.data());
    return f;
}

// For the stages chosen by type number alone, with no table: the tests pass 2 for the fixed 11-tap
// filter and 3 for the CIC.
Filter TypedStage(uint32_t type) {
    Filter f(FilterUnit_Initialize());
    FilterUnit_Set_Type(f.get(), type);
    return f;
}

// Returns count complex samples as interleaved re, im pairs, so 2 * count doubles. The same seed
// gives the same sequence on each run, which lets two filters be compared on identical input and a
// failure be repeated.
std::vector<double> Noise(int count, unsigned seed) {
    std::vector<double> v(2 * static_cast<size_t>(count));
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 53 bits, which a double holds exactly; dividing by 2^53 gives
        // [0, 1), and the subtraction centres the values in [-0.5, 0.5).
        x = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
    }
    return v;
}

// Runs a stage over the input in blocks of the given sizes; returns all outputs.
std::vector<double> RunBlocks(FILTER_UNIT *f, const std::vector<double> &in, const std::vector<int> &blocks) {
    // Positions and block sizes count complex samples, while written counts doubles, hence the
    // factors of 2. Decimation fills only about half of this array before the final resize.
    std::vector<double> out(in.size() + 8);
    size_t pos = 0, written = 0;
    for (size_t b = 0; pos < in.size() / 2; ++b) {
        // Block sizes repeat cyclically and the last one is cut to what is left: 5000 samples in
        // {2, 64, 4, 1000, 18, 6} make four full rounds of 1094, then 2, 64, 4 and a 1000
        // shortened to 554. The list must not be empty, and at least one size must be positive or
        // the loop never ends.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(blocks[b % blocks.size()], in.size() / 2 - pos));
        written += 2 * FilterUnit_ApplyFilterLength(f, n, in.data() + 2 * pos, out.data() + written);
        pos += n;
    }
    out.resize(written);
    return out;
}

TEST(HalfBandTables, SymmetricHalfBandsOfUnitDcGain) {
    for (int n : dsp2::kHalfBandLengths) {
        auto h = dsp2::HalfBandTable(n);
        ASSERT_EQ(static_cast<int>(h.size()), n);
        // Centre tap. For 11 taps it is index 5, and the odd indices 1, 3, 7 and 9 must be exactly
        // zero; a stage can skip those products only if this holds.
        const int c = (n - 1) / 2;
        EXPECT_EQ(h[c], 0.5) << n;
        double sum = 0;
        for (int k = 0; k < n; ++k) {
            EXPECT_EQ(h[k], h[n - 1 - k]) << n << " tap " << k;
            if (k != c && k % 2 == 1) {
                EXPECT_EQ(h[k], 0.0) << n << " tap " << k;
            }
            sum += h[k];
        }
        // Each table sums to 1 within the precision its taps were printed with.
        EXPECT_NEAR(sum, 1.0, 2e-6) << n;
    }
    // A length without a table yields an empty vector, not a neighbouring table.
    EXPECT_TRUE(dsp2::HalfBandTable(13).empty());
}

// One row of the stage choice. Each stage halves the rate, so outRate is inRate / 2^stages.size():
// 2e6 through six stages is 2e6 / 64 = 31250.
struct StageCase {
    double inRate, maxBW;
    std::vector<int> stages;  // 0 CIC, 2 fixed 11-tap, else table taps
    double outRate;
};

class StageSelection : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageSelection, PicksTheTableRowsAndOutputRate) {
    const StageCase &c = GetParam();
    Down d(DownconverterUnit_Init());
    EXPECT_DOUBLE_EQ(DownconverterUnit_SetDataRate(d.get(), c.inRate, c.maxBW), c.outRate);
    ASSERT_EQ(d->numDecStages, static_cast<int>(c.stages.size()));
    for (size_t i = 0; i < c.stages.size(); ++i) {
        // The row's code is translated to the library's filterType: 0 means type 3, 2 means type
        // 2, and a larger number means type 1 with that many coefficients.
        const FILTER_UNIT *s = d->m_Stages[i];
        if (c.stages[i] == 0) {
            EXPECT_EQ(s->filterType, 3u) << i;
        } else if (c.stages[i] == 2) {
            EXPECT_EQ(s->filterType, 2u) << i;
        } else {
            EXPECT_EQ(s->filterType, 1u) << i;
            EXPECT_EQ(s->numCoef, c.stages[i]) << i;
        }
    }
}

// The rows cover both ends of the choice: 48000 with 10000 and 9000 with 100 get no stage and keep
// their rate, while 1e12 with a bandwidth of 0 stops at 20 stages, a division by 2^20 = 1048576.
INSTANTIATE_TEST_SUITE_P(
    Rows, StageSelection,
    ::testing::Values(StageCase{2e6, 10000, {2, 2, 2, 15, 23, 51}, 31250},
                      StageCase{2e6, 3000, {0, 2, 2, 2, 2, 15, 27}, 15625},
                      StageCase{96000, 5000, {19, 27}, 24000}, StageCase{48000, 10000, {}, 48000},
                      StageCase{9000, 100, {}, 9000},
                      // Wide FM and the DGPS default stream.
                      StageCase{2e6, 100000, {19, 27}, 500000}, StageCase{2.4e6, 100000, {15, 23, 51}, 300000},
                      StageCase{100000, 8000, {23, 51}, 25000},
                      // Exactly on row boundaries: f = 40 x maxBW takes the 11-tap row.
                      StageCase{60000, 1500, {2, 19, 27}, 7500},
                      // Never more than 20 stages, whatever the ratio.
                      StageCase{1e12, 0, std::vector<int>(20, 0), 1e12 / 1048576.0}));

// A refused call leaves the earlier setup in force: it returns the current 24000 and keeps both
// stages. A NaN bandwidth is refused just like a bad input rate.
TEST(StageSelection, RefusesRatesThatAreNotPositiveNumbers) {
    Down d(DownconverterUnit_Init());
    ASSERT_DOUBLE_EQ(DownconverterUnit_SetDataRate(d.get(), 96000, 5000), 24000);
    for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)}) {
        EXPECT_DOUBLE_EQ(DownconverterUnit_SetDataRate(d.get(), bad, 5000), 24000);
        EXPECT_EQ(d->numDecStages, 2);
    }
    EXPECT_DOUBLE_EQ(DownconverterUnit_SetDataRate(d.get(), 96000, NAN), 24000);
}

// Blocks of 2, 4 and 6 samples are shorter than the 11 taps, so both implementations must carry
// history between calls. The tolerance allows for rounding differences between two ways of summing
// the same products.
TEST(HalfBandStage, Fixed11TapMatchesTableStageAcrossBlocks) {
    auto in = Noise(5000, 1);
    Filter t1 = TableStage(11), t2 = TypedStage(2);
    auto a = RunBlocks(t1.get(), in, {2, 64, 4, 1000, 18, 6});
    auto b = RunBlocks(t2.get(), in, {2, 64, 4, 1000, 18, 6});
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-15) << i;
}

TEST(HalfBandStage, AnyEvenSplitGivesTheSameOutput) {
    // Pieces shorter than the filter (and longer than the internal work buffer)
    // must be computed exactly like one long block.
    auto in = Noise(40000, 2);
    for (int taps : {11, 51}) {
        Filter whole = TableStage(taps), split = TableStage(taps);
        auto a = RunBlocks(whole.get(), in, {40000});
        // With 40000 samples the pieces are 2, 50, 32768 and 8, then 10000 cut to 7172. The
        // comparison is exact, so the sums must not depend on where a block ends.
        auto b = RunBlocks(split.get(), in, {2, 50, 32768, 8, 10000});
        // a.size() counts doubles: 40000 complex inputs give 20000 complex outputs, which is 40000
        // values.
        ASSERT_EQ(a.size(), 40000u);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << taps << " " << i;
    }
    Filter whole = TypedStage(3), split = TypedStage(3);
    auto a = RunBlocks(whole.get(), in, {40000});
    auto b = RunBlocks(split.get(), in, {3, 1, 5, 7, 32768, 2});  // odd pieces too
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

TEST(HalfBandStage, MatchesDirectConvolutionAtEvenOutputs) {
    auto in = Noise(300, 3);
    for (int taps : {15, 51}) {
        Filter f = TableStage(taps);
        auto h = dsp2::HalfBandTable(taps);
        std::vector<double> out(in.size());
        ASSERT_EQ(FilterUnit_CHalfBandDecimateBy2Length(f.get(), 300, in.data(), out.data()), 150u);
        for (int k = 0; k < 150; ++k)
            for (int q = 0; q < 2; ++q) {
                double y = 0;
                for (int j = 0; j < taps; ++j) {
                    // Output k ends at input 2k, the newest sample it uses. For 15 taps and k = 3
                    // the indices run from -8 to 6; the negative ones stand for the zeros before
                    // the start and are skipped. The taps need no reversal because the tables are
                    // symmetric.
                    const int idx = 2 * k - (taps - 1) + j;
                    if (idx >= 0) y += h[j] * in[2 * idx + q];
                }
                ASSERT_NEAR(out[2 * k + q], y, 1e-15) << taps << " " << k;
            }
    }
}

// An odd count rounds up here: 1001 samples give 501 outputs, since output 500 needs nothing later
// than sample 1000. Real and complex results must match bit for bit.
TEST(HalfBandStage, RealFlavourAgreesWithTheComplexOne) {
    auto in = Noise(1001, 4);
    std::vector<double> re(1001), outc(2 * 501), outr(501);
    for (int i = 0; i < 1001; ++i) re[i] = in[2 * i];
    Filter a = TableStage(47), b = TableStage(47);
    EXPECT_EQ(FilterUnit_CHalfBandDecimateBy2Length(a.get(), 1001, in.data(), outc.data()), 501u);
    EXPECT_EQ(FilterUnit_CHalfBandDecimateBy2LengthReal(b.get(), 1001, re.data(), outr.data()), 501u);
    for (int k = 0; k < 501; ++k) ASSERT_EQ(outr[k], outc[2 * k]) << k;
}

// The CIC needs the sample after each even one, so unlike the half-band stages it holds back an
// unpaired last sample until the next call.
TEST(CicStage, ImpulseResponseAndOddCounts) {
    Filter f = TypedStage(3);
    std::vector<double> in(2 * 9, 0.0), out(2 * 9, -1.0);
    in[2 * 1] = 8.0;  // impulse at n = 1 (real part)
    // 9 samples: 4 outputs, the ninth waits for its partner and is never read past.
    ASSERT_EQ(FilterUnit_CCicN3DecimateBy2Length(f.get(), 9, in.data(), out.data()), 4u);
    // y[k] = (x[2k-2] + 3x[2k-1] + 3x[2k] + x[2k+1]) / 8
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    // Traced with x[1] = 8 as the only nonzero sample: y[0] = 8 / 8 = 1, y[1] = 3 * 8 / 8 = 3, and
    // y[2] no longer reaches back to it. Even indices of out are the real parts.
    EXPECT_DOUBLE_EQ(out[2], 3.0);
    EXPECT_DOUBLE_EQ(out[4], 0.0);
    std::vector<double> one = {8.0, 0.0};
    ASSERT_EQ(FilterUnit_CCicN3DecimateBy2Length(f.get(), 1, one.data(), out.data()), 1u);
    EXPECT_DOUBLE_EQ(out[0], 1.0);  // x[9] = 8 arrives as the partner of x[8]

    Filter dc = TypedStage(3);
    std::vector<double> ones(2 * 64, 1.0), o(2 * 32);
    FilterUnit_CCicN3DecimateBy2Length(dc.get(), 64, ones.data(), o.data());
    // Only the last output is checked, as the first still sees zeros before the start: (0 + 0 + 3
    // + 1) / 8 = 0.5.
    EXPECT_DOUBLE_EQ(o[62], 1.0);  // DC gain 1
}

// Every stage may write its output over its input (the downconverter runs in place):
// the same values as into another array, in two calls of odd length (a sample waits
// for its partner between them).
TEST(HalfBandStage, InPlaceGivesTheSameOutput) {
    const auto in = Noise(9001, 6);
    const uint32_t calls[2] = {4001, 5000};
    for (uint32_t type : {1u, 2u, 3u}) {
        Filter a = type == 1 ? TableStage(31) : TypedStage(type);
        Filter b = type == 1 ? TableStage(31) : TypedStage(type);
        std::vector<double> apart(in.size()), over = in;
        uint32_t na = 0, pos = 0;
        for (uint32_t n : calls) {
            const uint32_t ka = FilterUnit_ApplyFilterLength(a.get(), n, in.data() + 2 * pos, apart.data() + 2 * na);
            // The in-place run writes at the start of the block it reads, not after the previous
            // outputs, so its results lie at 2 * pos while those of the separate run are packed at
            // 2 * na.
            const uint32_t kb = FilterUnit_ApplyFilterLength(b.get(), n, over.data() + 2 * pos, over.data() + 2 * pos);
            ASSERT_EQ(ka, kb) << type;
            for (uint32_t k = 0; k < 2 * ka; ++k) ASSERT_EQ(over[2 * pos + k], apart[2 * na + k]) << type << " " << k;
            na += ka;
            pos += n;
        }
        // 9001 samples hold 4500 full pairs; the bound leaves open whether a stage also gives an
        // output for the odd last sample.
        EXPECT_GE(na, 4500u) << type;
    }
}

TEST(FilterStage, RefusesBadCallsWithoutTouchingMemory) {
    Filter f = TableStage(23);
    std::vector<double> buf(64, 1.0);
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    get_syslog_text(log.data());
    EXPECT_EQ(FilterUnit_ApplyFilterLength(nullptr, 10, buf.data(), buf.data()), 0u);
    EXPECT_EQ(FilterUnit_ApplyFilterLength(f.get(), 10, nullptr, buf.data()), 0u);
    EXPECT_EQ(FilterUnit_ApplyFilterLength(f.get(), 10, buf.data(), nullptr), 0u);
    EXPECT_EQ(FilterUnit_ApplyFilterLength(f.get(), 0, buf.data(), buf.data()), 0u);
    // buf holds only 64 values, so the refusal has to come before any tap is read. The 23 taps
    // already loaded stay in place.
    FilterUnit_Set_Coeff(f.get(), 1, 101, buf.data());  // too many taps: refused
    EXPECT_EQ(f->numCoef, 23);
    FilterUnit_Set_Type(f.get(), 9);
    EXPECT_EQ(FilterUnit_ApplyFilterLength(f.get(), 10, buf.data(), buf.data()), 0u);
    get_syslog_text(log.data());
    for (const char *line : {"filter is null!", "pInData is null!", "pOutData is null!"})
        EXPECT_NE(std::strstr(log.data(), line), nullptr) << line;
    Filter untyped(FilterUnit_Initialize());  // no type yet: nothing computed
    EXPECT_EQ(FilterUnit_CHalfBandDecimateBy2Length(untyped.get(), 10, buf.data(), buf.data()), 0u);

    // A record that never went through FilterUnit_Initialize: every second sample, unfiltered.
    FILTER_UNIT raw;
    raw.filterType = 1;
    std::vector<double> in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, out(10, 0);
    // Five complex samples give outputs from samples 0, 2 and 4, whose real parts are 1, 5 and 9.
    // out[6] staying 0 shows that no fourth output was written.
    EXPECT_EQ(FilterUnit_ApplyFilterLength(&raw, 5, in.data(), out.data()), 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(out[4], 9);
    EXPECT_EQ(out[6], 0);
}

// Released through the library with all its stages in use (the sanitizer build
// reports what is left); null is accepted.
TEST(Downconverter, ReleasedWithItsStages) {
    for (double rate : {48000.0, 2.4e6, 1e9}) {
        DOWNCONVERTER_UNIT *d = DownconverterUnit_Init();
        ASSERT_NE(d, nullptr);
        DownconverterUnit_SetDataRate(d, rate, 1000);
        std::vector<double> x(2 * 8192, 1.0);
        // Input and output are the same array, so the mixer and all stages work in place.
        DownconverterUnit_ProcessDataLength(d, 8192, x.data(), x.data());
        DownconverterUnit_Destroy(d);
    }
    DownconverterUnit_Destroy(nullptr);
    FilterUnit_Destroy(nullptr);
}

TEST(Downconverter, NcoMovesTheTunedToneToZeroHertz) {
    Down d(DownconverterUnit_Init());
    DownconverterUnit_SetDataRate(d.get(), 48000, 10000);  // no stages
    DownconverterUnit_SetFrequency(d.get(), 1000);
    auto x = ComplexTone(1000, 48000, 4800);
    const auto original = x;
    std::vector<double> out(x.size());
    ASSERT_EQ(DownconverterUnit_ProcessDataLength(d.get(), 4800, x.data(), out.data()), 4800u);
    EXPECT_NE(x, original);  // mixed in place
    // The first sample is multiplied by exp(-j inc) at full amplitude; the
    // output stays at that phase.
    const double inc = 2 * M_PI * 1000 / 48000;
    // The oscillator has already advanced one step when it meets the first sample, so the output
    // phase is -inc, here 7.5 degrees, instead of zero.
    EXPECT_NEAR(out[0], std::cos(inc), 1e-12);
    EXPECT_NEAR(out[1], -std::sin(inc), 1e-12);
    // The oscillator amplitude settles at sqrt(0.95).
    for (int n = 200; n < 4800; ++n) {
        ASSERT_NEAR(std::hypot(out[2 * n], out[2 * n + 1]), std::sqrt(0.95), 1e-9) << n;
        ASSERT_NEAR(std::atan2(out[2 * n + 1], out[2 * n]), -inc, 1e-9) << n;
    }
}

// The frequency is set before the rate, so the phase step has to be recomputed when the rate
// changes; a step left from 100 kHz would be 0.063 instead of 0.131 radians.
TEST(Downconverter, RateChangeKeepsTheNcoStepCurrent) {
    Down d(DownconverterUnit_Init());
    DownconverterUnit_SetFrequency(d.get(), 1000);  // at the initial 100 kHz
    DownconverterUnit_SetDataRate(d.get(), 48000, 10000);
    EXPECT_NEAR(d->m_NcoInc, 2 * M_PI * 1000 / 48000, 1e-15);
}

struct ChainCase {
    double inRate, maxBW;
};

class DownconverterChain : public ::testing::TestWithParam<ChainCase> {};

// A tone inside the band keeps its frequency and level; tones far outside are
// attenuated by the stages.
TEST_P(DownconverterChain, PassesInBandToneAndRejectsOutOfBand) {
    const ChainCase c = GetParam();
    Down d(DownconverterUnit_Init());
    const double outRate = DownconverterUnit_SetDataRate(d.get(), c.inRate, c.maxBW);
    // Adding 0.5 rounds the quotient before truncation. The factors are powers of two that divide
    // the block of 32768, so each block yields exactly block / decim outputs.
    const int decim = static_cast<int>(c.inRate / outRate + 0.5);
    ASSERT_GT(decim, 1);
    const double nco = 12345.0, offset = 0.25 * c.maxBW;
    DownconverterUnit_SetFrequency(d.get(), nco);
    const int block = 32768, blocks = 4;
    std::vector<double> out;
    long t = 0;
    for (int b = 0; b < blocks; ++b) {
        // t is the running sample index, which continues the tone from block to block; a phase
        // jump at each boundary would spread energy and spoil the level measurement.
        auto x = ComplexTone(nco + offset, c.inRate, block, 1000.0, t);
        t += block;
        std::vector<double> y(x.size());
        uint32_t n = DownconverterUnit_ProcessDataLength(d.get(), block, x.data(), y.data());
        EXPECT_EQ(n, static_cast<uint32_t>(block / decim));
        out.insert(out.end(), y.begin(), y.begin() + 2 * n);
    }
    // Drops the first 200 outputs, where the filters fill and the oscillator amplitude settles.
    // Even a division by 128 leaves 824 of its 1024 outputs to measure.
    const size_t skip = 200, n = out.size() / 2 - skip;
    const double amp = ComplexAmplitude(out.data() + 2 * skip, n, offset, outRate);
    EXPECT_NEAR(20 * std::log10(amp / (1000.0 * std::sqrt(0.95))), 0.0, 0.05);

    // Tones that some stage folds onto the pass band (a quarter of the band in,
    // and near its edge): each stage's output rate away from the landing place.
    // Every one must be at least 60 dB down.
    double worst = -400;
    for (int stage = 0; stage < d->numDecStages; ++stage) {
        const double stageOut = c.inRate / std::pow(2.0, stage + 1);
        for (double land : {0.25 * c.maxBW, -0.9 * c.maxBW}) {
            // A fresh converter for each tone keeps the filter history of the previous one out of
            // the measurement. Tuning it to 0 leaves the tone where it was generated.
            Down d2(DownconverterUnit_Init());
            DownconverterUnit_SetDataRate(d2.get(), c.inRate, c.maxBW);
            DownconverterUnit_SetFrequency(d2.get(), 0);
            // For 96000 with bandwidth 5000, stage 0 puts out 48000: a tone at 48000 + 1250 =
            // 49250 folds to 1250, and one at -48000 - 4500 = -52500 folds to -4500.
            const double alias = (land > 0 ? stageOut : -stageOut) + land;
            auto x = ComplexTone(alias, c.inRate, block, 1000.0);
            std::vector<double> y(x.size());
            uint32_t m = DownconverterUnit_ProcessDataLength(d2.get(), block, x.data(), y.data());
            const size_t from = m / 4;
            const double leak = ComplexAmplitude(y.data() + 2 * from, m - from, land, outRate);
            // The tiny addend keeps the logarithm finite when nothing leaks at all; that case
            // reads -600 dB and leaves worst at its starting -400.
            const double leakDb = 20 * std::log10(leak / 1000.0 + 1e-30);
            EXPECT_LT(leakDb, -60.0) << "stage " << stage << " landing on " << land;
            worst = std::max(worst, leakDb);
        }
    }
    std::printf("%.0f Hz / %.0f Hz: in-band level %+.3f dB, worst alias %.1f dB\n", c.inRate, c.maxBW,
                20 * std::log10(amp / (1000.0 * std::sqrt(0.95))), worst);
}

INSTANTIATE_TEST_SUITE_P(Rates, DownconverterChain,
                         ::testing::Values(ChainCase{96000, 5000}, ChainCase{100000, 8000}, ChainCase{2e6, 10000},
                                           ChainCase{2e6, 3000}, ChainCase{2.4e6, 100000}));

TEST(Downconverter, CountsThroughThreeStagesAndSplitInvariance) {
    Down a(DownconverterUnit_Init()), b(DownconverterUnit_Init());
    for (auto *d : {a.get(), b.get()}) {
        DownconverterUnit_SetDataRate(d, 1e6, 30000);  // three stages
        DownconverterUnit_SetFrequency(d, 5000);
    }
    ASSERT_EQ(a->numDecStages, 3);
    // Processing mixes its input in place, so the second converter needs its own copy of the
    // noise.
    auto x = Noise(4096, 5), x2 = x;
    std::vector<double> ya(x.size()), yb(x.size());
    EXPECT_EQ(DownconverterUnit_ProcessDataLength(a.get(), 4096, x.data(), ya.data()), 512u);
    uint32_t n1 = DownconverterUnit_ProcessDataLength(b.get(), 1024, x2.data(), yb.data());
    // The second call starts at complex sample 1024, which is double 2048, and appends after the
    // n1 outputs already written. Three halvings turn 1024 + 3072 samples into 128 + 384 = 512
    // outputs.
    uint32_t n2 = DownconverterUnit_ProcessDataLength(b.get(), 3072, x2.data() + 2048, yb.data() + 2 * n1);
    ASSERT_EQ(n1 + n2, 512u);
    for (int i = 0; i < 1024; ++i) ASSERT_NEAR(ya[i], yb[i], 1e-12) << i;
    EXPECT_EQ(DownconverterUnit_ProcessDataLength(a.get(), 0, x.data(), ya.data()), 0u);
    EXPECT_EQ(DownconverterUnit_ProcessDataLength(a.get(), -5, x.data(), ya.data()), 0u);
}

}  // namespace
