// Setup, resolution, install rounds and jobs with rounds on a stand-in tree: a repository
// of the stand-in generator, a tree installed from it, TeX Live's kpsewhich copied into the
// tree's bin folder (so its SELFAUTOPARENT is the tree) and TEXMFAUXTREES naming the tree.
#include <sys/file.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "pkg/tree_fixture.h"

namespace vornd::pkg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pkg_detect::Needs;
using fixture::Jobs;
using fixture::Tree;

TEST_F(Tree, SetupRefusals) {
    EXPECT_EQ(ctx->tl_root, fs::canonical(tl.root));
    EXPECT_EQ(ctx->release, "2025");
    EXPECT_TRUE(ctx->tools.mktexlsr);
    // Setup tests that the tree is writable with a probe file, which must be gone afterwards.
    for (const auto& e : fs::directory_iterator(tl.root))
        EXPECT_FALSE(e.path().filename().string().starts_with(".vorn-write-probe-"));

    qvtest::TempDir outside{"outside"};
    // The copy's canonical path lies outside the tree; the link made further down has a canonical
    // path inside it.
    fs::copy_file(bin / "xelatex", outside / "xelatex");
    auto r = setup(opts(), outside / "xelatex", bin / "kpsewhich", state.path());
    ASSERT_TRUE(std::holds_alternative<Fail>(r));
    EXPECT_NE(std::get<Fail>(r).message.find("does not live under --tl-root"), std::string::npos);
    // A link into the tree passes: the canonical engine is tested.
    fs::create_symlink(bin / "xelatex", outside / "linked");
    EXPECT_TRUE(std::holds_alternative<InstallCtx>(setup(opts(), outside / "linked", bin / "kpsewhich", state.path())));
    // The machine's own kpsewhich reports its own tree.
    r = setup(opts(), bin / "xelatex", *sys::find_program("kpsewhich"), state.path());
    ASSERT_TRUE(std::holds_alternative<Fail>(r));
    EXPECT_NE(std::get<Fail>(r).message.find("the ambient toolchain is not the managed tree"), std::string::npos);
    r = setup(opts(), bin / "xelatex", std::nullopt, state.path());
    EXPECT_EQ(std::get<Fail>(r).reason.code(), "pkg:tool_missing:kpsewhich");
    // Done last, since the cases above need a tree that still has its marker. The next call has
    // valid programs, so just the marker can be at fault.
    fs::remove(tl.root / ".vorn-managed");
    r = setup(opts(), bin / "xelatex", bin / "kpsewhich", state.path());
    EXPECT_NE(std::get<Fail>(r).message.find("lacks the .vorn-managed marker"), std::string::npos);
}

TEST_F(Tree, TreeStamp) {
    qvtest::TempDir empty;
    // A tree without texmf-dist/ls-R has no stamp, and asking twice gives the same answer.
    EXPECT_EQ(tree_stamp(empty.path()), std::nullopt);
    EXPECT_EQ(tree_stamp(empty.path()), tree_stamp(empty.path()));
    fs::create_directories(empty / "texmf-dist");
    qvtest::write_file(empty / "texmf-dist/ls-R", "x");
    EXPECT_TRUE(tree_stamp(empty.path()));
}

TEST_F(Tree, OneRoundInstallsEveryMissOnceAndVerifies) {
    // vornpkga.sty and t1vornzz.fd come from the same package, so three missing files lead to two
    // packages and one tlmgr call.
    auto r = ctx->install_round(list({"vornpkga.sty", "t1vornzz.fd", "vornpkgc.cfg"}), 1, build.path(), sinks);
    EXPECT_EQ(r, RoundOutcome::TreeChanged);
    ASSERT_EQ(of<PkgEvent::Resolving>().size(), 1u);
    EXPECT_EQ(of<PkgEvent::Resolving>()[0]->files,
              (std::vector<std::string>{"t1vornzz.fd", "vornpkga.sty", "vornpkgc.cfg"}));
    ASSERT_EQ(of<PkgEvent::Installing>().size(), 2u);
    EXPECT_EQ(of<PkgEvent::Installing>()[0]->package, "vornpkga");
    EXPECT_EQ(of<PkgEvent::Installing>()[1]->package, "vornpkgc");
    const auto dones = of<PkgEvent::Done>();
    ASSERT_EQ(dones.size(), 2u);
    EXPECT_TRUE(dones[0]->ok && dones[1]->ok);
    ASSERT_EQ(of<PkgEvent::Installed>().size(), 1u);
    EXPECT_EQ(installed_locked, std::vector<bool>{true}) << "the lock travels with the event";
    EXPECT_EQ(installs(), 1) << "one tlmgr install for the whole round";
    EXPECT_EQ(phases, (std::vector<std::string>{"pkg:resolving:1", "pkg:tlmgr"}));
    EXPECT_TRUE(ctx->file_resolves("t1vornzz.fd", build.path()));
    // The record guards against an interrupted run, so it must be gone once the install has
    // settled.
    EXPECT_FALSE(fs::exists(tl.root / kRecordsName));
    EXPECT_TRUE(fs::exists(build / "vornd-tlmgr-install-1.tool.txt"));
    // The same set again stops at once, without an event.
    events.clear();
    vornd_test::LogCapture logs;
    // Asking again for what the last round already handled would loop without progress, so an
    // unchanged set ends the rounds before anything is installed.
    EXPECT_EQ(ctx->install_round(list({"vornpkga.sty", "t1vornzz.fd", "vornpkgc.cfg"}), 2, build.path(), sinks),
              RoundOutcome::Stopped);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(logs.lines("warning").at(0).starts_with("missing set unchanged since the last definitive install round"));
}

