// Fuzz target: DGPS UDP IQ datagrams of any length and content through the reader's
// handling into the stream ring, and back out as the stream processor takes them.
// Input: records of a length byte pair and that many bytes, each one datagram.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "decoders/dgps/dgps_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static dgps::ByteRing ring;
    static bool ready = ring.Allocate();
    if (!ready) return 0;
    dgps::DatagramCounts counts;
    dgps::DatagramReader reader(ring, counts);
    std::vector<uint8_t> datagram, taken;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t len = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % 4200;
        at += 2;
        datagram.assign(len, 0);
        const size_t avail = size - at;
        for (size_t i = 0; i < len && avail > 0; ++i) datagram[i] = data[at + i % avail];
        at += std::min(len, avail);
        const size_t before = ring.Available();
        reader.Handle(datagram.data(), datagram.size());
        const size_t added = ring.Available() - before;
        // Only whole samples of the payload arrive, never the header.
        if (added % 4 != 0 || added + 4 > len + (len < 8 ? 4 : 0)) __builtin_trap();
        if (ring.Available() > 200000) {
            taken.resize(ring.Available());
            ring.Take(taken.data(), taken.size());
        }
    }
    taken.resize(ring.Available());
    ring.Take(taken.data(), taken.size());
    return 0;
}
