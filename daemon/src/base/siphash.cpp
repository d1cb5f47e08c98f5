/*
 * Computes the keyed hash incrementally. Bytes collect in tail_ until eight form a word, which
 * compress() mixes into the four state words; finish() pads and finalises a copy, so more input
 * may follow.
 */
#include "siphash.h"

namespace vornd {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::compress(std::uint64_t m) {
    v3_ ^= m;
    sipround(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHash13::update(char c) {
    // Going through unsigned char prevents sign extension: a byte of 0x80 or above would otherwise
    // set every higher byte of the word.
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
    if (++length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
    }
}

void SipHash13::update(std::string_view bytes) {
    for (char c : bytes) update(c);
}

void SipHash13::update_u64le(std::uint64_t v) {
    // Shifting out the bytes makes the result independent of the machine's byte order.
    for (int i = 0; i < 8; ++i) update(static_cast<char>(v >> (8 * i)));
}

// At most seven bytes are pending, so the top byte is free: after 11 bytes, three are pending and
// the top byte is 11.
std::uint64_t SipHash13::finish() const {
    SipHash13 s = *this;
    // The last word carries the length's low byte in its top byte.
    s.compress(s.tail_ | (s.length_ << 56));
    s.v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) sipround(s.v0_, s.v1_, s.v2_, s.v3_);
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    SipHash13 h(k0, k1);
    h.update(bytes);
    return h.finish();
}

}  // namespace vornd
