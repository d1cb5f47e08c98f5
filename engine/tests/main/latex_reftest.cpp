// LaTeX documents run by hand with `quarvelle-xetex -texlive` and with `xelatex -no-pdf`,
// each in a folder of its own, twice (the second run reads the first's labels): after each
// run the pages must be equal after normalisation and the logs must give the same warnings.
// The documents lie in engine/tests/main/latex, with the files they read in NAME.files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "qvtest/support.h"
#include "xdv_normaliser.h"

namespace {

namespace fs = std::filesystem;

// The log's warnings and box complaints, one per line: the file names around them are
// printed as xelatex found them, so the rest of the log is not compared.
std::string warnings_of(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("Warning") != std::string::npos || line.rfind("Overfull", 0) == 0 ||
            line.rfind("Underfull", 0) == 0)
            out += line + '\n';
    return out;
}

class LatexReference : public ::testing::TestWithParam<const char*> {};

TEST_P(LatexReference, PagesAndWarningsEqualXelatex) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    const std::string name = GetParam();
    const fs::path source = qvtest::source_dir() / "engine" / "tests" / "main" / "latex" / (name + ".tex");
    ASSERT_TRUE(fs::exists(source)) << source;
    qvtest::TempDir ours("qx-latex-ours"), theirs("qx-latex-xelatex"), cache("qx-latex-cache");
    const fs::path files = source.parent_path() / (name + ".files");
    for (const fs::path& dir : {ours.path(), theirs.path()}) {
        fs::copy_file(source, dir / (name + ".tex"));
        if (fs::is_directory(files))
            for (const auto& e : fs::directory_iterator(files)) fs::copy_file(e.path(), dir / e.path().filename());
    }
    qvtest::RunOptions opt;
    opt.timeout = std::chrono::seconds(300);
    opt.env = {{"SOURCE_DATE_EPOCH", "1769900000"}, {"FORCE_SOURCE_DATE", "1"}, {"TZ", "UTC"},
               {"XDG_CACHE_HOME", cache.path().string()}};
    for (int pass = 1; pass <= 2; ++pass) {
        opt.cwd = ours.path();
        qvtest::RunResult r =
            qvtest::run({qvtest::program("quarvelle-xetex").string(), "-texlive", name + ".tex"}, opt);
        ASSERT_EQ(r.err.find("not implemented:"), std::string::npos) << r.err;
        ASSERT_EQ(r.exit_code, 0) << "pass " << pass << "\n" << r.out << r.err;
        opt.cwd = theirs.path();
        fs::remove(theirs / (name + ".xdv"));
        qvtest::RunResult ref = qvtest::run({"xelatex", "-no-pdf", "-interaction=batchmode", name + ".tex"}, opt);
        ASSERT_EQ(ref.exit_code, 0) << "xelatex failed on pass " << pass;
        const std::string our_log = qvtest::read_file(ours / (name + ".log"));
        const std::string their_log = qvtest::read_file(theirs / (name + ".log"));
        EXPECT_EQ(qxtest::normalise_xdv(qvtest::read_file(ours / (name + ".xdv"))),
                  qxtest::normalise_xdv(qvtest::read_file(theirs / (name + ".xdv"))))
            << "pass " << pass;
        EXPECT_EQ(warnings_of(our_log), warnings_of(their_log)) << "pass " << pass;
    }
}

// article: sections, itemize and enumerate, a footnote, a tabular with rules, \ref and
//   \pageref resolved on the second run
// fontspec: Latin Modern and TeX Gyre OpenType fonts by name, tex-text mapping,
//   italic, bold, small caps, old-style numbers
// unimath: inline unicode-math with TeX Gyre Termes Math
// figure: a floating figure with \includegraphics of a PNG and a caption referenced
INSTANTIATE_TEST_SUITE_P(Documents, LatexReference, ::testing::Values("article", "fontspec", "unimath", "figure"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
