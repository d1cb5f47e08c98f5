// Reading TeX and tool logs: error records, telling lines, excerpts and failure texts.
#include <gtest/gtest.h>

#include "logdiag.h"
#include "logtext.h"
#include "qvtest/support.h"

namespace {

using namespace vornd::auth;
using logtext::facts_of;

// Runs the log reader from raw text to the words the user sees: single lines are split into file,
// number and message, whole logs are reduced to a bounded list of distinct errors, and a tool's
// output is reduced to the one line that tells what went wrong. That line then ends up in the
// bibliography and conversion failure messages. The tests share no state, and only the excerpt
// test touches the disk. The failure texts are mostly compared whole, so a change of wording has
// to be made here too.
TEST(LogDiag, SplitFileLineError) {
    struct Case {
        std::string line;
        bool ok;
        std::string file;
        std::uint32_t no;
        std::string msg;
    };
    // A name with a slash passes without an extension, but a bare "main" is refused. The message
    // is trimmed first, so one of blanks alone counts as missing. 4294967296 is 2^32, one more
    // than the 32-bit line number holds, and must be refused rather than wrap to 0.
    const std::vector<Case> cases = {
        {"./main.tex:12: Undefined control sequence.", true, "./main.tex", 12, "Undefined control sequence."},
        {"chap/x:3:  Missing $ inserted.  ", true, "chap/x", 3, "Missing $ inserted."},
        {"main:12: x", false, "", 0, ""},
        {"a.tex:12a: x", false, "", 0, ""},
        {"a.tex:12:   ", false, "", 0, ""},
        {"a.tex::x", false, "", 0, ""},
        {"a.tex:4294967296: x", false, "", 0, ""},
        {":1: x", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        auto r = split_file_line_error(c.line);
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (!r) continue;
        EXPECT_EQ(r->file, c.file);
        EXPECT_EQ(r->line, c.no);
        EXPECT_EQ(r->message, c.msg);
    }
}

TEST(LogDiag, ParseErrorsDeduplicatesAndFindsLines) {
    const std::string log =
        "./main.tex:12: Undefined control sequence.\n"
        "l.12 \\foo\n"
        "./main.tex:12: Undefined control sequence.\n"
        "./main.tex:14: Undefined control sequence.\n"
        "./main.tex:15: ignored error: something long enough\n"
        "! Emergency stop.\n"
        "<*> main.tex\n"
        "l.x nothing\n"
        "l.7 \\foo\n"
        "! Emergency stop.\n"
        "! Missing number.\n";
    auto errs = facts_of(log).errors;
    // Stops the test on a wrong count, since the checks below index up to errs[3].
    ASSERT_EQ(errs.size(), 4u);
    EXPECT_EQ(errs[0], (TexError{"Undefined control sequence.", "./main.tex", 12, true}));
    EXPECT_EQ(errs[1].line, 14u);
    EXPECT_EQ(errs[2], (TexError{"Emergency stop.", std::nullopt, 7, true}));
    EXPECT_EQ(errs[3].message, "Missing number.");
    EXPECT_FALSE(errs[3].line);
}

// A document can print lines shaped like errors without end: the first ones are kept,
// up to a bound, whatever follows.
TEST(LogDiag, TheErrorsKeptAreTheFirstUpToTheBound) {
    std::string log;
    // Each round adds two errors that differ from all earlier ones by line or message, so removing
    // repeats cannot keep the list under the bound.
    for (std::size_t i = 1; i <= 3 * ErrorScan::kMaxErrors; ++i) {
        log += "./main.tex:" + std::to_string(i) + ": Printed by the document.\n";
        log += "! Also printed " + std::to_string(i) + ".\nl." + std::to_string(i) + " x\n";
    }
    auto errs = facts_of(log).errors;
    ASSERT_EQ(errs.size(), ErrorScan::kMaxErrors);
    EXPECT_EQ(errs.front(), (TexError{"Printed by the document.", "./main.tex", 1, true}));
    // With two errors a round, the second of round 500 is the 1000th. The literal 500 therefore
    // follows kMaxErrors and has to change with it.
    EXPECT_EQ(errs.back(), (TexError{"Also printed 500.", std::nullopt, 500, true}));
}

TEST(LogDiag, InfiniteGlueShrinkageNeedsContext) {
    // Without a full stop this message counts only when TeX's context, an "l.3" or "<argument>"
    // line, follows closely.
    const std::string msg = "./a.tex:3: Infinite glue shrinkage found in box being split";
    EXPECT_EQ(facts_of(msg + "\nl.3 \\vsplit\n").errors.size(), 1u);
    EXPECT_EQ(facts_of(msg + "\n<argument> x> y\n").errors.size(), 1u);
    // Here "l.3" is the fourth line after the message, too far away to vouch for it.
    EXPECT_TRUE(facts_of(msg + "\nfoo\nbar\nbaz\nl.3 \\vsplit\n").errors.empty());
    EXPECT_TRUE(facts_of(msg).errors.empty());
    // With the full stop the message counts without any context.
    EXPECT_EQ(facts_of(msg + ".\n").errors.size(), 1u);
}

TEST(LogDiag, TellingLineOfToolLogs) {
    struct Case {
        const char* name;
        std::string log;
        std::optional<std::string> line;
    };
    // Warnings, summaries and keywords inside quotes must not be taken for the failure. The
    // makeindex row joins the indented continuation to its first line. In the warning block, the
    // lines under the heading belong to the warning until the blank line, so only "real error" is
    // left.
    const std::vector<Case> cases = {
        {"bibtex database", "The style file: plain.bst\nI couldn't open database file x.bib\n---line 3 of file main.aux\n",
         "I couldn't open database file x.bib"},
        {"bibtex inline", "I found no database files---while reading file main.aux\n",
         "I found no database files---while reading file main.aux"},
        {"bibtex warning", "Warning--I didn't find a database entry for \"k\"\n---line 3 of file main.aux\n",
         std::nullopt},
        {"biber", "INFO - This is Biber 2.18\nERROR - Cannot find 'refs.bib'!\nINFO - ERRORS: 1\n",
         "ERROR - Cannot find 'refs.bib'!"},
        {"makeindex", "Scanning input file x.idx...\n!! Input index error (file = x.idx, line = 3):\n   -- Illegal null field.\n\nnext\n",
         "!! Input index error (file = x.idx, line = 3): -- Illegal null field."},
        {"summary", "(There were 2 error messages)\n", std::nullopt},
        {"quoted keyword", "The file `error.sty' was found\n", std::nullopt},
        {"open quote spans words", "see \"an error here\" later\n", std::nullopt},
        {"word test", "Fatal: the thing could not be done.\n", "Fatal: the thing could not be done."},
        {"benign", "Warning: something failed\nThis is failed\n", std::nullopt},
        {"warning block", "## Warning something\n  error in block\n-- failed too\n\nreal error\n", "real error"},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(error_line_of(c.log), c.line) << c.name;
}

// A summary needs both a number and its set wording, and one that counts warnings qualifies too.
// "2 fatal errors" has a number but is not such a summary.
TEST(LogDiag, CountsErrors) {
    EXPECT_TRUE(counts_errors("(There were 2 error messages)"));
    EXPECT_TRUE(counts_errors("INFO - ERRORS: 1"));
    EXPECT_TRUE(counts_errors("there was 1 warning"));
    EXPECT_FALSE(counts_errors("error messages"));
    EXPECT_FALSE(counts_errors("2 fatal errors"));
}

TEST(LogDiag, ExcerptAndShortPath) {
    qvtest::TempDir d("log");
    d.write("empty.txt", "");
    EXPECT_EQ(tool_excerpt(d / "empty.txt"), "<no tool output captured>");
    EXPECT_EQ(tool_excerpt(d / "missing.txt"), "<no tool output captured>");
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
    d.write("twenty.txt", twenty);
    std::string last12;
    // Twelve lines are kept, 9 to 20, joined by line feeds with none at the end.
    for (int i = 9; i <= 20; ++i) last12 += (i > 9 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(tool_excerpt(d / "twenty.txt"), last12);
    // Long lines: the last 1200 bytes, starting on a character boundary; bad bytes replaced.
    d.write("long.txt", std::string(1199, 'x') + "\xc3\xa9" + "\xff");
    auto ex = tool_excerpt(d / "long.txt");
    // The file has 1199 + 2 + 1 = 1202 bytes, and the bad byte grows to three when replaced.
    // Cutting to 1200 before replacing would give 1202, so the limit has to hold for the finished
    // text.
    EXPECT_LE(ex.size(), 1200u);
    EXPECT_TRUE(ex.ends_with("\xc3\xa9\xef\xbf\xbd"));

    EXPECT_EQ(short_path("a/b"), "a/b");
    // Only the folders give way to the ellipsis; quotes or brackets around the path stay.
    EXPECT_EQ(short_path("'/a/b/c.bst'"), "'\u2026/c.bst'");
    EXPECT_EQ(short_path("(/usr/share/texmf/bibtex/bst/plain.bst)"), "(\u2026/plain.bst)");
}

TEST(LogDiag, BibliographyFailureTexts) {
    // One record is changed step by step, so each check depends on the assignments before it.
    // Until telling_line is set, the message finds its line in log_excerpt.
    BibToolFailure f;
    f.tool = "bibtex";
    f.unit = "main";
    f.exit_code = 2;
    f.bbl = BblAfterFailure::Kept;
    f.log_excerpt = "I couldn't open database file x.bib\n---line 3 of file main.aux\n(There were 2 error messages)";
    EXPECT_EQ(bib_failure_error(f).message,
              "bibtex failed (exit 2) while rebuilding the bibliography for 'main'; the previous bibliography was "
              "used \u2014 citations may be stale or unresolved. I couldn't open database file x.bib");
    // Without an exit code the text shows "?" in its place.
    f.exit_code.reset();
    // No line here tells of an error, so the message falls back to one that is not a mere count.
    f.log_excerpt = "nothing telling\n(There were 2 error messages)";
    f.bbl = BblAfterFailure::None;
    EXPECT_EQ(bib_failure_error(f).message,
              "bibtex failed (exit ?) while rebuilding the bibliography for 'main'; no bibliography was produced "
              "\u2014 citations are unresolved. nothing telling");
    // A tool that never started has no exit status to show: the cause goes in brackets instead,
    // with its trailing blank and line feed trimmed.
    f.log_excerpt = "bibtex could not be started: No such file or directory \n";
    EXPECT_EQ(bib_failure_error(f).message,
              "bibtex could not be started while rebuilding the bibliography for 'main' (No such file or "
              "directory); no bibliography was produced \u2014 citations are unresolved.");
    f.tool = "biber";
    f.unit = "biber";
    // A tool that was not run gives its own sentence as the opening, so neither the exit code nor
    // the unit appears.
    f.log_excerpt = "biber was not run: the control file is missing";
    f.bbl = BblAfterFailure::Emptied;
    EXPECT_EQ(bib_failure_error(f).message,
              "biber was not run: the control file is missing; it left an empty bibliography file, so the reference "
              "list is empty and citations are unresolved. Compile again to build the bibliography.");
    // A long telling line: paths shortened, then cut at 300 bytes with an ellipsis.
    f.log_excerpt = "x";
    // This line is 76 bytes long, under the limit, so its path stays whole.
    f.telling_line = "ERROR - " + std::string(40, 'w') + " /very/long/path/to/refs.bib";
    auto short_msg = bib_failure_error(f).message;
    EXPECT_TRUE(short_msg.ends_with(*f.telling_line)) << short_msg;
    std::string longer;
    // Forty paths make 717 bytes, which calls for shortening. Even shortened they take 597, so the
    // end is still cut and only the first name is looked for.
    for (int i = 0; i < 40; ++i) longer += " /a/b/c/file" + std::to_string(i) + ".bib";
    f.telling_line = "ERROR -" + longer;
    auto m = bib_failure_error(f).message;
    EXPECT_NE(m.find("\u2026/file0.bib"), std::string::npos);
    // With no path to shorten, the cut alone applies: 300 bytes stay and the ellipsis comes on top
    // of them.
    f.telling_line = std::string(400, 'z');
    m = bib_failure_error(f).message;
    EXPECT_TRUE(m.ends_with(std::string(300, 'z') + "\u2026"));
}

TEST(LogDiag, ConversionFailureText) {
    // The fatal line is chosen although "Output file removed." comes after it.
    auto e = convert_failure_error("xdvipdfmx", 1, "the compile itself succeeded but no PDF was produced.",
                                   "xdvipdfmx:fatal: Invalid font: -1 (0)\nOutput file removed.\n");
    EXPECT_EQ(e.message,
              "xdvipdfmx failed (exit 1) while converting the compiled document to PDF; the compile itself "
              "succeeded but no PDF was produced. xdvipdfmx:fatal: Invalid font: -1 (0)");
    EXPECT_FALSE(e.file);
    // With no telling line the last line that is not blank is used, here "last one" rather than
    // "a".
    EXPECT_EQ(convert_failure_error("dvipdfmx", std::nullopt, "n.", "a\nlast one\n\n").message,
              "dvipdfmx failed (exit ?) while converting the compiled document to PDF; n. last one");
}

}  // namespace
