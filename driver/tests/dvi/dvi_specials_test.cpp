// Specials and colours as tables of (specials in order, result of the last,
// colours and matrix after it), on a context inside a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dvi_colors.h"
#include "dvi_context.h"
#include "dvi_interp.h"
#include "dvi_recorder.h"
#include "dvi_specials.h"
#include "texfont_support.h"

namespace {

// Big points per DVI unit when the unit is a scaled point: 72.27pt make 72bp and 65536 units make
// 1pt. A position of 65536 thus lands at about 0.9963bp.
constexpr float kUnit = float(72.0 / 72.27 / 65536.0);

// A context with an open frame whose drawing goes to a recorder. The members ctx and rec are built
// before the constructor body uses them and destroyed after the destructor body has ended the
// frame and freed the context. Messages from each special are gathered in err.
struct Frame {
    texfont::Ctx ctx;
    dvitest::Recorder rec;
    dvi_context* c;
    std::string err;
    Frame() {
        c = dvi_context_new(ctx, dvi_hooks{nullptr, nullptr, nullptr});
        c->dvi_unit = kUnit;
        c->dvi_unit_unmagnified = kUnit;
        dvi_context_begin_frame(ctx, c, rec.device());
    }
    // Ending a frame with colours still on a stack prints a warning. Many cases leave some there
    // on purpose, so the output is captured and dropped.
    ~Frame() {
        testing::internal::CaptureStderr();
        dvi_context_end_frame(ctx, c);
        testing::internal::GetCapturedStderr();
        dvi_context_free(ctx, c);
    }
    dvi_state* s() { return &c->state; }
    // Runs one special, given as a begin and an end pointer, and appends what it prints to err.
    // GoogleTest allows one stderr capture at a time, so this must not be called while another is
    // active.
    int run(const std::string& text) {
        testing::internal::CaptureStderr();
        int r = dvi_exec_special(ctx, c, s(), text.data(), text.data() + text.size());
        err += testing::internal::GetCapturedStderr();
        return r;
    }
    int run_all(const std::vector<std::string>& texts) {
        // Only the last special's result is returned. An empty list gives -1, which no table
        // expects.
        int r = -1;
        for (const std::string& t : texts) r = run(t);
        return r;
    }
};

struct Rgb {
    float r, g, b;
};
// Reads the first three components of the current fill colour. The specials may be written in gray
// or cmyk, but the state is compared as rgb.
Rgb fill(dvi_state* s) { return {s->g.fill[0], s->g.fill[1], s->g.fill[2]}; }
Rgb stroke(dvi_state* s) { return {s->g.stroke[0], s->g.stroke[1], s->g.stroke[2]}; }
void expect_rgb(Rgb got, Rgb want, const std::string& what) {
    EXPECT_NEAR(got.r, want.r, 1e-6) << what;
    EXPECT_NEAR(got.g, want.g, 1e-6) << what;
    EXPECT_NEAR(got.b, want.b, 1e-6) << what;
}

const Rgb kBlack{0, 0, 0}, kRed{1, 0, 0}, kBlue{0, 0, 1}, kWhite{1, 1, 1};

// The result and the effect are checked apart, because a special can return 0 and still change
// something: "color push rgb 1 0" lacks a number and sets no colour, yet leaves an entry on the
// default stack. Numbered stacks are separate from the default one, so their cases leave its depth
// at 0.
TEST(DviColours, SpecialsSetFillAndStroke) {
    struct Case {
        // Run in order within one frame. After "pdfcolorstackinit 4", stack 3 exists too, so
        // making it current succeeds and turns the colour black while the red pushed by "color
        // push" stays on the default stack.
        std::vector<std::string> specials;
        // What the last special returned; the results of those before it aren't checked.
        int result;
        // Fill and stroke can differ: the operator rg sets only the fill and RG only the stroke,
        // while "color push" sets both. In "pdf:bcolor 1 0 0 0 1 0" the first four numbers make
        // the cyan fill and the stroke ends up black.
        Rgb fill, stroke;
        int default_depth;  // entries on the default stack afterwards
    } cases[] = {
        // dvips-style colour
        {{"color push rgb 1 0 0"}, 1, kRed, kRed, 1},
        {{"color push rgb 1 0 0", "color pop"}, 1, kBlack, kBlack, 0},
        {{"color pushx rgb 1 0 0"}, 0, kBlack, kBlack, 0},
        {{"Color push gray 0.5"}, 0, kBlack, kBlack, 0},
        {{"color push "}, 0, kBlack, kBlack, 1},
        {{"color push cmyk 0 0 0 1"}, 1, kBlack, kBlack, 1},
        {{"color push cmyk 0 0 0 0"}, 1, kWhite, kWhite, 1},
        {{"color push rgb 1 0"}, 0, kBlack, kBlack, 1},
        {{"color push gray 0.5x"}, 1, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 1},
        {{"color push gray 2"}, 1, {2, 2, 2}, {2, 2, 2}, 1},  // unclamped
        {{"color push rgb -.5 0 0"}, 1, {-0.5, 0, 0}, {-0.5, 0, 0}, 1},
        {{"color pop"}, 0, kBlack, kBlack, 0},
        // pdf:bcolor lists
        {{"pdf:bcolor [1 0 0]"}, 1, kRed, kRed, 1},
        {{"pdf:bcolor [1 0 0] [0 0 1]"}, 1, kRed, kBlue, 1},
        {{"pdf:bcolor 1 0 0 0 1 0"}, 1, {0, 1, 1}, kBlack, 1},
        {{"pdf:bcolor 0.5"}, 1, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 1},
        {{"pdf:bcolor [1.5 0 0]"}, 1, kBlack, kBlack, 1},
        {{"pdf:bcolor   "}, 1, kBlack, kBlack, 0},
        {{"pdf: begincolor\t[0 0 1]"}, 1, kBlue, kBlue, 1},
        {{"pdf:bcolor [1 0 0]", "pdf:ecolor"}, 1, kBlack, kBlack, 0},
        {{"pdf:ecolor"}, 0, kBlack, kBlack, 0},
        {{"pdf:begincolour [1 0 0]"}, 0, kBlack, kBlack, 0},
        // pdfTeX-style colour stacks
        {{"pdfcolorstack 0 push (1 0 0 rg)"}, 0, kBlack, kBlack, 0},
        {{"pdfcolorstackinit 0 page direct (0 g)", "pdfcolorstack 0 push (1 0 0 rg)"}, 1, kRed, kBlack, 0},
        {{"pdfcolorstackinit 0 page direct (0 0 1 RG)"}, 1, kBlack, kBlue, 0},
        {{"pdfcolorstackinit 0 page direct (0 g)", "pdfcolorstack 0 push (1 0 0 rg)", "pdfcolorstack 0 pop"}, 1,
         kBlack, kBlack, 0},
        {{"pdfcolorstackinit 4 page direct (0 g)", "color push rgb 1 0 0", "pdfcolorstack 3 current"}, 1, kBlack,
         kBlack, 1},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push (.5 g)"}, 1, {0.5, 0.5, 0.5}, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push (0.5  g)"}, 1, {0.5, 0.5, 0.5}, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push (0g)"}, 0, kBlack, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push (1 0 g)"}, 0, kBlack, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push (/DeviceRGB cs)"}, 0, kBlack, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push( 1 0 0 rg)"}, 0, kBlack, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push (0 0 0 1 k 1 g)"}, 1, kBlack, kBlack, 0},
        {{"pdfcolorstackinit 1 page direct (0 g)", "pdfcolorstack 1 push ( )"}, 1, kBlack, kBlack, 0},
        {{"pdfcolorstack -1 pop"}, 0, kBlack, kBlack, 0},
    };
    // Each case gets a new frame, because colours and stacks would otherwise carry over into the
    // next one.
    for (const Case& c : cases) {
        Frame f;
        std::string what;
        for (const std::string& s : c.specials) what += "[" + s + "]";
        EXPECT_EQ(f.run_all(c.specials), c.result) << what;
        expect_rgb(fill(f.s()), c.fill, what + " fill");
        expect_rgb(stroke(f.s()), c.stroke, what + " stroke");
        // Checked last and against the default stack alone; entries on numbered stacks don't count
        // here.
        EXPECT_EQ(f.c->default_stack.count, c.default_depth) << what;
    }
}

