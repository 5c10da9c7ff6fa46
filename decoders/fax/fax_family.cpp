// The facsimile decoder's state, its line step on the shared thread and its exported
// functions.
//
// The thread's work on a line (demodulate, store, classify, start or stop) and the
// host's changes to the stream and bitmap (clear, start, delete lines, draw) take one
// lock, once per line or call; settings are single atomic words.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "decoders/fax/fax_internal.h"
#include "decoders/fax/fax_thread.h"
#include "frame/clock.h"
#include "tarvik_fax.h"
#include "tarvik_frame.h"

namespace {

using namespace fax;

// ---- settings (host writes, thread reads) -------------------------------------------
std::atomic<int> gLpm{120};
std::atomic<int> faxType{kTwoLevel};
std::atomic<int> faxInv{0};
std::atomic<int> faxAutoMode{0};
std::atomic<int> faxFreeRun{0};
// Stream bytes advanced per bitmap pixel when drawing. At 1.001 a row starts 1811.81 bytes after
// the one before instead of 1810, so a drift of 1.81 pixels per line is straightened.
std::atomic<double> faxSlant{1.0};
std::atomic<int> faxOffset{0};
std::atomic<int> faxIqFilterLength{24};
std::atomic<double> faxDemodFilterCoeff{0.03};
std::atomic<int> aptSatelliteSampleDelay{0};

// A null address means that no bitmap is set. DrawStream and ClearBitmap then return without
// drawing, and the stream goes on filling.
struct Bitmap {
    uint8_t *address = nullptr;
    int bytesPerRow = 0, bytesPerPixel = 4;
};

// ---- picture state (under gState) ------------------------------------------------------
std::mutex gState;
uint8_t *pixelsBuffer = nullptr;  // the host's stream, or W().ownStream

// Next stream byte the line writer fills, and the end of what Draw shows. It stops at kStreamBytes
// - 1, so it stays a valid index once the stream is full.
int pixelsBufferIndex = 0;
int lineCount = 0;
Bitmap gBitmap;
bool faxReceiving = false;
char faxMsg[256] = "";
// The two counts hold how many lines in a row repeated the sync of the line before. Any line that
// does not repeat a start or stop tone sets both back to 0.
int startSyncCount = 0, stopSyncCount = 0, lastSyncType = 0;
int64_t faxStartTime = 0;
// This and startTimeForSavedFax are one-value mailboxes to the host: 0 means nothing is waiting,
// and the host's read empties them. They are atomic so that the host can poll without gState.
std::atomic<int64_t> faxStartTimeForHost{0};
std::atomic<int64_t> startTimeForSavedFax{0};
ToneTracker gTones;
// Made on first use and kept (the thread may still run while the process ends).
struct Work {
    LineDemod demod;
    PhasingFinder phasing;
    PictureAligner aligner;
    std::unique_ptr<uint8_t[]> ownStream;
};
Work &W() {
    static Work *w = new Work;
    return *w;
}
float faxPixelData[kLinePixels];
float faxRowData[kLinePixels];
int gAlignedEnd = 0;  // the stream up to here holds aligned rows, which the line writer leaves
int gLinesDecoded = 0, gLastTone = 0, gStartIoc = 0, gStartLine = -1, gStopLine = -1;

// Oscillator tables of InitTables.
double gOscCos[28], gOscSin[28];

// The stream, made on first need when the host lent none. Caller holds gState.
uint8_t *Stream() {
    if (pixelsBuffer == nullptr) {
        // A failed allocation leaves the pointer null instead of throwing, so users of Stream()
        // test the result. The next call tries again.
        W().ownStream.reset(new (std::nothrow) uint8_t[kStreamBytes]);
        if (W().ownStream) std::memset(W().ownStream.get(), 255, kStreamBytes);
        pixelsBuffer = W().ownStream.get();
    }
    return pixelsBuffer;
}

// Caller holds gState. Only the picture is reset: faxReceiving and the tone counts stay, so a
// clear during reception goes on from the top of the stream.
void ClearPicture() {
    pixelsBufferIndex = 0;
    lineCount = 0;
    if (uint8_t *s = Stream()) std::memset(s, 255, kStreamBytes);
    ClearBitmap(gBitmap.address, gBitmap.bytesPerRow, gBitmap.bytesPerPixel);
    // The finder's line numbers and the aligner's stream positions refer to the stream just
    // cleared, so both must start anew with it. The levels go back to nominal because the last
    // picture's phasing may have moved them.
    W().phasing.Reset();
    W().aligner.Reset();
    gAlignedEnd = 0;
    W().demod.SetLevels(kBlackHz, kWhiteHz);
}

// The aligned rows that are finished, into the stream. Caller holds gState.
void StoreAlignedRows(const DemodSettings &s, bool flush) {
    // The pointer is read directly rather than through Stream(), so that stopping before anything
    // was stored does not allocate a stream.
    uint8_t *stream = pixelsBuffer;
    if (stream == nullptr) return;
    for (int at = 0; W().aligner.Take(s, W().demod.BlackHz(), W().demod.WhiteHz(), flush, faxRowData, &at);) {
        // A row that would not fit whole inside the stream is dropped, but the loop goes on, so
        // that the rows after it are still taken from the aligner.
        if (at < 0 || at > kStreamBytes - kLinePixels) continue;
        for (int i = 0; i < kLinePixels; ++i) stream[at + i] = static_cast<uint8_t>(faxRowData[i] * 255.0f);
        gAlignedEnd = std::max(gAlignedEnd, at + kLinePixels);
    }
}

// Taken once per line, so one line is demodulated and aligned with the same values even if the
// host changes a setting meanwhile.
DemodSettings CurrentSettings() {
    DemodSettings s;
    s.type = faxType.load();
    s.invert = faxInv.load() != 0;
    s.iqLength = faxIqFilterLength.load();
    s.smoothing = faxDemodFilterCoeff.load();
    s.delay = aptSatelliteSampleDelay.load();
    return s;
}

// Caller holds gState. Reached from the third counted start tone and from DoFaxStart. The start
// time is kept twice: faxStartTime stays for the save at the stop tone, while the host's copy is
// emptied when read.
void StartPicture() {
    my_syslog("Start of Fax");
    faxReceiving = true;
    ClearPicture();
    faxStartTime = WallClockSeconds();
    faxStartTimeForHost.store(faxStartTime);
    stopSyncCount = 0;
    gStartLine = gLinesDecoded;
}

// Caller holds gState. Offset and slant are the host's settings, not the measured phasing; the
// host can read the measured values through TarvikGetFaxStatus.
void Draw() {
    DrawStream(pixelsBuffer, pixelsBufferIndex, gBitmap.address, gBitmap.bytesPerRow, gBitmap.bytesPerPixel,
               faxOffset.load(), faxSlant.load());
}

// One line of samples (the shared thread's fax pass).
void FaxLine(const int16_t *samples, int count) {
    std::lock_guard<std::mutex> g(gState);
    const DemodSettings s = CurrentSettings();
    W().demod.AllowNarrowest(faxReceiving);
    // Without a finished line nothing below runs, so the tone counts and the message keep their
    // state until the next decoded line.
    if (!W().demod.Process(samples, count, s, faxPixelData)) return;
    ++gLinesDecoded;
    const int lpm = ValidLpm(gLpm.load());
    // Only the storing depends on this condition. The tone classification further down runs on
    // every decoded line, which is how a start tone is noticed while idle.
    if (faxFreeRun.load() || faxReceiving) {
        if (uint8_t *stream = Stream()) {
            // Both values are taken before the line is stored: the finder numbers lines from 0,
            // and the aligner needs the byte at which this line begins.
            const int streamLine = lineCount, at = pixelsBufferIndex;
            for (int i = 0; i < kLinePixels; ++i) {
                // The index moves on even where an aligned row already lies, so the bytes are left
                // alone but line positions stay in step with the incoming lines.
                if (pixelsBufferIndex >= gAlignedEnd) stream[pixelsBufferIndex] = static_cast<uint8_t>(faxPixelData[i] * 255.0f);
                if (pixelsBufferIndex < kStreamBytes - 1) ++pixelsBufferIndex;
            }
            lineCount = std::min(lineCount + 1, kMaxLines);
            // Line() may fit the phasing again and change the line count. Comparing with the count
            // from before passes new levels to the demodulator only when that count has changed.
            const int before = W().phasing.Result().lines;
            W().phasing.Line(faxPixelData, streamLine, s.type == kApt ? nullptr : W().demod.PixelLag());
            // The picture after the phasing drawn with the phasing's own black and white
            // (a receiver tuned off by some hertz, a sender's own deviation).
            const PhasingResult &p = W().phasing.Result();
            if (p.lines > 0 && p.lines != before) W().demod.SetLevels(p.blackHz, p.whiteHz);
            // Once the phasing is known, the picture re-read on the sender's grid.
            if (s.type != kApt) {
                W().aligner.Line(W().demod, at);
                // The aligner is handed the current line before Begin, so the line that completes
                // the phasing is already known to it. The Active() test keeps a running alignment
                // from being started again.
                if (W().phasing.Done() && !W().aligner.Active()) W().aligner.Begin(p.offset, p.slant);
                StoreAlignedRows(s, false);
            }
        }
    }
    // The message lasts for one decoded line: it is emptied here and set again only while a tone
    // is repeating.
    faxMsg[0] = 0;
    // The second argument is pixels per second: 1810 pixels at 120 lines per minute give 3620.
    const int sync = gTones.Line(faxPixelData, kLinePixels * lpm / 60.0);
    gLastTone = sync;
    // The tracker returns 0 on a tone's first line and the tone from the second. The second fails
    // this test because lastSyncType is still 0, so lines three, four and five count 1, 2 and 3.
    if ((sync == kStart576 || sync == kStart288) && sync == lastSyncType) {
        std::strcpy(faxMsg, "Start of Fax");
        // The test is for exactly 3, so a tone that lasts longer counts on to 4, 5 and so forth
        // without clearing the picture again.
        if (++startSyncCount == 3 && faxAutoMode.load()) {
            gStartIoc = sync == kStart576 ? 576 : 288;
            StartPicture();
        }
    } else if (sync == kStop && sync == lastSyncType) {
        std::strcpy(faxMsg, "End of Fax");
        my_syslog("End of Fax %d %d", faxAutoMode.load(), stopSyncCount);
        // A stop tone can come without a start having been seen. The time is then taken now,
        // because a saved time of 0 would tell the host that nothing is ready.
        if (faxStartTime == 0) faxStartTime = WallClockSeconds();
        if (++stopSyncCount == 3 && faxAutoMode.load()) {
            faxReceiving = false;
            // The remaining aligned rows must be in the stream before the save time is posted
            // below, since that time tells the host that the picture is ready.
            StoreAlignedRows(s, true);
            my_syslog("SaveFaxFile %d", static_cast<int>(faxStartTime));
            startTimeForSavedFax.store(faxStartTime);
            faxStartTime = 0;
            gStopLine = gLinesDecoded;
        }
    } else {
        startSyncCount = 0;
        stopSyncCount = 0;
    }
    lastSyncType = sync;
}

int FaxSamplesPerPass() { return SamplesPerLine(gLpm.load()); }
void FaxRefresh() {
    std::lock_guard<std::mutex> g(gState);
    Draw();
}

const faxmorse::Worker kFaxWorker{"fax", FaxSamplesPerPass, FaxLine, FaxRefresh, 30, 200, 200, true};

}  // namespace

