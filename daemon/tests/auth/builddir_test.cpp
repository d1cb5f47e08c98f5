// The build folder mirror: the fingerprint, the skeleton, asset links with their
// shadowing test, the project-root image and its manifest, and the last good family put
// back after a job that ended short.
#include "builddir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "family.h"
#include "owndir.h"
#include "qvtest/support.h"

using namespace vornd::auth;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    qvtest::write_file(p, content);
}

TEST(MirrorFingerprint, NamesTextBytesAndOtherSizes) {
    qvtest::TempDir d;
    put(d / "fig.png", "abc");
    put(d / "main.tex", "hello\n");
    EXPECT_EQ(mirror_fingerprint(d.path()), 0x59878be3f9ea03fdull);

    const auto base = mirror_fingerprint(d.path());
    put(d / "fig.png", "xyz");  // same size, other bytes: unchanged
    EXPECT_EQ(mirror_fingerprint(d.path()), base);
    put(d / ".hidden", "anything");
    put(d / ".vornd/build.tmp/main.aux", "x");
    EXPECT_EQ(mirror_fingerprint(d.path()), base);
    put(d / "fig.png", "abcd");  // another size
    EXPECT_NE(mirror_fingerprint(d.path()), base);
    put(d / "fig.png", "abc");
    put(d / "main.tex", "hello!\n");
    EXPECT_NE(mirror_fingerprint(d.path()), base);
}

TEST(MirrorFingerprint, ALinkBackUpTheTreeDoesNotLoop) {
    qvtest::TempDir d;
    put(d / "a/main.tex", "x");
    const std::uint64_t without = mirror_fingerprint(d.path());
    fs::create_directory_symlink(d.path(), d / "a/up");
    // A folder already walked adds nothing when a link leads to it again. The walk runs
    // on a thread of its own so that a loop fails here and now, not at the suite's timeout.
    auto walk = std::make_shared<std::packaged_task<std::uint64_t()>>([p = d.path()] { return mirror_fingerprint(p); });
    std::future<std::uint64_t> with = walk->get_future();
    std::thread([walk] { (*walk)(); }).detach();
    if (with.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "mirror_fingerprint still walking after 20 s: the link loops\n");
        std::_Exit(1);  // the walking thread cannot be stopped
    }
    EXPECT_EQ(with.get(), without);

    // A link to a folder outside the walked ones is followed like a folder.
    qvtest::TempDir outside;
    put(outside / "ch.tex", "y");
    fs::create_directory_symlink(outside.path(), d / "a/chapters");
    EXPECT_NE(mirror_fingerprint(d.path()), without);
}

TEST(BuildDir, GraphicAndSourceNames) {
    for (const char* g : {"a.png", "A.PNG", "x.JpEg", ".ps", "f.jbig2", "t.TIFF"}) EXPECT_TRUE(is_graphic(g)) << g;
    for (const char* g : {"a.png.txt", "png", "a.svg"}) EXPECT_FALSE(is_graphic(g)) << g;
    for (const char* s : {"a.tex", "x.sty", ".fd", "b.fd", "m.synctex.gz", "r.bib"})
        EXPECT_TRUE(is_tex_source_or_product(s)) << s;
    for (const char* s : {"a.TEX", "fd", "data.csv", "a.png"}) EXPECT_FALSE(is_tex_source_or_product(s)) << s;
    EXPECT_EQ(job_output_names("main"), (std::vector<std::string>{"main.pdf", "main.xdv", "main.dvi", "main.log",
                                                                  "main.synctex.gz", "main.fls"}));
}

TEST(BuildDir, SkeletonAndAssetLinksFromTheTop) {
    qvtest::TempDir d;
    const fs::path src = d / "src", build = d / "build";
    put(src / "main.tex", "x");
    put(src / "main.pdf", "old output");
    put(src / "sub/main.pdf", "a figure");
    put(src / "data/values.dat", "1 2");
    put(src / "fig/a.png", "png");
    put(src / "main.aux", "aux");
    put(src / ".vornd/build/x.png", "never");
    fs::create_directories(build / "fig");
    put(build / "data/values.dat", "a file a job wrote");
    ASSERT_TRUE(mirror_dir_skeleton::walk(src, "", build));
    EXPECT_TRUE(fs::is_directory(build / "sub"));
    EXPECT_FALSE(fs::exists(build / ".vornd"));
    vornd::assetlinks::AssetLinks links;
    ASSERT_TRUE(sync_mirror_assets::walk(src, "", build, job_output_names("main"), {src, ""}, true, links));
    EXPECT_TRUE(fs::is_symlink(build / "fig/a.png"));
    EXPECT_EQ(fs::read_symlink(build / "fig/a.png"), src / "fig/a.png");
    EXPECT_TRUE(fs::is_symlink(build / "sub/main.pdf"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "main.pdf")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "main.tex")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "main.aux")));
    EXPECT_FALSE(fs::is_symlink(build / "data/values.dat"));  // the real file wins
    // A removed figure leaves a dangling link that the prune takes away.
    fs::remove(src / "fig/a.png");
    sync_mirror_assets::prune_dangling(build);
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "fig/a.png")));
}

