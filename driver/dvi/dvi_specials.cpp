// Special dispatch, the page prescan, and the scanners the special handlers share.
#include "dvi_specials.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dvi_colors.h"
#include "dvi_context.h"
#include "dvi_images.h"
#include "dvi_interp.h"
#include "dvi_pdfcode.h"

namespace {

// Turns the text of DVI specials into changes of colour, transform, pattern and image state.
// dvi_exec_special picks a handler by prefix and hands "pdf:" text to exec_pdf; the prescan and
// init entry points pick out page size, landscape and colour stack setup on their own. The
// scanners take a cursor and an end pointer and move the cursor just on success, so a failed test
// leaves it in place for the next one. Handlers return 1 for handled and 0 for unknown or failed
// text, and a 0 does not mean the state is unchanged. Saves and restores work through the stack in
// dvi_state.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Stops at tabs and newlines, since a space is the one separator the special syntax here accepts.
const char* skip_spaces(const char* p, const char* end) {
    while (p < end && *p == ' ') p++;
    return p;
}

// The word at *p, moving past it.
bool word(const char** p, const char* end, const char* w) {
    // The match is a plain prefix test with no check of what follows, so "landscape" also matches
    // "landscapes". Callers that need a word boundary test for it themselves, and a word that
    // begins another must be tried after the longer one.
    const size_t n = std::strlen(w);
    if (size_t(end - *p) < n || std::memcmp(*p, w, n) != 0) return false;
    *p += n;
    return true;
}

// One or more spaces, moving past them.
bool spaces(const char** p, const char* end) {
    if (*p >= end || **p != ' ') return false;
    *p = skip_spaces(*p, end);
    return true;
}

// Reads an unsigned run of digits. The sum is kept in uint32_t so that a long run wraps instead of
// overflowing a signed value: 4294967297 comes out as 1.
bool scan_digits(const char** p, const char* end, int32_t* out) {
    const char* q = *p;
    if (q >= end || !digit(*q)) return false;
    uint32_t v = 0;
    while (q < end && digit(*q)) v = v * 10 + uint32_t(*q++ - '0');
    *out = int32_t(v);
    *p = q;
    return true;
}

// An optional "-" directly before the digits; a "+" is not accepted. The sign is applied in
// unsigned arithmetic, so "-2147483648" gives the smallest int32_t without signed overflow.
bool scan_integer(const char** p, const char* end, int32_t* out) {
    const char* q = *p;
    const bool negative = q < end && *q == '-';
    if (negative) q++;
    int32_t v;
    if (!scan_digits(&q, end, &v)) return false;
    *out = negative ? int32_t(0u - uint32_t(v)) : v;
    *p = q;
    return true;
}

// A dimension: a number and directly its unit ("pt", "mm", "cm", "in", each
// optionally after "true"), in big points.
bool scan_dim(const char** p, const char* end, float* out) {
    // Works on a copy of the cursor, so a number without a known unit leaves the caller's position
    // where it was. No space is allowed between number and unit.
    const char* q = *p;
    float v;
    if (!scan_number(&q, end, &v)) return false;
    word(&q, end, "true");
    // Each entry is divided by 803 to get the factor to big points: "1in" gives 57815.996 / 803,
    // about 72, and "10truept" gives 10 * 800 / 803, about 9.963. "true" changes nothing in the
    // result.
    static const struct {
        const char* unit;
        float u;
    } units[] = {{"pt", 800.0f}, {"mm", 2276.2192f}, {"cm", 22762.191f}, {"in", 57815.996f}};
    for (const auto& unit : units) {
        if (!word(&q, end, unit.unit)) continue;
        const float factor = unit.u / 803.0f;
        *out = float(double(v) * double(factor));
        *p = q;
        return true;
    }
    return false;
}

// Saves, moves the origin to the current position: what pdf:btrans starts with.
void move_origin(dvi_context* c, dvi_state* s) {
    // The point has to be computed before the matrix and origin are overwritten, because it
    // depends on the state as it stands. The saving itself is up to the caller: exec_pdf calls
    // gs_save just before this.
    qvl_point p = dvi_state_point(c, s, s->r.h, s->r.v);
    s->g.matrix.e = p.x;
    s->g.matrix.f = p.y;
    s->g.origin_h = s->r.h;
    s->g.origin_v = s->r.v;
}

// Looks for "/" key followed by a space, "/", "<" or "[", then a number.
int scan_dict_number(const char* text, const char* end, const char* key, float* value) {
    // On failure *value is left alone, so callers preset it to the default they want.
    const size_t n = std::strlen(key);
    for (const char* p = text; p < end; p++) {
        // Asking for n + 1 bytes after the slash guarantees that the character behind the key can
        // be read below. It also lets the test there reject longer keys that merely begin with
        // this one.
        if (*p != '/' || size_t(end - p - 1) < n + 1 || std::memcmp(p + 1, key, n) != 0) continue;
        const char* q = p + 1 + n;
        if (*q != ' ' && *q != '/' && *q != '<' && *q != '[') continue;
        while (q < end && (*q == ' ' || *q == '[')) q++;
        // A key without a number behind it does not end the search; a later occurrence may still
        // match. Since "[" is skipped as well, "/XStep [ 10" yields 10.
        if (q < end && (digit(*q) || *q == '-' || *q == '.') && scan_number(&q, end, value)) return 1;
    }
    return 0;
}

// Decides where a name stops. After "@" (reference set) just a space, "/" or ">" ends it, so a
// reference may contain brackets and parentheses that would end an ordinary name.
bool name_end(char c, bool reference) {
    if (c == ' ' || c == '/' || c == '>') return true;
    if (reference) return false;
    return c == '(' || c == '<' || c == '@' || c == '[' || c == ']';
}

// "pdf:put": pattern aliases and ExtGState dictionaries with /CA or /ca.
void exec_put(qvl_ctx* ctx, dvi_context* c, const char* start, const char* end) {
    // First pass, for "/name @ref" pairs. It is skipped when no pattern is registered, so the
    // "pdf:stream" that defines a pattern has to come before the put that names it.
    if (c->pattern_count > 0) {
        for (const char* p = start; p < end; p++) {
            if (*p != '/') continue;
            const char* name = p + 1;
            const char* q = name;
            while (q < end && !name_end(*q, false)) q++;
            const char* r = skip_spaces(q, end);
            // Needs a non-empty name followed by "@", with or without spaces between, so "/P1
            // @pat" and "/P1@pat" both count.
            if (q == name || r >= end || *r != '@') continue;
            const char* ref = r + 1;
            const char* t = ref;
            while (t < end && !name_end(*t, true)) t++;
            if (t > ref) dvi_pattern_alias(c, name, size_t(q - name), ref, size_t(t - ref));
        }
    }
    // Second pass, for "/name << ... >>". From "/G << /CA 0.5 /ca 0.25 >>" it registers G with ca
    // 0.25 and CA 0.5.
    for (const char* p = start; p < end; p++) {
        if (*p != '/') continue;
        const char* name = p + 1;
        const char* q = name;
        // Unlike name_end, "@" does not end a name here, so a graphics state name containing "@"
        // stays whole.
        while (q < end && !(*q == ' ' || *q == '(' || *q == '/' || *q == '<' || *q == '>' || *q == '[' || *q == ']'))
            q++;
        const char* r = skip_spaces(q, end);
        if (q == name || end - r < 2 || r[0] != '<' || r[1] != '<') continue;
        // -1 marks a value that was not given; it is passed on as such when just one of the two is
        // present.
        float ca = -1, CA = -1;
        int depth = 0;
        const char* d = r;
        while (d < end) {
            if (end - d >= 2 && d[0] == '<' && d[1] == '<') {
                depth++;
                d += 2;
                continue;
            }
            if (end - d >= 2 && d[0] == '>' && d[1] == '>') {
                depth--;
                d += 2;
                if (depth == 0) break;
                continue;
            }
            // Entries are read at depth 1, directly inside this name's own dictionary; those of
            // nested dictionaries are passed over.
            if (depth == 1 && *d == '/' && end - d >= 3 && ((d[1] == 'C' && d[2] == 'A') || (d[1] == 'c' && d[2] == 'a'))) {
                float* target = d[1] == 'C' ? &CA : &ca;
                const char* v = d + 3;
                if (v >= end) {
                    *target = 0;
                } else if (*v == ' ') {
                    v = skip_spaces(v + 1, end);
                    float x;
                    if (scan_number(&v, end, &x)) *target = x;
                }
                // Always moves at least past the key, so the scan goes on even when no number
                // followed.
                d = v > d + 3 ? v : d + 3;
                continue;
            }
            d++;
        }
        if (ca >= 0 || CA >= 0) dvi_extgs_register(ctx, c, name, size_t(q - name), ca, CA);
        // Resumes right behind the dictionary once the loop adds its 1. An unclosed dictionary
        // leaves d at end, which finishes the loop.
        p = d - 1;
    }
}

// "pdf:stream @name (content) << /PatternType 1 ... >>": registers a tiling pattern.
int exec_stream(qvl_ctx* ctx, dvi_context* c, const char* p, const char* end) {
    p = skip_spaces(p, end);
    if (p >= end || *p != '@') return 0;
    const char* name = ++p;
    while (p < end && *p != ' ' && *p != '(') p++;
    const size_t name_length = size_t(p - name);
    p = skip_spaces(p, end);
    if (name_length == 0 || p >= end || *p != '(') return 0;
    char content[4096];
    size_t length = 0;
    int depth = 0;
    // Copies up to the matching ")". Inner balanced parentheses are kept, so "(a(b)c)" gives
    // "a(b)c". A backslash is dropped and the next character taken as it is, without counting
    // towards the depth.
    for (p++; p < end; p++) {
        char ch = *p;
        if (ch == '\\' && p + 1 < end) {
            ch = *++p;
        } else if (ch == '(') {
            depth++;
        } else if (ch == ')' && depth-- == 0) {
            p++;
            break;
        }
        // Content beyond 4095 bytes is dropped, but the scan still runs to the closing parenthesis
        // so that the dictionary behind it is found.
        if (length < sizeof content - 1) content[length++] = ch;
    }
    content[length] = 0;
    float type = 0, paint = 0, xstep = 0, ystep = 0;
    // Checked before registering, so a stream that is not a type 1 pattern leaves the pattern
    // table untouched. The other three keys are optional and stay 0 when absent.
    if (!scan_dict_number(p, end, "PatternType", &type) || type != 1) return 0;
    scan_dict_number(p, end, "PaintType", &paint);
    scan_dict_number(p, end, "XStep", &xstep);
    scan_dict_number(p, end, "YStep", &ystep);
    dvi_pattern* pattern = dvi_pattern_register(ctx, c, name, name_length);
    if (!pattern) return 0;
    // Anything but an explicit 1 counts as 2, including a missing PaintType.
    pattern->paint_type = paint == 1 ? 1 : 2;
    pattern->colour[0] = pattern->colour[1] = pattern->colour[2] = 0;
    int colour_set = 0;
    const float coverage = pattern_tile_coverage(ctx, content, length, pattern->colour, &colour_set, xstep, ystep);
    // A negative result means the estimate failed; the fixed 0.15 then stands in, and the log line
    // says so.
    pattern->coverage = coverage < 0 ? 0.15f : coverage;
    std::fprintf(stderr, "[pattern] registered: @%.*s (PaintType %d, XStep %g, YStep %g) estimated coverage %.3f%s\n",
                 int(name_length), name, pattern->paint_type, double(xstep), double(ystep),
                 double(pattern->coverage), coverage < 0 ? " (estimate failed, default)" : "");
    return 1;
}

// "pdf:image": options up to "(", then the file name.
int exec_image(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* keyword, const char* p, const char* end) {
    const char* paren = p;
    while (paren < end && *paren != '(') paren++;
    if (paren >= end) return 0;
    // Vets the options before anything is parsed: lower case letters, digits, spaces, "." and "-".
    // A "-" must start a number ("-1", "-.5") and a "." must touch a digit on one side, otherwise
    // the special is refused.
    for (const char* q = p; q < paren; q++) {
        const char ch = *q;
        const bool ok = ch == ' ' || (ch >= 'a' && ch <= 'z') || digit(ch) || ch == '.' || ch == '-';
        if (!ok) return 0;
        if (ch == '-' && !(q + 1 < paren && (digit(q[1]) || (q[1] == '.' && q + 2 < paren && digit(q[2])))))
            return 0;
        if (ch == '.' && !(q > p && digit(q[-1])) && !(q + 1 < paren && digit(q[1]))) return 0;
    }
    special_xform xform;
    const char* stop = parse_xform_or_dim(&xform, p, paren);
    // Text that passes the check above but is not understood is just reported; the image is still
    // placed with the options read so far.
    if (stop < paren) std::fprintf(stderr, "pdf unhandled transformation: %.*s\n", int(paren - stop), stop);
    char name[2048];
    parse_pdf_string(paren + 1, end, name, sizeof name);
    if (!embed_graphics(ctx, c, s, &xform, name)) {
        std::fprintf(stderr, "error rendering image: %.*s", int(end - keyword), keyword);
        return 0;
    }
    return 1;
}

// "pagesize" ⟨sp⟩ ("default" | "width" ⟨sp⟩ dim ⟨sp⟩ "height" ⟨sp⟩ dim): sets the
// size when asked; false when the text does not match.
bool pagesize(const char* p, const char* end, float* width, float* height) {
    // A null width asks for a syntax check alone, as exec_pdf does; otherwise height must be valid
    // too. Both dimensions are scanned before either is stored, so a bad height does not leave a
    // new width behind.
    if (!word(&p, end, "pagesize") || !spaces(&p, end)) return false;
    if (word(&p, end, "default")) {
        if (width) dvi_default_paper(width, height);
        return true;
    }
    float w, h;
    if (!word(&p, end, "width") || !spaces(&p, end) || !scan_dim(&p, end, &w) || !spaces(&p, end) ||
        !word(&p, end, "height") || !spaces(&p, end) || !scan_dim(&p, end, &h))
        return false;
    if (width) {
        *width = w;
        *height = h;
    }
    return true;
}

// "pdfcolorstack" forms after that word: ⟨sp⟩ digits ⟨sp⟩ then the operation.
int exec_colorstack(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    int32_t n;
    const char* q = p;
    // scan_digits takes no sign, so "-1" is refused here; -1 is the stack number this code passes
    // for specials that name no stack.
    if (!spaces(&q, end) || !scan_digits(&q, end, &n) || !spaces(&q, end)) return 0;
    if (word(&q, end, "push")) {
        if (!spaces(&q, end) || q >= end || *q != '(') return 0;
        // The push comes first because parse_pdfcolor then sets the new colour in s. If that
        // colour does not parse, 0 is returned but the push stays, so a matching pop still
        // balances.
        if (!colorstack_push(ctx, c, s, n)) return 0;
        return parse_pdfcolor(s, q + 1, end);
    }
    if (word(&q, end, "pop")) return colorstack_pop(ctx, c, s, n);
    if (word(&q, end, "current")) return pdfcolorstack_current(ctx, c, s, n);
    return 0;
}

// "pdfcolorstackinit" ⟨sp⟩ digits ⟨sp⟩ "page" ⟨sp⟩ "direct" ⟨sp⟩ "(" colour.
int exec_colorstack_init(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    int32_t n;
    if (!spaces(&p, end) || !scan_digits(&p, end, &n) || !spaces(&p, end) || !word(&p, end, "page") ||
        !spaces(&p, end) || !word(&p, end, "direct") || !spaces(&p, end) || p >= end || *p != '(')
        return 0;
    // Runs after the whole prefix has matched, so malformed text sets up no stack. The colour in
    // parentheses is then parsed into s.
    colorstack_init(ctx, c, n);
    return parse_pdfcolor(s, p + 1, end);
}

// Tries the keywords in turn; q stays at p until one matches. Since word tests prefixes, "et" also
// covers longer spellings such as "etrans".
int exec_pdf(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    p = skip_spaces(p, end);
    const char* q = p;
    if (word(&q, end, "bcontent")) return gs_save(s) ? 1 : 0;
    if (word(&q, end, "econtent")) return gs_restore(ctx, c, s) ? 1 : 0;
    if (word(&q, end, "bcolor") || word(&q, end, "begincolor")) return dvi_bcolor(ctx, c, s, q, end);
    if (word(&q, end, "ecolor") || word(&q, end, "endcolor")) {
        // The flush must come before the pop, while the colour about to be popped is still in
        // effect.
        dvi_context_flush_text(ctx, c, s);
        return colorstack_pop(ctx, c, s, -1);
    }
    if (word(&q, end, "btrans") || word(&q, end, "begintransform")) {
        if (!gs_save(s)) return 0;
        // The origin moves before the transform is applied, so scaling and rotation act around the
        // current position. Unparsed text at the end makes the result 0, yet the save and the part
        // that was understood remain in force until the matching restore.
        move_origin(c, s);
        q = skip_spaces(q, end);
        if (q >= end) return 1;
        special_xform xform;
        const char* stop = parse_xform_or_dim(&xform, q, end);
        dvi_concat(s, xform.matrix);
        return stop == end ? 1 : 0;
    }
    if (word(&q, end, "et") || word(&q, end, "endtransform")) return gs_restore(ctx, c, s) ? 1 : 0;
    if (word(&q, end, "code")) return pdf_code(ctx, c, s, q, end);
    if (word(&q, end, "content")) {
        if (!spaces(&q, end)) return 0;
        return pdf_content(ctx, c, s, q, end);
    }
    if (word(&q, end, "literal")) {
        if (!spaces(&q, end)) return 0;
        // Probes with a second cursor so that "direct" is dropped just when a space follows;
        // otherwise it stays part of the code.
        const char* r = q;
        if (word(&r, end, "direct") && spaces(&r, end)) q = r;
        return pdf_code(ctx, c, s, q, end);
    }
    if (word(&q, end, "image ")) return exec_image(ctx, c, s, p, q, end);
    // Passes p, not q, because pagesize checks for its own keyword. The size is not applied here;
    // dvi_prescan_special is where it is read.
    if (word(&q, end, "pagesize")) return pagesize(p, end, nullptr, nullptr) ? 1 : 0;
    if (word(&q, end, "obj ")) return 1;
    if (word(&q, end, "put ")) {
        exec_put(ctx, c, q, end);
        return 1;
    }
    if (word(&q, end, "stream ")) return exec_stream(ctx, c, q, end);
    return 0;
}

}  // namespace

