// Inside the facsimile decoder: the line demodulator, the tone classifier, the
// phasing finder and the drawing of the stream, each usable on its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace fax {

constexpr int kLinePixels = 1810;
constexpr int kStreamBytes = 10000000;
constexpr int kBitmapRows = 4000;
constexpr int kMaxLines = 3990;
constexpr int kRate = 44100;
constexpr int kDelayRing = 1000;
constexpr int kIqRing = 58;
constexpr int kShortestLine = 10050;  // shorter lines are not demodulated

// Samples of one line at this many lines per minute (60, 90, 120, 240; others 120).
int SamplesPerLine(int linesPerMinute);
int ValidLpm(int linesPerMinute);

enum FaxType { kGrey = 0, kTwoLevel = 1, kApt = 2 };

struct DemodSettings {
    int type = kTwoLevel;
    bool invert = false;
    int iqLength = 24;          // 1..58: the widest low-pass, 44,100 / length Hz (600..2400)
    double smoothing = 0.03;    // accepted for the host; the pixel spans do the averaging
    int delay = 0;              // 0..999 samples (APT range correction)
};

constexpr double kBlackHz = 1500, kWhiteHz = 2300;
constexpr int kLowPassTaps = 201;  // delay of the FM path: 100 samples
// The widest low-pass for a host's I/Q length.
double WidestLowPass(int iqLength);
// The frequency (Hz) of summed lag products (in-phase, quadrature) of the FM path.
double LagHz(double i, double q);

// fax_demod.cpp: one line of samples to 1810 pixel values in 0..1. Keeps the filters,
// oscillator and noise estimate across lines, as a continuous signal needs.
class LineDemod {
public:
    LineDemod();
    void Reset();
    // False when the line is too short (nothing written). `pixels` gets kLinePixels values.
    bool Process(const int16_t *samples, int count, const DemodSettings &s, float *pixels);
    // The frequencies drawn black and white (from the phasing lines); out of range or
    // too close together: the standard 1500 and 2300 Hz.
    void SetLevels(double blackHz, double whiteHz);
    double BlackHz() const { return black_; }
    double WhiteHz() const { return white_; }
    // The signal-to-noise ratio in 3 kHz the low-pass width follows (dB), and that width.
    double SnrDb() const { return snrDb_; }
    // Each pixel's frequency (Hz) in the last line (FM types).
    const float *PixelHz() const { return hz_; }
    // Each pixel's summed lag products (in-phase, quadrature pairs) in the last line (FM
    // types): their angle is the pixel's phase advance, and sums of them over
    // neighbouring pixels average the frequency before the angle is taken.
    const float *PixelLag() const { return lag_; }
    double LowPassHz() const { return cutoffHz_; }
    // While a picture is received the low-pass may narrow one step further (600 Hz),
    // which would lose the 675 Hz start tone but keeps the 450 Hz stop tone.
    void AllowNarrowest(bool allow) { narrowest_ = allow; }
    // The last line's running sums of lag products, one per filtered sample (every
    // second input sample; step j ends at sample first + 2j of the line), with the
    // noise's expected lag product per step to take off.
    struct LagSums {
        const double *i = nullptr, *q = nullptr;  // steps + 1 values, from 0
        int steps = 0, first = 0, samples = 0;
        double bias = 0;
    };
    LagSums Lags() const { return {cumI_.data(), cumQ_.data(), steps_, first_, lastSamples_, lagBias_}; }

private:
    void Discriminate(const DemodSettings &s, int n);
    void AptDetect(const DemodSettings &s, int n, float *pixels);

