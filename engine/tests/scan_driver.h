// Helpers for tests that drive the scanners and the assignments directly: input
// text ending in a sentinel control sequence, control-sequence lookup, the tokens
// left over, and assignments performed the way main control performs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"

namespace qxtest {

class ScanTest : public EngineTest {
protected:
    void SetUp() override;

    // The eqtb position of a control sequence (entered when new).
    static int32_t cs(std::u32string_view name);
    // Pushes text followed by the sentinel \STOP as a line of input. Braces get their
    // usual categories (INITEX leaves them "other").
    static void input(std::u32string_view text);
    // Reads the tokens up to the sentinel without expansion and writes them back as
    // text: characters as themselves, control sequences as \name followed by a space.
    static std::string rest();
    // Performs the assignments in text (each prefix or assignment command goes to
    // prefixed_command; spaces and \relax are passed over) up to the sentinel.
    static void assign(std::u32string_view text);
    // What printing a glue specification or a scaled value gives (as \showthe does).
    static std::string spec_text(int32_t p, const char* unit = "pt");
    static std::string scaled_text(qx::scaled s);
    // Number of times needle occurs in the terminal output.
    int occurrences(const std::string& needle) const;

    static int32_t stop_cs;
};

// ASCII text of a test input (for messages and for xetex documents).
std::string utf8(std::u32string_view s);

// Runs each of the documents' \showthe lines through xetex -ini -etex and returns
// the values shown ("> VALUE." lines), in order; empty when xetex is unavailable.
std::vector<std::string> xetex_shown_values(const std::string& document);

}  // namespace qxtest
