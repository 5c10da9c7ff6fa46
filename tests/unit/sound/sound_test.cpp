// Sound devices, general capture and playback through the virtual devices, and the
// helpers around the rings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "platform/audio_queue.h"
#include "support/wav.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"

namespace {

// The count returned by get_syslog_text sets the length of the string, so no terminator is relied
// on. The static buffer is allocated once and reused by later calls, while the caller gets its own
// copy.
std::string TakeLog() {
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    int n = get_syslog_text(buf.data());
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Polls pred about every 2 ms for ms / 2 rounds, so the default of 60000 allows 30000 sleeps. A
// sleep may run longer than asked, which makes ms a lower bound on the time before giving up
// rather than an exact limit.
template <class P>
bool WaitFor(P pred, int ms = 60000) {
    for (int i = 0; i < ms / 2; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the final sleep, so a condition met during that sleep still counts. With
    // ms below 2 this is the single check made.
    return pred();
}

// Position of a device in the input or output list.
int Position(const char *name, bool input) {
    uint32_t info[6];
    char n[1001];
    int position = 0;
    for (uint32_t i = 0; GetSoundDeviceInfo(i, info, n) == 0; ++i) {
        // Devices without channels in the wanted direction are skipped without being counted,
        // because the start functions take a position in the input or output list and not a table
        // index. The WAV recording output, for example, has table index 2 but output position 0.
        if ((input ? info[1] : info[2]) == 0) continue;
        if (std::strcmp(n, name) == 0) return position;
        ++position;
    }
    // Callers cast the result to uint32_t, so a missing name becomes 0xFFFFFFFF, a position that
    // StartSoundInput refuses with -1.
    return -1;
}
const char *kWavIn = "Tarvik virtual WAV file input";
const char *kToneIn = "Tarvik virtual tone input";
const char *kWavOut = "Tarvik virtual WAV recording output";

// Fixture that gives a test the same four virtual devices on any machine, plus helpers that push a
// WAV file through capture or collect playback in one. The rings, the tone frequency and the
// settings are process-wide, so whatever a test leaves there can reach the next one in the same
// process.
class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        AQResetSettings();
        // Has to come before the list is built: with real devices left out, the table holds just
        // the four virtual ones and the fixed indexes used by the tests hold.
        AQUseRealDevices(false);
        BuildSoundDeviceList();
        TakeLog();
        // Tests run as parallel processes: every file name is the test's own.
        dir_ = ::testing::TempDir() + "tarvik_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
    }
    // Both directions are stopped before the settings are reset. The results are ignored, since
    // StopSoundInput returns -1 when nothing is running, which is normal here.
    void TearDown() override {
        StopSoundInput();
        StopSoundOutput();
        sstvToneFrequency = 0;
        AQResetSettings();
    }
    // The samples are interleaved left, right, so ten values make five frames. The caller deletes
    // the file at the returned path.
    std::string WriteInput(const std::vector<int16_t> &stereoFrames, const char *name) {
        tsupport::WavData w;
        w.sampleRate = 44100;
        w.channels = 2;
        w.samples = stereoFrames;
        std::string path = dir_ + name;
        EXPECT_TRUE(tsupport::WriteWav(path, w));
        return path;
    }
    // Captures a stereo WAV through the virtual input; returns the ring's new samples.
    std::vector<int16_t> CaptureFile(const std::vector<int16_t> &frames, int expect, bool stereo) {
        std::string path = WriteInput(frames, "sound_in.wav");
        AQSetVirtualInputFile(path.c_str());
        AQSetVirtualPace(AQPace::kFast);
        soundinputBuffer.Ensure();
        // Drops samples left by an earlier capture; otherwise Available() could reach the expected
        // count before the new file has delivered anything.
        soundinputBuffer.Flush();
        const int pos = Position(kWavIn, true);
        int s = stereo ? StartSoundInputSampleRate(static_cast<uint32_t>(pos), 44100, 2, 2000)
                       : StartSoundInput(static_cast<uint32_t>(pos));
        EXPECT_EQ(s, 0);
        EXPECT_TRUE(WaitFor([&] { return soundinputBuffer.Available() >= expect; }));
        EXPECT_EQ(StopSoundInput(), 0);
        // Ten entries more than expected, so surplus samples show up as a length mismatch in the
        // caller's comparison instead of being cut off unnoticed.
        std::vector<int16_t> got(static_cast<size_t>(expect) + 10);
        // The vector shrinks to the number of samples really read. The max with 0 keeps a negative
        // result from turning into a huge size_t.
        got.resize(static_cast<size_t>(std::max(0, ReadSamplesFromInputBuffer(static_cast<int>(got.size()), got.data()))));
        std::remove(path.c_str());
        return got;
    }
    // Plays through the WAV-recording output for `frames` frames and returns the file.
    tsupport::WavData PlayToFile(bool stereo, double volume, uint64_t frames) {
        std::string path = dir_ + "sound_out.wav";
        AQSetVirtualOutputFile(path.c_str());
        AQSetVirtualPace(AQPace::kFast);
        // The limit counts frames and not samples: 66150 frames give 66150 samples in mono and
        // 132300 in stereo. It has to be set before the start, because the wait below ends only
        // when the device stops.
        AQSetVirtualOutputLimit(frames);
        const int pos = Position(kWavOut, false);
        int s = stereo ? StartSoundOutputStereo(static_cast<uint32_t>(pos), volume)
                       : StartSoundOutput(static_cast<uint32_t>(pos), volume);
        EXPECT_EQ(s, 0);
        // The device stops by itself after `frames`, with the file complete.
        EXPECT_TRUE(WaitFor([] { return !SoundOutputRunning(); }));
        // Stopping must also succeed for an output that has already come to its end by itself.
        EXPECT_EQ(StopSoundOutput(), 0);
        tsupport::WavData w;
        EXPECT_TRUE(tsupport::ReadWav(path, w));
        std::remove(path.c_str());
        return w;
    }
    std::string dir_;
};

// ---- device list ---------------------------------------------------------------------
TEST_F(Sound, DeviceListIsStableAndMapsListsToTableIndexes) {
    ASSERT_EQ(BuildSoundDeviceList(), 4u);
    // info[0] is the table index, info[1] and info[2] are the input and output channel counts.
    // info[3] and info[4] do not describe the device: they are entry i of the input and output
    // lists, as table indexes. The output list is {2, 3}, so rows 0 and 1 carry 2 and 3 there, and
    // rows past the end of a list carry 0.
    struct Row {
        const char *name;
        uint32_t info[6];
    } rows[] = {
        {kWavIn, {0, 2, 0, 0, 2, 0}},
        {kToneIn, {1, 2, 0, 1, 3, 0}},
        {kWavOut, {2, 0, 2, 0, 0, 0}},
        {"Tarvik virtual null output", {3, 0, 2, 0, 0, 0}},
    };
    // The first round ends with a rebuild, so the second one checks that the rebuilt table has the
    // same order and contents.
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t info[6];
            char name[1001];
            ASSERT_EQ(GetSoundDeviceInfo(i, info, name), 0);
            EXPECT_STREQ(name, rows[i].name);
            for (int k = 0; k < 6; ++k) EXPECT_EQ(info[k], rows[i].info[k]) << i << " " << k;
        }
        EXPECT_EQ(BuildSoundDeviceList(), 4u);  // not doubled
    }
    // An index past the end must leave both buffers as they were; the nines and "keep" would
    // reveal a write.
    uint32_t info[6] = {9, 9, 9, 9, 9, 9};
    char name[8] = "keep";
    EXPECT_EQ(GetSoundDeviceInfo(4, info, name), -1);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(info[0], 9u);
    std::string log = TakeLog();
    for (const char *l : {"GetInputDevices", "numberOfDevices 4", "sizeof(AudioDeviceID) 4",
                          "AudioDeviceID(0) 0 Tarvik virtual WAV file input",
                          "AudioObjectHasProperty kAudioDevicePropertyScopeInput NO ",
                          "INPUT AudioDeviceID(0) status 0 mNumberChannels 2", "OUTPUT AudioDeviceID(2) mNumberBuffers 1"})
        EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST_F(Sound, TableKeepsAtMost64DevicesWithNamesOf1000Characters) {
    // Four virtual devices and 70 extra ones would make 74, so the table has room for 60 of the
    // extra ones. Their names of 1500 characters are cut to 1000.
    AQAddTestDevices(70, 1500);
    ASSERT_EQ(BuildSoundDeviceList(), 64u);
    // Filled with 'x' so that a length of exactly 1000 shows the terminator was really written at
    // index 1000.
    std::vector<char> name(1001 + 16, 'x');
    uint32_t info[6];
    ASSERT_EQ(GetSoundDeviceInfo(63, info, name.data()), 0);
    EXPECT_EQ(std::strlen(name.data()), 1000u);
    EXPECT_EQ(info[1], 1u);
    EXPECT_EQ(info[2], 2u);
    char uid[8] = "keep";
    EXPECT_EQ(TarvikSoundDeviceUID(63, uid, sizeof uid), 0);
    EXPECT_STREQ(uid, "");  // the device has none
    EXPECT_EQ(GetSoundDeviceInfo(64, info, name.data()), -1);
    // The lists hold 62 inputs (2 virtual, 60 extra) and 62 outputs.
    ASSERT_EQ(GetSoundDeviceInfo(61, info, name.data()), 0);
    EXPECT_EQ(info[3], 63u);  // input list entry 61
    EXPECT_EQ(info[4], 63u);
    // Input positions run from 0 to 61, which makes 62 the first one out of range.
    EXPECT_EQ(SetInputGain(62, 0.5), -1);
    AQAddTestDevices(0, 0);
    EXPECT_EQ(BuildSoundDeviceList(), 4u);
}

