// What a take-back of a job's writes leaves of what others write in the job's folders, and
// of what lies outside them: the daemon's own writes during the job (staging, a restore
// from the cite store, the stream's converters), made before, during and while a take-back
// walks; folders moved and entries swapped for links while it walks; and the note a job
// leaves of its build folder for a killed daemon's next session.
//
// The take-backs that meet a write or a move halfway are held there by the kernel
// (midway.h): a take-back's walk waits in its open of a file it cuts, staging in its write
// of a file's bytes, until the test has done what it does at that moment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "citecache.h"
#include "fd.h"
#include "log_capture.h"
#include "midway.h"
#include "mirror.h"
#include "pathx.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "writebound.h"

using namespace vornd;
using namespace vornd::auth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// Appends `text` to the file at `p`, in the same inode.
void append(const fs::path& p, const std::string& text) {
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd) << p;
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A project's mirror with its job's build folder, as a session leaves them, in `dir`.
struct MirrorDirs {
    fs::path mirror, build;
    explicit MirrorDirs(const fs::path& dir) : mirror(dir / "mirror"), build(mirror / ".vornd" / "build.tmp") {
        fs::create_directories(build);
    }
};

// Runs `job` in a process of its own that ends without a word, as a killed daemon's does:
// `job` ends it with ::_exit, in the scope of what it made (a HeldNote destroyed would
// remove its note, as a job that ends does). The code it exits with, -1 when it did not
// exit (125 when `job` returned).
int exit_of_killed_daemons_job(const std::function<void()>& job) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        job();
        ::_exit(125);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Staging puts a file in place under a temporary name, writes it, and renames it onto its
// own. A run that ends short while the bytes are being written has its writes taken back
// then: the file staging has under its temporary name is the daemon's, and the staging
// ends with the file in place.
TEST(TakeBack, AFileStagingWritesWhileATakeBackWalksIsKeptWhole) {
    qvtest::TempDir dir("vorn-midstage");
    const fs::path m = dir / "mirror";
    fs::create_directories(m / "build");
    qvtest::write_file(m / "main.tex", "Old text.\n");
    auto host = std::make_shared<mirror::HostWrites>();
    const WriteBase base = WriteBase::take({m / "build", m}, kWriteBound, host);
    WriteWatch watch(base);
    qvtest::write_file(m / "build" / "out.dat", "what the run wrote\n");
    vornd_test::HeldBytes text(256 << 10);
    if (!text.refused().empty()) QVTEST_SKIP_MISSING("memory pages held by the kernel (" << text.refused() << ")");
    auto staged = std::async(std::launch::async,
                             [&] { return mirror::atomic_write_beneath(m, "main.tex", text.view(), host.get()); });
    const bool touched = text.wait_touched(30s);
    std::future<Written> taken;
    if (touched)
        taken = std::async(std::launch::async, [&] {
            watch.look_at_end();
            return watch.take_back({});
        });
    // A take-back that waits on the file being written (to remove it) goes on as its bytes
    // come: a failure, after this bound.
    const bool walked = touched && taken.wait_for(10s) == std::future_status::ready;
    text.release('t');
    const auto st = staged.get();
    ASSERT_TRUE(touched) << "staging never wrote the file's bytes";
    const Written written = taken.get();
    EXPECT_TRUE(walked) << "the take-back waited on the file staging writes";
    EXPECT_TRUE(st) << st.error().chain_text();
    EXPECT_TRUE(qvtest::read_file(m / "main.tex") == std::string(256 << 10, 't'));
    EXPECT_EQ(written.made, 1u);
    EXPECT_FALSE(fs::exists(m / "build" / "out.dat"));
}

