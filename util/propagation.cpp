// HF propagation prediction: the MINIMUF-style maximum usable frequency, the hop
// geometry over a 320 km reflection height, the E-layer check and absorption at each
// reflection point, and the signal level of the n, n+1 and n+2 hop modes. All state
// is module-wide (one prediction at a time), as the host interface expects.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <initializer_list>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "tarvik_frame.h"
#include "tarvik_util.h"
#include "util/propagation_internal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthKm = 6371.2;
constexpr double kHopRatio = 0.9521759923481588;   // 6371.2 / 6691.2: 320 km
constexpr double kERatio = 0.9830278343516633;     // 6371.2 / 6481.2: 110 km
constexpr double kLayerKm = 6721.2;                // 350 km for the ray paths
constexpr double kMinElevation = 0.1745329251993889;  // 10 degrees
// The floor a mode's level must exceed before pathloss will choose it. A mode at or below it
// counts as closed.
constexpr double kNoise = -139.99587203905563;
// Milliseconds per kilometre at the speed of light, 1 / 299.792458.
constexpr double kDelayMsPerKm = 0.003335640484668562;
// Per-mode arrays are indexed by the hop count itself, so index 0 stays unused. HopCount stops at
// kModes - 3 = 27, so the n + 2 mode fits at index 29.
constexpr int kModes = 30;
constexpr int kMaxFreqs = 10;

// Angles are in radians and longitudes are west-positive throughout. Access is under gLock. Later
// stages read what earlier ones left here: request fields, then PathGeometry, SubsolarPoint,
// ComputeModes, pathloss and dsx.
struct State {
    int flag = 1;
    double month = 1, day = 15, flux = 70, ssn = 0, hour = 0, dB1 = 0;
    int nfreq = 0;
    double freq[kMaxFreqs] = {};
    double lat1 = 0, lon1 = 0, lat2 = 0, lon2 = 0;
    char site1[32] = {}, site2[32] = {};
    // Path angle d and longitude difference theta, with b1 the azimuth at the transmitter toward
    // the receiver and b2 the azimuth back.
    double theta = 0, b1 = 0, b2 = 0, d = 0;
    double lats = 0, lons = 0;
    double beta[kModes] = {}, path[kModes] = {}, mufF[kModes] = {}, mufE[kModes] = {}, absorp[kModes] = {},
           dB2[kModes] = {};
    // Bits per mode: 1 a reflection point in daylight, 2 one in darkness, 4 level below -123, 8
    // frequency below the E-layer MUF, 16 other modes close in strength. ion sets the first two
    // and pathloss the rest.
    unsigned char daynight[kModes] = {};
    bool computed[kModes] = {};
    int n = 0;          // lowest hop count of the last path
    int numHops = 0;
    std::FILE *out = nullptr;
    // The last cell formatted by dsx, kept so that GetPropagationCell can return it after the
    // call.
    char tempString[256] = {};
};

State g;
// Recursive because public functions nest: calcX holds the lock while ComputeModes calls ion, and
// pathloss and dsx lock again too.
std::recursive_mutex gLock;  // one prediction at a time; the host may call from any thread

// Rounding can push a computed cosine just past 1, where acos and asin would return NaN.
double Clamp1(double x) { return x > 1.0 ? 1.0 : (x < -1.0 ? -1.0 : x); }

// Elevation at the 320 km reflection height for a hop of half-angle x.
double HopElevation(double x) { return std::atan((std::cos(x) - kHopRatio) / std::sin(x)); }

// Lowest hop count whose elevation reaches 10 degrees. The count is bounded: a path
// angle is at most pi, where 9 hops already suffice.
int HopCount(double d) {
    // The factor is 1 / (2 acos(kHopRatio)), the hop length at which the elevation drops to zero,
    // so the search starts at the first count with the ray above the horizon. For d = 1 this gives
    // 1; the loop tries 2 hops (3.9 degrees, too low) and stops at 3 (11.6 degrees).
    int n = static_cast<int>(d * 1.610222296234525);
    if (n < 0) n = 0;
    for (int guard = 0; guard < kModes - 3; ++guard) {
        ++n;
        const double e = HopElevation(d / (2.0 * n));
        if (e >= kMinElevation) break;
    }
    return n > kModes - 3 ? kModes - 3 : n;
}

