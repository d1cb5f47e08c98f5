// The authoritative build's bound on what its tools write, through the whole system on a
// volume of its own: the state folder is a 4 GB tmpfs (in a mount namespace of this
// program's thread, so it needs root and 4 GB of memory), the preview is off and the pass
// timeout 300 s, the bound its default. For each document that writes without end (one
// file written in a loop, a loop that prints, a loop over file names), after a good build:
// the time from the compile (wait "auth") to its answer, what the volume's use rose by at
// its peak meanwhile, and what it is left risen by after the answer. Targets: answered
// limit:file_size within 120 s, at most 2.5 GB written, at most 50 MB left, and the last
// good PDF unchanged. The figures are measured against those targets, not against a
// reference program: no other program bounds what a document writes.
//
// Usage: e2e_write_bound_volume_bench [row ...]  (rows from 1, all by default)
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_support.h"
#include "e2e_project.h"

namespace {

using namespace e2e;

std::uint64_t used_bytes(const fs::path& dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_blocks - s.f_bfree) * s.f_frsize;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<EndlessWriter> rows = endless_writers();
    bool met = true;
    for (const EndlessWriter& row : rows) {
        const std::string number = std::to_string(&row - rows.data() + 1);
        if (argc > 1 && std::find(argv + 1, argv + argc, number) == argv + argc) continue;
        VolumeProject p;
        if (auto refused = p.set_up("write-bound-volume", "4g", {{"VORN_PASS_TIMEOUT_SECS", "300"}}); !refused.empty())
            qvbench::fail("no 4 GB volume: " + refused);
        const fs::path state = p->state_dir();
        if (!p->open().value("ok", false) ||
            !p->stage({{"main.tex", writer_frame("The good one.")}}).value("ok", false))
            qvbench::fail("open or stage refused");
        const json good = p->compile("auth");
        if (!good.value("ok", false)) qvbench::fail("the good build failed: " + good.dump());
        const fs::path pdf = good.value("pdf_path", "");
        const std::string good_pdf = qvtest::read_file(pdf);
        if (!p->stage({{"main.tex", row.document}}).value("ok", false)) qvbench::fail("stage refused");

        const std::uint64_t before = used_bytes(state);
        std::atomic<std::uint64_t> peak{before};
        std::atomic<bool> done{false};
        // Started from this thread, so it sees the volume too.
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak.load(), used_bytes(state));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const json auth = p->compile("auth", std::chrono::seconds(400));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
        sampler.join();
        const std::uint64_t after = used_bytes(state);
        const std::string code = auth.value("error", json::object()).value("code", "ok");
        const double written = static_cast<double>(peak.load() - before) / 1e9;
        const double left = static_cast<double>(after > before ? after - before : 0) / 1e6;
        const bool kept = qvtest::read_file(pdf) == good_pdf;
        std::printf(
            "%s\n  answered %s after %.1f s; the volume's use rose by %.2f GB at its peak, %.1f MB left "
            "after the answer; the last good PDF %s\n",
            row.name.c_str(), code.c_str(), s, written, left, kept ? "unchanged" : "CHANGED");
        if (auth.contains("errors") && !auth["errors"].empty())
            std::printf("  %s\n", auth["errors"][0].value("message", "").c_str());
        std::fflush(stdout);
        met = met && code == "limit:file_size" && s <= 120 && written <= 2.5 && left <= 50 && kept;

        if (p.close() != 0) qvbench::fail("the daemon did not end well");
    }
    std::printf("targets %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
