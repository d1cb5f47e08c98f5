// The tool runner against small stand-in scripts written by the tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "convtmp.h"
#include "errrelay.h"
#include "killswitch.h"
#include "proc_helpers.h"
#include "qvsys/owned_group.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/support.h"
#include "signal_race.h"
#include "toolrun.h"

using namespace vornd;
using namespace std::chrono_literals;
using vornd_test::running;
using vornd_test::wait_for_pidfile;
using vornd_test::wait_until;
namespace fs = std::filesystem;

namespace {

struct Tools {
    qvtest::TempDir dir{"vorn-toolrun"};

    // A stand-in program: an executable /bin/sh script.
    fs::path script(const std::string& name, const std::string& body) const {
        fs::path p = dir.write(name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    fs::path log(const std::string& name = "vornd-tool.tool.txt") const { return dir / name; }

    Result<auth::ToolRun> run(const fs::path& prog, const auth::KillSwitch& ks, Clock::duration timeout = 30s,
                              std::vector<std::pair<std::string, std::string>> env = {},
                              const auth::Watchdog& wd = nullptr, const auth::RunnerTiming& timing = {},
                              const std::optional<convtmp::Root>& root = std::nullopt,
                              const std::string& log_name = "vornd-tool.tool.txt") const {
        return auth::run_tool_inner(prog, {}, dir.path(), env, timeout, ks, log(log_name), wd, std::nullopt,
                                    auth::ToolKind::Other, root, timing);
    }
};



}  // namespace

TEST(ToolRun, ExitStatusesAndInterleavedLogTruncatedPerRun) {
    Tools t;
    auto first = t.script("first", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3");
    auth::KillSwitch ks;
    auto r = t.run(first, ks);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->killed);
    EXPECT_FALSE(r->tripped);
    EXPECT_EQ(qvtest::read_file(t.log()), "out1\nerr1\nout2\nerr2\n");

    auto second = t.script("second", "echo short");
    r = t.run(second, ks);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(qvtest::read_file(t.log()), "short\n");

    // Ended by a signal: no exit code.
    auto term = t.script("term", "kill -TERM $$; sleep 5");
    r = t.run(term, ks);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(ks.current_group(), 0);
}

TEST(ToolRun, TrippedBeforeStartKillsAtOnce) {
    Tools t;
    auto slow = t.script("slow", "echo started; sleep 30");
    auth::KillSwitch ks;
    ks.kill();
    auto t0 = std::chrono::steady_clock::now();
    auto r = t.run(slow, ks);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(r->killed);
    EXPECT_FALSE(r->exit_code);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->tripped);
    EXPECT_EQ(ks.current_group(), 0);
}

TEST(ToolRun, TimeoutZeroKillsAtTheFirstPoll) {
    Tools t;
    auto slow = t.script("slow", "sleep 30");
    auth::KillSwitch ks;
    auto r = t.run(slow, ks, 0s);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->exit_code);
    EXPECT_FALSE(r->killed);
    EXPECT_LT(r->ms, 2000u);
}

TEST(ToolRun, WatchdogIsAskedEveryNthPollAndStopsTheTool) {
    Tools t;
    auto slow = t.script("slow", "sleep 30");
    auth::KillSwitch ks;
    int calls = 0;
    auth::RunnerTiming timing;
    timing.poll = 1ms;
    timing.watchdog_every = 20;
    auto r = t.run(
        slow, ks, 30s, {},
        [&]() -> std::optional<std::string> {
            if (++calls < 3) return std::nullopt;
            return std::string("runaway pages");
        },
        timing);
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(r->tripped, "runaway pages");
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->exit_code);
    EXPECT_GE(r->ms, 60u);  // at least 60 polls of 1 ms went by
}

