// What an authoritative build that writes without end leaves, with the real programs, on a
// volume of the daemon's own (a tmpfs in a mount namespace of the test's thread, with no
// preview): a volume smaller than the build's bound that the document fills, a volume that
// others fill meanwhile, a run the per-pass timeout ends, writes that go past the build
// folder (through a project file's link, by a tool the engine runs), and METAFONT's log in
// the run's temporary folder as the engine's mktextfm makes a font the document names. Each
// is answered as its run is stopped, the room the run took comes back before the answer,
// and the fixed document builds. And what the next open takes back of a killed daemon's
// job: what it wrote, never what the host staged meanwhile (on an ext4 volume of its own,
// which gives a freed inode number again as a tmpfs never does, and on an overlayfs over
// one).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "e2e_project.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kMiB = 1 << 20;

std::string message_of(const json& done) {
    if (!done.contains("errors") || !done["errors"].is_array() || done["errors"].size() != 1) return "";
    return done["errors"][0].value("message", "");
}

// Which of `before`'s entries went and which are new.
std::string entries_changed(const std::set<std::string>& before, const std::set<std::string>& now) {
    std::string out;
    for (const auto& e : now)
        if (!before.count(e)) out += " +" + e;
    for (const auto& e : before)
        if (!now.count(e)) out += " -" + e;
    return out;
}

// A project on a volume of its own, built once with a good document: what a failing
// build is measured against.
struct Built {
    VolumeProject p;
    std::string refused;
    fs::path mirror, pdf;
    std::string good_pdf;

    Built(const std::string& name, const std::string& size, std::map<std::string, std::string> env,
          const std::string& engine = "xelatex", std::map<std::string, std::string> files = {},
          VolumeOf kind = VolumeOf::Tmpfs) {
        refused = p.set_up(name, size, std::move(env), false, kind);
        if (!refused.empty()) return;
        mirror = p->state_dir() / "e2e" / "mirror";
        EXPECT_EQ(p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", engine}}, 60s)
                      .value("ok", false),
                  true);
        files["main.tex"] = writer_frame("The good one.");
        EXPECT_EQ(p->stage(files).value("ok", false), true);
        const json good = p->compile("auth");
        EXPECT_EQ(good.value("ok", false), true) << good.dump() << p->host().stderr_text();
        pdf = good.value("pdf_path", "");
        good_pdf = qvtest::read_file(pdf);
    }
    // The failing document's build, timed.
    json compile(const std::string& document, std::chrono::milliseconds* took) {
        EXPECT_EQ(p->stage({{"main.tex", document}}).value("ok", false), true);
        const auto asked = std::chrono::steady_clock::now();
        json auth = p->compile("auth");
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::printf("[ note     ] answered %s after %lld ms\n", code_of(auth).c_str(),
                    static_cast<long long>(took->count()));
        return auth;
    }
    // Starts a build whose pass writes one file, then turns without end writing nothing
    // more, and returns once that file is there: the run is then turning. The file's path.
    fs::path start_a_run_that_wrote_its_file() {
        const fs::path dat = mirror / ".vornd" / "build.tmp" / "main.dat";
        EXPECT_EQ(p->stage({{"main.tex", writer_frame("\\immediate\\openout\\out=\\jobname.dat\n"
                                                      "\\immediate\\write\\out{A line.}\\immediate\\closeout\\out\n"
                                                      "\\loop\\iftrue\\repeat")}})
                      .value("ok", false),
                  true);
        p->host().send({{"op", "compile"}, {"op_id", "c-filled"}, {"edit_id", "e-filled"}, {"wait", "auth"}});
        for (int i = 0; i < 12000 && !fs::exists(dat); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(dat)) << "the pass did not write its file";
        return dat;
    }
    // A \write loop that fills the volume: answered limit:file_size as the volume runs short,
    // long before `pass_timeout`, and the room it took, as `free` counts it, comes back.
    void expect_a_loop_fills_it(std::chrono::seconds pass_timeout, std::uint64_t (*free)(const fs::path&)) {
        const fs::path state = p->state_dir();
        const std::uint64_t room = free(state);
        std::chrono::milliseconds took{};
        const json auth = compile(endless_writers()[0].document, &took);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
        EXPECT_TRUE(
            message_of(auth).starts_with("the document wrote until the volume of its build folder ran "
                                         "out of room in one compile: the compile stopped there"))
            << message_of(auth);
        EXPECT_LT(took, pass_timeout / 2) << "not answered as the volume ran short";
        EXPECT_GE(free(state) + 4 * kMiB, room) << "the room is not back";
    }
    // After a failing build: the last good PDF stays, and the fixed document builds; its
    // PDF is the last good one from then on.
    void expect_recovers(std::map<std::string, std::string> files = {}) {
        EXPECT_TRUE(qvtest::read_file(pdf) == good_pdf) << "the last good PDF changed";
        files["main.tex"] = writer_frame("The fixed one.");
        ASSERT_EQ(p->stage(files).value("ok", false), true);
        const json fixed = p->compile("auth");
        EXPECT_EQ(fixed.value("ok", false), true) << fixed.dump();
        good_pdf = qvtest::read_file(pdf);
    }
};

