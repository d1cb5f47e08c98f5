/*
 * Writes small LaTeX sources, typesets them with a real engine and reads the results back. A test
 * hands the text from document to run_tex, which runs the engine once in the given folder and
 * returns the output's path; read_bytes and pdf_pages can then examine that file. No state is kept
 * between calls.
 */
#include "texfixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "qvtest/support.h"

namespace texfixtures {

std::string document(int pages, bool hyperref) {
    std::string tex = "\\documentclass{article}\n";
    if (hyperref) tex += "\\usepackage{hyperref}\n";
    tex += "\\begin{document}\n";
    for (int i = 1; i <= pages; ++i) {
        tex += "\\section{Part " + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}\n";
        tex += "Text of page " + std::to_string(i) + " with \\emph{emphasis}, $x^" + std::to_string(i) +
               "+y$ and \\textbf{bold} words.\\par\\rule{2cm}{" + std::to_string(i) + "pt}\\par\n";
        // The last page has no next label to refer to and needs no page break.
        if (i < pages) tex += "See section~\\ref{s" + std::to_string(i + 1) + "}.\n\\newpage\n";
    }
    tex += "\\end{document}\n";
    return tex;
}

std::optional<std::filesystem::path> run_tex(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& tex, const std::vector<std::string>& engine,
                                             const std::string& ext) {
    if (!qvtest::reference_available(engine.at(0))) return std::nullopt;
    qvtest::write_file(dir / (name + ".tex"), tex);
    std::vector<std::string> argv = engine;
    // Keeps the engine from stopping to ask for input at an error.
    argv.push_back("-interaction=nonstopmode");
    argv.push_back(name + ".tex");
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(120);
    const auto r = qvtest::run(argv, opt);
    const auto out = dir / (name + ext);
    if (!r.ok() || !std::filesystem::exists(out)) {
        // Present but failing is a fault of the machine or of the fixture, never a skip.
        ADD_FAILURE() << engine.at(0) << " failed on " << name << ".tex (exit " << r.exit_code
                      << (r.timed_out ? ", timed out" : "") << ", " << ext
                      << (std::filesystem::exists(out) ? "" : " missing") << "):\n"
                      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
        return std::nullopt;
    }
    return out;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int pdf_pages(const std::filesystem::path& pdf) {
    const auto r = qvtest::run({"pdfinfo", pdf.string()});
    if (!r.ok()) return -1;
    const auto at = r.out.find("Pages:");
    if (at == std::string::npos) return -1;
    // Skips the six characters of "Pages:"; stoi passes over the spaces and stops after the
    // digits.
    return std::stoi(r.out.substr(at + 6));
}

}  // namespace texfixtures
