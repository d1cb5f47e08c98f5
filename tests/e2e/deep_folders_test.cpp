// A LuaTeX document that nests folders without end in its working folder, the mirror
// (lfs.mkdir and lfs.chdir in a loop), and ends: its job is ok, and the project builds on
// ever after, with the real programs, on a volume of the daemon's own: the fixed document
// in the same session, after a stage with clean, in a new session, and after a stage of a
// file at the folders' name, which takes them away. Folders deeper than a path reaches
// (2,100: the build folder leaves out what no file name reaches, and the log says so), and
// deeper than the descriptors the daemon may hold (1,100 under a limit of 1,024 open
// files, as a shell's `ulimit -n 1024` sets it).
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "e2e_project.h"

namespace {

using namespace e2e;

std::string document(const std::string& body) {
    return "\\documentclass{article}\n\\begin{document}\n" + body + "\n\\end{document}\n";
}

TEST(DeepFolders, AProjectWhoseDocumentNestedFoldersWithoutEndBuildsEverAfter) {
    if (!qvtest::reference_available("lualatex")) return;
    const struct Row {
        const char* name;
        int depth;
        std::uint64_t open_files;  // the daemon's limit (0: the machine's)
        bool left_out;             // whether the build folder leaves some of them out
    } rows[] = {
        {"2,100 deep", 2100, 0, true},
        {"1,100 deep, under a limit of 1,024 open files", 1100, 1024, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<qvtest::OpenFileLimit> limit;
        if (row.open_files != 0) limit.emplace(row.open_files);
        VolumeProject p;
        if (auto refused = p.set_up("deep-folders", "256m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        const json open = {{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "lualatex"}};
        ASSERT_EQ(p->op(open, 60s).value("ok", false), true);
        const fs::path mirror = p->state_dir() / "e2e" / "mirror";
        auto builds = [&](const std::string& words) {
            const json auth = p->compile("auth");
            EXPECT_EQ(auth.value("ok", false), true) << words << ": " << auth.dump() << p->host().stderr_text();
        };

        ASSERT_EQ(p->stage({{"main.tex", document("\\directlua{for i = 1, " + std::to_string(row.depth) +
                                                  " do lfs.mkdir('d') lfs.chdir('d') end}Nested.")}})
                      .value("ok", false),
                  true);
        builds("the document that nests the folders");
        ASSERT_EQ(qvtest::nested_depth(mirror), row.depth);

        ASSERT_EQ(p->stage({{"main.tex", document("Fixed.")}}).value("ok", false), true);
        builds("the fixed document, in the same session");
        const std::string log = p->host().stderr_text();
        EXPECT_EQ(log.find("build.tmp leaves out the source folders below \"d/\u2026/d\"") != std::string::npos,
                  row.left_out)
            << log;

        const json clean = p->op({{"op", "stage"},
                                  {"files", {{{"path", "main.tex"}, {"text", document("Fixed, cleanly.")}}}},
                                  {"clean", true}},
                                 60s);
        ASSERT_EQ(clean.value("ok", false), true) << clean.dump();
        builds("the fixed document, after a stage with clean");

        ASSERT_EQ(p->close(), 0) << p->host().stderr_text();
        p->restart();
        ASSERT_EQ(p->op(open, 60s).value("ok", false), true);
        ASSERT_EQ(p->stage({{"main.tex", document("Fixed, in a new session.")}}).value("ok", false), true);
        builds("the fixed document, in a new session");
        EXPECT_EQ(qvtest::nested_depth(mirror), row.depth) << "the document's folders are the project's";

        // A file staged at their name takes the folders' place.
        ASSERT_EQ(p->stage({{"d", "A file now."}}).value("ok", false), true);
        EXPECT_EQ(qvtest::read_file(mirror / "d"), "A file now.");
        builds("the fixed document, the folders gone");
    }
}

// The daemon killed while a LuaTeX document that nested folders 2,100 deep runs on: the
// next session gives back what the job wrote in the build folder, the folders in the
// mirror stay (staging could have put them there), and the fixed document builds.
TEST(DeepFolders, AfterADaemonKilledWhileItsDocumentNestedFoldersTheFixedOneBuilds) {
    if (!qvtest::reference_available("lualatex")) return;
    constexpr int kDepth = 2100;
    VolumeProject p;
    if (auto refused = p.set_up("deep-folders-killed", "256m", {{"VORN_PASS_TIMEOUT_SECS", "120"}}); !refused.empty())
        QVTEST_SKIP_NO_VOLUME(refused);
    const json open = {{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "lualatex"}};
    ASSERT_EQ(p->op(open, 60s).value("ok", false), true);
    const fs::path mirror = p->state_dir() / "e2e" / "mirror";
    ASSERT_EQ(p->stage({{"main.tex", document("\\directlua{for i = 1, " + std::to_string(kDepth) +
                                              " do lfs.mkdir('d') lfs.chdir('d') end}\\loop\\iftrue\\repeat")}})
                  .value("ok", false),
              true);
    p->host().send({{"op", "compile"}, {"op_id", "c-nesting"}, {"edit_id", "e-nesting"}, {"wait", "auth"}});
    // Killed once the document's folders are all there: its pass then turns without end.
    for (int i = 0; i < 12000 && qvtest::nested_depth(mirror) < kDepth; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(qvtest::nested_depth(mirror), kDepth) << p->host().stderr_text();
    ::kill(p->host().pid(), SIGKILL);
    // The guard ends the killed daemon's programs.
    auto left = [&] {
        for (int pid : processes_under(p->dir()))
            if (qvtest::proc_file_text(fs::path("/proc") / std::to_string(pid) / "comm") != "vornd-guard\n")
                return true;
        return false;
    };
    for (int i = 0; i < 6000 && left(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(left()) << "the killed daemon's programs outlived it by a minute";
    p->restart();
    ASSERT_EQ(p->op(open, 60s).value("ok", false), true);
    EXPECT_EQ(qvtest::nested_depth(mirror), kDepth);
    ASSERT_EQ(p->stage({{"main.tex", document("Fixed.")}}).value("ok", false), true);
    const json auth = p->compile("auth");
    EXPECT_EQ(auth.value("ok", false), true) << auth.dump() << p->host().stderr_text();
}

}  // namespace
