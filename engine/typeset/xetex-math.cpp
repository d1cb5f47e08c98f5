// Math lists: building noads in math mode.
//
// State: a math list is an entry of the semantic nest with mode -mmode (in text and
// in every inner group) or mmode (a display). Its aux word holds the incompleat
// noad (a fraction waiting for its denominator), its eTeX_aux the last \left or
// \middle noad of a list opened by one. push_math opens a list and a save level;
// fin_mlist closes the list (pop_nest); the caller closes the save level.
#include "xetex-math.h"

#include "xetex.h"
#include "xetex-stub.h"

namespace qx {

namespace {

// Bit 30 marks a delimiter value that carries a family and a code point, and store_delimiter tests
// for it. With the largest family, 255 * 0x200000 = 0x1FE00000, the sum stays below 0x60000000 and
// so stays positive, which matters because scan_delimiter takes a negative value as a missing
// delimiter.
constexpr int32_t unicode_delimiter_base = 0x40000000;

// init_math and start_eq_no set \fam to -1, which fails this test, so variable-family characters
// keep the family in their own code until the formula assigns \fam.
bool fam_in_range() { return int_par(cur_fam_code) >= 0 && int_par(cur_fam_code) < number_math_families; }

// Fills math field p with the character of math code c (class, family, code point):
// a variable-family class takes \fam when it is a family.
void set_math_field(int32_t p, uint32_t c) {
    // The code point takes bits 0 to 20, the class bits 21 to 23 and the family bits 24 to 31. For
    // example 0x01E00061 is class 7, family 1, code point 0x61.
    const uint32_t cp = c & 0x1FFFFF;
    uint32_t fam = (c >> 24) & 0xFF;
    if (((c >> 21) & 7) == var_fam_class && fam_in_range()) fam = static_cast<uint32_t>(int_par(cur_fam_code));
    math_type(p) = math_char;
    mem[p].b16.s0 = static_cast<uint16_t>(cp & 0xFFFF);
    // The low byte is the family and the high byte the bits of the code point above 16: U+1D465 in
    // family 1 gives s0 = 0xD465 and s1 = 1 + 256 * 1. fetch and field_fam undo this packing and
    // have to change with it.
    mem[p].b16.s1 = static_cast<uint16_t>(fam + 256 * (cp >> 16));
}

// A fifteen-bit code is one hex digit each for class and family, then two for the character:
// 0x7161 gives class 7, family 1, character 0x61.
int32_t tex_to_math_code(int32_t v) {
    return static_cast<int32_t>(((v >> 12) & 7) * static_cast<uint32_t>(math_class_shift) +
                                ((v >> 8) & 15) * static_cast<uint32_t>(math_fam_shift) + (v & 255));
}

// \Umathchar's three values combined into a math code.
int32_t scan_three_part_math_char() {
    // Each scan leaves its result in cur_val and so overwrites the one before, hence the copies of
    // class and family between the calls.
    scan_math_class_int();
    const uint32_t cls = static_cast<uint32_t>(cur_val);
    scan_math_fam_int();
    const uint32_t fam = static_cast<uint32_t>(cur_val);
    scan_usv_num();
    // The sum is unsigned because a family of 128 or more reaches the top bit. The result may
    // therefore be negative as an int32_t, and set_math_field casts it back before taking it
    // apart.
    return static_cast<int32_t>(cls * math_class_shift + fam * math_fam_shift + static_cast<uint32_t>(cur_val));
}

// A character whose math code is "active" stands for its active-character meaning.
void treat_as_active(int32_t ch) {
    // The expanded meaning goes back to the input instead of being returned, so the caller has to
    // read on: scan_math repeats its loop, while set_math_char returns without adding a noad.
    cur_cs = ch + active_base;
    cur_cmd = eq_type(cur_cs);
    cur_chr = equiv(cur_cs);
    x_token();
    back_input();
}

// The four quarters are family and character of the small variant, then family and character of
// the large one. The value must not be negative; scan_delimiter replaces a negative one by 0
// before calling.
void store_delimiter(int32_t p, int32_t v) {
    four_quarters& q = mem[p].b16;
    if (v >= unicode_delimiter_base) {
        const int32_t fam = (v - unicode_delimiter_base) / 0x200000;
        // The base is itself a multiple of 0x200000, so the remainder is the code point without
        // subtracting the base first.
        const int32_t cp = v % 0x200000;
        q.s3 = static_cast<uint16_t>(fam + 256 * (cp >> 16));
        q.s2 = static_cast<uint16_t>(cp & 0xFFFF);
        q.s1 = 0;
        q.s0 = 0;
    } else {
        // For example 0x028300 gives small family 0 and character 0x28, large family 3 and
        // character 0.
        q.s3 = static_cast<uint16_t>((v >> 20) & 15);
        q.s2 = static_cast<uint16_t>((v >> 12) & 255);
        q.s1 = static_cast<uint16_t>((v >> 8) & 15);
        q.s0 = static_cast<uint16_t>(v & 255);
    }
}

// Four zero quarters are the null delimiter, the same contents that store_delimiter writes for the
// value 0. math_fraction needs them for a fraction without delimiters of its own.
void clear_delimiter(int32_t p) {
    mem[p].b16.s0 = mem[p].b16.s1 = mem[p].b16.s2 = mem[p].b16.s3 = 0;
}

// Macros are expanded on the way; the first token that is neither a space nor \relax is left in
// cur_cmd and cur_chr for the caller's switch.
void get_nonblank_noncall_x_token() {
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);
}

// The math symbol and extension fonts of every size carry enough parameters (an
// OpenType math font has its MATH table instead).
bool math_fonts_sufficient(int32_t fam, int32_t needed) {
    for (int32_t size : {text_size, script_size, script_script_size}) {
        const int32_t f = fam_fnt(fam + size);
        // One deficient size is enough to fail, even if the formula would not use that size.
        if (font_params[f] < needed && !is_new_math_font(f)) return false;
    }
    return true;
}

// Deletes the current formula, with an error, unless the math symbol and
// extension fonts are there; true when it was deleted.
bool delete_if_fonts_missing() {
    // The layout code reads symbol parameters up to number 22, the axis height, so a font with
    // fewer would be read past its own parameters.
    if (!math_fonts_sufficient(2, 22)) {
        report_error("Math formula deleted: Insufficient symbol fonts",
                     {"Sorry, but I can't typeset math unless \\textfont 2",
                      "and \\scriptfont 2 and \\scriptscriptfont 2 have all",
                      "the \\fontdimen values needed in math symbol fonts."});
        // Only the contents of the list go; the nest level stays open, so after_math can still
        // close it with fin_mlist.
        flush_math();
        return true;
    }
    // The highest extension parameter the layout reads is number 13, the space outside the limits
    // of an operator.
    if (!math_fonts_sufficient(3, 13)) {
        report_error("Math formula deleted: Insufficient extension fonts",
                     {"Sorry, but I can't typeset math unless \\textfont 3",
                      "and \\scriptfont 3 and \\scriptscriptfont 3 have all",
                      "the \\fontdimen values needed in math extension fonts."});
        flush_math();
        return true;
    }
    return false;
}

}  // namespace