TEST_F(Sound, RealDevicesComeFirstAndZeroOfThemIsFine) {
    AQUseRealDevices(true);
    uint32_t n = BuildSoundDeviceList();
    ASSERT_GE(n, 4u);
    char name[1001];
    uint32_t info[6];
    // The virtual devices stand at the end of the table, so n - 4 is the first of them however
    // many real ones come before. Without real devices this is index 0.
    ASSERT_EQ(GetSoundDeviceInfo(n - 4, info, name), 0);
    EXPECT_STREQ(name, kWavIn);
    // Asking for the default device of a machine without one fails cleanly.
    std::vector<AQDeviceInfo> list;
    ASSERT_EQ(AQListDevices(list), 0);
    // Four entries mean that only the virtual devices exist, the one case where the missing
    // default device can be tested.
    if (list.size() == 4) {
        AQStreamFormat f{44100, 4, 1, 4, 2, 16};
        AQQueueRef q = nullptr;
        // No device is set on this queue, so it stands for the default one. Creating it succeeds;
        // the error appears only at AQStart, and the queue still has to be disposed of afterwards.
        ASSERT_EQ(AQNewInput(&f, 512, [](void *, AQQueueRef, AQBufferRef, uint32_t) {}, nullptr, &q), 0);
        EXPECT_NE(AQStart(q), 0);
        EXPECT_EQ(AQDispose(q, true), 0);
    }
}

