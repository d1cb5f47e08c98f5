// The daemon killed outright (SIGKILL: nothing of it runs after) while its children
// are busy: within two seconds nothing of the session is left, neither the processes
// the daemon started nor theirs (Ghostscript under the preview driver or under
// xdvipdfmx, engines the runaway stop halted), even when the guard that ends them was
// killed before. Nor after a normal end while the preview converts a figure. And the
// other side: a process that takes the number of a child the daemon has reaped is not
// the daemon's, however the daemon ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_project.h"
#include "qvsys/owned_group.h"
#include "qvtest/pid_reuse.h"

namespace {

using namespace e2e;

std::string proc_text(int pid, const char* what) {
    return qvtest::proc_file_text("/proc/" + std::to_string(pid) + "/" + what);
}

// A live process's parent, process group and state ('Z' for a zombie), from its stat
// line, and whether its exit is under way (the kernel's PF_EXITING: it runs no code of
// its own again, while a busy machine may take a while to tear it down).
struct ProcState {
    int parent = 0;
    char state = 0;
    int group = 0;
    bool exiting = false;
};
std::map<int, ProcState> all_processes() {
    std::map<int, ProcState> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        const std::string stat = proc_text(pid, "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        ProcState s;
        long session = 0, tty = 0, tty_group = 0;
        unsigned long flags = 0;
        rest >> s.state >> s.parent >> s.group >> session >> tty >> tty_group >> flags;
        s.exiting = (flags & 0x4) != 0;
        out[pid] = s;
    }
    return out;
}

// Of the given processes and those working under dir, the ones still running (a
// zombie has ended, and so has a process whose exit is under way).
std::set<int> still_running(const std::set<int>& known, const fs::path& dir) {
    const auto procs = all_processes();
    std::set<int> left;
    auto running = [&](int pid) {
        auto it = procs.find(pid);
        return it != procs.end() && it->second.state != 'Z' && !it->second.exiting;
    };
    for (int pid : known)
        if (running(pid)) left.insert(pid);
    for (int pid : processes_under(dir))
        if (running(pid)) left.insert(pid);
    return left;
}

std::string describe(const std::set<int>& pids) {
    std::string out;
    for (int pid : pids) {
        std::string cmd = proc_text(pid, "cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        // The name and state stay readable until the process is reaped.
        std::string stat = proc_text(pid, "stat");
        stat = stat.substr(0, stat.find(')') == std::string::npos ? 0 : stat.find(')') + 3);
        out += std::to_string(pid) + ": " + stat.substr(stat.find(' ') + 1) + " " + cmd.substr(0, 160) + "\n";
    }
    return out;
}

bool converting_under(const fs::path& dir) {
    for (int pid : processes_under(dir))
        if (proc_text(pid, "cmdline").find("pdfwrite") != std::string::npos) return true;
    return false;
}

// Waits (bounded) for a condition that the session reaches on its own.
bool wait_for(const std::function<bool()>& cond, std::chrono::seconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Of the daemon's tree as it was and what works under dir, what still runs once all of
// it has ended or `bound` has passed.
std::set<int> running_after(const std::set<int>& tree, const fs::path& dir, std::chrono::seconds bound) {
    std::set<int> left;
    wait_for(
        [&] {
            left = still_running(tree, dir);
            return left.empty();
        },
        bound);
    return left;
}

// SIGKILLs the daemon, and the processes `with` together with it (the daemon held first,
// so that it sees none of them end), then gives its session `bound`: the daemon's whole
// tree as it was just before, and everything working under the project's folder, must be
// gone.
void kill_daemon_and_expect_nothing_left(Project& p, const std::vector<int>& with = {},
                                         std::chrono::seconds bound = 2s) {
    const pid_t daemon = p.host().pid();
    const std::set<int> tree = descendants(daemon);
    ASSERT_FALSE(tree.empty());
    if (!with.empty()) ::kill(daemon, SIGSTOP);
    for (int pid : with) ::kill(pid, SIGKILL);
    ::kill(daemon, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(p.host().close_and_wait(5s), -1);
    const std::set<int> left = running_after(tree, p.dir(), bound);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_EQ(describe(left), "") << "still running " << bound.count() << " s after the daemon was killed";
    std::printf("[ killed   ] %zu processes below the daemon; the last gone %lld ms after it\n", tree.size(),
                static_cast<long long>(took));
    // Ends what a failing case left, so it cannot spin on.
    for (int pid : left) ::kill(pid, SIGKILL);
}

// The running process below root whose program is `name` (and, with `leader`, that
// leads its own process group); 0 when there is none.
int running_below(int root, const std::string& name, bool leader = false) {
    const auto procs = all_processes();
    for (int pid : descendants(root)) {
        auto it = procs.find(pid);
        if (it == procs.end() || it->second.state == 'Z' || (leader && it->second.group != pid)) continue;
        if (fs::path(proc_text(pid, "cmdline").c_str()).filename() == name) return pid;
    }
    return 0;
}

// The daemon's guard, once it runs (it starts with the daemon's first child, just after
// it); 0 when none came within 30 s.
int guard_of(int daemon) {
    int guard = 0;
    wait_for(
        [&] {
            guard = running_below(daemon, "vornd-guard");
            return guard > 0;
        },
        30s);
    return guard;
}

bool running(int pid) {
    const auto procs = all_processes();
    auto it = procs.find(pid);
    return it != procs.end() && it->second.state != 'Z' && !it->second.exiting;
}

// A document whose engine typesets for ever.
const char* const kRunaway = "\\documentclass{article}\n\\begin{document}\n\\def\\a{\\a}\\a\n";

bool references_present() {
    for (const char* tool : {"xelatex", "xdvipdfmx", "gs"})
        if (!qvtest::reference_available(tool)) return false;
    return true;
}

TEST(HostKilled, NothingOutlivesTheDaemonDuringAPreviewFigureConversion) {
    if (!references_present()) return;
    Project p("killed-preview");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}, {"loop.eps", kNeverEndingEps}}).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok") << p.host().stderr_text();
    ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}}).value("ok", false), true);
    p.host().send({{"op", "compile"}, {"op_id", "c-fig"}, {"edit_id", "e-fig"}, {"wait", "fast"}});
    ASSERT_TRUE(wait_for([&] { return converting_under(p.dir()); }, 60s)) << p.host().stderr_text();
    kill_daemon_and_expect_nothing_left(p);
}

