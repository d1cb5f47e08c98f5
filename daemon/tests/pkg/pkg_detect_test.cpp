// Missing-input detection on logs that TeX Live's programs write at test time (with the
// daemon's own max_print_line), and the detectors' fixed cases; a TeX log is read from its
// file as the install rounds read it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "logtext.h"
#include "pkg_detect.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::pkg_detect;
using logtext::evidence_of;

// Read as binary, so the detectors get the bytes as the programs wrote them. A file that cannot be
// opened gives empty text, for which they report nothing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the needs are compared; two detections that differ in kind or evidence count as the same
// here.
bool has(const List& l, const Needs& n) {
    for (const auto& d : l)
        if (d.needs == n) return true;
    return false;
}

// Returns the first match as a pointer into the list, so the caller must keep the list alive while
// it uses the result.
const Detected* find_kind(const List& l, std::string_view kind) {
    for (const auto& d : l)
        if (d.kind == kind) return &d;
    return nullptr;
}

// A folder of real logs shared by the tests below.
class RealLogs : public ::testing::Test {
protected:
    // Made in SetUpTestSuite and deleted in TearDownTestSuite, so the slow TeX runs happen once
    // for the suite. The tests only read from the folder and do not depend on each other's order.
    static inline qvtest::TempDir* dir = nullptr;

    static qvtest::RunResult run_in(const std::vector<std::string>& argv) {
        qvtest::RunOptions opt;
        opt.cwd = dir->path();
        opt.timeout = std::chrono::seconds(120);
        // TeX wraps log lines at 79 characters by default, which can cut a file name in two; with
        // this length the names stay whole.
        opt.env["max_print_line"] = "10000";
        return qvtest::run(argv, opt);
    }
    static void tex(const std::string& engine, const std::string& name, const std::string& body) {
        dir->write(name + ".tex", body);
        // The run stops at its first error, so each log is about one missing input. The result is
        // dropped because most of these compiles are meant to fail and only the log matters.
        run_in({engine, "-interaction=nonstopmode", "-halt-on-error", name + ".tex"});
    }
    // A name kpsewhich does not find: the tests that rely on its absence skip otherwise.
    static bool absent(const std::string& file) {
        // Judged by the output alone: kpsewhich prints the path of a file it finds and nothing
        // otherwise.
        auto r = qvtest::run({"kpsewhich", file});
        return r.out.empty();
    }
    static void SetUpTestSuite() {
        dir = new qvtest::TempDir("pkgdetect");
        // The folder is made before this return, so that SetUp can look into it and skip, and the
        // teardown has something to delete, even when a program is missing.
        if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("pdflatex") || !qvtest::find_on_path("bibtex") ||
            !qvtest::find_on_path("latex") || !qvtest::find_on_path("dvipdfmx"))
            return;
        tex("xelatex", "sty", "\\documentclass{article}\\usepackage{vornmissingzz}\\begin{document}x\\end{document}\n");
        tex("xelatex", "tikz",
            "\\documentclass{article}\\usepackage{tikz}\\usetikzlibrary{vornzz}\\begin{document}x\\end{document}\n");
        tex("xelatex", "fontspec",
            "\\documentclass{article}\\usepackage{fontspec}\\setmainfont{VornNoSuchFont}"
            "\\begin{document}x\\end{document}\n");
        // Besides its own log, this run leaves missfont.log in the folder, where kpathsea notes
        // the font generator commands that failed.
        tex("xelatex", "mf", "\\documentclass{article}\\begin{document}\\font\\x=vornnofont10 \\x x\\end{document}\n");
        tex("xelatex", "greek", "\\documentclass{article}\\usepackage[greek]{babel}\\begin{document}x\\end{document}\n");
        // The database exists, so the style is the only file bibtex misses. The xelatex run has to
        // come first, since it writes the bib.aux that bibtex reads.
        dir->write("b.bib", "@book{x,title={T},author={A},year=2000}\n");
        tex("xelatex", "bib",
            "\\documentclass{article}\\begin{document}\\cite{x}\\bibliographystyle{vornnostyle}\\bibliography{b}"
            "\\end{document}\n");
        run_in({"bibtex", "bib"});
        // T1 text without cm-super: the EC fonts come out as bitmaps.
        const std::string pk = "\\documentclass{article}\\usepackage[T1]{fontenc}\\begin{document}PK.\\end{document}\n";
        dir->write("pkdvi.tex", pk);
        run_in({"latex", "-interaction=nonstopmode", "pkdvi.tex"});
        auto conv = run_in({"dvipdfmx", "-v", "pkdvi.dvi"});
        // Both streams are kept, so the detector sees the converter's font list whichever one it
        // is printed to.
        dir->write("dvipdfmx.txt", conv.out + conv.err);
        qvtest::RunOptions opt;
        opt.cwd = dir->path();
        opt.timeout = std::chrono::seconds(120);  // the default line length: PK paths wrap
        dir->write("pk.tex", pk);
        // Called directly and not through run_in, which would set the long line length and so
        // remove the wrapped paths this log is for.
        qvtest::run({"pdflatex", "-interaction=nonstopmode", "pk.tex"}, opt);
        // LaTeX falls back to another font when an .fd is missing, so this run ends without an
        // error and its log stands for a successful compile.
        tex("xelatex", "fd",
            "\\documentclass{article}\\begin{document}{\\fontencoding{T1}\\fontfamily{vornzz}\\selectfont x}"
            "\\end{document}\n");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        // sty.log comes from the first run after the program check, so its absence means that
        // SetUpTestSuite returned early.
        if (!fs::exists(dir->path() / "sty.log"))
            QVTEST_SKIP_MISSING("xelatex, pdflatex, latex, bibtex or dvipdfmx missing: real-log detection not tested");
    }
    static std::string log(const std::string& name) { return slurp(dir->path() / (name + ".log")); }
    // What the install rounds read from that log.
    static LogEvidence evidence(const std::string& name) {
        return read_log_evidence(dir->path() / (name + ".log"), true);
    }
};

