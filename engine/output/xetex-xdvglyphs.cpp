// XDV native font definitions and glyph arrays.
//
// State: xdv_buffer is null with xdvBufSize 0 until the first build; a build that
// needs more room replaces the buffer (old contents dropped) and from then on it
// only grows. Each build overwrites the buffer from its start; the caller copies
// the body out before the next build. free_xdv_buffer returns to the start state.
// Single thread.
#include "xetex-xdvglyphs.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge_output.h"
#include "qvcommon/xdv_format.h"
#include "xetex-fontname.h"
#include "xetex-globals.h"
#include "xetex-layout.h"
#include "xetex-nodes.h"
#include "xetex-stringpool.h"

namespace qx {

uint8_t* xdv_buffer = nullptr;
int32_t xdvBufSize = 0;

namespace {

namespace xdv = qvcommon::xdv;

// Makes room for n bytes, in whole kilobytes; the old contents are not kept.
void reserve(int32_t n) {
    if (xdvBufSize >= n) return;
    int32_t size = (n / 1024 + 1) * 1024;
    std::free(xdv_buffer);
    xdv_buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (xdv_buffer == nullptr) {
        xdvBufSize = 0;
        _tt_abort("out of memory for an XDV body of %d bytes", n);
    }
    xdvBufSize = size;
}

uint8_t* put(uint8_t* at, uint32_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) *at++ = static_cast<uint8_t>((v >> shift) & 0xFF);
    return at;
}

// The font's name as the log shows it, for fatal errors about font f.
std::string font_label(internal_font_number f) {
    std::string s;
    if (font_name[f] >= 65536)
        for (pool_pointer k = str_start[font_name[f] - 65536]; k < str_start[font_name[f] - 65536 + 1]; ++k)
            s += static_cast<char>(str_pool[k] & 0xFF);
    return s;
}

}  // namespace

int32_t make_font_def(internal_font_number f) {
    // AAT requests are loaded through the OpenType path on this platform, so only
    // OpenType/Graphite fonts carry a layout engine here.
    if (font_area[f] != otgr_font_flag) _tt_abort("bad native font flag in `make_font_def`");
    auto engine = static_cast<XeTeXLayoutEngine>(font_layout_engine[f]);
    uint32_t index = 0;
    char* filename = getFontFilename(engine, &index);
    if (filename == nullptr) _tt_abort("cannot name the font file of font \"%s\"", font_label(f).c_str());
    size_t name_length = std::strlen(filename);
    if (name_length > 255) {
        std::free(filename);
        _tt_abort("the font file name of font \"%s\" has %zu bytes; XDV holds at most 255", font_label(f).c_str(),
                  name_length);
    }
    const scaled size = D2Fix(getPointSize(engine));
    const uint32_t rgba = getRgbValue(engine);
    const float extend = getExtendFactor(engine);
    const float slant = getSlantFactor(engine);
    const float embolden = getEmboldenFactor(engine);

    uint16_t flags = 0;
    int32_t length = 11 + static_cast<int32_t>(name_length);
    if (font_flags[f] & 0x02) flags |= xdv::kFlagVertical;
    if (font_flags[f] & 0x01) {
        flags |= xdv::kFlagColored;
        length += 4;
    }
    if (extend != 1.0f) {
        flags |= xdv::kFlagExtend;
        length += 4;
    }
    if (slant != 0.0f) {
        flags |= xdv::kFlagSlant;
        length += 4;
    }
    if (embolden != 0.0f) {
        flags |= xdv::kFlagEmbolden;
        length += 4;
    }
    reserve(length);
    uint8_t* at = put(xdv_buffer, static_cast<uint32_t>(size), 4);
    at = put(at, flags, 2);
    *at++ = static_cast<uint8_t>(name_length);
    std::memcpy(at, filename, name_length);
    at += name_length;
    std::free(filename);
    at = put(at, index, 4);
    if (flags & xdv::kFlagColored) at = put(at, rgba, 4);
    if (flags & xdv::kFlagExtend) at = put(at, static_cast<uint32_t>(D2Fix(extend)), 4);
    if (flags & xdv::kFlagSlant) at = put(at, static_cast<uint32_t>(D2Fix(slant)), 4);
    if (flags & xdv::kFlagEmbolden) at = put(at, static_cast<uint32_t>(D2Fix(embolden)), 4);
    return static_cast<int32_t>(at - xdv_buffer);
}

int32_t makeXDVGlyphArrayData(int32_t p) {
    const void* info = native_glyph_info_ptr(p);
    const int32_t n = info != nullptr ? native_glyph_count(p) : 0;
    reserve(static_cast<int32_t>(xdv::kGlyphBytes) * n + 8);
    uint8_t* at = put(xdv_buffer, static_cast<uint32_t>(width(p)), 4);
    at = put(at, static_cast<uint32_t>(n), 2);
    if (n > 0) {
        const auto* locations = static_cast<const int32_t*>(info);
        const auto* glyphs = reinterpret_cast<const uint16_t*>(locations + 2 * n);
        for (int32_t i = 0; i < n; ++i) {
            at = put(at, static_cast<uint32_t>(locations[2 * i]), 4);
            at = put(at, static_cast<uint32_t>(locations[2 * i + 1]), 4);
        }
        for (int32_t i = 0; i < n; ++i) at = put(at, glyphs[i], 2);
    }
    return static_cast<int32_t>(at - xdv_buffer);
}

void free_xdv_buffer() {
    std::free(xdv_buffer);
    xdv_buffer = nullptr;
    xdvBufSize = 0;
}

}  // namespace qx