// The new level must exist before the assignments, which would otherwise hit the enclosing list.
// Both aux values start as null because math_fraction and fin_mlist take a non-null incompleat
// noad as a fraction waiting for its denominator.
void push_math(int32_t c) {
    push_nest();
    cur_list.mode = -mmode;
    incompleat_noad() = null_pointer;
    cur_list.eTeX_aux = null_pointer;
    new_save_level(c);
}

void init_math() {
    get_token();
    // A second $ opens a display only where the mode is positive. In restricted horizontal mode
    // the mode is negative, so the token goes back to the input and closes the formula again: $$
    // there is an empty formula.
    if (cur_cmd == math_shift && cur_list.mode > 0) {
        init_display();
        return;
    }
    back_input();
    push_math(math_shift_group);
    // Set after push_math, so the value belongs to the formula's group and unsave brings the outer
    // \fam back. The \everymath tokens are started last and are thus read before the token that
    // was put back.
    eq_word_define(int_base + cur_fam_code, -1);
    if (toks_par(every_math_code) != null_pointer) begin_token_list(toks_par(every_math_code), every_math_text);
}

void start_eq_no() {
    // The command's own code goes on the save stack below the level that push_math opens, so it is
    // still there after that level has been closed.
    saved(0) = cur_chr;
    ++save_ptr;
    push_math(math_shift_group);
    eq_word_define(int_base + cur_fam_code, -1);
    if (toks_par(every_math_code) != null_pointer) begin_token_list(toks_par(every_math_code), every_math_text);
}

