// DSP toolkit benchmarks: the FFT (transform and display path) beside FFTW and
// kissfft, and the fractional resampler beside libsamplerate and soxr, each
// converter's measured SNR on a test sine printed beside its speed.
//
// The peers are loaded at run time (dlopen) so that the library's build needs none
// of them; a peer that is not installed is skipped with a note. Debian packages:
// libfftw3-double3 / libfftw3-single3, libsamplerate0, libsoxr0.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <kiss_fft.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "tarvik_dsp.h"

namespace {

// ---- peers, as their libraries declare them ------------------------------------------

struct Fftw {
    // Data, plans and buffers all travel as void *, so this one struct can hold either the double
    // or the float build of FFTW. Nothing checks the element type: the caller must pair each
    // instance with arrays of the matching precision.
    void *(*malloc_)(size_t) = nullptr;
    void (*free_)(void *) = nullptr;
    void *(*plan)(int, void *, void *, int, unsigned) = nullptr;
    void (*execute)(void *) = nullptr;
    void (*destroy)(void *) = nullptr;
    // Builds each symbol from prefix and name, so "fftwf_" and "malloc" look up fftwf_malloc. The
    // result is true when all five entry points were found, and main registers the FFTW rows on
    // that condition alone. The library handle is not closed, which keeps the stored pointers
    // valid until the process ends.
    bool Load(const char *lib, const char *prefix) {
        void *h = dlopen(lib, RTLD_NOW);
        if (!h) return false;
        auto sym = [&](const char *name) { return dlsym(h, (std::string(prefix) + name).c_str()); };
        malloc_ = reinterpret_cast<decltype(malloc_)>(sym("malloc"));
        free_ = reinterpret_cast<decltype(free_)>(sym("free"));
        plan = reinterpret_cast<decltype(plan)>(sym("plan_dft_1d"));
        execute = reinterpret_cast<decltype(execute)>(sym("execute"));
        destroy = reinterpret_cast<decltype(destroy)>(sym("destroy_plan"));
        return malloc_ && free_ && plan && execute && destroy;
    }
};
// These two values go straight to FFTW's planner: the sign of the exponent for a forward
// transform, and the flag that makes it time several strategies before it picks one. Planning with
// that flag overwrites the arrays, so the benchmarks below plan first and fill in data afterwards.
constexpr int kFftwForward = -1;
constexpr unsigned kFftwMeasure = 0;

// The library reads and writes this struct through a pointer, so the order and types of the fields
// have to stay exactly as they are. RunSrc fills in the inputs and reads back input_frames_used
// and output_frames_gen.
struct SrcData {  // libsamplerate's SRC_DATA
    const float *data_in;
    float *data_out;
    long input_frames, output_frames;
    long input_frames_used, output_frames_gen;
    int end_of_input;
    double src_ratio;
};
struct Samplerate {
    // The arguments are the converter type, the channel count and a place for an error code. The
    // returned state is handed to process and finally to destroy.
    void *(*create)(int, int, int *) = nullptr;
    int (*process)(void *, SrcData *) = nullptr;
    void *(*destroy)(void *) = nullptr;
    bool Load() {
        void *h = dlopen("libsamplerate.so.0", RTLD_NOW);
        if (!h) return false;
        create = reinterpret_cast<decltype(create)>(dlsym(h, "src_new"));
        process = reinterpret_cast<decltype(process)>(dlsym(h, "src_process"));
        destroy = reinterpret_cast<decltype(destroy)>(dlsym(h, "src_delete"));
        return create && process && destroy;
    }
};
// Converter types for src_new. They reach RunSrc through the param field of Converter.
constexpr int kSrcSincFastest = 2, kSrcSincMedium = 1;

// Returned by value from soxr_quality_spec and passed on by pointer to soxr_create, so its size
// and field order are part of the binary interface and must not change.
struct SoxrQuality {  // soxr_quality_spec_t
    double precision, phase_response, passband_end, stopband_begin;
    void *e;
    unsigned long flags;
};
// Loaded in the same way as Samplerate: one missing symbol makes Load return false, and then no
// soxr row is registered.
struct Soxr {
    void *(*create)(double, double, unsigned, const char **, const void *, const SoxrQuality *, const void *) = nullptr;
    const char *(*process)(void *, const void *, size_t, size_t *, void *, size_t, size_t *) = nullptr;
    void (*destroy)(void *) = nullptr;
    SoxrQuality (*quality)(unsigned long, unsigned long) = nullptr;
    bool Load() {
        void *h = dlopen("libsoxr.so.0", RTLD_NOW);
        if (!h) return false;
        create = reinterpret_cast<decltype(create)>(dlsym(h, "soxr_create"));
        process = reinterpret_cast<decltype(process)>(dlsym(h, "soxr_process"));
        destroy = reinterpret_cast<decltype(destroy)>(dlsym(h, "soxr_delete"));
        quality = reinterpret_cast<decltype(quality)>(dlsym(h, "soxr_quality_spec"));
        return create && process && destroy && quality;
    }
};
// Quality recipes for soxr_quality_spec, from low to high. The closing table of main compares
// against the medium one.
constexpr unsigned long kSoxrLq = 1, kSoxrMq = 2, kSoxrHq = 4;

// main fills these before it registers anything. The benchmark bodies call through the pointers
// without a check, so a peer's benchmark may be registered only when its gHave flag is true.
Fftw gFftw, gFftwf;
Samplerate gSrc;
Soxr gSoxr;
bool gHaveFftw, gHaveFftwf, gHaveSrc, gHaveSoxr;

// A xorshift generator with a fixed seed, so calls with the same n return the same values and the
// contestants transform the same data. The seed must not be zero, because xorshift never leaves
// that state.
std::vector<double> Noise(size_t n) {
    std::vector<double> v(n);
    uint64_t s = 88172645463325252ull;
    for (auto &x : v) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        // Maps the low 16 bits onto [-1, 1): 0 gives -1.0, 32768 gives 0.0 and 65535 gives about
        // 0.99997.
        x = static_cast<double>(s % 65536) / 32768.0 - 1.0;
    }
    return v;
}

