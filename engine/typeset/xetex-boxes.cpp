// Building boxes and lists: right braces, \box commands, glue, kerns, paragraphs.
#include "xetex-boxes.h"

#include <cstdlib>

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

namespace {

// The next expanded token that is neither a space nor \relax.
void get_next_nonblank_nonrelax() {
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);
}

// Empties box register n without a save entry, at the level it has.
void void_box_register(int32_t n) {
    // Registers below 256 sit in a direct table; higher ones are sparse array elements, looked up
    // with false so that a missing element isn't created just to be emptied.
    if (n < 256) {
        box_reg(n) = null_pointer;
        return;
    }
    find_sa_element(box_val, n, false);
    if (cur_ptr != null_pointer) {
        sa_ptr(cur_ptr) = null_pointer;
        // Raising and dropping the reference lets delete_sa_ref free the element, now void, if
        // nothing else refers to it.
        add_sa_ref(cur_ptr);
        delete_sa_ref(cur_ptr);
    }
}

// End of an insertion or \vadjust group: its material becomes an insertion node
// (class below 255) or an adjust node.
void finish_insert_group() {
    // A paragraph may still be open, and its lines must join the list before that list is packed.
    end_graf();
    // The three parameters are read before unsave, which brings back the values outside the group.
    // The glue gets its own reference for the same reason: unsave may drop the one the parameter
    // holds.
    const int32_t q = glue_par(split_top_skip_code);
    add_glue_ref(q);
    const scaled d = dimen_par(split_max_depth_code);
    const int32_t f = int_par(floating_penalty_code);
    unsave();
    save_ptr -= 2;
    // Packed at natural size, with max_dimen as the depth limit so that no depth is moved into the
    // height. The box serves to measure the list and is thrown away below.
    const int32_t p = vpackage(link(cur_list.head), 0, additional, max_dimen);
    pop_nest();
    if (saved(0) < 255) {
        tail_append(get_node(ins_node_size));
        type(cur_list.tail) = ins_node;
        subtype(cur_list.tail) = static_cast<uint16_t>(saved(0));
        // The insertion's height is the full vertical extent: a list of height 20 and depth 3 is
        // recorded as 23, while the depth field carries the split depth limit.
        height(cur_list.tail) = height(p) + depth(p);
        ins_ptr(cur_list.tail) = list_ptr(p);
        split_top_ptr(cur_list.tail) = q;
        depth(cur_list.tail) = d;
        float_cost(cur_list.tail) = f;
    } else {
        tail_append(get_node(small_node_size));
        type(cur_list.tail) = adjust_node;
        subtype(cur_list.tail) = static_cast<uint16_t>(saved(1));
        adjust_ptr(cur_list.tail) = list_ptr(p);
        // An adjust node has no field for the split glue, so the reference taken above is given
        // back.
        delete_glue_ref(q);
    }
    // Frees the box node alone; its list now belongs to the insertion or adjust node.
    free_node(p, box_node_size);
    if (nest_ptr == 0) build_page();
}

