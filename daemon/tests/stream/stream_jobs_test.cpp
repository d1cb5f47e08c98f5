// The quick cases of the XDV stream jobs and their converters: no .xdv in time, what a
// converter left running, a path the worker protocol cannot carry, a kill during the
// probe, finding the worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "log_capture.h"
#include "pdfpage.h"
#include "proc_helpers.h"
#include "qvtest/pid_reuse.h"
#include "signal_race.h"
#include "stream.h"
#include "stream_fixture.h"
#include "warmworker.h"
#include "xdvfeed.h"

using namespace stream_test;
using vornd::stream::FinalFeed;
using vornd_test::LogCapture;

namespace {

TEST(StreamXdvWalk, NoXdvWithinTheGraceIsNoXdv) {
    JobDir d;
    auto cfg = d.cfg();
    cfg.converter = "/bin/false";
    cfg.grace = 150ms;
    DirectJob job;
    LogCapture logs;
    auto st = run_until(
        job, [&](auto& in) { return vornd::stream::run_xdv_walk_job(cfg, in); }, [] { return false; }, 10s);
    ASSERT_FALSE(st);
    const std::string m = st.error().chain_text();
    EXPECT_NE(m.find("no .xdv appeared at \"" + (cfg.dir / "doc.xdv").string() + "\" within 150ms"), std::string::npos)
        << m;
    EXPECT_EQ(vornd::stream::classify_reason(m), "stream:no_xdv");
    EXPECT_FALSE(logs.contains("xdvwalk a1: pass"));
}

// A tail stopped while its converter writes the prefix's PDF (as the full job supersedes
// it) leaves nothing of its own once it has ended: the PDF cut short goes with its stopped
// converter, and so does the rest of the tail's folder, as with every program a job stops.
TEST(StreamTailFolder, ATailStoppedAsItsConverterWritesLeavesNoCutPdf) {
    using Body = std::function<vornd::Status(const AuthTailConfig&, vornd::stream::JobInputs&)>;
    const struct Row {
        const char* name;
        const char* output;  // the pass's output, which the tail follows
        std::uint8_t id;
        const char* prefix;
        Body body;
    } rows[] = {
        {"the XDV walk", "doc.xdv", 7, "doc.stream.xdv",
         [](const AuthTailConfig& cfg, auto& in) { return vornd::stream::run_xdv_walk_job(cfg, in); }},
        {"the DVI tail", "doc.dvi", 2, "doc.stream.dvi",
         [](const AuthTailConfig& cfg, auto& in) {
             vornd::stream::DviTailConfig dvi;
             dvi.converter = cfg.converter;
             dvi.dir = cfg.dir;
             dvi.own = cfg.own;
             dvi.pages_dir = cfg.pages_dir;
             dvi.job_name = cfg.job_name;
             dvi.temp_root = cfg.temp_root;
             dvi.texinputs = cfg.texinputs;
             dvi.grace = cfg.grace;
             dvi.deadline = cfg.deadline;
             dvi.epoch = cfg.epoch;
             return vornd::stream::run_dvi_tail_job(dvi, in);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobDir d;
        auto cfg = d.cfg();
        // A converter that writes the start of its PDF and then works on until it is stopped.
        cfg.converter = d.dir / "converter";
        qvtest::write_file(cfg.converter,
                           "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                           "printf '%%PDF-1.5 cut short' > \"$out\"\nexec sleep 600\n");
        fs::permissions(cfg.converter, fs::perms::owner_all);
        const auto output = plain_dvi({"a", "b"}, true, row.id);
        qvtest::write_file(cfg.dir / row.output, std::string(output.begin(), output.end()));
        const fs::path folder = cfg.own / vornd::stream::kTailFolder;
        const fs::path cut = folder / "doc.stream.pdf";
        DirectJob job;
        bool written = false;
        (void)run_until(
            job, [&](auto& in) { return row.body(cfg, in); },
            [&] {
                std::error_code ec;
                return written = fs::file_size(cut, ec) > 0 && !ec;
            });
        ASSERT_TRUE(written) << "the converter never wrote its PDF";
        EXPECT_FALSE(fs::exists(fs::symlink_status(cut))) << "the stopped converter's PDF is left";
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / row.prefix)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    }
}

// A converter that ends by itself, leaving a program of its group writing on (as a helper
// it started could): that program is dead by the time the converter's run returns, however
// the converter ended, and the file it wrote has stopped growing.
TEST(StreamConverter, WhatAConverterLeftRunningEndsBeforeItsRunReturns) {
    const struct Row {
        const char* name;
        const char* end;  // how the converter ends, the program it started still writing
        std::optional<int> code;
    } rows[] = {
        {"ends well", "exit 0", 0},
        {"ends in error", "exit 3", 3},
        {"killed by its own signal", "kill -KILL $$", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobDir d;
        const auto cfg = d.cfg();
        const fs::path out = d.dir / "left.txt", pidfile = d.dir / "left.pid";
        // The program writes on, and the converter ends only once it has written.
        vornd::spawn::Command cmd("/bin/sh");
        cmd.arg("-c").arg("(while :; do echo x >> '" + out.string() + "'; done) & echo $! > '" + pidfile.string() +
                          "'; while [ ! -s '" + out.string() + "' ]; do :; done; " + row.end);
        vornd::auth::KillSwitch kill;
        auto run = vornd::stream::run_converter(cmd, cfg.temp_root, kill, 2000ms);
        ASSERT_TRUE(run) << run.error().report();
        ASSERT_TRUE(*run) << "taken for stopped";
        EXPECT_EQ((*run)->code(), row.code);
        const pid_t left = vornd_test::wait_for_pidfile(pidfile);
        ASSERT_GT(left, 0);
        EXPECT_FALSE(vornd_test::running(left));
        const auto size = fs::file_size(out);
        EXPECT_GT(size, 0u);
        EXPECT_FALSE(vornd_test::running(left));
        EXPECT_EQ(fs::file_size(out), size);
        if (vornd_test::running(left)) ::kill(left, SIGKILL);
    }
}

// A kill of the job as its converter ends: the switch signals the converter's group only
// under its lock, and the run lets go of the group (unregisters it) under that lock before
// it reaps the converter, so the signal reaches the group only while the converter's zombie
// holds its number. The signal is held where it is sent (signal_race.h) while the converter
// ends and its run goes on: had the run reaped it by then, the number is taken for another
// program's group, which the signal would reach.
TEST(StreamConverter, AKillAsTheConverterIsReapedReachesNoGroupThatTookItsNumber) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    qvtest::until_set_up([&](qvtest::Attempt& at) {
        JobDir d;
        const auto cfg = d.cfg();
        const fs::path go = d.dir / "go";
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        vornd::spawn::Command cmd("/bin/sh");
        cmd.arg("-c").arg("read x < '" + go.string() + "'");
        vornd::auth::KillSwitch kill;
        std::atomic<pid_t> runner_tid{0};
        std::optional<vornd::Result<vornd::stream::ConverterRun>> run;
        std::thread runner([&] {
            runner_tid = ::gettid();
            run.emplace(vornd::stream::run_converter(cmd, cfg.temp_root, kill, 2000ms));
        });
        ASSERT_TRUE(vornd_test::wait_until([&] { return !kill.registered_groups().empty(); }));
        const pid_t converter = kill.registered_groups().front();
        const qvtest::Reaped leader({converter});
        const bool near = qvtest::approach_pid(converter);

        const pid_t killer = ::gettid();
        vornd_test::HeldSignal held;
        vornd_test::ScopedSignalHook hook([&](pid_t g, int) {
            if (::gettid() != killer || g != converter || held.raced) return;
            vornd_test::let_the_holder_on(
                leader, converter, runner_tid, [&] { std::ofstream(go) << "go\n"; }, held);
        });
        kill.kill();
        runner.join();
        if (!near) return at.not_near(converter);
        vornd_test::expect_held_before_the_reap(held, "converter");
        ASSERT_TRUE(run);
        ASSERT_TRUE(*run) << run->error().report();
        EXPECT_FALSE(**run) << "a killed job's converter taken for ended well";
    });
}

TEST(StreamWarmWorker, APathWithATabIsRefusedUnsent) {
    JobDir d;
    auto cfg = d.cfg();
    const fs::path log = d.dir.path() / "worker.log";
    qvtest::ScopedEnv logging("VORN_FAKE_WORKER_LOG", log.string());
    auto warm = vornd::warmworker::WarmSession::start(qvtest::fakes_dir() / "xdvipdfmx-vornworker", cfg.dir,
                                                      {AT_FDCWD, cfg.own / vornd::warmworker::kWorkerErr},
                                                      cfg.temp_root, cfg.epoch, ".:");
    auto* u = std::get_if<vornd::warmworker::WarmSession::Unprobed>(&warm.state());
    ASSERT_TRUE(u);
    vornd::auth::KillSwitch kill;
    auto o = u->worker->convert(cfg.dir / "a.xdv", cfg.dir / "b\tc.pdf", kill);
    EXPECT_EQ(o.kind, vornd::warmworker::ConvertOutcome::Kind::Failed);
    EXPECT_EQ(o.message, "pdf path \"" + (cfg.dir / "b\\tc.pdf").string() + "\" contains a protocol delimiter");
    // The worker answers the next request, so a line sent before it would be logged by now.
    auto next = u->worker->convert(cfg.dir / "none.xdv", cfg.dir / "next.pdf", kill);
    EXPECT_EQ(next.kind, vornd::warmworker::ConvertOutcome::Kind::Failed) << next.message;
    EXPECT_EQ(qvtest::read_file(log),
              "request 1: C " + (cfg.dir / "none.xdv").string() + "\t" + (cfg.dir / "next.pdf").string() + "\n");
}

TEST(StreamWarmWorker, KillingTheJobDuringTheProbeLeavesItInFlight) {
    JobDir d;
    auto cfg = d.cfg();
    qvtest::ScopedEnv mode("VORN_FAKE_WORKER_MODE", "hang");
    (void)vornd::stream::write_bytes(cfg.own / "doc.stream.xdv", plain_dvi({"a"}, true, 7));
    auto warm = vornd::warmworker::WarmSession::start(qvtest::fakes_dir() / "xdvipdfmx-vornworker", cfg.dir,
                                                      {AT_FDCWD, cfg.own / vornd::warmworker::kWorkerErr},
                                                      cfg.temp_root, cfg.epoch, ".:");
    vornd::auth::KillSwitch kill;
    bool cold_ran = false;
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        kill.kill();
    });
    auto st = warm.run_probe(cfg.own / "doc.stream.xdv", cfg.own / "doc.stream.pdf", kill, [&] {
        cold_ran = true;
        return vornd::Status{};
    });
    killer.join();
    EXPECT_TRUE(st);
    EXPECT_FALSE(cold_ran);
    EXPECT_EQ(warm.state_label(), "disabled:probe in flight");
}