// Latitude and longitude (west-positive) of the point at path angle s from the
// transmitter along the great circle toward the receiver.
void PointAlongPath(double s, double &lat, double &lon) {
    // Needs lat1, lon1 and b1 from PathGeometry. This is the spherical cosine rule, and sl is
    // reused below for the longitude.
    const double sl = std::sin(g.lat1) * std::cos(s) + std::cos(g.lat1) * std::sin(s) * std::cos(g.b1);
    lat = std::asin(Clamp1(sl));
    const double y = std::sin(g.b1) * std::sin(s) * std::cos(g.lat1);
    const double x = std::cos(s) - std::sin(g.lat1) * sl;
    // east of the transmitter by atan2(y, x); longitudes are west-positive
    lon = g.lon1 - std::atan2(y, x);
    lon = std::remainder(lon, 2 * kPi);
}

// Solar zenith angle in radians, from the subsolar point in g. SubsolarPoint must therefore have
// run for the current hour.
double ZenithAt(double lat, double lon) {
    const double c = std::sin(lat) * std::sin(g.lats) + std::cos(lat) * std::cos(g.lats) * std::cos(lon - g.lons);
    return std::acos(Clamp1(c));
}

// Path angle and azimuths of the current end points. Coincident and antipodal ends
// have no defined azimuth: north is taken.
void PathGeometry() {
    // Wrapped to -pi..pi so that its sign tells the side: with west-positive longitudes a positive
    // theta puts the receiver to the east.
    g.theta = std::remainder(g.lon1 - g.lon2, 2 * kPi);
    const double cd = std::sin(g.lat1) * std::sin(g.lat2) + std::cos(g.lat1) * std::cos(g.lat2) * std::cos(g.theta);
    g.d = std::acos(Clamp1(cd));
    const double sd = std::sin(g.d);
    // These three quantities are divisors in the azimuth formulas below, so ends at a pole take
    // this branch as well.
    if (sd < 1e-9 || std::cos(g.lat1) < 1e-12 || std::cos(g.lat2) < 1e-12) {
        g.b1 = 0;
        g.b2 = kPi;
        if (g.d < 1e-9) g.d = 1e-9;  // keeps the hop formulas finite for one point
        return;
    }
    g.b1 = std::acos(Clamp1((std::sin(g.lat2) - cd * std::sin(g.lat1)) / (std::cos(g.lat1) * sd)));
    // acos covers only 0..pi, the eastern bearings. A receiver to the west needs the mirrored
    // angle; the azimuth back is mirrored in the opposite case.
    if (g.theta < 0) g.b1 = 2 * kPi - g.b1;
    g.b2 = std::acos(Clamp1((std::sin(g.lat1) - cd * std::sin(g.lat2)) / (sd * std::cos(g.lat2))));
    if (g.theta >= 0) g.b2 = 2 * kPi - g.b2;
}

void SubsolarPoint() {
    // Solar declination as a sine of 23.5 degrees amplitude over a 365.25-day year of twelve equal
    // months. It crosses zero at day number 80, about 19 March (2 * 30.4375 + 19.1).
    g.lats = 0.4101523742185639 *
             std::sin((g.month * 30.4375 - 30.4375 + g.day) * 0.01720242383895414 - 1.3761939071163312);
    // The sun moves 15 degrees west per hour: hour 12 gives longitude 0, hour 18 gives 90 degrees
    // west.
    g.lons = g.hour * 0.26179938779908335 - kPi;
}

// Modes n, n+1, n+2 of the current path at the current hour.
void ComputeModes() {
    // Clears the marks of an earlier path, whose hop counts may differ, so that GetPropagationMode
    // refuses stale entries.
    for (auto &c : g.computed) c = false;
    const int n = HopCount(g.d);
    g.n = n;
    const double e = HopElevation(g.d / (2.0 * n));
    const double i = std::asin(Clamp1(kHopRatio * std::cos(e)));
    // Converts the path MUF to its vertical-incidence equivalent using the incidence angle of the
    // lowest mode. ion divides by each mode's own cosine, so for mode n the two cancel and mufF[n]
    // is the MINIMUF result, while modes with steeper rays get a lower MUF.
    const double m0 = minimuf(g.flux, g.month, g.day, g.hour, g.lat1, g.lon1, g.lat2, g.lon2) * std::cos(i);
    for (int m = n; m <= n + 2 && m < kModes; ++m) {
        const double x = g.d / (2.0 * m);
        g.beta[m] = std::atan((std::cos(x) - kEarthKm / kLayerKm) / std::sin(x));
        // Slant length of 2m equal half-hops up to the 350 km layer. With d = 1 and m = 3, beta is
        // about 13 degrees and the path about 6865 km, over 6371 km of ground.
        g.path[m] = 2.0 * m * std::sin(x) * kLayerKm / std::cos(g.beta[m]);
        // ion reads the azimuth, the subsolar point and the sunspot number from g, so the geometry
        // and the hour must be set before this loop.
        ion(m, g.d, m0);
        g.computed[m] = true;
    }
}

