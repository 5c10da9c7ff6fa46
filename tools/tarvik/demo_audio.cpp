// Demo steps: a sweep from the audio generator measured back by its zero crossings,
// and a propagation table for one path.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tarvik_audio.h"
#include "tarvik_util.h"
#include "tool.h"

namespace {

// Frequency of the left channel over frames [from, to) from its upward crossings.
double Crossings(const std::vector<int16_t> &v, size_t from, size_t to) {
    // Negative until the first crossing is found. The caller keeps both bounds within the buffer's
    // frame count.
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = from + 1; i < to; ++i) {
        // Samples are interleaved left and right, so frame i has its left value at 2 * i.
        const double a = v[2 * (i - 1)], b = v[2 * i];
        if (a < 0 && b >= 0) {
            // A straight line between the two samples places the crossing between frames: -100
            // then 300 gives 0.25 of a frame. As a is below zero and b is not, the divisor cannot
            // be zero.
            const double t = (i - 1) + a / (a - b);
            if (first < 0) first = t;
            last = t;
            ++n;
        }
    }
    // The n crossings enclose n - 1 whole cycles. Fewer than two give no period, so the result is
    // 0.
    return n > 1 ? (n - 1) * 44100.0 / (last - first) : 0;
}

bool Sweep() {
    auto block = std::make_unique<AudioGeneratorBlock>();
    std::memset(block.get(), 0, sizeof *block);
    block->startFreqValue = 200;
    block->endFreqValue = 2200;
    block->rateValue = 2000;  // Hz per second: one second from start to end
    block->amplitudeLeftValue = block->amplitudeRightValue = 0.5;
    SyncPhases();
    CreateAudioGeneratorBackgroundThread(block.get());
    TriggerOneShotSweep();
    // Two channels of 1.2 s, 52920 frames, leaving 0.2 s after the sweep to check for silence.
    std::vector<int16_t> out(2 * 44100 * 12 / 10);
    for (size_t at = 0; at < out.size() / 2; at += 11025)
        FillFromAudioGenerator(static_cast<int>(std::min<size_t>(11025, out.size() / 2 - at)), out.data() + 2 * at);
    // The generator was handed a pointer to the block, so it is shut down while the block still
    // exists.
    QuitAudioGeneratorStuff();
    bool ok = GetOneShotSweepDone() == 1;
    std::printf("one-shot linear sweep 200 -> 2200 Hz at 2000 Hz/s, measured by zero crossings:\n");
    for (double t : {0.05, 0.25, 0.5, 0.75, 0.95}) {
        const size_t c = static_cast<size_t>(t * 44100);
        // About 25 ms on each side of t. The frequency rises linearly, so the mean over a centred
        // window is close to the value at t.
        const double f = Crossings(out, c - 1102, c + 1102);
        const double expected = 200 + 2000 * t;
        std::printf("  t = %.2f s: %7.1f Hz (expected %6.1f)\n", t, f, expected);
        if (std::fabs(f - expected) > 0.02 * expected) ok = false;
    }
    size_t last = 0;
    for (size_t i = 0; i < out.size() / 2; ++i)
        if (out[2 * i] != 0) last = i;
    std::printf("  last sound at frame %zu (%.3f s), then silence\n", last, last / 44100.0);
    // The sound must end within 10 ms of the one second that 2000 Hz at 2000 Hz/s takes.
    return ok && std::fabs(last / 44100.0 - 1.0) < 0.01;
}

bool Table() {
    const double f[] = {3.5, 7.0, 14.0, 21.0, 28.0};
    std::printf("London -> New York, April, solar flux 150, 1 kW; dB above -123 dBW / hops (- none)\n");
    std::printf("UT   MUF ");
    for (double x : f) std::printf("%7.1f", x);
    std::printf("\n");
    bool any = false;
    for (int h = 0; h < 24; h += 3) {
        std::printf("%02d", h);
        bool first = true;
        for (double x : f) {
            double hops = 0, flags = 0;
            const double v = calc(&hops, &flags, nullptr, 1, 4, 15, h, 150, x, 51.5, -0.13, 40.71, -74.0, 30);
            // Takes no arguments, so it is read after the row's first calc call and printed once
            // per hour.
            if (first) std::printf(" %5.1f ", GetPropagationMuf());
            first = false;
            if (hops > 0) {
                std::printf(" %4.0f/%d", v, static_cast<int>(hops));
                any = true;
            } else {
                // Seven characters, the same width as a filled cell with one-digit hops and as the
                // column headings.
                std::printf("      -");
            }
        }
        std::printf("\n");
    }
    std::printf("distance %.0f km\n", GetPropagationDistance());
    // Passes when at least one cell had a path, whatever its level.
    return any;
}

tool::RegisterDemo sweep{{"audio generator: a one-shot sweep measured back", 90, Sweep}};
tool::RegisterDemo table{{"HF propagation table", 91, Table}};

}  // namespace
