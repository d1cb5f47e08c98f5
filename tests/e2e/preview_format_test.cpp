// The preview's format, baked into a format cache of the test's own (XDG_CACHE_HOME). On a
// volume without room for it, `vornd preview-warmup` (as an editor starting up runs it)
// says the disk is full and ends with an error, with no abort and no backtrace, and gives
// all the room back; with room the next one makes the format. A session whose format finds
// no room builds on without its preview. However a bake ends (its error, its bake child or
// its driver killed midway, its session ended), no temporary of it is left.
// Nothing of a warm-up runs on after it, however its driver and the driver's keeper end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_session.h"
#include "e2e_project.h"
#include "qvsys/owned_group.h"
#include "qvtest/small_volume.h"
#include "qvtest/spawning.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path format_dir(const fs::path& cache) { return cache / "quarvelle" / "format"; }

// The temporaries in the cache, one a line.
std::string temporaries(const fs::path& cache) {
    std::string out;
    for (const auto& name : qvtest::format_temporaries(format_dir(cache))) out += name + "\n";
    return out;
}

bool texlive_present() { return qvtest::reference_available("kpsewhich") && qvtest::reference_available("xelatex"); }

// Waits (bounded: a failure bound only) for `cond`, looking every 20 ms.
bool wait_for(const std::function<bool()>& cond, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// `vornd preview-warmup` with its state in `dir`/state and the format cache `cache`.
qvtest::RunResult warm_up(const fs::path& dir, const fs::path& cache) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.env["XDG_CACHE_HOME"] = cache.string();
    // A bound against a hang only: the warm-up's own bound is 300 s.
    opt.timeout = 600s;
    return qvtest::run({qvtest::program("vornd").string(), "preview-warmup", "--state-dir", (dir / "state").string(),
                        "--quarvelle", qvtest::program("quarvelle-headless").string()},
                       opt);
}

// A format cache of the test's own on a small volume (a tmpfs in the mount namespace of
// the test's thread, which the programs it starts share), filled but for some room.
struct CacheOnVolume {
    qvtest::TempDir dir{"vorn-format"};
    fs::path cache = dir / "cache";
    qvtest::SmallVolume volume;

    // Empty once mounted and filled; else why the machine refused the volume.
    std::string set_up(const std::string& size, std::uint64_t room) {
        fs::create_directories(cache);
        std::string refused = volume.mount_at(cache, size);
        if (refused.empty() && !qvtest::fill_but(cache, room)) refused = "the volume could not be filled";
        return refused;
    }
};

