// IIR filter designer: analogue prototype poles (Butterworth, Bessel), frequency
// transformation, bilinear or matched z-transform, and expansion into recurrence
// coefficients; a second-order resonator and a PI filter; complex helpers; FIR
// shaping filters.
#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace {

using cplx = std::complex<double>;

constexpr int kMaxCoeffs = MKFILTER_COEFFS;  // 512: at most 511 poles or zeros
// Run refuses a higher Bessel order before BesselPoles is called.
constexpr int kMaxBesselOrder = 10;

// Working data of the current design (one design at a time).
std::mutex gDesignLock;

// Left-half-plane poles of the Bessel prototype of order n, normalised to -3 dB at
// 1 rad/s: roots of the reverse Bessel polynomial, scaled by its -3 dB frequency.
std::vector<cplx> BesselPoles(int n) {
    std::vector<long double> a(n + 1);  // a[k]: coefficient of s^k
    for (int k = 0; k <= n; ++k) {
        long double v = 1;
        // For n = 2 the coefficients come out as 3, 3, 1: a[0] is 3 * 4 / 4, a[1] is 2 * 3 / 2 and
        // a[2] is 1 * 2 / 2. The leading one is 1 for any n, which the root finder relies on.
        for (int i = n - k + 1; i <= 2 * n - k; ++i) v *= i;  // (2n-k)!/(n-k)!
        for (int i = 2; i <= k; ++i) v /= i;                  // / k!
        v /= std::pow(2.0L, n - k);
        a[k] = v;
    }
    using lc = std::complex<long double>;
    auto eval = [&](lc s) {
        lc r = 0;
        for (int k = n; k >= 0; --k) r = r * s + a[k];
        return r;
    };
    // Durand-Kerner on the monic polynomial.
    std::vector<lc> z(n);
    // The starting points must be distinct, or a denominator below would be zero. Powers of a
    // complex number are also not symmetric about the real axis, which lets the iteration separate
    // conjugate roots.
    for (int i = 0; i < n; ++i) z[i] = std::pow(lc(0.4L, 0.9L), i) * lc(2.0L);
    for (int iter = 0; iter < 2000; ++iter) {
        long double moved = 0;
        for (int i = 0; i < n; ++i) {
            lc den = a[n];
            for (int j = 0; j < n; ++j)
                if (j != i) den *= z[i] - z[j];
            lc step = eval(z[i]) / den;
            // The improved root is used at once by the remaining roots of the same pass.
            z[i] -= step;
            moved = std::max(moved, std::abs(step));
        }
        // Normally ends the search early; the limit of 2000 passes bounds it if rounding keeps the
        // steps above this threshold.
        if (moved < 1e-18L) break;
    }
    // -3 dB frequency: |a0 / θ(jω)|² = 1/2, found by bisection.
    long double lo = 0.01L, hi = 100.0L;
    for (int i = 0; i < 200; ++i) {
        long double mid = 0.5L * (lo + hi);
        long double g = std::norm(a[0] / eval(lc(0, mid)));
        // The response falls as the frequency rises, so a value above one half means mid is still
        // below the cut-off. For n = 1 the response is 1 / (1 + ω²) and the search closes in on 1.
        if (g > 0.5L)
            lo = mid;
        else
            hi = mid;
    }
    const long double wc = 0.5L * (lo + hi);
    std::vector<cplx> poles;
    // A real pole first (odd orders), then conjugate pairs, upper member first.
    for (const lc &p : z)
        if (std::abs(p.imag()) < 1e-12L) poles.push_back(cplx(static_cast<double>(p.real() / wc), 0.0));
    for (const lc &p : z)
        if (p.imag() >= 1e-12L) {
            cplx q(static_cast<double>(p.real() / wc), static_cast<double>(p.imag() / wc));
            // The lower member is made by conjugation instead of taken from the iteration, so each
            // pair matches exactly and the imaginary parts cancel in Expand.
            poles.push_back(q);
            poles.push_back(std::conj(q));
        }
    return poles;
}

