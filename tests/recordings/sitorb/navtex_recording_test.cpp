// A real NAVTEX recording (11,025 Hz raw 16-bit, clean, tones about 915 and
// 1085 Hz), decoded to its known text: converted to the decoder's 44,100 Hz by the
// library's resampler and fed directly, and handed in whole at 11,025 Hz through
// the family's recording path as a host would.
#include <gtest/gtest.h>

#include "support/recordings.h"
#include "support/text.h"
#include "support/command.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace {

// The recording lives beside the project, not in it.
const std::string kFile = tsupport::RecordingPath("navtex/navtex_clean_11025.s16le.raw");
const char *kText = "NOW IS THE TIME FOR ALL GOOD MEN TO COME TO THE AID OF THEIR COUNTRY.";

// Returns false only when the file can't be opened; an empty file gives true with no samples, and
// an odd last byte is dropped by the division.
bool ReadRaw(const std::string &path, std::vector<int16_t> &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    out.resize(bytes.size() / 2);
    // Low byte first. The unsigned casts stop sign extension: bytes 80 01 (hex) give 0x0180 = 384,
    // while a sign-extended 0x80 would set all the high bits and give -128.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return true;
}

bool Load(std::vector<int16_t> &audio) { return ReadRaw(kFile, audio); }

// Also called before audio is fed, with the result thrown away, so text left in the decoder by an
// earlier test can't satisfy the search.
std::string Drain(int decoder) { return tsupport::ReadAllText(decoder); }

// 11,025 -> 44,100 Hz through the library's fractional resampler.
std::vector<float> To44100(const std::vector<int16_t> &in) {
    constexpr int kBlock = 11025;
    // Input rate over output rate, 0.25 here, so a full block of 11,025 samples grows to 44,100;
    // outBlock has two more places for rounding.
    const double ratio = 11025.0 / 44100.0;
    // One unit serves all the blocks, so the conversion runs on across block edges instead of
    // starting afresh at each.
    RESAMPLER_UNIT *unit = FractionalResamplerUnit_Init(kBlock);
    std::vector<double> block(kBlock), outBlock(static_cast<size_t>(kBlock / ratio) + 2);
    std::vector<float> out;
    for (size_t pos = 0; pos < in.size(); pos += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - pos));
        for (int i = 0; i < n; i++) block[i] = in[pos + i];
        // The call reports how many samples it wrote, and only those are appended; the rest of
        // outBlock may hold values from the block before.
        const int m = FractionalResamplerUnit_ResampleRealLength(unit, n, block.data(), outBlock.data(), ratio);
        out.insert(out.end(), outBlock.begin(), outBlock.begin() + m);
    }
    // Releases what the unit holds; the unit itself is freed after it, so the order matters.
    FractionalResamplerUnit_FreeMemory(unit);
    std::free(unit);
    return out;
}

TEST(NavtexRecording, DecodesItsText) {
    std::vector<int16_t> audio;
    if (!Load(audio)) GTEST_SKIP() << "recording not found: " << kFile;
    const std::vector<float> x = To44100(audio);
    InitSitorBStuff(1);
    SetSitorBCenterFrequency(0, 0, 30, 0, 1000.0);
    Drain(0);
    for (size_t pos = 0; pos < x.size(); pos += 44100)
        new_sitorb_decode(0, x.data() + pos, static_cast<int>(std::min<size_t>(44100, x.size() - pos)));
    // Decoded with the higher tone as the 1 (B) condition (inverted = 0).
    const std::string text = Drain(0);
    // A search, not an equality, so characters decoded before or after the message don't fail the
    // test.
    EXPECT_NE(text.find(kText), std::string::npos) << text;
}

TEST(NavtexRecording, HandedInThroughTheFamily) {
    std::vector<int16_t> audio;
    if (!Load(audio)) GTEST_SKIP() << "recording not found: " << kFile;
    ASSERT_EQ(CreateSitorBBackgroundThread(0, 4, 1), 0);
    SetSitorBCenterFrequency(0, 0, 30, 0, 1000.0);
    Drain(2);
    ASSERT_EQ(DecodeSitorBAudio(static_cast<int>(audio.size()), audio.data(), 11025, 2, 1700000000L), 0);
    int total = 0, done = 0;
    unsigned char st[7];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text += Drain(2);
        // A total of 0 alone could be read before any work was counted, so the loop also waits for
        // done to rise above 0. The deadline ends the wait if the worker stalls.
        ASSERT_EQ(GetSitorBStatus(2, &total, &done, st), 0);
    } while (!(total == 0 && done > 0) && std::chrono::steady_clock::now() < deadline);
    // Takes text written between the loop's last drain and its status call.
    text += Drain(2);
    EXPECT_EQ(total, 0);
    // Progress is counted in samples at 44,100 Hz, four for each one handed in at 11,025 Hz.
    EXPECT_EQ(done, static_cast<int>(audio.size()) * 4);
    EXPECT_NE(text.find(kText), std::string::npos) << text;
    EXPECT_EQ(QuitSitorBStuff(), 0);
}

}  // namespace

namespace {

// The host tool prints the recording's text.
TEST(NavtexRecording, HostToolPrintsTheText) {
    std::vector<int16_t> audio;
    const std::string &path = kFile;
    if (!Load(audio)) GTEST_SKIP() << "recording not found: " << kFile;
    // The raw file has no header, so the rate and sample format are given as options.
    const auto r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode sitorb " + path +
                                         " --rate 11025 --format s16");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string &out = r.out;
    EXPECT_EQ(out, std::string(kText) + "\n");
}

}  // namespace