// Fills p at once from a single character, or else opens a group and returns with p still
// unfilled, its address waiting on the save stack until the group ends. Callers therefore finish
// all other work on the noad first and make this their last step.
void scan_math(int32_t p) {
    int32_t c = 0;
    for (;;) {
        get_nonblank_noncall_x_token();
        switch (cur_cmd) {
        case letter:
        case other_char:
        case char_given:
            c = math_code(cur_chr);
            // Only the code point bits are compared, so the class and family of the code play no
            // part in the active test.
            if ((c & 0x1FFFFF) == active_math_char) {
                treat_as_active(cur_chr);
                continue;
            }
            break;
        case char_num:
            scan_char_num();
            // The number scanned becomes the current character, because both the math code lookup
            // and treat_as_active work from cur_chr.
            cur_chr = cur_val;
            cur_cmd = char_given;
            c = math_code(cur_chr);
            if ((c & 0x1FFFFF) == active_math_char) {
                treat_as_active(cur_chr);
                continue;
            }
            break;
        case math_char_num:
            if (cur_chr == unicode_math_char_code) {
                c = scan_three_part_math_char();
            } else if (cur_chr == unicode_math_code) {
                scan_xetex_math_char_int();
                c = cur_val;
            } else {
                scan_fifteen_bit_int();
                c = tex_to_math_code(cur_val);
            }
            break;
        case math_given:
            // This constant still has the fifteen-bit form and needs converting; the value of
            // XeTeX_math_given below is already a packed math code.
            c = tex_to_math_code(cur_chr);
            break;
        case XeTeX_math_given:
            c = cur_chr;
            break;
        case delim_num:
            if (cur_chr == unicode_math_code) {
                c = scan_three_part_math_char();
            } else {
                scan_delimiter_int();
                // Dividing by 4096 drops the twelve bits of the large variant. For 0x4266308 the
                // class is 4 and s is 0x4266, hence family 2 and character 0x66.
                const int32_t s = cur_val / 4096;
                c = static_cast<int32_t>(((cur_val >> 24) & 7) * static_cast<uint32_t>(math_class_shift) +
                                         ((s >> 8) & 15) * static_cast<uint32_t>(math_fam_shift) + (s & 255));
            }
            break;
        default:
            // Any other token has to begin a braced sub-formula. It is put back so that
            // scan_left_brace can check for the brace itself.
            back_input();
            scan_left_brace();
            saved(0) = p;
            ++save_ptr;
            push_math(math_group);
            return;
        }
        break;
    }
    set_math_field(p, static_cast<uint32_t>(c));
}

