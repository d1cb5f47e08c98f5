// Pictures in the one-page PDF: which files pass through unchanged (8-bit
// JPEG frames, simple PNG data), which are decoded (palette, tRNS, 16-bit,
// interlaced, alpha), the exact box filter, the encoding cache, and the
// ceiling retries that cap image resolution. Files are checked by qpdf,
// pdfimages and pdftoppm where they are installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graphics_test_util.h"
#include "image_embed.h"
#include "pdfpage.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage_internal.h"
#include "picture_fixtures.h"

namespace {

using gfx_test::Ctx;

struct Page {
    qvl_ctx* ctx;
    qvl_display_list* list;
    qvl_device* dev;
    Page(qvl_ctx* c, float w = 100, float h = 100)
        : ctx(c), list(qvl_new_display_list(c, 0, 0, w, h)), dev(qvl_new_list_device(c, list)) {}
    ~Page() {
        dev->drop(ctx, dev);
        qvl_drop_display_list(ctx, list);
    }
    void draw(qvl_image* image, float x, float y, float w, float h) {
        dev->fill_image(ctx, dev, image, {w, 0, 0, h, x, y}, 1);
    }
};

struct PdfImages : ::testing::Test {
    Ctx ctx;
    qvtest::TempDir dir{"pdfimages"};
    std::vector<qvl_image*> images;
    void SetUp() override { pdfpage_reset(ctx); }
    void TearDown() override {
        for (qvl_image* im : images) qvl_drop_image(ctx, im);
        pdfpage_reset(ctx);
    }
    qvl_image* from_file(const std::string& name, const std::string& bytes) {
        const auto path = dir.write(name, bytes);
        qvl_image* im = nullptr;
        qvl_try(ctx) { im = qvl_new_image_from_file(ctx, path.c_str()); }
        qvl_catch(ctx) { im = nullptr; }
        if (im) images.push_back(im);
        return im;
    }
    // An image holding `bytes` as its file whose pixels cannot be decoded
    // (what the loader gives files it cannot read but may keep).
    qvl_image* undecodable(const std::string& bytes, int w, int h) {
        static const qvl_lazy_image_ops ops = {
            [](qvl_ctx* c, qvl_image*, void*) -> qvl_pixmap* { qvl_throw(c, QVL_ERR_FILE, "no decoder"); },
            nullptr};
        qvl_image* im = qvl_new_lazy_image(ctx, w, h, &ops, nullptr);
        im->file_bytes = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
        images.push_back(im);
        return im;
    }
    qvl_image* from_pixmap(qvl_pixmap* pix) {
        qvl_image* im = qvl_new_image_from_pixmap(ctx, pix);
        qvl_drop_pixmap(ctx, pix);
        images.push_back(im);
        return im;
    }
    void expect_sound(const std::string& pdf) {
        if (!qvtest::reference_available("qpdf")) return;
        EXPECT_EQ(pdftest::qpdf_problems(dir, pdf), "");
    }
};

// The dictionary of the first image XObject.
std::string image_dict(const std::string& pdf) {
    const size_t at = pdf.find("/Subtype/Image");
    if (at == std::string::npos) return "";
    const size_t start = pdf.rfind("<<", at);
    return pdf.substr(start, pdf.find("stream\n", at) - start);
}

std::vector<uint8_t> gradient_rows(int w, int h, int channels, int depth) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < channels; c++) {
                const uint8_t v = uint8_t((x * 255 / std::max(1, w - 1) + c * 80 + y * 20) & 0xff);
                rows.push_back(v);
                if (depth == 16) rows.push_back(uint8_t(v ^ 0x5a));
            }
    return rows;
}

struct PngCase {
    const char* name;
    int colour_type, depth;
    bool interlace, palette_trns;
    bool passthrough, soft_mask;
};

