// Printing on the terminal, the log, write streams and the pool; opening the log.
#include "xetex-output.h"

#include "bridge_output.h"
#include "xetex-errors.h"
#include "xetex-filenames.h"
#include "xetex-nodes.h"
#include "xetex-stringpool.h"
#include "xetex-texmfmp.h"

namespace qx {

namespace {

// Turns characters, strings, numbers, control sequences and file names into output for whichever
// destination selector names: terminal, log, both, a write stream, the context buffer or the
// string pool. The higher-level printers break their argument into code points for print_char,
// which expands control characters or encodes UTF-8 and hands single units to print_raw_char. That
// routine and print_ln do the writing and keep term_offset and file_offset, which print_nl and
// print_nl_cstr read to decide whether a new line is needed. Number printers share the scratch
// array dig. open_log_file must run before selector takes a log value, since log output goes
// straight to log_file.
inline int32_t new_line_char() { return int_par(new_line_char_code); }
inline int32_t escape_char() { return int_par(escape_char_code); }

// A copy of a terminal or log byte for the open host diagnostic.
void copy_to_diagnostic(UTF16_code s) {
    // With no diagnostic open the byte is dropped here; the terminal or log still gets it from the
    // caller.
    if (current_diagnostic == nullptr) return;
    char text[2] = {static_cast<char>(s), '\0'};
    ttbc_diag_append_bytes(current_diagnostic, text, 1);
}

// An escape character that is negative or above biggest_usv prints nothing, so control sequences
// then appear without a prefix.
void print_escape_char() {
    int32_t c = escape_char();
    if (c >= 0 && c <= biggest_usv) print_char(c);
}

void print_units(pool_pointer from, pool_pointer to) {
    for (pool_pointer k = from; k < to; ++k) print_char(str_pool[k]);
}

// The trailing space of a control-sequence name.
void print_cs_space() {
    if (new_line_char() == ' ' && selector < pseudo_sel) print_ln();
    else print_raw_char(' ', true);
}

// String numbers below first_pool_string stand for single characters and have no entry in
// str_start, so s must be at least first_pool_string. The end of string s is the start of s + 1.
inline pool_pointer start_of(str_number s) { return str_start[s - first_pool_string]; }

// Prints the n digits stored in dig, most significant first.
void print_the_digs(int32_t k) {
    // dig holds the least significant digit at index 0, so it is read from the top down. Values
    // from 10 up become capital letters: 11 gives B.
    while (k > 0) {
        --k;
        if (dig[k] < 10) print_char('0' + dig[k]);
        else print_char('A' - 10 + dig[k]);
    }
}

}  // namespace

// Ends the line at the current destination and resets the offset of each device written. With no
// output, the context buffer or the pool selected it does nothing, so no newline gets into a
// string being built.
void print_ln() {
    switch (selector) {
    case term_only:
        copy_to_diagnostic('\n');
        ttstub_output_putc(stdout_handle, '\n');
        term_offset = 0;
        break;
    case log_only:
        copy_to_diagnostic('\n');
        ttstub_output_putc(log_file, '\n');
        file_offset = 0;
        break;
    case term_and_log:
        copy_to_diagnostic('\n');
        ttstub_output_putc(stdout_handle, '\n');
        ttstub_output_putc(log_file, '\n');
        term_offset = 0;
        file_offset = 0;
        break;
    case no_print:
    case pseudo_sel:
    case new_string:
        break;
    // The remaining selector values are write stream numbers and index write_file directly; these
    // streams have no column count.
    default:
        ttstub_output_putc(write_file[selector], '\n');
        break;
    }
}

// Writes one unit as it stands. Callers pass incr_offset false for every byte of a UTF-8 sequence
// but the last, so the offsets count characters, not bytes, and a line is never broken inside a
// character.
void print_raw_char(UTF16_code s, bool incr_offset) {
    switch (selector) {
    case term_and_log:
        copy_to_diagnostic(s);
        ttstub_output_putc(stdout_handle, s);
        ttstub_output_putc(log_file, s);
        if (incr_offset) {
            ++term_offset;
            ++file_offset;
        }
        // The break comes right after the character that fills the line. It is not copied to the
        // host diagnostic, which therefore receives the text unwrapped. Terminal and log are
        // tested separately because their offsets can differ.
        if (term_offset == max_print_line) {
            ttstub_output_putc(stdout_handle, '\n');
            term_offset = 0;
        }
        if (file_offset == max_print_line) {
            ttstub_output_putc(log_file, '\n');
            file_offset = 0;
        }
        break;
    case log_only:
        copy_to_diagnostic(s);
        ttstub_output_putc(log_file, s);
        if (incr_offset) ++file_offset;
        if (file_offset == max_print_line) {
            ttstub_output_putc(log_file, '\n');
            file_offset = 0;
        }
        break;
    case term_only:
        copy_to_diagnostic(s);
        ttstub_output_putc(stdout_handle, s);
        if (incr_offset) ++term_offset;
        if (term_offset == max_print_line) {
            ttstub_output_putc(stdout_handle, '\n');
            term_offset = 0;
        }
        break;
    case no_print:
        break;
    case pseudo_sel:
        // trick_buf is a ring of error_line entries indexed by tally, so later characters
        // overwrite the oldest; from trick_count on nothing more is stored.
        if (tally < trick_count) trick_buf[tally % error_line] = s;
        break;
    case new_string:
        // Once the pool is full, further units are dropped without a message, though tally still
        // counts them.
        if (pool_ptr < pool_size) str_pool[pool_ptr++] = s;
        break;
    default:
        ttstub_output_putc(write_file[selector], s);
        break;
    }
    // Counted for every destination, even when nothing is printed, so callers can measure text by
    // the change in tally.
    ++tally;
}

void print_char(int32_t s) {
    // Strings in the pool are UTF-16 and keep control characters unexpanded. While doing_special
    // is set this branch is skipped and the pool receives UTF-8 bytes instead, one per unit.
    if (selector > pseudo_sel && !doing_special) {
        if (s >= 0x10000) {
            // 0x1F600 splits into 0x7D + 0xD7C0 = 0xD83D and 0x200 | 0xDC00 = 0xDE00. The constant
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition.
            print_raw_char(static_cast<UTF16_code>((s >> 10) + 0xD7C0), true);
            print_raw_char(static_cast<UTF16_code>((s & 0x3FF) | 0xDC00), true);
        } else {
            print_raw_char(static_cast<UTF16_code>(s), true);
        }
        return;
    }
    // The new-line character ends the line only on real devices; in the context buffer it is shown
    // like other characters.
    if (s == new_line_char() && selector < pseudo_sel) {
        print_ln();
        return;
    }
    // Control characters show in TeX's ^^ notation: 13 becomes ^^M. Under doing_special they fall
    // through to the next branch and go out raw.
    if (s < 32 && !doing_special) {
        print_raw_char('^', true);
        print_raw_char('^', true);
        print_raw_char(static_cast<UTF16_code>(s + 64), true);
    } else if (s < 127) {
        print_raw_char(static_cast<UTF16_code>(s), true);
    } else if (s == 127) {
        if (doing_special) {
            print_raw_char(127, true);
        } else {
            print_raw_char('^', true);
            print_raw_char('^', true);
            print_raw_char('?', true);
        }
    } else if (s < 160 && !doing_special) {
        print_raw_char('^', true);
        print_raw_char('^', true);
        // Codes 128 to 159 become ^^ and two lowercase hex digits: 133 gives 8 and 5, so ^^85.
        int32_t l = s / 16;
        print_raw_char(static_cast<UTF16_code>(l < 10 ? '0' + l : 'a' + l - 10), true);
        l = s % 16;
        print_raw_char(static_cast<UTF16_code>(l < 10 ? '0' + l : 'a' + l - 10), true);
    } else if (selector == pseudo_sel) {
        // The context buffer holds whole code points, so a character above U+FFFF
        // shows as itself in the context lines rather than as a cut-off unit.
        if (tally < trick_count) trick_buf[tally % error_line] = s;
        ++tally;
    } else if (s < 0x800) {
        // UTF-8 encoding starts here. U+00E9 is 233, giving 0xC0 + 3 = 0xC3 and 0x80 + 41 = 0xA9;
        // only the final byte advances the column.
        print_raw_char(static_cast<UTF16_code>(0xC0 + s / 0x40), false);
        print_raw_char(static_cast<UTF16_code>(0x80 + s % 0x40), true);
    } else if (s < 0x10000) {
        print_raw_char(static_cast<UTF16_code>(0xE0 + s / 0x1000), false);
        print_raw_char(static_cast<UTF16_code>(0x80 + (s % 0x1000) / 0x40), false);
        print_raw_char(static_cast<UTF16_code>(0x80 + s % 0x40), true);
    } else {
        print_raw_char(static_cast<UTF16_code>(0xF0 + s / 0x40000), false);
        print_raw_char(static_cast<UTF16_code>(0x80 + (s % 0x40000) / 0x1000), false);
        print_raw_char(static_cast<UTF16_code>(0x80 + (s % 0x1000) / 0x40), false);
        print_raw_char(static_cast<UTF16_code>(0x80 + s % 0x40), true);
    }
}

void print(int32_t s) {
    if (s < 0 || s >= str_ptr) {
        print_cstr("???");
        return;
    }
    if (s < first_pool_string) {
        if (selector > pseudo_sel) {
            print_char(s);
            return;
        }
        if (s == new_line_char() && selector < pseudo_sel) {
            print_ln();
            return;
        }
        int32_t nl = new_line_char();
        int_par(new_line_char_code) = -1;
        print_char(s);
        int_par(new_line_char_code) = nl;
        return;
    }
    pool_pointer j = start_of(s);
    pool_pointer end = start_of(s + 1);
    while (j < end) {
        UTF16_code u = str_pool[j];
        // A high unit followed by a low one is joined so that print_char sees one code point:
        // 0xD83D, 0xDE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The test on j + 1 keeps
        // the look-ahead inside this string.
        if (u >= 0xD800 && u < 0xDC00 && j + 1 < end && str_pool[j + 1] >= 0xDC00 && str_pool[j + 1] < 0xE000) {
            print_char(0x10000 + (u - 0xD800) * 0x400 + (str_pool[j + 1] - 0xDC00));
            j += 2;
        } else {
            print_char(u);
            ++j;
        }
    }
}

void print_usv(UnicodeScalar c) {
    if (c < first_pool_string) print(c);
    else print_char(c);
}

// Starts a new line first only if a selected device is in mid-line. Odd selector values include
// the terminal, and values from log_only up include the log.
void print_nl(str_number s) {
    if ((term_offset > 0 && selector % 2 == 1) || (file_offset > 0 && selector >= log_only)) print_ln();
    print(s);
}

void print_nl_cstr(const char* s) {
    if ((term_offset > 0 && selector % 2 == 1) || (file_offset > 0 && selector >= log_only)) print_ln();
    print_cstr(s);
}

void print_cstr(const char* s) {
    // Each byte is printed as a code point of its own, so s should be ASCII. The unsigned pointer
    // keeps bytes above 127 from turning negative.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) print_char(*p);
}

void print_esc(str_number s) {
    print_escape_char();
    print(s);
}

void print_esc_cstr(const char* s) {
    print_escape_char();
    print_cstr(s);
}

// Prints a control sequence so that following text cannot run into its name: multi-letter names
// get a trailing space, single-character ones only if the character is a letter, active characters
// none. Locations that hold no name print IMPOSSIBLE or NONEXISTENT.
void print_cs(int32_t p) {
    if (p < hash_base) {
        if (p >= single_base) {
            if (p == null_cs) {
                print_esc_cstr("csname");
                print_esc_cstr("endcsname");
                print_char(' ');
            } else {
                print_escape_char();
                print_usv(p - single_base);
                if (cat_code(p - single_base) == letter_cat) print_char(' ');
            }
        } else if (p < active_base) {
            print_esc_cstr("IMPOSSIBLE.");
        } else {
            print_usv(p - active_base);
        }
        return;
    }
    if ((p >= undefined_control_sequence && p <= eqtb_size) || p > eqtb_top) {
        print_esc_cstr("IMPOSSIBLE.");
        return;
    }
    if (hash[p].text >= str_ptr) {
        print_esc_cstr("NONEXISTENT.");
        return;
    }
    // In the primitive range the name comes from prim, whose text field is one more than the
    // string number to print.
    if (p >= prim_eqtb_base && p < prim_eqtb_base + prim_size) print_esc(prim[p - prim_eqtb_base].text - 1);
    else print_esc(hash[p].text);
    print_cs_space();
}

// Like print_cs but without the trailing space and without range checks, so p must be a valid
// control sequence location.
void sprint_cs(int32_t p) {
    if (p < hash_base) {
        if (p < single_base) {
            print_usv(p - active_base);
        } else if (p < null_cs) {
            print_escape_char();
            print_usv(p - single_base);
        } else {
            print_esc_cstr("csname");
            print_esc_cstr("endcsname");
        }
    } else if (p >= prim_eqtb_base && p < prim_eqtb_base + prim_size) {
        print_esc(prim[p - prim_eqtb_base].text - 1);
    } else {
        print_esc(hash[p].text);
    }
}

// Prints the strings in the order a, n, e, which is not the parameter order, with quotes around
// the whole if a space or quote character occurs.
void print_file_name(int32_t n, int32_t a, int32_t e) {
    int32_t quote = 0;
    bool must_quote = false;
    // Decide on quoting: a space asks for quotes, a quote character for the other kind.
    for (str_number s : {a, n, e}) {
        if (s < first_pool_string || (must_quote && quote != 0)) continue;
        for (pool_pointer j = start_of(s); j < start_of(s + 1); ++j) {
            UTF16_code u = str_pool[j];
            if (u == ' ') must_quote = true;
            else if (u == '"' || u == '\'') {
                must_quote = true;
                // The codes of the two quote characters, 34 and 39, add up to 73, so subtracting
                // one from 73 gives the other.
                quote = 73 - u;
            }
            if (must_quote && quote != 0) break;
        }
    }
    if (must_quote) {
        if (quote == 0) quote = '"';
        print_char(quote);
    }
    for (str_number s : {a, n, e}) {
        if (s < first_pool_string) continue;
        for (pool_pointer j = start_of(s); j < start_of(s + 1); ++j) {
            UTF16_code u = str_pool[j];
            // A character equal to the open quote closes it, and the other kind is opened before
            // the character is printed. The name a"b'c comes out as 'a"b'"'c".
            if (quote != 0 && u == quote) {
                print(quote);
                quote = 73 - quote;
                print(quote);
            }
            // A surrogate pair is one character: printing its halves apart would
            // write invalid UTF-8.
            if (u >= 0xD800 && u < 0xDC00 && j + 1 < start_of(s + 1) && str_pool[j + 1] >= 0xDC00 &&
                str_pool[j + 1] < 0xE000) {
                print_char(0x10000 + (u - 0xD800) * 0x400 + (str_pool[j + 1] - 0xDC00));
                ++j;
            } else {
                print(u);
            }
        }
    }
    if (quote != 0) print_char(quote);
}

void print_size(int32_t s) {
    if (s == text_size) print_esc_cstr("textfont");
    else if (s == script_size) print_esc_cstr("scriptfont");
    else print_esc_cstr("scriptscriptfont");
}

void print_write_whatsit(const char* s, int32_t p) {
    print_esc_cstr(s);
    if (write_stream(p) < 16) print_int(write_stream(p));
    else if (write_stream(p) == 16) print_char('*');
    else print_char('-');
}

void print_native_word(int32_t p) {
    int32_t n = native_length(p);
    const UTF16_code* text = native_text_units(p);
    for (int32_t i = 0; i < n; ++i) {
        UTF16_code c = text[i];
        if (c >= 0xD800 && c < 0xDC00) {
            if (i < n - 1 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
                ++i;
                print_char(0x10000 + (c - 0xD800) * 0x400 + (text[i] - 0xDC00));
            } else {
                // A high surrogate without its partner prints as a full stop, since alone it is
                // not a character.
                print('.');
            }
        } else {
            print(c);
        }
    }
}

void print_sa_num(int32_t q) {
    int32_t n;
    // The position code (second quarter) of an element is kind * 64 + its slot; index
    // nodes keep their slot in the same quarter and their parent in the link.
    if (type(q) < 128) {
        n = mem[q + 1].b32.s1;
    } else {
        // The number is rebuilt from the slots on the way up the tree, six bits a level. Slots 5,
        // 2, 1 and 0, from the element upward, give 5 + 128 + 4096 = 4229.
        n = type(q) % 64;
        q = link(q);
        n += 64 * type(q);
        q = link(q);
        n += 4096 * (type(q) + 64 * type(link(q)));
    }
    print_int(n);
}

void print_int(int32_t n) {
    int32_t k = 0;
    if (n < 0) {
        print_char('-');
        // Large negative values are not simply negated, as the lowest int32_t has no positive
        // counterpart. For -2147483648, m becomes 2147483647, the last digit is 7 + 1 = 8 and n is
        // 214748364.
        if (n > -100000000) {
            n = -n;
        } else {
            int32_t m = -1 - n;
            n = m / 10;
            m = m % 10 + 1;
            k = 1;
            if (m < 10) {
                dig[0] = m;
            } else {
                // The last digit was 9 before adding one, so it carries: -1000000000 gives m =
                // 999999999, digit 0 and n = 100000000.
                dig[0] = 0;
                ++n;
            }
        }
    }
    do {
        dig[k] = n % 10;
        n /= 10;
        ++k;
    } while (n != 0);
    print_the_digs(k);
}

// Prints the last two digits with a leading zero if needed: 5 gives 05 and 1995 gives 95.
void print_two(int32_t n) {
    n = (n < 0 ? -n : n) % 100;
    print_char('0' + n / 10);
    print_char('0' + n % 10);
}

// Expects n to be zero or more, since a negative n would leave negative remainders in dig.
void print_hex(int32_t n) {
    int32_t k = 0;
    print_char('"');
    do {
        dig[k] = n % 16;
        n /= 16;
        ++k;
    } while (n != 0);
    print_the_digs(k);
}

void print_roman_int(int32_t n) {
    // Letters alternate with the ratio between neighbouring values: m is 2 times d, d is 5 times
    // c, and so on.
    static const char table[] = "m2d5c2l5x2v5i";
    int32_t j = 0;
    int32_t v = 1000;
    for (;;) {
        while (n >= v) {
            print_char(table[j]);
            n -= v;
        }
        if (n <= 0) return;
        int32_t k = j + 2;
        int32_t u = v / (table[k - 1] - '0');
        // Only powers of ten may be subtracted, so after a ratio of 2 the candidate moves one
        // letter further. For 9 at v = 10 it passes v and takes i with u = 1; 9 + 1 reaches 10,
        // which prints ix.
        if (table[k - 1] == '2') {
            k += 2;
            u /= table[k - 1] - '0';
        }
        if (n + u >= v) {
            print_char(table[k]);
            n += u;
        } else {
            j += 2;
            v /= table[j - 1] - '0';
        }
    }
}

void print_scaled(scaled s) {
    if (s < 0) {
        print_char('-');
        s = -s;
    }
    print_int(s / unity);
    print_char('.');
    // The fraction is printed with just enough digits to identify the value, at least one and at
    // most five. For 32768, s is 327685, the digit is 5, and the remainder 50 is not above delta =
    // 100, so 0.5 results.
    s = 10 * (s % unity) + 5;
    int32_t delta = 10;
    do {
        // True only for the fifth digit, where this adjustment rounds the last place.
        if (delta > unity) s = s + 0x8000 - 50000;
        print_char('0' + s / unity);
        s = 10 * (s % unity);
        delta *= 10;
    } while (s > delta);
}

// Pads to at least four digits by adding zeros at the high end of dig: 0x41 prints as U+0041.
void print_ucs_code(UnicodeScalar n) {
    int32_t k = 0;
    print_cstr("U+");
    do {
        dig[k] = n % 16;
        n /= 16;
        ++k;
    } while (n != 0);
    while (k < 4) dig[k++] = 0;
    print_the_digs(k);
}

// The string still being built has no end recorded in str_start, so pool_ptr marks its end.
void print_current_string() { print_units(start_of(str_ptr), pool_ptr); }

void print_file_line() {
    // The file-and-line start of an error line: "FILE:LINE: " of the innermost level
    // with a source name, or "! " when there is none.
    int32_t level = in_open;
    while (level > 0 && full_source_filename_stack[level] == 0) --level;
    if (level == 0) {
        print_nl_cstr("! ");
        return;
    }
    print_nl_cstr("");
    print(full_source_filename_stack[level]);
    print_char(':');
    // The line counter belongs to the innermost level. An outer level's position is in the entry
    // of the level above it: with in_open 3 and the name found at level 2, line_stack[3] is used.
    print_int(level == in_open ? line : line_stack[level + 1]);
    print_cstr(": ");
}

void open_log_file() {
    uint8_t saved = selector;
    if (job_name == 0) job_name = maketexstring("texput");
    pack_job_name(".log");
    log_file = ttstub_output_open(name_of_file, 0, output_role::log);
    if (log_file == nullptr) _tt_abort("cannot open log file output \"%s\"", name_of_file);
    texmf_log_name = make_name_string();
    // Only the log gets the copy of the first input line; this must follow the successful open.
    selector = log_only;
    log_opened = true;
    input_stack[input_ptr] = cur_input;
    print_nl_cstr("**");
    int32_t l = input_stack[0].limit;
    // The end-of-line character appended to the input line is left out of the copy.
    if (buffer[l] == int_par(end_line_char_code)) --l;
    for (int32_t k = 1; k <= l; ++k) print_usv(buffer[k]);
    print_ln();
    // Adds the log to the previous destination: term_only becomes term_and_log, and no_print
    // becomes log_only. The saved value must be one of those two.
    selector = saved + 2;
}

}  // namespace qx
