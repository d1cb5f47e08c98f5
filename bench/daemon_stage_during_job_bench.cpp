// What staging costs while an authoritative job runs, against the same staging with no job:
// `vornd serve` stages 2,000 new files in one stage op, in turns, once with no job and once
// while a job whose document loops without end runs (its note of the build folder written,
// so that staging records each file beside it), which a cancel then ends. The times are
// the stage op's, from its line sent to its done. Target: the median during a job within
// twice the median with no job plus 0.5 s. There is no TeX Live program that stages: the
// ratio printed is of the two medians.
// QV_BENCH_STAGE_FILES sets the files of a stage op (default 2000), QV_BENCH_ROUNDS the
// rounds (default 5).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "daemon_serve.h"

namespace {

using json = nlohmann::json;

std::size_t from_env(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? static_cast<std::size_t>(std::atoi(v)) : fallback;
}

void expect_ok(const std::vector<json>& events, const std::string& what) {
    if (!events.back().value("ok", false)) qvbench::fail(what + " failed: " + events.back().dump());
}

// A stage op of `files` new files (their names and texts of round `round`, `during` or
// not); its time from the line sent to its done, in seconds.
double timed_stage(qvbench::Daemon& d, std::size_t files, int round, bool during) {
    const std::string tag = std::to_string(round) + (during ? "j" : "n");
    json list = json::array();
    for (std::size_t i = 0; i < files; ++i)
        list.push_back({{"path", "staged/" + tag + "/f" + std::to_string(i) + ".tex"},
                        {"text", "File " + std::to_string(i) + " of round " + tag + ".\n"}});
    const std::string id = "s" + tag;
    const std::string line = json{{"op", "stage"}, {"op_id", id}, {"files", std::move(list)}}.dump();
    const auto start = std::chrono::steady_clock::now();
    d.send(line);
    const auto events = d.until_done(id);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expect_ok(events, "the stage op of round " + tag);
    return seconds;
}

}  // namespace

int main() {
    const std::size_t files = from_env("QV_BENCH_STAGE_FILES", 2000);
    const int rounds = static_cast<int>(from_env("QV_BENCH_ROUNDS", 5));
    qvbench::Daemon d({"--no-fast", "--quiet-ms", "0"});
    d.send(json{{"op", "open"}, {"op_id", "o"}, {"project_id", "p"}, {"root", "main.tex"}});
    expect_ok(d.until_done("o"), "open");
    d.send(json{{"op", "stage"},
                {"op_id", "m"},
                {"files",
                 {{{"path", "main.tex"},
                   {"text",
                    "\\documentclass{article}\n\\begin{document}\n\\loop\\iftrue\\repeat\n"
                    "\\end{document}\n"}}}}});
    expect_ok(d.until_done("m"), "the stage of main.tex");
    const std::filesystem::path note = d.state.path() / "p" / "mirror" / ".vornd" / "build.tmp.held";
    std::vector<double> none, during;
    for (int round = 0; round < rounds; ++round) {
        none.push_back(timed_stage(d, files, round, false));
        // A job, its note written: staging from now on records each file beside it.
        const std::string compile = "c" + std::to_string(round);
        d.send(json{{"op", "compile"}, {"op_id", compile}, {"edit_id", "e" + compile}, {"wait", "auth"}});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(note)) {
            if (std::chrono::steady_clock::now() > give_up) qvbench::fail("the job wrote no note in two minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        during.push_back(timed_stage(d, files, round, true));
        if (!std::filesystem::exists(note)) qvbench::fail("the job ended while the stage op ran: a figure of no job");
        const std::string cancel = "k" + std::to_string(round);
        d.send(json{{"op", "cancel"}, {"op_id", cancel}, {"scope", "auth"}});
        for (bool compiled = false, cancelled = false; !compiled || !cancelled;) {
            const json e = json::parse(d.next_line(), nullptr, false);
            if (!e.is_object() || e.value("ev", "") != "done") continue;
            compiled = compiled || e.value("op_id", "") == compile;
            cancelled = cancelled || e.value("op_id", "") == cancel;
        }
    }
    char what[160];
    std::snprintf(what, sizeof what, "a stage op of %zu files, during a job against with none", files);
    qvbench::report(what, "during a job", during, "no job", none);
    const double target = 2 * qvbench::spread(none).median + 0.5;
    std::printf("  target: median during a job within %.2f ms: %s\n", target * 1e3,
                qvbench::spread(during).median <= target ? "met" : "MISSED");
    return 0;
}
