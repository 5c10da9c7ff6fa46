// Propagation predictor: sunspot curve, hop geometry, the level formula worked by
// hand, flags and cells, the batch mode, degenerate input, and the MUF beside an
// independent MINIMUF 3.5 table (../shared/reference).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarvik_util.h"
#include "util/propagation_internal.h"

namespace {

// These tests check the propagation predictor by calling its functions and comparing the results
// with geometry and formulas worked out in the test itself. A prediction leaves its result behind
// in shared state, which the hop, mode, distance and cell getters then read, so a test must
// predict first and read afterwards, before the next prediction replaces it. The batch tests pass
// real files in a temporary directory through shellFiles. The reference tests skip the stored
// prediction and compare minimuf and its day-length and latitude helpers with a table or closed
// formulas.
constexpr double kPi = 3.14159265358979323846;

// The curve changes form at fluxes 65, 110 and 213, and the cases sit on both sides of each
// change. The pieces do not quite meet: at 109.9 the quadratic gives 59.857 and the straight line
// would give 59.893, so the 1e-3 tolerance also shows which piece was used.
TEST(Propagation, SunspotNumberFollowsThePiecewiseCurve) {
    struct Case {
        double flux, ssn;
    } cases[] = {{0, 0},         {64.9, 0},        {65, 108.36 - 0.005896 * 135.6 * 135.6},
                 {70, 7.7959},   {109.9, 108.36 - 0.005896 * 90.7 * 90.7},
                 {110, 60.0},    {150, 102.72},    {212.9, 1.068 * 212.9 - 57.48},
                 {213, 384 - 0.0011059 * 439.9 * 439.9}, {300, 384 - 0.0011059 * 352.9 * 352.9}};
    for (const Case &c : cases) EXPECT_NEAR(spots(c.flux), c.ssn, 1e-3) << c.flux;
    EXPECT_EQ(spots(std::nan("")), 0);
}

// Two points on the equator dKm apart.
double Predict(double dKm, double f, int hour = 12, int month = 4, int flux = 150) {
    // On the equator a distance is purely a difference in longitude: 3000 km / 6371.2 is 0.4709
    // rad, or 26.98 degrees.
    return calcX(1, month, 15, hour, flux, f, 0.0, 0.0, 0.0, dKm / 6371.2 * 180 / kPi, 30);
}

TEST(Propagation, HopCountsAndElevations) {
    struct Case {
        double km;
        int hops;
        double elevation;  // degrees at 350 km, -1 when not pinned
    } cases[] = {{500, 1, -1}, {3000, 2, -1}, {10000, 5, -1}, {19000, 9, -1}};
    for (const Case &c : cases) {
        Predict(c.km, 1.0);
        double mode[6];
        int flags = 0;
        // A return of 0 means the mode with that many hops was worked out, and -1 that it was not.
        // Finding c.hops but not c.hops - 1 pins the smallest count the predictor starts from.
        ASSERT_EQ(GetPropagationMode(c.hops, mode, &flags), 0) << c.km;
        EXPECT_EQ(GetPropagationMode(c.hops - 1, mode, &flags), -1) << c.km;  // lower count not tried
        // elevation at 350 km from the geometry, by hand
        const double x = c.km / 6371.2 / (2 * c.hops);
        // Fetched again because the refused call above was given the same array.
        ASSERT_EQ(GetPropagationMode(c.hops, mode, &flags), 0);
        EXPECT_NEAR(mode[0], std::atan((std::cos(x) - 6371.2 / 6721.2) / std::sin(x)) * 180 / kPi, 1e-9);
        // and the 320 km elevation of n hops is at least 10 degrees, of n-1 below
        const double e = std::atan((std::cos(x) - 0.9521759923481588) / std::sin(x));
        EXPECT_GE(e, 0.1745329251993889 - 1e-12);
        if (c.hops > 1) {
            const double x1 = c.km / 6371.2 / (2 * (c.hops - 1));
            EXPECT_LT(std::atan((std::cos(x1) - 0.9521759923481588) / std::sin(x1)), 0.1745329251993889);
        }
        EXPECT_NEAR(GetPropagationDistance(), c.km, 1e-6);
    }
}

TEST(Propagation, LevelFormulaOfTheWinningModeWorkedByHand) {
    const double f = 7.0;
    const double level = Predict(3000, f);
    // -123 is the value for no mode at all, so anything above it guarantees a winner whose hop
    // count can be looked up next.
    ASSERT_GT(level, -123.0);
    const int m = GetNumberHops();
    double mode[6];
    int flags = 0;
    ASSERT_EQ(GetPropagationMode(m, mode, &flags), 0);
    const double beta = mode[0] * kPi / 180, path = mode[1], absorp = mode[4];
    // 0.98302783 is 6371.2 / 6481.2, so iE is the ray's angle from the vertical at 110 km.
    // Dividing by its cosine in the formula below makes absorption grow as the ray gets flatter.
    const double iE = std::asin(0.9830278343516633 * std::cos(beta));
    const double expected = 30 - 3.0 * m - 12.44 - 20 * std::log10(path * f) -
                            677.2 * absorp / (std::cos(iE) * (std::pow(f + 1.42, 1.98) + 10.2));
    EXPECT_NEAR(mode[5], expected, 1e-9);
    // the result is the stored level: an E-layer flag (8) costs 3 dB only when the
    // modes compete
    EXPECT_NEAR(level, expected + 123, 1e-9);
    // path length of the ray by hand
    const double x = 3000 / 6371.2 / (2 * m);
    // Each hop is two equal slants. The law of sines, in the triangle of earth's centre, ground
    // point and reflection point at 350 km, gives one slant as 6721.2 sin(x) / cos(beta), and
    // there are 2m of them.
    EXPECT_NEAR(path, 2 * m * std::sin(x) * 6721.2 / std::cos(beta), 1e-6);
    // the E-layer flag costs 3 dB on the result, not on the stored level
    EXPECT_EQ((flags & 1) != 0, true);  // a noon path on the equator is in daylight
}

TEST(Propagation, FrequencyAboveEveryModeOrNotPositiveGivesNoMode) {
    for (double f : {200.0, 0.0, -3.0, std::nan(""), static_cast<double>(INFINITY)}) {
        // The hop count must also fall back to 0, so that a failed prediction does not leave the
        // previous winner readable.
        EXPECT_EQ(Predict(3000, f), -123.0) << f;
        EXPECT_EQ(GetNumberHops(), 0);
    }
    double hops = 0, flags = 0;
    EXPECT_EQ(calc(&hops, &flags, nullptr, 1, 4, 15, 12, 150, 200.0, 0, 0, 0, 20, 30), -123.0);
    EXPECT_EQ(hops, 0);
    // Both failures return -123, so the hops output tells them apart: 0 when valid input has no
    // usable mode, -999 when the input itself is refused.
    EXPECT_EQ(calc(&hops, &flags, nullptr, 1, 13, 15, 12, 150, 7.0, 0, 0, 0, 20, 30), -123.0);  // month 13
    EXPECT_EQ(hops, -999.0);
}

TEST(Propagation, DegenerateEndsNeitherCrashNorHang) {
    // In order: identical points, antipodes on the equator, pole to pole, two points less than a
    // millimetre apart beside the pole, antipodes at 45 degrees, and a separation of 1e-12
    // degrees. Bearing or midpoint is undefined or numerically fragile in these cases.
    const double pts[][4] = {{10, 20, 10, 20}, {0, 0, 0, 180}, {90, 0, -90, 0}, {89.9999, 10, 89.9999, 10.0001},
                             {45, 0, -45, 180}, {0, 0, 0, 1e-12}};
    for (auto &p : pts) {
        for (double f : {3.0, 14.0}) {
            const double v = calcX(2, 6, 21, 18, 120, f, p[0], p[1], p[2], p[3], 30);
            EXPECT_TRUE(std::isfinite(v)) << p[0] << "," << p[1] << " " << p[2] << "," << p[3];
        }
        char cell[64];
        GetPropagationCell(cell, sizeof cell);
        EXPECT_LT(std::strlen(cell), 20u);
    }
    EXPECT_TRUE(std::isfinite(minimuf(150, 6, 21, 12, 0.5, 0.5, 0.5, 0.5)));
    // A flux that is not a number yields 0 rather than spreading into the result.
    EXPECT_EQ(minimuf(std::nan(""), 6, 21, 12, 0.5, 0.5, 0.5, 0.5), 0);
}

TEST(Propagation, CellsShowLevelElevationOrDelayWithTheirMarks) {
    // The first argument of calcX selects what the cell shows: 1 the level, 2 the elevation, 3 the
    // delay.
    for (int flag : {1, 2, 3}) {
        const double v = calcX(flag, 4, 15, 12, 150, 7.0, 0, 0, 0, 3000 / 6371.2 * 180 / kPi, 30);
        ASSERT_GT(v, -123);
        const int m = GetNumberHops();
        double mode[6];
        int flags = 0;
        GetPropagationMode(m, mode, &flags);
        char cell[64], expected[64];
        GetPropagationCell(cell, sizeof cell);
        // Bits 1 and 2 together give x, bit 1 alone j, and the rest n. For the end mark, bit 4
        // wins over bit 16.
        const char mark = (flags & 3) == 3 ? 'x' : (flags & 1) ? 'j' : 'n';
        const char end = (flags & 4) ? 's' : (flags & 16) ? 'm' : ' ';
        if (flag == 1) std::snprintf(expected, sizeof expected, "%4.0f%c%1i%c", mode[5] + 123, mark, m, end);
        if (flag == 2) std::snprintf(expected, sizeof expected, "%4.0f%c%1i%c", mode[0], mark, m, end);
        // The factor is 1 / 299.792458, milliseconds per kilometre, so a 3000 km ray shows as
        // 10.0. This form has one decimal and no end mark.
        if (flag == 3) std::snprintf(expected, sizeof expected, "%5.1f%c%1i", mode[1] * 0.003335640484668562, mark, m);
        EXPECT_STREQ(cell, expected) << flag;
    }
    // flag 4 formats nothing
    calcX(4, 4, 15, 12, 150, 7.0, 0, 0, 0, 20, 30);
    // Starts non-empty so that the check proves the call wrote the terminator.
    char cell[64] = "x";
    GetPropagationCell(cell, sizeof cell);
    EXPECT_STREQ(cell, "");
}

// Gives each test a scratch directory named after the process id, so test processes running side
// by side do not share files. It is removed with its contents after each test.
class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("tarvik_prop_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string &name, const std::string &text) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is handed on. An existing file of that name is replaced.
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    std::string Read(const std::string &name) {
        // A file that does not exist reads as an empty string, not as an error.
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir;
};

TEST_F(Batch, WritesATwentyFourHourTablePerReceiver) {
    // The last header number is the count of frequencies on the next line. The first place is the
    // transmitter and each later one a receiver, so this input makes two tables.
    const std::string in = Write("paths.txt",
                                 "1 4 15 150 30 3\n7.0 14.0 21.0\n"
                                 "51.5 -0.13 London\n"
                                 "40.71 -74.0 New York\n"
                                 "-33.87 151.2 A receiver whose name is far longer than the thirty-one characters "
                                 "of its field\n");
    ASSERT_EQ(shellFiles(in.c_str(), (dir / "out.txt").c_str()), 0);
    const std::string out = Read("out.txt");
    EXPECT_EQ(out.rfind("Transmitter London\n", 0), 0u);
    EXPECT_NE(out.find("\nReceiver New York\n"), std::string::npos);
    EXPECT_NE(out.find("\nReceiver A receiver whose name is far lo\n"), std::string::npos);  // 31 characters
    EXPECT_NE(out.find("UT LT  MUF Zen    7.0   14.0   21.0\n"), std::string::npos);
    EXPECT_NE(out.find("Distance:  5570 km"), std::string::npos);
    // 24 hour lines per receiver
    int lines = 0;
    std::istringstream s(out);
    // An hour line has a digit in its second column and a space in its third. The "UT LT" heading
    // has a letter there and is not counted, which leaves 2 x 24 = 48.
    for (std::string l; std::getline(s, l);)
        if (l.size() > 14 && std::isdigit(static_cast<unsigned char>(l[1])) && l[2] == ' ') ++lines;
    EXPECT_EQ(lines, 48);
}

TEST_F(Batch, RefusesBadHeadersAndKeepsAnEarlierTable) {
    Write("out.txt", "earlier\n");
    const std::string missing = (dir / "none.txt").string();
    // A missing input must be noticed before the output is opened for writing, or the earlier
    // table would be lost.
    EXPECT_EQ(shellFiles(missing.c_str(), (dir / "out.txt").c_str()), 1);
    EXPECT_EQ(Read("out.txt"), "earlier\n");
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"", 1},
        {"1 4 15 150 30\n", 1},
        {"1 4 15 150 30 2\n7.0\n", 1},        // one frequency short
        {"1 4 15 150 30 1\n-7.0\n", 1},       // not positive
        {"1 4 15 150 30 1\nnan\n", 1},
        {"1 14 15 150 30 1\n7.0\n", 1},       // month 14
        {"1 4 15 150 30 1\n7.0\n", 0},        // no transmitter: used up
        {"1 4 15 150 30 12\n1 2 3 4 5 6 7 8 9 10 11 12\n10 10 A\n20 20 B\n", 0},  // first 10 used
    };
    for (const Case &c : cases) {
        const std::string in = Write("p.txt", c.text);
        EXPECT_EQ(shellFiles(in.c_str(), (dir / "o.txt").c_str()), c.result) << c.text;
    }
    // Reads what the last case left in o.txt, so that case must stay last. The line break straight
    // after 10.0 shows that the eleventh and twelfth frequencies got no column.
    EXPECT_EQ(Read("o.txt").find("   10.0\n") != std::string::npos, true);
    EXPECT_EQ(shellFiles(nullptr, nullptr), 1);
}

