// Figures and font files changing on disk, the figure epoch, and the resolution
// of figure names in the document and include directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstring>

#include "dvi_context.h"
#include "dvi_figures.h"
#include "dvi_hooks.h"
#include "dvi_resolve.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

namespace fs = std::filesystem;

// Sets the file's modification time to `seconds` after the epoch.
void set_mtime(const fs::path& p, time_t seconds) {
    // The first field is the access time, the second the modification time. Fixed values make a
    // change visible without waiting for the file system's clock to tick; the call itself also
    // moves the change time to now.
    struct utimbuf t = {seconds, seconds};
    ASSERT_EQ(utime(p.c_str(), &t), 0);
}

// Figure records live for the process: earlier tests' files are gone by now.
void settle(qvl_ctx* ctx) {
    // One pass up front counts and reports the files that earlier tests left behind, so that the
    // counts and epochs a test reads afterwards come from its own files. The messages are thrown
    // away.
    testing::internal::CaptureStderr();
    dvi_revalidate_figures(ctx, nullptr);
    testing::internal::GetCapturedStderr();
}

// Runs the callable at once, inside the constructor, and keeps what it wrote to stderr; results
// come back through variables the lambda captures by reference. Googletest allows one stderr
// capture at a time, so the callable must not start another.
struct Captured {
    std::string err;
    template <class F>
    explicit Captured(F&& f) {
        testing::internal::CaptureStderr();
        f();
        err = testing::internal::GetCapturedStderr();
    }
};

// The cases ask for a match when, with leading ./ parts taken off, the names are equal or the
// shorter is the tail of the longer from a slash on. So a.pdf does not match ba.pdf, although the
// letters agree, and two absolute paths in different directories stay apart.
TEST(DviFigures, SameResource) {
    struct Case {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"fig/a.pdf", "/home/u/doc/fig/a.pdf", 1}, {"a.pdf", "ba.pdf", 0},         {"./a.pdf", "a.pdf", 1},
        {".//./a.pdf", "x/a.pdf", 1},              {"a.pdf", "a.pdf", 1},          {"a.pdf", "a.png", 0},
        {"/x/a.pdf", "/y/a.pdf", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dvi_same_resource(c.a, c.b), c.same) << c.a << " " << c.b;
}

// Walks one record through three states: untouched, with new permissions, and replaced. The epoch
// must move in the last one only, and a further pass must find nothing, which shows that a pass
// stores the identity it has just seen.
TEST(DviFigures, ReplacedFilesRaiseTheEpochOnceAndChangeTimesDoNot) {
    qvtest::TempDir dir("dvifig");
    texfont::Ctx ctx;
    settle(ctx);
    const fs::path fig = dir.write("fig.png", "not really a png");
    set_mtime(fig, 1000000);
    const std::string path = fig.string();
    dvi_note_figure(ctx, nullptr, path.c_str());
    const int before = dvi_figure_epoch();
    int changes = -1;
    Captured quiet([&] { changes = dvi_revalidate_figures(ctx, nullptr); });
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(dvi_figure_epoch(), before);

    // Only the change time moves: permissions are no content.
    ASSERT_EQ(chmod(fig.c_str(), 0600), 0);
    Captured chmodded([&] { changes = dvi_revalidate_figures(ctx, nullptr); });
    EXPECT_EQ(changes, 0) << chmodded.err;
    EXPECT_EQ(dvi_figure_epoch(), before);

    // A new file under the same name.
    fs::remove(fig);
    // Both the size, 16 bytes before and 15 now, and the modification time differ, so the test
    // does not hang on the new file getting another inode number.
    dir.write("fig.png", "another picture");
    set_mtime(fig, 2000000);
    Captured replaced([&] { changes = dvi_revalidate_figures(ctx, nullptr); });
    EXPECT_EQ(changes, 1);
    EXPECT_NE(replaced.err.find("[dvi] figure " + path + ": the file is not the one cached\n"), std::string::npos)
        << replaced.err;
    // The count is 0 because the figure was only noted by name and no image was loaded from it.
    EXPECT_NE(replaced.err.find("[dvi] figure " + path + " changed: dropped 0 cached image(s)\n"), std::string::npos);
    const int after = dvi_figure_epoch();
    EXPECT_GT(after, before);
    Captured again([&] { changes = dvi_revalidate_figures(ctx, nullptr); });
    EXPECT_EQ(changes, 0) << "the new identity was stored";
    EXPECT_EQ(dvi_figure_epoch(), after);
}

