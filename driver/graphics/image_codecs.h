// PNG and JPEG decoding from memory and PNG writing of page rasters.
//
// Plain functions without a context: they return 0 on success and -1 on
// failure, with a message of at most `message_size - 1` characters written into
// `message` when one is given. libpng and libjpeg report errors by jumping back
// into these functions; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A JPEG decoded at a reduced size reports the resolution divided alike (72 dpi
// assumed when the file states none), so that it keeps its size on the page.
struct qvl_raster {
    int32_t width, height;
    int32_t components;  // 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA
    int32_t alpha;       // 1 when the last component is alpha (premultiplied)
    int32_t xres, yres;  // dpi, 0 when the file states none
    unsigned char* pixels;  // rows of width * components bytes, no padding (malloc)
};

enum : int32_t { QVL_IMAGE_NONE = 0, QVL_IMAGE_PNG = 1, QVL_IMAGE_JPEG = 2 };

// Decoded pixels are held whole in memory, so a file's declared size is checked
// before anything of that size is allocated: above this many pixels a JPEG is
// decoded at 1/2, 1/4 or 1/8 of its size (the first that fits), and a file that
// cannot be brought under it is refused with its size in the message.
constexpr uint64_t QVL_IMAGE_MAX_PIXELS = 64000000;
// The refusal's text: "image of <width> x <height> pixels is too large (above 64 megapixels)".
void qvl_image_too_large(char* message, size_t message_size, uint64_t width, uint64_t height);

// 1 for the PNG signature (at least 8 bytes), else 2 for FF D8 (at least 2), else 0.
int qvl_image_sniff(const unsigned char* bytes, size_t length);

int qvl_decode_image_mem(const unsigned char* bytes, size_t length, qvl_raster* raster, char* message,
                         size_t message_size);
int qvl_decode_png_mem(const unsigned char* bytes, size_t length, qvl_raster* raster, char* message,
                       size_t message_size);
int qvl_decode_jpeg_mem(const unsigned char* bytes, size_t length, qvl_raster* raster, char* message,
                        size_t message_size);
void qvl_raster_free(qvl_raster* raster);

// Writes 8-bit rows as a PNG file. Unless QUARVELLE_PNG_LEGACY is set, an RGB
// page whose pixels are all gray is written as a gray PNG, and the file is
// compressed fast (level 1, no row filter).
int qvl_write_png_file(const char* path, const unsigned char* pixels, int width, int height, int components,
                       ptrdiff_t stride, char* message, size_t message_size);
// The same into a file opened by the caller, which it takes over (closed on every way out).
int qvl_write_png_stream(FILE* file, const unsigned char* pixels, int width, int height, int components,
                         ptrdiff_t stride, char* message, size_t message_size);
