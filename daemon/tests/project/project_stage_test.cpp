// Staging host files into the mirror and the preview child: refusals, obstacles, folds,
// shadowed copies, binary size paths and the unsafe cases.
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base64.h"
#include "family.h"
#include "project_fixture.h"
#include "sys.h"

namespace {

using namespace project_test;

TEST(ProjectStage, RefusalsChangeNothing) {
    struct Case {
        std::string name;
        std::vector<StageFile> files;
        bool fold;
        std::string code, message;
        std::vector<std::string> paths;
    };
    const std::string ok = "x";
    const Case cases[] = {
        {"unsafe third entry",
         {{"a.tex", ok, {}}, {"b.tex", ok, {}}, {"../c.tex", ok, {}}},
         false,
         "stage:unsafe_path",
         "rejected path \"../c.tex\"",
         {}},
        {"reserved", {{".vornd/x", ok, {}}}, false, "stage:reserved_path", "rejected path \".vornd/x\"", {}},
        {"reserved under a fold", {{".VORND/x", ok, {}}}, true, "stage:reserved_path", "rejected path \".VORND/x\"", {}},
        {"both bodies",
         {{"a.tex", ok, std::string("eA==")}},
         false,
         "infra:protocol",
         "file \"a.tex\" needs exactly one of text|base64",
         {}},
        {"bad base64", {{"a.bin", {}, std::string("eA=")}}, false, "infra:protocol", "file \"a.bin\" has invalid base64", {}},
        {"same file twice",
         {{"a.tex", std::string("1"), {}}, {"a.tex", std::string("2"), {}}},
         false,
         "stage:path_conflict",
         "path conflict: \"a.tex\" is staged twice with different contents",
         {"a.tex", "a.tex"}},
        {"other spelling",
         {{"KEEP.tex", ok, {}}},
         true,
         "stage:path_conflict",
         "path conflict: \"KEEP.tex\" is the project file \"keep.tex\" under another spelling on this filesystem",
         {"KEEP.tex", "keep.tex"}},
        {"needs folder",
         {{"plain/a.tex", ok, {}}},
         false,
         "stage:path_conflict",
         "path conflict: \"plain\" is a file in the project and \"plain/a.tex\" needs it to be a folder",
         {"plain/a.tex", "plain"}},
        {"holds files",
         {{"figs", ok, {}}},
         false,
         "stage:path_conflict",
         "path conflict: \"figs\" is a folder in the project (it holds \"figs/b/c.png\")",
         {"figs", "figs/b/c.png"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto p = f.make("main.tex");
        f.tmp.write("mirror/keep.tex", "kept");
        f.tmp.write("mirror/plain", "a file");
        f.tmp.write("mirror/figs/b/c.png", "png");
        p->book("keep.tex", "kept");
        if (c.fold) p->set_name_fold(true, false);
        auto r = p->stage_batch(c.files, false);
        ASSERT_TRUE(std::holds_alternative<StageRejected>(r)) << c.name;
        const auto& rej = std::get<StageRejected>(r);
        EXPECT_EQ(rej.reason.code(), c.code) << c.name;
        EXPECT_EQ(rej.message, c.message) << c.name;
        EXPECT_EQ(rej.paths, c.paths) << c.name;
        EXPECT_FALSE(fs::exists(f.tmp.path() / "mirror/a.tex")) << c.name;
        EXPECT_FALSE(fs::exists(f.tmp.path() / "mirror/b.tex")) << c.name;
        EXPECT_EQ(p->staged.size(), 1u) << c.name;
    }
}


TEST(ProjectStage, CleanRemovesObstaclesAndEmptyFoldersAlways) {
    Fixture f;
    auto p = f.make("main.tex");
    f.tmp.write("mirror/plain", "a file");
    fs::create_directories(f.tmp.path() / "mirror/empty/deeper");
    auto r = p->stage_batch({{"plain/a.tex", std::string("x"), {}}, {"empty", std::string("y"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r));
    EXPECT_EQ(std::get<StageOutcome>(r).staged, 2u);
    EXPECT_EQ(*sys::read_file(f.tmp.path() / "mirror/plain/a.tex"), "x");
    EXPECT_EQ(*sys::read_file(f.tmp.path() / "mirror/empty"), "y");
    // Without clean, a tree of empty folders still goes.
    fs::create_directories(f.tmp.path() / "mirror/e2/d");
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"e2", std::string("z"), {}}}, false)));
}

