// The capture and worker engine, driven through test families whose decode
// function records what it was given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_host.h"
#include "support/text.h"
#include "decoders/acars/acars_internal.h"
#include "decoders/dsc/dsc_internal.h"
#include "decoders/sitorb/sitorb_internal.h"
#include "decoders/ale/ale_internal.h"
#include "frame/capture_engine.h"
#include "frame/clock.h"
#include "platform/audio_queue.h"
#include "support/wav.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"

namespace {

// ---- the recording decode function -------------------------------------------------
struct Call {
    int decoder;
    // A copy, so that a test can still compare the samples after the decode call has returned and
    // the engine has reused its memory.
    std::vector<float> samples;
};
// Guards gCalls. The worker tests record from engine threads while the test thread reads, so the
// list is touched only under this lock.
std::mutex gCallsLock;
std::condition_variable gCallsChanged;
std::vector<Call> gCalls;

void RecordDecode(int decoder, const float *samples, int count) {
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.push_back({decoder, std::vector<float>(samples, samples + count)});
    gCallsChanged.notify_all();
}

// Swapping empties the list, so each check sees just the calls made since the previous take. Many
// tests call this only to throw old calls away.
std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> g(gCallsLock);
    std::vector<Call> out;
    out.swap(gCalls);
    return out;
}

// Waits until pred() holds for the calls recorded so far (bounded).
template <class P>
bool WaitCalls(P pred, int seconds = 60) {
    // The predicate is tested before the first wait, so calls that arrived earlier count too. It
    // runs with gCallsLock held and must not call TakeCalls, which would lock the same mutex
    // again. The result is false if the time runs out with the predicate still unmet.
    std::unique_lock<std::mutex> g(gCallsLock);
    return gCallsChanged.wait_for(g, std::chrono::seconds(seconds), [&] { return pred(gCalls); });
}

// A plain int, reset and read by the test thread. The worker test expects 1 after creating two
// decoders, so initialisation belongs to the family and not to each worker.
int gInitCount = 0;
void CountInit(int) { ++gInitCount; }

// The families' own tables, with the decode function (and the DSC initialisation)
// replaced by recorders; the ACARS sweep pauses 5 ms instead of 200 so the tests run
// quickly.
FamilyTable Recorded(FamilyTable t, void (*init)(int) = nullptr) {
    // The default null drops the family's own initialisation, so only the DSC table keeps an init
    // function, the counting one.
    t.init = init;
    t.decode = RecordDecode;
    return t;
}
const FamilyTable kDsc = Recorded(dsc::kFamilyTable, CountInit);
const FamilyTable kSitor = Recorded(sitorb::kFamilyTable);
const FamilyTable kAcars = [] {
    FamilyTable t = Recorded(kAcarsFamilyTable);
    t.sweepSleepMs = 5;
    return t;
}();
const FamilyTable kAle = Recorded(ale::kFamilyTable);

// The families must stay below their tables: objects in one file are initialised in order of
// definition, and these constructors take the finished tables.
CaptureFamily gDsc{kDsc};
CaptureFamily gSitor{kSitor};
CaptureFamily gAle{kAle};
CaptureFamily gAcars{kAcars};

std::string TakeLog() {
    // Static because the text buffer is large and every test reads it. The returned length, not a
    // terminator, sets the size of the string. Tests rely on a read emptying the log, as when
    // CreateClampsTheDecoderCount looks for the absence of lines that its first read contained.
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    int n = get_syslog_text(buf.data());
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string TakeText(int decoder) { return tsupport::ReadAllText(decoder); }

// Writes samples into the decoder's ring as a capture callback would.
void Push(int decoder, const std::vector<int16_t> &samples) {
    DECODER_DOC &r = doc[decoder];
    // The write index is loaded once, advanced locally and stored only after the last sample is in
    // place. A worker polling the ring therefore never sees an index that covers samples not yet
    // written. Free room is not checked, so a test must not push more than the ring can hold.
    int w = r.sampleWriteIndex.load();
    for (int16_t s : samples) {
        r.sampleRing[w] = s;
        w = RingAdvance(w, 1);
    }
    r.sampleWriteIndex.store(w);
}

std::vector<int16_t> Ramp(int n, int start = 0) {
    std::vector<int16_t> v(static_cast<size_t>(n));
    // Values climb by one from -15000 to 14999 and then repeat, so a lost, doubled or swapped
    // sample shows up as a mismatch. With start 7 the first value is -14993.
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int16_t>((start + i) % 30000 - 15000);
    return v;
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        AllocateDecoderRecordBuffers();
        AQResetSettings();
        // Comes before the device list is built, so that the list holds the virtual inputs which
        // the tests look up by name and does not depend on the machine.
        AQUseRealDevices(false);
        BuildSoundDeviceList();
        for (int d = 0; d < kDecoderCount; ++d) Reset(d);
        // Calls and log text are global and outlive a test, so what the previous one left is
        // discarded here.
        TakeCalls();
        TakeLog();
        // With the clock fixed, heartbeat texts and DecoderClock results can be compared exactly.
        SetWallClockForTesting(5000);
    }
    void TearDown() override {
        // Workers end first, so none is still reading a record while its queue is being stopped.
        for (auto *f : {&gDsc, &gSitor, &gAle, &gAcars}) f->Quit();
        // Catches queues left running by a test that ended early at a failed ASSERT. The queue is
        // kept in the shared record, so gDsc can stop one that another family started.
        for (int d = 0; d < kDecoderCount; ++d)
            if (doc[d].runningQueue) gDsc.StopSoundInput(d);
        SetWallClockForTesting(-1);
        AQResetSettings();
    }
    // Returns one record to an empty state. No worker or capture queue may be using the record
    // meanwhile, as the two ring indexes are cleared one after the other.
    static void Reset(int d) {
        doc[d].sampleWriteIndex = 0;
        doc[d].sampleReadIndex = 0;
        doc[d].displayCounter = 0;
        doc[d].displayPeak = 0;
        // Strips are local vectors of the tests. A test that stops at a failed ASSERT leaves the
        // pointer behind, and the next step would write into freed memory.
        doc[d].audioDisplayBuffer = nullptr;
        doc[d].inputVolume = 0;
        TakeText(d);
        // gAcars is left out because it has no recording path; its AddAudio refuses every hand-in.
        for (auto *f : {&gDsc, &gSitor, &gAle}) {
            // Abort alone leaves the recording pending. The step that follows finishes it without
            // decoding the rest.
            f->Abort(d);
            f->RecordingStep(d);  // releases anything pending
        }
        // A second read is needed because finishing a DSC or ALE recording can itself write a
        // closing heartbeat, which would otherwise turn up in the next check.
        TakeText(d);
    }
    static int InputPosition(const char *name) { return tsupport::InputPosition(name); }
};

