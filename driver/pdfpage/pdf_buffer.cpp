// The byte buffer every writer of the one-page PDF appends to, the number
// format of the content stream, the deflate step and the object table of the
// output file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "pdfpage_internal.h"

// Grows byte buffers and numbers the objects of the output file. A failed reservation sets the
// buffer's error flag, after which appends do nothing, so writers can chain calls and test once at
// the end. Successful appends leave room for a zero byte behind len. An object's number comes from
// pdf_alloc, and pdf_begin must run just before its body is written to record the offset.
void vb_free(vb* b) {
    std::free(b->data);
    *b = vb{};
}

int vb_reserve(vb* b, uint64_t extra) {
    if (b->error) return 0;
    // Keeps need below 2^63, so the doubling below cannot wrap round to 0.
    if (extra > UINT64_MAX / 2 - b->len - 1) {
        b->error = 1;
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return 0;
    }
    const uint64_t need = b->len + extra + 1;
    if (need <= b->cap) return 1;
    uint64_t cap = b->cap ? b->cap : 4096;
    while (cap < need) cap *= 2;
    // On failure the old block stays in b->data, where vb_free still releases it.
    void* p = cap > SIZE_MAX ? nullptr : std::realloc(b->data, size_t(cap));
    if (!p) {
        b->error = 1;
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return 0;
    }
    b->data = static_cast<unsigned char*>(p);
    b->cap = cap;
    return 1;
}

void vb_put(vb* b, const void* bytes, size_t n) {
    if (!vb_reserve(b, n)) return;
    if (n) std::memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = 0;
}

void vb_printf(vb* b, const char* format, ...) {
    if (b->error) return;
    char small[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        b->error = 1;
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return;
    }
    if (size_t(n) < sizeof small) {
        vb_put(b, small, size_t(n));
        return;
    }
    if (!vb_reserve(b, uint64_t(n))) return;
    // The first pass used up ap, so it is started again; the closing zero byte lands in the spare
    // byte vb_reserve adds.
    va_start(ap, format);
    std::vsnprintf(reinterpret_cast<char*>(b->data + b->len), size_t(n) + 1, format, ap);
    va_end(ap);
    b->len += uint64_t(n);
}

// Trailing zeros are dropped: with 3 decimals 2.05 becomes 2050, then whole 2 and frac 50, trimmed
// to 5 with two digits left, so the padding restores the zero in 2.05. A value that rounds to 0
// prints without a minus sign.
void vb_num(vb* b, int decimals, int blank, double value) {
    if (!std::isfinite(value) || std::fabs(value) > 1e12) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        value = 0;
    }
    static const int64_t scale[] = {1, 10, 100, 1000, 10000, 100000};
    if (decimals < 0) decimals = 0;
    if (decimals > 5) decimals = 5;
    // Half away from zero: llround's rule.
    int64_t v = std::llround(value * double(scale[decimals]));
    char text[48];
    char* p = text;
    if (blank) *p++ = ' ';
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    const int64_t whole = v / scale[decimals];
    int64_t frac = v % scale[decimals];
    p += std::snprintf(p, 24, "%lld", static_cast<long long>(whole));
    if (frac) {
        int digits = decimals;
        while (frac % 10 == 0) {
            frac /= 10;
            digits--;
        }
        p += std::snprintf(p, 24, ".%0*lld", digits, static_cast<long long>(frac));
    }
    vb_put(b, text, size_t(p - text));
}

int deflate_buf(const unsigned char* bytes, size_t n, vb* out) {
    // vb_reserve fails silently on an earlier error, so the status is set here.
    if (out->error) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return 0;
    }
    out->len = 0;
    const uLong bound = compressBound(uLong(n));
    if (!vb_reserve(out, bound + 1)) return 0;
    uLongf dest = bound;
    if (compress2(out->data, &dest, n ? bytes : reinterpret_cast<const Bytef*>(""), uLong(n), 6) != Z_OK) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return 0;
    }
    out->len = dest;
    out->data[out->len] = 0;
    return 1;
}

int pdf_alloc(pdf_out* out) {
    try {
        out->offsets.push_back(0);
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    return out->first + int(out->offsets.size()) - 1;
}

// Numbers outside the table, such as the -1 of a failed pdf_alloc, leave offsets untouched. With
// first 12, object 14 fills offsets[2].
void pdf_begin(pdf_out* out, int number) {
    const size_t i = size_t(number - out->first);
    if (number >= out->first && i < out->offsets.size()) out->offsets[i] = out->buf.len;
    vb_printf(&out->buf, "%d 0 obj\n", number);
}