TEST(BuildDir, ShadowedGraphicIsLinkedOnlyWhenGraphicsAreExempt) {
    for (bool exempt : {true, false}) {
        SCOPED_TRACE(exempt);
        qvtest::TempDir d;
        const fs::path project = d / "p", build = d / "build";
        put(project / "main/fig/a.png", "inner");
        put(project / "fig/a.png", "outer wins the search");
        put(project / "main/main.tex", "x");
        fs::create_directories(build / "fig");
        vornd::assetlinks::AssetLinks links;
        links.place(project / "main/fig/a.png", build / "fig/a.png");
        ASSERT_TRUE(sync_mirror_assets::walk(project / "main", "", build, job_output_names("main"), {project, "main"},
                                             exempt, links));
        EXPECT_EQ(fs::is_symlink(build / "fig/a.png"), exempt);
    }
}

// The walk after a pass links what the pass made beside the sources, a folder of it too,
// and leaves every entry already there as it is: a link (a reader of the build folder may
// be reading through it, so it is not made again), a file a run wrote.
TEST(BuildDir, AWalkOfTheVacantPlacesLinksOnlyWhereNothingStands) {
    qvtest::TempDir d;
    const fs::path src = d / "src", build = d / "build";
    put(src / "main.tex", "x");
    put(src / "fig/a.png", "png");
    ASSERT_TRUE(mirror_dir_skeleton::walk(src, "", build));
    // A link there already, told from one made afresh by its target.
    vornd::assetlinks::AssetLinks links;
    put(d / "kept.png", "png");
    links.place(d / "kept.png", build / "fig/a.png");
    put(src / "myfont.tfm", "tfm");
    put(src / "made/myfont.600pk", "pk");
    put(src / "data.dat", "the project's");
    put(build / "data.dat", "a file a run wrote");
    put(src / "main.log", "never linked");
    ASSERT_TRUE(sync_mirror_assets::walk(src, "", build, job_output_names("main"), {src, ""}, true, links,
                                         sync_mirror_assets::Placing::Vacant));
    EXPECT_EQ(fs::read_symlink(build / "fig/a.png"), d / "kept.png");
    EXPECT_EQ(fs::read_symlink(build / "myfont.tfm"), src / "myfont.tfm");
    EXPECT_EQ(fs::read_symlink(build / "made/myfont.600pk"), src / "made/myfont.600pk");
    EXPECT_FALSE(fs::is_symlink(build / "data.dat"));
    EXPECT_EQ(qvtest::read_file(build / "data.dat"), "a file a run wrote");
    EXPECT_FALSE(fs::exists(fs::symlink_status(build / "main.log")));
}

