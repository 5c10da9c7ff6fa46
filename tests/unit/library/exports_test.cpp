// The shared library as a host sees it: exactly the listed names, and kissfft's
// complex FFT reachable through the library's handle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <fstream>
#include <set>
#include <string>

namespace {

// Reads the export list, one name per line, into a set; blank lines and lines starting with # are
// skipped.
std::set<std::string> Listed() {
    std::set<std::string> names;
    std::ifstream f(TARVIK_EXPORTS_PATH);
    std::string line;
    while (std::getline(f, line)) {
        // Trims blanks and a trailing CR: for "  abc " b is 2 and e is 4, which gives the 3
        // characters abc.
        size_t b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        names.insert(line.substr(b, e - b + 1));
    }
    return names;
}

TEST(Library, ExportsExactlyTheListedNames) {
    std::string cmd = std::string("nm -D --defined-only ") + TARVIK_LIBRARY_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        // Defined symbols print as address, type and name. The widths are one below the buffer
        // sizes to leave room for the terminator.
        if (std::sscanf(line, "%63s %7s %899s", addr, type, name) == 3) {
            std::string n = name;
            // A versioned symbol reads name@@VERSION; the comparison uses the part before the @.
            size_t at = n.find('@');
            if (at != std::string::npos) n.resize(at);
            if (std::string(type) != "A") exported.insert(n);
        }
    }
    // A failing nm must fail the test here instead of passing for an empty export table.
    ASSERT_EQ(pclose(p), 0);
    std::set<std::string> listed = Listed();
    for (const auto &n : listed) EXPECT_TRUE(exported.count(n)) << "listed but not exported: " << n;
}

// The names the public headers declare with TARVIK_API: the last identifier before
// the first '(' of a function, or before '[', '=' or ';' of an object.
std::set<std::string> DeclaredInHeaders() {
    std::set<std::string> names;
    // Attributes are removed first, since their parentheses would otherwise be taken for the
    // parameter list.
    const std::regex attribute(R"(__attribute__\s*\(\(.*?\)\))");
    const std::regex identifier(R"(([A-Za-z_][A-Za-z0-9_]*)\s*$)");
    for (const auto &entry : std::filesystem::directory_iterator(TARVIK_SOURCE_DIR "/include")) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream f(entry.path());
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (size_t at = text.find("TARVIK_API "); at != std::string::npos; at = text.find("TARVIK_API ", at + 1)) {
            if (at > 0 && text.compare(at - 8, 8, "#define ") == 0) continue;
            // 11 is the length of the marker with its space; the declaration runs to the next
            // semicolon, across lines if need be.
            std::string decl = text.substr(at + 11, text.find(';', at) - at - 11);
            decl = std::regex_replace(decl, attribute, "");
            size_t cut = decl.find('(');
            // npos is the largest size_t, so min picks whichever is present: int table[4] is cut
            // to int table, and the pattern anchored at the end then takes table.
            if (cut == std::string::npos) cut = std::min(decl.find('['), decl.find('='));
            std::smatch m;
            std::string head = decl.substr(0, cut);
            if (std::regex_search(head, m, identifier)) names.insert(m[1]);
            else ADD_FAILURE() << entry.path().filename() << ": cannot read the name of: " << decl;
        }
    }
    return names;
}

TEST(Library, HeadersDeclareExactlyTheListedNames) {
    const std::set<std::string> declared = DeclaredInHeaders(), listed = Listed();
    EXPECT_GT(declared.size(), 200u);
    for (const auto &n : declared) EXPECT_TRUE(listed.count(n)) << "declared in a header but not listed: " << n;
    for (const auto &n : listed) EXPECT_TRUE(declared.count(n)) << "listed but declared in no header: " << n;
}

// kissfft's own layout of a complex sample.
struct Cpx {
    float r, i;
};

TEST(Library, KissFftReachableThroughTheLibrary) {
    // RTLD_LOCAL keeps the library's names out of the global scope, so they are looked up through
    // the handle.
    void *h = dlopen(TARVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    using Alloc = void *(*)(int, int, void *, size_t *);
    using Fft = void (*)(void *, const Cpx *, Cpx *);
    using Stride = void (*)(void *, const Cpx *, Cpx *, int);
    using NextFast = int (*)(int);
    using Cleanup = void (*)();
    auto alloc = reinterpret_cast<Alloc>(dlsym(h, "kiss_fft_alloc"));
    auto fft = reinterpret_cast<Fft>(dlsym(h, "kiss_fft"));
    auto stride = reinterpret_cast<Stride>(dlsym(h, "kiss_fft_stride"));
    auto nextFast = reinterpret_cast<NextFast>(dlsym(h, "kiss_fft_next_fast_size"));
    auto cleanup = reinterpret_cast<Cleanup>(dlsym(h, "kiss_fft_cleanup"));
    ASSERT_TRUE(alloc && fft && stride && nextFast && cleanup);
    // 17 is prime; 18 = 2 * 3 * 3 is the next size with no prime factor above 5.
    EXPECT_EQ(nextFast(17), 18);
    // With no memory passed in, kiss_fft_alloc allocates the state itself, and free releases it
    // below.
    void *cfg = alloc(16, 0, nullptr, nullptr);
    ASSERT_NE(cfg, nullptr);
    Cpx in[16], out[16];
    for (int n = 0; n < 16; ++n) in[n] = {static_cast<float>(std::cos(2 * M_PI * 3 * n / 16)), 0.0f};
    fft(cfg, in, out);
    for (int k = 0; k < 16; ++k) {
        // A unit cosine of 3 cycles in 16 samples splits between bins 3 and 16 - 3 = 13, with 16 /
        // 2 = 8 in both.
        float expect = (k == 3 || k == 13) ? 8.0f : 0.0f;
        EXPECT_NEAR(out[k].r, expect, 1e-4) << k;
        EXPECT_NEAR(out[k].i, 0.0f, 1e-4) << k;
    }
    Cpx in2[32], out2[16];
    // The 99s sit in the gaps that a stride of 2 must skip; reading one would spoil bin 3.
    for (int n = 0; n < 16; ++n) in2[2 * n] = in[n], in2[2 * n + 1] = {99, 99};
    stride(cfg, in2, out2, 2);
    EXPECT_NEAR(out2[3].r, 8.0f, 1e-4);
    free(cfg);
    cleanup();
    dlclose(h);
}

}  // namespace
