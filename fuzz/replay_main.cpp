// Replays every file of a corpus folder through a fuzz target, so that CTest runs
// the targets on each build without a fuzzing engine. A missing or empty corpus
// fails: a wrong path must not pass as a clean replay.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p = argv[i];
        std::vector<std::filesystem::path> list;
        if (std::filesystem::is_directory(p)) {
            for (const auto &e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) list.push_back(e.path());
        } else if (std::filesystem::exists(p)) {
            list.push_back(p);
        } else {
            std::fprintf(stderr, "no corpus at %s\n", argv[i]);
            return 1;
        }
        for (const auto &f : list) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++files;
        }
    }
    // Also the empty input and a few fixed patterns.
    std::vector<uint8_t> pattern(4096);
    LLVMFuzzerTestOneInput(pattern.data(), 0);
    for (int k = 0; k < 3; ++k) {
        for (size_t j = 0; j < pattern.size(); ++j) pattern[j] = static_cast<uint8_t>(k == 0 ? 0xFF : (j * 37 + k) & 0xFF);
        LLVMFuzzerTestOneInput(pattern.data(), pattern.size());
    }
    std::printf("replayed %d corpus files\n", files);
    if (files == 0) {
        std::fprintf(stderr, "the corpus holds no file\n");
        return 1;
    }
    return 0;
}
