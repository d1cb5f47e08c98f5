/*
 * Finds the auxiliary files of a TeX build, hashes and compares them, and copies them into or
 * deletes them from a destination folder. family_files supplies the sorted list that the checksums
 * and both comparisons work from; the order matters because the hash depends on it. diff_family
 * and dst_only_family return relative paths in the form publish_files and remove_files take. Apart
 * from that, the openout functions gather file names from a TeX log and filter out those that
 * publishing covers.
 */
#include "family.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "lines.h"
#include "pathx.h"
#include "projpath.h"
#include "sys.h"
#include "text.h"
#include "treewalk.h"

namespace vornd::publish {

namespace {

// Each suffix has at least four characters, which is_aux_family relies on for its early exit.
// ".run.xml" is matched whole, so paper.run.xml belongs to the family and paper.xml doesn't.
constexpr std::array<std::string_view, 17> kSuffixes = {
    ".run.xml", ".aux", ".bbl", ".toc", ".lof", ".lot", ".lol", ".out", ".idx",
    ".ind",     ".nav", ".snm", ".vrb", ".glo", ".gls", ".glsdefs", ".bcf"};

// Empty parts and the root "/" are left out, so "a/b" and "a/b/" give the same list and compare
// equal.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string& s = c.native();
        if (!s.empty() && s != "/") out.push_back(s);
    }
    return out;
}

}  // namespace

// The bytes are taken out by shifting, lowest first, so the hash doesn't depend on the machine's
// byte order: 0x0102 feeds 02, 01 and then six zero bytes.
void Fnv64::update_u64le(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    update(std::string_view(b, 8));
}

std::uint64_t fnv1a64(std::string_view bytes) {
    Fnv64 h;
    h.update(bytes);
    return h.value();
}

std::string hex16(std::uint64_t v) {
    // Sixteen digits and the terminating NUL. The value 255 gives 00000000000000ff.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

bool is_aux_family(std::string_view name) {
    if (name.size() < 4) return false;
    for (auto suf : kSuffixes)
        if (name.size() >= suf.size() && name.substr(name.size() - suf.size()) == suf) return true;
    return false;
}

// This differs from comparing whole strings. As text, "a.aux" precedes "a/b.aux" because "." is
// below "/"; by components "a" is below "a.aux", so "a/b.aux" comes first. Changing the order
// changes the checksum of such a family.
bool path_less(const fs::path& a, const fs::path& b) { return components(a) < components(b); }

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.generic_string()); }

void collect_regular(const fs::path& root, const fs::path& rel, bool (*keep)(std::string_view name),
                     std::vector<fs::path>& list) {
    // An empty rel starts at root itself, as appending an empty path would add a trailing
    // separator. The listed paths are put together from rel, so they stay relative to root and not
    // to the starting folder.
    treewalk::walk_below(rel.empty() ? root : root / rel, [&](const treewalk::Place& e) {
        // The callers read and write the files by their paths.
        if (!treewalk::reachable(e.path)) return false;
        if (S_ISDIR(e.st.st_mode)) return true;
        if (S_ISREG(e.st.st_mode) && keep(text::lossy_utf8(e.name))) list.push_back(rel / e.rel());
        return false;
    });
}

namespace family_files_detail {
void collect(const fs::path& root, const fs::path& rel, std::vector<fs::path>& list) {
    collect_regular(root, rel, is_aux_family, list);
}
}  // namespace family_files_detail

std::vector<fs::path> family_files(const fs::path& dir) {
    std::vector<fs::path> list;
    family_files_detail::collect(dir, fs::path(), list);
    std::sort(list.begin(), list.end(), path_less);
    return list;
}

namespace {
// Feeds one family entry into the checksum: path, NUL, and (when readable) length + bytes.
void checksum_entry(Fnv64& h, const fs::path& rel, const std::optional<std::string>& content) {
    // The NUL ends the path and the length fixes where the content stops, so bytes can't shift
    // between neighbouring entries and hash alike. An unreadable file adds only its path and NUL,
    // while an empty one also adds eight zero bytes, which keeps the two apart.
    h.update(path_text(rel));
    h.update(std::string_view("\0", 1));
    if (content) {
        h.update_u64le(content->size());
        h.update(*content);
    }
}
std::optional<std::string> read_opt(const fs::path& p) {
    auto r = sys::read_file(p);
    if (!r) return std::nullopt;
    return std::move(r).value();
}
}  // namespace

std::uint64_t family_checksum(const fs::path& dir) {
    Fnv64 h;
    for (const auto& rel : family_files(dir)) checksum_entry(h, rel, read_opt(dir / rel));
    return h.value();
}

