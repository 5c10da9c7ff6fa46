// Real radiosonde recordings: the V41 audio through the host hand-in and the
// radiosonde thread, and the Mark2 bits and bytes through the character assembler
// and the frame parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "signal/radiosonde/sonde_fixture.h"
#include "support/recordings.h"
#include "support/wav.h"
#include "tarvik_sonde.h"

namespace {

// The recording of this family beside the project (or under TARVIK_RECORDINGS).
std::string RecordingPath(const char *name) { return tsupport::RecordingPath(std::string("radiosonde/") + name); }

#define NEED(path, name)                                                         \
    const std::string path = RecordingPath(name);                                \
    if (path.empty()) GTEST_SKIP() << "recording " << name << " not found (set TARVIK_RECORDINGS)";

TEST(SondeRecordings, V41GroundRecordingThroughHandInAndThread) {
    NEED(path, "v41_ground_4800.wav");
    tsupport::WavData wav;
    ASSERT_TRUE(tsupport::ReadWav(path, wav));
    ASSERT_EQ(wav.sampleRate, 4800);
    sondetest::Fresh();
    SetLocation(52.2, 21.0, 100.0);
    SetRadiosondeType(RADIOSONDE_V41);
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    ASSERT_EQ(CreateRadiosondeBackgroundThread(nullptr), 0);
    // The host hands the file in at its own rate, then a second of silence so the
    // thread's last pass (22,001 samples or more) takes the end of it.
    ASSERT_EQ(ProcessRadiosondeSamples(static_cast<uint32_t>(wav.samples.size()), wav.samples.data(), 4800), 0);
    std::vector<int16_t> silence(48000, 0);
    ASSERT_EQ(ProcessRadiosondeSamples(static_cast<uint32_t>(silence.size()), silence.data(), 48000), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (soundinputBuffer.Available() >= 22001 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QuitRadiosondeStuff();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<SondeFrameRecord> got = sondetest::Records();
    int good = 0, fixes = 0;
    for (const auto &r : got) {
        if (r.crc != 1) continue;
        ++good;
        EXPECT_STREQ(r.id, "S1640290");
        if (!r.hasFix) continue;
        ++fixes;
        EXPECT_NEAR(r.latitude, 52.2189, 0.0005);
        EXPECT_NEAR(r.longitude, 20.9838, 0.0005);
        EXPECT_GE(r.altitude, 143.0);
        EXPECT_LE(r.altitude, 153.0);
        // 2025-06-09 was a Monday: GPS week 2370.
        EXPECT_EQ(r.gpsWeek, 2370);
        EXPECT_EQ(r.weekday, 1);
        EXPECT_EQ(r.hour, 4);
        EXPECT_TRUE(r.minute == 41 || r.minute == 42) << r.minute;
    }
    std::printf("V41 recording: %zu frames, %d with good checks, %d fixes\n", got.size(), good, fixes);
    EXPECT_GE(good, 32);
    EXPECT_GE(fixes, 30);
    std::string text = sondetest::Text();
    EXPECT_NE(text.find("S1640290 "), std::string::npos);
}

std::vector<std::string> Lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

struct Mark2Outcome {
    int good, bad;
    std::vector<SondeFrameRecord> records;
};

void ExpectFirstGpsFrame(const std::vector<SondeFrameRecord> &records) {
    ASSERT_FALSE(records.empty());
    const SondeFrameRecord &r = records.front();
    EXPECT_STREQ(r.id, "ec64");
    EXPECT_EQ(r.frame, 1495);
    EXPECT_EQ(r.timeOfWeek, 429143995);
    EXPECT_NEAR(r.latitude, 46.765376, 8e-6);
    EXPECT_NEAR(r.longitude, -100.767395, 8e-6);
    EXPECT_NEAR(r.altitude, 1834.30, 0.01);
}

TEST(SondeRecordings, Mark2BitsGiveElevenGoodAndThreeBad) {
    NEED(path, "mark2_9600_8n1.bits.txt");
    sondetest::Fresh();
    Mark2ResetGoodBadPackets();
    std::vector<std::string> bursts = Lines(path);
    EXPECT_EQ(bursts.size(), 14u);
    for (const auto &burst : bursts) {
        ProcessBits(1, 20);  // idle line between bursts
        for (char c : burst)
            if (c == '0' || c == '1') ProcessBit(c - '0');
        ProcessBits(1, 40);  // the line goes idle: a frame cut short ends here, counted bad
    }
    EXPECT_EQ(GetMark2GoodPackets(), 11);
    EXPECT_EQ(GetMark2BadPackets(), 3);
    std::vector<SondeFrameRecord> records = sondetest::Records();
    EXPECT_EQ(records.size(), 4u);  // the four GPS frames with good CRCs
    ExpectFirstGpsFrame(records);
}

TEST(SondeRecordings, Mark2BytesGiveElevenGoodAndThreeBad) {
    NEED(path, "mark2_9600.bytes.txt");
    sondetest::Fresh();
    Mark2ResetGoodBadPackets();
    for (const auto &line : Lines(path)) {
        std::istringstream hex(line);
        std::string byte;
        while (hex >> byte) ProcessByte(static_cast<int>(std::strtol(byte.c_str(), nullptr, 16)));
        ProcessBits(1, 40);  // idle line after each burst
    }
    EXPECT_EQ(GetMark2GoodPackets(), 11);
    EXPECT_EQ(GetMark2BadPackets(), 3);
    ExpectFirstGpsFrame(sondetest::Records());
}

}  // namespace
