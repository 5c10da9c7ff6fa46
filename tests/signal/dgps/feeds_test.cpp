// The feeds and decoding threads: the channel grid, several beacons in one IQ stream
// through the host feeds (every encoding), the hand-over rules, the UDP stream on the
// loopback, the stream spectrum, and beacons in 44,100 Hz receiver audio.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "support/process.h"
#include "dgps_fixture.h"
#include "tarvik_frame.h"

using namespace dgpstest;

namespace {

constexpr double kCentre = 300000;
constexpr double kRate = 25000;

// Feeds one-second blocks, each only when the slots are ready; block k has time t0 + k.
template <typename Feed>
void FeedAll(size_t samples, Feed feed, double rate = kRate) {
    const size_t block = static_cast<size_t>(rate);
    for (size_t at = 0, k = 0; at < samples; at += block, ++k) {
        ASSERT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }));
        ASSERT_EQ(feed(static_cast<int>(std::min(block, samples - at)), at, static_cast<uint32_t>(kT0 + k)), 0);
    }
    ASSERT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }));
}

class DgpsFeeds : public ::testing::Test {
protected:
    void SetUp() override {
        dgps::ResetFamilyForTests();
        set_decodeAllMsgTypes(0);
        set_max_zcount_error(11);
        set_zcount_offset(24);
        set_decodeSteps(0, 0, 1, 1);
        iq_demod_mode = 0;
    }
    void TearDown() override {
        stop_dgps_udp_listening();
        stop_demod_tasks();
        iq_demod_mode = 0;
    }
};

TEST_F(DgpsFeeds, ChannelGrid) {
    struct Case {
        int half;
        double centre, rate;
        int slots;
        float first, last;
    } cases[] = {{1, 300000, 100000, 170, 283.0f, 325.0f}, {0, 300000, 25000, 38, 291.0f, 309.0f},
                 {1, 300000, 25000, 78, 290.5f, 309.5f}, {0, 200000, 100000, 0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.centre << " " << c.rate);
        ASSERT_EQ(setDemodObjects(c.half, c.centre, c.rate), 0);
        ASSERT_EQ(dgps::FeedSlotCount(), c.slots);
        if (c.slots == 0) continue;
        EXPECT_EQ(dgps::FeedSlot(0).kHz, c.first);
        EXPECT_EQ(dgps::FeedSlot(c.slots - 1).kHz, c.last);
        for (int i = 0; i < c.slots; ++i) {
            const auto s = dgps::FeedSlot(i);
            EXPECT_EQ(s.baud, i % 2 ? 200 : 100);
            EXPECT_TRUE(s.running);
        }
    }
    EXPECT_TRUE(WaitFor([] { return dgps::FeedSlot(0).policy != -1; }));
    EXPECT_EQ(dgps::FeedSlot(0).policy, SCHED_OTHER);
    EXPECT_EQ(setDemodObjects(1, 300000, 0), -1);
    EXPECT_EQ(setDemodObjects(1, 300000, NAN), -1);
    stop_demod_tasks();
    for (int i = 0; i < 170; ++i) EXPECT_FALSE(dgps::FeedSlot(i).running) << i;
    // Laying the grid again starts the threads again.
    ASSERT_EQ(setDemodObjects(0, 300000, 25000), 0);
    EXPECT_TRUE(dgps::FeedSlot(37).running);
}

