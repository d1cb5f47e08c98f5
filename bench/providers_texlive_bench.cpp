// Start-up cost of the TeX Live provider: reading every ls-R listing of the installation
// into the index and checking a format's dependency tape against it (the names a LaTeX
// format bake reads). Reference: one `kpsewhich` run finding the same names. Both sides
// must succeed: the tape holds, and kpsewhich exits 0 with one path per name. Prints
// min / median / max of both and the ratio. Target: 50 ms or less. QV_BENCH_RUNS sets the
// number of runs (default 10).
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "texlive_provider.h"

namespace {

using qv::providers::TexliveIndex;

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
            } else if (wanted &&
                       (s.ends_with(".tex") || s.ends_with(".ltx") || s.ends_with(".cls") || s.ends_with(".sty") ||
                        s.ends_with(".def") || s.ends_with(".cfg") || s.ends_with(".clo") || s.ends_with(".fd"))) {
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

}  // namespace

int main() {
    if (!qvtest::find_on_path("kpsewhich")) qvbench::fail("kpsewhich (TeX Live) is not on PATH");
    const char* runs_env = std::getenv("QV_BENCH_RUNS");
    const int runs = runs_env && std::atoi(runs_env) > 0 ? std::atoi(runs_env) : 10;
    qvtest::QuietStdio quiet;  // the provider reports shadowed names
    const auto listings = listing_paths();
    std::string lsr;
    for (const auto& p : listings) lsr += p + "\n";
    setenv("QUARVELLE_LSR", lsr.c_str(), 1);
    const auto names = bake_names(listings);
    if (names.empty()) qvbench::fail("no LaTeX base names found in the ls-R listings");
    const std::string tape_text = make_tape(names);
    std::vector<std::string> argv = {"kpsewhich", "-engine=xetex"};
    argv.insert(argv.end(), names.begin(), names.end());
    const auto found_all = [&](const qvtest::RunResult& r) -> std::string {
        size_t lines = 0;
        for (char c : r.out) lines += c == '\n';
        return lines == names.size() ? "" : "found " + std::to_string(lines) + " of " + std::to_string(names.size());
    };
    std::vector<double> ours, ref;
    for (int i = 0; i < runs; i++) {
        const auto start = std::chrono::steady_clock::now();
        {
            TexliveIndex index;
            FILE* tape = fmemopen(const_cast<char*>(tape_text.data()), tape_text.size(), "r");
            const bool ok = index.check_dependencies(tape);
            std::fclose(tape);
            if (!ok) qvbench::fail("the provider says the tape of its own lookups does not hold");
        }
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ref.push_back(qvbench::timed_run(argv, std::filesystem::current_path(), found_all));
    }
    qvbench::report("ls-R load and a tape of " + std::to_string(names.size()) + " names", "provider", ours, "kpsewhich",
                    ref);
    return 0;
}
