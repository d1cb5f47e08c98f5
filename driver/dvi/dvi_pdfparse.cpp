// PDF content-stream tokenizer (see dvi_pdfparse.h).
#include "dvi_pdfparse.h"

#include <cmath>
#include <cstring>

#include "vstack.h"

namespace {

// Splits PDF content text into operands and operators. pdf_parse_command chooses a parser by the
// first byte of each token and pushes operands on the caller's stack until it meets an operator,
// which it returns with the cursor just after it. The caller takes the operands off and calls
// again until it gets PDF_NONE. The helpers share one pattern: they take a position and return the
// one after what they read, and malformed text is thrown through the context.
struct op_token {
    const char* text;
    int code;
};

// Every word the tokenizer knows; the longest one matching at the cursor wins,
// with no delimiter required after it. Codes above PDF_OP_LAST are the words.
enum : int { WORD_TRUE = 100, WORD_FALSE, WORD_NULL, WORD_BI };

const op_token tokens[] = {
    {"w", PDF_w},        {"J", PDF_J},          {"j", PDF_j},        {"M", PDF_M},     {"d", PDF_d},
    {"ri", PDF_ri},      {"i", PDF_i},          {"gs", PDF_gs},      {"q", PDF_q},     {"Q", PDF_Q},
    {"cm", PDF_cm},      {"m", PDF_m},          {"l", PDF_l},        {"c", PDF_c},     {"v", PDF_v},
    {"y", PDF_y},        {"h", PDF_h},          {"re", PDF_re},      {"S", PDF_S},     {"s", PDF_s},
    {"f", PDF_f},        {"F", PDF_F},          {"f*", PDF_f_star},  {"B", PDF_B},     {"B*", PDF_B_star},
    {"b", PDF_b},        {"b*", PDF_b_star},    {"n", PDF_n},        {"W", PDF_W},     {"W*", PDF_W_star},
    {"BT", PDF_BT},      {"ET", PDF_ET},        {"Tc", PDF_Tc},      {"Tw", PDF_Tw},   {"Tz", PDF_Tz},
    {"TL", PDF_TL},      {"Tf", PDF_Tf},        {"Tr", PDF_Tr},      {"Ts", PDF_Ts},   {"Td", PDF_Td},
    {"TD", PDF_TD},      {"Tm", PDF_Tm},        {"T*", PDF_T_star},  {"Tj", PDF_Tj},   {"TJ", PDF_TJ},
    {"'", PDF_quote},    {"\"", PDF_dquote},    {"d0", PDF_d0},      {"d1", PDF_d1},   {"CS", PDF_CS},
    {"cs", PDF_cs},      {"SC", PDF_SC},        {"sc", PDF_sc},      {"SCN", PDF_SCN}, {"scn", PDF_scn},
    {"G", PDF_G},        {"g", PDF_g},          {"RG", PDF_RG},      {"rg", PDF_rg},   {"K", PDF_K},
    {"k", PDF_k},        {"sh", PDF_sh},        {"Do", PDF_Do},      {"MP", PDF_MP},   {"DP", PDF_DP},
    {"BMC", PDF_BMC},    {"BDC", PDF_BDC},      {"EMC", PDF_EMC},    {"BX", PDF_BX},   {"EX", PDF_EX},
    {"true", WORD_TRUE}, {"false", WORD_FALSE}, {"null", WORD_NULL}, {"BI", WORD_BI},
};

// Indexed by operator code, so the entries must stand in the order of the PDF_ codes.
const char* const op_names[] = {
    "NONE",    "PDF_w",   "PDF_J",   "PDF_j",  "PDF_M",  "PDF_d",  "PDF_ri", "PDF_i",  "PDF_gs", "PDF_q",  "PDF_Q",
    "PDF_cm",  "PDF_m",   "PDF_l",   "PDF_c",  "PDF_v",  "PDF_y",  "PDF_h",  "PDF_re", "PDF_S",  "PDF_s",  "PDF_f",
    "PDF_F",   "PDF_f*",  "PDF_B",   "PDF_B*", "PDF_b",  "PDF_b*", "PDF_n",  "PDF_W",  "PDF_W*", "PDF_BT", "PDF_ET",
    "PDF_Tc",  "PDF_Tw",  "PDF_Tz",  "PDF_TL", "PDF_Tf", "PDF_Tr", "PDF_Ts", "PDF_Td", "PDF_TD", "PDF_Tm", "PDF_T*",
    "PDF_Tj",  "PDF_TJ",  "PDF_'",   "PDF_''", "PDF_d0", "PDF_d1", "PDF_CS", "PDF_cs", "PDF_SC", "PDF_sc", "PDF_SCN",
    "PDF_scn", "PDF_G",   "PDF_g",   "PDF_RG", "PDF_rg", "PDF_K",  "PDF_k",  "PDF_sh", "PDF_Do", "PDF_MP", "PDF_DP",
    "PDF_BMC", "PDF_BDC", "PDF_EMC", "PDF_BX", "PDF_EX",
};
// Catches an operator added to the codes but not to the names, or the reverse; it does not catch a
// wrong order.
static_assert(sizeof op_names / sizeof op_names[0] == PDF_OP_LAST + 1);

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_delimiter(char c) {
    return is_space(c) || c == '%' || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']';
}
// Gives -1 for anything that is no hex digit, which the callers test for.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void invalid(qvl_ctx* ctx) { qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_command: invalid input"); }

// Digits at p: their count, the value accumulated in double precision.
const char* scan_digits(const char* p, const char* end, double* value) {
    double v = 0;
    // Working in double lets a long run of digits grow large instead of overflowing an integer.
    // With no digit at p the value is 0 and p comes back unchanged, which is how scan_reference
    // notices a missing number.
    for (; p < end && is_digit(*p); p++) v = std::fma(v, 10.0, double(*p - '0'));
    *value = v;
    return p;
}

// An unsigned integer, whitespace, an unsigned integer, whitespace, "R" and one
// whitespace byte: a reference. The position after it, or NULL.
const char* scan_reference(const char* p, const char* end, double* object, double* generation) {
    const char* q = scan_digits(p, end, object);
    // The outputs may be written although the result is NULL, so the caller may use them only on
    // success.
    if (q == p || q >= end || !is_space(*q)) return nullptr;
    while (q < end && is_space(*q)) q++;
    const char* r = scan_digits(q, end, generation);
    if (r == q || r >= end || !is_space(*r)) return nullptr;
    while (r < end && is_space(*r)) r++;
    // The whitespace after R tells a reference from the operator RG: in "1 0 0 RG" the text "0 0
    // R" is followed by G, so the zeros stay numbers. The length test comes first because two
    // bytes are read.
    if (r + 1 >= end || *r != 'R' || !is_space(r[1])) return nullptr;
    return r + 2;
}

const char* parse_number(qvl_ctx* ctx, vstack* vs, const char* p, const char* end) {
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
        // A sign needs a digit or a point after it, so "-" alone and "--5" are invalid.
        if (p >= end || !(is_digit(*p) || *p == '.')) invalid(ctx);
    }
    // A number may begin with its point, as in ".5", but then needs a digit after it. "5." is
    // accepted, because the test looks at the first byte only.
    if (*p == '.' && (p + 1 >= end || !is_digit(p[1]))) invalid(ctx);
    double value;
    p = scan_digits(p, end, &value);
    if (p < end && *p == '.') {
        double multiplier = 0.1;
        for (p++; p < end && is_digit(*p); p++) {
            // Adds the digits one by one: "0.25" goes 0.1 * 2 = 0.2, then 0.2 + 0.01 * 5 = 0.25. A
            // second point ends the number, so "1.2.3" reads as 1.2 and .3.
            value = multiplier * double(*p - '0') + value;
            multiplier /= 10;
        }
    }
    if (negative) value = -value;
    // Rounded to float precision first, so a later conversion to float changes nothing more.
    vstack_push_number(ctx, vs, double(float(value)));
    return p;
}