// The reference MINIMUF 3.5 table, found beside the project.
std::string ReferencePath() {
    return std::string(TARVIK_SOURCE_DIR) + "/../shared/reference/minimuf35_muf.tsv";
}

TEST(PropagationReference, MufBesideTheIndependentMinimufTable) {
    std::ifstream in(ReferencePath());
    if (!in) GTEST_SKIP() << "reference table not found at " << ReferencePath();
    std::string line;
    std::getline(in, line);
    int rows = 0;
    double sumSq = 0, worst = 0;
    std::string worstRow;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string name;
        double lat1, lon1, lat2, lon2, month, day, hour, flux, ssn, muf;
        s >> name >> lat1 >> lon1 >> lat2 >> lon2 >> month >> day >> hour >> flux >> ssn >> muf;
        EXPECT_NEAR(spots(flux), ssn, 1e-3);
        // minimuf takes radians, and longitudes with the opposite sign to the table's.
        const double ours = minimuf(flux, month, day, hour, lat1 * kPi / 180, -lon1 * kPi / 180, lat2 * kPi / 180,
                                    -lon2 * kPi / 180);
        const double rel = (ours - muf) / muf;
        // Every row within 0.25 %: the largest differences (0.16 %) are Paris-Berlin
        // minutes from sunrise or sunset, where a few seconds of local time move the MUF.
        EXPECT_LT(std::fabs(rel), 0.0025) << line << " ours " << ours;
        sumSq += rel * rel;
        if (std::fabs(rel) > worst) {
            worst = std::fabs(rel);
            worstRow = line;
        }
        ++rows;
    }
    // An exact count keeps a shortened or empty table from passing, and stops the division below
    // when there are no rows.
    ASSERT_EQ(rows, 384);
    const double rms = std::sqrt(sumSq / rows);
    RecordProperty("rms_relative_difference", std::to_string(rms));
    std::printf("MUF against the reference: rms relative difference %.5f, worst %.5f (%s)\n", rms, worst,
                worstRow.c_str());
    // Five times tighter than the limit on a single row, so a small drift across the whole table
    // fails even when each row passes.
    EXPECT_LT(rms, 5e-4);
}

