// Box and node display, tracing diagnostics and font-kind errors.
#include "xetex-display.h"

#include <cmath>
#include <cstdlib>

#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-errors.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-primitives.h"
#include "xetex-scaledmath.h"

namespace qx {

namespace {

// Writes boxes, math lists, glue, marks and the current mode nest in readable form, and provides
// the selector switching used for diagnostics. show_box sets the depth and breadth limits,
// show_node_list prints one line per node, and the line printers call back into it for nested
// lists. The nesting prefix is the unfinished string at the top of the string pool: a character is
// appended before a nested list and removed after it, so its length is also the depth. These
// appends are unchecked, so depth_threshold has to be set to fit the free pool before a display
// starts.
constexpr int32_t language_default_pg = 0x830000;  // prev_graf field of a paragraph in the default language

// Length of the unfinished string, which during a display equals the nesting depth.
inline int32_t cur_length() { return pool_ptr - str_start[str_ptr - first_pool_string]; }
// There is no bounds test here; show_box and short_display_n keep the depth within the pool.
inline void append_char(UTF16_code c) { str_pool[pool_ptr++] = c; }
inline void flush_char() { --pool_ptr; }

// A font number beyond font_max, as a damaged node may hold, prints '*' and is not used as an
// index.
void print_font_id(int32_t f) {
    if (f > font_max) print_char('*');
    else print_esc(hash[font_id_base + f].text);
}

// The nested list of a node, shown with one more prefix character.
void node_list_display(int32_t p, UTF16_code c) {
    append_char(c);
    show_node_list(p);
    flush_char();
}

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t round_to_int(double x) { return static_cast<int32_t>(x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5)); }

void print_box_line(int32_t p) {
    if (type(p) == hlist_node) print_esc_cstr("h");
    else if (type(p) == vlist_node) print_esc_cstr("v");
    else print_esc_cstr("unset");
    print_cstr("box(");
    print_scaled(height(p));
    print_char('+');
    print_scaled(depth(p));
    print_cstr(")x");
    print_scaled(width(p));
    if (type(p) == unset_node) {
        // The field holds the columns spanned beyond the first, so 2 is shown as 3 columns.
        if (span_count(p) != 0) {
            print_cstr(" (");
            print_int(span_count(p) + 1);
            print_cstr(" columns)");
        }
        if (glue_stretch(p) != 0) {
            print_cstr(", stretch ");
            print_glue(glue_stretch(p), glue_order(p), nullptr);
        }
        if (glue_shrink(p) != 0) {
            print_cstr(", shrink ");
            // An unset box has no glue sign yet; that field holds the order of its shrink.
            print_glue(glue_shrink(p), glue_sign(p), nullptr);
        }
    } else {
        double g = glue_set(p);
        if (g != 0.0 && glue_sign(p) != normal) {
            print_cstr(", glue set ");
            if (glue_sign(p) == shrinking) print_cstr("- ");
            // Large ratios are cut off before the conversion to an integer: 20000 * 65536 is
            // 1310720000 and fits in 32 bits, while 40000 * 65536 would not.
            if (std::fabs(g) > 20000.0) {
                if (g > 0) print_char('>');
                else print_cstr("< -");
                print_glue(20000 * unity, glue_order(p), nullptr);
            } else {
                // A ratio of 1.5 becomes 98304 and prints as 1.5.
                print_glue(round_to_int(unity * g), glue_order(p), nullptr);
            }
        }
        if (shift_amount(p) != 0) {
            print_cstr(", shifted ");
            print_scaled(shift_amount(p));
        }
        if (type(p) == hlist_node && subtype(p) == dlist) print_cstr(", display");
    }
    node_list_display(list_ptr(p), '.');
}

void print_whatsit_line(int32_t p) {
    switch (subtype(p)) {
    case open_node:
        print_write_whatsit("openout", p);
        print_char('=');
        print_file_name(open_name(p), open_area(p), open_ext(p));
        break;
    case write_node:
        print_write_whatsit("write", p);
        print_mark(write_tokens(p));
        break;
    case close_node:
        print_write_whatsit("closeout", p);
        break;
    case special_node:
        print_esc_cstr("special");
        print_mark(write_tokens(p));
        break;
    case language_node:
        print_esc_cstr("setlanguage");
        print_int(what_lang(p));
        print_cstr(" (hyphenmin ");
        print_int(what_lhm(p));
        print_char(',');
        print_int(what_rhm(p));
        print_char(')');
        break;
    case pdf_save_pos_node:
        print_esc_cstr("pdfsavepos");
        break;
    case native_word_node:
    case native_word_node_AT:
        print_font_id(native_font(p));
        print_char(' ');
        print_native_word(p);
        break;
    case glyph_node:
        print_font_id(native_font(p));
        print_cstr(" glyph#");
        print_int(native_glyph(p));
        break;
    case pic_node:
    case pdf_node: {
        print_esc_cstr(subtype(p) == pic_node ? "XeTeXpicfile" : "XeTeXpdffile");
        print_cstr("( ");
        const char* path = pic_path(p);
        // The length comes from the node, not from a terminator, and the cast keeps bytes from
        // 0x80 up from turning negative.
        for (int32_t i = 0; i < pic_path_length(p); ++i) print_raw_char(static_cast<unsigned char>(path[i]), true);
        print_char('"');
        break;
    }
    default:
        print_cstr("whatsit?");
        break;
    }
}

void print_glue_line(int32_t p) {
    // Leaders share the glue node type and are told apart by subtype; they carry a box or rule,
    // shown as a nested list.
    if (subtype(p) >= a_leaders) {
        print_esc_cstr("");
        if (subtype(p) == c_leaders) print_char('c');
        else if (subtype(p) == x_leaders) print_char('x');
        print_cstr("leaders ");
        print_spec(glue_ptr(p), nullptr);
        node_list_display(leader_ptr(p), '.');
        return;
    }
    print_esc_cstr("glue");
    if (subtype(p) != normal) {
        print_char('(');
        // Here the subtype is the glue parameter's number plus one, so 1 names parameter 0,
        // lineskip.
        if (subtype(p) < cond_math_glue) print_skip_param(subtype(p) - 1);
        else if (subtype(p) == cond_math_glue) print_esc_cstr("nonscript");
        else print_esc_cstr("mskip");
        print_char(')');
    }
    // The nonscript marker has no size of its own, so no specification is printed for it.
    if (subtype(p) != cond_math_glue) {
        print_char(' ');
        if (subtype(p) < cond_math_glue) print_spec(glue_ptr(p), nullptr);
        else print_spec(glue_ptr(p), "mu");
    }
}

// A delimiter with four zero fields is the null delimiter, which print_fraction_line leaves out.
bool delimiter_is_set(int32_t d) {
    const four_quarters& q = mem[d].b16;
    return q.s0 != 0 || q.s1 != 0 || q.s2 != 0 || q.s3 != 0;
}

void print_noad_line(int32_t p) {
    switch (type(p)) {
    case ord_noad: print_esc_cstr("mathord"); break;
    case op_noad: print_esc_cstr("mathop"); break;
    case bin_noad: print_esc_cstr("mathbin"); break;
    case rel_noad: print_esc_cstr("mathrel"); break;
    case open_noad: print_esc_cstr("mathopen"); break;
    case close_noad: print_esc_cstr("mathclose"); break;
    case punct_noad: print_esc_cstr("mathpunct"); break;
    case inner_noad: print_esc_cstr("mathinner"); break;
    case over_noad: print_esc_cstr("overline"); break;
    case under_noad: print_esc_cstr("underline"); break;
    case vcenter_noad: print_esc_cstr("vcenter"); break;
    case radical_noad:
        print_esc_cstr("radical");
        print_delimiter(left_delimiter(p));
        break;
    case accent_noad:
        print_esc_cstr("accent");
        print_fam_and_char(accent_chr(p));
        break;
    case left_noad:
        print_esc_cstr("left");
        // Left and right noads keep their delimiter in the nucleus field, which is why the nucleus
        // display below is skipped for them.
        print_delimiter(nucleus(p));
        break;
    case right_noad:
        if (subtype(p) == normal) print_esc_cstr("right");
        else print_esc_cstr("middle");
        print_delimiter(nucleus(p));
        break;
    }
    if (type(p) < left_noad) {
        if (subtype(p) != normal) {
            if (subtype(p) == limits) print_esc_cstr("limits");
            else print_esc_cstr("nolimits");
        }
        print_subsidiary_data(nucleus(p), '.');
    }
    print_subsidiary_data(supscr(p), '^');
    print_subsidiary_data(subscr(p), '_');
}

void print_fraction_line(int32_t p) {
    print_esc_cstr("fraction, thickness ");
    // default_code is a marker and not a dimension, so it must not reach print_scaled.
    if (thickness(p) == default_code)
        print_cstr("= default");
    else print_scaled(thickness(p));
    if (delimiter_is_set(left_delimiter(p))) {
        print_cstr(", left-delimiter ");
        print_delimiter(left_delimiter(p));
    }
    if (delimiter_is_set(right_delimiter(p))) {
        print_cstr(", right-delimiter ");
        print_delimiter(right_delimiter(p));
    }
    // The prefix characters tell the two parts apart: a backslash for the numerator, a slash for
    // the denominator.
    print_subsidiary_data(numerator(p), '\\');
    print_subsidiary_data(denominator(p), '/');
}

void print_node_line(int32_t p) {
    switch (type(p)) {
    case hlist_node:
    case vlist_node:
    case unset_node:
        print_box_line(p);
        break;
    case rule_node:
        print_esc_cstr("rule(");
        print_rule_dimen(height(p));
        print_char('+');
        print_rule_dimen(depth(p));
        print_cstr(")x");
        print_rule_dimen(width(p));
        break;
    case ins_node:
        print_esc_cstr("insert");
        print_int(subtype(p));
        print_cstr(", natural size ");
        print_scaled(height(p));
        print_cstr("; split(");
        print_spec(split_top_ptr(p), nullptr);
        print_char(',');
        print_scaled(depth(p));
        print_cstr("); float cost ");
        print_int(float_cost(p));
        node_list_display(ins_ptr(p), '.');
        break;
    case whatsit_node:
        print_whatsit_line(p);
        break;
    case glue_node:
        print_glue_line(p);
        break;
    case kern_node:
        if (subtype(p) != mu_kern) {
            print_esc_cstr("kern");
            if (subtype(p) != normal) print_char(' ');
            print_scaled(width(p));
            if (subtype(p) == acc_kern) print_cstr(" (for accent)");
            else if (subtype(p) == space_adjustment) print_cstr(" (space adjustment)");
        } else {
            print_esc_cstr("mkern");
            print_scaled(width(p));
            print_cstr("mu");
        }
        break;
    case margin_kern_node:
        print_esc_cstr("kern");
        print_scaled(width(p));
        if (subtype(p) == margin_kern_left) print_cstr(" (left margin)");
        else print_cstr(" (right margin)");
        break;
    case math_node:
        // Above after, an odd subtype closes a segment and an even one opens it, and the range it
        // falls in gives the letter.
        if (subtype(p) > after) {
            if (subtype(p) % 2 == 1) print_esc_cstr("end");
            else print_esc_cstr("begin");
            if (subtype(p) > R_code) print_char('R');
            else if (subtype(p) > L_code) print_char('L');
            else print_char('M');
        } else {
            print_esc_cstr("math");
            if (subtype(p) == before) print_cstr("on");
            else print_cstr("off");
            if (width(p) != 0) {
                print_cstr(", surrounded ");
                print_scaled(width(p));
            }
        }
        break;
    case ligature_node:
        print_font_and_char(lig_char(p));
        print_cstr(" (ligature ");
        // The subtype combines two flags, 2 for the left boundary and 1 for the right, so 3 prints
        // a bar on both sides.
        if (subtype(p) > 1) print_char('|');
        // The font was just printed with the ligature character; setting it here keeps
        // short_display from naming it again.
        font_in_short_display = font(lig_char(p));
        short_display(lig_ptr(p));
        if (subtype(p) % 2 == 1) print_char('|');
        print_char(')');
        break;
    case penalty_node:
        print_esc_cstr("penalty ");
        print_int(penalty(p));
        break;
    case disc_node:
        print_esc_cstr("discretionary");
        if (replace_count(p) > 0) {
            print_cstr(" replacing ");
            print_int(replace_count(p));
        }
        // The text before the break is marked with '.' and the text after it with '|'. The
        // replaced nodes follow in the main list and are displayed there.
        node_list_display(pre_break(p), '.');
        node_list_display(post_break(p), '|');
        break;
    case mark_node:
        print_esc_cstr("mark");
        if (mark_class(p) != 0) {
            print_char('s');
            print_int(mark_class(p));
        }
        print_mark(mark_ptr(p));
        break;
    case adjust_node:
        print_esc_cstr("vadjust");
        if (subtype(p) != 0) print_cstr(" pre ");
        node_list_display(adjust_ptr(p), '.');
        break;
    case style_node:
        print_style(subtype(p));
        break;
    case choice_node:
        print_esc_cstr("mathchoice");
        // The four branches are told apart by their prefix letter, with a small s for scriptscript
        // style.
        node_list_display(display_mlist(p), 'D');
        node_list_display(text_mlist(p), 'T');
        node_list_display(script_mlist(p), 'S');
        node_list_display(script_script_mlist(p), 's');
        break;
    case ord_noad:
    case op_noad:
    case bin_noad:
    case rel_noad:
    case open_noad:
    case close_noad:
    case punct_noad:
    case inner_noad:
    case radical_noad:
    case over_noad:
    case under_noad:
    case vcenter_noad:
    case accent_noad:
    case left_noad:
    case right_noad:
        print_noad_line(p);
        break;
    case fraction_noad:
        print_fraction_line(p);
        break;
    default:
        print_cstr("Unknown node type!");
        break;
    }
}

void print_plus(int32_t i, const char* s) {
    if (page_so_far[i] != 0) {
        print_cstr(" plus ");
        print_scaled(page_so_far[i]);
        print_cstr(s);
    }
}

// Builds the message shared by the font errors below. The diagnostic capture is closed before
// error() is called, once the text is complete.
void font_kind_error(int32_t cmd, int32_t c, int32_t f, const char* what) {
    error_here_with_diagnostic("Cannot use ");
    print_cmd_chr(static_cast<uint16_t>(cmd), c);
    print_cstr(" with ");
    print(font_name[f]);
    print_cstr(what);
    capture_to_diagnostic(nullptr);
    error();
}

}  // namespace

