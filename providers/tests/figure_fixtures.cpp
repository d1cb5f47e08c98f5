/*
 * Assembles small image and PDF files in memory as byte strings, so that tests can vary single
 * header fields without sample files on disk. The integer encoders for both byte orders feed the
 * chunk, segment and header writers, which work out lengths and checksums themselves; the image
 * builders then join those pieces. The PDF builder notes the length of the output before it
 * appends each object, and these offsets become the cross-reference data. An update continues from
 * such finished bytes and links back to their last startxref. The builders keep no state between
 * calls.
 */
#include "figure_fixtures.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace figtest {

// Most significant byte first, as PNG and the cross-reference stream need it: 0x01020304 becomes
// 01 02 03 04. The braces build the string from single chars, so zero bytes are kept.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
static std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// Produces a zlib stream, the form that both PNG image data and PDF's FlateDecode expect. The
// buffer starts at zlib's worst-case size; compress2 puts the real length into `n`, and the rest
// is cut off.
std::string deflate(const std::string& raw) {
    uLongf n = compressBound(raw.size());
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                  9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(n);
    return out;
}

// The length counts the data alone, while the CRC covers type and data. A bad CRC is the right one
// with its lowest bit flipped, so it is sure to differ.
std::string png_chunk(const std::string& type, const std::string& data, bool good_crc) {
    std::string td = type + data;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size()));
    if (!good_crc) crc ^= 1;
    return be32(static_cast<uint32_t>(data.size())) + td + be32(crc);
}

std::string png_signature() { return std::string("\x89PNG\r\n\x1a\n", 8); }

std::string png_ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour) {
    std::string d = be32(w) + be32(h);
    d += static_cast<char>(depth);
    d += static_cast<char>(colour);
    // Compression, filter and interlace methods, all zero, complete the 13 bytes of the header: 4
    // + 4 + 1 + 1 + 3.
    d += std::string(3, '\0');
    return png_chunk("IHDR", d);
}

std::string png_phys(uint32_t x, uint32_t y, uint8_t unit, bool good_crc) {
    return png_chunk("pHYs", be32(x) + be32(y) + std::string(1, static_cast<char>(unit)), good_crc);
}

// Four zero bytes are one filter byte and one RGB pixel, which is complete image data only for a
// 1×1 image of 8-bit RGB.
std::string png_idat() { return png_chunk("IDAT", deflate(std::string(4, '\0'))); }

std::string png_image(uint32_t w, uint32_t h, std::optional<std::pair<uint32_t, uint32_t>> ppm) {
    std::string raw;
    // Each row is a filter byte 0 (none) and 3 * w equal samples, so w = 2 gives 7 bytes. The grey
    // level rises by 7 per row and wraps at 256: row 37 has 259 - 256 = 3.
    for (uint32_t r = 0; r < h; ++r) raw += '\0' + std::string(3 * w, static_cast<char>(r * 7));
    std::string s = png_signature() + png_ihdr(w, h);
    // PNG requires pHYs to come before the first IDAT.
    if (ppm) s += png_phys(ppm->first, ppm->second);
    return s + png_chunk("IDAT", deflate(raw)) + png_chunk("IEND", "");
}

std::string jpeg_segment(uint8_t marker, const std::string& payload) {
    // The length field counts its own two bytes but not the marker, so a payload of 14 bytes is
    // written as 16. A payload must stay within 65533 bytes to fit the field.
    return std::string("\xFF", 1) + static_cast<char>(marker) + be16(static_cast<uint16_t>(payload.size() + 2)) + payload;
}

std::string jfif(uint8_t unit, uint16_t xd, uint16_t yd, const std::string& tail) {
    // The explicit length 7 keeps the NUL after "JFIF" and the two version bytes. With the default
    // tail, a 0×0 thumbnail, the payload has 7 + 1 + 4 + 2 = 14 bytes.
    return jpeg_segment(0xE0, std::string("JFIF\0\1\1", 7) + static_cast<char>(unit) + be16(xd) + be16(yd) + tail);
}

