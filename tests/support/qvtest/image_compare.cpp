/*
 * Loads and stores RGB images and judges whether two of them look alike. compare_images goes over
 * the pixels twice, first for colour differences and then for dark shapes that have a counterpart
 * in the other image; check_images holds the result against thresholds and, on failure, writes
 * pictures for a person to look at. The readers report failure as an empty image, which
 * compare_images treats like a difference in size, so an unreadable file fails the check.
 */
#include "qvtest/image_compare.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvtest {

RgbImage read_png(const std::filesystem::path& file) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    RgbImage out;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return out;
    // Asks libpng to convert whatever the file holds to 8-bit RGB. It must be set before
    // PNG_IMAGE_SIZE, which computes the buffer size from the format.
    img.format = PNG_FORMAT_RGB;
    out.width = int(img.width);
    out.height = int(img.height);
    out.rgb.resize(PNG_IMAGE_SIZE(img));
    // `out` already has its width and height here, so a failure returns a fresh image, which
    // empty() recognises.
    if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&img);
        return {};
    }
    return out;
}

RgbImage read_ppm(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    // A header with a # comment in it fails to parse as numbers and gives an empty image.
    if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return {};
    in.get();  // the single white-space byte after maxval
    RgbImage out{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    // A file with too few pixel bytes fails this read; bytes after the last pixel are ignored.
    if (!in.read(reinterpret_cast<char*>(out.rgb.data()), std::streamsize(out.rgb.size()))) return {};
    return out;
}

RgbImage read_raw_rgb(const std::filesystem::path& file, int width, int height) {
    std::ifstream in(file, std::ios::binary);
    // Raw data carries no size, so the caller's width and height alone decide how many bytes are
    // needed.
    RgbImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    if (!in.read(reinterpret_cast<char*>(out.rgb.data()), std::streamsize(out.rgb.size()))) return {};
    return out;
}

RgbImage read_image(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Zeros stay in place when the file is missing or too short, and read_png then returns the
    // empty image.
    char head[2] = {0, 0};
    in.read(head, 2);
    if (head[0] == 'P' && head[1] == '6') return read_ppm(file);
    return read_png(file);
}

void write_ppm(const std::filesystem::path& file, const RgbImage& image) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.rgb.data()), std::streamsize(image.rgb.size()));
}

void write_png(const std::filesystem::path& file, const RgbImage& image) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(image.width);
    img.height = png_uint_32(image.height);
    img.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are packed, as RgbImage keeps them.
    png_image_write_to_file(&img, file.c_str(), 0, image.rgb.data(), 0, nullptr);
}

namespace {

// One dark channel is enough: pure red (255, 0, 0) is ink, light grey (200, 200, 200) is not.
bool ink(const uint8_t* p) { return p[0] < 128 || p[1] < 128 || p[2] < 128; }

// Ink of the image grown by one pixel in every direction.
std::vector<uint8_t> dilated_ink(const RgbImage& im) {
    std::vector<uint8_t> out(size_t(im.width) * im.height, 0);
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) {
            if (!ink(im.at(x, y))) continue;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    int nx = x + dx, ny = y + dy;
                    // Each ink pixel marks its 3 by 3 neighbourhood, cut off at the edges: one in
                    // a corner of a larger image marks four pixels.
                    if (nx >= 0 && ny >= 0 && nx < im.width && ny < im.height) out[size_t(ny) * im.width + nx] = 1;
                }
        }
    return out;
}

}  // namespace

std::string ImageComparison::describe() const {
    std::ostringstream s;
    if (!same_size) return "different sizes";
    s << "far pixels " << far_fraction * 100 << "%, mean difference " << mean_abs << "/255, ink matched within 1 px " << ink_iou;
    return s.str();
}