// Displays a list within the user's depth and breadth limits, followed by a line end.
void show_box(int32_t p) {
    depth_threshold = int_par(show_box_depth_code);
    breadth_max = int_par(show_box_breadth_code);
    // A breadth of zero or less is taken as 5.
    if (breadth_max <= 0) breadth_max = 5;
    // Each nesting level adds one character to the pool. With pool_size 1000, pool_ptr 990 and a
    // depth of 20, the depth is cut to 9.
    if (pool_ptr + depth_threshold >= pool_size) depth_threshold = pool_size - pool_ptr - 1;
    show_node_list(p);
    print_ln();
}

// Like show_box, but with breadth m taken as given, a depth limited only by the pool, and no final
// line end.
void short_display_n(int32_t p, int32_t m) {
    breadth_max = m;
    depth_threshold = pool_size - pool_ptr - 1;
    show_node_list(p);
}

void show_node_list(int32_t p) {
    // With a threshold of 3, lists at depth 3 are still shown, while a nonempty one at depth 4 is
    // reduced to "[]".
    if (cur_length() > depth_threshold) {
        if (p != null_pointer) print_cstr(" []");
        return;
    }
    int32_t n = 0;
    while (p > 0) {
        print_ln();
        print_current_string();
        // Tested before the node is read, since a bad link could point past the end of memory.
        if (p > mem_end) {
            print_cstr("Bad link, display aborted.");
            return;
        }
        ++n;
        // With breadth_max 5, five nodes are printed and a sixth is replaced by "etc.".
        if (n > breadth_max) {
            print_cstr("etc.");
            return;
        }
        if (is_char_node(p)) print_font_and_char(p);
        else print_node_line(p);
        p = link(p);
    }
}

