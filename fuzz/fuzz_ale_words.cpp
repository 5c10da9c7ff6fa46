// Fuzz target: ALE over the air, at both levels. The first byte picks the settings;
// then the bytes are symbols ('0'..'7' by their low three bits) through the word stage,
// and the same bytes as 16-bit samples through the demodulator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarvik_ale.h"
#include "tarvik_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        gIsDebugBuild = 0;
        InitAleStuff();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    SetAleSettings(data[0] & 1 ? 0 : 10000, 1 + (data[0] >> 1 & 63), 0, 0, data[0] >> 7, data[0] & 2 ? 0 : 48);
    for (size_t i = 1; i < size; ++i) HandleTone(static_cast<char>('0' + (data[i] & 7)), 1);
    std::vector<float> samples((size - 1) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t v;
        std::memcpy(&v, data + 1 + 2 * i, 2);
        samples[i] = v;
    }
    new_ale_decode(2, samples.data(), static_cast<unsigned>(samples.size()));
    static char text[4096];
    for (int d : {1, 2})
        while (ReadAcarsDecodeText(text, sizeof text - 1, d) > 0) {
        }
    return 0;
}
