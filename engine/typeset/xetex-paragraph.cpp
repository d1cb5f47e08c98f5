// Insertions, marks, italic corrections, discretionaries and accents.
#include "xetex-paragraph.h"

#include <cmath>
#include <cstdlib>

#include "xetex.h"

namespace qx {

namespace {

// Opens the group of one part of a \discretionary.
void begin_discretionary_part() {
    // The group opens before the brace is scanned and the new list is pushed after it;
    // build_discretionary undoes the two with unsave and pop_nest.
    new_save_level(disc_group);
    scan_left_brace();
    push_nest();
    cur_list.mode = -hmode;
    space_factor() = 1000;
}

// The TFM character information of character node p, through its font's mapping.
memory_word tfm_char_info(int32_t p) { return char_info(font(p), effective_char(true, font(p), character(p))); }

}  // namespace

// The class number and the "pre" flag go on the save stack, below the new group's own entries, so
// that they are found again at saved(-2) and saved(-1) once the group has been unsaved.
void begin_insert_or_adjust() {
    const bool vadjust_cmd = cur_cmd == vadjust;
    if (vadjust_cmd) {
        // 255 marks a \vadjust in the slot where an insertion keeps its class, which is why
        // \insert255 is refused below and turned into class 0.
        cur_val = 255;
    } else {
        scan_eight_bit_int();
        if (cur_val == 255) {
            error_here_with_diagnostic("You can't ");
            print_esc_cstr("insert");
            print_int(255);
            set_help_lines({"I'm changing to \\insert0; box 255 is special."});
            error();
            cur_val = 0;
        }
    }
    saved(0) = cur_val;
    saved(1) = vadjust_cmd && scan_keyword("pre") ? 1 : 0;
    save_ptr += 2;
    new_save_level(insert_group);
    scan_left_brace();
    // Must follow new_save_level: the paragraph parameters it resets are then local to the group
    // and return when it ends.
    normal_paragraph();
    push_nest();
    cur_list.mode = -vmode;
    // With ignore_depth no interline glue is put before the first box of the new vertical list.
    prev_depth() = ignore_depth;
}

void make_mark() {
    int32_t c = 0;
    if (cur_chr != 0) {
        scan_register_num();
        // Copied at once, since expanding the mark text in scan_toks can overwrite cur_val. A zero
        // cur_chr reads no number and gives class 0.
        c = cur_val;
    }
    scan_toks(false, true);
    const int32_t p = get_node(small_node_size);
    mark_class(p) = c;
    type(p) = mark_node;
    subtype(p) = 0;
    // The node takes over the token list that scan_toks left in def_ref; no copy is made.
    mark_ptr(p) = def_ref;
    tail_append(p);
}

void append_italic_correction() {
    const int32_t t = cur_list.tail;
    // In an empty list the tail is the head itself, which is not a real node and must not be
    // examined.
    if (t == cur_list.head) return;
    scaled w;
    if (is_char_node(t)) {
        w = char_italic(font(t), tfm_char_info(t));
    } else if (type(t) == ligature_node) {
        w = char_italic(font(lig_char(t)), tfm_char_info(lig_char(t)));
    } else if (is_native_word(t)) {
        w = real_get_native_italic_correction(t);
    } else if (type(t) == whatsit_node && subtype(t) == glyph_node) {
        w = real_get_native_glyph_italic_correction(t);
    } else {
        return;
    }
    tail_append(new_kern(w));
    // new_kern makes a font kern; the explicit subtype lets a line break occur there when glue
    // follows.
    subtype(cur_list.tail) = explicit_kern;
}

// The node joins the list before a group opens, so it is the tail of the enclosing list each time
// build_discretionary pops back to it. \- is complete at once; otherwise saved(-1) counts the
// parts, from 0 to 2.
void append_discretionary() {
    tail_append(new_disc());
    if (cur_chr == 1) {
        // \-: the font's hyphen character before the break.
        const int32_t c = hyphen_char[cur_font()];
        // A negative or too large hyphen character leaves the pre-break text empty.
        if (c >= 0 && c < too_big_char) pre_break(cur_list.tail) = new_character(cur_font(), static_cast<UTF16_code>(c));
    } else {
        ++save_ptr;
        saved(-1) = 0;
        begin_discretionary_part();
    }
}

// Runs at the end of each of the three groups. saved(-1) tells which part has just ended; the
// first two calls open the next part, the third removes the counter.
void build_discretionary() {
    unsave();
    // Only boxes, rules, characters, ligatures, kerns and native glyph material
    // may stay in a part; the rest is shown and deleted.
    int32_t q = cur_list.head;
    int32_t p = link(q);
    int32_t n = 0;
    while (p != null_pointer) {
        // Character nodes have no type field, so is_char_node has to be tested first.
        if (!is_char_node(p) && type(p) > rule_node && type(p) != kern_node && type(p) != ligature_node &&
            (type(p) != whatsit_node || (!is_native_word(p) && subtype(p) != glyph_node))) {
            error_here_with_diagnostic("Improper discretionary list");
            set_help_lines({"Discretionary lists must contain only boxes and kerns."});
            error();
            begin_diagnostic();
            diagnostic_begin_capture_warning_here();
            print_nl_cstr("The following discretionary sublist has been deleted:");
            show_box(p);
            capture_to_diagnostic(nullptr);
            end_diagnostic(true);
            // The offending node goes with everything after it, legal or not: from two characters,
            // a penalty and a kern, the two characters stay and n is 2.
            flush_node_list(p);
            link(q) = null_pointer;
            break;
        }
        q = p;
        p = link(q);
        ++n;
    }
    // Taken before pop_nest, which makes the enclosing list current again.
    p = link(cur_list.head);
    pop_nest();
    switch (saved(-1)) {
    case 0:
        pre_break(cur_list.tail) = p;
        break;
    case 1:
        post_break(cur_list.tail) = p;
        break;
    default: {
        // The replacement text follows the discretionary in the list.
        if (n > 0 && std::abs(cur_list.mode) == mmode) {
            error_here_with_diagnostic("Illegal math ");
            print_esc_cstr("discretionary");
            set_help_lines({"Sorry: The third part of a discretionary break must be",
                            "empty, in math formulas. I had to delete your third part."});
            flush_node_list(p);
            n = 0;
            error();
        } else {
            link(cur_list.tail) = p;
        }
        // replace_count has 16 bits. A longer list is reported and stays linked in, but its length
        // is not recorded.
        if (n <= 65535) {
            replace_count(cur_list.tail) = static_cast<uint16_t>(n);
        } else {
            error_here_with_diagnostic("Discretionary list is too long");
            set_help_lines({"Wow---I never thought anybody would tweak me here.",
                            "You can't seriously need such a huge discretionary list?"});
            error();
        }
        // q is the last node kept. With n zero it would point at the popped list's head or at a
        // freed node, so the tail stays on the discretionary.
        if (n > 0) cur_list.tail = q;
        --save_ptr;
        return;
    }
    }
    ++saved(-1);
    begin_discretionary_part();
}

// Builds kern, accent, kern, character, the kerns cancelling the accent's width. An accent missing
// from its font appends nothing, and one with no character after it is set alone.
void make_accent() {
    scan_char_num();
    internal_font_number f = cur_font();
    int32_t p = new_character(f, static_cast<UTF16_code>(cur_val));
    if (p == null_pointer) return;
    const scaled x = param(x_height_code, f);
    // Font parameters are scaled integers with 65536 as one, so a stored slant of 16384 becomes
    // 0.25.
    const double s = param(slant_code, f) / 65536.0;
    scaled a;
    scaled lsb = 0, rsb = 0;
    if (is_native_font(f)) {
        a = width(p);
        // An accent of zero width cannot be centred by its width, so its side bearings are used
        // instead.
        if (a == 0) get_native_char_sidebearings(f, cur_val, &lsb, &rsb);
    } else {
        a = char_width(f, tfm_char_info(p));
    }
    do_assignments();

    // The accented character, when one follows.
    int32_t q = null_pointer;
    // Read again because the assignments just done may have changed the font; the accent keeps the
    // measures of its own font.
    f = cur_font();
    if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given) {
        q = new_character(f, static_cast<UTF16_code>(cur_chr));
        // Both branches leave the character code in cur_val for the native height lookup below.
        cur_val = cur_chr;
    } else if (cur_cmd == char_num) {
        scan_char_num();
        q = new_character(f, static_cast<UTF16_code>(cur_val));
    } else {
        back_input();
    }

