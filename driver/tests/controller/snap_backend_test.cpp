// Snapshot backends on their own: the death rule, releasing fork snapshots,
// and the layers backend over a framed socket whose far end is this test.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_tex.h"
#include "platform.h"
#include "qvcommon/channel_wire.h"
#include "qvtest/support.h"

namespace {

constexpr uint64_t S = 1'000'000'000ull;

TEST(SnapBackend, DyingOnlyAtTheThirdDeathWithinSixtySeconds) {
    struct Case {
        std::vector<uint64_t> deaths;
        uint64_t now;
        bool dying;
    } cases[] = {
        {{0, 10, 59}, 59, true},  {{0, 10, 59}, 60, true},   {{0, 10, 59}, 61, false},
        {{0, 10, 61}, 61, false}, {{10, 59}, 59, false},     {{0, 1, 2, 70, 75, 80}, 80, true},
        {{0, 1, 2, 70, 75}, 80, false},
    };
    for (const Case& c : cases) {
        snap_backend* b = snap_backend_new(nullptr);
        for (uint64_t t : c.deaths) snap_backend_note_death(b, t * S);
        EXPECT_EQ(snap_backend_dying_at(b, c.now * S), c.dying) << c.now << " after " << c.deaths.size();
        EXPECT_LE(b->death_count, 3);
        snap_backend_free(b);
    }
}

engine_process record(int fd, int32_t pid, int32_t spawn) {
    engine_process p{};
    p.fd = fd;
    p.pid = pid;
    p.pidfd = -1;
    p.spawn = spawn;
    return p;
}

TEST(SnapBackend, ReleasingAForkSnapshotTwiceDoesNothingTheSecondTime) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    snap_backend* b = snap_backend_new(nullptr);
    engine_process p = record(sv[0], -1, 1);
    EXPECT_TRUE(snap_backend_alive(b, &p));
    snap_backend_release(b, &p);
    EXPECT_EQ(p.fd, -1);
    EXPECT_FALSE(snap_backend_alive(b, &p));
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0) << "the driver's end is closed";
    snap_backend_release(b, &p);
    EXPECT_EQ(p.fd, -1);
    EXPECT_FALSE(snap_backend_resume(b, &p));
    close(sv[1]);
    snap_backend_free(b);
}

// Freeing the backend (destroying the engine) leaves no engine process running:
// a released process that has not ended yet, even one deaf to SIGTERM, is killed
// and waited for before it returns.
TEST(SnapBackend, FreeingEndsEveryReleasedProcessBeforeItReturns) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    snap_backend* b = snap_backend_new(nullptr);
    engine_process p = record(sv[0], child, 1);
    p.pidfd = qvl_pidfd_open(child);
    ASSERT_GE(p.pidfd, 0);
    snap_backend_release(b, &p);
    EXPECT_EQ(p.pidfd, -1);
    EXPECT_EQ(b->ending_count, 1) << "it ignores SIGTERM: still running";
    snap_backend_free(b);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(info.si_pid, child) << "ended by the time the backend was freed";
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
    close(sv[1]);
}

