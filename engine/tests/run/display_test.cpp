// Box and node display: the one-line forms of the nodes, nesting, the limits, the
// short form, \showlists, and a comparison with the reference engine's \showbox.
#include <gtest/gtest.h>

#include <string>

#include "bare_engine.h"
#include "qvtest/support.h"

namespace {

using namespace qx;

// Checks printed forms of nodes against exact text. The static helpers build nodes and boxes
// straight in the engine's memory; a test hands the resulting list to show_box or short_display,
// or calls one of the smaller print functions, and compares what terminal() has captured. The
// captured text accumulates, so a test that prints more than once calls clear_output() in between.
// How deep and how wide a box is shown comes from two integer parameters, which the tests set
// before they call show_box.
class DisplayTest : public qxtest::BareEngineTest {
protected:
    // Stores the dimensions as given instead of packing the contents, so the caller has to work
    // out sizes that agree with the list. The glue setting stays as new_null_box left it until
    // set_glue is called.
    static int32_t box(uint16_t t, scaled w, scaled h, scaled d, std::initializer_list<int32_t> contents) {
        int32_t b = new_null_box();
        type(b) = t;
        width(b) = w;
        height(b) = h;
        depth(b) = d;
        list_ptr(b) = chain(contents);
        return b;
    }
    // Links the nodes in the order given and returns the first, or null_pointer for an empty list.
    // The last node keeps the link it already had, and the links of the others are overwritten, so
    // a node can be in one chain at a time.
    static int32_t chain(std::initializer_list<int32_t> nodes) {
        int32_t head = null_pointer, tail = null_pointer;
        for (int32_t p : nodes) {
            if (head == null_pointer) head = p;
            else link(tail) = p;
            tail = p;
        }
        return head;
    }
    static int32_t rule(scaled w, scaled h, scaled d) {
        int32_t r = new_rule();
        width(r) = w;
        height(r) = h;
        depth(r) = d;
        return r;
    }
    static int32_t glue(scaled w, scaled st = 0, uint16_t sto = normal, scaled sh = 0, uint16_t sho = normal) {
        int32_t spec = new_spec(zero_glue);
        width(spec) = w;
        stretch(spec) = st;
        stretch_order(spec) = sto;
        shrink(spec) = sh;
        shrink_order(spec) = sho;
        int32_t g = new_glue(spec);
        // new_glue counts itself as a further reference to the spec. The glue node is the sole
        // owner here, and TeX writes a single reference as null, so the count is put back.
        glue_ref_count(spec) = null_pointer;
        return g;
    }
    static int32_t kern(scaled w, uint16_t st = explicit_kern) {
        int32_t k = new_kern(w);
        // new_kern makes a normal kern, which is displayed without a space after \kern. The
        // explicit subtype gives the form with a space, as \kern in a document does.
        subtype(k) = st;
        return k;
    }
    static void set_glue(int32_t b, double g, uint16_t sign, uint16_t order) {
        glue_set(b) = g;
        glue_sign(b) = sign;
        glue_order(b) = order;
    }
    // The box the reference document below builds.
    static int32_t reference_box() {
        // Leaders are a glue node with a changed subtype and a pointer to the repeated rule. The
        // rule's width is left running (null_flag), as \hrule leaves it.
        int32_t leaders = glue(pt(5));
        subtype(leaders) = a_leaders;
        leader_ptr(leaders) = rule(null_flag, default_rule, 0);
        int32_t inner = box(vlist_node, 0, pt(5), 0, {glue(0, unity, fil, unity, fil)});
        set_glue(inner, 5.0, stretching, fil);
        shift_amount(inner) = pt(2);
        // The height 1205862 is that of the vertical box at the end, in scaled points: rule 26214
        // (0.4pt), glue 786432 (12pt), kern 65536 (1pt) and inner box 327680 (5pt). It is the
        // tallest item, so the outer box has it too. The depth of 1pt comes from the second rule.
        int32_t b = box(hlist_node, pt(100), 1205862, pt(1),
                        {rule(pt(1), null_flag, null_flag), glue(pt(2), unity, fil, pt(3), normal), kern(pt(3)),
                         new_penalty(50), new_null_box(), new_disc(), rule(default_rule, pt(3), pt(1)),
                         glue(0, unity, fil), leaders,
                         box(vlist_node, pt(2), 1205862, 0,
                             {rule(pt(2), default_rule, 0), glue(pt(12), unity), kern(pt(1)), inner})});
        // The natural width is 1 + 2 + 3 + 0.4 + 5 + 2 = 13.4pt, which leaves 86.6pt of the 100pt
        // to fill. Two glues stretch by 1fil each, so the ratio is 86.6 / 2 = 43.3.
        set_glue(b, 43.3, stretching, fil);
        return b;
    }
};

TEST_F(DisplayTest, BoxLinesMatchTheReferenceEngine) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    qvtest::TempDir dir;
    // INITEX starts without group characters, so the braces get their category codes before
    // anything else uses them.
    qvtest::write_file(dir.path() / "sb.tex",
                       "\\catcode`\\{=1 \\catcode`\\}=2 \\showboxdepth=100 \\showboxbreadth=100\n"
                       "\\setbox1\\hbox to 100pt{\\vrule width 1pt\\hskip 2pt plus 1fil minus 3pt\\kern 3pt"
                       "\\penalty 50 \\hbox{}\\discretionary{}{}{}\\vrule height 3pt depth 1pt\\hfil"
                       "\\leaders\\hrule\\hskip 5pt\\baselineskip=12pt plus 1pt\\vbox{\\hrule width 2pt"
                       "\\vskip\\baselineskip\\kern1pt\\moveright 2pt\\vbox to 5pt{\\vss}}}\n"
                       "\\showbox1\n"
                       "\\setbox2\\hbox to 10pt{\\hskip 0pt minus 1pt\\hbox to 30pt{}}\n"
                       "\\showbox2\n"
                       "\\showboxbreadth=2 \\showboxdepth=1 \\showbox1\n"
                       "\\end\n");
    qvtest::run({"xetex", "-ini", "-etex", "-interaction=batchmode", "sb.tex"}, {.cwd = dir.path()});
    std::string log = qvtest::read_file(dir.path() / "sb.log");
    // Cuts out one \showbox display, searching from `from`. The start is the newline after "=",
    // because show_box also begins with a newline; the end is the first newline of the blank line
    // that follows. Returning that end lets the next call find the next box.
    auto shown = [&](size_t from, std::string* out) {
        size_t start = log.find("=\n", log.find("> \\box", from)) + 1;
        size_t end = log.find("\n\n", start);
        *out = log.substr(start, end - start + 1);
        return end;
    };
    std::string box1, box2, box1_cut;
    size_t at = shown(0, &box1);
    at = shown(at, &box2);
    shown(at, &box1_cut);

