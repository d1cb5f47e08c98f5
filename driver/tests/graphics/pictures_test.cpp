/*
 * Tests PNG and JPEG decoding, PNG writing, and the image and pixmap objects that carry the
 * pixels. Decoder tests build file bytes from a PngSpec or JpegSpec, pass them through decode()
 * and compare size, channels, resolution and samples. Writer tests go the other way, through a
 * temporary directory, and read the file back with the same decoder or unpack its zlib stream.
 * Oversized files are loaded in a forked child, so that memory and time can be measured for one
 * load. A raster that decoded has to be freed with qvl_raster_free, and images and pixmaps dropped
 * once for each reference held.
 */
#include "pictures.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "graphics_test_util.h"
#include "picture_fixtures.h"
#include "qvtest/support.h"

namespace {

using fixtures::JpegSpec;
using fixtures::PngSpec;
using gfx_test::catch_error;
using gfx_test::Ctx;

// Takes the samples as one packed run without row padding. The size_t cast comes first so that the
// product is not computed in int. The raster must have decoded: a failed one has null pixels.
std::vector<uint8_t> pixels_of(const qvl_raster& r) {
    return std::vector<uint8_t>(r.pixels, r.pixels + static_cast<size_t>(r.width) * r.height * r.components);
}

// Returns the raster whether or not decoding worked. A caller that passes no message can tell a
// failure only by the null pixels. The caller owns the pixels of a decoded raster.
qvl_raster decode(const std::string& bytes, std::string* message = nullptr) {
    qvl_raster r;
    char text[256] = "";
    int rc = qvl_decode_image_mem(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &r, text,
                                  sizeof text);
    // The return code decides, so text left in the buffer by a successful call is not taken for an
    // error.
    if (message) *message = rc == 0 ? "" : text;
    return r;
}

// One fixture and its expected raster. The pixels are listed after colour has been multiplied by
// alpha; xres and yres are in dots per inch, 0 when the file gives no usable resolution.
struct PngCase {
    const char* name;
    PngSpec spec;
    int components;
    int alpha;
    std::vector<uint8_t> pixels;
    int xres, yres;
};

TEST(PngDecode, FixturesDecodeToExpectedPixelsAndResolutions) {
    PngSpec rgb300;
    rgb300.rows = {10, 20, 30, 40, 50, 60, /**/ 70, 80, 90, 255, 0, 128};
    // pHYs counts pixels per metre: 11811 * 0.0254 = 299.9994, so the decoder has to round;
    // cutting the fraction off would give 299.
    rgb300.phys_x = rgb300.phys_y = 11811;  // 300 dpi

    PngSpec rgb_no_phys = rgb300;
    rgb_no_phys.phys_x = rgb_no_phys.phys_y = -1;

    PngSpec phys_unknown_unit = rgb300;
    // With unit 0 pHYs states only the shape of a pixel, so 11811 must not be turned into a
    // resolution.
    phys_unknown_unit.phys_unit = 0;

    PngSpec phys_aniso = rgb300;
    // The axes are converted separately: 2835 * 0.0254 = 72.009 and 5906 * 0.0254 = 150.01.
    phys_aniso.phys_x = 2835;  // 72 dpi
    phys_aniso.phys_y = 5906;  // 150 dpi

    PngSpec interlaced = rgb300;
    // The decoder has to put the interlace passes back in order, so the expected pixels are those
    // of the plain file.
    interlaced.interlace = true;
    interlaced.phys_x = interlaced.phys_y = -1;

    PngSpec gray16;
    gray16.colour_type = 0;
    gray16.depth = 16;
    // Samples are big-endian pairs, and the high byte is what remains: 0x1234 gives 0x12, 0xABCD
    // gives 0xAB, 0x0001 gives 0x00.
    gray16.rows = {0x12, 0x34, 0xAB, 0xCD, /**/ 0xFF, 0xFF, 0x00, 0x01};

    PngSpec gray1;
    gray1.colour_type = 0;
    gray1.depth = 1;
    // Pixels fill a byte from its top bit and each row starts a new byte, so only the two highest
    // bits of each value count.
    gray1.rows = {0x80, 0x40};  // row 0: 1 0, row 1: 0 1

    PngSpec palette_trns;
    palette_trns.colour_type = 3;
    palette_trns.palette = {200, 100, 50, /**/ 0, 0, 255};
    // One alpha per palette entry: entry 0 gets 128, entry 1 is opaque. At alpha 128 the colour
    // 200, 100, 50 becomes 100, 50, 25.
    palette_trns.trns = {128, 255};
    palette_trns.rows = {0, 1, /**/ 1, 0};

    PngSpec gray_alpha;
    gray_alpha.colour_type = 4;
    // Pairs of gray and alpha: 255 at alpha 0 becomes 0, 100 at 51 becomes 20, and 200 at 128
    // becomes 100.
    gray_alpha.rows = {255, 0, 255, 255, /**/ 100, 51, 200, 128};

    PngSpec rgba;
    rgba.colour_type = 6;
    rgba.width = 1;
    rgba.height = 1;
    // The sample 1 at alpha 128 shows the rounding: t = 1 * 128 + 128 = 256, and (256 + 1) / 256 =
    // 1, where plain division of 128 by 255 would give 0.
    rgba.rows = {255, 128, 1, 128};

    // (t + t/256) / 256 with t = c*a + 128 rounds c*a/255.
    std::vector<PngCase> cases = {
        {"rgb with pHYs", rgb300, 3, 0, rgb300.rows, 300, 300},
        {"rgb without pHYs", rgb_no_phys, 3, 0, rgb300.rows, 0, 0},
        {"pHYs in unknown units", phys_unknown_unit, 3, 0, rgb300.rows, 0, 0},
        {"different x and y resolution", phys_aniso, 3, 0, rgb300.rows, 72, 150},
        {"interlaced", interlaced, 3, 0, rgb300.rows, 0, 0},
        {"16-bit gray strips to 8", gray16, 1, 0, {0x12, 0xAB, 0xFF, 0x00}, 0, 0},
        {"1-bit gray expands", gray1, 1, 0, {255, 0, 0, 255}, 0, 0},
        {"palette with tRNS", palette_trns, 4, 1, {100, 50, 25, 128, 0, 0, 255, 255, 0, 0, 255, 255, 100, 50, 25, 128},
         0, 0},
        {"gray with alpha", gray_alpha, 2, 1, {0, 0, 255, 255, 20, 51, 100, 128}, 0, 0},
        {"rgba", rgba, 4, 1, {128, 64, 1, 128}, 0, 0},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        qvl_raster r = decode(fixtures::make_png(c.spec), &message);
        // Has to stop the test here, because pixels_of below would read through a null pointer
        // after a failed decode.
        ASSERT_EQ(message, "");
        EXPECT_EQ(r.width, c.spec.width);
        EXPECT_EQ(r.height, c.spec.height);
        EXPECT_EQ(r.components, c.components);
        EXPECT_EQ(r.alpha, c.alpha);
        EXPECT_EQ(pixels_of(r), c.pixels);
        EXPECT_EQ(r.xres, c.xres);
        EXPECT_EQ(r.yres, c.yres);
        qvl_raster_free(&r);
        EXPECT_EQ(r.pixels, nullptr);
    }
}

// A cut after the signature gives the same message wherever it falls, while fewer than the 8
// signature bytes are not recognised as PNG at all. Removing 20 bytes from the end takes the
// 12-byte IEND chunk and 8 bytes of the chunk before it.
TEST(PngDecode, BrokenDataFailsWithTheLibraryMessage) {
    PngSpec spec;
    spec.rows.assign(12, 7);
    std::string png = fixtures::make_png(spec);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"cut in the header", png.substr(0, 20), "unexpected end of PNG data"},
        {"cut in the pixels", png.substr(0, png.size() - 20), "unexpected end of PNG data"},
        {"signature only", png.substr(0, 8), "unexpected end of PNG data"},
        {"7 bytes of a signature", png.substr(0, 7), "unknown image format (not PNG/JPEG)"},
        {"text", "hello world", "unknown image format (not PNG/JPEG)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        qvl_raster r = decode(c.bytes, &message);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(r.pixels, nullptr);
    }
    // A corrupted header checksum is libpng's own complaint.
    std::string bad_crc = png;
    // The signature takes 8 bytes, the length and type of IHDR another 8 and its data 13, so byte
    // 29 is the first of its checksum.
    bad_crc[29] ^= 0x55;
    std::string message;
    decode(bad_crc, &message);
    EXPECT_NE(message, "");
}