    std::array<int16_t, kDelayRing> delay_{};
    int delayWrite_ = 0;
    double bx_[9] = {}, by_[9] = {};  // APT band-pass history, newest last
    int osc_ = 0;
    std::vector<double> mixI_, mixQ_;  // mixer products: the last taps - 1 of the previous line, then this line
    double prevI_ = 0, prevQ_ = 0;     // the previous line's last filtered sample
    int first_ = 0, nextFirst_ = 0;    // the line's first filtered sample (0 or 1), and the next line's
    int steps_ = 0;                    // filtered samples of the line
    double lagBias_ = 0;               // the noise's expected lag product per step
    int lastSamples_ = 0;              // samples of the last line
    bool narrowest_ = false;
    double snrDb_ = 100;
    bool haveSnr_ = false;
    int width_ = 0;
    double cutoffHz_ = 0;
    double black_ = kBlackHz, white_ = kWhiteHz;
    double aptPrevX_ = 0, aptPrevY_ = 0, aptWhite_ = 50.0;
    std::vector<double> input_, values_, cumI_, cumQ_;
    float hz_[kLinePixels] = {};
    float lag_[2 * kLinePixels] = {};
};

// Re-reads the picture on the sender's own pixel grid once the phasing has measured it:
// sender line r, pixel c is the angle of the lag products summed over exactly its span
// of the signal (from the last lines' running sums), stored at stream position
// start + r x kLinePixels + c, so that the stream draws straight and sharp at slant 1.
// Under noise each pixel's lag products are summed with those of its neighbours (up to
// 9 x 13) whose first estimate (a median) is like its own: a chart's areas average
// without their edges being smeared. Rows come out a few lines late.
class PictureAligner {
public:
    void Reset();
    bool Active() const { return active_; }
    int Start() const { return start_; }
    // Each demodulated line as it is stored at stream position `at` (FM types).
    void Line(const LineDemod &demod, int at);
    // The phasing's offset (stream pixels) and slant: aligning starts with the first
    // picture line still in reach.
    void Begin(double offset, double slant);
    // The next finished row (false: none yet): its stream position and its pixel values
    // in 0..1 under the settings and levels. `flush`: the picture ended, rows are
    // finished with the lines there are.
    bool Take(const DemodSettings &s, double blackHz, double whiteHz, bool flush, float *pixels, int *at);
    // The stream moved by `bytes` (lines deleted at its start).
    void Shift(int bytes);

private:
    struct Pass {
        int at = 0;
        int first = 0, steps = 0;
        double stride = 0;
        std::vector<double> i, q;  // running sums from the picture's first line, one per step
    };
    struct Row {
        int index = 0;
        double snrDb = 0;
        std::vector<float> zi, zq, hz, pilot;  // pilot: the median of hz, made when needed
        int pilotSize = 0;
    };
    bool Sum(double x, double &i, double &q) const;  // running sums at stream position x
    void MakeRows();
    // The row of `index` among rows_, the nearest there is (rows_ is not empty).
    const Row &Near(int index) const;
    void Pilot(Row &row, int h, int v, double low, double high);
    std::vector<Pass> passes_;  // oldest first
    std::vector<Row> rows_;     // made, not yet taken, with the ones before them still needed
    bool active_ = false;
    double offset_ = 0, slant_ = 1;
    int start_ = 0, nextRow_ = 0, nextTake_ = 0;
    double snrDb_ = 100;
};

// fax_frame.cpp -----------------------------------------------------------------------

enum ToneClass { kNoTone = 0, kStart576 = 1, kStart288 = 2, kStop = 3 };

// Class of the strongest tone in the first 1024 pixel values of a line (pixelRate
// pixels per second): 300 Hz start (IOC 576), 675 Hz start (IOC 288), 450 Hz stop.
// `peak` gets the strongest magnitude (below 1.0 means no tone at all).
ToneClass ClassifyLine(const float *pixels, double pixelRate, double *peak = nullptr, double *peakHz = nullptr);

// A start or stop tone under noise: the power at each class's tone frequency over the
// whole line (the line's mean taken off, Hann window), against the median power of
// the spectrum beside it. `flat`: the median is at least a tenth of the mean, as for a line of
// noise (a picture's spectrum falls steeply and is never flat).
struct ToneLevels {
    double power[4] = {};  // by ToneClass; [0] unused
    double floor[4] = {};  // the median power of the bins 8 to 50 Hz from each tone
    double median = 0;
    double peak = 0;       // the strongest bin's power
    bool flat = false;
};
ToneLevels MeasureTones(const float *pixels, double pixelRate);

