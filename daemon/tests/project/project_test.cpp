// The project against the fake preview driver: the exact command line, environment and
// process group, ending a child, the re-prime, staging and its refusals, messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base64.h"
#include "family.h"
#include "preseed.h"
#include "project.h"
#include "project_fixture.h"
#include "qvtest/support.h"
#include "spawn.h"
#include "sys.h"

namespace fs = std::filesystem;
using namespace vornd;
using namespace vornd::project;

namespace {

using namespace project_test;

// The reaper thread kills and waits in the background: gone means reaped, not a zombie.
bool process_gone(pid_t pid) {
    // Signal 0 only probes, and a zombie still answers it, so ESRCH comes only once the process
    // has been waited for. The loop gives up after 300 tries of 10 ms, about three seconds.
    for (int i = 0; i < 300; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t driver_pid(const Project& p) {
    // The child's process group id equals its pid; the fake logs its cwd, not its pid,
    // so find the pid from /proc by command line.
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only all-digit entries are processes; the filter also keeps std::stoi below from
        // throwing on names such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), {});
        // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so find
        // searches all of them. The mirror path tells this fixture's driver from one that another
        // test runs at the same time. A process that ended since the listing reads as empty and
        // does not match.
        if (cmd.find("quarvelle-headless") != std::string::npos && cmd.find(p.dirs().mirror.string()) != std::string::npos)
            return std::stoi(name);
    }
    // Callers must check for -1 before they use the result as a pid: kill(-1, ...) addresses every
    // process the user may signal.
    return -1;
}

TEST(ProjectSpawn, ArgvEnvironmentAndProcessGroup) {
    struct Case {
        std::string root;
        std::vector<std::string> includes;
    };
    Fixture f;
    const std::string m = f.mirror().string();
    // The search order depends on where the root lies. A top-level root gets the build folder
    // before the mirror; a nested one gets the mirror, then ".", then the build folder.
    const Case cases[] = {
        {"main.tex", {"-I", m + "/.vornd/build", "-I", m}},
        {"sub/main.tex", {"-I", m, "-I", ".", "-I", m + "/.vornd/build"}},
    };
    for (const auto& c : cases) {
        f.tmp.write("mirror/" + c.root, "% pages: 1\n");
        // All cases share one fixture and one log, so the old log must go for lines.at(0) to be
        // this round's start line.
        fs::remove(f.log);
        // The fractional 149.5 must reach the command line as the whole number 150.
        auto p = f.make(c.root, 149.5);
        Events ev;
        ASSERT_TRUE(p->spawn_child(ev.tx)) << c.root;
        ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::TypesetDone>() != nullptr; }));
        auto lines = read_lines(f.log);
        std::string want = "start -json -texlive";
        for (const auto& a : c.includes) want += " " + a;
        want += " --raster-dir " + fs::canonical(f.tmp.path() / "rasters").string() +
                " --raster-dpi 150 --raster-format png " + m + "/" + c.root;
        // The start line is compared whole, so a changed argument order fails too. The environment
        // and cwd lines are only searched for, and their position is free.
        EXPECT_EQ(lines.at(0), want);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env SOURCE_DATE_EPOCH=1769900000"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env FORCE_SOURCE_DATE=1"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env OBJC_DISABLE_INITIALIZE_FORK_SAFETY=YES"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "cwd " + m), lines.end());

        pid_t pid = driver_pid(*p);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::getpgid(pid), pid) << "own process group";
        // Read before the kill, because kill_child itself must raise the incarnation.
        const std::uint64_t key = p->incarnation;
        p->kill_child();
        EXPECT_GT(p->incarnation, key);
        EXPECT_TRUE(process_gone(pid)) << "kill_child leaves no process";
        EXPECT_FALSE(p->has_child());
    }
}

TEST(ProjectSpawn, RootNotStagedStartsNothing) {
    Fixture f;
    auto p = f.make("missing.tex");
    Events ev;
    auto st = p->spawn_child(ev.tx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "root missing.tex not staged yet");
    // The incarnation still at 0 and the absent log together show that the refusal came before any
    // driver ran.
    EXPECT_EQ(p->incarnation, 0u);
    EXPECT_FALSE(fs::exists(f.log));
}

TEST(ProjectSpawn, MissingDriverStillRefreshesTheTreeStamp) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "x");
    f.tmp.write("tl/texmf-dist/ls-R", "% ls-R");
    auto p = f.make("main.tex");
    p->tl_root = f.tmp.path() / "tl";
    p->driver = f.tmp.path() / "no-driver";
    Events ev;
    auto st = p->spawn_child(ev.tx);
    ASSERT_FALSE(st);
    // rfind with position 0 is a prefix test; the message goes on with a path that differs on each
    // run.
    EXPECT_EQ(st.error().message().rfind("quarvelle-headless binary not found or not executable at ", 0), 0u);
    // The stamp is set although the spawn failed, so the tree is looked at even when the driver
    // cannot start.
    EXPECT_TRUE(p->tree_stamp);
    EXPECT_EQ(p->incarnation, 0u);
}

