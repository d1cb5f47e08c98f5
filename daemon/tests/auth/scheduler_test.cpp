// The scheduler with a fake job runner: debounce, supersede, disarm, shutdown mid-job,
// error novelty and the session's sticky native mode.
#include "scheduler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "lastpdf.h"
#include "owndir.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "writebound.h"

using namespace std::chrono_literals;
using vornd::auth::AuthConfig;
using vornd::auth::AuthOutcome;
using vornd::auth::KillSwitch;
using vornd::auth::SchedEvent;
using vornd::auth::Scheduler;
namespace fs = std::filesystem;

namespace {

AuthConfig config(const qvtest::TempDir& dir) {
    qvtest::ScopedEnv xe("VORN_AUTH_XELATEX", "/bin/true");
    auto c = AuthConfig::new_with_engine(dir.path(), dir / "build.tmp", dir / "convtmp", "main.tex",
                                         vornd::auth::EngineKind::Xelatex);
    EXPECT_TRUE(c);
    return std::move(c).value();
}

// A job that takes `length_ms` (or until its switch trips) and then returns `make()`.
struct FakeJobs {
    std::atomic<int> length_ms{50};  // changed by tests while the worker runs
    std::function<vornd::Result<AuthOutcome>(const AuthConfig&)> make = [](const AuthConfig&) {
        AuthOutcome o;
        o.ok = true;
        return vornd::Result<AuthOutcome>(o);
    };
    std::atomic<int> started{0};
    std::vector<std::optional<std::uint64_t>> seen_pages;
    std::mutex mu;

    vornd::auth::JobRunner runner() {
        return [this](const AuthConfig& cfg, const KillSwitch& kill, const vornd::auth::Progress& progress,
                      const std::optional<std::filesystem::path>&) -> vornd::Result<AuthOutcome> {
            ++started;
            {
                std::lock_guard lk(mu);
                seen_pages.push_back(cfg.published_pages);
            }
            progress("xelatex:1");
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(length_ms.load());
            while (std::chrono::steady_clock::now() < end && !kill.tripped()) std::this_thread::sleep_for(2ms);
            if (kill.tripped()) {
                AuthOutcome o;
                o.killed = true;
                return o;
            }
            return make(cfg);
        };
    }
};

std::vector<SchedEvent> drain_until(vornd::Receiver<SchedEvent>& rx, std::size_t done_count,
                                    std::chrono::milliseconds within = 5000ms) {
    std::vector<SchedEvent> out;
    std::size_t ends = 0;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (ends < done_count) {
        auto ev = rx.recv_until(deadline);
        if (!ev) break;
        if (std::holds_alternative<SchedEvent::Done>(ev->v) || std::holds_alternative<SchedEvent::Failed>(ev->v))
            ++ends;
        out.push_back(std::move(*ev));
    }
    return out;
}

TEST(Scheduler, EditsInsideTheQuietIntervalStartOneJobForTheLastEdit) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 300ms, tx, {nullptr, jobs.runner()});
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* e : {"e1", "e2", "e3"}) {
        EXPECT_FALSE(s.notify_edit(e));
        std::this_thread::sleep_for(100ms);
    }
    auto events = drain_until(rx, 1);
    ASSERT_GE(events.size(), 3u);
    auto& started = std::get<SchedEvent::Started>(events[0].v);
    EXPECT_EQ(started.auth_id, "a1");
    EXPECT_EQ(started.covered_edit_id, "e3");
    EXPECT_FALSE(started.superseded);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);  // 200 ms of edits, then the full interval
    EXPECT_EQ(std::get<SchedEvent::Progress>(events[1].v).phase, "xelatex:1");
    EXPECT_EQ(std::get<SchedEvent::Done>(events.back().v).covered_edit_id, "e3");
    EXPECT_EQ(jobs.started, 1);
}

