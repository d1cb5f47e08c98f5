// SyncTeX records as this system's engine writes them and the driver (and any
// other reader) parses them: SyncTeX version 1, uncompressed, one record per
// line, every line ending in a line feed. Plain data and inline helpers only.
//
// Conventions:
//   - coordinates are scaled points with the one-inch origin already added
//     (h = cur_h + ORIGIN_OFFSET, v = cur_v + ORIGIN_OFFSET), so the header says
//     "X Offset:0" and "Y Offset:0" and (0,0) is the page's top left corner;
//   - every number is a decimal signed 32-bit integer, a leading '-' allowed;
//   - under the driver the engine also writes "/" tag when it stops reading an
//     input file (INPUT_END), so a reader knows which files are complete.
//
// Record shapes (the first byte of the line names the record):
//   "Input:" tag ":" path        an input file and its tag
//   "/" tag                      that input has been read completely
//   "{" n  /  "}" n              a page starts / ends
//   "[" or "(" LINK ":" POINT ":" SIZE      a vertical / horizontal box opens
//   "]" or ")"                              it closes
//   "v" or "h" LINK ":" POINT ":" SIZE      an empty vertical / horizontal box
//   "r" LINK ":" POINT ":" SIZE             a rule
//   "k" LINK ":" POINT ":" width            a kern
//   "g", "$", "x" LINK ":" POINT            glue, math, current position
// with LINK = tag "," line ["," column], POINT = h "," v and
// SIZE = width "," height "," depth. Anything else (header lines, check points
// "!", the postamble) carries no position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsynctex {

// One inch in scaled points: what the engine adds to TeX's cur_h and cur_v.
constexpr int32_t ORIGIN_OFFSET = 4736287;

// Formats of the records the engine writes (printf style, %i is a 32-bit int).
constexpr const char* FMT_VERSION = "SyncTeX Version:%i\n";
constexpr const char* FMT_INPUT = "Input:%i:%s\n";
constexpr const char* FMT_INPUT_END = "/%i\n";
constexpr const char* FMT_HEADER = "Output:pdf\nMagnification:%i\nUnit:%i\nX Offset:0\nY Offset:0\n";
constexpr const char* FMT_CONTENT = "Content:\n";
constexpr const char* FMT_CHECK = "!%i\n";
constexpr const char* FMT_SHEET = "{%i\n";
constexpr const char* FMT_TEEHS = "}%i\n";
constexpr const char* FMT_VLIST = "[%i,%i:%i,%i:%i,%i,%i\n";
constexpr const char* FMT_TSILV = "]\n";
constexpr const char* FMT_HLIST = "(%i,%i:%i,%i:%i,%i,%i\n";
constexpr const char* FMT_TSILH = ")\n";
constexpr const char* FMT_VOID_VLIST = "v%i,%i:%i,%i:%i,%i,%i\n";
constexpr const char* FMT_VOID_HLIST = "h%i,%i:%i,%i:%i,%i,%i\n";
constexpr const char* FMT_MATH = "$%i,%i:%i,%i\n";
constexpr const char* FMT_KERN = "k%i,%i:%i,%i:%i\n";
constexpr const char* FMT_GLUE = "g%i,%i:%i,%i\n";
constexpr const char* FMT_RULE = "r%i,%i:%i,%i:%i,%i,%i\n";
constexpr const char* FMT_CURRENT = "x%i,%i:%i,%i\n";
constexpr const char* FMT_POSTAMBLE = "Postamble:\n";
constexpr const char* FMT_COUNT = "Count:%i\n";
constexpr const char* FMT_POST_SCRIPTUM = "Post scriptum:\n";

// Kinds of the records that carry a position, as the searches order them.
enum record_kind : int32_t {
    KIND_VBOX_OPEN = 0,   // '['
    KIND_HBOX_OPEN = 1,   // '('
    KIND_VBOX_CLOSE = 2,  // ']'
    KIND_HBOX_CLOSE = 3,  // ')'
    KIND_CURRENT = 4,     // 'x'
    KIND_KERN = 5,        // 'k'
    KIND_GLUE = 6,        // 'g'
    KIND_MATH = 7,        // '$'
    KIND_OTHER = 8,       // everything else (void boxes and rules keep their fields, see `type`)
};

