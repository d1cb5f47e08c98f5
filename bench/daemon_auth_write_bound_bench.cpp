// The bound on what a job's tools write, on long real documents (long_documents.h):
//
// - what the build folder and the converters' temporary root take at their peak while the
//   job compiles a 300-page thesis and a figure-heavy book (a cold job, then one after an
//   edit), as the bound counts it (held_of) and as growth from the job's start: the bound
//   must leave ten times the larger;
// - what the bound costs: the thesis's cold job with the bound and without it,
//   interleaved, min / median / max of both and the ratio, in wall time and in the CPU
//   time of the thread that runs the job (where the watch runs: its looks and walks;
//   steady on a busy machine, where the wall time is not). Target: ratio <= 1.01. And
//   what one look and one walk of the thesis's build folder take;
// - a walk (held_of) of folders nested 100, 1,000 and 3,000 deep, a file at the bottom, as
//   a LuaTeX document makes them with lfs.mkdir and lfs.chdir, against `du -s` of the
//   same folders (GNU du walks through open folders too), interleaved: a walk costs the
//   same for each folder whatever its depth, so the time grows with the count alone.
//
// Usage: daemon_auth_write_bound_bench [runs]  (runs of each side, 5 by default)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config.h"
#include "fd.h"
#include "jobentry.h"
#include "long_documents.h"
#include "qvtest/support.h"
#include "writebound.h"

namespace {

namespace fs = std::filesystem;
using vornd::auth::AuthConfig;

double thread_cpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The mean time of `fn` over `n` calls, in microseconds.
template <class Fn>
double mean_us(int n, Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) fn();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

// One project: its mirror, build folder and converters' root.
struct Mirror {
    qvtest::TempDir dir;
    fs::path mirror = dir.path() / "mirror";
    fs::path build = mirror / ".vornd" / "build.tmp";
    fs::path tmp_root = dir.path() / "convtmp";
    AuthConfig cfg;

    explicit Mirror(const char* name) : dir(name) {
        fs::create_directories(mirror);
        fs::create_directories(tmp_root);
    }
    void configure() {
        auto c = AuthConfig::new_with_engine(mirror, build, tmp_root, "main.tex", vornd::auth::EngineKind::Xelatex);
        if (!c) qvbench::fail(c.error().message());
        cfg = std::move(c).value();
    }
    // One job; fails the benchmark unless it made its PDF. Its wall time, and in `cpu`
    // the CPU time of this thread meanwhile.
    double job(double* cpu = nullptr) const {
        vornd::auth::Progress progress = [](const std::string&) {};
        const double cpu0 = thread_cpu();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (cpu) *cpu = thread_cpu() - cpu0;
        if (!r) qvbench::fail(r.error().report());
        if (!r->ok) qvbench::fail("the job failed: " + (r->reason ? r->reason->code() : std::string("?")));
        return s;
    }
    std::uint64_t pages() const {
        const auto r = qvtest::run({"pdfinfo", (build / "main.pdf").string()});
        const auto at = r.out.find("Pages:");
        return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 6));
    }
};

// What the two folders take at their peak while `fn` runs, walked every 2 ms.
struct Peak {
    std::uint64_t start = 0, peak = 0;
};
template <class Fn>
Peak peak_while(const Mirror& m, Fn&& fn) {
    auto held = [&] { return vornd::auth::held_of(m.build).room + vornd::auth::held_of(m.tmp_root).room; };
    Peak p;
    p.start = p.peak = held();
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            p.peak = std::max(p.peak, held());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    fn();
    done = true;
    sampler.join();
    p.peak = std::max(p.peak, held());
    return p;
}

double mb(std::uint64_t b) { return static_cast<double>(b) / 1e6; }