// Takes 2n evenly spaced points on the unit circle and keeps those in the left half-plane, which
// are the stable ones. For n = 2 the angles are 45, 135, 225 and 315 degrees, leaving 135 and 225;
// for n = 3 the kept angles are 120, 180 and 240.
std::vector<cplx> ButterworthPoles(int n) {
    std::vector<cplx> poles;
    for (int k = 0; k < 2 * n; ++k) {
        // The half step for even orders keeps the points off the imaginary axis, so the sign test
        // below splits them into two equal halves.
        const double theta = (n % 2 == 0 ? (k + 0.5) : k) * M_PI / n;
        const cplx z(std::cos(theta), std::sin(theta));
        if (z.real() < 0) poles.push_back(z);
    }
    return poles;
}

// Coefficients (index = power of z) of the product of (z - root).
std::vector<cplx> Expand(const std::vector<cplx> &roots) {
    std::vector<cplx> c(1, 1.0);
    for (const cplx &r : roots) {
        c.push_back(0.0);
        // Runs from the top down so that c[i - 1] still belongs to the previous product. Roots 1
        // and -1 give {-1, 1} and then {-1, 0, 1}, that is z² - 1. With no roots the result is the
        // constant 1.
        for (size_t i = c.size() - 1; i > 0; --i) c[i] = c[i - 1] - r * c[i];
        c[0] = -r * c[0];
    }
    return c;
}

// Horner's scheme from the highest power down; the loop form tests before decrementing because the
// index is unsigned.
cplx Evaluate(const std::vector<cplx> &c, cplx z) {
    cplx r = 0;
    for (size_t i = c.size(); i-- > 0;) r = r * z + c[i];
    return r;
}

// Carries one design from request to result. The alphas are fractions of the sample rate, and the
// root lists start empty because the steps append to them. A resonator fills only the z-plane
// lists.
struct Design {
    uint32_t options;
    int order;
    double alpha1, alpha2, alphaz, qfactor;
    double warped1, warped2;
    std::vector<cplx> sPoles, sZeros, zPoles, zZeros;
    cplx dcGain, fcGain, hfGain;
    std::vector<double> x, y;  // recurrence coefficients
};

// Returns false so that Run can report and refuse in one statement. Both output arrays must have
// room for kMaxCoeffs values, which are zeroed so that no stale coefficients survive a refused
// design.
bool Fail(double *xOut, double *yOut, const char *message) {
    my_syslog("%s", message);
    if (xOut) std::memset(xOut, 0, sizeof(double) * kMaxCoeffs);
    if (yOut) std::memset(yOut, 0, sizeof(double) * kMaxCoeffs);
    return false;
}

// Resonator: a pole pair at the radius that gives the quality factor, its angle
// refined until the response at alpha1 has zero phase.
void Resonator(Design &d) {
    const double theta = 2 * M_PI * d.alpha1;
    const uint32_t type = d.options & (MKFILTER_BANDPASS | MKFILTER_BANDSTOP | MKFILTER_ALLPASS);
    const cplx at = std::polar(1.0, theta);
    d.zPoles.clear();
    d.zZeros.clear();
    // Zero, negative and NaN quality factors are treated like an infinite one; the poles then sit
    // on the unit circle itself.
    if (!(d.qfactor > 0) || std::isinf(d.qfactor)) {  // infinite Q: an oscillator
        d.zPoles = {at, std::conj(at)};
    } else {
        // For alpha1 = 0.1 and Q = 10, theta is 0.6283 and the radius is exp(-0.0314), about
        // 0.969.
        const double r = std::exp(-theta / (2.0 * d.qfactor));
        double lo = 0.0, hi = M_PI, angle = theta;
        bool settled = false;
        // Bisects the pole angle over 0 to π. The test response has zeros at 1 and -1, whatever
        // type was asked for, and a positive phase at the target means the angle is too large.
        for (int i = 0; i < 60 && !settled; ++i) {
            const cplx p = std::polar(r, angle);
            const std::vector<cplx> den = Expand({p, std::conj(p)});
            const cplx g = Evaluate(Expand({1.0, -1.0}), at) / Evaluate(den, at);
            const double phase = std::arg(g);
            if (std::fabs(phase) < 1e-10) settled = true;
            if (phase > 0)
                hi = angle;
            else
                lo = angle;
            angle = 0.5 * (lo + hi);
            // Stores the poles whose phase was just measured, not the next midpoint, so the
            // accepted pair is the one that met the tolerance.
            d.zPoles = {p, std::conj(p)};
        }
        if (!settled) my_syslog("mkfilter: warning: failed to converge\n");
    }
    if (type == MKFILTER_BANDSTOP) {
        // Zeros on the unit circle at the poles' target angle force the gain at alpha1 to zero.
        d.zZeros = {at, std::conj(at)};
    } else if (type == MKFILTER_ALLPASS) {
        // Reflecting each pole across the unit circle keeps the gain constant over frequency: a
        // pole at radius 0.969 gets a zero at the same angle and radius 1.032.
        for (const cplx &p : d.zPoles) d.zZeros.push_back(1.0 / std::conj(p));
    } else {
        // Zeros at 1 and -1 block zero frequency and half the sample rate.
        d.zZeros = {1.0, -1.0};
    }
}

