// KiwiSDR output: block counts by rate, byte order, flush, refusals, channel
// isolation, the callback's silence after the ring, and playback through the
// virtual WAV recording output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/kiwisdr_internal.h"
#include "platform/audio_queue.h"
#include "support/audio_measure.h"
#include "support/wav.h"
#include "tarvik_audio.h"
#include "tarvik_sound.h"

namespace {

std::vector<uint8_t> BigEndianSine(double f, double rate, int n, double a = 8000) {
    std::vector<uint8_t> b(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(a * std::sin(2 * M_PI * f * i / rate))));
        b[2 * i] = static_cast<uint8_t>(v >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(v);
    }
    return b;
}

int OutputPosition(const char *name) {
    uint32_t info[6];
    char n[1001];
    int position = 0;
    for (uint32_t i = 0; GetSoundDeviceInfo(i, info, n) == 0; ++i) {
        if (info[2] == 0) continue;
        if (std::strcmp(n, name) == 0) return position;
        ++position;
    }
    return -1;
}

// Pulls one callback buffer of the channel without a device.
std::vector<int16_t> Pull(int channel) {
    std::vector<int16_t> data(11025, 0x1111);
    AQBuffer b{};
    b.audioData = data.data();
    b.audioDataBytesCapacity = 22050;
    MyOutputCallbackKiwiSdr(kiwisdr::ChannelRecord(channel), nullptr, &b);
    EXPECT_EQ(b.audioDataByteSize, 22050u);
    return data;
}

class Kiwi : public ::testing::Test {
protected:
    void SetUp() override {
        AQResetSettings();
        AQUseRealDevices(false);
        BuildSoundDeviceList();
        InitKiwiSdrSoundOutput();
        nullOut = OutputPosition("Tarvik virtual null output");
        ASSERT_GE(nullOut, 0);
    }
    // A ring without a running queue, so the test drives the callback itself.
    void Ring(int channel) {
        ASSERT_EQ(StartSoundOutputKiwiSdr(nullOut, channel, 1.0), 0);
        ASSERT_EQ(StopSoundOutputKiwiSdr(channel), 0);
    }
    int nullOut = -1;
};

TEST_F(Kiwi, RefusalsAndFlushBeforeStart) {
    auto b = BigEndianSine(1000, 12000, 100);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(100, b.data(), 12000, 31), -1);  // no ring yet
    EXPECT_EQ(OutputSoundBlockKiwiSdr(-999, nullptr, 0, 30), 0);       // flush of a channel never started
    EXPECT_EQ(OutputSoundBlockKiwiSdr(100, b.data(), 12000, 32), -1);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(100, b.data(), 12000, -1), -1);
    EXPECT_EQ(StartSoundOutputKiwiSdr(nullOut, 32, 1.0), -1);
    EXPECT_EQ(StopSoundOutputKiwiSdr(99), -1);
    EXPECT_EQ(StopSoundOutputKiwiSdr(5), 0);  // not running
    Ring(0);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(100, b.data(), 3999, 0), -1);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(-5, b.data(), 12000, 0), -1);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(100, nullptr, 12000, 0), -1);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(0, b.data(), 12000, 0), 0);
}

