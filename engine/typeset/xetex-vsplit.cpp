// Vertical breaking, \vsplit, marks, \showgroups.
#include "xetex-vsplit.h"

#include <cstdlib>

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

namespace {

// The badness of a break with the given natural height against the goal, from the
// stretch and shrink totals in active_width (height at 1, finite stretch at 2, the
// infinite stretches at 3..5, shrink at 6). Shared by vert_break and the page builder's
// totals are laid out the same way in page_so_far, so it takes the array.
int32_t height_badness(scaled height, scaled goal, const scaled* totals) {
    // A list short of the goal is judged by its stretch. Any infinite stretch fills the gap at no
    // cost, so the finite total in totals[2] only matters when the three infinite ones are zero.
    if (height < goal) {
        if (totals[3] != 0 || totals[4] != 0 || totals[5] != 0) return 0;
        return badness(goal - height, totals[2]);
    }
    // Shrink cannot exceed its stated amount. With goal 100pt and height 106pt, 5pt of shrink
    // gives awful_bad, which tells vert_break the box is overfull, while exactly 6pt still passes
    // and gets badness 100.
    if (height - goal > totals[6]) return awful_bad;
    return badness(height - goal, totals[6]);
}

// Glue with infinite shrink cannot take part in breaking: p gets a private copy of its
// spec whose shrink is finite.
void make_shrink_finite(int32_t p) {
    const int32_t q = glue_ptr(p);
    // The copy is made before the reference to q is dropped, since dropping the last reference
    // frees the spec. Other glue nodes sharing q keep their infinite shrink.
    const int32_t r = new_spec(q);
    shrink_order(r) = normal;
    delete_glue_ref(q);
    glue_ptr(p) = r;
}

}  // namespace

// Walks the list once, pricing each legal breakpoint, and returns the node to break at, or null
// for the end of the list. Height h is the goal and d the largest depth allowed; the winner's size
// is left in best_height_plus_depth.
int32_t vert_break(int32_t p, scaled h, scaled d) {
    int32_t prev_p = p;  // glue at the very start of the list is no break
    int32_t least_cost = awful_bad;
    int32_t best_place = null_pointer;
    scaled prev_dp = 0;
    for (int k = 1; k <= 6; ++k) active_width[k] = 0;
    for (;;) {
        int32_t pi = 0;
        bool check = true;
        bool glue_or_kern = false;
        // The end of the list counts as a forced break. The test below then always returns here,
        // so the link of a null p is never followed.
        if (p == null_pointer) {
            pi = eject_penalty;
        } else {
            switch (type(p)) {
            case hlist_node:
            case vlist_node:
            case rule_node:
                // A box's depth is held back in prev_dp and joins the height only when something
                // follows it, because at a break it would be the depth of the whole box.
                active_width[1] += prev_dp + height(p);
                prev_dp = depth(p);
                check = false;
                break;
            case whatsit_node:
                if (subtype(p) == pic_node || subtype(p) == pdf_node) {
                    active_width[1] += prev_dp + height(p);
                    prev_dp = depth(p);
                }
                check = false;
                break;
            case ins_node:
            case mark_node:
                check = false;
                break;
            case glue_node:
                glue_or_kern = true;
                // Glue is a breakpoint only after a node whose type lies below math_node. In a run
                // of glue, kerns or penalties, a second glue therefore offers no new break.
                check = type(prev_p) < math_node;
                break;
            case kern_node:
                glue_or_kern = true;
                // A kern is a breakpoint only when glue comes directly after it, so a kern that
                // ends the list is none.
                check = link(p) != null_pointer && type(link(p)) == glue_node;
                break;
            case penalty_node:
                pi = penalty(p);
                check = pi < inf_penalty;
                break;
            default:
                confusion("vertbreak");
            }
        }
        if (check) {
            int32_t b = height_badness(active_width[1], h, active_width);
            if (b < awful_bad) {
                // A forced break costs its penalty alone, which puts it below ordinary costs.
                // Otherwise badness 100 with penalty 50 costs 150, and badness 10000 becomes
                // deplorable whatever the penalty, still cheaper than an overfull break.
                if (pi <= eject_penalty) b = pi;
                else if (b < inf_bad) b = b + pi;
                else b = deplorable;
            }
            // With <= the later of two equal breaks wins. It also lets the first breakpoint be
            // recorded when it is already overfull, since least_cost starts at awful_bad.
            if (b <= least_cost) {
                best_place = p;
                least_cost = b;
                best_height_plus_depth = active_width[1] + prev_dp;
            }
            // Once the list is overfull, going on cannot help, and nothing may pass a forced
            // break.
            if (b == awful_bad || pi <= eject_penalty) return best_place;
        }
        // Glue and kerns are added only after the break at them was priced, since a break there
        // does not count their own size.
        if (glue_or_kern) {
            if (type(p) == kern_node) {
                active_width[1] += prev_dp + width(p);
            } else {
                const int32_t q = glue_ptr(p);
                // The stretch order selects the slot: finite stretch goes to 2, the infinite
                // orders to 3, 4 and 5.
                active_width[2 + stretch_order(q)] += stretch(q);
                active_width[6] += shrink(q);
                if (shrink_order(q) != normal && shrink(q) != 0) {
                    error_here_with_diagnostic("Infinite glue shrinkage found in box being split");
                    set_help_lines({"The box you are \\vsplitting contains some infinitely",
                                    "shrinkable glue, e.g., `\\vss' or `\\vskip 0pt minus 1fil'.",
                                    "Such glue doesn't belong there; but you can safely proceed,",
                                    "since the offensive shrinkability has been made finite."});
                    error();
                    make_shrink_finite(p);
                }
                // The spec is read through p again because make_shrink_finite may have replaced it
                // and released q.
                active_width[1] += prev_dp + width(glue_ptr(p));
            }
            prev_dp = 0;
        }
        // Depth beyond d is moved into the height. With d = 4pt and a depth of 6pt, the height
        // grows by 2pt and prev_dp becomes 4pt.
        if (prev_dp > d) {
            active_width[1] += prev_dp - d;
            prev_dp = d;
        }
        prev_p = p;
        p = link(prev_p);
    }
}