void Report(const Design &d) {
    const uint32_t o = d.options;
    double g;  // the gain of the filter's own type
    if (o & (MKFILTER_PI | MKFILTER_HIGHPASS))
        g = std::abs(d.hfGain);
    else if (o & MKFILTER_LOWPASS)
        g = std::abs(d.dcGain);
    else if (o & MKFILTER_BANDSTOP)
        g = std::sqrt(std::abs(d.dcGain) * std::abs(d.hfGain));
    else
        g = std::abs(d.fcGain);
    if (o & MKFILTER_SHORT_REPORT) {
        my_syslog("G  = %.10e\n", g);
        return;
    }
    std::string cmd = "Command line: mkfilter";
    if (o & MKFILTER_BESSEL) cmd += " -Be";
    if (o & MKFILTER_BUTTERWORTH) cmd += " -Bu";
    if (o & MKFILTER_RESONATOR) cmd += " -Re";
    if (o & MKFILTER_PI) cmd += " -Pi";
    if (o & MKFILTER_LOWPASS) cmd += " -Lp";
    if (o & MKFILTER_HIGHPASS) cmd += " -Hp";
    if (o & MKFILTER_BANDPASS) cmd += " -Bp";
    if (o & MKFILTER_BANDSTOP) cmd += " -Bs";
    if (o & MKFILTER_ALLPASS) cmd += " -Ap";
    if (o & MKFILTER_NO_PREWARP) cmd += " -w";
    if (o & MKFILTER_MATCHED_Z) cmd += " -z";
    my_syslog("%s -o %d -a %.10g %.10g\n", cmd.c_str(), d.order, d.alpha1, d.alpha2);
    my_syslog("raw alpha1    = %14.10f\n", d.alpha1);
    my_syslog("raw alpha2    = %14.10f\n", d.alpha2);
    // The resonator computes no warped values, and without pre-warping they equal the raw ones.
    if (!(o & (MKFILTER_NO_PREWARP | MKFILTER_MATCHED_Z | MKFILTER_RESONATOR))) {
        my_syslog("warped alpha1 = %14.10f\n", d.warped1);
        my_syslog("warped alpha2 = %14.10f\n", d.warped2);
    }
    const struct {
        const char *name;
        cplx gain;
    } gains[] = {{"dc", d.dcGain}, {"centre", d.fcGain}, {"hf", d.hfGain}};
    for (const auto &gn : gains) {
        const double mag = std::abs(gn.gain);
        // Near a zero of the response the phase is just rounding noise, so it is left out.
        if (mag > 1e-10)
            my_syslog("gain at %s:   mag = %15.9e   phase = %14.10f pi", gn.name, mag, std::arg(gn.gain) / M_PI);
        else
            my_syslog("gain at %s:   mag = %15.9e", gn.name, mag);
    }
    auto list = [](const char *title, const std::vector<cplx> &v) {
        my_syslog("%s", title);
        for (size_t i = 0; i < v.size();) {
            // Counts neighbouring roots that agree within 1e-10. A low-pass of order 4 with the
            // bilinear transform prints its zero at -1 once, as 4 times.
            size_t j = i + 1;
            while (j < v.size() && std::abs(v[j] - v[i]) < 1e-10) ++j;
            if (j - i > 1)
                my_syslog("%14.10f + j %14.10f\t%d times", v[i].real(), v[i].imag(), static_cast<int>(j - i));
            else
                my_syslog("%14.10f + j %14.10f", v[i].real(), v[i].imag());
            i = j;
        }
    };
    if (!(o & MKFILTER_RESONATOR)) {
        list("S-plane zeros:\n", d.sZeros);
        list("S-plane poles:\n", d.sPoles);
    }
    list("Z-plane zeros:\n", d.zZeros);
    list("Z-plane poles:\n", d.zPoles);
    my_syslog("Recurrence relation:\n");
    my_syslog("y[n] = ");
    const int nz = static_cast<int>(d.zZeros.size()), np = static_cast<int>(d.zPoles.size());
    // Coefficients are stored with the oldest sample first: with two zeros, x[0] multiplies x[n-2]
    // and x[2] multiplies the current input.
    for (int i = 0; i <= nz; ++i) my_syslog("     + (%3g * x[n-%2d])\n", d.x[i], nz - i);
    for (int i = 0; i < np; ++i) my_syslog("     + (%14.10f * y[n-%2d])\n", d.y[i], np - i);
}

