// The CW tone decoder: every samplesPerFft samples of the general input, one
// zero-padded FFT gives the level of the followed bin, queued for the host and
// drawn into a scrolling trace; a wider 0..2000 Hz spectrum is refreshed every
// spectrumFftSize samples. Its FFT units and arrays are its own, so it runs beside
// the spectrum displays. Also the Morse code table and a block Goertzel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "coding/morse_code.h"
#include "frame/worker_threads.h"
#include "tarvik_cw.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace {

const char *Pattern(int c) { return coding::MorseKeyed(c); }

// Size of the level queue. At one level per samplesPerFft samples it covers 10000 * samplesPerFft
// / sampleRate seconds before old levels are lost.
constexpr int kFifo = 10000;
constexpr int kTrace = 2000;
constexpr int kTraceNewest = 1500;
constexpr int kSpectrumOut = 1000;
constexpr int kMaxFft = 262144;

// n & (n - 1) clears the lowest set bit, so it is zero just for a power of two; the callers' lower
// limit of 128 keeps zero and negative sizes out.
bool PowerOfTwoIn(int n, int lo, int hi) { return n >= lo && n <= hi && (n & (n - 1)) == 0; }

struct Settings {
    int fftSize = 0, sampleRate = 0, samplesPerFft = 0;
};

struct CwDecoder {
    std::mutex lock;  // settings, bin and the queue
    // Settings travel one way: SetCwDecoder writes pending and raises changed, and Task copies
    // them into its own Settings between passes. A pass in progress therefore keeps one consistent
    // size throughout.
    Settings pending;
    bool changed = false;
    int decodeBin = 345;
    std::vector<double> fifo;
    int fifoIn = 0, fifoOut = 0, fifoCount = 0;

    WorkerThreads threads;  // the one decoding thread
    // Both arrays belong to the caller of CreateCwDecoderBackgroundThread and must stay valid
    // until the thread has ended. The thread writes kSpectrumOut doubles to spectrum (which may be
    // null) and shifts all kTrace doubles of trace.
    double *spectrum = nullptr, *trace = nullptr;
    int spectrumFftSize = 0, spectrumWidth = 0;

    std::vector<std::string> keying;  // 128 entries, "" for none
    std::once_flag keyingBuilt;


};
CwDecoder &Cw() {
    static CwDecoder d;
    return d;
}

// Runs on the decoding thread. When the ring is full, fifoIn equals fifoOut, so the write replaces
// the oldest level and fifoOut must step on with it to keep the reading order.
void Push(CwDecoder &d, double level) {
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.fifo.empty()) return;
    d.fifo[d.fifoIn] = level;
    d.fifoIn = (d.fifoIn + 1) % kFifo;
    if (d.fifoCount == kFifo)
        d.fifoOut = (d.fifoOut + 1) % kFifo;  // full: the oldest level gives way
    else
        ++d.fifoCount;
}

// Releases the FFT units on each way out of Task, including the early returns when memory or a
// unit is not available.
struct Units {
    FFT_UNIT *decode = nullptr, *display = nullptr;
    ~Units() {
        if (decode) FftUnit_Destroy(decode);
        if (display) FftUnit_Destroy(display);
    }
};