    if (q != null_pointer) {
        const double t = param(slant_code, f) / 65536.0;
        scaled w, h;
        if (is_native_font(f)) {
            w = width(q);
            scaled unused_depth;
            get_native_char_height_depth(f, cur_val, &h, &unused_depth);
        } else {
            const memory_word i = tfm_char_info(q);
            w = char_width(f, i);
            h = char_height(f, height_depth(i));
        }
        if (h != x) {
            p = hpack(p, 0, additional);
            // The accent is drawn to sit at height x, and a negative shift raises a box: with x
            // 4pt and h 7pt the shift is -3pt, so it rises 3pt.
            shift_amount(p) = x - h;
        }
        // Products are fused with their additions, as the reference does.
        const double half = (is_native_font(f) && a == 0) ? (w - lsb + rsb) / 2.0 : (w - a) / 2.0;
        // Centres the accent and corrects for both slants. With w 5pt, a 3pt, h 7pt, x 4pt and
        // both slants 0.25, this is 1 + 1.75 - 1 = 1.75pt.
        const scaled delta = tex_round(std::fma(-static_cast<double>(x), s, std::fma(static_cast<double>(h), t, half)));
        const int32_t r = new_kern(delta);
        subtype(r) = acc_kern;
        link(cur_list.tail) = r;
        link(r) = p;
        // Goes back over the first kern and the accent: 1.75 + 3 - 4.75 = 0, so the character
        // starts where it would without an accent.
        cur_list.tail = new_kern(-a - delta);
        subtype(cur_list.tail) = acc_kern;
        link(p) = cur_list.tail;
        p = q;
    }
    tail_append(p);
    space_factor() = 1000;
}