// A volume with less room than the build's bound, as a nearly full disk has: a document
// that fills it is stopped as the build finds the volume short of room, long before the
// per-pass timeout, and told so, naming where the room went; what the stopped pass wrote
// goes (its logs stay, cut), so the room is back and the fixed document builds. The fill
// takes some 5 s on a quiet machine and 10 to 20 s on two cores beside busy loops: the
// timeout is far above that, so that however starved the machine, the volume's end comes
// first.
TEST(WrittenBound, ADocumentThatFillsAVolumeSmallerThanTheBoundIsToldAndTheFixedOneBuilds) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    constexpr auto kPassTimeout = 240s;
    Built b("filled-volume", "64m", {{"VORN_PASS_TIMEOUT_SECS", std::to_string(kPassTimeout.count())}});
    if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
    const fs::path build = b.mirror / ".vornd" / "build.tmp";
    const std::uint64_t room = free_bytes(b.p->state_dir());
    const auto before = entries_below(b.mirror);
    const std::uint64_t logs_kept[] = {0, 9 * kMiB, 0};  // the stopped pass's logs, cut
    const char* where[] = {" (the most went to \"main.dat\")", "", " files)"};
    const auto writers = endless_writers();
    for (std::size_t i = 0; i < writers.size(); ++i) {
        SCOPED_TRACE(writers[i].name);
        std::chrono::milliseconds took{};
        const json auth = b.compile(writers[i].document, &took);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
        const std::string message = message_of(auth);
        EXPECT_TRUE(
            message.starts_with("the document wrote until the volume of its build folder ran out of room in "
                                "one compile: the compile stopped there, in xelatex, and what the compile wrote "
                                "is removed"))
            << message;
        EXPECT_TRUE(message.ends_with(where[i])) << message;
        EXPECT_LT(took, kPassTimeout) << "answered at the per-pass timeout, not as the volume ran short";
        EXPECT_GE(free_bytes(b.p->state_dir()) + 4 * kMiB + logs_kept[i], room);
        const std::string changed = entries_changed(before, entries_below(b.mirror));
        EXPECT_EQ(changed.find(".dat"), std::string::npos) << changed;
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
    }
    EXPECT_FALSE(fs::exists(build / "main.dat"));
}

// A volume the document fills is seen full by a daemon run as the super-user (a container's
// usual user) on ext4 too, which keeps clusters from everyone, the super-user too, and
// counts them free all the same (megabytes: 2% of the volume, 4,096 clusters at the most):
// a \write loop with the state on an ext4 volume of its own, and a Lua loop into an
// io.tmpfile (made in /tmp with no name, whatever TMPDIR says) with /tmp and the state on one
// volume, ext4 or a tmpfs. Each is answered limit:file_size as the volume runs short, before
// the per-pass timeout, the room comes back, and the fixed document builds. The \write loop
// fills the ext4 volume in some 20 s on a quiet machine and 40 to 55 s on two cores beside
// busy loops (the time to the answer is printed): the timeout is far above that.
TEST(WrittenBound, AVolumeTheDocumentFilledIsSeenFullOnExt4AsOnATmpfs) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "dvilualatex", "dvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    const std::string lua_tmpfile = writer_frame(
        "\\directlua{local f=io.tmpfile() local s=string.rep(\"x\",1048576) while true do f:write(s) end}");
    const struct Row {
        const char* name;
        VolumeOf kind;
        const char* engine;
        std::string document;
        const char* where;  // how the message ends
    } rows[] = {
        {"a \\write loop, the state on an ext4 volume", VolumeOf::Ext4, "xelatex", endless_writers()[0].document,
         " (the most went to \"main.dat\")"},
        {"a Lua loop into an io.tmpfile, /tmp and the state on one ext4 volume", VolumeOf::Ext4AtTmp, "lualatex",
         lua_tmpfile, "is removed"},
        {"a Lua loop into an io.tmpfile, /tmp and the state on one tmpfs", VolumeOf::TmpfsAtTmp, "lualatex",
         lua_tmpfile, "is removed"},
    };
    constexpr auto kPassTimeout = 240s;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Built b("filled-as-root", "400m", {{"VORN_PASS_TIMEOUT_SECS", std::to_string(kPassTimeout.count())}},
                row.engine, {}, row.kind);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        const fs::path state = b.p->state_dir();
        const std::uint64_t room = free_bytes(state);
        ASSERT_EQ(b.p->stage({{"main.tex", row.document}}).value("ok", false), true);
        const auto asked = std::chrono::steady_clock::now();
        std::uint64_t peak = 0;
        const json auth = compile_watching_the_volume(*b.p, &peak);
        const auto took = std::chrono::steady_clock::now() - asked;
        std::printf("[ note     ] %s: answered %s after %lld ms, the volume's use rose by %.1f MiB at its peak\n",
                    row.name, code_of(auth).c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    static_cast<double>(peak) / kMiB);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
        const std::string message = message_of(auth);
        EXPECT_TRUE(
            message.starts_with("the document wrote until the volume of its build folder ran out of room in "
                                "one compile: the compile stopped there"))
            << message;
        EXPECT_TRUE(message.ends_with(row.where)) << message;
        EXPECT_LT(took, kPassTimeout) << "answered at the per-pass timeout, not as the volume ran short";
        EXPECT_GE(free_bytes(state) + 4 * kMiB, room) << "the room is not back";
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
    }
}