TEST_F(Sound, InputGainOfVirtualDevicesIsNotSettable) {
    EXPECT_EQ(GetIfCanSetInputGain(0), 0);
    EXPECT_EQ(GetIfCanSetInputGain(-1), 0);
    EXPECT_EQ(GetIfCanSetInputGain(64), 0);
    // A valid position passes on the device's own error, seen in the log as -10854, while a
    // position outside the input list gives -1.
    EXPECT_EQ(SetInputGain(0, 0.5), kAQErrNotSettable);
    EXPECT_NE(TakeLog().find("0 0.5  AudioDeviceSetProperty -10854"), std::string::npos);
    EXPECT_EQ(SetInputGain(2, 0.5), -1);  // only two inputs
    EXPECT_EQ(SetInputGain(-1, 0.5), -1);
}

// ---- general capture ----------------------------------------------------------------------
TEST_F(Sound, CaptureMixesToMonoOrKeepsStereo) {
    // Mono is the sum of both channels halved and truncated toward zero: 3 - 4 = -1 gives 0, -3 -
    // 4 = -7 gives -3, and 100 - 7 = 93 gives 46. An arithmetic shift would give -1 and -4 for the
    // first two. The pairs at full scale need a sum wider than 16 bits.
    const std::vector<int16_t> frames = {3, -4, -3, -4, 32767, 32767, -32768, -32768, 100, -7};
    EXPECT_EQ(CaptureFile(frames, 5, false), (std::vector<int16_t>{0, -3, 32767, -32768, 46}));
    EXPECT_EQ(GetCurrentInputVolume(), 32767);
    EXPECT_EQ(CaptureFile(frames, 10, true), frames);
    EXPECT_EQ(CaptureFile({-5, -6, -1, -9}, 2, false), (std::vector<int16_t>{-5, -5}));
    EXPECT_EQ(GetCurrentInputVolume(), 0);  // a signed peak: all negative gives 0
    EXPECT_NE(TakeLog().find("ReadSamplesFromInputBuffer 5"), std::string::npos);
}

