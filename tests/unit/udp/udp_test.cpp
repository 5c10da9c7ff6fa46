// UDP audio: datagram handling, routing, the listener on loopback and the command
// sender (loopback only: the command address is set to 127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
CaptureFamily gAcars{kAcars};

std::vector<uint8_t> Datagram(uint16_t sequence, uint16_t stream, int16_t value, size_t length = 1028) {
    std::vector<uint8_t> d(length, 0);
    for (size_t i = 0; i < 512 && 2 * i + 1 < length; ++i) std::memcpy(&d[2 * i], &value, 2);
    if (length >= 1028) {
        std::memcpy(&d[1024], &sequence, 2);
        std::memcpy(&d[1026], &stream, 2);
    }
    return d;
}

void Feed(uint16_t sequence, uint16_t stream, int16_t value = 100) {
    auto d = Datagram(sequence, stream, value);
    UdpHandleDatagram(d.data(), d.size());
}

int FreePort() { return tsupport::FreeUdpPort(); }

void SendTo(int port, const std::vector<uint8_t> &d) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
}

template <class P>
bool WaitFor(P pred, int ms = 10000) {
    for (int i = 0; i < ms / 2 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

class Udp : public ::testing::Test {
protected:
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
    Feed(1, 19);
    EXPECT_EQ(UdpStreamFill(19), 512);
    // Any stream number from the host is taken without overflow.
    EXPECT_EQ(SetAudioStreamingStatus(INT_MIN, 48000), 0);
    EXPECT_EQ(SetAudioStreamingStatus(INT_MAX, 48000), 0);
}

TEST_F(Udp, BlocksGoToEveryAttachedAcarsDecoderAndNowhereElse) {
    EXPECT_EQ(setAcarsDecodingChannel(3, 2), -1);  // ACARS not running yet
    ASSERT_EQ(gAcars.Create(0, -1), 0);
    for (int d = 0; d < 20; ++d) setAcarsDecodingChannel(static_cast<uint32_t>(d), -1);
    EXPECT_EQ(setAcarsDecodingChannel(3, 2), 0);
    EXPECT_EQ(setAcarsDecodingChannel(7, 2), 0);
    EXPECT_EQ(setAcarsDecodingChannel(20, 1), -1);
    for (int q = 0; q < 94; ++q) Feed(static_cast<uint16_t>(q), 2, static_cast<int16_t>(q));
    EXPECT_EQ(UdpStreamFill(2), 0);
    for (int d : {3, 7}) {
        EXPECT_EQ(RingUnread(doc[d].sampleWriteIndex.load(), doc[d].sampleReadIndex.load()), 48128) << d;
        EXPECT_EQ(doc[d].sampleRing[48127], 93);
        EXPECT_EQ(doc[d].inputVolume.load(), 93);
        EXPECT_TRUE(gAcars.Attached(d));
    }
    EXPECT_EQ(soundinputBuffer.Available(), 0);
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
    EXPECT_EQ(soundinputBuffer.Available(), 0);
    EXPECT_EQ(FaxDecodeBlock2(4, s.data(), 0, 44100, 44100), 0);
    EXPECT_EQ(soundinputBuffer.Available(), 4);
    EXPECT_EQ(AcarsDecodeBlock(4, s.data(), 0, 32), -1);
    EXPECT_EQ(AcarsDecodeBlock(4, s.data(), 0, -1), -1);
    doc[6].sampleWriteIndex = kRingSize - 2;
    doc[6].sampleReadIndex = kRingSize - 2;
    EXPECT_EQ(AcarsDecodeBlock(4, s.data(), 0, 6), 0);
    EXPECT_EQ(doc[6].sampleWriteIndex.load(), 2);
    EXPECT_EQ(doc[6].sampleRing[1], 2);
    EXPECT_EQ(doc[6].inputVolume.load(), 300);
    EXPECT_EQ(AcarsDecodeBlock(0, s.data(), 0, 6), 0);
    EXPECT_EQ(doc[6].inputVolume.load(), 0);
}

TEST_F(Udp, ListenerOnLoopback) {
    // A busy port fails to bind.
    int busyPort = -1;
    int busy = tsupport::BindLoopbackUdp(&busyPort);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(CreateUdpAudioListener(busyPort, 1), -3);
    close(busy);
    EXPECT_EQ(CreateUdpAudioListener(70000, 1), -3);

    const int port = FreePort();
    for (int round = 0; round < 2; ++round) {  // the port is free again after Close
        SCOPED_TRACE(round);
        ASSERT_EQ(CreateUdpAudioListener(port, 1), 0);
        EXPECT_EQ(CreateUdpAudioListener(port, 1), -1);  // one listener at a time
        SetAudioStreamingStatus(1, 48000);
        UdpResetStreams();
        const long before = UdpDatagramsHandled();
        SendTo(port, Datagram(0, 1, 3, 1027));
        SendTo(port, Datagram(0, 1, 3, 1029));
        SendTo(port, Datagram(7, 1, 3));
        ASSERT_TRUE(WaitFor([&] { return UdpDatagramsHandled() > before; }));
        EXPECT_EQ(UdpDatagramsHandled(), before + 1);
        EXPECT_EQ(UdpStreamFill(1), 512);
        EXPECT_EQ(CloseUdpAudioListener(), 0);
    }
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    std::string text(log.data(), static_cast<size_t>(get_syslog_text(log.data())));
    EXPECT_NE(text.find("sockListen bind fail"), std::string::npos);
    EXPECT_NE(text.find("sockListen bind ok"), std::string::npos);
}

TEST_F(Udp, CommandGoesToTheConfiguredAddress) {
    EXPECT_FALSE(SetUdpCommandAddress("not an address"));
    ASSERT_TRUE(SetUdpCommandAddress("127.0.0.1"));
    int commandPort = -1;
    int fd = tsupport::BindLoopbackUdp(&commandPort);
    ASSERT_GE(fd, 0);
    const uint8_t msg[] = "tune 7100";
    EXPECT_EQ(SendUdpCommand(msg, 9, commandPort), 9);
    char got[64] = {};
    EXPECT_EQ(recv(fd, got, sizeof got, 0), 9);
    EXPECT_STREQ(got, "tune 7100");
    close(fd);
    EXPECT_EQ(SendUdpCommand(nullptr, 4, 5000), -1);
    EXPECT_EQ(SendUdpCommand(msg, -1, 5000), -1);
    EXPECT_EQ(SendUdpCommand(msg, 4, 0), -1);
    EXPECT_EQ(SendUdpCommand(msg, 4, 65536), -1);
}

}  // namespace