// Holds no list of samples, because JPEG is lossy: the test compares with the fill colour of the
// spec within a tolerance.
struct JpegCase {
    const char* name;
    JpegSpec spec;
    int components;
    int xres, yres;
};

TEST(JpegDecode, FixturesDecodeToExpectedPixelsAndResolutions) {
    JpegSpec rgb;  // JFIF present, density unit 0: no resolution
    JpegSpec dpi72 = rgb;
    dpi72.density_unit = 1;
    dpi72.xdensity = dpi72.ydensity = 72;
    JpegSpec dpcm118 = rgb;
    // Unit 2 is dots per centimetre: 118 * 2.54 = 299.72 and 59 * 2.54 = 149.86, which round to
    // 300 and 150.
    dpcm118.density_unit = 2;
    dpcm118.xdensity = 118;
    dpcm118.ydensity = 59;
    JpegSpec no_jfif = dpi72;
    // The density is stored in the JFIF header, so without that header the 72 set above has no
    // place in the file.
    no_jfif.jfif = false;
    JpegSpec gray = dpi72;
    gray.components = 1;
    gray.fill[0] = 77;

    std::vector<JpegCase> cases = {
        {"no density", rgb, 3, 0, 0},
        {"72 dots per inch", dpi72, 3, 72, 72},
        {"dots per cm", dpcm118, 3, 300, 150},
        {"no JFIF marker", no_jfif, 3, 0, 0},
        {"gray", gray, 1, 72, 72},
    };
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        qvl_raster r = decode(fixtures::make_jpeg(c.spec), &message);
        ASSERT_EQ(message, "");
        EXPECT_EQ(r.width, c.spec.width);
        EXPECT_EQ(r.height, c.spec.height);
        EXPECT_EQ(r.components, c.components);
        EXPECT_EQ(r.alpha, 0);
        EXPECT_EQ(r.xres, c.xres);
        EXPECT_EQ(r.yres, c.yres);
        // A flat image at quality 100 comes back within a step or two of its colour.
        std::vector<uint8_t> px = pixels_of(r);
        // Samples are interleaved, so i % components picks the fill value of the channel that
        // sample i belongs to.
        for (size_t i = 0; i < px.size(); i++)
            ASSERT_NEAR(px[i], c.spec.fill[i % c.components], 2) << "sample " << i;
        qvl_raster_free(&r);
    }
}

