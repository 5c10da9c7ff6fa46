// Demo step: audio over UDP on loopback, through the listener into the general
// input ring, with a lost datagram filled by silence.
//
// The datagrams go out far faster than a receiver streams them, so each one waits
// until the listener has taken the one before it (every datagram has its own peak,
// which the listener publishes as the input volume). Without that, a listener thread
// slow to start (sanitizer builds) lets the socket's receive buffer fill and the
// system drops the last datagrams, which no later sequence number reveals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tarvik_sound.h"
#include "tarvik_udp.h"
#include "tool.h"

namespace {

// Polls pred until it holds or timeoutMs passes; returns its last value.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Input-list position of the virtual tone input (used only to create the ring).
int TonePosition() {
    uint32_t n = BuildSoundDeviceList(), info[6];
    char name[1001];
    int position = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (GetSoundDeviceInfo(i, info, name) != 0 || info[1] == 0) continue;
        if (std::strcmp(name, "Tarvik virtual tone input") == 0) return position;
        ++position;
    }
    return -1;
}

bool UdpLoopback() {
    setenv("TARVIK_SOUND_BACKEND", "virtual", 0);  // the demo needs no sound card
    int pos = TonePosition();
    if (pos < 0 || StartSoundInput(static_cast<uint32_t>(pos)) != 0) return false;
    StopSoundInput();
    std::vector<int16_t> drain(1 << 16);
    while (ReadSamplesFromInputBuffer(static_cast<int>(drain.size()), drain.data()) > 0) {
    }

    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    close(probe);
    const int port = ntohs(a.sin_port);
    if (CreateUdpAudioListener(port, 1) != 0) return false;
    SetAudioStreamingStatus(1, 44100);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> d(1028);
    int sent = 0;
    for (uint16_t q = 0; q < 96; ++q) {
        if (q == 40) continue;  // one datagram "lost" on the way
        const int peak = 8000 + q;  // this datagram's mark
        for (int i = 0; i < 512; ++i) {
            int16_t v = static_cast<int16_t>(peak * ((q * 512 + i) % 100 < 50 ? 1 : -1));
            std::memcpy(&d[2 * i], &v, 2);
        }
        uint16_t stream = 0;
        std::memcpy(&d[1024], &q, 2);
        std::memcpy(&d[1026], &stream, 2);
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ++sent;
        WaitUntil([peak] { return GetCurrentInputVolume() == peak; }, 5000);
    }
    close(tx);
    std::vector<int16_t> got(100000);
    int n = 0;
    WaitUntil(
        [&] {
            int r = ReadSamplesFromInputBuffer(static_cast<int>(got.size()) - n, got.data() + n);
            if (r > 0) n += r;
            return n >= 48128;
        },
        5000);
    CloseUdpAudioListener();
    std::printf("sent %d datagrams of 512 samples on stream 0 (number 40 missing)\n", sent);
    std::printf("general input ring received %d samples (one block of 94 datagrams), %d datagram lost\n", n,
                GetNumberOfLostPackets());
    return n == 48128 && GetNumberOfLostPackets() == 1;
}

tool::RegisterDemo reg{{"UDP audio on loopback into the general input ring", 50, UdpLoopback}};

}  // namespace
