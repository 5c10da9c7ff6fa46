// Fuzz target: the host's chain description of an IQ recording chain, and sample
// conversion of the bytes after it in the width its second byte picks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sdr/iq_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace tarvik::sdr;
    std::vector<ChainEntry> chain;
    std::string why;
    if (ParseChain(data, size, chain, &why)) {
        for (double t : {0.0, 1.5, 59.9, 60.0, 1e9}) (void)FindChainFile(chain, t);
        for (const ChainEntry &e : chain) (void)BytePosition(e.duration, 96000, 16, e.offset);
    }
    if (size >= 2) {
        const int bits = 8 * (1 + data[1] % 4);
        const size_t frames = (size - 2) / FrameBytes(bits);
        std::vector<double> out(2 * frames + 2);
        ConvertIq(data + 2, frames, bits, out.data());
    }
    return 0;
}
