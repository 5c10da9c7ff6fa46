// tarvik propagation: HF path predictions from the library's predictor. One path:
// a table of UT hours against frequencies (the level above -123 dBW and the hop
// count of the best mode), the MUF per hour, and a PNG chart with -o. Batch:
// --paths FILE turns a path file into the library's 24-hour tables.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas.h"
#include "tarvik_util.h"
#include "tool.h"

namespace {

using namespace tool;

// Each entry holds the long name, the value's placeholder (nullptr for a plain flag), the help
// text and, for output, a one-letter form. The defaults quoted in the help are repeated as
// literals in Propagation(), so a change to one has to be made in both places.
const std::vector<Option> kOptions = {
    {"from", "LAT,LON", "transmitter, degrees (north and east positive)"},
    {"to", "LAT,LON", "receiver"},
    {"sfi", "N", "10.7 cm solar flux (default 120)"},
    {"month", "M", "1..12"},
    {"day", "D", "day of the month (default 15)"},
    {"hour", "H", "one UT hour instead of all 24"},
    {"power", "DBW", "transmitter power (default 30 dBW, 1 kW)"},
    {"freqs", "MHZ,...", "frequencies (default 3.5,7,10.1,14,18.1,21,24.9,28)"},
    {"output", "FILE", "the chart as PNG (one path) or the table file (--paths)", 'o'},
    {"paths", "FILE", "batch mode: a path file (see the README)"},
    {"json", nullptr, "one JSON object per hour"},
};

// Splits at the first comma, so text without one fails. Longitudes up to 360 either way are let
// through, which admits both the -180..180 and the 0..360 convention. The limits are written as
// "<=" tests, so a NaN fails them too.
bool LatLon(const std::string &text, double &lat, double &lon) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    return ParseNumber(text.substr(0, comma), lat) && ParseNumber(text.substr(comma + 1), lon) &&
           std::fabs(lat) <= 90 && std::fabs(lon) <= 360;
}

// One square of the table: the prediction for one hour at one frequency. A hop count of 0 is what
// marks "no mode"; the table, the chart and the JSON test hops, not the level.
struct Cell {
    double level = -123;  // dB above -123 dBW; -123 for no mode
    int hops = 0;
    int flags = 0;
};

// Expects 24 entries in muf and 24 rows in cells, each row in the order of freqs. Later drawing
// covers earlier drawing, so the cells go first, then grid and axes, then the MUF curve on top.
void Chart(const std::string &path, const std::vector<double> &freqs, const std::vector<double> &muf,
           const std::vector<std::vector<Cell>> &cells, const std::string &title) {
    // The plot is 24 columns of 24 pixels by 32 MHz at 14 pixels per MHz, 576 x 448, with margins
    // around it for the labels.
    const int cw = 24, ch = 14, left = 52, top = 34, maxF = 32, plotH = maxF * ch;
    Canvas c(left + 24 * cw + 16, top + plotH + 36);
    // Rows count downwards, so the frequency is subtracted from the bottom edge: 0 MHz gives 34 +
    // 448 = 482, 3.5 MHz gives 482 - 49 = 433, and 32 MHz gives the top edge, 34.
    auto yOf = [&](double f) { return top + plotH - static_cast<int>(f / maxF * plotH); };
    c.Text(left, 6, title);
    c.Text(left, 18, "MUF (red line); signal above -123 dBW (green: darker is stronger; grey: no mode)");
    // frequency rows: green by level, grey where no mode
    for (size_t k = 0; k < freqs.size(); ++k) {
        const int yc = yOf(freqs[k]);
        for (int hr = 0; hr < 24; ++hr) {
            const Cell &cell = cells[static_cast<size_t>(hr)][k];
            unsigned char r = 220, g = 220, b = 220;
            if (cell.hops > 0) {
                // Levels from 0 to 60 dB spread over the shades and anything outside is clamped.
                // Red and blue fall faster than green: 0 dB gives 230,230,230, 30 dB gives
                // 130,200,130, and 60 dB or more gives 30,170,30.
                const double t = std::clamp(cell.level / 60.0, 0.0, 1.0);
                r = static_cast<unsigned char>(230 - 200 * t);
                g = static_cast<unsigned char>(230 - 60 * t);
                b = static_cast<unsigned char>(230 - 200 * t);
            }
            // A cell is 9 pixels high, centred on its frequency, and 22 wide, which leaves a gap
            // of two pixels between neighbouring hours.
            for (int y = yc - 4; y <= yc + 4; ++y)
                for (int x = left + hr * cw + 1; x < left + (hr + 1) * cw - 1; ++x) c.Put(x, y, r, g, b);
        }
    }
    // grid and labels every 5 MHz and 3 hours, axes
    for (int f = 0; f <= maxF; f += 5) {
        // Stepping two pixels at a time makes the grid lines dotted, so the cells underneath stay
        // readable.
        for (int x = left; x < left + 24 * cw; x += 2) c.Put(x, yOf(f), 160, 160, 160);
        const std::string label = std::to_string(f);
        c.Text(left - 6 - Canvas::TextWidth(label), yOf(f) - 3, label);
    }
    c.Text(4, top + plotH / 2 - 3, "MHz");
    for (int hr = 0; hr <= 24; hr += 3) {
        for (int y = top; y <= top + plotH; y += 2) c.Put(left + hr * cw, y, 160, 160, 160);
        const std::string label = std::to_string(hr);
        c.Text(left + hr * cw - Canvas::TextWidth(label) / 2, top + plotH + 6, label);
    }
    c.Text(left + 12 * cw - Canvas::TextWidth("UT (h)") / 2, top + plotH + 20, "UT (h)");
    for (int x = left; x <= left + 24 * cw; ++x) c.Put(x, top + plotH, 0, 0, 0);
    for (int y = top; y <= top + plotH; ++y) c.Put(left, y, 0, 0, 0);
    // MUF curve in red, through the middle of each hour's column
    for (int hr = 0; hr + 1 < 24; ++hr) {
        // A MUF above 32 MHz is held at the top edge so that the curve stays inside the plot.
        // There are 23 segments; the line ends at hour 23 and does not wrap round to hour 0.
        const int x0 = left + hr * cw + cw / 2, y0 = yOf(std::min<double>(muf[static_cast<size_t>(hr)], maxF));
        const int x1 = x0 + cw, y1 = yOf(std::min<double>(muf[static_cast<size_t>(hr + 1)], maxF));
        // One step more than the longer side means neither coordinate moves by more than a pixel
        // per step, so a steep segment has no holes. From 20 to 25 MHz the curve climbs 70 pixels
        // over 24 columns, which takes 71 steps.
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
        for (int s = 0; s <= steps; ++s) {
            const int x = x0 + (x1 - x0) * s / steps, y = y0 + (y1 - y0) * s / steps;
            for (int d = -1; d <= 1; ++d) c.Put(x, y + d, 200, 0, 0);
        }
    }
    if (WritePng(path, c.w, c.h, c.rgb)) std::fprintf(stderr, "chart written to %s\n", path.c_str());
}