TEST(Scheduler, ANewerEditSupersedesTheRunningJob) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    jobs.length_ms = 2000;
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 20ms, tx, {nullptr, jobs.runner()});
    s.notify_edit("e1");
    auto first = rx.recv_timeout(2s);
    ASSERT_TRUE(first && std::holds_alternative<SchedEvent::Started>(first->v));
    while (jobs.started < 1) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(s.notify_edit("e2"));
    // The killed job's switch is tripped already; a third edit kills nothing more.
    jobs.length_ms = 50;
    auto events = drain_until(rx, 1);
    bool second_started = false;
    for (auto& ev : events)
        if (auto* st = std::get_if<SchedEvent::Started>(&ev.v); st && st->auth_id == "a2") {
            second_started = true;
            EXPECT_EQ(st->superseded, "a1");
            EXPECT_EQ(st->covered_edit_id, "e2");
        }
    EXPECT_TRUE(second_started);
    for (auto& ev : events) {
        if (auto* d = std::get_if<SchedEvent::Done>(&ev.v)) {
            EXPECT_EQ(d->auth_id, "a2");
        }
        EXPECT_FALSE(std::holds_alternative<SchedEvent::Failed>(ev.v));
    }
}

// A job kill_current stops (a cancel's) tells its end, once its runner returned (the job
// gives back what it wrote before that), and names itself; one a newer edit stops tells
// nothing, as before.
TEST(Scheduler, AJobACancelStopsTellsItsEndOnceItEnded) {
    qvtest::TempDir dir;
    std::atomic<bool> ended{false};
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 10ms, tx,
                {nullptr,
                 [&](const AuthConfig&, const KillSwitch& kill, const vornd::auth::Progress& progress,
                     const std::optional<fs::path>&) -> vornd::Result<AuthOutcome> {
                     ended = false;
                     progress("xelatex:1");
                     while (!kill.tripped()) std::this_thread::sleep_for(1ms);
                     // The take-back of a stopped job takes its time.
                     std::this_thread::sleep_for(100ms);
                     ended = true;
                     AuthOutcome o;
                     o.killed = true;
                     return o;
                 }});
    auto until_progress = [&] {
        while (auto ev = rx.recv_timeout(5s))
            if (std::holds_alternative<SchedEvent::Progress>(ev->v)) return true;
        return false;
    };
    s.notify_edit("e1");
    ASSERT_TRUE(until_progress());
    EXPECT_EQ(s.kill_current(), "a1");
    EXPECT_FALSE(s.kill_current()) << "its switch is tripped already";
    auto ev = rx.recv_timeout(5s);
    ASSERT_TRUE(ev);
    const auto* stopped = std::get_if<SchedEvent::Stopped>(&ev->v);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->auth_id, "a1");
    EXPECT_TRUE(ended) << "told before the job ended";

    s.notify_edit("e2");
    ASSERT_TRUE(until_progress());
    EXPECT_TRUE(s.notify_edit("e3"));
    for (auto next = rx.recv_timeout(5s); next; next = rx.recv_timeout(5s)) {
        EXPECT_FALSE(std::holds_alternative<SchedEvent::Stopped>(next->v));
        if (std::holds_alternative<SchedEvent::Progress>(next->v)) break;
    }
}

TEST(Scheduler, DisarmDropsThePendingEdit) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 200ms, tx, {nullptr, jobs.runner()});
    EXPECT_FALSE(s.disarm());
    s.notify_edit("e1");
    EXPECT_TRUE(s.disarm());
    EXPECT_FALSE(rx.recv_timeout(400ms));
    EXPECT_EQ(jobs.started, 0);
    EXPECT_FALSE(s.kill_current());
}

TEST(Scheduler, ShutdownMidJobKillsItAndReturns) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    jobs.length_ms = 10000;
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    auto s = std::make_unique<Scheduler>(config(dir), 10ms, tx, vornd::auth::SchedulerOptions{nullptr, jobs.runner()});
    s->notify_edit("e1");
    while (jobs.started < 1) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    s->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    auto events = drain_until(rx, 1, 200ms);
    for (auto& ev : events) {
        EXPECT_FALSE(std::holds_alternative<SchedEvent::Done>(ev.v));
        EXPECT_FALSE(std::holds_alternative<SchedEvent::Failed>(ev.v));
    }
    s.reset();  // a second shutdown through the destructor is harmless
}

