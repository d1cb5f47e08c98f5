// Alignment: \halign and \valign.
//
// State of one alignment, kept in globals while it is the innermost one and in an
// alignment stack node (push_alignment/pop_alignment) while a nested one runs:
//   preamble   link(align_head): tabskip glue, record, glue, record, ..., glue. A record
//              is a box-sized node: info = its span list (ending at end_span), width =
//              the widest entry so far (null_flag until one is seen), the u template in
//              the height word, the v template in the depth word, and extra_info = the
//              command that began the current entry, which the tokenizer replaces by the
//              modifier of the tab mark that ended it.
//   cur_align  the record of the current entry (while scanning the preamble: the last
//              node appended); cur_span the record where the current entry began (it
//              differs from cur_align after \span); cur_loop the glue before the
//              periodic part of the preamble, or null.
//   cur_head/cur_tail, cur_pre_head/cur_pre_tail  the \vadjust, insertion and mark
//              material that migrates out of the entries of the current \halign row,
//              headed by one-word nodes owned by this level.
//   align_state -1,000,000 while the preamble is read; 1,000,000 plus the brace balance
//              inside an entry; 0 marks an \omit entry whose u template is skipped.
// Transitions: init_align (push, read the preamble, two align groups, align_peek) ->
// per row init_row/init_span/init_col -> the tokenizer inserts the v template at & or
// \cr and main control reaches do_endv -> fin_col (next entry, or true at the row's
// end) -> fin_row -> align_peek -> ... -> align_peek meets "}" -> fin_align (set the
// glue, pop). Nested alignments in entries or \noalign push the whole state.
// Only the main-control thread touches any of this.
#include "xetex-align.h"

#include "xetex-commands.h"
#include "xetex-eqtb.h"
#include "xetex-nodes.h"
#include "xetex.h"