TEST(PreviewFormat, AWarmupWithoutRoomForTheFormatSaysSoLeavesNoTemporaryAndTheNextMakesIt) {
    if (!texlive_present()) return;
    CacheOnVolume v;
    // Less room than the preview format (about 31 MB) or the plain one (about 26 MB) takes.
    if (auto refused = v.set_up("size=64m", std::uint64_t{25} << 20); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    const std::uint64_t room_before = e2e::free_bytes(v.cache);

    const qvtest::RunResult short_of_room = warm_up(v.dir.path(), v.cache);
    const std::uint64_t room_after = e2e::free_bytes(v.cache);
    std::printf("[ note     ] without room: exit %d; %llu KiB of room before, %llu KiB after; left in the cache:\n%s",
                short_of_room.exit_code, static_cast<unsigned long long>(room_before >> 10),
                static_cast<unsigned long long>(room_after >> 10), temporaries(v.cache).c_str());
    EXPECT_FALSE(short_of_room.timed_out);
    EXPECT_NE(short_of_room.exit_code, 0) << short_of_room.err;
    EXPECT_TRUE(has(short_of_room.err, "(No space left on device)")) << short_of_room.err;
    EXPECT_FALSE(has(short_of_room.err, "Aborting from")) << short_of_room.err;
    EXPECT_FALSE(has(short_of_room.err, "backtrace()")) << short_of_room.err;
    EXPECT_EQ(temporaries(v.cache), "");
    // What the failed bakes took is back, but for their logs and locks.
    EXPECT_GE(room_after + (std::uint64_t{1} << 20), room_before);

    for (const char* filler : {"filler", "filler-tail"}) fs::remove(v.cache / filler);
    const qvtest::RunResult with_room = warm_up(v.dir.path(), v.cache);
    EXPECT_EQ(with_room.exit_code, 0) << with_room.err;
    EXPECT_TRUE(has(with_room.err, "first run done")) << with_room.err;
    bool preview_format = false;
    for (const auto& e : fs::directory_iterator(format_dir(v.cache))) {
        const std::string name = e.path().filename().string();
        preview_format |= name.starts_with("texlive-b3-p") && name.ends_with("-xelatex.ini.fmt");
    }
    EXPECT_TRUE(preview_format) << "no preview format in the cache";
    EXPECT_EQ(temporaries(v.cache), "");
    v.volume.unmount();
}

// A session whose preview format cannot be made (its format cache on a volume with less
// room than a format takes): the preview driver says the disk is full and ends, as one
// that cannot start does; the preview's compiles are answered without its pages, the
// authoritative build goes on, and the session closes well, leaving no temporary.
TEST(PreviewFormat, ASessionWhosePreviewFormatFindsNoRoomBuildsOn) {
    if (!texlive_present() || !qvtest::reference_available("xdvipdfmx")) return;
    CacheOnVolume v;
    if (auto refused = v.set_up("size=48m", std::uint64_t{20} << 20); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    std::optional<e2e::Project> p;
    p.emplace("format-no-room", std::map<std::string, std::string>{{"XDG_CACHE_HOME", v.cache.string()}});
    ASSERT_EQ(p->open().value("ok", false), true);
    // On a loaded machine a bake can outlast the daemon's bounds on a preview run: the run
    // is stopped until the next change, or its driver, silent for a minute, is ended and
    // the preview left until the next edit. Each such turn is answered with a change, until
    // a bake has found no room.
    const std::string ended = "the engine ended before it was ready";
    int turns = 0;
    auto document = [&] {
        return "\\documentclass{article}\n\\begin{document}\nRoom.\n\\end{document}\n% " + std::to_string(turns) + "\n";
    };
    auto count = [](const std::string& log, const std::string& what) {
        int seen = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++seen;
        return seen;
    };
    ASSERT_EQ(p->stage({{"main.tex", document()}}).value("ok", false), true);
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string log = p->host().stderr_text();
            if (has(log, ended)) return true;
            const int seen = count(log, "stopped until the next change") + count(log, "until the next edit");
            if (seen > turns) {
                turns = seen;
                p->stage({{"main.tex", document()}});
            }
            return false;
        },
        900s))
        << p->host().stderr_text();
    const std::string log = p->host().stderr_text();
    EXPECT_TRUE(has(log, "(No space left on device)")) << log;
    EXPECT_TRUE(has(log, "quarvelle child exited (fast:quarvelle_spawn_failed)")) << log;
    EXPECT_FALSE(has(log, "Aborting from")) << log;

    // The daemon starts the preview again (its next driver bakes again, in vain) until it
    // gives up on it; meanwhile a fast compile is answered without pages, from the
    // failure or from the silence of the bake.
    const e2e::json fast = p->compile("fast");
    EXPECT_NE(fast.value("fast_status", "ok"), "ok") << fast.dump();
    EXPECT_TRUE(fast.value("fallback_reason", "") == "fast:quarvelle_spawn_failed" ||
                fast.value("fallback_reason", "") == "fast:timeout")
        << fast.dump();
    const e2e::json auth = p->compile("auth");
    EXPECT_EQ(auth.value("ok", false), true) << auth.dump();
    EXPECT_EQ(auth.value("n_pages", 0), 1) << auth.dump();
    EXPECT_EQ(p->close(), 0);
    p.reset();
    // A bake the close ended midway (the daemon had started the preview again) leaves no
    // temporary, nor does the next bake, which finds no room either.
    ASSERT_TRUE(wait_for([&] { return drivertest::processes_in(format_dir(v.cache)).empty(); }, 60s))
        << "a bake runs on after the close";
    std::printf("[ note     ] the session closed; left in the cache:\n%s", temporaries(v.cache).c_str());
    EXPECT_EQ(temporaries(v.cache), "");
    const qvtest::RunResult next = warm_up(v.dir.path(), v.cache);
    EXPECT_NE(next.exit_code, 0) << next.err;
    EXPECT_TRUE(has(next.err, "(No space left on device)")) << next.err;
    EXPECT_EQ(temporaries(v.cache), "");
    v.volume.unmount();
}