// The classifier with memory: a class counts only once it repeats on consecutive lines.
// A line the classifier finds no tone in still counts for a class when, over it and
// the line before, the tone stands far above a flat noise floor (the tones are sent for
// seconds, so two lines' power is a matched, longer look at them).
class ToneTracker {
public:
    int Line(const float *pixels, double pixelRate);
    void Reset() {
        remembered_ = 0;
        previous_ = ToneLevels{};
    }

private:
    int remembered_ = 0;
    ToneLevels previous_;
};

// Finds the phasing lines that follow a start tone (black with one white pulse of 5 %
// of the line, centred on the line start) and from their pulses the stream position
// of the first picture line and the slant that draws the picture straight.
struct PhasingResult {
    int lines = 0;           // phasing lines fitted (0: none found)
    int firstLine = 0;       // stream line of the first
    double offset = 0;       // stream position of the first picture line's start
    double slant = 1.0;      // stream pixels per drawn pixel
    double blackHz = 0, whiteHz = 0;  // the lines' black and their pulses' white (0: not measured)
};
class PhasingFinder {
public:
    void Reset();
    // One stored line: its pixel values, its line number in the stream and (optional)
    // each pixel's summed lag products (pairs), from which the black and white of the
    // phasing are measured.
    void Line(const float *pixels, int streamLine, const float *lag = nullptr);
    const PhasingResult &Result() const { return result_; }
    // The phasing ended: the result no longer changes.
    bool Done() const { return result_.lines > 0 && centres_.empty(); }
    // Centre of the white pulse of a phasing line (pixels, 0..1810), or -1.
    static double PulseCentre(const float *pixels);

private:
    // The line through the run's pulses; `refine`: its slope also from their correlation.
    void Fit(bool refine);
    // The summed box correlation of the pulse over the run's lines, centred at
    // a + b x (line - mid) pixels (span coordinates).
    double Score(double a, double b, double mid) const;
    // Where the pulse's mean profile over the run (lines read at a + b x line) has the
    // middle of its half-level crossings, relative to the fit (pixels).
    double ProfileCentre(const std::vector<bool> &use, double a, double b) const;
    std::vector<double> centres_;  // unwrapped pulse centres of the current run
    std::vector<int> lines_;
    std::vector<double> sums_;     // slots of kLinePixels + 1 running sums of a line's pixels
    std::vector<size_t> slots_;    // per line of the run: its slot
    size_t nextSlot_ = 0;
    double black_[2] = {}, white_[2] = {};  // of the run: lag products summed where it is black and white
    PhasingResult result_;
};

// Draws the stream into a 32-bit bitmap: row-major from `offset`, `slant` stream
// pixels per drawn pixel, stopping at `end` (the stream's write index). Rows beyond
// `rows` are not drawn. Returns the rows touched.
int DrawStream(const uint8_t *stream, int end, uint8_t *bitmap, int bytesPerRow, int bytesPerPixel, double offset,
               double slant, int rows = kBitmapRows);
void ClearBitmap(uint8_t *bitmap, int bytesPerRow, int bytesPerPixel, int rows = kBitmapRows);

// Fills w[0..n-1] with a Hann window.
void HannWindow(int n, double *w);
// In-place complex FFT of n points, interleaved from a[0], sign +1: e^(+i...).
void ComplexFft(double *a, int n, int sign);

// fax_family.cpp: for tests, the facsimile worker of the shared thread (run it with
// faxmorse::SetWorker and RunPass), a decoder back in its initial state, the stream.
}  // namespace fax
namespace faxmorse {
struct Worker;
}
namespace fax {
const faxmorse::Worker &FaxWorkerForTesting();
void ResetFaxForTesting();
const uint8_t *FaxStreamForTesting();
void SetStreamIndexForTesting(int index, int lines);

}  // namespace fax
