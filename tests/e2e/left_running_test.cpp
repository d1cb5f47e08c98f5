// A program a document starts and leaves running, with the real programs: TeX Live's
// restricted shell escape allows r-mpost, which a document starts through a piped \openin
// (xelatex) or a Lua io.popen (lualatex), and whose MetaPost writes in a loop without end.
// The pass ends by itself with it running. Nothing of it is left when the job answers, the
// file it wrote has stopped growing, the fixed document's job leaves nothing either, and
// nothing is left after close; with the build's bound lowered below what it writes as well.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_project.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kMiB = 1 << 20;

// The MetaPost that writes without end (in the engine's working folder, the mirror).
constexpr const char* kLoopMp = "forever: write \"A line MetaPost writes again and again.\" to \"big.txt\"; endfor\n";

// Processes working under `dir` (or naming it) but the daemon and its guard.
std::vector<int> left_running(const fs::path& dir, pid_t daemon) {
    std::vector<int> out;
    for (int pid : processes_under(dir)) {
        std::string comm;
        std::ifstream(fs::path("/proc") / std::to_string(pid) / "comm") >> comm;
        if (pid != daemon && comm != "vornd-guard") out.push_back(pid);
    }
    return out;
}

std::string described(const std::vector<int>& pids) {
    std::string out;
    for (int pid : pids) {
        std::string comm;
        std::ifstream(fs::path("/proc") / std::to_string(pid) / "comm") >> comm;
        out += " " + std::to_string(pid) + " (" + comm + ")";
    }
    return out;
}

// The size of what r-mpost wrote (0 when it has not written or its file is gone).
std::uint64_t written(const fs::path& mirror) {
    std::error_code ec;
    const auto size = fs::file_size(mirror / "big.txt", ec);
    return ec ? 0 : size;
}

TEST(LeftRunning, AProgramADocumentStartsEndsWithItsPass) {
    for (const char* tool : {"xelatex", "dvilualatex", "r-mpost", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    const struct Row {
        const char* name;
        const char* engine;
        const char* start;  // the body that starts r-mpost and ends the pass
        bool lowered;       // the bound at 30 MiB, below what r-mpost writes in a few seconds
    } rows[] = {
        {"xelatex, a piped \\openin", "xelatex",
         "\\openin1=|\"r-mpost -ini -interaction=batchmode loop.mp\"\\read1 to\\x", false},
        {"xelatex, a piped \\openin, the bound lowered", "xelatex",
         "\\openin1=|\"r-mpost -ini -interaction=batchmode loop.mp\"\\read1 to\\x", true},
        {"lualatex, io.popen", "lualatex",
         "\\directlua{local p = io.popen(\"r-mpost -ini loop.mp\") p:read(\"*l\") os.exit(0)}", false},
        {"lualatex, io.popen, the bound lowered", "lualatex",
         "\\directlua{local p = io.popen(\"r-mpost -ini loop.mp\") p:read(\"*l\") os.exit(0)}", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> env;
        if (row.lowered) env["VORN_AUTH_WRITE_BOUND"] = std::to_string(30 * kMiB);
        VolumeProject p;
        if (auto refused = p.set_up("left-running", "1g", env); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        const fs::path mirror = p->state_dir() / "e2e" / "mirror";
        ASSERT_EQ(p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", row.engine}}, 60s)
                      .value("ok", false),
                  true);
        const std::uint64_t room = free_bytes(p->state_dir());
        ASSERT_EQ(p->stage({{"main.tex", writer_frame(row.start)}, {"loop.mp", kLoopMp}}).value("ok", false), true);
        const json auth = p->compile("auth");
        ASSERT_TRUE(auth.contains("ok")) << auth.dump() << p->host().stderr_text();
        std::printf("[ note     ] answered %s with %.1f MiB written\n", code_of(auth).c_str(),
                    static_cast<double>(written(mirror)) / kMiB);
        // Nothing it started runs on, so what it wrote grows no more.
        EXPECT_EQ(described(left_running(p->dir(), p->host().pid())), "");
        const std::uint64_t at_answer = written(mirror);
        // What an answer for the bound says is gone is gone, and its room with it (the
        // stopped pass's logs stay, cut).
        if (code_of(auth) == "limit:file_size") {
            EXPECT_EQ(at_answer, 0u);
            EXPECT_GE(free_bytes(p->state_dir()) + 9 * kMiB, room);
        }

        // The fixed document's job leaves nothing running either, and what was written
        // has not grown meanwhile.
        ASSERT_EQ(p->stage({{"main.tex", writer_frame("The fixed one.")}}).value("ok", false), true);
        const json fixed = p->compile("auth");
        EXPECT_EQ(fixed.value("ok", false), true) << fixed.dump();
        EXPECT_EQ(described(left_running(p->dir(), p->host().pid())), "");
        EXPECT_LE(written(mirror), at_answer);

        EXPECT_EQ(p.close(), 0);
        EXPECT_EQ(described(left_running(p->dir(), 0)), "") << "processes left after close";
        EXPECT_LE(written(mirror), at_answer);
    }
}

}  // namespace
