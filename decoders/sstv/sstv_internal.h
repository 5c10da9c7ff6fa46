// Internal interface of the SSTV family: the mode table, the receiver's state and
// stores, the renderer and the transmitter, shared by the family's files and tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "tarvik_sstv.h"

namespace sstv {

// Dot product of n floats in four-lane vectors (SSE2 on any x86-64).
typedef float V4 __attribute__((vector_size(16)));
inline float Dot(const float *a, const float *b, int n) {
    V4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        V4 a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy(&a0, a + i, 16), std::memcpy(&b0, b + i, 16);
        std::memcpy(&a1, a + i + 4, 16), std::memcpy(&b1, b + i + 4, 16);
        std::memcpy(&a2, a + i + 8, 16), std::memcpy(&b2, b + i + 8, 16);
        std::memcpy(&a3, a + i + 12, 16), std::memcpy(&b3, b + i + 12, 16);
        s0 += a0 * b0, s1 += a1 * b1, s2 += a2 * b2, s3 += a3 * b3;
    }
    for (; i + 4 <= n; i += 4) {
        V4 a0, b0;
        std::memcpy(&a0, a + i, 16), std::memcpy(&b0, b + i, 16);
        s0 += a0 * b0;
    }
    const V4 t = (s0 + s1) + (s2 + s3);
    float r = (t[0] + t[1]) + (t[2] + t[3]);
    for (; i < n; ++i) r += a[i] * b[i];
    return r;
}

constexpr double kRate = 44100.0;
constexpr int kMaxModes = 1024;
constexpr int kStoreSize = 50010000;    // picture samples the stores hold
constexpr int kStoreLast = 49999999;    // the index stops advancing here
constexpr int kDefaultWidth = 1024;     // the default receive bitmap and the area a start clears
constexpr int kDefaultHeight = 768;
constexpr int kMaxTxSide = 1024;        // transmit bitmap rows and columns read

struct Mode {
    uint32_t visCode;
    char name[256];
    uint32_t colourScheme;
    uint32_t numLines;
    uint32_t width;
    double lineTime;      // ms; half the sync period for the line-pair schemes 5, 7, 9, 11
    double reservedTime;  // ms
    double pixelTime;     // ms
    uint32_t dontDecode;
    double modeSync;      // ms
    double modeOffset;    // ms
    double noiseMerit;
};

// The table; records are appended only, so pointers and indices stay valid.
int ModeCount();
const Mode *ModeAt(int index);  // null outside the table
int FindMode(int32_t code);     // index by lookup key, -1
int LookupKey(int32_t code);
void EnsureModes();             // the built-in modes, once

// True for Martin 3/4 and Scottie 3/4, which send every second row.
bool HalfRows(uint32_t visCode);
// Rows of a mode actually sent (and received).
int SentRows(const Mode &m);
// True for the schemes whose sync comes once per row pair (PD and MP).
inline bool PairSync(uint32_t scheme) { return scheme == 9 || scheme == 11; }

// A lent bitmap: origin, row and pixel strides, and the area the library may write.
struct Bitmap {
    uint8_t *data = nullptr;
    uint32_t bytesPerRow = 0;
    uint32_t bytesPerPixel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    void Put(uint32_t x, uint32_t y, int r, int g, int b) const;
};

// The picture stores: one frequency (Hz) and one sync power per sample at 44100 Hz.
// Reserved on first use; pages the receiver never reached cost nothing.
struct Stores {
    uint16_t *freq = nullptr;
    float *sync = nullptr;
    int index = 0;      // next sample to store
    int highWater = 0;  // entries that may be non-zero (what a new picture clears)
    bool Ensure();
    void Clear();
};

// Rendering parameters taken together so that a redraw reads one consistent set.
// Rows rowFrom..rowTo-1 only (a row pair is drawn whole); returns the mode index or -1.
int Render(const Stores &stores, const Bitmap &bitmap, int32_t visCode, double skew, double offset, bool greyscale,
           int rowFrom = 0, int rowTo = 1 << 30);
double FigureOfMerit(const Bitmap &bitmap, int kind, int threshold, int width, int rows, double noiseMerit);
void FillBlack(const Bitmap &bitmap);

// Noise of a drawn picture (levels, r.m.s.), and its smoothing (non-local means: search
// window and patch half-sizes in pixels, the weight's scale and the distance ignored,
// both in units of the noise).
double PictureNoise(const Bitmap &bitmap, int width, int rows);
struct DenoiseSettings {
    int searchX = 3, searchY = 3, patchX = 2, patchY = 1;
    double strength = 1.0, floor = 2.0;
};
void DenoisePicture(const Bitmap &bitmap, int width, int rows, double sigma, const DenoiseSettings &settings);
// Below this signal-to-noise ratio (dB in 3 kHz, the picture's mean) a whole picture
// drawn is smoothed.
constexpr double kDenoiseBelowDb = 15.0;
// Smooths the drawn picture of a mode received at snrDb when that is weak and the
// picture's measured noise is more than a level or two.
void DenoiseWeakPicture(const Bitmap &bitmap, const Mode &mode, double snrDb);

