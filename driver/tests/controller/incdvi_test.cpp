// The incremental DVI index: fed in pieces, cut back and fed again, it must equal
// a one-pass index of the same bytes; its page offsets must be dvitype's; damaged
// files keep the pages before the damage; preparation runs each definition once.
#include <gtest/gtest.h>

#include <random>

#include "dvi_context.h"
#include "dvi_recorder.h"
#include "incdvi.h"
#include "qvtest/dvibuild.h"
#include "qvtest/support.h"
#include "texfont_support.h"
#include "texlive_docs.h"

namespace {

namespace fs = std::filesystem;
using dvibuild::Builder;

struct Snapshot {
    int pages;
    bool started;
    int32_t last;
    std::vector<int32_t> offsets;
    bool operator==(const Snapshot& o) const {
        return pages == o.pages && started == o.started && last == o.last && offsets == o.offsets;
    }
};

Snapshot snapshot(incdvi* d) {
    Snapshot s{incdvi_page_count(d), incdvi_output_started(d), incdvi_last_offset(d), {}};
    for (int p = 0; p < s.pages; p++) {
        int32_t b, e;
        incdvi_page_range(d, p, &b, &e);
        s.offsets.push_back(b);
        s.offsets.push_back(e);
    }
    return s;
}

struct Index {
    texfont::Ctx ctx;
    incdvi* d;
    qvl_buffer* buf;
    explicit Index(dvi_hooks hooks = {nullptr, nullptr, nullptr}) {
        d = incdvi_new(ctx, &hooks);
        buf = qvl_buffer_new(ctx, 16);
    }
    ~Index() {
        incdvi_free(ctx, d);
        qvl_buffer_drop(ctx, buf);
    }
    // The buffer becomes the first n bytes of data, then the index is updated.
    void feed(const std::vector<uint8_t>& data, size_t n) {
        buf->len = 0;
        qvl_buffer_append_data(ctx, buf, data.data(), n);
        incdvi_update(ctx, d, buf);
    }
};

Snapshot one_pass(const std::vector<uint8_t>& data, size_t n) {
    dvitest::QuietStderr quiet;
    Index fresh;
    fresh.feed(data, n);
    return snapshot(fresh.d);
}

// Grows and cuts back at random, comparing with a one-pass index at every step.
void random_pieces(const std::vector<uint8_t>& data, unsigned seed) {
    std::mt19937 rng(seed);
    dvitest::QuietStderr quiet;
    Index grown;
    size_t n = 0;
    int steps = 0;
    while (n < data.size() && steps < 400) {
        steps++;
        if (n > 0 && rng() % 6 == 0) {
            n = rng() % n;  // a rollback cut the output back
        } else {
            n = std::min(data.size(), n + 1 + rng() % 4096);
        }
        grown.feed(data, n);
        Snapshot want = one_pass(data, n);
        Snapshot got = snapshot(grown.d);
        ASSERT_TRUE(got == want) << "seed " << seed << " at " << n << ": " << got.pages << " pages, want "
                                 << want.pages;
    }
}

const char* kXelatexDoc = R"(\documentclass{article}
\usepackage{fontspec}
\begin{document}
\section{One} Text with $a^2+b^2=c^2$ and \emph{emphasis}.\footnote{A note.}
\begin{tabular}{|l|r|}\hline a & b\\\hline\end{tabular}
\newpage \section{Two} \textbf{Bold} text.\newpage Three \newpage Four
\end{document}
)";

const char* kLatexDoc = R"(\documentclass{article}
\usepackage{mathptmx}
\begin{document}
Hello $x^2 + \sqrt{y}$\footnote{Note} \newpage Two \newpage
\section{Three} $\int_0^1 f(x)\,dx$
\end{document}
)";

TEST(IncDvi, RandomPiecesEqualOnePassOnTexLiveOutput) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    QVTEST_REQUIRE_PROGRAM("latex");
    qvtest::TempDir dir("incdvi");
    auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, "x", kXelatexDoc, ".xdv");
    auto dvi = texlive_docs::typeset(dir.path(), {"latex"}, "l", kLatexDoc, ".dvi");
    ASSERT_TRUE(xdv && dvi) << "the reference engines failed";
    for (const fs::path& file : {*xdv, *dvi}) {
        const auto data = texlive_docs::bytes_of(file);
        EXPECT_EQ(one_pass(data, data.size()).pages, file == *xdv ? 4 : 3) << file;
        for (unsigned seed = 1; seed <= 6; seed++) random_pieces(data, seed);
    }
}

