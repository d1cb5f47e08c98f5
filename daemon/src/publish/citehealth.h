// Citation health: which citation keys a new auxiliary family resolves, requests and
// loses against the published one, and which keys bibtex found no database entry for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornd::citehealth {

// The citation text of one folder's family: every .aux (and every .bbl) file, each
// followed by a line feed.
struct FamilyCiteText {
    std::string aux;
    std::string bbl;
};

struct CitationHealth {
    std::optional<std::string> bib_tool;
    std::optional<std::int32_t> bib_exit;
    std::set<std::string> resolved_old;
    std::set<std::string> resolved_new;
    std::set<std::string> requested_new;
    std::set<std::string> lost;
    std::set<std::string> bib_missing;
    bool bib_skipped = false;

    nlohmann::json to_json() const;
    bool lost_explained_by_missing() const;
};

FamilyCiteText read_family_cite_text(const std::filesystem::path& dir);
// \bibcite keys of the .aux text; when there are none, the \entry keys of the .bbl text.
std::set<std::string> resolved_keys(const FamilyCiteText& text);
// The keys an .aux line cites (\citation{a,b} or biblatex's \abx@aux@cite{..}{key}), in order.
std::vector<std::string> cited_keys(std::string_view line);

CitationHealth compute(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                       const std::optional<std::string>& bib_tool, std::optional<std::int32_t> bib_exit,
                       bool bib_skipped);

}  // namespace vornd::citehealth