TEST(ProjectSpawn, KillLeavesNoDescriptor) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "x");
    // The iterator's own descriptor on /proc/self/fd is counted as well, but equally in each call,
    // so comparisons hold.
    auto count_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    auto p = f.make("main.tex");
    Events ev;
    // The pipe to the child guard opens with the first child of the process and stays:
    // a child started before the count keeps it out.
    ASSERT_TRUE(spawn::retry(std::chrono::seconds(2), spawn::Command("true")));
    const std::size_t before = count_fds();
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::TypesetDone>() != nullptr; }));
    p->kill_child();
    // The readers end at end of file and close their pipes; the reaper closes the rest.
    bool back = false;
    // Those threads finish at their own pace after kill_child returns, so the count is polled for
    // up to about three seconds rather than read once.
    for (int i = 0; i < 300 && !back; ++i) {
        back = count_fds() <= before;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(back) << count_fds() << " > " << before;
}

TEST(ProjectVfs, ReprimeSendsOnlyWhatDiffersAndBinaryLimit) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    auto p = f.make("main.tex");
    // Four files are booked before the child exists, so the spawn has to decide on each. The copy
    // equal to disk is skipped, the differing text is sent, the binary of exactly kSmallBinaryMax
    // bytes is sent, and the one a single byte longer is not.
    p->book("same.tex", "on disk");
    f.tmp.write("mirror/same.tex", "on disk");
    p->book("edited.tex", "editor copy");
    f.tmp.write("mirror/edited.tex", "disk copy");
    // The byte 0xff never occurs in valid UTF-8, so this body cannot travel as a text open and
    // must use open-base64.
    std::string bin(kSmallBinaryMax, '\xff');
    p->book("fig.bin", bin);
    p->book("big.bin", bin + "\xff");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ASSERT_TRUE(f.wait_commands(2));
    // wait_commands returns once two commands are there; the pause gives an unwanted third one
    // time to show up in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cmds = f.commands();
    EXPECT_EQ(cmds.size(), 2u);
    EXPECT_TRUE(p->vfs_open.count("edited.tex"));
    EXPECT_TRUE(p->vfs_open.count("fig.bin"));
    EXPECT_FALSE(p->vfs_open.count("same.tex"));
    EXPECT_FALSE(p->vfs_open.count("big.bin"));
    int b64 = 0;
    for (const auto& c : cmds) b64 += c.rfind("[\"open-base64\"", 0) == 0;
    EXPECT_EQ(b64, 1);
    EXPECT_EQ(p->sent, 2u);
}

TEST(ProjectVfs, OneChangedCharacterIsOneChangeWithByteOffsets) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    auto p = f.make("main.tex");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    auto r1 = p->stage_batch({{"ch.tex", std::string("caf\xC3\xA9 one"), std::nullopt}}, false);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r1));
    auto r2 = p->stage_batch({{"ch.tex", std::string("caf\xC3\xA9 onX"), std::nullopt}}, false);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    ASSERT_TRUE(f.wait_commands(2));
    auto cmds = f.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].rfind("[\"open\",", 0), 0u);
    // The offset counts bytes: "caf" is 3, the accented letter 2, and the space, "o" and "n" 3
    // more, which makes 8. Counted in characters it would be 7. One byte is replaced by "X".
    EXPECT_EQ(cmds[1], "[\"change\",\"" + f.mirror().string() + "/ch.tex\",8,1,\"X\"]");
    // The open was command 1 and the change command 2, so 2 is the number still to be
    // acknowledged.
    EXPECT_EQ(p->pending_change, std::optional<std::uint64_t>(2));
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) {
        auto c = e.get<TexEvent::ChangesSeen>();
        return c && c->seq >= 2;
    }));
    EXPECT_FALSE(p->pending_change);
    EXPECT_EQ(p->acked_seq, 2u);
}

