// The raster page cache: the page-file name grammar, the refusals of a named file, the
// slot and previous-file rules, eviction under the budget, clearing and safe deletion.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "raster.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;
using namespace vornd::raster;

namespace {

TEST(RasterNames, Grammar) {
    struct Case {
        std::string name;
        std::optional<PageName> want;
    };
    // Page and generation are decimal numbers that may have leading zeros, and the page must fit
    // in 32 bits: 4294967295 passes and one more is refused. An optional "-c" part with digits is
    // accepted but does not appear in the result. Letter case matters in the prefix and in the
    // extension.
    const Case cases[] = {
        {"p0-g7.png", PageName{0, 7, "png"}},
        {"p12-g3-c2.pdf", PageName{12, 3, "pdf"}},
        {"p007-g01.rgb", PageName{7, 1, "rgb"}},
        {"p4294967295-g1.png", PageName{4294967295u, 1, "png"}},
        {"p4294967296-g1.png", std::nullopt},
        {"p1-g2-c3-d4.png", std::nullopt},
        {"p1.png", std::nullopt},
        {"P1-g2.png", std::nullopt},
        {"p1-g2.jpg", std::nullopt},
        {"p1-g2.PNG", std::nullopt},
        {"p-g2.png", std::nullopt},
        {"p1-g2-c.png", std::nullopt},
        {".tmp-p1.png", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_page_name(c.name), c.want) << c.name;
}

TEST(RasterNames, PngReasons) {
    EXPECT_EQ(png_reason_from_engine(""), std::nullopt);
    EXPECT_EQ(png_reason_from_engine("too_big"), PngReason::TooBig);
    EXPECT_EQ(png_reason_from_engine("pdf_root"), PngReason::PdfRoot);
    // An unknown word maps to Other and not to nullopt, so a reason is still reported when the
    // engine sends a word this table lacks.
    EXPECT_EQ(png_reason_from_engine("something new"), PngReason::Other);
    EXPECT_EQ(png_reason_word(PngReason::Type1Codes), "type1_codes");
}

// The member order matters: dir is built from tmp, so tmp has to be declared first. The path is
// made canonical because the cache refuses a file whose folder is spelled differently from its
// own.
struct CacheFixture {
    qvtest::TempDir tmp;
    std::string dir;
    CacheFixture() : dir(fs::canonical(tmp.path()).string() + "/rasters") { fs::create_directory(dir); }
    // Returns the full path, so a call can be passed straight to record_page. The content is just
    // repeated "x", which is enough because these tests depend on names, sizes and file types and
    // not on image data.
    std::string file(const std::string& name, std::size_t bytes = 10) const {
        std::ofstream(dir + "/" + name) << std::string(bytes, 'x');
        return dir + "/" + name;
    }
    bool exists(const std::string& name) const { return fs::exists(dir + "/" + name); }
};

PageDetails png() { return {}; }
PageDetails pdf() {
    PageDetails d;
    d.is_pdf = true;
    return d;
}

TEST(RasterCache, Refusals) {
    CacheFixture f;
    // A budget of 1 MiB is far above these 10-byte files, so eviction cannot interfere with the
    // outcomes.
    RasterCache cache(1 << 20, f.dir);
    f.file("p3-g5.png");
    f.file("p3-g5.pdf");
    fs::create_directory(f.dir + "/p6-g1.png");
    // The link points at a file that would be accepted under its own name, so the refusal must
    // come from looking at the link itself.
    fs::create_symlink(f.dir + "/p3-g5.png", f.dir + "/p7-g1.png");
    f.file("p8-g1.png");
    // The second name lies outside the raster folder; only the link count of p8-g1.png reveals it.
    fs::create_hard_link(f.dir + "/p8-g1.png", f.tmp.path() / "second-link");
    // The alias leads to the very same file, yet it is refused, because the folder part is
    // compared as text.
    fs::create_directory_symlink(f.dir, f.tmp.path() / "alias");
    struct Case {
        std::uint32_t page, gen;
        std::string name;
        PageDetails details;
        std::string want;  // "accepted", "gone" or the refusal text
    };
    const Case cases[] = {
        {3, 5, f.dir + "/p3-g5.png", png(), "accepted"},
        {4, 5, f.dir + "/p3-g5.png", png(), "the name is another page's or generation's"},
        {3, 5, f.dir + "/p3-g5.pdf", png(), "the extension is not the kind's"},
        {3, 5, f.dir + "/p3-g5.png", pdf(), "the extension is not the kind's"},
        {3, 5, (f.tmp.path() / "alias/p3-g5.png").string(), png(), "not <raster dir>/<name>"},
        {3, 5, f.dir + "/../rasters/p3-g5.png", png(), "not <raster dir>/<name>"},
        {3, 5, f.dir + "/x.png", png(), "not a page file name"},
        {9, 1, f.dir + "/p9-g1.png", png(), "gone"},
        {6, 1, f.dir + "/p6-g1.png", png(), "not a regular file"},
        {7, 1, f.dir + "/p7-g1.png", png(), "not a regular file"},
        {8, 1, f.dir + "/p8-g1.png", png(), "a hard link"},
        {3, 5, std::string("\xff"), png(), "not UTF-8"},
    };
    for (const auto& c : cases) {
        auto out = cache.record_page(c.page, c.gen, c.name, c.details, false);
        // A missing file has its own kind, Gone, apart from the refusals, which carry their text
        // in why.
        std::string got = out.kind == RecordOutcome::Kind::Accepted ? "accepted"
                          : out.kind == RecordOutcome::Kind::Gone   ? "gone"
                                                                    : out.why;
        EXPECT_EQ(got, c.want) << c.name;
    }
    // This makes generation 5 the delivered one for page 3. Generation 4 is then too old, while
    // another file of generation 5 is still accepted, since equal is not older.
    cache.mark_delivered(3);
    f.file("p3-g4.png");
    EXPECT_EQ(cache.record_page(3, 4, f.dir + "/p3-g4.png", png(), false).why, "older than the generation delivered");
    f.file("p3-g5-c1.png");
    EXPECT_EQ(cache.record_page(3, 5, f.dir + "/p3-g5-c1.png", png(), false).kind, RecordOutcome::Kind::Accepted);
}

TEST(RasterCache, NoDirectory) {
    CacheFixture f;
    // A trailing slash or a missing folder leaves the cache without a directory, and each later
    // record is refused, not just the first.
    for (const std::string& spelling : {std::string(), f.dir + "/", f.dir + "/missing"}) {
        RasterCache cache(100, spelling);
        EXPECT_FALSE(cache.has_dir());
        EXPECT_EQ(cache.record_page(0, 1, spelling + "/p0-g1.png", png(), false).why, "no raster dir");
    }
    RasterCache cache(100, f.dir);
    // Renaming keeps the old folder alive, so the new one at the same path cannot reuse its inode
    // number. The path and the page file look right, yet the folder is not the one the cache was
    // built on.
    fs::rename(f.dir, f.dir + ".old");
    fs::create_directory(f.dir);
    f.file("p0-g1.png");
    EXPECT_EQ(cache.record_page(0, 1, f.dir + "/p0-g1.png", png(), false).why, "the raster dir was replaced");
}

TEST(RasterCache, PreviousFileRules) {
    CacheFixture f;
    RasterCache cache(1 << 20, f.dir);
    // Twice before any delivery: the first file goes.
    cache.record_page(3, 1, f.file("p3-g1.png"), png(), false);
    cache.record_page(3, 2, f.file("p3-g2.png"), png(), false);
    EXPECT_FALSE(f.exists("p3-g1.png"));
    // Delivered, then a newer file: the delivered one stays as previous.
    cache.mark_delivered(3);
    cache.record_page(3, 3, f.file("p3-g3.png"), png(), false);
    EXPECT_TRUE(f.exists("p3-g2.png"));
    ASSERT_TRUE(cache.pages().at(3).previous);
    EXPECT_EQ(cache.pages().at(3).previous->path, f.dir + "/p3-g2.png");
    // A third, the second never delivered: the second goes, the first delivered stays.
    cache.record_page(3, 4, f.file("p3-g4.png"), png(), false);
    EXPECT_FALSE(f.exists("p3-g3.png"));
    EXPECT_TRUE(f.exists("p3-g2.png"));
    // Two files of 10 bytes remain, generation 4 as current and generation 2 as previous; both
    // count towards the budget.
    EXPECT_EQ(cache.total_bytes(), 20u);
    cache.clear();
    EXPECT_FALSE(f.exists("p3-g2.png"));
    EXPECT_FALSE(f.exists("p3-g4.png"));
    EXPECT_TRUE(cache.delivered_gens().empty());
    EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST(RasterCache, EvictionKeepsTheNewestPage) {
    CacheFixture f;
    RasterCache cache(25, f.dir);
    cache.record_page(0, 1, f.file("p0-g1.png", 10), png(), false);
    cache.record_page(1, 1, f.file("p1-g1.png", 10), png(), false);
    cache.mark_delivered(0);
    // Generation 1 was delivered, so it stays as previous and the total reaches 30 of 25 bytes.
    // Recording page 0 again also makes it the newest, so page 1 is evicted and 20 bytes remain.
    cache.record_page(0, 2, f.file("p0-g2.png", 10), png(), false);  // page 0 now holds 20 bytes
    EXPECT_EQ(cache.total_bytes(), 20u);
    EXPECT_FALSE(f.exists("p1-g1.png")) << "the least recently recorded page is evicted";
    // These 100 bytes exceed the budget on their own. Page 0 goes with both its files, but the
    // page just recorded is kept, or it could never be shown.
    cache.record_page(2, 1, f.file("p2-g1.png", 100), png(), false);
    EXPECT_EQ(cache.pages().size(), 1u) << "one page over the budget stays alone";
    EXPECT_FALSE(f.exists("p0-g1.png"));
    EXPECT_FALSE(f.exists("p0-g2.png"));
    EXPECT_TRUE(f.exists("p2-g1.png"));
}

TEST(RasterCache, DeletesOnlyPageFilesOfItsFolder) {
    CacheFixture f;
    RasterCache cache(100, f.dir);
    // The name fits the page grammar but the folder is wrong; notes.txt below is the reverse case,
    // the right folder with a name that does not fit.
    std::string other = f.tmp.write("elsewhere/p0-g1.png", "keep").string();
    cache.remove(other);
    cache.remove(f.dir + "/notes.txt");
    EXPECT_TRUE(fs::exists(other));
    // Without a raster folder there is nothing to compare the path with, so even a well-formed
    // page name yields no path to delete.
    EXPECT_EQ(deletable(std::nullopt, f.dir + "/p0-g1.png"), std::nullopt);
}

TEST(RasterCache, SweepRemovesUnrecordedPageFiles) {
    CacheFixture f;
    RasterCache cache(100, f.dir);
    cache.record_page(0, 1, f.file("p0-g1.png"), png(), false);
    f.file(".tmp-p4.png");
    f.file("p9-g9.png");
    f.file("notes.txt");
    // The two are the .tmp- file, which the name grammar refuses but the sweep still takes, and
    // the unrecorded p9-g9.png. The recorded page and the unrelated notes.txt stay.
    EXPECT_EQ(cache.sweep_unrecorded(), 2u);
    EXPECT_TRUE(f.exists("p0-g1.png"));
    EXPECT_TRUE(f.exists("notes.txt"));
}

}  // namespace
