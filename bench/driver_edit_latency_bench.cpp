// The preview driver over the real engine against TeX Live's `xelatex -no-pdf`, in the
// same run, on articles of 50 and 100 pages (one section per page, each with a marker
// word an edit changes):
//   - total typesetting: `quarvelle-headless -texlive` from launch to "(typeset-done 1 N ok)"
//     with its snapshot policy, and with progress snapshots off (QUARVELLE_SNAP_UNITS=off),
//     each over a full xelatex run; the standalone `quarvelle-xetex -texlive` run as well
//     (target: driver <= 1.25x xelatex; without snapshots <= 1.1x standalone);
//   - .aux refresh: the job's .aux starts as the daemon seeds it ("\relax"); after the
//     full run the host writes the one xelatex made and sends `rescan`, timed until the
//     driver's "(typeset-done 2 N ok)" (the last page typeset again), over the full
//     xelatex run: what the first authoritative build's publication costs the preview;
//   - edit to page: an edit of the marker on the first, the middle and the last page
//     sent as `open`, timed until "(page-dirty P G)" announces that page, then once more on
//     the same page (the next keystroke, which resumes the snapshot fenced before it), each
//     over the full xelatex run (target: <= 0.05x, flat in page position).
// Every run must succeed: xelatex and the standalone engine write the expected page
// count, the driver reports "(typeset-done G N ok)" after every edit. The format is baked
// into a cache of the benchmark's own before the timed runs. QV_BENCH_RUNS sets the number
// of runs (default 3), QV_BENCH_PAGES one document size (default both).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string document(int pages) {
    const char* words[] = {"alpha", "beta",  "gamma",   "delta", "epsilon", "river",   "stone",  "cloud",
                           "garden", "lantern", "window", "harbor", "meadow", "theta", "lambda", "omega"};
    std::mt19937 rng(7);
    std::string tex = "\\documentclass{article}\n\\begin{document}\n\\sloppy\n";
    for (int s = 1; s <= pages; ++s) {
        tex += "\\section{Part " + std::to_string(s) + "}\nMark" + std::to_string(s) + "x";
        for (int p = 0; p < 3; ++p) {
            for (int w = 0; w < 90; ++w) tex += std::string(" ") + words[rng() % 16];
            tex += ".\n\n";
        }
        tex += "\\newpage\n";
    }
    return tex + "\\end{document}\n";
}

// One driver session: commands written to its standard input, its messages read with
// the time each was first seen. Every wait consumes what it matched.
class Session {
public:
    Session(const fs::path& dir, const std::vector<std::string>& env_extra) : dir_(dir) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) qvbench::fail("pipe");
        std::vector<std::string> args = {qvtest::program("quarvelle-headless").string(), "-texlive", "doc.tex"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) env_s.push_back(*e);
        env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string err = (dir / "driver.err").string();
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        start_ = Clock::now();
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) qvbench::fail("spawn driver");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Session() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    void send(const std::string& text) {
        sent_ = Clock::now();
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) qvbench::fail("write to driver");
    }
    // Seconds from the last send (or the launch) until `text` appears past what earlier
    // waits matched; fails the benchmark after 300 s.
    double wait_for(const std::string& text) {
        const Clock::time_point from = sent_ ? *sent_ : start_;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
        for (;;) {
            size_t at = out_text_.find(text, consumed_);
            if (at != std::string::npos) {
                // The time the line holding it arrived.
                Clock::time_point when = arrival_.lower_bound(at + text.size())->second;
                consumed_ = at + text.size();
                return std::chrono::duration<double>(when - from).count();
            }
            if (Clock::now() > deadline) qvbench::fail("no \"" + text + "\" from the driver:\n" + tail());
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) qvbench::fail("the driver ended while waiting for \"" + text + "\":\n" + tail());
            out_text_.append(buf, static_cast<size_t>(n));
            arrival_[out_text_.size()] = Clock::now();
        }
    }
    void finish() {
        close(in_);
        in_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) qvbench::fail("the driver did not exit cleanly");
    }

private:
    std::string tail() const {
        return out_text_.substr(out_text_.size() > 2000 ? out_text_.size() - 2000 : 0) +
               qvtest::read_file(dir_ / "driver.err").substr(0, 2000);
    }
    fs::path dir_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    Clock::time_point start_;
    std::optional<Clock::time_point> sent_;
    std::string out_text_;
    size_t consumed_ = 0;
    std::map<size_t, Clock::time_point> arrival_;  // end offset of each read -> when it arrived
};

int pages_written(const fs::path& log_file) {
    std::string log = qvtest::read_file(log_file);
    size_t at = log.find(".xdv (");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 6);
}

struct DriverTimes {
    double full = 0;
    double aux_refresh = 0;
    std::vector<double> first_edit, next_edit;  // per edited page
};

