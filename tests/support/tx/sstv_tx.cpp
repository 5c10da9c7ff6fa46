// Test-side SSTV encoder from the published mode timings (no library code).
#include "support/tx/sstv_tx.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace sstvtx {

namespace {

using L = Layout;

// Each row gives the name, VIS code, layout, width, lines, milliseconds per pixel and whether only
// every second row is sent. Codes are stored without a parity bit; those from 0x100 up are sent as
// 16 bits. Martin 1 appears twice, so a search by name finds code 44 while a search by code finds
// either row. The four Robot colour layouts take their scan times from constants in Picture, so
// editing their pixel time here does not change the signal.
const std::vector<ModeSpec> kModes = {
    {"Martin 1", 44, L::kMartin, 320, 256, 0.4576, false},
    {"Martin 1", 126, L::kMartin, 320, 256, 0.4576, false},
    {"Martin 2", 40, L::kMartin, 320, 256, 0.2288, false},
    {"Martin 3", 36, L::kMartin, 320, 256, 0.4576, true},
    {"Martin 4", 32, L::kMartin, 320, 256, 0.2288, true},
    {"Scottie 1", 60, L::kScottie, 320, 256, 0.432, false},
    {"Scottie 2", 56, L::kScottie, 320, 256, 0.2752, false},
    {"Scottie 3", 52, L::kScottie, 320, 256, 0.432, true},
    {"Scottie 4", 48, L::kScottie, 320, 256, 0.2752, true},
    {"Scottie DX", 76, L::kScottie, 320, 256, 1.08, false},
    {"Robot 8", 2, L::kMono, 160, 128, 0.375, false},
    {"Robot 12", 6, L::kMono, 160, 128, 0.58125, false},
    {"Robot 24", 10, L::kMono, 320, 256, 0.290625, false},
    {"Robot 36", 14, L::kMono, 320, 256, 0.446875, false},
    {"SC-2-60", 59, L::kWraase, 320, 256, 78.125 / 320, false},
    {"SC-2-120", 63, L::kWraase, 320, 256, 156.5 / 320, false},
    {"SC-2-180", 55, L::kWraase, 320, 256, 235.0 / 320, false},
    {"Robot 12 Color", 0, L::kRobot12, 160, 120, 60.0 / 160, false},
    {"Robot 24 Color", 4, L::kRobot24, 160, 120, 88.0 / 160, false},
    {"Robot 36 Color", 8, L::kRobot36, 320, 240, 88.0 / 320, false},
    {"Robot 72 Color", 12, L::kRobot72, 320, 240, 138.0 / 320, false},
    {"PD50", 93, L::kPd, 320, 256, 0.286, false},
    {"PD90", 99, L::kPd, 320, 256, 0.532, false},
    {"PD120", 95, L::kPd, 640, 496, 0.19, false},
    {"PD160", 98, L::kPd, 512, 400, 0.382, false},
    {"PD180", 96, L::kPd, 640, 496, 0.286, false},
    {"PD240", 97, L::kPd, 640, 496, 0.382, false},
    {"PD290", 94, L::kPd, 640, 616, 0.3575, false},
    {"P3", 113, L::kPasokon, 640, 496, 1.0 / 4.8, false},
    {"P5", 114, L::kPasokon, 640, 496, 1.0 / 3.2, false},
    {"P7", 115, L::kPasokon, 640, 496, 1.0 / 2.4, false},
    {"MP73", 0x2523, L::kMp, 320, 256, 0.4375, false},
    {"MP115", 0x2923, L::kMp, 320, 256, 0.696875, false},
    {"MP140", 0x2A23, L::kMp, 320, 256, 0.84375, false},
    {"MP175", 0x2C23, L::kMp, 320, 256, 1.0625, false},
    {"MR73", 0x4523, L::kMr, 320, 256, 0.43125, false},
    {"MR90", 0x4623, L::kMr, 320, 256, 0.534375, false},
    {"MR115", 0x4923, L::kMr, 320, 256, 0.6875, false},
    {"MR140", 0x4A23, L::kMr, 320, 256, 0.840625, false},
    {"MR175", 0x4C23, L::kMr, 320, 256, 1.053125, false},
    {"ML180", 0x8523, L::kMr, 640, 496, 0.27578125, false},
    {"ML240", 0x8623, L::kMr, 640, 496, 0.36953125, false},
    {"ML280", 0x8923, L::kMr, 640, 496, 0.43359375, false},
    {"ML320", 0x8A23, L::kMr, 640, 496, 0.49609375, false},
    {"AVT-90", 68, L::kAvt, 320, 240, 0.390625, false},
};

// One tone per segment, phase continuous; segment edges at exact cumulative times.
class Tone {
public:
    // The clock starts at the samples already in out, so leading silence counts as elapsed time.
    // Both references must outlive the Tone, and nothing else should append to out while it is in
    // use, because time_ would not follow.
    Tone(const Options &o, std::vector<float> &out) : o_(o), out_(out) {
        time_ = static_cast<double>(out.size()) / o.rate * 1000.0;
    }
    void Add(double hz, double ms) {
        // A fast clock shortens every segment and raises every tone by the same factor, while
        // tuneHz is a plain offset. At 100 ppm, 1900 Hz becomes 1900.19 Hz before the offset.
        const double scale = 1.0 + o_.clockPpm * 1e-6;
        time_ += ms / scale;
        // Rounding the running total, not each segment, keeps errors from adding up. At 48,000 Hz
        // a 0.4576 ms pixel is 21.96 samples; rounding each one to 22 would stretch a line of 960
        // pixels by about 34 samples.
        const auto end = static_cast<size_t>(std::llround(time_ * o_.rate / 1000.0));
        const double w = 2 * M_PI * (hz * scale + o_.tuneHz) / o_.rate;
        while (out_.size() < end) {
            out_.push_back(static_cast<float>(o_.amplitude * std::sin(phase_)));
            // The phase carries over into the next segment, so a change of tone makes no jump.
            // Wrapping it keeps the sine's argument small over long pictures.
            phase_ = std::fmod(phase_ + w, 2 * M_PI);
        }
    }

private:
    const Options &o_;
    std::vector<float> &out_;
    double time_ = 0, phase_ = 0;
};

// Level 0 is 1500 Hz, 128 is 1900 Hz and 255 is 2296.875 Hz; values outside 0 to 255 are clamped.
double Hz(double level) { return 1500.0 + std::clamp(level, 0.0, 255.0) * 800.0 / 256.0; }
// BT.601 studio-range luminance and colour differences.
double Y601(const uint8_t *p) { return 16 + (65.738 * p[0] + 129.057 * p[1] + 25.064 * p[2]) / 256; }
// The weights in each colour difference sum to zero, so any grey gives 128, which Hz turns into
// 1900 Hz.
double Cr601(const uint8_t *p) { return 128 + (112.439 * p[0] - 94.154 * p[1] - 18.285 * p[2]) / 256; }
double Cb601(const uint8_t *p) { return 128 + (-37.945 * p[0] - 74.494 * p[1] + 112.439 * p[2]) / 256; }

struct Pic {
    const Image &im;
    uint8_t black[3] = {0, 0, 0};
    // Pixels outside the image read as black, so a picture of another size is cropped or padded,
    // not scaled. It also lets the paired layouts ask for row y + 1 beyond the bottom, and
    // PictureMs run without a real picture.
    const uint8_t *At(int x, int y) const {
        if (x < 0 || y < 0 || x >= im.width || y >= im.height) return black;
        return im.At(x, y);
    }
};

// Sends the low n bits, least significant first, with 1100 Hz for 1 and 1300 Hz for 0. Everything
// around the bits adds up to 670 ms, the constant VisMs uses; change both together.
void VisBits(Tone &t, uint32_t bits, int n) {
    t.Add(1900, 300);
    t.Add(1200, 10);
    t.Add(1900, 300);
    t.Add(1200, 30);
    for (int i = 0; i < n; ++i) t.Add((bits >> i) & 1 ? 1100 : 1300, 30);
    t.Add(1200, 30);
}

void Vis(Tone &t, int code) {
    if (code >= 0x100) return VisBits(t, static_cast<uint32_t>(code), 16);
    uint32_t bits = static_cast<uint32_t>(code) & 0x7F;
    int ones = 0;
    for (int i = 0; i < 7; ++i) ones += (bits >> i) & 1;
    // Bit 7 makes the number of ones even. Code 44 has three ones and goes out as 0xAC; code 60
    // has four and stays 0x3C. The 16-bit codes above get no parity added.
    if (ones & 1) bits |= 0x80;
    VisBits(t, bits, 8);
}

void Picture(Tone &t, const ModeSpec &m, const Pic &pic) {
    const int W = m.width;
    const double p = m.pixelMs;
    auto rgb = [&](int y, int c, double px) {
        for (int x = 0; x < W; ++x) t.Add(Hz(pic.At(x, y)[c]), px);
    };
    auto luma = [&](int y, double px) {
        for (int x = 0; x < W; ++x) t.Add(Hz(Y601(pic.At(x, y))), px);
    };
    // Colour difference of a row, or the mean of a row pair.
    auto diff = [&](int y, bool pair, bool red, double px) {
        for (int x = 0; x < W; ++x) {
            const uint8_t *a = pic.At(x, y), *b = pic.At(x, pair ? y + 1 : y);
            const double v = red ? (Cr601(a) + Cr601(b)) / 2 : (Cb601(a) + Cb601(b)) / 2;
            t.Add(Hz(v), px);
        }
    };
    // Only the Martin and Scottie loops use step. With it a 256-line mode sends 128 rows: 0, 2, 4
    // and so on.
    const int step = m.halfRows ? 2 : 1;
    switch (m.layout) {
    case L::kMono:
        for (int y = 0; y < m.lines; ++y) {
            t.Add(1200, m.vis == 2 ? 6.893 : 7.0);
            for (int x = 0; x < W; ++x) {
                const uint8_t *q = pic.At(x, y);
                // Full-range grey, unlike the studio-range Y601 of the colour layouts. Carried
                // uses the same weights and must stay in step.
                t.Add(Hz(0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2]), p);
            }
        }
        break;
    case L::kMartin:
        for (int y = 0; y < m.lines; y += step) {
            t.Add(1200, 4.862);
            t.Add(1500, 0.572);
            // Colours go out as green, blue, red, hence channels 1, 2, 0.
            rgb(y, 1, p);
            t.Add(1500, 0.572);
            rgb(y, 2, p);
            t.Add(1500, 0.572);
            rgb(y, 0, p);
            t.Add(1500, 0.572);
        }
        break;
    case L::kScottie:
        // In this layout the sync sits inside the line, between blue and red, so the first line
        // needs one in front. LinePeriodMs takes these 9 ms off again.
        t.Add(1200, 9.0);  // the first line's sync
        for (int y = 0; y < m.lines; y += step) {
            t.Add(1500, 1.5);
            rgb(y, 1, p);
            t.Add(1500, 1.5);
            rgb(y, 2, p);
            t.Add(1200, 9.0);
            t.Add(1500, 1.5);
            rgb(y, 0, p);
        }
        break;
    case L::kWraase:
        for (int y = 0; y < m.lines; ++y) {
            t.Add(1200, 5.5225);
            t.Add(1500, 0.5);
            for (int c = 0; c < 3; ++c) rgb(y, c, p);
        }
        break;
    case L::kRobot12:
    case L::kRobot36: {
        const bool r12 = m.layout == L::kRobot12;
        const double yp = (r12 ? 60.0 : 88.0) / W, cp = yp / 2;
        for (int y = 0; y < m.lines; y += 2) {
            // Each half sends its own row's luminance but only one colour difference, averaged
            // over the pair: red first, marked by 1500 Hz, then blue, marked by 2300 Hz. For Robot
            // 36 a half lasts 9 + 3 + 88 + 4.5 + 1.5 + 44 = 150 ms, so 240 of them make 36 s.
            for (int half = 0; half < 2; ++half) {
                t.Add(1200, r12 ? 7.0 : 9.0);
                if (!r12) t.Add(1500, 3.0);
                luma(y + half, yp);
                if (r12) {
                    t.Add(half ? 2300 : 1500, 3.0);
                } else {
                    t.Add(half ? 2300 : 1500, 4.5);
                    t.Add(1900, 1.5);
                }
                diff(y, true, half == 0, cp);
            }
        }
        break;
    }
    case L::kRobot24:
    case L::kRobot72: {
        // Here every row carries both colour differences, each at half the luminance time. A Robot
        // 72 line is 9 + 3 + 138 + 6 + 69 + 6 + 69 = 300 ms.
        const double yp = (m.layout == L::kRobot24 ? 88.0 : 138.0) / W, cp = yp / 2;
        for (int y = 0; y < m.lines; ++y) {
            t.Add(1200, 9.0);
            t.Add(1500, 3.0);
            luma(y, yp);
            t.Add(1500, 4.5);
            t.Add(1900, 1.5);
            diff(y, false, true, cp);
            t.Add(2300, 4.5);
            t.Add(1900, 1.5);
            diff(y, false, false, cp);
        }
        break;
    }
    case L::kPd:
    case L::kMp:
        // One sync serves two rows: luminance of the first, the two shared colour differences,
        // luminance of the second. A PD120 pair takes 20 + 2.08 + 4 * 640 * 0.19 = 508.48 ms.
        for (int y = 0; y < m.lines; y += 2) {
            if (m.layout == L::kPd) {
                t.Add(1200, 20.0);
                t.Add(1500, 2.08);
            } else {
                t.Add(1200, 9.0);
                t.Add(1500, 1.0);
            }
            luma(y, p);
            diff(y, true, true, p);
            diff(y, true, false, p);
            luma(y + 1, p);
        }
        break;
    case L::kPasokon: {
        // A line is 25 + 4 * 5 + 3 * 640 = 1965 units, about 409.4 ms for P3.
        const double unit = p;  // sync 25 units, porch 5 units, pixel 1 unit
        for (int y = 0; y < m.lines; ++y) {
            t.Add(1200, 25 * unit);
            for (int c = 0; c < 3; ++c) {
                t.Add(1500, 5 * unit);
                rgb(y, c, p);
            }
            t.Add(1500, 5 * unit);
        }
        break;
    }
    case L::kMr:
        for (int y = 0; y < m.lines; ++y) {
            t.Add(1200, 10.0);
            luma(y, p);
            t.Add(1500, 0.1);
            diff(y, false, true, p / 2);
            t.Add(2300, 0.1);
            diff(y, false, false, p / 2);
            t.Add(2300, 0.1);
        }
        break;
    case L::kAvt: {
        const double slot = 1000.0 / 102.4;
        // The header counts k from 0 to 31. Each word has 17 slots: a 1900 Hz start, 101, k in
        // five bits with the highest first, then the same eight bits inverted. For k = 1 that is
        // 10100001 and 01011110. The picture rows that follow have no sync of their own.
        for (int k = 0; k < 32; ++k) {
            const int bits[3] = {1, 0, 1};
            t.Add(1900, slot);
            for (int b : bits) t.Add(b ? 2200 : 1600, slot);
            for (int i = 4; i >= 0; --i) t.Add((k >> i) & 1 ? 2200 : 1600, slot);
            for (int b : bits) t.Add(b ? 1600 : 2200, slot);
            for (int i = 4; i >= 0; --i) t.Add((k >> i) & 1 ? 1600 : 2200, slot);
        }
        for (int y = 0; y < m.lines; ++y)
            for (int c = 0; c < 3; ++c) rgb(y, c, p);
        break;
    }
    }
}

}  // namespace