// Accepts "5", "5.", ".5" and "-1.25", but no "+", no exponent and no leading space; a lone "-" or
// "." fails. Digits add up in double and are rounded to float once at the end.
bool scan_number(const char** cursor, const char* end, float* value) {
    const char* p = *cursor;
    const bool negative = p < end && *p == '-';
    if (negative) p++;
    double v = 0;
    bool any = false;
    while (p < end && digit(*p)) {
        v = v * 10 + (*p++ - '0');
        any = true;
    }
    if (p < end && *p == '.') {
        const char* q = p + 1;
        double weight = 0.1;
        bool fraction = false;
        while (q < end && digit(*q)) {
            v += (*q++ - '0') * weight;
            weight /= 10;
            fraction = true;
        }
        // The point is consumed when digits stand on at least one side of it, so "5." moves past
        // the point.
        if (any || fraction) {
            p = q;
            any = true;
        }
    }
    if (!any) return false;
    *value = float(negative ? -v : v);
    *cursor = p;
    return true;
}

// Returns 0 when the text does not begin with an integer, which callers cannot tell from a real 0.
// Text behind the number is ignored.
int32_t pint(const char* start, const char* end) {
    int32_t v = 0;
    return scan_integer(&start, end, &v) ? v : 0;
}

// As pint, for a decimal number: 0 on failure, and the rest of the text is ignored.
float pfloat(const char* start, const char* end) {
    float v = 0;
    return scan_number(&start, end, &v) ? v : 0;
}