// ---- live step -------------------------------------------------------------------------
TEST_F(Capture, LiveStepTakesOneChunkOnlyWhenAWholeChunkIsUnread) {
    struct Row {
        CaptureFamily *family;
        int chunk;
    } rows[] = {{&gDsc, 8820}, {&gSitor, 44100}, {&gAle, 8820}, {&gAcars, 48000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.chunk);
        const int d = 3;
        Reset(d);
        // Start near the end of the ring so the chunk wraps.
        doc[d].sampleWriteIndex = kRingSize - 100;
        doc[d].sampleReadIndex = kRingSize - 100;
        std::vector<int16_t> s = Ramp(row.chunk);
        // One sample short of a chunk, so the step must leave the ring alone. The single sample
        // pushed afterwards completes it.
        Push(d, std::vector<int16_t>(s.begin(), s.end() - 1));
        row.family->LiveStep(d);
        EXPECT_TRUE(TakeCalls().empty());
        Push(d, {s.back()});
        row.family->LiveStep(d);
        std::vector<Call> calls = TakeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].decoder, d);
        ASSERT_EQ(calls[0].samples.size(), s.size());
        // The comparison can be exact: every 16-bit value fits a float without rounding, and the
        // engine passes samples on unscaled.
        for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(calls[0].samples[i], s[i]) << i;
        EXPECT_EQ(RingUnread(doc[d].sampleWriteIndex, doc[d].sampleReadIndex), 0);
        // A live chunk takes the decoder clock from the wall clock, fixed at 5000 in SetUp.
        EXPECT_EQ(row.family->DecoderClock(d), 5000);
    }
}

TEST_F(Capture, HeartbeatFollowsEveryFifthChunk) {
    struct Row {
        CaptureFamily *family;
        // The number is the clock in twelve digits followed by one type digit: 5000 and 8 give
        // 0000000050008. ALE adds AAA00 after it, and SITOR sends nothing.
        const char *line;  // after chunk 5; "" for none
    } rows[] = {{&gDsc, "HEARTBEAT 0000000050008\r"}, {&gAle, "0000000050008AAA00\r"}, {&gSitor, ""}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const int d = 1;
        Reset(d);
        const int chunk = row.family == &gSitor ? 44100 : 8820;
        // Ten chunks show that the count starts again: text is expected after chunks 5 and 10 and
        // after none of the others.
        for (int i = 1; i <= 10; ++i) {
            Push(d, Ramp(chunk));
            row.family->LiveStep(d);
            std::string text = TakeText(d);
            EXPECT_EQ(text, i % 5 == 0 ? row.line : "") << "chunk " << i;
        }
    }
}

TEST_F(Capture, HostHeartbeatUsesTheDecoderClock) {
    // AddAudio sets the decoder clock at once, with no step in between. Each family keeps its own
    // clock for the same record, here 1234 for DSC and 77 for ALE, and the second argument of
    // SendHeartbeat becomes the type digit.
    gDsc.AddAudio(2, 10, Ramp(10).data(), 1234);
    gDsc.SendHeartbeat(2, 3);
    gAle.AddAudio(2, 10, Ramp(10).data(), 77);
    gAle.SendHeartbeat(2, 1);
    EXPECT_EQ(TakeText(2), "HEARTBEAT 0000000012343\r0000000000771AAA00\r");
}