void Task() {
    CwDecoder &d = Cw();
    Units u;
    u.decode = FftUnit_Init();
    u.display = FftUnit_Init();
    Settings s;
    std::vector<double> work, spectrumIn;
    std::vector<int32_t> heights;
    std::vector<double> dB;
    std::vector<int16_t> chunk;
    int spectrumFill = 0;
    try {
        // The display spectrum may be up to 20000 values wide, whatever the FFT size, so the
        // screen arrays start at that size and later only grow beyond it for larger transforms.
        heights.resize(20001), dB.resize(20001);
    } catch (const std::bad_alloc &) {
        return;
    }
    if (u.decode == nullptr || u.display == nullptr) return;
    while (d.threads.Running()) {
        {
            std::lock_guard<std::mutex> hold(d.lock);
            if (d.changed) {
                s = d.pending;
                d.changed = false;
                try {
                    work.assign(2 * static_cast<size_t>(s.fftSize), 0.0);
                    // The fill is below spectrumFftSize when a pass starts and grows by
                    // samplesPerFft, so the extra samplesPerFft pairs hold the overshoot of the
                    // last pass.
                    spectrumIn.assign(2 * static_cast<size_t>(d.spectrumFftSize + s.samplesPerFft), 0.0);
                    chunk.resize(s.samplesPerFft);
                    heights.resize(std::max(20000, s.fftSize) + 1), dB.resize(std::max(20000, s.fftSize) + 1);
                } catch (const std::bad_alloc &) {
                    // With no memory the settings go back to zero, and the loop then just sleeps
                    // until SetCwDecoder supplies others.
                    s = Settings{};
                }
                spectrumFill = 0;
                for (FFT_UNIT *f : {u.decode, u.display}) FftUnit_ResetFFT(f), FftUnit_SetFFTAve(f, 1);
                if (s.fftSize > 0) {
                    FftUnit_SetFFTParamsSize(u.decode, s.fftSize, 0, 0.0, s.sampleRate);
                    FftUnit_SetFFTParamsSize(u.display, d.spectrumFftSize, 0, 0.0, s.sampleRate);
                }
            }
        }
        const int spf = s.samplesPerFft;
        // Waits for a whole chunk, so no partial transform is made. The short sleep also lets the
        // loop notice a stop request while no input arrives.
        if (spf < 1 || soundinputBuffer.Available() < spf) {
            d.threads.Sleep(std::chrono::milliseconds(10));
            continue;
        }
        soundinputBuffer.Read(chunk.data(), spf);
        std::fill(work.begin(), work.end(), 0.0);
        // Centres the chunk in the zeroed frame: with fftSize 4096 and 441 samples, first is 3655
        // / 2 = 1827. The samples go into the second value of each pair, and the first stays zero.
        const int first = (s.fftSize - spf) / 2;
        for (int i = 0; i < spf; ++i) {
            work[2 * (first + i) + 1] = chunk[i];
            spectrumIn[2 * (spectrumFill + i) + 1] = chunk[i];
        }
        spectrumFill += spf;
        FftUnit_PutInDisplayFFT(u.decode, s.fftSize, work.data());
        // Asking for fftSize / 2 values over 0..sampleRate / 2 gives one value per bin, so dB can
        // be indexed by decodeBin directly: bin k lies at k * sampleRate / fftSize Hz.
        FftUnit_GetScreenIntegerFFTDataMaxHeight(u.decode, 1023, s.fftSize / 2, 0, s.sampleRate / 2, heights.data(),
                                                 dB.data(), 0.0, -130.0);
        int bin;
        {
            std::lock_guard<std::mutex> hold(d.lock);
            bin = d.decodeBin;
        }
        // SetCwDecodeBin checks against the size known at that time, and a later SetCwDecoder may
        // shrink it. Bin 3000 is fine for 8192 points but not for 4096, where the limit is 2048
        // and -999 is reported.
        const double level = bin >= 0 && bin < s.fftSize / 2 ? dB[bin] : -999.0;
        // The whole trace moves left by one and the new level lands at kTraceNewest. Entries to
        // the right of it keep the -999 they were filled with at creation.
        std::memmove(d.trace, d.trace + 1, sizeof(double) * (kTrace - 1));
        d.trace[kTraceNewest] = level;
        Push(d, level);
        // Only the first spectrumFftSize samples are transformed. With size 1024 and chunks of
        // 300, the fourth pass reaches 1200, and the last 176 are cleared with the rest.
        if (spectrumFill >= d.spectrumFftSize) {
            FftUnit_PutInDisplayFFT(u.display, d.spectrumFftSize, spectrumIn.data());
            // dB still holds the levels of the decoding FFT; clearing it makes the copied values
            // beyond a spectrumWidth below 1000 read as zero.
            std::fill(dB.begin(), dB.begin() + kSpectrumOut, 0.0);
            FftUnit_GetScreenIntegerFFTDataMaxHeight(u.display, 1023, d.spectrumWidth, 0, 2000, heights.data(),
                                                     dB.data(), 0.0, -130.0);
            spectrumFill = 0;
            std::fill(spectrumIn.begin(), spectrumIn.end(), 0.0);
            if (d.spectrum != nullptr) std::copy(dB.begin(), dB.begin() + kSpectrumOut, d.spectrum);
        }
    }
}

}  // namespace

