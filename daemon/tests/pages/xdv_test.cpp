/*
 * Checks what the xdv functions find in DVI and XDV streams that are built in memory or made by
 * TeX. walk gives page spans, font definitions and scanned_to, and these results then go into
 * page_bytes_normalized or close_prefix. A Walker takes the same bytes in growing prefixes through
 * advance, and its fields are compared with those of a one-shot walk. Expected offsets follow the
 * DVI layout: a PRE of 15 bytes plus its comment, and a BOP of 45 bytes. The shiplog tests stand
 * apart and parse plain text.
 */
#include "xdv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "dviprefix.h"
#include "qvtest/dvibuild.h"
#include "qvtest/support.h"
#include "texfixtures.h"

namespace {

using vornd::xdv::Bytes;
using vornd::xdv::PageSpan;
using vornd::xdv::Walk;
using vornd::xdv::Walker;

std::string walk_error(const std::vector<std::uint8_t>& b, std::optional<std::uint64_t> limit = {}) {
    auto w = vornd::xdv::walk(b, limit);
    return w ? std::string("(no error)") : vornd::xdv::chain_text(w.error());
}

// A BOP is an opcode, ten four-byte counts and a four-byte back pointer, 45 bytes in all. The
// builder's default preamble ends at 15, so the 247 lands at 15 + 45 = 60, and the 249, behind one
// character, at 61.
TEST(XdvWalk, RefusesWhatIsNoDviStream) {
    dvibuild::Builder ok;
    ok.page();
    std::vector<std::uint8_t> not_pre = ok.b;
    not_pre[0] = 246;
    dvibuild::Builder eop_first;
    eop_first.eop();
    dvibuild::Builder pre_inside, post_post_inside;
    pre_inside.bop().op(247);
    post_post_inside.bop().op('x').op(249);

    // A limit of 14 cuts off byte 14, the comment's length and the last of PRE's fixed part.
    EXPECT_EQ(walk_error(ok.b, 14), "xdv does not start with a complete PRE");
    EXPECT_EQ(walk_error(not_pre), "xdv does not start with a complete PRE");
    EXPECT_EQ(walk_error(eop_first.b), "EOP at 15 without a preceding BOP");
    EXPECT_EQ(walk_error(pre_inside.b), "unknown XDV opcode 247 at byte 60");
    EXPECT_EQ(walk_error(post_post_inside.b), "unknown XDV opcode 249 at byte 61");
}

// The 12-byte comment ends PRE at 15 + 12 = 27. The first font definition has 16 fixed bytes and a
// 5-letter name, so it spans 27 to 48, where page 1 begins.
TEST(XdvWalk, FindsPagesFontDefinitionsAndPost) {
    dvibuild::Builder x(7, "XeTeX output");
    x.fnt_def(1, "cmr10");
    const std::uint64_t page1 = x.size();
    x.bop().op(250).op('a').op(251).op(255).op(0).native_font_def(2, 0x0200 | 0x2000, "[lmroman10-regular.otf]");
    const std::uint64_t nfd_end = x.size();
    x.text_glyphs(3, 2).glyphs(4).special("a special with some text", 2).eop();
    const std::uint64_t page2 = x.size();
    // 70000 does not fit in two bytes, so the font number needs at least three. Definitions inside
    // a page count among font_defs too.
    x.bop().fnt_def(70000, "cmbx12", 3).eop();
    const std::uint64_t post = x.size();
    x.post();

    auto w = vornd::xdv::walk(x.b);
    ASSERT_TRUE(w) << vornd::xdv::chain_text(w.error());
    ASSERT_EQ(w->pages.size(), 2u);
    EXPECT_EQ(w->pages[0], (PageSpan{page1, page2, 1}));
    EXPECT_EQ(w->pages[1], (PageSpan{page2, post, 2}));
    ASSERT_EQ(w->font_defs.size(), 3u);
    EXPECT_EQ(w->font_defs[0], (std::pair<std::uint64_t, std::uint64_t>{27, 27 + 16 + 5}));
    EXPECT_EQ(w->font_defs[1].second, nfd_end);
    EXPECT_TRUE(w->finished);
    // A finished walk leaves scanned_to on the POST opcode, not behind the postamble.
    EXPECT_EQ(w->scanned_to, post);

    // A plain DVI (identification 2) walks the same way.
    dvibuild::Builder d(2);
    d.page().page("xyz").post();
    auto dw = vornd::xdv::walk(d.b);
    ASSERT_TRUE(dw);
    EXPECT_EQ(dw->pages.size(), 2u);
    EXPECT_TRUE(dw->finished);
}

// Walking a prefix in steps must give what one walk over the same prefix gives, at every
// byte offset, and never a page whose EOP lies past the prefix.
void expect_incremental_equals_one_shot(const std::vector<std::uint8_t>& bytes, std::size_t expected_pages) {
    // One walker lives through all the cuts. They start at 15 because a shorter prefix has no
    // complete PRE and is refused.
    Walker incremental;
    const std::uint64_t comment_end = 15 + bytes[14];
    for (std::uint64_t cut = 15; cut <= bytes.size(); ++cut) {
        auto st = incremental.advance(bytes, cut);
        ASSERT_TRUE(st) << "cut " << cut << ": " << vornd::xdv::chain_text(st.error());
        auto once = vornd::xdv::walk(bytes, cut);
        ASSERT_TRUE(once) << vornd::xdv::chain_text(once.error());
        ASSERT_EQ(incremental.pages, once->pages) << "cut " << cut;
        ASSERT_EQ(incremental.font_defs, once->font_defs) << "cut " << cut;
        ASSERT_EQ(incremental.scanned_to, once->scanned_to) << "cut " << cut;
        ASSERT_EQ(incremental.finished, once->finished) << "cut " << cut;
        ASSERT_LE(once->scanned_to, cut);
        // Below comment_end the preamble's comment is itself cut off, so scanned_to gets no lower
        // bound there.
        if (cut >= comment_end && !once->finished) {
            ASSERT_GE(once->scanned_to, comment_end);
        }
        for (const auto& p : once->pages) ASSERT_LE(p.end, cut);
    }
    EXPECT_EQ(incremental.pages.size(), expected_pages);
    EXPECT_TRUE(incremental.finished);
    // Numbers count from 1 in stream order. 139 is BOP and 140 is EOP; end is one past the EOP,
    // hence the - 1.
    for (std::size_t i = 0; i < incremental.pages.size(); ++i) {
        EXPECT_EQ(incremental.pages[i].number, i + 1);
        EXPECT_EQ(bytes[incremental.pages[i].bop], 139);
        EXPECT_EQ(bytes[incremental.pages[i].end - 1], 140);
    }
}

TEST(XdvWalk, IncrementalEqualsOneShotOnBuiltStream) {
    dvibuild::Builder x;
    x.fnt_def(1, "cmr10").bop().native_font_def(2, 0x1000, "[a.otf]").text_glyphs(5, 3);
    // 300 bytes are more than a one-byte length can state, so the special needs a wider length
    // field.
    x.special(std::string(300, 'q'), 4).glyphs(2).eop().page().page("longer text on the last page").post();
    expect_incremental_equals_one_shot(x.b, 3);
}

TEST(XdvWalk, IncrementalEqualsOneShotOnRealXdvAndDvi) {
    qvtest::TempDir dir("xdvwalk");
    const auto doc = texfixtures::document(3);
    const auto xdv = texfixtures::run_tex(dir.path(), "x", doc, {"xelatex", "-no-pdf"}, ".xdv");
    const auto dvi = texfixtures::run_tex(dir.path(), "d", doc, {"latex"}, ".dvi");
    if (!xdv || !dvi) return;  // run_tex said why
    expect_incremental_equals_one_shot(texfixtures::read_bytes(*xdv), 3);

    // On plain DVI the daemon's two walkers agree at every cut as well.
    const auto bytes = texfixtures::read_bytes(*dvi);
    expect_incremental_equals_one_shot(bytes, 3);
    // Both walkers must accept each prefix from the end of the comment on. Their results match
    // under other names, such as number and ordinal.
    for (std::uint64_t cut = 15 + bytes[14]; cut <= bytes.size(); ++cut) {
        const std::span<const std::uint8_t> prefix(bytes.data(), cut);
        auto a = vornd::xdv::walk(prefix);
        auto b = vornd::dviprefix::walk(prefix);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->pages.size(), b->pages.size()) << "cut " << cut;
        for (std::size_t i = 0; i < a->pages.size(); ++i) {
            ASSERT_EQ(a->pages[i].bop, b->pages[i].bop);
            ASSERT_EQ(a->pages[i].end, b->pages[i].end);
            ASSERT_EQ(a->pages[i].number, b->pages[i].ordinal);
        }
        ASSERT_EQ(a->font_defs, b->font_defs) << "cut " << cut;
        ASSERT_EQ(a->scanned_to, b->stop) << "cut " << cut;
        ASSERT_EQ(a->finished, b->complete) << "cut " << cut;
    }
}

