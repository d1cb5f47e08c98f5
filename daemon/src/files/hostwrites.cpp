#include "hostwrites.h"

#include <sys/stat.h>

#include <algorithm>

namespace vornd::mirror {

void HostWrites::note(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mutex_);
    noted_.emplace_back(st.st_dev, st.st_ino);
}

std::vector<HostWrites::Entry> HostWrites::entries() const {
    std::vector<Entry> out;
    {
        std::lock_guard lock(mutex_);
        out = noted_;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void HostWrites::forget() {
    std::lock_guard lock(mutex_);
    noted_.clear();
}

}  // namespace vornd::mirror
