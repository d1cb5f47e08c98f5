/*
 * Feeds command text to the incremental S-expression and JSON parsers and checks the values built,
 * the offsets where parsing stops, the error texts and the recovery after errors. Table cases go
 * through parse_stream, which cuts the input into chunks and gives back batches, end offsets and
 * one error; the recovery cases use parse_reads, which keeps reading and collects a list of
 * errors. One test calls prot_parse itself and resets both value stack and parser after a throw
 * before parsing again. Throughout, the place where the input is cut must not change the result.
 */
#include "protocol_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "value_text.h"

namespace {

using drivertest::parse_stream;

// Each batch is the printed list of the values handed over together. "(a)(b)" gives two batches,
// "[[a]]" and "[[b]]", while "bare 1 "s" (x)" gives one, because bare S-expression atoms wait for
// the next list to close.
struct Case {
    const char* input;
    std::vector<std::string> batches;
    const char* error;  // substring of the error, or null
};

// Runs each case with chunk arguments 0, 1 and 3 and expects the same outcome. Batches are
// compared for failing cases too, so an empty list there also shows that no value was completed
// before the error.
void check(int protocol, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        for (size_t chunk : {size_t(0), size_t(1), size_t(3)}) {
            auto r = parse_stream(protocol, c.input, chunk);
            EXPECT_EQ(r.batches, c.batches) << c.input << " chunk " << chunk;
            // A null error demands an empty message, which also holds for unfinished input such as
            // "(1 (2": it yields neither a batch nor an error.
            if (c.error)
                EXPECT_NE(r.error.find(c.error), std::string::npos) << c.input << " got '" << r.error << "'";
            else
                EXPECT_EQ(r.error, "") << c.input;
        }
    }
}

// Octal escapes take at most three digits and keep the low eight bits: "\1011" is "A" followed by
// "1", and "\400" is 256, which becomes byte 0. A backslash before a line feed removes both, and
// an unknown escape such as "\z" keeps its letter.
TEST(SexpParser, Grammar) {
    // A lone sign counts as a number, so "-" reads as -0 and "+" as 0. 16777217 is 2^24 + 1, which
    // a 32-bit float cannot hold, so its expected text fails if integers pass through one.
    check(PROT_SEXP, {
        {"(open \"a.tex\" \"x\")", {"[[open \"a.tex\" \"x\"]]"}, nullptr},
        {"(s \"\\101\" \"\\7a\" \"a\\nb\" \"a\\\nb\" \"q\\\"\\\\\" \"\\z\")",
         {"[[s \"A\" \"\\x07a\" \"a\\x0Ab\" \"ab\" \"q\\x22\\x5C\" \"z\"]]"}, nullptr},
        {"(\"\\1011\" \"\\400\")", {"[[\"A1\" \"\\x00\"]]"}, nullptr},
        {"(-)", {"[[-0]]"}, nullptr},
        {"(+ 12 -3.25 0.5 16777217 a-1 <=>?)", {"[[0 12 -3.25 0.5 16777217 a-1 <=>?]]"}, nullptr},
        {"bare 1 \"s\" (x)", {"[bare 1 \"s\" [x]]"}, nullptr},
        {"(a)(b)", {"[[a]]", "[[b]]"}, nullptr},
        {"\t\r\n(a\n(b ()))", {"[[a [b []]]]"}, nullptr},
        {"(\"raw\n\xC3\xA9\")", {"[[\"raw\\x0A\\xC3\\xA9\"]]"}, nullptr},
        {"(a.b)", {}, "unexpected character ."},
        {"(a #)", {}, "unexpected character #"},
        {"(\x01)", {}, "unexpected character \\x01"},
        {")", {}, "vstack_end_array: invalid context"},
        {"(1 (2", {}, nullptr},  // waits for more
    });
}

// The end offsets count from the start of the input: the parentheses at bytes 2 and 6 give 3 and
// 7. The trailing blanks add no third stop.
TEST(SexpParser, ReturnsJustAfterEachClosingParenthesis) {
    auto r = parse_stream(PROT_SEXP, "(a) (b)  ");
    EXPECT_EQ(r.ends, (std::vector<size_t>{3, 7}));
}

