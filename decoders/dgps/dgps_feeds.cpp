// DGPS sample feeds and decoding threads: the channel grid over an IQ stream (two
// slots, 100 and 200 baud, per channel, each on its own thread), the host feeds, the
// UDP and SDRplay streams through one byte ring, the stream spectrum, and the audio
// beacons fed from the general input ring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "decoders/dgps/dgps_internal.h"
#include "decoders/dgps/dgps_ring.h"
#include "sdr/sdrplay.h"
#include "tarvik_frame.h"
#include "tarvik_sdrplay.h"
#include "tarvik_sound.h"

// Feeds blocks of samples to decoding threads without waiting for them: a block goes out only when
// the slots in use are idle, and otherwise it is refused or left in the ring. IQ blocks, from host
// calls or from the stream threads through the byte ring, are converted into one shared buffer
// that the IQ slots read together. Audio blocks are copied into each slot's own buffer and
// filtered on its thread. The go and done flags carry the handover, under one lock for IQ and
// another for audio. A block reaches only slots set up before it, and changing the setup waits
// until they are idle.
char dgpsUdpBindAddress[64] = "0.0.0.0";

using namespace dgps;

namespace {

constexpr int kMaxSlots = 200;
constexpr int kMaxFeed = 2250000;
// Counted in sample pairs. The shared feed buffer is sized by this value, so no limit passed to
// Feed may exceed it.
constexpr int kMaxFeed24 = 3375000;
constexpr int kAudioBlock = 50000;
// At 4 bytes a pair this is 250000 pairs a round, well inside the feed buffer. It has to stay a
// multiple of 4: ProcessStream rounds what is available down to whole pairs and would otherwise
// never reach a round of this size.
constexpr size_t kRoundBytes = 1000000;
constexpr int kDisplaySize = 16384;

// One decoding thread and what it works on. The feeder writes samples, count and the
// block time, clears done and then raises go (release); the thread takes go (acquire),
// processes, and raises done (release).
struct Slot {
    DGPS_DEMODULATOR *demodulator = nullptr;
    FASTFIR_UNIT *bandPass = nullptr;  // audio slots
    // Borrowed, not owned: it points into the shared feed buffer, which is not rewritten until the
    // slots in use have raised done.
    const double *samples = nullptr;
    Buffer<double> own;       // audio slots: (0, sample) pairs [kAudioBlock]
    Buffer<double> filtered;  // audio slots: band-pass output
    Buffer<int16_t> audio;    // audio slots: decimated audio
    int32_t count = 0;
    uint32_t time = 0;
    // A new slot starts with done at 1, so it counts as idle before it has had any block.
    std::atomic<int> run{0}, go{0}, done{1};
    std::atomic<int> policy{-1};  // scheduling policy the thread runs under
    std::thread thread;
    // The thread is joined first, because it uses the demodulator and the filter until it ends.
    // The filter's struct goes back through free after its contents, so it has to come from the
    // malloc family.
    ~Slot() {
        Stop();
        dgps::DestroyDemodulator(demodulator);
        if (bandPass != nullptr) {
            FastFirUnit_FreeMemory(bandPass);
            std::free(bandPass);
        }
    }
    // Lets a block in work finish, then ends the thread. Clearing run before raising go matters: a
    // thread woken by go then sees run at 0 and leaves. Afterwards the flags are set back to idle,
    // so the slot no longer counts as busy and a new thread can be started on it.
    void Stop() {
        run.store(0, std::memory_order_release);
        go.store(1, std::memory_order_release);
        go.notify_all();
        if (thread.joinable()) thread.join();
        go.store(0);
        done.store(1, std::memory_order_release);
    }
};

// Decoding threads run under the default time-sharing policy: a real-time policy on up
// to 200 busy threads could starve the machine.
void DefaultScheduling(Slot *s) {
    sched_param p{};
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    // The policy is read back instead of assumed, so FeedSlot reports what the thread really runs
    // under; -1 stays if it cannot be read.
    int policy = -1;
    if (pthread_getschedparam(pthread_self(), &policy, &p) == 0) s->policy.store(policy);
}

void DecodeTask(Slot *s) {
    DefaultScheduling(s);
    while (s->run.load(std::memory_order_acquire) == 1) {
        s->go.wait(0, std::memory_order_acquire);
        if (s->run.load(std::memory_order_acquire) != 1) break;
        // Taking go from 1 to 0 claims the block. It is cleared before decoding starts, so a raise
        // that comes during the work, as from Stop, is still there at the next wait.
        if (s->go.exchange(0, std::memory_order_acq_rel) == 0) continue;
        s->demodulator->blockTime = static_cast<int32_t>(s->time);
        // Read afresh for each block, so a change of mode takes effect at the next block and never
        // in the middle of one.
        if (__atomic_load_n(&iq_demod_mode, __ATOMIC_RELAXED) != 0)
            DGPSDemodulator_ProcessData_IQ(s->demodulator, s->samples, s->count);
        else
            DGPSDemodulator_ProcessData(s->demodulator, s->samples, s->count);
        // From here the feeder may overwrite the samples, so nothing after this store may touch
        // them.
        s->done.store(1, std::memory_order_release);
        s->done.notify_all();
    }
}

void AudioDecodeTask(Slot *s) {
    DefaultScheduling(s);
    while (s->run.load(std::memory_order_acquire) == 1) {
        s->go.wait(0, std::memory_order_acquire);
        if (s->run.load(std::memory_order_acquire) != 1) break;
        if (s->go.exchange(0, std::memory_order_acq_rel) == 0) continue;
        const int n = FastFirUnit_ProcessDataInLength(s->bandPass, s->count, s->own.get(), s->filtered.get());
        // Keeps the second half of every other complex output sample, which halves 44100 samples a
        // second to the 22050 the demodulator is set to. For k = 3 it reads filtered[13], the
        // second half of output pair 6. The clamp keeps the conversion to 16 bits in range.
        for (int k = 0; k < n / 2; ++k) s->audio[k] = static_cast<int16_t>(std::clamp(s->filtered[4 * k + 1], -32767.0, 32767.0));
        s->demodulator->blockTime = static_cast<int32_t>(s->time);
        s->demodulator->pieceStart = 0;
        DGPSDemod(s->demodulator, n / 2, s->audio.get());
        s->done.store(1, std::memory_order_release);
        s->done.notify_all();
    }
}

struct Feeds {
    std::mutex lock;  // the host's calls and the stream processor: one feeder at a time
    Slot *slots[kMaxSlots] = {};
    int numDemodObj = 0;
    // Written under lock but also read by ProcessStream before it takes the lock, hence the atomic
    // accesses.
    int32_t dgpsSampleRate = 100000;
    Buffer<double> feed;  // complex pairs [kMaxFeed24]

