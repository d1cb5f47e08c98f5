/*
 * Feeds command bytes to the protocol parser and records each completed batch as text, so that
 * tests can compare strings instead of stack values. Both parse functions create their own
 * context, stack and parser, and free the context last because the stack is freed through it. The
 * parser is set up once per call and keeps its state between pieces, so a batch may span several.
 * They differ in what an error does: parse_stream stops at the first, parse_reads recovers and
 * goes on.
 */
#include "value_text.h"

#include <cstdio>

namespace drivertest {

// Arrays and dicts call this again for their members, so nested values come out in one string. A
// value of a kind not listed gives "?".
std::string show_value(qvl_ctx* ctx, const vstack* vs, vstack_val v) {
    char buf[64];
    switch (val_kind(v)) {
    case VAL_NUMBER:
        // 17 significant digits are enough to tell any two different doubles apart.
        std::snprintf(buf, sizeof buf, "%.17g", val_number(ctx, vs, v));
        return buf;
    case VAL_BOOL:
        return val_bool_of(v) ? "true" : "false";
    case VAL_NULL:
        return "null";
    case VAL_NAME:
        return val_string(ctx, vs, v);
    case VAL_STRING:
    case VAL_HEXSTRING: {
        std::string out = "\"";
        const char* s = val_string(ctx, vs, v);
        // Runs by length, not to a NUL, so a zero byte inside the string shows as \x00. Quotes and
        // backslashes are escaped too, which keeps the closing quote unambiguous.
        for (uint32_t i = 0; i < val_length(v); i++) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                out += static_cast<char>(c);
            } else {
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            }
        }
        return out + "\"";
    }
    case VAL_ARRAY: {
        std::string out = "[";
        for (uint32_t i = 0; i < val_length(v); i++)
            out += (i ? " " : "") + show_value(ctx, vs, val_array_get(ctx, vs, v, static_cast<int>(i)));
        return out + "]";
    }
    case VAL_DICT: {
        std::string out = "{";
        // The length counts keys and values together: a length of 6 means 3 pairs.
        for (uint32_t i = 0; i < val_length(v) / 2; i++)
            out += (i ? " " : "") + show_value(ctx, vs, val_dict_get_key(ctx, vs, v, static_cast<int>(i))) + ":" +
                   show_value(ctx, vs, val_dict_get_value(ctx, vs, v, static_cast<int>(i)));
        return out + "}";
    }
    default:
        return "?";
    }
}

ParseResult parse_stream(int protocol, const std::string& input, size_t chunk) {
    ParseResult r;
    qvl_ctx* ctx = qvl_new_ctx();
    vstack* vs = vstack_new(ctx);
    prot_parser p;
    prot_initialize(&p, protocol);
    // The step must not be 0, even for an empty input.
    if (chunk == 0) chunk = input.size() ? input.size() : 1;
    qvl_try(ctx) {
        for (size_t at = 0; at < input.size(); at += chunk) {
            const char* begin = input.data() + at;
            const char* end = input.data() + std::min(input.size(), at + chunk);
            while (begin < end) {
                const char* next = prot_parse(ctx, &p, vs, begin, end);
                // No further batch ends in this chunk; the next chunk continues with the same
                // parser.
                if (!next) break;
                r.batches.push_back(show_value(ctx, vs, vstack_get_values(ctx, vs)));
                // Counted from the start of the whole input, not of the chunk, so results for
                // different chunk sizes can be compared.
                r.ends.push_back(static_cast<size_t>(next - input.data()));
                begin = next;
            }
        }
    }
    qvl_catch(ctx) { r.error = qvl_err_caught_message(ctx); }
    vstack_free(ctx, vs);
    qvl_drop_ctx(ctx);
    return r;
}

RecoveredParse parse_reads(int protocol, const std::vector<std::string>& reads) {
    RecoveredParse r;
    qvl_ctx* ctx = qvl_new_ctx();
    vstack* vs = vstack_new(ctx);
    prot_parser p;
    prot_initialize(&p, protocol);
    for (const std::string& read : reads) {
        const char* pos = read.data();
        const char* end = pos + read.size();
        while (pos < end) {
            // The try block sits inside the loop, so after an error the rest of the same read is
            // still parsed.
            qvl_try(ctx) {
                while (pos < end) {
                    const char* next = prot_parse(ctx, &p, vs, pos, end);
                    if (!next) {
                        // Without this the outer loop would offer the same bytes again.
                        pos = end;
                        break;
                    }
                    r.batches.push_back(show_value(ctx, vs, vstack_get_values(ctx, vs)));
                    pos = next;
                }
            }
            qvl_catch(ctx) {
                r.errors.push_back(qvl_err_caught_message(ctx));
                vstack_reset(vs);
                // Parsing resumes at the returned position; if that is end, the next read follows.
                pos = prot_recover(&p, end);
            }
        }
    }
    vstack_free(ctx, vs);
    qvl_drop_ctx(ctx);
    return r;
}

}  // namespace drivertest
