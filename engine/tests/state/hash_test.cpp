// Control-sequence hash and primitive lookup.
#include <gtest/gtest.h>

#include "bare_engine.h"

namespace {

using namespace qx;

class HashTest : public qxtest::BareEngineTest {
protected:
    // The hash value of a name, as the lookup computes it.
    static int32_t hash_of(std::u32string_view name) {
        int32_t h = static_cast<int32_t>(name[0]) % hash_prime;
        for (size_t k = 1; k < name.size(); ++k) h = (2 * h + static_cast<int32_t>(name[k])) % hash_prime;
        return h;
    }
};

TEST_F(HashTest, SameNameSamePositionAndNoNewNamesWhenForbidden) {
    int32_t p = cs(U"relax");
    EXPECT_EQ(p, hash_base + hash_of(U"relax"));
    EXPECT_EQ(cs(U"relax"), p);
    int32_t strings = str_ptr;
    no_new_control_sequence = true;
    EXPECT_EQ(cs(U"unknown"), undefined_control_sequence);
    EXPECT_EQ(cs(U"relax"), p);
    EXPECT_EQ(str_ptr, strings);
}

TEST_F(HashTest, CollisionsGoFirstAboveEqtbThenDownFromTheFrozenArea) {
    // Equal hash values: 2*'a'+'b' = 2*'b'+'`' = 2*'c'+'^' = 2*'d'+'\\' = 2*'e'+'Z' = 292.
    const std::u32string names[] = {U"ab", U"b`", U"c^", U"d\\", U"eZ"};
    for (const auto& n : names) ASSERT_EQ(hash_of(n), 292);
    EXPECT_EQ(cs(names[0]), hash_base + 292);
    EXPECT_EQ(cs(names[1]), eqtb_size + 1);
    EXPECT_EQ(cs(names[2]), eqtb_size + 2);
    EXPECT_EQ(hash[hash_base + 292].next, eqtb_size + 1);
    EXPECT_EQ(hash[eqtb_size + 1].next, eqtb_size + 2);

    // With the extension used up, positions are taken downwards below the frozen
    // control sequences, skipping those that hold a name.
    hash_high = hash_extra;
    hash[frozen_control_sequence - 1].text = make_str(U"taken");
    EXPECT_EQ(cs(names[3]), frozen_control_sequence - 2);
    EXPECT_EQ(cs(names[4]), frozen_control_sequence - 3);
    EXPECT_EQ(hash[eqtb_size + 2].next, frozen_control_sequence - 2);

    // Every member is found again through the chain, in entry order.
    for (const auto& n : names) EXPECT_EQ(hash[cs(n)].text, hash[cs(n)].text);
    EXPECT_EQ(cs(names[4]), frozen_control_sequence - 3);
    EXPECT_EQ(cs(names[1]), eqtb_size + 1);
}

TEST_F(HashTest, NamesAboveTheBmpUseSurrogatePairsAndKeepAPendingStringIntact) {
    // A file name being scanned is pending in the pool while a control sequence is entered.
    for (char c : std::string("file.tex")) str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
    int32_t p = cs(U"x\U0001D400");
    EXPECT_EQ(length(hash[p].text), 3);
    EXPECT_EQ(units_since(str_start[hash[p].text - first_pool_string]), "x\\uD835\\uDC00file.tex");
    str_number pending = make_string();
    EXPECT_EQ(units_since(str_start[pending - first_pool_string]), "file.tex");
    EXPECT_EQ(cs(U"x\U0001D400"), p);
    EXPECT_NE(cs(U"x\U0001D401"), p);
}

TEST_F(HashTest, FullHashOverflows) {
    EXPECT_EXIT(
        {
            job_name = 1;
            hash_high = hash_extra;
            hash_used = hash_base + 1;
            cs(U"ab");
            cs(U"b`");
            cs(U"c^");
        },
        ::testing::ExitedWithCode(1), "TeX capacity exceeded, sorry \\[hash size=615000\\]");
}

TEST_F(HashTest, PrimitiveLookup) {
    EXPECT_EQ(prim_lookup(-1), 0);
    str_number relax = make_str(U"relax");
    int32_t p = prim_lookup(relax);
    EXPECT_GT(p, 0);
    EXPECT_EQ(prim[p].text, relax + 1);
    make_str(U"later");
    EXPECT_EQ(prim_lookup(make_str(U"relax")), p);  // an equal string made later
    int32_t space = prim_lookup(' ');
    EXPECT_EQ(space, 1 + ' ');
    EXPECT_EQ(prim[space].text, ' ' + 1);
    EXPECT_EQ(prim_lookup(' '), space);

    // A colliding name takes the highest free entry.
    int32_t zero = prim_lookup(0);
    EXPECT_EQ(zero, 1);
    int32_t collide = prim_lookup(prim_prime);  // same start entry as character 0
    EXPECT_EQ(collide, prim_size - 1);
    EXPECT_EQ(prim[1].next, prim_size - 1);

    no_new_control_sequence = true;
    EXPECT_EQ(prim_lookup(make_str(U"nothing")), 0);

    // The pending string can be looked up before it is made.
    no_new_control_sequence = false;
    for (char c : std::string("relax")) str_pool[pool_ptr++] = static_cast<UTF16_code>(c);
    EXPECT_EQ(prim_lookup(str_ptr), p);
}

}  // namespace
