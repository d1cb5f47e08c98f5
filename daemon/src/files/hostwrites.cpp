#include "hostwrites.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "treewalk.h"

namespace vornd::mirror {

std::size_t HostWrites::name_key(std::string_view name) { return std::hash<std::string_view>{}(name); }

void HostWrites::note(int dir, std::string_view name, int fd, bool whole) {
    struct stat st {
    }, in{};
    if (::fstat(fd, &st) != 0 || ::fstat(dir, &in) != 0) return;
    std::lock_guard lock(mutex_);
    noted_.push_back({st.st_dev, st.st_ino, in.st_ino, name_key(name), whole});
}

std::vector<HostWrites::Entry> HostWrites::entries() const {
    std::vector<Entry> out;
    {
        std::lock_guard lock(mutex_);
        out = noted_;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key() == b.key(); }),
              out.end());
    return out;
}

void HostWrites::forget() {
    std::lock_guard lock(mutex_);
    noted_.clear();
}

void HostWrites::begin_record() { record_ = Record{true, {}, UniqueFd(), 0}; }

std::vector<std::uint64_t> HostWrites::recorded() { return std::exchange(record_.taken, {}); }

void HostWrites::record_into(UniqueFd note, std::uint64_t at) {
    record_.note = std::move(note);
    record_.at = at;
}

void HostWrites::end_record() { record_ = Record{}; }

namespace {

// The name the folder `st` has in the folder `parent` (open at `parent_fd`): its entry of
// that inode, or of any inode when the folder is the root of a volume mounted there (whose
// entry is the folder below the volume).
std::optional<std::string> name_in(int parent_fd, const struct stat& parent, const struct stat& st) {
    UniqueFd listing(::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return std::nullopt;
    (void)listing.release();
    const bool mounted = parent.st_dev != st.st_dev;
    std::optional<std::string> found;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || (!mounted && e->d_ino != st.st_ino)) continue;
        struct stat at {};
        if (::fstatat(parent_fd, e->d_name, &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == st.st_dev &&
            at.st_ino == st.st_ino) {
            found = std::string(name);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The key (treewalk::path_key) of the real path of the folder open at `dir`, as the note's
// walk reaches it: the descriptor's own path, which no link on the way it was opened by can
// change now. The system tells it up to PATH_MAX bytes; a longer one is read as the names
// of the folders above, climbing through ".." to one whose path it tells.
Result<std::size_t> folder_key(int dir) {
    std::vector<std::string> names;  // innermost first
    UniqueFd up;
    for (int at = dir;;) {
        std::array<char, PATH_MAX> buf{};
        const std::string self = "/proc/self/fd/" + std::to_string(at);
        const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
        if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
            std::size_t key =
                treewalk::path_key(std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n))));
            for (auto name = names.rbegin(); name != names.rend(); ++name) key = treewalk::path_key(key, *name);
            return key;
        }
        if (n == 0 || (n < 0 && errno != ENAMETOOLONG)) return Error::os(n < 0 ? errno : EIO);
        struct stat st {
        }, parent{};
        UniqueFd above(::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above || ::fstat(at, &st) != 0 || ::fstat(above.get(), &parent) != 0) return Error::os(errno);
        auto name = name_in(above.get(), parent, st);
        // Moved out of the folder above meanwhile.
        if (!name) return Error::os(ENOENT);
        names.push_back(std::move(*name));
        up = std::move(above);
        at = up.get();
    }
}

}  // namespace

Status HostWrites::staging(int dir, std::string_view name) {
    if (!record_.on) return {};
    auto folder = folder_key(dir);
    if (!folder) return std::move(folder).error().context("recording the staged file beside the job's note");
    const std::uint64_t key = treewalk::path_key(*folder, name);
    if (!record_.note) {
        record_.taken.push_back(key);
        return {};
    }
    // Written before the file lands, and not flushed: a killed daemon's writes stay in the
    // page cache for the next open to read, in the order they were made. A power cut is
    // another matter, which no flush here would cover: the staged files themselves are
    // never flushed.
    const auto* bytes = reinterpret_cast<const char*>(&key);
    for (std::size_t done = 0; done < sizeof key;) {
        const ssize_t w =
            ::pwrite(record_.note.get(), bytes + done, sizeof key - done, static_cast<off_t>(record_.at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Error::os(w < 0 ? errno : EIO).context("recording the staged file beside the job's note");
        done += static_cast<std::size_t>(w);
    }
    record_.at += sizeof key;
    return {};
}

const HostWrites::Entry* find_noted(const std::vector<HostWrites::Entry>& entries, const struct stat& st,
                                    const struct stat& folder, std::string_view name) {
    const HostWrites::Entry key{st.st_dev, st.st_ino, folder.st_ino, HostWrites::name_key(name)};
    const auto at = std::lower_bound(entries.begin(), entries.end(), key);
    return at != entries.end() && at->key() == key.key() ? &*at : nullptr;
}

}  // namespace vornd::mirror