// A volume is seen full once the daemon's programs may write no more there, whatever keeps
// the rest of it from them: a daemon run as root without CAP_SYS_RESOURCE (as in most
// containers) on an ext4 volume whose reserve is another user's, and one with it on an ext4
// volume made with bigalloc, whose kept clusters hold 64 KiB each. A \write loop is answered
// limit:file_size as it fills the volume, long before the per-pass timeout, and the room
// comes back; a volume that a filler file took while the build turned is answered infra:io.
// Each small volume fills in a few seconds, some 10 s beside busy loops.
TEST(WrittenBound, AVolumeIsSeenFullOnceTheDaemonMayWriteNoMoreThere) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    const struct Row {
        const char* name;
        VolumeOf kind;
        bool as_is;  // false: the daemon runs without CAP_SYS_RESOURCE
    } rows[] = {
        {"another user's reserve, a daemon without CAP_SYS_RESOURCE", VolumeOf::Ext4OthersReserve, false},
        {"bigalloc, a root daemon", VolumeOf::Ext4Bigalloc, true},
    };
    constexpr auto kPassTimeout = 120s;
    const std::map<std::string, std::string> env{{"VORN_PASS_TIMEOUT_SECS", std::to_string(kPassTimeout.count())}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string refused;
        auto filled_by_the_document = [&] {
            Built b("filled-by-its-document", "64m", env, "xelatex", {}, row.kind);
            if (!(refused = b.refused).empty()) return;
            ASSERT_NO_FATAL_FAILURE(b.expect_a_loop_fills_it(kPassTimeout, free_bytes));
            ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
        };
        auto taken_by_a_filler = [&] {
            Built b("filled-by-others", "64m", env, "xelatex", {}, row.kind);
            if (!(refused = b.refused).empty()) return;
            const fs::path dat = b.start_a_run_that_wrote_its_file();
            if (::testing::Test::HasFailure()) return;
            const auto filled = std::chrono::steady_clock::now();
            ASSERT_NO_FATAL_FAILURE(b.p.fill_but(0));
            const auto done = b.p->until(
                [](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == "c-filled"; },
                kPassTimeout + 30s);
            ASSERT_TRUE(done) << "no answer";
            const auto took = std::chrono::steady_clock::now() - filled;
            std::printf("[ note     ] a filler took the volume: answered %s %lld ms after\n", code_of(*done).c_str(),
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            EXPECT_LT(took, kPassTimeout / 2) << "not answered as the volume ran short";
            EXPECT_EQ(code_of(*done), "infra:io") << done->dump();
            EXPECT_NE(message_of(*done).find("No space left on device"), std::string::npos) << done->dump();
            EXPECT_FALSE(fs::exists(dat)) << "what the stopped run wrote is left";
            for (const char* filler : {"filler", "filler-tail"}) fs::remove(b.p->state_dir() / filler);
            ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
        };
        for (const auto& body :
             {std::function<void()>(filled_by_the_document), std::function<void()>(taken_by_a_filler)}) {
            if (const auto why = qvtest::with_sys_resource(row.as_is, body); !why.empty())
                QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
            if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        }
    }
}

// A daemon run as root with its state on an overlayfs over ext4, as in a container, on a
// volume others filled: an ordinary user's writes (on the volume beneath, as other users
// fill the host's disk) leave the blocks ext4 keeps for the super-user, which the overlay's
// writer, root, may still write, as xelatex and xdvipdfmx run by hand there do. An edit
// builds whether others left nothing, 400 KiB or 2.5 MB; a \write loop then fills what
// root may write and is answered limit:file_size as the volume runs short, long before the
// per-pass timeout, the room comes back, and the fixed document builds. Each fill of the
// volume takes a few seconds, some 10 s beside busy loops.
TEST(WrittenBound, AnOverlayOthersFilledBuildsAsFarAsItsWriterMayStillWrite) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    constexpr auto kPassTimeout = 120s;
    const std::map<std::string, std::string> env{{"VORN_PASS_TIMEOUT_SECS", std::to_string(kPassTimeout.count())}};
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{400} << 10, std::uint64_t{2500} << 10}) {
        SCOPED_TRACE("others left " + std::to_string(left >> 10) + " KiB");
        Built b("overlay-filled-by-others", "600m", env, "xelatex", {}, VolumeOf::OverlayOverExt4);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        ASSERT_NO_FATAL_FAILURE(b.p.fill_beneath_as_another_user(left));
        const fs::path state = b.p->state_dir();
        ASSERT_LE(free_bytes(state), left + kMiB) << "others did not fill the volume";
        std::chrono::milliseconds took{};
        const json edit = b.compile(writer_frame("An edit on a volume others filled."), &took);
        EXPECT_EQ(edit.value("ok", false), true) << edit.dump();
        b.good_pdf = qvtest::read_file(b.pdf);
        // What root may still write there, of which f_bavail says nothing.
        ASSERT_NO_FATAL_FAILURE(b.expect_a_loop_fills_it(kPassTimeout, [](const fs::path& dir) -> std::uint64_t {
            struct statvfs s {};
            return ::statvfs(dir.c_str(), &s) == 0 ? std::uint64_t{s.f_bfree} * s.f_frsize : 0;
        }));
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
    }
}