// The handmade streams are given explicit lengths because they contain zero bytes, at which a
// plain C string would end. Two bytes FF D8 are enough for data to be tried as JPEG, so even the
// shortest case must fail with a JPEG error and not as an unknown format.
TEST(JpegDecode, RefusesWhatItCannotDecodeFaithfully) {
    JpegSpec cmyk;
    cmyk.components = 4;
    JpegSpec cmyk_adobe = cmyk;
    cmyk_adobe.adobe_marker = true;
    // A 12-bit baseline frame: SOI, SOF1 with precision 12, 1x1, one component.
    std::string twelve_bit = std::string("\xFF\xD8\xFF\xC1\x00\x0B\x0C\x00\x01\x00\x01\x01\x01\x11\x00", 15) +
                             std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\xFF\xD9", 12);
    const std::string cmyk_message =
        "CMYK/YCCK JPEG unsupported (no corpus class; caller must fall back, never mis-decode)";
    struct Case {
        const char* name;
        std::string bytes;
        std::string message_part;
    } cases[] = {
        {"CMYK", fixtures::make_jpeg(cmyk), cmyk_message},
        {"CMYK with Adobe marker", fixtures::make_jpeg(cmyk_adobe), cmyk_message},
        {"12-bit samples", twelve_bit, "precision"},
        {"7 bytes beginning FF D8", std::string("\xFF\xD8\xFF\xE0\x00\x10J", 7), ""},
        {"SOI only", std::string("\xFF\xD8", 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        qvl_raster r = decode(c.bytes, &message);
        EXPECT_NE(message, "");
        EXPECT_NE(message, "unknown image format (not PNG/JPEG)");  // tried as JPEG
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        EXPECT_EQ(r.pixels, nullptr);
    }
}

// ---- declared sizes beyond what is decoded whole -----------------------------

// A small JPEG whose frame header claims width x height: its scan runs out at
// once, and the decoder fills the rest as it does for any cut file.
std::string jpeg_claiming(int width, int height, bool progressive = false, int components = 3) {
    JpegSpec spec;
    spec.width = spec.height = 16;
    spec.progressive = progressive;
    spec.components = components;
    std::string jpeg = fixtures::make_jpeg(spec);
    // The frame header starts with FF C0 in a baseline file and FF C2 in a progressive one. Two
    // marker bytes, two length bytes and one precision byte come before the height, which puts
    // height at offset 5 and width at 7.
    const size_t sof = jpeg.find(progressive ? "\xff\xc2" : "\xff\xc0");
    if (sof == std::string::npos) return "";
    // Both sizes are 16-bit big-endian, so neither may exceed 65535: 65500 is stored as FF DC.
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xff);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xff);
    return jpeg;
}

// What the parent learns about one load. The peak stays at -1 until the child has been waited for.
struct ChildLoad {
    std::string error;  // the load's error message, "" when it loaded
    long peak_rss_kb = -1;
    double seconds = 0;
};

