// Figure flattening jobs: the answer file's checks, the render encoding, the
// figure child run as a black box (its exit codes), and the page writer
// flattening figures through it: synchronously, deferred and collected by
// the idle step, and with children that fail or outlive their time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fence_tmp.h"
#include "fig_import.h"
#include "figure_jobs.h"
#include "image_embed.h"
#include "pdfium_fence.h"
#include "pdfpage.h"
#include "pdfpage/figure_support.h"
#include "pdfpage/pdfpage_support.h"
#include "pdfpage_internal.h"
#include "pictures.h"

namespace {

using namespace std::chrono_literals;
using figtest::FigurePage;
using figtest::library_ready;

// An answer file of a w x h render of one grey level (and optional alpha).
std::string answer(int w, int h, int grey, int alpha = 255) {
    std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3, uint8_t(grey)), a(size_t(w) * size_t(h), uint8_t(alpha));
    vb pr, pa;
    int up_rgb = 0, up_alpha = 0;
    deflate_figure(rgb.data(), w, h, 3, &pr, &up_rgb);
    // For an alpha of 255 the second buffer stays empty and its flag 0, which is how an opaque
    // render is written: an alpha length of 0 and no bytes after the RGB plane.
    if (alpha != 255) deflate_figure(a.data(), w, h, 1, &pa, &up_alpha);
    std::string out = "QVLFIG1 " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(up_rgb) + " " +
                      std::to_string(up_alpha) + " " + std::to_string(pr.len) + " " + std::to_string(pa.len) + "\n";
    // The planes follow the header's newline directly, RGB first, with nothing between or after
    // them. The header's two lengths are the sole way to tell them apart.
    out.append(reinterpret_cast<char*>(pr.data), pr.len);
    if (pa.len) out.append(reinterpret_cast<char*>(pa.data), pa.len);
    vb_free(&pr);
    vb_free(&pa);
    return out;
}

// Reports acceptance alone. The buffers are freed either way, so a case that is wrongly accepted
// does not leak into the next.
bool parses(const std::string& file) {
    rc_entry e;
    const bool ok = answer_parse(reinterpret_cast<const unsigned char*>(file.data()), file.size(), &e);
    vb_free(&e.data);
    vb_free(&e.mask);
    return ok;
}

// Replaces everything up to the first newline, so the new header must bring its own newline. The
// plane bytes stay untouched, which leaves the header as the one thing that differs from a sound
// file.
std::string header_with(std::string file, const std::string& header) {
    return header + file.substr(file.find('\n') + 1);
}

