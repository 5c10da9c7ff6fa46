// Figures of the sound path: recording decode rate through a worker, the cost of
// OutputSoundBlock per second of audio, and UDP loopback throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/sound_host.h"
#include "audio/sound_io.h"
#include "audio/udp_audio.h"
#include "frame/capture_engine.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"
#include "tarvik_udp.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Atomic because the worker adds to it while the main thread polls it. The decoder does nothing
// but count, so the rate measured is that of the path around it.
std::atomic<long> gDecoded{0};
void CountDecode(int, const float *, int count) { gDecoded += count; }
const FamilyTable kBench{.name = "Bench",
                         .liveChunk = 8820,
                         .recordingChunk = 8820,
                         .heartbeat = kDscHeartbeat,
                         .workerLog = "bench worker %d",
                         .startLog = "Start Sound %d",
                         .decode = CountDecode};
// Has to follow the table it is built from, as globals in one file are initialised in order of
// definition.
CaptureFamily gBench{kBench};

void RecordingRate() {
    gIsDebugBuild = 0;
    gBench.Create(1, -1);
    const int seconds = 600;
    std::vector<int16_t> rec(static_cast<size_t>(44100) * seconds, 100);
    // Cleared before the audio is handed over; later, the worker's counts would be lost and the
    // wait below would not end.
    gDecoded = 0;
    auto t = Clock::now();
    gBench.AddAudio(0, static_cast<int>(rec.size()), rec.data(), 0);
    while (gDecoded.load() < static_cast<long>(rec.size())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Taken before Quit, so stopping the worker is not part of the figure.
    double s = Since(t);
    gBench.Quit();
    std::printf("recording decode (empty decoder): %d s of audio in %.3f s = %.0fx real time\n", seconds, s,
                seconds / s);
}

void OutputBlock() {
    BuildSoundDeviceList();
    StartSoundOutput(1, 1.0);  // creates the output ring; the null output consumes
    StopSoundOutput();
    std::vector<uint8_t> block(2 * 8000);  // 1 s at 8 kHz, big-endian
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37);
    const int reps = 200;
    auto t = Clock::now();
    for (int i = 0; i < reps; ++i) {
        OutputSoundBlock(8000, block.data(), 8000);
        OutputSoundBlock(-999, nullptr, 0);
    }
    // Seconds per repetition, covering both calls. As each block holds 1 s of audio, the inverse
    // is the speed: 0.5 ms would print as 2000x.
    double s = Since(t) / reps;
    std::printf("OutputSoundBlock, 1 s of 8 kHz audio: %.3f ms (%.0fx real time)\n", s * 1e3, 1.0 / s);
}

void UdpLoopback() {
    const int port = tsupport::FreeUdpPort();
    if (CreateUdpAudioListener(port, 1) != 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    SetAudioStreamingStatus(1, 48000);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    // 94 rounds up 48000 / 512 = 93.75, the datagrams per second of one stream with 512 two-byte
    // samples in each. The total is 5640.
    const int n = 20 * 94 * 3;  // 3 s of 20 streams at 48 kHz
    std::vector<uint8_t> d(1028, 0);
    // The counter is read before and after, and only the difference is reported.
    const long before = UdpDatagramsHandled();
    auto t = Clock::now();
    // Paced at 20 streams x 48 kHz: one datagram every 533 us, sent in bursts of 20.
    for (int i = 0; i < n; i += 20) {
        for (int s = 0; s < 20; ++s) {
            // All 20 streams of a burst carry the same number, and it rises by one per burst: i =
            // 40 gives 2. It goes into bytes 1024 and 1025, behind the audio, with the stream
            // index after it.
            uint16_t q = static_cast<uint16_t>(i / 20), st = static_cast<uint16_t>(s);
            std::memcpy(&d[1024], &q, 2);
            std::memcpy(&d[1026], &st, 2);
            sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        // Deadlines are counted from the start, so a late burst does not delay those after it. The
        // first falls at 10,666 us.
        std::this_thread::sleep_until(t + std::chrono::microseconds(static_cast<long>((i + 20) * 533.3)));
    }
    // Leaves time for datagrams still queued in the socket to be handled before the count; the
    // wait is included in the printed time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double s = Since(t);
    long got = UdpDatagramsHandled() - before;
    std::printf("UDP loopback, 20 streams at 48 kHz: %ld of %d datagrams handled in %.2f s, %d counted lost\n", got, n,
                s, GetNumberOfLostPackets());
    close(tx);
    CloseUdpAudioListener();
}

}  // namespace

int main() {
    // Set before the first sound call and before any thread starts, since changing the environment
    // while another thread reads it is not safe. The final 1 replaces a value already present.
    setenv("TARVIK_SOUND_BACKEND", "virtual", 1);
    RecordingRate();
    OutputBlock();
    UdpLoopback();
    return 0;
}
