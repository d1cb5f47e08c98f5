/*
 * Reduces a TeX log to a LogFacts in a single pass. read_log_facts() feeds each line to a
 * FactsScan, which hands it to an ErrorScan and tests it for the other facts. The flags only ever
 * turn on, and the errors join the facts when take() is called after the last line.
 */
#include "logfacts.h"

#include "family.h"
#include "lines.h"
#include "logdiag.h"

namespace vornd::auth {

namespace {

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// Gathers the facts line by line.
class FactsScan {
public:
    void line(std::string_view line) {
        errors_.line(line);
        publish::add_openout_name(facts_.openouts, line);
        // Warnings without an expected version are kept as well. Equal ones are stored once, since
        // a log may repeat them.
        if (auto w = wrong_format(line, true))
            if (std::find(facts_.wrong_formats.begin(), facts_.wrong_formats.end(), *w) == facts_.wrong_formats.end())
                facts_.wrong_formats.push_back(std::move(*w));
        // A later match overwrites an earlier one, and a line that does not match leaves the count
        // alone.
        for (auto [ext, pages] : {std::pair{"xdv", &facts_.xdv_pages}, std::pair{"dvi", &facts_.dvi_pages},
                                  std::pair{"pdf", &facts_.pdf_pages}})
            if (auto n = output_written_on(line, ext)) *pages = n;
        facts_.dvi_mode_refused = facts_.dvi_mode_refused || has(line, "not allowed in DVI mode");
        facts_.luatex85 = facts_.luatex85 || has(line, "luatex85.sty") || has(line, "Package: luatex85");
        facts_.no_pages = facts_.no_pages || has(line, "No pages of output.");
        facts_.rerun = facts_.rerun || has(line, "Rerun to get") || has(line, "Rerun LaTeX");
        facts_.please_rerun = facts_.please_rerun || has(line, "Please (re)run");
        facts_.citation_undefined = facts_.citation_undefined || (has(line, "Citation") && has(line, "undefined"));
    }
    LogFacts take() {
        // Errors still waiting for context are settled only here, so the list stays empty until
        // the scan ends.
        facts_.errors = errors_.take();
        return std::move(facts_);
    }

private:
    ErrorScan errors_;
    LogFacts facts_;
};

}  // namespace

std::optional<WrongFormat> wrong_format(std::string_view line, bool keep_empty) {
    const std::string_view a = "Package biblatex Warning: File '", b = "' is wrong format version";
    std::size_t i = line.find(a);
    if (i == std::string_view::npos) return std::nullopt;
    std::size_t j = line.find(b, i + a.size());
    if (j == std::string_view::npos) return std::nullopt;
    WrongFormat w;
    w.file = std::string(line.substr(i + a.size(), j - i - a.size()));
    std::size_t k = line.find("expected", j + b.size());
    if (k != std::string_view::npos) {
        // Takes what follows the 8 letters of "expected" and drops the closing period: " 3.2."
        // becomes "3.2".
        std::string e(lines::trim(line.substr(k + 8)));
        while (!e.empty() && e.back() == '.') e.pop_back();
        w.expected = e;
    }
    if (w.expected.empty() && !keep_empty) return std::nullopt;
    return w;
}

std::optional<std::uint64_t> LogFacts::written(std::string_view ext) const {
    if (ext == "xdv") return xdv_pages;
    if (ext == "dvi") return dvi_pages;
    if (ext == "pdf") return pdf_pages;
    return std::nullopt;
}

LogFacts read_log_facts(const std::filesystem::path& log, const lines::FileLines& how) {
    FactsScan scan;
    // If reading fails, even part of the way through, the facts gathered so far are thrown away,
    // so a caller does not get half a log's facts.
    if (!lines::for_each_line(
            log, [&](std::string_view line) { scan.line(line); }, how))
        return LogFacts{};
    return scan.take();
}

}  // namespace vornd::auth
