// The figure fence with the real PDFium library: tile geometry and budgets,
// page boxes, placement through a device, the tile cache, forgetting, the job
// lines of the figure child, root documents and the fence's temporary files.
// Figures are small PDFs written here, so each case shows exactly one property.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "display_list.h"
#include "driver_session.h"
#include "fence_tmp.h"
#include "graphics_test_util.h"
#include "pdfium_fence.h"
#include "pdfium_fence_internal.h"
#include "pictures.h"
#include "platform.h"
#include "platform_internal.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;

namespace {

struct PageSpec {
    float media[4] = {0, 0, 200, 100};
    std::optional<std::vector<float>> crop;
    int rotate = 0;
    std::string content = "1 0 0 rg 0 0 200 100 re f";
};

// A PDF with correct cross-reference offsets.
std::string make_pdf(const std::vector<PageSpec>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    for (size_t i = 0; i < pages.size(); i++) {
        const PageSpec& p = pages[i];
        char box[200];
        std::snprintf(box, sizeof box, "/MediaBox [%g %g %g %g]", p.media[0], p.media[1], p.media[2], p.media[3]);
        std::string page = "<< /Type /Page /Parent 2 0 R " + std::string(box);
        if (p.crop) {
            std::snprintf(box, sizeof box, " /CropBox [%g %g %g %g]", (*p.crop)[0], (*p.crop)[1], (*p.crop)[2],
                          (*p.crop)[3]);
            page += box;
        }
        if (p.rotate) page += " /Rotate " + std::to_string(p.rotate);
        page += " /Contents " + std::to_string(4 + 2 * i) + " 0 R >>";
        objects.push_back(page);
        objects.push_back("<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" + p.content +
                          "\nendstream");
    }
    return gfx_test::pdf_file(objects);
}

// The library is loaded once per process, by whichever test asks first: name the
// fetched one before any test runs, so the order of tests in this binary does not
// decide whether the fence exists.
const bool pdfium_named = [] {
    if (!std::getenv("QUARVELLE_PDFIUM_LIB"))
        if (auto lib = qvtest::pdfium_library()) setenv("QUARVELLE_PDFIUM_LIB", lib->c_str(), 1);
    return true;
}();

bool library_ready() { return pdfium_named && pdfium_fence_enabled() == 1; }

struct Fill {
    qvl_image* image;
    qvl_matrix ctm;
};

struct CaptureDevice {
    qvl_device base{};
    std::vector<Fill> fills;
    qvl_ctx* ctx;
    explicit CaptureDevice(qvl_ctx* c) : ctx(c) {
        base.fill_image = [](qvl_ctx* cx, qvl_device* d, qvl_image* image, qvl_matrix ctm, float) {
            reinterpret_cast<CaptureDevice*>(d)->fills.push_back({qvl_keep_image(cx, image), ctm});
        };
    }
    ~CaptureDevice() {
        for (Fill& f : fills) qvl_drop_image(ctx, f.image);
    }
};

pdfium_fence_stats_out stats() {
    pdfium_fence_stats_out s;
    pdfium_fence_stats(&s);
    return s;
}

const unsigned char* pixel(const qvl_pixmap* p, int x, int y) { return p->samples + y * p->stride + x * 4; }

TEST(FenceGeometry, TilesOfPlacements) {
    fence_tile_spec s;
    // A visible part of 10000 x 5000 pixels is rendered at most 8192 wide.
    ASSERT_TRUE(tile_geometry({10000, 0, 0, 5000, 0, 0}, 0, {0, 0, 1, 1}, 1, qvl_infinite_rect, &s));
    EXPECT_EQ(s.visible_w, 10000);
    EXPECT_EQ(s.visible_h, 5000);
    EXPECT_EQ(s.rendered_w, 8192);
    EXPECT_EQ(s.rendered_h, 4096);
    EXPECT_FLOAT_EQ(s.shrink, 0.8192f);

    // Wholly outside the page: nothing to render.
    EXPECT_FALSE(tile_geometry({50, 0, 0, 50, 300, 10}, 0, {0, 0, 1, 1}, 2, {0, 0, 200, 100}, &s));

    // Cut at the page's left edge: the clipped pixels are counted, the visible
    // rectangle starts at the page.
    ASSERT_TRUE(tile_geometry({60, 0, 0, 20, -10, 5}, 3, {0, 0, 1, 1}, 2, {0, 0, 200, 100}, &s));
    EXPECT_EQ(s.page_index, 3);
    EXPECT_EQ(s.clipped_x, 20);
    EXPECT_EQ(s.visible_w, 100);
    EXPECT_EQ(s.visible_h, 40);
    EXPECT_FLOAT_EQ(s.visible[0], 0);
    EXPECT_FLOAT_EQ(s.visible[2], 50);

    // A scale outside (0, 40] draws at 1 pixel per point.
    ASSERT_TRUE(tile_geometry({10, 0, 0, 10, 0, 0}, 0, {0, 0, 1, 1}, 80, qvl_infinite_rect, &s));
    EXPECT_FLOAT_EQ(s.scale, 1);
    EXPECT_EQ(s.rendered_w, 10);
}

TEST(FenceGeometry, TileBudgetGrowsWithTheSquareAbove220Dpi) {
    if (std::getenv("QUARVELLE_FENCE_TILE_MB")) GTEST_SKIP() << "QUARVELLE_FENCE_TILE_MB is set";
    EXPECT_EQ(fence_tile_budget(110.0f / 72), int64_t(128) << 20);
    // 440 / 72 is not exact in a float: the budget is 4 times, to a few bytes.
    EXPECT_NEAR(double(fence_tile_budget(440.0f / 72)), double(int64_t(512) << 20), 64.0);
}

TEST(FenceGeometry, SupersamplingKeepsTilesWithin8192) {
    struct Case {
        long setting;
        int w, h, factor;
    } cases[] = {
        {1, 100, 100, 1}, {0, 100, 100, 1},   {2, 100, 100, 2},   {3, 100, 100, 3},
        {9, 100, 100, 4}, {3, 3000, 10, 2},   {4, 3000, 10, 2},   {2, 5000, 10, 1},
    };
    for (const Case& k : cases)
        EXPECT_EQ(fence_supersampling(k.setting, k.w, k.h), k.factor) << k.setting << " " << k.w << "x" << k.h;
}

TEST(FenceTmp, TheDirectoryIsAnAbsoluteTmpdirElseTmp) {
    EXPECT_EQ(fence_tmp_dir_for("/var/tmp"), "/var/tmp");
    EXPECT_EQ(fence_tmp_dir_for("relative/tmp"), "/tmp");
    EXPECT_EQ(fence_tmp_dir_for(""), "/tmp");
    EXPECT_EQ(fence_tmp_dir_for(nullptr), "/tmp");
}

TEST(FenceTmp, NamesAreExclusiveAndNumberedInOrder) {
    char a[512], b[512];
    ASSERT_EQ(fence_tmp_create(a, sizeof a), 1);
    ASSERT_EQ(fence_tmp_create(b, sizeof b), 1);
    const std::string sa = a, sb = b;
    EXPECT_EQ(sa.rfind(std::string(fence_tmp_dir()) + "/quarvelle-fence-", 0), 0u) << sa;
    const auto seq = [](const std::string& s) { return std::stoul(s.substr(s.rfind('-') + 1)); };
    EXPECT_EQ(seq(sb), seq(sa) + 1);
    struct stat st;
    ASSERT_EQ(stat(a, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    char tiny[16];
    EXPECT_EQ(fence_tmp_create(tiny, sizeof tiny), 0) << "a name that does not fit fails at once";
    fence_tmp_remove(a);
    fence_tmp_remove(b);
    EXPECT_FALSE(fs::exists(a));
}

class Fence : public testing::Test {
protected:
    void SetUp() override {
        if (!library_ready()) QVTEST_SKIP_MISSING("libpdfium.so not available (scripts/install-deps)");
        // Ghostscript keeps files of its own (gs_*) in TMPDIR and leaves them when a bound
        // ends it: they go with the case's folder. The fence's own folder is read once a
        // process, so it is read before, and stays where every case looks for its files.
        (void)fence_tmp_dir();
        fs::create_directories(dir / "gs-tmp");
        gs_tmp.emplace("TMPDIR", (dir / "gs-tmp").string());
    }
    // A case that stops at a failed assertion leaves nothing behind for the cases after
    // it: not the working folder it moved into (its temporary folder is removed next),
    // nor the conversion hook pointing into its frame, the bounds it shortened or the
    // generation it set.
    void TearDown() override {
        fs::current_path(working_folder);
        eps_set_conversion_hook(nullptr, nullptr);
        eps_set_conversion_limit_ms(0);
        eps_set_conversion_wall_limit_ms(0);
        pdfium_fence_set_generation(0);
    }
    fs::path write_pdf(const std::string& name, const std::vector<PageSpec>& pages) {
        return dir.write(name, make_pdf(pages));
    }
    gfx_test::Ctx ctx;
    qvtest::TempDir dir{"qv-fence"};
    std::optional<qvtest::ScopedEnv> gs_tmp;
    const fs::path working_folder = fs::current_path();
};

TEST_F(Fence, PageBoxesAndRotation) {
    PageSpec cropped, degenerate, turned;
    cropped.media[2] = 612, cropped.media[3] = 792;
    cropped.crop = std::vector<float>{10, 10, 100, 100};
    degenerate.crop = std::vector<float>{50, 10, 50, 90};
    turned.rotate = 90;
    const fs::path pdf = write_pdf("boxes.pdf", {cropped, degenerate, turned});
    fence_doc* doc = get_doc(ctx, nullptr, pdf.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    fence_page_info info;
    ASSERT_TRUE(page_probe(ctx, doc, 0, &info));
    EXPECT_EQ(std::vector<float>({info.x0, info.y0, info.x1, info.y1}), std::vector<float>({10, 10, 100, 100}));
    ASSERT_TRUE(page_probe(ctx, doc, 1, &info));
    EXPECT_EQ(std::vector<float>({info.x0, info.y0, info.x1, info.y1}), std::vector<float>({0, 0, 200, 100}))
        << "a crop box of no width is ignored";
    ASSERT_TRUE(page_probe(ctx, doc, 2, &info));
    EXPECT_EQ(info.rotation, 1);
    EXPECT_FALSE(page_probe(ctx, doc, 7, &info)) << "no such page";
    fence_forget(ctx, pdf.c_str());
}

TEST_F(Fence, PlacedFiguresAreLazyTilesReusedAcrossGenerations) {
    PageSpec half;
    half.content = "1 0 0 rg 0 0 100 100 re f 0 0 1 rg 100 0 100 100 re f";
    const fs::path pdf = write_pdf("halves.pdf", {half});
    CaptureDevice dev(ctx);
    pdfium_fence_site site = {&dev.base, 2.0f, {0, 0, 400, 400}, nullptr};
    // The device space is y-down: the placement flips the figure's y axis.
    const qvl_matrix P = {1, 0, 0, -1, 50, 300};

    const auto before = stats();
    ASSERT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), 1, &P), 1);
    ASSERT_EQ(dev.fills.size(), 1u);
    qvl_image* image = dev.fills[0].image;
    EXPECT_EQ(image->w, 400);
    EXPECT_EQ(image->h, 200);
    EXPECT_EQ(stats().decodes, before.decodes) << "nothing rendered before a device asks";

    qvl_pixmap* pm = qvl_get_pixmap_from_image(ctx, image);
    EXPECT_EQ(stats().decodes, before.decodes + 1);
    // The first image row is drawn at the rectangle's larger y: the bottom of
    // the figure in this y-down space; left half red, right half blue.
    EXPECT_EQ(pixel(pm, 100, 100)[0], 255);
    EXPECT_EQ(pixel(pm, 100, 100)[2], 0);
    EXPECT_EQ(pixel(pm, 300, 100)[2], 255);
    EXPECT_EQ(pixel(pm, 300, 100)[3], 255);
    qvl_drop_pixmap(ctx, pm);
    pm = qvl_get_pixmap_from_image(ctx, image);
    qvl_drop_pixmap(ctx, pm);
    EXPECT_EQ(stats().decodes, before.decodes + 1) << "an image keeps its pixels";

    // The page drawn again in a later generation: the same tile.
    pdfium_fence_set_generation(5);
    ASSERT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), 1, &P), 1);
    qvl_drop_pixmap(ctx, qvl_get_pixmap_from_image(ctx, dev.fills[1].image));
    EXPECT_EQ(stats().decodes, before.decodes + 1);
    EXPECT_EQ(stats().tile_hits, before.tile_hits + 1);

    // Another scale renders again.
    site.scale = 3.0f;
    ASSERT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), 1, &P), 1);
    qvl_drop_pixmap(ctx, qvl_get_pixmap_from_image(ctx, dev.fills[2].image));
    EXPECT_EQ(stats().decodes, before.decodes + 2);

    // Wholly outside the page: answered as drawn, no device call.
    const qvl_matrix away = {1, 0, 0, -1, 1000, 300};
    EXPECT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), 1, &away), 1);
    EXPECT_EQ(dev.fills.size(), 3u);

    // A page the figure does not have falls back.
    EXPECT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), 4, &P), 0);

    // Forgetting the figure frees its tiles; the next use opens it anew.
    const int tiles = stats().tiles;
    EXPECT_EQ(pdfium_fence_forget_figure(ctx, pdf.c_str()), 1);
    EXPECT_EQ(stats().tiles, tiles - 2);
    EXPECT_EQ(pdfium_fence_forget_figure(ctx, pdf.c_str()), 0);
}

