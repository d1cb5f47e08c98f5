// Scaled arithmetic edge cases, and the random-number generator against the
// sequences of TeX Live's xetex for the same seeds.
#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "xetex_reference.h"
#include "xetex.h"

namespace {

using namespace qx;

TEST(ScaledMath, RoundingAndHalving) {
    struct Case {
        double r;
        int32_t want;
    };
    for (const Case& c : std::vector<Case>{{2.5, 3},
                                           {-2.5, -3},
                                           {2.4999, 2},
                                           {-0.4, 0},
                                           {1e10, INT_MAX},
                                           {-1e10, INT_MIN},
                                           {2147483647.0, INT_MAX},
                                           {-2147483648.0, INT_MIN}}) {
        EXPECT_EQ(tex_round(c.r), c.want) << c.r;
    }
    struct HalfCase {
        int32_t x, want;
    };
    for (const HalfCase& c : std::vector<HalfCase>{{-3, -1}, {3, 2}, {-4, -2}, {0, 0}, {INT_MIN, -0x40000000}}) {
        EXPECT_EQ(half(c.x), c.want) << c.x;
    }
}

// Each row: the operation, its result, the remainder it leaves (when it sets one)
// and whether it reports an overflow.
TEST(ScaledMath, DivisionsProductsAndOverflow) {
    struct Case {
        const char* what;
        int32_t (*op)(int32_t, int32_t, int32_t);
        int32_t a, b, c;
        int32_t want;
        int32_t remainder;  // INT_MIN: not checked
        bool overflow;
    };
    auto over_n = [](int32_t x, int32_t n, int32_t) { return x_over_n(x, n); };
    auto xn = [](int32_t x, int32_t n, int32_t d) { return xn_over_d(x, n, d); };
    auto rxn = [](int32_t x, int32_t n, int32_t d) { return round_xn_over_d(x, n, d); };
    auto madd_int = [](int32_t n, int32_t x, int32_t y) { return mult_and_add(n, x, y, 0x7FFFFFFF); };
    auto madd_dim = [](int32_t n, int32_t x, int32_t y) { return mult_and_add(n, x, y, 0x3FFFFFFF); };
    const std::vector<Case> cases{
        {"x_over_n(-7, 2)", over_n, -7, 2, 0, -3, -1, false},
        {"x_over_n(7, -2)", over_n, 7, -2, 0, -3, -1, false},
        {"x_over_n(-7, -2)", over_n, -7, -2, 0, 3, 1, false},
        {"x_over_n(5, 0)", over_n, 5, 0, 0, 0, 5, true},
        {"xn_over_d(65536, 3, 4)", xn, 65536, 3, 4, 49152, 0, false},
        {"xn_over_d(-10, 1, 3)", xn, -10, 1, 3, -3, -1, false},
        {"xn_over_d(INT_MAX, 1, 2)", xn, INT_MAX, 1, 2, 0x3FFFFFFF, 1, false},
        // A quotient of 2^30 or more overflows; the result is then the partial product.
        {"xn_over_d(1000000000, 65536, 1)", xn, 1000000000, 65536, 1, 2000000000, INT_MIN, true},
        {"xn_over_d(INT_MIN, 1, 2)", xn, INT_MIN, 1, 2, -65536, INT_MIN, true},
        {"round_xn_over_d(1, 1, 2)", rxn, 1, 1, 2, 1, INT_MIN, false},
        {"round_xn_over_d(-5, 1, 4)", rxn, -5, 1, 4, -1, INT_MIN, false},
        {"round_xn_over_d(7, 1, 4)", rxn, 7, 1, 4, 2, INT_MIN, false},
        {"mult_and_add(2, 2^30, 0) integer", madd_int, 2, 0x40000000, 0, 0, INT_MIN, true},
        // An integer bound plus a positive addend must not wrap into a false overflow.
        {"mult_and_add(2, 2^30 - 1, 1) integer", madd_int, 2, 0x3FFFFFFF, 1, 0x7FFFFFFF, INT_MIN, false},
        {"mult_and_add(-3, 5, 1) integer", madd_int, -3, 5, 1, -14, INT_MIN, false},
        {"mult_and_add(0, anything, 9)", madd_int, 0, 0x7FFFFFFF, 9, 9, INT_MIN, false},
        {"mult_and_add(2, 2^29, 0) dimension", madd_dim, 2, 0x20000000, 0, 0, INT_MIN, true},
        {"mult_and_add(-2, 2^29, 0) dimension", madd_dim, -2, 0x20000000, 0, 0, INT_MIN, true},
        {"mult_and_add(1, -2^30 + 1, 0) dimension", madd_dim, 1, -0x3FFFFFFF, 0, -0x3FFFFFFF, INT_MIN, false},
    };
    for (const Case& c : cases) {
        arith_error = false;
        tex_remainder = 12345;
        EXPECT_EQ(c.op(c.a, c.b, c.c), c.want) << c.what;
        if (c.remainder != INT_MIN) {
            EXPECT_EQ(tex_remainder, c.remainder) << c.what;
        }
        EXPECT_EQ(arith_error, c.overflow) << c.what;
    }
    arith_error = false;
}

// ---- Random numbers --------------------------------------------------------------

// One seed and the draws made after it: \uniformdeviate bound (or \normaldeviate
// when `normal`).
struct Draw {
    bool normal;
    int32_t bound;
};

const std::vector<int32_t> seeds{1, 0, -1, 31415926, 268435455, 268435456, 999999999, -123456789, 2147483647};
const std::vector<Draw> draws{{false, 1000},    {false, 1000000}, {false, 2147483647}, {true, 0}, {true, 0},
                              {false, -1000},   {false, 0},       {false, 1},          {true, 0}, {false, 65536},
                              {false, 7},       {true, 0},        {false, 100},        {false, -2147483647}};

std::vector<int32_t> our_sequence(int32_t seed) {
    fill_arithmetic_tables();
    init_randoms(seed);
    std::vector<int32_t> out;
    for (const Draw& d : draws) out.push_back(d.normal ? norm_rand() : unif_rand(d.bound));
    return out;
}

TEST(RandomNumbers, SequencesEqualThoseOfXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::ostringstream tex;
    tex << "\\catcode`\\{=1 \\catcode`\\}=2\n";
    for (int32_t seed : seeds) {
        tex << "\\setrandomseed " << seed << "\n";
        for (const Draw& d : draws) {
            if (d.normal) tex << "\\message{[\\normaldeviate]}\n";
            else tex << "\\message{[\\uniformdeviate " << d.bound << "]}\n";
        }
    }
    tex << "\\end\n";
    std::string log = qxtest::xetex_initex_log(tex.str());
    // The log wraps its lines at 79 columns, through the middle of numbers.
    std::erase(log, '\n');
    std::vector<int32_t> theirs;
    static const std::regex number(R"(\[(-?[0-9]+)\])");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), number); it != std::sregex_iterator(); ++it)
        theirs.push_back(std::stoi((*it)[1].str()));
    ASSERT_EQ(theirs.size(), seeds.size() * draws.size()) << log;
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::vector<int32_t> want(theirs.begin() + static_cast<std::ptrdiff_t>(i * draws.size()),
                                  theirs.begin() + static_cast<std::ptrdiff_t>((i + 1) * draws.size()));
        EXPECT_EQ(our_sequence(seeds[i]), want) << "seed " << seeds[i];
    }
}