TEST(FigureAnswer, DamagedAnswerFilesAreRefused) {
    const std::string good = answer(4, 3, 200);
    const std::string plane = good.substr(good.find('\n') + 1);
    // The plane's compressed size as text. Using the true length in the headers below makes each
    // case fail for the field it names, not for a wrong length.
    const std::string n = std::to_string(plane.size());
    // 4294967299 is 2^32 + 3, which would become the true height 3 if cut to 32 bits, so the range
    // must be checked before narrowing. 18446744073709551615 is 2^64 - 1: added to n in 64 bits it
    // wraps to n - 1, a believable size, so the sum alone can't be relied on. The plane inflates
    // to 4 * 3 * 3 = 36 bytes, while a height of 2 asks for 24. The 130 leading zeros keep the
    // length's value, so that case fails on header size alone.
    struct Case {
        const char* what;
        std::string file;
        bool ok;
    } cases[] = {
        {"a sound answer", good, true},
        {"with alpha", answer(4, 3, 200, 128), true},
        {"one byte short", good.substr(0, good.size() - 1), false},
        {"one byte more", good + "x", false},
        {"an RGB length of 0", header_with(good, "QVLFIG1 4 3 0 0 0 0\n"), false},
        {"width 0", header_with(good, "QVLFIG1 0 3 0 0 " + n + " 0\n"), false},
        {"width 8193", header_with(good, "QVLFIG1 8193 3 0 0 " + n + " 0\n"), false},
        {"a huge height", header_with(good, "QVLFIG1 4 4294967299 0 0 " + n + " 0\n"), false},
        {"a negative width", header_with(good, "QVLFIG1 -4 3 0 0 " + n + " 0\n"), false},
        {"a predictor flag of 2", header_with(good, "QVLFIG1 4 3 2 0 " + n + " 0\n"), false},
        {"lengths that wrap", header_with(good, "QVLFIG1 4 3 0 0 18446744073709551615 " + n + "\n"), false},
        {"the wrong height for the plane", header_with(good, "QVLFIG1 4 2 0 0 " + n + " 0\n"), false},
        {"the wrong predictor flag for the plane", header_with(good, "QVLFIG1 4 3 1 0 " + n + " 0\n"), false},
        {"a header past 128 bytes", header_with(good, "QVLFIG1 4 3 0 0 " + std::string(130, '0') + n + " 0\n"),
         false},
        {"another magic", header_with(good, "QVLFIG2 4 3 0 0 " + n + " 0\n"), false},
        {"an empty file", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parses(c.file), c.ok) << c.what;
}

TEST(FigureAnswer, EncodingUnpremultipliesBleedsAndOmitsOpaqueAlpha) {
    gfx_test::Ctx ctx;
    // Opaque: no alpha plane, no mask dictionary.
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 3, 2, 1);
    // i / 3 is the row and i % 3 the column of the 3 x 2 pixmap. Rows are reached through the
    // stride, as it need not equal the width times four.
    for (int i = 0; i < 6; i++) {
        unsigned char* p = pix->samples + (i / 3) * pix->stride + (i % 3) * 4;
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;
    }
    rc_entry e;
    figure_encode(&e, pix);
    EXPECT_FALSE(e.failed);
    EXPECT_EQ(e.mask.len, 0u);
    EXPECT_EQ(e.mask_dict[0], 0);
    EXPECT_NE(std::string(e.dict).find("/Width 3/Height 2/ColorSpace/DeviceRGB"), std::string::npos);

    // Half transparent and fully transparent pixels: un-premultiplied colour,
    // and the transparent pixel takes its neighbour's colour.
    unsigned char* p = pix->samples;
    // Un-premultiplied, 50 at alpha 128 becomes 50 * 255 / 128, about 100, and 100 becomes about
    // 199. Decoding multiplies by the alpha again, and rounding both ways is why the checks below
    // allow a difference of 1.
    p[0] = 50, p[1] = 0, p[2] = 100, p[3] = 128;  // premultiplied
    // With alpha 0 the colour is lost in premultiplied form, so the encoder has to find one
    // elsewhere.
    p[4] = 0, p[5] = 0, p[6] = 0, p[7] = 0;
    rc_entry t;
    figure_encode(&t, pix);
    ASSERT_GT(t.mask.len, 0u);
    EXPECT_NE(std::string(t.mask_dict).find("/DeviceGray"), std::string::npos);
    // The render borrows the buffers that t owns: they are freed once, through t, at the end of
    // the test, and must not be freed through fr.
    figure_render fr;
    fr.width = 3, fr.height = 2;
    // Whether a plane uses the predictor is read back from the dictionary text, as the encoder
    // picks it for each plane and decoding with the wrong flag would give other bytes.
    fr.rgb = t.data, fr.rgb_up = std::string(t.dict).find("/Predictor") != std::string::npos;
    fr.alpha = t.mask, fr.alpha_up = std::string(t.mask_dict).find("/Predictor") != std::string::npos;
    qvl_pixmap* back = figure_decode(ctx, &fr);
    ASSERT_NE(back, nullptr);
    EXPECT_NEAR(back->samples[0], 50, 1);
    EXPECT_NEAR(back->samples[2], 100, 1);
    EXPECT_EQ(back->samples[3], 128);
    EXPECT_EQ(back->samples[7], 0);
    qvl_drop_pixmap(ctx, back);
    // Bleeding: read the raw planes through a decode with full alpha.
    fr.alpha = vb{};
    back = figure_decode(ctx, &fr);
    ASSERT_NE(back, nullptr);
    // With no alpha plane the pixels decode as opaque, so the stored colours come out unscaled.
    // Samples 4 and 6 are the red and blue of the second pixel, samples 0 and 2 those of the
    // first.
    EXPECT_EQ(back->samples[4], back->samples[0]) << "the transparent pixel has its left neighbour's colour";
    EXPECT_EQ(back->samples[6], back->samples[2]);
    qvl_drop_pixmap(ctx, back);
    qvl_drop_pixmap(ctx, pix);
    vb_free(&e.data);
    vb_free(&t.data);
    vb_free(&t.mask);
}