bool Finite(std::initializer_list<double> v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Sets the globals of one request (degrees east-positive in). False for bad input.
bool SetRequest(int flag, int month, int day, int hour, int flux, double f, double lat1, double lon1, double lat2,
                double lon2, double power) {
    // All checks come before the first assignment, so a refused request leaves the previous
    // request's fields in place. Finiteness is tested explicitly because a NaN latitude would pass
    // the fabs comparisons. Longitudes have no range limit, since they are used only through
    // periodic functions.
    if (!Finite({f, lat1, lon1, lat2, lon2, power}) || !(f > 0) || month < 1 || month > 12 || day < 1 ||
        day > 31 || hour < 0 || hour > 24 || flux < 0 || flux > 1000 || std::fabs(lat1) > 90 ||
        std::fabs(lat2) > 90)
        return false;
    g.flag = flag;
    g.month = month;
    g.day = day;
    g.hour = hour;
    g.flux = flux;
    g.ssn = spots(flux);
    g.dB1 = power;
    g.nfreq = 1;
    g.freq[0] = f;
    g.lat1 = lat1 * kPi / 180;
    // Input longitudes are east-positive; the sign flip gives the west-positive form used
    // everywhere else here.
    g.lon1 = -lon1 * kPi / 180;
    g.lat2 = lat2 * kPi / 180;
    g.lon2 = -lon2 * kPi / 180;
    return true;
}

// Runs one complete prediction; the caller holds gLock. The result is the winning level plus 123,
// so -100 is returned as 23. A winner always lies above kNoise, which keeps real results above -17
// and distinct from the -123 returned for a refused request or no open mode.
double CalcLocked(int flag, int month, int day, int hour, int flux, double f, double lat1, double lon1, double lat2,
                  double lon2, double power, double *hops, double *flags) {
    // Reset before validation so that GetNumberHops and GetPropagationCell do not report an
    // earlier prediction after a refusal.
    g.numHops = 0;
    g.tempString[0] = '\0';
    if (!SetRequest(flag, month, day, hour, flux, f, lat1, lon1, lat2, lon2, power)) {
        my_syslog("propagation: request refused (f %g, month %d, day %d, hour %d, flux %d)", f, month, day, hour,
                  flux);
        return -123.0;
    }
    PathGeometry();
    SubsolarPoint();
    ComputeModes();
    const int best = pathloss(g.n, f);
    g.numHops = best;
    if (hops) *hops = best;
    if (best == 0) {
        if (flags) *flags = 0;
        return -123.0;
    }
    if (flags) *flags = g.daynight[best];
    // g.out is null here, so dsx only fills tempString. With flag 4 the cell stays empty.
    if (g.flag != 4) dsx(best);
    return g.dB2[best] + 123.0;
}

// Reads one site line: latitude, longitude (east) and a name of at most 31 characters
// (the rest of a longer name is skipped).
bool ReadSite(std::FILE *in, double &lat, double &lon, char name[32]) {
    if (std::fscanf(in, "%lf%lf", &lat, &lon) != 2) return false;
    int c;
    // Skips only blanks and tabs, not the newline, so a line without a name gives an empty name
    // instead of taking the next line's text.
    while ((c = std::fgetc(in)) == ' ' || c == '\t') {
    }
    int k = 0;
    while (c != EOF && c != '\n') {
        // Carriage returns are dropped so that names from files with CRLF line ends stay clean.
        if (c != '\r' && k < 31) name[k++] = static_cast<char>(c);
        c = std::fgetc(in);
    }
    name[k] = '\0';
    // A false result ends the receiver list in ShellLocked, so an out-of-range latitude stops the
    // table just as the end of the file does.
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90;
}

void Emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Emit(const char *fmt, ...) {
    if (!g.out) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(g.out, fmt, ap);
    va_end(ap);
}

// Builds a 24-hour table for each receiver in the input file. Returns 1 when a path is null, a
// file cannot be opened or the header is invalid; once the table has been created it returns 0.
// The caller holds gLock.
int ShellLocked(const char *inputPath, const char *outputPath) {
    if (!inputPath || !outputPath) return 1;
    // The input is checked before the output is created, so a missing path file
    // leaves an earlier table alone.
    std::FILE *in = std::fopen(inputPath, "r");
    if (!in) {
        my_syslog("propagation: cannot open %s (%d)", inputPath, errno);
        return 1;
    }
    int flag = 0, nf = 0;
    double month = 0, day = 0, flux = 0, power = 0;
    // Header order is flag, month, day, flux, power, frequency count. The %i fields accept C
    // prefixes, so 010 reads as 8.
    if (std::fscanf(in, "%i%lf%lf%lf%lf%i", &flag, &month, &day, &flux, &power, &nf) != 6 || nf < 1 ||
        !Finite({month, day, flux, power}) || month < 1 || month > 12 || day < 1 || day > 31 || flux < 0 ||
        flux > 1000 || flag < 1 || flag > 4) {
        std::fclose(in);
        return 1;
    }
    if (nf > kMaxFreqs) {
        my_syslog("propagation: %d frequencies, the first %d are used", nf, kMaxFreqs);
    }
    double freqs[kMaxFreqs] = {};
    int used = 0;
    // Reads all nf values even past the tenth, because the site lines follow in the same stream
    // and would otherwise be misread as frequencies.
    for (int k = 0; k < nf; ++k) {
        double f = 0;
        if (std::fscanf(in, "%lf", &f) != 1 || !std::isfinite(f) || !(f > 0)) {
            std::fclose(in);
            return 1;
        }
        if (used < kMaxFreqs) freqs[used++] = f;
    }
    std::FILE *out = std::fopen(outputPath, "w");
    if (!out) {
        my_syslog("propagation: cannot create %s (%d)", outputPath, errno);
        std::fclose(in);
        return 1;
    }
    // From here Emit and dsx write to the table. Every exit below sets this back to null before
    // closing the file, or a later calc would have dsx write to a closed stream.
    g.out = out;
    g.flag = flag;
    g.month = month;
    g.day = day;
    g.flux = flux;
    g.ssn = spots(flux);
    g.dB1 = power;
    g.nfreq = used;
    for (int k = 0; k < used; ++k) g.freq[k] = freqs[k];

    double la = 0, lo = 0;
    if (!ReadSite(in, la, lo, g.site1)) {
        g.out = nullptr;
        std::fclose(out);
        std::fclose(in);
        return 0;
    }
    g.lat1 = la * kPi / 180;
    g.lon1 = -lo * kPi / 180;
    if (g.flag < 4) Emit("Transmitter %s\n", g.site1);
    while (ReadSite(in, la, lo, g.site2)) {
        g.lat2 = la * kPi / 180;
        g.lon2 = -lo * kPi / 180;
        PathGeometry();
        const int n = HopCount(g.d);
        const double x = g.d / (2.0 * n);
        const double e = HopElevation(x);
        if (g.flag < 4) {
            // Uses the 320 km reflection height, whereas the per-cell delay in dsx comes from the
            // 350 km path. For d = 1 and 3 hops that is about 22.7 ms here against 22.9 ms there.
            const double delay = 2.0 * n * 6691.2 * std::sin(x) / std::cos(e) * kDelayMsPerKm;
            Emit("\nReceiver %s\n", g.site2);
            Emit("\n10-cm solar flux:%4.0lf   SN:%4.0lf   Month:%3.0lf   Day:%3.0lf\n", g.flux, g.ssn, g.month,
                 g.day);
            Emit("Power:%3.0f dBW    Distance:%6.0f km    Delay:%5.1f ms\n", g.dB1, g.d * kEarthKm, delay);
            Emit("Location                        Lat      Long    Azim\n");
            // Signs are kept instead of switching letters: a site at 10 degrees east prints as
            // -10.00W, and southern latitudes print as negative N.
            Emit("%-27s %7.2fN  %7.2fW    %3.0f\n", g.site1, g.lat1 * 180 / kPi, g.lon1 * 180 / kPi,
                 g.b1 * 180 / kPi);
            Emit("%-27s %7.2fN  %7.2fW    %3.0f\n", g.site2, g.lat2 * 180 / kPi, g.lon2 * 180 / kPi,
                 g.b2 * 180 / kPi);
            Emit("UT LT  MUF Zen");
            for (int k = 0; k < g.nfreq; ++k) Emit("%7.1f", g.freq[k]);
            Emit("\n");
        }
        for (int h = 0; h < 24; ++h) {
            g.hour = h;
            // The sun's position must follow the new hour before ComputeModes uses it. The path
            // geometry does not depend on the hour and is computed once per receiver.
            SubsolarPoint();
            // Local solar time at the receiver. At 75 degrees west and h = 3, fmod gives 3 - 5 =
            // -2, since it keeps the sign, and the next line makes it 22.
            double lt = std::fmod(h - g.lon2 * 12 / kPi, 24.0);
            if (lt < 0) lt += 24;
            ComputeModes();
            double mlat, mlon;
            PointAlongPath(g.d / 2, mlat, mlon);
            const double elevSun = 90 - ZenithAt(mlat, mlon) * 180 / kPi;
            Emit("%2.0f %2.0f", static_cast<double>(h), lt);
            Emit("%5.1f%4.0f ", g.mufF[g.n], elevSun);
            if (g.flag != 4) {
                for (int k = 0; k < g.nfreq; ++k) {
                    // pathloss overwrites the levels and flag bits for each frequency, so the cell
                    // has to be written before the next frequency is evaluated.
                    const int m = pathloss(g.n, g.freq[k]);
                    if (m > 0) {
                        dsx(m);
                    } else {
                        // Seven blanks match the %7.1f column headings and keep later columns
                        // aligned.
                        Emit("       ");
                    }
                }
            } else {
                double bestLevel = -1e300, bestF = 0;
                int bestM = 0;
                for (int k = 0; k < g.nfreq; ++k) {
                    const int m = pathloss(g.n, g.freq[k]);
                    // The comparison is strict, so of equally strong frequencies the first one
                    // listed is kept.
                    if (m > 0 && g.dB2[m] > bestLevel) {
                        bestLevel = g.dB2[m];
                        bestF = g.freq[k];
                        bestM = m;
                    }
                }
                Emit("%8.5lf", bestF);
                if (bestM > 0) {
                    // Later frequencies in the loop have overwritten dB2 and the flag bits, so the
                    // best one is evaluated again before its cell is formatted.
                    pathloss(g.n, bestF);
                    dsx(bestM);
                }
            }
            Emit("\n");
        }
    }
    g.out = nullptr;
    const bool bad = std::ferror(out) != 0;
    std::fclose(out);
    std::fclose(in);
    if (bad) my_syslog("propagation: write error on %s", outputPath);
    return 0;
}

}  // namespace