    // Separate from lock, so setting up or feeding audio beacons does not hold up the IQ grid.
    std::mutex audioLock;
    Slot *audioSlots[kMaxSlots] = {};
    int numAudioDemods = 0;
    std::atomic<int> notDoneAudio{0};

    ByteRing ring;
    std::atomic<int> listening{0};
    int socket = -1;
    std::thread reader, processor;
    DatagramCounts counts;
    DatagramReader datagrams{ring, counts};

    std::mutex displayLock;
    FFT_UNIT *display = nullptr;
    int32_t displayRate = 0;
    bool displayFilled = false;

    std::atomic<int> runDgps{0};
    std::thread background;
};

// Never destroyed: its threads may outlive the static destructors at exit.
Feeds &G() {
    static Feeds *g = new Feeds();
    return *g;
}

// The acquire pairs with the release in the threads: once done is seen as 1, the thread has
// finished reading its samples and they may be replaced.
bool AnyBusy(Slot *const *slots, int n) {
    for (int i = 0; i < n; ++i)
        if (slots[i] != nullptr && slots[i]->done.load(std::memory_order_acquire) == 0) return true;
    return false;
}

// Sleeps on each slot's done flag until it is raised. The joinable test keeps it from waiting for
// ever on a slot that has no thread left to raise the flag. The caller holds the lock, so no new
// block can start meanwhile.
void WaitIdle(Slot *const *slots, int n) {
    for (int i = 0; i < n; ++i)
        if (slots[i] != nullptr)
            while (slots[i]->done.load(std::memory_order_acquire) == 0 && slots[i]->thread.joinable())
                slots[i]->done.wait(0, std::memory_order_acquire);
}

bool FeedBuffer() {
    Feeds &g = G();
    // Made on first use and then kept. It takes 2 x 3375000 doubles, 54 million bytes; on failure
    // the caller gives up its block and the next one tries again.
    if (!g.feed) g.feed = MakeBuffer<double>(2 * static_cast<size_t>(kMaxFeed24));
    return static_cast<bool>(g.feed);
}

// Hands the feed buffer's first count samples to every IQ slot (lock held).
void Publish(int count, uint32_t time) {
    Feeds &g = G();
    for (int i = 0; i < g.numDemodObj; ++i) {
        Slot *s = g.slots[i];
        s->samples = g.feed.get();
        s->count = count;
        s->time = time;
        // Done has to be cleared before go is raised. In the other order a quick thread could
        // finish and raise done first, and this store would then mark the idle slot busy.
        s->done.store(0, std::memory_order_relaxed);
        s->go.store(1, std::memory_order_release);
        s->go.notify_all();
    }
}

// The common path of the host feeds: checks the block, converts each pair with convert(i,
// destination) and publishes it. It returns -1 without touching the buffer if the data is null,
// the count is out of range or a slot is still working, so the host can offer the same block
// again. The lock is held throughout, which keeps the stream processor from filling the buffer at
// the same time.
template <typename Convert>
int Feed(int count, const void *data, uint32_t time, int limit, const char *name, Convert convert) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.lock);
    if (data == nullptr || count < 0 || count > limit) {
        my_syslog("%s %d refused", name, count);
        return -1;
    }
    if (AnyBusy(g.slots, g.numDemodObj)) {
        my_syslog("%s: slots still busy, block refused", name);
        return -1;
    }
    if (!FeedBuffer()) return -1;
    double *out = g.feed.get();
    for (int i = 0; i < count; ++i) convert(i, out + 2 * static_cast<size_t>(i));
    Publish(count, time);
    return 0;
}

