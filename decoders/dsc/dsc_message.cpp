// DSC calls: repair from the two time-diversity copies, framing and error check,
// and rendering of the call as one tab-separated line.
//
// Every renderer reads a byte only after checking that the call holds it, and
// writes through a bounded writer.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <span>

#include "decoders/dsc/dsc_internal.h"
#include "tarvik_frame.h"

namespace dsc {

void Writer::Put(const char *fmt, ...) {
    size_t room = static_cast<size_t>(end_ - p_) + 1;  // bytes left, NUL included
    if (room <= 1) return;
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(p_, room, fmt, args);
    va_end(args);
    if (n <= 0) return;
    p_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

namespace {

constexpr const char *kTruncated = "ERROR: Received packet truncated\t";

// The 10-bit word of every symbol value: the seven information bits, then the count
// of their 0 bits in three bits, most significant first.
constexpr std::array<unsigned, 128> kCodeWords = [] {
    std::array<unsigned, 128> w{};
    for (unsigned v = 0; v < 128; ++v) {
        unsigned zeros = 7 - static_cast<unsigned>(__builtin_popcount(v));
        w[v] = v | ((zeros >> 2) & 1) << 7 | ((zeros >> 1) & 1) << 8 | (zeros & 1) << 9;
    }
    return w;
}();
constexpr const char *kInvalid = "Invalid";

const char *const kCategory[] = {"Routine", "Invalid", "Routine", "Invalid", "Invalid", "Invalid", "Ship's business",
                                 "Invalid", "Safety",  "Invalid", "Urgency", "Invalid", "Distress"};
const char *const kFirstTelecommand[] = {
    "F3E/G3E simplex TP",
    "F3E/G3E duplex TP",
    "Invalid",
    "Polling",
    "Unable to comply",
    "End of call",
    "Data",
    "Invalid",
    "Invalid",
    "J3E TP (SSB voice comms)",
    "Distress Acknowledgement",
    "H3E TP",
    "Distress Relay",
    "F1B/J2B TTY-FEC (SITOR-B)",
    "Invalid",
    "F1B/J2B TTY-ARQ (SITOR-A)",
    "F1B/J2B TTY receive",
    "Invalid",
    "Test",
    "F1B/J2B TTY",
    "A1A Morse TR",
    "Ship position or location registration updating",
    "Invalid",
    "A1A Morse",
    "F1C/F2C/F3C FAX",
    "Invalid",
    "No information",
};
const char *const kSecondTelecommand[] = {
    "No reason given",
    "Congestion at maritime switching center",
    "Busy",
    "Invalid",
    "Station barred",
    "No operator available",
    "Operator temporarily unavailable",
    "Equipment disabled",
    "Unable to use proposed channel",
    "Unable to use proposed mode",
    "Ships and aircraft according to Resolution 18 (Mob-83)",
    "Medical transports (as defined in 1949 Geneva conventions and additional protocols",
    "Pay-phone/public call office",
    "Facsimile/data according to Recommendation ITU-R M.1081",
    "Invalid",
    "Data V.21",
    "Data V.22",
    "Invalid",
    "Data V2.22 bis",
    "Data V.23",
    "Data V.26 bis",
    "Data V.26 ter",
    "Invalid",
    "Data V.27 ter",
    "Data V.32",
    "Invalid",
    "No information",
};
const char *const kNature[] = {"Fire/Explosion",
                               "Flooding",
                               "Collision",
                               "Grounding",
                               "Listing, in danger of capsizing",
                               "Sinking",
                               "Disabled and adrift",
                               "Undesignated distress",
                               "Abandoning ship",
                               "Piracy/armed robbery attack",
                               "Man overboard",
                               "Invalid",
                               "EPIRB emission"};

template <size_t N>
const char *Lookup(const char *const (&table)[N], int symbol) {
    // Compared before subtracting: a host may pass any int.
    return symbol >= 100 && symbol < 100 + static_cast<int>(N) ? table[symbol - 100] : kInvalid;
}

void Category(int s, Writer &w) { w.Put("Category: %s\t", Lookup(kCategory, s)); }
void FirstTelecommand(int s, Writer &w) { w.Put("First telecommand: %s\t", Lookup(kFirstTelecommand, s)); }
void SecondTelecommand(int s, Writer &w) { w.Put("Second telecommand: %s\t", Lookup(kSecondTelecommand, s)); }
void Nature(int s, Writer &w) { w.Put("Nature of distress: %s\t", Lookup(kNature, s)); }

uint64_t TenDigits(const unsigned char *b) {
    return static_cast<uint64_t>(b[0]) * 100000000ull + static_cast<uint64_t>(b[1]) * 1000000ull +
           static_cast<uint64_t>(b[2]) * 10000ull + static_cast<uint64_t>(b[3]) * 100ull + b[4];
}

void Mmsi(const char *label, const unsigned char *b, Writer &w) {
    RenderMmsi(label, static_cast<unsigned>(TenDigits(b) / 10), w);
}

void Position(int quadrant, int latDeg, int latMin, int lonDeg, int lonMin, Writer &w) {
    // Quadrants of ITU-R M.493: 0 NE, 1 NW, 2 SE, 3 SW. Degrees are written signed
    // (south and east negative) beside their letter.
    bool south = quadrant >= 2;
    bool east = quadrant == 0 || quadrant == 2;
    w.Put("Position: Latitude %02d %02d'%s Longitude: %03d %02d'%s\t", south ? -latDeg : latDeg, latMin,
          south ? "S" : "N", east ? -lonDeg : lonDeg, lonMin, east ? "E" : "W");
}

void PositionBytes(const unsigned char *q, Writer &w) {
    Position(q[0] / 10, (q[0] % 10) * 10 + q[1] / 10, (q[1] % 10) * 10 + q[2] / 10, (q[2] % 10) * 100 + q[3], q[4],
             w);
}

void Time(unsigned h, unsigned m, Writer &w) { w.Put("Time: %02u:%02u\t", h > 24 ? 88u : h, m > 60 ? 88u : m); }

void Area(long lat, long lon, long dlat, long dlon, Writer &w) {
    // The corner is the north-western one; the area extends south and east of it.
    long farLat = lat - dlat;
    long farLon = lon + dlon;
    my_syslog("%ld %ld", farLat, farLon);
    while (farLat > 90) farLat -= 90;
    while (farLat < -90) farLat += 90;
    while (farLon > 180) farLon -= 360;
    while (farLon < -180) farLon += 360;
    my_syslog("%ld %ld", farLat, farLon);
    w.Put("Latitude: %ld%c to %ld%c\tLongitude: %ld%c to %ld%c\t", std::labs(lat), lat < 0 ? 'S' : 'N',
          std::labs(farLat), farLat < 0 ? 'S' : 'N', std::labs(lon), lon < 0 ? 'W' : 'E', std::labs(farLon),
          farLon < 0 ? 'W' : 'E');
}

void AreaBytes(const unsigned char *b, Writer &w) {
    for (int i = 0; i < 5; ++i) {
        if (b[i] > 99) {
            w.Text("Area: Invalid\t");
            return;
        }
    }
    uint64_t v = TenDigits(b);
    int d[10];
    for (int i = 9; i >= 0; --i) {
        d[i] = static_cast<int>(v % 10);
        v /= 10;
    }
    my_syslog("tmp = %010" PRIu64, TenDigits(b));
    long quadrant = d[0];
    long lat = 10 * d[1] + d[2];
    long lon = 100 * d[3] + 10 * d[4] + d[5];
    long dlat = 10 * d[6] + d[7];
    long dlon = 10 * d[8] + d[9];
    if (quadrant >= 2) lat = -lat;                    // southern
    if (quadrant == 1 || quadrant == 3) lon = -lon;  // western
    my_syslog("%ld %ld %ld %ld %ld", quadrant, lat, lon, dlat, dlon);
    Area(lat, lon, dlat, dlon, w);
}

void Frequency(const unsigned char *f, Writer &w) {
    if (f[0] == 55) {
        int quadrant = f[1] / 10;
        char ns = quadrant == 0 || quadrant == 1 ? 'N' : (quadrant == 2 || quadrant == 3 ? 'S' : ' ');
        char ew = quadrant == 0 || quadrant == 2 ? 'E' : (quadrant == 1 || quadrant == 3 ? 'W' : ' ');
        w.Put("Position: %d %d' %c   %d %d' %c\t", (f[1] % 10) * 10 + f[2] / 10, (f[2] % 10) * 10 + f[3] / 10, ns,
              (f[3] % 10) * 100 + f[4], f[5], ew);
        return;
    }
    if (f[0] >= 40 && f[0] <= 49) {
        double hz = (static_cast<double>(f[0]) * 1e6 + f[1] * 1e4 + f[2] * 1e2 + f[3] - 40000000.0) * 0.1;
        w.Put("Frequency: %f kHz\t", hz);
        return;
    }
    if (f[0] < 30) {
        double rx = (f[0] * 10000.0 + f[1] * 100.0 + f[2]) / 10.0;
        if (f[3] == 126) {
            w.Put("Frequency: %7.1f kHz\t", rx);
        } else {
            double tx = (f[3] * 10000.0 + f[4] * 100.0 + f[5]) / 10.0;
            w.Put("Frequencies: %7.1f %7.1f kHz\t", rx, tx);
        }
        return;
    }
    uint64_t value = TenDigits(f);
    uint64_t lead = value / 1000000000ull;
    my_syslog("f= %" PRIu64, value);
    my_syslog("hm= %" PRIu64, lead);
    if (value >= 3000000000ull && value < 4000000000ull) {
        // 3 followed by the ITU channel number in the next five digits.
        unsigned long channel = static_cast<unsigned long>((f[0] % 10) * 10000 + f[1] * 100 + f[2]);
        w.Put("ITU HF Channel: %lu\t", channel);
    } else if (value >= 9000000000ull && value < 10000000000ull) {
        // 9, 0, then the channel number in the next four digits.
        unsigned long channel = static_cast<unsigned long>(f[1] * 100 + f[2]);
        w.Put("VHF Channel: %lu\t", channel);
    } else {
        w.Text("Invalid frequency/channel\t");
    }
}

// p0.. of the distress acknowledgement layout.
void DistressAckLayout(const unsigned char *p, int length, Writer &w) {
    if (length < 5) return w.Text(kTruncated);
    Mmsi("Self MMSI:", p, w);
    if (length < 6) return w.Text(kTruncated);
    FirstTelecommand(p[5], w);
    if (length <= 10) return w.Text(kTruncated);
    Mmsi("Distress MMSI:", p + 6, w);
    if (length < 12) return w.Text(kTruncated);
    Nature(p[11], w);
    if (length <= 16) return w.Text(kTruncated);
    PositionBytes(p + 12, w);
    if (length < 19) return w.Text(kTruncated);
    Time(p[17], p[18], w);
    if (length < 20) return w.Text(kTruncated);
    SecondTelecommand(p[19], w);
    if (length <= 21) w.Text(kTruncated);
}

bool CarriesFrequency(int tc) { return tc == 104 || tc == 109 || tc == 113 || tc == 115; }

void Distress(const unsigned char *p, int length, Writer &w) {
    w.Text("Distress call\t");
    if (length < 5) return w.Text(kTruncated);
    Mmsi("Self MMSI:", p, w);
    if (length < 6) return w.Text(kTruncated);
    Nature(p[5], w);
    if (length <= 10) return w.Text(kTruncated);
    PositionBytes(p + 6, w);
    if (length < 13) return w.Text(kTruncated);
    Time(p[11], p[12], w);
    if (length < 14) return w.Text(kTruncated);
    FirstTelecommand(p[13], w);
    if (length < 16) w.Text(kTruncated);
}

void Individual(const unsigned char *p, int length, Writer &w) {
    w.Text("Individual call\t");
    if (length <= 4) return w.Text(kTruncated);
    Mmsi("Address:", p, w);
    if (length < 6) return w.Text(kTruncated);
    int category = p[5];
    Category(category, w);
    if (length <= 10) return w.Text(kTruncated);
    Mmsi("Self MMSI:", p + 6, w);
    if (length < 12) return w.Text(kTruncated);
    int tc = p[11];
    FirstTelecommand(tc, w);
    if (CarriesFrequency(tc)) {
        if (length < 19) return w.Text(kTruncated);
        Frequency(p + 13, w);
        return;
    }
    if (tc == 118) return;
    if (category == 112 && tc == 112) {
        if (length < 17) return w.Text(kTruncated);
        Mmsi("Distress MMSI:", p + 12, w);
        if (length <= 17) return w.Text(kTruncated);
        Nature(p[17], w);
        if (length <= 22) return w.Text(kTruncated);
        PositionBytes(p + 18, w);
        if (length < 25) return w.Text(kTruncated);
        Time(p[23], p[24], w);
        if (length == 25) w.Text(kTruncated);
    }
}

void AllShips(const unsigned char *p, int length, Writer &w) {
    if (length <= 0) return w.Text(kTruncated);
    w.Text("All Ships\t");
    int category = p[0];
    if (category == 112) {
        w.Text("Category: Distress acknowledgement\t");
        return DistressAckLayout(p + 1, length - 1, w);
    }
    if (category == 110 || category == 108) {
        w.Text(category == 110 ? "Category: Urgency\t" : "Category: Safety\t");
        if (length < 6) return w.Text(kTruncated);
        Mmsi("Self MMSI:", p + 1, w);
        if (length < 7) return w.Text(kTruncated);
        int tc = p[6];
        FirstTelecommand(tc, w);
        // All Ships calls carry a frequency only with these telecommands (an "unable to
        // comply" answers an individual call, never an All Ships one).
        if (length >= 13 && (tc == 109 || tc == 113 || tc == 115)) {
            if (length < 14) return w.Text(kTruncated);
            Frequency(p + 8, w);
        }
        return;
    }
    DistressAckLayout(p, length, w);
}

void GeoArea(const unsigned char *p, int length, Writer &w) {
    w.Text("Geographic area call\t");
    if (length <= 4) return w.Text(kTruncated);
    AreaBytes(p, w);
    if (length < 6) return w.Text(kTruncated);
    int category = p[5];
    Category(category, w);
    if (length <= 10) return w.Text(kTruncated);
    Mmsi("Self MMSI:", p + 6, w);
    if (length < 12) return w.Text(kTruncated);
    int tc = p[11];
    FirstTelecommand(tc, w);
    int at = 12;
    int rest = length - 12;
    if (rest > 4 && category == 112 && tc == 112) {
        Mmsi("Distress MMSI:", p + 12, w);
        if (length < 18) return w.Text(kTruncated);
        Nature(p[17], w);
        if (length < 23) return w.Text(kTruncated);
        PositionBytes(p + 18, w);
        if (length < 25) return w.Text(kTruncated);
        Time(p[23], p[24], w);
        at = 25;
        rest = length - 25;
    }
    if (rest <= 4) return w.Text(kTruncated);
    SecondTelecommand(p[at], w);
    if (rest >= 7) Frequency(p + at + 1, w);
    if (rest < 8) w.Text(kTruncated);
}

}  // namespace

void RenderMmsi(const char *label, unsigned mmsi, Writer &w) {
    w.Put("%s %09u", label ? label : "", mmsi);
    AppendCountryNames(mmsi, w);
    w.Text("\t");
}

void RenderCall(const unsigned char *call, int length, Writer &w) {
    if (call == nullptr || length <= 0) return;
    w.Text("Format: ");
    const unsigned char *rest = call + 1;
    int n = length - 1;
    switch (call[0]) {
        case 102: GeoArea(rest, n, w); break;
        case 112: Distress(rest, n, w); break;
        case 114: w.Text("Common interest format not implemented\t"); break;
        case 116: AllShips(rest, n, w); break;
        case 120: Individual(rest, n, w); break;
        case 121:
            w.Text("National non-call\tRaw dump: ");
            for (int i = 0; i < length - 1; ++i) w.Put("%u ", static_cast<unsigned>(call[i]));
            w.Text("\t");
            break;
        case 123: w.Text("Individual station auto format not implemented\t"); break;
        default: w.Text("Not implemented\t"); break;
    }
}

namespace {

// Closes a line whose writer was given one byte less than its buffer.
void EndLine(Writer &w) {
    char *end = w.Cursor();
    end[0] = '\r';
    end[1] = '\0';
}

void Stamp(int64_t seconds, Writer &w) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]\t", &tm);
    w.Text(buf);
}

// Both copies' energies for one bit: the maximum rule and the ratio rule.
int MaxRuleBit(double aDx, double bDx, double aRx, double bRx) {
    return std::max(aDx, aRx) - std::max(bDx, bRx) < 0 ? 1 : 0;
}
double Ratio(double a, double b) {
    if (b > 0) return a / b;
    return a > 0 ? HUGE_VAL : 1.0;  // no energy in either tone reads as bit 0
}
int RatioRuleBit(double aDx, double bDx, double aRx, double bRx) {
    double rDx = Ratio(aDx, bDx), rRx = Ratio(aRx, bRx);
    double r = std::fabs(rDx) > std::fabs(rRx) ? rDx : rRx;
    return r - 1.0 < 0 ? 1 : 0;
}

// How clearly a copy of character i was received: the tone contrast of its ten bits.
double Clarity(const Decoder &d, int i, bool dx) {
    const auto &a = d.bitEnergy[dx ? 0 : 2];
    const auto &b = d.bitEnergy[dx ? 1 : 3];
    double sum = 0;
    for (int k = 0; k < 10; ++k) {
        double ea = a[static_cast<size_t>(10 * i + k)], eb = b[static_cast<size_t>(10 * i + k)];
        if (ea + eb > 0) sum += std::fabs(ea - eb) / (ea + eb);
    }
    return sum;
}

// A failed candidate is accepted when either received copy has the same information bits.
int Confirm(int candidate, int dx, int rx) {
    if (SymbolOk(candidate)) return candidate;
    int v = SymbolValue(candidate);
    if (v == SymbolValue(dx) || v == SymbolValue(rx)) return v;
    return candidate;
}

// Soft decisions of both copies together. For each bit of character i, the tone
// contrast of each copy (envelope of tone B minus that of tone A: positive for a 1)
// is summed over the two copies; the character taken is the valid 10-bit word (of
// the 128) whose bits agree best with those sums (maximum likelihood for two copies
// seen in the same noise). Two copies that are each too weak to pass their check
// mostly still give the right word together.
// Lead (in clean-bit units; 8 for a character clean in both copies) the soft pick
// needs to be taken.
constexpr double kSoftMargin = 0.5;

struct SoftPick {
    int value = -1;       // the best word's information bits
    double margin = 0.0;  // its lead over the second best, in clean-bit units
};

// Adds the bit contrasts of one copy of character i (DX or RX) to m (10 values).
void AddContrasts(const Decoder &d, int i, bool dx, double *m) {
    const auto &a = d.bitEnergy[dx ? 0 : 2];
    const auto &b = d.bitEnergy[dx ? 1 : 3];
    for (int k = 0; k < 10; ++k) {
        const size_t at = static_cast<size_t>(10 * i + k);
        m[k] += std::sqrt(std::max(0.0, b[at])) - std::sqrt(std::max(0.0, a[at]));
    }
}

// The bit contrasts of character i (10 values, both copies summed).
void Contrasts(const Decoder &d, int i, double *m) {
    std::fill(m, m + 10, 0.0);
    AddContrasts(d, i, true, m);
    AddContrasts(d, i, false, m);
}

// The contrast of one clean bit in one copy: the mean over the call of each received
// copy's strongest-tone envelope minus its weaker one (0 when nothing was received).
double CleanBitUnit(const Decoder &d, int count) {
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i <= count; ++i)
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 10; ++k) {
                const size_t at = static_cast<size_t>(10 * i + k);
                const double a = d.bitEnergy[2 * c][at], b = d.bitEnergy[2 * c + 1][at];
                if (!(a > 0.0 || b > 0.0)) continue;
                sum += std::fabs(std::sqrt(std::max(0.0, b)) - std::sqrt(std::max(0.0, a)));
                ++n;
            }
    return n > 0 ? sum / n : 0.0;
}