// A cut-off instruction is no error: advance succeeds and leaves scanned_to and position on its
// first byte, to read it again later. The cut at bop2 + 20 falls among the counts of the BOP, and
// special + 1 leaves a lone opcode.
TEST(XdvWalk, PrefixEndingInsideAnInstructionWaitsForItWhole) {
    dvibuild::Builder x;
    x.page();
    const std::uint64_t bop2 = x.size();
    x.bop();
    const std::uint64_t special = x.size();
    x.special("0123456789");
    const std::uint64_t nfd = x.size();
    x.native_font_def(3, 0x4000, "[font.otf]").eop();

    struct Case {
        std::uint64_t cut;
        std::uint64_t scanned_to;
    } cases[] = {{bop2 + 20, bop2}, {special + 1, special}, {special + 5, special}, {nfd + 11, nfd}, {nfd + 20, nfd}};
    for (const auto& c : cases) {
        Walker w;
        ASSERT_TRUE(w.advance(x.b, c.cut));
        EXPECT_EQ(w.pages.size(), 1u) << "cut " << c.cut;
        EXPECT_EQ(w.scanned_to, c.scanned_to) << "cut " << c.cut;
        EXPECT_EQ(w.position, c.scanned_to);
        // Four of the five cuts resume behind the second BOP, so finding bop2 here shows that the
        // walker kept the open page's start. Without a POST, scanned_to reaches the end.
        ASSERT_TRUE(w.advance(x.b));
        EXPECT_EQ(w.pages.size(), 2u);
        EXPECT_EQ(w.pages[1].bop, bop2);
        EXPECT_EQ(w.scanned_to, x.size());
    }
}