struct FigureJobs : figtest::FigureTest {
    std::string headless = qvtest::program("quarvelle-headless").string();
    void SetUp() override {
        FigureTest::SetUp();
        fj_set_child_program(headless.c_str());
    }
    void TearDown() override {
        fj_set_child_program(nullptr);
        FigureTest::TearDown();
    }
    // A child stand-in: a shell script with this body.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = (dir.path() / name).string();
        // The stream is a temporary, so the file is written out and closed when this statement
        // ends. A script still open for writing could fail to start.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    // Runs the real program with the render option in front of the arguments: the job file, the
    // answer file and the job line. Returns its exit code.
    int child(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {headless, "--pdfpage-render-figure"};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::RunOptions opt;
        opt.timeout = 20s;
        return qvtest::run(argv, opt).exit_code;
    }
    // Idle steps until no render is pending (at most ten seconds).
    void idle_until_done(float scale) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (pdfpage_idle_pending() && std::chrono::steady_clock::now() < until) {
            // A step that did something is followed by the next at once; the pause comes only
            // after an idle one. The scale must be the one the page was written at, because a step
            // at another scale drops the renders instead of collecting them.
            if (!pdfpage_idle_step(ctx, scale)) std::this_thread::sleep_for(5ms);
        }
        // Fails the test when the loop ended at its deadline with work still pending.
        EXPECT_FALSE(pdfpage_idle_pending());
    }
};

TEST_F(FigureJobs, ChildExitCodes) {
    if (!library_ready()) QVTEST_SKIP_MISSING("PDFium (libpdfium.so) is not available");
    const std::string fig = write_figure("fig.pdf", "1 0 0 rg 0 0 100 50 re f");
    FigurePage page(ctx, 200, 100);
    page.place(fig, {1, 0, 0, -1, 10, 60});
    // The device must stay the first member: the callback gets a pointer to it and casts that back
    // to Grab. A lambda used as a function pointer can't capture, so the context and the result
    // travel in the struct.
    struct Grab {
        qvl_device base{};
        qvl_ctx* ctx;
        qvl_image* image = nullptr;
    } grab;
    grab.ctx = ctx;
    grab.base.fill_image = [](qvl_ctx* cx, qvl_device* d, qvl_image* image, qvl_matrix, float) {
        // Takes a reference of its own, so the image can be used after the list has run; it is
        // dropped once the job has been made.
        reinterpret_cast<Grab*>(d)->image = qvl_keep_image(cx, image);
    };
    qvl_run_display_list(ctx, page.list, &grab.base, qvl_identity, qvl_infinite_rect);
    ASSERT_NE(grab.image, nullptr);
    char line[512];
    const unsigned char* bytes;
    size_t length;
    // Gives both halves of what the child needs: the job line, passed as an argument, and the PDF
    // bytes, written to the job file below.
    ASSERT_EQ(pdfium_fence_figure_job(ctx, grab.image, line, sizeof line, &bytes, &length), 1);
    qvl_drop_image(ctx, grab.image);
    const std::string job = (dir.path() / "job.pdf").string(), out = (dir.path() / "answer").string();
    std::ofstream(job, std::ios::binary).write(reinterpret_cast<const char*>(bytes), std::streamsize(length));
    std::ofstream(out).close();

    EXPECT_EQ(child({job, out, line}), 0);
    vb file;
    ASSERT_TRUE(read_file(out.c_str(), &file));
    rc_entry e;
    ASSERT_TRUE(answer_parse(file.data, size_t(file.len), &e));
    // 100 * 110 / 72 is 152.8, rounded up to 153. The height of 50 points gives 76.4, hence the
    // upper bound of 77.
    EXPECT_EQ(e.width, 153) << "100 points at 110 dpi";
    EXPECT_GE(e.height, 1);
    EXPECT_LE(e.height, 77);
    EXPECT_EQ(e.mask.len, 0u) << "an opaque figure";
    vb_free(&file);
    vb_free(&e.data);

    // The exit codes seen here: 2 for a wrong number of arguments, 3 for a job file that can't be
    // read, 4 for a job line or figure that can't be used, 5 for an answer that can't be written.
    EXPECT_EQ(child({job, out}), 2);
    EXPECT_EQ(child({job, out, line, "x"}), 2);
    EXPECT_EQ(child({(dir.path() / "missing").string(), out, line}), 3);
    EXPECT_EQ(child({job, out, "1 2 3"}), 4) << "a bad job line";
    EXPECT_EQ(child({out, out, line}), 4) << "an answer file is no PDF";
    EXPECT_EQ(child({job, (dir.path() / "no-dir" / "answer").string(), line}), 5);
}