// A take-back walks the folders still: what staging makes or puts in place meanwhile waits
// for the walk to end and is kept. The walk is held in its cut of a file the run grew, in
// the folder it walks first, until staging has put a new text of a project file in place
// (without the hold) or waits for the walk.
TEST(TakeBack, WhatStagingPutsInPlaceWhileATakeBackWalksIsKept) {
    qvtest::TempDir dir("vorn-midwalk");
    // Walked first: the longer path.
    const fs::path first = dir / "the-build-folder-walked-first";
    const fs::path m = dir / "m";
    fs::create_directories(first);
    fs::create_directories(m);
    qvtest::write_file(first / "grown.dat", "before\n");
    qvtest::write_file(m / "main.tex", "Old text.\n");
    auto host = std::make_shared<mirror::HostWrites>();
    const WriteBase base = WriteBase::take({first, m}, kWriteBound, host);
    WriteWatch watch(base);
    ASSERT_NO_FATAL_FAILURE(append(first / "grown.dat", "and what the run wrote\n"));
    watch.look_at_end();

    vornd_test::HeldOpen held(first / "grown.dat");
    if (!held.refused().empty()) QVTEST_SKIP_MISSING("a write lease (" << held.refused() << ")");
    auto taken = std::async(std::launch::async, [&] { return watch.take_back({}); });
    const bool walking = held.wait_opening(30s);
    std::atomic<pid_t> stager{0};
    std::future<Status> staged;
    if (walking) {
        staged = std::async(std::launch::async, [&] {
            stager = ::gettid();
            return mirror::atomic_write_beneath(m, "main.tex", "New text.\n", host.get());
        });
        // Staged, or waiting for the walk (a failure bound only).
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (staged.wait_for(1ms) != std::future_status::ready &&
               !(stager != 0 && vornd_test::waits_on_a_lock(stager)) && std::chrono::steady_clock::now() < until) {
        }
    }
    held.release();
    taken.get();
    ASSERT_TRUE(walking) << "the take-back never came to the file it cuts";
    const auto st = staged.get();
    EXPECT_TRUE(st) << st.error().chain_text();
    EXPECT_EQ(qvtest::read_file(first / "grown.dat"), "before\n");
    ASSERT_TRUE(fs::exists(m / "main.tex")) << "the staged text is gone";
    EXPECT_EQ(qvtest::read_file(m / "main.tex"), "New text.\n");
}

// What the daemon writes in the job's folders for others during a run is never the run's:
// a restore from the cite store puts a family in the build folder, a stream converter makes
// and grows files in its own folder in the converters' root, which the job's converters
// share. A take-back of the run leaves all of it as they wrote it, and takes back the run's
// own file.
TEST(TakeBack, WhatTheDaemonWritesForOthersDuringARunStays) {
    qvtest::TempDir dir("vorn-others");
    const fs::path b = dir / "build";
    const fs::path conv = dir / "convtmp";
    const fs::path family = dir / "family";
    fs::create_directories(b);
    fs::create_directories(conv / "stream-0");
    fs::create_directories(family);
    qvtest::write_file(b / "main.aux", "\\relax\n");
    qvtest::write_file(conv / "stream-0" / "page-1.ps", "%!PS page 1\n");
    const std::string aux = "\\relax\n\\citation{knuth84}\n\\bibdata{refs}\n";
    const std::string bbl = "\\begin{thebibliography}{1}\n\\bibitem{knuth84} D. Knuth.\n\\end{thebibliography}\n";
    qvtest::write_file(family / "main.aux", aux);
    qvtest::write_file(family / "main.bbl", bbl);
    auto host = std::make_shared<mirror::HostWrites>();
    const WriteBase base = WriteBase::take({b, conv}, kWriteBound, host, {conv});
    WriteWatch watch(base);

    qvtest::write_file(b / "out.dat", "what the run wrote\n");
    auto target = pathx::real_dir_below(b.parent_path(), b);
    ASSERT_TRUE(target) << target.error().chain_text();
    const auto restored = citecache::restore(family, *target, host.get());
    ASSERT_TRUE(restored) << restored.error().chain_text();
    ASSERT_EQ(restored->first, (std::vector<fs::path>{"main.aux", "main.bbl"}));
    ASSERT_NO_FATAL_FAILURE(append(conv / "stream-0" / "page-1.ps", "showpage\n"));
    fs::create_directories(conv / "stream-1");
    qvtest::write_file(conv / "stream-1" / "page-2.ps", "%!PS page 2\n");

    EXPECT_FALSE(watch.look_at_end());
    const auto written = watch.take_back({});
    EXPECT_EQ(written.made, 1u);
    EXPECT_FALSE(fs::exists(b / "out.dat"));
    EXPECT_EQ(qvtest::read_file(b / "main.aux"), aux);
    EXPECT_EQ(qvtest::read_file(b / "main.bbl"), bbl);
    EXPECT_EQ(qvtest::read_file(conv / "stream-0" / "page-1.ps"), "%!PS page 1\nshowpage\n");
    EXPECT_EQ(qvtest::read_file(conv / "stream-1" / "page-2.ps"), "%!PS page 2\n");
}