// The shared page's back pointer is 15 in a but 36 in b, where a 21-byte font definition precedes
// the first page. Normalizing must remove that difference, or a page would look changed whenever
// earlier bytes moved it.
TEST(XdvNormalize, SamePageAtTwoOffsetsComparesEqual) {
    dvibuild::Builder a, b;
    a.page("first").page("shared page");
    b.fnt_def(1, "cmr10").page("a longer first page").page("shared page");
    auto wa = vornd::xdv::walk(a.b);
    auto wb = vornd::xdv::walk(b.b);
    ASSERT_TRUE(wa && wb);
    const PageSpan pa = wa->pages[1], pb = wb->pages[1];
    auto na = vornd::xdv::page_bytes_normalized(a.b, pa);
    auto nb = vornd::xdv::page_bytes_normalized(b.b, pb);
    ASSERT_TRUE(na && nb);
    EXPECT_EQ(*na, *nb);
    EXPECT_NE(std::vector<std::uint8_t>(a.b.begin() + pa.bop, a.b.begin() + pa.end),
              std::vector<std::uint8_t>(b.b.begin() + pb.bop, b.b.begin() + pb.end));

    auto out = vornd::xdv::page_bytes_normalized(a.b, PageSpan{pa.bop, a.b.size() + 1, 2});
    ASSERT_FALSE(out);
    EXPECT_EQ(vornd::xdv::chain_text(out.error()), "page 2 range [" + std::to_string(pa.bop) + ", " +
                                           std::to_string(a.b.size() + 1) + ") out of bounds for " +
                                           std::to_string(a.b.size()) + "-byte xdv");
    // bop + 1 is a byte of the first count: the range is in bounds, and the opcode check refuses
    // it.
    auto off = vornd::xdv::page_bytes_normalized(a.b, PageSpan{pa.bop + 1, pa.end, 2});
    ASSERT_FALSE(off);
    EXPECT_EQ(vornd::xdv::chain_text(off.error()), "page 2 does not start on BOP");
}

// Reads big-endian, the byte order of DVI. The top byte is widened first because a promoted int
// shifted by 24 could reach its sign bit. The caller must make sure that at + 3 lies inside b.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

