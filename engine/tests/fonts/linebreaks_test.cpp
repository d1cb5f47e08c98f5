// Locale line breaks: a run of native text cut into words at a locale's break
// opportunities, with \XeTeXlinebreakpenalty and \XeTeXlinebreakskip between
// them, compared with the lists xetex builds in a paragraph.
#include <sstream>
#include <string>
#include <vector>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex-fontload.h"
#include "xetex-layout.h"
#include "xetex-nativeload.h"
#include "xetex-texmfmp.h"
#include "xetex_reference.h"

namespace qxtest {
namespace {

using namespace qx;

struct BreakCase {
    std::string font;     // \font name
    std::string locale;   // \XeTeXlinebreaklocale
    int penalty;          // \XeTeXlinebreakpenalty
    std::string skip;     // \XeTeXlinebreakskip, "" for zero glue
    std::u16string text;  // one run of text (no spaces)
};

const std::vector<BreakCase> kCases = {
    {"[lmroman10-regular.otf]", "en", 7, "", u"abcdef-ghi/jkl"},
    {"[lmroman10-regular.otf]", "en", 0, "", u"state-of-the-art"},
    {"[lmroman10-regular.otf]", "en", 0, "0pt plus 1pt", u"state-of-the-art"},
    {"[lmroman10-regular.otf]", "de", 50, "1pt", u"Mehl-/Zucker\u2014Eier"},
    {"[lmroman10-regular.otf]", "th", 3, "", u"\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22\u0e07\u0e48\u0e32\u0e22"},
    // Graphite breaking never starts (the HarfBuzz font has no point size), so the
    // locale "G" breaks with ICU's rules, as in xetex.
    {"Charis SIL/GR", "G", 7, "", u"abcdef-ghi/jkl"},
    {"Padauk/GR", "G", 7, "", u"\u1019\u103c\u1014\u103a\u1019\u102c\u1005\u102c\u1021\u102f\u1015\u103a"},
    {"[lmroman10-regular.otf]", "", 7, "", u"abcdef-ghi/jkl"},
};

std::string tex_text(const std::u16string& w) {
    std::string s;
    for (char16_t c : w) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "^^^^%04x", static_cast<unsigned>(c));
            s += buf;
        }
    }
    return s;
}

// xetex's \showlists of a paragraph holding the runs, one list per case: words as
// their text, "penalty N", "glue".
std::vector<std::vector<std::string>> xetex_lists() {
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\^=7 \\showboxdepth=100 \\showboxbreadth=100\n";
    for (size_t i = 0; i < kCases.size(); ++i) {
        const BreakCase& c = kCases[i];
        doc += "\\font\\f=\"" + c.font + "\" at 10pt\n\\setbox0\\vbox{\\f\\XeTeXlinebreaklocale \"" + c.locale +
               "\" \\XeTeXlinebreakpenalty=" + std::to_string(c.penalty) +
               " \\XeTeXlinebreakskip=" + (c.skip.empty() ? "0pt" : c.skip) + " \\message{CASE}" + tex_text(c.text) +
               "\\showlists}\n";
    }
    doc += "\\end\n";
    std::istringstream log(xetex_initex_log(doc));
    std::vector<std::vector<std::string>> lists;
    std::string line;
    bool in_list = false;
    bool case_started = false;  // a list of \showlists follows its case's marker
    while (std::getline(log, line)) {
        if (line.find("CASE") != std::string::npos) {
            case_started = true;
        } else if (case_started && line.rfind("### horizontal mode", 0) == 0) {
            lists.emplace_back();
            in_list = true;
            case_started = false;
        } else if (in_list && line.rfind("spacefactor", 0) == 0) {
            in_list = false;
        } else if (in_list && line.rfind("\\f ", 0) == 0) {
            lists.back().push_back(line.substr(3));
        } else if (in_list && line.rfind("\\penalty ", 0) == 0) {
            lists.back().push_back("penalty " + line.substr(9));
        } else if (in_list && line.rfind("\\glue", 0) == 0) {
            lists.back().push_back("glue");
        }
    }
    return lists;
}