// A list is complete at its closing parenthesis, without a further byte to confirm it; otherwise a
// command at the end of a read would stay pending.
TEST(SexpParser, OneByteChunksFinishOnTheClosingParenthesis) {
    std::string in = "(open \"x y\" \"z\")";
    auto r = parse_stream(PROT_SEXP, in, 1);
    ASSERT_EQ(r.ends.size(), 1u);
    EXPECT_EQ(r.ends[0], in.size());
}

// Unlike bare S-expression atoms, each top-level JSON value is a batch of its own. Trailing
// commas, a leading plus and an empty exponent are accepted, 1e999 overflows to infinity, and an
// unpaired surrogate is encoded as three bytes.
TEST(JsonParser, Grammar) {
    // 1.5e-2 prints as 0.014999999999999999 because that is the double nearest 0.015 at 17
    // significant digits. "[1}" fails in the value stack, hence its different message.
    check(PROT_JSON, {
        {"[\"s\", 1.5e-2, true, null, {\"k\": []}]", {"[[\"s\" 0.014999999999999999 true null {k:[]}]]"}, nullptr},
        {"[[]]", {"[[[]]]"}, nullptr},
        {"[\"\\u00e9\\u20AC\\u0041\\n\\/\\\\\"]", {"[[\"\\xC3\\xA9\\xE2\\x82\\xACA\\x0A/\\x5C\"]]"}, nullptr},
        {"[1,]", {"[[1]]"}, nullptr},
        {"{\"a\": 1,}", {"[{a:1}]"}, nullptr},
        {"[+7, -, 16777217, 2147483648, 1E3, -0.5e+1, 1e]", {"[[7 -0 16777217 2147483648 1000 -5 1]]"}, nullptr},
        {"[1e999]", {"[[inf]]"}, nullptr},
        {"\"top\" 12 [false]", {"[\"top\"]", "[12]", "[[false]]"}, nullptr},
        {"[\"\\ud83d\"]", {"[[\"\\xED\\xA0\\xBD\"]]"}, nullptr},
        {"[t r u]", {}, "json parser"},
        {"[tru]", {}, "json parser"},
        {"[\"\\x\"]", {}, "json parser"},
        {"[\"\\u12g4\"]", {}, "json parser"},
        {"{1: 2}", {}, "json parser"},
        {"[1}", {}, "vstack_end_dict: invalid context"},
        {"]", {}, "json parser"},
        {"[1 2]", {}, "json parser"},
    });
}

// The inner bracket closes at offset 3 but completes only a nested value; the one stop is 4, after
// the outer bracket.
TEST(JsonParser, NestedEmptyArrayConsumesBothBrackets) {
    auto r = parse_stream(PROT_JSON, "[[]] ");
    ASSERT_EQ(r.ends.size(), 1u);
    EXPECT_EQ(r.ends[0], 4u);
}

// A number has no closing mark, so the byte after it ends it without being consumed: "42 [1]"
// stops at 2, before the blank, and then at 6.
TEST(JsonParser, TopLevelNumberEndsAtTheByteThatEndedIt) {
    auto r = parse_stream(PROT_JSON, "42 [1]");
    EXPECT_EQ(r.ends, (std::vector<size_t>{2, 6}));
}

