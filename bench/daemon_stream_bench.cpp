// Page streaming against TeX Live's xelatex, on a 50-page article with references and
// biber, interleaved in the same run:
//   first page: from the authoritative job's start to the first published one-page PDF
//     (the stream job's delivery to the event loop) against xelatex's own time to finish
//     page 1 of the same document (its .xdv polled every millisecond). Target <= 1.3.
//   share: the same first-page time as a share of the whole job (xelatex, biber, xelatex,
//     ...; a fresh build folder each run, so the citations rerun biber). Target <= 25 %.
//   pass time: the whole job with the stream job following it against the job alone.
// Every run must succeed: the job ok with biber run, a page published, page 1 written.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config.h"
#include "jobentry.h"
#include "outcome.h"
#include "owndir.h"
#include "qvtest/support.h"
#include "spawn.h"
#include "stream.h"
#include "sys.h"
#include "xdv.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string document() {
    std::string tex =
        "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n\\addbibresource{refs.bib}\n"
        "\\begin{document}\n";
    for (int i = 1; i <= 50; ++i) {
        tex += "\\section{Part " + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}\n";
        tex += "Text of page " + std::to_string(i) + " after \\cite{k" + std::to_string(i % 5) + "}, with $x^" +
               std::to_string(i) + "+y$ and \\textbf{bold} words; see section~\\ref{s" + std::to_string(i % 50 + 1) +
               "}.\\par\\newpage\n";
    }
    return tex + "\\printbibliography\n\\end{document}\n";
}

std::string references() {
    std::string bib;
    for (int i = 0; i < 5; ++i)
        bib += "@book{k" + std::to_string(i) + ", author={Author " + std::to_string(i) + "}, title={Title " +
               std::to_string(i) + "}, year={19" + std::to_string(80 + i) + "}, publisher={P}}\n";
    return bib;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// xelatex's own time to finish page 1: its .xdv polled until the walker finds the page.
double xelatex_first_page(const fs::path& dir) {
    fs::remove(dir / "main.xdv");
    vornd::spawn::Command cmd(*qvtest::find_on_path("xelatex"));
    cmd.args({"-no-pdf", "-interaction=nonstopmode", "main.tex"})
        .current_dir(dir)
        .std_in(vornd::spawn::Stdio::null())
        .std_out(vornd::spawn::Stdio::null())
        .std_err(vornd::spawn::Stdio::null());
    const auto t0 = Clock::now();
    auto child = vornd::spawn::command(cmd);
    if (!child) qvbench::fail("xelatex did not start: " + child.error().chain_text());
    std::optional<double> page1;
    while (!page1) {
        if (auto bytes = vornd::sys::read_file(dir / "main.xdv")) {
            auto w = vornd::xdv::walk(vornd::xdv::as_bytes(*bytes));
            if (w && !w->pages.empty()) page1 = since(t0);
        }
        if (auto done = child->try_wait(); done && *done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto status = child->wait();
    if (!status || !status->success()) qvbench::fail("xelatex failed on the reference run");
    if (!page1) qvbench::fail("xelatex's .xdv never held page 1");
    return *page1;
}

struct JobRun {
    double total = 0;
    std::optional<double> first_page;
};

JobRun run_job(const vornd::auth::AuthConfig& cfg, const fs::path& root, bool stream) {
    fs::remove_all(cfg.build_dir);
    fs::remove_all(root / "stream");
    std::mutex mu;
    std::optional<double> first;
    const auto t0 = Clock::now();
    std::optional<vornd::stream::StreamJob> job;
    if (stream) {
        vornd::stream::AuthTailConfig c;
        c.converter = *cfg.xdvipdfmx;
        c.dir = cfg.build_dir;
        c.own = vornd::auth::own_dir(cfg.build_dir);
        fs::create_directories(c.own);
        c.pages_dir = root / "stream/pages";
        c.temp_root = cfg.convert_tmp_root;
        c.job_name = "main";
        c.shiplog = cfg.build_dir / "unused";
        c.texinputs = vornd::auth::texinputs_for(cfg.mirror, false, cfg.build_dir);
        c.grace = std::chrono::seconds(60);
        c.deadline = std::chrono::seconds(600);
        c.epoch = cfg.epoch;
        job.emplace(vornd::stream::spawn_xdv_walk_after(
            c, "a1", vornd::stream::new_shared_state(), {}, [&](vornd::stream::StreamEvent e) {
                std::lock_guard lk(mu);
                if (!first && std::holds_alternative<vornd::stream::StreamEvent::Page>(e.v)) first = since(t0);
                return true;
            }));
    }
    vornd::auth::Progress progress = [](const std::string&) {};
    auto r = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt);
    JobRun out;
    out.total = since(t0);
    if (job) std::move(*job).retire().wait(std::chrono::seconds(10));
    if (!r || !r->ok)
        qvbench::fail("the authoritative job failed" + (r ? std::string() : ": " + r.error().chain_text()));
    if (r->bib_tool != "biber") qvbench::fail("the job did not run biber");
    std::lock_guard lk(mu);
    out.first_page = first;
    if (stream && !first) qvbench::fail("no page was published while the job ran");
    return out;
}

}  // namespace

int main() {
    for (const char* p : {"xelatex", "biber", "xdvipdfmx"})
        if (!qvtest::find_on_path(p)) {
            std::printf("SKIPPED: %s (TeX Live) is not installed: no reference\n", p);
            return 0;
        }
    qvtest::TempDir dir("stream-bench");
    const fs::path mirror = dir.path() / "mirror", ref = dir.path() / "reference";
    for (const auto& d : {mirror, ref}) {
        fs::create_directories(d);
        qvtest::write_file(d / "main.tex", document());
        qvtest::write_file(d / "refs.bib", references());
    }
    auto cfg = vornd::auth::AuthConfig::new_with_engine(mirror, mirror / ".vornd/build.tmp", dir.path() / "convtmp",
                                                        "main.tex", vornd::auth::EngineKind::Xelatex);
    if (!cfg || !cfg->xdvipdfmx) qvbench::fail("no authoritative configuration");

    constexpr int kRuns = 5;
    std::vector<double> first, xelatex, share, on, off;
    for (int i = 0; i < kRuns; ++i) {
        // Alternate the order, so neither side always finds the caches the other warmed.
        JobRun streamed, plain;
        double page1 = 0;
        if (i % 2 == 0) {
            streamed = run_job(*cfg, dir.path(), true);
            page1 = xelatex_first_page(ref);
            plain = run_job(*cfg, dir.path(), false);
        } else {
            plain = run_job(*cfg, dir.path(), false);
            page1 = xelatex_first_page(ref);
            streamed = run_job(*cfg, dir.path(), true);
        }
        first.push_back(*streamed.first_page);
        xelatex.push_back(page1);
        share.push_back(*streamed.first_page / streamed.total);
        on.push_back(streamed.total);
        off.push_back(plain.total);
    }
    qvbench::report("first page: job start -> first stream page, against xelatex's page 1 (target <= 1.3)", "stream",
                    first, "xelatex", xelatex);
    const auto s = qvbench::spread(share);
    std::printf(
        "first page as a share of the whole job with biber (target <= 25 %%)\n"
        "  min %.1f %%  median %.1f %%  max %.1f %%\n",
        s.min * 100, s.median * 100, s.max * 100);
    qvbench::report("pass time: the whole job with streaming on, against off", "on", on, "off", off);
    return 0;
}
