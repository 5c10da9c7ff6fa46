#include "decoders/sstv/sstv_picture_fm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "decoders/sstv/sstv_internal.h"
#include "dsp/fm_discriminator.h"
#include "dsp/tone_bank.h"
#include "tarvik_dsp.h"

namespace sstv {

namespace {
constexpr double kCentre = 1900.0;
}  // namespace

bool PictureFm::Configure(double pixelMs) {
    // Samples per pixel, and the settings from sharp to quiet: the filter's cut-off,
    // the lag and the half window in pixels.
    const double n = std::clamp(44.1 * pixelMs, 2.0, 64.0);
    struct Plan {
        double cutoff, lagPixels, halfWindowPixels;
    };
    static constexpr Plan kPlans[kProfiles] = {{1500, 0, 0}, {1000, 0.5, 0.5}, {600, 2.0, 3.0}, {450, 2.0, 5.0}};
    FIR_UNIT *fir = FirUnit_Init();
    if (!fir) return false;
    bool ok = true;
    for (int p = 0; p < kProfiles; ++p) {
        Setting &s = settings_[p];
        const double cutoff = kPlans[p].cutoff;
        const int taps = FirUnit_InitLPFilterScale(fir, 1.0, 60.0, cutoff, cutoff + 1500.0, kRate);
        if (taps <= 0) {
            ok = false;
            break;
        }
        std::fill(std::begin(s.taps), std::end(s.taps), 0.0f);
        const int first = kFirCentre - (taps - 1) / 2;
        for (int k = 0; k < taps; ++k) s.taps[first + k] = static_cast<float>(fir->m_Taps[k]);
        s.cutoffHz = cutoff;
        s.noiseBandwidthHz = 2 * (cutoff + 750.0);
        // Lags up to 45 samples keep the range 1500..2300 Hz (+-400 Hz) and a residual
        // tuning error within one turn.
        s.lag = std::clamp(static_cast<int>(std::lround(kPlans[p].lagPixels * n)), 1, 45);
        s.coarseLag = std::max(1, s.lag / 4);
        s.halfWindow = std::clamp(static_cast<int>(std::lround(kPlans[p].halfWindowPixels * n)), 0, kMaxHalfWindow);
    }
    std::free(fir);
    step_ = tarvik::dsp::tone_bank_detail::PhaseStep(kCentre, kRate);
    Reset();
    return ok;
}

void PictureFm::Reset() {
    phase_ = 0;
    std::fill(std::begin(histI_), std::end(histI_), 0.0f);
    std::fill(std::begin(histQ_), std::end(histQ_), 0.0f);
    histPos_ = 0;
    std::fill(std::begin(zI_), std::end(zI_), 0.0);
    std::fill(std::begin(zQ_), std::end(zQ_), 0.0);
    std::fill(std::begin(wI_), std::end(wI_), 0.0);
    std::fill(std::begin(wQ_), std::end(wQ_), 0.0);
    std::fill(std::begin(cI_), std::end(cI_), 0.0);
    std::fill(std::begin(cQ_), std::end(cQ_), 0.0);
    t_ = 0;
    sumI_ = sumQ_ = coarseI_ = coarseQ_ = 0;
    lastHz_ = kCentre;
    m2_ = m4_ = 0;
    inBlock_ = 0;
    snrDb_ = 40;
    measured_ = false;
    snrSum_ = 0;
    snrBlocks_ = 0;
    profile_ = forced_ >= 0 ? forced_ : 0;
}

namespace {
// z[a] conj(z[b]).
inline void Product(const double *zi, const double *zq, int a, int b, double &re, double &im) {
    re = zi[a] * zi[b] + zq[a] * zq[b];
    im = zq[a] * zi[b] - zi[a] * zq[b];
}
}  // namespace

void PictureFm::MakeProducts(int64_t p) {
    const Setting &s = settings_[profile_];
    const int w = static_cast<int>(p & (kWRing - 1));
    const int L = s.lag, C = s.coarseLag;
    Product(zI_, zQ_, static_cast<int>((p + L / 2) & (kZRing - 1)), static_cast<int>((p + L / 2 - L) & (kZRing - 1)),
            wI_[w], wQ_[w]);
    Product(zI_, zQ_, static_cast<int>((p + C / 2) & (kZRing - 1)), static_cast<int>((p + C / 2 - C) & (kZRing - 1)),
            cI_[w], cQ_[w]);
}

void PictureFm::Resum(int64_t last) {
    const int h = settings_[profile_].halfWindow;
    sumI_ = sumQ_ = coarseI_ = coarseQ_ = 0;
    for (int k = -h; k <= h; ++k) {
        const int j = static_cast<int>((last + k) & (kWRing - 1));
        sumI_ += wI_[j];
        sumQ_ += wQ_[j];
        coarseI_ += cI_[j];
        coarseQ_ += cQ_[j];
    }
}

void PictureFm::Choose(int profile) {
    if (profile == profile_) return;
    profile_ = profile;
    // The products the window will still read, anew with the new lags, and their sums
    // as the window stood one sample ago.
    const int h = settings_[profile].halfWindow;
    const int64_t c = t_ - kMaxLag / 2;
    for (int64_t p = c - kMaxHalfWindow - h - 1; p < c; ++p) MakeProducts(p);
    Resum(c - kMaxHalfWindow - 1);
}

double PictureFm::Step(double x) {
    using namespace tarvik::dsp::tone_bank_detail;
    constexpr int kShift = 32 - kTableBits;
    constexpr uint32_t kQuarter = 1u << (kTableBits - 2);
    constexpr uint32_t kMask = kTableSize - 1;
    static const double *const table = CosineTable();
    const uint32_t idx = phase_ >> kShift;
    phase_ += step_;
    histI_[histPos_] = histI_[histPos_ + kFirLength] = static_cast<float>(x * table[idx]);
    histQ_[histPos_] = histQ_[histPos_ + kFirLength] = static_cast<float>(-x * table[(idx - kQuarter) & kMask]);
    if (++histPos_ == kFirLength) histPos_ = 0;
    const Setting &s = settings_[profile_];
    const double zi = Dot(s.taps, histI_ + histPos_, kFirLength), zq = Dot(s.taps, histQ_ + histPos_, kFirLength);
    const int zt = static_cast<int>(t_ & (kZRing - 1));
    zI_[zt] = zi;
    zQ_[zt] = zq;

    // Strength of the tone against the noise, from the moments of |z|^2 (a steady tone
    // plus Gaussian noise: tone^2 = sqrt(2 m2^2 - m4), noise = m2 - tone).
    const double e = zi * zi + zq * zq;
    m2_ += e;
    m4_ += e * e;
    if (++inBlock_ == kBlock) {
        const double m2 = m2_ / kBlock, m4 = m4_ / kBlock;
        const double tone = std::sqrt(std::max(0.0, 2 * m2 * m2 - m4)), noise = std::max(m2 - tone, m2 * 1e-6);
        const double db = m2 > 0 ? 10 * std::log10(std::max(tone / noise, 1e-3) * s.noiseBandwidthHz / 3000.0) : 40;
        snrDb_ = measured_ ? 0.7 * snrDb_ + 0.3 * db : db;
        measured_ = true;
        snrSum_ += db;
        ++snrBlocks_;
        m2_ = m4_ = 0;
        inBlock_ = 0;
        if (forced_ >= 0) Choose(forced_);
        // The quietest setting blurs edges over ~11 pixels; the picture's smoothing across
        // lines (DenoisePicture) removes the noise of the one before it better down to
        // about 0 dB.
        else Choose(snrDb_ > 25 ? 0 : snrDb_ > 15 ? 1 : snrDb_ > 0.5 ? 2 : 3);
    }

    // The products centred kMaxLag / 2 samples back, into the window's ring; the window
    // of 2 h + 1 products centred kMaxHalfWindow products back.
    const Setting &now = settings_[profile_];
    const int64_t c = t_ - kMaxLag / 2;
    MakeProducts(c);
    const int h = now.halfWindow;
    if ((t_ & 4095) == 0) {
        Resum(c - kMaxHalfWindow);
    } else {
        const int in = static_cast<int>((c - kMaxHalfWindow + h) & (kWRing - 1));
        const int out = static_cast<int>((c - kMaxHalfWindow - h - 1) & (kWRing - 1));
        sumI_ += wI_[in] - wI_[out];
        sumQ_ += wQ_[in] - wQ_[out];
        coarseI_ += cI_[in] - cI_[out];
        coarseQ_ += cQ_[in] - cQ_[out];
    }
    ++t_;
    if (sumI_ != 0 || sumQ_ != 0) {
        // The coarse lag's frequency, then the long lag's angle on the turn nearest it.
        const int L = now.lag, C = now.coarseLag;
        double fine = tarvik::dsp::FmDiscriminator::Step(1, 0, sumI_, sumQ_, kRate) / L;
        if (L > C) {
            const double coarse = tarvik::dsp::FmDiscriminator::Step(1, 0, coarseI_, coarseQ_, kRate) / C;
            const double turn = kRate / L;
            fine += turn * std::round((coarse - fine) / turn);
        }
        lastHz_ = kCentre + fine;
    }
    return lastHz_;
}

}  // namespace sstv