// ---- recordings ------------------------------------------------------------------------
TEST_F(Capture, RecordingOf100000SamplesAtClock1000) {
    const int d = 4;
    std::vector<int16_t> rec = Ramp(100000, 7);
    int total = -1, done = -1;
    ASSERT_EQ(gDsc.GetStatus(d, &total, &done), 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(done, 0);
    // An accepted hand-in returns the clock it was given, so 0 is also a success when the clock is
    // 0. Only -1 means refused.
    EXPECT_EQ(gDsc.AddAudio(d, 100000, rec.data(), 1000), 1000);
    std::vector<int> sizes;
    std::vector<float> all;
    std::string text;
    // The recording takes twelve chunks, eleven of 8820 and one of 2980. The thirteenth step
    // leaves room for the end to be reached before the final status is read.
    for (int step = 0; step < 13; ++step) {
        gDsc.RecordingStep(d);
        for (auto &c : TakeCalls()) {
            sizes.push_back(static_cast<int>(c.samples.size()));
            all.insert(all.end(), c.samples.begin(), c.samples.end());
        }
        text += TakeText(d);
        if (step == 2) {
            gDsc.GetStatus(d, &total, &done);
            EXPECT_EQ(total, 100000);
            EXPECT_EQ(done, 3 * 8820);
        }
    }
    std::vector<int> expected(11, 8820);
    expected.push_back(2980);
    // A recording's last chunk is handed over short, without padding, unlike live audio, which
    // waits for a whole chunk.
    EXPECT_EQ(sizes, expected);
    ASSERT_EQ(all.size(), rec.size());
    for (size_t i = 0; i < rec.size(); ++i) ASSERT_EQ(all[i], rec[i]) << i;
    // Five chunks of 8820 samples are one second at 44100, so the clock moves from 1000 to 1001
    // and then 1002 with type 8. The closing line repeats 1002 with type 9, as the remaining
    // samples do not fill another second.
    EXPECT_EQ(text, "HEARTBEAT 0000000010018\rHEARTBEAT 0000000010028\rHEARTBEAT 0000000010029\r");
    gDsc.GetStatus(d, &total, &done);
    // At the end the total falls back to 0 while the done count keeps the full length, which is
    // how a finished recording differs from a pending one.
    EXPECT_EQ(total, 0);
    EXPECT_EQ(done, 100000);
    gDsc.RecordingStep(d);  // nothing pending: no call, no text
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(TakeText(d), "");
}

TEST_F(Capture, AbortFinishesTheRecordingAtTheNextStep) {
    const int d = 5;
    std::vector<int16_t> rec = Ramp(50000);
    gDsc.AddAudio(d, 50000, rec.data(), 2000);
    gDsc.RecordingStep(d);
    EXPECT_EQ(TakeCalls().size(), 1u);
    EXPECT_EQ(gDsc.Abort(d), 0);
    // Abort only marks the recording. This step closes it: no decode call, a type 9 heartbeat at
    // the unchanged clock 2000, and all 50000 samples reported as done though only 8820 were
    // decoded.
    gDsc.RecordingStep(d);
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(TakeText(d), "HEARTBEAT 0000000020009\r");
    int total = -1, done = -1;
    gDsc.GetStatus(d, &total, &done);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(done, 50000);
    // Record numbers run from 0 to 31, so 32 and -1 lie just outside on either side.
    EXPECT_EQ(gDsc.Abort(32), -1);
    EXPECT_EQ(gDsc.GetStatus(-1, &total, &done), -1);
}

TEST_F(Capture, SitorRecordingEndsSilentlyInChunksOf44100) {
    const int d = 6;
    std::vector<int16_t> rec = Ramp(100000);
    gSitor.AddAudio(d, 100000, rec.data(), 0);
    std::vector<int> sizes;
    // Three steps use up 44100 + 44100 + 11800 samples. The two extra steps check that nothing
    // more is decoded or written after the end.
    for (int i = 0; i < 5; ++i) {
        gSitor.RecordingStep(d);
        for (auto &c : TakeCalls()) sizes.push_back(static_cast<int>(c.samples.size()));
    }
    EXPECT_EQ(sizes, (std::vector<int>{44100, 44100, 11800}));
    EXPECT_EQ(TakeText(d), "");
}

TEST_F(Capture, HandInsThatAreRefused) {
    int16_t s[4] = {1, 2, 3, 4};
    EXPECT_EQ(gDsc.AddAudio(32, 4, s, 9), -1);
    EXPECT_EQ(gDsc.AddAudio(0, 0, s, 9), -1);
    EXPECT_EQ(gDsc.AddAudio(0, -5, s, 9), -1);
    EXPECT_EQ(gDsc.AddAudio(0, 4, nullptr, 9), -1);
    EXPECT_EQ(gAcars.AddAudio(0, 4, s, 9), -1);  // no recording path
    int total, done;
    gDsc.GetStatus(0, &total, &done);
    // A refused hand-in must leave no recording pending.
    EXPECT_EQ(total, 0);
}

TEST_F(Capture, ANewRecordingReplacesAPendingOne) {
    const int d = 7;
    // The temporary vector is destroyed when this statement ends, while the samples are decoded
    // later, so AddAudio has to keep its own copy.
    gDsc.AddAudio(d, 20000, Ramp(20000).data(), 10);
    gDsc.RecordingStep(d);
    std::vector<int16_t> second(100, 5);
    gDsc.AddAudio(d, 100, second.data(), 20);
    // Drops the first recording's 8820-sample chunk, so that only calls made after the replacement
    // are counted.
    TakeCalls();
    gDsc.RecordingStep(d);
    auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The second recording starts at once, with none of the 11180 samples that were left of the
    // first.
    EXPECT_EQ(calls[0].samples, std::vector<float>(100, 5.0f));
}

TEST_F(Capture, DecodeAudioConvertsOtherRates) {
    const int d = 8;
    std::vector<int16_t> rec = Ramp(48000);
    // The arguments are count, samples, rate, decoder and clock. A rate of 3999 is refused and
    // leaves nothing pending, yet the call is logged with all four numbers.
    EXPECT_EQ(gDsc.DecodeAudio(48000, rec.data(), 3999, d, 100), -1);
    int total = -1, done = -1;
    gDsc.GetStatus(d, &total, &done);
    EXPECT_EQ(total, 0);
    EXPECT_NE(TakeLog().find("DecodeGmdssAudio 48000 3999 8 100"), std::string::npos);
    struct Row {
        int rate, count;
    } rows[] = {{48000, 48000}, {22050, 30000}, {8000, 8000}, {44100, 1000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        std::vector<int16_t> in(static_cast<size_t>(row.count), 1000);
        // Success is 0 here and not the clock, unlike AddAudio. Each row also replaces the
        // recording still pending from the row before.
        ASSERT_EQ(gDsc.DecodeAudio(row.count, in.data(), row.rate, d, 100), 0);
        gDsc.GetStatus(d, &total, &done);
        // The length follows the ratio of the rates: 30000 samples at 22050 become about 60000,
        // and 48000 at 48000 become about 44100. The tolerance of 15 allows for the converter's
        // rounding and delay.
        double want = row.count * 44100.0 / row.rate;
        EXPECT_NEAR(total, want, 15);
        EXPECT_EQ(done, 0);
    }
    EXPECT_EQ(gAle.DecodeAudio(4, rec.data(), 44100, 40, 0), -1);
}

TEST_F(Capture, ConvertedRecordingsDoNotCarryEachOthersTail) {
    const int d = 8;
    std::vector<int16_t> loud(20000, 20000), quiet(20000, -20000);
    for (const auto *in : {&loud, &quiet}) {
        ASSERT_EQ(gDsc.DecodeAudio(20000, in->data(), 48000, d, 0), 0);
        // One step decodes the first 8820 of about 18375 converted samples, and the next
        // DecodeAudio replaces the rest. That gives one call for each input. Filter state carried
        // over would make the second call start near 20000 instead of 0.
        gDsc.RecordingStep(d);
    }
    auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    // Each conversion starts from silence (the resampler's 14-sample delay), then
    // settles on its own level.
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(calls[k].samples[0], 0.0f, 1.0f);
        EXPECT_NEAR(calls[k].samples[1000], k == 0 ? 20000.0f : -20000.0f, 200.0f);
    }
}

// ---- capture callback and level strip ----------------------------------------------
struct FakeBuffer {
    std::vector<int16_t> data;
    // Points into data, so a FakeBuffer must not be copied: the copy's b would still refer to the
    // first object's vector.
    AQBuffer b;
    explicit FakeBuffer(const std::vector<int16_t> &frames) : data(frames) {
        b.audioData = data.data();
        b.audioDataBytesCapacity = static_cast<uint32_t>(data.size() * 2);
        // Starts at 0 so that a test can see the callback set the size again.
        b.audioDataByteSize = 0;
        b.queue = nullptr;
    }
};

TEST_F(Capture, CallbackStoresTheChosenChannel) {
    const int d = 9;
    // These two fields give the size the callback must restore in the buffer: 5512 frames of 4
    // bytes are 22048.
    doc[d].framesPerCallback = 5512;
    doc[d].captureFormat.bytesPerFrame = 4;
    doc[d].sampleWriteIndex = kRingSize - 2;  // wraps after two samples
    doc[d].sampleReadIndex = kRingSize - 2;
    std::vector<int16_t> frames;
    for (int i = 1; i <= 5; ++i) {
        // Interleaved frames, with 100 to 500 in channel 0 and the same values negated in channel
        // 1, so the sign tells which channel was stored.
        frames.push_back(static_cast<int16_t>(i * 100));
        frames.push_back(static_cast<int16_t>(-i * 100));
    }
    for (int ch : {0, 1}) {
        SCOPED_TRACE(ch);
        doc[d].inputChannel = ch;
        FakeBuffer fb(frames);
        int start = doc[d].sampleWriteIndex;
        CaptureFamily::InputCallback(&doc[d], nullptr, &fb.b, 5);
        EXPECT_EQ(fb.b.audioDataByteSize, 22048u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(doc[d].sampleRing[RingAdvance(start, i)], (ch == 0 ? 1 : -1) * (i + 1) * 100);
        EXPECT_EQ(doc[d].sampleWriteIndex, RingAdvance(start, 5));
        // The level is the largest signed value of this callback, starting from 0. The 500 left by
        // channel 0 must therefore drop to 0 for channel 1.
        EXPECT_EQ(doc[d].inputVolume, ch == 0 ? 500 : 0);  // negative samples never raise it
    }
    // Two callbacks of five samples, begun two entries before the end of the ring, leave the index
    // at 8.
    EXPECT_EQ(doc[d].sampleWriteIndex, 8);
}

TEST_F(Capture, CallbackNeverOverwritesUnreadSamples) {
    const int d = 11;
    doc[d].framesPerCallback = 5512;
    doc[d].captureFormat.bytesPerFrame = 4;
    doc[d].inputChannel = 1;
    FakeBuffer fb({1, 10, 2, 20, 3, 30, 4, 40});
    struct Row {
        int room;     // free entries before the callback
        int written;  // of the four frames
    } rows[] = {{4, 4}, {3, 3}, {1, 1}, {0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.room);
        doc[d].sampleReadIndex = 3;
        // Equal indexes mean an empty ring, so it holds at most kRingSize - 1 unread samples. With
        // room 0 the write index lands on 2, directly behind the read index 3, and one more sample
        // would make a full ring look empty.
        doc[d].sampleWriteIndex = RingAdvance(3, kRingSize - 1 - row.room);  // wraps
        // A value that does not occur in the fake buffer, so overwriting it would be noticed.
        doc[d].sampleRing[3] = -5;  // the oldest unread sample
        const int start = doc[d].sampleWriteIndex;
        // The drop count runs on over the rows, so only the difference is compared.
        const long long dropped = SamplesDropped(d);
        CaptureFamily::InputCallback(&doc[d], nullptr, &fb.b, 4);
        EXPECT_EQ(doc[d].sampleWriteIndex, RingAdvance(start, row.written));
        EXPECT_EQ(SamplesDropped(d) - dropped, 4 - row.written);
        for (int i = 0; i < row.written; ++i) EXPECT_EQ(doc[d].sampleRing[RingAdvance(start, i)], 10 * (i + 1));
        EXPECT_EQ(doc[d].sampleRing[3], -5);
        EXPECT_EQ(doc[d].inputVolume, 40);  // the level is of what came, taken or not
    }
}

TEST_F(Capture, CallbackWithNoPacketsOrTooManyPackets) {
    const int d = 10;
    doc[d].framesPerCallback = 5512;
    doc[d].captureFormat.bytesPerFrame = 4;
    doc[d].inputChannel = 0;
    // A stale level, which a callback without packets must bring down to 0.
    doc[d].inputVolume = 77;
    FakeBuffer fb({300, 1, 200, 2});
    CaptureFamily::InputCallback(&doc[d], nullptr, &fb.b, 0);
    EXPECT_EQ(doc[d].inputVolume, 0);
    EXPECT_EQ(doc[d].sampleWriteIndex, 0);
    // An announced count beyond the buffer is bounded by the buffer.
    CaptureFamily::InputCallback(&doc[d], nullptr, &fb.b, 1000000);
    // The buffer's 8 bytes at 4 bytes a frame hold two frames, so two samples are stored although
    // a million were announced.
    EXPECT_EQ(doc[d].sampleWriteIndex, 2);
    EXPECT_EQ(doc[d].inputVolume, 300);
}

TEST_F(Capture, LevelStripColumns) {
    struct Row {
        CaptureFamily *family;
        int period;
        int chunk;
    } rows[] = {{&gDsc, 480, 8820}, {&gSitor, 440, 44100}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.period);
        const int d = 11;
        Reset(d);
        // No expected column equals 0xEE, because they are even numbers up to 196, or 255. A byte
        // that still has it was never written.
        std::vector<unsigned char> strip(1000, 0xEE);
        row.family->SetAudioDisplayBuf(strip.data(), d);
        // Column k's loudest sample is -k*256 (magnitude counts), the last column -32768.
        std::vector<int16_t> s(static_cast<size_t>(row.chunk), 0);
        // 8820 / 480 gives 18 columns with 180 samples left over, and 44100 / 440 gives 100 with
        // 100 left over. The remainder stays in displayCounter for the next chunk.
        const int columns = row.chunk / row.period;
        for (int k = 0; k < columns; ++k)
            s[static_cast<size_t>(k * row.period + 7)] = static_cast<int16_t>(k == columns - 1 ? -32768 : -k * 256);
        Push(d, s);
        row.family->LiveStep(d);
        for (int k = 0; k < columns; ++k) {
            // A column is the peak magnitude divided by 128, so -k * 256 becomes 2k. Full scale
            // gives 32768 / 128 = 256, which is held at 255 to fit the byte.
            int want = k == columns - 1 ? 255 : (k * 256) / 128;
            // The newest column is byte 999 and older ones lie to its left, so column k of this
            // chunk is at 1000 - columns + k.
            EXPECT_EQ(strip[static_cast<size_t>(1000 - columns + k)], want) << k;
        }
        EXPECT_EQ(strip[static_cast<size_t>(999 - columns)], 0xEE);
        EXPECT_EQ(doc[d].displayCounter, row.chunk % row.period);
        row.family->SetAudioDisplayBuf(nullptr, d);
    }
}

// A recording goes through the strip in runs, chunk by chunk (8,820 samples, not a
// multiple of 480): every column is still the peak of its own 480 samples.
TEST_F(Capture, LevelStripColumnsOfARecording) {
    const int d = 13;
    Reset(d);
    std::vector<unsigned char> strip(1000, 0xEE);
    gDsc.SetAudioDisplayBuf(strip.data(), d);
    // 100000 / 480 gives 208 columns with 160 samples over. The first chunk ends at sample 8820,
    // inside column 18, which covers 8640 to 9119, so its peak has to be carried into the next
    // chunk.
    const int n = 100000, period = 480, columns = n / period;
    std::vector<int16_t> rec(n);
    // The fixed seed makes the noise the same in every run. Values lie between -10000 and 10000,
    // so only the planted full-scale sample reaches the limit of 255.
    uint32_t state = 12345;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        rec[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<int>(state >> 16) % 20001 - 10000);
    }
    rec[480 * 7 + 479] = -32768;  // the last sample of column 7 is full scale
    ASSERT_EQ(gDsc.AddAudio(d, n, rec.data(), 0), 0);
    for (int step = 0; step < 13; ++step) gDsc.RecordingStep(d);
    TakeCalls();
    TakeText(d);
    for (int k = 0; k < columns; ++k) {
        int peak = 0;
        for (int i = k * period; i < (k + 1) * period; ++i) peak = std::max(peak, std::abs(int{rec[static_cast<size_t>(i)]}));
        ASSERT_EQ(strip[static_cast<size_t>(1000 - columns + k)], std::min(peak / 128, 255)) << k;
    }
    EXPECT_EQ(strip[static_cast<size_t>(999 - columns)], 0xEE);
    EXPECT_EQ(doc[d].displayCounter, n % period);
    gDsc.SetAudioDisplayBuf(nullptr, d);
}