// End of the output routine's group: what it left goes back before the page
// builder's held-over material.
void resume_page_builder() {
    // A balanced routine has used up its token list, so loc is null and the input is still the
    // routine's text or a backed-up token. Otherwise the rest of the list is read and dropped.
    if (cur_input.loc != null_pointer ||
        (cur_input.index != output_text && cur_input.index != backed_up)) {
        error_here_with_diagnostic("Unbalanced output routine");
        set_help_lines({"Your sneaky output routine has problematic {'s and/or }'s.",
                        "I can't handle that very well; good luck."});
        error();
        do {
            get_token();
        } while (cur_input.loc != null_pointer);
    }
    end_token_list();
    end_graf();
    unsave();
    output_active = false;
    insert_penalties = 0;
    if (box_reg(255) != null_pointer) {
        error_here_with_diagnostic("Output routine didn't use all of ");
        print_esc_cstr("box");
        print_int(255);
        set_help_lines({"Your \\output commands should empty \\box255,",
                        "e.g., by saying `\\shipout\\box255'.",
                        "Proceed; I'll discard its present contents."});
        box_error(255);
    }
    // Splices in two steps: the routine's own list goes after what is on the page list, then that
    // whole list goes in front of the contributions. The builder thus sees held-over page
    // material, routine output and waiting contributions in that order.
    if (cur_list.tail != cur_list.head) {
        link(page_tail) = link(cur_list.head);
        page_tail = cur_list.tail;
    }
    if (link(page_head) != null_pointer) {
        // With no contributions waiting, the end of the page list becomes the end of the outer
        // list. The outer level is still stored in nest[0], and pop_nest will load the corrected
        // tail from there.
        if (link(contrib_head) == null_pointer) nest[0].tail = page_tail;
        link(page_tail) = link(contrib_head);
        link(contrib_head) = link(page_head);
        link(page_head) = null_pointer;
        page_tail = page_head;
    }
    // Discards saved from the previous page are freed before build_page starts collecting for the
    // next one.
    flush_node_list(disc_ptr[last_box_code]);
    disc_ptr[last_box_code] = null_pointer;
    // Popped this late because the splice above reads cur_list as the output routine's list;
    // build_page then runs on the outer one.
    pop_nest();
    build_page();
}

// End of a math group: the formula becomes the noad field that opened it, a lone
// ordinary noad being simplified to its nucleus.
void finish_math_group() {
    unsave();
    --save_ptr;
    // The saved entry is the address in mem of the field to fill, such as a nucleus or a script.
    const int32_t field = saved(0);
    math_type(field) = sub_mlist;
    const int32_t p = fin_mlist(null_pointer);
    info(field) = p;
    // An empty formula, or one with several noads, stays a sub_mlist.
    if (p == null_pointer || link(p) != null_pointer) return;
    if (type(p) == ord_noad) {
        if (math_type(subscr(p)) == 0 && math_type(supscr(p)) == 0) {
            // Without scripts the noad adds nothing, so its nucleus is copied over the field:
            // `{x}` ends up the same as a plain `x`. With a script, as in `{x_1}`, the sub_mlist
            // is kept.
            mem[field].b32 = mem[nucleus(p)].b32;
            free_node(p, noad_size);
        }
    } else if (type(p) == accent_noad && field == nucleus(cur_list.tail) && type(cur_list.tail) == ord_noad) {
        // The ord noad that would wrap a lone accent is replaced by the accent noad itself. Links
        // run forward only, so its predecessor is found by walking from the head. The field lies
        // inside the freed noad and must not be used afterwards.
        int32_t q = cur_list.head;
        while (link(q) != cur_list.tail) q = link(q);
        link(q) = p;
        free_node(cur_list.tail, noad_size);
        cur_list.tail = p;
    }
}

// Packs the group's vertical list and appends it to the enclosing math list as a vcenter noad. Two
// entries were saved here, the size kind and the size, against three for an ordinary box, so
// package can't be used.
void finish_vcenter_group() {
    end_graf();
    unsave();
    save_ptr -= 2;
    const int32_t p = vpackage(link(cur_list.head), saved(1), static_cast<small_number>(saved(0)), max_dimen);
    // The list is packed before the pop and the noad appended after it, so that it lands in the
    // enclosing list.
    pop_nest();
    tail_append(new_noad());
    type(cur_list.tail) = vcenter_noad;
    math_type(nucleus(cur_list.tail)) = sub_box;
    info(nucleus(cur_list.tail)) = p;
}

