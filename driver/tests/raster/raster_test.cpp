#include "raster.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "display_list.h"
#include "editor_messages.h"
#include "editor_messages_of.h"
#include "engine.h"
#include "graphics_test_util.h"
#include "pdfpage.h"
#include "platform_internal.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"
#include "raster/indexed_document.h"

namespace fs = std::filesystem;

namespace {

using gfx_test::Ctx;

// A document of `pages` pages of 612 x 792 pt, each a black square, with no DVI
// index: the raster output renders on request and passes find nothing.
struct FakeDocument {
    qvl_engine base;
    int pages;
    int renders = 0;
    bool fail = false;
};

FakeDocument* doc_of(qvl_engine* e) { return reinterpret_cast<FakeDocument*>(e); }

const qvl_engine_class kFakeClass = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](qvl_engine* e) { return doc_of(e)->pages; },
    [](qvl_engine* e, qvl_ctx* ctx, int, float) -> qvl_display_list* {
        doc_of(e)->renders++;
        if (doc_of(e)->fail) qvl_throw(ctx, QVL_ERR_FILE, "no such font");
        qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 612, 792);
        qvl_device* dev = qvl_new_list_device(ctx, list);
        qvl_path* square = gfx_test::rect_path(ctx, 100, 100, 200, 200);
        const float black[3] = {0, 0, 0};
        dev->fill_path(ctx, dev, square, 0, qvl_identity, black, 1);
        dev->close(ctx, dev);
        dev->drop(ctx, dev);
        qvl_drop_path(ctx, square);
        return list;
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](qvl_engine*) -> qvl_buffer* { return nullptr; },
    [](qvl_engine*) -> incdvi* { return nullptr; },
    nullptr,
    nullptr,
};

// Messages written while `body` runs.
const auto messages = [](auto&& body) { return driver_test::editor_messages_of(body); };

struct RasterFixture : testing::Test {
    Ctx ctx;
    qvtest::TempDir dir{"raster"};
    FakeDocument doc{{&kFakeClass}, 3};
    raster_state* raster = nullptr;
    void SetUp() override {
        editor_set_protocol(1);
        raster = raster_new(ctx, dir.path().c_str());
    }
    void TearDown() override { raster_free(ctx, raster); }
    std::string render(int page, int gen) {
        return messages([&] { raster_render_page(ctx, raster, &doc.base, page, gen); });
    }
};

TEST_F(RasterFixture, RenderRequestsNameFilesByPageGenerationAndEpoch) {
    const std::string first = render(1, 5);
    // Path, page size in points, dpi, pixel size.
    EXPECT_NE(first.find("[\"page-raster\", 1, 5, \""), std::string::npos) << first;
    EXPECT_NE(first.find("\\/p1-g5.png\", 612, 792, 110, 935, 1210]"), std::string::npos) << first;
    EXPECT_TRUE(fs::exists(dir.path() / "p1-g5.png"));
    // A second file of the same page in the same generation gets a new name,
    // and the raised epoch stays for later names.
    render(1, 5);
    EXPECT_TRUE(fs::exists(dir.path() / "p1-g5-c1.png"));
    render(2, 6);
    EXPECT_TRUE(fs::exists(dir.path() / "p2-g6-c1.png"));
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();

    // The PNG is the page at 110 dpi: 935 x 1210 pixels with the square in black.
    qvtest::RgbImage png = qvtest::read_png(dir.path() / "p1-g5.png");
    ASSERT_EQ(png.width, 935);
    ASSERT_EQ(png.height, 1210);
    EXPECT_EQ(png.at(230, 230)[0], 0);
    EXPECT_EQ(png.at(100, 100)[0], 255);
}

