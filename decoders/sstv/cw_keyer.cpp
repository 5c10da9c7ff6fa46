// The CW keyer: a text keyed as Morse on a shaped tone (50-sample linear ramps), and a
// plain steady tone, composed in memory and appended to the general output ring.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "audio/sound_io.h"
#include "coding/morse_code.h"
#include "decoders/sstv/sstv_internal.h"
#include "tarvik_sound.h"

namespace sstv {
namespace {

// The code of a character ("1" dot, "2" dash, "4" word space); letters of either case.
const char *Code(int c) {
    if (c == ' ') return "4";
    // ASCII lower case lies 32 above upper case: 'a' (97) is looked up as 'A' (65).
    if (c >= 'a' && c <= 'z') c -= 32;
    return coding::MorseKeyed(c);
}

constexpr int64_t kRingLimit = kGeneralRingSize - 1;

// Appends a shaped tone of n samples (phase from 0), or n zeros for tone 0.
void ToneInto(std::vector<int16_t> &out, int64_t n, double tone, double volume) {
    // Phase counts 65536ths of a cycle, which is the table's index: 800 Hz steps by about 1188.9,
    // one cycle in 55.125 samples.
    double phase = 0;
    const double step = tone * 65536.0 / 44100.0;
    for (int64_t i = 0; i < n; ++i) {
        double g = volume;
        if (i < 50) g *= 0.02 * static_cast<double>(i);
        const int64_t back = n - i;  // 1 for the last sample
        // In a tone shorter than 100 samples the ramps overlap and their gains multiply: sample 30
        // of 60 gets 0.6 * 0.6 = 0.36 of the volume.
        if (back < 50) g *= 0.02 * static_cast<double>(back);
        out.push_back(static_cast<int16_t>(cosTableTransmit[static_cast<int>(phase) & 0xFFFF] * g));
        phase += step;
        // One subtraction is enough: the callers cap the tone at 20000 Hz, a step of about 29,722.
        if (phase >= 65536.0) phase -= 65536.0;
    }
}

// Length in samples of a keyed text.
int64_t KeyedLength(int32_t wpm, uint32_t length, const char *text, uint32_t trailing) {
    // A dot lasts 1.2 s / wpm: 2646 samples (60 ms) at 20 wpm. A speed of zero or less, or above
    // 52920, gives d = 0 and leaves only the trailing silence.
    const int64_t d = wpm > 0 ? 52920 / wpm : 0;
    int64_t n = trailing;
    if (d < 1) return n;
    for (uint32_t i = 0; i < length; ++i) {
        for (const char *e = Code(static_cast<unsigned char>(text[i])); *e; ++e)
            n += *e == '1' ? 2 * d : *e == '2' ? 4 * d : 3 * d;
        // These sums must match what Key appends, since SstvMakeCW checks sizes by them before
        // rendering. A one-dot character takes 2d + 3d, 13,230 samples at 20 wpm.
        n += 3 * d;
    }
    return n;
}

bool Key(std::vector<int16_t> &out, uint32_t tone, int32_t wpm, uint32_t length, const char *text, uint32_t trailing,
         double volume) {
    EnsureCosineTable();
    const int64_t d = wpm > 0 ? 52920 / wpm : 0;
    if (d >= 1) {
        // Each mark is rendered once with its one-dot gap behind it and then copied, so every mark
        // starts at phase 0 with its own ramps.
        std::vector<int16_t> dot, dash;
        ToneInto(dot, d, tone, volume);
        dot.insert(dot.end(), static_cast<size_t>(d), 0);
        ToneInto(dash, 3 * d, tone, volume);
        dash.insert(dash.end(), static_cast<size_t>(d), 0);
        for (uint32_t i = 0; i < length; ++i) {
            for (const char *e = Code(static_cast<unsigned char>(text[i])); *e; ++e) {
                if (*e == '1') out.insert(out.end(), dot.begin(), dot.end());
                else if (*e == '2') out.insert(out.end(), dash.begin(), dash.end());
                else out.insert(out.end(), static_cast<size_t>(3 * d), 0);
            }
            out.insert(out.end(), static_cast<size_t>(3 * d), 0);
        }
    }
    out.insert(out.end(), trailing, 0);
    return true;
}

// Finite values outside 0..1 are clamped by the callers; NaN has to be refused, since std::clamp
// would hand it through.
bool GoodVolume(double v) { return std::isfinite(v); }

int AppendToRing(const std::vector<int16_t> &s) {
    if (!soundoutputBuffer.Ensure()) return -1;
    // All or nothing: samples that do not fit beside those already queued are refused whole,
    // before the ring or the done flag is touched.
    if (static_cast<int64_t>(s.size()) > kRingLimit - soundoutputBuffer.Available()) return -1;
    soundOutputIsDone.store(0);
    soundoutputBuffer.Append(s.data(), static_cast<int>(s.size()));
    return static_cast<int>(s.size());
}

constexpr uint32_t kMaxTrailing = 600 * 44100;

}  // namespace
}  // namespace sstv

using namespace sstv;

// The buffer must hold the whole code and its terminating zero, as no size is passed.
void ToMorse(int32_t character, char *out) {
    if (!out) return;
    const char *c = Code(character);
    std::memcpy(out, c, std::strlen(c) + 1);
}

int SstvMakeCW(uint32_t tone, int32_t wpm, uint32_t length, const char *text, uint32_t trailingSilence, double volume,
               int16_t *out, uint32_t capacity) {
    // Null text is accepted with length 0, which yields just the trailing silence.
    if ((!text && length) || !GoodVolume(volume) || trailingSilence > kMaxTrailing || tone > 20000) return -1;
    volume = std::clamp(volume, 0.0, 1.0);
    const int64_t n = KeyedLength(wpm, length, text, trailingSilence);
    // Checked before the sample vector is allocated. The ring limit holds for a caller's buffer
    // too, whose capacity counts samples, not bytes.
    if (n > kRingLimit || (out && n > capacity)) return -1;
    try {
        std::vector<int16_t> s;
        s.reserve(static_cast<size_t>(n));
        Key(s, tone, wpm, length, text, trailingSilence, volume);
        if (out) {
            std::memcpy(out, s.data(), s.size() * sizeof(int16_t));
            return static_cast<int>(s.size());
        }
        return AppendToRing(s);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int FillSoundOutputFromCWWithVolume(uint32_t tone, int32_t wpm, uint32_t length, const char *text,
                                    uint32_t trailingSilence, double volume) {
    return SstvMakeCW(tone, wpm, length, text, trailingSilence, volume, nullptr, 0);
}

int FillSoundOutputFromCW(uint32_t tone, int32_t wpm, uint32_t length, const char *text) {
    return FillSoundOutputFromCWWithVolume(tone, wpm, length, text, 44100, 1.0);
}

// Returns 0 on success, unlike the CW functions, which return the number of samples queued.
int FillSoundOutputFromCWWithTone(uint32_t tone, double volume, double seconds) {
    if (!GoodVolume(volume) || !std::isfinite(seconds) || seconds < 0 || seconds > 600 || tone > 20000) return -1;
    EnsureCosineTable();
    try {
        std::vector<int16_t> s;
        ToneInto(s, static_cast<int64_t>(seconds * 44100), tone, std::clamp(volume, 0.0, 1.0));
        return AppendToRing(s) < 0 ? -1 : 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