// Unlinks tx, the effective tail, from the current list; false when tx belongs to
// the replacement text of a discretionary. A \beginM \endM pair left around
// nothing is dropped.
bool unlink_effective_tail(int32_t tx) {
    // Walks from the head with p one step behind q and r one step behind p. At the end p precedes
    // tx, r precedes p, and fm tells whether p is a \beginM node.
    int32_t q = cur_list.head;
    int32_t p = null_pointer;
    int32_t r;
    bool fm;
    do {
        r = p;
        p = q;
        fm = false;
        if (!is_char_node(q)) {
            if (type(q) == disc_node) {
                // The replacement nodes follow the discretionary in the same list. Moving p past
                // them skips them as a block; if the last one is tx, removing it would make
                // replace_count wrong, so nothing is changed.
                for (int32_t m = replace_count(q); m > 0; --m) p = link(p);
                if (p == tx) return false;
            } else if (type(q) == math_node && subtype(q) == begin_M_code) {
                fm = true;
            }
        }
        q = link(p);
    } while (q != tx);
    // Here q is what follows tx: null when tx was the real tail, or the \endM node that
    // effective_tail stepped over.
    q = link(tx);
    link(p) = q;
    link(tx) = null_pointer;
    if (q == null_pointer) {
        // An opening \beginM right before the real tail, with no \endM after it, breaks the
        // pairing that the list must keep.
        if (fm) confusion("tail1");
        cur_list.tail = p;
    } else if (fm) {
        // For head, \beginM, tx, \endM, removing tx leaves p at \beginM and r at the head. The
        // tail goes back to the head and the two direction nodes are flushed together.
        cur_list.tail = r;
        link(r) = null_pointer;
        flush_node_list(p);
    }
    return true;
}

}  // namespace

// Finds the node before a closing \endM by walking from the head, so the cost grows with the
// list's length in that case. The list isn't changed; unlink_effective_tail does the removal.
int32_t effective_tail() {
    int32_t tx = cur_list.tail;
    if (!is_char_node(tx) && type(tx) == math_node && subtype(tx) == end_M_code) {
        int32_t r = cur_list.head;
        int32_t q;
        do {
            q = r;
            r = link(q);
        } while (r != tx);
        tx = q;
    }
    return tx;
}

// Finishes whatever the matching left brace began, chosen by cur_group. Each case has to undo its
// own group, since the save stack and the nest hold different entries for different groups.
void handle_right_brace() {
    switch (cur_group) {
    case simple_group:
        unsave();
        break;
    case bottom_level:
        // No group is open, so the brace is reported and otherwise ignored.
        error_here_with_diagnostic("Too many }'s");
        set_help_lines({"You've closed more groups than you opened.",
                        "Such booboos are generally harmless, so keep going."});
        error();
        break;
    case semi_simple_group:
    case math_shift_group:
    case math_left_group:
        extra_right_brace();
        break;
    case hbox_group:
        package(0);
        break;
    case adjusted_hbox_group:
        // A non-null adjust_tail makes hpack move insertions, marks and adjustments out of the box
        // to these two lists. box_end later puts them around the box and resets both tails to
        // null.
        adjust_tail = adjust_head;
        pre_adjust_tail = pre_adjust_head;
        package(0);
        break;
    case vbox_group:
        // Ends a paragraph still open in the box; package expects the vertical list to be current
        // again.
        end_graf();
        package(0);
        break;
    case vtop_group:
        end_graf();
        package(vtop_code);
        break;
    case insert_group:
        finish_insert_group();
        break;
    case output_group:
        resume_page_builder();
        break;
    case disc_group:
        build_discretionary();
        break;
    case align_group:
        // The brace goes back first and \cr is inserted ahead of it, so the row is completed
        // before the brace is read again.
        back_input();
        cur_tok = cs_token_flag + frozen_cr;
        error_here_with_diagnostic("Missing ");
        print_esc_cstr("cr");
        print_cstr(" inserted");
        set_help_lines({"I'm guessing that you meant to end an alignment here."});
        ins_error();
        break;
    case no_align_group:
        end_graf();
        unsave();
        // After \noalign material the alignment looks for its next row or its end.
        align_peek();
        break;
    case vcenter_group:
        finish_vcenter_group();
        break;
    case math_choice_group:
        build_choices();
        break;
    case math_group:
        finish_math_group();
        break;
    default:
        confusion("rightbrace");
    }
}