const std::vector<ModeSpec> &Modes() { return kModes; }

const ModeSpec *FindMode(const std::string &name) {
    auto norm = [](const std::string &s) {
        std::string r;
        for (char c : s)
            if (std::isalnum(static_cast<unsigned char>(c))) r += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return r;
    };
    // Case, spaces and punctuation are ignored, so "martin-1" finds Martin 1. The first match
    // wins, and the pointer refers to the static table, so the caller must not free it.
    for (const auto &m : kModes)
        if (norm(m.name) == norm(name)) return &m;
    return nullptr;
}

const ModeSpec *FindVis(int vis) {
    for (const auto &m : kModes)
        if (m.vis == vis) return &m;
    return nullptr;
}

// An 8-bit code takes 910 ms and a 16-bit one 1150 ms. AVT triples this because Encode sends its
// code three times.
double VisMs(const ModeSpec &m) { return (670.0 + 30.0 * (m.vis < 0x100 ? 8 : 16)) * (m.layout == L::kAvt ? 3 : 1); }

double PictureMs(const ModeSpec &m) {
    Options o;
    // At 1 MHz a millisecond is 1,000 samples, so the sample count gives the duration to the
    // microsecond. This runs the real Picture code and so cannot disagree with it, at the cost of
    // one float per microsecond of picture.
    o.rate = 1e6;  // fine enough to sum durations
    o.amplitude = 0;
    std::vector<float> out;
    Image none;
    Pic pic{none};
    Tone t(o, out);
    Picture(t, m, pic);
    return static_cast<double>(out.size()) / 1000.0;
}

