// Extensions (\openout, \write, \special ...) and the end of the run.
#include "xetex-extensions.h"

#include "bridge_output.h"
#include "xetex.h"

namespace qx {

namespace {

// The whatsits \immediate carries out at once.
bool is_immediate_target(int32_t chr) { return chr == open_code || chr == write_code || chr == close_code; }

// \XeTeXinputencoding and \XeTeXdefaultencoding: the encoding named next, as a
// mode and its converter data.
int32_t scan_encoding(int32_t* info) {
    // The encoding is read with file name syntax. It must be packed before the lookup, which
    // receives no name as an argument.
    scan_file_name();
    pack_file_name(cur_name, cur_area, cur_ext);
    return get_encoding_mode_and_info(info);
}

}  // namespace

// Appends a node of w words to the current list and sets only its type, subtype and link. The
// caller fills the remaining fields through cur_list.tail, which is now the new node.
void new_whatsit(small_number s, small_number w) {
    int32_t p = get_node(w);
    type(p) = whatsit_node;
    subtype(p) = static_cast<uint16_t>(s);
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// Takes the subtype from cur_chr, so it has to run before anything else is scanned. The node size
// tells the cases apart: an open node needs a four-bit stream number, the others accept any
// integer.
void new_write_whatsit(small_number w) {
    new_whatsit(static_cast<small_number>(cur_chr), w);
    if (w != write_node_size) {
        scan_four_bit_int();
    } else {
        scan_int();
        // Numbers outside 0..15 are folded into a few values: -5 becomes 17, 20 becomes 16, and 18
        // is kept as it is.
        if (cur_val < 0) cur_val = 17;
        else if (cur_val > 15 && cur_val != 18) cur_val = 16;
    }
    write_stream(cur_list.tail) = cur_val;
}

void do_extension() {
    switch (cur_chr) {
    case open_code:
        new_write_whatsit(open_node_size);
        scan_optional_equals();
        scan_file_name();
        open_name(cur_list.tail) = cur_name;
        open_area(cur_list.tail) = cur_area;
        open_ext(cur_list.tail) = cur_ext;
        break;
    case write_code: {
        // Scanning the stream number can change cur_cs, so the control sequence of the command
        // itself is put back before scan_toks runs.
        int32_t k = cur_cs;
        new_write_whatsit(write_node_size);
        cur_cs = k;
        // The text is stored unexpanded here, unlike that of \special below, which is expanded
        // while it is scanned.
        scan_toks(false, false);
        write_tokens(cur_list.tail) = def_ref;
        break;
    }
    case close_code:
        new_write_whatsit(write_node_size);
        // A close node shares the layout of a write node, so the unused token field is set to null
        // rather than left with old memory contents.
        write_tokens(cur_list.tail) = null_pointer;
        break;
    case special_code:
        new_whatsit(special_code, write_node_size);
        write_stream(cur_list.tail) = null_pointer;
        scan_toks(false, true);
        write_tokens(cur_list.tail) = def_ref;
        break;
    case immediate_code:
        get_x_token();
        if (cur_cmd == extension && is_immediate_target(cur_chr)) {
            // The recursive call appends the node as usual; out_what then performs it, the node is
            // freed, and the old tail is restored. Clearing link(p) matters because it still
            // points at the freed node.
            int32_t p = cur_list.tail;
            do_extension();
            out_what(cur_list.tail);
            flush_node_list(cur_list.tail);
            cur_list.tail = p;
            link(p) = null_pointer;
        } else {
            // Any other token is returned to the input, leaving \immediate without effect.
            back_input();
        }
        break;
    case set_language_code:
        // The absolute value accepts both horizontal modes, whose codes differ only in sign.
        if (std::abs(cur_list.mode) != hmode) {
            report_illegal_case();
        } else {
            new_whatsit(language_node, small_node_size);
            scan_int();
            // Languages run from 1 to 255; anything else, such as -1 or 256, selects language 0.
            if (cur_val <= 0 || cur_val > 255) clang() = 0;
            else clang() = cur_val;
            what_lang(cur_list.tail) = clang();
            what_lhm(cur_list.tail) = static_cast<uint16_t>(norm_min(int_par(left_hyphen_min_code)));
            what_rhm(cur_list.tail) = static_cast<uint16_t>(norm_min(int_par(right_hyphen_min_code)));
        }
        break;
    case pdf_save_pos_code:
        new_whatsit(pdf_save_pos_code, write_node_size);
        break;
    case reset_timer_code:
        get_seconds_and_micros(&epochseconds, &microseconds);
        break;
    case set_random_seed_code:
        scan_int();
        // INT32_MIN has no positive counterpart and negating it would overflow, so it is kept; -42
        // becomes 42.
        if (cur_val < 0) cur_val = cur_val == INT32_MIN ? INT32_MIN : -cur_val;
        random_seed = cur_val;
        init_randoms(random_seed);
        break;
    case pic_file_code:
    case pdf_file_code:
        if (std::abs(cur_list.mode) == mmode) report_illegal_case();
        else load_picture(cur_chr == pdf_file_code);
        break;
    case glyph_code:
        if (std::abs(cur_list.mode) == vmode) {
            // In vertical mode the command is put back and a paragraph begun, so that it is read
            // again in horizontal mode.
            back_input();
            new_graf(true);
        } else if (std::abs(cur_list.mode) == mmode) {
            report_illegal_case();
        } else if (!is_native_font(cur_font())) {
            not_native_font_error(extension, glyph_code, cur_font());
        } else {
            new_whatsit(glyph_node, glyph_node_size);
            scan_int();
            // The unsigned cast catches both ends with one test: -1 turns into 4294967295 and is
            // rejected like 65536.
            if (static_cast<uint32_t>(cur_val) > 65535) {
                error_here_with_diagnostic("Bad glyph number");
                set_help_lines({"A glyph number must be between 0 and 65535.", "I changed this one to zero."});
                int_error(cur_val);
                cur_val = 0;
            }
            native_font(cur_list.tail) = static_cast<uint16_t>(cur_font());
            native_glyph(cur_list.tail) = static_cast<uint16_t>(cur_val);
            // Measuring comes last because it works from the node, whose font and glyph must
            // already be set.
            measure_native_glyph(cur_list.tail, int_par(xetex_use_glyph_metrics_code) > 0);
        }
        break;
    case XeTeX_input_encoding_extension_code: {
        int32_t info = 0;
        int32_t mode = scan_encoding(&info);
        // Mode 0 is refused for a file already being read, but the default encoding below stores
        // it like any other mode.
        if (mode == 0) {
            error_here_with_diagnostic("Encoding mode `auto' is not valid for \\XeTeXinputencoding");
            set_help_lines({"You can't use `auto' encoding here, only for \\XeTeXdefaultencoding.",
                      "I'll ignore this and leave the current encoding unchanged."});
            error();
        } else {
            set_input_file_encoding(input_file[in_open], mode, info);
        }
        break;
    }
    case XeTeX_default_encoding_extension_code: {
        int32_t info = 0;
        int32_t mode = scan_encoding(&info);
        int_par(xetex_default_input_mode_code) = mode;
        int_par(xetex_default_input_encoding_code) = info;
        break;
    }
    case XeTeX_linebreak_locale_extension_code:
        scan_file_name();
        // An empty name switches the locale off by storing 0 instead of a string number.
        int_par(xetex_linebreak_locale_code) = length(cur_name) == 0 ? 0 : cur_name;
        break;
    default:
        confusion("ext1");
    }
}

// Reached from the fatal stops as well. Flags and handles are cleared as each stream is closed, so
// a second call does not close a stream or the log twice.
void close_files_and_terminate() {
    terminate_font_manager();
    for (int k = 0; k < 16; ++k) {
        if (write_open[k]) {
            ttstub_output_close(write_file[k]);
            write_file[k] = nullptr;
            write_open[k] = false;
        }
    }
    // No character has the code -1, so from here on nothing printed is turned into a line break.
    int_par(new_line_char_code) = -1;
    finalize_dvi_file();
    synctex_terminate();
    if (log_opened) {
        ttstub_output_putc(log_file, '\n');
        ttstub_output_close(log_file);
        log_file = nullptr;
        log_opened = false;
        // Removes the log from the selector: term_and_log becomes term_only. The transcript line
        // is therefore printed only if the terminal was on. Text that belongs in the log has to be
        // printed before this block.
        selector -= 2;
        if (selector == term_only) {
            print_nl_cstr("Transcript written on ");
            print(texmf_log_name);
            print_char('.');
        }
    }
    print_ln();
}

str_number tokens_to_string(int32_t p) {
    // A string already being built in the pool would be run together with this one, so nested use
    // is fatal.
    if (selector == new_string) pdf_error("tokens", "tokens_to_string() called while selector = new_string");
    uint8_t old = selector;
    selector = new_string;
    // p is the head of the token list, so showing starts at its successor. The limit is the free
    // space left in the pool.
    show_token_list(link(p), null_pointer, pool_size - pool_ptr);
    selector = old;
    return make_string();
}

}  // namespace qx