// Reports a right brace met in a group that needs another closer, and drops it. The group stays
// open.
void extra_right_brace() {
    error_here_with_diagnostic("Extra }, or forgotten ");
    switch (cur_group) {
    case semi_simple_group:
        print_esc_cstr("endgroup");
        break;
    case math_shift_group:
        print_char('$');
        break;
    case math_left_group:
        print_esc_cstr("right");
        break;
    default:
        break;
    }
    set_help_lines({"I've deleted a group-closing symbol because it seems to be",
                    "spurious, as in `$x}$'. But perhaps the } is legitimate and",
                    "you forgot something else, as in `\\hbox{$x}'. In such cases",
                    "the way to recover is to insert both the forgotten and the",
                    "deleted material, e.g., by typing `I$}'."});
    error();
    // Reading the brace lowered align_state. The brace is discarded, so the count is restored, or
    // a later & or \cr would be judged at the wrong brace level.
    ++align_state;
}

// Handles a command that can't occur before the current group ends, by inserting the token that
// closes the group. At the bottom level there is nothing to close, so the command is dropped
// instead.
void off_save() {
    if (cur_group == bottom_level) {
        error_here_with_diagnostic("Extra ");
        print_cmd_chr(cur_cmd, cur_chr);
        set_help_lines({"Things are pretty mixed up, but I think the worst is over."});
        error();
        return;
    }
    // The offending token goes back before the closer is pushed, so the closer is read first. If
    // one group isn't enough, the token can come here again and close the next.
    back_input();
    int32_t p = get_avail();
    link(temp_head) = p;
    error_here_with_diagnostic("Missing ");
    switch (cur_group) {
    case semi_simple_group:
        info(p) = cs_token_flag + frozen_end_group;
        print_esc_cstr("endgroup");
        break;
    case math_shift_group:
        info(p) = math_shift_token + '$';
        print_char('$');
        break;
    case math_left_group:
        info(p) = cs_token_flag + frozen_right;
        // \right must be followed by a delimiter, so a period, the null delimiter, is inserted
        // with it.
        link(p) = get_avail();
        p = link(p);
        info(p) = other_token + '.';
        print_esc_cstr("right.");
        break;
    default:
        info(p) = right_brace_token + '}';
        print_char('}');
        break;
    }
    print_cstr(" inserted");
    begin_token_list(link(temp_head), inserted);
    set_help_lines({"I've inserted something that you may have forgotten.", "(See the <inserted text> above.)",
                    "With luck, this will get me unwedged. But if you",
                    "really didn't forget anything, try typing `2' now; then",
                    "my insertion and my current dilemma will both disappear."});
    error();
}
// Boxes that already exist are put in cur_box and passed to box_end at once. For \hbox, \vbox and
// \vtop the function just opens the group and returns; package calls box_end when the right brace
// arrives.
void begin_box(int32_t box_context) {
    switch (cur_chr) {
    case box_code:
        scan_register_num();
        cur_box = fetch_box(cur_val);
        // The register gives up its box, which now has cur_box as its sole owner. \copy below
        // leaves the register as it was.
        void_box_register(cur_val);
        break;
    case copy_code:
        scan_register_num();
        cur_box = copy_node_list(fetch_box(cur_val));
        break;
    case last_box_code:
        cur_box = null_pointer;
        if (std::abs(cur_list.mode) == mmode) {
            you_cant();
            set_help_lines({"Sorry; this \\lastbox will be void."});
            // In outer vertical mode an empty list means that earlier items have gone to the page
            // builder, where they can't be reached.
            error();
        } else if (cur_list.mode == vmode && cur_list.head == cur_list.tail) {
            you_cant();
            set_help_lines({"Sorry...I usually can't take things from the current page.",
                            "This \\lastbox will therefore be void."});
            error();
        } else {
            const int32_t tx = effective_tail();
            // The type tests come before unlink_effective_tail, because that call changes the
            // list. If any test fails, cur_box stays null and the list is intact.
            if (!is_char_node(tx) && (type(tx) == hlist_node || type(tx) == vlist_node) &&
                unlink_effective_tail(tx)) {
                cur_box = tx;
                // Drops a shift left by \raise, \moveleft and the like, so the box starts afresh
                // in its new place.
                shift_amount(cur_box) = 0;
            }
        }
        break;
    case vsplit_code: {
        scan_register_num();
        // Kept apart because scan_dimen overwrites cur_val with the split height.
        const int32_t n = cur_val;
        if (!scan_keyword("to")) {
            error_here_with_diagnostic("Missing `to' inserted");
            set_help_lines({"I'm working on `\\vsplit<box number> to <dimen>';",
                            "will look for the <dimen> next."});
            error();
        }
        scan_dimen(false, false, false);
        cur_box = vsplit(n, cur_val);
        break;
    }
    default: {
        // \hbox, \vbox, \vtop: the box is made when its group ends.
        int32_t k = cur_chr - vtop_code;
        // First of the three entries that package reads back: the context here, then the size kind
        // and size stored by scan_spec.
        saved(0) = box_context;
        if (k == hmode) {
            // Material can migrate out of an hbox only if the box is to be appended to a vertical
            // list. A box bound for a register, shipping or leaders keeps it inside.
            if (box_context < box_flag && std::abs(cur_list.mode) == vmode) scan_spec(adjusted_hbox_group, true);
            else scan_spec(hbox_group, true);
        } else {
            if (k == vmode) {
                scan_spec(vbox_group, true);
            } else {
                scan_spec(vtop_group, true);
                // A \vtop is built just like a \vbox; from here on only the group code tells them
                // apart.
                k = vmode;
            }
            // Runs after scan_spec has opened the group, so the paragraph parameters it resets
            // come back when the box ends.
            normal_paragraph();
        }
        push_nest();
        // Negative modes are the internal ones: restricted horizontal or internal vertical.
        cur_list.mode = static_cast<int16_t>(-k);
        if (k == vmode) {
            // The ignore_depth value keeps interline glue from being put above the first box.
            prev_depth() = ignore_depth;
            if (toks_par(every_vbox_code) != null_pointer) begin_token_list(toks_par(every_vbox_code), every_vbox_text);
        } else {
            space_factor() = 1000;
            if (toks_par(every_hbox_code) != null_pointer) begin_token_list(toks_par(every_hbox_code), every_hbox_text);
        }
        return;
    }
    }
    box_end(box_context);
}

