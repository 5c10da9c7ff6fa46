// NAVTEX demodulator blocks: a frequency discriminator around fs/20 and a pair of
// sliding tone correlators. Their state is shared by all callers.
#include <cmath>
#include <cstring>

#include "dsp/tone_bank.h"
#include "tarvik_sitorb.h"

namespace {

constexpr double kRate = 44100.0;
constexpr int kTaps = 131;
constexpr int kMaxCorr = 1000;

// Low-pass of the discriminator: 131-tap windowed sinc (Hamming window) designed
// for 44,100 Hz with its cut-off at 250 Hz, so that the mixed-down tones (the mark
// and space tones of a signal centred on fs/20 lie at +/-85 Hz) and their keying
// pass while the image at twice the mixing frequency and other audio are removed.
// Scaled to a centre tap of 1 (the discriminator does not depend on the gain).
struct LowPass {
    double taps[kTaps];
    LowPass() {
        const double fc = 250.0 / kRate;  // cycles per sample
        const int mid = kTaps / 2;
        for (int n = 0; n < kTaps; n++) {
            const int k = n - mid;
            const double sinc = k == 0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * k) / (M_PI * k);
            const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * n / (kTaps - 1));
            taps[n] = sinc * w;
        }
        const double c = taps[mid];
        for (double &t : taps) t /= c;
    }
};
// Built on first use: nothing runs when the library loads.
const LowPass &Filter() {
    static const LowPass f;
    return f;
}

struct Oscillator {
    double c[20], s[20];
    Oscillator() {
        for (int k = 0; k < 20; k++) {
            c[k] = std::cos(2.0 * M_PI * k / 20.0);
            s[k] = std::sin(2.0 * M_PI * k / 20.0);
        }
    }
};
const Oscillator &Osc() {
    static const Oscillator o;
    return o;
}

// Discriminator state, kept from call to call.
int gM = 0;
double gIPrev = 0.0, gQPrev = 0.0;
double gHistI[kTaps], gHistQ[kTaps];  // newest at gHistPos - 1
int gHistPos = 0;

// The tone correlators of InitFilters_NAVTEX (the library's tone bank: mark, space).
tarvik::dsp::BlockToneBank<2, kMaxCorr> gCorrelators;

}  // namespace

int Navtex(int x) { return static_cast<int>(2u * static_cast<unsigned>(x)); }

int NavtexDemodBlock(const int16_t *in, double *out, int count, int offset) {
    if (!in || !out || count <= 0) return 0;
    const LowPass &lowPass = Filter();
    const Oscillator &osc = Osc();
    for (int i = 0; i < count; i++) {
        const double x = in[offset + i] * 3.0517578125e-05;
        gHistI[gHistPos] = osc.c[gM] * x;
        gHistQ[gHistPos] = osc.s[gM] * x;
        if (++gHistPos == kTaps) gHistPos = 0;
        // Oldest sample against tap 0, newest against tap 130.
        double fi = 0.0, fq = 0.0;
        int h = gHistPos;
        for (int t = 0; t < kTaps; t++) {
            fi += gHistI[h] * lowPass.taps[t];
            fq += gHistQ[h] * lowPass.taps[t];
            if (++h == kTaps) h = 0;
        }
        if (++gM == 20) gM = 0;
        const double d = fi * fi + fq * fq;
        out[i] = d > 0.0 ? 7000.0 * (gQPrev * fi - gIPrev * fq) / d : 7000.0 * gQPrev;
        gIPrev = fi;
        gQPrev = fq;
    }
    return 0;
}

void InitFilters_NAVTEX(int length, double centre) {
    if (length < 1 || length > kMaxCorr) return;
    gCorrelators.Retune({centre + 85.0, centre - 85.0}, kRate, length);
}

void afsk12_demod_navtex(const double *in, double *out, int count) {
    if (!out || count <= 0) return;
    if (!gCorrelators.Tuned() || !in) {
        std::memset(out, 0, sizeof(double) * count);
        return;
    }
    // A sliding correlation: every output sample reads the Length() samples from its own.
    for (int i = 0; i < count; i++) {
        double energy[2];
        gCorrelators.Correlate(in + i, energy);
        out[i] = energy[0] - energy[1];
    }
}
