// The one-page PDF writer: file layout, content-stream operators, the page
// drawing budget, the byte ceiling and the resource cache; every file it
// writes is checked by qpdf where the test keeps it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphics_test_util.h"
#include "pdfpage.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage_internal.h"

namespace {

using gfx_test::Ctx;
using gfx_test::rect_path;

const float kBlack[3] = {0, 0, 0};
const float kRed[3] = {1, 0, 0};

// A display list with a device that records into it. The members are initialised in declared
// order, so list must stay above dev, whose initialiser uses it.
struct Page {
    qvl_ctx* ctx;
    qvl_display_list* list;
    qvl_device* dev;
    Page(qvl_ctx* c, float w = 100, float h = 50, float x0 = 0, float y0 = 0)
        : ctx(c), list(qvl_new_display_list(c, x0, y0, x0 + w, y0 + h)), dev(qvl_new_list_device(c, list)) {}
    ~Page() {
        // The device goes before the list it records into.
        dev->drop(ctx, dev);
        qvl_drop_display_list(ctx, list);
    }
    // Uses up the caller's reference to the path, so a path can be made inside the call but must
    // not be used afterwards.
    void fill(qvl_path* p, const float* rgb = kBlack, float alpha = 1, qvl_matrix m = qvl_identity) {
        dev->fill_path(ctx, dev, p, 0, m, rgb, alpha);
        qvl_drop_path(ctx, p);
    }
};

// The writer's caches and the page rule outlive a single test, so both are put back before and
// after each one. PdfFile and PdfDevice are two names for this fixture.
struct Reset : ::testing::Test {
    Ctx ctx;
    qvtest::TempDir dir{"pdfpage"};
    void SetUp() override {
        pdfpage_reset(ctx);
        pdfpage_set_page_rule(0);
    }
    void TearDown() override {
        pdfpage_reset(ctx);
        pdfpage_set_page_rule(0);
    }
    void expect_sound(const std::string& pdf) {
        // Without qpdf installed the check passes silently; the other expectations still run.
        if (!qvtest::reference_available("qpdf")) return;
        EXPECT_EQ(pdftest::qpdf_problems(dir, pdf), "");
    }
};

// The device's content for calls made on it directly.
struct DeviceRun {
    // The device writes into content and page through the addresses given to pd_device_init, so a
    // DeviceRun must stay where it was built. The device itself is a member and is not dropped,
    // only the two buffers are freed.
    vb content;
    pd_page page;
    pd_device dev;
    explicit DeviceRun(qvl_ctx* ctx) {
        page_status = 0;
        pd_device_init(&dev, ctx, &content, &page, qvl_identity);
    }
    ~DeviceRun() {
        vb_free(&content);
        pd_page_free(nullptr, &page);
    }
    qvl_device* d() { return &dev.super; }
    // A device that wrote nothing may have a null buffer, which reads as "".
    std::string text() const { return content.data ? std::string(reinterpret_cast<char*>(content.data), content.len) : ""; }
};

using PdfFile = Reset;
using PdfDevice = Reset;

TEST(PdfNumbers, FormatTable) {
    struct Case {
        double v;
        // The most digits after the point. Trailing zeros go, so 100 with 4 decimals is "100", and
        // -0.0004 with 3 rounds to "0" without a minus sign.
        int decimals;
        // Nonzero puts a space before the number, as between operands.
        int blank;
        const char* text;
        // What page_status must be afterwards: NAN, infinity and 1.5e12 write "0" and set 1, so
        // the text stays well formed while the page is marked as failed. A magnitude of 1e12 is
        // still accepted.
        int status;
    } cases[] = {
        {0.5, 3, 0, "0.5", 0},       {2, 3, 0, "2", 0},           {-0.0004, 3, 0, "0", 0},
        {1.23456, 3, 1, " 1.235", 0}, {-1.0005, 3, 0, "-1.001", 0}, {0.00001, 5, 0, "0.00001", 0},
        {12.5, 1, 0, "12.5", 0},      {100, 4, 0, "100", 0},       {NAN, 3, 0, "0", 1},
        {INFINITY, 3, 1, " 0", 1},    {1.5e12, 3, 0, "0", 1},      {-1e12, 0, 0, "-1000000000000", 0},
    };
    for (const Case& c : cases) {
        // vb_num reports errors through this global, so each row starts from 0 and a failing row
        // cannot affect the next.
        page_status = 0;
        vb b;
        vb_num(&b, c.decimals, c.blank, c.v);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.len), c.text) << c.v;
        EXPECT_EQ(page_status, c.status) << c.v;
        vb_free(&b);
    }
    page_status = 0;
}

