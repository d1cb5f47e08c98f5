// The memory `vornd serve` keeps after a large stage. A generated project of about 61 MB
// on the wire (250 text files, 50 binary ones in base64: one stage line) is opened and
// staged twice; the daemon's resident size (VmRSS) is read when idle after the open, its
// peak (VmHWM, reset before each stage) while the line is read, parsed and written, and
// what it holds once the stage is answered. "Held" is read after the done of a status op
// sent behind the stage: the event loop answers lines in order, so by then the stage's
// line, its parse and its decoded files have all been let go. Target: held after each
// stage within 100 MB of the idle figure before the first (the staged files the project
// keeps count in it). There is no TeX Live program that stages: the ratio printed is held
// over idle, and held over the bytes staged.
// QV_BENCH_STAGE_MB sets the line's size in MB (default 61).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "bench_support.h"
#include "daemon_serve.h"
#include "proc_memory.h"

namespace {

// Deterministic filler: LaTeX-like text lines, and bytes of every value for the binaries.
struct Filler {
    std::uint64_t s = 0x9e3779b97f4a7c15u;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::string text(std::size_t bytes) {
        static const char* words[] = {"the",   "preview", "\\emph{daemon}", "stage", "of",   "a",
                                      "large", "$x^2$",   "thesis",         "line",  "page", "\\cite{k}"};
        std::string out;
        out.reserve(bytes + 32);
        while (out.size() < bytes) {
            out += words[next() % 12];
            out += (next() % 11 == 0) ? '\n' : ' ';
        }
        return out;
    }
    std::string binary(std::size_t bytes) {
        std::string out(bytes, '\0');
        for (auto& c : out) c = static_cast<char>(next() & 0xff);
        return out;
    }
};

// The stage line of the whole project: half its bytes text, half base64.
std::string stage_line(const std::string& op_id, std::size_t line_bytes) {
    Filler f;
    nlohmann::json files = nlohmann::json::array();
    files.push_back({{"path", "main.tex"},
                     {"text", "\\documentclass{report}\n\\begin{document}\n\\input{chapters/c0}\n\\end{document}\n"}});
    const std::size_t text_each = line_bytes / 2 / 250, binary_each = line_bytes / 2 / 50 / 4 * 3;
    for (int i = 0; i < 250; ++i)
        files.push_back({{"path", "chapters/c" + std::to_string(i) + ".tex"}, {"text", f.text(text_each)}});
    for (int i = 0; i < 50; ++i)
        files.push_back({{"path", "figures/f" + std::to_string(i) + ".png"},
                         {"base64", vornd::base64::encode(f.binary(binary_each))}});
    return nlohmann::json{{"op", "stage"}, {"op_id", op_id}, {"files", std::move(files)}}.dump();
}

void expect_ok(const std::vector<nlohmann::json>& events, const std::string& what) {
    const auto& done = events.back();
    if (!done.value("ok", false)) qvbench::fail(what + " failed: " + done.dump());
}

}  // namespace

int main() {
    const char* mb_env = std::getenv("QV_BENCH_STAGE_MB");
    const std::size_t mb = mb_env && std::atoi(mb_env) > 0 ? static_cast<std::size_t>(std::atoi(mb_env)) : 61;
    qvbench::Daemon d;
    const pid_t pid = d.child->id();
    d.send(nlohmann::json{{"op", "open"}, {"op_id", "o1"}, {"project_id", "big"}, {"root", "main.tex"}});
    expect_ok(d.until_done("o1"), "open");

    std::printf("stage of a generated project (250 text files, 50 binary in base64), vornd serve --no-fast\n");
    double idle = 0;
    for (int round = 1; round <= 2; ++round) {
        const std::string id = "st" + std::to_string(round);
        const std::string line = stage_line(id, mb << 20);
        const double before = qvbench::status_mb(pid, "VmRSS");
        if (round == 1) idle = before;
        qvbench::reset_peak(pid);
        d.send(line);
        auto events = d.until_done(id);
        expect_ok(events, "stage " + id);
        if (events.back().value("staged", 0) != 301) qvbench::fail("stage " + id + " did not stage 301 files");
        // Answered only once the stage's message has been dropped by the event loop.
        d.send(nlohmann::json{{"op", "status"}, {"op_id", "s" + std::to_string(round)}});
        expect_ok(d.until_done("s" + std::to_string(round)), "status");
        const double peak = qvbench::status_mb(pid, "VmHWM"), held = qvbench::status_mb(pid, "VmRSS");
        const double line_mb = static_cast<double>(line.size()) / (1 << 20);
        std::printf(
            "  stage %d: line %6.1f MB  before %6.1f MB  peak %6.1f MB  held %6.1f MB  "
            "held-idle %+6.1f MB  held/idle %5.2f  (held-idle)/line %5.2f  %s\n",
            round, line_mb, before, peak, held, held - idle, held / idle, (held - idle) / line_mb,
            held - idle <= 100 ? "within 100 MB" : "OVER 100 MB");
    }
    return 0;
}