// Validates the request, places poles and zeros in the s-plane, maps them to the z-plane and
// expands them into recurrence coefficients. A false return has already gone through Fail. The
// caller holds the design lock and passes a Design with empty root lists.
bool Run(Design &d, double *xOut, double *yOut) {
    const uint32_t o = d.options;
    if (o & MKFILTER_CHEBYSHEV) return Fail(xOut, yOut, "mkfilter: Chebyshev ripple is 0 dB; must be .lt. 0.0\n");
    const uint32_t types = o & (MKFILTER_LOWPASS | MKFILTER_HIGHPASS | MKFILTER_BANDPASS | MKFILTER_BANDSTOP);
    const bool resonator = o & MKFILTER_RESONATOR, pi = o & MKFILTER_PI;
    // Written so that a NaN is refused too.
    auto valid = [](double a) { return a > 0 && a < 0.5; };
    const bool band = !resonator && !pi && (types & (MKFILTER_BANDPASS | MKFILTER_BANDSTOP));
    if (!valid(d.alpha1) || (band && !(d.alpha2 > d.alpha1 && d.alpha2 < 0.5)))
        return Fail(xOut, yOut, "mkfilter: frequencies must lie between 0 and 0.5 (alpha1 < alpha2 for bands)\n");
    if (!resonator && !pi) {
        const bool bessel = o & MKFILTER_BESSEL, butter = o & MKFILTER_BUTTERWORTH;
        // Equal flags mean that both kinds were requested or neither.
        if (bessel == butter) return Fail(xOut, yOut, "mkfilter: must have exactly one of Bessel, Butterworth\n");
        // Clearing the lowest set bit leaves something over exactly when more than one type is
        // set.
        if (types == 0 || (types & (types - 1)))
            return Fail(xOut, yOut, "mkfilter: must have exactly one of low-pass, high-pass, band-pass, band-stop\n");
        const bool doubles = types & (MKFILTER_BANDPASS | MKFILTER_BANDSTOP);
        // The band types double the pole count, so their order stops at 511 / 2 = 255, against 511
        // for low-pass and high-pass. Bessel stops at 10.
        const int maxOrder = bessel ? kMaxBesselOrder : (doubles ? (kMaxCoeffs - 1) / 2 : kMaxCoeffs - 1);
        if (d.order < 1 || d.order > maxOrder) {
            my_syslog("mkfilter: order %d is outside 1..%d\n", d.order, maxOrder);
            return Fail(xOut, yOut, "mkfilter: design refused\n");
        }
        const std::vector<cplx> proto = bessel ? BesselPoles(d.order) : ButterworthPoles(d.order);
        // Pre-warp, then transform.
        const bool warp = !(o & (MKFILTER_NO_PREWARP | MKFILTER_MATCHED_Z));
        // The bilinear transform compresses the frequency axis, so the cut-off is moved beforehand
        // to land in the right place. For alpha1 = 0.25, w1 becomes 2; s = 2j then maps to z = j,
        // which is a quarter of the rate again. The matched transform maps frequency directly and
        // needs no warping.
        d.warped1 = warp ? std::tan(M_PI * d.alpha1) / M_PI : d.alpha1;
        d.warped2 = warp ? std::tan(M_PI * d.alpha2) / M_PI : d.alpha2;
        const double w1 = 2 * M_PI * d.warped1, w2 = 2 * M_PI * d.warped2;
        const double w0 = std::sqrt(w1 * w2), bw = w2 - w1;
        int infiniteZeros = 0;
        for (const cplx &p : proto) {
            if (types == MKFILTER_LOWPASS) {
                d.sPoles.push_back(p * w1);
            } else if (types == MKFILTER_HIGHPASS) {
                d.sPoles.push_back(w1 / p);
            } else {
                // Each prototype pole becomes two, the roots of s² - 2hs + w0² = 0. Their product
                // is w0², which places them geometrically around the band centre.
                const cplx h = (types == MKFILTER_BANDPASS ? p * bw : bw / p) * 0.5;
                const cplx root = std::sqrt(h * h - w0 * w0);
                d.sPoles.push_back(h + root);
                d.sPoles.push_back(h - root);
            }
        }
        // A low-pass of order n has n zeros at infinity, a high-pass n at 0, a band-pass n at
        // each, and a band-stop n pairs at ±j·w0. Those at infinity are only counted here, since
        // they have no finite s value.
        if (types == MKFILTER_LOWPASS) infiniteZeros = d.order;
        if (types == MKFILTER_HIGHPASS || types == MKFILTER_BANDPASS) d.sZeros.assign(d.order, 0.0);
        if (types == MKFILTER_BANDPASS) infiniteZeros = d.order;
        if (types == MKFILTER_BANDSTOP)
            for (int i = 0; i < d.order; ++i) {
                d.sZeros.push_back(cplx(0, w0));
                d.sZeros.push_back(cplx(0, -w0));
            }
        // z-transform.
        const bool matched = o & MKFILTER_MATCHED_Z;
        auto toZ = [&](cplx s) { return matched ? std::exp(s) : (2.0 + s) / (2.0 - s); };
        for (const cplx &s : d.sPoles) d.zPoles.push_back(toZ(s));
        for (const cplx &s : d.sZeros) d.zZeros.push_back(toZ(s));
        // The bilinear transform sends infinity to z = -1, half the sample rate. The matched
        // transform adds none, so its numerator is shorter for these types.
        if (!matched) d.zZeros.insert(d.zZeros.end(), infiniteZeros, cplx(-1.0, 0.0));
    } else if (resonator) {
        Resonator(d);
    } else {  // PI: one pole at -2π·alpha1, one zero at 0, through the bilinear transform
        d.sPoles = {cplx(-2 * M_PI * d.alpha1, 0)};
        d.sZeros = {cplx(0, 0)};
        // Mapped without pre-warping; the s-plane zero at 0 becomes (2 + 0) / (2 - 0) = 1. The
        // warped fields are set to the raw values so that the report prints something meaningful.
        d.zPoles = {(2.0 + d.sPoles[0]) / (2.0 - d.sPoles[0])};
        d.zZeros = {1.0};
        d.warped1 = d.alpha1;
        d.warped2 = d.alpha2;
    }
    if (o & MKFILTER_EXTRA_ZEROS) {
        // Checked before the pair is appended, since the zeros plus two may not exceed 511.
        if (d.zZeros.size() + 2 > kMaxCoeffs - 1) return Fail(xOut, yOut, "mkfilter: too many zeros; can't do -Z\n");
        const cplx z = std::polar(1.0, 2 * M_PI * d.alphaz);
        // The zeros are added as a conjugate pair on the unit circle, which removes the frequency
        // alphaz and keeps the coefficients real.
        d.zZeros.push_back(z);
        d.zZeros.push_back(std::conj(z));
    }
    if (d.zPoles.size() > kMaxCoeffs - 1 || d.zZeros.size() > kMaxCoeffs - 1)
        return Fail(xOut, yOut, "mkfilter: too many zeros; can't do -Z\n");
    const std::vector<cplx> top = Expand(d.zZeros), bot = Expand(d.zPoles);
    for (const auto *poly : {&top, &bot})
        for (size_t i = 0; i < poly->size(); ++i)
            // Relative to the coefficient's size: high orders have coefficients far
            // above 1 whose rounding alone exceeds an absolute 1e-10.
            if (std::fabs((*poly)[i].imag()) > 1e-10 * std::max(1.0, std::abs((*poly)[i]))) {
                my_syslog("mkfilter: coeff of z^%d is not real; poles/zeros are not complex conjugates\n",
                          static_cast<int>(i));
                return Fail(xOut, yOut, "mkfilter: design refused\n");
            }
    auto gain = [&](cplx z) { return Evaluate(top, z) / Evaluate(bot, z); };
    d.dcGain = gain(1.0);
    // The mean of the two alphas, as an angle: with both at 0.1 this is 0.2π, the point for
    // frequency 0.1. The points 1 and -1 stand for zero frequency and half the rate.
    d.fcGain = gain(std::polar(1.0, M_PI * (d.alpha1 + d.alpha2)));
    d.hfGain = gain(-1.0);
    const double lead = bot.back().real();
    d.x.assign(kMaxCoeffs, 0.0);
    d.y.assign(kMaxCoeffs, 0.0);
    for (size_t i = 0; i < top.size(); ++i) d.x[i] = top[i].real() / lead;
    // The top coefficient belongs to the output being computed and is left out; the others change
    // sign as they move to the other side of the equation. A single pole at 0.9 expands to {-0.9,
    // 1} and gives y[0] = 0.9.
    for (size_t i = 0; i + 1 < bot.size(); ++i) d.y[i] = -bot[i].real() / lead;
    Report(d);
    return true;
}

}  // namespace

