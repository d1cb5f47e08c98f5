// The LaTeX format in use: quarvelle-xetex on a LaTeX document with an empty body (the
// format loaded from the cache, the article class read) against TeX Live's
// `xelatex -no-pdf`, and the format load alone (qx-initex -fmt=xelatex.fmt against
// `xetex -fmt=xelatex` on a document that only ends). The format is baked before the
// timed runs, into a cache of the benchmark's own. Every run must end with status 0;
// min / median / max of both and the ratio are printed. Target: ratio <= 1.0.
// QV_BENCH_RUNS sets the number of runs (default 5).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

int main() {
    namespace fs = std::filesystem;
    for (const char* program : {"xetex", "xelatex"})
        if (!qvtest::find_on_path(program)) qvbench::fail(std::string(program) + " (TeX Live) is not on PATH: no reference");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 5;
    qvtest::TempDir dir("qx-format-bench");
    fs::create_directories(dir / "cache");
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("SOURCE_DATE_EPOCH", "1769900000", 1);
    ::setenv("FORCE_SOURCE_DATE", "1", 1);
    dir.write("doc.tex", "\\documentclass{article}\n\\begin{document}\n\\end{document}\n");
    dir.write("end.tex", "\\csname @@end\\endcsname\n");
    // qx-initex's xelatex.fmt lives apart: xetex -fmt=xelatex looks in the current folder first.
    dir.write("ours/end.tex", "\\csname @@end\\endcsname\n");
    const std::string engine = qvtest::program("quarvelle-xetex").string();
    const std::string initex = qvtest::program("qx-initex").string();

    // Untimed: the cache's format, and a format file of qx-initex's own.
    qvbench::timed_run({engine, "-texlive", "doc.tex"}, dir.path());
    qvbench::timed_run({initex, "xelatex.ini"}, dir / "ours");

    std::vector<double> ours_doc, xelatex_doc, ours_load, xetex_load;
    for (int i = 0; i < runs; i++) {
        ours_doc.push_back(qvbench::timed_run({engine, "-texlive", "doc.tex"}, dir.path()));
        xelatex_doc.push_back(qvbench::timed_run({"xelatex", "-no-pdf", "-interaction=batchmode", "doc.tex"}, dir.path()));
        ours_load.push_back(qvbench::timed_run({initex, "-fmt=xelatex.fmt", "end.tex"}, dir / "ours"));
        xetex_load.push_back(qvbench::timed_run({"xetex", "-fmt=xelatex", "-interaction=batchmode", "end.tex"}, dir.path()));
    }
    qvbench::report("LaTeX document with an empty body", "quarvelle-xetex -texlive", ours_doc, "xelatex -no-pdf",
                    xelatex_doc);
    qvbench::report("the LaTeX format's load alone", "qx-initex -fmt", ours_load, "xetex -fmt", xetex_load);
    return 0;
}