// Others fill the volume while the build runs: the run is stopped as the build finds the
// volume short of room, the answer is infra:io (the room was not the document's doing),
// and what the run wrote goes all the same.
TEST(WrittenBound, AVolumeOthersFillWhileABuildRunsAnswersInfraIoAndTheRunGivesItsRoomBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    Built b("others-fill", "64m", {{"VORN_PASS_TIMEOUT_SECS", "120"}});
    if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
    // Filled once the pass has written its file: the run is then turning.
    const fs::path dat = b.start_a_run_that_wrote_its_file();
    if (::testing::Test::HasFailure()) return;
    ASSERT_NO_FATAL_FAILURE(b.p.fill_but(0));
    const auto done = b.p->until(
        [](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == "c-filled"; }, 100s);
    ASSERT_TRUE(done) << "no answer before the per-pass timeout";
    EXPECT_EQ(code_of(*done), "infra:io") << done->dump();
    EXPECT_NE(message_of(*done).find("No space left on device"), std::string::npos) << done->dump();
    EXPECT_FALSE(fs::exists(dat)) << "what the stopped run wrote is left";
    for (const char* filler : {"filler", "filler-tail"}) fs::remove(b.p->state_dir() / filler);
    ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
}

// A run the per-pass timeout ends leaves nothing of what it wrote either: a file written in
// a loop, folders made in a loop (a lualatex document's Lua makes them in its working
// folder, the mirror). Each loop takes its time over every step, so that the timeout comes
// before the bound and the volume's end. The good and the fixed document's passes take
// about 1 s each, 2 s on two cores beside two busy loops: the timeout ends only the loops.
TEST(WrittenBound, ARunThePassTimeoutEndsLeavesNothingOfWhatItWrote) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "dvilualatex", "dvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    const struct Row {
        const char* name;
        const char* engine;
        std::string body;
        std::string left;  // what must not be left, in the mirror's entries
    } rows[] = {
        {"one file written in a loop", "xelatex",
         "\\immediate\\openout\\out=\\jobname.dat\n"
         "\\loop\\immediate\\write\\out{A line the document writes again and again.}"
         "{\\count255=0 \\loop\\advance\\count255 1 \\ifnum\\count255<2000 \\repeat}\\iftrue\\repeat",
         "main.dat"},
        {"folders made in a loop, nested", "lualatex",
         "\\directlua{local p = 'nest' lfs.mkdir(p) for i = 1, 10000000 do p = p .. '/d' .. i lfs.mkdir(p)"
         " for j = 1, 200000 do end if math.fmod(i, 100) == 0 then p = 'nest' end end}",
         "nest"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Built b(std::string("capped-") + row.engine, "256m", {{"VORN_PASS_TIMEOUT_SECS", "15"}}, row.engine);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        const std::uint64_t room = free_bytes(b.p->state_dir());
        const auto before = entries_below(b.mirror);
        std::chrono::milliseconds took{};
        const json auth = b.compile(writer_frame(row.body), &took);
        // A machine fast enough to reach the bound first is told the bound.
        EXPECT_TRUE(code_of(auth) == "auth:timeout" || code_of(auth) == "limit:file_size") << auth.dump();
        EXPECT_GE(free_bytes(b.p->state_dir()) + 4 * kMiB, room);
        const std::string changed = entries_changed(before, entries_below(b.mirror));
        EXPECT_EQ(changed.find(row.left), std::string::npos) << changed;
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
    }
}

// Writes the bound sees though they do not go to the build folder: a document's \openout of
// a project file's name writes through the build folder's link to it into the mirror, and
// a looping style run by the restricted \write18{bibtex foo} writes foo.bbl in the
// engine's working folder, the mirror. Each is stopped at the bound and taken back: the
// project file is cut back to its size (the host's next stage of it puts it right).
TEST(WrittenBound, WritesPastTheBuildFolderAreBoundedAndTakenBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "bibtex"})
        if (!qvtest::reference_available(tool)) return;
    const std::map<std::string, std::string> project = past_build_files();
    const std::string data = project.at("data.csv");
    // One per writer, in its order.
    const struct Row {
        const char* where;
        const char* gone;  // made by the run, below the mirror
    } rows[] = {
        {" (the most went to \"data.csv\")", ""},
        {" (the most went to \"foo.bbl\")", "foo.bbl"},
    };
    const auto writers = past_build_writers();
    // Should the bound fail to stop a writer, its file fails at this size rather than the
    // volume filling (which stops it too).
    qvtest::FileSizeLimit files(96 * kMiB);
    for (std::size_t i = 0; i < writers.size(); ++i) {
        SCOPED_TRACE(writers[i].name);
        const Row& row = rows[i];
        Built b("past-build", "256m", {{"VORN_AUTH_WRITE_BOUND", std::to_string(32 * kMiB)}}, "xelatex", project);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        ASSERT_TRUE(fs::is_symlink(b.mirror / ".vornd" / "build.tmp" / "data.csv"))
            << "the build folder does not link to the project file";
        const std::uint64_t room = free_bytes(b.p->state_dir());
        std::chrono::milliseconds took{};
        const json auth = b.compile(writers[i].document, &took);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
        const std::string message = message_of(auth);
        EXPECT_TRUE(message.starts_with("the document wrote more than 32 MiB to its build folder in one compile"))
            << message;
        EXPECT_TRUE(message.ends_with(row.where)) << message;
        EXPECT_GE(free_bytes(b.p->state_dir()) + 4 * kMiB, room);
        EXPECT_EQ(fs::file_size(b.mirror / "data.csv"), data.size());
        if (*row.gone) {
            EXPECT_FALSE(fs::exists(b.mirror / row.gone));
        }
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers(project));
        EXPECT_EQ(qvtest::read_file(b.mirror / "data.csv"), data);
    }
}