TEST_F(Capture, StripCounterThatGrewWithoutAStripFiresAtOnce) {
    const int d = 12;
    Push(d, Ramp(8820 * 2));
    gDsc.LiveStep(d);  // no strip: the counter keeps growing
    std::vector<unsigned char> strip(1000, 0);
    gDsc.SetAudioDisplayBuf(strip.data(), d);
    gDsc.LiveStep(d);
    // The first sample of the step fired a column, then every 480th.
    EXPECT_EQ(doc[d].displayCounter, (8820 - 1) % 480);
    int filled = 0;
    // Counting non-zero bytes works because any 480 consecutive ramp values include a magnitude of
    // at least 240, which gives a level of 1 or more.
    for (unsigned char c : strip) filled += c != 0;
    // The first sample fires one column, and the other 8819 give 18 more with 179 left over: 19 in
    // all.
    EXPECT_EQ(filled, 1 + (8820 - 1) / 480);
    gDsc.SetAudioDisplayBuf(nullptr, d);
}

// ---- start and stop sequences ---------------------------------------------------------
std::vector<std::string> UntilStart(const std::vector<std::string> &j) {
    std::vector<std::string> out;
    for (const auto &l : j) {
        out.push_back(l);
        // The Start line is kept and the rest is cut off, because a running queue goes on adding
        // Enqueue lines at times no test can predict.
        if (l.rfind("Start", 0) == 0) break;
    }
    return out;
}