TEST_F(PdfImages, PngFilesPassThroughOnlyWhenTheirDataFits) {
    const PngCase cases[] = {
        {"rgb8", 2, 8, false, false, true, false},      {"gray8", 0, 8, false, false, true, false},
        {"rgb16", 2, 16, false, false, false, false},   {"interlaced", 2, 8, true, false, false, false},
        {"rgba", 6, 8, false, false, false, true},      {"palette-trns", 3, 8, false, true, false, true},
        {"gray-alpha", 4, 8, false, false, false, true},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        pdfpage_reset(ctx);
        fixtures::PngSpec spec;
        spec.width = spec.height = 8;
        spec.colour_type = c.colour_type;
        spec.depth = c.depth;
        spec.interlace = c.interlace;
        const int channels = c.colour_type == 2 ? 3 : c.colour_type == 6 ? 4 : c.colour_type == 4 ? 2 : 1;
        if (c.colour_type == 3) {
            for (int i = 0; i < 64; i++) spec.rows.push_back(uint8_t(i % 4));
            spec.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 200, 0};
            spec.trns = {255, 128, 0, 255};
        } else {
            spec.rows = gradient_rows(8, 8, channels, c.depth);
        }
        const std::string png = fixtures::make_png(spec);
        qvl_image* im = from_file(std::string(c.name) + ".png", png);
        ASSERT_NE(im, nullptr);
        Page page(ctx);
        page.draw(im, 10, 10, 80, 80);
        const auto w = pdftest::write(ctx, page.list);
        ASSERT_EQ(w.status, PDFPAGE_OK) << pdfpage_status_name(w.status);
        const std::string dict = image_dict(w.pdf);
        EXPECT_EQ(dict.find("/Predictor 15") != std::string::npos, c.passthrough) << dict;
        EXPECT_EQ(dict.find("/SMask") != std::string::npos, c.soft_mask) << dict;
        EXPECT_EQ(png_passthrough(reinterpret_cast<const unsigned char*>(png.data()), png.size(), nullptr) > 0,
                  c.passthrough);
        expect_sound(w.pdf);
        if (!qvtest::reference_available("pdftoppm")) continue;
        // 10 device pixels per image pixel: poppler and the page device agree
        // away from the block edges.
        EXPECT_EQ(qvtest::check_images(pdftest::render_pdf(dir, c.name, w.pdf, 72),
                                       pdftest::render_list(ctx, page.list, 72), std::string("pdfimages-") + c.name,
                                       {0.05, 64, 4, 0.9}),
                  "");
    }
}

TEST_F(PdfImages, TruncatedAndBrokenPngsAreDecodedOrRefused) {
    fixtures::PngSpec spec;
    spec.width = spec.height = 4;
    spec.rows = gradient_rows(4, 4, 3, 8);
    const std::string png = fixtures::make_png(spec);
    const auto* b = reinterpret_cast<const unsigned char*>(png.data());
    ASSERT_GT(png_passthrough(b, png.size(), nullptr), 0u);
    // Without IEND, with a chunk longer than the file, or too short.
    EXPECT_EQ(png_passthrough(b, png.size() - 12, nullptr), 0u);
    std::string longer = png;
    longer[8] = char(0x7f);
    EXPECT_EQ(png_passthrough(reinterpret_cast<const unsigned char*>(longer.data()), longer.size(), nullptr), 0u);
    EXPECT_EQ(png_passthrough(b, 32, nullptr), 0u);
    EXPECT_EQ(passthrough_bytes(nullptr, 0), 0u);
}

TEST_F(PdfImages, JpegIsEmbeddedByteForByte) {
    struct {
        int components;
        const char* space;
    } cases[] = {{3, "/ColorSpace/DeviceRGB"}, {1, "/ColorSpace/DeviceGray"},
                 {4, "/ColorSpace/DeviceCMYK/BitsPerComponent 8/Filter/DCTDecode/Decode[1 0 1 0 1 0 1 0]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.components);
        pdfpage_reset(ctx);
        fixtures::JpegSpec spec;
        spec.width = 24;
        spec.height = 16;
        spec.components = c.components;
        const std::string jpeg = fixtures::make_jpeg(spec);
        qvl_image* im = from_file("p" + std::to_string(c.components) + ".jpg", jpeg);
        // The loader refuses CMYK files; their data still passes through.
        if (!im) im = undecodable(jpeg, 24, 16);
        Page page(ctx);
        page.draw(im, 0, 0, 72, 48);
        const auto w = pdftest::write(ctx, page.list);
        ASSERT_EQ(w.status, PDFPAGE_OK) << pdfpage_status_name(w.status);
        const std::string dict = image_dict(w.pdf);
        EXPECT_NE(dict.find("/Width 24/Height 16"), std::string::npos) << dict;
        EXPECT_NE(dict.find(c.space), std::string::npos) << dict;
        EXPECT_NE(w.pdf.find(jpeg), std::string::npos);
        expect_sound(w.pdf);
        if (c.components != 3 || !qvtest::reference_available("pdfimages")) continue;
        const auto path = dir.write("jpeg.pdf", w.pdf);
        const auto r = qvtest::run({"pdfimages", "-j", path.string(), (dir / "out").string()});
        ASSERT_TRUE(r.ok()) << r.err;
        std::ifstream in(dir / "out-000.jpg", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), jpeg);
    }
}

