// Any audio through the SSTV receiver, on the caller's thread as the background
// thread runs it: VIS search, mode, sync and picture. Byte 0: with bit 7 set, a
// picture starts at once in mode index bits 0..6 (an index outside the table is
// refused), else the receiver searches for a VIS. The rest are 16-bit samples at
// 44,100 Hz (little-endian). Each input starts from a reset receiver.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvik_sstv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    re_init_sstv_decode();
    if (data[0] & 0x80) StartSstvDecode(data[0] & 0x7F);
    const size_t n = (size - 1) / 2;
    std::vector<int16_t> x(n);
    if (n > 0) std::memcpy(x.data(), data + 1, 2 * n);
    SstvProcessSamples(static_cast<uint32_t>(n), x.data());
    StopSstvDecode();
    return 0;
}
