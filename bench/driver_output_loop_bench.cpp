// The preview driver's memory while a document ships pages without end, each with a
// 100 KB `\special`, against TeX Live's `xelatex -no-pdf` on the same document for the
// same time (xelatex writes its XDV to disk, so its memory stays flat). The document
// ships two pages of text, then `\loop\shipout\hbox{\special{<100 KB>}}\iftrue\repeat`:
//   - during: the driver's peak resident memory (VmHWM) over QV_BENCH_SECONDS (default
//     30) from its launch with `-texlive` (target: below 512 MB), beside xelatex's peak
//     over the same time and the ratio, and how the driver's run ended (its typeset-done:
//     the run stops at the bound on what its output document and SyncTeX file may hold;
//     xelatex stops by itself when its XDV passes 2 GiB);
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
    while (text.size() < 100000) text += "lorem ipsum dolor sit amet ";
    const std::string loop =
        "\\documentclass{article}\n\\begin{document}\nPage one.\\newpage Page two.\\newpage\n"
        "\\loop\\shipout\\hbox{\\special{" +
        text + "}}\\iftrue\\repeat\n\\end{document}\n";
    qvtest::TempDir root("output-loop-bench");
    const fs::path ours = root / "driver", ref = root / "xelatex";
    fs::create_directories(ours);
    fs::create_directories(ref);
    std::printf("driver memory on a document shipping pages with a 100 KB special in a loop, %d s (MB)\n", seconds);
    const qvbench::DriverFigures d = qvbench::driver_loop_run(ours, loop, qvbench::normal_document, seconds, 0);
    // xelatex stops by itself once its XDV passes 2 GiB, which it reaches in about 50 s.
    bool xelatex_ended = false;
    const double x = qvbench::xelatex_loop_run(ref, loop, seconds, &xelatex_ended);
    std::printf("  quarvelle-headless  peak %8.1f  after a normal compile %6.1f  (run: %s)\n", d.peak_mb, d.after_mb,
                d.first_done.empty() ? "still going" : d.first_done.c_str());
    std::printf("  xelatex             peak %8.1f  (XDV on disk %.0f MB%s)\n", x,
                fs::exists(ref / "doc.xdv") ? static_cast<double>(fs::file_size(ref / "doc.xdv")) / 1e6 : 0.0,
                xelatex_ended ? ", stopped by itself before the time was up" : "");
    std::printf("  ratio (peak quarvelle-headless / peak xelatex): %.2f\n", x > 0 ? d.peak_mb / x : 0.0);
    return 0;
}