namespace fax {
// For tests: the worker the shared thread runs in facsimile mode, and a fresh decoder.
const faxmorse::Worker &FaxWorkerForTesting() { return kFaxWorker; }
// The tests' own stream keeps its old bytes; only the index, line count and aligned end return to
// 0. If no own stream exists yet, the pointer becomes null and Stream() makes one on need.
void ResetFaxForTesting() {
    std::lock_guard<std::mutex> g(gState);
    pixelsBuffer = W().ownStream.get();  // a stream a test lent is gone with the test
    gBitmap = Bitmap{};
    W().demod.Reset();
    gTones.Reset();
    W().phasing.Reset();
    W().aligner.Reset();
    gAlignedEnd = 0;
    pixelsBufferIndex = lineCount = 0;
    faxReceiving = false;
    faxMsg[0] = 0;
    startSyncCount = stopSyncCount = lastSyncType = 0;
    faxStartTime = 0;
    faxStartTimeForHost.store(0);
    startTimeForSavedFax.store(0);
    gLinesDecoded = gLastTone = gStartIoc = 0;
    gStartLine = gStopLine = -1;
    gLpm.store(120);
    faxType.store(kTwoLevel);
    faxInv.store(0);
    faxAutoMode.store(0);
    faxFreeRun.store(0);
    faxSlant.store(1.0);
    faxOffset.store(0);
    faxIqFilterLength.store(24);
    faxDemodFilterCoeff.store(0.03);
    aptSatelliteSampleDelay.store(0);
}
const uint8_t *FaxStreamForTesting() { return pixelsBuffer; }
void SetStreamIndexForTesting(int index, int lines) {
    std::lock_guard<std::mutex> g(gState);
    pixelsBufferIndex = std::clamp(index, 0, kStreamBytes - 1);
    lineCount = std::clamp(lines, 0, kMaxLines);
}
}  // namespace fax

