// The driver's lines as the daemon reads them, halt causes and diagnostic levels.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "project_msg.h"

using namespace vornd::project;

namespace {

TEST(DriverLines, Parsing) {
    auto done = parse_tex_line(R"(["typeset-done",3,12,"halted"])");
    ASSERT_TRUE(done);
    auto* d = done->get<TexEvent::TypesetDone>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->gen, 3u);
    EXPECT_EQ(d->pages, 12u);
    EXPECT_EQ(d->status, (TypesetStatus{TypesetStatus::Kind::Halted, ""}));
    // The status word is matched by case: "HALTED" is not known and falls back to Ok, and the text
    // after it does not change that.
    EXPECT_EQ(parse_tex_line(R"(["typeset-done",3,12,"HALTED","x"])")->get<TexEvent::TypesetDone>()->status.kind,
              TypesetStatus::Kind::Ok);
    EXPECT_EQ(parse_tex_line(R"(["typeset-done",1,1,"exited"])")->get<TexEvent::TypesetDone>()->status.kind,
              TypesetStatus::Kind::Exited);
    // The bound stays a string here; turning it into a size is left to the verdict.
    EXPECT_EQ(parse_tex_line(R"(["typeset-done",1,1,"file-limit","67108864"])")->get<TexEvent::TypesetDone>()->status,
              (TypesetStatus{TypesetStatus::Kind::FileLimit, "67108864"}));
    EXPECT_EQ(
        parse_tex_line(R"(["typeset-done",1,1,"output-limit","134217728"])")->get<TexEvent::TypesetDone>()->status,
        (TypesetStatus{TypesetStatus::Kind::OutputLimit, "134217728"}));

    // A window needs both of its ends. The single number after the page count is not enough, so
    // the line is accepted without a window.
    auto w = parse_tex_line(R"(["window-done",4,20,2])");
    ASSERT_TRUE(w && w->get<TexEvent::WindowDone>());
    EXPECT_FALSE(w->get<TexEvent::WindowDone>()->window);

    // After page, generation and path come the size in points, the dpi and the size in pixels. The
    // numbers agree: 612 x 144 / 72 = 1224 and 792 x 144 / 72 = 1584.
    auto r = parse_tex_line(R"(["page-raster",0,2,"/r/p0-g2.png",612,792,144,1224,1584])");
    ASSERT_TRUE(r);
    auto* f = r->get<PageFile>();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->details.dpi, 144);
    EXPECT_EQ(f->details.width, 1224u);
    EXPECT_EQ(f->details.height, 1584u);
    EXPECT_FALSE(f->details.png_reason);
    EXPECT_FALSE(f->details.is_pdf);
    // A width that is not a number becomes 0 and does not reject the line. The optional tenth
    // element says why the page is a PNG.
    auto r2 = parse_tex_line(R"(["page-raster",0,2,"/r/p0-g2.png","x",792,144,1224,1584,"too_big"])");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->get<PageFile>()->details.width_pt, 0);
    EXPECT_EQ(r2->get<PageFile>()->details.png_reason, vornd::raster::PngReason::TooBig);

    // A page PDF carries no dpi, so 72 is filled in, one pixel to a point. The image cap and the
    // flattened count, also absent, become 0.
    auto p = parse_tex_line(R"(["page-pdf",0,2,"/r/p0-g2.pdf",612,792,5000])");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get<PageFile>()->details.dpi, 72.0);
    EXPECT_EQ(p->get<PageFile>()->details.image_cap_dpi, 0);
    EXPECT_EQ(p->get<PageFile>()->details.flattened, 0u);
    EXPECT_TRUE(p->get<PageFile>()->details.is_pdf);

    // The line has two forms, told apart by whether a number or a string follows the tag. The
    // number is the request's id; without it the id stays empty.
    auto s1 = parse_tex_line(R"(["synctex","a.tex",10,3])");
    ASSERT_TRUE(s1);
    EXPECT_FALSE(s1->get<TexEvent::Synctex>()->id);
    EXPECT_EQ(s1->get<TexEvent::Synctex>()->column, 3);
    auto s2 = parse_tex_line(R"(["synctex",7,"a.tex",10])");
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->get<TexEvent::Synctex>()->id, std::optional<std::uint64_t>(7));
    EXPECT_EQ(s2->get<TexEvent::Synctex>()->column, -1);
    // A column that is not a whole number becomes -1, the same as a missing one, and a negative
    // line number does not reject the message.
    EXPECT_EQ(parse_tex_line(R"(["synctex","a.tex",-2,1.5])")->get<TexEvent::Synctex>()->column, -1);

    auto fig = parse_tex_line(R"(["figure-dropped",5,1,"fig.pdf"])");
    ASSERT_TRUE(fig);
    EXPECT_EQ(fig->get<TexEvent::Dropped>()->reason, "unknown");
    // The largest 64-bit value must come through exactly; a signed integer or a double on the way
    // would change it.
    EXPECT_EQ(parse_tex_line(R"(["changes-seen",2,18446744073709551615])")->get<TexEvent::ChangesSeen>()->seq,
              18446744073709551615ull);
    EXPECT_EQ(parse_tex_line(R"(["append","log"])")->get<TexEvent::Append>()->text, "");
    auto conv = parse_tex_line(R"(["figure-conversion",4,7012])");
    ASSERT_TRUE(conv && conv->get<TexEvent::FigureConversion>());
    EXPECT_EQ(conv->get<TexEvent::FigureConversion>()->gen, 4u);
    EXPECT_EQ(conv->get<TexEvent::FigureConversion>()->ms, 7012u);
    // An unknown tag still parses, to Unknown, so a driver with newer messages is not taken for
    // one that prints garbage.
    EXPECT_TRUE(parse_tex_line(R"(["something-new"])")->get<TexEvent::Unknown>());
}