// Folders a document's Lua nested without end take a staged file's place as any folder
// does: deeper than a path reaches, and deeper than the descriptors the daemon may hold
// under a limit of 1,024 open files.
TEST(ProjectStage, FoldersNestedWithoutEndGiveAStagedFileTheirPlace) {
    const struct Row {
        int depth;
        std::uint64_t open_files;  // 0: the machine's limit
    } rows[] = {{2100, 0}, {1100, 1024}};
    for (const Row& row : rows) {
        for (bool clean : {false, true}) {
            SCOPED_TRACE(std::to_string(row.depth) + (clean ? " deep, clean" : " deep"));
            Fixture f;
            auto p = f.make("main.tex");
            fs::create_directories(f.mirror());
            qvtest::nest_folders(f.mirror(), row.depth);
            std::optional<qvtest::OpenFileLimit> limit;
            if (row.open_files != 0) limit.emplace(row.open_files);
            auto r = p->stage_batch({{"d", std::string("a file"), {}}}, clean);
            ASSERT_TRUE(std::holds_alternative<StageOutcome>(r)) << std::get<StageRejected>(r).message;
            EXPECT_EQ(*sys::read_file(f.mirror() / "d"), "a file");
        }
    }
}

TEST(ProjectStage, CleanReplacesAnotherSpellingAndForgetsUnnamedFiles) {
    Fixture f;
    f.tmp.write("mirror/main.tex", "% pages: 1\n");
    auto p = f.make("main.tex");
    p->set_name_fold(true, false);  // ext4 folds nothing: the fold is injected
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(
        p->stage_batch({{"main.tex", std::string("% pages: 1\n"), {}}, {"keep.tex", std::string("k"), {}}}, false)));
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    auto r = p->stage_batch({{"main.tex", std::string("% pages: 1\n"), {}}, {"KEEP.tex", std::string("K"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r));
    EXPECT_TRUE(std::get<StageOutcome>(r).forgot);
    EXPECT_FALSE(fs::exists(f.mirror() / "keep.tex"));
    EXPECT_EQ(*sys::read_file(f.mirror() / "KEEP.tex"), "K");
    EXPECT_FALSE(p->staged.count("keep.tex"));
    EXPECT_EQ(p->fold_index.at("keep.tex"), "KEEP.tex");
    EXPECT_TRUE(p->vfs_forgotten.count("keep.tex"));
    // With clean, a staged file the batch does not name goes from the mirror and the book.
    auto r2 = p->stage_batch({{"main.tex", std::string("% pages: 1\n"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    EXPECT_FALSE(fs::exists(f.mirror() / "KEEP.tex"));
    EXPECT_EQ(p->staged.size(), 1u);
    // An empty batch is accepted and, with clean, removes every staged file.
    auto r3 = p->stage_batch({}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r3));
    EXPECT_EQ(std::get<StageOutcome>(r3).staged, 0u);
    EXPECT_TRUE(p->staged.empty());
    p->kill_child();
}


TEST(ProjectStage, TextEqualToDiskSendsNothingAndShadowedCopiesReopen) {
    Fixture f;
    f.tmp.write("mirror/sub/main.tex", "% pages: 1\n");
    auto p = f.make("sub/main.tex");
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    f.tmp.write("mirror/same.tex", "same");
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"same.tex", std::string("same"), {}}}, false)));
    EXPECT_FALSE(p->vfs_open.count("same.tex"));
    // sub/x.tex is held open; a new top-level x.tex hides it in the nested root's search
    // (mirror before "."), so its copy is closed and opened again after the new file.
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"sub/x.tex", std::string("inner"), {}}}, false)));
    ASSERT_TRUE(p->vfs_open.count("sub/x.tex"));
    p->binary_changed = false;
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"x.tex", std::string("outer"), {}}}, false)));
    EXPECT_TRUE(p->binary_changed) << "a reopened shadowed copy asks for a rescan";
    ASSERT_TRUE(f.wait_commands(4));
    auto cmds = f.commands();
    const std::string m = f.mirror().string();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "[\"open\",\"" + m + "/sub/x.tex\",\"inner\"]");
    EXPECT_EQ(cmds[1], "[\"close\",\"" + m + "/sub/x.tex\"]");
    EXPECT_EQ(cmds[2], "[\"open\",\"" + m + "/x.tex\",\"outer\"]");
    EXPECT_EQ(cmds[3], "[\"open\",\"" + m + "/sub/x.tex\",\"inner\"]");
    p->kill_child();
}