TEST(DviFigures, NotingTheSameFigureTwiceKeepsOneRecord) {
    qvtest::TempDir dir("dvifig");
    texfont::Ctx ctx;
    settle(ctx);
    const fs::path fig = dir.write("one.png", "x");
    // The relative spelling is taken from the current directory, so the two names noted below
    // reach the same file while differing as strings. Two records would give two changes instead
    // of one.
    const std::string rel = fs::relative(fig).string();
    dvi_note_figure(ctx, nullptr, ("./" + rel).c_str());
    dvi_note_figure(ctx, nullptr, rel.c_str());
    set_mtime(fig, 3000000);
    const int before = dvi_figure_epoch();
    int changes = 0;
    Captured c([&] { changes = dvi_revalidate_figures(ctx, nullptr); });
    EXPECT_EQ(changes, 1) << c.err;
    EXPECT_EQ(dvi_figure_epoch(), before + 1);
}

TEST(DviFigures, ChangedFontFilesLoadAgain) {
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(dejavu)) QVTEST_SKIP_MISSING("fonts-dejavu-core is not installed");
    qvtest::TempDir dir("dvifont");
    const fs::path font = dir / "Sans.ttf";
    fs::copy_file(dejavu, font);
    set_mtime(font, 1000000);
    texfont::Ctx ctx;
    settle(ctx);
    dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.path().c_str());
    dvi_context* c = nullptr;
    Captured made([&] { c = dvi_context_new(ctx, hooks); });
    // The slot outlives the font in it: the same pointer is read again after the reload and after
    // the file is gone.
    dvi_xdv_font_slot* slot = nullptr;
    Captured loaded([&] {
        dvi_resmanager_get_qvl_font(ctx, c->resources, font.c_str(), std::strlen(font.c_str()), 0, &slot);
    });
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(slot->font, nullptr) << loaded.err;
    const int before = dvi_figure_epoch();
    int changes = -1;
    ASSERT_EQ(chmod(font.c_str(), 0600), 0);
    Captured same([&] { changes = dvi_revalidate_figures(ctx, c->resources); });
    EXPECT_EQ(changes, 0) << same.err;
    // The bytes stay the same and only the time moves, which is enough for a reload. The pass
    // counts the font as one change and raises the figure epoch by one, as for a picture.
    set_mtime(font, 2000000);
    Captured touched([&] { changes = dvi_revalidate_figures(ctx, c->resources); });
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(dvi_figure_epoch(), before + 1);
    EXPECT_NE(touched.err.find("the file changed, loaded again"), std::string::npos) << touched.err;
    EXPECT_NE(slot->font, nullptr);
    // With the file removed the pass still counts one change, but there is nothing to load, so the
    // slot is left with a null font.
    fs::remove(font);
    Captured gone([&] { changes = dvi_revalidate_figures(ctx, c->resources); });
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(slot->font, nullptr);
    EXPECT_NE(gone.err.find("the file changed, not loadable"), std::string::npos) << gone.err;
    dvi_context_free(ctx, c);
}

TEST(DviResolve, CaseFoldedLastComponent) {
    qvtest::TempDir dir("dviresolve");
    // Needs a file system that tells case apart, or the two writes land in one file. Neither name
    // equals the Plot.PDF asked for; PLOT.pdf, the first in byte order, is expected whatever order
    // the directory lists them in.
    dir.write("Figs/plot.pdf", "a");
    dir.write("Figs/PLOT.pdf", "b");
    char out[RESOLVE_PATH_MAX];
    ASSERT_EQ(resolve_in_dir(dir.path().c_str(), "Figs/Plot.PDF", out), 1);
    EXPECT_EQ(std::string(out), (dir / "Figs/PLOT.pdf").string());
    EXPECT_EQ(resolve_in_dir(dir.path().c_str(), "figs/plot.pdf", out), 0) << "directories must exist as written";
    EXPECT_EQ(resolve_in_dir(dir.path().c_str(), "Figs/", out), 0);
    const std::string long_name(5000, 'a');
    EXPECT_EQ(resolve_join(dir.path().c_str(), long_name.c_str(), out), 0);
}

