#include "hostwrites.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <tuple>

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

const HostWrites::Entry* find_noted(const std::vector<HostWrites::Entry>& entries, const struct stat& st,
                                    const struct stat& folder, std::string_view name) {
    const HostWrites::Entry key{st.st_dev, st.st_ino, folder.st_ino, HostWrites::name_key(name)};
    const auto at = std::lower_bound(entries.begin(), entries.end(), key);
    return at != entries.end() && at->key() == key.key() ? &*at : nullptr;
}

}  // namespace vornd::mirror