// ---- stream spectrum ---------------------------------------------------------------

void DisplayAdd(const double *iq, int count, int32_t rate) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.displayLock);
    if (g.display == nullptr) g.display = FftUnit_Init();
    if (g.display == nullptr) return;
    // The transform is set up again only when the rate differs from the last one used; displayRate
    // starts at 0, so the first call sets it up.
    if (g.displayRate != rate) {
        FftUnit_SetFFTParamsSize(g.display, kDisplaySize, 0, 0.0, rate);
        g.displayRate = rate;
    }
    FftUnit_PutInDisplayFFT(g.display, count, iq);
    g.displayFilled = true;
}

// ---- UDP and SDRplay streams ---------------------------------------------------------

uint32_t NowSeconds() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Moves whole rounds from the ring to the IQ slots. When a slot is busy or the buffer cannot be
// made, the bytes stay in the ring for a later round; they are taken only once they can be
// published.
void ProcessStream() {
    Feeds &g = G();
    std::vector<uint8_t> bytes(kRoundBytes);
    while (g.listening.load(std::memory_order_acquire) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int32_t rate = __atomic_load_n(&g.dgpsSampleRate, __ATOMIC_RELAXED);
        size_t available = std::min(g.ring.Available(), kRoundBytes) & ~static_cast<size_t>(3);
        // Rounds take at least a second of samples, or the round's most at high rates.
        const size_t wanted = std::min(4 * static_cast<size_t>(std::max(rate, 1)), kRoundBytes);
        if (available < wanted) continue;
        std::lock_guard<std::mutex> hold(g.lock);
        if (AnyBusy(g.slots, g.numDemodObj) || !FeedBuffer()) continue;
        g.ring.Take(bytes.data(), available);
        const int n = static_cast<int>(available / 4);
        double *out = g.feed.get();
        for (int i = 0; i < n; ++i) {
            int16_t iq[2];
            std::memcpy(iq, bytes.data() + 4 * static_cast<size_t>(i), 4);
            out[2 * i] = iq[0];
            out[2 * i + 1] = iq[1];
        }
        // Only full display blocks are shown: of 100000 pairs, six blocks use 98304 and the last
        // 1696 are left out of the spectrum, though they are still decoded. This must come before
        // Publish, while the buffer is surely this thread's to read.
        for (int i = 0; i + kDisplaySize <= n; i += kDisplaySize) DisplayAdd(out + 2 * static_cast<size_t>(i), kDisplaySize, rate);
        // The block's first sample arrived about its length ago.
        Publish(n, NowSeconds() - static_cast<uint32_t>(n / std::max(rate, 1)));
    }
}