std::string exif(std::optional<uint32_t> res, uint16_t unit, bool little, std::optional<uint16_t> orientation) {
    auto u16 = [&](uint16_t v) { return little ? le16(v) : be16(v); };
    auto u32 = [&](uint32_t v) { return little ? le32(v) : be32(v); };
    struct entry {
        uint16_t tag, type;
        uint32_t count;
        std::string value;  // 4 bytes
    };
    std::vector<entry> entries;
    // Must agree with the entries pushed below, because the offsets of the rationals are computed
    // from it before the directory is written.
    const uint32_t n = (res ? 3 : 0) + (orientation ? 1 : 0);
    // Offset of the first rational from the start of the TIFF header: 8 for that header, 2 for the
    // entry count, 12 per entry and 4 for the next-directory link. Resolution alone has n = 3, so
    // the rationals lie at 50 and 58.
    const uint32_t data_at = 8 + 2 + 12 * n + 4;
    std::string extra;
    // Tags must ascend within a directory, so 274 goes in ahead of 282. A 16-bit value sits in the
    // first two bytes of the 4-byte field in either byte order, with the padding after it.
    if (orientation) entries.push_back({274, 3, 1, u16(*orientation) + u16(0)});
    if (res) {
        // A rational takes 8 bytes and does not fit the value field, which therefore holds its
        // offset.
        entries.push_back({282, 5, 1, u32(data_at)});
        entries.push_back({283, 5, 1, u32(data_at + 8)});
        entries.push_back({296, 3, 1, u16(unit) + u16(0)});
        extra = u32(*res) + u32(1) + u32(*res) + u32(1);
    }
    std::string tiff = little ? "II" : "MM";
    tiff += u16(42) + u32(8) + u16(static_cast<uint16_t>(entries.size()));
    for (const entry& e : entries) tiff += u16(e.tag) + u16(e.type) + u32(e.count) + e.value;
    // The zero says that no further directory follows; `extra` then starts exactly at data_at.
    tiff += u32(0) + extra;
    return jpeg_segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

std::string sof(uint16_t w, uint16_t h, uint8_t marker) {
    // Height comes before width. The ten literal bytes are the component count 3 and, for each
    // component, its id, 1×1 sampling and quantisation table 0.
    return jpeg_segment(marker, std::string(1, 8) + be16(h) + be16(w) + std::string("\3\1\x11\0\2\x11\0\3\x11\0", 10));
}

std::string jpeg(const std::vector<std::string>& segments) {
    std::string s("\xFF\xD8", 2);
    for (const auto& seg : segments) s += seg;
    return s + std::string("\xFF\xD9", 2);
}

std::string bmp(uint32_t header_size, int32_t w, int32_t h, uint32_t ppm_x, uint32_t ppm_y, uint16_t planes) {
    // The 14-byte file header leaves the file size at zero and gives the pixel offset as 14 +
    // header_size; the info header starts with its own size.
    std::string s = "BM" + le32(0) + le32(0) + le32(14 + header_size) + le32(header_size);
    std::string info;
    // The 12-byte header has 16-bit dimensions and no resolution, so ppm_x and ppm_y are dropped
    // here.
    if (header_size == 12) {
        info = le16(static_cast<uint16_t>(w)) + le16(static_cast<uint16_t>(h)) + le16(planes) + le16(24);
    } else {
        info = le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h)) + le16(planes) + le16(24) + le32(0) +
               le32(0) + le32(ppm_x) + le32(ppm_y) + le32(0) + le32(0);
    }
    // The size field is already in `s`, hence the minus 4: a header of 40 needs all 36 bytes of
    // `info`, 108 pads it to 104 and 16 cuts it to 12. The condition keeps sizes below 4 from
    // wrapping around.
    info.resize(header_size >= 4 ? header_size - 4 : 0, '\0');
    return s + info + std::string(16, '\0');
}

// An entry has to be exactly 20 bytes, since readers find entry k by multiplication: 10 + 1 + 5 +
// 1 + 1 and the two-byte line end of space and line feed.
static std::string entry_line(uint32_t offset, uint16_t gen, char kind) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010u %05u %c \n", offset, gen, kind);
    return buf;
}

static std::string startxref_tail(size_t at) { return "startxref\n" + std::to_string(at) + "\n%%EOF\n"; }