// Opens the project and compiles, for the authoritative result, a document whose
// figure never ends converting; returns once Ghostscript converts it.
void start_authoritative_conversion(Project& p) {
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}, {"loop.eps", kNeverEndingEps}}).value("ok", false), true);
    p.host().send({{"op", "compile"}, {"op_id", "c-auth"}, {"edit_id", "e-auth"}, {"wait", "auth"}});
    ASSERT_TRUE(wait_for([&] { return converting_under(p.dir()); }, 120s)) << p.host().stderr_text();
}

TEST(HostKilled, NothingOutlivesTheDaemonDuringAnAuthoritativeFigureConversion) {
    if (!references_present()) return;
    Project p("killed-auth", {{"VORND_DISABLE_FAST", "1"}});
    ASSERT_NO_FATAL_FAILURE(start_authoritative_conversion(p));
    kill_daemon_and_expect_nothing_left(p);
}

// The runaway stop halts the preview's engines with SIGSTOP (every process of the
// engine's group but the keeper that leads it); the same stop is made here, so the case
// does not wait out the runaway bound.
TEST(HostKilled, NothingOutlivesTheDaemonWhileTheRunawayStopHoldsAnEngine) {
    if (!references_present()) return;
    Project p("killed-stopped");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}}).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok") << p.host().stderr_text();
    // A runaway: the engine typesets for ever, as the runaway stop finds it.
    ASSERT_EQ(p.stage({{"main.tex", kRunaway}}).value("ok", false), true);
    p.host().send({{"op", "compile"}, {"op_id", "c-run"}, {"edit_id", "e-run"}, {"wait", "fast"}});
    ASSERT_TRUE(p.until([](const json& e) { return e.value("op_id", "") == "c-run"; }, 60s));
    // Every engine process is stopped, as it comes (bounded).
    auto engines_all_stopped = [&] {
        int engines = 0, running = 0;
        const auto procs = all_processes();
        for (int pid : descendants(p.host().pid())) {
            if (fs::path(proc_text(pid, "cmdline").c_str()).filename() != "quarvelle-xetex") continue;
            ++engines;
            auto it = procs.find(pid);
            if (it != procs.end() && it->second.state != 'T' && it->second.state != 'Z') {
                ++running;
                ::kill(pid, SIGSTOP);
            }
        }
        return engines > 0 && running == 0;
    };
    ASSERT_TRUE(wait_for(engines_all_stopped, 30s)) << "no engine to stop";
    kill_daemon_and_expect_nothing_left(p);
}

