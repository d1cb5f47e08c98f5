// Internal quantities fetched by the scanners.
#include "xetex-internal.h"

#include <cstdlib>

#include "bridge_output.h"
#include "xetex-boxes.h"
#include "xetex-commands.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-expr.h"
#include "xetex-fontquery.h"
#include "xetex-globals.h"
#include "xetex-layout.h"
#include "xetex-memory.h"
#include "xetex-native.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-pic.h"
#include "xetex-primitives.h"
#include "xetex-protrusion.h"
#include "xetex-scaledmath.h"
#include "xetex-scanning.h"
#include "xetex-sparse.h"
#include "xetex-tokenizer.h"

namespace qx {

namespace {

inline constexpr uint8_t page_empty = 0;  // page_contents of an empty page

// The value of the sparse element of kind t and index n, or its default when absent.
int32_t sparse_value(small_number t, int32_t n) {
    // The false argument asks for a lookup without creating the element, so reading an unset
    // register leaves the sparse tree as it was. The result arrives in cur_ptr.
    find_sa_element(t, n, false);
    // Integers and dimensions default to 0, both kinds of glue to zero_glue, and the remaining
    // kinds to a null pointer.
    if (cur_ptr == null_pointer) return t == glue_val || t == mu_val ? zero_glue : (t < glue_val ? 0 : null_pointer);
    return t < glue_val ? sa_int(cur_ptr) : sa_ptr(cur_ptr);
}

// The kind of a native font for the font queries.
enum class font_kind { tfm, aat, opentype, graphite, other_native };

// The font area tells the two native families apart from TFM fonts; within the second, the layout
// engine is asked which technology it uses. A font that matches neither answer is other_native.
font_kind kind_of(internal_font_number f) {
    if (font_area[f] == aat_font_flag) return font_kind::aat;
    if (font_area[f] == otgr_font_flag) {
        if (usingOpenType(font_layout_engine[f])) return font_kind::opentype;
        if (usingGraphite(font_layout_engine[f])) return font_kind::graphite;
        return font_kind::other_native;
    }
    return font_kind::tfm;
}

// The XeTeX font queries (last items 28 to 54); the value goes to cur_val.
void font_query(int32_t m) {
    // The bridge functions select the query by its distance from XeTeX_version_code, so the codes
    // and the numbers those functions expect must stay in step.
    const int32_t what = m - XeTeX_version_code;
    // These two work on the current font, and the page count below needs no font, so all three are
    // handled before a font identifier is scanned.
    if (m == XeTeX_map_char_to_glyph_code || m == XeTeX_glyph_index_code) {
        internal_font_number f = cur_font();
        if (!is_native_font(f)) {
            not_native_font_error(last_item, m, f);
            cur_val = 0;
        } else if (m == XeTeX_map_char_to_glyph_code) {
            scan_int();
            cur_val = map_char_to_glyph(f, cur_val);
        } else {
            scan_and_pack_name();
            cur_val = map_glyph_to_index(f);
        }
        return;
    }
    if (m == XeTeX_pdf_page_count_code) {
        scan_and_pack_name();
        cur_val = count_pdf_file_pages();
        return;
    }
    scan_font_ident();
    const internal_font_number n = cur_val;
    void* engine = font_layout_engine[n];
    const font_kind k = kind_of(n);
    const bool aat = k == font_kind::aat;
    const bool gr = k == font_kind::graphite;
    const bool ot = k == font_kind::opentype;
    switch (m) {
    case XeTeX_count_glyphs_code:
        if (aat) {
            cur_val = aat_font_get(what, engine);
        } else if (font_area[n] == otgr_font_flag) {
            // This tests the font area instead of ot or gr, so an other_native font has its glyphs
            // counted too.
            cur_val = ot_font_get(what, engine);
        } else {
            cur_val = 0;
        }
        break;
    case XeTeX_find_variation_by_name_code:
        if (aat) {
            scan_and_pack_name();
            cur_val = aat_font_get_named(what, engine);
        } else {
            not_aat_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_count_features_code:
        // An OpenType font answers 0 here without an error; its features are counted per script
        // and language by the separate query below.
        cur_val = aat ? aat_font_get(what, engine) : gr ? ot_font_get(what, engine) : 0;
        break;
    case XeTeX_feature_code_code:
    case XeTeX_is_exclusive_feature_code:
    case XeTeX_count_selectors_code:
        if (aat || gr) {
            scan_int();
            cur_val = aat ? aat_font_get_1(what, engine, cur_val) : ot_font_get_1(what, engine, cur_val);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_find_feature_by_name_code:
        if (aat || gr) {
            scan_and_pack_name();
            cur_val = aat ? aat_font_get_named(what, engine) : gr_font_get_named(what, engine);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_selector_code_code:
    case XeTeX_is_default_selector_code:
        if (aat || gr) {
            scan_int();
            // The next scan_int overwrites cur_val, so the feature has to be kept here.
            int32_t k1 = cur_val;
            scan_int();
            cur_val = aat ? aat_font_get_2(what, engine, k1, cur_val) : ot_font_get_2(what, engine, k1, cur_val);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_find_selector_by_name_code:
        if (aat || gr) {
            scan_int();
            int32_t k1 = cur_val;
            scan_and_pack_name();
            cur_val = aat ? aat_font_get_named_1(what, engine, k1) : gr_font_get_named_1(what, engine, k1);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_OT_count_scripts_code:
        // Counting scripts of another kind of font gives 0 quietly, unlike the queries below,
        // which report an error and give -1.
        cur_val = ot ? ot_font_get(what, engine) : 0;
        break;
    case XeTeX_OT_count_languages_code:
    case XeTeX_OT_script_code:
        if (ot) {
            scan_int();
            cur_val = ot_font_get_1(what, engine, cur_val);
        } else {
            not_ot_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_OT_count_features_code:
    case XeTeX_OT_language_code:
        if (ot) {
            scan_int();
            int32_t k1 = cur_val;
            scan_int();
            cur_val = ot_font_get_2(what, engine, k1, cur_val);
        } else {
            not_ot_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_OT_feature_code:
        if (ot) {
            scan_int();
            int32_t k1 = cur_val;
            scan_int();
            int32_t k2 = cur_val;
            scan_int();
            cur_val = ot_font_get_3(what, engine, k1, k2, cur_val);
        } else {
            not_ot_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_font_type_code:
        cur_val = aat ? 1 : ot ? 2 : gr ? 3 : 0;
        break;
    case XeTeX_first_char_code:
    case XeTeX_last_char_code:
        if (is_native_font(n)) {
            cur_val = get_font_char_range(n, m == XeTeX_first_char_code);
        } else {
            // For a TFM font the range comes from its font_bc and font_ec entries.
            cur_val = m == XeTeX_first_char_code ? font_bc[n] : font_ec[n];
        }
        break;
    default:  // the variation queries: no font answers them
        cur_val = 0;
        break;
    }
}

// \fontcharwd, \fontcharht, \fontchardp, \fontcharic.
void font_char_metric(int32_t m) {
    scan_font_ident();
    const internal_font_number q = cur_val;
    scan_usv_num();
    if (is_native_font(q)) {
        switch (m) {
        case font_char_wd_code: cur_val = getnativecharwd(q, cur_val); break;
        case font_char_ht_code: cur_val = getnativecharht(q, cur_val); break;
        case font_char_dp_code: cur_val = getnativechardp(q, cur_val); break;
        default: cur_val = getnativecharic(q, cur_val); break;
        }
        return;
    }
    // A character outside the font's range has metric 0. The test must come before the cast below,
    // which would cut a large code down to 16 bits and could make it look like a character the
    // font has.
    if (font_bc[q] > cur_val || font_ec[q] < cur_val) {
        cur_val = 0;
        return;
    }
    const memory_word i = char_info(q, effective_char(true, q, static_cast<uint16_t>(cur_val)));
    switch (m) {
    case font_char_wd_code: cur_val = char_width(q, i); break;
    case font_char_ht_code: cur_val = char_height(q, height_depth(i)); break;
    case font_char_dp_code: cur_val = char_depth(q, height_depth(i)); break;
    default: cur_val = char_italic(q, i); break;
    }
}

// \lastpenalty, \lastkern, \lastskip, \lastnodetype.
void last_node_item(int32_t m) {
    cur_val = 0;
    const int32_t tx = effective_tail();
    if (m == last_node_type_code) {
        cur_val_level = int_val;
        // An empty list, or mode 0, gives -1 for the node type. In vertical mode the branch for an
        // empty list can still replace it with last_node_type.
        if (tx == cur_list.head || cur_list.mode == 0) cur_val = -1;
    } else {
        // The first three codes double as levels: penalty is an integer, kern a dimension, skip a
        // glue.
        cur_val_level = static_cast<uint8_t>(m);
    }
    if (!is_char_node(tx) && cur_list.mode != 0) {
        switch (m) {
        case last_penalty_code:
            if (type(tx) == penalty_node) cur_val = penalty(tx);
            break;
        case last_kern_code:
            if (type(tx) == kern_node) cur_val = width(tx);
            break;
        case last_skip_code:
            if (type(tx) == glue_node) {
                cur_val = glue_ptr(tx);
                // \lastskip after math glue changes to the math level, so the coercion in
                // scan_something_internal can complain where ordinary glue is wanted.
                if (subtype(tx) == mu_glue) cur_val_level = mu_val;
            }
            break;
        default:
            // Types are reported shifted by one, so type 0 gives 1, and those above unset_node
            // share the single value unset_node + 2.
            cur_val = type(tx) <= unset_node ? type(tx) + 1 : unset_node + 2;
            break;
        }
    } else if (cur_list.mode == vmode && tx == cur_list.head) {
        switch (m) {
        case last_penalty_code: cur_val = last_penalty; break;
        case last_kern_code: cur_val = last_kern; break;
        case last_skip_code:
            // max_halfword marks that no glue was remembered, and the result then stays 0.
            if (last_glue != max_halfword) cur_val = last_glue;
            break;
        default: cur_val = last_node_type; break;
        }
    }
}

// \parshapelength, \parshapeindent, \parshapedimen.
void par_shape_item(int32_t m) {
    int32_t q = m - par_shape_length_code;
    scan_int();
    const int32_t shape = equiv(par_shape_loc);
    if (shape == null_pointer || cur_val <= 0) {
        cur_val = 0;
        return;
    }
    if (q == 2) {
        q = cur_val % 2;
        cur_val = (cur_val + q) / 2;
    }
    if (cur_val > info(shape)) cur_val = info(shape);
    cur_val = mem[shape + 2 * cur_val - q].b32.s1;
}

// The last-item commands from \inputlineno on. Returns true when the glue value
// left in cur_val already belongs to the caller.
bool last_item_value(int32_t m) {
    uint8_t level = int_val;  // set at the end: the scanners used on the way change cur_val_level
    switch (m) {
    case input_line_no_code: cur_val = line; break;
    case badness_code: cur_val = last_badness; break;
    case pdf_last_x_pos_code: cur_val = pdf_last_x_pos; break;
    case pdf_last_y_pos_code: cur_val = pdf_last_y_pos; break;
    case elapsed_time_code: cur_val = get_microinterval(); break;
    case shell_escape_code: cur_val = shell_escape_enabled ? 1 : 0; break;
    case random_seed_code: cur_val = random_seed; break;
    case eTeX_version_code: cur_val = 2; break;
    // Outside all groups the result is 0.
    case current_group_level_code: cur_val = cur_level - level_one; break;
    case current_group_type_code: cur_val = cur_group; break;
    case current_if_level_code: {
        cur_val = 0;
        // The chain at cond_ptr has one node per open conditional, so its length is the nesting
        // depth.
        for (int32_t q = cond_ptr; q != null_pointer; q = link(q)) ++cur_val;
        break;
    }
    case current_if_type_code:
        if (cond_ptr == null_pointer) {
            cur_val = 0;
        } else if (cur_if < unless_code) {
            cur_val = cur_if + 1;
        } else {
            cur_val = -(cur_if - unless_code + 1);
        }
        break;
    case current_if_branch_code:
        // if_limit tells what may still end the current branch: with \or or \else still allowed
        // the true side is being read, and with only \fi left the \else side. Otherwise the result
        // is 0.
        if (if_limit == or_code || if_limit == else_code) {
            cur_val = 1;
        } else if (if_limit == fi_code) {
            cur_val = -1;
        } else {
            cur_val = 0;
        }
        break;
    case glue_stretch_order_code:
    case glue_shrink_order_code: {
        scan_normal_glue();
        int32_t q = cur_val;
        cur_val = m == glue_stretch_order_code ? stretch_order(q) : shrink_order(q);
        // scan_normal_glue hands over a reference, which must be given back. The field is read
        // first because releasing the last reference frees the specification.
        delete_glue_ref(q);
        break;
    }
    case XeTeX_version_code: cur_val = 0; break;
    case XeTeX_glyph_bounds_code:
        // The level is set before the font test, so the zero given after an error is a dimension
        // as well.
        level = dimen_val;
        if (!is_native_font(cur_font())) {
            not_native_font_error(last_item, m, cur_font());
            cur_val = 0;
            break;
        }
        scan_int();
        if (cur_val < 1 || cur_val > 4) {
            // Two backslashes: the message has always been printed that way.
            error_here_with_diagnostic("\\\\XeTeXglyphbounds requires an edge index from 1 to 4;");
            print_nl_cstr("I don't know anything about edge ");
            print_int(cur_val);
            capture_to_diagnostic(nullptr);
            set_help_lines({});
            error();
            cur_val = 0;
        } else {
            // The edge is kept because the second scan overwrites cur_val with the glyph.
            int32_t edge = cur_val;
            scan_int();
            cur_val = get_glyph_bounds(cur_font(), edge, cur_val);
        }
        break;
    case font_char_wd_code:
    case font_char_ht_code:
    case font_char_dp_code:
    case font_char_ic_code:
        font_char_metric(m);
        level = dimen_val;
        break;
    case par_shape_length_code:
    case par_shape_indent_code:
    case par_shape_dimen_code:
        par_shape_item(m);
        level = dimen_val;
        break;
    case glue_stretch_code:
    case glue_shrink_code: {
        scan_normal_glue();
        int32_t q = cur_val;
        cur_val = m == glue_stretch_code ? stretch(q) : shrink(q);
        delete_glue_ref(q);
        level = dimen_val;
        break;
    }
    case mu_to_glue_code:
        scan_mu_glue();
        // The conversion changes the level and not the specification: amounts and orders stay as
        // scanned. The reference from the scanner passes on, hence the true result.
        cur_val_level = glue_val;
        return true;
    case glue_to_mu_code:
        scan_normal_glue();
        cur_val_level = mu_val;
        return true;
    default:
        if (m >= eTeX_expr_code && m <= eTeX_expr_code + 3) {
            // scan_expr takes the kind of the expression from cur_val_level, so the four
            // expression codes must follow the order of the levels. It sets the level itself on
            // return, which is why this path leaves before the common assignment below.
            cur_val_level = static_cast<uint8_t>(m - eTeX_expr_code);
            scan_expr();
            return true;
        }
        if (m >= XeTeX_count_glyphs_code && m <= XeTeX_pdf_page_count_code) {
            font_query(m);
        } else {
            cur_val = 0;
        }
        break;
    }
    cur_val_level = level;
    return false;
}

// \catcode ... \delcode of a character.
void code_table_value(int32_t m) {
    scan_usv_num();
    const int32_t c = cur_val;
    if (m == math_code_base) {
        const uint32_t code = static_cast<uint32_t>(math_code(c));
        cur_val1 = static_cast<int32_t>(code);
        // The stored code has the family from bit 24 up, the class in bits 21 to 23 and the
        // character below.
        const uint32_t ch = code & math_char_mask;
        const uint32_t cls = (code >> 21) & 7;
        const uint32_t fam = code >> 24;
        if (ch == active_math_char) {
            cur_val = 0x8000;
        } else if (fam > 15 || ch > 255) {
            report_int_error("Extended mathchar used as mathchar",
                             {"A mathchar number must be between 0 and \"7FFF.", "I changed this one to zero."}, cur_val1);
            cur_val = 0;
        } else {
            // Class 2, family 1 and character 0x41 give 0x2000 + 0x100 + 0x41 = 0x2141. The family
            // and character limits tested above keep the three parts from overlapping.
            cur_val = static_cast<int32_t>(cls * 0x1000 + fam * 0x100 + ch);
        }
    } else if (m == del_code_base) {
        cur_val1 = del_code(c);
        if (cur_val1 >= 0x40000000) {
            report_error("Extended delcode used as delcode",
                         {"I can only go up to 2147483647='17777777777=\"7FFFFFFF,", "I changed this one to zero."});
            cur_val = 0;
        } else {
            cur_val = cur_val1;
        }
    } else {
        // One entry holds both the space factor code and the character class, as class ×
        // char_class_shift + code; the remainder is the code, and xetex_code_value takes the
        // quotient. The other tables are read directly at m + c.
        cur_val = m == sf_code_base ? sf_code(c) % char_class_shift : equiv(m + c);
    }
    cur_val_level = int_val;
}

// \XeTeXcharclass, \Umathcodenum, \Udelcodenum (and the refused \Umathcode, \Udelcode).
void xetex_code_value(int32_t m) {
    scan_usv_num();
    const int32_t c = cur_val;
    if (m == sf_code_base) {
        cur_val = sf_code(c) / char_class_shift;
    } else if (m == math_code_base) {
        cur_val = math_code(c);
    } else if (m == math_code_base + 1) {
        report_error("Can't use \\Umathcode as a number (try \\Umathcodenum)",
                     {"\\Umathcode is for setting a mathcode from separate values;",
                      "use \\Umathcodenum to access them as single values."});
        cur_val = 0;
    } else if (m == del_code_base) {
        cur_val = del_code(c);
    } else {
        report_error("Can't use \\Udelcode as a number (try \\Udelcodenum)",
                     {"\\Udelcode is for setting a delcode from separate values;",
                      "use \\Udelcodenum to access them as single values."});
        cur_val = 0;
    }
    cur_val_level = int_val;
}

}  // namespace

// Fetches the quantity named by the command in cur_cmd and cur_chr, which the caller has already
// read. The switch sets cur_val and cur_val_level to the value in its own kind; the code after the
// loop lowers it to the level asked for and applies the sign. Glue that is returned as glue
// carries one reference belonging to the caller.
void scan_something_internal(small_number level, bool negative) {
    bool owned = false;  // the glue in cur_val already belongs to the caller
    for (;;) {
        const int32_t m = cur_chr;
        switch (cur_cmd) {
        case ignore_spaces:
            if (m == primitive_code) {
                // The primitive's meaning replaces cur_cmd and cur_chr, and the loop then runs the
                // switch again on it. Other uses of this command fall through to the error.
                resolve_frozen_primitive();
                continue;
            }
            [[fallthrough]];
        default:
            error_here_with_diagnostic("You can't use `");
            print_cmd_chr(cur_cmd, cur_chr);
            print_cstr("' after ");
            print_esc_cstr("the");
            capture_to_diagnostic(nullptr);
            set_help_lines({"I'm forgetting what you said and using zero instead."});
            error();
            cur_val = 0;
            // A zero dimension can still be lowered to an integer if one is wanted. Under tok_val
            // nothing is lowered, so the zero is marked as an integer directly.
            cur_val_level = level != tok_val ? dimen_val : int_val;
            break;
        case def_code:
            code_table_value(m);
            break;
        case XeTeX_def_code:
            xetex_code_value(m);
            break;
        case toks_register:
        case assign_toks:
        case def_family:
        case set_font:
        case def_font:
            // Token lists and font identifiers make sense only when tok_val is asked for;
            // elsewhere they count as a missing number.
            if (level != tok_val) {
                report_missing_number();
                cur_val = 0;
                cur_val_level = dimen_val;
            } else if (cur_cmd == toks_register) {
                // A nonzero m is the address of a sparse element that already stands for one
                // register; with 0 the register number follows in the input.
                if (m != 0) {
                    cur_val = sa_ptr(m);
                } else {
                    scan_register_num();
                    cur_val = cur_val < number_regs ? toks(cur_val) : sparse_value(tok_val, cur_val);
                }
                cur_val_level = tok_val;
            } else if (cur_cmd == assign_toks) {
                if (m == xetex_inter_char_loc) {
                    scan_char_class_not_ignored();
                    int32_t first_class = cur_val;
                    scan_char_class_not_ignored();
                    // The two classes are folded into one index, first class × char_class_limit +
                    // second, so every ordered pair has its own element as long as both stay below
                    // the limit.
                    cur_val = sparse_value(inter_char_sa_kind, first_class * char_class_limit + cur_val);
                } else {
                    cur_val = equiv(m);
                }
                cur_val_level = tok_val;
            } else {
                // scan_font_ident reads its own first token, so the current one goes back. The
                // result is not the font number but the location of its identifier, font_id_base +
                // f.
                back_input();
                scan_font_ident();
                cur_val = font_id_base + cur_val;
                cur_val_level = ident_val;
            }
            break;
        case char_given:
        case math_given:
        case XeTeX_math_given:
            cur_val = m;
            cur_val_level = int_val;
            break;
        case assign_int:
            cur_val = equiv(m);
            cur_val_level = int_val;
            break;
        case assign_dimen:
            cur_val = equiv(m);
            cur_val_level = dimen_val;
            break;
        case assign_glue:
            cur_val = equiv(m);
            cur_val_level = glue_val;
            break;
        case assign_mu_glue:
            cur_val = equiv(m);
            cur_val_level = mu_val;
            break;
        case assign_font_dimen:
            find_font_dimen(false);
            // find_font_dimen gives fmem_ptr when the parameter does not exist. Clearing that free
            // word first makes the read below yield 0 in that case without a separate test.
            font_info[fmem_ptr].b32.s1 = 0;
            cur_val = font_info[cur_val].b32.s1;
            cur_val_level = dimen_val;
            break;
        case assign_font_int: {
            scan_font_ident();
            const internal_font_number f = cur_val;
            if (m == 0) {
                cur_val = hyphen_char[f];
            } else if (m == 1) {
                cur_val = skew_char[f];
            } else {
                // The per-character codes are indexed by glyph in a native font and by character
                // in other fonts; m - 2 then selects which of the codes is meant.
                if (is_native_font(f)) {
                    scan_glyph_number(f);
                } else {
                    scan_char_num();
                }
                cur_val = get_cp_code(f, static_cast<uint32_t>(cur_val), m - 2);
            }
            cur_val_level = int_val;
            break;
        }
        case set_aux:
            // m is the mode in which the quantity has meaning. The absolute value lets the inner
            // forms of a mode, stored as negatives, count as well.
            if (std::abs(cur_list.mode) != m) {
                error_here_with_diagnostic("Improper ");
                print_cmd_chr(set_aux, m);
                capture_to_diagnostic(nullptr);
                set_help_lines({"You can refer to \\spacefactor only in horizontal mode;",
                                "you can refer to \\prevdepth only in vertical mode; and",
                                "neither of these is meaningful inside \\write. So",
                                "I'm forgetting what you said and using zero instead."});
                error();
                cur_val = 0;
                cur_val_level = level != tok_val ? dimen_val : int_val;
            } else if (m == vmode) {
                cur_val = prev_depth();
                cur_val_level = dimen_val;
            } else {
                cur_val = space_factor();
                cur_val_level = int_val;
            }
            break;
        case set_prev_graf:
            if (cur_list.mode == 0) {
                cur_val = 0;
            } else {
                // The current level lives in cur_list, so it is stored into the nest first;
                // otherwise the search would see an outdated entry at nest_ptr. The walk down ends
                // because the outermost level is vertical.
                nest[nest_ptr] = cur_list;
                int32_t p = nest_ptr;
                while (std::abs(nest[p].mode) != vmode) --p;
                cur_val = nest[p].prev_graf;
            }
            cur_val_level = int_val;
            break;
        case set_page_dimen:
            if (page_contents == page_empty && !output_active) {
                // Before anything is on the page, the page goal reads as the largest dimension and
                // the other totals as 0, whatever page_so_far still holds.
                cur_val = m == 0 ? max_dimen : 0;
            } else {
                cur_val = page_so_far[m];
            }
            cur_val_level = dimen_val;
            break;
        case set_page_int:
            // Two codes are tested by name, and the remaining one reads the interaction mode.
            cur_val = m == dead_cycles_code ? dead_cycles : m == insert_penalties_code ? insert_penalties : interaction;
            cur_val_level = int_val;
            break;
        case set_box_dimen: {
            scan_register_num();
            int32_t q = cur_val < number_regs ? box_reg(cur_val) : sparse_value(box_val, cur_val);
            // m is the offset of the wanted dimension within the box node, and a void box measures
            // 0.
            cur_val = q == null_pointer ? 0 : mem[q + m].b32.s1;
            cur_val_level = dimen_val;
            break;
        }
        case set_shape:
            if (m > par_shape_loc) {
                scan_int();
                const int32_t array = equiv(m);
                if (array == null_pointer || cur_val < 0) {
                    cur_val = 0;
                } else {
                    // The array's own penalty word holds the number of entries, and the entries
                    // follow it. Index 0 therefore gives the count, and an index past the end
                    // repeats the last entry: 5 out of 3 reads the third.
                    if (cur_val > penalty(array)) cur_val = penalty(array);
                    cur_val = penalty(array + cur_val);
                }
            } else {
                cur_val = equiv(par_shape_loc) == null_pointer ? 0 : info(equiv(par_shape_loc));
            }
            cur_val_level = int_val;
            break;
        case register_cmd:
            if (m < 0 || m > 19) {
                // Outside 0..19, m is the address of a sparse element, and its index word yields
                // the kind. Otherwise m is itself the kind and the register number is scanned.
                cur_val_level = static_cast<uint8_t>(sa_index(m) / 64);
                cur_val = cur_val_level < glue_val ? sa_int(m) : sa_ptr(m);
            } else {
                scan_register_num();
                cur_val_level = static_cast<uint8_t>(m);
                // Registers below number_regs lie in fixed tables; higher ones are found in the
                // sparse tree, where an absent one reads as its default.
                if (cur_val >= number_regs) {
                    cur_val = sparse_value(static_cast<small_number>(m), cur_val);
                } else {
                    switch (m) {
                    case int_val: cur_val = count(cur_val); break;
                    case dimen_val: cur_val = dimen(cur_val); break;
                    case glue_val: cur_val = skip(cur_val); break;
                    default: cur_val = mu_skip(cur_val); break;
                    }
                }
            }
            break;
        case last_item:
            // Codes up to this one look at the last node and return borrowed glue; the later ones
            // report whether the glue is already owned.
            if (m <= last_node_type_code) {
                last_node_item(m);
            } else {
                owned = last_item_value(m);
            }
            break;
        }
        break;
    }
    // Coerce down to the level asked for, then apply the sign.
    while (cur_val_level > level) {
        if (cur_val_level == glue_val) {
            int32_t q = cur_val;
            cur_val = width(q);
            // Once only the width is left, nobody holds the specification any longer, so an owned
            // reference is released here, after the width has been read.
            if (owned) delete_glue_ref(q);
        } else if (cur_val_level == mu_val) {
            mu_error();
        }
        --cur_val_level;
    }
    if (negative) {
        if (cur_val_level >= glue_val) {
            int32_t old = cur_val;
            // The specification may be shared with a register or parameter, so the sign is applied
            // to a copy. The copy keeps the orders and arrives with its own reference. This branch
            // takes every level from glue up as glue, so a negative sign must not be combined with
            // a token list or identifier.
            cur_val = new_spec(old);
            width(cur_val) = -width(cur_val);
            stretch(cur_val) = -stretch(cur_val);
            shrink(cur_val) = -shrink(cur_val);
            if (owned) delete_glue_ref(old);
        } else {
            cur_val = -cur_val;
        }
    } else if (cur_val_level >= glue_val && cur_val_level <= mu_val && !owned) {
        // Glue borrowed from a register, parameter or node gets a reference here, so callers can
        // release the result in the same way whatever its source.
        add_glue_ref(cur_val);
    }
}

// Accepts the current font through \font, a font identifier, or a math family member, and leaves
// the font number in cur_val. After anything else an error is reported and font 0 is used.
void scan_font_ident() {
    do get_x_token();
    while (cur_cmd == spacer);
    internal_font_number f;
    if (cur_cmd == def_font) {
        f = cur_font();
    } else if (cur_cmd == set_font) {
        f = cur_chr;
    } else if (cur_cmd == def_family) {
        const int32_t m = cur_chr;
        scan_math_fam_int();
        // m is the start of the table for one size, and the family number is the offset into it.
        f = equiv(m + cur_val);
    } else {
        report_back_error("Missing font identifier",
                          {"I was looking for a control sequence whose", "current meaning has been defined by \\font."});
        f = 0;
    }
    cur_val = f;
}

// Scans a parameter number and a font, and leaves in cur_val the index of that parameter in
// font_info. When there is no such parameter, an error is reported and cur_val equals fmem_ptr,
// the first free word, which callers can use as the sign of failure.
void find_font_dimen(bool writing) {
    scan_int();
    const int32_t n = cur_val;
    scan_font_ident();
    const internal_font_number f = cur_val;
    if (n <= 0) {
        cur_val = fmem_ptr;
    } else {
        // font_glue holds the interword glue made from these parameters; dropping it before a
        // change prevents old spacing from being used afterwards.
        if (writing && n <= space_shrink_code && n >= space_code && font_glue[f] != null_pointer) {
            delete_glue_ref(font_glue[f]);
            font_glue[f] = null_pointer;
        }
        if (n > font_params[f]) {
            // Only the font loaded last can gain parameters, because its parameters end where free
            // font memory begins; for an earlier font the added words would not be adjacent.
            if (f < font_ptr) {
                cur_val = fmem_ptr;
            } else {
                // With 7 parameters and n = 9, two zeroed words are added. This happens when
                // reading as well as when writing.
                do {
                    if (fmem_ptr == font_mem_size) overflow("font memory", font_mem_size);
                    font_info[fmem_ptr].b32.s1 = 0;
                    ++fmem_ptr;
                    ++font_params[f];
                } while (n != font_params[f]);
                // The new parameter is the last word added. Being one below fmem_ptr, it is not
                // mistaken for the failure value in the test that follows.
                cur_val = fmem_ptr - 1;
            }
        } else {
            cur_val = n + param_base[f];
        }
    }
    if (cur_val == fmem_ptr) {
        error_here_with_diagnostic("Font ");
        print_esc(hash[font_id_base + f].text);
        print_cstr(" has only ");
        print_int(font_params[f]);
        print_cstr(" fontdimen parameters");
        capture_to_diagnostic(nullptr);
        set_help_lines({"To increase the number of font parameters, you must",
                        "use \\fontdimen immediately after the \\font is loaded."});
        error();
    }
}

}  // namespace qx