TEST(BuildDir, ProjectImageCopiesKeepsAndRemoves) {
    qvtest::TempDir d;
    const fs::path project = d / "p", build = d / "build";
    put(project / "paper/main.tex", "root");
    put(project / "main.tex", "top-level file named like the root");
    put(project / "macros.sty", "m");
    put(project / "refs.bib", "never copied");
    put(project / "fig.png", "never copied");
    put(project / "big.tex", std::string(kImageMaxBytes, 'x'));
    put(project / "bigger.tex", std::string(kImageMaxBytes + 1, 'x'));
    put(project / ".vornd/state.tex", "skipped at the top");
    put(build / "notmine.tex", "a file the image never wrote");
    put(project / "notmine.tex", "project copy");
    vornd::assetlinks::AssetLinks links;
    ASSERT_TRUE(sync_project_image::sync(project, build, "paper", "main.tex", "main", links));
    EXPECT_EQ(qvtest::read_file(image_manifest(build)), "big.tex\nmacros.sty\npaper/main.tex\n");
    EXPECT_EQ(qvtest::read_file(build / "notmine.tex"), "a file the image never wrote");
    EXPECT_FALSE(fs::exists(build / "bigger.tex"));
    EXPECT_FALSE(fs::exists(build / "refs.bib"));
    EXPECT_FALSE(fs::exists(build / "main.tex"));
    // A current copy stays; a touched one is copied again; a removed one goes.
    put(build / "macros.sty", "m");  // same size, new time: copied again
    fs::remove(project / "big.tex");
    ASSERT_TRUE(sync_project_image::sync(project, build, "paper", "main.tex", "main", links));
    EXPECT_FALSE(fs::exists(build / "big.tex"));
    EXPECT_EQ(fs::last_write_time(build / "macros.sty"), fs::last_write_time(project / "macros.sty"));
    EXPECT_EQ(qvtest::read_file(image_manifest(build)), "macros.sty\npaper/main.tex\n");
}

// The image copies the project's files whatever their names, those the daemon once used
// for its own copies in the making and its manifest among them: each copy keeps its
// file's bytes, and nothing of the daemon's lies among them.
TEST(BuildDir, ProjectImageFilesAtTheDaemonsOldNamesAreCopiedWhole) {
    qvtest::TempDir d;
    const fs::path project = d / "p", build = d / "build";
    put(project / "paper/main.tex", "root");
    put(project / kOldImageManifest, "the project's own file\n");
    // In both orders of making, as a listing may give them either way.
    for (const char* stem : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        const std::string first = std::string(stem) + ((*stem - 'a') % 2 ? ".tex" : ".vornd-image-tmp");
        const std::string second = std::string(stem) + ((*stem - 'a') % 2 ? ".vornd-image-tmp" : ".tex");
        put(project / first, first + "\n");
        put(project / second, second + "\n");
    }
    vornd::assetlinks::AssetLinks links;
    for (int job = 1; job <= 2; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        ASSERT_TRUE(sync_project_image::sync(project, build, "paper", "main.tex", "main", links));
        EXPECT_EQ(qvtest::read_file_if_any(build / kOldImageManifest), "the project's own file\n");
        for (const char* stem : {"a", "b", "c", "d", "e", "f", "g", "h"})
            for (const char* ext : {".tex", ".vornd-image-tmp"}) {
                const std::string name = std::string(stem) + ext;
                EXPECT_EQ(qvtest::read_file_if_any(build / name), name + "\n") << name;
            }
        const auto manifest = sync_project_image::read_manifest(build);
        EXPECT_EQ(manifest.size(), 18u);
        EXPECT_TRUE(std::find(manifest.begin(), manifest.end(), kOldImageManifest) != manifest.end());
    }
}

// A build folder an earlier daemon left, with the manifest at its top: taken as the
// manifest, so that the copies it lists stay the image's and are kept up to date, and its
// name freed for the project's file. Once a manifest lies beside the folder, a file of that
// name in it is an image copy and stays.
TEST(BuildDir, AnEarlierDaemonsManifestIsTakenAndItsNameFreed) {
    qvtest::TempDir d;
    const fs::path project = d / "p", build = d / "build";
    put(project / "paper/main.tex", "root");
    put(project / "macros.sty", "the new macros");
    put(build / "macros.sty", "the macros an earlier job copied");
    put(build / kOldImageManifest, "macros.sty\n");
    sync_project_image::take_old_manifest(build);
    EXPECT_FALSE(fs::exists(build / kOldImageManifest));
    EXPECT_EQ(qvtest::read_file_if_any(image_manifest(build)), "macros.sty\n");
    vornd::assetlinks::AssetLinks links;
    ASSERT_TRUE(sync_project_image::sync(project, build, "paper", "main.tex", "main", links));
    EXPECT_EQ(qvtest::read_file(build / "macros.sty"), "the new macros");

    put(build / kOldImageManifest, "an image copy of the project's file\n");
    sync_project_image::take_old_manifest(build);
    EXPECT_EQ(qvtest::read_file_if_any(build / kOldImageManifest), "an image copy of the project's file\n");
    EXPECT_EQ(qvtest::read_file_if_any(image_manifest(build)), "macros.sty\npaper/main.tex\n");
    // A link of that name is the build's, never a manifest.
    fs::remove(build / kOldImageManifest);
    fs::remove(image_manifest(build));
    put(project / "linked", "macros.sty\n");
    fs::create_symlink(project / "linked", build / kOldImageManifest);
    sync_project_image::take_old_manifest(build);
    EXPECT_FALSE(fs::exists(image_manifest(build)));
    EXPECT_TRUE(fs::is_symlink(build / kOldImageManifest));
}