// What the job wrote, not its last run alone, goes as it ends short: a document that writes
// a file of 12 MiB on every pass is stopped at the 32 MiB bound on its third, and none of
// the three files is left; a loop over file names on a volume with few file entries (as
// ext4 has: one for every 16 KiB) is stopped as the entries run short, in the pass that
// takes them, and none of its files is left either. The fixed document builds.
TEST(WrittenBound, AJobThatEndsShortLeavesNothingOfWhatAnyOfItsPassesWrote) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    // Each pass writes pass<N>.dat, N one more than the last pass's (from the .aux), which
    // also changes the .aux, so that the job runs another pass.
    const std::string per_pass = writer_frame(
        "\\makeatletter\\def\\kb{0123456789abcdef}\\count255=0 "
        "\\loop\\edef\\kb{\\kb\\kb}\\advance\\count255 1 \\ifnum\\count255<6 \\repeat\n"
        "\\ifdefined\\lastpass\\else\\gdef\\lastpass{0}\\fi\\n=\\lastpass\\advance\\n1 "
        "\\immediate\\write\\@auxout{\\gdef\\string\\lastpass{\\the\\n}}\n"
        "\\immediate\\openout\\out=pass\\the\\n.dat\\count255=0 "
        "\\loop\\immediate\\write\\out{\\kb}\\advance\\count255 1 \\ifnum\\count255<12288 \\repeat\n"
        "\\immediate\\closeout\\out Pass \\the\\n.");
    const struct Row {
        const char* name;
        const char* size;
        std::map<std::string, std::string> env;
        std::string document;
        const char* message;
    } rows[] = {
        {"a file of 12 MiB on every pass",
         "256m",
         {{"VORN_AUTH_WRITE_BOUND", std::to_string(32 * kMiB)}, {"VORN_PASS_TIMEOUT_SECS", "60"}},
         per_pass,
         "the document wrote more than 32 MiB to its build folder in one compile"},
        {"a loop over file names, on a volume of 4,096 file entries",
         "64m,nr_inodes=4096",
         {{"VORN_PASS_TIMEOUT_SECS", "60"}},
         endless_writers()[2].document,
         "the document wrote until the volume of its build folder ran out of room in one compile"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Built b("job-writes", row.size, row.env);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        const std::uint64_t room = free_bytes(b.p->state_dir());
        const auto before = entries_below(b.mirror);
        std::chrono::milliseconds took{};
        const json auth = b.compile(row.document, &took);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump() << "\n" << b.p->host().stderr_text();
        EXPECT_TRUE(message_of(auth).starts_with(row.message)) << message_of(auth);
        EXPECT_GE(free_bytes(b.p->state_dir()) + 4 * kMiB, room);
        const std::string changed = entries_changed(before, entries_below(b.mirror));
        EXPECT_EQ(changed.find(".dat"), std::string::npos) << changed;
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
    }
}

// A project with folders deeper than a walk holds descriptors for at once, and a document
// that writes without end into the deepest: the bound counts it there and takes it back.
TEST(WrittenBound, WritesFarDownTheProjectsFoldersAreBoundedAndTakenBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    std::string deep;
    for (int i = 0; i < 262; ++i) deep += "d/";
    qvtest::FileSizeLimit files(256 * kMiB);
    Built b("deep", "1g", {{"VORN_AUTH_WRITE_BOUND", std::to_string(50 * kMiB)}}, "xelatex",
            {{deep + "part.tex", "A part far down.\n"}});
    if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
    ASSERT_TRUE(fs::is_directory(b.mirror / ".vornd" / "build.tmp" / deep)) << "the build folder has the folders";
    const std::uint64_t room = free_bytes(b.p->state_dir());
    std::chrono::milliseconds took{};
    const json auth = b.compile(writer_frame("\\immediate\\openout\\out=" + deep +
                                             "deep.dat\n\\loop\\immediate\\write\\out{A line the document writes "
                                             "again and again.}\\iftrue\\repeat"),
                                &took);
    EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
    EXPECT_TRUE(message_of(auth).starts_with("the document wrote more than 50 MiB to its build folder"))
        << message_of(auth);
    EXPECT_GE(free_bytes(b.p->state_dir()) + 4 * kMiB, room);
    EXPECT_FALSE(fs::exists(b.mirror / ".vornd" / "build.tmp" / deep / "deep.dat"));
    ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
}

// The daemon killed while a document writes without end, into the build folder and through
// the build folder's link to a project file (data.csv, staged, 8 bytes): the next session
// that opens the project gives the room back, the project file cut back to its size, the
// last good PDF kept, and the fixed document builds.
TEST(WrittenBound, WhatAKilledDaemonsJobWroteIsGivenBackAtTheNextOpen) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    const struct Row {
        const char* name;
        std::string document;
        fs::path written;                          // in the mirror
        std::map<std::string, std::string> files;  // the project's, staged with the good document
    } rows[] = {
        {"into the build folder", endless_writers()[0].document, ".vornd/build.tmp/main.dat", {}},
        {"through the build folder's link to a project file",
         past_build_writers()[0].document,
         "data.csv",
         {{"data.csv", past_build_files().at("data.csv")}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& files = row.files;
        Built b("killed-writing", "1g", {{"VORN_PASS_TIMEOUT_SECS", "120"}}, "xelatex", files);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        const fs::path dat = b.mirror / row.written;
        const std::uint64_t room = free_bytes(b.p->state_dir());
        ASSERT_EQ(b.p->stage({{"main.tex", row.document}}).value("ok", false), true);
        b.p->host().send({{"op", "compile"}, {"op_id", "c-writing"}, {"edit_id", "e-writing"}, {"wait", "auth"}});
        // Killed once the document has written 64 MiB.
        auto wrote = [&] {
            std::error_code ec;
            const auto size = fs::file_size(dat, ec);
            return !ec && size >= 64 * kMiB;
        };
        for (int i = 0; i < 12000 && !wrote(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(wrote()) << b.p->host().stderr_text();
        ::kill(b.p->host().pid(), SIGKILL);
        ASSERT_TRUE(killed_daemons_programs_ended(b.p->dir()))
            << "the killed daemon's programs outlived it by a minute";
        b.p->restart();
        ASSERT_EQ(b.p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "xelatex"}}, 60s)
                      .value("ok", false),
                  true);
        // A project file is cut back to its size: the \openout that wrote it emptied it first.
        std::error_code ec;
        if (files.count(row.written.string()))
            EXPECT_EQ(fs::file_size(dat, ec), files.at(row.written.string()).size());
        else
            EXPECT_FALSE(fs::exists(dat));
        EXPECT_GE(free_bytes(b.p->state_dir()) + 50 * 1000 * 1000, room);
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers());
        EXPECT_GE(free_bytes(b.p->state_dir()) + 50 * 1000 * 1000, room);
    }
}

