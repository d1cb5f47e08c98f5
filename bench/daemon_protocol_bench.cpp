// Host line -> event latency of the daemon's serve loop: one op line written to the
// daemon's input pipe until its "done" line is read back from the output pipe, through
// the input reader thread, the event loop and the event writer thread.
// Target: p50 below 1 ms on an idle machine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server.h"

namespace {

struct Daemon {
    int in_w = -1, out_r = -1;
    std::thread loop;
    std::string pending;

    Daemon() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        in_w = in[1];
        out_r = out[0];
        vornd::server::ServerConfig cfg;
        cfg.disable_fast = true;  // no probe: the loop alone is measured
        cfg.in_fd = in[0];
        cfg.out_fd = out[1];
        loop = std::thread([cfg, in_r = in[0], out_w = out[1]] {
            (void)vornd::server::run(cfg);
            ::close(out_w);
            (void)in_r;
        });
    }
    ~Daemon() {
        ::close(in_w);
        loop.join();
        ::close(out_r);
    }
    void send(const std::string& line) {
        std::string s = line + "\n";
        if (::write(in_w, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
    }
    std::string next_line() {
        for (;;) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string l = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return l;
            }
            char buf[4096];
            ssize_t n = ::read(out_r, buf, sizeof buf);
            if (n <= 0) std::abort();
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }
};

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
}

void run_op(benchmark::State& state, const std::string& name, const std::string& more) {
    Daemon d;
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::string id = "b" + std::to_string(n++);
        auto t0 = std::chrono::steady_clock::now();
        d.send(R"({"op":")" + name + R"(","op_id":")" + id + "\"" + more + "}");
        std::string line = d.next_line();
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(line);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report(state, us);
}

// The smallest round trip: an op answered at once with a bare done.
void BM_LineToDone_ViewerJoined(benchmark::State& state) { run_op(state, "viewer_joined", ""); }
// A rejected line: the strict reader's fault path.
void BM_LineToDone_Rejected(benchmark::State& state) { run_op(state, "hello", R"(,"protocol":"x")"); }
// The status reply, the largest event built without a project.
void BM_LineToDone_Status(benchmark::State& state) { run_op(state, "status", ""); }

}  // namespace

BENCHMARK(BM_LineToDone_ViewerJoined)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_LineToDone_Rejected)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_LineToDone_Status)->Iterations(5000)->UseRealTime();