TEST_F(PdfImages, OnlyEightBitJpegFramesPassThrough) {
    fixtures::JpegSpec spec;
    std::string jpeg = fixtures::make_jpeg(spec);
    const auto* b = reinterpret_cast<const unsigned char*>(jpeg.data());
    EXPECT_EQ(passthrough_bytes(b, jpeg.size()), jpeg.size());
    // The same file claiming 12-bit samples: a PDF reader would read it as
    // declared 8-bit data, so it is never passed through.
    const size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 4] = 12;
    b = reinterpret_cast<const unsigned char*>(jpeg.data());
    EXPECT_EQ(passthrough_bytes(b, jpeg.size()), 0u);
    qvl_image* im = from_file("twelve.jpg", jpeg);
    if (!im) im = undecodable(jpeg, 8, 8);
    Page page(ctx);
    page.draw(im, 0, 0, 50, 50);
    const auto w = pdftest::write(ctx, page.list);
    if (w.status == PDFPAGE_OK) {
        EXPECT_EQ(w.pdf.find("DCTDecode"), std::string::npos);
        expect_sound(w.pdf);
    } else {
        EXPECT_EQ(w.status, PDFPAGE_IMAGE);
    }
}

// A JPEG above the decoder's pixel limit is held at a reduced size; the page
// carries those pixels, never the file that asks a reader for all of them.
TEST_F(PdfImages, FilesDeclaringTooManyPixelsAreWrittenFromTheirReducedPixels) {
    fixtures::JpegSpec spec;
    spec.width = 8200;
    spec.height = 8000;
    spec.components = 1;
    const std::string jpeg = fixtures::make_jpeg(spec);
    const auto* b = reinterpret_cast<const unsigned char*>(jpeg.data());
    EXPECT_EQ(passthrough_bytes(b, jpeg.size()), 0u);
    qvl_image* im = from_file("large.jpg", jpeg);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(im->w, 4100);
    // Drawn large enough that the page asks for every pixel it holds.
    Page page(ctx, 1000, 1000);
    page.draw(im, 0, 0, 900, 878);
    const auto w = pdftest::write(ctx, page.list, 0, 110);
    ASSERT_EQ(w.status, PDFPAGE_OK) << pdfpage_status_name(w.status);
    const std::string dict = image_dict(w.pdf);
    EXPECT_NE(dict.find("/Width 4100/Height 4000/ColorSpace/DeviceGray/BitsPerComponent 8/Filter/FlateDecode"),
              std::string::npos)
        << dict;
    EXPECT_EQ(w.pdf.find("DCTDecode"), std::string::npos);
    expect_sound(w.pdf);
    // A PNG declaring as much is never passed through either.
    const std::string png = fixtures::black_png(8001, 8000), fits = fixtures::black_png(8000, 8000);
    EXPECT_EQ(png_passthrough(reinterpret_cast<const unsigned char*>(png.data()), png.size(), nullptr), 0u);
    EXPECT_GT(png_passthrough(reinterpret_cast<const unsigned char*>(fits.data()), fits.size(), nullptr), 0u);
}

TEST(BoxReduce, ExactAreaAverage) {
    Ctx ctx;
    // One row of three gray-as-RGB pixels to two: weights 2 and 1 over 3.
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 3, 1, 0);
    const uint8_t p[3] = {10, 101, 250};
    for (int x = 0; x < 3; x++)
        for (int c = 0; c < pix->n; c++) pix->samples[x * pix->n + c] = p[x];
    unsigned char* out = box_reduce(pix, 2, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], (2 * 10 + 101 + 1) / 3);
    EXPECT_EQ(out[pix->n], (101 + 2 * 250 + 1) / 3);
    std::free(out);
    EXPECT_EQ(box_reduce(pix, 4, 1), nullptr);
    // A uniform block stays uniform at any size; 2x2 halves average exactly.
    qvl_pixmap* big = qvl_new_pixmap(ctx, 7, 5, 1);
    for (int y = 0; y < 5; y++) std::memset(big->samples + y * big->stride, 77, size_t(7 * big->n));
    out = box_reduce(big, 3, 2);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 3 * 2 * big->n; i++) EXPECT_EQ(out[i], 77) << i;
    std::free(out);
    qvl_drop_pixmap(ctx, big);
    qvl_drop_pixmap(ctx, pix);
}

// A pixmap of noise (which does not compress), `alpha` sets every alpha to 255.
qvl_pixmap* noise(qvl_ctx* ctx, int w, int h, int alpha, int bgr = 0) {
    qvl_pixmap* pix = qvl_new_pixmap(ctx, w, h, alpha);
    uint32_t s = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w * pix->n; x++) {
            s = s * 1103515245u + 12345u;
            pix->samples[y * pix->stride + x] = uint8_t(s >> 16);
        }
    if (alpha)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) pix->samples[y * pix->stride + x * pix->n + pix->n - 1] = 255;
    pix->bgr = bgr;
    return pix;
}

