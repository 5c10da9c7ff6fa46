// The exported spectrum and waterfall operations: one display unit for the host's
// line and figure calls, a pool for threaded lines, the waterfall with its file
// reader, and the audio spectrogram views.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sdr/iq_format.h"
#include "sdr/sdr_internal.h"
#include "sdr/spectrum.h"
#include "tarvik_frame.h"
#include "tarvik_sdr.h"

using namespace tarvik::sdr;

namespace {

// The refusal value of the operations that return uint32_t; it has the same bits as the -1 of the
// signed ones.
constexpr uint32_t kRefused = 0xFFFFFFFFu;

// The display unit and its staging array; one caller at a time.
struct Display {
    // Covers view and staging. Where locks are nested the order is file reader, then display, then
    // audio views; taking them the other way round could deadlock.
    std::mutex lock;
    SpectrumView view;
    std::vector<double> staging;
    // Room for count complex pairs, that is 2 * count doubles. The array grows and does not
    // shrink, and a later call may move it, so the pointer is good just for the current operation
    // under the lock. Null when memory runs out.
    double *Stage(size_t count) {
        try {
            if (staging.size() < 2 * count) staging.resize(2 * count);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        return staging.data();
    }
};
Display &TheDisplay() {
    static Display d;
    return d;
}

// Pixels are 32-bit words, so a width of 100 needs at least 400 bytes per row. The bitmap's height
// is not passed in: the caller must make sure that row lies inside it.
bool LineArgsOk(const uint32_t *bitmap, int bytesPerRow, int row, int width, const SpectrumView &v) {
    return bitmap != nullptr && row >= 0 && width >= 1 && width <= v.MaxWidth() && bytesPerRow / 4 >= width;
}

// Tested before a count is used as a size, where a negative one would turn into a huge number.
bool BlockOk(int count) { return count >= 1 && count <= TARVIK_DISPLAY_MAX_BLOCK; }

// Converts count pairs of a width into the staging array.
template <class Fill>
int32_t DrawLine(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row, int32_t width, int32_t start,
                 int32_t stop, double maxdB, double mindB, Fill fill) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    // These tests come before fill, so the fill functions may rely on a valid count and on staging
    // space for that many pairs.
    if (!d.view.Ready() || !BlockOk(count) || !LineArgsOk(bitmap, bytesPerRow, row, width, d.view)) return 0;
    double *iq = d.Stage(count);
    if (iq == nullptr) return 0;
    fill(iq);
    d.view.Transform(iq, count);
    d.view.Convert(width, start, stop, maxdB, mindB);
    d.view.DrawRowWords(bitmap, bytesPerRow, row, width, DrawInColor());
    // 0 is returned for a drawn line and for a refused one alike.
    return 0;
}

// Copies 2 * count components without scaling, so full scale stays at 32768.
void Int16ToDouble(const int16_t *p, int count, double *out) {
    for (int i = 0; i < 2 * count; ++i) out[i] = p[i];
}

// ---- threaded lines: a pool of four workers with their own units ----------------

struct LineJob {
    // The bitmap belongs to the host and must stay valid until the line is drawn. The samples in
    // iq are the job's own copy.
    uint32_t *bitmap;
    int bytesPerRow, row, width, start, stop, count, fftSize;
    double maxdB, mindB, rate;
    std::vector<double> iq;
};

// Add queues jobs in order and four threads take them from the front, each drawing with its own
// unit. Lines can therefore finish in another order than they were added, and jobs waiting at the
// same time should go to different rows.
class LinePool {
public:
    static constexpr int kWorkers = 4;
    // Counts jobs not yet taken by a worker. With four more being drawn, up to 68 can be
    // unfinished.
    static constexpr size_t kMaxWaiting = 64;
    ~LinePool() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Set under the lock so that a worker cannot test the condition, miss the change and
            // then sleep through the notification. Lines still queued are dropped, since Work
            // looks at stop_ before it takes a job.
            stop_ = true;
        }
        cv_.notify_all();
        for (auto &t : workers_)
            if (t.joinable()) t.join();
    }
    bool Add(LineJob job) {
        std::lock_guard<std::mutex> hold(lock_);
        if (jobs_.size() >= kMaxWaiting) return false;
        try {
            // The threads start with the first line, so a host that never draws threaded lines has
            // none. If starting one fails part way, this line is refused and later ones use the
            // workers already running.
            if (workers_.empty())
                for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
            jobs_.push_back(std::move(job));
        } catch (...) {
            return false;
        }
        // Raised after the push has succeeded and before the lock is released, so a worker cannot
        // count the job down first.
        ++pending_;
        cv_.notify_one();
        return true;
    }
    int Pending() {
        std::lock_guard<std::mutex> hold(lock_);
        return pending_;
    }
    // True once no line is queued or being drawn, false if that takes longer than ms. With 0 it
    // just tests the present state.
    bool Wait(int ms) {
        std::unique_lock<std::mutex> lock(lock_);
        return idle_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pending_ == 0; });
    }

