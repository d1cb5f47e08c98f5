// The Type 1 to CFF converter as the font embedding sees it: a Type 1 program
// (PFB or PFA, split by the caller into its cleartext and still encrypted
// binary part) is read once with t1cff_open, then each page asks t1cff_subset
// for a bare CFF font (a FontFile3 of subtype Type1C) holding the glyphs it
// used. Every glyph is re-interpreted and written as a Type 2 charstring that
// calls no subroutines.
//
// Font programs may come from the document's folder, so they are untrusted:
// every read is bounded, every count, length and index is checked before use,
// and a glyph program gets a fixed work budget (t1cff_glyph.h). Any failure
// makes t1cff_subset return -1 and the caller falls back to embedding the font
// as Type 1. No function here throws; a memory failure is a failure like any other.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One subroutine or glyph program, decrypted and without its lenIV leading bytes.
struct t1cff_charstring {
    std::vector<unsigned char> bytes;
    bool defined = false;  // subroutines: false for an index the program never defines
};

struct t1cff_glyph_entry {
    std::string name;
    t1cff_charstring program;
};

// A read Type 1 font. Nothing in it changes after t1cff_open, and it lives as
// long as the held font that owns it.
struct t1cff_font {
    std::string private_text;  // the eexec part, decrypted (std::string keeps the NUL after it)
    int len_iv = 4;
    std::vector<t1cff_charstring> subrs;  // index 0..count-1; subrs.size() is the count
    std::vector<t1cff_glyph_entry> glyphs;  // CharStrings entries, in program order

    double font_matrix[6] = {0, 0, 0, 0, 0, 0};
    bool font_matrix_present = false;  // exactly six values were read
    double font_bbox[4] = {0, 0, 0, 0};  // all 0 unless exactly four values were read
    int paint_type = 0;

    // Private values; a count of 0 means the key is absent.
    double blue_values[16];
    int blue_values_count = 0;
    double other_blues[12];
    int other_blues_count = 0;
    double family_blues[16];
    int family_blues_count = 0;
    double family_other_blues[12];
    int family_other_blues_count = 0;
    double stem_snap_h[16];
    int stem_snap_h_count = 0;
    double stem_snap_v[16];
    int stem_snap_v_count = 0;

    // StdHW, StdVW, BlueScale, BlueShift, BlueFuzz, ExpansionFactor, each with its present flag.
    enum { STD_HW, STD_VW, BLUE_SCALE, BLUE_SHIFT, BLUE_FUZZ, EXPANSION_FACTOR, SCALAR_COUNT };
    double scalar[SCALAR_COUNT] = {};
    bool scalar_present[SCALAR_COUNT] = {};

    int force_bold = 0;  // 1 when the key is true or a non-zero number
    bool force_bold_present = false;
    int language_group = 0;
    bool language_group_present = false;  // only when the value fits a 32-bit int
};

// Counters of one conversion, for tests and tuning; the PDF writer passes none.
struct t1cff_stats {
    long stems = 0;       // stem hints written
    long hint_masks = 0;  // hintmask operators written
    long flexes = 0;      // flex operators written
    long seac_glyphs = 0;  // accented glyphs written as endchar with base and accent
};

// Reads a Type 1 program: `binary` is its eexec part, still encrypted. Returns
// the font, or nullptr when it cannot be read (binary part of 8 bytes or fewer,
// lenIV out of range, no CharStrings, entries not followed by "end", no glyph,
// no memory). The inputs are not kept.
t1cff_font* t1cff_open(const unsigned char* cleartext, size_t cleartext_length, const unsigned char* binary,
                       size_t binary_length);
void t1cff_close(t1cff_font* font);  // nullptr is ignored

// The StandardEncoding glyph name of a character code, or nullptr when the
// code is above 255 or has no name there.
const char* t1cff_std_name(int code);

// 1 when, after whitespace and '%' comments, the token "end" follows in
// [text, end) and is followed by the end of the text, whitespace or one of
// "/[]{}()<>%"; else 0.
int t1cff_at_end(const char* text, const char* end);

// Writes a bare CFF font holding .notdef, the named glyphs in the order given
// (duplicates and .notdef skipped) and then the glyphs accented glyphs are
// built from. `font_name` names the font in its Name INDEX ("Font" when null
// or empty). Returns the number of glyphs written (at least 1) with *out_bytes
// allocated by malloc (the caller frees it), or -1 and nothing: a negative
// count, a name the font lacks, a glyph program that fails, no memory.
int t1cff_subset(const t1cff_font* font, const char* const* names, int name_count, const char* font_name,
                 unsigned char** out_bytes, size_t* out_length, t1cff_stats* stats);
