// Internal quantities: registers, parameters, codes, list and page values, font
// values and the last items, read where a number, dimension or glue is wanted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvtest/support.h"
#include "scan_driver.h"

namespace {

using namespace qx;
using qxtest::ScanTest;
using qxtest::utf8;

// These tests load TeX text into the scanner, read an internal quantity from it and compare the
// result with fixed strings or with the values a xetex run reports. Most go through shown, which
// renders the value and appends the text left unread, so each comparison also checks how far the
// scanner read. Registers, codes, the current list and the font tables are global state, set
// either by assign or by writing the tables directly. A second fixture adds a small font on top,
// for quantities that the null font cannot supply.
class InternalTest : public ScanTest {
protected:
    // The value of the internal quantity in text as \showthe prints it.
    std::string shown(std::u32string_view text) {
        // The first token has to be fetched before the scan, because scan_something_internal
        // starts from the current command rather than reading one itself.
        input(text);
        get_x_token();
        // tok_val is the highest level, so a glue or dimension is not coerced down to a smaller
        // type, and cur_val_level tells what was really read. The false asks for the value without
        // negation.
        scan_something_internal(tok_val, false);
        std::string out;
        switch (cur_val_level) {
        case int_val: out = std::to_string(cur_val); break;
        case dimen_val: out = scaled_text(cur_val); break;
        case glue_val:
            // The text is built before the reference is dropped, since dropping the last reference
            // frees the specification. The scan hands its caller one reference for a glue result.
            out = spec_text(cur_val, "pt");
            delete_glue_ref(cur_val);
            break;
        case mu_val:
            out = spec_text(cur_val, "mu");
            delete_glue_ref(cur_val);
            break;
        // Fonts and token lists land here. Only the level number is printed, as cur_val is then
        // not a plain number or a glue pointer.
        default: out = "level " + std::to_string(cur_val_level); break;
        }
        // The part after the bar is the unread input: "45|x" means the value 45 with x still
        // waiting, and "45|" means that everything was consumed.
        return out + "|" + rest();
    }
};

// Assignments followed by a reading of what they set, run here and in xetex: the
// values must agree (errors included, whose replacement values are what is read).
TEST_F(InternalTest, AssignedAndInitialValuesMatchXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    struct row {
        std::u32string assignments;
        std::u32string query;
    };
    // The order of the rows matters. Assignments to \fontdimen, \hyphenchar and \skewchar are
    // global in TeX and outlive the group around a row, so the initial readings of \nullfont stand
    // before the rows that change them, and both runs must walk the list in the same order.
    const std::vector<row> rows = {
        {U"", U"\\catcode`a"},
        {U"", U"\\catcode`\\%"},
        {U"", U"\\catcode`\\\\"},
        {U"", U"\\lccode`A"},
        {U"", U"\\uccode`z"},
        {U"", U"\\sfcode`A"},
        {U"", U"\\sfcode`a"},
        {U"", U"\\mathcode`a"},
        {U"", U"\\mathcode`1"},
        {U"", U"\\mathcode`("},
        {U"", U"\\delcode`."},
        {U"", U"\\delcode`("},
        {U"", U"\\Umathcodenum`a"},
        {U"", U"\\XeTeXcharclass`a"},
        {U"", U"\\mag"},
        {U"", U"\\tolerance"},
        {U"", U"\\escapechar"},
        {U"", U"\\endlinechar"},
        {U"", U"\\hsize"},
        {U"", U"\\baselineskip"},
        {U"", U"\\thinmuskip"},
        {U"", U"\\eTeXversion"},
        {U"", U"\\XeTeXversion"},
        {U"", U"\\currentgrouplevel"},
        {U"", U"\\currentgrouptype"},
        {U"", U"\\currentiflevel"},
        {U"", U"\\currentiftype"},
        {U"", U"\\currentifbranch"},
        {U"", U"\\lastnodetype"},
        {U"", U"\\lastpenalty"},
        {U"", U"\\lastskip"},
        {U"", U"\\badness"},
        {U"", U"\\parshape"},
        {U"", U"\\pagegoal"},
        {U"", U"\\pagetotal"},
        {U"", U"\\prevgraf"},
        {U"", U"\\deadcycles"},
        {U"", U"\\insertpenalties"},
        {U"", U"\\prevdepth"},
        {U"", U"\\spacefactor"},
        {U"", U"\\hyphenchar\\nullfont"},
        {U"", U"\\skewchar\\nullfont"},
        {U"", U"\\fontdimen6\\nullfont"},
        {U"", U"\\fontdimen8\\nullfont"},
        {U"", U"\\XeTeXfonttype\\nullfont"},
        {U"", U"\\XeTeXfirstfontchar\\nullfont"},
        {U"", U"\\XeTeXlastfontchar\\nullfont"},
        {U"", U"\\fontcharwd\\nullfont`a"},
        {U"", U"\\wd0"},
        {U"", U"\\count300"},
        {U"", U"\\skip300"},
        {U"", U"\\numexpr\\catcode`a*2\\relax"},
        {U"\\countdef\\C=5 \\C=-7 ", U"\\count5"},
        {U"\\countdef\\C=5 \\C=-7 ", U"\\numexpr-\\count5\\relax"},
        {U"\\dimendef\\D=5 \\D=1.5pt ", U"\\dimexpr- - -\\dimen5\\relax"},
        {U"\\skipdef\\S=5 \\S=1pt plus 2fil minus 3fill ", U"\\glueexpr-\\skip5\\relax"},
        {U"\\skipdef\\S=5 \\S=1pt plus 2fil minus 3fill ", U"\\gluestretch\\skip5"},
        {U"\\skipdef\\S=5 \\S=1pt plus 2fil minus 3fill ", U"\\glueshrinkorder\\skip5"},
        {U"\\skipdef\\S=5 \\S=1pt plus 2fil minus 3fill ", U"\\gluestretchorder\\skip5"},
        {U"\\skipdef\\S=5 \\S=1pt plus 2fil minus 3fill ", U"\\glueshrink\\skip5"},
        {U"\\muskipdef\\M=5 \\M=1mu plus 2fill ", U"\\mutoglue\\muskip5"},
        {U"\\skipdef\\S=5 \\S=1pt plus 2fil minus 3fill ", U"\\gluetomu\\skip5"},
        {U"\\countdef\\c=300 ", U"\\c"},
        {U"\\dimendef\\d=301 ", U"\\d"},
        {U"\\skipdef\\s=302 ", U"\\s"},
        {U"\\muskipdef\\m=303 ", U"\\m"},
        {U"\\chardef\\c=\"10FFFF ", U"\\c"},
        {U"\\mathchardef\\m=\"7161 ", U"\\m"},
        {U"\\Umathchardef\\m=\"2 \"12 \"1D400 ", U"\\m"},
        {U"\\Umathcharnumdef\\m=\"1234567 ", U"\\m"},
        {U"\\catcode`\\^=16 ", U"\\catcode`\\^"},
        {U"\\catcode`\\^=-1 ", U"\\catcode`\\^"},
        {U"\\lccode`a=\"110000 ", U"\\lccode`a"},
        {U"\\sfcode`A=\"8000 ", U"\\sfcode`A"},
        {U"\\mathcode`a=\"8000 ", U"\\mathcode`a"},
        {U"\\mathcode`a=\"8000 ", U"\\Umathcodenum`a"},
        {U"\\mathcode`a=\"7161 ", U"\\Umathcodenum`a"},
        {U"\\mathcode`a=\"7161 ", U"\\mathcode`a"},
        {U"\\Umathcode`a=\"2 \"12 \"1D400 ", U"\\mathcode`a"},
        {U"\\Umathcode`a=\"2 \"12 \"1D400 ", U"\\Umathcodenum`a"},
        {U"\\Umathcodenum`a=\"7010061 ", U"\\mathcode`a"},
        {U"\\delcode`a=\"FFFFFF ", U"\\delcode`a"},
        {U"\\delcode`a=-5 ", U"\\delcode`a"},
        {U"\\delcode`a=\"1000000 ", U"\\delcode`a"},
        {U"\\Udelcode`a=\"3 \"1D400 ", U"\\Udelcodenum`a"},
        {U"\\Udelcode`a=\"3 \"1D400 ", U"\\delcode`a"},
        {U"\\Udelcodenum`a=12345 ", U"\\delcode`a"},
        {U"\\XeTeXcharclass`A=7 \\sfcode`A=999 ", U"\\sfcode`A"},
        {U"\\XeTeXcharclass`A=7 \\sfcode`A=999 ", U"\\XeTeXcharclass`A"},
        {U"\\sfcode`A=999 \\XeTeXcharclass`A=4096 ", U"\\sfcode`A"},
        {U"\\XeTeXcharclass`A=4097 ", U"\\XeTeXcharclass`A"},
        {U"\\parshape 3 1pt 2pt 3pt 4pt 5pt 6pt ", U"\\parshape"},
        {U"\\parshape 3 1pt 2pt 3pt 4pt 5pt 6pt ", U"\\parshapeindent 2"},
        {U"\\parshape 3 1pt 2pt 3pt 4pt 5pt 6pt ", U"\\parshapelength 7"},
        {U"\\parshape 3 1pt 2pt 3pt 4pt 5pt 6pt ", U"\\parshapedimen 3"},
        {U"\\parshape 3 1pt 2pt 3pt 4pt 5pt 6pt ", U"\\parshapedimen 4"},
        {U"\\parshape 3 1pt 2pt 3pt 4pt 5pt 6pt ", U"\\parshapedimen 0"},
        {U"\\parshape -2 ", U"\\parshape"},
        {U"\\interlinepenalties 3 101 102 103 ", U"\\interlinepenalties0"},
        {U"\\interlinepenalties 3 101 102 103 ", U"\\interlinepenalties2"},
        {U"\\interlinepenalties 3 101 102 103 ", U"\\interlinepenalties9"},
        {U"\\interlinepenalties 3 101 102 103 ", U"\\interlinepenalties-1"},
        {U"\\clubpenalties 2 7 8 ", U"\\clubpenalties 2"},
        {U"\\widowpenalties 0 ", U"\\widowpenalties 0"},
        {U"\\fontdimen100\\nullfont=1pt ", U"\\fontdimen99\\nullfont"},
        {U"\\fontdimen100\\nullfont=1pt ", U"\\fontdimen100\\nullfont"},
        {U"\\hyphenchar\\nullfont=`- ", U"\\hyphenchar\\nullfont"},
        {U"\\skewchar\\nullfont=300 ", U"\\skewchar\\nullfont"},
        {U"\\globaldefs=1 \\tolerance=3 \\globaldefs=0 ", U"\\tolerance"},
        {U"\\tolerance=77 \\def\\tolerance{7}", U"\\primitive\\tolerance"},
        {U"\\tolerance=77 \\def\\tolerance{7}", U"\\numexpr\\primitive\\tolerance+1\\relax"},
        {U"\\let\\hsize\\undefined", U"\\dimexpr\\primitive\\hsize+1pt\\relax"},
        {U"\\baselineskip=0pt plus 0fil ", U"\\baselineskip"},
        {U"\\thickmuskip=1mu plus 1fil ", U"\\thickmuskip"},
        {U"\\toks0={abc}\\tolerance=\\catcode`\\{ ", U"\\tolerance"},
        {U"\\XeTeXinterchartoks 1 2 = {x}\\tolerance=3 ", U"\\tolerance"},
    };
    // Without a format, braces and # are ordinary characters in TeX. The rows with \def, \toks and
    // \XeTeXinterchartoks need them as group and parameter characters, and the row that stores
    // \catcode`\{ in \tolerance reads the 1 set here.
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n";
    // Every row gets its own \begingroup, matching the semi-simple group opened in the loop below,
    // so that \currentgrouplevel and \currentgrouptype can agree. The \endgroup right after the
    // query also ends a number such as `a without being expanded.
    for (const auto& r : rows) doc += "\\begingroup " + utf8(r.assignments) + "\\showthe" + utf8(r.query) + "\\endgroup\n";
    doc += "\\end\n";
    std::vector<std::string> expected = qxtest::xetex_shown_values(doc);
    // The values are matched to the rows by position. One value too few or too many would shift
    // all later comparisons or index past the end, so the test stops here.
    ASSERT_EQ(expected.size(), rows.size());

    for (size_t k = 0; k < rows.size(); ++k) {
        // Assignments made by a row are local to this level and are undone by unsave, so for
        // example a \catcode set in one row does not reach the next.
        new_save_level(semi_simple_group);
        assign(rows[k].assignments);
        // The bare bar added to the expected value demands that nothing is left unread, which
        // includes the \relax that closes a \numexpr or \dimexpr.
        EXPECT_EQ(shown(rows[k].query), expected[k] + "|") << utf8(rows[k].assignments) << utf8(rows[k].query);
        unsave();
    }
}

// The errors of the internal quantities, with what they stand for.
TEST_F(InternalTest, ErrorsOfInternalQuantities) {
    // An empty message means that the row must raise no error at all. The value is what the scan
    // yields after the error, in the form given by shown.
    struct row {
        std::u32string text;
        std::string message;
        std::string value;
    };
    // After a missing font identifier the null font is used: \hyphenchar x gives its 45, the code
    // of the hyphen, and x goes back to the input. The last row shows that reading \XeTeXcharclass
    // stops before =1 and assigns nothing.
    const std::vector<row> rows = {
        {U"\\spacefactor", "! Improper \\spacefactor.", "0|"},
        {U"\\Umathcode`a", "! Can't use \\Umathcode as a number (try \\Umathcodenum).", "0|"},
        {U"\\Udelcode`a", "! Can't use \\Udelcode as a number (try \\Udelcodenum).", "0|"},
        {U"\\fontdimen0\\nullfont", "! Font \\nullfont has only 7 fontdimen parameters.", "0.0pt|"},
        {U"\\hyphenchar x", "! Missing font identifier.", "45|x"},
        {U"\\XeTeXcharglyph 65", "! Cannot use \\XeTeXcharglyph with nullfont; not a native platform font.", "0|65"},
        {U"\\XeTeXOTscripttag\\nullfont 0", "! Cannot use \\XeTeXOTscripttag with nullfont; not an OpenType Layout font.",
         "-1|0"},
        {U"\\XeTeXfeaturecode\\nullfont 0",
         "! Cannot use \\XeTeXfeaturecode with nullfont; not an AAT or Graphite font.", "-1|0"},
        {U"\\XeTeXfindvariationbyname\\nullfont x", "! Cannot use \\XeTeXfindvariationbyname with nullfont; not an AAT font.",
         "-1|x"},
        {U"\\relax", "! You can't use `\\relax' after \\the.", "0|"},
        {U"\\ignorespaces x", "! You can't use `\\ignorespaces' after \\the.", "0|x"},
        {U"\\XeTeXcharclass`A=1", "", "0|=1"},
    };
    for (const row& r : rows) {
        // The terminal text accumulates, so it is emptied for each row. Otherwise the count of
        // exactly one message below would include errors of earlier rows.
        clear_output();
        EXPECT_EQ(shown(r.text), r.value) << utf8(r.text);
        if (r.message.empty()) {
            EXPECT_EQ(occurrences("! "), 0) << utf8(r.text) << terminal();
        } else {
            EXPECT_EQ(occurrences(r.message), 1) << utf8(r.text) << "\n" << terminal();
        }
    }
    // The extended math code, reported with the stored code in parentheses.
    math_code('a') = 0x1E00161;
    clear_output();
    // The number in the message is the stored code in decimal: 0x1E00161 is 31457280 + 353 =
    // 31457633. The reading itself falls back to 0.
    EXPECT_EQ(shown(U"\\mathcode`a"), "0|");
    EXPECT_EQ(occurrences("! Extended mathchar used as mathchar (31457633)."), 1) << terminal();
    del_code('a') = 0x40000001;
    clear_output();
    EXPECT_EQ(shown(U"\\delcode`a"), "0|");
    EXPECT_EQ(occurrences("! Extended delcode used as delcode."), 1) << terminal();
    // A number wanted where a token list or font stands.
    clear_output();
    // scan_int accepts nothing above the integer level, so \toks is rejected and put back. The
    // rest is therefore the whole text again, with the space that TeX prints after a control word.
    input(U"\\toks0");
    scan_int();
    EXPECT_EQ(cur_val, 0);
    EXPECT_EQ(occurrences("! Missing number, treated as zero."), 1) << terminal();
    EXPECT_EQ(rest(), "\\toks 0");
}

// The last node of the current list: penalties, kerns, glue and node types, also
// behind an end-of-direction math node; an empty vertical list reports what went
// to the page.
TEST_F(InternalTest, LastItemsOfTheCurrentList) {
    push_nest();
    cur_list.mode = hmode;
    cur_list.head = get_avail();
    cur_list.tail = cur_list.head;
    // Head and tail are the same node here, which is how an empty list looks, and \lastnodetype
    // answers -1 for it.
    EXPECT_EQ(shown(U"\\lastnodetype"), "-1|");
    // Links p behind the tail and then moves the tail, because the \last... readings look at the
    // tail and not at the head. No capture is needed, as cur_list is global.
    auto append = [](int32_t p) {
        link(cur_list.tail) = p;
        cur_list.tail = p;
    };
    append(make_penalty(77));
    EXPECT_EQ(shown(U"\\lastpenalty"), "77|");
    // A last node of another kind gives the zero of the quantity asked for, so this is a
    // dimension, 0.0pt, whereas \lastpenalty after a kern gives the integer 0.
    EXPECT_EQ(shown(U"\\lastkern"), "0.0pt|");
    // e-TeX numbers node types for \lastnodetype from 0 for a character, with 11 for glue, 12 for
    // a kern and 13 for a penalty.
    EXPECT_EQ(shown(U"\\lastnodetype"), "13|");
    append(make_kern(pt(2)));
    EXPECT_EQ(shown(U"\\lastkern"), "2.0pt|");
    EXPECT_EQ(shown(U"\\lastpenalty"), "0|");
    append(make_glue(pt(1), pt(2), fil));
    EXPECT_EQ(shown(U"\\lastskip"), "1.0pt plus 2.0fil|");
    EXPECT_EQ(shown(U"\\lastnodetype"), "11|");
    // A glue node of mu glue gives mu glue.
    subtype(cur_list.tail) = mu_glue;
    EXPECT_EQ(shown(U"\\lastskip"), "1.0mu plus 2.0fil|");
    // This node is now the tail, yet the reading must equal the one before it: the scan has to
    // step back over the node to reach the glue.
    append(new_math(0, end_M_code));
    EXPECT_EQ(shown(U"\\lastskip"), "1.0mu plus 2.0fil|");
    append(make_char(0, 'x'));
    EXPECT_EQ(shown(U"\\lastnodetype"), "0|");
    flush_node_list(link(cur_list.head));
    free_node(cur_list.head, 1);
    pop_nest();

    // In vertical mode with an empty list, the values of what went to the page.
    last_penalty = 5;
    last_kern = pt(3);
    last_node_type = 12;
    EXPECT_EQ(shown(U"\\lastpenalty"), "5|");
    EXPECT_EQ(shown(U"\\lastkern"), "3.0pt|");
    EXPECT_EQ(shown(U"\\lastnodetype"), "12|");
    last_glue = new_spec(zero_glue);
    width(last_glue) = pt(4);
    EXPECT_EQ(shown(U"\\lastskip"), "4.0pt|");
    delete_glue_ref(last_glue);
    // max_halfword means that no glue was recorded, which reads as zero glue. It also replaces the
    // pointer whose reference was just given up, so the next reading does not touch a freed
    // specification.
    last_glue = max_halfword;
    EXPECT_EQ(shown(U"\\lastskip"), "0.0pt|");
}

// A negated glue register is a copy: the register keeps its value and its
// reference count.
TEST_F(InternalTest, NegatedGlueIsACopy) {
    int32_t g = new_spec(zero_glue);
    width(g) = pt(1);
    stretch(g) = pt(2);
    // The register takes over the only reference from new_spec, so no count is added.
    skip(3) = g;
    input(U"-\\skip3");
    scan_normal_glue();
    EXPECT_NE(cur_val, g);
    EXPECT_EQ(spec_text(cur_val), "-1.0pt plus -2.0pt");
    // A count of null_pointer stands for exactly one reference, here the register's own.
    EXPECT_EQ(glue_ref_count(g), null_pointer);
    delete_glue_ref(cur_val);
    input(U"\\skip3");
    scan_normal_glue();
    EXPECT_EQ(cur_val, g);
    // A plain reading shares the node instead of copying it, so the count rises by one until the
    // reference is deleted.
    EXPECT_EQ(glue_ref_count(g), null_pointer + 1);
    delete_glue_ref(cur_val);
    EXPECT_EQ(rest(), "");
}

// A TFM font built by hand: one character A (width 5pt, height 6pt, depth 1pt,
// italic correction 0.5pt), seven parameters with x-height 4pt and quad 10pt; the
// control sequence \f selects it.
class TfmFontTest : public InternalTest {
protected:
    // Lays out 16 words from base: character data at 0, then two-word tables for width at 1,
    // height at 3, depth at 5 and italic correction at 7, then parameters 1 to 7 at 9 to 15. Entry
    // 0 of each table stays zero and entry 1 holds the value for A.
    void SetUp() override {
        InternalTest::SetUp();
        const int32_t f = 1;
        const int32_t base = fmem_ptr;
        for (int32_t k = base; k < base + 16; ++k) font_info[k].b32 = {0, 0};
        // Character data is found at char_base plus the code, so subtracting 'A' makes A land
        // exactly on base.
        char_base[f] = base - 'A';
        font_info[base].b16.s3 = 1;           // width index
        // Two four-bit indices share this byte: 17 splits into height index 1 and depth index 1.
        font_info[base].b16.s2 = 1 * 16 + 1;  // height and depth indices
        // The two low bits hold the tag, so 4 means italic index 1 with tag 0.
        font_info[base].b16.s1 = 1 * 4;       // italic index, no tag
        width_base[f] = base + 1;
        font_info[base + 2].b32.s1 = pt(5);
        height_base[f] = base + 3;
        font_info[base + 4].b32.s1 = pt(6);
        depth_base[f] = base + 5;
        font_info[base + 6].b32.s1 = pt(1);
        italic_base[f] = base + 7;
        font_info[base + 8].b32.s1 = pt(0.5);
        param_base[f] = base + 8;  // parameter k at base + 8 + k
        font_info[base + 8 + x_height_code].b32.s1 = pt(4);
        font_info[base + 8 + quad_code].b32.s1 = pt(10);
        font_params[f] = 7;
        // Free font memory now starts right behind parameter 7. Growing the parameters appends
        // words here, so they must be the last thing stored for the font.
        fmem_ptr = base + 16;
        font_bc[f] = 'A';
        font_ec[f] = 'A';
        font_area[f] = 0;
        font_mapping[f] = nullptr;
        font_glue[f] = null_pointer;
        // Being equal to font_ptr makes this the newest font, which is what allows its parameter
        // list to grow.
        font_ptr = f;
        const int32_t p = cs(U"f");
        eq_type(p) = set_font;
        equiv(p) = f;
    }
};

TEST_F(TfmFontTest, CharacterMetricsAndFontUnits) {
    EXPECT_EQ(shown(U"\\fontcharwd\\f`A"), "5.0pt|");
    EXPECT_EQ(shown(U"\\fontcharht\\f`A"), "6.0pt|");
    EXPECT_EQ(shown(U"\\fontchardp\\f`A"), "1.0pt|");
    EXPECT_EQ(shown(U"\\fontcharic\\f`A"), "0.5pt|");
    // B lies outside the range from font_bc to font_ec. The result is a zero dimension, and no
    // error is raised, as the check further down confirms.
    EXPECT_EQ(shown(U"\\fontcharwd\\f`B"), "0.0pt|");
    EXPECT_EQ(shown(U"\\XeTeXfirstfontchar\\f"), "65|");
    EXPECT_EQ(shown(U"\\XeTeXlastfontchar\\f"), "65|");
    EXPECT_EQ(shown(U"\\XeTeXfonttype\\f"), "0|");
    EXPECT_EQ(shown(U"\\fontdimen6\\f"), "10.0pt|");

    // em and ex are the current font's quad and x-height.
    assign(U"\\f");
    EXPECT_EQ(cur_font(), 1);
    // With a quad of 10pt and an x-height of 4pt, 1.5em is 15pt and 2ex is 8pt. The last two rows
    // show that capitals and a space before the unit are accepted.
    for (auto [text, value] : std::vector<std::pair<std::u32string, scaled>>{
             {U"1em", pt(10)}, {U"1.5em", pt(15)}, {U"2ex", pt(8)}, {U"-.25EM", -pt(2.5)}, {U"3 ex x", pt(12)}}) {
        input(text);
        scan_dimen(false, false, false);
        EXPECT_EQ(cur_val, value) << utf8(text);
        // Takes up what the dimension left over, such as the x after 3 ex, before the next text is
        // loaded.
        rest();
    }
    EXPECT_EQ(occurrences("! "), 0) << terminal();

    // The newest font grows; the null font, now older, does not.
    assign(U"\\fontdimen9\\f=2pt \\fontdimen8\\nullfont=1pt");
    // Setting parameter 9 extends the list from 7 to 9, and the skipped parameter 8 comes into
    // being as zero.
    EXPECT_EQ(font_params[1], 9);
    EXPECT_EQ(shown(U"\\fontdimen8\\f"), "0.0pt|");
    EXPECT_EQ(shown(U"\\fontdimen9\\f"), "2.0pt|");
    EXPECT_EQ(occurrences("! Font \\nullfont has only 7 fontdimen parameters."), 1) << terminal();
}

// Font parameters grow only for the most recently loaded font; reading one that
// does not exist gives 0 after the error.
TEST_F(InternalTest, FontDimensionsGrowOnlyForTheLatestFont) {
    // No newer font is loaded at this point, so the null font may grow from 7 to 12 parameters.
    // The new ones below 12 are filled with zero.
    assign(U"\\fontdimen12\\nullfont=5pt");
    EXPECT_EQ(font_params[0], 12);
    EXPECT_EQ(shown(U"\\fontdimen11\\nullfont"), "0.0pt|");
    EXPECT_EQ(shown(U"\\fontdimen12\\nullfont"), "5.0pt|");
    EXPECT_EQ(occurrences("! "), 0) << terminal();
    // Once a newer font exists, the null font cannot grow any more.
    ++font_ptr;
    // A refused assignment must not take font memory either, so the free position is compared as
    // well as the parameter count.
    const int32_t fmem_before = fmem_ptr;
    assign(U"\\fontdimen13\\nullfont=1pt");
    EXPECT_EQ(occurrences("! Font \\nullfont has only 12 fontdimen parameters."), 1) << terminal();
    EXPECT_EQ(font_params[0], 12);
    EXPECT_EQ(fmem_ptr, fmem_before);
    // Undoes the increment above, which only pretended that a newer font existed and set up no
    // tables for it.
    --font_ptr;
}

}  // namespace
