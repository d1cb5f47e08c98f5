/*
 * Checks how single pages are cut out of a PDF into files of their own. Test documents are built
 * with qpdf or typeset with xelatex, loaded once, and cut in two ways: a fast cut and a reference
 * cut that must give the same bytes. A cut session ties these together: its first successful cut
 * compares both ways and settles whether later pages may take the fast one, and a check on the
 * fast output falls back to the reference cut when it fails. The tests look at bytes, at the
 * object graph and at rendered pixels.
 */
#include "pdfpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "qvtest/support.h"
#include "stalled_writes.h"
#include "texfixtures.h"
#include "text.h"
#include "xdv.h"

namespace {

namespace fs = std::filesystem;
using vornd::pdfpage::Bytes;
using vornd::pdfpage::CutSession;
using vornd::pdfpage::CutWay;
using vornd::pdfpage::LoadedPdf;

// Error messages carry paths in quoted form, so expected texts have to go through the same
// quoting.
std::string q(const fs::path& p) { return vornd::text::quoted(p); }

// Three pages: each uses a font of its own and one shared font; page 2 carries a link
// whose destination names page 3.
fs::path three_page_pdf(const fs::path& dir) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper pages(pdf);
    // Each call makes a new indirect object, so a font left over from another page can be told
    // apart by its name in the cut.
    auto font = [&](const std::string& name) {
        return pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /" + name + " >>"));
    };
    const auto shared = font("Helvetica");
    std::vector<QPDFObjectHandle> made;
    for (int i = 1; i <= 3; ++i) {
        auto content = QPDFObjectHandle::newStream(
            &pdf, "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(i) + ") Tj /F2 12 Tf (shared) Tj ET");
        auto resources = QPDFObjectHandle::newDictionary();
        auto fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font("Own" + std::to_string(i)));
        fonts.replaceKey("/F2", shared);
        resources.replaceKey("/Font", fonts);
        auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
        page.replaceKey("/Contents", content);
        page.replaceKey("/Resources", resources);
        pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    // The link is added after the loop because its destination needs the object of page 3, which
    // does not exist yet while page 2 is being made.
    made = pdf.getAllPages();
    auto link = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Link /Rect [72 700 200 730] >>");
    // The array ends up with five elements: the page reference, /XYZ and three zeros. The
    // reference is what could drag page 3 into a cut of page 2.
    auto dest = QPDFObjectHandle::newArray();
    dest.appendItem(made[2]);
    dest.appendItem(QPDFObjectHandle::newName("/XYZ"));
    for (int i = 0; i < 3; ++i) dest.appendItem(QPDFObjectHandle::newInteger(0));
    link.replaceKey("/Dest", dest);
    auto annots = QPDFObjectHandle::newArray();
    annots.appendItem(pdf.makeIndirectObject(link));
    made[1].replaceKey("/Annots", annots);
    const fs::path out = dir / "three.pdf";
    QPDFWriter w(pdf, out.c_str());
    // A fixed file ID keeps the written document the same from run to run.
    w.setStaticID(true);
    w.write();
    return out;
}

// A parsed copy of `bytes`; the document keeps its own copy of them alive.
std::shared_ptr<QPDF> parse(const Bytes& bytes) {
    // The copy lets callers pass a temporary, as with parse(read_bytes(...)). QPDF does not copy
    // the buffer and resolves objects from it on demand, so the bytes must live as long as the
    // document.
    auto keep = std::make_shared<Bytes>(bytes);
    auto pdf = QPDF::create();
    pdf->setSuppressWarnings(true);
    pdf->processMemoryFile("cut", reinterpret_cast<const char*>(keep->data()), keep->size());
    // The returned pointer shares nothing with the inner one but its address: the deleter holds
    // both owners, and the last release runs it.
    return std::shared_ptr<QPDF>(pdf.get(), [pdf, keep](QPDF*) mutable {
        pdf.reset();  // the document goes first, then its bytes
        keep.reset();
    });
}

// Goes through all objects and not the page tree, so a page that was taken out of the tree but is
// still held by a link is counted too.
int count_page_objects(QPDF& pdf) {
    int n = 0;
    for (auto& obj : pdf.getAllObjects())
        if (obj.isDictionary() && obj.getKey("/Type").isNameAndEquals("/Page")) ++n;
    return n;
}

