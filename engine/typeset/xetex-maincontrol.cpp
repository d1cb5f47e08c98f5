// Main control: the command dispatch in every mode, and the character loop.
#include "xetex-maincontrol.h"

#include <cstdlib>

#include "xetex-stub.h"
#include "xetex.h"

namespace qx {

namespace {

// Dispatch keys: |mode| + command.
constexpr int32_t V(int32_t cmd) { return vmode + cmd; }
constexpr int32_t H(int32_t cmd) { return hmode + cmd; }
constexpr int32_t M(int32_t cmd) { return mmode + cmd; }

// The character loops: runs of characters in horizontal mode.
void main_loop() { not_implemented("main_loop"); }

void tail_append(int32_t p) {
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// Before a non-character token in horizontal mode: the inter-character tokens
// between the last character's class and the boundary class. True when a list
// was inserted (the token has been pushed back behind it).
bool insert_boundary_inter_char_tokens() {
    if (int_par(xetex_inter_char_tokens_code) <= 0 || space_class == char_class_limit ||
        prev_class == char_class_boundary)
        return false;
    prev_class = char_class_boundary;
    find_sa_element(inter_char_sa_kind, space_class * char_class_limit + char_class_boundary, false);
    if (cur_ptr == null_pointer || sa_ptr(cur_ptr) == null_pointer) return false;
    if (cur_cmd == char_num) {
        cur_cmd = other_char;
        cur_tok = other_token + cur_chr;
    }
    back_input();
    begin_token_list(sa_ptr(cur_ptr), inter_char_text);
    return true;
}

// The interword glue of the current font, made on first use.
int32_t font_space_glue() {
    int32_t f = cur_font();
    int32_t p = font_glue[f];
    if (p == null_pointer) {
        p = new_spec(zero_glue);
        width(p) = param(space_code, f);
        stretch(p) = param(space_stretch_code, f);
        shrink(p) = param(space_shrink_code, f);
        font_glue[f] = p;
    }
    return p;
}

void append_normal_space() {
    if (glue_par(space_skip_code) == zero_glue) tail_append(new_glue(font_space_glue()));
    else tail_append(new_param_glue(space_skip_code));
}

// A math character value of the TeX form (class, family, character in 15 bits).
int32_t tex_math_char(int32_t v) {
    return (v / 4096) * math_class_shift + ((v % 4096) / 256) * math_fam_shift + v % 256;
}

// \Umathchar and \Udelimiter: class, family and code point.
int32_t scan_unicode_math_char() {
    scan_math_class_int();
    int32_t cls = cur_val;
    scan_math_fam_int();
    int32_t fam = cur_val;
    scan_usv_num();
    return fam * math_fam_shift + (cls % 8) * math_class_shift + cur_val;
}

void begin_new_paragraph() {
    back_input();
    new_graf(true);
}

void append_rule() {
    tail_append(scan_rule_spec());
    if (std::abs(cur_list.mode) == vmode) prev_depth() = ignore_depth;
    else if (std::abs(cur_list.mode) == hmode) space_factor() = 1000;
}

void begin_vcenter() {
    scan_spec(vcenter_group, false);
    normal_paragraph();
    push_nest();
    cur_list.mode = -vmode;
    prev_depth() = ignore_depth;
    if (toks_par(every_vbox_code) != null_pointer) begin_token_list(toks_par(every_vbox_code), every_vbox_text);
}

// \primitive: the primitive meaning of the next token's name, when it has one.
// True when cur_cmd and cur_chr now hold it.
bool primitive_meaning() {
    uint8_t saved = scanner_status;
    scanner_status = normal_scan;
    get_next();
    scanner_status = saved;
    int32_t name = -1;
    if (cur_cs >= hash_base) name = hash[cur_cs].text;
    else if (cur_cs >= single_base && cur_cs - single_base < first_pool_string) name = cur_cs - single_base;
    int32_t p = name < 0 ? 0 : prim_lookup(name);
    if (p == 0) return false;
    cur_cs = p;
    cur_cmd = eq_type(prim_eqtb_base + p);
    cur_chr = equiv(prim_eqtb_base + p);
    cur_tok = cs_token_flag + prim_eqtb_base + p;
    return true;
}

}  // namespace

void main_control() {
    if (toks_par(every_job_code) != null_pointer) begin_token_list(toks_par(every_job_code), every_job_text);

big_switch:
    get_x_token();

reswitch:
    if (int_par(tracing_commands_code) > 0) show_cur_cmd_chr();

    {
        int32_t m = std::abs(cur_list.mode);
        if (m == hmode) {
            switch (cur_cmd) {
            case letter:
            case other_char:
            case char_given:
                main_loop();
                goto big_switch;
            case char_num:
                scan_usv_num();
                cur_chr = cur_val;
                main_loop();
                goto big_switch;
            case no_boundary:
                get_x_token();
                if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given || cur_cmd == char_num)
                    cancel_boundary = true;
                goto reswitch;
            default:
                break;
            }
            if (insert_boundary_inter_char_tokens()) goto big_switch;
        }

        switch (m + cur_cmd) {
        case H(spacer):
            if (space_factor() == 1000) append_normal_space();
            else app_space();
            break;
        case H(ex_space):
        case M(ex_space):
            append_normal_space();
            break;

        case V(relax):
        case H(relax):
        case M(relax):
        case V(spacer):
        case M(spacer):
        case M(no_boundary):
            break;

        case V(ignore_spaces):
        case H(ignore_spaces):
        case M(ignore_spaces):
            if (cur_chr == 0) {
                do {
                    get_x_token();
                } while (cur_cmd == spacer);
                goto reswitch;
            }
            if (primitive_meaning()) goto reswitch;
            break;

        case V(stop):
            if (its_all_over()) return;
            break;

        // Motion of boxes.
        case V(hmove):
        case H(vmove):
        case M(vmove): {
            int32_t t = cur_chr;
            scan_dimen(false, false, false);
            scan_box(t == 0 ? cur_val : -cur_val);
            break;
        }
        case V(leader_ship):
        case H(leader_ship):
        case M(leader_ship):
            scan_box(leader_flag - a_leaders + cur_chr);
            break;
        case V(make_box):
        case H(make_box):
        case M(make_box):
            begin_box(0);
            break;

        // Paragraphs.
        case V(start_par):
            new_graf(cur_chr > 0);
            break;
        case V(letter):
        case V(other_char):
        case V(char_num):
        case V(char_given):
        case V(math_shift):
        case V(un_hbox):
        case V(vrule):
        case V(accent):
        case V(discretionary):
        case V(hskip):
        case V(valign):
        case V(ex_space):
        case V(no_boundary):
            begin_new_paragraph();
            break;
        case H(start_par):
        case M(start_par):
            indent_in_hmode();
            break;
        case V(par_end):
            normal_paragraph();
            if (cur_list.mode > 0) build_page();
            break;
        case H(par_end):
            if (align_state < 0) off_save();
            end_graf();
            if (cur_list.mode == vmode) build_page();
            break;
        case H(stop):
        case H(vskip):
        case H(hrule):
        case H(un_vbox):
        case H(halign):
            head_for_vmode();
            break;

        // Insertions, marks, penalties, glue, kerns.
        case V(insert):
        case H(insert):
        case M(insert):
        case H(vadjust):
        case M(vadjust):
            begin_insert_or_adjust();
            break;
        case V(mark):
        case H(mark):
        case M(mark):
            make_mark();
            break;
        case V(break_penalty):
        case H(break_penalty):
        case M(break_penalty):
            append_penalty();
            break;
        case V(remove_item):
        case H(remove_item):
        case M(remove_item):
            delete_last();
            break;
        case V(vskip):
        case H(hskip):
        case M(hskip):
        case M(mskip):
            append_glue();
            break;
        case V(kern):
        case H(kern):
        case M(kern):
        case M(mkern):
            append_kern();
            break;

        // Groups.
        case V(left_brace):
        case H(left_brace):
            new_save_level(simple_group);
            break;
        case V(begin_group):
        case H(begin_group):
        case M(begin_group):
            new_save_level(semi_simple_group);
            break;
        case V(end_group):
        case H(end_group):
        case M(end_group):
            if (cur_group == semi_simple_group) unsave();
            else off_save();
            break;
        case V(right_brace):
        case H(right_brace):
        case M(right_brace):
            handle_right_brace();
            break;

        // Unpacking, corrections, discretionaries, accents.
        case V(un_vbox):
        case H(un_hbox):
        case M(un_hbox):
            unpackage();
            break;
        case H(ital_corr):
            append_italic_correction();
            break;
        case M(ital_corr):
            tail_append(new_kern(0));
            break;
        case H(discretionary):
        case M(discretionary):
            append_discretionary();
            break;
        case H(accent):
            make_accent();
            break;

        // Alignments.
        case V(car_ret):
        case H(car_ret):
        case M(car_ret):
        case V(tab_mark):
        case H(tab_mark):
        case M(tab_mark):
            align_error();
            break;
        case V(no_align):
        case H(no_align):
        case M(no_align):
            no_align_error();
            break;
        case V(omit):
        case H(omit):
        case M(omit):
            omit_error();
            break;
        case V(halign):
            init_align();
            break;
        case H(valign):
            if (cur_chr > 0) {
                if (int_par(texxet_code) > 0) {
                    tail_append(new_math(0, static_cast<small_number>(cur_chr)));
                } else {
                    error_here_with_diagnostic("Improper ");
                    print_cmd_chr(cur_cmd, cur_chr);
                    set_help_lines({"Sorry, this optional e-TeX feature has been disabled."});
                    error();
                }
            } else {
                init_align();
            }
            break;
        case M(halign):
            if (privileged()) {
                if (cur_group == math_shift_group) init_align();
                else off_save();
            }
            break;
        case V(endv):
        case H(endv):
            do_endv();
            break;
        case V(end_cs_name):
        case H(end_cs_name):
        case M(end_cs_name):
            cs_error();
            break;

        // Math.
        case H(math_shift):
            init_math();
            break;
        case M(eq_no):
            if (privileged()) {
                if (cur_group == math_shift_group) start_eq_no();
                else off_save();
            }
            break;
        case M(left_brace):
            tail_append(new_noad());
            back_input();
            scan_math(nucleus(cur_list.tail));
            break;
        case M(letter):
        case M(other_char):
        case M(char_given):
            set_math_char(math_code(cur_chr));
            break;
        case M(char_num):
            scan_char_num();
            cur_chr = cur_val;
            set_math_char(math_code(cur_chr));
            break;
        case M(math_char_num):
            if (cur_chr == unicode_math_char_code) {
                set_math_char(scan_unicode_math_char());
            } else if (cur_chr == unicode_math_code) {
                scan_xetex_math_char_int();
                set_math_char(cur_val);
            } else {
                scan_fifteen_bit_int();
                set_math_char(tex_math_char(cur_val));
            }
            break;
        case M(math_given):
            set_math_char(tex_math_char(cur_chr));
            break;
        case M(XeTeX_math_given):
            set_math_char(cur_chr);
            break;
        case M(delim_num):
            if (cur_chr == unicode_math_code) {
                set_math_char(scan_unicode_math_char());
            } else {
                scan_delimiter_int();
                int32_t v = cur_val;
                set_math_char(((v / 0x1000000) % 8) * math_class_shift +
                              (((v / 4096) % 4096) / 256) * math_fam_shift + (v / 4096) % 256);
            }
            break;
        case M(math_comp):
            tail_append(new_noad());
            type(cur_list.tail) = static_cast<uint16_t>(cur_chr);
            scan_math(nucleus(cur_list.tail));
            break;
        case M(limit_switch):
            math_limit_switch();
            break;
        case M(radical):
            math_radical();
            break;
        case M(accent):
        case M(math_accent):
            math_ac();
            break;
        case M(vcenter):
            begin_vcenter();
            break;
        case M(math_style):
            tail_append(new_style(static_cast<small_number>(cur_chr)));
            break;
        case M(non_script):
            tail_append(new_glue(zero_glue));
            subtype(cur_list.tail) = cond_math_glue;
            break;
        case M(math_choice):
            append_choices();
            break;
        case M(sub_mark):
        case M(sup_mark):
            sub_sup();
            break;
        case M(above):
            math_fraction();
            break;
        case M(left_right):
            math_left_right();
            break;
        case M(math_shift):
            if (cur_group == math_shift_group) after_math();
            else off_save();
            break;

        // Rules.
        case V(hrule):
        case H(vrule):
        case M(vrule):
            append_rule();
            break;

        // Mode-independent commands.
        case V(after_assignment):
        case H(after_assignment):
        case M(after_assignment):
            get_token();
            after_token = cur_tok;
            break;
        case V(after_group):
        case H(after_group):
        case M(after_group):
            get_token();
            save_for_after(cur_tok);
            break;
        case V(in_stream):
        case H(in_stream):
        case M(in_stream):
            open_or_close_in();
            break;
        case V(message):
        case H(message):
        case M(message):
            issue_message();
            break;
        case V(case_shift):
        case H(case_shift):
        case M(case_shift):
            shift_case();
            break;
        case V(xray):
        case H(xray):
        case M(xray):
            show_whatever();
            break;
        case V(extension):
        case H(extension):
        case M(extension):
            do_extension();
            break;

        // Math material outside math mode, and what math mode cannot take.
        case V(sup_mark): case H(sup_mark):
        case V(sub_mark): case H(sub_mark):
        case V(math_char_num): case H(math_char_num):
        case V(math_given): case H(math_given):
        case V(XeTeX_math_given): case H(XeTeX_math_given):
        case V(math_comp): case H(math_comp):
        case V(delim_num): case H(delim_num):
        case V(left_right): case H(left_right):
        case V(above): case H(above):
        case V(radical): case H(radical):
        case V(math_style): case H(math_style):
        case V(math_choice): case H(math_choice):
        case V(vcenter): case H(vcenter):
        case V(non_script): case H(non_script):
        case V(mkern): case H(mkern):
        case V(limit_switch): case H(limit_switch):
        case V(mskip): case H(mskip):
        case V(math_accent): case H(math_accent):
        case M(endv):
        case M(par_end):
        case M(stop):
        case M(vskip):
        case M(un_vbox):
        case M(valign):
        case M(hrule):
            insert_dollar_sign();
            break;

        // Illegal cases.
        case V(vmove):
        case H(hmove):
        case M(hmove):
        case V(last_item):
        case H(last_item):
        case M(last_item):
        case V(vadjust):
        case V(ital_corr):
        case V(eq_no):
        case H(eq_no):
        case V(mac_param):
        case H(mac_param):
        case M(mac_param):
            report_illegal_case();
            break;

        default:
            // Assignments and prefixes in every mode.
            if (cur_cmd >= toks_register && cur_cmd <= max_command && m >= vmode && m <= mmode) prefixed_command();
            break;
        }
    }
    goto big_switch;
}

void app_space() {
    int32_t q;
    if (space_factor() >= 2000 && glue_par(xspace_skip_code) != zero_glue) {
        q = new_param_glue(xspace_skip_code);
    } else {
        int32_t base = glue_par(space_skip_code) != zero_glue ? glue_par(space_skip_code) : font_space_glue();
        int32_t p = new_spec(base);
        if (space_factor() >= 2000) width(p) += param(extra_space_code, cur_font());
        stretch(p) = xn_over_d(stretch(p), space_factor(), 1000);
        shrink(p) = xn_over_d(shrink(p), 1000, space_factor());
        q = new_glue(p);
        glue_ref_count(p) = null_pointer;
    }
    tail_append(q);
}

void insert_dollar_sign() {
    back_input();
    cur_tok = math_shift_token + '$';
    error_here_with_diagnostic("Missing $ inserted");
    set_help_lines({"I've inserted a begin-math/end-math symbol since I think",
              "you left one out. Proceed, with fingers crossed."});
    ins_error();
}

void you_cant() {
    error_here_with_diagnostic("You can't use `");
    print_cmd_chr(cur_cmd, cur_chr);
    print_in_mode(cur_list.mode);
}

void report_illegal_case() {
    you_cant();
    set_help_lines({"Sorry, but I'm not programmed to handle this case;",
              "I'll just pretend that you didn't ask for it.",
              "If you're in the wrong mode, you might be able to",
              "return to the right one by typing `I}' or `I$' or `I\\par'."});
    error();
}

bool privileged() {
    if (cur_list.mode > 0) return true;
    report_illegal_case();
    return false;
}

bool its_all_over() {
    if (!privileged()) return false;
    if (page_head == page_tail && cur_list.head == cur_list.tail && dead_cycles == 0) return true;
    back_input();
    tail_append(new_null_box());
    width(cur_list.tail) = dimen_par(hsize_code);
    tail_append(new_glue(fill_glue));
    tail_append(new_penalty(-0x40000000));
    build_page();
    return false;
}

void give_err_help() { token_show(toks_par(err_help_code)); }

}  // namespace qx
