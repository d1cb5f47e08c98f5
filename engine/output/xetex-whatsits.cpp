// Whatsit output: \openout, \write, \closeout and specials.
#include "xetex-whatsits.h"

#include <cstdlib>
#include <string>

#include "bridge_output.h"
#include "qvcommon/xdv_format.h"
#include "xetex.h"

namespace qx {

namespace {

// Expands the token list of write node p and prints it on its stream.
void write_out(int32_t p) {
    // Lists pushed last are read first, so the input becomes '{', the write text, '}' and then
    // end_write. The '{' opens the group for scan_toks, and end_write is the sentinel that shows
    // whether the braces of the text balanced.
    int32_t q = get_avail();
    info(q) = right_brace_token + '}';
    int32_t r = get_avail();
    link(q) = r;
    info(r) = cs_token_flag + end_write;
    begin_token_list(q, inserted);
    begin_token_list(write_tokens(p), write_text);
    q = get_avail();
    info(q) = left_brace_token + '{';
    begin_token_list(q, inserted);

    // Mode 0 is none of TeX's vertical, horizontal or math modes; it holds just while the text is
    // expanded, and the enclosing mode is put back below.
    int16_t old_mode = cur_list.mode;
    cur_list.mode = 0;
    cur_cs = write_loc;
    scan_toks(false, true);
    // scan_toks stops at the matching '}' with the expanded text in def_ref, so the next token
    // must be the sentinel. A text with an extra '}' ends early and leaves tokens in between.
    get_token();
    if (cur_tok != cs_token_flag + end_write) {
        error_here_with_diagnostic("Unbalanced write command");
        capture_to_diagnostic(nullptr);
        set_help_lines({"On this page there's a \\write with fewer real {'s than }'s.",
                        "I can't handle that very well; good luck."});
        error();
        // Drop the leftovers up to the sentinel, or they would be read as ordinary input after the
        // page.
        do {
            get_token();
        } while (cur_tok != cs_token_flag + end_write);
    }
    cur_list.mode = old_mode;
    // The list holding '}' and end_write is read to its end but still on the input stack.
    end_token_list();

    uint8_t old_setting = selector;
    int32_t j = write_stream(p);
    if (j == 18) {
        selector = new_string;
    } else if (j < 16 && write_open[j]) {
        selector = static_cast<uint8_t>(j);
    } else {
        // Reached for 16, 17 and any closed stream below 16. Stream 17 drops the terminal; the
        // others keep the current selector.
        if (j == 17 && selector == term_and_log) selector = log_only;
        print_nl_cstr("");
    }
    token_show(def_ref);
    print_ln();
    flush_list(def_ref);

    if (j == 18) {
        // Shell commands are never run: the request is only reported.
        if (int_par(tracing_online_code) <= 0) selector = log_only;
        else selector = term_and_log;
        // Overrides either choice above, since both would print to a log that is not open yet.
        if (!log_opened) selector = term_only;
        diagnostic_begin_capture_warning_here();
        print_nl_cstr("runsystem(");
        // The text printed for stream 18 is still an unfinished string at the top of the pool;
        // resetting pool_ptr below discards it.
        for (pool_pointer d = str_start[str_ptr - 65536]; d < pool_ptr; ++d) print(str_pool[d]);
        print_cstr(")...");
        print_cstr("disabled");
        print_char('.');
        capture_to_diagnostic(nullptr);
        print_nl_cstr("");
        print_ln();
        pool_ptr = str_start[str_ptr - 65536];
    }
    selector = old_setting;
}

// Opens or closes the stream of node p.
void out_open_or_close(int32_t p) {
    int32_t j = write_stream(p);
    if (subtype(p) == close_node && j == 18) return;
    // Reopening a stream closes its earlier file first: a second \openout3 ends the first file.
    if (j < 16 && write_open[j]) {
        ttstub_output_close(write_file[j]);
        write_file[j] = nullptr;
    }
    if (subtype(p) == close_node) {
        write_open[j] = false;
        return;
    }
    if (j >= 16) return;
    cur_name = open_name(p);
    cur_area = open_area(p);
    cur_ext = open_ext(p);
    if (length(cur_ext) == 0) cur_ext = maketexstring(".tex");
    pack_file_name(cur_name, cur_area, cur_ext);
    // Document outputs never leave the folder of the run.
    write_file[j] = ttstub_output_open_document(name_of_file, 0);
    if (write_file[j] == nullptr) _tt_abort("cannot open output file \"%s\"", name_of_file);
    write_open[j] = true;
    if (log_opened) {
        uint8_t old_setting = selector;
        selector = int_par(tracing_online_code) <= 0 ? log_only : term_and_log;
        print_nl_cstr("\\openout");
        print_int(j);
        print_cstr(" = `");
        print_file_name(cur_name, cur_area, cur_ext);
        print_cstr("'.");
        print_nl_cstr("");
        print_ln();
        selector = old_setting;
    }
}

// Writes special node p as an XXX1 or XXX4 with the UTF-8 bytes of its text.
void special_out(int32_t p) {
    synch_h();
    synch_v();
    doing_special = true;
    uint8_t old_setting = selector;
    selector = new_string;
    // The pool above pool_ptr is scratch space here: the text is copied out, then pool_ptr goes
    // back to start and no string is made.
    pool_pointer start = pool_ptr;
    show_token_list(link(write_tokens(p)), null_pointer, pool_size - pool_ptr);
    selector = old_setting;
    if (pool_ptr + 1 > pool_size) overflow("pool size", pool_size - init_pool_ptr);
    std::string bytes;
    for (pool_pointer k = start; k < pool_ptr; ++k) bytes += static_cast<char>(str_pool[k]);
    dvi_special_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
    pool_ptr = start;
    doing_special = false;
}

}  // namespace

void out_what(int32_t p) {
    switch (subtype(p)) {
    case open_node:
    case write_node:
    case close_node:
        // A leader box is output once per repetition, so its stream operations are skipped;
        // specials are still written each time.
        if (doing_leaders) return;
        if (subtype(p) == write_node) write_out(p);
        else out_open_or_close(p);
        return;
    case special_node:
        special_out(p);
        return;
    case language_node:
        return;
    default:
        confusion("ext4");
    }
}

}  // namespace qx
