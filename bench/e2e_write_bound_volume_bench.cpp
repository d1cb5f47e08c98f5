// The authoritative build's bound on what its tools write, and the room a run stopped short
// of success gives back, through the whole system on a volume of its own: the state folder
// is a tmpfs (in a mount namespace of this program's thread, so it needs root, and memory
// for the volume's size), the preview is off, the engine xelatex. Each row builds a good
// document, then one that writes without end, and measures: the answer's code, the time
// from the compile (wait "auth") to its answer, the volume's free room before the job and
// after the answer (and how much less it is, in MiB), what the volume's use rose by at its
// peak meanwhile, whether what the document wrote is gone (a project file it wrote through
// the build folder's link: cut back to its staged size), whether the last good PDF is
// unchanged, and whether the fixed document's next build is ok.
//
// Rows and their targets:
//   1-3  a 4 GB volume, per-pass timeout 300 s, the bound its default (2 GiB): one file written in a
//        loop, a loop that prints, a loop over file names. limit:file_size within 120 s, at
//        most 2.5 GB written, at most 50 MB left.
//   4    a 64 MiB volume, per-pass timeout 30 s, the bound its default: one file written in a loop,
//        which fills the volume long before the bound. Answered within 15 s, the free room
//        back to within 4 MiB.
//   5    a 3 GB volume, per-pass timeout 30 s: the same loop, which the timeout ends before it writes
//        the bound. auth:timeout (limit:file_size on a machine that writes the bound first),
//        the free room back to within 50 MiB.
//   6-7  a 1 GB volume, the bound lowered to 100 MiB, per-pass timeout 120 s: an \openout of a
//        project file's name in a loop, a style that loops run by \write18{bibtex foo}.
//        limit:file_size within 60 s, at most 50 MB left.
//   8    a 5 GB volume, the bound lowered to 50 MiB, engine lualatex: a Lua loop that makes
//        folders 3,000 deep and writes without end at the bottom, 1 MiB a write.
//        limit:file_size, the volume's use risen by at most 150 MB at its peak, at most
//        4 MiB left.
// And in every row: what the document wrote is gone, the last good PDF is unchanged, and
// the fixed document builds. The figures are measured against those targets, not against
// a reference program: no other program bounds what a document writes. A row that misses
// a target prints the end of the daemon's standard error.
//
// Usage: e2e_write_bound_volume_bench [row ...]  (rows from 1, all by default)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "e2e_project.h"

namespace {

using namespace e2e;

constexpr double kMiB = 1 << 20;

struct Row {
    std::string name;
    std::string size;  // the volume's, as tmpfs takes it
    std::map<std::string, std::string> env;
    std::string document;
    std::map<std::string, std::string> files;  // project files staged with it
    // What the document writes, below the mirror: it must be gone (or cut back to its
    // staged size, for a project file); "" when it writes its logs alone, which stay, cut.
    std::string written;
    // Targets; 0 where there is none.
    std::set<std::string> codes;
    double seconds = 0, room_mib = 0, peak_gb = 0;
    std::string engine = "xelatex";
};

std::vector<Row> rows() {
    const auto w = endless_writers();
    const auto past = past_build_writers();
    const auto project = past_build_files();
    const std::map<std::string, std::string> cap300 = {{"VORN_PASS_TIMEOUT_SECS", "300"}},
                                             cap30 = {{"VORN_PASS_TIMEOUT_SECS", "30"}},
                                             low = {{"VORN_PASS_TIMEOUT_SECS", "120"},
                                                    {"VORN_AUTH_WRITE_BOUND", "104857600"}};
    const std::string dat = ".vornd/build.tmp/main.dat", dat1 = ".vornd/build.tmp/main-1.dat";
    const std::set<std::string> bound = {"limit:file_size"}, cap_or_bound = {"auth:timeout", "limit:file_size"};
    const double mb50 = 50e6 / kMiB;
    Row deep{"5 GB, bound 50 MiB: a Lua loop writing at the bottom of folders 3,000 deep",
             "5g",
             {{"VORN_AUTH_WRITE_BOUND", std::to_string(50 << 20)}},
             writer_frame("\\directlua{for i=1,3000 do lfs.mkdir(\"d\") lfs.chdir(\"d\") end "
                          "local f=io.open(\"main.dat\",\"w\") local s=string.rep(\"x\",1048576) "
                          "while true do f:write(s) end}")};
    deep.codes = bound;
    deep.room_mib = 4;
    deep.peak_gb = 0.15;
    deep.engine = "lualatex";
    return {
        {"4 GB: " + w[0].name, "4g", cap300, w[0].document, {}, dat, bound, 120, mb50, 2.5},
        {"4 GB: " + w[1].name, "4g", cap300, w[1].document, {}, "", bound, 120, mb50, 2.5},
        {"4 GB: " + w[2].name, "4g", cap300, w[2].document, {}, dat1, bound, 120, mb50, 2.5},
        {"64 MiB, cap 30 s: " + w[0].name, "64m", cap30, w[0].document, {}, dat, {}, 15, 4, 0},
        {"3 GB, cap 30 s: " + w[0].name, "3g", cap30, w[0].document, {}, dat, cap_or_bound, 0, 50, 0},
        {"1 GB, bound 100 MiB: " + past[0].name, "1g", low, past[0].document, project, "data.csv", bound, 60, mb50, 0},
        {"1 GB, bound 100 MiB: " + past[1].name, "1g", low, past[1].document, project, "foo.bbl", bound, 60, mb50, 0},
        deep,
    };
}

// What is left of the file a document wrote: "gone", or for a project file of `staged`
// bytes "cut back" to them; else what is left, and `gone` is made false.
std::string left_of(const fs::path& file, std::optional<std::size_t> staged, bool* gone) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec && !staged) return "gone";
    if (!ec && staged && size == *staged) return "cut back";
    *gone = false;
    if (ec) return "MISSING";
    char text[64];
    std::snprintf(text, sizeof text, "LEFT %.1f MiB", static_cast<double>(size) / kMiB);
    return text;
}