TEST_F(RasterFixture, MissingPagesAndFailedRendersAnswerRenderMiss) {
    EXPECT_NE(render(-1, 2).find("[\"render-miss\", -1, 2, 3]"), std::string::npos);
    EXPECT_NE(render(3, 2).find("[\"render-miss\", 3, 2, 3]"), std::string::npos);
    doc.fail = true;
    testing::internal::CaptureStderr();
    const std::string out = render(0, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[\"render-miss\", 0, 2, 3]"), std::string::npos) << out;
    EXPECT_NE(err.find("[raster] rendering page 0 failed: no such font\n"), std::string::npos) << err;
}

TEST_F(RasterFixture, RawFilesAreBarePixelRows) {
    ASSERT_TRUE(raster_configure(raster, RASTER_RAW, 72, 1));
    const std::string out = render(0, 1);
    const fs::path file = dir.path() / "p0-g1.rgb";
    ASSERT_TRUE(fs::exists(file)) << out;
    EXPECT_EQ(fs::file_size(file), 612u * 3 * 792);
    EXPECT_NE(out.find(", 612, 792"), std::string::npos) << out;
    qvtest::RgbImage raw = qvtest::read_raw_rgb(file, 612, 792);
    EXPECT_EQ(raw.at(150, 150)[1], 0);
    EXPECT_EQ(raw.at(50, 50)[1], 255);
}

TEST_F(RasterFixture, ConfigurationRaisesTheEpochOnlyAfterFilesWereWritten) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(raster_configure(raster, RASTER_PNG, 110, 1));  // unchanged
    EXPECT_TRUE(raster_configure(raster, RASTER_PNG, 120, 1));   // nothing written yet: epoch stays 0
    render(0, 1);
    EXPECT_TRUE(fs::exists(dir.path() / "p0-g1.png"));
    EXPECT_TRUE(raster_configure(raster, RASTER_PNG, 150, 1));  // epoch 1
    EXPECT_TRUE(raster_configure(raster, RASTER_PNG, 160, 1));  // nothing written since: still 1
    render(0, 1);
    EXPECT_TRUE(fs::exists(dir.path() / "p0-g1-c1.png"));
    for (auto [dpi, scale] : {std::pair{0.0f, 1.0f}, {2401.0f, 1.0f}, {100.0f, 0.0f}, {100.0f, 33.0f},
                              {NAN, 1.0f}, {100.0f, NAN}})
        EXPECT_FALSE(raster_configure(raster, RASTER_PNG, dpi, scale));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[raster] config: dpi 150.00 scale 1.00 format png epoch 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[raster] config: dpi 160.00 scale 1.00 format png epoch 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[raster] invalid configuration (dpi:nan scale:1.000000), ignoring\n"), std::string::npos);
}

TEST_F(RasterFixture, WindowRulesAndFontDropsOncePerRender) {
    EXPECT_TRUE(raster_set_window(raster, -4, -9));
    EXPECT_EQ(raster_window_first(raster), 0);
    EXPECT_EQ(raster_window_last(raster), 0);
    EXPECT_FALSE(raster_set_window(raster, 0, 0));
    // Outside a render nothing is reported.
    EXPECT_EQ(messages([] { raster_report_font_drop("cmr10", "missing"); }).find("font-dropped"), std::string::npos);
    raster_current_page = 2;
    const std::string twice = messages([] {
        raster_report_font_drop("cmr10", "missing");
        raster_report_font_drop("cmr10", "missing");
    });
    raster_current_page = -1;
    size_t first = twice.find("font-dropped");
    ASSERT_NE(first, std::string::npos) << twice;
    EXPECT_EQ(twice.find("font-dropped", first + 1), std::string::npos) << twice;
}

TEST_F(RasterFixture, WithoutAFolderNothingIsWritten) {
    raster_state* bare = raster_new(ctx, nullptr);
    const std::string out = messages([&] { raster_render_page(ctx, bare, &doc.base, 0, 1); });
    EXPECT_NE(out.find("[\"render-miss\", 0, 1, 3]"), std::string::npos) << out;
    EXPECT_EQ(doc.renders, 0);
    raster_free(ctx, bare);
}