namespace qx {

namespace {

constexpr int32_t align_stack_node_size = 6;
constexpr int32_t span_node_size = 2;
constexpr uint16_t tab_skip_subtype = tab_skip_code + 1;
constexpr uint16_t dlist = 2;  // box subtype of a display line, read by ship-out
constexpr int32_t end_template_token = cs_token_flag + frozen_end_template;

int32_t& preamble() { return link(align_head); }
int32_t& u_part(int32_t p) { return mem[p + height_offset].b32.s1; }
int32_t& v_part(int32_t p) { return mem[p + depth_offset].b32.s1; }
int32_t& extra_info(int32_t p) { return info(p + list_offset); }

void free_avail(int32_t p) {
    link(p) = avail;
    avail = p;
}

// A copy of token list p (without a reference count), for a periodic record.
int32_t copy_template(int32_t r) {
    int32_t q = hold_head;
    while (r != null_pointer) {
        link(q) = get_avail();
        q = link(q);
        info(q) = info(r);
        r = link(r);
    }
    link(q) = null_pointer;
    return link(hold_head);
}

// Appends a tabskip glue node with spec s to the current list.
void append_tabskip(int32_t s) {
    tail_append(new_glue(s));
    subtype(cur_list.tail) = tab_skip_subtype;
}

bool is_preamble_end(uint16_t cmd) { return cmd <= car_ret && cmd >= tab_mark && align_state == -1000000; }

// The u template: tokens up to "#", leading spaces dropped. A first "&" with nothing
// collected marks the start of the periodic part.
int32_t scan_u_template() {
    int32_t p = hold_head;
    link(p) = null_pointer;
    for (;;) {
        get_preamble_token();
        if (cur_cmd == mac_param) break;
        if (is_preamble_end(cur_cmd)) {
            if (p == hold_head && cur_loop == null_pointer && cur_cmd == tab_mark) {
                cur_loop = cur_align;
            } else {
                error_here_with_diagnostic("Missing # inserted in alignment preamble");
                set_help_lines({"There should be exactly one # between &'s, when an",
                                "\\halign or \\valign is being set up. In this case you had",
                                "none, so I've put one in; maybe that will work."});
                back_error();
                break;
            }
        } else if (cur_cmd != spacer || p != hold_head) {
            link(p) = get_avail();
            p = link(p);
            info(p) = cur_tok;
        }
    }
    return link(hold_head);
}

// The v template: tokens up to & or \cr, closed by the end-template token.
int32_t scan_v_template() {
    int32_t p = hold_head;
    link(p) = null_pointer;
    for (;;) {
        get_preamble_token();
        if (is_preamble_end(cur_cmd)) break;
        if (cur_cmd == mac_param) {
            error_here_with_diagnostic("Only one # is allowed per tab");
            set_help_lines({"There should be exactly one # between &'s, when an",
                            "\\halign or \\valign is being set up. In this case you had",
                            "more than one, so I'm ignoring all but the first."});
            error();
            continue;
        }
        link(p) = get_avail();
        p = link(p);
        info(p) = cur_tok;
    }
    link(p) = get_avail();
    p = link(p);
    info(p) = end_template_token;
    return link(hold_head);
}

void scan_preamble(int32_t save_cs_ptr) {
    preamble() = null_pointer;
    cur_align = align_head;
    cur_loop = null_pointer;
    scanner_status = aligning;
    warning_index = save_cs_ptr;
    align_state = -1000000;
    for (;;) {
        link(cur_align) = new_param_glue(tab_skip_code);
        cur_align = link(cur_align);
        if (cur_cmd == car_ret) break;
        const int32_t u = scan_u_template();
        link(cur_align) = new_null_box();
        cur_align = link(cur_align);
        info(cur_align) = end_span;
        width(cur_align) = null_flag;
        u_part(cur_align) = u;
        v_part(cur_align) = scan_v_template();
    }
    scanner_status = normal;
}

void get_next_nonblank_nonprotected() {
    do {
        get_x_or_protected();
    } while (cur_cmd == spacer);
}

// More entries than records: the preamble grows by a copy of its periodic part, one
// record and its following glue at a time.
void lengthen_preamble(int32_t q) {
    link(q) = new_null_box();
    const int32_t p = link(q);
    info(p) = end_span;
    width(p) = null_flag;
    cur_loop = link(cur_loop);
    u_part(p) = copy_template(u_part(cur_loop));
    v_part(p) = copy_template(v_part(cur_loop));
    cur_loop = link(cur_loop);
    link(p) = new_glue(glue_ptr(cur_loop));
    subtype(link(p)) = tab_skip_subtype;
}

// Records w as the natural width of an entry spanning from cur_span to cur_align;
// returns the span count (the number of further columns).
int32_t record_span_width(scaled w) {
    int32_t n = 0;
    int32_t q = cur_span;
    do {
        ++n;
        q = link(link(q));
    } while (q != cur_align);
    if (n > max_quarterword) confusion("too many spans");
    q = cur_span;
    while (link(info(q)) < n) q = info(q);
    if (link(info(q)) > n) {
        const int32_t s = get_node(span_node_size);
        info(s) = info(q);
        link(s) = n;
        info(q) = s;
        width(s) = w;
    } else if (width(info(q)) < w) {
        width(info(q)) = w;
    }
    return n;
}

uint16_t highest_order(const scaled* totals) {
    if (totals[filll] != 0) return filll;
    if (totals[fill] != 0) return fill;
    if (totals[fil] != 0) return fil;
    return normal;
}

// Packs the finished entry as an unset node, records its width, and appends it.
void package_entry() {
    int32_t u;
    scaled w;
    if (cur_list.mode == -hmode) {
        adjust_tail = cur_tail;
        pre_adjust_tail = cur_pre_tail;
        u = hpack(link(cur_list.head), 0, additional);
        w = width(u);
        cur_tail = adjust_tail;
        adjust_tail = null_pointer;
        cur_pre_tail = pre_adjust_tail;
        pre_adjust_tail = null_pointer;
    } else {
        u = vpackage(link(cur_list.head), 0, additional, 0);
        w = height(u);
    }
    int32_t n = 0;
    if (cur_span != cur_align) n = record_span_width(w);
    else if (w > width(cur_align)) width(cur_align) = w;
    type(u) = unset_node;
    span_count(u) = static_cast<uint16_t>(n);
    uint16_t o = highest_order(total_stretch);
    glue_order(u) = o;
    glue_stretch(u) = total_stretch[o];
    o = highest_order(total_shrink);
    glue_sign(u) = o;
    glue_shrink(u) = total_shrink[o];
    pop_nest();
    tail_append(u);
}

// A column in which no entry appeared has width 0 and no tabskip after it.
void nullify_column(int32_t q) {
    width(q) = 0;
    const int32_t r = link(q);
    const int32_t s = glue_ptr(r);
    if (s != zero_glue) {
        add_glue_ref(zero_glue);
        delete_glue_ref(s);
        glue_ptr(r) = zero_glue;
    }
}

// Moves the span widths of record q onto the next record p: a span of m + 1 columns
// from q is a span of m columns from p once q's width and tabskip are taken off. Both
// lists are ordered by count; end_span's info serves as the link into p's list.
void merge_spans(int32_t q, int32_t p) {
    const scaled t = width(q) + width(glue_ptr(link(q)));
    int32_t r = info(q);
    int32_t s = end_span;
    info(s) = p;
    int32_t n = 1;
    do {
        width(r) -= t;
        const int32_t u = info(r);
        while (link(r) > n) {
            s = info(s);
            n = link(info(s)) + 1;
        }
        if (link(r) < n) {
            info(r) = info(s);
            info(s) = r;
            --link(r);
            s = r;
        } else {
            if (width(r) > width(info(s))) width(info(s)) = width(r);
            free_node(r, span_node_size);
        }
        r = u;
    } while (r != end_span);
}

// Fixes the column widths and turns the records into zero-size unset nodes, so the
// preamble can be packed like a row.
void fix_columns() {
    int32_t q = link(preamble());
    do {
        flush_list(u_part(q));
        flush_list(v_part(q));
        const int32_t p = link(link(q));
        if (width(q) == null_flag) nullify_column(q);
        if (info(q) != end_span) merge_spans(q, p);
        type(q) = unset_node;
        span_count(q) = 0;
        height(q) = 0;
        depth(q) = 0;
        glue_order(q) = normal;
        glue_sign(q) = normal;
        glue_stretch(q) = 0;
        glue_shrink(q) = 0;
        q = p;
    } while (q != null_pointer);
}

// Packs the preamble to the alignment's size; the result is the prototype row whose
// glue settings every row takes.
int32_t pack_preamble() {
    save_ptr -= 2;
    pack_begin_line = -cur_list.mode_line;
    int32_t p;
    if (cur_list.mode == -vmode) {
        // The prototype is never shipped: an overfull rule in it would only be freed.
        const scaled rule_save = dimen_par(overfull_rule_code);
        dimen_par(overfull_rule_code) = 0;
        p = hpack(preamble(), saved(1), static_cast<small_number>(saved(0)));
        dimen_par(overfull_rule_code) = rule_save;
    } else {
        int32_t q = link(preamble());
        do {
            height(q) = width(q);
            width(q) = 0;
            q = link(link(q));
        } while (q != null_pointer);
        p = vpackage(preamble(), saved(1), static_cast<small_number>(saved(0)), max_dimen);
        q = link(preamble());
        do {
            width(q) = height(q);
            height(q) = 0;
            q = link(link(q));
        } while (q != null_pointer);
    }
    pack_begin_line = 0;
    return p;
}

// The glue of unset entry r (of natural size `natural`) set to reach size t.
void set_entry_glue(int32_t r, scaled natural, scaled t) {
    if (t == natural) {
        glue_sign(r) = normal;
        glue_order(r) = normal;
        glue_set(r) = 0.0;
    } else if (t > natural) {
        const scaled total = glue_stretch(r);
        glue_sign(r) = stretching;
        glue_set(r) = total == 0 ? 0.0 : static_cast<double>(t - natural) / total;
    } else {
        const scaled total = glue_shrink(r);
        glue_order(r) = glue_sign(r);
        glue_sign(r) = shrinking;
        if (total == 0) glue_set(r) = 0.0;
        else if (glue_order(r) == normal && natural - t > total) glue_set(r) = 1.0;
        else glue_set(r) = static_cast<double>(natural - t) / total;
    }
}

// Turns the unset entry r of row q into a box as wide (or, in a \valign, as high) as
// the columns it spans in prototype p, s being the prototype record where it starts.
// The columns it spans beyond the first are stood for by tabskip glue and empty boxes
// linked after it. Returns the last node standing for the entry.
int32_t set_entry(int32_t r, int32_t q, int32_t p, int32_t& s) {
    int32_t n = span_count(r);
    scaled t = width(s);
    const scaled w = t;
    int32_t u = hold_head;
    subtype(r) = 0;
    while (n > 0) {
        --n;
        s = link(s);
        const int32_t v = glue_ptr(s);
        link(u) = new_glue(v);
        u = link(u);
        subtype(u) = tab_skip_subtype;
        t += width(v);
        if (glue_sign(p) == stretching) {
            if (stretch_order(v) == glue_order(p)) t += tex_round(glue_set(p) * stretch(v));
        } else if (glue_sign(p) == shrinking) {
            if (shrink_order(v) == glue_order(p)) t -= tex_round(glue_set(p) * shrink(v));
        }
        s = link(s);
        link(u) = new_null_box();
        u = link(u);
        t += width(s);
        if (cur_list.mode == -vmode) {
            width(u) = width(s);
        } else {
            type(u) = vlist_node;
            height(u) = width(s);
        }
    }
    if (cur_list.mode == -vmode) {
        height(r) = height(q);
        depth(r) = depth(q);
        set_entry_glue(r, width(r), t);
        width(r) = w;
        type(r) = hlist_node;
    } else {
        width(r) = width(q);
        set_entry_glue(r, height(r), t);
        height(r) = w;
        type(r) = vlist_node;
    }
    shift_amount(r) = 0;
    if (u == hold_head) return r;
    link(u) = link(r);
    link(r) = link(hold_head);
    return u;
}

// Sets every row of the alignment from prototype p; rules take its size, and are
// boxed with the display's shift o in a display.
void set_rows(int32_t p, scaled o) {
    int32_t q = link(cur_list.head);
    int32_t s = cur_list.head;
    const bool in_display = nest[nest_ptr - 1].mode == mmode;
    while (q != null_pointer) {
        if (!is_char_node(q)) {
            if (type(q) == unset_node) {
                if (cur_list.mode == -vmode) {
                    type(q) = hlist_node;
                    width(q) = width(p);
                    if (in_display) subtype(q) = dlist;
                } else {
                    type(q) = vlist_node;
                    height(q) = height(p);
                }
                glue_order(q) = glue_order(p);
                glue_sign(q) = glue_sign(p);
                glue_set(q) = glue_set(p);
                shift_amount(q) = o;
                int32_t r = link(list_ptr(q));
                int32_t ps = link(list_ptr(p));
                do {
                    r = set_entry(r, q, p, ps);
                    r = link(link(r));
                    ps = link(link(ps));
                } while (r != null_pointer);
            } else if (type(q) == rule_node) {
                if (width(q) == null_flag) width(q) = width(p);
                if (height(q) == null_flag) height(q) = height(p);
                if (depth(q) == null_flag) depth(q) = depth(p);
                if (o != 0) {
                    const int32_t r = link(q);
                    link(q) = null_pointer;
                    q = hpack(q, 0, additional);
                    shift_amount(q) = o;
                    link(q) = r;
                    link(s) = q;
                }
            }
        }
        s = q;
        q = link(q);
    }
}

// The alignment was the whole of a display: the display ends here.
void finish_display_alignment(int32_t p, int32_t q, const memory_word& aux_save) {
    do_assignments();
    if (cur_cmd != math_shift) {
        error_here_with_diagnostic("Missing $$ inserted");
        set_help_lines({"Displays can use special alignments (like \\eqalignno)",
                        "only if nothing but the alignment itself is between $$'s."});
        back_error();
    } else {
        check_display_end();
    }
    flush_node_list(cur_list.eTeX_aux);
    pop_nest();
    tail_append(new_penalty(int_par(pre_display_penalty_code)));
    tail_append(new_param_glue(above_display_skip_code));
    link(cur_list.tail) = p;
    if (p != null_pointer) cur_list.tail = q;
    tail_append(new_penalty(int_par(post_display_penalty_code)));
    tail_append(new_param_glue(below_display_skip_code));
    prev_depth() = aux_save.b32.s1;
    resume_after_display();
}

}  // namespace

void push_alignment() {
    const int32_t p = get_node(align_stack_node_size);
    link(p) = align_ptr;
    info(p) = cur_align;
    llink(p) = preamble();
    rlink(p) = cur_span;
    mem[p + 2].b32.s1 = cur_loop;
    mem[p + 3].b32.s1 = align_state;
    info(p + 4) = cur_head;
    link(p + 4) = cur_tail;
    info(p + 5) = cur_pre_head;
    link(p + 5) = cur_pre_tail;
    align_ptr = p;
    cur_head = get_avail();
    cur_pre_head = get_avail();
}

void pop_alignment() {
    free_avail(cur_head);
    free_avail(cur_pre_head);
    const int32_t p = align_ptr;
    cur_tail = link(p + 4);
    cur_head = info(p + 4);
    cur_pre_tail = link(p + 5);
    cur_pre_head = info(p + 5);
    align_state = mem[p + 3].b32.s1;
    cur_loop = mem[p + 2].b32.s1;
    cur_span = rlink(p);
    preamble() = llink(p);
    cur_align = info(p);
    align_ptr = link(p);
    free_node(p, align_stack_node_size);
}

void init_align() {
    const int32_t save_cs_ptr = cur_cs;
    push_alignment();
    align_state = -1000000;
    if (cur_list.mode == mmode && (cur_list.tail != cur_list.head || incompleat_noad() != null_pointer)) {
        error_here_with_diagnostic("Improper ");
        print_esc_cstr("halign");
        print_cstr(" inside $$'s");
        set_help_lines({"Displays can use special alignments (like \\eqalignno)",
                        "only if nothing but the alignment itself is between $$'s.",
                        "So I've deleted the formulas that preceded this alignment."});
        error();
        flush_math();
    }
    push_nest();
    if (cur_list.mode == mmode) {
        cur_list.mode = -vmode;
        prev_depth() = nest[nest_ptr - 2].aux.b32.s1;
    } else if (cur_list.mode > 0) {
        cur_list.mode = static_cast<int16_t>(-cur_list.mode);
    }
    scan_spec(align_group, false);
    scan_preamble(save_cs_ptr);
    new_save_level(align_group);
    if (toks_par(every_cr_code) != null_pointer) begin_token_list(toks_par(every_cr_code), every_cr_text);
    align_peek();
}

void get_preamble_token() {
    for (;;) {
        get_token();
        while (cur_chr == span_code && cur_cmd == tab_mark) {
            get_token();
            if (cur_cmd > max_command) {
                expand();
                get_token();
            }
        }
        if (cur_cmd == endv) fatal_error("(interwoven alignment preambles are not allowed)");
        if (cur_cmd != assign_glue || cur_chr != glue_base + tab_skip_code) return;
        scan_optional_equals();
        scan_glue(glue_val);
        if (int_par(global_defs_code) > 0) geq_define(glue_base + tab_skip_code, glue_ref, cur_val);
        else eq_define(glue_base + tab_skip_code, glue_ref, cur_val);
    }
}

void align_peek() {
    for (;;) {
        align_state = 1000000;
        get_next_nonblank_nonprotected();
        if (cur_cmd == no_align) {
            scan_left_brace();
            new_save_level(no_align_group);
            if (cur_list.mode == -vmode) normal_paragraph();
        } else if (cur_cmd == right_brace) {
            fin_align();
        } else if (cur_cmd == car_ret && cur_chr == cr_cr_code) {
            continue;
        } else {
            init_row();
            init_col();
        }
        return;
    }
}

void init_row() {
    push_nest();
    cur_list.mode = static_cast<int16_t>((-hmode - vmode) - cur_list.mode);
    if (cur_list.mode == -hmode) space_factor() = 0;
    else prev_depth() = 0;
    append_tabskip(glue_ptr(preamble()));
    cur_align = link(preamble());
    cur_tail = cur_head;
    cur_pre_tail = cur_pre_head;
    init_span(cur_align);
}

void init_span(int32_t p) {
    push_nest();
    if (cur_list.mode == -hmode) {
        space_factor() = 1000;
    } else {
        prev_depth() = ignore_depth;
        normal_paragraph();
    }
    cur_span = p;
}

void init_col() {
    extra_info(cur_align) = cur_cmd;
    if (cur_cmd == omit) {
        align_state = 0;
    } else {
        back_input();
        begin_token_list(u_part(cur_align), u_template);
    }
}

bool fin_col() {
    if (cur_align == null_pointer) confusion("endv");
    const int32_t q = link(cur_align);
    if (q == null_pointer) confusion("endv");
    if (align_state < 500000) fatal_error("(interwoven alignment preambles are not allowed)");
    int32_t p = link(q);
    if (p == null_pointer && extra_info(cur_align) < cr_code) {
        if (cur_loop != null_pointer) {
            lengthen_preamble(q);
            p = link(q);
        } else {
            error_here_with_diagnostic("Extra alignment tab has been changed to ");
            print_esc_cstr("cr");
            set_help_lines({"You have given more \\span or & marks than there were",
                            "in the preamble to the \\halign or \\valign now in progress.",
                            "So I'll assume that you meant to type \\cr instead."});
            extra_info(cur_align) = cr_code;
            error();
        }
    }
    if (extra_info(cur_align) != span_code) {
        unsave();
        new_save_level(align_group);
        package_entry();
        append_tabskip(glue_ptr(link(cur_align)));
        if (extra_info(cur_align) >= cr_code) return true;
        init_span(p);
    }
    align_state = 1000000;
    get_next_nonblank_nonprotected();
    cur_align = p;
    init_col();
    return false;
}

void fin_row() {
    int32_t p;
    if (cur_list.mode == -hmode) {
        p = hpack(link(cur_list.head), 0, additional);
        pop_nest();
        if (cur_pre_head != cur_pre_tail) {
            link(cur_list.tail) = link(cur_pre_head);
            cur_list.tail = cur_pre_tail;
        }
        append_to_vlist(p);
        if (cur_head != cur_tail) {
            link(cur_list.tail) = link(cur_head);
            cur_list.tail = cur_tail;
        }
    } else {
        p = vpackage(link(cur_list.head), 0, additional, max_dimen);
        pop_nest();
        tail_append(p);
        space_factor() = 1000;
    }
    // The shrink total shares the word of the shift amount, which packing left 0.
    type(p) = unset_node;
    glue_stretch(p) = 0;
    if (toks_par(every_cr_code) != null_pointer) begin_token_list(toks_par(every_cr_code), every_cr_text);
    align_peek();
}

void fin_align() {
    if (cur_group != align_group) confusion("align1");
    unsave();
    if (cur_group != align_group) confusion("align0");
    unsave();
    const scaled o = nest[nest_ptr - 1].mode == mmode ? dimen_par(display_indent_code) : 0;
    fix_columns();
    const int32_t p = pack_preamble();
    set_rows(p, o);
    flush_node_list(p);
    pop_alignment();

    const memory_word aux_save = cur_list.aux;
    const int32_t list = link(cur_list.head);
    const int32_t last = cur_list.tail;
    pop_nest();
    if (cur_list.mode == mmode) {
        finish_display_alignment(list, last, aux_save);
        return;
    }
    cur_list.aux = aux_save;
    link(cur_list.tail) = list;
    if (list != null_pointer) cur_list.tail = last;
    if (cur_list.mode == vmode) build_page();
}

void normal_paragraph() {
    if (int_par(looseness_code) != 0) eq_word_define(int_base + looseness_code, 0);
    if (dimen_par(hang_indent_code) != 0) eq_word_define(dimen_base + hang_indent_code, 0);
    if (int_par(hang_after_code) != 1) eq_word_define(int_base + hang_after_code, 1);
    if (equiv(par_shape_loc) != null_pointer) eq_define(par_shape_loc, shape_ref, null_pointer);
    if (equiv(inter_line_penalties_loc) != null_pointer) eq_define(inter_line_penalties_loc, shape_ref, null_pointer);
}

void do_assignments() {
    for (;;) {
        do {
            get_x_token();
        } while (cur_cmd == spacer || cur_cmd == relax);
        if (cur_cmd <= max_non_prefixed_command) return;
        set_box_allowed = false;
        prefixed_command();
        set_box_allowed = true;
    }
}

}  // namespace qx
