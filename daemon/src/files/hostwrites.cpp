#include "hostwrites.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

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

Status HostWrites::staging(int dir, std::string_view name) {
    if (!record_.on) return {};
    // The folder's real path, as the note's walk reaches it: the descriptor's own, which no
    // link on the way it was opened by can change now.
    std::array<char, 4096> buf{};
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return Error::os(n < 0 ? errno : ENAMETOOLONG).context("recording the staged file beside the job's note");
    const std::filesystem::path folder(std::string(buf.data(), static_cast<std::size_t>(n)));
    const std::uint64_t key = treewalk::path_key(treewalk::path_key(folder), name);
    if (!record_.note) {
        record_.taken.push_back(key);
        return {};
    }
    const auto* bytes = reinterpret_cast<const char*>(&key);
    for (std::size_t done = 0; done < sizeof key;) {
        const ssize_t w =
            ::pwrite(record_.note.get(), bytes + done, sizeof key - done, static_cast<off_t>(record_.at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Error::os(w < 0 ? errno : EIO).context("recording the staged file beside the job's note");
        done += static_cast<std::size_t>(w);
    }
    if (::fdatasync(record_.note.get()) != 0)
        return Error::os(errno).context("recording the staged file beside the job's note");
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