// Cuts a vbox register at the break vert_break finds, returns the top part packed to height h and
// leaves the pruned remainder in register n. It returns null for a void register, and also for an
// hbox, which stays where it is.
int32_t vsplit(int32_t n, scaled h) {
    cur_val = n;
    const int32_t v = fetch_box(n);
    // Discards saved by the previous split are freed first. The pointer has to be null again
    // because prune_page_top takes null as the sign to start a new list.
    flush_node_list(disc_ptr[vsplit_code]);
    disc_ptr[vsplit_code] = null_pointer;
    // A true result means do_marks has freed the root node itself, so the root pointer must be
    // cleared here.
    if (sa_root[sa_mark_root] != null_pointer && do_marks(vsplit_init, 0, sa_root[sa_mark_root]))
        sa_root[sa_mark_root] = null_pointer;
    // The first and bottom split marks are set and cleared together, so testing one covers both.
    // This happens before the void test, so splitting a void box also forgets the old marks.
    if (cur_mark[split_first_mark_code] != null_pointer) {
        delete_token_ref(cur_mark[split_first_mark_code]);
        cur_mark[split_first_mark_code] = null_pointer;
        delete_token_ref(cur_mark[split_bot_mark_code]);
        cur_mark[split_bot_mark_code] = null_pointer;
    }
    if (v == null_pointer) return null_pointer;
    if (type(v) != vlist_node) {
        error_here_with_diagnostic("");
        print_esc_cstr("vsplit");
        print_cstr(" needs a ");
        print_esc_cstr("vbox");
        set_help_lines({"The box you are trying to split is an \\hbox.",
                        "I can't split such a box, so I'll leave it alone."});
        error();
        return null_pointer;
    }
    // q is the first node that stays behind; null means the whole list goes into the top part.
    int32_t q = vert_break(list_ptr(v), h, dimen_par(split_max_depth_code));
    // The marks of the part split off become the split marks of their classes.
    int32_t p = list_ptr(v);
    // Nothing precedes the break, so the top part is empty. The loop below looks for the node
    // linking to q and would miss it in this case.
    if (p == q) {
        list_ptr(v) = null_pointer;
    } else {
        for (;;) {
            if (type(p) == mark_node) {
                if (mark_class(p) != 0) {
                    // Passing true creates the element for a class seen for the first time;
                    // cur_ptr then points at it.
                    find_sa_element(sa_mark_root, mark_class(p), true);
                    int32_t& first = sa_mark(cur_ptr, split_first_mark_code);
                    int32_t& bot = sa_mark(cur_ptr, split_bot_mark_code);
                    // The first mark of a class becomes both first and bottom mark and takes one
                    // reference for each role. Later marks replace only the bottom one, whose old
                    // reference is released first.
                    if (first == null_pointer) {
                        first = mark_ptr(p);
                        add_token_ref(mark_ptr(p));
                    } else {
                        delete_token_ref(bot);
                    }
                    bot = mark_ptr(p);
                    add_token_ref(mark_ptr(p));
                } else if (cur_mark[split_first_mark_code] == null_pointer) {
                    cur_mark[split_first_mark_code] = mark_ptr(p);
                    cur_mark[split_bot_mark_code] = mark_ptr(p);
                    // Two references, one for the first mark and one for the bottom mark.
                    token_ref_count(mark_ptr(p)) += 2;
                } else {
                    delete_token_ref(cur_mark[split_bot_mark_code]);
                    cur_mark[split_bot_mark_code] = mark_ptr(p);
                    add_token_ref(mark_ptr(p));
                }
            }
            if (link(p) == q) {
                link(p) = null_pointer;
                break;
            }
            p = link(p);
        }
    }
    q = prune_page_top(q, int_par(saving_vdiscards_code) > 0);
    // The list pointer is fetched before the box node is freed. Only the header goes away; its
    // nodes now belong to the two new lists.
    p = list_ptr(v);
    free_node(v, box_node_size);
    // Zero additional means natural size. If pruning left nothing, the register becomes void
    // instead of holding an empty box.
    const int32_t rest = q == null_pointer ? null_pointer : vpackage(q, 0, additional, max_dimen);
    // Registers below 256 sit in a direct table, the higher ones in the sparse tree, where false
    // avoids creating an element.
    if (n < 256) {
        box_reg(n) = rest;
    } else {
        find_sa_element(box_val, n, false);
        if (cur_ptr != null_pointer) {
            sa_ptr(cur_ptr) = rest;
            add_sa_ref(cur_ptr);
            delete_sa_ref(cur_ptr);
        }
    }
    return vpackage(p, h, exactly, dimen_par(split_max_depth_code));
}

