// Waterfall pictures of IQ recordings through the library's waterfall, and the
// labelled PNG around a drawn bitmap (shared by `tarvik waterfall`, `tarvik ndb`
// and the demo).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

// A picture in the library's waterfall layout (r, g, b, a bytes per pixel).
struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// Axis labels: the frequency axis runs from `lowHz` to `highHz` across the width,
// the time axis from `startSeconds` down to `endSeconds`.
struct Axes {
    double lowHz = 0, highHz = 0, startSeconds = 0, endSeconds = 0;
    std::string title;
};

// Writes the bitmap with a time axis on the left and a frequency axis below,
// both labelled, as a PNG. False after one line on stderr.
bool WriteLabelledPng(const std::string &path, const Bitmap &picture, const Axes &axes);

// The IQ options the SDR commands share (--rate, --bits, --offset, --centre ...).
const std::vector<Option> &IqOptions();

struct IqFile {
    std::string path;
    double rate = 0, centre = 0;
    int bits = 16;
    int64_t offset = 0;
    int64_t frames = 0;  // complex samples in the file
};
// Reads --rate (required), --bits, --offset, --centre and the file's size.
bool OpenIq(const Args &args, const std::string &path, IqFile &out);

// Draws `rows` rows of `fft`-point spectra spread evenly over the recording (span
// `bandwidth` Hz around the centre, levels minDB..maxDB) into `out`.
bool DrawWaterfall(const IqFile &iq, int fft, int width, int rows, double bandwidth, double minDB, double maxDB,
                   Bitmap &out);

}  // namespace tool
