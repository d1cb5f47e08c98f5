// Documents typeset by TeX Live at test time (xelatex -no-pdf, latex), and the
// answers of its reference programs (dvitype, xdvipdfmx + pdfinfo) about them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace texlive_docs {

namespace fs = std::filesystem;

// Runs the engine (e.g. {"xelatex", "-no-pdf"} or {"latex"}) on name.tex in dir;
// the output file (name + ext) or nullopt when the run failed.
std::optional<fs::path> typeset(const fs::path& dir, const std::vector<std::string>& engine, const std::string& name,
                                const std::string& tex, const std::string& ext);
std::vector<uint8_t> bytes_of(const fs::path& file);

// dvitype's offsets of every bop and eop, in file order.
std::vector<int32_t> dvitype_page_offsets(const fs::path& dvi);

// A character dvitype sets: its code and the DVI position before it.
struct SetChar {
    int page;
    int code;
    int64_t h, v;
};
std::vector<SetChar> dvitype_chars(const fs::path& dvi);

// Page sizes (points) pdfinfo reports for each page of a PDF.
std::vector<std::pair<double, double>> pdfinfo_page_sizes(const fs::path& pdf);

}  // namespace texlive_docs
