// PNG and JPEG codecs over libpng and libjpeg.
//
// Both libraries report errors by calling back into us; the callbacks record
// the message and longjmp to the setjmp point inside the decoding function.
// Those functions hold only plain C values (no C++ object with a destructor is
// alive between setjmp and longjmp), and everything they allocate is reachable
// from volatile locals so the error path can free it.
#include "image_codecs.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <png.h>

#include "platform.h"

namespace {

// Decodes PNG and JPEG bytes held in memory into a malloc'ed raster of 8-bit samples, and writes
// rasters out as PNG. The sniffed signature picks the decoder, and each decoder clears the raster
// first and fills it only once all pixels are read, so a failure leaves it empty. Failures return
// -1 with a text in the caller's message buffer, which may be null. Colour in images with alpha is
// premultiplied on decoding, and an opaque RGB raster whose pixels are all gray is normally
// written as one channel.
void set_message(char* message, size_t size, const char* text) {
    if (message && size > 0) std::snprintf(message, size, "%s", text);
}

// A failed file operation's text followed by the system's word for it.
void set_system_message(char* message, size_t size, const char* text, int err) {
    if (message && size > 0) std::snprintf(message, size, "%s: %s", text, std::strerror(err));
}

// The product is taken in 64 bits, so two sides of up to 2^30 give at most 2^60 and cannot wrap. A
// picture of exactly the limit is accepted.
bool too_many_pixels(uint64_t width, uint64_t height) { return width * height > QVL_IMAGE_MAX_PIXELS; }

// ---- PNG reading --------------------------------------------------------------

// Where libpng's error text goes; the error pointer of both read and write structures.
struct png_message {
    // Points at the caller's buffer, which is not owned and may be null.
    char* text;
    size_t size;
};

// A cursor over the caller's bytes; pos never exceeds length, which png_read_cb relies on for its
// subtraction.
struct png_read_state {
    const unsigned char* data;
    size_t length;
    size_t pos;
};

// Must not return to libpng. The text is copied before the jump because it may live in a stack
// frame that the jump abandons.
void png_err_cb(png_structp png, png_const_charp text) {
    auto* m = static_cast<png_message*>(png_get_error_ptr(png));
    set_message(m->text, m->size, text);
    png_longjmp(png, 1);
}

void png_warn_cb(png_structp, png_const_charp) {}

void png_read_cb(png_structp png, png_bytep out, size_t n) {
    auto* st = static_cast<png_read_state*>(png_get_io_ptr(png));
    // Comparing with what is left avoids an overflow in pos + n: with length 100 and pos 90, a
    // request for 20 exceeds the remaining 10 and ends the decode.
    if (n > st->length - st->pos) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, st->data + st->pos, n);
    st->pos += n;
}

// c * a / 255, rounded, for every colour component of pixels whose alpha is not 255.
void premultiply(unsigned char* pixels, size_t count, int components) {
    for (size_t i = 0; i < count; i++) {
        unsigned char* px = pixels + i * components;
        unsigned a = px[components - 1];
        if (a == 255) continue;
        for (int c = 0; c < components - 1; c++) {
            // Rounded division by 255 using only divisions by 256: for c = 200 and a = 128, t is
            // 25728, t / 256 is 100, and 25828 / 256 gives 100, matching 100.39 rounded.
            unsigned t = px[c] * a + 128;
            px[c] = static_cast<unsigned char>((t + t / 256) / 256);
        }
    }
}

// ---- PNG writing --------------------------------------------------------------

