// A file read line by line in pieces: the lines are the ones lines::split gives for the
// lossy UTF-8 text of the whole file, wherever the pieces end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filelines.h"
#include "lines.h"
#include "qvtest/support.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using vornd::lines::FileLines;

std::vector<std::string> read_lines(const fs::path& p, const FileLines& how) {
    std::vector<std::string> out;
    EXPECT_TRUE(vornd::lines::for_each_line(
        p, [&](std::string_view l) { out.emplace_back(l); }, how));
    return out;
}

std::vector<std::string> split_whole(const std::string& bytes) {
    std::vector<std::string> out;
    const std::string text = vornd::text::lossy_utf8(bytes);
    for (std::string_view l : vornd::lines::split(text)) out.emplace_back(l);
    return out;
}

TEST(FileLines, SameLinesAsTheWholeTextWhereverThePiecesEnd) {
    const std::string long_line(5000, 'w');
    const std::vector<std::string> texts = {
        "",
        "a",
        "a\n",
        "\n",
        "\n\n",
        "a\nb",
        "a\r\nb\r\n",
        "a\r",                                                  // a CR at the very end stays: no LF follows it
        "a\r\r\n\rb",                                           // only the CR just before an LF goes
        "x\xC3\xA9y\n",                                         // a two-byte character, cut by pieces of one byte
        "\xE2\x82\xAC\xF0\x9F\x98\x80\n\xE2\x82\n\xFF\xC3(\n",  // whole, cut short by an LF, invalid
        "! Undefined control sequence.\nl.4 Hello \\undefinedmacro\n                          {} world.\n",
        long_line + "\n" + long_line + "\r\n" + long_line,
    };
    for (const std::string& text : texts) {
        qvtest::TempDir d("filelines");
        qvtest::write_file(d / "a.log", text);
        for (std::size_t chunk : {1, 2, 3, 7, 4096, 1 << 20}) {
            SCOPED_TRACE(testing::Message()
                         << "text " << testing::PrintToString(text.substr(0, 60)) << ", pieces of " << chunk);
            FileLines how;
            how.chunk = chunk;
            EXPECT_EQ(read_lines(d / "a.log", how), split_whole(text));
        }
    }
}

// Half a line at the end is left out when asked; a line past the bound keeps its start,
// cut between two characters; raw lines keep their invalid bytes.
TEST(FileLines, OptionsCutOrKeepWhatTheWholeTextWouldNot) {
    struct Case {
        std::string text;
        FileLines how;
        std::vector<std::string> lines;
    };
    const FileLines whole{.chunk = 3, .whole_lines_only = true};
    const FileLines bound{.chunk = 2, .max_line = 5};
    const FileLines raw{.chunk = 2, .raw = true};
    for (const Case& c : {
             Case{"one\ntwo\nhal", whole, {"one", "two"}},
             Case{"one\ntwo\n", whole, {"one", "two"}},
             Case{"half", whole, {}},
             Case{"abcdefgh\nij\n", bound, {"abcde", "ij"}},
             Case{"abcdefgh", bound, {"abcde"}},
             Case{"abcd\xC3\xA9z\n", bound, {"abcd"}},        // é would run past the bound
             Case{"abc\xC3\xA9z\n", bound, {"abc\xC3\xA9"}},  // é ends at it
             Case{"abcde\r\n", bound, {"abcde"}},
             Case{"a\xFF\n\xC3\n", raw, {"a\xFF", "\xC3"}},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        qvtest::TempDir d("filelines");
        qvtest::write_file(d / "a.log", c.text);
        EXPECT_EQ(read_lines(d / "a.log", c.how), c.lines);
    }
}

TEST(FileLines, AFileThatCannotBeReadGivesNoLines) {
    qvtest::TempDir d("filelines");
    int calls = 0;
    EXPECT_FALSE(vornd::lines::for_each_line(d / "missing.log", [&](std::string_view) { ++calls; }));
    EXPECT_FALSE(vornd::lines::for_each_line(d.path(), [&](std::string_view) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

}  // namespace
