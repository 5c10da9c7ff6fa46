// The picture discriminator: steady tones read within a level (3.1 Hz) in every setting, a
// frequency step lands at the same sample whichever setting reads it (the picture does
// not move when the measured SNR changes the setting), the measured SNR follows the
// noise, and a change of setting in the middle of a tone leaves no glitch.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decoders/sstv/sstv_picture_fm.h"
#include "support/tx/signal.h"

namespace {

// A continuous-phase tone at hz[n] per sample, amplitude 10000.
std::vector<float> Tones(const std::vector<double> &hz) {
    std::vector<float> s(hz.size());
    double phase = 0;
    for (size_t n = 0; n < hz.size(); ++n) {
        s[n] = static_cast<float>(10000 * std::sin(phase));
        phase = std::fmod(phase + 2 * M_PI * hz[n] / 44100, 2 * M_PI);
    }
    return s;
}

std::vector<double> Read(sstv::PictureFm &fm, const std::vector<float> &s) {
    std::vector<double> out(s.size());
    for (size_t n = 0; n < s.size(); ++n) out[n] = fm.Step(s[n]);
    return out;
}

TEST(PictureFm, SteadyTonesInEverySetting) {
    for (int profile = 0; profile < sstv::PictureFm::kProfiles; ++profile)
        for (double hz : {1500.0, 1733.0, 1900.0, 2100.0, 2300.0}) {
            sstv::PictureFm fm;
            ASSERT_TRUE(fm.Configure(0.4576));
            fm.Force(profile);
            fm.Reset();
            const auto out = Read(fm, Tones(std::vector<double>(20000, hz)));
            for (size_t n = 2000; n < out.size(); n += 97)
                ASSERT_NEAR(out[n], hz, 3.0) << "setting " << profile << " at " << n;
        }
}

// The sample at which the output crosses the middle of a 1500 -> 2300 Hz step.
double Crossing(const std::vector<double> &out, size_t from) {
    for (size_t n = from; n + 1 < out.size(); ++n)
        if (out[n] < 1900 && out[n + 1] >= 1900) return n + (1900 - out[n]) / (out[n + 1] - out[n]);
    return -1;
}

TEST(PictureFm, EverySettingHasTheSameDelay) {
    for (double pixelMs : {0.19, 0.4576, 1.08}) {
        std::vector<double> hz(12000, 1500);
        for (size_t n = 6000; n < hz.size(); ++n) hz[n] = 2300;
        const auto s = Tones(hz);
        for (int profile = 0; profile < sstv::PictureFm::kProfiles; ++profile) {
            sstv::PictureFm fm;
            ASSERT_TRUE(fm.Configure(pixelMs));
            fm.Force(profile);
            fm.Reset();
            const double at = Crossing(Read(fm, s), 4000);
            EXPECT_NEAR(at, 6000 + sstv::PictureFm::Delay(), 2.0) << "setting " << profile << ", pixel " << pixelMs;
        }
    }
}

TEST(PictureFm, MeasuredSnrFollowsTheNoiseAndChoosesTheSetting) {
    struct Case {
        double snr;
        int profile;
        double within;  // dB
    };
    for (const Case c : {Case{40, 0, 3}, Case{20, 1, 3}, Case{10, 2, 3}, Case{0, 2, 3}, Case{-6, 3, 4}}) {
        std::vector<double> hz(44100 * 3);
        for (size_t n = 0; n < hz.size(); ++n) hz[n] = 1500 + 800 * ((n / 2000) % 2);  // bars, as a picture
        std::vector<float> s = Tones(hz);
        tsupport::Noise(5).Add(s, c.snr, 3000, 44100);
        sstv::PictureFm fm;
        ASSERT_TRUE(fm.Configure(0.4576));
        Read(fm, s);
        EXPECT_NEAR(fm.SnrDb(), c.snr, c.within);
        EXPECT_EQ(fm.Profile(), c.profile) << c.snr << " dB";
    }
}

TEST(PictureFm, ChangeOfSettingLeavesNoGlitch) {
    // Noise first (the weakest setting), then a clean steady tone: the setting changes
    // while the tone is read, and every value after the noise has left the window is
    // the tone's.
    std::vector<float> s(44100, 0.0f);
    tsupport::Noise(3).AddRms(s, 3000);
    const std::vector<float> tone = Tones(std::vector<double>(44100, 2000));
    s.insert(s.end(), tone.begin(), tone.end());
    sstv::PictureFm fm;
    ASSERT_TRUE(fm.Configure(0.4576));
    const auto out = Read(fm, s);
    EXPECT_EQ(fm.Profile(), 0);
    for (size_t n = 44100 + 2 * sstv::PictureFm::Delay() + 200; n < out.size(); ++n)
        ASSERT_NEAR(out[n], 2000, 2.0) << n;
}

}  // namespace
