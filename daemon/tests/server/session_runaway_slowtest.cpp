// A runaway document on the real preview driver and engine, with the server on the
// manual clock: a run still going 120 s after the change that started it, whether a
// compile timed out waiting for it or none waits, has its engine stop using the
// processor; the next edit typesets again.
// Every engine process carries a ceiling on its data memory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "proc_helpers.h"
#include "session_fixture.h"

using namespace session_test;

namespace {

struct ProcState {
    char state = '?';
    unsigned long long cpu_ticks = 0;  // user + system
};

// The processes of process group `group` but `leader`, with their state and processor time.
std::map<pid_t, ProcState> group_members(pid_t group, pid_t leader) {
    std::map<pid_t, ProcState> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid <= 0 || pid == leader) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");  // the process may be gone
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        ProcState s;
        long ppid = 0, pgrp = 0;
        unsigned long long skip = 0, utime = 0, stime = 0;
        // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                        &s.state, &ppid, &pgrp, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &utime,
                        &stime) != 13 ||
            pgrp != group)
            continue;
        s.cpu_ticks = utime + stime;
        out[static_cast<pid_t>(pid)] = s;
    }
    ::closedir(dir);
    return out;
}

unsigned long long cpu_of(const std::map<pid_t, ProcState>& m) {
    unsigned long long n = 0;
    for (const auto& [pid, s] : m) n += s.cpu_ticks;
    return n;
}

// The group's processes but the leader, once every one of them shows the stopped state
// (a stop takes effect a moment after it was sent); the last ones seen when that does not
// come within the wait.
std::map<pid_t, ProcState> once_stopped(pid_t group, pid_t leader) {
    std::map<pid_t, ProcState> members;
    vornd_test::wait_until([&] {
        members = group_members(group, leader);
        return std::all_of(members.begin(), members.end(), [](const auto& m) { return m.second.state == 'T'; });
    });
    return members;
}

const std::string kRunaway = "\\documentclass{article}\\begin{document}\\def\\a{\\a}\\a\\end{document}\n";
const std::string kFixed = "\\documentclass{article}\\begin{document}Fixed.\\end{document}\n";

// The bound counts from the change that started the run (a new driver's start counts as
// one), whether a compile timed out waiting for it or none waits.
TEST(SessionRunaway, AnEngineStillRunningAtTheBoundIsStoppedUntilTheNextEdit) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");  // TeX Live, for the real engine
    enum class Then { nothing, fast_compile, auth_compile, driver_crash };
    const struct {
        const char* name;
        Then then;
    } cases[] = {
        {"a compile that timed out", Then::fast_compile},
        {"staged only", Then::nothing},
        {"a compile waiting for the authoritative result", Then::auth_compile},
        {"re-run by a driver respawned after a crash", Then::driver_crash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverDir d;
        d.driver = qvtest::program("quarvelle-headless");
        qvtest::TempDir state("v9-state");
        Session s(state.path(), d);
        s.send(Session::open("o", "p"));
        s.send(Session::stage("s1", "main.tex", kRunaway));
        ASSERT_TRUE(s.done("s1", 30s));
        if (c.then == Then::fast_compile) s.send(Session::compile("c1", "e1"));
        if (c.then == Then::auth_compile) s.send(Session::compile("c1", "e1", "auth"));
        ASSERT_TRUE(s.wait([&] { return s.project().has_child() && !s.project().pending_change; }, 60s));
        auto burning = [&] {
            return s.wait(
                [&] { return cpu_of(group_members(s.project().child_pgid(), *s.project().child_pid())) > 50; }, 60s);
        };
        ASSERT_TRUE(burning()) << "the engine does not burn the processor: nothing to stop";
        if (c.then == Then::driver_crash) {
            // The driver dies while its engine loops; the new one runs the same text again.
            s.advance(60s);
            const std::uint64_t first = s.project().incarnation;
            ::kill(-s.project().child_pgid(), SIGKILL);
            ASSERT_TRUE(s.wait([&] { return s.project().incarnation != first && s.project().has_child(); }, 30s));
            ASSERT_TRUE(burning()) << "the new driver's engine does not burn the processor";
        }
        const pid_t group = s.project().child_pgid();
        const pid_t driver = *s.project().child_pid();

        auto waited = 0s;
        if (c.then == Then::fast_compile) {
            // The engine loops without a word: the compile times out, the engine runs on. Its
            // patience counts from the driver's last word of the run, which a busy machine
            // may bring after the clock moved (the .aux the run opened, told as progress
            // after a second of silence): the clock moves on by the patience until the
            // compile is answered.
            std::optional<json> c1;
            for (int i = 0; i < 4 && !c1; ++i) {
                waited += 5s;
                s.clock->advance(5s);
                c1 = s.done("c1");
            }
            ASSERT_TRUE(c1);
            EXPECT_EQ((*c1)["fallback_reason"], "fast:timeout");
        }
        // At 120 s from the change it is stopped, the driver not.
        s.advance(119s - waited);
        EXPECT_FALSE(s.project().engine_suspended);
        s.advance(1s);
        ASSERT_TRUE(s.project().engine_suspended);
        const auto stopped = once_stopped(group, driver);
        ASSERT_FALSE(stopped.empty());
        for (const auto& [pid, st] : stopped) {
            EXPECT_EQ(st.state, 'T') << "process " << pid;
            // Each engine process has a memory ceiling, however far a document would grow.
            std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
            std::string line, data;
            while (std::getline(limits, line))
                if (line.rfind("Max data size", 0) == 0) data = line;
            EXPECT_NE(data.find("4294967296"), std::string::npos) << "process " << pid << ": " << data;
        }
        const auto before = cpu_of(stopped);
        s.settle(1000ms);
        EXPECT_LE(cpu_of(group_members(group, driver)), before + 2) << "no processor time while stopped";
        s.advance(60s);
        EXPECT_TRUE(s.project().engine_suspended) << "stopped until the next change";
        s.send({{"op", "status"}, {"op_id", "st"}});
        ASSERT_TRUE(s.done("st"));

        // The next edit lets it go on, and the driver rolls back and typesets the new text.
        s.send(Session::stage("s2", "main.tex", kFixed));
        ASSERT_TRUE(s.done("s2", 30s));
        EXPECT_FALSE(s.project().engine_suspended);
        s.send(Session::compile("c2", "e2"));
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        std::optional<json> c2;
        while (!(c2 = s.done("c2", 1s)) && std::chrono::steady_clock::now() < give_up) {
            // The server's clock stands still: the compile waits as long as the run takes.
        }
        ASSERT_TRUE(c2) << "the fixed document is typeset";
        EXPECT_EQ((*c2)["fast_status"], "ok") << c2->dump();
        EXPECT_EQ((*c2)["n_pages"], 1);
        EXPECT_EQ(s.project().child_pgid(), group) << "the same driver";
    }
}

}  // namespace