// Names keep their leading slash, and a font found in several objects appears once.
std::set<std::string> base_fonts(QPDF& pdf) {
    std::set<std::string> names;
    for (auto& obj : pdf.getAllObjects())
        if (obj.isDictionary() && obj.getKey("/Type").isNameAndEquals("/Font"))
            names.insert(obj.getKey("/BaseFont").getName());
    return names;
}

TEST(PdfPageCut, KeepsOnlyThePageAndWhatItUses) {
    qvtest::TempDir dir("pdfpage");
    auto pdf = LoadedPdf::load(three_page_pdf(dir.path()));
    ASSERT_TRUE(pdf) << vornd::xdv::chain_text(pdf.error());
    ASSERT_EQ(pdf->page_count(), 3u);
    auto fast = pdf->cut_page_fast_bytes(2);
    auto reference = pdf->reference_cut_bytes(2);
    ASSERT_TRUE(fast) << vornd::xdv::chain_text(fast.error());
    ASSERT_TRUE(reference) << vornd::xdv::chain_text(reference.error());
    // Both cuts go through the same checks, so a fault common to the two would show here, where
    // comparing them with each other would not reveal it.
    for (const Bytes* cut : {&*fast, &*reference}) {
        auto doc = parse(*cut);
        ASSERT_EQ(doc->getAllPages().size(), 1u);
        EXPECT_EQ(count_page_objects(*doc), 1);
        auto root_pages = doc->getRoot().getKey("/Pages");
        EXPECT_EQ(root_pages.getKey("/Count").getIntValue(), 1);
        EXPECT_EQ(root_pages.getKey("/Kids").getArrayNItems(), 1);
        // Page 2 uses its own font and the shared one; /Own1 or /Own3 would mean that objects of
        // another page came along.
        EXPECT_EQ(base_fonts(*doc), (std::set<std::string>{"/Helvetica", "/Own2"}));
        auto page = doc->getAllPages()[0];
        auto dest = page.getKey("/Annots").getArrayItem(0).getKey("/Dest");
        ASSERT_EQ(dest.getArrayNItems(), 4);  // the element naming page 3 is gone
        EXPECT_TRUE(dest.getArrayItem(0).isNameAndEquals("/XYZ"));
    }
    EXPECT_EQ(*pdf->cut_page_fast_bytes(2), *fast);  // the same input gives the same bytes

    // Page numbers start at 1, and one past the end gives an error that names the file and its
    // page count.
    auto missing = pdf->cut_page_fast_bytes(7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(vornd::xdv::chain_text(missing.error()), "page 7 not in " + q(pdf->path()) + " (3 pages)");
}

// `nodes` times `per_node` pages below intermediate nodes, as xdvipdfmx writes long
// documents: the media box, crop box (second node) and rotation are set on the nodes and
// inherited by the pages.
fs::path nested_tree_pdf(const fs::path& dir, int nodes = 2, int per_node = 2) {
    QPDF pdf;
    pdf.emptyPDF();
    // The tree is wired by hand because qpdf's addPage puts pages directly under the root, which
    // would leave no intermediate nodes to inherit from.
    auto root = pdf.getRoot().getKey("/Pages");
    root.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    root.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    auto kids = QPDFObjectHandle::newArray();
    for (int n = 0; n < nodes; ++n) {
        auto node = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages >>"));
        node.replaceKey("/Count", QPDFObjectHandle::newInteger(per_node));
        node.replaceKey("/Parent", root);
        // With the default two nodes of two pages, this gives pages 3 and 4 a crop box and leaves
        // pages 1 and 2 without; with one node it is never set.
        if (n == 1) node.replaceKey("/CropBox", QPDFObjectHandle::parse("[10 10 500 700]"));
        auto leaves = QPDFObjectHandle::newArray();
        for (int i = 0; i < per_node; ++i) {
            auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /Resources << >> >>"));
            // The number in the content counts from 0 over the whole document: the first leaf of
            // the second node gets 2*1 + 0 = 2 and is page 3.
            page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                             &pdf, "0 0 m 100 100 l S % page " + std::to_string(per_node * n + i)));
            page.replaceKey("/Parent", node);
            leaves.appendItem(page);
        }
        node.replaceKey("/Kids", leaves);
        kids.appendItem(node);
    }
    root.replaceKey("/Kids", kids);
    // The root's count is the number of leaf pages below it, 2*2 = 4 by default, not the number of
    // its direct kids.
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(nodes * per_node));
    // The page count in the name keeps a second document in the same folder from overwriting one
    // that is already loaded.
    const fs::path out = dir / ("nested" + std::to_string(nodes * per_node) + ".pdf");
    QPDFWriter w(pdf, out.c_str());
    w.setStaticID(true);
    w.write();
    return out;
}

