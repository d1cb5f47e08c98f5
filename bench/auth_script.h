// The reference of the authoritative benchmarks: an article with a citation, and the
// shell script that runs the programs of one authoritative job on it (xelatex, bibtex,
// xelatex, xelatex, xdvipdfmx for a cold job) with the job's arguments, working folders
// and environment, so that both sides run the same tools on the same files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qvbench {

inline const char* kAuthRefs =
    "@book{knuth, author={Donald Knuth}, title={The TeXbook}, year={1984}, publisher={AW}}\n";
inline const char* kAuthMain =
    "\\documentclass{article}\\begin{document}\\section{A}\\label{a}See \\ref{a} and \\cite{knuth}."
    "\\bibliographystyle{plain}\\bibliography{refs}\\end{document}\n";

// The source date the daemon gives its tools when the host names none.
inline constexpr std::uint64_t kDaemonEpoch = 1769900000;

// Runs main.tex from `mirror` (where the sources are) into `out`, as the job does: every
// engine pass from the mirror with the build folder as output directory, bibtex (when
// `bibtex`, after the first pass) and xdvipdfmx in the build folder, all with the job's
// source date, line length and search paths.
inline std::string auth_script(const std::filesystem::path& mirror, const std::filesystem::path& out,
                               std::uint64_t epoch, int passes = 3, bool bibtex = true) {
    const std::string env = "SOURCE_DATE_EPOCH=" + std::to_string(epoch) +
                            " FORCE_SOURCE_DATE=1 max_print_line=10000 TEXINPUTS=.:" + mirror.string() + ": ";
    const std::string tex = "cd " + mirror.string() + " && " + env +
                            "xelatex -no-pdf -shell-restricted -interaction=nonstopmode -file-line-error -synctex=1 "
                            "-output-directory=" +
                            out.string() + " main.tex >/dev/null\n";
    std::string script = "set -e\n";
    for (int pass = 1; pass <= passes; ++pass) {
        script += tex;
        if (pass == 1 && bibtex)
            script += "cd " + out.string() + " && " + env + "BIBINPUTS=.:" + mirror.string() +
                      ": BSTINPUTS=" + mirror.string() + ": bibtex main >/dev/null\n";
    }
    return script + "cd " + out.string() + " && " + env + "xdvipdfmx -v -E -o main.pdf main.xdv >/dev/null 2>&1\n";
}

}  // namespace qvbench
