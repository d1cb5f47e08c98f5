// What a process may still write on a volume: the count of the clusters ext4 keeps from
// everyone, who may write the blocks it keeps for the super-user and the size of its
// clusters, read through a /sys and a /proc laid out as the kernel lays them out and from a
// superblock; and the free room of real volumes (an ext4 image through a loop device, made
// with bigalloc or not and mounted with a reserve for another user or not, and a tmpfs, each
// in a mount namespace of the test's thread) as their writer, with CAP_SYS_RESOURCE or
// without, fills them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "freeroom.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;
using vornd::sys::Counting;
using vornd::sys::ext4_cluster_blocks_of;
using vornd::sys::ext4_kept_clusters;
using vornd::sys::ext4_reserve;
using vornd::sys::ext4_reserve_of;
using vornd::sys::Ext4Reserve;
using vornd::sys::free_room;
using vornd::sys::free_room_of;
using vornd::sys::may_write_reserve;
using vornd::sys::Writer;
using vornd::sys::writer_of;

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

// The room counted from statvfs's counts (in blocks of 4 KiB: f_bfree 1,000, f_bavail 600,
// 900 file entries free, 800 for others), as the volume's writers may write its reserve or
// not, and as what ext4 keeps from everyone is known.
TEST(FreeRoom, CountsWhatTheVolumeLetsItsWritersWrite) {
    struct statvfs s {};
    s.f_frsize = 4096;
    s.f_bfree = 1000;
    s.f_bavail = 600;
    s.f_files = 1000;
    s.f_ffree = 900;
    s.f_favail = 800;
    const struct Case {
        const char* name;
        Counting how;
        std::uint64_t blocks, surely, entries;
    } cases[] = {
        {"a writer that may not write the reserve", {false, 50, 16}, 600, 600, 800},
        {"a writer that may, clusters of one block", {true, 50, 1}, 950, 950, 900},
        {"a writer that may, on a volume made with bigalloc", {true, 50, 16}, 200, 200, 900},
        {"more kept than free", {true, 50, 32}, 0, 0, 900},
        // Where the kept room is not known in full, the count is the most it may write, and
        // what it surely may is said beside.
        {"the cluster size unknown", {true, 50, std::nullopt}, 950, 600, 900},
        {"the kept clusters unknown", {true, std::nullopt, 16}, 1000, 600, 900},
        {"the cluster size unknown, the most under f_bavail", {true, 900, std::nullopt}, 100, 100, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto room = free_room_of(s, c.how);
        EXPECT_EQ(room.bytes, c.blocks * 4096);
        EXPECT_EQ(room.surely, c.surely * 4096);
        EXPECT_EQ(room.entries, c.entries);
    }
}

// Who may write the blocks ext4 keeps for the super-user, as the mount's options say
// (/proc/fs/ext4/<device>/options: one a line; a mount's list: commas).
TEST(FreeRoom, ReadsWhoMayWriteTheReserveFromTheVolumesOptions) {
    const struct Case {
        const char* name;
        const char* options;
        std::optional<Ext4Reserve> reserve;
    } cases[] = {
        {"the kernel's list", "rw\nbsddf\nnogrpid\nresuid=65534\nresgid=100\nerrors=continue\n",
         Ext4Reserve{65534, 100}},
        {"a mount's list", "rw,relatime,resuid=0,resgid=0", Ext4Reserve{0, 0}},
        {"no resgid", "rw\nresuid=0\n", std::nullopt},
        {"a resuid that is no number", "resuid=nobody\nresgid=0\n", std::nullopt},
        {"a resuid past 32 bits", "resuid=4294967296\nresgid=0\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reserve = ext4_reserve_of(c.options);
        ASSERT_EQ(reserve.has_value(), c.reserve.has_value());
        if (!reserve) continue;
        EXPECT_EQ(reserve->resuid, c.reserve->resuid);
        EXPECT_EQ(reserve->resgid, c.reserve->resgid);
    }
    // Found through the device's name, as the kept clusters are.
    qvtest::TempDir root("vorn-sys");
    fs::create_directories(root / "sys" / "dev" / "block");
    fs::create_symlink("../../devices/virtual/block/loop3", root / "sys" / "dev" / "block" / "7:3");
    fs::create_directories(root / "proc" / "fs" / "ext4" / "loop3");
    root.write("proc/fs/ext4/loop3/options", "rw\nresuid=65534\nresgid=65534\n");
    const auto found = ext4_reserve(makedev(7, 3), root / "sys", root / "proc");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->resuid, 65534u);
    EXPECT_FALSE(ext4_reserve(makedev(7, 4), root / "sys", root / "proc")) << "no such device";
}

// A superblock as ext4 lays it out: the blocks a cluster holds, 1 but on a volume made with
// bigalloc.
TEST(FreeRoom, ReadsTheClusterSizeFromTheSuperblock) {
    const struct Case {
        const char* name;
        std::uint16_t magic;
        std::uint32_t log_block, log_cluster, ro_compat;
        std::size_t size;
        std::optional<std::uint64_t> blocks;
    } cases[] = {
        {"4 KiB blocks", 0xEF53, 2, 2, 0x0001, 1024, 1},
        {"bigalloc, 64 KiB clusters of 1 KiB blocks", 0xEF53, 0, 6, 0x0201, 1024, 64},
        {"bigalloc, 64 KiB clusters of 4 KiB blocks", 0xEF53, 2, 6, 0x0200, 1024, 16},
        {"no bigalloc, whatever the cluster field says", 0xEF53, 2, 6, 0x0001, 1024, 1},
        {"bigalloc, clusters smaller than blocks", 0xEF53, 2, 1, 0x0200, 1024, std::nullopt},
        {"no ext4 superblock", 0x1234, 2, 2, 0, 1024, std::nullopt},
        {"too short", 0xEF53, 2, 2, 0, 512, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sb(1024, '\0');
        auto put = [&](std::size_t at, std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) sb[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
        };
        put(0x18, c.log_block, 4);
        put(0x1C, c.log_cluster, 4);
        put(0x38, c.magic, 2);
        put(0x64, c.ro_compat, 4);
        sb.resize(c.size);
        EXPECT_EQ(ext4_cluster_blocks_of(sb), c.blocks);
    }
}

// The rights of the programs a process starts, as exec makes them of its own (told by
// /proc/thread-self), and whether the volume lets them write its reserve.
TEST(FreeRoom, TellsWhetherTheWritersMayWriteTheReserve) {
    constexpr const char* kIdentity = "         0          0 4294967295\n";
    constexpr const char* kInitial = "user:[4026531837]";
    constexpr std::uint64_t kSysResource = std::uint64_t{1} << 24;
    constexpr std::uint64_t kAll = 0x000001ffffffffff;
    const struct Case {
        const char* name;
        std::uint32_t euid, egid;
        std::vector<std::uint32_t> groups;
        std::uint64_t inheritable, bounding, ambient;
        const char* uid_map;
        const char* ns;
        Ext4Reserve volume;
        bool may;
    } cases[] = {
        {"root with the capability", 0, 0, {}, 0, kAll, 0, kIdentity, kInitial, {65534, 65534}, true},
        {"root without it, the default resuid",
         0,
         0,
         {},
         0,
         kAll & ~kSysResource,
         0,
         kIdentity,
         kInitial,
         {0, 0},
         true},
        {"root without it, another resuid",
         0,
         0,
         {},
         0,
         kAll & ~kSysResource,
         0,
         kIdentity,
         kInitial,
         {65534, 65534},
         false},
        {"root without it, in the volume's group",
         0,
         0,
         {0, 27},
         0,
         kAll & ~kSysResource,
         0,
         kIdentity,
         kInitial,
         {65534, 27},
         true},
        // The root group names nobody: the kernel passes over a resgid of 0.
        {"root without it, resgid 0", 0, 0, {0}, 0, kAll & ~kSysResource, 0, kIdentity, kInitial, {65534, 0}, false},
        {"root with it inheritable only",
         0,
         0,
         {},
         kSysResource,
         kAll & ~kSysResource,
         0,
         kIdentity,
         kInitial,
         {65534, 65534},
         true},
        {"a user, the volume's resuid", 1000, 1000, {}, 0, kAll, 0, kIdentity, kInitial, {1000, 0}, true},
        {"a user with the capability in its bounding set only",
         1000,
         1000,
         {},
         0,
         kAll,
         0,
         kIdentity,
         kInitial,
         {0, 0},
         false},
        {"a user with it ambient", 1000, 1000, {}, kSysResource, kAll, kSysResource, kIdentity, kInitial, {0, 0}, true},
        // Root of a user namespace of its own: all its capabilities hold in there only, and its
        // user is another outside.
        {"root of a user namespace", 0, 0, {}, 0, kAll, 0, "0 100000 65536\n", "user:[4026532999]", {0, 0}, false},
        {"root of a user namespace, the volume's resuid its own",
         0,
         0,
         {},
         0,
         kAll,
         0,
         "0 100000 65536\n",
         "user:[4026532999]",
         {100000, 0},
         true},
        {"a user unmapped outside",
         70000,
         70000,
         {},
         0,
         kAll,
         0,
         "0 100000 65536\n",
         "user:[4026532999]",
         {65534, 65534},
         false},
    };
    auto hex = [](std::uint64_t v) {
        char out[17];
        std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
        return std::string(out);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir proc("vorn-proc");
        fs::create_directories(proc / "thread-self" / "ns");
        std::string groups;
        for (std::uint32_t g : c.groups) groups += std::to_string(g) + " ";
        const std::string u = std::to_string(c.euid), g = std::to_string(c.egid);
        // The real ids differ from the effective ones: exec gives a program the effective.
        proc.write("thread-self/status", "Name:\tvornd\nUid:\t4242\t" + u + "\t" + u + "\t" + u + "\nGid:\t4242\t" + g +
                                             "\t" + g + "\t" + g + "\nGroups:\t" + groups + "\nCapInh:\t" +
                                             hex(c.inheritable) + "\nCapPrm:\t" + hex(kAll) + "\nCapEff:\t" +
                                             hex(kAll) + "\nCapBnd:\t" + hex(c.bounding) + "\nCapAmb:\t" +
                                             hex(c.ambient) + "\n");
        proc.write("thread-self/uid_map", c.uid_map);
        proc.write("thread-self/gid_map", c.uid_map);
        fs::create_symlink(c.ns, proc / "thread-self" / "ns" / "user");
        const Writer w = writer_of(proc.path());
        EXPECT_EQ(may_write_reserve(c.volume, w), c.may);
    }
    // With nothing to read, a writer has no rights.
    qvtest::TempDir none("vorn-proc");
    const Writer w = writer_of(none.path());
    EXPECT_FALSE(w.uid);
    EXPECT_FALSE(may_write_reserve({0, 0}, w));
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
// than f_bavail. A tmpfs keeps nothing back. Nor has a filled ext4 volume anything left for
// a writer that may not write the blocks kept for the super-user, though f_bfree counts
// them free: root without CAP_SYS_RESOURCE (a thread of the test's that dropped it), as in
// most containers, on a volume that names another user for them; nor on a volume made with
// bigalloc, whose kept clusters hold 64 blocks each: counted as blocks, they left megabytes
// free. With room left, such a writer is counted what it may write, the reserve too where
// the volume lets it.
TEST(FreeRoom, AVolumeItsWriterFilledHasNothingLeftForIt) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("a loop device and a mount namespace");
    const std::vector<std::string> bigalloc{"-O", "bigalloc", "-C", "65536"};
    const char* others = "resuid=65534,resgid=65534";
    // Held: a row for a writer with it, passed over where this machine's root has none.
    enum class Cap { AsIs, Dropped, Held };
    constexpr Cap as_is = Cap::AsIs, dropped = Cap::Dropped, held = Cap::Held;
    const struct Case {
        const char* name;
        bool ext4;
        std::vector<std::string> made_with;  // mkfs.ext4's options
        const char* options;                 // the mount's
        Cap writer;                          // the writer's CAP_SYS_RESOURCE
        std::uint64_t left;                  // what the fill leaves
        std::uint64_t least, most;           // what free_room may say, in bytes
        bool more_than_others_may_write;     // than f_bavail
    } cases[] = {
        {"an ext4 volume filled", true, {}, "", as_is, 0, 0, 64 * kKiB, false},
        {"an ext4 volume with 4 MiB left", true, {}, "", as_is, 4096 * kKiB, 3900 * kKiB, 4400 * kKiB, true},
        {"a tmpfs filled", false, {}, "", as_is, 0, 0, 4 * kKiB, false},
        {"a tmpfs with 4 MiB left", false, {}, "", as_is, 4096 * kKiB, 3900 * kKiB, 4400 * kKiB, false},
        {"others' reserve, no cap, filled", true, {}, others, dropped, 0, 0, 64 * kKiB, false},
        {"others' reserve, no cap, 4 MiB left",
         true,
         {},
         others,
         dropped,
         4096 * kKiB,
         3900 * kKiB,
         4400 * kKiB,
         false},
        {"others' reserve, cap, filled", true, {}, others, held, 0, 0, 64 * kKiB, false},
        {"others' reserve, cap, 4 MiB left", true, {}, others, held, 4096 * kKiB, 3900 * kKiB, 4400 * kKiB, true},
        // The volume names root's user for its reserve, whatever root's capabilities.
        {"root's reserve, no cap, filled", true, {}, "", dropped, 0, 0, 64 * kKiB, false},
        {"bigalloc, filled", true, bigalloc, "", as_is, 0, 0, 128 * kKiB, false},
        {"bigalloc, 4 MiB left", true, bigalloc, "", as_is, 4096 * kKiB, 3900 * kKiB, 4500 * kKiB, true},
        {"bigalloc, others' reserve, no cap, filled", true, bigalloc, others, dropped, 0, 0, 128 * kKiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.writer == held && !qvtest::holds_sys_resource()) {
            std::printf("[ note     ] passed over: this machine's root holds no CAP_SYS_RESOURCE\n");
            continue;
        }
        std::string refused;
        auto fill_and_count = [&] {
            qvtest::TempDir dir("vorn-freeroom");
            qvtest::SmallVolume volume;
            refused = c.ext4 ? volume.mount_ext4_at(dir.path(), 64 << 20, c.made_with, c.options)
                             : volume.mount_at(dir.path(), "size=64m");
            if (!refused.empty()) return;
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
            EXPECT_EQ(room->surely, room->bytes) << "the count is not sure";
            EXPECT_EQ(room->bytes > s.f_bavail * s.f_frsize, c.more_than_others_may_write);
            if (c.ext4 && c.left == 0) {
                // The fault it is for: what f_bfree counts free of a filled volume is far above
                // the room watch's low mark (256 KiB).
                EXPECT_GE(s.f_bfree * s.f_frsize, 1024 * kKiB);
            }
            volume.unmount();
        };
        if (const auto why = qvtest::with_sys_resource(c.writer != dropped, fill_and_count); !why.empty())
            QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

}  // namespace
