// Slow sweeps (CTest label "long"): every mode both ways, impairments, ten minutes of
// noise, and the noise sweep whose figures the README gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/sstv_fixture.h"

namespace {

std::string Name(const ::testing::TestParamInfo<int> &info) {
    std::string n;
    for (const char *p = sstvtx::Modes()[static_cast<size_t>(info.param)].name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
    return n + "_" + std::to_string(info.param);
}

// Clean PSNR floors by layout (the figures measured, less about 2 dB).
double Floor(const sstvtx::ModeSpec &m) {
    switch (m.layout) {
    case sstvtx::Layout::kRobot12: return 19;
    case sstvtx::Layout::kRobot24:
    case sstvtx::Layout::kRobot36: return 21;
    case sstvtx::Layout::kRobot72: return 23;
    default: return 23;
    }
}

class EveryMode : public ::testing::TestWithParam<int> {};

TEST_P(EveryMode, TestEncoder) {
    const sstvtx::ModeSpec &m = sstvtx::Modes()[static_cast<size_t>(GetParam())];
    // Short modes (Martin 4: 29 s) and the 640-wide PD modes measure the line period
    // less exactly: 1.5 px here.
    sstvtest::CheckTestEncoderRoundTrip(m, Floor(m), 1.5);
}

TEST_P(EveryMode, LibraryTransmitter) {
    const sstvtx::ModeSpec &m = sstvtx::Modes()[static_cast<size_t>(GetParam())];
    sstvtest::CheckLibraryRoundTrip(m, Floor(m) - 2, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Sstv, EveryMode, ::testing::Range(0, 45), Name);

// Martin 1 with a tuning offset below the band and with both impairments at once.
TEST(SstvLong, MoreImpairments) {
    const std::pair<double, double> cases[] = {{0, -100}, {-300, 40}, {500, -100}, {-500, 100}};
    for (auto [ppm, tune] : cases) {
        SCOPED_TRACE(std::to_string(ppm) + " ppm " + std::to_string(tune) + " Hz");
        const sstvtx::ModeSpec *mode = sstvtx::FindMode("Martin 1");
        sstvtest::ResetReceiver();
        const sstvtx::Image card = sstvtx::TestCard(mode->width, mode->lines);
        sstvtx::Options o;
        o.tailSeconds = 2;
        o.clockPpm = ppm;
        o.tuneHz = tune;
        const auto got = sstvtest::Decode(sstvtest::Signal(*mode, card, o), {.autoSlant = true});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NEAR(got[0].autoSkew, 1.0 / (1.0 + ppm * 1e-6), 1e-4);
        EXPECT_NEAR(got[0].usedFreqOffset, -tune, 4.0);
        EXPECT_GE(sstvtx::Compare(card, got[0].picture).psnr, 24.0);
        sstvtest::ExpectInPlace(card, got[0].picture, mode->pixelMs);
    }
}

TEST(SstvLong, TenMinutesOfNoiseStartNoPicture) {
    for (uint64_t seed : {11u, 12u}) {
        sstvtest::ResetReceiver();
        tsupport::Noise noise(seed);
        std::vector<float> s(static_cast<size_t>(300 * 44100));  // twice five minutes
        noise.AddRms(s, 0.25);
        EXPECT_TRUE(sstvtest::Decode(tsupport::ToInt16(s)).empty()) << seed;
    }
}

// PSNR of Martin 1, Scottie 1, PD90 and Robot 36 Color against SNR (3 kHz), and the
// share of VIS headers heard at -6 dB.
TEST(SstvLong, NoiseSweep) {
    const char *modes[] = {"Martin 1", "Martin 2", "Scottie 1", "Scottie 2", "Scottie DX", "Robot 36 Color",
                           "Robot 72 Color", "PD90", "PD120"};
    const double snrs[] = {1000, 20, 10, 5, 0};
    std::printf("%-16s", "SNR (3 kHz)");
    for (double snr : snrs) {
        if (snr > 999) std::printf("  %8s", "clean");
        else std::printf("  %5.0f dB", snr);
    }
    std::printf("\n");
    for (const char *name : modes) {
        const sstvtx::ModeSpec *m = sstvtx::FindMode(name);
        const sstvtx::Image card = sstvtx::TestCard(m->width, m->lines);
        std::printf("%-16s", name);
        for (double snr : snrs) {
            sstvtest::ResetReceiver();
            sstvtx::Options o;
            o.tailSeconds = 2;
            const auto got = sstvtest::Decode(sstvtest::Signal(*m, card, o, snr, 9), {.autoSlant = true});
            if (got.empty()) {
                std::printf("  %8s", "-");
                continue;
            }
            std::printf("  %8.1f", sstvtx::Compare(card, got[0].picture).psnr);
        }
        std::printf("\n");
    }
    for (double snr : {-3.0, -6.0, -9.0}) {
        int heard = 0;
        for (uint64_t seed = 1; seed <= 20; ++seed) {
            sstvtest::ResetReceiver();
            SstvAutoReceive(0);
            ChangeSstvMode(5);
            sstvtx::Options o;
            o.leadSeconds = 0.2;
            o.tailSeconds = 1.2;
            tsupport::Noise noise(seed);
            auto s = sstvtx::EncodeVis(44, o);
            noise.Add(s, snr, 3000, 44100);
            const auto pcm = tsupport::ToInt16(s);
            SstvProcessSamples(static_cast<uint32_t>(pcm.size()), pcm.data());
            SstvStatus st{};
            GetSstvStatus(&st);
            heard += st.visCode == 44;
        }
        std::printf("VIS at %+.0f dB: %d of 20 heard\n", snr, heard);
    }
}

}  // namespace