TEST_F(RealLogs, MissingStyleFile) {
    ASSERT_TRUE(absent("vornmissingzz.sty"));
    auto l = evidence("sty").log;
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front().needs, Needs::file("vornmissingzz.sty"));
    EXPECT_STREQ(l.front().kind, "style");
    EXPECT_EQ(l.front().wire_name(), "vornmissingzz.sty");
}

TEST_F(RealLogs, TikzLibraryIsOneChoiceOfTwoFiles) {
    auto l = evidence("tikz").log;
    const Detected* d = find_kind(l, "tikz");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->evidence, "vornzz");
    // Either file would provide the library, so they form one need with two candidates plus a
    // pattern that covers both, not two separate needs. The name sent out is the library's, as the
    // document wrote it.
    EXPECT_EQ(d->needs, Needs::any_of({"tikzlibraryvornzz.code.tex", "pgflibraryvornzz.code.tex"},
                                      "(tikz|pgf)library" + escape("vornzz") + "[.]code[.]tex"));
    EXPECT_EQ(d->wire_name(), "vornzz");
}

TEST_F(RealLogs, FontspecFontIsAnyOfItsFileForms) {
    auto l = evidence("fontspec").log;
    const Detected* d = find_kind(l, "font");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->needs, font_needs_plain("VornNoSuchFont"));
    EXPECT_EQ(d->needs.candidates.size(), 7u);
    int fonts = 0;
    // The kind is a C string, so it is wrapped to compare the text and not the pointers.
    for (const auto& x : l) fonts += std::string_view(x.kind) == "font";
    EXPECT_EQ(fonts, 1) << "the error repeats in the log; the detection does not";
}

TEST_F(RealLogs, MissfontLogNamesFontThenGenerator) {
    auto l = detect_missfont(slurp(dir->path() / "missfont.log"));
    ASSERT_GE(l.size(), 2u);
    // The runs share one folder and so one missfont.log, to which kpathsea appends; the font is
    // therefore looked for anywhere in the list.
    EXPECT_TRUE(has(l, font_needs_plain("vornnofont10")));
    EXPECT_TRUE(has(l, Needs::file("mktextfm")));
    // The font of the first line comes before its generator.
    EXPECT_EQ(l[1].needs, Needs::file("mktextfm"));
    // The TeX log itself shows the font as not loadable.
    EXPECT_TRUE(has(evidence("mf").log, font_needs_plain("vornnofont10")));
}

TEST_F(RealLogs, BlgStyleFile) {
    ASSERT_TRUE(absent("vornnostyle.bst"));
    auto l = detect_blg(slurp(dir->path() / "bib.blg"));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].needs, Needs::file("vornnostyle.bst"));
}

