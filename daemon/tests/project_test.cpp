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

#include "preseed.h"
#include "publish/family.h"
#include "project.h"
#include "qvtest/support.h"
#include "sys.h"

namespace fs = std::filesystem;
using namespace vornd;
using namespace vornd::project;

namespace {

// A file that does not exist gives an empty list, not an error, so the log can be polled before
// the driver has created it.
std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A project folder with the fake driver and an engine beside it.
struct Fixture {
    qvtest::TempDir tmp;
    fs::path bin, log;
    // The fake driver gets the real program's file name, and the engine beside it is an empty
    // script that exits with 0. The log variable is set in this process and inherited by the
    // drivers it spawns, so it must be set before spawn_child.
    Fixture() {
        bin = tmp.path() / "bin";
        fs::create_directories(bin);
        fs::copy_file(qvtest::program("fake-quarvelle-headless"), bin / "quarvelle-headless");
        std::ofstream(bin / "quarvelle-xetex") << "#!/bin/sh\n";
        fs::permissions(bin / "quarvelle-xetex", fs::perms::owner_all);
        log = tmp.path() / "driver.log";
        ::setenv("FAKE_QUARVELLE_LOG", log.c_str(), 1);
        ::unsetenv("QUARVELLE_PDFIUM_LIB");
        fs::create_directories(tmp.path() / "mirror");
        fs::create_directories(tmp.path() / "rasters");
    }
    // The variable belongs to the whole process and would otherwise carry over into later tests.
    ~Fixture() { ::unsetenv("FAKE_QUARVELLE_LOG"); }
    // Expected commands are compared as text with absolute paths, so links in the temporary
    // folder's path are resolved first. The folder must exist for canonical to succeed.
    fs::path mirror() const { return fs::canonical(tmp.path() / "mirror"); }
    // The build folder lies inside the mirror, under the reserved name .vornd. The raster size
    // limit of 200 << 20 is 209715200 bytes. Tests pass a dpi of 149.5 to check rounding.
    std::unique_ptr<Project> make(const std::string& root, double dpi = 110) {
        ProjectDirs d;
        d.project_id = "p";
        d.root = root;
        d.mirror = mirror();
        d.build = d.mirror / ".vornd/build";
        d.rasters = fs::canonical(tmp.path() / "rasters");
        return std::make_unique<Project>(d, bin / "quarvelle-headless", 1769900000, "png", 200 << 20, dpi);
    }
    // Strips the four-character prefix, so a log line such as cmd ["rescan"] is returned as
    // ["rescan"]. Start, environment and folder lines are left out.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& l : read_lines(log))
            if (l.rfind("cmd ", 0) == 0) out.push_back(l.substr(4));
        return out;
    }
    // Waits until the driver has logged `n` commands.
    bool wait_commands(std::size_t n) const {
        for (int i = 0; i < 1000; ++i) {  // 10 s: the machine is shared
            // More commands than asked for also count as success, so a test that needs an exact
            // number compares the size afterwards.
            if (commands().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// The sending end goes to spawn_child, and the driver's messages then wait in the channel until
// pump() applies them. Project state that depends on driver events therefore changes just while a
// test is pumping, which makes checks before and after it reliable.
struct Events {
    server::MsgSender tx;
    server::MsgReceiver rx;
    Events() {
        auto [t, r] = make_channel<server::Msg>();
        tx = std::move(t);
        rx = std::move(r);
    }
    // Feeds driver messages to the project until `stop` holds or time runs out.
    template <class F>
    bool pump(Project& p, F stop) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The short wait lets the loop look at its deadline again even when the driver sends
            // nothing.
            auto m = rx.recv_timeout(std::chrono::milliseconds(50));
            if (!m) continue;
            if (auto* t = m->get<server::Msg::Tex>()) {
                // After a kill or a respawn the channel can still hold messages of the earlier
                // child. Their key no longer matches the incarnation, and applying them would mix
                // two children's states.
                if (t->child != p.incarnation) continue;
                // The event is applied before the stop condition is asked, so when pump() returns
                // true the project already reflects the event that ended it.
                p.note_tex(*t->event);
                if (stop(*t->event)) return true;
            }
        }
        return false;
    }
};

// The reaper thread kills and waits in the background: gone means reaped, not a zombie.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        // Signal 0 sends nothing and just tests for existence. It still succeeds on a zombie, so
        // ESRCH appears after the process has been reaped.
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
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), {});
        // The mirror path is part of the match because other drivers may be running on the
        // machine, while the mirror lies in this test's own temporary folder.
        if (cmd.find("quarvelle-headless") != std::string::npos && cmd.find(p.dirs().mirror.string()) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// Checks the complete command line as one string, so the order of the search folders is fixed as
// well: a root at the top searches the build folder before the mirror, a nested root searches the
// mirror, then ".", then the build folder.
TEST(ProjectSpawn, ArgvEnvironmentAndProcessGroup) {
    struct Case {
        std::string root;
        std::vector<std::string> includes;
    };
    Fixture f;
    const std::string m = f.mirror().string();
    const Case cases[] = {
        {"main.tex", {"-I", m + "/.vornd/build", "-I", m}},
        {"sub/main.tex", {"-I", m, "-I", ".", "-I", m + "/.vornd/build"}},
    };
    for (const auto& c : cases) {
        f.tmp.write("mirror/" + c.root, "% pages: 1\n");
        fs::remove(f.log);
        // The dpi of 149.5 must reach the driver rounded, as --raster-dpi 150.
        auto p = f.make(c.root, 149.5);
        Events ev;
        ASSERT_TRUE(p->spawn_child(ev.tx)) << c.root;
        // The log is read after the first typeset has been reported, when the driver has certainly
        // started.
        ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::TypesetDone>() != nullptr; }));
        auto lines = read_lines(f.log);
        std::string want = "start -json -texlive";
        for (const auto& a : c.includes) want += " " + a;
        want += " --raster-dir " + fs::canonical(f.tmp.path() / "rasters").string() +
                " --raster-dpi 150 --raster-format png " + m + "/" + c.root;
        EXPECT_EQ(lines.at(0), want);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env SOURCE_DATE_EPOCH=1769900000"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env FORCE_SOURCE_DATE=1"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "env OBJC_DISABLE_INITIALIZE_FORK_SAFETY=YES"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "cwd " + m), lines.end());

        pid_t pid = driver_pid(*p);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::getpgid(pid), pid) << "own process group";
        const std::uint64_t key = p->incarnation;
        p->kill_child();
        // Killing raises the incarnation, so messages the dead child left in the channel no longer
        // match and are dropped by pump().
        EXPECT_GT(p->incarnation, key);
        EXPECT_TRUE(process_gone(pid)) << "kill_child leaves no process";
        EXPECT_FALSE(p->has_child());
    }
}