TEST_F(Kiwi, CountsByRateKeepTheToneAndTheHostBytes) {
    struct Case {
        uint32_t rate;
        int n;
    } cases[] = {{12000, 12000}, {8000, 8000}, {20250, 20250}, {48000, 48000}, {12000, 300000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        Ring(1);
        auto b = BigEndianSine(1000, c.rate, c.n);
        const auto copy = b;
        const int got = OutputSoundBlockKiwiSdr(c.n, b.data(), c.rate, 1);
        EXPECT_NEAR(got, c.n * 44100.0 / c.rate, 3);
        EXPECT_EQ(b, copy);  // the host's bytes are not swapped in place
        EXPECT_EQ(GetKiwiSdrQueuedSamples(1), got);
        std::vector<double> x;
        while (GetKiwiSdrQueuedSamples(1) > 0) {
            auto p = Pull(1);
            x.insert(x.end(), p.begin(), p.end());
        }
        std::vector<double> mid(x.begin() + 200, x.begin() + got - 200);
        EXPECT_NEAR(tsupport::CrossingFrequency(mid, 44100), 1000, 0.05);
        EXPECT_NEAR(tsupport::Rms(mid), 8000 / std::sqrt(2.0), 40);
    }
}

TEST_F(Kiwi, ByteOrderChannelsAndSilenceAfterTheRing) {
    Ring(2);
    Ring(3);
    // 0x01 0x02 is 258; at 44,100 Hz nothing is resampled away
    std::vector<uint8_t> b;
    for (int i = 0; i < 2000; ++i) {
        b.push_back(0x01);
        b.push_back(0x02);
    }
    const int got = OutputSoundBlockKiwiSdr(2000, b.data(), 44100, 2);
    EXPECT_NEAR(got, 2000, 1);
    EXPECT_EQ(GetKiwiSdrQueuedSamples(3), 0);  // the other channel is untouched
    auto p = Pull(2);
    EXPECT_NEAR(p[1000], 258, 1);
    for (int i = got; i < 11025; ++i) ASSERT_EQ(p[i], 0) << i;  // short ring: silence after it
    // flush drops what is queued
    OutputSoundBlockKiwiSdr(2000, b.data(), 44100, 2);
    EXPECT_EQ(OutputSoundBlockKiwiSdr(-999, nullptr, 0, 2), 0);
    EXPECT_EQ(GetKiwiSdrQueuedSamples(2), 0);
}

TEST_F(Kiwi, PlaysThroughTheRecordingOutputAndRestartsCleanly) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("tarvik_kiwi_" + std::to_string(getpid()) + ".wav")).string();
    AQSetVirtualOutputFile(path.c_str());
    AQSetVirtualPace(AQPace::kRealTime);
    AQSetVirtualOutputLimit(4 * 44100);
    const int wavOut = OutputPosition("Tarvik virtual WAV recording output");
    ASSERT_GE(wavOut, 0);
    ASSERT_EQ(StartSoundOutputKiwiSdr(wavOut, 4, 1.0), 0);
    ASSERT_EQ(StartSoundOutputKiwiSdr(wavOut, 4, 1.0), 0);  // start while running: stopped first
    auto half = BigEndianSine(700, 12000, 3000);
    EXPECT_NEAR(OutputSoundBlockKiwiSdr(3000, half.data(), 12000, 4), 11025, 2);  // a quarter second
    EXPECT_EQ(SetSoundOutputVolumeKiwiSdr(4, 0.5), 0);  // the volume is a gain on what is played
    EXPECT_EQ(SetSoundOutputVolumeKiwiSdr(40, 0.5), -1);
    // (waits are long enough for a starved machine; they end as soon as the state is reached)
    for (int i = 0; i < 4000 && GetKiwiSdrQueuedSamples(4) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // the tone plays behind the silent buffers the queue started with: wait until the
    // recording holds four buffers and the tone's first samples of the fifth (the
    // resampler's delay puts a few zeros before the tone)
    for (int i = 0; i < 6000; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) >= 44 + 2u * (4 * 11025 + 1000) && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(StopSoundOutputKiwiSdr(4), 0);
    tsupport::WavData wav;
    ASSERT_TRUE(tsupport::ReadWav(path, wav));
    std::vector<double> x(wav.samples.begin(), wav.samples.end());
    size_t first = 0;
    while (first < x.size() && x[first] == 0) ++first;
    ASSERT_LT(first + 11025, x.size() + 1);
    std::vector<double> tone(x.begin() + first + 200, x.begin() + first + 10800);
    EXPECT_NEAR(tsupport::CrossingFrequency(tone, 44100), 700, 0.1);
    EXPECT_NEAR(tsupport::Rms(tone), 0.5 * 8000 / std::sqrt(2.0), 40);
    std::filesystem::remove(path);
}

}  // namespace