// The host stages a project file while a job runs, and the daemon is killed during the job:
// each staging puts a new inode in place of the name, and ext4 gives the freed number of
// the one before back to the next, so part.tex, staged until it has the number it had as
// the job began (the number the job's note holds for it), looks to the next open like the
// file the job began with, now longer. The job wrote some 3 MB into data.csv (400 bytes,
// staged) through the build folder's link to it before it turned without end. The next
// open leaves part.tex as the host staged it, cuts data.csv back to its size, and the next
// job builds that text. The state folder is on an ext4 volume, or on an overlayfs whose
// folders are on one (a container's root, which gives no file handle that opens): the state
// in its upper folder, or in its lower one (an image built with a session's state), where
// the job's \openout copies data.csv up: the same number, another handle and birth time.
enum class StateOn { Ext4, OverlayUpper, OverlayLower };

void staged_during_a_killed_job(StateOn on) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdftotext"})
        if (!qvtest::reference_available(tool)) return;
    qvtest::SmallVolume volume;
    std::string refused;
    std::optional<Project> made;
    made.emplace("restaged-killed",
                 std::map<std::string, std::string>{{"VORND_DISABLE_FAST", "1"}, {"VORN_PASS_TIMEOUT_SECS", "120"}},
                 [&](const fs::path& state) {
                     if (on == StateOn::Ext4) refused = volume.mount_ext4_at(state, 256 << 20);
                     if (on == StateOn::OverlayUpper) refused = volume.mount_overlay_at(state, 256 << 20);
                 });
    if (!refused.empty()) {
        made.reset();
        QVTEST_SKIP_NO_VOLUME(refused);
    }
    Project& p = *made;
    const fs::path mirror = p.state_dir() / "e2e" / "mirror";
    auto open = [&] {
        return p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "xelatex"}}, 60s)
            .value("ok", false);
    };
    ASSERT_TRUE(open());
    auto document = [](const std::string& after) {
        return "\\documentclass{article}\n\\begin{document}\n\\input{part}\n" + after + "\n\\end{document}\n";
    };
    const std::string data(400, 'd');
    ASSERT_EQ(p.stage({{"part.tex", "Part one.\n"}, {"data.csv", data}, {"main.tex", document("")}}).value("ok", false),
              true);
    ASSERT_EQ(p.compile("auth").value("ok", false), true) << p.host().stderr_text();
    if (on == StateOn::OverlayLower) {
        // The session's state, built, becomes the lower folder of the overlayfs the next
        // session's state is.
        ASSERT_EQ(p.close(), 0);
        const fs::path seed = p.dir() / "seed";
        fs::rename(p.state_dir(), seed);
        fs::create_directory(p.state_dir());
        refused = volume.mount_overlay_at(p.state_dir(), 256 << 20, seed);
        if (!refused.empty()) {
            made.reset();
            QVTEST_SKIP_NO_VOLUME(refused);
        }
        p.restart();
        ASSERT_TRUE(open());
    }
    auto inode = [&] {
        struct stat st {};
        return ::stat((mirror / "part.tex").c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t noted = inode();
    // Once the engine has read part.tex and written data.csv it says so in turning.txt and
    // turns without end, making no file more: the stagings are the host's during the job,
    // and the number part.tex frees is free for the next of them.
    ASSERT_EQ(p.stage({{"main.tex", document("\\newwrite\\data\\immediate\\openout\\data=data.csv"
                                             "\\newcount\\lines\\loop\\ifnum\\lines<60000 "
                                             "\\immediate\\write\\data{A line the job writes into data.csv.}"
                                             "\\advance\\lines 1 \\repeat\\immediate\\closeout\\data"
                                             "\\newwrite\\said\\immediate\\openout\\said=turning.txt"
                                             "\\immediate\\closeout\\said\\loop\\iftrue\\repeat")}})
                  .value("ok", false),
              true);
    p.host().send({{"op", "compile"}, {"op_id", "c-turning"}, {"edit_id", "e-turning"}, {"wait", "auth"}});
    auto turning = [&] {
        std::error_code ec;
        return fs::exists(mirror / ".vornd" / "build.tmp" / "turning.txt", ec);
    };
    for (int i = 0; i < 12000 && !turning(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(turning()) << "the job's engine did not read part.tex" << p.host().stderr_text();
    ASSERT_TRUE(fs::exists(mirror / ".vornd" / "build.tmp.held")) << "the job wrote no note";
    const auto written = fs::file_size(mirror / "data.csv");
    ASSERT_GT(written, 2 * kMiB) << "the job did not write through data.csv's link";
    // Each staging another text: the daemon writes only a file whose text changed. Where
    // the noted part.tex stays in the lower folder, its number is never free.
    std::string staged;
    int stagings = 0;
    do {
        staged = "Part one, staged while the build ran, and longer now. % " + std::to_string(++stagings) + "\n";
        ASSERT_EQ(p.stage({{"part.tex", staged}}).value("ok", false), true);
    } while (on != StateOn::OverlayLower && inode() != noted && stagings < 50);
    if (on != StateOn::OverlayLower) {
        ASSERT_EQ(inode(), noted) << "part.tex did not get the number noted back";
        std::printf("[ note     ] part.tex had the number it had as the job began after %d stagings\n", stagings);
    }
    ::kill(p.host().pid(), SIGKILL);
    ASSERT_TRUE(killed_daemons_programs_ended(p.dir())) << "the killed daemon's programs outlived it by a minute";
    p.restart();
    ASSERT_TRUE(open());
    std::printf("[ note     ] data.csv: %llu bytes as the daemon was killed, %llu after the next open\n",
                static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(fs::file_size(mirror / "data.csv")));
    EXPECT_EQ(qvtest::read_file(mirror / "part.tex"), staged);
    EXPECT_EQ(fs::file_size(mirror / "data.csv"), data.size());
    ASSERT_EQ(p.stage({{"main.tex", document("")}}).value("ok", false), true);
    const json auth = p.compile("auth");
    ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
    const auto text = qvtest::run({"pdftotext", auth.value("pdf_path", ""), "-"});
    ASSERT_TRUE(text.ok()) << text.err;
    EXPECT_NE(text.out.find("and longer now."), std::string::npos) << text.out;
    EXPECT_EQ(p.close(), 0);
    const fs::path dir = p.dir();
    made.reset();
    volume.unmount();
    std::error_code ec;
    fs::remove_all(dir, ec);  // the mount point, which the project's own clean-up could not remove
}

TEST(WrittenBound, AFileTheHostStagedDuringAKilledDaemonsJobIsLeftAsStagedAtTheNextOpen) {
    staged_during_a_killed_job(StateOn::Ext4);
}

TEST(WrittenBound, AFileTheHostStagedDuringAKilledDaemonsJobIsLeftAsStagedAtTheNextOpenOnAnOverlayfs) {
    staged_during_a_killed_job(StateOn::OverlayUpper);
}

TEST(WrittenBound, AFileTheHostStagedDuringAKilledDaemonsJobIsLeftAsStagedAtTheNextOpenOnAnOverlayfsLowerFolder) {
    staged_during_a_killed_job(StateOn::OverlayLower);
}

}  // namespace

namespace {

// A font whose METAFONT program writes its log without end, and a document that names
// it: the engine's mktextfm runs METAFONT on it (in its folder mt<pid>.tmp in the run's
// temporary folder, TMPDIR), some 100 MB a second into evilx.log.
const std::map<std::string, std::string> kEndlessFont = {
    {"evilx.mf",
     "batchmode; forever: message \"A line METAFONT writes again and again, in a loop without end.\"; "
     "endfor\n"}};
std::string font_document() { return writer_frame("\\font\\x=evilx \\x A"); }

// What making that font left below `dir`, wherever it lies (the daemon's TMPDIR, the state
// folder): mktextfm's folders and METAFONT's log, each named; empty when nothing is left.
std::string font_making_left(const fs::path& dir) {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == "evilx.log" || (name.starts_with("mt") && name.ends_with(".tmp"))) out += " " + it->path().string();
    }
    return out;
}

// The size of METAFONT's log below `dir`, wherever it lies (0 while there is none).
std::uintmax_t font_log_size(const fs::path& dir) {
    std::uintmax_t size = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        const std::uintmax_t here = it->path().filename() == "evilx.log" ? fs::file_size(it->path(), gone) : 0;
        if (!gone) size = std::max(size, here);
    }
    return size;
}

}  // namespace