// Prints the text of a list in brief, with "[]" for boxes and similar items. The font is named
// only where it changes from font_in_short_display, so a caller sets that variable first; nested
// calls share it.
void short_display(int32_t p) {
    while (p > 0) {
        if (is_char_node(p)) {
            if (p <= mem_end) {
                if (font(p) != font_in_short_display) {
                    print_font_id(font(p));
                    print_char(' ');
                    font_in_short_display = font(p);
                }
                print(character(p));
            }
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case ins_node:
            case mark_node:
            case adjust_node:
            case unset_node:
                print_cstr("[]");
                break;
            case whatsit_node:
                if (subtype(p) == native_word_node || subtype(p) == native_word_node_AT) {
                    if (native_font(p) != font_in_short_display) {
                        print_font_id(native_font(p));
                        print_char(' ');
                        font_in_short_display = native_font(p);
                    }
                    print_native_word(p);
                } else {
                    print_cstr("[]");
                }
                break;
            case rule_node:
                print_char('|');
                break;
            case glue_node:
                // This compares pointers, so only the shared zero_glue specification is left out,
                // and other glue shows as one space.
                if (glue_ptr(p) != zero_glue) print_char(' ');
                break;
            case math_node:
                if (subtype(p) >= L_code) print_cstr("[]");
                else print_char('$');
                break;
            case ligature_node:
                short_display(lig_ptr(p));
                break;
            case disc_node: {
                short_display(pre_break(p));
                short_display(post_break(p));
                // The next replace_count nodes are the unbroken form of the same text, so they are
                // skipped after both broken parts are shown. p ends on the last of them and the
                // common step below moves past it.
                int32_t n = replace_count(p);
                while (n > 0) {
                    // p must stay on a real node, because its link is read again after the switch.
                    if (link(p) != null_pointer) p = link(p);
                    --n;
                }
                break;
            }
            default:
                break;
            }
        }
        p = link(p);
    }
}

