// ALE scanner over a wideband IQ recording: up to 50,000 channels at once.
//
// The host hands in one second of IQ at a time. FFT threads make one spectrum per
// millisecond (a 6 ms window, centred and zero-padded) and reduce it to slots 250 Hz
// apart; decode threads then take, for every channel and millisecond, the strongest of
// the channel's eight tone slots. The 49 tones of a word lie 8 ms apart, so a
// channel's tones fall into eight interleaved streams (millisecond modulo 8), each kept
// as its own three 49-bit copy registers: every millisecond one stream gains a tone
// and its word is tested (majority of the copies, both Golay halves, character
// rules). Words go to decoder 0's text ring as fixed-layout records.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "decoders/ale/ale_internal.h"
#include "tarvik_ale.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace ale::scan {
namespace {

constexpr int kMaxChannels = 50000;
constexpr int kMaxThreads = 22;
constexpr int kMsPerSecond = 1000;
constexpr int kHistoryMs = 5;  // of the previous second, ahead of the current one
constexpr uint64_t kMask49 = (uint64_t{1} << 49) - 1;

// Bits of the tone of index t (750 + 250 t Hz): the symbol value, by "01326754".
constexpr uint8_t kToneBits[8] = {0, 1, 3, 2, 6, 7, 5, 4};

struct Channel {
    uint64_t reg[8][3] = {};  // per millisecond stream: the three copies, [0] newest
    uint8_t tones[8] = {};    // tones each stream holds, up to 49
    bool lsb = false;
    int frequency = 0;        // Hz
    int base = 0;             // base slot
    int thread = 0;           // decode thread serving it
    int64_t ms = 0;           // milliseconds taken
    // Last word logged (for the duplicate filter).
    uint32_t lastWord = 0xffffffffu;
    int64_t lastStamp = -1;
};

// Workers that run one job each time they are started, and report when all are done.
class Pool {
public:
    void Start(int count, const char *name) {
        for (int i = 0; i < count; ++i) {
            std::thread t([this, i, name] { Loop(i, name); });
            t.detach();  // the scanner's threads live as long as the process
        }
        size_ = count;
    }
    int Size() const { return size_; }
    // Runs job(worker) on every worker and waits for them all.
    void Run(const std::function<void(int)> &job) {
        std::unique_lock<std::mutex> lock(m_);
        job_ = &job;
        pending_ = size_;
        ++generation_;
        wake_.notify_all();
        done_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    void Loop(int index, const char *name) {
        my_syslog("%s %d", name, index);
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int)> *job;
            {
                std::unique_lock<std::mutex> lock(m_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
            }
            (*job)(index);
            std::lock_guard<std::mutex> lock(m_);
            if (--pending_ == 0) done_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable wake_, done_;
    const std::function<void(int)> *job_ = nullptr;
    uint64_t generation_ = 0;
    int pending_ = 0;
    int size_ = 0;
};

struct Scanner {
    std::mutex lock;  // host calls against each other
    bool started = false;
    Pool fftPool, decodePool;
    std::vector<FFT_UNIT_SINGLE *> units;
    std::vector<std::vector<float>> inputs;  // per FFT thread: fftLen complex floats
    std::vector<std::vector<int32_t>> heights;
    std::vector<std::vector<float>> levels;
    // The recording.
    int rate = 0;
    unsigned centre = 0;
    int fftLen = 16384;
    int perMs = 0;     // samples per millisecond
    int perCheck = 0;  // samples of one spectrum's window (6 ms)
    int width = 0;     // slots
    double minFreq = 0, maxFreq = 0;
    int64_t stamp = 0;  // start time of the current second
    std::vector<float> window;
    std::vector<float> iq;     // complex: kHistoryMs of the last second, then this one
    std::vector<int16_t> db;   // kMsPerSecond rows of width slots, hundredths of a dB
    std::vector<Channel> channels;
    int nextThread = 0;
    std::atomic<bool> busy{false};
    std::thread data;
    std::condition_variable handIn;
    bool secondReady = false;
    // Settings.
    std::atomic<int> filterDuplicates{0}, logDecodes{0}, toneType{0};
};

Scanner &S() {
    static Scanner *s = new Scanner;  // made by the first call, kept for the process
    return *s;
}

// The analysis window of the scanner's spectra (x = 2 pi n / (L - 1)).
void MakeWindow(std::vector<float> &w, int type, int length) {
    w.assign(static_cast<size_t>(std::max(length, 0)), 1.0f);
    for (int n = 0; n < length; ++n) {
        const double x = length > 1 ? 2 * M_PI * n / (length - 1) : 0.0;
        double v = 1.0;
        switch (type) {
            case 1: v = 1 - std::cos(x); break;
            case 2: v = 1.00008 - 0.85192 * std::cos(x); break;
            case 3: v = 2.8 * (0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) - 0.0106411 * std::cos(3 * x)); break;
            case 4: v = 2.82 * (0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x)); break;
            case 5: v = 2.8 * (0.355768 - 0.487396 * std::cos(x) + 0.144232 * std::cos(2 * x) - 0.012604 * std::cos(3 * x)); break;
            case 6: v = 1 - 1.942604 * std::cos(x) + 1.340318 * std::cos(2 * x) - 0.440811 * std::cos(3 * x) + 0.043097 * std::cos(4 * x); break;
            default: v = 1.0; break;  // 0, and types beyond the table: rectangular
        }
        w[static_cast<size_t>(n)] = static_cast<float>(v);
    }
}

// Even-position bits of x (0, 2, 4, ...) packed together.
uint64_t EvenBits(uint64_t x) {
    x &= 0x5555555555555555ull;
    x = (x | x >> 1) & 0x3333333333333333ull;
    x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x >> 4) & 0x00FF00FF00FF00FFull;
    x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
    x = (x | x >> 16) & 0x00000000FFFFFFFFull;
    return x;
}

