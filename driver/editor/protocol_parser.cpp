// The s-expression and JSON command-stream parsers.
#include "protocol_parser.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// S-expression states.
enum : int32_t {
    S_BETWEEN = 0,
    S_SYMBOL = 1,
    S_INT_POS = 2,
    S_INT_NEG = 3,
    S_FRAC_POS = 4,
    S_FRAC_NEG = 5,
    S_STRING = 6,
    S_ESCAPE = 7,
    S_OCTAL1 = 8,
    S_OCTAL2 = 9,
};

// JSON states.
enum : int32_t {
    J_VALUE = 0,
    J_STRING = 1,
    J_ESCAPE = 2,
    J_HEX1 = 3,  // 3..6: expecting the first..fourth hex digit of \u
    J_KEY_OR_CLOSE = 7,
    J_AFTER_VALUE = 8,
    J_COLON = 9,
    J_NUM_START = 10,
    J_NUM_INT = 11,
    J_NUM_END = 12,
    J_EXP_SIGN = 13,
    J_EXP_DIGITS = 14,
    J_NUM_FRAC = 15,
    J_WORD = 16,  // 16..25: inside null / true / false
};

const prot_parser initial_sexp_parser = {};
const prot_parser initial_json_parser = {};

// Formats an offending byte for a message: printable ASCII as itself, other
// bytes as \xNN so that control bytes never reach the terminal.
const char* show_byte(unsigned char c, char (&buf)[8]) {
    if (c >= 0x20 && c < 0x7F)
        std::snprintf(buf, sizeof buf, "%c", c);
    else
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
    return buf;
}

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_symbol_start(unsigned char c) { return is_letter(c) || (c && std::strchr("!$%&*/:<=>?^_", c)); }
bool is_symbol_char(unsigned char c) {
    return is_letter(c) || is_digit(c) || (c && std::strchr("!$%&*+-/:<=>?^_", c));
}

void number_begin(prot_parser* p, bool negative) {
    p->negative = negative;
    p->number_len = 0;
}

// Past PROT_NUMBER_MAX the text is no longer kept; the whole value is refused once it
// ends (prot_parse).
void number_add(qvl_ctx*, prot_parser* p, char c, const char*) {
    if (p->number_len >= PROT_NUMBER_MAX) {
        p->number_overflow = 1;
        return;
    }
    p->number[p->number_len++] = c;
}

// The value of the number text read so far, exactly as a double would hold it.
// A sign with no digits is 0; a text too large for a double is infinite.
double number_value(const prot_parser* p) {
    double v = 0;
    if (p->number_len > 0) {
        auto r = std::from_chars(p->number, p->number + p->number_len, v);
        if (r.ec == std::errc::result_out_of_range) {
            // Decide between overflow and underflow by the exponent's sign.
            const char* e = static_cast<const char*>(std::memchr(p->number, 'e', p->number_len));
            if (!e) e = static_cast<const char*>(std::memchr(p->number, 'E', p->number_len));
            v = (e && e[1] == '-') ? 0.0 : HUGE_VAL;
        } else if (r.ec != std::errc()) {
            v = 0;
        }
    }
    return p->negative ? -v : v;
}

void number_push(qvl_ctx* ctx, prot_parser* p, vstack* vs) { vstack_push_number(ctx, vs, number_value(p)); }

