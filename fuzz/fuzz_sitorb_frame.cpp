// Outside tenth-bit decisions through the SITOR-B framer. Byte 0 sets the squelch
// (maximum seconds, bits 0..5) and byte 1 the centre count that keeps it open; every
// further byte is one step: v >= 128 a 1 decision, soft value (v - 127.5) / 127.5,
// and every 1000 steps a second of the squelch clock.
#include <cmath>
#include <cstdint>
#include <memory>

#include "decoders/sitorb/sitorb_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const std::unique_ptr<sitorb::Frame> frame(new sitorb::Frame);
    sitorb::Frame &f = *frame;
    sitorb::ResetFrame(f);
    const sitorb::FrameSettings settings{.maxSecsSinceMinError = data[0] & 63,
                                         .requiredMinErrorForSecs = data[1] % 40};
    int shown = 0;
    for (size_t i = 2; i < size; ++i) {
        sitorb::TenthBit b;
        b.bit = data[i] >= 128 ? 1 : 0;
        b.soft = (data[i] - 127.5) / 127.5;
        b.expReliability = std::exp(4.0 * std::fabs(b.soft));
        const char c = sitorb::FrameStep(f, b, settings);
        shown += c != 0;
        if ((i - 2) % 1000 == 999) sitorb::SquelchTick(f, settings);
    }
    int shift = 0;
    for (int code = -1; code <= 128; ++code) sitorb::Convert(code, shift);
    return shown < 0;
}
