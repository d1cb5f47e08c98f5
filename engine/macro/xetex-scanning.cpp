// Scanning keywords, numbers, dimensions, glue and rules.
#include "xetex-scanning.h"

#include "bridge_output.h"
#include "xetex-commands.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-filenames.h"
#include "xetex-fontquery.h"
#include "xetex-globals.h"
#include "xetex-hash.h"
#include "xetex-internal.h"
#include "xetex-mapping.h"
#include "xetex-memory.h"
#include "xetex-native.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-scaledmath.h"
#include "xetex-tokenizer.h"

namespace qx {

namespace {

// Both unit errors in xetex_scan_dimen, for mu and for pt, append these three lines by index after
// their own text, so the array must keep at least three entries.
constexpr const char* const recover_units_help[] = {
    "To recover gracefully from this error, it's best to",
    "delete the erroneous units; e.g., type `2' to delete",
    "two letters. (See Chapter 27 of The TeXbook.)",
};

// Reads tokens with expansion past spaces and signs; leaves the first other token
// current and tells whether the signs make the value negative.
bool scan_signs() {
    // Each minus toggles the flag and a plus changes nothing, so `- - +5' ends with false and the
    // digit 5 current. Spaces may stand before, between and after the signs.
    bool negative = false;
    for (;;) {
        do get_x_token();
        while (cur_cmd == spacer);
        if (cur_tok == other_token + '-') {
            negative = !negative;
        } else if (cur_tok != other_token + '+') {
            return negative;
        }
    }
}

// One optional space: the next token (expanded) is dropped when it is a space.
void scan_optional_space() {
    get_x_token();
    if (cur_cmd != spacer) back_input();
}

// An integer checked against 0..hi (and `also`, one more value accepted);
// out of range, the error in the integer form and the value 0.
void scan_limited_int(int32_t hi, const char* message, const char* range_help, int32_t also = 0) {
    scan_int();
    // The cast turns a negative value into a huge unsigned one, so a single comparison rejects
    // both ends of the range. The default `also' of 0 adds nothing, because 0 is already in range.
    if (static_cast<uint32_t>(cur_val) > static_cast<uint32_t>(hi) && cur_val != also) {
        report_int_error(message, {range_help, "I changed this one to zero."}, cur_val);
        cur_val = 0;
    }
}

// An internal quantity where mu units are wanted; glue of either kind is reduced
// to its width (cur_val_level still tells which kind it was).
void scan_mu_internal() {
    scan_something_internal(mu_val, false);
    if (cur_val_level >= glue_val) {
        int32_t w = width(cur_val);
        // The width is copied out first because dropping the reference may free the specification.
        delete_glue_ref(cur_val);
        cur_val = w;
    }
}

// The rounded 16-bit binary fraction of the k decimal digits kept in dig.
int32_t round_decimals(int32_t k) {
    // Works from the last digit to the first in units of 1/0x20000, twice the final precision, so
    // that the closing halving can round. For `.5', a becomes 5 * 131072 / 10 = 65536 and the
    // result is 32768, half of unity. A long run of nines can round up to unity itself; callers
    // add the fraction, so the carry comes out right.
    int32_t a = 0;
    while (k > 0) {
        --k;
        a = (a + dig[k] * 0x20000) / 10;
    }
    return (a + 1) / 2;
}

// Multiplies the integer part and the fraction f by num/den; the new fraction
// stays in f.
void scale_units(int32_t num, int32_t den, int32_t& f) {
    // xn_over_d leaves its remainder in tex_remainder, which the next line must use before another
    // division replaces it. For 1.5in, 1 * 7227 / 100 gives 72 remainder 27; g is then 2385838,
    // which adds 36 to cur_val and leaves f = 26542, that is 108.405pt.
    cur_val = xn_over_d(cur_val, num, den);
    int64_t g = (int64_t{num} * f + int64_t{unity} * tex_remainder) / den;
    cur_val += static_cast<int32_t>(g / unity);
    f = static_cast<int32_t>(g % unity);
}

}  // namespace

void report_error(const char* message, std::initializer_list<const char*> help) {
    error_here_with_diagnostic(message);
    capture_to_diagnostic(nullptr);
    set_help_lines(help);
    error();
}

// Ends in back_error instead of error, so the current token goes back to the input and is read
// again after the report.
void report_back_error(const char* message, std::initializer_list<const char*> help) {
    error_here_with_diagnostic(message);
    capture_to_diagnostic(nullptr);
    set_help_lines(help);
    back_error();
}

void report_int_error(const char* message, std::initializer_list<const char*> help, int32_t value) {
    diagnostic_handle d = error_here_with_diagnostic(message);
    // The number has to be printed to d before the capture is set to null, so that it belongs to
    // the same message.
    ttstub_diag_printf(d, " (%d)", value);
    capture_to_diagnostic(nullptr);
    set_help_lines(help);
    int_error(value);
}

// Since the report itself puts the offending token back, scan_int does not call back_input when it
// found no digits.
void report_missing_number() {
    report_back_error("Missing number, treated as zero",
                      {"A number should have been here; I inserted `0'.",
                       "(If you can't figure out why I needed to see a number,",
                       "look up `weird error' in the index to The TeXbook.)"});
}

void resolve_frozen_primitive() {
    while (cur_cs == frozen_primitive) {
        // The name is read without expansion, so a macro here is looked up by its name and its
        // present meaning plays no part.
        get_token();
        // Stays -1 for character tokens and active characters, which have no name to look up; they
        // end as frozen_relax below.
        int32_t s = -1;
        if (cur_cs > null_cs) {
            s = hash[cur_cs].text;
        } else if (cur_cs >= single_base) {
            s = cur_cs - single_base;
            if (s >= first_pool_string) s = -1;  // no primitive has such a name
        }
        int32_t p = s < 0 ? 0 : prim_lookup(s);
        if (p != 0) {
            cur_cs = prim_eqtb_base + p;
        } else {
            cur_cs = frozen_relax;
        }
        // Command, operand and token are all refreshed from the new cur_cs, because scan_int goes
        // on to test cur_tok as well as cur_cmd.
        cur_cmd = eq_type(cur_cs);
        cur_chr = equiv(cur_cs);
        cur_tok = cs_token_flag + cur_cs;
    }
}

bool scan_keyword(const char* s) {
    // Matched tokens are collected in a list hanging from backup_head, with p at its tail; p ==
    // backup_head therefore means that nothing has matched yet.
    int32_t p = backup_head;
    link(p) = null_pointer;
    if (*s == 0) return true;
    const unsigned char* k = reinterpret_cast<const unsigned char*>(s);
    while (*k != 0) {
        get_x_token();
        // The category code is ignored, but cur_cs must be 0, which excludes control sequences and
        // active characters. Subtracting 32 gives the ASCII capital, so letters in the keyword
        // must be passed in lower case.
        if (cur_cs == 0 && (cur_chr == *k || cur_chr == *k - 32)) {
            int32_t q = get_avail();
            link(p) = q;
            info(q) = cur_tok;
            p = q;
            ++k;
        } else if (cur_cmd != spacer || p != backup_head) {
            // The mismatching token goes back first and the matched ones on top of it, so they are
            // read again in their old order. With `plus' tested against "pt", the l is returned
            // and then the p in front of it. Spaces skipped before the first match are not
            // restored.
            back_input();
            if (p != backup_head) begin_token_list(link(backup_head), backed_up);
            return false;
        }
    }
    flush_list(link(backup_head));
    link(backup_head) = null_pointer;
    return true;
}

void scan_int() {
    // Remains 0 for alphabetic constants and internal quantities. xetex_scan_dimen later tests for
    // 10 to decide whether a decimal point may continue the number.
    radix = 0;
    bool ok_so_far = true;
    bool negative = scan_signs();
    if (cur_cs == frozen_primitive) resolve_frozen_primitive();
    if (cur_tok == alpha_token) {
        // No expansion here, so that a control sequence or active character after the mark is
        // taken as it stands.
        get_token();
        if (cur_tok < cs_token_flag) {
            cur_val = cur_chr;
            // Reading a brace has already moved align_state; since this brace serves merely as a
            // number, the change is taken back.
            if (cur_cmd <= right_brace) {
                if (cur_cmd == right_brace) {
                    ++align_state;
                } else {
                    --align_state;
                }
            }
        } else if (cur_tok < cs_token_flag + single_base) {
            cur_val = cur_tok - cs_token_flag - active_base;
        } else {
            cur_val = cur_tok - cs_token_flag - single_base;
        }
        // A one-character control sequence gives its character code, so `\a is 97. Longer names
        // lie beyond that range and are caught here; the token is put back and the code of the
        // character 0 is used, which is 48.
        if (cur_val > biggest_usv || cur_val < 0) {
            report_back_error("Improper alphabetic constant",
                              {"A one-character control sequence belongs after a ` mark.",
                               "So I'm essentially inserting \\0 here."});
            cur_val = '0';
        } else {
            scan_optional_space();
        }
    } else if (cur_cmd >= min_internal && cur_cmd <= max_internal) {
        scan_something_internal(int_val, false);
    } else {
        radix = 10;
        // The largest value that can still take another decimal digit, 2147483647 / 10. For octal
        // and hexadecimal, m times the radix is exactly 2^31, so there reaching m is already too
        // much.
        int32_t m = 214748364;
        if (cur_tok == octal_token) {
            radix = 8;
            m = 0x10000000;
            get_x_token();
        } else if (cur_tok == hex_token) {
            radix = 16;
            m = 0x8000000;
            get_x_token();
        }
        bool vacuous = true;
        cur_val = 0;
        for (;;) {
            int32_t d;
            // In octal, 8 and 9 fail the first test and end the number. The bound zero_token + 9
            // stops radix 16 from accepting the characters that follow 9. Hexadecimal letters must
            // be capitals, of either category.
            if (cur_tok < zero_token + radix && cur_tok >= zero_token && cur_tok <= zero_token + 9) {
                d = cur_tok - zero_token;
            } else if (radix == 16 && cur_tok <= A_token + 5 && cur_tok >= A_token) {
                d = cur_tok - A_token + 10;
            } else if (radix == 16 && cur_tok <= other_A_token + 5 && cur_tok >= other_A_token) {
                d = cur_tok - other_A_token + 10;
            } else {
                break;
            }
            vacuous = false;
            // At 214748364 a decimal digit up to 7 still fits, giving 2147483647, while 8
            // overflows. After the error cur_val is infinity, which exceeds every m, so the
            // remaining digits are swallowed without a second message.
            if (cur_val >= m && (cur_val > m || d > 7 || radix != 10)) {
                if (ok_so_far) {
                    report_error("Number too big", {"I can only go up to 2147483647='17777777777=\"7FFFFFFF,",
                                                    "so I'm using that number instead of yours."});
                    cur_val = infinity;
                    ok_so_far = false;
                }
            } else {
                cur_val = cur_val * radix + d;
            }
            get_x_token();
        }
        if (vacuous) {
            report_missing_number();
        } else if (cur_cmd != spacer) {
            // A single space after the digits is consumed; another token is returned. cur_tok
            // keeps its value either way, and xetex_scan_dimen looks at it to find a decimal
            // point.
            back_input();
        }
    }
    // The sign comes last, so the overflow tests above deal with the magnitude alone.
    if (negative) cur_val = -cur_val;
}

void scan_char_num() { scan_limited_int(65535, "Bad character code", "A character number must be between 0 and 65535."); }

void scan_usv_num() {
    scan_limited_int(biggest_usv, "Bad character code", "A Unicode scalar value must be between 0 and \"10FFFF.");
}

void scan_eight_bit_int() {
    scan_limited_int(255, "Bad register code", "A register code or char class must be between 0 and 255.");
}

void scan_char_class() {
    scan_limited_int(char_class_limit, "Bad character class", "A character class must be between 0 and 4096.");
}

// Stricter than scan_char_class, whose range has one more class at its top.
void scan_char_class_not_ignored() {
    scan_limited_int(char_class_boundary, "Bad character class",
                     "A class for inter-character transitions must be between 0 and 4095.");
}

void scan_four_bit_int() { scan_limited_int(15, "Bad number", "Since I expected to read a number between 0 and 15,"); }

void scan_four_bit_int_or_18() {
    // 18 passes unchanged, while 16, 17 and 19 are reported and become 0.
    scan_limited_int(15, "Bad number", "Since I expected to read a number between 0 and 15,", 18);
}

void scan_math_class_int() { scan_limited_int(7, "Bad math class", "Since I expected to read a number between 0 and 7,"); }

void scan_math_fam_int() {
    scan_limited_int(number_math_families - 1, "Bad math family", "Since I expected to read a number between 0 and 255,");
}

void scan_fifteen_bit_int() {
    scan_limited_int(0x7FFF, "Bad mathchar", "A mathchar number must be between 0 and 32767.");
}

void scan_delimiter_int() {
    scan_limited_int(0x7FFFFFF, "Bad delimiter code", "A numeric delimiter code must be between 0 and 2^{27}-1.");
}

void scan_xetex_math_char_int() {
    scan_int();
    // When the character bits equal active_math_char, the whole value must equal it: class and
    // family bits are reported and stripped. Otherwise those bits may stay, and just the character
    // part is checked against biggest_usv.
    if ((cur_val & math_char_mask) == active_math_char) {
        if (cur_val != active_math_char) {
            report_int_error("Bad active XeTeX math code",
                        {"Since I ignore class and family for active math chars,", "I changed this one to \"1FFFFF."}, cur_val);
            cur_val = active_math_char;
        }
    } else if ((cur_val & math_char_mask) > biggest_usv) {
        report_int_error("Bad XeTeX math character code",
                    {"Since I expected a character number between 0 and \"10FFFF,", "I changed this one to zero."}, cur_val);
        cur_val = 0;
    }
}

void scan_glyph_number(internal_font_number f) {
    if (scan_keyword("/")) {
        scan_and_pack_name();
        cur_val = map_glyph_to_index(f);
    } else if (scan_keyword("u")) {
        scan_char_num();
        cur_val = map_char_to_glyph(f, cur_val);
    } else {
        scan_int();
    }
    // Set at the end because the scans above may have left another level; the result is a plain
    // integer in all three forms.
    cur_val_level = int_val;
}

int32_t effective_char(bool /*err_p*/, internal_font_number f, uint16_t c) {
    int32_t result = c;
    if (!xtx_ligature_present && font_mapping[f] != nullptr) result = apply_tfm_font_mapping(font_mapping[f], c);
    // The flag suppresses the mapping for one call and is then cleared, so a caller must set it
    // anew for each ligature character.
    xtx_ligature_present = false;
    return result % 65536;
}

// Builds the integer part in cur_val and the fraction in f, in units of 1/unity, then joins them
// according to the unit. With shortcut, the integer part is already in cur_val and scanning starts
// at the units. Without requires_units, the plain decimal is returned as a scaled value. The order
// of infinity is left in cur_order.
void xetex_scan_dimen(bool mu, bool inf, bool shortcut, bool requires_units) {
    int32_t f = 0;
    arith_error = false;
    cur_order = normal;
    bool negative = false;
    int32_t v;
    if (!shortcut) {
        negative = scan_signs();
        if (cur_cmd >= min_internal && cur_cmd <= max_internal) {
            if (mu) {
                scan_mu_internal();
                if (cur_val_level == mu_val) goto attach_sign;
                if (cur_val_level != int_val) mu_error();
            } else {
                scan_something_internal(dimen_val, false);
                // A value of dimension level is complete; an integer falls through and becomes the
                // factor in front of a unit.
                if (cur_val_level == dimen_val) goto attach_sign;
            }
        } else {
            back_input();
            if (cur_tok == continental_point_token) cur_tok = point_token;
            if (cur_tok != point_token) {
                scan_int();
            } else {
                radix = 10;
                // For input such as `.5' there is no integer to scan, so 0 and radix 10 are set by
                // hand to let the fraction test below succeed.
                cur_val = 0;
            }
            if (cur_tok == continental_point_token) cur_tok = point_token;
            // cur_tok is still the token that stopped scan_int. The radix test keeps octal,
            // hexadecimal and alphabetic constants from taking a fraction.
            if (radix == 10 && cur_tok == point_token) {
                int32_t k = 0;
                get_token();  // the point itself
                for (;;) {
                    get_x_token();
                    if (cur_tok > zero_token + 9 || cur_tok < zero_token) break;
                    // Digits after the seventeenth are read but dropped.
                    if (k < 17) dig[k++] = cur_tok - zero_token;
                }
                f = round_decimals(k);
                if (cur_cmd != spacer) back_input();
            }
        }
    }
    // An internal integer may be negative. Its sign moves into the flag, because the unit
    // arithmetic below works on magnitudes.
    if (cur_val < 0) {
        negative = !negative;
        cur_val = -cur_val;
    }
    if (!requires_units) {
        // 0x4000 * unity is 2^30, one more than max_dimen, so the test must come before the
        // multiplication.
        if (cur_val >= 0x4000 || cur_val < 0) {
            arith_error = true;
        } else {
            cur_val = cur_val * unity + f;
        }
        goto attach_sign;
    }
    if (inf && scan_keyword("fil")) {
        cur_order = fil;
        // Each further l raises the order by one, so `filll' takes two passes. One l more is
        // reported and leaves the order at filll.
        while (scan_keyword("l")) {
            if (cur_order == filll) {
                report_error("Illegal unit of measure (replaced with filll)", {"I dddon't go any higher than filll."});
            } else {
                ++cur_order;
            }
        }
        goto attach_fraction;
    }
    {
        // The braces confine this initialized variable, since C++ forbids the jumps to
        // attach_fraction and not_found to enter its scope.
        int32_t save_cur_val = cur_val;
        do get_x_token();
        while (cur_cmd == spacer);
        if (cur_cmd < min_internal || cur_cmd > max_internal) {
            back_input();
        } else {
            if (mu) {
                scan_mu_internal();
                if (cur_val_level != mu_val) mu_error();
            } else {
                scan_something_internal(dimen_val, false);
            }
            v = cur_val;
            // The unit times the integer part plus the unit times the fraction. With 2.5 and v =
            // 655360 (10pt), that is 1310720 + 327680 = 1638400, or 25pt.
            cur_val = mult_and_add(save_cur_val, v, xn_over_d(v, f, unity), max_dimen);
            goto attach_sign;
        }
        if (mu) {
            // With or without the keyword, the number goes on to attach_fraction as mu.
            if (!scan_keyword("mu")) {
                report_error("Illegal unit of measure (mu inserted)",
                             {"The unit of measurement in math glue must be mu.", recover_units_help[0],
                              recover_units_help[1], recover_units_help[2]});
            }
            goto attach_fraction;
        }
        // Font-relative units are tried before `true', so that prefix cannot apply to them.
        if (scan_keyword("em")) {
            v = param(quad_code, cur_font());
        } else if (scan_keyword("ex")) {
            v = param(x_height_code, cur_font());
        } else {
            goto not_found;
        }
        scan_optional_space();
        cur_val = mult_and_add(save_cur_val, v, xn_over_d(v, f, unity), max_dimen);
        goto attach_sign;
    }
not_found:
    if (scan_keyword("true")) {
        prepare_mag();
        // Undoes the magnification in advance: with mag 2000, 1truept becomes 0 with f = 32768,
        // half a point.
        if (int_par(mag_code) != 1000) scale_units(1000, int_par(mag_code), f);
    }
    if (scan_keyword("pt")) goto attach_fraction;
    {
        struct unit {
            const char* name;
            int32_t num, den;
        };
        // Points per unit as a fraction, so 1in is 7227/100 = 72.27pt. pt needs no conversion, and
        // sp is handled apart because it is not a multiple of the point.
        static constexpr unit units[] = {{"in", 7227, 100},  {"pc", 12, 1},      {"cm", 7227, 254},  {"mm", 7227, 2540},
                                         {"bp", 7227, 7200}, {"dd", 1238, 1157}, {"cc", 14856, 1157}};
        for (const unit& u : units) {
            if (scan_keyword(u.name)) {
                scale_units(u.num, u.den, f);
                goto attach_fraction;
            }
        }
    }
    // cur_val already counts scaled points, so the step that multiplies by unity is skipped and a
    // fraction is dropped: 1.7sp gives 1.
    if (scan_keyword("sp")) goto done;
    report_error("Illegal unit of measure (pt inserted)",
                {"Dimensions can be in units of em, ex, in, pt, pc,", "cm, mm, dd, cc, bp, or sp; but yours is a new one!",
                 "I'll assume that you meant to say pt, for printer's points.", recover_units_help[0],
                 recover_units_help[1], recover_units_help[2]});
attach_fraction:
    if (cur_val >= 0x4000 || cur_val < 0) {
        arith_error = true;
    } else {
        cur_val = cur_val * unity + f;
    }
done:
    scan_optional_space();
attach_sign:
    // Catches both overflow noted in arith_error and results of 2^30 or more. The flag is cleared
    // after the report, and the sign is applied afterwards, so an oversized negative value becomes
    // -max_dimen.
    if (arith_error || cur_val >= 0x40000000 || cur_val <= -0x40000000) {
        report_error("Dimension too large", {"I can't work with sizes bigger than about 19 feet.",
                                            "Continue and I'll use the largest value I can."});
        cur_val = max_dimen;
        arith_error = false;
    }
    if (negative) cur_val = -cur_val;
}

void scan_dimen(bool mu, bool inf, bool shortcut) { xetex_scan_dimen(mu, inf, shortcut, true); }

// The result is scaled by unity: `1.5' gives 98304.
void scan_decimal() { xetex_scan_dimen(false, false, false, false); }

void scan_glue(small_number level) {
    bool mu = level == mu_val;
    bool negative = scan_signs();
    if (cur_cmd >= min_internal && cur_cmd <= max_internal) {
        // The sign is handed down so that glue comes back already negated; this branch must not
        // apply it again.
        scan_something_internal(level, negative);
        if (cur_val_level >= glue_val) {
            if (cur_val_level != level) mu_error();
            return;
        }
        if (cur_val_level == int_val) {
            // An internal integer is just the factor, so the shortcut reads the unit that follows
            // it.
            scan_dimen(mu, false, true);
        } else if (level == mu_val) {
            mu_error();
        }
    } else {
        back_input();
        scan_dimen(mu, false, false);
        if (negative) cur_val = -cur_val;
    }
    // Starting from a copy of zero_glue leaves stretch and shrink at zero when `plus' or `minus'
    // is absent. The width must be stored before the next scan overwrites cur_val.
    int32_t q = new_spec(zero_glue);
    width(q) = cur_val;
    if (scan_keyword("plus")) {
        // Infinite units are allowed for stretch and shrink but not for the width. cur_order has
        // to be saved at once, because each dimension scan resets it.
        scan_dimen(mu, true, false);
        stretch(q) = cur_val;
        stretch_order(q) = cur_order;
    }
    if (scan_keyword("minus")) {
        scan_dimen(mu, true, false);
        shrink(q) = cur_val;
        shrink_order(q) = cur_order;
    }
    cur_val = q;
}

void scan_normal_glue() { scan_glue(glue_val); }

void scan_mu_glue() { scan_glue(mu_val); }

int32_t scan_rule_spec() {
    int32_t q = new_rule();
    // cur_cmd must still hold the rule command, so this test precedes the keyword scans, which
    // change it. The dimensions not set here keep what new_rule gave them.
    if (cur_cmd == vrule) {
        width(q) = default_rule;
    } else {
        height(q) = default_rule;
        depth(q) = 0;
    }
    // The keywords may come in any order and may repeat, in which case the last value wins.
    for (;;) {
        if (scan_keyword("width")) {
            scan_dimen(false, false, false);
            width(q) = cur_val;
        } else if (scan_keyword("height")) {
            scan_dimen(false, false, false);
            height(q) = cur_val;
        } else if (scan_keyword("depth")) {
            scan_dimen(false, false, false);
            depth(q) = cur_val;
        } else {
            return q;
        }
    }
}

// This just reports; callers carry on with the number unchanged, which is what equates 1mu with
// 1pt.
void mu_error() {
    report_error("Incompatible glue units", {"I'm going to assume that 1mu=1pt when they're mixed."});
}

void scan_and_pack_name() {
    // Scanning must come first, because it sets the name, area and extension that the packing step
    // takes.
    scan_file_name();
    pack_file_name(cur_name, cur_area, cur_ext);
}

}  // namespace qx
