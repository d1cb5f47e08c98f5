/*
 * Builds small DVI files command by command and checks what the prefix reader makes of them. A
 * walk turns the bytes into page spans, font definition spans, a stop offset and a complete flag;
 * the font hazard search and the page normaliser then take parts of that result together with the
 * same bytes, because the spans are offsets into them. Input that is no plain DVI is an error,
 * while a file that merely ends early is a normal result. The last test stands apart and pins the
 * TeX command line for two engines.
 */
#include "dviprefix.h"

#include <gtest/gtest.h>

#include "qvtest/dvibuild.h"
#include "xdv.h"

namespace {

using vornd::dviprefix::PageSpan;

// The span borrows the vector's storage, so the vector must outlive it and n must be at most
// b.size().
std::span<const std::uint8_t> first(const std::vector<std::uint8_t>& b, std::size_t n) { return {b.data(), n}; }

TEST(DviPrefixWalk, RefusesWhatIsNoPlainDvi) {
    dvibuild::Builder ok(2);
    ok.page();
    dvibuild::Builder xdv(7);
    xdv.page();
    dvibuild::Builder eop_first(2);
    eop_first.eop();
    dvibuild::Builder reflect(2);
    reflect.bop().op(250).eop();
    std::vector<std::uint8_t> not_pre = ok.b;
    not_pre[0] = 139;

    // A preamble with an empty comment takes 1 + 1 + 3*4 + 1 = 15 bytes, so 14 bytes leave it
    // incomplete and the lone EOP lies at 15. A BOP takes 1 + 10*4 + 4 = 45 bytes, which puts
    // opcode 250 at 15 + 45 = 60.
    const struct {
        std::span<const std::uint8_t> bytes;
        std::string error;
    } cases[] = {
        {first(ok.b, 14), "dvi does not start with a complete PRE"},
        {not_pre, "dvi does not start with a complete PRE"},
        {xdv.b, "preamble id byte 7 is not plain DVI (id 2); xdv/xelatex has its own path"},
        {eop_first.b, "EOP at 15 without a preceding BOP"},
        {reflect.b, "unknown DVI opcode 250 at byte 60"},
    };
    for (const auto& c : cases) {
        auto w = vornd::dviprefix::walk(c.bytes);
        ASSERT_FALSE(w) << c.error;
        EXPECT_EQ(vornd::xdv::chain_text(w.error()), c.error);
    }
}

TEST(DviPrefixWalk, StopsAtTheFirstIncompleteCommand) {
    dvibuild::Builder d(2);
    d.fnt_def(1, "cmr10").page();
    const std::uint64_t bop2 = d.size();
    d.bop();
    const std::uint64_t special = d.size();
    d.special("a special of some length", 2);
    const std::uint64_t fontdef = d.size();
    d.fnt_def(2, "cmbx12").eop();
    const std::uint64_t end2 = d.size();
    // This equals end2, so a cut there and the whole file stop at the same offset; the complete
    // flag alone tells that the postamble was reached.
    const std::uint64_t post = d.size();
    d.post().op(1).op(2);  // bytes after the postamble are never read

    // A cut inside a command moves stop back to that command's first byte. With special + 10 the
    // opcode, two length bytes and 7 bytes of text are there, yet stop is special, and pages stays
    // at 1 because page 2 has no EOP.
    const struct {
        std::uint64_t cut;
        std::size_t pages;
        std::uint64_t stop;
        bool complete;
    } cases[] = {
        {15, 0, 15, false},
        {bop2 + 30, 1, bop2, false},            // inside the second BOP
        {special + 2, 1, special, false},       // inside the special's length
        {special + 10, 1, special, false},      // inside the special's text
        {fontdef + 16, 1, fontdef, false},      // the font name is cut
        {end2, 2, end2, false},                 // just after the second EOP
        {d.size(), 2, post, true},
    };
    for (const auto& c : cases) {
        auto w = vornd::dviprefix::walk(first(d.b, c.cut));
        ASSERT_TRUE(w) << vornd::xdv::chain_text(w.error());
        EXPECT_EQ(w->pages.size(), c.pages) << "cut " << c.cut;
        EXPECT_EQ(w->stop, c.stop) << "cut " << c.cut;
        EXPECT_EQ(w->complete, c.complete) << "cut " << c.cut;
    }
    auto whole = vornd::dviprefix::walk(d.b);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->pages[1], (PageSpan{bop2, end2, 2}));
    ASSERT_EQ(whole->font_defs.size(), 2u);
    // The span's end is exclusive: opcode, font number, three 4-byte fields and two length bytes
    // make 16, and the name cmbx12 adds 6.
    EXPECT_EQ(whole->font_defs[1], (std::pair<std::uint64_t, std::uint64_t>{fontdef, fontdef + 16 + 6}));
}

