// FFT units: one implementation templated on the unit record, serving the double
// unit (FFT_UNIT) and the single-precision unit (FFT_UNIT_SINGLE).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "dsp/fft.h"
#include "frame/zero_pages.h"
#include "platform/vector_ops.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

// Turns blocks of I/Q samples into log power spectra and maps those spectra onto screen columns,
// for a double and a float record through the same templates. SetParams allocates and fills the
// tables for one power-of-two size and records that size in builtSize; Ready compares the two
// sizes and gates the transforms and the screen conversion. A display call windows the samples,
// runs Transform in place and lets StoreLogPowers write the spectrum, which Screen later reads.
// The mutex covers settings, counters and spectrum, while the butterflies and windowing run
// outside it, so a unit must not be resized or freed during a transform.
struct TarvikFftLock {
    std::mutex mutex;
};

namespace {

using tarvik::dsp::IsPowerOfTwo;

// The primary template has no definition, so using these templates with another record type fails
// at compile time.
template <class U>
struct Scalar;
template <>
struct Scalar<FFT_UNIT> {
    using T = double;
};
template <>
struct Scalar<FFT_UNIT_SINGLE> {
    using T = float;
};

// A constant as the unit's precision takes it: the single unit rounds the window
// scale factors to f32 before evaluating the window in double.
template <class T>
double Constant(double v) {
    // For the double unit the round trip changes nothing; for the single unit the result is a
    // double that carries float rounding.
    return static_cast<double>(static_cast<T>(v));
}

// A unit fails this test after Init, after FreeMemory, after a failed allocation and while
// SetParams has builtSize at 0, because builtSize then differs from fftSize. Code that touches the
// tables depends on a true result.
template <class U>
bool Ready(const U *u) {
    return u->fftSize >= TARVIK_FFT_MIN_SIZE && u->builtSize == u->fftSize && u->powerSpectrum && u->windowTable &&
           u->sinCosTable && u->workArea && u->translateTable && u->fftBuffer;
}

// Zeroing displaySize makes DisplayPlain see a mismatch with fftSize and allocate again on its
// next call.
void FreeDisplayBuffer(FFT_UNIT *u) {
    std::free(u->displayBuffer);
    u->displayBuffer = nullptr;
    u->displaySize = 0;
}
// The empty overload lets FreeBuffers compile for both records; the single unit's display path
// works in fftBuffer instead.
void FreeDisplayBuffer(FFT_UNIT_SINGLE *) {}

// Sizes of the two arrays that stay untouched until their paths run (the screen
// conversion, the Cute display flavour), for N = fftSize.
inline int TranslateEntries(int n) { return n > 20000 ? n : 20000; }
template <class U>
size_t FftBufferBytes(const U *u) {
    // Two scalars per complex point: 1024 points of double take 16384 bytes. SetParams and
    // FreeBuffers both size the buffer through this function, so allocation and release agree.
    return sizeof(u->fftBuffer[0]) * 2 * static_cast<size_t>(u->fftSize);
}

// Called with fftSize still the N the arrays were made for.
template <class U>
void FreeBuffers(U *u) {
    std::free(u->workArea);
    // The release length is recomputed from fftSize, which is why SetParams calls this before it
    // stores a new size.
    tarvik::frame::ReleaseZeroed(u->translateTable, sizeof(int32_t) * TranslateEntries(u->fftSize));
    std::free(u->sinCosTable);
    std::free(u->windowTable);
    std::free(u->powerSpectrum);
    tarvik::frame::ReleaseZeroed(u->fftBuffer, FftBufferBytes(u));
    // Null pointers and a zero builtSize make Ready false, so later calls return early until
    // SetParams builds the arrays again.
    u->workArea = nullptr;
    u->translateTable = nullptr;
    u->sinCosTable = nullptr;
    u->windowTable = nullptr;
    u->powerSpectrum = nullptr;
    u->fftBuffer = nullptr;
    u->translateSize = 0;
    u->builtSize = 0;
    FreeDisplayBuffer(u);
}

template <class U>
void ClearSpectrum(U *u) {
    // The length comes from fftSize, which matches the array whenever the pointer is set. A
    // cleared slot holds 0, which Screen turns into 0 dB until the next transform overwrites it.
    if (u->powerSpectrum) std::memset(u->powerSpectrum, 0, sizeof(u->powerSpectrum[0]) * u->fftSize);
    u->aveCount = 0;
    u->fftCount = 0;
}

template <class U>
void BuildWindow(U *u, int type) {
    using T = typename Scalar<U>::T;
    const int n = u->fftSize;
    T *w = u->windowTable;
    for (int i = 0; i < n; ++i) {
        const double x = 2.0 * M_PI * i / (n - 1);
        double v;
        switch (type) {
            case 0: v = 1.0; break;
            case 1: v = 1.0 - std::cos(x); break;
            case 2: v = Constant<T>(1.00008) - Constant<T>(0.85192) * std::cos(x); break;
            case 3:
                // The multiplier lifts the mean to about 1: 2.8 * 0.3635819 = 1.018. The next two
                // types do the same, with 2.82 * 0.35875 = 1.012 and 2.8 * 0.355768 = 0.996.
                v = Constant<T>(2.8) * (0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) -
                                        0.0106411 * std::cos(3 * x));
                break;
            case 4:
                v = Constant<T>(2.82) *
                    (0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x));
                break;
            case 5:
                v = Constant<T>(2.8) *
                    (0.355768 - 0.487396 * std::cos(x) + 0.144232 * std::cos(2 * x) - 0.012604 * std::cos(3 * x));
                break;
            // Type 6, the one SetParams installs, lands here. Its terms cancel to 0 at x = 0 and
            // add up to 4.76683 at x = π.
            default:
                v = 1.0 - 1.942604 * std::cos(x) + 1.340318 * std::cos(2 * x) - 0.440811 * std::cos(3 * x) +
                    0.043097 * std::cos(4 * x);
                break;
        }
        w[i] = static_cast<T>(v);
    }
}