TEST(Scheduler, AHeldSchedulerStartsNoJobUntilTheHoldGoes) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 10ms, tx, {nullptr, jobs.runner()});
    {
        auto hold = s.hold();
        s.notify_edit("e1");
        EXPECT_FALSE(rx.recv_timeout(150ms));
    }
    auto ev = rx.recv_timeout(2s);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(std::holds_alternative<SchedEvent::Started>(ev->v));
}

TEST(Scheduler, ErrorsAndFailuresAreReportedWithTheirNovelty) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    jobs.length_ms = 1;
    int round = 0;
    jobs.make = [&round](const AuthConfig&) -> vornd::Result<AuthOutcome> {
        ++round;
        if (round == 3) return vornd::Error::msg("disk on fire");
        AuthOutcome o;
        o.ok = round == 1;
        o.pages = 10;
        vornd::auth::TexError e{"Undefined control sequence.", "main.tex", 3, true};
        o.errors = round == 1 ? std::vector{e} : std::vector{e, e};
        return o;
    };
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 5ms, tx, {nullptr, jobs.runner()});
    s.notify_edit("e1");
    auto one = drain_until(rx, 1);
    auto& done = std::get<SchedEvent::Done>(one.back().v);
    EXPECT_TRUE(done.outcome.errors[0].is_new);
    s.notify_edit("e2");
    auto two = drain_until(rx, 1);
    auto& failed = std::get<SchedEvent::Failed>(two.back().v);
    ASSERT_EQ(failed.outcome.errors.size(), 2u);
    EXPECT_FALSE(failed.outcome.errors[0].is_new);
    EXPECT_TRUE(failed.outcome.errors[1].is_new);
    s.notify_edit("e3");
    auto three = drain_until(rx, 1);
    auto& infra = std::get<SchedEvent::Failed>(three.back().v);
    EXPECT_EQ(infra.auth_id, "a3");
    EXPECT_EQ(infra.outcome.reason->code(), "infra:io");
    EXPECT_EQ(infra.outcome.engine, "xelatex");
    EXPECT_TRUE(infra.outcome.errors.empty());
    // The page baseline comes from the good first job only.
    std::lock_guard lk(jobs.mu);
    EXPECT_EQ(jobs.seen_pages, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 10, 10}));
}

TEST(Scheduler, LearnsStickyNativeModeAndClearsItWhenTheDviRouteServes) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    jobs.length_ms = 1;
    std::vector<std::pair<std::optional<vornd::reasons::FallbackCause>, bool>> seen;
    int round = 0;
    jobs.make = [&](const AuthConfig& cfg) -> vornd::Result<AuthOutcome> {
        seen.emplace_back(cfg.sticky_cause, cfg.dvi_proven.count(77) > 0);
        AuthOutcome o;
        o.ok = true;
        if (++round == 1)
            o.fallback_reason =
                vornd::reasons::Reason::engine_mode_fallback(vornd::reasons::FallbackCause::DviPageRunaway);
        else
            o.dvi_fingerprint = 77;
        return o;
    };
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 5ms, tx, {nullptr, jobs.runner()});
    for (const char* e : {"e1", "e2", "e3"}) {
        s.notify_edit(e);
        drain_until(rx, 1);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, std::nullopt);
    EXPECT_EQ(seen[1].first, vornd::reasons::FallbackCause::DviPageRunaway);
    EXPECT_EQ(seen[2], std::make_pair(std::optional<vornd::reasons::FallbackCause>(), true));
}

