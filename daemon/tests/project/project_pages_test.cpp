// The project's picture of the driver, page delivery and the fast verdict.
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base64.h"
#include "clientmarks.h"
#include "family.h"
#include "project_fixture.h"
#include "sys.h"

namespace {

using namespace project_test;

TEST(ProjectPages, WindowPagesAreRecordedAndDelivered) {
    Fixture f;
    // The fake driver takes its page count from this comment in the root file.
    f.tmp.write("mirror/main.tex", "% pages: 3\n");
    ::setenv("FAKE_QUARVELLE_TMP_LEFTOVER", "1", 1);
    auto p = f.make("main.tex");
    // Both ends count, so this window holds pages 0 and 1 of the three. It is set before the spawn
    // so that the driver's first run already works with it.
    p->view_window = std::make_pair(0u, 1u);
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ::unsetenv("FAKE_QUARVELLE_TMP_LEFTOVER");
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::WindowDone>() != nullptr; }));
    EXPECT_EQ(p->n_pages, 3u);
    // Page 2 is outside the window: it counts as a page of the document but has no file.
    EXPECT_EQ(p->raster.pages().size(), 2u);
    auto d = p->deliver_latest(0, false);
    ASSERT_TRUE(d);
    // The returned slot shows the state before this delivery, so the first call says not delivered
    // and the second says delivered.
    EXPECT_FALSE(d->slot.delivered);
    EXPECT_TRUE(p->deliver_latest(0, false)->slot.delivered);
    EXPECT_FALSE(p->deliver_latest(2, false));
    // Page 2 is listed as well: a page counts as changed after generation 0 even if it was not
    // drawn. The lower bound is exclusive, so nothing lies between 1 and 1.
    EXPECT_EQ(p->dirty_pages_between(0, 1), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_TRUE(p->dirty_pages_between(1, 1).empty());
    EXPECT_EQ(p->window_done_gen, 1u);
    EXPECT_EQ(p->preview_log.text(), "[gen 1]\n");
    // A respawn sweeps the page files nobody recorded (the killed driver's .tmp-p files).
    fs::path rasters = p->dirs().rasters;
    // Two kinds of leftover: a half-written temporary file, and one with a proper page name that
    // was not recorded. Both must be gone once the next child has started.
    std::ofstream(rasters / ".tmp-p9.png") << "half";
    std::ofstream(rasters / "p7-g1.png") << "refused";
    ASSERT_TRUE(p->spawn_child(ev.tx));
    EXPECT_FALSE(fs::exists(rasters / ".tmp-p9.png"));
    EXPECT_FALSE(fs::exists(rasters / "p7-g1.png"));
    p->kill_child();
}


TEST(ProjectPages, OpLessDeliveryAndKinds) {
    Fixture f;
    auto p = f.make("main.tex");
    const fs::path r = p->dirs().rasters;
    // Stands in for the driver: puts a file in the raster folder and hands the project the
    // matching message, so no child is needed.
    auto page_line = [&](std::uint32_t page, std::uint32_t gen, const std::string& name, bool is_pdf) {
        std::ofstream(r / name) << "bytes";
        PageFile pf{page, gen, (r / name).string(), {}};
        pf.details.is_pdf = is_pdf;
        p->note_tex(TexEvent{pf});
    };
    page_line(0, 1, "p0-g1.png", false);
    page_line(1, 1, "p1-g1.pdf", true);
    ASSERT_EQ(p->raster.pages().size(), 2u);
    EXPECT_FALSE(p->deliver_latest(1, false)) << "a one-page PDF in a png session is recorded, never delivered";

    clientmarks::ClientMarks marks;
    // Far above generation 1, the only one used here.
    marks.auth_covered = 1u << 30;  // the authoritative build shows everything
    auto sup = p->deliver_op_less(0, marks);
    ASSERT_TRUE(sup);
    EXPECT_TRUE(std::holds_alternative<Suppressed>(*sup));
    // A suppressed page must not be marked as delivered, or it could not be sent once the marks
    // allow it, as happens next.
    EXPECT_FALSE(p->raster.pages().at(0).delivered);
    marks.auth_covered.reset();
    auto sent = p->deliver_op_less(0, marks);
    ASSERT_TRUE(sent && std::holds_alternative<Delivery>(*sent));
    EXPECT_TRUE(p->raster.pages().at(0).delivered);
    // A page without a file gives no value at all, which differs from Suppressed: there is nothing
    // to hold back.
    EXPECT_FALSE(p->deliver_op_less(5, marks));

    // PNG pages are accepted in a pdf session as well, while raw takes no PNG and png takes no
    // PDF.
    EXPECT_TRUE(Project::deliverable_file("pdf", false, "/r/p0-g1.png")) << "a PNG page in a pdf session";
    EXPECT_TRUE(Project::deliverable_file("raw", false, "/r/p0-g1.rgb"));
    EXPECT_FALSE(Project::deliverable_file("raw", false, "/r/p0-g1.png"));
    EXPECT_FALSE(Project::deliverable_file("png", true, "/r/p0-g1.pdf"));
}