// Works in log10 units, a tenth of a dB figure. A tone of amplitude A peaks near A * N, so
// subtracting 20 * log10(N * 16383.5) makes amplitude 16383.5 read as maxInputdB. With N = 2048
// and maxInputdB = 0 the compensation is about -15.05.
void ComputeLevels(FFT_UNIT *u) {
    u->dBCompensation = (u->maxInputdB - 20.0 * std::log10(u->fftSize * 16383.5)) * 0.1;
    // Added to each power before the logarithm, this keeps log10 away from zero. An empty slot
    // becomes log10(powerFloor) + dBCompensation = -22, which is -220 dB whatever the size or
    // input level.
    u->powerFloor = std::pow(10.0, -22.0 - u->dBCompensation);
}
void ComputeLevels(FFT_UNIT_SINGLE *u) {
    // The dB figure is rounded to float before the scaling by 0.1, and the floor is derived from
    // the rounded compensation, so the two stay consistent with each other.
    const float db = static_cast<float>(u->maxInputdB - 20.0 * std::log10(u->fftSize * 16383.5));
    u->dBCompensation = static_cast<float>(db * 0.1);
    u->powerFloor = static_cast<float>(std::pow(10.0, -22.0 - u->dBCompensation));
}

template <class U>
U *Init() {
    // The zeroed record has null array pointers and a zero cached plot width, which the later
    // checks rely on.
    U *u = static_cast<U *>(std::calloc(1, sizeof(U)));
    if (u == nullptr) return nullptr;
    // The record comes from calloc, which runs no constructor, so the mutex lives in its own
    // object. The nothrow form turns a failed allocation into a null return.
    u->lock = new (std::nothrow) TarvikFftLock;
    if (u->lock == nullptr) {
        std::free(u);
        return nullptr;
    }
    u->fftSize = 1024;
    u->builtSize = 0;
    u->aveSize = 1;
    return u;
}

