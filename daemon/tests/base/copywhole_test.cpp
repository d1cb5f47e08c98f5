// The daemon's one copy of a file: a whole copy or an error, and nothing left behind by an
// error. A volume with less room than the file (an ext4 image through a loop device, as
// the machine's disks are, one whose reserve is another user's with a writer that may not
// write it, an overlayfs over one, and a tmpfs, each in a mount namespace of the test's
// thread) gives ENOSPC, as the system said it, with no copy left and its room back, where
// std::filesystem::copy_file of Debian 12's library answers success for an ext4 copy cut
// short and EIO on a tmpfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "fd.h"
#include "pathx.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "stalled_writes.h"

namespace {

namespace fs = std::filesystem;
using vornd::Status;
using vornd::UniqueFd;
using vornd::pathx::copy_whole;

constexpr std::uint64_t kKiB = 1 << 10, kMiB = 1 << 20;

// `size` bytes of noise from `seed`.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() >> 24);
    return out;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::uint64_t free_of(const fs::path& dir) {
    struct statvfs s {};
    EXPECT_EQ(::statvfs(dir.c_str(), &s), 0) << dir;
    return std::uint64_t{s.f_bfree} * s.f_frsize;
}

mode_t permissions_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// What a copy came to, as a row compares it: "whole", or the errno it kept and its chain.
std::string told(const Status& copied) {
    if (copied) return "whole";
    return vornd_test::errno_told(copied.error());
}

// Byte for byte, with the source's permissions whatever the umask: pieces of the copy's
// buffer, one more and one less, and none.
TEST(CopyWhole, CopiesEveryByteWithTheSourcesPermissions) {
    const struct Case {
        const char* name;
        std::size_t size;
        mode_t mode;
    } cases[] = {
        {"an empty file", 0, 0644},
        {"one byte", 1, 0600},
        {"a file of many pieces and a part", 3 * kMiB + 12345, 0640},
        {"a program", 256 * kKiB, 0755},
    };
    const mode_t umask_was = ::umask(077);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-copy");
        const std::string bytes = noise(c.size, 7);
        const fs::path from = dir.write("from", bytes), to = dir / "to";
        ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);
        const auto copied = copy_whole(from, to);
        ASSERT_TRUE(copied) << copied.error().chain_text();
        EXPECT_TRUE(qvtest::read_file(to) == bytes) << "the copy differs";
        EXPECT_EQ(permissions_of(to), c.mode);
    }
    ::umask(umask_was);
}