ImageComparison compare_images(const RgbImage& a, const RgbImage& b, int far_delta) {
    ImageComparison c;
    // Returns with same_size false, which passes() refuses under any thresholds. It also keeps the
    // pixel count that is divided by below from being zero.
    if (a.empty() || a.width != b.width || a.height != b.height) return c;
    c.same_size = true;
    uint64_t sum = 0, far = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            const uint8_t* p = a.at(x, y);
            const uint8_t* q = b.at(x, y);
            int worst = 0;
            for (int k = 0; k < 3; k++) {
                int d = std::abs(int(p[k]) - int(q[k]));
                sum += uint64_t(d);
                worst = std::max(worst, d);
            }
            // The sum for the mean already includes this pixel. With a far_delta of 64, a worst
            // channel difference of 64 is still near and 65 is far.
            if (worst <= far_delta) continue;
            // Far off: is the same colour within one pixel of the reference?
            bool matched = false;
            for (int dy = -1; dy <= 1 && !matched; dy++)
                for (int dx = -1; dx <= 1 && !matched; dx++) {
                    int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= b.width || ny >= b.height) continue;
                    const uint8_t* r = b.at(nx, ny);
                    // All three channels must be close to the same neighbour. Only pixels of `a`
                    // search in `b` here; the ink pass below looks both ways.
                    matched = std::abs(int(p[0]) - r[0]) <= far_delta && std::abs(int(p[1]) - r[1]) <= far_delta &&
                              std::abs(int(p[2]) - r[2]) <= far_delta;
                }
            if (!matched) far++;
        }
    const double n = double(a.width) * a.height;
    // A fraction of pixels, while the mean is taken over channels. In a 1000 by 1000 image 2500
    // far pixels give 0.0025, which just passes the default threshold.
    c.far_fraction = double(far) / n;
    c.mean_abs = double(sum) / (n * 3);
    // Ink of each image that has ink of the other within one pixel, over all
    // ink: a whole-pixel shift of a glyph (renderers round baselines
    // differently) still matches, a missing or misplaced shape does not.
    const std::vector<uint8_t> da = dilated_ink(a), db = dilated_ink(b);
    // Both images add to the same two counts. If each has 100 ink pixels and 90 of one and all of
    // the other find a partner, the result is 190 / 200 = 0.95, below the default 0.98.
    uint64_t matched = 0, total = 0;
    for (int y = 0; y < a.height; y++)
        for (int x = 0; x < a.width; x++) {
            const size_t i = size_t(y) * a.width + x;
            if (ink(a.at(x, y))) {
                total++;
                matched += db[i];
            }
            if (ink(b.at(x, y))) {
                total++;
                matched += da[i];
            }
        }
    // Two pages without ink agree fully, and 0 / 0 is avoided.
    c.ink_iou = total ? double(matched) / double(total) : 1.0;
    return c;
}

std::filesystem::path failure_dir() {
    // A variable that is set but empty counts as not set.
    const char* env = std::getenv("QVTEST_FAILURES");
    std::filesystem::path dir = env && *env ? std::filesystem::path(env)
                                            : std::filesystem::temp_directory_path() / "qv-image-failures";
    // With an error code the call does not throw, so a folder that cannot be made does not hide
    // the comparison's own result.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string check_images(const RgbImage& ours, const RgbImage& reference, const std::string& name,
                         const ImageThresholds& t) {
    ImageComparison c = compare_images(ours, reference, t.far_delta);
    // The folder is made for a failure alone: a passing comparison leaves nothing behind.
    if (c.passes(t)) return "";
    const std::filesystem::path stem = failure_dir() / name;
    std::string text = c.describe();
    if (!ours.empty()) write_png(stem.string() + "-ours.png", ours);
    if (!reference.empty()) write_png(stem.string() + "-reference.png", reference);
    // The difference image reads both buffers with one index, so it needs equal sizes.
    if (c.same_size) {
        RgbImage diff{ours.width, ours.height, std::vector<uint8_t>(ours.rgb.size())};
        // Equal channels come out white and differences darken fourfold: 10 gives 255 - 40 = 215,
        // and 64 or more gives 0.
        for (size_t i = 0; i < diff.rgb.size(); i++)
            diff.rgb[i] = uint8_t(255 - std::min(255, std::abs(int(ours.rgb[i]) - int(reference.rgb[i])) * 4));
        write_png(stem.string() + "-diff.png", diff);
    }
    return text + " (images beside " + stem.string() + ")";
}

}  // namespace qvtest
