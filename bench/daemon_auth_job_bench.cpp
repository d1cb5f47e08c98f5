// Wall time of one cold authoritative job (xelatex, bibtex, xelatex, xelatex, xdvipdfmx on
// an article with citations) against a shell script running the same programs with the
// same arguments and environment, interleaved in the same run. Prints min/median/max of
// both and the ratio of the medians. Target: ratio <= 1.03.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "auth_script.h"
#include "config.h"
#include "jobentry.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using vornd::auth::AuthConfig;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its own copy of the samples because sorting reorders them. The list must not be empty,
// since front(), back() and the middle element are read without a check; the ten samples of a full
// run give index 5, the sixth smallest.
void summary(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-8s min %.3fs median %.3fs max %.3fs\n", name, v.front(), v[v.size() / 2], v.back());
}

// Each iteration runs both sides once, so the library's own time covers the pair and the clean-up
// between them. The figures to compare are those taken inside the two lambdas, printed at the end
// and kept in the ratio counter.
void BM_AuthJobAgainstScript(benchmark::State& state) {
    for (const char* p : {"xelatex", "bibtex", "xdvipdfmx"})
        if (!qvtest::find_on_path(p)) {
            state.SkipWithError((std::string(p) + " (TeX Live) is not installed: no reference").c_str());
            return;
        }
    qvtest::TempDir dir("auth-job-bench");
    const fs::path mirror = dir.path() / "mirror";
    fs::create_directories(mirror);
    qvtest::write_file(mirror / "refs.bib", qvbench::kAuthRefs);
    qvtest::write_file(mirror / "main.tex", qvbench::kAuthMain);
    const fs::path build = mirror / ".vornd" / "build.tmp";
    auto cfg = AuthConfig::new_with_engine(mirror, build, dir.path() / "convtmp", "main.tex",
                                           vornd::auth::EngineKind::Xelatex);
    if (!cfg) {
        state.SkipWithError(cfg.error().message().c_str());
        return;
    }
    const fs::path out = dir.path() / "script-out";
    // The script takes its source date from the job's configuration, and its default arguments
    // give three engine passes with bibtex after the first.
    qvtest::write_file(dir.path() / "run.sh", qvbench::auth_script(mirror, out, cfg->epoch));

    std::vector<double> ours, script;
    vornd::auth::Progress progress = [](const std::string&) {};
    auto run_ours = [&]() {
        // Removing the build folder keeps every run a cold job; it happens before the clock
        // starts.
        fs::remove_all(build);
        auto t0 = std::chrono::steady_clock::now();
        auto r = vornd::auth::run_job(*cfg, vornd::auth::KillSwitch(), progress, std::nullopt);
        ours.push_back(seconds_since(t0));
        // Five entries match the script's programs: three xelatex passes, one bibtex and one
        // xdvipdfmx. Another count would mean the two sides did different work.
        return r && r->ok && r->pass_log.size() == 5;
    };
    auto run_script = [&]() {
        fs::remove_all(out);
        // The script changes into this folder but does not make it, and under set -e a failed cd
        // would end the run.
        fs::create_directories(out);
        auto t0 = std::chrono::steady_clock::now();
        auto s = qvtest::run({"/bin/sh", (dir.path() / "run.sh").string()});
        script.push_back(seconds_since(t0));
        return s.ok();
    };
    bool script_first = false;
    for (auto _ : state) {
        // Alternate which goes first, so neither always finds the caches the other warmed.
        const bool ok = script_first ? (run_script() && run_ours()) : (run_ours() && run_script());
        script_first = !script_first;
        // A failed first side keeps the second from running, leaving the lists uneven, so the
        // benchmark stops here before any summary.
        if (!ok) {
            state.SkipWithError("a run failed, or the job ran another sequence of programs");
            return;
        }
    }
    summary("job", ours);
    summary("script", script);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ratio = median(ours) / median(script);
    std::printf("ratio (median job / median script) %.3f\n", ratio);
    state.counters["ratio"] = ratio;
}
// The count is fixed and even: over ten iterations each side goes first five times.
BENCHMARK(BM_AuthJobAgainstScript)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