double LinePeriodMs(const ModeSpec &m) {
    const double rows = m.halfRows ? m.lines / 2 : m.lines;
    // These layouts repeat every two rows, so the period spans a pair: Robot 36 gives 36,000 /
    // (240 * 0.5) = 300 ms.
    const double pairs = (m.layout == L::kPd || m.layout == L::kMp || m.layout == L::kRobot12 || m.layout == L::kRobot36)
                             ? 0.5
                             : 1.0;
    double total = PictureMs(m);
    if (m.layout == L::kScottie) total -= 9.0;
    // Removes the 32 header words of 17 slots, 5312.5 ms, which belong to no line.
    if (m.layout == L::kAvt) total -= 32 * 17 * 1000.0 / 102.4;
    return total / (rows * pairs);
}

std::vector<float> EncodeVis(int code, const Options &o) {
    std::vector<float> out(static_cast<size_t>(o.leadSeconds * o.rate), 0.0f);
    {
        Tone t(o, out);
        Vis(t, code);
    }
    out.resize(out.size() + static_cast<size_t>(o.tailSeconds * o.rate), 0.0f);
    return out;
}

// Sends the bits exactly as given, with no parity added, so any code or length up to 32 bits can
// be formed.
std::vector<float> EncodeVisBits(uint32_t bits, int count, const Options &o) {
    std::vector<float> out(static_cast<size_t>(o.leadSeconds * o.rate), 0.0f);
    {
        Tone t(o, out);
        VisBits(t, bits, count);
    }
    out.resize(out.size() + static_cast<size_t>(o.tailSeconds * o.rate), 0.0f);
    return out;
}