// A number without a unit counts as failure and gives 0, as scan_dim requires one.
float pdim(const char* start, const char* end) {
    float v = 0;
    return scan_dim(&start, end, &v) ? v : 0;
}

// Reads keyword and operand pairs until the end or the first one it cannot read, and returns the
// start of that keyword, or end when all was understood. x must come in initialised: just the
// fields named in the text are written, and scale and rotate multiply the matrix already there.
const char* parse_xform_or_dim(special_xform* x, const char* start, const char* end) {
    float xscale = 1, yscale = 1, rotate = 0;
    const char* p = start;
    for (;;) {
        p = skip_spaces(p, end);
        if (p >= end) break;
        const char* w = p;
        // One space after the keyword, then the operands, each after spaces.
        auto key = [&](const char* k) {
            const char* q = w;
            // Requiring a space behind the keyword keeps "page" from matching "pagebox", so the
            // order of the tests below does not matter.
            if (!word(&q, end, k) || q >= end || *q != ' ') return false;
            p = q;
            return true;
        };
        auto num = [&](float* out) {
            const char* q = skip_spaces(p, end);
            if (!scan_number(&q, end, out)) return false;
            p = q;
            return true;
        };
        auto dim = [&](float* out) {
            const char* q = skip_spaces(p, end);
            if (!scan_dim(&q, end, out)) return false;
            p = q;
            return true;
        };
        bool ok;
        if (key("width")) {
            ok = dim(&x->width);
        } else if (key("height")) {
            ok = dim(&x->height);
        } else if (key("depth")) {
            ok = dim(&x->depth);
        } else if (key("scale")) {
            ok = num(&xscale);
            // One factor serves both axes unless a second number follows: "scale 2" gives 2 and 2,
            // "scale 2 3" gives 2 and 3. In "scale 2 rotate 90" the second read fails and p stays
            // before "rotate".
            yscale = xscale;
            float second;
            const char* before = p;
            if (ok && p < end && *p == ' ' && num(&second)) {
                yscale = second;
            } else {
                p = before;
            }
        } else if (key("xscale")) {
            ok = num(&xscale);
        } else if (key("yscale")) {
            ok = num(&yscale);
        } else if (key("rotate")) {
            ok = num(&rotate);
        } else if (key("matrix")) {
            // Reads into a temporary, so a matrix with fewer than six numbers leaves x->matrix
            // unchanged. bbox does the same with four.
            float m[6];
            ok = true;
            for (int i = 0; i < 6 && ok; i++) ok = num(&m[i]);
            if (ok) std::memcpy(x->matrix, m, sizeof m);
        } else if (key("bbox")) {
            float b[4];
            ok = true;
            for (int i = 0; i < 4 && ok; i++) ok = num(&b[i]);
            if (ok) {
                std::memcpy(x->bbox, b, sizeof b);
                x->bbox_given = 1;
            }
        } else if (key("pagebox")) {
            static const char* const boxes[] = {"mediabox", "cropbox", "artbox", "bleedbox", "trimbox"};
            const char* q = skip_spaces(p, end);
            ok = false;
            for (int i = 0; i < 5 && !ok; i++) {
                const char* r = q;
                if (word(&r, end, boxes[i]) && (r >= end || *r == ' ')) {
                    // Boxes are numbered from 1 in the order of the list, so "mediabox" is 1 and
                    // "trimbox" is 5.
                    x->page_box = i + 1;
                    p = r;
                    ok = true;
                }
            }
        } else if (key("page")) {
            const char* q = skip_spaces(p, end);
            int32_t n;
            ok = scan_digits(&q, end, &n);
            if (ok) {
                x->page = n;
                p = q;
            }
        } else if (key("clip")) {
            const char* q = skip_spaces(p, end);
            int32_t n;
            ok = scan_integer(&q, end, &n);
            if (ok) {
                x->clip = n;
                p = q;
            }
        } else {
            ok = false;
        }
        if (!ok) {
            // Goes back to the keyword, so that the caller can report it or see that text was left
            // over. Values from earlier keywords are kept.
            p = w;
            break;
        }
    }
    // Scale and rotation wait until the loop is done, so their order in the text has no effect.
    // The scale multiplies the matrix from the left, which means points are scaled before the
    // given matrix acts; the translation is not touched.
    if (xscale != 1 || yscale != 1) {
        x->matrix[0] *= xscale;
        x->matrix[1] *= xscale;
        x->matrix[2] *= yscale;
        x->matrix[3] *= yscale;
    }
    if (rotate != 0) {
        float r = rotate;
        while (r < 0) r += 360;
        while (r >= 360) r -= 360;
        float sn, cs;
        const float eps = 1.0f / 8388608.0f;
        // Quarter turns use exact sines and cosines, because computing them from a rounded pi
        // would leave tiny non-zero terms in an axis-aligned matrix.
        if (std::fabs(r) < eps || std::fabs(r - 360) < eps) {
            sn = 0, cs = 1;
        } else if (std::fabs(r - 90) < eps) {
            sn = 1, cs = 0;
        } else if (std::fabs(r - 180) < eps) {
            sn = 0, cs = -1;
        } else if (std::fabs(r - 270) < eps) {
            sn = -1, cs = 0;
        } else {
            const float rad = r * 3.1415927f / 180.0f;
            sn = std::sin(rad);
            cs = std::cos(rad);
        }
        float* m = x->matrix;
        // Rotation goes in front of the scale, so points are rotated first. "scale 2 1 rotate 90"
        // on an identity matrix gives 0 1 -2 0: (1,0) goes to (0,1) and (0,1) to (-2,0). All four
        // terms are computed before any is stored.
        const float a = cs * m[0] + sn * m[2], b = cs * m[1] + sn * m[3];
        const float c = -sn * m[0] + cs * m[2], d = -sn * m[1] + cs * m[3];
        m[0] = a, m[1] = b, m[2] = c, m[3] = d;
    }
    return p;
}

