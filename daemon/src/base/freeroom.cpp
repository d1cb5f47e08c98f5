#include "freeroom.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "sys.h"

namespace vornd::sys {

namespace fs = std::filesystem;

FreeRoom free_room_of(const struct statvfs& s, bool root, std::optional<std::uint64_t> kept_clusters) {
    const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    std::uint64_t blocks = s.f_bavail;
    if (root && kept_clusters) blocks = s.f_bfree > *kept_clusters ? s.f_bfree - *kept_clusters : 0;
    FreeRoom room{blocks * unit, std::nullopt};
    if (s.f_files != 0) room.entries = root ? s.f_ffree : s.f_favail;
    return room;
}

std::optional<std::uint64_t> ext4_kept_clusters(dev_t dev, const fs::path& sys) {
    std::error_code ec;
    const fs::path device =
        fs::read_symlink(sys / "dev" / "block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))), ec);
    if (ec || device.filename().empty()) return std::nullopt;
    const auto text = read_file(sys / "fs" / "ext4" / device.filename() / "reserved_clusters");
    if (!text) return std::nullopt;
    std::uint64_t clusters = 0;
    const char* end = text->data() + text->size();
    const auto [at, err] = std::from_chars(text->data(), end, clusters);
    if (err != std::errc() || at == text->data() || (at != end && *at != '\n')) return std::nullopt;
    return clusters;
}

RoomOf::RoomOf(fs::path dir) : dir_(std::move(dir)), root_(::geteuid() == 0) {
    if (struct stat st{}; root_ && ::stat(dir_.c_str(), &st) == 0) kept_ = ext4_kept_clusters(st.st_dev);
}

std::optional<FreeRoom> RoomOf::now() const {
    struct statvfs s {};
    if (::statvfs(dir_.c_str(), &s) != 0) return std::nullopt;
    return free_room_of(s, root_, kept_);
}

std::optional<FreeRoom> free_room(const fs::path& dir) { return RoomOf(dir).now(); }

}  // namespace vornd::sys
