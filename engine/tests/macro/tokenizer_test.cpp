// The tokenizer: category codes, the ^^ notation, control-sequence names, line
// ends and file ends, token lists and the input stack, outer-macro checks, and
// the token counter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qvcommon/file_kinds.h"
#include "qvtest/support.h"
#include "reference_codes.h"
#include "xetex_reference.h"

namespace {

using namespace qx;

constexpr file_kind tex_kind = static_cast<file_kind>(qv::file_kinds::kTex);

struct Tok {
    int32_t cmd;
    int32_t chr;
    int32_t cs;
    bool operator==(const Tok& o) const { return cmd == o.cmd && chr == o.chr && cs == o.cs; }
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "(" << t.cmd << "," << t.chr << (t.cs != 0 ? ",cs " + std::to_string(t.cs) : std::string()) << ")";
}

Tok ch(int32_t cmd, int32_t c) { return Tok{cmd, c, 0}; }

class TokenizerTest : public qxtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        cat_code('^') = sup_mark_cat;
        cat_code('{') = left_brace_cat;
        cat_code('}') = right_brace_cat;
        cat_code('&') = tab_mark_cat;
        cat_code(1) = active_char;  // the sentinel below the file levels
        no_new_control_sequence = false;
    }

    static Tok current() { return Tok{cur_cmd, cur_chr, cur_cs}; }

    // Every token of one fed line.
    static std::vector<Tok> tokens_of(std::u32string_view text) {
        feed(text);
        int32_t level = input_ptr;
        std::vector<Tok> out;
        while (input_ptr > level || (cur_input.state != token_list && cur_input.loc <= cur_input.limit) ||
               (cur_input.state == token_list && cur_input.loc != null_pointer)) {
            get_next();
            out.push_back(current());
            if (out.size() > 100) break;
        }
        // Drop the used-up line so the next feed starts clean.
        if (input_ptr == level && cur_input.state != token_list) end_file_reading();
        return out;
    }

    // The eqtb position of a control sequence named `name`.
    static int32_t cs(std::u32string_view name) {
        int32_t k = first;
        for (char32_t c : name) buffer[k++] = static_cast<int32_t>(c);
        bool saved = no_new_control_sequence;
        no_new_control_sequence = false;
        int32_t p = name.size() == 1 ? single_base + static_cast<int32_t>(name[0]) : id_lookup(first, k - first);
        no_new_control_sequence = saved;
        return p;
    }

    // A token list with a reference count, as macros and \every... lists are kept.
    static int32_t token_list_of(std::initializer_list<int32_t> tokens) {
        int32_t ref = get_avail();
        token_ref_count(ref) = null_pointer;  // one reference
        int32_t tail = ref;
        for (int32_t t : tokens) {
            int32_t p = get_avail();
            info(p) = t;
            link(tail) = p;
            tail = p;
        }
        return ref;
    }

    // Reads a file through a text level above a sentinel line; every token up to
    // the sentinel (an active character 1, read once the file has ended).
    std::vector<Tok> tokens_of_file(const std::string& bytes) {
        feed(U"\x01");
        std::string path = dir_.write("in" + std::to_string(++files_) + ".tex", bytes).string();
        begin_file_reading();
        std::free(name_of_file);
        name_of_file = strdup(path.c_str());
        EXPECT_TRUE(u_open_in(&input_file[cur_input.index], tex_kind, "rb", 0, 0));
        cur_input.name = maketexstring(path.c_str());
        line = 0;
        cur_input.state = new_line;
        cur_input.loc = cur_input.start;
        cur_input.limit = cur_input.start - 1;
        std::vector<Tok> out;
        for (;;) {
            get_next();
            if (cur_cs == active_base + 1) break;
            out.push_back(current());
            if (out.size() > 100) break;
        }
        end_file_reading();  // the sentinel's line
        return out;
    }

    qvtest::TempDir dir_;
    int files_ = 0;
};

