// The preview driver's memory while a document writes a file without end, against TeX
// Live's `xelatex` on the same document for the same time (xelatex writes the file to
// disk, so its memory stays flat). The document ships two pages, then
// `\immediate\openout3=<name>` and `\loop\immediate\write3{<10 KB>}\iftrue\repeat`, once
// for a data file and once for a name of the document's own files (`.aux`). For each:
//   - during: the driver's peak resident memory (VmHWM) over QV_BENCH_SECONDS (default
//     30) from its launch with `-texlive` (target: below 512 MB), beside xelatex's peak
//     over the same time and the ratio, and how the driver's run ended (its typeset-done:
//     the run stops at the bound on what a run may write to its files);
//   - after: its resident memory (VmRSS) once an `open` of a normal document in place of
//     the loop has compiled ok (target: below 128 MB).
// The run fails when the driver ends, or does not finish the normal compile within 300 s.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "loop_memory.h"

namespace fs = std::filesystem;

int main() {
    const int seconds = qvbench::loop_seconds();
    std::string text;
    while (text.size() < 10000) text += "lorem ipsum dolor sit amet ";
    const std::string& normal = qvbench::normal_document;
    qvtest::TempDir root("file-loop-bench");
    std::printf("driver memory on a document writing a file in a loop, %d s each (MB)\n", seconds);
    for (const char* name : {"x.dat", "doc.aux"}) {
        const std::string loop =
            "\\documentclass{article}\n\\begin{document}\nPage one.\\newpage Page two.\\newpage\n"
            "\\immediate\\openout3=" +
            std::string(name) + "\n\\loop\\immediate\\write3{" + text + "}\\iftrue\\repeat\n\\end{document}\n";
        const fs::path ours = root / "driver", ref = root / "xelatex";
        fs::remove_all(ours);
        fs::remove_all(ref);
        fs::create_directories(ours);
        fs::create_directories(ref);
        const qvbench::DriverFigures d = qvbench::driver_loop_run(ours, loop, normal, seconds, 0);
        const double x = qvbench::xelatex_loop_run(ref, loop, seconds);
        std::printf("%s\n", name);
        std::printf("  quarvelle-headless  peak %8.1f  after a normal compile %6.1f  (run: %s)\n", d.peak_mb,
                    d.after_mb, d.first_done.empty() ? "still going" : d.first_done.c_str());
        std::printf("  xelatex             peak %8.1f  (file on disk %.0f MB)\n", x,
                    fs::exists(ref / name) ? static_cast<double>(fs::file_size(ref / name)) / 1e6 : 0.0);
        std::printf("  ratio (peak quarvelle-headless / peak xelatex): %.2f\n", x > 0 ? d.peak_mb / x : 0.0);
        std::fflush(stdout);
        fs::remove_all(ref);
    }
    return 0;
}
