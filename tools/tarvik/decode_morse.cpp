// `tarvik decode morse FILE`: the text of a Morse (CW) signal; `--keying` shows the
// dots, dashes and gaps themselves. And a demo step with a generated message.
//
// The library's Morse front end gives the keyed tone's power in 10 ms slices,
// denoised; the reader here, as the library leaves it to its host, turns them into
// marks and spaces against a level that follows fading, classifies them against a
// dot length that follows the sender's speed (5 to 50 wpm) and looks the characters
// up.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/tx/morse_tx.h"
#include "support/tx/signal.h"
#include "tarvik_dsp.h"
#include "tarvik_morse.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace {

constexpr double kSliceMs = 10.0;
constexpr int kPass = 22050;         // samples per front-end call
constexpr double kBandHz = 100.0;    // the filter: tone +/- this
constexpr double kSearchLow = 200, kSearchHigh = 3000;
constexpr double kPauseSeconds = 2.5; // silence that ends a message

struct KeyRun {
    bool on;
    int slices;
};

// Marks and spaces from the denoised slice powers: a mark where the power (in dB)
// lies above the middle between the quiet and keyed levels of the surrounding two
// seconds (no lower than 8 dB under the keyed level: the filter's and denoiser's
// tails would lengthen the marks), with a little hysteresis. Where the two levels
// lie less than 6 dB apart nothing is keyed.
std::vector<KeyRun> Runs(const std::vector<double> &power) {
    const size_t n = power.size();
    std::vector<double> db(n);
    for (size_t i = 0; i < n; ++i) db[i] = 10 * std::log10(std::max(power[i], 1e-6));
    constexpr int kHalf = 100, kStep = 10;
    std::vector<double> lo(n, 0), hi(n, 0), window;
    for (size_t c = 0; c < n; c += kStep) {
        const size_t a = c > kHalf ? c - kHalf : 0, b = std::min(n, c + kHalf + 1);
        window.assign(db.begin() + static_cast<long>(a), db.begin() + static_cast<long>(b));
        auto at = [&](double q) {
            auto it = window.begin() + static_cast<long>(q * (window.size() - 1));
            std::nth_element(window.begin(), it, window.end());
            return *it;
        };
        const double l = at(0.15), h = at(0.92);
        for (size_t i = c; i < std::min(n, c + kStep); ++i) lo[i] = l, hi[i] = h;
    }
    std::vector<KeyRun> runs;
    bool on = false;
    for (size_t i = 0; i < n; ++i) {
        const double span = hi[i] - lo[i];
        const double cut = std::max(lo[i] + span * 0.5, hi[i] - 8.0) + (on ? -0.5 : 0.5);
        const bool now = span > 6.0 && db[i] > cut;
        if (runs.empty() || runs.back().on != now)
            runs.push_back({now, 1});
        else
            ++runs.back().slices;
        on = now;
    }
    return runs;
}

// Dot length (slices) of the marks: the short group of a two-group split of their
// durations (when all marks are alike, the shorter reading of them).
double DotLength(const std::vector<int> &marks) {
    if (marks.empty()) return 6.0;
    std::vector<double> d(marks.begin(), marks.end());
    std::sort(d.begin(), d.end());
    double a = d.front(), b = d.back();
    for (int it = 0; it < 20; ++it) {
        double sa = 0, sb = 0;
        int na = 0, nb = 0;
        for (double v : d)
            if (std::fabs(std::log(v / a)) <= std::fabs(std::log(v / b))) sa += v, ++na;
            else sb += v, ++nb;
        if (na) a = sa / na;
        if (nb) b = sb / nb;
    }
    if (b < 2 * a) return b > 2.2 * d.front() ? a : (a + b) / 2;  // one kind of mark only
    return (a + b / 3) / 2;
}

struct Reading {
    std::string text, keying, elements;
    double wpm = 0;
};

// Reads runs into text. Dots and dashes are told apart by the two mark lengths the
// sender uses, followed mark by mark; the unit is half their difference (which a
// lengthened or shortened keying does not change) and spaces are measured in units
// after undoing that weighting: below 2 units inside a character, below 5 between
// characters, else between words.
// Marks shorter than `mark` slices and spaces shorter than `space` are folded into
// their neighbours.
std::vector<KeyRun> Fold(const std::vector<KeyRun> &runs, double mark, double space) {
    std::vector<KeyRun> clean;
    for (const KeyRun &r : runs) {
        if (!clean.empty() && (r.slices < (r.on ? mark : space) || clean.back().on == r.on)) {
            clean.back().slices += r.slices;
            continue;
        }
        clean.push_back(r);
    }
    return clean;
}

