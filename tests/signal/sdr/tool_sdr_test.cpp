// The SDR subcommands of the tool on generated recordings: play iq to a WAV in each
// mode, the waterfall and NDB pictures, and their errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "support/command.h"
#include "support/tx/iq_tx.h"
#include "../../unit/sdr/sdr_test_util.h"

using namespace sdrtest;

namespace {

std::string Tool() { return TARVIK_TOOL_PATH; }

// Width and height from a PNG's signature and IHDR chunk.
bool PngSize(const std::string &path, unsigned &w, unsigned &h) {
    const auto b = ReadBytes(path);
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b.size() < 24 || !std::equal(sig, sig + 8, b.begin()) || std::string(b.begin() + 12, b.begin() + 16) != "IHDR")
        return false;
    auto be = [&](size_t i) { return static_cast<unsigned>(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]); };
    w = be(16), h = be(20);
    return true;
}

TEST(ToolPlayIq, EachModeToWav) {
    const std::string iq = TempPath("tool.iq"), wav = TempPath("tool.wav");
    const double rate = 96000;
    const size_t n = 96000;
    // Stations: AM at centre + 30 kHz, FM at - 20 kHz, a USB tone 1 kHz above 7 kHz
    // and an LSB tone 1 kHz below -30 kHz; the centre is 7.1 MHz.
    auto s = iqtx::Add(iqtx::Am(30000, 1000, 0.5, rate, n, 5000), iqtx::Fm(-20000, 1000, 3000, rate, n, 5000));
    s = iqtx::Add(s, iqtx::Carrier(8000, rate, n, 3000));
    s = iqtx::Add(s, iqtx::Carrier(-31000, rate, n, 3000));
    ASSERT_TRUE(iqtx::WriteFile(iq, s, 16));
    struct Case {
        const char *mode;
        double freq;
    } cases[] = {{"am", 7130000}, {"fm", 7080000}, {"usb", 7107000}, {"lsb", 7070000}};
    for (const Case &c : cases) {
        const auto r = tsupport::RunCommand(Tool() + " play iq " + iq + " --rate 96000 --centre 7100000 --mode " +
                                            c.mode + " --freq " + std::to_string(c.freq) + " -o " + wav);
        ASSERT_EQ(r.code, 0) << c.mode << r.err;
        auto audio = WavSamples(ReadBytes(wav));
        ASSERT_GT(audio.size(), 30000u) << c.mode;
        EXPECT_NEAR(PeakFrequency(audio, audio.size() / 2, audio.size() - 1000, 900, 1100, 44100), 1000, 1) << c.mode;
        EXPECT_GT(FitTone(audio, audio.size() / 2, audio.size() - 1000, 1000, 44100).snrDb, 20) << c.mode;
        // sox as an independent meter of the second half of the WAV, where it is installed.
        // (sox prints its figures on stderr.)
        const auto sox = tsupport::RunCommand("command -v sox >/dev/null && sox " + wav + " -n trim 0.6 stat");
        if (sox.code != 0) {
            std::printf("sox not found: the independent meter is skipped\n");
            continue;
        }
        const size_t at = sox.err.find("Rough   frequency:");
        ASSERT_NE(at, std::string::npos) << sox.err;
        EXPECT_NEAR(std::stod(sox.err.substr(at + 18)), 1000, 15) << c.mode << sox.err;
    }
    const auto bad = tsupport::RunCommand(Tool() + " play iq " + iq + " --rate 96000 --mode xm -o " + wav);
    EXPECT_EQ(bad.code, 2);
    const auto off = tsupport::RunCommand(Tool() + " play iq " + iq + " --rate 96000 --freq 60000 -o " + wav);
    EXPECT_EQ(off.code, 2);
    const auto missing = tsupport::RunCommand(Tool() + " play iq " + iq + ".none --rate 96000 -o " + wav);
    EXPECT_EQ(missing.code, 1);
    const auto norate = tsupport::RunCommand(Tool() + " play iq " + iq + " -o " + wav);
    EXPECT_EQ(norate.code, 2);
    std::remove(iq.c_str());
    std::remove(wav.c_str());
}

TEST(ToolWaterfall, WritesALabelledPicture) {
    const std::string iq = TempPath("wf_tool.iq"), png = TempPath("wf_tool.png");
    ASSERT_TRUE(iqtx::WriteFile(iq, iqtx::Fm(5000, 2, 8000, 48000, 48000, 8000), 24));
    const auto r = tsupport::RunCommand(Tool() + " waterfall " + iq +
                                        " --rate 48000 --bits 24 --fft 1024 --width 400 --height 40 -o " + png);
    ASSERT_EQ(r.code, 0) << r.err;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(PngSize(png, w, h));
    EXPECT_GT(w, 400u);  // the picture and its axes
    EXPECT_GT(h, 40u);
    EXPECT_EQ(tsupport::RunCommand(Tool() + " waterfall " + iq + " --rate 48000 --fft 1000 -o " + png).code, 2);
    std::remove(iq.c_str());
    std::remove(png.c_str());
}

TEST(ToolNdb, BeaconView) {
    const std::string iq = TempPath("ndb_tool.iq"), png = TempPath("ndb_tool.png");
    // 8 kS/s centred on 300 kHz, a beacon keyed "AB" at 302.5 kHz.
    auto s = iqtx::Keyed(2500, iqtx::MorseKeys("AB"), 0.1, 0.01, 8000, 6000);
    iqtx::AddNoise(s, 30, 3);
    ASSERT_TRUE(iqtx::WriteFile(iq, s, 16));
    const auto r = tsupport::RunCommand(Tool() + " ndb " + iq +
                                        " --rate 8000 --centre 300000 --beacon 302500 --block 400 --width 200 -o " + png);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("bin 6656"), std::string::npos) << r.err;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(PngSize(png, w, h));
    EXPECT_GT(w, 200u);
    const auto off = tsupport::RunCommand(Tool() + " ndb " + iq + " --rate 8000 --centre 300000 --beacon 310000 -o " + png);
    EXPECT_EQ(off.code, 1);
    std::remove(iq.c_str());
    std::remove(png.c_str());
}

}  // namespace
