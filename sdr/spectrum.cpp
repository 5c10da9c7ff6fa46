// Spectrum pictures over the FFT unit (see spectrum.h).
#include "sdr/spectrum.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "tarvik_frame.h"

namespace tarvik::sdr {

namespace {

// Entries packed as r << 16 | g << 8 | b; written by the host's thread, read by
// drawing threads.
std::atomic<uint32_t> gColors[kLevels];
// Stored with release after the table is filled; a reader that sees true with acquire also sees
// the filled entries.
std::atomic<bool> gColorsBuilt{false};
// While true, MakeDefaultColorsIfNeeded leaves the host's table alone.
std::atomic<bool> gHostColors{false};
std::atomic<bool> gDrawInColor{true};
// Serialises writers of the table. Readers go without it: each entry is one atomic word, so the r,
// g and b of a level belong together.
std::mutex gColorLock;

// Clamps before the cast, since converting a double outside the int range is undefined.
int Channel(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v > 255) return 255;
    return static_cast<int>(v);  // truncation toward zero
}

uint32_t Pack(Rgb c) { return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | c.b; }

// The caller holds gColorLock.
void BuildDefault() {
    for (int i = 0; i < kLevels; ++i) gColors[i].store(Pack(DefaultColor(i)), std::memory_order_relaxed);
    gColorsBuilt.store(true, std::memory_order_release);
}

constexpr int kMaxPending = 256;  // queued blocks not yet drawn

}  // namespace

// Runs from black through blue, cyan, green, yellow and red towards pink. Level 300 gives g = 300
// * 1.48256 - 255 = 189 with b at 255, and level 1023 ends at (255, 0, 130). Some ramps overshoot
// before their segment ends, as at level 347 where g comes to 259.4; Channel cuts that to 255.
Rgb DefaultColor(int i) {
    i = ClampLevel(i);
    double r = 0, g = 0, b = 0;
    if (i <= 171) {
        b = i * 1.4825581395348837;
    } else if (i <= 347) {
        g = i * 1.4825581395348837 - 255, b = 255;
    } else if (i <= 479) {
        g = 255, b = 948.28125 - i * 1.9921875;
    } else if (i <= 615) {
        r = i * 1.9318181818181819 - 927.2727272727273, g = 255;
    } else if (i <= 867) {
        r = 255, g = 888.3870967741935 - i * 1.0282258064516128;
    } else {
        r = 255, b = i * 0.8421052631578947 - 730.9473684210526;
    }
    return Rgb{static_cast<uint8_t>(Channel(r)), static_cast<uint8_t>(Channel(g)), static_cast<uint8_t>(Channel(b))};
}

// Rebuilds on each call while host colours are off, even if a table exists; this is how the
// defaults return after SetHostColors(false). The flag is tested under the lock, so a host table
// set just before is not overwritten.
void MakeDefaultColorsIfNeeded() {
    std::lock_guard<std::mutex> hold(gColorLock);
    if (!gHostColors.load()) BuildDefault();
}