// The pause between status queries ends when the program does: with a pause far longer
// than the test, an ending tool (on its own, or by the kill switch) is still taken in.
TEST(ToolRun, AnEndingToolIsTakenInWithoutWaitingOutThePause) {
    Tools t;
    auth::RunnerTiming timing;
    timing.poll = std::chrono::milliseconds(120'000);
    auth::KillSwitch ks;
    auto quick = t.script("quick", "sleep 0.2; exit 4");
    auto r = t.run(quick, ks, 600s, {}, nullptr, timing);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_LT(r->ms, 60'000u);

    auto slow = t.script("slow", "echo started; sleep 300");
    std::thread killer([&] {
        wait_until([&] { return ks.current_group() > 1 && qvtest::read_file(t.log()) == "started\n"; });
        ks.kill();
    });
    r = t.run(slow, ks, 600s, {}, nullptr, timing);
    killer.join();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->killed);
    EXPECT_FALSE(r->exit_code);
    EXPECT_LT(r->ms, 60'000u);
}

TEST(ToolRun, ProgramThatCannotStartGetsItsOneLineLog) {
    Tools t;
    auto not_exec = t.dir.write("not-exec", "#!/bin/sh\necho hi\n");
    struct Case {
        fs::path program;
        int err;
    } cases[] = {{t.dir / "missing-biber", ENOENT}, {not_exec, EACCES}};
    for (const auto& c : cases) {
        qvtest::write_file(t.log(), "stale content\n");
        auth::KillSwitch ks;
        auto r = t.run(c.program, ks);
        ASSERT_FALSE(r);
        const auto* ns = r.error().find<auth::NotStarted>();
        ASSERT_NE(ns, nullptr) << r.error().report();
        EXPECT_EQ(ns->bin, c.program);
        EXPECT_EQ(ns->source, c.err);
        EXPECT_EQ(r.error().message(), "spawning \"" + c.program.string() + "\"");

        auto run = auth::started_or_failed(std::move(r), "biber", t.log());
        ASSERT_TRUE(run);
        EXPECT_FALSE(run->exit_code);
        EXPECT_EQ(run->ms, 0u);
        EXPECT_FALSE(run->killed);
        EXPECT_EQ(qvtest::read_file(t.log()), "biber could not be started: " + errno_text(c.err) + "\n");
    }
    // Resource exhaustion is not a NotStarted: the job fails with it.
    Error exhausted = auth::spawn_error("/usr/bin/biber", Error::os(EAGAIN));
    EXPECT_EQ(exhausted.find<auth::NotStarted>(), nullptr);
    EXPECT_EQ(exhausted.message(), "spawning \"/usr/bin/biber\"");
    // Other errors pass through started_or_failed unchanged.
    auto other = auth::started_or_failed(Error::msg("boom"), "biber", t.log());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "boom");
}

TEST(ToolRun, LogThatCannotBeCreatedStartsNothing) {
    Tools t;
    auto marker = t.dir / "ran";
    auto prog = t.script("prog", "touch '" + marker.string() + "'");
    auth::KillSwitch ks;
    auto r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 30s, ks, t.dir / "no-such-dir" / "log.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "creating \"" + (t.dir / "no-such-dir" / "log.txt").string() + "\"");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ToolRun, SourceDateVariablesOnlyReachTheToolWhenPassed) {
    Tools t;
    qvtest::ScopedEnv a("SOURCE_DATE_EPOCH", "1111");
    qvtest::ScopedEnv b("FORCE_SOURCE_DATE", "1");
    qvtest::ScopedEnv c("VORN_TOOLRUN_KEEP", "kept");
    auto prog = t.script("env", "echo \"${SOURCE_DATE_EPOCH-unset}|${FORCE_SOURCE_DATE-unset}|$VORN_TOOLRUN_KEEP|$ARG\"");
    auth::KillSwitch ks;
    ASSERT_TRUE(t.run(prog, ks));
    EXPECT_EQ(qvtest::read_file(t.log()), "unset|unset|kept|\n");
    ASSERT_TRUE(t.run(prog, ks, 30s, {{"SOURCE_DATE_EPOCH", "42"}, {"ARG", "x"}, {"ARG", "y"}}));
    EXPECT_EQ(qvtest::read_file(t.log()), "42|unset|kept|y\n");
}

TEST(ToolRun, TrippingMidRunSweepsGrandchildrenWithTheGroup) {
    Tools t;
    auto pidfile = t.dir / "grandchild.pid";
    auto prog = t.script("parent", "sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
    auth::KillSwitch ks;
    std::optional<Result<auth::ToolRun>> result;
    std::thread runner([&] { result.emplace(t.run(prog, ks)); });
    pid_t grandchild = wait_for_pidfile(pidfile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(running(grandchild));
    // The tool may write its pid file before the runner has recorded its group.
    EXPECT_TRUE(wait_until([&] { return ks.current_group() > 1; }));
    ks.kill();
    runner.join();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->killed);
    EXPECT_FALSE((*result)->exit_code);
    EXPECT_FALSE(running(grandchild));
    EXPECT_EQ(ks.current_group(), 0);
}

// A program that ends by itself, leaving a member of its group writing on (as a program a
// document started through the restricted shell escape or a Lua popen would): the member
// is dead by the time the run returns, whatever the program's end and its kind, and the
// file it wrote has stopped growing.
TEST(ToolRun, MembersOutlivingAToolThatEndedOnItsOwnEndBeforeTheRunReturns) {
    const struct Row {
        const char* name;
        const char* end;  // how the program ends, the member running
        std::optional<int> code;
        auth::ToolKind kind;
        bool private_tmp;
    } rows[] = {
        {"ends well", "exit 0", 0, auth::ToolKind::Other, false},
        {"ends in error", "exit 3", 3, auth::ToolKind::Other, false},
        {"killed by its own signal", "kill -KILL $$", std::nullopt, auth::ToolKind::Other, false},
        {"an engine pass, its standard error relayed", "exit 0", 0, auth::ToolKind::TexPass, false},
        {"a converter in its private temporary folder", "exit 0", 0, auth::ToolKind::Converter, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tools t;
        const fs::path out = t.dir / "big.txt", pidfile = t.dir / "bg.pid";
        // The member writes to its file and its standard error, and the program ends only
        // once it has written.
        auto prog = t.script("leaver", "(while :; do echo x >> '" + out.string() +
                                           "'; echo y >&2; done) & echo $! > '" + pidfile.string() +
                                           "'; while [ ! -s '" + out.string() + "' ]; do :; done; " + row.end);
        std::optional<convtmp::Root> root;
        if (row.private_tmp) root.emplace(t.dir / "convtmp");
        auth::KillSwitch ks;
        auto r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 30s, ks, t.log(), nullptr, std::nullopt, row.kind,
                                      root, {});
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->exit_code, row.code);
        EXPECT_FALSE(r->timed_out || r->killed || r->tripped);
        const pid_t bg = wait_for_pidfile(pidfile);
        ASSERT_GT(bg, 0);
        EXPECT_FALSE(running(bg));
        const auto size = fs::file_size(out);
        EXPECT_GT(size, 0u);
        EXPECT_FALSE(running(bg));
        EXPECT_EQ(fs::file_size(out), size);
        if (running(bg)) ::kill(bg, SIGKILL);
    }
}