// Drops glue, kerns and penalties from the top of p until the first box or rule, and returns the
// new head. With s true the dropped nodes are chained on disc_ptr[vsplit_code], which must be null
// on entry; otherwise they are freed.
int32_t prune_page_top(int32_t p, bool s) {
    int32_t prev_p = temp_head;
    int32_t discard_tail = null_pointer;
    // temp_head acts as a predecessor of the first node, so removing that node needs no special
    // case.
    link(temp_head) = p;
    while (p != null_pointer) {
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node: {
            // The box that now starts the list gets \splittopskip above it.
            const int32_t q = new_skip_param(split_top_skip_code);
            link(prev_p) = q;
            link(q) = p;
            // temp_ptr is the spec of the glue just made. With \splittopskip at 10pt, a box 7pt
            // high gets 3pt above it and one 12pt high gets 0, never a negative skip.
            if (width(temp_ptr) > height(p)) width(temp_ptr) -= height(p);
            else width(temp_ptr) = 0;
            // Setting p to null ends the loop; the rest of the list is already linked behind the
            // new glue.
            p = null_pointer;
            break;
        }
        case whatsit_node:
        case mark_node:
        case ins_node:
            // These nodes are kept and stepped over, so discardable items after them are still
            // removed.
            prev_p = p;
            p = link(prev_p);
            break;
        case glue_node:
        case kern_node:
        case penalty_node: {
            const int32_t q = p;
            p = link(q);
            // The node is cut loose first, because flush_node_list frees everything linked behind
            // it.
            link(q) = null_pointer;
            link(prev_p) = p;
            if (s) {
                if (disc_ptr[vsplit_code] == null_pointer) disc_ptr[vsplit_code] = q;
                else link(discard_tail) = q;
                discard_tail = q;
            } else {
                flush_node_list(q);
            }
            break;
        }
        default:
            confusion("pruning");
        }
    }
    return link(temp_head);
}