TEST(RandomNumbers, SeedMagnitudesAndRanges) {
    // A seed and its negation give the same sequence; large seeds are halved.
    EXPECT_EQ(our_sequence(-31415926), our_sequence(31415926));
    EXPECT_EQ(our_sequence(268435456), our_sequence(134217728));
    EXPECT_EQ(our_sequence(1073741824), our_sequence(134217728));
    // The magnitude of INT_MIN is 2^31, halved to 2^27 like any other: its draws stay
    // in range (xetex uses the negative value as it stands and returns \uniformdeviate
    // 1000 = -759 for it).
    EXPECT_EQ(our_sequence(INT_MIN), our_sequence(134217728));
    init_randoms(INT_MIN);
    for (int i = 0; i < 2000; ++i) {
        int32_t v = unif_rand(1000);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 1000);
    }
    init_randoms(42);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(unif_rand(0), 0);
        int32_t v = unif_rand(-10);
        ASSERT_GE(v, -9);
        ASSERT_LE(v, 0);
        v = unif_rand(INT_MIN);
        ASSERT_LE(v, 0);
        ASSERT_GT(v, INT_MIN);
    }
}

TEST(ElapsedTime, MicrointervalSinceTheReferenceInstant) {
    int32_t s;
    int32_t us;
    get_seconds_and_micros(&s, &us);
    epochseconds = s;
    microseconds = us;
    int32_t now = get_microinterval();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 65536);  // well under a second
    // Two seconds ago, at a later microsecond than now: one second is borrowed.
    epochseconds = s - 2;
    microseconds = 999999;
    int32_t later = get_microinterval();
    EXPECT_GE(later, 65536);
    EXPECT_LE(later, 2 * 65536);
    // Ten hours ago is out of range.
    epochseconds = s - 36000;
    EXPECT_EQ(get_microinterval(), -1);
}

}  // namespace