TEST_F(FigureJobs, CostlyFiguresAreFlattenedByTheChild) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    // With a ceiling of 3, the costly figure's eight operators (rg, re, f, RG, w, m, l, S) are too
    // many, while the cheap one's three (rg, re, f) just fit.
    qvtest::ScopedEnv ops("QUARVELLE_PDFPAGE_FIGURE_OPS", "3");
    // A loaded machine may take long to start the child: wait for it here.
    qvtest::ScopedEnv sync("QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "10000");
    pdfpage_set_flatten(1);
    const std::string costly = write_figure("costly.pdf", "0 0 1 rg 10 10 80 30 re f 1 0 0 RG 3 w 0 0 m 100 50 l S");
    const std::string cheap = write_figure("cheap.pdf", "0 1 0 rg 0 0 100 50 re f");
    FigurePage page(ctx, 300, 200);
    page.place(costly, {1, 0, 0, -1, 20, 120});
    page.place(cheap, {1, 0, 0, -1, 150, 180});
    const pdftest::Written w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    // One render was flattened and none deferred, so the child's answer arrived while the page was
    // being written and no idle step was needed.
    EXPECT_EQ(pdfpage_last_flattened(), 1);
    EXPECT_EQ(pdfpage_last_deferred(), 0);
    expect_sound(w.pdf);
    EXPECT_EQ(figtest::count(w.pdf, "/Fg0 "), 1u) << "the cheap figure stays a form";
    EXPECT_EQ(figtest::count(w.pdf, "/Im0 "), 1u) << "the costly one is an image";
    EXPECT_EQ(figtest::count(w.pdf, "/Width 153/Height 77/ColorSpace/DeviceRGB"), 1u);
    // Required this late so that the checks on the file's structure run even where the program is
    // missing.
    QVTEST_REQUIRE_PROGRAM("pdftoppm");
    figtest::expect_close(pdftest::render_pdf(dir, "flat", w.pdf, 72), pdftest::render_list(ctx, page.list, 72),
                          "flattened");
}

// Over the byte ceiling, a flattened render is box-reduced under the caps like
// any image: at 110 dpi the 72 dpi cap makes the 153-pixel render about 100 wide.
TEST_F(FigureJobs, FlattenedRendersAreReducedUnderTheCeilingCaps) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    qvtest::ScopedEnv ops("QUARVELLE_PDFPAGE_FIGURE_OPS", "3");
    qvtest::ScopedEnv sync("QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "10000");
    pdfpage_set_flatten(1);
    std::string strokes = "0.5 w\n";
    // A fixed seed, so that a build draws the same strokes on each run. The unsigned product wraps
    // harmlessly, and bits 16 to 22 are used, giving 0 to 127 before the callers reduce the range.
    unsigned x = 7;
    auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16 & 127; };
    // 400 rounds of m, l, RG and S put the figure far over the ceiling of 3 operators.
    for (int i = 0; i < 400; i++)
        strokes += std::to_string(next() % 100) + " " + std::to_string(next() % 50) + " m " +
                   std::to_string(next() % 100) + " " + std::to_string(next() % 50) + " l " +
                   std::to_string(next() % 2) + " " + std::to_string(next() % 2) + " 0 RG S\n";
    const std::string fig = write_figure("busy.pdf", strokes);
    FigurePage page(ctx, 300, 200);
    page.place(fig, {1, 0, 0, -1, 20, 120});
    const pdftest::Written full = pdftest::write(ctx, page.list);
    ASSERT_EQ(full.status, PDFPAGE_OK);
    ASSERT_EQ(figtest::count(full.pdf, "/Width 153/Height 77/ColorSpace/DeviceRGB"), 1u);
    // One byte less than the uncapped file needs, so that file just fails to fit and the writer
    // has to apply a cap.
    const pdftest::Written capped = pdftest::write(ctx, page.list, full.pdf.size() - 1);
    ASSERT_EQ(capped.status, PDFPAGE_OK);
    EXPECT_EQ(capped.cap, 72);
    EXPECT_EQ(pdfpage_last_flattened(), 1);
    // 100 points wide at 72 dpi (the drawn width is 100 points and a hair, so 101).
    EXPECT_EQ(figtest::count(capped.pdf, "/Width 101/Height 51/ColorSpace/DeviceRGB"), 1u);
    // The full-size render must be gone from the file, not merely joined by a smaller one.
    EXPECT_EQ(figtest::count(capped.pdf, "/Width 153"), 0u);
    EXPECT_LT(capped.pdf.size(), full.pdf.size());
    expect_sound(capped.pdf);
}

