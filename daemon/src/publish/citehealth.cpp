/*
 * Parses citation keys out of LaTeX auxiliary text and works out which ones a rebuild stopped
 * resolving. compute drives it: it joins the .aux and .bbl text of the old and the new folder,
 * collects the keys named in bibtex's logs, and turns both texts into key sets. The lost set comes
 * last because it is built from three of the others. A file that can't be read is no error here;
 * it just adds no keys.
 */
#include "citehealth.h"

#include <algorithm>
#include <system_error>

#include "family.h"
#include "lines.h"
#include "sys.h"
#include "text.h"

namespace vornd::citehealth {

namespace fs = std::filesystem;
namespace lines = lines;

namespace {

// The text after `prefix` up to the next "}" (or the end), trimmed.
std::string_view braced_rest(std::string_view rest) {
    std::size_t close = rest.find('}');
    return lines::trim(close == std::string_view::npos ? rest : rest.substr(0, close));
}

}  // namespace

FamilyCiteText read_family_cite_text(const fs::path& dir) {
    FamilyCiteText t;
    // The list comes sorted and includes subfolders, so the joined text has a fixed file order.
    // Family files with other suffixes, such as paper.toc, are passed over without being read.
    for (const auto& rel : publish::family_files(dir)) {
        const std::string name = publish::path_text(rel);
        std::string* into = name.ends_with(".aux") ? &t.aux : name.ends_with(".bbl") ? &t.bbl : nullptr;
        if (!into) continue;
        // The line feed added after each file keeps its last line from running into the first line
        // of the next, as the parsers below recognise a command only at the start of a line.
        auto bytes = sys::read_file(dir / rel);
        if (!bytes) continue;
        *into += text::lossy_utf8(*bytes);
        *into += '\n';
    }
    return t;
}

// Traced on \bibcite{knuth84}{1}: dropping the 8 characters of the command leaves {knuth84}{1},
// and the text between the first braces is the key. The set merges a key that several files
// define.
std::set<std::string> resolved_keys(const FamilyCiteText& text) {
    std::set<std::string> keys;
    for (std::string_view line : lines::split(text.aux)) {
        line = lines::trim_start(line);
        if (!line.starts_with("\\bibcite")) continue;
        std::string_view rest = lines::trim_start(line.substr(8));
        if (!rest.starts_with("{")) continue;
        std::string_view key = braced_rest(rest.substr(1));
        if (!key.empty()) keys.emplace(key);
    }
    // The .bbl text is a fallback, not an addition: a single \bibcite key is enough for the \entry
    // lines to be ignored.
    if (!keys.empty()) return keys;
    for (std::string_view line : lines::split(text.bbl)) {
        line = lines::trim_start(line);
        if (!line.starts_with("\\entry{")) continue;
        std::string_view key = braced_rest(line.substr(7));
        if (!key.empty()) keys.emplace(key);
    }
    return keys;
}

// The command must be at the very start, so the caller trims the line first. Duplicates are kept,
// and any other line gives an empty list.
std::vector<std::string> cited_keys(std::string_view line) {
    std::vector<std::string> out;
    if (line.starts_with("\\citation{")) {
        std::string_view rest = line.substr(10);
        std::size_t close = rest.find('}');
        if (close != std::string_view::npos) rest = rest.substr(0, close);
        std::size_t start = 0;
        // The loop runs one step past the last character so that the final piece, which no comma
        // ends, is also taken. For "a, b,,c" the result is a, b, c: pieces are trimmed and empty
        // ones dropped.
        for (std::size_t i = 0; i <= rest.size(); ++i) {
            if (i == rest.size() || rest[i] == ',') {
                std::string_view piece = lines::trim(rest.substr(start, i - start));
                if (!piece.empty()) out.emplace_back(piece);
                start = i + 1;
            }
        }
    } else if (line.starts_with("\\abx@aux@cite")) {
        std::string_view rest = line.substr(13);
        // The last complete brace group holds the key. In \abx@aux@cite{0}{knuth84} the scan sees
        // 0, then knuth84, and keeps the latter; a line with one group gives that group. An
        // unclosed brace ends the scan with whatever was found before it.
        std::optional<std::string_view> last;
        std::size_t pos = 0;
        while (true) {
            std::size_t open = rest.find('{', pos);
            if (open == std::string_view::npos) break;
            std::size_t close = rest.find('}', open + 1);
            if (close == std::string_view::npos) break;
            last = rest.substr(open + 1, close - open - 1);
            pos = close + 1;
        }
        if (last) {
            std::string_view key = lines::trim(*last);
            if (!key.empty()) out.emplace_back(key);
        }
    }
    return out;
}

CitationHealth compute(const fs::path& old_dir, const fs::path& new_dir, const std::optional<std::string>& bib_tool,
                       std::optional<std::int32_t> bib_exit, bool bib_skipped) {
    CitationHealth h;
    h.bib_tool = bib_tool;
    h.bib_exit = bib_exit;
    h.bib_skipped = bib_skipped;
    const FamilyCiteText old_text = read_family_cite_text(old_dir);
    const FamilyCiteText new_text = read_family_cite_text(new_dir);
    // An unset tool compares unequal, so bib_missing stays empty unless bibtex itself was named.
    if (bib_tool == "bibtex") {
        static constexpr std::string_view kMarker = "I didn't find a database entry for \"";
        std::error_code ec;
        fs::directory_iterator it(new_dir, ec);
        // Only the top level of the new folder is searched for logs. A folder that can't be
        // opened, or an error while stepping, ends the loop and leaves the keys found so far.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // The separate error code lets one entry with a failing status be skipped without
            // ending the whole scan, which stops on ec. Since symlink_status doesn't follow links,
            // a linked .blg is not read.
            std::error_code tec;
            auto st = it->symlink_status(tec);
            std::string name = text::lossy_utf8(it->path().filename().native());
            if (tec || st.type() != fs::file_type::regular || !name.ends_with(".blg")) continue;
            auto bytes = sys::read_file(it->path());
            if (!bytes) continue;
            const std::string t = text::lossy_utf8(*bytes);
            for (std::string_view line : lines::split(t)) {
                std::size_t at = line.find(kMarker);
                if (at == std::string_view::npos) continue;
                std::string_view rest = line.substr(at + kMarker.size());
                // The marker ends with the opening quote, so the key runs up to the next quote. A
                // line without a closing quote is ignored instead of yielding a cut-off key.
                std::size_t q = rest.find('"');
                if (q == std::string_view::npos) continue;
                std::string_view key = lines::trim(rest.substr(0, q));
                if (!key.empty()) h.bib_missing.emplace(key);
            }
        }
    }
    h.resolved_old = resolved_keys(old_text);
    h.resolved_new = resolved_keys(new_text);
    for (std::string_view line : lines::split(new_text.aux)) {
        line = lines::trim_start(line);
        // These limits are the lengths of the two commands: 10 characters for \citation{ and 13
        // for \abx@aux@cite. Anything shorter can't cite a key.
        if (line.size() < 10) continue;
        if (!line.starts_with("\\citation{") && line.size() <= 12) continue;
        for (auto& k : cited_keys(line)) h.requested_new.insert(std::move(k));
    }
    // A key is lost when the old family resolved it, the new one still cites it and the new one
    // doesn't resolve it. With old {a, b, c}, cited {a, b} and new {a}, only b is lost; c is no
    // longer cited. An empty old set therefore loses nothing.
    for (const auto& k : h.resolved_old)
        if (h.requested_new.count(k) && !h.resolved_new.count(k)) h.lost.insert(k);
    return h;
}

nlohmann::json CitationHealth::to_json() const {
    // Missing and lost keys are written out by name, the other three sets only as counts. Unset
    // values become null and empty sets become [], so the object has the same fields every time.
    nlohmann::json j = nlohmann::json::object();
    j["bib_exit"] = bib_exit ? nlohmann::json(*bib_exit) : nlohmann::json(nullptr);
    j["bib_missing"] = nlohmann::json::array();
    for (const auto& k : bib_missing) j["bib_missing"].push_back(k);
    j["bib_skipped"] = bib_skipped;
    j["bib_tool"] = bib_tool ? nlohmann::json(*bib_tool) : nlohmann::json(nullptr);
    j["lost"] = nlohmann::json::array();
    for (const auto& k : lost) j["lost"].push_back(k);
    j["requested_new"] = requested_new.size();
    j["resolved_new"] = resolved_new.size();
    j["resolved_old"] = resolved_old.size();
    return j;
}

// One lost key among the missing ones is enough for true; with nothing lost the result is false.
bool CitationHealth::lost_explained_by_missing() const {
    return std::any_of(lost.begin(), lost.end(), [&](const std::string& k) { return bib_missing.count(k) > 0; });
}

}  // namespace vornd::citehealth