// The preview's processes as one listing of /proc shows them: its driver (the daemon's
// child), the keeper of its engine's group (the driver's child that leads a group of its
// own) and the engine's processes (that group's other members).
struct Preview {
    int driver = 0, keeper = 0;
    std::set<int> engines;
};
Preview preview_of(int daemon) {
    const auto procs = all_processes();
    Preview v;
    for (const auto& [pid, st] : procs)
        if (st.parent == daemon && st.state != 'Z' &&
            fs::path(proc_text(pid, "cmdline").c_str()).filename() == "quarvelle-headless")
            v.driver = pid;
    for (const auto& [pid, st] : procs)
        if (v.driver > 0 && st.parent == v.driver && st.group == pid && st.state != 'Z') v.keeper = pid;
    for (const auto& [pid, st] : procs)
        if (v.keeper > 0 && st.group == v.keeper && pid != v.keeper && st.state != 'Z') v.engines.insert(pid);
    return v;
}

// Opens the project and stages a document whose engine typesets for ever; returns, with
// the preview's processes, once its engine runs (a fast compile answered, whatever its
// outcome, and an engine process in the engine's group).
Preview start_looping_engine(Project& p) {
    Preview v;
    EXPECT_EQ(p.open().value("ok", false), true);
    EXPECT_EQ(p.stage({{"main.tex", kRunaway}}).value("ok", false), true);
    p.host().send({{"op", "compile"}, {"op_id", "c-run"}, {"edit_id", "e-run"}, {"wait", "fast"}});
    // Answered once the preview has said nothing for its patience: the engine loops.
    EXPECT_TRUE(
        p.until([](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == "c-run"; }, 300s));
    EXPECT_TRUE(wait_for(
        [&] {
            v = preview_of(p.host().pid());
            return !v.engines.empty();
        },
        120s))
        << "no engine in a group of its own: driver " << v.driver << ", keeper " << v.keeper << "\n"
        << p.host().stderr_text();
    return v;
}

// The engine's group is ended by its keeper as the driver ends, whatever ends the driver:
// here the driver is killed with the daemon, so that nothing of the daemon's sweeps it.
// Within 3 s: the daemon's guard gives what it ends half a second to go.
TEST(HostKilled, NothingOutlivesTheDaemonKilledWithThePreviewDriverWhileItsEngineLoops) {
    if (!references_present()) return;
    Project p("killed-with-driver");
    const Preview v = start_looping_engine(p);
    ASSERT_FALSE(v.engines.empty());
    kill_daemon_and_expect_nothing_left(p, {v.driver}, 3s);
}

// The keeper of the engine's group killed while the engine loops: the engine still ends
// with its driver, whether the driver is killed (and the daemon reaps it, and starts
// another), the session closes, or the driver is killed together with the daemon (the
// daemon's guard holds the engine's group too).
TEST(HostKilled, TheEngineEndsWithItsDriverOnceTheKeeperOfItsGroupWasKilled) {
    if (!references_present()) return;
    enum class End { DriverKilled, SessionClosed, KilledWithTheDaemon };
    const struct Row {
        const char* name;
        End end;
    } rows[] = {
        {"the driver killed", End::DriverKilled},
        {"the session closed", End::SessionClosed},
        {"the driver killed with the daemon", End::KilledWithTheDaemon},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p("keeper-killed-" + std::to_string(static_cast<int>(row.end)));
        const Preview v = start_looping_engine(p);
        ASSERT_FALSE(v.engines.empty());
        ::kill(v.keeper, SIGKILL);
        ASSERT_TRUE(wait_for([&] { return !running(v.keeper); }, 10s));
        ASSERT_TRUE(running(*v.engines.begin())) << "the engine ended with its keeper";
        if (row.end == End::KilledWithTheDaemon) {
            kill_daemon_and_expect_nothing_left(p, {v.driver}, 3s);
            continue;
        }
        if (row.end == End::DriverKilled) {
            ::kill(v.driver, SIGKILL);
        } else {
            EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
        }
        // The engine's processes as they were (a driver started again has others).
        std::set<int> left;
        wait_for(
            [&] {
                left.clear();
                for (int pid : v.engines)
                    if (running(pid)) left.insert(pid);
                return left.empty();
            },
            3s);
        EXPECT_EQ(describe(left), "") << "still running 3 s after the driver ended";
        for (int pid : left) ::kill(pid, SIGKILL);
        if (row.end == End::DriverKilled) {
            EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
        }
    }
}