// A POST is 29 bytes: opcode, six four-byte fields and two two-byte ones. With no fonts to repeat,
// POST_POST follows at end + 29, its pointer at end + 30 and the identification byte at end + 34.
TEST(XdvClosePrefix, BuildsAValidPostamble) {
    dvibuild::Builder x;
    x.page();
    const std::uint64_t end = x.size();
    x.bop().op('z');  // a partial second page
    auto w = vornd::xdv::walk(x.b);
    ASSERT_TRUE(w);
    auto closed = vornd::xdv::close_prefix(x.b, w->pages[0], w->font_defs);
    ASSERT_TRUE(closed) << vornd::xdv::chain_text(closed.error());
    const auto& c = *closed;
    EXPECT_EQ(c.size() % 4, 0u);
    EXPECT_EQ(c[end], 248);
    EXPECT_EQ(be32(c, end + 1), 15u);                // back to the only BOP
    EXPECT_EQ(c[end + 27] * 256 + c[end + 28], 1);   // page count
    EXPECT_EQ(c[end + 29], 249);
    EXPECT_EQ(be32(c, end + 30), end);               // POST_POST points at POST
    EXPECT_EQ(c[end + 34], 7);
    // At least four filler bytes must bring the size to a multiple of four: if end + 35 is one
    // already, four do; if it is one more, seven are needed.
    const std::size_t pad = c.size() - (end + 35);
    EXPECT_GE(pad, 4u);
    EXPECT_LE(pad, 7u);
    for (std::size_t i = end + 35; i < c.size(); ++i) EXPECT_EQ(c[i], 223);
    auto again = vornd::xdv::walk(c);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->finished);
    EXPECT_EQ(again->pages.size(), 1u);
}

TEST(XdvClosePrefix, RepeatsOnlyTheFontsDefinedUpToTheLastPage) {
    dvibuild::Builder x;
    x.page().page().bop().fnt_def(3, "fontthree").eop();
    x.bop().fnt_def(4, "fontfour").eop().page();
    auto w = vornd::xdv::walk(x.b);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->pages.size(), 5u);
    auto closed = vornd::xdv::close_prefix(x.b, w->pages[2], w->font_defs);
    ASSERT_TRUE(closed);
    // The search starts behind page 3, so a hit for fontthree is the postamble's copy and not the
    // definition inside the page.
    const std::string post(closed->begin() + static_cast<std::ptrdiff_t>(w->pages[2].end), closed->end());
    EXPECT_NE(post.find("fontthree"), std::string::npos);
    EXPECT_EQ(post.find("fontfour"), std::string::npos);
}

TEST(XdvClosePrefix, RefusesWhatThePostambleCannotHold) {
    dvibuild::Builder x;
    x.page();
    auto w = vornd::xdv::walk(x.b);
    ASSERT_TRUE(w);
    // The page count in a POST has two bytes, so 65535 is the greatest that fits. It comes from
    // the span, so one real page can pose as the 65536th.
    PageSpan far = w->pages[0];
    far.number = 65536;
    auto many = vornd::xdv::close_prefix(x.b, far, w->font_defs);
    ASSERT_FALSE(many);
    EXPECT_EQ(vornd::xdv::chain_text(many.error()), "cannot close the prefix after page 65536: a postamble counts at most 65535 pages");
    far.number = 65535;
    EXPECT_TRUE(vornd::xdv::close_prefix(x.b, far, w->font_defs));

    // A prefix past 4 GiB: a sparse mapping keeps the test cheap.
    const std::size_t size = (std::size_t{1} << 32) + 4096;
    // Untouched pages of an anonymous mapping read as zero; the test writes just the PRE and the
    // page's two ends.
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB";
    auto* big = static_cast<std::uint8_t*>(mem);
    std::memcpy(big, x.b.data(), 15);
    // The BOP lies at 2^32 + 3996, out of reach of a four-byte pointer.
    const std::uint64_t bop = size - 100;
    big[bop] = 139;
    big[size - 1] = 140;
    // The mapping is released before the assertions, since a failing ASSERT would return past the
    // munmap.
    auto huge = vornd::xdv::close_prefix(Bytes(big, size), PageSpan{bop, size, 2}, {});
    ::munmap(mem, size);
    ASSERT_FALSE(huge);
    EXPECT_EQ(vornd::xdv::chain_text(huge.error()),
              "cannot close the prefix at byte " + std::to_string(size) + ": a postamble addresses at most 4 GiB");
    EXPECT_FALSE(vornd::xdv::close_prefix(x.b, PageSpan{16, w->pages[0].end, 1}, {}));  // not on BOP
}