// The names come from build_dir but the contents come from the project. Both checksums share the
// list order and checksum_entry, so this one equals family_checksum(build_dir) when each file
// reads the same in both places.
std::uint64_t family_checksum_with(const fs::path& build_dir, const StagedView& project, std::string_view root_rel) {
    Fnv64 h;
    const fs::path mirror = project.mirror_dir();
    for (const auto& rel : family_files(build_dir)) {
        std::optional<std::string> content;
        // Staged content takes precedence over the mirror's bytes. A name without a winner keeps
        // an empty optional and is hashed as an unreadable file, so its absence still shows in the
        // sum.
        if (auto win = projpath::fast_winner(path_text(rel), mirror, root_rel)) {
            content = project.staged_open(*win);
            if (!content) content = read_opt(mirror / *win);
        }
        checksum_entry(h, rel, content);
    }
    return h.value();
}

// Traced on \openout1 = `paper.aux'. : the text after " = " is `paper.aux'. and dropping the
// backquote and the closing '. leaves paper.aux. Double quotes around the name and one leading
// "./" go too, so different spellings of a name compare equal. A line without a name left gives
// nullopt.
std::optional<std::string> openout_name(std::string_view line) {
    std::size_t at = line.find("\\openout");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t eq = line.find(" = ", at + 8);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string v(lines::trim(line.substr(eq + 3)));
    if (!v.empty() && v.front() == '`') {
        // Checked before the backquote is erased, while the length still counts it. An ending
        // other than '. is left in place.
        bool quoted_end = v.size() > 2 && v.ends_with("'.");
        v.erase(0, 1);
        if (quoted_end) v.resize(v.size() - 2);
    }
    while (!v.empty() && v.front() == '"') v.erase(0, 1);
    while (!v.empty() && v.back() == '"') v.pop_back();
    if (v.starts_with("./")) v.erase(0, 2);
    if (v.empty()) return std::nullopt;
    return v;
}

void add_openout_name(std::vector<std::string>& names, std::string_view line) {
    auto v = openout_name(line);
    if (v && std::find(names.begin(), names.end(), *v) == names.end()) names.push_back(std::move(*v));
}

// Takes the list by value so that the kept names can be moved out; their order is preserved. From
// paper.aux, paper.acn and data.txt only data.txt remains.
std::vector<std::string> unpublished_of(std::vector<std::string> written) {
    std::vector<std::string> out;
    for (auto& n : written) {
        if (is_aux_family(n) || n.ends_with(".ist") || n.ends_with(".nlo") || n.ends_with(".acn")) continue;
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<fs::path> diff_family(const fs::path& src, const fs::path& dst) {
    std::vector<fs::path> out;
    for (const auto& rel : family_files(src)) {
        // An unreadable src file is compared as empty, so it is listed unless dst holds an empty
        // file of that name. A dst file that is missing or can't be read always puts the name on
        // the list.
        std::string a = read_opt(src / rel).value_or(std::string());
        auto b = read_opt(dst / rel);
        if (!b || *b != a) out.push_back(rel);
    }
    return out;
}

std::vector<fs::path> dst_only_family(const fs::path& src, const fs::path& dst) {
    // Paths are compared as component lists, the same form path_less sorts by.
    std::set<std::vector<std::string>> in_src;
    for (const auto& rel : family_files(src)) in_src.insert(components(rel));
    std::vector<fs::path> out;
    for (const auto& rel : family_files(dst))
        if (!in_src.count(components(rel))) out.push_back(rel);
    return out;
}

// Works through the names in order and stops at the first failure. Files already renamed into
// place stay, so after an error dst may hold a mix of old and new files.
Status publish_files(const fs::path& src, const pathx::Dir& dst, const std::vector<fs::path>& names,
                     pathx::Flush flush) {
    for (const auto& name : names) {
        const fs::path folder = dst.path / name.parent_path();
        // The true argument asks for missing folders to be created. This happens before the source
        // is read, so a failed read can leave a new, empty folder behind.
        auto parent = pathx::parent_beneath(dst.fd.get(), name.native(), true);
        if (!parent) return std::move(parent).error().context("creating " + text::quoted(folder));
        fs::path source = src / name;
        auto bytes = sys::read_file(source);
        if (!bytes) return std::move(bytes).error().context("reading " + text::quoted(source));
        // A fresh sibling renamed over the destination: readers see the old or new file whole.
        if (auto st = pathx::write_whole_at(parent->dir.get(), folder, parent->name, *bytes, 0666, flush); !st)
            return st;
    }
    return {};
}

Status remove_files(const pathx::Dir& dst, const std::vector<fs::path>& names) {
    for (const auto& name : names) {
        const std::string shown = text::quoted(path_text(name));
        auto parent = pathx::parent_beneath(dst.fd.get(), name.native());
        if (!parent) {
            // A missing parent folder means the file is gone as well, so this counts as done, just
            // like ENOENT from unlinkat below.
            if (parent.error().os_code() == ENOENT) continue;
            return std::move(parent).error().context("removing stale " + shown);
        }
        // With flag 0 unlinkat removes a link itself, not its target, and fails on a directory.
        // Folders emptied this way are left in place.
        if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT)
            return Error::os(errno).context("removing stale " + shown);
    }
    return {};
}

}  // namespace vornd::publish