template <class U>
void SetParams(U *u, int64_t size, int invert, typename Scalar<U>::T maxInputdB, typename Scalar<U>::T sampleRate) {
    // A size of 0 leaves the whole unit as it was, including the invert flag and the rate.
    if (u == nullptr || size == 0) return;
    if (size < 0 || size > INT32_MAX) return;  // a negative size, or one passed unsigned from a negative int
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    // Clearing the cached plot key makes Screen rebuild its translation table, since a positive
    // width cannot equal 0. This matters because the table depends on the sample rate, which is
    // not part of the key.
    u->lastStartFreq = u->lastStopFreq = u->startBin = u->stopBin = u->plotWidth = 0;
    u->invert = static_cast<uint8_t>(invert);
    u->sampleRate = sampleRate;
    // The levels depend on maxInputdB, so a change forces a rebuild. Written this way, a NaN also
    // counts as a change.
    if (!(maxInputdB == u->maxInputdB)) {
        u->maxInputdB = maxInputdB;
        u->builtSize = 0;
    }
    // Clamping comes first, then the loop drops the lowest set bit until one remains: 3000 goes
    // through 2992, 2976, 2944, 2816 and 2560 to 2048.
    if (size < TARVIK_FFT_MIN_SIZE) size = TARVIK_FFT_MIN_SIZE;
    if (size > TARVIK_FFT_MAX_SIZE) size = TARVIK_FFT_MAX_SIZE;
    while (!IsPowerOfTwo(size)) size &= size - 1;  // round down to a power of two
    const int n = static_cast<int>(size);
    // With size and level unchanged the tables stay, and so does a window chosen through
    // SetWindow. A rebuild goes back to type 6.
    if (u->builtSize == n && Ready(u)) {
        u->fftSize = n;
        ClearSpectrum(u);
        return;
    }
    FreeBuffers(u);
    u->fftSize = n;
    using T = typename Scalar<U>::T;
    const int translate = TranslateEntries(n);
    u->windowTable = static_cast<T *>(std::malloc(sizeof(T) * n));
    u->sinCosTable = static_cast<T *>(std::malloc(sizeof(T) * (n / 2)));
    // Two leading entries plus room for the bit-reversal indices, which Transform addresses from
    // workArea + 2. For N = 2048 this is 2 + 45 = 47 entries.
    u->workArea = static_cast<int32_t *>(std::calloc(2 + static_cast<size_t>(std::sqrt(double(n))), sizeof(int32_t)));
    u->powerSpectrum = static_cast<T *>(std::calloc(n, sizeof(T)));
    u->fftBuffer = static_cast<T *>(tarvik::frame::AllocateZeroed(FftBufferBytes(u)));
    u->translateTable = tarvik::frame::AllocateZeroedArray<int32_t>(translate);
    // Either the full set exists or none of it: one failure releases the rest, and builtSize stays
    // 0 so the unit does nothing until SetParams succeeds.
    if (!u->windowTable || !u->sinCosTable || !u->workArea || !u->powerSpectrum || !u->fftBuffer ||
        !u->translateTable) {
        FreeBuffers(u);
        my_syslog("FFT unit: no memory for %d points", n);
        return;
    }
    u->translateSize = translate;
    tarvik::dsp::MakeTwiddles(n / 2, u->workArea, u->sinCosTable);
    ComputeLevels(u);
    BuildWindow(u, 6);
    // Set after the tables are filled, since this is the value that makes Ready true.
    u->builtSize = n;
    ClearSpectrum(u);
}

// Log power of the N slots of `a` into powerSpectrum, slot k at (k + N/2) mod N.
// Called with the lock held.
void StoreLogPowers(FFT_UNIT *u, const double *a) {
    const size_t half = u->fftSize / 2;
    // The first half of the transform, from the centre frequency upwards, goes to the upper half
    // of the spectrum, and the second half goes below it. With N = 8, slot 0 lands in 4, slot 3 in
    // 7, slot 4 in 0 and slot 7 in 3. FreqToBin relies on the centre being at N/2.
    tarvik::platform::SquaredMagnitudesPlus(a, u->powerSpectrum + half, half, u->powerFloor);
    tarvik::platform::SquaredMagnitudesPlus(a + 2 * half, u->powerSpectrum, half, u->powerFloor);
    tarvik::platform::Log10Plus(u->powerSpectrum, 2 * half, u->dBCompensation);
}
void StoreLogPowers(FFT_UNIT_SINGLE *u, const float *a) {
    const size_t half = u->fftSize / 2;
    float *ps = u->powerSpectrum;
    tarvik::platform::SquaredMagnitudesPlus(a, ps + half, half, u->powerFloor);
    tarvik::platform::SquaredMagnitudesPlus(a + 2 * half, ps, half, u->powerFloor);
    // The same array is passed twice, so the logarithm is taken in place.
    tarvik::platform::Log10Plus(ps, ps, 2 * half, u->dBCompensation);
}

template <class U>
void Count(U *u) {
    ++u->fftCount;
    if (u->aveCount < u->aveSize) ++u->aveCount;
}