// What the document's ordinary build needs, for the verdict on a volume short of room: each
// job sees the most the session's ok jobs before it grew their folders by, bytes and file
// entries each at its most; a failed job's growth, or one that failed to run, is no measure.
TEST(Scheduler, EachJobSeesTheMostTheOkJobsBeforeItGrewTheirFoldersBy) {
    using vornd::auth::Held;
    qvtest::TempDir dir;
    FakeJobs jobs;
    jobs.length_ms = 1;
    const struct Row {
        bool ok;
        Held grew;
        Held seen;  // as the job began
    } rows[] = {
        {true, {30, 10, 3}, {}},        {true, {20, 5, 7}, {30, 10, 3}}, {false, {900, 100, 100}, {30, 10, 7}},
        {true, {1, 1, 1}, {30, 10, 7}}, {true, {1, 1, 1}, {30, 10, 7}},
    };
    std::vector<Held> seen;
    std::size_t round = 0;
    jobs.make = [&](const AuthConfig& cfg) -> vornd::Result<AuthOutcome> {
        seen.push_back(cfg.ok_grew);
        AuthOutcome o;
        o.ok = rows[round].ok;
        o.grew = rows[round++].grew;
        return o;
    };
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 5ms, tx, {nullptr, jobs.runner()});
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        s.notify_edit("e" + std::to_string(i));
        drain_until(rx, 1);
    }
    ASSERT_EQ(seen.size(), std::size(rows));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i + 1));
        EXPECT_EQ(seen[i].room, rows[i].seen.room);
        EXPECT_EQ(seen[i].bytes, rows[i].seen.bytes);
        EXPECT_EQ(seen[i].entries, rows[i].seen.entries);
    }
}

