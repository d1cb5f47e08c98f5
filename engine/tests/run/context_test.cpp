// Token-list display, the input context, runaway reports, mode and group names and
// the nesting warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bare_engine.h"
#include "qvtest/support.h"

namespace {

using namespace qx;

class ContextTest : public qxtest::BareEngineTest {
protected:
    // A token list of the given tokens, optionally behind a reference-count node.
    static int32_t tokens(const std::vector<int32_t>& toks, bool with_ref = false) {
        int32_t head = null_pointer, tail = null_pointer;
        auto add = [&](int32_t t) {
            int32_t p = get_avail();
            info(p) = t;
            if (head == null_pointer) head = p;
            else link(tail) = p;
            tail = p;
        };
        if (with_ref) add(null_pointer);
        for (int32_t t : toks) add(t);
        return head;
    }
    static int32_t letter(char c) { return letter_token + c; }
    static int32_t other(char c) { return other_token + c; }
    // Pushes the current level and makes a token list of type t current.
    static void push_token_list(int32_t list, uint16_t t, int32_t loc) {
        input_stack[input_ptr++] = cur_input;
        cur_input.state = token_list;
        cur_input.start = list;
        cur_input.loc = loc;
        cur_input.index = t;
        cur_input.name = 0;
    }
    void file_level(const char* text, int32_t loc_offset, int32_t line_no) {
        int32_t n = static_cast<int32_t>(std::string(text).size());
        for (int32_t k = 0; k < n; ++k) buffer[1 + k] = static_cast<unsigned char>(text[k]);
        in_open = 1;
        cur_input.state = mid_line;
        cur_input.start = 1;
        cur_input.limit = n;
        cur_input.loc = 1 + loc_offset;
        cur_input.index = 1;
        cur_input.name = make_str(U"file.tex");
        line = line_no;
        first = n + 2;  // names entered later go after the line
    }
};

TEST_F(ContextTest, MacroTextsShowParametersAndDoubledParameterCharacters) {
    // \def\a#1#2{x#1y#2##}
    int32_t body = tokens({match_token + '#', match_token + '#', end_match_token, letter('x'), out_param_token + 1,
                           letter('y'), out_param_token + 2, char_token(mac_param_cat, '#')},
                          true);
    token_show(body);
    EXPECT_EQ(terminal(), "#1#2->x#1y#2##");

    clear_output();
    int32_t relax = cs(U"relax");
    show_token_list(tokens({cs_token(relax), letter('a'), -5, char_token(15, 'q')}), null_pointer, 1000);
    EXPECT_EQ(terminal(), "\\relax a\\BAD.\\BAD.");

    // A limit on the characters shown ends with \ETC.
    clear_output();
    show_token_list(tokens({letter('a'), letter('b'), letter('c'), letter('d')}), null_pointer, 2);
    EXPECT_EQ(terminal(), "ab\\ETC.");
}

TEST_F(ContextTest, ContextLinesOfAFileAndOfTokenLists) {
    file_level("abcdefghij", 5, 12);
    show_context();
    EXPECT_EQ(terminal(), "l.12 abcde\n          fghij");

    // A macro being expanded, above the file: its name on a line of its own.
    clear_output();
    int32_t mac = cs(U"mymacro");
    int32_t body = tokens({null_pointer, letter('u'), letter('v'), letter('w')});
    push_token_list(body, macro, link(link(body)));
    cur_input.name = mac;
    show_context();
    EXPECT_EQ(terminal(), "\n\\mymacro u\n          vw\nl.12 abcde\n          fghij");
    --input_ptr;
    cur_input = input_stack[input_ptr];
}

TEST_F(ContextTest, LongLinesAreShortenedWithDots) {
    std::string text(70, 'a');
    text += "XYZ";
    text += std::string(60, 'b');
    file_level(text.c_str(), 73, 3);
    show_context();
    std::string out = terminal();
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = out.substr(0, nl), second = out.substr(nl + 1);
    EXPECT_EQ(first.rfind("l.3 ...", 0), 0u) << first;
    EXPECT_EQ(first.size(), static_cast<size_t>(half_error_line));
    EXPECT_EQ(first.substr(first.size() - 3), "XYZ");
    EXPECT_EQ(second.find_first_not_of(' '), static_cast<size_t>(half_error_line));
    // The second line fills error_line columns exactly, so the terminal's own wrap ends it.
    EXPECT_EQ(second.size(), static_cast<size_t>(error_line) + 1);
    EXPECT_EQ(second.substr(second.size() - 4), "...\n");
}

TEST_F(ContextTest, ErrorContextLinesLimitsTheLevelsShown) {
    file_level("bottom", 6, 1);
    push_token_list(tokens({letter('m')}), inserted, null_pointer);
    int32_t middle = tokens({letter('n')});
    push_token_list(middle, inserted, middle);
    push_token_list(tokens({letter('t')}), backed_up, null_pointer);  // read already
    push_token_list(tokens({letter('o'), letter('p')}), inserted, null_pointer);
    int_par(error_context_lines_code) = 0;
    show_context();
    EXPECT_EQ(terminal(), "<inserted text> op\n                  \n...\nl.1 bottom\n          ");

    // With more lines allowed, the read-through backed-up list is still left out.
    clear_output();
    int_par(error_context_lines_code) = 10;
    show_context();
    EXPECT_EQ(terminal(),
              "<inserted text> op\n                  \n"
              "<inserted text> \n                n\n"
              "<inserted text> m\n                 \n"
              "l.1 bottom\n          ");
}

TEST_F(ContextTest, RunawayReports) {
    scanner_status = defining;
    def_ref = tokens({letter('a'), letter('b')}, true);
    runaway();
    EXPECT_EQ(terminal(), "Runaway definition?\nab");
    clear_output();
    scanner_status = normal_scan;
    runaway();
    EXPECT_EQ(terminal(), "");
}

TEST_F(ContextTest, ModeAndGroupNames) {
    struct Mode {
        int32_t m;
        const char* name;
    };
    for (Mode c : {Mode{0, "no mode"}, Mode{vmode, "vertical mode"}, Mode{hmode, "horizontal mode"},
                   Mode{mmode, "display math mode"}, Mode{-vmode, "internal vertical mode"},
                   Mode{-hmode, "restricted horizontal mode"}, Mode{-mmode, "math mode"}, Mode{400, ""}}) {
        clear_output();
        print_mode(c.m);
        EXPECT_EQ(terminal(), c.name);
        clear_output();
        print_in_mode(c.m);
        EXPECT_EQ(terminal(), c.m == 400 ? std::string() : std::string("' in ") + c.name);
    }
    struct Group {
        uint8_t g;
        const char* name;
    };
    save_ptr = 1;
    save_stack[0].b32.s1 = 0;
    cur_level = 2;
    for (Group c : {Group{simple_group, "simple group (level 2)"}, Group{adjusted_hbox_group, "adjusted hbox group (level 2)"},
                    Group{no_align_group, "no align group (level 2)"}, Group{math_choice_group, "math choice group (level 2)"},
                    Group{semi_simple_group, "semi simple group (level 2)"},
                    Group{math_left_group, "math left group (level 2)"}}) {
        clear_output();
        cur_group = c.g;
        print_group(true);
        EXPECT_EQ(terminal(), c.name);
    }
    save_stack[0].b32.s1 = 9;
    clear_output();
    print_group(false);
    EXPECT_EQ(terminal(), "math left group (level 2) at line 9");
    clear_output();
    cur_group = bottom_level;
    print_group(true);
    EXPECT_EQ(terminal(), "bottom level");
}

TEST_F(ContextTest, GroupEndingInAnotherFileWarns) {
    // A group begun on line 3 of the first file ends in a second file.
    in_open = 2;
    full_source_filename_stack[2] = make_str(U"b.tex");
    input_stack[0] = cur_input;
    input_stack[0].state = mid_line;
    input_stack[0].index = 1;
    input_stack[0].name = make_str(U"a.tex");
    input_ptr = 1;
    cur_input.state = mid_line;
    cur_input.index = 2;
    cur_input.name = make_str(U"b.tex");
    line = 7;
    save_stack[0].b32.s1 = 3;  // the line the group began on
    save_ptr = 1;
    cur_boundary = 1;
    save_stack[1].b32.s1 = 0;  // the enclosing boundary
    grp_stack[1] = 0;
    grp_stack[2] = cur_boundary;
    cur_group = semi_simple_group;
    cur_level = 1;
    int_par(tracing_nesting_code) = 1;
    testing::internal::CaptureStderr();
    group_warning();
    std::string err = testing::internal::GetCapturedStderr();
    // The terminal line wraps at 79 columns; the diagnostic keeps the text whole.
    EXPECT_EQ(terminal(), "Warning: end of semi simple group (level 1) entered at line 3 of a different fi\nle\n");
    EXPECT_EQ(err, "Warning: b.tex:7: end of semi simple group (level 1) entered at line 3 of a different file\n\n");
    EXPECT_EQ(history, warning_issued);
    EXPECT_EQ(grp_stack[2], 0);
}

TEST_F(ContextTest, FileEndingInsideAGroupWarnsAndKeepsTheGroupState) {
    in_open = 1;
    grp_stack[1] = 0;  // no group was open when the file began
    if_stack[1] = cond_ptr;  // nor a conditional
    save_stack[0].b32.s1 = 4;  // line of the group's start
    save_stack[1].b16.s0 = bottom_level;  // the group enclosing it
    save_stack[1].b32.s1 = 0;
    cur_boundary = 1;
    save_ptr = 2;
    cur_level = 2;
    cur_group = simple_group;
    testing::internal::CaptureStderr();
    file_warning();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: !end of file when simple group (level 1) entered at line 4 is incomplete\n");
    EXPECT_EQ(terminal(), "Warning: end of file when simple group (level 1) entered at line 4 is incomplet\ne\n");
    EXPECT_EQ(save_ptr, 2);
    EXPECT_EQ(cur_level, 2);
    EXPECT_EQ(cur_group, simple_group);
    EXPECT_EQ(history, warning_issued);
}

// The two context lines of an error in a long line, as the reference engine shows them.
TEST_F(ContextTest, LongLineContextMatchesTheReferenceEngine) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::string text = std::string(70, 'a') + "\\undefined " + std::string(60, 'b');
    qvtest::TempDir dir;
    qvtest::write_file(dir.path() / "ctx.tex", text + "\n\\end\n");
    qvtest::run({"xetex", "-ini", "-interaction=batchmode", "ctx.tex"}, {.cwd = dir.path()});
    std::string log = qvtest::read_file(dir.path() / "ctx.log");
    size_t at = log.find("\nl.1 ");
    ASSERT_NE(at, std::string::npos) << log;
    size_t end = log.find('\n', log.find('\n', at + 1) + 1);
    std::string reference = log.substr(at + 1, end - at);

    // The line as the tokenizer holds it: \endlinechar at its end, the reading position
    // just after the control word.
    file_level((text + "\r").c_str(), 70 + 10, 1);
    show_context();
    // The second line fills 79 columns, so the wrap ends it as it does in the log.
    EXPECT_EQ(terminal(), reference);
}

}  // namespace
