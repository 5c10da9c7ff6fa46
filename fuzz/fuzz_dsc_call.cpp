// Fuzz target: call bytes a host hands to the DSC renderer, of any length and value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvik_dsc.h"
#include "tarvik_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        gIsDebugBuild = 0;
        InitGmdssStuff(1);
        return true;
    }();
    (void)ready;
    std::vector<unsigned char> call(data, data + size);  // exact size, so overreads are caught
    force_gmdss_decode(0, static_cast<int>(call.size()), call.data());
    static char text[4096];
    while (ReadAcarsDecodeText(text, sizeof text - 1, 0) > 0) {
    }
    return 0;
}