// Forward butterflies, counting and the log powers when the length is the unit's.
template <class U, class T>
void CpxFFT(U *u, int n, T *a, const T *w) {
    tarvik::dsp::ForwardButterflies(n, a, w);
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    Count(u);
    // With fftSize 2048, a call with n = 4096 updates the spectrum; other lengths are counted but
    // leave it unchanged.
    if (Ready(u) && n == 2 * u->fftSize) StoreLogPowers(u, a);
}

// The unit's transform of its N points in natural order: the fast one for doubles of
// the sizes it takes, else bit reversal and the in-place radix-4 butterflies.
template <class U, class T>
void Transform(U *u, T *a, bool forward) {
    // The fast routine exists here for double alone, so the test is compiled out for float. A
    // false return falls through to the table-driven path on the same array.
    if constexpr (std::is_same_v<T, double>)
        if (tarvik::dsp::FastComplexFft(u->fftSize, a, forward)) return;
    // The backward direction needs the conjugating form of the reversal to match
    // BackwardButterflies. Nothing in this function divides by N.
    tarvik::dsp::BitReverse(2 * u->fftSize, u->workArea + 2, a, !forward);
    if (forward) tarvik::dsp::ForwardButterflies(2 * u->fftSize, a, u->sinCosTable);
    else tarvik::dsp::BackwardButterflies(2 * u->fftSize, a, u->sinCosTable);
}

// The transform, then the count and the log powers, as CpxFFT.
template <class U, class T>
void TransformAndStore(U *u, T *a) {
    Transform(u, a, true);
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    Count(u);
    // Ready is tested again because the lock was free during the transform and the unit may have
    // changed meanwhile. The call is then counted but stores nothing.
    if (Ready(u)) StoreLogPowers(u, a);
}

template <class U, class T>
void FwdFFT(U *u, T *a) {
    if (u == nullptr || a == nullptr || !Ready(u)) return;
    TransformAndStore(u, a);
}

template <class U, class T>
void RevFFT(U *u, T *a) {
    if (u == nullptr || a == nullptr || !Ready(u)) return;
    Transform(u, a, false);
}

template <class U, class T>
void RealPostProcess(U *u, int n, T *a, int nc, const T *c) {
    if (u == nullptr || a == nullptr || c == nullptr) return;
    tarvik::dsp::RealPostProcess(n, a, nc, c);
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    Count(u);
    if (!Ready(u) || n < 2) return;
    // The slots are filled from 0 upwards without the half-length rotation of StoreLogPowers. With
    // n = 1024 and fftSize 2048, slots 0 to 511 are written and the others keep their old values.
    const int slots = n / 2 < u->fftSize ? n / 2 : u->fftSize;
    for (int k = 0; k < slots; ++k) {
        const T p = a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1] + u->powerFloor;
        u->powerSpectrum[k] = static_cast<T>(std::log10(static_cast<double>(p)) + u->dBCompensation);
    }
}

// The display path of the Cute flavour: I and Q swapped on the way in, the overload
// test on Q, zeros after a short block; count < 1 transforms the buffer as it stands.
template <class U, class S>
uint32_t DisplayThroughCpx(U *u, int count, const S *iq) {
    using T = typename Scalar<U>::T;
    if (u == nullptr || iq == nullptr) return 0;
    if (!Ready(u)) return u->fftCount;
    const int n = u->fftSize;
    T *buf = u->fftBuffer;
    const T *w = u->windowTable;
    bool over = false;
    if (count >= 1) {
        const int c = count < n ? count : n;
        for (int i = 0; i < c; ++i) {
            const T q = static_cast<T>(iq[2 * i + 1]), in = static_cast<T>(iq[2 * i]);
            // The negated comparison also flags a NaN, which compares false with any limit.
            over |= !(q <= static_cast<T>(32000.0));
            buf[2 * i] = q * w[i];
            buf[2 * i + 1] = in * w[i];
        }
        // The buffer is reused, so without this the tail of the previous transform would leak into
        // a short block.
        if (c < n) std::memset(buf + 2 * c, 0, sizeof(T) * 2 * (n - c));
    }
    {
        std::lock_guard<std::mutex> hold(u->lock->mutex);  // the host reads it with the spectrum
        // The flag describes the latest call: a block without an overload clears it, and so does a
        // call with count < 1.
        u->overload = over ? 1 : 0;
    }
    // The transform is in place, so afterwards the buffer holds its result; that is what a
    // following call with count < 1 would transform.
    TransformAndStore(u, buf);
    return u->fftCount;
}