const char *const kNames[8] = {"DATA", "THRU", "TO", "TWAS", "FROM", "TIS", "CMD", "REP"};

// Tests the word of one stream of a channel and writes its record.
void Test(Scanner &s, Channel &ch, int index, const uint64_t *reg) {
    const uint64_t word = (reg[0] & reg[1]) | (reg[1] & reg[2]) | (reg[0] & reg[2]);
    if (word == 0) return;
    const uint32_t a = static_cast<uint32_t>(EvenBits(word >> 2));
    if ((a & 0xfff) != static_cast<uint32_t>(CheckBits(static_cast<int>(a >> 12)))) return;
    const uint32_t b = static_cast<uint32_t>(EvenBits(word >> 1));
    if (((b & 0xfff) ^ 0xfff) != static_cast<uint32_t>(CheckBits(static_cast<int>(b >> 12)))) return;
    const uint32_t w24 = (a >> 12) << 12 | (b >> 12);
    const int preamble = static_cast<int>(w24 >> 21), c1 = (w24 >> 14) & 0x7f, c2 = (w24 >> 7) & 0x7f, c3 = w24 & 0x7f;
    if (preamble == 6) {
        if (!GoodCmdWords(c1, c2)) return;
    } else if (!IsAscii38Char(c1) || !IsAscii38Char(c2) || !IsAscii38Char(c3)) {
        return;
    }
    const int ber = FindBER(reg[0], reg[1], reg[2]);
    const bool repeat = ch.lastWord == w24 && ch.lastStamp == s.stamp;
    if (!(s.filterDuplicates.load(std::memory_order_relaxed) && repeat) && s.logDecodes.load(std::memory_order_relaxed)) {
        char when[64];
        const time_t t = static_cast<time_t>(s.stamp);
        struct tm tm;
        gmtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%d %b %Y   %H:%M:%S", &tm);
        if (preamble == 6)
            my_syslog("%s %6.1f %s [ %-4s ] [ %02x%02x%02x ]", when, ch.frequency * 0.001, ch.lsb ? "LSB" : "USB",
                      kNames[preamble], c1, c2, c3);
        else
            my_syslog("%s %6.1f %s [ %-4s ] [ %c%c%c ]", when, ch.frequency * 0.001, ch.lsb ? "LSB" : "USB",
                      kNames[preamble], c1, c2, c3);
        ch.lastWord = w24;
        ch.lastStamp = s.stamp;
    }
    char record[64];
    std::snprintf(record, sizeof record, "%012lld%06d%1d%02x%02x%02x%02d\r\r", static_cast<long long>(s.stamp) % 1000000000000LL,
                  index % 1000000, preamble, c1, c2, c3, ber);
    AddTextToAcarsDecodeBuffer(record, 0);
}