// Returns the gain magnitude at the centre frequency, or 0.0 when the design is refused. The
// coefficients are not divided by any gain, so a caller wanting unit gain must scale for it. Both
// arrays receive kMaxCoeffs values, padded with zeros.
double mk_filter(uint32_t options, int32_t order, double *xOut, double *yOut, double alpha1, double alpha2,
                 double alphaz, double qfactor) {
    if (xOut == nullptr || yOut == nullptr) {
        my_syslog("mkfilter: no coefficient arrays\n");
        return 0.0;
    }
    // One design runs at a time, which also keeps the many report lines of two designs from
    // mixing.
    std::lock_guard<std::mutex> hold(gDesignLock);
    Design d{};
    d.options = options;
    d.order = order;
    d.alpha1 = alpha1;
    d.alpha2 = alpha2;
    d.alphaz = alphaz;
    d.qfactor = qfactor;
    if (!Run(d, xOut, yOut)) return 0.0;
    std::memcpy(xOut, d.x.data(), sizeof(double) * kMaxCoeffs);
    std::memcpy(yOut, d.y.data(), sizeof(double) * kMaxCoeffs);
    return std::abs(d.fcGain);
}

// ---- complex helpers ------------------------------------------------------------

namespace {
TarvikComplex Make(double re, double im) { return TarvikComplex{re, im}; }
}  // namespace