TEST(DviColours, StackMessagesAndTableGrowth) {
    Frame f;
    f.run("pdfcolorstack 0 push (1 0 0 rg)");
    // The default stack is empty here, and messages refer to it as stack -1.
    f.run("pdf:ecolor");
    f.run("pdfcolorstack 7 current");
    EXPECT_NE(f.err.find("pdfcolorstack_push 0: no such stack\n"), std::string::npos);
    EXPECT_NE(f.err.find("pdfcolorstack_pop -1: empty stack\n"), std::string::npos);
    EXPECT_NE(f.err.find("pdfcolorstack_current 7: no such stack\n"), std::string::npos);
    // Stack numbers are indices, so number 4 needs five entries and the table grows to 8. Number 5
    // then fits without growing it again.
    f.run("pdfcolorstackinit 4 page direct (0 g)");
    EXPECT_EQ(f.c->stack_count, 8);
    f.run("pdfcolorstackinit 5 page direct (0 g)");
    EXPECT_EQ(f.c->stack_count, 8);
    // A new frame shows the smaller step: number 3 is the last to fit in 4 entries, and number 5
    // takes the table from 4 to 8.
    Frame g;
    g.run("pdfcolorstackinit 3 page direct (0 g)");
    EXPECT_EQ(g.c->stack_count, 4);
    g.run("pdfcolorstackinit 5 page direct (0 g)");
    EXPECT_EQ(g.c->stack_count, 8);
}

