// Token-list scanning: parameter texts and their errors, \edef with \the,
// \unexpanded and \detokenize, and string-to-token conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expansion_fixture.h"
#include "qvcommon/file_kinds.h"
#include "qvtest/support.h"

namespace {

using namespace qx;
using qxtest::ExpansionTest;

// Feeds source text to the engine's scanners and compares the token lists they build, rendered
// back to text, with fixed expectations and, where the code asks for it, with an installed xetex.
// Results arrive in engine globals rather than return values: def_ref heads a finished definition
// or text, temp_head heads a temporary list, and cur_val holds a list or its last node. A result
// must therefore be read, stored or freed before the next scan overwrites it. The stream tests at
// the end apply the same checks to lines read from a file.
class TokListTest : public ExpansionTest {};

// A wrong digit is put back, not dropped: in #1#3 the second parameter becomes #2 and the 3 stays
// behind it as a delimiter, hence "#1#23". A tenth parameter is discarded with its digit. The
// brace of a final #{ ends both the parameter text and the body.
TEST_F(TokListTest, ParameterTextsAndTheirErrorsAgreeWithXetex) {
    struct Row {
        std::u32string definition;  // after \def\a
        std::vector<std::string> errors;
        std::string meaning;  // the list as \show gives it after "macro:"
    };
    const Row rows[] = {
        {U"#1.#2{[#1|#2]}", {}, "#1.#2->[#1|#2]"},
        {U"#1#3{[#1|#2]}", {"! Parameters must be numbered consecutively."}, "#1#23->[#1|#2]"},
        {U"#1#{[#1]}", {}, "#1{->[#1]{"},
        {U"}", {"! Missing { inserted."}, "->"},
        {U"#1{#2}", {"! Illegal parameter number in definition of \\a."}, "#1->##2"},
        {U"#1#2#3#4#5#6#7#8#9#0{}", {"! You already have nine parameters."}, "#1#2#3#4#5#6#7#8#9->"},
        {U"#1{##1#1}", {}, "#1->##1#1"},
        {U"1#1b{\\x}", {}, "1#1b->\\x "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qxtest::ascii(row.definition));
        clear_output();
        // Rows may hold unbalanced braces, so each starts again from the same brace level.
        align_state = 1000000;
        define(U"a", row.definition);
        EXPECT_EQ(shown(link(equiv(cs(U"a")))), row.meaning);
        EXPECT_EQ(errors(), row.errors);
        // Without xetex the fixed expectations above still count.
        if (!qvtest::reference_available("xetex")) continue;
        std::string body = "\\def\\a" + qxtest::ascii(row.definition) + "\\let\\x\\a\\show\\x";
        EXPECT_EQ(qxtest::reference_shows(body, true), std::vector<std::string>{row.meaning});
        EXPECT_EQ(qxtest::reference_errors(body), row.errors);
    }
}

TEST_F(TokListTest, EdefOfTheAndInternalValuesAgreesWithXetex) {
    // Values run together without separators: the first row is 1 (category of the brace), 92 (code
    // of the backslash), then 0.0pt, 0.0pt and 0.0mu. The \relax that ends an expression is
    // swallowed with it.
    check_edef_table({
        {{{U"b", U"{x}"}}, U"\\the\\catcode`\\{ \\the\\escapechar\\the\\dimen0 \\the\\skip0 \\the\\muskip0 ", "1920.0pt0.0pt0.0mu"},
        {{}, U"\\the\\tolerance/\\the\\numexpr 1+2\\relax/\\the\\dimexpr 1pt*3\\relax", "10000/3/3.0pt"},
        {{}, U"\\unexpanded{\\b#}\\detokenize{\\b\\b b}", "\\b ##\\b \\b b"},
        {{}, U"\\the\\toks0\\the\\everyeof x", "x"},
        {{}, U"\\the\\font\\the\\textfont0", "\\nullfont \\nullfont "},
    });
}

TEST_F(TokListTest, TheOfATokenRegisterIsNotExpandedFurther) {
    define(U"b", U"{x}");
    feed(U"{\\b y}");
    scan_toks(false, false);
    toks(0) = def_ref;
    // The register's \b stays as it is, while the \b written after it expands to x. The space
    // after the 0 only ends the number.
    EXPECT_EQ(edef(U"\\the\\toks0 \\b"), "\\b yx");
}

TEST_F(TokListTest, StringToTokensCombinesSurrogatesAndKeepsCategories) {
    auto tokens = [](int32_t last) {
        std::vector<int32_t> out;
        for (int32_t p = link(temp_head); p != null_pointer; p = link(p)) {
            out.push_back(info(p));
            if (p == last) break;
        }
        return out;
    };
    // Appends UTF-16 units to the string pool without making a string of them; the conversion
    // takes everything from the returned start up to pool_ptr.
    auto put = [](std::u16string_view units) {
        pool_pointer b = pool_ptr;
        for (char16_t u : units) str_pool[pool_ptr++] = u;
        return b;
    };
    // Six units give five tokens: the emoji's pair is joined, but the lone high surrogate before z
    // has no partner and stays a character of its own.
    pool_pointer b = put(u"a \U0001F600\xD800z");
    int32_t last = str_toks(b);
    EXPECT_EQ(tokens(last),
              (std::vector<int32_t>{other_token + 'a', space_token, other_token + 0x1F600, other_token + 0xD800,
                                    other_token + 'z'}));
    // The conversion also takes the text off the pool again.
    EXPECT_EQ(pool_ptr, b);
    b = put(u"a b");
    last = str_toks_cat(b, letter_cat);
    // With an explicit category even the space becomes a letter, not a space_token.
    EXPECT_EQ(tokens(last), (std::vector<int32_t>{letter_token + 'a', letter_token + ' ', letter_token + 'b'}));
    b = put(u"~");
    last = str_toks_cat(b, active_char);
    EXPECT_EQ(tokens(last), (std::vector<int32_t>{cs_token_flag + active_base + '~'}));
    b = put(u"");
    // With nothing to convert, the last node is the list head itself.
    EXPECT_EQ(str_toks(b), temp_head);
}

TEST_F(TokListTest, GeneralTextLeavesItsListAtTempHead) {
    feed(U" {a{b}c}d");
    cur_cs = 0;
    scan_general_text();
    EXPECT_EQ(shown(link(temp_head)), "a{b}c");
    // cur_val is the tail of the list, so more tokens can be linked on without walking it.
    EXPECT_EQ(info(cur_val), letter_token + 'c');
    // Frees the tokens but not temp_head, which the next scan uses again.
    flush_list(link(temp_head));
    feed(U"{}");
    scan_general_text();
    EXPECT_EQ(cur_val, temp_head);
    EXPECT_EQ(link(temp_head), null_pointer);
}

TEST_F(TokListTest, MissingLeftBraceIsInserted) {
    feed(U"x}");
    cur_cs = 0;
    scan_toks(false, false);
    // The x that stood where the brace was expected is kept as the first token.
    EXPECT_EQ(shown(link(def_ref)), "x");
    EXPECT_EQ(errors(), std::vector<std::string>{"! Missing { inserted."});
}

}  // namespace