private:
    void Work() {
        // A unit per worker lets the transforms run side by side without the display lock.
        SpectrumView view;
        for (;;) {
            LineJob job;
            {
                std::unique_lock<std::mutex> lock(lock_);
                cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The unit is set up again only when the job's size or rate differs from the last one.
            // Both were copied when the line was queued, so a later set_up_display_fft does not
            // alter lines already waiting.
            if ((view.fftSize() == job.fftSize && view.rate() == job.rate) || view.SetUp(job.fftSize, job.rate)) {
                view.Transform(job.iq.data(), job.count);
                // Colour is fixed on here, where DrawLine asks DrawInColor().
                if (view.Convert(job.width, job.start, job.stop, job.maxdB, job.mindB))
                    view.DrawRowWords(job.bitmap, job.bytesPerRow, job.row, job.width, true);
            }
            // Reached also when the set-up or conversion failed; without the count going down,
            // Wait could not see the pool as idle.
            std::lock_guard<std::mutex> hold(lock_);
            if (--pending_ == 0) idle_.notify_all();
        }
    }
    // Guards jobs_, pending_ and stop_, and the starting of the workers.
    std::mutex lock_;
    std::condition_variable cv_, idle_;
    std::deque<LineJob> jobs_;
    std::vector<std::thread> workers_;
    int pending_ = 0;
    bool stop_ = false;
};
LinePool &ThePool() {
    static LinePool p;
    return p;
}

// ---- waterfall and its file reader ------------------------------------------------

Waterfall &TheWaterfall() {
    static Waterfall w;
    return w;
}

// State shared by three calls made in turn: WaterfallReadSetFilePosition chooses file and
// position, WaterfallReadDataReadBytes fills buf, and WaterfallReadProcessData queues frames from
// it.
struct FileReader {
    std::mutex lock;
    std::string path;
    std::FILE *file = nullptr;
    // The position asked for and the one the stream is at. They differ when a seek is due, and the
    // next read carries it out.
    uint64_t reqFilePos = 0, currentFilePos = 0;
    std::unique_ptr<uint8_t[]> buf;
    // How many bytes at the start of buf are valid; WaterfallReadProcessData refuses to go past
    // them.
    uint64_t lastRead = 0;
    ~FileReader() {
        if (file != nullptr) std::fclose(file);
    }
};
FileReader &TheReader() {
    static FileReader r;
    return r;
}
// The most one read can deliver. The buffer is allocated once, at the first read, and kept.
constexpr uint64_t kReadBufBytes = 10000000;

// Converts and queues a block; the thread transforms at most fftSize samples of it.
uint32_t QueueBlock(int32_t count, const uint8_t *bytes, int32_t bits) {
    Waterfall &w = TheWaterfall();
    if (bytes == nullptr || ComponentBytes(bits) == 0 || count < 1) return kRefused;
    // With a display size of 4096, a block of 10000 pairs is cut to its first 4096 before
    // conversion. Without a display set-up the whole block is kept.
    int keep = count;
    {
        // The display lock is held just long enough to read the size, not during the conversion.
        Display &d = TheDisplay();
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.view.Ready()) keep = std::min(count, d.view.fftSize());
    }
    std::unique_ptr<double[]> block(new (std::nothrow) double[2 * static_cast<size_t>(keep)]);
    if (!block || !ConvertIq(bytes, static_cast<size_t>(keep), bits, block.get())) return kRefused;
    // Ownership of the converted samples passes to the waterfall, so the caller's bytes can be
    // reused on return.
    return w.Queue(std::move(block), keep) ? 0 : kRefused;
}

// ---- audio spectrogram views --------------------------------------------------------

struct AudioViews {
    // Covers the stored spectra and the two scratch arrays. Calls that also transform take the
    // display lock first.
    std::mutex lock;
    std::vector<float> spectra;  // frames x height
    int frames = 0, height = 0;
    std::vector<double> acc;
    std::vector<double> iq;
};
AudioViews &TheAudio() {
    static AudioViews a;
    return a;
}
// 441 samples are 10 ms at 44100 Hz, which gives 100 columns for a second of audio.
constexpr int kAudioStep = 441;

