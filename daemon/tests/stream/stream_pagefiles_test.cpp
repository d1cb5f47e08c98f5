// The one-page files of streamed pages: a page cut as its job is stopped never stays while
// one announced before under its name stays whole, and the removal of the pages no host
// may show keeps exactly the files of the jobs named.
// First: it settles how the qpdf headers below are read.
#include "pdfpage.h"

#include <gtest/gtest.h>

#include <set>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "killswitch.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

namespace fs = std::filesystem;
using vornd::auth::KillSwitch;
using vornd::pdfpage::CutSession;
using vornd::pdfpage::LoadedPdf;

// Builds a two-page document on disk. Each page's content stream fills a rectangle i * 10 wide, so
// page 1 draws one 10 wide and page 2 one 20 wide, and the two cuts can't have the same content.
fs::path two_page_pdf(const fs::path& dir) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    for (int i = 1; i <= 2; ++i) {
        auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, "0 0 " + std::to_string(i * 10) + " 10 re f"));
        // The false appends the page at the end, so the page order follows i.
        pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    const fs::path out = dir / "two.pdf";
    QPDFWriter w(pdf, out.c_str());
    w.write();
    return out;
}

// A cut session whose cut trips the job's switch on the way, as a stop that comes while
// the page is being written.
struct TrippingCut : CutSession {
    // The switch lives in the session so that a test can hand this same switch to cut_page and
    // have the cut itself trip it.
    KillSwitch kill;
    vornd::Result<vornd::pdfpage::Bytes> fast_bytes(const LoadedPdf& pdf, std::uint32_t page) override {
        // The trip comes before the real cut, which still runs and returns its bytes. What stops
        // the page from being put in place is therefore the switch and not a failed cut.
        kill.kill();
        return CutSession::fast_bytes(pdf, page);
    }
};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(StreamPageFiles, APageCutOnceTheJobIsStoppedLeavesNoFileAndTheOneAnnouncedBeforeWhole) {
    qvtest::TempDir dir("stream-pagefiles");
    auto pdf = LoadedPdf::load(two_page_pdf(dir.path()));
    ASSERT_TRUE(pdf) << pdf.error().chain_text();
    // The name is made from 1 while the cuts below ask for page 2 of a two-page document: the name
    // counts pages from 0, the cut from 1.
    const fs::path out = vornd::stream::page_file(dir.path(), 1, "a1");

    CutSession cut;
    KillSwitch armed;
    // The result has two layers: the outer one fails on an error, the inner one is empty when the
    // cut was stopped. A stop is thus a success without a value, which the checks below rely on.
    auto way = vornd::stream::cut_page(cut, *pdf, 2, out, armed);
    ASSERT_TRUE(way) << way.error().chain_text();
    EXPECT_TRUE(way->has_value());
    ASSERT_TRUE(fs::exists(out));
    const std::string announced = qvtest::read_file(out);

    // An earlier pass of the job announced the page under this name, or nothing did.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "a page announced before" : "no page before");
        if (earlier)
            qvtest::write_file(out, announced);
        else
            fs::remove(out);
        // The whole folder is listed, two.pdf included, so a temporary file left under some other
        // name would show up as well as the page itself.
        const std::set<std::string> before = names_in(dir.path());

        // First stop: the switch is tripped before cut_page is entered.
        KillSwitch tripped;
        tripped.kill();
        way = vornd::stream::cut_page(cut, *pdf, 2, out, tripped);
        ASSERT_TRUE(way) << way.error().chain_text();
        EXPECT_FALSE(way->has_value());
        EXPECT_EQ(names_in(dir.path()), before) << "cut after the stop";

        // Second stop: the switch is still untripped on entry and trips inside fast_bytes. A check
        // made only at the start of cut_page would miss it.
        TrippingCut during;
        way = vornd::stream::cut_page(during, *pdf, 2, out, during.kill);
        ASSERT_TRUE(way) << way.error().chain_text();
        EXPECT_FALSE(way->has_value());
        EXPECT_EQ(names_in(dir.path()), before) << "written as the stop came, and left";
        // Equal names don't prove that the earlier page is whole, since it could have been
        // overwritten in place, so its bytes are compared too.
        if (earlier) {
            EXPECT_EQ(qvtest::read_file(out), announced);
        }
    }
}

TEST(StreamPageFiles, OnlyThePagesOfTheJobsKeptStay) {
    struct Case {
        const char* what;
        std::vector<std::string> keep;
        std::set<std::string> present, left;
    };
    // Tags are compared whole: keeping "a1" must not keep p0-a10.pdf. Files whose names don't have
    // the page file form go as well, even when the kept tag is in them, as p1-a1.pdf.part shows.
    const std::vector<Case> cases = {
        {"a job's pages and not those of a job whose tag starts alike",
         {"a1"},
         {"p0-a1.pdf", "p12-a1.pdf", "p0-a10.pdf", "p3-a2.pdf"},
         {"p0-a1.pdf", "p12-a1.pdf"}},
        {"two jobs kept", {"a2", "a10"}, {"p0-a1.pdf", "p0-a10.pdf", "p3-a2.pdf"}, {"p0-a10.pdf", "p3-a2.pdf"}},
        {"names of no page file", {"a1"}, {"p-a1.pdf", "pX-a1.pdf", "p1-a1.pdf.part", "a1.pdf", "p1a1.pdf"}, {}},
        {"nothing kept", {}, {"p0-a1.pdf"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir base("stream-pagefiles");
        const fs::path pages = base / "stream" / "pages";
        fs::create_directories(pages);
        for (const auto& n : c.present) qvtest::write_file(pages / n, "x");
        auto removed = vornd::stream::drop_pages_except(base.path(), pages, c.keep);
        ASSERT_TRUE(removed) << removed.error().chain_text();
        // The returned count is of files removed: in the first case 4 present less 2 left gives 2,
        // in the third all 5 go.
        EXPECT_EQ(*removed, c.present.size() - c.left.size());
        EXPECT_EQ(names_in(pages), c.left);
    }
    // A missing pages folder is a success with nothing removed, so a caller needn't create it
    // first.
    qvtest::TempDir base("stream-pagefiles");
    auto none = vornd::stream::drop_pages_except(base.path(), base / "stream" / "pages", std::vector<std::string>{});
    ASSERT_TRUE(none) << none.error().chain_text();
    EXPECT_EQ(*none, 0u) << "a folder never made";
}

TEST(StreamPageFiles, ALinkPlantedOnTheWayIsNeverFollowed) {
    // The link stands in for either the parent or the pages folder itself. With "stream" planted,
    // the outside folder has no "pages" in it, so only the error tells a refused link from a
    // folder never made.
    for (const char* planted : {"stream", "stream/pages"}) {
        SCOPED_TRACE(planted);
        qvtest::TempDir base("stream-pagefiles"), outside("stream-pagefiles-outside");
        for (const char* n : {"p0-a1.pdf", "notes.txt"}) qvtest::write_file(outside / n, "keep me");
        fs::create_directories((base / planted).parent_path());
        fs::create_directory_symlink(outside.path(), base / planted);
        const fs::path pages = base / "stream" / "pages";
        // Nothing is kept, so a removal that went through the link would delete both outside
        // files.
        auto removed = vornd::stream::drop_pages_except(base.path(), pages, std::vector<std::string>{});
        EXPECT_FALSE(removed) << "went through the link";
        EXPECT_EQ(names_in(outside.path()), (std::set<std::string>{"notes.txt", "p0-a1.pdf"}));
    }
}

}  // namespace