// A link planted at the build folder while the session runs is replaced before the next
// job touches the folder: the job's clean-up and its writes stay in the mirror.
TEST(Scheduler, ALinkPlantedAtTheBuildFolderIsReplacedBeforeTheJob) {
    qvtest::TempDir mirror, outside;
    outside.write("keep.txt", "keep");
    outside.write("main.aux", "theirs");
    qvtest::ScopedEnv xe("VORN_AUTH_XELATEX", "/bin/true");
    auto cfg = AuthConfig::new_with_engine(mirror.path(), mirror / ".vornd/build.tmp", mirror / "convtmp", "main.tex",
                                           vornd::auth::EngineKind::Xelatex);
    ASSERT_TRUE(cfg);
    fs::create_directories(mirror / ".vornd");
    fs::create_directory_symlink(outside.path(), mirror / ".vornd/build.tmp");
    FakeJobs jobs;
    jobs.length_ms = 1;
    jobs.make = [](const AuthConfig& c) {
        // What a job does first and last: clears the folder, then writes its aux file.
        for (const auto& e : fs::directory_iterator(c.build_dir)) fs::remove_all(e.path());
        qvtest::write_file(c.build_dir / "main.aux", "ours");
        AuthOutcome o;
        o.ok = true;
        return vornd::Result<AuthOutcome>(o);
    };
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(std::move(*cfg), 5ms, tx, {nullptr, jobs.runner()});
    s.notify_edit("e1");
    auto events = drain_until(rx, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<SchedEvent::Done>(events.back().v));
    EXPECT_FALSE(fs::is_symlink(mirror / ".vornd/build.tmp"));
    EXPECT_EQ(qvtest::read_file(mirror / ".vornd/build.tmp/main.aux"), "ours");
    EXPECT_EQ(qvtest::read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(qvtest::read_file(outside / "main.aux"), "theirs");
}

// A session opens with the last good PDF where the host shows it, however the job that set
// it aside ended with its daemon killed: one that wrote its note, and one that began on a
// full volume, which had no room for the note nor for a copy of the PDF, so that the PDF
// itself was set aside by a rename and is the only copy.
TEST(Scheduler, ASessionOpensWithTheLastGoodPdfAKilledJobSetAsideNoteOrNone) {
    const std::string last(64 << 10, 'p');
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "a full volume: no note, the PDF renamed aside" : "the note written, a copy aside");
        qvtest::TempDir dir("vorn-open-pdf");
        qvtest::SmallVolume volume;
        if (auto refused = volume.mount_at(dir.path(), "size=4m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        const fs::path mirror = dir / "mirror", build = mirror / ".vornd" / "build.tmp";
        fs::create_directories(build);
        qvtest::write_file(mirror / "main.tex", "\\input x\n");
        qvtest::write_file(build / "main.pdf", last);
        if (full) {
            ASSERT_TRUE(qvtest::fill_but(dir.path(), 0));
        }
        // The job's start, in a process that ends without a word, as a killed daemon.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const vornd::auth::HeldNote held(build, mirror);
            const vornd::auth::LastPdf kept(build, "main", vornd::auth::LastPdf::Keep::CopyAside);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const fs::path aside = mirror / ".vornd" / "build.tmp.kept.pdf";
        ASSERT_EQ(fs::exists(mirror / ".vornd" / "build.tmp.held"), !full);
        ASSERT_TRUE(qvtest::read_file_if_any(aside) == last);
        ASSERT_EQ(fs::exists(build / "main.pdf"), !full);
        {
            qvtest::ScopedEnv xe("VORN_AUTH_XELATEX", "/bin/true");
            auto cfg = AuthConfig::new_with_engine(mirror, build, dir / "convtmp", "main.tex",
                                                   vornd::auth::EngineKind::Xelatex);
            ASSERT_TRUE(cfg);
            FakeJobs jobs;
            auto [tx, rx] = vornd::make_channel<SchedEvent>();
            Scheduler s(std::move(*cfg), 5ms, tx, {nullptr, jobs.runner()});
        }
        EXPECT_TRUE(qvtest::read_file_if_any(build / "main.pdf") == last) << "the last good PDF is not back";
        EXPECT_FALSE(fs::exists(aside));
        EXPECT_FALSE(fs::exists(mirror / ".vornd" / "build.tmp.held"));
    }
}

// A session opens with the daemon's own folder beside the build folder empty, however a
// killed daemon's job left it (its runs' logs and a stream's files lie outside the job's
// note), and real: what a document's Lua put in its place goes, never followed.
TEST(Scheduler, ASessionOpensWithTheDaemonsOwnFolderEmpty) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& own, const fs::path& outside)> left;
    } rows[] = {
        {"a killed job's files",
         [](const fs::path& own, const fs::path&) {
             fs::create_directories(own / "deeper");
             qvtest::write_file(own / "vornd-xelatex-1.tool.txt", std::string(1 << 20, 'l'));
             qvtest::write_file(own / "main.stream.xdv", "a prefix");
             qvtest::write_file(own / "deeper" / "x", "x");
         }},
        {"a link to a folder outside",
         [](const fs::path& own, const fs::path& outside) { fs::create_directory_symlink(outside, own); }},
        {"a file", [](const fs::path& own, const fs::path&) { qvtest::write_file(own, "a file"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir, outside;
        outside.write("keep.txt", "keep");
        AuthConfig cfg = config(dir);
        const fs::path own = vornd::auth::own_dir(cfg.build_dir);
        fs::create_directories(cfg.build_dir);
        row.left(own, outside.path());
        {
            FakeJobs jobs;
            auto [tx, rx] = vornd::make_channel<SchedEvent>();
            Scheduler s(std::move(cfg), 5ms, tx, {nullptr, jobs.runner()});
        }
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(own)));
        EXPECT_TRUE(fs::is_empty(own));
        EXPECT_EQ(qvtest::read_file(outside / "keep.txt"), "keep");
    }
}

