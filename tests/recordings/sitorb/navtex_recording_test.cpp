// A real NAVTEX recording (11,025 Hz raw 16-bit, clean, centre about 1000 Hz),
// converted to the decoder's 44,100 Hz and decoded to its known text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/resample_sinc.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace {

const char *kFile = TARVIK_SOURCE_DIR "/tests/recordings/sitorb/data/navtex_clean_11025.s16le.raw";
const char *kShared = TARVIK_SOURCE_DIR "/../shared/recordings/navtex/navtex_clean_11025.s16le.raw";

bool ReadRaw(const char *path, std::vector<float> &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        const int16_t v = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                               (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        out[i] = v;
    }
    return true;
}

std::string DecodeAt44100(const std::vector<float> &audio11025, int inverted) {
    const std::vector<float> audio = tsupport::ResampleSinc(audio11025, 11025.0, 44100.0);
    InitSitorBStuff(1);
    SetSitorBCenterFrequency(inverted, 0, 30, 0, 1000.0);
    char drop[4096];
    while (ReadAcarsDecodeText(drop, 4095, 0) > 0) {
    }
    for (size_t pos = 0; pos < audio.size(); pos += 44100) {
        const int n = static_cast<int>(std::min<size_t>(44100, audio.size() - pos));
        new_sitorb_decode(0, audio.data() + pos, n);
    }
    std::string text;
    char buf[65537];
    int n;
    while ((n = ReadAcarsDecodeText(buf, 65536, 0)) > 0) text.append(buf, n);
    return text;
}

TEST(NavtexRecording, DecodesItsText) {
    std::vector<float> audio;
    if (!ReadRaw(kFile, audio) && !ReadRaw(kShared, audio)) GTEST_SKIP() << "recording not found: " << kFile;
    const std::string text = DecodeAt44100(audio, 0);
    std::printf("decoded: [%s]\n", text.c_str());
    EXPECT_NE(text.find("NOW IS THE TIME FOR ALL GOOD MEN TO COME TO THE AID OF THEIR COUNTRY."), std::string::npos)
        << text;
    const std::string inv = DecodeAt44100(audio, 1);
    std::printf("inverted: [%s]\n", inv.c_str());
}

}  // namespace