// The hypot function avoids the overflow that squaring large parts could cause.
double cmag(TarvikComplex z) { return std::hypot(z.re, z.im); }
TarvikComplex cconj(TarvikComplex z) { return Make(z.re, -z.im); }
TarvikComplex cadd(TarvikComplex a, TarvikComplex b) { return Make(a.re + b.re, a.im + b.im); }
TarvikComplex csub(TarvikComplex a, TarvikComplex b) { return Make(a.re - b.re, a.im - b.im); }
TarvikComplex cmul(TarvikComplex a, TarvikComplex b) {
    return Make(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re);
}
TarvikComplex cdiv(TarvikComplex a, TarvikComplex b) {
    // Multiplies through by the conjugate of b: (1 + 2i) / (1 - i) has m = 2 and gives -0.5 +
    // 1.5i. A zero b is not trapped and yields infinities or NaN.
    const double m = b.re * b.re + b.im * b.im;
    return Make((a.re * b.re + a.im * b.im) / m, (a.im * b.re - a.re * b.im) / m);
}
// Exact comparison without a tolerance: 0.0 equals -0.0, and a NaN in either operand gives 0.
int32_t complex_compare(TarvikComplex a, TarvikComplex b) { return a.re == b.re && a.im == b.im ? 1 : 0; }
TarvikComplex complex_sqr(TarvikComplex z) { return cmul(z, z); }

// ---- FIR shaping filters ---------------------------------------------------------