// p is just after the opening parenthesis. Nested pairs belong to the text: "(a(b)c)" gives a(b)c.
const char* parse_string(qvl_ctx* ctx, vstack* vs, const char* p, const char* end) {
    vstack_begin_string(ctx, vs);
    int depth = 0;
    for (;;) {
        if (p >= end) qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_string: unterminated string");
        char c = *p++;
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            // Only the parenthesis met at depth 0 ends the string; an inner one lowers the depth
            // and is pushed as text.
            if (depth-- == 0) break;
        } else if (c == '\r') {
            // A bare CR and a CR LF pair both become a single LF.
            if (p < end && *p == '\n') p++;
            c = '\n';
        } else if (c == '\\') {
            if (p >= end) qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_string: unterminated string");
            const char e = *p;
            switch (e) {
                case 'n':
                    c = '\n';
                    p++;
                    break;
                case 'r':
                    c = '\r';
                    p++;
                    break;
                case 't':
                    c = '\t';
                    p++;
                    break;
                case 'b':
                    c = '\b';
                    p++;
                    break;
                case 'f':
                    c = '\f';
                    p++;
                    break;
                case '(':
                case ')':
                case '\\':
                    c = e;
                    p++;
                    break;
                case '\n':
                case '\r':
                    // The backslash goes, the line end stays as it is written.
                    p++;
                    if (e == '\r' && p < end && *p == '\n') {
                        vstack_push_char(ctx, vs, '\r');
                        p++;
                        c = '\n';
                    } else {
                        c = e;
                    }
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        int v = 0;
                        // Up to three octal digits are taken and the low 8 bits kept: \101 is 65,
                        // the letter A, \1012 is A followed by 2, and \777 is 511, which becomes
                        // 255.
                        for (int i = 0; i < 3 && p < end && *p >= '0' && *p <= '7'; i++) v = v * 8 + (*p++ - '0');
                        c = char(v & 0xFF);
                    } else {
                        vstack_push_char(ctx, vs, '\\');
                        c = e;
                        p++;
                    }
            }
        }
        // The cast keeps bytes from 128 up positive where char is signed: 0xE9 is passed as 233,
        // not -23.
        vstack_push_char(ctx, vs, static_cast<unsigned char>(c));
    }
    vstack_end_string(ctx, vs);
    return p;
}

