// Natural sizes of figures held in memory: PNG, JPEG and BMP images (pixel size
// and resolution) and a chosen box of a chosen page of a PDF file, plus the page
// count of a PDF. Used by the engine (standalone) and by the preview driver (to
// answer the engine's picture questions). Prints nothing; throws only std::bad_alloc
// when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::providers {

// Lower-left corner, then width and height, in TeX points (72.27 per inch).
struct figm_bounds {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// Figure type / box selector.
enum figm_box : int {
    figm_raster = 0,  // a PNG, JPEG or BMP image
    figm_crop = 1,    // PDF page boxes; any other non-zero value means the crop box
    figm_media = 2,
    figm_bleed = 3,
    figm_trim = 4,
    figm_art = 5,
};

// Results of figm_measure.
inline constexpr int figm_ok = 0;
inline constexpr int figm_unknown_format = 1;  // not a known image format (raster only)
inline constexpr int figm_malformed = -1;      // malformed data, unreadable PDF, or no bytes

// Measures a figure. `page` counts from 1 (0 also means the first page; a
// negative number counts from the end; out-of-range numbers are clamped).
// On success fills `out` and answers figm_ok; otherwise `out` is untouched.
int figm_measure(const uint8_t* bytes, size_t length, int type, int page, figm_bounds* out);

// The page count of a PDF, 0 when it cannot be read.
int figm_pdf_page_count(const uint8_t* bytes, size_t length);

}  // namespace qv::providers
