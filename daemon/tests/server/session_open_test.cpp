// The open op: refusals, defaults, the deferred and the immediate start of the preview
// child, engines without a fast road, and folders left at exit.
#include <gtest/gtest.h>

#include <map>

#include "config.h"
#include "session_fixture.h"

using namespace session_test;

namespace {

// One refused open. The name labels a failure, the open is the complete op to send, and code and
// message must equal the reply's error exactly.
struct OpenCase {
    const char* name;
    json open;
    std::string code, message;
};

TEST(SessionOpen, RefusalsLeaveNoProjectAndTouchNoFolder) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    // Merges at the top level only: a key in extra replaces the default's value whole, so
    // {"project_id", ""} swaps out "p" and leaves the other fields valid. Each case therefore has
    // one reason to be refused.
    auto open = [](json extra) {
        json o = Session::open("o", "p");
        o.update(extra);
        return o;
    };
    auto raster = [&](json r) { return open({{"options", {{"raster", r}}}}); };
    // Shared by both dpi rows. 2400.4 would round to 2400, which is inside the integer range, and
    // is still refused: the bounds apply to the number as sent, before rounding.
    const std::string dpi_tail = " outside 0.5..=2400 (rounded to an integer, 1..=2400)";
    const std::vector<OpenCase> cases = {
        {"empty id", open({{"project_id", ""}}), "infra:protocol", "invalid project_id"},
        {"dot id", open({{"project_id", "."}}), "infra:protocol", "invalid project_id"},
        {"dot-dot id", open({{"project_id", ".."}}), "infra:protocol", "invalid project_id"},
        {"slash id", open({{"project_id", "a/b"}}), "infra:protocol", "invalid project_id"},
        {"control id", open({{"project_id", "a\x01"}}), "infra:protocol", "invalid project_id"},
        {"climbing root", open({{"root", "../x.tex"}}), "infra:protocol", "invalid root path"},
        {"option-like root", open({{"root", "-x.tex"}}), "infra:protocol", "invalid root path"},
        {"format-like root", open({{"root", "&x.tex"}}), "infra:protocol", "invalid root path"},
        {"brace root", open({{"root", "a}b.tex"}}), "infra:protocol", "invalid root path"},
        {"backslash root", open({{"root", "a\\b.tex"}}), "infra:protocol", "invalid root path"},
        {"percent root", open({{"root", "a%b.tex"}}), "infra:protocol", "invalid root path"},
        {"hash root", open({{"root", "a#b.tex"}}), "infra:protocol", "invalid root path"},
        {"tab root", open({{"root", "a\tb.tex"}}), "infra:protocol", "invalid root path"},
        {"engine in capitals", open({{"engine", "LuaLaTeX"}}), "infra:protocol",
         "unknown engine \"LuaLaTeX\" (expected xelatex|pdflatex|lualatex)"},
        {"flatten without reasons", raster({{"flatten_figures", true}}), "infra:protocol",
         "open: options.raster.flatten_figures needs page_reasons"},
        {"dpi 0.4", raster({{"dpi", 0.4}}), "infra:protocol", "open: dpi 0.4" + dpi_tail},
        {"dpi 2400.4", raster({{"dpi", 2400.4}}), "infra:protocol", "open: dpi 2400.4" + dpi_tail},
        {"format bmp", raster({{"format", "bmp"}}), "infra:protocol",
         "unsupported raster format \"bmp\" (expected png|raw|pdf)"},
    };
    // One session takes the whole table, so a refusal must also leave the server able to answer
    // the next open and, after the loop, to accept a good one for "p".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.send(c.open);
        auto done = s.done("o");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["error"]["code"], c.code);
        EXPECT_EQ((*done)["error"]["message"], c.message);
        // A project left behind here would turn later opens into "project already open" and hide
        // their own errors.
        EXPECT_EQ(s.server->project(), nullptr);
    }
    // Nothing was laid out for a refused id: the state folder holds no session folder.
    EXPECT_TRUE(fs::is_empty(state.path()));

    // dpi 0.5 rounds to 1; opening before the root is staged answers at once.
    s.send(raster({{"dpi", 0.5}}));
    auto done = s.done("o");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["fast_engine"], "quarvelle");
    EXPECT_EQ((*done)["n_pages"], 0);
    // The reply reports the settings in force, not those sent: 0.5 comes back as 1.0, and the
    // format, which the op left out, as png.
    EXPECT_EQ((*done)["raster"], json({{"dpi", 1.0}, {"format", "png"}}));
    EXPECT_TRUE(of_kind(s.seen, "open_progress").empty());
    // The id differs from the open project's, so this shows that a session holds one project at a
    // time, whatever the second one is called.
    s.send(Session::open("o2", "q"));
    EXPECT_EQ((*s.done("o2"))["error"]["message"], "project already open");
}

