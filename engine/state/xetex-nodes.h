// Node layout in mem: type codes, sizes in words, word offsets of the fields,
// and accessors that read and write those fields in place. The first word of
// every node holds its subtype (quarter at byte 0), its type (quarter at byte 2)
// and its link (right half). A node of three or more words keeps the SyncTeX
// tag and line of its origin in its last word unless its kind uses that word.
#pragma once

#include <cstdint>

#include "xetex-constants.h"
#include "xetex-globals.h"

namespace qx {

// ---- Node types --------------------------------------------------------------
using node_type = uint16_t;
inline constexpr uint16_t hlist_node = 0;
inline constexpr uint16_t vlist_node = 1;
inline constexpr uint16_t rule_node = 2;
inline constexpr uint16_t ins_node = 3;
inline constexpr uint16_t mark_node = 4;
inline constexpr uint16_t adjust_node = 5;
inline constexpr uint16_t ligature_node = 6;
inline constexpr uint16_t disc_node = 7;
inline constexpr uint16_t whatsit_node = 8;
inline constexpr uint16_t math_node = 9;
inline constexpr uint16_t glue_node = 10;
inline constexpr uint16_t kern_node = 11;
inline constexpr uint16_t penalty_node = 12;
inline constexpr uint16_t unset_node = 13;
inline constexpr uint16_t style_node = 14;
inline constexpr uint16_t choice_node = 15;
inline constexpr uint16_t ord_noad = 16;
inline constexpr uint16_t op_noad = 17;
inline constexpr uint16_t bin_noad = 18;
inline constexpr uint16_t rel_noad = 19;
inline constexpr uint16_t open_noad = 20;
inline constexpr uint16_t close_noad = 21;
inline constexpr uint16_t punct_noad = 22;
inline constexpr uint16_t inner_noad = 23;
inline constexpr uint16_t radical_noad = 24;
inline constexpr uint16_t fraction_noad = 25;
inline constexpr uint16_t under_noad = 26;
inline constexpr uint16_t over_noad = 27;
inline constexpr uint16_t accent_noad = 28;
inline constexpr uint16_t vcenter_noad = 29;
inline constexpr uint16_t left_noad = 30;
inline constexpr uint16_t right_noad = 31;
inline constexpr uint16_t margin_kern_node = 40;
inline constexpr uint16_t edge_node = style_node;  // reversed-segment marker, only inside ship-out and display lines

// ---- Sizes in words ----------------------------------------------------------
inline constexpr int32_t box_node_size = 8;
inline constexpr int32_t rule_node_size = 5;
inline constexpr int32_t ins_node_size = 5;
inline constexpr int32_t small_node_size = 2;  // mark, adjust, ligature, disc, most whatsits
inline constexpr int32_t medium_node_size = 3; // math, glue, kern, penalty, style, choice, margin kern, edge
inline constexpr int32_t noad_size = 4;
inline constexpr int32_t radical_noad_size = 5;
inline constexpr int32_t accent_noad_size = 5;
inline constexpr int32_t fraction_noad_size = 6;
inline constexpr int32_t style_node_size = 3;
inline constexpr int32_t edge_node_size = 3;
inline constexpr int32_t margin_kern_node_size = 3;

// ---- Whatsit subtypes and sizes ------------------------------------------------
using whatsit_subtype = uint16_t;
inline constexpr uint16_t open_node = 0;
inline constexpr uint16_t write_node = 1;
inline constexpr uint16_t close_node = 2;
inline constexpr uint16_t special_node = 3;
inline constexpr uint16_t language_node = 4;
inline constexpr uint16_t pdf_save_pos_node = 21;
inline constexpr uint16_t native_word_node = 40;
inline constexpr uint16_t native_word_node_AT = 41;
inline constexpr uint16_t glyph_node = 42;
inline constexpr uint16_t pic_node = 43;
inline constexpr uint16_t pdf_node = 44;
inline constexpr int32_t open_node_size = 3;
inline constexpr int32_t write_node_size = 2;
inline constexpr int32_t glyph_node_size = 5;
inline constexpr int32_t native_node_size = 6;  // words before the text
inline constexpr int32_t pic_node_size = 9;     // words before the path

// Words of a native word node of n UTF-16 units.
constexpr int32_t native_word_size(int32_t n) { return native_node_size + (2 * n + 7) / 8; }
// Words of a picture node whose path has n bytes.
constexpr int32_t pic_node_words(int32_t n) { return pic_node_size + (n + 7) / 8; }
static_assert(native_word_size(0) == 6 && native_word_size(1) == 7 && native_word_size(4) == 7 &&
              native_word_size(5) == 8);
static_assert(pic_node_words(1) == 10 && pic_node_words(8) == 10 && pic_node_words(9) == 11);
// A glyph-information block holds n (x, y) int32 pairs then n uint16 glyph ids.
constexpr int32_t native_glyph_info_size(int32_t n) { return 10 * n; }

// ---- Word offsets ---------------------------------------------------------------
inline constexpr int32_t width_offset = 1;
inline constexpr int32_t depth_offset = 2;
inline constexpr int32_t height_offset = 3;
inline constexpr int32_t shift_offset = 4;   // box shift amount
inline constexpr int32_t list_offset = 5;    // box list pointer, glue order and sign
inline constexpr int32_t glue_offset = 6;    // box glue set ratio
inline constexpr int32_t native_info_offset = 4;   // quarters: glyph count, length/glyph, font, size
inline constexpr int32_t native_glyph_info_offset = 5;
inline constexpr int32_t native_text_offset = 6;

// ---- Common word -----------------------------------------------------------------
inline int32_t& link(int32_t p) { return mem[p].b32.s1; }
inline int32_t& info(int32_t p) { return mem[p].b32.s0; }
inline uint16_t& type(int32_t p) { return mem[p].b16.s1; }
inline uint16_t& subtype(int32_t p) { return mem[p].b16.s0; }
inline bool is_char_node(int32_t p) { return p >= hi_mem_min; }

// Variable-size free blocks (see the allocator).
inline int32_t& node_size(int32_t p) { return mem[p].b32.s0; }
inline int32_t& llink(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& rlink(int32_t p) { return mem[p + 1].b32.s1; }
inline bool is_empty(int32_t p) { return mem[p].b32.s1 == empty_flag; }

// Reference-counted token lists and glue specifications: null_pointer means one reference.
inline int32_t& token_ref_count(int32_t p) { return mem[p].b32.s0; }
inline int32_t& glue_ref_count(int32_t p) { return mem[p].b32.s1; }
inline void add_token_ref(int32_t p) { ++token_ref_count(p); }
inline void add_glue_ref(int32_t p) { ++glue_ref_count(p); }

// Character nodes (one word at or above hi_mem_min).
inline uint16_t& character(int32_t p) { return mem[p].b16.s0; }
inline uint16_t& font(int32_t p) { return mem[p].b16.s1; }

// ---- Dimensions shared by boxes, rules, unsets, inserts, native nodes ------------
inline scaled& width(int32_t p) { return mem[p + width_offset].b32.s1; }
inline scaled& depth(int32_t p) { return mem[p + depth_offset].b32.s1; }
inline scaled& height(int32_t p) { return mem[p + height_offset].b32.s1; }

// ---- Boxes (hlist, vlist, unset: 8 words) -------------------------------------------
inline scaled& shift_amount(int32_t p) { return mem[p + shift_offset].b32.s1; }
inline int32_t& list_ptr(int32_t p) { return mem[p + list_offset].b32.s1; }
inline uint16_t& glue_order(int32_t p) { return mem[p + list_offset].b16.s0; }
inline uint16_t& glue_sign(int32_t p) { return mem[p + list_offset].b16.s1; }
inline double& glue_set(int32_t p) { return mem[p + glue_offset].gr; }
// Hlist subtype of a display line or an equation number: already in visual order.
inline constexpr uint16_t dlist = 2;
// Unset nodes reuse fields of a box.
inline uint16_t& span_count(int32_t p) { return subtype(p); }
inline scaled& glue_stretch(int32_t p) { return mem[p + glue_offset].b32.s1; }
inline scaled& glue_shrink(int32_t p) { return shift_amount(p); }

// ---- Insertions (5 words) -------------------------------------------------------------
inline int32_t& float_cost(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& ins_ptr(int32_t p) { return mem[p + 4].b32.s0; }
inline int32_t& split_top_ptr(int32_t p) { return mem[p + 4].b32.s1; }

// ---- Marks and adjusts (2 words) --------------------------------------------------------
inline int32_t& mark_ptr(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& mark_class(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& adjust_ptr(int32_t p) { return mem[p + 1].b32.s1; }

// ---- Ligatures and discretionaries (2 words) ---------------------------------------------
inline int32_t lig_char(int32_t p) { return p + 1; }
inline int32_t& lig_ptr(int32_t p) { return mem[p + 1].b32.s1; }
inline uint16_t& replace_count(int32_t p) { return subtype(p); }
inline int32_t& pre_break(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& post_break(int32_t p) { return mem[p + 1].b32.s1; }

// ---- Glue nodes (3 words) and glue specifications (4 words) --------------------------------
inline int32_t& glue_ptr(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& leader_ptr(int32_t p) { return mem[p + 1].b32.s1; }
inline uint16_t& stretch_order(int32_t p) { return type(p); }
inline uint16_t& shrink_order(int32_t p) { return subtype(p); }
inline scaled& stretch(int32_t p) { return mem[p + 2].b32.s1; }
inline scaled& shrink(int32_t p) { return mem[p + 3].b32.s1; }
inline constexpr uint16_t cond_math_glue = 98;
inline constexpr uint16_t mu_glue = 99;
inline constexpr uint16_t a_leaders = 100;
inline constexpr uint16_t c_leaders = 101;
inline constexpr uint16_t x_leaders = 102;

// ---- Kerns, penalties, math nodes, margin kerns, edges (3 words) ----------------------------
inline constexpr uint16_t explicit_kern = 1;
inline constexpr uint16_t acc_kern = 2;
inline constexpr uint16_t space_adjustment = 3;
inline constexpr uint16_t mu_kern = 99;  // kern subtype of \mkern
inline int32_t& penalty(int32_t p) { return mem[p + 1].b32.s1; }
inline constexpr uint16_t before = 0;  // math node subtypes
inline constexpr uint16_t after = 1;
inline constexpr uint16_t begin_M_code = 2;
inline constexpr uint16_t end_M_code = 3;
inline constexpr uint16_t L_code = 4;
inline constexpr uint16_t R_code = 8;
inline constexpr uint16_t margin_kern_left = 0;
inline constexpr uint16_t margin_kern_right = 1;
inline scaled& edge_dist(int32_t p) { return depth(p); }

// ---- SyncTeX stamp: the last word of a node of size s ---------------------------------------
inline int32_t& synctex_tag_field(int32_t p, int32_t s) { return mem[p + s - 1].b32.s0; }
inline int32_t& synctex_line_field(int32_t p, int32_t s) { return mem[p + s - 1].b32.s1; }

// ---- Whatsits -----------------------------------------------------------------------------
inline int32_t& write_tokens(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& write_stream(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& open_name(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& open_area(int32_t p) { return mem[p + 2].b32.s0; }
inline int32_t& open_ext(int32_t p) { return mem[p + 2].b32.s1; }
inline int32_t& what_lang(int32_t p) { return mem[p + 1].b32.s1; }
inline uint16_t& what_lhm(int32_t p) { return mem[p + 1].b16.s1; }
inline uint16_t& what_rhm(int32_t p) { return mem[p + 1].b16.s0; }
// Native words (subtypes 40, 41) and glyphs (42).
inline uint16_t& native_glyph_count(int32_t p) { return mem[p + native_info_offset].b16.s0; }
inline uint16_t& native_length(int32_t p) { return mem[p + native_info_offset].b16.s1; }
inline uint16_t& native_glyph(int32_t p) { return mem[p + native_info_offset].b16.s1; }
inline uint16_t& native_font(int32_t p) { return mem[p + native_info_offset].b16.s2; }
inline uint16_t& native_size(int32_t p) { return mem[p + native_info_offset].b16.s3; }
// A native word whatsit (subtype 40 or 41); false for null and character nodes.
inline bool is_native_word(int32_t p) {
    return p != null_pointer && !is_char_node(p) && type(p) == whatsit_node &&
           (subtype(p) == native_word_node || subtype(p) == native_word_node_AT);
}
inline void*& native_glyph_info_ptr(int32_t p) { return mem[p + native_glyph_info_offset].ptr; }
inline UTF16_code* native_text_units(int32_t p) { return reinterpret_cast<UTF16_code*>(&mem[p + native_text_offset]); }
// Pictures (43, 44): page, path length, transform a..f (16.16), box kind, then the path bytes.
inline uint16_t& pic_page(int32_t p) { return mem[p + 4].b16.s0; }
inline uint16_t& pic_path_length(int32_t p) { return mem[p + 4].b16.s1; }
inline int32_t& pic_transform1(int32_t p) { return mem[p + 5].b32.s0; }
inline int32_t& pic_transform2(int32_t p) { return mem[p + 5].b32.s1; }
inline int32_t& pic_transform3(int32_t p) { return mem[p + 6].b32.s0; }
inline int32_t& pic_transform4(int32_t p) { return mem[p + 6].b32.s1; }
inline int32_t& pic_transform5(int32_t p) { return mem[p + 7].b32.s0; }
inline int32_t& pic_transform6(int32_t p) { return mem[p + 7].b32.s1; }
inline uint16_t& pic_pdf_box(int32_t p) { return mem[p + 8].b16.s0; }
inline char* pic_path(int32_t p) { return reinterpret_cast<char*>(&mem[p + pic_node_size]); }

// ---- Noads --------------------------------------------------------------------------------
// A noad field is one word: its right half says what the left half holds (sub_box,
// sub_mlist, or a character form defined with the math lists).
inline int32_t nucleus(int32_t p) { return p + 1; }
inline int32_t supscr(int32_t p) { return p + 2; }
inline int32_t subscr(int32_t p) { return p + 3; }
inline int32_t& math_type(int32_t p) { return mem[p].b32.s1; }
inline constexpr int32_t math_char = 1;  // a family (low byte) and character (plane in the high byte)
inline constexpr int32_t sub_box = 2;
inline constexpr int32_t sub_mlist = 3;
inline constexpr int32_t math_text_char = 4;  // a math_char known to take no italic correction
inline int32_t left_delimiter(int32_t p) { return p + 4; }
inline int32_t right_delimiter(int32_t p) { return p + 5; }
inline int32_t accent_chr(int32_t p) { return p + 4; }
inline int32_t numerator(int32_t p) { return supscr(p); }
inline int32_t denominator(int32_t p) { return subscr(p); }
inline scaled& thickness(int32_t p) { return width(p); }
inline constexpr int32_t default_code = 0x40000000;  // thickness: the font's default rule
inline int32_t& display_mlist(int32_t p) { return mem[p + 1].b32.s0; }
inline int32_t& text_mlist(int32_t p) { return mem[p + 1].b32.s1; }
inline int32_t& script_mlist(int32_t p) { return mem[p + 2].b32.s0; }
inline int32_t& script_script_mlist(int32_t p) { return mem[p + 2].b32.s1; }
inline constexpr uint16_t limits = 1;
inline constexpr uint16_t no_limits = 2;

// ---- Font memory ------------------------------------------------------------------------
// The character information word of character c of TFM font f: width index in the
// quarter at byte 6 (0: no such character), height index × 16 + depth index at byte 4,
// italic index × 4 + tag at byte 2.
inline memory_word& char_info(int32_t f, int32_t c) { return font_info[char_base[f] + c]; }
inline bool char_exists(const memory_word& ci) { return ci.b16.s3 > 0; }
inline uint16_t height_depth(const memory_word& ci) { return ci.b16.s2; }
inline uint16_t char_tag(const memory_word& ci) { return ci.b16.s1 % 4; }
inline scaled char_width(int32_t f, const memory_word& ci) { return font_info[width_base[f] + ci.b16.s3].b32.s1; }
inline scaled char_height(int32_t f, uint16_t hd) { return font_info[height_base[f] + hd / 16].b32.s1; }
inline scaled char_depth(int32_t f, uint16_t hd) { return font_info[depth_base[f] + hd % 16].b32.s1; }
inline scaled char_italic(int32_t f, const memory_word& ci) { return font_info[italic_base[f] + ci.b16.s1 / 4].b32.s1; }
// A step of a TFM font's ligature/kern program, as a memory word or its quarters: skip
// byte, next character, op byte, remainder. A skip byte of stop_flag or more makes the
// step the program's last; an op byte of kern_flag or more makes it a kern.
inline constexpr uint16_t stop_flag = 128;
inline constexpr uint16_t kern_flag = 128;
inline uint16_t skip_byte(const four_quarters& q) { return q.s3; }
inline uint16_t next_char(const four_quarters& q) { return q.s2; }
inline uint16_t op_byte(const four_quarters& q) { return q.s1; }
inline uint16_t rem_byte(const four_quarters& q) { return q.s0; }
inline uint16_t skip_byte(const memory_word& w) { return skip_byte(w.b16); }
inline uint16_t next_char(const memory_word& w) { return next_char(w.b16); }
inline uint16_t op_byte(const memory_word& w) { return op_byte(w.b16); }
inline uint16_t rem_byte(const memory_word& w) { return rem_byte(w.b16); }
// Font parameter k of font f.
inline scaled& param(int32_t k, int32_t f) { return font_info[param_base[f] + k].b32.s1; }
inline constexpr int32_t slant_code = 1;
inline constexpr int32_t space_code = 2;
inline constexpr int32_t space_stretch_code = 3;
inline constexpr int32_t space_shrink_code = 4;
inline constexpr int32_t x_height_code = 5;
inline constexpr int32_t quad_code = 6;
inline constexpr int32_t extra_space_code = 7;
// Native fonts (OpenType/Graphite or AAT) are marked by their area.
inline bool is_native_font(int32_t f) { return font_area[f] == aat_font_flag || font_area[f] == otgr_font_flag; }

// ---- eqtb fields ---------------------------------------------------------------------------
inline uint16_t& eq_level(int32_t p) { return eqtb[p].b16.s0; }
inline uint16_t& eq_type(int32_t p) { return eqtb[p].b16.s1; }
inline int32_t& equiv(int32_t p) { return eqtb[p].b32.s1; }
inline uint16_t& xeq_level(int32_t p) { return _xeq_level_array[p - int_base]; }
inline int32_t& int_par(int32_t n) { return eqtb[int_base + n].b32.s1; }
inline scaled& dimen_par(int32_t n) { return eqtb[dimen_base + n].b32.s1; }
inline int32_t& glue_par(int32_t n) { return eqtb[glue_base + n].b32.s1; }
inline int32_t& toks_par(int32_t n) { return eqtb[output_routine_loc + n].b32.s1; }
inline int32_t& count(int32_t n) { return eqtb[count_base + n].b32.s1; }
inline scaled& dimen(int32_t n) { return eqtb[scaled_base + n].b32.s1; }
inline int32_t& skip(int32_t n) { return eqtb[skip_base + n].b32.s1; }
inline int32_t& mu_skip(int32_t n) { return eqtb[mu_skip_base + n].b32.s1; }
inline int32_t& toks(int32_t n) { return eqtb[toks_base + n].b32.s1; }
inline int32_t& box_reg(int32_t n) { return eqtb[box_base + n].b32.s1; }
inline int32_t& cat_code(int32_t c) { return eqtb[cat_code_base + c].b32.s1; }
inline int32_t& lc_code(int32_t c) { return eqtb[lc_code_base + c].b32.s1; }
inline int32_t& uc_code(int32_t c) { return eqtb[uc_code_base + c].b32.s1; }
inline int32_t& sf_code(int32_t c) { return eqtb[sf_code_base + c].b32.s1; }
inline int32_t& math_code(int32_t c) { return eqtb[math_code_base + c].b32.s1; }
inline int32_t& del_code(int32_t c) { return eqtb[del_code_base + c].b32.s1; }
inline int32_t& cur_font() { return eqtb[cur_font_loc].b32.s1; }
inline int32_t& fam_fnt(int32_t n) { return eqtb[math_font_base + n].b32.s1; }

// ---- Save-stack fields ----------------------------------------------------------------------
inline uint16_t& save_level(int32_t p) { return save_stack[p].b16.s0; }
inline uint16_t& save_type(int32_t p) { return save_stack[p].b16.s1; }
inline int32_t& save_index(int32_t p) { return save_stack[p].b32.s1; }
// The k-th value a group keeps on the save stack below its boundary (negative k)
// or, while the group is being opened, at and above save_ptr.
inline int32_t& saved(int32_t k) { return save_stack[save_ptr + k].b32.s1; }

// ---- Sparse arrays ---------------------------------------------------------------------------
// Index nodes (33 words) and leaves share the first word: the position code in the
// type quarter (root: the kind; index node: its slot in the parent; leaf: kind × 64
// + slot), the child count (index node) or the level (leaf) in the subtype quarter,
// and the parent in the link. Children sit in words 1..32, even slots in the info half.
inline constexpr int32_t index_node_size = 33;
inline constexpr int32_t word_node_size = 3;     // \count and \dimen leaves, and their save entries
inline constexpr int32_t pointer_node_size = 2;  // glue, box and token-list leaves; other save entries
inline constexpr int32_t mark_class_node_size = 4;
inline constexpr uint16_t dimen_val_limit = 0x80;  // position codes below: \count and \dimen
inline constexpr uint16_t mu_val_limit = 0x100;    // below: glue kinds
inline constexpr uint16_t box_val_limit = 0x140;   // below: boxes; above: token lists and mark classes
inline constexpr uint16_t zero_value_code = 0x180;  // save entry of a \count or \dimen that was 0
inline uint16_t& sa_index(int32_t p) { return type(p); }
inline uint16_t& sa_used(int32_t p) { return subtype(p); }
inline uint16_t& sa_lev(int32_t p) { return subtype(p); }
inline int32_t& sa_ref(int32_t p) { return info(p + 1); }
inline int32_t& sa_ptr(int32_t p) { return link(p + 1); }
inline int32_t& sa_num(int32_t p) { return sa_ptr(p); }
inline int32_t& sa_int(int32_t p) { return mem[p + 2].b32.s1; }
inline int32_t& sa_loc(int32_t p) { return sa_ref(p); }  // the element a save entry belongs to
inline void add_sa_ref(int32_t p) { ++sa_ref(p); }
// Child s of index node q.
inline int32_t& sa_child(int32_t q, int32_t s) {
    return (s & 1) ? mem[q + 1 + s / 2].b32.s1 : mem[q + 1 + s / 2].b32.s0;
}

// ---- Page insertion records ---------------------------------------------------------------
// One 4-word record for each insertion class on the current page, in a circular list
// from page_ins_head ordered by class; the class is the subtype, the kind the type.
inline constexpr int32_t page_ins_node_size = 4;
inline constexpr uint16_t inserting = 0;  // the class goes into its box whole so far
inline constexpr uint16_t split_up = 1;   // the class will be split at broken_ptr
inline int32_t& broken_ins(int32_t r) { return mem[r + 1].b32.s0; }
inline int32_t& broken_ptr(int32_t r) { return mem[r + 1].b32.s1; }
inline int32_t& best_ins_ptr(int32_t r) { return mem[r + 2].b32.s0; }
inline int32_t& last_ins_ptr(int32_t r) { return mem[r + 2].b32.s1; }

// Mark-class records (leaves of the sparse array of kind 7): five marks in words 1..3,
// indexed like cur_mark (top, first, bot, split first, split bot).
inline int32_t& sa_mark(int32_t q, int32_t t) {
    return (t & 1) ? mem[q + 1 + t / 2].b32.s1 : mem[q + 1 + t / 2].b32.s0;
}

// ---- The current list ----------------------------------------------------------------------
inline int32_t& prev_depth() { return cur_list.aux.b32.s1; }
inline int32_t& space_factor() { return cur_list.aux.b32.s0; }
inline int32_t& clang() { return cur_list.aux.b32.s1; }
inline int32_t& incompleat_noad() { return cur_list.aux.b32.s1; }
// Appends node p (one node) to the current list.
inline void tail_append(int32_t p) {
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

}  // namespace qx
