// Fuzz target: what the radiosonde decoders take from the air. The first byte picks
// the stage: a V41 frame as received (Reed-Solomon, block checks, alignment search),
// Mark2 characters (the frame parser and its lengths), an LMS6 frame's bytes, or the
// rest as 16-bit samples through the front end for each decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvik_sonde.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t *p = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0:
        TarvikV41SetFrame(p, static_cast<int>(n > 600 ? 600 : n));
        print_v41_frame();
        break;
    case 1:
        for (size_t i = 0; i < n; ++i) ProcessByte(p[i]);
        ProcessBits(1, 40);
        break;
    case 2:
        TarvikLms6SetFrameBytes(p, static_cast<int>(n > 300 ? 300 : n));
        decode_the_lms6_frame();
        break;
    default: {
        std::vector<int16_t> s(n / 2);
        if (!s.empty()) std::memcpy(s.data(), p, s.size() * 2);
        for (int type = 0; type < 4; ++type) {
            SetRadiosondeType(type);
            SetMark2DemodType(type % 3);
            TarvikRadiosondeProcess(s.data(), static_cast<int>(s.size()));
        }
        break;
    }
    }
    SondeFrameRecord r;
    while (ReadRadiosondeFrame(&r)) {
    }
    return 0;
}
