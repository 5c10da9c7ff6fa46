// The Morse front end's module state, its pass on the shared facsimile/Morse thread,
// the exported functions and the small signal helpers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "coding/morse_code.h"
#include "decoders/fax/fax_thread.h"
#include "decoders/morse/morse_internal.h"
#include "tarvik_frame.h"
#include "tarvik_morse.h"

namespace {

constexpr int kOutputValues = 32767;
constexpr int kSamplesPerPass = 22050;  // 0.5 s: 50 slices

// The front end's settings and state: written by the host's setters and the thread's
// passes, one at a time.
std::mutex gFront;
// Callers hold gFront while they use the reference; the front end itself takes no lock.
morse::FrontEnd &Front() {
    static morse::FrontEnd *f = new morse::FrontEnd;  // kept for the life of the library
    return *f;
}

// The values waiting for the host. The thread appends a pass's values and the host
// takes them under the same lock, so none is lost between the copy and the reset.
std::mutex gOut;
struct Output {
    std::unique_ptr<double[]> raw, denoised;
};
Output &Out() {  // made on first use and kept
    static Output *o = new Output;
    return *o;
}
int numdDemodMorseSamples = 0;

void Append(double raw, double tv) {
    // Once 32767 values wait, the count stays there and each new value overwrites the last slot,
    // so the oldest values survive until the host reads. The caller must hold gOut.
    const int at = std::min(numdDemodMorseSamples, kOutputValues - 1);
    Out().raw[static_cast<size_t>(at)] = raw;
    Out().denoised[static_cast<size_t>(at)] = tv;
    numdDemodMorseSamples = std::min(numdDemodMorseSamples + 1, kOutputValues);
}

int MorseSamplesPerPass() { return kSamplesPerPass; }
void MorsePass(const int16_t *x, int n) { MorseDemod(n, x); }

// A pending recording is taken in batches of 30 passes, 15 seconds of signal, with a 50 ms sleep
// after each; live passes sleep 100 ms.
const faxmorse::Worker kMorseWorker{"morse", MorseSamplesPerPass, MorsePass, nullptr, 30, 50, 100, false};

}  // namespace

namespace morse {
const faxmorse::Worker &MorseWorkerForTesting() { return kMorseWorker; }
void ResetMorseForTesting() {
    {
        std::lock_guard<std::mutex> g(gFront);
        Front() = FrontEnd();
    }
    std::lock_guard<std::mutex> g(gOut);
    if (!Out().raw) {
        Out().raw.reset(new double[kOutputValues + 1]());
        Out().denoised.reset(new double[kOutputValues + 1]());
    }
    numdDemodMorseSamples = 0;
}
morse::FrontEnd &FrontEndForTesting() { return Front(); }
}  // namespace morse

int CreateMorseBackgroundThread(uint8_t *) {
    {
        std::lock_guard<std::mutex> g(gOut);
        if (!Out().raw) {
            Out().raw.reset(new (std::nothrow) double[kOutputValues + 1]());
            Out().denoised.reset(new (std::nothrow) double[kOutputValues + 1]());
            // Either both arrays exist or neither does, so the other functions need to test raw
            // alone.
            if (!Out().raw || !Out().denoised) {
                Out().raw.reset();
                Out().denoised.reset();
                my_syslog("CreateMorseBackgroundThread: no memory");
                return -1;
            }
        }
        // Values the host has not fetched are dropped when the decoder is created again.
        numdDemodMorseSamples = 0;
    }
    return faxmorse::Start(&kMorseWorker);
}

int QuitMorseStuff(void) {
    // The thread is shared with the facsimile decoder, so this ends it whichever family it is
    // serving.
    faxmorse::Quit();
    return 0;
}

double SetMorseFilter(int order, int reset, double lowEdge, double highEdge) {
    std::lock_guard<std::mutex> g(gFront);
    // The edges are fractions of the sample rate. The correlator moves to their centre even if the
    // filter is then refused with 0.0: 600 and 800 Hz over 44100 sum to 0.031746, and times 22050
    // that is 700 Hz.
    return Front().SetFilter(order, reset, lowEdge, highEdge);
}

