// The preview driver's memory while a document prints without end, against TeX Live's
// `xelatex` on the same document for the same time (xelatex writes its log to a file, so
// its memory stays flat). Three documents loop on a counter and print a line each round:
// `\typeout` of ASCII text, `\typeout` of multi-byte text, and long `\message` and
// `\write-1` lines. For each:
//   - during: the driver's peak resident memory (VmHWM) over QV_BENCH_SECONDS (default
//     30) from its launch with `-texlive`, while this program reads and drops all it
//     prints (target: below 256 MB), beside xelatex's peak over the same time and the
//     ratio;
//   - after: its resident memory (VmRSS) once an `open` of a normal document in place of
//     the loop has compiled ok (target: below 128 MB).
// The run fails when the driver streams no output, ends, or does not finish the normal
// compile within 300 s.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "loop_memory.h"

namespace fs = std::filesystem;

int main() {
    const int seconds = qvbench::loop_seconds();
    std::string words;
    for (int i = 0; i < 30; ++i) words += "lorem ipsum dolor sit amet ";
    const std::string start = "\\documentclass{article}\n\\begin{document}\n\\newcount\\n\n";
    const std::string& normal = qvbench::normal_document;
    struct Variant {
        const char* name;
        std::string print;
    } variants[] = {
        {"ASCII \\typeout", "\\typeout{line \\the\\n\\space lorem ipsum dolor sit amet}"},
        {"multi-byte \\typeout", "\\typeout{Zeile \\the\\n\\space größer Ärger łódź 漢字かな ελληνικά}"},
        {"long \\message and \\write-1", "\\message{" + words + "}\\immediate\\write-1{" + words + "}"},
    };
    qvtest::TempDir root("log-loop-bench");
    std::printf("driver memory on a document printing in a loop, %d s each (MB)\n", seconds);
    for (const Variant& v : variants) {
        const std::string loop = start + "\\loop\\advance\\n1 " + v.print + "\\iftrue\\repeat\n\\end{document}\n";
        const fs::path ours = root / "driver", ref = root / "xelatex";
        fs::remove_all(ours);
        fs::remove_all(ref);
        fs::create_directories(ours);
        fs::create_directories(ref);
        const qvbench::DriverFigures d = qvbench::driver_loop_run(ours, loop, normal, seconds, 1u << 20);
        const double x = qvbench::xelatex_loop_run(ref, loop, seconds);
        std::printf("%s\n", v.name);
        std::printf("  quarvelle-headless  peak %8.1f  after a normal compile %6.1f  (printed %.0f MB)\n", d.peak_mb,
                    d.after_mb, static_cast<double>(d.printed) / 1e6);
        std::printf("  xelatex             peak %8.1f  (log on disk %.0f MB)\n", x,
                    fs::exists(ref / "doc.log") ? static_cast<double>(fs::file_size(ref / "doc.log")) / 1e6 : 0.0);
        std::printf("  ratio (peak quarvelle-headless / peak xelatex): %.2f\n", x > 0 ? d.peak_mb / x : 0.0);
        std::fflush(stdout);
    }
    return 0;
}
