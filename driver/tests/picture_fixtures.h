// Small PNG and JPEG files made at test time with libpng and libjpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

struct PngSpec {
    int width = 2, height = 2;
    int colour_type = 2;  // PNG colour type: 0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGBA
    int depth = 8;
    bool interlace = false;
    // Rows packed as libpng expects them for the colour type and depth.
    std::vector<uint8_t> rows;
    std::vector<uint8_t> palette;  // RGB triples for colour type 3
    std::vector<uint8_t> trns;     // alpha per palette entry
    int phys_x = -1, phys_y = -1;  // pixels per unit; -1 leaves pHYs out
    int phys_unit = 1;             // 1 metre, 0 unknown
};

std::string make_png(const PngSpec& spec);

struct JpegSpec {
    int width = 8, height = 8;
    int components = 3;  // 1 gray, 3 RGB, 4 CMYK
    uint8_t fill[4] = {200, 100, 50, 0};
    bool jfif = true;
    int density_unit = 0;  // 0 none, 1 dots per inch, 2 dots per cm
    int xdensity = 1, ydensity = 1;
    bool adobe_marker = false;
    bool progressive = false;
};

std::string make_jpeg(const JpegSpec& spec);

// A complete 8-bit gray PNG of width x height black pixels, made without ever
// holding its rows (a few MB for 40000 x 40000).
std::string black_png(uint32_t width, uint32_t height);

// The colour type byte of a PNG file's header.
int png_colour_type(const std::string& png);

}  // namespace fixtures