void ReadUdp(int fd) {
    Feeds &g = G();
    std::vector<uint8_t> d(65536);
    while (g.listening.load(std::memory_order_acquire) == 1) {
        // The socket's receive time-out makes this return regularly even with no traffic, so the
        // loop notices when listening is cleared.
        const ssize_t len = recv(fd, d.data(), d.size(), 0);
        // A zero-length datagram is one too (dropped and counted); -1 is the time-out.
        if (len >= 0) g.datagrams.Handle(d.data(), static_cast<size_t>(len));
    }
}

void SdrPlaySink(const int16_t *xi, const int16_t *xq, uint32_t n) {
    Feeds &g = G();
    uint8_t packet[4 * 512];
    for (uint32_t done = 0; done < n;) {
        const uint32_t m = std::min<uint32_t>(n - done, 512);
        for (uint32_t i = 0; i < m; ++i) {
            std::memcpy(packet + 4 * i, xi + done + i, 2);
            std::memcpy(packet + 4 * i + 2, xq + done + i, 2);
        }
        if (!g.ring.Append(packet, 4 * m)) g.counts.dropped.fetch_add(1, std::memory_order_relaxed);
        done += m;
    }
}

// Ends the stream threads and closes the socket after its reader has stopped.
void StopStream() {
    Feeds &g = G();
    // The sink goes first, so the receiver is detached before the ring loses its consumer. Must
    // not be called with lock held: the processor may be waiting for that lock, and the join below
    // would never return. The threads are joined without a lock of their own, so the host has to
    // make its start and stop calls one at a time.
    sdrplay::SetSink(nullptr);
    g.listening.store(0, std::memory_order_release);
    if (g.reader.joinable()) g.reader.join();
    if (g.processor.joinable()) g.processor.join();
    if (g.socket >= 0) close(g.socket);
    g.socket = -1;
}

// Returns 0 and leaves the bound socket in g.socket, or 200 when the socket cannot be made or
// given its time-out, and 201 when the address or port is unusable. On failure the descriptor is
// closed and g.socket is not changed.
int OpenSocket(uint32_t port) {
    Feeds &g = G();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        my_syslog("sockListen fail");
        return 200;
    }
    // One millisecond, which bounds how long ReadUdp can sit in recv after a stop.
    timeval tv{0, 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        my_syslog("*** Error: listenForPackets - setsockopt failed");
        close(fd);
        return 200;
    }
    const int big = 4 << 20;
    // The result is not checked: a smaller receive buffer still works, with less room for bursts.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    char address[sizeof dgpsUdpBindAddress];
    std::memcpy(address, dgpsUdpBindAddress, sizeof address);
    // The address is a buffer that others can write, so the copy is ended by force before
    // inet_pton reads it as a string.
    address[sizeof address - 1] = 0;
    // The port is tested at its full width because the cast above keeps only 16 bits: 65537 would
    // otherwise bind port 1.
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 || port > 65535 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        my_syslog("sockListen bind fail");
        close(fd);
        return 201;
    }
    my_syslog("sockListen bind ok");
    g.socket = fd;
    return 0;
}

// ---- audio beacons --------------------------------------------------------------