// Transforms the window of audio starting at `first` (zeros past the end) and
// converts it onto height rows over 0..2000 Hz.
void AudioColumn(SpectrumView &v, std::vector<double> &iq, const int16_t *audio, int64_t samples, int64_t first,
                 int height) {
    const int n = v.fftSize();
    // Zeroing the whole window sets the imaginary parts and also the samples that the loop skips
    // for lying outside the audio.
    iq.assign(2 * static_cast<size_t>(n), 0.0);
    for (int k = 0; k < n; ++k) {
        const int64_t i = first + k;
        if (i < 0 || i >= samples) continue;
        iq[2 * k] = audio[i];
    }
    v.Transform(iq.data(), n);
    v.Convert(height, 0, 2000, 0.0, -130.0);
}

// The sums in acc lie row after row, width values each, and are drawn on a logarithmic scale. A
// single value of exp(-40) has logarithm -40 and gives -341 + 852.5 = 511.5, so level 511.
void DrawAccumulator(uint32_t *bitmap, int bytesPerRow, int width, int height, const std::vector<double> &acc) {
    const bool color = DrawInColor();
    for (int k = 0; k < height; ++k) {
        uint32_t *line = bitmap + static_cast<int64_t>(k) * (bytesPerRow / 4);
        for (int x = 0; x < width; ++x) {
            const double a = acc[static_cast<size_t>(k) * width + x];
            // Natural logarithms from -100 to 20 cover levels 0 to 1023. Zero has no logarithm and
            // is drawn as level 0; NaN fails the comparison and ends there too.
            const double v = a > 0 ? std::log(a) * 8.525 + 852.5 : 0.0;
            line[x] = RowWord(v >= 1023 ? 1023 : v > 0 ? static_cast<int>(v) : 0, color);
        }
    }
}

// The limit on the product matters beside the separate ones: 100000 by 4096 passes both of those
// but is far above 2^26 cells, and the accumulator needs a double for each cell.
bool ViewArgsOk(const uint32_t *bitmap, int bytesPerRow, int width, int height, int periods, double period) {
    return bitmap != nullptr && width >= 1 && height >= 1 && height <= 4096 && width <= 100000 &&
           bytesPerRow / 4 >= width && periods >= 1 && periods <= 1000 && period >= 0 && std::isfinite(period) &&
           int64_t{width} * height <= (int64_t{1} << 26);
}

}  // namespace

namespace tarvik::sdr {
// Copies the values under the lock, so they belong together but may be out of date once it
// returns. When the display is not set up, the outputs are left as they were.
bool DisplayGeometry(int &fftSize, double &rate) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (!d.view.Ready()) return false;
    fftSize = d.view.fftSize();
    rate = d.view.rate();
    return true;
}
// use runs with the display lock held. It must not call DisplayGeometry or another operation that
// takes this lock, which would deadlock, and should not keep the reference.
bool WithDisplay(const std::function<void(SpectrumView &)> &use) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (!d.view.Ready()) return false;
    use(d.view);
    return true;
}
}  // namespace tarvik::sdr

extern "C" {

int32_t set_up_display_fft(uint32_t fftSize, uint32_t sampleRate) {
    MakeDefaultColorsIfNeeded();
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    // The size is compared while still unsigned; cast first, a value such as 3000000000 would turn
    // negative.
    if (fftSize > static_cast<uint32_t>(TARVIK_FFT_MAX_SIZE) || sampleRate == 0 ||
        !d.view.SetUp(static_cast<int>(fftSize), sampleRate)) {
        my_syslog("set_up_display_fft %u %u refused: size a power of two 128..33554432, rate above 0", fftSize,
                  sampleRate);
        return -1;
    }
    return 0;
}

int32_t set_color_mode(uint32_t flag) {
    SetDrawInColor(flag != 0);
    return 0;
}

int32_t set_color_table(int32_t flag, const int16_t *red, const int16_t *green, const int16_t *blue) {
    SetHostColors(flag != 0, red, green, blue);
    return 0;
}

void makeColorTable(void) { MakeDefaultColorsIfNeeded(); }

// Transforms a block without drawing it; draw_display_dB can then turn the spectrum into rows. 1
// means the transform was made, 0 that the block was refused.
int32_t insert_new_data_16_bits(uint32_t count, const int16_t *pairs) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (pairs == nullptr || count < 1 || count > TARVIK_DISPLAY_MAX_BLOCK) return 0;
    return d.view.TransformShort(pairs, static_cast<int>(count)) ? 1 : 0;
}

