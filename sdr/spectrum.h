// Spectrum pictures over the library's FFT unit: the colour table, the two pixel
// layouts, a spectrum view (one FFT unit with its own screen-conversion arrays)
// and the waterfall (bitmap, stored dB values, bounded block queue, drawing
// thread). The exported display functions use one instance of each; other parts
// of the library (the monitoring page, the NDB view) make their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvik_dsp.h"

namespace tarvik::sdr {

constexpr int kLevels = 1024;

struct Rgb {
    uint8_t r, g, b;
};

// The default table's entry for a level (clamped to 0..1023).
Rgb DefaultColor(int level);
// The table in force (built on first use; lock-free reads from any thread).
Rgb Color(int level);
// The whole table at once, for drawing many pixels.
void ColorSnapshot(Rgb out[kLevels]);
// Restores the default table unless the host's is in force.
void MakeDefaultColorsIfNeeded();
// The host's table (values clamped to 0..255); flag false releases it.
void SetHostColors(bool on, const int16_t *red, const int16_t *green, const int16_t *blue);
// Colour (true) or greyscale (false) drawing, shared by all pictures.
bool DrawInColor();
void SetDrawInColor(bool on);

inline int ClampLevel(int level) { return level < 0 ? 0 : level > kLevels - 1 ? kLevels - 1 : level; }
// Level of a dB value between minDB (level 0) and maxDB (level 1023); NaN gives 0.
int LevelOf(double dB, double minDB, double maxDB);
// Levels that are equal or not numbers fall back to -130 and 0.
void SaneLevels(double &minDB, double &maxDB);

// Waterfall layout: bytes r, g, b, 255 at base + y * bytesPerRow + x * bytesPerPixel.
void PutWaterfallPixel(uint8_t *base, int64_t bytesPerRow, int bytesPerPixel, int x, int y, int level, bool color);
// The same with a table from ColorSnapshot (alpha left as it is when keepAlpha).
inline void PutWaterfallPixel(uint8_t *p, int level, bool color, const Rgb *table, bool keepAlpha = false) {
    level = level < 0 ? 0 : level > kLevels - 1 ? kLevels - 1 : level;
    if (color) {
        p[0] = table[level].r, p[1] = table[level].g, p[2] = table[level].b;
    } else {
        p[0] = p[1] = p[2] = static_cast<uint8_t>(level / 4);
    }
    if (!keepAlpha) p[3] = 255;
}
// Row-word layout: the word for a level (colour index 1023 - level, or grey level / 4).
uint32_t RowWord(int level, bool color);

// One FFT unit with screen-conversion arrays sized for it.
class SpectrumView {
public:
    SpectrumView() = default;
    ~SpectrumView();
    SpectrumView(const SpectrumView &) = delete;
    SpectrumView &operator=(const SpectrumView &) = delete;

    // Size a power of two 128..2^25, rate above 0. False (unchanged) otherwise.
    bool SetUp(int fftSize, double rate);
    bool Ready() const { return unit_ != nullptr; }
    int fftSize() const { return size_; }
    double rate() const { return rate_; }
    // Widest plot the conversion takes: max(20000, fftSize).
    int MaxWidth() const { return size_ > 20000 ? size_ : 20000; }
    FFT_UNIT *unit() { return unit_; }
    // Transforms count complex samples (zero-padded to fftSize, longer blocks cut).
    bool Transform(const double *iq, int count);
    bool TransformShort(const int16_t *iq, int count);
    // Screen conversion of start..stop Hz onto width pixels (maxHeight 1023).
    bool Convert(int width, int start, int stop, double maxdB, double mindB);
    const int32_t *heights() const { return heights_.data(); }
    const double *dB() const { return dB_.data(); }
    // Row `row` of a row-word bitmap from the last conversion, level 1023 - height.
    void DrawRowWords(uint32_t *bitmap, int bytesPerRow, int row, int width, bool color) const;

private:
    FFT_UNIT *unit_ = nullptr;
    int size_ = 0;
    double rate_ = 0;
    std::vector<int32_t> heights_;
    std::vector<double> dB_;
};

// The waterfall of a recording: one queued block per row, drawn by a thread.
class Waterfall {
public:
    ~Waterfall();
    // False for a bad geometry or while the thread runs.
    bool SetBitmap(uint8_t *address, int64_t bytesPerRow, int bytesPerPixel, int width, int height,
                   double bandwidth, double minDB, double maxDB);
    // Starts the drawing thread over an FFT of fftSize at rate.
    bool Start(int fftSize, double rate);
    // Asks the thread to end once the queue is drained (at most about one second more).
    void Quit();
    // Waits for a thread that was asked to end.
    void Join();
    bool Running() const { return running_.load(std::memory_order_acquire); }
    // 1 once after the thread ended.
    int TakeDone();
    int Waiting() const;
    // Queues a block as the next row (takes ownership; count zero-padded). False when
    // the thread does not run, every row is queued, or no memory.
    bool Queue(std::unique_ptr<double[]> block, int count);
    bool Replot(double minDB, double maxDB);
    int CopyDb(float *out, uint32_t *histogram, int width, int height) const;
    // Rows drawn since Start.
    int RowsDrawn() const { return index_.load(std::memory_order_acquire); }

private:
    void Run();
    void DrawRow(int n, const double *block, int count);

    uint8_t *bitmap_ = nullptr;
    int64_t bytesPerRow_ = 0;
    int bytesPerPixel_ = 4;
    int width_ = 0, height_ = 0;
    double bandwidth_ = 0;
    std::atomic<double> minDB_{-130}, maxDB_{0};
    std::vector<float> dB_;
    SpectrumView view_;
    struct Slot {
        std::unique_ptr<double[]> block;
        int count = 0;
    };
    std::vector<Slot> slots_;
    std::atomic<int> length_{0}, index_{0};
    std::atomic<bool> running_{false}, quit_{false};
    std::atomic<int> done_{0};
    mutable std::mutex wake_;
    std::condition_variable cv_;
    std::thread thread_;
    mutable std::mutex draw_;  // a replot and the thread's rows do not interleave
};

}  // namespace tarvik::sdr