// Whether a bake is under way: a process works in the cache's folder (the bake child,
// which enters it once its tape is open, to write its log and its format there).
bool bake_under_way(const fs::path& cache) { return !drivertest::processes_in(format_dir(cache)).empty(); }

// Whether the cache holds a dependency tape of the preview's stem: a preview format was
// published.
bool preview_published(const fs::path& cache) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(format_dir(cache), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("texlive-b3-p") && name.ends_with("-xelatex.ini.deps")) return true;
    }
    return false;
}

// A bake ended in its midst, once its tape is being written: its bake child (the process
// that writes the format, working in the cache's folder) killed outright, as the system's
// out-of-memory killer may; or the preview driver killed outright, whose engine's group
// ends with it; or the session ended (closed, its host gone, or its daemon told to end),
// whose preview ends with it. However it ends, none of the bake's temporaries is left in
// the cache once it has ended, and the next bake makes the format.
TEST(PreviewFormat, ABakeEndedMidwayLeavesNoTemporary) {
    if (!texlive_present()) return;
    enum class Victim { BakeChild, Driver, SessionClosed, HostGone, DaemonSignalled };
    struct Row {
        const char* what;
        Victim victim;
    };
    for (const Row& row :
         {Row{"the bake child killed", Victim::BakeChild}, Row{"the preview driver killed", Victim::Driver},
          Row{"the session closed", Victim::SessionClosed}, Row{"the session's host gone", Victim::HostGone},
          Row{"the session's daemon sent SIGTERM", Victim::DaemonSignalled}}) {
        SCOPED_TRACE(row.what);
        qvtest::TempDir dir("vorn-format-killed");
        const fs::path cache = dir / "cache";
        const fs::path work = dir / "work";
        dir.write("work/main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
        drivertest::KillResult killed;
        std::string daemon_log;
        {
            qvtest::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
            if (row.victim == Victim::BakeChild) {
                // The engine ends on its own once its bake child is gone.
                auto kill_the_bake = [&](const std::string&, const std::vector<int>&) {
                    const std::vector<int> baking = drivertest::processes_in(format_dir(cache));
                    for (int pid : baking) ::kill(pid, SIGKILL);
                    return !baking.empty();
                };
                killed = drivertest::end_driver_when(qvtest::program("quarvelle-xetex"), {"-texlive", "-bake-format"},
                                                     work, kill_the_bake, drivertest::DriverEnd{0}, 120);
            } else if (row.victim == Victim::Driver) {
                killed = drivertest::kill_driver_when(
                    qvtest::program("quarvelle-headless"), {"-json", "-texlive", "main.tex"}, work,
                    [&](const std::string&) { return bake_under_way(cache); }, 120);
            } else {
                e2e::Project p("format-closed", {{"XDG_CACHE_HOME", cache.string()}});
                ASSERT_EQ(p.open().value("ok", false), true);
                ASSERT_EQ(p.stage({{"main.tex", qvtest::read_file(work / "main.tex")}}).value("ok", false), true);
                killed.ready = wait_for([&] { return bake_under_way(cache); }, 120s);
                const int status = row.victim == Victim::SessionClosed
                                       ? p.close()
                                       : p.host().end_and_wait(row.victim == Victim::HostGone ? 0 : SIGTERM, 30s);
                daemon_log = p.host().stderr_text();
                EXPECT_GE(status, 0) << "the daemon did not end\n" << daemon_log;
            }
        }
        ASSERT_TRUE(killed.ready) << "no bake began\n" << qvtest::read_file(work / ".driver-stderr") << daemon_log;
        ASSERT_TRUE(wait_for([&] { return !bake_under_way(cache); }, 60s)) << "the bake runs on";
        EXPECT_FALSE(preview_published(cache)) << "the bake was not ended midway";
        const std::string left = temporaries(cache);
        std::printf("[ note     ] %s midway; left in the cache:\n%s", row.what, left.c_str());
        EXPECT_EQ(left, "");

        const qvtest::RunResult next = warm_up(dir.path(), cache);
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_TRUE(preview_published(cache));
        EXPECT_EQ(temporaries(cache), "");
    }
}

// A process that carries the mark a test gave the warm-up in its environment: the warm-up,
// and whatever it started, theirs included, wherever they were reparented.
struct Marked {
    int pid = 0;
    std::string name;  // the program's file name
    qv::ProcStat stat;
};

// The marked processes that have not ended (a zombie has).
std::vector<Marked> running_marked(const std::string& mark) {
    std::vector<Marked> out;
    const std::string entry = "VORN_TEST_MARK=" + mark;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::istringstream environ(qvtest::proc_file_text(e.path() / "environ"));
        bool carries = false;
        for (std::string var; !carries && std::getline(environ, var, '\0');) carries = var == entry;
        const auto st = qv::read_proc_stat(pid);
        if (!carries || !st || st->state == 'Z' || st->state == 'X') continue;
        const std::string cmdline = qvtest::proc_file_text(e.path() / "cmdline");
        out.push_back({pid, fs::path(cmdline.c_str()).filename().string(), *st});
    }
    return out;
}

