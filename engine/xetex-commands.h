// Command codes: the eq_type of an eqtb entry and the cmd part of a token. A
// character token's command is its category code. Codes above max_command are
// expandable; 119..122 are eqtb entry types that are not commands.
#pragma once

#include <cstdint>

#include "xetex-constants.h"

namespace qx {

using command_code = uint16_t;
inline constexpr uint16_t relax = 0;
inline constexpr uint16_t left_brace = 1;
inline constexpr uint16_t right_brace = 2;
inline constexpr uint16_t math_shift = 3;
inline constexpr uint16_t tab_mark = 4;
// Within token lists this value also serves as out_param; the context tells the two uses apart.
inline constexpr uint16_t car_ret = 5;
inline constexpr uint16_t mac_param = 6;
inline constexpr uint16_t sup_mark = 7;
inline constexpr uint16_t sub_mark = 8;
// No character reaches the later stages with category 9, since ignored characters are dropped on
// reading. That frees the value for a command of its own.
inline constexpr uint16_t endv = 9;
inline constexpr uint16_t spacer = 10;
inline constexpr uint16_t letter = 11;
inline constexpr uint16_t other_char = 12;
// Category 13 characters are replaced by their current meaning when read, so 13 can stand for a
// command, and for match inside token lists.
inline constexpr uint16_t par_end = 13;
inline constexpr uint16_t stop = 14;
inline constexpr uint16_t delim_num = 15;
inline constexpr uint16_t char_num = 16;
inline constexpr uint16_t math_char_num = 17;
inline constexpr uint16_t mark = 18;
inline constexpr uint16_t xray = 19;
inline constexpr uint16_t make_box = 20;
// hmove and vmove are also passed to print_cmd_chr by show_save_groups to name the shift applied
// to a box, so they must keep the meaning that printing gives them.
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
// First of the codes 68 to 91, which min_internal and max_internal mark off as internal
// quantities. A code inserted inside this range joins it without further change.
inline constexpr uint16_t char_given = 68;
inline constexpr uint16_t math_given = 69;
inline constexpr uint16_t XeTeX_math_given = 70;
inline constexpr uint16_t last_item = 71;
// From here to set_interaction the commands are assignments and their prefixes; those up to
// last_item do not accept a prefix such as \global.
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
inline constexpr uint16_t set_interaction = 102;
// The first code above max_command, hence the first one sent to expansion. An undefined control
// sequence is thus dealt with there and not as an ordinary command.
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
// The four macro codes are consecutive, and the offset from call works as two bits: 1 for \long
// and 2 for \outer. A macro that is both has 113 + 3 = 116, so these must stay together and in
// this order.
inline constexpr uint16_t call = 113;
inline constexpr uint16_t long_call = 114;
inline constexpr uint16_t outer_call = 115;
inline constexpr uint16_t long_outer_call = 116;
inline constexpr uint16_t end_template = 117;
inline constexpr uint16_t dont_expand = 118;
// This and the next three mark what kind of value an eqtb entry holds. They lie above the
// expandable codes, so range tests on commands must not be given them.
inline constexpr uint16_t glue_ref = 119;
inline constexpr uint16_t shape_ref = 120;
inline constexpr uint16_t box_ref = 121;
inline constexpr uint16_t data = 122;

// Other names of the same codes.
inline constexpr uint16_t escape_cmd = relax;   // category 0
// These aliases reuse values that cannot occur in a token list with their other meaning, so a
// switch must not list both names of one value: the case labels would clash.
inline constexpr uint16_t out_param = car_ret;  // in token lists
inline constexpr uint16_t match = par_end;      // in token lists
inline constexpr uint16_t end_match = stop;     // in token lists
// The aliases for categories 13, 14, 15 and 9 let code that looks at raw characters name the
// category, while the shared number names the command elsewhere.
inline constexpr uint16_t active_char_cmd = par_end;  // category 13
inline constexpr uint16_t comment_cmd = stop;         // category 14
inline constexpr uint16_t invalid_char_cmd = delim_num;  // category 15
inline constexpr uint16_t ignore_cmd = endv;          // category 9

// Class boundaries.
inline constexpr uint16_t max_char_code = 15;
// The boundaries are written through the names of their end members, so they move along when codes
// are renumbered. A new command placed after an end member has to be made the new boundary by
// hand.
inline constexpr uint16_t max_non_prefixed_command = last_item;  // 71
inline constexpr uint16_t min_internal = char_given;             // 68
inline constexpr uint16_t max_internal = register_cmd;           // 91
// A code is expandable when it is greater than this, so a single comparison separates 102 from 103
// and up.
inline constexpr uint16_t max_command = set_interaction;         // 102

// Pins the numbers, since a renumbering would shift the range tests without any compile error of
// its own.
static_assert(max_non_prefixed_command == 71 && min_internal == 68 && max_internal == 91);
// TeX's main loop adds the mode to the command code to choose an action, so the distance between
// modes must leave room for codes 0 to max_command. A new unexpandable command therefore means
// changing the constant as well.
static_assert(max_command == max_command_code, "modes are built on max_command");
// Checks that no gap opens between the two classes, and that the last codes stay at 117 and 122.
static_assert(undefined_cs == max_command + 1 && end_template == 117 && data == 122);
// A character's category code is its command code.
static_assert(left_brace == left_brace_cat && right_brace == right_brace_cat &&
              math_shift == math_shift_cat && tab_mark == tab_mark_cat && car_ret == car_ret_cat &&
              mac_param == mac_param_cat && sup_mark == sup_mark_cat && sub_mark == sub_mark_cat &&
              endv == ignore && spacer == spacer_cat && letter == letter_cat &&
              other_char == other_char_cat && par_end == active_char && stop == comment &&
              delim_num == invalid_char && relax == escape);

}  // namespace qx