TEST_F(TokenizerTest, CaretNotationInText) {
    const int32_t other = other_char_cat;
    struct Case {
        std::u32string line;
        std::vector<Tok> tokens;
    };
    const Case cases[] = {
        {U"^^41", {ch(letter_cat, 'A')}},
        {U"^^^^00e9", {ch(cat_code(0xE9), 0xE9)}},
        {U"^^^^^^01f600", {ch(cat_code(0x1F600), 0x1F600)}},
        // An upper-case digit: the two-character form takes the third caret.
        {U"^^^^00E9", {ch(other, 0x1E), ch(sup_mark_cat, '^'), ch(other, '0'), ch(other, '0'), ch(letter_cat, 'E'),
                       ch(other, '9')}},
        // ^^M is character 13 with its own category: the rest of the line goes.
        {U"a^^Mb", {ch(letter_cat, 'a'), ch(spacer_cat, ' ')}},
        {U"^^z", {ch(other, ':')}},
        {U"^^4", {ch(letter_cat, 't')}},  // one digit at the end: the two-character form
        {U"^^", {ch(sup_mark_cat, '^'), ch(sup_mark_cat, '^')}},
        {U"^a", {ch(sup_mark_cat, '^'), ch(letter_cat, 'a')}},
        // Above U+10FFFF the notation does not apply to the first caret.
        {U"^^^^^^11ffff", {ch(sup_mark_cat, '^'), ch(other, 0x11FFF), ch(letter_cat, 'f')}},
        // ^^ of a character 128 or above does not apply.
        {U"^^\u00E9", {ch(sup_mark_cat, '^'), ch(sup_mark_cat, '^'), ch(other, 0xE9)}},
        // Surrogate pairs in the buffer are one character.
        {U"\xD83D\xDE00", {ch(cat_code(0x1F600), 0x1F600)}},
    };
    for (const Case& c : cases) {
        std::u32string shown;
        for (char32_t x : c.line) shown += x < 0x80 ? x : U'?';
        SCOPED_TRACE(std::string(shown.begin(), shown.end()));
        EXPECT_EQ(tokens_of(c.line), c.tokens);
    }
}