TEST_F(Capture, StartSequenceOfEachRate) {
    struct Row {
        CaptureFamily *family;
        const char *newInput;
        const char *allocate;
        const char *enqueue;
    } rows[] = {
        {&gDsc, "NewInput rate=44100 ch=2 bpf=4 frames=5512", "Allocate bytes=44100", "Enqueue size=22050"},
        {&gAcars, "NewInput rate=48000 ch=2 bpf=4 frames=6000", "Allocate bytes=48000", "Enqueue size=24000"},
    };
    AQSetVirtualTone(0, 0);
    const int pos = InputPosition("Tarvik virtual tone input");
    ASSERT_GE(pos, 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.newInput);
        AQSetJournal(true);
        ASSERT_EQ(row.family->StartSoundInput(pos, 13, 0), 0);
        std::vector<std::string> want = {row.newInput, "SetDevice uid=virtual:tone-input"};
        // Three buffers, each enqueued right after it is allocated and all before Start. An
        // enqueued size is an eighth of a second, 44100 * 4 / 8 = 22050, and the allocation is
        // twice that. The frame count is the size divided by 4, rounded down to 5512.
        for (int i = 0; i < 3; ++i) {
            want.push_back(row.allocate);
            want.push_back(row.enqueue);
        }
        want.push_back("SetLayout bitmap=1");
        want.push_back("Start uid=virtual:tone-input");
        EXPECT_EQ(UntilStart(AQTakeJournal()), want);
        EXPECT_NE(doc[13].runningQueue, nullptr);
        ASSERT_EQ(row.family->StopSoundInput(13), 0);
        std::vector<std::string> stop;
        // Enqueue lines are skipped, since the running queue may add any number of them before it
        // stops.
        for (const auto &l : AQTakeJournal())
            if (l.rfind("Enqueue", 0) != 0) stop.push_back(l);
        EXPECT_EQ(stop, (std::vector<std::string>{"Stop immediate=1", "Reset", "Dispose immediate=1"}));
        EXPECT_EQ(doc[13].runningQueue, nullptr);
    }
    std::string log = TakeLog();
    for (const char *line : {"Start Sound 1", "AudioQueueNewInput vIzadeQueueIn ", "AudioQueueSetProperty 0",
                             "AudioQueueStart vIzadeQueueIn ", "Start Sound Done ", "Stop Sound ", "stopping AQ"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Capture, StopEndsAtTheFirstFailingStep) {
    struct Row {
        AQOp op;
        const char *log;
        // The steps that succeeded before the failure. The failing step itself leaves no journal
        // line.
        std::vector<std::string> journal;
    } rows[] = {
        {AQOp::kStop, "AudioQueueStop err -77\n", {}},
        {AQOp::kReset, "AudioQueueReset err -77\n", {"Stop immediate=1"}},
        {AQOp::kDispose, "AudioQueueDispose err -77\n", {"Stop immediate=1", "Reset"}},
    };
    const int pos = InputPosition("Tarvik virtual tone input");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.log);
        ASSERT_EQ(gDsc.StartSoundInput(pos, 14, 0), 0);
        TakeLog();
        AQSetJournal(true);
        AQInjectFailure(row.op, 1, -77);
        EXPECT_EQ(gDsc.StopSoundInput(14), -1);
        std::vector<std::string> got;
        for (const auto &l : AQTakeJournal())
            if (l.rfind("Enqueue", 0) != 0) got.push_back(l);
        EXPECT_EQ(got, row.journal);
        EXPECT_NE(TakeLog().find(row.log), std::string::npos);
        EXPECT_NE(doc[14].runningQueue, nullptr);  // not disposed: still stoppable
        // The retry goes through the whole sequence again, as the injected failure applied to one
        // operation only.
        EXPECT_EQ(gDsc.StopSoundInput(14), 0);
        EXPECT_EQ(doc[14].runningQueue, nullptr);
    }
    EXPECT_EQ(gDsc.StopSoundInput(14), -1);  // nothing running
    EXPECT_EQ(gDsc.StopSoundInput(32), -1);
}