std::string described(const std::vector<Marked>& procs) {
    std::string out;
    for (const auto& p : procs)
        out += std::to_string(p.pid) + " " + p.name + " (state " + p.stat.state + ", parent " +
               std::to_string(p.stat.parent) + ", group " + std::to_string(p.stat.group) + ")\n";
    return out;
}

// `vornd preview-warmup` started with its state in `dir`/state, the format cache `cache`
// and `mark`, its output in `dir`/warmup.out and `dir`/warmup.err; its id.
pid_t start_warm_up(const fs::path& dir, const fs::path& cache, const std::string& mark) {
    const std::vector<std::string> argv = {
        qvtest::program("vornd").string(), "preview-warmup", "--state-dir",
        (dir / "state").string(),          "--quarvelle",    qvtest::program("quarvelle-headless").string()};
    const std::vector<std::string> env =
        qvtest::merged_environment({{"XDG_CACHE_HOME", cache.string()}, {"VORN_TEST_MARK", mark}});
    const std::string out = (dir / "warmup.out").string(), err = (dir / "warmup.err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    qvtest::init_child_spawnattr(&attr);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// The warm-up's preview driver, the keeper that leads the group its engine runs in, and
// the engine, as the engine's format bake is seen under way.
struct Baking {
    int driver = 0;
    int keeper = 0;
    int engine = 0;
};

std::optional<Baking> baking(int warm_up, const std::string& mark, const fs::path& cache) {
    if (!bake_under_way(cache)) return std::nullopt;
    const auto procs = running_marked(mark);
    for (const auto& engine : procs) {
        if (engine.name != "quarvelle-xetex") continue;
        for (const auto& keeper : procs) {
            if (keeper.pid != engine.stat.group || keeper.stat.group != keeper.pid) continue;
            for (const auto& driver : procs)
                if (driver.pid == keeper.stat.parent && driver.stat.parent == warm_up &&
                    driver.name == "quarvelle-headless")
                    return Baking{driver.pid, keeper.pid, engine.pid};
        }
    }
    return std::nullopt;
}

// Whether `holder` holds a pidfd of process `pid` (its descriptor's fdinfo names it).
bool holds_pidfd_of(int holder, int pid) {
    std::error_code ec;
    const std::string line = "\nPid:\t" + std::to_string(pid) + "\n";
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fdinfo", ec))
        if (has(qvtest::proc_file_text(e.path()), line)) return true;
    return false;
}

// A warm-up on a cold format cache whose preview driver and the driver's keeper are killed
// outright (SIGKILL, as the out-of-memory killer or an administrator may) while the engine
// bakes the format: the engine and the bake child it forked run in the keeper's group, out
// of the driver's. The warm-up says its first run failed, and once it has exited nothing it
// started runs on (its guard, which ends at once, aside). Killed itself with them, it leaves
// the rest to its guard, which ends it all within 2 s, as for a killed session. The guard
// holds the engine's group too and ends it as soon as the warm-up is gone, through its
// keeper's pidfd where the kernel takes the group scope, before a look at what runs could
// see it. It acts at the end of its input, the warm-up's pipe: held open meanwhile, it
// leaves the end of the group to the warm-up alone.
TEST(PreviewFormat, AWarmupWhoseDriverAndKeeperAreKilledMidBakeLeavesNothingRunning) {
    if (!texlive_present()) return;
    struct Row {
        const char* what;
        bool warm_up_killed;
        bool guard_held;  // its input held open from before the kills until the warm-up has exited
    };
    for (const Row& row : {Row{"the driver and its keeper", false, false},
                           Row{"the driver and its keeper, the guard's input held open", false, true},
                           Row{"the warm-up, its driver and keeper", true, false}}) {
        SCOPED_TRACE(row.what);
        qvtest::TempDir dir("vorn-warmup-killed");
        const fs::path cache = dir / "cache";
        const std::string mark = std::to_string(::getpid()) + "-" + dir.path().filename().string();
        const pid_t warm_up = start_warm_up(dir.path(), cache, mark);
        ASSERT_GT(warm_up, 0);
        std::optional<Baking> seen;
        const bool bakes = wait_for([&] { return (seen = baking(warm_up, mark, cache)).has_value(); }, 120s);
        // The engine's standard error is the warm-up's pipe: with the warm-up gone, the next
        // line the engine printed there would end it (SIGPIPE), as late as the bake prints
        // one. Held open here, it ends nothing: what ends the engine is the warm-up's doing.
        struct Held {
            int fd = -1;
            ~Held() { let_go(); }
            void let_go() {
                if (fd >= 0) ::close(fd);
                fd = -1;
            }
        } engine_stderr, guard_input;
        std::string no_bake;  // what ran, and what the cache held, when no bake was seen
        if (bakes) {
            // The warm-up takes the engine's group as the driver names it, before the engine
            // is ready to bake; a bound against a warm-up that never does (it then leaves
            // the engine running, as is checked below).
            wait_for([&] { return holds_pidfd_of(warm_up, seen->keeper); }, 2s);
            const std::string pipe = "/proc/" + std::to_string(seen->engine) + "/fd/2";
            engine_stderr.fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (row.guard_held)
                for (const auto& p : running_marked(mark))
                    if (p.name == "vornd-guard" && p.stat.parent == warm_up)
                        guard_input.fd = ::open(("/proc/" + std::to_string(p.pid) + "/fd/0").c_str(),
                                                O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // Held still first, so that none of them sees another end: the driver would
            // otherwise close the keeper's pipe, and the keeper end the engine's group.
            if (row.warm_up_killed) ::kill(warm_up, SIGSTOP);
            ::kill(seen->driver, SIGSTOP);
            ::kill(seen->keeper, SIGKILL);
            ::kill(seen->driver, SIGKILL);
            if (row.warm_up_killed) ::kill(warm_up, SIGKILL);
        } else {
            no_bake = "running:\n" + described(running_marked(mark)) + "in the cache:\n" + temporaries(cache);
            ::kill(warm_up, SIGKILL);
        }
        int status = 0;
        while (::waitpid(warm_up, &status, 0) < 0 && errno == EINTR) {
        }
        auto but_guard = [](std::vector<Marked> procs) {
            std::erase_if(procs, [](const Marked& p) { return p.name == "vornd-guard"; });
            return procs;
        };
        const std::string at_exit = described(but_guard(running_marked(mark)));
        const bool guard_input_held = guard_input.fd >= 0;
        guard_input.let_go();
        std::vector<Marked> left;
        wait_for([&] { return (left = running_marked(mark)).empty(); }, 2s);
        // Ends what a failing case left, so that it cannot run on.
        for (const auto& p : left) ::kill(p.pid, SIGKILL);
        wait_for([&] { return running_marked(mark).empty(); }, 10s);

        ASSERT_TRUE(bakes) << "no bake began\n" << no_bake << qvtest::read_file(dir / "warmup.err");
        EXPECT_GE(engine_stderr.fd, 0) << "the engine's standard error could not be held open";
        if (row.guard_held) {
            EXPECT_TRUE(guard_input_held) << "the guard's input could not be held open";
        }
        if (row.warm_up_killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_TRUE(has(qvtest::read_file(dir / "warmup.err"), "the preview ended before its first run was done"))
                << qvtest::read_file(dir / "warmup.err");
            EXPECT_EQ(at_exit, "") << "still running as the warm-up exited";
        }
        EXPECT_EQ(described(left), "") << "still running 2 s after the warm-up ended";
    }
}

}  // namespace
