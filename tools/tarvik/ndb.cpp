// tarvik ndb IQFILE -o ndb.png: the NDB view of a recording. Each block of the
// recording is one row of the bins around the beacon (the library's NDB view),
// written as a PNG with labelled axes; the beacon's level and its keying signal
// are summarised on stderr.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvik_sdr.h"
#include "waterfall.h"

namespace tool {

namespace {

// Draws a recording as a picture with frequency across and time along the rows, one spectrum per
// row. The FFT is set up first, then the library is given the pixel buffer, and each
// ProcessNdbIqData call names the row to draw and returns the beacon's level. The same samples
// then go to ProcessDecodeNdbIqData with the beacon's bin. A recording with more blocks than rows
// is sampled at even steps, and the axes are computed from the same bin width and step so that
// they match the pixels.
int NdbCommand(const Args &args) {
    if (args.words.size() != 1) return Fail(kUsage, "usage: tarvik ndb IQFILE --rate HZ --centre HZ --beacon HZ -o ndb.png");
    IqFile iq;
    if (!OpenIq(args, args.words[0], iq)) return LastFailure();
    double fft, width, height, beacon, minDB, maxDB, block;
    if (!args.Number("fft", 128, 1 << 22, 8192, fft, true) || !args.Number("width", 16, 4096, 400, width, true) ||
        !args.Number("height", 16, 20000, 2000, height, true) ||
        !args.Number("beacon", -1e12, 1e12, iq.centre, beacon, false, "Hz") ||
        !args.Number("block", 1, 1 << 22, 0, block, true) || !args.Number("min", -300, 300, -130, minDB) ||
        !args.Number("max", -300, 300, -20, maxDB))
        return kUsage;
    const int n = static_cast<int>(fft);
    // Block 0, the fallback, means a full FFT length, and a longer block is cut to it: 10000 with
    // --fft 8192 gives 8192.
    const int count = block > 0 ? static_cast<int>(std::min(block, fft)) : n;
    if (set_up_display_fft(static_cast<uint32_t>(n), static_cast<uint32_t>(iq.rate)) != 0)
        return Fail(kUsage, "bad --fft %d (a power of two)", n);
    const int64_t blocks = iq.frames / count;
    const int rows = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(height), blocks));
    // Besides refusing a recording too short for one row, this guards the divisions by rows below.
    if (rows < 1) return Fail(kBadInput, "%s is shorter than one block of %d samples", iq.path.c_str(), count);
    Bitmap pic;
    pic.width = static_cast<int>(width), pic.height = rows;
    pic.rgba.assign(static_cast<size_t>(pic.width) * rows * 4, 0);
    // The later calls pass only a row number, so the library reaches the pixels through this
    // pointer: pic.rgba must not be resized or freed until the loop is done.
    if (SetNbbBitmap(pic.rgba.data(), 4 * pic.width, 4, pic.width, rows, static_cast<uint32_t>(iq.rate),
                     static_cast<int32_t>(minDB), static_cast<int32_t>(maxDB)) != 0)
        return Fail(kBadInput, "the library refused the NDB bitmap");
    const int fb = iq.bits / 4;
    std::vector<uint8_t> buf(static_cast<size_t>(count) * fb);
    std::FILE *f = std::fopen(iq.path.c_str(), "rb");
    if (f == nullptr) return Fail(kBadInput, "cannot open %s", iq.path.c_str());
    // 5000 blocks and 2000 rows give a step of 2: blocks 0, 2 and so on up to 3998 are read, and
    // those from 4000 on are not.
    const int64_t stride = blocks / rows;  // blocks per row (consecutive when the file fits)
    double sum = 0, peak = -999;
    std::vector<double> keying;
    // Bin 0 lies half the sample rate below the centre. At 48000 Hz and 8192 points a bin is
    // 5.859375 Hz wide, so a beacon at the centre falls in bin 24000 / 5.859375 = 4096.
    const int bin = static_cast<int>(std::floor((beacon - (iq.centre - static_cast<int>(iq.rate / 2))) / (iq.rate / n) + 0.5));
    for (int r = 0; r < rows; ++r) {
        if (fseeko(f, iq.offset + static_cast<int64_t>(r) * stride * count * fb, SEEK_SET) != 0 ||
            std::fread(buf.data(), 1, buf.size(), f) != buf.size())
            break;
        const double level = ProcessNdbIqData(count, buf.data(), r, iq.bits, static_cast<int32_t>(iq.centre), nullptr,
                                              beacon / 1000);
        // Exactly -999 stands for a beacon outside the recording, not for a level; the file is
        // closed here because this return leaves before the fclose below.
        if (level == -999.0) {
            std::fclose(f);
            return Fail(kBadInput, "the beacon at %.0f Hz lies outside the recording (%.0f +- %.0f Hz)", beacon,
                        iq.centre, iq.rate / 2);
        }
        sum += level, peak = std::max(peak, level);
        keying.push_back(ProcessDecodeNdbIqData(count, buf.data(), 0, iq.bits, 0, bin));
    }
    std::fclose(f);
    const double binWidth = iq.rate / n;
    // The beacon sits at pixel width / 2: with 400 bins of 5.859375 Hz the left edge is 1171.875
    // Hz below it.
    const double low = beacon - binWidth * (pic.width / 2), high = low + binWidth * pic.width;
    // The time span includes the skipped blocks: 2000 rows, a step of 2 and 8192 samples at 48000
    // Hz make about 682.7 s.
    Axes ax{low, high, 0, static_cast<double>(rows) * stride * count / iq.rate, "NDB view"};
    const std::string path = OutputPath(args, 0, "ndb.png");
    if (!WriteLabelledPng(path, pic, ax)) return kBadInput;
    std::fprintf(stderr, "beacon %.1f Hz (bin %d): mean %.1f dB, peak %.1f dB over %d blocks; written to %s\n", beacon,
                 bin, sum / rows, peak, rows, path.c_str());
    return kOk;
}

// Called to initialise reg, so it runs before main.
std::vector<Option> NdbOptions() {
    std::vector<Option> o = IqOptions();
    o.push_back({"rate", "HZ", "IQ recording: complex samples per second (required)"});
    o.push_back({"beacon", "HZ", "beacon frequency (same reference as --centre; default the centre)"});
    o.push_back({"fft", "N", "points of each spectrum, a power of two (default 8192)"});
    o.push_back({"block", "N", "samples per row, zero-padded to --fft (default --fft)"});
    o.push_back({"width", "PX", "bins shown around the beacon (default 400)"});
    o.push_back({"height", "PX", "rows at most (default 2000)"});
    o.push_back({"min", "DB", "level drawn black (default -130)"});
    o.push_back({"max", "DB", "level drawn crimson (default -20)"});
    return o;
}

RegisterCommand reg({"ndb", "ndb IQFILE --rate HZ --centre HZ --beacon HZ -o ndb.png   NDB view of an IQ recording",
                     NdbCommand, NdbOptions()});

}  // namespace

}  // namespace tool