TEST_F(DgpsFeeds, SeveralBeaconsInOneStreamEachOnItsOwnChannel) {
    std::vector<Sent> beacons = {{{298.5f, 100, 11}, 3000, {}}, {{301.0f, 200, 22}, 3000, {}},
                                 {{301.5f, 100, 33}, 300, {}},  // 20 dB below its neighbour 0.5 kHz away
                                 {{306.0f, 200, 44}, 1500, {}}, {{292.0f, 100, 55}, 1000, {}}};
    StationList list({Record(298.5f, 11, 100.0f), Record(301.0f, 22, 200.0f), Record(301.5f, 9, 100.0f, 1, 33),
                      Record(306.0f, 44, 200.0f), Record(292.0f, 55, 100.0f)});
    ASSERT_EQ(set_station_list(list.Data()), 34);
    set_decodeAllMsgTypes(1);
    const auto iq = Stream(beacons, 9.0, 18, 1, kRate, kCentre);
    ASSERT_EQ(setDemodObjects(1, kCentre, kRate), 0);
    // The host reads the list from its own thread while the slots book.
    std::atomic<bool> feeding{true};
    std::thread host([&] {
        std::vector<uint32_t> ts(2000);
        unsigned char unid[16 * 4];
        while (feeding.load()) {
            for (int i = 0; i < 5; ++i) get_timestamps_for_station(i, ts.data(), 2000);
            get_last_timestamp_for_station(2);
            get_unid_stations(unid, 0);
            std::this_thread::yield();
        }
    });
    FeedAll(iq.size() / 2, [&](int n, size_t at, uint32_t t) { return feed_new_data_16_bits(n, iq.data() + 2 * at, t); });
    feeding.store(false);
    host.join();
    ExpectEachOnItsChannel(beacons, TakeMessages());
    for (int i = 0; i < 5; ++i) EXPECT_GE(Timestamps(i).size(), 2u) << i;
    unsigned char unid[16 * 8];
    EXPECT_EQ(get_unid_stations(unid, 8), 0);
}

TEST_F(DgpsFeeds, EveryFeedEncodingGivesTheSameMessages) {
    std::vector<Sent> beacons = {{{303.0f, 200, 123}, 2000, {}}};
    const auto iq = Stream(beacons, 5.0, 20, 2, kRate, kCentre);
    const size_t n = iq.size() / 2;
    std::vector<int16_t> swapped(iq.size());
    std::vector<uint8_t> b24(6 * n);
    std::vector<float> f32(iq.size());
    std::vector<int32_t> i32(iq.size());
    for (size_t i = 0; i < iq.size(); ++i) {
        swapped[i ^ 1] = iq[i];
        const int32_t v = iq[i];
        b24[3 * i] = v & 0xFF, b24[3 * i + 1] = (v >> 8) & 0xFF, b24[3 * i + 2] = (v >> 16) & 0xFF;
        f32[i] = static_cast<float>(iq[i]);
        i32[i] = iq[i] * 32768;
    }
    using Feed = std::function<int(int, size_t, uint32_t)>;
    const std::pair<const char *, Feed> feeds[] = {
        {"16", [&](int c, size_t at, uint32_t t) { return feed_new_data_16_bits(c, iq.data() + 2 * at, t); }},
        {"16R", [&](int c, size_t at, uint32_t t) { return feed_new_data_16_bits_R(c, swapped.data() + 2 * at, t); }},
        {"24", [&](int c, size_t at, uint32_t t) { return feed_new_data_24_bits(c, b24.data() + 6 * at, t); }},
        {"32", [&](int c, size_t at, uint32_t t) { return feed_new_data_32_bits(c, f32.data() + 2 * at, t); }},
        {"32X", [&](int c, size_t at, uint32_t t) { return feed_new_data_32_bitsX(c, i32.data() + 2 * at, t); }},
    };
    ASSERT_EQ(setDemodObjects(0, kCentre, kRate), 0);
    for (const auto &[name, feed] : feeds) {
        SCOPED_TRACE(name);
        ASSERT_EQ(setDemodObjects(0, kCentre, kRate), 0);  // fresh channel state
        FeedAll(n, feed);
        ExpectEachOnItsChannel(beacons, TakeMessages());
    }
}

// The z-count is checked against the frame's own time: frames 6 to 9 s into one
// large block (more than the 6.6 s the check allows) are accepted.
TEST_F(DgpsFeeds, FramesLateInALargeBlockKeepTheirTime) {
    std::vector<Sent> beacons = {{{299.0f, 200, 66}, 2000, {}}};
    const auto late = Stream(beacons, 5.0, 20, 8, kRate, kCentre, kT0 + 6.0);
    std::vector<int16_t> iq(static_cast<size_t>(2 * 6 * kRate), 0);
    iq.insert(iq.end(), late.begin(), late.end());
    ASSERT_EQ(setDemodObjects(0, kCentre, kRate), 0);
    ASSERT_EQ(feed_new_data_16_bits(static_cast<int>(iq.size() / 2), iq.data(), kT0), 0);
    ASSERT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }));
    ExpectEachOnItsChannel(beacons, TakeMessages());
}

