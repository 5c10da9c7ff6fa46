// `tarvik decode` on files and options that are outside what it was made for: tiny
// files at odd rates, non-finite samples, numbers that are not numbers, more channels
// than decoders. Each gives a clear refusal or a sound decode, never a crash.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/signal.h"
#include "support/wav.h"

namespace {

namespace enc = tsupport::dsc;

tsupport::CommandResult Tarvik(const std::string &arguments, const std::string &prefix = "") {
    return tsupport::RunCommand(prefix + std::string(TARVIK_TOOL_PATH) + " " + arguments);
}

std::string TempPath(const std::string &name) {
    return ::testing::TempDir() + "/" + std::to_string(getpid()) + "_rel_" + name;
}

// A WAV of 32-bit float samples, interleaved over `channels`.
std::string WriteFloatWav(const std::string &name, const std::vector<float> &s, int rate, int channels = 1) {
    const std::string path = TempPath(name);
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(s.size() * 4);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(3);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 4));
    u16(static_cast<uint16_t>(channels * 4));
    u16(32);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(bytes));
    return path;
}

std::vector<float> DscCallAt1700() {
    auto call = enc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10});
    std::vector<float> s;
    tsupport::AppendSilence(s, 44100);
    auto keyed = enc::Key(enc::Bits(enc::Transmission(call), 200), 1700.0, 44100.0, 0.3);
    s.insert(s.end(), keyed.begin(), keyed.end());
    tsupport::AppendSilence(s, 22050);
    tsupport::Noise(5).Add(s, 10.0, 3000.0, 44100.0);
    return s;
}

const char *kCallFields = "Self MMSI: 005030001 - Australia";

// The tool's address space is capped where the sanitizers do not need it all, so a
// buffer sized from the rate ratio instead of the input fails instead of passing.
std::string MemoryCap() {
#if defined(__SANITIZE_ADDRESS__)
    return "";
#else
    return "ulimit -v 4000000; ";  // 4 GB
#endif
}

TEST(ToolReliability, TinyFilesAtOddRatesAreRefusedOrDecodedInLittleMemory) {
    // Ten samples each: before, 3 Hz asked for 11.8 GB and 1 Hz for 35 GB (abort).
    struct Row {
        int rate;
        int code;
    } rows[] = {{1, 1}, {3, 1}, {10, 3}, {100, 3}, {4410, 3}, {192000, 3}};  // 3: nothing decoded
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        tsupport::WavData w;
        w.sampleRate = row.rate;
        w.channels = 1;
        w.samples.assign(10, 1000);
        const std::string path = TempPath("tiny_" + std::to_string(row.rate) + ".wav");
        ASSERT_TRUE(tsupport::WriteWav(path, w));
        for (const char *decoder : {"dsc", "sitorb", "acars"}) {
            SCOPED_TRACE(decoder);
            auto r = Tarvik(std::string("decode ") + decoder + " " + path, MemoryCap());
            // ACARS takes 12,500 Hz: 3 Hz is still within the converter's 1:10,000.
            const int code = row.rate == 3 && std::string(decoder) == "acars" ? 3 : row.code;
            EXPECT_EQ(r.code, code) << r.err;
            if (code == 1) {
                EXPECT_NE(r.err.find("cannot convert"), std::string::npos) << r.err;
            }
        }
    }
}

TEST(ToolReliability, NonFiniteSamplesReadAsSilence) {
    // One bad sample in the first second, before the call: before, the centre search
    // reported "centre 21.5 Hz (found)" and nothing was decoded.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        auto s = DscCallAt1700();
        s[20000] = bad;
        auto r = Tarvik("decode dsc " + WriteFloatWav("nonfinite.wav", s, 44100));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(kCallFields), std::string::npos) << r.out << r.err;
        const size_t at = r.err.find("centre ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NEAR(std::atof(r.err.c_str() + at + 7), 1700.0, 10.0) << r.err;
    }
}

TEST(ToolReliability, NumbersThatAreNotWholeOrFiniteAreUsageErrors) {
    tsupport::WavData w;
    w.sampleRate = 8000;
    w.channels = 2;
    w.samples.assign(16000, 0);
    const std::string wav = TempPath("two.wav");
    ASSERT_TRUE(tsupport::WriteWav(wav, w));
    const std::string raw = TempPath("raw.s16");
    std::ofstream(raw, std::ios::binary).write(std::string(16000, '\0').data(), 16000);
    struct Row {
        std::string arguments;
        int code;
        const char *message;
    } rows[] = {
        {raw + " --rate nan", 2, "--rate"},
        {raw + " --rate inf", 2, "--rate"},
        {raw + " --rate 8000 --channels nan", 2, "bad --channels 'nan'"},
        {raw + " --rate 8000 --channels 1.5", 2, "bad --channels '1.5'"},
        {raw + " --rate 8000 --channel nan", 2, "bad --channel 'nan'"},
        {wav + " --channel nan", 2, "bad --channel 'nan'"},
        {wav + " --channel 1.5", 2, "bad --channel '1.5'"},
        {wav + " --channel -1", 2, "bad --channel '-1'"},
        {wav + " --channel 1e300", 2, "bad --channel '1e300'"},
        {wav + " --channel 2", 1, "--channel 2 is not one of them"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arguments);
        auto r = Tarvik("decode dsc " + row.arguments);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(ToolReliability, MoreChannelsThanDecodersAreRefusedBeforeDecoding) {
    // Before, 32 channels were decoded and then the run stopped with exit 2.
    for (int channels : {33, 40}) {
        SCOPED_TRACE(channels);
        std::vector<float> s(static_cast<size_t>(channels) * 8000, 0.0f);
        const std::string path = WriteFloatWav("many.wav", s, 8000, channels);
        auto r = Tarvik("decode dsc " + path + " --all-channels");
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("--all-channels decodes at most 32"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // From a later first decoder, fewer fit.
        auto later = Tarvik("decode dsc " + path + " --all-channels --decoder 30");
        EXPECT_EQ(later.code, 2) << later.err;
        EXPECT_NE(later.err.find("at most 2 from decoder 30"), std::string::npos) << later.err;
    }
    // 32 channels are still all decoded, one decoder each (silence: nothing found, 3).
    std::vector<float> s(32 * 8000, 0.0f);
    auto r = Tarvik("decode dsc " + WriteFloatWav("32.wav", s, 8000, 32) + " --all-channels --quiet");
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.out.find("== channel 31"), std::string::npos) << r.out;
}

}  // namespace