// The missing root is noticed before a child is started: the incarnation stays 0 and the driver's
// log is not even created.
TEST(ProjectSpawn, RootNotStagedStartsNothing) {
    Fixture f;
    auto p = f.make("missing.tex");
    Events ev;
    auto st = p->spawn_child(ev.tx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "root missing.tex not staged yet");
    EXPECT_EQ(p->incarnation, 0u);
    EXPECT_FALSE(fs::exists(f.log));
}

TEST(ProjectSpawn, KillLeavesNoDescriptor) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "x");
    // Listing the folder opens a descriptor of its own, which is counted in both measurements and
    // so cancels out.
    auto count_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    auto p = f.make("main.tex");
    Events ev;
    // Counted after the project and the channel exist, so that whatever they hold open belongs to
    // the baseline.
    const std::size_t before = count_fds();
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::TypesetDone>() != nullptr; }));
    p->kill_child();
    // The readers end at end of file and close their pipes; the reaper closes the rest.
    bool back = false;
    // Readers and the reaper close their descriptors in the background after kill_child returns,
    // so the count is polled for up to 3 s.
    for (int i = 0; i < 300 && !back; ++i) {
        back = count_fds() <= before;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(back) << count_fds() << " > " << before;
}

// The booked copies are compared with the disk when a child starts. same.tex equals its file and
// is not sent, edited.tex differs and is opened, fig.bin has exactly kSmallBinaryMax bytes and
// goes out as base64, and big.bin is one byte over the limit and is held back.
TEST(ProjectVfs, ReprimeSendsOnlyWhatDiffersAndBinaryLimit) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    auto p = f.make("main.tex");
    p->book("same.tex", "on disk");
    f.tmp.write("mirror/same.tex", "on disk");
    p->book("edited.tex", "editor copy");
    f.tmp.write("mirror/edited.tex", "disk copy");
    // The byte 0xff cannot occur in UTF-8, so these contents count as binary and not as text.
    std::string bin(kSmallBinaryMax, '\xff');
    p->book("fig.bin", bin);
    p->book("big.bin", bin + "\xff");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ASSERT_TRUE(f.wait_commands(2));
    // wait_commands returns at the second command; this pause gives an unwanted third one time to
    // appear in the log before the exact count is checked.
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

// Offsets in a change count bytes, not characters. In the first text the accented letter takes
// bytes 3 and 4, so the final "e" is at byte 8, though it is character 7. The expected command
// replaces one byte there with "X".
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
    EXPECT_EQ(cmds[1], "[\"change\",\"" + f.mirror().string() + "/ch.tex\",8,1,\"X\"]");
    // The change was the second command sent, hence 2. The acknowledgement may already be waiting
    // in the channel, but it takes effect when pump() applies it.
    EXPECT_EQ(p->pending_change, std::optional<std::uint64_t>(2));
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) {
        auto c = e.get<TexEvent::ChangesSeen>();
        return c && c->seq >= 2;
    }));
    // An acknowledgement that reaches the pending number clears it and moves acked_seq forward.
    EXPECT_FALSE(p->pending_change);
    EXPECT_EQ(p->acked_seq, 2u);
}