TEST(ToolRun, KillAndWaitStopsTheRunningGroup) {
    Tools t;
    auto pidfile = t.dir / "self.pid";
    auto prog = t.script("busy", "echo $$ > '" + pidfile.string() + "'; sleep 30");
    auth::KillSwitch ks;
    std::optional<Result<auth::ToolRun>> result;
    std::thread runner([&] { result.emplace(t.run(prog, ks)); });
    ASSERT_GT(wait_for_pidfile(pidfile), 0);
    EXPECT_TRUE(wait_until([&] { return ks.current_group() > 1; }));
    pid_t group = ks.current_group();
    auto waited = ks.kill_and_wait(2s);
    ASSERT_TRUE(waited);
    EXPECT_LT(*waited, 2s);
    EXPECT_FALSE(auth::group_alive(group));
    runner.join();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->killed);

    // Nothing running: zero at once, and the switch stays tripped.
    auto again = ks.kill_and_wait(2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, Clock::duration::zero());
}

TEST(ToolRun, PrivateTemporaryFolderUnderTheRoot) {
    Tools t;
    auto prog = t.script("tmp", "echo \"$TMPDIR|$TMP|$TEMP\"; test -d \"$TMPDIR\" && echo isdir");
    auth::KillSwitch ks;
    convtmp::Root root(t.dir / "proj" / "convtmp");
    auto r = t.run(prog, ks, 30s, {}, nullptr, {}, root);
    ASSERT_TRUE(r) << r.error().report();
    auto log = qvtest::read_file(t.log());
    auto bar = log.find('|');
    ASSERT_NE(bar, std::string::npos);
    fs::path tmpdir = log.substr(0, bar);
    EXPECT_EQ(tmpdir.parent_path(), root.path());
    EXPECT_EQ(tmpdir.filename().string().rfind(std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(log, tmpdir.string() + "|" + tmpdir.string() + "|" + tmpdir.string() + "\nisdir\n");
    EXPECT_FALSE(fs::exists(tmpdir));  // removed once the tool ended

    // A root that converter filters cannot use: a converter gets no private folder and keeps
    // TMPDIR as it was; any other tool (an engine pass, whose mktextfm runs METAFONT there)
    // gets its folder all the same.
    qvtest::ScopedEnv env("TMPDIR", "/tmp");
    convtmp::Root odd(t.dir / "100%" / "convtmp");
    r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 30s, ks, t.log(), nullptr, std::nullopt,
                             auth::ToolKind::Converter, odd);
    ASSERT_TRUE(r);
    EXPECT_EQ(qvtest::read_file(t.log()).substr(0, 5), "/tmp|");
    EXPECT_FALSE(fs::exists(odd.path()));
    for (const auto kind : {auth::ToolKind::TexPass, auth::ToolKind::Other}) {
        r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 30s, ks, t.log(), nullptr, std::nullopt, kind, odd);
        ASSERT_TRUE(r);
        log = qvtest::read_file(t.log());
        EXPECT_EQ(fs::path(log.substr(0, log.find('|'))).parent_path(), odd.path()) << log;
        EXPECT_NE(log.find("isdir"), std::string::npos) << log;
        EXPECT_TRUE(fs::is_empty(odd.path()));
    }

    // A root that cannot be created: the start fails over the folder error.
    t.dir.write("blocker", "");
    convtmp::Root blocked(t.dir / "blocker" / "convtmp");
    r = t.run(prog, ks, 30s, {}, nullptr, {}, blocked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "spawning \"" + prog.string() + "\"");
    ASSERT_NE(r.error().find<convtmp::DirError>(), nullptr);
    EXPECT_EQ(r.error().chain()[1], "could not create the temporary folder \"" + blocked.path().string() + "\"");
}