// The fast cut leaves the page tree as the library's page deletion does: one kid under
// the root, the inherited attributes on the page itself; so both cuts give the same bytes.
TEST(PdfPageCut, APageOfANestedTreeTakesItsInheritedAttributes) {
    qvtest::TempDir dir("pdfpage");
    auto pdf = LoadedPdf::load(nested_tree_pdf(dir.path()));
    ASSERT_TRUE(pdf) << vornd::xdv::chain_text(pdf.error());
    ASSERT_EQ(pdf->page_count(), 4u);
    for (std::uint32_t page = 1; page <= 4; ++page) {
        auto fast = pdf->cut_page_fast_bytes(page);
        auto reference = pdf->reference_cut_bytes(page);
        ASSERT_TRUE(fast) << vornd::xdv::chain_text(fast.error());
        ASSERT_TRUE(reference) << vornd::xdv::chain_text(reference.error());
        EXPECT_EQ(*fast, *reference) << "page " << page;
        auto doc = parse(*fast);
        auto root = doc->getRoot().getKey("/Pages");
        EXPECT_EQ(root.getKey("/Count").getIntValue(), 1);
        ASSERT_EQ(root.getKey("/Kids").getArrayNItems(), 1);
        auto cut = root.getKey("/Kids").getArrayItem(0);
        // The page's parent was an intermediate node; after the cut it has to be the root itself,
        // or the old node would stay reachable.
        EXPECT_EQ(cut.getKey("/Parent").getObjGen(), root.getObjGen());
        EXPECT_EQ(cut.getKey("/MediaBox").unparseResolved(), "[ 0 0 612 792 ]");
        EXPECT_EQ(cut.getKey("/Rotate").getIntValue(), 90);
        EXPECT_EQ(cut.hasKey("/CropBox"), page > 2) << "page " << page;
        // The attributes move and are not copied, so none of them may remain on the root.
        for (const char* key : {"/MediaBox", "/Rotate", "/CropBox"}) EXPECT_FALSE(root.hasKey(key)) << key;
        // Equal object counts show that neither cut carries leftover tree nodes that the other has
        // dropped.
        EXPECT_EQ(doc->getAllObjects().size(), parse(*reference)->getAllObjects().size());
        std::string content;
        {
            auto data = cut.getKey("/Contents").getStreamData();
            content.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        EXPECT_EQ(content, "0 0 m 100 100 l S % page " + std::to_string(page - 1));
    }

    // A document of one page has no page to delete: its tree stays as it is.
    auto one = LoadedPdf::load(nested_tree_pdf(dir.path(), 1, 1));
    ASSERT_TRUE(one) << vornd::xdv::chain_text(one.error());
    auto fast = one->cut_page_fast_bytes(1);
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, *one->reference_cut_bytes(1));
    auto doc = parse(*fast);
    // With several pages the box moves to the page, but here it must stay on the root; a fast cut
    // that always moved it would no longer match the reference bytes.
    EXPECT_TRUE(doc->getRoot().getKey("/Pages").hasKey("/MediaBox"));
    QPDFObjectHandle page = doc->getAllPages()[0];
    EXPECT_FALSE(page.hasKey("/MediaBox"));
}

TEST(PdfPageCut, LoadFailuresNameTheFile) {
    qvtest::TempDir dir("pdfpage");
    auto none = LoadedPdf::load(dir / "none.pdf");
    ASSERT_FALSE(none);
    EXPECT_EQ(vornd::xdv::chain_text(none.error()), "parsing " + q(dir / "none.pdf") + ": No such file or directory");
    const auto junk = dir.write("junk.pdf", "this is not a pdf at all");
    auto bad = LoadedPdf::load(junk);
    ASSERT_FALSE(bad);
    // The rest of the message is the parser's own wording, so just the start is compared: rfind
    // from position 0 returns 0 exactly when the text begins with the given prefix.
    EXPECT_EQ(vornd::xdv::chain_text(bad.error()).rfind("parsing " + q(junk) + ": ", 0), 0u);
}