// A walk deeper than the folders it keeps open opens those above again through ".." on its
// way back. A folder of the job's moved out of the job's folders while the take-back walks
// below it leads ".." elsewhere: the take-back touches nothing there, though it holds files
// of the names the walk was yet to reach. The walk is held in its cut of a file the run
// grew at the bottom of a chain of folders 200 deep, while the top of the chain moves.
TEST(TakeBack, AFolderMovedOutWhileATakeBackWalksBelowItLeadsItNowhereElse) {
    qvtest::TempDir dir("vorn-moved");
    const fs::path b = dir / "build";
    const fs::path holder = dir / "outside";
    fs::create_directories(holder);
    fs::path deepest = b;
    for (int i = 0; i < 200; ++i) deepest /= "a";
    fs::create_directories(deepest);
    qvtest::write_file(deepest / "grown.dat", "before\n");
    // Files beside the chain's top, the walk's to reach after the chain: the build folder
    // lists them as the walk will, and gets more until it lists one after the chain.
    // Outside, files of the names it lists after the chain.
    std::vector<std::string> after;
    for (int i = 0; i < 64 && after.empty(); ++i) {
        qvtest::write_file(b / ("f" + std::to_string(i) + ".dat"), "the build's\n");
        bool past = false;
        for (const auto& e : fs::directory_iterator(b)) {
            const std::string name = e.path().filename();
            if (past) after.push_back(name);
            past = past || name == "a";
        }
    }
    ASSERT_FALSE(after.empty()) << "the folder lists the chain last";
    for (const auto& name : after) qvtest::write_file(holder / name, "outside\n");
    const WriteBase base = WriteBase::take({b}, kWriteBound);
    WriteWatch watch(base);
    ASSERT_NO_FATAL_FAILURE(append(deepest / "grown.dat", "and what the run wrote\n"));
    watch.look_at_end();

    vornd_test::HeldOpen held(deepest / "grown.dat");
    if (!held.refused().empty()) QVTEST_SKIP_MISSING("a write lease (" << held.refused() << ")");
    auto taken = std::async(std::launch::async, [&] { return watch.take_back({}); });
    const bool walking = held.wait_opening(30s);
    if (walking) fs::rename(b / "a", holder / "a");
    held.release();
    taken.get();
    ASSERT_TRUE(walking) << "the take-back never came to the file it cuts";
    for (const auto& name : after) {
        EXPECT_TRUE(fs::exists(holder / name)) << name;
        EXPECT_TRUE(fs::exists(b / name)) << name;
    }
}

// A take-back cuts a file the job's runs grew through the name the walk found it at, never
// through a link put there since: the file at that name is swapped for a link to a file
// outside, and back, without end while take-backs of a job stopped between its runs cut it.
// Each round grows the file again; the rounds go on until a cut met the link twenty times
// (it says so, and cuts nothing).
TEST(TakeBack, ACutNeverFollowsALinkPutInTheFilesPlace) {
    qvtest::TempDir dir("vorn-swapped");
    const fs::path b = dir / "build";
    const fs::path outside = dir / "outside.dat";
    fs::create_directories(b);
    const std::string big(kMiB, 'o');
    qvtest::write_file(outside, big);
    qvtest::write_file(b / "main.dat", "before\n");
    fs::create_symlink(outside, b / "swap");
    UniqueFd file(::open((b / "main.dat").c_str(), O_WRONLY | O_CLOEXEC));
    UniqueFd folder(::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file && folder);
    auto swap = [&] { return ::renameat2(folder.get(), "main.dat", folder.get(), "swap", RENAME_EXCHANGE) == 0; };
    const WriteBase base = WriteBase::take({b}, kWriteBound);
    const vornd_test::LogCapture log;
    auto met_the_link = [&] {
        std::size_t n = 0;
        for (const auto& line : log.lines("warning")) n += line.starts_with("could not cut") ? 1 : 0;
        return n;
    };
    int rounds = 0;
    for (; rounds < 20000 && met_the_link() < 20 && fs::file_size(outside) == big.size(); ++rounds) {
        if (fs::is_symlink(b / "main.dat")) {
            ASSERT_TRUE(swap());
        }
        ASSERT_EQ(::ftruncate(file.get(), 7), 0);
        {
            WriteWatch watch(base);
            const std::string more(64 << 10, 'r');
            ASSERT_EQ(::pwrite(file.get(), more.data(), more.size(), 7), static_cast<ssize_t>(more.size()));
            watch.look_at_end();
        }
        std::atomic<bool> on{true};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            while (on)
                if (swap()) ++swaps;
        });
        while (swaps == 0) std::this_thread::yield();
        (void)base.take_back();
        on = false;
        swapper.join();
    }
    std::printf("[ note     ] %d rounds, a cut met the link %zu times\n", rounds, met_the_link());
    EXPECT_EQ(fs::file_size(outside), big.size()) << "the file outside was cut through the link";
}