// A hooked engine writes its ship log where the job tells it: in the daemon's own folder,
// never at a name in the build folder, which may be a link to a project's file.
TEST(Scheduler, AJobsShipLogLiesInTheDaemonsOwnFolder) {
    qvtest::TempDir dir;
    AuthConfig cfg = config(dir);
    cfg.shiplog = true;
    const fs::path own = vornd::auth::own_dir(cfg.build_dir);
    std::mutex mu;
    std::optional<fs::path> told;
    vornd::auth::JobRunner runner = [&](const AuthConfig&, const KillSwitch&, const vornd::auth::Progress&,
                                        const std::optional<fs::path>& shiplog) -> vornd::Result<AuthOutcome> {
        std::lock_guard lk(mu);
        told = shiplog;
        AuthOutcome o;
        o.ok = true;
        return o;
    };
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(std::move(cfg), 5ms, tx, {nullptr, runner});
    s.notify_edit("e1");
    ASSERT_FALSE(drain_until(rx, 1).empty());
    std::lock_guard lk(mu);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, own / "job" / "vornd-shiplog-a1.txt");
}

// A session opens after a job its daemon did not finish with the auxiliary files the last
// good job left: the killed job's engine had cut its .aux short in place, which the note's
// sizes do not undo, and made a .out. A job that finished leaves its family as it is, even
// one that is not the last good one (the document's errors keep what its passes wrote).
TEST(Scheduler, ASessionOpensAfterAKilledJobWithTheLastGoodAuxiliaryFiles) {
    const std::string good = "\\relax\n\\newlabel{a}{{1}{1}}\n\\gdef \\@abspage@last{1}\n";
    const std::string cut = "\\relax\n\\newlabel{a}{{1";
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "a job its daemon did not finish" : "a job that finished");
        qvtest::TempDir dir("vorn-open-aux");
        const fs::path mirror = dir / "mirror", build = mirror / ".vornd" / "build.tmp";
        const fs::path published = mirror / ".vornd" / "build";
        fs::create_directories(build);
        fs::create_directories(published);
        qvtest::write_file(mirror / "main.tex", "\\input x\n");
        qvtest::write_file(published / "main.aux", good);
        qvtest::write_file(build / "main.aux", good);
        // The job, in a process that ends without a word when its daemon is killed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            {
                const vornd::auth::HeldNote held(build, mirror);
                std::FILE* aux = std::fopen((build / "main.aux").c_str(), "w");
                if (!aux || std::fputs(cut.c_str(), aux) < 0 || std::fclose(aux) != 0) ::_exit(2);
                qvtest::write_file(build / "main.out", "\\BOOKMARK [1][-]{section.1}");
                if (killed) ::_exit(0);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(fs::exists(mirror / ".vornd" / "build.tmp.held"), killed);
        {
            qvtest::ScopedEnv xe("VORN_AUTH_XELATEX", "/bin/true");
            auto cfg = AuthConfig::new_with_engine(mirror, build, dir / "convtmp", "main.tex",
                                                   vornd::auth::EngineKind::Xelatex);
            ASSERT_TRUE(cfg);
            cfg->published_dir = published;
            FakeJobs jobs;
            auto [tx, rx] = vornd::make_channel<SchedEvent>();
            Scheduler s(std::move(*cfg), 5ms, tx, {nullptr, jobs.runner()});
        }
        EXPECT_EQ(qvtest::read_file(build / "main.aux"), killed ? good : cut);
        EXPECT_EQ(fs::exists(build / "main.out"), !killed);
        EXPECT_EQ(qvtest::read_file(published / "main.aux"), good) << "the published family changed";
    }
}

TEST(Scheduler, AuthIdsRestartForEachScheduler) {
    qvtest::TempDir dir;
    for (int i = 0; i < 2; ++i) {
        FakeJobs jobs;
        auto [tx, rx] = vornd::make_channel<SchedEvent>();
        Scheduler s(config(dir), 5ms, tx, {nullptr, jobs.runner()});
        s.notify_edit("e");
        auto ev = rx.recv_timeout(2s);
        ASSERT_TRUE(ev);
        EXPECT_EQ(std::get<SchedEvent::Started>(ev->v).auth_id, "a1");
    }
}

