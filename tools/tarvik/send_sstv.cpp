// `tarvik send sstv PICTURE.png --mode NAME -o out.wav`: a picture (scaled to the
// mode's size) sent as SSTV audio by the library's transmitter, optionally followed by
// a CW identification; `tarvik send cw TEXT -o out.wav`: the library's CW keyer.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sstv_tool.h"
#include "tarvik_sstv.h"
#include "tool.h"

namespace sstvtool {

// Scales the packed RGB picture to the mode's size, hands it to the library and leaves halved
// 16-bit audio in `out`, replacing what was there. `rgb` must hold width * height * 3 bytes. An
// unknown mode or an empty picture returns false without a message; the later failures report
// through Fail first.
bool Transmit(int modeIndex, const std::vector<uint8_t> &rgb, int width, int height, double tail,
              std::vector<int16_t> &out) {
    InitSstvStuff();
    SstvModeInfo info{};
    if (GetSstvModeInfo(static_cast<uint32_t>(modeIndex), &info) != 0 || width < 1 || height < 1) return false;
    const int w = static_cast<int>(info.width), h = static_cast<int>(info.numLines);
    // Bilinear scaling to the mode's size.
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 255);
    for (int y = 0; y < h; ++y) {
        // Pixel centres are mapped, not corners: going from 512 rows to 256, y = 0 gives 0.5 * 2 -
        // 0.5 = 0.5, an even mix of source rows 0 and 1. When enlarging, the first value falls
        // below 0 (128 to 256 gives -0.25), so the clamp keeps the index inside the picture.
        const double sy = std::clamp((y + 0.5) * height / h - 0.5, 0.0, height - 1.0);
        const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, height - 1);
        const double fy = sy - y0;
        for (int x = 0; x < w; ++x) {
            const double sx = std::clamp((x + 0.5) * width / w - 0.5, 0.0, width - 1.0);
            const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, width - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return rgb[(static_cast<size_t>(yy) * width + xx) * 3 + c]; };
                // The four weights add up to 1, so the result stays within 0..255 and fits the
                // byte. Alpha is not touched and keeps the 255 of the fill.
                const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                                 fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
                rgba[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>(std::lround(v));
            }
        }
    }
    if (SetSstvTransmitBitmapSized(rgba.data(), static_cast<uint32_t>(w * 4), 4, static_cast<uint32_t>(w),
                                   static_cast<uint32_t>(h)) != 0 ||
        ChangeSstvMode(static_cast<uint32_t>(modeIndex)) != 0) {
        tool::Fail(tool::kBadInput, "the transmitter refused the picture");
        return false;
    }
    const int length = SstvTransmitLength(tail);
    if (length <= 0) {
        tool::Fail(tool::kBadInput, "no transmission for mode %d", modeIndex);
        return false;
    }
    out.resize(static_cast<size_t>(length));
    const int n = SstvStartTransmitSized(out.data(), static_cast<uint32_t>(length), tail);
    if (n <= 0) {
        tool::Fail(tool::kBadInput, "the transmitter failed");
        return false;
    }
    // Cut to the count the transmitter returned, so that CW appended later follows the last sample
    // directly.
    out.resize(static_cast<size_t>(n));
    for (auto &s : out) s = static_cast<int16_t>(s / 2);  // -6 dBFS, room for a radio's audio chain
    return true;
}

}  // namespace sstvtool

