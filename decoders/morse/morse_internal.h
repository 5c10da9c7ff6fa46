// Inside the Morse front end: the AGC, band-pass, slice correlator and denoiser as
// one record, so that tests and benchmarks can run their own beside the module's.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace morse {

constexpr int kRate = 44100;
constexpr int kMaxCorrLen = 5000;
constexpr int kMaxOrder = 255;
constexpr int kCoeffs = 1024;
constexpr int kHistory = 512;
constexpr int kWorkSamples = 50000;   // filtered samples per chunk at most
constexpr int kWorkSlices = 1000;     // denoised slices per chunk at most
constexpr int kSliceSamples = 441;    // 10 ms

class FrontEnd {
public:
    FrontEnd();
    // The filter of order N between f1 and f2 (fractions of the rate) and the 10 ms
    // correlator at their centre; see SetMorseFilter.
    double SetFilter(int order, int reset, double f1, double f2);
    // Correlator length (1..5000) and frequency; false when refused.
    bool SetCorrelator(int length, double frequency);
    void BuildCorrelator();
    void SetLambda(double lambda) { lambda_ = lambda > 0 ? lambda : 0.0; }

    // Runs n samples through; calls emit(raw, denoised) for each slice, in order.
    // Returns the slices made.
    int Process(const int16_t *x, int n, const std::function<void(double, double)> &emit);
    // Whole blocks of the correlator's length: powers into out; returns the count.
    int Correlate(const double *in, double *out, int count) const;

    int CorrLen() const { return corrLen_; }
    double FreqMark() const { return freqMark_; }
    double Gain() const { return gain_; }
    int Order() const { return order_; }
    double Lambda() const { return lambda_; }
    double AgcLevel() const { return agc_; }

private:
    int Filter(const int16_t *x, int n, double *out);

    int order_ = 0;
    std::vector<double> coeffX_, coeffY_;   // 2N+1 and 2N used
    double gain_ = 1.0;
    std::vector<double> xv_, yv_;           // doubled rings of the last 2N+1 inputs, 2N outputs
    int xAt_ = 0, yAt_ = 0;
    double agc_ = 10000.0;
    double freqMark_ = 0;
    int corrLen_ = 0;
    std::vector<double> corrI_, corrQ_;
    double lambda_ = 70.0;
    std::vector<double> filtered_, power_, denoised_;
};

// Total-variation denoising of n values (Condat's direct algorithm).
void Tv1d(const double *in, double *out, int n, double lambda);

}  // namespace morse

namespace faxmorse {
struct Worker;
}
namespace morse {
// For tests: the Morse worker of the shared thread; the module's front end reset (and
// its output buffers made, as the thread's creation makes them); the front end.
const faxmorse::Worker &MorseWorkerForTesting();
void ResetMorseForTesting();
FrontEnd &FrontEndForTesting();
}  // namespace morse
