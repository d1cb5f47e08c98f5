// Writing the driver's messages.
#include "editor_messages.h"

#include <cmath>
#include <cstring>

#include "qvcommon/utf8.h"

namespace {

// These settings are shared by each message function below and are read again for each piece of a
// message, so changing one between begin() and end() would mix spellings or streams within a line.
// Only the value 1 selects JSON; any other number gives s-expressions.
int protocol = 0;
bool line_output = false;
// Null stands for standard output, resolved at each write by out(), so passing null to
// editor_set_output() restores the default.
FILE* output = nullptr;

FILE* out() { return output ? output : stdout; }
bool json() { return protocol == 1; }

// One message: begin(name), then fields, then end().
void begin(const char* name) {
    if (json())
        std::fprintf(out(), "[\"%s\"", name);
    else
        std::fprintf(out(), "(%s", name);
}
// Each field writes its own leading separator, because begin() stops right after the name. A
// message without fields therefore closes directly, as `(flush)` or `["flush"]`.
void sep() { std::fputs(json() ? ", " : " ", out()); }
void end() { std::fputs(json() ? "]\n" : ")\n", out()); }

void field_int(long long v) {
    sep();
    std::fprintf(out(), "%lld", v);
}
void field_unsigned(unsigned long long v) {
    sep();
    std::fprintf(out(), "%llu", v);
}
// Keeps six significant digits, so 1234.5678 goes out as 1234.57.
void field_g(double v) {
    sep();
    std::fprintf(out(), "%g", v);
}
// The length is counted in bytes and nothing looks for a terminator, so the text may hold zero
// bytes. With length 0 the pointer is not read, which lets field_cstring() pass null and still
// write `""`, keeping later fields in position.
void field_string(const char* text, long length) {
    sep();
    std::fputc('"', out());
    if (json())
        output_json_string(out(), text, length);
    else
        output_sexp_string(out(), text, length);
    std::fputc('"', out());
}
void field_cstring(const char* text) { field_string(text, text ? static_cast<long>(std::strlen(text)) : 0); }
// Bare symbol in s-expressions, plain string in JSON.
void field_word(const char* word) {
    sep();
    // The word goes out without escaping, so it must hold no quotes or backslashes, and no blanks
    // or brackets that would split a bare symbol.
    std::fprintf(out(), json() ? "\"%s\"" : "%s", word);
}
// Quoted but not escaped (reasons are fixed words of our own).
void field_quoted(const char* text) {
    sep();
    std::fprintf(out(), "\"%s\"", text ? text : "");
}
// Written as a bare number in both spellings; pt_text() guarantees finite decimal text without an
// exponent.
void field_pt(double v) {
    sep();
    std::fputs(pt_text(v).c_str(), out());
}

const char* stream_word(editor_stream s) { return s == EDITOR_STREAM_LOG ? "log" : "out"; }

// Writes the text's bytes from s[i], a byte of 128-255, and returns how many it took. A
// valid UTF-8 sequence is written whole. Anything else is one `?`, so every line stays
// UTF-8 whatever the document printed: a lead byte goes with the bytes its kind claims
// (to the end of the text at most), whether they are missing, not continuation bytes, or
// spell a surrogate, an overlong form or a value past 0x10FFFF; a stray continuation
// byte or 0xF8-0xFF goes alone.
long output_non_ascii(FILE* f, const unsigned char* s, long i, long length) {
    size_t whole = qvcommon::utf8_sequence_length(s + i, static_cast<size_t>(length - i));
    if (whole > 0) {
        std::fwrite(s + i, 1, whole, f);
        return static_cast<long>(whole);
    }
    unsigned char c = s[i];
    // Judges by the lead byte alone. With E2 82 at the end of the text, the claim is 3 but only 2
    // bytes are left, so one `?` stands for both and 2 is returned.
    long claimed = (c >= 0xC0 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF7) ? 4 : 1;
    std::fputc('?', f);
    // Capping at the bytes left keeps the caller's index from passing the end; the result is at
    // least 1, so the caller's loop always advances.
    return claimed < length - i ? claimed : length - i;
}

}  // namespace

void editor_set_protocol(int p) { protocol = p; }
int editor_protocol() { return protocol; }
void editor_set_line_output(int on) { line_output = on != 0; }
bool editor_line_output() { return line_output; }
// The stream is borrowed: it is stored here but not closed.
void editor_set_output(FILE* f) { output = f; }
FILE* editor_output() { return out(); }