// A batch is checked as a whole before its files are written. Good entries ahead of a bad one,
// like a.tex and b.tex in the first row, must not reach the disk, and the book must keep its
// single entry.
TEST(ProjectStage, RefusalsChangeNothing) {
    struct Case {
        std::string name;
        std::vector<StageFile> files;
        bool fold;
        std::string code, message;
        std::vector<std::string> paths;
    };
    const std::string ok = "x";
    // Path conflicts name both sides in paths, the requested file first and then what stands in
    // its way; the other refusals leave the list empty. For the base64 rows, "eA==" is the valid
    // form of "x", and "eA=" lacks one padding character.
    const Case cases[] = {
        {"unsafe third entry",
         {{"a.tex", ok, {}}, {"b.tex", ok, {}}, {"../c.tex", ok, {}}},
         false,
         "stage:unsafe_path",
         "rejected path \"../c.tex\"",
         {}},
        {"reserved", {{".vornd/x", ok, {}}}, false, "stage:reserved_path", "rejected path \".vornd/x\"", {}},
        {"reserved under a fold", {{".VORND/x", ok, {}}}, true, "stage:reserved_path", "rejected path \".VORND/x\"", {}},
        {"both bodies",
         {{"a.tex", ok, std::string("eA==")}},
         false,
         "infra:protocol",
         "file \"a.tex\" needs exactly one of text|base64",
         {}},
        {"bad base64", {{"a.bin", {}, std::string("eA=")}}, false, "infra:protocol", "file \"a.bin\" has invalid base64", {}},
        {"same file twice",
         {{"a.tex", std::string("1"), {}}, {"a.tex", std::string("2"), {}}},
         false,
         "stage:path_conflict",
         "path conflict: \"a.tex\" is staged twice with different contents",
         {"a.tex", "a.tex"}},
        {"other spelling",
         {{"KEEP.tex", ok, {}}},
         true,
         "stage:path_conflict",
         "path conflict: \"KEEP.tex\" is the project file \"keep.tex\" under another spelling on this filesystem",
         {"KEEP.tex", "keep.tex"}},
        {"needs folder",
         {{"plain/a.tex", ok, {}}},
         false,
         "stage:path_conflict",
         "path conflict: \"plain\" is a file in the project and \"plain/a.tex\" needs it to be a folder",
         {"plain/a.tex", "plain"}},
        {"holds files",
         {{"figs", ok, {}}},
         false,
         "stage:path_conflict",
         "path conflict: \"figs\" is a folder in the project (it holds \"figs/b/c.png\")",
         {"figs", "figs/b/c.png"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto p = f.make("main.tex");
        f.tmp.write("mirror/keep.tex", "kept");
        // This file and the figs folder are written to the mirror without being booked, so the
        // conflicts with them have to be found on the disk.
        f.tmp.write("mirror/plain", "a file");
        f.tmp.write("mirror/figs/b/c.png", "png");
        p->book("keep.tex", "kept");
        // The fold is switched on after keep.tex was booked, so names booked earlier must be found
        // under it too, or the KEEP.tex row would be accepted.
        if (c.fold) p->set_name_fold(true, false);
        auto r = p->stage_batch(c.files, false);
        ASSERT_TRUE(std::holds_alternative<StageRejected>(r)) << c.name;
        const auto& rej = std::get<StageRejected>(r);
        EXPECT_EQ(rej.reason.code(), c.code) << c.name;
        EXPECT_EQ(rej.message, c.message) << c.name;
        EXPECT_EQ(rej.paths, c.paths) << c.name;
        EXPECT_FALSE(fs::exists(f.tmp.path() / "mirror/a.tex")) << c.name;
        EXPECT_FALSE(fs::exists(f.tmp.path() / "mirror/b.tex")) << c.name;
        EXPECT_EQ(p->staged.size(), 1u) << c.name;
    }
}

TEST(ProjectStage, CleanRemovesObstaclesAndEmptyFoldersAlways) {
    Fixture f;
    auto p = f.make("main.tex");
    f.tmp.write("mirror/plain", "a file");
    fs::create_directories(f.tmp.path() / "mirror/empty/deeper");
    // Covers both directions in one batch: plain is a file that has to become a folder, and empty
    // is a folder tree that has to become a file.
    auto r = p->stage_batch({{"plain/a.tex", std::string("x"), {}}, {"empty", std::string("y"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r));
    EXPECT_EQ(std::get<StageOutcome>(r).staged, 2u);
    EXPECT_EQ(*sys::read_file(f.tmp.path() / "mirror/plain/a.tex"), "x");
    EXPECT_EQ(*sys::read_file(f.tmp.path() / "mirror/empty"), "y");
    // Without clean, a tree of empty folders still goes.
    fs::create_directories(f.tmp.path() / "mirror/e2/d");
    // Clean is off, yet the batch is accepted: folders that hold no files lose nothing by being
    // removed, unlike figs in the refusal cases.
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"e2", std::string("z"), {}}}, false)));
}

