// The picture discriminator: the tone frequency of each sample of a picture, read so
// that weak signals keep their levels.
//
// The audio is mixed to complex baseband at 1900 Hz (the middle of the picture range)
// and low-passed; the frequency is the angle of the sum of lag-L products
// z[k + L/2] conj(z[k - L/2]) over a window of M samples centred on the sample. Summing
// products before taking the angle weights each sample by its strength, so that the
// moments where noise cancels the tone (the clicks of a plain discriminator) count for
// little; a longer lag divides the phase noise by more time. A strong signal is read
// with a wide filter, lag 1 and no window (the sharpest edges); as the measured
// signal-to-noise ratio falls, the filter narrows and the lag and window grow, in
// proportion to the mode's pixel time. Every setting has the same delay, so the
// picture stays in place when the setting changes.
#pragma once

#include <cstdint>

namespace sstv {

class PictureFm {
public:
    static constexpr int kProfiles = 4;
    // Builds the settings for a mode's pixel time (ms). False without a filter design.
    bool Configure(double pixelMs);
    void Reset();
    // One sample in; the frequency (Hz) of the sample Delay() samples earlier out.
    double Step(double x);
    // Samples between a sample in and its frequency out.
    static constexpr int Delay() { return kFirCentre + kMaxLag / 2 + kMaxHalfWindow; }
    // The signal-to-noise ratio measured over the last blocks (dB in 3 kHz) and the
    // setting it chose (0 the sharpest).
    double SnrDb() const { return snrDb_; }
    int Profile() const { return profile_; }
    // The mean of the measured ratios since the last reset (dB in 3 kHz; 40 before any).
    double MeanSnrDb() const { return snrBlocks_ > 0 ? snrSum_ / snrBlocks_ : 40.0; }
    // Forces a setting (0..kProfiles-1), or -1 to follow the measured ratio.
    void Force(int profile) { forced_ = profile; }

private:
    static constexpr int kFirLength = 125;  // the designer's longest filter
    static constexpr int kFirCentre = kFirLength / 2;
    static constexpr int kMaxLag = 64;
    static constexpr int kMaxHalfWindow = 160;
    static constexpr int kZRing = 512;   // what a change of setting reads again
    static constexpr int kWRing = 512;   // > 2 kMaxHalfWindow + 1
    static constexpr int kBlock = 4410;  // samples per ratio measurement

    struct Setting {
        float taps[kFirLength];  // centred in the array
        double cutoffHz;
        double noiseBandwidthHz;  // two-sided, of the complex filter
        int lag, halfWindow;
        int coarseLag;  // a shorter lag whose angle tells which turn the long one is on
    };
    void Choose(int profile);
    void MakeProducts(int64_t centre);
    void Resum(int64_t centre);

    Setting settings_[kProfiles] = {};
    int profile_ = 0, forced_ = -1;
    uint32_t phase_ = 0, step_ = 0;
    float histI_[2 * kFirLength] = {}, histQ_[2 * kFirLength] = {};
    int histPos_ = 0;
    double zI_[kZRing] = {}, zQ_[kZRing] = {};
    double wI_[kWRing] = {}, wQ_[kWRing] = {};
    double cI_[kWRing] = {}, cQ_[kWRing] = {};  // products of the coarse lag
    int64_t t_ = 0;
    double sumI_ = 0, sumQ_ = 0, coarseI_ = 0, coarseQ_ = 0;
    double lastHz_ = 1900;
    // ratio measurement (second and fourth moments of |z|)
    double m2_ = 0, m4_ = 0;
    int inBlock_ = 0;
    double snrDb_ = 40;
    bool measured_ = false;
    double snrSum_ = 0;
    int snrBlocks_ = 0;
};

}  // namespace sstv