// Reads the box that a command such as \raise, \setbox or \leaders needs, and hands it on with its
// context. A rule is accepted for leaders alone.
void scan_box(int32_t box_context) {
    get_next_nonblank_nonrelax();
    if (cur_cmd == make_box) {
        begin_box(box_context);
    } else if (box_context >= leader_flag && (cur_cmd == hrule || cur_cmd == vrule)) {
        cur_box = scan_rule_spec();
        box_end(box_context);
    } else {
        error_here_with_diagnostic("A <box> was supposed to be here");
        set_help_lines({"I was expecting to see \\hbox or \\vbox or \\copy or \\box or",
                        "something like that. So you might find something missing in",
                        "your output. But keep trying; you can fix this later."});
        // The token that isn't a box is put back and read again as an ordinary command.
        back_error();
    }
}

// Disposes of cur_box as box_context says. Values below box_flag are a shift for appending; next
// come local and global register numbers, then ship_out_flag, then the leader kinds. The ranges
// are tested in rising order, so their order must be kept.
void box_end(int32_t box_context) {
    if (box_context < box_flag) {
        if (cur_box == null_pointer) return;
        shift_amount(cur_box) = box_context;
        if (std::abs(cur_list.mode) == vmode) {
            if (pre_adjust_tail != null_pointer) {
                // Equal head and tail mean that nothing was collected. Early material goes in
                // before the box, the rest after it, and a null tail turns collecting off again.
                if (pre_adjust_head != pre_adjust_tail) {
                    link(cur_list.tail) = link(pre_adjust_head);
                    cur_list.tail = pre_adjust_tail;
                }
                pre_adjust_tail = null_pointer;
            }
            append_to_vlist(cur_box);
            if (adjust_tail != null_pointer) {
                if (adjust_head != adjust_tail) {
                    link(cur_list.tail) = link(adjust_head);
                    cur_list.tail = adjust_tail;
                }
                adjust_tail = null_pointer;
            }
            // Internal vertical mode is negative, so the page builder runs just for the outer
            // list.
            if (cur_list.mode > 0) build_page();
        } else {
            if (std::abs(cur_list.mode) == hmode) {
                space_factor() = 1000;
            } else {
                // A math list holds noads, so the box becomes the nucleus of a new one.
                const int32_t p = new_noad();
                math_type(nucleus(p)) = sub_box;
                info(nucleus(p)) = cur_box;
                cur_box = p;
            }
            tail_append(cur_box);
        }
    } else if (box_context < ship_out_flag) {
        const bool global = box_context >= global_box_flag;
        // Context box_flag + 7 gives n = 7 for a local assignment, and global_box_flag + 7 gives
        // the same n for a global one. A null cur_box is assigned too and makes the register void.
        const int32_t n = box_context - (global ? global_box_flag : box_flag);
        if (n < 256) {
            if (global) geq_define(box_base + n, box_ref, cur_box);
            else eq_define(box_base + n, box_ref, cur_box);
        } else {
            find_sa_element(box_val, n, true);
            if (global) gsa_def(cur_ptr, cur_box);
            else sa_def(cur_ptr, cur_box);
        }
    } else if (cur_box != null_pointer) {
        if (box_context == ship_out_flag) {
            ship_out(cur_box);
            return;
        }
        get_next_nonblank_nonrelax();
        // The glue must run along the current list: vertical glue in vertical mode, horizontal
        // glue in horizontal and math modes.
        if ((cur_cmd == hskip && std::abs(cur_list.mode) != vmode) ||
            (cur_cmd == vskip && std::abs(cur_list.mode) == vmode)) {
            append_glue();
            // Maps leader_flag to a_leaders, leader_flag + 1 to a_leaders + 1, and so on.
            subtype(cur_list.tail) = static_cast<uint16_t>(box_context - (leader_flag - a_leaders));
            leader_ptr(cur_list.tail) = cur_box;
        } else {
            error_here_with_diagnostic("Leaders not followed by proper glue");
            set_help_lines({"You should say `\\leaders <box or rule><hskip or vskip>'.",
                            "I found the <box or rule>, but there's no suitable",
                            "<hskip or vskip>, so I'm ignoring these leaders."});
            back_error();
            // No glue node took the box, so it is freed here.
            flush_node_list(cur_box);
        }
    }
}