TEST(DviResolve, DocumentAndIncludeDirectoriesInOrder) {
    qvtest::TempDir doc("dvidoc"), shared("dvishared");
    doc.write("a.pdf", "doc");
    shared.write("a.pdf", "shared");
    doc.write("Fig.png", "only in doc, other case");
    // The include list is a run of NUL-terminated directories closed by an empty one. It is joined
    // piece by piece because a literal with NULs inside would end at the first when turned into a
    // std::string.
    const std::string includes = std::string(".") + '\0' + shared.path().string() + '\0' + '\0';
    dvi_resolve_figure_set_dirs(doc.path().c_str(), includes.c_str());
    char out[RESOLVE_PATH_MAX];
    std::string answer;
    Captured a([&] { answer = dvi_resolve_figure("a.pdf", out); });
    EXPECT_EQ(answer, (doc / "a.pdf").string());
    Captured dot([&] { answer = dvi_resolve_figure("./a.pdf", out); });
    EXPECT_TRUE(fs::equivalent(answer, shared / "a.pdf")) << answer;
    EXPECT_NE(dot.err.find("[dvi] figure ./a.pdf -> "), std::string::npos) << "found in an include directory";
    Captured folded([&] { answer = dvi_resolve_figure("fig.PNG", out); });
    EXPECT_EQ(answer, (doc / "Fig.png").string());
    EXPECT_NE(folded.err.find("[dvi] figure fig.PNG -> " + (doc / "Fig.png").string()), std::string::npos);
    // A name found nowhere comes back unchanged, so a caller can tell failure by comparing the
    // answer with what it asked for, as the TeX tree test below does.
    Captured absent([&] { answer = dvi_resolve_figure("none.pdf", out); });
    EXPECT_EQ(answer, "none.pdf");
    const std::string abs = (doc / "a.pdf").string();
    Captured absolute([&] { answer = dvi_resolve_figure(abs.c_str(), out); });
    EXPECT_EQ(answer, abs);
    EXPECT_EQ(absolute.err, "");
    // The directories are state of the process; clearing them keeps later tests from looking in
    // these folders.
    dvi_resolve_figure_set_dirs(nullptr, nullptr);
}

}  // namespace

namespace {

TEST(DviHooks, TexLiveNamesGetTheirKindsExtensions) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    texfont::Ctx ctx;
    qvtest::TempDir dir("dvihooks");
    const std::string none(1, '\0');
    dvi_hooks* hooks = dvi_texlive_hooks_inc(ctx, dir.path().c_str(), none.c_str());
    qvl_stream* map = nullptr;
    // The name has no suffix; the kind RES_MAP is what leads the lookup to the map file.
    Captured opened([&] { map = hooks->open_file(ctx, hooks->env, RES_MAP, "psfonts"); });
    EXPECT_NE(map, nullptr) << opened.err;
    EXPECT_NE(opened.err.find("[dvi] loading psfonts (kind RES_MAP)\n"), std::string::npos);
    qvl_stream_drop(ctx, map);
    qvl_stream* missing = nullptr;
    Captured failed([&] { missing = hooks->open_file(ctx, hooks->env, RES_ENC, "no-such-encoding"); });
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(failed.err.find("[dvi] open failed: no-such-encoding (kind RES_ENC)\n"), std::string::npos);

    // A figure found only in the TeX tree is announced once, and reported by its bare name.
    char out[RESOLVE_PATH_MAX];
    std::string answer;
    Captured first([&] { answer = dvi_resolve_figure("example-image.pdf", out); });
    if (answer == "example-image.pdf") QVTEST_SKIP_MISSING("the mwe package is not installed");
    EXPECT_NE(first.err.find("[dvi] figure example-image.pdf -> " + answer + " (TeX tree)\n"), std::string::npos)
        << first.err;
    // Asking again must write nothing, or a figure used on many pages would fill the log.
    Captured second([&] { answer = dvi_resolve_figure("example-image.pdf", out); });
    EXPECT_EQ(second.err, "");
    EXPECT_STREQ(dvi_resolve_figure_report("example-image.pdf", out), "example-image.pdf");
    dvi_drop_hooks(ctx, hooks);
    dvi_resolve_figure_set_dirs(nullptr, nullptr);
}

}  // namespace