// The text of a native word as xetex's display prints it to the log: UTF-8.
std::string shown_word(int32_t p) {
    std::u16string text(reinterpret_cast<const char16_t*>(native_text_units(p)), native_length(p));
    std::string s;
    for (char16_t c : text) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

class LineBreaksTest : public NativeFontTest {
protected:
    // Our list for one case, built by do_locale_linebreaks after the current tail.
    std::vector<std::string> our_list(const BreakCase& c) {
        int32_t f = load(c.font, 10 * 65536);
        EXPECT_NE(f, 0) << c.font;
        int_par(xetex_linebreak_locale_code) = c.locale.empty() ? 0 : maketexstring(c.locale.c_str());
        int_par(xetex_linebreak_penalty_code) = c.penalty;
        int32_t spec = zero_glue;
        if (!c.skip.empty()) {
            spec = new_spec(zero_glue);
            width(spec) = c.skip == "1pt" ? 65536 : 0;
            stretch(spec) = c.skip == "0pt plus 1pt" ? 65536 : 0;
        }
        glue_par(xetex_linebreak_skip_code) = spec;

        std::u16string buffer = c.text;
        UTF16_code* saved_text = native_text;
        int32_t saved_font = main_f;
        native_text = reinterpret_cast<UTF16_code*>(buffer.data());
        main_f = f;
        int32_t before = cur_list.tail;
        do_locale_linebreaks(0, static_cast<int32_t>(buffer.size()));
        native_text = saved_text;
        main_f = saved_font;

        std::vector<std::string> list;
        for (int32_t p = link(before); p != null_pointer; p = link(p)) {
            if (type(p) == penalty_node) {
                list.push_back("penalty " + std::to_string(penalty(p)));
            } else if (type(p) == glue_node) {
                list.push_back("glue");
            } else {
                list.push_back(shown_word(p));
            }
        }
        flush_node_list(link(before));
        link(before) = null_pointer;
        cur_list.tail = before;
        return list;
    }
};

TEST_F(LineBreaksTest, RunsBreakAsInXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::vector<std::vector<std::string>> want = xetex_lists();
    ASSERT_EQ(want.size(), kCases.size());
    for (size_t i = 0; i < kCases.size(); ++i) {
        EXPECT_EQ(our_list(kCases[i]), want[i]) << "case " << i << ": " << kCases[i].locale;
    }
}

// The break offsets themselves, and the end.
TEST_F(LineBreaksTest, BreakOffsets) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    std::u16string text = u"one-two/three";
    linebreak_start(f, maketexstring("en"), reinterpret_cast<const uint16_t*>(text.data()),
                    static_cast<int32_t>(text.size()));
    std::vector<int32_t> offsets;
    for (int32_t o = linebreak_next(); o >= 0; o = linebreak_next()) offsets.push_back(o);
    EXPECT_EQ(offsets, (std::vector<int32_t>{4, 8, 13}));
}

TEST(GraphiteBreaking, NoSegmentBeforeInit) { EXPECT_EQ(findNextGraphiteBreak(), -1); }

// The HarfBuzz font's point size is never set, so no graphite2 font is made.
TEST_F(LineBreaksTest, GraphiteBreakingDoesNotStart) {
    int32_t f = load("Padauk/GR", 10 * 65536);
    ASSERT_NE(f, 0);
    std::u16string text = u"abc def";
    EXPECT_FALSE(initGraphiteBreaking(static_cast<XeTeXLayoutEngine>(font_layout_engine[f]),
                                      reinterpret_cast<const uint16_t*>(text.data()), 7));
    EXPECT_EQ(findNextGraphiteBreak(), -1);
}

}  // namespace
}  // namespace qxtest
