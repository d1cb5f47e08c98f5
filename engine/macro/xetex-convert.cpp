// Conversions (\number, \string, \meaning ...) and string comparison.
#include "xetex-convert.h"

#include "xetex.h"

namespace qx {

namespace {

// The quantities that the text conversions must leave as they found them: the
// scanner state and a string half built in the pool by whoever expands them.
struct conversion_save {
    // The member initialisers copy the globals at construction, so the object must be created
    // before any scanning starts.
    uint8_t scanner_status_ = scanner_status;
    int32_t warning_index_ = warning_index;
    int32_t def_ref_ = def_ref;
    bool pending_string = false;

    conversion_save() {
        // Characters beyond the start of the next string mean a string is under construction.
        // Closing it with make_string keeps the strings made meanwhile apart from it.
        if (str_start[str_ptr - 65536] < pool_ptr) {
            make_string();
            pending_string = true;
        }
    }
    // Has to be called explicitly, after the strings made since construction have been removed:
    // lowering str_ptr by one reopens the pending string only if it is the newest, and pool_ptr
    // must again be at its end.
    void restore() {
        scanner_status = scanner_status_;
        warning_index = warning_index_;
        def_ref = def_ref_;
        if (pending_string) --str_ptr;
    }
};

// An expanded balanced text made into a new pool string; the list is released.
str_number scan_text_to_string() {
    // scan_toks leaves its list in def_ref, overwriting the value of a definition in progress;
    // conv_toks guards against this with a conversion_save.
    scan_toks(false, true);
    str_number s = tokens_to_string(def_ref);
    delete_token_ref(def_ref);
    return s;
}

// Removes s when it is the newest string.
void flush_if_newest(str_number s) {
    // Strings lie in the pool like a stack, so only the top one can be reclaimed; an older one is
    // left alone.
    if (s == str_ptr - 1) {
        --str_ptr;
        pool_ptr = str_start[str_ptr - 65536];
    }
}

// Inserts the list beginning at link(temp_head) as inserted text.
void insert_temp_list() { begin_token_list(link(temp_head), inserted); }

// The engine is handed to usingGraphite only once the font is known to be of the OpenType/Graphite
// kind, as the engine pointer means something else for other fonts.
bool is_graphite_font(int32_t f) { return font_area[f] == otgr_font_flag && usingGraphite(font_layout_engine[f]); }

// A node a margin-kern search passes over: what the protrusion search passes over,
// and the line's own \leftskip or \rightskip.
bool margin_kern_skips(int32_t p, bool left) {
    // Glue nodes made from a glue parameter carry the parameter's code plus one as subtype.
    if (type(p) == glue_node && subtype(p) == (left ? left_skip_code + 1 : right_skip_code + 1)) return true;
    return cp_skippable(p);
}

// \leftmarginkern and \rightmarginkern: prints the margin kern at that side of box n.
void print_margin_kern(int32_t n, bool left) {
    int32_t b = fetch_box(n);
    if (b == null_pointer || type(b) != hlist_node) pdf_error("marginkern", "a non-empty hbox expected");
    int32_t p = null_pointer;
    if (left) {
        p = list_ptr(b);
        while (p != null_pointer && !is_char_node(p) && margin_kern_skips(p, true)) p = link(p);
    } else {
        int32_t h = list_ptr(b);
        int32_t last = h;
        if (last != null_pointer)
            while (link(last) != null_pointer) last = link(last);
        p = last;
        while (p != null_pointer && !is_char_node(p) && margin_kern_skips(p, false)) {
            // The whole list has been passed over without a candidate, so there is no kern to
            // report.
            if (p == h) {
                p = null_pointer;
                break;
            }
            // Nodes have no backward link, so the predecessor is found by walking from the head
            // again at each step.
            int32_t q = h;
            while (link(q) != p) q = link(q);
            p = q;
        }
    }
    // The node that stopped the search counts only if it is a margin kern of the requested side; a
    // character, another node or an empty list prints 0pt.
    if (p != null_pointer && !is_char_node(p) && type(p) == margin_kern_node &&
        subtype(p) == (left ? margin_kern_left : margin_kern_right)) {
        print_scaled(width(p));
    } else {
        print_char('0');
    }
    print_cstr("pt");
}

}  // namespace

// Works in two stages. The first switch scans the operands, which may expand macros and report
// errors; only then is printing redirected to the string pool and the result written there, turned
// into tokens and inserted into the input. \expanded, the file conversions and the creation date
// build their token list directly and return early.
void conv_toks() {
    int32_t c = cur_chr;
    int32_t cat = 0;
    int32_t fnt = 0, arg1 = 0, arg2 = 0;

    switch (c) {
    case number_code:
    case roman_numeral_code:
    case uniform_deviate_code:
        scan_int();
        break;
    case string_code:
    case meaning_code: {
        uint8_t saved = scanner_status;
        // The operand is taken unexpanded, and the normal status lets an \outer macro through.
        scanner_status = normal_scan;
        get_token();
        scanner_status = saved;
        break;
    }
    case font_name_code:
        scan_font_ident();
        break;
    case eTeX_revision_code:
    case normal_deviate_code:
    case XeTeX_revision_code:
    case pdf_creation_date_code:
        break;
    case job_name_code:
        // The job name is settled when the log file is opened, so that is forced here if it has
        // not happened yet.
        if (job_name == 0) open_log_file();
        break;
    case left_margin_kern_code:
    case right_margin_kern_code:
        scan_register_num();
        break;
    case XeTeX_Uchar_code:
        scan_usv_num();
        break;
    case XeTeX_Ucharcat_code:
        scan_usv_num();
        arg1 = cur_val;
        scan_int();
        cat = cur_val;
        // Accepts 1 to 4, 6 to 8 and 10 to 13; a space or letter may therefore be made with any of
        // these categories, while end of line (5) and ignored (9) are replaced by 12.
        if (cat < 1 || cat > 13 || cat == 5 || cat == 9) {
            error_here_with_diagnostic("Invalid code (");
            print_int(cat);
            print_cstr("), should be in the ranges 1..4, 6..8, 10..13");
            set_help_lines({"I'm going to use 12 instead of that illegal code value."});
            error();
            cat = 12;
        }
        // Scanning the category overwrote cur_val, and the printing stage expects the character
        // there.
        cur_val = arg1;
        break;
    case XeTeX_variation_name_code:
        scan_font_ident();
        fnt = cur_val;
        if (font_area[fnt] == aat_font_flag) {
            scan_int();
            arg1 = cur_val;
        } else {
            // After this error the printing stage checks the font again and prints nothing, so the
            // conversion yields no tokens.
            not_aat_font_error(convert, c, fnt);
        }
        break;
    case XeTeX_feature_name_code:
        scan_font_ident();
        fnt = cur_val;
        if (font_area[fnt] == aat_font_flag || is_graphite_font(fnt)) {
            scan_int();
            arg1 = cur_val;
        } else {
            not_aat_gr_font_error(convert, c, fnt);
        }
        break;
    case XeTeX_selector_name_code:
        scan_font_ident();
        fnt = cur_val;
        if (font_area[fnt] == aat_font_flag || is_graphite_font(fnt)) {
            scan_int();
            arg1 = cur_val;
            scan_int();
            arg2 = cur_val;
        } else {
            not_aat_gr_font_error(convert, c, fnt);
        }
        break;
    case XeTeX_glyph_name_code:
        scan_font_ident();
        fnt = cur_val;
        if (is_native_font(fnt)) {
            scan_int();
            arg1 = cur_val;
        } else {
            not_native_font_error(convert, c, fnt);
        }
        break;

    case expanded_code: {
        conversion_save saved;
        scan_toks(false, true);
        // Restoring puts the caller's def_ref back, so the new list must be remembered first.
        int32_t head = def_ref;
        saved.restore();
        begin_token_list(link(head), inserted);
        // The list after the head now belongs to the input stack. Only the reference count node is
        // left over, and it is returned to the free list by hand, with dyn_used adjusted. This
        // must follow begin_token_list, because it overwrites link(head).
        link(head) = avail;
        avail = head;
        --dyn_used;
        return;
    }
    case pdf_strcmp_code: {
        // compare_strings leaves its answer in cur_val, which the printing stage below turns into
        // digits.
        conversion_save saved;
        compare_strings();
        saved.restore();
        break;
    }
    case pdf_file_mod_date_code:
    case pdf_file_size_code:
    case pdf_mdfive_sum_code:
    case pdf_file_dump_code: {
        conversion_save saved;
        bool is_file = false;
        int32_t offset = 0, length = 0;
        if (c == pdf_mdfive_sum_code) {
            is_file = scan_keyword("file");
        } else if (c == pdf_file_dump_code) {
            // The keywords are optional but ordered: offset is looked for before length, and each
            // defaults to 0.
            if (scan_keyword("offset")) {
                scan_int();
                if (cur_val < 0) {
                    error_here_with_diagnostic("Bad file offset");
                    set_help_lines({"A file offset must be between 0 and 2^{31}-1,", "I changed this one to zero."});
                    int_error(cur_val);
                    cur_val = 0;
                }
                offset = cur_val;
            }
            if (scan_keyword("length")) {
                scan_int();
                if (cur_val < 0) {
                    error_here_with_diagnostic("Bad dump length");
                    set_help_lines({"A dump length must be between 0 and 2^{31}-1,", "I changed this one to zero."});
                    int_error(cur_val);
                    cur_val = 0;
                }
                length = cur_val;
            }
        }
        str_number s = scan_text_to_string();
        // The position after the name s marks where the answer begins, so that str_toks converts
        // the answer alone.
        pool_pointer b = pool_ptr;
        if (c == pdf_file_mod_date_code) getfilemoddate(s);
        else if (c == pdf_file_size_code) getfilesize(s);
        else if (c == pdf_mdfive_sum_code) getmd5sum(s, is_file);
        else getfiledump(s, offset, length);
        link(garbage) = str_toks(b);
        // str_toks must have consumed the answer by now, since this moves pool_ptr back to the
        // start of s. Restoring comes last because it needs a pending string to be the newest one.
        flush_if_newest(s);
        saved.restore();
        insert_temp_list();
        return;
    }
    default:
        confusion("convert");
    }

    if (c == pdf_creation_date_code) {
        pool_pointer b = pool_ptr;
        getcreationdate();
        link(garbage) = str_toks(b);
        insert_temp_list();
        return;
    }

    uint8_t old = selector;
    // From here printing appends to the pool, so nothing that may scan or report an error belongs
    // between this line and the reset of selector.
    selector = new_string;
    pool_pointer b = pool_ptr;
    switch (c) {
    case number_code:
    case pdf_strcmp_code:
        print_int(cur_val);
        break;
    case roman_numeral_code:
        print_roman_int(cur_val);
        break;
    case string_code:
        // cur_cs is 0 for a plain character token, which has no name to print.
        if (cur_cs != 0) sprint_cs(cur_cs);
        else print_char(cur_chr);
        break;
    case meaning_code:
        print_meaning();
        break;
    case font_name_code:
        print_font_name_and_size(cur_val);
        break;
    case eTeX_revision_code:
        print_cstr(".6");
        break;
    case XeTeX_revision_code:
        print_cstr(".999994");
        break;
    case left_margin_kern_code:
    case right_margin_kern_code:
        print_margin_kern(cur_val, c == left_margin_kern_code);
        break;
    case uniform_deviate_code:
        print_int(unif_rand(cur_val));
        break;
    case normal_deviate_code:
        print_int(norm_rand());
        break;
    case XeTeX_Uchar_code:
    case XeTeX_Ucharcat_code:
        print_char(cur_val);
        break;
    case XeTeX_variation_name_code:
        if (font_area[fnt] == aat_font_flag) aat_print_font_name(c, font_layout_engine[fnt], arg1, arg2);
        break;
    case XeTeX_feature_name_code:
    case XeTeX_selector_name_code:
        if (font_area[fnt] == aat_font_flag) aat_print_font_name(c, font_layout_engine[fnt], arg1, arg2);
        else if (is_graphite_font(fnt)) gr_print_font_name(c, font_layout_engine[fnt], arg1, arg2);
        break;
    case XeTeX_glyph_name_code:
        if (is_native_font(fnt)) print_glyph_name(fnt, arg1);
        break;
    case job_name_code:
        print_file_name(job_name, 0, 0);
        break;
    default:
        break;
    }
    selector = old;
    // cat is 0 except for \Ucharcat, whose character must come out with the category requested.
    // The return value is parked in link(garbage); the list itself hangs from temp_head.
    link(garbage) = str_toks_cat(b, static_cast<small_number>(cat));
    insert_temp_list();
}

// Expands two balanced texts and leaves -1, 0 or 1 in cur_val. The scans overwrite def_ref and the
// scanner state, which conv_toks saves around the call.
void compare_strings() {
    int32_t saved_cs = cur_cs;
    str_number s1 = scan_text_to_string();
    // The first scan changes cur_cs, and the second should start with the same control sequence as
    // the first, since scan_toks uses it to name the culprit in error messages.
    cur_cs = saved_cs;
    str_number s2 = scan_text_to_string();

    pool_pointer i1 = str_start[s1 - 65536], j1 = str_start[s1 + 1 - 65536];
    pool_pointer i2 = str_start[s2 - 65536], j2 = str_start[s2 + 1 - 65536];
    int32_t result = 0;
    while (i1 < j1 && i2 < j2) {
        if (str_pool[i1] != str_pool[i2]) {
            result = str_pool[i1] < str_pool[i2] ? -1 : 1;
            break;
        }
        ++i1;
        ++i2;
    }
    // With no difference in the common part, the longer text is the greater: `abc' against `ab'
    // gives 1, `ab' against `abc' gives -1, and equal texts give 0.
    if (result == 0) {
        if (i1 < j1) result = 1;
        else if (i2 < j2) result = -1;
    }
    // Newest first: s1 can be reclaimed only once s2 is gone.
    flush_if_newest(s2);
    flush_if_newest(s1);
    cur_val = result;
    cur_val_level = int_val;
}

}  // namespace qx