// The stack has a fixed capacity and does not grow; when it is full nothing is saved and the
// callers report failure.
bool gs_save(dvi_state* s) {
    if (s->gstack_count >= s->gstack_capacity) return false;
    s->gstack[s->gstack_count++] = s->g;
    return true;
}

// Clips live in the device as well, so those added since the save must be popped there too. Going
// from clip depth 3 back to a saved 1 pops twice. The old depth has to be read before s->g is
// replaced.
bool gs_restore(qvl_ctx* ctx, dvi_context* c, dvi_state* s) {
    if (s->gstack_count <= 0) return false;
    const int32_t depth = s->g.clip_depth;
    s->g = s->gstack[--s->gstack_count];
    if (c->device && c->device->pop_clip)
        for (int32_t i = s->g.clip_depth; i < depth; i++) c->device->pop_clip(ctx, c->device);
    return true;
}

// Puts M in front of the current matrix, so M acts on points first. The copy o is needed because
// the members of m are overwritten one by one. A shift is scaled by the old matrix: with o.a = 2,
// o.b = 0 and M[4] = 10, e grows by 20.
void dvi_concat(dvi_state* s, const float M[6]) {
    qvl_matrix& m = s->g.matrix;
    const qvl_matrix o = m;
    m.a = M[0] * o.a + M[1] * o.c;
    m.b = M[0] * o.b + M[1] * o.d;
    m.c = M[2] * o.a + M[3] * o.c;
    m.d = M[2] * o.b + M[3] * o.d;
    m.e = o.e + M[4] * o.a + M[5] * o.c;
    m.f = o.f + M[4] * o.b + M[5] * o.d;
}

