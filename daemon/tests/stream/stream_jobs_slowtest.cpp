// The XDV stream jobs against TeX Live: the XDV walk over a growing .xdv, the auth tail
// over the replayer stand-in's ship log, and the warm converter stand-in's cases. Every
// published page must pass `qpdf --check` and draw like the same page of xdvipdfmx's
// PDF of the whole file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "log_capture.h"
#include "pdfpage.h"
#include "stream.h"
#include "stream_fixture.h"
#include "warmworker.h"
#include "xdvfeed.h"

using namespace stream_test;
using vornd::stream::FinalFeed;
using vornd_test::LogCapture;

namespace {

// A job over an xelatex XDV, skipped without the programs it is made and checked with.
struct RealXdvJob : ::testing::Test {
    // The file belongs to the folder real_xdv keeps for the whole process, so tests copy or replay
    // it and do not change it. `bytes` is this test's own copy of its contents.
    std::optional<fs::path> xdv;
    std::vector<std::uint8_t> bytes;
    // A skip in SetUp keeps googletest from running the test's body.
    void SetUp() override { STREAM_REQUIRE_TOOLS(); }
    // The XDV of a document of `pages` pages (made once per process) and its bytes; false
    // when xelatex made none.
    bool load(int pages) {
        xdv = real_xdv(pages);
        if (xdv) bytes = texfixtures::read_bytes(*xdv);
        return xdv.has_value();
    }
};
using StreamXdvWalk = RealXdvJob;
using StreamAuthTail = RealXdvJob;
using StreamWarmWorker = RealXdvJob;
using StreamJobKill = RealXdvJob;

TEST_F(StreamXdvWalk, PublishesEveryPageOfAGrowingXdv) {
    if (!load(5)) return;
    JobDir d;
    auto cfg = d.cfg();
    const auto spans = write_spans(bytes, d.dir.path() / "spans.txt");
    DirectJob job;
    LogCapture logs;
    // Declared after the folder and the job so that it is destroyed, and its thread joined, before
    // either of them.
    Replay replay(*xdv, cfg.dir / "doc.xdv", spans, {{"VORN_REPLAY_NOLOG", "1"}});
    auto st = run_until(
        job, [&](auto& in) { return vornd::stream::run_xdv_walk_job(cfg, in); },
        [&] { return published_count(job) >= 5; });
    ASSERT_TRUE(st) << st.error().chain_text();
    auto pages = job.events.pages();
    ASSERT_EQ(pages.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pages[i].page, i);
        EXPECT_STREQ(pages[i].renderer, "cold");
        // The file is still growing, so the page count sent with a page may be anything from that
        // page up to the whole: index 2 may come with 3, 4 or 5.
        EXPECT_LE(pages[i].xdv_pages, 5u);
        EXPECT_GE(pages[i].xdv_pages, i + 1);
        // A norm taken from a part-written file must equal the one from the finished file, or an
        // unchanged page would look changed later.
        EXPECT_EQ(pages[i].norm, norm_of(bytes, i + 1));
    }
    expect_pages_like_reference(pages, reference_pdf(*xdv, d.dir.path()));
    EXPECT_EQ(job.stats.published, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    // tail_config names no warm worker, so the job reports that route as off.
    EXPECT_EQ(job.stats.warm_state, "off");
    EXPECT_TRUE(job.stats.cut_state);
}

TEST_F(StreamXdvWalk, SuppressesShownPagesAndTrimsTheFinishedDocument) {
    if (!load(5)) return;
    JobDir d;
    auto cfg = d.cfg();
    fs::copy_file(*xdv, cfg.dir / "doc.xdv");
    DirectJob job;
    {
        // Seeds what the host shows before the job starts. The feed holds this same document, so
        // its five pages count as shown; the calls after it then alter page 3 and add two pages
        // past the end. Page numbers here count from 1.
        std::lock_guard lk(job.state->mu);
        job.state->s.rebase(FinalFeed{bytes, false});
        job.state->s.settle();
        job.state->s.delivered(3, {1, 2, 3});  // the host shows something else on page 3
        job.state->s.delivered(6, {6});
        job.state->s.delivered(7, {7});
    }
    LogCapture logs;
    auto st = run_until(
        job, [&](auto& in) { return vornd::stream::run_xdv_walk_job(cfg, in); },
        [&] { return published_count(job) >= 1 && job.stats.pages == 5; });
    ASSERT_TRUE(st) << st.error().chain_text();
    auto pages = job.events.pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].page, 2u);
    // Pages 1, 2, 4 and 5 match what is shown and are held back; page 3 has a different norm and
    // is published as index 2.
    EXPECT_EQ(job.stats.suppressed, 4u);
    EXPECT_EQ(job.stats.pages, 5u);
    std::lock_guard lk(job.state->mu);
    // The document has five pages, so entries 6 and 7 must be gone once the pass is complete.
    EXPECT_FALSE(job.state->s.shown.count(6));
    EXPECT_FALSE(job.state->s.shown.count(7));
    EXPECT_TRUE(logs.contains("xdvwalk a1: pass 1 complete at ")) << "no completion line";
}

