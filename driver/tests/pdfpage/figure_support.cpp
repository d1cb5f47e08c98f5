/*
 * Builds small figure PDFs, places them on display-list pages through the PDFium fence and reads
 * back the record a page device would get. write_figure puts the PDF on disk, FigurePage::place
 * draws it into the list, and figure_of replays such a list into a capturing device. The writer's
 * settings and caches are process-wide, so the fixture resets them before and after each test.
 */
#include "pdfpage/figure_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fence_tmp.h"
#include "pdfium_fence.h"
#include "pdfpage.h"
#include "pdfpage/pdfpage_support.h"
#include "pictures.h"

namespace figtest {

bool library_ready() {
    static const bool named = [] {
        // A value already in the environment wins. It has to be set before the fence is first
        // asked, and the static makes this happen once per process.
        if (!std::getenv("QUARVELLE_PDFIUM_LIB"))
            if (auto lib = qvtest::pdfium_library()) setenv("QUARVELLE_PDFIUM_LIB", lib->c_str(), 1);
        return true;
    }();
    return named && pdfium_fence_enabled() == 1;
}

bool carrier_ready(std::string* why) {
    if (!library_ready()) {
        *why = "PDFium (libpdfium.so) is not available";
        return false;
    }
#if defined(__SANITIZE_ADDRESS__)
    *why = "sanitizer build: PDFium in a namespace of its own (dlmopen) makes no carriers";
    return false;
#endif
    return true;
}

// `media` needs at least four values, as they are read by index without a check.
std::string figure_pdf(const std::string& content, std::vector<float> media) {
    char box[160];
    std::snprintf(box, sizeof box, "/MediaBox [%g %g %g %g]", media[0], media[1], media[2], media[3]);
    return gfx_test::pdf_file({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R " + std::string(box) + " /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    });
}

FigurePage::FigurePage(qvl_ctx* c, float w, float h, float s)
    : ctx(c), width(w), height(h), scale(s), list(qvl_new_display_list(c, 0, 0, w, h)),
      dev(qvl_new_list_device(c, list)) {}

FigurePage::~FigurePage() {
    // The device goes first because it was made on the list.
    dev->drop(ctx, dev);
    qvl_drop_display_list(ctx, list);
}

void FigurePage::place(const std::string& path, qvl_matrix placement) {
    pdfium_fence_site site = {dev, scale, {0, 0, width, height}, nullptr};
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_EQ(pdfium_fence_embed_pdf(ctx, &site, path.c_str(), 1, &placement), 1) << path;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

void expect_close(const qvtest::RgbImage& ours, const qvtest::RgbImage& reference, const std::string& name) {
    EXPECT_EQ(qvtest::check_images(ours, reference, name), "");
}

void FigureTest::SetUp() {
    library_ready();
    pdfpage_reset(ctx);
    pdfpage_set_page_rule(0);
    pdfpage_set_flatten(0);
    fence_tmp_begin_session("figure-tests");
}

void FigureTest::TearDown() {
    pdfpage_reset(ctx);
    pdfpage_set_page_rule(0);
    pdfpage_set_flatten(0);
}

void FigureTest::expect_sound(const std::string& pdf) {
    // Without qpdf the check passes silently instead of skipping the test.
    if (!qvtest::reference_available("qpdf")) return;
    EXPECT_EQ(pdftest::qpdf_problems(dir, pdf), "");
}

std::string FigureTest::write_figure(const std::string& name, const std::string& content, std::vector<float> media) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << figure_pdf(content, media);
    return path;
}

pd_figure FigureTest::figure_of(const std::string& path) {
    FigurePage page(ctx, 1000, 1000);
    // Flips y: figure y 0 lands at 500 and y 50 at 450.
    page.place(path, {1, 0, 0, -1, 0, 500});
    struct Capture {
        // `base` must stay the first member, since the callback casts the device pointer back to
        // Capture.
        qvl_device base{};
        qvl_ctx* ctx;
        pd_figure figure;
    } cap;
    cap.ctx = ctx;
    cap.base.fill_image = [](qvl_ctx* cx, qvl_device* d, qvl_image* image, qvl_matrix, float) {
        fence_figure_info info;
        if (!pdfium_fence_figure_of(cx, image, &info)) return;
        pd_figure& f = reinterpret_cast<Capture*>(d)->figure;
        f.document = info.document;
        f.content_hash = info.hash;
        f.file_length = info.length;
        f.page_index = info.page_index;
    };
    qvl_run_display_list(ctx, page.list, &cap.base, qvl_identity, qvl_infinite_rect);
    return cap.figure;
}

}  // namespace figtest
