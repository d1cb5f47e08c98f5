// Real TeX output made at test time with TeX Live's engines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace texfixtures {

// A document of `pages` pages with text, a font change and a rule on each page, a label
// and a link to the next page.
std::string document(int pages, bool hyperref = false);

// Runs `engine` (with its extra arguments) on `name`.tex holding `tex` inside `dir`; the
// output file `name` + `ext`. Nothing when the engine is missing (the test is marked
// skipped, or failed under CI) or when it failed or timed out (the test fails).
std::optional<std::filesystem::path> run_tex(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& tex, const std::vector<std::string>& engine,
                                             const std::string& ext);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);

// The page count that pdfinfo reports, or -1.
int pdf_pages(const std::filesystem::path& pdf);

}  // namespace texfixtures
