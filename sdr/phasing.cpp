// The phasing network: receiver 1 turned by a phase and scaled, minus receiver 2
// scaled, offline on host blocks and live between an SDR server and a client on
// this machine (UDP IQ in, combined UDP out, and a relay of the TCP control
// connection), with a capture of both receivers for the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "sdr/phasing.h"
#include "sdr/sdr_internal.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_sdr.h"

using namespace tarvik::sdr;
using namespace tarvik::sdr::phasing;

namespace {

// A capture takes whole datagrams of 128 frames, so its index may pass the FFT size by up to 127.
// With a limit of 1000, the eighth datagram ends at 1024. The stores have room for that overshoot
// at the largest FFT size.
constexpr int kCaptureMax = TARVIK_FFT_MAX_SIZE + kFrames - 1;
// The worker loops look at `running` between polls, so this bounds how long an idle thread takes
// to notice a stop.
constexpr int kPollMs = 50;

// A socket that starts invalid and closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Closes the held descriptor before it takes over f, so a second start does not leak the
    // sockets of the first. Copying is deleted because two owners would close the same descriptor
    // number twice.
    void Reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    bool ok() const { return fd >= 0; }
};

// The capture stores: mapped on first start, their pages cost memory only once a
// capture writes them.
struct Store {
    double *p = nullptr;
    bool Ensure() {
        if (p != nullptr) return true;
        void *m = mmap(nullptr, sizeof(double) * 2 * static_cast<size_t>(kCaptureMax), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        p = static_cast<double *>(m);
        return true;
    }
    ~Store() {
        if (p != nullptr) munmap(p, sizeof(double) * 2 * static_cast<size_t>(kCaptureMax));
    }
};

// State shared by the three worker threads and the host's calls. The workers must not take
// `control`: ShutdownAll joins them while its caller holds that lock, and a worker waiting for it
// would deadlock the join.
struct Phasing {
    std::mutex control;  // start and stop
    // Guards the four values of params as one set, so the reader does not pair a new cosine with
    // an old sine.
    std::mutex paramLock;
    Gains params;
    std::atomic<bool> running{false};
    std::thread udp, server, client;
    std::atomic<in_addr_t> sdrAddress{htonl(INADDR_LOOPBACK)};  // set by the host, read by the reader
    uint16_t sdrPort = 50000, clientPort = 50001;
    Fd udpIn, udpOut, sdrTcp, listenTcp;
    std::mutex clientLock;  // the accepted client's socket
    Fd clientTcp;
    Store ch1, ch2;
    // captureIndex counts complex samples per receiver, not doubles. `done` stays 1 from the end
    // of a capture until the host fetches it.
    std::atomic<int> captureIndex{0}, captureLimit{0}, done{0};
    std::atomic<bool> capturing{false};
    std::atomic<uint64_t> forwarded{0}, dropped{0}, gaps{0}, toClient{0}, toServer{0}, accepted{0};
    FIR_UNIT *fir1 = nullptr, *fir2 = nullptr;
    // The threads are joined before the members are destroyed: they use the sockets and stores,
    // and destroying a std::thread that is still joinable ends the process.
    ~Phasing() {
        running = false;
        for (std::thread *t : {&udp, &server, &client})
            if (t->joinable()) t->join();
        std::free(fir1);
        std::free(fir2);
    }
};
Phasing &Ph() {
    static Phasing p;
    return p;
}

// Clamps before the cast, because casting a double outside the int16 range is undefined. NaN fails
// every comparison, so it is caught first and becomes 0. Examples: 40000 gives 32767, 1.9 gives 1
// and -1.9 gives -1.
int16_t Saturate(double v) {
    if (!(v == v)) return 0;
    if (v >= 32767) return 32767;
    if (v <= -32768) return -32768;
    return static_cast<int16_t>(v);  // truncation toward zero
}

// The bytes are joined as an int from 0 to 65535, and the cast to int16 restores the sign: FF FF
// is 65535 and becomes -1.
int16_t Le16(const uint8_t *b) { return static_cast<int16_t>(b[0] | b[1] << 8); }
// The value goes through uint16 before the shift, so the high byte comes from the bit pattern: -2
// is FFFE and is stored as FE FF.
void Put16(uint8_t *b, int16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

// Returns 0 when there is no display geometry; callers treat a size below 1 as "no FFT set up" and
// copy nothing.
int FftSizeNow() {
    int size = 0;
    double rate = 0;
    return DisplayGeometry(size, rate) ? size : 0;
}

// Waits until fd is ready for `events`, at most kPollMs; false on time-out or error.
bool Ready(int fd, short events) {
    // Hang-up and error count as ready, so that the caller goes on to recv or send and learns the
    // cause there. Without them a closed peer could look like an endless time-out.
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, kPollMs) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

// Writes all n bytes (partial writes looped, no SIGPIPE); false when the peer is
// gone or the network stops.
bool SendAll(int fd, const uint8_t *b, size_t n, const std::atomic<bool> &running) {
    while (n > 0) {
        // Tested on each pass, so a peer that stops reading cannot hold the thread once a stop is
        // requested.
        if (!running.load()) return false;
        if (!Ready(fd, POLLOUT)) continue;
        // MSG_DONTWAIT keeps the call from blocking when the buffer has less room than n. The
        // kernel may then take a part: of 2000 bytes it takes 1500, b moves on by 1500 and the
        // loop sends the remaining 500.
        const ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        b += k, n -= static_cast<size_t>(k);
    }
    return true;
}

// Runs on the reader thread for each taken datagram. It splits the frames into the two stores and
// ends the capture once the index reaches the limit, which may happen in the middle of a datagram;
// the rest of that datagram is still stored.
void Capture(Phasing &ph, const uint8_t *frames) {
    if (!ph.capturing.load()) return;
    int i = ph.captureIndex.load(std::memory_order_relaxed);
    const int limit = ph.captureLimit.load();
    if (i >= limit) {
        ph.capturing = false;
        ph.done = 1;
        return;
    }
    for (int f = 0; f < kFrames && i < kCaptureMax; ++f, ++i) {
        const uint8_t *v = frames + 8 * f;
        ph.ch1.p[2 * i] = Le16(v), ph.ch1.p[2 * i + 1] = Le16(v + 2);
        ph.ch2.p[2 * i] = Le16(v + 4), ph.ch2.p[2 * i + 1] = Le16(v + 6);
    }
    // The release store follows the samples, so a host that reads the new index also sees the
    // samples below it.
    ph.captureIndex.store(i, std::memory_order_release);
    if (i >= limit) {
        // `capturing` is cleared before `done` is set. A host that sees `done` can therefore call
        // do_phasing_fft at once, which refuses while a capture runs.
        ph.capturing = false;
        ph.done = 1;
    }
}

void UdpTask() {
    Phasing &ph = Ph();
    my_syslog("Phasing_Network_Process_Task start");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ph.clientPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t buf[2048];
    // Local to the thread, so each start begins without a previous number and its first datagram
    // is not counted as a gap.
    Sequence seq;
    while (ph.running.load()) {
        if (!Ready(ph.udpIn.fd, POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC: n is the datagram's own length, also when it is longer than buf.
        const ssize_t n = ::recvfrom(ph.udpIn.fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) continue;
        const Verdict verdict = CheckDatagram(from.sin_addr.s_addr, ph.sdrAddress, buf, static_cast<size_t>(n), seq);
        if (verdict == Verdict::kForeign || verdict == Verdict::kWrongSize) {
            ph.dropped.fetch_add(1);
            continue;
        }
        if (verdict == Verdict::kTakenAfterGap) ph.gaps.fetch_add(1);
        // The capture has to come before Combine, which overwrites receiver 1 with the result and
        // receiver 2 with zeros in this same buffer. The 4 header bytes are skipped by both and go
        // to the client unchanged.
        Capture(ph, buf + 4);
        Gains c;
        {
            std::lock_guard<std::mutex> hold(ph.paramLock);
            // Copied under the lock and used outside it, so the host's call does not wait for the
            // arithmetic or the send.
            c = ph.params;
        }
        Combine(c, buf + 4);
        if (::sendto(ph.udpOut.fd, buf, kDatagram, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(kDatagram))
            ph.forwarded.fetch_add(1);
    }
    my_syslog("Phasing_Network_Process_Task done");
}

// Server relay: bytes from the SDR server go to the client connected now.
void ServerTask() {
    Phasing &ph = Ph();
    uint8_t buf[2000];
    while (ph.running.load()) {
        if (!Ready(ph.sdrTcp.fd, POLLIN)) continue;
        const ssize_t n = ::recv(ph.sdrTcp.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // 0 means the server closed its side. The loop ends then, because the connection is made
        // only in start_phasing_network.
        if (n <= 0) {
            my_syslog(n == 0 ? "SDR server closed the connection" : "recv failed");
            break;
        }
        // Held during the whole send, so ClientTask cannot close the descriptor, and the system
        // cannot give its number to another file, while bytes are being written to it. With no
        // client connected the bytes just read are discarded.
        std::lock_guard<std::mutex> hold(ph.clientLock);
        if (ph.clientTcp.ok() && SendAll(ph.clientTcp.fd, buf, static_cast<size_t>(n), ph.running))
            ph.toClient.fetch_add(static_cast<uint64_t>(n));
    }
    my_syslog("Phasing_Network_SDR_Task done");
}

// Client relay: accepts a client (again after one leaves) and forwards its bytes
// to the SDR server.
void ClientTask() {
    Phasing &ph = Ph();
    uint8_t buf[2000];
    my_syslog("Waiting for incoming connections...");
    while (ph.running.load()) {
        // Read without clientLock: while the network runs, this thread alone changes clientTcp.
        // The lock is needed for the change itself, because ServerTask uses the descriptor too.
        // The listening socket is not looked at while a client is connected, so one client is
        // served at a time.
        if (!ph.clientTcp.ok()) {
            if (!Ready(ph.listenTcp.fd, POLLIN)) continue;
            const int c = ::accept(ph.listenTcp.fd, nullptr, nullptr);
            if (c < 0) continue;
            std::lock_guard<std::mutex> hold(ph.clientLock);
            ph.clientTcp.Reset(c);
            ph.accepted.fetch_add(1);
            my_syslog("Connection accepted");
            continue;
        }
        if (!Ready(ph.clientTcp.fd, POLLIN)) continue;
        const ssize_t n = ::recv(ph.clientTcp.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            my_syslog(n == 0 ? "Client disconnected" : "recv failed");
            std::lock_guard<std::mutex> hold(ph.clientLock);
            ph.clientTcp.Reset();
            continue;
        }
        if (ph.sdrTcp.ok() && SendAll(ph.sdrTcp.fd, buf, static_cast<size_t>(n), ph.running))
            ph.toServer.fetch_add(static_cast<uint64_t>(n));
    }
    std::lock_guard<std::mutex> hold(ph.clientLock);
    ph.clientTcp.Reset();
}

// Close-on-exec keeps the sockets out of programs the host starts; an inherited copy would hold
// the port open after a stop.
int Socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

bool Bind(int fd, in_addr_t addr, uint16_t port) {
    const int one = 1;
    // Lets a restart bind the listening port again while old connections on it are still in
    // TIME_WAIT. addr is in network byte order, port in host order.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Connects with a bounded wait (one second).
bool Connect(int fd, in_addr_t addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = addr;
    const int flags = fcntl(fd, F_GETFL, 0);
    // A blocking connect could wait far longer than a second, so the socket is non-blocking for
    // the attempt and gets its old flags back afterwards.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also turns writable when the attempt fails, so poll alone does not prove a
        // connection; SO_ERROR holds the real outcome, 0 for connected.
        r = (::poll(&p, 1, 1000) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    fcntl(fd, F_SETFL, flags);
    return r == 0;
}

// Used by stop and by each failure in start once sockets are being made, so it copes with sockets
// and threads that do not exist. The caller holds `control`. Descriptors are closed after the
// joins: a number closed earlier could be reused while a worker still polls it.
void ShutdownAll(Phasing &ph) {
    ph.running = false;
    for (Fd *f : {&ph.udpIn, &ph.sdrTcp, &ph.listenTcp})
        if (f->ok()) ::shutdown(f->fd, SHUT_RDWR);
    for (std::thread *t : {&ph.udp, &ph.server, &ph.client})
        if (t->joinable()) t->join();
    ph.udpIn.Reset(), ph.udpOut.Reset(), ph.sdrTcp.Reset(), ph.listenTcp.Reset();
    std::lock_guard<std::mutex> hold(ph.clientLock);
    ph.clientTcp.Reset();
}

// heights and dB must each have room for width + 1 entries: a width of 800 copies 801. The result
// is true only if the display's spectrum was transformed, converted and copied.
bool ScreenOf(const double *samples, int width, int maxdB, int mindB, int start, int stop, int32_t *heights,
              double *dB) {
    if (samples == nullptr || heights == nullptr || dB == nullptr || width < 1) return false;
    bool ok = false;
    WithDisplay([&](SpectrumView &v) {
        if (width > v.MaxWidth()) return;
        v.Transform(samples, v.fftSize());
        if (!v.Convert(width, start, stop, maxdB, mindB)) return;
        std::copy(v.heights(), v.heights() + width + 1, heights);
        std::copy(v.dB(), v.dB() + width + 1, dB);
        ok = true;
    });
    return ok;
}

}  // namespace

namespace tarvik::sdr::phasing {

Verdict CheckDatagram(uint32_t from, uint32_t peer, const uint8_t *b, size_t n, Sequence &seq) {
    if (from != peer) return Verdict::kForeign;
    if (n != kDatagram || b == nullptr) return Verdict::kWrongSize;
    // Bytes 2 and 3, low byte first: 34 12 is 0x1234.
    const uint16_t number = static_cast<uint16_t>(b[2] | b[3] << 8);
    // The cast makes the number wrap: after 65535 the next one expected is 0, while the plain sum
    // would be 65536 and report a gap. A repeated or late datagram also differs from last + 1, so
    // it is taken and reported as a gap.
    const bool gap = seq.have && number != static_cast<uint16_t>(seq.last + 1);
    seq.have = true, seq.last = number;
    return gap ? Verdict::kTakenAfterGap : Verdict::kTaken;
}

void Combine(const Gains &c, uint8_t *frames) {
    for (int f = 0; f < kFrames; ++f) {
        uint8_t *v = frames + 8 * f;
        // All four values are read before the first write, because the result goes into the same 8
        // bytes.
        const double i1 = Le16(v), q1 = Le16(v + 2), i2 = Le16(v + 4), q2 = Le16(v + 6);
        // Receiver 1 turned by -phi: (I1 + jQ1)(cos phi - j sin phi).
        const double i = ((i1 * c.cosPhi + q1 * c.sinPhi) * c.gain1 - i2 * c.gain2) * 0.5;
        // The factor 0.5 leaves headroom for the difference of two full-scale signals: with both
        // gains 1 and no turn, 32767 minus -32768 is 65535, halved to 32767.5 and stored as 32767.
        // In the ordinary case, 1000 and 400 give 300.
        const double q = ((q1 * c.cosPhi - i1 * c.sinPhi) * c.gain1 - q2 * c.gain2) * 0.5;
        Put16(v, Saturate(i));
        Put16(v + 2, Saturate(q));
        Put16(v + 4, 0);
        Put16(v + 6, 0);
    }
}

}  // namespace tarvik::sdr::phasing

extern "C" {

int32_t set_phasing_sdr_address(const char *ipv4) {
    in_addr a{};
    // Parsed before anything is changed, so a bad string leaves the old address in place.
    // inet_pton delivers network byte order, as Connect and CheckDatagram expect.
    if (ipv4 == nullptr || inet_pton(AF_INET, ipv4, &a) != 1) return -1;
    Phasing &ph = Ph();
    std::lock_guard<std::mutex> hold(ph.control);
    ph.sdrAddress = a.s_addr;
    return 0;
}

int32_t start_phasing_network(uint32_t sdrPort, uint32_t clientPort) {
    Phasing &ph = Ph();
    std::lock_guard<std::mutex> hold(ph.control);
    my_syslog("sdr_port %u   sdrdx_port %u", sdrPort, clientPort);
    if (ph.running.load() || sdrPort > 65535 || clientPort > 65535) {
        my_syslog("start_phasing_network refused: %s", ph.running.load() ? "already running" : "bad port");
        return -1;
    }
    if (!ph.ch1.Ensure() || !ph.ch2.Ensure()) {
        my_syslog("start_phasing_network: no memory for the capture");
        return -1;
    }
    // Port 0 selects the default. One number serves UDP and TCP on each side: sdrPort is bound for
    // the IQ datagrams and connected to for control, clientPort is the target of the datagrams and
    // the listening port.
    ph.sdrPort = static_cast<uint16_t>(sdrPort ? sdrPort : 50000);
    ph.clientPort = static_cast<uint16_t>(clientPort ? clientPort : 50001);
    for (auto *c : {&ph.forwarded, &ph.dropped, &ph.gaps, &ph.toClient, &ph.toServer, &ph.accepted}) *c = 0;
    // With the server on this machine the datagram socket listens on loopback alone; otherwise it
    // has to accept from any interface, and CheckDatagram filters by sender.
    const bool loopback = ph.sdrAddress == htonl(INADDR_LOOPBACK);
    ph.udpIn.Reset(Socket(SOCK_DGRAM));
    ph.udpOut.Reset(Socket(SOCK_DGRAM));
    ph.sdrTcp.Reset(Socket(SOCK_STREAM));
    ph.listenTcp.Reset(Socket(SOCK_STREAM));
    const char *fail = nullptr;
    if (!ph.udpIn.ok() || !ph.udpOut.ok() || !ph.sdrTcp.ok() || !ph.listenTcp.ok()) fail = "Could not create socket";
    else if (!Bind(ph.udpIn.fd, loopback ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY), ph.sdrPort)) fail = "sockListen bind fail";
    else if (!Bind(ph.listenTcp.fd, htonl(INADDR_LOOPBACK), ph.clientPort) || ::listen(ph.listenTcp.fd, 3) != 0)
        fail = "bind failed. Error";
    else if (!Connect(ph.sdrTcp.fd, ph.sdrAddress, ph.sdrPort)) fail = "SDR connect failed. Error";
    if (fail != nullptr) {
        my_syslog("start_phasing_network: %s (errno %d)", fail, errno);
        ShutdownAll(ph);
        return -1;
    }
    const int sendBuf = 98304;
    setsockopt(ph.udpOut.fd, SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
    my_syslog("sockListen bind ok");
    my_syslog("SDR Connected");
    // Set before the threads start, because their loops test it first and would otherwise end at
    // once. If one thread cannot be created, ShutdownAll clears it and joins those already
    // running.
    ph.running = true;
    try {
        ph.udp = std::thread(UdpTask);
        ph.server = std::thread(ServerTask);
        ph.client = std::thread(ClientTask);
    } catch (...) {
        ShutdownAll(ph);
        return -1;
    }
    return 0;
}

int32_t stop_phasing_network(void) {
    Phasing &ph = Ph();
    std::lock_guard<std::mutex> hold(ph.control);
    // Also works when nothing is running. Gains, counters and captured samples are kept.
    my_syslog("stop_phasing_network");
    ShutdownAll(ph);
    return 0;
}

int32_t get_phasing_network_stats(uint64_t stats[6]) {
    if (stats == nullptr) return -1;
    Phasing &ph = Ph();
    // Each counter is read on its own, so the six values are not one instant's snapshot. They stay
    // readable after a stop, until the next start clears them.
    stats[0] = ph.forwarded, stats[1] = ph.dropped, stats[2] = ph.gaps;
    stats[3] = ph.toClient, stats[4] = ph.toServer, stats[5] = ph.accepted;
    return 0;
}

int32_t capture_fft_data(void) {
    Phasing &ph = Ph();
    const int size = FftSizeNow();
    if (size < 1 || ph.ch1.p == nullptr) return size;
    ph.capturing = false;
    std::memset(ph.ch1.p, 0, sizeof(double) * 2 * size);
    std::memset(ph.ch2.p, 0, sizeof(double) * 2 * size);
    ph.done = 0;
    ph.captureIndex = 0;
    ph.captureLimit = size;
    // Set last: Capture tests this flag first, and must then find the index at 0 and the limit at
    // the new size.
    ph.capturing = true;
    return size;
}

// Reads and clears in one step, so one finished capture is reported once.
int32_t get_doneCapturingFftData(void) { return Ph().done.exchange(0); }

int32_t get_capture_fft_index(void) { return Ph().captureIndex.load(); }

int32_t set_captured_fft_data(uint32_t x, const double *ch1, const double *ch2) {
    Phasing &ph = Ph();
    const int size = FftSizeNow();
    // Refused while a capture runs, since the reader thread would be writing the same stores. The
    // stores exist from the first start_phasing_network on; before that the call returns -1. On
    // success x is handed back unchanged.
    if (ch1 == nullptr || ch2 == nullptr || size < 1 || ph.ch1.p == nullptr || ph.capturing.load()) return -1;
    std::memcpy(ph.ch1.p, ch1, sizeof(double) * 2 * size);
    std::memcpy(ph.ch2.p, ch2, sizeof(double) * 2 * size);
    return static_cast<int32_t>(x);
}

int32_t return_captured_fft_data(double *ch1Out, double *ch2Out) {
    Phasing &ph = Ph();
    const int size = FftSizeNow();
    if (ch1Out == nullptr || ch2Out == nullptr || size < 1 || ph.ch1.p == nullptr) return -1;
    std::memcpy(ch1Out, ph.ch1.p, sizeof(double) * 2 * size);
    std::memcpy(ch2Out, ph.ch2.p, sizeof(double) * 2 * size);
    return size;
}

int32_t do_phasing_from_buf(int32_t, const double *ch1, const double *ch2, double *out, double gain1, double gain2,
                            double phase) {
    Phasing &ph = Ph();
    if (!std::isfinite(gain1) || !std::isfinite(gain2) || !std::isfinite(phase)) return -1;
    const double phi = phase * M_PI / 180.0;
    Gains c{gain1, gain2, std::cos(phi), std::sin(phi)};
    {
        std::lock_guard<std::mutex> hold(ph.paramLock);
        ph.params = c;
    }
    my_syslog("phase %g    phi %g    phase_cosPhi phase %g   phase_sinPhi %g    phase_gain1 %g    phase_gain2 %g", phase,
              phi, c.cosPhi, c.sinPhi, gain1, gain2);
    const int size = FftSizeNow();
    if (ch1 == nullptr || ch2 == nullptr || out == nullptr || size < 1) return size;
    for (int k = 0; k < size; ++k) {
        // Both parts are read before out is written, so out may be ch1. Unlike Combine, this
        // result is neither halved nor limited: 1000 and 400 at gains of 1 and phase 0 give 600,
        // not 300.
        const double i1 = ch1[2 * k], q1 = ch1[2 * k + 1];
        out[2 * k] = gain1 * (i1 * c.cosPhi + q1 * c.sinPhi) - gain2 * ch2[2 * k];
        out[2 * k + 1] = gain1 * (q1 * c.cosPhi - i1 * c.sinPhi) - gain2 * ch2[2 * k + 1];
    }
    return size;
}

int32_t do_phasing_fft(int32_t width, int32_t maxdB, int32_t mindB, int32_t start, int32_t stop, int32_t *heights,
                       double *dB) {
    Phasing &ph = Ph();
    // Shows receiver 1's store, and refuses during a capture so that a half-filled block is not
    // drawn.
    if (ph.ch1.p == nullptr || ph.capturing.load()) return -1;
    return ScreenOf(ph.ch1.p, width, maxdB, mindB, start, stop, heights, dB) ? 0 : -1;
}

int32_t do_phasing_fft_from_buf(int32_t width, int32_t maxdB, int32_t mindB, int32_t start, int32_t stop,
                                int32_t *heights, double *dB, const double *samples) {
    // samples must hold a whole FFT block of I/Q pairs: the length comes from the display, not
    // from an argument.
    return ScreenOf(samples, width, maxdB, mindB, start, stop, heights, dB) ? 0 : -1;
}

int32_t create_phase_delay_filter(double x) {
    Phasing &ph = Ph();
    // Written as !(x > 0) so that NaN is refused too.
    if (!(x > 0) || !std::isfinite(x)) return 0;
    // The units are made once and kept for later calls, which just design their filters again;
    // ~Phasing frees them.
    if (ph.fir1 == nullptr) ph.fir1 = FirUnit_Init();
    if (ph.fir2 == nullptr) ph.fir2 = FirUnit_Init();
    if (ph.fir1 == nullptr || ph.fir2 == nullptr) return 0;
    // The two edges scale with x and stay below half of it: for x = 48000 they are 19200 and
    // 23040.
    const int n = FirUnit_InitLPFilterScale(ph.fir1, 1.0, 60.0, 0.4 * x, 0.48 * x, x);
    FirUnit_InitLPFilterScale(ph.fir2, 1.0, 60.0, 0.4 * x, 0.48 * x, x);
    my_syslog("num_phasing_taps %d", n);
    return n;
}

// Overwrites the unit's taps with a sinc shifted by `delay` samples under a Hamming window; the
// number of taps stays. With 5 taps and delay 0, tap 2 has x = 0 and window 0.54 + 0.46 = 1, so it
// is 1 and the others are practically 0. A delay of 0.5 puts the peak between taps 2 and 3.
int32_t adjustPhasingFirCoeff(FIR_UNIT *unit, double delay) {
    if (unit == nullptr || !std::isfinite(delay)) return 0;
    const int n = std::clamp(unit->m_NumTaps, 1, MAX_NUMCOEF);
    for (int k = 0; k < n; ++k) {
        const double t = k - delay;
        const double x = (t - n / 2) * M_PI;
        // The limit of sin(x)/x at 0 is 1; computed directly it would be 0/0, a NaN in the taps.
        const double s = x == 0 ? 1.0 : std::sin(x) / x;
        const double w = 0.54 - 0.46 * std::cos((2 * M_PI * t + M_PI) / n);
        const double h = s * w;
        // Each tap is stored twice, n apart, so n entries in a row from any start up to n form a
        // complete rotated set without wrapping an index. The arrays must hold 2n values.
        unit->m_Taps[k] = unit->m_Taps[n + k] = h;
        unit->m_TapsI[k] = unit->m_TapsI[n + k] = h;
        unit->m_TapsQ[k] = unit->m_TapsQ[n + k] = h;
    }
    return n;
}

}  // extern "C"