TEST_F(TokenizerTest, ControlSequenceNamesAndTheStatesAfterThem) {
    const int32_t abc = cs(U"abc");
    const Tok space = ch(spacer_cat, ' ');
    struct Case {
        std::u32string line;
        std::vector<int32_t> names;  // cur_cs of each token, 0 for a character
        std::vector<Tok> chars;      // the character tokens among them
    };
    const Case cases[] = {
        {U"\\abc  d", {abc, 0}, {ch(letter_cat, 'd')}},
        {U"\\a^^62c", {abc}, {}},  // rewritten in the buffer, then scanned again
        {U"\\ab^^63", {abc}, {}},
        {U"\\^^M", {single_base + 13}, {}},
        {U"\\^^41 x", {single_base + 'A', 0}, {ch(letter_cat, 'x')}},  // a one-letter name skips spaces
        {U"\\, x", {single_base + ',', 0, 0}, {space, ch(letter_cat, 'x')}},
        {U"\\ x", {single_base + ' ', 0}, {ch(letter_cat, 'x')}},
        {U"\\", {null_cs}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
        std::vector<Tok> got = tokens_of(c.line);
        std::vector<int32_t> names;
        std::vector<Tok> chars;
        for (const Tok& t : got) {
            names.push_back(t.cs);
            if (t.cs == 0) chars.push_back(t);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(chars, c.chars);
    }
    // A name above U+FFFF is a one-character name kept in the hash.
    std::vector<Tok> wide = tokens_of(U"\\\U0001F600");
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_GE(wide[0].cs, hash_base);
    EXPECT_EQ(wide[0].cs, tokens_of(U"\\^^^^^^01f600")[0].cs);
}

TEST_F(TokenizerTest, LinesOfAFileWithTheirEndOfLineCharacters) {
    const Tok space = ch(spacer_cat, ' ');
    const Tok par{eq_type(par_loc), equiv(par_loc), par_loc};
    ASSERT_NE(par_loc, 0);
    EXPECT_EQ(tokens_of_file("a  b\n\n  c%x\nd\n"),
              (std::vector<Tok>{ch(letter_cat, 'a'), space, ch(letter_cat, 'b'), space, par, ch(letter_cat, 'c'),
                                ch(letter_cat, 'd'), space}));
    // An escape character last on the line: with \endlinechar 13 the control
    // sequence of character 13, without one the empty name.
    std::vector<Tok> with_eol = tokens_of_file("x\\\n");
    ASSERT_EQ(with_eol.size(), 2u);
    EXPECT_EQ(with_eol[1].cs, single_base + 13);
    for (int32_t eol : {-1, 256}) {
        int_par(end_line_char_code) = eol;
        std::vector<Tok> without = tokens_of_file("x\\\ny  \n");
        ASSERT_EQ(without.size(), 3u) << eol;
        EXPECT_EQ(without[1].cs, null_cs);
        EXPECT_EQ(without[2], ch(letter_cat, 'y'));  // the last character is the last non-space one
    }
    int_par(end_line_char_code) = 'Q';
    EXPECT_EQ(tokens_of_file("x\n"), (std::vector<Tok>{ch(letter_cat, 'x'), ch(letter_cat, 'Q')}));
    // An invalid character is reported and dropped.
    int_par(end_line_char_code) = -1;
    clear_output();
    EXPECT_EQ(tokens_of_file("a\x7F" "b\n"), (std::vector<Tok>{ch(letter_cat, 'a'), ch(letter_cat, 'b')}));
    EXPECT_NE(terminal().find("! Text line contains an invalid character."), std::string::npos) << terminal();
    // Leaving a file closes its parenthesis.
    EXPECT_NE(terminal().find(")"), std::string::npos);
}

TEST_F(TokenizerTest, EveryEofIsInsertedOnceAtTheEndOfEachFile) {
    int_par(end_line_char_code) = -1;
    int32_t list = token_list_of({char_token(letter_cat, 'E')});
    toks_par(every_eof_code) = list;
    EXPECT_EQ(tokens_of_file("a\nb\n"),
              (std::vector<Tok>{ch(letter_cat, 'a'), ch(letter_cat, 'b'), ch(letter_cat, 'E')}));
    EXPECT_EQ(tokens_of_file(""), (std::vector<Tok>{ch(letter_cat, 'E')}));
    EXPECT_EQ(token_ref_count(list), null_pointer);  // every level gave its reference back
}

TEST_F(TokenizerTest, PseudoFilesAreReadLineByLineAndReleased) {
    // Two lines, four UTF-16 units per word after a size word.
    auto make_line = [](std::u16string_view text) {
        int32_t words = static_cast<int32_t>((text.size() + 3) / 4);
        int32_t p = get_node(words + 1);
        info(p) = words + 1;
        link(p) = null_pointer;
        for (int32_t w = 0; w < words; ++w) {
            uint16_t u[4];
            for (int j = 0; j < 4; ++j) {
                size_t at = static_cast<size_t>(4 * w + j);
                u[j] = at < text.size() ? text[at] : u' ';
            }
            mem[p + 1 + w].b16.s3 = u[0];
            mem[p + 1 + w].b16.s2 = u[1];
            mem[p + 1 + w].b16.s1 = u[2];
            mem[p + 1 + w].b16.s0 = u[3];
        }
        return p;
    };
    int_par(end_line_char_code) = -1;
    int32_t first_line = make_line(u"abcde");
    link(first_line) = make_line(u"\xD83D\xDE00");
    int32_t head = get_avail();
    info(head) = first_line;
    link(head) = pseudo_files;
    pseudo_files = head;

    feed(U"\x01");
    begin_file_reading();
    cur_input.name = name_pseudo_shown;
    line = 0;
    cur_input.state = new_line;
    cur_input.loc = cur_input.start;
    cur_input.limit = cur_input.start - 1;
    std::vector<int32_t> chars;
    clear_output();
    for (;;) {
        get_next();
        if (cur_cs == active_base + 1) break;
        chars.push_back(cur_chr);
    }
    end_file_reading();
    EXPECT_EQ(chars, (std::vector<int32_t>{'a', 'b', 'c', 'd', 'e', 0x1F600}));
    EXPECT_EQ(terminal(), ")");  // a pseudo file that is shown closes its parenthesis
    EXPECT_EQ(pseudo_files, null_pointer);
}

TEST_F(TokenizerTest, ReadLineThatIsOverGivesCommandZero) {
    feed(U"\x01");
    begin_file_reading();
    cur_input.name = name_read_stream_base + 3;
    cur_input.loc = cur_input.start;
    cur_input.limit = cur_input.start - 1;
    get_next();
    EXPECT_EQ(cur_cmd, 0);
    EXPECT_EQ(cur_chr, 0);
    EXPECT_EQ(cur_input.state, new_line);
    end_file_reading();
    end_file_reading();
}

TEST_F(TokenizerTest, TokenListsMacroParametersAndBackingUp) {
    // A macro body that reads its second argument, then its first.
    int32_t body = token_list_of({char_token(letter_cat, 'x'), out_param_token + 2, out_param_token + 1});
    int32_t arg1 = token_list_of({char_token(letter_cat, '1')});
    int32_t arg2 = token_list_of({char_token(letter_cat, '2'), char_token(letter_cat, '3')});
    int32_t base = param_ptr;
    feed(U"z");
    // As a macro call begins its level: the body after the reference, then the arguments.
    begin_token_list(body, macro);
    EXPECT_EQ(cur_input.limit, base);
    cur_input.loc = link(body);
    param_stack[param_ptr++] = link(arg1);
    param_stack[param_ptr++] = link(arg2);
    std::vector<int32_t> read;
    for (int k = 0; k < 5; ++k) {
        get_next();
        read.push_back(cur_chr);
    }
    EXPECT_EQ(read, (std::vector<int32_t>{'x', '2', '3', '1', 'z'}));
    EXPECT_EQ(param_ptr, base);  // the arguments went with the macro's level
    EXPECT_EQ(token_ref_count(body), null_pointer);

    // back_input puts the token in front and counts braces.
    feed(U"b");
    int32_t saved_align = align_state;
    cur_tok = left_brace_token + '{';
    back_input();
    EXPECT_EQ(align_state, saved_align - 1);
    get_next();
    EXPECT_EQ(current(), ch(left_brace_cat, '{'));
    EXPECT_EQ(align_state, saved_align);
    get_next();
    EXPECT_EQ(current(), ch(letter_cat, 'b'));

    // insert_relax: \relax (frozen) first, then the control sequence again.
    const int32_t name = cs(U"abc");
    cur_cs = name;
    insert_relax();
    EXPECT_EQ(cur_input.index, inserted);
    get_next();
    EXPECT_EQ(cur_cs, frozen_relax);
    get_next();
    EXPECT_EQ(cur_cs, name);
}

TEST_F(TokenizerTest, TokensOfAListKeepTheirCommandsBracesAndCount) {
    const int32_t let_y = cs(U"lety");  // as after \let\lety=y
    eq_type(let_y) = other_char;
    equiv(let_y) = 'y';
    const int32_t mac = cs(U"mac");
    eq_type(mac) = call;
    equiv(mac) = token_list_of({});
    int32_t list = token_list_of({char_token(letter_cat, 'a'), left_brace_token + '{', char_token(math_shift, '$'),
                                  right_brace_token + '}', cs_token_flag + let_y, cs_token_flag + mac});
    feed(U"z");
    begin_token_list(list, every_par_text);
    int32_t align = align_state;
    int32_t before = xetex_tokens;
    const std::vector<Tok> expected = {ch(letter_cat, 'a'),  ch(left_brace_cat, '{'), ch(math_shift, '$'),
                                       ch(right_brace_cat, '}'), Tok{other_char, 'y', let_y}, Tok{call, equiv(mac), mac}};
    const std::vector<int32_t> aligns = {align, align + 1, align + 1, align, align, align};
    for (size_t k = 0; k < expected.size(); ++k) {
        get_next();
        EXPECT_EQ(current(), expected[k]) << k;
        EXPECT_EQ(align_state, aligns[k]) << k;
        EXPECT_EQ(xetex_tokens - before, static_cast<int32_t>(k) + 1) << k;
    }
    get_next();  // the list is used up: the line goes on
    EXPECT_EQ(current(), ch(letter_cat, 'z'));

    // The \noexpand marker makes the control sequence after it unexpandable and
    // ends its list.
    int32_t marked = token_list_of({cs_token_flag + frozen_dont_expand, cs_token_flag + mac, char_token(letter_cat, 'q')});
    feed(U"w");
    begin_token_list(link(marked), backed_up);
    get_next();
    EXPECT_EQ(current(), (Tok{relax, no_expand_flag, mac}));
    EXPECT_EQ(cur_input.loc, null_pointer);
    get_next();
    EXPECT_EQ(current(), ch(letter_cat, 'w'));
}

TEST_F(TokenizerTest, AlignmentEntryEndsAtATabOrCrFromATokenList) {
    cur_align = get_node(6);
    const int32_t cr = cs(U"cr");
    eq_type(cr) = car_ret;
    equiv(cr) = 257;
    for (int32_t t : {char_token(tab_mark_cat, '&'), cs_token_flag + cr}) {
        SCOPED_TRACE(t);
        mem[cur_align + 5].b32.s0 = tab_mark;                                      // the command saved for the end
        mem[cur_align + 2].b32.s1 = link(token_list_of({char_token(letter_cat, 'v')}));  // the v part
        align_state = 0;
        feed(U"z");
        begin_token_list(link(token_list_of({t})), backed_up);
        get_next();
        EXPECT_EQ(current(), ch(letter_cat, 'v'));
        EXPECT_EQ(align_state, 1000000);
        EXPECT_EQ(mem[cur_align + 5].b32.s0, t == cs_token_flag + cr ? 257 : '&');
        EXPECT_EQ(cur_input.index, v_template);
    }
    // At another brace level the same tokens come through as they are.
    align_state = 1;
    begin_token_list(link(token_list_of({char_token(tab_mark_cat, '&'), cs_token_flag + cr})), backed_up);
    get_next();
    EXPECT_EQ(current(), ch(tab_mark_cat, '&'));
    get_next();
    EXPECT_EQ(current(), (Tok{car_ret, 257, cr}));
}

TEST_F(TokenizerTest, TracingShowsEveryTokenListBegun) {
    int_par(tracing_macros_code) = 2;
    int32_t list = token_list_of({char_token(letter_cat, 'a'), char_token(letter_cat, 'b')});
    testing::internal::CaptureStderr();
    begin_token_list(list, every_par_text);
    end_token_list();
    begin_token_list(list, mark_text);
    end_token_list();
    begin_token_list(list, tectonic_coda_text);
    end_token_list();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(terminal(), "\\everypar->ab\n\\mark->ab\n\\TectonicCodaTokens->ab\n");
}

TEST_F(TokenizerTest, OuterMacrosWhereTheyAreForbidden) {
    const int32_t foo = cs(U"foo");
    const int32_t out = cs(U"out");
    eq_type(out) = outer_call;
    equiv(out) = token_list_of({});
    struct Case {
        uint8_t status;
        const char* message;
        std::vector<int32_t> inserted;  // tokens read after the replacing space, before \out again
    };
    const Case cases[] = {
        {defining, "! Forbidden control sequence found while scanning definition of \\foo.",
         {right_brace_token + '}'}},
        {matching, "! Forbidden control sequence found while scanning use of \\foo.", {par_token}},
        {aligning, "! Forbidden control sequence found while scanning preamble of \\foo.",
         {cs_token_flag + frozen_cr, right_brace_token + '}'}},
        {absorbing, "! Forbidden control sequence found while scanning text of \\foo.", {right_brace_token + '}'}},
        {skipping, "! Incomplete \\if; all text was ignored after line 3.", {cs_token_flag + frozen_fi}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        clear_output();
        scanner_status = c.status;
        warning_index = foo;
        def_ref = token_list_of({});
        cur_if = 0;
        skip_line = 3;
        long_state = call;
        feed(U"\\out x");
        testing::internal::CaptureStderr();
        get_next();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(current(), ch(spacer_cat, ' '));  // the offender is replaced by a space
        if (c.status == aligning) {
            EXPECT_EQ(align_state, -1000000);
        }
        EXPECT_NE(terminal().find(c.message), std::string::npos) << terminal();
        scanner_status = normal_scan;
        for (int32_t t : c.inserted) {
            get_token();
            EXPECT_EQ(cur_tok, t);
        }
        get_next();
        EXPECT_EQ(cur_cs, out);  // read again
        get_next();
        EXPECT_EQ(current(), ch(letter_cat, 'x'));
        if (c.status == matching) {
            EXPECT_EQ(long_state, outer_call);
        }
        align_state = 1000000;
        flush_list(def_ref);
    }
}

TEST_F(TokenizerTest, FileEndingInsideADefinitionInsertsTheRightBrace) {
    int_par(end_line_char_code) = -1;
    scanner_status = defining;
    warning_index = cs(U"foo");
    def_ref = token_list_of({});
    testing::internal::CaptureStderr();
    feed(U"\x01");
    std::string path = dir_.write("cut.tex", "a\n").string();
    begin_file_reading();
    std::free(name_of_file);
    name_of_file = strdup(path.c_str());
    ASSERT_TRUE(u_open_in(&input_file[cur_input.index], tex_kind, "rb", 0, 0));
    cur_input.name = maketexstring(path.c_str());
    cur_input.state = new_line;
    cur_input.loc = cur_input.start;
    cur_input.limit = cur_input.start - 1;
    get_next();
    EXPECT_EQ(current(), ch(letter_cat, 'a'));
    get_token();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cur_tok, right_brace_token + '}');
    EXPECT_NE(terminal().find("! File ended while scanning definition of \\foo."), std::string::npos) << terminal();
    scanner_status = normal_scan;
}

TEST_F(TokenizerTest, AlignmentEntryEndsWithTheVTemplate) {
    cur_align = get_node(6);
    mem[cur_align + 5].b32.s0 = tab_mark;                                      // the command saved for the end
    mem[cur_align + 2].b32.s1 = link(token_list_of({char_token(letter_cat, 'v')}));  // the v part
    align_state = 0;
    feed(U"&");
    get_next();
    EXPECT_EQ(current(), ch(letter_cat, 'v'));
    EXPECT_EQ(align_state, 1000000);
    EXPECT_EQ(mem[cur_align + 5].b32.s0, '&');  // the tab's character is kept in its place
    EXPECT_EQ(cur_input.index, v_template);

    // Outside an alignment a tab at brace level 0 is fatal (the report reaches
    // standard error as the run's error diagnostic).
    cur_align = null_pointer;
    align_state = 0;
    job_name = maketexstring("job");
    feed(U"&");
    EXPECT_EXIT(get_next(), ::testing::ExitedWithCode(1), "interwoven alignment preambles are not allowed");
}

TEST_F(TokenizerTest, TokenCounterGrowsAtEveryRestart) {
    feed(U"ab");
    int32_t before = xetex_tokens;
    get_next();
    get_next();
    EXPECT_EQ(xetex_tokens - before, 2);
    // Ending a used-up token list restarts the reader: two steps for one token.
    int32_t list = token_list_of({char_token(letter_cat, 'q')});
    feed(U"c");
    begin_token_list(list, every_par_text);
    before = xetex_tokens;
    get_next();
    EXPECT_EQ(xetex_tokens - before, 1);
    get_next();
    EXPECT_EQ(current(), ch(letter_cat, 'c'));
    EXPECT_EQ(xetex_tokens - before, 3);
}

// xetex turns the same lines into the same character codes.
TEST_F(TokenizerTest, CaretNotationMatchesXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::string> lines = {"^^41^^^^00e9^^^^^^01f600", "^^^^00E9", "^^z^^4", "^^^^^^11ffff"};
    std::vector<std::vector<int32_t>> expected = qxtest::reported_character_codes(
        qxtest::xetex_initex_log(qxtest::character_codes_document(lines, "\\catcode`\\^=7")));
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        std::vector<int32_t> got;
        for (const Tok& t : tokens_of(std::u32string(lines[k].begin(), lines[k].end()))) got.push_back(t.chr);
        EXPECT_EQ(got, expected[k]) << k;
    }
}

// The outer-macro report reads as xetex's.
TEST_F(TokenizerTest, ForbiddenControlSequenceReportMatchesXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::string log = qxtest::xetex_initex_log(
        "\\catcode`\\{=1 \\catcode`\\}=2\n\\outer\\def\\out{}\n\\def\\foo{ab\\out}\n\\end\n");
    size_t at = log.find("Runaway definition?");
    ASSERT_NE(at, std::string::npos) << log;
    std::string reference = log.substr(at, log.find('\n', log.find("! Forbidden", at)) - at + 1);

    const int32_t out = cs(U"out");
    eq_type(out) = outer_call;
    equiv(out) = token_list_of({});
    scanner_status = defining;
    warning_index = cs(U"foo");
    def_ref = token_list_of({end_match_token, char_token(letter_cat, 'a'), char_token(letter_cat, 'b')});
    feed(U"\\out");
    clear_output();
    testing::internal::CaptureStderr();
    get_next();
    testing::internal::GetCapturedStderr();
    scanner_status = normal_scan;
    EXPECT_EQ(terminal().substr(terminal().find("Runaway"), reference.size()), reference);
}

}  // namespace