// What METAFONT writes as the engine's mktextfm makes a font the document names goes with
// the run, however the job ends: a cancel, a newer edit, a close, SIGTERM, the daemon
// killed with its programs (the next open). The run is stopped once METAFONT's log holds 8 MiB; nothing
// of the font's making is left anywhere, neither in the state folder nor in the daemon's
// TMPDIR, by the answer (and after the daemon ends), and the fixed document builds.
TEST(WrittenBound, NothingOfAFontsMakingIsLeftAfterAnyEnding) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "mktextfm", "mf"})
        if (!qvtest::reference_available(tool)) return;
    enum class End { Cancel, NewerEdit, Close, Term, Killed };
    const struct Row {
        const char* name;
        End end;
    } rows[] = {
        {"a cancel", End::Cancel},
        {"a newer edit", End::NewerEdit},
        {"a close", End::Close},
        {"SIGTERM, then the next session", End::Term},
        {"the daemon and its programs killed, then the next open", End::Killed},
    };
    // Should the ending fail to stop METAFONT, its log fails at this size rather than the
    // disk filling.
    qvtest::FileSizeLimit files(512 * kMiB);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Built b("font-making", "1g", {{"VORN_PASS_TIMEOUT_SECS", "240"}}, "xelatex", kEndlessFont);
        if (!b.refused.empty()) QVTEST_SKIP_NO_VOLUME(b.refused);
        Project& p = *b.p;
        ASSERT_EQ(p.stage({{"main.tex", font_document()}}).value("ok", false), true);
        p.host().send({{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e-c"}, {"wait", "auth"}});
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (font_log_size(p.dir()) < 8 * kMiB && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(font_log_size(p.dir()), 8 * kMiB) << "METAFONT never wrote its log\n" << p.host().stderr_text();
        // The next session, on the same state folder.
        auto reopen = [&] {
            p.restart();
            ASSERT_EQ(p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "xelatex"}}, 60s)
                          .value("ok", false),
                      true);
        };
        auto is_done = [](const char* id) {
            return [id](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; };
        };
        switch (row.end) {
            case End::Cancel: {
                p.host().send({{"op", "cancel"}, {"op_id", "k"}, {"scope", "auth"}});
                const auto compiled = p.until(is_done("c"), 120s);
                ASSERT_TRUE(compiled) << "no answer to the compile";
                EXPECT_EQ(code_of(*compiled), "auth:killed_superseded") << compiled->dump();
                EXPECT_EQ(font_making_left(p.dir()), "") << "at the compile's answer";
                ASSERT_TRUE(p.until(is_done("k"), 120s)) << "no answer to the cancel";
                break;
            }
            case End::NewerEdit: {
                ASSERT_EQ(p.stage({{"main.tex", writer_frame("The fixed one.")}}).value("ok", false), true);
                const json fixed = p.compile("auth");
                EXPECT_EQ(fixed.value("ok", false), true) << fixed.dump();
                EXPECT_EQ(font_making_left(p.dir()), "") << "at the newer edit's answer";
                b.good_pdf = qvtest::read_file(b.pdf);
                break;
            }
            case End::Close:
                EXPECT_EQ(b.p.close(), 0) << p.host().stderr_text();
                break;
            case End::Killed: {
                // As a crash ends them: METAFONT, mktextfm and the engine killed with the
                // daemon, none of them told, so that mktextfm's own clean-up never runs.
                ASSERT_TRUE(kill_daemon_and_its_programs(p)) << "the killed daemon's programs outlived it by a minute";
                ASSERT_NO_FATAL_FAILURE(reopen());
                EXPECT_EQ(font_making_left(p.dir()), "") << "at the next open";
                break;
            }
            case End::Term:
                EXPECT_EQ(p.host().end_and_wait(SIGTERM, 60s), 0) << p.host().stderr_text();
                EXPECT_EQ(font_making_left(p.dir()), "") << "after SIGTERM";
                ASSERT_NO_FATAL_FAILURE(reopen());
                break;
        }
        if (row.end == End::Close) {
            EXPECT_EQ(font_making_left(p.dir()), "") << "after the close";
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(b.expect_recovers(kEndlessFont));
        EXPECT_EQ(b.p.close(), 0) << p.host().stderr_text();
        EXPECT_EQ(font_making_left(p.dir()), "") << "after the close";
    }
}

