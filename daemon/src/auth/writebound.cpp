#include "writebound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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

std::size_t path_key(const fs::path& p) { return std::hash<std::string>{}(p.native()); }

std::uint64_t room_of(const struct stat& st) {
    return std::max(static_cast<std::uint64_t>(st.st_blocks) * 512, kEntryRoom);
}

// Calls fn(path, status) for every entry below `dir`, with its own status (links are not
// followed into). An entry that goes while the walk passes is passed over; a folder that
// cannot be listed ends the walk.
template <class Fn>
void each_below(const fs::path& dir, Fn&& fn) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) fn(it->path(), st);
    }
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
    each_below(dir, [&](const fs::path&, const struct stat& st) { held += room_of(st); });
    return held;
}

WriteBase WriteBase::take(const std::vector<fs::path>& dirs, std::uint64_t bound) {
    WriteBase base;
    base.bound = bound;
    for (const auto& d : dirs) base.folders.emplace_back(d, held_in(d));
    return base;
}

std::uint64_t WriteBase::grown() const {
    std::uint64_t grown = 0;
    for (const auto& [dir, held] : folders) {
        const std::uint64_t now = held_in(dir);
        if (now > held) grown += now - held;
    }
    return grown;
}

WriteWatch::WriteWatch(const WriteBase& base, fs::path build) : base_(base), build_(std::move(build)) {
    if (base_.bound == 0) return;
    std::vector<dev_t> devices;
    for (const auto& [dir, held] : base_.folders) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || std::find(devices.begin(), devices.end(), st.st_dev) != devices.end())
            continue;
        devices.push_back(st.st_dev);
        volumes_.push_back({dir, 0});
    }
    each_below(build_, [&](const fs::path& p, const struct stat& st) {
        if (S_ISREG(st.st_mode)) files_.push_back({st.st_ino, path_key(p), static_cast<std::uint64_t>(st.st_size)});
    });
    std::sort(files_.begin(), files_.end());
    walk();
}

bool WriteWatch::walk() {
    polls_ = 0;
    // The volumes' use before the walk: what is written while it walks counts at the next.
    for (auto& v : volumes_) v.at_walk = volume_use(v.dir).value_or(v.at_walk);
    grown_ = base_.grown();
    over_ = grown_ > base_.bound;
    return over_;
}

bool WriteWatch::look() {
    if (base_.bound == 0 || over_) return over_;
    std::uint64_t risen = 0;
    for (const auto& v : volumes_)
        if (const auto use = volume_use(v.dir); use && *use > v.at_walk) risen += *use - v.at_walk;
    const std::uint64_t left = base_.bound > grown_ ? base_.bound - grown_ : 0;
    if (++polls_ < kWalkEvery && risen < std::max({left, base_.bound / 64, std::uint64_t{1}})) return false;
    return walk();
}

bool WriteWatch::look_at_end() {
    if (base_.bound == 0 || over_) return over_;
    return walk();
}

WriteWatch::Written WriteWatch::take_back(const std::vector<fs::path>& logs) const {
    Written w;
    each_below(build_, [&](const fs::path& p, const struct stat& st) {
        if (!S_ISREG(st.st_mode)) return;
        const File key{st.st_ino, path_key(p), 0};
        const auto at = std::lower_bound(files_.begin(), files_.end(), key);
        const bool made = at == files_.end() || at->ino != key.ino || at->path != key.path;
        const std::uint64_t before = made ? 0 : at->size;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (!made && size <= before) return;
        w.made += made ? 1 : 0;
        if (size - before > w.most_grew) {
            w.most_grew = size - before;
            w.most = pathx::slash(p.lexically_relative(build_));
        }
        if (std::find(logs.begin(), logs.end(), p) != logs.end())
            cut_log(p);
        else if (made)
            (void)::unlink(p.c_str());
        else
            cut_back(p, before);
    });
    return w;
}

std::string over_bound_message(std::uint64_t bound, const std::string& tool, const WriteWatch::Written& written) {
    std::string m = "the document wrote more than " + text::size_text(bound) +
                    " to its build folder in one compile: the compile stopped there, in " + tool +
                    ", and what that run wrote is removed";
    // Where a good part of the bound went: to one file, or to the entries of many.
    if (written.most_grew >= bound / 4)
        m += " (the most went to " + text::quoted(written.most) + ")";
    else if (written.made * kEntryRoom >= bound / 4)
        m += " (it made " + std::to_string(written.made) + " files)";
    return m;
}

}  // namespace vornd::auth