void show_activities() {
    // The current level lives in cur_list; storing it in its slot lets the loop treat all levels
    // alike.
    nest[nest_ptr] = cur_list;
    print_nl_cstr("");
    print_ln();
    for (int32_t p = nest_ptr; p >= 0; --p) {
        int32_t m = nest[p].mode;
        memory_word a = nest[p].aux;
        print_nl_cstr("### ");
        print_mode(m);
        print_cstr(" entered at line ");
        // A negative mode_line marks a level begun by the output routine, so its sign is dropped
        // here and tested below.
        print_int(std::abs(nest[p].mode_line));
        // In horizontal mode prev_graf packs left minimum * 0x400000 + right minimum * 65536 +
        // language. 0x830000 thus means 2, 3 and language 0, and 0x830005 prints language 5 with
        // hyphenmin 2,3.
        if (m == hmode && nest[p].prev_graf != language_default_pg) {
            int32_t pg = nest[p].prev_graf;
            print_cstr(" (language");
            print_int(pg % 65536);
            print_cstr(":hyphenmin");
            print_int(pg / 0x400000);
            print_char(',');
            print_int((pg / 65536) % 64);
            print_char(')');
        }
        if (nest[p].mode_line < 0) print_cstr(" (\\output routine)");
        // The current page belongs to the outermost level, so it is shown there, ahead of that
        // level's own list.
        if (p == 0) {
            if (page_head != page_tail) {
                print_nl_cstr("### current page:");
                if (output_active) print_cstr(" (held over for next output)");
                show_box(link(page_head));
                if (page_contents > 0) {
                    print_nl_cstr("total height ");
                    print_totals();
                    print_nl_cstr(" goal height ");
                    print_scaled(page_so_far[0]);
                    // The insertion list is circular, so the walk ends on returning to
                    // page_ins_head.
                    for (int32_t r = link(page_ins_head); r != page_ins_head; r = link(r)) {
                        print_ln();
                        print_esc_cstr("insert");
                        // t is reused: first the insertion class, then the size it adds, then a
                        // count of nodes.
                        int32_t t = subtype(r);
                        print_int(t);
                        print_cstr(" adds ");
                        // The class's count register scales the height in thousandths. Dividing
                        // first keeps the product small: a height of 65536000 with count 500 gives
                        // 65536 * 500 = 32768000, half the height.
                        if (count(t) == 1000) t = height(r);
                        else t = x_over_n(height(r), 1000) * count(t);
                        print_scaled(t);
                        if (type(r) == split_up) {
                            int32_t q = page_head;
                            t = 0;
                            // Counts the insertions of this class up to and including the one that
                            // may be split. broken_ins(r) must be on the page list, or the loop
                            // would not end there.
                            do {
                                q = link(q);
                                if (type(q) == ins_node && subtype(q) == subtype(r)) ++t;
                            } while (q != broken_ins(r));
                            print_cstr(", #");
                            print_int(t);
                            print_cstr(" might split");
                        }
                    }
                }
            }
            if (link(contrib_head) != null_pointer) print_nl_cstr("### recent contributions:");
        }
        show_box(link(nest[p].head));
        // The meaning of the aux word depends on the mode: the previous depth in vertical mode,
        // space factor and language in horizontal mode, and an unfinished fraction in math mode.
        switch (std::abs(m) / (max_command_code + 1)) {
        case 0:
            print_nl_cstr("prevdepth ");
            if (a.b32.s1 <= ignore_depth) print_cstr("ignored");
            else print_scaled(a.b32.s1);
            if (nest[p].prev_graf != 0) {
                print_cstr(", prevgraf ");
                print_int(nest[p].prev_graf);
                print_cstr(nest[p].prev_graf != 1 ? " lines" : " line");
            }
            break;
        case 1:
            print_nl_cstr("spacefactor ");
            print_int(a.b32.s0);
            // The language is shown only for a positive mode, so restricted horizontal mode omits
            // it.
            if (m > 0 && a.b32.s1 > 0) {
                print_cstr(", current language ");
                print_int(a.b32.s1);
            }
            break;
        case 2:
            if (a.b32.s1 != null_pointer) {
                print_cstr("this will begin denominator of:");
                show_box(a.b32.s1);
            }
            break;
        default:
            break;
        }
    }
}