std::string Pdf::build(bool compressed) const {
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    const size_t n = objects.size();
    if (!compressed) {
        std::vector<size_t> offsets;
        for (size_t i = 0; i < n; ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        size_t xref = out.size();
        // Entry 0 is the head of the free list, with generation 65535, so n objects need n + 1
        // entries: six objects give "0 7" and /Size 7.
        out += "xref\n0 " + std::to_string(n + 1) + "\n" + entry_line(0, 65535, 'f');
        for (size_t off : offsets) out += entry_line(static_cast<uint32_t>(off), 0, 'n');
        out += "trailer\n<< /Size " + std::to_string(n + 1) + " /Root 1 0 R " + trailer_extra + " >>\n";
        return out + startxref_tail(xref);
    }
    // Object stream for every object that is not a stream; then a cross-reference stream.
    const size_t objstm = n + 1, xrefobj = n + 2;
    struct rec {
        uint8_t type;
        uint32_t f2;
        uint16_t f3;
    };
    std::vector<rec> recs(n + 3, rec{0, 0, 0});
    recs[0] = {0, 0, 65535};
    std::string header, body;
    uint16_t index = 0;
    for (size_t i = 0; i < n; ++i) {
        // A plain text search: a body that has the word "stream" anywhere stays outside the object
        // stream, which may not hold stream objects.
        if (objects[i].find("stream") != std::string::npos) continue;
        // Pairs of object number and offset, the offset counted from the start of `body`. It must
        // be taken before the object is appended.
        header += std::to_string(i + 1) + " " + std::to_string(body.size()) + " ";
        body += objects[i] + "\n";
        // Type 2 rows name the containing object stream and the position within it, while the type
        // 1 rows below hold a file offset and generation 0.
        recs[i + 1] = {2, static_cast<uint32_t>(objstm), index++};
    }
    for (size_t i = 0; i < n; ++i) {
        if (objects[i].find("stream") == std::string::npos) continue;
        recs[i + 1] = {1, static_cast<uint32_t>(out.size()), 0};
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::string packed = deflate(header + body);
    recs[objstm] = {1, static_cast<uint32_t>(out.size()), 0};
    // /First is the length of `header`, since `body` follows it directly in the unpacked data.
    out += std::to_string(objstm) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(index) + " /First " +
           std::to_string(header.size()) + " /Filter /FlateDecode /Length " + std::to_string(packed.size()) +
           " >>\nstream\n" + packed + "\nendstream\nendobj\n";
    // The cross-reference stream lists itself too, so its offset has to be known before the rows
    // are packed. Nothing is appended to `out` until the object is written, so `at` below is the
    // same offset.
    recs[xrefobj] = {1, static_cast<uint32_t>(out.size()), 0};
    // Rows of 7 bytes (W [1 4 2]) under the PNG "Up" predictor.
    std::string rows, prev(7, '\0');
    for (const rec& r : recs) {
        std::string row = std::string(1, static_cast<char>(r.type)) + be32(r.f2) + be16(r.f3);
        // Tag 2 selects "Up" and comes before the 7 bytes that /Columns counts. Each byte is
        // stored as its difference from the row above modulo 256: 0x10 below 0x20 gives 0xF0. The
        // first row is taken against zeros.
        rows += '\2';
        for (int k = 0; k < 7; ++k) rows += static_cast<char>(row[k] - prev[k]);
        prev = row;
    }
    std::string xs = deflate(rows);
    size_t at = out.size();
    out += std::to_string(xrefobj) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(n + 3) +
           " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >> /Length " +
           std::to_string(xs.size()) + " " + trailer_extra + " >>\nstream\n" + xs + "\nendstream\nendobj\n";
    return out + startxref_tail(at);
}

std::string pdf_update(const std::string& base, const std::map<int, std::string>& objects,
                       const std::map<int, uint32_t>& free_entries, int size, const std::string& link) {
    // The last startxref belongs to the newest section, so updates can be stacked. The 10 below is
    // the length of "startxref\n", and the digits up to the next line feed are reused as text.
    size_t prev = base.rfind("startxref\n");
    if (prev == std::string::npos) throw std::runtime_error("no startxref in base");
    std::string prev_at = base.substr(prev + 10, base.find('\n', prev + 10) - (prev + 10));
    std::string out = base;
    // Keyed by object number, so the sections come out in ascending order and a free entry
    // replaces the in-use line of the same number.
    std::map<int, std::string> lines;
    for (const auto& [num, body] : objects) {
        lines[num] = entry_line(static_cast<uint32_t>(out.size()), 0, 'n');
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        // `size` only grows to cover the numbers in this update. The objects of `base` are not
        // counted, so a caller must pass a size that covers higher numbers there.
        size = std::max(size, num + 1);
    }
    for (const auto& [num, offset] : free_entries) {
        lines[num] = entry_line(offset, 1, 'f');
        size = std::max(size, num + 1);
    }
    size_t xref = out.size();
    out += "xref\n";
    // Each entry gets a subsection of its own, such as "5 1", so gaps between the numbers need no
    // grouping.
    for (const auto& [num, line] : lines) out += std::to_string(num) + " 1\n" + line;
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R " + link + " " + prev_at + " >>\n";
    return out + startxref_tail(xref);
}

// /Count 3 counts the leaf pages, though the root has only two kids. In page order the leaves are
// objects 3, 5 and 6; object 5 finds its MediaBox two levels up, in object 2. No body contains
// "stream", so the compressed form packs all six.
Pdf three_pages() {
    return Pdf{{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /Resources << >> /MediaBox [0 0 612 792] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>",
        "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 4 0 R /Rotate 90 >>",
        "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 400 500] >>",
    }};
}

// Passes the string's own bytes without a copy and returns the measurer's result unchanged.
int measure(const std::string& bytes, int type, int page, qv::providers::figm_bounds* out) {
    return qv::providers::figm_measure(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), type, page, out);
}

}  // namespace figtest