TEST_F(Fence, RefusedDocumentsFailFastUntilForgotten) {
    const fs::path bad = dir.write("broken.pdf", "%PDF-1.4 this is not a PDF at all");
    CaptureDevice dev(ctx);
    pdfium_fence_site site = {&dev.base, 1.0f, qvl_infinite_rect, nullptr};
    const qvl_matrix P = {1, 0, 0, -1, 0, 100};
    const auto before = stats();
    EXPECT_EQ(pdfium_fence_embed_pdf(ctx, &site, bad.c_str(), 1, &P), 0);
    EXPECT_EQ(pdfium_fence_embed_pdf(ctx, &site, bad.c_str(), 1, &P), 0);
    EXPECT_EQ(stats().fallbacks, before.fallbacks + 2);
    EXPECT_NE(fence_find(bad.c_str()), nullptr) << "the refusal is recorded";
    EXPECT_EQ(pdfium_fence_forget_figure(ctx, bad.c_str()), 1);
    EXPECT_EQ(pdfium_fence_embed_pdf(ctx, &site, (dir / "missing.pdf").c_str(), 1, &P), 0);
    EXPECT_EQ(fence_find((dir / "missing.pdf").c_str()), nullptr) << "an unreadable file records nothing";
    EXPECT_TRUE(dev.fills.empty());
}