TEST_F(Sound, CaptureStreamTables) {
    // The queue runs with two channels and 4 bytes per frame in all three cases, even where one
    // channel is returned; the mixing happens after capture. The allocation need not equal what is
    // enqueued: case 2 allocates 1500 * 4 = 6000 bytes but enqueues the 3000 asked for.
    struct Row {
        int kind;  // 0 StartSoundInput, 1 48000, 2 rate 22050 / 3000 bytes
        std::vector<std::string> journal;
    } rows[] = {
        {0, {"NewInput rate=44100 ch=2 bpf=4 frames=12000", "SetDevice uid=virtual:tone-input", "Allocate bytes=48000",
             "Enqueue size=24000"}},
        {1, {"NewInput rate=48000 ch=2 bpf=4 frames=6000", "SetDevice uid=virtual:tone-input", "Allocate bytes=48000",
             "Enqueue size=24000"}},
        {2, {"NewInput rate=22050 ch=2 bpf=4 frames=1500", "SetDevice uid=virtual:tone-input", "Allocate bytes=6000",
             "Enqueue size=3000"}},
    };
    const uint32_t pos = static_cast<uint32_t>(Position(kToneIn, true));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        // Switched on before the start, so that the journal opens with the calls of the start
        // sequence.
        AQSetJournal(true);
        int s = row.kind == 0 ? StartSoundInput(pos) : row.kind == 1 ? StartSoundInput48000(pos)
                                                                     : StartSoundInputSampleRate(pos, 22050, 2, 3000);
        ASSERT_EQ(s, 0);
        std::vector<std::string> j = AQTakeJournal();
        ASSERT_GE(j.size(), 4u);
        // Only the first four calls are compared, as more may follow them. The size check above
        // keeps begin() + 4 inside the vector.
        EXPECT_EQ(std::vector<std::string>(j.begin(), j.begin() + 4), row.journal);
        EXPECT_EQ(numChannelsToReturn.load(), row.kind == 2 ? 2 : 1);
        ASSERT_EQ(StopSoundInput(), 0);
    }
    std::string log = TakeLog();
    for (const char *l : {"Start Sound 1", "AudioQueueSetProperty err 0 ", "AudioQueueStart vIzadeQueueIn ",
                          "Start Sound Done ", "stopping AQ"})
        EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST_F(Sound, CaptureStartRefusalsAndFailures) {
    const uint32_t pos = static_cast<uint32_t>(Position(kToneIn, true));
    // Each row spoils one argument: the rate in the first three, the channel count in the next
    // two, then a byte count that is zero, odd or enormous. 0xFFFFFFFE is even, so it is not
    // refused for being odd.
    struct Bad {
        uint32_t rate, channels, bytes;
    } bad[] = {{0, 1, 2000}, {3999, 1, 2000}, {200000, 1, 2000}, {44100, 0, 2000},
               {44100, 3, 2000}, {44100, 1, 0}, {44100, 1, 2001}, {44100, 1, 0xFFFFFFFEu}};
    for (const Bad &b : bad) EXPECT_EQ(StartSoundInputSampleRate(pos, b.rate, b.channels, b.bytes), -1);
    // Positions 0 and 1 are the only inputs. Table index 2 exists, but it is an output, and the
    // argument is not a table index.
    EXPECT_EQ(StartSoundInput(2), -1);
    EXPECT_EQ(StartSoundInput(0xFFFFFFFFu), -1);
    // The injected code is not passed on: the caller sees -1. The failed start must also leave
    // nothing running, which the next stop confirms.
    AQInjectFailure(AQOp::kStart, 1, -9);
    EXPECT_EQ(StartSoundInput(pos), -1);
    EXPECT_EQ(StopSoundInput(), -1);  // nothing running
    // Starting twice stops the first; a failing stop is reported.
    ASSERT_EQ(StartSoundInput(pos), 0);
    AQSetJournal(true);
    ASSERT_EQ(StartSoundInput48000(pos), 0);
    std::vector<std::string> j = AQTakeJournal();
    ASSERT_GE(j.size(), 4u);
    // The old capture is stopped before the new queue is created.
    EXPECT_EQ(j[0], "Stop immediate=1");
    AQInjectFailure(AQOp::kReset, 1, -12);
    // A failed reset makes the stop return -1 but keeps the capture on record. The next stop
    // therefore returns 0, where it would return -1 if nothing were left to stop.
    EXPECT_EQ(StopSoundInput(), -1);
    EXPECT_NE(TakeLog().find("AudioQueueReset err -12\n"), std::string::npos);
    EXPECT_EQ(StopSoundInput(), 0);
}

TEST_F(Sound, InputRingWrapsAndReadsAcrossTheWrap) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    // Equal indices mean an empty ring. Starting three entries before the end puts 1, 2, 3 in the
    // last places and 4, 5, 6 at the front, so the write index ends at 3 and Data()[0] is 4.
    soundinputBuffer.SetIndices(kGeneralRingSize - 3, kGeneralRingSize - 3);
    int16_t none[4];
    EXPECT_EQ(ReadSamplesFromInputBuffer(4, none), 0);  // empty
    const int16_t in[6] = {1, 2, 3, 4, 5, 6};
    soundinputBuffer.Append(in, 6);
    EXPECT_EQ(soundinputBuffer.WriteIndex(), 3);
    EXPECT_EQ(soundinputBuffer.Data()[0], 4);
    // A request for zero samples consumes nothing: the next read still gets all six.
    EXPECT_EQ(ReadSamplesFromInputBuffer(0, none), 0);
    int16_t out[10] = {};
    EXPECT_EQ(ReadSamplesFromInputBuffer(10, out), 6);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), std::vector<int16_t>(in, in + 6));
    EXPECT_EQ(soundinputBuffer.ReadIndex(), 3);
}

// A full ring refuses what does not fit and counts it; the unread samples stay as
// they were (before, the writer ran over them and the reader was lapped).
TEST_F(Sound, FullRingRefusesAndCountsWhatDoesNotFit) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.SetIndices(0, 0);
    const int16_t first[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(soundinputBuffer.Append(first, 10), 10);
    // The ring as if filled up to two free entries short of the reader.
    soundinputBuffer.SetIndices(kGeneralRingSize - 3, 0);
    EXPECT_EQ(soundinputBuffer.Room(), 2);
    // The counter keeps running across calls and tests, so only differences from this value are
    // compared.
    const long long dropped = soundinputBuffer.Dropped();
    const int16_t more[5] = {-1, -2, -3, -4, -5};
    EXPECT_EQ(soundinputBuffer.Append(more, 5), 2);
    EXPECT_EQ(soundinputBuffer.Dropped() - dropped, 3);
    EXPECT_EQ(soundinputBuffer.Room(), 0);
    EXPECT_EQ(soundinputBuffer.Append(more, 1), 0);
    EXPECT_EQ(soundinputBuffer.Dropped() - dropped, 4);
    int16_t out[5];
    ASSERT_EQ(soundinputBuffer.Read(out, 5), 5);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), std::vector<int16_t>(first, first + 5));
    // Five entries read: five may be written, across the wrap, and no more.
    EXPECT_EQ(soundinputBuffer.Append(more, 5), 5);
    // The writer stood at size - 1: one sample went into the last entry and four to the front,
    // which leaves the index at 4, just behind the reader at 5.
    EXPECT_EQ(soundinputBuffer.WriteIndex(), 4);
    ASSERT_EQ(soundinputBuffer.Read(out, 5), 5);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), std::vector<int16_t>(first + 5, first + 10));
    // The indices were set by hand to claim a nearly full ring; flushing keeps later users from
    // reading those entries as sound.
    soundinputBuffer.Flush();
}

