// XDV native font definitions (opcode 252) and glyph arrays (253, 254): the bodies
// that follow the opcode, built in one scratch buffer the writer copies out.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// The scratch buffer both builders fill; its contents are valid until the next build.
extern uint8_t* xdv_buffer;
extern int32_t xdvBufSize;

// Builds the body of font f's 252 definition (from its size on) in xdv_buffer and
// returns its length. A font that is not native, whose file cannot be named or
// whose file name does not fit the one-byte length stops the run.
int32_t make_font_def(internal_font_number f);
// Builds the glyph array body of a native word or glyph node p (width, count,
// positions, glyph ids) in xdv_buffer and returns its length.
int32_t makeXDVGlyphArrayData(int32_t p);
// Releases the scratch buffer at the end of the run.
void free_xdv_buffer();

}  // namespace qx