// Starts tracing output, which goes to the log alone unless online tracing is on. It must be
// paired with end_diagnostic. There is a single old_setting, which show_context also writes, so
// neither a second pair nor a call of show_context may come between the two.
void begin_diagnostic() {
    old_setting = selector;
    if (int_par(tracing_online_code) <= 0 && selector == term_and_log) {
        --selector;
        if (history == spotless) history = warning_issued;
    }
}

void end_diagnostic(bool blank_line) {
    // The line is ended before selector is restored, so the line end goes to the same place as the
    // text.
    print_nl_cstr("");
    if (blank_line) print_ln();
    selector = old_setting;
}

void print_font_and_char(int32_t p) {
    if (p > mem_end) {
        print_esc_cstr("CLOBBERED.");
        return;
    }
    print_font_id(font(p));
    print_char(' ');
    print(character(p));
}

void print_mark(int32_t p) {
    print_char('{');
    // The lower bound also catches a null pointer. The limit keeps the token text a little shorter
    // than one output line.
    if (p < hi_mem_min || p > mem_end) print_esc_cstr("CLOBBERED.");
    else show_token_list(link(p), null_pointer, max_print_line - 10);
    print_char('}');
}

void print_rule_dimen(scaled d) {
    // null_flag marks a dimension that is left to the enclosing box and has no number to print.
    if (d == null_flag) print_char('*');
    else print_scaled(d);
}

