// Holds of the raster output in the pdf format: a page whose one-page PDF is
// over the byte ceiling only because its costly figure is still a vector form
// (its render deferred to the figure child) is held, not written; it is
// written once the render lands, or as PNG when the hold outlives
// QUARVELLE_PDFPAGE_HOLD_MAX_MS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "display_list.h"
#include "editor_messages.h"
#include "editor_messages_of.h"
#include "engine.h"
#include "fence_tmp.h"
#include "figure_jobs.h"
#include "graphics_test_util.h"
#include "pdfium_fence.h"
#include "pdfpage.h"
#include "pdfpage/figure_support.h"
#include "qvtest/support.h"
#include "raster.h"
#include "raster/indexed_document.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One page (behind a real DVI index) that draws a figure small: its vector
// form is large, its render tiny.
struct FigureDocument : rastertest::IndexedDocument {
    FigureDocument(qvl_ctx* c, std::string figure) : IndexedDocument(c) {
        draw = [figure = std::move(figure)](qvl_ctx* ctx, float scale) {
            qvl_display_list* list = qvl_new_display_list(ctx, 0, 0, 200, 100);
            qvl_device* dev = qvl_new_list_device(ctx, list);
            pdfium_fence_site site = {dev, scale, {0, 0, 200, 100}, nullptr};
            const qvl_matrix placement = {0.1f, 0, 0, -0.1f, 20, 60};
            pdfium_fence_embed_pdf(ctx, &site, figure.c_str(), 1, &placement);
            dev->close(ctx, dev);
            dev->drop(ctx, dev);
            return list;
        };
        set_pages({"figure"});
    }
};

// Messages written while `body` runs.
const auto messages = [](auto&& body) { return driver_test::editor_messages_of(body); };

// Many short random strokes: tens of kilobytes as a form.
std::string busy_content() {
    std::string s = "0 0 1 RG\n";
    unsigned x = 12345;
    auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16 & 1023; };
    for (int i = 0; i < 4000; i++)
        s += std::to_string(next()) + " " + std::to_string(next() / 2) + " m " + std::to_string(next()) + " " +
             std::to_string(next() / 2) + " l S\n";
    return s;
}

struct RasterHold : figtest::FigureTest {
    raster_state* raster = nullptr;
    std::string figure_path;
    qvtest::ScopedEnv ops{"QUARVELLE_PDFPAGE_FIGURE_OPS", "10"};
    qvtest::ScopedEnv sync{"QUARVELLE_PDFPAGE_SYNC_RENDER_MS", "0"};
    void SetUp() override {
        FigureTest::SetUp();
        editor_set_protocol(1);
        fj_set_child_program(qvtest::program("quarvelle-headless").c_str());
        pdfpage_set_flatten(1);
        figure_path = write_figure("busy.pdf", busy_content(), {0, 0, 1024, 512});
        const fs::path out = dir.path() / "pages";
        fs::create_directories(out);
        raster = raster_new(ctx, out.c_str());
        ASSERT_TRUE(raster_configure(raster, RASTER_PDF, 110, 1));
        raster_set_pdf_max_bytes(raster, 20000);
    }
    void TearDown() override {
        raster_free(ctx, raster);
        fj_set_child_program(nullptr);
        FigureTest::TearDown();
    }
    std::string pass(FigureDocument& doc, int gen) {
        return messages([&] { raster_pass(ctx, raster, &doc.base, gen); });
    }
    // The main loop's idle work until the raster output has pages to write again.
    bool idle_until_ready(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pdfpage_idle_pending()) pdfpage_idle_step(ctx, raster_session_k(raster));
            if (raster_figures_ready(raster)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST_F(RasterHold, AHeldPageIsWrittenOnceItsRenderLands) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    FigureDocument doc(ctx, figure_path);
    testing::internal::CaptureStderr();
    const std::string first = pass(doc, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[raster] page 0: over the byte ceiling while 1 figure placement render: held"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[raster] page 0: its hold begins"), std::string::npos) << err;
    EXPECT_EQ(first.find("page-pdf"), std::string::npos) << "nothing written while held: " << first;
    EXPECT_TRUE(raster_awaiting(raster));

    ASSERT_TRUE(idle_until_ready(10s));
    testing::internal::CaptureStderr();
    const std::string second = pass(doc, 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("page-pdf"), std::string::npos) << second;
    EXPECT_NE(err.find("1 figure placement over the drawing budget flattened"), std::string::npos) << err;
    EXPECT_FALSE(raster_awaiting(raster));
}

TEST_F(RasterHold, AHoldExpiresAndThePageFallsBackToPng) {
    if (std::string why; !figtest::carrier_ready(&why)) QVTEST_SKIP_MISSING(why);
    qvtest::ScopedEnv hold("QUARVELLE_PDFPAGE_HOLD_MAX_MS", "200");
    const std::string slow = (dir.path() / "slow.sh").string();
    std::ofstream(slow) << "#!/bin/sh\nsleep 30\n";
    chmod(slow.c_str(), 0755);
    fj_set_child_program(slow.c_str());
    FigureDocument doc(ctx, figure_path);
    // Taken before the pass that starts the hold: the hold cannot have begun
    // earlier, however long a loaded machine takes over the pass.
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    pass(doc, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(raster_awaiting(raster));

    ASSERT_TRUE(idle_until_ready(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms) << "released by its time limit, not the render";
    EXPECT_TRUE(pdfpage_idle_pending()) << "the render still runs";
    testing::internal::CaptureStderr();
    const std::string out = pass(doc, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\"too_big\"]"), std::string::npos) << out;
    EXPECT_NE(err.find("[raster] page 0: one-page PDF not written (too_big"), std::string::npos) << err;
}

}  // namespace