// The real job entry with a stand-in engine that only sleeps: a newer edit and the
// shutdown must stop the engine's whole process group.
TEST(Scheduler, FakeEngineIsKilledBySupersedeAndShutdown) {
    qvtest::TempDir dir, outside;
    // The engine notes its pid outside the job's folders: what a stopped run wrote there goes.
    const fs::path pid_file = outside / "pids";
    const fs::path engine = dir / "fake-xelatex";
    qvtest::write_file(engine, "#!/bin/sh\necho $$ >> '" + pid_file.string() + "'\nexec sleep 30\n");
    fs::permissions(engine, fs::perms::owner_all);
    qvtest::write_file(dir / "main.tex", "x");
    std::optional<AuthConfig> cfg;
    {
        qvtest::ScopedEnv xe("VORN_AUTH_XELATEX", engine.string());
        auto c = AuthConfig::new_with_engine(dir.path(), dir / ".vornd/build.tmp", dir / "convtmp", "main.tex",
                                             vornd::auth::EngineKind::Xelatex);
        ASSERT_TRUE(c);
        cfg = std::move(c).value();
    }
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(*cfg, 10ms, tx);
    auto wait_phase = [&rx](const std::string& auth_id) {
        for (;;) {
            auto ev = rx.recv_timeout(5s);
            if (!ev) return false;
            EXPECT_FALSE(std::holds_alternative<SchedEvent::Done>(ev->v));
            EXPECT_FALSE(std::holds_alternative<SchedEvent::Failed>(ev->v));
            if (auto* st = std::get_if<SchedEvent::Started>(&ev->v); st && st->auth_id == "a2") {
                EXPECT_EQ(st->superseded, "a1");
            }
            if (auto* p = std::get_if<SchedEvent::Progress>(&ev->v); p && p->auth_id == auth_id) return true;
        }
    };
    s.notify_edit("e1");
    ASSERT_TRUE(wait_phase("a1"));
    auto pid_count = [&] {
        if (!fs::exists(pid_file)) return std::ptrdiff_t(0);
        auto t = qvtest::read_file(pid_file);
        return std::count(t.begin(), t.end(), '\n');
    };
    while (pid_count() < 1) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.notify_edit("e2"));
    ASSERT_TRUE(wait_phase("a2"));
    while (pid_count() < 2) std::this_thread::sleep_for(5ms);
    const auto t0 = std::chrono::steady_clock::now();
    s.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    std::istringstream pids(qvtest::read_file(pid_file));
    for (pid_t pid; pids >> pid;) EXPECT_NE(::kill(pid, 0), 0) << "engine " << pid << " still runs";
    EXPECT_FALSE(rx.try_recv());
}

TEST(Scheduler, TheQuietIntervalRunsOnTheInjectedClock) {
    qvtest::TempDir dir;
    FakeJobs jobs;
    auto clock = std::make_shared<vornd::ManualClock>();
    auto [tx, rx] = vornd::make_channel<SchedEvent>();
    Scheduler s(config(dir), 30s, tx, {clock, jobs.runner()});
    s.notify_edit("e1");
    EXPECT_FALSE(rx.recv_timeout(100ms));
    clock->advance(29s);
    EXPECT_FALSE(rx.recv_timeout(100ms));
    clock->advance(1s);
    auto ev = rx.recv_timeout(2s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::get<SchedEvent::Started>(ev->v).covered_edit_id, "e1");
}

TEST(Scheduler, ArmFollowupOnlyWithoutAPendingEdit) {
    vornd::auth::SchedState st;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(vornd::auth::arm_followup(st, "e1", now));
    EXPECT_FALSE(vornd::auth::arm_followup(st, "e2", now));
    EXPECT_EQ(st.pending_edit, "e1");
    vornd::auth::SchedState stopped;
    stopped.stop = true;
    EXPECT_FALSE(vornd::auth::arm_followup(stopped, "e1", now));
}

}  // namespace