TEST(PdfPageCut, TripwireNamesWhatIsWrong) {
    qvtest::TempDir dir("pdfpage");
    const auto three = texfixtures::read_bytes(three_page_pdf(dir.path()));
    auto as_bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // Each case gets further than the one before. The four bytes of %PDF are too short for the
    // header; in the fourth case %%EOF is present but 60 spaces follow its line, so a marker that
    // far from the end does not count; the fifth has both marks and fails in parsing; the last is
    // a sound PDF with too many pages.
    const struct {
        Bytes bytes;
        std::string error;  // a prefix of the message
    } cases[] = {
        {{}, "empty pdf"},
        {as_bytes("%PDF"), "missing %PDF- header"},
        {as_bytes("%!PS-Adobe"), "missing %PDF- header"},
        {as_bytes("%PDF-1.4\n" + std::string(100, ' ') + "%%EOF\n" + std::string(60, ' ')), "missing %%EOF trailer"},
        {as_bytes("%PDF-1.4\nnot a document\n%%EOF\n"), "parsing fast cut output: "},
        {three, "page count 3 != 1"},
    };
    for (const auto& c : cases) {
        auto st = vornd::pdfpage::tripwire(c.bytes);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(vornd::xdv::chain_text(st.error()).rfind(c.error, 0), 0u) << vornd::xdv::chain_text(st.error());
    }
}

// A session whose fast cut the test decides.
class ScriptedSession : public CutSession {
public:
    // Has to be set before the first cut, since calling an empty std::function throws.
    std::function<vornd::pdfpage::Result<Bytes>(const LoadedPdf&, std::uint32_t, int)> script;
    int calls = 0;
    // CutSession gets its fast bytes through this method, so overriding it replaces the fast cut
    // while the probe, the fallback and the writing stay real. The script receives the number of
    // earlier calls, 0 on the first.
    vornd::pdfpage::Result<Bytes> fast_bytes(const LoadedPdf& pdf, std::uint32_t page) override {
        return script(pdf, page, calls++);
    }
};

