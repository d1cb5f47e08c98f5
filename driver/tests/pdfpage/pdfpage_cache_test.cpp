// The resource cache (buckets, recency, the two limits, call-bound failures)
// and the Type 1 program split the font embedding starts from.
#include <gtest/gtest.h>

#include <string>

#include "graphics_test_util.h"
#include "pdfpage.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage_internal.h"

namespace {

struct PdfCache : ::testing::Test {
    gfx_test::Ctx ctx;
    void SetUp() override {
        pdfpage_reset(ctx);
        pdfpage_set_cache_limit(67108864);
    }
    void TearDown() override {
        pdfpage_reset(ctx);
        pdfpage_set_cache_limit(67108864);
    }
    // A finished entry holding `bytes` bytes of data.
    rc_entry* add(uint64_t key, int cls, size_t bytes) {
        rc_entry* e = rc_insert(key, cls);
        std::string data(bytes, 'x');
        vb_put(&e->data, data.data(), data.size());
        rc_done(e);
        return e;
    }
};

TEST_F(PdfCache, KeysSharingABucketAreToldApart) {
    page_serial = 1;
    add(0x1234, RC_GENERAL, 10);
    add(0x1234 + (uint64_t(1) << 12), RC_GENERAL, 20);
    add(0x1234 + (uint64_t(7) << 40), RC_GENERAL, 30);
    EXPECT_EQ(rc_lookup(0x1234)->data.len, 10u);
    EXPECT_EQ(rc_lookup(0x1234 + (uint64_t(1) << 12))->data.len, 20u);
    EXPECT_EQ(rc_lookup(0x1234 + (uint64_t(7) << 40))->data.len, 30u);
    EXPECT_EQ(rc_lookup(0x1234 + (uint64_t(2) << 12)), nullptr);
    EXPECT_EQ(pdfpage_cache_entries(), 3);
    // Accounting: the buffers shrunk to their content plus the terminator.
    EXPECT_EQ(pdfpage_cache_bytes(), (11 + 608) + (21 + 608) + (31 + 608));
    rc_free(rc_lookup(0x1234 + (uint64_t(1) << 12)));
    EXPECT_EQ(rc_lookup(0x1234)->data.len, 10u);
    EXPECT_EQ(pdfpage_cache_bytes(), (11 + 608) + (31 + 608));
}

TEST_F(PdfCache, EvictionSparesTheLastWriteAndGoesLeastRecentFirst) {
    page_serial = 1;
    add(1, RC_GENERAL, 1000);
    add(2, RC_GENERAL, 1000);
    page_serial = 2;
    add(3, RC_GENERAL, 1000);
    page_serial = 3;
    rc_lookup(1);  // now the most recent, and used by the current write
    add(4, RC_GENERAL, 1000);
    // Room for two entries: 2 (least recent, old) goes, then 3; 1 and 4 are in use.
    pdfpage_set_cache_limit(2 * (1001 + 608));
    EXPECT_EQ(rc_lookup(2), nullptr);
    EXPECT_EQ(rc_lookup(3), nullptr);
    EXPECT_NE(rc_lookup(1), nullptr);
    EXPECT_NE(rc_lookup(4), nullptr);
    // A zero limit frees nothing the current write used.
    pdfpage_set_cache_limit(0);
    EXPECT_EQ(pdfpage_cache_entries(), 2);
    page_serial = 4;
    pdfpage_set_cache_limit(0);
    EXPECT_EQ(pdfpage_cache_entries(), 0);
    EXPECT_EQ(pdfpage_cache_bytes(), 0u);
}

TEST_F(PdfCache, FigureClassHasItsOwnLimit) {
    page_serial = 1;
    add(1, RC_FIGURE, 17 * 1024 * 1024);  // over 16 MiB, but made by this write
    add(2, RC_GENERAL, 100);
    EXPECT_EQ(pdfpage_cache_entries(), 2);
    page_serial = 2;
    add(3, RC_FIGURE, 10);  // the next write needs room: the big render goes
    EXPECT_EQ(rc_lookup(1), nullptr);
    EXPECT_NE(rc_lookup(2), nullptr);
    EXPECT_NE(rc_lookup(3), nullptr);
}

TEST_F(PdfCache, CallBoundFailuresCountOnlyInTheirOwnWrite) {
    page_serial = 1;
    rc_entry* e = rc_insert(9, RC_GENERAL);
    e->data.error = 1;  // a buffer that could not grow
    page_status = PDFPAGE_WRITER_ERROR;
    rc_done(e);
    EXPECT_TRUE(e->failed);
    EXPECT_TRUE(e->call_bound);
    EXPECT_EQ(e->status, PDFPAGE_WRITER_ERROR);
    EXPECT_EQ(rc_lookup(9), e);
    page_serial = 2;
    EXPECT_EQ(rc_lookup(9), nullptr);
    EXPECT_EQ(pdfpage_cache_entries(), 0);
    // A failure of the product itself stays.
    page_status = PDFPAGE_FONT_UNSUPPORTED;
    rc_entry* f = rc_insert(10, RC_GENERAL);
    f->failed = 1;
    rc_done(f);
    page_serial = 3;
    ASSERT_EQ(rc_lookup(10), f);
    EXPECT_EQ(f->status, PDFPAGE_FONT_UNSUPPORTED);
    page_status = 0;
}

// The held font the split reads: only its font bytes matter.
std::string split(const std::string& program, int* result) {
    qvl_font font{};
    font.bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(program.data()));
    font.length = program.size();
    vf_font f;
    f.font = &font;
    std::string out;
    size_t clear = 0, bin = 0;
    *result = t1_parts(&f, &out, &clear, &bin);
    if (*result != 1) return {};
    return out.substr(0, clear) + "|" + out.substr(clear, bin);
}

