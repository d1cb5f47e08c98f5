// Printing: numbers, escapes, line wrapping, control-sequence and file names, selectors.
#include <gtest/gtest.h>

#include <string>

#include "bare_engine.h"
#include "qvtest/support.h"

namespace {

using namespace qx;

// Drives the printing routines with small inputs and compares the exact bytes that reach the
// terminal, the log, a write stream, the string pool or the context buffer. The global selector
// decides where a character goes, so a test sets it, prints, and then reads the matching place.
// Column offsets, tally, pool pointer and integer parameters are shared globals too, which is why
// tests set the ones they rely on and table-driven tests clear the captured output before each
// case. The last test stands apart from the fixture and takes its expected line breaks from a real
// xetex run.
class PrintTest : public qxtest::BareEngineTest {};

TEST_F(PrintTest, Numbers) {
    struct Case {
        void (*fn)(int32_t);
        int32_t n;
        const char* out;
    };
    // The smallest integer has no positive counterpart in 32 bits, so print_int cannot simply
    // negate it; it is spelled as a subtraction because 2147483648 is no int literal. print_two
    // keeps the last two digits and drops the sign. print_scaled counts in units of 1/65536 and
    // prints a short decimal that rounds back to the same value: 0.4 * 65536 is 26214.4, so 26214
    // gives 0.4.
    const Case cases[] = {
        {print_int, 0, "0"},
        {print_int, 1234567, "1234567"},
        {print_int, -5, "-5"},
        {print_int, -99999999, "-99999999"},
        {print_int, -100000000, "-100000000"},
        {print_int, -2147483647 - 1, "-2147483648"},
        {print_int, 2147483647, "2147483647"},
        {print_two, 7, "07"},
        {print_two, -1234, "34"},
        {print_hex, 0, "\"0"},
        {print_hex, 0xABC, "\"ABC"},
        {print_roman_int, 1984, "mcmlxxxiv"},
        {print_roman_int, 4, "iv"},
        {print_roman_int, 9, "ix"},
        {print_roman_int, 49, "xlix"},
        {print_roman_int, 3999, "mmmcmxcix"},
        {print_roman_int, 0, ""},
        {print_ucs_code, 0x41, "U+0041"},
        {print_ucs_code, 0x1F600, "U+1F600"},
        {print_scaled, 65536, "1.0"},
        {print_scaled, 32768, "0.5"},
        {print_scaled, -1, "-0.00002"},
        {print_scaled, 0, "0.0"},
        {print_scaled, 26214, "0.4"},
        {print_scaled, 0x3FFFFFFF, "16383.99998"},
        {print_scaled, 655360 + 13107, "10.2"},
    };
    for (const Case& c : cases) {
        clear_output();
        c.fn(c.n);
        EXPECT_EQ(terminal(), c.out) << c.n;
    }
}

TEST_F(PrintTest, CharactersOutsidePrintableAsciiAreEscapedOrUtf8) {
    struct Case {
        int32_t c;
        const char* out;
    };
    // Codes below 0x80 are shown with 64 added or subtracted: 0x1F becomes 0x5F, an underscore,
    // and 0x7F becomes 0x3F, a question mark. 0x85 and 0x9A take two lowercase hex digits instead,
    // and from 0xA0 on the character goes out as UTF-8.
    const Case cases[] = {{0x1F, "^^_"},  {0, "^^@"},         {0x7F, "^^?"},         {0x85, "^^85"},
                          {0x9A, "^^9a"}, {0xA0, "\xC2\xA0"}, {0xE9, "\xC3\xA9"},    {0x3B1, "\xCE\xB1"},
                          {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}, {'A', "A"}};
    for (const Case& c : cases) {
        clear_output();
        print_char(c.c);
        EXPECT_EQ(terminal(), c.out) << c.c;
    }
}

TEST_F(PrintTest, SpecialsGoOutUnescaped) {
    // The flag turns off the ^^ escapes but not the encoding: 0x85 still leaves as the two bytes
    // C2 85. It is global, so it is switched off again after the last character.
    doing_special = true;
    print_char(0x1F);
    print_char(0x7F);
    print_char(0x85);
    doing_special = false;
    EXPECT_EQ(terminal(), std::string("\x1F\x7F\xC2\x85"));
}

TEST_F(PrintTest, LinesWrapAtColumn79AndMultibyteCharactersCountOneColumn) {
    // The line end is written as soon as column 79 is filled, not when an 80th character arrives,
    // so the offset is already back at 0.
    print_cstr(std::string(79, 'x').c_str());
    EXPECT_EQ(term_offset, 0);
    EXPECT_EQ(terminal(), std::string(79, 'x') + "\n");

    clear_output();
    // 78 euro signs are 234 bytes, so a count of bytes would have wrapped long before this point.
    for (int k = 0; k < 78; ++k) print_char(0x20AC);
    EXPECT_EQ(term_offset, 78);
    print_char(0x20AC);
    EXPECT_EQ(term_offset, 0);

    // An escape is three columns: ^^ and its character may be split across lines.
    clear_output();
    print_cstr(std::string(78, 'y').c_str());
    // The first ^ fills column 79 and triggers the break; the second ^ and the A then leave the
    // offset at 2.
    print_char(1);
    EXPECT_EQ(terminal(), std::string(78, 'y') + "^\n^A");
    EXPECT_EQ(term_offset, 2);
}

TEST_F(PrintTest, NewlineCharEndsLinesExceptInThePseudoSelector) {
    int_par(new_line_char_code) = 10;
    print_cstr("a");
    print_char(10);
    print_cstr("b");
    EXPECT_EQ(terminal(), "a\nb");
    EXPECT_EQ(term_offset, 1);

    selector = pseudo_sel;
    // Under pseudo_sel the tally is also the position in trick_buf, so starting from 0 puts ^^J in
    // slots 0 to 2 and the next character in slot 3. The large trick_count keeps the tally below
    // the limit up to which characters are stored.
    tally = 0;
    trick_count = 1000000;
    print_char(10);
    selector = term_only;
    EXPECT_EQ(tally, 3);  // ^^J, not a line end
    EXPECT_EQ(trick_buf[2], 'J');
    // Characters above U+FFFF keep their whole code point in the context buffer.
    selector = pseudo_sel;
    print_char(0x1F600);
    selector = term_only;
    EXPECT_EQ(trick_buf[3], 0x1F600);

    // print of a single character shows the escape when it is not \newlinechar itself.
    clear_output();
    int_par(new_line_char_code) = 'X';
    print('X');
    print(10);
    EXPECT_EQ(terminal(), "\n^^J");
}

TEST_F(PrintTest, NewStringSelectorStoresUtf16) {
    selector = new_string;
    pool_pointer start = pool_ptr;
    // Beyond U+FFFF a character takes two units: 0x1F600 - 0x10000 is 0xF600, whose upper bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    print_char(0x1F600);
    print_char('a');
    print_char(0x3B1);
    selector = term_only;
    EXPECT_EQ(units_since(start), "\\uD83D\\uDE00a\\u03B1");
    // No string was made from these units, so moving the pointer back discards them.
    pool_ptr = start;
}

TEST_F(PrintTest, PoolStringsJoinSurrogatesAndBadNumbersPrintQuestionMarks) {
    str_number s = make_str(U"a\U0001F600b");
    print(s);
    print(-1);
    // str_ptr is the first number not yet in use, so it is just as invalid as -1; each prints
    // three question marks.
    print(str_ptr);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \x80 escape.
    EXPECT_EQ(terminal(), "a\xF0\x9F\x98\x80" "b??????");
}

TEST_F(PrintTest, FreshLineOnlyWhenTheLineIsNotEmpty) {
    print_nl_cstr("a");
    print_nl_cstr("b");
    // print_ln has already brought the column to 0, so the next print_nl_cstr adds no second line
    // end; neither does the very first one.
    print_ln();
    print_nl_cstr("c");
    EXPECT_EQ(terminal(), "a\nb\nc");
}

TEST_F(PrintTest, EscapeCharacterIsPrintedOnlyWhenValid) {
    print_esc_cstr("relax");
    int_par(escape_char_code) = -1;
    print_esc_cstr("relax");
    // 0x110000 is one past the last Unicode code point; like -1 it means that no escape character
    // is printed.
    int_par(escape_char_code) = 0x110000;
    print_esc_cstr("relax");
    int_par(escape_char_code) = '@';
    print_esc_cstr("relax");
    EXPECT_EQ(terminal(), "\\relaxrelaxrelax@relax");
}

TEST_F(PrintTest, ControlSequenceNames) {
    int32_t abc = cs(U"abc");
    struct Case {
        int32_t p;
        const char* cs;
        const char* sprint;
    };
    // print_cs adds a space after a name that would otherwise run into following letters, so \a
    // and \abc get one but \1 and active characters do not. sprint_cs leaves it out. A null sprint
    // marks a number that is checked with print_cs alone.
    const Case cases[] = {
        {single_base + 'a', "\\a ", "\\a"},
        {single_base + '1', "\\1", "\\1"},
        {null_cs, "\\csname\\endcsname ", "\\csname\\endcsname"},
        {active_base + '~', "~", "~"},
        {active_base + 0x1F600, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {single_base + 0x1D400, "\\\xF0\x9D\x90\x80", "\\\xF0\x9D\x90\x80"},
        {abc, "\\abc ", "\\abc"},
        {0, "\\IMPOSSIBLE.", nullptr},
        {undefined_control_sequence, "\\IMPOSSIBLE.", nullptr},
        {eqtb_top + 1, "\\IMPOSSIBLE.", nullptr},
    };
    for (const Case& c : cases) {
        clear_output();
        print_cs(c.p);
        EXPECT_EQ(terminal(), c.cs) << c.p;
        if (c.sprint == nullptr) continue;
        clear_output();
        sprint_cs(c.p);
        EXPECT_EQ(terminal(), c.sprint) << c.p;
    }
    clear_output();
    // A text number at or beyond str_ptr belongs to no string, which differs from a location that
    // can hold no control sequence at all.
    hash[hash_base + 7].text = str_ptr + 5;
    print_cs(hash_base + 7);
    EXPECT_EQ(terminal(), "\\NONEXISTENT.");
    hash[hash_base + 7].text = 0;

    // With \newlinechar a space, the trailing space becomes a line end.
    clear_output();
    int_par(new_line_char_code) = ' ';
    print_cs(abc);
    EXPECT_EQ(terminal(), "\\abc\n");
}

TEST_F(PrintTest, FileNamesAreQuotedWhenNeeded) {
    struct Case {
        std::u32string area, name, ext;
        const char* out;
    };
    // A space or a quote calls for quoting, and the quotes go round area, name and extension
    // together. In the x'y"z case the double quotes close before the inner double quote and single
    // quotes take over, giving "x'y" followed directly by '"z'.
    const Case cases[] = {
        {U"", U"plain", U".tex", "plain.tex"},
        {U"", U"my file", U".tex", "\"my file.tex\""},
        {U"dir/", U"say\"hi", U".tex", "'dir/say\"hi.tex'"},
        {U"", U"it's", U".tex", "\"it's.tex\""},
        // Both kinds of quote: the printer switches quotes around the one that clashes.
        {U"", U"a b\"c", U"", "'a b\"c'"},
        {U"", U"x'y\"z", U"", "\"x'y\"'\"z'"},
        {U"", U"\U0001F600 b", U".tex", "\"\xF0\x9F\x98\x80 b.tex\""},
    };
    for (const Case& c : cases) {
        clear_output();
        // The name is passed before the area, although the area is printed first.
        print_file_name(make_str(c.name), make_str(c.area), make_str(c.ext));
        EXPECT_EQ(terminal(), c.out);
    }
}

TEST_F(PrintTest, LogAndTerminalWrapIndependently) {
    log_file = ttstub_output_open("job.log", 0, output_role::log);
    selector = term_and_log;
    print_cstr("abc");
    selector = log_only;
    // The log already holds abc, so 76 more characters make 79 and wrap it; the terminal gets none
    // of them and stays at column 3.
    print_cstr(std::string(76, 'z').c_str());
    EXPECT_EQ(file_offset, 0);
    EXPECT_EQ(term_offset, 3);
    selector = term_and_log;
    print_nl_cstr("q");
    EXPECT_EQ(terminal(), "abc\nq");
    // The log's line was full and ended by itself; the fresh line for the terminal's
    // sake leaves an empty line in the log.
    EXPECT_EQ(file("job.log"), "abc" + std::string(76, 'z') + "\n\nq");
}

TEST_F(PrintTest, WriteStreamsAndNoPrint) {
    write_file[3] = ttstub_output_open("w.out", 0, output_role::ordinary);
    // Small selector values are write stream numbers, so this one sends the text to write_file[3].
    selector = 3;
    print_cstr("to stream");
    print_ln();
    selector = no_print;
    tally = 0;
    print_cstr("nothing");
    // Suppressed characters are still counted, one for each letter of the word.
    EXPECT_EQ(tally, 7);
    selector = term_only;
    ttstub_output_close(write_file[3]);
    write_file[3] = nullptr;
    EXPECT_EQ(file("w.out"), "to stream\n");
    EXPECT_EQ(terminal(), "");
}

TEST_F(PrintTest, SparseRegisterNumbers) {
    // An integer element keeps its number; others rebuild it from the slots on the path.
    int32_t count_elem = get_node(3);
    // The type packs the kind of register times 64 plus the lowest base-64 digit of the number;
    // 300 is 4 * 64 + 44.
    type(count_elem) = 0 * 64 + 44;
    mem[count_elem + 1].b32.s1 = 300;
    print_sa_num(count_elem);
    int32_t levels[3];
    for (int32_t& p : levels) p = get_node(33);
    type(levels[0]) = 3;  // slot in the parent
    type(levels[1]) = 1;
    type(levels[2]) = 0;
    // Links lead upwards from the element, and each step weighs 64 times more than the one before:
    // slot 3 counts 64s, slot 1 counts 4096s and the top slot 0 adds nothing.
    link(levels[0]) = levels[1];
    link(levels[1]) = levels[2];
    int32_t toks_elem = get_node(2);
    type(toks_elem) = 5 * 64 + 5;
    link(toks_elem) = levels[0];
    print_char(' ');
    print_sa_num(toks_elem);
    EXPECT_EQ(terminal(), "300 4293");  // 5 + 64*3 + 4096*1
}

// The wrap in a real transcript: the reference engine breaks a long \write line at the
// same columns. (Its escapes for control and 8-bit characters follow TeX Live's
// printable-character table, which this engine does not use.)
TEST(PrintReference, LongLinesWrapLikeTheReferenceEngine) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    qvtest::TempDir dir;
    std::string text;
    for (int k = 0; k < 200; ++k) text += static_cast<char>('a' + k % 26);
    // With -ini no format is loaded, so the braces need their category codes set before \write can
    // use them. Stream -1 writes to the log only.
    qvtest::write_file(dir.path() / "w.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\immediate\\write-1{" + text + "}\\end\n");
    auto r = qvtest::run({"xetex", "-ini", "-interaction=batchmode", "w.tex"}, {.cwd = dir.path()});
    std::string log = qvtest::read_file(dir.path() / "w.log");
    size_t at = log.find(text.substr(0, 20));
    ASSERT_NE(at, std::string::npos) << log;
    std::string reference;
    // Copies the log until all 200 letters have been seen, keeping the line breaks between them
    // without counting them. It stops right after the last letter, so the final line end is added
    // by hand.
    for (size_t seen = 0; seen < text.size() && at < log.size(); ++at) {
        reference += log[at];
        if (log[at] != '\n') ++seen;
    }
    reference += '\n';

    qxtest::BareEngine engine;
    log_file = ttstub_output_open("w.log", 0, output_role::log);
    selector = log_only;
    // The log is still at column 0, so no line end comes first and the 200 letters fall into lines
    // of 79, 79 and 42.
    print_nl_cstr(text.c_str());
    print_ln();
    EXPECT_EQ(engine.file("w.log"), reference);
    ttstub_output_close(log_file);
    log_file = nullptr;
}

}  // namespace