// Line feeds and carriage returns must be escaped, since a raw one would break the rule of one
// message per line. Control bytes other than tab, line feed and carriage return pass through
// unchanged, unlike in the JSON form.
void output_sexp_string(FILE* f, const char* text, long length) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    for (long i = 0; i < length; i++) {
        unsigned char c = s[i];
        if (c >= 128) {
            i += output_non_ascii(f, s, i, length) - 1;  // the loop steps past the last byte it took
            continue;
        }
        switch (c) {
        case '"':
            std::fputs("\\\"", f);
            break;
        case '\\':
            std::fputs("\\\\", f);
            break;
        case '\t':
            std::fputs("\\t", f);
            break;
        case '\n':
            std::fputs("\\n", f);
            break;
        case '\r':
            std::fputs("\\r", f);
            break;
        default:
            std::fputc(c, f);
        }
    }
}

void output_json_string(FILE* f, const char* text, long length) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    // The loop header has no increment: each branch advances by what it consumed, one byte for
    // ASCII or the whole count from output_non_ascii().
    for (long i = 0; i < length;) {
        unsigned char c = s[i];
        if (c < 32) {
            switch (c) {
            case '\b': std::fputs("\\b", f); break;
            case '\t': std::fputs("\\t", f); break;
            case '\n': std::fputs("\\n", f); break;
            case '\f': std::fputs("\\f", f); break;
            case '\r': std::fputs("\\r", f); break;
            default: std::fprintf(f, "\\u%04X", c);
            }
            i++;
        } else if (c == '"' || c == '/' || c == '\\') {
            std::fputc('\\', f);
            std::fputc(c, f);
            i++;
        } else if (c < 128) {
            std::fputc(c, f);
            i++;
        } else {
            i += output_non_ascii(f, s, i, length);
        }
    }
}

std::string pt_text(double value) {
    // Besides replacing infinities and NaN, the bound keeps the text short: at most a sign, 13
    // digits, a point and 3 decimals, well within the buffer.
    if (!std::isfinite(value) || std::fabs(value) > 1e12) value = 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    size_t n = std::strlen(buf);
    // Zeros are trimmed only behind a decimal point: 841.890 becomes 841.89, and 612.000 loses its
    // zeros and then its point, giving 612.
    if (std::strchr(buf, '.')) {
        while (n > 0 && buf[n - 1] == '0') n--;
        if (n > 0 && buf[n - 1] == '.') n--;
    }
    std::string s(buf, n);
    // A tiny negative value such as -0.0001 rounds to -0.000 and is trimmed to -0; the sign is
    // dropped so that zero has one spelling.
    if (s == "-0") s = "0";
    return s;
}

void editor_append(editor_stream stream, uint64_t offset, const unsigned char* bytes, size_t n,
                   std::string_view line_before) {
    const char* text = reinterpret_cast<const char*>(bytes);
    if (!line_output) {
        begin("append");
        field_word(stream_word(stream));
        field_unsigned(offset);
        field_string(text, static_cast<long>(n));
        end();
        return;
    }
    // The test on n avoids searching an empty buffer, whose pointer may be null.
    const void* lf = n ? std::memchr(bytes, '\n', n) : nullptr;
    if (!lf) return;  // the incomplete line waits for its end
    begin("append-lines");
    field_word(stream_word(stream));
    size_t at = static_cast<size_t>(static_cast<const unsigned char*>(lf) - bytes);
    // Joined before escaping, so a UTF-8 character split between line_before and the new bytes
    // comes out whole instead of as question marks.
    std::string first(line_before);
    first.append(text, at);
    field_string(first.data(), static_cast<long>(first.size()));
    // With line_before "ab" and bytes "c\nde\nfg", the strings are "abc" and "\nde". The last line
    // feed and the "fg" after it are not written; the caller has to hand "fg" back as line_before
    // once more bytes come.
    for (;;) {
        size_t from = at;  // the next string starts with this line feed
        const void* next = at + 1 < n ? std::memchr(bytes + at + 1, '\n', n - at - 1) : nullptr;
        if (!next) break;
        at = static_cast<size_t>(static_cast<const unsigned char*>(next) - bytes);
        field_string(text + from, static_cast<long>(at - from));
    }
    end();
}

void editor_truncate(editor_stream stream, uint64_t kept, uint64_t lines) {
    // The count has to match the unit of the append messages in use: line feeds for append-lines,
    // bytes for append.
    begin(line_output ? "truncate-lines" : "truncate");
    field_word(stream_word(stream));
    field_unsigned(line_output ? lines : kept);
    end();
}

void editor_dumped(bool is_xdv, bool ok, size_t size) {
    begin(is_xdv ? "xdv-dumped" : "file-dumped");
    field_int(ok ? 1 : 0);
    field_unsigned(size);
    end();
}

void editor_flush() {
    begin("flush");
    end();
}

void editor_synctex(int request_id, const char* document_dir, const char* path, int line, int column) {
    begin("synctex");
    // A negative id means the request carried none. The field is then left out, so the path comes
    // first and the message has three fields instead of four.
    if (request_id >= 0) field_int(request_id);
    // A relative path is put under document_dir: "/a" and "b.tex" give "/a/b.tex". An absolute
    // path is used as it is. The path must not be null, as its first byte is read unchecked.
    std::string full = path[0] == '/' ? std::string(path) : std::string(document_dir) + "/" + path;
    field_string(full.data(), static_cast<long>(full.size()));
    field_int(line);
    field_int(column);
    end();
}

