// The byte-level encoders of the CFF writer: a growing byte buffer that
// remembers a failed growth, the DICT and Type 2 charstring number forms of
// Adobe's Compact Font Format, and the INDEX structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace t1cff {

// Bytes that grow by doubling (256 at first). A failed growth sets `error`;
// every later write is ignored, and the conversion fails when it checks.
class buf {
public:
    buf() = default;
    ~buf();
    buf(const buf&) = delete;
    buf& operator=(const buf&) = delete;

    void put(const void* bytes, size_t n);
    void byte(int b) {
        const unsigned char c = static_cast<unsigned char>(b);
        put(&c, 1);
    }
    void be(uint32_t v, int n);  // n bytes, big-endian

    const unsigned char* data() const { return bytes_; }
    size_t size() const { return length_; }
    bool error() const { return error_; }
    void clear() { length_ = 0; }
    // Hands the bytes to the caller (malloc'ed; never null), leaving the buffer empty.
    unsigned char* release();

private:
    unsigned char* bytes_ = nullptr;
    size_t length_ = 0, capacity_ = 0;
    bool error_ = false;
};

// An operator: codes of 100 and more are the escaped ones (12, code - 100).
void d_op(buf& b, int code);
inline void t2_op(buf& b, int code) { d_op(b, code); }
// A DICT integer; values outside -32768..32767 are clamped.
void d_int(buf& b, long v);
// A DICT integer in the fixed five-byte form (29 and four bytes).
void d_int32(buf& b, int32_t v);
// A DICT number: an integer form when within 1e-9 of an integer of magnitude
// at most 32767, else a real in nibbles of its "%.10g" text.
void d_num(buf& b, double v);
// A charstring integer; values outside -32768..32767 become the fixed-point
// extremes 32767.0 and -32768.0.
void t2_int(buf& b, long v);
// A charstring number: an integer when within 1e-4 of one, else 16.16 fixed
// point (clamped to -32768..32767.99). Returns the value written, so callers
// advance their point by it and rounding never accumulates.
double t2_num(buf& b, double v);

// An INDEX of elements whose data lie concatenated in `data`, element k
// ending at ends[k].
void index_write(buf& b, const unsigned char* data, const std::vector<size_t>& ends);

}  // namespace t1cff
