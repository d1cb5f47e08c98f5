#include "latex_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "qvtest/support.h"
#include "xdv_normaliser.h"

namespace qxtest {

namespace fs = std::filesystem;

namespace {

// The log's warnings, box complaints and font diagnostics, one per line: the file names around them are
// printed as xelatex found them, so the rest of the log is not compared.
std::string warnings_of(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("Warning") != std::string::npos || line.rfind("Missing character", 0) == 0 ||
            line.rfind("Unknown feature", 0) == 0 ||
            line.rfind("Overfull", 0) == 0 ||
            line.rfind("Underfull", 0) == 0)
            out += line + '\n';
    return out;
}

}  // namespace

void expect_latex_like_xelatex(const std::string& name, const std::function<void(const fs::path&)>& write_files,
                               bool resolve_movements) {
    qvtest::TempDir ours("qx-latex-ours"), theirs("qx-latex-xelatex"), cache("qx-latex-cache");
    write_files(ours.path());
    write_files(theirs.path());
    qvtest::RunOptions opt;
    opt.timeout = std::chrono::seconds(300);
    opt.env = {{"SOURCE_DATE_EPOCH", "1769900000"},
               {"FORCE_SOURCE_DATE", "1"},
               {"TZ", "UTC"},
               {"XDG_CACHE_HOME", cache.path().string()}};
    for (int pass = 1; pass <= 2; ++pass) {
        opt.cwd = ours.path();
        qvtest::RunResult r =
            qvtest::run({qvtest::program("quarvelle-xetex").string(), "-texlive", name + ".tex"}, opt);
        ASSERT_EQ(r.err.find("not implemented:"), std::string::npos) << r.err;
        // Our engine ends a run that only warned (an overfull box, a missing character
        // traced to the log) with status 1 where xelatex ends it with 0.
        const bool only_warned =
            r.exit_code == 1 && r.err.find("Document generation: Warnings issued.\n") != std::string::npos;
        ASSERT_TRUE(r.exit_code == 0 || only_warned) << "pass " << pass << "\n" << r.out << r.err;
        opt.cwd = theirs.path();
        fs::remove(theirs / (name + ".xdv"));
        qvtest::RunResult ref = qvtest::run({"xelatex", "-no-pdf", "-interaction=batchmode", name + ".tex"}, opt);
        ASSERT_EQ(ref.exit_code, 0) << "xelatex failed on pass " << pass;
        const std::string our_log = qvtest::read_file(ours / (name + ".log"));
        const std::string their_log = qvtest::read_file(theirs / (name + ".log"));
        EXPECT_PRED_FORMAT2(qvtest::SameText,
                            normalise_xdv(qvtest::read_file(ours / (name + ".xdv")), resolve_movements),
                            normalise_xdv(qvtest::read_file(theirs / (name + ".xdv")), resolve_movements))
            << "pass " << pass;
        EXPECT_EQ(warnings_of(our_log), warnings_of(their_log)) << "pass " << pass;
    }
}

}  // namespace qxtest