namespace {

using namespace qx;

class MagnificationTest : public qxtest::EngineTest {};

// The two first lines of the error report that begins with `start`.
std::string report_lines(const std::string& text, const std::string& start) {
    size_t at = text.find(start);
    if (at == std::string::npos) return {};
    size_t end = text.find('\n', text.find('\n', at) + 1);
    return text.substr(at, end - at);
}

TEST_F(MagnificationTest, FixedOnceAndKeptInRange) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::string incompatible = qxtest::xetex_initex_log("\\mag=3000 \\dimen0=1truept \\mag=2000 \\dimen0=1truept\n\\end\n");
    const std::string illegal = qxtest::xetex_initex_log("\\mag=40000 \\dimen0=1truept\n\\end\n");

    int_par(mag_code) = 3000;
    prepare_mag();
    EXPECT_EQ(mag_set, 3000);
    EXPECT_EQ(terminal(), "");
    int_par(mag_code) = 2000;
    testing::internal::CaptureStderr();
    prepare_mag();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(int_par(mag_code), 3000);  // the first value stays
    EXPECT_EQ(mag_set, 3000);
    std::string ours = report_lines(terminal(), "! Incompatible");
    EXPECT_FALSE(ours.empty()) << terminal();
    EXPECT_EQ(ours, report_lines(incompatible, "! Incompatible"));
    EXPECT_NE(err.find("Incompatible magnification (2000);"), std::string::npos) << err;
    EXPECT_NE(err.find(" (3000)"), std::string::npos) << err;

    mag_set = 0;
    clear_output();
    int_par(mag_code) = 40000;
    testing::internal::CaptureStderr();
    prepare_mag();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(int_par(mag_code), 1000);
    EXPECT_EQ(mag_set, 1000);
    std::string first_line = report_lines(terminal(), "! Illegal");
    EXPECT_EQ(first_line.substr(0, first_line.find('\n')), "! Illegal magnification has been changed to 1000 (40000).");
    EXPECT_EQ(first_line.substr(0, first_line.find('\n')),
              report_lines(illegal, "! Illegal").substr(0, report_lines(illegal, "! Illegal").find('\n')));
}

}  // namespace