extern "C" {

int32_t CreateCwDecoderBackgroundThread(double *spectrum, double *trace, int32_t spectrumFftSize,
                                        int32_t spectrumWidth) {
    CwDecoder &d = Cw();
    if (d.threads.Running() || trace == nullptr || !PowerOfTwoIn(spectrumFftSize, 128, kMaxFft) || spectrumWidth < 1 ||
        spectrumWidth > 20000) {
        my_syslog("CreateCwDecoderBackgroundThread refused (running, no trace, or bad spectrum size or width)");
        return -1;
    }
    // The join has to come before the buffers and sizes below are replaced, since the old thread
    // uses them without the lock.
    d.threads.Stop();  // a thread that was told to end is joined first
    BuildMorseArray();
    if (!soundinputBuffer.Ensure()) return -1;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        try {
            if (d.fifo.empty()) d.fifo.assign(kFifo, 0.0);
        } catch (const std::bad_alloc &) {
            return -1;
        }
        d.spectrum = spectrum, d.trace = trace;
        d.spectrumFftSize = spectrumFftSize, d.spectrumWidth = spectrumWidth;
        // A new Task starts with empty settings, so settings given before this call, or to an
        // earlier thread, are marked as changed for it to pick up.
        d.changed = d.pending.fftSize > 0;
    }
    std::fill(trace, trace + kTrace, -999.0);
    d.threads.Begin();
    if (d.threads.Start(Task) != 0) {
        d.threads.Stop();
        return -1;
    }
    return 0;
}

int32_t QuitCwDecodingStuff(void) {
    Cw().threads.Stop();
    return 0;
}

int32_t SetCwDecoder(int32_t fftSize, int32_t sampleRate, int32_t samplesPerFft) {
    my_syslog("SetCwDecoder fftSize %d    sampleRate %d    samplesPerFft %d", fftSize, sampleRate, samplesPerFft);
    if (!PowerOfTwoIn(fftSize, 128, kMaxFft) || sampleRate < 1000 || sampleRate > 384000 || samplesPerFft < 1 ||
        samplesPerFft > fftSize) {
        my_syslog("SetCwDecoder refused");
        return -1;
    }
    CwDecoder &d = Cw();
    std::lock_guard<std::mutex> hold(d.lock);
    d.pending = Settings{fftSize, sampleRate, samplesPerFft};
    d.changed = true;
    return 0;
}

// Before any SetCwDecoder call the largest FFT size sets the limit. A refused bin leaves the
// followed one as it was.
int32_t SetCwDecodeBin(int32_t bin) {
    CwDecoder &d = Cw();
    std::lock_guard<std::mutex> hold(d.lock);
    const int size = d.pending.fftSize > 0 ? d.pending.fftSize : kMaxFft;
    if (bin < 0 || bin >= size / 2) return -1;
    d.decodeBin = bin;
    return 0;
}

// Takes the oldest level out of the queue. -999.0 means an empty queue, but it is also the level
// queued for a bin outside the spectrum.
double GetDemodFifoValue(void) {
    CwDecoder &d = Cw();
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.fifo.empty() || d.fifoCount == 0) return -999.0;
    const double v = d.fifo[d.fifoOut];
    d.fifoOut = (d.fifoOut + 1) % kFifo;
    --d.fifoCount;
    return v;
}