Rgb Color(int level) {
    if (!gColorsBuilt.load(std::memory_order_acquire)) MakeDefaultColorsIfNeeded();
    const uint32_t v = gColors[ClampLevel(level)].load(std::memory_order_relaxed);
    return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Gives a drawing loop a plain table, so it need not test gColorsBuilt and load an atomic for
// every pixel. Entries changed during the copy may mix old and new palettes.
void ColorSnapshot(Rgb out[kLevels]) {
    if (!gColorsBuilt.load(std::memory_order_acquire)) MakeDefaultColorsIfNeeded();
    for (int i = 0; i < kLevels; ++i) {
        const uint32_t v = gColors[i].load(std::memory_order_relaxed);
        out[i] = Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
}

void SetHostColors(bool on, const int16_t *red, const int16_t *green, const int16_t *blue) {
    std::lock_guard<std::mutex> hold(gColorLock);
    // Clears the flag alone; the host's entries stay in the table until MakeDefaultColorsIfNeeded
    // runs.
    if (!on) {
        gHostColors.store(false);
        return;
    }
    // Nulls leave both the table and the flag as they were. Otherwise each array must hold kLevels
    // values.
    if (red == nullptr || green == nullptr || blue == nullptr) return;
    auto c = [](int16_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int i = 0; i < kLevels; ++i)
        gColors[i].store(Pack(Rgb{c(red[i]), c(green[i]), c(blue[i])}), std::memory_order_relaxed);
    // Without this, Color would take the lock on every call, because MakeDefaultColorsIfNeeded
    // builds nothing while host colours are on.
    gColorsBuilt.store(true, std::memory_order_release);
    gHostColors.store(true);
}

bool DrawInColor() { return gDrawInColor.load(std::memory_order_relaxed); }
void SetDrawInColor(bool on) { gDrawInColor.store(on, std::memory_order_relaxed); }

// Maps minDB to 0 and maxDB to 1023: with -130 and 0, a value of -65 gives 511.5 and so 511.
// Limits in reverse order work too and flip the scale. Equal limits divide by zero, so callers
// pass them through SaneLevels first.
int LevelOf(double dB, double minDB, double maxDB) {
    const double v = (dB - minDB) * 1023.0 / (maxDB - minDB);
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 1023) return 1023;
    return static_cast<int>(v);
}

void SaneLevels(double &minDB, double &maxDB) {
    // Both comparisons fail for equal limits and for NaN. A minimum above the maximum is kept as a
    // reversed scale.
    if (!(minDB < maxDB) && !(minDB > maxDB)) minDB = -130.0, maxDB = 0.0;
    // Infinite limits pass the test above but would make LevelOf useless, so the pair is replaced
    // as a whole.
    if (!std::isfinite(minDB) || !std::isfinite(maxDB)) minDB = -130.0, maxDB = 0.0;
}

void PutWaterfallPixel(uint8_t *base, int64_t bytesPerRow, int bytesPerPixel, int x, int y, int level, bool color) {
    uint8_t *p = base + y * bytesPerRow + static_cast<int64_t>(x) * bytesPerPixel;
    level = ClampLevel(level);
    if (color) {
        const Rgb c = Color(level);
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
    } else {
        // Dividing by 4 brings 0..1023 into a byte: 1023 / 4 = 255.
        p[0] = p[1] = p[2] = static_cast<uint8_t>(level / 4);
    }
    p[3] = 255;
}

// Packs red into the top byte and an opaque alpha into the lowest. The colour branch mirrors the
// level, which cancels the mirroring in DrawRowWords: height 0 arrives as 1023 and takes Color(0).
uint32_t RowWord(int level, bool color) {
    level = ClampLevel(level);
    uint32_t r, g, b;
    if (color) {
        const Rgb c = Color(1023 - level);
        r = c.r, g = c.g, b = c.b;
    } else {
        r = g = b = static_cast<uint32_t>(level / 4);
    }
    return r << 24 | g << 16 | b << 8 | 255u;
}

// ---- SpectrumView ---------------------------------------------------------------

SpectrumView::~SpectrumView() {
    if (unit_ != nullptr) FftUnit_Destroy(unit_);
}

bool SpectrumView::SetUp(int fftSize, double rate) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999
    // is 4992 and is refused.
    if (fftSize < TARVIK_FFT_MIN_SIZE || fftSize > TARVIK_FFT_MAX_SIZE || (fftSize & (fftSize - 1)) != 0) return false;
    if (!(rate > 0) || !std::isfinite(rate)) return false;
    try {
        if (unit_ == nullptr) unit_ = FftUnit_Init();
        if (unit_ == nullptr) return false;
        // Sizes up to 20000 give 20001 entries, and larger ones fftSize + 1.
        const int width = std::max(20000, fftSize) + 1;
        heights_.assign(width, 0);
        dB_.assign(width, 0.0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    FftUnit_ResetFFT(unit_);
    FftUnit_SetFFTAve(unit_, 1);
    FftUnit_SetFFTParamsSize(unit_, fftSize, 0, 0.0, rate);
    // The unit's own field shows whether it took the size; size_ and rate_ change only after that.
    if (unit_->fftSize != fftSize) return false;
    size_ = fftSize;
    rate_ = rate;
    return true;
}

bool SpectrumView::Transform(const double *iq, int count) {
    if (unit_ == nullptr || iq == nullptr || count < 1) return false;
    // Input beyond size_ is ignored.
    FftUnit_PutInDisplayFFT(unit_, std::min(count, size_), iq);
    return true;
}

bool SpectrumView::TransformShort(const int16_t *iq, int count) {
    if (unit_ == nullptr || iq == nullptr || count < 1) return false;
    FftUnit_PutInDisplayFFT_short(unit_, std::min(count, size_), iq);
    return true;
}

// Fills heights_ and dB_ from the unit's latest transform, so Transform comes first. The maximum
// precedes the minimum here, the reverse of LevelOf.
bool SpectrumView::Convert(int width, int start, int stop, double maxdB, double mindB) {
    if (unit_ == nullptr || width < 1 || width > MaxWidth()) return false;
    FftUnit_GetScreenIntegerFFTDataMaxHeight(unit_, 1023, width, start, stop, heights_.data(), dB_.data(), maxdB,
                                             mindB);
    return true;
}

// Reads heights_ without a check, so Convert must have succeeded for at least this width.
// bytesPerRow is divided by 4 because line counts in 32-bit words.
void SpectrumView::DrawRowWords(uint32_t *bitmap, int bytesPerRow, int row, int width, bool color) const {
    uint32_t *line = bitmap + static_cast<int64_t>(row) * (bytesPerRow / 4);
    for (int x = 0; x < width; ++x) line[x] = RowWord(1023 - heights_[x], color);
}

// ---- Waterfall ------------------------------------------------------------------

Waterfall::~Waterfall() {
    // Destroying a std::thread that is still joinable ends the program.
    Quit();
    Join();
}

// Call before Start. The bitmap stays the caller's memory and must outlive the drawing and later
// replots.
bool Waterfall::SetBitmap(uint8_t *address, int64_t bytesPerRow, int bytesPerPixel, int width, int height,
                          double bandwidth, double minDB, double maxDB) {
    if (Running()) return false;
    if (address == nullptr || width < 1 || height < 1 || bytesPerPixel < 4 || bytesPerRow < int64_t{width} * bytesPerPixel)
        return false;
    // The cap of 2^28 pixels limits the float store to 1 GiB and keeps width * height within an
    // int.
    if (int64_t{width} * height > (int64_t{1} << 28) || !(bandwidth > 0) || !std::isfinite(bandwidth)) return false;
    Join();
    std::lock_guard<std::mutex> hold(draw_);
    try {
        dB_.assign(static_cast<size_t>(width) * height, -130.0f);
    } catch (const std::bad_alloc &) {
        return false;
    }
    SaneLevels(minDB, maxDB);
    bitmap_ = address, bytesPerRow_ = bytesPerRow, bytesPerPixel_ = bytesPerPixel;
    width_ = width, height_ = height, bandwidth_ = bandwidth;
    minDB_ = minDB, maxDB_ = maxDB;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t *p = address + y * bytesPerRow + static_cast<int64_t>(x) * bytesPerPixel;
            p[0] = p[1] = p[2] = 0;
            p[3] = 255;
        }
    return true;
}

// Each run has one slot per bitmap row, so it accepts at most height_ blocks and block n becomes
// row n.
bool Waterfall::Start(int fftSize, double rate) {
    if (Running() || bitmap_ == nullptr) return false;
    // A finished thread stays joinable, and assigning a new one over it would end the program.
    Join();
    if (!view_.SetUp(fftSize, rate) || width_ > view_.MaxWidth()) return false;
    try {
        slots_.clear();
        slots_.resize(height_);
    } catch (const std::bad_alloc &) {
        return false;
    }
    length_ = 0, index_ = 0, done_ = 0;
    quit_ = false;
    // Set before the thread exists; set afterwards, it could overwrite the false that a quickly
    // ending Run stores.
    running_ = true;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        running_ = false;
        return false;
    }
    return true;
}

