// Host line -> event latency of `vornd serve` as a host runs it: one op line written to
// the daemon's standard input until its "done" line is read back from its standard
// output, through the input reader thread, the event loop and the event writer thread.
// Every reply is checked (a done for that op id, ok or refused as the op asks), and the
// daemon must end with status 0; anything else fails the benchmark. There is no TeX Live
// program to compare with: the figures are absolute. Target: p50 below 1 ms on an idle
// machine.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "daemon_serve.h"

namespace {

using qvbench::Daemon;

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
}

void run_op(benchmark::State& state, const std::string& name, const std::string& more, bool want_ok) {
    Daemon d;
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::string id = "b" + std::to_string(n++);
        auto t0 = std::chrono::steady_clock::now();
        d.send(R"({"op":")" + name + R"(","op_id":")" + id + "\"" + more + "}");
        std::string line = d.next_line();
        auto t1 = std::chrono::steady_clock::now();
        // Every reply must be the done of this op, with the outcome the op asks for.
        auto reply = nlohmann::json::parse(line, nullptr, false);
        if (reply.is_discarded() || reply.value("ev", "") != "done" || reply.value("op_id", "") != id ||
            reply.value("ok", !want_ok) != want_ok)
            qvbench::fail("unexpected reply to " + name + ": " + line);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    report(state, us);
}

// The smallest round trip: an op answered at once with a bare done.
void BM_LineToDone_ViewerJoined(benchmark::State& state) { run_op(state, "viewer_joined", "", true); }
// A rejected line: the strict reader's fault path.
void BM_LineToDone_Rejected(benchmark::State& state) { run_op(state, "hello", R"(,"protocol":"x")", false); }
// The status reply, the largest event built without a project.
void BM_LineToDone_Status(benchmark::State& state) { run_op(state, "status", "", true); }

}  // namespace

BENCHMARK(BM_LineToDone_ViewerJoined)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_LineToDone_Rejected)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_LineToDone_Status)->Iterations(5000)->UseRealTime();