// The library writes its tables to a named file, so without --output they go to a temporary file
// that is then copied to stdout and deleted.
int Batch(const Args &args) {
    const std::string in = args.Get("paths");
    const std::string out = args.Get("output", "");
    std::string target = out;
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/tarvik_propagation_XXXXXX";
    // Stays -1 when the user named a file; the later tests on fd decide whether there is a
    // temporary file to copy and delete.
    int fd = -1;
    if (target.empty()) {
        fd = mkstemp(tmpl);
        if (fd < 0) return Fail(kBadInput, "no temporary file");
        target = tmpl;
    }
    const int r = shellFiles(in.c_str(), target.c_str());
    if (r != 0) {
        if (fd >= 0) {
            close(fd);
            std::remove(tmpl);
        }
        return Fail(kBadInput, "%s: cannot be read as a path file", in.c_str());
    }
    if (fd >= 0) {
        // The file is opened afresh by name for reading; fd itself is used only to hold the
        // temporary file and is closed at the end.
        std::FILE *f = std::fopen(tmpl, "r");
        char buf[4096];
        size_t n;
        while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
        if (f) std::fclose(f);
        close(fd);
        std::remove(tmpl);
    } else {
        std::fprintf(stderr, "tables written to %s\n", out.c_str());
    }
    return kOk;
}