TEST(PdfStatus, NamesTable) {
    const char* names[] = {"ok",    "writer_error", "font_unsupported", "type1_codes", "figure",     "image",
                           "fault", "too_big",      "io",               "pdf_root",    "too_complex"};
    // The position in the table is the status number. A new status needs a new name here, a higher
    // bound and a higher first unknown number below.
    for (int i = 0; i < 11; i++) EXPECT_STREQ(pdfpage_status_name(i), names[i]);
    EXPECT_STREQ(pdfpage_status_name(-1), "unknown");
    EXPECT_STREQ(pdfpage_status_name(11), "unknown");
    EXPECT_TRUE(pdfpage_available());
}

TEST_F(PdfFile, EmptyPageHasFourObjectsAndAFiveEntryTable) {
    Page page(ctx, 200, 100);
    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_EQ(w.pdf.substr(0, 9), "%PDF-1.7\n");
    // Bytes above 127 in a comment on the second line mark the file as binary for transfer tools,
    // as the PDF standard advises.
    EXPECT_EQ(w.pdf.substr(9, 6), "%\xE2\xE3\xCF\xD3\n");
    EXPECT_NE(w.pdf.find("/MediaBox[0 0 200 100]/Contents 4 0 R/Resources<<>>>>"), std::string::npos);
    // Objects 1 to 4 plus the free entry 0 make five, the same count as /Size.
    EXPECT_NE(w.pdf.find("xref\n0 5\n0000000000 65535 f \n"), std::string::npos);
    EXPECT_NE(w.pdf.find("trailer\n<</Size 5/Root 1 0 R>>"), std::string::npos);
    EXPECT_EQ(pdftest::object(w.pdf, 5), "");
    // List coordinates run down the page and PDF ones up, so the matrix maps y to 100 - y.
    EXPECT_EQ(pdftest::content(w.pdf), "1 0 0 -1 0 100 cm\n");
    EXPECT_EQ(w.cap, 0);
    expect_sound(w.pdf);
    // The same page written again is the same file.
    EXPECT_EQ(pdftest::write(ctx, page.list).pdf, w.pdf);
}

TEST_F(PdfFile, BadPagesGiveWriterError) {
    // The outputs start with junk to show that a failing call overwrites them all; a null data
    // pointer can then be freed without harm.
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    size_t len = 7;
    double cap = 5;
    EXPECT_EQ(pdfpage_write(ctx, nullptr, 0, &data, &len, &cap, 110), PDFPAGE_WRITER_ERROR);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(cap, 0);
    // In turn: no width, no height, right edge left of the left one, an infinite edge, and a NaN.
    const float rects[][4] = {{0, 0, 0, 50}, {0, 0, 50, 0}, {10, 0, 5, 50}, {0, 0, INFINITY, 50}, {0, NAN, 5, 5}};
    for (const auto& r : rects) {
        qvl_display_list* list = qvl_new_display_list(ctx, r[0], r[1], r[2], r[3]);
        EXPECT_EQ(pdftest::write(ctx, list).status, PDFPAGE_WRITER_ERROR) << r[2];
        qvl_drop_display_list(ctx, list);
    }
}

TEST_F(PdfFile, PageOriginMovesToTheCornerAndColourAndAlphaAreResources) {
    Page page(ctx, 100, 50, 20, 10);
    page.fill(rect_path(ctx, 30, 20, 40, 30), kRed, 0.5f);
    // Same red as before, so no second rg is expected, but the alpha must go back from 0.5 to 1
    // through a state of its own. The corner is subtracted from the coordinates themselves: x = 50
    // becomes 50 - 20 = 30 and y = 20 becomes 20 - 10 = 10.
    page.fill(rect_path(ctx, 50, 20, 60, 30), kRed, 1);
    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_EQ(pdftest::content(w.pdf),
              "1 0 0 -1 0 50 cm\n1 0 0 rg\n/GS0 gs\n10 10 10 10 re\nf\n/GS1 gs\n30 10 10 10 re\nf\n");
    EXPECT_NE(w.pdf.find("/Resources<</ExtGState<</GS0<</ca 0.5/CA 0.5>>/GS1<</ca 1/CA 1>>>>>>"), std::string::npos);
    expect_sound(w.pdf);
}

