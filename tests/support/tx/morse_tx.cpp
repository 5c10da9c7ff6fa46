/*
 * Turns text into a keyed sine tone in two passes. Key first looks up each character with Pattern
 * and builds a list of on and off runs in samples, drawing any timing jitter from a seeded
 * generator. It then renders the runs between two equal stretches of silence, shaping the marks
 * and applying the optional fading. The run list handed to the caller is the one rendered, so it
 * gives the exact timing of the signal.
 */
#include "support/tx/morse_tx.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace morsetx {

namespace {

struct Entry {
    char c;
    const char *pattern;
};
// ITU-R M.1677-1, part I: letters, figures and punctuation marks.
constexpr Entry kItu[] = {
    {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},    {'E', "."},      {'F', "..-."},
    {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},   {'K', "-.-"},    {'L', ".-.."},
    {'M', "--"},     {'N', "-."},     {'O', "---"},    {'P', ".--."},   {'Q', "--.-"},   {'R', ".-."},
    {'S', "..."},    {'T', "-"},      {'U', "..-"},    {'V', "...-"},   {'W', ".--"},    {'X', "-..-"},
    {'Y', "-.--"},   {'Z', "--.."},   {'1', ".----"},  {'2', "..---"},  {'3', "...--"},  {'4', "....-"},
    {'5', "....."},  {'6', "-...."},  {'7', "--..."},  {'8', "---.."},  {'9', "----."},  {'0', "-----"},
    {'.', ".-.-.-"}, {',', "--..--"}, {':', "---..."}, {'?', "..--.."}, {'\'', ".----."}, {'-', "-....-"},
    {'/', "-..-."},  {'(', "-.--."},  {')', "-.--.-"}, {'"', ".-..-."}, {'=', "-...-"},  {'+', ".-.-."},
    {'@', ".--.-."},
};

// A small seeded generator (splitmix64 into Box-Muller), the same on every machine.
struct Rng {
    uint64_t s;
    double Uniform() {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits fill a double's precision, and the added half keeps the result above
        // zero so that the logarithm in Gaussian stays finite.
        return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
    }
    double Gaussian() { return std::sqrt(-2 * std::log(Uniform())) * std::cos(2 * M_PI * Uniform()); }
};

}  // namespace

std::string Pattern(char c) {
    // The cast to unsigned char matters because toupper is undefined for negative char values
    // other than EOF.
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Entry &e : kItu)
        if (e.c == u) return e.pattern;
    return "";
}

std::vector<float> Key(const std::string &text, const Options &o, std::vector<Element> *elements) {
    // Samples per dot, kept fractional so that rounding happens once per run: 20 wpm at 44100
    // gives 2646.
    const double unit = 1.2 / o.wpm * o.rate;
    Rng rng{o.seed};
    auto length = [&](double units) {
        // The generator is left untouched when jitter is off. The factor is held at 0.2 or more
        // and the run at one sample or more, so a large negative draw cannot remove a run. With
        // jitter 0.1 and a draw of 1.5, a dash of 7938 samples becomes 9129.
        double f = 1.0 + (o.jitter > 0 ? o.jitter * rng.Gaussian() : 0.0);
        return std::max(1L, std::lround(units * unit * std::max(0.2, f)));
    };
    // The keying: on/off runs.
    std::vector<Element> keys;
    for (char c : text) {
        if (c == ' ') {
            // The word gap replaces the character gap already stored, it is not added to it.
            // Leading spaces are ignored and repeated spaces still leave a single gap.
            if (!keys.empty() && !keys.back().on) keys.back().samples = length(7);
            continue;
        }
        const std::string p = Pattern(c);
        if (p.empty()) continue;
        for (size_t i = 0; i < p.size(); ++i) {
            keys.push_back({true, length(p[i] == '-' ? 3 : 1)});
            keys.push_back({false, length(i + 1 < p.size() ? 1 : 3)});
        }
    }
    if (!keys.empty() && !keys.back().on) keys.pop_back();  // no space after the last character
    if (elements) *elements = keys;

    const long lead = std::lround(o.leadSeconds * o.rate);
    // At least 1, because the edge formulas divide by it.
    const long rise = std::max(1L, std::lround(o.riseSeconds * o.rate));
    std::vector<float> out(static_cast<size_t>(lead), 0.0f);
    const double w = 2 * M_PI * o.toneHz / o.rate;
    for (const Element &e : keys) {
        for (long i = 0; i < e.samples; ++i) {
            // The index counts from the start of the output, so tone and fading run on through the
            // gaps as one oscillator would.
            const long n = static_cast<long>(out.size());
            double v = 0;
            if (e.on) {
                double shape = 1.0;
                if (i < rise) shape = 0.5 - 0.5 * std::cos(M_PI * i / rise);
                // Both edges lie inside the mark, so shaping does not change its length. In a mark
                // shorter than two edges the smaller shape wins, and the peak stays below full
                // amplitude.
                if (e.samples - 1 - i < rise) shape = std::min(shape, 0.5 - 0.5 * std::cos(M_PI * (e.samples - 1 - i) / rise));
                v = o.amplitude * shape * std::sin(w * n);
            }
            if (o.qsbDepthDb > 0) {
                // Amplitude swinging between 0 dB and -depth dB.
                const double db = -o.qsbDepthDb * (0.5 - 0.5 * std::cos(2 * M_PI * n / (o.qsbPeriod * o.rate)));
                v *= std::pow(10.0, db / 20.0);
            }
            out.push_back(static_cast<float>(v));
        }
    }
    out.insert(out.end(), static_cast<size_t>(lead), 0.0f);
    return out;
}

}  // namespace morsetx
