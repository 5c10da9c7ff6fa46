// Reed-Solomon (255, k) coding over GF(256) for the V41 frames.
#include <cstring>

#include "decoders/radiosonde/sonde_internal.h"

namespace sonde {
namespace {

struct Field {
    // Twice the length needed for the 255 powers, so that the sum of two logarithms, at most 254 +
    // 254 = 508, needs no modulo.
    uint8_t exp[512];
    uint8_t log[256];
};

constexpr Field MakeField() {
    Field f{};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
        f.exp[i] = static_cast<uint8_t>(x);
        f.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        // Brings the product back to eight bits: 128 doubled is 256, and 0x100 ^ 0x11D gives 29.
        if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) f.exp[i] = f.exp[i - 255];
    return f;
}
constexpr Field kGf = MakeField();

// Zero has no logarithm and must be caught before the tables are used.
inline uint8_t Mul(uint8_t a, uint8_t b) { return (a == 0 || b == 0) ? 0 : kGf.exp[kGf.log[a] + kGf.log[b]]; }
// The argument must not be zero: its table entry is 0 and would pass for the logarithm of 1.
inline uint8_t Inv(uint8_t a) { return kGf.exp[255 - kGf.log[a]]; }
// alpha^k for any integer k.
inline uint8_t Pow(int k) { return kGf.exp[((k % 255) + 255) % 255]; }

constexpr int kMaxRoots = 32;

}  // namespace

// Mends up to roots / 2 wrong bytes at unknown places. The word is changed only after every check
// has passed, so -1 leaves it as received.
int RsDecode(uint8_t cw[255], int roots) {
    if (roots < 2 || roots > kMaxRoots) return -1;
    uint8_t s[kMaxRoots];
    bool clean = true;
    for (int j = 0; j < roots; ++j) {
        // Horner from the highest power: c(alpha^j).
        uint8_t a = Pow(j), v = 0;
        for (int i = 254; i >= 0; --i) v = static_cast<uint8_t>(Mul(v, a) ^ cw[i]);
        s[j] = v;
        clean = clean && v == 0;
    }
    if (clean) return 0;

    // Berlekamp-Massey: the error locator lambda(x).
    uint8_t lambda[kMaxRoots + 1] = {1}, prev[kMaxRoots + 1] = {1}, tmp[kMaxRoots + 1];
    // l is the length of the present locator, m the steps since prev was saved, and b the
    // discrepancy at that time, which is never zero.
    int l = 0, m = 1;
    uint8_t b = 1;
    for (int n = 0; n < roots; ++n) {
        uint8_t d = s[n];
        for (int i = 1; i <= l; ++i) d ^= Mul(lambda[i], s[n - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        uint8_t coef = Mul(d, Inv(b));
        // The old locator is needed as prev if the length grows, and the next line overwrites it.
        std::memcpy(tmp, lambda, sizeof tmp);
        for (int i = 0; i + m <= roots; ++i) lambda[i + m] ^= Mul(coef, prev[i]);
        if (2 * l <= n) {
            l = n + 1 - l;
            std::memcpy(prev, tmp, sizeof prev);
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    // With 24 roots, for instance, 12 errors can be located and 13 cannot.
    if (l == 0 || 2 * l > roots) return -1;

    // omega(x) = s(x) lambda(x) mod x^roots.
    uint8_t omega[kMaxRoots] = {};
    for (int i = 0; i < roots; ++i)
        for (int k = 0; k <= i && k <= l; ++k) omega[i] ^= Mul(lambda[k], s[i - k]);

    // Chien search over every position, Forney for the values.
    int found = 0;
    int where[kMaxRoots];
    uint8_t value[kMaxRoots];
    for (int i = 0; i < 255; ++i) {
        // Position i is in error when alpha^-i is a root of lambda.
        uint8_t xinv = Pow(-i), v = 0;
        for (int k = l; k >= 0; --k) v = static_cast<uint8_t>(Mul(v, xinv) ^ lambda[k]);
        if (v != 0) continue;
        if (found == l) return -1;
        uint8_t num = 0;
        for (int k = roots - 1; k >= 0; --k) num = static_cast<uint8_t>(Mul(num, xinv) ^ omega[k]);
        // Formal derivative: the odd terms of lambda.
        uint8_t den = 0;
        for (int k = 1; k <= l; k += 2) den ^= Mul(lambda[k], Pow(-i * (k - 1)));
        if (den == 0) return -1;
        where[found] = i;
        // The factor alpha^i is there because the first root of the code is alpha^0.
        value[found] = Mul(Pow(i), Mul(num, Inv(den)));
        ++found;
    }
    // Fewer roots than the locator's degree means that it describes no real error pattern.
    if (found != l) return -1;
    for (int k = 0; k < found; ++k) cw[where[k]] ^= value[k];
    return found;
}

}  // namespace sonde