void editor_synctex_miss(int request_id) {
    // Without an id there is nothing to match the answer to, so no message is written.
    if (request_id < 0) return;
    begin("synctex-miss");
    field_int(request_id);
    end();
}

void editor_synctex_target(int page, float x, float y) {
    begin("synctex-target");
    field_int(page);
    field_g(x);
    field_g(y);
    end();
}

void editor_notify_file_opened(int tag, const char* path) {
    if (!path || !*path) return;
    begin("input-file");
    field_int(tag);
    field_cstring(path);
    end();
}

void editor_notify_lookup(const char* kind, const char* outcome, const char* path) {
    begin("lookup-file");
    field_word(kind);
    field_word(outcome);
    field_cstring(path);
    end();
}

void editor_typeset_started(int generation, int pages) {
    begin("typeset-started");
    field_int(generation);
    field_int(pages);
    end();
}

void editor_typeset_progress(int generation, int pages) {
    begin("typeset-progress");
    field_int(generation);
    field_int(pages);
    end();
}

void editor_typeset_done(int generation, int pages, const char* status, const char* detail) {
    begin("typeset-done");
    field_int(generation);
    field_int(pages);
    // A null status is reported as "ok", while a null detail drops its field altogether.
    field_word(status ? status : "ok");
    if (detail) field_cstring(detail);
    end();
}

void editor_changes_seen(int generation, unsigned long long sequence) {
    begin("changes-seen");
    field_int(generation);
    field_unsigned(sequence);
    end();
}

void editor_window_done(int generation, int pages, int first, int last) {
    begin("window-done");
    field_int(generation);
    field_int(pages);
    field_int(first);
    field_int(last);
    end();
}

void editor_engine_group(long long group) {
    // In s-expression mode this call writes nothing at all.
    if (!json()) return;
    begin("engine-group");
    field_int(group);
    end();
}

void editor_pk_ready(int generation) {
    begin("pk-ready");
    field_int(generation);
    end();
}

void editor_figure_conversion(int generation, unsigned ms) {
    begin("figure-conversion");
    field_int(generation);
    field_unsigned(ms);
    end();
}

void editor_render_miss(int page, int generation, int pages) {
    begin("render-miss");
    field_int(page);
    field_int(generation);
    field_int(pages);
    end();
}

void editor_page_no_room(int page, int generation, const char* error) {
    begin("page-no-room");
    field_int(page);
    field_int(generation);
    field_cstring(error);
    end();
}

void editor_page_dirty(int page, int generation) {
    begin("page-dirty");
    field_int(page);
    field_int(generation);
    end();
}

void editor_first_changed(int generation, int page) {
    begin("first-changed");
    field_int(generation);
    field_int(page);
    end();
}

void editor_figure_dropped(int generation, int page, const char* figure, const char* reason) {
    begin("figure-dropped");
    field_int(generation);
    field_int(page);
    field_cstring(figure);
    // The reason is written unescaped, unlike the figure name, so pass only fixed words without
    // quotes or backslashes.
    field_quoted(reason);
    end();
}

void editor_font_dropped(int generation, int page, const char* font, const char* reason) {
    begin("font-dropped");
    field_int(generation);
    field_int(page);
    field_cstring(font);
    field_quoted(reason);
    end();
}

void editor_page_raster(int page, int generation, const char* path, float width_pt, float height_pt, double dpi,
                        int width_px, int height_px, const char* note) {
    begin("page-raster");
    field_int(page);
    field_int(generation);
    field_cstring(path);
    field_pt(width_pt);
    field_pt(height_pt);
    // %g would spell an infinity or NaN as a word, which is not a JSON number, so 0 is sent
    // instead.
    field_g(std::isfinite(dpi) ? dpi : 0.0);
    field_int(width_px);
    field_int(height_px);
    if (note) field_cstring(note);
    end();
}

void editor_page_pdf(int page, int generation, const char* path, float width_pt, float height_pt, long size,
                     double image_cap_dpi, int flattened) {
    begin("page-pdf");
    field_int(page);
    field_int(generation);
    field_cstring(path);
    field_pt(width_pt);
    field_pt(height_pt);
    field_int(size);
    // Optional fields are told apart by position, so the cap is written as 0 when only `flattened`
    // is present. After the size, a cap of 0 with 2 flattened gives `0 2`; a cap of 150 with none
    // gives `150`; neither adds nothing.
    if (image_cap_dpi > 0 || flattened > 0) field_g(image_cap_dpi > 0 ? image_cap_dpi : 0.0);
    if (flattened > 0) field_int(flattened);
    end();
}