void BackgroundTask() {
    Feeds &g = G();
    std::vector<int16_t> held(40000 + 4096);
    int have = 0;
    while (g.runDgps.load(std::memory_order_acquire) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int got = ReadSamplesFromInputBuffer(static_cast<int>(held.size()) - have, held.data() + have);
        if (got > 0) have += got;
        // Waits for about half a second of audio at 44100 samples a second. When a block is
        // refused below, it stays in held and grows with the next reads until it is accepted or
        // reaches 40000.
        if (have < 22001) continue;
        const int count = std::min(have, 40000);
        my_syslog("DGPS_Background_Process_Task %d", count);
        if (process_audio_demod(count, held.data(), NowSeconds() - static_cast<uint32_t>(count / 44100)) == 0) {
            // Samples beyond the block, up to 4096 of them, move to the front to begin the next
            // one.
            std::memmove(held.data(), held.data() + count, sizeof(int16_t) * (have - count));
            have -= count;
        } else if (have >= 40000) {
            have = 0;  // the slots fell behind by a whole block: drop it
        }
    }
}

}  // namespace

// ---- IQ grid and host feeds ---------------------------------------------------------

size_t dgps::StreamRingBytes() { return G().ring.Available(); }

int dgps::FeedSlotCount() {
    std::lock_guard<std::mutex> hold(G().lock);
    return G().numDemodObj;
}

dgps::SlotInfo dgps::FeedSlot(int i) {
    std::lock_guard<std::mutex> hold(G().lock);
    // Slots past the current grid are reported too if an earlier, larger grid made them.
    if (i < 0 || i >= kMaxSlots || G().slots[i] == nullptr) return {0, 0, false, -1};
    const Slot *s = G().slots[i];
    return {s->demodulator->radioFreq, static_cast<int>(s->demodulator->baud), s->thread.joinable(), s->policy.load()};
}

// Tunes two slots, 100 and 200 baud, for each channel that falls inside the stream; centre and
// rate are in Hz. Slots and their threads are reused from earlier calls, and a smaller grid leaves
// the rest idle. On failure the slots set up so far remain in use and -1 is returned.
int setDemodObjects(int halfStep, double centre, double rate) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.lock);
    // Written as a negated range so that a NaN rate is refused too.
    if (!(rate >= 1000.0 && rate <= 20e6) || !std::isfinite(centre)) {
        my_syslog("setDemodObjects: rate %g refused", rate);
        return -1;
    }
    WaitIdle(g.slots, g.numDemodObj);  // no unit is retuned while it works
    __atomic_store_n(&g.dgpsSampleRate, static_cast<int32_t>(rate), __ATOMIC_RELAXED);
    // The usable band is 40 percent of the rate to either side, in kHz. With centre 300000 and
    // rate 11000 it runs from 295.6 to 304.4, so whole steps give channels 296 to 304, nine
    // channels and 18 slots.
    const double lo = centre / 1000.0 - 0.0004 * rate, hi = centre / 1000.0 + 0.0004 * rate;
    const float step = halfStep ? 0.5f : 1.0f;
    int n = 0;
    for (float f = 283.0f; f <= 325.0f; f += step) {
        if (!(f > lo && f < hi)) continue;
        for (int baud : {100, 200}) {
            if (n >= kMaxSlots) break;
            Slot *&s = g.slots[n];
            if (s == nullptr) s = new (std::nothrow) Slot();
            if (s != nullptr && s->demodulator == nullptr) s->demodulator = DGPSDemodulator_Init(nullptr, 0);
            if (s == nullptr || s->demodulator == nullptr) {
                my_syslog("setDemodObjects: out of memory at slot %d", n);
                g.numDemodObj = n;
                return -1;
            }
            DGPSDemodulator_SetCenterFreq(s->demodulator, baud, 0.625f, f, static_cast<float>(centre),
                                          static_cast<float>(rate));
            s->count = 0;
            s->go.store(0);
            // A slot whose thread was stopped may still be marked busy from a later feed; this
            // makes it idle again before its new thread starts.
            s->done.store(1);
            s->samples = nullptr;
            s->demodulator->zCountDrift = 0;
            if (!s->thread.joinable()) {
                // Run must be 1 before the thread starts, or its loop would end at the first test.
                s->run.store(1);
                try {
                    s->thread = std::thread(DecodeTask, s);
                } catch (const std::system_error &) {
                    my_syslog("setDemodObjects: thread %d not started", n);
                    g.numDemodObj = n;
                    return -1;
                }
            }
            ++n;
        }
    }
    g.numDemodObj = n;
    return 0;
}