// Loads the image file in a child process (under a 1 GB address-space limit
// outside sanitizer builds, so that a runaway decode fails instead of taking
// the machine) and reports its error, peak memory and time.
ChildLoad load_in_child(const std::string& path) {
    ChildLoad r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // The child leaves through _exit, so its copy of the test program runs no exit handlers and
    // does not print buffered output a second time.
    if (pid == 0) {
        close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(QV_SANITIZE)
        // Sets the soft and the hard limit to 1 GiB. AddressSanitizer reserves far more address
        // space than that for its shadow memory, so such a build could not run under it.
        const rlimit limit{1ull << 30, 1ull << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        qvl_ctx* ctx = qvl_new_ctx();
        std::string message;
        qvl_try(ctx) { qvl_drop_image(ctx, qvl_new_image_from_file(ctx, path.c_str())); }
        qvl_catch(ctx) { message = qvl_err_caught_message(ctx); }
        if (write(fds[1], message.data(), message.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent's own copy of the write end has to be closed, or read would never see the end of
    // the data and the loop below would hang.
    close(fds[1]);
    char buf[512];
    // Read everything before waiting: in the other order a message larger than the pipe holds
    // would block the child while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.error.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child alone, so earlier children cannot raise the peak. The
    // status is not examined: a child killed early sends no message, which already fails the
    // comparison with the expected text.
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_rss_kb = usage.ru_maxrss;
    return r;
}

// The limit is 64,000,000 pixels: 640001 x 100 is 64,000,100, just above. Reduction is no way out
// for the other two: the progressive file would fit at half size (4500 x 4500) and bomb.png at an
// eighth (5000 x 5000), yet both are refused.
TEST(ImageLimits, FilesDeclaringTooManyPixelsAreRefusedBeforeTheirPixelsAreAllocated) {
    qvtest::TempDir dir;
    // The test's own PNG maker gives what it claims.
    qvl_raster small = decode(fixtures::black_png(300, 200));
    ASSERT_EQ(small.width, 300);
    EXPECT_EQ(pixels_of(small), std::vector<uint8_t>(300 * 200, 0));
    qvl_raster_free(&small);
    struct Case {
        const char* name;
        std::string bytes;
        const char* size;
    } cases[] = {
        // Not even 1/8 of it fits: 8188 x 8188 is above the limit.
        {"bomb.jpg", jpeg_claiming(65500, 65500), "65500 x 65500"},
        // Read in several scans: coefficients for the whole declared size.
        {"progressive.jpg", jpeg_claiming(9000, 9000, true), "9000 x 9000"},
        {"bomb.png", fixtures::black_png(40000, 40000), "40000 x 40000"},
        {"wide.png", fixtures::black_png(640001, 100), "640001 x 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const auto path = dir.write(c.name, c.bytes);
        const ChildLoad r = load_in_child(path.string());
        EXPECT_EQ(r.error, "image decode failed (" + path.string() + "): image of " + c.size +
                               " pixels is too large (above 64 megapixels)");
        // Guards far above what a refusal costs (a few MB, a few ms).
        EXPECT_LT(r.peak_rss_kb, 300 * 1024);
        EXPECT_LT(r.seconds, 20);
        std::printf("[ limits   ] %s (%zu bytes): %.0f ms, peak %ld MB\n", c.name, c.bytes.size(), r.seconds * 1000,
                    r.peak_rss_kb / 1024);
    }
}

// A JPEG above the limit is halved until it fits, and its resolution is divided by the same
// factor. 20000 x 16000 is 320 megapixels, half of it still 80, a quarter 5000 x 4000 or 20, so
// the assumed 72 dpi becomes 18. The size on the page stays: 8200 / 300 equals 4100 / 150. A file
// of exactly 64 megapixels is decoded whole and keeps resolution 0.
TEST(ImageLimits, LargeJpegsDecodeWholeOrReducedToFitAndKeepTheirSizeOnThePage) {
    JpegSpec photo;  // a camera's 24 megapixels: decoded whole
    photo.width = 6000;
    photo.height = 4000;
    JpegSpec over = photo;  // 65.6 megapixels at 300 dpi: half of it, at 150 dpi
    over.width = 8200;
    over.height = 8000;
    over.density_unit = 1;
    over.xdensity = over.ydensity = 300;
    JpegSpec over_no_density = over;  // no resolution: 72 dpi assumed, halved
    // The density of 300 is still set, but unit 0 makes it a mere ratio, so the result is 72 / 2 =
    // 36 and not 150.
    over_no_density.density_unit = 0;
    struct Case {
        const char* name;
        std::string bytes;
        int width, height, xres, yres;
        bool flat;  // a whole file of the fixture's colour (not a cut one)
    } cases[] = {
        {"6000 x 4000", fixtures::make_jpeg(photo), 6000, 4000, 0, 0, true},
        {"8200 x 8000 at 300 dpi", fixtures::make_jpeg(over), 4100, 4000, 150, 150, true},
        {"8200 x 8000 without a resolution", fixtures::make_jpeg(over_no_density), 4100, 4000, 36, 36, true},
        {"claims 20000 x 16000", jpeg_claiming(20000, 16000), 5000, 4000, 18, 18, false},
        {"claims 64 megapixels exactly", jpeg_claiming(64000, 1000, false, 1), 64000, 1000, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        qvl_raster r = decode(c.bytes, &message);
        ASSERT_EQ(message, "");
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.xres, c.xres);
        EXPECT_EQ(r.yres, c.yres);
        if (c.flat) {
            const size_t n = size_t(r.width) * size_t(r.height) * 3;
            // 7919 leaves 2 when divided by 3, so successive probes visit all three channels,
            // while only about 9000 of the 72 million samples of the first case are read.
            for (size_t i = 0; i < n; i += 7919) ASSERT_NEAR(r.pixels[i], photo.fill[i % 3], 2) << "sample " << i;
        }
        qvl_raster_free(&r);
    }
}

// A white RGB page is stored as gray (PNG colour type 0) and comes back with one component. A
// single coloured pixel, or the legacy setting, keeps it RGB (type 2), and RGBA is stored as type
// 6.
TEST(PngWrite, PagesReReadEqualAndGrayPagesAreOneByteAPixel) {
    qvtest::TempDir dir;
    qvtest::ScopedEnv no_legacy("QUARVELLE_PNG_LEGACY", std::nullopt);
    const int w = 5, h = 3;
    std::vector<uint8_t> white(w * h * 3, 255);
    std::vector<uint8_t> one_red = white;
    // Rows are 5 pixels wide, so pixel 7 is column 2 of row 1, and the + 1 selects its green
    // sample.
    one_red[3 * 7 + 1] = 0;  // pixel (2, 1) becomes (255, 0, 255)
    std::vector<uint8_t> rgba(w * h * 4);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = static_cast<uint8_t>(i * 17);
    // Alpha has to be 255 here: the decoder multiplies colour by alpha, so a lower value would
    // change the colours and the buffers could not compare equal.
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;

    struct Case {
        const char* name;
        const std::vector<uint8_t>* pixels;
        int components;
        bool legacy;
        int colour_type;
        int decoded_components;
    } cases[] = {
        {"white page", &white, 3, false, 0, 1},
        {"white page, legacy", &white, 3, true, 2, 3},
        {"one coloured pixel", &one_red, 3, false, 2, 3},
        {"opaque RGBA", &rgba, 4, false, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> legacy;
        if (c.legacy) legacy = "";
        qvtest::ScopedEnv env("QUARVELLE_PNG_LEGACY", legacy);
        std::string path = (dir / "page.png").string();
        char message[256] = "";
        ASSERT_EQ(qvl_write_png_file(path.c_str(), c.pixels->data(), w, h, c.components, w * c.components, message,
                                     sizeof message),
                  0)
            << message;
        std::string bytes = qvtest::read_file(path);
        EXPECT_EQ(fixtures::png_colour_type(bytes), c.colour_type);
        qvl_raster r = decode(bytes);
        ASSERT_NE(r.pixels, nullptr);
        EXPECT_EQ(r.components, c.decoded_components);
        std::vector<uint8_t> back = pixels_of(r);
        if (c.decoded_components == c.components) {
            EXPECT_EQ(back, *c.pixels);
        } else {
            // The gray sample is compared with the red one of the same pixel, which on this page
            // equals green and blue.
            for (int i = 0; i < w * h; i++) EXPECT_EQ(back[i], (*c.pixels)[3 * i]);
        }
        qvl_raster_free(&r);
    }
}

// The zlib stream of a PNG's IDAT chunks.
std::string idat_stream(const std::string& png) {
    std::string z;
    // Skips the 8-byte signature to reach the first chunk.
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        // Going through unsigned char keeps bytes from 0x80 upwards from being sign-extended,
        // which would spoil the length put together below.
        auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
        uint32_t len = u8(pos) << 24 | u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
        // Image data may be split over several IDAT chunks that form one zlib stream, so their
        // contents are joined with nothing between them.
        if (png.compare(pos + 4, 4, "IDAT") == 0) z += png.substr(pos + 8, len);
        // The length counts only the data; the 12 covers the length field, the type and the
        // checksum, 4 bytes each.
        pos += 12 + len;
    }
    return z;
}

TEST(PngWrite, PagesAreWrittenFastWithoutRowFilters) {
    qvtest::TempDir dir;
    const int w = 64, h = 16;
    std::vector<uint8_t> rgb(w * h * 3);
    // A row is 64 * 3 = 192 bytes, so i / 192 adds 1 per row. Each byte differs from the same
    // channel one pixel to the left by 21, and from the byte above by 192 * 7 + 1 = 1345, which is
    // 65 modulo 256. Such constant differences make row filters pay off, so a writer that chooses
    // among them will use some.
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>(i * 7 + i / 192);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "fast");
        std::optional<std::string> env;
        if (legacy) env = "1";
        qvtest::ScopedEnv scoped("QUARVELLE_PNG_LEGACY", env);
        std::string path = (dir / "f.png").string();
        ASSERT_EQ(qvl_write_png_file(path.c_str(), rgb.data(), w, h, 3, w * 3, nullptr, 0), 0);
        std::string z = idat_stream(qvtest::read_file(path));
        ASSERT_GE(z.size(), 2u);
        // The top two bits of the second byte of a zlib stream record the compression level class.
        int flevel = static_cast<unsigned char>(z[1]) >> 6;  // 0 for the fastest levels
        // Each row unpacks to one filter byte and 192 sample bytes, so 16 rows make 16 * 193 =
        // 3088 bytes.
        std::vector<unsigned char> raw(static_cast<size_t>(h) * (1 + w * 3));
        uLongf raw_len = raw.size();
        ASSERT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(z.data()), z.size()), Z_OK);
        ASSERT_EQ(raw_len, raw.size());
        int filtered_rows = 0;
        // The first byte of a row names its filter, and 0 means none.
        for (int y = 0; y < h; y++) filtered_rows += raw[static_cast<size_t>(y) * (1 + w * 3)] != 0;
        if (legacy) {
            EXPECT_NE(flevel, 0);
            EXPECT_GT(filtered_rows, 0);
        } else {
            EXPECT_EQ(flevel, 0);
            EXPECT_EQ(filtered_rows, 0);
        }
    }
}

TEST(PngWrite, StrideIsHonouredAndBadShapesAreRefused) {
    qvtest::TempDir dir;
    // Two rows of 2 RGB pixels inside rows of 10 bytes.
    std::vector<uint8_t> padded = {1, 2, 3, 4, 5, 6, 99, 99, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99, 99, 99};
    std::string path = (dir / "s.png").string();
    char message[256] = "";
    // The stride is 10 though a row holds only 6 bytes of pixels; a writer stepping by 6 would
    // begin the second row with the 99s.
    ASSERT_EQ(qvl_write_png_file(path.c_str(), padded.data(), 2, 2, 3, 10, message, sizeof message), 0);
    qvl_raster r = decode(qvtest::read_file(path));
    EXPECT_EQ(pixels_of(r), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    qvl_raster_free(&r);

    // Width 0 and, below, 5 components are both refused with the same message.
    EXPECT_EQ(qvl_write_png_file(path.c_str(), padded.data(), 0, 2, 3, 10, message, sizeof message), -1);
    EXPECT_STREQ(message, "bad raster shape for PNG write");
    EXPECT_EQ(qvl_write_png_file(path.c_str(), padded.data(), 2, 2, 5, 10, message, sizeof message), -1);
    EXPECT_STREQ(message, "bad raster shape for PNG write");
    std::string nowhere = (dir / "missing" / "x.png").string();
    EXPECT_EQ(qvl_write_png_file(nowhere.c_str(), padded.data(), 2, 2, 3, 10, message, sizeof message), -1);
    // The system says why, as every failed page write does.
    EXPECT_STREQ(message, "cannot open PNG output file: No such file or directory");
    // A short message buffer is cut, never overrun.
    char tiny[8];
    EXPECT_EQ(qvl_write_png_file(nowhere.c_str(), padded.data(), 2, 2, 3, 10, tiny, sizeof tiny), -1);
    // Seven characters and the terminating zero fill the 8 bytes exactly.
    EXPECT_STREQ(tiny, "cannot ");
}

TEST(Images, FromFileKeepsBytesKindAndResolutions) {
    Ctx ctx;
    qvtest::TempDir dir;
    PngSpec spec;
    spec.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    spec.phys_x = spec.phys_y = 11811;
    std::string png = fixtures::make_png(spec);
    JpegSpec jspec;
    std::string jpeg = fixtures::make_jpeg(jspec);

    struct Case {
        const char* name;
        std::string bytes;
        int kind;
        int res, raw;
    } cases[] = {
        {"png 300 dpi", png, QVL_IMAGE_PNG, 300, 300},
        {"jpeg without density", jpeg, QVL_IMAGE_JPEG, 96, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name has no extension, so the kind can come only from the bytes.
        auto path = dir.write("figure", c.bytes);
        qvl_image* image = qvl_new_image_from_file(ctx, path.c_str());
        EXPECT_EQ(image->kind, c.kind);
        ASSERT_NE(image->file_bytes, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(image->file_bytes->data), image->file_bytes->len), c.bytes);
        int x = -1, y = -1;
        qvl_image_resolution(image, &x, &y);
        // The plain query falls back to 96 when the file states no resolution; the raw query
        // reports 0 for it.
        EXPECT_EQ(x, c.res);
        EXPECT_EQ(y, c.res);
        qvl_image_resolution_raw(image, &x, &y);
        EXPECT_EQ(x, c.raw);
        qvl_pixmap* pix = qvl_get_pixmap_from_image(ctx, image);
        EXPECT_EQ(pix, image->pixmap);
        // One reference belongs to the image and one to the caller, which is why both are dropped
        // below.
        EXPECT_EQ(pix->refs, 2);
        EXPECT_EQ(pix->stride, pix->w * pix->n);
        EXPECT_EQ(pix->xres, c.res);
        EXPECT_EQ(pix->owns_samples, 1);
        qvl_drop_pixmap(ctx, pix);
        qvl_drop_image(ctx, image);
    }
}

// Each failure happens at a different point: format check, decoding, opening. An equal count of
// live buffers before and after shows that the file contents read along the way were released.
TEST(Images, FileErrorsCarryThePathAndLeakNothing) {
    Ctx ctx;
    qvtest::TempDir dir;
    auto text = dir.write("notes.png", "not a picture at all");
    // The signature and the IHDR chunk take 8 + 25 = 33 bytes, so 40 bytes end 7 bytes into the
    // next chunk.
    auto cut = dir.write("cut.png", fixtures::make_png(PngSpec{.rows = std::vector<uint8_t>(12, 1)}).substr(0, 40));
    auto missing = dir / "absent.png";
    int64_t buffers_before = 0, bytes_before = 0;
    qvl_buffer_live(&buffers_before, &bytes_before);

    auto r1 = catch_error(ctx, [&] { qvl_new_image_from_file(ctx, text.c_str()); });
    EXPECT_EQ(r1.code, QVL_ERR_FILE);
    EXPECT_EQ(r1.message, "unknown image format: " + text.string());
    auto r2 = catch_error(ctx, [&] { qvl_new_image_from_file(ctx, cut.c_str()); });
    EXPECT_EQ(r2.code, QVL_ERR_FILE);
    EXPECT_EQ(r2.message, "image decode failed (" + cut.string() + "): unexpected end of PNG data");
    auto r3 = catch_error(ctx, [&] { qvl_new_image_from_file(ctx, missing.c_str()); });
    EXPECT_EQ(r3.code, QVL_ERR_FILE);
    EXPECT_EQ(r3.message, "cannot open " + missing.string());

    int64_t buffers_after = 0, bytes_after = 0;
    qvl_buffer_live(&buffers_after, &bytes_after);
    EXPECT_EQ(buffers_after, buffers_before);
}

int lazy_releases = 0;
// Asks for an alpha channel, so the pixmap has 4 components.
qvl_pixmap* lazy_decode(qvl_ctx* ctx, qvl_image* image, void*) { return qvl_new_pixmap(ctx, image->w, image->h, 1); }
// The data pointer must lead to an int that outlives the image, since it is written on the last
// drop.
void lazy_release(qvl_ctx*, void* data) {
    lazy_releases++;
    *static_cast<int*>(data) += 1;
}
const qvl_lazy_image_ops lazy_ops = {lazy_decode, lazy_release};

TEST(Images, PixmapAndLazyImagesHandOutPixelsAndReleaseOnce) {
    Ctx ctx;
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 4, 2, 0);
    pix->xres = 150;
    qvl_image* from_pix = qvl_new_image_from_pixmap(ctx, pix);
    EXPECT_EQ(pix->refs, 2);
    EXPECT_EQ(from_pix->kind, QVL_IMAGE_NONE);
    EXPECT_EQ(from_pix->file_bytes, nullptr);
    EXPECT_EQ(from_pix->raw_xres, 150);
    // The caller's reference goes first; the one held by the image keeps the pixmap alive until
    // the image is dropped too.
    qvl_drop_pixmap(ctx, pix);
    qvl_drop_image(ctx, from_pix);

    int released = 0;
    qvl_image* lazy = qvl_new_lazy_image(ctx, 3, 5, &lazy_ops, &released);
    int x = 0, y = 0;
    qvl_image_resolution_raw(lazy, &x, &y);
    EXPECT_EQ(x, 96);
    qvl_pixmap* decoded = qvl_get_pixmap_from_image(ctx, lazy);
    EXPECT_EQ(decoded->w, 3);
    EXPECT_EQ(decoded->n, 4);
    qvl_drop_pixmap(ctx, decoded);
    // With this second reference the first drop must not call the release hook, and the second
    // must call it once.
    qvl_keep_image(ctx, lazy);
    qvl_drop_image(ctx, lazy);
    EXPECT_EQ(released, 0);
    qvl_drop_image(ctx, lazy);
    EXPECT_EQ(released, 1);

    // An image without hooks can be created; the error comes only when its pixels are asked for.
    qvl_image* empty = qvl_new_lazy_image(ctx, 1, 1, nullptr, nullptr);
    auto r = catch_error(ctx, [&] { qvl_get_pixmap_from_image(ctx, empty); });
    EXPECT_EQ(r.code, QVL_ERR_FILE);
    EXPECT_EQ(r.message, "image has no pixels");
    qvl_drop_image(ctx, empty);
}

TEST(Pixmaps, ShapesClearsAndSaveErrors) {
    Ctx ctx;
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 3, 2, 1);
    EXPECT_EQ(pix->n, 4);
    EXPECT_EQ(pix->stride, 12);
    EXPECT_EQ(pix->xres, 96);
    qvl_clear_pixmap_with_value(ctx, pix, 255);
    // Two rows of 12 bytes: 3 pixels of 4 components each.
    for (int i = 0; i < 24; i++) ASSERT_EQ(pix->samples[i], 255);
    qvl_clear_pixmap(ctx, pix);
    for (int i = 0; i < 24; i++) ASSERT_EQ(pix->samples[i], 0);
    // A byte fill writes the same value to colour and alpha, so 128 would give half-transparent
    // pixels instead of an opaque gray.
    auto gray_clear = catch_error(ctx, [&] { qvl_clear_pixmap_with_value(ctx, pix, 128); });
    EXPECT_EQ(gray_clear.code, QVL_ERR_FILE);
    EXPECT_EQ(gray_clear.message,
              "clear_pixmap_with_value: non-white clear of an alpha pixmap is not equivalent under memset (unused "
              "by the tree)");
    qvl_drop_pixmap(ctx, pix);

    qvl_pixmap* empty = qvl_new_pixmap(ctx, 0, 0, 0);  // zero size is allowed
    qvl_drop_pixmap(ctx, empty);

    // The last pair is positive in both directions, but its product overflows an int.
    for (auto [w, h] : {std::pair{-1, 4}, std::pair{4, -1}, std::pair{0x7fffffff, 0x7fffffff}}) {
        auto r = catch_error(ctx, [&] { qvl_new_pixmap(ctx, w, h, 0); });
        EXPECT_EQ(r.code, QVL_ERR_FILE);
        EXPECT_EQ(r.message, "pixmap dimensions out of range");
    }

    qvtest::TempDir dir;
    std::vector<uint8_t> bgra(2 * 2 * 4, 9);
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
    // The pixmap uses the vector's memory in rows of 8 bytes and does not own it, so bgra has to
    // outlive it.
    qvl_pixmap* wrapped = qvl_new_pixmap_with_data(ctx, 1, 2, 2, 1, 8, bgra.data());
    EXPECT_EQ(wrapped->owns_samples, 0);
    auto r = catch_error(ctx, [&] { qvl_save_pixmap_as_png(ctx, wrapped, (dir / "w.png").c_str()); });
    EXPECT_EQ(r.message, "png write: BGR pixmap unsupported");
    // Changes only the label and moves no samples. The colour bytes are all 9, so the order of the
    // channels makes no difference to the result.
    wrapped->bgr = 0;
    auto bad_dir = catch_error(ctx, [&] { qvl_save_pixmap_as_png(ctx, wrapped, (dir / "no" / "w.png").c_str()); });
    EXPECT_EQ(bad_dir.code, QVL_ERR_FILE);
    EXPECT_EQ(bad_dir.message, "png write failed: cannot open PNG output file: No such file or directory");
    qvl_save_pixmap_as_png(ctx, wrapped, (dir / "w.png").c_str());
    qvl_image* back = qvl_new_image_from_file(ctx, (dir / "w.png").c_str());
    EXPECT_EQ(back->pixmap->n, 4);
    EXPECT_EQ(back->pixmap->samples[0], 9);
    qvl_drop_image(ctx, back);
    qvl_drop_pixmap(ctx, wrapped);
}

}  // namespace