std::vector<float> Encode(const ModeSpec &m, const Image &picture, const Options &o) {
    std::vector<float> out(static_cast<size_t>(o.leadSeconds * o.rate), 0.0f);
    {
        Tone t(o, out);
        if (o.vis)
            for (int i = 0; i < (m.layout == L::kAvt ? 3 : 1); ++i) Vis(t, m.vis);
        Pic pic{picture};
        Picture(t, m, pic);
    }
    out.resize(out.size() + static_cast<size_t>(o.tailSeconds * o.rate), 0.0f);
    return out;
}

Image TestCard(int w, int h) {
    Image im;
    im.width = w;
    im.height = h;
    im.rgb.assign(static_cast<size_t>(w) * h * 3, 32);
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &im.rgb[(static_cast<size_t>(y) * w + x) * 3];
            const int band = y * 4 / h;
            if (band == 0) {
                const uint8_t *c = bars[x * 8 / w];
                p[0] = c[0], p[1] = c[1], p[2] = c[2];
            } else if (band == 1) {
                // Eight equal grey steps from 0 to 255; step 3 is 3 * 255 / 7 = 109.
                const auto v = static_cast<uint8_t>(std::min(255, (x * 8 / w) * 255 / 7));
                p[0] = p[1] = p[2] = v;
            } else if (band == 2) {
                const auto v = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
                p[0] = v, p[1] = static_cast<uint8_t>(255 - v), p[2] = 128;
            } else {
                const auto v = static_cast<uint8_t>((y - 3 * h / 4) * 255 / std::max(1, h - 3 * h / 4 - 1));
                p[0] = static_cast<uint8_t>(255 - v), p[1] = 96, p[2] = v;
            }
            // A white line four pixels wide down the middle of the lower three bands gives
            // RowShift a sharp edge to find.
            if (band >= 1 && x >= w / 2 - 2 && x < w / 2 + 2) p[0] = p[1] = p[2] = 255;
        }
    return im;
}

