#include "small_volume.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace qvtest {

namespace {

// Writes into `path` in pieces of `chunk` bytes until the volume has no room left; the
// bytes written.
std::uint64_t fill_until_full(const std::filesystem::path& path, std::size_t chunk) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::string bytes(chunk, 'x');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return total;
}

}  // namespace

SmallVolume::SmallVolume() : home_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {}

SmallVolume::~SmallVolume() {
    unmount();
    if (home_ >= 0) ::close(home_);
}

std::string SmallVolume::mount_at(const std::filesystem::path& dir, const std::string& options) {
    if (home_ < 0) return std::string("/proc/self/ns/mnt: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    entered_ = true;
    // Private, so the mount never reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    dir_ = dir;
    ns_ = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/ns/mnt";
    return "";
}

void SmallVolume::unmount() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
    ns_.clear();
    if (entered_ && home_ >= 0) ::setns(home_, CLONE_NEWNS);
    entered_ = false;
}

bool fill_but(const std::filesystem::path& dir, std::uint64_t room) {
    const std::filesystem::path keep = dir / "room";
    if (room > 0) {
        const int fd = ::open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string bytes(room, 'r');
        const bool kept = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!kept) return false;
    }
    const bool filled = fill_until_full(dir / "filler", 1 << 16) > 0;
    fill_until_full(dir / "filler-tail", 512);
    std::error_code ec;
    std::filesystem::remove(keep, ec);
    return filled;
}

}  // namespace qvtest