std::vector<Reading> Read(const std::vector<KeyRun> &runs) {
    // A first dot length that noise blips hardly move: a third of the mark length that
    // splits the keyed time in two halves (most of it is dashes in text).
    std::vector<int> marks;
    long keyed = 0;
    for (const KeyRun &r : runs)
        if (r.on) marks.push_back(r.slices), keyed += r.slices;
    std::sort(marks.begin(), marks.end());
    double dot = 6;
    for (long sum = 0; int m : marks)
        if ((sum += m) * 2 >= keyed) {
            dot = m / 3.0;
            break;
        }
    std::vector<KeyRun> clean = Fold(runs, dot / 3, dot / 3);
    marks.clear();
    for (const KeyRun &r : clean)
        if (r.on) marks.push_back(r.slices);
    dot = DotLength(marks);
    double dash = 3 * dot;
    {  // the two mark lengths over the whole input
        double sd = 0, sl = 0;
        int nd = 0, nl = 0;
        for (int m : marks)
            if (m >= dot / 3) (m < 2 * dot ? (sd += m, ++nd) : (sl += m, ++nl));
        if (nd) dot = sd / nd;
        if (nl) dash = sl / nl;
        if (!nl || dash < 2 * dot) dash = 3 * dot;
    }
    clean = Fold(clean, dot * 0.45, dot * 0.3);  // a blip is no dot; a fade inside a character keeps its space
    // The sender's three spaces (inside characters, between them, between words),
    // grouped in units after the weighting, from 1, 3 and 7 units on: senders space
    // characters and words more generously than the standard, not less.
    const double unit0 = std::max(0.5, (dash - dot) / 2), weight0 = dot - unit0;
    double centre[3] = {1, 3, 7};
    for (int it = 0; it < 20; ++it) {
        double sum[3] = {}, count[3] = {};
        for (const KeyRun &r : clean) {
            if (r.on || r.slices * kSliceMs >= kPauseSeconds * 1000) continue;
            const double u = std::max(0.2, (r.slices + weight0) / unit0);
            int k = 0;
            for (int j = 1; j < 3; ++j)
                if (std::fabs(std::log(u / centre[j])) < std::fabs(std::log(u / centre[k]))) k = j;
            sum[k] += std::log(u), count[k] += 1;
        }
        for (int k = 0; k < 3; ++k)
            if (count[k] > 0) centre[k] = std::exp(sum[k] / count[k]);
    }
    const double letterAt = std::clamp(std::sqrt(centre[0] * centre[1]), 1.6, 2.6);
    const double wordAt = std::clamp(std::sqrt(centre[1] * centre[2]), 4.0, 7.0);
    std::vector<Reading> out(1);
    std::string pattern;
    double unitSum = 0;
    int unitCount = 0;
    auto endCharacter = [&]() {
        if (pattern.empty()) return;
        const int32_t c = TarvikMorseRead(pattern.c_str());
        out.back().text += c != 0 ? static_cast<char>(c) : '*';
        out.back().keying += pattern;
        pattern.clear();
    };
    auto finishMessage = [&]() {
        endCharacter();
        out.back().wpm = unitCount ? 1200.0 / (unitSum / unitCount * kSliceMs) : 0;
    };
    bool started = false;
    for (const KeyRun &r : clean) {
        if (!started && !r.on) continue;  // lead-in
        started = true;
        const double unit = std::max(0.5, (dash - dot) / 2), weight = dot - unit;
        if (!out.back().elements.empty()) out.back().elements += ',';
        out.back().elements += (r.on ? "" : "-") + std::to_string(static_cast<int>(r.slices * kSliceMs));
        if (r.on) {
            const bool isDash = r.slices > std::sqrt(dot * dash);
            pattern += isDash ? '-' : '.';
            // Follow the sender's speed; a mark far off both lengths (a fade, a blip)
            // does not move them.
            if (r.slices > 0.6 * dot && r.slices < 1.6 * dash) {
                (isDash ? dash : dot) += 0.2 * (r.slices - (isDash ? dash : dot));
                if (dash < 2 * dot) (isDash ? dot : dash) = isDash ? dash / 2 : 2 * dot;  // keep the two apart
            }
            unitSum += unit, ++unitCount;
            continue;
        }
        const double units = (r.slices + weight) / unit;
            if (r.slices * kSliceMs >= kPauseSeconds * 1000) {
            finishMessage();
            out.push_back({});
            unitSum = 0, unitCount = 0;
        } else if (units >= wordAt) {
            endCharacter();
            out.back().text += ' ';
            out.back().keying += " / ";
        } else if (units >= letterAt) {
            endCharacter();
            out.back().keying += ' ';
        }
    }
    finishMessage();
    for (Reading &r : out) {
        while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
        while (r.keying.size() >= 3 && r.keying.compare(r.keying.size() - 3, 3, " / ") == 0) r.keying.resize(r.keying.size() - 3);
    }
    std::erase_if(out, [](const Reading &r) { return r.text.empty(); });
    return out;
}