TEST(PropagationReference, MufStaysFiniteAndBoundedOverTheGlobe) {
    // Every latitude including the poles, both sides of the day line, all months and
    // hours: the MUF is a finite number in (0, 100].
    int checked = 0;
    for (int month = 1; month <= 12; ++month) {
        // Steps of 7.5 and 1.5 are exact in binary, so the loop really reaches 90: 25 latitudes
        // and 16 hours for each month, as the final count expects.
        for (double latDeg = -90; latDeg <= 90; latDeg += 7.5) {
            for (double hour = 0; hour < 24; hour += 1.5) {
                const double lat = latDeg * kPi / 180;
                const double v = minimuf(150, month, 21, hour, lat, 0.3, -lat * 0.5, -2.5);
                ASSERT_TRUE(std::isfinite(v)) << month << " " << latDeg << " " << hour;
                EXPECT_GT(v, 0);
                EXPECT_LE(v, 100);
                ++checked;
            }
        }
        const double l = propagation::IonosphericDayLength(1.4, month, 15);
        EXPECT_TRUE(std::isfinite(l) && l >= 0 && l <= 24) << month;
    }
    EXPECT_EQ(checked, 12 * 25 * 16);
}

TEST(PropagationReference, DayLengthAndLatitudeFactor) {
    // Equator at the equinox: the sun within 105 degrees for 12 h + 2 x 1 h.
    EXPECT_NEAR(propagation::IonosphericDayLength(0, 3, 21), 14.0, 0.05);
    // 45 N at midsummer and 60 N at midwinter: cos h = (cos 105 - sin lat sin dec) /
    // (cos lat cos dec) gives 19.5 and 10.6 hours.
    EXPECT_NEAR(propagation::IonosphericDayLength(45 * kPi / 180, 6, 21), 19.5, 0.15);
    EXPECT_NEAR(propagation::IonosphericDayLength(60 * kPi / 180, 12, 21), 10.6, 0.15);
    // Polar day and night as the model reads them: 18..24 h and 0..6 h.
    const double polarDay = propagation::IonosphericDayLength(85 * kPi / 180, 6, 21);
    const double polarNight = propagation::IonosphericDayLength(85 * kPi / 180, 12, 21);
    EXPECT_GT(polarDay, 18);
    EXPECT_LT(polarDay, 24);
    EXPECT_GT(polarNight, 0);
    EXPECT_LT(polarNight, 6);
    // The factor depends on the size of the latitude, not its sign, with steps at 30 and 45
    // degrees. The cases lie beside the steps, not on them, where rounding in the conversion to
    // radians could decide the outcome.
    struct Case {
        double latDeg, factor;
    } cases[] = {{0, 1.2}, {-16, 1.2}, {25.9, 1.2}, {-29.9, 1.2}, {30.1, 1.0}, {44.9, 1.0},
                 {-45.1, 0.8}, {50.8, 0.8}, {90, 0.8}};
    for (const Case &c : cases) EXPECT_EQ(propagation::LatitudeFactor(c.latDeg * kPi / 180), c.factor) << c.latDeg;
}

