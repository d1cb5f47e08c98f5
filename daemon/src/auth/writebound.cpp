#include "writebound.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "boundedlog.h"
#include "fd.h"
#include "pathx.h"
#include "text.h"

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

std::size_t path_key(const std::string& p) { return std::hash<std::string>{}(p); }

std::uint64_t bytes_of(const struct stat& st) { return static_cast<std::uint64_t>(st.st_blocks) * 512; }
std::uint64_t room_of(const struct stat& st) { return std::max(bytes_of(st), kEntryRoom); }

// Whether staging made the entry (`hosts` sorted).
bool hosts_made(const std::vector<mirror::HostWrites::Entry>& hosts, const struct stat& st) {
    return !hosts.empty() &&
           std::binary_search(hosts.begin(), hosts.end(), mirror::HostWrites::Entry{st.st_dev, st.st_ino});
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

// What the daemon's user may still write on the volume of `dir`, `dev`: the super-user
// may write into the blocks a file system keeps back for it (as roomwatch.h counts).
WriteBase::Volume free_on(dev_t dev, const fs::path& dir) {
    WriteBase::Volume v{dev, dir, 0, 0};
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return v;
    const bool root = ::geteuid() == 0;
    v.free_bytes = static_cast<std::uint64_t>(root ? s.f_bfree : s.f_bavail) * (s.f_frsize ? s.f_frsize : s.f_bsize);
    v.free_entries = s.f_files == 0 ? 0 : static_cast<std::uint64_t>(root ? s.f_ffree : s.f_favail);
    return v;
}

// One entry of a walk, reached through the open folder it is in.
struct Place {
    int dir;                  // the folder it is in
    const char* name;         // its name there
    const std::string& path;  // the whole path, from the walk's root
    const struct stat& st;    // its own status
};

// The deepest a walk goes: one descriptor stays open for every folder on the way down.
constexpr std::size_t kDeepest = 256;

// Calls visit(place) for every entry below `root` and, for a folder, leave(place) once its
// entries were visited. Each is reached through its folder's descriptor, so that an entry
// costs the same however deep it lies (a path from the root costs a look-up for every
// folder in it, which a loop over nested names makes dear). Links are not followed into;
// an entry that goes while the walk passes is passed over, and so is a folder that cannot
// be opened or lies kDeepest folders down, which no document's folders do.
template <class Visit, class Leave>
void walk_below(const fs::path& root, Visit&& visit, Leave&& leave) {
    struct Frame {
        DIR* d;
        std::string name;
        struct stat st;
        std::size_t path_len;
    };
    std::string path = root.native();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    DIR* top_dir = ::fdopendir(top);
    if (!top_dir) {
        ::close(top);
        return;
    }
    std::vector<Frame> stack;
    stack.push_back({top_dir, "", {}, path.size()});
    while (!stack.empty()) {
        const dirent* e = ::readdir(stack.back().d);
        if (!e) {
            Frame done = std::move(stack.back());
            stack.pop_back();
            ::closedir(done.d);
            path.resize(done.path_len);
            if (!stack.empty()) leave(Place{::dirfd(stack.back().d), done.name.c_str(), path, done.st});
            continue;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const int dir = ::dirfd(stack.back().d);
        path.resize(stack.back().path_len);
        path += '/';
        path += name;
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(Place{dir, e->d_name, path, st});
        if (!S_ISDIR(st.st_mode) || stack.size() >= kDeepest) continue;
        const int fd = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* sub = ::fdopendir(fd);
        if (!sub) {
            ::close(fd);
            continue;
        }
        stack.push_back({sub, std::string(name), st, path.size()});
    }
}

// Calls fn(place) for every entry below `dir`, as walk_below.
template <class Fn>
void each_below(const fs::path& dir, Fn&& fn) {
    walk_below(dir, std::forward<Fn>(fn), [](const Place&) {});
}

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

// Keeps a long log's head and tail and the line that says how much went between them, as
// the preview shows a long log; a log that fits is left whole. Written over the log's
// own start, so that no room is needed.
void cut_log(const fs::path& log) {
    UniqueFd fd(::open(log.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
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
            spdlog::warn("could not cut the log {}: {}", text::quoted(pathx::slash(log)), errno_text(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(fd.get(), static_cast<off_t>(shown.size()));
}

// Cuts a file the run grew back to the size it had before.
void cut_back(const fs::path& file, std::uint64_t size) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        spdlog::warn("could not cut {} back to {} bytes: {}", text::quoted(pathx::slash(file)), size,
                     errno_text(errno));
}

}  // namespace

std::uint64_t held_in(const fs::path& dir) {
    std::uint64_t held = 0;
    each_below(dir, [&](const Place& e) { held += room_of(e.st); });
    return held;
}

WriteBase WriteBase::take(const std::vector<fs::path>& dirs, std::uint64_t bound,
                          const std::shared_ptr<mirror::HostWrites>& host) {
    WriteBase base;
    base.bound = bound;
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
        base.roots.push_back({d, st.st_dev, {}});
        if (std::none_of(base.volumes.begin(), base.volumes.end(), [&](const Volume& v) { return v.dev == st.st_dev; }))
            base.volumes.push_back(free_on(st.st_dev, d));
    }
    const auto held = base.walk();
    for (std::size_t i = 0; i < held.size(); ++i) base.roots[i].held = held[i];
    return base;
}

namespace {

// What each root of `base` holds now, passing over what the host made; `also(place)` is
// called for every entry on the way, the host's too.
template <class Fn>
std::vector<Held> held_by_root(const WriteBase& base, Fn&& also) {
    const auto hosts = base.host ? base.host->entries() : std::vector<mirror::HostWrites::Entry>{};
    std::vector<Held> out;
    for (const auto& r : base.roots) {
        Held h;
        each_below(r.dir, [&](const Place& e) {
            also(e);
            if (hosts_made(hosts, e.st)) return;
            h.room += room_of(e.st);
            h.bytes += bytes_of(e.st);
            ++h.entries;
        });
        out.push_back(h);
    }
    return out;
}

}  // namespace

std::vector<Held> WriteBase::walk() const {
    return held_by_root(*this, [](const Place&) {});
}

std::uint64_t WriteBase::grown(const std::vector<Held>& now) const {
    std::uint64_t grown = 0;
    for (std::size_t i = 0; i < roots.size() && i < now.size(); ++i)
        if (now[i].room > roots[i].held.room) grown += now[i].room - roots[i].held.room;
    return grown;
}

WriteWatch::WriteWatch(const WriteBase& base) : base_(base) {
    // The volumes' use before the walk: what is written while it walks counts at the next.
    for (const auto& v : base_.volumes) volumes_.push_back({v.dir, volume_use(v.dir).value_or(0)});
    // One walk notes the entries and counts what the folders hold.
    auto now = held_by_root(base_, [&](const Place& e) {
        entries_.push_back({e.st.st_ino, path_key(e.path), static_cast<std::uint64_t>(e.st.st_size)});
    });
    std::sort(entries_.begin(), entries_.end());
    walked(std::move(now));
}

bool WriteWatch::walked(std::vector<Held> now) {
    polls_ = 0;
    now_ = std::move(now);
    grown_ = base_.grown(now_);
    over_ = base_.bound != 0 && grown_ > base_.bound;
    return over_;
}

bool WriteWatch::look() {
    if (base_.bound == 0 || over_) return over_;
    std::uint64_t risen = 0;
    for (const auto& v : volumes_)
        if (const auto use = volume_use(v.dir); use && *use > v.at_walk) risen += *use - v.at_walk;
    const std::uint64_t left = base_.bound > grown_ ? base_.bound - grown_ : 0;
    if (++polls_ < kWalkEvery && risen < std::max({left, base_.bound / 64, std::uint64_t{1}})) return false;
    // The volumes' use before the walk: what is written while it walks counts at the next.
    for (auto& v : volumes_) v.at_walk = volume_use(v.dir).value_or(v.at_walk);
    return walked(base_.walk());
}

bool WriteWatch::look_at_end() {
    if (over_) return over_;
    return walked(base_.walk());
}

bool WriteWatch::took_the_room() const {
    for (const auto& v : base_.volumes) {
        std::uint64_t bytes = 0, entries = 0;
        for (std::size_t i = 0; i < base_.roots.size() && i < now_.size(); ++i) {
            const Held& was = base_.roots[i].held;
            if (base_.roots[i].dev != v.dev) continue;
            if (now_[i].bytes > was.bytes) bytes += now_[i].bytes - was.bytes;
            if (now_[i].entries > was.entries) entries += now_[i].entries - was.entries;
        }
        if ((2 * bytes >= v.free_bytes && bytes >= kTookAtLeast) ||
            (2 * entries >= v.free_entries && entries * kEntryRoom >= kTookAtLeast))
            return true;
    }
    return false;
}

WriteWatch::Written WriteWatch::take_back(const std::vector<fs::path>& logs) const {
    Written w;
    const auto hosts = base_.host ? base_.host->entries() : std::vector<mirror::HostWrites::Entry>{};
    // The entry as the run began, when one with its inode and path was there; else the run
    // made it.
    auto recorded = [&](const Place& e) -> std::optional<Entry> {
        const Entry key{e.st.st_ino, path_key(e.path), 0};
        const auto at = std::lower_bound(entries_.begin(), entries_.end(), key);
        if (at == entries_.end() || at->ino != key.ino || at->path != key.path) return std::nullopt;
        return *at;
    };
    auto visit = [&](const Place& e) {
        const auto was = recorded(e);
        if (!was && hosts_made(hosts, e.st)) return;
        if (S_ISDIR(e.st.st_mode)) {
            w.made += was ? 0 : 1;  // removed as the walk leaves it, with what it holds
            return;
        }
        const std::uint64_t before = was ? was->size : 0;
        const auto size = S_ISREG(e.st.st_mode) ? static_cast<std::uint64_t>(e.st.st_size) : 0;
        if (was && (!S_ISREG(e.st.st_mode) || size <= before)) return;
        w.made += was ? 0 : 1;
        const fs::path p(e.path);
        if (size - before > w.most_grew) {
            w.most_grew = size - before;
            w.most = pathx::slash(p.lexically_relative(named_from(base_.named, p)));
        }
        if (S_ISREG(e.st.st_mode) && std::find(logs.begin(), logs.end(), p) != logs.end())
            cut_log(p);
        else if (!was)
            (void)::unlinkat(e.dir, e.name, 0);
        else
            cut_back(p, before);
    };
    auto leave = [&](const Place& e) {
        if (recorded(e) || hosts_made(hosts, e.st)) return;
        // A folder staging put something in meanwhile stays, with that.
        if (::unlinkat(e.dir, e.name, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != ENOENT)
            spdlog::warn("could not remove the folder {} a stopped run made: {}", text::quoted(e.path),
                         errno_text(errno));
    };
    for (const auto& r : base_.roots) walk_below(r.dir, visit, leave);
    return w;
}

namespace {

std::string stopped_text(const std::string& tool) {
    return " in one compile: the compile stopped there, in " + tool + ", and what that run wrote is removed";
}
std::string went_to(const WriteWatch::Written& written) {
    return " (the most went to " + text::quoted(written.most) + ")";
}
std::string made_files(const WriteWatch::Written& written) {
    return " (it made " + std::to_string(written.made) + " files)";
}

}  // namespace

std::string over_bound_message(std::uint64_t bound, const std::string& tool, const WriteWatch::Written& written) {
    std::string m =
        "the document wrote more than " + text::size_text(bound) + " to its build folder" + stopped_text(tool);
    // Where a good part of the bound went: to one file, or to the entries of many.
    if (written.most_grew >= bound / 4)
        m += went_to(written);
    else if (written.made * kEntryRoom >= bound / 4)
        m += made_files(written);
    return m;
}

std::string filled_volume_message(const std::string& tool, const WriteWatch::Written& written) {
    std::string m = "the document wrote until the volume of its build folder ran out of room" + stopped_text(tool);
    // Where the room went: to one file, or to the entries of many.
    if (written.most_grew != 0 && written.most_grew >= written.made * kEntryRoom)
        m += went_to(written);
    else if (written.made != 0)
        m += made_files(written);
    return m;
}

std::uint64_t WriteWatch::held_now(std::uint64_t rise) {
    std::uint64_t risen = 0;
    for (const auto& v : volumes_)
        if (const auto use = volume_use(v.dir); use && *use > v.at_walk) risen += *use - v.at_walk;
    if (risen >= rise) {
        // The volumes' use before the walk: what is written while it walks counts at the next.
        for (auto& v : volumes_) v.at_walk = volume_use(v.dir).value_or(v.at_walk);
        walked(base_.walk());
    }
    std::uint64_t held = 0;
    for (const Held& h : now_) held += h.room;
    return held;
}

}  // namespace vornd::auth
