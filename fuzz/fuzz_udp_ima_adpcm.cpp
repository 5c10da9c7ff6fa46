// Fuzz target: IMA ADPCM network blocks. Input: starting index, a gain byte, then
// the coded bytes.
#include <cstdint>
#include <vector>

#include "audio/sound_io.h"
#include "tarvik_sound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    ImaAdpcmSetState(data[0], 0, ImaAdpcmStepSize(data[0]));
    const double gains[4] = {1.0, 0.5, 4.0, -2.0};
    std::vector<int16_t> out(2 * (size - 2) + 1);
    uint32_t n = ImaAdpcmDecodeBlock(static_cast<uint32_t>(size - 2), data + 2, out.data(), gains[data[1] & 3]);
    if (n != 2 * (size - 2)) __builtin_trap();
    for (size_t i = 2; i < size; ++i) ImaAdpcmDecodeNibble(data[i] >> 2);
    return 0;
}
