/*
 * Turns TeX names and engine-reported paths into project-relative paths. Searches by name go
 * through find_in, which normalises the name below one folder and tries the exact spelling before
 * a scan that ignores ASCII case. first_hit runs that search over an ordered list of folder kinds,
 * and its callers differ mainly in the list they pass. canonical first takes the answer of lexical
 * and falls back on it when the search finds no file. Nothing is cached, so results follow the
 * file system at the time of the call.
 */
#include "projpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pathx.h"
#include "text.h"

namespace vornd::projpath {

namespace fs = std::filesystem;

namespace {

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Files that TeX and its tools write beside the document and read back next pass.
bool is_aux_family(std::string_view name) {
    static constexpr std::string_view kSuffixes[] = {".run.xml", ".aux", ".bbl", ".toc", ".lof", ".lot",
                                                     ".lol",     ".out", ".idx", ".ind", ".nav", ".snm",
                                                     ".vrb",     ".glo", ".gls", ".glsdefs", ".bcf"};
    if (name.size() < 4) return false;
    for (auto s : kSuffixes)
        if (name.size() >= s.size() && name.substr(name.size() - s.size()) == s) return true;
    return false;
}

// Only ASCII letters are folded. The bytes of other characters must match exactly, so "É" and "é"
// stay different.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> first_hit(std::string_view name, const fs::path& base, std::string_view root_dir,
                                     const std::vector<Kind>& kinds) {
    for (Kind k : kinds)
        if (auto hit = find_in(base, rel_dir(k, root_dir), name)) return hit;
    return std::nullopt;
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
    std::size_t end = a.size();
    while (end > 0 && a[end - 1] == '/') --end;
    // An `a` that is empty or only slashes names the top, so no "/" is put before `b` and the
    // result stays relative.
    if (end == 0) return std::string(b);
    return std::string(a.substr(0, end)) + "/" + std::string(b);
}

// Works on the text alone: "a/./b//../c" leaves the pieces a and c and gives "a/c", while "../x"
// gives nothing. "a/.." gives an empty text rather than nothing, so callers that need a file check
// for empty as well.
std::optional<std::string> normalize(std::string_view p) {
    std::vector<std::string_view> stack;
    while (true) {
        auto slash = p.find('/');
        std::string_view piece = p.substr(0, slash);
        if (piece.empty() || piece == ".") {
        } else if (piece == "..") {
            if (stack.empty()) return std::nullopt;
            stack.pop_back();
        } else {
            stack.push_back(piece);
        }
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i) out += '/';
        out += stack[i];
    }
    return out;
}

bool root_in_subdir(std::string_view root_dir) { return !trim_slashes(root_dir).empty(); }

std::string rel_dir(Kind k, std::string_view root_dir) {
    switch (k) {
        case Kind::Top: return "";
        case Kind::RootDir: return std::string(trim_slashes(root_dir));
        case Kind::Build: return ".vornd/build";
    }
    return "";
}

std::vector<Kind> fast_order(bool in_subdir) {
    if (in_subdir) return {Kind::Top, Kind::RootDir, Kind::Build};
    // Without a subfolder RootDir and Top both name "", so the build folder is searched second and
    // the last entry repeats the first.
    return {Kind::RootDir, Kind::Build, Kind::Top};
}

bool is_readable_file(const fs::path& p) {
    struct stat st;
    // The type is checked before opening because opening a FIFO for reading could block. The open
    // that follows tests whether this process may really read the file.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::string> find_in(const fs::path& base, std::string_view dir, std::string_view name) {
    // The folder and the name are normalised together, so ".." in the name may leave `dir` but not
    // climb above the base: "../a.tex" in "ch" becomes "a.tex".
    auto n = normalize(join(dir, name));
    if (!n || n->empty()) return std::nullopt;
    if (is_readable_file(base / *n)) return n;
    // Only the last component is matched without regard to case; the folders before it are opened
    // as spelled.
    auto slash = n->rfind('/');
    std::string folder = slash == std::string::npos ? "" : n->substr(0, slash);
    std::string file = slash == std::string::npos ? *n : n->substr(slash + 1);
    DIR* d = ::opendir((folder.empty() ? base : base / folder).c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (!text::is_valid_utf8(entry) || !ascii_iequal(entry, file)) continue;
        // Among several matching spellings the smallest in byte order wins, so the result does not
        // depend on the order readdir gives: "FIG.tex" is taken before "Fig.tex".
        if (best && entry >= *best) continue;
        if (is_readable_file(base / folder / std::string(entry))) best = std::string(entry);
    }
    ::closedir(d);
    if (!best) return std::nullopt;
    return join(folder, *best);
}

std::optional<std::string> fast_winner(std::string_view name, const fs::path& base, std::string_view root_dir) {
    return first_hit(name, base, root_dir, fast_order(root_in_subdir(root_dir)));
}