TEST(ProjectPages, Verdicts) {
    using K = TypesetStatus::Kind;
    struct Case {
        std::string name;
        // "no_pages" needs a \begin{document} outside a comment. In TeX an escaped percent sign
        // does not open a comment, but after two backslashes it does, since the first escapes the
        // second; so that case gives no verdict.
        std::string root;  // the root file's text on disk
        // A line starting with "! " supplies the message without that mark, and an emergency stop
        // adds the engine's text if there is any. For terminal input the log's last lines are
        // joined without stars and line ends: "first line" and "**second**" give "first line
        // second".
        std::string log;
        // A bound in whole MiB is shown that way: 67108864 / 1048576 = 64. 1000 stays in bytes,
        // and text that is no number becomes "its bound".
        TypesetStatus status;
        std::uint32_t pages;
        std::string want;  // the verdict's detail as JSON, "" for none
    };
    const std::string emergency = "halted on potentially-recoverable error";
    const Case cases[] = {
        {"pages, ok", "\\begin{document}", "", {}, 3, ""},
        {"no pages",
         "\\begin {document}\n",
         "",
         {},
         0,
         R"({"cause":"no_pages","message":"the document produced no pages"})"},
        {"begin only in a comment", "% \\begin{document}\n", "", {}, 0, ""},
        {"a comment after two backslashes", "\\\\% \\begin{document}\n", "", {}, 0, ""},
        {"an escaped percent",
         "\\% \\begin{document}\n",
         "",
         {},
         0,
         R"({"cause":"no_pages","message":"the document produced no pages"})"},
        {"exited",
         "",
         "",
         {K::Exited, ""},
         1,
         R"({"cause":"engine_exited","message":"the TeX engine stopped without finishing the document"})"},
        {"emergency stop",
         "",
         "x\n! Emergency stop.\n",
         {K::Halted, emergency},
         1,
         R"({"cause":"halt_on_error","engine":")" + emergency + R"(","message":"Emergency stop: )" + emergency +
             R"("})"},
        {"emergency stop, no cause text",
         "",
         "! Emergency stop.\n",
         {K::Halted, ""},
         1,
         R"({"cause":"fatal_error","engine":"","message":"Emergency stop."})"},
        {"last error line",
         "",
         "! Undefined control sequence.\nl.3 \\foo\n",
         {K::Halted, emergency},
         1,
         R"({"cause":"halt_on_error","engine":")" + emergency + R"(","message":"Undefined control sequence."})"},
        {"terminal input",
         "",
         "first line\r\n**second**\n*\n",
         {K::Halted, "terminal input forbidden"},
         1,
         R"({"cause":"terminal_input","engine":"terminal input forbidden","message":"first line second"})"},
        {"terminal input, empty log",
         "",
         "",
         {K::Halted, "terminal input forbidden"},
         1,
         R"({"cause":"terminal_input","engine":"terminal input forbidden","message":"terminal input forbidden"})"},
        {"stopped at the written bound",
         "",
         "x\n",
         {K::FileLimit, "67108864"},
         2,
         R"({"cause":"file_size","message":"the document wrote more than 64 MiB to its files in one preview run: )"
         R"(the preview stopped there until the next edit"})"},
        {"stopped at a bound of bytes",
         "",
         "",
         {K::FileLimit, "1000"},
         0,
         R"({"cause":"file_size","message":"the document wrote more than 1000 bytes to its files in one preview )"
         R"(run: the preview stopped there until the next edit"})"},
        {"stopped at a bound not said",
         "",
         "",
         {K::FileLimit, "many"},
         1,
         R"({"cause":"file_size","message":"the document wrote more than its bound to its files in one preview )"
         R"(run: the preview stopped there until the next edit"})"},
        {"stopped at the output bound",
         "",
         "x\n",
         {K::OutputLimit, "134217728"},
         1200,
         R"({"cause":"file_size","message":"the document's pages and their SyncTeX records took more than 128 MiB in )"
         R"(one preview run: the preview stopped there until the next edit"})"},
        {"stopped at an output bound not said",
         "",
         "",
         {K::OutputLimit, ""},
         3,
         R"({"cause":"file_size","message":"the document's pages and their SyncTeX records took more than its bound )"
         R"(in one preview run: the preview stopped there until the next edit"})"},
    };
    for (const auto& c : cases) {
        // The verdict reads the root file from disk, so each case has its own folder. No driver
        // runs; the messages are fed in by hand.
        Fixture f;
        f.tmp.write("mirror/main.tex", c.root);
        auto p = f.make("main.tex");
        // Comes before the end of the run, as it would from the driver, because the verdict draws
        // on the log collected so far.
        p->note_tex(TexEvent{TexEvent::Append{"log", c.log, 0}});
        p->note_tex(TexEvent{TexEvent::TypesetDone{1, c.pages, c.status}});
        auto v = p->fast_verdict();
        EXPECT_EQ(v ? v->detail.dump() : "", c.want) << c.name;
    }
    // A long message is cut at a character boundary and marked.
    Fixture f;
    f.tmp.write("mirror/main.tex", "");
    auto p = f.make("main.tex");
    // This text is not valid UTF-8 and must be taken in without trouble. The next message replaces
    // it before the verdict is asked for.
    p->note_tex(TexEvent{TexEvent::TypesetDone{1, 1, {K::Halted, "x" + std::string(200, '\xC3') + "y"}}});
    std::string raw = "x";
    // 401 bytes in all. After the "x" each é starts at an odd offset, so a cut at 300 bytes would
    // split one; the text stops at 299, and the three-byte ellipsis follows.
    for (int i = 0; i < 200; ++i) raw += "\xC3\xA9";
    p->note_tex(TexEvent{TexEvent::TypesetDone{1, 1, {K::Halted, raw}}});
    std::string msg = p->fast_verdict()->detail["message"];
    EXPECT_EQ(msg.size(), 299u + 3u);
    EXPECT_EQ(msg.substr(msg.size() - 3), "\xE2\x80\xA6");
}