// The word among `values` whose bits agree best with the contrasts m.
SoftPick PickAmong(const double *m, std::span<const int> values, double unit) {
    double best = -HUGE_VAL, second = -HUGE_VAL;
    int bestValue = -1;
    for (int v : values) {
        const unsigned word = kCodeWords[static_cast<size_t>(v)];
        double score = 0.0;
        for (int k = 0; k < 10; ++k) score += ((word >> k) & 1) ? m[k] : -m[k];
        if (score > best) {
            second = best;
            best = score;
            bestValue = v;
        } else if (score > second) {
            second = score;
        }
    }
    SoftPick p;
    p.value = bestValue;
    // A clean character in both copies leads the nearest other word (two bits away)
    // by 8 units: each bit that differs costs twice its two copies' contrast.
    p.margin = unit > 0.0 ? (best - second) / unit : 0.0;
    return p;
}

constexpr std::array<int, 128> kAllValues = [] {
    std::array<int, 128> v{};
    for (int i = 0; i < 128; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}();

// The format specifiers a call may begin with.
constexpr std::array<int, 7> kFormats = {102, 112, 114, 116, 120, 121, 123};

SoftPick PickSoft(const Decoder &d, int i, double unit) {
    double m[10];
    Contrasts(d, i, m);
    return PickAmong(m, kAllValues, unit);
}

// The format specifier from its four copies (it is sent twice, at characters f and
// f + 1, each in both positions), among the valid ones.
SoftPick PickFormat(const Decoder &d, int f, double unit) {
    double m[10], n[10];
    Contrasts(d, f, m);
    Contrasts(d, f + 1, n);
    for (int k = 0; k < 10; ++k) m[k] += n[k];
    return PickAmong(m, kFormats, unit);
}

bool IsFormat(int v) { return std::find(kFormats.begin(), kFormats.end(), v) != kFormats.end(); }

// The end of sequence is repeated in the DX copies of characters e + 2 and e + 3, so
// two neighbouring DX copies that read as the same one name the character two before
// them as the end. The end they name at character i, or -1.
int RepeatedEnd(const Decoder &d, int i) {
    const int a = d.dxSymbols[static_cast<size_t>(i + 2)], b = d.dxSymbols[static_cast<size_t>(i + 3)];
    return SymbolOk(a) && a == b && IsEndOfSequence(a) ? a : -1;
}

// Character i read as an end of sequence from its own copies and the DX copies of
// characters i + 2 and i + 3 together, when that is what they point at clearly; else -1.
int PickEnd(const Decoder &d, int i, double unit) {
    double m[10];
    Contrasts(d, i, m);
    AddContrasts(d, i + 2, true, m);
    AddContrasts(d, i + 3, true, m);
    const SoftPick p = PickAmong(m, kAllValues, unit);
    return p.margin >= kSoftMargin && IsEndOfSequence(p.value) ? p.value : -1;
}

// Where the format specifier begins, from the phasing characters read in RX
// positions: 104 + k is sent k + 1 characters before it. The position most of the
// good ones name; -1 when none was read.
int FormatPosition(const Decoder &d, int count) {
    std::array<int, 16> votes{};
    int best = -1, bestVotes = 0;
    for (int i = 0; i < count && i < 8; ++i) {
        const int s = d.rxSymbols[static_cast<size_t>(i)];
        if (!SymbolOk(s) || s < 104 || s > 111) continue;
        const int f = i + (s - 104) + 1;
        if (++votes[static_cast<size_t>(f)] > bestVotes) {
            bestVotes = votes[static_cast<size_t>(f)];
            best = f;
        }
    }
    return best;
}


// The call as read: its characters from the format specifier on, each taken from the
// two copies (or, failing both, from their soft decisions together).
struct Assembly {
    unsigned char call[kSymbolSlots];
    int length = 0;
    bool started = false, endSeen = false;
    bool closed = false;  // the character after the end of sequence was taken
    int badCount = 0;
    unsigned check = 0;
    char rawText[8 * kSymbolSlots];
};

void Assemble(Decoder &d, int count, bool printRaw, Assembly &out) {
    count = std::clamp(count, 0, kSymbolSlots - 3);
    for (int i = 0; i <= count; ++i) {
        unsigned maxWord = 0, ratioWord = 0;
        for (int k = 0; k < 10; ++k) {
            int at = 10 * i + k;
            double aDx = d.bitEnergy[0][at], bDx = d.bitEnergy[1][at];
            double aRx = d.bitEnergy[2][at], bRx = d.bitEnergy[3][at];
            maxWord |= static_cast<unsigned>(MaxRuleBit(aDx, bDx, aRx, bRx)) << k;
            ratioWord |= static_cast<unsigned>(RatioRuleBit(aDx, bDx, aRx, bRx)) << k;
        }
        d.maxCombined[i] = Confirm(CheckWord(maxWord), d.dxSymbols[i], d.rxSymbols[i]);
        d.ratioCombined[i] = Confirm(CheckWord(ratioWord), d.dxSymbols[i], d.rxSymbols[i]);
    }

    const double unit = CleanBitUnit(d, count);
    const int format = FormatPosition(d, count);
    Writer rawList(out.rawText, sizeof out.rawText);
    int prev = kNotReceived;
    for (int i = 0; i < count; ++i) {
        bool endWasSeen = out.endSeen;
        int v = kNotReceived;
        bool bad = false;
        int first = d.dxSymbols[i], second = d.rxSymbols[i];
        if (!(SymbolOk(first) && first == second)) {
            // The copies do not confirm each other: both copies' soft decisions together,
            // when they point clearly at one word.
            const SoftPick soft = PickSoft(d, i, unit);
            if (soft.margin >= kSoftMargin) v = soft.value;
        }
        // Two copies that both pass their check but differ: one of them is a check-passing
        // error. Take the one received more clearly first.
        if (SymbolOk(first) && SymbolOk(second) && first != second && Clarity(d, i, false) > Clarity(d, i, true))
            std::swap(first, second);
        for (int s : {first, second, d.maxCombined[i], d.ratioCombined[i]}) {
            if (v != kNotReceived) break;
            if (SymbolOk(s)) {
                v = s;
                break;
            }
        }
        if (v == kNotReceived) {
            bad = true;
            v = SymbolValue(d.ratioCombined[i]);
        }
        if (out.started && i + 3 <= count + 1 && !(SymbolOk(first) && first == second)) {
            // An end of sequence whose copies are lost or do not agree: it is repeated
            // twice more in DX positions.
            int end = RepeatedEnd(d, i);
            if (end < 0 && bad) end = PickEnd(d, i, unit);
            if (end >= 0) {
                v = end;
                bad = false;
            }
        }
        if (bad && out.started) {
            my_syslog("all bad %d ", i);
            ++out.badCount;
        }
        if (!out.started && format >= 0 && i == format + 1) {
            // The phasing says where the call begins. When its two format
            // specifiers do not agree as read, the one that reads as a format is
            // taken, else the four copies together.
            if (bad || v != prev) {
                const bool firstIs = IsFormat(prev), secondIs = !bad && IsFormat(v);
                int taken = firstIs != secondIs ? (firstIs ? prev : v) : -1;
                if (taken < 0) {
                    const SoftPick f = PickFormat(d, format, unit);
                    if (f.margin >= kSoftMargin) taken = f.value;
                }
                if (taken >= 0) {
                    v = prev = taken;
                    bad = false;
                }
            }
            if (!bad && v == prev) {
                out.started = true;
                if (printRaw) rawList.Put("Symbols: %03d ", prev);
            }
        } else if (!out.started && format < 0 && !bad && v == prev && v != 125 && !(v >= 104 && v <= 111)) {
            out.started = true;
            if (printRaw) rawList.Put("Symbols: %03d ", prev);
        }
        if (out.started) {
            if (printRaw) {
                if (bad)
                    rawList.Text("*** ");
                else
                    rawList.Put("%03d ", v);
            }
            out.call[out.length++] = static_cast<unsigned char>(v < 0 ? 0 : v);
            out.check ^= static_cast<unsigned>(v < 0 ? 0 : v);
        }
        if (out.started && IsEndOfSequence(v) && !bad) out.endSeen = true;
        prev = bad ? kNotReceived : v;
        if (endWasSeen) {
            out.closed = true;
            break;
        }
    }
    if (printRaw && out.started) rawList.Text("\t");
}

}  // namespace