// Takes the file over: it is closed on every way out.
int write_png_impl(FILE* file, const unsigned char* pixels, int width, int height, int components, ptrdiff_t stride,
                   int legacy, char* message, size_t message_size) {
    // Checked before any libpng call, because components - 1 indexes the colour type table further
    // down.
    if (width <= 0 || height <= 0 || components < 1 || components > 4) {
        std::fclose(file);
        set_message(message, message_size, "bad raster shape for PNG write");
        return -1;
    }
    png_message sink = {message, message_size};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_err_cb, png_warn_cb);
    if (!png) {
        std::fclose(file);
        set_message(message, message_size, "png_create_write_struct failed");
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        set_message(message, message_size, "png_create_info_struct failed");
        return -1;
    }
    // A failed write of libpng's own ("Write Error") gets the system's reason from errno.
    errno = 0;
    if (setjmp(png_jmpbuf(png))) {
        // Saved at once, since the cleanup calls below may change errno.
        const int err = errno;
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        if (err != 0 && message && message_size > 0) {
            // The copy is needed because the buffer is about to be both source and destination of
            // one formatted write. The result reads like "Write Error: No space left on device".
            const std::string text = message;
            set_system_message(message, message_size, text.c_str(), err);
        }
        return -1;
    }
    png_init_io(png, file);
    // Trades file size for speed with the lightest compression level and no row filtering; legacy
    // mode keeps libpng's defaults.
    if (!legacy) {
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    static const int colour_types[4] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 colour_types[components - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The offset is computed in ptrdiff_t, so a large image does not overflow int. The stride is
    // in bytes and may exceed the row's own length.
    for (int y = 0; y < height; y++) png_write_row(png, pixels + static_cast<ptrdiff_t>(y) * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only here, so a failed close means an incomplete file and
    // must be reported as a failed write.
    if (std::fclose(file) != 0) {
        set_system_message(message, message_size, "error closing PNG output file", errno);
        return -1;
    }
    return 0;
}

// ---- JPEG reading -------------------------------------------------------------

struct jpg_error_state {
    jpeg_error_mgr pub;  // first, so the library's pointer is ours
    jmp_buf jump;
    char* message;
    size_t message_size;
};

void jpg_error_exit(j_common_ptr cinfo) {
    // Valid because pub is the first member, so the manager's address is also the address of the
    // whole state.
    auto* st = reinterpret_cast<jpg_error_state*>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    set_message(st->message, st->message_size, text);
    // libjpeg requires that error_exit never returns; control resumes at the setjmp in
    // qvl_decode_jpeg_mem.
    std::longjmp(st->jump, 1);
}

// Drops warnings and trace output, so damage that libjpeg can work around neither stops a decode
// nor leaves a message.
void jpg_emit_message(j_common_ptr, int) {}

}  // namespace

// Each length test comes before the bytes are read, so short or zero-length input is simply
// unrecognised. Only the opening bytes are examined; a damaged body is found by the decoder.
int qvl_image_sniff(const unsigned char* bytes, size_t length) {
    static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (length >= 8 && std::memcmp(bytes, png_sig, 8) == 0) return QVL_IMAGE_PNG;
    if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return QVL_IMAGE_JPEG;
    return QVL_IMAGE_NONE;
}

int qvl_decode_image_mem(const unsigned char* bytes, size_t length, qvl_raster* raster, char* message,
                         size_t message_size) {
    switch (qvl_image_sniff(bytes, length)) {
    case QVL_IMAGE_PNG: return qvl_decode_png_mem(bytes, length, raster, message, message_size);
    case QVL_IMAGE_JPEG: return qvl_decode_jpeg_mem(bytes, length, raster, message, message_size);
    default:
        *raster = {};
        set_message(message, message_size, "unknown image format (not PNG/JPEG)");
        return -1;
    }
}

int qvl_decode_png_mem(const unsigned char* bytes, size_t length, qvl_raster* raster, char* message,
                       size_t message_size) {
    *raster = {};
    png_read_state st = {bytes, length, 0};
    // Lives on this stack frame, as does the read state, so both outlast the libpng structure that
    // points to them.
    png_message sink = {message, message_size};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, png_err_cb, png_warn_cb);
    if (!png) {
        set_message(message, message_size, "png_create_read_struct failed");
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        set_message(message, message_size, "png_create_info_struct failed");
        return -1;
    }
    // Assigned after setjmp, so without volatile the values seen after a longjmp would be
    // indeterminate and the frees could act on garbage.
    unsigned char* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    // Every png_error below lands here. Freeing null is harmless, so the same cleanup serves
    // failures before and after the allocations.
    if (setjmp(png_jmpbuf(png))) {
        std::free(rows);
        std::free(pixels);
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    png_set_read_fn(png, &st, png_read_cb);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour_type = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour_type, &interlace, nullptr, nullptr);
    if (width < 1 || width > (1u << 30) || height < 1 || height > (1u << 30))
        png_error(png, "PNG dimensions out of range");
    if (too_many_pixels(width, height)) {
        // This buffer may sit on the stack because png_err_cb copies it out before jumping.
        char text[128];
        qvl_image_too_large(text, sizeof text, width, height);
        png_error(png, text);
    }
    // These conversions bring every input to 8-bit samples in one to four channels. Palette
    // entries become RGB, 2-bit grays 0 to 3 become 0, 85, 170 and 255, a tRNS chunk becomes an
    // alpha channel, and 16-bit samples lose their low byte.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    // Makes the channel count and row size queried below describe the converted rows rather than
    // those stored in the file.
    png_read_update_info(png, info);
    int channels = png_get_channels(png, info);
    if (channels < 1 || channels > 4) png_error(png, "unsupported PNG channel count");
    size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    // The buffer is sized from width and channels, so a different row size in libpng would make it
    // write past the rows.
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected PNG row size");
    pixels = static_cast<unsigned char*>(std::malloc(row_bytes * height));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!pixels || !rows) png_error(png, "out of memory decoding PNG");
    // Rows are packed without padding. png_read_image needs all of them at once because an
    // interlaced file revisits rows in several passes.
    for (png_uint_32 y = 0; y < height; y++) rows[y] = pixels + row_bytes * y;
    png_read_image(png, rows);

    int xres = 0, yres = 0;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    // The PNG standard places pHYs before the image data, so png_read_info has already met it.
    // Without the chunk, or with an unknown unit, both resolutions stay 0.
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // From pixels per metre to pixels per inch, rounded: 11811 * 0.0254 is 299.9994, which
        // becomes 300.
        xres = static_cast<int>(xppm * 0.0254 + 0.5);
        yres = static_cast<int>(yppm * 0.0254 + 0.5);
    }
    if (channels == 2 || channels == 4)
        premultiply(pixels, static_cast<size_t>(width) * height, channels);

    raster->width = static_cast<int32_t>(width);
    raster->height = static_cast<int32_t>(height);
    raster->components = channels;
    raster->alpha = channels == 2 || channels == 4;
    raster->xres = xres;
    raster->yres = yres;
    // Ownership passes to the raster, and qvl_raster_free releases it. Nothing after this point
    // can jump to the cleanup that would free the same block.
    raster->pixels = pixels;
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