// A TeX pass's standard error goes through the relay: every byte still reaches the tool
// log, and only the last line the program's own process wrote, whole, can report a failed
// write. The refused names are the bytes xelatex writes for `\openout3="../a^^J...^^J"`: the
// name raw, its last part followed by the engine's own words on the same line.
TEST(ToolRun, APassReportsNoRoomOnlyInItsOwnLastLine) {
    const std::string words = "'fclose: No space left on device'";
    const auto refused = [](const std::string& name) {
        return "printf '\\nxelatex: Not writing to " + name + " (openout_any = p).\\n' >&2";
    };
    struct Case {
        const char* name;
        std::string body;
        auth::ToolKind kind;
        std::optional<int> no_room;
        const char* in_log;
    } cases[] = {
        {"its own line", "echo " + words + " >&2", auth::ToolKind::TexPass, ENOSPC, "fclose: No space"},
        {"its own line in pieces, a child's line between",
         "printf 'fclose: No sp' >&2; sh -c 'echo child >&2'; printf 'ace left on device\\n' >&2",
         auth::ToolKind::TexPass, ENOSPC, "child\n"},
        {"its own last line without a newline", "printf 'fwrite: Disk quota exceeded' >&2", auth::ToolKind::TexPass,
         EDQUOT, "Disk quota exceeded"},
        {"after more than the socket holds",
         "head -c 3000000 /dev/zero | tr '\\0' z >&2 & yes noise | head -n 100000 >&2; wait; echo " + words + " >&2",
         auth::ToolKind::TexPass, ENOSPC, "zzzz"},
        {"a child's line", "sh -c \"echo " + words + " >&2\"", auth::ToolKind::TexPass, std::nullopt,
         "fclose: No space"},
        {"an overlong line of its own", "echo '" + std::string(2000, 'x') + ": No space left on device' >&2",
         auth::ToolKind::TexPass, std::nullopt, "xxx: No space"},
        {"standard output", "echo " + words, auth::ToolKind::TexPass, std::nullopt, "fclose: No space"},
        {"a tool that is no pass", "echo " + words + " >&2", auth::ToolKind::Other, std::nullopt, "fclose: No space"},
        // A child that outlives the program and writes without end holds nobody.
        {"a child writing on after the end",
         "(echo spam >&2; touch spamming; while :; do echo spam >&2; done) & "
         "until [ -e spamming ]; do sleep 0.01; done; echo " +
             words + " >&2",
         auth::ToolKind::TexPass, ENOSPC, "spam"},
        {"its files closing at the end, one report each", "echo " + words + " >&2; echo " + words + " >&2",
         auth::ToolKind::TexPass, ENOSPC, "fclose: No space"},
        {"a report, then its own words", "echo " + words + " >&2; echo 'Fontconfig warning: x' >&2",
         auth::ToolKind::TexPass, std::nullopt, "Fontconfig warning"},
        {"a report, then an empty line of its own", "echo " + words + " >&2; echo >&2", auth::ToolKind::TexPass,
         std::nullopt, "fclose: No space"},
        {"a refused name carrying a report", refused("../a\\nfwrite: No space left on device\\n.tex"),
         auth::ToolKind::TexPass, std::nullopt, "Not writing to ../a\nfwrite: No space"},
        {"a refused name carrying the quota's report", refused("../a\\nxelatex: fclose: Disk quota exceeded\\n.tex"),
         auth::ToolKind::TexPass, std::nullopt, "\nxelatex: fclose: Disk quota exceeded\n"},
        // Cut to its first kMaxLine bytes, the name's last line would be a report.
        {"a refused name whose last line is overlong",
         refused("../a\\nfwrite: No space left on device\\n" + std::string(auth::StderrRelay::kMaxLine - 25, 'b') +
                 ": No space left on device.tex"),
         auth::ToolKind::TexPass, std::nullopt, "bbb: No space left on device.tex"},
        {"an overlong last line without a newline",
         "echo " + words + " >&2; printf '" + std::string(2000, 'b') + "' >&2", auth::ToolKind::TexPass, std::nullopt,
         "bbbb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tools t;
        const fs::path prog = t.script("pass", c.body + "\nexit 1");
        auth::KillSwitch ks;
        auto r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 60s, ks, t.log(), nullptr, std::nullopt, c.kind);
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_EQ(r->no_room, c.no_room);
        EXPECT_NE(qvtest::read_file(t.log()).find(c.in_log), std::string::npos) << "the tool log lost what was written";
    }
}

