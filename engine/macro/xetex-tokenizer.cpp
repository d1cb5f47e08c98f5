// Input stack and tokenizer: token lists, file levels, get_next.
#include "xetex-tokenizer.h"

#include <initializer_list>

#include "bridge_output.h"
#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-display.h"
#include "xetex-eqtb.h"
#include "xetex-errors.h"
#include "xetex-globals.h"
#include "xetex-hash.h"
#include "xetex-io.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-primitives.h"
#include "xetex-synctex.h"

namespace qx {

namespace {

// Turns the input into tokens, which get_next leaves in cur_cmd, cur_chr and cur_cs. Input is a
// stack of levels whose top one lives in cur_input: a token list is walked through loc, a text
// line lies in the shared buffer between loc and limit. Starting a list or file pushes a level and
// running out of it pops one, so begin and end calls must pair up. Braces adjust align_state on
// the way, which decides when a tab or \cr ends an alignment entry. check_outer_validity repairs a
// scan that a file end or outer macro interrupts.
void push_input() {
    if (input_ptr > max_in_stack) {
        max_in_stack = input_ptr;
        // Testing for a full stack inside the high-water branch is enough, because input_ptr can
        // reach stack_size for the first time only by exceeding the old maximum.
        if (input_ptr == stack_size) overflow("input stack size", stack_size);
    }
    input_stack[input_ptr] = cur_input;
    ++input_ptr;
}

// Needs at least one saved level: there is no test for an empty stack, so end_of_line checks
// input_ptr before it closes a terminal level.
void pop_input() {
    --input_ptr;
    cur_input = input_stack[input_ptr];
}

// Fields of an alignment record: the command saved for the template's end (left
// half of word 5) and the v part of the template (right half of word 2).
inline int32_t& align_extra_info(int32_t p) { return mem[p + 5].b32.s0; }
inline int32_t& align_v_part(int32_t p) { return mem[p + 2].b32.s1; }

// Upper-case digits do not count: ^^5A is therefore not read as a hexadecimal pair, while ^^5a is.
bool is_hex_digit(int32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// Expects a character accepted by is_hex_digit; 'c' gives 12.
int32_t hex_value(int32_t c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The ^^ notation at buffer[k], where c, a superscript character, was just read
// from buffer[k - 1] and buffer[k] = c. Yields the decoded character and the
// number of buffer entries after the first c that it spans, or false when the
// notation does not apply.
bool decode_carets(int32_t k, int32_t c, int32_t& value, int32_t& span) {
    int32_t limit = cur_input.limit;
    if (buffer[k] != c || k >= limit) return false;
    // n counts the superscript characters including the first, from 2 to 6, and the same number of
    // hexadecimal digits must follow. A further superscript is counted only while the digits for
    // the present n would still fit on the line.
    int32_t n = 2;
    while (n < 6 && k + 2 * n - 2 <= limit && buffer[k + n - 1] == c) ++n;
    bool all_digits = k + 2 * n - 2 <= limit;
    int32_t v = 0;
    // The digits start right after the last superscript. For ^^5a, n is 2, the digits are buffer[k
    // + 1] and buffer[k + 2], v becomes 5 * 16 + 10 = 90 and span is 3.
    for (int32_t j = k + n - 1; all_digits && j <= k + 2 * n - 2; ++j) {
        if (!is_hex_digit(buffer[j])) all_digits = false;
        else v = v * 16 + hex_value(buffer[j]);
    }
    if (all_digits) {
        // Six digits can exceed the last Unicode code point; the notation is then refused
        // outright, without trying the one-character form below.
        if (v > 0x10FFFF) return false;
        value = v;
        span = 2 * n - 1;
        return true;
    }
    // The short form moves the following character by 64, up or down: ^^M gives 77 - 64 = 13 and
    // ^^? gives 63 + 64 = 127. The read stays on the line because k < limit.
    int32_t d = buffer[k + 1];
    if (d >= 128) return false;
    value = d < 64 ? d + 64 : d - 64;
    span = 2;
    return true;
}

// After a control sequence's name is scanned: the command and equivalent, and
// the check of outer macros.
void look_up_cs() {
    cur_cmd = eq_type(cur_cs);
    cur_chr = equiv(cur_cs);
    // Relies on the outer commands being numbered from outer_call upwards. The check may replace
    // cur_cmd and cur_chr by a space, so callers must not assume they still describe cur_cs.
    if (cur_cmd >= outer_call) check_outer_validity();
}

// Inside a name: the ^^ notation whose first superscript character is
// buffer[k - 1] is replaced in place by the character it stands for, and the
// line shortened accordingly. False when the notation does not apply.
bool rewrite_carets(int32_t k) {
    int32_t c = buffer[k - 1];
    int32_t value, span;
    if (buffer[k] != c || k >= cur_input.limit || !decode_carets(k, c, value, span)) return false;
    buffer[k - 1] = value;
    // Closes the gap left by the notation. Copying upwards from k is required because source and
    // target overlap; each entry is read before it is overwritten.
    for (int32_t j = k; j + span <= cur_input.limit; ++j) buffer[j] = buffer[j + span];
    cur_input.limit -= span;
    return true;
}

// Scans a control sequence's name after an escape character at buffer[loc - 1].
void scan_control_sequence() {
    // The escape character was the last thing on the line, which can happen when no end-of-line
    // character is appended; the name is then empty.
    if (cur_input.loc > cur_input.limit) {
        cur_cs = null_cs;
        look_up_cs();
        return;
    }
    // Each pass starts again at loc, which does not move until the name is complete. After a
    // rewrite the decoded character may itself be a letter that lengthens the name, so the whole
    // name is scanned afresh.
    for (;;) {
        int32_t k = cur_input.loc;
        cur_chr = buffer[k];
        int32_t cat = cat_code(cur_chr);
        ++k;
        // Blanks are dropped after a name that starts with a letter and after a control space;
        // after other one-character names a following space still counts.
        if (cat == letter) cur_input.state = skip_blanks;
        else if (cat == spacer) cur_input.state = skip_blanks;
        else cur_input.state = mid_line;
        if (cat == letter && k <= cur_input.limit) {
            do {
                cur_chr = buffer[k];
                cat = cat_code(cur_chr);
                ++k;
            } while (cat == letter && k <= cur_input.limit);
            // The ^^ notation after a run of letters rewrites the buffer.
            if (cat == sup_mark && rewrite_carets(k)) continue;
            // The loop has read one character too many unless it stopped at the line's end on a
            // letter. With loc = 10 and "ab " in the buffer, k goes to 13 and back to 12, giving a
            // name of 12 - 10 = 2 letters.
            if (cat != letter) --k;
            // A single letter falls through to the one-character case below, so \a gets the same
            // cur_cs whichever branch it came from.
            if (k > cur_input.loc + 1) {
                cur_cs = id_lookup(cur_input.loc, k - cur_input.loc);
                cur_input.loc = k;
                look_up_cs();
                return;
            }
        } else {
            // A one-character name, unless it is the start of the ^^ notation.
            if (cat == sup_mark && rewrite_carets(k)) continue;
        }
        // A one-character name.
        if (buffer[cur_input.loc] > 0xFFFF) {
            cur_cs = id_lookup(cur_input.loc, 1);
        } else {
            cur_cs = single_base + buffer[cur_input.loc];
        }
        ++cur_input.loc;
        look_up_cs();
        return;
    }
}

// The end of a text line: the next line, the end of a file, or the end of the
// terminal level. True when the tokenizer should go on at the new line's first
// character ("switch"), false to restart.
enum class line_end { next_line, restart, done };

// The level's name selects the treatment: above name_read_terminal are pseudo files and real
// files, which are refilled or closed; the others are \read lines and the terminal. On next_line,
// the state, limit, loc and first all describe the fresh line.
line_end end_of_line() {
    cur_input.state = new_line;
    if (cur_input.name > name_read_terminal) {
        ++line;
        // The new line overwrites the old one in the buffer, since the readers store from first
        // onwards.
        first = cur_input.start;
        if (!force_eof) {
            bool got;
            if (cur_input.name <= name_pseudo_shown) got = pseudo_input();
            else got = input_line(input_file[cur_input.index]);
            if (got) {
                cur_input.limit = last;
            } else if (toks_par(every_eof_code) != null_pointer && !eof_seen[cur_input.index]) {
                // Limit is made to describe an empty line, and eof_seen is set, before
                // begin_token_list saves this level. When the \everyeof tokens run out, control
                // returns here, reading fails again and the file is closed instead of repeating
                // the tokens.
                cur_input.limit = first - 1;
                eof_seen[cur_input.index] = true;
                begin_token_list(toks_par(every_eof_code), every_eof_text);
                return line_end::restart;
            } else {
                force_eof = true;
            }
        }
        if (force_eof) {
            // Compares the group and conditional recorded by begin_file_reading with the current
            // ones, so a file that leaves either of them unbalanced is reported.
            if (int_par(tracing_nesting_code) > 0 &&
                (grp_stack[in_open] != cur_boundary || if_stack[in_open] != cond_ptr)) {
                file_warning();
            }
            if (cur_input.name >= name_pseudo_shown) {
                print_char(')');
                --open_parens;
                ttstub_output_flush(stdout_handle);
            }
            // The request is cleared before the level is popped, so that it ends one file and not
            // the enclosing ones too.
            force_eof = false;
            end_file_reading();
            // cur_cs is still 0 here, which is how the check tells the end of a file from an outer
            // macro. The file's level must already be gone, so that recovery tokens go on top of
            // the enclosing input.
            check_outer_validity();
            return line_end::restart;
        }
    } else {
        if (cur_input.name != name_terminal) {
            // A \read line is over.
            cur_cmd = 0;
            cur_chr = 0;
            return line_end::done;
        }
        if (input_ptr > 0) {
            end_file_reading();
            return line_end::restart;
        }
        // The coda tokens get one chance to run; the flag is set first, so coming back here with
        // nothing left to read leads to the fatal error.
        if (!used_tectonic_coda_tokens && toks_par(tectonic_coda_code) != null_pointer) {
            used_tectonic_coda_tokens = true;
            begin_token_list(toks_par(tectonic_coda_code), tectonic_coda_text);
            return line_end::restart;
        }
        if (selector < log_only) open_log_file();
        fatal_error("*** (job aborted, no legal \\end found)");
    }
    int32_t eol = int_par(end_line_char_code);
    // After a refill, limit is one past the text, the place for the end-of-line character. With
    // text in 100 to 104 and limit 105, a valid character goes into buffer[105] and first becomes
    // 106; a value outside 0 to 255 appends nothing, giving limit 104 and first 105.
    if (eol < 0 || eol > 255) --cur_input.limit;
    else buffer[cur_input.limit] = eol;
    first = cur_input.limit + 1;
    cur_input.loc = cur_input.start;
    return line_end::next_line;
}

}  // namespace

// The type t decides who owns p. Below macro the list starts at p itself and carries no count;
// from macro upwards p is a reference-count node, the level takes one reference, and the tokens
// start at link(p).
void begin_token_list(int32_t p, uint16_t t) {
    push_input();
    cur_input.state = token_list;
    cur_input.start = p;
    cur_input.index = t;
    if (t < macro) {
        cur_input.loc = p;
        return;
    }
    ++token_ref_count(p);
    if (t == macro) {
        // For a macro, limit holds the base of its arguments in param_stack and not a line end.
        // loc is not set here, so the code that starts the macro has to point it at the body.
        cur_input.limit = param_ptr;
        return;
    }
    cur_input.loc = link(p);
    if (int_par(tracing_macros_code) > 1) {
        diagnostic_handle d = diagnostic_begin_capture_warning_here();
        begin_diagnostic();
        print_nl_cstr("");
        if (t == mark_text) {
            print_esc_cstr("mark");
        } else if (t == write_text) {
            print_esc_cstr("write");
        } else if (t == tectonic_coda_text) {
            print_cmd_chr(assign_toks, tectonic_coda_loc);
        } else {
            // Works only while the list types from output_text on are in the same order as the
            // matching token parameters from output_routine_loc on.
            print_cmd_chr(assign_toks, output_routine_loc + t - output_text);
        }
        print_cstr("->");
        token_show(p);
        capture_to_diagnostic(nullptr);
        (void)d;
        end_diagnostic(false);
    }
}

// Undoes begin_token_list according to type. Backed-up and inserted lists belong to the level and
// are freed, counted lists lose one reference, and parameters and templates are left alone because
// something else still holds them.
void end_token_list() {
    uint16_t t = cur_input.index;
    if (t >= backed_up) {
        if (t <= inserted) {
            flush_list(cur_input.start);
        } else {
            delete_token_ref(cur_input.start);
            if (t == macro) {
                // The arguments pushed for this macro are those above the base kept in limit. With
                // a base of 4 and param_ptr at 6, entries 5 and 4 are freed.
                while (param_ptr > cur_input.limit) {
                    --param_ptr;
                    flush_list(param_stack[param_ptr]);
                }
            }
        }
    } else if (t == u_template) {
        // At the end of the u part the entry's own text begins, so align_state drops from its
        // large value to 0, the level at which a tab or \cr ends the entry.
        if (align_state > 500000) align_state = 0;
        else fatal_error("(interwoven alignment preambles are not allowed)");
    }
    pop_input();
}

// Puts back cur_tok, not cur_cmd and cur_chr, so a caller that used plain get_next must build
// cur_tok first.
void back_input() {
    // Finished lists are popped before the new level is pushed, which keeps the stack from growing
    // when a token is put back at the end of a list. A finished v_template level is kept.
    while (cur_input.state == token_list && cur_input.loc == null_pointer && cur_input.index != v_template) {
        end_token_list();
    }
    int32_t p = get_avail();
    info(p) = cur_tok;
    // get_next counted this brace when it was read and will count it again on rereading, so the
    // first count is taken back here.
    if (cur_tok < right_brace_limit) {
        if (cur_tok < left_brace_limit) --align_state;
        else ++align_state;
    }
    push_input();
    cur_input.state = token_list;
    cur_input.start = p;
    cur_input.index = backed_up;
    cur_input.loc = p;
}

void back_error() {
    back_input();
    error();
}

void ins_error() {
    back_input();
    // Changes how the level is classified but not how it is freed, since end_token_list treats the
    // types from backed_up to inserted alike.
    cur_input.index = inserted;
    error();
}

// The token pushed last is read first: the input yields the frozen \relax and then the control
// sequence in cur_cs.
void insert_relax() {
    cur_tok = cs_token_flag + cur_cs;
    back_input();
    cur_tok = cs_token_flag + frozen_relax;
    back_input();
    cur_input.index = inserted;
}

// Opens a text level with an empty name; the caller sets the name that end_of_line and
// end_file_reading act on, as read_toks does. The line will be stored from first on, above the
// lines of the enclosing levels.
void begin_file_reading() {
    if (in_open == max_in_open) overflow("text input levels", max_in_open);
    if (first == buf_size) overflow("buffer size", buf_size);
    ++in_open;
    push_input();
    cur_input.index = static_cast<uint16_t>(in_open);
    source_filename_stack[in_open] = 0;
    full_source_filename_stack[in_open] = 0;
    eof_seen[in_open] = false;
    grp_stack[in_open] = cur_boundary;
    if_stack[in_open] = cond_ptr;
    line_stack[in_open] = line;
    cur_input.start = first;
    cur_input.state = mid_line;
    cur_input.name = 0;
    cur_input.synctex_tag = 0;
}

// Everything that needs the level's index, start or name must happen before pop_input. A \read
// level closes no file here, because its stream stays open for the next \read and is managed by
// read_toks.
void end_file_reading() {
    first = cur_input.start;
    line = line_stack[cur_input.index];
    if (cur_input.name == name_pseudo || cur_input.name == name_pseudo_shown) {
        pseudo_close();
    } else if (cur_input.name > name_read_terminal) {
        if (synctex_enabled) synctex_end_file_reading();
        u_close(input_file[cur_input.index]);
        input_file[cur_input.index] = nullptr;
    }
    pop_input();
    --in_open;
}

// Takes the next line from the pseudo file on top of the stack. A line is a node of info(p) words:
// one header, then words of four characters each, so a size of 4 means 12 characters.
bool pseudo_input() {
    last = first;
    int32_t p = info(pseudo_files);
    if (p == null_pointer) return false;
    // The line is unlinked before its node is freed below, so pseudo_close will not meet it again.
    info(pseudo_files) = link(p);
    int32_t sz = info(p);
    if (4 * sz - 3 >= buf_size - last) {
        cur_input.loc = first;
        cur_input.limit = last - 1;
        overflow("buffer size", buf_size);
    }
    last = first;
    for (int32_t r = p + 1; r <= p + sz - 1; ++r) {
        const four_quarters& w = mem[r].b16;
        buffer[last] = w.s3;
        buffer[last + 1] = w.s2;
        buffer[last + 2] = w.s1;
        buffer[last + 3] = w.s0;
        last += 4;
    }
    if (last >= max_buf_stack) max_buf_stack = last + 1;
    while (last > first && buffer[last - 1] == ' ') --last;
    free_node(p, sz);
    return true;
}

// Drops the top pseudo file together with the lines that were not read. Both fields of the head
// cell are taken out first, since putting it on the free list overwrites its link.
void pseudo_close() {
    int32_t p = link(pseudo_files);
    int32_t q = info(pseudo_files);
    link(pseudo_files) = avail;  // the head cell goes back to the free list
    avail = pseudo_files;
    pseudo_files = p;
    while (q != null_pointer) {
        p = q;
        q = link(p);
        free_node(p, info(p));
    }
}

// Called when a file ends (cur_cs is 0) or an outer macro turns up (cur_cs names it). Outside a
// scan it does nothing; otherwise it reports the problem and inserts tokens that bring the
// interrupted scan to an end.
void check_outer_validity() {
    if (scanner_status == normal_scan) return;
    deletions_allowed = false;
    if (cur_cs != 0) {
        // The offending control sequence is put back to be read again after the recovery tokens.
        // It is left out for \read levels, whose names run from 1 to name_read_terminal.
        if (cur_input.state == token_list || cur_input.name < 1 || cur_input.name > name_read_terminal) {
            int32_t p = get_avail();
            info(p) = cs_token_flag + cur_cs;
            begin_token_list(p, backed_up);
        }
        cur_cmd = spacer;
        cur_chr = ' ';
    }
    // Depends on the numbering of the scanner states: those above skipping collect tokens, while
    // skipping is the passing over of conditional text.
    if (scanner_status > skipping) {
        runaway();
        if (cur_cs == 0) {
            error_here_with_diagnostic("File ended");
        } else {
            cur_cs = 0;
            error_here_with_diagnostic("Forbidden control sequence found");
        }
        int32_t p = get_avail();
        switch (scanner_status) {
        case defining:
            print_cstr(" while scanning definition");
            info(p) = right_brace_token + '}';
            break;
        case matching:
            print_cstr(" while scanning use");
            info(p) = par_token;
            long_state = outer_call;
            break;
        case aligning: {
            print_cstr(" while scanning preamble");
            info(p) = right_brace_token + '}';
            int32_t q = p;
            p = get_avail();
            link(p) = q;
            info(p) = cs_token_flag + frozen_cr;
            // The inserted list reads \cr and then a right brace. Were align_state 0, that \cr
            // would reach insert_v_part, which aborts while a preamble is being scanned; the very
            // low value prevents this.
            align_state = -1000000;
            break;
        }
        case absorbing:
            print_cstr(" while scanning text");
            info(p) = right_brace_token + '}';
            break;
        default:
            break;
        }
        // Pushed after the control sequence was put back, so the closing tokens are read before
        // it.
        begin_token_list(p, inserted);
        print_cstr(" of ");
        sprint_cs(warning_index);
        capture_to_diagnostic(nullptr);
        set_help_lines({"I suspect you have forgotten a `}', causing me",
                        "to read past where you wanted me to stop.",
                        "I'll try to recover; but if the error is serious,",
                        "you'd better type `E' or `X' now and fix your file."});
    } else {
        error_here_with_diagnostic("Incomplete ");
        print_cmd_chr(if_test, cur_if);
        print_cstr("; all text was ignored after line ");
        print_int(skip_line);
        capture_to_diagnostic(nullptr);
        set_help_lines({cur_cs == 0 ? "The file ended while I was skipping conditional text."
                                    : "A forbidden control sequence occurred in skipped text.",
                        "This kind of error happens when you say `\\if...' and forget",
                        "the matching `\\fi'. I've inserted a `\\fi'; this might work."});
        // The help text above had to be chosen while cur_cs still told the two cases apart.
        cur_cs = 0;
        cur_tok = cs_token_flag + frozen_fi;
        ins_error();
    }
    // In the skipping case ins_error has already reported, so error runs here just for the other
    // states.
    if (scanner_status > skipping) error();
    deletions_allowed = true;
}

namespace {

// What reading from a text line produced: a token (still to be checked for the
// end of an alignment entry), a reason to start over, or the end of a \read line.
enum class line_token { token, restart, done };

// The next token of the current text line; the line is refilled at its end.
[[gnu::noinline]] line_token get_next_from_line() {
switch_:
    if (cur_input.loc <= cur_input.limit) {
        cur_chr = buffer[cur_input.loc];
        ++cur_input.loc;
        // Joins a surrogate pair split over two buffer entries: 0xD83D 0xDE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. A surrogate without its partner stays a character of its own.
        if (cur_chr >= 0xD800 && cur_chr < 0xDC00 && cur_input.loc <= cur_input.limit &&
            buffer[cur_input.loc] >= 0xDC00 && buffer[cur_input.loc] < 0xE000) {
            cur_chr = 0x10000 + ((cur_chr - 0xD800) << 10) + (buffer[cur_input.loc] - 0xDC00);
            ++cur_input.loc;
        }
    reswitch:
        cur_cmd = static_cast<uint16_t>(cat_code(cur_chr));
        // One switch covers state and category together, so the state values must lie further
        // apart than the largest category code; otherwise two pairs would share a sum.
        switch (cur_input.state + cur_cmd) {
        case mid_line + ignore_cmd:
        case skip_blanks + ignore_cmd:
        case new_line + ignore_cmd:
        case skip_blanks + spacer:
        case new_line + spacer:
            goto switch_;
        case mid_line + escape_cmd:
        case skip_blanks + escape_cmd:
        case new_line + escape_cmd:
            scan_control_sequence();
            break;
        case mid_line + active_char_cmd:
        case skip_blanks + active_char_cmd:
        case new_line + active_char_cmd:
            cur_cs = cur_chr + active_base;
            cur_cmd = eq_type(cur_cs);
            cur_chr = equiv(cur_cs);
            cur_input.state = mid_line;
            if (cur_cmd >= outer_call) check_outer_validity();
            break;
        case mid_line + sup_mark:
        case skip_blanks + sup_mark:
        case new_line + sup_mark: {
            int32_t value, span;
            // The buffer stays untouched here and loc merely skips the notation, unlike in a name,
            // which id_lookup needs as a plain run of characters. The decoded character then gets
            // its own category, so it may act as an escape or a brace.
            if (cur_input.loc <= cur_input.limit && decode_carets(cur_input.loc, cur_chr, value, span)) {
                cur_chr = value;
                cur_input.loc += span;
                goto reswitch;
            }
            cur_input.state = mid_line;
            break;
        }
        case mid_line + invalid_char_cmd:
        case skip_blanks + invalid_char_cmd:
        case new_line + invalid_char_cmd:
            error_here_with_diagnostic("Text line contains an invalid character");
            capture_to_diagnostic(nullptr);
            set_help_lines({"A funny symbol that I can't read has just been input.",
                            "Continue, and I'll forget that it ever happened."});
            deletions_allowed = false;
            error();
            deletions_allowed = true;
            return line_token::restart;
        case mid_line + spacer:
            cur_input.state = skip_blanks;
            // Whatever character has the spacer category, the token carries ' ', so equal-looking
            // spaces compare equal.
            cur_chr = ' ';
            break;
        case mid_line + car_ret:
            // Anything left on the line after an end-of-line character is discarded; in mid-line
            // it counts as one space.
            cur_input.loc = cur_input.limit + 1;
            cur_cmd = spacer;
            cur_chr = ' ';
            break;
        case skip_blanks + car_ret:
        case mid_line + comment_cmd:
        case skip_blanks + comment_cmd:
        case new_line + comment_cmd:
            // Drops the rest of the line with its end-of-line character, so a comment leaves no
            // space behind.
            cur_input.loc = cur_input.limit + 1;
            goto switch_;
        case new_line + car_ret:
            cur_input.loc = cur_input.limit + 1;
            // An end of line with nothing before it but skipped characters is an empty line and
            // yields the control sequence at par_loc with its current meaning.
            cur_cs = par_loc;
            cur_cmd = eq_type(cur_cs);
            cur_chr = equiv(cur_cs);
            if (cur_cmd >= outer_call) check_outer_validity();
            break;
        case mid_line + left_brace:
            ++align_state;
            break;
        case skip_blanks + left_brace:
        case new_line + left_brace:
            cur_input.state = mid_line;
            ++align_state;
            break;
        case mid_line + right_brace:
            --align_state;
            break;
        case skip_blanks + right_brace:
        case new_line + right_brace:
            cur_input.state = mid_line;
            --align_state;
            break;
        case skip_blanks + math_shift:
        case skip_blanks + tab_mark:
        case skip_blanks + mac_param:
        case skip_blanks + sub_mark:
        case skip_blanks + letter:
        case skip_blanks + other_char:
        case new_line + math_shift:
        case new_line + tab_mark:
        case new_line + mac_param:
        case new_line + sub_mark:
        case new_line + letter:
        case new_line + other_char:
            cur_input.state = mid_line;
            break;
        default:
            break;
        }
        return line_token::token;
    }
    switch (end_of_line()) {
    case line_end::next_line:
        goto switch_;
    case line_end::restart:
        return line_token::restart;
    case line_end::done:
        break;
    }
    return line_token::done;
}

// A control sequence from a token list whose command is \outer or the marker of
// \noexpand.
[[gnu::noinline]] void outer_or_dont_expand_from_list() {
    if (cur_cmd == dont_expand) {
        // The token after the marker, unexpandable.
        cur_cs = info(cur_input.loc) - cs_token_flag;
        cur_input.loc = null_pointer;
        cur_cmd = eq_type(cur_cs);
        cur_chr = equiv(cur_cs);
        // Commands above max_command are the expandable ones; they become a \relax flagged with
        // no_expand_flag, while an unexpandable one keeps its meaning.
        if (cur_cmd > max_command) {
            cur_cmd = relax;
            cur_chr = no_expand_flag;
        }
    } else {
        check_outer_validity();
    }
}

// An alignment entry ends at a tab or \cr at the outer brace level: the v part
// of its template is inserted to come first.
[[gnu::noinline]] void insert_v_part() {
    if (scanner_status == aligning || cur_align == null_pointer) {
        fatal_error("(interwoven alignment preambles are not allowed)");
    }
    // The saved command is taken out and the modifier of the tab or \cr is stored in its place, so
    // the order of these two lines matters.
    cur_cmd = static_cast<uint16_t>(align_extra_info(cur_align));
    align_extra_info(cur_align) = cur_chr;
    if (cur_cmd == omit) begin_token_list(omit_template, v_template);
    else begin_token_list(align_v_part(cur_align), v_template);
    // The large value keeps a tab or \cr inside the v part from matching level 0 and inserting the
    // template again.
    align_state = 1000000;
}

// The general case of get_next: any input, with restarts at the end of a token
// list, at a macro parameter and before the v part of an alignment template.
[[gnu::noinline]] void get_next_general() {
    for (;;) {
        cur_cs = 0;
        ++xetex_tokens;
        if (cur_input.state == token_list) {
            int32_t loc = cur_input.loc;
            if (loc == null_pointer) {
                end_token_list();
                continue;
            }
            int32_t t = info(loc);
            // loc moves on before anything below can push a level, because the push saves it as
            // the place to resume.
            cur_input.loc = link(loc);
            if (t >= cs_token_flag) {
                cur_cs = t - cs_token_flag;
                cur_cmd = eq_type(cur_cs);
                cur_chr = equiv(cur_cs);
                if (cur_cmd >= outer_call) outer_or_dont_expand_from_list();
            } else {
                cur_cmd = static_cast<uint16_t>(t / cmd_shift);
                cur_chr = t % cmd_shift;
                switch (cur_cmd) {
                case left_brace:
                    ++align_state;
                    break;
                case right_brace:
                    --align_state;
                    break;
                case out_param:
                    // The macro's arguments start at the base in limit: with base 4, #2 opens
                    // param_stack[5]. The list is freed when the macro's own level ends, not when
                    // this one does.
                    begin_token_list(param_stack[cur_input.limit + cur_chr - 1], parameter);
                    continue;
                default:
                    break;
                }
            }
        } else {
            line_token r = get_next_from_line();
            if (r == line_token::restart) continue;
            if (r == line_token::done) return;
        }
        // Applies to tokens from lists and lines alike. The tab or \cr is not delivered now; the
        // loop goes on with the v part instead.
        if (cur_cmd <= car_ret && cur_cmd >= tab_mark && align_state == 0) {
            insert_v_part();
            continue;
        }
        return;
    }
}

}  // namespace

// The most frequent case, a token from a token list that needs nothing more than
// its command and modifier, is taken here without a call; everything else goes to
// get_next_general, which starts over from the same state.
void get_next() {
    if (cur_input.state == token_list) {
        int32_t loc = cur_input.loc;
        if (loc != null_pointer) {
            int32_t t = info(loc);
            if (t >= cs_token_flag) {
                int32_t cs = t - cs_token_flag;
                uint16_t cmd = eq_type(cs);
                // Tabs and \cr may end an alignment entry, and outer commands need a check, so
                // both are left to the general routine. Nothing has been changed up to this point,
                // which is what allows it to start over.
                if (cmd < tab_mark || (cmd > car_ret && cmd < outer_call)) {
                    ++xetex_tokens;
                    cur_input.loc = link(loc);
                    cur_cs = cs;
                    cur_cmd = cmd;
                    cur_chr = equiv(cs);
                    return;
                }
            } else if (t >= 0) {
                uint16_t cmd = static_cast<uint16_t>(static_cast<uint32_t>(t) / cmd_shift);
                // The range tab_mark to out_param holds the character commands that may need more
                // work, including macro parameters.
                if (cmd < tab_mark || cmd > out_param) {
                    ++xetex_tokens;
                    cur_input.loc = link(loc);
                    cur_cs = 0;
                    cur_cmd = cmd;
                    cur_chr = static_cast<int32_t>(static_cast<uint32_t>(t) % cmd_shift);
                    if (cmd == left_brace) ++align_state;
                    else if (cmd == right_brace) --align_state;
                    return;
                }
            }
        }
    }
    get_next_general();
}

void get_token() {
    // The flag is lowered for this one get_next and raised again at once, so names may be entered
    // in the hash table during get_token but not by a later plain get_next.
    no_new_control_sequence = false;
    get_next();
    no_new_control_sequence = true;
    // Characters are packed as command times cmd_shift plus modifier, the form get_next_general
    // takes apart again; control sequences are cs_token_flag plus their location.
    if (cur_cs == 0) cur_tok = cur_cmd * cmd_shift + cur_chr;
    else cur_tok = cs_token_flag + cur_cs;
}

// Settles the magnification for the job. The first call accepts the parameter, and later calls
// force it back: with mag_set at 1000, a change to 1200 is reported and undone.
void prepare_mag() {
    if (mag_set > 0 && int_par(mag_code) != mag_set) {
        diagnostic_handle d = error_here_with_diagnostic("Incompatible magnification (");
        print_int(int_par(mag_code));
        print_cstr(");");
        print_nl_cstr(" the previous value will be retained");
        ttstub_diag_printf(d, " (%d)", mag_set);
        capture_to_diagnostic(nullptr);
        set_help_lines({"I can handle only one magnification ratio per job. So I've",
                        "reverted to the magnification you used earlier on this run."});
        int_error(mag_set);
        geq_word_define(int_base + mag_code, mag_set);
    }
    if (int_par(mag_code) <= 0 || int_par(mag_code) > 32768) {
        diagnostic_handle d = error_here_with_diagnostic("Illegal magnification has been changed to 1000");
        ttstub_diag_printf(d, " (%d)", int_par(mag_code));
        capture_to_diagnostic(nullptr);
        set_help_lines({"The magnification ratio must be between 1 and 32768."});
        // Reported before the redefinition below, so that the message shows the illegal value and
        // not 1000.
        int_error(int_par(mag_code));
        geq_word_define(int_base + mag_code, 1000);
    }
    mag_set = int_par(mag_code);
}

}  // namespace qx