// A producer far faster than its reader: what the reader gets is exactly, in order,
// what the ring accepted, and accepted plus refused is what was offered.
TEST_F(Sound, AFastProducerNeverLapsTheGeneralRingsReader) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.SetIndices(0, 0);
    const long long dropped = soundinputBuffer.Dropped();
    constexpr int kBlock = 50000;
    constexpr long long kOffered = 1600LL * kBlock;  // twice the ring
    std::atomic<bool> done{false};
    // Plain integers are enough, because only the producer writes them and the main thread reads
    // them after join().
    uint64_t acceptedSum = 0, acceptedCount = 0;
    std::thread producer([&] {
        std::vector<int16_t> block(kBlock);
        uint32_t x = 12345;
        for (long long at = 0; at < kOffered; at += kBlock) {
            for (int16_t &v : block) v = static_cast<int16_t>((x = x * 1664525u + 1013904223u) >> 16);
            const int took = soundinputBuffer.Append(block.data(), kBlock);
            // A running hash that depends on order as well as on values: 1, 2 gives 33 but 2, 1
            // gives 63. Only the accepted part of a block enters it, and overflow just wraps. The
            // reader must use the same formula and the same cast.
            for (int i = 0; i < took; ++i) acceptedSum = acceptedSum * 31 + static_cast<uint16_t>(block[i]);
            acceptedCount += static_cast<uint64_t>(took);
        }
        done.store(true);
    });
    uint64_t readSum = 0, readCount = 0;
    std::vector<int16_t> chunk(1 << 20);
    // The reader waits first, until the producer has met it at a full ring.
    WaitFor([&] { return soundinputBuffer.Dropped() > dropped || done.load(); }, 60000);
    for (;;) {
        // The flag is read before the ring. If it is already set, the producer has appended
        // everything, so an empty read after it proves the ring is drained. Read the other way
        // round, a last block could arrive between the two steps and be lost.
        const bool finished = done.load();
        const int n = soundinputBuffer.Read(chunk.data(), static_cast<int>(chunk.size()));
        for (int i = 0; i < n; ++i) readSum = readSum * 31 + static_cast<uint16_t>(chunk[static_cast<size_t>(i)]);
        readCount += static_cast<uint64_t>(n);
        if (n == 0 && finished) break;
    }
    producer.join();
    EXPECT_EQ(readCount, acceptedCount);
    EXPECT_EQ(readSum, acceptedSum);
    EXPECT_EQ(static_cast<long long>(acceptedCount) + (soundinputBuffer.Dropped() - dropped), kOffered);
    // Makes sure the ring did fill up; without a refusal the run would say nothing about a fast
    // producer.
    EXPECT_GT(soundinputBuffer.Dropped() - dropped, 0);
}

// ---- playback ---------------------------------------------------------------------------------
TEST_F(Sound, CosineTableIsTruncatedTowardZero) {
    BuildCosineTable();
    EXPECT_EQ(cosTableTransmit[0], 32767);
    EXPECT_EQ(cosTableTransmit[16384], 0);
    EXPECT_EQ(cosTableTransmit[32768], -32767);
    // The cosine here comes out as a tiny negative number, which truncation turns into 0 and
    // rounding down would turn into -1.
    EXPECT_EQ(cosTableTransmit[49152], 0);
    // The product is just below 32767, so truncation gives 32766 where rounding to nearest would
    // give 32767.
    EXPECT_EQ(cosTableTransmit[1], static_cast<int16_t>(std::cos(2 * M_PI / 65536) * 32767));
}

