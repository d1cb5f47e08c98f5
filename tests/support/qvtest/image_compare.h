// Comparing page images the way a reader would: the same size, few pixels far
// off with no match nearby, a small mean difference, and the same ink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

// An 8-bit RGB image, rows packed.
struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool empty() const { return width == 0 || height == 0; }
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// PNG (any bit depth and colour type), binary PPM (P6, maxval 255), or raw RGB24
// of a known size. An empty image when the file cannot be read.
RgbImage read_png(const std::filesystem::path& file);
RgbImage read_ppm(const std::filesystem::path& file);
RgbImage read_raw_rgb(const std::filesystem::path& file, int width, int height);
RgbImage read_image(const std::filesystem::path& file);  // by content: PNG or PPM
void write_ppm(const std::filesystem::path& file, const RgbImage& image);
void write_png(const std::filesystem::path& file, const RgbImage& image);

struct ImageThresholds {
    double far_fraction = 0.0025;  // pixels off by more than far_delta in a channel with no match within 1 px
    int far_delta = 64;
    double mean_abs = 1.5;         // mean absolute difference per channel, in 1/255
    double ink_iou = 0.98;         // ink (any channel below 128) with ink of the other image within 1 px
};

struct ImageComparison {
    bool same_size = false;
    double far_fraction = 0;
    double mean_abs = 0;
    double ink_iou = 1;
    bool passes(const ImageThresholds& t = {}) const {
        return same_size && far_fraction <= t.far_fraction && mean_abs <= t.mean_abs && ink_iou >= t.ink_iou;
    }
    std::string describe() const;
};

ImageComparison compare_images(const RgbImage& ours, const RgbImage& reference, int far_delta = 64);

// Compares and, when the comparison fails the thresholds, writes ours, the
// reference and a difference image as <name>-ours.png, -reference.png and
// -diff.png into failure_dir() and names them in the returned text; an empty
// text when it passes.
std::string check_images(const RgbImage& ours, const RgbImage& reference, const std::string& name,
                         const ImageThresholds& t = {});
// Where failed comparisons leave their images: $QVTEST_FAILURES, else
// qv-image-failures in the system's temporary folder; made when called, kept after the run.
std::filesystem::path failure_dir();

}  // namespace qvtest