void set_math_char(int32_t c) {
    const uint32_t u = static_cast<uint32_t>(c);
    if ((u & 0x1FFFFF) == static_cast<uint32_t>(active_math_char)) {
        // cur_chr must still hold the character that the code c was looked up for, since the
        // active meaning is found through it.
        treat_as_active(cur_chr);
        return;
    }
    const int32_t p = new_noad();
    set_math_field(nucleus(p), u);
    const uint32_t cls = (u >> 21) & 7;
    // Classes 0 to 6 map straight onto the noad types from ord_noad on, so those types must stay
    // in class order. Class 7 only says that the family may vary, and makes an ordinary atom.
    type(p) = static_cast<uint16_t>(cls == var_fam_class ? ord_noad : ord_noad + cls);
    tail_append(p);
}

// The noad is not linked into a list; that is left to the caller. Its three fields start out empty
// because sub_sup and the layout code test their math type to see whether a nucleus or script is
// there.
int32_t new_noad() {
    const int32_t p = get_node(noad_size);
    type(p) = ord_noad;
    subtype(p) = 0;
    mem[nucleus(p)].b32 = empty_field.b32;
    mem[subscr(p)].b32 = empty_field.b32;
    mem[supscr(p)].b32 = empty_field.b32;
    return p;
}

// Style and choice nodes have the same size, which lets mlist_to_hlist turn a choice node into a
// style node in place.
int32_t new_style(small_number s) {
    const int32_t p = get_node(style_node_size);
    type(p) = style_node;
    subtype(p) = static_cast<uint16_t>(s);
    mem[p + 1].b32.s0 = mem[p + 1].b32.s1 = 0;
    mem[p + 2].b32.s0 = mem[p + 2].b32.s1 = 0;
    return p;
}

int32_t new_choice() {
    const int32_t p = get_node(style_node_size);
    type(p) = choice_node;
    subtype(p) = 0;
    display_mlist(p) = text_mlist(p) = script_mlist(p) = script_script_mlist(p) = null_pointer;
    return p;
}

void math_limit_switch() {
    // An empty list is ruled out first, as its tail is the list head and no noad. When several
    // limit controls follow one operator the last wins, since each overwrites the subtype.
    if (cur_list.head != cur_list.tail && type(cur_list.tail) == op_noad) {
        subtype(cur_list.tail) = static_cast<uint16_t>(cur_chr);
        return;
    }
    report_error("Limit controls must follow a math operator",
                 {"I'm ignoring this misplaced \\limits or \\nolimits command."});
}

void math_radical() {
    // A radical noad has room for a delimiter besides the usual fields, so new_noad with its
    // noad_size would be too small here.
    tail_append(get_node(radical_noad_size));
    type(cur_list.tail) = radical_noad;
    subtype(cur_list.tail) = 0;
    mem[nucleus(cur_list.tail)].b32 = empty_field.b32;
    mem[subscr(cur_list.tail)].b32 = empty_field.b32;
    mem[supscr(cur_list.tail)].b32 = empty_field.b32;
    scan_delimiter(left_delimiter(cur_list.tail), true);
    scan_math(nucleus(cur_list.tail));
}

void scan_delimiter(int32_t p, bool r) {
    // After \radical the delimiter is given as a number without a \delimiter command in front, so
    // no token is fetched and cur_chr still tells which form of number follows.
    if (r) {
        if (cur_chr == unicode_math_code) {
            scan_math_fam_int();
            const int32_t fam = cur_val;
            scan_usv_num();
            cur_val = unicode_delimiter_base + fam * 0x200000 + cur_val;
        } else {
            scan_delimiter_int();
        }
    } else {
        get_nonblank_noncall_x_token();
        switch (cur_cmd) {
        case letter:
        case other_char:
            // A character that may not serve as a delimiter has a negative code here and so ends
            // in the same error as an unsuitable token.
            cur_val = del_code(cur_chr);
            break;
        case delim_num:
            if (cur_chr == unicode_math_code) {
                // The class is read to get past it; the next scan overwrites it, as a delimiter
                // field has no place for a class.
                scan_math_class_int();
                scan_math_fam_int();
                const int32_t fam = cur_val;
                scan_usv_num();
                cur_val = unicode_delimiter_base + fam * 0x200000 + cur_val;
            } else {
                scan_delimiter_int();
            }
            break;
        default:
            cur_val = -1;
            break;
        }
    }
    if (cur_val < 0) {
        report_back_error("Missing delimiter (. inserted)",
                          {"I was expecting to see something like `(' or `\\{' or",
                           "`\\}' here. If you typed, e.g., `{' instead of `\\{', you",
                           "should probably delete the `{' by typing `1' now, so that",
                           "braces don't get unbalanced. Otherwise just proceed.",
                           "Acceptable delimiters are characters whose \\delcode is",
                           "nonnegative, or you can use `\\delimiter <delimiter code>'."});
        // After the error the null delimiter stands in, so p is filled on every path.
        cur_val = 0;
    }
    store_delimiter(p, cur_val);
}