    int_par(show_box_depth_code) = 100;
    int_par(show_box_breadth_code) = 100;
    int32_t b1 = reference_box();
    show_box(b1);
    EXPECT_EQ(terminal(), box1);

    clear_output();
    // The content is 30pt wide in a 10pt box, but the glue can shrink by 1pt only. TeX does not
    // shrink finite glue beyond its limit, so the ratio is 1.0 and not 20.
    int32_t b2 = box(hlist_node, pt(10), 0, 0, {glue(0, 0, normal, unity, normal), box(hlist_node, pt(30), 0, 0, {})});
    set_glue(b2, 1.0, shrinking, normal);
    show_box(b2);
    EXPECT_EQ(terminal(), box2);

    clear_output();
    // The same limits as before the third \showbox in the TeX source; b1 is reused unchanged.
    int_par(show_box_depth_code) = 1;
    int_par(show_box_breadth_code) = 2;
    show_box(b1);
    EXPECT_EQ(terminal(), box1_cut);
}

TEST_F(DisplayTest, NodeLines) {
    int32_t baseline = new_param_glue(baseline_skip_code);
    int32_t disc = new_disc();
    pre_break(disc) = chr('a');
    post_break(disc) = chr('b');
    // The replaced character is not held by the discretionary: it is the 'z' that follows in the
    // main list, so it is printed there as an ordinary line.
    replace_count(disc) = 1;
    int32_t lig = new_ligature(0, 'F', chain({chr('f'), chr('i')}));
    // The subtype holds two boundary flags: 2 puts a bar before the characters and 1 a bar after
    // them, so 3 gives |fi|.
    subtype(lig) = 3;
    int32_t mark = get_node(small_node_size);
    type(mark) = mark_node;
    mark_class(mark) = 2;
    // The first cell of a token list is its reference count, so the tokens begin at link(toks).
    // The display shows x! and nothing for that first cell.
    int32_t toks = get_avail();
    link(toks) = chain({get_avail(), get_avail()});
    info(link(toks)) = letter_token + 'x';
    info(link(link(toks))) = other_token + '!';
    mark_ptr(mark) = toks;
    int32_t language = get_node(small_node_size);
    type(language) = whatsit_node;
    subtype(language) = language_node;
    what_lang(language) = 3;
    what_lhm(language) = 2;
    what_rhm(language) = 3;
    int32_t dir = new_math(0, R_code + 2);  // a right-to-left segment begins
    int32_t space = kern(pt(0.5), space_adjustment);
    int32_t mu = kern(pt(1.5), mu_kern);
    int32_t margin = get_node(margin_kern_node_size);
    type(margin) = margin_kern_node;
    subtype(margin) = margin_kern_right;
    width(margin) = pt(1);
    int32_t unset = box(unset_node, pt(5), 0, 0, {});
    // The stored count is one less than the number of columns shown, so 2 prints as "(3 columns)".
    span_count(unset) = 2;
    glue_stretch(unset) = pt(3);
    glue_order(unset) = fill;
    int32_t big = box(hlist_node, 0, 0, 0, {});
    // Ratios beyond 20000 are cut in the display. This one prints as >20000.0; the negative one
    // below prints as < -20000.0, after the "- " that marks shrinking.
    set_glue(big, 30000.0, stretching, normal);
    int32_t neg = box(hlist_node, 0, 0, 0, {});
    set_glue(neg, -30000.0, shrinking, filll);
    // A horizontal box with subtype 2 gets ", display" at the end of its line.
    subtype(neg) = 2;
    int32_t nested = box(vlist_node, 0, 0, 0, {new_penalty(1)});

    int_par(show_box_depth_code) = 10;
    int_par(show_box_breadth_code) = 100;
    show_box(chain({baseline, disc, chr('z'), chr('y'), lig, mark, language, dir, new_math(pt(1), before), space, mu,
                    margin, unset, big, neg, nested}));
    EXPECT_EQ(terminal(),
              "\n\\glue(\\baselineskip) 0.0"
              "\n\\discretionary replacing 1"
              "\n.\\nullfont a"
              "\n|\\nullfont b"
              "\n\\nullfont z"
              "\n\\nullfont y"
              "\n\\nullfont F (ligature |fi|)"
              "\n\\marks2{x!}"
              "\n\\setlanguage3 (hyphenmin 2,3)"
              "\n\\beginR"
              "\n\\mathon, surrounded 1.0"
              "\n\\kern 0.5 (space adjustment)"
              "\n\\mkern1.5mu"
              "\n\\kern1.0 (right margin)"
              "\n\\unsetbox(0.0+0.0)x5.0 (3 columns), stretch 3.0fill"
              "\n\\hbox(0.0+0.0)x0.0, glue set >20000.0"
              "\n\\hbox(0.0+0.0)x0.0, glue set - < -20000.0filll, display"
              "\n\\vbox(0.0+0.0)x0.0"
              "\n.\\penalty 1"
              "\n");

    // Depth 0: nested lists are cut to " []"; breadth 0 counts as 5.
    clear_output();
    int_par(show_box_depth_code) = 0;
    int_par(show_box_breadth_code) = 0;
    // Six nodes against a limit of five: the box and penalties 1 to 4 are printed, then "etc."
    // stands for penalty 5. Chaining `nested` again is fine, since only its link changes.
    show_box(chain({nested, new_penalty(1), new_penalty(2), new_penalty(3), new_penalty(4), new_penalty(5)}));
    EXPECT_EQ(terminal(), "\n\\vbox(0.0+0.0)x0.0 []\n\\penalty 1\n\\penalty 2\n\\penalty 3\n\\penalty 4\netc.\n");

    // The short form names the font once, shows boxes as [] and rules as |.
    clear_output();
    // No font has the number -1, so the first character counts as a font change and \nullfont is
    // printed. The later characters have the same font and add no name.
    font_in_short_display = -1;
    short_display(chain({chr('a'), chr('b'), new_null_box(), rule(1, 1, 1), glue(pt(1)), new_math(0, before), chr('c')}));
    EXPECT_EQ(terminal(), "\\nullfont ab[]| $c");
}

