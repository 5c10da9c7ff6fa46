// UDP audio streaming: the listener thread, the stream slots with gap filling, the
// hand-over to attached ACARS decoders or the general input ring, the command
// sender and the two block hand-ins.
//
// Datagrams are outside input: every field is checked before use.
#include "audio/udp_audio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "frame/capture_engine.h"
#include "frame/decoder_doc.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_udp.h"

namespace {

// Receives 16-bit audio over UDP on one thread and passes it on in blocks. The listener task
// refuses senders that are not allowed; other datagrams are checked and appended to their stream's
// slot under gSlotLock. A slot that has reached kUdpHandOver samples goes to the decoders attached
// to that stream or, when none takes it, through FaxDecodeBlock2 into soundinputBuffer. The
// streaming switch, sample rate and counters are atomics, so the host can use them without waiting
// for a datagram in progress. Nothing is collected until SetAudioStreamingStatus is given a
// non-zero stream.
constexpr int kSlotSamples = 410000;
// Bounds what one datagram can add to a slot. A slot holds at most 47,616 samples between
// datagrams, so the worst case is 47,616 + 50 * 512 + 512 = 73,728, well inside kSlotSamples.
// Raising this limit or kUdpHandOver needs that sum checked again.
constexpr int kMaxLostPerGap = 50;

struct StreamSlot {
    std::atomic<int> lastSequence{-1};  // -1: none yet (the host may reset it)
    // Samples waiting in collection, guarded by gSlotLock. It stays below kUdpHandOver between
    // datagrams, because reaching that count triggers the hand-over, which sets it back to 0.
    int fill = 0;
    std::vector<int16_t> collection;
    std::vector<int16_t> handOver;
};
StreamSlot unoStreamer[kUdpStreams];
std::mutex gSlotLock;  // one datagram at a time

// Stream slot + 1 attached to each ACARS decoder, 0 none (all none as the library loads).
std::atomic<int> acarsVrxForDecoder[kUdpStreams];
std::atomic<int> audio_udp_notDone{0};
std::atomic<int> doAudioStreaming{0};
std::atomic<int> audioSampleRate{48000};
std::atomic<int> vrxToCapture{0};
std::atomic<int> totalNumLostPackets{0};
std::atomic<long> gDatagramsHandled{0};
std::atomic<long> gBlocksHandedOver{0};
std::atomic<long> gDatagramsDropped{0};  // read and not taken: bad, repeated, late, unwanted
std::atomic<long> gDatagramsForeign{0};  // of those: from a sender that is not allowed

// Senders the listener takes datagrams from: loopback always, plus one peer
// (network byte order, 0 none) or any sender at all.
std::mutex gPeerLock;
bool gPeerLoaded = false;
std::atomic<uint32_t> gAudioPeer{0};
std::atomic<bool> gAnyPeer{false};

std::mutex gListenLock;  // Create and Close
// -1 means no listener; CreateUdpAudioListener also uses this to refuse a second one.
std::atomic<int> sockListenUdpAudio{-1};
std::thread audioUdpDataThread;
std::atomic<bool> gTaskRunning{false};

std::mutex gAcarsAppendLock[kDecoderCount];  // the listener and the host both append

// Guards the one resampler and its two buffers, which all callers of FaxDecodeBlock2 share.
std::mutex gFaxLock;
RESAMPLER_UNIT *gFaxResampler = nullptr;
std::vector<double> gFaxIn;
std::vector<int16_t> gFaxOut;
constexpr int kFaxBlock = 100000;
constexpr int kFaxOut = 200000;

std::mutex gCommandLock;
std::string gCommandAddress;
bool gCommandAddressLoaded = false;

// Call with gSlotLock held. Only empty vectors are allocated, so repeated calls cost little and a
// call after a failed allocation carries on with the slots still missing. All 20 slots together
// take about 33 MB.
bool EnsureSlotsLocked() {
    try {
        for (auto &s : unoStreamer) {
            if (s.collection.empty()) s.collection.assign(kSlotSamples, 0);
            if (s.handOver.empty()) s.handOver.assign(kSlotSamples, 0);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Only positive samples count: {-300, 120} gives 120, and a block without a positive sample gives
// 0.
int PositivePeak(const int16_t *s, size_t n) {
    int peak = 0;
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, static_cast<int>(s[i]));
    return peak;
}

// Appends to a decoder's sample ring (never over samples its worker has not read);
// false when the ring is not allocated.
bool AppendToDecoderRing(int decoder, const int16_t *s, size_t n) {
    DECODER_DOC &r = doc[decoder];
    std::lock_guard<std::mutex> g(gAcarsAppendLock[decoder]);
    if (r.sampleRing == nullptr) return false;
    AppendToSampleRing(r, s, n);  // what the worker has not made room for is dropped and counted
    r.inputVolume.store(PositivePeak(s, n), std::memory_order_relaxed);
    return true;
}

// Called from TakeDatagram with gSlotLock held, so the decoder and resampler locks are taken
// inside it; code holding one of those must not go on to take gSlotLock. One block may go to
// several decoders.
void HandOver(int stream, StreamSlot &slot) {
    const int n = slot.fill;
    std::copy(slot.collection.begin(), slot.collection.begin() + n, slot.handOver.begin());
    slot.fill = 0;
    ++gBlocksHandedOver;
    bool taken = false;
    CaptureFamily *acars = CaptureFamily::RunningUdpFamily();
    for (int d = 0; d < kUdpStreams; ++d) {
        if (acarsVrxForDecoder[d].load(std::memory_order_relaxed) != stream + 1) continue;
        // A decoder without a ring does not count as a taker, so the block can still reach the
        // general input.
        if (!AppendToDecoderRing(d, slot.handOver.data(), static_cast<size_t>(n))) continue;
        if (acars) acars->Attach(d);
        taken = true;
    }
    if (!taken) {
        const int rate = audioSampleRate.load(std::memory_order_relaxed);
        // A negative rate becomes 0, which FaxDecodeBlock2 refuses like any rate below 4,000; the
        // block is then gone, since fill is already 0.
        FaxDecodeBlock2(static_cast<uint32_t>(n), slot.handOver.data(), 0, rate < 0 ? 0u : static_cast<uint32_t>(rate),
                        44100);
    }
}

}  // namespace

namespace {

// Layout: 512 samples (1,024 bytes), then a 16-bit sequence number and a 16-bit stream number, all
// in the machine's own byte order. memcpy is used because data need not be aligned for 16-bit
// reads.
bool TakeDatagram(const uint8_t *data, size_t length) {
    if (data == nullptr || length != kUdpDatagramBytes) return false;
    if (doAudioStreaming.load(std::memory_order_relaxed) == 0) return false;
    int16_t samples[kUdpSamplesPerDatagram];
    uint16_t sequence, stream;
    std::memcpy(samples, data, sizeof samples);
    std::memcpy(&sequence, data + 1024, 2);
    std::memcpy(&stream, data + 1026, 2);
    if (stream >= kUdpStreams) return false;  // not one of the 20 receivers
    std::lock_guard<std::mutex> g(gSlotLock);
    if (!EnsureSlotsLocked()) return false;
    StreamSlot &slot = unoStreamer[stream];
    const int last = slot.lastSequence.load(std::memory_order_relaxed);
    // With no previous number, the first datagram is accepted whatever its sequence number and no
    // gap is filled.
    if (last >= 0) {
        const int expected = (last + 1) & 0xFFFF;
        // Arithmetic modulo 65,536 keeps the wrap seamless: after 65535, number 0 gives gap 0.
        // After 10, number 13 gives gap 2, while a repeated 10 gives 65535 and counts as old.
        const int gap = (sequence - expected) & 0xFFFF;
        if (gap >= 32768) return false;  // a repeated or late datagram
        if (gap > 0) {
            // Both the lost count and the silence are capped: a gap of 60 counts 50 and adds
            // 25,600 zeros.
            const int lost = std::min(gap, kMaxLostPerGap);
            totalNumLostPackets.fetch_add(lost, std::memory_order_relaxed);
            // The zeros must be written, because the collection is reused and still holds samples
            // of earlier blocks beyond fill.
            std::fill_n(slot.collection.begin() + slot.fill, lost * kUdpSamplesPerDatagram, int16_t{0});
            slot.fill += lost * kUdpSamplesPerDatagram;
        }
    }
    std::copy(samples, samples + kUdpSamplesPerDatagram, slot.collection.begin() + slot.fill);
    slot.fill += kUdpSamplesPerDatagram;
    soundVolume.store(PositivePeak(samples, kUdpSamplesPerDatagram), std::memory_order_relaxed);
    slot.lastSequence.store(sequence, std::memory_order_relaxed);
    ++gDatagramsHandled;
    // Without losses this happens on the 94th datagram, so a block is 48,128 samples rather than
    // exactly 48,000.
    if (slot.fill >= kUdpHandOver) HandOver(stream, slot);
    return true;
}

// Call with gPeerLock held. The environment is read at most once, and not at all if
// SetUdpAudioPeer came first, so the host's choice wins.
void LoadPeerLocked() {
    if (gPeerLoaded) return;
    gPeerLoaded = true;
    if (const char *env = std::getenv("TARVIK_UDP_AUDIO_PEER")) {
        std::string text = env;
        in_addr a;
        if (text == "any") {
            gAnyPeer.store(true);
        } else if (inet_pton(AF_INET, env, &a) == 1) {
            gAudioPeer.store(a.s_addr);
        } else {
            my_syslog("TARVIK_UDP_AUDIO_PEER '%s' is not an IPv4 address: loopback only", env);
        }
    }
}

}  // namespace

// Counts every refusal by TakeDatagram. Datagrams from foreign senders do not get this far; the
// listener task counts those itself.
bool UdpHandleDatagram(const uint8_t *data, size_t length) {
    if (TakeDatagram(data, length)) return true;
    gDatagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool UdpSenderAllowed(uint32_t address) {
    if ((ntohl(address) >> 24) == 127) return true;  // loopback
    {
        std::lock_guard<std::mutex> g(gPeerLock);
        LoadPeerLocked();
    }
    if (gAnyPeer.load(std::memory_order_relaxed)) return true;
    const uint32_t peer = gAudioPeer.load(std::memory_order_relaxed);
    return peer != 0 && address == peer;
}

long UdpDatagramsForeign() { return gDatagramsForeign.load(); }

long UdpDatagramsHandled() { return gDatagramsHandled.load(); }
long UdpBlocksHandedOver() { return gBlocksHandedOver.load(); }

int UdpStreamFill(int stream) {
    if (stream < 0 || stream >= kUdpStreams) return -1;
    std::lock_guard<std::mutex> g(gSlotLock);
    return unoStreamer[stream].fill;
}

std::vector<int16_t> UdpStreamCollection(int stream) {
    if (stream < 0 || stream >= kUdpStreams) return {};
    std::lock_guard<std::mutex> g(gSlotLock);
    const StreamSlot &s = unoStreamer[stream];
    if (s.collection.empty()) return {};
    return std::vector<int16_t>(s.collection.begin(), s.collection.begin() + s.fill);
}

// Clearing fill is enough, as samples beyond it are not read. The counters keep their values.
void UdpResetStreams() {
    std::lock_guard<std::mutex> g(gSlotLock);
    for (auto &s : unoStreamer) {
        s.fill = 0;
        s.lastSequence.store(-1);
    }
}

bool SetUdpCommandAddress(const char *ipv4) {
    in_addr a;
    if (ipv4 == nullptr || inet_pton(AF_INET, ipv4, &a) != 1) return false;
    std::lock_guard<std::mutex> g(gCommandLock);
    gCommandAddress = ipv4;
    gCommandAddressLoaded = true;
    return true;
}

void *Audio_UDP_Data_Read_Task(void *) {
    bool expected = false;
    if (!gTaskRunning.compare_exchange_strong(expected, true)) return nullptr;  // one listener at a time
    {
        std::lock_guard<std::mutex> g(gSlotLock);
        // Allocating here spares the first datagram the cost. A failure can be ignored, since
        // TakeDatagram tries again.
        EnsureSlotsLocked();
        for (auto &s : unoStreamer) s.lastSequence.store(-1);
    }
    {
        std::lock_guard<std::mutex> g(gPeerLock);
        LoadPeerLocked();
    }
    // Larger than any datagram that is taken, so a longer one reads as too long.
    uint8_t buf[2 * kUdpDatagramBytes];
    while (audio_udp_notDone.load(std::memory_order_acquire) != 0) {
        const int fd = sockListenUdpAudio.load();
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // Every datagram that arrives is read at once, whatever it holds: the socket's
        // 1 ms receive timeout is the only wait, so junk never delays audio behind it.
        sockaddr_in from{};
        // Set anew on each pass, because recvfrom overwrites it with the length of the sender's
        // address.
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a broken socket: do not spin
            continue;
        }
        if (from.sin_family != AF_INET || !UdpSenderAllowed(from.sin_addr.s_addr)) {
            gDatagramsForeign.fetch_add(1, std::memory_order_relaxed);
            gDatagramsDropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        UdpHandleDatagram(buf, static_cast<size_t>(n));
    }
    gTaskRunning.store(false);
    return nullptr;
}

// Returns 0, or -1 when a listener exists or the socket or thread cannot be made, -2 when the
// timeout cannot be set, and -3 for a bad port or failed bind. Failures after the socket is opened
// close it again.
int CreateUdpAudioListener(int port, int localOnly) {
    std::lock_guard<std::mutex> g(gListenLock);
    if (sockListenUdpAudio.load() >= 0) {  // a listener already runs
        my_syslog("sockListen fail");
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        my_syslog("sockListen fail");
        return -1;
    }
    // 1 ms. Without a timeout, recvfrom could block for good on a silent port, and
    // CloseUdpAudioListener would hang in join.
    timeval tv{0, 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        my_syslog("*** Error: listenForPackets - setsockopt failed");
        close(fd);
        return -2;
    }
    // Room for bursts (a second of four 48 kHz streams) while the listener is busy;
    // best effort: the system may give less.
    const int receiveBuffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The range test comes before bind, so a port cut short by the cast is not used: 70000 would
    // have become 4464.
    if (port < 0 || port > 65535 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        my_syslog("sockListen bind fail");
        close(fd);
        return -3;
    }
    my_syslog("sockListen bind ok");
    sockListenUdpAudio.store(fd);
    // Must be set before the thread starts, or the task could find 0 and end at once.
    audio_udp_notDone.store(1, std::memory_order_release);
    try {
        // Assigning over a joinable thread would end the process. The socket test above prevents
        // that, because CloseUdpAudioListener joins the thread before it sets the socket to -1.
        audioUdpDataThread = std::thread([] { Audio_UDP_Data_Read_Task(nullptr); });
    } catch (const std::system_error &) {
        audio_udp_notDone.store(0);
        sockListenUdpAudio.store(-1);
        close(fd);
        return -1;
    }
    return 0;
}

int CloseUdpAudioListener(void) {
    std::lock_guard<std::mutex> g(gListenLock);
    audio_udp_notDone.store(0, std::memory_order_release);
    // Join before closing the socket: otherwise the task could read from a descriptor number
    // already reused for something else. Must not be called from the listener thread, which cannot
    // join itself. With no listener running, the call does nothing and returns 0.
    if (audioUdpDataThread.joinable()) audioUdpDataThread.join();
    int fd = sockListenUdpAudio.exchange(-1);
    if (fd >= 0) close(fd);
    return 0;
}

// Stream 0 turns streaming off. Other values are counted from 1 and clamped, so 25 selects slot 19
// and -3 slot 0. Any non-zero value lets datagrams of all streams in; the chosen slot only has its
// sequence restarted, and samples already waiting in it stay.
int SetAudioStreamingStatus(int stream, int sampleRate) {
    if (stream != 0) {
        const int slot = std::clamp(stream, 1, kUdpStreams) - 1;  // clamped first: any int is safe
        vrxToCapture.store(slot);
        unoStreamer[slot].lastSequence.store(-1);
        totalNumLostPackets.store(0);
    } else {
        vrxToCapture.store(0);
    }
    audioSampleRate.store(sampleRate);
    doAudioStreaming.store(stream);
    return 0;
}

int GetNumberOfLostPackets(void) { return totalNumLostPackets.load(); }

long GetNumberOfDroppedDatagrams(void) { return gDatagramsDropped.load(); }

// Null or an empty string leaves loopback only. A malformed address returns -1 and keeps the
// previous setting.
int SetUdpAudioPeer(const char *ipv4) {
    in_addr a{};
    const bool any = ipv4 != nullptr && std::strcmp(ipv4, "any") == 0;
    if (ipv4 != nullptr && *ipv4 != 0 && !any && inet_pton(AF_INET, ipv4, &a) != 1) return -1;
    std::lock_guard<std::mutex> g(gPeerLock);
    gPeerLoaded = true;
    gAnyPeer.store(any);
    gAudioPeer.store(any || ipv4 == nullptr ? 0 : a.s_addr);
    return 0;
}

int setAcarsDecodingChannel(uint32_t acarsDecoder, int stream) {
    if (acarsDecoder >= static_cast<uint32_t>(kUdpStreams)) return -1;
    // Blocks go into the decoder's sample ring: ACARS must be running to take them.
    if (CaptureFamily::RunningUdpFamily() == nullptr || doc[acarsDecoder].sampleRing == nullptr) return -1;
    // A stream outside 0..19 detaches the decoder. The number is stored plus one, so that 0 can
    // mean none.
    acarsVrxForDecoder[acarsDecoder].store(stream >= 0 && stream < kUdpStreams ? stream + 1 : 0);
    return 0;
}

// The unnamed third argument is ignored. An empty block only sets the volume to 0. A return of 0
// does not promise that every sample fitted in the ring.
int AcarsDecodeBlock(uint32_t count, const int16_t *samples, int, int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    if (count < 1 || samples == nullptr) {
        doc[decoder].inputVolume.store(0);
        return 0;
    }
    if (!AppendToDecoderRing(decoder, samples, count)) return -1;
    if (CaptureFamily *acars = CaptureFamily::RunningUdpFamily()) acars->Attach(decoder);
    return 0;
}

int SendUdpCommand(const uint8_t *data, int length, int port) {
    // 65,507 is the largest IPv4 UDP payload: 65,535 less 20 bytes of IP header and 8 of UDP
    // header.
    if (data == nullptr || length < 0 || length > 65507 || port < 1 || port > 65535) return -1;
    std::string address;
    {
        std::lock_guard<std::mutex> g(gCommandLock);
        if (!gCommandAddressLoaded) {
            const char *env = std::getenv("TARVIK_UDP_COMMAND_ADDRESS");
            in_addr a;
            gCommandAddress = env && inet_pton(AF_INET, env, &a) == 1 ? env : "255.255.255.255";
            gCommandAddressLoaded = true;
        }
        // Copied so that the lock is not held during the socket calls.
        address = gCommandAddress;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Sockets may not send to a broadcast address, such as the default one, without this option.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ssize_t sent = sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
    return static_cast<int>(sent);
}

int FaxDecodeBlock2(uint32_t count, const int16_t *samples, int, uint32_t sourceRate, uint32_t targetRate) {
    if (!soundinputBuffer.Exists() || sourceRate < 4000) return -1;
    if (count == 0 || samples == nullptr) return 0;
    if (sourceRate == 44100) {
        for (uint32_t at = 0; at < count;) {
            // Append takes an int count, so a very large block goes in pieces of at most
            // 16,777,216 samples.
            const int n = static_cast<int>(std::min<uint32_t>(count - at, 1u << 24));
            soundinputBuffer.Append(samples + at, n);
            at += static_cast<uint32_t>(n);
        }
        return 0;
    }
    if (targetRate < 4000 || targetRate > 1000000) return -1;
    std::lock_guard<std::mutex> g(gFaxLock);
    if (gFaxResampler == nullptr) {
        gFaxResampler = FractionalResamplerUnit_Init(kFaxBlock);
        if (gFaxResampler == nullptr) return -1;
        gFaxIn.assign(kFaxBlock, 0.0);
        gFaxOut.assign(kFaxOut, 0);
    }
    // Input samples per output sample: 48,000 to 44,100 gives about 1.088. A full block of 100,000
    // then makes about 91,875 outputs, whereas 8,000 to 44,100 must cut the block to 36,280 to
    // stay under 200,000.
    const double ratio = static_cast<double>(sourceRate) / targetRate;
    // Blocks small enough that count / ratio + 1 outputs fit the output buffer.
    const uint32_t block =
        static_cast<uint32_t>(std::clamp((kFaxOut - 2) * ratio, 1.0, static_cast<double>(kFaxBlock)));
    for (uint32_t at = 0; at < count; at += block) {
        const uint32_t n = std::min(block, count - at);
        for (uint32_t i = 0; i < n; ++i) gFaxIn[i] = samples[at + i];
        int got = FractionalResamplerUnit_ResampleShortLength(gFaxResampler, static_cast<int>(n), gFaxIn.data(),
                                                              gFaxOut.data(), ratio, 1.0);
        if (got > 0) soundinputBuffer.Append(gFaxOut.data(), got);
    }
    return 0;
}