void math_ac() {
    if (cur_cmd == accent) {
        error_here_with_diagnostic("Please use ");
        print_esc_cstr("mathaccent");
        print_cstr(" for accents in math mode");
        capture_to_diagnostic(nullptr);
        set_help_lines({"I'm changing \\accent to \\mathaccent here; wish me luck.",
                        "(Accents are not the same in formulas as they are in text.)"});
        error();
    }
    tail_append(get_node(accent_noad_size));
    const int32_t t = cur_list.tail;
    type(t) = accent_noad;
    subtype(t) = 0;
    mem[nucleus(t)].b32 = empty_field.b32;
    mem[subscr(t)].b32 = empty_field.b32;
    mem[supscr(t)].b32 = empty_field.b32;
    int32_t c = 0;
    if (cur_chr == unicode_math_code) {
        // The subtype works as two flags: 1 keeps the accent from being widened, 2 puts it below.
        // Plain is 0, fixed 1, bottom 2, and bottom fixed 3.
        if (scan_keyword("fixed")) {
            subtype(t) = 1;
        } else if (scan_keyword("bottom")) {
            subtype(t) = scan_keyword("fixed") ? 3 : 2;
        }
        c = scan_three_part_math_char();
    } else {
        scan_fifteen_bit_int();
        c = tex_to_math_code(cur_val);
    }
    set_math_field(accent_chr(t), static_cast<uint32_t>(c));
    scan_math(nucleus(t));
}

void append_choices() {
    tail_append(new_choice());
    // This counter says which of the four lists is being built. The choice node is appended before
    // push_math, so it is the tail of the outer list again each time an inner list has been
    // closed.
    saved(0) = 0;
    ++save_ptr;
    push_math(math_choice_group);
    scan_left_brace();
}

void build_choices() {
    // unsave brings save_ptr back to just above the counter, and fin_mlist makes the choice node
    // the current tail. Both must have happened before saved(-1) and cur_list.tail are used below.
    unsave();
    const int32_t p = fin_mlist(null_pointer);
    switch (saved(-1)) {
    case 0: display_mlist(cur_list.tail) = p; break;
    case 1: text_mlist(cur_list.tail) = p; break;
    case 2: script_mlist(cur_list.tail) = p; break;
    default:
        script_script_mlist(cur_list.tail) = p;
        // The fourth list is the last: the counter is dropped from the save stack and no further
        // group is opened.
        --save_ptr;
        return;
    }
    ++saved(-1);
    push_math(math_choice_group);
    scan_left_brace();
}