// One parsed line. Absent numbers are 0, an absent column is -1.
struct record {
    record_kind kind = KIND_OTHER;
    char type = 0;  // the line's first byte
    int32_t tag = 0, line = 0, column = -1;
    int32_t h = 0, v = 0, width = 0, height = 0, depth = 0;
};

constexpr record_kind kind_of(char first) {
    switch (first) {
    case '[': return KIND_VBOX_OPEN;
    case '(': return KIND_HBOX_OPEN;
    case ']': return KIND_VBOX_CLOSE;
    case ')': return KIND_HBOX_CLOSE;
    case 'x': return KIND_CURRENT;
    case 'k': return KIND_KERN;
    case 'g': return KIND_GLUE;
    case '$': return KIND_MATH;
    default: return KIND_OTHER;
    }
}

// Reads a decimal integer with an optional '-' at p, advancing p. False when
// there are no digits or the value leaves 32 bits.
inline bool read_int(const char*& p, const char* end, int32_t& out) {
    const char* q = p;
    bool negative = q < end && *q == '-';
    if (negative) q++;
    if (q == end || *q < '0' || *q > '9') return false;
    int64_t value = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        value = value * 10 + (*q - '0');
        if (value > int64_t{INT32_MAX} + 1) return false;
        q++;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    out = static_cast<int32_t>(value);
    p = q;
    return true;
}

inline bool read_char(const char*& p, const char* end, char c) {
    if (p == end || *p != c) return false;
    p++;
    return true;
}

// tag "," line ["," column]
inline bool parse_link(const char*& p, const char* end, record& r) {
    if (!read_int(p, end, r.tag) || !read_char(p, end, ',') || !read_int(p, end, r.line)) return false;
    r.column = -1;
    if (p < end && *p == ',') {
        p++;
        if (!read_int(p, end, r.column)) return false;
    }
    return true;
}

// h "," v
inline bool parse_point(const char*& p, const char* end, record& r) {
    return read_int(p, end, r.h) && read_char(p, end, ',') && read_int(p, end, r.v);
}

// width "," height "," depth
inline bool parse_size(const char*& p, const char* end, record& r) {
    return read_int(p, end, r.width) && read_char(p, end, ',') && read_int(p, end, r.height) &&
           read_char(p, end, ',') && read_int(p, end, r.depth);
}

// Parses the line [begin, end) (without its line feed). False when a record
// that carries a position is malformed; `out` then holds an "other" record.
// Lines of other kinds always parse (as KIND_OTHER, no fields).
inline bool parse_record(const char* begin, const char* end, record& out) {
    out = record{};
    if (begin == end) return true;
    char first = *begin;
    record r;
    r.type = first;
    r.kind = kind_of(first);
    const char* p = begin + 1;
    bool ok = true;
    switch (first) {
    case '[':
    case '(':
    case 'v':
    case 'h':
    case 'r':
        ok = parse_link(p, end, r) && read_char(p, end, ':') && parse_point(p, end, r) && read_char(p, end, ':') &&
             parse_size(p, end, r);
        break;
    case 'k':
        ok = parse_link(p, end, r) && read_char(p, end, ':') && parse_point(p, end, r) && read_char(p, end, ':') &&
             read_int(p, end, r.width);
        break;
    case 'g':
    case '$':
    case 'x':
        ok = parse_link(p, end, r) && read_char(p, end, ':') && parse_point(p, end, r);
        break;
    case ']':
    case ')':
        break;
    default:
        out.type = first;
        return true;
    }
    if (!ok || p != end) {
        out.type = first;
        return false;
    }
    out = r;
    return true;
}

}  // namespace qvsynctex
