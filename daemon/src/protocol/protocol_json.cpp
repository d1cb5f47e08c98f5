/*
 * A recursive-descent reader walks the text once with a single byte cursor and builds the nlohmann
 * value as it goes. Reader::value looks at the next byte and hands over to the matching method,
 * and arrays and objects call back into it with a growing depth. The first fault is thrown as a
 * Stop holding only a fixed text and a byte index, which unwinds the whole recursion.
 * read_json_strict catches it and lets the same Reader turn the index into a line and column, so
 * line counting is paid for only on failure.
 */
#include "protocol_json.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "qvcommon/utf8.h"
#include "text.h"

namespace vornd::protocol {

std::string JsonFault::describe() const {
    return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

using nlohmann::json;

// The place where the input ends picks the text. After a comma, after a lone minus sign or inside
// a literal such as `tru` it is kEofValue, even within a list or an object.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";

// Thrown inside the reader only; never leaves read_json_strict.
struct Stop {
    // Points at a string literal or one of the constants above, so it needs no owner while the
    // exception travels; locate copies it.
    const char* what;
    std::size_t at;  // byte index of the fault; the text's size for the end of input
};

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    json document() {
        json v = value(0);
        skip_ws();
        if (i_ < s_.size()) fail("trailing characters", i_);
        return v;
    }

    JsonFault locate(const Stop& st) const {
        JsonFault f;
        f.what = st.what;
        std::size_t at = st.at;
        if (at >= s_.size()) {
            // At the end of input the fault sits on the last byte read.
            if (s_.empty()) {
                f.line = 1;
                f.column = 0;
                return f;
            }
            at = s_.size() - 1;
        }
        std::size_t line = 1, line_start = 0;
        for (std::size_t k = 0; k < at; ++k)
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        f.line = line;
        f.column = at - line_start + 1;
        return f;
    }

private:
    // Being noreturn lets value end without a return and lets hex4 leave its digit unset on the
    // failing branch.
    [[noreturn]] static void fail(const char* what, std::size_t at) { throw Stop{what, at}; }
    bool eof() const { return i_ >= s_.size(); }
    // Reads without a bounds check, so callers test eof() first. The cast keeps bytes from 0x80 up
    // positive, otherwise they would pass for control characters in string().
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // `depth` is the number of arrays and objects already open around this value.
    json value(int depth) {
        skip_ws();
        if (eof()) fail(kEofValue, i_);
        switch (peek()) {
            case '{':
                // Tested before recursing, which bounds the stack a hostile nesting could use:
                // with 126 open the 127th passes, and the next one fails at its own bracket.
                if (depth + 1 > kMaxJsonDepth) fail("recursion limit exceeded", i_);
                ++i_;
                return object(depth + 1);
            case '[':
                if (depth + 1 > kMaxJsonDepth) fail("recursion limit exceeded", i_);
                ++i_;
                return array(depth + 1);
            case '"':
                ++i_;
                return string();
            case 't':
                literal("true");
                return true;
            case 'f':
                literal("false");
                return false;
            case 'n':
                literal("null");
                return nullptr;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                fail("expected value", i_);
        }
    }

    // Checks the letters of the word and nothing behind them. `truex` reads as true, and the `x`
    // is then refused by whoever called value, at top level as trailing characters at column 5.
    void literal(std::string_view word) {
        ++i_;  // the first letter selected the word
        for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
            if (eof()) fail(kEofValue, i_);
            if (s_[i_] != word[k]) fail("expected ident", i_);
        }
    }

    json object(int depth) {
        json obj = json::object();
        skip_ws();
        if (eof()) fail(kEofObject, i_);
        if (peek() == '}') {
            ++i_;
            return obj;
        }
        // Each round starts with i_ on a byte that exists and is not white space; the checks above
        // ensure it for the first key and another() for the later ones.
        for (;;) {
            if (peek() != '"') fail("key must be a string", i_);
            ++i_;
            std::string key = string();
            skip_ws();
            if (eof()) fail(kEofObject, i_);
            if (peek() != ':') fail("expected `:`", i_);
            ++i_;
            obj[std::move(key)] = value(depth);
            if (!another('}', kEofObject, "expected `,` or `}`")) return obj;
        }
    }

    json array(int depth) {
        json arr = json::array();
        skip_ws();
        if (eof()) fail(kEofList, i_);
        if (peek() == ']') {
            ++i_;
            return arr;
        }
        for (;;) {
            arr.push_back(value(depth));
            if (!another(']', kEofList, "expected `,` or `]`")) return arr;
        }
    }