void sub_sup() {
    int32_t t = 0;
    int32_t p = null_pointer;
    // The subscript field lies directly after the superscript field, so one offset serves both
    // commands.
    const int32_t offset = cur_cmd == sup_mark ? 0 : 1;
    // Only noads from ord_noad up to, but not including, left_noad can carry scripts. After
    // anything else, or in an empty list, p stays null and an empty noad is made for the script.
    if (cur_list.tail != cur_list.head && type(cur_list.tail) >= ord_noad && type(cur_list.tail) < left_noad) {
        p = supscr(cur_list.tail) + offset;
        t = math_type(p);
    }
    if (p == null_pointer || t != 0) {
        tail_append(new_noad());
        p = supscr(cur_list.tail) + offset;
        // t still describes the field of the earlier noad. In x^1^2 it is nonzero for the second
        // ^, so the 2 goes onto the new empty noad and the error is reported.
        if (t != 0) {
            if (cur_cmd == sup_mark) {
                report_error("Double superscript", {"I treat `x^1^2' essentially like `x^1{}^2'."});
            } else {
                report_error("Double subscript", {"I treat `x_1_2' essentially like `x_1{}_2'."});
            }
        }
    }
    scan_math(p);
}

void math_fraction() {
    const int32_t c = cur_chr;
    if (incompleat_noad() != null_pointer) {
        // The delimiters and the dimension of a rejected fraction are still scanned, so that they
        // do not end up in the formula as ordinary material.
        if (c >= delimited_code) {
            scan_delimiter(garbage, false);
            scan_delimiter(garbage, false);
        }
        if (c % delimited_code == above_code) scan_dimen(false, false, false);
        report_error("Ambiguous; you need another { and }",
                     {"I'm ignoring this fraction specification, since I don't",
                      "know whether a construction like `x \\over y \\over z'",
                      "means `{x \\over y} \\over z' or `x \\over {y \\over z}'."});
        return;
    }
    const int32_t n = get_node(fraction_noad_size);
    incompleat_noad() = n;
    type(n) = fraction_noad;
    subtype(n) = 0;
    math_type(numerator(n)) = sub_mlist;
    // All that the list holds so far becomes the numerator, an opening \left noad included;
    // fin_mlist moves that one out again. The emptied list then collects the denominator.
    info(numerator(n)) = link(cur_list.head);
    mem[denominator(n)].b32 = empty_field.b32;
    clear_delimiter(left_delimiter(n));
    clear_delimiter(right_delimiter(n));
    link(cur_list.head) = null_pointer;
    cur_list.tail = cur_list.head;
    if (c >= delimited_code) {
        scan_delimiter(left_delimiter(n), false);
        scan_delimiter(right_delimiter(n), false);
    }
    switch (c % delimited_code) {
    case above_code:
        scan_dimen(false, false, false);
        thickness(n) = cur_val;
        break;
    case 1:
        // Only a marker for the font's default rule thickness, which make_fraction puts in at
        // layout time when the size is known.
        thickness(n) = default_code;
        break;
    default:
        thickness(n) = 0;
        break;
    }
}

void math_left_right() {
    const int32_t t = cur_chr;
    // A \middle or \right is valid only directly inside a \left group. In a plain formula its
    // delimiter is read and dropped with the error; in any other group off_save deals with the
    // mismatch.
    if (t != left_noad && cur_group != math_left_group) {
        if (cur_group == math_shift_group) {
            scan_delimiter(garbage, false);
            error_here_with_diagnostic("Extra ");
            print_esc_cstr(t == 1 ? "middle" : "right");
            capture_to_diagnostic(nullptr);
            if (t == 1) set_help_lines({"I'm ignoring a \\middle that had no matching \\left."});
            else set_help_lines({"I'm ignoring a \\right that had no matching \\left."});
            error();
        } else {
            off_save();
        }
        return;
    }
    const int32_t p = new_noad();
    type(p) = static_cast<uint16_t>(t);
    scan_delimiter(nucleus(p), false);
    if (t == 1) {
        // A \middle is kept as a right noad with subtype 1, so the layout sizes it like the outer
        // delimiters.
        type(p) = right_noad;
        subtype(p) = 1;
    }
    int32_t q = p;
    if (t != left_noad) {
        // The inner list is closed with p as its last noad, and q is its first. For \middle a new
        // level then takes the same list up again with p as tail, so the group's definitions end
        // there but its atoms stay together.
        q = fin_mlist(p);
        unsave();
    }
    if (t != right_noad) {
        push_math(math_left_group);
        link(cur_list.head) = q;
        cur_list.tail = p;
        cur_list.eTeX_aux = p;
    } else {
        // The finished list, from its \left to its \right, becomes the nucleus of a single inner
        // atom of the outer list.
        tail_append(new_noad());
        type(cur_list.tail) = inner_noad;
        math_type(nucleus(cur_list.tail)) = sub_mlist;
        info(nucleus(cur_list.tail)) = q;
    }
}

