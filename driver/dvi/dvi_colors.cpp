// Colour specials and colour stacks.
#include "dvi_colors.h"

#include <cstdio>
#include <cstring>

#include "dvi_context.h"
#include "dvi_interp.h"
#include "dvi_specials.h"

namespace {

colorstack* stack_of(dvi_context* c, int n) {
    // Stack -1 lives in the context itself; numbered stacks are entries of a table that
    // colorstack_init may replace, so the pointer returned here must not be kept across that call.
    if (n == -1) return &c->default_stack;
    if (n < 0 || n >= c->stack_count) return nullptr;
    return &c->stacks[n];
}

// Copies both colours by value, so later changes to the state leave a saved pair as it was.
dvi_colour_pair pair_of(const dvi_state* s) {
    dvi_colour_pair p;
    std::memcpy(p.stroke, s->g.stroke, sizeof p.stroke);
    std::memcpy(p.fill, s->g.fill, sizeof p.fill);
    return p;
}

void set_pair(dvi_state* s, const dvi_colour_pair& p) {
    std::memcpy(s->g.stroke, p.stroke, sizeof p.stroke);
    std::memcpy(s->g.fill, p.fill, sizeof p.fill);
}

bool is_space(const char* p, const char* end) { return p < end && *p == ' '; }
const char* skip_spaces(const char* p, const char* end) {
    while (p < end && *p == ' ') p++;
    return p;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// n numbers, each but the last followed by one or more spaces.
bool numbers(const char** cursor, const char* end, int n, float* out) {
    const char* p = *cursor;
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            if (!is_space(p, end)) return false;
            p = skip_spaces(p, end);
        }
        if (!scan_number(&p, end, &out[i])) return false;
    }
    *cursor = p;
    return true;
}

// Matches a prefix and does not look at what follows; parse_color adds the check for a space, so
// that "grayish" is not taken for "gray".
bool keyword(const char** cursor, const char* end, const char* word) {
    const size_t n = std::strlen(word);
    if (size_t(end - *cursor) < n || std::memcmp(*cursor, word, n) != 0) return false;
    *cursor += n;
    return true;
}

// The stack numbered n for a colour-stack special, once the text before the special is
// flushed; nothing, with "<special> n: no such stack" on stderr, when there is none.
colorstack* special_stack(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int n, const char* special) {
    dvi_context_flush_text(ctx, c, s);
    colorstack* st = stack_of(c, n);
    if (!st) std::fprintf(stderr, "%s %d: no such stack\n", special, n);
    return st;
}

}  // namespace

void color_from_components(int count, const float v[4], float out[3]) {
    if (count == 1) {
        out[0] = out[1] = out[2] = v[0];
    } else if (count == 3) {
        out[0] = v[0];
        out[1] = v[1];
        out[2] = v[2];
    } else {
        out[0] = (1 - v[0]) * (1 - v[3]);
        out[1] = (1 - v[1]) * (1 - v[3]);
        out[2] = (1 - v[2]) * (1 - v[3]);
    }
}

// Saves the colours in force and leaves them in force; the caller sets the new colour afterwards,
// as dvi_bcolor does. The text is flushed even when the stack turns out not to exist.
int colorstack_push(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int n) {
    colorstack* st = special_stack(ctx, c, s, n, "pdfcolorstack_push");
    if (!st) return 0;
    if (st->count == st->capacity) {
        // Room grows 0, 16, 32 and so on. It is kept when a frame begins, since
        // dvi_context_begin_frame resets just the count.
        const int32_t cap = st->capacity ? st->capacity * 2 : 16;
        st->entries = static_cast<dvi_colour_pair*>(qvl_realloc(ctx, st->entries, size_t(cap) * sizeof(dvi_colour_pair)));
        st->capacity = cap;
    }
    st->entries[st->count++] = pair_of(s);
    return 1;
}

int colorstack_pop(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int n) {
    colorstack* st = special_stack(ctx, c, s, n, "pdfcolorstack_pop");
    if (!st) return 0;
    if (st->count == 0) {
        std::fprintf(stderr, "pdfcolorstack_pop %d: empty stack\n", n);
        return 0;
    }
    // Both colours come back together, as pushed. On the empty-stack path above they stay as they
    // were.
    set_pair(s, st->entries[--st->count]);
    return 1;
}

int pdfcolorstack_current(qvl_ctx* ctx, dvi_context* c, dvi_state* s, int n) {
    colorstack* st = special_stack(ctx, c, s, n, "pdfcolorstack_current");
    if (!st) return 0;
    // Reads the top without removing it. An empty stack gives its base pair, which is all zero,
    // thus black, in a stack fresh from colorstack_init.
    set_pair(s, st->count ? st->entries[st->count - 1] : st->base);
    return 1;
}

void colorstack_init(qvl_ctx* ctx, dvi_context* c, int n) {
    // Declaring a stack that already exists keeps its contents.
    if (n < c->stack_count || n < 0) return;
    // The table doubles from 4 until n is a valid index: n = 9 with no table goes 4, 8, 16, which
    // makes stacks 0 to 15 usable at once.
    int32_t length = c->stack_count ? c->stack_count : 4;
    while (length <= n) length *= 2;
    auto* table = static_cast<colorstack*>(qvl_calloc(ctx, size_t(length), sizeof(colorstack)));
    // The copy takes over the entries pointers, so the old table is freed below without freeing
    // the entries. New slots are zeroed by qvl_calloc: no entries, count 0.
    if (c->stack_count) std::memcpy(table, c->stacks, size_t(c->stack_count) * sizeof(colorstack));
    qvl_free(ctx, c->stacks);
    c->stacks = table;
    c->stack_count = length;
}