// Ends a box group: packs the current list, returns to the enclosing one and lets box_end place
// the result.
void package(small_number c) {
    // Both values may be set inside the box's group, so they are read before unsave ends it.
    const scaled d = dimen_par(box_max_depth_code);
    const int32_t u = int_par(xetex_upwards_code);
    unsave();
    save_ptr -= 3;
    const int32_t v = int_par(xetex_upwards_code);
    // Packing must see the inner direction although the group is over. The outer value v is put
    // back below, before anything else is built.
    int_par(xetex_upwards_code) = u;
    if (cur_list.mode == -hmode) {
        cur_box = hpack(link(cur_list.head), saved(2), static_cast<small_number>(saved(1)));
    } else {
        cur_box = vpackage(link(cur_list.head), saved(2), static_cast<small_number>(saved(1)), d);
        if (c == vtop_code) {
            // A \vtop's height is that of its first item when that is a box or rule.
            scaled h = 0;
            const int32_t p = list_ptr(cur_box);
            if (p != null_pointer && type(p) <= rule_node) h = height(p);
            // Moves the reference point while height plus depth stays the same. With height 30,
            // depth 2 and a first item 7 high, the depth becomes 2 - 7 + 30 = 25 and the height 7,
            // still 32 in total.
            depth(cur_box) = depth(cur_box) - h + height(cur_box);
            height(cur_box) = h;
        }
    }
    int_par(xetex_upwards_code) = v;
    // box_end appends to the current list, which must be the enclosing one by then.
    pop_nest();
    box_end(saved(0));
}