bool CallClosed(Decoder &d) {
    Assembly a;
    Assemble(d, d.symbolCount, false, a);
    return a.closed;
}

int HandlePacket(Decoder &d, int count) {
    my_syslog("HandleGMDSSPacket");
    const bool printRaw = gPrintRawBytes.load(std::memory_order_relaxed) != 0;
    Assembly a;
    Assemble(d, count, printRaw, a);
    if (!a.started) return 0;

    // One byte is kept back for the closing CR, which a full line never loses.
    Writer line(d.line.data(), d.line.size() - 1);
    char stampText[64];
    Writer stamp(stampText, sizeof stampText);
    Stamp(StampSeconds(d), stamp);
    const bool printResults = gPrintDecodingResults.load(std::memory_order_relaxed) != 0;

    if (a.badCount > 0) {
        if (printResults) {
            line.Put("%s%s%d bad character(s)\t\r", stampText, printRaw ? a.rawText : "", a.badCount);
            AddTextToAcarsDecodeBuffer(d.line.data(), d.decoderNumber);
        }
        my_syslog("numBadWords %d", a.badCount);
        ++d.numBad;
        my_syslog("numBad: %d     numGood: %d    numBadEcc: %d  ", d.numBad.load(), d.numGood.load(),
                  d.numBadEcc.load());
        return -999;
    }
    ++d.numGood;
    my_syslog("bcc %02x %3d ", a.check, a.check);
    if (a.check == 0) {
        my_syslog("ECC OK");
    } else {
        my_syslog("ECC BAD");
        ++d.numBadEcc;
    }
    my_syslog("numBad: %d     numGood: %d    numBadEcc: %d  ", d.numBad.load(), d.numGood.load(), d.numBadEcc.load());
    if (a.check != 0 && gPrintBadEcc.load(std::memory_order_relaxed) == 0) {
        if (printResults) {
            line.Put("%s%sBad ECC: %u\t\r", stampText, printRaw ? a.rawText : "", a.check);
            AddTextToAcarsDecodeBuffer(d.line.data(), d.decoderNumber);
        }
        return 0;
    }
    line.Text(stampText);
    if (printRaw) line.Text(a.rawText);
    if (a.check != 0) line.Put("Bad ECC: %u\t", a.check);
    char *renderStart = line.Cursor();
    RenderCall(a.call, a.length, line);
    my_syslog("%s", renderStart);
    EndLine(line);
    AddTextToAcarsDecodeBuffer(d.line.data(), d.decoderNumber);
    return 0;
}

}  // namespace dsc