// The other display flavours: the same orientation and levels on a buffer of their
// own; they leave overload and the counts alone.
template <class S>
uint32_t DisplayPlain(FFT_UNIT *u, int count, const S *iq) {
    if (u == nullptr || iq == nullptr) return 0;
    if (!Ready(u)) return u->fftCount;
    const int n = u->fftSize;
    // The buffer is made on first use and again after a size change, because FreeBuffers resets
    // displaySize. If the allocation fails, displaySize stays 0 and the next call retries.
    if (u->displaySize != n) {
        FreeDisplayBuffer(u);
        u->displayBuffer = static_cast<double *>(std::malloc(sizeof(double) * 2 * static_cast<size_t>(n)));
        if (u->displayBuffer == nullptr) return u->fftCount;
        u->displaySize = n;
    }
    double *buf = u->displayBuffer;
    const double *w = u->windowTable;
    // Unlike the Cute path, a count of 0 or less transforms a block of zeros, which puts the
    // spectrum at the floor.
    const int c = count < 0 ? 0 : (count < n ? count : n);
    for (int i = 0; i < c; ++i) {
        buf[2 * i] = static_cast<double>(iq[2 * i + 1]) * w[i];
        buf[2 * i + 1] = static_cast<double>(iq[2 * i]) * w[i];
    }
    if (c < n) std::memset(buf + 2 * c, 0, sizeof(double) * 2 * (n - c));
    Transform(u, buf, true);
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    if (Ready(u)) StoreLogPowers(u, buf);
    return u->fftCount;
}

// Frequency (Hz from the centre) to a bin 0..N-1; a rate that is not above 0 (or not a
// number) maps every frequency to the centre bin.
template <class T>
int FreqToBin(int freq, int n, T sampleRate) {
    T v = sampleRate > 0 ? static_cast<T>(freq) * static_cast<T>(n) / sampleRate : 0;
    if (v != v) v = 0;
    // Truncation is towards zero, so offsets of less than one bin on either side share the centre
    // bin. Clamping is done in double, before the cast, because a very small rate can give a value
    // beyond the range of int.
    double bin = std::trunc(static_cast<double>(v)) + n / 2;
    if (bin < 0) bin = 0;
    if (bin > n - 1) bin = n - 1;
    return static_cast<int>(bin);
}

