// Native word layout and glyph metrics: native words split into directional
// runs, shaped, positioned and measured; the metric questions of the
// typesetting code about native characters and glyphs.
#include "xetex-native.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <unicode/ubidi.h>

#include "bridge_output.h"
#include "xetex-constants.h"
#include "xetex-fontname.h"
#include "xetex-globals.h"
#include "xetex-glyphcache.h"
#include "xetex-layout.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-protrusion.h"

namespace qx {

namespace {

// One entry of the position array at the head of a node's glyph info block. The glyph ids start
// right behind the last entry, so the size of this struct decides where they are found.
struct FixedPoint {
    scaled x;
    scaled y;
};

// Aborts when the font is not flagged as an OpenType or Graphite one, because font_layout_engine
// is cast without any other check. The routine name serves only the message.
XeTeXLayoutEngine layout_engine_of(internal_font_number f, const char* routine) {
    if (font_area[f] != otgr_font_flag) _tt_abort("bad native font flag in `%s`", routine);
    return static_cast<XeTeXLayoutEngine>(font_layout_engine[f]);
}

// A glyph's box as the font's engine reports it, measured once per run.
GlyphBBox glyph_bbox(internal_font_number f, XeTeXLayoutEngine engine, uint16_t glyph) {
    GlyphBBox box;
    // A zero result means the box is not cached yet, so it is measured and stored for the next
    // request.
    if (getCachedGlyphBBox(static_cast<uint16_t>(f), glyph, &box) == 0) {
        getGlyphBounds(engine, glyph, &box);
        cacheGlyphBBox(static_cast<uint16_t>(f), glyph, &box);
    }
    return box;
}

// One shaped run read out of the engine: glyph ids, advances and count + 1 positions.
struct ShapedRun {
    std::vector<uint32_t> glyphs;
    std::vector<float> advances;
    std::vector<float> positions;
};

// Copies the run out of the engine at once, since the next layoutChars on the same engine replaces
// its buffer.
ShapedRun shape_run(XeTeXLayoutEngine engine, const uint16_t* text, int32_t start, int32_t length, int32_t total,
                    bool rtl) {
    ShapedRun run;
    int n = layoutChars(engine, text, start, length, total, rtl);
    run.glyphs.resize(static_cast<size_t>(n));
    run.advances.resize(static_cast<size_t>(n));
    // One extra pair holds the pen after the run: with 3 glyphs there are 8 floats, and the pen is
    // at indexes 6 and 7.
    run.positions.resize(2 * static_cast<size_t>(n) + 2);
    getGlyphs(engine, run.glyphs.data());
    getGlyphAdvances(engine, run.advances.data());
    getGlyphPositions(engine, run.positions.data());
    return run;
}

// The glyph info array of a node: count positions, then count glyph ids.
FixedPoint* glyph_locations(void* info) { return static_cast<FixedPoint*>(info); }
// count must be the glyph count the block was made with. Any other value puts the start of the ids
// in the wrong place.
uint16_t* glyph_ids(void* info, int32_t count) {
    return reinterpret_cast<uint16_t*>(static_cast<FixedPoint*>(info) + count);
}

}  // namespace

// Splits the node's text by direction, shapes it, and replaces the node's glyph block, glyph
// count, width, height and depth. Letter spacing is added after the glyphs are stored, and height
// and depth come last because they read the stored positions.
void measure_native_node(int32_t p, bool use_glyph_metrics) {
    internal_font_number f = native_font(p);
    XeTeXLayoutEngine engine = layout_engine_of(f, "measure_native_node");
    const uint16_t* txtPtr = native_text_units(p);
    int32_t txtLen = native_length(p);

    UErrorCode err = U_ZERO_ERROR;
    UBiDi* pBiDi = ubidi_open();
    // The engine's default direction is the paragraph level, and no embedding levels are passed,
    // so ICU works them out from the characters.
    ubidi_setPara(pBiDi, reinterpret_cast<const UChar*>(txtPtr), txtLen,
                  static_cast<UBiDiLevel>(getDefaultDirection(engine)), nullptr, &err);
    UBiDiDirection dir = ubidi_getDirection(pBiDi);

    int32_t totalGlyphs = 0;
    void* glyph_info = nullptr;
    std::vector<scaled> glyphAdvances;
    scaled wd = 0;
    if (dir == UBIDI_MIXED) {
        // Every visual run twice: once to count the glyphs, so the array is made
        // once at its final size, once to fill it.
        int32_t nRuns = ubidi_countRuns(pBiDi, &err);
        for (int32_t runIndex = 0; runIndex < nRuns; ++runIndex) {
            int32_t logicalStart = 0;
            int32_t length = 0;
            // Runs are taken in visual order, from left to right, which lets the fill pass place
            // each one at the pen position left by the one before.
            UBiDiDirection runDir = ubidi_getVisualRun(pBiDi, runIndex, &logicalStart, &length);
            totalGlyphs += layoutChars(engine, txtPtr, logicalStart, length, txtLen, runDir == UBIDI_RTL);
        }
        if (totalGlyphs > 0) {
            glyph_info = new_glyph_info(static_cast<size_t>(native_glyph_info_size(totalGlyphs)));
            FixedPoint* locations = glyph_locations(glyph_info);
            uint16_t* ids = glyph_ids(glyph_info, totalGlyphs);
            glyphAdvances.resize(static_cast<size_t>(totalGlyphs));
            int32_t next = 0;
            double x = 0.0;
            double y = 0.0;
            for (int32_t runIndex = 0; runIndex < nRuns; ++runIndex) {
                int32_t logicalStart = 0;
                int32_t length = 0;
                UBiDiDirection runDir = ubidi_getVisualRun(pBiDi, runIndex, &logicalStart, &length);
                ShapedRun run = shape_run(engine, txtPtr, logicalStart, length, txtLen, runDir == UBIDI_RTL);
                size_t n = run.glyphs.size();
                // The second bound keeps the writes inside the block, which was sized from the
                // count of the first pass.
                for (size_t i = 0; i < n && next < totalGlyphs; ++i, ++next) {
                    ids[next] = static_cast<uint16_t>(run.glyphs[i]);
                    // Positions from the engine start at zero for each run, so the pen total is
                    // added. If the first run is 10pt wide, a glyph at 2pt in the second is stored
                    // at 12pt.
                    locations[next].x = D2Fix(run.positions[2 * i] + x);
                    locations[next].y = D2Fix(run.positions[2 * i + 1] + y);
                    glyphAdvances[static_cast<size_t>(next)] = D2Fix(run.advances[i]);
                }
                // The pair after the last glyph is the run's pen movement. It is added only once
                // the run's glyphs are stored, as they need the total before it.
                x += run.positions[2 * n];
                y += run.positions[2 * n + 1];
            }
            wd = D2Fix(x);
        }
    } else {
        // Text of a single direction is one run, so it is shaped once and its positions are used
        // as they are.
        ShapedRun run = shape_run(engine, txtPtr, 0, txtLen, txtLen, dir == UBIDI_RTL);
        totalGlyphs = static_cast<int32_t>(run.glyphs.size());
        if (totalGlyphs > 0) {
            glyph_info = new_glyph_info(static_cast<size_t>(native_glyph_info_size(totalGlyphs)));
            FixedPoint* locations = glyph_locations(glyph_info);
            uint16_t* ids = glyph_ids(glyph_info, totalGlyphs);
            glyphAdvances.resize(static_cast<size_t>(totalGlyphs));
            for (size_t i = 0; i < run.glyphs.size(); ++i) {
                ids[i] = static_cast<uint16_t>(run.glyphs[i]);
                locations[i].x = D2Fix(run.positions[2 * i]);
                locations[i].y = D2Fix(run.positions[2 * i + 1]);
                glyphAdvances[i] = D2Fix(run.advances[i]);
            }
            wd = D2Fix(run.positions[2 * run.glyphs.size()]);
        }
    }
    ubidi_close(pBiDi);

    // The old block is released only after the new one is filled. Count and pointer are then set
    // together, because the ids are located through the count. A node without glyphs gets a null
    // block and zero width.
    free_glyph_info(native_glyph_info_ptr(p));
    native_glyph_count(p) = static_cast<uint16_t>(totalGlyphs);
    native_glyph_info_ptr(p) = glyph_info;
    width(p) = wd;

    // Letter spacing: every spacing glyph after the first moves right by one more
    // unit; a zero-advance glyph (an attached accent) keeps its base's shift.
    scaled lsUnit = font_letter_space[f];
    if (lsUnit != 0 && totalGlyphs > 0) {
        FixedPoint* locations = glyph_locations(glyph_info);
        scaled lsDelta = 0;
        for (int32_t i = 0; i < totalGlyphs; ++i) {
            // Takes back the unit added after the previous glyph. With a unit of 1pt, a base, its
            // accent and a second letter move by 0, 0 and 1pt.
            if (glyphAdvances[static_cast<size_t>(i)] == 0 && lsDelta != 0) lsDelta -= lsUnit;
            locations[i].x += lsDelta;
            lsDelta += lsUnit;
        }
        // The loop also adds a unit after the last glyph, which is left out of the width: three
        // spacing glyphs end with a delta of 3 units and widen the node by 2.
        if (lsDelta != 0) width(p) += lsDelta - lsUnit;
    }

    // Without glyph metrics, or with no glyphs to measure, the node takes the font's general
    // height and depth.
    if (!use_glyph_metrics || totalGlyphs == 0) {
        height(p) = height_base[f];
        depth(p) = depth_base[f];
        return;
    }
    FixedPoint* locations = glyph_locations(glyph_info);
    uint16_t* ids = glyph_ids(glyph_info, totalGlyphs);
    // The limits start reversed and far apart, so that the first glyph's box replaces both.
    float yMin = 65536.0f;
    float yMax = -65536.0f;
    for (int32_t i = 0; i < totalGlyphs; ++i) {
        GlyphBBox box = glyph_bbox(f, engine, ids[i]);
        // Stored positions grow downwards while the boxes grow upwards, hence the sign change. A
        // glyph raised by 5pt is stored at -5pt, and a box top of 3pt then reaches 8pt.
        float y = static_cast<float>(-Fix2D(locations[i].y));
        yMax = std::max(yMax, box.yMax + y);
        yMin = std::min(yMin, box.yMin + y);
    }
    height(p) = D2Fix(yMax);
    // Depth counts downwards from the baseline: a lowest point of -2pt gives a depth of 2pt.
    depth(p) = -D2Fix(yMin);
}

// The target width must be saved first, because measuring again overwrites it with the natural
// width. That call passes false, so height and depth are set to the font's general values as well.
void store_justified_native_glyphs(int32_t p) {
    internal_font_number f = native_font(p);
    scaled savedWidth = width(p);
    measure_native_node(p, false);
    if (width(p) == savedWidth) return;

    // Negative when the box was shrunk; the same arithmetic then pulls the glyphs together.
    double justAmount = Fix2D(savedWidth - width(p));
    int32_t count = native_glyph_count(p);
    void* info = native_glyph_info_ptr(p);
    FixedPoint* locations = glyph_locations(info);
    uint16_t* ids = glyph_ids(info, count);
    uint16_t spaceGlyph = static_cast<uint16_t>(map_char_to_glyph(f, ' '));
    int32_t spaceCount = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (ids[i] == spaceGlyph) ++spaceCount;
    }
    if (spaceCount > 0) {
        // The stretch is shared by the spaces; each pushes the glyphs after it.
        double adjustment = 0.0;
        int32_t spaceIndex = 0;
        for (int32_t i = 0; i < count; ++i) {
            // A space is moved before its own share is counted, so only the glyphs after it feel
            // that share.
            locations[i].x = D2Fix(Fix2D(locations[i].x) + adjustment);
            if (ids[i] == spaceGlyph) {
                ++spaceIndex;
                // Worked out from the space's index instead of being summed up, so rounding does
                // not build up. With 6pt over two spaces, glyphs after the first move 3pt and
                // those after the second 6pt.
                adjustment = justAmount * spaceIndex / spaceCount;
            }
        }
    } else if (count > 1) {
        // Without spaces the difference goes between all glyphs: 3pt over four glyphs moves them
        // by 0, 1, 2 and 3pt. A lone glyph stays where it is and only the width changes.
        for (int32_t i = 1; i < count; ++i) {
            locations[i].x = D2Fix(Fix2D(locations[i].x) + justAmount * i / (count - 1));
        }
    }
    // Puts back the exact target, so the node's width carries no rounding from the spreading.
    width(p) = savedWidth;
}