TEST(StreamWarmWorker, ResolveFindsTheVariableOrTheSibling) {
    qvtest::TempDir d("stream-resolve");
    const fs::path conv = d.write("bin/xdvipdfmx", "");
    {
        qvtest::ScopedEnv var("VORN_STREAM_WORKER", std::nullopt);
        EXPECT_FALSE(vornd::warmworker::resolve_worker_bin(conv));
        const fs::path sibling = d.write("bin/xdvipdfmx-vornworker", "");
        EXPECT_EQ(vornd::warmworker::resolve_worker_bin(conv), fs::canonical(sibling));
    }
    const fs::path named = d.write("w", "");
    {
        qvtest::ScopedEnv var("VORN_STREAM_WORKER", "  " + named.string() + " ");
        EXPECT_EQ(vornd::warmworker::resolve_worker_bin(conv), named);
    }
    {
        LogCapture logs;
        qvtest::ScopedEnv var("VORN_STREAM_WORKER", (d.path() / "missing").string());
        EXPECT_EQ(vornd::warmworker::resolve_worker_bin(conv), fs::canonical(d.path() / "bin/xdvipdfmx-vornworker"));
        EXPECT_TRUE(logs.contains("is not an existing file; falling back to sibling discovery"));
    }
}

}  // namespace
