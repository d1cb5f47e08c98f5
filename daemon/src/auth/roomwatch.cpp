#include "roomwatch.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

namespace vornd::auth {

bool short_of_room(const std::filesystem::path& dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return false;
    // The super-user may write into the blocks a file system keeps back for it.
    const std::uint64_t blocks = ::geteuid() == 0 ? s.f_bfree : s.f_bavail;
    const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    if (unit != 0 && blocks < (RoomWatch::kLowRoom + unit - 1) / unit) return true;  // blocks * unit < kLowRoom
    // A file system without a count of file entries reports none in all.
    return s.f_files != 0 && (::geteuid() == 0 ? s.f_ffree : s.f_favail) < RoomWatch::kLowEntries;
}

RoomWatch::RoomWatch(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {}

bool RoomWatch::look() {
    if (short_) return true;
    for (const auto& d : dirs_)
        if (short_of_room(d)) short_ = true;
    return short_;
}

}  // namespace vornd::auth