TEST(ProjectPages, PictureOfTheDriver) {
    Fixture f;
    auto p = f.make("main.tex");
    p->view_window = std::make_pair(0u, 4u);
    // A new run sets the count of pages seen back to 0 and marks the picture as no longer fresh.
    p->note_tex(TexEvent{TexEvent::TypesetStarted{2, std::nullopt}});
    EXPECT_EQ(p->newest_gen, 2u);
    EXPECT_EQ(p->pages_seen, 0u);
    EXPECT_FALSE(p->fresh);
    // The largest page number: adding 1 would wrap to 0 and make the document look empty.
    p->note_tex(TexEvent{TexEvent::PageDirty{4294967295u, 2}});
    EXPECT_EQ(p->pages_seen, 4294967295u) << "page + 1 saturates";
    // A late answer for an older window must not count as done for the one now in effect, which
    // ends at page 4.
    p->note_tex(TexEvent{TexEvent::WindowDone{2, 5, std::make_pair(0u, 3u)}});
    EXPECT_EQ(p->window_done_gen, 0u) << "another window than the one in effect";
    p->note_tex(TexEvent{TexEvent::WindowDone{2, 5, std::make_pair(0u, 4u)}});
    EXPECT_EQ(p->window_done_gen, 2u);
    p->note_tex(TexEvent{TexEvent::Dropped{2, 9, "fig.pdf", "unreadable", false}});
    // A dropped font outranks a dropped figure: the code is the font's, and the list names the
    // font alone.
    p->note_tex(TexEvent{TexEvent::Dropped{2, 1, "cmr10.600pk", "missing", true}});
    auto deg = p->dropped_figures_degrade();
    ASSERT_TRUE(deg);
    EXPECT_EQ(deg->first.code(), "fast:font_dropped");
    EXPECT_EQ(deg->second, std::vector<std::string>{"cmr10.600pk"});
    // Nine pages are numbered 0 to 8, so the entry for page 9 goes, while the font on page 1
    // stays.
    p->note_tex(TexEvent{TexEvent::TypesetDone{2, 9, {}}});
    EXPECT_EQ(p->dropped.size(), 1u) << "the figure on page 9 is gone with a 9-page document";
    p->note_tex(TexEvent{TexEvent::Dropped{3, 0, "/abs/lib.pdf", "lib_unloadable", false}});
    // Entries are keyed by page and name. With the font gone, the library that could not be loaded
    // decides the code.
    p->dropped.erase({1, "cmr10.600pk"});
    EXPECT_EQ(p->dropped_figures_degrade()->first.code(), "fast:pdfium_lib_missing");
    p->note_tex(TexEvent{TexEvent::Append{"log", "abc", 0}});
    p->note_tex(TexEvent{TexEvent::Append{"log", "Z", 99}});
    EXPECT_EQ(p->preview_log.text(), "abcZ") << "an offset past the end appends without a gap";
    // An append replaces everything from its offset on: "abcZ" is cut to "a" before "X" is added.
    p->note_tex(TexEvent{TexEvent::Append{"log", "X", 1}});
    EXPECT_EQ(p->preview_log.text(), "aX");
    // Truncating another stream leaves the log's text alone.
    p->note_tex(TexEvent{TexEvent::Truncate{"out", 0}});
    EXPECT_EQ(p->preview_log.text(), "aX");
}


