/*
 * Checks that values pushed one after another onto a vstack come back with the same kinds, nesting
 * and contents, and that misuse throws an error with a fixed message. Each test starts with a new
 * context and an empty stack. Pushes and begin/end pairs build values, a getter such as
 * vstack_get_values hands out what lies at top level, and the val_ functions read through the
 * handles it gave, which a later push makes stale. Errors thrown in the context are turned into
 * strings so that a table can compare them.
 */
#include "vstack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "value_text.h"

namespace {

// Members are initialised in the order of declaration, so ctx must stand before vs, whose
// initialiser uses it. The destructor frees in the reverse order, because vstack_free still needs
// the context.
struct Fixture : testing::Test {
    qvl_ctx* ctx = qvl_new_ctx();
    vstack* vs = vstack_new(ctx);
    ~Fixture() override {
        vstack_free(ctx, vs);
        qvl_drop_ctx(ctx);
    }
    // Runs `f` and returns the error message it threw, or "" when none.
    std::string error_of(const std::function<void()>& f) {
        std::string msg;
        qvl_try(ctx) { f(); }
        // msg stays empty when f returns normally, so a case that expects an error fails on the
        // comparison instead of passing unnoticed.
        qvl_catch(ctx) { msg = qvl_err_caught_message(ctx); }
        return msg;
    }
    std::string show(vstack_val v) { return drivertest::show_value(ctx, vs, v); }
};

using VStack = Fixture;

TEST_F(VStack, BuildsNestedValuesAndReadsThemBack) {
    // 2^24 + 1 is the first whole number a float cannot hold: it would round to 16777216. The
    // exact comparison below shows that numbers keep double precision on their way through the
    // stack.
    vstack_push_number(ctx, vs, 16777217.0);  // not representable as a float
    vstack_begin_array(ctx, vs);
    // With the one just opened this makes three open arrays. The first end closes [true], the
    // second closes [[true] null], and the third closes the outer array after the empty string.
    for (int depth = 0; depth < 2; depth++) vstack_begin_array(ctx, vs);
    vstack_push_bool(ctx, vs, 1);
    vstack_end_array(ctx, vs);
    vstack_push_null(ctx, vs);
    vstack_end_array(ctx, vs);
    vstack_begin_string(ctx, vs);
    vstack_end_string(ctx, vs);
    vstack_end_array(ctx, vs);
    vstack_begin_dict(ctx, vs);
    // A dict takes keys and values in turn: here the name k with a reference, then the name z with
    // a hex string.
    vstack_begin_name(ctx, vs);
    vstack_push_chars(ctx, vs, "k", 1);
    vstack_end_name(ctx, vs);
    vstack_push_ref(ctx, vs, 12, 3);
    vstack_begin_name(ctx, vs);
    vstack_push_char(ctx, vs, 'z');
    vstack_end_name(ctx, vs);
    vstack_begin_hexstring(ctx, vs);
    vstack_push_chars(ctx, vs, "ab", 2);
    vstack_end_hexstring(ctx, vs);
    vstack_end_dict(ctx, vs);
    EXPECT_TRUE(vstack_at_top_level(vs));

    vstack_val all = vstack_get_values(ctx, vs);
    ASSERT_EQ(val_length(all), 3u);
    EXPECT_EQ(val_number(ctx, vs, val_array_get(ctx, vs, all, 0)), 16777217.0);
    vstack_val outer = val_array_get(ctx, vs, all, 1);
    EXPECT_EQ(show(outer), "[[[true] null] \"\"]");
    EXPECT_EQ(val_length(outer), 2u);  // one element per inner array, plus the string
    vstack_val dict = val_array_get(ctx, vs, all, 2);
    EXPECT_EQ(val_kind(val_dict_get_value(ctx, vs, dict, 0)), VAL_REF);
    EXPECT_EQ(val_ref_object(val_dict_get_value(ctx, vs, dict, 0)), 12u);
    EXPECT_STREQ(val_string(ctx, vs, val_dict_get_value(ctx, vs, dict, 1)), "ab");  // last entry reachable
    EXPECT_STREQ(val_as_name(ctx, vs, val_dict_get_key(ctx, vs, dict, 1)), "z");
    // Asking for a name as a string yields null here, while val_string throws when it is given a
    // number in the misuse table.
    EXPECT_EQ(val_as_string(ctx, vs, val_dict_get_key(ctx, vs, dict, 1)), nullptr);
}

TEST_F(VStack, EmptyTopLevelIsAnEmptyArray) {
    vstack_val v = vstack_get_values(ctx, vs);
    EXPECT_EQ(val_kind(v), VAL_ARRAY);
    EXPECT_EQ(val_length(v), 0u);
}

TEST_F(VStack, MisuseIsReportedWithTheOperationsName) {
    struct Case {
        const char* what;
        std::function<void()> setup_and_fail;
        std::string message;
    };
    Case cases[] = {
        {"end array at top level", [&] { vstack_end_array(ctx, vs); }, "vstack_end_array: invalid context"},
        {"odd dict",
         [&] {
             // A single item cannot form a key and value pair, so closing the dict throws.
             vstack_begin_dict(ctx, vs);
             vstack_push_null(ctx, vs);
             vstack_end_dict(ctx, vs);
         },
         "vstack: unterminated dict"},
        {"close dict as array",
         [&] {
             vstack_begin_dict(ctx, vs);
             vstack_end_array(ctx, vs);
         },
         "vstack_end_array: invalid context"},
        {"push inside string",
         [&] {
             vstack_begin_string(ctx, vs);
             vstack_push_null(ctx, vs);
         },
         "vstack_push_null: invalid context"},
        {"chars outside string", [&] { vstack_push_chars(ctx, vs, "x", 1); }, "vstack_push_chars: invalid context"},
        {"end name of a string",
         [&] {
             vstack_begin_string(ctx, vs);
             vstack_end_name(ctx, vs);
         },
         "vstack_end_name: invalid context"},
        {"values inside array",
         [&] {
             vstack_begin_array(ctx, vs);
             vstack_get_values(ctx, vs);
         },
         "vstack_get_values: invalid context"},
        {"arity",
         [&] {
             vstack_val out[3];
             vstack_push_null(ctx, vs);
             vstack_push_null(ctx, vs);
             vstack_get_arguments(ctx, vs, out, 3);
         },
         "vstack_get_arguments: incorrect arity, expected 3, got 2"},
        {"floats need numbers",
         [&] {
             float out[1];
             vstack_push_null(ctx, vs);
             // The message carries val_number's name: the null is refused where the element is
             // converted, not under the name of the getter.
             vstack_get_floats(ctx, vs, out, 1);
         },
         "val_number: value is not a number"},
        {"stale handle",
         [&] {
             vstack_begin_array(ctx, vs);
             vstack_push_null(ctx, vs);
             vstack_end_array(ctx, vs);
             vstack_val all = vstack_get_values(ctx, vs);
             // Pushing after the getter makes the handle `all` stale, so even index 0, which
             // existed a moment ago, is refused.
             vstack_push_null(ctx, vs);
             val_array_get(ctx, vs, all, 0);
         },
         "val_array_get: invalid context"},
        {"index past the end",
         [&] {
             vstack_push_null(ctx, vs);
             // One value is on the stack, so index 1, equal to the length, is the first one out of
             // range.
             val_array_get(ctx, vs, vstack_get_values(ctx, vs), 1);
         },
         "val_array_get: invalid context"},
        {"string of a number",
         [&] {
             vstack_push_number(ctx, vs, 1);
             vstack_val all = vstack_get_values(ctx, vs);
             val_string(ctx, vs, val_array_get(ctx, vs, all, 0));
         },
         "val_string: invalid context"},
        {"bool of a null",
         [&] {
             vstack_push_null(ctx, vs);
             vstack_val all = vstack_get_values(ctx, vs);
             val_bool(ctx, val_array_get(ctx, vs, all, 0));
         },
         "val_bool: value is not a bool"},
    };
    for (auto& c : cases) {
        // The case before may have left an array, dict or string open. Without the reset the next
        // case would start inside it and report a different error.
        vstack_reset(vs);
        EXPECT_EQ(error_of(c.setup_and_fail), c.message) << c.what;
    }
}

TEST_F(VStack, ArgumentsAndFloatsAndStorageReuse) {
    for (int round = 0; round < 2; round++) {  // storage is reused after the getters
        vstack_push_number(ctx, vs, 2.5);
        vstack_begin_string(ctx, vs);
        std::string big(1000, 'x');
        vstack_push_chars(ctx, vs, big.data(), big.size());
        vstack_end_string(ctx, vs);
        vstack_val out[2];
        // The count must match exactly. If the first round's two values were still there, the
        // second round would hold four and throw.
        vstack_get_arguments(ctx, vs, out, 2);
        EXPECT_EQ(val_number(ctx, vs, out[0]), 2.5);
        EXPECT_EQ(val_length(out[1]), 1000u);
    }
    // The storage has grown for the 1000 characters and keeps that size after the values are
    // taken.
    EXPECT_GE(vs->cap, 1009u);
    vstack_push_number(ctx, vs, 1.5);
    vstack_push_number(ctx, vs, -3);
    float f[2];
    vstack_get_floats(ctx, vs, f, 2);
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[1], -3.0f);
}

}  // namespace