// The engine's whole group (its keeper and its engines) killed from outside while the
// driver lives, as an administrator or the OOM killer may, and its number taken at once by
// an unrelated shell job of the user's (a group of two in a session of its own): nothing
// the daemon or its guard does afterwards stops or kills any of that job, whatever comes
// next: the session closed, the next edit, the driver killed, the daemon killed. (The
// runaway stop is the fifth such case: SessionRunaway in the daemon's tests, whose clock
// reaches its bound.)
TEST(HostKilled, AGroupAtTheNumberOfTheEnginesKilledGroupIsLeftAlone) {
    if (!references_present()) return;
    QVTEST_IN_OWN_PID_NAMESPACE();
    enum class Then { Close, NextEdit, DriverKilled, DaemonKilled };
    const struct Row {
        const char* name;
        Then then;
    } rows[] = {
        {"the session closed", Then::Close},
        {"the next edit", Then::NextEdit},
        {"the driver killed", Then::DriverKilled},
        {"the daemon killed", Then::DaemonKilled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            Project p("engines-number-" + std::to_string(static_cast<int>(row.then)));
            const Preview v = start_looping_engine(p);
            ASSERT_FALSE(v.engines.empty());
            const int daemon = p.host().pid();
            const int guard = guard_of(daemon);
            ASSERT_GT(guard, 0);
            const pid_t group = v.keeper;
            if (!qvtest::approach_pid(group)) return at.not_near(group);
            // Its processes, read while the keeper holds the number (alive).
            std::vector<pid_t> engines;
            for (const auto& m : qv::list_group(group)) engines.push_back(m.pid);
            const qvtest::Reaped reaped(engines);
            ::kill(-group, SIGKILL);
            ASSERT_TRUE(wait_for([&] { return reaped.all(); }, 30s))
                << "the driver does not reap its engine's group: " << describe(descendants(daemon));
            const qvtest::GroupAt job_at(group);
            const pid_t job = job_at.pid();
            if (job < 0) return at.taken_first(group);
            ASSERT_TRUE(wait_for([&] { return qvtest::group_started(job); }, 10s));

            switch (row.then) {
                case Then::Close:
                    break;
                case Then::NextEdit: {
                    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}}).value("ok", false), true);
                    p.host().send({{"op", "compile"}, {"op_id", "c-next"}, {"edit_id", "e-next"}, {"wait", "fast"}});
                    EXPECT_TRUE(p.until(
                        [](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == "c-next"; },
                        300s))
                        << p.host().stderr_text();
                    break;
                }
                case Then::DriverKilled:
                    ::kill(v.driver, SIGKILL);
                    // Reaped once the daemon started the next driver.
                    EXPECT_TRUE(wait_for(
                        [&] {
                            const int now = preview_of(daemon).driver;
                            return now > 0 && now != v.driver;
                        },
                        60s))
                        << p.host().stderr_text();
                    break;
                case Then::DaemonKilled:
                    ::kill(daemon, SIGKILL);
                    EXPECT_EQ(p.host().close_and_wait(10s), -1);
                    break;
            }
            if (row.then != Then::DaemonKilled) {
                EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
            }
            // The daemon has exited (after its last reaps): what its guard does at its end is
            // done once the guard has exited too.
            EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(guard)); }, 10s))
                << "the guard ends with the daemon";
            const auto members = qv::list_group(job);
            EXPECT_EQ(members.size(), 2u)
                << "a process of the job at the engine group's number " << group << " was killed";
            for (const auto& m : members) EXPECT_NE(m.state, 'T') << "process " << m.pid << " of that job is stopped";
        });
        if (!ran) return;
    }
}

// The guard killed while xdvipdfmx converts a never-ending figure: the daemon starts a
// new guard at once and hands it every child still running, so the SIGKILL that follows
// leaves nothing behind (Ghostscript included, which a parent-death signal misses).
TEST(HostKilled, NothingOutlivesTheDaemonAfterItsGuardWasKilled) {
    if (!references_present()) return;
    Project p("killed-guard", {{"VORND_DISABLE_FAST", "1"}});
    ASSERT_NO_FATAL_FAILURE(start_authoritative_conversion(p));
    const int daemon = p.host().pid();
    const int guard = running_below(daemon, "vornd-guard");
    ASSERT_GT(guard, 0);
    ::kill(guard, SIGKILL);
    EXPECT_TRUE(wait_for(
        [&] {
            const int next = running_below(daemon, "vornd-guard");
            return next > 0 && next != guard;
        },
        10s))
        << "no new guard while the daemon lives";
    kill_daemon_and_expect_nothing_left(p);
}