namespace {

// A clock that stands still until its first reading after the start, which first runs
// `before` and then reads an hour later: past any deadline.
class DeadlineClock final : public Clock {
public:
    explicit DeadlineClock(std::function<void()> before) : before_(std::move(before)) {}
    time_point now() const override {
        if (readings_++ == 0) return start_;
        if (readings_ == 2) before_();
        return start_ + std::chrono::hours(1);
    }
    void sleep_for(duration) const override {}

private:
    std::function<void()> before_;
    time_point start_ = time_point{} + std::chrono::hours(1);
    mutable int readings_ = 0;
};

}  // namespace

// What a pass writes on its standard error just before the runner stops it, after the
// relay last looked, still reaches the tool log and still reports a failed write. The
// runner itself lets the pass write, from the watchdog it asks or the clock it reads at
// its deadline, and waits until the pass has written and closed; the relay reads
// nothing meanwhile.
TEST(ToolRun, WhatAPassWroteBeforeItWasStoppedIsRelayed) {
    const std::string words = "xelatex: fwrite: No space left on device";
    Tools t;
    const fs::path prog = t.script("pass", "read go < go\necho '" + words + "' >&2\necho written > written\nexit 1");
    // Lets the pass go on, and returns once it has written its words and is on its way out.
    auto let_it_write = [&] {
        { std::ofstream(t.dir / "go") << "go\n"; }
        std::ifstream written(t.dir / "written");
        std::string line;
        std::getline(written, line);
    };
    struct Case {
        const char* name;
        bool watchdog;
    } cases[] = {{"stopped by its watchdog", true}, {"stopped at its deadline", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* fifo : {"go", "written"}) {
            fs::remove(t.dir / fifo);
            ASSERT_EQ(::mkfifo((t.dir / fifo).c_str(), 0600), 0);
        }
        DeadlineClock clock(let_it_write);
        auth::RunnerTiming timing;
        timing.poll = 1ms;
        timing.watchdog_every = 1;
        if (!c.watchdog) timing.clock = &clock;
        auth::Watchdog dog;
        if (c.watchdog)
            dog = [&]() -> std::optional<std::string> {
                let_it_write();
                return std::string("stopped");
            };
        auth::KillSwitch ks;
        auto r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 60s, ks, t.log(), dog, std::nullopt,
                                      auth::ToolKind::TexPass, std::nullopt, timing);
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->tripped.has_value(), c.watchdog);
        EXPECT_EQ(r->timed_out, !c.watchdog);
        EXPECT_EQ(r->no_room, ENOSPC);
        EXPECT_EQ(qvtest::read_file(t.log()), words + "\n");
    }
}

namespace {

// A clock that runs as the real one and jumps an hour ahead when told: past any deadline.
class JumpClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now() + duration(offset_.load()); }
    void sleep_for(duration d) const override { std::this_thread::sleep_for(d); }
    void jump() const { offset_.store(std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()); }

private:
    mutable std::atomic<duration::rep> offset_{0};
};

}  // namespace