// Takes the low half of each component as a signed 16-bit number: 65538 (0x00010002) becomes 2.
// draw_display_fft_32_bits differs and scales the whole 32 bits.
int32_t insert_new_data_32_bits(int32_t count, const int32_t *pairs) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (pairs == nullptr || !BlockOk(count) || !d.view.Ready()) return 0;
    // Pairs beyond the transform size are not used, so they are not converted.
    const int n = std::min(count, d.view.fftSize());
    double *iq = d.Stage(n);
    if (iq == nullptr) return 0;
    // The low 16 bits of each component, as the 16-bit path takes them.
    for (int i = 0; i < 2 * n; ++i) iq[i] = static_cast<int16_t>(static_cast<uint32_t>(pairs[i]) & 0xFFFFu);
    d.view.Transform(iq, n);
    return 1;
}

int32_t insert_new_data_24_bits(int32_t count, const uint8_t *packed) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (packed == nullptr || !BlockOk(count) || !d.view.Ready()) return 0;
    const int n = std::min(count, d.view.fftSize());
    double *iq = d.Stage(n);
    if (iq == nullptr || !ConvertIq(packed, n, 24, iq)) return 0;
    d.view.Transform(iq, n);
    // Reports the count that was passed in, even where fewer pairs were used.
    return count;
}

// Shared body of the two calc_display_fft calls: transforms a block and hands back line heights
// and the dB range without drawing. It returns 0 on success and refusal alike, so the host has to
// judge by minMax.
static int32_t CalcFigures(int32_t count, int32_t width, int32_t start, int32_t stop, int32_t *heights,
                           float *minMax, double maxdB, double mindB, const std::function<bool(double *)> &fill) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    // The start values are reversed, minimum 9999 above maximum -9999. A refused call leaves them
    // so, and in a good one the first ordinary value replaces both.
    if (minMax != nullptr) minMax[0] = 9999.0f, minMax[1] = -9999.0f;
    if (!d.view.Ready() || !BlockOk(count) || heights == nullptr || minMax == nullptr) return 0;
    if (width < 1 || width > d.view.MaxWidth()) return 0;
    double *iq = d.Stage(count);
    if (iq == nullptr || !fill(iq)) return 0;
    d.view.Transform(iq, count);
    d.view.Convert(width, start, stop, maxdB, mindB);
    // One more entry than the width is copied, so heights needs room for width + 1 numbers.
    std::memcpy(heights, d.view.heights(), sizeof(int32_t) * (static_cast<size_t>(width) + 1));
    const double *dB = d.view.dB();
    for (int x = 0; x < width; ++x) {
        // NaN fails both comparisons and so leaves the range alone.
        if (dB[x] > minMax[1]) minMax[1] = static_cast<float>(dB[x]);
        if (dB[x] < minMax[0]) minMax[0] = static_cast<float>(dB[x]);
    }
    return 0;
}

int32_t calc_display_fft_16_bits(int32_t count, const int16_t *pairs, int32_t width, int32_t start, int32_t stop,
                                 int32_t *heights, float *minMax, double maxdB, double mindB) {
    if (pairs == nullptr) {
        // A null input does not reach CalcFigures, so the reversed range is written here as well.
        if (minMax != nullptr) minMax[0] = 9999.0f, minMax[1] = -9999.0f;
        return 0;
    }
    return CalcFigures(count, width, start, stop, heights, minMax, maxdB, mindB, [&](double *iq) {
        Int16ToDouble(pairs, count, iq);
        return true;
    });
}

int32_t calc_display_fft_24_bits(int32_t count, const uint8_t *packed, int32_t width, int32_t start, int32_t stop,
                                 int32_t *heights, float *minMax, double maxdB, double mindB) {
    if (packed == nullptr) {
        if (minMax != nullptr) minMax[0] = 9999.0f, minMax[1] = -9999.0f;
        return 0;
    }
    // If ConvertIq refuses the data, the lambda returns false and the range keeps its start
    // values.
    return CalcFigures(count, width, start, stop, heights, minMax, maxdB, mindB,
                       [&](double *iq) { return ConvertIq(packed, count, 24, iq); });
}

int32_t draw_display_fft_16_bits(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                 const int16_t *pairs, int32_t width, int32_t start, int32_t stop, double maxdB,
                                 double mindB) {
    if (pairs == nullptr) return 0;
    return DrawLine(bitmap, bytesPerRow, count, row, width, start, stop, maxdB, mindB,
                    [&](double *iq) { Int16ToDouble(pairs, count, iq); });
}