using namespace dsc;

int HandleGMDSSPacket(int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    Decoder &d = Record(decoder);
    return HandlePacket(d, d.symbolCount);
}

void gmdss_decode_packet(const unsigned char *call, int length, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { RenderCall(call, length, w); });
}

int force_gmdss_decode(int decoder, int count, const unsigned char *call) {
    if (!IsDecoderNumber(decoder) || (call == nullptr && count > 0)) return -1;
    Decoder &d = Record(decoder);
    // One byte is kept back for the closing CR, which a full line never loses.
    Writer line(d.line.data(), d.line.size() - 1);
    Stamp(StampSeconds(d), line);
    if (gPrintRawBytes.load(std::memory_order_relaxed) != 0) {
        line.Text("Symbols: ");
        for (int i = 0; i + 1 < count; ++i) line.Put("%03d ", call[i]);
        line.Text("\t");
    }
    char *renderStart = line.Cursor();
    RenderCall(call, count, line);
    my_syslog("%s", renderStart);
    EndLine(line);
    AddTextToAcarsDecodeBuffer(d.line.data(), decoder);
    return 0;
}

void decode_geo_area_call(const unsigned char *rest, int length, char **cursor) {
    if (rest == nullptr && length > 0) return;
    WithCursor(cursor, [&](Writer &w) { GeoArea(rest, length, w); });
}
void decode_distress(const unsigned char *rest, int length, char **cursor) {
    if (rest == nullptr && length > 0) return;
    WithCursor(cursor, [&](Writer &w) { Distress(rest, length, w); });
}
void decode_all_ships(const unsigned char *rest, int length, char **cursor) {
    if (rest == nullptr && length > 0) return;
    WithCursor(cursor, [&](Writer &w) { AllShips(rest, length, w); });
}
void decode_individual_stations(const unsigned char *rest, int length, char **cursor) {
    if (rest == nullptr && length > 0) return;
    WithCursor(cursor, [&](Writer &w) { Individual(rest, length, w); });
}
void print_category(int symbol, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { Category(symbol, w); });
}
void print_first_telecommand(int symbol, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { FirstTelecommand(symbol, w); });
}
void print_second_telecommand(int symbol, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { SecondTelecommand(symbol, w); });
}
void print_nature_of_distress(int symbol, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { Nature(symbol, w); });
}
void print_mmsi(const char *label, unsigned mmsi, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { RenderMmsi(label, mmsi, w); });
}
void print_freq(const unsigned char *field, char **cursor) {
    if (field == nullptr) return;
    WithCursor(cursor, [&](Writer &w) { Frequency(field, w); });
}
void decode_area(const unsigned char *five, char **cursor) {
    if (five == nullptr) return;
    WithCursor(cursor, [&](Writer &w) { AreaBytes(five, w); });
}
void print_area(long latitude, long longitude, long latitudeExtent, long longitudeExtent, char **cursor) {
    // Coordinates beyond the globe are not a position; keep the arithmetic bounded.
    auto bound = [](long v) { return std::clamp(v, -1000L, 1000L); };
    WithCursor(cursor, [&](Writer &w) {
        Area(bound(latitude), bound(longitude), bound(latitudeExtent), bound(longitudeExtent), w);
    });
}
unsigned long long decode_10_digits(const unsigned char *five) {
    return five == nullptr ? 0 : static_cast<unsigned long long>(TenDigits(five));
}
void decode_position(const unsigned char *five, char **cursor) {
    if (five == nullptr) return;
    WithCursor(cursor, [&](Writer &w) { PositionBytes(five, w); });
}
void print_position(int quadrant, int latitudeDegrees, int latitudeMinutes, int longitudeDegrees,
                    int longitudeMinutes, char **cursor) {
    WithCursor(cursor, [&](Writer &w) {
        Position(quadrant, latitudeDegrees, latitudeMinutes, longitudeDegrees, longitudeMinutes, w);
    });
}
void get_time(const unsigned char *two, char **cursor) {
    if (two == nullptr) return;
    WithCursor(cursor, [&](Writer &w) { Time(two[0], two[1], w); });
}
void print_time(unsigned hour, unsigned minute, char **cursor) {
    WithCursor(cursor, [&](Writer &w) { Time(hour, minute, w); });
}
void runt(char **cursor) {
    WithCursor(cursor, [&](Writer &w) { w.Text(kTruncated); });
}
void print_ecc(void) {}