// An engine pass stopped on its deadline or by its watchdog is interrupted first, so that
// it can write out its log as TeX Live's engines do on SIGINT, and killed only when it has
// not ended after the grace; the kill switch, and a stop of any other tool, kill at once.
// The stand-ins leave a member in their group that ignores SIGINT (a background job of a
// shell), which goes with the group however the program ended.
TEST(ToolRun, AnEnginePassIsInterruptedBeforeItIsKilled) {
    enum class Stop { Watchdog, Deadline, KillSwitch };
    enum class Program { Traps, Ignores };
    struct Case {
        const char* name;
        Program program;
        Stop stop;
        bool interrupt_first;
        std::optional<int> exit_code;  // 3: it ended on the interrupt, having written "interrupted"
    } cases[] = {
        {"by its watchdog", Program::Traps, Stop::Watchdog, true, 3},
        {"on its deadline", Program::Traps, Stop::Deadline, true, 3},
        {"by its watchdog, ignoring the interrupt", Program::Ignores, Stop::Watchdog, true, std::nullopt},
        {"on its deadline, ignoring the interrupt", Program::Ignores, Stop::Deadline, true, std::nullopt},
        {"by the kill switch", Program::Traps, Stop::KillSwitch, true, std::nullopt},
        {"another tool by its watchdog", Program::Traps, Stop::Watchdog, false, std::nullopt},
        {"another tool on its deadline", Program::Traps, Stop::Deadline, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tools t;
        const fs::path pidfile = t.dir / "member.pid";
        const std::string trap = c.program == Program::Traps ? "trap 'echo interrupted; exit 3' INT" : "trap '' INT";
        // `wait` returns on a trapped signal, and the trap then runs.
        const fs::path prog =
            t.script("pass", trap + "\nsleep 300 & echo $! > '" + pidfile.string() + "'\necho started\nwait\nexit 1");
        auto started = [&] { return qvtest::read_file(t.log()).find("started\n") != std::string::npos; };
        // When the stop was asked for, by the real clock.
        std::atomic<std::chrono::steady_clock::time_point> stopped{};
        JumpClock clock;
        auth::RunnerTiming timing;
        timing.poll = 1ms;
        timing.watchdog_every = 1;
        timing.clock = &clock;
        auth::Watchdog dog;
        if (c.stop == Stop::Watchdog)
            dog = [&]() -> std::optional<std::string> {
                if (!started()) return std::nullopt;
                stopped = std::chrono::steady_clock::now();
                return std::string("stopped");
            };
        auth::KillSwitch ks;
        std::thread stopper;
        if (c.stop != Stop::Watchdog)
            stopper = std::thread([&] {
                wait_until([&] { return ks.current_group() > 1 && started(); });
                stopped = std::chrono::steady_clock::now();
                if (c.stop == Stop::Deadline)
                    clock.jump();
                else
                    ks.kill();
            });
        auto r = auth::run_tool_inner(prog, {}, t.dir.path(), {}, 600s, ks, t.log(), dog, std::nullopt,
                                      auth::ToolKind::Other, std::nullopt, timing, nullptr, c.interrupt_first);
        const auto took = std::chrono::steady_clock::now() - stopped.load();
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->tripped.has_value(), c.stop == Stop::Watchdog);
        EXPECT_EQ(r->timed_out, c.stop == Stop::Deadline);
        EXPECT_EQ(r->killed, c.stop == Stop::KillSwitch);
        EXPECT_EQ(r->exit_code, c.exit_code);
        const bool interrupted = c.exit_code.has_value();
        EXPECT_EQ(qvtest::read_file(t.log()), interrupted ? "started\ninterrupted\n" : "started\n");
        // One that goes on after the interrupt is killed after the grace, not before.
        if (c.interrupt_first && c.stop != Stop::KillSwitch && !interrupted) {
            EXPECT_GE(took, auth::kInterruptGrace);
        }
        const pid_t member = wait_for_pidfile(pidfile);
        ASSERT_GT(member, 0);
        EXPECT_TRUE(wait_until([&] { return !running(member); })) << "a member of the group outlived the stop";
        if (running(member)) ::kill(member, SIGKILL);
    }
}

// A tool's group is signalled by its number only while the tool's zombie holds it: the
// tool is reaped only once the run's end (its look at the folders, `at_end`) is over and
// the kill switch has let go of the group, so that a job cancelled meanwhile reaches no
// other group, however the tool ended. The run's end here takes the number, should it be
// free (the counter brought near it while the tool ran), for a group of another program's
// and cancels the job; once the run is over, the number is taken if it was not, and the
// job cancelled again. The group at the number lives on, not stopped.
TEST(ToolRun, AGroupThatTookTheToolsNumberOnceItWasReapedIsNeverSignalled) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    const struct Row {
        const char* name;
        const char* body;      // `go`: a fifo the test writes to once the number is near
        bool interrupt_first;  // an engine pass, stopped by its watchdog
        bool watchdog;         // stopped by its watchdog once the number is near
        std::optional<int> exit_code;
    } rows[] = {
        {"ending by itself", "echo started; read x < \"$go\"; exit 0", false, false, 0},
        {"an engine pass ending on its interrupt", "trap 'exit 3' INT; sleep 300 & echo started; wait", true, true, 3},
        {"killed by its watchdog", "sleep 300 & echo started; wait", false, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            Tools t;
            const fs::path go = t.dir / "go";
            ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
            const fs::path prog = t.script("tool", "go='" + go.string() + "'\n" + row.body);
            auth::RunnerTiming timing;
            timing.poll = 1ms;
            timing.watchdog_every = 1;
            std::atomic<bool> stop{false};
            const auth::Watchdog dog = [&]() -> std::optional<std::string> {
                if (!row.watchdog || !stop.load()) return std::nullopt;
                return std::string("stopped");
            };
            auth::KillSwitch ks;
            std::atomic<pid_t> group{0};
            std::optional<qvtest::Reaped> reaped;
            std::optional<qvtest::GroupAt> other;
            bool held_at_end = false;
            const std::function<void()> at_end = [&] {
                held_at_end = !reaped->all();
                if (!held_at_end) other.emplace(group.load());
                if (other && other->pid() > 0)
                    vornd_test::wait_until([&] { return qvtest::group_started(other->pid()); });
                ks.kill();
            };
            std::optional<Result<auth::ToolRun>> result;
            std::thread runner([&] {
                result.emplace(auth::run_tool_inner(prog, {}, t.dir.path(), {}, 600s, ks, t.log(), dog, std::nullopt,
                                                    auth::ToolKind::Other, std::nullopt, timing, at_end,
                                                    row.interrupt_first));
            });
            ASSERT_TRUE(
                wait_until([&] { return ks.current_group() > 1 && qvtest::read_file(t.log()) == "started\n"; }));
            group = ks.current_group();
            reaped.emplace(std::vector<pid_t>{group.load()});
            const bool near = qvtest::approach_pid(group);
            if (row.watchdog)
                stop = true;
            else
                std::ofstream(go) << "go\n";
            runner.join();
            if (!near) return at.not_near(group);
            ASSERT_TRUE(result);
            ASSERT_TRUE(*result) << result->error().report();
            EXPECT_EQ((*result)->exit_code, row.exit_code);
            EXPECT_TRUE((*result)->killed);
            EXPECT_TRUE(held_at_end) << "the tool was reaped while its group could still be signalled";
            EXPECT_TRUE(reaped->all());
            if (!other) other.emplace(group.load());
            if (other->pid() < 0) return at.taken_first(group);
            ASSERT_TRUE(wait_until([&] { return qvtest::group_started(other->pid()); }));
            ks.kill();
            // Its leader is this process's child: killed, it would be listed, ended ('Z'), until reaped.
            const auto members = qv::list_group(other->pid());
            EXPECT_EQ(members.size(), 2u);
            for (const auto& m : members) {
                EXPECT_NE(m.state, 'Z') << "process " << m.pid << " of the group at the tool's number was killed";
                EXPECT_NE(m.state, 'T') << "process " << m.pid << " stopped";
            }
        });
        if (!ran) return;
    }
}

