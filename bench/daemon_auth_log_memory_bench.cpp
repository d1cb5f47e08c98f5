// The memory `vornd serve` takes while an authoritative job reads a long log, beside
// xelatex on the same document. The document prints N MB with \message (ten thousand
// characters at a time, as a loop or \tracingall in a large document does), then uses an
// undefined command: each pass errs after writing a log of about N MB (the job publishes
// its output best-effort, with the error). The daemon's peak resident size (VmHWM, reset
// before the compile) from the compile to its done, and its resident size once the
// compile is answered, are printed with xelatex's peak (from wait4) on the same document
// and their ratio. Target: the daemon's peak within 150 MB whatever N, and the job's
// errors (file, line, message) those of the document.
// QV_BENCH_LOG_MB lists the sizes in MB (default "50,300").
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "daemon_serve.h"
#include "proc_memory.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string document(std::size_t mb) {
    return "\\documentclass{article}\n"
           "\\newcount\\k\\def\\t{0123456789}\\edef\\t{\\t\\t\\t\\t\\t\\t\\t\\t\\t\\t}"
           "\\edef\\t{\\t\\t\\t\\t\\t\\t\\t\\t\\t\\t}\\edef\\t{\\t\\t\\t\\t\\t\\t\\t\\t\\t\\t}\n"
           "\\begin{document}\n"
           "\\loop\\ifnum\\k<" +
           std::to_string(mb * 100) +
           " \\advance\\k1 \\message{\\t}\\repeat\n"
           "Hello \\undefinedcommand{} world.\n"
           "\\end{document}\n";
}

std::vector<std::size_t> sizes() {
    const char* env = std::getenv("QV_BENCH_LOG_MB");
    std::stringstream in(env && *env ? env : "50,300");
    std::vector<std::size_t> out;
    for (std::string item; std::getline(in, item, ',');)
        if (std::atoi(item.c_str()) > 0) out.push_back(static_cast<std::size_t>(std::atoi(item.c_str())));
    return out;
}

// One compile of the document through the daemon: its resident sizes in MB.
struct DaemonFigures {
    double idle = 0, peak = 0, after = 0, log_mb = 0;
    int passes = 0;
};

DaemonFigures through_vornd(const std::string& tex) {
    qvbench::Daemon d({"--no-fast", "--quiet-ms", "0"});
    const pid_t pid = d.child->id();
    d.send(json{{"op", "hello"}, {"op_id", "h"}, {"protocol", 2}});
    d.until_done("h");
    d.send(json{{"op", "open"}, {"op_id", "o"}, {"project_id", "p"}, {"root", "main.tex"}});
    if (d.until_done("o").back().value("auth_scheduler", false) != true) qvbench::fail("open: no authoritative road");
    d.send(json{{"op", "stage"}, {"op_id", "s"}, {"files", json::array({{{"path", "main.tex"}, {"text", tex}}})}});
    if (d.until_done("s").back().value("ok", false) != true) qvbench::fail("stage refused");

    DaemonFigures f;
    f.idle = qvbench::status_mb(pid, "VmRSS");
    qvbench::reset_peak(pid);
    d.send(json{{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e1"}, {"wait", "auth"}});
    const json reply = d.until_done("c").back();
    // Answered after the job's verdict and its events: the job has let go of the log.
    d.send(json{{"op", "status"}, {"op_id", "st"}});
    d.until_done("st");
    f.peak = qvbench::status_mb(pid, "VmHWM");
    f.after = qvbench::status_mb(pid, "VmRSS");
    bool found = false;
    for (const auto& e : reply.value("errors", json::array()))
        found = found || (e.value("message", "") == "Undefined control sequence." && e.value("line", 0) == 5);
    if (!found) qvbench::fail("the job's errors miss the undefined command on line 5: " + reply.dump());
    const fs::path log = reply.value("log_path", "");
    std::error_code ec;
    f.log_mb = static_cast<double>(fs::file_size(log, ec)) / (1 << 20);
    f.passes = reply.value("passes", 0);
    if (ec) qvbench::fail("no log at " + log.string());
    return f;
}

double through_xelatex(const std::string& tex) {
    qvtest::TempDir dir("auth-log-xelatex");
    qvtest::write_file(dir / "main.tex", tex);
    return qvbench::peak_rss_of_run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "-file-line-error", "main.tex"},
                                    dir.path(), {"max_print_line=10000"}, 1);
}

}  // namespace

int main() {
    if (!qvtest::find_on_path("xelatex")) qvbench::fail("xelatex (TeX Live) is not installed: no reference");
    std::printf("an authoritative job whose passes write a long log and err, vornd serve --no-fast\n");
    for (std::size_t mb : sizes()) {
        const std::string tex = document(mb);
        // xelatex first, then the daemon: both find the fonts and format cached.
        const double xelatex = through_xelatex(tex);
        const DaemonFigures v = through_vornd(tex);
        std::printf(
            "  log %6.1f MB, %d passes: vornd idle %6.1f MB  peak %6.1f MB  after %6.1f MB | xelatex peak %6.1f MB | "
            "peak ratio vornd/xelatex %5.2f  %s\n",
            v.log_mb, v.passes, v.idle, v.peak, v.after, xelatex, v.peak / xelatex,
            v.peak <= 150 ? "within 150 MB" : "OVER 150 MB");
        std::fflush(stdout);
    }
    return 0;
}