void append_glue() {
    // Saved because scanning the glue reads more tokens and changes cur_chr.
    const int32_t s = cur_chr;
    switch (s) {
    case fil_code:
        cur_val = fil_glue;
        break;
    case fill_code:
        cur_val = fill_glue;
        break;
    case ss_code:
        cur_val = ss_glue;
        break;
    case fil_neg_code:
        cur_val = fil_neg_glue;
        break;
    case skip_code:
        scan_glue(glue_val);
        break;
    case mskip_code:
        scan_glue(mu_val);
        break;
    default:
        break;
    }
    tail_append(new_glue(cur_val));
    if (s >= skip_code) {
        // scan_glue already returned a counted reference and new_glue added another, so one is
        // removed. The fixed specs above need no such step, as the node's reference is a new one.
        --glue_ref_count(cur_val);
        if (s > skip_code) subtype(cur_list.tail) = mu_glue;
    }
}

void append_kern() {
    // The code doubles as the node's subtype, and mu_glue makes scan_dimen expect math units. It
    // is saved before the scan changes cur_chr.
    const int32_t s = cur_chr;
    scan_dimen(s == mu_glue, false, false);
    tail_append(new_kern(cur_val));
    subtype(cur_list.tail) = static_cast<uint16_t>(s);
}

void append_penalty() {
    scan_int();
    tail_append(new_penalty(cur_val));
    // A penalty may be a page break, so in outer vertical mode the builder gets to see it at once.
    if (cur_list.mode == vmode) build_page();
}

void delete_last() {
    if (cur_list.mode == vmode && cur_list.tail == cur_list.head) {
        // Nothing can be taken from the current page; \unskip after non-glue is silent.
        if (cur_chr != glue_node || last_glue != max_halfword) {
            you_cant();
            if (cur_chr == kern_node)
                set_help_lines({"Sorry...I usually can't take things from the current page.",
                                "Try `I\\kern-\\lastkern' instead."});
            else if (cur_chr != glue_node)
                set_help_lines({"Sorry...I usually can't take things from the current page.",
                                "Perhaps you can make the output routine do it."});
            else
                set_help_lines({"Sorry...I usually can't take things from the current page.",
                                "Try `I\\vskip-\\lastskip' instead."});
            error();
        }
        return;
    }
    const int32_t tx = effective_tail();
    // A character node has no type field, so that test comes first. The unlinked node has a null
    // link, so the flush takes it alone.
    if (!is_char_node(tx) && type(tx) == cur_chr && unlink_effective_tail(tx)) flush_node_list(tx);
}

// Appends the contents of a box, or a list of saved discards, to the current list without the
// enclosing box.
void unpackage() {
    if (cur_chr > copy_code) {
        // \pagediscards, \splitdiscards
        link(cur_list.tail) = disc_ptr[cur_chr];
        // The list now belongs to cur_list, so the saved pointer is cleared to keep it from being
        // used or freed twice.
        disc_ptr[cur_chr] = null_pointer;
    } else {
        const int32_t c = cur_chr;
        scan_register_num();
        const int32_t p = fetch_box(cur_val);
        if (p == null_pointer) return;
        const int32_t m = std::abs(cur_list.mode);
        // An hbox opens in horizontal mode, a vbox in vertical mode, and neither in math. On a
        // mismatch the register keeps its box.
        if (m == mmode || (m == vmode && type(p) != vlist_node) || (m == hmode && type(p) != hlist_node)) {
            error_here_with_diagnostic("Incompatible list can't be unboxed");
            set_help_lines({"Sorry, Pandora. (You sneaky devil.)",
                            "I refuse to unbox an \\hbox in vertical mode or vice versa.",
                            "And I can't open any boxes in math mode."});
            error();
            return;
        }
        if (c == copy_code) {
            link(cur_list.tail) = copy_node_list(list_ptr(p));
        } else {
            link(cur_list.tail) = list_ptr(p);
            // The register is voided before its box node is freed, so it never points to freed
            // memory. The list itself has moved and is not freed.
            void_box_register(cur_val);
            free_node(p, box_node_size);
        }
    }
    // The list's margin kerns belong to the lines they were made for.
    while (link(cur_list.tail) != null_pointer) {
        const int32_t r = link(cur_list.tail);
        if (!is_char_node(r) && type(r) == margin_kern_node) {
            link(cur_list.tail) = link(r);
            free_node(r, margin_kern_node_size);
        }
        // The kern just removed may have been the last node; then the tail is already right.
        if (link(cur_list.tail) == null_pointer) break;
        cur_list.tail = link(cur_list.tail);
    }
}

