// Test helpers for the macro processor without main control.
#include "expansion_fixture.h"

#include <sstream>

#include "qvcommon/utf8.h"
#include "qvtest/support.h"
#include "xetex_reference.h"

namespace qxtest {

using namespace qx;

namespace {

// Defines macros and expands texts through the engine's own scanner, and checks the results
// against expected strings and a real xetex run. Both define and edef feed a text, let scan_toks
// leave its token list in def_ref, and then drop the used input levels. The shown helper prints a
// list into the string pool and turns the units into UTF-8. For the reference run,
// check_edef_table writes the same rows as a document, and reference_shows picks the results out
// of its log. The prelude gives that document its category codes, as SetUp does for the engine.
const char* const kCategoryPrelude =
    "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\$=3 \\catcode`\\&=4 "
    "\\catcode`\\^=7 \\catcode`\\_=8 \\catcode`\\~=13\n";

using qvcommon::append_utf8;

std::string units_to_utf8(pool_pointer from, pool_pointer to) {
    std::string out;
    for (pool_pointer k = from; k < to; ++k) {
        uint32_t c = str_pool[k];
        // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is
        // 0x1F600. A high surrogate in the last place is passed on alone, so nothing is read past
        // the range.
        if (c >= 0xD800 && c < 0xDC00 && k + 1 < to) {
            c = 0x10000 + ((c - 0xD800) << 10) + (str_pool[k + 1] - 0xDC00);
            ++k;
        }
        append_utf8(out, c);
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

void ExpansionTest::SetUp() {
    ScanTest::SetUp();
    cat_code('$') = math_shift_cat;
    cat_code('&') = tab_mark_cat;
    cat_code('^') = sup_mark_cat;
    cat_code('_') = sub_mark_cat;
    cat_code('~') = active_char;
}

void ExpansionTest::define(std::u32string_view name, std::u32string_view text, uint16_t cmd) {
    feed(text);
    cur_cs = name == U"~" ? active_base + '~' : cs(name);
    // The position is kept because reading tokens in scan_toks changes cur_cs.
    int32_t p = cur_cs;
    scan_toks(true, false);
    // The token list now belongs to the definition, so it is not flushed here as edef does with
    // its own.
    eq_define(p, cmd, def_ref);
    drop_finished_levels();
}

// The macro must already be defined. Its list begins with a reference count node, so the marker
// goes in just behind that node, ahead of the parameter text.
void ExpansionTest::make_protected(std::u32string_view name) {
    int32_t list = equiv(cs(name));
    int32_t marker = get_avail();
    info(marker) = protected_token;
    link(marker) = link(list);
    link(list) = marker;
}

std::string ExpansionTest::edef(std::u32string_view text) {
    std::u32string braced = U"{";
    braced += text;
    braced += U"}";
    feed(braced);
    cur_cs = cs(U"x");
    scan_toks(true, true);
    std::string out = shown(link(link(def_ref)));  // after the end-match token
    // No definition takes this list over, so it is freed here, after its text has been copied out.
    flush_list(def_ref);
    drop_finished_levels();
    return out;
}

std::string ExpansionTest::shown(int32_t list) {
    uint8_t saved = selector;
    selector = new_string;
    // The pool serves as scratch space: the units are read from b onwards, then pool_ptr returns
    // to b, so no string is made and units already pending stay as they were.
    pool_pointer b = pool_ptr;
    show_token_list(list, null_pointer, 10000000);
    std::string out = units_to_utf8(b, pool_ptr);
    pool_ptr = b;
    selector = saved;
    return out;
}

// Numbers below first_pool_string have no units in the pool, so the number itself is the
// character.
std::string ExpansionTest::pool_string(str_number s) {
    if (s < first_pool_string) {
        std::string out;
        append_utf8(out, static_cast<uint32_t>(s));
        return out;
    }
    return units_to_utf8(str_start[s - first_pool_string], str_start[s + 1 - first_pool_string]);
}

std::vector<std::string> ExpansionTest::errors() const {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(terminal()))
        if (l.rfind("! ", 0) == 0) out.push_back(l);
    return out;
}

std::string ascii(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, static_cast<uint32_t>(c));
    return out;
}

void ExpansionTest::check_edef_table(const std::vector<EdefCase>& rows) {
    std::string body;
    for (const EdefCase& row : rows) {
        for (const auto& [name, text] : row.macros) {
            // Definitions stay in force for later rows, in the engine and in the reference
            // document alike, so the order of rows matters.
            define(name, text);
            body += (name == U"~" ? "\\def~" : "\\def\\" + ascii(name)) + ascii(text) + "\n";
        }
        EXPECT_EQ(edef(row.text), row.expected) << ascii(row.text);
        body += "\\edef\\x{" + ascii(row.text) + "}\\show\\x\n";
    }
    // Looks at the terminal text of the whole session so far, so an error printed before the table
    // also fails here.
    EXPECT_EQ(errors(), std::vector<std::string>{});
    if (!qvtest::reference_available("xetex")) return;
    std::vector<std::string> reference = reference_shows(body);
    // A fatal check, because the loop below indexes reference by row.
    ASSERT_EQ(reference.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k)
        EXPECT_EQ(reference[k], rows[k].expected) << "reference for " << ascii(rows[k].text);
}

std::vector<std::string> reference_shows(const std::string& body, bool whole_meaning) {
    std::vector<std::string> out;
    std::vector<std::string> lines = lines_of(xetex_initex_log(kCategoryPrelude + body + "\n\\end\n"));
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        if (lines[k] != "> \\x=macro:") continue;
        // Dropping two characters removes the "->" and relies on \x having no parameters: "->[x]."
        // becomes "[x]." here, and "[x]" once the period is gone.
        std::string text = whole_meaning ? lines[k + 1] : lines[k + 1].substr(2);
        // Long results wrap at 79 columns: join until the final period of the show.
        for (size_t j = k + 2; j < lines.size() && lines[j - 1].size() == 79; ++j) text += lines[j];
        // Removes just the one period that \show adds, so a body that ends in a period keeps its
        // own.
        if (!text.empty() && text.back() == '.') text.pop_back();
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> reference_errors(const std::string& body) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(xetex_initex_log(kCategoryPrelude + body + "\n\\end\n")))
        if (l.rfind("! ", 0) == 0) out.push_back(l);
    return out;
}

}  // namespace qxtest