// The node holds a glyph id, not text, so nothing is shaped. The width is read from the engine's
// font instance, and no letter space is added.
void measure_native_glyph(int32_t p, bool use_glyph_metrics) {
    uint16_t gid = native_glyph(p);
    internal_font_number f = native_font(p);
    XeTeXLayoutEngine engine = layout_engine_of(f, "measure_native_glyph");
    width(p) = D2Fix(getGlyphWidth(getFont(engine), gid));
    if (use_glyph_metrics) {
        float ht = 0.0f;
        float dp = 0.0f;
        getGlyphHeightDepth(engine, gid, &ht, &dp);
        height(p) = D2Fix(ht);
        depth(p) = D2Fix(dp);
    } else {
        height(p) = height_base[f];
        depth(p) = depth_base[f];
    }
}

uint16_t real_get_native_glyph(int32_t p, uint32_t index) {
    int32_t count = native_glyph_count(p);
    // An index past the end gives glyph 0. The test also covers an empty node, whose block may be
    // null.
    if (index >= static_cast<uint32_t>(count)) return 0;
    return glyph_ids(native_glyph_info_ptr(p), count)[index];
}

// Uses the correction of the last stored glyph and adds the font's letter space, which
// measure_native_node leaves out after the final glyph. An empty node gives 0.
scaled real_get_native_italic_correction(int32_t p) {
    internal_font_number f = native_font(p);
    int32_t n = native_glyph_count(p);
    if (n == 0 || font_area[f] != otgr_font_flag) return 0;
    uint16_t last = glyph_ids(native_glyph_info_ptr(p), n)[n - 1];
    return D2Fix(getGlyphItalCorr(static_cast<XeTeXLayoutEngine>(font_layout_engine[f]), last)) + font_letter_space[f];
}