TEST_F(Sound, ToneOutputContinuesItsPhaseAfterThreeSilentBuffers) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo);
        sstvToneFrequency = 1000;
        // Six buffers of 11025 frames: the first three are silent and the last three carry the
        // tone.
        tsupport::WavData w = PlayToFile(stereo, 1.0, 11025 * 6);
        const size_t ch = stereo ? 2 : 1;
        ASSERT_EQ(w.samples.size(), 11025 * 6 * ch);
        for (size_t i = 0; i < 3 * 11025 * ch; ++i) ASSERT_EQ(w.samples[i], 0) << i;
        // Phase step in table entries per frame, where 65536 entries are one turn: 1000 Hz gives
        // about 1486.08.
        const double inc = 1000.0 * 65536.0 / 44100.0;
        // The phase advances before use: the first value is cos[1486].
        EXPECT_EQ(w.samples[3 * 11025 * ch], cosTableTransmit[1486]);
        for (size_t k = 0; k < 3 * 11025; ++k) {
            double phase = std::fmod((k + 1) * inc, 65536.0);
            // The ideal cosine without the table's rounding of the phase. One table step changes
            // the value by at most about 3.2 and truncation by less than 1, so a tolerance of 8
            // leaves some margin.
            double want = std::cos(phase * 2 * M_PI / 65536) * 32767;
            for (size_t c = 0; c < ch; ++c)
                ASSERT_NEAR(w.samples[(3 * 11025 + k) * ch + c], want, 8) << k;
        }
    }
}

TEST_F(Sound, ToneAboveTheSampleRateStaysInTheTable) {
    sstvToneFrequency = 100000;  // phase step beyond one turn
    tsupport::WavData w = PlayToFile(false, 1.0, 11025 * 4);
    // The raw step is about 148607.7 entries, more than two turns of 65536; what remains is about
    // 17535.7. An index that lost only one turn would still lie outside the table.
    const double inc = std::fmod(100000.0 * 65536.0 / 44100.0, 65536.0);
    for (size_t k = 0; k < 100; ++k)
        EXPECT_NEAR(w.samples[3 * 11025 + k], std::cos(std::fmod((k + 1) * inc, 65536.0) * 2 * M_PI / 65536) * 32767, 8);
}

TEST_F(Sound, AShortRingPlaysThenSilenceAndIsDone) {
    struct Row {
        double volume;
        int16_t want;
    } rows[] = {{1.0, 20000}, {0.5, 10000}, {0.0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.volume);
        soundoutputBuffer.Ensure();
        // The ring is filled before the output starts. PlayToFile does not flush it, so these 100
        // samples are what the device finds.
        soundoutputBuffer.Flush();
        soundOutputIsDone = 0;
        soundOutputIndexSinceImageStart = 0;
        std::vector<int16_t> s(100, 20000);
        SstvPlaySound(100, s.data());
        SstvPlaySound(-1, s.data());
        tsupport::WavData w = PlayToFile(false, row.volume, 11025 * 4);
        // Three silent buffers end at 3 * 11025 = 33075, so the 100 samples lie at 33075 to 33174
        // and all else must be zero. The volume scales them directly: 20000 at 0.5 gives 10000.
        for (size_t i = 0; i < w.samples.size(); ++i)
            ASSERT_EQ(w.samples[i], i >= 33075 && i < 33175 ? row.want : 0) << i;
        EXPECT_EQ(soundOutputIsDone.load(), 1);
        EXPECT_GE(soundOutputIndexSinceImageStart.load(), 100);
    }
}

TEST_F(Sound, OutputStartSequenceAndVolume) {
    const uint32_t pos = static_cast<uint32_t>(Position("Tarvik virtual null output", false));
    // A buffer holds 11025 frames, a quarter of a second, so its size is 22050 bytes in mono and
    // 44100 in stereo.
    struct Row {
        bool stereo;
        std::vector<std::string> journal;
    } rows[] = {
        {false, {"NewOutput rate=44100 ch=1 bpf=2 frames=11025", "SetDevice uid=virtual:null-output",
                 "Allocate bytes=22050", "Enqueue size=22050"}},
        {true, {"NewOutput rate=44100 ch=2 bpf=4 frames=11025", "SetDevice uid=virtual:null-output",
                "Allocate bytes=44100", "Enqueue size=44100"}},
    };
    for (const Row &row : rows) {
        AQSetJournal(true);
        ASSERT_EQ(row.stereo ? StartSoundOutputStereo(pos, 0.25) : StartSoundOutput(pos, 0.25), 0);
        std::vector<std::string> j = AQTakeJournal();
        ASSERT_GE(j.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(j.begin(), j.begin() + 4), row.journal);
        // Searched for in the whole journal, since its place after the first four calls is not
        // fixed.
        EXPECT_NE(std::find(j.begin(), j.end(), "SetVolume 0.250"), j.end());
        EXPECT_EQ(setSoundOutputVolume(0.75), 0);
        // Empties the journal, so that what is taken next begins with the restart.
        AQTakeJournal();
        // Starting again stops the running output first.
        ASSERT_EQ(StartSoundOutput(pos, 1.0), 0);
        j = AQTakeJournal();
        ASSERT_GE(j.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(j.begin(), j.begin() + 3),
                  (std::vector<std::string>{"Flush", "Stop immediate=1", "Dispose immediate=1"}));
        EXPECT_EQ(StopSoundOutput(), 0);
    }
    EXPECT_EQ(StopSoundOutput(), 0);  // nothing to stop
    // Without a running output there is no queue to set a volume on, which is an error, whereas
    // stopping in the same state returns 0. StopSoundInput differs and returns -1 there.
    EXPECT_EQ(setSoundOutputVolume(0.5), kAQErrParameter);
    EXPECT_EQ(StartSoundOutput(5, 1.0), -1);
    std::string log = TakeLog();
    for (const char *l : {"Start Sound Output 1", "outputDeviceNum 3\n", "device name Tarvik virtual null output\n",
                          "kAudioQueueParam_Volume 0.75   0", "StopSoundOutput stopping AQ",
                          "done stopping aq, disposed of buffers"})
        EXPECT_NE(log.find(l), std::string::npos) << l;
}

