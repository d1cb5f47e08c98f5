// What a process may still write on a volume: the count of the clusters ext4 keeps from
// everyone, read through a /sys laid out as the kernel lays it out, and the free room of
// real volumes (an ext4 image through a loop device, a tmpfs, each in a mount namespace of
// the test's thread) as their writer fills them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "freeroom.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;
using vornd::sys::ext4_kept_clusters;
using vornd::sys::free_room;

namespace {

constexpr std::uint64_t kKiB = 1 << 10;

// The kept clusters of the block device 7:3, as a /sys that says `device` for it (its
// link below dev/block, empty for none) and holds `reserved` (nothing: no such file) in
// fs/ext4/<name> of `name`.
TEST(FreeRoom, ReadsTheClustersExt4KeepsWhereTheVolumesDeviceLeads) {
    const struct Case {
        const char* name;
        const char* device;
        const char* ext4_name;
        std::optional<std::string> reserved;
        std::optional<std::uint64_t> kept;
    } cases[] = {
        {"a loop device", "../../devices/virtual/block/loop3", "loop3", "4096\n", 4096},
        {"a disk's partition", "../../devices/pci0000:00/0000:00:04.0/block/sda/sda1", "sda1", "1310\n", 1310},
        {"a device mapper's volume", "../../devices/virtual/block/dm-0", "dm-0", "0\n", 0},
        {"a block device of no ext4 volume", "../../devices/virtual/block/loop3", "loop4", "4096\n", std::nullopt},
        {"no block device (an overlayfs, a btrfs subvolume)", "", "loop3", "4096\n", std::nullopt},
        {"a count that is no number", "../../devices/virtual/block/loop3", "loop3", "many\n", std::nullopt},
        {"a count with more after it", "../../devices/virtual/block/loop3", "loop3", "40 96\n", std::nullopt},
        {"no count", "../../devices/virtual/block/loop3", "loop3", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir sys("vorn-sys");
        fs::create_directories(sys / "dev" / "block");
        if (*c.device) fs::create_symlink(c.device, sys / "dev" / "block" / "7:3");
        fs::create_directories(sys / "fs" / "ext4" / c.ext4_name);
        if (c.reserved) sys.write(fs::path("fs") / "ext4" / c.ext4_name / "reserved_clusters", *c.reserved);
        EXPECT_EQ(ext4_kept_clusters(makedev(7, 3), sys.path()), c.kept);
    }
}

// What statvfs says of the volume of `dir`.
struct statvfs counts_of(const fs::path& dir) {
    struct statvfs s {};
    EXPECT_EQ(::statvfs(dir.c_str(), &s), 0) << dir;
    return s;
}

// Filled by its writer, the super-user, an ext4 volume has nothing left it may write,
// though f_bfree counts the clusters ext4 keeps from everyone, the super-user too, as
// free; with room left, the super-user may write what the volume keeps back for it, more
// than f_bavail. A tmpfs keeps nothing back.
TEST(FreeRoom, AVolumeItsWriterFilledHasNothingLeftForIt) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("a loop device and a mount namespace");
    const struct Case {
        const char* name;
        bool ext4;
        std::uint64_t left;               // what the fill leaves
        std::uint64_t least, most;        // what free_room may say, in bytes
        bool more_than_others_may_write;  // than f_bavail
    } cases[] = {
        {"an ext4 volume filled", true, 0, 0, 64 * kKiB, false},
        {"an ext4 volume with 4 MiB left", true, 4096 * kKiB, 3900 * kKiB, 4400 * kKiB, true},
        {"a tmpfs filled", false, 0, 0, 4 * kKiB, false},
        {"a tmpfs with 4 MiB left", false, 4096 * kKiB, 3900 * kKiB, 4400 * kKiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-freeroom");
        qvtest::SmallVolume volume;
        const auto refused =
            c.ext4 ? volume.mount_ext4_at(dir.path(), 64 << 20) : volume.mount_at(dir.path(), "size=64m");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        ASSERT_TRUE(qvtest::fill_but(dir.path(), c.left));
        ::sync();
        const auto room = free_room(dir.path());
        ASSERT_TRUE(room);
        const struct statvfs s = counts_of(dir.path());
        std::printf("[ note     ] free_room %llu KiB; f_bfree %llu KiB, f_bavail %llu KiB\n",
                    static_cast<unsigned long long>(room->bytes / kKiB),
                    static_cast<unsigned long long>(s.f_bfree * s.f_frsize / kKiB),
                    static_cast<unsigned long long>(s.f_bavail * s.f_frsize / kKiB));
        EXPECT_GE(room->bytes, c.least);
        EXPECT_LE(room->bytes, c.most);
        EXPECT_EQ(room->bytes > s.f_bavail * s.f_frsize, c.more_than_others_may_write);
        if (c.ext4 && c.left == 0) {
            // The fault it is for: what f_bfree counts free of a filled volume is far above
            // the room watch's low mark (256 KiB).
            EXPECT_GE(s.f_bfree * s.f_frsize, 1024 * kKiB);
        }
        volume.unmount();
    }
}

}  // namespace
