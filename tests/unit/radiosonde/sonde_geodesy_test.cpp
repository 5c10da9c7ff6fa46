// Geodesy: the observer's view of a sonde against GeographicLib (CartConvert,
// GeodSolve), the earth-centred to geodetic conversion of the V41 decoder against
// GeographicLib, and the exact cases of the formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "decoders/radiosonde/sonde_internal.h"
#include "tarvik_sonde.h"

namespace {

constexpr double kDeg = 180.0 / M_PI;

TEST(SondeGeodesy, ExactCases) {
    EXPECT_DOUBLE_EQ(EarthRadiusInMeters(0.0), 6378137.0);
    EXPECT_NEAR(EarthRadiusInMeters(M_PI / 2), 6356752.3, 1e-6);
    float d, az, el;
    // 1,000 m straight up.
    CalculateBearing(&d, &az, &el, 47.0f, 8.0f, 400.0f, 47.0f, 8.0f, 1400.0f);
    EXPECT_FLOAT_EQ(d, 1.0f);
    EXPECT_NEAR(el, 90.0f, 1e-3);
    // One degree due north at the same height: azimuth 0, below the horizon.
    CalculateBearing(&d, &az, &el, 47.0f, 8.0f, 400.0f, 48.0f, 8.0f, 400.0f);
    EXPECT_NEAR(std::fmod(az + 180.0f, 360.0f) - 180.0f, 0.0f, 1e-3);
    EXPECT_LT(el, 0.0f);
    // Due east on the equator: azimuth 90.
    CalculateBearing(&d, &az, &el, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f);
    EXPECT_NEAR(az, 90.0f, 1e-3);
    // The point of the observer itself.
    Point p = LocationToPoint(Location{0.0, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(p.x, 6378137.0);
    EXPECT_DOUBLE_EQ(p.radius, 6378137.0);
    EXPECT_NEAR(Distance(p, LocationToPoint(Location{0.0, 0.0, 250.0})), 250.0, 1e-6);
}

// Observer and sonde, with the sonde's east, north and up offsets from the observer
// in the observer's local frame as GeographicLib's CartConvert -l gives them.
struct View {
    double lat0, lon0, h0, lat, lon, h;
    double e, n, u;
};
const View kViews[] = {
    {52.2, 21.0, 100, 52.2189, 20.9838, 150, -1107.174913563, 2103.201244310, 49.557197473},
    {52.2, 21.0, 100, 52.9, 21.5, 25000, 33777.292380974, 78314.384512856, 24331.969079797},
    {-33.9, 151.2, 30, -34.8, 150.1, 18000, -100938.273643353, -100654.921837701, 16379.412222168},
    {40.0, -105.0, 1600, 40.5, -106.2, 30000, -102191.621951069, 56468.715466299, 27336.794226458},
    {64.1, -21.9, 10, 64.9, -23.5, 12000, -75895.193807220, 90305.984234917, 10903.271678425},
    {0.5, -0.5, 0, -0.4, 0.6, 20000, 122824.893268805, -99816.634276160, 18036.919435046},
    {-54.8, -68.3, 20, -55.9, -66.1, 15000, 137907.329141587, -124907.146934260, 12275.309012741},
    {35.0, 179.5, 0, 35.2, -179.6, 9000, 82071.088838519, 22589.578508242, 8433.194955460},  // across 180°
};

// The local-radius sphere is within 0.5 % in range and a few tenths of a degree in
// direction of the ellipsoid's answer for sondes within a few hundred kilometres.
TEST(SondeGeodesy, ObserverViewAgainstGeographicLib) {
    for (const View &v : kViews) {
        SCOPED_TRACE(::testing::Message() << v.lat << " " << v.lon);
        float d, az, el;
        CalculateBearing(&d, &az, &el, static_cast<float>(v.lat0), static_cast<float>(v.lon0),
                         static_cast<float>(v.h0), static_cast<float>(v.lat), static_cast<float>(v.lon),
                         static_cast<float>(v.h));
        const double range = std::sqrt(v.e * v.e + v.n * v.n + v.u * v.u) / 1000.0;
        double azimuth = std::atan2(v.e, v.n) * kDeg;
        if (azimuth < 0) azimuth += 360.0;
        const double elevation = std::atan2(v.u, std::hypot(v.e, v.n)) * kDeg;
        EXPECT_NEAR(d, range, 0.005 * range);
        double daz = std::fabs(az - azimuth);
        EXPECT_LT(std::min(daz, 360.0 - daz), 0.3);
        EXPECT_NEAR(el, elevation, 0.3);
    }
}

// GeographicLib's GeodSolve -i: initial azimuth of the geodesic.
TEST(SondeGeodesy, AzimuthAgainstGeodesic) {
    struct {
        double lat1, lon1, lat2, lon2, azi;
    } cases[] = {{52.2, 21.0, 52.9, 21.5, 23.33092266051},
                 {-33.9, 151.2, -34.8, 150.1, 360.0 - 134.91910827930},
                 {35.0, 179.5, 35.2, -179.6, 74.61083961719}};
    for (const auto &c : cases) {
        float d, az, el;
        CalculateBearing(&d, &az, &el, static_cast<float>(c.lat1), static_cast<float>(c.lon1), 0.0f,
                         static_cast<float>(c.lat2), static_cast<float>(c.lon2), 0.0f);
        EXPECT_NEAR(az, c.azi, 0.3) << c.lat2 << " " << c.lon2;
    }
}

// Earth-centred points from GeographicLib's CartConvert, back to geodetic.
TEST(SondeGeodesy, EcefToGeodeticAgainstGeographicLib) {
    struct {
        double x, y, z, lat, lon, h;
    } cases[] = {
        {6378137.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {-2269402.041142, -3930719.638059, 4508561.612302, 45.0, -120.0, 30000.0},
        {11034.080264, 1945.606058, 6376742.536648, 89.9, 10.0, 20000.0},
        {2608501.862538, -4324162.953648, -3890991.700539, -37.8, -58.9, 5000.0},
        {3656139.135027, 1402274.376157, 5017880.789591, 52.2189, 20.9838, 150.0},
        {-2722311.4, -4505634.9, -3664843.0, -35.02444361011116, -121.14043484831839, 43132.838683036},
        {3915451.542, 1499907.031, 5012812.345, 50.27396996431852, 20.96052893078937, 169664.826555600},
    };
    for (const auto &c : cases) {
        double lat, lon, h;
        sonde::v41::EcefToGeodetic(c.x, c.y, c.z, lat, lon, h);
        EXPECT_NEAR(lat, c.lat, 1e-7) << c.lat;
        EXPECT_NEAR(lon, c.lon, 1e-7) << c.lat;
        EXPECT_NEAR(h, c.h, 0.01) << c.lat;
    }
}

TEST(SondeGeodesy, SetLocationStoresFloats) {
    EXPECT_EQ(SetLocation(52.123456789, -1.5, 12.25), 0);
    SondeFrameRecord r{};
    r.latitude = 52.123456789;
    r.longitude = -1.5;
    r.altitude = 1012.25;
    sonde::FillBearing(r);
    EXPECT_NEAR(r.distance, 1.0, 1e-6);
    EXPECT_NEAR(r.elevation, 90.0, 1e-2);
}

}  // namespace
