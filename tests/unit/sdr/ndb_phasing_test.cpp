// NDB view arithmetic and keying, the phasing combination offline (null depth,
// phase sweep), the fractional delay, and the live network on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

#include "sdr/phasing.h"
#include "support/process.h"
#include "sdr_test_util.h"
#include "support/tx/iq_tx.h"
#include "tarvik_dsp.h"
#include "tarvik_sdr.h"

namespace {

TEST(Ndb, BeaconBinRowAndKeying) {
    ASSERT_EQ(set_up_display_fft(8192, 8000), 0);
    const int w = 100, h = 8;
    std::vector<uint8_t> bmp(w * h * 4);
    ASSERT_EQ(SetNbbBitmap(bmp.data(), 4 * w, 4, w, h, 8000, -130, -130), 0);
    for (size_t i = 0; i < bmp.size(); i += 4) {
        ASSERT_EQ(bmp[i], 0);
        ASSERT_EQ(bmp[i + 1], 255);
        ASSERT_EQ(bmp[i + 3], 255);
    }
    // Beacon at 302.5 kHz, centre 300 kHz: bin 6656 (binWidth 0.9765625, first 296000).
    auto b = iqtx::Encode(iqtx::Carrier(2500, 8000, 8192, 8000), 16);
    std::vector<double> spectrum(8192);
    const double level = ProcessNdbIqData(8192, b.data(), 3, 16, 300000, spectrum.data(), 302.5);
    EXPECT_EQ(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin(), 6656);
    EXPECT_EQ(level, spectrum[6656]);
    EXPECT_NEAR(level, 20 * std::log10(8000 / 16383.5), 0.5);
    // Row 3 changed, its centre pixel is the beacon; other rows stay green.
    EXPECT_NE(bmp[(3 * w + 50) * 4 + 1], 255);
    EXPECT_EQ(bmp[(2 * w + 50) * 4 + 1], 255);
    // Refusals: row outside the bitmap draws nothing, a count above fftSize, a beacon off the spectrum.
    auto before = bmp;
    EXPECT_EQ(ProcessNdbIqData(8192, b.data(), h, 16, 300000, nullptr, 302.5), level);
    EXPECT_EQ(bmp, before);
    EXPECT_EQ(ProcessNdbIqData(8193, b.data(), 0, 16, 300000, nullptr, 302.5), -999.0);
    EXPECT_EQ(ProcessNdbIqData(8192, b.data(), 0, 16, 300000, nullptr, 310.0), -999.0);
    // A beacon at the lowest bin draws from bin 0.
    EXPECT_GT(ProcessNdbIqData(8192, b.data(), 0, 16, 300000, nullptr, 296.0), -999.0);
    // Keying: a steady carrier gives 0 once the history is full; a bad bin is refused.
    auto blk = iqtx::Encode(iqtx::Carrier(2500, 8000, 256, 8000), 16);
    double k = 1;
    for (int i = 0; i < 1000; ++i) k = ProcessDecodeNdbIqData(256, blk.data(), 0, 16, 0, 6656);
    EXPECT_NEAR(k, 0.0, 1e-9);
    EXPECT_EQ(ProcessDecodeNdbIqData(256, blk.data(), 0, 16, 0, 8192), -999.0);
    EXPECT_EQ(ProcessDecodeNdbIqData(256, blk.data(), 0, 16, 0, -1), -999.0);
}

std::vector<double> Turn(const iqtx::Iq &s, double degrees, double gain) {
    std::vector<double> o(s.size());
    const std::complex<double> r = std::polar(gain, degrees * M_PI / 180);
    for (size_t i = 0; i < s.size(); i += 2) {
        const std::complex<double> v = std::complex<double>(s[i], s[i + 1]) * r;
        o[i] = v.real(), o[i + 1] = v.imag();
    }
    return o;
}

double Power(const std::vector<double> &s) {
    double p = 0;
    for (double v : s) p += v * v;
    return p / static_cast<double>(s.size());
}

TEST(PhasingOffline, NullsTheCommonInterfererAndFindsThePhase) {
    const int n = 8192;
    ASSERT_EQ(set_up_display_fft(n, 48000), 0);
    // Receiver 2 hears the interferer; receiver 1 hears it 37.5 degrees later at 0.8
    // of the level, plus a wanted signal only it receives.
    const auto interferer = iqtx::Fm(3000, 400, 2000, 48000, n, 5000);
    const auto wanted = iqtx::Carrier(-7000, 48000, n, 5);
    const auto ch2 = interferer;
    const auto ch1 = iqtx::Add(Turn(interferer, 37.5, 0.8), wanted);
    std::vector<double> out(2 * n);
    ASSERT_EQ(do_phasing_from_buf(0, ch1.data(), ch2.data(), out.data(), 1.25, 1.0, 37.5), n);
    // What is left is the wanted signal (times 1.25, turned): the interferer is gone.
    std::vector<double> residual(out);
    const auto wantedOut = Turn(wanted, -37.5, 1.25);
    for (size_t i = 0; i < residual.size(); ++i) residual[i] -= wantedOut[i];
    const double depth = 10 * std::log10(Power(Turn(interferer, 0, 1)) / Power(residual));
    EXPECT_GE(depth, 60.0);
    std::printf("null depth %.1f dB\n", depth);
    // A sweep in 0.1-degree steps finds the phase within a degree.
    double best = 0, bestPower = 1e300;
    for (double phi = 0; phi < 360; phi += 0.1) {
        do_phasing_from_buf(0, ch1.data(), ch2.data(), out.data(), 1.25, 1.0, phi);
        const double p = Power(out);
        if (p < bestPower) bestPower = p, best = phi;
    }
    EXPECT_NEAR(best, 37.5, 1.0);
    // Identical receivers, phase 0, gains 1: all zero.
    do_phasing_from_buf(0, ch2.data(), ch2.data(), out.data(), 1, 1, 0);
    EXPECT_EQ(Power(out), 0.0);
    // Spectra of a host block.
    std::vector<int32_t> heights(513);
    std::vector<double> dB(513);
    EXPECT_EQ(do_phasing_fft_from_buf(512, 0, -130, -24000, 24000, heights.data(), dB.data(), ch2.data()), 0);
    EXPECT_EQ(do_phasing_fft_from_buf(512, 0, -130, -24000, 24000, heights.data(), dB.data(), nullptr), -1);
}

TEST(PhasingDelay, WindowedSincTaps) {
    FIR_UNIT *u = FirUnit_Init();
    std::vector<double> taps(11, 0.0);
    FirUnit_InitConstFir(u, 11, taps.data());
    ASSERT_EQ(adjustPhasingFirCoeff(u, 0), 11);
    for (int k = 0; k < 11; ++k) EXPECT_NEAR(u->m_Taps[k], k == 5 ? 1.0 : 0.0, 1e-12) << k;
    // A fractional delay: the group delay from the phase slope at low frequency.
    ASSERT_EQ(adjustPhasingFirCoeff(u, 0.3), 11);
    auto phase = [&](double w) {
        std::complex<double> h = 0;
        for (int k = 0; k < 11; ++k) h += u->m_Taps[k] * std::polar(1.0, -w * k);
        return std::arg(h);
    };
    const double delay = -(phase(0.02) - phase(0.01)) / 0.01;
    EXPECT_NEAR(delay, 5.3, 0.02);
    EXPECT_EQ(adjustPhasingFirCoeff(nullptr, 0), 0);
    EXPECT_EQ(adjustPhasingFirCoeff(u, NAN), 0);
    std::free(u);
    EXPECT_GT(create_phase_delay_filter(48000), 2);
    EXPECT_EQ(create_phase_delay_filter(0), 0);
    EXPECT_EQ(create_phase_delay_filter(NAN), 0);
}

// Loopback peers: a fake SDR server (UDP sender, TCP listener) and a fake client
// (UDP receiver, TCP client), on ports chosen for this run.
int Bound(int type, uint16_t port) {
    const int fd = socket(AF_INET, type, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A pair of ports p, p + 1 (from a start that differs per process) on which this
// test's peers bind (TCP listener on p, UDP on p + 1) and the relay can bind (UDP on
// p, TCP on p + 1): several runs on one machine, and the machine's own outgoing
// connections, hold ports in that range. The test's two sockets are returned open.
struct PortPair {
    uint16_t port = 0;
    int listener = -1, udp = -1;
};
PortPair FreePorts(uint16_t start) {
    for (int k = 0; k < 500; ++k) {
        const uint16_t p = static_cast<uint16_t>(start + 2 * ((getpid() % 1000 + 7 * k) % 1000));
        PortPair pair{p, Bound(SOCK_STREAM, p), Bound(SOCK_DGRAM, static_cast<uint16_t>(p + 1))};
        const int relayUdp = Bound(SOCK_DGRAM, p), relayTcp = Bound(SOCK_STREAM, static_cast<uint16_t>(p + 1));
        const bool ok = pair.listener >= 0 && pair.udp >= 0 && relayUdp >= 0 && relayTcp >= 0;
        for (int fd : {relayUdp, relayTcp})
            if (fd >= 0) close(fd);
        if (ok) return pair;
        for (int fd : {pair.listener, pair.udp})
            if (fd >= 0) close(fd);
    }
    return {};
}

bool WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// A datagram as the SDR server sends it: header, sequence number, 128 equal frames.
std::vector<uint8_t> Datagram(uint16_t seq, int16_t i1, int16_t q1, int16_t i2, int16_t q2) {
    std::vector<uint8_t> d(1028);
    d[0] = 0x04, d[1] = 0x84, d[2] = static_cast<uint8_t>(seq), d[3] = static_cast<uint8_t>(seq >> 8);
    for (int f = 0; f < 128; ++f) {
        const int16_t v[4] = {i1, q1, i2, q2};
        std::memcpy(d.data() + 4 + 8 * f, v, 8);
    }
    return d;
}

TEST(PhasingLive, CombinesRelaysAndStopsOnLoopback) {
    ASSERT_EQ(set_up_display_fft(1024, 48000), 0);
    const PortPair ports = FreePorts(42000);
    const uint16_t sdrPort = ports.port, clientPort = static_cast<uint16_t>(sdrPort + 1);
    const int serverListen = ports.listener;
    ASSERT_GE(serverListen, 0);
    ASSERT_EQ(listen(serverListen, 1), 0);
    const int clientUdp = ports.udp;
    ASSERT_GE(clientUdp, 0);
    ASSERT_EQ(start_phasing_network(sdrPort, clientPort), 0);
    EXPECT_EQ(start_phasing_network(sdrPort, clientPort), -1);  // not twice
    const int server = accept(serverListen, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // The client connects to the relay.
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(clientPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&relay), sizeof relay), 0);
    // Combination parameters: gains 1 and 0.5, phase 90 degrees.
    do_phasing_from_buf(0, nullptr, nullptr, nullptr, 1.0, 0.5, 90);
    ASSERT_EQ(capture_fft_data(), 1024);
    // Datagrams from the server to the relay's UDP port.
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(sdrPort);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int received = 0;
    for (uint16_t seq = 0; seq < 12; ++seq) {
        auto d = Datagram(seq == 11 ? 20 : seq, 1000, 2000, 30000, -30000);
        sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
        if (!WaitReadable(clientUdp, 10000)) continue;
        uint8_t out[2048];
        const ssize_t n = recv(clientUdp, out, sizeof out, 0);
        ASSERT_EQ(n, 1028);
        ++received;
        EXPECT_EQ(std::memcmp(out, d.data(), 2), 0);  // header passed on
        int16_t v[4];
        std::memcpy(v, out + 4 + 8 * 77, 8);
        // I = ((I1 cos + Q1 sin) g1 - I2 g2) / 2 = (2000 - 15000) / 2; Q = (-1000 + 15000) / 2.
        EXPECT_EQ(v[0], -6500);
        EXPECT_EQ(v[1], 7000);
        EXPECT_EQ(v[2], 0);
        EXPECT_EQ(v[3], 0);
    }
    EXPECT_EQ(received, 12);
    // A short datagram and one from another port of the machine's... same address: only the length counts.
    std::vector<uint8_t> shortOne(500, 1);
    sendto(sender, shortOne.data(), shortOne.size(), 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
    EXPECT_FALSE(WaitReadable(clientUdp, 200));
    // Capture complete after 1024 frames (8 datagrams).
    for (int i = 0; i < 12000 && get_capture_fft_index() < 1024; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get_capture_fft_index(), 1024);
    EXPECT_EQ(get_doneCapturingFftData(), 1);
    EXPECT_EQ(get_doneCapturingFftData(), 0);
    std::vector<double> c1(2048), c2(2048);
    ASSERT_EQ(return_captured_fft_data(c1.data(), c2.data()), 1024);
    EXPECT_EQ(c1[2 * 500], 1000);
    EXPECT_EQ(c1[2 * 500 + 1], 2000);
    EXPECT_EQ(c2[2 * 500], 30000);
    std::vector<int32_t> heights(257);
    std::vector<double> dB(257);
    EXPECT_EQ(do_phasing_fft(256, 0, -130, -24000, 24000, heights.data(), dB.data()), 0);
    // The host may put modified blocks back and fetch them again.
    std::vector<double> m1(2048, 3.0), m2(2048, -4.0), b1(2048), b2(2048);
    EXPECT_EQ(set_captured_fft_data(7, m1.data(), m2.data()), 7);
    ASSERT_EQ(return_captured_fft_data(b1.data(), b2.data()), 1024);
    EXPECT_EQ(b1, m1);
    EXPECT_EQ(b2, m2);
    EXPECT_EQ(set_captured_fft_data(7, nullptr, m2.data()), -1);
    // TCP both ways, in order.
    std::string up, down;
    const char *toServer = "client says hello, in order", *toClient = "server answers";
    ASSERT_EQ(send(client, toServer, std::strlen(toServer), 0), static_cast<ssize_t>(std::strlen(toServer)));
    ASSERT_EQ(send(server, toClient, std::strlen(toClient), 0), static_cast<ssize_t>(std::strlen(toClient)));
    char buf[256];
    while (up.size() < std::strlen(toServer) && WaitReadable(server, 10000)) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        up.append(buf, n);
    }
    while (down.size() < std::strlen(toClient) && WaitReadable(client, 10000)) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        down.append(buf, n);
    }
    EXPECT_EQ(up, toServer);
    EXPECT_EQ(down, toClient);
    // The client leaves; the server's next bytes raise no SIGPIPE, and a new client is accepted.
    close(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 20; ++i) send(server, toClient, std::strlen(toClient), MSG_NOSIGNAL);
    const int again = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(again, reinterpret_cast<sockaddr *>(&relay), sizeof relay), 0);
    uint64_t stats[6];
    for (int i = 0; i < 6000 && (get_phasing_network_stats(stats), stats[5] < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the relay accepts it
    get_phasing_network_stats(stats);
    EXPECT_EQ(stats[0], 12u);
    EXPECT_EQ(stats[1], 1u);
    EXPECT_EQ(stats[2], 1u);  // 10 -> 20
    EXPECT_EQ(stats[5], 2u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_phasing_network(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // does not hang
    for (int fd : {again, server, serverListen, clientUdp, sender}) close(fd);
    EXPECT_EQ(stop_phasing_network(), 0);  // twice is harmless
}

// The reader's check of each datagram: the server's address, exactly 1,028 bytes,
// and the sequence numbers, with gaps counted on the datagram after them.
TEST(PhasingDatagram, TakesOnlyWholeDatagramsFromTheServerAndSeesGaps) {
    using namespace tarvik::sdr::phasing;
    const uint32_t server = htonl(INADDR_LOOPBACK), other = htonl(0x7F000002);
    struct Step {
        uint32_t from;
        size_t size;
        uint16_t seq;
        Verdict want;
    } steps[] = {
        {server, 1028, 7, Verdict::kTaken},           // the first: no gap whatever its number
        {server, 1028, 8, Verdict::kTaken},
        {server, 0, 9, Verdict::kWrongSize},          // empty
        {server, 1027, 9, Verdict::kWrongSize},       // cut short
        {server, 1029, 9, Verdict::kWrongSize},       // one byte over
        {server, 60000, 9, Verdict::kWrongSize},      // oversized (its real length, not what was read)
        {other, 1028, 9, Verdict::kForeign},          // another address of the machine
        {server, 1028, 9, Verdict::kTaken},           // the dropped ones left the sequence at 8
        {server, 1028, 12, Verdict::kTakenAfterGap},  // 10 and 11 missing
        {server, 1028, 11, Verdict::kTakenAfterGap},  // late: out of order
        {server, 1028, 12, Verdict::kTaken},
        {server, 1028, 65535, Verdict::kTakenAfterGap},
        {server, 1028, 0, Verdict::kTaken},           // the number wraps
    };
    Sequence seq;
    for (const Step &s : steps) {
        const std::vector<uint8_t> d = Datagram(s.seq, 1, 2, 3, 4);
        EXPECT_EQ(CheckDatagram(s.from, server, d.data(), s.size, seq), s.want) << s.seq << " " << s.size;
    }
}

// A flood on loopback of valid datagrams among empty, short, long, oversized and
// foreign ones, some out of order: every valid one is forwarded, every other one is
// counted as dropped, and the gaps are those the order has.
TEST(PhasingLive, JunkNeverCostsValidDatagrams) {
    ASSERT_EQ(set_up_display_fft(1024, 48000), 0);
    const PortPair ports = FreePorts(46000);
    const uint16_t sdrPort = ports.port, clientPort = static_cast<uint16_t>(sdrPort + 1);
    ASSERT_GE(ports.listener, 0);
    ASSERT_GE(ports.udp, 0);
    ASSERT_EQ(listen(ports.listener, 1), 0);
    ASSERT_EQ(start_phasing_network(sdrPort, clientPort), 0);
    struct Stop {  // also when an assertion ends the test early
        ~Stop() { stop_phasing_network(); }
    } stop;
    const int server = accept(ports.listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(sdrPort);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    // Another address of the loopback range: its datagrams are not the server's.
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in strangerAt{};
    strangerAt.sin_family = AF_INET;
    strangerAt.sin_addr.s_addr = htonl(0x7F000002);
    const bool haveStranger = bind(stranger, reinterpret_cast<sockaddr *>(&strangerAt), sizeof strangerAt) == 0;
    auto send = [&](int fd, const std::vector<uint8_t> &d) {
        return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&in), sizeof in) ==
               static_cast<ssize_t>(d.size());
    };
    std::vector<std::vector<uint8_t>> junk = {{}, {1}, std::vector<uint8_t>(500, 7), std::vector<uint8_t>(1027, 7),
                                              std::vector<uint8_t>(1029, 7), std::vector<uint8_t>(3000, 7),
                                              std::vector<uint8_t>(60000, 7)};
    uint64_t before[6];
    get_phasing_network_stats(before);
    constexpr int kRounds = 40;
    constexpr uint16_t kOrder[10] = {0, 1, 2, 3, 5, 4, 6, 7, 8, 9};  // 5 after 3, 4 after 5, 6 after 4: 3 gaps
    uint64_t sent = 0, valid = 0, received = 0;
    // Everything sent so far is read by the relay, and what it forwarded is taken by
    // the client, before more is sent: the kernel's buffers are never the limit (the
    // 60,000-byte datagrams fill them fast). 10 s: a hang check.
    auto settle = [&] {
        uint64_t stats[6];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (WaitReadable(ports.udp, 0)) {
                uint8_t out[2048];
                received += recv(ports.udp, out, sizeof out, 0) == 1028;
            }
            get_phasing_network_stats(stats);
            const uint64_t forwarded = stats[0] - before[0], dropped = stats[1] - before[1];
            if ((forwarded + dropped == sent && received == forwarded) || std::chrono::steady_clock::now() > deadline)
                return forwarded + dropped == sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    long residentAfterFirst = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round == 1) residentAfterFirst = tsupport::ResidentBytes();
        for (uint16_t k : kOrder) {
            const uint16_t seq = static_cast<uint16_t>(round * 10 + k);
            for (const auto &j : junk) sent += send(sender, j);
            if (haveStranger) sent += send(stranger, Datagram(seq, 9, 9, 9, 9));
            const bool ok = send(sender, Datagram(seq, 1000, 2000, 3000, 4000));
            sent += ok, valid += ok;
            ASSERT_TRUE(settle()) << "round " << round << ", datagram " << k;
        }
    }
    uint64_t stats[6];
    get_phasing_network_stats(stats);
    EXPECT_TRUE(haveStranger) << "no second loopback address: foreign datagrams not sent";
    EXPECT_EQ(valid, 10u * kRounds);
    EXPECT_EQ(stats[0] - before[0], valid);
    EXPECT_EQ(received, valid);
    EXPECT_EQ(stats[1] - before[1], sent - valid);
    EXPECT_EQ(stats[2] - before[2], 3u * kRounds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators hold freed memory
    EXPECT_LT(tsupport::ResidentBytes() - residentAfterFirst, 8L << 20) << "the flood grows nothing";
#else
    (void)residentAfterFirst;
#endif
    for (int fd : {server, ports.listener, ports.udp, sender, stranger}) close(fd);
}

using tsupport::ResidentBytes;

TEST(PhasingLive, CaptureStoresCostMemoryOnlyWhenUsed) {
    ASSERT_EQ(set_up_display_fft(1024, 48000), 0);
    const PortPair ports = FreePorts(45000);
    const uint16_t sdrPort = ports.port;
    const int listener = ports.listener;
    ASSERT_GE(listener, 0);
    if (ports.udp >= 0) close(ports.udp);
    ASSERT_EQ(listen(listener, 1), 0);
    const long before = ResidentBytes();
    ASSERT_EQ(start_phasing_network(sdrPort, sdrPort + 1), 0);
    ASSERT_EQ(capture_fft_data(), 1024);  // touches 2 x 1024 complex samples
    const long after = ResidentBytes();
    EXPECT_LT(after - before, 64L << 20) << "the two 537 MB stores are mapped, not resident";
    EXPECT_EQ(stop_phasing_network(), 0);
    close(listener);
}

TEST(PhasingLive, StartFailsCleanlyWithoutAServer) {
    const uint16_t port = static_cast<uint16_t>(44000 + getpid() % 1000 * 2);
    EXPECT_EQ(start_phasing_network(port, port + 1), -1);
    EXPECT_EQ(set_phasing_sdr_address("not an address"), -1);
    EXPECT_EQ(set_phasing_sdr_address("127.0.0.1"), 0);
}

}  // namespace