std::string pfb_segment(int type, const std::string& data) {
    std::string s = {char(128), char(type), char(data.size() & 0xFF), char((data.size() >> 8) & 0xFF), 0, 0};
    return s + data;
}

TEST(PdfType1Parts, PfbAndPfaTable) {
    struct Case {
        const char* name;
        std::string program;
        int result;
        std::string parts;
    } cases[] = {
        {"pfb", pfb_segment(1, "clear eexec\r") + pfb_segment(2, "\x01\x02") + pfb_segment(1, "0000 cleartomark") +
                    pfb_segment(3, ""),
         1, "clear eexec\r|\x01\x02"},
        {"pfb, two binary segments", pfb_segment(1, "c") + pfb_segment(2, "ab") + pfb_segment(2, "cd"), 1, "c|abcd"},
        {"pfb, a segment longer than the file", pfb_segment(1, "c") + pfb_segment(2, "ab").substr(0, 7), 0, ""},
        {"pfb without a binary part", pfb_segment(1, "clear only"), 0, ""},
        {"pfa", "%!PS clear eexec\r\n0a1B ff\nzz 20\n0000000000\n0000000000\ncleartomark\n", 1,
         "%!PS clear eexec\r\n|\x0a\x1b\xff\x20"},
        {"pfa, odd digit before the zeros", "x eexec\nabc\n0000000000\n", 1, "x eexec\n|\xab"},
        {"pfa without eexec", "%!PS nothing here", 0, ""},
        {"pfa with an empty binary part", "x eexec\n", 0, ""},
    };
    for (const Case& c : cases) {
        int result = -2;
        const std::string parts = split(c.program, &result);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(parts, c.parts) << c.name;
    }
}

TEST_F(PdfCache, ACeilingReachedAmongTheFontsStopsTheFile) {
    const char* paths[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf"};
    std::vector<qvl_font*> fonts;
    for (const char* p : paths) {
        const std::string bytes = pdftest::font_bytes(p);
        if (bytes.empty()) QVTEST_SKIP_MISSING("needs " << p);
        fonts.push_back(pdftest::font(ctx, bytes));
    }
    qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 100, 100);
    qvl_device* dev = qvl_new_list_device(ctx, list);
    const float black[3] = {0, 0, 0};
    for (size_t i = 0; i < fonts.size(); i++) {
        qvl_text* text = qvl_new_text(ctx);
        for (int g = 36; g < 60; g++) qvl_show_glyph(ctx, text, fonts[i], {10, 0, 0, -10, float(g), 20.0f + 20 * i}, g, 0);
        dev->fill_text(ctx, dev, text, qvl_identity, black, 1);
        qvl_drop_text(ctx, text);
    }
    const auto whole = pdftest::write(ctx, list);
    ASSERT_EQ(whole.status, PDFPAGE_OK);
    // Each font ends with its descriptor, which names its program. A ceiling
    // one byte short of the second font's end stops the file there.
    const size_t second = whole.pdf.find("/FontFile2", whole.pdf.find("/FontFile2") + 1);
    ASSERT_NE(second, std::string::npos);
    const size_t second_end = whole.pdf.find("endobj\n", second) + 7;
    EXPECT_EQ(pdftest::write(ctx, list, second_end + 1).status, PDFPAGE_TOO_BIG) << "the third font goes over";
    const auto w = pdftest::write(ctx, list, second_end - 1);
    EXPECT_EQ(w.status, PDFPAGE_TOO_BIG);
    EXPECT_EQ(w.pdf, "");
    dev->drop(ctx, dev);
    qvl_drop_display_list(ctx, list);
    pdfpage_reset(ctx);
    for (qvl_font* f : fonts) qvl_drop_font(ctx, f);
}

}  // namespace
