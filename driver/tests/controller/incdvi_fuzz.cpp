// Deterministic mutation fuzzing of the incremental DVI index and the interpreter:
// mutated XDV and DVI streams, fed in pieces with cut-backs, then every page drawn,
// must never crash or read outside the stream (run it under ASan), and the index
// fed in pieces must equal a one-pass index of the same bytes. Special texts go
// to the dispatcher directly as well.
#include <gtest/gtest.h>

#include <random>

#include "dvi_context.h"
#include "dvi_recorder.h"
#include "dvi_specials.h"
#include "incdvi.h"
#include "qvtest/dvibuild.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

using dvibuild::Builder;

// Stream 0 passes 7 to the builder and adds native fonts with glyph runs; the other passes 2 and
// leaves them out, so both kinds of input get mutated. Its four pages repeat the same set of
// specials, which gives a damaged page intact neighbours of the same shape.
std::vector<uint8_t> seed_stream(int which) {
    Builder b(which == 0 ? 7 : 2, "seed");
    b.special("pdfcolorstackinit 0 page direct (0 g)");
    for (int p = 0; p < 4; p++) {
        b.bop();
        b.special("pdf:pagesize width 300pt height 400pt");
        // Page p defines font p and then selects it with the one-byte opcode 171 + p: page 2
        // defines font 2 and selects it with 173.
        b.fnt_def(uint32_t(p), "cmr10").op(uint8_t(171 + p)).text("Hello");
        // The rule is drawn between a push (141) and a pop (142), so the move down by 10 (157)
        // does not carry over to what follows.
        b.op(141).op(157).be(10, 1).op(132).be(65536, 4).be(65536 * 20, 4).op(142);
        b.special("color push rgb 1 0 0").text("abc").special("color pop");
        b.special("pdf:btrans rotate 30 scale 2").op(148).be(1000, 2).op(147).special("pdf:etrans");
        b.special("pdfcolorstack 0 push (0 0 1 rg)").special("pdfcolorstack 0 pop");
        b.special("pdf:bcolor [1 0 0] [0 1 0]").special("pdf:ecolor");
        b.special("x: gsave").special("x: matrix 1 0 0 1 5 5").special("x: grestore");
        b.special("pdf:put @pgfextgs << /GS1 << /ca 0.5 >> >>");
        b.special("pdf:stream @pgfpatternobject3 (0 0 m) << /PatternType 1 /XStep 4 /YStep 4 >>");
        if (which == 0) {
            // The path names no real font file, so drawing goes through the handling of a font
            // that cannot be loaded. Numbers 50 to 53 stay clear of fonts 0 to 3 above and fit the
            // one-byte operand of opcode 235.
            b.native_font_def(50 + uint32_t(p), 0x0200 | 0x1000 | 0x2000, "/nonexistent/font.otf");
            b.op(235).be(50 + uint32_t(p), 1).glyphs(3).text_glyphs(2, 2);
        }
        b.eop();
    }
    b.post();
    return b.b;
}