// The strongest tone in the spectrum, averaged over the first minute.
double FindTone(const std::vector<float> &x) {
    constexpr int kSize = 8192;
    FFT_UNIT *unit = FftUnit_Init();
    if (unit == nullptr || x.size() < kSize) {
        FftUnit_Destroy(unit);
        return 0;
    }
    FftUnit_SetFFTParamsSize(unit, kSize, 0, 0.0, 44100.0);
    FftUnit_Set_Window(unit, 1);
    std::vector<double> power(kSize / 2, 0.0), iq(2 * kSize);
    const size_t span = std::min(x.size(), static_cast<size_t>(60 * 44100));
    for (size_t at = 0; at + kSize <= span; at += kSize / 2) {
        for (int k = 0; k < kSize; ++k) iq[2 * k] = x[at + k], iq[2 * k + 1] = 0;
        FftUnit_PutInDisplayFFT(unit, kSize, iq.data());
        for (int k = 0; k < kSize / 2; ++k) power[k] += std::pow(10.0, unit->powerSpectrum[kSize / 2 + k]);
    }
    FftUnit_Destroy(unit);
    const double binHz = 44100.0 / kSize;
    int best = static_cast<int>(kSearchLow / binHz);
    for (int k = best; k < static_cast<int>(kSearchHigh / binHz); ++k)
        if (power[k] > power[best]) best = k;
    return best * binHz;
}

std::vector<float> gSamples;
bool gKeying = false;
std::vector<Reading> gLast;  // for the demo

int Init(const tool::Args &args) {
    gKeying = args.Has("keying");
    return tool::kOk;
}

void Tune() { gSamples.clear(); }

int Feed(const float *samples, size_t n) {
    gSamples.insert(gSamples.end(), samples, samples + n);
    return tool::kOk;
}

// The front end's filter around the tone.
bool SetUp(double tone) {
    static bool created = CreateMorseBackgroundThread(nullptr) == 0;
    if (!created) return false;
    SetMorseFilter(3, 1, (tone - kBandHz) / 44100, (tone + kBandHz) / 44100);
    std::vector<double> raw(TARVIK_MORSE_OUTPUT_VALUES), tv(TARVIK_MORSE_OUTPUT_VALUES);
    GetMorseDemodSamples(raw.data(), tv.data());  // nothing left over from before
    return true;
}

// The front end over the whole input: the slice powers.
std::vector<double> FrontEnd(const std::vector<float> &x, double tone) {
    if (!SetUp(tone)) return {};
    std::vector<double> raw(TARVIK_MORSE_OUTPUT_VALUES), tv(TARVIK_MORSE_OUTPUT_VALUES), all;
    const std::vector<int16_t> pcm = tool::ToPcm16(x);
    for (size_t at = 0; at < pcm.size(); at += kPass) {
        MorseDemod(static_cast<int>(std::min<size_t>(kPass, pcm.size() - at)), pcm.data() + at);
        const int n = GetMorseDemodSamples(raw.data(), tv.data());
        all.insert(all.end(), raw.begin(), raw.begin() + n);
    }
    return all;
}

// Denoised with a weight that follows the noise level: the library's powers scale
// with its AGC, which follows the noise on a weak signal.
std::vector<double> Denoise(const std::vector<double> &all) {
    if (all.empty()) return all;
    std::vector<double> sorted(all);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() * 3 / 10), sorted.end());
    const double noise = sorted[sorted.size() * 3 / 10];
    std::vector<double> out(all.size());
    TV1D_denoise(all.data(), out.data(), static_cast<int>(all.size()), 1.5 * noise);
    return out;
}

double gTone = 0;

void EmitReadings(const std::vector<Reading> &readings) {
    for (const Reading &r : readings) {
        tool::Message m;
        m.text = r.text;
        char wpm[32];
        std::snprintf(wpm, sizeof wpm, "%.1f", r.wpm);
        if (gKeying) m.display = r.keying + "   (" + wpm + " wpm)";
        m.fields = {{"keying", r.keying}, {"wpm", tool::Rounded(r.wpm, 1)}, {"tone", tool::Rounded(gTone, 1)},
                    {"elements", r.elements}};
        tool::Emit(m);
    }
}

