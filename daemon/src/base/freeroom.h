// What this process may still write on a volume: the one count of free room that the
// room watch (roomwatch.h) and the write bound (writebound.h) judge a full volume by.
//
// A file system keeps blocks back. ext4 keeps two kinds: the blocks reserved for the
// super-user (5% by default; statvfs's f_bfree counts them, f_bavail does not) and the
// clusters it keeps from everyone, the super-user too, for its own needs as a volume
// fills (reserved_clusters, 2% of the volume and 4,096 clusters at the most), which
// f_bfree counts as free all the same. Who may write the first kind is the volume's to
// say, not the user's name: a writer whose file-system user is the volume's `resuid`, or
// who is in its group `resgid` (unless that is group 0), or who holds CAP_SYS_RESOURCE in
// the initial user namespace. Root in a container holds no such capability as a rule, nor
// root in a user namespace of its own, and a host may mount a volume with a `resuid` of
// another user: each of them may write f_bavail only, as any user may. The writers here
// are the programs this process starts (their rights are what exec makes of its own:
// the capability comes with them when its bounding or inheritable set holds it for a
// root process, or its ambient set for any), and the room a writer that may write the
// reserve has is f_bfree less the kept clusters, each of the volume's cluster size: on a
// volume made with bigalloc a cluster holds many blocks of f_frsize.
//
// Those facts are read once, where ext4 tells them: the mount's options (resuid, resgid)
// in /proc/fs/ext4/<device>, the kept clusters in /sys/fs/ext4/<device>, the cluster size
// in the volume's superblock (which only a reader of its block device sees), and the
// writers' rights in /proc/thread-self. A volume on a block device that is not ext4's is
// counted f_bavail. Where a writer may write the reserve but the kept room cannot be told
// in full (its kept clusters or its superblock cannot be read), the count is the most it
// may write, and what it may surely write (f_bavail) is said beside it: a look that finds
// the two on each side of its mark asks the volume itself (RoomOf::takes). So too where the
// volume's device cannot be told (an overlayfs or a btrfs volume has no block device of its
// own; none is found without /sys), which leaves unsaid who may write what it keeps back:
// an overlayfs writes its upper folder with the rights of whoever mounted it, not the
// writer's, so that a container's root may write the reserve of its host's ext4 volume
// though f_bavail says nothing is left. Such a volume is counted f_bfree at the most,
// f_bavail surely.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vornd::sys {

struct FreeRoom {
    std::uint64_t bytes = 0;
    // What this process surely may write: `bytes` when the count is sure, else less.
    std::uint64_t surely = 0;
    std::optional<std::uint64_t> entries;  // file entries; nothing on a file system without a count of them
};

// How a volume's room is counted for this process, as read once.
struct Counting {
    // Whether its writers may write the blocks kept for the super-user; true too where the
    // volume cannot say (its device is not found), with nothing known of what it keeps.
    bool reserve = false;
    // The clusters ext4 keeps from everyone there, and the blocks of f_frsize each holds
    // (nothing when unknown).
    std::optional<std::uint64_t> kept_clusters, cluster_blocks;
};

// What this process may write, from the counts statvfs gave of a volume and `how` they
// are counted (above).
FreeRoom free_room_of(const struct statvfs& s, const Counting& how);

// The clusters ext4 keeps from everyone on the volume of the block device `dev`, as the
// file `reserved_clusters` in its folder below `sys`/fs/ext4 says; the folder is named
// after the device (`sys`/dev/block/<major>:<minor> leads to it: "loop7", "sda1", "dm-0").
// Nothing when `dev` is no block device, or the volume is not ext4's, or it cannot be read.
std::optional<std::uint64_t> ext4_kept_clusters(dev_t dev, const std::filesystem::path& sys = "/sys");

// Who may write the blocks an ext4 volume keeps for the super-user, as the options it is
// mounted with say (/proc/fs/ext4/<device>/options lists them all, the defaults too).
struct Ext4Reserve {
    std::uint32_t resuid = 0, resgid = 0;
};
// From such a list of options, one a line or separated by commas; nothing without both.
std::optional<Ext4Reserve> ext4_reserve_of(std::string_view options);
// Those of the volume of the block device `dev`, found as ext4_kept_clusters finds its
// folder, in `proc`/fs/ext4/<device>/options; nothing when it is no ext4 volume.
std::optional<Ext4Reserve> ext4_reserve(dev_t dev, const std::filesystem::path& sys = "/sys",
                                        const std::filesystem::path& proc = "/proc");

// The blocks a cluster holds, from an ext4 superblock (the 1,024 bytes at offset 1,024 of
// its device): 1 but on a volume made with bigalloc. Nothing when it is no ext4 superblock.
std::optional<std::uint64_t> ext4_cluster_blocks_of(std::string_view superblock);
// Those of the volume of the block device `dev`, read from its device node (named by
// `sys`/dev/block/<major>:<minor>/uevent, below `devfs`); nothing when it cannot be read.
std::optional<std::uint64_t> ext4_cluster_blocks(dev_t dev, const std::filesystem::path& sys = "/sys",
                                                 const std::filesystem::path& devfs = "/dev");

// The programs this process starts, with the rights exec gives them: their user and groups
// as the initial user namespace numbers them (nothing: not mapped there), and whether they
// hold CAP_SYS_RESOURCE there.
struct Writer {
    std::optional<std::uint32_t> uid;
    std::vector<std::uint32_t> gids;
    bool sys_resource = false;
};
// As `proc`/thread-self tells it of the calling thread (status, uid_map, gid_map, the link
// ns/user). Nothing of it when it cannot be read: a writer with no rights.
Writer writer_of(const std::filesystem::path& proc = "/proc");
// Whether such a writer may write the blocks the volume keeps for the super-user.
bool may_write_reserve(const Ext4Reserve& volume, const Writer& writer);

// The volume of a folder, as free_room counts it, with what decides the count read once:
// for looks at every poll, which a read below /sys or /proc would cost many times the
// statvfs each needs (some 100 us against 10 on a loaded machine).
class RoomOf {
public:
    explicit RoomOf(std::filesystem::path dir);
    // What this process may still write there now; nothing when the volume cannot be asked.
    std::optional<FreeRoom> now() const;
    // Asks the volume whether a file of `bytes` still fits there: a sys::ScratchFile, given
    // that room at once, then dropped. False when the volume refused it for want of room
    // (or the user's quota), or gives no file room ahead (fallocate is not supported: a
    // network file system's may not be), where what the count surely says stands; true
    // when it fitted, or the asking failed otherwise.
    bool takes(std::uint64_t bytes) const;

private:
    std::filesystem::path dir_;
    Counting how_;
};

// What this process may still write on the volume of `dir` (as free_room_of counts it);
// nothing when the volume cannot be asked.
std::optional<FreeRoom> free_room(const std::filesystem::path& dir);

}  // namespace vornd::sys