// One millisecond of one channel: the strongest of its tone slots joins its stream.
void Step(Scanner &s, Channel &ch, int index, const int16_t *row) {
    int tone = 0;
    int16_t best = INT16_MIN;
    for (int t = 0; t < 8; ++t) {
        const int slot = ch.lsb ? ch.base + 19 + t : ch.base + 13 - t;
        const int16_t v = slot >= 0 && slot < s.width ? row[slot] : INT16_MIN;
        if (v > best) best = v, tone = t;
    }
    const int stream = static_cast<int>(ch.ms++ & 7);
    uint64_t *reg = ch.reg[stream];
    const uint8_t bits = kToneBits[tone];
    // Three bits in at once, the first bit highest: the top three of each copy move on.
    reg[2] = ((reg[2] << 3) | (reg[1] >> 46)) & kMask49;
    reg[1] = ((reg[1] << 3) | (reg[0] >> 46)) & kMask49;
    reg[0] = ((reg[0] << 3) | bits) & kMask49;
    if (ch.tones[stream] < kWindows) {
        if (++ch.tones[stream] < kWindows) return;
    }
    Test(s, ch, index, reg);
}

void Spectra(Scanner &s, int thread) {
    const int threads = s.fftPool.Size();
    const int first = thread * kMsPerSecond / threads;
    const int last = thread == threads - 1 ? kMsPerSecond - 1 : (thread + 1) * kMsPerSecond / threads - 1;
    FFT_UNIT_SINGLE *unit = s.units[static_cast<size_t>(thread)];
    std::vector<float> &in = s.inputs[static_cast<size_t>(thread)];
    std::vector<int32_t> &heights = s.heights[static_cast<size_t>(thread)];
    std::vector<float> &levels = s.levels[static_cast<size_t>(thread)];
    const int at = s.fftLen / 2 - s.perCheck / 2;
    for (int m = first; m <= last; ++m) {
        std::fill(in.begin(), in.end(), 0.0f);
        const size_t from = static_cast<size_t>(m) * static_cast<size_t>(s.perMs);
        for (int k = 0; k < s.perCheck; ++k) {
            in[2 * static_cast<size_t>(at + k)] = s.window[static_cast<size_t>(k)] * s.iq[2 * (from + k)];
            in[2 * static_cast<size_t>(at + k) + 1] = s.window[static_cast<size_t>(k)] * s.iq[2 * (from + k) + 1];
        }
        FftUnit_Single_PutInDisplayFFT(unit, s.fftLen, in.data());
        int16_t *row = s.db.data() + static_cast<size_t>(m) * static_cast<size_t>(s.width);
        const int type = s.toneType.load(std::memory_order_relaxed);
        if (type > 0) {
            const int n = s.fftLen;
            for (int i = 0; i < s.width; ++i) {
                const double x = n / 2 + (s.minFreq + 250.0 * i) * n / s.rate;
                auto bin = [&](double v) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(n - 1))); };
                const float *p = unit->powerSpectrum;
                const int lo = bin(std::floor(x)), hi = bin(std::ceil(x));
                double v = 0;
                switch (type) {
                    case 1: v = 10 * p[bin(std::round(x))]; break;
                    case 2: v = 10 * std::max(p[lo], p[hi]); break;
                    case 3: v = 5 * (p[lo] + p[hi]); break;
                    case 4: v = lo == hi ? 10 * p[lo] : 10 * (std::fabs(lo - x) * p[lo] + std::fabs(hi - x) * p[hi]); break;
                    case 5: {
                        const double h = 75.0 * n / s.rate;
                        const int a = bin(x - h), b = bin(x + h);
                        v = -99999;
                        for (int k = a; k <= b; ++k) v = std::max(v, 10.0 * p[k]);
                        break;
                    }
                    default: v = 0; break;
                }
                row[i] = static_cast<int16_t>(std::clamp(v * 100, -32768.0, 32767.0));
            }
        } else {
            // Column i of the screen conversion spans the 250 Hz from its start frequency
            // on: started half a slot early, each column is centred on its slot's
            // frequency, where the tone's peak is (else a tone falls on the edge
            // between two columns and either may read strongest).
            FftUnit_Single_GetScreenIntegerFFTDataMaxHeight(unit, 4096, s.width, static_cast<int32_t>(s.minFreq - 125),
                                                            static_cast<int32_t>(s.maxFreq - 125), heights.data(),
                                                            levels.data(), 40.0f, -50.0f);
            for (int i = 0; i < s.width; ++i)
                row[i] = static_cast<int16_t>(std::clamp(static_cast<double>(levels[static_cast<size_t>(i)]) * 100, -32768.0, 32767.0));
        }
    }
}

