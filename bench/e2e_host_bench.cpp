// What a user feels, measured through the whole system (vornd serve, quarvelle-headless,
// quarvelle-xetex) on a generated 100-page LaTeX document, against a full xelatex run
// of the same text in the same run, interleaved:
//   - keystroke to the changed page: from sending the stage of a one-word edit (then
//     compile wait fast) to the page event (kind raster) of the edited page, for edits
//     on the first, the middle and the last page; median and p95. Target: median at
//     most 0.05x the xelatex run, and flat in the page position.
//   - open to the first page: from sending open (then stage, compile wait fast) on a
//     fresh state folder to the first page's raster event, the engine's format already
//     baked (warmed). Target: at most 1.0x the xelatex run.
//   - open to the settled preview: from the same open to the daemon's baseline_refreshed
//     of the first authoritative build (its .aux family published and the preview's
//     generation after the rescan done), with the rescan's own part (its rescan_ms), over
//     the same xelatex run (no target: it shows what the .aux refresh costs).
//   - compile wait auth to its done after an edit, against a shell script running the
//     same TeX Live tools the job ran (its number of xelatex passes, bibtex when it ran
//     it, then xdvipdfmx) with the job's arguments, folders and environment. Two figures:
//     the served one (compile sent -> done, the scheduler's quiet interval included) and
//     the job's own (its auth_start event -> done), which is what the daemon adds to the
//     tools. Target: at most 1.03x.
// Every edit must be answered by its page's event and every xelatex run must succeed
// and write its PDF, else the benchmark fails. After each edit the benchmark waits for
// the authoritative build it scheduled, so no run shares the machine with one. QV_BENCH_RUNS sets the edits per page
// position (default 9) and the open runs (a third of it, at least 3).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth_script.h"
#include "bench_support.h"
#include "e2e_project.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// A full xelatex run (PDF written) of text in its own folder.
double xelatex_run(const fs::path& dir, const std::string& text) {
    qvtest::write_file(dir / "main.tex", text);
    fs::remove(dir / "main.pdf");
    return qvbench::timed_run({"xelatex", "-interaction=nonstopmode", "-halt-on-error", "main.tex"}, dir,
                              [&](const qvtest::RunResult&) -> std::string {
                                  return fs::exists(dir / "main.pdf") ? "" : "no main.pdf written";
                              });
}

// Waits until the authoritative build the edit scheduled has ended and the daemon has
// taken its results in, so that neither side's next run shares the machine with it.
void quiesce(Project& p, const std::string& edit_id) {
    auto ended = p.host().until(
        [&](const json& e) {
            const std::string ev = e.value("ev", "");
            return (ev == "auth_done" || ev == "auth_failed") && e.value("covered_edit_id", "") == edit_id;
        },
        std::chrono::seconds(300));
    if (!ended) qvbench::fail("the authoritative build of edit " + edit_id + " did not end");
    if (ended->ev.value("ev", "") == "auth_failed")
        qvbench::fail("the authoritative build failed: " + ended->ev.dump());
    const std::string auth_id = ended->ev.value("auth_id", "");
    p.host().until(
        [&](const json& e) { return e.value("ev", "") == "baseline_refreshed" && e.value("auth_id", "") == auth_id; },
        std::chrono::seconds(60));
}

struct Position {
    const char* name;
    std::string marker;
    int page;  // from 0
};

}  // namespace

