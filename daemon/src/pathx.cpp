/*
 * Converts paths to text, compares them as text and words messages about them, none of which
 * touches the disk. The exception is OwnRunDir's release, which its destructor and move assignment
 * use to delete a whole directory tree. TempDecision builds both its log form and its equality on
 * the same display text.
 */
#include "pathx.h"

#include <system_error>

#include "text.h"

namespace vornd::pathx {

namespace fs = std::filesystem;

std::string slash(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string fold_case(std::string_view s) { return std::string(s); }

std::optional<std::string> strip_dir(std::string_view path, std::string_view dir) {
    // Trailing slashes go first: "/a/b//" becomes "/a/b", and "/a/b/c.tex" then yields "c.tex". A
    // dir of "/" shrinks to empty, and "/x" still yields "x".
    std::size_t end = dir.size();
    while (end > 0 && dir[end - 1] == '/') --end;
    std::string_view d = dir.substr(0, end);
    // d + "/" must be a proper prefix of path.
    if (path.size() <= d.size() + 1) return std::nullopt;
    // Testing for the slash keeps "/ab/c" from counting as below "/a".
    if (path.substr(0, d.size()) != d || path[d.size()] != '/') return std::nullopt;
    return std::string(path.substr(d.size() + 1));
}

std::string unreplaced_temp_note(const fs::path& folder) {
    return "the temporary folder " + slash(folder) +
           " has a space or a character the Windows command line treats specially in its path; TeX Live's package "
           "manager (tlmgr) hands paths in it to the format rebuild (fmtutil) without quotes, and this computer has no "
           "form of that folder without them. Setting the TMPDIR, TEMP and TMP environment variables to a folder that "
           "only your account can write to and whose path has only letters, digits, dots, hyphens and underscores "
           "avoids it";
}

std::string TempDecision::display() const {
    if (std::holds_alternative<Unchanged>(v)) return "Unchanged";
    if (auto u = std::get_if<Unreplaced>(&v)) return "Unreplaced { from: " + text::quoted(u->from) + " }";
    const auto& r = std::get<Replaced>(v);
    return "Replaced { from: " + text::quoted(r.from) + ", to: " + text::quoted(r.to) + " }";
}

bool operator==(const TempDecision& a, const TempDecision& b) { return a.display() == b.display(); }

void OwnRunDir::release() {
    // An empty path_ marks a moved-from or released object, which must delete nothing.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
}

}  // namespace vornd::pathx