// What cannot be copied whole is an error with the system's word for it, and leaves the
// destination's folder as it was: nothing made there, a file already at the name untouched.
TEST(CopyWhole, WhatCannotBeCopiedWholeIsAnErrorThatLeavesNothing) {
    const struct Case {
        const char* name;
        const char* from;  // below the test's folder
        const char* to;
        int err;
    } cases[] = {
        {"no source", "missing", "to", ENOENT},
        {"a file at the destination", "source", "taken", EEXIST},
        {"a link at the destination", "source", "link", EEXIST},
        {"a folder as the source", "folder", "to", EINVAL},
        {"a FIFO as the source, which has no writer", "fifo", "to", EINVAL},
        {"no folder for the destination", "source", "missing/to", ENOENT},
        // Each file bounded at 64 KiB: the write past it is short, the next one fails.
        {"a write that fails part-way", "source", "to", EFBIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-copy");
        const std::string bytes = noise(kMiB, 3);
        dir.write("source", bytes);
        dir.write("taken", "what was there");
        fs::create_symlink("taken", dir / "link");
        fs::create_directory(dir / "folder");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        const auto before = names_in(dir.path());
        std::optional<qvtest::FileSizeLimit> bounded;
        if (c.err == EFBIG) bounded.emplace(64 * kKiB);
        const auto copied = copy_whole(dir / c.from, dir / c.to);
        bounded.reset();
        ASSERT_FALSE(copied) << "a copy taken for whole";
        EXPECT_EQ(copied.error().os_code(), c.err) << copied.error().chain_text();
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(qvtest::read_file(dir / "taken"), "what was there");
    }
}

// A volume with 1 MiB free and a file of 4 MiB: from another volume and from the volume
// itself (the last good PDF set aside beside itself), the copy answers ENOSPC, nothing of
// it is left, and its room is back; with the room back, it is whole.
TEST(CopyWhole, AVolumeWithLessRoomThanTheFileAnswersNoRoomAndKeepsNothing) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("a loop device and a mount namespace");
    enum class Volume { Ext4, Ext4OthersReserve, Overlay, Tmpfs };
    const struct Case {
        const char* name;
        Volume volume;
        bool as_is;  // false: the writer holds no CAP_SYS_RESOURCE
    } cases[] = {
        {"ext4", Volume::Ext4, true},
        {"ext4 with another user's reserve, a writer without CAP_SYS_RESOURCE", Volume::Ext4OthersReserve, false},
        {"an overlayfs over ext4", Volume::Overlay, true},
        {"a tmpfs", Volume::Tmpfs, true},
    };
    const std::string bytes = noise(4 * kMiB, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir outside("vorn-copy");
        const fs::path elsewhere = outside.write("from", bytes);
        std::string refused;
        auto copy_onto_the_volume = [&] {
            qvtest::TempDir dir("vorn-copy-volume");
            qvtest::SmallVolume volume;
            switch (c.volume) {
                case Volume::Ext4:
                    refused = volume.mount_ext4_at(dir.path(), 16 * kMiB);
                    break;
                case Volume::Ext4OthersReserve:
                    refused = volume.mount_ext4_at(dir.path(), 16 * kMiB, {}, "resuid=65534,resgid=65534");
                    break;
                case Volume::Overlay:
                    refused = volume.mount_overlay_at(dir.path(), 16 * kMiB);
                    break;
                case Volume::Tmpfs:
                    refused = volume.mount_at(dir.path(), "size=16m");
                    break;
            }
            if (!refused.empty()) return;
            const fs::path beside = dir.write("from", bytes);
            ASSERT_TRUE(qvtest::fill_but(dir.path(), kMiB));
            ::sync();
            const auto before = names_in(dir.path());
            for (const fs::path& from : {elsewhere, beside}) {
                SCOPED_TRACE(from == beside ? "from the volume itself" : "from another volume");
                const std::uint64_t room = free_of(dir.path());
                const auto copied = copy_whole(from, dir / "copy");
                ASSERT_FALSE(copied) << "a copy taken for whole: "
                                     << qvtest::read_file_if_any(dir / "copy").value_or("").size() << " of "
                                     << bytes.size() << " bytes";
                EXPECT_EQ(copied.error().os_code(), ENOSPC) << copied.error().chain_text();
                EXPECT_EQ(names_in(dir.path()), before);
                ::sync();
                EXPECT_GE(free_of(dir.path()) + 64 * kKiB, room) << "the room it took is not back";
            }
            for (const char* filler : {"filler", "filler-tail"}) fs::remove(dir / filler);
            const auto copied = copy_whole(beside, dir / "copy");
            ASSERT_TRUE(copied) << copied.error().chain_text();
            EXPECT_TRUE(qvtest::read_file(dir / "copy") == bytes) << "the copy differs";
            fs::remove(dir / "copy");
            fs::remove(beside);
            volume.unmount();
        };
        if (const auto why = qvtest::with_sys_resource(c.as_is, copy_onto_the_volume); !why.empty())
            QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

// A write that comes back short, or takes nothing: the copy writes on from where the
// write stopped, so the next write tells why (the file size bound of the process's,
// EFBIG), or, where a write takes nothing and says nothing, gives up with EIO; either way
// the system's word is the error's and nothing is left. Cut short in the last piece it
// writes, where no later piece's write would fail and tell it instead.
TEST(CopyWhole, AWriteThatComesBackShortOrTakesNothingIsAnErrorWithItsErrno) {
    enum class Writes { CutShortAt, TakeNothing };
    const struct Case {
        const char* name;
        std::size_t size;
        Writes writes;
        std::uint64_t at;  // CutShortAt: the bound on a file's size
        int err;
    } cases[] = {
        {"one piece, its write cut short at 64 KiB", 100 * kKiB, Writes::CutShortAt, 64 * kKiB, EFBIG},
        {"many pieces, the last one's write cut short", 3 * kMiB + 100 * kKiB, Writes::CutShortAt, 3 * kMiB + 64 * kKiB,
         EFBIG},
        {"writes that take nothing", 100 * kKiB, Writes::TakeNothing, 0, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-copy");
        const fs::path from = dir.write("from", noise(c.size, 13)), to = dir / "to";
        std::string outcome;
        if (c.writes == Writes::CutShortAt) {
            qvtest::FileSizeLimit bounded(c.at);
            outcome = told(copy_whole(from, to));
        } else {
            const auto run = vornd_test::with_stalled_writes([&] { return told(copy_whole(from, to)); });
            if (!run.refused.empty()) QVTEST_SKIP_MISSING(run.refused);
            ASSERT_TRUE(run.reported) << run.text;
            outcome = run.text;
        }
        EXPECT_THAT(outcome, testing::StartsWith("errno " + std::to_string(c.err) + ":"));
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"from"});
    }
}

// Holds the reads of one file, each until this process lets it on (fanotify's permission
// events), so that a test may change the file between two reads of another thread's.
class HeldReads {
public:
    explicit HeldReads(const fs::path& file)
        : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC)) {
        if (!group_) {
            refused_ = std::string("fanotify_init: ") + std::strerror(errno);
        } else if (::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
            refused_ = std::string("fanotify_mark: ") + std::strerror(errno);
        }
    }
    // Why reads cannot be held here; empty where they can.
    const std::string& refused() const { return refused_; }
    int fd() const { return group_.get(); }

    // The next read held, as a descriptor of the file (the group's, whose reads are never
    // held); an empty one, with why in `failed`, where none could be taken.
    UniqueFd next(std::string& failed) {
        fanotify_event_metadata ev{};
        ssize_t n;
        while ((n = ::read(group_.get(), &ev, sizeof ev)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof ev) || ev.vers != FANOTIFY_METADATA_VERSION || ev.fd < 0) {
            failed = "no permission event read (" + std::to_string(n) + " bytes, " + std::strerror(errno) + ")";
            return {};
        }
        return UniqueFd(ev.fd);
    }
    // Lets the read `held` names on, and with `last` holds no read after it.
    void let_on(const UniqueFd& held, bool last) {
        if (last) ::fanotify_mark(group_.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
        const fanotify_response allow{held.get(), FAN_ALLOW};
        (void)!::write(group_.get(), &allow, sizeof allow);
    }
    // Holds no more reads, and lets on any still held.
    void let_go() { group_.reset(); }

private:
    UniqueFd group_;  // closing it lets any read still held on
    std::string refused_;
};

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A source rewritten in place to its own size as it is read reads to its size, in bytes it
// never held all at once (its first piece as it was, the rest rewritten): an error, and
// nothing is left. The copy's second read of it is held while the source is rewritten.
TEST(CopyWhole, ASourceRewrittenInPlaceAsItIsReadIsAnErrorThatLeavesNothing) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events");
    qvtest::TempDir dir("vorn-copy");
    const std::string was = noise(kMiB, 17), rewritten = noise(kMiB, 19);
    const fs::path from = dir.write("from", was), to = dir / "to";
    // The file times come from the coarse clock: once it has passed the source's change
    // time, the rewrite cannot give it the same one.
    struct stat made {};
    ASSERT_EQ(::stat(from.c_str(), &made), 0);
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && !before(made.st_ctim, now);)
        std::this_thread::yield();

    HeldReads held(from);
    if (!held.refused().empty()) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events (" << held.refused() << ")");
    const UniqueFd ended(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(ended);
    std::optional<Status> copied;
    std::thread copier([&] {
        copied = copy_whole(from, to);
        const std::uint64_t one = 1;
        (void)!::write(ended.get(), &one, sizeof one);
    });
    // No assertion may end the test while the copy is held: what goes wrong is told once
    // it has ended (the group let go, every read it held goes on).
    std::string failed;
    int reads = 0;
    for (;;) {
        pollfd waits[] = {{held.fd(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            failed = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (waits[1].revents != 0) break;
        const UniqueFd read_held = held.next(failed);
        if (!read_held) break;
        const bool second = ++reads == 2;
        if (second) {
            const UniqueFd w(::open(from.c_str(), O_WRONLY | O_CLOEXEC));
            const int err = w ? vornd::pathx::write_all(w.get(), rewritten) : errno;
            if (err != 0) failed = std::string("rewriting the source: ") + std::strerror(err);
        }
        held.let_on(read_held, second);
    }
    held.let_go();
    copier.join();
    ASSERT_EQ(failed, "");
    ASSERT_GE(reads, 2) << "the copy read the source in fewer reads than two";
    ASSERT_TRUE(copied);
    if (*copied) {
        const std::string copy = qvtest::read_file(to);
        FAIL() << "a copy taken for whole: "
               << (copy == was         ? "the source as it was"
                   : copy == rewritten ? "the source as rewritten"
                                       : "of bytes the source never held all at once");
    }
    EXPECT_THAT(copied->error().chain_text(), testing::HasSubstr("the source changed as it was read"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"from"});
}

}  // namespace
