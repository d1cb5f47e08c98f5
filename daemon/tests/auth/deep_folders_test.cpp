// The walks of a project's folders against folders a document's Lua nested without end
// (lfs.mkdir and lfs.chdir in a loop): 2,100 deep, where the path of the deepest is longer
// than the system opens, and 1,100 deep under a limit of 1,024 open files, where a walk
// that holds a descriptor for each folder it is in runs out of them. Each walk ends as it
// does on a shallow tree: what a file name reaches is walked, what lies deeper is passed
// over or (where the walk goes by descriptor) reached too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "builddir.h"
#include "carried.h"
#include "citecache.h"
#include "config.h"
#include "convtmp.h"
#include "family.h"
#include "log_capture.h"
#include "outcome.h"
#include "pathx.h"
#include "qvtest/support.h"
#include "writebound.h"

using namespace vornd;
using namespace vornd::auth;
namespace fs = std::filesystem;

namespace {

// The usual limit of open files, and a depth past it.
constexpr std::uint64_t kUsualLimit = 1024;
constexpr int kPastTheLimit = 1100;
// A depth whose path ("d/" each) is longer than the system opens.
constexpr int kPastAPath = 2100;

// Whether the entry `leaf` of the folder `depth` folders "d" below `dir` has a path the
// system opens.
bool reaches(const fs::path& dir, int depth, const std::string& leaf) {
    return dir.native().size() + 2 * static_cast<std::size_t>(depth) + 1 + leaf.size() < PATH_MAX;
}
// How deep the folders "d" below `dir` go where each has a path the system opens.
int reachable_depth(const fs::path& dir) { return static_cast<int>((PATH_MAX - 1 - dir.native().size()) / 2); }

struct Row {
    const char* walk;
    // Lays out its folders in `dir` with the document's folders `depth` deep, walks them
    // and checks what the walk did.
    std::function<void(const fs::path& dir, int depth)> check;
};

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    qvtest::write_file(p, content);
}

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {"the build folder's skeleton",
         [](const fs::path& dir, int depth) {
             const fs::path src = dir / "src", build = dir / "build";
             fs::create_directories(src / "sub");
             fs::create_directories(build);
             qvtest::nest_folders(src, depth);
             vornd_test::LogCapture log;
             ASSERT_TRUE(mirror_dir_skeleton::walk(src, "", build));
             EXPECT_TRUE(fs::is_directory(build / "sub"));
             const int made = std::min(depth, reachable_depth(build));
             EXPECT_EQ(qvtest::nested_depth(build), made);
             EXPECT_EQ(log.contains("build.tmp leaves out the source folders below \"d/\u2026/d\" (" +
                                    std::to_string(made + 1) + " folders deep)"),
                       made < depth)
                 << ::testing::PrintToString(log.lines());
         }},
        {"the asset links",
         [](const fs::path& dir, int depth) {
             const fs::path src = dir / "src", build = dir / "build";
             put(src / "fig/a.png", "png");
             qvtest::nest_folders(src, depth, "deep.png");
             ASSERT_TRUE(mirror_dir_skeleton::walk(src, "", build));
             assetlinks::AssetLinks links;
             const auto placed =
                 sync_mirror_assets::walk(src, "", build, job_output_names("main"), {src, ""}, true, links);
             ASSERT_TRUE(placed) << placed.error().chain_text();
             EXPECT_TRUE(fs::is_symlink(build / "fig/a.png"));
             EXPECT_EQ(qvtest::nested_has(build, depth, "deep.png"), reaches(build, depth, "deep.png"));
         }},
        {"the prune of dangling links",
         [](const fs::path& dir, int depth) {
             const fs::path build = dir / "build";
             put(dir / "kept.png", "png");
             put(build / "x", "");
             fs::create_symlink(dir / "kept.png", build / "kept.png");
             fs::create_symlink(dir / "gone.png", build / "gone.png");
             qvtest::nest_folders(build, depth, "file.tmp");
             {
                 // A dangling link at the bottom, made through the folders' descriptors.
                 UniqueFd bottom(qvtest::open_nested(build, depth));
                 ASSERT_EQ(::symlinkat("../gone.png", bottom.get(), "gone.png"), 0);
             }
             sync_mirror_assets::prune_dangling(build);
             EXPECT_TRUE(fs::is_symlink(build / "kept.png"));
             EXPECT_FALSE(fs::exists(fs::symlink_status(build / "gone.png")));
             EXPECT_FALSE(qvtest::nested_has(build, depth, "gone.png"));
             EXPECT_TRUE(qvtest::nested_has(build, depth, "file.tmp"));
         }},
        {"the project-root image",
         [](const fs::path& dir, int depth) {
             const fs::path project = dir / "p", build = dir / "b";
             put(project / "paper/main.tex", "root");
             put(project / "macros.sty", "m");
             qvtest::nest_folders(project, depth, "deep.sty");
             assetlinks::AssetLinks links;
             const auto copied = sync_project_image::sync(project, build, "paper", "main.tex", "main", links);
             ASSERT_TRUE(copied) << copied.error().chain_text();
             EXPECT_EQ(qvtest::read_file(build / "macros.sty"), "m");
             const bool deep = reaches(build, depth, "deep.sty");
             EXPECT_EQ(qvtest::nested_has(build, depth, "deep.sty"), deep);
             const auto manifest = sync_project_image::read_manifest(build);
             EXPECT_EQ(manifest.size(), deep ? 3u : 2u);
         }},
        {"the mirror's fingerprint",
         [](const fs::path& dir, int depth) {
             put(dir / "main.tex", "hello\n");
             qvtest::nest_folders(dir, depth, "deep.tex");
             const auto before = mirror_fingerprint(dir);
             EXPECT_EQ(mirror_fingerprint(dir), before);
             // Another file at the bottom changes it where a name reaches it.
             qvtest::nest_folders(dir, depth, "other.tex");
             EXPECT_EQ(mirror_fingerprint(dir) != before, reaches(dir, depth, "other.tex"));
             put(dir / "main.tex", "hello!\n");
             EXPECT_NE(mirror_fingerprint(dir), before);
         }},
        {"the purge of text inputs an earlier job wrote",
         [](const fs::path& dir, int depth) {
             put(dir / "top.tex", "x");
             put(dir / "main.aux", "kept");
             qvtest::nest_folders(dir, depth, "old.tex");
             purge_carried_inputs(dir, false);
             EXPECT_FALSE(fs::exists(dir / "top.tex"));
             EXPECT_TRUE(fs::exists(dir / "main.aux"));
             // At any depth: each goes through its folder's descriptor.
             EXPECT_FALSE(qvtest::nested_has(dir, depth, "old.tex"));
         }},
        {"the auxiliary family",
         [](const fs::path& dir, int depth) {
             put(dir / "main.aux", "a");
             qvtest::nest_folders(dir, depth, "deep.aux");
             const auto family = publish::family_files(dir);
             const bool deep = reaches(dir, depth, "deep.aux");
             ASSERT_EQ(family.size(), deep ? 2u : 1u);
             if (deep) {
                 EXPECT_EQ(publish::path_text(family.front()).size(), 2 * depth + 8u);
                 EXPECT_EQ(qvtest::read_file(dir / family.front()), "");
             }
         }},
        {"the cite store's scan of bibliographies",
         [](const fs::path& dir, int depth) {
             put(dir / "refs.bib", "@misc{a}");
             qvtest::nest_folders(dir, depth, "deep.bib");
             std::vector<std::pair<std::string, std::string>> bibs, bsts;
             citecache::scan_mirror_bib_inputs::walk(dir, "", bibs, bsts);
             EXPECT_EQ(bibs.size(), reaches(dir, depth, "deep.bib") ? 2u : 1u);
         }},
        {"the removal of a tree",
         [](const fs::path& dir, int depth) {
             put(dir / "tree/x.aux", "");
             qvtest::nest_folders(dir / "tree", depth, "deep.aux");
             UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             const auto removed = pathx::remove_tree_at(at.get(), "tree");
             ASSERT_TRUE(removed) << removed.error().chain_text();
             EXPECT_FALSE(fs::exists(dir / "tree"));
         }},
        {"the removal of a stale entry at a name the daemon needs",
         [](const fs::path& dir, int depth) {
             fs::create_directories(dir / "build.tmp.held");
             qvtest::nest_folders(dir / "build.tmp.held", depth);
             remove_stale_entry(dir / "build.tmp.held");
             EXPECT_FALSE(fs::exists(dir / "build.tmp.held"));
         }},
        {"the best-effort snapshot's restore",
         [](const fs::path& dir, int depth) {
             const fs::path build = dir / "build.tmp", snap = best_effort_snapshot_dir(build);
             put(build / "main.aux", "torn");
             put(snap / "main.aux", "whole");
             qvtest::nest_folders(snap, depth);
             const auto restored = restore_errored_pass(build);
             ASSERT_TRUE(restored) << restored.error().chain_text();
             EXPECT_EQ(qvtest::read_file(build / "main.aux"), "whole");
             EXPECT_FALSE(fs::exists(snap));
         }},
        {"the note of what the build folder held, and a killed job's take-back",
         [](const fs::path& dir, int depth) {
             const fs::path mirror = dir / "m", build = mirror / ".vornd/build.tmp";
             put(mirror / "main.tex", "x");
             fs::create_directories(build);
             qvtest::nest_folders(mirror, depth);
             qvtest::nest_folders(build, depth);
             std::optional<HeldNote> note(std::in_place, build, mirror);
             // What the killed job made at the bottom of the build folder goes at the next
             // open; the document's folders in the rest of the mirror stay.
             qvtest::nest_folders(build, depth, "made.dat");
             const fs::path held = mirror / ".vornd/build.tmp.held";
             const fs::path kept = dir / "kept.held";
             fs::copy_file(held, kept);
             note.reset();
             fs::rename(kept, held);
             EXPECT_TRUE(HeldNote::bring_back(build, mirror, {}));
             EXPECT_FALSE(qvtest::nested_has(build, depth, "made.dat"));
             EXPECT_EQ(qvtest::nested_depth(build), depth);
             EXPECT_EQ(qvtest::nested_depth(mirror), depth);
         }},
        {"a run's temporary folder",
         [](const fs::path& dir, int depth) {
             // What a document's programs nest in TMPDIR goes with the run's folder.
             const fs::path tmp = dir / "convtmp" / "1-1";
             fs::create_directories(tmp);
             qvtest::nest_folders(tmp, depth, "left.log");
             convtmp::PrivateTmp(tmp).release();
             EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
         }},
    };
    return all;
}

void run_rows(int depth) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.walk);
        qvtest::TempDir dir;
        {
            std::optional<qvtest::OpenFileLimit> limit;
            if (depth == kPastTheLimit) limit.emplace(kUsualLimit);
            ASSERT_NO_FATAL_FAILURE(row.check(dir.path(), depth));
        }
        // The temporary folder's own clean-up holds a descriptor for each folder it is in.
        const auto removed = pathx::remove_tree(dir.path());
        EXPECT_TRUE(removed) << removed.error().chain_text();
    }
}

TEST(DeepFolders, EveryWalkOfTheProjectsFoldersEndsPastWhereAPathReaches) { run_rows(kPastAPath); }

TEST(DeepFolders, EveryWalkOfTheProjectsFoldersEndsPastTheDescriptorsAProcessMayHold) { run_rows(kPastTheLimit); }

}  // namespace