TEST_F(Capture, StartReportsAFailedPlatformStep) {
    struct Row {
        AQOp op;
        // Which call of that kind fails. The second Allocate and the third Enqueue break the
        // buffer loop halfway, when a queue already exists and has to be given up again.
        int nth;
    } rows[] = {{AQOp::kNewInput, 1}, {AQOp::kSetDevice, 1}, {AQOp::kAllocate, 2},
                {AQOp::kEnqueue, 3},  {AQOp::kStart, 1}};
    const int pos = InputPosition("Tarvik virtual tone input");
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.op));
        AQInjectFailure(row.op, row.nth, -66);
        EXPECT_EQ(gDsc.StartSoundInput(pos, 15, 1), -1);
        EXPECT_EQ(doc[15].runningQueue, nullptr);
        // After a failed start both queue pointers must be null, or a later stop would act on a
        // queue that never ran.
        EXPECT_EQ(doc[15].captureQueue, nullptr);
    }
    EXPECT_NE(TakeLog().find("AudioQueueSetProperty err -66 "), std::string::npos);
    EXPECT_EQ(gDsc.StartSoundInput(pos, 15, 2), -1);    // no channel 2
    EXPECT_EQ(gDsc.StartSoundInput(pos, 32, 0), -1);    // no decoder 32
    EXPECT_EQ(gDsc.StartSoundInput(999, 15, 0), -1);    // no such input
    EXPECT_EQ(gDsc.StartSoundInput(-1, 15, 0), -1);
    EXPECT_EQ(doc[15].runningQueue, nullptr);
}