// s is the unit for finite glue and may be null; infinite orders print their own unit. The order
// filll gives "fil" and two more l's, and an order out of range prints "foul".
void print_glue(scaled d, int32_t order, const char* s) {
    print_scaled(d);
    if (order < normal || order > filll) {
        print_cstr("foul");
    } else if (order > normal) {
        print_cstr("fil");
        while (order > fil) {
            print_char('l');
            --order;
        }
    } else if (s != nullptr) {
        print_cstr(s);
    }
}

void print_spec(int32_t p, const char* s) {
    // A specification must lie in the lower part of memory; other pointers print '*' and are not
    // read.
    if (p < 0 || p >= lo_mem_max) {
        print_char('*');
        return;
    }
    print_scaled(width(p));
    if (s != nullptr) print_cstr(s);
    if (stretch(p) != 0) {
        print_cstr(" plus ");
        print_glue(stretch(p), stretch_order(p), s);
    }
    if (shrink(p) != 0) {
        print_cstr(" minus ");
        print_glue(shrink(p), shrink_order(p), s);
    }
}

// The low byte of s1 is the family and its high byte holds the character bits above 16. With s1
// 0x0102 and s0 0xD400 this prints family 2 and character 0x1D400.
void print_fam_and_char(int32_t p) {
    const four_quarters& q = mem[p].b16;
    print_esc_cstr("fam");
    print_int(q.s1 & 0xFF);
    print_char(' ');
    print_usv(q.s0 + ((q.s1 >> 8) << 16));
}