namespace propagation {

double LatitudeFactor(double lat) {
    const double a = std::fabs(lat);
    // The limits belong to the poleward band: exactly pi/6 returns 1.0 and exactly pi/4 returns
    // 0.8.
    if (a < kPi / 6) return 1.2;
    if (a < kPi / 4) return 1.0;
    return 0.8;
}

double IonosphericDayLength(double lat, double month, double day) {
    const double y2 = 0.409 * std::cos(0.0172 * (30.4 * month - 20.4 + day));
    // u is the cosine of the hour angle at which the sun reaches 105 degrees from the zenith;
    // -0.26 approximates cos 105. The 0.001 keeps the divisor above zero at the poles.
    const double u = (-0.26 + std::sin(y2) * std::sin(lat)) / (std::cos(y2) * std::cos(lat) + 0.001);
    // The atan2 form equals asin(u) for |u| <= 1, and 7.639437 is 24 / pi. On the equator at an
    // equinox u is about -0.26, which gives 14.0 hours.
    return 12 - 7.639437 * std::atan2(u, std::sqrt(std::fabs(1 - u * u)));
}

double ControlPointMuf(double flux, double month, double day, double hour, double lat, double lon, double dPath,
                       double k) {
    const double ssn = spots(flux);
    // Day angle from the winter solstice; y2 is minus the solar declination.
    const double y1 = 0.0172 * (30.4 * month - 20.4 + day);
    const double y2 = 0.409 * std::cos(y1);
    // UT of local noon (longitude west-positive) with a two-term equation of time,
    // and the hours from it, in -12..12.
    const double noon = 12 + 3.82 * lon + 0.13 * (std::sin(y1) + 1.2 * std::sin(2 * y1));
    const double fromNoon = std::remainder(hour - noon, 24.0);
    // The day length falls to about zero where u is near 1; the floor keeps w finite.
    const double daylength = std::max(IonosphericDayLength(lat, month, day), 1e-6);
    // The F2 profile. By day: the response of a first-order lag of m9 hours (longer
    // the higher the noon sun) to the noon-sun cosine shaped as a half cosine over the
    // day, starting from zero at sunrise. By night: the sunset value decaying as
    // exp(-t/2) in hours t; that night level holds after sunrise until the day's
    // value passes it.
    const double noonCos = std::fabs(std::cos(lat + y2));
    // Lag in hours: 9.7 with the sun overhead at noon, about 2.4 with it 30 degrees off the
    // zenith, and at least 0.1 so that the divisions by m9 stay finite.
    const double m9 = std::max(0.1, 9.7 * std::pow(noonCos, 9.6));
    const double w = kPi / daylength;
    const double b = w * m9;
    const double norm = noonCos / (1 + b * b);
    // This is the daytime expression evaluated at fromNoon = daylength / 2, so the day and night
    // branches join without a step at sunset.
    const double atSunset = norm * b * (1 + std::exp(-daylength / m9));
    double profile;
    if (std::fabs(fromNoon) <= daylength / 2) {
        const double sinceSunrise = fromNoon + daylength / 2;
        const double rising =
            norm * (std::cos(w * fromNoon) + b * (std::sin(w * fromNoon) + std::exp(-sinceSunrise / m9)));
        profile = std::max(rising, atSunset * std::exp(-0.5 * (24 - daylength)));
    } else {
        // The 48 makes the argument positive before fmod. With a 14-hour day and fromNoon = -9,
        // the sum is 32 and the result 8 hours after sunset.
        const double sinceSunset = std::fmod(fromNoon - daylength / 2 + 48.0, 24.0);
        profile = atSunset * std::exp(-0.5 * sinceSunset);
    }
    // The distance factor grows with path length and then saturates. Once 1.59 * dPath exceeds 1,
    // the argument is 2.5 / 1.59 = 1.572, just over pi / 2, so s is 1 and the factor 3.5 beyond
    // about 4000 km.
    const double s = std::sin(std::min(2.5 * dPath * k, kPi / 2));
    // Sunspots scale the result linearly, 1.4 times at 100. The last factor matters only for long
    // days: 0.998 at 12 hours, 0.9 at 24.
    return LatitudeFactor(lat) * (1 + 0.004 * ssn) * (1 + 2.5 * std::pow(s, 1.5)) *
           std::sqrt(58 * std::sqrt(std::max(profile, 0.0)) + 6) * (1 - 0.1 * std::exp(daylength / 3 - 8));
}

}  // namespace propagation

