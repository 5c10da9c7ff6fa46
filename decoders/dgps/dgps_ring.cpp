/*
 * Passes bytes from one producer thread to one consumer thread without a lock, and turns numbered
 * datagrams into ring contents plus loss counts. The producer alone advances in_ and the consumer
 * alone advances out_, so each side trusts its own index and reads the other's with acquire.
 * Allocate must succeed before bytes can move. Handle strips a datagram's header, updates the
 * sequence counts, then appends the payload whole or not at all.
 */
#include "decoders/dgps/dgps_ring.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace dgps {

ByteRing::~ByteRing() { std::free(buf_); }

bool ByteRing::Allocate() {
    if (buf_ == nullptr) buf_ = static_cast<uint8_t *>(std::calloc(kRingBytes, 1));
    return buf_ != nullptr;
}

size_t ByteRing::Available() const {
    const size_t in = in_.load(std::memory_order_acquire), out = out_.load(std::memory_order_acquire);
    // Equal indices mean empty. Once in_ has wrapped, in_ = 5 and out_ = kRingBytes - 3 give 3 + 5
    // = 8 bytes.
    return in >= out ? in - out : kRingBytes - out + in;
}

bool ByteRing::Append(const uint8_t *data, size_t n) {
    if (buf_ == nullptr || data == nullptr) return false;
    const size_t in = in_.load(std::memory_order_relaxed), out = out_.load(std::memory_order_acquire);
    const size_t used = in >= out ? in - out : kRingBytes - out + in;
    if (n == 0) return true;
    // One byte stays free, since a full ring would have equal indices and read as empty.
    if (n > kRingBytes - 1 - used) return false;
    const size_t first = std::min(n, kRingBytes - in);
    std::memcpy(buf_ + in, data, first);
    std::memcpy(buf_, data + first, n - first);
    // The release store comes after both copies, so a consumer that sees the new index also sees
    // the bytes.
    in_.store((in + n) % kRingBytes, std::memory_order_release);
    return true;
}

void ByteRing::Take(uint8_t *dst, size_t n) {
    if (n == 0 || dst == nullptr || buf_ == nullptr) return;
    const size_t out = out_.load(std::memory_order_relaxed);
    const size_t first = std::min(n, kRingBytes - out);
    std::memcpy(dst, buf_ + out, first);
    std::memcpy(dst + first, buf_, n - first);
    out_.store((out + n) % kRingBytes, std::memory_order_release);
}

void ByteRing::Clear() {
    in_.store(0);
    out_.store(0);
}

size_t DatagramPayload(const uint8_t *d, size_t length, uint32_t *sequence) {
    if (d == nullptr || length < 8) return 0;
    if (sequence != nullptr)
        *sequence = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
                    static_cast<uint32_t>(d[3]) << 24;
    // Rounds down to whole I/Q pairs: a length of 11 leaves 7 bytes, of which 4 count.
    return (length - 4) & ~static_cast<size_t>(3);
}

void DatagramReader::Handle(const uint8_t *d, size_t length) {
    uint32_t seq = 0;
    const size_t n = DatagramPayload(d, length, &seq);
    if (n == 0) {
        counts_.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Sequence numbers count modulo 2^32. Ahead by less than a million: the ones
    // between are missed. A little behind: a late one, counted missed when a later one
    // came first, so no longer missed. Equal: a repeat. Else the sender started again.
    const uint32_t ahead = seq - last_, behind = last_ - seq;
    // With last_ = 10, a 13 adds 2 missed; an 11 arriving next is 2 behind and takes one back.
    if (!haveSequence_ || (ahead > 0 && ahead < 1000000)) {
        if (haveSequence_) counts_.missed.fetch_add(ahead - 1, std::memory_order_relaxed);
        last_ = seq;
    } else if (ahead != 0 && behind <= kLateWindow) {
        const int64_t m = counts_.missed.load(std::memory_order_relaxed);  // this reader is its one writer
        if (m > 0) counts_.missed.store(m - 1, std::memory_order_relaxed);
    } else if (ahead != 0) {
        last_ = seq;
    }
    haveSequence_ = true;
    if (!ring_.Append(d + 4, n)) {
        counts_.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    counts_.received.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace dgps