TEST(DviColours, TextKeepsTheColourItWasSetIn) {
    // A pending glyph run is handed over before the colour changes.
    Frame f;
    // Plants an empty text object as the pending run, so the recorder's count shows whether the
    // special handed it to the device.
    f.c->text = qvl_new_text(f.ctx);
    f.run("color push rgb 1 0 0");
    EXPECT_EQ(f.rec.texts, 1);
    // The second run stays pending: initialising a stack sets the colour without handing text
    // over, so the count remains 1.
    f.c->text = qvl_new_text(f.ctx);
    f.run("pdfcolorstackinit 0 page direct (0 0 1 rg)");  // changes colours without a flush
    EXPECT_EQ(f.rec.texts, 1);
}

TEST(DviColours, FramesEndWithAWarningAndStartEmpty) {
    Frame f;
    f.run("color push rgb 1 0 0");
    // Leaves one entry on numbered stack 0 in addition to the one on the default stack. The
    // rotation is there to show that the matrix is reset as well.
    f.run("pdfcolorstackinit 0 page direct (0 g)");
    f.run("pdfcolorstack 0 push (1 0 0 rg)");
    f.run("x: rotate 30");
    testing::internal::CaptureStderr();
    dvi_context_end_frame(f.ctx, f.c);
    std::string err = testing::internal::GetCapturedStderr();
    // One line is for the default stack and one for stack 0. Both use the same wording, so the
    // same text is expected twice.
    EXPECT_EQ(err,
              "default color stack: ending frame with 1 colors\n"
              "default color stack: ending frame with 1 colors\n");
    dvitest::Recorder other;
    dvi_context_begin_frame(f.ctx, f.c, other.device());
    EXPECT_EQ(f.c->default_stack.count, 0);
    EXPECT_EQ(f.c->stacks[0].count, 0);
    // A frame starts with y flipped, since DVI positions grow downwards, and with the origin one
    // inch, 72bp, from the left and the top.
    const qvl_matrix m = f.s()->g.matrix;
    EXPECT_EQ(m.a, 1);
    EXPECT_EQ(m.d, -1);
    EXPECT_EQ(m.e, 72);
    EXPECT_EQ(m.f, 72);
    expect_rgb(fill(f.s()), kBlack, "fill after a new frame");
}

