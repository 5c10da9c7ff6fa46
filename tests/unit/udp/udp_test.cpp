// UDP audio: datagram handling, routing, the listener on loopback and the command
// sender (loopback only: the command address is set to 127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_host.h"
#include "audio/sound_io.h"
#include "audio/udp_audio.h"
#include "frame/capture_engine.h"
#include "tarvik_frame.h"
#include "tarvik_udp.h"

namespace {

// An ACARS family whose sweep never takes a block (its chunk is larger than any).
const FamilyTable kAcars{.name = "Acars",
                         .liveChunk = 200000,
                         .captureRate = 48000.0,
                         .framesPerCallback = 6000,
                         .sweepWorker = true,
                         .sweepSleepMs = 5,
                         .takesUdpAudio = true,
                         .startLog = "Start Sound %d"};
// One family object serves all tests in the file. A test that needs ACARS running calls Create,
// and TearDown calls Quit, so the next test starts with it stopped.
CaptureFamily gAcars{kAcars};

// Builds a datagram of 512 equal 16-bit samples in bytes 0 to 1023, then the sequence number at
// 1024 and the stream slot at 1026, all in host byte order. A shorter length gets as many samples
// as fit and no trailer, a longer one ends in zero bytes; both serve as malformed input.
std::vector<uint8_t> Datagram(uint16_t sequence, uint16_t stream, int16_t value, size_t length = 1028) {
    std::vector<uint8_t> d(length, 0);
    for (size_t i = 0; i < 512 && 2 * i + 1 < length; ++i) std::memcpy(&d[2 * i], &value, 2);
    if (length >= 1028) {
        std::memcpy(&d[1024], &sequence, 2);
        std::memcpy(&d[1026], &stream, 2);
    }
    return d;
}

// Hands a well-formed datagram straight to the handler with no socket involved, so its effects are
// complete when the call returns.
void Feed(uint16_t sequence, uint16_t stream, int16_t value = 100) {
    auto d = Datagram(sequence, stream, value);
    UdpHandleDatagram(d.data(), d.size());
}

int FreePort() { return tsupport::FreeUdpPort(); }

// Sends from a fresh socket to loopback without waiting. A test that needs the result has to poll
// for it.
void SendTo(int port, const std::vector<uint8_t> &d) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
}

