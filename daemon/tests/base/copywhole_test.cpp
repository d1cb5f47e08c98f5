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
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "pathx.h"
#include "qvtest/seccomp_filter.h"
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

// A file whose reads end elsewhere than at the size it had as it was opened, though nothing
// changes it and its change time stays, as a source grown or cut short as it was read whose
// change time did not show it would: the count read, against that size, is the one check
// that sees it, for the copy holds what was read and what was written.
TEST(CopyWhole, AFileThatReadsToAnotherSizeThanItWasOpenedWithIsAnErrorThatLeavesNothing) {
    const struct Case {
        const char* name;
        const char* from;
    } cases[] = {
        {"a /proc file of size 0 that reads more", "/proc/version"},
        {"a sysfs file of a page's size that reads less", "/sys/devices/system/cpu/online"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        if (::stat(c.from, &st) != 0) QVTEST_SKIP_MISSING(c.from << " (" << std::strerror(errno) << ")");
        ASSERT_NE(qvtest::read_file(c.from).size(), static_cast<std::size_t>(st.st_size))
            << "the file reads to its size";
        qvtest::TempDir dir("vorn-copy");
        const auto copied = copy_whole(c.from, dir / "to");
        EXPECT_FALSE(copied) << "a copy taken for whole: " << qvtest::read_file(dir / "to").size() << " bytes of "
                             << st.st_size;
        if (!copied) {
            EXPECT_THAT(copied.error().chain_text(), testing::HasSubstr("the source changed as it was read"));
        }
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
    }
}

// Runs `body` on a thread of its own whose writes to the file `file` answer that they took
// every byte and take none, as a volume that loses what it was given would: a seccomp
// filter of that thread's alone hands each of its writes to this one (a user
// notification), which answers those to `file` itself and lets the others run. Empty when
// it ran, with how many writes went unkept in `unkept`; else why the writes could not be
// played so.
std::string with_unkept_writes(const fs::path& file, const std::function<void()>& body, int& unkept) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return std::string("seccomp(SECCOMP_GET_NOTIF_SIZES): ") + std::strerror(errno);
    const fs::path target = fs::weakly_canonical(file);
    const UniqueFd ended(::eventfd(0, EFD_CLOEXEC));
    if (!ended) return std::string("eventfd: ") + std::strerror(errno);
    std::promise<int> listening;  // the listener's descriptor, or the errno that refused it
    std::future<int> listener_made = listening.get_future();
    std::thread writer([&] {
        std::vector<sock_filter> rules = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, qvtest::kSeccompArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog = {static_cast<unsigned short>(rules.size()), rules.data()};
        // The flag and the filter are this thread's alone, and end with it.
        const long fd = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                            ? -1
                            : ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
        listening.set_value(fd < 0 ? -errno : static_cast<int>(fd));
        if (fd < 0) return;
        body();
        const std::uint64_t one = 1;
        (void)!::write(ended.get(), &one, sizeof one);
    });
    const int made = listener_made.get();
    if (made < 0) {
        writer.join();
        return std::string("seccomp's user notification: ") + std::strerror(-made);
    }
    UniqueFd listener(made);
    std::vector<char> asked(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> answer(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    std::string failed;
    for (;;) {
        pollfd waits[] = {{listener.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            failed = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (waits[1].revents != 0) break;
        std::fill(asked.begin(), asked.end(), 0);
        auto* req = reinterpret_cast<seccomp_notif*>(asked.data());
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            failed = std::string("SECCOMP_IOCTL_NOTIF_RECV: ") + std::strerror(errno);
            break;
        }
        std::fill(answer.begin(), answer.end(), 0);
        auto* resp = reinterpret_cast<seccomp_notif_resp*>(answer.data());
        resp->id = req->id;
        std::error_code ec;
        const fs::path to = fs::read_symlink("/proc/self/fd/" + std::to_string(req->data.args[0]), ec);
        if (!ec && to == target) {
            resp->val = static_cast<std::int64_t>(req->data.args[2]);
            ++unkept;
        } else {
            resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno != ENOENT) {
            failed = std::string("SECCOMP_IOCTL_NOTIF_SEND: ") + std::strerror(errno);
            break;
        }
    }
    // Closed, the listener answers every write still waiting on it (ENOSYS), so the thread ends.
    listener.reset();
    writer.join();
    return failed;
}

// Writes that say they took every byte, to a volume that kept none of them, the source read
// whole and unchanged: what the copy holds, against what its writes took, is the one check
// that sees it.
TEST(CopyWhole, WritesThatSayTheyTookWhatTheVolumeDidNotKeepAreAnErrorThatLeavesNothing) {
    qvtest::TempDir dir("vorn-copy");
    const fs::path from = dir.write("from", noise(kMiB, 37)), to = dir / "to";
    std::optional<Status> copied;
    int unkept = 0;
    if (const auto why = with_unkept_writes(
            to, [&] { copied = copy_whole(from, to); }, unkept);
        !why.empty())
        QVTEST_SKIP_MISSING("writes played by seccomp (" << why << ")");
    ASSERT_TRUE(copied);
    ASSERT_GT(unkept, 0) << "no write of the copy's went unkept";
    ASSERT_FALSE(*copied) << "a copy taken for whole: " << qvtest::read_file(to).size() << " bytes of " << kMiB;
    EXPECT_THAT(copied->error().chain_text(),
                testing::HasSubstr("the copy holds 0 of its " + std::to_string(kMiB) + " bytes"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"from"});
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

// Waits until the coarse clock, which file times come from, has passed the change time of
// `file`: from then on, a change to it cannot give it the same one, on a kernel that gives
// a file a finer change time once it was asked for as on one that never does. Empty once
// it has; else why not.
std::string past_its_change_time(const fs::path& file) {
    struct stat made {};
    if (::stat(file.c_str(), &made) != 0) return "stat " + file.string() + ": " + std::strerror(errno);
    for (timespec now{}; !before(made.st_ctim, now);) {
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
            return std::string("clock_gettime: ") + std::strerror(errno);
        std::this_thread::yield();
    }
    return {};
}

// What the test does at a read of the copy's that it holds: why its change failed (empty
// when it did not), and whether the copy's later reads are held too.
struct AtRead {
    std::string failed;
    bool hold_on = false;
};

// What a copy whose reads were held came to.
struct HeldCopy {
    std::string refused;  // why reads cannot be held here; empty where they can
    std::optional<Status> copied;
    std::string failed;  // what went wrong while the copy was held
    int reads = 0;       // how many of its reads were held
};

// Copies `from` to `to` on a thread of its own, holding each of its reads of `from` while
// `at_read` (told how many reads were held, this one with them) makes its change, until it
// says to hold no more.
HeldCopy copy_held(const fs::path& from, const fs::path& to, const std::function<AtRead(int read)>& at_read) {
    HeldCopy out;
    HeldReads held(from);
    if (!held.refused().empty()) {
        out.refused = held.refused();
        return out;
    }
    const UniqueFd ended(::eventfd(0, EFD_CLOEXEC));
    if (!ended) {
        out.failed = std::string("eventfd: ") + std::strerror(errno);
        return out;
    }
    std::thread copier([&] {
        out.copied = copy_whole(from, to);
        const std::uint64_t one = 1;
        (void)!::write(ended.get(), &one, sizeof one);
    });
    // No assertion may end the test while the copy is held: what goes wrong is told once
    // it has ended (the group let go, every read it held goes on).
    for (;;) {
        pollfd waits[] = {{held.fd(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            out.failed = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (waits[1].revents != 0) break;
        const UniqueFd read_held = held.next(out.failed);
        if (!read_held) break;
        AtRead did = at_read(++out.reads);
        if (!did.failed.empty()) {
            out.failed = std::move(did.failed);
            did.hold_on = false;
        }
        held.let_on(read_held, !did.hold_on);
    }
    held.let_go();
    copier.join();
    return out;
}

// What the copy's bytes are, for a message.
std::string which(const std::string& copy, const std::string& was, const std::string& rewritten) {
    return copy == was         ? "the source as it was"
           : copy == rewritten ? "the source as rewritten"
                               : "bytes the source never held all at once";
}

// A change time moves for much besides a write, and a copy whose source's bytes nothing
// changed as it was read is whole whatever else was done to the source meanwhile, on ext4
// and on a tmpfs alike: each change made while the copy's second read is held.
TEST(CopyWhole, ASourceWhoseBytesNothingChangedAsItWasReadIsCopiedWhole) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("a loop device, a mount namespace and fanotify's permission events");
    using Made = std::function<std::string(const fs::path& from)>;
    auto told_errno = [](const char* what, bool done) {
        return done ? std::string() : what + (": " + std::string(std::strerror(errno)));
    };
    const struct Change {
        const char* name;
        Made made;
    } changes[] = {
        {"its access time set (touch -a)",
         [&](const fs::path& from) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return told_errno("utimensat", ::utimensat(AT_FDCWD, from.c_str(), times, 0) == 0);
         }},
        {"its mode set to the one it had",
         [&](const fs::path& from) { return told_errno("chmod", ::chmod(from.c_str(), 0644) == 0); }},
        {"a hard link made to it",
         [&](const fs::path& from) {
             return told_errno("link", ::link(from.c_str(), (from.string() + ".link").c_str()) == 0);
         }},
        {"renamed away and back",
         [&](const fs::path& from) {
             const std::string away = from.string() + ".away";
             return told_errno("rename",
                               ::rename(from.c_str(), away.c_str()) == 0 && ::rename(away.c_str(), from.c_str()) == 0);
         }},
        {"a user attribute set",
         [&](const fs::path& from) {
             return told_errno("setxattr", ::setxattr(from.c_str(), "user.vorn-test", "1", 1, 0) == 0);
         }},
        // An editor's save. The copy is of the file opened, which the name held as the copy
        // began and the save left whole, not of the one renamed there meanwhile: only the
        // file opened is the one its reads came from.
        {"a new file renamed over its name",
         [&](const fs::path& from) {
             const fs::path saved = from.string() + ".new";
             qvtest::write_file(saved, "saved anew");
             return told_errno("rename", ::rename(saved.c_str(), from.c_str()) == 0);
         }},
    };
    const std::string was = noise(kMiB, 23);
    for (const bool ext4 : {true, false}) {
        SCOPED_TRACE(ext4 ? "ext4" : "a tmpfs");
        qvtest::TempDir dir("vorn-copy");
        qvtest::SmallVolume volume;
        const std::string refused =
            ext4 ? volume.mount_ext4_at(dir.path(), 16 * kMiB) : volume.mount_at(dir.path(), "size=16m");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        // Away from the volume's own lost+found.
        const fs::path work = dir / "work";
        fs::create_directory(work);
        for (const Change& c : changes) {
            SCOPED_TRACE(c.name);
            const fs::path from = work / "from", to = work / "to";
            qvtest::write_file(from, was);
            ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
            ASSERT_EQ(past_its_change_time(from), "");
            const HeldCopy run = copy_held(from, to, [&](int read) {
                if (read < 2) return AtRead{{}, true};
                return AtRead{c.made(from), false};
            });
            if (!run.refused.empty()) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events (" << run.refused << ")");
            ASSERT_EQ(run.failed, "");
            ASSERT_GE(run.reads, 2) << "the copy read the source in fewer reads than two";
            ASSERT_TRUE(run.copied);
            const bool whole = static_cast<bool>(*run.copied);
            EXPECT_TRUE(whole) << run.copied->error().chain_text();
            if (whole) {
                const std::string copy = qvtest::read_file(to);
                EXPECT_TRUE(copy == was) << "the copy holds " << copy.size() << " bytes, not those the source held";
                EXPECT_EQ(permissions_of(to), 0644);
            }
            fs::remove(from.string() + ".link");
            const std::set<std::string> left =
                whole ? std::set<std::string>{"from", "to"} : std::set<std::string>{"from"};
            EXPECT_EQ(names_in(work), left);
            fs::remove(from);
            fs::remove(to);
        }
        fs::remove(work);
        volume.unmount();
    }
}

// A source rewritten in place to its own size as it is read reads to its size, in bytes it
// never held all at once (its first piece as it was, the rest rewritten): never a copy of
// those. It is copied again, whole as rewritten, or it is an error that leaves nothing.
// The copy's second read of it is held while the source is rewritten.
TEST(CopyWhole, ASourceRewrittenInPlaceAsItIsReadIsCopiedWholeAsRewrittenOrAnError) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events");
    qvtest::TempDir dir("vorn-copy");
    const std::string was = noise(kMiB, 17), rewritten = noise(kMiB, 19);
    const fs::path from = dir.write("from", was), to = dir / "to";
    ASSERT_EQ(past_its_change_time(from), "");
    const HeldCopy run = copy_held(from, to, [&](int read) {
        if (read < 2) return AtRead{{}, true};
        const UniqueFd w(::open(from.c_str(), O_WRONLY | O_CLOEXEC));
        const int err = w ? vornd::pathx::write_all(w.get(), rewritten) : errno;
        return AtRead{err != 0 ? std::string("rewriting the source: ") + std::strerror(err) : "", false};
    });
    if (!run.refused.empty()) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events (" << run.refused << ")");
    ASSERT_EQ(run.failed, "");
    ASSERT_GE(run.reads, 2) << "the copy read the source in fewer reads than two";
    ASSERT_TRUE(run.copied);
    if (*run.copied) {
        const std::string copy = qvtest::read_file(to);
        EXPECT_TRUE(copy == rewritten) << "a copy taken for whole: " << which(copy, was, rewritten);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"from", "to"}));
    } else {
        EXPECT_THAT(run.copied->error().chain_text(), testing::HasSubstr("the source changed as it was read"));
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"from"});
    }
}