TEST(DviPrefixHazard, FindsHarfBuzzRequests) {
    dvibuild::Builder d(2);
    d.fnt_def(1, "cmr10").fnt_def(2, "[lmroman10-regular]:mode=harf;+kern").fnt_def(3, "\"Latin Modern Roman\"");
    // The byte 0xff cannot occur in UTF-8, so the request must come back with U+FFFD (EF BF BD) in
    // its place.
    d.fnt_def(4, std::string("bad\xff") + "mode=harf").page();
    auto w = vornd::dviprefix::walk(d.b);
    ASSERT_TRUE(w);
    auto hazard = vornd::dviprefix::harfbuzz_hazard(d.b, *w);
    ASSERT_TRUE(hazard);
    // Four fonts are defined but plain cmr10 is no request; the quoted name counts even without
    // mode=harf.
    ASSERT_EQ(hazard->requests.size(), 3u);
    EXPECT_EQ(hazard->requests[2], "bad\xEF\xBF\xBDmode=harf");
    EXPECT_EQ(hazard->to_string(),
              "DVI carries 3 unresolved HarfBuzz font request(s) \u2014 dvipdfmx conversion would fail fatally: "
              "[lmroman10-regular]:mode=harf;+kern, \"Latin Modern Roman\", bad\xEF\xBF\xBDmode=harf");

    dvibuild::Builder plain(2);
    plain.fnt_def(1, "cmr10").page();
    auto pw = vornd::dviprefix::walk(plain.b);
    ASSERT_TRUE(pw);
    EXPECT_FALSE(vornd::dviprefix::harfbuzz_hazard(plain.b, *pw));
}

TEST(DviPrefixNormalize, IgnoresThePageOffsetAndRefusesABadSpan) {
    dvibuild::Builder a(2), b(2);
    a.page("one").page("two");
    // The extra font definition takes 16 + 6 = 22 bytes and uno is as long as one, so page 2 lies
    // 22 bytes further on than in a. Its BOP ends with the offset of the previous BOP, 15 in a and
    // 37 here, which must not make equal pages differ.
    b.fnt_def(9, "cmtt10").page("uno").page("two");
    auto wa = vornd::dviprefix::walk(a.b);
    auto wb = vornd::dviprefix::walk(b.b);
    ASSERT_TRUE(wa && wb);
    auto na = vornd::dviprefix::page_bytes_normalized(a.b, wa->pages[1]);
    auto nb = vornd::dviprefix::page_bytes_normalized(b.b, wb->pages[1]);
    ASSERT_TRUE(na && nb);
    EXPECT_EQ(*na, *nb);

    // In turn: a start one byte past the BOP, an end past the buffer, an end inside the 45-byte
    // BOP, and an empty span at the end of the buffer, where there is no byte to look at.
    for (PageSpan bad : {PageSpan{wa->pages[1].bop + 1, wa->pages[1].end, 2}, PageSpan{wa->pages[1].bop, a.b.size() + 1, 2},
                         PageSpan{wa->pages[1].bop, wa->pages[1].bop + 10, 2}, PageSpan{a.b.size(), a.b.size(), 2}}) {
        auto n = vornd::dviprefix::page_bytes_normalized(a.b, bad);
        ASSERT_FALSE(n);
        EXPECT_EQ(vornd::xdv::chain_text(n.error()), "page 2 span does not sit on BOP..EOP");
    }
}

TEST(DviPrefixArgs, BuildsThePassCommandLine) {
    const auto dvilua = vornd::dviprefix::auth_pass_args(true, "main.tex", "main", "/b/build.tmp");
    const auto pdftex = vornd::dviprefix::auth_pass_args(false, "main.tex", "main", "/b/build.tmp");
    // The options come before \input because they must be set when the document loads its
    // packages.
    const std::string tex =
        "\\PassOptionsToPackage{dvipdfmx}{graphicx}\\PassOptionsToPackage{dvipdfmx}{hyperref}"
        "\\PassOptionsToPackage{dvipdfmx}{xcolor}\\PassOptionsToPackage{dvipdfmx}{color}"
        "\\PassOptionsToPackage{dvipdfmx}{geometry}\\def\\pgfsysdriver{pgfsys-dvipdfmx.def}\\input{main.tex}";
    EXPECT_EQ(dvilua, (std::vector<std::string>{"-shell-restricted", "-interaction=nonstopmode", "-file-line-error",
                                                "-synctex=1", "-output-directory=/b/build.tmp", "-jobname=main", tex}));
    // Here the engine has to be told to write DVI; the other list has no -output-format, and the
    // rest is the same in the same order.
    EXPECT_EQ(pdftex, (std::vector<std::string>{"-shell-restricted", "-interaction=nonstopmode", "-file-line-error",
                                                "-synctex=1", "-output-format=dvi", "-output-directory=/b/build.tmp",
                                                "-jobname=main", tex}));
}

}  // namespace