// However the run ends, by a return or by an exception from the watchdog, the grace's check
// or `at_end` (in a job, a look at its folders that fails), the tool is reaped before the
// run is over, its group killed and swept first: no zombie is left for the daemon's life,
// nor a program of its group, and the kill switch has let go of the group, so that a kill
// sent once another program's group took the number reaches none.
TEST(ToolRun, AToolIsReapedHoweverAnExceptionEndsItsRun) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    enum class Throws { AtEnd, Watchdog, GraceCheck };
    const struct Row {
        const char* name;
        Throws throws;
        const char* body;  // `sleep 300 &`: a program of its group that outlives it
    } rows[] = {
        {"at its end, having ended by itself", Throws::AtEnd, "sleep 300 & echo started; exit 0"},
        {"in its watchdog, running", Throws::Watchdog, "sleep 300 & echo started; wait"},
        {"in the grace's check of an engine pass it interrupted", Throws::GraceCheck,
         "trap '' INT; sleep 300 & echo started; wait"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            Tools t;
            const fs::path prog = t.script("tool", row.body);
            auto started = [&] { return qvtest::read_file(t.log()) == "started\n"; };
            auth::RunnerTiming timing;
            timing.poll = 1ms;
            timing.watchdog_every = 1;
            auth::KillSwitch ks;
            std::atomic<pid_t> group{0};
            const auth::Watchdog dog = [&]() -> std::optional<std::string> {
                if (!started()) return std::nullopt;
                group = ks.current_group();
                if (row.throws == Throws::Watchdog) throw std::runtime_error("the look failed");
                if (row.throws == Throws::GraceCheck) return std::string("stopped");
                return std::nullopt;
            };
            const auth::GraceCheck grace = [&]() -> bool { throw std::runtime_error("the look failed"); };
            const std::function<void()> at_end = [&] {
                group = ks.current_group();
                if (row.throws == Throws::AtEnd) throw std::runtime_error("the look failed");
            };
            std::string thrown;
            try {
                (void)auth::run_tool_inner(prog, {}, t.dir.path(), {}, 600s, ks, t.log(), dog, std::nullopt,
                                           auth::ToolKind::Other, std::nullopt, timing, at_end,
                                           row.throws == Throws::GraceCheck, grace);
            } catch (const std::runtime_error& e) {
                thrown = e.what();
            }
            EXPECT_EQ(thrown, "the look failed");
            const pid_t tool = group.load();
            ASSERT_GT(tool, 1);
            // Not waitable any more: reaped (a zombie, or a tool still running, would answer).
            siginfo_t info{};
            const int waited = ::waitid(P_PID, static_cast<id_t>(tool), &info, WEXITED | WNOHANG | WNOWAIT);
            const int wait_error = errno;
            EXPECT_TRUE(waited == -1 && wait_error == ECHILD) << "the tool was left unreaped";
            EXPECT_FALSE(auth::group_alive(tool)) << "a program of its group was left running";
            EXPECT_EQ(ks.current_group(), 0);
            if (waited == 0) {  // what the run left, gone with the test
                ::kill(-tool, SIGKILL);
                ::waitpid(tool, nullptr, 0);
                return;
            }
            if (!qvtest::approach_pid(tool)) return at.not_near(tool);
            // The group's number is free once the orphans of its that were killed are reaped too.
            ASSERT_TRUE(wait_until([&] { return qv::list_group(tool).empty(); }));
            qvtest::GroupAt other(tool);
            if (other.pid() < 0) return at.taken_first(tool);
            ASSERT_TRUE(wait_until([&] { return qvtest::group_started(other.pid()); }));
            ks.kill();
            EXPECT_TRUE(vornd_test::untouched(other)) << "the group that took the tool's number was signalled";
        });
        if (!ran) return;
    }
}

