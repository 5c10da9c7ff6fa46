// IQ playback against GNU Radio 3.10 (Debian's gnuradio; the test skips without
// it): the same generated recording demodulated by both, three tones in AM and in
// FM, their levels relative to the first compared. Both must also match the levels
// the signal was made with (AM depth, FM deviation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdr_test_util.h"
#include "support/command.h"
#include "support/tx/iq_tx.h"
#include "tarvik_sdr.h"

using namespace sdrtest;

namespace {

constexpr double kRate = 96000;

// A Python 3 that has GNU Radio: the one on the path, else Debian's own.
std::string GnuRadioPython() {
    for (const char *python : {"python3", "/usr/bin/python3"}) {
        const auto r = tsupport::RunCommand("{ " + std::string(python) + " -c 'import gnuradio.analog' && echo yes; }");
        if (r.code == 0 && r.out.find("yes") != std::string::npos) return python;
    }
    return "";
}

struct Tone {
    double f, level;  // AM: depth; FM: deviation (Hz)
};

// x(t) = A (1 + sum m_k cos(2 pi f_k t)) at +offset, or FM with deviation d_k per tone.
iqtx::Iq Signal(bool am, double offset, const std::vector<Tone> &tones, size_t n) {
    iqtx::Iq s(2 * n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double env = 1, dev = 0;
        for (const Tone &k : tones) {
            env += am ? k.level * std::cos(2 * M_PI * k.f * t) : 0.0;
            dev += am ? 0.0 : k.level * std::cos(2 * M_PI * k.f * t);
        }
        const double p = am ? 2 * M_PI * offset * t : phase;
        phase += 2 * M_PI * (offset + dev) / kRate;
        s[2 * i] = 6000 * env * std::cos(p);
        s[2 * i + 1] = 6000 * env * std::sin(p);
    }
    return s;
}

// Levels of the tones over one second (whole cycles of each), relative to the first, in dB.
std::vector<double> RelativeDb(const std::vector<int16_t> &x, double fs, const std::vector<Tone> &tones) {
    std::vector<double> db;
    const size_t begin = static_cast<size_t>(fs * 0.5), end = begin + static_cast<size_t>(fs);
    const double first = FitTone(x, begin, end, tones[0].f, fs).amplitude;
    for (const Tone &k : tones) db.push_back(20 * std::log10(FitTone(x, begin, end, k.f, fs).amplitude / first));
    return db;
}

struct Case {
    const char *name;
    bool am;
    double offset, half;  // Hz
    std::vector<Tone> tones;
};

class AgainstGnuRadio : public ::testing::TestWithParam<Case> {};

TEST_P(AgainstGnuRadio, ToneLevelsAgree) {
    const Case &c = GetParam();
    const std::string python = GnuRadioPython();
    if (python.empty()) GTEST_SKIP() << "GNU Radio 3.10 (Debian gnuradio) not installed";
    const std::string iq = TempPath(std::string(c.name) + "_gr.iq"), wav = TempPath(std::string(c.name) + "_gr.wav"),
                      ref = TempPath(std::string(c.name) + "_gr.f32");
    ASSERT_TRUE(iqtx::WriteFile(iq, Signal(c.am, c.offset, c.tones, static_cast<size_t>(kRate * 2)), 16));

    SetAgcParameters(0, 0, static_cast<uint32_t>(-100), 0, 0, 200);  // fixed gain
    std::remove(wav.c_str());
    const double low = (c.offset - c.half) / 1000, high = (c.offset + c.half) / 1000;
    ASSERT_GT(SetPlaybackFile(iq.c_str(), wav.c_str(), 16, 0, 0, 0, c.am ? 0 : 2, low, high, 0, 0, kRate), 0);
    ASSERT_TRUE(WaitForOutput());
    const auto ours = WavSamples(ReadBytes(wav));

    const auto run = tsupport::RunCommand(python + " " + TARVIK_SOURCE_DIR "/tests/unit/sdr/gnuradio_demod.py " + iq + " " +
                                          std::to_string(kRate) + (c.am ? " am " : " fm ") + std::to_string(c.offset) +
                                          " " + std::to_string(c.half) + " " + ref);
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<int16_t> theirs;
    const auto bytes = ReadBytes(ref);
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float v;
        std::memcpy(&v, bytes.data() + i, 4);
        theirs.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32767.0f, 32767.0f))));
    }
    for (const auto &p : {iq, wav, ref}) std::remove(p.c_str());
    ASSERT_GT(ours.size(), 44100u * 3 / 2);
    ASSERT_GT(theirs.size(), static_cast<size_t>(kRate / 4 * 3 / 2));

    const auto a = RelativeDb(ours, 44100, c.tones), b = RelativeDb(theirs, kRate / 4, c.tones);
    for (size_t k = 1; k < c.tones.size(); ++k) {
        const double made = 20 * std::log10(c.tones[k].level / c.tones[0].level);
        std::printf("%s %.0f Hz: made %+.2f dB, ours %+.2f dB, GNU Radio %+.2f dB\n", c.name, c.tones[k].f, made, a[k], b[k]);
        EXPECT_NEAR(a[k], b[k], 0.5) << c.tones[k].f;
        EXPECT_NEAR(b[k], made, 0.2) << c.tones[k].f;  // the reference itself
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AgainstGnuRadio,
    ::testing::Values(Case{"am", true, 12000, 5000, {{400, 0.3}, {1100, 0.2}, {2300, 0.1}}},
                      Case{"fm", false, -20000, 7500, {{1000, 3000}, {1500, 1500}, {2200, 750}}}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