extern "C" {

// Sunspot number from 10-cm flux, in three pieces that nearly meet: about 60 at flux 110 and 170
// at flux 213. The negated comparison also sends NaN to 0.
double spots(double flux) {
    if (!(flux >= 65)) return 0;
    if (flux < 110) return 108.36 - 0.005896 * (flux - 200.6) * (flux - 200.6);
    if (flux < 213) return 1.068 * flux - 57.48;
    return 384 - 0.0011059 * (flux - 652.9) * (flux - 652.9);
}

// Path MUF as the lowest of the control-point values, capped at 100. Angles are in radians,
// longitudes west-positive. It uses only its arguments, not g, and returns 0 for non-finite input.
double minimuf(double flux, double month, double day, double hour, double lat1, double lon1, double lat2,
               double lon2) {
    if (!Finite({flux, month, day, hour, lat1, lon1, lat2, lon2})) return 0;
    const double cd = std::sin(lat1) * std::sin(lat2) + std::cos(lat1) * std::cos(lat2) * std::cos(lon1 - lon2);
    const double d = std::acos(Clamp1(cd));
    const double k6 = std::max(1.59 * d, 1.0);
    const double k = 1 / k6;
    // Control points at k/2 and 0.9999 - k/2 of the path from the receiver (one at
    // the middle of a short path), by interpolation along the great circle.
    double fractions[2] = {k / 2, 0.9999 - k / 2};
    // For d = 1, k is 0.629 and the points lie at 0.314 and 0.685 of the path. Up to about 0.629
    // radians k is 1, and the first fraction alone gives the middle.
    const int points = k6 > 1.0001 ? 2 : 1;
    const double ax = std::cos(lat2) * std::cos(lon2), ay = std::cos(lat2) * std::sin(lon2), az = std::sin(lat2);
    const double bx = std::cos(lat1) * std::cos(lon1), by = std::cos(lat1) * std::sin(lon1), bz = std::sin(lat1);
    double muf = 100;
    for (int p = 0; p < points; ++p) {
        const double t = fractions[p];
        double x = ax, y = ay, z = az;
        // The interpolation divides by sin(d), so coincident and antipodal ends use the receiver's
        // own position.
        if (d > 1e-9 && std::sin(d) > 1e-9) {
            const double wa = std::sin((1 - t) * d) / std::sin(d), wb = std::sin(t * d) / std::sin(d);
            x = wa * ax + wb * bx;
            y = wa * ay + wb * by;
            z = wa * az + wb * bz;
        }
        const double lat = std::atan2(z, std::hypot(x, y));
        const double lon = std::atan2(y, x);
        const double v = propagation::ControlPointMuf(flux, month, day, hour, lat, lon, d, k);
        if (v < muf) muf = v;
    }
    return muf;
}

// Fills the MUFs, absorption and day/night bits of mode m, where m0 is the vertical-incidence
// equivalent of the path MUF. An out-of-range m is ignored, as it would index past the arrays.
void ion(int m, double d, double m0) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (m < 1 || m >= kModes || !std::isfinite(d) || !std::isfinite(m0)) return;
    const double x = d / (2.0 * m);
    const double e = HopElevation(x);
    const double i = std::asin(Clamp1(kHopRatio * std::cos(e)));
    const double iE = std::asin(Clamp1(kERatio * std::cos(e)));
    g.mufF[m] = m0 / std::cos(i);
    g.mufE[m] = 0;
    g.absorp[m] = 0;
    g.daynight[m] = 0;
    // Visits the midpoint of each hop: for m = 3 and d = 1 these are 0.167, 0.5 and 0.833.
    for (double s = x; s < d; s += 2 * x) {
        double lat, lon;
        PointAlongPath(s, lat, lon);
        const double chi = ZenithAt(lat, lon);
        const double cc = std::cos(chi);
        double foE = cc > 0 ? 0.9 * std::pow(cc * (1.44 * g.ssn + 180), 0.25) : 0;
        if (foE < 0.005 * g.ssn) foE = 0.005 * g.ssn;
        // Keeps the largest E-layer MUF over the hops, since one blocking point is enough to
        // affect the mode.
        if (foE / std::cos(iE) > g.mufE[m]) g.mufE[m] = foE / std::cos(iE);
        double angle;
        // The limit is 100.8 degrees. The daylight branch divides chi by 1.12, which reaches
        // exactly 90 degrees there, so the absorption has no step between day and night.
        if (chi > 1.75929188600984) {
            g.daynight[m] |= 2;
            angle = kPi / 2;
        } else {
            g.daynight[m] |= 1;
            angle = chi * 0.8928571428571429;
        }
        const double ca = std::max(std::cos(angle), 0.0);
        // A negative base would make pow return NaN. Each hop adds at least 0.1, even in darkness.
        g.absorp[m] += std::max(std::pow(ca, 1.3) * (1 + 0.0037 * g.ssn), 0.1);
    }
}

