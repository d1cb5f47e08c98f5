// Two long real documents, generated: a thesis of some 300 pages (chapters, a biblatex
// bibliography through biber, an index through makeindex, figures from TeX Live's mwe
// package and TikZ plots, tables, equations, footnotes, hyperref) and a figure-heavy book
// (photos as JPEG, screenshots as PNG, plots as PDF and EPS, made with Ghostscript). Text
// and figures come from a fixed seed, so every run writes the same files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace qvbench {

// A small fixed-seed generator (the text need not be random, only varied).
class Words {
public:
    explicit Words(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return s_ >> 33;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::string word() {
        static const char* const kWords[] = {
            "analysis", "boundary", "measure",  "structure",  "sample",   "model",     "function", "result",
            "method",   "process",  "estimate", "variance",   "system",   "network",   "signal",   "domain",
            "operator", "kernel",   "spectrum", "density",    "material", "surface",   "pressure", "energy",
            "field",    "particle", "region",   "interval",   "sequence", "partition", "graph",    "vertex",
            "the",      "of",       "and",      "a",          "in",       "is",        "that",     "for",
            "with",     "as",       "by",       "on",         "this",     "which",     "from",     "are",
            "we",       "its",      "under",    "between",    "each",     "every",     "shows",    "gives",
            "follows",  "remains",  "depends",  "converges",  "holds",    "implies",   "small",    "large",
            "linear",   "uniform",  "discrete", "continuous", "stable",   "random",    "finite",   "general",
        };
        return kWords[below(sizeof kWords / sizeof *kWords)];
    }

private:
    std::uint64_t s_;
};

// A paragraph of `sentences` sentences; now and then a citation of one of `keys` keys, an
// index entry, an emphasis, inline mathematics or a footnote.
inline std::string paragraph(Words& w, int sentences, int keys) {
    std::string out;
    for (int s = 0; s < sentences; ++s) {
        const int n = 8 + static_cast<int>(w.below(14));
        for (int i = 0; i < n; ++i) {
            std::string word = w.word();
            if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            out += (i ? " " : "") + word;
            const auto roll = w.below(100);
            if (roll == 0 && keys > 0)
                out += "~\\cite{k" + std::to_string(w.below(static_cast<std::size_t>(keys))) + "}";
            if (roll == 1) out += "\\index{" + w.word() + "!" + w.word() + "}";
            if (roll == 2) out += " \\emph{" + w.word() + "}";
            if (roll == 3) out += " $x_{" + std::to_string(w.below(9)) + "} \\leq \\alpha^2$";
            if (roll == 4 && w.below(4) == 0) out += "\\footnote{" + w.word() + " " + w.word() + " " + w.word() + ".}";
        }
        out += ". ";
    }
    return out + "\n\n";
}

inline std::string bib_entries(int n) {
    Words w(7);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += (i % 3 ? "@article{k" : "@book{k") + std::to_string(i) + ",\n  author = {" + w.word() + ", A. and " +
               w.word() + ", B.},\n  title = {On the " + w.word() + " " + w.word() + " of " + w.word() +
               "},\n  year = {" + std::to_string(1950 + i % 70) + "},\n" +
               (i % 3 ? "  journal = {Journal of " + w.word() + "},\n  volume = {" + std::to_string(1 + i % 40) +
                            "},\n  pages = {" + std::to_string(i) + "--" + std::to_string(i + 20) + "},\n"
                      : "  publisher = {" + w.word() + " Press},\n") +
               "}\n";
    }
    return out;
}

// PostScript: the start of a `w` x `h` point page whose random numbers come from `seed`;
// `count` random discs of radius up to `radius` on it (in random colours; when `muted`,
// in browns); lines of small text.
inline std::string page(int w, int h, int seed) {
    return "%!PS\n<< /PageSize [" + std::to_string(w) + " " + std::to_string(h) + "] >> setpagedevice\n/w " +
           std::to_string(w) + " def /h " + std::to_string(h) + " def\n" + std::to_string(seed) +
           " srand\n/r { rand 1000 mod 1000 div } def\n";
}
inline std::string discs(int count, int radius, bool muted) {
    const std::string colour = muted ? "r 0.3 mul 0.5 add r 0.3 mul 0.4 add r 0.3 mul 0.3 add" : "r r r";
    return "0 1 " + std::to_string(count) + " { pop " + colour + " setrgbcolor r w mul r h mul r " +
           std::to_string(radius) + " mul 0.3 add 0 360 arc fill } for\n";
}
inline std::string text_lines(int lines) {
    return "0 setgray /Helvetica findfont 7 scalefont setfont\n0 1 " + std::to_string(lines) +
           " { 8 mul 10 add 20 exch moveto "
           "(The quick brown fox jumps over the lazy dog 0123456789 settings window menu) show } for\n";
}

