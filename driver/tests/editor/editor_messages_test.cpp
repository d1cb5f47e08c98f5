/*
 * Runs the message emitters against an in-memory stream and compares the exact bytes they write,
 * in both spellings and in line-based mode. emitted is the common path: it sets the global output,
 * protocol and line mode, runs the emitter and then resets them. escaped does the same job for the
 * bare string writers, which take the stream as an argument and so need no globals. One table of
 * broken UTF-8 serves both writers, while the random-bytes test checks whole messages for validity
 * instead of expected text.
 */
#include "editor_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "qvcommon/utf8.h"

namespace {

// Captures what the emitters write, in the given spelling.
std::string emitted(int protocol, bool lines, const std::function<void()>& f) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    editor_set_output(mem);
    editor_set_protocol(protocol);
    editor_set_line_output(lines);
    f();
    // Closing the stream gives buf and size their final values, so both are read after it. The
    // output is reset straight away so that no later emitter writes to the closed stream.
    std::fclose(mem);
    editor_set_output(nullptr);
    editor_set_protocol(0);
    editor_set_line_output(0);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// Runs f twice, so f must give the same message each time; the S-expression line comes first in
// the result, then the JSON line.
std::string both(const std::function<void()>& f) { return emitted(0, false, f) + emitted(1, false, f); }

TEST(EditorMessages, BothSpellingsOfEveryKindOfField) {
    struct Case {
        const char* what;
        std::function<void()> f;
        std::string sexp_then_json;
    };
    const std::string text = "a\"b\\c\td\ne/f";
    auto bytes = reinterpret_cast<const unsigned char*>(text.data());
    // 5000000000 does not fit in 32 bits, so the changes-seen count has to stay 64 bits wide down
    // to the text. The NAN passed to page-raster comes out as 0, since JSON has no spelling for
    // it.
    Case cases[] = {
        {"append", [&] { editor_append(EDITOR_STREAM_LOG, 0, bytes, text.size(), ""); },
         "(append log 0 \"a\\\"b\\\\c\\td\\ne/f\")\n[\"append\", \"log\", 0, \"a\\\"b\\\\c\\td\\ne\\/f\"]\n"},
        {"truncate", [&] { editor_truncate(EDITOR_STREAM_OUT, 4, 1); },
         "(truncate out 4)\n[\"truncate\", \"out\", 4]\n"},
        {"dumped", [] { editor_dumped(false, true, 0); }, "(file-dumped 1 0)\n[\"file-dumped\", 1, 0]\n"},
        {"flush", [] { editor_flush(); }, "(flush)\n[\"flush\"]\n"},
        {"typeset-done halted", [] { editor_typeset_done(3, 2, "halted", "! Emergency stop."); },
         "(typeset-done 3 2 halted \"! Emergency stop.\")\n[\"typeset-done\", 3, 2, \"halted\", \"! Emergency "
         "stop.\"]\n"},
        {"changes-seen", [] { editor_changes_seen(1, 5000000000ull); },
         "(changes-seen 1 5000000000)\n[\"changes-seen\", 1, 5000000000]\n"},
        {"synctex relative and absolute",
         [] {
             // A request id of -1 is left out of the message, so the path follows the verb
             // directly. A relative path is joined to the directory, an absolute one is written
             // alone.
             editor_synctex(-1, "/d", "a.tex", 3, 0);
             editor_synctex(4, "/d", "/abs/b.tex", 5, 1);
         },
         "(synctex \"/d/a.tex\" 3 0)\n(synctex 4 \"/abs/b.tex\" 5 1)\n[\"synctex\", \"\\/d\\/a.tex\", 3, 0]\n"
         "[\"synctex\", 4, \"\\/abs\\/b.tex\", 5, 1]\n"},
        {"synctex-miss without id writes nothing", [] { editor_synctex_miss(-1); }, ""},
        {"synctex-target", [] { editor_synctex_target(2, 72.5f, 100.0f); },
         "(synctex-target 2 72.5 100)\n[\"synctex-target\", 2, 72.5, 100]\n"},
        {"lookup-file", [] { editor_notify_lookup("read", "promised", "x.sty"); },
         "(lookup-file read promised \"x.sty\")\n[\"lookup-file\", \"read\", \"promised\", \"x.sty\"]\n"},
        {"input-file with empty path writes nothing", [] { editor_notify_file_opened(1, ""); }, ""},
        {"figure-dropped reason is quoted unescaped", [] { editor_figure_dropped(1, 0, "fig/a.pdf", "fence_off"); },
         "(figure-dropped 1 0 \"fig/a.pdf\" \"fence_off\")\n[\"figure-dropped\", 1, 0, \"fig\\/a.pdf\", "
         "\"fence_off\"]\n"},
        {"page-raster", [] { editor_page_raster(0, 1, "p.png", 595.276f, 842.0f, NAN, 10, 20, nullptr); },
         "(page-raster 0 1 \"p.png\" 595.276 842 0 10 20)\n[\"page-raster\", 0, 1, \"p.png\", 595.276, 842, 0, 10, "
         "20]\n"},
    };
    for (auto& c : cases) EXPECT_EQ(both(c.f), c.sexp_then_json) << c.what;
}

TEST(EditorMessages, PagePdfOptionalFields) {
    // The trailing fields are told apart by position: with flattened at 2, a cap of 0 has to be
    // spelt out before it. When both are 0, both are left out.
    auto pdf = [](double cap, int flattened) {
        return emitted(0, false, [&] { editor_page_pdf(1, 2, "p.pdf", 612, 792, 1234, cap, flattened); });
    };
    EXPECT_EQ(pdf(0, 0), "(page-pdf 1 2 \"p.pdf\" 612 792 1234)\n");
    EXPECT_EQ(pdf(150, 0), "(page-pdf 1 2 \"p.pdf\" 612 792 1234 150)\n");
    EXPECT_EQ(pdf(0, 2), "(page-pdf 1 2 \"p.pdf\" 612 792 1234 0 2)\n");
}

struct StringCase {
    std::string in;
    std::string out;
};

std::string escaped(void (*write)(FILE*, const char*, long), const std::string& in) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&buf, &size);
    write(mem, in.data(), static_cast<long>(in.size()));
    std::fclose(mem);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// Bytes of 128-255 as both spellings write them: UTF-8 whole, anything else one `?` per