TEST(PdfPageCutSession, ProbeThenFastWithTripwire) {
    qvtest::TempDir dir("pdfpage");
    auto pdf = LoadedPdf::load(three_page_pdf(dir.path()));
    ASSERT_TRUE(pdf);
    ScriptedSession s;
    // The calls run in this order: 0 is the probe whose write fails, 1 the repeated probe, 2 the
    // cut of page 2, 3 that of page 3 and 4 the missing page. Call 2 is therefore the one that
    // gets damaged, after the session has already turned to fast cuts.
    s.script = [](const LoadedPdf& p, std::uint32_t page, int call) -> vornd::pdfpage::Result<Bytes> {
        auto bytes = call == 0 ? p.reference_cut_bytes(page) : p.cut_page_fast_bytes(page);
        if (call == 2 && bytes) bytes->resize(bytes->size() - 10);  // loses its %%EOF
        return bytes;
    };
    EXPECT_EQ(s.state_label(), "unprobed");

    // A write error during the probe leaves the session unprobed.
    auto failed = s.cut(*pdf, 1, dir / "no-such-dir" / "p0.pdf");
    ASSERT_FALSE(failed);
    EXPECT_EQ(vornd::xdv::chain_text(failed.error()).rfind("writing " + q(dir / "no-such-dir" / "p0.pdf") + ": ", 0), 0u);
    EXPECT_EQ(s.state_label(), "unprobed");

    // The probe writes the reference cut even when both agree, which is why the way is Slow
    // although the session is fast from here on.
    auto way = s.cut(*pdf, 1, dir / "p0.pdf");
    ASSERT_TRUE(way);
    EXPECT_EQ(*way, CutWay::Slow);
    EXPECT_EQ(s.state_label(), "fast");
    EXPECT_EQ(texfixtures::read_bytes(dir / "p0.pdf"), *pdf->reference_cut_bytes(1));

    way = s.cut(*pdf, 2, dir / "p1.pdf");  // the tripwire fires: reference cut instead
    ASSERT_TRUE(way);
    EXPECT_EQ(*way, CutWay::SlowFallback);
    EXPECT_EQ(s.tripwires(), 1u);
    EXPECT_EQ(texfixtures::read_bytes(dir / "p1.pdf"), *pdf->reference_cut_bytes(2));

    // One tripwire costs one page its fast cut and does not disable the session.
    way = s.cut(*pdf, 3, dir / "p2.pdf");
    ASSERT_TRUE(way);
    EXPECT_EQ(*way, CutWay::Fast);
    EXPECT_EQ(texfixtures::read_bytes(dir / "p2.pdf"), *pdf->cut_page_fast_bytes(3));

    // A missing page counts as one more tripwire, then fails in the reference cut.
    auto missing = s.cut(*pdf, 7, dir / "p6.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(vornd::xdv::chain_text(missing.error()), "page 7 not in " + q(pdf->path()) + " (3 pages)");
    EXPECT_EQ(s.tripwires(), 2u);
    // The failed page leaves the state alone, so later pages would still be cut the fast way.
    EXPECT_EQ(s.state_label(), "fast");
    EXPECT_STREQ(vornd::pdfpage::cut_way_label(CutWay::SlowFallback), "slow_fallback");
}

TEST(PdfPageCutSession, ProbeFailureDisablesFastCuts) {
    qvtest::TempDir dir("pdfpage");
    auto pdf = LoadedPdf::load(three_page_pdf(dir.path()));
    ASSERT_TRUE(pdf);

    ScriptedSession diverging;
    diverging.script = [](const LoadedPdf& p, std::uint32_t page, int) -> vornd::pdfpage::Result<Bytes> {
        auto bytes = p.reference_cut_bytes(page);
        // One added byte is the smallest difference in length, and it must be enough to count as a
        // divergence.
        bytes->push_back('\n');
        return bytes;
    };
    // The reference cut is asked first and its error ends the probe, so the script is not called
    // for page 7; the count of one call further down depends on this. The session stays unprobed
    // and the next page probes again.
    auto missing = diverging.cut(*pdf, 7, dir / "x.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(vornd::xdv::chain_text(missing.error()), "page 7 not in " + q(pdf->path()) + " (3 pages)");
    EXPECT_EQ(diverging.state_label(), "unprobed");
    auto way = diverging.cut(*pdf, 2, dir / "p1.pdf");
    ASSERT_TRUE(way);
    EXPECT_EQ(*way, CutWay::Slow);
    // The label gives the fast size first: the script's n + 1 bytes against the reference's n.
    const auto n = pdf->reference_cut_bytes(2)->size();
    EXPECT_EQ(diverging.state_label(), "disabled:probe: fast cut diverges from reference (" + std::to_string(n + 1) +
                                           " vs " + std::to_string(n) + " bytes)");
    for (std::uint32_t page : {1u, 3u}) {
        auto later = diverging.cut(*pdf, page, dir / "later.pdf");
        ASSERT_TRUE(later);
        EXPECT_EQ(*later, CutWay::Slow);
    }
    // That one call was the probe on page 2; a disabled session no longer asks for fast bytes at
    // all.
    EXPECT_EQ(diverging.calls, 1);
    EXPECT_FALSE(diverging.cut(*pdf, 9, dir / "x.pdf"));

    ScriptedSession failing;
    failing.script = [](const LoadedPdf&, std::uint32_t, int) -> vornd::pdfpage::Result<Bytes> {
        return vornd::pdfpage::Error::msg("page 2 object (5, 0) unreachable from the trailer in \"x.pdf\"");
    };
    // A failing fast cut does not fail the probe's page: the reference cut is written and the
    // reason is kept in the state label.
    ASSERT_TRUE(failing.cut(*pdf, 2, dir / "p1.pdf"));
    EXPECT_EQ(failing.state_label(),
              "disabled:probe: fast cut failed: page 2 object (5, 0) unreachable from the trailer in \"x.pdf\"");
}

// A page that cannot be written whole is an error with the system's word for it: a volume
// with no room (/dev/full), and writes that take nothing, which are not asked again for ever.
TEST(PdfPageWriteFile, AWriteThatFailsOrTakesNothingIsAnErrorWithItsErrno) {
    // Opening /dev/full works and writing to it gives ENOSPC. A write that returns 0 sets no errno
    // of its own, so EIO is the code expected for it.
    const struct Case {
        const char* name;
        bool stalled;
        int err;
    } cases[] = {
        {"a volume with no room", false, ENOSPC},
        {"writes that take nothing", true, EIO},
    };
    qvtest::TempDir dir("pdfpage");
    auto pdf = LoadedPdf::load(three_page_pdf(dir.path()));
    ASSERT_TRUE(pdf);
    const auto page = pdf->reference_cut_bytes(1);
    ASSERT_TRUE(page);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome is turned into text so that both ways of running it can be compared alike; a
        // write that wrongly succeeds gives written, which cannot match the expected start.
        auto write = [&] {
            const auto st = vornd::pdfpage::write_file(c.stalled ? dir / "p0.pdf" : fs::path("/dev/full"), *page);
            return st ? std::string("written") : vornd_test::errno_told(st.error());
        };
        std::string outcome;
        if (c.stalled) {
            const auto run = vornd_test::with_stalled_writes(write);
            // Where writes cannot be made to stall, the case is skipped and not failed; the
            // /dev/full case has been checked by then.
            if (!run.refused.empty()) QVTEST_SKIP_MISSING(run.refused);
            ASSERT_TRUE(run.reported) << run.text;
            outcome = run.text;
        } else {
            outcome = write();
        }
        // The colon ends the number, so errno 5 cannot be matched by a longer number starting with
        // 5.
        EXPECT_THAT(outcome, testing::StartsWith("errno " + std::to_string(c.err) + ":"));
    }
}

// Every page of a real xelatex PDF with links between its pages, cut both ways: a valid
// one-page PDF that draws exactly like that page of the whole document.
TEST(PdfPageCut, RealPagesAreSelfContainedAndRenderLikeTheWhole) {
    QVTEST_REQUIRE_PROGRAM("qpdf");
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    qvtest::TempDir dir("pdfpagereal");
    const auto tex = texfixtures::document(4, true);
    auto whole = texfixtures::run_tex(dir.path(), "doc", tex, {"xelatex"}, ".pdf");
    if (!whole) return;                                                         // run_tex said why
    whole = texfixtures::run_tex(dir.path(), "doc", tex, {"xelatex"}, ".pdf");  // links resolved
    ASSERT_TRUE(whole);
    auto pdf = LoadedPdf::load(*whole);
    ASSERT_TRUE(pdf) << vornd::xdv::chain_text(pdf.error());
    ASSERT_EQ(pdf->page_count(), 4u);
    // The whole document and the cut are drawn by the same tool at the same resolution, so the
    // image files can be compared byte for byte. With -singlefile the output is exactly stem.ppm,
    // without a page number.
    auto render = [&](const fs::path& file, int page, const std::string& stem) {
        const auto r = qvtest::run({"pdftoppm", "-r", "40", "-f", std::to_string(page), "-l", std::to_string(page),
                                    "-singlefile", file.string(), (dir / stem).string()});
        EXPECT_TRUE(r.ok()) << r.err;
        return qvtest::read_file(dir / (stem + ".ppm"));
    };
    CutSession session;
    for (std::uint32_t page = 1; page <= 4; ++page) {
        // Read into memory at once, because the next page's rendering overwrites whole.ppm.
        const std::string expected = render(*whole, static_cast<int>(page), "whole");
        const auto out = dir / ("p" + std::to_string(page - 1) + ".pdf");
        auto way = session.cut(*pdf, page, out);
        ASSERT_TRUE(way) << vornd::xdv::chain_text(way.error());
        // Cut separately from the session, so that the fast bytes are checked even if the probe
        // has disabled fast cuts.
        auto fast = pdf->cut_page_fast_bytes(page);
        ASSERT_TRUE(fast) << vornd::xdv::chain_text(fast.error());
        const auto fast_file = dir / "fast.pdf";
        qvtest::write_file(fast_file, std::string(fast->begin(), fast->end()));
        for (const auto& cut : {out, fast_file}) {
            const auto check = qvtest::run({"qpdf", "--check", cut.string()});
            EXPECT_EQ(check.exit_code, 0) << cut << " page " << page << ": " << check.out << check.err;
            auto doc = parse(texfixtures::read_bytes(cut));
            EXPECT_EQ(doc->getAllPages().size(), 1u);
            EXPECT_EQ(count_page_objects(*doc), 1) << "page " << page;
            // The cut has a single page, so page 1 of it is compared with page number page of the
            // whole.
            EXPECT_EQ(render(cut, 1, "cut"), expected) << cut << " page " << page;
        }
        // A freshly loaded document has no cuts behind it; equal bytes show that earlier cuts
        // leave no trace in the result.
        auto again = LoadedPdf::load(*whole);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again->cut_page_fast_bytes(page), *fast);
        EXPECT_EQ(*again->reference_cut_bytes(page), *pdf->reference_cut_bytes(page));
    }
    // The state is recorded and not asserted: this test accepts a session that falls back to slow
    // cuts, as long as the pages are right.
    RecordProperty("cut_state", session.state_label());
    std::cout << "cut session on xelatex output: " << session.state_label() << "\n";
}