scaled real_get_native_glyph_italic_correction(int32_t p) {
    internal_font_number f = native_font(p);
    // Unlike the measuring functions, this returns 0 for another kind of font instead of aborting.
    if (font_area[f] != otgr_font_flag) return 0;
    return D2Fix(getGlyphItalCorr(static_cast<XeTeXLayoutEngine>(font_layout_engine[f]), native_glyph(p)));
}

// Side 0 asks about the first stored glyph and any other value about the last. The empty case must
// return early, as there is no glyph to look up.
int32_t real_get_native_word_cp(int32_t p, int32_t side) {
    int32_t count = native_glyph_count(p);
    if (count == 0) return 0;
    uint16_t* ids = glyph_ids(native_glyph_info_ptr(p), count);
    uint16_t glyph = side == 0 ? ids[0] : ids[count - 1];
    return get_cp_code(native_font(p), glyph, side);
}

int32_t map_char_to_glyph(internal_font_number f, int32_t c) {
    // Surrogate halves and values above the Unicode range are not characters, so they give glyph 0
    // without asking the engine.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    XeTeXLayoutEngine engine = layout_engine_of(f, "map_char_to_glyph");
    return static_cast<int32_t>(mapCharToGlyph(engine, static_cast<uint32_t>(c)));
}

// This is the width of the character's nominal glyph, found without shaping, so ligatures, kerning
// and letter spacing play no part.
scaled getnativecharwd(internal_font_number f, int32_t c) {
    XeTeXLayoutEngine engine = layout_engine_of(f, "get_native_char_wd");
    return D2Fix(getGlyphWidthFromEngine(engine, mapCharToGlyph(engine, static_cast<uint32_t>(c))));
}

