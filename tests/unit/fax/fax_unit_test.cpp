// The facsimile decoder's stages and exported functions, through the synchronous pass
// the shared thread runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "frame/clock.h"
#include "support/tx/fax_tx.h"
#include "support/tx/signal.h"
#include "tarvik_fax.h"
#include "unit/fax/fax_test_util.h"

namespace {

using faxtest::Alternation;
using faxtest::Pcm;
using faxtest::Tone;

// The mean pixel value of the last of `lines` lines of a steady tone.
double SteadyLevel(double hz, int type, int invert) {
    fax::LineDemod demod;
    fax::DemodSettings s;
    s.type = type;
    s.invert = invert != 0;
    std::vector<int16_t> pcm = Pcm(Tone(hz, 1.5));
    float px[fax::kLinePixels];
    for (int l = 0; l < 3; ++l) EXPECT_TRUE(demod.Process(pcm.data() + l * 22050, 22050, s, px));
    double sum = 0;
    for (int i = 100; i < fax::kLinePixels; ++i) sum += px[i];
    return sum / (fax::kLinePixels - 100);
}

TEST(FaxLevels, ToneToGreyTable) {
    struct Case {
        double hz;
        int type, invert;
        double level;  // 0..1
    };
    const Case cases[] = {
        {1500, fax::kGrey, 0, 0.0},      {2300, fax::kGrey, 0, 1.0},      {1900, fax::kGrey, 0, 0.5},
        {1500, fax::kGrey, 1, 1.0},      {2300, fax::kGrey, 1, 0.0},      {1700, fax::kTwoLevel, 0, 0.0},
        {1800, fax::kTwoLevel, 0, 1.0},  {2100, fax::kTwoLevel, 1, 0.0},  {1600, fax::kTwoLevel, 1, 1.0},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(SteadyLevel(c.hz, c.type, c.invert), c.level, 2.0 / 255) << c.hz << " Hz type " << c.type << " inv " << c.invert;
}

TEST(FaxLevels, AptAmplitudeAgainstTheTrackedWhite) {
    // 2400 Hz AM at two lines a second: the first half of each line at full
    // amplitude, the second at a quarter. The white level follows the full part.
    fax::LineDemod demod;
    fax::DemodSettings s;
    s.type = fax::kApt;
    std::vector<int16_t> pcm(22050 * 8);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double a = (i % 22050) < 11025 ? 20000.0 : 5000.0;
        pcm[i] = static_cast<int16_t>(std::lround(a * std::sin(2 * M_PI * 2400 * static_cast<double>(i) / 44100)));
    }
    float px[fax::kLinePixels];
    for (int l = 0; l < 8; ++l) ASSERT_TRUE(demod.Process(pcm.data() + l * 22050, 22050, s, px));
    double full = 0, quarter = 0;
    for (int i = 100; i < 800; ++i) full += px[i];
    for (int i = 1000; i < 1700; ++i) quarter += px[i];
    EXPECT_NEAR(full / 700, 1.0, 0.05);
    EXPECT_NEAR(quarter / 700, 0.25, 0.05);
}

// Under noise the summed lag products of a steady tone point at the tone, not towards
// the mixer's 1917 Hz (the noise's own lag product is taken off): black and white keep
// their frequencies at 0 dB in 3 kHz, where they were pulled 20 % towards mid grey.
TEST(FaxLevels, NoiseDoesNotPullTheFrequencyToMidGrey) {
    for (double hz : {1500.0, 1700.0, 2100.0, 2300.0}) {
        std::vector<float> sig = Tone(hz, 2.0);
        tsupport::Noise(11).Add(sig, 0, 3000, 44100);
        const std::vector<int16_t> pcm = faxtest::PcmLevelled(sig);
        fax::LineDemod demod;
        fax::DemodSettings s;
        s.type = fax::kGrey;
        float px[fax::kLinePixels];
        std::complex<double> sum = 0;
        for (int l = 0; l < 4; ++l) {
            ASSERT_TRUE(demod.Process(pcm.data() + l * 22050, 22050, s, px));
            if (l == 0) continue;
            for (int i = 0; i < fax::kLinePixels; ++i) sum += std::complex<double>(demod.PixelLag()[2 * i], demod.PixelLag()[2 * i + 1]);
        }
        const double measured = std::arg(sum) * 44100 / (2 * M_PI) / 2 + 44100.0 / 23;
        EXPECT_NEAR(measured, hz, 12) << hz << " Hz, low-pass " << demod.LowPassHz() << " Hz";
    }
}

TEST(FaxLevels, ShortLineIsNotDemodulated) {
    fax::LineDemod demod;
    std::vector<int16_t> pcm(10049, 0);
    float px[fax::kLinePixels];
    EXPECT_FALSE(demod.Process(pcm.data(), 10049, {}, px));
}

TEST(FaxLevels, NewIqLengthStartsFromEmptySums) {
    // A steady 2000 Hz tone; the moving sums change length between lines. Stale
    // products left in the sums would bias I and Q for good.
    fax::LineDemod demod;
    fax::DemodSettings s;
    s.type = fax::kGrey;
    std::vector<int16_t> pcm = Pcm(Tone(2000, 3.0));
    float px[fax::kLinePixels];
    const int lengths[] = {24, 58, 12, 24, 40, 16};
    for (int l = 0; l < 6; ++l) {
        s.iqLength = lengths[l];
        ASSERT_TRUE(demod.Process(pcm.data() + l * 22050, 22050, s, px));
        double sum = 0;
        for (int i = 200; i < fax::kLinePixels; ++i) sum += px[i];
        EXPECT_NEAR(sum / (fax::kLinePixels - 200), 500.0 / 800, 0.01) << "length " << lengths[l];
    }
}

TEST(FaxTones, ClassesOverFrequenciesAndRates) {
    struct Case {
        double hz;
        int cls;
    };
    const Case cases[] = {{300, fax::kStart576}, {675, fax::kStart288}, {450, fax::kStop},
                          {550, fax::kNoTone},   {200, fax::kNoTone},   {850, fax::kNoTone}};
    for (int lpm : {60, 90, 120, 240}) {
        const int n = fax::SamplesPerLine(lpm);
        for (const Case &c : cases) {
            if (c.hz * 2 >= fax::kLinePixels * lpm / 60.0) continue;  // above the pixel domain's limit
            fax::LineDemod demod;
            fax::DemodSettings s;
            s.type = fax::kGrey;
            std::vector<int16_t> pcm = Pcm(Alternation(c.hz, 3.0 * n / 44100));
            float px[fax::kLinePixels];
            int cls = -1;
            for (int l = 0; l < 3; ++l) {
                demod.Process(pcm.data() + static_cast<size_t>(l) * n, n, s, px);
                cls = fax::ClassifyLine(px, fax::kLinePixels * lpm / 60.0);
            }
            EXPECT_EQ(cls, c.cls) << c.hz << " Hz at " << lpm << " lpm";
        }
    }
}

TEST(FaxTones, ChartLinesAreNoToneAtAnyRate) {
    // Every row of the test chart (bars, squares, strokes, wedge), as pixel values, at
    // each line rate: the squares' harmonics must not read as a start or stop tone.
    const faxtx::Chart chart = faxtx::TestChart(fax::kLinePixels, 200);
    for (int lpm : {60, 90, 120, 240})
        for (int y = 0; y < chart.height; ++y) {
            float px[fax::kLinePixels];
            for (int x = 0; x < fax::kLinePixels; ++x) px[x] = chart.At(x, y) / 255.0f;
            EXPECT_EQ(fax::ClassifyLine(px, fax::kLinePixels * lpm / 60.0), fax::kNoTone) << "row " << y << " at " << lpm;
        }
}

TEST(FaxTones, SilenceAndSteadyToneAreNoTone) {
    float flat[fax::kLinePixels];
    std::fill(flat, flat + fax::kLinePixels, 0.5f);
    double peak = 0;
    EXPECT_EQ(fax::ClassifyLine(flat, 3620, &peak), fax::kNoTone);
    EXPECT_LT(peak, 1.0);
}

// The tracker under noise: each tone at -6 dB in 3 kHz (seeded) is reported from its
// second line on, and noisy chart and phasing lines, and noise alone, are never a tone.
TEST(FaxTones, TrackerHearsTonesUnderNoiseAndNothingElse) {
    auto classes = [](std::vector<float> sig, double snrDb, uint64_t seed, int lines) {
        tsupport::Noise(seed).Add(sig, snrDb, 3000, 44100);
        const std::vector<int16_t> pcm = faxtest::PcmLevelled(sig);
        fax::LineDemod demod;
        fax::DemodSettings s;
        s.type = fax::kGrey;
        fax::ToneTracker tracker;
        float px[fax::kLinePixels];
        std::vector<int> out;
        for (int l = 0; l < lines && static_cast<size_t>(l + 1) * 22050 <= pcm.size(); ++l) {
            demod.Process(pcm.data() + static_cast<size_t>(l) * 22050, 22050, s, px);
            out.push_back(tracker.Line(px, 3620));
        }
        return out;
    };
    const struct {
        double hz;
        int cls;
    } tones[] = {{300, fax::kStart576}, {675, fax::kStart288}, {450, fax::kStop}};
    for (const auto &t : tones)
        for (uint64_t seed : {1u, 3u}) {
            // Two lines of black, then the tone: lines 2 and 3 hold its first whole lines.
            std::vector<float> sig = Tone(1500, 1.0);
            const std::vector<float> tone = Alternation(t.hz, 5.0);
            sig.insert(sig.end(), tone.begin(), tone.end());
            const std::vector<int> c = classes(sig, -6, seed, 10);
            for (size_t l = 4; l < c.size(); ++l) EXPECT_EQ(c[l], t.cls) << t.hz << " Hz, seed " << seed << ", line " << l;
        }
    faxtx::Options o;
    o.ioc = 576;
    o.startSeconds = 0;  // phasing and chart only
    o.phasingLines = 20;
    o.stopSeconds = 0;
    o.blackSeconds = 0;
    o.leadSeconds = 0;
    const std::vector<float> chart = faxtx::Transmit(faxtx::TestChart(fax::kLinePixels, 100), o);
    for (double snr : {4.0, -8.0})
        for (int c : classes(chart, snr, 7, 400)) EXPECT_EQ(c, fax::kNoTone) << "chart at " << snr << " dB";
    std::vector<float> quiet(44100 * 20, 0.0f);
    tsupport::Noise(9).AddRms(quiet, 0.25);
    for (int c : classes(quiet, 200, 0, 400)) EXPECT_EQ(c, fax::kNoTone) << "noise alone";
}

// Start and stop in automatic mode, line by line.
TEST(FaxStartStop, FifthToneLineStartsAndFifthStopLineEnds) {
    faxtest::Fresh();
    SetWallClockForTesting(1700000000);
    SetFaxSettings(0, fax::kGrey, 0, 1, 0, 1.0);
    std::vector<float> sig = Tone(1500, 2.0);                      // 4 lines black
    const std::vector<float> start = Alternation(300, 5.0);        // 10 lines
    const std::vector<float> grey = Tone(1900, 10.0);              // 20 lines
    const std::vector<float> stop = Alternation(450, 5.0);         // 10 lines
    sig.insert(sig.end(), start.begin(), start.end());
    sig.insert(sig.end(), grey.begin(), grey.end());
    sig.insert(sig.end(), stop.begin(), stop.end());
    const std::vector<float> tail = Tone(1500, 2.0);
    sig.insert(sig.end(), tail.begin(), tail.end());
    std::vector<TarvikFaxStatus> lines;
    std::vector<int64_t> starts, saves;
    faxtest::Run(Pcm(sig), 44100, [&](const TarvikFaxStatus &s) {
        lines.push_back(s);
        starts.push_back(GetFaxStartTime(nullptr));
        saves.push_back(GetFaxSavedReadyTime(nullptr));
    });
    ASSERT_EQ(lines.size(), 48u);
    // Lines 5..14 carry the start tone (1-based), 35..44 the stop tone.
    for (int l = 1; l <= 48; ++l) {
        const TarvikFaxStatus &s = lines[static_cast<size_t>(l - 1)];
        const bool receiving = l >= 9 && l < 39;
        EXPECT_EQ(s.receiving, receiving ? 1 : 0) << "line " << l;
        EXPECT_EQ(starts[static_cast<size_t>(l - 1)], l == 9 ? 1700000000 : 0) << "line " << l;
        EXPECT_EQ(saves[static_cast<size_t>(l - 1)], l == 39 ? 1700000000 : 0) << "line " << l;
    }
    EXPECT_EQ(lines.back().startIoc, 576);
    EXPECT_EQ(lines.back().startLine, 9);
    EXPECT_EQ(lines.back().stopLine, 39);
    EXPECT_EQ(GetFaxLineCount(), 39 - 9);  // lines 10..39: the starting line itself is not stored
    SetWallClockForTesting(-1);
}

TEST(FaxStartStop, FourToneLinesStartNothingAndManualModeOnlyReports) {
    for (int autoMode : {1, 0}) {
        faxtest::Fresh();
        SetFaxSettings(0, fax::kGrey, 0, autoMode, 0, 1.0);
        std::vector<float> sig = Tone(1500, 1.0);
        const std::vector<float> tone = Alternation(675, autoMode ? 2.0 : 5.0);
        sig.insert(sig.end(), tone.begin(), tone.end());
        const std::vector<float> tail = Tone(1500, 1.0);
        sig.insert(sig.end(), tail.begin(), tail.end());
        bool sawStartMessage = false;
        faxtest::Run(Pcm(sig), 44100, [&](const TarvikFaxStatus &s) {
            EXPECT_EQ(s.receiving, 0);
            char msg[256];
            GetFaxMessage(msg);
            sawStartMessage |= std::strcmp(msg, "Start of Fax") == 0;
        });
        EXPECT_EQ(GetFaxStartTime(nullptr), 0);
        EXPECT_EQ(GetFaxLineCount(), 0);
        EXPECT_TRUE(sawStartMessage) << "auto " << autoMode;
    }
}

TEST(FaxStartStop, SixtyLinesPerMinuteStartsAndStops) {
    faxtest::Fresh();
    SetLPM(60);
    SetFaxSettings(0, fax::kGrey, 0, 1, 0, 1.0);
    std::vector<float> sig = Alternation(300, 6.0);
    const std::vector<float> grey = Tone(1900, 4.0), stop = Alternation(450, 6.0);
    sig.insert(sig.end(), grey.begin(), grey.end());
    sig.insert(sig.end(), stop.begin(), stop.end());
    TarvikFaxStatus last{};
    faxtest::Run(Pcm(sig), 44100, [&](const TarvikFaxStatus &s) { last = s; });
    EXPECT_EQ(last.samplesPerLine, 44100);
    EXPECT_EQ(last.startLine, 5);
    EXPECT_EQ(last.stopLine, 15);
}

TEST(FaxSettings, LinesPerMinuteAndAptRange) {
    struct Lpm {
        int asked, used, samples;
    };
    for (const Lpm &c : {Lpm{60, 60, 44100}, Lpm{90, 90, 29400}, Lpm{120, 120, 22050}, Lpm{240, 240, 11025},
                         Lpm{100, 120, 22050}, Lpm{-5, 120, 22050}}) {
        SetLPM(c.asked);
        TarvikFaxStatus s;
        ASSERT_EQ(TarvikGetFaxStatus(&s), 0);
        EXPECT_EQ(s.linesPerMinute, c.used);
        EXPECT_EQ(s.samplesPerLine, c.samples);
    }
    SetLPM(120);
    EXPECT_EQ(SetAptSatelliteRange(1000.0), 852);
    EXPECT_EQ(SetAptSatelliteRange(-3.0), 999);
    EXPECT_EQ(SetAptSatelliteRange(6000.0), 264);
    EXPECT_EQ(SetAptSatelliteRange(0.0), 999);
    EXPECT_EQ(SetAptSatelliteRange(0.0 / 0.0), 999);
    EXPECT_EQ(TarvikGetFaxStatus(nullptr), -1);
}

// Drawing: offset, slant (clamped), the end of the stream, refused bitmaps.
TEST(FaxDrawing, OffsetSlantAndEndOfStream) {
    faxtest::Fresh();
    SetFaxSettings(0, fax::kGrey, 0, 0, 1, 1.0);
    // Three lines of a ramp 1500..2300 Hz across the line, free-running.
    std::vector<float> sig;
    double phase = 0;
    for (int l = 0; l < 4; ++l)
        for (int i = 0; i < 22050; ++i) {
            const double f = 1500 + 800.0 * i / 22050;
            sig.push_back(static_cast<float>(0.5 * std::sin(phase)));
            phase += 2 * M_PI * f / 44100;
        }
    faxtest::Run(Pcm(sig));
    ASSERT_EQ(GetFaxLineCount(), 4);
    const uint8_t *stream = fax::FaxStreamForTesting();
    std::vector<uint8_t> bitmap(static_cast<size_t>(fax::kLinePixels) * 4 * fax::kBitmapRows, 0);
    const int bpr = fax::kLinePixels * 4;
    EXPECT_EQ(SetFaxBitmap(bitmap.data(), bpr, 3), -1);
    EXPECT_EQ(SetFaxBitmap(bitmap.data(), 100, 4), -1);
    ASSERT_EQ(SetFaxBitmap(bitmap.data(), bpr, 4), 0);
    auto pixel = [&](int x, int y) {
        uint32_t v;
        std::memcpy(&v, &bitmap[static_cast<size_t>(y) * bpr + static_cast<size_t>(x) * 4], 4);
        return v;
    };
    struct Case {
        int offset;
        double slant, used;
    };
    for (const Case &c : {Case{0, 1.0, 1.0}, Case{500, 1.1, 1.1}, Case{37, 1.5, 1.2}, Case{-10, 0.5, 0.8}}) {
        std::fill(bitmap.begin(), bitmap.end(), 0);
        SetFaxSettings(c.offset, fax::kGrey, 0, 0, 1, c.slant);
        UpdateFaxImage();
        const int offset = std::max(0, c.offset);
        for (int y : {0, 1, 2}) {
            for (int x : {0, 7, 900, 1809}) {
                const double p = offset + (y * 1810.0 + x) * c.used;
                const uint32_t want = p < 4 * 1810 ? (0xFF000000u | stream[static_cast<int>(p)] * 0x010101u) : 0u;
                EXPECT_EQ(pixel(x, y), want) << "offset " << c.offset << " slant " << c.slant << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(pixel(0, 5), 0u);  // nothing drawn beyond the stream's end
    }
    // The ramp: dark on the left of a line, light on the right.
    EXPECT_LT(stream[1810 + 100], 40);
    EXPECT_GT(stream[1810 + 1700], 215);
    SetFaxBitmap(nullptr, 0, 0);
}

TEST(FaxStream, DeleteBeginningLinesMovesWhatItCounts) {
    faxtest::Fresh();
    SetFaxSettings(0, fax::kGrey, 0, 0, 1, 1.0);
    // Ten lines, each a different steady level.
    std::vector<float> sig;
    double phase = 0;
    for (int l = 0; l < 10; ++l)
        for (int i = 0; i < 22050; ++i) {
            sig.push_back(static_cast<float>(0.5 * std::sin(phase)));
            phase += 2 * M_PI * (1500 + 80.0 * l) / 44100;
        }
    faxtest::Run(Pcm(sig));
    const uint8_t *s = fax::FaxStreamForTesting();
    const uint8_t line7 = s[7 * 1810 + 1000];
    ASSERT_EQ(GetFaxLineCount(), 10);
    FaxDeleteBeginningLines(7);
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    EXPECT_EQ(st.lineCount, 3);
    EXPECT_EQ(st.pixelsIndex, 3 * 1810);
    EXPECT_EQ(s[1000], line7);
    EXPECT_EQ(s[3 * 1810 + 5], 255);  // what moved away is white
    FaxDeleteBeginningLines(1000);    // more than there are
    TarvikGetFaxStatus(&st);
    EXPECT_EQ(st.lineCount, 0);
    EXPECT_EQ(st.pixelsIndex, 0);
}

TEST(FaxStream, SaturatesWithoutOverrun) {
    faxtest::Fresh();
    SetLPM(240);
    SetFaxSettings(0, fax::kGrey, 0, 0, 1, 1.0);
    // The stream nearly full: ten more lines run past its end and the line limit.
    fax::SetStreamIndexForTesting(9999999 - 5 * 1810, 3985);
    const std::vector<int16_t> pcm = Pcm(Tone(2300, 10 * 0.25));
    faxtest::Run(pcm);
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    EXPECT_EQ(st.pixelsIndex, 9999999);
    EXPECT_EQ(st.lineCount, 3990);
    EXPECT_EQ(st.linesDecoded, 10);
    EXPECT_GE(fax::FaxStreamForTesting()[9999999], 240);  // the last byte keeps being overwritten
}

TEST(FaxBlock, HandInProgressAndRefusals) {
    faxtest::Fresh();
    EXPECT_EQ(StillDecodingFaxBlock(), 0.0);
    const std::vector<int16_t> pcm = Pcm(Tone(1900, 2.3));  // 4 whole lines and a part
    ASSERT_EQ(FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, 44100), 0);
    EXPECT_EQ(StillDecodingFaxBlock(), 1.0);
    EXPECT_EQ(FaxDecodeBlock(10, pcm.data(), 0, 3999), -1);  // refused, the block stays
    EXPECT_EQ(FaxDecodeBlock(10, nullptr, 0, 44100), -1);
    EXPECT_EQ(StillDecodingFaxBlock(), 1.0);
    faxmorse::RunPass();
    EXPECT_NEAR(StillDecodingFaxBlock(), 22050.0 * 1000 / pcm.size(), 1e-9);
    while (faxmorse::RunPass() != faxmorse::PassKind::kNone) {
    }
    EXPECT_EQ(StillDecodingFaxBlock(), 0.0);
    TarvikFaxStatus st;
    TarvikGetFaxStatus(&st);
    EXPECT_EQ(st.linesDecoded, 4);  // the partial line is dropped
    // Other rates are converted: 2.3 s at 11,025 and 8,000 Hz also make four lines.
    for (uint32_t rate : {11025u, 8000u}) {
        faxtest::Fresh();
        std::vector<int16_t> slow = Pcm(Tone(1900, 2.3, rate));
        ASSERT_EQ(faxtest::Run(slow, rate), 4) << rate;
    }
    faxtest::Fresh();
    ASSERT_EQ(FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, 44100), 0);
    StopFaxDecodeBlock();
    EXPECT_EQ(StillDecodingFaxBlock(), 0.0);
    EXPECT_EQ(faxmorse::RunPass(), faxmorse::PassKind::kNone);
}

TEST(FaxHelpers, WindowIsAlwaysFilled) {
    for (int64_t n : {1, 16, 1024}) {
        for (int round = 0; round < 2; ++round) {  // the same length twice, into fresh arrays
            std::vector<double> w(static_cast<size_t>(n), -7.0);
            ASSERT_EQ(BuildNewWindowCoeffs(n, w.data()), 0);
            for (int64_t i = 0; i < n; ++i)
                EXPECT_NEAR(w[static_cast<size_t>(i)], n == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2 * M_PI * i / n), 1e-12);
        }
    }
    double w[4];
    EXPECT_EQ(BuildNewWindowCoeffs(0, w), -1);
    EXPECT_EQ(BuildNewWindowCoeffs(4, nullptr), -1);
}