// Loaded pages stay for the next tiles of the same page and close with their
// document.
TEST_F(Fence, KeptPagesServeLaterTilesAndCloseWithTheirDocument) {
    const fs::path pdf = write_pdf("three.pdf", {PageSpec{}, PageSpec{}, PageSpec{}});
    CaptureDevice dev(ctx);
    pdfium_fence_site site = {&dev.base, 1.0f, qvl_infinite_rect, nullptr};
    const qvl_matrix P = {1, 0, 0, -1, 0, 100};
    for (int page = 1; page <= 3; page++) ASSERT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), page, &P), 1);
    const auto before = stats();
    for (const Fill& f : dev.fills) qvl_drop_pixmap(ctx, qvl_get_pixmap_from_image(ctx, f.image));
    EXPECT_EQ(stats().kept_count, 3);
    EXPECT_EQ(stats().page_loads, before.page_loads + 3);
    site.scale = 2.0f;
    ASSERT_EQ(pdfium_fence_embed_pdf(ctx, &site, pdf.c_str(), 2, &P), 1);
    qvl_drop_pixmap(ctx, qvl_get_pixmap_from_image(ctx, dev.fills.back().image));
    EXPECT_EQ(stats().page_loads, before.page_loads + 3) << "the kept page drew the new tile";
    EXPECT_EQ(stats().decodes, before.decodes + 4);
    EXPECT_EQ(pdfium_fence_forget_figure(ctx, pdf.c_str()), 1);
    EXPECT_EQ(stats().kept_count, 0);
    EXPECT_EQ(stats().kept_bytes, 0);
}