// Asks the thread to end without waiting; Join does the waiting. The flag changes under wake_ so
// the thread cannot test it and then miss the notification.
void Waterfall::Quit() {
    {
        std::lock_guard<std::mutex> hold(wake_);
        quit_ = true;
    }
    cv_.notify_all();
}

void Waterfall::Join() {
    if (thread_.joinable()) thread_.join();
}

// Reads and clears in one step, so a finished run is reported once.
int Waterfall::TakeDone() { return done_.exchange(0); }

int Waterfall::Waiting() const { return length_.load() - index_.load(); }

// Takes ownership of the block, which is freed when the call is refused. Calls must not overlap,
// because n is read here and written back as n + 1 below.
bool Waterfall::Queue(std::unique_ptr<double[]> block, int count) {
    if (!Running() || quit_.load() || !block || count < 1) return false;
    const int n = length_.load(std::memory_order_relaxed);
    if (n >= height_) return false;  // every row is queued
    // Bounded memory: wait (at most two seconds) for the thread to catch up.
    {
        std::unique_lock<std::mutex> lock(wake_);
        // With n = 300 this waits until index_ reaches 45, leaving 255 blocks. The end of the
        // thread also ends the wait, hence the second look at running_.
        if (!cv_.wait_for(lock, std::chrono::seconds(2),
                          [&] { return n - index_.load() < kMaxPending || !running_.load(); }))
            return false;
        if (!running_.load()) return false;
    }
    slots_[n].block = std::move(block);
    slots_[n].count = count;
    // Publishes the slot: the release store comes after block and count are set, and Run loads
    // length_ with acquire.
    length_.store(n + 1, std::memory_order_release);
    cv_.notify_all();
    return true;
}

