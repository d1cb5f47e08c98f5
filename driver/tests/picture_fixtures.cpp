/*
 * Builds PNG and JPEG pictures in memory from a short description, for tests that need real files.
 * make_png and make_jpeg hand the description to a C-style writer around libpng or libjpeg, which
 * fills a malloc'd buffer, then copy that into a string and free it. black_png does without
 * libpng: it compresses one row with zlib, repeats the result and assembles the chunks itself, so
 * its memory use follows the compressed size and not the number of pixels.
 */
#include "picture_fixtures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace fixtures {
namespace {

// A growing malloc buffer: len bytes are in use out of cap. It starts as null, 0, 0, which realloc
// accepts, and make_png frees it on success and on failure.
struct mem_sink {
    unsigned char* data;
    size_t len, cap;
};

void sink_write(png_structp png, png_bytep bytes, size_t n) {
    auto* sink = static_cast<mem_sink*>(png_get_io_ptr(png));
    // Takes twice the size needed now, so the many small writes of libpng seldom have to move the
    // data.
    if (sink->len + n > sink->cap) {
        sink->cap = (sink->len + n) * 2;
        sink->data = static_cast<unsigned char*>(std::realloc(sink->data, sink->cap));
    }
    std::memcpy(sink->data + sink->len, bytes, n);
    sink->len += n;
}

// Nothing to flush, but it has to exist: given a null here, libpng installs its default flush,
// which expects a FILE.
void sink_flush(png_structp) {}

// C-style: no C++ object is alive across setjmp. Returns 0 on success.
int write_png_c(const PngSpec* spec, mem_sink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error in any later call jumps back here with a nonzero value. png and info were set
    // before this point and do not change after it, so both can still be destroyed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_set_write_fn(png, sink, sink_write, sink_flush);
    png_set_IHDR(png, info, spec->width, spec->height, spec->depth, spec->colour_type,
                 spec->interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec->palette.empty())
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(spec->palette.data()),
                     static_cast<int>(spec->palette.size() / 3));
    if (!spec->trns.empty())
        png_set_tRNS(png, info, spec->trns.data(), static_cast<int>(spec->trns.size()), nullptr);
    if (spec->phys_x >= 0) png_set_pHYs(png, info, spec->phys_x, spec->phys_y, spec->phys_unit);
    png_write_info(png, info);
    // The row size follows from the header set above: 2 RGB pixels of 8 bits take 6 bytes.
    // spec->rows must hold this many bytes for each row.
    size_t row_bytes = png_get_rowbytes(png, info);
    // Seven passes for Adam7, otherwise one. Every pass gets all the full rows again, and libpng
    // picks the pixels it needs.
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; pass++)
        for (int y = 0; y < spec->height; y++)
            png_write_row(png, const_cast<png_bytep>(spec->rows.data()) + row_bytes * y);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xff);
}

// The length counts the data alone, while the CRC covers the type and the data.
void put_chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, uint32_t(data.size()));
    const std::string body = type + data;
    png += body;
    put32(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

int write_jpeg_c(const JpegSpec* spec, unsigned char** out, unsigned long* out_len) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The standard error handler ends the process on a fatal error, so this function returns only
    // after success.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    // With a null *out libjpeg allocates the buffer itself, and make_jpeg frees it.
    jpeg_mem_dest(&cinfo, out, out_len);
    cinfo.image_width = spec->width;
    cinfo.image_height = spec->height;
    cinfo.input_components = spec->components;
    cinfo.in_color_space = spec->components == 1 ? JCS_GRAYSCALE : spec->components == 3 ? JCS_RGB : JCS_CMYK;
    // Needs the colour space set above, and resets the markers and density, so the fields from the
    // description have to come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    cinfo.write_JFIF_header = spec->jfif ? TRUE : FALSE;
    cinfo.write_Adobe_marker = spec->adobe_marker ? TRUE : FALSE;
    cinfo.density_unit = static_cast<UINT8>(spec->density_unit);
    cinfo.X_density = static_cast<UINT16>(spec->xdensity);
    cinfo.Y_density = static_cast<UINT16>(spec->ydensity);
    if (spec->progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // All scanlines are the same, so a single row is filled and written again until the height is
    // reached.
    auto* row = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(spec->width) * spec->components));
    for (int x = 0; x < spec->width; x++)
        for (int c = 0; c < spec->components; c++) row[x * spec->components + c] = spec->fill[c];
    while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, &row, 1);
    std::free(row);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

}  // namespace

std::string make_png(const PngSpec& spec) {
    mem_sink sink{nullptr, 0, 0};
    if (write_png_c(&spec, &sink) != 0) {
        std::free(sink.data);
        throw std::runtime_error("fixture PNG could not be written");
    }
    std::string bytes(reinterpret_cast<char*>(sink.data), sink.len);
    std::free(sink.data);
    return bytes;
}

std::string make_jpeg(const JpegSpec& spec) {
    unsigned char* out = nullptr;
    unsigned long len = 0;
    write_jpeg_c(&spec, &out, &len);
    std::string bytes(reinterpret_cast<char*>(out), len);
    std::free(out);
    return bytes;
}

std::string black_png(uint32_t width, uint32_t height) {
    const std::string row(width + 1, '\0');  // filter byte "none", then the pixels
    z_stream z{};
    deflateInit(&z, 9);
    auto feed = [&](const std::string& in, int flush) {
        // Room for the worst case, so that one deflate call takes all the input.
        std::string out(deflateBound(&z, uLong(in.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = uInt(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    // A full flush ends on a byte boundary and makes the compressor forget earlier rows, so the
    // bytes of the second row can be repeated as they are. The first row is kept apart because it
    // also carries the zlib header.
    const std::string first = feed(row, Z_FULL_FLUSH), next = feed(row, Z_FULL_FLUSH);
    // Proves the repetition on a third row; if the bytes differ, the result is an empty string.
    if (feed(row, Z_FULL_FLUSH) != next) return "";
    std::string finish = feed("", Z_FINISH);
    deflateEnd(&z);
    finish.resize(finish.size() - 4);  // the checksum, put right below
    std::string idat = first;
    idat.reserve(first.size() + next.size() * height + finish.size() + 4);
    for (uint32_t y = 1; y < height; y++) idat += next;
    idat += finish;
    // Adler-32 of n zero bytes: the sum stays 1, the sum of sums is n.
    const uint64_t n = uint64_t(width + 1) * height;
    // For 2 x 2 pixels n is 3 * 2 = 6, which gives 00 06 00 01.
    put32(idat, uint32_t((n % 65521) << 16 | 1));
    std::string png("\x89PNG\r\n\x1a\n", 8), ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Depth 8, colour type 0 (gray), then compression, filter and interlace 0. The length is
    // passed because the literal contains zero bytes.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", idat);
    put_chunk(png, "IEND", "");
    return png;
}

int png_colour_type(const std::string& png) {
    // Byte 25 comes after the signature (8), the chunk length and type (8), width and height (8)
    // and the depth (1). Shorter input gives -1.
    return png.size() > 25 ? static_cast<unsigned char>(png[25]) : -1;
}

}  // namespace fixtures
