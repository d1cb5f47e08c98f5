// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key: the
// one hash behind the mirror's per-process string hash, the build folder's content
// fingerprint and the index cache's file names. The fingerprint and the cache names are
// kept on disk across runs, so its outputs must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornd {

// Fed in pieces: feeding bytes one at a time or at once gives the same value, and
// finish() leaves the state as it was, so every prefix of a key can be hashed in one pass.
class SipHash13 {
public:
    explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void update(std::string_view bytes);
    void update(char c);
    // The eight little-endian bytes of v.
    void update_u64le(std::uint64_t v);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // the bytes after the last whole word, first byte lowest
    std::uint64_t length_ = 0;
};

// The hash of bytes in one call.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace vornd