void Waterfall::DrawRow(int n, const double *block, int count) {
    const double lo = minDB_.load(), hi = maxDB_.load();
    const bool color = DrawInColor();
    // Keeps Replot and CopyDb away from the stored row and the bitmap while both change.
    std::lock_guard<std::mutex> hold(draw_);
    // A null block draws the row from the transform already in the unit.
    if (block != nullptr) view_.Transform(block, count);
    const int half = static_cast<int>(0.5 * bandwidth_);
    view_.Convert(width_, -half, half, hi, lo);
    const double *d = view_.dB();
    Rgb table[kLevels];
    ColorSnapshot(table);
    float *store = dB_.data() + static_cast<size_t>(n) * width_;
    uint8_t *line = bitmap_ + n * bytesPerRow_;
    for (int x = 0; x < width_; ++x) {
        // The dB values are kept so that Replot can recolour without another FFT.
        store[x] = static_cast<float>(d[x]);
        PutWaterfallPixel(line + static_cast<int64_t>(x) * bytesPerPixel_, LevelOf(d[x], lo, hi), color, table);
    }
}

void Waterfall::Run() {
    my_syslog("ZeVazPlayback_FFT_Background_Process_Task Start");
    // After Quit the queue is drained for at most 100 more passes (about one second).
    int countdown = 100;
    while (countdown > 0) {
        // length_ is read again at each step, so blocks queued during drawing join the same pass.
        for (int n = index_.load(); n < length_.load(std::memory_order_acquire); ++n) {
            Slot &s = slots_[n];
            DrawRow(n, s.block.get(), s.count);
            s.block.reset();
            // Advanced after drawing, so Waiting still counts the row in progress and Queue's
            // limit includes it.
            index_.store(n + 1, std::memory_order_release);
            cv_.notify_all();
        }
        std::unique_lock<std::mutex> lock(wake_);
        if (quit_.load()) {
            --countdown;
            if (index_.load() >= length_.load()) break;
        }
        // Queue notifies without holding wake_, so a wake-up can be missed; the timeout limits
        // that delay to about 10 ms.
        cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    for (Slot &s : slots_) s.block.reset();
    // Cleared before done_ is set, so a caller that sees the run as done can call SetBitmap or
    // Start at once. The notification that follows releases a waiting Queue.
    running_.store(false, std::memory_order_release);
    done_.store(1);
    cv_.notify_all();
    my_syslog("ZeVazPlayback_FFT_Background_Process_Task Done");
}

// Recolours the whole bitmap from the stored values, also during a run. Rows not yet drawn hold
// -130 and are coloured as such: with limits -150 and 0 they get level 136.
bool Waterfall::Replot(double minDB, double maxDB) {
    if (bitmap_ == nullptr) return false;
    SaneLevels(minDB, maxDB);
    minDB_ = minDB, maxDB_ = maxDB;
    const bool color = DrawInColor();
    Rgb table[kLevels];
    ColorSnapshot(table);
    std::lock_guard<std::mutex> hold(draw_);
    for (int y = 0; y < height_; ++y) {
        uint8_t *line = bitmap_ + y * bytesPerRow_;
        const float *d = dB_.data() + static_cast<size_t>(y) * width_;
        for (int x = 0; x < width_; ++x) {
            PutWaterfallPixel(line + static_cast<int64_t>(x) * bytesPerPixel_, LevelOf(d[x], minDB, maxDB), color,
                              table, true);
        }
    }
    return true;
}

// Returns the number of values copied, or 0 if the size differs or a pointer is null. out needs
// width * height floats and histogram 512 counters.
int Waterfall::CopyDb(float *out, uint32_t *histogram, int width, int height) const {
    if (bitmap_ == nullptr || width != width_ || height != height_ || out == nullptr || histogram == nullptr) return 0;
    std::lock_guard<std::mutex> hold(draw_);
    std::memset(histogram, 0, 512 * sizeof(uint32_t));
    for (size_t i = 0; i < dB_.size(); ++i) {
        const float v = dB_[i];
        out[i] = v;
        // Rounds to whole dB and shifts by 256, so -100.4 becomes -100 and lands in bin 156.
        // Values outside the range go to the end bins, and NaN to bin 0.
        const double b = std::floor(static_cast<double>(v) + 0.5) + 256;
        const int bin = !(b > 0) ? 0 : b > 511 ? 511 : static_cast<int>(b);
        ++histogram[bin];
    }
    return width * height;
}

}  // namespace tarvik::sdr
