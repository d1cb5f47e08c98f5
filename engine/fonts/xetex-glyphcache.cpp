// Glyph box cache.
//
// State: one process-wide map from (font number << 16) | glyph id, both as 16-bit
// values, to the glyph's box in points as the font's engine reports it. Measuring
// a native word asks here before asking the font, so each glyph is measured once.
// Entries are never evicted within a run. The map is process state (copied into
// every forked snapshot), but font numbers are per run: a format bake and a
// document run sharing a process would give the same number to different fonts,
// so each run starts with the cache empty.
#include "xetex-glyphcache.h"

#include <map>

#include "xetex-fontinst.h"

namespace qx {

namespace {

std::map<uint32_t, GlyphBBox>& glyph_boxes() {
    static std::map<uint32_t, GlyphBBox> boxes;
    return boxes;
}

uint32_t glyph_key(uint16_t font, uint16_t glyph) { return (static_cast<uint32_t>(font) << 16) | glyph; }

}  // namespace

int getCachedGlyphBBox(uint16_t font, uint16_t glyph, GlyphBBox* box) {
    const auto& m = glyph_boxes();
    const auto it = m.find(glyph_key(font, glyph));
    if (it == m.end()) return 0;
    *box = it->second;
    return 1;
}

void cacheGlyphBBox(uint16_t font, uint16_t glyph, const GlyphBBox* box) { glyph_boxes()[glyph_key(font, glyph)] = *box; }

void reset_glyph_box_cache() { glyph_boxes().clear(); }

}  // namespace qx
