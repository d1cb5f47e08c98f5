// Input files: opening, encodings, Unicode decoding and line reading.
#include "xetex-io.h"

#include <teckit/TECkit_Engine.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/file_kinds.h"
#include "xetex-display.h"
#include "xetex-errors.h"
#include "xetex-filenames.h"
#include "xetex-globals.h"
#include "xetex-nodes.h"
#include "xetex-output.h"
#include "xetex-scanning.h"
#include "xetex-texmfmp.h"
#include "xetex-toklists.h"

namespace qx {

namespace {

// Encoding modes of an open text input.
constexpr uint16_t mode_auto = 0;
constexpr uint16_t mode_utf8 = 1;
constexpr uint16_t mode_utf16be = 2;
constexpr uint16_t mode_utf16le = 3;
constexpr uint16_t mode_raw = 4;
// The only mode with an open UConverter in conversion_data. Its lines are read as raw bytes and
// converted whole by input_line; get_uni_c aborts if it meets this mode.
constexpr uint16_t mode_icu = 5;

constexpr int32_t replacement_char = 0xFFFD;

// Buffers made on first use and kept for the process.
char* byte_buffer = nullptr;        // buf_size + 1 bytes: a raw line for an ICU converter
uint32_t* ucs4_buffer = nullptr;    // buf_size code points: a line before normalisation
TECkit_Converter normalizers[3] = {nullptr, nullptr, nullptr};  // 1 NFC, 2 NFD

// Indexed by the number of continuation bytes: the sum of the marker bits left in the value when
// lead and continuation bytes are shifted and added unmasked, so one subtraction removes them all.
// For C3 A9, (0xC3 << 6) + 0xA9 = 0x3169, and 0x3169 - 0x3080 = 0xE9.
const uint32_t utf8_offsets[4] = {0, 0x3080, 0xE2080, 0x3C82080};

// Two bytes of a UTF-16 unit in the file's byte order, or -1 at the end of the
// file. A unit cut short by the end of the file also counts as the end.
int32_t read_unit(input_handle* h, bool big_endian) {
    int hi = ttstub_input_getc(h);
    if (hi < 0) return -1;
    int lo = ttstub_input_getc(h);
    // Distinct from -1 so that get_utf16_c can deliver a replacement character for the odd byte
    // before it reports the end.
    if (lo < 0) return -2;  // half a unit
    return big_endian ? (hi << 8) | lo : (lo << 8) | hi;
}

// Decodes one code point, joining surrogate pairs: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600. It may read one unit too many, which it leaves in saved_char for the next get_uni_c
// call.
int32_t get_utf16_c(unicode_input_file* f, bool big_endian) {
    int32_t unit = read_unit(f->handle, big_endian);
    if (unit == -1) return -1;
    if (unit == -2) {
        // The file ends inside a unit: one replacement character, then the end.
        f->saved_char = -2;
        return replacement_char;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return replacement_char;
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    int32_t low = read_unit(f->handle, big_endian);
    // The negative results of read_unit fail this range test too, so an end of file after a high
    // surrogate reaches the branch below.
    if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    // A high surrogate without its partner: the unit that followed is read next
    // (the end of the file stays the end).
    if (low >= 0) f->saved_char = low;
    else f->saved_char = -2;
    return replacement_char;
}

int32_t get_utf8_c(unicode_input_file* f) {
    int c = ttstub_input_getc(f->handle);
    if (c < 0) return -1;
    // The lead byte fixes how many continuation bytes follow: C3 wants 1, E2 wants 2, F0 wants 3.
    // The value 4 marks F8 and above, which cannot start a sequence.
    int extra = c < 0xC0 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF8 ? 3 : 4;
    if (extra == 4) {
        bad_utf8_warning();
        return replacement_char;
    }
    uint32_t value = static_cast<uint32_t>(c);
    for (int k = 0; k < extra; ++k) {
        int b = ttstub_input_getc(f->handle);
        // The end of the file is negative, so it fails here as well. A real byte goes back to the
        // input because it may begin the next character or end the line: after C3 0A the caller
        // gets U+FFFD and then still sees the newline.
        if (b < 0x80 || b > 0xBF) {
            if (b >= 0) ttstub_input_ungetc(f->handle, b);
            bad_utf8_warning();
            return replacement_char;
        }
        value = (value << 6) + static_cast<uint32_t>(b);
    }
    value -= utf8_offsets[extra];
    // Four-byte sequences can go past the last code point: F4 90 80 80 comes to 0x110000.
    if (value >= 0x110000) {
        bad_utf8_warning();
        return replacement_char;
    }
    return static_cast<int32_t>(value);
}

// Reads the rest of a line as code points into dest (room for `room` of them);
// the count read, or -1 at the end of the file with nothing read. Stops the run
// when the line does not fit.
int32_t read_code_points(unicode_input_file* f, uint32_t* dest, int32_t room) {
    int32_t n = 0;
    int32_t c;
    while ((c = get_uni_c(f)) >= 0 && c != '\n' && c != '\r') {
        // The test comes before the store, so a line of exactly `room` code points still fits. The
        // line end itself is not stored.
        if (n >= room) _tt_abort("unable to read an entire line (buf_size=%u)", static_cast<unsigned>(buf_size));
        dest[n++] = static_cast<uint32_t>(c);
    }
    // An empty line gives 0 and only the end of the file gives -1. A last line without a line end
    // is returned normally, and the next call reports the end. The errno test needs input_line to
    // have cleared errno first; an interrupted read then counts as an empty line.
    if (c < 0 && n == 0 && errno != EINTR) return -1;
    // Whether a line feed follows is not known yet. The flag leaves that to the next input_line
    // call, which drops the line feed so that CR LF ends one line, not two.
    if (c == '\r') f->skip_next_lf = 1;
    return n;
}

// Reads one raw line for an ICU converter into byte_buffer; the byte count, or -1
// at the end of the file with nothing read.
int32_t read_raw_line(unicode_input_file* f) {
    int32_t n = 0;
    int c;
    // The line is cut at the bytes 0A and 0D before any conversion takes place.
    while ((c = ttstub_input_getc(f->handle)) >= 0 && c != '\n' && c != '\r') {
        if (n >= buf_size) _tt_abort("unable to read an entire line (buf_size=%u)", static_cast<unsigned>(buf_size));
        byte_buffer[n++] = static_cast<char>(c);
    }
    if (c < 0 && n == 0 && errno != EINTR) return -1;
    if (c == '\r') f->skip_next_lf = 1;
    return n;
}

void print_encoding_diagnostic(const char* before, const char* name, const char* after) {
    begin_diagnostic();
    print_nl_cstr(before);
    print_cstr(name);
    print_cstr(after);
    end_diagnostic(true);
}

}  // namespace

// Takes the encoding name from the global name_of_file, which must hold it on entry. Returns the
// mode; *info stays 0 except for mode_icu, where it is the string number of the name, to be passed
// on as encoding_data to set_input_file_encoding.
int32_t get_encoding_mode_and_info(int32_t* info) {
    *info = 0;
    const char* name = name_of_file;
    static const struct {
        const char* name;
        int32_t mode;
    } known[] = {{"auto", mode_auto},       {"utf8", mode_utf8},       {"utf16", mode_utf16le},
                 {"utf16be", mode_utf16be}, {"utf16le", mode_utf16le}, {"bytes", mode_raw}};
    // Built-in names are matched first, ignoring case, and exactly: "UTF8" selects the decoder
    // here, while "UTF-8" with a hyphen goes on to ICU.
    for (const auto& k : known) {
        if (strcasecmp(name, k.name) == 0) return k.mode;
    }
    // This converter only proves that ICU knows the name. It is closed at once, and each file gets
    // its own in set_input_file_encoding.
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name, &err);
    if (cnv == nullptr || U_FAILURE(err)) {
        if (cnv != nullptr) ucnv_close(cnv);
        print_encoding_diagnostic("Unknown encoding `", name, "'; reading as raw bytes");
        return mode_raw;
    }
    ucnv_close(cnv);
    *info = maketexstring(name);
    return mode_icu;
}

void set_input_file_encoding(unicode_input_file* f, int32_t mode, int32_t encoding_data) {
    // The old converter must go before encoding_mode changes, since u_close frees one only while
    // the mode is mode_icu. Clearing the pointer afterwards prevents a second close.
    if (f->encoding_mode == mode_icu && f->conversion_data != nullptr) {
        ucnv_close(static_cast<UConverter*>(f->conversion_data));
    }
    f->conversion_data = nullptr;
    switch (mode) {
    case mode_utf8:
    case mode_utf16be:
    case mode_utf16le:
    case mode_raw:
        f->encoding_mode = static_cast<uint16_t>(mode);
        break;
    case mode_icu: {
        char* name = gettexstring(encoding_data);
        UErrorCode err = U_ZERO_ERROR;
        UConverter* cnv = ucnv_open(name, &err);
        if (cnv == nullptr || U_FAILURE(err)) {
            if (cnv != nullptr) ucnv_close(cnv);
            begin_diagnostic();
            print_nl_cstr("Error ");
            print_int(static_cast<int32_t>(err));
            print_cstr(" creating Unicode converter for `");
            print_cstr(name);
            print_cstr("'; reading as raw bytes");
            end_diagnostic(true);
            // With no converter the file stays readable, each byte becoming one code point.
            f->encoding_mode = mode_raw;
        } else {
            f->encoding_mode = mode_icu;
            f->conversion_data = cnv;
        }
        // The string from gettexstring is owned here, and the message above still uses it, so it
        // is released last.
        std::free(name);
        break;
    }
    default:
        break;
    }
}

// Opens the primary input, or the file named in name_of_file, and returns null on failure. The
// globals for the absolute path, name_length and name_of_input_file change only on success;
// make_utf16_name later depends on name_length.
input_handle* tt_xetex_open_input(file_kind kind) {
    input_handle* handle;
    if (kind == qv::file_kinds::kTectonicPrimary) {
        handle = ttstub_input_open_primary();
    } else {
        if (name_of_file[0] == '|') {
            diagnostic_handle d = diagnostic_begin_capture_warning_here();
            print_nl_cstr("Warning: ");
            print_cstr("piped inputs from external commands are not implemented in Tectonic");
            capture_to_diagnostic(nullptr);
            (void)d;
            return nullptr;
        }
        handle = ttstub_input_open(name_of_file, kind, 0);
    }
    if (handle == nullptr) return nullptr;
    size_t n = ttstub_get_last_input_abspath(abspath_of_input_file, 1024);
    abspath_of_input_file[n < 1 ? 0 : std::min<size_t>(n, 1024)] = '\0';
    name_length = static_cast<int32_t>(std::strlen(name_of_file));
    std::free(name_of_input_file);
    name_of_input_file = strdup(name_of_file);
    return handle;
}

// *f is set only on success, so after a failure the caller's pointer keeps its old value. With an
// explicit mode nothing is read ahead, and a byte order mark stays in the text.
bool u_open_in(unicode_input_file** f, file_kind kind, const char* /*fopen_mode*/, int32_t mode, int32_t encoding_data) {
    input_handle* handle = tt_xetex_open_input(kind);
    if (handle == nullptr) return false;
    auto* file = static_cast<unicode_input_file*>(std::malloc(sizeof(unicode_input_file)));
    if (file == nullptr) _tt_abort("out of memory opening an input file");
    file->handle = handle;
    // -1 means that no character is held back; -2 is a held-back end of file.
    file->saved_char = -1;
    file->skip_next_lf = 0;
    // malloc leaves the fields undefined, and set_input_file_encoding examines the old mode and
    // converter, so both need values that give it nothing to close.
    file->encoding_mode = mode_auto;
    file->conversion_data = nullptr;
    *f = file;

    if (mode == mode_auto) {
        // The first bytes decide: a byte order mark, or a zero byte beside a
        // non-zero one for UTF-16 without a mark; UTF-8 otherwise.
        int b1 = ttstub_input_getc(handle);
        int b2 = ttstub_input_getc(handle);
        mode = mode_utf8;
        // A recognised mark is left consumed, so the text starts after it. The branches without a
        // mark rewind, because the bytes they tested are text: 00 41 is a big-endian "A", 41 00 a
        // little-endian one. An empty or one-byte file falls through to UTF-8.
        if (b1 == 0xFE && b2 == 0xFF) {
            mode = mode_utf16be;
        } else if (b1 == 0xFF && b2 == 0xFE) {
            mode = mode_utf16le;
        } else if (b1 == 0 && b2 > 0) {
            mode = mode_utf16be;
            ttstub_input_seek(handle, 0, SEEK_SET);
        } else if (b1 > 0 && b2 == 0) {
            mode = mode_utf16le;
            ttstub_input_seek(handle, 0, SEEK_SET);
        } else if (b1 == 0xEF && b2 == 0xBB) {
            int b3 = ttstub_input_getc(handle);
            if (b3 != 0xBF) ttstub_input_seek(handle, 0, SEEK_SET);
        } else {
            ttstub_input_seek(handle, 0, SEEK_SET);
        }
    }
    set_input_file_encoding(file, mode, encoding_data);
    return true;
}

// Returns the next code point, or -1 at the end of the file. A held-back value goes first and is
// handed out once, without being decoded again.
int32_t get_uni_c(unicode_input_file* f) {
    if (f->saved_char != -1) {
        int32_t c = static_cast<int32_t>(f->saved_char);
        f->saved_char = -1;
        return c == -2 ? -1 : c;  // -2: the end of the file was held back
    }
    switch (f->encoding_mode) {
    case mode_utf8:
        return get_utf8_c(f);
    case mode_utf16be:
        return get_utf16_c(f, true);
    case mode_utf16le:
        return get_utf16_c(f, false);
    case mode_raw:
        return ttstub_input_getc(f->handle);
    default:
        _tt_abort("internal error; file input mode=%d", static_cast<int>(f->encoding_mode));
    }
}

// Reads one line into buffer from first up to, but not including, last, and strips trailing
// blanks. Returns false at the end of the file or when an ICU conversion fails; an empty line
// returns true with last equal to first.
bool input_line(unicode_input_file* f) {
    last = first;
    int32_t norm = get_input_normalization_state();
    bool normalise = norm == 1 || norm == 2;
    if (f->handle == nullptr) _tt_abort("reads from synthetic \"terminal\" file #0 should never happen");
    if (f->skip_next_lf) {
        f->skip_next_lf = 0;
        // ICU files are handled in bytes here because get_uni_c aborts for them. A byte that is
        // not the awaited line feed belongs to the new line and is put back.
        if (f->encoding_mode == mode_icu) {
            int c = ttstub_input_getc(f->handle);
            if (c >= 0 && c != '\n') ttstub_input_ungetc(f->handle, c);
        } else {
            int32_t c = get_uni_c(f);
            // The end of the file is stored as -2, since -1 would read as nothing held back.
            if (c != '\n') f->saved_char = c < 0 ? -2 : c;
        }
    }
    if (normalise && ucs4_buffer == nullptr) {
        ucs4_buffer = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(buf_size)));
    }

    if (f->encoding_mode == mode_icu) {
        if (byte_buffer == nullptr) byte_buffer = static_cast<char*>(std::malloc(static_cast<size_t>(buf_size) + 1));
        errno = 0;
        int32_t n = read_raw_line(f);
        if (n < 0) return false;
        UErrorCode err = U_ZERO_ERROR;
        auto* cnv = static_cast<UConverter*>(f->conversion_data);
        // Without normalisation the code points go straight into buffer; otherwise they stop in
        // ucs4_buffer, as apply_normalization writes its own result to buffer.
        char* target = normalise ? reinterpret_cast<char*>(ucs4_buffer) : reinterpret_cast<char*>(&buffer[first]);
        int32_t capacity = normalise ? buf_size : buf_size - first;
        // Capacity and result are in bytes, four to a code point: 12 bytes make 3 characters.
        // Output that does not fit is an ICU error and ends in conversion_error.
        int32_t bytes = ucnv_toAlgorithmic(UCNV_UTF32_LittleEndian, cnv, target, capacity * 4, byte_buffer, n, &err);
        if (U_FAILURE(err)) {
            conversion_error(static_cast<int32_t>(err));
            return false;
        }
        int32_t count = bytes / 4;
        if (normalise) apply_normalization(ucs4_buffer, count, norm);
        else last = first + count;
    } else {
        errno = 0;
        if (normalise) {
            int32_t n = read_code_points(f, ucs4_buffer, buf_size);
            if (n < 0) return false;
            apply_normalization(ucs4_buffer, n, norm);
        } else {
            int32_t n = read_code_points(f, reinterpret_cast<uint32_t*>(&buffer[first]), buf_size - first);
            if (n < 0) return false;
            last = first + n;
        }
    }

    // The space is written just past the text, and max_buf_stack is updated, before trimming, so
    // the high-water mark counts the trailing blanks too. For "ab" and two spaces last drops from
    // first + 4 to first + 2.
    buffer[last] = ' ';
    if (last >= max_buf_stack) max_buf_stack = last;
    while (last > first && (buffer[last - 1] == ' ' || buffer[last - 1] == '\r' || buffer[last - 1] == '\n')) --last;
    return true;
}