int32_t ComputeFirFilter(uint32_t options, int32_t length, double alpha, double beta, double *coeffs) {
    const uint32_t kinds = options & 0xF;
    if (kinds == 0 || (kinds & (kinds - 1))) {
        my_syslog("Must have exactly one of -{crhi}");
        return 0;
    }
    const bool correct = options & 0x10;
    if (kinds == 0x4 && correct) {
        my_syslog("Can't combine -h with -x");
        return 0;
    }
    if (coeffs == nullptr || length < 1 || length > 1021 || !(alpha > 0 && alpha < 0.5) || !(beta >= 0 && beta <= 1)) {
        my_syslog("ComputeFirFilter: bad length, alpha or beta");
        return 0;
    }
    std::vector<double> h(length);
    // The filter is symmetric about this point. Length 5 gives t from -2 to 2, while an even
    // length such as 4 gives half-integers from -1.5 to 1.5 and never hits t = 0.
    const double c = (length - 1) / 2.0;
    const double fc = alpha;  // cut-off as a fraction of the rate
    for (int i = 0; i < length; ++i) {
        const double t = i - c;  // in samples
        double v = 0;
        auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
        if (kinds == 0x1) {  // raised cosine
            const double q = 4 * beta * fc * t;
            // At |q| = 1 both the cosine and 1 - q² vanish, so the limit π/4 is used instead. With
            // beta = 1 and fc = 0.125 this happens at t = ±2 and gives 0.25 * π/4 * sinc(0.5) =
            // 0.125.
            v = std::fabs(std::fabs(q) - 1) < 1e-12 ? 2 * fc * M_PI / 4 * sinc(1 / (2 * beta))
                                                   : 2 * fc * sinc(2 * fc * t) * std::cos(M_PI * beta * 2 * fc * t) / (1 - q * q);
        } else if (kinds == 0x2) {  // root raised cosine, symbol time T = 1/(2 fc)
            const double x = 2 * fc * t;
            // The general formula divides by zero at x = 0 and where |4 * beta * x| = 1, so both
            // points use their limits. For beta = 0.25 the second case falls at x = ±1.
            if (x == 0)
                v = 1 - beta + 4 * beta / M_PI;
            else if (beta > 0 && std::fabs(std::fabs(4 * beta * x) - 1) < 1e-12)
                v = beta / std::sqrt(2.0) *
                    ((1 + 2 / M_PI) * std::sin(M_PI / (4 * beta)) + (1 - 2 / M_PI) * std::cos(M_PI / (4 * beta)));
            else
                v = (std::sin(M_PI * x * (1 - beta)) + 4 * beta * x * std::cos(M_PI * x * (1 + beta))) /
                    (M_PI * x * (1 - 16 * beta * beta * x * x));
            v *= 2 * fc;
        } else if (kinds == 0x4) {  // Hilbert transformer, Hamming-windowed
            // At whole-numbered t the even taps vanish and the odd ones are 2 / (π * t). The
            // centre is set to 0 explicitly to avoid dividing by zero.
            v = t == 0 ? 0.0 : (1 - std::cos(M_PI * t)) / (M_PI * t);
            // The window tapers the ends to 0.08; a single tap skips it because length - 1 would
            // be zero.
            if (length > 1) v *= 0.54 - 0.46 * std::cos(2 * M_PI * i / (length - 1));
        } else {  // ideal low-pass
            v = 2 * fc * sinc(2 * fc * t);
        }
        h[i] = v;
    }
    int n = length;
    if (correct) {  // x/sin(x) droop correction: convolve with (-1/16, 9/8, -1/16)
        // The three weights add up to 1, so the gain at zero frequency is unchanged, while at half
        // the rate it rises to 9/8 + 1/8 = 1.25. The centre moves one sample later.
        std::vector<double> g(length + 2, 0.0);
        for (int i = 0; i < length; ++i) {
            g[i] += -h[i] / 16;
            g[i + 1] += 9 * h[i] / 8;
            g[i + 2] += -h[i] / 16;
        }
        h.swap(g);
        n = length + 2;
    }
    for (int i = 0; i < n; ++i) {
        // With the correction the caller's array must hold length + 2 values, up to 1023.
        coeffs[i] = h[i];
        my_syslog("%3d %14.10f", i, h[i]);
    }
    return n;
}