// Polls every 2 ms until the predicate holds or the time is up. The predicate is called once more
// for the result, so it must be harmless to repeat and must stay true once it has become true.
template <class P>
bool WaitFor(P pred, int ms = 60000) {
    for (int i = 0; i < ms / 2 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

class Udp : public ::testing::Test {
protected:
    // The rings, stream slots and streaming status are global, so each test begins by emptying
    // them. Resetting both indices of a decoder to 0 also lets tests name exact ring positions,
    // such as 48127 for the last of 48128 samples.
    void SetUp() override {
        AllocateDecoderRecordBuffers();
        soundinputBuffer.Ensure();
        soundinputBuffer.Flush();
        UdpResetStreams();
        SetAudioStreamingStatus(1, 48000);
        for (int d = 0; d < kDecoderCount; ++d) {
            doc[d].sampleWriteIndex = 0;
            doc[d].sampleReadIndex = 0;
        }
    }
    void TearDown() override {
        // The listener is closed before ACARS quits, so no datagram comes in from the socket while
        // the decoders shut down.
        CloseUdpAudioListener();
        gAcars.Quit();
        SetAudioStreamingStatus(0, 48000);
    }
};

TEST_F(Udp, SequenceGapsAreCountedAndFilled) {
    struct Row {
        std::vector<int> sequences;
        int lost;
        int fill;
    } rows[] = {
        {{10, 11, 14}, 2, 5 * 512},
        {{65535, 0}, 0, 2 * 512},
        {{65535, 2}, 2, 4 * 512},
        {{0, 101}, 50, 52 * 512},
        {{5, 5}, 0, 512},          // repeated: dropped
        {{5, 6, 4}, 0, 2 * 512},   // late: dropped
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sequences[1]);
        UdpResetStreams();
        // The status call numbers streams from 1 while datagrams carry the slot from 0, so stream
        // 3 here is slot 2 below.
        SetAudioStreamingStatus(3, 48000);
        for (int q : row.sequences) Feed(static_cast<uint16_t>(q), 2);
        EXPECT_EQ(GetNumberOfLostPackets(), row.lost);
        EXPECT_EQ(UdpStreamFill(2), row.fill);
    }
    // The zeros stand where the lost datagrams were: 10, 11, (12, 13), 14.
    UdpResetStreams();
    Feed(10, 2, 7);
    Feed(11, 2, 7);
    Feed(14, 2, 9);
    std::vector<int16_t> c = UdpStreamCollection(2);
    ASSERT_EQ(c.size(), 5u * 512);
    // Index 1023 is the last sample of datagram 11. The two lost blocks take 1024 to 2047, and
    // datagram 14 starts at 4 * 512 = 2048.
    EXPECT_EQ(c[1023], 7);
    for (size_t i = 1024; i < 2048; ++i) ASSERT_EQ(c[i], 0) << i;
    EXPECT_EQ(c[2048], 9);
}

TEST_F(Udp, DatagramsThatAreIgnored) {
    struct Row {
        size_t length;
        uint16_t stream;
        int streaming;
    } rows[] = {{1027, 0, 1}, {1029, 0, 1}, {0, 0, 1}, {1028, 20, 1}, {1028, 65535, 1}, {1028, 0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        SetAudioStreamingStatus(row.streaming, 48000);
        auto d = Datagram(1, row.stream, 5, row.length);
        UdpHandleDatagram(d.data(), d.size());
        for (int s = 0; s < kUdpStreams; ++s) EXPECT_EQ(UdpStreamFill(s), 0) << s;
    }
    UdpHandleDatagram(nullptr, 1028);
    SetAudioStreamingStatus(1, 48000);
    // Slot 19 is the last valid one, the counterpart of the refused 20 above.
    Feed(1, 19);
    EXPECT_EQ(UdpStreamFill(19), 512);
    // Any stream number from the host is taken without overflow.
    EXPECT_EQ(SetAudioStreamingStatus(INT_MIN, 48000), 0);
    EXPECT_EQ(SetAudioStreamingStatus(INT_MAX, 48000), 0);
}

TEST_F(Udp, BlocksGoToEveryAttachedAcarsDecoderAndNowhereElse) {
    EXPECT_EQ(setAcarsDecodingChannel(3, 2), -1);  // ACARS not running yet
    ASSERT_EQ(gAcars.Create(0, -1), 0);
    // Attachments are global and outlive a listener, so whatever earlier calls left is cleared
    // before decoders 3 and 7 are put on slot 2.
    for (int d = 0; d < 20; ++d) setAcarsDecodingChannel(static_cast<uint32_t>(d), -1);
    EXPECT_EQ(setAcarsDecodingChannel(3, 2), 0);
    EXPECT_EQ(setAcarsDecodingChannel(7, 2), 0);
    EXPECT_EQ(setAcarsDecodingChannel(20, 1), -1);
    // 94 datagrams of 512 samples make 48128, the first whole number of datagrams beyond 48000.
    // The slot is empty afterwards because the collection has been passed on. Each datagram
    // carries its own number as its sample value, so the last sample and the peak are both 93.
    for (int q = 0; q < 94; ++q) Feed(static_cast<uint16_t>(q), 2, static_cast<int16_t>(q));
    EXPECT_EQ(UdpStreamFill(2), 0);
    for (int d : {3, 7}) {
        EXPECT_EQ(RingUnread(doc[d].sampleWriteIndex.load(), doc[d].sampleReadIndex.load()), 48128) << d;
        EXPECT_EQ(doc[d].sampleRing[48127], 93);
        EXPECT_EQ(doc[d].inputVolume.load(), 93);
        EXPECT_TRUE(gAcars.Attached(d));
    }
    // A stream with an attached decoder does not also feed the general ring.
    EXPECT_EQ(soundinputBuffer.Available(), 0);
}

TEST_F(Udp, AttachmentsOutliveTheListener) {
    // Before, creating a listener silently detached every ACARS decoder.
    ASSERT_EQ(gAcars.Create(0, -1), 0);
    for (int d = 0; d < 20; ++d) setAcarsDecodingChannel(static_cast<uint32_t>(d), -1);
    ASSERT_EQ(setAcarsDecodingChannel(4, 2), 0);
    const int port = FreePort();
    ASSERT_EQ(CreateUdpAudioListener(port, 1), 0);
    ASSERT_EQ(CloseUdpAudioListener(), 0);
    ASSERT_EQ(CreateUdpAudioListener(port, 1), 0);
    SetAudioStreamingStatus(3, 48000);
    UdpResetStreams();
    for (int q = 0; q < 94; ++q) Feed(static_cast<uint16_t>(q), 2, 11);
    EXPECT_EQ(RingUnread(doc[4].sampleWriteIndex.load(), doc[4].sampleReadIndex.load()), 48128);
    for (int d : {0, 3, 5}) EXPECT_EQ(RingUnread(doc[d].sampleWriteIndex.load(), doc[d].sampleReadIndex.load()), 0) << d;
    // Stream numbers outside the slots attach nothing.
    for (int bad : {20, 65536, INT_MAX, INT_MIN}) EXPECT_EQ(setAcarsDecodingChannel(4, bad), 0);
    // The slot has already seen sequence 93. Without the reset, the numbers from 0 would be
    // dropped as late, and the check below would pass for the wrong reason.
    UdpResetStreams();
    for (int q = 0; q < 94; ++q) Feed(static_cast<uint16_t>(q), 2, 11);
    EXPECT_EQ(RingUnread(doc[4].sampleWriteIndex.load(), doc[4].sampleReadIndex.load()), 48128);  // no more
}

TEST_F(Udp, UnattachedStreamsReachTheGeneralRing) {
    struct Row {
        int rate;
        int samples;
    } rows[] = {{44100, 48128}, {48000, 48128 * 44100 / 48000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        UdpResetStreams();
        soundinputBuffer.Flush();
        SetAudioStreamingStatus(5, row.rate);
        for (int q = 0; q < 94; ++q) Feed(static_cast<uint16_t>(q), 4, 1234);
        EXPECT_NEAR(soundinputBuffer.Available(), row.samples, 2);
        // Samples can be compared one by one just where the rates match; resampling may alter the
        // values.
        if (row.rate == 44100) {
            std::vector<int16_t> out(48128);
            soundinputBuffer.Read(out.data(), 48128);
            EXPECT_EQ(out, std::vector<int16_t>(48128, 1234));
        }
    }
}

TEST_F(Udp, BlockHandIns) {
    std::vector<int16_t> s = {5, -9, 300, 2};
    EXPECT_EQ(FaxDecodeBlock2(4, s.data(), 0, 3000, 44100), -1);
    EXPECT_EQ(FaxDecodeBlock2(4, s.data(), 0, 48000, 0), -1);
    // The refused calls above must not have left part of their block in the ring.
    EXPECT_EQ(soundinputBuffer.Available(), 0);
    EXPECT_EQ(FaxDecodeBlock2(4, s.data(), 0, 44100, 44100), 0);
    EXPECT_EQ(soundinputBuffer.Available(), 4);
    EXPECT_EQ(AcarsDecodeBlock(4, s.data(), 0, 32), -1);
    EXPECT_EQ(AcarsDecodeBlock(4, s.data(), 0, -1), -1);
    // Starting two places before the end makes four samples wrap: they land in the last two
    // places, then in 0 and 1, which leaves the write index at 2.
    doc[6].sampleWriteIndex = kRingSize - 2;
    doc[6].sampleReadIndex = kRingSize - 2;
    EXPECT_EQ(AcarsDecodeBlock(4, s.data(), 0, 6), 0);
    EXPECT_EQ(doc[6].sampleWriteIndex.load(), 2);
    EXPECT_EQ(doc[6].sampleRing[1], 2);
    // The volume is the block's peak: 300 out of 5, -9, 300 and 2.
    EXPECT_EQ(doc[6].inputVolume.load(), 300);
    // An empty block is accepted and sets the volume to 0 instead of keeping the last peak.
    EXPECT_EQ(AcarsDecodeBlock(0, s.data(), 0, 6), 0);
    EXPECT_EQ(doc[6].inputVolume.load(), 0);
}

TEST_F(Udp, AFullRingRefusesWhatDoesNotFitAndKeepsUnreadSamples) {
    const int d = 6;
    std::vector<int16_t> block(30);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i + 1);
    struct Row {
        int unread;   // samples already waiting
        int count;    // samples handed in
        int written;  // of them taken
    } rows[] = {
        {0, 30, 30}, {kRingSize - 1 - 30, 30, 30}, {kRingSize - 1 - 10, 30, 10},
        {kRingSize - 1, 30, 0}, {kRingSize - 2, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.unread);
        const int read = kRingSize - 5;  // the ring wraps in every row
        doc[d].sampleReadIndex = read;
        doc[d].sampleWriteIndex = RingAdvance(read, row.unread);
        // The value -7 does not occur in the block of 1 to 30, so it shows whether the oldest
        // unread sample was overwritten. With nothing unread the place is free, and the block's
        // first sample, 1, goes there.
        doc[d].sampleRing[read] = -7;  // the oldest unread sample
        // The drop counter keeps running from row to row, so differences are compared.
        const long long dropped = SamplesDropped(d);
        EXPECT_EQ(AcarsDecodeBlock(static_cast<uint32_t>(row.count), block.data(), 0, d), 0);
        EXPECT_EQ(RingUnread(doc[d].sampleWriteIndex, doc[d].sampleReadIndex), row.unread + row.written);
        EXPECT_EQ(SamplesDropped(d) - dropped, row.count - row.written);
        EXPECT_EQ(doc[d].sampleRing[read], row.unread > 0 ? -7 : 1);
    }
}

// A producer far faster than its reader: the reader sees whole blocks or the first
// part of a block (the rest did not fit), in order, never one written over another.
// Each sample holds its block's tag and its place in the block.
TEST_F(Udp, AFastProducerNeverLapsTheReader) {
    const int d = 8;
    constexpr int kBlock = 256;
    // The flag works both ways: the producer sets it when its blocks run out, and the reader sets
    // it to end the producer early.
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<int16_t> block(kBlock);
        for (int b = 0; b < 4000000 && !done; ++b) {  // until the worker has seen enough
            // The low byte is the place in the block and the seven bits above it are the tag,
            // which keeps each value positive. Block 130 has tag 130 - 128 = 2 and runs from 512
            // to 767.
            for (int i = 0; i < kBlock; ++i) block[static_cast<size_t>(i)] = static_cast<int16_t>(((b & 0x7F) << 8) | i);
            AcarsDecodeBlock(kBlock, block.data(), 0, d);
        }
        done = true;
    });
    // The worker starts late, when the ring is already full.
    const long long dropped0 = SamplesDropped(d);
    while (!done && SamplesDropped(d) == dropped0) std::this_thread::yield();
    int previous = -1, torn = 0;
    long taken = 0;
    while (taken < 2L * kRingSize && torn == 0) {
        int read = doc[d].sampleReadIndex.load(std::memory_order_relaxed);
        // The acquire load makes samples that were written before the index was published visible
        // here. The read index is changed by this thread alone while the test runs, so a relaxed
        // load is enough for it.
        const int write = doc[d].sampleWriteIndex.load(std::memory_order_acquire);
        const int n = std::min(RingUnread(write, read), 50000);
        if (n == 0) {
            if (done) break;
            std::this_thread::yield();
            continue;
        }
        for (int i = 0; i < n; ++i, read = RingAdvance(read, 1)) {
            const int v = doc[d].sampleRing[read];
            // A sample either follows its predecessor within a block or opens a new block with a
            // low byte of 0. After 0x0103, 0x0104 and 0x0200 are both fine, the latter because the
            // rest of a block may have been dropped; 0x0105 counts as torn.
            const bool next = previous >= 0 && v == previous + 1 && (v & 0xFF) != 0;
            if (!next && (v & 0xFF) != 0) ++torn;  // neither the next sample nor a block's first
            previous = v;
        }
        taken += n;
        // The index is released after the samples have been read. Publishing it earlier would let
        // the producer reuse places this loop still needs.
        doc[d].sampleReadIndex.store(read, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow worker
    }
    // The loop can end while the producer is still busy, so it is told to stop before the join.
    done = true;
    producer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(SamplesDropped(d), dropped0);
    EXPECT_GT(taken, kRingSize);
}

TEST_F(Udp, ListenerOnLoopback) {
    // A busy port fails to bind.
    int busyPort = -1;
    // A socket held open on a port the system chose makes that port certain to be taken.
    int busy = tsupport::BindLoopbackUdp(&busyPort);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(CreateUdpAudioListener(busyPort, 1), -3);
    close(busy);
    // A port above 65535 gives the same code as a failed bind, while a second listener gives -1.
    EXPECT_EQ(CreateUdpAudioListener(70000, 1), -3);

    const int port = FreePort();
    for (int round = 0; round < 2; ++round) {  // the port is free again after Close
        SCOPED_TRACE(round);
        ASSERT_EQ(CreateUdpAudioListener(port, 1), 0);
        EXPECT_EQ(CreateUdpAudioListener(port, 1), -1);  // one listener at a time
        SetAudioStreamingStatus(1, 48000);
        UdpResetStreams();
        // The handled count leaves out dropped datagrams. The two of wrong size are sent first, so
        // by the time the good one shows up they have had their chance to be counted, and the
        // exact difference of 1 means something.
        const long before = UdpDatagramsHandled();
        SendTo(port, Datagram(0, 1, 3, 1027));
        SendTo(port, Datagram(0, 1, 3, 1029));
        // The first sequence number of a stream may be anything: starting at 7 fills in no
        // silence, so the slot holds one block of 512.
        SendTo(port, Datagram(7, 1, 3));
        ASSERT_TRUE(WaitFor([&] { return UdpDatagramsHandled() > before; }));
        EXPECT_EQ(UdpDatagramsHandled(), before + 1);
        EXPECT_EQ(UdpStreamFill(1), 512);
        EXPECT_EQ(CloseUdpAudioListener(), 0);
    }
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    // Both arguments are evaluated before the string is built, so the buffer is already filled
    // when its characters are copied.
    std::string text(log.data(), static_cast<size_t>(get_syslog_text(log.data())));
    EXPECT_NE(text.find("sockListen bind fail"), std::string::npos);
    EXPECT_NE(text.find("sockListen bind ok"), std::string::npos);
}

TEST_F(Udp, DroppedDatagramsAreCounted) {
    // Every datagram handed in is either taken or counted as dropped. (Choosing stream
    // 1 forgets the sequence of slot 0 only: the sequence rows use stream 3.)
    struct Row {
        std::vector<uint8_t> datagram;
        int streaming;
        bool taken;
    } rows[] = {
        {Datagram(1, 0, 5, 0), 1, false},    {Datagram(1, 0, 5, 1027), 1, false},
        {Datagram(1, 0, 5, 1029), 1, false}, {Datagram(1, 20, 5), 1, false},
        {Datagram(1, 3, 5), 0, false},       {Datagram(1, 3, 5), 1, true},
        {Datagram(1, 3, 5), 1, false},  // repeated
        {Datagram(0, 3, 5), 1, false},  // late
        {Datagram(2, 3, 5), 1, true},
    };
    SetAudioStreamingStatus(1, 48000);
    UdpResetStreams();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.datagram.size());
        SetAudioStreamingStatus(row.streaming, 48000);
        const long dropped = GetNumberOfDroppedDatagrams(), handled = UdpDatagramsHandled();
        EXPECT_EQ(UdpHandleDatagram(row.datagram.data(), row.datagram.size()), row.taken);
        EXPECT_EQ(GetNumberOfDroppedDatagrams() - dropped, row.taken ? 0 : 1);
        EXPECT_EQ(UdpDatagramsHandled() - handled, row.taken ? 1 : 0);
    }
}