TEST_F(Tree, UnmappableInputsEndTheRound) {
    // Neither name has an owner, so the round ends with one Done event carrying the missing input
    // as its reason.
    auto r = ctx->install_round(list({"nosuchfile.sty", "nosuch.fd"}), 1, build.path(), sinks);
    EXPECT_EQ(r, RoundOutcome::Stopped);
    const auto dones = of<PkgEvent::Done>();
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0]->reason->code(), "auth:missing_input");
    EXPECT_EQ(dones[0]->files, (std::vector<std::string>{"nosuchfile.sty"})) << "an fd miss is only logged";
    EXPECT_FALSE(dones[0]->continues);
    EXPECT_EQ(installs(), 0);
    // The lock was released.
    auto lock = acquire_lock_unless_killed(ctx->tl_root, 0s, nullptr);
    EXPECT_TRUE(lock);
}

TEST_F(Tree, SearchFallbackWithoutIndex) {
    // Without the index file in the repository, owners have to come from tlmgr search, one call
    // per file.
    fs::remove(tl.repo / "tlpkg/vorn-file-index.v1.json.xz");
    vornd_test::LogCapture logs;
    auto r = ctx->install_round(list({"same.sty", "vornpkgc.cfg"}), 1, build.path(), sinks);
    EXPECT_EQ(r, RoundOutcome::TreeChanged);
    std::vector<std::string> installing;
    for (auto* i : of<PkgEvent::Installing>()) installing.push_back(i->package);
    // dupa and dupb both own same.sty and have names of equal length, so byte order picks dupa.
    EXPECT_EQ(installing, (std::vector<std::string>{"dupa", "vornpkgc"}));
    bool collision = false;
    for (const auto& l : logs.lines("info"))
        collision = collision || l == R"(pkg index collision: "same\\.sty" -> [("dupa", "same.sty"), ("dupb", "same.sty")]; chose ("dupa", "same.sty"))";
    EXPECT_TRUE(collision);
    int searches = 0;
    for (const auto& l : trace_lines()) searches += l.find("search --file --global") != std::string::npos;
    EXPECT_EQ(searches, 2);
    // A name that reads as an option never reaches tlmgr.
    Detected evil{"-x", Needs::file("-x"), "style"};
    EXPECT_FALSE(ctx->resolve(evil, build.path(), nullptr));
    EXPECT_FALSE(ctx->file_resolves("-x", build.path()));
    EXPECT_EQ(searches, 2);
}

TEST_F(Tree, InstalledMeanwhileAndKilledInstall) {
    // base.sty is already in the tree, which stands for another process having installed it
    // between the compile and this round.
    auto r = ctx->install_round(list({"base.sty"}), 1, build.path(), sinks);
    EXPECT_EQ(r, RoundOutcome::TreeChanged) << "installed by another process: no tlmgr, Installed all the same";
    EXPECT_EQ(installs(), 0);
    EXPECT_EQ(of<PkgEvent::Installed>().size(), 1u);

    events.clear();
    ::setenv("QV_FAKE_TLMGR_SLEEP", "30", 1);
    std::thread killer([this] {
        // 1.5 s gives the round time to announce the package and start tlmgr, which sleeps for 30
        // s, before the switch fires.
        std::this_thread::sleep_for(1500ms);
        ctx->kill.kill();
    });
    r = ctx->install_round(list({"vornpkga.sty"}), 1, build.path(), sinks);
    killer.join();
    EXPECT_EQ(r, RoundOutcome::Stopped);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<PkgEvent::Installing>(events.back().v)) << "nothing follows the Installing events";
}

