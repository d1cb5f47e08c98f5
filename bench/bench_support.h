// What every benchmark here shares: a run of a program that must succeed, and the
// report of our program against the reference it stands against.
//
// A benchmark runs both sides in the same process, interleaved, on the same input; every
// run must succeed (exit 0, no signal, no timeout) and produce the expected output, else
// the benchmark says which run failed and exits with status 1, so a broken program can
// never show up as a fast one. It prints min / median / max of both sides and the ratio
// of the medians.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "qvtest/support.h"

namespace qvbench {

// Ends the benchmark as a failure.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "BENCHMARK FAILED: %s\n", what.c_str());
    std::exit(1);
}

// Runs argv in dir and returns its wall time in seconds; a run that fails (or whose
// output `check` refuses, with a reason) fails the benchmark.
inline double timed_run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                        const std::function<std::string(const qvtest::RunResult&)>& check = {}) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(300);
    auto start = std::chrono::steady_clock::now();
    qvtest::RunResult r = qvtest::run(argv, opt);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    if (r.timed_out) fail(line + ": timed out");
    if (r.signal != 0) fail(line + ": killed by signal " + std::to_string(r.signal));
    if (r.exit_code != 0) fail(line + ": exit status " + std::to_string(r.exit_code) + "\n" + r.err.substr(0, 2000));
    if (check) {
        std::string why = check(r);
        if (!why.empty()) fail(line + ": " + why);
    }
    return seconds;
}

// CPU seconds (user and system) used so far by this process's waited-for children:
// the difference around a run is that run's CPU time, which on a shared machine
// varies much less than its wall time.
inline double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// One line per comparison: both sides' min / median / max (in ms) and the median ratio.
inline void report(const std::string& what, const std::string& ours_name, const std::vector<double>& ours,
                   const std::string& ref_name, const std::vector<double>& ref) {
    Spread a = spread(ours), b = spread(ref);
    std::printf("%s (%zu runs each)\n", what.c_str(), ours.size());
    std::printf("  %-12s min %9.2f  median %9.2f  max %9.2f ms\n", ours_name.c_str(), a.min * 1e3, a.median * 1e3,
                a.max * 1e3);
    std::printf("  %-12s min %9.2f  median %9.2f  max %9.2f ms\n", ref_name.c_str(), b.min * 1e3, b.median * 1e3,
                b.max * 1e3);
    std::printf("  ratio (median %s / median %s): %.3f\n", ours_name.c_str(), ref_name.c_str(),
                b.median > 0 ? a.median / b.median : 0.0);
    std::fflush(stdout);
}

// text as a string of the driver's s-expression commands (`open` and the like).
inline std::string sexp_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The check of an INITEX run's transcript: `dir`/`job`.log was written, reached the end
// of the document ("No pages of output.") and, when `no_errors`, reports no error; the
// log is removed for the next run.
inline std::function<std::string(const qvtest::RunResult&)> initex_log_check(const std::filesystem::path& dir,
                                                                             const std::string& job,
                                                                             bool no_errors = true) {
    return [dir, job, no_errors](const qvtest::RunResult&) -> std::string {
        const std::filesystem::path log = dir / (job + ".log");
        if (!std::filesystem::exists(log)) return "no " + job + ".log written";
        const std::string text = qvtest::read_file(log);
        if (text.find("No pages of output.") == std::string::npos) return job + ".log does not end the run";
        if (no_errors && text.find("\n! ") != std::string::npos) return job + ".log reports an error";
        std::filesystem::remove(log);
        return "";
    };
}

}  // namespace qvbench