int32_t draw_display_fft_24_bits(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                 const uint8_t *packed, int32_t width, int32_t start, int32_t stop, double maxdB,
                                 double mindB) {
    if (packed == nullptr) return 0;
    return DrawLine(bitmap, bytesPerRow, count, row, width, start, stop, maxdB, mindB,
                    [&](double *iq) { ConvertIq(packed, count, 24, iq); });
}

int32_t draw_display_fft_32_bits(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                 const int32_t *pairs, int32_t width, int32_t start, int32_t stop, double maxdB,
                                 double mindB) {
    if (pairs == nullptr) return 0;
    return DrawLine(bitmap, bytesPerRow, count, row, width, start, stop, maxdB, mindB, [&](double *iq) {
        // Dividing by 65536 puts a sample held in the upper 16 bits on the scale of the 16-bit
        // path: 6553600 becomes 100. The lower bits survive as a fraction.
        for (int i = 0; i < 2 * count; ++i) iq[i] = pairs[i] * (1.0 / 65536.0);
    });
}

int32_t draw_display_fft_complex(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                 const double *pairs, int32_t width, int32_t start, int32_t stop, double maxdB,
                                 double mindB) {
    if (pairs == nullptr) return 0;
    return DrawLine(bitmap, bytesPerRow, count, row, width, start, stop, maxdB, mindB, [&](double *iq) {
        // DrawLine has checked count and reserved the space before this runs.
        std::memcpy(iq, pairs, sizeof(double) * 2 * static_cast<size_t>(count));
    });
}

// Queues a line for the pool and returns before it is drawn. The samples are copied, so pairs may
// be reused at once, but the bitmap must live until TarvikDisplayLinesPending gives 0 or
// TarvikDisplayLinesWait gives 1.
int32_t draw_display_fft_thread(uint32_t *bitmap, int32_t bytesPerRow, int32_t count, int32_t row,
                                const int16_t *pairs, int32_t width, int32_t start, int32_t stop, double maxdB,
                                double mindB) {
    int fftSize = 0;
    double rate = 0;
    if (pairs == nullptr || !BlockOk(count) || !DisplayGeometry(fftSize, rate)) return -1;
    // The display lock has been released, so the width limit comes from the copied size: 4096
    // allows 20000, 65536 allows 65536.
    const int maxWidth = fftSize > 20000 ? fftSize : 20000;
    if (bitmap == nullptr || row < 0 || width < 1 || width > maxWidth || bytesPerRow / 4 < width) return -1;
    LineJob job{bitmap, bytesPerRow, row, width, start, stop, std::min(count, fftSize), fftSize, maxdB, mindB, rate, {}};
    try {
        job.iq.resize(2 * static_cast<size_t>(job.count));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    Int16ToDouble(pairs, job.count, job.iq.data());
    if (!ThePool().Add(std::move(job))) {
        my_syslog("draw_display_fft_thread %d refused: %zu lines waiting", row, LinePool::kMaxWaiting);
        return -1;
    }
    my_syslog("draw_display_fft_thread %d", row);
    return 0;
}

int32_t TarvikDisplayLinesPending(void) { return ThePool().Pending(); }

// A negative timeout counts as 0 and makes this a plain test.
int32_t TarvikDisplayLinesWait(int32_t timeoutMs) { return ThePool().Wait(std::max(0, timeoutMs)) ? 1 : 0; }

// Call with the display lock held. Converts the spectrum last transformed in v and stores it as
// one row of 16-bit numbers; returns the width, or 0 if nothing was stored.
static int32_t StoreDbRow(int32_t row, int32_t width, int32_t start, int32_t stop, int16_t *dBRows, double maxdB,
                          double mindB, SpectrumView &v) {
    if (dBRows == nullptr || row < 0 || width < 1 || width > v.MaxWidth()) return 0;
    if (!v.Convert(width, start, stop, maxdB, mindB)) return 0;
    // Rows follow each other without padding: with a width of 800, row 3 starts at element 2400.
    // All rows of one array must therefore use the same width.
    int16_t *out = dBRows + static_cast<int64_t>(row) * width;
    const double *dB = v.dB();
    for (int x = 0; x < width; ++x) {
        // Steps of 1/128 dB: -100.5 is stored as -12864, and about -256 to +256 fits. Larger
        // values are clipped and NaN becomes 0 before the cast, which is undefined for both.
        const double s = dB[x] * 128.0;
        out[x] = static_cast<int16_t>(s != s ? 0 : s < -32768 ? -32768 : s > 32767 ? 32767 : s);
    }
    return width;
}

// Draws from the latest transform of the display unit, so one block can be converted again with
// another width or frequency range. Any other call that transforms on this unit replaces that
// spectrum.
int32_t draw_display_dB(int32_t row, int32_t width, int32_t start, int32_t stop, int16_t *dBRows, double maxdB,
                        double mindB) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    return StoreDbRow(row, width, start, stop, dBRows, maxdB, mindB, d.view);
}