// A result of 0 doesn't mean that nothing happened. "x: scale 2 frob" keeps the scale it had read
// before the unknown word, and "pdf:btransform" has saved a state and moved the origin before the
// rest of the word is refused.
TEST(DviSpecials, TransformsAndGraphicsStates) {
    struct Case {
        std::vector<std::string> specials;
        int result;
        // The matrix as a b c d e f. It is the special's transformation followed by the page's
        // flip: "scale 2 3 rotate 90" alone is 0 3 -2 0, and negating its y column gives 0 -3 -2
        // 0.
        qvl_matrix m;
        // Graphics states still saved afterwards. A pdf:btrans that isn't closed leaves one, and
        // an "endtrans" that isn't recognised doesn't take it away.
        int gstack;
    } cases[] = {
        {{"x:"}, 1, {1, 0, 0, -1, 72, 72}, 0},
        {{"x: gsave"}, 1, {1, 0, 0, -1, 72, 72}, 1},
        {{"x:gsave", "x: rotate 90", "x:grestore"}, 1, {1, 0, 0, -1, 72, 72}, 0},
        {{"x:grestore"}, 0, {1, 0, 0, -1, 72, 72}, 0},
        // "x:" rotates about the point the origin stands for, not the current one
        {{"x: rotate 90"}, 1, {0, -1, -1, 0, 72, 72}, 0},
        {{"x: scale 2 3 rotate 90"}, 1, {0, -3, -2, 0, 72, 72}, 0},
        {{"x: rotate -90"}, 1, {0, 1, 1, 0, 72, 72}, 0},
        {{"x: rotate 270"}, 1, {0, 1, 1, 0, 72, 72}, 0},
        {{"x: gs"}, 0, {1, 0, 0, -1, 72, 72}, 0},
        {{"x: scale 2 frob"}, 0, {2, 0, 0, -2, 72, 72}, 0},
        // pdf:btrans moves the origin to the current position (h = v = 1pt here)
        {{"pdf:btrans rotate 90"}, 1, {0, -1, -1, 0, 72 + 72 / 72.27f, 72 + 72 / 72.27f}, 1},
        {{"pdf:btrans"}, 1, {1, 0, 0, -1, 72 + 72 / 72.27f, 72 + 72 / 72.27f}, 1},
        {{"pdf:btransform"}, 0, {1, 0, 0, -1, 72 + 72 / 72.27f, 72 + 72 / 72.27f}, 1},
        {{"pdf:btrans scale 2", "pdf:etc"}, 1, {1, 0, 0, -1, 72, 72}, 0},
        {{"pdf:btrans scale 2", "pdf:endtrans"}, 0, {2, 0, 0, -2, 72 + 72 / 72.27f, 72 + 72 / 72.27f}, 1},
        {{"pdf:btrans scale 2", "pdf:endtransform"}, 1, {1, 0, 0, -1, 72, 72}, 0},
        {{"pdf:bcontent", "pdf:econtent"}, 1, {1, 0, 0, -1, 72, 72}, 0},
        {{"pdf:econtent"}, 0, {1, 0, 0, -1, 72, 72}, 0},
        {{"pdf:begintransform matrix 1 0 0 1 10 0"}, 1, {1, 0, 0, -1, 82 + 72 / 72.27f, 72 + 72 / 72.27f}, 1},
    };
    for (const Case& c : cases) {
        Frame f;
        // Puts the current point 1pt right of and below the origin, about 0.9963bp, so that a
        // special which moves the origin there shows 72.9963 in e and f where the others keep 72.
        f.s()->r.h = f.s()->r.v = 65536;
        std::string what;
        for (const std::string& s : c.specials) what += "[" + s + "]";
        EXPECT_EQ(f.run_all(c.specials), c.result) << what;
        const qvl_matrix m = f.s()->g.matrix;
        EXPECT_NEAR(m.a, c.m.a, 1e-5) << what;
        EXPECT_NEAR(m.b, c.m.b, 1e-5) << what;
        EXPECT_NEAR(m.c, c.m.c, 1e-5) << what;
        EXPECT_NEAR(m.d, c.m.d, 1e-5) << what;
        // The translations are around 72 to 83, where neighbouring floats lie further apart than
        // near 1, so they get a wider tolerance than the other entries.
        EXPECT_NEAR(m.e, c.m.e, 1e-4) << what;
        EXPECT_NEAR(m.f, c.m.f, 1e-4) << what;
        EXPECT_EQ(f.s()->gstack_count, c.gstack) << what;
    }
}

TEST(DviSpecials, FullGraphicsStackRefusesAndRestorePopsClips) {
    Frame f;
    // Each save up to DVI_GSTACK_DEPTH must succeed. The ASSERT stops the test if one doesn't,
    // since the stack wouldn't be full for the checks that follow.
    for (int i = 0; i < DVI_GSTACK_DEPTH; i++) ASSERT_EQ(f.run("x:gsave"), 1);
    EXPECT_EQ(f.run("x:gsave"), 0);
    // With the current point away from the origin, a btrans that went ahead would change origin_h.
    // The refused one must leave both the origin and the matrix alone.
    f.s()->r.h = 65536;
    EXPECT_EQ(f.run("pdf:btrans rotate 90"), 0);
    EXPECT_EQ(f.s()->g.origin_h, 0) << "a refused btrans moves nothing";
    EXPECT_EQ(f.s()->g.matrix.a, 1);
    Frame g;
    g.run("x:gsave");
    // The state was saved with no clips, so a depth of 3 looks like three clips pushed since then.
    // The restore has to pop all three from the device, or they would go on cutting off later
    // drawing.
    g.s()->g.clip_depth = 3;
    g.run("x:grestore");
    EXPECT_EQ(g.rec.pops, 3);
}