// Writes exactly 7 bytes, so out must have room for them: strncpy pads a short pattern with zeros,
// and the last byte is forced to zero, leaving at most six elements.
void ToMorseString(int32_t character, char *out) {
    if (out == nullptr) return;
    const char *p = Pattern(character);
    std::strncpy(out, p, 7);
    out[6] = '\0';
}

void BuildMorseArray(void) {
    CwDecoder &d = Cw();
    // The table is built once and not changed afterwards, which keeps the pointers handed out by
    // TarvikMorseKeying valid.
    std::call_once(d.keyingBuilt, [&] {
        d.keying.assign(128, std::string());
        for (int c = 0; c < 128; ++c) {
            const std::string p = Pattern(c);
            if (p.empty()) continue;
            std::string k = "000";
            // Each element carries its own one-unit gap, and the two zeros added at the end
            // stretch the last gap to three. The pattern "12" becomes 000 10 1110 00.
            for (char e : p) k += e == '2' ? "1110" : "10";
            k += "00";
            d.keying[c] = k;
        }
    });
    for (int c = 0; c < 128; ++c)
        if (!d.keying[c].empty()) my_syslog("%c  %s", c, d.keying[c].c_str());
}

const char *TarvikMorseKeying(int32_t character) {
    CwDecoder &d = Cw();
    if (character < 0 || character > 127 || d.keying.empty() || d.keying[character].empty()) return nullptr;
    return d.keying[character].c_str();
}

double TarvikGoertzelBlocks(const int16_t *samples, uint64_t frames, double *out, uint32_t n, uint32_t count,
                            double rate, double frequency, double step) {
    if (count == 0) return 0.0;
    if (samples == nullptr || out == nullptr) return 0.0;
    if (n == 0 || !(rate > 0) || !std::isfinite(frequency) || !(step >= 0) || !std::isfinite(step)) {
        std::fill(out, out + count, 0.0);
        return 0.0;
    }
    // Rounds the frequency to the nearest whole number of cycles per block: 730 Hz with n 441 at
    // 44100 gives trunc(7.3 + 0.5) = 7, which is 700 Hz.
    const double w = 2 * M_PI * std::trunc(frequency * n / rate + 0.5) / n;
    const double sn = std::sin(w), cs = std::cos(w);
    double best = 0;
    for (uint32_t b = 0; b < count; ++b) {
        // The first block starts one step in, not at frame 0: a step of 100.5 gives starts 100,
        // 201 and 301. Blocks that would run past the last frame report 0.
        const double s = std::trunc((b + 1.0) * step);
        if (s + n > static_cast<double>(frames)) {
            out[b] = 0.0;
            continue;
        }
        const int16_t *p = samples + 2 * static_cast<uint64_t>(s);
        double re = 0, im = 0;
        for (uint32_t k = 0; k < n; ++k) {
            // Turns the running sum by w and adds the frame as a complex number, first channel
            // real and second imaginary. r2 keeps the old re alive for the im line.
            const double r2 = re * cs - im * sn + p[2 * k];
            im = im * cs + re * sn + p[2 * k + 1];
            re = r2;
        }
        out[b] = std::sqrt(re * re + im * im) * 2.0 / n;
        best = std::max(best, out[b]);
    }
    return best;
}

double GoertzelProcessMemoryBlock(const int16_t *samples, double *out, uint32_t n, uint32_t count, double rate,
                                  double frequency, double step) {
    // The caller's buffer holds the frames the blocks need (see the header).
    const double need = std::trunc(count * step) + n;
    // need is the end of the last block, so none is zeroed as too long: count 3, step 100.5 and n
    // 441 give 301 + 441 = 742 frames.
    return TarvikGoertzelBlocks(samples, need > 0 && std::isfinite(need) ? static_cast<uint64_t>(need) : 0, out, n,
                                count, rate, frequency, step);
}

}  // extern "C"
