// The observer's location and the geodesy of distance, azimuth and elevation.
//
// The earth is taken as a sphere of the local radius at each latitude, the
// geodetic latitude used directly: good to a fraction of a percent at the ranges a
// sonde is heard (a few hundred kilometres).
#include <atomic>
#include <cmath>

#include "decoders/radiosonde/sonde_internal.h"
#include "tarvik_frame.h"

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// Floats near 180 degrees step by about 0.000015 degree, less than 2 m on the ground.
std::atomic<float> userLat{0}, userLon{0}, userAlt{0};

}  // namespace

namespace sonde {

Observer CurrentObserver() {
    return Observer{userLat.load(std::memory_order_relaxed), userLon.load(std::memory_order_relaxed),
                    userAlt.load(std::memory_order_relaxed)};
}

// Latitude, longitude and altitude of the record must be filled in first; the bearing is worked
// out from them.
void FillBearing(SondeFrameRecord &r) {
    Observer o = CurrentObserver();
    float d = 0, az = 0, el = 0;
    CalculateBearing(&d, &az, &el, o.latitude, o.longitude, o.altitude, static_cast<float>(r.latitude),
                     static_cast<float>(r.longitude), static_cast<float>(r.altitude));
    r.distance = d;
    r.azimuth = az;
    r.elevation = el;
}

}  // namespace sonde

extern "C" {

int SetLocation(double latitude, double longitude, double altitude) {
    userLat.store(static_cast<float>(latitude), std::memory_order_relaxed);
    userLon.store(static_cast<float>(longitude), std::memory_order_relaxed);
    userAlt.store(static_cast<float>(altitude), std::memory_order_relaxed);
    my_syslog("userLat %g", static_cast<double>(userLat.load()));
    my_syslog("userLon %g", static_cast<double>(userLon.load()));
    my_syslog("userAlt %g", static_cast<double>(userAlt.load()));
    return 0;
}

// Takes radians, unlike the degrees of Location. It gives 6378137 m at the equator and 6356752.3 m
// at the poles.
double EarthRadiusInMeters(double lat) {
    constexpr double a = 6378137.0, b = 6356752.3;
    constexpr double a2 = 40680631590769.0, b2 = 40408299803555.29;
    const double c = std::cos(lat), s = std::sin(lat);
    const double t1 = a2 * c, t2 = b2 * s, t3 = a * c, t4 = b * s;
    return std::sqrt((t1 * t1 + t2 * t2) / (t3 * t3 + t4 * t4));
}

// The x axis passes through latitude 0, longitude 0 and the z axis through the north pole. The
// radius is the length of the vector, altitude included.
Point LocationToPoint(Location c) {
    const double lat = c.latitude * kDegToRad, lon = c.longitude * kDegToRad;
    const double r = EarthRadiusInMeters(lat) + c.altitude;
    Point p;
    p.x = std::cos(lon) * std::cos(lat) * r;
    p.y = std::sin(lon) * std::cos(lat) * r;
    p.z = std::sin(lat) * r;
    p.radius = r;
    return p;
}

double Distance(Point a, Point b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Turns the globe until a lies on the x axis: first by a's longitude, through the difference, then
// by its latitude about the y axis. Seen from a, the result has x pointing up, y east and z north.
Point Globe_Rotation(Location b, Location a, double radiusOfB) {
    Location shifted{b.latitude, b.longitude - a.longitude, b.altitude};
    Point p = LocationToPoint(shifted);
    // A point at the centre of the earth has no direction to keep.
    const double scale = p.radius != 0.0 ? radiusOfB / p.radius : 0.0;
    const double x = p.x * scale, y = p.y * scale, z = p.z * scale;
    const double t = -a.latitude * kDegToRad;
    Point out;
    out.x = x * std::cos(t) - z * std::sin(t);
    out.y = y;
    out.z = x * std::sin(t) + z * std::cos(t);
    out.radius = 0.0;
    return out;
}

// Altitudes are in metres and the distance, a straight line through space, comes out in
// kilometres. Each output pointer may be null.
void CalculateBearing(float *distance, float *azimuth, float *elevation, float observerLat, float observerLon,
                      float observerAlt, float targetLat, float targetLon, float targetAlt) {
    Location a{observerLat, observerLon, observerAlt};
    Location b{targetLat, targetLon, targetAlt};
    Point ap = LocationToPoint(a), bp = LocationToPoint(b);
    // Rounded to whole metres first: 1234.6 m becomes 1.235 km.
    const double km = std::round(Distance(ap, bp)) * 0.001;
    Point br = Globe_Rotation(b, a, bp.radius);
    // atan2 counts from east towards north, a compass from north towards east. Due east is 90 - 0
    // = 90; due west is 90 - 180 = -90, which the next line makes 270.
    double az = 90.0 - std::atan2(br.z, br.y) * kRadToDeg;
    if (az < 0.0) az += 360.0;
    if (az > 360.0) az -= 360.0;
    // Taking off the observer's radius measures height from the plane of the horizon, so a distant
    // target at the observer's own altitude comes out below zero.
    const double el = std::atan2(br.x - ap.radius, std::sqrt(br.y * br.y + br.z * br.z)) * kRadToDeg;
    if (distance) *distance = static_cast<float>(km);
    if (azimuth) *azimuth = static_cast<float>(az);
    if (elevation) *elevation = static_cast<float>(el);
}

}  // extern "C"