TEST_F(PdfFile, CeilingGivesTooBigAndNothing) {
    Page page(ctx);
    page.fill(rect_path(ctx, 1, 1, 2, 2));
    const auto whole = pdftest::write(ctx, page.list);
    ASSERT_EQ(whole.status, PDFPAGE_OK);
    // The ceiling is inclusive: a file of exactly that size passes, and one byte less gives no
    // data at all instead of a cut file. The first write, with the default of 0, has no ceiling
    // and serves to measure the size.
    EXPECT_EQ(pdftest::write(ctx, page.list, whole.pdf.size()).status, PDFPAGE_OK);
    const auto w = pdftest::write(ctx, page.list, whole.pdf.size() - 1);
    EXPECT_EQ(w.status, PDFPAGE_TOO_BIG);
    EXPECT_EQ(w.pdf, "");
}

// A path of `commands` commands: operators counted = commands + 1.
qvl_path* long_path(qvl_ctx* ctx, int commands) {
    std::vector<gfx_test::PathOp> ops = {{QVL_PATH_MOVETO, {0, 0}}};
    // The remainders keep the points within the 100 x 50 page and make neighbouring points differ,
    // so no line has zero length.
    for (int i = 1; i < commands; i++) ops.push_back({QVL_PATH_LINETO, {float(i % 50), float(i % 7)}});
    return gfx_test::make_path(ctx, ops);
}

TEST_F(PdfFile, PageRuleBudget) {
    Page at(ctx), over(ctx);
    // With the painting operator this counts 29999 + 1 = 30000 and is allowed; the page below
    // counts 30001 and is refused once the rule is on.
    at.fill(long_path(ctx, 29999));
    over.fill(long_path(ctx, 30000));
    EXPECT_EQ(pdftest::write(ctx, over.list).status, PDFPAGE_OK) << "the rule is off";
    pdfpage_set_page_rule(1);
    EXPECT_EQ(pdftest::write(ctx, at.list).status, PDFPAGE_OK);
    EXPECT_EQ(pdftest::write(ctx, over.list).status, PDFPAGE_TOO_COMPLEX);
    // None of these values lifts the limit, not even 0 or an empty string.
    for (const char* bad : {"0", "abc", "12x", "-5", ""}) {
        qvtest::ScopedEnv env("QUARVELLE_PDFPAGE_PAGE_OPS", bad);
        EXPECT_EQ(pdftest::write(ctx, over.list).status, PDFPAGE_TOO_COMPLEX) << bad;
    }
    // The count of the larger page exactly, so this limit is inclusive too. It takes effect
    // without a reset, which means the variable is looked up again after the earlier writes.
    qvtest::ScopedEnv env("QUARVELLE_PDFPAGE_PAGE_OPS", "30001");
    EXPECT_EQ(pdftest::write(ctx, over.list).status, PDFPAGE_OK);
}

TEST_F(PdfDevice, AlphaStates) {
    DeviceRun run(ctx);
    qvl_path* p = rect_path(ctx, 0, 0, 1, 1);
    // 0.9995 is near enough to the initial alpha of 1 that no state is written. The next call's -1
    // is clamped to 0 and becomes GS0, then 1 becomes GS1. The last fill keeps that alpha and
    // changes only the fill rule, giving f*.
    run.d()->fill_path(ctx, run.d(), p, 0, qvl_identity, kBlack, 0.9995f);
    run.d()->fill_path(ctx, run.d(), p, 0, qvl_identity, kBlack, -1);
    run.d()->fill_path(ctx, run.d(), p, 0, qvl_identity, kBlack, 1);
    run.d()->fill_path(ctx, run.d(), p, 1, qvl_identity, kBlack, 1);
    EXPECT_EQ(run.text(), "0 0 1 1 re\nf\n/GS0 gs\n0 0 1 1 re\nf\n/GS1 gs\n0 0 1 1 re\nf\n0 0 1 1 re\nf*\n");
    ASSERT_EQ(run.page.alphas.size(), 2u);
    EXPECT_EQ(run.page.alphas[0], 0);
    EXPECT_EQ(run.page.alphas[1], 1);
    // Four fills of one path command and one paint each; the two gs operators are not counted.
    EXPECT_EQ(run.page.operators, 8u);
    qvl_drop_path(ctx, p);
}

