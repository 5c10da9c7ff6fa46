// A white RGB canvas with a small bitmap font, for the labelled charts and pictures
// the tool writes as PNG (waterfalls, the propagation chart).
#pragma once

#include <string>
#include <vector>

namespace tool {

struct Canvas {
    int w, h;
    std::vector<unsigned char> rgb;
    Canvas(int width, int height) : w(width), h(height), rgb(static_cast<size_t>(width) * height * 3, 255) {}
    // One pixel; outside the canvas nothing.
    void Put(int x, int y, unsigned char r, unsigned char g, unsigned char b) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        unsigned char *p = rgb.data() + (static_cast<size_t>(y) * w + x) * 3;
        p[0] = r, p[1] = g, p[2] = b;
    }
    // Text in black 5 x 7 glyphs, top left at (x, y), 6 pixels a character; characters
    // the font lacks leave a gap.
    void Text(int x, int y, const std::string &s);
    static int TextWidth(const std::string &s) { return 6 * static_cast<int>(s.size()); }
};

}  // namespace tool