// ---- FFT ----------------------------------------------------------------------------

// The transformed array of every contestant aligned as FFTW's allocator aligns its
// own: glibc's copy into an array 16 bytes after its source (two vectors made one
// after the other) runs several times slower on this processor, which is no part of
// any transform.
template <class T>
struct Aligned {
    T *p;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 64
    // bytes: five doubles take 40 bytes and get 64. The memory starts out uninitialised and no
    // constructors run, so T has to be a plain type that memcpy can fill.
    explicit Aligned(size_t n) : p(static_cast<T *>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64))) {}
    ~Aligned() { std::free(p); }
    T *data() { return p; }
};

void FftOurs(benchmark::State &st) {  // the transform FftUnit_FwdFFT runs, without its log-power refresh
    // n counts complex points. The arrays hold them as interleaved real and imaginary parts, which
    // is why their length is 2 * n.
    const int n = static_cast<int>(st.range(0));
    auto src = Noise(2 * n);
    Aligned<double> a(2 * n);
    for (auto _ : st) {  // every contestant copies its input in first, then transforms in place
        std::memcpy(a.data(), src.data(), sizeof(double) * 2 * n);
        tarvik::dsp::FastComplexFft(n, a.data(), true);
        // Makes the compiler treat the result as used, so it cannot drop the transform as dead
        // work.
        benchmark::DoNotOptimize(a.data());
    }
    // The reported items are complex points, so the per-second figures of different sizes can be
    // compared directly.
    st.SetItemsProcessed(st.iterations() * n);
}

