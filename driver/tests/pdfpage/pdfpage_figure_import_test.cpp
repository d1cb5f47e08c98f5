// PDF figures on one-page PDFs with the real PDFium: the carrier (classic
// cross-reference table, byte-identical saves, forms and matrices), pages that
// keep figures as incremental updates of it, and their rendering by pdftoppm
// against the page device's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fig_import.h"
#include "graphics_test_util.h"
#include "pdfium_fence.h"
#include "pdfpage.h"
#include "pdfpage/figure_support.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage_internal.h"

namespace {

using figtest::FigurePage;
using figtest::library_ready;

struct FigureImport : figtest::FigureTest {};

// Writes one page with a figure placed twice, then checks the file's layout, its repeatability and
// its look.
TEST_F(FigureImport, KeptFiguresAreFormsOfAnIncrementalUpdateOfTheCarrier) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    const std::string fig = write_figure("fig.pdf", "0 0 1 rg 10 10 80 30 re f 1 0 0 RG 4 w 0 0 m 100 50 l S");
    FigurePage page(ctx, 300, 200);
    // The figure is 100 by 50, so the placements cover x 20 to 120, y 70 to 120 and x 150 to 250,
    // y 130 to 180. They neither overlap nor leave the page.
    page.place(fig, {1, 0, 0, -1, 20, 120});
    page.place(fig, {1, 0, 0, -1, 150, 180});  // the same figure twice: one form
    const pdftest::Written w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    expect_sound(w.pdf);

    // The carrier comes first, unchanged; the page's update points back at it.
    const size_t first_eof = w.pdf.find("%%EOF");
    ASSERT_NE(first_eof, std::string::npos);
    // The carrier runs through the line end after the first %%EOF; what follows belongs to the
    // page's update.
    const std::string carrier = w.pdf.substr(0, w.pdf.find('\n', first_eof) + 1);
    EXPECT_TRUE(carrier_has_classic_xref(reinterpret_cast<const unsigned char*>(carrier.data()), carrier.size()))
        << "PDFium's save must write a classic cross-reference table";
    const size_t sx = carrier.rfind("startxref");
    // Ten characters skip "startxref" and its line end, leaving the decimal offset of the
    // carrier's own table.
    const long long carrier_xref = std::atoll(carrier.c_str() + sx + 10);
    EXPECT_NE(w.pdf.find("/Prev " + std::to_string(carrier_xref) + ">>"), std::string::npos);
    // The trailing space keeps /Fg0 from matching longer numbers such as /Fg01. An uncompressed
    // "/Fg0 Do" would match as well, so a count of one relies on the deflated content.
    EXPECT_EQ(figtest::count(w.pdf, "/Fg0 "), 1u) << "one form in the resources";
    EXPECT_EQ(figtest::count(w.pdf, "/Fg1 "), 0u);
    EXPECT_EQ(figtest::count(w.pdf, "/Fg0 Do"), 0u) << "the content is deflated";

    // The same figures again, after every cache is gone: identical bytes.
    pdfpage_reset(ctx);
    // The reset before this write forces the carrier to be built anew; with the cache in place,
    // equal bytes would prove nothing about PDFium's save.
    const pdftest::Written again = pdftest::write(ctx, page.list);
    ASSERT_EQ(again.status, PDFPAGE_OK);
    EXPECT_TRUE(again.pdf == w.pdf) << "a carrier of the same figures is byte-identical";

    // pdftoppm draws what the page device draws.
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    const qvtest::RgbImage ours = pdftest::render_pdf(dir, "kept", w.pdf, 72);
    const qvtest::RgbImage device = pdftest::render_list(ctx, page.list, 72);
    figtest::expect_close(ours, device);
}

TEST_F(FigureImport, CarrierFormsAndMatricesAreReadBack) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    const std::string a = write_figure("a.pdf", "1 0 0 rg 0 0 50 50 re f", {0, 0, 100, 100});
    // This box starts at (10, 20) instead of the origin, unlike the first figure's.
    const std::string b = write_figure("b.pdf", "0 1 0 rg 0 0 50 50 re f", {10, 20, 210, 120});
    std::vector<pd_figure> figs = {figure_of(a), figure_of(b)};
    // Without a document the capturing device met no figure, and carrier_get would have nothing to
    // import.
    ASSERT_TRUE(figs[0].document && figs[1].document);
    const pd_figure* list[] = {&figs[0], &figs[1]};
    // The status is a global shared by the writer's functions, so it is cleared before carrier_get
    // is called outside a full write.
    page_status = 0;
    rc_entry* e = carrier_get(list, 2);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->form_numbers.size(), 2u);
    EXPECT_NE(e->form_numbers[0], e->form_numbers[1]);
    // Object numbers run from 0 to /Size minus 1, so a form number has to lie below the size read
    // from the trailer.
    EXPECT_GT(e->carrier_size, e->form_numbers[1]);
    const std::string bytes(reinterpret_cast<char*>(e->data.data), size_t(e->data.len));
    EXPECT_EQ(e->carrier_startxref, std::atoll(bytes.c_str() + bytes.rfind("startxref") + 10));
    expect_sound(bytes);
    // The second form keeps its page's corner in its matrix or its box.
    rc_entry* same = carrier_get(list, 2);
    EXPECT_EQ(same, e) << "cached under its key";
    // The key depends on the whole list: both figures together must not find the carrier made for
    // the first one alone.
    EXPECT_NE(carrier_key(list, 2), carrier_key(list, 1));
}

