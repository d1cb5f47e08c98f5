// The room watch against real volumes that run short: a small tmpfs (in a mount namespace
// of the test's thread) filled but for a given room, or with all its file entries taken, and
// ext4 images, plain or beneath an overlayfs, filled by writers with more rights or fewer.
// A machine that refuses the namespace skips, naming why.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "roomwatch.h"

namespace fs = std::filesystem;
using vornd::auth::RoomWatch;

namespace {

// What is left on the watched volume.
enum class Left { Bytes, FileEntries };

struct Case {
    const char* name;
    Left left;
    std::uint64_t room;  // bytes left (Left::Bytes), file entries left (Left::FileEntries)
    bool short_of_room;
};

// Takes every free file entry of the volume at `dir` but `left`.
void take_entries_but(const fs::path& dir, std::uint64_t left) {
    std::vector<fs::path> made;
    for (int i = 0;; ++i) {
        std::error_code ec;
        made.push_back(dir / ("entry-" + std::to_string(i)));
        fs::create_directory(made.back(), ec);
        if (ec) {
            ASSERT_EQ(ec, std::errc::no_space_on_device) << ec.message();
            made.pop_back();
            break;
        }
    }
    for (std::uint64_t i = 0; i < left && !made.empty(); ++i) {
        fs::remove(made.back());
        made.pop_back();
    }
}

TEST(RoomWatch, SeesAVolumeWithAlmostNoRoomOrNoFileEntries) {
    const Case cases[] = {
        {"a megabyte left", Left::Bytes, 1 << 20, false},
        {"128 KiB left, half the bound", Left::Bytes, 128 << 10, true},
        {"nothing left", Left::Bytes, 0, true},
        // Megabytes of room, but no file, or only a few, can be made there: a loop that
        // makes files would fail at its next few.
        {"no free file entries", Left::FileEntries, 0, true},
        {"two free file entries", Left::FileEntries, 2, true},
        {"as many free file entries as a tool may need", Left::FileEntries, RoomWatch::kLowEntries, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-roomwatch");
        const fs::path volume = dir / "volume";
        const fs::path roomy = dir / "roomy";
        fs::create_directories(volume);
        fs::create_directories(roomy);
        qvtest::SmallVolume small;
        if (auto refused = small.mount_at(volume, "size=4m,nr_inodes=128"); !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        if (c.left == Left::Bytes)
            ASSERT_TRUE(qvtest::fill_but(volume, c.room));
        else
            ASSERT_NO_FATAL_FAILURE(take_entries_but(volume, c.room));
        // The watched volume comes second, after a folder with room and one that is gone:
        // each is looked at.
        RoomWatch watch({roomy, dir / "gone", volume});
        EXPECT_FALSE(watch.seen_short()) << "before any look";
        watch.look();
        EXPECT_EQ(watch.seen_short(), c.short_of_room);
        // A moment short of room is remembered once the room is back, as when the tool's
        // own files went as it ended.
        small.unmount();
        watch.look();
        EXPECT_EQ(watch.seen_short(), c.short_of_room);
    }
}

// An ext4 volume its writer, the super-user here as in a container, filled: ext4 keeps
// clusters from everyone (megabytes: 2% of a small volume), which statvfs counts as free
// all the same, and the watch sees the volume short of room all the same. So too once a
// writer that may not write the blocks kept for the super-user filled it (root without
// CAP_SYS_RESOURCE, as in most containers, on a volume that names another user for them),
// and on a volume made with bigalloc, whose kept clusters hold many blocks each.
TEST(RoomWatch, SeesAnExt4VolumeItsWriterFilled) {
    const std::vector<std::string> bigalloc{"-O", "bigalloc", "-C", "65536"};
    const char* others = "resuid=65534,resgid=65534";
    const struct {
        const char* name;
        std::vector<std::string> made_with;  // mkfs.ext4's options
        const char* options;                 // the mount's
        bool as_is;                          // false: the writer dropped CAP_SYS_RESOURCE
        std::uint64_t room;
        bool short_of_room;
    } cases[] = {
        {"nothing left", {}, "", true, 0, true},
        {"a megabyte left", {}, "", true, 1 << 20, false},
        {"others' reserve, no cap, nothing left", {}, others, false, 0, true},
        {"others' reserve, no cap, a megabyte left", {}, others, false, 1 << 20, false},
        {"bigalloc, nothing left", bigalloc, "", true, 0, true},
        {"bigalloc, a megabyte left", bigalloc, "", true, 1 << 20, false},
        {"bigalloc, others' reserve, no cap, nothing left", bigalloc, others, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string refused;
        auto look = [&] {
            qvtest::TempDir dir("vorn-roomwatch");
            qvtest::SmallVolume small;
            if (!(refused = small.mount_ext4_at(dir.path(), 64 << 20, c.made_with, c.options)).empty()) return;
            ASSERT_TRUE(qvtest::fill_but(dir.path(), c.room));
            RoomWatch watch({dir.path()});
            EXPECT_EQ(watch.look(), c.short_of_room);
            small.unmount();
        };
        if (const auto why = qvtest::with_sys_resource(c.as_is, look); !why.empty())
            QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

// An overlayfs over ext4, as a container's root is: others filled the volume beneath it (an
// ordinary user, whose writes leave the blocks ext4 keeps for the super-user), and the
// overlay's writer, root here, may still write those, though f_bavail says nothing is left:
// the watch asks the volume and finds room. Once the writer filled them too, through the
// overlay, what f_bfree counts free is the clusters ext4 keeps from everyone, megabytes: the
// watch asks and finds the volume short.
TEST(RoomWatch, AsksAnOverlayOverExt4OthersFilledWhetherItsWriterMayStillWriteThere) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> writer_left;  // what the writer's fill leaves (nothing: no fill)
        bool short_of_room;
    } cases[] = {
        {"others filled it", std::nullopt, false},
        {"others filled it, its writer left a megabyte", 1 << 20, false},
        {"others filled it, then its writer", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-roomwatch");
        qvtest::SmallVolume small;
        if (auto refused = small.mount_overlay_at(dir.path(), 64 << 20); !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        ASSERT_TRUE(qvtest::fill_as_another_user(small.beneath(), 0));
        if (c.writer_left) {
            ASSERT_TRUE(qvtest::fill_but(dir.path(), *c.writer_left));
        }
        struct statvfs s {};
        ASSERT_EQ(::statvfs(dir.path().c_str(), &s), 0);
        // What the counts alone say: none of it is left for others, yet f_bfree is past the mark.
        EXPECT_LT(s.f_bavail * s.f_frsize, RoomWatch::kLowRoom);
        EXPECT_GE(s.f_bfree * s.f_frsize, RoomWatch::kLowRoom);
        RoomWatch watch({dir.path()});
        EXPECT_EQ(watch.look(), c.short_of_room);
        small.unmount();
    }
}

// Asked, a volume takes a file of the room it has, and refuses one of more. One that gives a
// file no room ahead of its writes (a ramfs, as some network file systems) cannot tell: it is
// taken to take nothing, so that what its count surely says stands.
TEST(RoomWatch, AsksTheVolumeWhetherAFileOfTheLowMarkStillFits) {
    const struct {
        const char* name;
        const char* type;
        std::optional<std::uint64_t> room;  // what a fill leaves (nothing: no fill)
        bool takes;
    } cases[] = {
        {"a megabyte left", "tmpfs", 1 << 20, true},
        {"half the mark left", "tmpfs", RoomWatch::kLowRoom / 2, false},
        {"nothing left", "tmpfs", 0, false},
        {"room, given no file ahead", "ramfs", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-roomwatch");
        qvtest::SmallVolume small;
        if (auto refused = small.mount_at(dir.path(), "size=4m", c.type); !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        if (c.room) {
            ASSERT_TRUE(qvtest::fill_but(dir.path(), *c.room));
        }
        const vornd::sys::RoomOf volume(dir.path());
        const auto before = volume.now();
        ASSERT_TRUE(before);
        EXPECT_EQ(volume.takes(RoomWatch::kLowRoom), c.takes);
        // The file asked for goes with the asking.
        EXPECT_EQ(volume.now()->bytes, before->bytes);
        small.unmount();
    }
}

// Asked after a tool ended whether the volume would have had room for what its output
// lacks, with the room a look keeps: on a tmpfs, and on ext4 made with bigalloc, whose kept
// clusters statvfs counts as free. The volume's room is left as it was.
TEST(RoomWatch, TellsWhetherTheVolumeHadRoomForWhatAnOutputLacks) {
    const std::vector<std::string> bigalloc{"-O", "bigalloc", "-C", "65536"};
    const struct {
        const char* name;
        bool ext4;
        std::uint64_t room, lacks;
        bool short_of_room;
    } cases[] = {
        {"a megabyte left, nothing lacking", false, 1 << 20, 0, false},
        {"a megabyte left, half of it lacking", false, 1 << 20, 512 << 10, false},
        {"a megabyte left, as much lacking", false, 1 << 20, 1 << 20, true},
        {"a megabyte left, less than the mark short of as much lacking", false, 1 << 20, (1 << 20) - (64 << 10), true},
        {"a megabyte left, more than a volume holds lacking", false, 1 << 20, UINT64_MAX, true},
        {"nothing left, nothing lacking", false, 0, 0, true},
        {"bigalloc, a megabyte left, half of it lacking", true, 1 << 20, 512 << 10, false},
        {"bigalloc, a megabyte left, two lacking", true, 1 << 20, 2 << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-roomwatch");
        qvtest::SmallVolume small;
        const std::string refused =
            c.ext4 ? small.mount_ext4_at(dir.path(), 64 << 20, bigalloc, "") : small.mount_at(dir.path(), "size=4m");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        ASSERT_TRUE(qvtest::fill_but(dir.path(), c.room));
        // ext4 counts the room of a removed file free once its journal commits.
        ::sync();
        const auto before = vornd::sys::free_room(dir.path());
        ASSERT_TRUE(before);
        EXPECT_EQ(vornd::auth::short_of_room_for(dir.path(), c.lacks), c.short_of_room);
        EXPECT_EQ(vornd::sys::free_room(dir.path())->bytes, before->bytes);
        small.unmount();
    }
}

}  // namespace
