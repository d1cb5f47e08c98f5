// Test helpers for the macro processor without main control: text is fed to the
// tokenizer, macros are defined through the definition scanner, and texts are
// expanded as \edef expands them, with the result shown as a string.
//
//   class CondTest : public qxtest::ExpansionTest {};
//   TEST_F(CondTest, X) {
//       define(U"a", U"#1.{[#1]}");
//       EXPECT_EQ(edef(U"\\a x."), "[x]");
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan_driver.h"

namespace qxtest {

// One row of a table of expansions: macros defined first (name, text after the
// name in \def), then the text expanded as by \edef, and the expected result.
struct EdefCase {
    std::vector<std::pair<std::u32string, std::u32string>> macros;
    std::u32string text;
    std::string expected;
};

class ExpansionTest : public ScanTest {
protected:
    // The scanners' test tables (cs(), input() up to \STOP, assign()) with the
    // category codes of plain TeX for { } # $ & ^ _ ~.
    void SetUp() override;

    // Defines \name (or the active character when name is "~"-like and active) as a
    // macro of the given command from the text after the name of a \def:
    // parameter text and braced body.
    static void define(std::u32string_view name, std::u32string_view text, uint16_t cmd = qx::call);
    // Expands text as \edef\x{text} does and shows the body it would define.
    static std::string edef(std::u32string_view text);
    // A token list shown as TeX shows it (show_token_list), in UTF-8.
    static std::string shown(int32_t list);
    // The text of pool string s in UTF-8.
    static std::string pool_string(qx::str_number s);
    // The error lines ("! ...") printed on the terminal so far, in order.
    std::vector<std::string> errors() const;
    // Runs each row in turn in this session, expecting its result and no error,
    // then the same rows in one reference run of xetex (when it is installed).
    void check_edef_table(const std::vector<EdefCase>& rows);
};

// ASCII text as UTF-8 (for messages and reference documents).
std::string ascii(std::u32string_view s);

// The text after "->" of each "> \x=macro:" shown in the log of a reference run of
// `xetex -ini -etex` on body (preceded by the same category codes as ExpansionTest);
// empty when xetex is not available.
// With whole_meaning, the whole meaning (parameter text, "->" and body) instead.
std::vector<std::string> reference_shows(const std::string& body, bool whole_meaning = false);
// The error lines ("! ...") of the reference run's log, in order.
std::vector<std::string> reference_errors(const std::string& body);

}  // namespace qxtest