TEST_F(Fence, LongPathsFindTheirDocumentAgain) {
    const fs::path deep = dir / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c');
    fs::create_directories(deep);
    const fs::path pdf = deep / "fig.pdf";
    qvtest::write_file(pdf, make_pdf({PageSpec{}}));
    ASSERT_GT(pdf.string().size(), size_t(FENCE_KEY_MAX));
    fence_doc* first = get_doc(ctx, nullptr, pdf.c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(get_doc(ctx, nullptr, pdf.c_str(), nullptr), first);
    EXPECT_EQ(pdfium_fence_forget_figure(ctx, pdf.c_str()), 1);
}

TEST_F(Fence, FigureDescriptionsAndJobLines) {
    gfx_test::Ctx& c = ctx;
    qvl_pixmap* png_pixels = qvl_new_pixmap(c, 2, 2, 1);
    qvl_image* png = qvl_new_image_from_pixmap(c, png_pixels);
    qvl_drop_pixmap(c, png_pixels);
    fence_figure_info info;
    EXPECT_EQ(pdfium_fence_figure_of(c, png, &info), 0);
    EXPECT_EQ(pdfium_fence_figure_of(c, nullptr, &info), 0);
    char line[512];
    const unsigned char* bytes;
    size_t length;
    EXPECT_EQ(pdfium_fence_figure_job(c, png, line, sizeof line, &bytes, &length), 0);
    qvl_drop_image(c, png);

    PageSpec page;
    page.content = "0 1 0 rg 20 10 120 60 re f";
    const std::string pdf_text = make_pdf({page});
    const fs::path pdf = dir.write("job.pdf", pdf_text);
    CaptureDevice dev(c);
    pdfium_fence_site site = {&dev.base, 1.7f, {0, 0, 300, 300}, nullptr};
    const qvl_matrix P = {0.7f, 0.1f, -0.1f, -0.7f, 33.3f, 210.1f};
    ASSERT_EQ(pdfium_fence_embed_pdf(c, &site, pdf.c_str(), 0, &P), 1);
    qvl_image* figure = dev.fills.at(0).image;
    ASSERT_EQ(pdfium_fence_figure_of(c, figure, &info), 1);
    EXPECT_EQ(info.hash, fence_fnv1a64(reinterpret_cast<const unsigned char*>(pdf_text.data()), pdf_text.size()));
    EXPECT_EQ(info.length, pdf_text.size());
    EXPECT_EQ(info.page_index, 0);
    EXPECT_EQ(info.rendered[0], figure->w);
    EXPECT_EQ(info.rendered[1], figure->h);

    ASSERT_EQ(pdfium_fence_figure_job(c, figure, line, sizeof line, &bytes, &length), 1);
    EXPECT_EQ(length, pdf_text.size());
    EXPECT_EQ(std::memcmp(bytes, pdf_text.data(), length), 0);
    // The job line reads back bit for bit.
    int page_index, ints[6];
    double m[7], tail[3];
    ASSERT_EQ(std::sscanf(line, "%d %la %la %la %la %la %la %la %d %d %d %d %d %d %la %la %la", &page_index, &m[0],
                          &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &ints[0], &ints[1], &ints[2], &ints[3], &ints[4],
                          &ints[5], &tail[0], &tail[1], &tail[2]),
              17)
        << line;
    for (int i = 0; i < 6; i++) EXPECT_EQ(float(m[i]), info.matrix[i]) << i;
    EXPECT_EQ(float(m[6]), info.scale);
    EXPECT_EQ(pdfium_fence_figure_job(c, figure, line, 20, &bytes, &length), 0) << "a line that does not fit";
    ASSERT_EQ(pdfium_fence_figure_job(c, figure, line, sizeof line, &bytes, &length), 1);

    // The child's render of the line equals the fence's own tile.
    const auto before = stats();
    qvl_pixmap* child = pdfium_fence_render_job(c, bytes, length, line);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(stats().flat_renders, before.flat_renders + 1);
    EXPECT_EQ(stats().tiles, before.tiles) << "job renders are not cached";
    qvl_pixmap* own = qvl_get_pixmap_from_image(c, figure);
    ASSERT_EQ(child->w, own->w);
    ASSERT_EQ(child->h, own->h);
    for (int y = 0; y < own->h; y++)
        ASSERT_EQ(std::memcmp(child->samples + y * child->stride, own->samples + y * own->stride, size_t(own->w) * 4),
                  0)
            << "row " << y;
    qvl_drop_pixmap(c, own);
    qvl_drop_pixmap(c, child);

    // Refused lines: 16 numbers, a width of 8193, a number past int range.
    const std::string full = line;
    const std::string sixteen = full.substr(0, full.rfind(' '));
    EXPECT_EQ(pdfium_fence_render_job(c, bytes, length, sixteen.c_str()), nullptr);
    char wide[512];
    std::snprintf(wide, sizeof wide, "0 0x1p+0 0 0 0x1p+0 0 0 0x1p+0 0 0 8193 10 8193 10 0x1p+0 0 0");
    EXPECT_EQ(pdfium_fence_render_job(c, bytes, length, wide), nullptr);
    std::snprintf(wide, sizeof wide, "0 0x1p+0 0 0 0x1p+0 0 0 0x1p+0 0 0 10 10 1e300 10 0x1p+0 0 0");
    EXPECT_EQ(pdfium_fence_render_job(c, bytes, length, wide), nullptr);
    std::snprintf(wide, sizeof wide, "0 0x1p+0 0 0 0x1p+0 0 0 0x1p+0 0 0 10 10 10 10 0x1p+0 0 0");
    EXPECT_EQ(pdfium_fence_render_job(c, reinterpret_cast<const unsigned char*>("junk"), 4, wide), nullptr);
    qvl_pixmap* small = pdfium_fence_render_job(c, bytes, length, wide);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->w, 10);
    qvl_drop_pixmap(c, small);
    fence_forget(c, pdf.c_str());
}