// Makes one to eight edits in place, each on the result of the one before. The loop stops once the
// stream is empty, because the position is drawn modulo its size.
void mutate(std::mt19937& rng, std::vector<uint8_t>& s) {
    const int edits = 1 + int(rng() % 8);
    for (int i = 0; i < edits && !s.empty(); i++) {
        const size_t at = rng() % s.size();
        switch (rng() % 5) {
        case 0: s[at] = uint8_t(rng()); break;
        case 1: s[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 2: s.erase(s.begin() + long(at)); break;
        case 3: s.insert(s.begin() + long(at), uint8_t(rng())); break;
        // Truncates: at 3 keeps bytes 0 to 2, and at 0 leaves an empty stream, which the test
        // accepts as input.
        default: s.resize(at); break;
        }
    }
}

TEST(IncDviFuzz, MutatedStreamsIndexAndDraw) {
    qvtest::FuzzLoop loop("incdvi", 20261213);
    std::mt19937 rng(uint32_t(loop.seed()));
    texfont::Ctx ctx;
    qvtest::QuietStdio quiet;  // the interpreter's diagnostics; sanitizer reports still show
    const std::vector<uint8_t> seeds[] = {seed_stream(0), seed_stream(1)};
    for (int iteration = 0; loop.running(); iteration++) {
        std::vector<uint8_t> data = seeds[iteration % 2];
        mutate(rng, data);
        loop.trying(std::string(data.begin(), data.end()));
        dvi_hooks none{nullptr, nullptr, nullptr};
        incdvi* grown = incdvi_new(ctx, &none);
        incdvi* whole = incdvi_new(ctx, &none);
        qvl_buffer* buf = qvl_buffer_new(ctx, 16);
        size_t n = 0;
        while (n < data.size()) {
            // One time in five, once something has been fed, n falls back to a random shorter
            // length, possibly 0; otherwise it grows by 1 to 300 bytes, capped at the end. From
            // 500 a draw of 120 gives 621. The loop ends when n reaches the full size, so the last
            // update covers the same bytes as the one-pass index. With empty data this index gets
            // no update at all, and the counts must still agree.
            n = rng() % 5 == 0 && n > 0 ? rng() % n : std::min(data.size(), n + 1 + rng() % 300);
            // The same buffer object is refilled each time, because the index treats a different
            // buffer as a new output and would start over instead of growing or cutting back.
            buf->len = 0;
            qvl_buffer_append_data(ctx, buf, data.data(), n);
            incdvi_update(ctx, grown, buf);
        }
        qvl_buffer* all = qvl_buffer_new_from_copied_data(ctx, data.data(), data.size());
        incdvi_update(ctx, whole, all);
        ASSERT_EQ(incdvi_page_count(grown), incdvi_page_count(whole)) << "iteration " << iteration;
        // The counts were asserted equal above, so p is a valid page of both indexes.
        for (int p = 0; p < incdvi_page_count(grown); p++) {
            int32_t b1, e1, b2, e2;
            incdvi_page_range(grown, p, &b1, &e1);
            incdvi_page_range(whole, p, &b2, &e2);
            ASSERT_EQ(b1, b2);
            ASSERT_EQ(e1, e2);
        }
        // Pages in a scrambled order; errors are the page's, never the process's.
        for (int k = 0; k < incdvi_page_count(whole); k++) {
            // Pages are picked with replacement: one can be drawn twice and another not at all, so
            // a page also runs on whatever state earlier pages left in the index. The loop
            // condition keeps the divisor above zero.
            const int p = int(rng() % unsigned(incdvi_page_count(whole)));
            dvitest::Recorder rec;
            // An error thrown here ends this page alone, and the next pass draws from the same
            // index, which therefore has to stay usable after a failed page.
            qvl_try(ctx) { incdvi_render_page(ctx, whole, all, p, rec.device(), 1.0f); }
            qvl_catch(ctx) {}
        }
        qvl_buffer_drop(ctx, all);
        qvl_buffer_drop(ctx, buf);
        incdvi_free(ctx, grown);
        incdvi_free(ctx, whole);
    }
}

TEST(IncDviFuzz, MutatedSpecials) {
    const std::vector<std::string> seeds = {
        "color push cmyk 0 0.5 1 0",
        "pdf:bcolor [1 0 0] 0 0 1",
        "pdf:btrans rotate 30 xscale 2 yscale -1 matrix 1 0 0 1 2 3",
        "x: scale 2 3 rotate 90",
        "pdfcolorstackinit 3 page direct (1 0 0 rg 0 0 1 RG)",
        "pdfcolorstack 2 push (0 0 0 1 k)",
        "pdf:put @pgfextgs << /a << /CA 0.5 /ca 1 >> /P3 @pgfpatternobject3 >>",
        "pdf:stream @pgfpatternobject3 (0 0 m 1 1 l \\) S) << /PatternType 1 /PaintType 1 /XStep 4 /YStep [ 4 ] >>",
        "pdf:image width 10pt height 2cm clip 1 page 2 pagebox cropbox (fig\\(1\\).png)",
        "pdf:pagesize width 10truein height 3.5mm",
        "landscape",
        "pdf:econtent",
    };
    qvtest::FuzzLoop loop("incdvi-specials", 7);
    std::mt19937 rng(uint32_t(loop.seed()));
    texfont::Ctx ctx;
    qvtest::QuietStdio quiet;
    // One context serves the whole run, so each special executes on the colours, transforms and
    // stacks that earlier ones left behind, unbalanced pushes included.
    dvi_context* c = dvi_context_new(ctx, dvi_hooks{nullptr, nullptr, nullptr});
    dvitest::Recorder rec;
    dvi_context_begin_frame(ctx, c, rec.device());
    static const std::string alphabet = " ()[]<>/@-.0123456789gGkKrR\\abcdefghijklmnopqrstuvwxyz\t\n\xff";
    for (int i = 0; loop.running(); i++) {
        std::string s = seeds[rng() % seeds.size()];
        const int edits = int(rng() % 5);
        for (int e = 0; e < edits; e++) {
            // The position may equal the length, which appends. Erasing needs a character at that
            // position, so an empty text can only grow.
            const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
            if (rng() % 2 && at < s.size())
                s.erase(at, 1 + rng() % 3);
            else
                s.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
        loop.trying(s);
        // An exact-size heap copy, so a read past the end is caught.
        std::vector<char> text(s.begin(), s.end());
        // The text is passed as a begin and end pair with no terminating NUL. When the edits
        // emptied it, the two pointers are equal.
        const char* begin = text.data();
        dvi_exec_special(ctx, c, &c->state, begin, begin + text.size());
        float w = 0, h = 0;
        uint8_t l = 0;
        dvi_prescan_special(begin, begin + text.size(), &w, &h, &l);
        special_xform x;
        // Both this parser and the prescan get the whole text, prefix included, whatever kind of
        // special it is, so they must cope with input that holds no transform or page size.
        parse_xform_or_dim(&x, begin, begin + text.size());
        // A new frame begins after every 500 specials, and also right after the first, as i starts
        // at 0.
        if (i % 500 == 0) {
            dvi_context_end_frame(ctx, c);
            dvi_context_begin_frame(ctx, c, rec.device());
        }
    }
    dvi_context_end_frame(ctx, c);
    dvi_context_free(ctx, c);
}

}  // namespace
