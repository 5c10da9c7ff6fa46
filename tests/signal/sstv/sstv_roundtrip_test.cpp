// Pictures sent by the test-side encoder (and by the library's own transmitter) come
// back through the library's receiver in their mode, in place, level and without
// slant; clock error and tuning offset are measured and corrected.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <vector>

#include "support/sstv_fixture.h"

namespace {

using sstvtest::Decode;
using sstvtest::Received;

struct Case {
    const char *mode;
    double minPsnr;  // dB, clean, after the per-channel level fit
};

// One mode of every colour scheme; the figures sit about 2 dB under those measured.
const Case kOnePerScheme[] = {
    {"Martin 1", 35},         {"Scottie 1", 38},       {"SC-2-180", 37.5},       {"Robot 36", 38.5},
    {"Robot 12 Color", 27.5}, {"Robot 24 Color", 31}, {"Robot 36 Color", 26.5}, {"Robot 72 Color", 31.5},
    {"PD90", 34},             {"P3", 31.5},            {"MP73", 27},             {"MR73", 29.5},
    {"AVT-90", 34.5},
};

class OnePerScheme : public ::testing::TestWithParam<Case> {};

TEST_P(OnePerScheme, TestEncoderSignalComesBackInItsMode) {
    const sstvtx::ModeSpec *mode = sstvtx::FindMode(GetParam().mode);
    ASSERT_NE(mode, nullptr);
    sstvtest::CheckTestEncoderRoundTrip(*mode, GetParam().minPsnr);
}

// The library's transmitter, lent the test card, heard by its receiver (four schemes
// here, every mode in the long tests).
TEST_P(OnePerScheme, LibraryTransmitterComesBackInItsMode) {
    const sstvtx::ModeSpec *mode = sstvtx::FindMode(GetParam().mode);
    ASSERT_NE(mode, nullptr);
    const std::string m = mode->name;
    if (m != "Martin 1" && m != "Robot 36 Color" && m != "PD90" && m != "MR73") GTEST_SKIP() << "in the long tests";
    sstvtest::CheckLibraryRoundTrip(*mode, GetParam().minPsnr - 1);
}

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    std::string n;
    for (const char *p = info.param.mode; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
    return n;
}

INSTANTIATE_TEST_SUITE_P(Sstv, OnePerScheme, ::testing::ValuesIn(kOnePerScheme), CaseName);

// Clock error of the sending sound card and a receiver tuned off: the skew is measured,
// the frequency offset found with the VIS, and the picture comes back straight.
struct Impairment {
    const char *name;
    double ppm, tune;
};
const Impairment kImpairments[] = {{"Fast500ppm", 500, 0}, {"Slow500ppm", -500, 0}, {"High100Hz", 0, 100}};

class Impaired : public ::testing::TestWithParam<Impairment> {};

TEST_P(Impaired, MartinOneIsCorrected) {
    const Impairment c = GetParam();
    const sstvtx::ModeSpec *mode = sstvtx::FindMode("Martin 1");
    sstvtest::ResetReceiver();
    const sstvtx::Image card = sstvtx::TestCard(mode->width, mode->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    o.clockPpm = c.ppm;
    o.tuneHz = c.tune;
    const auto got = Decode(sstvtest::Signal(*mode, card, o), {.autoSlant = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].modeIndex, 0);
    EXPECT_NEAR(got[0].autoSkew, 1.0 / (1.0 + c.ppm * 1e-6), 1e-4);
    EXPECT_NEAR(got[0].usedFreqOffset, -c.tune, 4.0);
    const sstvtx::Quality q = sstvtx::Compare(card, got[0].picture);
    EXPECT_GE(q.psnr, 25.0);
    sstvtest::ExpectInPlace(card, got[0].picture, mode->pixelMs);
}

INSTANTIATE_TEST_SUITE_P(Sstv, Impaired, ::testing::ValuesIn(kImpairments),
                         [](const auto &info) { return std::string(info.param.name); });

// Two pictures in a row, with noise: both are received, in order.
TEST(SstvReceiver, TwoPicturesInOneRecordingWithNoise) {
    sstvtest::ResetReceiver();
    const sstvtx::ModeSpec *a = sstvtx::FindMode("Robot 36"), *b = sstvtx::FindMode("Robot 8");
    const sstvtx::Image ca = sstvtx::TestCard(a->width, a->lines), cb = sstvtx::TestCard(b->width, b->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    std::vector<int16_t> s = sstvtest::Signal(*a, ca, o, 15, 7);
    const std::vector<int16_t> t = sstvtest::Signal(*b, cb, o, 15, 8);
    s.insert(s.end(), t.begin(), t.end());
    const auto got = Decode(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].modeIndex, GetVisCodeIndex(a->vis));
    EXPECT_EQ(got[1].modeIndex, GetVisCodeIndex(b->vis));
    EXPECT_GE(sstvtx::Compare(sstvtest::Expected(*a, ca), got[0].picture).psnr, 20);
    EXPECT_GE(sstvtx::Compare(sstvtest::Expected(*b, cb), got[1].picture).psnr, 18);
}

// Martin 3 sends 128 lines: the receiver finishes after them and hears the next VIS.
TEST(SstvReceiver, HalfRowModeFinishesAfterItsLines) {
    sstvtest::ResetReceiver();
    const sstvtx::ModeSpec *m3 = sstvtx::FindMode("Martin 3"), *r8 = sstvtx::FindMode("Robot 8");
    const sstvtx::Image c3 = sstvtx::TestCard(m3->width, m3->lines), c8 = sstvtx::TestCard(r8->width, r8->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    std::vector<int16_t> s = sstvtest::Signal(*m3, c3, o);
    const std::vector<int16_t> t = sstvtest::Signal(*r8, c8, o);
    s.insert(s.end(), t.begin(), t.end());
    const auto got = Decode(s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].modeIndex, 3);
    EXPECT_EQ(got[1].modeIndex, 10);
    // Each received row fills two bitmap rows.
    EXPECT_EQ(0, std::memcmp(&got[0].picture.rgb[100 * 320 * 3], &got[0].picture.rgb[101 * 320 * 3], 320 * 3));
    EXPECT_GE(sstvtx::Compare(c3, got[0].picture).psnr, 24);
}

// Noise alone, for two minutes: no picture starts and no VIS is taken.
TEST(SstvReceiver, NoiseStartsNoPicture) {
    sstvtest::ResetReceiver();
    tsupport::Noise noise(42);
    std::vector<float> s(static_cast<size_t>(120 * 44100));
    noise.AddRms(s, 0.25);
    const auto samples = tsupport::ToInt16(s);
    const auto got = Decode(samples);
    EXPECT_TRUE(got.empty());
    SstvStatus st{};
    GetSstvStatus(&st);
    EXPECT_EQ(st.sstvDecodeState, SSTV_STATE_LOOKING_FOR_VIS);
}

// A picture forced on noise is abandoned after the first fifth of its lines.
TEST(SstvReceiver, ForcedPictureOfNoiseIsAbandoned) {
    sstvtest::ResetReceiver();
    tsupport::Noise noise(43);
    std::vector<float> s(static_cast<size_t>(40 * 44100));
    noise.AddRms(s, 0.25);
    const auto got = Decode(tsupport::ToInt16(s), {.forceMode = 0});
    ASSERT_EQ(got.size(), 1u);
    std::printf("figure of merit %g\n", got[0].figureOfMerit);
    EXPECT_EQ(got[0].state, SSTV_STATE_NOISE_ABORT);
    EXPECT_GT(got[0].figureOfMerit, 0.15);
}

// A clean picture at 0 dB SNR (in 3 kHz) is still received, in its mode.
TEST(SstvReceiver, MartinOneAtZeroDb) {
    sstvtest::ResetReceiver();
    const sstvtx::ModeSpec *mode = sstvtx::FindMode("Martin 1");
    const sstvtx::Image card = sstvtx::TestCard(mode->width, mode->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    const auto got = Decode(sstvtest::Signal(*mode, card, o, 0.0, 5), {.autoSlant = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].modeIndex, 0);
    EXPECT_EQ(got[0].state, SSTV_STATE_IMAGE_FINISHED);
    // 24.2 dB measured with the smoothing across lines, 19.4 without (the independent
    // decoder: 18.4 dB).
    EXPECT_GE(sstvtx::Compare(card, got[0].picture).psnr, 22.0);
}

// VIS headers at -6 dB SNR (3 kHz), read by correlating each bit's tones: every one
// is heard (8- and 16-bit codes), none is taken for another code.
TEST(SstvReceiver, VisHeadersAtMinusSixDb) {
    int heard = 0, wrong = 0;
    const int codes[] = {44, 60, 99, 8, 113, 0x2523, 0x8A23, 68, 14, 55, 36, 115, 0x2923, 0x2C23};
    const int n = static_cast<int>(std::size(codes));
    for (int k = 0; k < n; ++k) {
        sstvtest::ResetReceiver();
        SstvAutoReceive(0);
        ChangeSstvMode(10);  // Robot 8: a code none of the headers sends
        sstvtx::Options o;
        o.leadSeconds = 0.2;
        o.tailSeconds = 1.2;
        auto s = sstvtx::EncodeVis(codes[k], o);
        tsupport::Noise(200 + k).Add(s, -6, 3000, 44100);
        const auto pcm = tsupport::ToInt16(s);
        SstvProcessSamples(static_cast<uint32_t>(pcm.size()), pcm.data());
        SstvStatus st{};
        GetSstvStatus(&st);
        if (GetVisCodeIndex(st.visCode) == GetVisCodeIndex(codes[k])) ++heard;
        else if (st.visCode != 2) ++wrong;
        else std::printf("code %d not heard\n", codes[k]);
    }
    std::printf("%d of %d heard at -6 dB\n", heard, n);
    EXPECT_EQ(heard, n);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