int32_t draw_display_fft_16_bits_dB(uint32_t *, int32_t, int32_t count, int32_t row, const int16_t *pairs,
                                    int32_t width, int32_t start, int32_t stop, int16_t *dBRows, double maxdB,
                                    double mindB) {
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (pairs == nullptr || !BlockOk(count) || !d.view.Ready()) return 0;
    // StoreDbRow tests the same things, but testing here first means bad arguments do not replace
    // the present spectrum.
    if (dBRows == nullptr || row < 0 || width < 1 || width > d.view.MaxWidth()) return 0;
    d.view.TransformShort(pairs, count);
    return StoreDbRow(row, width, start, stop, dBRows, maxdB, mindB, d.view);
}

// Colours stored dB rows without the display unit, so new levels can be applied without
// transforming again. A null pointer gives kRefused; an empty or too narrow geometry gives 0 and
// draws nothing.
uint32_t convert_dB_to_pixels(uint32_t *bitmap, int32_t bytesPerRow, int32_t rows, int32_t width,
                              const int16_t *dBRows, double maxdB, double mindB) {
    MakeDefaultColorsIfNeeded();
    if (bitmap == nullptr || dBRows == nullptr) return kRefused;
    if (rows < 1 || width < 1 || bytesPerRow / 4 < width) return 0;
    SaneLevels(mindB, maxdB);
    const bool color = DrawInColor();
    for (int r = 0; r < rows; ++r) {
        uint32_t *line = bitmap + static_cast<int64_t>(r) * (bytesPerRow / 4);
        const int16_t *in = dBRows + static_cast<int64_t>(r) * width;
        // Dividing by 128 undoes the scaling of StoreDbRow.
        for (int x = 0; x < width; ++x) line[x] = RowWord(LevelOf(in[x] / 128.0, mindB, maxdB), color);
    }
    return 0;
}

int32_t SetWaterfallBitmap(uint8_t *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, int32_t width,
                           int32_t height, uint32_t bandwidthHz, double minDB, double maxDB) {
    MakeDefaultColorsIfNeeded();
    my_syslog("SetWaterfallBitmap address %p  bytesRow %u  bytesPixel %u   %d   %d    %g %g", static_cast<void *>(address),
              bytesPerRow, bytesPerPixel, width, height, minDB, maxDB);
    // The cap keeps a huge unsigned value from turning negative in the cast to int.
    if (!TheWaterfall().SetBitmap(address, bytesPerRow, static_cast<int>(std::min<uint32_t>(bytesPerPixel, 64)), width,
                                  height, bandwidthHz, minDB, maxDB)) {
        my_syslog("SetWaterfallBitmap refused (bad geometry, or the waterfall thread runs)");
        return -1;
    }
    // Works on the local copies after SetBitmap has been given the host's values; the result shows
    // just in the log line below.
    SaneLevels(minDB, maxDB);
    my_syslog("waterfallBandwidth %g    waterfallMinDB %g     waterfallMaxDB %g", static_cast<double>(bandwidthHz),
              minDB, maxDB);
    return 0;
}

// Needs set_up_display_fft and SetWaterfallBitmap first. The size and rate are read here and
// handed to the thread at its start.
int32_t CreateZeVazPlaybackFftBackgroundThread(void) {
    int fftSize = 0;
    double rate = 0;
    if (!DisplayGeometry(fftSize, rate) || !TheWaterfall().Start(fftSize, rate)) {
        my_syslog("CreateZeVazPlaybackFftBackgroundThread refused (no display set-up or bitmap, or running)");
        return -1;
    }
    return 0;
}

int32_t QuitZeVazPlaybackFftThread(void) {
    TheWaterfall().Quit();
    return 0;
}

int32_t GetFftBackgroundTaskDone(void) {
    const int done = TheWaterfall().TakeDone();
    // Joining waits until the thread has reported that it is done, so the host can poll this call
    // without being held up by a running thread.
    if (done) TheWaterfall().Join();
    return done;
}

int32_t GetNumBufsWaitingProcessing(void) { return TheWaterfall().Waiting(); }