TEST_F(DisplayTest, PieceFormats) {
    struct Case {
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*show)();
        const char* out;
    };
    // Besides valid values, the table has ones out of range, which must print a fallback text:
    // order 7 gives "foul" and spec -5 gives "*". Styles come in pairs, normal and cramped, so 5 /
    // 2 = 2 is \scriptstyle, while 9 / 2 = 4 has no name.
    const Case cases[] = {
        {[] { print_glue(pt(1), fil, "pt"); }, "1.0fil"},
        {[] { print_glue(pt(1), filll, nullptr); }, "1.0filll"},
        {[] { print_glue(pt(1), 7, nullptr); }, "1.0foul"},
        {[] { print_glue(pt(2), normal, "mu"); }, "2.0mu"},
        {[] { print_spec(ss_glue, "pt"); }, "0.0pt plus 1.0fil minus 1.0fil"},
        {[] { print_spec(-5, nullptr); }, "*"},
        {[] { print_rule_dimen(null_flag); }, "*"},
        {[] { print_style(5); }, "\\scriptstyle"},
        {[] { print_style(9); }, "Unknown style!"},
        {[] { print_param(tracing_online_code); }, "\\tracingonline"},
        {[] { print_param(xetex_linebreak_locale_code); }, "[unknown int32_t parameter!]"},
        {[] { print_param(pdfoutput_code); }, "\\pdfoutput"},
        {[] { print_param(83); }, "[unknown int32_t parameter!]"},
        {[] { print_length_param(pdf_page_height_code); }, "\\pdfpageheight"},
        {[] { print_length_param(23); }, "[unknown dimen parameter!]"},
        {[] { print_skip_param(xetex_linebreak_skip_code); }, "\\XeTeXlinebreakskip"},
        {[] { print_skip_param(19); }, "[unknown glue parameter!]"},
    };
    for (const Case& c : cases) {
        clear_output();
        c.show();
        EXPECT_EQ(terminal(), c.out);
    }
}

TEST_F(DisplayTest, ShowListsAtTheStart) {
    // Nothing has been typeset, so there is one level, outer vertical mode, and no page material
    // to list. prevdepth still has its "ignore" value and is shown as a word.
    show_activities();
    EXPECT_EQ(terminal(), "\n### vertical mode entered at line 0\nprevdepth ignored");
}

TEST_F(DisplayTest, DiagnosticsGoToTheLogOnlyUnlessTracingOnline) {
    log_file = ttstub_output_open("t.log", 0, output_role::log);
    selector = term_and_log;
    begin_diagnostic();
    EXPECT_EQ(selector, log_only);
    EXPECT_EQ(history, warning_issued);
    print_cstr("traced");
    // The argument true asks for a blank line: one newline ends "traced" and the second makes the
    // empty line. The saved selector comes back here, so the two calls have to be paired.
    end_diagnostic(true);
    EXPECT_EQ(selector, term_and_log);
    EXPECT_EQ(terminal(), "");
    EXPECT_EQ(file("t.log"), "traced\n\n");
    ttstub_output_close(log_file);
    log_file = nullptr;
}

}  // namespace