// A layers backend whose engine process is a sleeping stand-in and whose
// socket's far end is `peer`.
struct Layers {
    channel* ch = channel_new();
    snap_backend* b = snap_backend_new(ch);
    int peer = -1;
    Layers() {
        qvl_process_init(0, nullptr);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        peer = sv[1];
        std::string sleep_path = "/bin/sleep";
        char* argv[] = {sleep_path.data(), const_cast<char*>("30"), nullptr};
        int unused = -1, failure = 0;
        qvl_proc* proc = qvl_spawn_with_channel(argv, "QUARVELLE_FD", &unused, &failure);
        if (proc) qvl_chan_close(unused);
        ch->layers = true;
        b->ops = &snap_backend_layers_ops;
        b->engine = proc;
        b->engine_fd = sv[0];
        b->spawn_count = 1;
        b->run_active = 1;
    }
    ~Layers() {
        snap_backend_free(b);
        channel_free(ch);
        close(peer);
        for (int i = 0; i < 200 && qvl_dropped_count() > 0; i++) {
            qvl_collect_dropped();
            usleep(10000);
        }
    }
    size_t pending() {
        char buf[256];
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
};

TEST(SnapBackend, LayersRegisterResumeAndRelease) {
    Layers l;
    ASSERT_NE(l.b->engine, nullptr);
    engine_process frozen = record(l.b->engine_fd, -1, 1);
    engine_process running{};
    channel_query chld{};
    chld.tag = qvwire::TAG_CHLD;
    chld.pid = 5;
    chld.fid = l.b->engine_fd;
    snap_backend_registered(l.b, &chld, &frozen, &running);
    EXPECT_EQ(frozen.pid, 5);
    EXPECT_EQ(running.pid, -1);
    EXPECT_EQ(running.fd, frozen.fd);
    EXPECT_EQ(l.b->live_count, 1);
    EXPECT_EQ(l.pending(), 0u) << "registering answers nothing";
    EXPECT_TRUE(snap_backend_alive(l.b, &running));

    EXPECT_FALSE(snap_backend_resume(l.b, &running)) << "the running record is no layer";
    EXPECT_EQ(l.pending(), 0u);

    // The running record goes; the frozen layer is restored and runs.
    snap_backend_release(l.b, &running);
    EXPECT_EQ(running.fd, -1);
    EXPECT_NE(l.b->engine, nullptr) << "a live layer keeps the engine";
    EXPECT_TRUE(snap_backend_resume(l.b, &frozen));
    EXPECT_GT(l.pending(), 0u) << "the restore was sent";
    EXPECT_EQ(frozen.pid, -1);
    EXPECT_EQ(l.b->live_count, 0);

    // Releasing the last run ends the engine; it was alive: no death.
    snap_backend_release(l.b, &frozen);
    EXPECT_EQ(l.b->engine, nullptr);
    EXPECT_EQ(l.b->engine_fd, -1);
    EXPECT_EQ(l.b->death_count, 0);
}

TEST(SnapBackend, LayersDropFrozenLayersAndCountADeadEngine) {
    Layers l;
    ASSERT_NE(l.b->engine, nullptr);
    engine_process frozen = record(l.b->engine_fd, -1, 1);
    engine_process running{};
    channel_query chld{};
    chld.pid = 7;
    snap_backend_registered(l.b, &chld, &frozen, &running);
    snap_backend_release(l.b, &frozen);
    EXPECT_GT(l.pending(), 0u) << "the layer was dropped by message";
    EXPECT_EQ(l.b->live_count, 0);
    // A record of an earlier launch is only forgotten.
    engine_process stale = record(l.b->engine_fd, 3, 0);
    snap_backend_release(l.b, &stale);
    EXPECT_EQ(stale.fd, -1);
    EXPECT_EQ(l.pending(), 0u);
    // The engine dies; letting its last run go counts the death.
    kill(qvl_proc_pid(l.b->engine), SIGKILL);
    for (int i = 0; i < 500 && qvl_proc_alive(l.b->engine); i++) usleep(2000);
    EXPECT_FALSE(snap_backend_alive(l.b, &running));
    snap_backend_release(l.b, &running);
    EXPECT_EQ(l.b->death_count, 1);
    EXPECT_EQ(l.b->engine, nullptr);
}

// An engine started before its controller (the driver's start-up) is greeted at once
// and taken over by the first launch with the same command line; with another command
// line it is ended and the engine started anew; a backend freed before any launch
// ends it. The far end is the fake engine, whose first request opens its log.
struct EarlyLaunch {
    std::string fake = qvtest::program("fake-xetex").string();
    channel* ch = channel_new();
    snap_backend* b = snap_backend_new(ch);
    EarlyLaunch() { qvl_process_init(0, nullptr); }
    ~EarlyLaunch() {
        snap_backend_free(b);
        channel_free(ch);
        for (int i = 0; i < 3000 && qvl_dropped_count() > 0; i++) {
            qvl_collect_dropped();
            usleep(10000);
        }
    }
    std::vector<char*> argv(const char* document) {
        return {fake.data(), const_cast<char*>("-texlive"), const_cast<char*>("-quarvelle"),
                const_cast<char*>(document), nullptr};
    }
    // Starts the engine early for `document` and hands it to the backend: its pid, -1
    // when it did not start.
    int32_t launch_early(const char* document) {
        std::vector<char*> args = argv(document);
        snap_early_launch* early = snap_early_launch_start(args.data());
        if (!early) return -1;
        int32_t pid = snap_early_launch_pid(early);
        snap_backend_take_early(b, early);
        return pid;
    }
    // The path of the first request of the launched engine (its log).
    std::string first_open(const engine_process& p) {
        channel_query q{};
        if (!channel_has_pending_query(ch, p.fd, 30000) || !channel_read_query(ch, p.fd, &q)) return "(nothing)";
        return q.tag == qvwire::TAG_OPWR && q.path ? q.path : "(not an OPWR)";
    }
};

// Whether the process has ended (a zombie counts); it is not reaped.
bool ended(int32_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Taken over only by a launch with the same command line; with another one the early
// process is ended first and the engine started anew.
TEST(SnapBackend, EarlyLaunchIsTakenOverOnlyByTheSameCommandLine) {
    struct Case {
        const char* early;
        const char* launch;
        const char* log;
        bool taken;
    } cases[] = {{"doc.tex", "doc.tex", "doc.log", true}, {"old.tex", "new.tex", "new.log", false}};
    for (const Case& c : cases) {
        EarlyLaunch t;
        int32_t early_pid = t.launch_early(c.early);
        ASSERT_GT(early_pid, 0);
        std::vector<char*> argv = t.argv(c.launch);
        engine_process p = record(-1, -1, 0);
        ASSERT_EQ(snap_backend_spawn(t.b, argv.data(), &p), SNAP_SPAWN_OK);
        EXPECT_EQ(p.pid == early_pid, c.taken) << c.launch;
        if (!c.taken) {
            EXPECT_TRUE(ended(early_pid)) << "ended before the new engine started";
        }
        EXPECT_EQ(snap_backend_engine_pid(t.b), p.pid);
        EXPECT_EQ(p.spawn, 1);
        EXPECT_GE(p.pidfd, 0);
        // A taken-over engine's handshake used the greeting sent at its start.
        EXPECT_EQ(t.first_open(p), c.log);
        snap_backend_release(t.b, &p);
    }
}

TEST(SnapBackend, EarlyLaunchNeverTakenOverEndsWithTheBackend) {
    EarlyLaunch t;
    int32_t pid = t.launch_early("doc.tex");
    ASSERT_GT(pid, 0);
    snap_backend_free(t.b);
    t.b = snap_backend_new(t.ch);
    EXPECT_TRUE(ended(pid)) << "ended by the time the backend was freed";
    // One that could not start is no launch: the first launch then starts the engine.
    std::string missing = "/nonexistent/quarvelle-xetex";
    char* bad[] = {missing.data(), const_cast<char*>("-texlive"), const_cast<char*>("-quarvelle"),
                   const_cast<char*>("doc.tex"), nullptr};
    EXPECT_EQ(snap_early_launch_start(bad), nullptr);
    snap_early_launch_drop(nullptr);
}

}  // namespace
