// Fuzz target: arbitrary bytes as an RTCM SC-104 6-of-8 stream, the same bytes as a
// raw bit stream through the framer, and as data words through the field reader.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoders/dgps/dgps_frame.h"
#include "tarvik_dgps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DgpsMessage out[8];
    const int n = decode_rtcm_bytes(data, static_cast<int>(size), out, 8);
    if (n < 0 || n > 8) __builtin_trap();
    for (int i = 0; i < n; ++i)
        if (out[i].length + 2 > DGPS_MAX_WORDS || out[i].numCorrections > DGPS_MAX_CORRECTIONS ||
            std::strlen(out[i].text) > 3 * DGPS_MAX_WORDS)
            __builtin_trap();
    dgps::RtcmFramer framer;
    DgpsMessage m;
    for (size_t i = 0; i < size; ++i)
        for (int b = 7; b >= 0; --b) framer.Push((data[i] >> b) & 1, &m);
    uint32_t words[DGPS_MAX_WORDS] = {};
    const int count = static_cast<int>(std::min<size_t>(size / 3, DGPS_MAX_WORDS));
    for (int w = 0; w < count; ++w) words[w] = (data[3 * w] << 16 | data[3 * w + 1] << 8 | data[3 * w + 2]) & 0xFFFFFF;
    dgps::RtcmFillMessage(words, count, &m);
    return 0;
}