TEST_F(Udp, OnlyLoopbackAndTheConfiguredPeerAreHeard) {
    // Turns dotted text into an address in network byte order, the form in which UdpSenderAllowed
    // receives it here.
    auto ip = [](const char *text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a.s_addr;
    };
    struct Row {
        const char *peer;  // nullptr: loopback only
        const char *sender;
        bool heard;
    } rows[] = {
        {nullptr, "127.0.0.1", true},         {nullptr, "127.9.8.7", true},
        {nullptr, "192.0.2.7", false},        {nullptr, "0.0.0.0", false},
        {"192.0.2.7", "192.0.2.7", true},     {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "127.0.0.1", true},     {"", "192.0.2.7", false},
        {"any", "198.51.100.1", true},        {"any", "127.0.0.1", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.peer ? row.peer : "(none)") + " " + row.sender);
        ASSERT_EQ(SetUdpAudioPeer(row.peer), 0);
        EXPECT_EQ(UdpSenderAllowed(ip(row.sender)), row.heard);
    }
    ASSERT_EQ(SetUdpAudioPeer("192.0.2.7"), 0);
    // Each text is refused as a whole: an address with three parts, a host name, the keyword with
    // a trailing space, and a part above 255. The peer set before stays in force.
    for (const char *bad : {"192.0.2", "host.example", "any ", "300.1.1.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SetUdpAudioPeer(bad), -1);
        EXPECT_TRUE(UdpSenderAllowed(ip("192.0.2.7")));  // unchanged
    }
    // The peer setting is global, so it goes back to loopback only for the tests that follow.
    SetUdpAudioPeer(nullptr);
}