TEST(ProjectStage, SecurityCases) {
    Fixture f;
    qvtest::TempDir outside;
    auto p = f.make("main.tex");
    const fs::path m = f.mirror();
    // An ancestor linked outside the mirror.
    fs::create_directory_symlink(outside.path(), m / "out");
    // The name itself contains no "..", so the refusal has to come from following the link on the
    // disk and finding that it leaves the mirror.
    auto r1 = p->stage_batch({{"out/evil.tex", std::string("x"), {}}}, false);
    ASSERT_TRUE(std::holds_alternative<StageRejected>(r1));
    EXPECT_EQ(std::get<StageRejected>(r1).reason.code(), "stage:unsafe_path");
    EXPECT_FALSE(fs::exists(outside.path() / "evil.tex"));
    // A FIFO at the target: reading it must not wait, and it is replaced by the rename.
    ASSERT_EQ(::mkfifo((m / "pipe.tex").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    // Opening a FIFO for reading normally waits for a writer, and there is none here. The old
    // content at the target therefore must not be read in a blocking way.
    auto r2 = p->stage_batch({{"pipe.tex", std::string("text"), {}}}, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    EXPECT_EQ(*sys::read_file(m / "pipe.tex"), "text");
    // An obstacle behind a link: clean removes the link entry, never what it points at.
    std::ofstream(outside.path() / "precious") << "keep";
    fs::create_directory(outside.path() / "d");
    std::ofstream(outside.path() / "d/inside") << "keep";
    fs::create_directory_symlink(outside.path() / "d", m / "dirlink");
    // The obstacle is a link to a folder that holds a file. Removing it recursively through the
    // link would destroy d/inside in the outside folder.
    auto r3 = p->stage_batch({{"dirlink", std::string("now a file"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r3));
    EXPECT_TRUE(fs::exists(outside.path() / "d/inside"));
    EXPECT_EQ(*sys::read_file(m / "dirlink"), "now a file");
    // A folder obstacle holding a link to an outside folder: the link goes, not its files.
    fs::create_directories(m / "figs");
    fs::create_directory_symlink(outside.path() / "d", m / "figs/inner");
    auto held = p->stage_batch({{"figs", std::string("file"), {}}}, false);
    ASSERT_TRUE(std::holds_alternative<StageRejected>(held));
    // The link counts as content of figs and is reported under its own name; the search does not
    // follow it to the file behind it.
    EXPECT_EQ(std::get<StageRejected>(held).paths, (std::vector<std::string>{"figs", "figs/inner"}));
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"figs", std::string("file"), {}}}, true)));
    EXPECT_TRUE(fs::exists(outside.path() / "d/inside"));
    EXPECT_EQ(*sys::read_file(m / "figs"), "file");
    // A link planted where a predictable temporary name (pid and the name's FNV-1a hash)
    // would be: the write uses a random name created exclusively, so nothing is written
    // through it.
    char hash[32];
    std::snprintf(hash, sizeof hash, "%llx", static_cast<unsigned long long>(publish::fnv1a64("t.tex")));
    fs::create_symlink(outside.path() / "precious", m / (".vornd-stage-" + std::to_string(::getpid()) + "-" + hash));
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"t.tex", std::string("t"), {}}}, false)));
    // The content behind the planted link is unchanged, which shows that the staging write did not
    // go through that name.
    EXPECT_EQ(*sys::read_file(outside.path() / "precious"), "keep");
}