// The state folder and the daemon's TMPDIR on one volume of 1 GB, and the build's bound
// lowered to 200 MiB: METAFONT's log, which the engine's mktextfm has it write without
// end, counts toward the bound as the run's other writes do. Each engine's build is
// answered limit:file_size (not infra:io once the log has filled the volume, nor
// auth:timeout), the volume's use rises by 450 MB at the most, nothing of the font's
// making is left, the room comes back and the fixed document builds.
TEST(WrittenBound, WhatAFontsMakingWritesCountsTowardTheBound) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdflatex", "mktextfm", "mf"})
        if (!qvtest::reference_available(tool)) return;
    constexpr std::uint64_t kBound = 200 * kMiB;
    // Should the bound fail to stop METAFONT, the volume's end stops it.
    for (const char* engine : {"xelatex", "pdflatex"}) {
        SCOPED_TRACE(engine);
        VolumeProject p;
        if (auto refused =
                p.set_up("font-bound", "1g",
                         {{"VORN_AUTH_WRITE_BOUND", std::to_string(kBound)}, {"VORN_PASS_TIMEOUT_SECS", "240"}}, true);
            !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        ASSERT_EQ(p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", engine}}, 60s)
                      .value("ok", false),
                  true);
        std::map<std::string, std::string> files = kEndlessFont;
        files["main.tex"] = font_document();
        ASSERT_EQ(p->stage(files).value("ok", false), true);
        const std::uint64_t room = free_bytes(p->state_dir());
        std::uint64_t peak = 0;
        const json auth = compile_watching_the_volume(*p, &peak);
        std::printf("[ note     ] %s: answered %s, the volume's use rose by %.1f MiB at its peak\n", engine,
                    code_of(auth).c_str(), static_cast<double>(peak) / kMiB);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
        EXPECT_TRUE(message_of(auth).starts_with("the document wrote more than 200 MiB")) << message_of(auth);
        EXPECT_LE(peak, 450u * 1000 * 1000);
        EXPECT_EQ(font_making_left(p->dir()), "");
        EXPECT_GE(free_bytes(p->state_dir()) + 4 * kMiB, room);
        ASSERT_EQ(p->stage({{"main.tex", writer_frame("The fixed one.")}}).value("ok", false), true);
        const json fixed = p->compile("auth");
        EXPECT_EQ(fixed.value("ok", false), true) << fixed.dump();
    }
}