TEST_F(DgpsFeeds, BlocksAreCheckedAndAFeedWhileBusyIsRefused) {
    ASSERT_EQ(setDemodObjects(1, kCentre, 100000), 0);
    std::vector<int16_t> big(2 * 2250001);
    EXPECT_EQ(feed_new_data_16_bits(-1, big.data(), kT0), -1);
    EXPECT_EQ(feed_new_data_16_bits(2250001, big.data(), kT0), -1);
    EXPECT_EQ(feed_new_data_16_bits(10, nullptr, kT0), -1);
    EXPECT_EQ(feed_new_data_24_bits(3375001, reinterpret_cast<const uint8_t *>(big.data()), kT0), -1);
    EXPECT_EQ(feed_new_data_32_bits(2, nullptr, kT0), -1);
    EXPECT_EQ(feed_new_data_16_bits(0, big.data(), kT0), 0);
    ASSERT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }));
    // The largest block: 170 slots take it at once; a second block must wait.
    ASSERT_EQ(feed_new_data_16_bits(2250000, big.data(), kT0), 0);
    EXPECT_EQ(ready_for_more_data(), 0);
    EXPECT_EQ(feed_new_data_16_bits(1000, big.data(), kT0), -1);
    EXPECT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }, 120));
    EXPECT_EQ(feed_new_data_16_bits(1000, big.data(), kT0), 0);
}

// ---- UDP -------------------------------------------------------------------------

int FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Datagrams the listener has read so far (taken or dropped).
int64_t DatagramsRead() {
    int64_t received = 0, dropped = 0;
    get_dgps_udp_stats(&received, &dropped, nullptr);
    return received + dropped;
}

// Sends interleaved I/Q in datagrams of 4 sequence bytes and up to 256 samples. Every
// 64 datagrams it waits for the listener to have read them: the kernel's buffer is
// never the limit, however slow the machine.
void SendUdp(int port, const std::vector<int16_t> &iq, size_t perDatagram = 256) {
    const int64_t read0 = DatagramsRead();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> d;
    uint32_t seq = 0;
    for (size_t at = 0; at < iq.size() / 2; at += perDatagram, ++seq) {
        const size_t n = std::min(perDatagram, iq.size() / 2 - at);
        d.assign(4 + 4 * n, 0);
        std::memcpy(d.data(), &seq, 4);
        std::memcpy(d.data() + 4, iq.data() + 2 * at, 4 * n);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        if (seq % 64 == 63) {
            EXPECT_TRUE(WaitFor([&] { return DatagramsRead() - read0 >= seq + 1; }, 60));
        }
    }
    close(fd);
}