// A link planted at the raster folder's path after the driver opened it: page files of
// every format go into the folder it opened, and the link's target keeps its bytes. A
// link that is already there when the folder is opened is refused.
TEST_F(RasterFixture, PageFilesNeverGoThroughALinkAtTheFolderPath) {
    qvtest::TempDir outside("raster-outside"), moved("raster-moved");
    const std::map<std::string, std::string> sentinels = {
        {"p0-g1.png", "outside png"}, {"p0-g1.rgb", "outside rgb"}, {".tmp-p0.png", "outside tmp"}};
    for (const auto& [name, bytes] : sentinels) outside.write(name, bytes);
    auto outside_files = [&] {
        std::map<std::string, std::string> now;
        for (const auto& e : fs::directory_iterator(outside.path()))
            now[e.path().filename().string()] = qvtest::read_file(e.path());
        return now;
    };
    fs::rename(dir.path(), moved / "rasters");
    fs::create_directory_symlink(outside.path(), dir.path());

    const struct {
        int format;
        const char* file;
    } rows[] = {{RASTER_PNG, "p0-g1.png"}, {RASTER_RAW, "p0-g1-c1.rgb"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        raster_configure(raster, row.format, 72, 1);
        render(0, 1);
        EXPECT_EQ(outside_files(), sentinels);
        EXPECT_TRUE(fs::is_regular_file(moved / "rasters" / row.file));
    }

    testing::internal::CaptureStderr();
    raster_state* linked = raster_new(ctx, dir.path().c_str());
    messages([&] { raster_render_page(ctx, linked, &doc.base, 1, 2); });
    raster_free(ctx, linked);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[raster] cannot open the raster directory"), std::string::npos) << err;
    EXPECT_EQ(outside_files(), sentinels);
}

using rastertest::IndexedDocument;

struct RasterPass : RasterFixture {
    IndexedDocument idx{ctx};
    std::string pass(int gen) {
        return messages([&] { raster_pass(ctx, raster, &idx.base, gen); });
    }
    std::string render_indexed(int page, int gen) {
        return messages([&] { raster_render_page(ctx, raster, &idx.base, page, gen); });
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
};

TEST_F(RasterPass, OnlyChangedPagesAreAnnouncedAndWritten) {
    idx.set_pages({"one", "two", "three", "four"});
    const std::string first = pass(1);
    EXPECT_EQ(count(first, "\"page-raster\""), 4) << first;
    EXPECT_EQ(count(first, "\"first-changed\", 1, 0"), 1) << first;
    // The same bytes again: nothing.
    EXPECT_EQ(count(pass(2), "page-"), 0);
    // Page 2 grows; pages 3 and 4 move but keep their digests.
    idx.set_pages({"one", "two", "three and more", "four"});
    const std::string grown = pass(3);
    EXPECT_EQ(count(grown, "\"page-raster\""), 1) << grown;
    EXPECT_NE(grown.find("[\"first-changed\", 3, 2]"), std::string::npos) << grown;
    EXPECT_TRUE(fs::exists(dir.path() / "p2-g3.png"));
    EXPECT_EQ(idx.renders, 5);
}

// A page's digest covers its own bytes from the previous page's end: a change on
// page 0 rewrites page 0 alone, whatever page 0 registers for later pages (an
// ExtGState used on page 2) and whatever page 2 names (pdf:uxobj, which draws
// nothing).
TEST_F(RasterPass, AChangeOnOnePageRewritesThatPageAlone) {
    const auto pages = [](const std::string& alpha) {
        return std::vector<std::vector<std::string>>{
            {"pdf:put @pgfextgs << /a1 << /ca " + alpha + " >> >>", "pdf:bxobj @f width 10pt height 10pt",
             "pdf:code 1 0 0 rg 0 0 m 5 0 l 5 5 l h f", "pdf:exobj"},
            {"pdf:code 0 g"},
            {"pdf:uxobj @f", "pdf:code /a1 gs 0 0 5 5 re f"}};
    };
    idx.rewrite_specials_from(0, pages("0.5"));
    EXPECT_EQ(count(pass(1), "\"page-raster\""), 3);
    idx.rewrite_specials_from(0, pages("0.25"));
    const std::string changed = pass(2);
    EXPECT_EQ(count(changed, "\"page-raster\""), 1) << changed;
    EXPECT_NE(changed.find("[\"page-raster\", 0, 2,"), std::string::npos) << changed;
}

// Pages are hashed again only once the index re-read them, so what a cut and the
// bytes written after it change must still be found: a page of the same length
// with other letters, behind pages re-read with the same bytes.
TEST_F(RasterPass, PagesRewrittenInPlaceAfterACutAreFoundByTheirBytes) {
    idx.set_pages({"one", "two", "three", "four"});
    EXPECT_EQ(count(pass(1), "\"page-raster\""), 4);
    idx.rewrite_from(size_t(idx.bop(1)) + 3, {"one", "two", "THREE", "four"});
    const std::string edited = pass(2);
    EXPECT_EQ(count(edited, "\"page-raster\""), 1) << edited;
    EXPECT_NE(edited.find("[\"first-changed\", 2, 2]"), std::string::npos) << edited;
    EXPECT_TRUE(fs::exists(dir.path() / "p2-g2.png"));
    // Cut and written back byte for byte: nothing to announce.
    idx.rewrite_from(size_t(idx.bop(0)), {"one", "two", "THREE", "four"});
    EXPECT_EQ(count(pass(3), "page-"), 0);
    // The last page only, cut exactly after the page before it ends.
    idx.rewrite_from(size_t(idx.bop(3)), {"one", "two", "THREE", "FOUR"});
    const std::string last = pass(4);
    EXPECT_EQ(count(last, "\"page-raster\""), 1) << last;
    EXPECT_NE(last.find("[\"first-changed\", 4, 3]"), std::string::npos) << last;
    EXPECT_EQ(idx.renders, 6);
}

TEST_F(RasterPass, PagesOutsideTheWindowAreAnnouncedOnceAndWrittenWhenTheyEnterIt) {
    idx.set_pages({"one", "two", "three"});
    raster_set_window(raster, 0, 0);
    const std::string first = pass(1);
    EXPECT_EQ(count(first, "\"page-raster\""), 1) << first;
    EXPECT_EQ(count(first, "\"page-dirty\""), 2) << first;
    EXPECT_EQ(count(pass(1), "page-"), 0);
    raster_set_window(raster, 0, 2);
    const std::string entered = pass(1);
    EXPECT_EQ(count(entered, "\"page-raster\""), 2) << entered;
    EXPECT_EQ(count(entered, "\"page-dirty\""), 0) << entered;
}

TEST_F(RasterPass, WithoutAFolderEveryChangedPageIsDirtyAndNothingIsDrawn) {
    raster_state* bare = raster_new(ctx, nullptr);
    idx.set_pages({"one", "two"});
    const std::string out = messages([&] { raster_pass(ctx, bare, &idx.base, 1); });
    EXPECT_EQ(count(out, "\"page-dirty\""), 2) << out;
    EXPECT_EQ(idx.renders, 0);
    EXPECT_EQ(count(messages([&] { raster_pass(ctx, bare, &idx.base, 1); }), "page-"), 0);
    raster_free(ctx, bare);
}

TEST_F(RasterPass, ARenderRequestOfAFreshPageIsAnsweredWithItsFileUntilTheFileIsGone) {
    idx.set_pages({"one", "two"});
    pass(4);
    EXPECT_EQ(idx.renders, 2);
    const std::string again = render_indexed(1, 4);
    EXPECT_NE(again.find("p1-g4.png"), std::string::npos) << again;
    EXPECT_EQ(idx.renders, 2);
    fs::remove(dir.path() / "p1-g4.png");
    render_indexed(1, 4);
    EXPECT_EQ(idx.renders, 3);
    EXPECT_TRUE(fs::exists(dir.path() / "p1-g4-c1.png"));
}

// Standard input replaced by a pipe for the life of the object: a yielding pass
// looks there for a waiting command.
struct StdinPipe {
    int saved = dup(0);
    int fds[2] = {-1, -1};
    StdinPipe() {
        EXPECT_EQ(pipe(fds), 0);
        dup2(fds[0], 0);
    }
    void command_waits() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    ~StdinPipe() {
        dup2(saved, 0);
        close(saved);
        close(fds[0]);
        close(fds[1]);
    }
};

TEST_F(RasterPass, AYieldingPassStopsAfterAPageWhenACommandWaitsAndTheNextPassFinishes) {
    idx.set_pages({"one", "two", "three", "four"});
    StdinPipe in;
    in.command_waits();
    testing::internal::CaptureStderr();
    const std::string cut = messages([&] { raster_pass_yielding(ctx, raster, &idx.base, 1); });
    const std::string err = testing::internal::GetCapturedStderr();
    // One page is always drawn, so a stream of commands cannot starve the preview.
    EXPECT_EQ(count(cut, "\"page-raster\""), 1) << cut;
    EXPECT_EQ(raster_pass_cut(raster), 1);
    EXPECT_NE(err.find("[raster] pass stopped before page 1: a command waits"), std::string::npos) << err;
    // The pages left behind are neither announced nor forgotten: the next pass writes them.
    const std::string rest = pass(1);
    EXPECT_EQ(count(rest, "\"page-raster\""), 3) << rest;
    EXPECT_EQ(raster_pass_cut(raster), 0);
    EXPECT_EQ(idx.renders, 4);
}

TEST_F(RasterPass, AYieldingPassWithNothingWaitingWritesEveryChangedPage) {
    idx.set_pages({"one", "two", "three"});
    StdinPipe in;
    const std::string out = messages([&] { raster_pass_yielding(ctx, raster, &idx.base, 1); });
    EXPECT_EQ(count(out, "\"page-raster\""), 3) << out;
    EXPECT_EQ(raster_pass_cut(raster), 0);
}

// A reader of the raster folder (the daemon) never sees a page file while it is being
// written: in every format the final name appears only when a complete file is renamed
// onto it.
TEST_F(RasterPass, PageFilesAppearUnderTheirFinalNamesOnlyWhenComplete) {
    struct Case {
        int format;
        const char* message;
    };
    int gen = 0;
    for (const Case& c :
         {Case{RASTER_PNG, "\"page-raster\""}, Case{RASTER_RAW, "\"page-raster\""}, Case{RASTER_PDF, "\"page-pdf\""}}) {
        SCOPED_TRACE(c.format);
        raster_configure(raster, c.format, 110, 1);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0) << std::strerror(errno);
        ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(),
                                    IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO),
                  0);
        ++gen;
        idx.set_pages({"one " + std::to_string(gen), "two " + std::to_string(gen)});
        const std::string out = pass(gen);
        EXPECT_EQ(count(out, c.message), 2) << out;

        // What happened to each name in the folder, in order.
        std::map<std::string, std::vector<uint32_t>> seen;
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->len > 0) seen[e->name].push_back(e->mask);
                at += sizeof(inotify_event) + e->len;
            }
        }
        close(watch);
        int finals = 0;
        bool temp_written = false;
        for (const auto& [name, masks] : seen) {
            if (name.rfind(".tmp-", 0) == 0) {
                for (uint32_t m : masks) temp_written |= (m & IN_CLOSE_WRITE) != 0;
                continue;
            }
            ++finals;
            EXPECT_EQ(masks, std::vector<uint32_t>{IN_MOVED_TO}) << name << ": touched before it was complete";
            EXPECT_TRUE(fs::is_regular_file(dir.path() / name)) << name;
        }
        EXPECT_EQ(finals, 2);
        EXPECT_TRUE(temp_written) << "the watch saw no file written";
    }
}