template <class U, class T>
uint8_t Screen(U *u, int maxHeight, int plotWidth, int startFreq, int stopFreq, int32_t *outY, T *outdB, T maxdB,
               T mindB) {
    if (u == nullptr) return 0;
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    if (!Ready(u) || outY == nullptr || outdB == nullptr) return u->overload;
    const int n = u->fftSize;
    if (plotWidth > u->translateSize) plotWidth = u->translateSize;
    if (plotWidth <= 0) return u->overload;
    int32_t *table = u->translateTable;
    // The translation table is kept between calls and rebuilt when the plotted range or width
    // differs from the last one.
    if (startFreq != u->lastStartFreq || stopFreq != u->lastStopFreq || plotWidth != u->plotWidth) {
        u->startBin = FreqToBin(startFreq, n, u->sampleRate);
        u->stopBin = FreqToBin(stopFreq, n, u->sampleRate);
        u->lastStartFreq = startFreq;
        u->lastStopFreq = stopFreq;
        u->plotWidth = plotWidth;
        // With no more bins than columns the table holds a bin for each column; otherwise it holds
        // a column for each bin. A stop below the start gives a negative span, which takes the
        // first form with columns running down through the bins.
        const int64_t span = static_cast<int64_t>(u->stopBin) - u->startBin;
        if (span <= plotWidth) {
            table[0] = u->startBin;
            // From bin 512 with a span of 1024 over 2048 columns, column 3 gives 3 * 1024 / 2048 =
            // 1, so bin 513. Neighbouring columns repeat a bin. The 64-bit span keeps the product
            // from overflowing.
            for (int x = 1; x < plotWidth; ++x) table[x] = static_cast<int32_t>(x * span / plotWidth + u->startBin);
        } else {
            table[u->startBin] = 0;
            for (int m = u->startBin + 1; m <= u->stopBin; ++m)
                table[m] = static_cast<int32_t>((m - u->startBin) * static_cast<int64_t>(plotWidth) / span);
        }
    }
    // The spectrum is in log10 units, hence the factors of 10. With maxdB 0, mindB -120 and height
    // 240, scale is -20, so a stored -6 (-60 dB) lands on row 120.
    const T top = static_cast<T>(0.1) * maxdB;
    const T scale = (static_cast<T>(-10) / (maxdB - mindB)) * static_cast<T>(maxHeight);
    // Equal limits divide by zero; the plot then has two rows, the top for levels at or above
    // maxdB and the bottom for the rest.
    const bool flat = !std::isfinite(scale);
    const T *ps = u->powerSpectrum;
    auto level = [&](int m, int &y, T &dB) {
        // Inversion mirrors about N/2, which maps to itself. Bin 0 would give N, one past the end,
        // so it is clamped to N - 1.
        int bin = u->invert ? n - m : m;
        if (bin > n - 1) bin = n - 1;
        T p = ps[bin];
        if (p != p) p = static_cast<T>(-22);  // not a number: the floor
        dB = static_cast<T>(10) * p;
        if (flat) {
            y = dB >= maxdB ? 0 : maxHeight;
            return;
        }
        const T v = (p - top) * scale;
        // The range is checked before the cast, since converting a NaN or an oversized value to
        // int is undefined. The reported dB value is not clamped.
        if (v != v || v > static_cast<T>(maxHeight))
            y = maxHeight;
        else if (v < 0)
            y = 0;
        else
            y = static_cast<int>(v);
        if (y < 0) y = 0;
        if (y > maxHeight) y = maxHeight;
    };
    if (static_cast<int64_t>(u->stopBin) - u->startBin <= plotWidth) {
        for (int x = 0; x < plotWidth; ++x) {
            const int m = table[x];
            if (m < 0 || m >= n) {
                my_syslog("i>m x:%d i:%d m:%d w:%d", x, m, n, plotWidth);
                continue;
            }
            level(m, outY[x], outdB[x]);
        }
    } else {
        int lastX = -1, lastY = 10000;
        for (int m = u->startBin; m <= u->stopBin; ++m) {
            const int x = table[m];
            int y;
            T dB;
            level(m, y, dB);
            // When several bins share a column the strongest wins, since a smaller y is a higher
            // level: rows 80, 35 and 60 leave 35, with the dB value of that same bin. A new column
            // is written unconditionally, so the starting value of lastY has no effect.
            if (x == lastX && y >= lastY) continue;
            outY[x] = y;
            outdB[x] = dB;
            lastX = x;
            lastY = y;
        }
    }
    return u->overload;
}

template <class U>
void SetAve(U *u, int ave) {
    if (u == nullptr) return;
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    u->aveSize = ave < 1 ? 1 : ave;
    // Changing the average length also wipes the spectrum and both counters, so aveCount restarts
    // from 0.
    ClearSpectrum(u);
}

template <class U>
void Reset(U *u) {
    if (u == nullptr) return;
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    ClearSpectrum(u);
}

template <class U>
void SetWindow(U *u, int type) {
    // A request outside 0 to 6, or on a unit that is not ready, is dropped and not remembered for
    // a later build.
    if (u == nullptr || type < 0 || type > 6 || !Ready(u)) return;
    BuildWindow(u, type);
}

template <class U>
void FreeMemory(U *u) {
    if (u == nullptr) return;
    std::lock_guard<std::mutex> hold(u->lock->mutex);
    FreeBuffers(u);
}

template <class U>
void Destroy(U *u) {
    if (u == nullptr) return;
    // FreeMemory releases the mutex as it returns, so the lock is no longer held when it is
    // deleted. The lock came from new and the record from calloc, hence the two kinds of release.
    FreeMemory(u);
    delete u->lock;
    std::free(u);
}

template <class U>
U *InitUnit() {
    U *u = Init<U>();
    if (u == nullptr) return nullptr;
    // The unit is usable straight away with 2048 points, unless memory ran out; it is then still
    // returned, but does nothing until a later SetParams succeeds.
    SetParams(u, 2048, 0, 0.0f, 1000.0f);
    u->aveSize = 1;
    Reset(u);
    return u;
}

}  // namespace

// ---- double unit ----------------------------------------------------------------