TEST(ProjectPages, WhatTheDriverReportsReachesThePicture) {
    Fixture f;
    // Comments in the root file steer the fake driver: two pages, a halt with this text and one
    // dropped figure.
    f.tmp.write("mirror/main.tex", "% pages: 2\n% halt: halted on overflow: main memory\n% drop-figure: figs/a.pdf\n");
    ::setenv("FAKE_QUARVELLE_BAD_PATH", "1", 1);
    auto p = f.make("main.tex");
    p->view_window = std::make_pair(0u, 0u);
    Events ev;
    ASSERT_TRUE(p->spawn_child(ev.tx));
    ::unsetenv("FAKE_QUARVELLE_BAD_PATH");
    // The pump stops at the end of the window, so whatever is checked below has to be reported
    // before that.
    ASSERT_TRUE(ev.pump(*p, [](const TexEvent& e) { return e.get<TexEvent::WindowDone>() != nullptr; }));
    // A refused page leaves a record of why, and its file does not enter the picture.
    ASSERT_TRUE(p->last_record);
    EXPECT_EQ(p->last_record->why, "not <raster dir>/<name>") << "a page path outside the raster folder";
    EXPECT_TRUE(p->raster.pages().empty());
    auto deg = p->dropped_figures_degrade();
    ASSERT_TRUE(deg);
    EXPECT_EQ(deg->first.code(), "fast:figure_dropped");
    EXPECT_EQ(deg->second, std::vector<std::string>{"figs/a.pdf"}) << "named as the project knows it";
    auto v = p->fast_verdict();
    ASSERT_TRUE(v);
    // The halt text from the root file comes back as a cause through the same wording rules that
    // the HaltCauses test checks.
    EXPECT_EQ(v->detail["cause"], "capacity_exceeded");
    p->kill_child();
}


}  // namespace
