// The SSTV family's exported entry points: set-up, the background thread that takes
// the host's recordings or the general input ring, the settings, the status block,
// the spectrum, the drawing controls and the measurements.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "decoders/sstv/sstv_internal.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace sstv {

int32_t CurrentVisCode() { return Rx().visCode.load(); }

namespace {

// Upper limit on the samples handled in one pass, about 0.45 s at 44100 Hz. The buffers of Worker
// and SstvProcessSamples are this long, so a read must not ask for more.
constexpr int kChunk = 20000;

// The host's recording: replaced by the host, read by the thread, both under lock; the
// thread copies what it takes, so a replaced block is never read after it is freed.
struct Block {
    std::mutex lock;
    std::vector<int16_t> samples;
    // Samples of this recording already decoded. It moves on by what the receiver took, which can
    // be less than what was copied out.
    size_t readPos = 0;
    // Goes up by one with each new recording, so the worker can tell whether the block it copied
    // from is still the one in place when it comes back to advance readPos.
    uint64_t generation = 0;
};
Block gBlock;

struct Thread {
    std::mutex lock;  // create and quit
    std::thread worker;
    // Polled by the worker once per pass, so a quit request takes effect after the chunk in hand
    // is finished.
    std::atomic<bool> quit{false};
};
Thread gThread;

// The display spectrum of the thread's input.
std::mutex gSpectrumLock;
// Null until the worker first runs. It outlives the worker, so a restarted thread goes on using
// the same unit.
FFT_UNIT *gFft = nullptr;
// 8192 pairs laid out as zero, sample, zero, sample. The fill count below is in pairs and carries
// over from one chunk to the next.
std::vector<double> gFftPairs;
int gFftFill = 0;

RESAMPLER_UNIT *gResampler = nullptr;
std::mutex gResamplerLock;

// Gathers samples across calls and hands over a transform each time 8192 pairs are full. Starting
// empty, a chunk of 20000 gives two transforms and leaves 3616 pairs waiting for the next call.
void FeedSpectrum(const double *x, int n) {
    std::lock_guard<std::mutex> lock(gSpectrumLock);
    if (!gFft) return;
    for (int i = 0; i < n; ++i) {
        gFftPairs[2 * gFftFill] = 0;
        gFftPairs[2 * gFftFill + 1] = x[i];
        if (++gFftFill == 8192) {
            FftUnit_PutInDisplayFFT(gFft, 8192, gFftPairs.data());
            gFftFill = 0;
        }
    }
}

// Returns how many samples the receiver took, which may be fewer than n; callers must compare the
// two. The lock is held for the whole chunk, so a setter that redraws waits until the chunk is
// done.
int Process(const double *x, int n) {
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    return ProcessLocked(x, n);
}

// Each pass takes one chunk, from the host's recording if there is one, otherwise from the input
// ring. The chunk is copied under gBlock.lock but decoded after its release, so the host can
// replace the recording while a chunk is being decoded.
void Worker() {
    {
        std::lock_guard<std::mutex> lock(gSpectrumLock);
        if (!gFft) {
            gFft = FftUnit_Init();
            if (gFft) {
                FftUnit_ResetFFT(gFft);
                FftUnit_SetFFTAve(gFft, 1);
                FftUnit_SetFFTParamsSize(gFft, 8192, 0, 0.0, 44100.0);
                gFftPairs.assign(2 * 8192, 0.0);
            }
        }
    }
    std::vector<int16_t> raw(kChunk);
    std::vector<double> x(kChunk);
    while (!gThread.quit.load()) {
        int n = 0;
        uint64_t generation = 0;
        bool fromBlock = false;
        {
            std::lock_guard<std::mutex> lock(gBlock.lock);
            if (!gBlock.samples.empty()) {
                fromBlock = true;
                generation = gBlock.generation;
                const size_t left = gBlock.samples.size() - gBlock.readPos;
                n = static_cast<int>(std::min<size_t>(left, kChunk));
                std::copy_n(gBlock.samples.begin() + static_cast<long>(gBlock.readPos), n, raw.begin());
                // Nothing left means the recording is used up. Swapping with an empty vector gives
                // the memory back, which clear() would not do. fromBlock stays true for this pass,
                // so the input ring gets its turn on the next one.
                if (n == 0) {
                    my_syslog("sstvDecodeBlockLength All Done");
                    std::vector<int16_t>().swap(gBlock.samples);
                    gBlock.readPos = 0;
                }
            }
        }
        if (!fromBlock && Rx().doDecoding.load() && soundinputBuffer.Exists())
            n = soundinputBuffer.Read(raw.data(), kChunk);
        if (n > 0) {
            for (int i = 0; i < n; ++i) x[i] = raw[i];
            FeedSpectrum(x.data(), n);
            const int took = Process(x.data(), n);
            if (fromBlock) {
                std::lock_guard<std::mutex> lock(gBlock.lock);
                // If the host replaced the recording during decoding, readPos already belongs to
                // the new one and must stay at its start. Otherwise it advances by took, not n, so
                // samples the receiver left are read again on the next pass.
                if (gBlock.generation == generation) gBlock.readPos += static_cast<size_t>(took);
            }
        }
        // Keeps an idle worker from spinning. It also applies between the chunks of a recording,
        // so a long one is spread over many passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Both ends are included. NaN and infinities fail, so a value that passes can be stored or used in
// arithmetic without further checks.
bool FiniteIn(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

int Redraw() {
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    return RedrawLocked();
}

// Allocated on first use and kept in the receiver for later measurements. The test and the
// allocation are not atomic, so the caller must hold rx.lock, as FindSyncCorrelation and
// doAutoSync do.
double *AutoCorrWork() {
    Receiver &rx = Rx();
    if (!rx.autoCorr) rx.autoCorr = static_cast<double *>(std::calloc(200004, sizeof(double)));
    return rx.autoCorr;
}

// Writes exactly sizeof(T) bytes, so the type named at the call fixes the width of the field.
// Copying bytes puts no alignment demand on the host's buffer.
template <typename T>
void Put(uint8_t *b, size_t at, T v) {
    std::memcpy(b + at, &v, sizeof v);
}

}  // namespace
}  // namespace sstv

using namespace sstv;

// Puts skew and offset back to their starting values as well as resetting the receiver. The offset
// of -1.8 is what SetSstvOffset would store for 4.8, since it subtracts 6.6.
void InitSstvStuff(void) {
    InitOnce();
    my_syslog("InitSstvStuff");
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    rx.skew.store(1.0);
    rx.offset.store(-1.8);
    ResetLocked();
}

// A second call while the worker runs starts no other thread, but it still goes through
// InitSstvStuff and so resets the receiver, the skew and the offset.
int CreateSstvBackgroundThread(void) {
    InitSstvStuff();
    std::lock_guard<std::mutex> lock(gThread.lock);
    if (gThread.worker.joinable()) return 0;
    // Must be cleared before the thread starts: after an earlier QuitSstvStuff it is still true,
    // and a new worker would leave its loop at once.
    gThread.quit.store(false);
    try {
        gThread.worker = std::thread(Worker);
    } catch (const std::exception &) {
        return -1;
    }
    return 0;
}

// Returns once the worker has ended. Joining with gThread.lock held cannot deadlock because the
// worker does not take that lock. After the join the thread is no longer joinable, so it can be
// created again.
int QuitSstvStuff(void) {
    std::lock_guard<std::mutex> lock(gThread.lock);
    gThread.quit.store(true);
    if (gThread.worker.joinable()) gThread.worker.join();
    return 0;
}

void re_init_sstv_decode(void) {
    InitOnce();
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    ResetLocked();
}

// Takes a position in the mode table and stores that mode's VIS code. Reset, mode and state change
// under one hold of rx.lock, so no chunk is processed between them; the state comes last so that
// the reset cannot undo it.
int StartSstvDecode(uint32_t modeIndex) {
    InitOnce();
    if (modeIndex >= static_cast<uint32_t>(ModeCount())) return -1;
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    ResetLocked();
    rx.visCode.store(static_cast<int>(ModeAt(static_cast<int>(modeIndex))->visCode));
    rx.state.store(SSTV_STATE_START_TO_GET_IMAGE);
    return 0;
}

// Stores the state without taking rx.lock, so it does not wait for a chunk in progress. A
// recording already handed over stays in gBlock.
int StopSstvDecode(void) {
    Rx().state.store(SSTV_STATE_IDLE);
    return 0;
}

int SetSstvDecodeState(uint32_t state) {
    if (state > 6) return -1;
    Rx().state.store(static_cast<int>(state));
    return 0;
}

// Converts the recording to 44100 Hz in a local vector, then puts it in place of the old one for
// the worker to decode. It returns without waiting for the decoding, and the host's samples are
// not needed afterwards.
int SstvDecodeBlock(uint32_t count, const int16_t *samples, uint32_t reset, uint32_t sampleRate) {
    if (sampleRate < 4000 || sampleRate > 192000 || !samples || count == 0 || count > 200000000) return -1;
    InitOnce();
    std::vector<int16_t> block;
    try {
        if (sampleRate == 44100) {
            block.assign(samples, samples + count);
        } else {
            // The resampler is shared by all calls, so the lock is held for the whole conversion,
            // not just while the unit is created.
            std::lock_guard<std::mutex> lock(gResamplerLock);
            if (!gResampler) gResampler = FractionalResamplerUnit_Init(1000000);
            if (!gResampler) return -1;
            // Input samples per output sample: 11025 Hz gives 0.25, so 100000 samples in make
            // about 400000 out. The buffers are sized by dividing by it, with 64 to spare.
            const double ratio = sampleRate / 44100.0;
            std::vector<double> in(100000), out(static_cast<size_t>(100000 / ratio) + 64);
            block.reserve(static_cast<size_t>(count / ratio) + 64);
            for (uint32_t done = 0; done < count;) {
                const int n = static_cast<int>(std::min<uint32_t>(100000, count - done));
                for (int i = 0; i < n; ++i) in[i] = samples[done + i];
                const int got = FractionalResamplerUnit_ResampleRealLength(gResampler, n, in.data(), out.data(), ratio);
                // The limit comes before the cast because converting a double outside the int16_t
                // range is undefined, and resampled peaks can overshoot the input.
                for (int i = 0; i < got; ++i)
                    block.push_back(static_cast<int16_t>(std::clamp(out[i], -32768.0, 32767.0)));
                done += n;
            }
        }
    } catch (const std::bad_alloc &) {
        // The swap has not been reached yet, so the earlier recording stays in place and goes on
        // being decoded.
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(gBlock.lock);
        // The old samples end up in the local vector and are freed on return, after the lock is
        // released, so the worker is held up just for the swap.
        gBlock.samples.swap(block);
        gBlock.readPos = 0;
        ++gBlock.generation;
    }
    if (reset) {
        Receiver &rx = Rx();
        std::lock_guard<std::recursive_mutex> lock(rx.lock);
        ResetLocked();
        // A picture starts at once in the current mode (Martin 1 when none is set).
        if (FindMode(rx.visCode.load()) < 0 && ModeAt(1)) rx.visCode.store(static_cast<int>(ModeAt(1)->visCode));
        rx.state.store(SSTV_STATE_START_TO_GET_IMAGE);
    }
    return 0;
}

// Decodes on the caller's own thread, without the worker, the resampler or the spectrum, so the
// samples must already be at 44100 Hz. Returns the number taken.
int SstvProcessSamples(uint32_t count, const int16_t *samples) {
    if (!samples) return -1;
    InitOnce();
    // One buffer per calling thread, kept between calls, so two threads can convert samples at
    // once without sharing it.
    static thread_local std::vector<double> x;
    if (x.size() < kChunk) x.resize(kChunk);
    uint32_t done = 0;
    while (done < count) {
        const int n = static_cast<int>(std::min<uint32_t>(kChunk, count - done));
        for (int i = 0; i < n; ++i) x[i] = samples[done + i];
        const int took = Process(x.data(), n);
        done += static_cast<uint32_t>(took);
        // A short take ends the call. The caller can offer the rest again, starting at the
        // returned count.
        if (took < n) break;
    }
    return static_cast<int>(std::min<uint32_t>(done, INT32_MAX));
}

// Switches the worker's reading of the input ring. Recordings given to SstvDecodeBlock are decoded
// whatever this is set to.
int SstvDecodingMode(uint32_t on) {
    Rx().doDecoding.store(on != 0);
    return 0;
}
int SstvAutoMode(uint32_t on) {
    Rx().autoMode.store(on != 0);
    return 0;
}
int SstvAutoReceive(uint32_t on) {
    Rx().autoReceive.store(on != 0);
    return 0;
}
int SstvSetAdaptiveFiltering(uint32_t on) {
    Rx().adaptive.store(on != 0);
    return 0;
}
// Both doubles are checked before anything is stored, so a refused call changes nothing. A
// threshold that is too large is lowered to 765 instead of refused. The percentage is kept as a
// fraction: 25 becomes 0.25.
int SstvSetNoiseRejectionInfo(uint32_t threshold, double limit, double percent) {
    if (!FiniteIn(limit, 0, 1e9) || !FiniteIn(percent, 0, 100)) return -1;
    Receiver &rx = Rx();
    rx.fomThreshold.store(static_cast<int>(std::min<uint32_t>(threshold, 765)));
    rx.partialLimit.store(limit);
    rx.percentCheck.store(percent * 0.01);
    return 0;
}
int SetSstvThreshold(uint32_t threshold) {
    Rx().requiredThreshold.store(static_cast<int>(std::min<uint32_t>(threshold, INT32_MAX)));
    return 0;
}
int SetSstvAutoSkew(uint32_t on) {
    my_syslog("SetSstvAutoSkew %d", static_cast<int>(on));
    Rx().autoSkewOn.store(on != 0);
    return 0;
}
int SetSstvAutoOffset(uint32_t on) {
    my_syslog("autoOffsetOn %d", static_cast<int>(on));
    Rx().autoOffsetOn.store(on != 0);
    return 0;
}
int ResetStartNewImage(void) {
    Rx().startNewImage.store(0);
    return 0;
}

// Fills a fixed byte layout ending with a double at 112, so the host's buffer needs at least 120
// bytes. Bytes 28 to 31 and 68 to 71 are left untouched; they keep the doubles on multiples of 8.
// The fields are read one at a time without rx.lock, so they may come from slightly different
// moments.
int GetSstvStatus(void *status) {
    if (!status) return -1;
    Receiver &rx = Rx();
    auto *b = static_cast<uint8_t *>(status);
    int blockLength = 0, blockPos = 0;
    {
        // Length and position are read together so that they describe the same recording. Both are
        // 0 once it has been used up.
        std::lock_guard<std::mutex> lock(gBlock.lock);
        blockLength = static_cast<int>(std::min<size_t>(gBlock.samples.size(), INT32_MAX));
        blockPos = static_cast<int>(std::min<size_t>(gBlock.readPos, INT32_MAX));
    }
    Put<int32_t>(b, 0, static_cast<int32_t>(std::min(rx.numLinesReceived.load(), 1e9)));
    Put<int32_t>(b, 4, rx.visCode.load());
    Put<int32_t>(b, 8, rx.modeIndex.load());
    Put<int32_t>(b, 12, rx.state.load());
    Put<int32_t>(b, 16, rx.requiredThreshold.load());
    Put<int32_t>(b, 20, rx.minDetectedStdDev.load());
    Put<int32_t>(b, 24, rx.minDisplayStd.load());
    Put<double>(b, 32, rx.skew.load());
    Put<double>(b, 40, rx.offset.load());
    Put<double>(b, 48, rx.usedFreqOffset.load());
    Put<int32_t>(b, 56, rx.autoSkewOn.load());
    Put<int32_t>(b, 60, ModeCount());
    Put<int32_t>(b, 64, rx.startNewImage.load());
    Put<double>(b, 72, rx.autoSkewValue.load());
    Put<int32_t>(b, 80, 0);
    Put<int32_t>(b, 84, blockLength);
    Put<int32_t>(b, 88, blockPos);
    Put<int32_t>(b, 92, soundOutputIndexSinceImageStart.load());
    Put<int32_t>(b, 96, soundOutputIsDone.load());
    Put<int32_t>(b, 100, rx.autoOffsetOn.load());
    Put<double>(b, 104, rx.autoOffsetValue.load());
    Put<double>(b, 112, rx.figureOfMerit.load());
    // Reading the status starts this minimum afresh, so each call affects what the next one
    // reports.
    rx.minDisplayStd.store(9999);
    return 0;
}

int GetSstvSpectrum(uint32_t plotWidth, uint32_t startHz, uint32_t stopHz, uint32_t minDb, uint32_t maxDb,
                    double *out) {
    // 22050 Hz is half the 44100 Hz sample rate, the highest frequency the spectrum can hold.
    if (!out || plotWidth < 1 || plotWidth > 8192 || startHz > 22050 || stopHz > 22050) return -1;
    std::lock_guard<std::mutex> lock(gSpectrumLock);
    // The worker creates the unit, so there is no spectrum before the background thread has run.
    if (!gFft) return -1;
    // Scratch space the call needs; the integer heights are dropped and the host gets what is
    // written to out.
    std::vector<int32_t> heights(plotWidth + 1);
    // The decibel limits go in with the maximum first, the reverse of this function's own order.
    FftUnit_GetScreenIntegerFFTDataMaxHeight(gFft, 1023, static_cast<int32_t>(plotWidth), static_cast<int32_t>(startHz),
                                             static_cast<int32_t>(stopHz), heights.data(), out,
                                             static_cast<double>(maxDb), static_cast<double>(minDb));
    return 0;
}

double ComputeFigureOfMerit(int32_t kind, int32_t threshold, int32_t width, uint32_t rows, double noiseMerit) {
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    // Width and rows are brought into range before they become signed counts: a negative width
    // turns into 0 and a huge row count into 4096.
    return FigureOfMerit(rx.bitmap, kind, threshold, std::max(width, 0), static_cast<int>(std::min<uint32_t>(rows, 4096)),
                         noiseMerit);
}

double FindSyncCorrelation(int32_t step, int32_t maxLines, uint32_t *peak, double lineTime) {
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    // A line time that is unusable gives a correlation of 0 and clears the peak, so the caller
    // does not read an old value.
    if (!FiniteIn(lineTime, 0.01, 1e5)) {
        if (peak) *peak = 0;
        return 0;
    }
    return SyncCorrelation(rx.stores, AutoCorrWork(), step, maxLines, peak, lineTime);
}

double FindSyncCorrelationOverRange(double *bestLineTime, uint32_t step, uint32_t maxLines, uint32_t *peak,
                                    double from, double to, double increment) {
    // Limits the search to about 100000 trials and rejects a zero, negative or NaN increment. This
    // return leaves bestLineTime and peak as the caller set them.
    if (!FiniteIn(from, 0.01, 1e5) || !FiniteIn(to, 0.01, 1e5) || !(increment > 0) || (to - from) / increment > 1e5)
        return 0;
    // If the range is reversed the loop does not run, and the result is -1 with bestTime equal to
    // from.
    double best = -1, bestTime = from;
    uint32_t bestPeak = 0;
    for (double t = from; t <= to; t += increment) {
        uint32_t pk = 0;
        const double v = FindSyncCorrelation(static_cast<int32_t>(std::min<uint32_t>(step, INT32_MAX)),
                                             static_cast<int32_t>(std::min<uint32_t>(maxLines, INT32_MAX)), &pk, t);
        // The strict comparison keeps the earliest line time when several score the same.
        if (v > best) best = v, bestTime = t, bestPeak = pk;
    }
    if (bestLineTime) *bestLineTime = bestTime;
    if (peak) *peak = bestPeak;
    return best;
}

// Publishes the measured skew and offset for GetSstvStatus. It does not touch the skew and offset
// set by the host.
void doAutoSync(void) {
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    const int index = FindMode(rx.visCode.load());
    // An unknown VIS code or a mode with colour scheme 13 is not measured, and the previous
    // results stay as they were.
    if (!ModeAt(index) || ModeAt(index)->colourScheme == 13) return;
    const SyncResult r = MeasureSync(rx.stores, AutoCorrWork(), index, rx.autoOffsetOn.load() != 0);
    rx.autoSkewValue.store(r.skew);
    rx.autoOffsetValue.store(r.offset);
}

// Measures the offset alone, for a line time the caller already knows; the measured skew is left
// as it is.
void calc_auto_offset(int32_t modeIndex, double lineTime) {
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    if (!ModeAt(modeIndex) || !FiniteIn(lineTime, 0.01, 1e5)) return;
    rx.autoOffsetValue.store(MeasureOffset(rx.stores, modeIndex, lineTime));
}

// ---- drawing controls

int DrawTheSSTVImage(int32_t visCode, double skew, double offset) {
    // Unusable values are replaced by neutral ones here, whereas SetSstvSkew and SetSstvOffset
    // refuse them. The offset is used as given, without the 6.6 that SetSstvOffset subtracts.
    if (!FiniteIn(skew, 0.5, 2.0)) skew = 1.0;
    if (!FiniteIn(offset, -1e4, 1e4)) offset = 0;
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    return RenderWholeLocked(visCode, skew, offset);
}

int SetSstvBitmapSized(void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, uint32_t width, uint32_t height) {
    my_syslog("SetSstvBitmap address %x  bytesRow %d  bytesPixel %d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)), static_cast<int>(bytesPerRow),
              static_cast<int>(bytesPerPixel));
    // The product is formed in 64 bits: a width of 1073741824 at 4 bytes per pixel would wrap to 0
    // in 32 bits and pass the test.
    if (!address || bytesPerPixel < 4 || static_cast<uint64_t>(bytesPerRow) < static_cast<uint64_t>(width) * bytesPerPixel)
        return -1;
    InitOnce();
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    // Keeps the host's address, not a copy. The memory must hold height rows of bytesPerRow and
    // stay valid until another bitmap is set. The lock keeps the change from falling in the middle
    // of a chunk or a redraw.
    rx.bitmap = Bitmap{static_cast<uint8_t *>(address), bytesPerRow, bytesPerPixel, width, height};
    // The new memory holds none of the lines drawn into the old one, so the whole picture has to
    // be drawn again.
    rx.fullRedraw = true;
    return 0;
}

// Takes the default size for granted, so the memory must be large enough for kDefaultWidth by
// kDefaultHeight pixels.
int SetSstvBitmap(void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel) {
    return SetSstvBitmapSized(address, bytesPerRow, bytesPerPixel, kDefaultWidth, kDefaultHeight);
}

// The redraw runs on the caller's thread and waits for rx.lock, so the call can last as long as
// the chunk being decoded plus a full drawing.
int SetSstvSkew(double skew) {
    if (!FiniteIn(skew, 0.5, 2.0)) return -1;
    Rx().skew.store(skew);
    Redraw();
    return 0;
}

int SetSstvOffset(double milliseconds) {
    if (!FiniteIn(milliseconds, -1e4, 1e4)) return -1;
    // The stored offset is 6.6 below the one passed in: 4.8 is kept as -1.8, the starting value.
    // GetSstvStatus reports the stored figure, not the caller's.
    Rx().offset.store(milliseconds - 6.6);
    Redraw();
    return 0;
}

int SetSstvGreyscale(uint32_t on) {
    Rx().greyscale.store(on != 0);
    Redraw();
    return 0;
}

// Unlike StartSstvDecode, this neither resets the receiver nor changes its state; it switches the
// mode and redraws.
int ChangeSstvMode(uint32_t modeIndex) {
    InitOnce();
    if (modeIndex >= static_cast<uint32_t>(ModeCount())) return -1;
    Rx().visCode.store(static_cast<int>(ModeAt(static_cast<int>(modeIndex))->visCode));
    Redraw();
    return 0;
}

// The result is the height of the bitmap, not a success code.
int ClearImageBuffer(void) {
    InitOnce();
    Receiver &rx = Rx();
    std::lock_guard<std::recursive_mutex> lock(rx.lock);
    FillBlack(rx.bitmap);
    return static_cast<int>(rx.bitmap.height);
}

int SetSstvDenoiseBitmap(void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, uint32_t width,
                         uint32_t height) {
    my_syslog("SetSstvDenoiseBitmap address %x  bytesRow %d  bytesPixel %d   width %d   height %d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)), static_cast<int>(bytesPerRow),
              static_cast<int>(bytesPerPixel), static_cast<int>(width), static_cast<int>(height));
    // Four bytes per pixel are required because the fourth is written too, not just the three
    // colours.
    if (!address || bytesPerPixel < 4) return -1;
    // Work is confined to the top left 1024 by 1024 pixels, which also keeps the copy to 3 MiB at
    // most.
    width = std::min<uint32_t>(width, 1024);
    height = std::min<uint32_t>(height, 1024);
    // Below 3 pixels either way there is no pixel inside the border, so there is nothing to do and
    // this counts as success.
    if (width < 3 || height < 3) return 0;
    std::vector<uint8_t> planes;
    try {
        planes.resize(static_cast<size_t>(width) * height * 3);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    auto *base = static_cast<uint8_t *>(address);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(&planes[(static_cast<size_t>(y) * width + x) * 3],
                        base + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * bytesPerPixel, 3);
    // The outermost rows and columns are left as they are. In a picture of 5 by 4, y runs from 1
    // to 2 and x from 1 to 3.
    for (uint32_t y = 1; y + 1 < height; ++y) {
        my_syslog("SetSstvDenoiseBitmap address %x  %d  %d",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)), static_cast<int>(y),
                  static_cast<int>(width));
        for (uint32_t x = 1; x + 1 < width; ++x) {
            uint8_t *p = base + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * bytesPerPixel;
            std::memcpy(p, &planes[(static_cast<size_t>(y) * width + x) * 3], 3);
            p[3] = 255;
        }
    }
    return 0;
}