FFT_UNIT *FftUnit_Init(void) { return InitUnit<FFT_UNIT>(); }
void FftUnit_SetFFTParamsSize(FFT_UNIT *unit, int32_t size, int32_t invert, double maxInputdB, double sampleRate) {
    SetParams(unit, size, invert, maxInputdB, sampleRate);
}
void FftUnit_SetFFTAve(FFT_UNIT *unit, int32_t ave) { SetAve(unit, ave); }
void FftUnit_ResetFFT(FFT_UNIT *unit) { Reset(unit); }
void FftUnit_Set_Window(FFT_UNIT *unit, int32_t windowType) { SetWindow(unit, windowType); }
void FftUnit_FreeMemory(FFT_UNIT *unit) { FreeMemory(unit); }
void FftUnit_Destroy(FFT_UNIT *unit) { Destroy(unit); }
uint32_t FftUnit_PutInDisplayFFT(FFT_UNIT *unit, int32_t count, const double *iq) {
    return DisplayPlain(unit, count, iq);
}
// Samples keep their numeric value whatever their type. A tone of amplitude 1.0 therefore reads
// about 84 dB below maxInputdB, since full scale is 16383.5.
uint32_t FftUnit_PutInDisplayFFT_Single(FFT_UNIT *unit, int32_t count, const float *iq) {
    return DisplayPlain(unit, count, iq);
}
uint32_t FftUnit_PutInDisplayFFT_short(FFT_UNIT *unit, int32_t count, const int16_t *iq) {
    return DisplayPlain(unit, count, iq);
}
uint32_t FftUnit_PutInDisplayFFT_Double(FFT_UNIT *unit, int32_t count, const double *iq) {
    return DisplayPlain(unit, count, iq);
}
// This flavour works in fftBuffer, sets the overload flag and advances the counts.
uint32_t FftUnit_PutInDisplayFFT_Cute(FFT_UNIT *unit, int32_t count, const double *iq) {
    return DisplayThroughCpx(unit, count, iq);
}
uint8_t FftUnit_GetScreenIntegerFFTDataMaxHeight(FFT_UNIT *unit, int32_t maxHeight, int32_t plotWidth,
                                                 int32_t startFreq, int32_t stopFreq, int32_t *outY, double *outdB,
                                                 double maxdB, double mindB) {
    return Screen(unit, maxHeight, plotWidth, startFreq, stopFreq, outY, outdB, maxdB, mindB);
}
void FftUnit_FwdFFT(FFT_UNIT *unit, double *a) { FwdFFT(unit, a); }
void FftUnit_RevFFT(FFT_UNIT *unit, double *a) { RevFFT(unit, a); }
void FftUnit_CpxFFT(FFT_UNIT *unit, int32_t n, double *a, double *w) {
    // Checked here because CpxFFT dereferences the unit and its lock without testing them.
    if (unit == nullptr || a == nullptr || w == nullptr) return;
    CpxFFT(unit, n, a, w);
}
void FftUnit_rftfsub(FFT_UNIT *unit, int32_t n, double *a, int32_t nc, double *c) {
    RealPostProcess(unit, n, a, nc, c);
}

// These plain functions use no unit and take no lock; the caller owns the arrays and must size
// them for the lengths passed.
void makewt(int32_t nw, int32_t *ip, double *w) {
    if (ip && w) tarvik::dsp::MakeTwiddles(nw, ip, w);
}
void makect(int32_t nc, int32_t *ip, double *c) {
    if (ip && c) tarvik::dsp::MakeCosTable(nc, ip, c);
}
// Only the data pointer is tested; ip is handed on as given.
void bitrv2(int32_t n, int32_t *ip, double *a) {
    if (a) tarvik::dsp::BitReverse(n, ip, a);
}
void bitrv2conj(int32_t n, int32_t *ip, double *a) {
    if (a) tarvik::dsp::BitReverse(n, ip, a, true);
}
void cft1st(int32_t n, double *a, double *w) {
    if (a && w) tarvik::dsp::FirstStage(n, a, w);
}
void cftmdl(int32_t n, int32_t l, double *a, double *w) {
    if (a && w) tarvik::dsp::MiddleStage(n, l, a, w);
}
void cftfsub(int32_t n, double *a, double *w) {
    if (a && w) tarvik::dsp::ForwardButterflies(n, a, w);
}
void cftbsub(int32_t n, double *a, double *w) {
    if (a && w) tarvik::dsp::BackwardButterflies(n, a, w);
}
void FftUnit_cftbsub(int32_t n, double *a, double *w) { cftbsub(n, a, w); }

