// The NDB view: zero-padded spectra of IQ blocks on the display unit, one bitmap
// row of the bins around a beacon, and a keying signal from the beacon's bin.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "sdr/iq_format.h"
#include "sdr/sdr_internal.h"
#include "tarvik_frame.h"
#include "tarvik_sdr.h"

using namespace tarvik::sdr;

namespace {

// Holds the one view state, reached through N(), that the three exported functions share under its
// lock. SetNbbBitmap stores the caller's bitmap and level range, ProcessNdbIqData transforms a
// block and draws a row, and ProcessDecodeNdbIqData feeds one bin into a running history. Both
// processing calls go through Spectrum, which overwrites block and dB, so the lock is held until
// their results are read. The bitmap is needed only for drawing; levels are returned without it.
struct Ndb {
    std::mutex lock;
    uint8_t *bitmap = nullptr;
    int64_t bytesPerRow = 0;
    int bytesPerPixel = 4;
    int width = 0, height = 0;
    double minDB = -130, maxDB = 0;
    std::vector<double> block;  // fftSize complex pairs
    std::vector<double> dB;     // dB of each bin, lowest frequency first
    std::vector<double> keying;  // last 1000 beacon-bin values
    int keyIndex = 0;
    double keySum = 0;
};
Ndb &N() {
    static Ndb n;
    return n;
}

constexpr int kHistory = 1000;
// Half the history, so the reported value sits mid-window, with about as many later as earlier
// values in the mean.
constexpr int kLag = 500;

// Zero-padded, centred spectrum of count samples; dB of every bin in n.dB, read
// straight from the unit's spectrum (a screen conversion onto fftSize pixels would
// map the span's fftSize - 1 bin steps onto fftSize pixels and shift the bins).
bool Spectrum(Ndb &n, SpectrumView &v, int count, const uint8_t *bytes, int bits) {
    const int size = v.fftSize();
    if (bytes == nullptr || count < 1 || count > size || ComponentBytes(bits) == 0) return false;
    try {
        // Zeroes the whole buffer each time, so samples of an earlier, longer block can't remain
        // in the padding.
        n.block.assign(2 * static_cast<size_t>(size), 0.0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // With 1024 points and 1000 samples, 12 zero pairs go before the block and 12 after.
    const int first = (size - count) / 2;
    ConvertIq(bytes, static_cast<size_t>(count), bits, n.block.data() + 2 * static_cast<size_t>(first));
    v.Transform(n.block.data(), size);
    try {
        n.dB.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        return false;
    }
    const double *bels = v.unit()->powerSpectrum;
    // Only NaN differs from itself. It becomes -220 dB here, because a single NaN added to keySum
    // would never leave it.
    for (int m = 0; m < size; ++m) n.dB[m] = bels[m] == bels[m] ? 10.0 * bels[m] : -220.0;
    return true;
}

}  // namespace

extern "C" {

int32_t SetNbbBitmap(uint8_t *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, int32_t width, int32_t height,
                     uint32_t bandwidthHz, int32_t mindB, int32_t maxdB) {
    MakeDefaultColorsIfNeeded();
    my_syslog("SetNbbBitmap address %p  bytesRow %u  bytesPixel %u   %d   %d    %d %d", static_cast<void *>(address),
              bytesPerRow, bytesPerPixel, width, height, mindB, maxdB);
    Ndb &n = N();
    std::lock_guard<std::mutex> hold(n.lock);
    // The fill below writes four bytes per pixel, hence the minimum; the 64-bit product can't wrap
    // before it is compared.
    if (address == nullptr || width < 1 || height < 1 || bytesPerPixel < 4 || bytesPerPixel > 64 ||
        bytesPerRow < static_cast<uint64_t>(width) * bytesPerPixel) {
        my_syslog("SetNbbBitmap refused: bad geometry");
        // Forgets the previous bitmap too, so nothing is drawn until a later call succeeds.
        n.bitmap = nullptr;
        return -1;
    }
    double lo = mindB, hi = maxdB;
    SaneLevels(lo, hi);
    my_syslog("ndbBandwidth %g    ndbMinDB %g     ndbMaxDB %g", static_cast<double>(bandwidthHz), lo, hi);
    // Only the pointer is kept, so the caller's memory must stay valid while rows may be drawn
    // into it.
    n.bitmap = address, n.bytesPerRow = bytesPerRow, n.bytesPerPixel = static_cast<int>(bytesPerPixel);
    n.width = width, n.height = height, n.minDB = lo, n.maxDB = hi;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t *p = address + y * n.bytesPerRow + static_cast<int64_t>(x) * n.bytesPerPixel;
            p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
        }
    return 0;
}

double ProcessNdbIqData(int32_t count, const uint8_t *bytes, int32_t row, int32_t bits, int32_t centreHz,
                        double *spectrumOut, double beaconKHz) {
    Ndb &n = N();
    std::lock_guard<std::mutex> hold(n.lock);
    double result = -999.0;
    WithDisplay([&](SpectrumView &v) {
        const int size = v.fftSize();
        const double rate = v.rate();
        if (!std::isfinite(beaconKHz)) return;
        const double freq = std::trunc(beaconKHz * 1000);
        const double binWidth = rate / size;
        const double firstBinHz = centreHz - static_cast<int>(rate / 2);
        // Rounds to the nearest bin: at 48000 Hz, 1024 points and a 400000 Hz centre, a 389 kHz
        // beacon lies 13000 Hz above the first bin, or 277.33 widths, so bin 277.
        const double b = std::floor((freq - firstBinHz) / binWidth + 0.5);
        my_syslog("centerFreq %d freq %.0f fftSize %d sampleRate %.0f ndbWidth %d", centreHz, freq, size, rate, n.width);
        // Tested before the cast, since a far-off beacon could exceed the range of int.
        if (!(b >= 0 && b < size)) {
            my_syslog("ProcessNdbIqData refused: beacon %.0f Hz outside the spectrum", freq);
            return;
        }
        const int bin = static_cast<int>(b);
        // Centres the beacon but stops at the edges: with 1024 bins and width 200, bin 277 starts
        // at 177 and bin 1000 at 824. The inner max keeps the clamp limits in order when the
        // bitmap is wider than the spectrum.
        const int startBin = std::clamp(bin - n.width / 2, 0, std::max(0, size - n.width));
        my_syslog("binWidth %g firstBinHz %g bin %d binFreq %g startBin %d", binWidth, firstBinHz, bin,
                  bin * binWidth + firstBinHz, startBin);
        if (!Spectrum(n, v, count, bytes, bits)) {
            my_syslog("ProcessNdbIqData refused: count %d (1..%d) or width %d", count, size, bits);
            return;
        }
        const double *dB = n.dB.data();
        if (spectrumOut != nullptr) std::copy(dB, dB + size, spectrumOut);
        result = dB[bin];
        if (n.bitmap == nullptr || row < 0 || row >= n.height) {
            if (n.bitmap != nullptr) my_syslog("ProcessNdbIqData: row %d outside the bitmap, not drawn", row);
            return;
        }
        const bool color = DrawInColor();
        const int shown = std::min(n.width, size - startBin);
        for (int x = 0; x < shown; ++x)
            PutWaterfallPixel(n.bitmap, n.bytesPerRow, n.bytesPerPixel, x, row,
                              LevelOf(dB[startBin + x], n.minDB, n.maxDB), color);
    });
    return result;
}

double ProcessDecodeNdbIqData(int32_t count, const uint8_t *bytes, int32_t, int32_t bits, int32_t, int32_t bin) {
    Ndb &n = N();
    std::lock_guard<std::mutex> hold(n.lock);
    double result = -999.0;
    WithDisplay([&](SpectrumView &v) {
        if (bin < 0 || bin >= v.fftSize()) return;
        // The zeroed slots must agree with a keySum of 0, as the update below only adjusts the
        // sum.
        if (n.keying.empty()) {
            try {
                n.keying.assign(kHistory, 0.0);
            } catch (const std::bad_alloc &) {
                return;
            }
            n.keyIndex = 0, n.keySum = 0;
        }
        if (!Spectrum(n, v, count, bytes, bits)) return;
        const double value = n.dB[bin];
        // Swaps the oldest value for the new one in the sum, so it must run before the slot is
        // overwritten.
        n.keySum += value - n.keying[n.keyIndex];
        n.keying[n.keyIndex] = value;
        n.keyIndex = (n.keyIndex + 1) % kHistory;
        // After a write to slot 700, keyIndex is 701 and slot 201 is read, written 499 accepted
        // blocks earlier. A positive result means that block was above the mean; slots not yet
        // filled count as 0 dB.
        result = n.keying[(n.keyIndex + kLag) % kHistory] - n.keySum / kHistory;
    });
    return result;
}

}  // extern "C"