// Chooses the strongest of modes n to n + 2 at frequency f and returns its hop count, or 0 if none
// is open. ComputeModes must have filled those modes first. Writes dB2 and bits 4, 8 and 16.
int pathloss(int n, double f) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (n < 1 || n + 2 >= kModes || !(f > 0) || !std::isfinite(f)) return 0;
    double best = kNoise;
    int winner = 0;
    for (int m = n; m <= n + 2; ++m) {
        // Drops the bits of the previous frequency but keeps the day/night bits, which ion sets
        // once per hour.
        g.daynight[m] &= static_cast<unsigned char>(~(4 | 8 | 16));
        // A mode is open only below 85 percent of its MUF: with a MUF of 20, below 17.
        if (!(0.85 * g.mufF[m] > f)) continue;
        const double iE = std::asin(Clamp1(kERatio * std::cos(g.beta[m])));
        // Power less 3 dB per hop, the spreading loss and the absorption, which falls with
        // frequency. With power 20, 3 hops, 6865 km and f = 14, the level before absorption is
        // about -101.1.
        double level = g.dB1 - 3.0 * m - 12.44 - 20 * std::log10(g.path[m] * f) -
                       677.2 * g.absorp[m] / (std::cos(iE) * (std::pow(f + 1.42, 1.98) + 10.2));
        g.dB2[m] = level;
        if (level < -123) g.daynight[m] |= 4;
        if (f < g.mufE[m]) {
            g.daynight[m] |= 8;
            // The 3 dB E-layer penalty affects only the choice between modes; dB2 was stored
            // before it, so reported levels leave it out.
            level -= 3;
        }
        if (level > best) {
            best = level;
            winner = m;
        }
    }
    if (winner == 0) return 0;
    double sum = 0;
    for (int m = n; m <= n + 2; ++m) {
        if (m == winner || !(0.85 * g.mufF[m] > f)) continue;
        // 0.460517 is ln(10) / 5, so this sums squared powers, and 5 log10 below turns the sum
        // back into decibels. One other mode at -110 gives -110, and the winner is flagged when it
        // is below -107.
        sum += std::exp(0.460517 * g.dB2[m]);
    }
    if (sum > 0 && g.dB2[winner] < 5 * std::log10(sum) + 3) g.daynight[winner] |= 16;
    return winner;
}