TEST(FaxHelpers, FftMatchesTheDft) {
    for (int n : {2, 8, 64, 1024}) {
        for (int sign : {1, -1}) {
            std::vector<double> data(2 * static_cast<size_t>(n) + 1);
            std::vector<std::complex<double>> x(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                x[static_cast<size_t>(i)] = {std::sin(0.3 * i + 1) + 0.1 * i, std::cos(1.7 * i)};
                data[1 + 2 * static_cast<size_t>(i)] = x[static_cast<size_t>(i)].real();
                data[2 + 2 * static_cast<size_t>(i)] = x[static_cast<size_t>(i)].imag();
            }
            fft(data.data(), n, sign);
            for (int k = 0; k < n; ++k) {
                std::complex<double> want = 0;
                for (int j = 0; j < n; ++j) want += x[static_cast<size_t>(j)] * std::polar(1.0, sign * 2 * M_PI * j * k / n);
                EXPECT_NEAR(data[1 + 2 * static_cast<size_t>(k)], want.real(), 1e-9 * n);
                EXPECT_NEAR(data[2 + 2 * static_cast<size_t>(k)], want.imag(), 1e-9 * n);
            }
        }
    }
    std::vector<double> data(13, 3.0);
    fft(data.data(), 6, 1);  // not a power of two: untouched
    for (double v : data) EXPECT_EQ(v, 3.0);
}

