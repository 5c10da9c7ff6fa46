// IQ recording playback: one recording or a chain, demodulated and resampled to
// 44,100 Hz, played through the general output ring (paced by a thread) or
// written to a WAV file on a thread of its own; and live IQ blocks from the host
// into a lent buffer.
//
// One lock guards the open recording, the demodulator and the work buffers: the
// pacing thread, the file output and the host's calls each take it for one chunk.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "dsp/demodulator.h"
#include "frame/worker_threads.h"
#include "sdr/iq_format.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_sdr.h"

// The carrier finder of the demodulator reads and writes these (see dsp/demodulator.h).
extern "C" {
// Tune sets the centre and the oscillator offset, both in Hz. Demodulate copies
// playbackCarrierFreq into an atomic of Playback after each block, so the host can read it without
// the lock.
double playbackmCenterFreq = 0.0;
double playbackNco = 0.0;
double playbackCarrierFreq = -999.0;
}

using namespace tarvik::sdr;

namespace {

constexpr int kPlayChunk = 50000;     // complex samples per demodulator call while playing
// Complex samples per chunk of the file output: whole blocks of the demodulator,
// which then takes them where they are instead of through its block buffer.
constexpr int kOutputChunk = 3 * dsp2::kDemodAudioBlock;
// The resampler's input is one block of demodulated audio, so it gets the same length as demodOut
// and real in Tune.
constexpr int kResamplerCapacity = kOutputChunk + DEMOD_AUDIO_OUT_SLACK;
// Upper limit for one live call; Live cuts such a block into 45 passes of kPlayChunk.
constexpr int kLiveMaxBlock = 2250000;
constexpr double kAudioRate = 44100.0;

// The open recording: one file, or one file of a chain.
struct Source {
    std::FILE *fp = nullptr;
    bool chainMode = false;
    std::vector<ChainEntry> chain;
    // Index into chain, -1 until a chain file has been tried.
    int current = -1;
    int bits = 16;
    int64_t offset = 0;  // data offset of the open file
    double rate = 0;

    void Close() {
        if (fp != nullptr) std::fclose(fp);
        fp = nullptr;
    }
    int FrameBytesNow() const { return FrameBytes(bits); }
    bool OpenPath(const std::string &path) {
        // The old file is closed even if the new one then fails to open, which leaves fp null;
        // Read and Tell return 0 and SeekTo returns false in that state.
        Close();
        fp = std::fopen(path.c_str(), "rb");
        my_syslog("playbackFP %p   errno %d", static_cast<void *>(fp), fp ? 0 : errno);
        return fp != nullptr;
    }
    int64_t Tell() const { return fp ? static_cast<int64_t>(ftello(fp)) : 0; }
    bool SeekTo(int64_t pos) { return fp != nullptr && pos >= 0 && fseeko(fp, static_cast<off_t>(pos), SEEK_SET) == 0; }
    int64_t FileSize() const {
        struct stat st {};
        // 0 stands for no open file as well, so a start position compared with it is refused.
        if (fp == nullptr || fstat(fileno(fp), &st) != 0) return 0;
        return static_cast<int64_t>(st.st_size);
    }
    // Opens chain file i at chain second t (clamped into its span).
    bool OpenChainFile(int i, double t) {
        if (i < 0 || i >= static_cast<int>(chain.size())) return false;
        const ChainEntry &e = chain[i];
        if (!OpenPath(e.path)) {
            // The index moves to the file that failed, so the next NextFile tries the one after it
            // instead of the same file again.
            current = i;
            return false;
        }
        current = i;
        offset = e.offset;
        // Whole seconds into this file: for a file starting at 60, t = 95.7 gives 35. A time
        // before the file's start gives 0 and one past its end gives its duration.
        const double into = std::clamp(std::floor(t - e.start), 0.0, e.duration);
        const int64_t pos = BytePosition(into, rate, bits, offset);
        SeekTo(pos);
        my_syslog("OpenChainFileNumber %d  secs:%d %d %d filePos %lld %s", i, static_cast<int>(t),
                  static_cast<int>(e.start), static_cast<int>(into), static_cast<long long>(pos), e.path.c_str());
        return true;
    }
    bool NextFile() {
        if (!chainMode || current + 1 >= static_cast<int>(chain.size())) return false;
        my_syslog("GoToNextChainFile %d", current + 1);
        // Passing the next file's own start makes the time into it 0, so reading begins at its
        // first data byte.
        return OpenChainFile(current + 1, chain[current + 1].start);
    }
    // Reads up to n bytes; a chain goes on with the next file's data. Whole frames
    // only at a file boundary: a trailing partial frame of a file is dropped so that
    // I and Q never swap.
    size_t Read(uint8_t *buf, size_t n) {
        if (fp == nullptr) return 0;
        size_t got = std::fread(buf, 1, n, fp);
        while (got < n && chainMode) {
            const int fb = FrameBytesNow();
            const int64_t into = Tell() - offset;
            // A 16-bit frame has 4 bytes: if a file's data ends after 1002 bytes, 1002 % 4 = 2
            // bytes are taken back and overwritten by the next file. The minimum keeps got from
            // wrapping below zero when this call read fewer bytes than the fragment has.
            if (fb > 0 && into > 0 && into % fb != 0) got -= std::min<size_t>(got, static_cast<size_t>(into % fb));
            // The loop, not a single step, carries on over files without data. It ends at the last
            // file or at one that cannot be opened, and the caller gets the shorter count.
            if (!NextFile() || fp == nullptr) break;
            got += std::fread(buf + got, 1, n - got, fp);
        }
        if (got < n) my_syslog("ReadAudioSamplesFromFile read %zu of %zu bytes", got, n);
        return got;
    }
};

// Kept apart from the demodulator because Tune builds a new one each time; ApplyAgc then puts
// these settings into it.
struct Agc {
    int32_t on = 1, hang = 0;
    int32_t threshold = -100, manualGain = 30, slope = 0, decay = 200;
};

struct Playback {
    std::mutex lock;  // everything below that is not atomic
    Source src;
    DEMODULATOR_UNIT *demod = nullptr;
    RESAMPLER_UNIT *resampler = nullptr;
    double audioRate = 0;
    Agc agc;
    // Work buffers reused from chunk to chunk; their contents are valid just until the next
    // Demodulate or Play.
    std::vector<uint8_t> raw;
    std::vector<double> iq, real;
    std::vector<int16_t> demodOut, audio;