int stop_demod_tasks(void) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.lock);
    my_syslog("stop_demod_tasks() \r\n");
    // Goes through the whole table, not just numDemodObj, because a grid that shrank leaves
    // threads waiting in the slots beyond it. The slots are kept, and setDemodObjects starts their
    // threads again.
    for (int i = 0; i < kMaxSlots; ++i)
        if (g.slots[i] != nullptr && g.slots[i]->thread.joinable()) {
            my_syslog("stopping decode thread %d\r\n", i);
            g.slots[i]->Stop();
        }
    return 0;
}

int feed_new_data_16_bits(int count, const int16_t *iq, uint32_t time) {
    my_syslog("feed_new_data_16_bits  %d\r\n", count);
    return Feed(count, iq, time, kMaxFeed, "feed_new_data_16_bits", [iq](int i, double *o) {
        o[0] = iq[2 * i];
        o[1] = iq[2 * i + 1];
    });
}

int feed_new_data_16_bits_R(int count, const int16_t *iq, uint32_t time) {
    return Feed(count, iq, time, kMaxFeed, "feed_new_data_16_bits_R", [iq](int i, double *o) {
        // The same as feed_new_data_16_bits with the two halves of each pair exchanged, for
        // sources that send Q first.
        o[0] = iq[2 * i + 1];
        o[1] = iq[2 * i];
    });
}

int feed_new_data_24_bits(int count, const uint8_t *iq, uint32_t time) {
    return Feed(count, iq, time, kMaxFeed24, "feed_new_data_24_bits", [iq](int i, double *o) {
        for (int c = 0; c < 2; ++c) {
            const uint8_t *b = iq + 6 * static_cast<size_t>(i) + 3 * c;
            // Three bytes, lowest first, with the sign carried by bit 23: FF FF FF gives 0xFFFFFF,
            // and taking off 0x1000000 leaves -1.
            int32_t v = b[0] | b[1] << 8 | b[2] << 16;
            if (v & 0x800000) v -= 0x1000000;
            o[c] = v;
        }
    });
}

int feed_new_data_32_bits(int count, const float *iq, uint32_t time) {
    my_syslog("feed_new_data_32_bits  %d    %d\r\n", count, 4);
    return Feed(count, iq, time, kMaxFeed, "feed_new_data_32_bits", [iq](int i, double *o) {
        o[0] = iq[2 * i];
        o[1] = iq[2 * i + 1];
    });
}

int feed_new_data_32_bitsX(int count, const int32_t *iq, uint32_t time) {
    my_syslog("feed_new_data_32_bits  %d    %d\r\n", count, 4);
    return Feed(count, iq, time, kMaxFeed, "feed_new_data_32_bitsX", [iq](int i, double *o) {
        // Brings 32-bit integers down to the scale of the 16-bit feeds: full scale 2^31 becomes
        // 65536, and 32768 becomes 1.0.
        o[0] = iq[2 * i] * (1.0 / 32768.0);
        o[1] = iq[2 * i + 1] * (1.0 / 32768.0);
    });
}

int ready_for_more_data(void) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.lock);
    return AnyBusy(g.slots, g.numDemodObj) ? 0 : 1;
}

int readMaxVal(void) { return 0; }

// ---- streams ----------------------------------------------------------------------------

