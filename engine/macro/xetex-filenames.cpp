// File names, \input and \scantokens.
#include "xetex-filenames.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge_output.h"
#include "xetex-commands.h"
#include "xetex-context.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-expand.h"
#include "xetex-globals.h"
#include "xetex-io.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-stringpool.h"
#include "xetex-synctex.h"
#include "xetex-texmfmp.h"
#include "xetex-tokenizer.h"
#include "xetex-toklists.h"

namespace qx {

namespace {

// Both are cast to file_kind when start_input opens the file: kind_primary for a name passed in by
// the caller, kind_tex for one scanned from the input.
constexpr int32_t kind_tex = 26;
constexpr int32_t kind_primary = 59;

// Valid for pool strings only: a number below first_pool_string would give a negative index. The
// entry for str_ptr is the start of the pending string, the units not yet made into a string.
pool_pointer& start_of(str_number s) { return str_start[s - first_pool_string]; }
int32_t cur_length() { return pool_ptr - start_of(str_ptr); }

void str_room(int32_t n) {
    if (pool_ptr + n > pool_size) overflow("pool size", pool_size - init_pool_ptr);
}

// Passes units to more_name until it refuses one, with spaces and quotes taken as
// ordinary characters of the name.
template <typename Units>
void more_name_all(const Units& units, int32_t from, int32_t to) {
    bool save_stop_at_space = stop_at_space;
    stop_at_space = false;
    for (int32_t k = from; k < to; ++k) {
        if (!more_name(units[k])) break;
    }
    stop_at_space = save_stop_at_space;
}

// Splits the name last packed, as the host bridge's UTF-16 form gives it, into
// cur_area, cur_name and cur_ext.
void split_packed_name() {
    // Needs make_utf16_name to have run for the current name_of_file, since it reads
    // name_of_file16 and name_length16.
    name_in_progress = true;
    begin_name();
    more_name_all(name_of_file16, 0, name_length16);
    end_name();
    name_in_progress = false;
}

// The braced form of a file name: the expanded balanced text, printed as a string,
// is the name, spaces and quote characters included.
void scan_file_name_braced() {
    // scan_toks builds its list in def_ref, and a file name can be wanted while another token list
    // is being built, so the outer scan's state is saved and put back afterwards.
    uint8_t save_scanner_status = scanner_status;
    int32_t save_def_ref = def_ref;
    int32_t save_cur_cs = cur_cs;
    scan_toks(false, true);
    uint8_t saved_selector = selector;
    selector = new_string;
    show_token_list(link(def_ref), null_pointer, pool_size - pool_ptr);
    selector = saved_selector;
    str_number s = make_string();
    delete_token_ref(def_ref);
    def_ref = save_def_ref;
    cur_cs = save_cur_cs;
    scanner_status = save_scanner_status;
    begin_name();
    // The units of s are copied behind it as a new pending string, which end_name then cuts up.
    // Going through more_name is what records the positions of the slash and the dot.
    more_name_all(str_pool, start_of(s), start_of(s + 1));
}

// Appends the UTF-8 text s to the pending string as UTF-16 units through more_name.
void more_name_utf8(const char* s) {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    while (*u != 0) {
        uint32_t c = *u++;
        int extra = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            c = 0xFFFD;  // a stray continuation byte
        }
        for (; extra > 0; --extra) {
            // The terminating zero fails this test too, so a truncated sequence cannot run past
            // the end of s. The offending byte is not consumed and starts the next character.
            if ((*u & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (*u++ & 0x3F);
        }
        if (c > 0x10FFFF) c = 0xFFFD;
        if (c >= 0x10000) {
            // Characters beyond U+FFFF take two units: for U+1F600, c becomes 0xF600, and the pair
            // is 0xD83D, 0xDE00.
            c -= 0x10000;
            more_name(static_cast<UTF16_code>(0xD800 + (c >> 10)));
            more_name(static_cast<UTF16_code>(0xDC00 + (c & 0x3FF)));
        } else {
            more_name(static_cast<UTF16_code>(c));
        }
    }
}

// A space before a new item on the terminal unless the lines are empty.
void space_if_lines_not_empty() {
    if (term_offset > 0 || file_offset > 0) print_char(' ');
}

// Makes the first `units` units of the pending string a string, or takes an older
// equal string instead and moves the rest of the pending units down over them.
str_number take_leading_units(int32_t units) {
    str_number s = str_ptr;
    // The end must be set before search_string, as the length of s comes from it. It also makes
    // the remaining units the pending string when s is kept.
    start_of(str_ptr + 1) = start_of(str_ptr) + units;
    ++str_ptr;
    str_number older = search_string(s);
    if (older == 0) return s;
    --str_ptr;
    for (pool_pointer j = start_of(str_ptr) + units; j < pool_ptr; ++j) str_pool[j - units] = str_pool[j];
    pool_ptr -= units;
    return older;
}

}  // namespace

void finish_input_line() {
    cur_input.limit = last;
    int32_t eol = int_par(end_line_char_code);
    // With three characters at 10..12, last is 13: an \endlinechar of 13 is stored at buffer[13]
    // and first becomes 14, while -1 gives limit 12 and first 13.
    if (eol < 0 || eol > 255) --cur_input.limit;
    else buffer[cur_input.limit] = eol;
    first = cur_input.limit + 1;
    cur_input.loc = cur_input.start;
}

// The delimiters are lengths counted from the start of the pending string, with 0 meaning none
// seen. Call this, then more_name for the units, then end_name.
void begin_name() {
    area_delimiter = 0;
    ext_delimiter = 0;
    quoted_filename = false;
    file_name_quote_char = 0;
}

// Adds one unit to the pending name and returns false only for an unquoted space while
// stop_at_space is set. Under that setting a quote of either kind opens a quoted stretch that the
// same character closes; both are dropped, while the other kind of quote inside is kept.
bool more_name(UTF16_code c) {
    if (stop_at_space) {
        if (file_name_quote_char == 0 && c == ' ') return false;
        if (file_name_quote_char != 0 && c == file_name_quote_char) {
            file_name_quote_char = 0;
            return true;
        }
        if (file_name_quote_char == 0 && (c == '"' || c == '\'')) {
            file_name_quote_char = c;
            quoted_filename = true;
            return true;
        }
    }
    str_room(1);
    str_pool[pool_ptr++] = c;
    if (c == '/') {
        // The lengths are taken after storing, so they include the delimiter itself. A slash
        // cancels an earlier dot, so a.b/c has no extension; a later dot replaces an earlier one,
        // so x.tar.gz has the extension .gz.
        area_delimiter = cur_length();
        ext_delimiter = 0;
    } else if (c == '.') {
        ext_delimiter = cur_length();
    }
    return true;
}

// Cuts the pending string from the front. For a/b.c the delimiters are 2 and 4: two units give the
// area a/, 4 - 2 - 1 = 1 unit gives the name b, and the rest, .c with its dot, is the extension.
// The check above covers the three strings this may create.
void end_name() {
    if (str_ptr + 3 > max_strings) overflow("number of strings", max_strings - init_str_ptr);
    cur_area = area_delimiter == 0 ? empty_string : take_leading_units(area_delimiter);
    if (ext_delimiter == 0) {
        cur_ext = empty_string;
        cur_name = slow_make_string();
        return;
    }
    cur_name = take_leading_units(ext_delimiter - area_delimiter - 1);
    cur_ext = slow_make_string();
}

void pack_file_name(str_number n, str_number a, str_number e) {
    std::string packed;
    // The parts are joined as area, name, extension, unlike the parameter order. name_of_file is
    // an owned malloc block, replaced on each call.
    for (str_number part : {a, n, e}) {
        char* text = gettexstring(part);
        packed += text;
        std::free(text);
    }
    std::free(name_of_file);
    name_of_file = static_cast<char*>(std::malloc(packed.size() + 1));
    if (name_of_file == nullptr) _tt_abort("out of memory packing a file name");
    std::memcpy(name_of_file, packed.c_str(), packed.size() + 1);
    name_length = static_cast<int32_t>(packed.size());
}

// The suffix s must bring its own dot, since none is added. The current cur_area, cur_name and
// cur_ext are overwritten.
void pack_job_name(const char* s) {
    cur_area = empty_string;
    cur_ext = maketexstring(s);
    cur_name = job_name;
    pack_file_name(cur_name, cur_area, cur_ext);
}

// Makes a string of name_of_file and, as a side effect, splits the name again into cur_area,
// cur_name and cur_ext; the delimiters and name_in_progress are restored. It gives '?' when space
// is short or a string is pending, because the pending units would end up in the name.
str_number make_name_string() {
    if (pool_ptr + name_length > pool_size || str_ptr == max_strings || cur_length() > 0) return '?';
    make_utf16_name();
    for (int32_t k = 0; k < name_length16; ++k) str_pool[pool_ptr++] = name_of_file16[k];
    str_number result = make_string();
    pool_pointer save_area_delimiter = area_delimiter;
    pool_pointer save_ext_delimiter = ext_delimiter;
    bool save_name_in_progress = name_in_progress;
    name_in_progress = true;
    begin_name();
    more_name_all(name_of_file16, 0, name_length16);
    end_name();
    name_in_progress = save_name_in_progress;
    area_delimiter = save_area_delimiter;
    ext_delimiter = save_ext_delimiter;
    return result;
}

void scan_file_name() {
    int32_t save_warning_index = warning_index;
    // While the name is scanned, warning_index holds the control sequence that asked for it.
    warning_index = cur_cs;
    do get_x_token();
    while (cur_cmd == spacer || cur_cmd == relax);
    // The token is put back in both cases: scan_toks wants to see the opening brace itself, and
    // the unbraced loop fetches its first token again.
    back_input();
    if (cur_cmd == left_brace) {
        scan_file_name_braced();
    } else {
        name_in_progress = true;
        begin_name();
        do get_x_token();
        while (cur_cmd == spacer);
        for (;;) {
            // A token that cannot be a single UTF-16 unit ends the name and stays in the input. A
            // space that ends it is refused by more_name and is thereby consumed.
            if (cur_cmd > other_char || cur_chr > 0xFFFF) {
                back_input();
                break;
            }
            if (!more_name(static_cast<UTF16_code>(cur_chr))) break;
            get_x_token();
        }
    }
    end_name();
    name_in_progress = false;
    warning_index = save_warning_index;
}

// Opens a new input level on a file and reads its first line. A null name means that the name is
// scanned from the input. The order matters: begin_file_reading sets up the level whose index the
// open call uses, and job_name is taken from cur_name after the packed name has been split again.
void start_input(const char* primary_input_name) {
    int32_t kind = kind_tex;
    if (primary_input_name != nullptr) {
        kind = kind_primary;
        size_t bytes = std::strlen(primary_input_name);
        if (static_cast<int64_t>(pool_ptr) + 2 * static_cast<int64_t>(bytes) >= pool_size)
            _tt_abort("string pool overflow [%i bytes]", pool_size);
        name_in_progress = true;
        begin_name();
        bool save_stop_at_space = stop_at_space;
        stop_at_space = false;
        more_name_utf8(primary_input_name);
        stop_at_space = save_stop_at_space;
        end_name();
        name_in_progress = false;
    } else {
        scan_file_name();
    }

    pack_file_name(cur_name, cur_area, cur_ext);
    begin_file_reading();
    if (!u_open_in(&input_file[cur_input.index], static_cast<file_kind>(kind), "rb",
                   int_par(xetex_default_input_mode_code), int_par(xetex_default_input_encoding_code)))
        _tt_abort("failed to open input file \"%s\"", name_of_file);

    make_utf16_name();
    split_packed_name();

    cur_input.name = make_name_string();
    source_filename_stack[in_open] = cur_input.name;
    full_source_filename_stack[in_open] =
        maketexstring(name_of_input_file != nullptr ? name_of_input_file : name_of_file);
    if (job_name == 0) {
        job_name = cur_name;
        open_log_file();
    }
    // Keeps the parenthesis and the name on one line where possible: with a line length of 79, an
    // offset of 40 and 38 units, 78 > 77 starts a new line.
    if (term_offset + length(full_source_filename_stack[in_open]) > max_print_line - 2) print_ln();
    else space_if_lines_not_empty();
    print_char('(');
    ++open_parens;
    print(full_source_filename_stack[in_open]);
    ttstub_output_flush(stdout_handle);

    int32_t levels = int_par(tracing_stack_levels_code);
    if (levels > 0) {
        begin_diagnostic();
        diagnostic_begin_capture_warning_here();
        print_ln();
        print_char('~');
        // At a limit of 3, input_ptr 2 prints ~.INPUT and input_ptr 4 prints ~~INPUT: dots show
        // the depth until it exceeds the limit.
        if (levels < input_ptr) print_char('~');
        else for (int32_t v = input_ptr - 1; v > 0; --v) print_char('.');
        print_cstr("INPUT ");
        print(cur_name);
        print(cur_ext);
        print_ln();
        end_diagnostic(false);
        capture_to_diagnostic(nullptr);
    }

    cur_input.state = new_line;
    // The recorder does nothing while recording is off; until it is built, it is
    // only called when recording may be on.
    if (synctex_enabled || int_par(synctex_code) != 0) synctex_start_input();
    line = 1;
    input_line(input_file[cur_input.index]);
    finish_input_line();
}

// Turns a token list into a pseudo file: the text is printed into a temporary string, cut into
// line nodes and then read as a new input level.
void pseudo_start() {
    scan_general_text();
    uint8_t saved_selector = selector;
    selector = new_string;
    token_show(temp_head);
    selector = saved_selector;
    flush_list(link(temp_head));
    str_room(1);
    str_number s = make_string();

    // Cut the text into lines at \newlinechar; each line becomes a node of
    // max(2, (units + 7) / 4) words holding its units four to a word.
    int32_t nl = int_par(new_line_char_code);
    int32_t head = get_avail();
    int32_t tail = head;
    pool_pointer k = start_of(s);
    pool_pointer end = start_of(s + 1);
    while (k < end) {
        pool_pointer m = k;
        while (k < end && str_pool[k] != nl) ++k;
        // One word is the header: five units take (5 + 7) / 4 = 3 words, so eight places, three of
        // them filled with spaces. An empty line still gets one word of spaces.
        int32_t size = (k - m + 7) / 4;
        if (size < 2) size = 2;
        int32_t r = get_node(size);
        link(tail) = r;
        tail = r;
        info(r) = size;
        link(r) = null_pointer;
        for (int32_t word = 1; word < size; ++word) {
            uint16_t q[4];
            for (uint16_t& unit : q) unit = m < k ? str_pool[m++] : ' ';
            mem[r + word].b16.s3 = q[0];
            mem[r + word].b16.s2 = q[1];
            mem[r + word].b16.s1 = q[2];
            mem[r + word].b16.s0 = q[3];
        }
        if (k < end) ++k;  // the \newlinechar itself
    }
    // The head node's info takes the first line before its link is reused to stack this pseudo
    // file on the older ones.
    info(head) = link(head);
    link(head) = pseudo_files;
    pseudo_files = head;
    // Drops the temporary string, which works because no other string has been made since.
    --str_ptr;
    pool_ptr = start_of(str_ptr);

    begin_file_reading();
    line = 0;
    cur_input.limit = cur_input.start;
    // With loc past limit the level looks like a line already used up, so the next read fetches
    // the first stored line.
    cur_input.loc = cur_input.limit + 1;
    if (int_par(tracing_scan_tokens_code) > 0) {
        if (term_offset > max_print_line - 3) print_ln();
        else space_if_lines_not_empty();
        // The name records whether an opening parenthesis was printed, so that the end of the
        // pseudo file can be told apart in the two cases.
        cur_input.name = name_pseudo_shown;
        print_cstr("( ");
        ++open_parens;
        ttstub_output_flush(stdout_handle);
    } else {
        cur_input.name = name_pseudo;
    }
}

}  // namespace qx