// Follows a file through three batches with clean: replaced under another spelling, dropped
// because the batch does not name it, and finally an empty batch that clears the book.
TEST(ProjectStage, CleanReplacesAnotherSpellingAndForgetsUnnamedFiles) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    auto p = f.make("main.tex");
    p->set_name_fold(true, false);  // ext4 folds nothing: the fold is injected
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(
        p->stage_batch({{"main.tex", std::string("% pages: 1\n"), {}}, {"keep.tex", std::string("k"), {}}}, false)));
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    // Without clean this spelling would be refused as a path conflict. With clean the old name
    // leaves the disk and the book, and the new one takes its place.
    auto r = p->stage_batch({{"main.tex", std::string("% pages: 1\n"), {}}, {"KEEP.tex", std::string("K"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r));
    EXPECT_TRUE(std::get<StageOutcome>(r).forgot);
    EXPECT_FALSE(fs::exists(f.mirror() / "keep.tex"));
    EXPECT_EQ(*sys::read_file(f.mirror() / "KEEP.tex"), "K");
    EXPECT_FALSE(p->staged.count("keep.tex"));
    // The index maps the folded name to the spelling now in use, so the key stays "keep.tex" while
    // its value becomes "KEEP.tex".
    EXPECT_EQ(p->fold_index.at("keep.tex"), "KEEP.tex");
    // The child is still running at this point, and the old spelling is remembered as forgotten
    // for it.
    EXPECT_TRUE(p->vfs_forgotten.count("keep.tex"));
    // With clean, a staged file the batch does not name goes from the mirror and the book.
    auto r2 = p->stage_batch({{"main.tex", std::string("% pages: 1\n"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    EXPECT_FALSE(fs::exists(f.mirror() / "KEEP.tex"));
    EXPECT_EQ(p->staged.size(), 1u);
    // An empty batch is accepted and, with clean, removes every staged file.
    auto r3 = p->stage_batch({}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r3));
    // The outcome counts the files in the batch, not the files removed, so clearing the project
    // reports 0.
    EXPECT_EQ(std::get<StageOutcome>(r3).staged, 0u);
    EXPECT_TRUE(p->staged.empty());
    p->kill_child();
}

TEST(ProjectStage, TextEqualToDiskSendsNothingAndShadowedCopiesReopen) {
    Fixture f;
    f.tmp.write("mirror/sub/main.tex", "% pages: 1\n");
    auto p = f.make("sub/main.tex");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    // Written to the mirror behind the project's back, so the batch that follows finds the same
    // text already on disk and has nothing to tell the child.
    f.tmp.write("mirror/same.tex", "same");
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"same.tex", std::string("same"), {}}}, false)));
    EXPECT_FALSE(p->vfs_open.count("same.tex"));
    // sub/x.tex is held open; a new top-level x.tex hides it in the nested root's search
    // (mirror before "."), so its copy is closed and opened again after the new file.
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"sub/x.tex", std::string("inner"), {}}}, false)));
    ASSERT_TRUE(p->vfs_open.count("sub/x.tex"));
    // Cleared by hand, so that the check after the next batch speaks for that batch and not for an
    // earlier one.
    p->binary_changed = false;
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"x.tex", std::string("outer"), {}}}, false)));
    EXPECT_TRUE(p->binary_changed) << "a reopened shadowed copy asks for a rescan";
    // The count of four also confirms that same.tex caused no command. The order matters: the
    // inner copy is closed before the outer file is opened and opened again after it.
    ASSERT_TRUE(f.wait_commands(4));
    auto cmds = f.commands();
    const std::string m = f.mirror().string();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "[\"open\",\"" + m + "/sub/x.tex\",\"inner\"]");
    EXPECT_EQ(cmds[1], "[\"close\",\"" + m + "/sub/x.tex\"]");
    EXPECT_EQ(cmds[2], "[\"open\",\"" + m + "/x.tex\",\"outer\"]");
    EXPECT_EQ(cmds[3], "[\"open\",\"" + m + "/sub/x.tex\",\"inner\"]");
    p->kill_child();
}

// The two contents differ by one byte around kSmallBinaryMax. Exactly at the limit the file takes
// the small path and sets binary_changed; one byte more sets large_binary in the outcome and
// large_binary_pending in the project. No child is needed for either.
TEST(ProjectStage, LargeBinaryTakesTheLargePath) {
    Fixture f;
    auto p = f.make("main.tex");
    std::string small(kSmallBinaryMax, '\xfe'), large(kSmallBinaryMax + 1, '\xfe');
    auto r1 = p->stage_batch({{"s.bin", {}, base64_encode(small)}}, false);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r1));
    EXPECT_FALSE(std::get<StageOutcome>(r1).large_binary);
    EXPECT_TRUE(p->binary_changed);
    auto r2 = p->stage_batch({{"l.bin", {}, base64_encode(large)}}, false);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    EXPECT_TRUE(std::get<StageOutcome>(r2).large_binary);
    EXPECT_TRUE(p->large_binary_pending);
}

// The build folder holds newer text than the mirror's main.aux, so pushing main.aux opens it in
// the child. main.toc lies in the build folder too, but it is not in the list and is not pushed.
TEST(ProjectFamily, RemovedFilesAreClosedAndUnbooked) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    f.tmp.write("mirror/main.aux", "old");
    f.tmp.write("mirror/.vornd/build/main.aux", "\\relax new");
    f.tmp.write("mirror/.vornd/build/main.toc", "toc");
    auto p = f.make("main.tex");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    // The name that climbs out of the folder is left out of the result without failing the valid
    // one beside it.
    auto pushed = p->propagate_published_family({"main.aux", "../evil.aux"}, {});
    EXPECT_EQ(pushed, std::vector<std::string>{"main.aux"});
    EXPECT_TRUE(p->vfs_open.count("main.aux"));
    auto closed = p->propagate_published_family({}, {"main.aux"});
    EXPECT_EQ(closed, std::vector<std::string>{"main.aux"});
    EXPECT_FALSE(p->vfs_open.count("main.aux"));
    EXPECT_FALSE(p->staged.count("main.aux"));
    ASSERT_TRUE(f.wait_commands(2));
    // Index 1 is the close; the push of main.aux came before it as the first command.
    EXPECT_EQ(f.commands().at(1), "[\"close\",\"" + f.mirror().string() + "/main.aux\"]");
}

