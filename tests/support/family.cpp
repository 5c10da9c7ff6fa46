/*
 * Drives a decoder through the callbacks of a FamilyFixture: RunFixture prepares it, FeedFixture
 * cuts and scales the samples, and the ring's text is collected at the end. Pcm16 and TakeEvents
 * serve fixtures that feed 16-bit blocks or gather events instead of text.
 */
#include "support/family.h"

#include <algorithm>
#include <set>

#include "support/text.h"

namespace tsupport {

void FeedFixture(const FamilyFixture &f, int decoder, const std::vector<float> &samples) {
    std::vector<float> chunk;
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(f.chunk)) {
        const size_t n = std::min(samples.size() - at, static_cast<size_t>(f.chunk));
        chunk.assign(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + n));
        for (float &x : chunk) x = static_cast<float>(x * f.scale);
        f.feed(decoder, chunk.data(), static_cast<int>(n));
    }
}

std::vector<int16_t> Pcm16(const float *samples, int count) {
    std::vector<int16_t> pcm(static_cast<size_t>(std::max(count, 0)));
    // Clamping has to precede the cast, as converting a float outside the int16_t range is
    // undefined; 40000 becomes 32767.
    for (int i = 0; i < count; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<int16_t>(std::clamp(samples[i], -32767.0f, 32767.0f));
    return pcm;
}

std::vector<std::string> TakeEvents(std::vector<std::string> &events) {
    std::vector<std::string> out;
    out.swap(events);
    return out;
}

std::string RunFixture(const FamilyFixture &f, const std::vector<float> &samples, int decoder, double centre) {
    static std::set<std::string> initialised;
    // insert yields true just for a name not seen before, so later runs skip init; a null init is
    // allowed.
    if (initialised.insert(f.name).second && f.init) f.init();
    f.reset(decoder);
    f.tune(decoder, centre);
    ReadAllText(decoder);
    FeedFixture(f, decoder, samples);
    return ReadAllText(decoder);
}

}  // namespace tsupport