namespace {

// Figures as another program writes them: Ghostscript renders a red square
// on white at a stated resolution, and the images read back its pixels and
// the resolution it recorded (pHYs for PNG, JFIF density for JPEG).
TEST(Images, GhostscriptRastersReadBackWithTheirResolution) {
    QVTEST_REQUIRE_PROGRAM("gs");
    Ctx ctx;
    qvtest::TempDir dir;
    // At 72 dpi one point is one pixel: the square covers columns 8..23 and,
    // counting rows from the top of the 40-row page, rows 16..31.
    auto ps = dir.write("square.ps", "%!PS\n1 0 0 setrgbcolor 8 8 16 16 rectfill showpage\n");
    struct Case {
        const char* device;
        const char* file;
        int dpi;
        int kind;
        // PNG has to return the drawn colours exactly; JPEG is lossy and gets room for error.
        int tolerance;
    } cases[] = {
        {"png16m", "square.png", 300, QVL_IMAGE_PNG, 0},
        {"jpeg", "square.jpg", 150, QVL_IMAGE_JPEG, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::string out = (dir / c.file).string();
        // Scaling by 72 / res makes one drawing unit one device pixel: at 300 dpi a unit is 0.24
        // point, and 0.24 * 300 / 72 = 1. The page size given by -g is in pixels too, so both
        // devices produce 50 x 40.
        std::string res = std::to_string(c.dpi);
        // Drawn at c.dpi with the page scaled so the pixels match the 72 dpi layout above.
        auto r = qvtest::run({"gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=" + std::string(c.device),
                              "-r" + res, "-g50x40", "-sOutputFile=" + out, "-c", "72 " + res + " div dup scale",
                              "-f", ps.string()});
        ASSERT_TRUE(r.ok()) << r.err;
        qvl_image* image = qvl_new_image_from_file(ctx, out.c_str());
        EXPECT_EQ(image->kind, c.kind);
        EXPECT_EQ(image->w, 50);
        EXPECT_EQ(image->h, 40);
        int x = 0, y = 0;
        qvl_image_resolution_raw(image, &x, &y);
        EXPECT_EQ(x, c.dpi);
        EXPECT_EQ(y, c.dpi);
        // Borrowed from the image without a reference of its own, so it may be read only until the
        // image is dropped.
        qvl_pixmap* pix = image->pixmap;
        ASSERT_EQ(pix->n, 3);
        auto at = [&](int col, int row) { return pix->samples + row * pix->stride + col * pix->n; };
        // Column 15, row 23 lies in the middle of the square and column 40, row 5 well away from
        // it, so JPEG errors along the edges do not reach either probe.
        const unsigned char* inside = at(15, 23);
        const unsigned char* outside = at(40, 5);
        EXPECT_NEAR(inside[0], 255, c.tolerance);
        EXPECT_NEAR(inside[1], 0, c.tolerance);
        EXPECT_NEAR(inside[2], 0, c.tolerance);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(outside[i], 255, c.tolerance);
        qvl_drop_image(ctx, image);
    }
}

}  // namespace