    // `ok` is 1 while the pacing thread should feed the ring. These values are atomic so that the
    // host's getters need not wait for a chunk to finish under the lock.
    std::atomic<int> ok{0}, pause{0};
    std::atomic<double> seconds{0}, endSeconds{0};
    std::atomic<double> smeter{-999.0}, carrier{-999.0};
    std::atomic<bool> haveDemod{false};

    WorkerThreads pacing;  // the pacing thread

    std::thread outThread;
    // While true, the output side owns the recording and Busy turns the host's calls away.
    std::atomic<bool> outBusy{false};
    // Both count bytes of the recording, not of the WAV file.
    std::atomic<uint64_t> outDone{0}, outTotal{0};
    std::FILE *wav = nullptr;
    uint32_t wavSamples = 0;

    int16_t *liveBuf = nullptr;
    uint32_t liveLen = 0;
    // Index of the next free sample in liveBuf.
    std::atomic<uint32_t> liveIn{0};
    float *smeterBuf = nullptr;
    uint32_t smeterIndex = 0, smeterCounter = 0;

    // The threads end first, since both use the recording, the units and the buffers released
    // below.
    ~Playback() {
        pacing.Stop();
        if (outThread.joinable()) outThread.join();
        src.Close();
        if (wav != nullptr) std::fclose(wav);
        dsp2::DestroyDemodulator(demod);
        if (resampler != nullptr) FractionalResamplerUnit_FreeMemory(resampler), std::free(resampler);
    }
};
Playback &P() {
    static Playback p;
    return p;
}

// Fresh units for each recording or live set-up: samples a previous recording left
// in the demodulator's block buffer or the resampler's history never reach the new
// output.
bool EnsureUnits(Playback &p) {
    if (p.demod != nullptr) dsp2::DestroyDemodulator(p.demod);
    if (p.resampler != nullptr) {
        FractionalResamplerUnit_FreeMemory(p.resampler);
        std::free(p.resampler);
    }
    p.demod = DemodulatorUnit_Init();
    p.resampler = FractionalResamplerUnit_Init(kResamplerCapacity);
    if (p.demod == nullptr || p.resampler == nullptr) return false;
    // Stays true from the first set-up on; the meter getters return -999 before it.
    p.haveDemod = true;
    return true;
}

void ApplyAgc(Playback &p) {
    // Does nothing without a demodulator; the values stay in p.agc and are applied by Begin. It
    // uses the demodulator's output rate, so it belongs after Tune.
    if (p.demod == nullptr || p.demod->agc == nullptr) return;
    AGCUnit_SetParameters(p.demod->agc, p.agc.on, p.agc.hang, p.agc.threshold, p.agc.manualGain, p.agc.slope,
                          p.agc.decay, p.demod->outputRate);
}

// Tunes the demodulator; returns the audio rate, or -1 for a bad request.
double Tune(Playback &p, uint32_t mode, double low, double high, double pbt, double centre, double rate,
            double bandwidth, double *ncoOut = nullptr, double *filterOut = nullptr) {
    // The rate test is negated so that NaN fails it. The mode is checked here because it is passed
    // on as a signed number below.
    if (!(rate >= 1000 && rate <= 1e9) || mode > DEMOD_LSB2 || !std::isfinite(low) || !std::isfinite(high) ||
        !std::isfinite(centre) || !std::isfinite(pbt))
        return -1;
    double nco = 0, filter = 0;
    if (mode == DEMOD_USB || mode == DEMOD_USB2) {
        // Upper sideband tunes to the lower edge. Edges are in kHz, the centre in Hz: 14200 to
        // 14203 kHz with a centre of 14150000 gives an offset of 50000 Hz and a filter of 3000 Hz.
        nco = low * 1000 - centre, filter = (high - low) * 1000;
    } else if (mode == DEMOD_LSB || mode == DEMOD_LSB2) {
        // Lower sideband tunes to the upper edge: 7097 to 7100 kHz around 7050000 Hz also gives
        // 50000 and 3000.
        nco = high * 1000 - centre, filter = (high - low) * 1000;
    } else {
        // The other modes tune to the middle, and the filter is half the width: 9995 to 10005 kHz
        // around 9950000 Hz gives 50000 and 5000. The 500 is the 1000 for kHz divided by 2.
        nco = (low + high) * 500 - centre, filter = (high - low) * 500;
    }
    // The tuned frequency must lie inside the recorded band: at a rate of 192000 the offset must
    // stay below 96000 either way. Tested before EnsureUnits, so a refused request leaves the old
    // units working.
    if (!(filter > 0) || std::fabs(nco) >= rate / 2) return -1;
    if (!EnsureUnits(p)) return -1;
    DemodulatorUnit_SetInputSampleRate(p.demod, rate, bandwidth);
    DemodulatorUnit_SetNCO(p.demod, nco);
    const double audio =
        DemodulatorUnit_SetDemodMode(p.demod, static_cast<int32_t>(mode), filter, std::clamp(pbt * 1000, -5000.0, 5000.0), filter);
    if (!(audio > 0)) return -1;
    playbackmCenterFreq = centre;
    playbackNco = nco;
    p.audioRate = audio;
    // Work buffers for the largest chunk: demodulated audio and its resampling.
    try {
        const size_t demodMax = kOutputChunk + DEMOD_AUDIO_OUT_SLACK;
        p.demodOut.resize(demodMax);
        p.real.resize(demodMax);
        // The resampled length grows as the demodulator's rate falls: at 22050 Hz twice as many
        // samples come out as go in. The 16 extra samples cover rounding.
        p.audio.resize(static_cast<size_t>(demodMax * kAudioRate / audio) + 16);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (ncoOut) *ncoOut = nco;
    if (filterOut) *filterOut = filter;
    return audio;
}

// Demodulates n complex samples in p.iq and resamples them into p.audio. Returns
// the 44,100 Hz samples produced.
int Demodulate(Playback &p, const double *iq, int n, double gain) {
    const uint32_t m = DemodulatorUnit_ProcessData(p.demod, iq, n, p.demodOut.data());
    // Published before the early return, so the meters follow even a block that yields no audio.
    p.smeter = p.demod->smeterPeak;
    p.carrier = playbackCarrierFreq;
    if (m == 0) return 0;
    // The resampler takes doubles, the demodulator delivers int16.
    for (uint32_t i = 0; i < m; ++i) p.real[i] = p.demodOut[i];
    // The ratio is input rate over output rate: 48000 / 44100 is about 1.088, so 4800 samples
    // become about 4410. The result in p.audio is overwritten by the next call, so callers use it
    // first.
    return FractionalResamplerUnit_ResampleShortLength(p.resampler, static_cast<int32_t>(m), p.real.data(),
                                                       p.audio.data(), p.audioRate / kAudioRate, gain);
}

// Reads, converts and demodulates up to n complex samples of the recording;
// `sink` takes the audio. Returns the complex samples read.
template <class Sink>
int64_t Play(Playback &p, int64_t n, int chunk, Sink sink) {
    // The caller holds the lock. A frame size of 0 is refused because it divides below.
    const int fb = p.src.FrameBytesNow();
    if (p.src.fp == nullptr || fb == 0 || p.demod == nullptr) return 0;
    int64_t done = 0;
    try {
        p.raw.resize(static_cast<size_t>(chunk) * fb);
        p.iq.resize(2 * static_cast<size_t>(chunk));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    while (done < n) {
        const int want = static_cast<int>(std::min<int64_t>(chunk, n - done));
        // Read goes across chain files by itself, so fewer bytes than asked means the end of the
        // whole recording, not of one file.
        const size_t got = p.src.Read(p.raw.data(), static_cast<size_t>(want) * fb);
        const int frames = static_cast<int>(got / fb);
        if (frames == 0) break;
        ConvertIq(p.raw.data(), frames, p.src.bits, p.iq.data());
        const int produced = Demodulate(p, p.iq.data(), frames, 1.0);
        // The sink must use the samples before it returns, since the next pass overwrites them.
        if (produced > 0) sink(p.audio.data(), produced);
        done += frames;
        if (frames < want) break;
    }
    return done;
}

int64_t PlayToRing(Playback &p, int64_t n) {
    if (!soundoutputBuffer.Ensure()) return 0;
    return Play(p, n, kPlayChunk, [](const int16_t *a, int m) { soundoutputBuffer.Append(a, m); });
}

// Seconds of the whole recording (or chain) from its size.
double RecordingSeconds(Playback &p) {
    if (p.src.chainMode) {
        double end = 0;
        // The latest end is taken, not the sum of the lengths, so pauses between the files count:
        // 0 to 60 and 100 to 160 give 160 seconds.
        for (const ChainEntry &e : p.src.chain) end = std::max(end, e.start + e.duration);
        return end;
    }
    const int64_t data = p.src.FileSize() - p.src.offset;
    // The integer division drops a partial frame at the end. For 16 bits at 48000, 9600000 data
    // bytes are 2400000 frames, or 50 seconds.
    return data > 0 ? static_cast<double>(data / p.src.FrameBytesNow()) / p.src.rate : 0.0;
}

void PaceLoop() {
    Playback &p = P();
    while (p.pacing.Sleep(std::chrono::milliseconds(10))) {
        // Refills once less than about a quarter of a second is waiting at 44,100 Hz. A pass adds
        // half a second, and the 10 ms sleep leaves many tries before the ring runs dry.
        if (p.ok.load() && !p.pause.load() && soundoutputBuffer.Available() < 11024) {
            std::lock_guard<std::mutex> hold(p.lock);
            const int64_t half = static_cast<int64_t>(p.src.rate * 0.5);
            const int64_t got = PlayToRing(p, half);
            // Load and store are separate steps, which works because each writer of `seconds`
            // holds the lock.
            p.seconds = p.seconds.load() + 0.5;
            if (got == 0 || p.seconds.load() >= p.endSeconds.load()) {
                p.ok = 0;
                p.seconds = 0;
                my_syslog("playback ended (%s)", got == 0 ? "end of recording" : "end second reached");
            }
        }
    }
}

// The length is known only after the last sample, so the header at the start is written again
// then. This moves the file position: call it when no more audio follows.
void WriteHeader(Playback &p) {
    uint8_t h[44];
    MakeWavHeader(h, p.wavSamples);
    if (fseeko(p.wav, 0, SEEK_SET) == 0) std::fwrite(h, 1, sizeof h, p.wav);
}

// Reading and converting the recording runs one chunk ahead of the demodulator on
// a helper thread (two chunk buffers), so the two overlap on two cores. While the
// file output runs, every host call that would touch the recording is refused, so
// the helper owns it.
class ChunkReader {
public:
    ChunkReader(Playback &p, int64_t frames) : p_(p), left_(frames) {
        const size_t fb = static_cast<size_t>(p.src.FrameBytesNow());
        for (Buffer &b : buf_) {
            // Both buffers are allocated before the thread exists, so a failed allocation reaches
            // OutputLoop's handler with nothing to join.
            b.raw.resize(kOutputChunk * fb);
            b.iq.resize(2 * static_cast<size_t>(kOutputChunk));
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~ChunkReader() {
        {
            std::lock_guard<std::mutex> hold(m_);
            // Set under the mutex: otherwise the helper could test the flag, miss the change and
            // the notification, and sleep on while the join waits for it.
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The next converted chunk (frames, or 0 at the end); valid until the next call.
    int Next(const double **iq) {
        std::unique_lock<std::mutex> lock(m_);
        if (taken_ >= 0) {
            buf_[taken_].full = false;  // hand the previous chunk back
            cv_.notify_all();
        }
        // Both sides walk the buffers 0, 1, 0, 1 by their own counters, which keeps the chunks in
        // order without a queue.
        const int k = static_cast<int>(next_ % 2);
        cv_.wait(lock, [&] { return buf_[k].full || done_; });
        // `full` decides, not done_: the last chunk may be waiting after the helper has finished,
        // and it must still be handed out.
        if (!buf_[k].full) return 0;
        taken_ = k;
        ++next_;
        *iq = buf_[k].iq.data();
        return buf_[k].frames;
    }

private:
    struct Buffer {
        std::vector<uint8_t> raw;
        std::vector<double> iq;
        int frames = 0;
        bool full = false;
    };
    void Run() {
        const int fb = p_.src.FrameBytesNow();
        for (int64_t chunk = 0;; ++chunk) {
            Buffer &b = buf_[chunk % 2];
            {
                std::unique_lock<std::mutex> lock(m_);
                // Waits until Next has handed this buffer back. From then until `full` is set it
                // belongs to the helper, so reading and converting below run without the mutex.
                cv_.wait(lock, [&] { return !b.full || stop_; });
                if (stop_) break;
            }
            // Once left_ is down to 0, want is 0 and nothing is read; the pass then ends through
            // the branch for no frames.
            const int want = static_cast<int>(std::min<int64_t>(kOutputChunk, left_));
            const size_t got = want > 0 ? p_.src.Read(b.raw.data(), static_cast<size_t>(want) * fb) : 0;
            const int frames = static_cast<int>(got / fb);
            if (frames > 0) ConvertIq(b.raw.data(), frames, p_.src.bits, b.iq.data());
            left_ -= frames;
            std::lock_guard<std::mutex> hold(m_);
            if (frames == 0) {
                done_ = true;
                cv_.notify_all();
                break;
            }
            b.frames = frames;
            b.full = true;
            cv_.notify_all();
            if (frames < want) {
                // Set under the same lock as `full`, so Next sees the short last chunk and the end
                // together.
                done_ = true;
                break;
            }
        }
    }
    Playback &p_;
    int64_t left_;
    Buffer buf_[2];
    std::mutex m_;
    std::condition_variable cv_;
    int64_t next_ = 0;
    int taken_ = -1;
    bool done_ = false, stop_ = false;
    std::thread thread_;
};

void OutputLoop(int64_t frames) {
    Playback &p = P();
    my_syslog("ZeVazPlayback_Output_Background_Process_Task start: %lld samples", static_cast<long long>(frames));
    bool full = false;
    try {
        // Its scope is the try block, so the helper is joined before the file is finished below,
        // also after an exception.
        ChunkReader reader(p, frames);
        const double *iq = nullptr;
        while (!full) {
            // Waits for the helper without holding p.lock; the lock is taken for one chunk at a
            // time, so calls such as SetAgcParameters get in between.
            const int n = reader.Next(&iq);
            if (n == 0) break;
            std::lock_guard<std::mutex> hold(p.lock);
            const int m = Demodulate(p, iq, n, 1.0);
            int keep = m;
            const uint32_t room = kWavMaxSamples - p.wavSamples;
            // Keeps the file within the WAV limit: with room for 1000 samples and 4096 produced,
            // 1000 are written and the loop ends.
            if (static_cast<uint32_t>(keep) > room) keep = static_cast<int>(room), full = true;
            if (keep > 0)
                p.wavSamples += static_cast<uint32_t>(std::fwrite(p.audio.data(), sizeof(int16_t), static_cast<size_t>(keep), p.wav));
            p.outDone = p.outDone.load() + static_cast<uint64_t>(n) * p.src.FrameBytesNow();
        }
    } catch (const std::exception &) {
        my_syslog("ZeVazPlayback_Output_Background_Process_Task malloc failed");
    }
    if (full) my_syslog("ZeVazPlayback_Output_Background_Process_Task: WAV size limit reached");
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // The header takes its length from wavSamples, which counts what fwrite accepted, so it
        // matches the samples written.
        WriteHeader(p);
        std::fclose(p.wav);
        p.wav = nullptr;
        my_syslog("ZeVazPlayback_Output_Background_Process_Task done: %u samples in the file", p.wavSamples);
    }
    // Raised to the total even after an early end, so progress does not stay short. outBusy is
    // cleared last: whoever then sees it false finds the file closed and the recording free again.
    p.outDone = p.outTotal.load();
    p.outBusy = false;
}

// Opens (or creates) the WAV and starts the output thread. False when refused.
bool StartOutput(Playback &p, const char *outputPath) {
    my_syslog("DoOutputToFileThread outputPath %s", outputPath);
    // Opens for update without truncating. An append mode would not do, because it sends each
    // write to the end, and the header at the start has to be rewritten.
    std::FILE *f = std::fopen(outputPath, "r+b");
    uint32_t samples = 0;
    if (f == nullptr) {
        my_syslog("file doesn't exist, will create");
        f = std::fopen(outputPath, "wb");
        my_syslog("fopen wb playbackOutputFileFP %p   errno %d", static_cast<void *>(f), f ? 0 : errno);
        if (f == nullptr) return false;
        uint8_t h[44];
        // A header for 0 samples holds the place of the real one; audio follows at byte 44.
        MakeWavHeader(h, 0);
        if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
            std::fclose(f);
            return false;
        }
    } else {
        my_syslog("file exists, will append");
        uint8_t h[44] = {};
        const size_t n = std::fread(h, 1, sizeof h, f);
        struct stat st {};
        std::string why;
        if (fstat(fileno(f), &st) != 0 ||
            !CheckCanonicalWav(h, n, static_cast<uint64_t>(st.st_size), &samples, &why)) {
            my_syslog("DoOutputToFileThread refused to append to %s: %s", outputPath, why.c_str());
            std::fclose(f);
            return false;
        }
        // The file position stands behind the header after the check; new audio has to go after
        // the old samples, whose count is carried on in wavSamples.
        fseeko(f, 0, SEEK_END);
    }
    // A finished thread must be joined before a new one is assigned, or std::thread ends the
    // process. Joining under the lock cannot deadlock: the old thread clears outBusy after its
    // last use of the lock.
    if (p.outThread.joinable()) p.outThread.join();
    p.wav = f;
    p.wavSamples = samples;
    const double left = std::max(0.0, p.endSeconds.load() - p.seconds.load());
    // From second 10 to 70 at 48000 this is 2880000 frames, or 11520000 bytes at 16 bits in
    // outTotal.
    const int64_t frames = static_cast<int64_t>(std::floor(left * p.src.rate));
    p.outTotal = static_cast<uint64_t>(frames) * p.src.FrameBytesNow();
    p.outDone = 0;
    // Set before the thread starts. Set afterwards, it could overwrite the false of a very short
    // run and block the host's calls for good.
    p.outBusy = true;
    try {
        p.outThread = std::thread(OutputLoop, frames);
    } catch (...) {
        p.outBusy = false;
        std::fclose(f);
        p.wav = nullptr;
        return false;
    }
    my_syslog("ZeVazPlayback_Output_Background_Process_Task pthread_create 0");
    return true;
}

// Refuses at once instead of waiting, since the output may run for a long time. Callers ask before
// they take the lock.
bool Busy(Playback &p, const char *what) {
    if (!p.outBusy.load()) return false;
    my_syslog("%s refused: the file output is running", what);
    return true;
}

// Common tail of the two open calls (lock held): tune, then play or write.
int32_t Begin(Playback &p, const char *outputPath, uint32_t mode, double low, double high, double pbt,
              double centre, double rate, double start, uint32_t end) {
    double nco = 0, filter = 0;
    const double audio = Tune(p, mode, low, high, pbt, centre, rate, 8000, &nco, &filter);
    my_syslog("SetPlaybackFile %d %lld %g %u %u %g %g %g %g %g %g %g %g ", p.src.bits,
              static_cast<long long>(p.src.offset), start, end, mode, low, high, pbt * 1000, centre, rate, nco,
              filter, audio);
    if (audio < 0) {
        my_syslog("SetPlaybackFile refused: bad mode, channel edges or rate");
        p.src.Close();
        return -1;
    }
    okToPerformAgc = 1;
    okToFindCarrierFreq = 1;
    // Tune has just made a new demodulator, which does not know the host's settings yet.
    ApplyAgc(p);
    const double total = RecordingSeconds(p);
    // An end of 0 means the whole recording, and an end past the last second is cut back to it.
    p.endSeconds = end == 0 ? total : std::min<double>(end, total);
    p.seconds = start;
    if (outputPath == nullptr || outputPath[0] == '\0') {
        if (!soundoutputBuffer.Ensure()) return -1;
        // The first second goes into the ring before `ok` is set, so the pacing thread takes over
        // with a stock in hand. `seconds` starts one second ahead for the same reason.
        const int64_t got = PlayToRing(p, static_cast<int64_t>(rate));
        p.seconds = start + 1.0;
        p.pause = 0;
        p.ok = got > 0 ? 1 : 0;
    } else if (!StartOutput(p, outputPath)) {
        return -1;
    }
    return static_cast<int32_t>(audio);
}

// NaN fails both comparisons. A width accepted here also rules out the zero frame size that
// RecordingSeconds would divide by.
bool FormatOk(uint32_t bits, double rate) { return ComponentBytes(static_cast<int>(bits)) != 0 && rate >= 1000 && rate <= 1e9; }

// Opens the chain file holding second t; false when none does.
bool SeekChain(Playback &p, double t) {
    // A negative index means that second t lies in none of the files, for example in a pause
    // between two; the open file then stays as it is.
    const int i = FindChainFile(p.src.chain, t);
    if (i < 0) return false;
    return p.src.OpenChainFile(i, t);
}

}  // namespace

extern "C" {

int32_t SetPlaybackFile(const char *path, const char *outputPath, uint32_t bits, uint32_t dataOffset,
                        uint32_t startSeconds, uint32_t endSeconds, uint32_t mode, double lowKHz, double highKHz,
                        double pbtKHz, double centreHz, double sampleRate) {
    Playback &p = P();
    if (Busy(p, "SetPlaybackFile")) return -1;
    std::lock_guard<std::mutex> hold(p.lock);
    // Stops the pacing before the request is checked, so a refused call also ends the playback
    // that was running.
    p.ok = 0;
    if (path == nullptr || path[0] == '\0' || !FormatOk(bits, sampleRate) || dataOffset > INT32_MAX ||
        (endSeconds != 0 && endSeconds <= startSeconds)) {
        my_syslog("SetPlaybackFile refused: bad path, width, rate or start/end");
        return -1;
    }
    my_syslog("nativePath %s", path);
    p.src.chainMode = false;
    p.src.chain.clear();
    p.src.bits = static_cast<int>(bits);
    p.src.offset = dataOffset;
    p.src.rate = sampleRate;
    if (!p.src.OpenPath(path)) return -1;
    const int64_t pos = BytePosition(startSeconds, sampleRate, p.src.bits, p.src.offset);
    // A start exactly at the end is refused too, because not one frame would follow.
    if (pos >= p.src.FileSize() || !p.src.SeekTo(pos)) {
        my_syslog("SetPlaybackFile refused: start second %u lies past the end of the recording", startSeconds);
        p.src.Close();
        return -1;
    }
    my_syslog("playbackFP curPos %lld", static_cast<long long>(pos));
    return Begin(p, outputPath, mode, lowKHz, highKHz, pbtKHz, centreHz, sampleRate, startSeconds, endSeconds);
}

int32_t SetPlaybackChainFile(const uint8_t *chain, const char *outputPath, uint32_t bits, uint32_t, int32_t startSeconds,
                             uint32_t endSeconds, uint32_t mode, double lowKHz, double highKHz, double pbtKHz,
                             double centreHz, double sampleRate) {
    Playback &p = P();
    if (Busy(p, "SetPlaybackChainFile")) return -1;
    std::lock_guard<std::mutex> hold(p.lock);
    p.ok = 0;
    my_syslog("chainStuctPointer %p", static_cast<const void *>(chain));
    if (chain == nullptr || !FormatOk(bits, sampleRate) || startSeconds < 0 ||
        (endSeconds != 0 && endSeconds <= static_cast<uint32_t>(startSeconds))) {
        my_syslog("SetPlaybackChainFile refused: bad description, width, rate or start/end");
        return -1;
    }
    std::vector<ChainEntry> entries;
    std::string why;
    // The first byte sets how much of the description may be read. The entries go into a local
    // list, so a bad description leaves the stored chain untouched.
    if (!ParseChain(chain, ChainBytes(chain[0]), entries, &why)) {
        my_syslog("SetPlaybackChainFile refused: %s", why.c_str());
        return -1;
    }
    my_syslog("numberChainFiles %d", static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const ChainEntry &e = entries[i];
        my_syslog("%2d %12.3f %12.3f %4d %12d %12d %6d     %s", static_cast<int>(i), e.start, e.duration, e.offset,
                  e.extra[0], e.extra[1], e.extra[2], e.path.c_str());
    }
    p.src.Close();
    p.src.chainMode = true;
    p.src.chain = std::move(entries);
    // Width and rate must be in place before SeekChain, which works out the byte position from
    // them. The data offset comes from each chain entry instead.
    p.src.bits = static_cast<int>(bits);
    p.src.rate = sampleRate;
    if (!SeekChain(p, startSeconds) || p.src.fp == nullptr) {
        my_syslog("SetPlaybackChainFile refused: no chain file holds second %d, or it cannot be opened", startSeconds);
        p.src.Close();
        return -1;
    }
    return Begin(p, outputPath, mode, lowKHz, highKHz, pbtKHz, centreHz, sampleRate, startSeconds, endSeconds);
}

int64_t SetPlaybackTimeIntoFile(uint32_t seconds) {
    Playback &p = P();
    if (Busy(p, "SetPlaybackTimeIntoFile")) return 0;
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.src.chainMode) {
        // `seconds` moves only if a file was opened. A chain returns 0 in either case, as there is
        // no one byte position to report; a single file returns the new one.
        if (SeekChain(p, seconds)) p.seconds = seconds;
        return 0;
    }
    if (p.src.fp == nullptr) return 0;
    const int64_t pos = BytePosition(seconds, p.src.rate, p.src.bits, p.src.offset);
    if (pos < 0 || !p.src.SeekTo(pos)) return 0;
    p.seconds = seconds;
    return pos;
}

void SetSecondsForChainedFile(int32_t seconds) {
    Playback &p = P();
    if (Busy(p, "SetSecondsForChainedFile")) return;
    std::lock_guard<std::mutex> hold(p.lock);
    // The sign is tested because this call takes a signed second, unlike SetPlaybackTimeIntoFile.
    if (p.src.chainMode && seconds >= 0 && SeekChain(p, seconds)) p.seconds = seconds;
}

void OpenChainFileNumber(int32_t file, uint32_t seconds) {
    Playback &p = P();
    if (Busy(p, "OpenChainFileNumber")) return;
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.src.chainMode || file < 0 || file >= static_cast<int32_t>(p.src.chain.size())) {
        my_syslog("OpenChainFileNumber %d refused: not a file of the chain", file);
        return;
    }
    // `seconds` counts from the start of the chain, not of the file; OpenChainFile clamps it into
    // the chosen file's span.
    if (p.src.OpenChainFile(file, seconds)) p.seconds = seconds;
}

int32_t GoToNextChainFile(void) {
    Playback &p = P();
    if (Busy(p, "GoToNextChainFile")) return -1;
    std::lock_guard<std::mutex> hold(p.lock);
    // Gives -1 for a single recording, at the last file, or when the next file cannot be opened.
    return p.src.NextFile() ? 0 : -1;
}

int32_t SetPlaybackPause(uint32_t flag) {
    // Takes no lock: the pacing thread tests the flag before a pass, and a pass already begun is
    // finished.
    P().pause = flag != 0;
    return 0;
}

int32_t StopPlaybackFile(void) {
    Playback &p = P();
    p.ok = 0;
    std::lock_guard<std::mutex> hold(p.lock);  // a pass of the pacing thread finishes first
    // Cleared again because an open call that held the lock meanwhile may have set it. The flush
    // comes after the lock as well, so audio from that last pass is removed too.
    p.ok = 0;
    soundoutputBuffer.Flush();
    p.seconds = 0;
    return 0;
}

int32_t GetPlaybackOK(void) { return P().ok.load(); }

int32_t GetPlaybackSeconds(void) { return static_cast<int32_t>(P().seconds.load()); }

// -999 until a first demodulator has been made.
double GetPlaybackSmeterAverage(void) { return P().haveDemod.load() ? P().smeter.load() : -999.0; }

double GetPlaybackSmeterPeak(void) { return P().haveDemod.load() ? P().smeter.load() : -999.0; }

double GetPlaybackCarrierFreq(void) { return P().haveDemod.load() ? P().carrier.load() : -999.0; }

int32_t SetAgcParameters(int32_t on, int32_t hang, uint32_t threshold, uint32_t manualGain, uint32_t slope,
                         uint32_t decay) {
    Playback &p = P();
    std::lock_guard<std::mutex> hold(p.lock);
    // Values above INT32_MAX are limited to it. The threshold must not go through here: -100
    // arrives as 4294967196, which the plain cast turns back into -100 but this would make
    // 2147483647.
    auto i32 = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); };
    // The threshold is a dB level passed through an unsigned argument: keep its sign.
    p.agc = Agc{on, hang, static_cast<int32_t>(threshold), i32(manualGain), i32(slope), i32(decay)};
    ApplyAgc(p);
    return 0;
}

int32_t ReadAudioSamplesFromFile(uint8_t *buffer, int32_t bytes) {
    Playback &p = P();
    if (buffer == nullptr || bytes < 1 || Busy(p, "ReadAudioSamplesFromFile")) return 0;
    std::lock_guard<std::mutex> hold(p.lock);
    // Reads from the playback's own position, so the bytes handed out here are missing from what
    // is played next.
    return static_cast<int32_t>(p.src.Read(buffer, static_cast<size_t>(bytes)));
}

double *DataToComplex(int32_t count, const uint8_t *bytes, int32_t bits) {
    if (bytes == nullptr || count < 1 || count > TARVIK_FFT_MAX_SIZE || ComponentBytes(bits) == 0) return nullptr;
    // The caller owns the result and releases it with free. The count limit bounds the allocation;
    // shared state is not used, so no lock is needed.
    auto *out = static_cast<double *>(std::malloc(sizeof(double) * 2 * static_cast<size_t>(count)));
    if (out == nullptr) return nullptr;
    ConvertIq(bytes, static_cast<size_t>(count), bits, out);
    return out;
}

void ReadAndProcessSamples(int32_t count) {
    Playback &p = P();
    if (count < 1 || Busy(p, "ReadAndProcessSamples")) return;
    std::lock_guard<std::mutex> hold(p.lock);
    // The cap is 67108864 complex samples in one call. The samples go to the ring at once, without
    // waiting for the pacing.
    PlayToRing(p, std::min<int64_t>(count, int64_t{1} << 26));
}

uint32_t GetZeVazPlaybackFileOutputStatus(uint32_t *total) {
    Playback &p = P();
    // Recordings can be longer than 32 bits can count: 5000000000 bytes left are reported as
    // 4294967295 instead of wrapping to a small number.
    auto sat = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    const uint64_t all = p.outTotal.load(), done = p.outDone.load();
    if (total != nullptr) *total = sat(all);
    // The two counters are read one after the other, so `done` may already be past `all`; the test
    // keeps the difference from wrapping.
    return p.outBusy.load() ? sat(all > done ? all - done : 0) : 0;
}

int32_t TarvikPlaybackFileOutputProgress(uint64_t *done, uint64_t *total) {
    Playback &p = P();
    if (done != nullptr) *done = p.outDone.load();
    if (total != nullptr) *total = p.outTotal.load();
    if (!p.outBusy.load() && p.outThread.joinable()) {
        std::lock_guard<std::mutex> hold(p.lock);
        // Tested again under the lock: two callers may both have passed the first test, and
        // joining a thread twice is an error.
        if (!p.outBusy.load() && p.outThread.joinable()) p.outThread.join();
    }
    return p.outBusy.load() ? 1 : 0;
}

int32_t CreateZeVazPlaybackBackgroundThread(void) {
    Playback &p = P();
    // One pacing thread at most: a second would feed the same ring and advance `seconds` twice as
    // fast.
    if (p.pacing.Running()) return -1;
    p.pacing.Begin();
    if (p.pacing.Start(PaceLoop) != 0) {
        p.pacing.Stop();
        return -1;
    }
    return 0;
}

int32_t QuitZeVazPlaybackThread(void) {
    P().pacing.Stop();
    return 0;
}

int32_t init_playback_demod(uint32_t mode, float lowKHz, float highKHz, float pbtKHz, float centreHz,
                            float sampleRate) {
    Playback &p = P();
    // Live blocks and recordings share one demodulator, and Tune replaces it, so this must not
    // happen while the file output uses it.
    if (Busy(p, "init_playback_demod")) return -1;
    std::lock_guard<std::mutex> hold(p.lock);
    const double audio = Tune(p, mode, lowKHz, highKHz, pbtKHz, centreHz, sampleRate, 18000);
    return audio < 0 ? -1 : static_cast<int32_t>(audio);
}

int32_t set_playback_buffer(int16_t *buffer, uint32_t length, float *smeter) {
    Playback &p = P();
    // Under the lock no live block is halfway through the old buffer. The buffer stays the host's;
    // calling again with null ends its use before the host releases it.
    std::lock_guard<std::mutex> hold(p.lock);
    p.liveBuf = buffer;
    p.liveLen = buffer != nullptr ? length : 0;
    p.liveIn = 0;
    p.smeterBuf = smeter;
    p.smeterIndex = p.smeterCounter = 0;
    my_syslog("set_playback_buffer  %u %p \r\n", length, static_cast<void *>(smeter));
    return 0;
}

uint32_t get_playback_buffer_InPtr(void) { return P().liveIn.load(); }

static int32_t Live(Playback &p, int64_t count, const std::function<void(int64_t first, int n, double *iq)> &fill) {
    // Needs a successful init_playback_demod or open call first; without a demodulator and its
    // audio rate nothing can be produced.
    if (p.demod == nullptr || p.audioRate <= 0) return 0;
    try {
        p.iq.resize(2 * static_cast<size_t>(kPlayChunk));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    int32_t produced = 0;
    for (int64_t first = 0; first < count; first += kPlayChunk) {
        const int n = static_cast<int>(std::min<int64_t>(kPlayChunk, count - first));
        // fill gets the position within the host's block and converts n samples from there, which
        // lets both input formats share this loop.
        fill(first, n, p.iq.data());
        const int m = Demodulate(p, p.iq.data(), n, 1.0);
        produced += m;
        uint32_t in = p.liveIn.load();
        for (int i = 0; i < m; ++i) {
            // The buffer is filled once and does not wrap: with a length of 100 the indices 0 to
            // 97 are written and `in` stops at 98. The test for at least 2 keeps the unsigned
            // subtraction from wrapping. Samples that no longer fit are dropped but still counted
            // in the result.
            if (p.liveBuf != nullptr && p.liveLen >= 2 && in < p.liveLen - 2) p.liveBuf[in++] = p.audio[i];
            // One meter value per 44100 audio samples, that is per second of audio; the counter
            // runs on across calls, so block sizes do not matter.
            if (++p.smeterCounter >= 44100) {
                p.smeterCounter = 0;
                // The meter array needs one entry per second of the buffer plus one: a length of
                // 441000 allows 11.
                if (p.smeterBuf != nullptr && p.smeterIndex < p.liveLen / 44100 + 1)
                    p.smeterBuf[p.smeterIndex++] = static_cast<float>(p.demod->smeterPeak);
            }
        }
        // Stored after the samples, so a host that polls the index finds everything below it
        // written.
        p.liveIn.store(in);
    }
    return produced;
}

int32_t new_playback_data_16_bits(int32_t count, const int16_t *pairs) {
    Playback &p = P();
    if (pairs == nullptr || count < 1 || count > kLiveMaxBlock || Busy(p, "new_playback_data_16_bits")) return 0;
    std::lock_guard<std::mutex> hold(p.lock);
    return Live(p, count, [&](int64_t first, int n, double *iq) {
        // A pair is two int16 values, so the pass with first = 50000 begins at element 100000.
        for (int i = 0; i < 2 * n; ++i) iq[i] = pairs[2 * first + i];
    });
}

int32_t new_playback_data_24_bits(uint32_t count, const uint8_t *packed) {
    Playback &p = P();
    if (packed == nullptr || count < 1 || count > kLiveMaxBlock || Busy(p, "new_playback_data_24_bits")) return 0;
    std::lock_guard<std::mutex> hold(p.lock);
    // A packed 24-bit pair takes 6 bytes: first = 50000 begins at byte 300000.
    return Live(p, count, [&](int64_t first, int n, double *iq) { ConvertIq(packed + 6 * first, n, 24, iq); });
}

// info must have room for 64 values: the count in info[0] and up to 63 thread ids after it. A null
// info just asks for the process id.
int32_t GetThreadInfo(uint64_t *info) {
    const int32_t pid = static_cast<int32_t>(getpid());
    if (info == nullptr) return pid;
    DIR *d = opendir("/proc/self/task");
    uint64_t n = 0;
    if (d != nullptr) {
        while (dirent *e = readdir(d)) {
            // Skips the entries "." and ".."; thread directories have numbers as names.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const uint64_t tid = std::strtoull(e->d_name, nullptr, 10);
            if (n < 63) info[1 + n] = tid;
            ++n;
            char path[64], line[512] = {};
            std::snprintf(path, sizeof path, "/proc/self/task/%llu/stat", static_cast<unsigned long long>(tid));
            // A thread may end between the listing and this open. Its id stays in the list and
            // just the log line is left out.
            if (std::FILE *f = std::fopen(path, "r")) {
                if (std::fgets(line, sizeof line, f) != nullptr) {
                    // Fields after the name in parentheses: utime and stime are the 12th and 13th.
                    const char *q = std::strrchr(line, ')');
                    // The search for the parenthesis runs from the end because a thread's name may
                    // itself contain one. q + 2 below steps over it and the space after it, to the
                    // state letter.
                    unsigned long long ut = 0, st = 0;
                    if (q != nullptr &&
                        std::sscanf(q + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
                        my_syslog("thread %llu user %llu system %llu ticks", static_cast<unsigned long long>(tid), ut, st);
                }
                std::fclose(f);
            }
        }
        closedir(d);
    }
    // n goes on counting past 63, while the ids stop there, so the count is limited to the entries
    // really filled.
    info[0] = std::min<uint64_t>(n, 63);
    return pid;
}

}  // extern "C"