TEST(SessionOpen, EditSequenceNumbersFollowFirstSight) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d, {.disable_fast = true});
    EXPECT_EQ(s.server->edit_seq("e1"), 1u);
    EXPECT_EQ(s.server->edit_seq("e2"), 2u);
    // Asked again after e2 took 2, e1 must still give 1: a known edit id returns its stored number
    // and does not advance the counter.
    EXPECT_EQ(s.server->edit_seq("e1"), 1u);
}

TEST(SessionOpen, AfterTheRootIsStagedTheOpenWaitsForTheFirstRun) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    {
        // The scope ends the first session before the second opens "p"; while the first lives it
        // holds the project, and the second open would be refused.
        Session first(state.path(), d);
        first.send(Session::open("o", "p"));
        ASSERT_TRUE(first.done("o"));
        first.send(Session::stage("s", "main.tex", doc(3)));
        ASSERT_TRUE(first.done("s"));
    }
    // The mirror outlives the session; its scratch folders do not.
    EXPECT_TRUE(fs::exists(state.path() / "p" / "mirror" / "main.tex"));
    EXPECT_FALSE(fs::exists(state.path() / "p" / "rasters"));

    Session second(state.path(), d);
    second.send(Session::open("o", "p"));
    auto done = second.done("o");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["fast_engine"], "quarvelle");
    // The second session stages nothing, so the 3 pages can only come from the main.tex that
    // stayed in the mirror.
    EXPECT_EQ((*done)["n_pages"], 3);
    auto progress = of_kind(second.seen, "open_progress");
    // Exactly two steps, in this order: the child has to be started before it can make the first
    // run. An open with no root staged reports neither.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0]["phase"], "quarvelle_spawn");
    EXPECT_EQ(progress[1]["phase"], "initial_run");
}

TEST(SessionOpen, PdflatexHasNoFastRoadButItsSchedulerRuns) {
    QVTEST_REQUIRE_PROGRAM("pdflatex");
    // Makes sure a pdflatex configuration can be built at all, so that a failure here is not
    // mistaken for one of the session's scheduler below.
    ASSERT_TRUE(vornd::auth::AuthConfig::new_with_engine("/tmp", "/tmp", std::filesystem::path("/tmp"), "main.tex",
                                                         vornd::auth::EngineKind::Pdflatex));
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    json open = Session::open("o", "p");
    open["engine"] = "pdflatex";
    s.send(open);
    auto done = s.done("o");
    ASSERT_TRUE(done);
    // An engine without a fast preview is no error: the open succeeds, names the reason, and still
    // reports a running scheduler.
    EXPECT_EQ((*done)["fast_engine"], "none");
    EXPECT_EQ((*done)["fallback_reason"], "fast:engine_unsupported");
    EXPECT_EQ((*done)["engine"], "pdflatex");
    EXPECT_EQ((*done)["auth_scheduler"], true);
    s.send(Session::stage("s", "main.tex", doc(1)));
    s.send(Session::compile("c", "e1"));
    auto c = s.done("c");
    ASSERT_TRUE(c);
    // The two halves of a compile are answered separately. The fast half declines with the reason
    // the open gave and so marks no pages dirty, while the auth half is scheduled as usual.
    EXPECT_EQ((*c)["fast_status"], "declined");
    EXPECT_EQ((*c)["fallback_reason"], "fast:engine_unsupported");
    EXPECT_EQ((*c)["auth"], "scheduled");
    EXPECT_EQ((*c)["dirty_pages"], json::array());
    // Checked after a stage and a compile, so neither of them started a preview child for this
    // engine.
    EXPECT_FALSE(s.project().has_child());
}

// The files of a folder and their bytes, for checking that nothing changed.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = qvtest::read_file(it->path());
    return out;
}

