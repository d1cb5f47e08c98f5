// The authoritative road as a host sees it, through the built `vornd serve --no-fast`:
//
// 1. compile (wait "auth") to its done, on an article with a citation, in a fresh session
//    each run (a cold job), against a shell script running the same programs with the
//    same arguments, folders and environment (xelatex, bibtex, xelatex, xelatex,
//    xdvipdfmx), interleaved. Every reply must be ok with three passes and bibtex among
//    its tools. The daemon keeps its default quiet interval (the debounce every compile
//    waits before its job starts), so two figures are printed against the script: the
//    served one (compile sent -> done, the interval included) and the job's own (its
//    auth_start event -> done), which shows what the daemon adds to the tools it runs.
//    Target: ratio <= 1.03.
// 2. SyncTeX queries on a 50-page document: synctex_forward line -> done, and
//    synctex_inverse line -> done, against TeX Live's `synctex` program asked the same
//    question directly. The daemon runs each query on a thread of its own because this
//    time, when the loop had to wait for it, went beyond the 100 ms the loop may stall;
//    the longest is printed against that bound.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "auth_script.h"
#include "bench_support.h"
#include "daemon_serve.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// hello, open and the staged files; fails the benchmark on any refusal.
void open_session(qvbench::Daemon& d, const std::vector<std::pair<std::string, std::string>>& files) {
    d.send(json{{"op", "hello"}, {"op_id", "h"}, {"protocol", 2}});
    d.until_done("h");
    d.send(json{{"op", "open"}, {"op_id", "o"}, {"project_id", "p"}, {"root", "main.tex"}});
    if (d.until_done("o").back().value("auth_scheduler", false) != true) qvbench::fail("open: no authoritative road");
    json stage = {{"op", "stage"}, {"op_id", "s"}, {"files", json::array()}};
    for (const auto& [path, text] : files) stage["files"].push_back({{"path", path}, {"text", text}});
    d.send(stage);
    if (d.until_done("s").back().value("ok", false) != true) qvbench::fail("stage refused");
}

json compile_auth(qvbench::Daemon& d, const std::string& id) {
    d.send(json{{"op", "compile"}, {"op_id", id}, {"edit_id", "e-" + id}, {"wait", "auth"}});
    json reply = d.until_done(id).back();
    if (reply.value("ok", false) != true) qvbench::fail("compile wait auth failed: " + reply.dump());
    return reply;
}

// A compile wait auth timed as the host sees it: the seconds from sending it to its
// auth_start event and to its done.
struct TimedAuth {
    json reply;
    double to_start = 0, to_done = 0;
};

TimedAuth timed_compile_auth(qvbench::Daemon& d, const std::string& id) {
    TimedAuth t;
    const auto t0 = std::chrono::steady_clock::now();
    d.send(json{{"op", "compile"}, {"op_id", id}, {"edit_id", "e-" + id}, {"wait", "auth"}});
    bool started = false;
    for (;;) {
        json e = json::parse(d.next_line(), nullptr, false);
        if (!e.is_object()) continue;
        const std::string ev = e.value("ev", "");
        if (ev == "auth_start" && e.value("covered_edit_id", "") == "e-" + id) {
            t.to_start = since(t0);
            started = true;
        } else if (ev == "done" && e.value("op_id", "") == id) {
            t.to_done = since(t0);
            t.reply = std::move(e);
            break;
        }
    }
    if (t.reply.value("ok", false) != true) qvbench::fail("compile wait auth failed: " + t.reply.dump());
    if (!started) qvbench::fail("no auth_start before the done of compile " + id);
    return t;
}

void compile_against_script() {
    qvtest::TempDir dir("serve-auth-bench");
    const fs::path mirror = dir.path() / "mirror", out = dir.path() / "out";
    fs::create_directories(mirror);
    qvtest::write_file(mirror / "refs.bib", qvbench::kAuthRefs);
    qvtest::write_file(mirror / "main.tex", qvbench::kAuthMain);
    qvtest::write_file(dir.path() / "run.sh", qvbench::auth_script(mirror, out, qvbench::kDaemonEpoch));

    std::vector<double> served, job, quiet, script, ours_cpu, script_cpu;
    auto run_ours = [&] {
        const double cpu0 = qvbench::children_cpu_seconds();
        {
            qvbench::Daemon d({"--no-fast"});
            open_session(d, {{"main.tex", qvbench::kAuthMain}, {"refs.bib", qvbench::kAuthRefs}});
            TimedAuth t = timed_compile_auth(d, "c");
            served.push_back(t.to_done);
            job.push_back(t.to_done - t.to_start);
            quiet.push_back(t.to_start);
            if (t.reply.value("passes", 0) != 3 || t.reply.value("n_pages", 0) != 1)
                qvbench::fail("the job ran another sequence of passes: " + t.reply.dump());
        }
        // The daemon and every program it waited for, its start and open included.
        ours_cpu.push_back(qvbench::children_cpu_seconds() - cpu0);
    };
    auto run_script = [&] {
        fs::remove_all(out);
        fs::create_directories(out);
        const double cpu0 = qvbench::children_cpu_seconds();
        script.push_back(qvbench::timed_run({"/bin/sh", (dir.path() / "run.sh").string()}, dir.path()));
        script_cpu.push_back(qvbench::children_cpu_seconds() - cpu0);
    };
    const int runs = qvtest::test_size(8, 20);
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first, so neither always finds the caches the other warmed.
        if (i % 2) {
            run_script();
            run_ours();
        } else {
            run_ours();
            run_script();
        }
    }
    qvbench::report("compile wait auth -> done, served (the quiet interval included) vs the same TeX Live runs by a script",
                    "vornd", served, "script", script);
    std::printf("  of which compile -> auth_start (the scheduler's quiet interval): median %.2f ms\n",
                qvbench::spread(quiet).median * 1e3);
    qvbench::report("the job alone: auth_start -> done vs the same script (target: ratio <= 1.03)", "vornd", job,
                    "script", script);
    qvbench::report("the same, CPU time of the whole session (less disturbed by a busy machine)", "vornd", ours_cpu,
                    "script", script_cpu);
}

