/*
 * Moves the calling thread into a mount namespace of its own with a tmpfs in it, and later back to
 * the namespace saved at construction, so one thread must make all the calls.
 */
#include "small_volume.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {

SmallVolume::SmallVolume() : home_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {}

SmallVolume::~SmallVolume() {
    unmount();
    if (home_ >= 0) ::close(home_);
}

std::string SmallVolume::mount_at(const std::filesystem::path& dir, const char* size) {
    if (home_ < 0) return std::string("/proc/self/ns/mnt: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Set before the mounts are tried, so unmount() returns the thread home even when one fails.
    entered_ = true;
    // Private, so the mount never reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    dir_ = dir;
    return "";
}

void SmallVolume::unmount() {
    // Comes before setns, while the tmpfs is still in view; dir_ stays empty after a failed mount.
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
    if (entered_ && home_ >= 0) ::setns(home_, CLONE_NEWNS);
    entered_ = false;
}

}  // namespace e2e