void peaks(const char* what, Mirror& m, const fs::path& edited) {
    m.configure();
    const Peak cold = peak_while(m, [&] { m.job(); });
    qvtest::write_file(edited, qvtest::read_file(edited) + "\n% an edit\n");
    const Peak warm = peak_while(m, [&] { m.job(); });
    std::printf("%s: %llu pages, %.1f MB of PDF\n", what, static_cast<unsigned long long>(m.pages()),
                mb(fs::file_size(m.build / "main.pdf")));
    for (const auto& [name, p] : {std::pair{"cold job", cold}, std::pair{"after an edit", warm}})
        std::printf("  %-14s held at start %8.1f MB, at peak %8.1f MB, growth at peak %8.1f MB\n", name, mb(p.start),
                    mb(p.peak), mb(p.peak - p.start));
    std::fflush(stdout);
}

// Folders `depth` deep below `dir`, each named "d", made through the one above (a path
// from `dir` would be longer than the system takes), and a file at the bottom.
void nest(const fs::path& dir, int depth) {
    vornd::UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth && at; ++i) {
        if (::mkdirat(at.get(), "d", 0777) != 0) qvbench::fail("cannot make the nested folders");
        at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    vornd::UniqueFd file(at ? ::openat(at.get(), "main.dat", O_WRONLY | O_CREAT | O_CLOEXEC, 0666) : -1);
    if (!file || ::write(file.get(), "x", 1) != 1) qvbench::fail("cannot write at the bottom of the nested folders");
}

void nested_walks(int runs) {
    for (const int depth : {100, 1000, 3000}) {
        qvtest::TempDir dir("write-bound-nested");
        nest(dir.path(), depth);
        const std::uint64_t counted = vornd::auth::held_of(dir.path()).room;
        if (counted < static_cast<std::uint64_t>(depth + 1) * (16 << 10))
            qvbench::fail("the walk missed folders " + std::to_string(depth) + " deep");
        std::vector<double> ours, du;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            (void)vornd::auth::held_of(dir.path()).room;
            ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            du.push_back(qvbench::timed_run({"du", "-s", dir.path().string()}, dir.path()));
        }
        qvbench::report("a walk of folders " + std::to_string(depth) + " deep", "held_of", ours, "du -s", du);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* p : {"xelatex", "xdvipdfmx", "biber", "makeindex", "gs", "pdfinfo"})
        if (!qvtest::find_on_path(p)) qvbench::fail(std::string(p) + " is not installed");
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    nested_walks(std::max(runs, 11));

    Mirror thesis("write-bound-thesis");
    qvbench::write_thesis(thesis.mirror);
    peaks("thesis", thesis, thesis.mirror / "chapter3.tex");
    Mirror book("write-bound-book");
    qvbench::write_figure_book(book.mirror);
    peaks("figure book", book, book.mirror / "main.tex");

    // The cost: cold jobs of the thesis, with the bound and without, alternating which
    // goes first so that neither always finds the caches the other warmed.
    std::vector<double> with, without, with_cpu, without_cpu;
    thesis.configure();
    for (int i = 0; i < runs; ++i) {
        for (int side = 0; side < 2; ++side) {
            const bool bounded = (side == 0) == (i % 2 == 0);
            thesis.cfg.write_bound = bounded ? vornd::auth::kWriteBound : 0;
            fs::remove_all(thesis.build);
            double cpu = 0;
            (bounded ? with : without).push_back(thesis.job(&cpu));
            (bounded ? with_cpu : without_cpu).push_back(cpu);
        }
    }
    qvbench::report("cold job of the thesis, wall time", "bounded", with, "unbounded", without);
    qvbench::report("cold job of the thesis, CPU time of the job's thread", "bounded", with_cpu, "unbounded",
                    without_cpu);

    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(thesis.build); it != fs::recursive_directory_iterator(); ++it)
        ++entries;
    struct statvfs vfs {};
    std::printf(
        "a look (statvfs of a folder's volume) %.2f us; a walk of the thesis's build folder (%zu entries) "
        "%.1f us\n",
        mean_us(10000, [&] { statvfs(thesis.build.c_str(), &vfs); }), entries,
        mean_us(200, [&] { (void)vornd::auth::held_of(thesis.build).room; }));
    return 0;
}