void apply_normalization(const uint32_t* source, int32_t n, int32_t form) {
    // A reference, so that the converter created below stays in the table for later lines. Form 1
    // uses slot 1 and anything else slot 2; input_line passes only 1 or 2.
    TECkit_Converter& cnv = normalizers[form == 1 ? 1 : 2];
    if (cnv == nullptr) {
        UInt16 target_form = kForm_UTF32LE | (form == 1 ? kForm_NFC : kForm_NFD);
        TECkit_Status status = TECkit_CreateConverter(nullptr, 0, 1, kForm_UTF32LE, target_form, &cnv);
        if (status != kStatus_NoError) _tt_abort("failed to create normalizer: error code = %d", static_cast<int>(status));
    }
    UInt32 in_used = 0;
    UInt32 out_used = 0;
    TECkit_Status status = TECkit_ConvertBuffer(cnv, reinterpret_cast<const Byte*>(source), static_cast<UInt32>(n) * 4,
                                                &in_used, reinterpret_cast<Byte*>(&buffer[first]),
                                                static_cast<UInt32>(buf_size - first) * 4, &out_used, 1);
    // The converter is shared by all lines, so it is reset before the status is examined and no
    // state passes to the next one.
    TECkit_ResetConverter(cnv);
    // Decomposition can lengthen a line, as one U+00E9 becomes two code points, so text that
    // fitted in ucs4_buffer may still overflow buffer.
    if (status != kStatus_NoError) _tt_abort("unable to read an entire line (buf_size=%u)", static_cast<unsigned>(buf_size));
    last = first + static_cast<int32_t>(out_used / 4);
}

