// Throughput of the fast FIR, the downconverter and the demodulator, side by
// side with liquid-dsp doing the same work in the same run. liquid-dsp is
// loaded at run time (libliquid1); without it only our figures are printed.
//
// Prints mega-samples per second of input and the ratio ours / liquid-dsp
// (above 1: we are faster).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/decimate.h"
#include "dsp/demodulator.h"
#include "dsp/fast_fir.h"

namespace {

using cf = std::complex<float>;

// The few liquid-dsp entry points used here (C interface; objects are opaque).
struct Liquid {
    // The signatures are written out by hand and have to match the C interface, as dlsym cannot
    // check them. std::complex<float> has the same layout as C's float complex, so cf arrays can
    // be passed directly.
    void *lib = nullptr;
    void *(*fftfilt_cccf_create)(cf *, unsigned, unsigned) = nullptr;
    int (*fftfilt_cccf_execute)(void *, cf *, cf *) = nullptr;
    void *(*firfilt_cccf_create)(cf *, unsigned) = nullptr;
    int (*firfilt_cccf_execute_block)(void *, cf *, unsigned, cf *) = nullptr;
    void *(*nco_crcf_create)(int) = nullptr;
    int (*nco_crcf_set_frequency)(void *, float) = nullptr;
    int (*nco_crcf_mix_block_down)(void *, cf *, cf *, unsigned) = nullptr;
    void *(*firdecim_crcf_create_kaiser)(unsigned, unsigned, float) = nullptr;
    int (*firdecim_crcf_execute_block)(void *, cf *, unsigned, cf *) = nullptr;
    void *(*msresamp_crcf_create)(float, float) = nullptr;
    int (*msresamp_crcf_execute)(void *, cf *, unsigned, cf *, unsigned *) = nullptr;
    void *(*freqdem_create)(float) = nullptr;
    int (*freqdem_demodulate_block)(void *, cf *, unsigned, float *) = nullptr;