// Returns what the mode can convey at best, for use as the reference: grey for the mono layouts,
// the picture unchanged for the others.
Image Carried(const ModeSpec &m, const Image &picture) {
    if (m.layout != Layout::kMono) return picture;
    Image g = picture;
    for (size_t i = 0; i + 2 < g.rgb.size(); i += 3) {
        const auto v = static_cast<uint8_t>(0.299 * g.rgb[i] + 0.587 * g.rgb[i + 1] + 0.114 * g.rgb[i + 2]);
        g.rgb[i] = g.rgb[i + 1] = g.rgb[i + 2] = v;
    }
    return g;
}

Quality Compare(const Image &want, const Image &got) {
    Quality q;
    const int w = std::min(want.width, got.width), h = std::min(want.height, got.height);
    if (w <= 0 || h <= 0) return q;
    double se = 0, ae = 0;
    const double n = static_cast<double>(w) * h;
    for (int c = 0; c < 3; ++c) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double a = want.At(x, y)[c], b = got.At(x, y)[c];
                sx += a, sy += b, sxx += a * a, sxy += a * b;
            }
        const double var = sxx - sx * sx / n;
        // Least-squares fit of got = gain * want + bias per channel. Wanted 100 and 200 received
        // as 60 and 110 give gain 0.5 and bias 10. A flat channel has no variance to fit, so its
        // gain is taken as 1.
        const double gain = var > 0 ? (sxy - sx * sy / n) / var : 1.0;
        const double bias = (sy - gain * sx) / n;
        q.gain[c] = gain, q.bias[c] = bias;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The fit is undone before measuring, so a linear level error shows in gain and
                // bias but not in psnr. A gain of 0 cannot be divided out, so the raw value is
                // used.
                const double fit = gain != 0 ? (got.At(x, y)[c] - bias) / gain : got.At(x, y)[c];
                const double e = std::clamp(fit, 0.0, 255.0) - want.At(x, y)[c];
                se += e * e;
                ae += std::fabs(e);
            }
    }
    const double mse = se / (3 * n);
    q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    q.meanAbsError = ae / (3 * n);
    return q;
}

