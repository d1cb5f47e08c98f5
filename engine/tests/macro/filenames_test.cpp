// File names, \input and \scantokens: the name scanner with its quoting rules and
// split, \input of a real file with its display, pseudo files cut at
// \newlinechar, and \everyeof at the end of both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expansion_fixture.h"
#include "qvtest/support.h"

namespace {

using namespace qx;
using qxtest::ExpansionTest;

// Feeds names to scan_file_name and checks the strings it leaves in cur_area, cur_name and
// cur_ext, then runs \input and \scantokens through \edef to check text, display and errors. Tests
// with real files first move the process into a fresh folder, because the names they use are
// relative. Where a file is to end inside an \edef, \everyeof is first given a \noexpand; without
// it that end is reported as a runaway definition. The last test opens a main document through
// start_input directly and examines the job name, the log and the line buffer.
class FileNameTest : public ExpansionTest {
protected:
    // \everyeof{\noexpand}: the end of a file inside \edef then ends quietly.
    static void set_every_eof(std::u32string_view text) {
        // The text must bring its own braces, since scan_toks reads a braced list. The parameter
        // then holds the list left in def_ref.
        feed(text);
        cur_cs = 0;
        scan_toks(false, false);
        toks_par(every_eof_code) = def_ref;
    }
};

// Runs the test body with the process in a fresh folder.
class InFolder {
public:
    InFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    // The destructor's body runs before dir_ is destroyed, so the process has left the folder by
    // then. The current folder belongs to the whole process, so later tests depend on this return.
    ~InFolder() { std::filesystem::current_path(old_); }
    std::filesystem::path path() const { return dir_.path(); }
    void write(const std::string& name, const std::string& text) const { dir_.write(name, text); }

private:
    qvtest::TempDir dir_{"qx-filenames"};
    std::filesystem::path old_;
};

TEST_F(FileNameTest, NamesSplitIntoAreaNameAndExtension) {
    struct Row {
        std::u32string input;
        std::string area, name, ext;
        std::u32string left;  // what follows the name
    };
    // The area runs to the last slash and the extension starts at the last dot after it: a.b.c
    // gives a.b and .c, while the dot in dir/x.y/z! stays in the area. Outside braces a space ends
    // the name and is swallowed, quotes protect spaces and are dropped, and a character above
    // U+FFFF ends the name unread. Inside braces spaces and quotes are plain characters, the
    // closing brace ends the name, and the space after it is left.
    const Row rows[] = {
        {U"a.b.c x", "", "a.b", ".c", U"x"},
        {U"dir/x y", "dir/", "x", "", U"y"},
        {U"dir/x.y/z!\\relax", "dir/x.y/", "z!", "", U"\\relax "},
        {U"\"my file\".tex x", "", "my file", ".tex", U"x"},
        {U"'a b'c.d e", "", "a bc", ".d", U"e"},
        {U"{my file} x", "", "my file", "", U" x"},
        {U"{a\"b c.e} x", "", "a\"b c", ".e", U" x"},
        {U"  \\relax plain\\relax", "", "plain", "", U"\\relax "},
        {U"x{y}", "", "x{y}", "", U""},
        {U"d\u00e9j\u00e0\U0001F600x", "", "d\u00e9j\u00e0", "", U"\U0001F600x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qxtest::ascii(row.input));
        feed(row.input + U"\\STOP");
        // \STOP is given the meaning of \relax because the name scanner expands as it reads: an
        // unexpandable token ends the name, where an undefined one would be reported and dropped.
        eq_define(cs(U"STOP"), relax, too_big_usv);
        scan_file_name();
        EXPECT_EQ(pool_string(cur_area), row.area);
        EXPECT_EQ(pool_string(cur_name), row.name);
        EXPECT_EQ(pool_string(cur_ext), row.ext);
        std::u32string left;
        // get_token reads what is left without expanding it. Any control sequence is written as
        // \relax, the one kind the rows leave behind.
        for (get_token(); cur_cs != cs(U"STOP"); get_token()) {
            if (cur_cs != 0) left += U"\\relax ";
            else left += static_cast<char32_t>(cur_chr);
        }
        EXPECT_EQ(qxtest::ascii(left), qxtest::ascii(row.left));
        // While this flag is set, an \input is put off until the name is complete, so it must be
        // cleared after every name.
        EXPECT_FALSE(name_in_progress);
    }
}

TEST_F(FileNameTest, ScanningANameAgainReusesItsStrings) {
    feed(U"dir/name.ext ");
    scan_file_name();
    str_number area = cur_area, name = cur_name, ext = cur_ext;
    // The second scan must return the same string numbers without adding to the pool; the last
    // check also shows that no characters of an unfinished string were left behind.
    str_number strings = str_ptr;
    feed(U"dir/name.ext ");
    scan_file_name();
    EXPECT_EQ(cur_area, area);
    EXPECT_EQ(cur_name, name);
    EXPECT_EQ(cur_ext, ext);
    EXPECT_EQ(str_ptr, strings);
    EXPECT_EQ(pool_ptr, str_start[str_ptr - first_pool_string]);
}

TEST_F(FileNameTest, PackingJoinsTheThreePartsInUtf8) {
    feed(U"{d\u00e9j\u00e0/\U0001F600x.tex}");
    scan_file_name();
    // The arguments come as name, area, extension, but the packed result puts the area first.
    pack_file_name(cur_name, cur_area, cur_ext);
    EXPECT_EQ(std::string(name_of_file), "d\u00e9j\u00e0/\U0001F600x.tex");
    // The length counts bytes, not characters: the two accented letters take 2 bytes each and the
    // emoji 4, so 11 characters make 16.
    EXPECT_EQ(name_length, static_cast<int32_t>(std::string("d\u00e9j\u00e0/\U0001F600x.tex").size()));
}

TEST_F(FileNameTest, InputReadsTheFileAndShowsItsName) {
    InFolder folder;
    folder.write("chap.tex", "one\ntwo\n");
    set_every_eof(U"{\\noexpand}");
    clear_output();
    // Each line end of the file becomes a space, which gives the spaces after one and two; the
    // space after chap.tex just ends the name.
    EXPECT_EQ(edef(U"\\input chap.tex !"), "one two !");
    EXPECT_EQ(terminal(), "(chap.tex)");
    EXPECT_EQ(open_parens, 0);
    EXPECT_EQ(errors(), std::vector<std::string>{});

    // An \input met while a name is scanned ends the name with a \relax and is
    // performed after the file: the file level goes above the tokens put back.
    EXPECT_EQ(edef(U"\\input chap\\input chap !"), "one two \\relax one two !");

    // \tracingstacklevels: "~", a dot per level below the file's (or a second "~"
    // past the limit), then the name, as xetex shows it (in the log, which the
    // first \input opened).
    int_par(tracing_stack_levels_code) = 3;
    clear_output();
    edef(U"\\input chap.tex ");
    EXPECT_EQ(log(), " (chap.tex\n~.INPUT chap.tex\n)");
    int_par(tracing_stack_levels_code) = 1;
    clear_output();
    edef(U"\\input chap.tex ");
    EXPECT_EQ(log(), " (chap.tex\n~~INPUT chap.tex\n)");
    int_par(tracing_stack_levels_code) = 0;

    folder.write("my file.tex", "spaced");
    EXPECT_EQ(edef(U"\\input \"my file\".tex !"), "spaced !");
    // No space follows the braced name, so the one before the exclamation mark comes from the end
    // of the file's line, which counts even though the file has no final newline.
    EXPECT_EQ(edef(U"\\input{my file.tex}!"), "spaced !");
}

TEST_F(FileNameTest, MissingInputFileStopsTheRun) {
    InFolder folder;
    // The run ends with status 1, so it happens in a child process whose error output is matched
    // against the message.
    EXPECT_EXIT(edef(U"\\input nosuchfile.tex "), ::testing::ExitedWithCode(1),
                "failed to open input file \"nosuchfile.tex\"");
}

TEST_F(FileNameTest, ScantokensCutsLinesAtNewlinechar) {
    set_every_eof(U"{\\noexpand}");
    struct Row {
        int32_t newlinechar;
        std::u32string text;
        std::string expected;
    };
    // A newlinechar of -1 matches no character, so a|b stays on one line, while with | it makes
    // two lines with a space after each. a||b has an empty line in the middle, which reads as
    // \par. A separator at the very end adds no empty line, and an empty argument gives nothing at
    // all.
    const Row rows[] = {
        {-1, U"\\scantokens{ab}", "ab "},
        {10, U"\\scantokens{a^^Jb}", "a b "},
        {'|', U"\\scantokens{a|b}", "a b "},
        {-1, U"\\scantokens{a|b}", "a|b "},
        {'|', U"\\scantokens{a|}", "a "},
        {'|', U"\\scantokens{a||b}", "a \\par b "},
        {-1, U"\\scantokens{}", ""},
        {-1, U"\\scantokens{\\b}", "x"},
        {-1, U"\\scantokens{#}", "## "},
    };
    define(U"b", U"{x}");
    std::string body = "\\everyeof{\\noexpand}\\def\\b{x}";
    for (const Row& row : rows) {
        int_par(new_line_char_code) = row.newlinechar;
        EXPECT_EQ(edef(row.text), row.expected) << qxtest::ascii(row.text);
        // The rows are also collected into one xetex document with one \show each, so the
        // reference values can be matched to the rows by index after the loop.
        body += "\\newlinechar=" + std::to_string(row.newlinechar) + " \\edef\\x{" + qxtest::ascii(row.text) +
                "}\\show\\x\n";
    }
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // Each pseudo file must have been taken off this list when it ended.
    EXPECT_EQ(pseudo_files, null_pointer);
    if (!qvtest::reference_available("xetex")) return;
    std::vector<std::string> reference = qxtest::reference_shows(body);
    ASSERT_EQ(reference.size(), std::size(rows));
    for (size_t k = 0; k < reference.size(); ++k) EXPECT_EQ(reference[k], rows[k].expected) << k;
}

TEST_F(FileNameTest, TracingScantokensShowsThePseudoFile) {
    set_every_eof(U"{\\noexpand}");
    clear_output();
    edef(U"\\scantokens{x}");
    EXPECT_EQ(terminal(), "");
    int_par(tracing_scan_tokens_code) = 1;
    edef(U"\\scantokens{x}");
    // A pseudo file has no name to show, so the display is an opening parenthesis, a space and the
    // closing one. The first \scantokens printed nothing, so the output need not be cleared in
    // between.
    EXPECT_EQ(terminal(), "( )");
    EXPECT_EQ(open_parens, 0);
}

TEST_F(FileNameTest, EveryeofIsInsertedOncePerFile) {
    set_every_eof(U"{!\\noexpand}");
    // Inserted once after the last line; its \noexpand then applies to what follows
    // the pseudo file.
    EXPECT_EQ(edef(U"\\scantokens{a}\\scantokens{b}"), "a !\\scantokens {b}");
    EXPECT_EQ(errors(), std::vector<std::string>{});
    if (!qvtest::reference_available("xetex")) return;
    EXPECT_EQ(qxtest::reference_shows("\\everyeof{!\\noexpand}\\edef\\x{\\scantokens{a}\\scantokens{b}}\\show\\x"),
              std::vector<std::string>{"a !\\scantokens {b}"});
}

TEST_F(FileNameTest, EndOfPseudoFileInsideADefinitionIsARunaway) {
    clear_output();
    // \everyeof is not set in this test, so the pseudo file ends while the replacement text of \x
    // is still being read.
    edef(U"\\scantokens{ab}}");
    EXPECT_EQ(errors(), std::vector<std::string>{"! File ended while scanning definition of \\x."});
}

}  // namespace

namespace {

using namespace qx;

class PrimaryInputTest : public qxtest::ExpansionTest {};

TEST_F(PrimaryInputTest, PrimaryDocumentNamesTheJobAndOpensTheLog) {
    qvtest::TempDir dir("qx-primary");
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    dir.write("my d\u00e9j\u00e0.tex", "first line\n");
    primary_document = "my d\u00e9j\u00e0.tex";
    start_input(primary_document);
    // The job name drops the extension but keeps the space and the accents, while the input record
    // keeps the full file name.
    EXPECT_EQ(pool_string(job_name), "my d\u00e9j\u00e0");
    EXPECT_EQ(pool_string(cur_input.name), "my d\u00e9j\u00e0.tex");
    EXPECT_TRUE(log_opened);
    // The parenthesis is still open because the file has been started but not read to its end.
    EXPECT_EQ(terminal(), "(my d\u00e9j\u00e0.tex");
    EXPECT_EQ(line, 1);
    // The first line is in the buffer, with the \endlinechar after it.
    std::u32string first_line;
    // limit is the position of the \endlinechar itself, so the loop includes it and the text ends
    // in a carriage return.
    for (int32_t k = cur_input.start; k <= cur_input.limit; ++k) first_line += static_cast<char32_t>(buffer[k]);
    EXPECT_EQ(first_line, U"first line\r");
    // The pointer is a global that outlives this test, so it is cleared for those that follow.
    primary_document = nullptr;
    std::filesystem::current_path(old);
}

}  // namespace