// The stream path end to end: the complete pages of a half-written .xdv, closed into a
// file of their own and converted by xdvipdfmx, cut one by one, draw exactly like the
// same pages of the finished document.
TEST(PdfPageCut, PagesOfAClosedPrefixDrawLikeTheFinishedDocument) {
    QVTEST_REQUIRE_PROGRAM("xdvipdfmx");
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    qvtest::TempDir dir("pdfpageprefix");
    const auto tex = texfixtures::document(4, true);
    auto xdv = texfixtures::run_tex(dir.path(), "doc", tex, {"xelatex", "-no-pdf"}, ".xdv");
    if (!xdv) return;  // run_tex said why
    // The second run reads the references that the first one wrote; -no-pdf keeps the .xdv as the
    // result.
    xdv = texfixtures::run_tex(dir.path(), "doc", tex, {"xelatex", "-no-pdf"}, ".xdv");
    ASSERT_TRUE(xdv);
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    // Both PDFs come from the same converter, so a difference in the pictures can be traced to the
    // prefix or to the cut.
    ASSERT_TRUE(qvtest::run({"xdvipdfmx", "-q", "-o", "whole.pdf", "doc.xdv"}, opt).ok());

    const auto bytes = texfixtures::read_bytes(*xdv);
    auto w = vornd::xdv::walk(bytes);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->pages.size(), 4u);
    // The BOP takes 45 bytes, so the prefix ends 55 bytes into what follows it on page 4. The span
    // borrows from bytes, which must stay alive until the prefix is closed.
    const std::span<const std::uint8_t> prefix(bytes.data(), w->pages[3].bop + 100);  // page 4 half written
    auto pw = vornd::xdv::walk(prefix);
    ASSERT_TRUE(pw);
    // The last complete page and the fonts come from the walk over the prefix, not from the one
    // over the finished file, just as they would with a file still being written.
    auto closed = vornd::xdv::close_prefix(prefix, pw->pages.back(), pw->font_defs);
    ASSERT_TRUE(closed);
    qvtest::write_file(dir / "doc.stream.xdv", std::string(closed->begin(), closed->end()));
    const auto r = qvtest::run({"xdvipdfmx", "-q", "-o", "doc.stream.pdf", "doc.stream.xdv"}, opt);
    ASSERT_TRUE(r.ok()) << r.err;

    auto pdf = LoadedPdf::load(dir / "doc.stream.pdf");
    ASSERT_TRUE(pdf) << vornd::xdv::chain_text(pdf.error());
    ASSERT_EQ(pdf->page_count(), 3u);
    // File and stem are relative to the folder in opt.cwd, where both PDFs and the cuts lie.
    auto render = [&](const std::string& file, int page, const std::string& stem) {
        const auto rr = qvtest::run({"pdftoppm", "-r", "40", "-f", std::to_string(page), "-l", std::to_string(page),
                                     "-singlefile", file, stem}, opt);
        EXPECT_TRUE(rr.ok()) << rr.err;
        return qvtest::read_file(dir / (stem + ".ppm"));
    };
    CutSession session;
    for (std::uint32_t page = 1; page <= 3; ++page) {
        const std::string name = "p" + std::to_string(page - 1) + ".pdf";
        auto way = session.cut(*pdf, page, dir / name);
        ASSERT_TRUE(way) << vornd::xdv::chain_text(way.error());
        EXPECT_EQ(qvtest::run({"qpdf", "--check", name}, opt).exit_code, 0);
        // Dropping page 4 does not shift the numbers of the pages before it, so page k of the
        // prefix is held against page k of the finished document.
        EXPECT_EQ(render(name, 1, "cut"), render("whole.pdf", static_cast<int>(page), "whole")) << "page " << page;
    }
}

}  // namespace
