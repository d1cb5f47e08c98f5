// Helpers for the figure tests of the one-page PDF writer: small figure PDFs,
// pages that place them through the PDFium fence, figure records as the
// device makes them, and image comparison within the usual thresholds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display_list.h"
#include "graphics_test_util.h"
#include "pdfpage_internal.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace figtest {

// Names the fetched PDFium before the library is first loaded; true when the
// fence works.
bool library_ready();
// Whether PDFium can also create documents (carriers) here: not in the
// sanitizer build, which loads it into a link-map namespace of its own
// (dlmopen) whose C library crashes there; the reason in *why.
bool carrier_ready(std::string* why);

// A one-page PDF with this content over the media box.
std::string figure_pdf(const std::string& content, std::vector<float> media = {0, 0, 100, 50});

// A page whose display list receives figures placed through the fence.
struct FigurePage {
    qvl_ctx* ctx;
    float width, height, scale;
    qvl_display_list* list;
    qvl_device* dev;
    FigurePage(qvl_ctx* c, float w, float h, float scale = 110.0f / 72);
    ~FigurePage();
    // Draws page 1 of the figure through `placement` (figure space to y-down page points).
    void place(const std::string& path, qvl_matrix placement);
};

size_t count(const std::string& text, const std::string& what);
void expect_close(const qvtest::RgbImage& ours, const qvtest::RgbImage& reference, const std::string& name = "figure");

// Resets the writer and the figure settings around each test.
struct FigureTest : ::testing::Test {
    gfx_test::Ctx ctx;
    qvtest::TempDir dir{"pdffig"};
    void SetUp() override;
    void TearDown() override;
    void expect_sound(const std::string& pdf);
    std::string write_figure(const std::string& name, const std::string& content,
                             std::vector<float> media = {0, 0, 100, 50});
    // The page figure record the device makes of the figure's first page.
    pd_figure figure_of(const std::string& path);
};

}  // namespace figtest