// The note a job takes of its build folder is for a daemon killed during the job: the next
// session brings the folder back to it as it opens. A note whose job ended (its holder
// gone), or a file there that is no note of ours, brings nothing back, and an open leaves
// no note behind it; nor does an earlier daemon's note, of another format, whose job's
// writes are left, as the log says. The note is found as what the holder adds beside the
// build folder.
TEST(TakeBack, OnlyANoteAKilledDaemonLeftBringsTheBuildFolderBack) {
    enum class Left { EndedJob, KilledDaemon, NotANote, EarlierFormat };
    const struct Row {
        const char* name;
        Left left;
        bool brought_back;
    } rows[] = {
        {"the job ended", Left::EndedJob, false},
        {"the daemon was killed during the job", Left::KilledDaemon, true},
        {"a note whose first byte is not the note's", Left::NotANote, false},
        {"an earlier daemon's note", Left::EarlierFormat, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("vorn-note");
        const fs::path b = dir / "build";
        fs::create_directories(b);
        qvtest::write_file(b / "main.aux", "\\relax\n");
        auto listing = [&] {
            std::set<fs::path> out;
            for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path());
            return out;
        };
        const auto before = listing();
        std::set<fs::path> note;
        if (row.left == Left::EndedJob) {
            const HeldNote held(b, {});
        } else {
            // The process that takes it ends without a word, as a killed daemon.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const HeldNote held(b, {});
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            note = listing();
            for (const auto& p : before) note.erase(p);
            ASSERT_EQ(note.size(), 1u) << "the note is not one file beside the build folder";
        }
        if (row.left == Left::NotANote || row.left == Left::EarlierFormat) {
            std::string text = qvtest::read_file(*note.begin());
            ASSERT_TRUE(text.starts_with("vornd held 4\n")) << "a note of another format";
            // The format's number, one less: the note of the daemon before this one's.
            const std::size_t at = row.left == Left::NotANote ? 0 : text.find('\n') - 1;
            text[at] = static_cast<char>(row.left == Left::NotANote ? text[at] ^ 0x20 : text[at] - 1);
            qvtest::write_file(*note.begin(), text);
        }
        qvtest::write_file(b / "main.dat", "what the job wrote\n");
        ASSERT_NO_FATAL_FAILURE(append(b / "main.aux", "\\newlabel{a}{{1}{1}}\n"));
        const vornd_test::LogCapture log;
        EXPECT_EQ(HeldNote::bring_back(b, {}, {}), row.brought_back);
        const auto warned = log.lines("warning");
        EXPECT_EQ(std::any_of(warned.begin(), warned.end(),
                              [](const std::string& l) {
                                  return l.ends_with("is an earlier daemon's: removed, what its job wrote is left");
                              }),
                  row.left == Left::EarlierFormat)
            << ::testing::PrintToString(warned);
        EXPECT_EQ(fs::exists(b / "main.dat"), !row.brought_back);
        EXPECT_EQ(qvtest::read_file(b / "main.aux"),
                  row.brought_back ? "\\relax\n" : "\\relax\n\\newlabel{a}{{1}{1}}\n");
        EXPECT_EQ(listing(), before) << "a note is left";
    }
}