TEST_F(Fence, RootDocuments) {
    PageSpec a, b;
    b.media[2] = 300;
    b.content = "0 0 1 rg 0 0 300 100 re f";
    const fs::path pdf = write_pdf("root.pdf", {a, b});
    fence_doc* root = pdfium_root_open(ctx, pdf.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(pdfium_root_page_count(root), 2);
    qvl_rect box;
    ASSERT_EQ(pdfium_root_page_box(root, 1, &box), 1);
    EXPECT_EQ(box.x1, 300);
    EXPECT_EQ(pdfium_root_page_box(root, 5, &box), 0);
    ASSERT_EQ(pdfium_root_page_box(root, 0, &box), 1);
    qvl_rect R;
    const auto before = stats();
    qvl_image* image = pdfium_root_render_page(ctx, root, 0, {1, 0, 0, 1, -box.x0, -box.y0}, &R, box, 2.0f);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->w, 400);
    EXPECT_EQ(image->h, 200);
    EXPECT_EQ(R.x1, 200);
    EXPECT_EQ(stats().tiles, before.tiles + 1) << "root pages are cached";
    qvl_drop_image(ctx, image);

    // Opening the same path again forgets the first document and its tiles.
    fence_doc* again = pdfium_root_open(ctx, pdf.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(stats().tiles, before.tiles);
    pdfium_root_close(ctx, root);
    pdfium_root_close(ctx, again);

    const fs::path bad = dir.write("bad.pdf", "not a pdf");
    EXPECT_EQ(pdfium_root_open(ctx, bad.c_str()), nullptr);
    EXPECT_EQ(pdfium_root_page_count(nullptr), 0);
    EXPECT_EQ(pdfium_root_open(ctx, (dir / "none.pdf").c_str()), nullptr);
}

// The processes working in dir once the end of a conversion's processes has gone
// through: waited for until only this one is left, within a hang guard.
std::vector<int> processes_left_in(const fs::path& dir) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (drivertest::processes_in(dir) != std::vector<int>{getpid()} && std::chrono::steady_clock::now() < guard)
        usleep(5000);
    return drivertest::processes_in(dir);
}

unsigned total_ms(const std::vector<unsigned>& reported) {
    unsigned total = 0;
    for (unsigned ms : reported) total += ms;
    return total;
}