// Sync autocorrelation and the skew and offset measurement over the stores.
double SyncCorrelation(const Stores &stores, double *work, int step, int maxLines, uint32_t *peak, double lineTime);
struct SyncResult {
    double skew = 1.0;
    double lineTime = 0;
    double offset = 0;  // ms
};
// The line period of the picture (skew = period / nominal), and with wantOffset the
// position of its sync pulses.
SyncResult MeasureSync(const Stores &stores, double *work, int modeIndex, bool wantOffset);
double MeasureOffset(const Stores &stores, int modeIndex, double lineTime);
// Nominal sync-to-sync period of a mode in ms.
double SyncPeriod(const Mode &m);

// Transmit segments of one mode: the whole picture as (frequency Hz, duration ms) in
// order, from a picture reader. Used by the transmitter and to check line periods.
struct Picture {
    const uint8_t *data = nullptr;
    uint32_t bytesPerRow = 0;
    uint32_t bytesPerPixel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    void Get(uint32_t x, uint32_t y, double &r, double &g, double &b) const;
};
using SegmentSink = void (*)(void *context, double frequency, double ms);
void PictureSegments(const Mode &m, const Picture &pic, SegmentSink sink, void *context);
// P-mode sync and porch (ms) by code.
void PasokonTiming(uint32_t visCode, double &sync, double &porch);

// Fills the tone generators' cosine table once.
void EnsureCosineTable();

// The receiver's current code, which is also the mode the transmitter sends.
int32_t CurrentVisCode();
void SetTransmitPicture(const Picture &pic);

// Total duration (ms) of the VIS header(s) and of the picture of a mode.
double VisDuration(const Mode &m);
double PictureDuration(const Mode &m);

}  // namespace sstv

namespace sstv {

// The receiver: settings the host writes at any time, and the signal state that only
// the processing side (the thread or a synchronous caller, one at a time under lock)
// touches.
struct Receiver {
    // ---- settings and results shared with the host
    std::atomic<int> state{0};
    std::atomic<int> visCode{-1};
    std::atomic<int> modeIndex{-1};
    std::atomic<double> skew{1.0};
    std::atomic<double> offset{-1.8};
    // 1500: white noise reaches deviation sums of 1700..2000 about every ten seconds,
    // a header at -6 dB SNR (3 kHz) reads 600..1500.
    std::atomic<int> requiredThreshold{1500};
    std::atomic<int> fomThreshold{128};
    std::atomic<double> partialLimit{0.15};
    std::atomic<double> percentCheck{0.2};
    std::atomic<int> autoMode{1}, autoReceive{1}, doDecoding{1}, adaptive{0};
    std::atomic<int> autoSkewOn{0}, autoOffsetOn{0}, greyscale{0};
    std::atomic<double> autoSkewValue{1.0}, autoOffsetValue{0.0}, avtCalcSkew{1.0};
    std::atomic<double> usedFreqOffset{0.0};
    std::atomic<int> minDetectedStdDev{0}, minDisplayStd{9999};
    std::atomic<double> numLinesReceived{0}, figureOfMerit{0};
    std::atomic<double> pictureSnrDb{40.0};  // the picture's mean measured ratio, dB in 3 kHz
    std::atomic<int> startNewImage{0};
    std::atomic<int> pictures{0};  // pictures started since load

    // ---- processing side (under lock)
    std::recursive_mutex lock;
    Stores stores;
    Bitmap bitmap;
    uint8_t *ownBitmap = nullptr;
    double *autoCorr = nullptr;  // 200,000 entries, on first use
    bool fullRedraw = true;
    int drawnUpTo = 0;           // store index of the last redraw
};
Receiver &Rx();

// One-time set-up of the receiver (mode table, default bitmap, filter tables).
void InitOnce();
// Filters, VIS search and state 0 (caller holds the lock).
void ResetLocked();
// The sample processor: n samples at 44100 Hz, redrawing after the block (caller
// holds the lock). Blocks of any length are taken in passes of 20,000 samples.
// Returns the samples taken: processing stops when the picture is finished or
// abandoned (states 5 and 6), and the rest waits until the host re-arms.
int ProcessLocked(const double *x, int n);
// Redraws the whole picture with the current settings (caller holds the lock).
int RedrawLocked();
// Draws the whole picture of a mode with these settings, smoothed when it was weak
// (caller holds the lock); the mode index or -1.
int RenderWholeLocked(int32_t visCode, double skew, double offset);

}  // namespace sstv