TEST_F(PdfDevice, StrokeStatesAndTransforms) {
    DeviceRun run(ctx);
    qvl_path* p = gfx_test::make_path(ctx, {{QVL_PATH_MOVETO, {0, 0}}, {QVL_PATH_CURVETO, {1, 2, 3, 4, 5, 6}}});
    qvl_stroke_state s = qvl_default_stroke_state;
    // Values PDF cannot hold are replaced: this cap becomes the default butt, so no J is written,
    // the miter limit 0.5 is raised to 1 and the dash length -1 becomes 0.
    s.start_cap = 3;
    s.linejoin = 1;
    s.linewidth = 0.25f;
    s.miterlimit = 0.5f;
    s.dash_len = 2;
    s.dash_list[0] = 3;
    s.dash_list[1] = -1;
    s.dash_phase = 1;
    run.d()->stroke_path(ctx, run.d(), p, &s, qvl_identity, kRed, 1);
    // The pen must be transformed with the path, so the matrix goes into a cm between q and Q.
    // Width, join, dash and colour are unchanged and inherited inside q, so none is written again.
    run.d()->stroke_path(ctx, run.d(), p, &s, {2, 0, 0, 2, 1, 1}, kRed, 1);
    EXPECT_EQ(run.text(),
              "1 0 0 RG\n0.25 w\n1 j\n1 M\n[3 0] 1 d\n0 0 m\n1 2 3 4 5 6 c\nS\n"
              "q\n2 0 0 2 1 1 cm\n0 0 m\n1 2 3 4 5 6 c\nS\nQ\n");
    // A solid line after a dashed one.
    s.dash_len = 0;
    // The dash pattern stays in the graphics state, so a solid line has to clear it explicitly.
    run.d()->stroke_path(ctx, run.d(), p, &s, qvl_identity, kRed, 1);
    EXPECT_NE(run.text().find("[] 0 d\n0 0 m"), std::string::npos);
    qvl_drop_path(ctx, p);
}

TEST_F(PdfDevice, ThinRulesAreStrokedLines) {
    DeviceRun run(ctx);
    qvl_path* tall = rect_path(ctx, 10, 0, 12, 50);
    tall->rule_mark = QVL_RULE_TALL;
    tall->rule_colour[0] = 0, tall->rule_colour[1] = 0, tall->rule_colour[2] = 1;
    tall->rule_alpha = 1;
    // The 2 wide, 50 tall rectangle becomes a line down its middle, x = 11. Scaled by 2 that is x
    // = 22 from 0 to 100 with width 4, in the rule's own blue and not in the black passed to the
    // call.
    run.d()->fill_path(ctx, run.d(), tall, 0, {2, 0, 0, 2, 0, 0}, kBlack, 1);
    EXPECT_EQ(run.text(), "0 0 1 RG\n4 w\n22 0 m 22 100 l S\n");
    DeviceRun rotated(ctx);
    // Under a rotation the matrix is not folded into the numbers: the line keeps x = 11 and width
    // 2, and a cm turns it.
    rotated.d()->fill_path(ctx, rotated.d(), tall, 0, {0, 1, -1, 0, 5, 5}, kBlack, 1);
    EXPECT_EQ(rotated.text(), "q\n0 1 -1 0 5 5 cm\n0 0 1 RG\n2 w\n11 0 m 11 50 l S\nQ\n");
    // Two commands: an ordinary fill.
    qvl_path* two = gfx_test::make_path(ctx, {{QVL_PATH_RECT, {0, 0, 1, 5}}, {QVL_PATH_RECT, {3, 0, 4, 5}}});
    // The mark alone is not enough to get a stroked line; this path has it and is filled all the
    // same.
    two->rule_mark = QVL_RULE_TALL;
    DeviceRun plain(ctx);
    plain.d()->fill_path(ctx, plain.d(), two, 0, qvl_identity, kBlack, 1);
    EXPECT_EQ(plain.text(), "0 0 1 5 re\n3 0 1 5 re\nf\n");
    qvl_drop_path(ctx, tall);
    qvl_drop_path(ctx, two);
}

TEST_F(PdfDevice, ClipsNestAndRotatedRectanglesBecomePolygons) {
    DeviceRun run(ctx);
    qvl_path* r = rect_path(ctx, 0, 0, 2, 1);
    // This matrix sends (x, y) to (-y, x), so the corner (2, 1) lands on (-1, 2). The re operator
    // takes only x, y, width and height and would lose the turn, so the corners are written one by
    // one. The even-odd flag gives W*.
    run.d()->clip_path(ctx, run.d(), r, 1, {0, 1, -1, 0, 0, 0}, qvl_infinite_rect);
    run.d()->fill_path(ctx, run.d(), r, 0, qvl_identity, kRed, 1);
    run.d()->pop_clip(ctx, run.d());
    // Q brought back the state from before the clip, and the red set inside it is gone. The colour
    // must be written again although the last fill had the same one.
    run.d()->fill_path(ctx, run.d(), r, 0, qvl_identity, kRed, 1);
    run.d()->pop_clip(ctx, run.d());  // unbalanced: ignored
    EXPECT_EQ(run.text(), "q\n0 0 m\n0 2 l\n-1 2 l\n-1 0 l\nh\nW* n\n1 0 0 rg\n0 0 2 1 re\nf\nQ\n1 0 0 rg\n0 0 2 1 re\nf\n");
    qvl_drop_path(ctx, r);
}

}  // namespace

