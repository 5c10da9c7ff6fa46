// Test transmitter of Morse code, written from ITU-R M.1677-1: a dot is one unit, a
// dash three, the space between the elements of a character one unit, between
// characters three and between words seven; at w words per minute a unit lasts
// 1.2 / w seconds. Each element is a tone shaped by raised-cosine edges. Optional
// timing jitter and slow fading (QSB). No dependency on the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morsetx {

// The ITU pattern of a character ('.' dot, '-' dash), "" when it has none. Letters of
// either case.
std::string Pattern(char c);

struct Options {
    double rate = 44100;
    double wpm = 20;
    double toneHz = 700;
    double amplitude = 0.5;
    double riseSeconds = 0.005;   // raised-cosine edge
    double leadSeconds = 0.5;     // silence before and after
    double jitter = 0;            // relative standard deviation of every element and space
    double qsbDepthDb = 0;        // peak-to-trough fading depth
    double qsbPeriod = 5.0;       // seconds per fading cycle
    uint64_t seed = 1;
};

// One keyed element or space, in samples.
struct Element {
    bool on;
    long samples;
};

// The keyed signal of `text` (words separated by spaces). `elements` receives the
// keying, spaces included (the lead-in and lead-out not).
std::vector<float> Key(const std::string &text, const Options &o, std::vector<Element> *elements = nullptr);

}  // namespace morsetx
