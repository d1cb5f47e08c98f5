// A runaway document on the real preview driver and engine, with the server on the
// manual clock: a run still going 120 s after the change that started it, whether a
// compile timed out waiting for it or none waits, has its engine stop using the
// processor; the next edit typesets again.
// Every engine process carries a ceiling on its data memory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc_helpers.h"
#include "qvsys/find_program.h"
#include "qvsys/owned_group.h"
#include "qvtest/pid_reuse.h"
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

// The stopped processes below `ancestor` (the driver: the engine's processes are its
// descendants, orphans included, as it reaps them) that are not in process group `group`.
std::vector<pid_t> stopped_outside(pid_t ancestor, pid_t group) {
    std::map<pid_t, std::pair<pid_t, pid_t>> parent_group;  // pid -> (parent, group)
    std::vector<pid_t> stopped;
    DIR* dir = ::opendir("/proc");
    if (!dir) return stopped;
    while (const dirent* e = ::readdir(dir)) {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        char state = '?';
        long ppid = 0, pgrp = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        parent_group[static_cast<pid_t>(pid)] = {static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)};
        if (state == 'T') stopped.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    std::vector<pid_t> out;
    for (pid_t pid : stopped) {
        if (parent_group[pid].second == group) continue;
        for (pid_t up = parent_group[pid].first; up > 1; up = parent_group.count(up) ? parent_group[up].first : 0)
            if (up == ancestor) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

unsigned long long cpu_of(const std::map<pid_t, ProcState>& m) {
    unsigned long long n = 0;
    for (const auto& [pid, s] : m) n += s.cpu_ticks;
    return n;
}

// The group's processes but `spared`, once every one of them shows the stopped state (a
// stop takes effect as the process next runs, which a busy machine may put off); the last
// ones seen when that does not come within two minutes.
std::map<pid_t, ProcState> once_stopped(pid_t group, pid_t spared) {
    std::map<pid_t, ProcState> members;
    for (const auto give_up = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(10ms)) {
        members = group_members(group, spared);
        if (std::all_of(members.begin(), members.end(), [](const auto& m) { return m.second.state == 'T'; })) break;
    }
    return members;
}

// The group the driver's engines run in: the one it named, or its own when it named none.
pid_t engines_group(Session& s) {
    return s.project().engine_pgid() > 0 ? s.project().engine_pgid() : s.project().child_pgid();
}

// The processor time of the driver's group and of the engine's group, in ticks.
unsigned long long session_ticks(Session& s) {
    unsigned long long n = cpu_of(group_members(s.project().child_pgid(), 0));
    if (const pid_t engines = s.project().engine_pgid(); engines > 0) n += cpu_of(group_members(engines, 0));
    return n;
}

// What a failed wait saw: the engine's group named or not, and every process of the
// driver's group and of the engine's, with its state and processor time.
std::string seen(Session& s) {
    std::string out;
    auto list = [&](pid_t group) {
        for (const auto& [pid, st] : group_members(group, 0))
            out += " " + std::to_string(pid) + " " + st.state + " " + std::to_string(st.cpu_ticks) + " ticks;";
    };
    const pid_t engines = s.project().engine_pgid();
    out += engines > 0 ? "engine group " + std::to_string(engines) + " named:" : "no engine group named;";
    if (engines > 0) list(engines);
    out += " the driver's group " + std::to_string(s.project().child_pgid()) + " (driver " +
           std::to_string(s.project().child_pid().value_or(0)) + "):";
    list(s.project().child_pgid());
    return out;
}

// The answer to op `id` among the events read so far.
std::optional<json> answered(const Session& s, const std::string& id) {
    for (const auto& e : s.seen)
        if (e.value("ev", "") == "done" && e.value("op_id", "") == id) return e;
    return std::nullopt;
}

// Turns the session's loop until `got` holds. A busy machine may give the driver and its
// engine little of its processor, so the wait is not bounded by a clock they may need more
// of: it gives up once none of the session's processes has run for a minute (or after ten,
// lest a test that goes wrong never end).
bool while_the_session_runs(Session& s, const std::function<bool()>& got) {
    unsigned long long ticks = session_ticks(s);
    auto ran = std::chrono::steady_clock::now();
    for (const auto give_up = ran + 600s; std::chrono::steady_clock::now() < give_up;) {
        if (s.wait(got, 1s)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (const auto t = session_ticks(s); t != ticks) {
            ticks = t;
            ran = now;
        } else if (now - ran >= 60s) {
            return false;
        }
    }
    return got();
}

const std::string kRunaway = "\\documentclass{article}\\begin{document}\\def\\a{\\a}\\a\\end{document}\n";
const std::string kFixed = "\\documentclass{article}\\begin{document}Fixed.\\end{document}\n";

// A session on the real preview driver and engine, the project open and the runaway
// document staged ("s1"). With `no_groups` the kernel refuses the driver every process
// group (no-process-groups), so that it can make none for its engine.
struct RunawaySession {
    DriverDir d;
    qvtest::TempDir state{"v9-state"};
    std::optional<Session> s;
    explicit RunawaySession(bool no_groups = false) {
        d.driver = qvtest::program("quarvelle-headless");
        if (no_groups) {
            const fs::path wrapper = d.dir.path() / "driver-without-groups";
            std::ofstream(wrapper) << "#!/bin/sh\nexec '" << qvtest::program("no-process-groups").string() << "' '"
                                   << d.driver.string() << "' \"$@\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            d.driver = wrapper;
        }
        s.emplace(state.path(), d);
        s->send(Session::open("o", "p"));
        s->send(Session::stage("s1", "main.tex", kRunaway));
    }
};

// The bound counts from the change that started the run (a new driver's start counts as
// one), whether a compile timed out waiting for it or none waits. A driver that could make
// no group for its engine runs it in its own: that group is stopped, the driver let go on.
TEST(SessionRunaway, AnEngineStillRunningAtTheBoundIsStoppedUntilTheNextEdit) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");  // TeX Live, for the real engine
    enum class Then { nothing, fast_compile, auth_compile, driver_crash };
    const struct {
        const char* name;
        Then then;
        bool no_group;
    } cases[] = {
        {"a compile that timed out", Then::fast_compile, false},
        {"staged only", Then::nothing, false},
        {"a compile waiting for the authoritative result", Then::auth_compile, false},
        {"re-run by a driver respawned after a crash", Then::driver_crash, false},
        {"a driver with no group for its engine", Then::fast_compile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunawaySession runaway(c.no_group);
        Session& s = *runaway.s;
        ASSERT_TRUE(s.done("s1", 30s));
        if (c.then == Then::fast_compile) s.send(Session::compile("c1", "e1"));
        if (c.then == Then::auth_compile) s.send(Session::compile("c1", "e1", "auth"));
        ASSERT_TRUE(while_the_session_runs(s, [&] { return s.project().has_child() && !s.project().pending_change; }))
            << "the driver does not take the change: " << seen(s);
        // The engine's processes: its group's but the keeper that leads it, or, in the
        // driver's group, all but the driver.
        auto burning = [&] {
            return while_the_session_runs(s, [&] {
                if ((s.project().engine_pgid() > 0) == c.no_group) return false;
                const pid_t spared = c.no_group ? *s.project().child_pid() : s.project().engine_pgid();
                return cpu_of(group_members(engines_group(s), spared)) > 50;
            });
        };
        ASSERT_TRUE(burning()) << "the engine does not burn the processor: nothing to stop: " << seen(s);
        if (c.then == Then::driver_crash) {
            // The driver dies while its engine loops; the new one runs the same text again.
            s.advance(60s);
            const std::uint64_t first = s.project().incarnation;
            const pid_t first_engines = s.project().engine_pgid();
            ::kill(-s.project().child_pgid(), SIGKILL);
            ASSERT_TRUE(s.wait([&] { return s.project().incarnation != first && s.project().has_child(); }, 30s));
            // The killed driver's engine, looping, ends with it.
            EXPECT_TRUE(s.wait([&] { return group_members(first_engines, 0).empty(); }, 30s))
                << "the killed driver's engine runs on";
            ASSERT_TRUE(burning()) << "the new driver's engine does not burn the processor: " << seen(s);
        }
        const pid_t group = engines_group(s);
        const pid_t driver_group = s.project().child_pgid();
        const pid_t driver = *s.project().child_pid();
        const pid_t spared = c.no_group ? driver : group;

        auto waited = 0s;
        if (c.then == Then::fast_compile) {
            // The engine loops without a word: the compile times out, the engine runs on. Its
            // patience counts from the driver's last word of the run, which a busy machine
            // may bring after the clock moved (the .aux the run opened, told as progress
            // after a second of silence): the clock moves on by the patience until the
            // compile is answered (within the run's bound: a loaded machine may bring that
            // word late).
            std::optional<json> c1 = answered(s, "c1");
            for (int i = 0; i < 20 && !c1; ++i) {
                waited += 5s;
                s.clock->advance(5s);
                c1 = s.done("c1");
            }
            ASSERT_TRUE(c1) << seen(s);
            EXPECT_EQ((*c1)["fallback_reason"], "fast:timeout");
        }
        // At 120 s from the change it is stopped, the driver not.
        s.advance(119s - waited);
        EXPECT_FALSE(s.project().engine_suspended);
        s.advance(1s);
        ASSERT_TRUE(s.project().engine_suspended) << seen(s);
        const auto stopped = once_stopped(group, spared);
        ASSERT_FALSE(stopped.empty());
        // Nothing else of the driver's: it never waits on a process the stop holds.
        EXPECT_EQ(stopped_outside(driver, group), std::vector<pid_t>{});
        EXPECT_NE(vornd_test::state_of(driver), 'T') << "the driver is held: " << seen(s);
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
        EXPECT_LE(cpu_of(group_members(group, spared)), before + 2) << "no processor time while stopped";
        s.advance(60s);
        EXPECT_TRUE(s.project().engine_suspended) << "stopped until the next change";
        s.send({{"op", "status"}, {"op_id", "st"}});
        ASSERT_TRUE(s.done("st"));

        // The next edit lets it go on, and the driver rolls back and typesets the new text.
        s.send(Session::stage("s2", "main.tex", kFixed));
        ASSERT_TRUE(s.done("s2", 30s));
        EXPECT_FALSE(s.project().engine_suspended);
        s.send(Session::compile("c2", "e2"));
        // The server's clock stands still: the compile waits as long as the run takes.
        std::optional<json> c2;
        while_the_session_runs(s, [&] { return (c2 = answered(s, "c2")).has_value(); });
        ASSERT_TRUE(c2) << "the fixed document is typeset: " << seen(s);
        EXPECT_EQ((*c2)["fast_status"], "ok") << c2->dump();
        EXPECT_EQ((*c2)["n_pages"], 1);
        EXPECT_EQ(s.project().child_pgid(), driver_group) << "the same driver";
        EXPECT_EQ(engines_group(s), group) << "the same engine group";
        const auto left = stopped_outside(driver, 0);
        EXPECT_TRUE(left.empty()) << "stopped past the next edit: " << ::testing::PrintToString(left);
    }
}

// The runaway stop holds the engine; then the engine's whole group (its keeper and its
// engine) is killed from outside while the driver lives, and its number is taken at once by
// an unrelated shell job that its user holds stopped (a group of two in a session of its
// own). The next edit, which lets the stopped engine go on, continues nothing of that job,
// and the close kills nothing of it.
TEST(SessionRunaway, TheStopsEndLeavesAGroupAtTheNumberOfTheEnginesKilledGroupAlone) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    QVTEST_IN_OWN_PID_NAMESPACE();
    qvtest::until_set_up([&](qvtest::Attempt& at) {
        RunawaySession runaway;
        Session& s = *runaway.s;
        ASSERT_TRUE(s.done("s1", 30s));
        ASSERT_TRUE(while_the_session_runs(s,
                                           [&] {
                                               return s.project().engine_pgid() > 0 &&
                                                      cpu_of(group_members(s.project().engine_pgid(),
                                                                           s.project().engine_pgid())) > 50;
                                           }))
            << "the engine does not burn the processor: " << seen(s);
        const pid_t group = s.project().engine_pgid();
        s.advance(120s);
        ASSERT_TRUE(s.project().engine_suspended) << seen(s);
        ASSERT_FALSE(once_stopped(group, group).empty());

        if (!qvtest::approach_pid(group)) return at.not_near(group);
        // Its processes, read while the keeper holds the number (alive, continued by the stop).
        std::vector<pid_t> members;
        for (const auto& m : qv::list_group(group)) members.push_back(m.pid);
        const qvtest::Reaped reaped(members);
        ::kill(-group, SIGKILL);
        ASSERT_TRUE(s.wait([&] { return reaped.all(); }, 30s)) << "the driver does not reap its engine";
        const qvtest::GroupAt job_at(group);
        const pid_t job = job_at.pid();
        if (job < 0) return at.taken_first(group);
        ASSERT_TRUE(s.wait([&] { return qvtest::group_started(job); }, 10s));
        ::kill(-job, SIGSTOP);
        auto job_held = [&] {
            const auto members = qv::list_group(job);
            return members.size() == 2 &&
                   std::all_of(members.begin(), members.end(), [](const auto& m) { return m.state == 'T'; });
        };
        ASSERT_TRUE(s.wait(job_held));
        auto job_seen = [&] {
            std::string out;
            for (const auto& m : qv::list_group(job)) out += " " + std::to_string(m.pid) + " " + m.state + ";";
            return out.empty() ? std::string(" none") : out;
        };

        s.send(Session::stage("s2", "main.tex", kFixed));
        ASSERT_TRUE(s.done("s2", 30s));
        EXPECT_FALSE(s.project().engine_suspended);
        // A continue sent with the edit has landed by the time the loop has turned a while.
        s.settle(500ms);
        EXPECT_TRUE(job_held()) << "continued or killed at the next edit:" << job_seen();
        s.server->shutdown();
        EXPECT_TRUE(job_held()) << "continued or killed at the close:" << job_seen();
    });
}

// A process of the driver's own that runs as the stop lands, here the listing of TeX Live's
// file lists it reads as it starts (`kpsewhich --all -engine=xetex ls-R`), held at a gate
// until the stop has landed: it runs on, so the driver is not left waiting on it until
// the next edit, and that edit typesets.
TEST(SessionRunaway, AProgramOfTheDriversRunningAsTheStopLandsRunsOn) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const auto real = qv::find_program("kpsewhich");
    ASSERT_TRUE(real);
    qvtest::TempDir bin("v9-bin");
    const fs::path gate = bin.path() / "gate", started = bin.path() / "listing";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The driver's listing only (the engine lists them too, as its own child, which the stop
    // may hold with it). Opened for reading and writing, the gate never blocks the open,
    // held or not; the read waits for the test's line.
    std::ofstream(bin.path() / "kpsewhich") << "#!/bin/sh\n"
                                            << "read parent < /proc/$PPID/comm\n"
                                            << "case \"$parent $*\" in quarvelle-headl*--all*ls-R*)\n"
                                            << "  exec 3<>'" << gate.string() << "'\n"
                                            << "  echo $$ > '" << started.string() << ".new'\n"
                                            << "  mv '" << started.string() << ".new' '" << started.string() << "'\n"
                                            << "  read line <&3 ;;\n"
                                            << "esac\n"
                                            << "exec '" << *real << "' \"$@\"\n";
    fs::permissions(bin.path() / "kpsewhich", fs::perms::owner_all);
    qvtest::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    qvtest::ScopedEnv listings("QUARVELLE_LSR", std::nullopt);

    RunawaySession runaway;
    Session& s = *runaway.s;
    ASSERT_TRUE(s.done("s1", 30s));
    pid_t helper = 0;
    ASSERT_TRUE(while_the_session_runs(s,
                                       [&] {
                                           std::ifstream in(started);
                                           return s.project().engine_pgid() > 0 && (in >> helper) && helper > 0;
                                       }))
        << "the driver does not list TeX Live's files: " << seen(s);
    const pid_t driver = *s.project().child_pid();

    // The run's bound passes while the listing waits at its gate.
    s.advance(120s);
    ASSERT_TRUE(s.project().engine_suspended) << "the engine is not stopped";
    {
        const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }
    auto ended = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
    };
    EXPECT_TRUE(s.wait([&] { return ended(helper); }, 30s))
        << "the driver's listing is held by the stop: "
        << ::testing::PrintToString(stopped_outside(driver, s.project().engine_pgid()));

    s.send(Session::stage("s2", "main.tex", kFixed));
    ASSERT_TRUE(s.done("s2", 30s));
    s.send(Session::compile("c2", "e2"));
    std::optional<json> c2;
    while_the_session_runs(s, [&] { return (c2 = answered(s, "c2")).has_value(); });
    ASSERT_TRUE(c2) << "the fixed document is typeset: " << seen(s);
    EXPECT_EQ((*c2)["fast_status"], "ok") << c2->dump();
    EXPECT_EQ(stopped_outside(driver, 0), std::vector<pid_t>{}) << "stopped past the next edit";
}

}  // namespace