// Ghostscript's conversion: a relative name starting with "-" is still a file,
// a missing file gives nothing silently, a failing program is reported.
TEST_F(Fence, EpsConversion) {
    if (!qvtest::reference_available("gs")) return;
    dir.write("-dash.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n0 0 40 20 rectfill\nshowpage\n");
    fs::current_path(dir.path());
    testing::internal::CaptureStderr();
    qvl_buffer* pdf = eps_to_pdf(ctx, "-dash.eps");
    qvl_buffer* missing = eps_to_pdf(ctx, "no-such.eps");
    qvl_buffer* failed;
    {
        qvtest::ScopedEnv gs("QUARVELLE_GS", (dir / "no-such-gs").string());
        failed = eps_to_pdf(ctx, "-dash.eps");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(pdf, nullptr) << err;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pdf->data), 5), "%PDF-");
    qvl_buffer_drop(ctx, pdf);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(err.find("no-such.eps"), std::string::npos) << err;
    EXPECT_NE(err.find("[fence] ghostscript conversion failed for -dash.eps"), std::string::npos) << err;
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(fence_tmp_dir()))
        EXPECT_EQ(e.path().filename().string().find(std::string("quarvelle-fence-") + fence_tmp_session_key() + "-" +
                                                    std::to_string(getpid()) + "-"),
                  std::string::npos)
            << e.path();
}

// A conversion that runs past its bound ends Ghostscript and drops the figure;
// the same file is then dropped at once, without Ghostscript, until it changes.
// The bound is ten times what converting the changed file took just before, so that
// file converts within it however loaded the machine is (a fixed bound of 300 ms
// did not on a busy one), and 3 s at most, as a busy machine can stretch that time
// without end; the bound cannot change between the steps, as changing it forgets the
// files that ran out of time. The figure's PostScript counts for 15 to 30 s of
// processor time (a quiet machine, a busy one), five times the bound at least, so it
// runs past the bound, and a conversion without a bound ends too, with a PDF, and the
// case fails instead of hanging. Every conversion Ghostscript ran is reported with
// the time it took.
TEST_F(Fence, EpsConversionPastItsBound) {
    if (!qvtest::reference_available("gs")) return;
    const std::string slow =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n0 1 1 1000000000 { pop } for\n"
        "0 0 40 20 rectfill\nshowpage\n";
    const std::string quick = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n0 0 40 20 rectfill\nshowpage\n";
    const fs::path eps = dir.write("slow.eps", slow);
    dir.write("timed.eps", quick);
    fs::current_path(dir.path());
    std::vector<unsigned> reported;
    eps_set_conversion_hook([](unsigned ms, void* user) { static_cast<std::vector<unsigned>*>(user)->push_back(ms); },
                            &reported);
    qvl_buffer* timed = eps_to_pdf(ctx, "timed.eps");
    ASSERT_NE(timed, nullptr);
    qvl_buffer_drop(ctx, timed);
    // A conversion is told in slices, one every 2 s at most, so a loaded machine may
    // make more than one of it: the time it took is their sum.
    ASSERT_FALSE(reported.empty());
    const int bound_ms = std::clamp(10 * int(total_ms(reported)), 300, 3000);
    eps_set_conversion_limit_ms(bound_ms);
    struct Step {
        const char* name;
        std::string rewrite;  // new content first, when not empty
        bool converted;
        std::string logged;
        int reported_ms;  // the least time reported; -1: none (Ghostscript did not run)
    };
    const Step steps[] = {
        {"past the bound", "", false,
         "[fence] ghostscript conversion of slow.eps ran out of time (" + std::to_string(bound_ms) +
             " ms of processor time); ended",
         bound_ms},
        {"the same file again", "", false, "[fence] ghostscript conversion of slow.eps ran out of time before", -1},
        {"the file changed", quick, true, "", 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.rewrite.empty()) qvtest::write_file(eps, s.rewrite);
        reported.clear();
        testing::internal::CaptureStderr();
        qvl_buffer* pdf = eps_to_pdf(ctx, "slow.eps");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pdf != nullptr, s.converted) << err;
        if (s.reported_ms < 0) {
            EXPECT_EQ(reported, std::vector<unsigned>{});
        } else {
            ASSERT_FALSE(reported.empty());
            EXPECT_GE(total_ms(reported), unsigned(s.reported_ms));
        }
        if (pdf) qvl_buffer_drop(ctx, pdf);
        if (!s.logged.empty()) {
            EXPECT_NE(err.find(s.logged), std::string::npos) << err;
        }
        // Ghostscript worked in this folder (as does this test): nothing of it is left.
        EXPECT_EQ(processes_left_in(dir.path()), std::vector<int>{getpid()});
    }
}

