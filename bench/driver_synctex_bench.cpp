// Forward and inverse SyncTeX search in the driver against TeX Live's
// `synctex view` and `synctex edit` (one process per query, as an editor
// without the driver would run it), on a 100-page xelatex document that reads
// ten files with \input. Queries are interleaved: ours, then synctex's, on the
// same target. Prints min/median/max per query of both, their ratio (target:
// at least 20x faster) and the time to build the index of the whole file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "context.h"
#include "editor_messages.h"
#include "qvtest/support.h"
#include "synctex.h"

namespace {

using clock_type = std::chrono::steady_clock;
// TeX scaled points in one big point: 65536 per TeX point, 72.27 TeX points and 72 big points to
// the inch, so 65781.76. Turns the big points given to synctex edit into the units of
// synctex_scan.
constexpr double kSpPerBp = 65536.0 * 72.27 / 72.0;

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

struct Stats {
    double min, median, max;
};
// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty. For an
// even count the median is the upper middle value, v[10] of 20.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// TeX Live's SyncTeX in the engine's form (positions one inch further, input
// paths relative to the document folder).
std::string engine_form(const std::string& texlive, const std::string& dir) {
    std::string out;
    size_t at = 0;
    while (at < texlive.size()) {
        size_t lf = texlive.find('\n', at);
        std::string line = texlive.substr(at, lf - at);
        at = lf == std::string::npos ? texlive.size() : lf + 1;
        // Both prefixes are 9 characters long. The offset becomes 0 because the position records
        // below carry the inch themselves.
        if (line.rfind("X Offset:", 0) == 0 || line.rfind("Y Offset:", 0) == 0) {
            line = line.substr(0, 9) + "0";
        } else if (line.rfind("Input:", 0) == 0) {
            // The search starts after "Input:", so it finds the colon behind the tag. With dir
            // "/tmp/d", "Input:3:/tmp/d/./part1.tex" becomes "Input:3:part1.tex"; a path outside
            // the folder stays whole.
            size_t colon = line.find(':', 6);
            std::string path = line.substr(colon + 1);
            if (path.rfind(dir + "/./", 0) == 0) path = path.substr(dir.size() + 3);
            line = line.substr(0, colon + 1) + path;
        } else if (!line.empty() && std::string("[(hvrkg$x").find(line[0]) != std::string::npos) {
            // The first colon ends the tag and line, the next comma splits h from v, and a second
            // colon, if there is one, starts the sizes, which are copied unchanged. One inch is
            // 72.27 * 65536, rounded to 4736287, so "x3,12:100,200" becomes
            // "x3,12:4736387,4736487".
            size_t colon = line.find(':'), comma = line.find(',', colon), end = line.find(':', comma);
            long h = std::stol(line.substr(colon + 1, comma - colon - 1));
            long v = std::stol(line.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1));
            line = line.substr(0, colon + 1) + std::to_string(h + 4736287) + "," + std::to_string(v + 4736287) +
                   (end == std::string::npos ? "" : line.substr(end));
        }
        out += line + "\n";
    }
    return out;
}

