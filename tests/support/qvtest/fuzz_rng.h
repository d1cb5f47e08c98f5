// A small seeded random generator for fuzz loops (see FuzzLoop in support.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvtest {

// The generator of the fuzz loops that pick positions and values themselves, seeded
// with FuzzLoop::seed(): xorshift64, the same sequence on every machine and library. A
// zero seed is replaced by a fixed one, since xorshift never leaves zero.
class FuzzRng {
public:
    explicit FuzzRng(uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    // A number in [0, n); 0 when n is 0.
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }

private:
    uint64_t s_;
};

}  // namespace qvtest