// Returns the first node of the closed list, with p as its last node if p is not null. An open
// fraction is finished here, the current list becoming its denominator.
int32_t fin_mlist(int32_t p) {
    int32_t q;
    const int32_t inc = incompleat_noad();
    if (inc != null_pointer) {
        math_type(denominator(inc)) = sub_mlist;
        info(denominator(inc)) = link(cur_list.head);
        if (p == null_pointer) {
            q = inc;
        } else {
            q = info(numerator(inc));
            if (type(q) != left_noad || cur_list.eTeX_aux == null_pointer) confusion("right");
            // The delimiters must not stay in the numerator. For \left( a \over b \right) the
            // numerator held "( a"; it is cut after the last \left or \middle, and the result is
            // "(", the fraction of a and b, then ")".
            info(numerator(inc)) = link(cur_list.eTeX_aux);
            link(cur_list.eTeX_aux) = inc;
            link(inc) = p;
        }
    } else {
        link(cur_list.tail) = p;
        q = link(cur_list.head);
    }
    // Popping comes last, since the list head, tail and aux used above belong to the level being
    // dropped.
    pop_nest();
    return q;
}

void after_math() {
    // A display keeps its prototype box in its list, which fin_mlist leaves.
    int32_t j = cur_list.mode == mmode ? cur_list.eTeX_aux : null_pointer;
    // The check runs before fin_mlist because it empties the current list, which has to be still
    // open.
    bool danger = delete_if_fonts_missing();
    int32_t m = cur_list.mode;
    int32_t p = fin_mlist(null_pointer);
    int32_t a = null_pointer;
    bool l = false;
    // Equal and opposite modes mean that an inner formula ended directly inside a display, which
    // is how an equation number is nested.
    if (cur_list.mode == -m) {
        // The end of an equation number: the display's own list follows it.
        a = fin_eq_no(p, l);
        j = cur_list.mode == mmode ? cur_list.eTeX_aux : null_pointer;
        danger = delete_if_fonts_missing();
        m = cur_list.mode;
        p = fin_mlist(null_pointer);
    }
    if (m > 0) {
        fin_display(p, a, l, danger, j);
        return;
    }
    tail_append(new_math(dimen_par(math_surround_code), 0));
    cur_mlist = p;
    cur_style = text_style;
    // Break penalties are wanted only where the enclosing list is a paragraph, whose mode is
    // positive; a restricted horizontal list is not broken into lines.
    mlist_penalties = cur_list.mode > 0;
    mlist_to_hlist();
    link(cur_list.tail) = link(temp_head);
    while (link(cur_list.tail) != null_pointer) cur_list.tail = link(cur_list.tail);
    tail_append(new_math(dimen_par(math_surround_code), 1));
    space_factor() = 1000;
    // The group is closed only after conversion, so the layout still sees the families and
    // parameters assigned inside the formula.
    unsave();
}

void flush_math() {
    flush_node_list(link(cur_list.head));
    flush_node_list(incompleat_noad());
    // The freed lists must be unlinked at once, so that a later fin_mlist finds an empty list and
    // no fraction.
    link(cur_list.head) = null_pointer;
    cur_list.tail = cur_list.head;
    incompleat_noad() = null_pointer;
}

}  // namespace qx