// A thread's channels in blocks, each block through the whole second: a block's
// slots lie close together in every millisecond's row (channels are usually listed by
// frequency), so the rows are read a few cache lines at a time.
void Words(Scanner &s, int thread) {
    constexpr size_t kBlock = 256;
    const size_t n = s.channels.size();
    for (size_t first = 0; first < n; first += kBlock) {
        const size_t last = std::min(n, first + kBlock);
        for (int m = 0; m < kMsPerSecond; ++m) {
            const int16_t *row = s.db.data() + static_cast<size_t>(m) * static_cast<size_t>(s.width);
            for (size_t c = first; c < last; ++c)
                if (s.channels[c].thread == thread) Step(s, s.channels[c], static_cast<int>(c), row);
        }
    }
}

// The data thread: each second handed in goes through the spectra, then the words.
void DataLoop() {
    Scanner &s = S();
    for (;;) {
        std::unique_lock<std::mutex> lock(s.lock);
        s.handIn.wait(lock, [&] { return s.secondReady; });
        s.secondReady = false;
        std::function<void(int)> spectra = [&](int t) { Spectra(s, t); };
        std::function<void(int)> words = [&](int t) { Words(s, t); };
        s.fftPool.Run(spectra);
        s.decodePool.Run(words);
        s.busy.store(false, std::memory_order_release);
    }
}

// Adds a channel; false when it is refused: its tones must fall on the 250 Hz slots
// (an offset from the centre that is a whole number of slots) and inside the band.
bool AddChannel(Scanner &s, double entry) {
    if (static_cast<int>(s.channels.size()) >= kMaxChannels || !std::isfinite(entry) || entry == 0) return false;
    const double f = std::fabs(entry), offset = f - static_cast<double>(s.centre);
    if (std::fmod(std::fabs(offset), 250.0) != 0.0 || std::fabs(offset) + 2500 > s.width * 125.0) {
        my_syslog("ALE scanner: channel %.0f Hz refused (off the 250 Hz slots of %u Hz, or outside the band)", f, s.centre);
        return false;
    }
    Channel ch;
    ch.lsb = entry < 0;
    ch.frequency = static_cast<int>(f);
    ch.base = s.width / 2 - static_cast<int>((f - static_cast<double>(s.centre)) / 250.0);
    ch.thread = s.nextThread;
    s.nextThread = (s.nextThread + 1) % std::max(1, s.decodePool.Size());
    s.channels.push_back(ch);
    return true;
}

}  // namespace
}  // namespace ale::scan

using ale::scan::S;