// ---- single-precision unit ------------------------------------------------------

FFT_UNIT_SINGLE *FftUnit_Single_Init(void) { return InitUnit<FFT_UNIT_SINGLE>(); }
void FftUnit_Single_SetFFTParamsSize(FFT_UNIT_SINGLE *unit, uint32_t size, int32_t invert, float maxInputdB,
                                     float sampleRate) {
    // The size arrives unsigned, so an int of -1 becomes 4294967295; SetParams refuses it and
    // leaves the unit unchanged.
    SetParams(unit, static_cast<int64_t>(size), invert, maxInputdB, sampleRate);
}
void FftUnit_Single_SetFFTAve(FFT_UNIT_SINGLE *unit, int32_t ave) { SetAve(unit, ave); }
void FftUnit_Single_ResetFFT(FFT_UNIT_SINGLE *unit) { Reset(unit); }
void FftUnit_Single_Set_Window(FFT_UNIT_SINGLE *unit, int32_t windowType) { SetWindow(unit, windowType); }
void FftUnit_Single_FreeMemory(FFT_UNIT_SINGLE *unit) { FreeMemory(unit); }
void FftUnit_Single_Destroy(FFT_UNIT_SINGLE *unit) { Destroy(unit); }
// The single unit has one display path, the one that counts transforms and reports overload.
uint32_t FftUnit_Single_PutInDisplayFFT(FFT_UNIT_SINGLE *unit, int32_t count, const float *iq) {
    return DisplayThroughCpx(unit, count, iq);
}
uint8_t FftUnit_Single_GetScreenIntegerFFTDataMaxHeight(FFT_UNIT_SINGLE *unit, int32_t maxHeight, int32_t plotWidth,
                                                        int32_t startFreq, int32_t stopFreq, int32_t *outY,
                                                        float *outdB, float maxdB, float mindB) {
    return Screen(unit, maxHeight, plotWidth, startFreq, stopFreq, outY, outdB, maxdB, mindB);
}
void FftUnit_Single_FwdFFT(FFT_UNIT_SINGLE *unit, float *a) { FwdFFT(unit, a); }
void FftUnit_Single_RevFFT(FFT_UNIT_SINGLE *unit, float *a) { RevFFT(unit, a); }
void FftUnit_Single_CpxFFT(FFT_UNIT_SINGLE *unit, int32_t n, float *a, float *w) {
    if (unit == nullptr || a == nullptr || w == nullptr) return;
    CpxFFT(unit, n, a, w);
}
void FftUnit_Single_rftfsub(FFT_UNIT_SINGLE *unit, int32_t n, float *a, int32_t nc, float *c) {
    RealPostProcess(unit, n, a, nc, c);
}

// The float helpers mirror the double ones through the same templates, with the same null checks.
void makewt_Single(int32_t nw, int32_t *ip, float *w) {
    if (ip && w) tarvik::dsp::MakeTwiddles(nw, ip, w);
}
void makect_Single(int32_t nc, int32_t *ip, float *c) {
    if (ip && c) tarvik::dsp::MakeCosTable(nc, ip, c);
}
void bitrv2_Single(int32_t n, int32_t *ip, float *a) {
    if (a) tarvik::dsp::BitReverse(n, ip, a);
}
void bitrv2conj_Single(int32_t n, int32_t *ip, float *a) {
    if (a) tarvik::dsp::BitReverse(n, ip, a, true);
}
void cft1st_Single(int32_t n, float *a, float *w) {
    if (a && w) tarvik::dsp::FirstStage(n, a, w);
}
void cftmdl_Single(int32_t n, int32_t l, float *a, float *w) {
    if (a && w) tarvik::dsp::MiddleStage(n, l, a, w);
}
void cftfsub_Single(int32_t n, float *a, float *w) {
    if (a && w) tarvik::dsp::ForwardButterflies(n, a, w);
}
void cftbsub_Single(int32_t n, float *a, float *w) {
    if (a && w) tarvik::dsp::BackwardButterflies(n, a, w);
}
void FftUnit_Single_cftbsub(int32_t n, float *a, float *w) { cftbsub_Single(n, a, w); }
