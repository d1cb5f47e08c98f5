// Native fonts in the engine's font tables, native character and word nodes,
// locale line breaks and the font layer's warnings.
#include "xetex-nativeload.h"

#include <cstdlib>
#include <cstring>

#include <unicode/ubrk.h>

#include "bridge_output.h"
#include "xetex-constants.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-fontload.h"
#include "xetex-fontname.h"
#include "xetex-globals.h"
#include "xetex-layout.h"
#include "xetex-mapping.h"
#include "xetex-memory.h"
#include "xetex-native.h"
#include "xetex-nodes.h"
#include "xetex-otmath.h"
#include "xetex-output.h"
#include "xetex-scaledmath.h"
#include "xetex-stringpool.h"
#include "xetex-texmfmp.h"

namespace qx {

namespace {

// The font parameters of a native font, by number.
constexpr int32_t slant_param = 1;
constexpr int32_t space_param = 2;
constexpr int32_t space_stretch_param = 3;
constexpr int32_t space_shrink_param = 4;
constexpr int32_t x_height_param = 5;
constexpr int32_t quad_param = 6;
constexpr int32_t extra_space_param = 7;
constexpr int32_t cap_height_param = 8;
// A font with a MATH table has these and the MATH constants after them.
constexpr int32_t first_math_constant_param = 10;
// Eight plain parameters, one that holds the count, then the 56 MATH constants numbered 0 to 55: 8
// + 1 + 56 = 65. load_native_font writes exactly this many words and tests for room with the same
// number, so the two must change together.
constexpr int32_t math_font_params = 65;
constexpr int32_t plain_font_params = 8;

// Owned by this file. linebreak_start opens or reuses the iterator, linebreak_next advances it and
// forget_linebreak_iterator closes it.
UBreakIterator* brkIter = nullptr;
// The string number of the locale that was asked for, even when the iterator had to fall back to
// `en_us'. 0 goes with having no iterator.
int32_t brkLocaleStrNum = 0;

// The tail must be linked before it moves, or the old last node would lose its successor.
void append_to_list(int32_t p) {
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// Must run before text is written at pool_ptr, since the writes themselves test nothing. The limit
// is counted in pool units, so a character above 0xFFFF needs two.
void ensure_pool_room(int32_t units) {
    if (pool_ptr + units > pool_size) overflow("pool size", pool_size - init_pool_ptr);
}

// The length is given in bytes and the text needs no terminating zero; a multibyte UTF-8 sequence
// goes out one byte at a time.
void print_utf8_str(const void* bytes, int32_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (int32_t i = 0; i < length; ++i) print_raw_char(p[i], true);
}

// A native word node for the text units [text, text + n) in font f, measured.
int32_t native_word_of(internal_font_number f, const UTF16_code* text, int32_t n) {
    // The node gets its own copy of the text, so the source buffer may be reused afterwards.
    // Measuring has to come last because it needs the font and the text in place.
    int32_t p = new_native_word_node(f, n);
    std::memcpy(native_text_units(p), text, static_cast<size_t>(n) * sizeof(UTF16_code));
    measure_native_node(p, int_par(xetex_use_glyph_metrics_code) > 0);
    return p;
}

}  // namespace

int32_t get_tracing_fonts_state() { return int_par(xetex_tracing_fonts_code); }

// A null settingNameP means the feature itself is unknown; otherwise the message names the
// selector first and then its feature. The font is named from name_of_file, so that must still
// hold the font being loaded.
void font_feature_warning(const void* featureNameP, int32_t featLen, const void* settingNameP, int32_t setLen) {
    diagnostic_handle d = diagnostic_begin_capture_warning_here();
    begin_diagnostic();
    print_nl_cstr("Unknown ");
    if (settingNameP != nullptr) {
        print_cstr("selector `");
        print_utf8_str(settingNameP, setLen);
        print_cstr("' for ");
    }
    print_cstr("feature `");
    print_utf8_str(featureNameP, featLen);
    print_cstr("' in font `");
    for (const char* c = name_of_file; *c != '\0'; ++c) print_raw_char(static_cast<unsigned char>(*c), true);
    print_cstr("'.");
    // Ends the capture begun at the top. It has to follow the last piece of the message and come
    // before the diagnostic is closed.
    capture_to_diagnostic(nullptr);
    (void)d;
    end_diagnostic(false);
}

void font_mapping_warning(const void* mappingNameP, int32_t mappingNameLen, int32_t warningType) {
    diagnostic_handle d = diagnostic_begin_capture_warning_here();
    begin_diagnostic();
    // The opening words and the switch below form one sentence around the two names, so a new
    // warningType needs both halves checked. Type 1 reads "Font mapping `m' for font `f' not
    // found."
    print_nl_cstr(warningType == 0 ? "Loaded mapping `" : "Font mapping `");
    print_utf8_str(mappingNameP, mappingNameLen);
    print_cstr("' for font `");
    for (const char* c = name_of_file; *c != '\0'; ++c) print_raw_char(static_cast<unsigned char>(*c), true);
    switch (warningType) {
        case 1:
            print_cstr("' not found.");
            break;
        case 2:
            print_cstr("' not usable;");
            print_nl_cstr("bad mapping file or incorrect mapping type.");
            break;
        default:
            print_cstr("'.");
            break;
    }
    capture_to_diagnostic(nullptr);
    (void)d;
    end_diagnostic(false);
}

// Fills the five results from the layout engine, converting floats to fixed point. The slant is
// the font's own slant widened by the extend factor, plus the artificial slant: 0.2 with extend
// 1.5 and slant factor 0.1 gives 0.2 * 1.5 + 0.1 = 0.4.
void ot_get_font_metrics(void* engine_handle, scaled* ascent, scaled* descent, scaled* xheight, scaled* capheight,
                         scaled* slant) {
    auto engine = static_cast<XeTeXLayoutEngine>(engine_handle);
    float a = 0;
    float d = 0;
    getAscentAndDescent(engine, &a, &d);
    *ascent = D2Fix(a);
    *descent = D2Fix(d);
    *slant = D2Fix(Fix2D(getSlant(getFont(engine))) * getExtendFactor(engine) + getSlantFactor(engine));
    float cap = 0;
    float x = 0;
    getCapAndXHeight(engine, &cap, &x);
    *capheight = D2Fix(cap);
    *xheight = D2Fix(x);
    // Fonts without OS/2 heights: the heights of "x" and "X".
    auto glyph_height = [engine](uint32_t ch, scaled fallback) {
        uint32_t glyph = mapCharToGlyph(engine, ch);
        // Glyph 0 is the missing glyph, whose height would say nothing about the letter, so the
        // fallback is used instead.
        if (glyph == 0) return fallback;
        float h = 0;
        float dp = 0;
        getGlyphHeightDepth(engine, glyph, &h, &dp);
        return D2Fix(h);
    };
    // The fallbacks come from the ascent, which therefore has to be set by now. With an ascent of
    // 8pt and neither letter in the font, the x-height becomes 4pt and the cap height 8pt.
    if (*xheight == 0) *xheight = glyph_height('x', *ascent / 2);
    if (*capheight == 0) *capheight = glyph_height('X', *ascent);
}

// Finds the font, reuses an equal entry if there is one, and otherwise checks for room and fills
// the next slot of the font arrays. The new engine ends up owned by that slot, or is released on
// the paths that don't keep it.
internal_font_number load_native_font(int32_t u, str_number nom, str_number aire, scaled s) {
    void* font_engine = find_native_font(name_of_file, s);
    if (font_engine == nullptr) return 0;

    // A size of zero or more is taken as it stands, -1000 means the design size, and another
    // negative value is a scale in thousandths: -2000 with a 10pt design size gives 20pt.
    scaled actual_size = s >= 0 ? s : s != -1000 ? xn_over_d(loaded_font_design_size, -s, 1000) : loaded_font_design_size;

    ensure_pool_room(name_length);
    str_number full_name = maketexstring(name_of_file);

    // Fonts are equal when kind, name and actual size agree. Sizes are compared after scaling, so
    // a 10pt font asked for at -2000 matches the same font asked for at 20pt.
    for (internal_font_number f = 1; f <= font_ptr; ++f) {
        if (font_area[f] == native_font_type_flag && str_eq_str(font_name[f], full_name) &&
            font_size[f] == actual_size) {
            // The entry found has its own engine, so the one just opened would leak if it were not
            // released here.
            release_font_engine(font_engine, native_font_type_flag);
            // Takes back the name made above. str_ptr goes down first, so that str_start then
            // yields where that string began, and pool_ptr returns there. String numbers start at
            // 65536, hence the offset.
            --str_ptr;
            pool_ptr = str_start[str_ptr - 65536];
            return f;
        }
    }

    // The type flag is tested first because isOpenTypeMathFont casts the handle to a layout
    // engine, which holds only for that kind of font.
    int32_t num_font_dimens = native_font_type_flag == otgr_font_flag && isOpenTypeMathFont(font_engine)
                                  ? math_font_params
                                  : plain_font_params;
    // Both limits are tested before a font number is taken or a parameter word is written, so a
    // font that doesn't fit leaves the font arrays as they were.
    if (font_ptr == font_max || fmem_ptr + num_font_dimens > font_mem_size) {
        error_here_with_diagnostic("Font ");
        sprint_cs(u);
        print_char('=');
        print_file_name(nom, aire, cur_ext);
        print_size_request(s);
        print_cstr(" not loaded: Not enough room left");
        capture_to_diagnostic(nullptr);
        set_help_lines({"I'm afraid I won't be able to make use of this font,",
                        "because my memory for character-size data is too small.",
                        "If you're really stuck, ask a wizard to enlarge me.",
                        "Or maybe try `I\\font<same font id>=<name of loaded font>'."});
        error();
        release_font_engine(font_engine, native_font_type_flag);
        return 0;
    }

    internal_font_number f = font_ptr + 1;
    font_ptr = f;
    font_area[f] = native_font_type_flag;
    font_name[f] = full_name;
    font_check[f].s3 = font_check[f].s2 = font_check[f].s1 = font_check[f].s0 = 0;
    font_glue[f] = null_pointer;
    font_dsize[f] = loaded_font_design_size;
    font_size[f] = actual_size;

    scaled ascent = 0, descent = 0, x_ht = 0, cap_ht = 0, font_slant = 0;
    ot_get_font_metrics(font_engine, &ascent, &descent, &x_ht, &cap_ht, &font_slant);
    height_base[f] = ascent;
    // The descent is stored with its sign turned, unlike the ascent.
    depth_base[f] = -descent;
    font_params[f] = num_font_dimens;
    font_bc[f] = 0;
    font_ec[f] = 65535;
    font_used[f] = false;
    hyphen_char[f] = int_par(default_hyphen_char_code);
    skew_char[f] = int_par(default_skew_char_code);
    // Parameters count from 1, so parameter n lies at param_base + n. This must be set before the
    // first parameter is written, while fmem_ptr still points to the first free word.
    param_base[f] = fmem_ptr - 1;
    // Must be set before the space is measured and the MATH constants are read, since both reach
    // the engine through the font number.
    font_layout_engine[f] = font_engine;
    font_mapping[f] = nullptr;  // the space below is measured unmapped
    font_letter_space[f] = loaded_font_letter_space;

    // A temporary node that exists only to learn the width of a space in this font.
    int32_t p = new_native_character(f, ' ');
    scaled space = width(p) + loaded_font_letter_space;
    // The glyph info is released apart from the node, and before it, because the node holds the
    // pointer to it.
    free_glyph_info(native_glyph_info_ptr(p));
    native_glyph_info_ptr(p) = nullptr;
    free_node(p, native_size(p));

    // The order of these writes gives the parameters their numbers, from slant as 1 to cap height
    // as 8. The spacing derives from the space: a space of 196608 (3pt) gives stretch 98304,
    // shrink 65536 and extra space 65536.
    font_info[fmem_ptr++].b32.s1 = font_slant;
    font_info[fmem_ptr++].b32.s1 = space;
    font_info[fmem_ptr++].b32.s1 = space / 2;
    font_info[fmem_ptr++].b32.s1 = space / 3;
    font_info[fmem_ptr++].b32.s1 = x_ht;
    font_info[fmem_ptr++].b32.s1 = font_size[f];
    font_info[fmem_ptr++].b32.s1 = space / 3;
    font_info[fmem_ptr++].b32.s1 = cap_ht;
    if (num_font_dimens == math_font_params) {
        // Parameter 9 holds the number of parameters, 65, so that the constants start at 10.
        font_info[fmem_ptr++].b32.s1 = num_font_dimens;
        // k is the MATH constant's number and runs from 0 to 55, which fills parameters 10 to 65.
        for (int32_t k = 0; k <= math_font_params - first_math_constant_param; ++k) {
            font_info[fmem_ptr++].b32.s1 = get_ot_math_constant(f, k);
        }
    }
    static_assert(slant_param == 1 && space_param == 2 && space_stretch_param == 3 && space_shrink_param == 4 &&
                  x_height_param == 5 && quad_param == 6 && extra_space_param == 7 && cap_height_param == 8);

    font_mapping[f] = loaded_font_mapping;
    font_flags[f] = loaded_font_flags;
    return f;
}

// Returns a node whose text and dimensions are not yet set: the caller copies n units into it and
// then measures it. Length and node size are stored in 16 bits, so n has to be small enough for
// both.
int32_t new_native_word_node(internal_font_number f, int32_t n) {
    int32_t l = native_word_size(n);
    int32_t q = get_node(l);
    type(q) = whatsit_node;
    subtype(q) = int_par(xetex_generate_actual_text_code) > 0 ? native_word_node_AT : native_word_node;
    native_size(q) = static_cast<uint16_t>(l);
    native_font(q) = static_cast<uint16_t>(f);
    native_length(q) = static_cast<uint16_t>(n);
    native_glyph_count(q) = 0;
    native_glyph_info_ptr(q) = nullptr;
    return q;
}

// Builds a measured node for one character. With a mapping the text may become longer or shorter,
// so the node is sized after mapping; without one the size is fixed.
int32_t new_native_character(internal_font_number f, UnicodeScalar c) {
    int32_t p;
    if (font_mapping[f] != nullptr) {
        // The character goes through the mapping as pool text, which is then dropped.
        ensure_pool_room(2);
        if (c > 0xFFFF) {
            // Splits a character above 0xFFFF into a surrogate pair. For 0x1F600 the offset is
            // 0xF600, so the units are 0xD800 + 61 = 0xD83D and 0xDC00 + 512 = 0xDE00.
            str_pool[pool_ptr++] = static_cast<UTF16_code>((c - 0x10000) / 1024 + 0xD800);
            str_pool[pool_ptr++] = static_cast<UTF16_code>((c - 0x10000) % 1024 + 0xDC00);
        } else {
            str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
        }
        // The start of the string under construction. It must be empty on entry, because text
        // already there would be mapped along with the character and then dropped.
        pool_pointer start = str_start[str_ptr - 65536];
        int32_t len = apply_mapping(font_mapping[f], &str_pool[start], pool_ptr - start);
        pool_ptr = start;
        for (int32_t i = 0; i < len;) {
            UnicodeScalar ch = mapped_text[i];
            // Joins a surrogate pair back into one character for the glyph test: 0xD83D 0xDE00
            // gives 0x10000 + 61 * 1024 + 512 = 0x1F600. The bound on i + 1 keeps a high surrogate
            // at the end from reading past the text; an unpaired one is tested as it is.
            if (ch >= 0xD800 && ch < 0xDC00 && i + 1 < len && mapped_text[i + 1] >= 0xDC00 && mapped_text[i + 1] < 0xE000) {
                ch = 0x10000 + (ch - 0xD800) * 1024 + (mapped_text[i + 1] - 0xDC00);
                i += 2;
            } else {
                ++i;
            }
            if (map_char_to_glyph(f, ch) == 0) char_warning(f, ch);
        }
        p = new_native_word_node(f, len);
        std::memcpy(native_text_units(p), mapped_text, static_cast<size_t>(len) * sizeof(UTF16_code));
    } else {
        if (int_par(tracing_lost_chars_code) > 0 && map_char_to_glyph(f, c) == 0) char_warning(f, c);
        // The one extra word holds the text, which is one or two UTF-16 units.
        p = get_node(native_node_size + 1);
        type(p) = whatsit_node;
        subtype(p) = native_word_node;
        native_size(p) = native_node_size + 1;
        native_glyph_count(p) = 0;
        native_glyph_info_ptr(p) = nullptr;
        native_font(p) = static_cast<uint16_t>(f);
        if (c > 0xFFFF) {
            native_length(p) = 2;
            native_text_units(p)[0] = static_cast<UTF16_code>((c - 0x10000) / 1024 + 0xD800);
            native_text_units(p)[1] = static_cast<UTF16_code>((c - 0x10000) % 1024 + 0xDC00);
        } else {
            native_length(p) = 1;
            native_text_units(p)[0] = static_cast<UTF16_code>(c);
        }
    }
    measure_native_node(p, int_par(xetex_use_glyph_metrics_code) > 0);
    return p;
}

// Prepares breaking of one run; linebreak_next then delivers its offsets. Locale `G' asks for
// Graphite's own breaks, and if the font can't supply them the run goes on to ICU with that same
// name.
void linebreak_start(internal_font_number f, int32_t localeStrNum, const uint16_t* text, int32_t textLength) {
    char* locale = gettexstring(localeStrNum);
    if (font_area[f] == otgr_font_flag && std::strcmp(locale, "G") == 0) {
        if (initGraphiteBreaking(static_cast<XeTeXLayoutEngine>(font_layout_engine[f]), text, textLength)) {
            std::free(locale);
            return;
        }
    }
    // Locales are compared by string number, not by text. Opening an iterator is costly, so one
    // for the same number is kept and only given new text below.
    if (localeStrNum != brkLocaleStrNum && brkIter != nullptr) {
        ubrk_close(brkIter);
        brkIter = nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (brkIter == nullptr) {
        brkIter = ubrk_open(UBRK_LINE, locale, nullptr, 0, &status);
        if (U_FAILURE(status)) {
            begin_diagnostic();
            print_nl_cstr("Error ");
            print_int(status);
            print_cstr(" creating linebreak iterator for locale `");
            print_cstr(locale);
            print_cstr("'; trying default locale `en_us'.");
            end_diagnostic(true);
            if (brkIter != nullptr) ubrk_close(brkIter);
            // The failure must be cleared first, because ICU functions do nothing when they are
            // handed a failing status.
            status = U_ZERO_ERROR;
            brkIter = ubrk_open(UBRK_LINE, "en_us", nullptr, 0, &status);
        }
        // Records the locale asked for even after the fallback, so later runs with it reuse the
        // default iterator without repeating the warning.
        brkLocaleStrNum = localeStrNum;
    }
    std::free(locale);
    if (brkIter == nullptr) _tt_abort("failed to create linebreak iterator, status=%d", static_cast<int>(status));
    // ICU keeps a pointer to the text rather than a copy, so the text must stay in place and
    // unchanged until the last linebreak_next of the run.
    ubrk_setText(brkIter, reinterpret_cast<const UChar*>(text), textLength, &status);
}

// Needs a linebreak_start before it. Offsets count UTF-16 units from the start of that run's text,
// and ICU ends with UBRK_DONE, which is -1.
int32_t linebreak_next() {
    if (brkIter != nullptr) return ubrk_next(brkIter);
    return findNextGraphiteBreak();
}

void forget_linebreak_iterator() {
    if (brkIter != nullptr) ubrk_close(brkIter);
    brkIter = nullptr;
    brkLocaleStrNum = 0;
}

// Appends native_text[s, s + len) to the current list, cut into word nodes at the locale's breaks.
// Without a locale, or with a single unit that can't be divided, the run stays one node.
void do_locale_linebreaks(int32_t s, int32_t len) {
    if (int_par(xetex_linebreak_locale_code) == 0 || len == 1) {
        append_to_list(native_word_of(main_f, native_text + s, len));
        return;
    }
    bool use_skip = glue_par(xetex_linebreak_skip_code) != zero_glue;
    // Something must stand between two words or TeX could not break there. With neither a skip nor
    // a penalty set, a penalty of 0 is inserted; with a skip alone, the glue is the breakpoint.
    bool use_penalty = int_par(xetex_linebreak_penalty_code) != 0 || !use_skip;
    linebreak_start(main_f, int_par(xetex_linebreak_locale_code), native_text + s, len);
    int32_t offs = 0;
    while (true) {
        int32_t prevOffs = offs;
        offs = linebreak_next();
        if (offs < 0) break;
        // For a run of 10 units with breaks at 4 and 10, the first pass appends [0, 4) with
        // nothing before it, the second appends the separators and [4, 10), and the next offset is
        // negative and ends the loop.
        if (offs > 0) {
            if (prevOffs != 0) {
                // The penalty has to precede the glue: glue straight after a word would be a
                // breakpoint itself and let a line end there without the penalty's cost.
                if (use_penalty) append_to_list(new_penalty(int_par(xetex_linebreak_penalty_code)));
                if (use_skip) append_to_list(new_param_glue(xetex_linebreak_skip_code));
            }
            append_to_list(native_word_of(main_f, native_text + s + prevOffs, offs - prevOffs));
        }
    }
}

}  // namespace qx
