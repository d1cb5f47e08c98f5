// Grouping, the save stack, the nest and the sparse registers: the edge cases as
// one table of scenarios, each run on fresh INITEX tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "xetex.h"

namespace {

using namespace qx;

// A stored token list with one reference besides `extra` more.
int32_t token_list(int32_t extra = 0) {
    int32_t ref = get_avail();
    // The count holds the references beyond the first, so null_pointer stands for exactly one
    // owner.
    token_ref_count(ref) = null_pointer + extra;
    int32_t t = get_avail();
    info(t) = other_token + 'x';
    link(ref) = t;
    return ref;
}

// Gives the result of find_sa_element, which it leaves in cur_ptr. With create false, an absent
// register yields null_pointer, so callers that pass false either know the element exists or test
// for it.
int32_t element(small_number kind, int32_t n, bool create) {
    find_sa_element(kind, n, create);
    return cur_ptr;
}

// One row of the table: run performs the steps and returns its observations in the order in which
// want lists them. Truth values are recorded as 0 or 1, so one vector comparison covers the whole
// scenario.
struct Scenario {
    const char* what;
    std::function<std::vector<int64_t>()> run;
    std::vector<int64_t> want;
};

const int32_t count1 = count_base + 1;
const int32_t cs_a = active_base + 'a';

const std::vector<Scenario> scenarios{
    {"a local then global \\count1 in a group keeps the global value",
     [] {
         new_save_level(simple_group);
         eq_word_define(count1, 5);
         // The local definition saved the old 0, and this one puts the entry at level_one. When
         // unsave meets a level_one entry it throws the saved value away instead of restoring it,
         // so 7 stays.
         geq_word_define(count1, 7);
         unsave();
         return std::vector<int64_t>{count(1), xeq_level(count1), save_ptr, cur_level};
     },
     {7, level_one, 0, level_one}},
    {"a local \\count1 is restored at the group's end",
     [] {
         new_save_level(simple_group);
         eq_word_define(count1, 9);
         // Read before unsave, since the restored value replaces it.
         int64_t inside = count(1);
         unsave();
         return std::vector<int64_t>{inside, count(1), xeq_level(count1)};
     },
     {9, 0, level_one}},
    {"assigning \\count1 its own value saves nothing",
     [] {
         // A direct store, which bypasses eq_word_define and so leaves the save stack alone; the
         // entry simply starts out as 3.
         count(1) = 3;
         new_save_level(simple_group);
         int32_t before = save_ptr;
         eq_word_define(count1, 3);
         int64_t saved = save_ptr - before;
         unsave();
         return std::vector<int64_t>{saved, count(1)};
     },
     {0, 3}},
    {"\\let\\a\\a in a group releases the added reference and saves nothing",
     [] {
         int32_t body = token_list();
         eq_define(cs_a, call, body);
         new_save_level(simple_group);
         int32_t before = save_ptr;
         add_token_ref(body);  // the reference \let takes for the new meaning
         // The meaning is unchanged, so eq_define only gives back the reference added above. The
         // count goes from null_pointer + 1 back to null_pointer, and the entry keeps level_one
         // because nothing was assigned locally.
         eq_define(cs_a, call, body);
         int64_t saved = save_ptr - before;
         int64_t level = eq_level(cs_a);
         unsave();
         return std::vector<int64_t>{saved, level, token_ref_count(body), equiv(cs_a) == body};
     },
     {0, level_one, null_pointer, 1}},
    {"a control sequence first defined in a group is undefined again after it",
     [] {
         new_save_level(simple_group);
         // The entry was undefined at level_zero, so there is no old meaning to store; unsave
         // brings back the undefined state, level included.
         eq_define(cs_a, relax, 256);
         unsave();
         return std::vector<int64_t>{eq_type(cs_a), eq_level(cs_a), equiv(cs_a)};
     },
     {undefined_cs, level_zero, null_pointer}},
    {"a global macro inside a group survives; the saved and replaced bodies are released once",
     [] {
         // The extra reference keeps the list allocated after the engine drops its own, so that
         // its count can still be read at the end. The same holds for local.
         int32_t outer = token_list(1);  // someone else holds it too
         int32_t local = token_list(1);
         int32_t global = token_list();
         eq_define(cs_a, call, outer);
         new_save_level(simple_group);
         eq_define(cs_a, call, local);
         // This replaces the local body and releases it at once. The outer body is still on the
         // save stack and is released by unsave, which finds the entry at level_one. Each count
         // therefore falls by one, from null_pointer + 1 to null_pointer.
         geq_define(cs_a, call, global);
         unsave();
         return std::vector<int64_t>{equiv(cs_a) == global, eq_level(cs_a), token_ref_count(outer),
                                     token_ref_count(local)};
     },
     {1, level_one, null_pointer, null_pointer}},
    {"\\aftergroup at level one has no effect",
     [] {
         // There is no enclosing group whose end could insert the token, so nothing may be pushed
         // and save_ptr remains 0.
         save_for_after(cs_token(cs_a));
         return std::vector<int64_t>{save_ptr};
     },
     {0}},
    {"a group records its line and the enclosing group",
     [] {
         line = 42;
         new_save_level(hbox_group);
         new_save_level(vbox_group);
         std::vector<int64_t> out{cur_group, cur_level, save_index(cur_boundary - 1), save_level(cur_boundary),
                                  cur_boundary};
         unsave();
         out.push_back(cur_group);
         out.push_back(cur_boundary);
         unsave();
         out.push_back(cur_group);
         out.push_back(save_ptr);
         return out;
     },
     {vbox_group, 3, 42, hbox_group, 3, hbox_group, 1, bottom_level, 0}},
    {"push_nest starts a fresh list and pop_nest gives its head back",
     [] {
         line = 7;
         push_nest();
         // Remembered here because pop_nest replaces cur_list with the enclosing list.
         int32_t head = cur_list.head;
         std::vector<int64_t> out{nest_ptr, cur_list.tail == head, cur_list.mode_line, cur_list.mode};
         pop_nest();
         out.push_back(nest_ptr);
         out.push_back(cur_list.head == contrib_head);
         // The freed head is the node most recently returned, so it is at the front of the avail
         // list.
         out.push_back(avail == head);
         return out;
     },
     {1, 1, 7, vmode, 0, 1, 1}},
    {"\\count300 set to 5 and back to 0 at level one leaves no tree",
     [] {
         sa_w_def(element(int_val, 300, true), 5);
         int32_t p = element(int_val, 300, false);
         // The root is recorded while the element exists, to show that its later absence comes
         // from the assignment of 0. The -1 keeps a failed lookup from reading through a null
         // pointer.
         std::vector<int64_t> out{sa_root[int_val] != null_pointer, p != null_pointer ? sa_int(p) : -1};
         // A zero value at level one with no other references is the same as having no element, so
         // the leaf is deleted together with each index node this leaves empty, up to the root.
         sa_w_def(p, 0);
         out.push_back(sa_root[int_val] == null_pointer);
         return out;
     },
     {1, 5, 1}},
    {"\\count300 first set in a group is saved as zero and its tree is gone after the group",
     [] {
         new_save_level(simple_group);
         sa_w_def(element(int_val, 300, true), 5);
         // The old value 0 needs no room in the saved entry; its index zero_value_code says so.
         // The first sparse save in a group also pushes a restore_sa entry on the ordinary save
         // stack, which makes unsave process the chain, and sets sa_level to the group's level, 2.
         std::vector<int64_t> out{sa_index(sa_chain), save_type(save_ptr - 1), sa_level};
         unsave();
         out.push_back(sa_root[int_val] == null_pointer);
         out.push_back(sa_chain == null_pointer);
         out.push_back(sa_level);
         return out;
     },
     {zero_value_code, restore_sa, 2, 1, 1, level_zero}},
    {"\\global\\count300 after a local set in the same group stays",
     [] {
         new_save_level(simple_group);
         sa_w_def(element(dimen_val, 300, true), 5);
         // The global value moves the element to level_one, so the saved 0 is dropped at the
         // group's end and 7 stays. The final sa_ref of null_pointer shows that the chain's
         // reference to the element was given back.
         gsa_w_def(element(dimen_val, 300, false), 7);
         unsave();
         int32_t p = element(dimen_val, 300, false);
         return std::vector<int64_t>{sa_int(p), sa_lev(p), sa_ref(p)};
     },
     {7, level_one, null_pointer}},
    {"\\toks300 in a group: the old list is saved untouched and comes back",
     [] {
         int32_t old_list = token_list();
         sa_def(element(tok_val, 300, true), old_list);
         new_save_level(simple_group);
         int32_t new_list = token_list(1);  // the register's reference and one more
         sa_def(element(tok_val, 300, false), new_list);
         // The chain entry holds the old list, while its sa_loc leads back to the element, which
         // already holds the new one. Saving moves the old list's reference instead of adding one,
         // so its count is unchanged.
         std::vector<int64_t> out{token_ref_count(old_list), sa_ptr(sa_loc(sa_chain)) == new_list,
                                  sa_ptr(sa_chain) == old_list};
         unsave();
         int32_t p = element(tok_val, 300, false);
         out.push_back(sa_ptr(p) == old_list);
         out.push_back(token_ref_count(old_list));
         out.push_back(token_ref_count(new_list));
         return out;
     },
     {null_pointer, 1, 1, 1, null_pointer, null_pointer}},
    {"register 32767 sits at digits 0, 7, 63, 63",
     [] {
         int32_t leaf = element(int_val, 32767, true);
         // Each level of the tree takes one base-64 digit: 32767 = 0*64^3 + 7*64^2 + 63*64 + 63.
         // The null checks let a missing level show up as a failed comparison rather than a bad
         // memory access.
         int32_t a = sa_child(sa_root[int_val], 0);
         int32_t b = a == null_pointer ? a : sa_child(a, 7);
         int32_t c = b == null_pointer ? b : sa_child(b, 63);
         std::vector<int64_t> out{c != null_pointer && sa_child(c, 63) == leaf, sa_index(leaf), sa_num(leaf),
                                  sa_used(sa_root[int_val])};
         // Deletion is considered only when a reference is dropped. Adding one and dropping it
         // again leaves the count as it was but makes delete_sa_ref find a zero, unreferenced
         // element and remove it.
         add_sa_ref(leaf);
         delete_sa_ref(leaf);
         out.push_back(sa_root[int_val] == null_pointer);
         return out;
     },
     {1, 63, 32767, 1, 1}},
    {"a new \\skip300 holds a reference to zero_glue until it goes",
     [] {
         int32_t before = glue_ref_count(zero_glue);
         int32_t leaf = element(glue_val, 300, true);
         // The index of a leaf combines the kind with the last base-64 digit. Since 300 = 4*64 +
         // 44, the value for glue is 2*64 + 44 = 172.
         std::vector<int64_t> out{sa_ptr(leaf) == zero_glue, glue_ref_count(zero_glue) - before, sa_index(leaf)};
         add_sa_ref(leaf);
         delete_sa_ref(leaf);
         out.push_back(glue_ref_count(zero_glue) - before);
         out.push_back(sa_root[glue_val] == null_pointer);
         return out;
     },
     {1, 1, 2 * 64 + 300 % 64, 0, 1}},
    {"destroying a meaning that names a sparse register releases the element",
     [] {
         int32_t leaf = element(int_val, 4000, true);
         add_sa_ref(leaf);  // the reference \countdef keeps
         eq_define(cs_a, register_cmd, leaf);
         // Redefining \a destroys its register meaning and drops the reference. The register is
         // still zero, so the element and its tree go with it.
         eq_define(cs_a, relax, 256);
         std::vector<int64_t> out{sa_root[int_val] == null_pointer};
         eq_define(cs_a, register_cmd, dimen_val);  // the fixed \dimen: nothing to release
         eq_define(cs_a, relax, 256);
         out.push_back(eq_type(cs_a));
         return out;
     },
     {1, relax}},
    {"two sparse kinds in one group are restored from one chain",
     [] {
         sa_w_def(element(int_val, 500, true), 11);
         new_save_level(simple_group);
         sa_w_def(element(int_val, 500, false), 12);
         int32_t b = new_null_box();
         sa_def(element(box_val, 500, true), b);
         int32_t entries = 0;
         // The entries of both kinds hang on one chain through link: the integer's old value 11
         // and the box register's old null value. The box b belongs to the register and is
         // released when that is restored.
         for (int32_t e = sa_chain; e != null_pointer; e = link(e)) ++entries;
         unsave();
         return std::vector<int64_t>{entries, sa_int(element(int_val, 500, false)),
                                     sa_root[box_val] == null_pointer};
     },
     {2, 11, 1}},
};

class GroupingTest : public qxtest::EngineTest {};

TEST_F(GroupingTest, SaveStackAndSparseRegisterScenarios) {
    for (const Scenario& s : scenarios) {
        // Each scenario on fresh tables.
        TearDown();
        // The fixture is already set up when the test body starts, so each round tears down first;
        // the framework's own final TearDown then matches the last SetUp.
        SetUp();
        EXPECT_EQ(s.run(), s.want) << s.what;
    }
}

// A group that \begingroup opened on line 1 of one file and that ends while another
// file is read: with \tracingnesting the end is reported as xetex reports it.
TEST_F(GroupingTest, GroupEndedInAnotherFileIsReported) {
    int_par(tracing_nesting_code) = 1;
    history = spotless;  // as once the input has started
    line = 1;
    new_save_level(semi_simple_group);
    // \input of a file inside the group: the new level remembers the boundary.
    input_stack[input_ptr] = cur_input;
    ++input_ptr;
    ++in_open;
    // This marks the file as opened inside the current group. When unsave ends the group with that
    // same boundary, it knows the group began in another file.
    grp_stack[in_open] = cur_boundary;
    cur_input.state = mid_line;
    cur_input.index = static_cast<uint16_t>(in_open);
    cur_input.name = name_first_file;
    clear_output();
    // The line breaks after 79 printed characters, which here falls inside the word "file", so the
    // expected text holds only when the output starts at column 0.
    term_offset = 0;
    unsave();
    EXPECT_EQ(terminal(), "Warning: end of semi simple group (level 1) entered at line 1 of a different fi\nle\n");
    EXPECT_EQ(int{history}, int{warning_issued});
    EXPECT_EQ(grp_stack[in_open], 0);  // the file now belongs to the enclosing level
}

// Exhausted capacities and an unbalanced unsave end the run with their names.
TEST(GroupingLimits, OverflowsNameTheirCapacity) {
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    };
    const std::vector<Case> cases{
        {"65,535th group",
         [] {
             // One below the limit, so the first new_save_level still succeeds and reaches it, and
             // the second overflows.
             cur_level = max_quarterword - 1;
             new_save_level(simple_group);
             new_save_level(simple_group);
         },
         "capacity exceeded, sorry \\[grouping levels=65535\\]"},
        {"save stack",
         [] {
             // The loop has no exit of its own: it ends when the overflow stops the process.
             for (;;) new_save_level(simple_group);
         },
         "capacity exceeded, sorry \\[save size=80000\\]"},
        {"nest",
         [] {
             for (;;) push_nest();
         },
         "capacity exceeded, sorry \\[semantic nest size=500\\]"},
        {"unsave at level one", [] { unsave(); }, "This can't happen \\(curlevel\\)"},
    };
    for (const Case& c : cases) {
        // The statement runs in a child process, so ending the run there leaves the other cases
        // untouched. The session is created inside it for the same reason. The messages are
        // regular expressions, hence the escaped brackets and parentheses.
        EXPECT_EXIT(
            {
                qxtest::EngineSession session;
                job_name = 1;  // as if the log were open: the stop reports on the terminal
                history = spotless;  // as once the input has started
                c.run();
            },
            ::testing::ExitedWithCode(1), c.message)
            << c.what;
    }
}

}  // namespace