namespace {

using namespace tool;

// Fills `rgb` with tightly packed rows, three bytes a pixel. `width` and `height` are set only on
// success.
bool ReadPng(const std::string &path, std::vector<uint8_t> &rgb, int &width, int &height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        Fail(kBadInput, "cannot read %s as PNG: %s", path.c_str(), image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    // Checked before the buffer is sized: the largest picture let through takes 20000 * 20000 * 3
    // = 1.2 GB, which still fits 32 bits.
    if (image.width < 1 || image.height < 1 || image.width > 20000 || image.height > 20000) {
        png_image_free(&image);
        Fail(kBadInput, "%s: picture of %u x %u pixels refused", path.c_str(), image.width, image.height);
        return false;
    }
    rgb.resize(PNG_IMAGE_SIZE(image));
    // With no background given, libpng blends transparent pixels onto what the buffer holds; Send
    // passes an empty vector, so resize has zeroed it and they turn black.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        Fail(kBadInput, "cannot read %s: %s", path.c_str(), image.message);
        png_image_free(&image);
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

// Send calls this before it looks at the kind of transmission, so a bad value also stops a picture
// sent without --cw.
bool CwOptions(const Args &args, double &wpm, double &tone) {
    return args.Number("wpm", 5, 60, 20, wpm, true, "words a minute") && args.Number("tone", 200, 3000, 800, tone, true, "Hz");
}

// Keys the text into a scratch buffer of 26,460,000 samples, ten minutes at 44,100 Hz, and appends
// only the part used. On failure `out` is unchanged.
int AppendCw(const std::string &text, double wpm, double tone, std::vector<int16_t> &out) {
    std::vector<int16_t> cw(static_cast<size_t>(44100) * 600);
    // The casts drop fractions: 12.9 words a minute is keyed as 12.
    const int n = SstvMakeCW(static_cast<uint32_t>(tone), static_cast<int32_t>(wpm), static_cast<uint32_t>(text.size()),
                             text.c_str(), 22050, 0.5, cw.data(), static_cast<uint32_t>(cw.size()));
    if (n < 0) return Fail(kBadInput, "the CW text is too long for 10 minutes");
    out.insert(out.end(), cw.begin(), cw.begin() + n);
    return kOk;
}

// Builds the whole transmission in `out` and writes it last, so a refused option, picture or text
// leaves no output file behind.
int Send(const Args &args) {
    if (args.words.size() < 2) return Fail(kUsage, "usage: tarvik send sstv PICTURE.png --mode NAME -o OUT.wav | send cw TEXT -o OUT.wav");
    const std::string what = args.words[0];
    if (!args.Has("output")) return Fail(kUsage, "give -o OUT.wav");
    double wpm = 20, tone = 800;
    if (!CwOptions(args, wpm, tone)) return kUsage;
    std::vector<int16_t> out;
    if (what == "cw") {
        std::string text;
        // Unquoted words are joined again with single spaces: CQ DE TEST arrives as three words
        // and is sent as one text.
        for (size_t i = 1; i < args.words.size(); ++i) text += (i > 1 ? " " : "") + args.words[i];
        if (int code = AppendCw(text, wpm, tone, out); code != kOk) return code;
    } else if (what == "sstv") {
        if (args.words.size() != 2) return Fail(kUsage, "send sstv takes one picture");
        const int index = sstvtool::FindModeByName(args.Get("mode", "Martin 1"));
        if (index < 0)
            return Fail(kUsage, "unknown --mode '%s' (one of: %s)", args.Get("mode").c_str(), sstvtool::ModeList().c_str());
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        if (!ReadPng(args.words[1], rgb, w, h)) return kBadInput;
        if (!sstvtool::Transmit(index, rgb, w, h, 1.0, out)) return kBadInput;
        // Appended after Transmit has halved the picture's samples, so the CW is not halved with
        // them. If it fails, the picture is not written either.
        if (args.Has("cw") && AppendCw(args.Get("cw"), wpm, tone, out) != kOk) return kBadInput;
    } else {
        return Fail(kUsage, "send: unknown '%s' (sstv or cw)", what.c_str());
    }
    if (!WriteAudio(args.Get("output"), out, 44100)) return kBadInput;
    if (!args.Has("quiet"))
        std::fprintf(stderr, "%s: %.1f s of audio at 44,100 Hz\n", args.Get("output").c_str(), out.size() / 44100.0);
    return kOk;
}

// The ranges and defaults in these help texts repeat those in CwOptions and Send; change them
// together.
RegisterCommand send{{
    "send",
    "send sstv PICTURE.png --mode NAME -o OUT.wav | send cw TEXT -o OUT.wav   SSTV picture or Morse as audio",
    Send,
    {{"output", "FILE.wav", "the audio (44,100 Hz mono WAV)", 'o'},
     {"mode", "NAME", "SSTV mode (default \"Martin 1\"; e.g. \"Scottie 1\", PD120, \"Robot 36 Color\")"},
     {"cw", "TEXT", "with sstv: send TEXT in Morse after the picture"},
     {"wpm", "N", "Morse speed, 5..60 words a minute (default 20)"},
     {"tone", "HZ", "Morse tone, 200..3000 Hz (default 800)"},
     {"quiet", nullptr, "nothing on standard error but errors"}},
}};

}  // namespace