    // After a member or element: false at the closing bracket (consumed), true after a
    // comma that another one follows.
    bool another(char close, const char* eof_inside, const char* expected_separator) {
        skip_ws();
        if (eof()) fail(eof_inside, i_);
        if (peek() == static_cast<unsigned char>(close)) {
            ++i_;
            return false;
        }
        if (peek() != ',') fail(expected_separator, i_);
        ++i_;
        skip_ws();
        if (eof()) fail(kEofValue, i_);
        // Caught here because value() would report the same bracket as a missing value, and
        // object() as a bad key.
        if (peek() == static_cast<unsigned char>(close)) fail("trailing comma", i_);
        return true;
    }

    // Reads exactly four digits of either case, leaving i_ after them; a wrong digit is reported
    // at its own position.
    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            if (eof()) fail(kEofString, i_);
            char c = s_[i_];
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else fail("invalid escape", i_);
            v = v * 16 + d;
        }
        return v;
    }

    // After the opening quote; leaves i_ after the closing one.
    std::string string() {
        std::string out;
        for (;;) {
            if (eof()) fail(kEofString, i_);
            unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
            if (c == '\\') {
                ++i_;
                if (eof()) fail(kEofString, i_);
                // The escape letter is consumed before it is judged, hence the `i_ - 1` in the
                // default case.
                char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        std::size_t start = i_;
                        std::uint32_t cp = hex4();
                        // A low half with no high half before it is reported at its first hex
                        // digit, not at the backslash.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point", start);
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (eof()) fail(kEofString, i_);
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                fail("unexpected end of hex escape", i_);
                            i_ += 2;
                            std::size_t low_at = i_;
                            std::uint32_t low = hex4();
                            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", low_at);
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        qvcommon::append_utf8(out, cp);
                        break;
                    }
                    default:
                        fail("invalid escape", i_ - 1);
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            // Unescaped non-ASCII text is copied byte for byte, a whole sequence at a time; a
            // length of zero marks bytes that form no sequence.
            std::size_t n = text::utf8_sequence_length(s_, i_);
            if (n == 0) fail("invalid unicode code point", i_);
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }

    // The grammar is checked by hand before converting, because std::from_chars alone would take
    // forms JSON forbids, such as `01` or `1.`.
    json number() {
        const std::size_t start = i_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++i_;
            if (eof()) fail(kEofValue, i_);
        }
        auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
        if (!digit()) fail("invalid number", i_);
        if (peek() == '0') {
            ++i_;
            if (digit()) fail("invalid number", i_);
        } else {
            while (digit()) ++i_;
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (!digit()) fail("invalid number", i_);
            while (digit()) ++i_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (!digit()) fail("invalid number", i_);
            while (digit()) ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        // Integers are tried in 64 bits first and fall through to the double below when they do
        // not fit: 18446744073709551615 stays unsigned, 18446744073709551616 becomes a float.
        if (!is_float) {
            if (negative) {
                std::int64_t v;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) return v;
            } else {
                std::uint64_t v;
                auto r = std::from_chars(first, last, v);
                if (r.ec == std::errc() && r.ptr == last) return v;
            }
        }
        // A double; underflow reads as zero, a value too large for a double is refused.
        double d = 0;
        auto r = std::from_chars(first, last, d);
        // from_chars reports overflow and underflow alike and leaves d unset, so strtod_l tells
        // them apart: 1e-400 comes back as zero, 1e400 as infinity, which the check below refuses.
        // The copy supplies the terminating NUL the view lacks, and the fixed C locale keeps the
        // decimal point independent of the process locale.
        if (r.ec == std::errc::result_out_of_range) {
            static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
            std::string copy(first, last);
            d = strtod_l(copy.c_str(), nullptr, c_locale);
        } else if (r.ec != std::errc()) {
            fail("invalid number", start);
        }
        if (!std::isfinite(d)) fail("number out of range", i_ - 1);
        return d;
    }

    // Borrowed, so the text has to outlive the Reader, including the call to locate after a fault.
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Only Stop is turned into a fault; an allocation failure leaves as its own exception.
std::variant<nlohmann::json, JsonFault> read_json_strict(std::string_view text) {
    Reader r(text);
    try {
        return r.document();
    } catch (const Stop& st) {
        return r.locate(st);
    }
}

}  // namespace vornd::protocol
