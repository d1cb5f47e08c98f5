// Errors, interaction and the fatal stops.
#include "xetex-errors.h"

#include <string>

#include "bridge_output.h"
#include "qvcommon/utf8.h"
#include "xetex-context.h"
#include "xetex-extensions.h"
#include "xetex-globals.h"
#include "xetex-ini.h"
#include "xetex-maincontrol.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-texmfmp.h"

namespace qx {

namespace {

// Writes the location of the message into a new diagnostic: "FILE:LINE: " of the
// innermost level that has a full source name, or "!" when there is none.
void write_location(diagnostic_handle d) {
    // The search runs from the innermost level outward and skips levels whose name is 0, so text
    // read from an unnamed level is reported at the file that encloses it.
    for (int32_t level = in_open; level > 0; --level) {
        str_number name = full_source_filename_stack[level];
        if (name == 0) continue;
        // The running counter `line` belongs to the innermost level only. An outer level's line is
        // kept one slot higher: with in_open 3 and a name found at level 2, the number comes from
        // line_stack[3].
        int32_t at = level == in_open ? line : line_stack[level + 1];
        std::string utf8;
        for (pool_pointer k = str_start[name - first_pool_string]; k < str_start[name + 1 - first_pool_string]; ++k) {
            uint32_t c = str_pool[k];
            // The pool holds UTF-16, so a pair is joined before conversion: 0xD835 0xDC00 gives
            // 0x10000 + (0x35 << 10) + 0 = 0x1D400. A lead unit at the very end of the name is
            // passed on alone, since its partner would belong to the next string.
            if (c >= 0xD800 && c < 0xDC00 && k + 1 < str_start[name + 1 - first_pool_string]) {
                c = 0x10000 + ((c - 0xD800) << 10) + (str_pool[k + 1] - 0xDC00);
                ++k;
            }
            qvcommon::append_utf8(utf8, c);
        }
        ttstub_diag_printf(d, "%s:%d: ", utf8.c_str(), at);
        return;
    }
    ttbc_diag_append(d, "!");
}

// The start shared by the fatal messages: the selector, the log, the "! " line.
void prepare_fatal() {
    selector = log_opened ? term_and_log : term_only;
    if (job_name == 0) open_log_file();
    // One step down takes the terminal out of the selector, turning term_and_log into log_only.
    if (interaction == batch_mode) --selector;
    // The empty message only opens the diagnostic and prints "! "; whatever the caller prints next
    // completes both.
    error_here_with_diagnostic("");
}

}  // namespace

void set_help_lines(std::initializer_list<const char*> lines) {
    // Lines are stored backwards because error() counts help_ptr down: of two lines, the first
    // goes to help_line[1] and the second to help_line[0], so they print in the listed order.
    help_ptr = static_cast<uint8_t>(lines.size());
    int32_t k = help_ptr;
    for (const char* text : lines) help_line[--k] = text;
}

diagnostic_handle error_here_with_diagnostic(const char* message) {
    // The host holds one diagnostic at a time: the one still being captured is
    // finished before the new one begins (and before "! " is printed, so that the
    // line does not land in the old one).
    capture_to_diagnostic(nullptr);
    diagnostic_handle d = ttbc_diag_begin_error();
    write_location(d);
    ttbc_diag_append(d, message);
    print_nl_cstr("! ");
    print_cstr(message);
    // Capturing starts only after the message is printed, because the text was already appended to
    // d by hand and would otherwise appear in it twice.
    capture_to_diagnostic(d);
    return d;
}

// Prints nothing itself: the warning's text is whatever the caller prints until it hands
// capture_to_diagnostic a null or different handle.
diagnostic_handle diagnostic_begin_capture_warning_here() {
    capture_to_diagnostic(nullptr);
    diagnostic_handle d = ttbc_diag_begin_warning();
    write_location(d);
    capture_to_diagnostic(d);
    return d;
}

void capture_to_diagnostic(diagnostic_handle h) {
    // Passing the handle already in use leaves it open; a null handle finishes the current one and
    // stops capturing.
    if (current_diagnostic != nullptr && current_diagnostic != h) ttstub_diag_finish(current_diagnostic);
    current_diagnostic = h;
}

void error() {
    // The severity only rises here, so an earlier fatal mark is not lowered.
    if (history < error_message_issued) history = error_message_issued;
    print_char('.');
    show_context();
    ++error_count;
    if (error_count == 100) {
        print_nl_cstr("(That makes 100 errors; please try again.)");
        history = fatal_error_stop;
        // The false argument keeps post_error_message from calling back into error().
        post_error_message(false);
        _tt_abort("halted after 100 potentially-recoverable errors");
    }
    // Help goes to the log alone: the selector is stepped down to drop the terminal and stepped up
    // again below, so both steps must test the same interaction value.
    if (interaction > batch_mode) --selector;
    if (use_err_help) {
        print_ln();
        give_err_help();
    } else {
        // Counting down to zero also uses the help up, so a later error that sets none does not
        // repeat it.
        while (help_ptr > 0) {
            --help_ptr;
            print_nl_cstr(help_line[help_ptr] != nullptr ? help_line[help_ptr] : "");
        }
    }
    print_ln();
    if (interaction > batch_mode) ++selector;
    print_ln();
}

// Completes a message already begun: the number goes in parentheses before error() adds the full
// stop, as in "Bad glyph number (70000).".
void int_error(int32_t n) {
    print_cstr(" (");
    print_int(n);
    print_char(')');
    error();
}

void pre_error_message() { prepare_fatal(); }

// Closes the run's files but returns, so each caller follows it with _tt_abort. The diagnostic is
// finished first; if error() runs after that, its context and help stay out of it.
void post_error_message(bool show_help) {
    capture_to_diagnostic(nullptr);
    if (interaction == error_stop_mode) interaction = scroll_mode;
    if (show_help && log_opened) error();
    history = fatal_error_stop;
    close_files_and_terminate();
    tt_cleanup();
    // Flushed last because close_files_and_terminate still prints.
    ttstub_output_flush(stdout_handle);
}

// Does its own closing instead of using post_error_message, so no context or help is shown; s
// serves both as the printed line and as the abort text.
void fatal_error(const char* s) {
    pre_error_message();
    print_cstr("Emergency stop");
    print_nl_cstr(s);
    capture_to_diagnostic(nullptr);
    close_files_and_terminate();
    tt_cleanup();
    ttstub_output_flush(stdout_handle);
    _tt_abort("%s", s);
}

void overflow(const char* s, int32_t n) {
    pre_error_message();
    print_cstr("TeX capacity exceeded, sorry [");
    print_cstr(s);
    print_char('=');
    print_int(n);
    print_char(']');
    set_help_lines({"If you really absolutely need more capacity,", "you can ask a wizard to enlarge me."});
    post_error_message(true);
    _tt_abort("halted on overflow()");
}

void confusion(const char* s) {
    prepare_fatal();
    // An inconsistency after a reported error is blamed on that error; only a run without one gets
    // the "can't happen" wording.
    if (history < error_message_issued) {
        print_cstr("This can't happen (");
        print_cstr(s);
        print_char(')');
        set_help_lines({"I'm broken. Please show this to someone who can fix can fix"});
    } else {
        print_cstr("I can't go on meeting you like this");
        set_help_lines({"One of your faux pas seems to have wounded me deeply...",
                        "in fact, I'm barely conscious. Please fix it and try again."});
    }
    post_error_message(true);
    _tt_abort("halted on confusion()");
}

// t may be null, which drops the parenthesised part; p is printed unconditionally.
void pdf_error(const char* t, const char* p) {
    prepare_fatal();
    print_cstr("Error");
    if (t != nullptr) {
        print_cstr(" (");
        print_cstr(t);
        print_char(')');
    }
    print_cstr(": ");
    print_cstr(p);
    post_error_message(true);
    _tt_abort("halted on pdf_error()");
}

}  // namespace qx