TEST(ProjectFamily, RemovedFilesAreClosedAndUnbooked) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    f.tmp.write("mirror/main.aux", "old");
    f.tmp.write("mirror/.vornd/build/main.aux", "\\relax new");
    f.tmp.write("mirror/.vornd/build/main.toc", "toc");
    auto p = f.make("main.tex");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    // The name that climbs out of the folder is dropped from the result without failing the valid
    // one beside it. main.toc lies in the build folder but is not named, so it is not pushed.
    auto pushed = p->propagate_published_family({"main.aux", "../evil.aux"}, {});
    EXPECT_EQ(pushed, std::vector<std::string>{"main.aux"});
    EXPECT_TRUE(p->vfs_open.count("main.aux"));
    auto closed = p->propagate_published_family({}, {"main.aux"});
    EXPECT_EQ(closed, std::vector<std::string>{"main.aux"});
    EXPECT_FALSE(p->vfs_open.count("main.aux"));
    EXPECT_FALSE(p->staged.count("main.aux"));
    ASSERT_TRUE(f.wait_commands(2));
    // Index 0 is the open from the first call, so the close must follow it.
    EXPECT_EQ(f.commands().at(1), "[\"close\",\"" + f.mirror().string() + "/main.aux\"]");
}

TEST(ProjectFamily, ChecksumSeesTheStagedCopyTheChildHolds) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "x");
    f.tmp.write("mirror/.vornd/build/main.aux", "published");
    f.tmp.write("mirror/main.aux", "on disk");
    auto p = f.make("main.tex");
    const std::uint64_t disk = p->fast_family_checksum();
    p->book("main.aux", "editor copy");
    EXPECT_EQ(p->fast_family_checksum(), disk) << "a staged copy the child does not hold changes nothing";
    // Marks the file as held without starting a child; from here on the staged copy counts in the
    // checksum.
    p->vfs_open.insert("main.aux");
    EXPECT_NE(p->fast_family_checksum(), disk);
    EXPECT_EQ(p->staged_open("main.aux"), std::optional<std::string>("editor copy"));
    // Nine is the length of "published", the build folder's copy, and not of "on disk" (7) or
    // "editor copy" (11).
    EXPECT_EQ(p->baseline_aux_bytes(), 9u);
    const std::uint64_t before = p->sent;
    // The counter has not moved since it was read, so no command went out and the aux stays untold
    // even though true is passed.
    p->aux_change_sent(before, true);
    EXPECT_TRUE(p->aux.is_untold()) << "nothing went out";
}

TEST(ProjectRender, AnswerWaitsForTheAcknowledgement) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 2\n");
    auto p = f.make("main.tex");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    auto seq = p->send_render_request(1);
    ASSERT_TRUE(seq);
    EXPECT_FALSE(p->take_render_answer(1));
    ASSERT_TRUE(ev.pump(*p, [&](const TexEvent& e) {
        auto c = e.get<TexEvent::ChangesSeen>();
        // An acknowledgement may cover later commands too, hence "at least" and not "equal".
        return c && c->seq >= *seq;
    }));
    EXPECT_TRUE(p->take_render_answer(1));
    // Taking the answer consumes it, so a second call finds none.
    EXPECT_FALSE(p->take_render_answer(1));
    auto set = p->set_raster(std::nullopt, 149.5);
    // The result has two layers: the outer one says whether the call succeeded, the inner bool is
    // its answer. With the child killed, the last line expects success holding false, whereas
    // send_child returns an error.
    ASSERT_TRUE(set);
    EXPECT_TRUE(*set);
    EXPECT_EQ(p->raster_dpi, 150.0);
    p->kill_child();
    auto st = p->send_child(nlohmann::json::array({"rescan"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "quarvelle child not running");
    EXPECT_FALSE(*p->set_raster(std::string("raw"), std::nullopt));
}

TEST(Preseed, SeedsAuxAndBibliography) {
    qvtest::TempDir tmp;
    fs::path m = tmp.path() / "mirror", b = m / ".vornd/build";
    tmp.write("mirror/main.tex", "% \\bibliography{refs}\n");
    tmp.write("mirror/sub/other.tex", "\\addbibresource{x}");
    auto r = preseed::preseed_build(m, b, "main");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"main.aux", "main.bbl"}));
    EXPECT_EQ(*sys::read_file(b / "main.aux"), "\\relax\n");
    // Both files are there from the first call, so the second must create nothing and leave this
    // text as it is.
    tmp.write("mirror/.vornd/build/main.aux", "kept");
    EXPECT_TRUE(preseed::preseed_build(m, b, "main")->empty());
    EXPECT_EQ(*sys::read_file(b / "main.aux"), "kept");
    qvtest::TempDir t2;
    t2.write("mirror/sub/x.tex", "\\bibliography{refs}");
    // Here the bibliography command stands only in a subfolder and in a file with an upper-case
    // extension. Neither brings a .bbl, so j.aux is the only file seeded.
    t2.write("mirror/UP.TEX", "\\bibliography{refs}");
    auto r2 = preseed::preseed_build(t2.path() / "mirror", t2.path() / "b", "j");
    EXPECT_EQ(*r2, std::vector<std::string>{"j.aux"});
}

}  // namespace
