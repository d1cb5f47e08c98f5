// Formats compared with TeX Live: the same ini dumped by qx-initex and by
// `xetex -ini -etex` reports the same fonts, font memory, hyphenation exceptions and
// trie, and a document run from each engine's own format writes the same log. The
// string and control-sequence counts and the format's date may differ (the pools of
// the two engines differ, and INITEX dates are 0 here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

qvtest::RunResult run_here(const fs::path& dir, const std::vector<std::string>& argv) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(180);
    opt.env = {{"SOURCE_DATE_EPOCH", "1769900000"}, {"FORCE_SOURCE_DATE", "1"}, {"TZ", "UTC"}};
    return qvtest::run(argv, opt);
}

// The log from `from` on (empty when absent).
std::string log_from(const fs::path& log, const std::string& from) {
    if (!fs::exists(log)) return {};
    std::string text = qvtest::read_file(log);
    size_t at = text.find(from);
    return at == std::string::npos ? std::string() : text.substr(at);
}

// The dump's report without the lines that may differ: the format's identification,
// the string count and the control-sequence count.
std::string dump_report(const fs::path& log) {
    std::string report = log_from(log, "Beginning to dump on file ");
    std::string kept;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(at, end - at);
        bool varies = line.find(" (preloaded format=") == 0 || line.find(" strings of total length ") != std::string::npos ||
                      line.find(" multiletter control sequences") != std::string::npos;
        if (!varies) kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

struct Pair {
    qvtest::TempDir ours{"qx-fmt-ours"};
    qvtest::TempDir theirs{"qx-fmt-xetex"};
    void write(const std::string& name, const std::string& text) {
        ours.write(name, text);
        theirs.write(name, text);
    }
};

TEST(FormatReference, PlainDumpedAndLoadedAsXetexDoes) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    Pair p;
    p.write("myplain.tex", "\\input plain \\dump\n");
    p.write("doc.tex",
            "\\scrollmode\\showboxdepth=100 \\showboxbreadth=100\n"
            "\\setbox0\\hbox{\\tenrm Hello, {\\bf office} $x^2+\\alpha$ \\it affine}\\showbox0\n"
            "\\show\\line \\showthe\\catcode`\\@ \\showthe\\lccode`\\A \\showthe\\fontdimen6\\tenrm\n"
            "\\message{\\fontname\\sevenbf \\meaning\\beginsection}\\showthe\\hyphenchar\\tenrm \\showthe\\count10\n"
            "\\setbox2\\vbox{\\hrule\\hbox to 20pt{\\hss x}\\kern3pt \\hbox{\\sevenrm ab}}\\showbox2\n"
            "\\showthe\\skip\\parskip\n\\end\n");
    const std::string qx = qvtest::program("qx-initex").string();
    ASSERT_EQ(run_here(p.ours.path(), {qx, "myplain.tex"}).exit_code, 0);
    ASSERT_EQ(run_here(p.theirs.path(), {"xetex", "-ini", "-etex", "-interaction=batchmode", "myplain.tex"}).exit_code, 0);
    const std::string ours_report = dump_report(p.ours / "myplain.log");
    ASSERT_NE(ours_report.find("14787 words of font info for 50 preloaded fonts\n"), std::string::npos) << ours_report;
    EXPECT_EQ(ours_report, dump_report(p.theirs / "myplain.log"));

    run_here(p.ours.path(), {qx, "-fmt=myplain.fmt", "doc.tex"});
    run_here(p.theirs.path(), {"xetex", "-fmt=myplain", "doc.tex"});
    std::string ours_log = log_from(p.ours / "doc.log", "\\box0=");
    std::string theirs_log = log_from(p.theirs / "doc.log", "\\box0=");
    ASSERT_FALSE(ours_log.empty());
    EXPECT_PRED_FORMAT2(qvtest::SameText, ours_log, theirs_log);
}

// The LaTeX format: its bake reports what TeX Live's does, and a document run from it
// shows the same boxes and values (compared between two markers, since the file
// names printed while the class loads differ in length).
TEST(FormatReference, XelatexIniBakesAndLoadsAsXetexDoes) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    Pair p;
    p.write("doc.tex",
            "\\documentclass{article}\n\\scrollmode\n\\begin{document}\n\\message{<<begin>>}"
            "\\showthe\\textwidth\n\\setbox0\\hbox{Hello \\textbf{world} $x^2$}\n\\showbox0\n"
            "\\showthe\\baselineskip \\message{\\meaning\\section}\\message{<<end>>}\n\\end{document}\n");
    const std::string qx = qvtest::program("qx-initex").string();
    ASSERT_EQ(run_here(p.ours.path(), {qx, "xelatex.ini"}).exit_code, 0);
    ASSERT_EQ(run_here(p.theirs.path(), {"xetex", "-ini", "-etex", "-interaction=batchmode", "-jobname=xelatex", "xelatex.ini"})
                  .exit_code,
              0);
    const std::string report = dump_report(p.ours / "xelatex.log");
    for (const char* line : {"512280 words of font info for 32 preloaded fonts\n", "14 hyphenation exceptions\n",
                             "Hyphenation trie of length 6082 has 183 ops out of 35111\n  2 for language 1\n"
                             "  181 for language 0\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    size_t fonts = 0;
    for (size_t at = report.find("\\font"); at != std::string::npos; at = report.find("\n\\font", at + 1)) ++fonts;
    EXPECT_EQ(fonts, 33u);
    EXPECT_EQ(report, dump_report(p.theirs / "xelatex.log"));

    run_here(p.ours.path(), {qx, "-fmt=xelatex.fmt", "doc.tex"});
    run_here(p.theirs.path(), {"xetex", "-fmt=xelatex", "doc.tex"});
    auto between = [](const fs::path& log) {
        std::string text = log_from(log, "<<begin>>");
        return text.substr(0, text.find("<<end>>"));
    };
    const std::string ours_part = between(p.ours / "doc.log");
    ASSERT_NE(ours_part.find("\\box0="), std::string::npos) << qvtest::read_file(p.ours / "doc.log");
    EXPECT_EQ(ours_part, between(p.theirs / "doc.log"));
}

}  // namespace