// PostScript of a photo's texture on a 576 x 384 point page: large discs under many small
// ones (JPEG keeps some 3 bits a pixel of it, as of a photo), from seed `seed`.
inline std::string photo(int seed) {
    return page(576, 384, seed) + discs(6000, 72, false) + discs(30000, 2, true) + "showpage\n";
}

// PostScript of a screenshot on a 576 x 360 point page: a few flat discs and lines of
// small text, from seed `seed`.
inline std::string screenshot(int seed) {
    return page(576, 360, seed) + discs(60, 72, false) + text_lines(40) + "showpage\n";
}

// PostScript of a line plot with `points` points, from seed `seed`; `eps` makes it an EPS.
inline std::string plot(int points, int seed, bool eps) {
    std::string ps = eps ? "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 400 300\n"
                         : "%!PS\n<< /PageSize [400 300] >> setpagedevice\n";
    ps += std::to_string(seed) + " srand\n0.5 setlinewidth\n20 150 moveto\n";
    ps += "0 1 " + std::to_string(points) + " { 360 mul " + std::to_string(points) +
          " div 20 add rand 1000 mod 0.06 mul 120 add lineto } for stroke\n";
    ps += "20 20 moveto 380 20 lineto stroke 20 20 moveto 20 280 lineto stroke\n";
    return ps + (eps ? "" : "showpage\n");
}