TEST(IncDvi, PageOffsetsEqualDvitypes) {
    QVTEST_REQUIRE_PROGRAM("latex");
    QVTEST_REQUIRE_PROGRAM("dvitype");
    qvtest::TempDir dir("incdvi");
    auto dvi = texlive_docs::typeset(dir.path(), {"latex"}, "l", kLatexDoc, ".dvi");
    ASSERT_TRUE(dvi);
    const auto data = texlive_docs::bytes_of(*dvi);
    const std::vector<int32_t> want = texlive_docs::dvitype_page_offsets(*dvi);
    ASSERT_EQ(want.size(), 6u);
    EXPECT_EQ(one_pass(data, data.size()).offsets, want);
}

TEST(IncDvi, DamagedFilesKeepEarlierPages) {
    Builder b;
    for (int i = 0; i < 5; i++) b.page();
    b.post();
    const std::vector<uint8_t> good = b.b;
    Index clean;
    {
        dvitest::QuietStderr quiet;
        clean.feed(good, good.size());
    }
    ASSERT_EQ(incdvi_page_count(clean.d), 5);
    int32_t bop3;
    incdvi_page_range(clean.d, 3, &bop3, nullptr);
    struct Case {
        const char* what;
        uint8_t byte;  // written over page 3's first instruction after its bop
        int pages;
    } cases[] = {{"invalid opcode", 255, 3}, {"a second bop", 139, 3}, {"a stray eop", 140, 4}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        bad[size_t(bop3) + 45] = c.byte;
        Index idx;
        testing::internal::CaptureStderr();
        idx.feed(bad, bad.size());
        idx.feed(bad, bad.size());  // a second update reports nothing new
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(incdvi_page_count(idx.d), c.pages) << c.what;
        size_t lines = 0;
        for (size_t at = err.find("[dvi]"); at != std::string::npos; at = err.find("[dvi]", at + 1)) lines++;
        EXPECT_EQ(lines, 1u) << c.what << ": " << err;
    }
    // A truncated file: the last complete page counts.
    Index cut;
    cut.feed(good, size_t(bop3) + 20);
    EXPECT_EQ(incdvi_page_count(cut.d), 3);
    EXPECT_TRUE(incdvi_output_started(cut.d));
    // Not a DVI file at all.
    Index text;
    testing::internal::CaptureStderr();
    std::vector<uint8_t> junk(100, 'x');
    text.feed(junk, junk.size());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a DVI file"), std::string::npos);
    EXPECT_EQ(incdvi_page_count(text.d), 0);
}

TEST(IncDvi, RollbacksAndPartialInput) {
    Builder b;
    for (int i = 0; i < 5; i++) b.page();
    const std::vector<uint8_t> data = b.b;
    Index idx;
    idx.feed(data, 10);  // part of the preamble
    EXPECT_EQ(incdvi_last_offset(idx.d), 0);
    idx.feed(data, data.size());
    EXPECT_EQ(incdvi_page_count(idx.d), 5);
    EXPECT_EQ(incdvi_shipped_total(idx.d), 5u);
    int32_t bop3, eop2;
    incdvi_page_range(idx.d, 3, &bop3, nullptr);
    incdvi_page_range(idx.d, 2, nullptr, &eop2);
    idx.feed(data, size_t(bop3) + 10);  // into the middle of page 3
    EXPECT_EQ(incdvi_page_count(idx.d), 3);
    EXPECT_TRUE(incdvi_output_started(idx.d));
    idx.feed(data, data.size());
    EXPECT_EQ(incdvi_page_count(idx.d), 5);
    EXPECT_EQ(incdvi_shipped_total(idx.d), 7u) << "shipped counts every eop indexed";
    idx.feed(data, size_t(eop2) + 1);  // exactly the end of page 2
    EXPECT_EQ(incdvi_page_count(idx.d), 3);
    incdvi_update(idx.ctx, idx.d, nullptr);
    EXPECT_EQ(incdvi_page_count(idx.d), 0);
    EXPECT_EQ(incdvi_shipped_total(nullptr), 0u);
}