// Has no context to flush text with, so a caller that needs earlier glyphs to keep their colour
// flushes first. Text after the last number is ignored.
int parse_color(dvi_state* s, const char* p, const char* end) {
    static const struct {
        const char* word;
        int count;
    } forms[] = {{"gray", 1}, {"rgb", 3}, {"cmyk", 4}};
    for (const auto& form : forms) {
        const char* q = p;
        if (!keyword(&q, end, form.word) || !is_space(q, end)) continue;
        q = skip_spaces(q, end);
        float v[4];
        // Once the keyword has matched, bad numbers end the search; both colours are still
        // untouched here.
        if (!numbers(&q, end, form.count, v)) return 0;
        float rgb[3];
        color_from_components(form.count, v, rgb);
        std::memcpy(s->g.fill, rgb, sizeof rgb);
        std::memcpy(s->g.stroke, rgb, sizeof rgb);
        return 1;
    }
    return 0;
}

int parse_pdfcolor(dvi_state* s, const char* p, const char* end) {
    p = skip_spaces(p, end);
    // A closing parenthesis in place of an operator counts as success and changes no colour.
    if (p < end && *p == ')') return 1;
    float v[4];
    int count = 0;
    // Operands come before the operator, so they are collected first and matched by count
    // afterwards. Stops at four: with a fifth number the operator would start with a digit, its
    // length would be 0 and nothing would match.
    while (count < 4) {
        if (!scan_number(&p, end, &v[count])) break;
        count++;
        if (!is_space(p, end)) return 0;  // a number glued to its operator
        p = skip_spaces(p, end);
    }
    if (count == 0) return 0;
    const char* op = p;
    size_t len = 0;
    while (op + len < end && ((op[len] >= 'a' && op[len] <= 'z') || (op[len] >= 'A' && op[len] <= 'Z'))) len++;
    static const struct {
        const char* op;
        int count;
        bool fill;
    } ops[] = {{"g", 1, true}, {"G", 1, false}, {"rg", 3, true}, {"RG", 3, false}, {"k", 4, true}, {"K", 4, false}};
    for (const auto& o : ops) {
        // Count, length and letters must all agree. "1 0 0 RG" has count 3 and length 2 and sets
        // the stroke; "0 0 g" is refused for its count, "0 gs" for its length.
        if (o.count != count || std::strlen(o.op) != len || std::memcmp(o.op, op, len) != 0) continue;
        float rgb[3];
        color_from_components(count, v, rgb);
        std::memcpy(o.fill ? s->g.fill : s->g.stroke, rgb, sizeof rgb);
        return 1;
    }
    return 0;
}

int bc_color(const char** cursor, const char* end, float values[4]) {
    const char* p = *cursor;
    while (p < end && is_ws(*p)) p++;
    if (p >= end) {
        *cursor = p;
        return 0;
    }
    // Reads a number at p and moves p only when whitespace, a bracket or the end follows it, so
    // "0.5[1 0 0]" splits but "0.5x" is refused.
    auto number_here = [&](float* out) {
        const char* q = p;
        float v;
        if (!scan_number(&q, end, &v)) return false;
        if (q < end && !is_ws(*q) && *q != '[' && *q != ']') return false;
        p = q;
        *out = v;
        return true;
    };
    int count = 0;
    bool error = false;
    float v[8];
    if (*p == '[') {
        p++;
        for (;;) {
            while (p < end && is_ws(*p)) p++;
            if (p >= end) {
                error = true;
                break;
            }
            if (*p == ']') {
                p++;
                break;
            }
            float x;
            if (!number_here(&x)) {
                error = true;
                break;
            }
            // Extra numbers are counted but not stored: the array cannot overflow, and the count
            // still makes the list an error below.
            if (count < 8) v[count] = x;
            count++;
        }
    } else {
        // Bare numbers are taken greedily up to four, so "1 0 0 0" is one CMYK colour. In "0.5 [1
        // 0 0]" the bracket ends the first colour after one number, and p goes back to just after
        // it, leaving the array for the next call.
        while (count < 4) {
            const char* before = p;
            while (p < end && is_ws(*p)) p++;
            float x;
            if (!number_here(&x)) {
                p = before;
                break;
            }
            v[count++] = x;
        }
        if (count == 0) error = true;
    }
    *cursor = p;
    if (error) return -1;
    for (int i = 0; i < count && i < 4; i++) {
        // Written as a negated range so that NaN fails too. Values before the bad one have already
        // been stored, so the output means nothing when -1 is returned.
        if (!(v[i] >= 0 && v[i] <= 1)) return -1;
        values[i] = v[i];
    }
    if (count == 1 || count == 3 || count == 4) return count;
    return -1;
}

int dvi_bcolor(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    while (p < end && is_ws(*p)) p++;
    if (p >= end) return 1;
    // The push flushes the text and saves the old colours before either is changed. Blank text
    // returned above without pushing.
    if (!colorstack_push(ctx, c, s, -1)) return 0;
    float v[4];
    const int first = bc_color(&p, end, v);
    // First colour fills, second strokes: "[1 0 0] [0 0 1]" fills red and strokes blue, while
    // "0.5" alone makes both gray. A colour in error (-1) leaves its side unchanged.
    if (first > 0) color_from_components(first, v, s->g.fill);
    const int second = bc_color(&p, end, v);
    if (second > 0)
        color_from_components(second, v, s->g.stroke);
    else if (second == 0)
        std::memcpy(s->g.stroke, s->g.fill, sizeof s->g.fill);
    return 1;
}
