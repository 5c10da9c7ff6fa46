// The ACARS family end to end: capture from a (virtual) sound device, the sweeping
// worker, the aircraft list lent at creation, and the records the worker may serve.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/sound_host.h"
#include "frame/capture_engine.h"
#include "platform/audio_queue.h"
#include "support/wav.h"
#include "tarvik_sound.h"
#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

class AcarsFamilyTest : public AcarsTest {
protected:
    void SetUp() override {
        AcarsTest::SetUp();
        AQResetSettings();
        AQUseRealDevices(false);
        BuildSoundDeviceList();
    }
    void TearDown() override {
        QuitAcarsStuff();
        for (int d = 0; d < kDecoderCount; ++d)
            if (doc[d].runningQueue) StopAcarsSoundInput(d);
        AQResetSettings();
        AcarsTest::TearDown();
    }
    static int InputPosition(const char *name) { return tsupport::InputPosition(name); }
    // Waits (bounded) until the decoder's ring has given some text, and returns it.
    static std::string WaitText(int decoder, size_t atLeast, int ms = 60000) {
        std::string all;
        for (int waited = 0; waited < ms && all.size() < atLeast; waited += 10) {
            all += Drain(decoder);
            if (all.size() < atLeast) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all;
    }
    static void Push(int decoder, const std::vector<float> &samples) {
        DECODER_DOC &r = doc[decoder];
        int w = r.sampleWriteIndex.load();
        for (float s : samples) {
            r.sampleRing[w] = static_cast<int16_t>(s);
            w = RingAdvance(w, 1);
        }
        r.sampleWriteIndex.store(w);
    }
};

TEST_F(AcarsFamilyTest, CapturedChannelIsDecodedWithTheLentAircraftList) {
    AcarsAircraftRecord planes[2] = {};
    std::strcpy(planes[0].registration, ".G-DBCK");
    std::strcpy(planes[0].description, "A319");
    std::strcpy(planes[1].registration, ".PH-BXR");
    std::strcpy(planes[1].description, "B738 KLM");
    // Left: another aircraft; right (the channel captured): .PH-BXR.
    Transmission left, right;
    left.blocks = {Downlink(".G-DBCK", "Q0", '9', "S63A", "BA031T", "NOT THIS ONE")};
    right.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8")};
    right.leadSeconds = 0.3;
    right.tailSeconds = 1.5;  // the worker takes whole seconds only
    auto l = left.Audio(), r = right.Audio();
    l.resize(r.size(), 0.0f);
    // The last half second: a quiet tone on the captured channel and a loud one on the
    // other, so the level of the last capture block tells which channel was measured.
    const size_t tail = 24000;
    for (size_t i = r.size() - tail; i < r.size(); ++i) {
        r[i] = static_cast<float>(777.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
        l[i] = static_cast<float>(20000.0 * std::sin(2 * M_PI * 700.0 * static_cast<double>(i) / 48000.0));
    }
    tsupport::WavData wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    for (size_t i = 0; i < r.size(); ++i) {
        wav.samples.push_back(static_cast<int16_t>(l[i]));
        wav.samples.push_back(static_cast<int16_t>(r[i]));
    }
    std::string path = ::testing::TempDir() + "tarvik_acars_input_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, wav));
    AQSetVirtualInputFile(path.c_str());
    AQSetVirtualPace(AQPace::kFast);

    ASSERT_EQ(CreateAcarsBackgroundThread(planes, 2), 0);
    SetAcarsParity(1, 4);
    const int pos = InputPosition("Tarvik virtual WAV file input");
    ASSERT_GE(pos, 0);
    ASSERT_EQ(StartAcarsSoundInput48000(pos, 4, 1), 0);
    const std::string want = ".PH-BXR  5V 50   [14 Nov 2023   22:13:20][B738 KLM]\rS53A KL1681 POS N52.3 E004.8\r\x01";
    EXPECT_EQ(WaitText(4, want.size()), want);
    for (int i = 0; i < 6000 && std::abs(GetAcarsInputVolume(4) - 777) > 2; ++i) usleep(10000);  // to the file's end
    EXPECT_NEAR(GetAcarsInputVolume(4), 777, 2);
    EXPECT_EQ(StopAcarsSoundInput(4), 0);
    EXPECT_EQ(QuitAcarsStuff(), 0);
    std::remove(path.c_str());
}

TEST_F(AcarsFamilyTest, WorkerServesOnlyTheRecordsTheFamilyFeeds) {
    // Another family's record (here: one no ACARS capture feeds) keeps its samples; the
    // aircraft list is read within the count lent.
    AcarsAircraftRecord planes[2] = {};
    std::strcpy(planes[0].registration, ".G-DBCK");
    std::strcpy(planes[0].description, "A319");
    std::strcpy(planes[1].registration, ".PH-BXR");
    std::strcpy(planes[1].description, "beyond the count");
    ASSERT_EQ(CreateAcarsBackgroundThread(planes, 1), 0);
    SetAcarsParity(1, 9);
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X")};
    t.tailSeconds = 1.5;
    auto audio = t.Audio();
    audio.resize(96000, 0.0f);
    EXPECT_FALSE(AcarsFamily().Attached(9));
    Push(9, audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three sweeps
    EXPECT_EQ(RingUnread(doc[9].sampleWriteIndex, doc[9].sampleReadIndex), 96000);
    EXPECT_EQ(Drain(9), "");
    AcarsFamily().Attach(9);  // as the UDP hand-over does for the records it feeds
    const std::string want = ".PH-BXR  5V 50   [14 Nov 2023   22:13:20]\rS53A KL1681 X\r\x01";
    EXPECT_EQ(WaitText(9, want.size()), want);
    for (int i = 0; i < 6000 && RingUnread(doc[9].sampleWriteIndex, doc[9].sampleReadIndex) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RingUnread(doc[9].sampleWriteIndex, doc[9].sampleReadIndex), 0);
}

TEST_F(AcarsFamilyTest, DecoderNumbersOutsideTheRangeAreRefused) {
    unsigned char strip[1000];
    for (int d : {-1, 32, 99}) {
        EXPECT_EQ(StartAcarsSoundInput48000(0, d, 0), -1);
        EXPECT_EQ(StopAcarsSoundInput(d), -1);
        EXPECT_EQ(GetAcarsInputVolume(d), -1);
        EXPECT_EQ(SetAcarsAudioDisplayBuf(strip, d), -1);
    }
    EXPECT_EQ(StartAcarsSoundInput48000(0, 0, 2), -1);  // no such channel
    EXPECT_EQ(CreateAcarsBackgroundThread(nullptr, 5), 0);  // no list: nothing to look up
    DisplayPlaneInfo(".PH-BXR", 0);
    EXPECT_EQ(Drain(0), "");
    EXPECT_EQ(QuitAcarsStuff(), 0);
    EXPECT_EQ(Acars_Background_Process_Task(nullptr), nullptr);  // returns once quit
}

}  // namespace
}  // namespace acars_test
