// The byte ring between the UDP reader or the SDRplay stream and the stream
// processor (one producer, one consumer), and the datagram layout of the UDP feed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dgps {

constexpr size_t kRingBytes = 10000000;

class ByteRing {
public:
    ByteRing() = default;
    ByteRing(const ByteRing &) = delete;
    ByteRing &operator=(const ByteRing &) = delete;
    ~ByteRing();
    bool Allocate();  // once; false when out of memory
    // Appends n bytes; when they do not fit nothing is appended and false returned.
    bool Append(const uint8_t *data, size_t n);
    size_t Available() const;
    // Moves n bytes (n <= Available()) to out.
    void Take(uint8_t *out, size_t n);
    void Clear();  // only while neither side runs

private:
    uint8_t *buf_ = nullptr;
    std::atomic<size_t> in_{0}, out_{0};
};

// Payload of one UDP datagram: 4 bytes of sequence number (little-endian), then
// (i16 I, i16 Q) pairs. Returns the payload bytes (a multiple of 4) and the sequence
// number; datagrams shorter than 8 bytes carry nothing (0).
size_t DatagramPayload(const uint8_t *datagram, size_t length, uint32_t *sequence);

// What the UDP reader does with each datagram: its payload into the ring, counting
// datagrams taken, dropped (too short, or no room) and missed (sequence gaps).
struct DatagramCounts {
    std::atomic<int64_t> received{0}, dropped{0}, missed{0};
};
class DatagramReader {
public:
    DatagramReader(ByteRing &ring, DatagramCounts &counts) : ring_(ring), counts_(counts) {}
    void Handle(const uint8_t *datagram, size_t length);
    void Restart() { haveSequence_ = false; }
    // A datagram at most this far behind the latest is a late one, not a new stream.
    static constexpr uint32_t kLateWindow = 64;

private:
    ByteRing &ring_;
    DatagramCounts &counts_;
    uint32_t last_ = 0;
    bool haveSequence_ = false;
};

}  // namespace dgps