// The family files of a folder and their bytes.
std::map<std::string, std::string> family_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& rel : vornd::publish::family_files(dir)) out[rel.generic_string()] = qvtest::read_file(dir / rel);
    return out;
}

// A job that ended short leaves its build folder's family as the last good job published
// it, each file whole, or none at all; what is not of the family stays.
TEST(BuildDir, TheLastGoodFamilyIsPutBackWholeOrNone) {
    using Files = std::map<std::string, std::string>;
    const Files good = {{"main.aux", "\\relax\n\\newlabel{a}{{1}{1}}\n"},
                        {"main.toc", "\\contentsline {section}{a}{1}\n"},
                        {"ch/one.aux", "\\relax\n"}};
    const struct Case {
        const char* name;
        std::optional<Files> published;       // none: no published folder is known
        bool made = true;                     // the published folder exists
        Files build;                          // the build folder's family as the job left it
        std::vector<std::string> in_the_way;  // folders holding a file, at family names
        Files after;
        bool linked = false;  // the published folder is a link to a folder that holds the files
    } cases[] = {
        {"cut files back whole, the rest of the last good family with them, the job's own gone",
         good,
         true,
         {{"main.aux", "\\relax\n\\newlabel{a}{{1"}, {"main.out", "\\BOOKMARK [1]"}, {"main.toc", "old"}},
         {},
         good},
        {"already the last good family", good, true, good, {}, good},
        {"no published folder known", std::nullopt, true, {{"main.aux", "cut"}, {"main.toc", "old"}}, {}, {}},
        {"a published folder no good job filled yet", Files{}, false, {{"main.aux", "cut"}}, {}, {}},
        {"a folder in the way of one of them", good, true, {{"main.toc", "old"}, {"main.bbl", "b"}}, {"main.aux"}, {}},
        {"a link a document planted at the published folder", good, true, {{"main.aux", "cut"}}, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir d("vorn-lastgood");
        const fs::path build = d / "build.tmp", published = d / "build";
        fs::create_directories(build);
        put(build / "main.log", "the log");
        for (const auto& [name, bytes] : c.build) put(build / name, bytes);
        for (const auto& name : c.in_the_way) put(build / name / "x", "in the way");
        const fs::path holder = c.linked ? d / "elsewhere" : published;
        if (c.published && c.made) {
            fs::create_directories(holder);
            for (const auto& [name, bytes] : *c.published) put(holder / name, bytes);
        }
        if (c.linked) fs::create_directory_symlink(holder, published);
        put_back_last_good_family(c.published ? published : fs::path(), build);
        EXPECT_EQ(family_of(build), c.after);
        EXPECT_EQ(qvtest::read_file(build / "main.log"), "the log");
        for (const auto& name : c.in_the_way) EXPECT_TRUE(fs::exists(build / name / "x")) << name;
        if (c.published && c.made) {
            EXPECT_EQ(family_of(holder), *c.published) << "the published family changed";
        }
    }
    // A file already whole is not written again.
    qvtest::TempDir d("vorn-lastgood");
    put(d / "build" / "main.aux", "same");
    put(d / "build.tmp" / "main.aux", "same");
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat((d / "build.tmp" / "main.aux").c_str(), &before), 0);
    put_back_last_good_family(d / "build", d / "build.tmp");
    ASSERT_EQ(::stat((d / "build.tmp" / "main.aux").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(BuildDir, ProjectImageManifestCannotSteerDeletionsOutside) {
    qvtest::TempDir d;
    const fs::path project = d / "p", build = d / "build";
    put(project / "paper/main.tex", "root");
    put(d / "victim.txt", "keep me");
    put(image_manifest(build), "../victim.txt\n/etc/passwd\n");
    vornd::assetlinks::AssetLinks links;
    ASSERT_TRUE(sync_project_image::sync(project, build, "paper", "main.tex", "main", links));
    EXPECT_TRUE(fs::exists(d / "victim.txt"));
}

}  // namespace