// A source rewritten at every read is copied again and again, but not for ever: an error
// that leaves nothing. Each rewrite waits for the clock to pass the last one's change time,
// so that every one of them shows.
TEST(CopyWhole, ASourceThatKeepsChangingAsItIsReadIsAnErrorThatLeavesNothing) {
    if (::geteuid() != 0) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events");
    qvtest::TempDir dir("vorn-copy");
    const std::string bytes[2] = {noise(kMiB, 29), noise(kMiB, 31)};
    const fs::path from = dir.write("from", bytes[0]), to = dir / "to";
    // Far more reads than a copy that gives up after a few passes takes: one that never
    // does fails here, instead of holding the test.
    constexpr int kReads = 200;
    const HeldCopy run = copy_held(from, to, [&](int read) {
        if (read > kReads) return AtRead{"the copy read on past " + std::to_string(kReads) + " reads", false};
        if (auto why = past_its_change_time(from); !why.empty()) return AtRead{why, false};
        const UniqueFd w(::open(from.c_str(), O_WRONLY | O_CLOEXEC));
        const int err = w ? vornd::pathx::write_all(w.get(), bytes[read % 2]) : errno;
        return AtRead{err != 0 ? std::string("rewriting the source: ") + std::strerror(err) : "", true};
    });
    if (!run.refused.empty()) QVTEST_SKIP_NEEDS_ROOT("fanotify's permission events (" << run.refused << ")");
    ASSERT_EQ(run.failed, "");
    ASSERT_TRUE(run.copied);
    ASSERT_FALSE(*run.copied) << "a copy taken for whole: " << which(qvtest::read_file(to), bytes[0], bytes[1]);
    EXPECT_THAT(run.copied->error().chain_text(), testing::HasSubstr("the source changed as it was read"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"from"});
}

}  // namespace