// Two daemons on one state folder: the second cannot open a project the first holds,
// and its refused open and its end leave every file of the first's session as it was.
TEST(SessionOpen, AProjectAnotherDaemonHoldsIsRefusedUntilThatOneEnds) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    // Held by pointer so that the first session can be ended in the middle of the test, before the
    // third one opens the same project.
    auto first = std::make_unique<Session>(state.path(), d);
    first->send(Session::open("o", "p"));
    ASSERT_TRUE(first->done("o"));
    first->send(Session::stage("s", "main.tex", doc(2)));
    first->send(Session::compile("c", "e1"));
    ASSERT_TRUE(first->done("c"));
    const fs::path session = state / "p";
    // A session's rasters folder goes away with it, so this file would be the first to vanish if
    // the second session cleaned up a folder it does not own.
    qvtest::write_file(session / "rasters" / "p0-g9.png", "a page of the first");
    const auto before = contents(session);
    {
        Session second(state.path(), d);
        second.send(Session::open("o", "p"));
        auto done = second.done("o");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["error"]["code"], "infra:io");
        EXPECT_EQ((*done)["error"]["message"], "project \"p\" is open in another vornd (its lock \"" +
                                                   (session / "session.lock").string() + "\" is held)");
        EXPECT_EQ(second.server->project(), nullptr);
        second.send(Session::open("o2", "q"));  // another project of the folder is free
        EXPECT_EQ((*second.done("o2"))["fast_engine"], "quarvelle");
    }
    // Compared after the scope has closed, so that the second session's shutdown is covered as
    // well as its refused open.
    EXPECT_EQ(contents(session), before);
    // Unchanged files are not enough: the first session must also still be able to typeset.
    first->send(Session::compile("c2", "e2"));
    EXPECT_EQ((*first->done("c2"))["fast_status"], "ok");

    // The first session must be gone before the third opens "p". The 2 pages expected below come
    // from the doc(2) it left in the mirror.
    first.reset();
    Session third(state.path(), d);
    third.send(Session::open("o", "p"));
    auto done = third.done("o");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["n_pages"], 2);
}

// Links planted where the daemon keeps its build folders are replaced, never followed:
// the open's clean-up and seeding leave what they pointed at alone.
TEST(SessionOpen, LinksPlantedAtTheBuildFoldersAreNotFollowed) {
    DriverDir d;
    qvtest::TempDir state("v9-state"), outside("v9-outside");
    outside.write("keep.txt", "keep");
    // Built before any session exists, so the open finds the links already in place, as if left
    // over from an earlier run.
    const fs::path vornd = state / "p" / "mirror" / ".vornd";
    fs::create_directories(vornd);
    fs::create_directory_symlink(outside.path(), vornd / "build.tmp");
    fs::create_directory_symlink(outside.path(), vornd / "build");
    const auto before = contents(outside.path());
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    ASSERT_TRUE(s.done("o"));
    // Without an open project the clean-up and seeding might not have run, and the checks below
    // would say nothing about them.
    ASSERT_NE(s.server->project(), nullptr);
    for (const char* name : {"build", "build.tmp"}) {
        // Both checks are needed: is_directory follows links, so a link left pointing at the
        // outside folder would pass it, and only is_symlink looks at the entry itself.
        EXPECT_FALSE(fs::is_symlink(vornd / name)) << name;
        EXPECT_TRUE(fs::is_directory(vornd / name)) << name;
    }
    // A deletion through a link would lose keep.txt and seeding through one would add files;
    // either makes the two maps differ.
    EXPECT_EQ(contents(outside.path()), before);
}

TEST(SessionOpen, FastPreviewOffDeclinesEveryCompile) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d, {.disable_fast = true});
    s.send(Session::open("o", "p"));
    EXPECT_EQ((*s.done("o"))["fallback_reason"], "fast:disabled_by_policy");
    s.send(Session::compile("c", "e1"));
    auto c = s.done("c");
    EXPECT_EQ((*c)["fallback_reason"], "fast:disabled_by_policy");
    // A declined compile did no fast work, so its time is exactly 0 rather than a small measured
    // value.
    EXPECT_EQ((*c)["fast_ms"], 0);
    // The wait value is matched by case, and a bad one is an error even in a session where the
    // fast preview is off.
    s.send(Session::compile("w", "e1", "Fast"));
    EXPECT_EQ((*s.done("w"))["error"]["message"], "wait must be \"fast\" or \"auth\", got \"Fast\"");
}

}  // namespace
