// Input files: encoding detection, Unicode decoding, line reading with its
// end-of-line rules, ICU encodings and normalisation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_output.h"
#include "engine_fixture.h"
#include "qvcommon/file_kinds.h"
#include "qvtest/support.h"
#include "reference_codes.h"
#include "xetex_reference.h"

namespace {

using namespace qx;

// Byte strings are written to temporary files, opened through the engine's input layer and
// compared with the expected code points, lines and diagnostics. Decoding is checked one character
// at a time with get_uni_c, and lines with input_line, which leaves its result in the global
// buffer between first and last. The mode numbers are 0 for detection, 1 for UTF-8, 2 and 3 for
// big- and little-endian UTF-16, 4 for raw bytes and 5 for an ICU converter, whose name is passed
// as a pool string. File names and encoding names both travel through the global name_of_file, so
// a name must be set right before the call that uses it.
constexpr file_kind tex_kind = static_cast<file_kind>(qv::file_kinds::kTex);

class InputFileTest : public qxtest::EngineTest {
protected:
    // name_of_file owns a malloc'ed string, so the old one is freed and the new one comes from
    // strdup. The length counts bytes, not characters.
    void set_name(const std::string& name) {
        std::free(name_of_file);
        name_of_file = strdup(name.c_str());
        name_length = static_cast<int32_t>(name.size());
    }
    // Opens a file holding `bytes` in the given mode (0: detect).
    unicode_input_file* open_bytes(const std::string& bytes, int32_t mode = 0, int32_t info = 0) {
        std::string path = dir_.write("f" + std::to_string(++files_), bytes).string();
        set_name(path);
        unicode_input_file* f = nullptr;
        EXPECT_TRUE(u_open_in(&f, tex_kind, "rb", mode, info));
        return f;
    }
    static std::vector<int32_t> decode_all(unicode_input_file* f) {
        std::vector<int32_t> out;
        // The limit of 100 keeps a decoder that never reports the end from hanging the test. A
        // negative value marks the end of the file.
        for (int k = 0; k < 100; ++k) {
            int32_t c = get_uni_c(f);
            if (c < 0) break;
            out.push_back(c);
        }
        return out;
    }
    // Every line until the end of the file.
    static std::vector<std::u32string> lines_of(unicode_input_file* f) {
        std::vector<std::u32string> out;
        for (int k = 0; k < 20 && input_line(f); ++k) {
            std::u32string line_text;
            // The next input_line reuses the buffer, so each line is copied out before going on.
            // The characters lie from first up to, but not including, last.
            for (int32_t j = first; j < last; ++j) line_text += static_cast<char32_t>(buffer[j]);
            out.push_back(line_text);
        }
        return out;
    }
    // Resumes one position after each match, so overlapping occurrences count too: "aa" is found
    // twice in "aaa".
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    qvtest::TempDir dir_;
    int files_ = 0;
};

TEST_F(InputFileTest, DecodesEachEncodingAndReplacesWhatIsBroken) {
    struct Case {
        const char* label;
        std::string bytes;
        int32_t mode;
        std::vector<int32_t> expected;
        size_t warnings;
    };
    using B = std::string;
    // Literals are split where a letter would otherwise be read as part of a hex escape, and
    // lengths are given where the bytes contain zeros. The pair D83D DE00 yields 0x10000 + 0x3D *
    // 0x400 + 0x200 = 0x1F600. A byte or unit that breaks a sequence is not lost: C3 followed by (
    // gives U+FFFD and then the parenthesis. Broken UTF-16 is replaced without a warning.
    const Case cases[] = {
        // Detection from the first bytes.
        {"UTF-8 mark", B("\xEF\xBB\xBF" "A"), 0, {0x41}, 0},
        {"half a UTF-8 mark", B("\xEF\xBB" "A"), 0, {0xFFFD, 0x41}, 1},
        {"UTF-16LE mark", B("\xFF\xFE" "A\0", 4), 0, {0x41}, 0},
        {"UTF-16BE mark", B("\xFE\xFF\0A", 4), 0, {0x41}, 0},
        {"UTF-16BE without mark", B("\0A\0B", 4), 0, {0x41, 0x42}, 0},
        {"UTF-16LE without mark", B("A\0B\0", 4), 0, {0x41, 0x42}, 0},
        {"two zero bytes", B("\0\0", 2), 0, {0, 0}, 0},
        {"one byte", "A", 0, {0x41}, 0},
        // UTF-8.
        {"bad continuation", "\xC3(", 1, {0xFFFD, 0x28}, 1},
        {"five-byte form", "\xF8\x88\x80\x80\x80", 1, {0xFFFD, 0x88, 0x80, 0x80, 0x80}, 1},
        {"four bytes", "\xF0\x9F\x98\x80", 1, {0x1F600}, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1, {0xFFFD}, 1},
        {"cut by the end", "\xE2\x82", 1, {0xFFFD}, 1},
        {"stray continuation byte", "\x80", 1, {0x80}, 0},
        {"overlong form passes", "\xC0\x80", 1, {0}, 0},
        {"surrogate code point passes", "\xED\xA0\x80", 1, {0xD800}, 0},
        // UTF-16.
        {"BE pair", B("\xD8\x3D\xDE\x00", 4), 2, {0x1F600}, 0},
        {"LE pair", B("\x3D\xD8\x00\xDE", 4), 3, {0x1F600}, 0},
        {"BE lone high surrogate", B("\xD8\x3D\0A", 4), 2, {0xFFFD, 0x41}, 0},
        {"BE lone low surrogate", B("\xDC\0\0A", 4), 2, {0xFFFD, 0x41}, 0},
        {"BE ends inside a unit", B("\0A\0", 3), 2, {0x41, 0xFFFD}, 0},
        {"BE ends after a high surrogate", "\xD8\x3D", 2, {0xFFFD}, 0},
        {"BE ends inside the low surrogate", "\xD8\x3D\xDE", 2, {0xFFFD}, 0},
        {"LE ends inside a unit", "A", 3, {0xFFFD}, 0},
        // Raw bytes.
        {"bytes", "\xC3\xA9", 4, {0xC3, 0xA9}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clear_output();
        unicode_input_file* f = open_bytes(c.bytes, c.mode);
        ASSERT_NE(f, nullptr);
        // A warning is expected twice, in the terminal text and on stderr, and both are counted
        // against the same number.
        testing::internal::CaptureStderr();
        std::vector<int32_t> got = decode_all(f);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(get_uni_c(f), -1);  // the end stays the end
        for (int32_t v : got) EXPECT_TRUE(v >= 0 && v <= 0x10FFFF);
        EXPECT_EQ(count(terminal(), "Invalid UTF-8 byte or sequence"), c.warnings);
        EXPECT_EQ(count(err, "Warning: "), c.warnings);
        u_close(f);
    }
}

// Whatever the bytes, every decoded value is a code point and every line fits.
TEST_F(InputFileTest, ArbitraryBytesDecodeToCodePointsInEveryMode) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0xFF;
    };
    testing::internal::CaptureStderr();
    for (int round = 0; round < 200; ++round) {
        std::string bytes;
        size_t n = next() % 48;
        for (size_t k = 0; k < n; ++k) {
            unsigned b = next();
            // Lean towards the interesting bytes: line ends, zeros, leads and surrogates.
            if (b < 40) b = "\n\r\0\xD8\xDC\xF0\xC3\x80"[b % 8] & 0xFF;
            bytes += static_cast<char>(b);
        }
        for (int32_t mode : {0, 1, 2, 3, 4}) {
            unicode_input_file* f = open_bytes(bytes, mode);
            ASSERT_NE(f, nullptr);
            int lines = 0;
            while (input_line(f) && lines < 100) {
                ++lines;
                for (int32_t j = first; j < last; ++j) {
                    ASSERT_TRUE(buffer[j] >= 0 && buffer[j] <= 0x10FFFF) << "round " << round << " mode " << mode;
                }
            }
            // At most 47 bytes cannot hold 100 lines, so reaching the limit would mean that
            // input_line never sees the end of the file.
            EXPECT_LT(lines, 100);
            u_close(f);
        }
        clear_output();
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(InputFileTest, BadUtf8WarningNamesTheLineOrTheTerminal) {
    unicode_input_file* f = open_bytes("\xFF", 1);
    cur_input.name = 20;
    line = 7;
    history = spotless;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_uni_c(f), 0xFFFD);
    cur_input.name = 0;
    set_input_file_encoding(f, 1, 0);
    // The single byte has already been consumed, so the file is rewound to make the same bad byte
    // available for the second warning.
    ttstub_input_seek(f->handle, 0, SEEK_SET);
    EXPECT_EQ(get_uni_c(f), 0xFFFD);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(terminal().find("Invalid UTF-8 byte or sequence at line 7 replaced by U+FFFD.\n"), std::string::npos)
        << terminal();
    EXPECT_NE(terminal().find("Invalid UTF-8 byte or sequence in terminal input replaced by U+FFFD.\n"),
              std::string::npos)
        << terminal();
    EXPECT_NE(err.find("Warning: "), std::string::npos);
    // Only a warning: the run stays without errors.
    EXPECT_LE(history, warning_issued);
    u_close(f);
}

TEST_F(InputFileTest, LinesEndAtLfCrOrCrLfAndLoseTrailingSpaces) {
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<std::u32string> lines;
    };
    using B = std::string;
    // CR LF is one end, but LF CR is two, with an empty line between. Text after the last end
    // still forms a line, while an end at the very end of the file adds none, so "\n" gives one
    // empty line and not two.
    const Case cases[] = {
        {"CR LF and trailing spaces", "abc  \r\nnext", {U"abc", U"next"}},
        {"a tab stays", "abc\t\n", {U"abc\t"}},
        {"CR alone, twice", "a\r\rb\n\nc", {U"a", U"", U"b", U"", U"c"}},
        {"LF CR is two ends", "a\n\rb", {U"a", U"", U"b"}},
        {"one empty line", "\n", {U""}},
        {"empty file", "", {}},
        {"CR at the end", "x \r", {U"x"}},
        {"UTF-16LE with CR LF", B("\xFF\xFE" "a\0\r\0\n\0b\0", 10), {U"a", U"b"}},
        {"UTF-8 text", "caf\xC3\xA9 \xF0\x9F\x98\x80\n", {U"caf\u00E9 \U0001F600"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unicode_input_file* f = open_bytes(c.bytes);
        EXPECT_EQ(lines_of(f), c.lines);
        EXPECT_FALSE(input_line(f));
        u_close(f);
    }
}

TEST_F(InputFileTest, EncodingNamesAndIcuConverters) {
    struct Case {
        const char* name;
        int32_t mode;
    };
    // Names are matched without regard to case, and utf16 without a byte order means
    // little-endian.
    const Case cases[] = {{"auto", 0}, {"UTF8", 1}, {"utf16", 3}, {"utf16BE", 2}, {"UTF16le", 3}, {"Bytes", 4}};
    for (const Case& c : cases) {
        set_name(c.name);
        // Starting from -1 shows that info is really set to 0 for the built-in encodings, which
        // need no converter name.
        int32_t info = -1;
        EXPECT_EQ(get_encoding_mode_and_info(&info), c.mode) << c.name;
        EXPECT_EQ(info, 0);
    }
    set_name("latin1");
    int32_t info = 0;
    ASSERT_EQ(get_encoding_mode_and_info(&info), 5);
    // For mode 5, info is the pool string holding the converter name. gettexstring returns an
    // allocated copy that the caller frees.
    char* stored = gettexstring(info);
    EXPECT_STREQ(stored, "latin1");
    std::free(stored);
    // E9 and FC are not valid UTF-8 here, so the right letters show that the converter was used.
    // Trailing spaces and CR LF are treated as in the other modes.
    unicode_input_file* f = open_bytes("caf\xE9  \r\n\xFC\r\n", 5, info);
    EXPECT_EQ(lines_of(f), (std::vector<std::u32string>{U"caf\u00E9", U"\u00FC"}));
    // Back to UTF-8 at a line boundary.
    u_close(f);

    // An unknown name reads raw bytes, with a diagnostic.
    clear_output();
    set_name("qv-no-such-encoding");
    EXPECT_EQ(get_encoding_mode_and_info(&info), 4);
    EXPECT_NE(terminal().find("Unknown encoding `qv-no-such-encoding'; reading as raw bytes\n\n"), std::string::npos)
        << terminal();
    f = open_bytes("x");
    // The same fallback is reached from the other side: mode 5 is requested directly, no converter
    // can be created, and the file ends up in raw byte mode 4.
    set_input_file_encoding(f, 5, maketexstring("qv-no-such-encoding"));
    EXPECT_EQ(f->encoding_mode, 4);
    // (The line is longer than the terminal's and wraps.)
    EXPECT_NE(terminal().find(" creating Unicode converter for `qv-no-such-encoding'; reading"), std::string::npos)
        << terminal();
    u_close(f);
}

TEST_F(InputFileTest, IcuLineThatDoesNotFitEndsTheFileWithADiagnostic) {
    set_name("latin1");
    int32_t info = 0;
    ASSERT_EQ(get_encoding_mode_and_info(&info), 5);
    unicode_input_file* f = open_bytes("abcdefgh\nmore\n", 5, info);
    // Four cells remain before buf_size, too few for the eight characters. ICU reports this as
    // error 15, its buffer overflow code, and input_line returns false as at the end of a file.
    first = buf_size - 4;
    EXPECT_FALSE(input_line(f));
    EXPECT_NE(terminal().find("Unicode conversion failed (ICU error code = 15) discarding any remaining text\n\n"),
              std::string::npos)
        << terminal();
    u_close(f);
}

TEST_F(InputFileTest, OverlongLineStopsTheRun) {
    unicode_input_file* f = open_bytes("abcdefgh\n");
    first = buf_size - 4;
    // Without a converter, an overlong line ends the program with status 1. The call runs in a
    // child process, so this process goes on and still has to close the file.
    EXPECT_EXIT(input_line(f), ::testing::ExitedWithCode(1), "unable to read an entire line \\(buf_size=200000\\)");
    u_close(f);
}

TEST_F(InputFileTest, NormalisationToNfcAndNfd) {
    // Value 1 selects composed form: e followed by U+0301 becomes U+00E9, and the é that is
    // already composed stays as it is.
    int_par(xetex_input_normalization_code) = 1;
    unicode_input_file* f = open_bytes("e\xCC\x81t\xC3\xA9\n");
    EXPECT_EQ(lines_of(f), (std::vector<std::u32string>{U"\u00E9t\u00E9"}));
    u_close(f);
    // Value 2 selects decomposed form, so the single U+00E9 comes back as e and U+0301.
    int_par(xetex_input_normalization_code) = 2;
    f = open_bytes("\xC3\xA9\n");
    EXPECT_EQ(lines_of(f), (std::vector<std::u32string>{U"e\u0301"}));
    u_close(f);
    int_par(xetex_input_normalization_code) = 7;  // not a form: no normalisation
    f = open_bytes("e\xCC\x81\n");
    EXPECT_EQ(lines_of(f), (std::vector<std::u32string>{U"e\u0301"}));
    u_close(f);
}

TEST_F(InputFileTest, OpeningRemembersTheNameAndRefusesPipes) {
    std::string path = dir_.write("doc.tex", "x").string();
    set_name(path.substr(0, path.size() - 4));  // found through the default extension
    input_handle* h = tt_xetex_open_input(tex_kind);
    ASSERT_NE(h, nullptr);
    ttstub_input_close(h);
    // The absolute path includes the extension that was added while searching, whereas
    // name_of_input_file keeps the name as it was asked for.
    EXPECT_STREQ(abspath_of_input_file, path.c_str());
    EXPECT_STREQ(name_of_input_file, name_of_file);

    testing::internal::CaptureStderr();
    // A leading bar asks for a command's output. The open must return null and report this on the
    // terminal and on stderr.
    set_name("|cat doc.tex");
    EXPECT_EQ(tt_xetex_open_input(tex_kind), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(terminal().find("Warning: piped inputs from external commands are not implemented in Tectonic"),
              std::string::npos)
        << terminal();
    EXPECT_NE(err.find("piped inputs"), std::string::npos) << err;

    unicode_input_file* f = nullptr;
    set_name((dir_.path() / "missing").string());
    // A failed open leaves the pointer null, so there is nothing to close.
    EXPECT_FALSE(u_open_in(&f, tex_kind, "rb", 0, 0));
    EXPECT_EQ(f, nullptr);
}

TEST_F(InputFileTest, FileNamesAndPoolStringsConvertBetweenUtf8AndUtf16) {
    set_name("a\xC3\xA9\xF0\x9F\x98\x80");
    make_utf16_name();
    // The emoji takes a surrogate pair, so name_length16 counts UTF-16 units: 1 + 1 + 2 = 4. The
    // length is passed explicitly instead of relying on a terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name_of_file16), static_cast<size_t>(name_length16)),
              u"a\u00E9\U0001F600");
    str_number s = maketexstring("x\xF0\x9F\x98\x80\xC3\xA9");
    // Pool strings are measured in UTF-16 units as well: x is 1, the emoji 2 and é 1.
    EXPECT_EQ(length(s), 4);
    char* back = gettexstring(s);
    EXPECT_STREQ(back, "x\xF0\x9F\x98\x80\xC3\xA9");
    std::free(back);
    // Empty text maps to the existing empty_string number.
    EXPECT_EQ(maketexstring(""), empty_string);
}

// xetex reads the same bytes as the same characters.
TEST_F(InputFileTest, DecodingMatchesXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::string> samples = {"A\xC3(B", "\xF8\x88\x80\x80\x80Z", "\xF0\x9F\x98\x80\xE2\x82",
                                              "\x80\xED\xA0\x80!"};
    std::vector<std::vector<int32_t>> expected =
        qxtest::reported_character_codes(qxtest::xetex_initex_log(qxtest::character_codes_document(samples)));
    ASSERT_EQ(expected.size(), samples.size());
    for (size_t k = 0; k < samples.size(); ++k) {
        // Mode 1 is forced, so the first bytes of a sample are decoded as UTF-8 and do not take
        // part in detection.
        unicode_input_file* f = open_bytes(samples[k], 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(decode_all(f), expected[k]) << k;
        testing::internal::GetCapturedStderr();
        u_close(f);
    }
}

// An ICU encoding chosen by name reads as xetex reads it.
TEST_F(InputFileTest, IcuEncodingMatchesXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::vector<std::string> samples = {"caf\xE9\x80\x9C", "\xA4\xFF"};
    std::vector<std::vector<int32_t>> expected = qxtest::reported_character_codes(qxtest::xetex_initex_log(
        qxtest::character_codes_document(samples, "\\XeTeXinputencoding \"windows-1252\"")));
    ASSERT_EQ(expected.size(), samples.size());
    // The encoding has to be looked up before the first open_bytes, which overwrites name_of_file
    // with a path. The resulting info then serves both samples.
    set_name("windows-1252");
    int32_t info = 0;
    ASSERT_EQ(get_encoding_mode_and_info(&info), 5);
    for (size_t k = 0; k < samples.size(); ++k) {
        // The converter works on whole lines, so the sample gets a line end and is read with
        // input_line instead of get_uni_c.
        unicode_input_file* f = open_bytes(samples[k] + "\n", 5, info);
        ASSERT_TRUE(input_line(f));
        EXPECT_EQ(std::vector<int32_t>(buffer + first, buffer + last), expected[k]) << k;
        u_close(f);
    }
}

}  // namespace
