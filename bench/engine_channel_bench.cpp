// Cost of the driver channel at the macro level. A document that reads a 20,000-line
// file and writes every line back out (\input, \immediate\write, \message) is run by
// qx-initex standalone, by qx-initex -quarvelle with this program playing the driver
// (snapshots off: no READ is answered with FORK), and by TeX Live's
// `xetex -ini -etex`, interleaved in each round. Printed: min/median/max of each and
// the ratios driver/standalone (target <= 1.1) and standalone/xetex.
// Then the cost of one fork snapshot: the driver answers FORK to a READ in the middle
// of the body; timed from the FORK answer to the CHLD announcement (flush, socket
// pair, fork, sendmsg) and to the child's first request on its new connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "channel.h"
#include "qvtest/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qvwire;
using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t) { return std::chrono::duration<double, std::milli>(clock_type::now() - t).count(); }

void make_document(const fs::path& dir) {
    std::string body;
    for (int i = 0; i < 20000; ++i) {
        body += "\\def\\x{line " + std::to_string(i) + " of the body, with some words to read}\\immediate\\write3{\\x}";
        body += i % 100 == 0 ? "\\message{\\x}\n" : "\n";
    }
    qvtest::write_file(dir / "body.tex", body);
    qvtest::write_file(dir / "doc.tex",
                       "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
                       "\\immediate\\openout3=out.txt\n\\input body\n\\immediate\\closeout3\n\\end\n");
}

double timed_run(const std::vector<std::string>& argv, const fs::path& dir) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(300);
    auto start = clock_type::now();
    qvtest::RunResult r = qvtest::run(argv, opt);
    if (r.timed_out || r.signal != 0 || r.exit_code != 0) return -1;
    return since(start);
}