// Bit reversal and the in-place radix-4 butterflies (what the fast FIR and the
// decoders' own transforms run).
void FftOursButterflies(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    std::vector<double> w(n / 2);
    std::vector<int32_t> ip(2 + 512);
    // The tables are made once, outside the timed loop, just as FFTW's plan is made outside its
    // own. The timing therefore covers bit reversal and butterflies, not the trigonometry.
    tarvik::dsp::MakeTwiddles(n / 2, ip.data(), w.data());
    auto src = Noise(2 * n);
    Aligned<double> a(2 * n);
    for (auto _ : st) {  // every contestant copies its input in first, then transforms in place
        std::memcpy(a.data(), src.data(), sizeof(double) * 2 * n);
        // Bit reversal gets the integer table from its third entry on and must run before the
        // butterflies, which expect the reordered data. Both take the length in doubles, 2 * n,
        // not in complex points.
        tarvik::dsp::BitReverse(2 * n, ip.data() + 2, a.data());
        tarvik::dsp::ForwardButterflies(2 * n, a.data(), w.data());
        benchmark::DoNotOptimize(a.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void FftOursFwdFFT(benchmark::State &st) {  // FftUnit_FwdFFT itself: transform + count + log powers
    const int n = static_cast<int>(st.range(0));
    FFT_UNIT *u = FftUnit_Init();
    // Setting up the size stays outside the timed loop. What this row costs beyond fft/ours_double
    // is the price of the extra work done around the bare transform.
    FftUnit_SetFFTParamsSize(u, n, 0, 0.0, 48000);
    auto src = Noise(2 * n);
    Aligned<double> a(2 * n);
    for (auto _ : st) {
        std::memcpy(a.data(), src.data(), sizeof(double) * 2 * n);
        FftUnit_FwdFFT(u, a.data());
        benchmark::DoNotOptimize(a.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
    FftUnit_Destroy(u);
}

// The float counterpart of FftOursButterflies: the same three calls, chosen by the type of the
// arrays. The noise is generated in double and narrowed before timing starts, so the signal
// matches the double rows up to rounding.
void FftOursSingle(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    std::vector<float> w(n / 2);
    std::vector<int32_t> ip(2 + 512);
    tarvik::dsp::MakeTwiddles(n / 2, ip.data(), w.data());
    auto d = Noise(2 * n);
    std::vector<float> src(d.begin(), d.end());
    Aligned<float> a(2 * n);
    for (auto _ : st) {
        std::memcpy(a.data(), src.data(), sizeof(float) * 2 * n);
        tarvik::dsp::BitReverse(2 * n, ip.data() + 2, a.data());
        tarvik::dsp::ForwardButterflies(2 * n, a.data(), w.data());
        benchmark::DoNotOptimize(a.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void FftFftw(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    // FFTW's own allocator provides the alignment its SIMD code wants. Memory from it has to go
    // back through the free_ of the same library instance.
    double *a = static_cast<double *>(gFftw.malloc_(sizeof(double) * 2 * n));
    // The plan is tied to this array, and measuring overwrites it. The memcpy inside the loop
    // supplies the real input for each pass.
    void *plan = gFftw.plan(n, a, a, kFftwForward, kFftwMeasure);  // in place, as ours
    auto src = Noise(2 * n);
    for (auto _ : st) {
        std::memcpy(a, src.data(), sizeof(double) * 2 * n);
        gFftw.execute(plan);
        benchmark::DoNotOptimize(a);
    }
    st.SetItemsProcessed(st.iterations() * n);
    gFftw.destroy(plan);
    gFftw.free_(a);
}

// The same procedure as FftFftw on the single-precision library. Allocation, plan, execution and
// release all go through gFftwf, since objects of the two builds cannot be mixed.
void FftFftwFloat(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    float *a = static_cast<float *>(gFftwf.malloc_(sizeof(float) * 2 * n));
    void *plan = gFftwf.plan(n, a, a, kFftwForward, kFftwMeasure);
    auto d = Noise(2 * n);
    std::vector<float> src(d.begin(), d.end());
    for (auto _ : st) {
        std::memcpy(a, src.data(), sizeof(float) * 2 * n);
        gFftwf.execute(plan);
        benchmark::DoNotOptimize(a);
    }
    st.SetItemsProcessed(st.iterations() * n);
    gFftwf.destroy(plan);
    gFftwf.free_(a);
}

void FftKiss(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    // The zero selects the forward direction, and the null pointers let kissfft allocate its own
    // state, which kiss_fft_free releases at the end.
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> src(n), out(n);
    Aligned<kiss_fft_cpx> in(n);
    auto d = Noise(2 * n);
    for (int i = 0; i < n; ++i) src[i].r = static_cast<float>(d[2 * i]), src[i].i = static_cast<float>(d[2 * i + 1]);
    for (auto _ : st) {
        std::memcpy(in.data(), src.data(), sizeof(kiss_fft_cpx) * n);
        // Input and output are separate arrays here, because kissfft goes through a temporary
        // buffer when both are the same.
        kiss_fft(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
    kiss_fft_free(cfg);
}

// The whole display path: window, transform, squared magnitudes, logarithm.
void DisplayOurs(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    FFT_UNIT *u = FftUnit_Init();
    FftUnit_SetFFTParamsSize(u, n, 0, 0.0, 48000);
    auto iq = Noise(2 * n);
    // Raises the noise from [-1, 1) to [-16000, 16000), about half the range of 16-bit samples.
    for (auto &v : iq) v *= 16000;
    for (auto _ : st) benchmark::DoNotOptimize(FftUnit_PutInDisplayFFT(u, n, iq.data()));
    st.SetItemsProcessed(st.iterations() * n);
    FftUnit_Destroy(u);
}

void DisplayFftw(benchmark::State &st) {  // the same steps around FFTW
    const int n = static_cast<int>(st.range(0));
    double *in = static_cast<double *>(gFftw.malloc_(sizeof(double) * 2 * n));
    double *out = static_cast<double *>(gFftw.malloc_(sizeof(double) * 2 * n));
    void *plan = gFftw.plan(n, in, out, kFftwForward, kFftwMeasure);
    auto iq = Noise(2 * n);
    // A flat window of 0.5 is enough for timing: the multiplications cost the same whatever the
    // coefficients are.
    std::vector<double> w(n, 0.5), ps(n);
    for (auto _ : st) {
        // Windows the samples and swaps the two parts of each pair on the way, so the second value
        // of a pair becomes the real part.
        for (int i = 0; i < n; ++i) in[2 * i] = iq[2 * i + 1] * w[i], in[2 * i + 1] = iq[2 * i] * w[i];
        gFftw.execute(plan);
        // Rotates the spectrum by half its length so that zero frequency lands in the middle: for
        // n = 1024, bin 0 goes to 512, bin 512 to 0 and bin 1023 to 511. The 1e-7 keeps the
        // logarithm finite for an empty bin.
        for (int k = 0; k < n; ++k)
            ps[(k + n / 2) % n] = std::log10(out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1] + 1e-7) - 15;
        benchmark::DoNotOptimize(ps.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
    gFftw.destroy(plan);
    gFftw.free_(in);
    gFftw.free_(out);
}

// ---- resampler ----------------------------------------------------------------------

constexpr int kBlock = 4096;

// SNR (dB) of a resampled sine: the least-squares fit of a sine and a cosine at the
// known frequency is the signal, the rest is noise and distortion. Edges are skipped.
double SineSnr(const std::vector<float> &y, double freq, double rate) {
    // Leaves out a tenth at either end, where a filter is still filling up or running out. For
    // 22050 samples that is 2205 at each end.
    const size_t skip = y.size() / 10;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t k = skip; k < y.size() - skip; ++k) {
        double s = std::sin(2 * M_PI * freq * k / rate), c = std::cos(2 * M_PI * freq * k / rate);
        ss += s * s, cc += c * c, sc += s * c, ys += y[k] * s, yc += y[k] * c;
    }
    // Solves the two normal equations a*ss + b*sc = ys and a*sc + b*cc = yc by Cramer's rule.
    // Since a and b together take up any gain and phase, a converter's delay or level error does
    // not count as noise.
    double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double sig = 0, err = 0;
    for (size_t k = skip; k < y.size() - skip; ++k) {
        double fit = a * std::sin(2 * M_PI * freq * k / rate) + b * std::cos(2 * M_PI * freq * k / rate);
        sig += fit * fit;
        err += (y[k] - fit) * (y[k] - fit);
    }
    // A ratio of energies, hence the factor 10: a residue 1e10 times weaker than the fit gives 100
    // dB.
    return 10 * std::log10(sig / err);
}

// The 1000 Hz here must agree with the frequency Resample passes to SineSnr, otherwise the fit
// misses the tone and the SNR collapses. The amplitude of 0.5 leaves headroom for filter
// overshoot.
std::vector<float> TestSine(double rate, double seconds) {
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * n / rate));
    return x;
}

std::vector<float> RunOurs(const std::vector<float> &in, double from, double to) {
    RESAMPLER_UNIT *u = FractionalResamplerUnit_Init(kBlock);
    // Output room for one full block plus a few samples of margin: 4096 samples from 48000 to
    // 44100 give 3763, so the buffer holds 3767.
    std::vector<double> block(kBlock), out(static_cast<size_t>(kBlock * to / from) + 4);
    std::vector<float> y;
    for (size_t at = 0; at < in.size(); at += kBlock) {
        int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - at));
        // This unit takes doubles, so the widening from float is part of our measured time. The
        // last block is usually short: 24000 samples make five blocks of 4096 and one of 3520.
        for (int k = 0; k < n; ++k) block[k] = in[at + k];
        // The last argument is input rate over output rate, the inverse of the ratio libsamplerate
        // takes. The return value is the number of samples written, which varies from block to
        // block.
        int m = FractionalResamplerUnit_ResampleRealLength(u, n, block.data(), out.data(), from / to);
        y.insert(y.end(), out.begin(), out.begin() + m);
    }
    // The unit's own memory is released first, while u is still valid, and then the struct itself.
    FractionalResamplerUnit_FreeMemory(u);
    std::free(u);
    return y;
}

std::vector<float> RunSrc(const std::vector<float> &in, double from, double to, int type) {
    int err = 0;
    void *s = gSrc.create(type, 1, &err);
    std::vector<float> out(static_cast<size_t>(kBlock * to / from) + 64), y;
    // There is no step in the loop header: the position advances by what the converter reports as
    // consumed, which may be less than what was offered.
    for (size_t at = 0; at < in.size();) {
        // Zeroing the struct leaves end_of_input at 0, so the converter treats every block as part
        // of a longer stream and does not flush its tail.
        SrcData d{};
        d.data_in = in.data() + at;
        d.input_frames = static_cast<long>(std::min<size_t>(kBlock, in.size() - at));
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size());
        d.src_ratio = to / from;
        gSrc.process(s, &d);
        y.insert(y.end(), out.begin(), out.begin() + d.output_frames_gen);
        at += d.input_frames_used;
        // Without this exit, a call that neither consumes nor produces anything would repeat
        // forever.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
    gSrc.destroy(s);
    return y;
}

std::vector<float> RunSoxr(const std::vector<float> &in, double from, double to, unsigned long recipe) {
    const char *err = nullptr;
    SoxrQuality q = gSoxr.quality(recipe, 0);
    // soxr takes the two rates rather than a ratio. The null arguments select the library's
    // defaults, which mean interleaved 32-bit float samples and so fit the vectors used here.
    void *s = gSoxr.create(from, to, 1, &err, nullptr, &q, nullptr);
    std::vector<float> out(static_cast<size_t>(kBlock * to / from) + 64), y;
    for (size_t at = 0; at < in.size();) {
        size_t n = std::min<size_t>(kBlock, in.size() - at), used = 0, made = 0;
        // Reports separately how much input was taken and how much output was made. Either may be
        // zero in a single call, so the loop ends early only when both are.
        gSoxr.process(s, in.data() + at, n, &used, out.data(), out.size(), &made);
        y.insert(y.end(), out.begin(), out.begin() + made);
        at += used;
        if (used == 0 && made == 0) break;
    }
    gSoxr.destroy(s);
    return y;
}

// Gives the converters one signature, so that registration and report can loop over them. The name
// becomes the last part of the benchmark name and is also the key for the lookup in the report;
// param carries the converter type or recipe, and Ours ignores it.
struct Converter {
    std::string name;
    std::vector<float> (*run)(const std::vector<float> &, double, double, long);
    long param;
};
std::vector<float> Ours(const std::vector<float> &in, double f, double t, long) { return RunOurs(in, f, t); }
std::vector<float> Src(const std::vector<float> &in, double f, double t, long p) {
    return RunSrc(in, f, t, static_cast<int>(p));
}
std::vector<float> Sox(const std::vector<float> &in, double f, double t, long p) {
    return RunSoxr(in, f, t, static_cast<unsigned long>(p));
}

std::map<std::string, double> gSnr;

void Resample(benchmark::State &st, Converter c, double from, double to) {
    auto in = TestSine(from, 0.5);
    size_t outputs = 0;
    std::vector<float> y;
    for (auto _ : st) {
        // Creating and destroying the converter is part of each timed run. The last output is kept
        // for the SNR, which is computed after the loop and so does not count as conversion time.
        y = c.run(in, from, to, c.param);
        outputs += y.size();
    }
    double snr = SineSnr(y, 1000.0, to);
    // Collect looks this counter up by the same string.
    st.counters["SNR_dB"] = snr;
    // Items are output samples here, summed over all iterations.
    st.SetItemsProcessed(static_cast<int64_t>(outputs));
}

// ---- report: times by name, then the ratios ------------------------------------------

// Each benchmark's time is the least CPU time of its repetitions
// (--benchmark_repetitions=N): on a shared machine the other load only ever adds time.
class Collect : public benchmark::ConsoleReporter {
public:
    // Keyed by full run name, such as "fft/ours_double/1024". Despite the name, a value is in the
    // unit its benchmark was registered with: nanoseconds for the FFT rows, milliseconds for the
    // resampler rows.
    std::map<std::string, double> ns;
    std::map<std::string, double> snr;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            // With repetitions the library also reports mean, median and deviation as runs of
            // their own. They must not compete for the minimum.
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.run_name.str();
            const double t = r.GetAdjustedCPUTime();
            // Written as a negation so that NaN is rejected as well.
            if (!(t > 0)) continue;  // a repetition with no time measured
            auto at = ns.find(name);
            if (at == ns.end() || t < at->second) ns[name] = t;
            auto it = r.counters.find("SNR_dB");
            if (it != r.counters.end()) snr[name] = it->second;
        }
        // Hands the runs on to the base class, so the usual console table still appears.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    gHaveFftw = gFftw.Load("libfftw3.so.3", "fftw_");
    gHaveFftwf = gFftwf.Load("libfftw3f.so.3", "fftwf_");
    gHaveSrc = gSrc.Load();
    gHaveSoxr = gSoxr.Load();
    if (!gHaveFftw) std::printf("note: FFTW (libfftw3-double3) not found, its rows are left out\n");
    if (!gHaveFftwf) std::printf("note: FFTW float (libfftw3-single3) not found, its rows are left out\n");
    if (!gHaveSrc) std::printf("note: libsamplerate0 not found, its rows are left out\n");
    if (!gHaveSoxr) std::printf("note: libsoxr0 not found, its rows are left out\n");

    const std::vector<int64_t> sizes = {1024, 4096, 16384, 65536};
    for (int64_t n : sizes) {
        benchmark::RegisterBenchmark("fft/ours_double", FftOurs)->Arg(n);
        benchmark::RegisterBenchmark("fft/ours_double_butterflies", FftOursButterflies)->Arg(n);
        benchmark::RegisterBenchmark("fft/ours_FwdFFT_with_log_powers", FftOursFwdFFT)->Arg(n);
        // A row left out here has no entry in the collected times, and the report reads it as 0.
        if (gHaveFftw) benchmark::RegisterBenchmark("fft/fftw_double_measure", FftFftw)->Arg(n);
        benchmark::RegisterBenchmark("fft/ours_float", FftOursSingle)->Arg(n);
        if (gHaveFftwf) benchmark::RegisterBenchmark("fft/fftw_float_measure", FftFftwFloat)->Arg(n);
        benchmark::RegisterBenchmark("fft/kissfft_float", FftKiss)->Arg(n);
        benchmark::RegisterBenchmark("display/ours_PutInDisplayFFT", DisplayOurs)->Arg(n);
        if (gHaveFftw) benchmark::RegisterBenchmark("display/same_steps_on_fftw", DisplayFftw)->Arg(n);
    }
    // Ours has to stay first in the list: the report loop takes its time as the reference for the
    // converters that follow.
    std::vector<Converter> converters = {{"ours", Ours, 0}};
    if (gHaveSrc) {
        converters.push_back({"libsamplerate_SINC_FASTEST", Src, kSrcSincFastest});
        converters.push_back({"libsamplerate_SINC_MEDIUM", Src, kSrcSincMedium});
    }
    if (gHaveSoxr) {
        converters.push_back({"soxr_LQ", Sox, static_cast<long>(kSoxrLq)});
        converters.push_back({"soxr_MQ", Sox, static_cast<long>(kSoxrMq)});
        converters.push_back({"soxr_HQ", Sox, static_cast<long>(kSoxrHq)});
    }
    // The pairs the decoders and the recording path convert.
    const std::pair<double, double> rates[] = {{48000, 44100}, {11025, 44100}, {44100, 48000}, {8000, 44100},
                                               {12500, 44100}, {12500, 48000}, {11025, 48000}, {8000, 48000},
                                               {44100, 80000}};
    for (const auto &r : rates)
        for (const auto &c : converters) {
            std::string name = "resample/" + std::to_string(int(r.first)) + "_to_" + std::to_string(int(r.second)) +
                               "/" + c.name;
            // The converter and the rates are bound to the benchmark as extra arguments. The
            // report depends on the millisecond unit when it works out samples per second.
            benchmark::RegisterBenchmark(name.c_str(), Resample, c, r.first, r.second)->Unit(benchmark::kMillisecond);
        }

    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    std::printf("\nFFT time relative to FFTW (double, FFTW_MEASURE); below 1.0 is faster\n");
    std::printf("%8s %14s %14s %22s %14s %14s\n", "N", "ours", "butterflies", "ours FwdFFT+log", "kissfft(f32)",
                "display path");
    for (int64_t n : sizes) {
        auto key = [&](const char *name) { return std::string(name) + "/" + std::to_string(n); };
        // Indexing the map with a missing key yields 0, so a size is skipped when FFTW is absent
        // or a command-line filter excluded its row.
        double f = rep.ns[key("fft/fftw_double_measure")];
        if (f <= 0) continue;
        // The first four ratios divide by FFTW's double transform, including the float kissfft;
        // the last divides by the display path built on FFTW. For example, 5000 ns against 4000 ns
        // prints 1.25.
        std::printf("%8lld %14.2f %14.2f %22.2f %14.2f %14.2f\n", static_cast<long long>(n),
                    rep.ns[key("fft/ours_double")] / f, rep.ns[key("fft/ours_double_butterflies")] / f,
                    rep.ns[key("fft/ours_FwdFFT_with_log_powers")] / f, rep.ns[key("fft/kissfft_float")] / f,
                    rep.ns[key("display/ours_PutInDisplayFFT")] / rep.ns[key("display/same_steps_on_fftw")]);
    }
    std::printf("\nResampler: output samples per second (millions) and SNR of a 1 kHz sine\n");
    for (const auto &r : rates) {
        std::string base = "resample/" + std::to_string(int(r.first)) + "_to_" + std::to_string(int(r.second)) + "/";
        std::printf("%s\n", base.c_str());
        double ours = 0;
        for (const auto &c : converters) {
            std::string k = base + c.name;
            double t = rep.ns[k];  // ms per run of 0.5 s of input
            double outputs = 0.5 * r.second;
            // From 48000 to 44100, half a second makes 22050 output samples; at 0.5 ms per run
            // that is 44.1 million per second. A missing time prints as 0.
            double msps = t > 0 ? outputs / (t * 1e-3) / 1e6 : 0;
            if (c.name == "ours") ours = t;
            std::printf("  %-28s %8.1f Msamples/s  SNR %6.1f dB  time vs ours %5.2f\n", c.name.c_str(), msps,
                        rep.snr[k], ours > 0 ? t / ours : 0.0);
        }
    }
    if (gHaveSoxr) {
        std::printf("\nResampler against soxr MQ: time ratio (above 1.0: ours is faster) and SNR\n");
        std::printf("%-16s %12s %12s %8s %10s %10s\n", "pair", "ours Ms/s", "soxr Ms/s", "ratio", "ours dB", "soxr dB");
        for (const auto &r : rates) {
            std::string base = "resample/" + std::to_string(int(r.first)) + "_to_" + std::to_string(int(r.second)) + "/";
            const double t = rep.ns[base + "ours"], q = rep.ns[base + "soxr_MQ"];
            // Both times are needed for a ratio, so a pair that was filtered out on either side
            // gets no line.
            if (t <= 0 || q <= 0) continue;
            const double outputs = 0.5 * r.second;
            // The ratio is soxr's time over ours, the other way round from the column in the table
            // above.
            std::printf("%6d->%-9d %12.1f %12.1f %8.2f %10.1f %10.1f\n", int(r.first), int(r.second),
                        outputs / (t * 1e-3) / 1e6, outputs / (q * 1e-3) / 1e6, q / t, rep.snr[base + "ours"],
                        rep.snr[base + "soxr_MQ"]);
        }
    }
    return 0;
}