// A result of 1 means the special was recognised and read. Small differences matter: pdf:pagesize
// takes width before height and accepts pt and mm but not bp, and pdf:obj needs an object name.
TEST(DviSpecials, KeywordsAndResults) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"landscape", 1},
        {"  landscape please", 1},
        {"", 0},
        {"   ", 0},
        {"pdf:pagesize default", 1},
        {"pdf:pagesize width 10pt height 20mm", 1},
        {"pdf:pagesize width 10bp height 20mm", 0},
        {"pdf:pagesize height 20mm width 10pt", 0},
        {"pdf:obj @x << >>", 1},
        {"pdf:obj", 0},
        {"pdf:put @resources << >>", 1},
        {"pdf:stream @p1 (0 0 m) << /PatternType 2 >>", 0},
        // Forms, objects by other keywords, functions and closing: nothing done.
        {"pdf:bxobj @f width 10pt height 10pt", 0},
        {"pdf:beginxobj @f width 10pt height 10pt", 0},
        {"pdf:exobj", 0},
        {"pdf:exobj << /Group << /S /Transparency >> >>", 0},
        {"pdf:uxobj @f", 0},
        {"pdf:usexobj @f", 0},
        {"pdf:close @f", 0},
        {"pdf:close", 0},
        {"pdf:object @o << /N 3 >> stream", 0},
        {"pdf:fstream @icc (profile.icc) << /N 3 >>", 0},
        {"pdf:stream @fn (dup) << /FunctionType 4 /Domain [0 1] /Range [0 1] >>", 0},
        {"pdf:stream @icc (data) << /N 3 >>", 0},
        {"pdf:image Width 1pt (x.png)", 0},
        {"pdf:image width 1pt,(x.png)", 0},
        {"pdf:image width 1pt x.png", 0},
        {"header=l3backend-dvips.pro", 0},
        {"ps: 0 0 moveto", 0},
    };
    for (const Case& c : cases) {
        // Objects and patterns registered by one special would stay in the context, so each text
        // runs in a frame of its own.
        Frame f;
        EXPECT_EQ(f.run(c.text), c.result) << c.text;
    }
}

