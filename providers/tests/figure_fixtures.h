// Builders of small figure files for the measurement and PDF reader tests:
// PNG, JPEG and BMP headers written by hand, and PDFs with a classic
// cross-reference table or with a cross-reference stream and an object stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "figure_measure.h"

namespace figtest {

std::string be32(uint32_t v);
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string deflate(const std::string& raw);

// PNG
std::string png_chunk(const std::string& type, const std::string& data, bool good_crc = true);
std::string png_signature();
std::string png_ihdr(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t colour = 2);
std::string png_phys(uint32_t ppu_x, uint32_t ppu_y, uint8_t unit = 1, bool good_crc = true);
std::string png_idat();  // a token image-data chunk: measurement stops there
// A w × h RGB image (optionally with pHYs in pixels per metre), with real pixel data.
std::string png_image(uint32_t w, uint32_t h, std::optional<std::pair<uint32_t, uint32_t>> ppm = {});

// JPEG
std::string jpeg_segment(uint8_t marker, const std::string& payload);
// A JFIF segment; `tail` follows the fixed fields (a thumbnail's size and pixels, padding).
std::string jfif(uint8_t unit, uint16_t xd, uint16_t yd, const std::string& tail = std::string(2, '\0'));
// EXIF with XResolution/YResolution (rationals) and ResolutionUnit, and optionally an orientation.
std::string exif(std::optional<uint32_t> res, uint16_t unit = 2, bool little_endian = false,
                 std::optional<uint16_t> orientation = {});
std::string sof(uint16_t w, uint16_t h, uint8_t marker = 0xC0);
std::string jpeg(const std::vector<std::string>& segments);  // SOI, segments, EOI

// BMP: a file header and an info header of the given size.
std::string bmp(uint32_t header_size, int32_t w, int32_t h, uint32_t ppm_x = 0, uint32_t ppm_y = 0,
                uint16_t planes = 1);

// A PDF from numbered object bodies (object n is objects[n - 1]); object 1 is the catalogue.
struct Pdf {
    std::vector<std::string> objects;
    std::string trailer_extra;  // added inside the trailer dictionary
    // Classic table; or a cross-reference stream with every non-stream object
    // moved into one object stream.
    std::string build(bool compressed = false) const;
};

// Appends an incremental update to `base`: the given objects and free entries
// (number, offset field) in a new table section linked to the base's newest section
// by `link` ("/Prev"; "/XRefStm" makes a hybrid file over a cross-reference stream).
std::string pdf_update(const std::string& base, const std::map<int, std::string>& objects,
                       const std::map<int, uint32_t>& free_entries = {}, int size = 0,
                       const std::string& link = "/Prev");

// A three-page PDF with pages of 200×300, 612×792 (rotated 90) and 400×500 big points,
// a page tree of two levels with inherited /Resources and /MediaBox.
Pdf three_pages();

// Measures bytes held in a string.
int measure(const std::string& bytes, int type, int page, qv::providers::figm_bounds* out);

}  // namespace figtest
