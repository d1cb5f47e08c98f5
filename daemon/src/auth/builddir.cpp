#include "builddir.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "citecache.h"
#include "family.h"
#include "pathx.h"
#include "projpath.h"
#include "siphash.h"
#include "sys.h"
#include "text.h"

namespace vornd::auth {

namespace {

bool ends_with_ci(std::string_view s, std::string_view suf) {
    if (s.size() < suf.size()) return false;
    for (std::size_t i = 0; i < suf.size(); ++i) {
        char a = s[s.size() - suf.size() + i], b = suf[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::string name_of(const fs::directory_entry& e) { return text::lossy_utf8(e.path().filename().string()); }

// The relative path joined with a name, as "/" text ("" + name at the top).
std::string child_rel(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

Status os_error(const std::error_code& ec) { return Error::os(ec.value()); }

}  // namespace

Status real_build_dir(const AuthConfig& cfg) {
    auto dir = pathx::real_dir_below(cfg.mirror, cfg.build_dir);
    if (!dir) return std::move(dir).error();
    return {};
}

std::vector<std::string> job_output_names(std::string_view base) {
    std::vector<std::string> out;
    for (const char* ext : {".pdf", ".xdv", ".dvi", ".log", ".synctex.gz", ".fls"})
        out.push_back(std::string(base) + ext);
    return out;
}

bool is_graphic(std::string_view name) {
    for (const char* suf : {".png", ".jpg", ".jpeg", ".pdf", ".eps", ".ps", ".bmp", ".jb2", ".jbig2", ".jp2", ".j2k",
                            ".gif", ".tif", ".tiff"})
        if (ends_with_ci(name, suf)) return true;
    return false;
}

bool is_tex_source_or_product(std::string_view name) {
    if (name.size() == 3) return name == ".fd";
    for (const char* suf :
         {".tex", ".ltx", ".bib", ".bst", ".cls", ".sty", ".clo", ".def", ".fd", ".log", ".blg", ".fls", ".synctex.gz"})
        if (name.ends_with(suf)) return true;
    return false;
}

// ---- skeleton ---------------------------------------------------------------------------

namespace mirror_dir_skeleton {
Status walk(const fs::path& src, const fs::path& rel, const fs::path& build) {
    std::error_code ec;
    fs::directory_iterator it(src / rel, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        auto st = it->symlink_status(tec);
        if (tec || !fs::is_directory(st)) continue;
        if (it->path().filename() == ".vornd") continue;
        fs::path child = rel / it->path().filename();
        if (auto made = sys::create_dir_all(build / child); !made)
            return std::move(made).error().context("creating build.tmp skeleton dir " + text::quoted(child));
        if (auto r = walk(src, child, build); !r) return r;
    }
    return {};
}
}  // namespace mirror_dir_skeleton

// ---- asset links ------------------------------------------------------------------------

namespace sync_mirror_assets {

Status walk(const fs::path& src, const fs::path& rel, const fs::path& build, const std::vector<std::string>& skip,
            const Search& search, bool graphics_exempt, const assetlinks::AssetLinks& links) {
    std::error_code ec;
    fs::directory_iterator it(src / rel, ec), end;
    if (ec) return Error::os(ec.value()).context("listing " + text::quoted(src / rel));
    for (; it != end; it.increment(ec)) {
        if (ec) return os_error(ec);
        const std::string name = name_of(*it);
        const fs::path child = rel / it->path().filename();
        std::error_code tec;
        auto st = it->symlink_status(tec);
        if (tec) continue;
        if (fs::is_directory(st)) {
            if (name == ".vornd") continue;
            if (auto r = walk(src, child, build, skip, search, graphics_exempt, links); !r) return r;
            continue;
        }
        if (rel.empty() && std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
        if (!fs::is_regular_file(st)) continue;
        if (is_tex_source_or_product(name) || publish::is_aux_family(name)) continue;
        const fs::path dest = build / child;
        if (!search.root_rel.empty() && !(graphics_exempt && is_graphic(name))) {
            const std::string child_text = pathx::slash(child);
            auto win = projpath::winner(child_text, search.project_root, search.root_rel, false);
            if (!win || *win != search.root_rel + "/" + child_text) {
                if (links.is_placed(dest)) links.remove(dest);
                continue;
            }
        }
        std::error_code lec;
        auto there = fs::symlink_status(dest, lec);
        if (!lec && fs::exists(there)) {
            if (!fs::is_symlink(there)) continue;  // a file a job wrote wins over a link
            links.remove(dest);
        }
        if (auto made = sys::create_dir_all(dest.parent_path()); !made) return made;
        links.place(src / child, dest);
    }
    return {};
}

void prune_dangling(const fs::path& dir) {
    sys::for_each_entry(dir, [](const fs::directory_entry& e, fs::file_status st) {
        if (fs::is_symlink(st)) {
            struct stat target;
            if (::stat(e.path().c_str(), &target) != 0) (void)::unlink(e.path().c_str());
        } else if (fs::is_directory(st)) {
            prune_dangling(e.path());
        }
    });
}

}  // namespace sync_mirror_assets

// ---- project-root image -----------------------------------------------------------------

namespace sync_project_image {

void walk(const fs::path& dir, const std::optional<std::string>& prefix, std::vector<Listed>& out) {
    sys::for_each_entry(prefix ? dir / *prefix : dir, [&](const fs::directory_entry& e, fs::file_status st) {
        const std::string name = name_of(e);
        const std::string rel = prefix ? *prefix + "/" + name : name;
        if (fs::is_directory(st)) {
            if (!prefix && name == ".vornd") return;
            walk(dir, rel, out);
            return;
        }
        if (!fs::is_regular_file(st)) return;
        Listed l;
        l.rel = rel;
        l.status = st;
        std::error_code sec;
        l.size = e.file_size(sec);
        if (sec) return;
        auto t = fs::last_write_time(e.path(), sec);
        if (!sec) l.mtime = t;
        out.push_back(std::move(l));
    });
}

std::vector<std::string> read_manifest(const fs::path& build) {
    std::vector<std::string> out;
    auto text = sys::read_file(build / kImageManifest);
    if (!text) return out;
    std::string_view s = *text;
    while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

namespace {
// The destination with its extension replaced by "vornd-image-tmp".
fs::path image_tmp(const fs::path& dest) {
    fs::path t = dest;
    t.replace_extension("vornd-image-tmp");
    return t;
}

// Deletes build/rel when it is a regular file, reaching it without following any link:
// the manifest is a file in the build folder, and its lines must not steer a deletion
// outside it.
void remove_regular_beneath(const fs::path& build, const std::string& rel) {
    UniqueFd top(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    auto parent = pathx::parent_beneath(top.get(), rel);
    if (!parent) return;
    struct stat st;
    const char* name = parent->name.c_str();
    if (::fstatat(parent->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        (void)::unlinkat(parent->dir.get(), name, 0);
}

Status copy_into_image(const fs::path& src, const fs::path& dest, const std::optional<fs::file_time_type>& mtime) {
    if (auto made = sys::create_dir_all(dest.parent_path()); !made) return made;
    const fs::path tmp = image_tmp(dest);
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return Error::os(ec.value()).context("copying " + text::quoted(src));
    if (mtime) fs::last_write_time(tmp, *mtime, ec);
    fs::rename(tmp, dest, ec);
    if (ec) {
        std::error_code rec;
        fs::remove(tmp, rec);
        return Error::os(ec.value()).context("renaming " + text::quoted(tmp));
    }
    return {};
}
}  // namespace

Status sync(const fs::path& project_root, const fs::path& build, std::string_view root_rel, std::string_view root_name,
            std::string_view base, const assetlinks::AssetLinks& links) {
    if (root_rel.empty()) return {};
    const auto old_list = read_manifest(build);
    const std::set<std::string> old(old_list.begin(), old_list.end());
    std::set<std::string> now;
    const auto outputs = job_output_names(base);

    std::vector<Listed> files;
    walk(project_root, std::nullopt, files);
    for (const auto& f : files) {
        const std::size_t slash = f.rel.rfind('/');
        const std::string name = slash == std::string::npos ? f.rel : f.rel.substr(slash + 1);
        const bool nested = slash != std::string::npos;
        if (is_graphic(name) || name.ends_with(".bib") || name.ends_with(".bst") || publish::is_aux_family(name))
            continue;
        if (!nested && (name == root_name || std::find(outputs.begin(), outputs.end(), name) != outputs.end()))
            continue;
        if (f.size > kImageMaxBytes) continue;
        // Names come from a directory listing of the project, but the destination is still
        // joined through the checked form so that no listed name can leave the build folder.
        auto checked = pathx::checked_relative(f.rel);
        if (!checked) continue;
        const fs::path src = project_root / f.rel;
        const fs::path dest = build / *checked;
        std::error_code ec;
        auto there = fs::symlink_status(dest, ec);
        bool copy = true;
        if (!ec && fs::exists(there) && !fs::is_symlink(there)) {
            if (!old.count(f.rel)) continue;  // not the image's: left alone
            std::error_code sec;
            auto dsize = fs::is_regular_file(there) ? fs::file_size(dest, sec) : 0;
            bool same_size = !sec && dsize == f.size;
            auto dtime = fs::last_write_time(dest, sec);
            if (same_size && !sec && f.mtime && *f.mtime == dtime) copy = false;
        } else if (!ec && fs::is_symlink(there)) {
            links.remove(dest);
        }
        if (copy)
            if (auto r = copy_into_image(src, dest, f.mtime); !r) return r;
        now.insert(f.rel);
    }
    for (const auto& rel : old)
        if (!now.count(rel)) remove_regular_beneath(build, rel);
    std::string manifest;
    for (const auto& rel : now) manifest += rel + "\n";
    return pathx::write_whole(build / kImageManifest, manifest);
}

}  // namespace sync_project_image

// ---- fingerprint ------------------------------------------------------------------------

namespace {

struct FpEntry {
    std::string rel;
    bool text = false;
    fs::path full;
};

bool fingerprint_text_ext(const fs::path& p) {
    std::string ext = p.extension().string();
    if (ext.empty()) return false;
    ext.erase(0, 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* t : {"tex", "sty", "cls", "bib", "bst", "def", "ldf", "cfg", "clo", "bbl", "ind"})
        if (ext == t) return true;
    return false;
}

// Links to folders are followed; the set of visited real folders keeps a link that points
// back up the tree from looping.
void fingerprint_walk(const fs::path& dir, const std::string& rel, std::set<std::pair<dev_t, ino_t>>& seen,
                      std::vector<FpEntry>& out) {
    struct stat ds;
    if (::stat(dir.c_str(), &ds) != 0 || !seen.insert({ds.st_dev, ds.st_ino}).second) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = name_of(*it);
        if (name.starts_with(".")) continue;
        const std::string r = child_rel(rel, name);
        std::error_code tec;
        if (fs::is_directory(it->status(tec))) {
            fingerprint_walk(it->path(), r, seen, out);
            continue;
        }
        out.push_back({r, fingerprint_text_ext(it->path()), it->path()});
    }
}

}  // namespace

std::uint64_t mirror_fingerprint(const fs::path& project_root) {
    std::vector<FpEntry> entries;
    std::set<std::pair<dev_t, ino_t>> seen;
    fingerprint_walk(project_root, "", seen, entries);
    std::sort(entries.begin(), entries.end(), [](const FpEntry& a, const FpEntry& b) { return a.rel < b.rel; });
    SipHash13 h;
    for (const auto& e : entries) {
        h.update(e.rel);
        h.update(std::string_view("\xff", 1));
        if (e.text) {
            if (auto bytes = sys::read_file(e.full)) {
                h.update_u64le(bytes->size());
                h.update(*bytes);
            }
        } else {
            struct stat st;
            if (::stat(e.full.c_str(), &st) == 0) h.update_u64le(static_cast<std::uint64_t>(st.st_size));
        }
    }
    return h.finish();
}

// ---- warm seed --------------------------------------------------------------------------

std::optional<std::string> maybe_warm_seed(const CiteSeed& seed, const fs::path& project_root, const std::string& root,
                                           const fs::path& build) {
    auto inputs = citecache::gather_key_inputs(seed.published_dir, project_root, root, seed.engine_id);
    if (inputs.citations.empty()) return std::nullopt;
    const std::string key = citecache::compute_key(inputs);
    auto entry = citecache::lookup(seed.store_dir, key);
    if (!entry) return std::nullopt;
    auto made = pathx::real_dir_below(build.parent_path(), build);
    if (!made) {
        spdlog::warn("warm-seed skipped: cannot create {}: {}", text::quoted(build), made.error().message());
        return std::nullopt;
    }
    auto restored = citecache::restore(entry->family, *made);
    if (!restored) {
        spdlog::warn("warm-seed restore failed ({}); job runs cold", restored.error().message());
        return std::nullopt;
    }
    std::vector<std::string> changed, removed;
    for (const auto& p : restored->first) changed.push_back(pathx::slash(p));
    for (const auto& p : restored->second) removed.push_back(pathx::slash(p));
    spdlog::info("warm-seeded build.tmp from the cite store (key {}, from job {}, changed {}, removed {})", key,
                 entry->auth_id, text::list_text(changed), text::list_text(removed));
    return key;
}

}  // namespace vornd::auth
