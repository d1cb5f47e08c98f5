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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in MB, -1 when the process is gone.
double status_mb(pid_t pid, const char* field) {
    const std::string status = qvtest::proc_file_text("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos) return -1;
    return std::atof(status.c_str() + at + std::strlen(field) + 1) / 1024.0;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& dir, int in_fd, int out_fd) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = (dir / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) qvbench::fail("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

struct DriverFigures {
    double peak_mb = 0, after_mb = 0;
    unsigned long long printed = 0;  // bytes the driver wrote on its standard output
};

// The driver on the loop for `seconds`, then an open of a normal document.
DriverFigures driver_run(const fs::path& dir, const std::string& loop, const std::string& normal, int seconds) {
    qvtest::write_file(dir / "doc.tex", loop);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) qvbench::fail("pipe");
    const pid_t pid =
        spawn({qvtest::program("quarvelle-headless").string(), "-texlive", "doc.tex"}, dir, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    DriverFigures f;
    std::string window;  // the newest output, for the awaited message
    auto drain = [&](int timeout_ms) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        char buf[1 << 16];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) qvbench::fail("the driver ended:\n" + qvtest::read_file(dir / "stderr.txt").substr(0, 2000));
        f.printed += static_cast<unsigned long long>(n);
        window.append(buf, static_cast<size_t>(n));
        if (window.size() > (1u << 16)) window.erase(0, window.size() - (1u << 15));
    };
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) drain(100);
    f.peak_mb = status_mb(pid, "VmHWM");
    if (f.printed < (1u << 20)) qvbench::fail("the loop printed only " + std::to_string(f.printed) + " bytes");

    const std::string open = "(open \"doc.tex\" " + qvbench::sexp_string(normal) + ")\n";
    if (write(in[1], open.data(), open.size()) != static_cast<ssize_t>(open.size())) qvbench::fail("write");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
    while (window.find("(typeset-done 2 1 ok)") == std::string::npos) {
        if (Clock::now() > deadline) qvbench::fail("no \"(typeset-done 2 1 ok)\":\n" + window.substr(0, 2000));
        drain(100);
    }
    f.after_mb = status_mb(pid, "VmRSS");
    close(in[1]);
    while (true) {  // the rest of its output, until it ends
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        char buf[1 << 16];
        if (read(out[0], buf, sizeof buf) <= 0) break;
    }
    close(out[0]);
    int status = 0;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return f;
}

// xelatex on the loop for `seconds`: its peak resident memory.
double xelatex_run(const fs::path& dir, const std::string& loop, int seconds) {
    qvtest::write_file(dir / "doc.tex", loop);
    const pid_t pid = spawn({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, dir, -1, -1);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    double peak = 0;
    while (Clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) qvbench::fail("xelatex ended before the time was up");
        peak = std::max(peak, status_mb(pid, "VmHWM"));
        usleep(200000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return peak;
}

}  // namespace

int main() {
    for (const char* program : {"xelatex", "kpsewhich"})
        if (!qvtest::find_on_path(program)) qvbench::fail(std::string(program) + " is needed");
    const char* env = std::getenv("QV_BENCH_SECONDS");
    const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 30;
    std::string words;
    for (int i = 0; i < 30; ++i) words += "lorem ipsum dolor sit amet ";
    const std::string start = "\\documentclass{article}\n\\begin{document}\n\\newcount\\n\n";
    const std::string normal = "\\documentclass{article}\n\\begin{document}\nA normal page.\n\\end{document}\n";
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
        const DriverFigures d = driver_run(ours, loop, normal, seconds);
        const double x = xelatex_run(ref, loop, seconds);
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
