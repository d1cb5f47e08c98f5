#include "writebound.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include "boundedlog.h"
#include "config.h"
#include "fd.h"
#include "freeroom.h"
#include "killswitch.h"
#include "mirror.h"
#include "owndir.h"
#include "pathx.h"
#include "qvsys/owned_group.h"
#include "roomwatch.h"
#include "text.h"
#include "treewalk.h"

namespace vornd::auth {

namespace fs = std::filesystem;

namespace {

// What an entry counts at least: ext4 makes one file entry (inode) for every 16 KiB of a
// volume unless told otherwise, so a loop that makes files runs out of entries at that
// rate however small they are.
constexpr std::uint64_t kEntryRoom = 16 << 10;

// The least the job's writes take of a volume for the room it ran short of to be theirs:
// a volume with less than that free as the job began was full for any document.
constexpr std::uint64_t kTookAtLeast = 16 << 20;

// How many times what the project's ok jobs needed the job's writes must take of a volume
// for its room to be theirs: an edit may add to what the document needs, a loop takes all.
constexpr std::uint64_t kPastOk = 2;

std::uint64_t bytes_of(const struct stat& st) { return static_cast<std::uint64_t>(st.st_blocks) * 512; }
std::uint64_t room_of(const struct stat& st) { return std::max(bytes_of(st), kEntryRoom); }

// Adds each measure of `more` to `to`'s.
void add_to(Held& to, const Held& more) {
    to.room += more.room;
    to.bytes += more.bytes;
    to.entries += more.entries;
}

// Whether `p` lies below the folder `dir` (both as written, normal).
bool below(const fs::path& p, const fs::path& dir) {
    const std::string& a = p.native();
    const std::string& d = dir.native();
    return a.size() > d.size() && a.compare(0, d.size(), d) == 0 && (d.ends_with('/') || a[d.size()] == '/');
}

// The folder `p` is named from: the innermost of `named` (innermost first) it lies below.
fs::path named_from(const std::vector<fs::path>& named, const fs::path& p) {
    for (const auto& d : named)
        if (below(p, d)) return d;
    return p.parent_path();
}

// What the daemon's user may still write on the volume of `dir`, `dev` (freeroom.h).
WriteBase::Volume free_on(dev_t dev, const fs::path& dir) {
    const auto room = sys::free_room(dir).value_or(sys::FreeRoom{});
    return {dev, dir, room.bytes, room.entries.value_or(0)};
}

using treewalk::each_below;
using treewalk::Place;
using treewalk::walk_below;

// The entry of a walk as a take-back knows it: its inode, its path's key, its size.
Noted noted_of(const Place& e) { return {e.st.st_dev, e.st.st_ino, e.key, static_cast<std::uint64_t>(e.st.st_size)}; }

// The use of the volume of `dir` as the bound counts it: bytes in use, and 16 KiB for
// every file entry in use. Nothing when it cannot be asked.
std::optional<std::uint64_t> volume_use(const fs::path& dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return std::nullopt;
    const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    const std::uint64_t blocks = s.f_blocks > s.f_bfree ? s.f_blocks - s.f_bfree : 0;
    const std::uint64_t entries = s.f_files > s.f_ffree ? s.f_files - s.f_ffree : 0;
    return blocks * unit + entries * kEntryRoom;
}

// The file `name` in the open folder `dir`, opened with `flags`, when it is still the
// regular file `st` the walk looked at: a name the document put another file under since
// (a hard link to a file outside the folders) is left alone, since what it leads to is not
// the file the walk found grown. The name is looked at through a descriptor that opens
// nothing (a pipe put there would hold an open for writing until a reader came), and the
// file is opened through that descriptor, so that what is opened is what was looked at.
// Empty when it cannot be opened (errno says why) or leads elsewhere now (errno 0).
UniqueFd open_looked_at(int dir, const char* name, int flags, const struct stat& st) {
    UniqueFd at(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!at || ::fstat(at.get(), &now) != 0) return UniqueFd();
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        errno = 0;
        return UniqueFd();
    }
    const std::string self = "/proc/self/fd/" + std::to_string(at.get());
    return UniqueFd(::open(self.c_str(), flags | O_CLOEXEC));
}

// Why open_looked_at gave nothing.
std::string not_opened_text() { return errno ? errno_text(errno) : "it is another file now"; }

// Keeps a long log's head and tail and the line that says how much went between them, as
// the preview shows a long log; a log that fits is left whole. Written over the log's
// own start, so that no room is needed. The log is the entry `name` in the open folder
// `dir`, as the walk found it (`st`).
void cut_log(int dir, const char* name, const std::string& path, const struct stat& st) {
    UniqueFd fd = open_looked_at(dir, name, O_RDWR, st);
    if (!fd) {
        spdlog::warn("could not cut the log {}: {}", text::quoted(path), not_opened_text());
        return;
    }
    BoundedLog kept;
    std::string chunk(std::size_t{1} << 20, '\0');
    for (std::uint64_t at = 0;;) {
        const ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        kept.write(at, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
    }
    if (kept.size() == kept.held()) return;
    const std::string shown = kept.text();
    for (std::size_t done = 0; done < shown.size();) {
        const ssize_t n = ::pwrite(fd.get(), shown.data() + done, shown.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            spdlog::warn("could not cut the log {}: {}", text::quoted(path), errno_text(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(fd.get(), static_cast<off_t>(shown.size()));
}

// Cuts the file `name` in the open folder `dir`, which a run grew, back to the size it had;
// `st` is the file as the walk found it.
void cut_back(int dir, const char* name, const std::string& path, const struct stat& st, std::uint64_t size) {
    UniqueFd fd = open_looked_at(dir, name, O_WRONLY, st);
    if (!fd)
        spdlog::warn("could not cut {} back to {} bytes: {}", text::quoted(path), size, not_opened_text());
    else if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        spdlog::warn("could not cut {} back to {} bytes: {}", text::quoted(path), size, errno_text(errno));
}

// The entry of `sorted` with the inode and path of `n`, if any.
const Noted* find_in(const std::vector<Noted>& sorted, const Noted& n) {
    const Noted key{n.dev, n.ino, n.path, 0};
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), key);
    return at != sorted.end() && at->dev == n.dev && at->ino == n.ino && at->path == n.path ? &*at : nullptr;
}

// What a killed daemon's note holds of the project's files outside the build folder, for
// the next open: the size each path had, and the paths the host staged during the job.
struct ProjectFiles {
    std::vector<std::pair<std::size_t, std::uint64_t>> noted;  // path key and size, sorted
    std::vector<std::size_t> staged;                           // path keys, sorted

    // The file at `e`'s path as noted, unless the host staged one there since, or the note
    // has none there. By its path alone: whatever inode the file has now is the noted
    // one's, grown or written over by the job, or one the job put in its place.
    std::optional<Noted> at(const Place& e) const {
        if (std::binary_search(staged.begin(), staged.end(), e.key)) return std::nullopt;
        const auto was = std::lower_bound(noted.begin(), noted.end(), std::pair(e.key, std::uint64_t{0}));
        if (was == noted.end() || was->first != e.key) return std::nullopt;
        return Noted{e.st.st_dev, e.st.st_ino, e.key, was->second};
    }
};

// Adds `more` to `sorted`, an entry once: the first noted of one (the smallest size) stays.
void merge_into(std::vector<Noted>& sorted, std::vector<Noted> more) {
    sorted.insert(sorted.end(), more.begin(), more.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const Noted& a, const Noted& b) {
                                 return a.dev == b.dev && a.ino == b.ino && a.path == b.path;
                             }),
                 sorted.end());
}

// What the daemon made, as the walks pass over it: the noted entry, when `e` is one.
const mirror::HostWrites::Entry* daemons(const std::vector<mirror::HostWrites::Entry>& hosts, const Place& e) {
    return hosts.empty() ? nullptr : mirror::find_noted(hosts, e.st, e.in, e.name);
}

// What each root of `base` holds now, passing over what the daemon made; `also(place)` is
// called for every other entry on the way.
template <class Fn>
std::vector<Held> held_by_root(const WriteBase& base, Fn&& also) {
    const auto hosts = base.host ? base.host->entries() : std::vector<mirror::HostWrites::Entry>{};
    std::vector<Held> out;
    for (const auto& r : base.roots) {
        Held h;
        walk_below(r.dir, [&](const Place& e) {
            if (const auto* d = daemons(hosts, e)) return !d->whole;
            also(e);
            h.room += room_of(e.st);
            h.bytes += bytes_of(e.st);
            ++h.entries;
            return true;
        });
        out.push_back(h);
    }
    return out;
}

// Whether the take-back may remove the name `e` of a file with other links: one below the
// build folder, which the build links again as it needs.
bool in_build(const WriteBase& base, const Place& e) {
    return base.build.empty() || below(fs::path(e.path), base.build);
}

// A project's file a run grew that has other links, with its size before the first run
// that grew it.
struct Linked {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t before = 0;
    auto operator<=>(const Linked&) const = default;
};

// Cuts back each of `linked`, as the take-back's walk left them (the build folder's names
// gone), when all of its links are among the names the walk found: cutting it then cuts
// none but the project's names, however the walk's order went (a project file the build
// folder linked to for bibtex). One with a link beyond the folders is left as it is: a
// file of someone else's, which the take-back neither cuts nor takes the project's name
// of.
void cut_back_linked(const WriteBase& base, std::vector<Linked> linked) {
    if (linked.empty()) return;
    std::sort(linked.begin(), linked.end());
    auto of = [&](const struct stat& st) {
        const Linked key{st.st_dev, st.st_ino, 0};
        return std::equal_range(linked.begin(), linked.end(), key, [](const Linked& a, const Linked& b) {
            return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
        });
    };
    std::vector<std::pair<dev_t, ino_t>> cut;
    for (const auto& r : base.roots)
        if (!r.shared)
            each_below(r.dir, [&](const Place& e) {
                if (!S_ISREG(e.st.st_mode)) return;
                const auto [first, last] = of(e.st);
                const auto names = static_cast<nlink_t>(last - first);
                const std::pair id{e.st.st_dev, e.st.st_ino};
                if (names == 0 || e.st.st_nlink != names || std::find(cut.begin(), cut.end(), id) != cut.end()) return;
                cut.push_back(id);
                if (static_cast<std::uint64_t>(e.st.st_size) > first->before)
                    cut_back(e.dir, e.name, e.path, e.st, first->before);
            });
}

// The take-back's walk: what the job's runs made (this run's when `run`, the entries as it
// started, is given: those not there), and what they grew, as `wrote` noted them.
// What is at `keep` stays as it is.
// With `made_within`, an entry the runs made is removed only below that folder: outside
// it, what they grew is cut back and nothing else is touched.
// With `project`, an entry outside `made_within` is the one at its path there
// (ProjectFiles::at), not the one of `run` with its inode: a project's file as a killed
// daemon's next open finds it.
Written take_back_walk(const WriteBase& base, const std::vector<Noted>* run, std::vector<fs::path> logs,
                       const std::vector<fs::path>& keep = {}, const fs::path* made_within = nullptr,
                       const ProjectFiles* project = nullptr) {
    Written w;
    WriteBase::Wrote& wrote = *base.wrote;
    logs.insert(logs.end(), wrote.logs.begin(), wrote.logs.end());
    // What the daemon makes while the walk passes waits for it, so that all it made is noted.
    std::unique_lock<std::mutex> still;
    if (base.host) still = base.host->hold_still();
    const auto hosts = base.host ? base.host->entries() : std::vector<mirror::HostWrites::Entry>{};
    auto outside = [&](const Place& e) { return made_within && !below(fs::path(e.path), *made_within); };
    // The entry as the run began, when one with its inode and path was there; else the run
    // made it. Without a run, every entry counts as there.
    auto at_start = [&](const Place& e) -> std::optional<Noted> {
        if (!run) return noted_of(e);
        if (project && outside(e)) return project->at(e);
        const Noted* was = find_in(*run, noted_of(e));
        return was ? std::optional(*was) : std::nullopt;
    };
    auto made = [&](const Place& e, const std::optional<Noted>& was) {
        return !was || find_in(wrote.made, noted_of(e)) != nullptr;
    };
    auto one_of = [&](const std::vector<fs::path>& paths, const Place& e) {
        return std::any_of(paths.begin(), paths.end(),
                           [&](const fs::path& l) { return l.filename() == e.name && l == fs::path(e.path); });
    };
    std::vector<Linked> project_linked;
    auto visit = [&](const Place& e) {
        if (const auto* d = daemons(hosts, e)) return !d->whole;
        if (one_of(keep, e)) return false;
        const auto was = at_start(e);
        const bool ran = made(e, was);
        if (ran && outside(e)) return true;
        if (S_ISDIR(e.st.st_mode)) {
            w.made += ran ? 1 : 0;  // removed as the walk leaves it, with what it holds
            return true;
        }
        std::uint64_t before = 0;
        if (!ran) {
            before = was->size;
            if (const Noted* g = find_in(wrote.grown, noted_of(e))) before = std::min(before, g->size);
        }
        const bool regular = S_ISREG(e.st.st_mode);
        const auto size = regular ? static_cast<std::uint64_t>(e.st.st_size) : 0;
        if (!ran && (!regular || size <= before)) return true;
        w.made += ran ? 1 : 0;
        if (size - before > w.most_grew) {
            w.most_grew = size - before;
            const fs::path p(e.path);
            w.most = pathx::slash(p.lexically_relative(named_from(base.named, p)));
        }
        // A file with a link the walk may not reach (a log made a link to a file outside) is
        // never cut through this name alone: its name goes when the build made it or it is
        // below the build folder (where the build makes its links again), else it is the
        // project's own and is cut back after the walk, if at all (cut_back_linked).
        const bool linked = regular && e.st.st_nlink > 1;
        if (linked && !ran && !in_build(base, e)) {
            project_linked.push_back({e.st.st_dev, e.st.st_ino, before});
            return true;
        }
        if (regular && !linked && one_of(logs, e))
            cut_log(e.dir, e.name, e.path, e.st);
        else if (ran || linked)
            (void)::unlinkat(e.dir, e.name, 0);
        else
            cut_back(e.dir, e.name, e.path, e.st, before);
        return true;
    };
    auto leave = [&](const Place& e) {
        if (daemons(hosts, e) || one_of(keep, e) || !made(e, at_start(e)) || outside(e)) return;
        // A folder the daemon put something in meanwhile stays, with that.
        if (::unlinkat(e.dir, e.name, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != ENOENT)
            spdlog::warn("could not remove the folder {} a stopped run made: {}", text::quoted(e.path),
                         errno_text(errno));
    };
    for (const auto& r : base.roots)
        if (!r.shared) walk_below(r.dir, visit, leave);
    cut_back_linked(base, std::move(project_linked));
    // What was made is gone and what was grown is back: nothing left to take.
    wrote.made.clear();
    wrote.grown.clear();
    return w;
}

// The least rise of the volumes' use that calls for a walk, or for a look at the run's
// descriptors: 1/64 of the bound.
std::uint64_t step_of(std::uint64_t bound) { return std::max(bound / 64, std::uint64_t{1}); }

// What the roots of `base` grew by since it was taken, as a walk found them `now`, each
// measure on its own (a root that shrank adds nothing to it); those on the volume `dev`
// alone when given.
Held grown_by(const WriteBase& base, const std::vector<Held>& now, std::optional<dev_t> dev = std::nullopt) {
    auto more = [](std::uint64_t now, std::uint64_t was) { return now > was ? now - was : 0; };
    Held g;
    for (std::size_t i = 0; i < base.roots.size() && i < now.size(); ++i) {
        const Held& was = base.roots[i].held;
        if (dev && base.roots[i].dev != *dev) continue;
        g.room += more(now[i].room, was.room);
        g.bytes += more(now[i].bytes, was.bytes);
        g.entries += more(now[i].entries, was.entries);
    }
    return g;
}

}  // namespace

Held most_of(const Held& a, const Held& b) {
    return {std::max(a.room, b.room), std::max(a.bytes, b.bytes), std::max(a.entries, b.entries)};
}

Held held_of(const fs::path& dir) {
    Held held;
    each_below(dir, [&](const Place& e) {
        held.room += room_of(e.st);
        held.bytes += bytes_of(e.st);
        ++held.entries;
    });
    return held;
}

WriteBase WriteBase::take(const std::vector<fs::path>& dirs, std::uint64_t bound,
                          const std::shared_ptr<mirror::HostWrites>& host, const std::vector<fs::path>& shared,
                          const fs::path& build) {
    WriteBase base;
    base.bound = bound;
    if (!build.empty()) base.build = build.lexically_normal();
    base.host = host;
    if (host) host->forget();
    for (const auto& d : dirs)
        if (!d.empty()) base.named.push_back(d.lexically_normal());
    // Innermost first: a folder inside another is longer.
    std::sort(base.named.begin(), base.named.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const auto& d : base.named) {
        const bool inside =
            std::any_of(base.named.begin(), base.named.end(), [&](const fs::path& other) { return below(d, other); });
        struct stat st {};
        if (inside || ::stat(d.c_str(), &st) != 0) continue;
        const bool others =
            std::any_of(shared.begin(), shared.end(), [&](const fs::path& o) { return o.lexically_normal() == d; });
        base.roots.push_back({d, st.st_dev, {}, others});
        if (std::none_of(base.volumes.begin(), base.volumes.end(), [&](const Volume& v) { return v.dev == st.st_dev; }))
            base.volumes.push_back(free_on(st.st_dev, d));
    }
    const auto held = base.walk();
    for (std::size_t i = 0; i < held.size(); ++i) base.roots[i].held = held[i];
    return base;
}

std::vector<Held> WriteBase::walk() const {
    return held_by_root(*this, [](const Place&) {});
}

std::uint64_t WriteBase::grown(const std::vector<Held>& now) const { return grown_by(*this, now).room; }

Written WriteBase::take_back() const {
    if (wrote->made.empty() && wrote->grown.empty()) return {};
    return take_back_walk(*this, nullptr, {});
}

namespace {

// The run's writers held still (`still`) while this lives, and let go on however it ends;
// nothing without a hold.
class HeldStill {
public:
    explicit HeldStill(const WriteWatch::Still* still) : still_(still && *still ? still : nullptr) {
        if (still_) (*still_)(true);
    }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;
    ~HeldStill() {
        if (still_) (*still_)(false);
    }

private:
    const WriteWatch::Still* still_;
};

}  // namespace

WriteWatch::WriteWatch(const WriteBase& base, std::vector<fs::path> logs, Still still, Group group)
    : base_(base),
      logs_(std::move(logs)),
      still_(std::move(still)),
      group_(std::move(group)),
      nameless_(base.volumes.size()),
      nameless_most_(base.volumes.size()) {
    // The volumes' use before the walk: what is written while it walks counts at the next.
    for (const auto& v : base_.volumes) volumes_.push_back({v.dir, volume_use(v.dir).value_or(0), sys::RoomOf(v.dir)});
    half_free_ = least_half_free();
    // One walk notes the entries and counts what the folders hold.
    auto now = held_by_root(base_, [&](const Place& e) { entries_.push_back(noted_of(e)); });
    std::sort(entries_.begin(), entries_.end());
    walked(std::move(now));
}

bool WriteWatch::walked(std::vector<Held> now, bool ended) {
    polls_ = 0;
    now_ = std::move(now);
    Held grown = grown_by(base_, now_);
    grown_ = grown.room;
    // What the programs held with no name left went with them.
    if (!ended) add_to(grown, nameless());
    base_.wrote->most = most_of(base_.wrote->most, grown);
    // A run a look found past the bound is stopped for it, whatever a later walk of its
    // grace finds: the followed files' growth, counted on the last walk, may have taken it
    // past where a walk sees what else went meanwhile.
    over_ = over_ || (base_.bound != 0 && grown.room > base_.bound);
    return over_;
}

Held WriteWatch::nameless() const {
    Held all;
    for (const Held& h : nameless_) add_to(all, h);
    return all;
}

namespace {

detail::FdsLookHook fds_look_hook;

// Whether the descriptor `fd` in the /proc/<pid>/fd `holder` still leads to the file `dev`, `ino`.
bool leads_to(int holder, const std::string& fd, dev_t dev, ino_t ino) {
    struct stat st {};
    return ::fstatat(holder, fd.c_str(), &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Whether the file with no name left that the descriptor `fd` in the /proc/<pid>/fd `holder`
// leads to lay in a folder others write in too (the temporary root, where each run has its
// temporary folder), by the path the kernel keeps of where its name was.
bool lay_in_shared(const WriteBase& base, int holder, const char* fd) {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(holder, fd, path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) == path.size()) return false;
    path.resize(static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - std::strlen(" (deleted)"));
    return std::any_of(base.roots.begin(), base.roots.end(), [&](const WriteBase::Root& r) {
        std::error_code ec;
        const fs::path real = fs::canonical(r.dir, ec);
        return r.shared && (below(path, r.dir) || (!ec && below(path, real)));
    });
}

}  // namespace

std::vector<WriteWatch::Followed> WriteWatch::look_at_fds(bool programs) {
    std::vector<Held> held(base_.volumes.size());
    auto volume_of = [&](dev_t dev) -> Held* {
        for (std::size_t i = 0; i < base_.volumes.size(); ++i)
            if (base_.volumes[i].dev == dev) return &held[i];
        return nullptr;
    };
    std::vector<Followed> found;
    std::set<std::pair<dev_t, ino_t>> seen;  // a file open in several processes counts once
    // The group is the run's while the watch looks: the tool runner looks only before it
    // reaps the group's leader, whose zombie holds the number until then. A process listed
    // in it counts only when proven a member while its descriptors were read (its number
    // may have been given to another since the listing).
    const pid_t group = programs && group_ ? group_() : 0;
    for (const GroupMember& m : group_members(group)) {
        if (m.state == 'Z' || m.state == 'X') continue;
        // What one process holds with no name left on a volume of the folders, and the
        // largest of those to follow.
        struct Hold {
            struct stat st;
            std::optional<Followed> follow;
            bool shared = false;  // it lay in the shared temporary folder (the largest only)
        };
        std::vector<Hold> holds;
        const bool member = qv::read_as_member(m.pid, group, [&] {
            if (fds_look_hook) fds_look_hook(m.pid);
            const std::string fds_path = "/proc/" + std::to_string(m.pid) + "/fd";
            UniqueFd fds(::open(fds_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            UniqueFd listing(fds ? ::fcntl(fds.get(), F_DUPFD_CLOEXEC, 0) : -1);
            DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
            if (!d) return;  // gone meanwhile
            (void)listing.release();
            while (const dirent* e = ::readdir(d)) {
                struct stat st {};
                // The descriptor's link leads to the file, named or not.
                if (e->d_name[0] == '.' || ::fstatat(fds.get(), e->d_name, &st, 0) != 0) continue;
                if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || !volume_of(st.st_dev)) continue;
                auto& held_here = holds.emplace_back(Hold{st, std::nullopt, false});
                if (bytes_of(st) > largest_nameless_) held_here.shared = lay_in_shared(base_, fds.get(), e->d_name);
                if (bytes_of(st) < kFollowFrom) continue;
                // Opened through the link without opening the file itself (a pipe put in its
                // place meanwhile would hold an open until a writer came), and only while it
                // is that file.
                UniqueFd file(::openat(fds.get(), e->d_name, O_PATH | O_CLOEXEC));
                UniqueFd holder(::fcntl(fds.get(), F_DUPFD_CLOEXEC, 0));
                struct stat now {};
                if (!file || !holder || ::fstat(file.get(), &now) != 0 || now.st_dev != st.st_dev ||
                    now.st_ino != st.st_ino)
                    continue;
                held_here.follow = Followed{std::move(file), "", AT_EMPTY_PATH,     st.st_dev, st.st_ino, bytes_of(st),
                                            room_of(st),     0,  std::move(holder), e->d_name};
            }
            ::closedir(d);
        });
        if (!member) continue;
        for (auto& [st, follow, shared] : holds) {
            if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
            add_to(*volume_of(st.st_dev), {room_of(st), bytes_of(st), 1});
            if (bytes_of(st) > largest_nameless_) {
                largest_nameless_ = bytes_of(st);
                largest_nameless_shared_ = shared;
            }
            if (follow) found.push_back(std::move(*follow));
        }
    }
    // What the followed files of theirs take that they let go of, kept open here.
    for (const auto& f : followed_) {
        struct stat st {};
        if (!f.holder || ::fstat(f.dir.get(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) continue;
        if (Held* on = volume_of(st.st_dev)) add_to(*on, {room_of(st), bytes_of(st), 1});
    }
    for (std::size_t i = 0; i < held.size(); ++i) nameless_most_[i] = most_of(nameless_most_[i], held[i]);
    nameless_ = std::move(held);
    unfound_ = 0;
    walks_ = 0;
    return found;
}

void WriteWatch::let_go() {
    std::erase_if(followed_, [&](const Followed& f) {
        if (!f.holder || leads_to(f.holder.get(), f.fd, f.dev, f.ino)) return false;
        // Its room stays taken while its volume is short of room: the run is found so, and
        // judged with what it holds (the holder may have ended on the write that failed).
        const auto v = std::find_if(base_.volumes.begin(), base_.volumes.end(),
                                    [&](const WriteBase::Volume& v) { return v.dev == f.dev; });
        return v == base_.volumes.end() || !short_of_room(volumes_[v - base_.volumes.begin()].room);
    });
}

std::uint64_t WriteWatch::least_half_free() const {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (const auto& v : volumes_) least = std::min(least, v.room.now().value_or(sys::FreeRoom{}).bytes / 2);
    return least;
}

void WriteWatch::ran_short() {
    if (!group_) return;
    // Held still while looked at: a program whose write failed for want of room may end at
    // any moment (Ghostscript does, on the error), and what it held goes with it.
    const HeldStill held(&still_);
    (void)look_at_fds();
}

std::uint64_t WriteWatch::risen() const {
    std::uint64_t risen = 0;
    for (const auto& v : volumes_)
        if (const auto use = volume_use(v.dir); use && *use > v.at_walk) risen += *use - v.at_walk;
    return risen;
}

bool WriteWatch::walk_now(bool hold) {
    // The writers held still, a writer far down many folders writes nothing while the walk
    // makes its way down to it; they go on however the walk ends.
    const HeldStill held(hold ? &still_ : nullptr);
    // What the rise the walks did not account for must reach for a look at the descriptors.
    const std::uint64_t look_from = std::min(step_of(base_.bound), std::max(kFillingFrom, half_free_));
    // The volumes' use before the walk: what is written while it walks counts at the next.
    std::uint64_t rose = 0;
    for (auto& v : volumes_) {
        const auto use = volume_use(v.dir);
        if (!use) continue;
        rose += *use > v.at_walk ? *use - v.at_walk : 0;
        v.at_walk = *use;
    }
    half_free_ = least_half_free();
    // The files to follow, the most grown first: a few at most a walk.
    std::vector<Followed> picked;
    auto pick = [&](Followed f) {
        if (picked.size() == kFollow && f.grew <= picked.back().grew) return;
        if (picked.size() == kFollow) picked.pop_back();
        const auto at = std::find_if(picked.begin(), picked.end(), [&](const Followed& p) { return p.grew < f.grew; });
        picked.insert(at, std::move(f));
    };
    // A folder's descriptor is taken only for a file that grew by kFollowFrom, and more than
    // those picked.
    auto now = held_by_root(base_, [&](const Place& e) {
        if (!S_ISREG(e.st.st_mode)) return;
        const Noted* was = find_in(entries_, noted_of(e));
        const auto size = static_cast<std::uint64_t>(e.st.st_size);
        const std::uint64_t from = was ? was->size : 0;
        if (size < from + kFollowFrom || (picked.size() == kFollow && size - from <= picked.back().grew)) return;
        UniqueFd dir(::fcntl(e.dir, F_DUPFD_CLOEXEC, 0));
        if (dir)
            pick(
                {std::move(dir), e.name, AT_SYMLINK_NOFOLLOW, e.st.st_dev, e.st.st_ino, size - from, room_of(e.st), 0});
    });
    // What no walk finds: a rise of the volumes' use the walks did not account for, or what
    // the last look found held with no name, calls for a look at the run's descriptors.
    const std::uint64_t grown = grown_by(base_, now).room;
    const std::uint64_t found = grown > grown_ ? grown - grown_ : 0;
    unfound_ += rose > found ? rose - found : 0;
    if (group_ && (++walks_ >= kLookAtFdsEvery || nameless().entries != 0 || unfound_ >= look_from))
        for (auto& f : look_at_fds()) pick(std::move(f));
    // A file followed since the stop keeps its size at the stop.
    for (auto& f : picked) {
        f.at_stop = f.room;
        for (const auto& old : followed_)
            if (old.dev == f.dev && old.ino == f.ino) f.at_stop = std::min(f.at_stop, old.at_stop);
    }
    // One with no name left that its holder let go of stays followed while let_go keeps it.
    for (auto& old : followed_)
        if (old.holder && !leads_to(old.holder.get(), old.fd, old.dev, old.ino) &&
            std::none_of(picked.begin(), picked.end(),
                         [&](const Followed& f) { return f.dev == old.dev && f.ino == old.ino; }))
            picked.push_back(std::move(old));
    followed_ = std::move(picked);
    return walked(std::move(now));
}

std::uint64_t WriteWatch::followed_grew(bool since_stop) const {
    std::uint64_t grew = 0;
    for (const auto& f : followed_) {
        struct stat st {};
        // Gone or another file by its name now: the next walk finds what is there.
        if (::fstatat(f.dir.get(), f.name.c_str(), &st, f.at_flags) != 0 || st.st_dev != f.dev || st.st_ino != f.ino)
            continue;
        const std::uint64_t from = since_stop ? f.at_stop : f.room;
        if (room_of(st) > from) grew += room_of(st) - from;
    }
    return grew;
}

bool WriteWatch::look() {
    if (base_.bound == 0 || over_) return over_;
    let_go();
    // What the followed files grew by since the last walk is the job's own: past the bound
    // with it, the run is stopped without waiting for a walk, which far down many folders
    // would let a writer there write on for as long as it takes.
    const std::uint64_t followed = followed_grew(), held = grown_ + nameless().room;
    if (held + followed > base_.bound) return over_ = true;
    const std::uint64_t left = base_.bound - held - followed, rose = risen();
    const std::uint64_t other = rose > followed ? rose - followed : 0;
    const std::uint64_t step = step_of(base_.bound);
    // A volume with less room than the bound fills before the rise reaches what the folders
    // may still grow: a rise by half of what one had free calls for a walk too.
    const bool filling = other >= std::max(kFillingFrom, half_free_);
    if (++polls_ < kWalkEvery && other < std::max(left, step) && !filling) return false;
    // The walk a rise called for holds the writers still, and so does the walk once a second
    // while the use rises fast: a writer that started far down just before it would write on
    // at full speed until it got there.
    return walk_now(other >= step);
}

std::uint64_t WriteWatch::held_now(std::uint64_t rise) {
    std::uint64_t followed = followed_grew();
    const std::uint64_t rose = risen();
    if ((rose > followed ? rose - followed : 0) >= rise) {
        walk_now(rise != 0);
        followed = 0;
    }
    std::uint64_t held = followed + nameless().room;
    for (const Held& h : now_) held += h.room;
    return held;
}

std::uint64_t WriteWatch::held_at_stop() {
    for (auto& f : followed_) {
        struct stat st {};
        f.at_stop = ::fstatat(f.dir.get(), f.name.c_str(), &st, f.at_flags) == 0 ? room_of(st) : f.room;
    }
    std::uint64_t held = std::max(followed_grew(), risen()) + nameless().room;
    for (const Held& h : now_) held += h.room;
    return held;
}

bool WriteWatch::grew_on(std::uint64_t slack) const { return followed_grew(true) > slack; }

bool WriteWatch::look_at_end() {
    // What the run made and grew, from its entries as it started.
    std::vector<Noted> made, grown;
    auto now = held_by_root(base_, [&](const Place& e) {
        const Noted n = noted_of(e);
        const Noted* was = find_in(entries_, n);
        if (!was)
            made.push_back(n);
        else if (S_ISREG(e.st.st_mode) && n.size > was->size)
            grown.push_back(*was);
    });
    // The run ended: what its programs held with no name left, as the files of theirs kept
    // open here hold it now, is no longer followed, nor are its folders held open.
    if (group_) (void)look_at_fds(false);
    followed_.clear();
    WriteBase::Wrote& wrote = *base_.wrote;
    merge_into(wrote.made, std::move(made));
    merge_into(wrote.grown, std::move(grown));
    for (const auto& l : logs_)
        if (std::find(wrote.logs.begin(), wrote.logs.end(), l) == wrote.logs.end()) wrote.logs.push_back(l);
    if (over_) return over_;
    return walked(std::move(now), true);
}

bool WriteWatch::took_the_room() const {
    const Held& ok = base_.ok_grew;
    for (std::size_t i = 0; i < base_.volumes.size(); ++i) {
        const WriteBase::Volume& v = base_.volumes[i];
        Held g = grown_by(base_, now_, v.dev);
        add_to(g, nameless_most_[i]);
        if ((2 * g.bytes >= v.free_bytes && g.bytes >= kTookAtLeast && g.bytes > kPastOk * ok.bytes) ||
            (2 * g.entries >= v.free_entries && g.entries * kEntryRoom >= kTookAtLeast &&
             g.entries > kPastOk * ok.entries))
            return true;
    }
    return false;
}

Written WriteWatch::take_back(const std::vector<fs::path>& logs) const {
    std::vector<fs::path> all = logs_;
    all.insert(all.end(), logs.begin(), logs.end());
    Written w = take_back_walk(base_, &entries_, std::move(all));
    for (const Held& h : nameless_most_) w.nameless += h.bytes;
    w.nameless_in_tmp = largest_nameless_shared_;
    return w;
}

namespace {

// The note: this line, how many entries follow, the entries, then the record of what the
// host staged since the note began (HostWrites::record_into): a path key for each file,
// and at its end at most a part of one, whose write a kill cut before its file landed. A
// note of an earlier format (one that told the host's files by the signs of its file system
// alone) is none of this one's: it is removed, and what a killed daemon's job wrote stays,
// as with no note.
constexpr std::string_view kHeldMagic = "vornd held 4\n";
constexpr std::size_t kHeldHead = kHeldMagic.size() + sizeof(std::uint64_t);
// An entry of the note: its device, inode, path key and size.
constexpr std::size_t kHeldEntry = 4 * sizeof(std::uint64_t);
constexpr std::size_t kHeldStaged = sizeof(std::uint64_t);
// A note larger than this is no note of ours: a build folder of millions of entries. Its
// record of what was staged may take a quarter as much again (some 8 million stagings).
constexpr std::uint64_t kHeldNoteMax = std::uint64_t{256} << 20;
constexpr std::uint64_t kHeldReadMax = kHeldNoteMax + kHeldNoteMax / 4;

fs::path held_note_of(const fs::path& build) { return beside_build(build, ".held"); }

// The folder as its real path: the walks' keys are of the paths they walk.
fs::path real_or_as_is(const fs::path& dir) {
    std::error_code ec;
    auto real = fs::canonical(dir, ec);
    return ec ? dir.lexically_normal() : real;
}

void note_entry(std::string& data, const Place& e) {
    const Noted n = noted_of(e);
    const std::uint64_t fields[] = {static_cast<std::uint64_t>(n.dev), static_cast<std::uint64_t>(n.ino),
                                    static_cast<std::uint64_t>(n.path), n.size};
    data.append(reinterpret_cast<const char*>(fields), sizeof fields);
}

}  // namespace

HeldNote::HeldNote(const fs::path& build, const fs::path& mirror_dir, std::shared_ptr<mirror::HostWrites> staged)
    : build_(real_or_as_is(build)), note_(held_note_of(build_)), staged_(std::move(staged)) {
    // What a document's Lua put at the note's name (a folder, a link) would keep the note
    // from being written, in this job and every later one.
    remove_stale_entry(note_);
    // Before the walk: what is staged from now on is recorded, what was staged before the
    // walk sees.
    if (staged_) {
        const auto still = staged_->hold_still();
        staged_->begin_record();
    }
    std::string data(kHeldMagic);
    data.append(sizeof(std::uint64_t), '\0');  // the count of entries, once they are noted
    auto unnoted = [&] {
        note_.clear();
        if (!staged_) return;
        const auto still = staged_->hold_still();
        staged_->end_record();
    };
    each_below(build_, [&](const Place& e) { note_entry(data, e); });
    if (data.size() > kHeldNoteMax) {
        spdlog::warn(
            "the build folder holds too many entries to note: a daemon killed during this job leaves what "
            "the job wrote there");
        unnoted();
        return;
    }
    // The project's files, which a job grows through the build folder's links to them: cut
    // back, should the daemon be killed, as a live take-back cuts them. Only regular files,
    // and only while the note has room: past it, the rest would keep what such a job wrote
    // into them. The daemon's own folder is not the document's: what the daemon wrote there
    // during the job stays.
    if (!mirror_dir.empty()) {
        const fs::path m = real_or_as_is(mirror_dir);
        const std::string own = (m / mirror::kReserved).native();
        bool full = false;
        walk_below(
            m,
            [&](const Place& e) {
                if (e.path == own || e.path == build_.native() || full) return false;
                if (!S_ISREG(e.st.st_mode)) return true;
                if (data.size() + kHeldEntry > kHeldNoteMax) {
                    full = true;
                    spdlog::warn(
                        "the project has too many files to note them all: a daemon killed during this "
                        "job leaves what the job wrote into those past {}",
                        text::quoted(e.path));
                    return false;
                }
                note_entry(data, e);
                return true;
            },
            [](const Place&) {});
    }
    const std::uint64_t entries = (data.size() - kHeldHead) / kHeldEntry;
    std::memcpy(data.data() + kHeldMagic.size(), &entries, sizeof entries);
    // Written with what was staged during the walk, and open for what is staged from now
    // on, under the hold staging lands its files under: each lands with its key recorded.
    std::unique_lock<std::mutex> still;
    if (staged_) still = staged_->hold_still();
    std::vector<std::uint64_t> taken;
    if (staged_) taken = staged_->recorded();
    data.append(reinterpret_cast<const char*>(taken.data()), taken.size() * sizeof(std::uint64_t));
    if (auto st = mirror::atomic_write(note_, data); !st) {
        spdlog::warn("could not note what the build folder holds: {}", st.error().chain_text());
        still = {};
        unnoted();
        return;
    }
    if (!staged_) return;
    UniqueFd note(::open(note_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!note) {
        // Without a record the next open could take a staged file for the job's: no note.
        spdlog::warn("could not keep the note of what the build folder holds open: {}", errno_text(errno));
        (void)::unlink(note_.c_str());
        still = {};
        unnoted();
        return;
    }
    staged_->record_into(std::move(note), data.size());
}

HeldNote::~HeldNote() {
    if (staged_) {
        const auto still = staged_->hold_still();
        staged_->end_record();
    }
    if (!note_.empty()) (void)::unlink(note_.c_str());
}

bool HeldNote::bring_back(const fs::path& build, const fs::path& mirror_dir, const std::vector<fs::path>& keep) {
    const fs::path real_build = real_or_as_is(build);
    const fs::path note = held_note_of(real_build);
    {
        // Only a file is a note: a document's folder or link there goes.
        std::error_code ec;
        const auto type = fs::symlink_status(note, ec).type();
        if (type == fs::file_type::not_found) return false;
        if (type != fs::file_type::regular) {
            spdlog::warn("{} is no note of what the build folder held: removed", text::quoted(note));
            remove_stale_entry(note);
            return false;
        }
    }
    UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    std::string data;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kHeldReadMax) {
        data.resize(static_cast<std::size_t>(st.st_size));
        if (::pread(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) data.clear();
    }
    fd.reset();
    std::uint64_t entries = 0;
    if (data.size() >= kHeldHead) std::memcpy(&entries, data.data() + kHeldMagic.size(), sizeof entries);
    const bool ours =
        data.starts_with(kHeldMagic) && data.size() >= kHeldHead && entries <= (data.size() - kHeldHead) / kHeldEntry;
    if (!ours && data.starts_with("vornd held "))
        spdlog::warn(
            "the note {} of what the build folder held is an earlier daemon's: removed, what its job "
            "wrote is left",
            text::quoted(note));
    else if (!ours)
        spdlog::warn("the note {} of what the build folder held is not one: removed", text::quoted(note));
    std::vector<Noted> held;
    ProjectFiles project;
    for (std::size_t i = 0; ours && i < entries; ++i) {
        std::uint64_t f[4];
        std::memcpy(f, data.data() + kHeldHead + i * kHeldEntry, kHeldEntry);
        held.push_back({static_cast<dev_t>(f[0]), static_cast<ino_t>(f[1]), static_cast<std::size_t>(f[2]), f[3]});
        project.noted.emplace_back(static_cast<std::size_t>(f[2]), f[3]);
    }
    // What was staged: whole keys only, the part of one a kill cut is of a file that never landed.
    for (std::size_t at = kHeldHead + entries * kHeldEntry; ours && at + kHeldStaged <= data.size();
         at += kHeldStaged) {
        std::uint64_t key = 0;
        std::memcpy(&key, data.data() + at, sizeof key);
        project.staged.push_back(static_cast<std::size_t>(key));
    }
    std::sort(held.begin(), held.end());
    std::sort(project.noted.begin(), project.noted.end());
    std::sort(project.staged.begin(), project.staged.end());
    if (ours) {
        // The build folder is brought back whole; the rest of the mirror only where the job
        // grew or wrote over a file the note has and the host did not stage since.
        WriteBase base;
        // Told where the build folder is, the walk takes the project's name of a file linked
        // into it for the project's own, cut back rather than removed.
        base.build = real_build;
        base.named = {real_build};
        const fs::path m = mirror_dir.empty() ? fs::path() : real_or_as_is(mirror_dir);
        if (!m.empty()) base.named.push_back(m);
        for (const auto& d : base.named) {
            struct stat b {};
            const bool inside = d == real_build && !m.empty() && below(d, m);
            if (!inside && ::stat(d.c_str(), &b) == 0) base.roots.push_back({d, b.st_dev, {}});
        }
        std::vector<fs::path> kept;
        for (const auto& k : keep) kept.push_back(real_or_as_is(k.parent_path()) / k.filename());
        const auto written = take_back_walk(base, &held, {}, kept, &real_build, &project);
        spdlog::info(
            "the build folder is brought back to what it held as a job the daemon did not finish began: "
            "{} entries removed{}",
            written.made, written.most.empty() ? "" : ", the most grown was " + text::quoted(written.most));
    }
    (void)::unlink(note.c_str());
    return ours;
}

namespace {

std::string stopped_text(const std::string& tool) {
    return " in one compile: the compile stopped there, in " + tool + ", and what the compile wrote is removed";
}
std::string went_to(const Written& written) { return " (the most went to " + text::quoted(written.most) + ")"; }
std::string made_files(const Written& written) { return " (it made " + std::to_string(written.made) + " files)"; }

// Whether what the run's programs held with no name left took more than any file, or the
// entries of the files the run made: such a file has no name to give.
bool most_went_nameless(const Written& written) {
    return written.nameless >= std::max(written.most_grew, written.made * kEntryRoom);
}

// The folder the writing went to, as the user knows it: the build folder, but for a file
// with no name left, which took the most, in a run's temporary folder.
std::string place_of(const Written& written) {
    return written.nameless_in_tmp && most_went_nameless(written) ? "temporary folder" : "build folder";
}

}  // namespace

std::string over_bound_message(std::uint64_t bound, const std::string& tool, const Written& written) {
    std::string m =
        "the document wrote more than " + text::size_text(bound) + " to its " + place_of(written) + stopped_text(tool);
    // Where a good part of the bound went: to one file, or to the entries of many. A file
    // the programs held with no name left has none to give.
    if (most_went_nameless(written)) return m;
    if (written.most_grew >= bound / 4)
        m += went_to(written);
    else if (written.made * kEntryRoom >= bound / 4)
        m += made_files(written);
    return m;
}

std::string filled_volume_message(const std::string& tool, const Written& written) {
    std::string m =
        "the document wrote until the volume of its " + place_of(written) + " ran out of room" + stopped_text(tool);
    // Where the room went: to one file, or to the entries of many; none for a file with no
    // name left.
    const std::uint64_t made_room = written.made * kEntryRoom;
    if (most_went_nameless(written)) return m;
    if (written.most_grew != 0 && written.most_grew >= made_room)
        m += went_to(written);
    else if (written.made != 0)
        m += made_files(written);
    return m;
}

namespace detail {

void set_fds_look_hook(FdsLookHook hook) { fds_look_hook = std::move(hook); }

}  // namespace detail

}  // namespace vornd::auth