void Finish() {
    double tone = tool::Current().centre;
    if (tone <= 0) tone = FindTone(gSamples);
    if (tone <= 0) {
        tool::Fail(tool::kBadInput, "no Morse tone found (--centre HZ names it)");
        return;
    }
    if (!tool::Current().quiet) std::fprintf(stderr, "tarvik: morse tone %.1f Hz\n", tone);
    gTone = tone;
    gLast = Read(Runs(Denoise(FrontEnd(gSamples, tone))));
    EmitReadings(gLast);
}

// ---- live: the general capture, the library's thread in Morse mode ------------------
//
// The slice powers the thread leaves are gathered; once the keying has paused for the
// length that ends a message (or two minutes have gathered), what came before is read
// and printed, and the pause's last second kept for the next.
constexpr double kLiveDefaultTone = 700;
constexpr size_t kLiveLongest = 12000;  // slices: two minutes
std::vector<double> gLive;

void ReadLive(bool all) {
    const size_t pause = static_cast<size_t>(kPauseSeconds * 1000 / kSliceMs);
    if (gLive.size() < pause) {
        if (all) gLive.clear();
        return;
    }
    const std::vector<KeyRun> runs = Runs(Denoise(gLive));
    if (runs.empty()) return;
    const bool ended = !runs.back().on && static_cast<size_t>(runs.back().slices) >= pause;
    const bool keyed = std::any_of(runs.begin(), runs.end(), [](const KeyRun &r) { return r.on; });
    if (!all && !(ended && keyed) && gLive.size() < kLiveLongest) {
        if (!keyed && gLive.size() > 2 * pause) gLive.erase(gLive.begin(), gLive.end() - static_cast<long>(pause));
        return;
    }
    EmitReadings(Read(runs));
    const size_t keep = all ? 0 : std::min(gLive.size(), static_cast<size_t>(1000 / kSliceMs));
    gLive.erase(gLive.begin(), gLive.end() - static_cast<long>(keep));
}

bool LiveStart(int device, int, int) {
    gTone = tool::Current().centre > 0 ? tool::Current().centre : kLiveDefaultTone;
    gLive.clear();
    if (device < 0 || StartSoundInput(static_cast<uint32_t>(device)) != 0) return false;
    if (!SetUp(gTone)) {
        StopSoundInput();
        return false;
    }
    if (!tool::Current().quiet) std::fprintf(stderr, "tarvik: morse tone %.1f Hz (--centre HZ to change)\n", gTone);
    return true;
}
void LivePoll(int) {
    std::vector<double> raw(TARVIK_MORSE_OUTPUT_VALUES), tv(TARVIK_MORSE_OUTPUT_VALUES);
    const int n = GetMorseDemodSamples(raw.data(), tv.data());
    gLive.insert(gLive.end(), raw.begin(), raw.begin() + std::max(0, n));
    ReadLive(false);
}
void LiveStop(int) {
    StopSoundInput();
    LivePoll(0);
    ReadLive(true);
}
int LiveLevel(int) { return GetCurrentInputVolume(); }

void Report(const tool::Session &pass) { std::fprintf(stderr, "%ld message(s)\n", pass.messages); }

tool::RegisterDecoder reg{{
    .name = "morse",
    .summary = "Morse (CW) text, 5 to 50 wpm (--centre HZ: the tone; found when not given)",
    .rate = 44100.0,
    .options = {{"keying", nullptr, "show the dots, dashes and gaps (space between letters, / between words)"}},
    .tailSeconds = 1,
    .init = Init,
    .tune = Tune,
    .feed = Feed,
    .finish = Finish,
    .report = Report,
    .live = {.start = LiveStart, .level = LiveLevel, .stop = LiveStop, .poll = LivePoll},
}};

// ---- demo: a generated message read back ---------------------------------------------

bool Demo() {
    const std::string message = "CQ CQ DE TARVIK TARVIK K";
    morsetx::Options o;
    o.wpm = 18;
    o.toneHz = 650;
    o.jitter = 0.08;
    o.qsbDepthDb = 10;
    std::vector<float> sig = morsetx::Key(message, o);
    tsupport::Noise(3).Add(sig, 0.0, 3000, 44100);
    std::printf("\"%s\" keyed at 18 wpm on 650 Hz with 8 %% timing jitter, 10 dB of fading and\n"
                "white noise at 0 dB in 3 kHz, read back:\n",
                message.c_str());
    tool::Args args;
    args.options = {{"quiet", ""}};
    std::string text;
    if (tool::DecodeSamples("morse", sig, 44100.0, args, &text) != tool::kOk) return false;
    return !gLast.empty() && gLast.front().text == message;
}

tool::RegisterDemo demo{{"Morse: a generated message read back", 65, Demo}};

}  // namespace