int start_dgps_udp_listening(uint32_t port) {
    Feeds &g = G();
    // The old threads have to be gone before the ring is cleared and the counters restart, since
    // they use both.
    StopStream();
    my_syslog("start_dgps_udp_listening sdr_port %d  ", static_cast<int>(port));
    if (!g.ring.Allocate()) return 200;
    g.ring.Clear();
    {
        std::lock_guard<std::mutex> display(g.displayLock);
        g.displayFilled = false;  // the spectrum shown is the new stream's
    }
    g.datagrams.Restart();
    const int r = OpenSocket(port);
    // Raised before the threads start, because both loops end as soon as they see 0. If the socket
    // could not be opened, g.socket is still -1 and no reader starts; the host learns of it
    // through r.
    g.listening.store(1, std::memory_order_release);
    try {
        g.processor = std::thread(ProcessStream);
        if (g.socket >= 0) g.reader = std::thread(ReadUdp, g.socket);
    } catch (const std::system_error &) {
        StopStream();
        return 200;
    }
    return r;
}

int stop_dgps_udp_listening(void) {
    StopStream();
    return 0;
}

int get_dgps_udp_stats(int64_t *received, int64_t *dropped, int64_t *missed) {
    Feeds &g = G();
    if (received != nullptr) *received = g.counts.received.load();
    if (dropped != nullptr) *dropped = g.counts.dropped.load();
    if (missed != nullptr) *missed = g.counts.missed.load();
    return 0;
}

int start_dgps_sdrplay_listening(uint32_t value) {
    Feeds &g = G();
    StopStream();
    my_syslog("start_dgps_sdrplay_listening %u", value);
    if (!g.ring.Allocate()) return -1;
    g.ring.Clear();
    {
        std::lock_guard<std::mutex> display(g.displayLock);
        g.displayFilled = false;
    }
    g.listening.store(1, std::memory_order_release);
    try {
        g.processor = std::thread(ProcessStream);
    } catch (const std::system_error &) {
        g.listening.store(0);
        return -1;
    }
    // Set last, when the ring is allocated and its consumer is running, so the receiver's first
    // samples have somewhere to go.
    sdrplay::SetSink(SdrPlaySink);
    return 0;
}

int stop_dgps_sdrplay_listening(void) {
    sdrplay::Stop();
    StopStream();
    return 0;
}

int start_sdrplay_receive(int, int, int, int, int, int) { return SdrPlayReceive(); }

int get_dgps_spectrum(int32_t *out) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.displayLock);
    if (out == nullptr || g.display == nullptr || !g.displayFilled) return -1;
    int32_t heights[1025];
    double db[1025];
    FftUnit_GetScreenIntegerFFTDataMaxHeight(g.display, 255, 1024, -25000, 25000, heights, db, 0.0, -120.0);
    // The caller's array needs room for 1023 values; the last two of the local array are not
    // passed on.
    std::memcpy(out, heights, sizeof(int32_t) * 1023);
    return 0;
}

// ---- audio beacons ------------------------------------------------------------------

int clear_audio_demods(void) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.audioLock);
    // Only the count is reset: slots and threads stay in the table for set_up_audio_demod to
    // reuse, so they have to be idle first.
    WaitIdle(g.audioSlots, g.numAudioDemods);
    g.numAudioDemods = 0;
    return 0;
}