int qvl_decode_jpeg_mem(const unsigned char* bytes, size_t length, qvl_raster* raster, char* message,
                        size_t message_size) {
    *raster = {};
    jpeg_decompress_struct cinfo;
    jpg_error_state err;
    // The standard manager fills in every hook, so the two replacements must follow it, and all of
    // this must precede jpeg_create_decompress, which may already report an error.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpg_error_exit;
    err.pub.emit_message = jpg_emit_message;
    err.message = message;
    err.message_size = message_size;
    unsigned char* volatile pixels = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(pixels);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    // The source reads straight from the caller's bytes, which must stay in place until decoding
    // ends.
    jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(length));
    jpeg_read_header(&cinfo, TRUE);
    // Holds the first reason for giving up. Later steps run only while it is null, so all refusals
    // share one cleanup below.
    const char* refusal = nullptr;
    // Declared at function level, like too_large, because refusal may point into it until the
    // message is copied out.
    char precision[64];
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK || cinfo.num_components == 4) {
        refusal = "CMYK/YCCK JPEG unsupported (no corpus class; caller must fall back, never mis-decode)";
    } else if (cinfo.data_precision != 8) {
        // Samples of more than 8 bits are never squeezed through the 8-bit path.
        std::snprintf(precision, sizeof precision, "unsupported JPEG data precision %d", cinfo.data_precision);
        refusal = precision;
    }
    char too_large[128];
    int denominator = 1;
    if (!refusal && too_many_pixels(cinfo.image_width, cinfo.image_height)) {
        // A file read in several scans keeps coefficients for its whole declared
        // size whatever the output size: only a single-scan file is reduced.
        if (!jpeg_has_multiple_scans(&cinfo)) {
            // Tries one half, one quarter and one eighth, stopping at the first that fits. A 20000
            // x 10000 image becomes 10000 x 5000 at one half, a quarter of the pixels. If none
            // fits, the loop leaves denominator at 16.
            for (denominator = 2; denominator <= 8; denominator *= 2) {
                cinfo.scale_num = 1;
                cinfo.scale_denom = static_cast<unsigned>(denominator);
                jpeg_calc_output_dimensions(&cinfo);
                if (!too_many_pixels(cinfo.output_width, cinfo.output_height)) break;
            }
        }
        // A value of 1 means a file with several scans, which is not reduced; a value of 16 means
        // even one eighth is too large.
        if (denominator == 1 || denominator > 8) {
            qvl_image_too_large(too_large, sizeof too_large, cinfo.image_width, cinfo.image_height);
            refusal = too_large;
        }
    }
    if (!refusal) {
        jpeg_start_decompress(&cinfo);
        // Gray and RGB output are the only layouts accepted, and the count is checked before it
        // sizes the buffer.
        if (cinfo.output_components != 1 && cinfo.output_components != 3)
            refusal = "unsupported JPEG component count";
    }
    if (!refusal) {
        // The output dimensions include the reduction chosen above, so a scaled image allocates
        // only its reduced size.
        size_t row_bytes = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
        pixels = static_cast<unsigned char*>(std::malloc(row_bytes * cinfo.output_height));
        if (!pixels) refusal = "out of memory decoding JPEG";
        while (!refusal && cinfo.output_scanline < cinfo.output_height) {
            // Recomputed each time because jpeg_read_scanlines advances output_scanline, which
            // also ends the loop.
            JSAMPROW row = pixels + row_bytes * cinfo.output_scanline;
            if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) refusal = "unexpected end of JPEG data";
        }
    }
    if (refusal) {
        set_message(message, message_size, refusal);
        jpeg_destroy_decompress(&cinfo);
        std::free(pixels);
        return -1;
    }
    int xres = 0, yres = 0;
    // Unit 1 is dots per inch and unit 2 dots per centimetre: 118 per centimetre gives 299.72,
    // rounded to 300. Any other unit, or a file without a JFIF marker, leaves 0.
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 1) {
        xres = cinfo.X_density;
        yres = cinfo.Y_density;
    } else if (cinfo.saw_JFIF_marker && cinfo.density_unit == 2) {
        xres = static_cast<int>(cinfo.X_density * 2.54 + 0.5);
        yres = static_cast<int>(cinfo.Y_density * 2.54 + 0.5);
    }
    // Scales the resolution with the pixels so the physical size holds: 4000 pixels at 300 and
    // 1000 at 75 are both 13.3 inches. An unknown resolution counts as 72, giving 9 at one eighth,
    // and the floor of 1 prevents rounding to zero.
    if (denominator > 1) {
        xres = std::max(1, ((xres > 0 ? xres : 72) + denominator / 2) / denominator);
        yres = std::max(1, ((yres > 0 ? yres : 72) + denominator / 2) / denominator);
    }
    raster->width = static_cast<int32_t>(cinfo.output_width);
    raster->height = static_cast<int32_t>(cinfo.output_height);
    raster->components = cinfo.output_components;
    raster->alpha = 0;
    raster->xres = xres;
    raster->yres = yres;
    raster->pixels = pixels;
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