// A closed prefix of N complete pages (the next page half written) is a file TeX Live's
// converters turn into exactly N pages.
void expect_closed_prefixes_convert(const std::filesystem::path& dir, const std::vector<std::uint8_t>& bytes,
                                    const std::string& converter, const std::string& ext) {
    auto w = vornd::xdv::walk(bytes);
    ASSERT_TRUE(w);
    ASSERT_GE(w->pages.size(), 3u);
    for (std::size_t n = 1; n <= w->pages.size(); ++n) {
        const auto& last = w->pages[n - 1];
        // The cut lies 60 bytes past the next BOP: its 45 bytes and 15 of the page's contents. For
        // the last page it is that page's end, which leaves the file's own postamble out.
        const std::uint64_t cut = n < w->pages.size() ? w->pages[n].bop + 60 : last.end;
        const std::span<const std::uint8_t> prefix(bytes.data(), cut);
        auto pw = vornd::xdv::walk(prefix);
        ASSERT_TRUE(pw);
        ASSERT_EQ(pw->pages.size(), n);
        auto closed = vornd::xdv::close_prefix(prefix, pw->pages.back(), pw->font_defs);
        ASSERT_TRUE(closed) << vornd::xdv::chain_text(closed.error());
        const auto in = dir / ("prefix" + std::to_string(n) + ext);
        const auto out = dir / ("prefix" + std::to_string(n) + ".pdf");
        qvtest::write_file(in, std::string(closed->begin(), closed->end()));
        qvtest::RunOptions opt;
        opt.cwd = dir;
        const auto r = qvtest::run({converter, "-q", "-o", out.string(), in.string()}, opt);
        ASSERT_TRUE(r.ok()) << converter << " on " << n << " pages: " << r.err;
        EXPECT_EQ(texfixtures::pdf_pages(out), static_cast<int>(n));
    }
}

TEST(XdvClosePrefix, ClosedPrefixesConvertToExactlyTheirPages) {
    QVTEST_REQUIRE_PROGRAM("pdfinfo");
    qvtest::TempDir dir("xdvclose");
    const auto doc = texfixtures::document(4);
    const auto xdv = texfixtures::run_tex(dir.path(), "x", doc, {"xelatex", "-no-pdf"}, ".xdv");
    const auto dvi = texfixtures::run_tex(dir.path(), "d", doc, {"latex"}, ".dvi");
    if (!xdv || !dvi) return;  // run_tex said why
    QVTEST_REQUIRE_PROGRAM("xdvipdfmx");
    QVTEST_REQUIRE_PROGRAM("dvipdfmx");
    expect_closed_prefixes_convert(dir.path(), texfixtures::read_bytes(*xdv), "xdvipdfmx", ".xdv");
    expect_closed_prefixes_convert(dir.path(), texfixtures::read_bytes(*dvi), "dvipdfmx", ".dvi");
}

TEST(Shiplog, ReadsRecordsAndRestarts) {
    // The CR, blank lines and extra words are passed over. After R, page 1 with end 120 replaces
    // the one with end 100. The later D wins with 200 bytes, and "+1" reads as 1.
    auto log = vornd::xdv::parse_shiplog("S 1\nP 1 15 100\r\n\n  \nR\nP 1 15 120 extra words\nD 1 150\nD +1 200\n");
    ASSERT_TRUE(log) << vornd::xdv::chain_text(log.error());
    ASSERT_EQ(log->pages.size(), 1u);
    EXPECT_EQ(log->pages[0], (PageSpan{15, 120, 1}));
    EXPECT_TRUE(log->rewound);
    ASSERT_TRUE(log->done);
    EXPECT_EQ(log->done->pages, 1u);
    EXPECT_EQ(log->done->bytes, 200u);

    auto plain = vornd::xdv::parse_shiplog("S 1\nP 1 15 100\nP 2 100 180");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->pages.size(), 2u);
    EXPECT_FALSE(plain->rewound);
    EXPECT_FALSE(plain->done);
}

