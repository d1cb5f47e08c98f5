// Glyph box cache: the bounding boxes of native-font glyphs already measured.
#pragma once

#include <cstdint>

namespace qx {

struct GlyphBBox;

// Copies the cached box of glyph `glyph` of font `font` into *box and returns 1;
// returns 0 and leaves *box alone when it is not cached.
int getCachedGlyphBBox(uint16_t font, uint16_t glyph, GlyphBBox* box);
// Caches a copy of *box for the glyph, replacing an earlier one.
void cacheGlyphBBox(uint16_t font, uint16_t glyph, const GlyphBBox* box);
// Forgets every box: called when a run starts.
void reset_glyph_box_cache();

}  // namespace qx