TEST(Parsers, OneBytePerChunkEqualsWholeInput) {
    const std::string sexp =
        "(open \"doc.tex\" \"\\\\documentclass{article}\\n\\101\")\n(change-range \"doc.tex\" 0 3 1 16777217 "
        "\"\xC3\xA9\")\n(synctex-inverse 7 0 -12.5 3.25) sym (raster-config 110 1.5 png)";
    const std::string json =
        "[\"open\", \"doc.tex\", \"\\\\documentclass\\u00e9\\n\"]\n[\"change\", \"doc.tex\", 16777217, 0, \"x\"]"
        "[\"theme\", [0.1, 0.2, 0.3], [1, 1e0, -2.5E-1]] {\"a\": {\"b\": [null, false]}}";
    for (auto [protocol, text] : {std::pair{PROT_SEXP, sexp}, std::pair{PROT_JSON, json}}) {
        auto whole = parse_stream(protocol, text);
        // The uncut parse must succeed and yield something, or two equally empty results would
        // pass the comparisons below.
        ASSERT_EQ(whole.error, "");
        ASSERT_FALSE(whole.batches.empty());
        for (size_t chunk = 1; chunk <= 7; chunk++) {
            auto pieces = parse_stream(protocol, text, chunk);
            EXPECT_EQ(pieces.batches, whole.batches) << "chunk " << chunk;
            EXPECT_EQ(pieces.ends, whole.ends) << "chunk " << chunk;
        }
    }
}

TEST(Parsers, ReinitializeAfterErrorStartsClean) {
    qvl_ctx* ctx = qvl_new_ctx();
    vstack* vs = vstack_new(ctx);
    prot_parser p;
    prot_initialize(&p, PROT_JSON);
    std::string bad = "[\"unterminated", good = "[\"ok\"]";
    bool caught = false;
    qvl_try(ctx) {
        // This read ends inside a string, which is no error. The next one closes the string and
        // then has a word where a comma or bracket is due, so the throw comes with an array still
        // open.
        prot_parse(ctx, &p, vs, bad.data(), bad.data() + bad.size());
        std::string closer = "\" tru]";
        prot_parse(ctx, &p, vs, closer.data(), closer.data() + closer.size());
    }
    qvl_catch(ctx) { caught = true; }
    EXPECT_TRUE(caught);
    vstack_reset(vs);
    prot_reinitialize(&p);
    // Reinitializing takes no protocol and must keep the one given to prot_initialize.
    EXPECT_EQ(p.protocol, PROT_JSON);
    // This call stands outside a try block, so leftovers from the broken array would show up as an
    // uncaught error or a wrong value.
    const char* end = prot_parse(ctx, &p, vs, good.data(), good.data() + good.size());
    EXPECT_EQ(end, good.data() + good.size());
    EXPECT_EQ(drivertest::show_value(ctx, vs, vstack_get_values(ctx, vs)), "[[\"ok\"]]");
    vstack_free(ctx, vs);
    qvl_drop_ctx(ctx);
}