TEST_F(PdfImages, OpaqueAlphaGetsNoSoftMaskAndBgrIsWrittenAsRgb) {
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 2, 1, 1);
    const uint8_t px[8] = {10, 20, 30, 255, 40, 50, 60, 255};
    std::memcpy(pix->samples, px, 8);
    pix->bgr = 1;
    qvl_image* im = from_pixmap(pix);
    Page page(ctx);
    page.draw(im, 0, 0, 20, 10);
    const auto w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_EQ(w.pdf.find("/SMask"), std::string::npos);
    const size_t at = w.pdf.find("/Subtype/Image");
    ASSERT_NE(at, std::string::npos);
    const int number = std::atoi(w.pdf.substr(w.pdf.rfind("\n", w.pdf.rfind(" 0 obj", at)) + 1).c_str());
    const auto data = pdftest::stream(w.pdf, number);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, std::string("\x1e\x14\x0a\x3c\x32\x28", 6));
    expect_sound(w.pdf);
}

TEST_F(PdfImages, LargeImagesAreReducedToTheBoundAndEncodedOnce) {
    qvl_image* im = from_pixmap(noise(ctx, 400, 200, 0));
    Page page(ctx);
    // 36 x 18 pt at a 440 dpi bound: 220 x 110 pixels.
    page.draw(im, 0, 0, 36, 18);
    page.draw(im, 40, 40, 36, 18);
    const auto w = pdftest::write(ctx, page.list, 0, 110);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_NE(image_dict(w.pdf).find("/Width 220/Height 110"), std::string::npos) << image_dict(w.pdf);
    EXPECT_EQ(w.cap, 440);
    const int entries = rc_count;
    EXPECT_EQ(pdftest::write(ctx, page.list, 0, 110).pdf, w.pdf);
    EXPECT_EQ(rc_count, entries);
    expect_sound(w.pdf);
}

TEST_F(PdfImages, ReductionThatSavesNothingKeepsTheFileData) {
    // Every row is the first plus its row number: PNG's Up filter makes the
    // file tiny, while the reduced pixels are noise to deflate.
    fixtures::PngSpec spec;
    spec.width = spec.height = 64;
    uint32_t seed = 7;
    std::vector<uint8_t> first;
    for (int i = 0; i < 64 * 3; i++) first.push_back(uint8_t((seed = seed * 1103515245u + 12345u) >> 16));
    for (int y = 0; y < 64; y++)
        for (uint8_t v : first) spec.rows.push_back(uint8_t(v + y));
    const std::string png = fixtures::make_png(spec);
    qvl_image* im = from_file("rows.png", png);
    ASSERT_NE(im, nullptr);
    ASSERT_GT(passthrough_bytes(reinterpret_cast<const unsigned char*>(png.data()), png.size()), 0u);
    // The bound (4x the session) keeps it whole; a cap asks for 32 x 32.
    rc_entry* e = image_enc(ctx, im, 32, 32, 64, 64);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->dict).find("/Width 64/Height 64"), std::string::npos) << e->dict;
    EXPECT_NE(std::string(e->dict).find("/Predictor 15"), std::string::npos) << e->dict;
    // The same request again goes straight to the unreduced encoding.
    EXPECT_EQ(image_enc(ctx, im, 32, 32, 64, 64), e);
    // When the bound itself asks for fewer pixels, the reduction is kept
    // (the cache keys encodings by target size alone, so start afresh).
    pdfpage_reset(ctx);
    rc_entry* r = image_enc(ctx, im, 32, 32, 32, 32);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(std::string(r->dict).find("/Width 32/Height 32"), std::string::npos) << r->dict;
    EXPECT_EQ(page_status, 0);
}