// The last `n` lines of text.
std::string last_lines(const std::string& text, std::size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Row> all = rows();
    bool met = true;
    std::printf("%-3s %-16s %8s %12s %12s %9s %9s %-10s %-9s %-6s\n", "row", "answer", "s", "free before", "free after",
                "less MiB", "peak GB", "written", "last PDF", "fixed");
    for (const Row& row : all) {
        const std::string number = std::to_string(&row - all.data() + 1);
        if (argc > 1 && std::find(argv + 1, argv + argc, number) == argv + argc) continue;
        VolumeProject p;
        if (auto refused = p.set_up("write-bound-volume", row.size, row.env); !refused.empty())
            qvbench::fail("no " + row.size + " volume: " + refused);
        const fs::path state = p->state_dir(), mirror = state / "e2e" / "mirror";
        std::map<std::string, std::string> files = row.files;
        files["main.tex"] = writer_frame("The good one.");
        const json opened = p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", row.engine}},
                                  std::chrono::seconds(60));
        if (!opened.value("ok", false) || !p->stage(files).value("ok", false)) qvbench::fail("open or stage refused");
        const json good = p->compile("auth");
        if (!good.value("ok", false)) qvbench::fail("the good build failed: " + good.dump());
        const fs::path pdf = good.value("pdf_path", "");
        const std::string good_pdf = qvtest::read_file(pdf);
        if (!p->stage({{"main.tex", row.document}}).value("ok", false)) qvbench::fail("stage refused");

        const std::uint64_t before = free_bytes(state);
        std::atomic<std::uint64_t> least{before};
        std::atomic<bool> done{false};
        // Started from this thread, so it sees the volume too.
        std::thread sampler([&] {
            while (!done.load()) {
                least = std::min(least.load(), free_bytes(state));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const json auth = p->compile("auth", std::chrono::seconds(400));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
        sampler.join();
        const std::uint64_t after = free_bytes(state);
        const std::string code = auth.value("ok", false) ? "ok" : code_of(auth);
        const double less = (static_cast<double>(before) - static_cast<double>(after)) / kMiB;
        const double peak = static_cast<double>(before - least.load()) / 1e9;
        bool gone = true;
        const std::string written =
            row.written.empty()
                ? "-"
                : left_of(mirror / row.written,
                          row.files.count(row.written) ? std::optional(row.files.at(row.written).size()) : std::nullopt,
                          &gone);
        const bool kept = qvtest::read_file(pdf) == good_pdf;
        files["main.tex"] = writer_frame("The fixed one.");
        const bool fixed = p->stage(files).value("ok", false) && p->compile("auth").value("ok", false);

        const bool row_met = (row.codes.empty() || row.codes.count(code)) && (!row.seconds || s <= row.seconds) &&
                             (!row.room_mib || less <= row.room_mib) && (!row.peak_gb || peak <= row.peak_gb) && gone &&
                             kept && fixed;
        std::printf("%-3s %-16s %8.1f %8.1f MiB %8.1f MiB %9.2f %9.2f %-10s %-9s %-6s %s\n", number.c_str(),
                    code.c_str(), s, static_cast<double>(before) / kMiB, static_cast<double>(after) / kMiB, less, peak,
                    written.c_str(), kept ? "unchanged" : "CHANGED", fixed ? "ok" : "FAILED",
                    row_met ? "" : "(a target missed)");
        std::printf("    %s\n", row.name.c_str());
        if (auth.contains("errors") && !auth["errors"].empty())
            std::printf("    %s\n", auth["errors"][0].value("message", "").c_str());
        else if (auth.contains("error"))
            std::printf("    %s\n", auth["error"].value("message", "").c_str());
        if (!row_met)
            std::printf("    the daemon's standard error ends:\n%s", last_lines(p->host().stderr_text(), 20).c_str());
        std::fflush(stdout);
        met = met && row_met;

        if (p.close() != 0) qvbench::fail("the daemon did not end well");
    }
    std::printf("targets %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