int SetLambda(double lambda) {
    std::lock_guard<std::mutex> g(gFront);
    Front().SetLambda(std::isfinite(lambda) ? lambda : 0.0);
    return 0;
}

int MorseDemod(int count, const int16_t *samples) {
    if (count < 1 || samples == nullptr) return 0;
    {
        std::lock_guard<std::mutex> g(gOut);
        // Append writes through these pointers without a check. Once made, the arrays are not
        // released, so the answer still holds after the lock is let go.
        if (!Out().raw) return 0;
    }
    std::lock_guard<std::mutex> g(gFront);
    // The order is gFront, then gOut. Holding gOut for the whole call lets the host see complete
    // passes only, and means Append must not lock it again.
    std::lock_guard<std::mutex> out(gOut);
    Front().Process(samples, count, Append);
    return count;
}

int GetMorseDemodSamples(double *raw, double *denoised) {
    std::lock_guard<std::mutex> g(gOut);
    if (!Out().raw || raw == nullptr || denoised == nullptr) return 0;
    const int n = numdDemodMorseSamples;
    std::memcpy(raw, Out().raw.get(), static_cast<size_t>(n) * sizeof(double));
    std::memcpy(denoised, Out().denoised.get(), static_cast<size_t>(n) * sizeof(double));
    numdDemodMorseSamples = 0;
    return n;
}

int32_t TarvikMorseRead(const char *pattern) { return coding::MorseRead(pattern); }

void TV1D_denoise(const double *input, double *output, int length, double lambda) {
    morse::Tv1d(input, output, length, lambda);
}

int InitCorrDemod(int length, double frequency) {
    std::lock_guard<std::mutex> g(gFront);
    // A refused length or frequency leaves the old correlator in place. A later SetMorseFilter
    // with a usable centre replaces both values set here.
    if (!Front().SetCorrelator(length, frequency)) {
        my_syslog("InitCorrDemod: length %d refused (1..%d)", length, morse::kMaxCorrLen);
        return -1;
    }
    return 0;
}

int corr_demod_init(void) {
    std::lock_guard<std::mutex> g(gFront);
    Front().BuildCorrelator();
    return 0;
}

int corr_demod(const double *in, double *out, int count) {
    std::lock_guard<std::mutex> g(gFront);
    // Returns the number of whole blocks measured: 1000 samples at length 441 give 2, and the last
    // 118 are ignored.
    return Front().Correlate(in, out, count);
}

double mac(const double *a, const double *b, uint32_t count) {
    if (a == nullptr || b == nullptr) return 0.0;
    double s = 0;
    for (uint32_t i = 0; i < count; ++i) s += a[i] * b[i];
    return s;
}
double fmac(const double *a, const double *b, uint32_t count) { return mac(a, b, count); }
double fsqr(double x) { return x * x; }
double ffsqr(double x) { return x * x; }

// w is the coefficient 2 * cos(angle per sample) from CalcGCoef, not a frequency. The result is
// the squared magnitude and grows with n, as nothing is divided out.
double GGoertzel(int n, const int64_t *samples, double w) {
    if (n < 1 || samples == nullptr) return 0.0;
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double s = static_cast<double>(samples[i]) + w * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 - w * s1 * s2 + s2 * s2;
}

double CalcGCoef(int n, double frequency, double rate) {
    if (n < 1 || !(rate > 0)) return 0.0;
    // Picks the nearest whole bin: n 205, 770 Hz and rate 8000 give 19.73 + 0.5, cut to 20, so the
    // tone measured is about 780 Hz.
    const int k = static_cast<int>(n * frequency / rate + 0.5);
    return 2 * std::cos(2 * M_PI * k / n);
}

double FindGTone(int n, const int64_t *samples, double frequency, double rate) {
    return GGoertzel(n, samples, CalcGCoef(n, frequency, rate));
}