TEST(DriverLines, Rejected) {
    // Required fields are strict where optional ones have defaults: a negative page, a fractional
    // generation or a line that is too short rejects the message. So does any shape other than an
    // array that starts with a string.
    const char* lines[] = {
        R"(["page-raster",-1,2,"/r/p.png",1,1,72,1,1])",
        R"(["page-raster",0,2,"/r/p.png",1,1,72,1])",  // fewer than 9 elements
        R"(["page-pdf",0,2,"/r/p.pdf",612])",
        R"(["typeset-started",1.5])",
        R"(["changes-seen",1])",
        R"(["synctex","a.tex",1.5])",
        R"(["figure-conversion",4])",
        R"(["figure-conversion",4,-1])",
        R"([])",
        R"([1,"x"])",
        R"({"tag":"typeset-done"})",
        "not json",
    };
    for (const char* l : lines) EXPECT_FALSE(parse_tex_line(l)) << l;
}

TEST(DriverLines, HaltCauses) {
    // The cause is recognised from the engine's wording. "halted after 100 potentially-recoverable
    // errors" and "halted on potentially-recoverable error" share most of their words and must
    // still give different causes. Empty or unknown text becomes fatal_error.
    const std::pair<const char*, const char*> cases[] = {
        {"terminal input forbidden (\\read)", "terminal_input"},
        {"halted on overflow: main memory", "capacity_exceeded"},
        {"failed to open input file x.tex", "missing_input"},
        {"halted after 100 potentially-recoverable errors", "error_limit"},
        {"halted on confusion", "internal_error"},
        {"halted on potentially-recoverable error", "halt_on_error"},
        {"", "fatal_error"},
        {"something else", "fatal_error"},
    };
    for (const auto& [m, cause] : cases) EXPECT_EQ(halt_cause(m), cause) << m;
}

TEST(DriverLines, DiagnosticLevels) {
    // Shared by the whole sequence: it remembers lines already reported, so the order of the rows
    // below matters.
    std::set<std::string> seen;
    // A repeated line drops to 0: the missing font goes from 2 to 0, the made pk file from 1 to 0
    // and the odd fence line from 2 to 0. A bare "[pk]" must be handled without reading past its
    // end.
    const std::pair<const char*, int> sequence[] = {
        {"[raster] page 3: PNG instead of a one-page PDF", 2},
        {"[raster] page 3: images softer than the session's", 1},
        {"[raster] page 3: other", 0},
        {"dvi_exec_xdvglyphs: font cmr10 missing", 2},
        {"dvi_exec_xdvglyphs: font cmr10 missing", 0},
        {"[pk] cmr10.600pk made", 1},
        {"[pk] cmr10.600pk made", 0},
        {"[pk] x: unavailable", 2},
        {"[fence] placing fence at 3", 0},
        {"[fence] pdfium loaded", 1},
        {"[fence] odd", 2},
        {"[fence] odd", 0},
        {"[pk]", 0},  // shorter than 5 bytes
        {"anything", 0},
    };
    for (const auto& [line, level] : sequence) EXPECT_EQ(fence_line_level(line, seen), level) << line;
}

// A page the driver left without a file for want of room, as its standard output says it.
// The system's text is that of ENOSPC or EDQUOT.
TEST(DriverLines, PageNoRoom) {
    // The text comes from strerror, so the expectation follows whatever wording the system has.
    for (int err : {ENOSPC, EDQUOT}) {
        const std::string error = std::strerror(err);
        auto n = parse_tex_line(R"(["page-no-room",3,7,")" + error + R"("])");
        ASSERT_TRUE(n) << error;
        auto* r = n->get<TexEvent::NoRoom>();
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->page, 3u);
        EXPECT_EQ(r->gen, 7u);
        EXPECT_EQ(r->error, error);
    }
    // The error text may be missing and is then empty, but page and generation are required, and
    // the page must be a number.
    EXPECT_EQ(parse_tex_line(R"(["page-no-room",3,7])")->get<TexEvent::NoRoom>()->error, "");
    EXPECT_FALSE(parse_tex_line(R"(["page-no-room","3",7,"No space left on device"])"));
    EXPECT_FALSE(parse_tex_line(R"(["page-no-room",3])"));
}

}  // namespace