TEST(FaxHelpers, ToneSurveyAndSpectrumTakeAnyCount) {
    const std::vector<int16_t> pcm = Pcm(Tone(1000, 0.01));
    EXPECT_EQ(FaxToneDetection(static_cast<int>(pcm.size()), pcm.data()), 0);  // fewer than 2048: zero-padded
    EXPECT_EQ(FaxToneDetection(-4, nullptr), 0);
    faxtest::Fresh();
    faxtest::Run(Pcm(Tone(1900, 1.0)));  // the display FFT exists once samples went through
    std::vector<double> out(8193 + 1, 1e9);
    EXPECT_EQ(GetFaxSpectrum(1000000, 0, 5000, 0, 100, out.data()), 0);  // points clamped to 8192
    EXPECT_EQ(GetFaxSpectrum(100, 0, 5000, 0, 100, nullptr), -1);
}

}  // namespace

namespace {

// Lines of any shape: a pulse centre inside the line or none, never a far-off value
// (which the unwrapping against the previous line would chase).
TEST(FaxPhasing, PulseCentreStaysInTheLineForAnyShape) {
    std::mt19937 rng(5);
    std::vector<float> line(fax::kLinePixels);
    fax::PhasingFinder finder;
    for (int l = 0; l < 400; ++l) {
        // Runs of random levels and lengths: steps, spikes, plateaus, ramps.
        for (int i = 0; i < fax::kLinePixels;) {
            const int run = 1 + static_cast<int>(rng() % 120);
            const float a = static_cast<float>(rng() % 256) / 255.0f, b = (rng() % 2) ? a : static_cast<float>(rng() % 256) / 255.0f;
            for (int k = 0; k < run && i < fax::kLinePixels; ++k, ++i) line[static_cast<size_t>(i)] = a + (b - a) * k / run;
        }
        const double c = fax::PhasingFinder::PulseCentre(line.data());
        EXPECT_TRUE(c == -1 || (c >= 0 && c < fax::kLinePixels)) << "line " << l << ": " << c;
        finder.Line(line.data(), l);
    }
    // White at the line's start and again a little later, and a comb of 6-pixel bars
    // over the second half: the level at the strongest window lies below half, where
    // the crossing's interpolation once divided by almost nothing (a centre of 2e11
    // pixels, which took the unwrapping seconds to chase). The centre stays near the
    // white at the start.
    std::fill(line.begin(), line.end(), 0.0f);
    for (int i = 0; i <= 44; ++i) line[static_cast<size_t>(i)] = 1.0f;
    for (int i = 72; i <= 100; ++i) line[static_cast<size_t>(i)] = 1.0f;
    for (int i = 1006; i < fax::kLinePixels; ++i) line[static_cast<size_t>(i)] = ((i - 1006) / 6) % 2 == 0 ? 1.0f : 0.0f;
    const double c = fax::PhasingFinder::PulseCentre(line.data());
    const double fromStart = std::min(std::fabs(c - 22), fax::kLinePixels - std::fabs(c - 22));
    EXPECT_TRUE(c == -1 || (c >= 0 && c < fax::kLinePixels && fromStart <= 46)) << c;
    const fax::PhasingResult &r = finder.Result();
    if (r.lines > 0) {
        EXPECT_TRUE(std::isfinite(r.offset) && std::isfinite(r.slant));
    }
}

}  // namespace