// Adds one audio beacon in the next free slot. Dial and beacon are in kHz, and their difference is
// the tone to listen for: dial 300.0 and beacon 301.0 give 1000 Hz. The range test also refuses
// NaN. The slot counts as in use only once its thread runs, so a failed call leaves the number of
// beacons as it was.
int set_up_audio_demod(int baud, double dial, double beacon) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.audioLock);
    const double centre = (beacon - dial) * 1000.0;
    if ((baud != 100 && baud != 200) || !(centre >= 200.0 && centre <= 20000.0) || g.numAudioDemods >= kMaxSlots) {
        my_syslog("set_up_audio_demod %d %g %g refused", baud, dial, beacon);
        return -1;
    }
    Slot *&s = g.audioSlots[g.numAudioDemods];
    if (s == nullptr) {
        s = new (std::nothrow) Slot();
        if (s == nullptr) return -1;
        s->demodulator = DGPSDemodulator_Init(nullptr, 0);
        s->own = MakeBuffer<double>(2 * static_cast<size_t>(kAudioBlock));
        s->filtered = MakeBuffer<double>(2 * static_cast<size_t>(kAudioBlock + 1024));
        s->audio = MakeBuffer<int16_t>(kAudioBlock / 2 + 1024);
        s->bandPass = FastFirUnit_Init();
    }
    if (s->demodulator == nullptr || !s->own || !s->filtered || !s->audio || s->bandPass == nullptr) return -1;
    WaitIdle(&s, 1);
    DGPS_DEMODULATOR *d = s->demodulator;
    d->centreFreq = static_cast<float>(centre);
    d->radioFreq = static_cast<float>(beacon);
    d->baud = static_cast<float>(baud);
    d->sampleRate = 22050.0;
    d->zCountDrift = 0;
    // A reused slot may hold captures begun on its former beacon, which must not continue on the
    // new one.
    for (dgps::Capture &c : d->captures) c.active = false;
    s->count = 0;
    s->go.store(0);
    s->done.store(1);
    // The pass band is 0.75 of the baud rate to either side of the tone: 150 Hz each way at 200
    // baud.
    FastFirUnit_SetupParametersFLoCut(s->bandPass, -0.75 * baud, 0.75 * baud, centre, 44100.0);
    if (!s->thread.joinable()) {
        s->run.store(1);
        try {
            s->thread = std::thread(AudioDecodeTask, s);
        } catch (const std::system_error &) {
            return -1;
        }
    }
    ++g.numAudioDemods;
    my_syslog("set_up_audio_demod %d %g %g %d\r\n", g.numAudioDemods, dial, beacon, baud);
    return 0;
}

// Gives a block to all the audio slots or to none. If even one is still busy it returns -1 and
// sets the flag that check_not_done_processing_audio reports, so no slot misses a block that the
// others get. With no slots set up it accepts the block and drops it.
int process_audio_demod(int count, const int16_t *audio, uint32_t time) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.audioLock);
    if (audio == nullptr || count < 1 || count > kAudioBlock) return -1;
    g.notDoneAudio.store(0);
    for (int i = 0; i < g.numAudioDemods; ++i) {
        Slot *s = g.audioSlots[i];
        if (s->done.load(std::memory_order_acquire) == 0) {
            my_syslog("********* not done processing! %g %g\r\n", s->demodulator->centreFreq, s->demodulator->baud);
            g.notDoneAudio.store(1);
        }
    }
    if (g.notDoneAudio.load() != 0) return -1;  // a busy slot's block is not overwritten
    for (int i = 0; i < g.numAudioDemods; ++i) {
        Slot *s = g.audioSlots[i];
        for (int k = 0; k < count; ++k) {
            // Each slot gets its own copy, with the real audio in the second half of the pair;
            // AudioDecodeTask reads that same half back after filtering.
            s->own[2 * k] = 0;
            s->own[2 * k + 1] = audio[k];
        }
        s->count = count;
        s->time = time;
        s->done.store(0, std::memory_order_relaxed);
        s->go.store(1, std::memory_order_release);
        s->go.notify_all();
    }
    return 0;
}

int ready_for_more_data_audio_tasks(void) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.audioLock);
    return AnyBusy(g.audioSlots, g.numAudioDemods) ? 0 : 1;
}

int check_not_done_processing_audio(void) { return G().notDoneAudio.load(); }

int stop_audio_demod_tasks(void) {
    Feeds &g = G();
    std::lock_guard<std::mutex> hold(g.audioLock);
    for (Slot *s : g.audioSlots)
        if (s != nullptr) s->Stop();
    return 0;
}

int CreateDgpsBackgroundThread(void) {
    Feeds &g = G();
    // A second call while the thread exists does nothing and still reports success.
    if (g.background.joinable()) return 0;
    g.runDgps.store(1, std::memory_order_release);
    try {
        g.background = std::thread(BackgroundTask);
    } catch (const std::system_error &e) {
        g.runDgps.store(0);
        return e.code().value();
    }
    return 0;
}

int QuitDgpsStuff(void) {
    Feeds &g = G();
    // Ends only the background audio thread, which sees the flag after its 10 ms sleep; the slots
    // and the streams have their own stop calls.
    g.runDgps.store(0, std::memory_order_release);
    if (g.background.joinable()) g.background.join();
    return 0;
}