TEST_F(DgpsFeeds, UdpStreamOnTheLoopback) {
    std::strcpy(dgpsUdpBindAddress, "127.0.0.1");
    set_max_zcount_error(3001);  // blocks carry the time they arrive
    std::vector<Sent> beacons = {{{297.0f, 100, 77}, 2000, {}}, {{304.5f, 200, 88}, 2000, {}}};
    auto iq = Stream(beacons, 8.0, 20, 3, kRate, kCentre);
    ASSERT_EQ(setDemodObjects(1, kCentre, kRate), 0);
    const int port = FreePort();
    ASSERT_EQ(start_dgps_udp_listening(static_cast<uint32_t>(port)), 0);
    // A second start stops the first cleanly and binds again.
    ASSERT_EQ(start_dgps_udp_listening(static_cast<uint32_t>(port)), 0);
    // A port taken by another socket gives 201.
    const int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(FreePort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(start_dgps_udp_listening(ntohs(a.sin_port)), 201);
    close(other);
    ASSERT_EQ(start_dgps_udp_listening(static_cast<uint32_t>(port)), 0);
    // Two short datagrams (dropped) and one of 600 bytes (149 samples) first.
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint8_t small[6] = {};
        sendto(fd, small, 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        sendto(fd, small, 6, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
    }
    SendUdp(port, std::vector<int16_t>(iq.begin(), iq.begin() + 2 * 149), 149);
    iq.erase(iq.begin(), iq.begin() + 2 * 149);
    SendUdp(port, iq);
    SendUdp(port, std::vector<int16_t>(2 * 30000, 0));  // the last round fills
    std::vector<DgpsMessage> got;
    WaitFor([&] {
        for (const auto &m : TakeMessages()) got.push_back(m);
        return got.size() >= 6;
    });
    stop_dgps_udp_listening();
    ExpectEachOnItsChannel(beacons, got);
    int64_t received = 0, dropped = 0, missed = 0;
    get_dgps_udp_stats(&received, &dropped, &missed);
    EXPECT_EQ(dropped, 2);
    EXPECT_EQ(missed, 0);
    EXPECT_GT(received, 500);
}

using tsupport::ResidentBytes;

// Valid IQ datagrams mixed with zero-length and truncated ones (no sample: dropped),
// ones ending in part of a sample, oversized ones and pairs sent out of order, on
// loopback, bounded in count and time: every datagram with a sample is taken, the
// counts add up, an out-of-order pair is no loss, and memory grows by no more than
// the samples kept.
TEST_F(DgpsFeeds, UdpFloodWithJunkLosesNothingValid) {
    std::strcpy(dgpsUdpBindAddress, "127.0.0.1");
    const int port = FreePort();
    ASSERT_EQ(start_dgps_udp_listening(static_cast<uint32_t>(port)), 0);
    int64_t received0 = 0, dropped0 = 0, missed0 = 0;
    get_dgps_udp_stats(&received0, &dropped0, &missed0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t seq = 0;
    auto datagram = [&](uint32_t sequence, size_t bytes) {
        std::vector<uint8_t> d(bytes);
        for (size_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(i * 7 + sequence);
        if (bytes >= 4) std::memcpy(d.data(), &sequence, 4);
        return d;
    };
    auto send = [&](const std::vector<uint8_t> &d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    };
    constexpr int kRounds = 30;
    int64_t sent = 0, withSamples = 0, payload = 0;
    long residentAfterFirst = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 10; ++i) {
            for (size_t bytes : {0, 1, 4, 7}) send(datagram(seq, bytes)), ++sent;  // no sample
            const size_t size = i == 3 ? 60000 : i == 5 ? 1031 : 1028;          // oversized, a part sample
            if (i == 7) {  // two in the wrong order
                send(datagram(seq + 1, size)), send(datagram(seq, size));
                sent += 2, withSamples += 2, payload += 2 * ((size - 4) & ~size_t{3}), seq += 2;
                continue;
            }
            send(datagram(seq++, size));
            ++sent, ++withSamples, payload += static_cast<int64_t>((size - 4) & ~size_t{3});
        }
        // The kernel's buffer is never the limit: the listener reads each round first.
        ASSERT_TRUE(WaitFor([&] {
            int64_t r = 0, d = 0;
            get_dgps_udp_stats(&r, &d, nullptr);
            return r - received0 + d - dropped0 == sent;
        })) << "round " << round;
        if (round == 0) residentAfterFirst = ResidentBytes();
    }
    close(fd);
    int64_t received = 0, dropped = 0, missed = 0;
    get_dgps_udp_stats(&received, &dropped, &missed);
    EXPECT_EQ(received - received0, withSamples);
    EXPECT_EQ(dropped - dropped0, sent - withSamples);
    EXPECT_EQ(missed - missed0, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (sanitizer allocators hold freed memory back: growth is judged in the normal build)
    EXPECT_LT(ResidentBytes() - residentAfterFirst, payload + (8 << 20));
#else
    (void)residentAfterFirst;
#endif
    stop_dgps_udp_listening();
}

TEST_F(DgpsFeeds, StreamSpectrumShowsATone) {
    std::strcpy(dgpsUdpBindAddress, "127.0.0.1");
    ASSERT_EQ(setDemodObjects(1, kCentre, 100000), 0);
    const int port = FreePort();
    ASSERT_EQ(start_dgps_udp_listening(static_cast<uint32_t>(port)), 0);
    int32_t heights[1023];
    EXPECT_EQ(get_dgps_spectrum(nullptr), -1);
    std::vector<int16_t> tone(2 * 150000);
    for (size_t i = 0; i < tone.size() / 2; ++i) {
        tone[2 * i] = static_cast<int16_t>(8000 * std::cos(2 * M_PI * 10000.0 * i / 100000.0));
        tone[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 10000.0 * i / 100000.0));
    }
    SendUdp(port, tone);
    ASSERT_TRUE(WaitFor([&] { return get_dgps_spectrum(heights) == 0; }));
    stop_dgps_udp_listening();
    const int peak = static_cast<int>(std::min_element(heights, heights + 1023) - heights);
    EXPECT_NEAR(peak, (10000.0 + 25000.0) / 50000.0 * 1024, 3);
    for (int h : heights) {
        EXPECT_GE(h, 0);
        EXPECT_LE(h, 255);
    }
}

// ---- audio beacons -------------------------------------------------------------

TEST_F(DgpsFeeds, BeaconInReceiverAudio) {
    ASSERT_EQ(clear_audio_demods(), 0);
    EXPECT_EQ(set_up_audio_demod(150, 300.0, 301.0), -1);
    EXPECT_EQ(set_up_audio_demod(100, 301.0, 300.0), -1);  // the tone would be negative
    ASSERT_EQ(set_up_audio_demod(100, 300.0, 301.0), 0);    // tone at 1,000 Hz
    ASSERT_EQ(set_up_audio_demod(200, 300.0, 301.5), 0);    // tone at 1,500 Hz
    set_decodeAllMsgTypes(1);
    std::vector<Sent> beacons = {{{301.0f, 100, 5}, 6000, {}}, {{301.5f, 200, 6}, 6000, {}}};
    std::vector<double> audio(static_cast<size_t>(8.0 * 44100));
    for (Sent &s : beacons) {
        double bit = 40;
        for (int i = 0; i < 3; ++i) {
            s.messages.push_back(Type9(s.beacon.station, kT0 + bit / s.beacon.baud, i));
            bit += 30.0 * s.messages.back().size();
        }
        dgpstx::WordChain chain;
        const auto tone = dgpstx::MskAudio(dgpstx::Transmission(s.messages, chain, 40), s.beacon.baud,
                                           (s.beacon.kHz - 300.0) * 1000.0, 44100, s.level);
        for (size_t i = 0; i < std::min(audio.size(), tone.size()); ++i) audio[i] += tone[i];
    }
    dgpstx::Noise noise(4);
    dgpstx::AddAudioNoise(audio, 6000.0 * 6000.0 / 2, 20, 200.0, 44100, noise);
    const auto pcm = dgpstx::ToInt16(audio);
    EXPECT_EQ(process_audio_demod(50001, pcm.data(), kT0), -1);
    EXPECT_EQ(process_audio_demod(0, pcm.data(), kT0), -1);
    for (size_t at = 0, k = 0; at < pcm.size(); at += 44100, ++k) {
        ASSERT_TRUE(WaitFor([] { return ready_for_more_data_audio_tasks() == 1; }));
        ASSERT_EQ(process_audio_demod(static_cast<int>(std::min<size_t>(44100, pcm.size() - at)), pcm.data() + at,
                                      static_cast<uint32_t>(kT0 + k)),
                  0);
        // (A second hand-in while the tasks still work on this one is refused, but
        // whether they still work depends on the machine's speed: a fast machine had
        // finished and took it, which made the messages of this test come out twice.)
    }
    ASSERT_TRUE(WaitFor([] { return ready_for_more_data_audio_tasks() == 1; }));
    ExpectEachOnItsChannel(beacons, TakeMessages());
    stop_audio_demod_tasks();
    clear_audio_demods();
}

}  // namespace