TEST(PropagationReference, MufScalesWithTheSunspotFactor) {
    // MUF(flux) / MUF(70) = (1 + 0.004 ssn(flux)) / (1 + 0.004 ssn(70)) for any path.
    for (double hour : {0.0, 6.0, 12.0, 18.0}) {
        const double a = minimuf(70, 7, 15, hour, 0.85, -0.04, 0.92, -0.23);
        const double b = minimuf(200, 7, 15, hour, 0.85, -0.04, 0.92, -0.23);
        // Dividing two results for the same path and hour cancels everything but the sunspot term.
        // Flux 200 gives 156.12 and flux 70 about 7.80, so the ratio is 1.6245 / 1.0312, about
        // 1.575.
        EXPECT_NEAR(b / a, (1 + 0.004 * spots(200)) / (1 + 0.004 * spots(70)), 1e-9);
    }
}

TEST(PropagationSamples, HostBindingFunctions) {
    EXPECT_EQ(addFunction(2, 3), 5);
    EXPECT_EQ(addFunction(2147483647, 1), -2147483647 - 1);  // wraps, no undefined behaviour
    EXPECT_EQ(multiplyFunction(6, 7), 42);
    EXPECT_EQ(stringLength("abcd"), 4);
    EXPECT_EQ(stringLength(nullptr), 0);
    EXPECT_EQ(aTest(2.5), 5.0);
    // At 14 MHz the wavelength is 21.41 m and sin 30 is 0.5, so the phase is about 1.570, close to
    // a quarter turn. The sine is then nearly 1 and the gain about 2.15 + 6.02 = 8.17 dB.
    EXPECT_NEAR(antgain(14.0, 30.0), 2.15 + 20 * std::log10(std::fabs(2 * std::sin(2 * kPi * 10.7 * 0.5 / (299.792458 / 14)))), 1e-9);
    EXPECT_TRUE(std::isfinite(zenith(0.1)));
}

}  // namespace