const char* parse_hexstring(qvl_ctx* ctx, vstack* vs, const char* p, const char* end) {
    vstack_begin_hexstring(ctx, vs);
    // Holds the first digit of a pair until the second comes, and -1 in between. Whitespace may
    // stand inside a pair.
    int high = -1;
    for (;;) {
        if (p >= end) qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_hexstring: unterminated hexstring");
        const char c = *p++;
        if (c == '>') break;
        if (is_space(c)) continue;
        const int v = hex_value(c);
        if (v < 0) qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_hexstring: unterminated hexstring");
        if (high < 0) {
            high = v;
        } else {
            vstack_push_char(ctx, vs, high * 16 + v);
            high = -1;
        }
    }
    // A last digit without a partner is read as if a 0 followed: <414> gives the bytes 0x41 and
    // 0x40.
    if (high >= 0) vstack_push_char(ctx, vs, high * 16);
    vstack_end_hexstring(ctx, vs);
    return p;
}

const char* parse_name(qvl_ctx* ctx, vstack* vs, const char* p, const char* end) {
    vstack_begin_name(ctx, vs);
    while (p < end && !is_delimiter(*p)) {
        if (*p == '#') {
            // Both digits are checked against the end first, so a name cut off after # gives -1
            // here and throws below instead of reading past the text.
            const int h = p + 1 < end ? hex_value(p[1]) : -1;
            const int l = p + 2 < end ? hex_value(p[2]) : -1;
            if (h < 0 || l < 0 || h * 16 + l == 0) qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_name: NULL byte");
            // Hex escapes let a name hold characters that would end it: A#20B is the name "A B".
            vstack_push_char(ctx, vs, h * 16 + l);
            p += 3;
        } else {
            vstack_push_char(ctx, vs, static_cast<unsigned char>(*p++));
        }
    }
    vstack_end_name(ctx, vs);
    return p;
}

