/*
 * Appends CFF numbers, operators and INDEX structures to a growing byte buffer. Each write ends in
 * buf::put, so after one failed growth the later writes do nothing and a caller can emit a whole
 * structure before testing error(). DICT and charstring operands share the one-, two- and
 * three-byte integer forms but part ways beyond them: a DICT real is packed decimal text, a
 * charstring fraction is 16.16 fixed point, so the two families are not interchangeable.
 */
#include "t1cff_encode.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace t1cff {

buf::~buf() { std::free(bytes_); }

void buf::put(const void* bytes, size_t n) {
    if (error_ || n == 0) return;
    // Comparing with the room left, not with length_ + n, keeps the test from overflowing. With
    // 250 of 256 bytes used, 20 more double the capacity to 512.
    if (n > capacity_ - length_) {
        size_t cap = capacity_ ? capacity_ : 256;
        while (cap - length_ < n) {
            if (cap > SIZE_MAX / 2) {
                error_ = true;
                return;
            }
            cap *= 2;
        }
        void* grown = std::realloc(bytes_, cap);
        if (!grown) {
            error_ = true;
            return;
        }
        bytes_ = static_cast<unsigned char*>(grown);
        capacity_ = cap;
    }
    std::memcpy(bytes_ + length_, bytes, n);
    length_ += n;
}

void buf::be(uint32_t v, int n) {
    unsigned char out[4];
    for (int k = 0; k < n; k++) out[k] = static_cast<unsigned char>(v >> (8 * (n - 1 - k)));
    put(out, size_t(n));
}

unsigned char* buf::release() {
    unsigned char* out = bytes_ ? bytes_ : static_cast<unsigned char*>(std::malloc(1));
    bytes_ = nullptr;
    length_ = capacity_ = 0;
    return out;
}

void d_op(buf& b, int code) {
    if (code >= 100) {
        b.byte(12);
        b.byte(code - 100);
    } else {
        b.byte(code);
    }
}

namespace {

// The one- and two-byte integer forms shared by DICTs and charstrings (|v| <= 1131).
void small_int(buf& b, long v) {
    // 108 becomes 247, 0 and 1131 becomes 250, 255; -1131 becomes 254, 255.
    if (v >= -107 && v <= 107) {
        b.byte(int(v + 139));
    } else if (v >= 108) {
        b.byte(int(247 + (v - 108) / 256));
        b.byte(int((v - 108) % 256));
    } else {
        b.byte(int(251 + (-v - 108) / 256));
        b.byte(int((-v - 108) % 256));
    }
}

void short_int(buf& b, long v) {
    b.byte(28);
    b.be(uint32_t(v) & 0xFFFF, 2);
}

}  // namespace

void d_int(buf& b, long v) {
    if (v >= -1131 && v <= 1131) return small_int(b, v);
    short_int(b, v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

void d_int32(buf& b, int32_t v) {
    b.byte(29);
    b.be(uint32_t(v), 4);
}

void d_num(buf& b, double v) {
    const double r = std::nearbyint(v);
    if (std::fabs(v - r) <= 1e-9 && std::fabs(r) <= 32767) return d_int(b, long(r));
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", v);
    unsigned char nibbles[80];
    int n = 0;
    for (const char* p = text; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            nibbles[n++] = static_cast<unsigned char>(*p - '0');
        } else if (*p == '.') {
            nibbles[n++] = 0xa;
        } else if (*p == 'e' || *p == 'E') {
            if (p[1] == '-') {
                nibbles[n++] = 0xc;
                p++;
            } else {
                nibbles[n++] = 0xb;
                if (p[1] == '+') p++;
            }
        } else if (*p == '-') {
            nibbles[n++] = 0xe;
        }
    }
    // The nibble f ends the number, and a second one fills the last byte when the count is odd:
    // -2.25 gives e2 a2 5f, 0.039625 gives 0a 03 96 25 ff.
    nibbles[n++] = 0xf;
    if (n % 2) nibbles[n++] = 0xf;
    b.byte(30);
    for (int k = 0; k < n; k += 2) b.byte(nibbles[k] << 4 | nibbles[k + 1]);
}

void t2_int(buf& b, long v) {
    if (v >= -1131 && v <= 1131) return small_int(b, v);
    if (v >= -32768 && v <= 32767) return short_int(b, v);
    b.byte(255);
    b.be(v > 32767 ? 0x7FFF0000u : 0x80000000u, 4);
}

double t2_num(buf& b, double v) {
    const double r = std::nearbyint(v);
    if (std::fabs(v - r) <= 1e-4 && r >= -32768 && r <= 32767) {
        t2_int(b, long(r));
        return r;
    }
    if (!(v >= -32768)) v = -32768;  // also NaN, which no caller should pass
    if (v > 32767) v = 32767.99;
    const int32_t fixed = int32_t(std::llround(v * 65536.0));
    b.byte(255);
    b.be(uint32_t(fixed), 4);
    // The rounded value goes back, not v: 0.3 is stored as 19661 / 65536, about 0.300003.
    return fixed / 65536.0;
}

void index_write(buf& b, const unsigned char* data, const std::vector<size_t>& ends) {
    const size_t count = ends.size();
    b.be(uint32_t(count), 2);
    if (count == 0) return;
    const size_t total = ends.back();
    // Offsets count from 1, so the last one is total + 1 and decides the offset width. Ends {3, 5}
    // give count 2, width 1, offsets 1, 4, 6 and five data bytes; a total of 255 already needs
    // two-byte offsets.
    const size_t last = total + 1;
    const int off_size = last < 256 ? 1 : last <= 65535 ? 2 : last < (size_t(1) << 24) ? 3 : 4;
    b.byte(off_size);
    b.be(1, off_size);
    for (size_t k = 0; k < count; k++) b.be(uint32_t(ends[k] + 1), off_size);
    b.put(data, total);
}

}  // namespace t1cff