// Typesets the document once, converts its SyncTeX text, times 20 index builds, then sends the
// same random targets to the index and to the synctex program. Disagreements are only counted
// during the loop and reported at the end.
void BM_SynctexSearchVersusSynctexProgram(benchmark::State& state) {
    if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("synctex"))
        return state.SkipWithError("needs xelatex and synctex");
    qvtest::TempDir dir("synctexbench");
    std::string doc = "\\documentclass{article}\\begin{document}\n";
    for (int f = 1; f <= 10; f++) {
        std::string part;
        for (int i = 1; i <= 460; i++)
            part += "Line " + std::to_string(i) + " of part " + std::to_string(f) +
                    " has words that fill a paragraph of an ordinary document" + (i % 8 == 0 ? "\n\n" : "\n");
        dir.write("part" + std::to_string(f) + ".tex", part);
        doc += "\\input{part" + std::to_string(f) + "}\n";
    }
    doc += "\\end{document}\n";
    dir.write("doc.tex", doc);
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    // A negative synctex value writes the file uncompressed, as doc.synctex, which is read as
    // plain text below.
    if (!qvtest::run({"xelatex", "-synctex=-1", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, opt).ok())
        return state.SkipWithError("xelatex failed");
    // engine_form compares path prefixes as text, so the folder is passed with its symbolic links
    // resolved.
    const std::string canonical = std::filesystem::canonical(dir.path()).string();
    const std::string text = engine_form(qvtest::read_file(dir / "doc.synctex"), canonical);

    // Our messages and diagnostics go nowhere while we time.
    FILE* devnull = std::fopen("/dev/null", "w");
    editor_set_output(devnull);
    int saved_err = dup(2);
    dup2(fileno(devnull), 2);

    qvl_ctx* ctx = qvl_new_ctx();
    qvl_buffer* buffer = qvl_buffer_new_from_copied_data(ctx, text.data(), text.size());
    synctex_index* index = nullptr;
    std::vector<double> build;
    for (int i = 0; i < 20; i++) {
        // Freeing the previous index stays outside the timer. The index of the last round is kept
        // for the queries.
        synctex_free(ctx, index);
        auto t = clock_type::now();
        index = synctex_new(ctx);
        synctex_update(ctx, index, buffer, nullptr, nullptr);
        build.push_back(ms_since(t));
    }
    int pages = synctex_page_count(index);

    // The fixed seed repeats the same targets from run to run, as long as the page count is the
    // same.
    std::mt19937 rng(7);
    std::vector<double> fw_ours, fw_theirs, inv_ours, inv_theirs;
    int failures = 0;
    for (auto _ : state) {
        for (int q = 0; q < 25; q++) {
            std::string file = "part" + std::to_string(1 + rng() % 10) + ".tex";
            int line = 1 + static_cast<int>(rng() % 460);
            auto t = clock_type::now();
            synctex_set_target(index, file.c_str(), line);
            int page = -1;
            float x, y;
            bool found = false;
            while (synctex_find_target(ctx, index, buffer, canonical.c_str(), &page, &x, &y)) found = true;
            fw_ours.push_back(ms_since(t));
            t = clock_type::now();
            auto r = qvtest::run({"synctex", "view", "-i", std::to_string(line) + ":0:" + file, "-o", "doc.xdv"}, opt);
            fw_theirs.push_back(ms_since(t));
            // Our pages count from 0 and synctex's from 1, so page 4 must appear as "Page:5"; the
            // newline keeps "Page:50" from matching.
            failures += !found || !r.ok() || r.out.find("Page:" + std::to_string(page + 1) + "\n") == std::string::npos;

            int p = static_cast<int>(rng() % static_cast<unsigned>(pages));
            double bx = 140 + rng() % 330, by = 130 + rng() % 540;
            t = clock_type::now();
            // Both sides get the same point: 140 big points become 9209446 scaled points here and
            // "140.0" in the text for synctex edit.
            bool hit = synctex_scan(ctx, index, buffer, "/doc", p, static_cast<int>(bx * kSpPerBp),
                                    static_cast<int>(by * kSpPerBp), 1);
            inv_ours.push_back(ms_since(t));
            char point[64];
            std::snprintf(point, sizeof point, "%d:%.1f:%.1f:doc.xdv", p + 1, bx, by);
            t = clock_type::now();
            auto e = qvtest::run({"synctex", "edit", "-o", point}, opt);
            inv_theirs.push_back(ms_since(t));
            // A miss on our side counts as a failure only if synctex names an input for that
            // point.
            failures += !e.ok() || (!hit && e.out.find("Input:") != std::string::npos);
        }
    }
    dup2(saved_err, 2);
    close(saved_err);
    // The editor output is detached before devnull is closed, so it never refers to a closed
    // stream.
    editor_set_output(nullptr);
    std::fclose(devnull);
    synctex_free(ctx, index);
    qvl_buffer_drop(ctx, buffer);
    qvl_drop_ctx(ctx);

    auto b = stats(build);
    std::printf("SyncTeX file: %zu bytes, %d pages; index build ms min/median/max %.3f/%.3f/%.3f\n", text.size(),
                pages, b.min, b.median, b.max);
    // The ratio is synctex's median over ours, so larger is better: 20 ms against 0.5 ms prints
    // 40x.
    auto row = [](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
        auto o = stats(ours), t = stats(theirs);
        std::printf("%-8s per query ms  ours %.4f/%.4f/%.4f  synctex %.2f/%.2f/%.2f  ratio (median) %.0fx\n", what,
                    o.min, o.median, o.max, t.min, t.median, t.max, t.median / o.median);
    };
    row("forward", fw_ours, fw_theirs);
    row("inverse", inv_ours, inv_theirs);
    if (failures) state.SkipWithError("a query failed or disagreed on the page");
    state.counters["pages"] = pages;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_SynctexSearchVersusSynctexProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