namespace {

// A carrier as the figure import makes it: a PDF whose object 4 is a Form
// XObject (a red square), saved without a final line feed.
std::string carrier_pdf(size_t* startxref) {
    // The fill is blue, which the pixel checks at the end of the test below depend on.
    const std::string form = "0 0 1 rg 0 0 10 10 re f";
    std::vector<std::string> objects = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>",
        "<</Type/XObject/Subtype/Form/BBox[0 0 10 10]/Length " + std::to_string(form.size()) + ">>stream\n" + form +
            "\nendstream",
    };
    std::string pdf = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t k = 0; k < objects.size(); k++) {
        // Taken before the object is appended, because the table needs the byte where "n 0 obj"
        // starts.
        offsets.push_back(pdf.size());
        pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
    }
    *startxref = pdf.size();
    pdf += "xref\n0 5\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[24];
        // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space,
        // n, and the two-byte ending of space and line feed.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    return pdf + "trailer\n<</Size 5/Root 1 0 R>>\nstartxref\n" + std::to_string(*startxref) + "\n%%EOF";
}

TEST_F(PdfFile, KeptFiguresMakeAnIncrementalUpdateOfTheCarrier) {
    size_t startxref = 0;
    const std::string carrier_bytes = carrier_pdf(&startxref);
    rc_entry carrier;
    vb_put(&carrier.data, carrier_bytes.data(), carrier_bytes.size());
    carrier.form_numbers = {4};
    carrier.form_matrices = {qvl_identity};
    // The carrier's /Size, its highest object number plus one, and so the first number free for
    // new objects.
    carrier.carrier_size = 5;
    carrier.carrier_startxref = int64_t(startxref);
    pd_page page;
    page.kept_figures = 1;
    // The form drawn 4 times its size at (20, 20) on a 100 x 100 page.
    const std::string content = "q 4 0 0 4 20 20 cm /Fg0 Do Q\n";
    vb deflated;
    // write_pdf is called here without pdfpage_write, so the globals it works with are set by
    // hand.
    page_status = 0;
    page_limit = 0;
    ASSERT_TRUE(deflate_buf(reinterpret_cast<const unsigned char*>(content.data()), content.size(), &deflated));
    pdf_out out;
    write_pdf(ctx, &page, &carrier, &deflated, &out, 100, 100);
    ASSERT_EQ(page_status, 0);
    // Copied out before the buffers are freed, as the checks below run on the string.
    const std::string pdf(reinterpret_cast<char*>(out.buf.data), out.buf.len);
    vb_free(&out.buf);
    vb_free(&deflated);
    vb_free(&carrier.data);
    // The carrier, a line feed it lacked, then objects numbered from its /Size.
    EXPECT_EQ(pdf.substr(0, carrier_bytes.size() + 1), carrier_bytes + "\n");
    // Four objects are added, 5 to 8, and the content stream takes the last number although it
    // comes first in the file.
    EXPECT_EQ(pdf.substr(carrier_bytes.size() + 1, 8), "8 0 obj\n") << "the content stream is written first";
    EXPECT_NE(pdf.find("/Resources<</XObject<</Fg0 4 0 R>>>>"), std::string::npos);
    EXPECT_NE(pdf.find("xref\n5 4\n"), std::string::npos);
    // The new catalog is object 5 and replaces the carrier's, while /Prev leads back to the old
    // table, where the form, object 4, is still found.
    EXPECT_NE(pdf.find("trailer\n<</Size 9/Root 5 0 R/Prev " + std::to_string(startxref) + ">>"), std::string::npos);
    expect_sound(pdf);
    if (!qvtest::reference_available("pdftoppm")) return;
    const auto img = pdftest::render_pdf(dir, "carrier", pdf, 72);
    ASSERT_EQ(img.width, 100);
    // At 72 dpi a point is a pixel, but image rows count from the top, so y is taken from 100. The
    // form covers 10 * 4 = 40 points from 20 to 60 each way: (40, 40) is its middle and (70, 70)
    // lies on bare white page.
    const uint8_t* inside = img.at(40, 100 - 40);
    EXPECT_LT(inside[0], 40);
    EXPECT_GT(inside[2], 200);
    const uint8_t* outside = img.at(70, 100 - 70);
    EXPECT_EQ(outside[0], 255);
}

}  // namespace