void print_delimiter(int32_t p) {
    const four_quarters& q = mem[p].b16;
    // Packs the small and large variants into one number. s3 = 2, s2 = 0x66, s1 = 3 and s0 = 8
    // give 0x266 * 0x1000 + 0x308 = 0x266308. The sum is unsigned because a large s3 would
    // overflow a signed int.
    uint32_t a = (static_cast<uint32_t>(q.s2) + static_cast<uint32_t>(q.s3 & 0xFFF) * 256u) * 4096u + q.s0 +
                 static_cast<uint32_t>(q.s1) * 256u;
    int32_t v = static_cast<int32_t>(a);
    // A value with the top bit set has become negative and is printed in decimal.
    if (v < 0) print_int(v);
    else print_hex(v);
}

// Shows one field of a noad with c added to the prefix; an empty field prints nothing.
void print_subsidiary_data(int32_t p, UTF16_code c) {
    // The test is >= where show_node_list uses >, because the prefix has not grown yet: at depth 3
    // with threshold 3 the contents would be at depth 4.
    if (cur_length() >= depth_threshold) {
        if (math_type(p) != 0) print_cstr(" []");
        return;
    }
    append_char(c);
    // show_info takes its argument from this global, so it must be set before the calls below.
    temp_ptr = p;
    switch (math_type(p)) {
    case math_char:
        print_ln();
        print_current_string();
        print_fam_and_char(p);
        break;
    case sub_box:
        show_info();
        break;
    case sub_mlist:
        // show_node_list prints nothing for an empty list, so an empty subformula is written as
        // "{}" here.
        if (info(p) == null_pointer) {
            print_ln();
            print_current_string();
            print_cstr("{}");
        } else {
            show_info();
        }
        break;
    default:
        break;
    }
    flush_char();
}

// Reads temp_ptr once, before the nested display can change it.
void show_info() { show_node_list(info(temp_ptr)); }

void print_style(int32_t c) {
    // Styles come in pairs, plain and cramped, that share a name: 2 and 3 are both textstyle.
    switch (c / 2) {
    case 0: print_esc_cstr("displaystyle"); break;
    case 1: print_esc_cstr("textstyle"); break;
    case 2: print_esc_cstr("scriptstyle"); break;
    case 3: print_esc_cstr("scriptscriptstyle"); break;
    default: print_cstr("Unknown style!"); break;
    }
}

void print_skip_param(int32_t n) {
    // The position in the table is the parameter's code, so the order must follow the codes.
    static const char* const names[glue_pars] = {
        "lineskip",  "baselineskip", "parskip",   "abovedisplayskip",   "belowdisplayskip",
        "abovedisplayshortskip", "belowdisplayshortskip", "leftskip", "rightskip", "topskip",
        "splittopskip", "tabskip", "spaceskip", "xspaceskip", "parfillskip", "XeTeXlinebreakskip",
        "thinmuskip", "medmuskip", "thickmuskip"};
    if (n >= 0 && n < glue_pars) print_esc_cstr(names[n]);
    else print_cstr("[unknown glue parameter!]");
}