uint32_t ProcessWaterfallData(int32_t count, const uint8_t *bytes, int32_t, int32_t bits) {
    return QueueBlock(count, bytes, bits);
}

// Chooses the file and notes the position; the seek itself is left to the next read. A file that
// cannot be opened still returns 0 and shows up later as reads of 0 bytes.
int32_t WaterfallReadSetFilePosition(const char *path, uint64_t position) {
    FileReader &r = TheReader();
    std::lock_guard<std::mutex> hold(r.lock);
    if (path == nullptr) return 0;
    // Looks at no more than 512 bytes. A result of 512 means no terminator was found among them,
    // so 511 is the longest path accepted.
    const size_t len = strnlen(path, 512);
    if (len == 512) {
        my_syslog("WaterfallReadSetFilePosition refused: path longer than 511 bytes");
        return -1;
    }
    my_syslog("WaterfallReadSetFilePosition %llu %s", static_cast<unsigned long long>(position), path);
    // The same path keeps the open stream. After a failed open file is null, so naming the path
    // again makes a new attempt.
    if (r.file == nullptr || r.path != path) {
        if (r.file != nullptr) std::fclose(r.file);
        r.file = std::fopen(path, "rb");
        my_syslog("waterfallReadFile %p errno=%d %s", static_cast<void *>(r.file), r.file ? 0 : errno, path);
        r.path.assign(path, len);
        // A newly opened stream stands at 0, and currentFilePos has to agree or the next read
        // could skip a seek it needs.
        r.reqFilePos = r.currentFilePos = 0;
    }
    r.reqFilePos = position;
    return 0;
}

uint64_t WaterfallReadDataReadBytes(uint64_t bytes) {
    FileReader &r = TheReader();
    std::lock_guard<std::mutex> hold(r.lock);
    // Cleared first, so that after any of the early returns WaterfallReadProcessData refuses the
    // bytes of an earlier read.
    r.lastRead = 0;
    if (r.file == nullptr) return 0;
    if (!r.buf) r.buf.reset(new (std::nothrow) uint8_t[kReadBufBytes]);
    if (!r.buf) return 0;
    if (bytes > kReadBufBytes) bytes = kReadBufBytes;
    if (r.reqFilePos != r.currentFilePos) {
        // Positions above INT64_MAX would become negative as off_t.
        if (r.reqFilePos > static_cast<uint64_t>(INT64_MAX) || fseeko(r.file, static_cast<off_t>(r.reqFilePos), SEEK_SET) != 0)
            return 0;
        r.currentFilePos = r.reqFilePos;
    }
    const size_t got = std::fread(r.buf.get(), 1, static_cast<size_t>(bytes), r.file);
    // reqFilePos stays where it was. After 500 bytes from position 1000 the stream is at 1500:
    // setting 1500 reads on without a seek, while reading again without a new position goes back
    // to 1000.
    r.currentFilePos += got;
    r.lastRead = got;
    return got;
}

uint32_t WaterfallReadProcessData(int32_t count, int32_t, int32_t bits) {
    FileReader &r = TheReader();
    std::lock_guard<std::mutex> hold(r.lock);
    const int fb = FrameBytes(bits);
    // The product is formed in 64 bits so that a large count cannot wrap round and pass the test.
    if (!r.buf || fb == 0 || count < 1 || static_cast<uint64_t>(count) * fb > r.lastRead) return kRefused;
    // The reader lock stays held while the frames are converted, so another read cannot overwrite
    // the buffer meanwhile.
    return QueueBlock(count, r.buf.get(), bits);
}

int32_t ReplotWaterfallFromData(double minDB, double maxDB) { return TheWaterfall().Replot(minDB, maxDB) ? 0 : -1; }

int32_t CopyWaterfallDbBuffer(float *out, uint32_t *histogram, int32_t width, int32_t height) {
    return TheWaterfall().CopyDb(out, histogram, width, height);
}