// A page whose file finds no room, the volume full or the quota spent: the editor hears
// page-no-room with the page, the generation and the system's text, in every format; the
// page is told dirty, no page file is announced and none is left in the folder. Nothing
// is lost: with room again the next pass writes the pages.
TEST_F(RasterPass, APageWriteWithoutRoomIsToldWithItsPageGenerationAndError) {
    struct WritesBack {
        ~WritesBack() { qvl_platform::fail_file_writes_for_tests(0); }
    } writes_back;
    std::vector<int> formats = {RASTER_PNG, RASTER_RAW};
    if (pdfpage_available()) formats.push_back(RASTER_PDF);
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        return names;
    };
    int gen = 0;
    for (int format : formats) {
        for (int err : {ENOSPC, EDQUOT}) {
            SCOPED_TRACE("format " + std::to_string(format) + ", " + std::strerror(err));
            raster_configure(raster, format, 110, 1);
            ++gen;
            idx.set_pages({"one " + std::to_string(gen), "two " + std::to_string(gen)});
            const std::set<std::string> before = files();
            qvl_platform::fail_file_writes_for_tests(err);
            testing::internal::CaptureStderr();
            const std::string out = pass(gen);
            testing::internal::GetCapturedStderr();
            qvl_platform::fail_file_writes_for_tests(0);
            // The page messages: each page is told dirty, for it changed, and has no file.
            std::string pages, want;
            for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
                if (out.compare(at, 7, "[\"page-") == 0) pages += out.substr(at, end + 1 - at);
            for (const std::string page : {"0", "1"})
                want += "[\"page-no-room\", " + page + ", " + std::to_string(gen) + ", \"" + std::strerror(err) +
                        "\"]\n[\"page-dirty\", " + page + ", " + std::to_string(gen) + "]\n";
            EXPECT_EQ(pages, want) << out;
            EXPECT_EQ(files(), before);

            testing::internal::CaptureStderr();
            const std::string later = pass(gen);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(count(later, format == RASTER_PDF ? "\"page-pdf\"" : "\"page-raster\""), 2) << later;
        }
    }
}