// A file staging puts in place during a job lands only once the note beside the job's
// build folder records it: a staging whose record cannot be written (the note may grow no
// more, under a limit on the size of a file the process writes) fails, its file does not
// land, and nothing of it is left. The job runs in a process of its own, which alone has
// the limit, and ends without a word, as a killed daemon: the next open finds main.tex as
// it was, the note's.
TEST(TakeBack, AStagingWhoseRecordBesideTheJobsNoteCannotBeWrittenDoesNotLand) {
    qvtest::TempDir dir("vorn-unrecorded");
    const MirrorDirs dirs(dir.path());
    const fs::path &mirror = dirs.mirror, &build = dirs.build;
    const std::string first = "\\input x\n";
    ASSERT_TRUE(mirror::atomic_write_beneath(mirror, "main.tex", first));
    const int code = exit_of_killed_daemons_job([&] {
        auto host = std::make_shared<mirror::HostWrites>();
        const HeldNote held(build, mirror, host);
        struct stat note {};
        if (::stat((mirror / ".vornd" / "build.tmp.held").c_str(), &note) != 0) ::_exit(2);
        // The staged text fits under the limit; the note, already as large, cannot grow.
        const struct rlimit at_note { static_cast<rlim_t>(note.st_size), RLIM_INFINITY };
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &at_note) != 0) ::_exit(3);
        ::_exit(mirror::atomic_write_beneath(mirror, "main.tex", "Hi.\n", host.get()) ? 1 : 0);
    });
    EXPECT_EQ(code, 0) << "the staging did not fail (1), or the job could not be set up";
    EXPECT_EQ(qvtest::read_file(mirror / "main.tex"), first);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(mirror)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{".vornd", "main.tex"}));
    EXPECT_TRUE(HeldNote::bring_back(build, mirror, {}));
    EXPECT_EQ(qvtest::read_file(mirror / "main.tex"), first);
}