// One process of the engine, started with its end of a socket pair as descriptor 3.
pid_t spawn_engine(const fs::path& dir, int* driver_fd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    std::string tool = qvtest::program("qx-initex").string();
    std::vector<std::string> args = {tool, "-quarvelle", "doc.tex"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = {"QUARVELLE_FD=3"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUARVELLE_FD=", 13) != 0) env_s.push_back(*e);
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ends[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(ends[1]);
    if (rc != 0) {
        close(ends[0]);
        return -1;
    }
    *driver_fd = ends[0];
    return pid;
}

struct Snapshot {
    double announced_ms = -1;  // FORK answer -> CHLD
    double child_ms = -1;      // FORK answer -> the child's first request
};

// Serves one connection to its end (FINI or HALT answered); the files come from dir.
// With fork_after > 0, the fork_after-th READ of body.tex is answered with FORK; the
// child is served to its end, then the snapshot. False when the run went wrong.
// What the driver holds for one process: names of open ids and the files' bytes. A
// snapshot's child starts from a copy of its parent's.
struct Held {
    std::map<int32_t, std::string> names;
    std::map<std::string, std::string> content;
};

bool serve(int fd, const fs::path& dir, bool handshake, int fork_after, Snapshot* snap, Held held) {
    channel* ch = channel_new();
    if (handshake && !channel_handshake(ch, fd)) return false;
    auto& names = held.names;
    auto& content = held.content;
    int body_reads = 0;
    bool ok = false;
    channel_query q;
    auto answer = [&](uint32_t tag, int32_t value) {
        channel_answer a{};
        a.tag = tag;
        a.value = value;
        channel_write_answer(ch, fd, &a);
    };
    while (channel_read_query(ch, fd, &q)) {
        switch (q.tag) {
        case TAG_OPRD:
        case TAG_OPCF: {
            fs::path p = dir / q.path;
            if (q.path[0] == '\0' || q.path[0] == '/' || !fs::is_regular_file(p)) {
                answer(TAG_PASS, 0);
                break;
            }
            names[q.fid] = q.path;
            if (!content.count(q.path)) content[q.path] = qvtest::read_file(p);
            int32_t n = static_cast<int32_t>(std::strlen(q.path));
            std::memcpy(channel_get_buffer(ch, n), q.path, static_cast<size_t>(n));
            answer(TAG_OPEN, n);
            break;
        }
        case TAG_OPWR: {
            names[q.fid] = q.path;
            content[q.path].clear();
            int32_t n = static_cast<int32_t>(std::strlen(q.path));
            std::memcpy(channel_get_buffer(ch, n), q.path, static_cast<size_t>(n));
            answer(TAG_OPEN, n);
            break;
        }
        case TAG_READ: {
            const std::string& bytes = content[names[q.fid]];
            if (fork_after > 0 && names[q.fid] == "body.tex" && ++body_reads == fork_after) {
                auto t0 = clock_type::now();
                answer(TAG_FORK, 0);
                channel_flush(ch, fd);
                channel_query chld;
                if (!channel_read_query(ch, fd, &chld) || chld.tag != TAG_CHLD) return false;
                snap->announced_ms = since(t0);
                answer(TAG_DONE, 0);
                channel_flush(ch, fd);
                channel* child = channel_new();
                if (!channel_has_pending_query(child, chld.fid, 60000)) return false;
                snap->child_ms = since(t0);
                channel_free(child);
                bool child_ok = serve(chld.fid, dir, false, 0, nullptr, held);
                close(chld.fid);
                if (!child_ok) return false;
                break;
            }
            size_t pos = std::min(bytes.size(), static_cast<size_t>(q.pos));
            size_t n = std::min(bytes.size() - pos, static_cast<size_t>(q.size));
            std::memcpy(channel_get_buffer(ch, static_cast<int32_t>(n)), bytes.data() + pos, n);
            answer(TAG_READ, static_cast<int32_t>(n));
            break;
        }
        case TAG_SEEN:
            break;
        case TAG_APND:
            if (q.fid >= 0) content[names[q.fid]].append(reinterpret_cast<const char*>(q.data), q.length);
            answer(TAG_DONE, 0);
            break;
        case TAG_SIZE:
        case TAG_FSIZ:
            answer(TAG_SIZE, static_cast<int32_t>(content[names[q.fid]].size()));
            break;
        case TAG_MTIM:
            answer(TAG_MTIM, 0);
            break;
        case TAG_PDFN:
            answer(TAG_SIZE, 0);
            break;
        case TAG_GPIC:
        case TAG_MPIC:
            answer(TAG_PASS, 0);
            break;
        case TAG_FINI:
        case TAG_HALT:
            ok = q.tag == TAG_FINI;
            answer(TAG_DONE, 0);
            break;
        default:
            answer(TAG_DONE, 0);
            break;
        }
        channel_flush(ch, fd);
    }
    channel_free(ch);
    return ok;
}

// A driver run; its time in ms, or -1 when it failed.
double driver_run(const fs::path& dir, int fork_after, Snapshot* snap) {
    auto start = clock_type::now();
    int fd = -1;
    pid_t pid = spawn_engine(dir, &fd);
    if (pid < 0) return -1;
    bool ok = serve(fd, dir, true, fork_after, snap, Held{});
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return since(start);
}

struct Stats {
    double min, median, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void print(const char* what, const std::vector<double>& v) {
    Stats s = stats(v);
    std::printf("  %-28s min %8.1f  median %8.1f  max %8.1f ms\n", what, s.min, s.median, s.max);
}

void BM_ChannelAgainstStandaloneAndXetex(benchmark::State& state) {
    if (!qvtest::find_on_path("xetex")) {
        state.SkipWithError("xetex (TeX Live) is not installed: no reference to compare with");
        return;
    }
    qvtest::TempDir dir("qx-channel-bench");
    make_document(dir.path());
    const std::string tool = qvtest::program("qx-initex").string();
    std::vector<double> standalone, driver, xetex;
    for (auto _ : state) {
        double a = timed_run({tool, "doc.tex"}, dir.path());
        double b = driver_run(dir.path(), 0, nullptr);
        double c = timed_run({"xetex", "-ini", "-etex", "doc.tex"}, dir.path());
        if (a < 0 || b < 0 || c < 0) {
            state.SkipWithError("a run failed");
            return;
        }
        standalone.push_back(a);
        driver.push_back(b);
        xetex.push_back(c);
    }
    std::printf("\n20,000-line \\input with \\write of every line:\n");
    print("qx-initex standalone", standalone);
    print("qx-initex through the driver", driver);
    print("xetex -ini -etex", xetex);
    std::printf("  ratio driver/standalone (median): %.3f   standalone/xetex: %.3f\n",
                stats(driver).median / stats(standalone).median, stats(standalone).median / stats(xetex).median);
    state.counters["driver_over_standalone"] = stats(driver).median / stats(standalone).median;
    state.counters["standalone_over_xetex"] = stats(standalone).median / stats(xetex).median;
}
BENCHMARK(BM_ChannelAgainstStandaloneAndXetex)->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_OneForkSnapshot(benchmark::State& state) {
    qvtest::TempDir dir("qx-fork-bench");
    make_document(dir.path());
    std::vector<double> announced, child;
    for (auto _ : state) {
        Snapshot snap;
        // READs of body.tex are 1,024 bytes each: the 600th is about two thirds in.
        if (driver_run(dir.path(), 600, &snap) < 0) {
            state.SkipWithError("a run with a snapshot failed");
            return;
        }
        announced.push_back(snap.announced_ms);
        child.push_back(snap.child_ms);
    }
    std::printf("\nOne fork snapshot (INITEX tables; no LaTeX format can be loaded yet):\n");
    print("FORK answer -> CHLD", announced);
    print("FORK answer -> child's request", child);
    state.counters["chld_ms"] = stats(announced).median;
    state.counters["child_ms"] = stats(child).median;
}
BENCHMARK(BM_OneForkSnapshot)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