void append_utf8(qvl_ctx* ctx, vstack* vs, uint32_t u) {
    unsigned char b[3];
    size_t n;
    if (u < 0x80) {
        b[0] = static_cast<unsigned char>(u);
        n = 1;
    } else if (u < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        n = 2;
    } else {
        b[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        n = 3;
    }
    vstack_push_chars(ctx, vs, b, n);
}

// Containers are counted so that recovery knows how much of a broken value is left.
void open_container(qvl_ctx* ctx, prot_parser* p, vstack* vs, bool dict) {
    if (dict)
        vstack_begin_dict(ctx, vs);
    else
        vstack_begin_array(ctx, vs);
    p->depth++;
}

void close_container(qvl_ctx* ctx, prot_parser* p, vstack* vs, bool dict) {
    if (dict)
        vstack_end_dict(ctx, vs);
    else
        vstack_end_array(ctx, vs);
    p->depth--;
}

// Skips the rest of a broken value from `s`: its strings (with their escapes) and
// brackets are followed until the value's last bracket closes or a line feed comes,
// whichever is first: the next line is never taken for the rest of a cut-off command.
// Returns the position after it, or `end` when the chunk ran out first (the skip goes
// on in the next).
const char* skip_broken(prot_parser* p, const char* s, const char* end) {
    const bool json = p->protocol == PROT_JSON;
    for (; s < end && p->skip != PROT_SKIP_NONE; s++) {
        const char c = *s;
        if (c == '\n') {
            p->skip = PROT_SKIP_NONE;
        } else if (p->skip == PROT_SKIP_ESCAPE) {
            p->skip = PROT_SKIP_STRING;
        } else if (p->skip == PROT_SKIP_STRING) {
            if (c == '\\')
                p->skip = PROT_SKIP_ESCAPE;
            else if (c == '"')
                p->skip = p->skip_depth > 0 ? PROT_SKIP_VALUE : PROT_SKIP_NONE;
        } else if (c == '"') {
            p->skip = PROT_SKIP_STRING;
        } else if (json ? c == '[' || c == '{' : c == '(') {
            p->skip_depth++;
        } else if ((json ? c == ']' || c == '}' : c == ')') && --p->skip_depth <= 0) {
            p->skip = PROT_SKIP_NONE;
        }
    }
    return s;
}

// Not reading a value: between top-level values.
bool idle(const prot_parser* p) { return p->depth == 0 && p->state == 0; }

// A line feed read in these states ends a number or a symbol and is then read
// again in the state that follows, where it counts.
bool reads_byte_again(const prot_parser* p) {
    if (p->protocol == PROT_JSON) return p->state >= J_NUM_START && p->state <= J_NUM_FRAC;
    return p->state >= S_SYMBOL && p->state <= S_FRAC_NEG;
}

// Notes the first line feed of the value being read (at `lf`): from there on its
// bytes are kept, to be read again should the value turn out broken.
void note_line_feed(prot_parser* p, const char* lf) {
    if (p->line_fed || idle(p) || reads_byte_again(p)) return;
    p->line_fed = 1;
    p->tail_from = lf + 1;
}

void note_line_feed_in(prot_parser* p, const char* run, const char* end) {
    if (p->line_fed || run == end) return;
    if (const void* lf = std::memchr(run, '\n', static_cast<size_t>(end - run)))
        note_line_feed(p, static_cast<const char*>(lf));
}

// The value being read has ended, or the parser is between values again.
void forget_line_feed(prot_parser* p) {
    p->line_fed = 0;
    p->tail_from = nullptr;
    if (!p->tail.empty()) std::string().swap(p->tail);
}

// Called as a string ends at top level, `last` its closing quote. No command is a bare
// string; should it have run past a line feed, it is most likely a junk line's stray
// quote that went on to the first quote of the next line, and taking it would cost the
// command on that line. So it is refused there and then, as a cut-off value is
// (prot_recover): reading starts again just after its first line feed, that quote
// included. On one line it is a value as any other.
void refuse_line_fed_string(qvl_ctx* ctx, prot_parser* p, const char* last) {
    if (!p->line_fed) return;
    p->cursor = last;
    qvl_throw(ctx, QVL_ERR_MALFORMED, "%s",
              p->protocol == PROT_JSON ? "json parser: a string outside any array runs past its line"
                                       : "sexp parser: a string outside any list runs past its line");
}

int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void prot_initialize(prot_parser* parser, int32_t protocol) {
    *parser = protocol == PROT_JSON ? initial_json_parser : initial_sexp_parser;
    parser->protocol = protocol;
}

// Bytes a recovery left to be read again stay: an error in a command read from them
// must not drop the commands after it.
void prot_reinitialize(prot_parser* parser) {
    std::string replay = std::move(parser->replay);
    const size_t replay_at = parser->replay_at;
    prot_initialize(parser, parser->protocol);
    parser->replay = std::move(replay);
    parser->replay_at = replay_at;
}

const char* prot_recover(prot_parser* p, const char* end) {
    const char* refused = p->refused_end;
    const char* at = p->cursor;
    const int32_t depth = p->depth, state = p->state;
    const bool json = p->protocol == PROT_JSON;
    // An error in bytes read again leaves the chunk untouched: it goes on from its start
    // once the rest of those bytes is read.
    const bool replaying = p->in_replay;
    const char* chunk = p->chunk_begin;
    const char* buffer_end = replaying ? p->replay.data() + p->replay.size() : end;
    const bool escape = json ? state == J_ESCAPE : state == S_ESCAPE;
    const bool string = json ? state >= J_STRING && state <= J_HEX1 + 3 : state >= S_STRING && state <= S_OCTAL2;
    std::string again;  // read before the chunk goes on
    const char* next = buffer_end;
    bool skip = false;
    if (refused) {
        next = refused;  // the refused value was read to its end
    } else if (at && p->line_fed && p->tail_from <= at) {
        // A line feed inside the broken value, before the byte that broke it: the value
        // was cut off at its line end, and what came after the line feed is read afresh,
        // the byte that broke it included.
        again = std::move(p->tail);
        again.append(p->tail_from, at);
        next = at;
    } else if (at && at < buffer_end) {
        // A stray byte between values is dropped alone; otherwise the byte that broke the
        // value is read as part of what is left of it.
        skip = depth > 0 || string;
        next = skip ? at : at + 1;
    }
    if (replaying) again.append(next, buffer_end);
    prot_reinitialize(p);
    if (skip) {
        p->skip = escape ? PROT_SKIP_ESCAPE : string ? PROT_SKIP_STRING : PROT_SKIP_VALUE;
        p->skip_depth = depth;
    }
    p->replay = std::move(again);
    p->replay_at = 0;
    if (replaying) return chunk;
    return at || refused ? next : end;
}

namespace {

// prot_parse on one buffer: the chunk, or the bytes read again before it.
const char* parse_buffer(qvl_ctx* ctx, prot_parser* p, vstack* vs, const char* begin, const char* end) {
    begin = skip_broken(p, begin, end);
    if (p->skip != PROT_SKIP_NONE) return nullptr;
    if (p->line_fed) p->tail_from = begin;
    const char* past =
        p->protocol == PROT_JSON ? json_parse(ctx, p, vs, begin, end) : sexp_parse(ctx, p, vs, begin, end);
    if (!past) {
        if (p->line_fed) p->tail.append(p->tail_from, end);
        return nullptr;
    }
    forget_line_feed(p);
    if (p->number_overflow) {
        p->number_overflow = 0;
        p->refused_end = past;
        qvl_throw(ctx, QVL_ERR_MALFORMED, "%s: number too long",
                  p->protocol == PROT_JSON ? "json parser" : "sexp parser");
    }
    return past;
}

}  // namespace

const char* prot_parse(qvl_ctx* ctx, prot_parser* parser, vstack* vs, const char* begin, const char* end) {
    parser->refused_end = nullptr;
    parser->cursor = nullptr;
    parser->chunk_begin = begin;
    if (parser->replay_at < parser->replay.size()) {
        // A value finished in them returns with the chunk not yet read.
        parser->in_replay = 1;
        const char* from = parser->replay.data() + parser->replay_at;
        const char* past = parse_buffer(ctx, parser, vs, from, parser->replay.data() + parser->replay.size());
        parser->in_replay = 0;
        if (past) {
            parser->replay_at = static_cast<size_t>(past - parser->replay.data());
            return begin;
        }
        std::string().swap(parser->replay);
        parser->replay_at = 0;
    }
    return parse_buffer(ctx, parser, vs, begin, end);
}

// ---- s-expressions ------------------------------------------------------------

const char* sexp_parse(qvl_ctx* ctx, prot_parser* p, vstack* vs, const char* begin, const char* end) {
    const char* s = begin;
    while (s < end) {
        p->cursor = s;
        unsigned char c = static_cast<unsigned char>(*s);
        if (p->line_fed && idle(p)) forget_line_feed(p);
        if (c == '\n') note_line_feed(p, s);
        switch (p->state) {
        case S_BETWEEN:
            s++;
            if (is_ws(c)) break;
            if (c == '(') {
                open_container(ctx, p, vs, false);
            } else if (c == ')') {
                close_container(ctx, p, vs, false);
                if (vstack_at_top_level(vs)) return s;
            } else if (c == '"') {
                vstack_begin_string(ctx, vs);
                p->state = S_STRING;
            } else if (c == '+' || c == '-') {
                number_begin(p, c == '-');
                p->state = c == '-' ? S_INT_NEG : S_INT_POS;
            } else if (is_digit(c)) {
                number_begin(p, false);
                number_add(ctx, p, static_cast<char>(c), "sexp parser");
                p->state = S_INT_POS;
            } else if (is_symbol_start(c)) {
                vstack_begin_name(ctx, vs);
                vstack_push_char(ctx, vs, c);
                p->state = S_SYMBOL;
            } else {
                char buf[8];
                qvl_throw(ctx, QVL_ERR_MALFORMED, "sexp parser: unexpected character %s\n", show_byte(c, buf));
            }
            break;
        case S_SYMBOL: {
            const char* run = s;
            while (s < end && is_symbol_char(static_cast<unsigned char>(*s))) s++;
            vstack_push_chars(ctx, vs, run, static_cast<size_t>(s - run));
            if (s < end) {
                vstack_end_name(ctx, vs);
                p->state = S_BETWEEN;
            }
            break;
        }
        case S_INT_POS:
        case S_INT_NEG:
            if (is_digit(c)) {
                number_add(ctx, p, static_cast<char>(c), "sexp parser");
                s++;
            } else if (c == '.') {
                number_add(ctx, p, '.', "sexp parser");
                p->state = p->state == S_INT_POS ? S_FRAC_POS : S_FRAC_NEG;
                s++;
            } else {
                number_push(ctx, p, vs);
                p->state = S_BETWEEN;
            }
            break;
        case S_FRAC_POS:
        case S_FRAC_NEG:
            if (is_digit(c)) {
                number_add(ctx, p, static_cast<char>(c), "sexp parser");
                s++;
            } else {
                number_push(ctx, p, vs);
                p->state = S_BETWEEN;
            }
            break;
        case S_STRING: {
            const char* run = s;
            while (s < end && *s != '"' && *s != '\\') s++;
            note_line_feed_in(p, run, s);
            vstack_push_chars(ctx, vs, run, static_cast<size_t>(s - run));
            if (s < end) {
                if (*s == '"') {
                    if (p->depth == 0) refuse_line_fed_string(ctx, p, s);
                    vstack_end_string(ctx, vs);
                    p->state = S_BETWEEN;
                } else {
                    p->state = S_ESCAPE;
                }
                s++;
            }
            break;
        }
        case S_ESCAPE:
            s++;
            p->state = S_STRING;
            if (c == 'n')
                vstack_push_char(ctx, vs, '\n');
            else if (c == 't')
                vstack_push_char(ctx, vs, '\t');
            else if (c == 'r')
                vstack_push_char(ctx, vs, '\r');
            else if (is_ws(c))
                ;  // an escaped blank or line end is dropped
            else if (c >= '0' && c <= '7') {
                p->octal = c - '0';
                p->state = S_OCTAL1;
            } else
                vstack_push_char(ctx, vs, c);
            break;
        case S_OCTAL1:
        case S_OCTAL2:
            if (c >= '0' && c <= '7') {
                p->octal = p->octal * 8 + (c - '0');
                s++;
                if (p->state == S_OCTAL1) {
                    p->state = S_OCTAL2;
                    break;
                }
            }
            vstack_push_char(ctx, vs, p->octal & 0xFF);
            p->state = S_STRING;
            break;
        }
    }
    return nullptr;
}

// ---- JSON -----------------------------------------------------------------------

namespace {

[[noreturn]] void json_error(qvl_ctx* ctx, unsigned char c, const char* where) {
    char buf[8];
    qvl_throw(ctx, QVL_ERR_MALFORMED, "json parser: unexpected character %s %s", show_byte(c, buf), where);
}

// After a completed value: inside a container wait for ',' or the closing
// bracket; at top level the value is complete.
bool json_value_done(prot_parser* p, const vstack* vs) {
    if (vstack_at_top_level(vs)) {
        p->state = J_VALUE;
        return true;
    }
    p->state = J_AFTER_VALUE;
    return false;
}

const char* const json_words[3] = {"null", "true", "false"};

// The literal word states are J_WORD + word index * 4 + letters matched - 1.
int word_index(int32_t state) { return (state - J_WORD) / 4; }
int word_pos(int32_t state) { return (state - J_WORD) % 4 + 1; }

bool json_close(qvl_ctx* ctx, prot_parser* p, vstack* vs, unsigned char c) {
    close_container(ctx, p, vs, c != ']');
    return json_value_done(p, vs);
}

}  // namespace

const char* json_parse(qvl_ctx* ctx, prot_parser* p, vstack* vs, const char* begin, const char* end) {
    const char* s = begin;
    while (s < end) {
        p->cursor = s;
        unsigned char c = static_cast<unsigned char>(*s);
        if (p->line_fed && idle(p)) forget_line_feed(p);
        if (c == '\n') note_line_feed(p, s);
        switch (p->state) {
        case J_VALUE:
            if (is_ws(c)) {
                s++;
            } else if (c == '"') {
                s++;
                vstack_begin_string(ctx, vs);
                p->state = J_STRING;
            } else if (c == '[') {
                s++;
                open_container(ctx, p, vs, false);
            } else if (c == '{') {
                s++;
                open_container(ctx, p, vs, true);
                p->state = J_KEY_OR_CLOSE;
            } else if (c == '+' || c == '-' || is_digit(c)) {
                p->state = J_NUM_START;
            } else if (c == 'n' || c == 't' || c == 'f') {
                s++;
                p->state = J_WORD + (c == 'n' ? 0 : c == 't' ? 4 : 8);
            } else if (c == ']' && vstack_in_array(vs)) {
                // an empty array, or a trailing comma before the bracket
                s++;
                if (json_close(ctx, p, vs, c)) return s;
            } else {
                json_error(ctx, c, "where a value was expected");
            }
            break;
        case J_STRING: {
            const char* run = s;
            while (s < end && *s != '"' && *s != '\\') s++;
            note_line_feed_in(p, run, s);
            vstack_push_chars(ctx, vs, run, static_cast<size_t>(s - run));
            if (s < end) {
                bool quote = *s == '"';
                s++;
                if (!quote) {
                    p->state = J_ESCAPE;
                } else if (vstack_in_name(vs)) {
                    vstack_end_name(ctx, vs);
                    p->state = J_COLON;
                } else {
                    if (p->depth == 0) refuse_line_fed_string(ctx, p, s - 1);
                    vstack_end_string(ctx, vs);
                    if (json_value_done(p, vs)) return s;
                }
            }
            break;
        }
        case J_ESCAPE: {
            s++;
            p->state = J_STRING;
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            const char* hit = c ? std::strchr(from, c) : nullptr;
            if (hit)
                vstack_push_char(ctx, vs, to[hit - from]);
            else if (c == 'u') {
                p->unit = 0;
                p->state = J_HEX1;
            } else
                json_error(ctx, c, "after a backslash");
            break;
        }
        case J_HEX1:
        case J_HEX1 + 1:
        case J_HEX1 + 2:
        case J_HEX1 + 3: {
            int h = hex_value(c);
            if (h < 0) json_error(ctx, c, "in a \\u escape");
            s++;
            p->unit = p->unit * 16 + h;
            if (p->state == J_HEX1 + 3) {
                append_utf8(ctx, vs, static_cast<uint32_t>(p->unit));
                p->state = J_STRING;
            } else {
                p->state++;
            }
            break;
        }
        case J_KEY_OR_CLOSE:
            s++;
            if (is_ws(c)) break;
            if (c == '"') {
                vstack_begin_name(ctx, vs);
                p->state = J_STRING;
            } else if (c == '}') {
                if (json_close(ctx, p, vs, c)) return s;
            } else {
                json_error(ctx, c, "where a key was expected");
            }
            break;
        case J_AFTER_VALUE:
            s++;
            if (is_ws(c)) break;
            if (c == ',') {
                p->state = vstack_in_dict(vs) ? J_KEY_OR_CLOSE : J_VALUE;
            } else if (c == ']' || c == '}') {
                if (json_close(ctx, p, vs, c)) return s;
            } else {
                json_error(ctx, c, "after a value");
            }
            break;
        case J_COLON:
            s++;
            if (is_ws(c)) break;
            if (c != ':') json_error(ctx, c, "where ':' was expected");
            p->state = J_VALUE;
            break;
        case J_NUM_START:
            s++;
            number_begin(p, c == '-');
            if (is_digit(c)) number_add(ctx, p, static_cast<char>(c), "json parser");
            p->state = J_NUM_INT;
            break;
        case J_NUM_INT:
        case J_NUM_FRAC:
            if (is_digit(c)) {
                number_add(ctx, p, static_cast<char>(c), "json parser");
                s++;
            } else if (c == '.' && p->state == J_NUM_INT) {
                number_add(ctx, p, '.', "json parser");
                p->state = J_NUM_FRAC;
                s++;
            } else if (c == 'e' || c == 'E') {
                if (p->number_len == 0) number_add(ctx, p, '0', "json parser");
                number_add(ctx, p, 'e', "json parser");
                p->state = J_EXP_SIGN;
                s++;
            } else {
                p->state = J_NUM_END;
            }
            break;
        case J_EXP_SIGN:
            if (c == '+' || c == '-') {
                number_add(ctx, p, static_cast<char>(c), "json parser");
                s++;
            }
            p->state = J_EXP_DIGITS;
            break;
        case J_EXP_DIGITS:
            if (is_digit(c)) {
                number_add(ctx, p, static_cast<char>(c), "json parser");
                s++;
            } else {
                // an exponent without digits counts as zero
                char last = p->number[p->number_len - 1];
                if (last == 'e' || last == '+' || last == '-') number_add(ctx, p, '0', "json parser");
                p->state = J_NUM_END;
            }
            break;
        case J_NUM_END:
            number_push(ctx, p, vs);
            if (json_value_done(p, vs)) return s;  // the ending byte is read again
            break;
        default: {  // literal words
            int w = word_index(p->state), pos = word_pos(p->state);
            const char* word = json_words[w];
            if (w > 2 || c != static_cast<unsigned char>(word[pos])) json_error(ctx, c, "in a literal word");
            s++;
            if (word[pos + 1] == '\0') {
                if (w == 0)
                    vstack_push_null(ctx, vs);
                else
                    vstack_push_bool(ctx, vs, w == 1);
                if (json_value_done(p, vs)) return s;
            } else {
                p->state++;
            }
            break;
        }
        }
    }
    return nullptr;
}