TEST(DviSpecials, ImageOptionsThatCannotBeReadAreReported) {
    Frame f;
    EXPECT_EQ(f.run("pdf:image foo width 1pt (x.png)"), 0);  // nothing places figures in this build
    // The first message quotes the options from the first word that couldn't be read up to the
    // parenthesis, including the space before it. The second quotes the whole special without its
    // prefix.
    EXPECT_NE(f.err.find("pdf unhandled transformation: foo width 1pt \n"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("error rendering image: image foo width 1pt (x.png)"), std::string::npos) << f.err;
}

// Parsing keeps the options it understood and stops at the start of the first one it can't read.
// In "xscale 2 width 3" the scale is applied and the stop is 9, the offset of "width", because the
// 3 has no unit.
TEST(DviSpecials, Options) {
    struct Case {
        const char* text;
        size_t stop;  // where parsing stopped; npos: the end
        // Options are applied so that the last one written acts first on a point. For "scale 2 3
        // rotate 90" the point (1, 0) turns to (0, 1) and is then scaled to (0, 3), which are the
        // first two entries.
        float m[6];
        // NAN stands for a dimension that wasn't given. Lengths come out in big points: 1pt is
        // 800/803, the reduced form of 72/72.27.
        float width, height;
        // Without these options page is -1 and the other two are 0; "cropbox" reads as box 2.
        int page, page_box, clip;
    } cases[] = {
        {"scale 2 3 rotate 90", std::string::npos, {0, 3, -2, 0, 0, 0}, NAN, NAN, -1, 0, 0},
        {"width 10mm", std::string::npos, {1, 0, 0, 1, 0, 0}, 10 * 2276.2192f / 803, NAN, -1, 0, 0},
        {"width 1truein  height   2pt", std::string::npos, {1, 0, 0, 1, 0, 0}, 57815.996f / 803, 2 * 800 / 803.0f, -1,
         0, 0},
        {"page -2", 0, {1, 0, 0, 1, 0, 0}, NAN, NAN, -1, 0, 0},
        {"page 3 pagebox cropbox clip 1", std::string::npos, {1, 0, 0, 1, 0, 0}, NAN, NAN, 3, 2, 1},
        {"pagebox cxxxbox", 0, {1, 0, 0, 1, 0, 0}, NAN, NAN, -1, 0, 0},
        {"matrix 1 2 3 4 5 6", std::string::npos, {1, 2, 3, 4, 5, 6}, NAN, NAN, -1, 0, 0},
        {"matrix 1 2 3", 0, {1, 0, 0, 1, 0, 0}, NAN, NAN, -1, 0, 0},
        {"xscale 2 width 3", 9, {2, 0, 0, 1, 0, 0}, NAN, NAN, -1, 0, 0},
        {"width 1pt height", 10, {1, 0, 0, 1, 0, 0}, 800 / 803.0f, NAN, -1, 0, 0},
    };
    for (const Case& c : cases) {
        special_xform x;
        const char* end = c.text + std::strlen(c.text);
        const char* stop = parse_xform_or_dim(&x, c.text, end);
        // A stop at the end is turned into npos, so the table needn't state the length of each
        // text.
        EXPECT_EQ(stop == end ? std::string::npos : size_t(stop - c.text), c.stop) << c.text;
        for (int i = 0; i < 6; i++) EXPECT_NEAR(x.matrix[i], c.m[i], 1e-6) << c.text << " " << i;
        // NAN isn't equal or near to anything, itself included, so a missing width has to be
        // tested with isnan.
        if (std::isnan(c.width)) EXPECT_TRUE(std::isnan(x.width)) << c.text;
        else EXPECT_NEAR(x.width, c.width, 1e-4) << c.text;
        if (std::isnan(c.height)) EXPECT_TRUE(std::isnan(x.height)) << c.text;
        else EXPECT_NEAR(x.height, c.height, 1e-4) << c.text;
        EXPECT_EQ(x.page, c.page) << c.text;
        EXPECT_EQ(x.page_box, c.page_box) << c.text;
        EXPECT_EQ(x.clip, c.clip) << c.text;
    }
}

// Each text goes through all three scanners, which read as far as they can and give 0 when nothing
// fits. A leading plus isn't accepted, an exponent is ignored, so "1e3" reads as 1, and a
// dimension without a known lower-case unit is 0. "true" before a unit changes nothing here.
TEST(DviSpecials, Scanners) {
    struct Case {
        const char* text;
        float number;
        int32_t integer;
        float dim;
    } cases[] = {
        {"5.", 5, 5, 0},          {".5", 0.5f, 0, 0},     {"-.25pt", -0.25f, 0, -0.25f * 800 / 803},
        {"+1", 0, 0, 0},          {"1e3", 1, 1, 0},       {"12cm", 12, 12, 12 * 22762.191f / 803},
        {"3truemm", 3, 3, 3 * 2276.2192f / 803},           {"2PT", 2, 2, 0},
        {"", 0, 0, 0},            {"-7", -7, -7, 0},
    };
    for (const Case& c : cases) {
        const char* end = c.text + std::strlen(c.text);
        EXPECT_FLOAT_EQ(pfloat(c.text, end), c.number) << c.text;
        EXPECT_EQ(pint(c.text, end), c.integer) << c.text;
        EXPECT_NEAR(pdim(c.text, end), c.dim, 1e-5) << c.text;
    }
}

TEST(DviSpecials, ResourceRegistries) {
    Frame f;
    float fa = 0, sa = 0;
    // The form picture packages write: the graphics states directly in the object.
    f.run("pdf:put @pgfextgs << /GS1 << /ca 0.5 /CA 0.25 >> /GS2 << /Type /ExtGState >> >>");
    // /ca arrives as the fill alpha and /CA as the stroke alpha, in that order.
    EXPECT_EQ(dvi_extgs_lookup(f.c, "GS1", &fa, &sa), 1);
    EXPECT_FLOAT_EQ(fa, 0.5f);
    EXPECT_FLOAT_EQ(sa, 0.25f);
    // A second definition of GS1 replaces the whole entry. It names no /CA, so the stroke alpha
    // becomes -1, meaning not set, and the earlier 0.25 is gone.
    f.run("pdf:put @pgfextgs << /GS1 << /ca 0.75 >> >>");
    EXPECT_EQ(dvi_extgs_lookup(f.c, "GS1", &fa, &sa), 1);
    EXPECT_FLOAT_EQ(fa, 0.75f);
    EXPECT_FLOAT_EQ(sa, -1);
    // GS2 sets neither alpha, so it was never entered and the count stays at the single GS1.
    EXPECT_EQ(dvi_extgs_lookup(f.c, "GS2", &fa, &sa), 0);
    EXPECT_EQ(f.c->extgs_count, 1);
    // A name of 48 characters is too long for the registry and is left out, not cut short: a cut
    // name could match some other state.
    const std::string long_name(48, 'n');
    dvi_extgs_register(f.ctx, f.c, long_name.data(), long_name.size(), 1, 1);
    EXPECT_EQ(f.c->extgs_count, 1);

    // /YStep is written as an array of one number here and must still be read as 6.
    EXPECT_EQ(f.run("pdf:stream @pgfpatternobject12 (0 0 m 1 1 l S) << /PatternType 1 /PaintType 2 /XStep 5 "
                    "/YStep [ 6 ] >>"),
              1);
    // Registering "pgfpatternobject12" also gives it the alias "pgfpat12", made from the digits at
    // its end, and both names find the same record.
    dvi_pattern* p = dvi_pattern_lookup(f.c, "pgfpat12");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, dvi_pattern_lookup(f.c, "pgfpatternobject12"));
    EXPECT_EQ(p->paint_type, 2);
    // One stroked diagonal of length sqrt(2) at width 1 over a 5 x 6 cell.
    EXPECT_NEAR(p->coverage, std::sqrt(2.0) / 30, 1e-6);
    EXPECT_NE(f.err.find("[pattern] registered: @pgfpatternobject12 (PaintType 2, XStep 5, YStep 6) estimated "
                         "coverage 0.047\n"),
              std::string::npos)
        << f.err;
    // A page's resources can give the pattern another name. P7 must lead to the existing record,
    // not to a copy.
    f.run("pdf:put @resources << /Pattern << /P7 @pgfpatternobject12 >> >>");
    EXPECT_EQ(dvi_pattern_lookup(f.c, "P7"), p);
    // The name ends after its 16 letters with no digits, so there is nothing to build an alias
    // from and it stays empty.
    EXPECT_EQ(dvi_pattern_register(f.ctx, f.c, "pgfpatternobject", 16)->alias[0], 0);
}