// The checksum follows what the child would read: the files on disk, unless the child holds a
// staged copy open. Booking alone does not change it.
TEST(ProjectFamily, ChecksumSeesTheStagedCopyTheChildHolds) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "x");
    f.tmp.write("mirror/.vornd/build/main.aux", "published");
    f.tmp.write("mirror/main.aux", "on disk");
    auto p = f.make("main.tex");
    const std::uint64_t disk = p->fast_family_checksum();
    p->book("main.aux", "editor copy");
    EXPECT_EQ(p->fast_family_checksum(), disk) << "a staged copy the child does not hold changes nothing";
    // Entering the name by hand stands in for a running child that has the file open; from here on
    // the staged copy takes the place of the disk copy.
    p->vfs_open.insert("main.aux");
    EXPECT_NE(p->fast_family_checksum(), disk);
    EXPECT_EQ(p->staged_open("main.aux"), std::optional<std::string>("editor copy"));
    // The 9 bytes are the length of "published", so the baseline is measured on the build folder's
    // copy, not on "on disk" (7) or "editor copy" (11).
    EXPECT_EQ(p->baseline_aux_bytes(), 9u);
    const std::uint64_t before = p->sent;
    // The counter has not moved since before was taken, so no command reached a child, and the aux
    // state must stay untold even though the caller passes true.
    p->aux_change_sent(before, true);
    EXPECT_TRUE(p->aux.is_untold()) << "nothing went out";
}

TEST(ProjectPages, WindowPagesAreRecordedAndDelivered) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 3\n");
    ::setenv("FAKE_QUARVELLE_TMP_LEFTOVER", "1", 1);
    auto p = f.make("main.tex");
    // The window is inclusive at both ends and must be set before the spawn. Pages 0 and 1 of the
    // three are therefore rendered, and page 2 has no picture to deliver.
    p->view_window = std::make_pair(0u, 1u);
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ::unsetenv("FAKE_QUARVELLE_TMP_LEFTOVER");
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::WindowDone>() != nullptr; }));
    EXPECT_EQ(p->n_pages, 3u);
    EXPECT_EQ(p->raster.pages().size(), 2u);
    auto d = p->deliver_latest(0, false);
    ASSERT_TRUE(d);
    // The returned slot shows the state from before this call: not delivered the first time,
    // delivered the second.
    EXPECT_FALSE(d->slot.delivered);
    EXPECT_TRUE(p->deliver_latest(0, false)->slot.delivered);
    EXPECT_FALSE(p->deliver_latest(2, false));
    // The lower generation is excluded and the upper included, so 0 to 1 lists what generation 1
    // changed and 1 to 1 lists nothing. Page 2 is listed although it lies outside the window.
    EXPECT_EQ(p->dirty_pages_between(0, 1), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_TRUE(p->dirty_pages_between(1, 1).empty());
    EXPECT_EQ(p->window_done_gen, 1u);
    EXPECT_EQ(p->log_text, "[gen 1]\n");
    // A respawn sweeps the page files nobody recorded (the killed driver's .tmp-p files).
    fs::path rasters = p->dirs().rasters;
    std::ofstream(rasters / ".tmp-p9.png") << "half";
    std::ofstream(rasters / "p7-g1.png") << "refused";
    ASSERT_TRUE(p->spawn_child(ev.tx));
    EXPECT_FALSE(fs::exists(rasters / ".tmp-p9.png"));
    EXPECT_FALSE(fs::exists(rasters / "p7-g1.png"));
    p->kill_child();
}