// A page's stamp says whether its bytes can have changed: pages a cut does not
// reach keep theirs, the pages it reaches (and a page whose eop it lands right
// behind) are indexed again under new ones, and another buffer starts over.
TEST(IncDvi, StampsMoveExactlyForThePagesACutReaches) {
    Builder b;
    for (int i = 0; i < 5; i++) b.page();
    const std::vector<uint8_t> data = b.b;
    Index idx;
    idx.feed(data, data.size());
    auto stamps = [&] {
        std::vector<uint64_t> s;
        for (int p = 0; p < incdvi_page_count(idx.d); p++) s.push_back(incdvi_page_stamp(idx.d, p));
        return s;
    };
    const std::vector<uint64_t> before = stamps();
    ASSERT_EQ(before.size(), 5u);
    for (uint64_t s : before) EXPECT_NE(s, 0u);
    EXPECT_EQ(stamps(), before) << "indexing nothing new moves nothing";
    EXPECT_EQ(incdvi_page_stamp(idx.d, 5), 0u);
    EXPECT_EQ(incdvi_page_stamp(idx.d, -1), 0u);

    int32_t bop3, eop1;
    incdvi_page_range(idx.d, 3, &bop3, nullptr);
    incdvi_page_range(idx.d, 1, nullptr, &eop1);
    // Cut into page 3, then the same bytes again: pages 3 and 4 are indexed anew.
    idx.feed(data, size_t(bop3) + 10);
    idx.feed(data, data.size());
    std::vector<uint64_t> after = stamps();
    ASSERT_EQ(after.size(), 5u);
    for (int p = 0; p < 5; p++) EXPECT_EQ(after[size_t(p)] != before[size_t(p)], p >= 3) << "page " << p;
    // Cut just behind page 1's eop: page 1 is read again with the pages after it.
    const std::vector<uint64_t> middle = after;
    idx.feed(data, size_t(eop1) + 1);
    idx.feed(data, data.size());
    after = stamps();
    ASSERT_EQ(after.size(), 5u);
    for (int p = 0; p < 5; p++) EXPECT_EQ(after[size_t(p)] != middle[size_t(p)], p >= 1) << "page " << p;

    // The same bytes in another buffer: another output as far as the index knows.
    qvl_buffer* copy = qvl_buffer_new_from_copied_data(idx.ctx, data.data(), data.size());
    incdvi_update(idx.ctx, idx.d, copy);
    EXPECT_EQ(incdvi_page_count(idx.d), 5);
    for (int p = 0; p < 5; p++) EXPECT_NE(incdvi_page_stamp(idx.d, p), after[size_t(p)]) << "page " << p;
    qvl_buffer_drop(idx.ctx, copy);
}

TEST(IncDvi, PreparationRunsEachDefinitionOnce) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    qvtest::TempDir dir("incdvi");
    auto xdv = texlive_docs::typeset(dir.path(), {"xelatex", "-no-pdf"}, "x", kXelatexDoc, ".xdv");
    ASSERT_TRUE(xdv);
    texfont::Ctx ctx;
    dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.path().c_str());
    const auto data = texlive_docs::bytes_of(*xdv);
    qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, data.data(), data.size());
    incdvi* d = incdvi_new(ctx, &hooks);
    dvi_free_hooks(ctx, &hooks);
    testing::internal::CaptureStderr();
    incdvi_update(ctx, d, buf);
    dvitest::Recorder late, early;
    incdvi_render_page(ctx, d, buf, 3, late.device(), 1.0f);
    const std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    incdvi_render_page(ctx, d, buf, 1, early.device(), 1.0f);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("loading font"), std::string::npos) << first;
    EXPECT_EQ(second.find("loading font"), std::string::npos) << second;
    EXPECT_FALSE(late.glyphs.empty());
    EXPECT_FALSE(early.glyphs.empty()) << "page 1 drawn after page 3 still has its fonts";
    incdvi_free(ctx, d);
    qvl_buffer_drop(ctx, buf);
}

}  // namespace
