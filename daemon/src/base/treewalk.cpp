#include "treewalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace vornd::treewalk {

std::size_t path_key(std::size_t folder, std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return folder ^ (h + 0x9e3779b97f4a7c15ULL + (folder << 6) + (folder >> 2));
}

std::size_t path_key(const std::filesystem::path& p) {
    std::size_t key = 0;
    for (const auto& part : p.lexically_normal())
        if (part != "/" && !part.empty()) key = path_key(key, part.native());
    return key;
}

namespace detail {

// Read through `fd` itself: the walk opened it for this alone, so its offset is its own (a
// stream of its own would cost four calls more a folder, which a loop over nested folders
// makes the walk's whole cost).
bool names_in(int fd, std::vector<std::string>& names, std::vector<char>& buf) {
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
}

UniqueFd open_above(int from, std::size_t ups, const struct stat& was) {
    // A path of ".." parts at most this many long, within any system's path length.
    constexpr std::size_t kUpsAtOnce = 512;
    UniqueFd at;
    for (int dir = from; ups != 0;) {
        const std::size_t now = std::min(ups, kUpsAtOnce);
        std::string up;
        for (std::size_t i = 0; i < now; ++i) up += i == 0 ? ".." : "/..";
        at.reset(::openat(dir, up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!at) return at;
        dir = at.get();
        ups -= now;
    }
    struct stat st {};
    if (::fstat(at.get(), &st) != 0 || st.st_dev != was.st_dev || st.st_ino != was.st_ino) at.reset();
    return at;
}

UniqueFd open_root(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace detail

}  // namespace vornd::treewalk
