// Finding the engine's files: search places, case variants on disk and among
// the editor's files, the as-written rule for "./" names, cached listings and
// the fold rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "context.h"
#include "engine_tex.h"
#include "qvcommon/channel_wire.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override { old_cwd = fs::current_path(); }
    void TearDown() override {
        if (e) e->base.cls->destroy(&e->base, ctx);
        fs::current_path(old_cwd);
        qvl_drop_ctx(ctx);
    }
    // The engine of a document in `doc_dir` (the working directory), with the
    // include list given as a string of NUL-separated entries.
    void make(const fs::path& doc_dir, const std::string& includes = std::string()) {
        fs::create_directories(doc_dir);
        fs::current_path(doc_dir);
        list = includes + std::string(2, '\0');
        e = as_tex_engine(qvl_create_tex_engine(ctx, "/nonexistent", true, false, list.data(), "doc.tex", nullptr));
    }
    std::string found(const char* name) {
        const char* p = lookup_path(e, name, buffer, nullptr);
        return p ? p : "";
    }
    std::string variant(const char* name) {
        const char* p = casefold_lookup(e, name, buffer);
        return p ? p : "";
    }

    qvtest::TempDir dir;
    fs::path old_cwd;
    qvl_ctx* ctx = qvl_new_ctx();
    tex_engine* e = nullptr;
    std::string list;
    char buffer[ENGINE_NAME_MAX];
};

