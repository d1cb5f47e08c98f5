// Scaled arithmetic and random numbers.
//
// Everything here is integer arithmetic whose results must be the same on every
// machine; the engine is compiled with wraparound semantics, and the few places
// where a magnitude of INT_MIN could appear handle it explicitly.
#include "xetex-scaledmath.h"

#include <climits>
#include <cstdlib>

#include "xetex-globals.h"
#include "xetex-texmfmp.h"

namespace qx {

namespace {

constexpr int32_t fraction_half = 0x8000000;  // 2^27
constexpr int32_t fraction_one = 0x10000000;  // 2^28: 1.0 as a fraction
constexpr int32_t fraction_four = 0x40000000;  // 2^30
constexpr int32_t el_gordo = 0x7FFFFFFF;

// |x| as an unsigned value, exact also for INT_MIN.
inline uint32_t magnitude(int32_t x) { return x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x); }

// q·f / 2^28 rounded, for q >= 0 and a fraction f; negative arguments give the
// negated result of their magnitudes.
int32_t fraction_product(int32_t q, int32_t f) {
    bool negative = false;
    if (f < 0) {
        f = -f;
        negative = !negative;
    }
    if (q < 0) {
        q = -q;
        negative = !negative;
    }
    int32_t n = f / fraction_one;
    f = f % fraction_one;
    if (n > 0) {
        if (q > el_gordo / n) {
            arith_error = true;
            n = el_gordo;
        } else {
            n = n * q;
        }
    }
    f += fraction_one;
    int32_t p = fraction_half;
    do {
        if (q < fraction_four) {
            p = (f & 1) ? (p + q) / 2 : p / 2;
        } else {
            p = (f & 1) ? p + (q - p) / 2 : p / 2;
        }
        f /= 2;
    } while (f != 1);
    if (n > el_gordo - p) {
        arith_error = true;
        n = el_gordo - p;
    }
    int32_t r = n + p;
    return negative ? -r : r;
}

// 2^28 · p / q rounded, for q > 0.
int32_t fraction_quotient(int32_t p, int32_t q) {
    bool negative = p < 0;
    int64_t a = magnitude(p);
    int64_t n = a / q;
    int64_t r = a % q;
    if (n >= 8) {
        arith_error = true;
        return negative ? -el_gordo : el_gordo;
    }
    int64_t f = 1;
    do {
        if (2 * r - q >= 0) {
            f = 2 * f + 1;
            r = 2 * r - q;
        } else {
            f = 2 * f;
            r = 2 * r;
        }
    } while (f < fraction_one);
    if (2 * r - q >= 0) ++f;
    int64_t result = f + (n - 1) * fraction_one;
    return static_cast<int32_t>(negative ? -result : result);
}

// 2^24 · ln(x / 2^16), for x > 0.
int32_t scaled_log(int32_t x) {
    int32_t y = 1302456860;
    int32_t z = 6581195;
    while (x < fraction_four) {
        x = 2 * x;
        y -= 93032639;
        z -= 48782;
    }
    y += z / unity;
    int32_t k = 2;
    while (x > fraction_four + 4) {
        z = (x - 1) / two_to_the[k] + 1;
        while (x < fraction_four + z) {
            z = (z + 1) / 2;
            ++k;
        }
        y += spec_log[k];
        x -= z;
    }
    return y / 8;
}

void refresh_randoms() {
    for (int k = 0; k <= 23; ++k) {
        int32_t x = randoms[k] - randoms[k + 31];
        if (x < 0) x += fraction_one;
        randoms[k] = x;
    }
    for (int k = 24; k <= 54; ++k) {
        int32_t x = randoms[k] - randoms[k - 24];
        if (x < 0) x += fraction_one;
        randoms[k] = x;
    }
    j_random = 54;
}

// Steps the generator and returns the value it now points at.
int32_t next_random() {
    if (j_random == 0) refresh_randoms();
    else --j_random;
    return randoms[j_random];
}

}  // namespace

void fill_arithmetic_tables() {
    static constexpr int32_t logs[29] = {0,       93032640, 38612034, 17922280, 8662214, 4261238, 2113709, 1052693,
                                         525315,  262400,   131136,   65552,    32772,   16385,   8192,    4096,
                                         2048,    1024,     512,      256,      128,     64,      32,      16,
                                         8,       4,        2,        1,        1};
    for (int k = 0; k <= 30; ++k) two_to_the[k] = int32_t{1} << k;
    for (int k = 1; k <= 28; ++k) spec_log[k] = logs[k];
}