TEST_F(Tree, LockWaitStopsOnTheKillSwitch) {
    // The test holds the lock itself, so the round's own attempt has to wait even though it runs
    // in the same process.
    auto held = acquire_lock_unless_killed(ctx->tl_root, 0s, nullptr);
    ASSERT_TRUE(held);
    // The long limit makes sure that an end within 10 s comes from the kill switch and not from a
    // timeout.
    ctx->opts.install_timeout = 240s;
    std::thread killer([this] {
        std::this_thread::sleep_for(300ms);
        ctx->kill.kill();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ctx->install_round(list({"vornpkga.sty"}), 1, build.path(), sinks);
    killer.join();
    EXPECT_EQ(r, RoundOutcome::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    const auto dones = of<PkgEvent::Done>();
    ASSERT_EQ(dones.size(), 1u);
    // A kill while waiting for the lock still reports Done, unlike a kill during the tlmgr run,
    // where no event follows Installing.
    EXPECT_EQ(dones[0]->reason->code(), "pkg:install_failed");
}

TEST_F(Jobs, FailedCompileInstallsAndReruns) {
    // Compile 1 stops at a missing style; compile 2 succeeds but still mentions an .fd file, which
    // the package installed between them provides.
    log_of = [this](int n) {
        return n == 1 ? missing("vornpkga.sty") : std::string("No file T1vornzz.fd.\nOutput written on main.pdf\n");
    };
    auto o = job();
    ASSERT_TRUE(o);
    EXPECT_TRUE(o.value().ok);
    EXPECT_TRUE(o.value().errors.empty()) << "a successful rerun carries no note";
    EXPECT_EQ(compiles, 2);
    EXPECT_EQ(phases.back(), "pkg:rerun:1");
    // The rerun's .fd miss comes from the package installed meanwhile: it already resolves.
    EXPECT_TRUE(ctx->followup.empty());
    EXPECT_EQ(installs(), 1);
}

TEST_F(Jobs, FdAfterSuccessWaitsForTheFollowUp) {
    log_of = [](int) { return std::string("No file T1vornzz.fd.\nOutput written on main.pdf\n"); };
    auto o = job();
    ASSERT_TRUE(o);
    EXPECT_EQ(compiles, 1) << "a successful compile does not wait for non-blocking inputs";
    EXPECT_EQ(installs(), 0);
    ASSERT_EQ(ctx->followup.size(), 1u);
    // The queued .fd file is installed only now, after the job has returned its result.
    EXPECT_TRUE(run_followup(cfg, *ctx, sinks.events));
    EXPECT_EQ(installs(), 1);
    EXPECT_TRUE(ctx->file_resolves("t1vornzz.fd", build.path()));
    // An empty follow-up with the arm set answers true without a round.
    ctx->followup_armed = true;
    EXPECT_TRUE(run_followup(cfg, *ctx, sinks.events));
    EXPECT_EQ(installs(), 1);
}

TEST_F(Jobs, ShortBudgetStashesForTheNextJob) {
    // A rerun is expected to take as long as the last compile. With 10 s allowed and 8 s used, the
    // round is put off and its input kept in the stash.
    cfg.job_timeout = 10s;
    took = 8000ms;
    log_of = [](int n) { return n == 1 ? missing("vornpkga.sty") : std::string("Output written on main.pdf\n"); };
    auto o = job();
    ASSERT_TRUE(o);
    EXPECT_EQ(installs(), 0) << "8 s needed, 2 s left: no round";
    ASSERT_EQ(ctx->stash.size(), 1u);
    ASSERT_FALSE(o.value().errors.empty());
    EXPECT_EQ(o.value().errors.back().message, kNoteNextCompileFirst);
    // The next job's pre-round installs before its own clock starts.
    auto next = job();
    ASSERT_TRUE(next);
    // The next job takes the stashed input first, which empties the stash and brings the install
    // count from 0 to 1.
    EXPECT_TRUE(ctx->stash.empty());
    EXPECT_EQ(installs(), 1);
    EXPECT_TRUE(next.value().ok);
}

TEST_F(Jobs, OtherFailuresGetNoRound) {
    log_of = [](int) { return missing("vornpkga.sty"); };
    auto r = runner();
    // Wraps the usual runner and only replaces the reason by a timeout. The log still names a
    // missing style, so the reason alone must keep the round from starting.
    JobRun timeout = [&](const auth::AuthConfig& c, const auth::KillSwitch& k, const auth::Progress& p,
                         const std::optional<fs::path>& s) {
        auto o = r(c, k, p, s);
        o.value().reason = reasons::Reason(reasons::Kind::AuthTimeout);
        return o;
    };
    auto o = run_job_with_install(cfg, *ctx, auth::KillSwitch(), nullptr, std::nullopt, nullptr, timeout);
    ASSERT_TRUE(o);
    EXPECT_EQ(installs(), 0);
    // Nothing is stashed either: a compile that timed out gives no work to the next job.
    EXPECT_TRUE(ctx->stash.empty());
}

}  // namespace
}  // namespace vornd::pkg
