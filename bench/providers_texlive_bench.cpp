// Start-up cost of the TeX Live provider: reading every ls-R listing of the installation
// into the index and checking a format's dependency tape against it. Target: 50 ms or less
// per process. Reference: the same work done by one `kpsewhich` run per file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "texlive_provider.h"

namespace {

using qv::providers::TexliveIndex;

// Silences the provider's reports of shadowed names while a benchmark runs.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2)) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

std::vector<std::string> listing_paths() {
    auto r = qvtest::run({"kpsewhich", "--all", "-engine=xetex", "ls-R"});
    std::vector<std::string> paths;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        if (end > pos) paths.push_back(r.out.substr(pos, end - pos));
        pos = end + 1;
    }
    return paths;
}

// Names a LaTeX format bake reads: the LaTeX base files and the hyphenation patterns.
std::vector<std::string> bake_names(const std::vector<std::string>& listings) {
    std::vector<std::string> names;
    for (const auto& listing : listings) {
        FILE* in = std::fopen(listing.c_str(), "r");
        if (!in) continue;
        char line[4096];
        bool wanted = false;
        while (std::fgets(line, sizeof line, in)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (!s.empty() && s[0] == '.' && s.back() == ':') {
                wanted = s == "./tex/latex/base:" || s == "./tex/generic/hyph-utf8/patterns/tex:";
            } else if (wanted && s.find('.') != std::string::npos) {
                names.push_back(s);
            }
        }
        std::fclose(in);
    }
    return names;
}

std::string make_tape(const std::vector<std::string>& names) {
    TexliveIndex index;
    char* data = nullptr;
    size_t size = 0;
    FILE* tape = open_memstream(&data, &size);
    for (const auto& name : names) index.file_path(name.c_str(), tape);
    std::fputs("=fmt-length 1\n", tape);
    std::fclose(tape);
    std::string text(data, size);
    std::free(data);
    return text;
}

// Arg 0: listings found through kpsewhich; arg 1: listings named by QUARVELLE_LSR.
void BM_TexliveLoadAndCheckTape(benchmark::State& state) {
    QuietStderr quiet;
    auto listings = listing_paths();
    std::string lsr;
    for (const auto& p : listings) lsr += p + "\n";
    if (state.range(0) == 1)
        setenv("QUARVELLE_LSR", lsr.c_str(), 1);
    else
        unsetenv("QUARVELLE_LSR");
    auto names = bake_names(listings);
    std::string tape_text = make_tape(names);
    for (auto _ : state) {
        TexliveIndex index;
        FILE* tape = fmemopen(tape_text.data(), tape_text.size(), "r");
        bool ok = index.check_dependencies(tape);
        std::fclose(tape);
        if (!ok) state.SkipWithError("the tape does not hold");
        benchmark::DoNotOptimize(index.count());
    }
    state.counters["stamps"] = static_cast<double>(names.size());
    unsetenv("QUARVELLE_LSR");
}
BENCHMARK(BM_TexliveLoadAndCheckTape)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reference: one kpsewhich run for a tenth of the same names.
void BM_KpsewhichPerFile(benchmark::State& state) {
    auto names = bake_names(listing_paths());
    names.resize(names.size() / 10);
    for (auto _ : state) {
        for (const auto& name : names) benchmark::DoNotOptimize(qvtest::run({"kpsewhich", name}).out);
    }
    state.counters["files"] = static_cast<double>(names.size());
}
BENCHMARK(BM_KpsewhichPerFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