void get_native_char_height_depth(internal_font_number f, int32_t c, scaled* height, scaled* depth) {
    XeTeXLayoutEngine engine = layout_engine_of(f, "get_native_char_height_depth");
    float ht = 0.0f;
    float dp = 0.0f;
    getGlyphHeightDepth(engine, mapCharToGlyph(engine, static_cast<uint32_t>(c)), &ht, &dp);
    *height = D2Fix(ht);
    *depth = D2Fix(dp);
    // Snap to the font's known heights within a fuzz of 4% of the quad.
    scaled fuzz = font_info[param_base[f] + 6].b32.s1 / 25;
    // Tiny overshoots count as zero. With a 10pt quad the fuzz is 0.4pt, so a depth of 0.2pt
    // becomes 0.
    if (std::abs(*depth) <= fuzz) *depth = 0;
    if (std::abs(*height) <= fuzz) *height = 0;
    scaled x_height = font_info[param_base[f] + 5].b32.s1;
    scaled cap_height = font_info[param_base[f] + 8].b32.s1;
    // A height of 4.2pt becomes an x-height of 4.3pt under that fuzz. The capital height is tested
    // afterwards on the snapped value, so it wins if the two lie within the fuzz of each other.
    if (std::abs(*height - x_height) <= fuzz) *height = x_height;
    if (std::abs(*height - cap_height) <= fuzz) *height = cap_height;
}