// The events are fed straight into the project, without a driver. The verdict combines the status
// of the last typeset, the page count, the collected log and, for a document without pages, the
// text of the root file.
TEST(ProjectPages, Verdicts) {
    using K = TypesetStatus::Kind;
    struct Case {
        std::string name;
        std::string root;  // the root file's text on disk
        std::string log;
        TypesetStatus status;
        std::uint32_t pages;
        std::string want;  // the verdict's detail as JSON, "" for none
    };
    const std::string emergency = "halted on potentially-recoverable error";
    // Two backslashes before a percent sign leave it a comment, which hides the \begin{document};
    // a single backslash escapes the percent, so the text after it counts. For halted runs the
    // message is the last error line of the log without its "! ". For terminal input the stars,
    // the carriage return and the empty prompt are stripped and the remaining lines joined with
    // spaces.
    const Case cases[] = {
        {"pages, ok", "\\begin{document}", "", {}, 3, ""},
        {"no pages", "\\begin {document}\n", "", {}, 0, R"({"cause":"no_pages","message":"the document produced no pages"})"},
        {"begin only in a comment", "% \\begin{document}\n", "", {}, 0, ""},
        {"a comment after two backslashes", "\\\\% \\begin{document}\n", "", {}, 0, ""},
        {"an escaped percent", "\\% \\begin{document}\n", "", {}, 0,
         R"({"cause":"no_pages","message":"the document produced no pages"})"},
        {"exited", "", "", {K::Exited, ""}, 1,
         R"({"cause":"engine_exited","message":"the TeX engine stopped without finishing the document"})"},
        {"emergency stop", "", "x\n! Emergency stop.\n", {K::Halted, emergency}, 1,
         R"({"cause":"halt_on_error","engine":")" + emergency + R"(","message":"Emergency stop: )" + emergency + R"("})"},
        {"emergency stop, no cause text", "", "! Emergency stop.\n", {K::Halted, ""}, 1,
         R"({"cause":"fatal_error","engine":"","message":"Emergency stop."})"},
        {"last error line", "", "! Undefined control sequence.\nl.3 \\foo\n", {K::Halted, emergency}, 1,
         R"({"cause":"halt_on_error","engine":")" + emergency + R"(","message":"Undefined control sequence."})"},
        {"terminal input", "", "first line\r\n**second**\n*\n", {K::Halted, "terminal input forbidden"}, 1,
         R"({"cause":"terminal_input","engine":"terminal input forbidden","message":"first line second"})"},
        {"terminal input, empty log", "", "", {K::Halted, "terminal input forbidden"}, 1,
         R"({"cause":"terminal_input","engine":"terminal input forbidden","message":"terminal input forbidden"})"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.tmp.write("mirror/main.tex", c.root);
        auto p = f.make("main.tex");
        p->note_tex(TexEvent{TexEvent::Append{"log", c.log, 0}});
        p->note_tex(TexEvent{TexEvent::TypesetDone{1, c.pages, c.status}});
        auto v = p->fast_verdict();
        // The dump can be compared as text because nlohmann's json sorts object keys, which is why
        // the expected strings read cause, engine, message.
        EXPECT_EQ(v ? v->detail.dump() : "", c.want) << c.name;
    }
    // A long message is cut at a character boundary and marked.
    Fixture f;
    f.tmp.write("mirror/main.tex", "");
    auto p = f.make("main.tex");
    p->note_tex(TexEvent{TexEvent::TypesetDone{1, 1, {K::Halted, "x" + std::string(200, '\xC3') + "y"}}});
    std::string raw = "x";
    // One byte plus 200 two-byte characters makes 401 bytes, with character boundaries at odd
    // offsets. The cut at 299 keeps "x" and 149 whole characters, while 300 would split one. The
    // three extra bytes are the ellipsis.
    for (int i = 0; i < 200; ++i) raw += "\xC3\xA9";
    p->note_tex(TexEvent{TexEvent::TypesetDone{1, 1, {K::Halted, raw}}});
    std::string msg = p->fast_verdict()->detail["message"];
    EXPECT_EQ(msg.size(), 299u + 3u);
    EXPECT_EQ(msg.substr(msg.size() - 3), "\xE2\x80\xA6");
}

// Drives the state directly with hand-made events, for cases that are hard to get from a process:
// an extreme page number, a window that is no longer in effect, log offsets past the end.
TEST(ProjectPages, PictureOfTheDriver) {
    Fixture f;
    auto p = f.make("main.tex");
    p->view_window = std::make_pair(0u, 4u);
    p->note_tex(TexEvent{TexEvent::TypesetStarted{2, std::nullopt}});
    EXPECT_EQ(p->newest_gen, 2u);
    EXPECT_EQ(p->pages_seen, 0u);
    EXPECT_FALSE(p->fresh);
    // This is the largest 32-bit page number; adding one to get a page count would wrap to 0 and
    // make the document look empty.
    p->note_tex(TexEvent{TexEvent::PageDirty{4294967295u, 2}});
    EXPECT_EQ(p->pages_seen, 4294967295u) << "page + 1 saturates";
    // An answer for pages 0 to 3 must not count while the window is 0 to 4, or the window would
    // seem finished with page 4 still missing.
    p->note_tex(TexEvent{TexEvent::WindowDone{2, 5, std::make_pair(0u, 3u)}});
    EXPECT_EQ(p->window_done_gen, 0u) << "another window than the one in effect";
    p->note_tex(TexEvent{TexEvent::WindowDone{2, 5, std::make_pair(0u, 4u)}});
    EXPECT_EQ(p->window_done_gen, 2u);
    p->note_tex(TexEvent{TexEvent::Dropped{2, 9, "fig.pdf", "unreadable", false}});
    p->note_tex(TexEvent{TexEvent::Dropped{2, 1, "cmr10.600pk", "missing", true}});
    // With a figure and a font both dropped, the font decides the code, and the list then names
    // the font alone.
    auto deg = p->dropped_figures_degrade();
    ASSERT_TRUE(deg);
    EXPECT_EQ(deg->first.code(), "fast:font_dropped");
    EXPECT_EQ(deg->second, std::vector<std::string>{"cmr10.600pk"});
    // Pages count from 0, so a document of 9 pages ends at page 8. The figure recorded for page 9
    // no longer has a page, while the font on page 1 stays.
    p->note_tex(TexEvent{TexEvent::TypesetDone{2, 9, {}}});
    EXPECT_EQ(p->dropped.size(), 1u) << "the figure on page 9 is gone with a 9-page document";
    p->note_tex(TexEvent{TexEvent::Dropped{3, 0, "/abs/lib.pdf", "lib_unloadable", false}});
    // Entries are keyed by page and name. With the font removed, the library that could not be
    // loaded is what remains, and its reason has a code of its own.
    p->dropped.erase({1, "cmr10.600pk"});
    EXPECT_EQ(p->dropped_figures_degrade()->first.code(), "fast:pdfium_lib_missing");
    p->note_tex(TexEvent{TexEvent::Append{"log", "abc", 0}});
    p->note_tex(TexEvent{TexEvent::Append{"log", "Z", 99}});
    EXPECT_EQ(p->log_text, "abcZ") << "an offset past the end appends without a gap";
    // An offset inside the text cuts it there before appending: "abcZ" is cut to "a" and becomes
    // "aX".
    p->note_tex(TexEvent{TexEvent::Append{"log", "X", 1}});
    EXPECT_EQ(p->log_text, "aX");
    // Cutting another stream must leave the log alone.
    p->note_tex(TexEvent{TexEvent::Truncate{"out", 0}});
    EXPECT_EQ(p->log_text, "aX");
}

TEST(ProjectPages, WhatTheDriverReportsReachesThePicture) {
    Fixture f;
    // The fake driver takes its instructions from TeX comments in the root file: two pages, a halt
    // with this cause, and one dropped figure.
    f.tmp.write("mirror/main.tex", "% pages: 2\n% halt: halted on overflow: main memory\n% drop-figure: figs/a.pdf\n");
    ::setenv("FAKE_QUARVELLE_BAD_PATH", "1", 1);
    auto p = f.make("main.tex");
    p->view_window = std::make_pair(0u, 0u);
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ::unsetenv("FAKE_QUARVELLE_BAD_PATH");
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::WindowDone>() != nullptr; }));
    // A page whose path does not lie directly in the raster folder is refused with a reason, and
    // no page is recorded for it.
    ASSERT_TRUE(p->last_record);
    EXPECT_EQ(p->last_record->why, "not <raster dir>/<name>") << "a page path outside the raster folder";
    EXPECT_TRUE(p->raster.pages().empty());
    auto deg = p->dropped_figures_degrade();
    ASSERT_TRUE(deg);
    EXPECT_EQ(deg->first.code(), "fast:figure_dropped");
    EXPECT_EQ(deg->second, std::vector<std::string>{"figs/a.pdf"}) << "named as the project knows it";
    auto v = p->fast_verdict();
    ASSERT_TRUE(v);
    // The cause is derived from the driver's halt text, in which an overflow stands for an
    // exceeded capacity.
    EXPECT_EQ(v->detail["cause"], "capacity_exceeded");
    p->kill_child();
}