// A kill that comes as the runner ends its tool: the switch signals the tool's group only
// under its lock, and the runner lets go of the group under that lock before it reaps the
// tool, so the signal reaches the group only while the tool's zombie holds its number. The
// signal is held where it is sent (signal_race.h) while the runner goes on from `at_end`:
// had it reaped the tool by then, the number is taken for another program's group, which
// the signal would reach. A kill that waits for the group's end signals again, once the
// first signal is sent, for as long as the group has a member running: here one that joined
// the group at its end (as a process forked into it could), then ends as the runner goes on.
TEST(ToolRun, AKillAsTheToolIsReapedReachesNoGroupThatTookItsNumber) {
    QVTEST_IN_OWN_PID_NAMESPACE();
    const struct Row {
        const char* name;
        bool and_wait;     // kill_and_wait, not kill
        const char* body;  // the tool; ended by itself, or by the kill
    } rows[] = {
        {"a kill", false, "echo started; exit 0"},
        {"a kill that waits for the group's end", true, "echo started; exec sleep 600"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            Tools t;
            const fs::path prog = t.script("tool", row.body);
            auth::KillSwitch ks;
            // Another group the kill reaches, after the tool's: where the member joins.
            auto registered = spawn::command(spawn::Command("/bin/sleep").arg("600").process_group(0));
            ASSERT_TRUE(registered) << registered.error().report();
            ASSERT_TRUE(ks.register_group(registered->id()));
            int gate[2];
            ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
            std::atomic<pid_t> runner_tid{0}, group{0};
            std::atomic<bool> at_end_came{false};
            std::optional<qvtest::Reaped> leader;
            const std::function<void()> at_end = [&] {
                leader.emplace(std::vector<pid_t>{ks.current_group()});
                group = ks.current_group();
                at_end_came = true;
                char c;
                (void)::read(gate[0], &c, 1);
            };
            std::optional<Result<auth::ToolRun>> result;
            std::thread runner([&] {
                runner_tid = ::gettid();
                result.emplace(auth::run_tool_inner(prog, {}, t.dir.path(), {}, 600s, ks, t.log(), nullptr,
                                                    std::nullopt, auth::ToolKind::Other, std::nullopt, {}, at_end));
            });
            ASSERT_TRUE(wait_until([&] { return row.and_wait ? ks.current_group() > 1 : at_end_came.load(); }));
            ASSERT_TRUE(wait_until([&] { return qvtest::read_file(t.log()) == "started\n"; }));
            const pid_t tool = row.and_wait ? ks.current_group() : group.load();
            const bool near = qvtest::approach_pid(tool);

            const pid_t killer = ::gettid();
            pid_t member = -1;
            int member_gate[2] = {-1, -1};
            ASSERT_EQ(::pipe2(member_gate, O_CLOEXEC), 0);
            vornd_test::HeldSignal held;
            vornd_test::ScopedSignalHook hook([&](pid_t g, int) {
                if (::gettid() != killer || held.raced) return;
                if (g == registered->id() && row.and_wait) {
                    // The tool is killed and its group swept: a member joins it.
                    if (!wait_until([&] { return at_end_came.load(); })) return;
                    member = ::fork();
                    if (member == 0) {
                        char c;
                        if (::setpgid(0, tool) == 0) (void)::read(member_gate[0], &c, 1);
                        ::_exit(0);
                    }
                    (void)wait_until([&] { return ::getpgid(member) == tool; });
                    return;
                }
                if (g != tool || (row.and_wait && member <= 0)) return;
                if (member > 0) {
                    (void)::write(member_gate[1], "x", 1);
                    ::waitpid(member, nullptr, 0);
                }
                vornd_test::let_the_holder_on(
                    *leader, tool, runner_tid, [&] { (void)::write(gate[1], "x", 1); }, held);
            });
            if (row.and_wait) {
                EXPECT_TRUE(ks.kill_and_wait(60s));
            } else {
                ks.kill();
            }
            runner.join();
            ::kill(-registered->id(), SIGKILL);
            (void)registered->wait();
            for (int fd : {gate[0], gate[1], member_gate[0], member_gate[1]}) ::close(fd);
            if (!near) return at.not_near(tool);
            vornd_test::expect_held_before_the_reap(held, "tool");
            ASSERT_TRUE(result && *result);
            EXPECT_TRUE((*result)->killed);
        });
        if (!ran) return;
    }
}