int ale_vacuum_init(int threads, int, int debug) {
    auto &s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    gIsDebugBuild = debug;
    my_syslog("ale_vacuum_init sizeof ALE_VAC_DATA_STRUCTURE = %d", static_cast<int>(sizeof(ale::scan::Channel)));
    if (s.started) return 0;
    if (threads < 1 || threads > ale::scan::kMaxThreads) {
        my_syslog("ale_vacuum_init: %d threads refused (1..%d)", threads, ale::scan::kMaxThreads);
        return -1;
    }
    AllocateDecoderRecordBuffers();
    for (int i = 0; i < threads; ++i) {
        FFT_UNIT_SINGLE *u = FftUnit_Single_Init();
        if (u == nullptr) return -1;
        FftUnit_Single_ResetFFT(u);
        FftUnit_Single_SetFFTAve(u, 1);
        s.units.push_back(u);
    }
    s.inputs.resize(static_cast<size_t>(threads));
    s.heights.resize(static_cast<size_t>(threads));
    s.levels.resize(static_cast<size_t>(threads));
    s.decodePool.Start(threads, "Ale_Vac_Decode_Process_Task");
    s.fftPool.Start(threads, "Ale_Vac_Fft_Process_Task");
    s.data = std::thread(ale::scan::DataLoop);
    s.data.detach();
    s.started = true;
    return 0;
}

int ale_vacuum_settings(int filterDuplicates, int logDecodes, int fftToToneType) {
    auto &s = S();
    s.filterDuplicates = filterDuplicates != 0;
    s.logDecodes = logDecodes != 0;
    s.toneType = std::clamp(fftToToneType, 0, 5);
    return 0;
}

int my_fft_process_iq_file_init(int sampleRate, unsigned centre, const double *list, int fftLength, int windowType,
                                double bandwidth, double startTime) {
    auto &s = S();
    if (!s.started) return -1;
    if (s.busy.load(std::memory_order_acquire)) return -1;  // a second is still being worked on
    std::lock_guard<std::mutex> lock(s.lock);
    // A rate of at least 1 kHz (a millisecond holds samples), an FFT length that is a
    // power of two the 6 ms window fits in, and a band the recording carries.
    const bool pow2 = fftLength >= 256 && fftLength <= (1 << 22) && (fftLength & (fftLength - 1)) == 0;
    if (sampleRate < 1000 || sampleRate > 100000000 || !pow2 || 0.006 * sampleRate > fftLength ||
        !(bandwidth >= 250.0) || bandwidth > sampleRate || !std::isfinite(startTime)) {
        my_syslog("my_fft_process_iq_file_init: refused (rate %d, fft %d, bandwidth %g)", sampleRate, fftLength, bandwidth);
        return -1;
    }
    s.stamp = static_cast<int64_t>(startTime);
    my_syslog("my_fft_process_iq_file_init fftlength= %d  tstamp= %d", fftLength, static_cast<int>(s.stamp));
    s.rate = sampleRate;
    s.centre = centre;
    s.fftLen = fftLength;
    BuildALEMatrix();
    s.perCheck = static_cast<int>(0.006 * sampleRate);
    s.perMs = static_cast<int>(0.001 * sampleRate);
    ale::scan::MakeWindow(s.window, windowType, s.perCheck);
    my_syslog("samplesPerToneCheck %g", static_cast<double>(s.perCheck));
    my_syslog("samplesPerMillisecond %g", static_cast<double>(s.perMs));
    my_syslog("fftStartingInputIndex %d", fftLength / 2 - s.perCheck / 2);
    try {
        s.iq.assign(2 * static_cast<size_t>(s.perMs) * (ale::scan::kMsPerSecond + ale::scan::kHistoryMs + 6), 0.0f);
        for (size_t t = 0; t < s.units.size(); ++t) {
            FftUnit_Single_SetFFTParamsSize(s.units[t], static_cast<uint32_t>(fftLength), 0, 0.0f, static_cast<float>(sampleRate));
            FftUnit_Single_Set_Window(s.units[t], 0);
            s.inputs[t].assign(2 * static_cast<size_t>(fftLength), 0.0f);
        }
        s.width = static_cast<int>(0.004 * bandwidth);
        my_syslog("width %d", s.width);
        s.channels.clear();
        s.channels.reserve(1024);
        s.nextThread = 0;
        int requested = 0;
        for (const double *p = list; p != nullptr && *p != 0 && requested < ale::scan::kMaxChannels; ++p, ++requested)
            ale::scan::AddChannel(s, *p);
        my_syslog("total requested frequencies: %d", requested);
        my_syslog("numDecodersInUse %d", static_cast<int>(s.channels.size()));
        s.minFreq = -4000 - bandwidth / 2;
        s.maxFreq = bandwidth / 2 + 4000;
        s.width += 32;
        my_syslog("width %d", s.width);
        s.db.assign(static_cast<size_t>(ale::scan::kMsPerSecond) * static_cast<size_t>(s.width), INT16_MIN);
        for (size_t t = 0; t < s.units.size(); ++t) {
            s.heights[t].assign(static_cast<size_t>(s.width) + 1, 0);
            s.levels[t].assign(static_cast<size_t>(s.width) + 1, 0.0f);
        }
    } catch (const std::bad_alloc &) {
        my_syslog("my_fft_process_iq_file_init: no memory for rate %d, bandwidth %g", sampleRate, bandwidth);
        s.rate = 0;
        return -1;
    }
    return 0;
}