TEST_F(RealLogs, BabelGreekAsOption) {
    auto l = evidence("greek").log;
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(has(l, Needs::babel("greek")));
    // The second line of babel's message names the missing .ldf too.
    EXPECT_TRUE(has(l, Needs::file("greek.ldf")));
}

TEST_F(RealLogs, PkEntriesSplitAcrossLinesAndConverterSummary) {
    auto l = evidence("pk").bitmaps;
    EXPECT_TRUE(has(l, Needs::bitmap_font("ecrm1000"))) << log("pk");
    auto c = detect_bitmap_fonts_converter(slurp(dir->path() / "dvipdfmx.txt"));
    EXPECT_TRUE(has(c, Needs::bitmap_font("ecrm1000")));
}

TEST_F(RealLogs, FdAfterSuccessfulCompile) {
    auto l = evidence("fd").exit0;
    // LaTeX writes the encoding in capitals in its message, but the file is asked for in lower
    // case.
    EXPECT_TRUE(has(l, Needs::file("t1vornzz.fd")));
}

TEST(Detect, SameStyleTwiceIsOneItem) {
    auto l = evidence_of("! LaTeX Error: File `foo.sty' not found.\nx\n! LaTeX Error: File `foo.sty' not found.\n").log;
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].needs, Needs::file("foo.sty"));
}

TEST(Detect, InputFileForms) {
    struct Case {
        std::string capture;
        Needs want;
    };
    // TeX tries foo.tex as well as foo for a bare name, so either will do. A name with a folder
    // but no extension has no candidate list, only a pattern, while one with an extension, or
    // ending in a slash, is taken as an exact file.
    const std::vector<Case> cases = {
        {"foo", Needs::any_of({"foo.tex", "foo"}, "foo([.]tex)?")},
        {"dir/foo", Needs::any_of({}, "dir/foo")},
        {"foo.cls", Needs::file("foo.cls")},
        {"dir/foo.cls", Needs::file("dir/foo.cls")},
        {"dir/", Needs::file("dir/")},
    };
    for (const auto& c : cases) {
        auto l = evidence_of("! I can't find file `" + c.capture + "'.\n").log;
        ASSERT_EQ(l.size(), 1u) << c.capture;
        EXPECT_EQ(l[0].needs, c.want) << c.capture;
    }
    // An .aux file is written by the compile itself, so no package could supply it; the extension
    // is matched in either case.
    for (std::string gen : {"paper.aux", "PAPER.AUX"})
        EXPECT_TRUE(evidence_of("! LaTeX Error: File `" + gen + "' not found.\n").log.empty()) << gen;
    // This suffix marks a PDF that epstopdf makes from a figure during the run, so it is no
    // missing package file either.
    EXPECT_TRUE(evidence_of("! I can't find file `fig-eps-converted-to.pdf'.\n").log.empty());
}

TEST(Detect, FontSpecifications) {
    // The file name is taken from inside the brackets: the index ":1" is cut off, and "/OT" after
    // the bracket is ignored.
    auto l = evidence_of("! Font \\x=\"[lmroman10-regular.otf:1]/OT\" at 10pt not loadable: x\n").log;
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].evidence, "lmroman10-regular.otf");
    EXPECT_EQ(l[0].needs, Needs::file("lmroman10-regular.otf"));
    const Needs cmr = font_needs("cmr10");
    ASSERT_EQ(cmr.candidates.size(), 7u);
    // The candidates are ordered, from the metric file cmr10.tfm to the last of seven,
    // cmr10-Regular.ttf.
    EXPECT_EQ(cmr.candidates.front(), "cmr10.tfm");
    EXPECT_EQ(cmr.candidates.back(), "cmr10-Regular.ttf");
    // Empty brackets name no file, so the need has no candidates instead of one with an empty
    // name.
    EXPECT_EQ(font_needs("[]").kind, Needs::Kind::AnyOf);
    EXPECT_TRUE(font_needs("[]").candidates.empty());
    // Only a colon followed by an index is cut off; a bare colon stays part of the name.
    EXPECT_EQ(bracket_font_file("[a.otf:]"), "a.otf:");
}