// A project's file the host stages during a job whose daemon is then killed is the host's
// at the next open, whatever inode number, handle or birth time it got: each staging puts a
// new inode in place of the name, and ext4, and an overlayfs over it, give the number the
// job's note holds for main.tex back to the file staged after the next. The next open
// leaves it whole, and cuts back what the job grew through the build folder's link to a
// project file (data.csv), and the build folder's own (main.aux), whatever inode, handle or
// birth time they got: with the state in an overlayfs's lower folder (an image built with a
// session's state), the job's writes copy each up, the number kept, the handle and birth
// time new. The job runs in a process that ends without a word, as a killed daemon; the
// mirror is on a volume of its own, where no other writer takes the number first. The note
// holds no handle or birth time: a file system that gives neither tells the host's files
// from the job's as these do.
TEST(TakeBack, AFileTheHostStagedDuringAKilledJobIsLeftWholeAtTheNextOpen) {
    enum class State { Ext4, OverlayUpper, OverlayLower };
    const struct Row {
        const char* name;
        State state;
        bool renumbered;  // the second staging gets back the number noted
    } rows[] = {
        {"ext4", State::Ext4, true},
        {"an overlayfs over ext4, the state in its upper folder", State::OverlayUpper, true},
        // The noted main.tex stays in the lower folder, its number taken.
        {"an overlayfs over ext4, the state in its lower folder", State::OverlayLower, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("vorn-restaged");
        qvtest::TempDir seed("vorn-restaged-seed");
        const std::string first = "\\input x\n",
                          staged = "\\documentclass{article}\\begin{document}Hi.\\end{document}\n";
        const std::string data = "a,b\n1,2\n", aux = "\\relax\n";
        // The project and its build folder, as a session leaves them, at `state`.
        auto make_state = [&](const fs::path& state) {
            const fs::path mirror = state / "mirror";
            fs::create_directories(mirror / ".vornd" / "build.tmp");
            ASSERT_TRUE(mirror::atomic_write_beneath(mirror, "main.tex", first));
            ASSERT_TRUE(mirror::atomic_write_beneath(mirror, "data.csv", data));
            fs::create_symlink("../../data.csv", mirror / ".vornd" / "build.tmp" / "data.csv");
            qvtest::write_file(mirror / ".vornd" / "build.tmp" / "main.aux", aux);
        };
        if (row.state == State::OverlayLower) {
            ASSERT_NO_FATAL_FAILURE(make_state(seed.path()));
        }
        qvtest::SmallVolume volume;
        const auto refused = row.state == State::Ext4 ? volume.mount_ext4_at(dir.path(), 64 << 20)
                             : row.state == State::OverlayUpper
                                 ? volume.mount_overlay_at(dir.path(), 64 << 20)
                                 : volume.mount_overlay_at(dir.path(), 64 << 20, seed.path());
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        if (row.state != State::OverlayLower) {
            ASSERT_NO_FATAL_FAILURE(make_state(dir.path()));
        }
        const fs::path mirror = dir / "mirror";
        const fs::path build = mirror / ".vornd" / "build.tmp";
        auto inode = [](const fs::path& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
        };
        const ino_t noted = inode(mirror / "main.tex");
        // The job: the note, the job's writes, the host's stagings; then the daemon is killed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto host = std::make_shared<mirror::HostWrites>();
            const HeldNote held(build, mirror, host);
            const std::string more(kMiB, 'y');
            for (const char* name : {"data.csv", "main.aux"}) {
                UniqueFd fd(::open((build / name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                if (!fd || ::write(fd.get(), more.data(), more.size()) != static_cast<ssize_t>(more.size())) ::_exit(2);
            }
            if (!mirror::atomic_write_beneath(mirror, "main.tex", staged + "%\n", host.get()) ||
                !mirror::atomic_write_beneath(mirror, "main.tex", staged, host.get()))
                ::_exit(3);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the job's writes failed: " << status;
        ASSERT_EQ(fs::file_size(mirror / "data.csv"), data.size() + kMiB);
        if (row.renumbered) {
            ASSERT_EQ(inode(mirror / "main.tex"), noted) << "the second staging did not get the number noted back";
        }
        EXPECT_TRUE(HeldNote::bring_back(build, mirror, {}));
        EXPECT_EQ(qvtest::read_file(mirror / "main.tex"), staged);
        EXPECT_EQ(fs::file_size(mirror / "data.csv"), data.size());
        EXPECT_EQ(qvtest::read_file(build / "main.aux"), aux);
    }
}

// The next open after a killed daemon's job brings the build folder back by each entry the
// note holds as it was, its device and inode at its path: what stands at a noted name and is
// not the noted entry is the job's, however well its name and size fit the note, and goes.
// The job put a new file of no greater size in a noted file's place, or a link to a file
// outside, or put another folder holding the noted names in the build folder's place; what
// lies outside the build folder stays as it is. Each new entry is made while the noted one
// is still there, so that it cannot be given the noted inode's number again.
TEST(TakeBack, WhatAKilledJobPutInANotedEntrysPlaceGoesAtTheNextOpen) {
    const std::string aux = "\\relax\n";
    const struct Row {
        const char* what;
        std::function<void(const fs::path& build, const fs::path& outside)> job;
    } rows[] = {
        {"a new file renamed over a noted one",
         [](const fs::path& build, const fs::path&) {
             qvtest::write_file(build / "main.aux.new", "job\n");
             fs::rename(build / "main.aux.new", build / "main.aux");
         }},
        {"a link to a file outside renamed over a noted file",
         [](const fs::path& build, const fs::path& outside) {
             fs::create_symlink(outside / "kept.txt", build / "main.aux.new");
             fs::rename(build / "main.aux.new", build / "main.aux");
         }},
        {"another folder in the build folder's place, holding the noted names",
         [](const fs::path& build, const fs::path& outside) {
             fs::rename(build, outside / "moved");
             fs::create_directory(build);
             qvtest::write_file(build / "main.aux", "job\n");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qvtest::TempDir dir("vorn-replaced");
        const MirrorDirs dirs(dir.path());
        const fs::path &mirror = dirs.mirror, &build = dirs.build;
        const fs::path outside = dir / "outside";
        fs::create_directories(outside);
        qvtest::write_file(outside / "kept.txt", "kept\n");
        qvtest::write_file(build / "main.aux", aux);
        const int code = exit_of_killed_daemons_job([&] {
            const HeldNote held(build, mirror, std::make_shared<mirror::HostWrites>());
            row.job(build, outside);
            ::_exit(0);
        });
        ASSERT_EQ(code, 0) << "the job's writes failed";
        EXPECT_TRUE(HeldNote::bring_back(build, mirror, {}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(build / "main.aux"))) << "the job's entry is left";
        EXPECT_TRUE(fs::is_directory(build));
        EXPECT_EQ(qvtest::read_file(outside / "kept.txt"), "kept\n");
        if (fs::exists(outside / "moved")) {
            EXPECT_EQ(qvtest::read_file(outside / "moved" / "main.aux"), aux);
        }
    }
}

// A folder of the project whose real path is longer than the system tells of a descriptor
// (PATH_MAX, 4 KiB): the host stages a longer text of a file there during a job whose
// daemon is then killed. The staging is recorded beside the job's note all the same, by the
// key the note's walk gives that path, and the next open leaves the file as staged.
TEST(TakeBack, AFileStagedDuringAKilledJobWhereThePathIsLongerThanTheSystemTellsIsLeftWhole) {
    qvtest::TempDir dir("vorn-longstage");
    const MirrorDirs dirs(dir.path());
    const fs::path &mirror = dirs.mirror, &build = dirs.build;
    const std::string name(250, 'd');
    constexpr int kDepth = 20;
    std::string rel;
    for (int i = 0; i < kDepth; ++i) rel += name + "/";
    rel += "main.tex";
    ASSERT_GT((mirror / rel).native().size(), std::size_t{PATH_MAX});
    const std::string first = "\\input x\n", staged = "\\documentclass{article}\\begin{document}Hi.\\end{document}\n";
    ASSERT_TRUE(mirror::atomic_write_beneath(mirror, rel, first));
    const int code = exit_of_killed_daemons_job([&] {
        auto host = std::make_shared<mirror::HostWrites>();
        const HeldNote held(build, mirror, host);
        const auto st = mirror::atomic_write_beneath(mirror, rel, staged, host.get());
        if (!st) std::fprintf(stderr, "%s\n", st.error().chain_text().c_str());
        ::_exit(st ? 0 : 1);
    });
    EXPECT_EQ(code, 0) << "the staging failed";
    EXPECT_TRUE(HeldNote::bring_back(build, mirror, {}));
    // Read through each folder's descriptor: no path that long opens.
    const UniqueFd folder(qvtest::open_nested(mirror, kDepth, name));
    ASSERT_TRUE(folder);
    const UniqueFd file(::openat(folder.get(), "main.tex", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    std::string text(staged.size() + 1, '\0');
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(file.get(), text.data(), text.size()), 0)));
    EXPECT_EQ(text, staged);
}

// A project file the build folder holds a second name of (a bibliography linked there for
// bibtex) that a killed daemon's job grew is cut back at the next open, through both names:
// the project's name is the host's file, never removed for being linked.
TEST(TakeBack, AProjectFileLinkedIntoTheBuildFolderIsCutBackNotRemovedAtTheNextOpen) {
    qvtest::TempDir dir("vorn-linked");
    const MirrorDirs dirs(dir.path());
    const fs::path &mirror = dirs.mirror, &build = dirs.build;
    const std::string bib = "@misc{a, title={A}}\n";
    ASSERT_TRUE(mirror::atomic_write_beneath(mirror, "refs.bib", bib));
    fs::create_hard_link(mirror / "refs.bib", build / "refs.bib");
    const int code = exit_of_killed_daemons_job([&] {
        const HeldNote held(build, mirror, std::make_shared<mirror::HostWrites>());
        UniqueFd fd(::open((build / "refs.bib").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const std::string more(kMiB, 'y');
        ::_exit(fd && ::write(fd.get(), more.data(), more.size()) == static_cast<ssize_t>(more.size()) ? 0 : 2);
    });
    ASSERT_EQ(code, 0) << "the job's write failed";
    EXPECT_TRUE(HeldNote::bring_back(build, mirror, {}));
    ASSERT_TRUE(fs::exists(mirror / "refs.bib")) << "the project's file is gone";
    EXPECT_EQ(qvtest::read_file(mirror / "refs.bib"), bib);
}

}  // namespace