// Formats mode m from the last pathloss call into tempString, and into the table if one is open. A
// weak signal ('s') takes precedence over competing modes ('m'); 'x' means the path has both day
// and night reflection points.
void dsx(int m) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (m < 1 || m >= kModes) return;
    const unsigned char dn = g.daynight[m];
    const char end = (dn & 4) ? 's' : ((dn & 16) ? 'm' : ' ');
    const char mark = ((dn & 3) == 3) ? 'x' : ((dn & 1) ? 'j' : ((dn & 2) ? 'n' : ' '));
    // Flag 2 shows the elevation in degrees, 3 the delay in milliseconds, and other values the
    // level plus 123.
    switch (g.flag) {
        case 2:
            std::snprintf(g.tempString, sizeof g.tempString, "%4.0f%c%1i%c", g.beta[m] * 180 / kPi, mark, m, end);
            break;
        case 3:
            std::snprintf(g.tempString, sizeof g.tempString, "%5.1f%c%1i", g.path[m] * kDelayMsPerKm, mark, m);
            break;
        default:
            std::snprintf(g.tempString, sizeof g.tempString, "%4.0f%c%1i%c", g.dB2[m] + 123, mark, m, end);
            break;
    }
    if (g.out) std::fputs(g.tempString, g.out);
}