// broken sequence, so a line stays UTF-8 whatever a document prints.
const StringCase kNonAscii[] = {
    {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"\xE9\x41", "?"},  // lead byte claims two: the A goes with it
    {"\x80x", "?x"},    // stray continuation byte
    {"\xF0\x9F", "?"},  // cut off at the end
    {"\xFF", "?"},
    {"\xF8\x88\x80\x80\x80", "?????"},  // five-byte form: no lead, five strays
    // Surrogates (\message{^^^^d83d}), alone, at the end, or as a pair spelt separately.
    {"\xED\xA0\xBDx", "?x"},
    {"\xED\xBF\xBF", "?"},
    {"\xED\xA0", "?"},
    {"\xED\xA0\xBD\xED\xB8\x80", "??"},
    {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},  // U+D7FF and U+E000 on either side
    // Overlong forms, and the shortest forms at the same edges.
    {"\xC0\xAFx", "?x"},
    {"\xC1\xBF", "?"},
    {"\xE0\x80\xAF", "?"},
    {"\xE0\x9F\xBF", "?"},
    {"\xF0\x80\x80\xAF", "?"},
    {"\xF0\x8F\xBF\xBF", "?"},
    {"\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},
    // Past U+10FFFF, and U+10FFFF itself.
    {"\xF4\x90\x80\x80x", "?x"},
    {"\xF7\xBF\xBF\xBF", "?"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

TEST(EditorMessages, JsonStringEscapesControlAndBrokenUtf8) {
    const StringCase control[] = {
        {"\x1b", "\\u001B"},
        {"\x0b", "\\u000B"},
        {"a\"b\\c\td\ne/f\r\b\f", "a\\\"b\\\\c\\td\\ne\\/f\\r\\b\\f"},
    };
    for (const StringCase& c : control) EXPECT_EQ(escaped(output_json_string, c.in), c.out);
    // The table tests both sides of an edge. E0 9F BF would decode to U+07FF, which fits in two
    // bytes, so it becomes one question mark; E0 A0 80 is U+0800, the first to need three bytes,
    // and passes whole.
    for (const StringCase& c : kNonAscii)
        EXPECT_EQ(escaped(output_json_string, c.in), c.out) << testing::PrintToString(c.in);
}

TEST(EditorMessages, SexpStringEscapesAndBrokenUtf8) {
    const StringCase control[] = {
        {"a\"b\\c\td\ne/f\r", "a\\\"b\\\\c\\td\\ne/f\\r"},
        {"\x1b\x0b", "\x1b\x0b"},  // other control characters unchanged
    };
    for (const StringCase& c : control) EXPECT_EQ(escaped(output_sexp_string, c.in), c.out);
    for (const StringCase& c : kNonAscii)
        EXPECT_EQ(escaped(output_sexp_string, c.in), c.out) << testing::PrintToString(c.in);
}

// Whatever bytes a document prints (here random ones, as read from /dev/urandom), every
// line written in either spelling is UTF-8.
TEST(EditorMessages, RandomBytesGiveUtf8Lines) {
    // The fixed seed gives the same 65536 bytes on each run, so a failure can be repeated.
    std::mt19937 random(64);
    std::string bytes(1 << 16, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    auto valid = [](const std::string& s) {
        auto p = reinterpret_cast<const unsigned char*>(s.data());
        // Steps from one sequence to the next, and a length of 0 marks bytes that are not UTF-8.
        // An empty string passes, which is why the output is also checked for not being empty.
        for (size_t i = 0, n; i < s.size(); i += n)
            if ((n = qvcommon::utf8_sequence_length(p + i, s.size() - i)) == 0) return false;
        return true;
    };
    auto raw = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int protocol : {0, 1})
        for (bool lines : {false, true}) {
            std::string out =
                emitted(protocol, lines, [&] { editor_append(EDITOR_STREAM_OUT, 0, raw, bytes.size(), ""); });
            EXPECT_FALSE(out.empty());
            EXPECT_TRUE(valid(out)) << "protocol " << protocol << (lines ? " with -lines" : "");
        }
}

TEST(EditorMessages, PointSizes) {
    struct Case {
        double v;
        const char* text;
    };
    // At most three decimals are kept, so 12.3456 gives 12.346, and -0.0001 rounds to 0 without a
    // minus sign. 1e13 and infinity are written as 0 too.
    for (Case c : {Case{0.5, "0.5"}, Case{100, "100"}, Case{12.3456, "12.346"}, Case{595.276, "595.276"},
                   Case{-0.0001, "0"}, Case{1e13, "0"}, Case{INFINITY, "0"}, Case{-7.25, "-7.25"}})
        EXPECT_EQ(pt_text(c.v), c.text) << c.v;
}

TEST(EditorMessages, LineBasedAppendWaitsForCompleteLines) {
    auto b = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    EXPECT_EQ(emitted(0, true, [&] { editor_append(EDITOR_STREAM_LOG, 0, b("first par"), 9, ""); }), "");
    // The call starts at offset 9 and passes the nine pending bytes as its last argument. The t
    // completes "first part", the second string goes on from that line's newline, and "thi" waits
    // for a newline of its own.
    EXPECT_EQ(emitted(0, true, [&] { editor_append(EDITOR_STREAM_LOG, 9, b("t\nsecond\nthi"), 12, "first par"); }),
              "(append-lines log \"first part\" \"\\nsecond\")\n");
    // In line mode the last argument, 1, is written and the byte offset 12 is not; the plain
    // truncate message above writes the offset instead.
    EXPECT_EQ(emitted(1, true, [&] { editor_truncate(EDITOR_STREAM_LOG, 12, 1); }),
              "[\"truncate-lines\", \"log\", 1]\n");
    EXPECT_EQ(emitted(0, true, [&] { editor_truncate(EDITOR_STREAM_OUT, 0, 0); }), "(truncate-lines out 0)\n");
}

}  // namespace