double RowShift(const Image &want, const Image &got, int y, double maxShift) {
    const int w = std::min(want.width, got.width);
    if (w < 4 || y < 0 || y >= std::min(want.height, got.height)) return 0;
    std::vector<double> a(w), b(w);
    for (int x = 0; x < w; ++x) {
        const uint8_t *p = want.At(x, y), *q = got.At(x, y);
        a[x] = p[0] + p[1] + p[2];
        b[x] = q[0] + q[1] + q[2];
    }
    // Keeps both b[i] and b[i + 1] inside the row at every shift tried. The row must be wider than
    // twice this margin for any column to be compared.
    const int margin = static_cast<int>(std::ceil(maxShift)) + 1;
    double best = 1e300, bestShift = 0;
    // The small allowance keeps accumulated rounding in s from skipping the last step.
    for (double s = -maxShift; s <= maxShift + 1e-9; s += 0.05) {
        double e = 0;
        for (int x = margin; x < w - margin; ++x) {
            const double pos = x + s, f = std::floor(pos);
            const int i = static_cast<int>(f);
            const double v = b[i] + (b[i + 1] - b[i]) * (pos - f);
            e += (v - a[x]) * (v - a[x]);
        }
        // A positive result means got is displaced to the right. Ties keep the first shift tried,
        // so a flat row reports -maxShift; use rows with an edge in them.
        if (e < best) best = e, bestShift = s;
    }
    return bestShift;
}

}  // namespace sstvtx
