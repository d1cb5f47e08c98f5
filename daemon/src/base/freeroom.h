// What this process may still write on a volume: the one count of free room that the
// room watch (roomwatch.h) and the write bound (writebound.h) judge a full volume by.
//
// A file system keeps blocks back. ext4 keeps two kinds: the blocks reserved for the
// super-user (5% by default; statvfs's f_bfree counts them, f_bavail does not) and the
// clusters it keeps from everyone, the super-user too, for its own needs as a volume
// fills (reserved_clusters, 2% of the volume and 4,096 clusters at the most), which
// f_bfree counts as free all the same. A process of another user may write f_bavail. The
// super-user may write f_bfree less those clusters: as f_bfree alone counts it, an ext4
// volume its writer filled still shows megabytes free, and never looks full. The count of
// those clusters is read where ext4 tells it, in the folder of the volume's block device
// under /sys/fs/ext4; where that cannot be read (no block device of its own, as an
// overlayfs or a btrfs volume has, or no /sys), the super-user is counted f_bavail, the
// least it may write.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vornd::sys {

struct FreeRoom {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> entries;  // file entries; nothing on a file system without a count of them
};

// What this process (the super-user, when `root`) may write, from the counts statvfs gave
// of a volume and the clusters its file system keeps from everyone there (`kept_clusters`,
// counted as blocks of f_frsize, as they are but on a volume made with bigalloc, whose
// larger clusters this undercounts; nothing when unknown).
FreeRoom free_room_of(const struct statvfs& s, bool root, std::optional<std::uint64_t> kept_clusters);

// The clusters ext4 keeps from everyone on the volume of the block device `dev`, as the
// file `reserved_clusters` in its folder below `sys`/fs/ext4 says; the folder is named
// after the device (`sys`/dev/block/<major>:<minor> leads to it: "loop7", "sda1", "dm-0").
// Nothing when `dev` is no block device, or the volume is not ext4's, or it cannot be read.
std::optional<std::uint64_t> ext4_kept_clusters(dev_t dev, const std::filesystem::path& sys = "/sys");

// The volume of a folder, as free_room counts it, with the clusters ext4 keeps there read
// once: for looks at every poll, which a read below /sys would cost many times the statvfs
// each needs (some 100 us against 10 on a loaded machine).
class RoomOf {
public:
    explicit RoomOf(std::filesystem::path dir);
    // What this process may still write there now; nothing when the volume cannot be asked.
    std::optional<FreeRoom> now() const;

private:
    std::filesystem::path dir_;
    bool root_;
    std::optional<std::uint64_t> kept_;
};

// What this process may still write on the volume of `dir` (as free_room_of counts it);
// nothing when the volume cannot be asked.
std::optional<FreeRoom> free_room(const std::filesystem::path& dir);

}  // namespace vornd::sys