// The first 300 bytes take a block of 512. The next 300 don't fit in the 212 left at most, so a
// block of 1024 becomes the head. Clearing keeps only that one, which then serves 1000 bytes
// without a new block.
TEST(DviContext, ScratchArenaSettlesOnOneBlock) {
    texfont::Ctx ctx;
    dvi_scratch arena;
    dvi_scratch_init(&arena);
    dvi_scratch_alloc(ctx, &arena, 300);
    EXPECT_EQ(arena.head->size, 512u);
    dvi_scratch_alloc(ctx, &arena, 300);
    EXPECT_EQ(arena.head->size, 1024u);
    dvi_scratch_clear(ctx, &arena);
    EXPECT_EQ(arena.head->next, nullptr);
    void* p = dvi_scratch_alloc(ctx, &arena, 1000);
    EXPECT_EQ(arena.head->size, 1024u) << "served from the kept block";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Clearing keeps a block for reuse; only release gives up the last one and leaves the head
    // null.
    dvi_scratch_release(ctx, &arena);
    EXPECT_EQ(arena.head, nullptr);

    dvi_fonttable* t = dvi_fonttable_new(ctx);
    // Looking up font 5 grows the table to 8 entries and returns one with no font yet. A number as
    // large as 10000 gives null instead of a huge table, so callers must check.
    dvi_font_entry* e = dvi_fonttable_get(ctx, t, 5);
    EXPECT_EQ(t->capacity, 8);
    EXPECT_EQ(e->font, nullptr);
    EXPECT_EQ(dvi_fonttable_get(ctx, t, 10000), nullptr);
    dvi_fonttable_free(ctx, t);
}

}  // namespace