// The longest known word at p, or NULL.
const op_token* match_word(const char* p, const char* end) {
    const op_token* best = nullptr;
    size_t best_length = 0;
    for (const op_token& t : tokens) {
        const size_t n = std::strlen(t.text);
        // Only a strictly longer word replaces the best one, so the order of the table does not
        // matter: at "scn" the words s, sc and scn all match and scn wins. As no delimiter is
        // needed, "W*n" reads as W* and then n. The length is tested before the bytes are
        // compared.
        if (n > best_length && size_t(end - p) >= n && std::memcmp(p, t.text, n) == 0) {
            best = &t;
            best_length = n;
        }
    }
    return best;
}

}  // namespace

const char* pdf_op_name(int code) {
    // The word codes, from 100 up, have no entry in the names and are caught here as well.
    if (code < 0 || code > PDF_OP_LAST) return "INVALID";
    return op_names[code];
}

int pdf_parse_command(qvl_ctx* ctx, vstack* vs, const char** cursor, const char* end) {
    const char* p = *cursor;
    for (;;) {
        while (p < end && is_space(*p)) p++;
        *cursor = p;
        // Operands may still be on the stack when the text ends without an operator; they are left
        // for the caller to deal with.
        if (p >= end) return PDF_NONE;
        const char c = *p;
        if (is_digit(c)) {
            double object, generation;
            // The reference has to be tried before the number, or "12 0 R " would be read as two
            // numbers and a stray R.
            if (const char* after = scan_reference(p, end, &object, &generation)) {
                // Numbers beyond 32 bits cannot form a reference; the first of them is then parsed
                // as a plain number.
                if (object <= 4294967295.0 && generation <= 4294967295.0) {
                    vstack_push_ref(ctx, vs, uint32_t(object), uint32_t(generation));
                    p = after;
                    continue;
                }
            }
            p = parse_number(ctx, vs, p, end);
        } else if (c == '+' || c == '-' || c == '.') {
            p = parse_number(ctx, vs, p, end);
        } else if (c == '(') {
            p = parse_string(ctx, vs, p + 1, end);
        } else if (c == '<') {
            // The second byte decides: << opens a dictionary, and a single < begins a hex string.
            if (p + 1 < end && p[1] == '<') {
                vstack_begin_dict(ctx, vs);
                p += 2;
            } else {
                p = parse_hexstring(ctx, vs, p + 1, end);
            }
        } else if (c == '>') {
            // Hex strings consume their own closing >, so one met here can only be half of the >>
            // that ends a dictionary.
            if (p + 1 >= end || p[1] != '>') invalid(ctx);
            vstack_end_dict(ctx, vs);
            p += 2;
        } else if (c == '[') {
            vstack_begin_array(ctx, vs);
            p++;
        } else if (c == ']') {
            vstack_end_array(ctx, vs);
            p++;
        } else if (c == '/') {
            p = parse_name(ctx, vs, p + 1, end);
        } else {
            const op_token* t = match_word(p, end);
            if (!t) invalid(ctx);
            p += std::strlen(t->text);
            switch (t->code) {
                case WORD_TRUE:
                    vstack_push_bool(ctx, vs, 1);
                    break;
                case WORD_FALSE:
                    vstack_push_bool(ctx, vs, 0);
                    break;
                case WORD_NULL:
                    vstack_push_null(ctx, vs);
                    break;
                case WORD_BI:
                    qvl_throw(ctx, QVL_ERR_MALFORMED, "parse_command: BI: TODO");
                default:
                    *cursor = p;
                    // Words such as true push a value and go on with the loop; an operator leaves
                    // it with its operands still on the stack.
                    return t->code;
            }
        }
        *cursor = p;
    }
}