// ---- OutputSoundBlock ------------------------------------------------------------------------
TEST_F(Sound, OutputSoundBlockSwapsResamplesAndLeavesTheHostBytes) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 200; ++i) {
        bytes.push_back(0x01);
        bytes.push_back(0x02);
    }
    // An earlier test in the same process may have created the ring already, so the refusal can be
    // checked only while it does not exist.
    if (!soundoutputBuffer.Exists()) {
        EXPECT_EQ(OutputSoundBlock(200, bytes.data(), 44100), -1);  // output never started
    }
    soundoutputBuffer.Ensure();
    soundoutputBuffer.Flush();
    // The samples need a byte swap, which must not be done in the caller's own buffer.
    const std::vector<uint8_t> copy = bytes;
    EXPECT_EQ(OutputSoundBlock(200, bytes.data(), 3999), -1);
    EXPECT_EQ(OutputSoundBlock(-5, bytes.data(), 44100), -1);
    EXPECT_EQ(OutputSoundBlock(0, bytes.data(), 44100), 0);
    int n = OutputSoundBlock(200, bytes.data(), 44100);
    EXPECT_NEAR(n, 200, 1);
    EXPECT_EQ(bytes, copy);
    std::vector<int16_t> out(static_cast<size_t>(n));
    soundoutputBuffer.Read(out.data(), n);
    // Big-endian 0x0102 is 258; taken as little-endian the value would be 513. A sample from the
    // middle stays clear of the edges of the resampled block.
    EXPECT_NEAR(out[100], 258, 1);  // 0x01 0x02 read big-endian
    // 40,000 samples at 8,000 Hz make about 220,500: more than one 200,000-sample buffer.
    std::vector<uint8_t> big(80000, 0);
    n = OutputSoundBlock(40000, big.data(), 8000);
    EXPECT_NEAR(n, 220500, 30);
    EXPECT_EQ(soundoutputBuffer.Available(), n);
    // The count -999 is a command that empties the ring and needs neither data nor a valid rate.
    // Other negative counts, such as the -5 above, are refused.
    EXPECT_EQ(OutputSoundBlock(-999, nullptr, 0), 0);
    EXPECT_EQ(soundoutputBuffer.Available(), 0);
}

// ---- IMA ADPCM --------------------------------------------------------------------------------
TEST_F(Sound, ImaAdpcmFromTheLoadState) {
    // The arguments are step index, predictor and step size. The low nibble 3 is decoded first
    // and, with a step of 0, gives 0. The index stays at 0 and the step becomes 7, so the high
    // nibble 7 adds 1.875 * 7 = 13.125, stored as 13, and moves the index to 8.
    ImaAdpcmSetState(0, 0, 0);
    const uint8_t in[1] = {0x73};
    int16_t out[2] = {-1, -1};
    EXPECT_EQ(ImaAdpcmDecodeBlock(1, in, out, 1.0), 2u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 13);
    EXPECT_EQ(ImaAdpcmIndex(), 8);
    // Sign-magnitude: code 8 steps down by half a step, code 15 by 7.5 steps.
    struct Row {
        // In multiples of the current step, here 16. Bit 3 of the code is the sign and the low
        // three bits the magnitude m, giving (m + 0.5) / 4: code 12 has m = 4, so -1.125 * 16 =
        // -18 and the result is 982.
        int code;
        double delta;
        int index;
    } rows[] = {{0, 0.125, 7}, {7, 1.875, 16}, {8, -0.125, 7}, {15, -1.875, 16}, {12, -1.125, 10}};
    for (const Row &r : rows) {
        // Set again for every row, because decoding a nibble changes the predictor, the index and
        // the step.
        ImaAdpcmSetState(8, 1000, 16);
        EXPECT_DOUBLE_EQ(ImaAdpcmDecodeNibble(r.code), 1000 + r.delta * 16) << r.code;
        EXPECT_EQ(ImaAdpcmIndex(), r.index) << r.code;
    }
    ImaAdpcmSetState(88, 32000, 32767);
    EXPECT_EQ(ImaAdpcmDecodeNibble(7), 32767);
    // The lower limit is -32767, not -32768, so the clamp is symmetric.
    ImaAdpcmSetState(88, -32000, 32767);
    EXPECT_EQ(ImaAdpcmDecodeNibble(15), -32767);
}

