// Scanning keywords, numbers, dimensions, glue and rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "xetex-core.h"

namespace qx {

bool scan_keyword(const char* s);
void scan_int();
void scan_char_num();
void scan_usv_num();
void scan_eight_bit_int();
void scan_char_class();
void scan_char_class_not_ignored();
void scan_four_bit_int();
void scan_four_bit_int_or_18();
void scan_math_class_int();
void scan_math_fam_int();
void scan_fifteen_bit_int();
void scan_delimiter_int();
void scan_xetex_math_char_int();
void scan_glyph_number(internal_font_number f);
int32_t effective_char(bool err_p, internal_font_number f, uint16_t c);
void xetex_scan_dimen(bool mu, bool inf, bool shortcut, bool requires_units);
void scan_dimen(bool mu, bool inf, bool shortcut);
void scan_decimal();
void scan_glue(small_number level);
void scan_normal_glue();
void scan_mu_glue();
int32_t scan_rule_spec();
void mu_error();
void scan_and_pack_name();

// Error helpers shared by the scanners, the internal quantities, the expressions
// and the assignments. Help lines are listed in the order they are printed.
// The message, its help lines, then `error` (or `back_error`).
void report_error(const char* message, std::initializer_list<const char*> help);
void report_back_error(const char* message, std::initializer_list<const char*> help);
// The message with the value appended in parentheses (`int_error`).
void report_int_error(const char* message, std::initializer_list<const char*> help, int32_t value);
// "Missing number, treated as zero", the current token put back.
void report_missing_number();
// While the current token is the frozen \primitive marker, replaces it by the
// primitive meaning of the token that follows (\relax when it has none).
void resolve_frozen_primitive();

}  // namespace qx