TEST_F(Capture, StartingTwiceStopsTheFirstQueue) {
    const int pos = InputPosition("Tarvik virtual tone input");
    ASSERT_EQ(gDsc.StartSoundInput(pos, 16, 0), 0);
    AQQueueRef first = doc[16].runningQueue;
    AQSetJournal(true);
    // Another family takes over the record. The old queue must be stopped, reset and disposed
    // before the new one is made, because both would write to the same ring.
    ASSERT_EQ(gSitor.StartSoundInput(pos, 16, 0), 0);
    std::vector<std::string> got;
    for (const auto &l : AQTakeJournal())
        if (l.rfind("Enqueue", 0) != 0 && l.rfind("Allocate", 0) != 0) got.push_back(l);
    EXPECT_EQ(got, (std::vector<std::string>{"Stop immediate=1", "Reset", "Dispose immediate=1",
                                             "NewInput rate=44100 ch=2 bpf=4 frames=5512",
                                             "SetDevice uid=virtual:tone-input", "SetLayout bitmap=1",
                                             "Start uid=virtual:tone-input"}));
    EXPECT_NE(doc[16].runningQueue, nullptr);
    (void)first;
    EXPECT_EQ(gSitor.StopSoundInput(16), 0);
}

// A WAV file played by the virtual input reaches the ring sample for sample.
TEST_F(Capture, WavInputReachesTheRingExactly) {
    // Five full buffers hold 27560 frames, so the last one carries only 2441.
    const int frames = 30001;  // not a multiple of the 5,512-frame buffers
    tsupport::WavData wav;
    wav.sampleRate = 44100;
    wav.channels = 2;
    for (int i = 0; i < frames; ++i) {
        // The left channel is never negative and the right always is, so a sample from the wrong
        // channel cannot match.
        wav.samples.push_back(static_cast<int16_t>(i % 20000));
        wav.samples.push_back(static_cast<int16_t>(-(i % 20000) - 1));
    }
    // The process number keeps test processes that run at the same time from sharing a file.
    std::string path = ::testing::TempDir() + "tarvik_capture_input_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, wav));
    AQSetVirtualInputFile(path.c_str());
    AQSetVirtualPace(AQPace::kFast);
    const int d = 17;
    const int pos = InputPosition("Tarvik virtual WAV file input");
    ASSERT_GE(pos, 0);
    ASSERT_EQ(gDsc.StartSoundInput(pos, d, 1), 0);
    bool ok = false;
    // Polls for at most a minute, 12000 times 5 ms. No worker is running, so the unread count can
    // only grow to the full 30001.
    for (int i = 0; i < 12000 && !ok; ++i) {
        ok = RingUnread(doc[d].sampleWriteIndex, doc[d].sampleReadIndex) == frames;
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ok) << RingUnread(doc[d].sampleWriteIndex, doc[d].sampleReadIndex);
    // Capture is stopped before the ring is checked, so no callback writes while it is being read.
    EXPECT_EQ(gDsc.StopSoundInput(d), 0);
    EXPECT_EQ(doc[d].sampleWriteIndex, frames);
    for (int i = 0; i < frames; ++i) ASSERT_EQ(doc[d].sampleRing[i], -(i % 20000) - 1) << i;
    std::remove(path.c_str());
}

// ---- workers -----------------------------------------------------------------------------
TEST_F(Capture, WorkersDecodeLiveAndRecordedAudioAndQuitAndRecreate) {
    // The second round shows that a family can be created again after Quit.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        gInitCount = 0;
        ASSERT_EQ(gDsc.Create(2, -1), 0);
        EXPECT_EQ(gInitCount, 1);
        EXPECT_TRUE(gDsc.Running());
        Push(1, Ramp(8820));
        ASSERT_TRUE(WaitCalls([](const std::vector<Call> &c) { return c.size() == 1; }));
        EXPECT_EQ(TakeCalls()[0].decoder, 1);
        // A long recording: 200 chunks.
        std::vector<int16_t> rec = Ramp(8820 * 200);
        gDsc.AddAudio(0, static_cast<int>(rec.size()), rec.data(), 3000);
        bool finished = false;
        std::string text;
        for (int i = 0; i < 12000 && !finished; ++i) {
            text += TakeText(0);
            // Type 9 closes a recording and running heartbeats end in 8, so this text appears
            // once, after the last chunk was decoded. The 200 calls can then be counted without a
            // further wait.
            finished = text.find("9\r") != std::string::npos;
            if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(finished);
        EXPECT_EQ(TakeCalls().size(), 200u);
        gDsc.Quit();
        EXPECT_FALSE(gDsc.Running());
        Push(1, Ramp(8820));  // nobody takes it now
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(TakeCalls().empty());
        // The chunk pushed after Quit is still unread; without this the next round's worker would
        // find it and make an extra call.
        Reset(1);
    }
    std::string log = TakeLog();
    EXPECT_NE(log.find("CreateGmdssBackgroundThread 0   2"), std::string::npos);
    EXPECT_NE(log.find("pthread_create 1 0"), std::string::npos);
    EXPECT_NE(log.find("Gmdss_Decode_Process_Task 1"), std::string::npos);
}

