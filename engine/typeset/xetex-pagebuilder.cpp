// Page builder.
//
// State: the current page runs from link(page_head) to page_tail; contributions wait
// from link(contrib_head). page_contents moves
//   empty (0) -> inserts only (1)   an insertion reaches an empty page (freeze_page_specs)
//   empty/inserts -> box there (2)  the first box or rule arrives (freeze_page_specs when empty)
//   any -> empty                    fire_up cuts the page
// Invariants: while page_contents < 2 no glue, kern or penalty is on the page (they are
// discarded); best_page_break, least_page_cost, best_size and each record's best ins ptr
// describe the cheapest break seen since the page was frozen; while output_active,
// build_page does nothing, so the output routine's material waits on its own list.
// One thread (the engine's) touches all of it.
#include "xetex-pagebuilder.h"

#include "xetex.h"

namespace qx {

namespace {

// page_so_far entries.
inline scaled& page_goal() { return page_so_far[0]; }
inline scaled& page_total() { return page_so_far[1]; }
inline scaled& page_shrink() { return page_so_far[6]; }
inline scaled& page_depth() { return page_so_far[7]; }

// The empty-page state: also the state after a fire-up.
void start_new_page() {
    page_contents = 0;
    page_tail = page_head;
    link(page_head) = null_pointer;
    last_glue = max_halfword;
    last_penalty = 0;
    last_kern = 0;
    last_node_type = -1;
    page_depth() = 0;
    page_max_depth = 0;
}

void freeze_page_specs(uint8_t s) {
    page_contents = s;
    page_goal() = dimen_par(vsize_code);
    page_max_depth = dimen_par(max_depth_code);
    page_depth() = 0;
    for (int k = 1; k <= 6; ++k) page_so_far[k] = 0;
    least_page_cost = awful_bad;
}

// h scaled by the insertion class's \count n (per mille).
scaled scaled_by_count(scaled h, int32_t n) {
    if (count(n) == 1000) return h;
    return x_over_n(h, 1000) * count(n);
}

// The box of an insertion class must be void or a vbox; an hbox is shown and deleted.
void check_insertion_box(int32_t n) {
    if (box_reg(n) != null_pointer && type(box_reg(n)) != vlist_node) {
        error_here_with_diagnostic("Insertions can only be added to a vbox");
        set_help_lines({"Tut tut: You're trying to \\insert into a",
                        "\\box register that now contains an \\hbox.",
                        "Proceed, and I'll discard its present contents."});
        box_error(n);
    }
}

// The page insertion record of class n, created (with the page goal reduced by the
// box's contents and \skip n) when the class is new on the page.
int32_t insertion_record(int32_t n) {
    int32_t q = page_ins_head;
    while (n >= subtype(link(q))) q = link(q);
    if (subtype(q) == n) return q;
    const int32_t r = get_node(page_ins_node_size);
    link(r) = link(q);
    link(q) = r;
    subtype(r) = static_cast<uint16_t>(n);
    type(r) = inserting;
    best_ins_ptr(r) = null_pointer;
    check_insertion_box(n);
    height(r) = box_reg(n) == null_pointer ? 0 : height(box_reg(n)) + depth(box_reg(n));
    const int32_t h = scaled_by_count(height(r), n);
    const int32_t g = skip(n);
    page_goal() = page_goal() - h - width(g);
    page_so_far[2 + stretch_order(g)] += stretch(g);
    page_shrink() += shrink(g);
    if (shrink_order(g) != normal && shrink(g) != 0) {
        error_here_with_diagnostic("Infinite glue shrinkage inserted from ");
        print_esc_cstr("skip");
        print_int(n);
        set_help_lines({"The correction glue for page breaking with insertions",
                        "must have finite shrinkability. But you may proceed,",
                        "since the offensive shrinkability has been made finite."});
        error();
    }
    return r;
}

// Accounts for insertion p arriving on the page: whole when it fits, else split.
void append_insertion(int32_t p) {
    if (page_contents == 0) freeze_page_specs(1);
    const int32_t n = subtype(p);
    const int32_t r = insertion_record(n);
    if (type(r) == split_up) {
        insert_penalties += float_cost(p);
        return;
    }
    last_ins_ptr(r) = p;
    const scaled delta = page_goal() - page_total() - page_depth() + page_shrink();
    const scaled h = scaled_by_count(height(p), n);
    if ((h <= 0 || h <= delta) && height(p) + height(r) <= dimen(n)) {
        page_goal() -= h;
        height(r) += height(p);
        return;
    }
    scaled w;
    if (count(n) <= 0) {
        w = max_dimen;
    } else {
        w = page_goal() - page_total() - page_depth();
        if (count(n) != 1000) w = x_over_n(w, count(n)) * 1000;
    }
    if (w > dimen(n) - height(r)) w = dimen(n) - height(r);
    const int32_t q = vert_break(ins_ptr(p), w, depth(p));
    height(r) += best_height_plus_depth;
    if (count(n) != 1000) best_height_plus_depth = x_over_n(best_height_plus_depth, 1000) * count(n);
    page_goal() -= best_height_plus_depth;
    type(r) = split_up;
    broken_ptr(r) = q;
    broken_ins(r) = p;
    if (q == null_pointer) insert_penalties += eject_penalty;
    else if (type(q) == penalty_node) insert_penalties += penalty(q);
}

// The insertion boxes become queues: each record's last ins ptr is the end of its box.
void prepare_insertion_boxes() {
    for (int32_t r = link(page_ins_head); r != page_ins_head; r = link(r)) {
        if (best_ins_ptr(r) == null_pointer) continue;
        const int32_t n = subtype(r);
        check_insertion_box(n);
        if (box_reg(n) == null_pointer) box_reg(n) = new_null_box();
        int32_t p = box_reg(n) + list_offset;
        while (link(p) != null_pointer) p = link(p);
        last_ins_ptr(r) = p;
    }
}

// Takes insertion p (on the page after prev) off the page: into its class's box, or
// held over to the next page at held_tail.
void move_insertion(int32_t p, int32_t prev, int32_t& held_tail) {
    int32_t r = link(page_ins_head);
    while (subtype(r) != subtype(p)) r = link(r);
    bool wait = false;
    if (best_ins_ptr(r) == null_pointer) {
        wait = true;
    } else {
        int32_t s = last_ins_ptr(r);
        link(s) = ins_ptr(p);
        if (best_ins_ptr(r) == p) {
            // The last insertion of the class that fits: the class may be broken in it.
            if (type(r) == split_up && broken_ins(r) == p && broken_ptr(r) != null_pointer) {
                while (link(s) != broken_ptr(r)) s = link(s);
                link(s) = null_pointer;
                glue_par(split_top_skip_code) = split_top_ptr(p);
                ins_ptr(p) = prune_page_top(broken_ptr(r), false);
                if (ins_ptr(p) != null_pointer) {
                    const int32_t b = vpackage(ins_ptr(p), 0, additional, max_dimen);
                    height(p) = height(b) + depth(b);
                    free_node(b, box_node_size);
                    wait = true;
                }
            }
            best_ins_ptr(r) = null_pointer;
            const int32_t n = subtype(r);
            const int32_t list = list_ptr(box_reg(n));
            free_node(box_reg(n), box_node_size);
            box_reg(n) = vpackage(list, 0, additional, max_dimen);
        } else {
            while (link(s) != null_pointer) s = link(s);
            last_ins_ptr(r) = s;
        }
    }
    link(prev) = link(p);
    link(p) = null_pointer;
    if (wait) {
        link(held_tail) = p;
        held_tail = p;
        ++insert_penalties;
    } else {
        delete_glue_ref(split_top_ptr(p));
        free_node(p, ins_node_size);
    }
}

// A mark on the page being cut: it sets its class's first mark (when none) and bot mark.
void update_page_marks(int32_t p) {
    int32_t* first;
    int32_t* bot;
    if (mark_class(p) != 0) {
        find_sa_element(sa_mark_root, mark_class(p), true);
        first = &sa_mark(cur_ptr, first_mark_code);
        bot = &sa_mark(cur_ptr, bot_mark_code);
    } else {
        first = &cur_mark[first_mark_code];
        bot = &cur_mark[bot_mark_code];
    }
    if (*first == null_pointer) {
        *first = mark_ptr(p);
        add_token_ref(mark_ptr(p));
    }
    if (*bot != null_pointer) delete_token_ref(*bot);
    *bot = mark_ptr(p);
    add_token_ref(mark_ptr(p));
}

// Puts the page (held-over insertions) back in front of the contributions.
void page_back_to_contributions() {
    if (link(page_head) == null_pointer) return;
    if (link(contrib_head) == null_pointer) {
        if (nest_ptr == 0) cur_list.tail = page_tail;
        else nest[0].tail = page_tail;
    } else {
        link(page_tail) = link(contrib_head);
    }
    link(contrib_head) = link(page_head);
    link(page_head) = null_pointer;
    page_tail = page_head;
}

// Cuts the page at best_page_break into box 255 and starts \output (or ships the box).
// c is the contribution being examined.
void fire_up(int32_t c) {
    if (type(best_page_break) == penalty_node) {
        geq_word_define(int_base + output_penalty_code, penalty(best_page_break));
        penalty(best_page_break) = inf_penalty;
    } else {
        geq_word_define(int_base + output_penalty_code, inf_penalty);
    }
    if (sa_root[sa_mark_root] != null_pointer && do_marks(fire_up_init, 0, sa_root[sa_mark_root]))
        sa_root[sa_mark_root] = null_pointer;
    if (cur_mark[bot_mark_code] != null_pointer) {
        if (cur_mark[top_mark_code] != null_pointer) delete_token_ref(cur_mark[top_mark_code]);
        cur_mark[top_mark_code] = cur_mark[bot_mark_code];
        add_token_ref(cur_mark[top_mark_code]);
        delete_token_ref(cur_mark[first_mark_code]);
        cur_mark[first_mark_code] = null_pointer;
    }
    if (c == best_page_break) best_page_break = null_pointer;
    if (box_reg(255) != null_pointer) {
        error_here_with_diagnostic("");
        print_esc_cstr("box");
        print_cstr("255 is not void");
        set_help_lines({"You shouldn't use \\box255 except in \\output routines.",
                        "Proceed, and I'll discard its present contents."});
        box_error(255);
    }
    insert_penalties = 0;
    const int32_t save_split_top_skip = glue_par(split_top_skip_code);
    const bool move_inserts = int_par(holding_inserts_code) <= 0;
    if (move_inserts) prepare_insertion_boxes();
    int32_t held_tail = hold_head;
    link(hold_head) = null_pointer;
    int32_t prev = page_head;
    int32_t p = link(prev);
    while (p != best_page_break) {
        if (type(p) == ins_node) {
            if (move_inserts) {
                move_insertion(p, prev, held_tail);
                p = link(prev);
                continue;
            }
        } else if (type(p) == mark_node) {
            update_page_marks(p);
        }
        prev = p;
        p = link(prev);
    }
    glue_par(split_top_skip_code) = save_split_top_skip;
    // What follows the break goes back to the contributions.
    if (p != null_pointer) {
        if (link(contrib_head) == null_pointer) {
            if (nest_ptr == 0) cur_list.tail = page_tail;
            else nest[0].tail = page_tail;
        }
        link(page_tail) = link(contrib_head);
        link(contrib_head) = p;
        link(prev) = null_pointer;
    }
    const int32_t save_vbadness = int_par(vbadness_code);
    const scaled save_vfuzz = dimen_par(vfuzz_code);
    int_par(vbadness_code) = inf_bad;
    dimen_par(vfuzz_code) = max_dimen;
    box_reg(255) = vpackage(link(page_head), best_size, exactly, page_max_depth);
    int_par(vbadness_code) = save_vbadness;
    dimen_par(vfuzz_code) = save_vfuzz;
    if (last_glue != max_halfword) delete_glue_ref(last_glue);
    start_new_page();
    if (held_tail != hold_head) {
        link(page_head) = link(hold_head);
        page_tail = held_tail;
    }
    for (int32_t r = link(page_ins_head); r != page_ins_head;) {
        const int32_t next = link(r);
        free_node(r, page_ins_node_size);
        r = next;
    }
    link(page_ins_head) = page_ins_head;
    if (sa_root[sa_mark_root] != null_pointer && do_marks(fire_up_done, 0, sa_root[sa_mark_root]))
        sa_root[sa_mark_root] = null_pointer;
    if (cur_mark[top_mark_code] != null_pointer && cur_mark[first_mark_code] == null_pointer) {
        cur_mark[first_mark_code] = cur_mark[top_mark_code];
        add_token_ref(cur_mark[top_mark_code]);
    }
    if (equiv(output_routine_loc) != null_pointer) {
        if (dead_cycles < int_par(max_dead_cycles_code)) {
            output_active = true;
            ++dead_cycles;
            push_nest();
            cur_list.mode = -vmode;
            prev_depth() = ignore_depth;
            cur_list.mode_line = -line;
            begin_token_list(equiv(output_routine_loc), output_text);
            new_save_level(output_group);
            normal_paragraph();
            scan_left_brace();
            return;
        }
        error_here_with_diagnostic("Output loop---");
        print_int(dead_cycles);
        print_cstr(" consecutive dead cycles");
        set_help_lines({"I've concluded that your \\output is awry; it never does a",
                        "\\shipout, so I'm shipping \\box255 out myself. Next time",
                        "increase \\maxdeadcycles if you want me to be more patient!"});
        error();
    }
    // The default output: held-over insertions start the next page's contributions.
    page_back_to_contributions();
    flush_node_list(disc_ptr[last_box_code]);
    disc_ptr[last_box_code] = null_pointer;
    ship_out(box_reg(255));
    box_reg(255) = null_pointer;
}

// The page's badness and cost if it were broken here, with penalty pi; records the
// best break. Returns whether the page must fire up now.
bool page_break_check(int32_t p, int32_t pi) {
    int32_t b;
    if (page_total() < page_goal()) {
        if (page_so_far[3] != 0 || page_so_far[4] != 0 || page_so_far[5] != 0) b = 0;
        else b = badness(page_goal() - page_total(), page_so_far[2]);
    } else if (page_total() - page_goal() > page_shrink()) {
        b = awful_bad;
    } else {
        b = badness(page_total() - page_goal(), page_shrink());
    }
    int32_t c;
    if (b < awful_bad) {
        if (pi <= eject_penalty) c = pi;
        else if (b < inf_bad) c = b + pi + insert_penalties;
        else c = deplorable;
    } else {
        c = b;
    }
    if (insert_penalties >= 10000) c = awful_bad;
    if (c <= least_page_cost) {  // ties go to the later break
        best_page_break = p;
        best_size = page_goal();
        least_page_cost = c;
        for (int32_t r = link(page_ins_head); r != page_ins_head; r = link(r))
            best_ins_ptr(r) = last_ins_ptr(r);
    }
    return c == awful_bad || pi <= eject_penalty;
}

// Adds glue or kern p to the page's height and stretch.
void add_glue_or_kern(int32_t p) {
    if (type(p) == kern_node) {
        page_total() += page_depth() + width(p);
    } else {
        const int32_t q = glue_ptr(p);
        page_so_far[2 + stretch_order(q)] += stretch(q);
        page_shrink() += shrink(q);
        if (shrink_order(q) != normal && shrink(q) != 0) {
            error_here_with_diagnostic("Infinite glue shrinkage found on current page");
            set_help_lines({"The page about to be output contains some infinitely",
                            "shrinkable glue, e.g., `\\vss' or `\\vskip 0pt minus 1fil'.",
                            "Such glue doesn't belong there; but you can safely proceed,",
                            "since the offensive shrinkability has been made finite."});
            error();
            const int32_t r = new_spec(q);
            shrink_order(r) = normal;
            delete_glue_ref(q);
            glue_ptr(p) = r;
        }
        page_total() += page_depth() + width(glue_ptr(p));
    }
    page_depth() = 0;
}

}  // namespace

void build_page() {
    if (link(contrib_head) == null_pointer || output_active) return;
    do {
        const int32_t p = link(contrib_head);
        if (last_glue != max_halfword) delete_glue_ref(last_glue);
        last_penalty = 0;
        last_kern = 0;
        last_node_type = type(p) + 1;
        if (type(p) == glue_node) {
            last_glue = glue_ptr(p);
            add_glue_ref(last_glue);
        } else {
            last_glue = max_halfword;
            if (type(p) == penalty_node) last_penalty = penalty(p);
            else if (type(p) == kern_node) last_kern = width(p);
        }
        // What to do with p: contribute it, check a break first, or discard it.
        bool discard = false;
        int32_t pi = 0;
        bool check = false;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node:
            if (page_contents < 2) {
                // The first box of the page: \topskip glue goes in front of it.
                if (page_contents == 0) freeze_page_specs(2);
                else page_contents = 2;
                const int32_t q = new_skip_param(top_skip_code);
                if (width(temp_ptr) > height(p)) width(temp_ptr) -= height(p);
                else width(temp_ptr) = 0;
                link(q) = p;
                link(contrib_head) = q;
                continue;
            }
            page_total() += page_depth() + height(p);
            page_depth() = depth(p);
            break;
        case whatsit_node:
            if (subtype(p) == pic_node || subtype(p) == pdf_node) {
                page_total() += page_depth() + height(p);
                page_depth() = depth(p);
            }
            break;
        case mark_node:
            break;
        case ins_node:
            append_insertion(p);
            break;
        case glue_node:
            if (page_contents < 2) discard = true;
            else check = type(page_tail) < math_node;
            break;
        case kern_node:
            if (page_contents < 2) discard = true;
            else if (link(p) == null_pointer) return;
            else check = type(link(p)) == glue_node;
            break;
        case penalty_node:
            if (page_contents < 2) {
                discard = true;
            } else {
                pi = penalty(p);
                check = pi < inf_penalty;
            }
            break;
        default:
            confusion("page");
        }
        if (discard) {
            link(contrib_head) = link(p);
            link(p) = null_pointer;
            if (int_par(saving_vdiscards_code) > 0) {
                if (disc_ptr[last_box_code] == null_pointer) disc_ptr[last_box_code] = p;
                else link(disc_ptr[copy_code]) = p;
                disc_ptr[copy_code] = p;
            } else {
                flush_node_list(p);
            }
            continue;
        }
        if (check && pi < inf_penalty && page_break_check(p, pi)) {
            fire_up(p);
            if (output_active) return;
            continue;  // p is still first on the contributions, behind what came back
        }
        if (type(p) == glue_node || type(p) == kern_node) add_glue_or_kern(p);
        if (page_depth() > page_max_depth) {
            page_total() = page_total() + page_depth() - page_max_depth;
            page_depth() = page_max_depth;
        }
        link(page_tail) = p;
        page_tail = p;
        link(contrib_head) = link(p);
        link(p) = null_pointer;
    } while (link(contrib_head) != null_pointer);
    if (nest_ptr == 0) cur_list.tail = contrib_head;
    else nest[0].tail = contrib_head;
}

// The empty-page state itself is set with the other start values of a run (mem may
// not exist yet here: a format run allocates it when the format is loaded).
void initialize_pagebuilder_variables() { page_max_depth = 0; }

}  // namespace qx