void conversion_error(int32_t code) {
    begin_diagnostic();
    print_nl_cstr("Unicode conversion failed (ICU error code = ");
    print_int(code);
    print_cstr(") discarding any remaining text");
    end_diagnostic(true);
}

// Frees the structure along with its handle and converter, so the caller must drop its pointer, as
// open_or_close_in does. A null pointer is accepted.
void u_close(unicode_input_file* f) {
    if (f == nullptr || f->handle == nullptr) return;
    ttstub_input_close(f->handle);
    if (f->encoding_mode == mode_icu && f->conversion_data != nullptr) {
        ucnv_close(static_cast<UConverter*>(f->conversion_data));
    }
    std::free(f);
}

void make_utf16_name() {
    static int32_t capacity = 0;  // units allocated for name_of_file16
    // One unit per byte is enough: even a four-byte sequence yields only two units. No terminator
    // is written; the length is in name_length16.
    if (name_of_file16 == nullptr || capacity < name_length) {
        std::free(name_of_file16);
        capacity = name_length + 10;
        name_of_file16 = static_cast<UTF16_code*>(std::malloc(sizeof(UTF16_code) * static_cast<size_t>(capacity)));
        if (name_of_file16 == nullptr) _tt_abort("out of memory making a file name");
    }
    const auto* s = reinterpret_cast<const unsigned char*>(name_of_file);
    const unsigned char* end = s + name_length;
    UTF16_code* t = name_of_file16;
    while (s < end) {
        uint32_t c = *s++;
        int extra = c < 0xC0 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (c >= 0xF8) extra = 0;
        for (int k = 0; k < extra && s < end && *s != 0; ++k) c = (c << 6) + *s++;
        // If the name ends inside a sequence, the value is smaller than the offset and the
        // unsigned subtraction wraps, so the next test turns it into U+FFFD. A lone C3 at the end
        // does this.
        if (extra > 0) c -= utf8_offsets[extra];
        if (c > 0x10FFFF) c = replacement_char;
        if (c >= 0x10000) {
            c -= 0x10000;
            *t++ = static_cast<UTF16_code>(0xD800 + (c >> 10));
            *t++ = static_cast<UTF16_code>(0xDC00 + (c & 0x3FF));
        } else {
            *t++ = static_cast<UTF16_code>(c);
        }
    }
    name_length16 = static_cast<int32_t>(t - name_of_file16);
}