namespace {

using namespace qx;

class ReadTest : public qxtest::ExpansionTest {};

TEST_F(ReadTest, ReadContinuesUnbalancedLinesAndReadlineTakesCharactersAsTheyAre) {
    qvtest::TempDir dir("qx-read");
    dir.write("lines.tex", "a{b\nc}d\ne}f\n%x \\y z\nlast\n");
    std::string path = (dir.path() / "lines.tex").string();
    // The name buffer is on the heap and is resized to fit the path and its NUL; u_open_in takes
    // the name from it.
    name_of_file = static_cast<char*>(std::realloc(name_of_file, path.size() + 1));
    std::memcpy(name_of_file, path.c_str(), path.size() + 1);
    ASSERT_TRUE(u_open_in(&read_file[3], static_cast<file_kind>(qv::file_kinds::kTex), "rb", 0, 0));
    // 1 means opened but not yet read; the first successful read turns it to 0, and 2 means
    // closed.
    read_open[3] = 1;
    // Reads one \read (j = 0) or \readline (j = 1) into cur_val. Two links are skipped, the
    // reference count and the end-match token, but the whole list is freed.
    auto read_line = [this](int32_t j) {
        read_toks(3, cs(U"x"), j);
        std::string out = shown(link(link(cur_val)));  // after the end-match token
        flush_list(cur_val);
        return out;
    };
    // A "{" without its "}" continues onto the next line; each line end is a space.
    EXPECT_EQ(read_line(0), "a{b c}d ");
    // An extra "}" ends the line there; the rest of it is lost.
    EXPECT_EQ(read_line(0), "e");
    // \readline: every character other-category, spaces as spaces, the line end too.
    EXPECT_EQ(read_line(1), "%x \\y z\r");
    EXPECT_EQ(read_open[3], 0);
    EXPECT_EQ(read_line(0), "last ");
    // At the end of the file an empty line is read (a \par) and the stream closes;
    // reading it again is a fatal stop.
    EXPECT_EQ(read_line(0), "\\par ");
    EXPECT_EQ(read_open[3], 2);
    // The exit happens in a child process, so this process goes on and its error list is
    // untouched.
    EXPECT_EXIT(read_line(0), ::testing::ExitedWithCode(1), "terminal input forbidden");
    // Neither the continued line nor the extra brace counts as an error.
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

}  // namespace