TEST(ProjectStage, SecurityCases) {
    Fixture f;
    qvtest::TempDir outside;
    auto p = f.make("main.tex");
    const fs::path m = f.mirror();
    // An ancestor linked outside the mirror.
    fs::create_directory_symlink(outside.path(), m / "out");
    auto r1 = p->stage_batch({{"out/evil.tex", std::string("x"), {}}}, false);
    ASSERT_TRUE(std::holds_alternative<StageRejected>(r1));
    EXPECT_EQ(std::get<StageRejected>(r1).reason.code(), "stage:unsafe_path");
    EXPECT_FALSE(fs::exists(outside.path() / "evil.tex"));
    // A FIFO at the target: reading it must not wait, and it is replaced by the rename.
    ASSERT_EQ(::mkfifo((m / "pipe.tex").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    auto r2 = p->stage_batch({{"pipe.tex", std::string("text"), {}}}, false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    EXPECT_EQ(*sys::read_file(m / "pipe.tex"), "text");
    // An obstacle behind a link: clean removes the link entry, never what it points at.
    std::ofstream(outside.path() / "precious") << "keep";
    fs::create_directory(outside.path() / "d");
    std::ofstream(outside.path() / "d/inside") << "keep";
    fs::create_directory_symlink(outside.path() / "d", m / "dirlink");
    auto r3 = p->stage_batch({{"dirlink", std::string("now a file"), {}}}, true);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r3));
    EXPECT_TRUE(fs::exists(outside.path() / "d/inside"));
    EXPECT_EQ(*sys::read_file(m / "dirlink"), "now a file");
    // A folder obstacle holding a link to an outside folder: the link goes, not its files.
    fs::create_directories(m / "figs");
    fs::create_directory_symlink(outside.path() / "d", m / "figs/inner");
    auto held = p->stage_batch({{"figs", std::string("file"), {}}}, false);
    ASSERT_TRUE(std::holds_alternative<StageRejected>(held));
    EXPECT_EQ(std::get<StageRejected>(held).paths, (std::vector<std::string>{"figs", "figs/inner"}));
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"figs", std::string("file"), {}}}, true)));
    EXPECT_TRUE(fs::exists(outside.path() / "d/inside"));
    EXPECT_EQ(*sys::read_file(m / "figs"), "file");
    // A link planted where a predictable temporary name (pid and the name's FNV-1a hash)
    // would be: the write uses a random name created exclusively, so nothing is written
    // through it.
    char hash[32];
    std::snprintf(hash, sizeof hash, "%llx", static_cast<unsigned long long>(publish::fnv1a64("t.tex")));
    fs::create_symlink(outside.path() / "precious", m / (".vornd-stage-" + std::to_string(::getpid()) + "-" + hash));
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(p->stage_batch({{"t.tex", std::string("t"), {}}}, false)));
    EXPECT_EQ(*sys::read_file(outside.path() / "precious"), "keep");
}


TEST(ProjectStage, LargeBinaryTakesTheLargePath) {
    Fixture f;
    auto p = f.make("main.tex");
    std::string small(kSmallBinaryMax, '\xfe'), large(kSmallBinaryMax + 1, '\xfe');
    auto r1 = p->stage_batch({{"s.bin", {}, base64::encode(small)}}, false);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r1));
    EXPECT_FALSE(std::get<StageOutcome>(r1).large_binary);
    EXPECT_TRUE(p->binary_changed);
    auto r2 = p->stage_batch({{"l.bin", {}, base64::encode(large)}}, false);
    ASSERT_TRUE(std::holds_alternative<StageOutcome>(r2));
    EXPECT_TRUE(std::get<StageOutcome>(r2).large_binary);
    EXPECT_TRUE(p->large_binary_pending);
}


}  // namespace