// A render request has the sequence number of its command. The answer is withheld until the driver
// acknowledges that number, and it can be taken once; a second take gives false.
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
        return c && c->seq >= *seq;
    }));
    EXPECT_TRUE(p->take_render_answer(1));
    EXPECT_FALSE(p->take_render_answer(1));
    // Changing the dpi while a child runs returns true and stores the rounded value, 150 for
    // 149.5.
    auto set = p->set_raster(std::nullopt, 149.5);
    ASSERT_TRUE(set);
    EXPECT_TRUE(*set);
    EXPECT_EQ(p->raster_dpi, 150.0);
    p->kill_child();
    auto st = p->send_child(nlohmann::json::array({"rescan"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "quarvelle child not running");
    // With the child gone this still succeeds, but the value is false, whereas sending a command
    // directly is an error.
    EXPECT_FALSE(*p->set_raster(std::string("raw"), std::nullopt));
}

// The build folder gets a minimal aux file, and a bbl file if a bibliography is in use. The result
// lists just the files created by this call.
TEST(Preseed, SeedsAuxAndBibliography) {
    qvtest::TempDir tmp;
    fs::path m = tmp.path() / "mirror", b = m / ".vornd/build";
    // The command stands in a TeX comment and still counts, so the search looks at the plain text
    // of the file.
    tmp.write("mirror/main.tex", "% \\bibliography{refs}\n");
    tmp.write("mirror/sub/other.tex", "\\addbibresource{x}");
    auto r = preseed::preseed_build(m, b, "main");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"main.aux", "main.bbl"}));
    EXPECT_EQ(*sys::read_file(b / "main.aux"), "\\relax\n");
    // Files that already exist are left as they are, so real output of an earlier build is not
    // replaced by a placeholder.
    tmp.write("mirror/.vornd/build/main.aux", "kept");
    EXPECT_TRUE(preseed::preseed_build(m, b, "main")->empty());
    EXPECT_EQ(*sys::read_file(b / "main.aux"), "kept");
    qvtest::TempDir t2;
    // A bibliography in a subfolder or in a file ending in .TEX is not noticed, so no j.bbl is
    // created here.
    t2.write("mirror/sub/x.tex", "\\bibliography{refs}");
    t2.write("mirror/UP.TEX", "\\bibliography{refs}");
    auto r2 = preseed::preseed_build(t2.path() / "mirror", t2.path() / "b", "j");
    EXPECT_EQ(*r2, std::vector<std::string>{"j.aux"});
}

}  // namespace