// After a syntax error the rest of the broken value is skipped (strings,
// escapes and nested brackets followed) up to the next line feed at most, and
// the next value is read, wherever the reads split the input: whole, at every
// byte, one byte at a time.
TEST(Parsers, AfterAnErrorReadingResumesAtTheNextValueHoweverReadsSplit) {
    // A command cut off at its line end, then whole ones. The cut-off line may go on
    // as the next line (white space, or the rest of a string), so the error may show
    // only on a later line; the lines after the cut-off one are still read.
    const std::string whole_lines = "\n[\"open\",\"main.tex\",\"X\"]\n[\"b\"]\n";
    const std::vector<std::string> whole_commands = {R"([["open" "main.tex" "X"]])", R"([["b"]])"};
    // Hides the outer Case: here the error field is a count, and the texts are compared between
    // differently split reads of the same input.
    struct Case {
        int protocol;
        std::string input;
        std::vector<std::string> batches;
        size_t errors;
    } cases[] = {
        {PROT_JSON, R"(["change","main.tex",0,0)" + whole_lines, whole_commands, 1},
        {PROT_JSON, "[" + whole_lines, whole_commands, 1},
        {PROT_JSON, "[[[[[[" + whole_lines, whole_commands, 1},
        {PROT_JSON, R"(["open","main.tex",)" + whole_lines, whole_commands, 1},
        {PROT_JSON, R"(["open","main.tex","x)" + whole_lines, whole_commands, 1},
        {PROT_JSON, R"(["a" x "y)" + whole_lines, whole_commands, 1},
        {PROT_SEXP, "(open \"a.tex\" .\n(b)\n", {"[[b]]"}, 1},
        // A junk line holding one double quote opens a string that the next line's first
        // quote would close: that string is no command, and the lines after its first line
        // feed are read again. The bytes before the quote are stray ones, dropped alone.
        {PROT_JSON, "\"" + whole_lines, whole_commands, 1},
        {PROT_JSON, "\"12" + whole_lines, whole_commands, 1},
        {PROT_JSON, "\"a\" \"b" + whole_lines, {R"(["a"])", whole_commands[0], whole_commands[1]}, 1},
        {PROT_JSON, "\xB3\x1F%\"\xE2~\x05\xC7" + whole_lines, whole_commands, 4},
        {PROT_SEXP, "\"\n(open \"a.tex\" \"X\")\n(b)\n", {R"([[open "a.tex" "X"]])", "[[b]]"}, 1},
        // A well-formed command may still take several lines.
        {PROT_JSON, "[\"open\",\n\"a.tex\",\"X\nY\"\n]\n[\"b\"]", {R"([["open" "a.tex" "X\x0AY"]])", R"([["b"]])"}, 0},
        {PROT_JSON, R"(["open","x.tex","X" "c"]["open","b.tex","BBB"])", {R"([["open" "b.tex" "BBB"]])"}, 1},
        {PROT_JSON, R"(["a", {"k" 1, "v": [2, "]"]}, "]"] ["b"])", {R"([["b"]])"}, 1},
        {PROT_JSON, R"(["a\x", "\"]"] ["b"])", {R"([["b"]])"}, 1},
        {PROT_JSON, R"(["\u12G4]"] ["b"])", {R"([["b"]])"}, 1},
        {PROT_JSON, R"([tru] [1} ["b"])", {R"([["b"]])"}, 2},
        {PROT_JSON, R"(] "\q" ["b"] x ["c"])", {R"([["b"]])", R"([["c"]])"}, 3},
        {PROT_JSON, R"(["a"]["b" "c"])", {R"([["a"]])"}, 1},
        {PROT_SEXP, R"((open "x.tex" "X" . "c")(open "b.tex" "BBB"))", {R"([[open "b.tex" "BBB"]])"}, 1},
        {PROT_SEXP, R"x((a . "q\")" (x "(") ) (b))x", {"[[b]]"}, 1},
        {PROT_SEXP, R"() # (b) (c #) (d))", {"[[b]]", "[[d]]"}, 3},
        {PROT_SEXP, R"(bare (a [) (b))", {"[[b]]"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto whole = drivertest::parse_reads(c.protocol, {c.input});
        EXPECT_EQ(whole.batches, c.batches);
        EXPECT_EQ(whole.errors.size(), c.errors);
        // Cuts run from 1 to size - 1, so both reads hold at least one byte.
        for (size_t cut = 1; cut < c.input.size(); cut++) {
            auto two = drivertest::parse_reads(c.protocol, {c.input.substr(0, cut), c.input.substr(cut)});
            EXPECT_EQ(two.batches, c.batches) << "split at " << cut;
            // Comparing the texts as well as the count keeps an error message from depending on
            // where a read ended.
            EXPECT_EQ(two.errors, whole.errors) << "split at " << cut;
        }
        std::vector<std::string> bytes;
        for (char ch : c.input) bytes.emplace_back(1, ch);
        auto one = drivertest::parse_reads(c.protocol, bytes);
        EXPECT_EQ(one.batches, c.batches) << "one byte per read";
        EXPECT_EQ(one.errors, whole.errors) << "one byte per read";
    }
}

// Both grammars must refuse 200 digits with a message; the test does not fix the exact limit.
TEST(Parsers, OverlongNumberIsAnError) {
    std::string digits(200, '1');
    EXPECT_NE(parse_stream(PROT_SEXP, "(" + digits + ")").error.find("number too long"), std::string::npos);
    EXPECT_NE(parse_stream(PROT_JSON, "[" + digits + "]").error.find("number too long"), std::string::npos);
}

}  // namespace
