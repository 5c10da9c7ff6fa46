/*
 * Generates ALE signals as audio. Address text becomes words, each word becomes Golay-coded,
 * interleaved and repeated bits, and groups of three bits choose one of eight tones. AleAudio runs
 * the chain from words to samples, while AleAddressWords prepares words for it from an address.
 * Deliberate bit errors can be put into a word through its flip masks.
 */
#include "support/tx/ale_tx.h"

#include <cmath>

namespace tsupport {
namespace {

// The standard's check-bit rows, for data bits 11 down to 0.
constexpr uint32_t kRows[12] = {0xAE3, 0xF92, 0xD2B, 0xC76, 0xCD9, 0x66D, 0x337, 0xB78, 0x5BC, 0x2DE, 0xB8D, 0x5C7};
// Tone of each symbol (the triad's value, first bit most significant).
constexpr double kToneHz[8] = {750, 1000, 1500, 1250, 2500, 2250, 1750, 2000};

}  // namespace

// XORs together the rows of the data bits that are set: 0x801 gives 0xAE3 ^ 0x5C7 = 0xF24. Bits
// above 11 are ignored.
uint32_t AleGolayCheck(uint32_t data12) {
    uint32_t check = 0;
    for (int bit = 11; bit >= 0; --bit)
        if ((data12 >> bit) & 1) check ^= kRows[11 - bit];
    return check;
}

// Packs 3 preamble bits above three 7-bit characters. Preamble 2 with "ABC" gives 0x506143.
uint32_t AleWord24(const AleWord &w) {
    return (static_cast<uint32_t>(w.preamble & 7) << 21) | (static_cast<uint32_t>(w.c1 & 0x7f) << 14) |
           (static_cast<uint32_t>(w.c2 & 0x7f) << 7) | static_cast<uint32_t>(w.c3 & 0x7f);
}

std::vector<int> AleWordBits(const AleWord &w) {
    const uint32_t word = AleWord24(w);
    const uint32_t dataA = word >> 12, dataB = word & 0xfff;
    const uint32_t a = ((dataA << 12) | AleGolayCheck(dataA)) ^ w.flipA;
    // Only the second half has its check bits inverted. The flip masks are applied after coding,
    // so they act as transmission errors that the check bits do not account for.
    const uint32_t b = ((dataB << 12) | (AleGolayCheck(dataB) ^ 0xfff)) ^ w.flipB;
    std::vector<int> bits;
    for (int i = 23; i >= 0; --i) {
        bits.push_back((a >> i) & 1);
        bits.push_back((b >> i) & 1);
    }
    // Brings the 48 interleaved bits to 49, so that the copies start at different places within a
    // tone's three bits.
    bits.push_back(0);  // stuff bit
    return bits;
}

std::vector<int> AleWordSymbols(const AleWord &w) {
    const std::vector<int> once = AleWordBits(w);
    std::vector<int> bits;
    // Three copies make 147 bits, exactly 49 symbols with none left over. At 125 symbols per
    // second a word lasts 0.392 s.
    for (int copy = 0; copy < 3; ++copy) bits.insert(bits.end(), once.begin(), once.end());
    std::vector<int> symbols;
    for (size_t i = 0; i + 2 < bits.size(); i += 3) symbols.push_back(bits[i] << 2 | bits[i + 1] << 1 | bits[i + 2]);
    return symbols;
}

std::vector<float> AleAudio(const std::vector<AleWord> &words, double rate, double amplitude, double offsetSamples,
                            double tailSeconds) {
    std::vector<int> symbols;
    for (const AleWord &w : words) {
        auto s = AleWordSymbols(w);
        symbols.insert(symbols.end(), s.begin(), s.end());
    }
    const double perSymbol = rate / 125.0;
    const size_t total = static_cast<size_t>(std::ceil(offsetSamples + perSymbol * static_cast<double>(symbols.size()) +
                                                       tailSeconds * rate));
    std::vector<float> out(total, 0.0f);
    double phase = 0;
    for (size_t n = 0; n < total; ++n) {
        const double t = static_cast<double>(n) - offsetSamples;
        // Samples before the offset stay silent. The offset may be fractional, which shifts the
        // symbol edges between samples.
        if (t < 0) continue;
        const size_t k = static_cast<size_t>(t / perSymbol);
        if (k >= symbols.size()) break;
        out[n] = static_cast<float>(amplitude * std::sin(phase));
        // The phase carries on across symbol changes, so there is no jump between tones. One
        // subtraction is enough to wrap it while every tone lies below the sample rate.
        phase += 2 * M_PI * kToneHz[symbols[k]] / rate;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
    }
    return out;
}

std::vector<AleWord> AleAddressWords(int preamble, const std::string &address) {
    std::string a = address;
    while (a.size() % 3 != 0) a += '@';
    std::vector<AleWord> words;
    for (size_t i = 0; i < a.size(); i += 3) {
        AleWord w;
        // Later words alternate between the two continuation preambles: "JOHNNY1" is padded to
        // "JOHNNY1@@" and sent as the given preamble, kAleData, kAleRep. An empty address gives no
        // words.
        w.preamble = i == 0 ? preamble : ((i / 3) % 2 == 1 ? kAleData : kAleRep);
        w.c1 = static_cast<unsigned char>(a[i]);
        w.c2 = static_cast<unsigned char>(a[i + 1]);
        w.c3 = static_cast<unsigned char>(a[i + 2]);
        words.push_back(w);
    }
    return words;
}

}  // namespace tsupport