// A conversion that writes without end (PostScript that draws new uncompressed images in
// a loop, which Ghostscript spools into its temporary files) is ended once its folder holds
// the bound (shortened to 8 MiB here), long before it has used its processor time; its
// figure is dropped as one that ran out of time is, and not converted again until it
// changes. What Ghostscript wrote goes as the conversion ends: its TMPDIR holds nothing.
TEST_F(Fence, EpsConversionThatWritesWithoutEnd) {
    if (!qvtest::reference_available("gs")) return;
    struct Bound {
        Bound() { qvl_platform::set_job_limits_for_tests(8 << 20, 0); }
        ~Bound() { qvl_platform::set_job_limits_for_tests(0, 0); }
    } bound;
    const std::string flood =
        "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n<< /CompressPages false /EncodeColorImages false "
        "/DownsampleColorImages false /AutoFilterColorImages false >> setdistillerparams\n"
        "/row 1536 string def /n 0 def\n{ /n n 1 add def row 0 n 256 mod put row 1 n 256 idiv 256 mod put\n"
        "  gsave 100 100 scale 512 512 8 [512 0 0 512 0 0] { row } false 3 colorimage grestore } loop\n";
    const fs::path eps = dir.write("flood.eps", flood);
    fs::current_path(dir.path());
    std::vector<unsigned> reported;
    eps_set_conversion_hook([](unsigned ms, void* user) { static_cast<std::vector<unsigned>*>(user)->push_back(ms); },
                            &reported);
    struct Step {
        const char* name;
        std::string rewrite;  // new content first, when not empty
        bool converted;
        std::vector<std::string> logged;
        bool ran;  // Ghostscript ran (the time it took was reported)
    };
    const Step steps[] = {
        {"past the bound",
         "",
         false,
         {"[fence] ghostscript conversion of flood.eps wrote too much (more than 8 MiB in its folder); ended\n",
          "[fence] ghostscript conversion failed for flood.eps\n"},
         true},
        {"the same file again",
         "",
         false,
         {"[fence] ghostscript conversion of flood.eps wrote too much before; not tried again\n"},
         false},
        {"the file changed",
         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n0 0 40 20 rectfill\nshowpage\n",
         true,
         {},
         true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.rewrite.empty()) qvtest::write_file(eps, s.rewrite);
        reported.clear();
        testing::internal::CaptureStderr();
        qvl_buffer* pdf = eps_to_pdf(ctx, "flood.eps");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pdf != nullptr, s.converted) << err;
        if (pdf) qvl_buffer_drop(ctx, pdf);
        EXPECT_EQ(!reported.empty(), s.ran) << err;
        for (const std::string& line : s.logged) EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(processes_left_in(dir.path()), std::vector<int>{getpid()});
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir / "gs-tmp")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << "Ghostscript's files are left";
    }
}

// What ends a conversion is the processor time its whole process group uses, not the
// time it takes: a converter that waits long but works little converts, whatever the
// load beside it; one that spins, itself or in a child it started, or in children it
// waits for one after another, each far under the bound, is ended at the processor
// bound and not run again; one that gets no processor time at all is ended at the time
// bound and tried once more before it is dropped for good. A running conversion is told
// as it goes, every 2 s at most. The stand-ins run through QUARVELLE_GS; the bounds are
// shortened here, the converters' own waits outlast them by far.
TEST_F(Fence, EpsConversionBoundsCountProcessorTime) {
    if (!qvtest::reference_available("gs")) return;
    dir.write("box.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n0 0 40 20 rectfill\nshowpage\n");
    dir.write("loop.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n{ 1 pop } loop\n");
    auto stand_in = [&](const char* name, const std::string& body) {
        const fs::path script = dir.write(name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    };
    // Takes six seconds, then writes a PDF made beforehand where Ghostscript would
    // ("-o" and the path are its 7th and 8th arguments).
    const fs::path ready = write_pdf("ready.pdf", {PageSpec{}});
    const std::string slow = stand_in("slow", "sleep 6\ncp '" + ready.string() + "' \"$8\"");
    const std::string spinning_child = stand_in("spinning-child", "sh -c 'while :; do :; done' &\nwait");
    // Each child counts for some 50 ms of processor time here, far under the bound: what
    // they used counts once the converter has waited for them.
    const std::string children_in_turn =
        stand_in("children-in-turn", "while :; do sh -c 'i=0; while [ $i -lt 50000 ]; do i=$((i+1)); done'; done");
    const std::string idle = stand_in("idle", "exec sleep 3600");
    struct Attempt {
        bool converted;
        std::vector<std::string> logged;  // each in the driver's log
        bool ran;                         // Ghostscript ran (the time it took was reported)
        unsigned waited_ms = 0;           // when set: the least time told
        bool told_before_end = false;     // told in two slices or more
    };
    struct Case {
        const char* name;
        std::string program;  // "" for gs itself
        const char* figure;
        int cpu_ms, wall_ms;  // bounds; 0 for the default
        std::vector<Attempt> attempts;
    };
    const std::string cpu_out = "ran out of time (700 ms of processor time); ended\n";
    const std::string again = "ran out of time before; not tried again\n";
    const std::string wall_out = "got no processor time for 1200 ms; ended";
    const Case cases[] = {
        {"waits past the processor bound, then converts", slow, "box.eps", 1000, 0, {{true, {}, true, 6000, true}}},
        {"never-ending PostScript", "", "loop.eps", 700, 0, {{false, {cpu_out}, true}, {false, {again}, false}}},
        {"a child of the converter spins",
         spinning_child,
         "box.eps",
         700,
         0,
         {{false, {cpu_out}, true}, {false, {again}, false}}},
        // The time bound is shortened too (still far longer than a busy machine leaves
        // a process without processor time): a clock that lost the children's time would
        // end this at ten times it, for want of time, not at the processor bound.
        {"children of the converter work in turn", children_in_turn, "box.eps", 700, 10000, {{false, {cpu_out}, true}}},
        {"no processor time",
         idle,
         "box.eps",
         0,
         1200,
         {{false, {wall_out + ", to be tried once more\n"}, true, 1200},
          {false, {wall_out + "\n"}, true, 1200},
          {false, {again}, false}}},
    };
    fs::current_path(dir.path());
    std::vector<unsigned> reported;
    eps_set_conversion_hook([](unsigned ms, void* user) { static_cast<std::vector<unsigned>*>(user)->push_back(ms); },
                            &reported);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedEnv gs("QUARVELLE_GS", c.program.empty() ? std::nullopt : std::optional(c.program));
        eps_set_conversion_limit_ms(c.cpu_ms);
        eps_set_conversion_wall_limit_ms(c.wall_ms);
        for (size_t i = 0; i < c.attempts.size(); i++) {
            const Attempt& a = c.attempts[i];
            SCOPED_TRACE("attempt " + std::to_string(i + 1));
            reported.clear();
            testing::internal::CaptureStderr();
            qvl_buffer* pdf = eps_to_pdf(ctx, c.figure);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(pdf != nullptr, a.converted) << err;
            if (pdf) qvl_buffer_drop(ctx, pdf);
            EXPECT_EQ(!reported.empty(), a.ran) << err;
            for (const std::string& line : a.logged) EXPECT_NE(err.find(line), std::string::npos) << err;
            // The time a conversion took is told whole (in slices of whole milliseconds,
            // each rounded down) and as it goes, not only at its end: a slice every 2 s at
            // most, so the six seconds of the slow converter are told at least once before
            // their end (unless a busy machine leaves the driver asleep for four of them;
            // the idle converter's 1200 ms are too short to ask that of them).
            if (a.waited_ms > 0) {
                EXPECT_GE(total_ms(reported) + reported.size(), a.waited_ms) << err;
            }
            if (a.told_before_end) {
                EXPECT_GE(reported.size(), 2u) << err;
            }
            // The converter worked in this folder (as does this test): nothing of it is left.
            EXPECT_EQ(processes_left_in(dir.path()), std::vector<int>{getpid()});
        }
    }
}