// Applies action a to each mark class below q, where l is the depth: levels 0 to 3 are index nodes
// and level 4 holds the marks. True means q has been freed, and the caller must clear its pointer
// to it.
bool do_marks(small_number a, small_number l, int32_t q) {
    if (l < 4) {
        for (int32_t i = 0; i <= 63; ++i) {
            int32_t& child = sa_child(q, i);
            if (child != null_pointer && do_marks(a, l + 1, child)) {
                // The child is gone, so its slot and the use count are corrected at once; a node
                // whose count reaches zero is freed in turn.
                child = null_pointer;
                --sa_used(q);
            }
        }
        if (sa_used(q) == 0) {
            free_node(q, index_node_size);
            return true;
        }
        return false;
    }
    int32_t& top = sa_mark(q, top_mark_code);
    int32_t& first = sa_mark(q, first_mark_code);
    int32_t& bot = sa_mark(q, bot_mark_code);
    int32_t& split_first = sa_mark(q, split_first_mark_code);
    int32_t& split_bot = sa_mark(q, split_bot_mark_code);
    switch (a) {
    case vsplit_init:
        if (split_first != null_pointer) {
            delete_token_ref(split_first);
            split_first = null_pointer;
            delete_token_ref(split_bot);
            split_bot = null_pointer;
        }
        break;
    case fire_up_init:
        if (bot != null_pointer) {
            if (top != null_pointer) delete_token_ref(top);
            // first is released without a test, so it must be set whenever bot is. fire_up_done
            // keeps that true by giving a class without a first mark its top mark.
            delete_token_ref(first);
            first = null_pointer;
            // An empty bot mark is not carried into the next page's top mark.
            if (link(bot) == null_pointer) {
                delete_token_ref(bot);
                bot = null_pointer;
            } else {
                // Top and bottom will share one token list, so it needs a second reference.
                add_token_ref(bot);
            }
            top = bot;
        }
        break;
    case fire_up_done:
        if (top != null_pointer && first == null_pointer) {
            first = top;
            add_token_ref(top);
        }
        break;
    case destroy_marks:
        for (int32_t t = top_mark_code; t <= split_bot_mark_code; ++t) {
            int32_t& m = sa_mark(q, t);
            if (m != null_pointer) {
                delete_token_ref(m);
                m = null_pointer;
            }
        }
        break;
    default:
        break;
    }
    // A class without either bottom mark holds nothing worth keeping. After destroy_marks this is
    // true of each class, so the whole tree is released.
    if (bot == null_pointer && split_bot == null_pointer) {
        free_node(q, mark_class_node_size);
        return true;
    }
    return false;
}

// Reports an error about box n, shows the box and then empties the register. The box must be shown
// before its nodes are freed.
void box_error(int32_t n) {
    error();
    begin_diagnostic();
    diagnostic_begin_capture_warning_here();
    print_nl_cstr("The following box has been deleted:");
    show_box(box_reg(n));
    print_nl_cstr("");
    capture_to_diagnostic(nullptr);
    end_diagnostic(true);
    flush_node_list(box_reg(n));
    box_reg(n) = null_pointer;
}

namespace {

// The command that asked for the box of the group being shown, from its box
// context (nothing for a plain box).
void print_box_context(int32_t i, int32_t p) {
    if (i == 0) return;
    // Values below box_flag are shift amounts, whose sign selects the direction. The enclosing
    // mode tells a horizontal shift from a vertical one.
    if (i < box_flag) {
        const uint16_t j = std::abs(nest[p].mode) == vmode ? hmove : vmove;
        print_cmd_chr(j, i > 0 ? 0 : 1);
        print_scaled(std::abs(i));
        print_cstr("pt");
    } else if (i < ship_out_flag) {
        if (i >= global_box_flag) {
            print_esc_cstr("global");
            // Global contexts lie a fixed distance above the local ones; taking it off lets the
            // same subtraction give the register number.
            i -= global_box_flag - box_flag;
        }
        print_esc_cstr("setbox");
        print_int(i - box_flag);
        print_char('=');
    } else {
        // The offset maps leader_flag to a_leaders and the contexts around it to the neighbouring
        // codes.
        print_cmd_chr(leader_ship, i - (leader_flag - a_leaders));
    }
}

// " to"/" spread" and the size of the box being built, when one was given.
void print_packaging_info() {
    if (saved(-2) == 0) return;
    print_char(' ');
    print_cstr(saved(-3) == exactly ? "to" : "spread");
    print_scaled(saved(-2));
    print_cstr("pt");
}

}  // namespace

