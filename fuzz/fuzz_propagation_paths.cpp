// Fuzz target: the propagation predictor's path file (batch mode) from arbitrary bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tarvik_util.h"

// Each input is written to a file and handed over by path, because shellFiles takes file names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The lambda runs once per process, so later inputs reuse one directory; if mkdtemp fails, the
    // current directory serves.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/tarvik_fuzz_prop_XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : ".");
    }();
    const std::string in = dir + "/paths.txt", out = dir + "/table.txt";
    std::FILE *f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    shellFiles(in.c_str(), out.c_str());
    std::remove(in.c_str());
    std::remove(out.c_str());
    return 0;
}