// The build folder is not searched here, unlike in fast_winner. `root_dir_first` changes the
// outcome only when the root is in a subfolder, since otherwise both kinds name the top.
std::optional<std::string> winner(std::string_view name, const fs::path& base, std::string_view root_dir,
                                  bool root_dir_first) {
    std::vector<Kind> kinds;
    if (!root_in_subdir(root_dir))
        kinds = root_dir_first ? std::vector<Kind>{Kind::RootDir} : std::vector<Kind>{Kind::RootDir, Kind::Top};
    else
        kinds = root_dir_first ? std::vector<Kind>{Kind::RootDir, Kind::Top} : std::vector<Kind>{Kind::Top, Kind::RootDir};
    return first_hit(name, base, root_dir, kinds);
}

// Takes `name` as a file in each search folder that could hold it, then looks up the rest of the
// name in the folders searched later. With root_dir "ch", "a.tex" is found to hide "ch/a.tex" and
// ".vornd/build/a.tex" where these exist. The last folder is not tried as a holder because nothing
// comes after it.
std::vector<std::string> shadowed_by(std::string_view name, const fs::path& base, std::string_view root_dir) {
    std::vector<std::string> dirs;
    for (Kind k : fast_order(root_in_subdir(root_dir))) dirs.push_back(rel_dir(k, root_dir));
    std::vector<std::string> out;
    for (std::size_t j = 0; j + 1 < dirs.size(); ++j) {
        std::string_view t;
        if (dirs[j].empty()) {
            t = name;
        } else {
            if (name.size() <= dirs[j].size() || name.substr(0, dirs[j].size()) != dirs[j] || name[dirs[j].size()] != '/')
                continue;
            t = name.substr(dirs[j].size() + 1);
        }
        if (t.empty()) continue;
        for (std::size_t r = j + 1; r < dirs.size(); ++r) {
            auto h = find_in(base, dirs[r], t);
            // The top can appear twice in the order, so the search may find `name` itself; that
            // hit and repeats are dropped.
            if (h && *h != name && std::find(out.begin(), out.end(), *h) == out.end()) out.push_back(*h);
        }
    }
    return out;
}

std::optional<std::string> lexical(std::string_view p, const fs::path& base, std::string_view root_dir) {
    std::optional<std::string> out;
    if (!p.empty() && p.front() == '/') {
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        auto n = normalize(p);
        if (!n) return std::nullopt;
        out = pathx::strip_dir("/" + *n, pathx::slash(base));
    } else {
        // A relative path is taken from the root document's folder: "../a.tex" with root_dir "ch"
        // gives "a.tex".
        out = normalize(join(root_dir, p));
    }
    if (!out || out->empty()) return std::nullopt;
    return out;
}

std::optional<std::string> canonical(std::string_view p, const fs::path& base, std::string_view root_dir) {
    if (!p.empty() && p.front() == '/') {
        auto l = lexical(p, base, root_dir);
        if (!l) return std::nullopt;
        // A source reported from the job's copy maps back to the mirror:
        // ".vornd/build.tmp/ch/a.tex" becomes "ch/a.tex" if the mirror has that file. Auxiliary
        // files keep the long path even when the mirror holds one of the same name.
        constexpr std::string_view kJobCopy = ".vornd/build.tmp/";
        if (l->rfind(kJobCopy, 0) == 0) {
            std::string r = l->substr(kJobCopy.size());
            auto slash = r.rfind('/');
            std::string last = slash == std::string::npos ? r : r.substr(slash + 1);
            if (!is_aux_family(last) && is_readable_file(base / r)) return r;
        }
        return l;
    }
    auto l = lexical(p, base, root_dir);
    if (!l) return std::nullopt;
    const bool sub = root_in_subdir(root_dir);
    std::vector<Kind> kinds;
    // The explicit prefix narrows the search when the root is in a subfolder: "../" looks from
    // that folder only, and "./" tries the build folder before it and leaves out the top.
    const bool dotdot = p == ".." || p.rfind("../", 0) == 0;
    const bool dot = p == "." || p.rfind("./", 0) == 0;
    if ((dot || dotdot) && !sub)
        kinds = fast_order(false);
    else if (dotdot)
        kinds = {Kind::RootDir};
    else if (dot)
        kinds = {Kind::Build, Kind::RootDir};
    else
        kinds = fast_order(sub);
    if (auto hit = first_hit(p, base, root_dir, kinds)) return hit;
    // No file was found, so the lexical answer stands and a path whose file is gone still maps to
    // a project path.
    return l;
}

std::optional<std::string> canonical_fast_synctex(std::string_view p, const fs::path& base, std::string_view root_dir) {
    std::string prefix = join(pathx::slash(base), root_dir);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::string mapped(p);
    // With the prefix "/m/ch", "/m/ch/a.tex" becomes the name "a.tex" and goes through the ordered
    // search, so an "a.tex" at the top can win. The "/" after the prefix is required, or
    // "/m/chx/a.tex" would match too.
    if (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix && p[prefix.size()] == '/') {
        std::string_view after = p.substr(prefix.size() + 1);
        // A rest that starts with "/" would be read by canonical as an absolute path, so the
        // reported path is then kept whole.
        if (after.empty() || after.front() != '/') mapped = std::string(after);
    }
    return canonical(mapped, base, root_dir);
}

}  // namespace vornd::projpath