// The one-page PDF format: a page the writer takes becomes page-pdf; a page it
// refuses falls back to an image carrying the refusal's name.
TEST_F(RasterPass, PdfPagesAndTheirFallbacksNameTheStatus) {
    if (!pdfpage_available()) QVTEST_SKIP_MISSING("the one-page PDF writer is not built in");
    ASSERT_TRUE(raster_configure(raster, RASTER_PDF, 110, 1));
    idx.set_pages({"one", "two"});
    const std::string written = pass(1);
    EXPECT_EQ(count(written, "\"page-pdf\""), 2) << written;
    EXPECT_TRUE(fs::exists(dir.path() / "p0-g1.pdf"));

    // Over the byte ceiling: PNG instead, with the status named.
    raster_set_pdf_max_bytes(raster, 16);
    idx.set_pages({"one", "two grown"});
    testing::internal::CaptureStderr();
    const std::string big = pass(2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(big.find("\\/p1-g2.png\", 100, 50, 110, 153, 77, \"too_big\"]"), std::string::npos) << big;
    EXPECT_NE(err.find("[raster] page 1: one-page PDF not written (too_big"), std::string::npos) << err;
    EXPECT_NE(err.find("too_big="), std::string::npos) << err;

    // A document that is not DVI (no index) has no page the writer can take.
    testing::internal::CaptureStderr();
    const std::string root = render(0, 3);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(root.find("\"pdf_root\"]"), std::string::npos) << root;
}

}  // namespace