TEST_F(Capture, ExportedWorkerEntryRunsUntilQuit) {
    // Must return without a Create, or the test would hang here.
    gSitor.RunWorker(2);  // not created: returns at once
    gSitor.RunIdle();
    // Asks for no workers, so record 2 is served only by the thread started below.
    ASSERT_EQ(gSitor.Create(0, -1), 0);
    std::thread worker([] { gSitor.RunWorker(2); });
    std::thread idle([] { gSitor.RunIdle(); });
    Push(2, Ramp(44100));
    ASSERT_TRUE(WaitCalls([](const std::vector<Call> &c) { return c.size() == 1; }));
    // Has to end both loops, otherwise the joins would block for good.
    gSitor.Quit();
    worker.join();
    idle.join();
    EXPECT_EQ(TakeCalls()[0].decoder, 2);
}

TEST_F(Capture, WorkersLeaveRingsThatAnotherFamilyFeeds) {
    gAle.Attach(21);  // as if ALE's capture fed record 21
    gDsc.Attach(22);
    ASSERT_EQ(gDsc.Create(23, -1), 0);
    // Record 21 is filled first, so its worker has had a chunk waiting for at least as long as
    // worker 22 when the first call arrives.
    Push(21, Ramp(8820));
    Push(22, Ramp(8820));
    ASSERT_TRUE(WaitCalls([](const std::vector<Call> &c) { return !c.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // several polls of worker 21
    gDsc.Quit();
    auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].decoder, 22);
    EXPECT_EQ(RingUnread(doc[21].sampleWriteIndex, doc[21].sampleReadIndex), 8820);
    // Attachment is respected by the workers but not by a direct LiveStep.
    gDsc.LiveStep(21);  // the one-step function still takes it when asked
    EXPECT_EQ(TakeCalls().size(), 1u);
}

TEST_F(Capture, CreateClampsTheDecoderCount) {
    ASSERT_EQ(gAle.Create(40, -1), 0);
    std::string log = TakeLog();
    // 40 is cut to 32 decoders, so the last thread is number 31. A negative count starts none, yet
    // Create still succeeds.
    EXPECT_NE(log.find("pthread_create 31 0"), std::string::npos);
    EXPECT_EQ(log.find("pthread_create 32 "), std::string::npos);
    EXPECT_NE(log.find("CreateAleBackgroundThread 0"), std::string::npos);
    gAle.Quit();
    ASSERT_EQ(gAle.Create(-3, -1), 0);
    EXPECT_EQ(TakeLog().find("pthread_create"), std::string::npos);
}

TEST_F(Capture, SweepTakesOnlyRecordsAttachedToItsFamily) {
    Push(4, Ramp(48000));
    Push(5, Ramp(48000));
    gDsc.Attach(4);
    gAcars.Attach(5);
    EXPECT_TRUE(gAcars.Attached(5));
    EXPECT_FALSE(gAcars.Attached(4));
    // Record 5 is decoded even with a count of 0, so the sweep depends on attachment and not on
    // the number of decoders asked for.
    ASSERT_EQ(gAcars.Create(0, -1), 0);
    ASSERT_TRUE(WaitCalls([](const std::vector<Call> &c) { return !c.empty(); }));
    gAcars.Quit();
    auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].decoder, 5);
    // Record 4 holds just as full a chunk but belongs to DSC, so it must remain unread.
    EXPECT_EQ(RingUnread(doc[4].sampleWriteIndex, doc[4].sampleReadIndex), 48000);
}

// Capture and worker running together (the ThreadSanitizer run covers this one).
TEST_F(Capture, LiveCaptureThroughAWorker) {
    const int frames = 8820 * 12;
    tsupport::WavData wav;
    wav.sampleRate = 44100;
    wav.channels = 2;
    for (int i = 0; i < frames; ++i) {
        wav.samples.push_back(static_cast<int16_t>(i % 1000));
        wav.samples.push_back(0);
    }
    std::string path = ::testing::TempDir() + "tarvik_capture_worker_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, wav));
    AQSetVirtualInputFile(path.c_str());
    AQSetVirtualPace(AQPace::kFast);
    ASSERT_EQ(gDsc.Create(1, -1), 0);
    std::vector<unsigned char> strip(1000, 0);
    // Set before capture starts, so that all twelve chunks pass through the strip.
    gDsc.SetAudioDisplayBuf(strip.data(), 0);
    ASSERT_EQ(gDsc.StartSoundInput(InputPosition("Tarvik virtual WAV file input"), 0, 0), 0);
    ASSERT_TRUE(WaitCalls([](const std::vector<Call> &c) { return c.size() == 12; }));
    // Capture stops first and then the worker; only after both is it sound to read the strip and
    // let it go.
    EXPECT_EQ(gDsc.StopSoundInput(0), 0);
    gDsc.Quit();
    gDsc.SetAudioDisplayBuf(nullptr, 0);
    auto calls = TakeCalls();
    for (size_t k = 0; k < calls.size(); ++k)
        for (int i = 0; i < 8820; ++i)
            ASSERT_EQ(calls[k].samples[static_cast<size_t>(i)], static_cast<float>((k * 8820 + static_cast<size_t>(i)) % 1000));
    // Byte 999 holds the peak of the last full 480-sample column.
    const int end = frames / 480 * 480;
    int peak = 0;
    for (int i = end - 480; i < end; ++i) peak = std::max(peak, i % 1000);
    EXPECT_EQ(strip[999], peak / 128);
    EXPECT_NE(TakeText(0).find("HEARTBEAT 0000000050008\r"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
