// Fuzz target: an existing WAV the IQ file output is asked to append to. The check
// must refuse anything but the canonical mono 16-bit 44,100 Hz layout whose sizes
// agree with the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdr/iq_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace tarvik::sdr;
    uint32_t samples = 0;
    std::string why;
    for (uint64_t fileSize : {static_cast<uint64_t>(size), static_cast<uint64_t>(size) + 1, uint64_t{44}}) {
        if (CheckCanonicalWav(data, size, fileSize, &samples, &why)) {
            // Accepted: the header must be exactly what the output itself writes.
            uint8_t h[44];
            MakeWavHeader(h, samples);
            for (int i = 0; i < 44; ++i)
                if (h[i] != data[i]) std::abort();
            if (44 + 2 * static_cast<uint64_t>(samples) != fileSize) std::abort();
        }
    }
    return 0;
}