// Valid audio mixed with every kind of junk on loopback, bounded in count and time:
// none of the valid datagrams is lost to the junk, and the counts add up. Before,
// each junk datagram made the listener sleep 5 ms as if nothing had come.
TEST_F(Udp, JunkNeverCostsValidDatagrams) {
    const int port = FreePort();
    ASSERT_EQ(CreateUdpAudioListener(port, 1), 0);
    SetAudioStreamingStatus(1, 48000);
    UdpResetStreams();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    auto send = [&](const std::vector<uint8_t> &d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    };
    // Seven kinds of junk go out before each valid datagram. A round is 10 * 8 = 80 datagrams, and
    // 40 rounds make 3200, of which 400 are valid and 2800 must be counted as dropped. The empty
    // one matters because receiving 0 bytes is still a datagram and not an idle socket.
    const std::vector<std::vector<uint8_t>> junk = {
        {}, Datagram(0, 1, 1, 1), Datagram(0, 1, 1, 1027), Datagram(0, 1, 1, 1029), Datagram(0, 1, 1, 3000),
        Datagram(0, 25, 1), Datagram(0, 1, 1, 1500)};
    const long handled0 = UdpDatagramsHandled(), dropped0 = GetNumberOfDroppedDatagrams();
    constexpr int kRounds = 40, kValidPerRound = 10;
    long sent = 0, valid = 0;
    // Each of the four slots needs its own counter. A shared one would leave gaps in every slot,
    // and they would be counted as lost packets.
    uint16_t sequence[4] = {};
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kValidPerRound; ++i) {
            for (const auto &j : junk) {
                send(j);
                ++sent;
            }
            send(Datagram(sequence[i % 4]++, static_cast<uint16_t>(i % 4), 100));
            ++sent;
            ++valid;
        }
        // The kernel's buffer is never the limit: wait for the listener to read the round.
        ASSERT_TRUE(WaitFor([&] {
            // Each datagram read adds one to exactly one of the two counters, so their growth
            // reaches the number sent once the listener has caught up.
            return UdpDatagramsHandled() - handled0 + GetNumberOfDroppedDatagrams() - dropped0 == sent;
        })) << "round " << round;
    }
    close(fd);
    EXPECT_EQ(UdpDatagramsHandled() - handled0, valid);
    EXPECT_EQ(GetNumberOfLostPackets(), 0);
    EXPECT_EQ(GetNumberOfDroppedDatagrams() - dropped0, sent - valid);
    EXPECT_EQ(CloseUdpAudioListener(), 0);
}

TEST_F(Udp, CommandGoesToTheConfiguredAddress) {
    EXPECT_FALSE(SetUdpCommandAddress("not an address"));
    ASSERT_TRUE(SetUdpCommandAddress("127.0.0.1"));
    int commandPort = -1;
    int fd = tsupport::BindLoopbackUdp(&commandPort);
    ASSERT_GE(fd, 0);
    const uint8_t msg[] = "tune 7100";
    EXPECT_EQ(SendUdpCommand(msg, 9, commandPort), 9);
    // The nine bytes sent do not include a terminator; the zeroed buffer supplies it for the
    // string comparison.
    char got[64] = {};
    EXPECT_EQ(recv(fd, got, sizeof got, 0), 9);
    EXPECT_STREQ(got, "tune 7100");
    close(fd);
    EXPECT_EQ(SendUdpCommand(nullptr, 4, 5000), -1);
    EXPECT_EQ(SendUdpCommand(msg, -1, 5000), -1);
    EXPECT_EQ(SendUdpCommand(msg, 4, 0), -1);
    // Cut to 16 bits, 65536 would become port 0, so the range has to be checked on the full int.
    EXPECT_EQ(SendUdpCommand(msg, 4, 65536), -1);
}

}  // namespace