void qvl_image_too_large(char* message, size_t message_size, uint64_t width, uint64_t height) {
    if (message && message_size > 0)
        std::snprintf(message, message_size, "image of %llu x %llu pixels is too large (above %llu megapixels)",
                      static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                      static_cast<unsigned long long>(QVL_IMAGE_MAX_PIXELS / 1000000));
}

// Frees the pixels but not the record itself. Clearing the pointer makes a second call harmless,
// and a raster left empty by a failed decode may be passed too.
void qvl_raster_free(qvl_raster* raster) {
    if (!raster) return;
    std::free(raster->pixels);
    raster->pixels = nullptr;
}

int qvl_write_png_file(const char* path, const unsigned char* pixels, int width, int height, int components,
                       ptrdiff_t stride, char* message, size_t message_size) {
    FILE* file = qvl_fopen(path, "wb");
    if (!file) {
        set_system_message(message, message_size, "cannot open PNG output file", errno);
        return -1;
    }
    // The stream writer now owns the file and closes it on success and failure alike.
    return qvl_write_png_stream(file, pixels, width, height, components, stride, message, message_size);
}

int qvl_write_png_stream(FILE* file, const unsigned char* pixels, int width, int height, int components,
                         ptrdiff_t stride, char* message, size_t message_size) {
    // Only the variable's presence counts, so even an empty value selects legacy mode, which also
    // skips the gray reduction.
    int legacy = std::getenv("QUARVELLE_PNG_LEGACY") != nullptr;
    // The size is tested here because the scan uses it before write_png_impl validates the shape.
    if (!legacy && components == 3 && width > 0 && height > 0) {
        bool gray = true;
        for (int y = 0; y < height && gray; y++) {
            const unsigned char* row = pixels + static_cast<ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; x++) {
                // One pixel with unequal components settles the question, so colour pages usually
                // leave the scan early.
                if (row[3 * x] != row[3 * x + 1] || row[3 * x] != row[3 * x + 2]) {
                    gray = false;
                    break;
                }
            }
        }
        unsigned char* plane =
            gray ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * height)) : nullptr;
        // A failed allocation is not an error: the picture is then written as RGB, with the same
        // appearance.
        if (plane) {
            for (int y = 0; y < height; y++) {
                const unsigned char* row = pixels + static_cast<ptrdiff_t>(y) * stride;
                unsigned char* out = plane + static_cast<size_t>(y) * width;
                // All three components are equal, so the first one stands for the pixel.
                for (int x = 0; x < width; x++) out[x] = row[3 * x];
            }
            // The plane is packed, so its stride is the width. Errors jump only within
            // write_png_impl, which returns normally, so the plane is freed on failure too.
            int rc = write_png_impl(file, plane, width, height, 1, width, 0, message, message_size);
            std::free(plane);
            return rc;
        }
    }
    return write_png_impl(file, pixels, width, height, components, stride, legacy, message, message_size);
}