TEST_F(FigureJobs, DeferredRendersAreCollectedByTheIdleStep) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    qvtest::ScopedEnv ops("QUARVELLE_PDFPAGE_FIGURE_OPS", "2");
    // With no time to wait for the child, the write can't include its render, so it has to defer
    // it.
    qvtest::ScopedEnv sync("QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "0");
    pdfpage_set_flatten(1);
    const std::string fig = write_figure("fig.pdf", "0 0 1 rg 10 10 80 30 re f 0 0 m 100 50 l S");
    FigurePage page(ctx, 300, 200);
    page.place(fig, {1, 0, 0, -1, 20, 120});
    pdftest::Written w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_EQ(pdfpage_last_deferred(), 1);
    EXPECT_EQ(pdfpage_last_flattened(), 0);
    uint64_t keys[8];
    // The key names the render, not the write, so it still serves further down to ask about the
    // same figure after another write.
    ASSERT_EQ(pdfpage_last_deferred_keys(keys, 8), 1);
    EXPECT_TRUE(pdfpage_render_pending(keys[0]));
    EXPECT_EQ(figtest::count(w.pdf, "/Fg0 "), 1u) << "drawn as a form meanwhile";
    expect_sound(w.pdf);

    // A zoom change stops the running render at the next idle step.
    ASSERT_TRUE(fj_running());
    EXPECT_EQ(pdfpage_idle_step(ctx, page.scale * 2), 0);
    EXPECT_FALSE(pdfpage_idle_pending());
    // This number describes the last write, so stopping the render does not change it.
    EXPECT_EQ(pdfpage_last_deferred(), 1);

    // Asked again at the page's scale, the render runs and lands.
    w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_EQ(pdfpage_last_deferred(), 1);
    idle_until_done(page.scale);
    EXPECT_FALSE(pdfpage_render_pending(keys[0]));
    // The finished render does not change a page already written; it takes a further write to put
    // the image in the form's place.
    w = pdftest::write(ctx, page.list);
    ASSERT_EQ(w.status, PDFPAGE_OK);
    EXPECT_EQ(pdfpage_last_deferred(), 0);
    EXPECT_EQ(pdfpage_last_flattened(), 1);
    EXPECT_EQ(figtest::count(w.pdf, "/Im0 "), 1u);
    expect_sound(w.pdf);
}