int main() {
    for (const char* p : {"xelatex"})
        if (!qvtest::find_on_path(p)) qvbench::fail(std::string(p) + " (TeX Live) is not installed: no reference");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = std::max(3, runs_env ? std::atoi(runs_env) : 9);
    const int open_runs = std::max(3, runs / 3);
    const int pages = 100;
    std::string text = qvtest::sectioned_document(pages);
    qvtest::TempDir ref("e2e-bench-xelatex");

    // One session, settled once; the keystroke runs then edit it page by page.
    Project p("bench-keys");
    if (!p.open().value("ok", false) || !p.stage({{"main.tex", text}}).value("ok", false))
        qvbench::fail("open or stage refused");
    p.view(0, 2);
    const json first = p.first_compile(std::chrono::seconds(600));
    if (first.value("fast_status", "") != "ok") qvbench::fail("the first compile did not typeset: " + first.dump());
    if (!p.settle().value("ok", false)) qvbench::fail("the authoritative build failed");

    std::vector<double> xelatex;
    const std::vector<Position> positions = {
        {"first page", "Mark1 ", 0}, {"middle page", "Mark50 ", 49}, {"last page", "Final ", 99}};
    std::vector<std::vector<double>> keys(positions.size());
    for (size_t at = 0; at < positions.size(); ++at) {
        const Position& pos = positions[at];
        p.view(std::max(0, pos.page - 1), std::min(pages - 1, pos.page + 1));
        for (int run = 0; run < runs; ++run) {
            // A new word after the marker each time (never a text the session has seen:
            // the preview may know a text it has typeset before).
            const std::string word = std::string("typed") + char('a' + run % 26) + char('a' + run / 26 % 26) + " ";
            text = replaced(text, pos.marker, pos.marker + word);
            const std::string id = "k" + std::to_string(at) + "-" + std::to_string(run);
            const json stage = {
                {"op", "stage"}, {"op_id", "s" + id}, {"files", json::array({{{"path", "main.tex"}, {"text", text}}})}};
            const auto sent = p.host().send(stage);
            p.host().send({{"op", "compile"}, {"op_id", id}, {"edit_id", id}, {"wait", "fast"}});
            auto page = p.host().until(
                [&](const json& e) {
                    return e.value("ev", "") == "page" && e.value("op_id", "") == id &&
                           e.value("page", -1) == pos.page && e.value("kind", "") == "raster";
                },
                std::chrono::seconds(120));
            if (!page) qvbench::fail(std::string("no page event for an edit on the ") + pos.name);
            keys[at].push_back(seconds(page->at - sent));
            auto done =
                p.host().until([&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; },
                               std::chrono::seconds(120));
            if (!done || done->ev.value("fast_status", "") != "ok")
                qvbench::fail("the edit's compile did not end well: " + (done ? done->ev.dump() : "no done"));
            quiesce(p, id);
            xelatex.push_back(xelatex_run(ref.path(), text));
        }
    }

    // Compile wait auth to its done, against a script running the same TeX Live tools
    // the job ran, the same way, on the same text: the sources in a mirror folder, the
    // outputs in a build folder kept from run to run as the job keeps its own.
    const fs::path auth_mirror = ref.path() / "auth-mirror", auth_out = ref.path() / "auth-out";
    fs::create_directories(auth_mirror);
    fs::create_directories(auth_out);
    std::vector<double> auths, auth_starts, auth_jobs, scripts;
    for (int run = 0; run < open_runs; ++run) {
        text = replaced(text, "Mark50 ", "Mark50 built" + std::string(1, char('a' + run)) + " ");
        const std::string id = "a" + std::to_string(run);
        if (!p.stage({{"main.tex", text}}).value("ok", false)) qvbench::fail("stage refused");
        const auto sent = p.host().send({{"op", "compile"}, {"op_id", id}, {"edit_id", id}, {"wait", "auth"}});
        auto started = p.host().until(
            [&](const json& e) { return e.value("ev", "") == "auth_start" && e.value("covered_edit_id", "") == id; },
            std::chrono::seconds(120));
        auto finished = p.host().until(
            [&](const json& e) { return e.value("ev", "") == "auth_done" && e.value("covered_edit_id", "") == id; },
            std::chrono::seconds(300));
        auto done =
            p.host().until([&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; },
                           std::chrono::seconds(300));
        if (!started || !finished || !done || !done->ev.value("ok", false))
            qvbench::fail("the authoritative compile failed: " + (done ? done->ev.dump() : "no done"));
        auths.push_back(seconds(done->at - sent));
        auth_starts.push_back(seconds(started->at - sent));
        auth_jobs.push_back(seconds(done->at - started->at));
        const std::string auth_id = done->ev.value("auth_id", "");
        p.host().until(
            [&](const json& e) {
                return e.value("ev", "") == "baseline_refreshed" && e.value("auth_id", "") == auth_id;
            },
            std::chrono::seconds(60));
        qvtest::write_file(auth_mirror / "main.tex", text);
        fs::remove(auth_out / "main.pdf");
        const bool bibtex = finished->ev.value("bib_tool", "") == "bibtex";
        const std::string script = qvbench::auth_script(auth_mirror, auth_out, qvbench::kDaemonEpoch,
                                                        done->ev.value("passes", 1), bibtex);
        scripts.push_back(qvbench::timed_run({"sh", "-c", script}, ref.path(), [&](const qvtest::RunResult&) {
            return fs::exists(auth_out / "main.pdf") ? std::string() : std::string("no main.pdf written");
        }));
    }
    p.close();

    // Open to the first page event, on fresh state folders.
    std::vector<double> opens, open_ref, settles, rescans;
    for (int run = 0; run < open_runs; ++run) {
        Project o("bench-open");
        const auto sent =
            o.host().send({{"op", "open"}, {"op_id", "o"}, {"project_id", "bench"}, {"root", "main.tex"}});
        o.host().send(
            {{"op", "stage"}, {"op_id", "s"}, {"files", json::array({{{"path", "main.tex"}, {"text", text}}})}});
        o.host().send({{"op", "view"}, {"op_id", "v"}, {"first", 0}, {"last", 2}});
        o.host().send({{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e"}, {"wait", "fast"}});
        auto first = o.host().until(
            [](const json& e) {
                return e.value("ev", "") == "page" && e.value("page", -1) == 0 && e.value("kind", "") == "raster";
            },
            std::chrono::seconds(120));
        if (!first) qvbench::fail("no first page event after open\n" + o.host().stderr_text());
        opens.push_back(seconds(first->at - sent));
        auto settled = o.host().until([](const json& e) { return e.value("ev", "") == "baseline_refreshed"; },
                                      std::chrono::seconds(300));
        if (!settled || !settled->ev.value("aux_changed", false) || !settled->ev["rescan_ms"].is_number())
            qvbench::fail("no preview refreshed by the first authoritative build: " +
                          (settled ? settled->ev.dump() : "no baseline_refreshed"));
        settles.push_back(seconds(settled->at - sent));
        rescans.push_back(settled->ev["rescan_ms"].get<double>() / 1e3);
        o.close();
        open_ref.push_back(xelatex_run(ref.path(), text));
    }

    std::printf("A %d-page LaTeX document; the reference is a full xelatex run (PDF written).\n", pages);
    for (size_t at = 0; at < positions.size(); ++at) {
        qvbench::report(std::string("keystroke to the changed page, edit on the ") + positions[at].name, "vorn",
                        keys[at], "xelatex", xelatex);
        std::printf("  p95 %.2f ms; ratio (p95 vorn / median xelatex): %.3f (target: median ratio <= 0.05)\n",
                    percentile(keys[at], 0.95) * 1e3, percentile(keys[at], 0.95) / qvbench::spread(xelatex).median);
    }
    qvbench::report("open to the first page event (format warmed)", "vorn", opens, "xelatex", open_ref);
    std::printf("  (target: ratio <= 1.0)\n");
    qvbench::report("open to the settled preview (first authoritative build published, preview refreshed)", "vorn",
                    settles, "xelatex", open_ref);
    qvbench::report("  of which the preview's .aux refresh (rescan to its generation done)", "vorn", rescans, "xelatex",
                    open_ref);
    qvbench::report("compile wait auth to its done, an edit on the middle page (served: the quiet interval included)",
                    "vorn", auths, "script", scripts);
    std::printf("  of which from the compile to the build's start (the scheduler's quiet interval): median %.2f ms\n",
                qvbench::spread(auth_starts).median * 1e3);
    qvbench::report("the same job from its auth_start event to its done", "vorn", auth_jobs, "script", scripts);
    std::printf("  (target: ratio <= 1.03)\n");
    return 0;
}