// A full run, then (given an .aux to publish) an .aux refresh, then two edits on each
// page of `pages_edited`.
DriverTimes driver_session(const fs::path& dir, const std::string& tex, int pages, const std::vector<int>& edited,
                           const std::vector<std::string>& env, const std::string& published_aux = "") {
    qvtest::write_file(dir / "doc.tex", tex);
    qvtest::write_file(dir / "doc.aux", "\\relax \n");
    Session s(dir, env);
    DriverTimes t;
    const std::string done = "(typeset-done 1 " + std::to_string(pages) + " ok)";
    t.full = s.wait_for(done);
    std::string text = tex;
    int generation = 1;
    if (!published_aux.empty()) {
        qvtest::write_file(dir / "doc.aux", published_aux);
        s.send("(rescan)\n");
        t.aux_refresh =
            s.wait_for("(typeset-done " + std::to_string(++generation) + " " + std::to_string(pages) + " ok)");
    }
    for (int page : edited) {
        for (int round = 0; round < 2; ++round) {
            const std::string mark = "Mark" + std::to_string(page + 1);
            const size_t at = text.find(mark);
            if (at == std::string::npos) qvbench::fail("no " + mark + " in the document");
            text = text.substr(0, at) + mark + "y" + text.substr(at + mark.size());
            ++generation;
            const std::string g = std::to_string(generation);
            s.send("(open \"doc.tex\" " + qvbench::sexp_string(text) + ")\n");
            double dirty = s.wait_for("(page-dirty " + std::to_string(page) + " " + g + ")");
            s.wait_for("(typeset-done " + g + " " + std::to_string(pages) + " ok)");
            (round == 0 ? t.first_edit : t.next_edit).push_back(dirty);
        }
    }
    s.finish();
    return t;
}

void compare(const qvtest::TempDir& root, int pages, int runs) {
    const std::string tex = document(pages);
    const fs::path ref = root / ("xelatex" + std::to_string(pages)), alone = root / ("alone" + std::to_string(pages)),
                   drv = root / ("driver" + std::to_string(pages)), off = root / ("nosnap" + std::to_string(pages));
    for (const fs::path& d : {ref, alone, drv, off}) fs::create_directories(d);
    qvtest::write_file(ref / "doc.tex", tex);
    qvtest::write_file(alone / "doc.tex", tex);
    auto page_count = [&](const fs::path& folder) {
        return [folder, pages](const qvtest::RunResult&) {
            int got = pages_written(folder / "doc.log");
            return got == pages ? std::string() : "wrote " + std::to_string(got) + " pages, not " + std::to_string(pages);
        };
    };
    const std::vector<std::string> xelatex = {"xelatex", "-no-pdf", "-interaction=batchmode", "doc.tex"};
    const std::vector<std::string> standalone = {qvtest::program("quarvelle-xetex").string(), "-texlive", "doc.tex"};
    // Untimed: the format baked, the first run's auxiliary file written.
    qvbench::timed_run(xelatex, ref);
    qvtest::run(standalone, {.timeout = std::chrono::seconds(300), .cwd = alone});
    const std::vector<int> edited = {0, pages / 2, pages - 1};
    std::vector<double> t_ref, t_alone, t_driver, t_off, t_aux;
    const std::string published_aux = qvtest::read_file(ref / "doc.aux");
    if (published_aux.find("\\@writefile") == std::string::npos) qvbench::fail("xelatex wrote no doc.aux to publish");
    std::vector<std::vector<double>> first(edited.size()), next(edited.size());
    for (int i = 0; i < runs; ++i) {
        t_ref.push_back(qvbench::timed_run(xelatex, ref, page_count(ref)));
        t_alone.push_back(qvbench::timed_run(standalone, alone, page_count(alone)));
        DriverTimes d = driver_session(drv, tex, pages, edited, {}, published_aux);
        t_driver.push_back(d.full);
        t_aux.push_back(d.aux_refresh);
        for (size_t k = 0; k < edited.size(); ++k) {
            first[k].push_back(d.first_edit[k]);
            next[k].push_back(d.next_edit[k]);
        }
        t_off.push_back(driver_session(off, tex, pages, {}, {"QUARVELLE_SNAP_UNITS=off"}).full);
    }
    const std::string n = std::to_string(pages) + "-page article";
    qvbench::report(n + ": typesetting under the driver", "driver", t_driver, "xelatex", t_ref);
    qvbench::report(n + ": typesetting under the driver, no progress snapshots", "driver", t_off, "xelatex", t_ref);
    qvbench::report(n + ": the same against the standalone engine", "driver", t_off, "standalone", t_alone);
    qvbench::report(n + ": the standalone engine", "standalone", t_alone, "xelatex", t_ref);
    qvbench::report(n + ": .aux refresh (rescan) to the last page typeset", "refresh", t_aux, "xelatex", t_ref);
    for (size_t k = 0; k < edited.size(); ++k) {
        const std::string p = std::to_string(edited[k]);
        qvbench::report(n + ": first edit on page " + p + " to its page-dirty", "edit", first[k], "xelatex", t_ref);
        qvbench::report(n + ": next edit on page " + p + " to its page-dirty", "edit", next[k], "xelatex", t_ref);
    }
}

}  // namespace

int main() {
    if (!qvtest::find_on_path("xelatex")) qvbench::fail("xelatex (TeX Live) is not on PATH: no reference");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 3;
    const char* pages_env = std::getenv("QV_BENCH_PAGES");
    qvtest::TempDir dir("driver-edit-bench");
    fs::create_directories(dir / "cache");
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    std::vector<int> sizes = {50, 100};
    if (pages_env && std::atoi(pages_env) > 0) sizes = {std::atoi(pages_env)};
    for (int pages : sizes) compare(dir, pages, runs);
    return 0;
}