double antgain(double freqMHz, double elevationDegrees) {
    // Half-wave horizontal dipole half a wavelength at 14 MHz (10.7 m) over perfect
    // ground, broadside: 2.15 dBi + ground factor 20 log10 |2 sin(2 pi h sin(e) / lambda)|.
    if (!std::isfinite(freqMHz) || !std::isfinite(elevationDegrees) || freqMHz <= 0) return -99.0;
    const double e = std::clamp(elevationDegrees, 0.0, 90.0) * kPi / 180;
    const double lambda = 299.792458 / freqMHz;
    const double gf = std::fabs(2 * std::sin(2 * kPi * 10.7 * std::sin(e) / lambda));
    // At the horizon the ground factor vanishes and log10 would go to minus infinity. At 14 MHz
    // and 30 degrees gf is 2, giving about 8.2 dBi.
    if (gf < 1e-5) return -99.0;
    return 2.15 + 20 * std::log10(gf);
}

// Zenith angle in radians at path angle x, measured from the transmitter of the last request and
// at its hour.
double zenith(double x) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (!std::isfinite(x)) return 0;
    double lat, lon;
    PointAlongPath(x, lat, lon);
    return ZenithAt(lat, lon);
}

double calcX(int flag, int month, int day, int hour, int flux, double f, double lat1, double lon1, double lat2,
             double lon2, double power) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    return CalcLocked(flag, month, day, hour, flux, f, lat1, lon1, lat2, lon2, power, nullptr, nullptr);
}

// Winning hop count of the last calc or calcX, 0 if it was refused or found no open mode.
// shellFiles does not change it.
int GetNumberHops(void) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    return g.numHops;
}

double calc(double *hops, double *flags, void *, int flag, int month, int day, int hour, int flux, double f,
            double lat1, double lon1, double lat2, double lon2, double power) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    // Preset so the caller can tell the outcomes apart: -999 remains after a refused request,
    // while a valid one with no open mode gives 0 in both.
    if (hops) *hops = -999.0;
    if (flags) *flags = -999.0;
    return CalcLocked(flag, month, day, hour, flux, f, lat1, lon1, lat2, lon2, power, hops, flags);
}

int shell(void) { return shellFiles("TEST.TXT", "OUTFILE.TXT"); }

// Holds the lock for the whole table, so predictions from other threads wait until it is finished.
int shellFiles(const char *inputPath, const char *outputPath) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    return ShellLocked(inputPath, outputPath);
}

int GetPropagationCell(char *dst, int size) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (!dst || size < 1) return 0;
    std::snprintf(dst, static_cast<size_t>(size), "%s", g.tempString);
    // Returns the characters actually stored, which is fewer than the cell's length if dst is too
    // small.
    return static_cast<int>(std::strlen(dst));
}

// Details of one mode of the last path, or -1 if m was not among its modes. The level in out[5]
// and flag bits 4, 8 and 16 come from pathloss and belong to the last frequency evaluated, not to
// the mode alone.
int GetPropagationMode(int m, double out[6], int *flags) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    if (m < 1 || m >= kModes || !g.computed[m] || !out) return -1;
    out[0] = g.beta[m] * 180 / kPi;
    out[1] = g.path[m];
    out[2] = g.mufF[m];
    out[3] = g.mufE[m];
    out[4] = g.absorp[m];
    out[5] = g.dB2[m];
    if (flags) *flags = g.daynight[m];
    return 0;
}

// Great-circle distance in km of the last path computed; a refused request leaves it unchanged.
double GetPropagationDistance(void) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    return g.d * kEarthKm;
}

// MUF of the lowest mode, 0 before the first prediction. After a table it belongs to the last
// receiver at hour 23.
double GetPropagationMuf(void) {
    std::lock_guard<std::recursive_mutex> l(gLock);
    return g.n > 0 ? g.mufF[g.n] : 0;
}

// Adds as unsigned so that overflow wraps instead of being undefined.
int addFunction(int a, int b) { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); }

int multiplyFunction(int a, int b) {
    const int product = static_cast<int>(static_cast<unsigned>(a) * static_cast<unsigned>(b));
    my_syslog("a: %d  b: %d  product: %d \r\n", a, b, product);
    return product;
}

int stringLength(const char *text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

double aTest(double x) { return 2 * x; }

}  // extern "C"