uint16_t Le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A stream encoded by sox decodes to what sox itself decodes, within rounding.
TEST_F(Sound, ImaAdpcmDecodesAStreamEncodedBySox) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    tsupport::WavData in;
    in.sampleRate = 8000;
    in.channels = 1;
    // The two sines together stay within 18000, so the source cannot clip.
    for (int i = 0; i < 16000; ++i)
        in.samples.push_back(static_cast<int16_t>(12000 * std::sin(i * 0.07) + 6000 * std::sin(i * 0.31 + 1)));
    const std::string src = dir_ + "ima_src.wav", ima = dir_ + "ima.wav", ref = dir_ + "ima_ref.wav";
    ASSERT_TRUE(tsupport::WriteWav(src, in));
    ASSERT_EQ(std::system(("sox " + src + " -e ima-adpcm " + ima + " && sox " + ima + " -e signed-integer -b 16 " +
                           ref).c_str()),
              0);
    tsupport::WavData want;
    ASSERT_TRUE(tsupport::ReadWav(ref, want));
    std::FILE *f = std::fopen(ima.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> b;
    for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    // The walk starts behind the 12-byte RIFF header. Each chunk has a four-byte name and a
    // four-byte little-endian size, followed by its content.
    size_t pos = 12, blockAlign = 0, data = 0, dataSize = 0;
    while (pos + 8 <= b.size()) {
        size_t size = Le16(b, pos + 4) | static_cast<size_t>(Le16(b, pos + 6)) << 16;
        if (!std::memcmp(&b[pos], "fmt ", 4)) {
            ASSERT_EQ(Le16(b, pos + 8), 0x11);  // IMA ADPCM
            blockAlign = Le16(b, pos + 8 + 12);
        }
        if (!std::memcmp(&b[pos], "data", 4)) {
            data = pos + 8;
            // Limits the length to the bytes really present, in case the header claims more.
            dataSize = std::min(size, b.size() - data);
            break;
        }
        // RIFF chunks are padded to an even length: a size of 3 moves on by 8 + 3 + 1 = 12.
        pos += 8 + size + (size & 1);
    }
    // Each block starts with a 4-byte header. A block size of 0 would keep the loop below from
    // advancing, and one under 4 would make blockAlign - 4 wrap around.
    ASSERT_GT(blockAlign, 4u);
    std::vector<int16_t> got;
    for (size_t at = data; at + blockAlign <= data + dataSize; at += blockAlign) {
        const int16_t predictor = static_cast<int16_t>(Le16(b, at));
        const int index = b[at + 2];
        // The predictor in the header is itself the first sample of the block, and the nibbles
        // continue from it. State is reloaded for each block, so nothing carries over from the one
        // before.
        got.push_back(predictor);
        ImaAdpcmSetState(index, predictor, ImaAdpcmStepSize(index));
        // Each byte holds two nibbles and so gives two samples: a 256-byte block yields 1 + 2 *
        // 252 = 505.
        std::vector<int16_t> out(2 * (blockAlign - 4));
        ImaAdpcmDecodeBlock(static_cast<uint32_t>(blockAlign - 4), &b[at + 4], out.data(), 1.0);
        got.insert(got.end(), out.begin(), out.end());
    }
    // The two decodings may differ in length at the end, so only the common part is compared; the
    // check below keeps that part from being trivially short.
    const size_t n = std::min(got.size(), want.samples.size());
    ASSERT_GT(n, 15000u);
    double err = 0, sig = 0, worst = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = got[i] - want.samples[i];
        err += d * d;
        sig += static_cast<double>(want.samples[i]) * want.samples[i];
        worst = std::max(worst, std::fabs(d));
    }
    // The decoder works in floating point, sox in integers: they differ by rounding
    // only (measured: 0.08 % RMS, 79 at worst). A two's-complement reading of the
    // nibbles is off by tens of percent.
    EXPECT_LT(std::sqrt(err / sig), 0.002);
    EXPECT_LT(worst, 200);
    for (const auto &p : {src, ima, ref}) std::remove(p.c_str());
}

// ---- frequency snapshot ---------------------------------------------------------------------
TEST_F(Sound, SnapshotOfTheFrequencyRing) {
    // Filled with 7 so that the zeros found later show the snapshot wrote all five entries.
    std::vector<int16_t> host(5, 7);
    EXPECT_EQ(SetBufferingMemoryBlock(host.data(), 5), 0);
    EXPECT_EQ(MakeFrequencyBufferSnapshot(), 0);
    EXPECT_EQ(host, std::vector<int16_t>(5, 0));
    std::vector<int16_t> other(3, 9);
    // A count of 0 replaces the earlier block, and the snapshot then succeeds without touching the
    // memory.
    SetBufferingMemoryBlock(other.data(), 0);
    EXPECT_EQ(MakeFrequencyBufferSnapshot(), 0);
    EXPECT_EQ(other, std::vector<int16_t>(3, 9));
    // A null block with a negative count must also be harmless: the snapshot still returns 0.
    SetBufferingMemoryBlock(nullptr, -4);
    EXPECT_EQ(MakeFrequencyBufferSnapshot(), 0);
}

}  // namespace