std::string fifty_pages() {
    std::string tex = "\\documentclass{article}\n\\begin{document}\n";
    for (int i = 1; i <= 50; ++i)
        tex += "\\section{Part " + std::to_string(i) + "}\nText of page " + std::to_string(i) +
               " with \\emph{emphasis} and $x^2$.\n\\newpage\n";
    return tex + "\\end{document}\n";
}

void synctex_queries() {
    auto cli = qvtest::find_on_path("synctex");
    if (!cli) qvbench::fail("synctex (TeX Live) is not installed: no reference");
    qvbench::Daemon d({"--no-fast", "--quiet-ms", "0"});
    open_session(d, {{"main.tex", fifty_pages()}});
    json done = compile_auth(d, "c");
    if (done.value("n_pages", 0) != 50) qvbench::fail("the fixture did not give 50 pages: " + done.dump());
    const fs::path synctex_file = done.value("synctex_path", "");
    const fs::path build = synctex_file.parent_path();
    // Page i's text is on line 3i + 1.
    std::vector<double> fwd, fwd_ref, inv, inv_ref;
    for (int round = 0; round < qvtest::test_size(30, 100); ++round) {
        const int page = 1 + (round * 17) % 50;
        const int line = 3 * page + 1;
        const std::string id = "f" + std::to_string(round);
        auto t0 = std::chrono::steady_clock::now();
        d.send(json{{"op", "synctex_forward"}, {"op_id", id}, {"path", "main.tex"}, {"line", line}});
        json r = d.until_done(id).back();
        fwd.push_back(since(t0));
        if (r.value("ok", false) != true || r["hits"].empty() || r["hits"][0]["page"] != page - 1)
            qvbench::fail("forward on line " + std::to_string(line) + ": " + r.dump());
        const json hit = r["hits"][0];

        const std::string iid = "i" + std::to_string(round);
        t0 = std::chrono::steady_clock::now();
        d.send(json{{"op", "synctex_inverse"},
                    {"op_id", iid},
                    {"page", hit["page"]},
                    {"x", hit["x"].get<double>() + 1},
                    {"y", hit["y"].get<double>() - 1}});
        json back = d.until_done(iid).back();
        inv.push_back(since(t0));
        if (back.value("line", 0) != line) qvbench::fail("inverse on page " + std::to_string(page) + ": " + back.dump());

        // The same questions to the program directly, on the job's own output.
        auto has = [](const std::string& what) {
            return [what](const qvtest::RunResult& rr) {
                return rr.out.find(what) == std::string::npos ? "no " + what + " in its answer" : std::string();
            };
        };
        fwd_ref.push_back(qvbench::timed_run({cli->string(), "view", "-i", std::to_string(line) + ":0:main.tex", "-o",
                                              (build / "main.pdf").string()},
                                             build, has("Page:" + std::to_string(page))));
        inv_ref.push_back(qvbench::timed_run(
            {cli->string(), "edit", "-o",
             std::to_string(page) + ":" + std::to_string(hit["x"].get<double>() + 1) + ":" +
                 std::to_string(hit["y"].get<double>() - 1) + ":" + (build / "main.pdf").string()},
            build, has("Line:" + std::to_string(line))));
    }
    qvbench::report("synctex_forward line -> done on 50 pages vs synctex view", "vornd", fwd, "synctex", fwd_ref);
    qvbench::report("synctex_inverse line -> done on 50 pages vs synctex edit", "vornd", inv, "synctex", inv_ref);
    const double worst = std::max(qvbench::spread(fwd).max, qvbench::spread(inv).max) * 1e3;
    std::printf("  longest query (what the event loop would stall inline): %.1f ms (%s 100 ms)\n", worst,
                worst <= 100 ? "within" : "BEYOND");
}

}  // namespace

// With an argument "compile" or "synctex", only that half runs.
int main(int argc, char** argv) {
    for (const char* p : {"xelatex", "bibtex", "xdvipdfmx"})
        if (!qvtest::find_on_path(p)) qvbench::fail(std::string(p) + " (TeX Live) is not installed: no reference");
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "compile") compile_against_script();
    if (only.empty() || only == "synctex") synctex_queries();
    return 0;
}