// ---- exported ------------------------------------------------------------------------

int CreateFaxBackgroundThread(uint8_t *pixelBuffer) {
    {
        // The lock ends with this block because InitFaxStuff takes gState itself, and a std::mutex
        // must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(gState);
        // A lent buffer must hold kStreamBytes bytes, as clearing fills that whole length, and
        // must outlive its use here. Null keeps the stream already set, or lets Stream() make one.
        if (pixelBuffer != nullptr) pixelsBuffer = pixelBuffer;
        pixelsBufferIndex = 0;
    }
    InitFaxStuff();
    return faxmorse::Start(&kFaxWorker);
}

int InitFaxStuff(void) {
    std::lock_guard<std::mutex> g(gState);
    ClearPicture();
    if (uint8_t *s = Stream()) {
        // A black grid on the white stream: every hundredth row, and columns 0, 100 and so on to
        // 1700. It lies beyond pixelsBufferIndex, which is 0, so Draw does not show it.
        for (int row = 0; row < kBitmapRows; row += 100)
            std::memset(s + static_cast<size_t>(row) * kLinePixels, 0, kLinePixels);
        for (int row = 0; row < kBitmapRows; ++row)
            for (int col = 0; col < kLinePixels - 100; col += 100) s[static_cast<size_t>(row) * kLinePixels + col] = 0;
    }
    pixelsBufferIndex = 0;
    return 0;
}

