// The reference of the authoritative benchmarks: an article with a citation, and the
// shell script that runs the programs of one cold authoritative job on it (xelatex,
// bibtex, xelatex, xelatex, xdvipdfmx) with the job's arguments and environment.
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

// Runs from `mirror` (where main.tex and refs.bib are) into `out`.
inline std::string auth_script(const std::filesystem::path& mirror, const std::filesystem::path& out,
                               std::uint64_t epoch) {
    const std::string env = "SOURCE_DATE_EPOCH=" + std::to_string(epoch) +
                            " FORCE_SOURCE_DATE=1 max_print_line=10000 TEXINPUTS=.:" + mirror.string() + ": ";
    const std::string tex = "cd " + mirror.string() + " && " + env +
                            "xelatex -no-pdf -shell-restricted -interaction=nonstopmode -file-line-error -synctex=1 "
                            "-output-directory=" +
                            out.string() + " main.tex >/dev/null";
    return "set -e\n" + tex + "\ncd " + out.string() + " && " + env + "BIBINPUTS=.:" + mirror.string() +
           ": BSTINPUTS=" + mirror.string() + ": bibtex main >/dev/null\n" + tex + "\n" + tex + "\ncd " + out.string() +
           " && " + env + "xdvipdfmx -v -E -o main.pdf main.xdv >/dev/null 2>&1\n";
}

}  // namespace qvbench