int dvi_exec_special(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* start, const char* end) {
    // PostScript figures (text of at least 8 bytes starting with "p" or "P") are
    // offered to the figure fence first, on the text as written: a special with
    // leading spaces is not a figure.
    if (end - start >= 8 && (*start == 'p' || *start == 'P') && pdfium_fence_try_psfile(ctx, c, s, start, end))
        return 1;
    const char* p = skip_spaces(start, end);
    if (p >= end) return 0;
    const char* q = p;
    if (word(&q, end, "color")) {
        if (!spaces(&q, end)) return 0;
        if (word(&q, end, "push")) {
            if (!spaces(&q, end)) return 0;
            // As with pdfcolorstack, the push precedes the parsing of the new colour and is not
            // undone when that fails.
            if (!colorstack_push(ctx, c, s, -1)) return 0;
            return parse_color(s, q, end);
        }
        if (word(&q, end, "pop")) return colorstack_pop(ctx, c, s, -1);
        return 0;
    }
    // Accepted without effect at this point; dvi_prescan_special is what records it.
    if (word(&q, end, "landscape")) return 1;
    if (word(&q, end, "x:")) {
        const char* r = skip_spaces(q, end);
        if (word(&r, end, "gsave")) return gs_save(s) ? 1 : 0;
        r = skip_spaces(q, end);
        if (word(&r, end, "grestore")) return gs_restore(ctx, c, s) ? 1 : 0;
        special_xform xform;
        const char* stop = parse_xform_or_dim(&xform, q, end);
        // Unlike "pdf:btrans", this neither saves nor moves the origin, so the change lasts until
        // an enclosing restore. It is applied even when part of the text was not understood and 0
        // is returned.
        dvi_concat(s, xform.matrix);
        return stop == end ? 1 : 0;
    }
    if (word(&q, end, "pdf:")) return exec_pdf(ctx, c, s, q, end);
    // Must be tested before "pdfcolorstack", which is a prefix of it and would otherwise match
    // first.
    if (word(&q, end, "pdfcolorstackinit")) return exec_colorstack_init(ctx, c, s, q, end);
    if (word(&q, end, "pdfcolorstack")) return exec_colorstack(ctx, c, s, q, end);
    return 0;
}

// The outputs change just when a matching special is found, so the caller's presets survive all
// others. Leading spaces are not skipped here, though they are after "pdf:".
void dvi_prescan_special(const char* p, const char* end, float* width, float* height, uint8_t* landscape) {
    if (word(&p, end, "landscape")) {
        *landscape = 1;
        return;
    }
    if (!word(&p, end, "pdf:")) return;
    p = skip_spaces(p, end);
    pagesize(p, end, width, height);
}

// Handles colour stack setup alone and returns 0 for any other special, without touching the
// state.
int dvi_init_special(qvl_ctx* ctx, dvi_context* c, dvi_state* s, const char* p, const char* end) {
    if (!word(&p, end, "pdfcolorstackinit")) return 0;
    return exec_colorstack_init(ctx, c, s, p, end);
}