TEST(Detect, FdNames) {
    EXPECT_EQ(evidence_of("LaTeX Font Info: No file T1foo.fd. on input line 3\n").log.size(), 0u)
        << "an Info line keeps only biblatex style files";
    // The encoding is lowered with the rest of the name, T1foo.fd to t1foo.fd. The next case, a TU
    // encoded .fd, gives no detection at all.
    EXPECT_EQ(evidence_of("No file T1foo.fd.\n").exit0.at(0).needs, Needs::file("t1foo.fd"));
    EXPECT_TRUE(evidence_of("No file TUlmr.fd.\n").exit0.empty());
    // An Info line counts here because it comes from biblatex and names a .bbx; the same wording
    // from another package about a .sty is ignored.
    EXPECT_EQ(evidence_of("Package biblatex Info: File 'x.bbx' not found\n").log.at(0).needs, Needs::file("x.bbx"));
    EXPECT_TRUE(evidence_of("Package foo Info: File 'x.sty' not found\n").log.empty());
}

TEST(Detect, TikzNeedsTheErrorFlag) {
    const std::string line =
        "I did not find the tikz library 'foo'. I looked for files named tikzlibraryfoo.code.tex and "
        "pgflibraryfoo.code.tex\n";
    // The same sentence is passed twice, and only the one behind "! Package tikz Error:" counts,
    // so text that merely quotes the message triggers nothing.
    EXPECT_EQ(evidence_of("! Package tikz Error: " + line).log.size(), 1u);
    EXPECT_TRUE(evidence_of(line).log.empty());
}

TEST(Detect, L3backendIsTheLastLoadedFile) {
    // The error names no file, so the blame goes to the File: line closest before it, here
    // l3backend-xetex.def and not a.def. Without an error the same line is normal output and gives
    // nothing.
    const std::string log =
        "File: a.def 2022-01-01 x\nFile: l3backend-xetex.def 2022-08-30 L3 backend\n! Undefined control sequence.\n";
    auto l = evidence_of(log).log;
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l[0].kind, "l3backend");
    EXPECT_EQ(l[0].needs, Needs::file("l3backend-xetex.def"));
    EXPECT_TRUE(evidence_of("File: l3backend-xetex.def 2022-08-30 L3 backend\n").log.empty());
}

TEST(Detect, MissfontAndPkEdges) {
    // A generator without a font after it is not a complete entry and gives nothing.
    EXPECT_TRUE(detect_missfont("mktextfm\n").empty());
    EXPECT_TRUE(evidence_of("</a/-evil.600pk>").bitmaps.empty());
    // The line break falls inside the font name: "ecrm" and "1000" are joined to ecrm1000, and the
    // folder and the .600pk ending are dropped. The second path on the following line must still
    // be found.
    auto l = evidence_of("</var/fonts/pk/ljfour/ec/ecrm\n1000.600pk> </x/ecti1000.600pk>").bitmaps;
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].needs, Needs::bitmap_font("ecrm1000"));
}

TEST(Detect, LanguageWarnings) {
    auto l = evidence_of(
                 "Package babel Warning: No hyphenation patterns were preloaded for the language `Pinyin' x\n"
                 "Package polyglossia Warning: No hyphenation patterns were loaded for British English\n"
                 "Package datetime2 Warning: Date-Time Language Module `greek' not installed\n")
                 .lang;
    // These warnings lead to package names and not files. The language is mapped to its
    // hyphenation package, so Pinyin gives hyphen-chinese and British English gives
    // hyphen-english, while datetime2 gets the module name appended. The results keep the order of
    // the lines.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].needs, Needs::package("hyphen-chinese"));
    EXPECT_EQ(l[1].needs, Needs::package("hyphen-english"));
    EXPECT_EQ(l[2].needs, Needs::package("datetime2-greek"));
}

// A log may be empty when a program ends before it writes anything; each detector must then return
// an empty list and not fail.
TEST(Detect, EmptyText) {
    EXPECT_TRUE(evidence_of("").log.empty());
    EXPECT_TRUE(evidence_of("").exit0.empty());
    EXPECT_TRUE(detect_missfont("").empty());
    EXPECT_TRUE(detect_blg("").empty());
    EXPECT_TRUE(evidence_of("").bitmaps.empty());
    EXPECT_TRUE(detect_bitmap_fonts_converter("").empty());
}

}  // namespace