    // Tries the versioned runtime name first and then the plain name that development packages
    // install. The result is true only if every entry point was found, so a partly matching
    // library counts as absent.
    bool Load() {
        lib = dlopen("libliquid.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) lib = dlopen("libliquid.so", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return false;
        bool ok = true;
        // Takes the type for the cast from the member it fills, so adding a function needs one
        // field and one get line. Once a lookup has failed, ok stays false.
        auto get = [&](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            ok = ok && fn != nullptr;
        };
        get(fftfilt_cccf_create, "fftfilt_cccf_create");
        get(fftfilt_cccf_execute, "fftfilt_cccf_execute");
        get(firfilt_cccf_create, "firfilt_cccf_create");
        get(firfilt_cccf_execute_block, "firfilt_cccf_execute_block");
        get(nco_crcf_create, "nco_crcf_create");
        get(nco_crcf_set_frequency, "nco_crcf_set_frequency");
        get(nco_crcf_mix_block_down, "nco_crcf_mix_block_down");
        get(firdecim_crcf_create_kaiser, "firdecim_crcf_create_kaiser");
        get(firdecim_crcf_execute_block, "firdecim_crcf_execute_block");
        get(msresamp_crcf_create, "msresamp_crcf_create");
        get(msresamp_crcf_execute, "msresamp_crcf_execute");
        get(freqdem_create, "freqdem_create");
        get(freqdem_demodulate_block, "freqdem_demodulate_block");
        return ok;
    }
};

// Input samples per second of `work`, which processes `samples` inputs per call:
// the best of eight windows of 50 ms, so that other load on the machine during
// one window does not decide the figure.
double Rate(long samples, const std::function<void()> &work) {
    using clock = std::chrono::steady_clock;
    // An untimed first call, so that page faults and cold caches do not fall into the first
    // window.
    work();  // warm up
    double best = 0;
    for (int window = 0; window < 8; ++window) {
        long done = 0;
        const auto start = clock::now();
        double elapsed = 0;
        // The clock is read after each call, and a window ends with the call that passes 50 ms.
        // The overshoot counts on both sides: three calls of 32768 samples at 20 ms each give
        // 98304 samples in 0.06 s, about 1.64 MS/s.
        while (elapsed < 0.05) {
            work();
            done += samples;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        }
        best = std::max(best, done / elapsed);
    }
    return best;
}

// A zero in theirs means that nothing was measured, and then the peer's column and the ratio are
// left out.
void Row(const char *name, double ours, double theirs) {
    if (theirs > 0)
        std::printf("%-44s %9.2f MS/s   liquid-dsp %9.2f MS/s   ratio %5.2f\n", name, ours * 1e-6, theirs * 1e-6,
                    ours / theirs);
    else
        std::printf("%-44s %9.2f MS/s\n", name, ours * 1e-6);
}

// A linear congruential generator with a fixed seed. The top 53 bits divided by 2^53 give [0, 1),
// which is then shifted and scaled to [-10000, 10000). The result holds pairs of values, so its
// length is twice the argument.
std::vector<double> Noise(size_t pairs) {
    std::vector<double> v(2 * pairs);
    uint64_t s = 1;
    for (auto &x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 20000;
    }
    return v;
}

// Packs each pair into one complex float, so liquid-dsp gets the same signal in its own format.
std::vector<cf> ToFloat(const std::vector<double> &v) {
    std::vector<cf> f(v.size() / 2);
    for (size_t i = 0; i < f.size(); ++i) f[i] = cf(static_cast<float>(v[2 * i]), static_cast<float>(v[2 * i + 1]));
    return f;
}

}  // namespace

int main() {
    Liquid lq;
    const bool haveLiquid = lq.Load();
    if (!haveLiquid) std::printf("liquid-dsp not found: our figures only\n");
    // Complex samples per call, shared by all sections. It is a multiple of 1024 for the block
    // filters and can be halved six times without a remainder.
    const int block = 32768;
    auto input = Noise(block);
    auto inputF = ToFloat(input);

    // ---- fast FIR, 1025 complex taps -------------------------------------
    {
        FASTFIR_UNIT *f = FastFirUnit_Init();
        FastFirUnit_SetupParametersFLoCut(f, -3000, 1000, 0, 48000);
        std::vector<double> out(2 * (block + 1024));
        double ours = Rate(block, [&] { FastFirUnit_ProcessDataInLength(f, block, input.data(), out.data()); });
        double fft = 0, direct = 0;
        if (haveLiquid) {
            // The tap values are arbitrary: the run time depends on the number of taps, not on the
            // response.
            std::vector<cf> h(1025, cf(0.001f, 0.0005f)), y(block);
            void *q = lq.fftfilt_cccf_create(h.data(), 1025, 1024);
            fft = Rate(block, [&] {
                // The filter object was created for blocks of 1024, so one pass over the input
                // takes 32 calls.
                for (int i = 0; i < block; i += 1024) lq.fftfilt_cccf_execute(q, inputF.data() + i, y.data() + i);
            });
            void *d = lq.firfilt_cccf_create(h.data(), 1025);
            // Direct convolution costs 1025 multiplications per sample, so a call handles just
            // 4096 samples. Rate is told the same number, which keeps the figures comparable.
            direct = Rate(4096, [&] { lq.firfilt_cccf_execute_block(d, inputF.data(), 4096, y.data()); });
        }
        Row("fast FIR 1025 taps vs fftfilt_cccf", ours, fft);
        Row("fast FIR 1025 taps vs firfilt_cccf (direct)", ours, direct);
        dsp2::DestroyFastFir(f);
    }

    // ---- downconverter, 2 MHz to the 10 kHz channel (31,250 Hz) ----------
    {
        DOWNCONVERTER_UNIT *d = DownconverterUnit_Init();
        DownconverterUnit_SetDataRate(d, 2e6, 10000);
        DownconverterUnit_SetFrequency(d, 123456);
        std::vector<double> work(input.size()), out(input.size());
        double ours = Rate(block, [&] {
            // The downconverter gets a copy, so that the shared input reaches the later sections
            // unchanged. The time for the copy is included in our figure.
            std::memcpy(work.data(), input.data(), sizeof(double) * input.size());
            DownconverterUnit_ProcessDataLength(d, block, work.data(), out.data());
        });
        double cascade = 0, ms = 0;
        if (haveLiquid) {
            // NCO and six decimate-by-2 Kaiser stages of 25 taps (our chain: 11, 11, 11, 15, 23, 51 taps).
            void *nco = lq.nco_crcf_create(0);
            // The oscillator wants radians per sample: 2 pi * 123456 / 2e6 is about 0.388.
            lq.nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * 123456 / 2e6));
            std::vector<void *> stages;
            // Six halvings divide the rate by 64, from 2 MHz to 31,250 Hz. The 6 is the filter's
            // half-length in output samples, which gives 2 * 2 * 6 + 1 = 25 taps.
            for (int s = 0; s < 6; ++s) stages.push_back(lq.firdecim_crcf_create_kaiser(2, 6, 60.0f));
            std::vector<cf> a(block), b(block);
            cascade = Rate(block, [&] {
                lq.nco_crcf_mix_block_down(nco, inputF.data(), a.data(), block);
                unsigned n = block;
                for (void *s : stages) {
                    // The count passed is the number of outputs, so n / 2 results consume n
                    // inputs. Over the six stages n falls from 32768 to 512.
                    lq.firdecim_crcf_execute_block(s, a.data(), n / 2, b.data());
                    n /= 2;
                    // Makes the output of this stage the input of the next. The two vectors are
                    // equally long, so it does not matter which one the next call starts with.
                    std::swap(a, b);
                }
            });
            // NCO and the multi-stage resampler to 48 kHz.
            void *rs = lq.msresamp_crcf_create(48000.0f / 2e6f, 60.0f);
            // The rate argument is 0.024, so a block of 32768 shrinks to roughly 786 samples. The
            // count comes back through ny.
            ms = Rate(block, [&] {
                lq.nco_crcf_mix_block_down(nco, inputF.data(), a.data(), block);
                unsigned ny = 0;
                lq.msresamp_crcf_execute(rs, a.data(), block, b.data(), &ny);
            });
        }
        Row("downconverter 2 MHz vs nco + firdecim x6", ours, cascade);
        Row("downconverter 2 MHz vs nco + msresamp 48 kHz", ours, ms);
        dsp2::DestroyDownconverter(d);
    }

    // ---- demodulator per mode, at 2 MS/s and 100 kS/s --------------------
    struct ModeRow {
        const char *name;
        int mode;
        double filter;
    } modes[] = {{"AM", DEMOD_AM, 5000}, {"SAM", DEMOD_SAM, 5000}, {"FM", DEMOD_FM, 10000},
                 {"WFM", DEMOD_WFM, 100000}, {"USB", DEMOD_USB, 2400}};
    for (double rate : {2e6, 100000.0}) {
        for (const ModeRow &m : modes) {
            // The WFM filter of 100 kHz is as wide as the whole lower input rate, so this mode
            // runs at 2 MS/s only.
            if (m.mode == DEMOD_WFM && rate < 1e6) continue;
            DEMODULATOR_UNIT *u = DemodulatorUnit_Init();
            DemodulatorUnit_SetInputSampleRate(u, rate, m.filter);
            DemodulatorUnit_SetNCO(u, 12345);
            // Called after the input rate and the oscillator are set. The returned audio rate goes
            // into the printed label.
            const double audioRate = DemodulatorUnit_SetDemodMode(u, m.mode, m.filter, 0, m.filter);
            std::vector<int16_t> audio(block + DEMOD_AUDIO_OUT_SLACK);
            double ours = Rate(block, [&] { DemodulatorUnit_ProcessData(u, input.data(), block, audio.data()); });
            double theirs = 0;
            if (haveLiquid) {
                // nco -> msresamp to the same channel rate -> fftfilt 1025 taps -> detector.
                const double chanRate = u->iqRate;
                void *nco = lq.nco_crcf_create(0);
                lq.nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * 12345 / rate));
                // Without a rate reduction there is no resampler, and the null pointer makes the
                // loop below copy the block instead.
                void *rs = chanRate < rate ? lq.msresamp_crcf_create(static_cast<float>(chanRate / rate), 60.0f)
                                           : nullptr;
                std::vector<cf> h(1025, cf(0.001f, 0.0f)), a(block), b(block + 64);
                void *bp = lq.fftfilt_cccf_create(h.data(), 1025, 1024);
                void *fd = lq.freqdem_create(0.5f);
                std::vector<float> demod(block + 64);
                unsigned pending = 0;
                theirs = Rate(block, [&] {
                    lq.nco_crcf_mix_block_down(nco, inputF.data(), a.data(), block);
                    unsigned ny = block;
                    if (rs != nullptr) lq.msresamp_crcf_execute(rs, a.data(), block, b.data(), &ny);
                    else std::memcpy(b.data(), a.data(), sizeof(cf) * block);
                    // whole 1024-blocks through the band-pass, as ours
                    pending += ny;
                    const unsigned whole = (ny / 1024) * 1024;
                    for (unsigned i = 0; i < whole; i += 1024) lq.fftfilt_cccf_execute(bp, b.data() + i, b.data() + i);
                    // The detector follows the mode: a frequency discriminator for FM and WFM, the
                    // imaginary part for USB, and the magnitude for AM and SAM.
                    if (m.mode == DEMOD_FM || m.mode == DEMOD_WFM) {
                        lq.freqdem_demodulate_block(fd, b.data(), ny, demod.data());
                    } else if (m.mode == DEMOD_USB) {
                        for (unsigned i = 0; i < ny; ++i) demod[i] = b[i].imag();
                    } else {
                        for (unsigned i = 0; i < ny; ++i) demod[i] = std::abs(b[i]);
                    }
                });
            }
            char name[96];
            std::snprintf(name, sizeof name, "demodulator %-3s %7.0f kS/s (audio %6.0f Hz)", m.name, rate / 1000,
                          audioRate);
            Row(name, ours, theirs);
            // How many times faster than the incoming signal we run: 50 MS/s on a 2 MS/s input
            // prints 25.0.
            std::printf("    real-time factor %.1f\n", ours / rate);
            dsp2::DestroyDemodulator(u);
        }
    }
    return 0;
}