// Computes a spectrum for each 10 ms of 44100 Hz audio and keeps them for display_audio_MB. It
// transforms on the display unit, so set_up_display_fft must come first, and the unit's present
// spectrum is replaced.
int32_t insert_audio_MB(const int16_t *audio, int32_t samples, uint32_t height) {
    my_syslog("insert_audio_MB samples %d height %u", samples, height);
    if (audio == nullptr || samples < 1 || height < 1 || height > 4096) return -1;
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (!d.view.Ready()) return -1;
    AudioViews &a = TheAudio();
    std::lock_guard<std::mutex> hold2(a.lock);
    // Whole seconds count: 100000 samples give 2 seconds and 200 frames. Less than one second
    // gives no frames, and the call still returns 0.
    const int seconds = samples / 44100;
    const int frames = 100 * seconds;
    my_syslog("audio_seconds %d", seconds);
    my_syslog("audio_numFrames %d", frames);
    try {
        a.spectra.assign(static_cast<size_t>(frames) * height, 0.0f);
    } catch (const std::bad_alloc &) {
        a.frames = 0;
        return -1;
    }
    a.frames = frames, a.height = static_cast<int>(height);
    for (int f = 0; f < frames; ++f) {
        AudioColumn(d.view, a.iq, audio, samples, int64_t{kAudioStep} * f, a.height);
        const double *dB = d.view.dB();
        float *row = a.spectra.data() + static_cast<size_t>(f) * height;
        // Stored as exponentials so that repetitions can be added up; the logarithm in
        // DrawAccumulator turns them back. Below about -103 the float becomes 0, which draws as
        // level 0 like everything under -100.
        for (uint32_t k = 0; k < height; ++k) row[k] = static_cast<float>(std::exp(dB[k]));
    }
    my_syslog("done processing");
    return 0;
}

// Lays the stored audio over itself at a fixed period, so that what repeats adds up. With a period
// of 0.5 s the repetitions start at frames 0, 50 and 100, and column 3 sums frames 3, 53 and 103.
int32_t display_audio_MB(uint32_t *bitmap, int32_t bytesPerRow, int32_t width, int32_t height, int32_t periods,
                         double period) {
    my_syslog("display_audio_MB width %d height %d period %g", width, height, period);
    if (!ViewArgsOk(bitmap, bytesPerRow, width, height, periods, period)) return -1;
    MakeDefaultColorsIfNeeded();
    AudioViews &a = TheAudio();
    std::lock_guard<std::mutex> hold(a.lock);
    try {
        a.acc.assign(static_cast<size_t>(width) * height, 0.0);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const int64_t bounds = static_cast<int64_t>(a.spectra.size());
    // Without stored spectra the sums stay zero and the picture is drawn at level 0.
    if (bounds > 0) {
        for (int r = 0; r < periods; ++r) {
            const int64_t s = static_cast<int64_t>(std::floor(period * 100.0 * r));
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < height; ++k) {
                    // The index uses the height of this call, so it matches the stored layout only
                    // when insert_audio_MB was given the same height.
                    int64_t e = (int64_t{x} + s) * height + k;
                    // Cells beyond the stored audio take the last stored value.
                    if (e >= bounds || e < 0) e = bounds - 1;
                    a.acc[static_cast<size_t>(k) * width + x] += a.spectra[static_cast<size_t>(e)];
                }
        }
    }
    DrawAccumulator(bitmap, bytesPerRow, width, height, a.acc);
    return 0;
}

// Makes the same folded picture straight from the samples, without touching the stored spectra. It
// transforms once per column and period, 10000 times for a width of 1000 and 10 periods, and holds
// the display lock throughout, so other display calls wait.
int32_t process_audio_MB(uint32_t *bitmap, int32_t bytesPerRow, int32_t width, int32_t height, const int16_t *audio,
                         uint32_t samples, int32_t periods, double period) {
    my_syslog("process_audio_MB width %d height %d samples %u period %g", width, height, samples, period);
    if (audio == nullptr) return 0;
    if (!ViewArgsOk(bitmap, bytesPerRow, width, height, periods, period)) return -1;
    MakeDefaultColorsIfNeeded();
    Display &d = TheDisplay();
    std::lock_guard<std::mutex> hold(d.lock);
    if (!d.view.Ready()) return -1;
    AudioViews &a = TheAudio();
    std::lock_guard<std::mutex> hold2(a.lock);
    try {
        a.acc.assign(static_cast<size_t>(width) * height, 0.0);  // sized for this call
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (int r = 0; r < periods; ++r)
        for (int x = 0; x < width; ++x) {
            // The start is exact to a sample, where display_audio_MB rounds down to a 10 ms frame.
            // Column 3 of repetition 2 at a period of 0.5 s starts at 1323 + 44100 = 45423.
            const int64_t first = static_cast<int64_t>(x * 441.0 + period * 44100.0 * r);
            AudioColumn(d.view, a.iq, audio, samples, first, height);
            const double *dB = d.view.dB();
            for (int k = 0; k < height; ++k) a.acc[static_cast<size_t>(k) * width + x] += std::exp(dB[k]);
        }
    DrawAccumulator(bitmap, bytesPerRow, width, height, a.acc);
    return 0;
}

}  // extern "C"