TEST_F(FigureJobs, FailingAndSlowChildrenLeaveTheFigureAVectorForm) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    qvtest::ScopedEnv ops("QUARVELLE_PDFPAGE_FIGURE_OPS", "2");
    pdfpage_set_flatten(1);
    const std::string fig = write_figure("fig.pdf", "0 0 1 rg 10 10 80 30 re f 0 0 m 100 50 l S");
    // The damaged answer comes with exit code 0 and has lengths that agree, as "xxxxx" is the five
    // bytes its header announces; only inflating the plane shows that it is bad. In the scripts $1
    // is the render option and $2 the job file, so $3 is the answer file. The slow case's message
    // is cut before the time, which varies.
    struct Case {
        const char* what;
        std::string body;
        const char* message;
        const char* limit_ms;
    } cases[] = {
        {"exit 4", "exit 4", "[pdfpage] a figure's render failed (4): it is not flattened\n", "20000"},
        {"a damaged answer", "printf 'QVLFIG1 1 1 0 0 5 0\\nxxxxx' > \"$3\"",
         "[pdfpage] a figure's render failed (0): it is not flattened\n", "20000"},
        {"a slow render", "sleep 30", "[pdfpage] a figure's render still ran after ", "300"},
    };
    for (const Case& c : cases) {
        qvtest::ScopedEnv limit("QUARVELLE_PDFPAGE_FIGURE_RENDER_MAX_MS", c.limit_ms);
        // Forgets the failure remembered from the case before. Without this the same figure would
        // keep its form at once and the new script would never run.
        pdfpage_reset(ctx);
        const std::string prog = script("child.sh", c.body);
        fj_set_child_program(prog.c_str());
        FigurePage page(ctx, 300, 200);
        page.place(fig, {1, 0, 0, -1, 20, 120});
        const auto started = std::chrono::steady_clock::now();
        // Covers the write and the idle steps together, since the failure may be noticed in
        // either.
        testing::internal::CaptureStderr();
        const pdftest::Written w = pdftest::write(ctx, page.list);
        idle_until_done(page.scale);
        const std::string err = testing::internal::GetCapturedStderr();
        // Far below the script's 30 seconds of sleep, so a slow child has to be given up at its
        // limit rather than waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.what;
        ASSERT_EQ(w.status, PDFPAGE_OK) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // The failed render is remembered: the next write keeps the form at once.
        const pdftest::Written again = pdftest::write(ctx, page.list);
        ASSERT_EQ(again.status, PDFPAGE_OK) << c.what;
        // Neither flattened nor deferred: no second child was asked for.
        EXPECT_EQ(pdfpage_last_flattened(), 0) << c.what;
        EXPECT_EQ(pdfpage_last_deferred(), 0) << c.what;
        EXPECT_EQ(figtest::count(again.pdf, "/Fg0 "), 1u) << c.what;
        expect_sound(again.pdf);
    }
    // A child that cannot start at all.
    pdfpage_reset(ctx);
    fj_set_child_program((dir.path() / "no-such-program").c_str());
    FigurePage page(ctx, 300, 200);
    page.place(fig, {1, 0, 0, -1, 20, 120});
    testing::internal::CaptureStderr();
    // No idle step follows here, so a child that can't start must be reported during the write
    // itself, which still succeeds.
    EXPECT_EQ(pdftest::write(ctx, page.list).status, PDFPAGE_OK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[pdfpage] a figure's render could not start: it is not flattened\n"),
              std::string::npos);
    EXPECT_EQ(pdfpage_last_flattened(), 0);
}

TEST_F(FigureJobs, TheQueueKeeps32AndAScaleChangeDropsIt) {
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 1, 1, 1);
    qvl_image* image = qvl_new_image_from_pixmap(ctx, pix);
    qvl_drop_pixmap(ctx, pix);
    // One image serves for all the keys, as the queue tells renders apart by key. Keys 1 to 33 are
    // one more than it holds, so key 1 is lost and 2 to 33 remain.
    for (uint64_t k = 1; k <= 33; k++) fq_push(ctx, k, image, 2.0f);
    EXPECT_FALSE(pdfpage_render_pending(1)) << "the 33rd pushed the oldest out";
    EXPECT_TRUE(pdfpage_render_pending(2));
    EXPECT_TRUE(pdfpage_render_pending(33));
    // Key 33 is still queued, so this push must not add a second entry: the first take finds it
    // and the next finds nothing.
    fq_push(ctx, 33, image, 2.0f);
    EXPECT_TRUE(fq_take(ctx, 33));
    EXPECT_FALSE(fq_take(ctx, 33)) << "queued once";
    // Another session scale: every queued render goes, nothing starts.
    EXPECT_EQ(pdfpage_idle_step(ctx, 3.0f), 0);
    EXPECT_FALSE(pdfpage_idle_pending());
    // Within 1e-4 of the scale is the same scale.
    EXPECT_TRUE(same_scale(2.0f, 2.0001f));
    EXPECT_FALSE(same_scale(2.0f, 2.001f));
    qvl_drop_image(ctx, image);
}

}  // namespace