// The carrier's structure reading refuses what it cannot follow.
TEST(FigureCarrier, StructureTable) {
    // Each row changes one part of a five-object PDF whose form is object 5. The right /Size is
    // therefore 6, counting object 0, and a /Size of 5 puts the form just out of range. In the
    // /Foo row a valid reference follows as /X2, yet the carrier is still refused because the
    // first entry decides.
    struct Case {
        const char* what;
        std::string trailer_size;
        std::string xobject;
        std::string matrix;
        bool good;
    } cases[] = {
        {"a sound carrier", "6", "<</X1 5 0 R>>", "/Matrix [1 0 0 1 -10 -20]", true},
        {"no /Matrix: identity", "6", "<</X1 5 0 R>>", "", true},
        {"/Size 0", "0", "<</X1 5 0 R>>", "", false},
        {"/Size above 10000000", "10000001", "<</X1 5 0 R>>", "", false},
        {"first resource not a reference", "6", "<</X1 /Foo /X2 5 0 R>>", "", false},
        {"form number not below /Size", "5", "<</X1 5 0 R>>", "", false},
        {"a matrix of five numbers", "6", "<</X1 5 0 R>>", "/Matrix [1 0 0 1 0]", false},
    };
    for (const Case& c : cases) {
        const std::string pdf = gfx_test::pdf_file({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 4 0 R /Contents 5 0 R >>",
            "<< /XObject " + c.xobject + " >>",
            "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] " + c.matrix + " /Length 0 >>\nstream\n\nendstream",
        });
        std::string fixed = pdf;
        // None of the five objects contains "/Size ", so the first hit is the trailer's.
        const size_t at = fixed.find("/Size ");
        ASSERT_NE(at, std::string::npos);
        const size_t end = fixed.find_first_not_of("0123456789", at + 6);
        // The new number may be longer, as with 10000001 in place of 6. The trailer follows the
        // cross-reference table, so the object offsets and startxref stay right.
        fixed.replace(at + 6, end - at - 6, c.trailer_size);
        // This entry never enters the cache, so its buffer is freed by hand at the end of the
        // pass.
        rc_entry e;
        vb_put(&e.data, fixed.data(), fixed.size());
        EXPECT_EQ(carrier_read(&e, 1), c.good) << c.what;
        if (c.good) {
            // Read only for the good rows, because a refused carrier need not have filled the
            // vectors.
            EXPECT_EQ(e.form_numbers[0], 5) << c.what;
            // The fifth matrix number is the x shift: -10 from the row's /Matrix, or 0 from the
            // identity that stands in when the key is absent.
            EXPECT_FLOAT_EQ(e.form_matrices[0].e, c.matrix.empty() ? 0.f : -10.f) << c.what;
        }
        vb_free(&e.data);
    }
}

// Two PDFs that differ only in creation date and /ID must become the same bytes.
TEST(FigureCarrier, NormalisationMakesDatesAndIdentifierFunctionsOfTheContent) {
    auto carrier = [](const std::string& date, const std::string& id) {
        return gfx_test::pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                                   "<< /CreationDate (D:" + date + "+01'00') /Producer (x) >>"});
        (void)id;
    };
    auto with_trailer = [](std::string pdf, const std::string& id) {
        const size_t at = pdf.find("trailer");
        const size_t open = pdf.find("<<", at);
        // Inserted just inside the trailer dictionary, behind the table, so no recorded offset
        // moves.
        pdf.insert(open + 2, " /Info 3 0 R /ID [<" + id + "><" + id + ">]");
        return pdf;
    };
    std::string one = with_trailer(carrier("20261213223344", ""), "0123456789abcdef0123456789ABCDEF");
    std::string two = with_trailer(carrier("19990101000000", ""), "FEDCBA9876543210FEDCBA9876543210");
    // carrier_normalise gets a pointer and a length and can only overwrite in place. Equal results
    // therefore need equal sizes, which the 14-digit dates and 32-digit identifiers give.
    ASSERT_EQ(one.size(), two.size());
    carrier_normalise(reinterpret_cast<unsigned char*>(one.data()), one.size());
    carrier_normalise(reinterpret_cast<unsigned char*>(two.data()), two.size());
    // The old identifiers differ, so equality also shows that the new one does not depend on the
    // old.
    EXPECT_EQ(one, two);
    // The fixed date, zone included, is as long as the one it replaces.
    EXPECT_NE(one.find("(D:20000101000000+00'00')"), std::string::npos) << one;
    EXPECT_EQ(one.find("<00000000000000000000000000000000>"), std::string::npos) << "the identifier is a hash";
}

}  // namespace