void open_or_close_in() {
    // Saved first, because scanning the stream number can change cur_chr. Zero means close,
    // anything else open.
    int32_t c = cur_chr;
    scan_four_bit_int();
    int32_t n = cur_val;
    // State 2 is closed and 1 is newly opened. A stream in use is closed even when a new file is
    // wanted, so if that file cannot be opened the stream is left closed.
    if (read_open[n] != 2) {
        u_close(read_file[n]);
        read_file[n] = nullptr;
        read_open[n] = 2;
    }
    if (c == 0) return;
    scan_optional_equals();
    scan_file_name();
    pack_file_name(cur_name, cur_area, cur_ext);
    if (u_open_in(&read_file[n], static_cast<file_kind>(qv::file_kinds::kTex), "rb", int_par(xetex_default_input_mode_code),
                  int_par(xetex_default_input_encoding_code))) {
        // name_of_file now holds the name that was opened; it is fed unit by unit through the file
        // name scanner again.
        make_utf16_name();
        name_in_progress = true;
        begin_name();
        stop_at_space = false;
        int32_t k = 0;
        while (k < name_length16 && more_name(name_of_file16[k])) ++k;
        stop_at_space = true;
        end_name();
        name_in_progress = false;
        read_open[n] = 1;
    }
}

void bad_utf8_warning() {
    diagnostic_handle d = diagnostic_begin_capture_warning_here();
    begin_diagnostic();
    print_nl_cstr("Invalid UTF-8 byte or sequence");
    if (cur_input.name == name_terminal) {
        print_cstr(" in terminal input");
    } else {
        print_cstr(" at line ");
        print_int(line);
    }
    print_cstr(" replaced by U+FFFD.");
    capture_to_diagnostic(nullptr);
    (void)d;
    end_diagnostic(false);
}

int32_t get_input_normalization_state() {
    // Until eqtb is allocated there is no parameter to read, so lines are read without
    // normalisation.
    if (eqtb == nullptr) return 0;
    return int_par(xetex_input_normalization_code);
}

}  // namespace qx