// The end of input while the preview's Ghostscript converts a never-ending figure (the
// authoritative build converts it too): the daemon exits 0, and nothing of the session
// runs on. The preview's Ghostscript runs under a job keeper, in a process group that
// only the keeper knows, while the daemon sweeps the driver's own group as it ends it.
// tests/e2e/under-load repeats this on two busy cores, where that timing varies most.
TEST(HostEnds, NothingOutlivesAnEndOfInputWhileThePreviewConvertsAFigure) {
    if (!references_present()) return;
    Project p("ended-preview");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}, {"loop.eps", kNeverEndingEps}}).value("ok", false), true);
    p.host().send({{"op", "compile"}, {"op_id", "c-auth"}, {"edit_id", "e-auth"}, {"wait", "auth"}});
    const int daemon = p.host().pid();
    // A conversion whose parent is the preview driver's job keeper (a fork of the driver).
    auto preview_converting = [&] {
        const auto procs = all_processes();
        for (int pid : descendants(daemon)) {
            auto it = procs.find(pid);
            if (it == procs.end() || it->second.state == 'Z') continue;
            if (proc_text(pid, "cmdline").find("pdfwrite") == std::string::npos) continue;
            if (fs::path(proc_text(it->second.parent, "cmdline").c_str()).filename() == "quarvelle-headless")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for(preview_converting, 120s)) << p.host().stderr_text();
    const std::set<int> tree = descendants(daemon);
    EXPECT_EQ(p.host().end_and_wait(0, 60s), 0) << p.host().stderr_text();
    const std::set<int> left = running_after(tree, p.dir(), 10s);
    EXPECT_EQ(describe(left), "") << "still running 10 s after the daemon exited";
    for (int pid : left) ::kill(pid, SIGKILL);
}

// An authoritative pass that never ends; the test ends its engine, and the daemon reaps
// it. Where process ids wrap quickly another program may get that number (and the group
// of that number) at once: here `setsid sleep 600` does, a few milliseconds after the
// reap. It is left alone when the daemon ends, by close or killed outright.
TEST(HostEnds, AProcessAtTheNumberOfAReapedToolIsLeftAlone) {
    if (!qvtest::reference_available("xelatex")) return;
    QVTEST_IN_OWN_PID_NAMESPACE();
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "daemon killed" : "session closed");
        const bool ran = qvtest::until_set_up([&](qvtest::Attempt& at) {
            Project p(killed ? "reuse-killed" : "reuse-closed", {{"VORND_DISABLE_FAST", "1"}});
            ASSERT_EQ(p.open().value("ok", false), true);
            ASSERT_EQ(p.stage({{"main.tex", "\\documentclass{article}\n\\begin{document}\n\\loop\\iftrue\\repeat\n"}})
                          .value("ok", false),
                      true);
            p.host().send({{"op", "compile"}, {"op_id", "c-loop"}, {"edit_id", "e-loop"}, {"wait", "auth"}});
            const int daemon = p.host().pid();
            int tool = 0;
            ASSERT_TRUE(wait_for(
                [&] {
                    tool = running_below(daemon, "xelatex", true);
                    return tool > 0;
                },
                120s))
                << p.host().stderr_text();
            const int guard = guard_of(daemon);
            ASSERT_GT(guard, 0);
            if (!qvtest::approach_pid(tool)) return at.not_near(tool);
            ::kill(tool, SIGKILL);
            ASSERT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(tool)); }, 30s))
                << "the daemon reaps its tool";
            const pid_t sleeper = qvtest::start_sleeper_at(tool);
            if (sleeper < 0) return at.taken_first(tool);
            ASSERT_EQ(sleeper, tool);
            if (killed) {
                ::kill(daemon, SIGKILL);
                EXPECT_EQ(p.host().close_and_wait(10s), -1);
            } else {
                EXPECT_EQ(p.close(), 0);
            }
            EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(guard)); }, 10s))
                << "the guard ends with the daemon";
            std::this_thread::sleep_for(2s);
            EXPECT_TRUE(running(sleeper)) << "the process at " << tool << " was ended with the daemon";
            ::kill(sleeper, SIGKILL);
            ::waitpid(sleeper, nullptr, 0);
        });
        if (!ran) return;
    }
}

}  // namespace