void print_param(int32_t n) {
    // Indexed by parameter code, like the glue names. A nullptr keeps the place of a code without
    // a printable name, which then gets the unknown message.
    static const char* const names[int_pars] = {
        "pretolerance", "tolerance", "linepenalty", "hyphenpenalty", "exhyphenpenalty", "clubpenalty",
        "widowpenalty", "displaywidowpenalty", "brokenpenalty", "binoppenalty", "relpenalty",
        "predisplaypenalty", "postdisplaypenalty", "interlinepenalty", "doublehyphendemerits",
        "finalhyphendemerits", "adjdemerits", "mag", "delimiterfactor", "looseness", "time", "day", "month",
        "year", "showboxbreadth", "showboxdepth", "hbadness", "vbadness", "pausing", "tracingonline",
        "tracingmacros", "tracingstats", "tracingparagraphs", "tracingpages", "tracingoutput",
        "tracinglostchars", "tracingcommands", "tracingrestores", "uchyph", "outputpenalty", "maxdeadcycles",
        "hangafter", "floatingpenalty", "globaldefs", "fam", "escapechar", "defaulthyphenchar",
        "defaultskewchar", "endlinechar", "newlinechar", "language", "lefthyphenmin", "righthyphenmin",
        "holdinginserts", "errorcontextlines", "tracingstacklevels", "tracingassigns", "tracinggroups",
        "tracingifs", "tracingscantokens", "tracingnesting", "predisplaydirection", "lastlinefit",
        "savingvdiscards", "savinghyphcodes", "suppressfontnotfounderror", nullptr, "XeTeXlinebreakpenalty",
        "XeTeXprotrudechars", "TeXXeTstate", "XeTeXdashbreakstate", "XeTeXupwardsmode", "XeTeXuseglyphmetrics",
        "XeTeXinterchartokenstate", "XeTeXinputnormalization", nullptr, nullptr, "XeTeXtracingfonts",
        "XeTeXinterwordspaceshaping", "XeTeXgenerateactualtext", "XeTeXhyphenatablelength", "synctex",
        "pdfoutput"};
    if (n >= 0 && n < int_pars && names[n] != nullptr) print_esc_cstr(names[n]);
    else print_cstr("[unknown int32_t parameter!]");
}

void print_length_param(int32_t n) {
    // The entries follow the dimension parameter codes; a code outside the table gets the unknown
    // message.
    static const char* const names[dimen_pars] = {
        "parindent", "mathsurround", "lineskiplimit", "hsize", "vsize", "maxdepth", "splitmaxdepth",
        "boxmaxdepth", "hfuzz", "vfuzz", "delimitershortfall", "nulldelimiterspace", "scriptspace",
        "predisplaysize", "displaywidth", "displayindent", "overfullrule", "hangindent", "hoffset", "voffset",
        "emergencystretch", "pdfpagewidth", "pdfpageheight"};
    if (n >= 0 && n < dimen_pars) print_esc_cstr(names[n]);
    else print_cstr("[unknown dimen parameter!]");
}

// Entry 1 of page_so_far is the height so far, 2 to 5 are the stretch by rising order, and 6 is
// the shrink. Zero parts are left out.
void print_totals() {
    print_scaled(page_so_far[1]);
    print_plus(2, "");
    print_plus(3, "fil");
    print_plus(4, "fill");
    print_plus(5, "filll");
    if (page_so_far[6] != 0) {
        print_cstr(" minus ");
        print_scaled(page_so_far[6]);
    }
}

void not_aat_font_error(int32_t cmd, int32_t c, int32_t f) { font_kind_error(cmd, c, f, "; not an AAT font"); }
void not_aat_gr_font_error(int32_t cmd, int32_t c, int32_t f) {
    font_kind_error(cmd, c, f, "; not an AAT or Graphite font");
}
void not_ot_font_error(int32_t cmd, int32_t c, int32_t f) { font_kind_error(cmd, c, f, "; not an OpenType Layout font"); }
void not_native_font_error(int32_t cmd, int32_t c, int32_t f) {
    font_kind_error(cmd, c, f, "; not a native platform font");
}

}  // namespace qx
