// Command codes: the eq_type of an eqtb entry and the cmd part of a token, and
// the modifiers that select a primitive among those of one command. A
// character token's command is its category code. Codes above max_command are
// expandable; 119..122 are eqtb entry types that are not commands.
#pragma once

#include <cstdint>

#include "xetex-constants.h"

namespace qx {

using command_code = uint16_t;
// Shares 0 with the escape category. An escape character starts a control sequence and never
// becomes a character token, so the number is free for this command.
inline constexpr uint16_t relax = 0;
inline constexpr uint16_t left_brace = 1;
inline constexpr uint16_t right_brace = 2;
inline constexpr uint16_t math_shift = 3;
inline constexpr uint16_t tab_mark = 4;
// Also out_param inside token lists. The reader turns an end-of-line character into a space or a
// paragraph end, or drops it, so 5 never stands there for a character.
inline constexpr uint16_t car_ret = 5;
inline constexpr uint16_t mac_param = 6;
inline constexpr uint16_t sup_mark = 7;
inline constexpr uint16_t sub_mark = 8;
// Equal to the ignored category, whose characters are skipped while reading, so the code cannot be
// confused with a character.
inline constexpr uint16_t endv = 9;
inline constexpr uint16_t spacer = 10;
inline constexpr uint16_t letter = 11;
inline constexpr uint16_t other_char = 12;
// Carries three meanings: this command, match in a macro's parameter text, and category 13. Active
// characters are turned into control sequence tokens, which keeps 13 free in token lists.
inline constexpr uint16_t par_end = 13;
// Shares 14 with end_match and the comment category; a comment character ends its line and leaves
// no token.
inline constexpr uint16_t stop = 14;
// The last code that doubles as a category, and therefore the value of max_char_code.
inline constexpr uint16_t delim_num = 15;
// From here on codes have no category counterpart, so they reach the engine only through the
// meaning of a control sequence or an active character.
inline constexpr uint16_t char_num = 16;
inline constexpr uint16_t math_char_num = 17;
inline constexpr uint16_t mark = 18;
inline constexpr uint16_t xray = 19;
inline constexpr uint16_t make_box = 20;
inline constexpr uint16_t hmove = 21;
inline constexpr uint16_t vmove = 22;
inline constexpr uint16_t un_hbox = 23;
inline constexpr uint16_t un_vbox = 24;
inline constexpr uint16_t remove_item = 25;
inline constexpr uint16_t hskip = 26;
inline constexpr uint16_t vskip = 27;
inline constexpr uint16_t mskip = 28;
inline constexpr uint16_t kern = 29;
inline constexpr uint16_t mkern = 30;
inline constexpr uint16_t leader_ship = 31;
inline constexpr uint16_t halign = 32;
inline constexpr uint16_t valign = 33;
inline constexpr uint16_t no_align = 34;
inline constexpr uint16_t vrule = 35;
inline constexpr uint16_t hrule = 36;
inline constexpr uint16_t insert = 37;
inline constexpr uint16_t vadjust = 38;
inline constexpr uint16_t ignore_spaces = 39;
inline constexpr uint16_t after_assignment = 40;
inline constexpr uint16_t after_group = 41;
inline constexpr uint16_t break_penalty = 42;
inline constexpr uint16_t start_par = 43;
inline constexpr uint16_t ital_corr = 44;
inline constexpr uint16_t accent = 45;
inline constexpr uint16_t math_accent = 46;
inline constexpr uint16_t discretionary = 47;
inline constexpr uint16_t eq_no = 48;
inline constexpr uint16_t left_right = 49;
inline constexpr uint16_t math_comp = 50;
inline constexpr uint16_t limit_switch = 51;
inline constexpr uint16_t above = 52;
inline constexpr uint16_t math_style = 53;
inline constexpr uint16_t math_choice = 54;
inline constexpr uint16_t non_script = 55;
inline constexpr uint16_t vcenter = 56;
inline constexpr uint16_t case_shift = 57;
inline constexpr uint16_t message = 58;
inline constexpr uint16_t extension = 59;
inline constexpr uint16_t in_stream = 60;
inline constexpr uint16_t begin_group = 61;
inline constexpr uint16_t end_group = 62;
inline constexpr uint16_t omit = 63;
inline constexpr uint16_t ex_space = 64;
inline constexpr uint16_t no_boundary = 65;
inline constexpr uint16_t radical = 66;
inline constexpr uint16_t end_cs_name = 67;
// Start of the internal quantities (min_internal). A command placed between this and register_cmd
// would be taken as something that can be read as a value.
inline constexpr uint16_t char_given = 68;
inline constexpr uint16_t math_given = 69;
inline constexpr uint16_t XeTeX_math_given = 70;
// Belongs to two ranges at once: it is an internal quantity, and it is the last command that may
// not follow a prefix such as \global.
inline constexpr uint16_t last_item = 71;
// First of the commands that accept prefixes; what lies from here to max_command is handled as an
// assignment.
inline constexpr uint16_t toks_register = 72;
inline constexpr uint16_t assign_toks = 73;
inline constexpr uint16_t assign_int = 74;
inline constexpr uint16_t assign_dimen = 75;
inline constexpr uint16_t assign_glue = 76;
inline constexpr uint16_t assign_mu_glue = 77;
inline constexpr uint16_t assign_font_dimen = 78;
inline constexpr uint16_t assign_font_int = 79;
inline constexpr uint16_t set_aux = 80;
inline constexpr uint16_t set_prev_graf = 81;
inline constexpr uint16_t set_page_dimen = 82;
inline constexpr uint16_t set_page_int = 83;
inline constexpr uint16_t set_box_dimen = 84;
inline constexpr uint16_t set_shape = 85;
inline constexpr uint16_t def_code = 86;
inline constexpr uint16_t XeTeX_def_code = 87;
inline constexpr uint16_t def_family = 88;
inline constexpr uint16_t set_font = 89;
inline constexpr uint16_t def_font = 90;
// End of the internal quantities (max_internal). The arithmetic commands that follow change
// registers but have no value of their own.
inline constexpr uint16_t register_cmd = 91;
inline constexpr uint16_t advance = 92;
inline constexpr uint16_t multiply = 93;
inline constexpr uint16_t divide = 94;
inline constexpr uint16_t prefix = 95;
inline constexpr uint16_t let = 96;
inline constexpr uint16_t shorthand_def = 97;
inline constexpr uint16_t read_to_cs = 98;
inline constexpr uint16_t def = 99;
inline constexpr uint16_t set_box = 100;
inline constexpr uint16_t hyph_data = 101;
// The highest unexpandable command. Raising it also widens the spacing of the modes, which is
// derived from max_command_code.
inline constexpr uint16_t set_interaction = 102;
// First code above max_command, so the one comparison cmd > max_command sends undefined control
// sequences to expansion, where the error is reported.
inline constexpr uint16_t undefined_cs = 103;
inline constexpr uint16_t expand_after = 104;
inline constexpr uint16_t no_expand = 105;
inline constexpr uint16_t input = 106;
inline constexpr uint16_t if_test = 107;
inline constexpr uint16_t fi_or_else = 108;
inline constexpr uint16_t cs_name = 109;
inline constexpr uint16_t convert = 110;
inline constexpr uint16_t the = 111;
inline constexpr uint16_t top_bot_mark = 112;
// The four macro codes are call plus the \long and \outer prefix bits: 113 + 1 is long_call, 113 +
// 2 is outer_call and 113 + 3 is long_outer_call. Their order must follow long_prefix and
// outer_prefix.
inline constexpr uint16_t call = 113;
inline constexpr uint16_t long_call = 114;
inline constexpr uint16_t outer_call = 115;
inline constexpr uint16_t long_outer_call = 116;
// Placed right after the macro codes so that tests of the form cmd >= outer_call also catch the
// end of an alignment template, which must not turn up in the wrong place either.
inline constexpr uint16_t end_template = 117;
// Tells the token reader that the next control sequence is to be taken as \relax for once, the
// work of \noexpand.
inline constexpr uint16_t dont_expand = 118;
// From here on the codes only say what kind of reference an eqtb entry holds, so that the right
// structure is released when the entry is overwritten.
inline constexpr uint16_t glue_ref = 119;
inline constexpr uint16_t shape_ref = 120;
inline constexpr uint16_t box_ref = 121;
// For entries whose value is a plain number, with no reference to release.
inline constexpr uint16_t data = 122;

// Other names of the same codes.
inline constexpr uint16_t escape_cmd = relax;   // category 0
// Followed in the token by a parameter number instead of a character, as out_param_token shows.
inline constexpr uint16_t out_param = car_ret;  // in token lists
// Stands in a macro's parameter text where an argument is to be matched.
inline constexpr uint16_t match = par_end;      // in token lists
// Closes the parameter text; what follows it in the list is the replacement text.
inline constexpr uint16_t end_match = stop;     // in token lists
inline constexpr uint16_t active_char_cmd = par_end;  // category 13
inline constexpr uint16_t comment_cmd = stop;         // category 14
inline constexpr uint16_t invalid_char_cmd = delim_num;  // category 15
// Category 9 is named after endv only because the numbers agree; the two never compete for the
// same token.
inline constexpr uint16_t ignore_cmd = endv;          // category 9

// Class boundaries.
inline constexpr uint16_t max_char_code = 15;
// Compared with <=, so last_item itself is still refused after a prefix and toks_register, 72, is
// the first code accepted.
inline constexpr uint16_t max_non_prefixed_command = last_item;  // 71
// Used with max_internal as an inclusive range: 68..91 can be scanned as internal values.
inline constexpr uint16_t min_internal = char_given;             // 68
inline constexpr uint16_t max_internal = register_cmd;           // 91
// Anything greater has to go through expansion before the main control sees it.
inline constexpr uint16_t max_command = set_interaction;         // 102

// Fixes the three boundaries by number, so that inserting a command in the middle of the list
// stops the build instead of shifting a range unnoticed.
static_assert(max_non_prefixed_command == 71 && min_internal == 68 && max_internal == 91);
// max_command_code is a separate literal in xetex-constants.h, which does not include this header;
// the two must be changed together.
static_assert(max_command == max_command_code, "modes are built on max_command");
// Guards the start of the expandable codes, the end of the macro codes and the end of the whole
// numbering.
static_assert(undefined_cs == max_command + 1 && end_template == 117 && data == 122);
// A character's category code is its command code.
static_assert(left_brace == left_brace_cat && right_brace == right_brace_cat &&
              math_shift == math_shift_cat && tab_mark == tab_mark_cat && car_ret == car_ret_cat &&
              mac_param == mac_param_cat && sup_mark == sup_mark_cat && sub_mark == sub_mark_cat &&
              endv == ignore && spacer == spacer_cat && letter == letter_cat &&
              other_char == other_char_cat && par_end == active_char && stop == comment &&
              delim_num == invalid_char && relax == escape);

// ---- Command modifiers --------------------------------------------------------
// The modifier (chr code) that selects a primitive among those sharing a command.
// Commands whose modifier is a node type, an eqtb position, a mode or a register
// kind use those numbers directly (see the primitive table).

// relax, tab_mark, car_ret, par_end: modifiers above every character code.
inline constexpr int32_t relax_code = too_big_usv;       // \relax
// 0x110001, the same number as no_expand_flag. They stay apart because this one goes with tab_mark
// and the flag goes with relax.
inline constexpr int32_t span_code = too_big_usv + 1;    // \span
// Together with cr_cr_code it goes with car_ret. Both lie above 0x10FFFF, so a modifier in this
// range cannot be a character code.
inline constexpr int32_t cr_code = too_big_usv + 2;      // \cr
inline constexpr int32_t cr_cr_code = too_big_usv + 3;   // \crcr
// Equal to relax_code; only the command tells \par from \relax, so the modifier must not be tested
// alone.
inline constexpr int32_t par_code = too_big_usv;         // \par
static_assert(span_code == no_expand_flag);
// stop
inline constexpr int32_t end_code = 0;
// Zero ends the run plainly, and one asks for a format file to be written as well.
inline constexpr int32_t dump_code = 1;
// delim_num, math_char_num, math_accent, radical: the TeX form (0) or the Unicode form (1; \Umathchar 2).
inline constexpr int32_t unicode_math_code = 1;
// Only some of the commands above have this third form; it is not a general alternative to
// unicode_math_code.
inline constexpr int32_t unicode_math_char_code = 2;
// mark, top_bot_mark
inline constexpr int32_t marks_code = 5;
// The five marks are 0..4, and adding marks_code gives the forms that take a class number. 5 + 3 =
// 8 is \splitfirstmarks: the remainder modulo 5 is the mark, and 5 or more means that a class
// follows.
inline constexpr int32_t top_mark_code = 0;
inline constexpr int32_t first_mark_code = 1;
inline constexpr int32_t bot_mark_code = 2;
inline constexpr int32_t split_first_mark_code = 3;
inline constexpr int32_t split_bot_mark_code = 4;
// xray
inline constexpr int32_t show_code = 0;
// This and the neighbouring codes matter only under xray, except show_tokens, which
// detokenize_code borrows.
inline constexpr int32_t show_box_code = 1;
inline constexpr int32_t show_the_code = 2;
inline constexpr int32_t show_lists = 3;
inline constexpr int32_t show_groups = 4;
inline constexpr int32_t show_tokens = 5;  // also \detokenize under `the`
inline constexpr int32_t show_ifs = 6;
// make_box (\vbox and \hbox are vtop_code plus the mode); un_vbox adds the discards
inline constexpr int32_t box_code = 0;
// Differs from box_code in what happens to the register: \box empties it, \copy leaves it filled.
inline constexpr int32_t copy_code = 1;
inline constexpr int32_t last_box_code = 2;
inline constexpr int32_t vsplit_code = 3;
inline constexpr int32_t vtop_code = 4;
// Subtracting vtop_code gives back the mode in which the contents are built: 5 - 4 is vmode. The
// plain vtop_code leaves 0, which marks \vtop.
inline constexpr int32_t vbox_code = vtop_code + vmode;
// 4 + 104 = 108. It follows max_command_code through hmode, so the assertion below fails if a
// command is added.
inline constexpr int32_t hbox_code = vtop_code + hmode;
static_assert(vbox_code == 5 && hbox_code == 108);
// hskip, vskip, mskip
inline constexpr int32_t fil_code = 0;
// The four fixed kinds have the order of the static specifications in mem, at 4 * (code + 1):
// ss_code, 2, goes with ss_glue at 12.
inline constexpr int32_t fill_code = 1;
inline constexpr int32_t ss_code = 2;
inline constexpr int32_t fil_neg_code = 3;
// Means that a glue specification has to be scanned from the input, while the lower codes name a
// ready one.
inline constexpr int32_t skip_code = 4;
// Like skip_code, but the specification is scanned in math units.
inline constexpr int32_t mskip_code = 5;
// leader_ship (the leader kinds are the glue subtypes 100..102)
inline constexpr int32_t ship_out_code = 99;
// valign: \valign and the direction markers (math node subtypes)
inline constexpr int32_t begin_L_code = 6;
// An end code is its begin code plus 1, and the R pair lies 4 above the L pair, so 6, 7 become 10,
// 11.
inline constexpr int32_t end_L_code = 7;
inline constexpr int32_t begin_R_code = 10;
inline constexpr int32_t end_R_code = 11;
// above
inline constexpr int32_t above_code = 0;
// Adding delimited_code, 3, selects the form with delimiters: \overwithdelims is 3 + 1 = 4, and
// the remainder modulo 3 gives back over_code.
inline constexpr int32_t over_code = 1;
inline constexpr int32_t atop_code = 2;
inline constexpr int32_t delimited_code = 3;
// math_style (cramped styles are one above)
inline constexpr int32_t display_style = 0;
// Styles go up in twos to leave the odd numbers for cramped ones: text style is 2 and its cramped
// form 3.
inline constexpr int32_t text_style = 2;
inline constexpr int32_t script_style = 4;
inline constexpr int32_t script_script_style = 6;
// left_right (left and right are the noad types 30, 31)
inline constexpr int32_t middle_code = 1;
// extension
inline constexpr int32_t open_code = 0;
// open_code, write_code and close_code are 0..2, which lets \immediate pick out the operations it
// can carry out at once with a single comparison.
inline constexpr int32_t write_code = 1;
inline constexpr int32_t close_code = 2;
inline constexpr int32_t special_code = 3;
// Does nothing by itself; it looks at the command that follows it.
inline constexpr int32_t immediate_code = 4;
inline constexpr int32_t set_language_code = 5;
// The numbers jump from here on, so an extension code is not fit to index a dense table.
inline constexpr int32_t pdf_save_pos_code = 21;
inline constexpr int32_t reset_timer_code = 31;
inline constexpr int32_t set_random_seed_code = 33;
inline constexpr int32_t pic_file_code = 41;
inline constexpr int32_t pdf_file_code = 42;
inline constexpr int32_t glyph_code = 43;
inline constexpr int32_t XeTeX_input_encoding_extension_code = 44;
inline constexpr int32_t XeTeX_default_encoding_extension_code = 45;
inline constexpr int32_t XeTeX_linebreak_locale_extension_code = 46;
// last_item
inline constexpr int32_t last_penalty_code = 0;
// The first three codes equal the level of the value they yield: 0 is int_val, 1 is dimen_val and
// 2 is glue_val.
inline constexpr int32_t last_kern_code = 1;
inline constexpr int32_t last_skip_code = 2;
// Here the agreement with the value levels ends: this code is 3, but a node type is an integer,
// not mu glue.
inline constexpr int32_t last_node_type_code = 3;
inline constexpr int32_t input_line_no_code = 4;
inline constexpr int32_t badness_code = 5;
inline constexpr int32_t pdf_last_x_pos_code = 12;
inline constexpr int32_t pdf_last_y_pos_code = 13;
inline constexpr int32_t elapsed_time_code = 16;
inline constexpr int32_t shell_escape_code = 17;
inline constexpr int32_t random_seed_code = 18;
inline constexpr int32_t eTeX_version_code = 19;
inline constexpr int32_t current_group_level_code = 20;
inline constexpr int32_t current_group_type_code = 21;
inline constexpr int32_t current_if_level_code = 22;
inline constexpr int32_t current_if_type_code = 23;
inline constexpr int32_t current_if_branch_code = 24;
// Orders of infinity are integers, which is why these two stand far from glue_stretch_code and
// glue_shrink_code, whose results are dimensions.
inline constexpr int32_t glue_stretch_order_code = 25;
inline constexpr int32_t glue_shrink_order_code = 26;
inline constexpr int32_t XeTeX_version_code = 27;
inline constexpr int32_t XeTeX_count_glyphs_code = 28;
inline constexpr int32_t XeTeX_count_variations_code = 29;
inline constexpr int32_t XeTeX_variation_code = 30;
inline constexpr int32_t XeTeX_find_variation_by_name_code = 31;
inline constexpr int32_t XeTeX_variation_min_code = 32;
inline constexpr int32_t XeTeX_variation_max_code = 33;
inline constexpr int32_t XeTeX_variation_default_code = 34;
inline constexpr int32_t XeTeX_count_features_code = 35;
inline constexpr int32_t XeTeX_feature_code_code = 36;
inline constexpr int32_t XeTeX_find_feature_by_name_code = 37;
inline constexpr int32_t XeTeX_is_exclusive_feature_code = 38;
inline constexpr int32_t XeTeX_count_selectors_code = 39;
inline constexpr int32_t XeTeX_selector_code_code = 40;
inline constexpr int32_t XeTeX_find_selector_by_name_code = 41;
inline constexpr int32_t XeTeX_is_default_selector_code = 42;
inline constexpr int32_t XeTeX_OT_count_scripts_code = 43;
inline constexpr int32_t XeTeX_OT_count_languages_code = 44;
inline constexpr int32_t XeTeX_OT_count_features_code = 45;
inline constexpr int32_t XeTeX_OT_script_code = 46;
inline constexpr int32_t XeTeX_OT_language_code = 47;
inline constexpr int32_t XeTeX_OT_feature_code = 48;
inline constexpr int32_t XeTeX_map_char_to_glyph_code = 49;
inline constexpr int32_t XeTeX_glyph_index_code = 50;
inline constexpr int32_t XeTeX_font_type_code = 51;
inline constexpr int32_t XeTeX_first_char_code = 52;
inline constexpr int32_t XeTeX_last_char_code = 53;
inline constexpr int32_t XeTeX_pdf_page_count_code = 54;
inline constexpr int32_t XeTeX_glyph_bounds_code = 55;
// The four character measures are adjacent, in the order width, height, depth, italic correction,
// and yield dimensions.
inline constexpr int32_t font_char_wd_code = 56;
inline constexpr int32_t font_char_ht_code = 57;
inline constexpr int32_t font_char_dp_code = 58;
inline constexpr int32_t font_char_ic_code = 59;
inline constexpr int32_t par_shape_length_code = 60;
inline constexpr int32_t par_shape_indent_code = 61;
inline constexpr int32_t par_shape_dimen_code = 62;
// Dimension queries end with this pair; the two conversions after it yield glue or mu glue.
inline constexpr int32_t glue_stretch_code = 63;
inline constexpr int32_t glue_shrink_code = 64;
inline constexpr int32_t mu_to_glue_code = 65;
inline constexpr int32_t glue_to_mu_code = 66;
// The offset from this code is the level of the expression: 67 + dimen_val = 68 is \dimexpr and 67
// + mu_val = 70 is \muexpr. Codes 68..70 are thereby taken, though no constant names them.
inline constexpr int32_t eTeX_expr_code = 67;  // \numexpr; \dimexpr, \glueexpr, \muexpr follow
// set_page_int
inline constexpr int32_t dead_cycles_code = 0;
// These codes go with set_page_int, whose values are kept in engine variables and not in eqtb.
inline constexpr int32_t insert_penalties_code = 1;
inline constexpr int32_t interaction_mode_code = 2;
// prefix
inline constexpr int32_t long_prefix = 1;
// Prefixes are bits that are added up: \long\outer gives 1 + 2 = 3, which also leads from call to
// long_outer_call.
inline constexpr int32_t outer_prefix = 2;
// Must stay outside the two low bits, since those alone are added to call.
inline constexpr int32_t global_prefix = 4;
// Has no macro command of its own; protected_token in the macro's token list records it instead.
inline constexpr int32_t protected_prefix = 8;
// shorthand_def
inline constexpr int32_t char_def_code = 0;
// Each code says what the new control sequence will stand for: a constant, as here, or a register
// of the named kind.
inline constexpr int32_t math_char_def_code = 1;
inline constexpr int32_t count_def_code = 2;
inline constexpr int32_t dimen_def_code = 3;
inline constexpr int32_t skip_def_code = 4;
inline constexpr int32_t mu_skip_def_code = 5;
inline constexpr int32_t toks_def_code = 6;
inline constexpr int32_t char_sub_def_code = 7;
// The last two codes are the counterparts of math_char_def_code for Unicode math codes.
inline constexpr int32_t XeTeX_math_char_num_def_code = 8;
inline constexpr int32_t XeTeX_math_char_def_code = 9;
// if_test (with unless_code added for \unless)
inline constexpr int32_t if_char_code = 0;
inline constexpr int32_t if_cat_code = 1;
inline constexpr int32_t if_int_code = 2;
inline constexpr int32_t if_dim_code = 3;
inline constexpr int32_t if_odd_code = 4;
// The three mode tests look at the kind of mode only; whether it is an inner one is asked by
// if_inner_code.
inline constexpr int32_t if_vmode_code = 5;
inline constexpr int32_t if_hmode_code = 6;
inline constexpr int32_t if_mmode_code = 7;
inline constexpr int32_t if_inner_code = 8;
inline constexpr int32_t if_void_code = 9;
inline constexpr int32_t if_hbox_code = 10;
inline constexpr int32_t if_vbox_code = 11;
inline constexpr int32_t ifx_code = 12;
inline constexpr int32_t if_eof_code = 13;
inline constexpr int32_t if_true_code = 14;
inline constexpr int32_t if_false_code = 15;
// The one condition that selects among several branches, so it alone makes an \or legitimate.
inline constexpr int32_t if_case_code = 16;
inline constexpr int32_t if_def_code = 17;
inline constexpr int32_t if_cs_code = 18;
inline constexpr int32_t if_font_char_code = 19;
inline constexpr int32_t if_in_csname_code = 20;
// The highest condition at present. New ones have to stay below unless_code for the sum to remain
// reversible.
inline constexpr int32_t if_primitive_code = 21;
inline constexpr int32_t unless_code = 32;
// input
inline constexpr int32_t input_code = 0;
// Opens nothing; it makes reading of the current file stop after the current line.
inline constexpr int32_t end_input_code = 1;
// Its text is read through pseudo files, the levels named name_pseudo and name_pseudo_shown.
inline constexpr int32_t scan_tokens_code = 2;
// expand_after, no_expand (and the frozen \primitive under ignore_spaces)
inline constexpr int32_t unless_modifier = 1;
// Has the same value as unless_modifier, but goes with no_expand, where 0 is \noexpand itself.
inline constexpr int32_t primitive_code = 1;
// convert
inline constexpr int32_t number_code = 0;
inline constexpr int32_t roman_numeral_code = 1;
inline constexpr int32_t string_code = 2;
inline constexpr int32_t meaning_code = 3;
inline constexpr int32_t font_name_code = 4;
inline constexpr int32_t eTeX_revision_code = 5;
// Codes 7..15 are unused, so the conversions do not form a dense range.
inline constexpr int32_t expanded_code = 6;
inline constexpr int32_t left_margin_kern_code = 16;
inline constexpr int32_t right_margin_kern_code = 17;
inline constexpr int32_t pdf_strcmp_code = 18;
inline constexpr int32_t pdf_creation_date_code = 22;
// This and the next three codes concern the file and digest queries, whose results are characters
// and not numbers.
inline constexpr int32_t pdf_file_mod_date_code = 23;
inline constexpr int32_t pdf_file_size_code = 24;
inline constexpr int32_t pdf_mdfive_sum_code = 25;
inline constexpr int32_t pdf_file_dump_code = 26;
inline constexpr int32_t uniform_deviate_code = 29;
inline constexpr int32_t normal_deviate_code = 30;
inline constexpr int32_t XeTeX_revision_code = 33;
inline constexpr int32_t XeTeX_variation_name_code = 34;
inline constexpr int32_t XeTeX_feature_name_code = 35;
inline constexpr int32_t XeTeX_selector_name_code = 36;
inline constexpr int32_t XeTeX_glyph_name_code = 37;
inline constexpr int32_t XeTeX_Uchar_code = 38;
inline constexpr int32_t XeTeX_Ucharcat_code = 39;
// Higher than the other conversion codes; a new one can follow it without renumbering.
inline constexpr int32_t job_name_code = 40;
// the
inline constexpr int32_t the_code = 0;
inline constexpr int32_t unexpanded_code = 1;
// Equals show_tokens, 5, so under the command `the` that number is taken, although only 0 and 1
// are used before it.
inline constexpr int32_t detokenize_code = show_tokens;

}  // namespace qx