// Goes through the shared routine and drops the depth, so the height is snapped the same way for
// every caller.
scaled getnativecharht(internal_font_number f, int32_t c) {
    scaled h = 0;
    scaled d = 0;
    get_native_char_height_depth(f, c, &h, &d);
    return h;
}

scaled getnativechardp(internal_font_number f, int32_t c) {
    scaled h = 0;
    scaled d = 0;
    get_native_char_height_depth(f, c, &h, &d);
    return d;
}

void get_native_char_sidebearings(internal_font_number f, int32_t c, scaled* lsb, scaled* rsb) {
    XeTeXLayoutEngine engine = layout_engine_of(f, "get_native_char_side_bearings");
    float l = 0.0f;
    float r = 0.0f;
    getGlyphSidebearings(engine, mapCharToGlyph(engine, static_cast<uint32_t>(c)), &l, &r);
    *lsb = D2Fix(l);
    *rsb = D2Fix(r);
}

// A negative right side bearing means the glyph sticks out past its advance, and that overhang is
// the correction. A bearing of -2pt gives 2pt plus the letter space; a positive one gives the
// letter space alone.
scaled getnativecharic(internal_font_number f, int32_t c) {
    scaled lsb = 0;
    scaled rsb = 0;
    get_native_char_sidebearings(f, c, &lsb, &rsb);
    return rsb < 0 ? font_letter_space[f] - rsb : font_letter_space[f];
}

// Odd edges ask for side bearings and even ones for height or depth, and edges up to 2 take the
// first value of the pair. So 1 is left, 2 height, 3 right and 4 depth.
scaled get_glyph_bounds(internal_font_number f, int32_t edge, int32_t g) {
    XeTeXLayoutEngine engine = layout_engine_of(f, "get_glyph_bounds");
    float a = 0.0f;
    float b = 0.0f;
    if ((edge & 1) != 0) {
        getGlyphSidebearings(engine, static_cast<uint32_t>(g), &a, &b);
    } else {
        getGlyphHeightDepth(engine, static_cast<uint32_t>(g), &a, &b);
    }
    return D2Fix(edge <= 2 ? a : b);
}

}  // namespace qx