void align_error() {
    // Beyond two unmatched braces no repair is tried, and the token is dropped.
    if (std::abs(align_state) > 2) {
        error_here_with_diagnostic("Misplaced ");
        print_cmd_chr(cur_cmd, cur_chr);
        if (cur_tok == tab_token + '&')
            set_help_lines({"I can't figure out why you would want to use a tab mark",
                            "here. If you just want an ampersand, the remedy is",
                            "simple: Just type `I\\&' now. But if some right brace",
                            "up above has ended a previous alignment prematurely,",
                            "you're probably due for more error messages, and you",
                            "might try typing `S' now just to see what is salvageable."});
        else
            set_help_lines({"I can't figure out why you would want to use a tab mark",
                            "or \\cr or \\span just now. If something like a right brace",
                            "up above has ended a previous alignment prematurely,",
                            "you're probably due for more error messages, and you",
                            "might try typing `S' now just to see what is salvageable."});
        error();
        return;
    }
    // The alignment token goes back first, so that the brace ins_error pushes on top of it is read
    // before it.
    back_input();
    if (align_state < 0) {
        error_here_with_diagnostic("Missing { inserted");
        // Pushing a brace back changes align_state the opposite way to reading it; this step
        // offsets that, so that after the reread the count is one nearer zero.
        ++align_state;
        cur_tok = left_brace_token + '{';
    } else {
        error_here_with_diagnostic("Missing } inserted");
        --align_state;
        cur_tok = right_brace_token + '}';
    }
    set_help_lines({"I've put in what seems to be necessary to fix",
                    "the current column of the current alignment.",
                    "Try to go on, since this might almost work."});
    ins_error();
}

void no_align_error() {
    error_here_with_diagnostic("Misplaced ");
    print_esc_cstr("noalign");
    set_help_lines({"I expect to see \\noalign only after the \\cr of",
                    "an alignment. Proceed, and I'll ignore this case."});
    error();
}

void omit_error() {
    error_here_with_diagnostic("Misplaced ");
    print_esc_cstr("omit");
    set_help_lines({"I expect to see \\omit only after tab marks or the \\cr of",
                    "an alignment. Proceed, and I'll ignore this case."});
    error();
}

void cs_error() {
    error_here_with_diagnostic("Extra ");
    print_esc_cstr("endcsname");
    set_help_lines({"I'm ignoring this, since I wasn't doing a \\csname."});
    error();
}

// Ends an alignment entry, after checking that the input really stands at the end of a v_template.
void do_endv() {
    base_ptr = input_ptr;
    // The current level is held outside the stack, so it is stored there for the search to start
    // from it. The search then goes down through exhausted token lists.
    input_stack[base_ptr] = cur_input;
    while (input_stack[base_ptr].index != v_template && input_stack[base_ptr].loc == null_pointer &&
           input_stack[base_ptr].state == token_list)
        --base_ptr;
    // The loop may also have stopped at a list with tokens left or at a file level, where index
    // has another meaning; hence the full test.
    if (input_stack[base_ptr].index != v_template || input_stack[base_ptr].loc != null_pointer ||
        input_stack[base_ptr].state != token_list)
        fatal_error("(interwoven alignment preambles are not allowed)");
    if (cur_group == align_group) {
        end_graf();
        // end_graf must finish an open paragraph before fin_col packs the entry. A true result
        // from fin_col means the row is complete.
        if (fin_col()) fin_row();
    } else {
        // Some other group is still open inside the entry, so off_save deals with the mismatch
        // first.
        off_save();
    }
}

}  // namespace qx