TEST_F(LookupTest, CaseVariantsOnDisk) {
    dir.write("doc/Figure.png", "x");
    dir.write("doc/Data.tex", "x");
    dir.write("doc/DATA.tex", "x");
    dir.write("doc/sub/Part.TEX", "x");
    make(dir / "doc");
    struct Case {
        const char* asked;
        const char* exact;    // lookup_path
        const char* folded;   // casefold_lookup after it
    } cases[] = {
        {"figure.png", "", "Figure.png"},
        {"Figure.png", "Figure.png", "Figure.png"},
        {"data.tex", "", "DATA.tex"},  // the first variant in byte order
        {"Data.tex", "Data.tex", "Data.tex"},
        {"sub/part.tex", "", "sub/Part.TEX"},
        {"./sub/part.tex", "", "./sub/Part.TEX"},
        {"nothing.tex", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(found(c.asked), c.exact) << c.asked;
        EXPECT_EQ(variant(c.asked), c.folded) << c.asked;
    }
}

TEST_F(LookupTest, AVariantInAnEarlierPlaceWinsOverAnExactNameLater) {
    dir.write("inc1/Foo.tex", "x");
    dir.write("inc2/foo.tex", "x");
    dir.write("inc2/bar.tex", "x");
    std::string inc1 = (dir / "inc1").string(), inc2 = (dir / "inc2").string();
    make(dir / "doc", inc1 + std::string(1, '\0') + inc2);
    EXPECT_EQ(found("foo.tex"), "") << "the engine is told to fold";
    EXPECT_EQ(variant("foo.tex"), "Foo.tex");
    EXPECT_EQ(found("Foo.tex"), inc1 + "/Foo.tex");
    EXPECT_EQ(found("bar.tex"), inc2 + "/bar.tex");
}

TEST_F(LookupTest, EditorFilesAreFoundThroughTheirVirtualDirectory) {
    make(dir / "doc");
    fileentry* notes = filesystem_lookup_or_create(ctx, e->fs, "sub/Notes.tex");
    notes->editor = qvl_buffer_new_from_copied_data(ctx, "x", 1);
    EXPECT_EQ(found("sub/notes.tex"), "");
    EXPECT_EQ(variant("sub/notes.tex"), "sub/Notes.tex");
    EXPECT_EQ(variant("notes.tex"), "") << "only its own directory holds it";
}

TEST_F(LookupTest, ListingsAreRebuiltAfterChangesAreDetected) {
    make(dir / "doc");
    EXPECT_EQ(variant("late.tex"), "");
    dir.write("doc/LATE.tex", "x");
    EXPECT_EQ(variant("late.tex"), "") << "the cached listing is still current";
    e->base.cls->detect_changes(&e->base, ctx);
    EXPECT_EQ(variant("late.tex"), "LATE.tex");
}

TEST_F(LookupTest, ProjectRootNamesAreTakenAsWritten) {
    // The document sits in root/sub; the include list is the root, then ".".
    dir.write("root/chap.tex", "root's");
    dir.write("root/sub/chap.tex", "sub's");
    dir.write("root/sub/only-here.tex", "x");
    std::string root = (dir / "root").string();
    make(dir / "root" / "sub", root + std::string(1, '\0') + ".");
    char out[ENGINE_NAME_MAX];
    channel_query q{};
    q.tag = qvwire::TAG_OPRD;
    q.fid = 3;
    q.kind = qvwire::KIND_TEX;
    q.path = "./chap.tex";
    ASSERT_TRUE(literal_as_written(e, &q, out));
    EXPECT_STREQ(out, "chap.tex");
    EXPECT_EQ(found(out), root + "/chap.tex") << "the root comes first in the search";
    q.path = "./chap.tex.tex";  // the engine trying an extension of the same name
    EXPECT_FALSE(literal_as_written(e, &q, out));
    q.fid = 4;
    q.path = "./only-here.tex";
    EXPECT_FALSE(literal_as_written(e, &q, out));
    q.path = "./chap.tex";
    q.kind = qvwire::KIND_PICT;
    EXPECT_FALSE(literal_as_written(e, &q, out)) << "TeX sources only";
    EXPECT_EQ(std::string(e->document_name), "./doc.tex");
}

TEST_F(LookupTest, OverlongNamesAreNotFoundAndDoNotHurt) {
    std::string inc = (dir / "inc").string();
    fs::create_directories(inc);
    make(dir / "doc", inc);
    std::string name(1100, 'n');
    EXPECT_EQ(found(name.c_str()), "");
    EXPECT_EQ(variant(name.c_str()), "");
    std::string deep = std::string(1000, 'd') + "/x.tex";
    EXPECT_EQ(found(deep.c_str()), "");
}

unsigned char fold_nothing(unsigned char c) { return c; }
unsigned char fold_dashes(unsigned char c) { return c == '-' ? '_' : engine_fold_ascii(c); }

TEST_F(LookupTest, TheFoldRuleIsTheEngines) {
    dir.write("doc/Figure.png", "x");
    dir.write("doc/my_file.tex", "x");
    make(dir / "doc");
    engine_set_fold_rule(e, fold_nothing);
    EXPECT_EQ(variant("figure.png"), "");
    engine_set_fold_rule(e, fold_dashes);
    EXPECT_EQ(variant("figure.png"), "Figure.png");
    EXPECT_EQ(variant("My-File.tex"), "my_file.tex");
}

}  // namespace

namespace {

// A name the engine asked for and found missing is looked up again when the editor opens
// a file whose name folds like it in the same folder; other names are left alone.
TEST_F(LookupTest, AnOpenedCaseTwinReResolvesTheMissingName) {
    make(dir / "doc");
    for (const char* asked : {"sub/Fig.tex", "sub/fig.tix", "other/FIG.TEX"}) {
        fileentry* f = filesystem_lookup_or_create(ctx, e->fs, asked);
        f->seen = 0;  // read (and found missing) by the engine
    }
    testing::internal::CaptureStderr();
    e->base.cls->find_file(&e->base, ctx, "sub/fig.TEX");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[casefold] sub/fig.TEX appeared: re-resolving sub/Fig.tex\n");
}

// Each open looks only at the names that fold like it, so a large project's opens cost
// the same at the 100,000th file as at the first.
TEST_F(LookupTest, OpeningManyFilesComparesOnlyTheirTwins) {
    make(dir / "doc");
    const int files = 20000;
    char name[64];
    for (int i = 0; i < files; i++) {
        std::snprintf(name, sizeof name, "chapters/part%05d.tex", i);
        e->base.cls->find_file(&e->base, ctx, name);
    }
    // Each open compares its own entry and no other.
    EXPECT_EQ(e->twin_checks, static_cast<uint64_t>(files));
}

}  // namespace