// Once the command stream has ended, the driver is being closed: no conversion waits,
// however many figures are left, not even one that begins after the end. A run whose
// input ended before it carried a command (a batch run) still converts. Each case runs
// in a child process, whose standard input it may replace and end.
TEST_F(Fence, EpsConversionAfterTheEndOfInput) {
    if (!qvtest::reference_available("gs")) return;
    dir.write("loop.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n{ 1 pop } loop\n");
    dir.write("box.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n0 0 40 20 rectfill\nshowpage\n");
    struct Case {
        const char* name;
        bool commands, closed, end_read;  // bytes fed and read; the writer gone; the loop read the end
        const char* figure;
        int conversions;
        bool converted;
    };
    const Case cases[] = {
        {"commands, then the end read", true, true, true, "loop.eps", 3, false},
        {"commands, then the end unread", true, true, false, "loop.eps", 3, false},
        {"no command, the end unread", false, true, false, "loop.eps", 3, false},
        {"no command, the end read (a batch run)", false, true, true, "box.eps", 1, true},
        {"input open", true, false, false, "box.eps", 1, true},
    };
    // A conversion that waited for its bound takes 20 s; one that did not wait, well
    // under a second even on a loaded machine.
    constexpr int kBoundMs = 20000, kNoWaitMs = 5000;
    fs::current_path(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int in[2];
            if (pipe(in) != 0 || dup2(in[0], 0) < 0) _exit(90);
            qvl_stdin_init();
            char buf[16];
            if (c.commands && (write(in[1], "[\"rescan\"]\n", 11) != 11 || qvl_stdin_read(buf, sizeof buf) != 11))
                _exit(91);
            if (c.closed) close(in[1]);
            if (c.end_read && qvl_stdin_read(buf, sizeof buf) != 0) _exit(92);
            eps_set_conversion_limit_ms(kBoundMs);
            int converted = 0;
            const uint64_t start = qvl_monotonic_ns();
            for (int i = 0; i < c.conversions; i++) {
                qvl_buffer* pdf = eps_to_pdf(ctx, c.figure);
                if (pdf) converted++;
                if (pdf) qvl_buffer_drop(ctx, pdf);
            }
            const bool waited = qvl_monotonic_ns() - start > uint64_t(kNoWaitMs) * 1000000ull;
            _exit((converted == c.conversions ? 1 : converted == 0 ? 0 : 4) | (waited ? 2 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const int code = WEXITSTATUS(status);
        ASSERT_LT(code, 8) << "the child could not set up its input";
        EXPECT_FALSE(code & 2) << "a conversion waited for its bound";
        EXPECT_EQ(code & 5, c.converted ? 1 : 0);
    }
}

}  // namespace