// Starts a paragraph: leaves \parskip glue in the vertical list, then opens a horizontal list
// above it on the nest.
void new_graf(bool indented) {
    cur_list.prev_graf = 0;
    // The glue is left out at the very start of an internal vertical list, so a \vbox doesn't
    // begin with \parskip.
    if (cur_list.mode == vmode || cur_list.head != cur_list.tail) tail_append(new_param_glue(par_skip_code));
    push_nest();
    cur_list.mode = hmode;
    space_factor() = 1000;
    set_paragraph_language();
    if (indented) {
        cur_list.tail = new_null_box();
        // The new list is empty, so the indentation box is hooked straight to its head.
        link(cur_list.head) = cur_list.tail;
        width(cur_list.tail) = dimen_par(par_indent_code);
    }
    if (toks_par(every_par_code) != null_pointer) begin_token_list(toks_par(every_par_code), every_par_text);
    // At level 1 the enclosing list is the main vertical one, and the \parskip glue just added can
    // go to the page.
    if (nest_ptr == 1) build_page();
}

void indent_in_hmode() {
    // \noindent has no effect once a horizontal or math list is under way.
    if (cur_chr <= 0) return;
    int32_t p = new_null_box();
    width(p) = dimen_par(par_indent_code);
    if (std::abs(cur_list.mode) == hmode) {
        space_factor() = 1000;
    } else {
        const int32_t q = new_noad();
        math_type(nucleus(q)) = sub_box;
        info(nucleus(q)) = p;
        p = q;
    }
    tail_append(p);
}

// Handles a vertical command met in horizontal mode. A paragraph is ended with \par first; a
// restricted list has to be closed by off_save.
void head_for_vmode() {
    if (cur_list.mode < 0) {
        if (cur_cmd != hrule) {
            off_save();
        } else {
            error_here_with_diagnostic("You can't use `");
            print_esc_cstr("hrule");
            print_cstr("' here except with leaders");
            set_help_lines({"To put a horizontal rule in an hbox or an alignment,",
                            "you should use \\leaders or \\hrulefill (see The TeXbook)."});
            error();
        }
    } else {
        // The command goes back first and \par on top of it, so \par ends the paragraph and the
        // command is then read again in vertical mode.
        back_input();
        cur_tok = par_token;
        back_input();
        cur_input.index = inserted;
    }
}

// Does nothing outside a paragraph, so the group endings above can call it in whatever mode they
// find.
void end_graf() {
    if (cur_list.mode != hmode) return;
    // An empty paragraph is dropped without making a line.
    if (cur_list.head == cur_list.tail) pop_nest();
    else line_break(false);
    if (cur_list.eTeX_aux != null_pointer) {
        flush_list(cur_list.eTeX_aux);
        cur_list.eTeX_aux = null_pointer;
    }
    normal_paragraph();
    // The limit on errors counts from here, so it applies to one paragraph at a time.
    error_count = 0;
}

void set_paragraph_language() {
    const int32_t language = int_par(language_code);
    cur_lang = static_cast<uint8_t>(language <= 0 || language > 255 ? 0 : language);
    clang() = cur_lang;
    // Packs three values into one integer. Minimums 2 and 3 with language 5 give (2 * 64 + 3) *
    // 65536 + 5 = 8585221. norm_min keeps each minimum within six bits, so they can't run into
    // each other.
    cur_list.prev_graf =
        (norm_min(int_par(left_hyphen_min_code)) * 64 + norm_min(int_par(right_hyphen_min_code))) * 65536 + cur_lang;
}

// Clamps to 1..63: -4 gives 1, 80 gives 63, and 2 stays 2.
int32_t norm_min(int32_t h) {
    if (h <= 0) return 1;
    if (h >= 63) return 63;
    return h;
}

}  // namespace qx
