// Staging of host files into the mirror and the preview child's virtual file system.
// A batch is checked and planned whole before anything on disk changes; then obstacles
// go, files are written, the child is told, and with `clean` unnamed staged files go.
//
// Reading a target never follows a link and never blocks on a FIFO; removals walk the
// mirror by descriptor and never pass through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <spdlog/spdlog.h>

#include "base64.h"
#include "pathx.h"
#include "project.h"
#include "projpath.h"
#include "sys.h"
#include "text.h"

namespace vornd::project {

using mirror::NameFold;
using mirror::PathConflict;
using reasons::Kind;

namespace {

// Removes mirror/rel (a file, or a folder with its content; only a non-folder entry with
// `only_file`) by descriptor.
int remove_beneath(const fs::path& root, std::string_view rel, bool only_file = false) {
    // Returns 0 or an errno value. For "a/b/c.tex" it opens the root, then a, then b from a's
    // descriptor, and removes c.tex through b's.
    auto slash = rel.rfind('/');
    UniqueFd dir;
    if (slash == std::string_view::npos) {
        dir.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return errno;
    } else {
        UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!cur) return errno;
        std::string_view rest = rel.substr(0, slash);
        while (!rest.empty()) {
            auto s = rest.find('/');
            std::string part(rest.substr(0, s));
            int fd = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A link in the middle of the path can show up as ELOOP; it is reported as ENOTDIR,
            // like any other non-folder.
            if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
            cur.reset(fd);
            rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
        }
        dir = std::move(cur);
    }
    std::string leaf(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    if (only_file) return ::unlinkat(dir.get(), leaf.c_str(), 0) == 0 ? 0 : errno;
    struct stat st {};
    // Asked beforehand so that an absent entry comes back as ENOENT, which stage_batch counts as
    // already removed.
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    auto removed = pathx::remove_tree_at(dir.get(), leaf);
    return removed ? 0 : removed.error().os_code().value_or(EIO);
}

// Goes depth first and returns the first non-folder, relative to the starting folder: "b/c.tex" if
// that is what lies below. A tree of nothing but folders gives nothing. A link counts as a file
// and is not entered.
std::optional<std::string> first_file_below(const fs::path& dir, const std::string& prefix = "") {
    for (const auto& name : sorted_entries(dir)) {
        struct stat st{};
        if (::lstat((dir / name).c_str(), &st) != 0) continue;
        std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (!S_ISDIR(st.st_mode)) return rel;
        if (auto f = first_file_below(dir / name, rel)) return f;
    }
    return std::nullopt;
}

// A mirror entry standing where the batch needs a place. `folder` decides how staged files are
// matched to it: by key prefix when true, by the whole key when false.
struct Obstacle {
    bool folder = false;
    std::string path;
};

StageRejected rejected_path(const std::string& path, Reason r) {
    return StageRejected{"rejected path " + text::quoted(path), {}, r};
}

// "a/b/c" gives "a/b", and "c" gives the empty string, which ends the ancestor walk in
// stage_batch.
std::string parent_of(std::string_view p) {
    auto s = p.rfind('/');
    return s == std::string_view::npos ? std::string() : std::string(p.substr(0, s));
}

}  // namespace

StageRejected StageRejected::conflict(const PathConflict& c) {
    return StageRejected{c.message(), {c.a, c.b}, Reason(Kind::StagePathConflict)};
}

void Project::book(const std::string& path, std::string content) {
    // fold_index maps a folded key to the staged spelling. It changes only when the path is new to
    // staged, so this test must come before the insertion below.
    if (name_fold.folds() && !staged.count(path)) fold_index[NameFold::key(name_fold, path)] = path;
    staged[path] = std::move(content);
}

bool Project::forget_staged(const std::string& path) {
    if (vfs_open.erase(path) && child_) (void)send_child_invalidating(json::array({"close", abs(dirs_.mirror, path)}));
    bool running = child_.has_value();
    // Noted only while a child runs. When the path is staged again as text or a small binary,
    // stage_batch then treats it as changed even if the disk holds the same bytes.
    if (running) vfs_forgotten.insert(path);
    if (staged.erase(path) && name_fold.folds()) {
        auto it = fold_index.find(NameFold::key(name_fold, path));
        // The key may belong to a spelling staged later: forgetting "A.tex" must not drop the
        // index entry of "a.tex".
        if (it != fold_index.end() && it->second == path) fold_index.erase(it);
    }
    return running;
}

void Project::set_name_fold(bool case_fold, bool unicode) {
    name_fold = NameFold{case_fold, unicode};
    // Keys made under the old rule do not fit the new one, so the index is rebuilt from staged. If
    // nothing folds it stays empty.
    fold_index.clear();
    if (name_fold.folds())
        for (const auto& [p, _] : staged) fold_index[NameFold::key(name_fold, p)] = p;
}

std::vector<std::string> Project::close_shadowed(const std::string& path, bool appeared) {
    if (!appeared || !child_) return {};
    auto list = projpath::shadowed_by(path, dirs_.mirror, dirs_.root_dir());
    for (const auto& q : list) {
        // The marks in vfs_open stay, because reopen_shadowed, given the returned list, reads them
        // to know which paths to open again.
        if (!vfs_open.count(q)) continue;
        if (!send_child(json::array({"close", abs(dirs_.mirror, q)})))
            spdlog::warn("closing shadowed {} failed; child dying", text::quoted(q));
    }
    return list;
}

void Project::reopen_shadowed(const std::vector<std::string>& list) {
    if (list.empty()) return;
    for (const auto& q : list) {
        if (!vfs_open.count(q)) continue;
        auto it = staged.find(q);
        if (it == staged.end()) continue;
        std::optional<json> cmd;
        if (text::is_valid_utf8(it->second))
            cmd = json::array({"open", abs(dirs_.mirror, q), it->second});
        else
            cmd = binary_vfs_open(dirs_.mirror, q, it->second);
        // No command could be built and the path was already closed in the child, so its open mark
        // has to go too.
        if (!cmd) {
            vfs_open.erase(q);
            continue;
        }
        if (!send_child(*cmd)) spdlog::warn("reopening shadowed {} failed; child dying", text::quoted(q));
    }
    binary_changed = true;
}

// A rejection before the obstacle step leaves the mirror, staged and the child untouched. From
// there on a rejection means that a removal or write failed, and part of the batch may already be
// applied. files and bodies run in parallel: bodies[i] is the decoded content of files[i].
std::variant<StageOutcome, StageRejected> Project::stage_batch(const std::vector<StageFile>& files, bool clean) {
    for (const auto& f : files) {
        if (auto r = mirror::validate_rel_path(f.path)) return rejected_path(f.path, *r);
        if (mirror::reserved_under(f.path, name_fold)) return rejected_path(f.path, Kind::StageReservedPath);
    }
    std::vector<std::string> bodies;
    bodies.reserve(files.size());
    for (const auto& f : files) {
        if (f.text.has_value() == f.base64.has_value())
            return StageRejected{"file " + text::quoted(f.path) + " needs exactly one of text|base64", {},
                                 Kind::InfraProtocol};
        if (f.base64) {
            auto d = base64::decode(*f.base64);
            if (!d) return StageRejected{"file " + text::quoted(f.path) + " has invalid base64", {}, Kind::InfraProtocol};
            bodies.push_back(std::move(*d));
        } else {
            bodies.push_back(*f.text);
        }
    }
    std::vector<mirror::BatchEntry> entries;
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].path, bodies[i]});
    if (auto c = mirror::batch_conflict(entries, name_fold)) return StageRejected::conflict(*c);

    // ---- planning against the mirror ----
    const fs::path& m = dirs_.mirror;
    const bool folds = name_fold.folds();
    // One listing per folder, keyed by the folded parent path: folded entry name to the name on
    // disk. It saves reading a folder again for each entry that asks about it.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> listings;
    // Gives the path with its last component as the disk spells it; the parent part stays as
    // written. With case folding and Intro.tex on disk, "ch/intro.tex" becomes "ch/Intro.tex".
    // Without a match the path comes back unchanged.
    auto spelling = [&](const std::string& path) -> std::string {
        if (!folds) return path;
        std::string parent = parent_of(path);
        std::string name = parent.empty() ? path : path.substr(parent.size() + 1);
        std::string pkey = NameFold::key(name_fold, parent);
        auto it = listings.find(pkey);
        if (it == listings.end()) {
            std::unordered_map<std::string, std::string> l;
            for (const auto& n : sorted_entries(parent.empty() ? m : m / parent))
                l.emplace(NameFold::key(name_fold, n), n);
            it = listings.emplace(pkey, std::move(l)).first;
        }
        auto hit = it->second.find(NameFold::key(name_fold, name));
        if (hit == it->second.end()) return path;
        return parent.empty() ? hit->second : parent + "/" + hit->second;
    };
    std::vector<Obstacle> obstacles;
    std::vector<fs::path> targets;
    std::set<std::uint64_t> handled;
    for (const auto& f : files) {
        const std::string& path = f.path;
        std::string first = path.substr(0, path.find('/'));
        // ".vornd" has six bytes, so names of other lengths need no look at the disk. ".Vornd" is
        // rejected here only if the file system takes both names as one entry, whatever name_fold
        // says.
        if (first.size() == 6) {
            std::string low = first;
            for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (low == ".vornd" && sys::unix::same_entry(m / first, m / ".vornd"))
                return rejected_path(path, Kind::StageReservedPath);
        }
        Reason why = Kind::StageUnsafePath;
        auto target = mirror::safe_join(m, path, &why);
        if (!target) return rejected_path(path, why);
        struct stat st{};
        if (::lstat(target->c_str(), &st) != 0) {
            // Nothing could be found at this path, yet a staged file may share its folded key in
            // another spelling. That file is in the way: removed with `clean`, a conflict without
            // it.
            if (folds && !staged.count(path)) {
                auto it = fold_index.find(NameFold::key(name_fold, path));
                if (it != fold_index.end() && it->second != path) {
                    if (clean)
                        obstacles.push_back({false, it->second});
                    else
                        return StageRejected::conflict({path, it->second, PathConflict::Kind::OtherSpelling});
                }
            }
            // Ancestor walk: deepest first, stopping at one an earlier entry handled.
            std::vector<std::string> ancestors;
            for (std::string a = parent_of(path); !a.empty(); a = parent_of(a)) ancestors.push_back(a);
            for (const auto& a : ancestors) {
                // For "a/b/c.tex" the walk tries "a/b", then "a". A later "a/b/d.tex" stops at
                // once at "a/b", so a shared folder is checked once and an obstacle above it is
                // not listed twice.
                if (handled.count(mirror::str_hash(NameFold::key(name_fold, a)))) break;
                struct stat ast{};
                // A missing ancestor is no obstacle itself, but something above it may still be a
                // plain file.
                if (::lstat((m / a).c_str(), &ast) != 0) continue;
                if (S_ISDIR(ast.st_mode)) break;
                // A link that leads to a folder passes as one; a dangling link or one to a file is
                // an obstacle.
                if (S_ISLNK(ast.st_mode)) {
                    struct stat followed{};
                    if (::stat((m / a).c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) break;
                }
                std::string s = spelling(a);
                if (clean) {
                    obstacles.push_back({false, s});
                    break;
                }
                return StageRejected::conflict({path, s, PathConflict::Kind::NeedsFolder});
            }
            for (const auto& a : ancestors) handled.insert(mirror::str_hash(NameFold::key(name_fold, a)));
        } else if (S_ISDIR(st.st_mode)) {
            // A folder stands where a file must go. If no file lies below it, it is removed even
            // without `clean`, since only empty folders are lost.
            auto file = first_file_below(*target);
            if (!file || clean) {
                obstacles.push_back({true, path});
            } else {
                return StageRejected::conflict({path, spelling(path) + "/" + *file, PathConflict::Kind::HoldsFiles});
            }
        } else if (folds && !staged.count(path)) {
            auto it = fold_index.find(NameFold::key(name_fold, path));
            std::string s = it != fold_index.end() ? it->second : spelling(path);
            if (s != path) {
                // The old spelling must go before the write. Where both names lead to one disk
                // entry, leaving it to the clean pass at the end would delete the file just
                // written.
                if (clean)
                    obstacles.push_back({false, s});
                else
                    return StageRejected::conflict({path, s, PathConflict::Kind::OtherSpelling});
            }
        }
        targets.push_back(*target);
    }

    StageOutcome out;
    out.staged = files.size();

    // ---- obstacles ----
    if (!obstacles.empty()) {
        // Which staged files each obstacle destroys: a file obstacle by its whole key, a
        // folder obstacle by a key prefix ending before a "/" (shortest first), found by
        // hashing each staged key once, byte by byte.
        std::vector<std::vector<std::string>> victims(obstacles.size());
        std::unordered_map<std::string, std::size_t> file_obstacles;
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> folder_obstacles;
        std::vector<std::string> okeys;
        for (std::size_t i = 0; i < obstacles.size(); ++i) {
            okeys.push_back(NameFold::key(name_fold, obstacles[i].path));
            if (obstacles[i].folder)
                folder_obstacles[mirror::str_hash(okeys[i])].push_back(i);
            else
                file_obstacles.emplace(okeys[i], i);
        }
        for (const auto& [s, _] : staged) {
            const std::string key = NameFold::key(name_fold, s);
            std::optional<std::size_t> hit;
            mirror::StrHasher h;
            // For the key "a/b/c" this tries "a" at j = 1 and "a/b" at j = 3. A byte is added to h
            // only after the test, so h covers exactly the bytes before j.
            for (std::size_t j = 0; j < key.size() && !hit; ++j) {
                if (key[j] == '/') {
                    if (auto it = folder_obstacles.find(h.value()); it != folder_obstacles.end())
                        for (std::size_t i : it->second)
                            if (okeys[i].size() == j && key.compare(0, j, okeys[i]) == 0) {
                                // The text was compared as well as the hash, so two folders with
                                // equal hashes are not mixed up.
                                hit = i;
                                break;
                            }
                }
                h.update(key[j]);
            }
            if (!hit)
                if (auto it = file_obstacles.find(key); it != file_obstacles.end()) hit = it->second;
            if (hit) victims[*hit].push_back(s);
        }
        for (std::size_t i = 0; i < obstacles.size(); ++i) {
            int err = remove_beneath(m, obstacles[i].path);
            if (err == 0) {
                spdlog::info("stage: removed {} from the mirror: a stage entry needs its place",
                             text::quoted(obstacles[i].path));
            } else if (err != ENOENT) {
                // The removal may have stopped halfway through a folder. Only victims that can no
                // longer be found on disk are forgotten; the others remain staged.
                for (const auto& s : victims[i]) {
                    struct stat vs{};
                    if (::lstat((m / s).c_str(), &vs) != 0) out.forgot |= forget_staged(s);
                }
                if (child_) (void)send_child_invalidating(json::array({"rescan"}));
                return StageRejected{"removing " + text::quoted(obstacles[i].path) + " failed", {}, Kind::InfraIo};
            }
            for (const auto& s : victims[i]) out.forgot |= forget_staged(s);
        }
    }

    // ---- writing ----
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].path;
        const std::string& body = bodies[i];
        std::optional<std::string> prev;
        // Copied before book replaces the staged content, because the delta for an open file is
        // counted from the old text.
        if (auto it = staged.find(path); it != staged.end()) prev = it->second;
        auto disk = read_regular_beneath(m, path);
        bool was_forgotten = vfs_forgotten.erase(path) > 0;
        const bool running = child_.has_value();
        // Builds the rejection for a failed write. Earlier steps may have changed things on disk,
        // and the outcome that would report them is dropped, so a running child gets a rescan
        // here. binary_changed is cleared in any case.
        auto fail_write = [&]() -> StageRejected {
            bool was = binary_changed;
            binary_changed = false;
            if ((was || out.large_binary || out.forgot) && child_)
                (void)send_child_invalidating(json::array({"rescan"}));
            return StageRejected{"staging " + text::quoted(path) + " failed", {}, Kind::InfraIo};
        };
        if (files[i].text) {
            auto shadowed = close_shadowed(path, !disk);
            // book runs only after the write succeeded, so a failure leaves the old staged record
            // in place.
            if (write_if_changed(m, path, disk, body)) return fail_write();
            book(path, body);
            if (!running) continue;
            Status sent_st;
            if (vfs_open.count(path)) {
                // An open file gets only the part that differs; without a delta nothing is sent.
                if (auto d = mirror::minimal_delta(prev.value_or(""), body))
                    sent_st = send_child_invalidating(
                        json::array({"change", abs(m, path), d->start, d->removed, d->replacement}));
            } else if (!disk || was_forgotten || *disk != body) {
                sent_st = send_child_invalidating(json::array({"open", abs(m, path), body}));
                // Marked open only if the send succeeded. The shadowed files are opened again
                // after the new one.
                if (sent_st) vfs_open.insert(path);
                reopen_shadowed(shadowed);
            } else {
                reopen_shadowed(shadowed);
            }
            if (!sent_st)
                spdlog::warn("VFS forward for {} failed ({}); child dying — disk is current, respawn will re-prime",
                             text::quoted(path), sent_st.error().message());
        } else if (body.size() <= kSmallBinaryMax) {
            auto shadowed = close_shadowed(path, !disk);
            // Must be worked out before the write, from the disk content read above.
            bool changed = !disk || *disk != body;
            if (write_if_changed(m, path, disk, body)) return fail_write();
            book(path, body);
            if (running) {
                if (vfs_open.erase(path)) {
                    json cmd = json::array({"close", abs(m, path)});
                    // The invalidating send is used only when the content differs from what was
                    // staged before or nothing was staged.
                    Status st = (!prev || *prev != body) ? send_child_invalidating(cmd) : send_child(cmd);
                    if (!st)
                        spdlog::warn("VFS close for {} failed ({})", text::quoted(path), st.error().message());
                }
                reopen_shadowed(shadowed);
            }
            if (was_forgotten || changed) binary_changed = true;
        } else {
            if (write_if_changed(m, path, disk, body)) return fail_write();
            book(path, body);
            if (running && vfs_open.erase(path)) {
                if (auto st = send_child(json::array({"close", abs(m, path)})); !st)
                    spdlog::warn("VFS close for {} failed ({})", text::quoted(path), st.error().message());
            }
            large_binary_pending = true;
            out.large_binary = true;
        }
    }

    if (clean) {
        std::set<std::string> named;
        for (const auto& f : files) named.insert(f.path);
        // Collected first, because forget_staged erases from staged and would break a loop running
        // over it.
        std::vector<std::string> gone;
        for (const auto& [p, _] : staged)
            if (!named.count(p)) gone.push_back(p);
        // Passing true makes the removal refuse a folder that now stands at the path. Its result
        // is ignored, and the path is forgotten either way.
        for (const auto& p : gone) {
            (void)remove_beneath(m, p, true);
            out.forgot |= forget_staged(p);
        }
    }
    return out;
}

}  // namespace vornd::project