TEST_F(StreamAuthTail, FollowsTheShipLogOfTheReplayer) {
    if (!load(5)) return;
    // The replayer carries the hook text a hooked engine is recognised by.
    EXPECT_TRUE(vornd::xdvfeed::engine_carries_shiplog_hook(qvtest::fakes_dir() / "xelatex-replayer"));
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
    } cases[] = {
        {"plain", {}},
        {"partial lines", {{"VORN_REPLAY_PARTIAL", "1"}}},
        {"a rewind after page 2", {{"VORN_REPLAY_REWIND", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobDir d;
        auto cfg = d.cfg();
        const auto spans = write_spans(bytes, d.dir.path() / "spans.txt");
        auto env = c.env;
        // Both sides have to name the same file: the replayer writes its records there and the
        // tail reads them from cfg.shiplog.
        env["VORN_SHIPLOG"] = cfg.shiplog.string();
        DirectJob job;
        Replay replay(*xdv, cfg.dir / "doc.xdv", spans, env);
        auto st = run_until(
            job, [&](auto& in) { return vornd::stream::run_auth_tail_job(cfg, in); },
            [&] {
                // Five deliveries alone don't prove the end in the rewind case: pages 1, 2, then
                // 1, 2, 3 are five as well, with index 2 last. Hence the check that the last one
                // is index 4, made after the size check so that back() is not called on an empty
                // list.
                return job.stats.pages == 5 && job.events.pages().size() >= 5 && job.events.pages().back().page == 4;
            });
        ASSERT_TRUE(st) << st.error().chain_text();
        auto pages = job.events.pages();
        // At least five, since pages sent before a rewind are sent again and run_until does not
        // mark deliveries as shown.
        ASSERT_GE(pages.size(), 5u);
        // The last five deliveries are the five pages of the final pass, in order.
        std::vector<StreamEvent::Page> last(pages.end() - 5, pages.end());
        for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(last[i].page, i);
        expect_pages_like_reference(last, reference_pdf(*xdv, d.dir.path()));
    }
}

TEST_F(StreamAuthTail, FailuresOfTheShipLogRoute) {
    if (!load(5)) return;
    auto w = vornd::xdv::walk(bytes);
    // The vector counts from 0, so this is page 3, the one the mismatch case names. It refers into
    // `w`, which must stay alive while the expected message is built.
    const auto& p3 = w->pages.at(2);
    // In the mismatch case the logged start is one byte past the walker's: a walked span of [1000,
    // 2000) would be logged as [1001, 2000). In the other case the log never comes.
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        std::string message;
        const char* reason;
    } cases[] = {
        {"span mismatch",
         {{"VORN_REPLAY_MISMATCH", "3"}},
         "ingesting page 3: page 3: walker span [" + std::to_string(p3.bop) + ", " + std::to_string(p3.end) +
             ") != shiplog [" + std::to_string(p3.bop + 1) + ", " + std::to_string(p3.end) + ")",
         "stream:internal"},
        {"no log", {{"VORN_REPLAY_NOLOG", "1"}}, "no shiplog appeared at ", "stream:no_shiplog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobDir d;
        auto cfg = d.cfg();
        // The no-log case has to sit through the whole grace, so the fixture's 10 s is cut down.
        cfg.grace = 1s;
        const auto spans = write_spans(bytes, d.dir.path() / "spans.txt");
        auto env = c.env;
        env["VORN_SHIPLOG"] = cfg.shiplog.string();
        DirectJob job;
        Replay replay(*xdv, cfg.dir / "doc.xdv", spans, env);
        auto st = run_until(
            job, [&](auto& in) { return vornd::stream::run_auth_tail_job(cfg, in); }, [] { return false; }, 30s);
        // The condition given to run_until never holds, so an error here means the job stopped by
        // itself.
        ASSERT_FALSE(st);
        const std::string m = st.error().chain_text();
        // Looks for a part of the text, because the no-log message goes on after the words listed.
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
        EXPECT_EQ(vornd::stream::classify_reason(m), c.reason);
    }
}

// ---- the warm converter stand-in ------------------------------------------------------

struct WarmCase {
    const char* mode;
    // The number of the request at which that behaviour begins: from 1 the probe meets it, from 3
    // the probe's two requests pass and the next batch meets it.
    const char* from;
    // What the session's label begins with after two batches, and each batch's renderer.
    std::string label;
    const char* first_renderer;
    const char* second_renderer;
    // Counts batches that were given to the worker and had to be converted cold after all. A
    // failed probe leaves it at 0, since the session is disabled before the second batch could go
    // to the worker.
    std::uint32_t cold_fallbacks;
};

// Calls the batch function directly, on the test's thread, with four pages in two batches. The
// first batch is published cold in each case while the worker is probed; the second shows whether
// the worker was accepted, refused, or failed at its first real request.
TEST_F(StreamWarmWorker, ProbeAndFallbacksOfTheStandIn) {
    if (!load(4)) return;
    // Failures after a passed probe fall into two kinds: a bad result ("short", "fail") costs one
    // batch and leaves the session warm, while a broken protocol, a silent worker or one that
    // exits disables it for good.
    const std::vector<WarmCase> cases = {
        {"ok", "1", "warm", "cold", "warm", 0},
        {"diverge", "1", "disabled:probe: warm render #1 diverges from subprocess (", "cold", "cold", 0},
        {"ready_nospace", "1",
         "disabled:probe: warm#1 worker died: worker handshake violated: first line "
         "\"VORNW READY\"",
         "cold", "cold", 0},
        {"exit", "1", "disabled:probe: warm#1 worker died: worker exited", "cold", "cold", 0},
        {"fail", "1", "disabled:probe: warm#1 request failed: fake failure", "cold", "cold", 0},
        // A worker that never answers is stopped before the cold run writes the same PDF.
        {"hang", "1", "disabled:probe: warm#1 worker died: no reply within 5s", "cold", "cold", 0},
        // From the third request on (after the probe's two): the batch goes cold.
        {"short", "3", "warm", "cold", "cold_fallback", 1},
        {"fail", "3", "warm", "cold", "cold_fallback", 1},
        {"empty", "3", "disabled:worker: worker protocol violated: \"\"", "cold", "cold_fallback", 1},
        {"e_alone", "3", "disabled:worker: worker protocol violated: \"E\"", "cold", "cold_fallback", 1},
        {"hang", "3", "disabled:worker: no reply within 5s", "cold", "cold_fallback", 1},
        {"exit", "3", "disabled:worker: worker exited", "cold", "cold_fallback", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " from request " + c.from);
        JobDir d;
        auto cfg = d.cfg();
        // Both variables must be set before the session starts below, so that the worker process
        // inherits them.
        qvtest::ScopedEnv mode("VORN_FAKE_WORKER_MODE", c.mode);
        qvtest::ScopedEnv from("VORN_FAKE_WORKER_FROM", c.from);
        DirectJob job;
        // A stand-in that hangs is given up after 5 s; the others convert on a loaded machine.
        const auto reply = std::string(c.mode) == "hang" ? 5000ms : 30000ms;
        auto in = job.inputs();
        // ctx borrows this handle's descriptor, so it has to stay alive until both batches are
        // done.
        const auto own = vornd::pathx::real_dir_below(cfg.own.parent_path(), cfg.own).value();
        vornd::stream::RenderCtx ctx{cfg.converter, cfg.dir, cfg.own, own.fd.get(), cfg.temp_root,
                                     cfg.pages_dir, "doc",   ".:",    cfg.epoch};
        // tail_config creates the build folder and the tail's own but not this one, and no job
        // body runs here.
        fs::create_directories(cfg.pages_dir);
        auto warm = vornd::warmworker::WarmSession::start(qvtest::fakes_dir() / "xdvipdfmx-vornworker", cfg.dir,
                                                          {AT_FDCWD, cfg.own / vornd::warmworker::kWorkerErr},
                                                          cfg.temp_root, cfg.epoch, ".:", {reply, 50ms, 2s});
        // Starting the worker proves nothing about its output; the label changes once the first
        // batch has brought a probe.
        EXPECT_EQ(warm.state_label(), "unprobed");
        vornd::pdfpage::CutSession cut;
        auto w = vornd::xdv::walk(bytes);
        // Takes a page number from 1, while the walker's list counts from 0.
        auto queued = [&](std::uint32_t p) {
            const auto& s = w->pages.at(p - 1);
            return vornd::stream::Queued{norm_of(bytes, p), s.end, 0, p};
        };
        auto st = vornd::stream::render_and_publish_batch(ctx, in, bytes, {queued(1), queued(2)}, warm, cut);
        ASSERT_TRUE(st) << st.error().chain_text();
        st = vornd::stream::render_and_publish_batch(ctx, in, bytes, {queued(3), queued(4)}, warm, cut);
        // Trouble with the worker must not fail the batch: in the fallback cases too, the pages
        // come out through a cold run.
        ASSERT_TRUE(st) << st.error().chain_text();
        // Compares a prefix, as some labels go on with details, such as those after the bracket in
        // the "diverge" case.
        EXPECT_EQ(warm.state_label().rfind(c.label, 0), 0u) << warm.state_label();
        auto pages = job.events.pages();
        ASSERT_EQ(pages.size(), 4u);
        EXPECT_STREQ(pages[0].renderer, c.first_renderer);
        // Index 2 is the first page of the second batch.
        EXPECT_STREQ(pages[2].renderer, c.second_renderer);
        EXPECT_EQ(warm.cold_fallbacks, c.cold_fallbacks);
        // Whichever way a page was converted, it must draw the same.
        expect_pages_like_reference(pages, reference_pdf(*xdv, d.dir.path()));
    }
}

// ---- a kill mid-conversion ------------------------------------------------------------

// No such process, or only its zombie (an orphan waits for whoever reaps it).
bool gone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the process exists. A zombie still counts as
    // existing, so its state has to be read below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program's name, which stands in brackets and may hold a bracket
    // itself, so the last one is taken. In "4242 (sh) Z 1" it is at 8 and the state at 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Spawns the job in full instead of running its body, because the retiring of a live job is what
// is tested.
TEST_F(StreamJobKill, AKillMidConversionEmptiesTheGroupAndSendsNoDone) {
    if (!load(3)) return;
    JobDir d;
    auto cfg = d.cfg();
    const fs::path pidfile = d.dir.path() / "converter.pid";
    // A converter that never finishes, with a child of its own in its group.
    cfg.converter =
        d.dir.write("slow-converter", "#!/bin/sh\nsleep 300 &\necho $$ $! > " + pidfile.string() + "\nwait\n");
    fs::permissions(cfg.converter, fs::perms::owner_all);
    // The finished document is in place before the job starts, so the job has pages to convert at
    // once.
    fs::copy_file(*xdv, cfg.dir / "doc.xdv");
    // The deliver function holds a pointer to this collector, so it is declared before the job and
    // outlives it.
    Collector c;
    auto job = vornd::stream::spawn_xdv_walk_after(cfg, "a1", vornd::stream::new_shared_state(), {}, c.deliver());
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The shell's redirection creates the file before echo fills it, so an existing but empty file
    // means the pids are not there yet.
    while (!fs::exists(pidfile) || fs::file_size(pidfile) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the converter never started";
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);
    pid_t shell = 0, sleeper = 0;
    {
        std::ifstream in(pidfile);
        in >> shell >> sleeper;
    }
    // A failed read would leave 0, and kill with pid 0 addresses the test's own process group;
    // `gone` would then check the wrong processes.
    ASSERT_GT(sleeper, 1);
    auto retired = std::move(job).retire();
    // Five seconds is far less than the sleep's 300, so success means the conversion was cut short
    // and not waited out.
    EXPECT_TRUE(retired.wait(5s));
    EXPECT_TRUE(gone(shell));
    EXPECT_TRUE(gone(sleeper));  // the whole group, not just the converter
    // Neither a page nor a Done may reach the host from a job that was retired.
    EXPECT_EQ(c.size(), 0u);
}

}  // namespace