int QuitFaxStuff(void) {
    faxmorse::Quit();
    return 0;
}

int SetFaxBitmap(uint8_t *address, int bytesPerRow, int bytesPerPixel) {
    my_syslog("SetFaxBitmap address %x  bytesRow %d  bytesPixel %d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)), bytesPerRow, bytesPerPixel);
    // Drawing writes 4 bytes per pixel and 1810 pixels per row, so at 4 bytes per pixel a row
    // needs at least 7240 bytes. The pixel size is tested first, which also keeps a zero out of
    // the division. A refused call leaves the earlier bitmap in place.
    if (address != nullptr && (bytesPerPixel < 4 || bytesPerRow / bytesPerPixel < kLinePixels)) return -1;
    std::lock_guard<std::mutex> g(gState);
    gBitmap = Bitmap{address, bytesPerRow, bytesPerPixel};
    return 0;
}

int SetLPM(int linesPerMinute) {
    gLpm.store(ValidLpm(linesPerMinute));
    return 0;
}

// Out-of-range values are replaced or clamped, not refused. Each setting is stored on its own, so
// a line decoded during the call may see some new values and some old ones.
int SetFaxSettings(int offset, int type, int invert, int autoMode, int freeRun, double slant) {
    faxType.store(type >= 0 && type <= 2 ? type : kTwoLevel);
    faxInv.store(invert);
    faxAutoMode.store(autoMode);
    faxFreeRun.store(freeRun);
    faxOffset.store(offset >= 0 ? offset : 0);
    // Only NaN differs from itself. It must be caught before std::clamp, whose comparisons are all
    // false for NaN and would let it through.
    if (!(slant == slant)) slant = 1.0;
    faxSlant.store(std::clamp(slant, 0.8, 1.2));
    return 0;
}

int SetFaxFilterValues(int iqFilterLength, double smoothing) {
    faxIqFilterLength.store(std::clamp(iqFilterLength, 1, kIqRing));
    if (!(smoothing == smoothing)) smoothing = 0.03;
    faxDemodFilterCoeff.store(std::clamp(smoothing, 0.0001, 1.0));
    return 0;
}

int SetAptSatelliteRange(double rangeKm) {
    if (!(rangeKm == rangeKm)) rangeKm = 0;
    const double r = std::clamp(rangeKm, 0.0, 5000.0);
    // The delay shrinks as the range grows, with the product rounded to the nearest whole: 0 km
    // gives 999, 1000 km gives 999 - 147 = 852, and the limit of 5000 km gives 264.
    const int delay = 999 - static_cast<int>(std::floor(r * 0.147 + 0.5));
    aptSatelliteSampleDelay.store(delay);
    return delay;
}

int DoFaxStart(void) {
    std::lock_guard<std::mutex> g(gState);
    StartPicture();
    return 0;
}

// Flushes the aligned rows as the stop tone does, but posts no save time; the host does that
// through SaveFaxFile. With free run set, lines are still stored afterwards.
int DoFaxStop(void) {
    std::lock_guard<std::mutex> g(gState);
    faxReceiving = false;
    StoreAlignedRows(CurrentSettings(), true);
    return 0;
}

int ClearFaxScreen(void) {
    std::lock_guard<std::mutex> g(gState);
    ClearPicture();
    return 0;
}
int ClearTheFaxScreen(void) { return ClearFaxScreen(); }

int UpdateFaxImage(void) {
    std::lock_guard<std::mutex> g(gState);
    Draw();
    return 0;
}

int FaxDeleteBeginningLines(int lines) {
    std::lock_guard<std::mutex> g(gState);
    uint8_t *s = pixelsBuffer;
    if (s == nullptr || lines <= 0) return 0;
    // Rounded up, so a partly filled last line counts as one. With the index at 4000, 3 lines are
    // stored; deleting 2 removes 3620 bytes and keeps 380, and deleting 5 is cut to 3 and keeps
    // none.
    const int stored = (pixelsBufferIndex + kLinePixels - 1) / kLinePixels;
    const int k = std::min(lines, stored);
    const int bytes = k * kLinePixels;
    const int keep = std::max(0, pixelsBufferIndex - bytes);
    // Source and destination may overlap, which memmove allows and memcpy does not. The freed tail
    // is then made white.
    std::memmove(s, s + bytes, static_cast<size_t>(keep));
    std::memset(s + keep, 255, static_cast<size_t>(kStreamBytes - keep));
    pixelsBufferIndex = keep;
    lineCount = std::max(0, lineCount - k);
    // The aligner's positions and the aligned end must move by the same number of bytes as the
    // stream, or later rows would land below their place.
    W().aligner.Shift(bytes);
    gAlignedEnd = std::max(0, gAlignedEnd - bytes);
    return 0;
}

// Writes no file: it posts the time that GetFaxSavedReadyTime hands out, as the stop tone does in
// automatic mode.
int SaveFaxFile(int64_t startTime) {
    my_syslog("SaveFaxFile %d", static_cast<int>(startTime));
    startTimeForSavedFax.store(startTime);
    return 0;
}

// No length is passed, so dst should have room for the 256 bytes of faxMsg. The result is the
// text's length, 0 when no tone is repeating.
int GetFaxMessage(char *dst) {
    if (dst == nullptr) return 0;
    std::lock_guard<std::mutex> g(gState);
    std::strcpy(dst, faxMsg);
    return static_cast<int>(std::strlen(dst));
}

int64_t GetFaxStartTime(int64_t *out) {
    // Reading and emptying are one atomic step, so a start posted by the thread at the same moment
    // is either returned now or kept for the next call.
    const int64_t t = faxStartTimeForHost.exchange(0);
    if (out) *out = t;
    return t;
}

int64_t GetFaxSavedReadyTime(int64_t *out) {
    const int64_t t = startTimeForSavedFax.exchange(0);
    if (out) *out = t;
    return t;
}

int GetFaxLineCount(void) {
    std::lock_guard<std::mutex> g(gState);
    return lineCount;
}

int GetFaxSpectrum(int points, int lowHz, int highHz, uint32_t bottomLevel, uint32_t topLevel, double *out) {
    return faxmorse::GetSpectrum(points, lowHz, highHz, static_cast<double>(topLevel), static_cast<double>(bottomLevel),
                                 out);
}

int TarvikGetFaxStatus(TarvikFaxStatus *out) {
    if (out == nullptr) return -1;
    std::lock_guard<std::mutex> g(gState);
    // While the aligner is active the stream lies on the sender's grid, so phasingSlant reads 1.0
    // and phasingOffset is the aligner's start. The finder's own measurements remain in
    // senderSlant and senderOffset.
    const PhasingResult &p = W().phasing.Result();
    const int lpm = ValidLpm(gLpm.load());
    *out = TarvikFaxStatus{.receiving = faxReceiving ? 1 : 0,
                           .lineCount = lineCount,
                           .pixelsIndex = pixelsBufferIndex,
                           .linesDecoded = gLinesDecoded,
                           .lastTone = gLastTone,
                           .startIoc = gStartIoc,
                           .startLine = gStartLine,
                           .stopLine = gStopLine,
                           .phasingLines = p.lines,
                           .phasingFirstLine = p.firstLine,
                           .phasingOffset = W().aligner.Active() ? W().aligner.Start() : p.offset,
                           .phasingSlant = W().aligner.Active() ? 1.0 : p.slant,
                           .linesPerMinute = lpm,
                           .samplesPerLine = SamplesPerLine(lpm),
                           .snrDb = W().demod.SnrDb(),
                           .lowPassHz = W().demod.LowPassHz(),
                           .blackHz = W().demod.BlackHz(),
                           .whiteHz = W().demod.WhiteHz(),
                           .aligned = W().aligner.Active() ? 1 : 0,
                           .senderSlant = p.slant,
                           .senderOffset = p.offset};
    return 0;
}

int FaxDecodeBlock(uint32_t count, const int16_t *samples, int, uint32_t sampleRate) {
    return faxmorse::HandInBlock(count, samples, sampleRate);
}

double StillDecodingFaxBlock(void) { return faxmorse::BlockProgress(); }

int StopFaxDecodeBlock(void) {
    faxmorse::DropBlock();
    return 0;
}

// Logs the 11 strongest of the lowest 500 bins of one 2048-point transform. Extra samples are
// ignored, and missing ones, or a null pointer, count as zeros. The lock guards the static work
// arrays.
int FaxToneDetection(int count, const int16_t *samples) {
    my_syslog("FaxToneDetection  %d %d", count, count);
    constexpr int kN = 2048;
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    static double w[kN], a[2 * kN];
    HannWindow(kN, w);
    const int n = samples == nullptr ? 0 : std::clamp(count, 0, kN);
    for (int i = 0; i < kN; ++i) {
        a[2 * i] = i < n ? samples[i] * w[i] : 0.0;
        a[2 * i + 1] = 0.0;
    }
    ComplexFft(a, kN, 1);
    struct Peak {
        int hz;
        double magnitude;
    };
    std::vector<Peak> peaks;
    // The bin spacing of 21.5332 Hz times 2048 points is 44100, so the printed frequencies hold
    // for samples at that rate. Bin 14, for example, prints as 301 Hz.
    for (int b = 0; b < 500; ++b)
        peaks.push_back({static_cast<int>(std::floor(b * 21.5332 + 0.5)), std::hypot(a[2 * b], a[2 * b + 1])});
    // Stable, so equal magnitudes stay in order of frequency; silence lists bins 0 to 10.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak &x, const Peak &y) { return x.magnitude > y.magnitude; });
    char line[512];
    int at = 0;
    for (int i = 0; i < 11; ++i)
        at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), "%5dhz=%10.0f  ", peaks[static_cast<size_t>(i)].hz,
                            peaks[static_cast<size_t>(i)].magnitude);
    my_syslog("%s", line);
    return 0;
}

int BuildNewWindowCoeffs(int64_t n, double *out) {
    // The caller's array must hold n doubles; n may be 1 up to 16777216.
    if (out == nullptr || n < 1 || n > (int64_t{1} << 24)) return -1;
    HannWindow(static_cast<int>(n), out);
    return 0;
}

void fft(double *data, int n, int sign) {
    // The size must be a power of two: 1024 & 1023 is 0, while 1000 & 999 is not. Otherwise the
    // data is left unchanged.
    if (data == nullptr || n < 2 || n > (1 << 24) || (n & (n - 1)) != 0) return;
    // The caller's array counts from one: data[0] is not touched, and value k has its real part in
    // data[2k + 1] and its imaginary part in data[2k + 2], so 2n + 1 doubles are needed.
    ComplexFft(data + 1, n, sign);
}

int InitTables(void) {
    for (int k = 0; k < 28; ++k) {
        gOscCos[k] = std::cos(2 * M_PI * k / 28);
        gOscSin[k] = std::sin(2 * M_PI * k / 28);
    }
    return 0;
}