// Makes figure `name` in `dir` with Ghostscript from PostScript `ps`: by its extension, a
// photo as JPEG (2400 x 1600 pixels, quality 90), a screenshot as PNG (1600 x 1000), a
// plot as PDF; an EPS is the PostScript itself.
inline void make_figure(const std::filesystem::path& dir, const std::string& name, const std::string& ps) {
    const std::string ext = std::filesystem::path(name).extension().string();
    if (ext == ".eps") {
        qvtest::write_file(dir / name, ps);
        return;
    }
    const auto src = dir / (name + ".ps");
    qvtest::write_file(src, ps);
    std::vector<std::string> argv{"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
    if (ext == ".jpg")
        argv.insert(argv.end(), {"-sDEVICE=jpeg", "-r300", "-dJPEGQ=90"});
    else if (ext == ".png")
        argv.insert(argv.end(), {"-sDEVICE=png16m", "-r200"});
    else
        argv.push_back("-sDEVICE=pdfwrite");
    argv.push_back("-sOutputFile=" + (dir / name).string());
    argv.push_back(src.string());
    if (!qvtest::run(argv).ok()) throw std::runtime_error("gs could not make " + name);
    std::filesystem::remove(src);
}

// The thesis: writes main.tex, the chapters, their photos and screenshots (one a
// chapter) and refs.bib into `dir`.
inline void write_thesis(const std::filesystem::path& dir, int chapters = 12) {
    qvtest::write_file(dir / "refs.bib", bib_entries(400));
    for (int c = 0; c < chapters; ++c)
        make_figure(dir, std::string(c % 2 ? "screen" : "photo") + std::to_string(c) + (c % 2 ? ".png" : ".jpg"),
                    c % 2 ? screenshot(c) : photo(c));
    std::string main =
        "\\documentclass[11pt,a4paper]{book}\n"
        "\\usepackage{fontspec}\n\\usepackage{amsmath,amssymb}\n\\usepackage{graphicx}\n"
        "\\usepackage{booktabs,longtable}\n\\usepackage{caption,subcaption}\n\\usepackage{xcolor}\n"
        "\\usepackage{tikz}\n\\usepackage{pgfplots}\n\\pgfplotsset{compat=1.17}\n"
        "\\usepackage[backend=biber,style=authoryear]{biblatex}\n\\addbibresource{refs.bib}\n"
        "\\usepackage{imakeidx}\n\\makeindex\n"
        "\\usepackage{hyperref}\n"
        "\\begin{document}\n\\frontmatter\n\\title{A Thesis}\\author{A. Student}\\maketitle\n"
        "\\tableofcontents\n\\listoffigures\n\\listoftables\n\\mainmatter\n";
    const char* figures[] = {"example-image-a.pdf", "example-image.png", "example-image.jpg", "example-image-b.pdf"};
    Words w(1);
    for (int c = 0; c < chapters; ++c) {
        std::string ch = "\\chapter{The " + w.word() + " of " + w.word() + "}\\label{ch" + std::to_string(c) + "}\n";
        for (int s = 0; s < 6; ++s) {
            ch += "\\section{" + w.word() + " " + w.word() + "}\n";
            for (int p = 0; p < 11; ++p) ch += paragraph(w, 5 + static_cast<int>(w.below(4)), 400);
            const std::string id = std::to_string(c) + "-" + std::to_string(s);
            switch (s) {
                case 0:
                case 3:
                case 5:
                    ch += "\\begin{figure}[tbp]\\centering\\includegraphics[width=.6\\textwidth]{" +
                          (s == 5
                               ? std::string(c % 2 ? "screen" : "photo") + std::to_string(c) + (c % 2 ? ".png" : ".jpg")
                               : std::string(figures[(c + s) % 4])) +
                          "}\\caption{The " + w.word() + " " + w.word() + ".}\\label{fig" + id + "}\\end{figure}\n";
                    break;
                case 1:
                    ch +=
                        "\\begin{figure}[tbp]\\centering\\begin{tikzpicture}\\begin{axis}[width=.7\\textwidth]"
                        "\\addplot[domain=0:" +
                        std::to_string(2 + c) + ",samples=80]{sin(deg(x))*exp(-x/" + std::to_string(3 + s) +
                        ")};\\addplot[domain=0:" + std::to_string(2 + c) +
                        ",samples=80,dashed]{cos(deg(x))};\\end{axis}\\end{tikzpicture}\\caption{A " + w.word() +
                        " plot.}\\label{fig" + id + "}\\end{figure}\n";
                    break;
                case 2: {
                    ch += "\\begin{table}[tbp]\\centering\\caption{The " + w.word() + " values.}\\label{tab" + id +
                          "}\\begin{tabular}{lrrrr}\\toprule Case & $a$ & $b$ & $c$ & $d$\\\\\\midrule\n";
                    for (int r = 0; r < 12; ++r)
                        ch += w.word() + " & " + std::to_string(w.below(1000)) + " & " + std::to_string(w.below(100)) +
                              "." + std::to_string(w.below(10)) + " & " + std::to_string(w.below(50)) + " & " +
                              std::to_string(w.below(9999)) + "\\\\\n";
                    ch += "\\bottomrule\\end{tabular}\\end{table}\n";
                    break;
                }
                default:
                    ch += "\\begin{equation}\\label{eq" + id +
                          "}\\int_0^\\infty f(x)\\,e^{-\\lambda x}\\,dx = \\sum_{k=0}^{\\infty} \\frac{(-1)^k "
                          "a_k}{\\lambda^{k+1}}\\end{equation}\nAs equation~\\eqref{eq" +
                          id + "} and figure~\\ref{fig" + std::to_string(c) + "-0} show, " + paragraph(w, 3, 400);
            }
        }
        qvtest::write_file(dir / ("chapter" + std::to_string(c) + ".tex"), ch);
        main += "\\include{chapter" + std::to_string(c) + "}\n";
    }
    std::string appendix =
        "\\chapter{Measurements}\n\\begin{longtable}{lrrr}\\toprule Run & $t$ & $p$ & $q$\\\\\n"
        "\\midrule\\endhead\n";
    for (int r = 0; r < 400; ++r)
        appendix += std::to_string(r) + " & " + std::to_string(w.below(1000)) + " & " + std::to_string(w.below(100)) +
                    " & " + w.word() + "\\\\\n";
    appendix += "\\bottomrule\\end{longtable}\n";
    qvtest::write_file(dir / "appendix.tex", appendix);
    main += "\\appendix\n\\include{appendix}\n\\backmatter\n\\printbibliography\n\\printindex\n\\end{document}\n";
    qvtest::write_file(dir / "main.tex", main);
}

// The book: writes main.tex and its figures into `dir`: `per_kind` photos (JPEG),
// screenshots (PNG) and plots (PDF), and a tenth as many sketches (EPS, which the
// converter has Ghostscript turn into PDF in its temporary folder).
inline void write_figure_book(const std::filesystem::path& dir, int per_kind = 60) {
    const auto figures = dir / "figures";
    std::filesystem::create_directories(figures);
    std::vector<std::string> names;
    for (int i = 0; i < per_kind; ++i) {
        const std::string n = std::to_string(i);
        make_figure(figures, "photo" + n + ".jpg", photo(i));
        make_figure(figures, "screen" + n + ".png", screenshot(1000 + i));
        make_figure(figures, "plot" + n + ".pdf", plot(2000, 2000 + i, false));
        names.insert(names.end(), {"photo" + n + ".jpg", "screen" + n + ".png", "plot" + n + ".pdf"});
        if (i % 10 == 0) {
            make_figure(figures, "sketch" + n + ".eps", plot(1500, 3000 + i, true));
            names.push_back("sketch" + n + ".eps");
        }
    }
    std::string main =
        "\\documentclass[11pt]{book}\n\\usepackage{graphicx}\n\\usepackage{hyperref}\n"
        "\\graphicspath{{figures/}}\n\\begin{document}\n\\tableofcontents\n\\listoffigures\n";
    Words w(3);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % 12 == 0) main += "\\chapter{The " + w.word() + " " + w.word() + "}\n";
        main += paragraph(w, 6, 0);
        main += "\\begin{figure}[p]\\centering\\includegraphics[width=\\textwidth]{" + names[i] + "}\\caption{The " +
                w.word() + " " + w.word() + ".}\\end{figure}\n";
    }
    main += "\\end{document}\n";
    qvtest::write_file(dir / "main.tex", main);
}

}  // namespace qvbench
