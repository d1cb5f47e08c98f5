// Numbering shared by the whole engine: special values, fixed sizes, the fixed
// locations of mem, the regions and parameters of eqtb, token packing, modes,
// group codes, save types, token-list types, selectors and interaction levels.
// Every region start is a sum of the sizes before it, checked against the
// published positions, so a change in one size cannot silently move the others.
#pragma once

#include <cstdint>

#include "xetex-core.h"

namespace qx {

// ---- Special values ----------------------------------------------------------
inline constexpr int32_t null_pointer = static_cast<int32_t>(0xF0000001u);  // min_halfword
// -268435455 as a signed number. A null link is therefore negative, and 0 remains a real location:
// it is zero_glue.
inline constexpr int32_t min_halfword = null_pointer;
inline constexpr int32_t max_halfword = 0x3FFFFFFF;
// As the largest halfword it lies far above mem_top, so it cannot be a real link.
inline constexpr int32_t empty_flag = max_halfword;  // link of a free variable-size block
// One less than -max_dimen, so no legal dimension equals it. It says that a rule takes this
// measure from the box around it.
inline constexpr int32_t null_flag = -0x40000000;    // running rule dimension
// -1000 * 65536, that is -1000pt. Stored as the previous depth, it keeps interline glue from being
// inserted.
inline constexpr int32_t ignore_depth = -65536000;
// Dimensions are fixed-point numbers with 16 fraction bits: 1pt is 65536.
inline constexpr int32_t unity = 0x10000;
// One scaled point less than 16384pt. The sum of two such values still fits in 32 bits.
inline constexpr int32_t max_dimen = 0x3FFFFFFF;
inline constexpr int32_t infinity = 0x7FFFFFFF;
inline constexpr int32_t inf_bad = 10000;
inline constexpr int32_t inf_penalty = 10000;
// A penalty this low or lower forces a break, as inf_penalty or more forbids one.
inline constexpr int32_t eject_penalty = -10000;
// Larger than any badness or penalty, so it serves as the start value when looking for a minimum.
inline constexpr int32_t awful_bad = 0x3FFFFFFF;
inline constexpr int32_t min_quarterword = 0;
inline constexpr int32_t max_quarterword = 0xFFFF;
// Tokens from here up are control sequences. The largest character token, 15 * 0x200000 + 0x10FFFF
// = 0x1F0FFFF, is smaller, so one comparison separates the two kinds.
inline constexpr int32_t cs_token_flag = 0x1FFFFFF;
inline constexpr int32_t too_big_char = 0x10000;
// The first value that does not fit in 16 bits, so no 16-bit character or glyph number can equal
// it.
inline constexpr int32_t non_char = too_big_char;
// Sizes each per-character region of eqtb, five code tables among them, so every change here moves
// almost all later positions.
inline constexpr int32_t number_usvs = 0x110000;   // code points 0 .. 0x10FFFF
inline constexpr int32_t biggest_usv = 0x10FFFF;
// One past the last code point. Modifiers such as relax_code start here to stay clear of
// characters.
inline constexpr int32_t too_big_usv = 0x110000;
inline constexpr int32_t number_math_families = 256;
// Registers 0..255 have eqtb positions. Higher numbers, up to max_register_number, are looked up
// in sparse arrays.
inline constexpr int32_t number_regs = 256;        // registers kept in eqtb; the rest are sparse
inline constexpr int32_t max_register_number = 32767;  // start value of max_reg_num
inline constexpr int32_t level_zero = 0;
inline constexpr int32_t level_one = 1;
// Levels are stored in a quarterword, so nesting deeper than 65535 could not be recorded.
inline constexpr int32_t max_save_level = max_quarterword;  // grouping levels
// 0.4 * 65536 = 26214.4, with the fraction dropped.
inline constexpr int32_t default_rule = 26214;  // 0.4pt: width of \vrule, height of \hrule
// The 21 character bits all set, as in math_char_mask. It exceeds 0x10FFFF, so no character has
// this value.
inline constexpr int32_t active_math_char = 0x1FFFFF;  // math code that makes a character active in math
// Index 1 in str_start, since pool strings are numbered from first_pool_string.
inline constexpr int32_t empty_string = 65537;  // the pool's empty string
// Smaller numbers stand for single characters and take no pool space. Code that indexes str_start
// has to subtract this value first, as gettexstring does.
inline constexpr int32_t first_pool_string = 65536;
// Both flags are below first_pool_string, so an area that is a real pool string cannot be mistaken
// for one.
inline constexpr int32_t otgr_font_flag = 0xFFFE;  // font_area of a native OpenType/Graphite font
inline constexpr int32_t aat_font_flag = 0xFFFF;   // font_area of an AAT font

// ---- Fixed sizes (checked in the format header or shaping the tables) --------
inline constexpr int32_t mem_bot = 0;
// The fixed locations at the top are counted down from here, and their assertions hold literal
// numbers that have to change with it.
inline constexpr int32_t mem_top = 4999999;
inline constexpr int32_t mem_max = mem_top;
inline constexpr int32_t hash_size = 15000;
// Hash values are remainders modulo this prime, so chains start in the first 8501 places of the
// table and the other places take collisions.
inline constexpr int32_t hash_prime = 8501;
inline constexpr int32_t prim_size = 2100;
// Plays the part of hash_prime for the table of primitives and must likewise stay below its table
// size, 2100.
inline constexpr int32_t prim_prime = 1777;
inline constexpr int32_t hyph_prime = 607;
inline constexpr int32_t trie_op_size = 35111;
// Shapes eqtb itself, which holds 9001 font identifiers for fonts 0..9000; a run-time limit can be
// lower but not higher.
inline constexpr int32_t max_font_max = 9000;    // largest font number eqtb has identifiers for

// Start values of the run-time capacities (the variables are in xetex-globals.h;
// a format load may raise some of them).
inline constexpr int32_t default_hash_extra = 600000;
// A starting value, not an array bound fixed at compile time; code should use the run-time
// variable.
inline constexpr int32_t default_hyph_size = 8191;
inline constexpr int32_t default_trie_size = 1000000;
// Counted in 16-bit units, not bytes, so a character above 0xFFFF takes two.
inline constexpr int32_t default_pool_size = 6250000;
inline constexpr int32_t default_string_vacancies = 90000;
inline constexpr int32_t default_pool_free = 47500;
inline constexpr int32_t default_max_strings = 565536;
inline constexpr int32_t default_strings_free = 100;
inline constexpr int32_t default_font_mem_size = 8000000;
inline constexpr int32_t default_font_max = 9000;
inline constexpr int32_t default_buf_size = 200000;
inline constexpr int32_t default_nest_size = 500;
inline constexpr int32_t default_max_in_open = 15;
inline constexpr int32_t default_param_size = 10000;
inline constexpr int32_t default_save_size = 80000;
inline constexpr int32_t default_stack_size = 5000;
inline constexpr int32_t default_expand_depth = 10000;
inline constexpr int32_t default_max_print_line = 79;
inline constexpr int32_t default_error_line = 79;
// Limits the first part of a split context line and has to stay well below default_error_line.
inline constexpr int32_t default_half_error_line = 50;
// Every font number needs an identifier position in eqtb, so the capacity may not outgrow that
// region.
static_assert(default_font_max <= max_font_max);

// ---- Fixed locations in mem --------------------------------------------------
// Static glue specifications at the bottom (4 words each).
inline constexpr int32_t glue_spec_size = 4;
// Sits at location 0, a valid address, which is why the null pointer has to be a different number.
inline constexpr int32_t zero_glue = mem_bot;
// Each specification begins four words after the one before: 0, 4, 8, 12, 16.
inline constexpr int32_t fil_glue = zero_glue + glue_spec_size;
inline constexpr int32_t fill_glue = fil_glue + glue_spec_size;
inline constexpr int32_t ss_glue = fill_glue + glue_spec_size;
inline constexpr int32_t fil_neg_glue = ss_glue + glue_spec_size;
// The last word of the last specification, 16 + 4 - 1 = 19; ordinary allocation begins above it.
inline constexpr int32_t lo_mem_stat_max = fil_neg_glue + glue_spec_size - 1;
static_assert(fil_glue == 4 && fill_glue == 8 && ss_glue == 12 && fil_neg_glue == 16);
static_assert(lo_mem_stat_max == 19);
inline constexpr int32_t initex_rover = lo_mem_stat_max + 1;       // first free block in INITEX
inline constexpr int32_t initex_rover_size = 1000;
// 20 + 1000 = 1020, the end of the first free block and so of the low memory in use at the start.
inline constexpr int32_t initex_lo_mem_max = initex_rover + initex_rover_size;
static_assert(initex_rover == 20 && initex_lo_mem_max == 1020);

// One-word locations at the top.
inline constexpr int32_t page_ins_head = mem_top;
// The list heads are counted downward. Each is a permanent node whose link holds the list, so code
// can append behind it without a special case for the empty list.
inline constexpr int32_t contrib_head = mem_top - 1;
inline constexpr int32_t page_head = mem_top - 2;
inline constexpr int32_t temp_head = mem_top - 3;
inline constexpr int32_t hold_head = mem_top - 4;
inline constexpr int32_t adjust_head = mem_top - 5;
// Takes two words, so mem_top - 6 must not be given to anything else.
inline constexpr int32_t active = mem_top - 7;  // two words: mem_top - 7 and mem_top - 6
inline constexpr int32_t align_head = mem_top - 8;
inline constexpr int32_t end_span = mem_top - 9;
inline constexpr int32_t omit_template = mem_top - 10;
inline constexpr int32_t null_list = mem_top - 11;
inline constexpr int32_t lig_trick = mem_top - 12;
// Shares its word with lig_trick on purpose: nothing stored under one name may be expected to
// survive use of the other.
inline constexpr int32_t garbage = mem_top - 12;
inline constexpr int32_t backup_head = mem_top - 13;
inline constexpr int32_t pre_adjust_head = mem_top - 14;
// Same location as pre_adjust_head. A new fixed location would have to lower this bound and raise
// hi_mem_stat_usage.
inline constexpr int32_t hi_mem_stat_min = mem_top - 14;
inline constexpr int32_t hi_mem_stat_usage = 15;  // dyn_used after INITEX
static_assert(page_ins_head == 4999999 && contrib_head == 4999998 && page_head == 4999997 &&
              temp_head == 4999996 && hold_head == 4999995 && adjust_head == 4999994 &&
              active == 4999992 && align_head == 4999991 && end_span == 4999990 &&
              omit_template == 4999989 && null_list == 4999988 && lig_trick == 4999987 &&
              backup_head == 4999986 && pre_adjust_head == 4999985 && hi_mem_stat_min == 4999985);
// Counts both ends: 4999999 - 4999985 + 1 = 15 words.
static_assert(mem_top - hi_mem_stat_min + 1 == hi_mem_stat_usage);

// ---- Regions of eqtb ---------------------------------------------------------
inline constexpr int32_t active_base = 1;
// The entry of an active character is active_base plus its code, and a one-character control
// sequence is found the same way from here: \A is at 1114113 + 65 = 1114178.
inline constexpr int32_t single_base = active_base + number_usvs;
// The single entry for \csname\endcsname, the control sequence with an empty name.
inline constexpr int32_t null_cs = single_base + number_usvs;
// From here on names need a hash lookup, while the regions before are reached by adding a
// character code.
inline constexpr int32_t hash_base = null_cs + 1;
inline constexpr int32_t frozen_control_sequence = hash_base + hash_size;
// Shares the first frozen position. Frozen entries lie outside the hash table, so users cannot
// redefine them by name.
inline constexpr int32_t frozen_protection = frozen_control_sequence;
// The engine inserts these itself when recovering from errors or ending templates, and so relies
// on their meanings never changing.
inline constexpr int32_t frozen_cr = frozen_control_sequence + 1;
inline constexpr int32_t frozen_end_group = frozen_control_sequence + 2;
inline constexpr int32_t frozen_right = frozen_control_sequence + 3;
inline constexpr int32_t frozen_fi = frozen_control_sequence + 4;
inline constexpr int32_t frozen_end_template = frozen_control_sequence + 5;
inline constexpr int32_t frozen_endv = frozen_control_sequence + 6;
inline constexpr int32_t frozen_relax = frozen_control_sequence + 7;
inline constexpr int32_t end_write = frozen_control_sequence + 8;
inline constexpr int32_t frozen_dont_expand = frozen_control_sequence + 9;
inline constexpr int32_t frozen_special = frozen_control_sequence + 10;
inline constexpr int32_t frozen_primitive = frozen_control_sequence + 11;
// Has to be raised when a frozen entry is added, or the new one would overlap the primitive table.
inline constexpr int32_t frozen_count = 12;
inline constexpr int32_t prim_eqtb_base = frozen_control_sequence + frozen_count;
// Font 0, the null font, has the first identifier position; font f is at font_id_base + f.
inline constexpr int32_t frozen_null_font = prim_eqtb_base + prim_size;
inline constexpr int32_t font_id_base = frozen_null_font;
// 2245338 + 9000 + 1 = 2254339, directly after the last font identifier. Names that are not found
// lead to this entry.
inline constexpr int32_t undefined_control_sequence = frozen_null_font + max_font_max + 1;
inline constexpr int32_t eqtb_hash_end = undefined_control_sequence;  // last control-sequence position of the fixed table

inline constexpr int32_t glue_pars = 19;
// The positions from here on hold parameters, registers and code tables, and no control sequences.
inline constexpr int32_t glue_base = undefined_control_sequence + 1;
inline constexpr int32_t skip_base = glue_base + glue_pars;
inline constexpr int32_t mu_skip_base = skip_base + number_regs;
// Between here and cat_code_base lie mostly references: shapes, token lists, boxes and fonts.
inline constexpr int32_t local_base = mu_skip_base + number_regs;
inline constexpr int32_t par_shape_loc = local_base;
inline constexpr int32_t output_routine_loc = local_base + 1;
inline constexpr int32_t toks_pars = 12;
// Counted from output_routine_loc and not from local_base, because the paragraph shape takes one
// position before the token parameters.
inline constexpr int32_t toks_base = output_routine_loc + toks_pars;
inline constexpr int32_t etex_pen_base = toks_base + number_regs;
inline constexpr int32_t etex_pens = 4;
// Box register 255 is at 2255144 + 255 = 2255399, just before cur_font_loc.
inline constexpr int32_t box_base = etex_pen_base + etex_pens;
inline constexpr int32_t cur_font_loc = box_base + number_regs;
inline constexpr int32_t math_font_base = cur_font_loc + 1;
// The math fonts before it take 3 * 256 = 768 positions. The category of A is at 2256169 + 65 =
// 2256234.
inline constexpr int32_t cat_code_base = math_font_base + 3 * number_math_families;
inline constexpr int32_t lc_code_base = cat_code_base + number_usvs;
inline constexpr int32_t uc_code_base = lc_code_base + number_usvs;
// An entry packs two values: the space factor in the low 16 bits and the character class above
// them.
inline constexpr int32_t sf_code_base = uc_code_base + number_usvs;
inline constexpr int32_t math_code_base = sf_code_base + number_usvs;
inline constexpr int32_t int_base = math_code_base + number_usvs;
// Has a twin, int_par_count, at the end of the list of codes; an assertion compares the two.
inline constexpr int32_t int_pars = 83;
inline constexpr int32_t count_base = int_base + int_pars;
inline constexpr int32_t del_code_base = count_base + number_regs;
// Positions from here on hold dimensions, the ones before it back to int_base integers.
inline constexpr int32_t dimen_base = del_code_base + number_usvs;
inline constexpr int32_t dimen_pars = 23;
inline constexpr int32_t scaled_base = dimen_base + dimen_pars;
// The last valid position, not a count, hence the -1: 8941203 + 256 - 1 = 8941458.
inline constexpr int32_t eqtb_size = scaled_base + number_regs - 1;

static_assert(active_base == 1);
// The literals below repeat the sums above on purpose. When a size changes, the first assertion to
// fail shows the first region that moved.
static_assert(single_base == 1114113);
static_assert(null_cs == 2228225);
static_assert(hash_base == 2228226);
static_assert(frozen_control_sequence == 2243226);
static_assert(frozen_cr == 2243227 && frozen_end_group == 2243228 && frozen_right == 2243229 &&
              frozen_fi == 2243230 && frozen_end_template == 2243231 && frozen_endv == 2243232 &&
              frozen_relax == 2243233 && end_write == 2243234 && frozen_dont_expand == 2243235 &&
              frozen_special == 2243236 && frozen_primitive == 2243237);
static_assert(prim_eqtb_base == 2243238);
static_assert(frozen_null_font == 2245338 && font_id_base == 2245338);
static_assert(undefined_control_sequence == 2254339);
static_assert(glue_base == 2254340);
static_assert(skip_base == 2254359);
static_assert(mu_skip_base == 2254615);
static_assert(local_base == 2254871 && par_shape_loc == 2254871);
static_assert(output_routine_loc == 2254872);
static_assert(toks_base == 2254884);
static_assert(etex_pen_base == 2255140);
static_assert(box_base == 2255144);
static_assert(cur_font_loc == 2255400);
static_assert(math_font_base == 2255401);
static_assert(cat_code_base == 2256169);
static_assert(lc_code_base == 3370281);
static_assert(uc_code_base == 4484393);
static_assert(sf_code_base == 5598505);
static_assert(math_code_base == 6712617);
static_assert(int_base == 7826729);
static_assert(count_base == 7826812);
static_assert(del_code_base == 7827068);
static_assert(dimen_base == 8941180);
static_assert(scaled_base == 8941203);
static_assert(eqtb_size == 8941458);
// Extra hash entries are appended after the fixed table, so the top moves with the capacity while
// the regions keep their places.
static_assert(eqtb_size + default_hash_extra == 9541458);  // eqtb_top with the start capacity
static_assert(cs_token_flag + frozen_end_template == 0x1FFFFFF + 2243231);  // info of omit_template

// e-TeX penalty arrays.
inline constexpr int32_t inter_line_penalties_loc = etex_pen_base;
// These four positions hold arrays that replace the single penalty parameters of similar name;
// they belong to the token and box part of eqtb, not to the integers.
inline constexpr int32_t club_penalties_loc = etex_pen_base + 1;
inline constexpr int32_t widow_penalties_loc = etex_pen_base + 2;
inline constexpr int32_t display_widow_penalties_loc = etex_pen_base + 3;

// Math font sizes (offsets into math_font_base).
inline constexpr int32_t text_size = 0;
// Added to the family number: family 2 in script size is at 2255401 + 256 + 2 = 2255659.
inline constexpr int32_t script_size = number_math_families;
inline constexpr int32_t script_script_size = 2 * number_math_families;

// ---- Parameters --------------------------------------------------------------
// Integer parameters: eqtb[int_base + n].
using int_par_code = int32_t;
// The code is an offset, not a position: \escapechar, 45, is at 7826729 + 45 = 7826774. The order
// is part of the layout a format file depends on.
inline constexpr int32_t pretolerance_code = 0;
inline constexpr int32_t tolerance_code = 1;
inline constexpr int32_t line_penalty_code = 2;
inline constexpr int32_t hyphen_penalty_code = 3;
inline constexpr int32_t ex_hyphen_penalty_code = 4;
inline constexpr int32_t club_penalty_code = 5;
inline constexpr int32_t widow_penalty_code = 6;
inline constexpr int32_t display_widow_penalty_code = 7;
inline constexpr int32_t broken_penalty_code = 8;
inline constexpr int32_t bin_op_penalty_code = 9;
inline constexpr int32_t rel_penalty_code = 10;
inline constexpr int32_t pre_display_penalty_code = 11;
inline constexpr int32_t post_display_penalty_code = 12;
inline constexpr int32_t inter_line_penalty_code = 13;
inline constexpr int32_t double_hyphen_demerits_code = 14;
inline constexpr int32_t final_hyphen_demerits_code = 15;
inline constexpr int32_t adj_demerits_code = 16;
// Scaled by 1000, so 1000 means no magnification.
inline constexpr int32_t mag_code = 17;
inline constexpr int32_t delimiter_factor_code = 18;
inline constexpr int32_t looseness_code = 19;
// Minutes since midnight, followed by day, month and year in the order in which get_date_and_time
// delivers them.
inline constexpr int32_t time_code = 20;
inline constexpr int32_t day_code = 21;
inline constexpr int32_t month_code = 22;
inline constexpr int32_t year_code = 23;
inline constexpr int32_t show_box_breadth_code = 24;
inline constexpr int32_t show_box_depth_code = 25;
inline constexpr int32_t hbadness_code = 26;
inline constexpr int32_t vbadness_code = 27;
inline constexpr int32_t pausing_code = 28;
inline constexpr int32_t tracing_online_code = 29;
inline constexpr int32_t tracing_macros_code = 30;
inline constexpr int32_t tracing_stats_code = 31;
inline constexpr int32_t tracing_paragraphs_code = 32;
inline constexpr int32_t tracing_pages_code = 33;
inline constexpr int32_t tracing_output_code = 34;
inline constexpr int32_t tracing_lost_chars_code = 35;
inline constexpr int32_t tracing_commands_code = 36;
inline constexpr int32_t tracing_restores_code = 37;
inline constexpr int32_t uc_hyph_code = 38;
inline constexpr int32_t output_penalty_code = 39;
inline constexpr int32_t max_dead_cycles_code = 40;
inline constexpr int32_t hang_after_code = 41;
inline constexpr int32_t floating_penalty_code = 42;
inline constexpr int32_t global_defs_code = 43;
inline constexpr int32_t cur_fam_code = 44;
// A value outside the character range means that no escape character is printed before control
// sequence names.
inline constexpr int32_t escape_char_code = 45;
inline constexpr int32_t default_hyphen_char_code = 46;
inline constexpr int32_t default_skew_char_code = 47;
// A negative or too large value means that nothing is appended to input lines.
inline constexpr int32_t end_line_char_code = 48;
inline constexpr int32_t new_line_char_code = 49;
inline constexpr int32_t language_code = 50;
inline constexpr int32_t left_hyphen_min_code = 51;
inline constexpr int32_t right_hyphen_min_code = 52;
inline constexpr int32_t holding_inserts_code = 53;
inline constexpr int32_t error_context_lines_code = 54;
// Last of the codes that precede the e-TeX group, which runs from tracing_assigns_code to
// saving_hyph_codes_code.
inline constexpr int32_t tracing_stack_levels_code = 55;
inline constexpr int32_t tracing_assigns_code = 56;
inline constexpr int32_t tracing_groups_code = 57;
inline constexpr int32_t tracing_ifs_code = 58;
inline constexpr int32_t tracing_scan_tokens_code = 59;
inline constexpr int32_t tracing_nesting_code = 60;
inline constexpr int32_t pre_display_direction_code = 61;
inline constexpr int32_t last_line_fit_code = 62;
inline constexpr int32_t saving_vdiscards_code = 63;
inline constexpr int32_t saving_hyph_codes_code = 64;
inline constexpr int32_t suppress_fontnotfound_error_code = 65;
inline constexpr int32_t xetex_linebreak_locale_code = 66;
inline constexpr int32_t xetex_linebreak_penalty_code = 67;
inline constexpr int32_t xetex_protrude_chars_code = 68;
// A switch that has to be positive before the direction markers are accepted.
inline constexpr int32_t texxet_code = 69;
inline constexpr int32_t xetex_dash_break_code = 70;
inline constexpr int32_t xetex_upwards_code = 71;
inline constexpr int32_t xetex_use_glyph_metrics_code = 72;
inline constexpr int32_t xetex_inter_char_tokens_code = 73;
inline constexpr int32_t xetex_input_normalization_code = 74;
inline constexpr int32_t xetex_default_input_mode_code = 75;
inline constexpr int32_t xetex_default_input_encoding_code = 76;
inline constexpr int32_t xetex_tracing_fonts_code = 77;
inline constexpr int32_t xetex_interword_space_shaping_code = 78;
inline constexpr int32_t xetex_generate_actual_text_code = 79;
inline constexpr int32_t xetex_hyphenatable_length_code = 80;
inline constexpr int32_t synctex_code = 81;
// The last integer parameter, at 7826729 + 82 = 7826811, directly before \count0.
inline constexpr int32_t pdfoutput_code = 82;
inline constexpr int32_t int_par_count = 83;
// Adding a code without widening the region would put the new parameter on top of \count0; this
// comparison prevents it.
static_assert(int_par_count == int_pars);
static_assert(mag_code == 17 && escape_char_code == 45 && end_line_char_code == 48 &&
              tracing_stack_levels_code == 55 && suppress_fontnotfound_error_code == 65 &&
              xetex_linebreak_locale_code == 66 && texxet_code == 69 &&
              xetex_default_input_mode_code == 75 && xetex_default_input_encoding_code == 76 &&
              xetex_hyphenatable_length_code == 80 && synctex_code == 81 && pdfoutput_code == 82);

// Dimension parameters: eqtb[dimen_base + n].
using dimen_par_code = int32_t;
// Offset from dimen_base: \hsize, code 3, is at 8941180 + 3 = 8941183.
inline constexpr int32_t par_indent_code = 0;
inline constexpr int32_t math_surround_code = 1;
inline constexpr int32_t line_skip_limit_code = 2;
inline constexpr int32_t hsize_code = 3;
inline constexpr int32_t vsize_code = 4;
inline constexpr int32_t max_depth_code = 5;
inline constexpr int32_t split_max_depth_code = 6;
inline constexpr int32_t box_max_depth_code = 7;
inline constexpr int32_t hfuzz_code = 8;
inline constexpr int32_t vfuzz_code = 9;
inline constexpr int32_t delimiter_shortfall_code = 10;
inline constexpr int32_t null_delimiter_space_code = 11;
inline constexpr int32_t script_space_code = 12;
// This and the next two are set by the engine when a display starts, so values assigned earlier
// are replaced.
inline constexpr int32_t pre_display_size_code = 13;
inline constexpr int32_t display_width_code = 14;
inline constexpr int32_t display_indent_code = 15;
inline constexpr int32_t overfull_rule_code = 16;
inline constexpr int32_t hang_indent_code = 17;
inline constexpr int32_t h_offset_code = 18;
inline constexpr int32_t v_offset_code = 19;
inline constexpr int32_t emergency_stretch_code = 20;
inline constexpr int32_t pdf_page_width_code = 21;
inline constexpr int32_t pdf_page_height_code = 22;
inline constexpr int32_t dimen_par_count = 23;
// Keeps the last parameter, at 8941202, directly before \dimen0.
static_assert(dimen_par_count == dimen_pars && pdf_page_height_code == 22);

// Glue parameters: eqtb[glue_base + n]; a glue node made from parameter n has subtype n + 1.
using glue_par_code = int32_t;
// The subtype shift by one leaves 0 for ordinary glue, so glue from this parameter has subtype 1.
inline constexpr int32_t line_skip_code = 0;
inline constexpr int32_t baseline_skip_code = 1;
inline constexpr int32_t par_skip_code = 2;
inline constexpr int32_t above_display_skip_code = 3;
inline constexpr int32_t below_display_skip_code = 4;
// The short forms lie 2 above the normal ones, 3 to 5 and 4 to 6.
inline constexpr int32_t above_display_short_skip_code = 5;
inline constexpr int32_t below_display_short_skip_code = 6;
inline constexpr int32_t left_skip_code = 7;
inline constexpr int32_t right_skip_code = 8;
inline constexpr int32_t top_skip_code = 9;
inline constexpr int32_t split_top_skip_code = 10;
inline constexpr int32_t tab_skip_code = 11;
inline constexpr int32_t space_skip_code = 12;
inline constexpr int32_t xspace_skip_code = 13;
inline constexpr int32_t par_fill_skip_code = 14;
inline constexpr int32_t xetex_linebreak_skip_code = 15;
// The last three parameters are measured in math units, unlike those before them.
inline constexpr int32_t thin_mu_skip_code = 16;
inline constexpr int32_t med_mu_skip_code = 17;
inline constexpr int32_t thick_mu_skip_code = 18;
inline constexpr int32_t glue_par_count = 19;
static_assert(glue_par_count == glue_pars && thin_mu_skip_code == 16);

// Token-list parameters: eqtb[output_routine_loc + n].
using toks_par_code = int32_t;
// Token-list types are these codes plus 7 for the lists from output_routine_code to every_cr_code:
// 0 gives output_text and 7 gives every_cr_text.
inline constexpr int32_t output_routine_code = 0;
inline constexpr int32_t every_par_code = 1;
inline constexpr int32_t every_math_code = 2;
inline constexpr int32_t every_display_code = 3;
inline constexpr int32_t every_hbox_code = 4;
inline constexpr int32_t every_vbox_code = 5;
inline constexpr int32_t every_job_code = 6;
inline constexpr int32_t every_cr_code = 7;
// Shown as help and not read as input, so it has no token type; 8 + 7 is mark_text instead.
inline constexpr int32_t err_help_code = 8;
inline constexpr int32_t every_eof_code = 9;
inline constexpr int32_t xetex_inter_char_code = 10;
// Does not follow the + 7 rule: 11 + 7 = 18 is write_text, and this list has type 19.
inline constexpr int32_t tectonic_coda_code = 11;
inline constexpr int32_t toks_par_count = 12;
static_assert(toks_par_count == toks_pars);
// Positions are formed once here so that callers need not add offsets: 2254872 + 1 = 2254873.
inline constexpr int32_t every_par_loc = output_routine_loc + every_par_code;
inline constexpr int32_t every_math_loc = output_routine_loc + every_math_code;
inline constexpr int32_t every_display_loc = output_routine_loc + every_display_code;
inline constexpr int32_t every_hbox_loc = output_routine_loc + every_hbox_code;
inline constexpr int32_t every_vbox_loc = output_routine_loc + every_vbox_code;
inline constexpr int32_t every_job_loc = output_routine_loc + every_job_code;
inline constexpr int32_t every_cr_loc = output_routine_loc + every_cr_code;
inline constexpr int32_t err_help_loc = output_routine_loc + err_help_code;
inline constexpr int32_t every_eof_loc = output_routine_loc + every_eof_code;
inline constexpr int32_t xetex_inter_char_loc = output_routine_loc + xetex_inter_char_code;
inline constexpr int32_t tectonic_coda_loc = output_routine_loc + tectonic_coda_code;
// Shows that the last parameter touches the registers, with neither a gap nor an overlap.
static_assert(tectonic_coda_loc + 1 == toks_base);

// ---- Character codes, categories and math codes ------------------------------
using category_code = int32_t;
// The categories are named apart from the command codes, and xetex-commands.h asserts that the
// numbers agree; a token can therefore store the category as its command.
inline constexpr int32_t escape = 0;
inline constexpr int32_t left_brace_cat = 1;
inline constexpr int32_t right_brace_cat = 2;
inline constexpr int32_t math_shift_cat = 3;
inline constexpr int32_t tab_mark_cat = 4;
inline constexpr int32_t car_ret_cat = 5;
inline constexpr int32_t mac_param_cat = 6;
inline constexpr int32_t sup_mark_cat = 7;
inline constexpr int32_t sub_mark_cat = 8;
inline constexpr int32_t ignore = 9;
inline constexpr int32_t spacer_cat = 10;
inline constexpr int32_t letter_cat = 11;
inline constexpr int32_t other_char_cat = 12;
// Characters of this category are looked up at active_base plus their code and do not become
// character tokens.
inline constexpr int32_t active_char = 13;
inline constexpr int32_t comment = 14;
inline constexpr int32_t invalid_char = 15;
// The character takes bits 0..20 and the class bits 21..23. Class 2, family 1 and character 0x2B
// give 0x400000 + 0x1000000 + 0x2B = 0x140002B.
inline constexpr int32_t math_class_shift = 0x200000;    // class × 0x200000
// Eight bits remain from here up, which matches the 256 families.
inline constexpr int32_t math_fam_shift = 0x1000000;     // family × 0x1000000
inline constexpr int32_t math_char_mask = 0x1FFFFF;
// Characters of this class take the current family when \fam is in range, and otherwise the family
// stored in the code.
inline constexpr int32_t var_fam_class = 7;
// A class of 1 with a space factor of 1000 is stored as 65536 + 1000 = 66536; each half has to be
// kept when the other is set.
inline constexpr int32_t char_class_shift = 0x10000;     // \XeTeXcharclass in the upper half of \sfcode
// Regular classes are 0..4095, so this first number beyond them can mark characters that take no
// part.
inline constexpr int32_t char_class_limit = 4096;         // "ignored" class
inline constexpr int32_t char_class_boundary = 4095;
inline constexpr int32_t inter_char_sa_kind = 6;          // sparse kind of \XeTeXinterchartoks

// ---- Tokens ------------------------------------------------------------------
inline constexpr int32_t cmd_shift = 0x200000;  // a character token is cmd × 0x200000 + code point
inline constexpr int32_t left_brace_token = 0x200000;
// Exclusive upper bound: a token is a left brace if it is at least left_brace_token and below
// this, whatever its character.
inline constexpr int32_t left_brace_limit = 0x400000;
inline constexpr int32_t right_brace_token = 0x400000;
// Equal to math_shift_token, the start of the next command.
inline constexpr int32_t right_brace_limit = 0x600000;
inline constexpr int32_t math_shift_token = 0x600000;
inline constexpr int32_t tab_token = 0x800000;
// The low bits hold a parameter number, so #2 in a macro body is 0xA00002.
inline constexpr int32_t out_param_token = 0xA00000;  // + parameter number
// Spaces are normalised to code 32, 10 * 0x200000 + 0x20, so an equality test is enough to find
// one.
inline constexpr int32_t space_token = 0x1400020;
inline constexpr int32_t letter_token = 0x1600000;
inline constexpr int32_t other_token = 0x1800000;
inline constexpr int32_t match_token = 0x1A00000;     // + parameter character
// Ends the parameter text. Its low bits are zero, which leaves the next value free for a marker.
inline constexpr int32_t end_match_token = 0x1C00000;
// An end_match with character 1, put at the front of a macro's list to mark it as \protected.
inline constexpr int32_t protected_token = 0x1C00001;
// A digit's value is the token minus this one: the token for 7 is 0x1800037, and less 0x1800030
// that is 7.
inline constexpr int32_t zero_token = other_token + '0';
inline constexpr int32_t octal_token = other_token + '\'';
inline constexpr int32_t hex_token = other_token + '"';
inline constexpr int32_t alpha_token = other_token + '`';
inline constexpr int32_t point_token = other_token + '.';
inline constexpr int32_t continental_point_token = other_token + ',';
// Hexadecimal digits A to F count with either category, so the scanner needs this base and
// A_token.
inline constexpr int32_t other_A_token = other_token + 'A';
inline constexpr int32_t A_token = letter_token + 'A';
static_assert(space_token == 10 * cmd_shift + ' ');
static_assert(match_token == 13 * cmd_shift && end_match_token == 14 * cmd_shift &&
              out_param_token == 5 * cmd_shift && other_token == 12 * cmd_shift);
// No range check: c must be below cmd_shift, or it would spill into the command. char_token(11,
// 'a') is 0x1600061.
constexpr int32_t char_token(int32_t cmd, int32_t c) { return cmd * cmd_shift + c; }
// Positions begin at 1, so the smallest result is 0x2000000. Subtracting cs_token_flag gives the
// position back.
constexpr int32_t cs_token(int32_t eqtb_pos) { return cs_token_flag + eqtb_pos; }

// \relax modifier marking a control sequence made unexpandable by \noexpand.
inline constexpr int32_t no_expand_flag = 0x110001;

// Limits of an open conditional (if_limit, and the type quarter of a condition entry).
inline constexpr uint8_t if_code = 1;
// The order has meaning: a \fi, \else or \or whose code is greater than the current limit is out
// of place. With a limit of fi_code, a second \else, 3, is rejected.
inline constexpr uint8_t fi_code = 2;
inline constexpr uint8_t else_code = 3;
// The largest limit, in force while a branch of \ifcase is read, where all three endings are
// allowed.
inline constexpr uint8_t or_code = 4;

// ---- Modes -------------------------------------------------------------------
inline constexpr int32_t max_command_code = 102;  // also in xetex-commands.h as max_command
// Modes are spaced so that mode + command is unique. vmode covers 1..103, which ends just below
// hmode.
inline constexpr int16_t vmode = 1;
// 1 + 102 + 1 = 104, so a letter in horizontal mode is 104 + 11 = 115. Inner modes are the
// negatives, and their absolute value enters the sum.
inline constexpr int16_t hmode = vmode + max_command_code + 1;
inline constexpr int16_t mmode = hmode + max_command_code + 1;
// Used while \write texts are expanded; zero belongs to none of the three mode ranges.
inline constexpr int16_t no_mode = 0;
static_assert(hmode == 104 && mmode == 207);

// ---- Groups and the save stack -----------------------------------------------
using group_code = uint8_t;
// Not a real group: it is the code outside all groups, where a closing brace has nothing to match.
inline constexpr uint8_t bottom_level = 0;
inline constexpr uint8_t simple_group = 1;
inline constexpr uint8_t hbox_group = 2;
inline constexpr uint8_t adjusted_hbox_group = 3;
inline constexpr uint8_t vbox_group = 4;
inline constexpr uint8_t vtop_group = 5;
inline constexpr uint8_t align_group = 6;
inline constexpr uint8_t no_align_group = 7;
inline constexpr uint8_t output_group = 8;
inline constexpr uint8_t math_group = 9;
inline constexpr uint8_t disc_group = 10;
inline constexpr uint8_t insert_group = 11;
inline constexpr uint8_t vcenter_group = 12;
inline constexpr uint8_t math_choice_group = 13;
// Opened by \begingroup, so a brace cannot close it; separate codes let such a mismatch be
// recognised.
inline constexpr uint8_t semi_simple_group = 14;
inline constexpr uint8_t math_shift_group = 15;
inline constexpr uint8_t math_left_group = 16;
static_assert(math_left_group == 16);

using save_type_code = uint16_t;
inline constexpr uint16_t restore_old_value = 0;
// Needs no saved value, because the old entry was at level zero and can be taken from the
// undefined state.
inline constexpr uint16_t restore_zero = 1;
// Holds a token from \aftergroup, which is put back into the input when the group ends.
inline constexpr uint16_t insert_token = 2;
// Marks where a group starts; unwinding the save stack stops here.
inline constexpr uint16_t level_boundary = 3;
inline constexpr uint16_t restore_sa = 4;

// ---- Input -------------------------------------------------------------------
// cur_input.state
inline constexpr uint16_t token_list = 0;
// States lie 16 apart, one more than max_char_code, so state + category is unique: mid_line covers
// 1..16, skip_blanks 17..32 and new_line 33..48.
inline constexpr uint16_t mid_line = 1;
// A space here gives 17 + 10 = 27 and is skipped, whereas the same space in mid_line gives 11.
inline constexpr uint16_t skip_blanks = 17;
inline constexpr uint16_t new_line = 33;
// cur_input.name of a text line (other values: the file name's string number)
inline constexpr int32_t name_terminal = 0;
// Stream n has name n + 1, so that stream 0 differs from the terminal.
inline constexpr int32_t name_read_stream_base = 1;  // 1..16: \read streams 0..15
inline constexpr int32_t name_read_terminal = 17;
inline constexpr int32_t name_pseudo = 18;
inline constexpr int32_t name_pseudo_shown = 19;
// The pool numbers of file names start at 65536, so a comparison with 20 is enough to recognise a
// file.
inline constexpr int32_t name_first_file = 20;  // file levels have name >= 20
// cur_input.index of a token list
using token_type = uint16_t;
// Types are ordered by what happens at the end of the list: 0..2 release nothing, 3..5 free the
// tokens, and from macro on a reference count is reduced.
inline constexpr uint16_t parameter = 0;
inline constexpr uint16_t u_template = 1;
inline constexpr uint16_t v_template = 2;
inline constexpr uint16_t backed_up = 3;
inline constexpr uint16_t backed_up_char = 4;
// Last of the lists that are used once and then freed; a new type has to be placed according to
// its ownership.
inline constexpr uint16_t inserted = 5;
// Also has arguments on the parameter stack, which are released together with the list.
inline constexpr uint16_t macro = 6;
inline constexpr uint16_t output_text = 7;
inline constexpr uint16_t every_par_text = 8;
inline constexpr uint16_t every_math_text = 9;
inline constexpr uint16_t every_display_text = 10;
inline constexpr uint16_t every_hbox_text = 11;
inline constexpr uint16_t every_vbox_text = 12;
inline constexpr uint16_t every_job_text = 13;
inline constexpr uint16_t every_cr_text = 14;
inline constexpr uint16_t mark_text = 15;
inline constexpr uint16_t every_eof_text = 16;
inline constexpr uint16_t inter_char_text = 17;
inline constexpr uint16_t write_text = 18;
inline constexpr uint16_t tectonic_coda_text = 19;
// Checks the shift by 7 at one parameter only; the type of the last list is compared with its
// literal.
static_assert(int32_t{every_par_text} - int32_t{every_par_code} == int32_t{output_text} && tectonic_coda_text == 19);

// scanner_status
using scanner_status_code = uint8_t;
// Any other value means that a file end or an \outer macro at this point is an error.
inline constexpr uint8_t normal_scan = 0;
inline constexpr uint8_t skipping = 1;
inline constexpr uint8_t defining = 2;
inline constexpr uint8_t matching = 3;
inline constexpr uint8_t aligning = 4;
inline constexpr uint8_t absorbing = 5;

// ---- Printing and interaction ------------------------------------------------
using selector_code = uint8_t;
// Codes below 16 are stream numbers, so this is the first one free for a special destination.
inline constexpr uint8_t no_print = 16;
// The terminal adds 1 and the log adds 2 to no_print: 16 + 1 + 2 = 19 is both. Lowering 19 by one
// leaves the log only.
inline constexpr uint8_t term_only = 17;
inline constexpr uint8_t log_only = 18;
inline constexpr uint8_t term_and_log = 19;
inline constexpr uint8_t pseudo_sel = 20;
// Printing goes to the string pool, so the caller has to save the old selector and restore it
// afterwards.
inline constexpr uint8_t new_string = 21;
// Selectors 0..15 write to \write streams.
using interaction_level = uint8_t;
// Levels rise with the amount of interaction, so that comparisons work; only those above
// nonstop_mode may wait for the terminal.
inline constexpr uint8_t batch_mode = 0;
inline constexpr uint8_t nonstop_mode = 1;
inline constexpr uint8_t scroll_mode = 2;
inline constexpr uint8_t error_stop_mode = 3;

// ---- Scanner result levels ---------------------------------------------------
using value_level = uint8_t;
// The order lets a scanner lower a value step by step: mu glue and glue are reduced to their
// width, and a dimension to an integer.
inline constexpr uint8_t int_val = 0;
inline constexpr uint8_t dimen_val = 1;
inline constexpr uint8_t glue_val = 2;
inline constexpr uint8_t mu_val = 3;
// Identifiers and token lists stand above the numeric levels and cannot be lowered to them.
inline constexpr uint8_t ident_val = 4;
inline constexpr uint8_t tok_val = 5;

// ---- Box contexts and packing ------------------------------------------------
inline constexpr int32_t box_flag = 0x40000000;
// box_flag + 32768, so registers 0..32767 fit in between: \setbox255 is 0x400000FF and
// \global\setbox255 is 0x400080FF. Values below box_flag are amounts to shift the box by.
inline constexpr int32_t global_box_flag = 0x40008000;
// Comes 32768 after global_box_flag, directly behind the range for global assignments.
inline constexpr int32_t ship_out_flag = 0x40010000;
// The first of three values, one for each leader kind, so a test for leaders has to use >= and not
// equality.
inline constexpr int32_t leader_flag = 0x40010001;
static_assert(global_box_flag - box_flag == max_register_number + 1);
using pack_mode = uint8_t;
// The size given is the final one, as in \hbox to.
inline constexpr uint8_t exactly = 0;
// The size given is added to the natural one, so zero with this mode packs a box at its natural
// size.
inline constexpr uint8_t additional = 1;

// ---- Glue orders and signs ---------------------------------------------------
using glue_ord = uint16_t;
inline constexpr uint16_t normal = 0;
// A higher order overrules the lower ones: once any fil is present in a box, finite stretch is not
// used.
inline constexpr uint16_t fil = 1;
inline constexpr uint16_t fill = 2;
inline constexpr uint16_t filll = 3;
using glue_sign_code = uint16_t;
// Normal, 0, also serves as the sign of a box whose glue is not set at all.
inline constexpr uint16_t stretching = 1;
inline constexpr uint16_t shrinking = 2;

// ---- Sparse arrays -----------------------------------------------------------
// Kinds of sparse arrays: int_val, dimen_val, glue_val, mu_val, then boxes, token
// lists (tok_val), inter-character token lists and mark classes.
inline constexpr int32_t box_val = 4;
// Follows inter_char_sa_kind, so the root array needs eight entries, 0..7.
inline constexpr int32_t sa_mark_root = 7;  // sa_root[7]: mark classes
static_assert(tok_val == 5 && inter_char_sa_kind == 6);

}  // namespace qx