// Page numbers are 32-bit and offsets 64-bit: 4294967296 is 2^32 and 18446744073709551616 is 2^64,
// each one past the greatest value. "PX" shows that the whole first word is the tag, not its first
// letter.
TEST(Shiplog, RefusesMalformedLines) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"P 2 100 100\n", "P line with empty range: P 2 100 100"},
        {"P 2 100 90", "P line with empty range: P 2 100 90"},
        {"PX 1\n", "unknown shiplog tag \"PX\""},
        {"Q 1\n", "unknown shiplog tag \"Q\""},
        {"P\n", "P line missing page"},
        {"P 1\n", "P line missing bop"},
        {"P 1 15\n", "P line missing eop"},
        {"D\n", "D line missing pages"},
        {"D 3\n", "D line missing bytes"},
        {"P -1 15 100\n", "invalid unsigned 32-bit number \"-1\": not a plain decimal"},
        {"P 1 0x15 100\n", "invalid unsigned 64-bit number \"0x15\": not a plain decimal"},
        {"P 4294967296 15 100\n", "unsigned 32-bit number \"4294967296\" is too large"},
        {"D 1 18446744073709551616\n", "unsigned 64-bit number \"18446744073709551616\" is too large"},
        {"P + 15 100\n", "invalid unsigned 32-bit number \"+\": no digits"},
    };
    for (const auto& c : cases) {
        auto log = vornd::xdv::parse_shiplog(c.text);
        ASSERT_FALSE(log) << c.text;
        EXPECT_EQ(vornd::xdv::chain_text(log.error()), c.error) << c.text;
    }
}

}  // namespace

namespace {

// Damaged streams: every walker either refuses with a message or reports pages that lie
// inside the bytes, start on BOP and end on EOP; stepwise and one-shot walks still agree.
TEST(XdvWalk, DamagedStreamsAreRefusedOrWalkedSafely) {
    dvibuild::Builder x(2);
    x.fnt_def(1, "cmr10").bop().text_glyphs(4, 3).special("some special", 2).glyphs(2);
    x.native_font_def(2, 0x1000, "[f.otf]").eop().page().page("more").post();
    // The fixed seed repeats the same rounds in each run, so a failing round can be found again.
    // It must not be zero, or xorshift would yield zeros for good.
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> b = x.b;
        const int changes = 1 + static_cast<int>(next() % 4);
        // Positions start at 15, so PRE's fixed part stays whole and the damage reaches the
        // instructions behind it. A draw may also repeat the old value.
        for (int i = 0; i < changes; ++i) b[15 + next() % (b.size() - 15)] = static_cast<std::uint8_t>(next());
        // The remainder is 0 to b.size() - 15, so the new length lies between 15 and the full
        // size.
        b.resize(15 + next() % (b.size() - 14));

        auto once = vornd::xdv::walk(b);
        Walker stepwise;
        bool step_failed = false;
        for (std::uint64_t cut = 15; cut <= b.size() && !step_failed; cut += 1 + next() % 40)
            step_failed = !stepwise.advance(b, cut);
        // The last cut can fall short of the end, and an error in the remaining bytes would go
        // unnoticed.
        if (!step_failed) step_failed = !stepwise.advance(b);
        ASSERT_EQ(step_failed, !once) << "round " << round;
        auto dvi = vornd::dviprefix::walk(b);
        // A refusal by either walker ends the round, so the checks below see streams that both
        // accept.
        if (!once || !dvi) {
            ++refused;
            if (!once) {
                EXPECT_FALSE(vornd::xdv::chain_text(once.error()).empty());
            }
            continue;
        }
        ASSERT_EQ(stepwise.pages, once->pages) << "round " << round;
        for (const auto& p : once->pages) {
            ASSERT_LT(p.bop, p.end);
            ASSERT_LE(p.end, b.size());
            ASSERT_EQ(b[p.bop], 139);
            ASSERT_EQ(b[p.end - 1], 140);
            ASSERT_TRUE(vornd::xdv::page_bytes_normalized(b, p));
        }
        for (const auto& [from, to] : once->font_defs) ASSERT_LE(to, b.size());
        if (!once->pages.empty()) {
            ASSERT_TRUE(vornd::xdv::close_prefix(b, once->pages.back(), once->font_defs));
        }
        (void)vornd::dviprefix::harfbuzz_hazard(b, *dvi);
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