void CreateAleVacDecoder(int frequency, int lsb, unsigned centre) {
    auto &s = S();
    if (!s.started || s.busy.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s.lock);
    const unsigned saved = s.centre;
    const int savedWidth = s.width;
    s.centre = centre;
    s.width = savedWidth - 32;  // the base slot counts from the band without its margin
    ale::scan::AddChannel(s, lsb ? -static_cast<double>(frequency) : static_cast<double>(frequency));
    s.centre = saved;
    s.width = savedWidth;
}

int add_data_for_fft_vacuum(const void *samples, int bits, int count) {
    auto &s = S();
    if (!s.started || s.rate == 0 || samples == nullptr || count < 0) return -1;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return -1;
    bool expected = false;
    if (!s.busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return -1;  // not ready
    std::lock_guard<std::mutex> lock(s.lock);
    const size_t per = static_cast<size_t>(s.perMs);
    const size_t keep = ale::scan::kHistoryMs * per, second = ale::scan::kMsPerSecond * per;
    // The last 5 ms of the previous second to the front, then this second (a short
    // hand-in is padded with silence, a long one cut to a second).
    std::memmove(s.iq.data(), s.iq.data() + 2 * second, sizeof(float) * 2 * keep);
    std::fill(s.iq.begin() + static_cast<long>(2 * keep), s.iq.end(), 0.0f);
    const size_t n = std::min(static_cast<size_t>(count), s.iq.size() / 2 - keep);
    const auto *b = static_cast<const uint8_t *>(samples);
    for (size_t i = 0; i < n; ++i) {
        float first = 0, second = 0;
        for (int k = 0; k < 2; ++k) {
            const size_t at = 2 * i + static_cast<size_t>(k);
            float v = 0;
            switch (bits) {
                case 8: v = static_cast<float>(b[at]) - 128.0f; break;
                case 16: {
                    int16_t x;
                    std::memcpy(&x, b + 2 * at, 2);
                    v = x;
                    break;
                }
                case 24: {
                    int32_t x = b[3 * at] | b[3 * at + 1] << 8 | b[3 * at + 2] << 16;
                    if (x & 0x800000) x -= 0x1000000;
                    v = static_cast<float>(x) / 256.0f;
                    break;
                }
                default: {
                    int32_t x;
                    std::memcpy(&x, b + 4 * at, 4);
                    v = static_cast<float>(x);
                    break;
                }
            }
            (k == 0 ? first : second) = v;
        }
        // The first sample of each pair is the imaginary part, the second the real part.
        s.iq[2 * (keep + i)] = second;
        s.iq[2 * (keep + i) + 1] = first;
    }
    ++s.stamp;
    s.secondReady = true;
    s.handIn.notify_all();
    return 0;
}

int IsReadDataThreadFinished(void) { return S().busy.load(std::memory_order_acquire) ? 0 : 1; }

int ale_vac_file_done(int value) { return value; }