int Propagation(const Args &args) {
    // Batch mode is chosen before anything else is checked, so the options of a single path are
    // not looked at when --paths is given.
    if (args.Has("paths")) return Batch(args);
    double lat1, lon1, lat2, lon2;
    if (!LatLon(args.Get("from"), lat1, lon1) || !LatLon(args.Get("to"), lat2, lon2))
        return Fail(kUsage, "usage: tarvik propagation --from LAT,LON --to LAT,LON --sfi N --month M [--hour H]");
    double sfi, month, day, hour, power;
    // The fallbacks for month and hour lie outside their ranges on purpose: month 0 is not a
    // month, and hour -1 stands for all 24 hours.
    if (!args.Number("sfi", 0, 1000, 120, sfi) || !args.Number("month", 1, 12, 0, month, true) ||
        !args.Number("day", 1, 31, 15, day, true) || !args.Number("hour", 0, 23, -1, hour, true) ||
        !args.Number("power", -50, 80, 30, power, false, "dBW"))
        return kUsage;
    if (!args.Has("month")) return Fail(kUsage, "--month M is needed");
    std::vector<double> freqs;
    {
        std::stringstream s(args.Get("freqs", "3.5,7,10.1,14,18.1,21,24.9,28"));
        for (std::string part; std::getline(s, part, ',');) {
            double f;
            // Written as !(f > 0) so that a NaN is refused along with zero and negative values.
            if (!ParseNumber(part, f) || !(f > 0) || f > 100) return Fail(kUsage, "bad frequency '%s'", part.c_str());
            freqs.push_back(f);
        }
        // An empty list yields no parts at all and is caught here. A trailing comma adds no part,
        // so "7,14," gives two frequencies.
        if (freqs.empty() || freqs.size() > 16) return Fail(kUsage, "give 1 to 16 frequencies");
    }
    const bool json = args.Has("json");
    // Indexed by hour first, then by position in freqs.
    std::vector<std::vector<Cell>> cells(24, std::vector<Cell>(freqs.size()));
    std::vector<double> muf(24, 0);
    double distance = 0;
    // The whole day is computed even with --hour, which only filters the printed rows; the chart
    // needs all 24 columns.
    for (int h = 0; h < 24; ++h) {
        for (size_t k = 0; k < freqs.size(); ++k) {
            double hops = 0, flags = 0;
            const double v = calc(&hops, &flags, nullptr, 1, static_cast<int>(month), static_cast<int>(day), h,
                                  static_cast<int>(sfi), freqs[k], lat1, lon1, lat2, lon2, power);
            cells[static_cast<size_t>(h)][k] = Cell{v, static_cast<int>(hops), static_cast<int>(flags)};
            // The getters take no arguments and report from the library's own state, so they are
            // read straight after calc(). Each frequency overwrites the hour's MUF, leaving the
            // value from the last one.
            muf[static_cast<size_t>(h)] = GetPropagationMuf();
            distance = GetPropagationDistance();
        }
    }
    // With --json the heading, column titles and legend are left out, so stdout carries nothing
    // but one object per line.
    if (!json)
        std::printf("Path %.2f,%.2f -> %.2f,%.2f  %.0f km  month %.0f day %.0f  flux %.0f (SSN %.0f)  %.0f dBW\n", lat1,
                    lon1, lat2, lon2, distance, month, day, sfi, spots(sfi), power);
    if (!json) {
        std::printf("UT   MUF ");
        for (double f : freqs) std::printf("%7.1f", f);
        std::printf("\n");
    }
    for (int h = 0; h < 24; ++h) {
        // Hour 0 is a valid choice, hence the test for >= 0; the -1 fallback lets all rows
        // through.
        if (hour >= 0 && h != static_cast<int>(hour)) continue;
        const auto &row = cells[static_cast<size_t>(h)];
        if (json) {
            nlohmann::ordered_json o;
            o["hour"] = h;
            // Rounded to two decimals by scaling: 14.237 becomes 1423.7, then 1424, then 14.24.
            o["muf"] = std::round(muf[static_cast<size_t>(h)] * 100) / 100;
            o["distance_km"] = std::llround(distance);
            o["cells"] = nlohmann::ordered_json::array();
            for (size_t k = 0; k < freqs.size(); ++k)
                o["cells"].push_back({{"mhz", freqs[k]},
                                      {"db_over_minus123", row[k].hops ? std::round(row[k].level * 10) / 10 : -123.0},
                                      {"hops", row[k].hops},
                                      {"flags", row[k].flags}});
            std::printf("%s\n", o.dump().c_str());
            continue;
        }
        std::printf("%02d %5.1f ", h, muf[static_cast<size_t>(h)]);
        for (const Cell &c : row) {
            // Both forms fill seven characters, as the %7.1f titles do, as long as the hop count
            // has one digit.
            if (c.hops == 0)
                std::printf("      -");
            else
                std::printf(" %4.0f/%d", c.level, c.hops);
        }
        std::printf("\n");
    }
    if (!json) std::printf("cells: dB above -123 dBW / hops of the best mode; - no mode below 0.85 x MUF\n");
    if (args.Has("output")) {
        // snprintf cuts a title that is too long for the buffer instead of running past its end.
        char title[160];
        std::snprintf(title, sizeof title, "%.2f,%.2f to %.2f,%.2f  %.0f km  month %.0f  flux %.0f  %.0f dBW", lat1,
                      lon1, lat2, lon2, distance, month, sfi, power);
        Chart(args.Get("output"), freqs, muf, cells, title);
    }
    return kOk;
}

// Defined after kOptions because objects in one file are initialised in order of definition, and
// the table must be filled before it is passed on here.
RegisterCommand reg({"propagation",
                     "propagation --from LAT,LON --to LAT,LON --sfi N --month M [--hour H] [-o chart.png] | --paths "
                     "FILE  HF path prediction",
                     Propagation, kOptions});

}  // namespace