int32_t tex_round(double r) {
    if (r > 2147483647.0) return INT_MAX;
    if (r < -2147483648.0) return INT_MIN;
    if (r >= 0.0) return static_cast<int32_t>(r + 0.5);
    return static_cast<int32_t>(r - 0.5);
}

int32_t half(int32_t x) { return (x + (x & 1)) >> 1; }

scaled mult_and_add(int32_t n, scaled x, scaled y, scaled max_answer) {
    if (n < 0) {
        x = -x;
        n = -n;
    }
    if (n == 0) return y;
    // The bounds in 64 bits: max_answer + y must not wrap for an integer maximum.
    int64_t nx = n;
    if (x <= (int64_t{max_answer} - y) / nx && -int64_t{x} <= (int64_t{max_answer} + y) / nx) return n * x + y;
    arith_error = true;
    return 0;
}

scaled x_over_n(scaled x, int32_t n) {
    if (n == 0) {
        arith_error = true;
        tex_remainder = x;
        return 0;
    }
    if (n < 0) {
        x = -x;
        n = -n;
    }
    if (x >= 0) {
        tex_remainder = x % n;
        return x / n;
    }
    tex_remainder = -((-x) % n);
    return -((-x) / n);
}

namespace {

// x·n/d for 0 <= n, d <= 65536 in 32-bit steps; sets the magnitude of the quotient
// and of what is left over (v) for the two public forms.
struct xn_parts {
    int32_t quotient;  // magnitude
    int32_t v;
    bool negative;
};

xn_parts xn_over_d_parts(scaled x, int32_t n, int32_t d) {
    xn_parts r{};
    r.negative = x < 0;
    // |x| < 2^31 except for INT_MIN, whose magnitude 2^31 still splits exactly.
    uint32_t a = magnitude(x);
    int32_t t = static_cast<int32_t>(a % 0x8000u) * n;
    int32_t u = static_cast<int32_t>(a / 0x8000u) * n + t / 0x8000;
    r.v = (u % d) * 0x8000 + t % 0x8000;
    if (u / d >= 0x8000) {
        arith_error = true;
        r.quotient = u;
    } else {
        r.quotient = 0x8000 * (u / d) + r.v / d;
    }
    return r;
}

}  // namespace

scaled xn_over_d(scaled x, int32_t n, int32_t d) {
    xn_parts r = xn_over_d_parts(x, n, d);
    int32_t rem = r.v % d;
    tex_remainder = r.negative ? -rem : rem;
    return r.negative ? -r.quotient : r.quotient;
}

scaled round_xn_over_d(scaled x, int32_t n, int32_t d) {
    xn_parts r = xn_over_d_parts(x, n, d);
    int32_t q = r.quotient;
    if (2 * (r.v % d) >= d) ++q;
    return r.negative ? -q : q;
}

void init_randoms(int32_t seed) {
    // The magnitude of INT_MIN is 2^31, halved like any other large seed.
    uint32_t m = magnitude(seed);
    while (m >= static_cast<uint32_t>(fraction_one)) m /= 2;
    int32_t j = static_cast<int32_t>(m);
    int32_t k = 1;
    for (int i = 0; i <= 54; ++i) {
        int32_t jj = k;
        k = j - k;
        j = jj;
        if (k < 0) k += fraction_one;
        randoms[(i * 21) % 55] = j;
    }
    refresh_randoms();
    refresh_randoms();
    refresh_randoms();
}

int32_t unif_rand(int32_t x) {
    // \uniformdeviate of INT_MIN draws from the largest representable range.
    int32_t ax = x == INT_MIN ? INT_MAX : std::abs(x);
    int32_t y = fraction_product(ax, next_random());
    if (y == ax) return 0;
    return x > 0 ? y : -y;
}

int32_t norm_rand() {
    for (;;) {
        int32_t x;
        int32_t u;
        do {
            x = fraction_product(112429, next_random() - fraction_half);
            u = next_random();
        } while (std::abs(x) >= u);
        x = fraction_quotient(x, u);
        int32_t l = 139548960 - scaled_log(u);
        if (1024 * static_cast<int64_t>(l) >= static_cast<int64_t>(x) * x) return x;
    }
}

int32_t get_microinterval() {
    int32_t s;
    int32_t m;
    get_seconds_and_micros(&s, &m);
    if (s - epochseconds > 32767) return -1;
    int32_t d;
    int32_t u;
    if (microseconds > m) {
        d = s - epochseconds - 1;
        u = m + 1000000 - microseconds;
    } else {
        d = s - epochseconds;
        u = m - microseconds;
    }
    return static_cast<int32_t>(d * 65536 + static_cast<double>(u) / 100 * 65536 / 10000);
}

}  // namespace qx