TEST_F(PdfImages, FailedImagesFailAgainFromTheCache) {
    qvl_image* broken = undecodable(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x'), 4, 4);
    Page page(ctx);
    page.draw(broken, 0, 0, 10, 10);
    EXPECT_EQ(pdftest::write(ctx, page.list).status, PDFPAGE_IMAGE);
    EXPECT_EQ(pdftest::write(ctx, page.list).status, PDFPAGE_IMAGE);
}

// Caps tried at 110 dpi are 220, 110 and 72; the first that fits is kept.
TEST_F(PdfImages, CeilingRetriesCapImagesUntilThePageFits) {
    qvl_image* im = from_pixmap(noise(ctx, 800, 800, 0));
    Page page(ctx, 120, 120);
    page.draw(im, 10, 10, 100, 100);
    const auto whole = pdftest::write(ctx, page.list, 0, 110);
    ASSERT_EQ(whole.status, PDFPAGE_OK);
    EXPECT_EQ(whole.cap, 440);
    // Noise deflates to about its size: 306^2*3, 153^2*3, 100^2*3 bytes.
    struct {
        uint64_t ceiling;
        int status;
        double cap;
        const char* size;
    } cases[] = {
        {400000, PDFPAGE_OK, 220, "/Width 306/Height 306"},
        {100000, PDFPAGE_OK, 110, "/Width 153/Height 153"},
        {40000, PDFPAGE_OK, 72, "/Width 100/Height 100"},
        {20000, PDFPAGE_TOO_BIG, 72, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ceiling);
        const auto w = pdftest::write(ctx, page.list, c.ceiling, 110);
        EXPECT_EQ(w.status, c.status) << pdfpage_status_name(w.status);
        EXPECT_EQ(w.cap, c.cap);
        if (!c.size) continue;
        EXPECT_LE(w.pdf.size(), c.ceiling);
        EXPECT_NE(image_dict(w.pdf).find(c.size), std::string::npos) << image_dict(w.pdf);
        expect_sound(w.pdf);
    }
}

// A plane stored as the figure encoder stores it: rows of `row` bytes, with
// the Up filter when `up` is set.
vb plane(const std::vector<uint8_t>& rows, size_t row, bool up) {
    std::vector<uint8_t> stored;
    for (size_t y = 0; y * row < rows.size(); y++) {
        if (up) stored.push_back(2);
        for (size_t x = 0; x < row; x++)
            stored.push_back(uint8_t(rows[y * row + x] - (up && y > 0 ? rows[(y - 1) * row + x] : 0)));
    }
    vb out;
    deflate_buf(stored.data(), stored.size(), &out);
    return out;
}

TEST(FigureDecode, PlanesComeBackPremultipliedAndBadRendersAreRefused) {
    Ctx ctx;
    page_status = 0;
    const std::vector<uint8_t> rgb = {200, 100, 0, 10, 20, 30, 255, 255, 255, 1, 2, 3};  // 2 x 2
    const std::vector<uint8_t> alpha = {255, 128, 0, 64};
    for (bool up : {false, true}) {
        SCOPED_TRACE(up);
        figure_render fr;
        fr.width = fr.height = 2;
        fr.rgb = plane(rgb, 6, up);
        fr.rgb_up = up;
        fr.alpha = plane(alpha, 2, up);
        fr.alpha_up = up;
        qvl_pixmap* pix = figure_decode(ctx, &fr);
        ASSERT_NE(pix, nullptr);
        ASSERT_EQ(pix->n, 4);
        for (int i = 0; i < 4; i++) {
            const uint8_t* d = pix->samples + (i / 2) * pix->stride + (i % 2) * 4;
            for (int c = 0; c < 3; c++) EXPECT_EQ(d[c], (rgb[size_t(i * 3 + c)] * alpha[size_t(i)] + 127) / 255) << i;
            EXPECT_EQ(d[3], alpha[size_t(i)]);
        }
        qvl_drop_pixmap(ctx, pix);
        vb_free(&fr.rgb);
        vb_free(&fr.alpha);
    }
    // Sizes out of range, a plane of the wrong length, a damaged stream.
    figure_render fr;
    fr.width = fr.height = 2;
    fr.rgb = plane(rgb, 6, false);
    for (auto [w, h] : {std::pair{0, 2}, {2, 0}, {-1, 2}, {9000, 2}, {2, 1}, {3, 2}}) {
        fr.width = w;
        fr.height = h;
        EXPECT_EQ(figure_decode(ctx, &fr), nullptr) << w << "x" << h;
    }
    fr.width = fr.height = 2;
    fr.rgb_up = 1;  // inflates to 12 bytes where 14 are due
    EXPECT_EQ(figure_decode(ctx, &fr), nullptr);
    fr.rgb_up = 0;
    fr.rgb.data[fr.rgb.len / 2] ^= 0xff;
    EXPECT_EQ(figure_decode(ctx, &fr), nullptr);
    vb_free(&fr.rgb);
    qvl_pixmap* opaque = nullptr;
    fr.rgb = plane(rgb, 6, false);
    opaque = figure_decode(ctx, &fr);
    ASSERT_NE(opaque, nullptr);
    EXPECT_EQ(opaque->samples[3], 255);
    EXPECT_EQ(opaque->samples[0], 200);
    qvl_drop_pixmap(ctx, opaque);
    vb_free(&fr.rgb);
}

}  // namespace