// The open groups from the innermost out, each with the command that opened it.
// Below each group's boundary lie its line number (saved(-1)) and what the
// command that opened it kept there.
void show_save_groups() {
    // The current state is written to the nest so that the walk can read every level, the
    // innermost included, from nest[p].
    nest[nest_ptr] = cur_list;
    int32_t p = nest_ptr;
    const int32_t saved_ptr = save_ptr;
    const uint16_t saved_level = cur_level;
    const uint8_t saved_group = cur_group;
    // print_group works on the live globals, so they are moved outward group by group and put back
    // after the loop.
    save_ptr = cur_boundary;
    --cur_level;
    // Tracks alignments, which use two nested groups: 1 expects an entry, 0 the \halign or \valign
    // around it, and -1 follows a \noalign.
    int a = 1;
    print_nl_cstr("");
    print_ln();
    for (;;) {
        print_nl_cstr("### ");
        print_group(true);
        if (cur_group == bottom_level) break;
        int32_t m;
        // Levels in plain hmode are paragraphs, which open no group, so they are skipped. p ends
        // one level below the one whose mode is in m, or at 0.
        do {
            m = nest[p].mode;
            if (p > 0) --p;
            else m = vmode;
        } while (m == hmode);
        print_cstr(" (");
        // What follows the opening command: a box's name and size, then "{".
        const char* box_name = nullptr;
        bool with_context = false;
        bool open_brace = false;
        switch (cur_group) {
        case simple_group:
            // This kind of group has no nest level of its own, so the step down is undone for the
            // next group outward.
            ++p;
            open_brace = true;
            break;
        case hbox_group:
        case adjusted_hbox_group:
            box_name = "hbox";
            with_context = true;
            break;
        case vbox_group:
            box_name = "vbox";
            with_context = true;
            break;
        case vtop_group:
            box_name = "vtop";
            with_context = true;
            break;
        case align_group:
            if (a == 0) {
                box_name = m == -vmode ? "halign" : "valign";
                a = 1;
            } else {
                if (a == 1) print_cstr("align entry");
                else print_esc_cstr("cr");
                // After a \noalign a is -1, so this adds one level instead of removing one.
                if (p >= a) p -= a;
                a = 0;
            }
            break;
        case no_align_group:
            ++p;
            a = -1;
            print_esc_cstr("noalign");
            open_brace = true;
            break;
        case output_group:
            print_esc_cstr("output");
            break;
        case math_group:
            open_brace = true;
            break;
        case disc_group:
        case math_choice_group:
            print_esc_cstr(cur_group == disc_group ? "discretionary" : "mathchoice");
            for (int32_t i = 1; i <= 3; ++i)
                if (i <= saved(-2)) print_cstr("{}");
            open_brace = true;
            break;
        case insert_group:
            // The value two below the boundary is \vadjust's "pre" flag for every
            // insertion group; xetex shows it as the class, and so do we.
            if (saved(-2) == 255) {
                print_esc_cstr("vadjust");
            } else {
                print_esc_cstr("insert");
                print_int(saved(-2));
            }
            open_brace = true;
            break;
        case vcenter_group:
            box_name = "vcenter";
            break;
        case semi_simple_group:
            ++p;
            print_esc_cstr("begingroup");
            break;
        case math_shift_group:
            if (m == mmode) {
                // A display prints this dollar and the one after the chain, giving $$, while an
                // inline formula prints one. A formula directly inside a display is shown as its
                // equation number command instead.
                print_char('$');
            } else if (nest[p].mode == mmode) {
                print_cmd_chr(eq_no, saved(-2));
                break;
            }
            print_char('$');
            break;
        case math_left_group:
            // p has already moved down, so the group's own level is p + 1.
            if (type(nest[p + 1].eTeX_aux) == left_noad) print_esc_cstr("left");
            else print_esc_cstr("middle");
            break;
        default:
            break;
        }
        if (with_context) print_box_context(saved(-4), p);
        if (box_name != nullptr) {
            print_esc_cstr(box_name);
            print_packaging_info();
            open_brace = true;
        }
        if (open_brace) print_char('{');
        print_char(')');
        --cur_level;
        // Both fields are read through save_ptr, so the group must be taken before save_ptr moves
        // to the next boundary.
        cur_group = static_cast<uint8_t>(save_level(save_ptr));
        save_ptr = save_index(save_ptr);
    }
    save_ptr = saved_ptr;
    cur_level = saved_level;
    cur_group = saved_group;
}

}  // namespace qx
