// Alignments, for what the reference suite cannot compare with xetex: the memory an
// alignment gives back, and the fatal stop of interwoven preambles (our fatal stops
// print no context, where xetex's do).
#include <gtest/gtest.h>

#include <string>

#include "bare_engine.h"
#include "engine_fixture.h"
#include "qvtest/support.h"
#include "xetex.h"

namespace {

using namespace qx;

class AlignTest : public qxtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        cat_code('{') = left_brace_cat;
        cat_code('}') = right_brace_cat;
        cat_code('#') = mac_param_cat;
        cat_code('&') = tab_mark_cat;
    }

    // Words of dynamic memory in use: the variable-size region less its free blocks,
    // and the one-word region less the free list.
    static int32_t words_in_use() {
        return (lo_mem_max + 1 - mem_bot - qxtest::free_var_words()) +
               (mem_end + 1 - hi_mem_min - qxtest::avail_length());
    }

    // Runs text through main control up to its \end.
    static void run(std::u32string_view text) {
        feed(text);
        main_control();
        drop_finished_levels();
    }
};

// Every alignment gives back its preamble, templates, span nodes, stack node and the
// heads of its migrated material: a second run of the same alignments, whose boxes
// are dropped at the end, leaves the memory in use as the first left it.
TEST_F(AlignTest, AlignmentsGiveBackTheirMemory) {
    const std::u32string doc =
        U"\\batchmode \\font\\rm=cmr10 \\rm "
        U"\\setbox1\\vbox{\\halign to 100pt{#\\tabskip 0pt plus 1fil&&[#]&(#)\\cr a&b&c&d&e\\cr"
        U"  xxxxxxxxxxxx\\span y\\span z&w\\cr \\omit\\span\\omit q\\cr\\noalign{\\kern 1pt}"
        U"  m\\vadjust{\\kern 2pt}\\vadjust pre{\\kern 3pt}&n\\mark{k}\\cr\\crcr"
        U"  \\vbox{\\halign{#&#\\cr 1&2&3\\cr}}&\\cr}}"
        U"\\setbox1\\hbox{\\valign{#&\\hbox{#}\\cr \\hbox{a}&b\\cr\\noalign{\\vrule}\\hbox{c}\\span\\hbox{d}\\cr}}"
        U"\\setbox1\\vbox{\\halign{a#b#c\\cr 1\\cr}}"
        U"\\setbox1\\hbox{}\\end ";
    run(doc);
    const int32_t before = words_in_use();
    run(doc);
    EXPECT_EQ(words_in_use(), before);
    EXPECT_EQ(align_ptr, null_pointer);
}

// The preamble of an inner alignment that reaches past the template it began in is a
// fatal stop, named in the log.
TEST(AlignFatal, InterwovenPreamblesStopTheRun) {
    qvtest::TempDir dir("qx-align");
    dir.write("doc.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\&=4 \\scrollmode\n"
              "\\let\\bgroup={ \\setbox1\\vbox{\\halign{\\valign\\bgroup#\\cr x\\cr}}\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto res = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_EQ(res.err.find("not implemented:"), std::string::npos) << res.err;
    const std::string log = qvtest::read_file(dir / "doc.log");
    EXPECT_NE(log.find("! Emergency stop\n(interwoven alignment preambles are not allowed)"), std::string::npos)
        << log;
}

// A display ended by a single $ is one error whether the display held a formula or an
// alignment: the same host diagnostic from both, ending with its message, so that what
// the terminal shows after it (here the page shipped next) stays out of it.
TEST(DisplayEnd, AFormulaAndAnAlignmentReportTheSameDiagnostic) {
    qvtest::TempDir dir("qx-display-end");
    dir.write("doc.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\$=3 \\scrollmode\n"
              "\\font\\sy=cmsy10 \\textfont2=\\sy \\scriptfont2=\\sy \\scriptscriptfont2=\\sy\n"
              "\\font\\ex=cmex10 \\textfont3=\\ex \\scriptfont3=\\ex \\scriptscriptfont3=\\ex \\hsize=100pt\n"
              "\\setbox1\\vbox{\\noindent$$\\halign{#\\cr}$\\par}\\shipout\\hbox{}\n"
              "\\setbox1\\vbox{\\noindent$$ $\\par}\\shipout\\hbox{}\n"
              "\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    auto res = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    EXPECT_EQ(res.err.find("not implemented:"), std::string::npos) << res.err;
    for (const char* line : {"Error: doc.tex:4: Display math should end with $$\n",
                             "Error: doc.tex:5: Display math should end with $$\n"}) {
        EXPECT_NE(res.err.find(line), std::string::npos) << line << "\n" << res.err;
    }
    EXPECT_EQ(res.err.find("[0]"), std::string::npos) << res.err;
}

}  // namespace
