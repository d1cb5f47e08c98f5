// The format file: \dump and loading give back the same tables; a damaged file ends
// the load with the message of what is wrong, never with a write outside a table.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "qvtest/support.h"
#include "run/fmt_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace qxtest;

// Makes one format with make_format, keeps its bytes, log and tables for the suite, and checks the
// file both ways: load_format must give back equal tables, and start_from_format must stop with
// exit code 1 and a fitting message on a changed copy. Changes are made at byte offsets, fixed
// ones among the first items and, further on, ones worked out from the pool_ptr and str_ptr stored
// in the file. The tests read the shared format without changing it, so they don't depend on their
// order.
constexpr const char* bare_ini = "\\dump\n";

class FormatFile : public ::testing::Test {
protected:
    // dir_ has to be set first: make_format works in its folder, and rich_path() is built from it.
    static void SetUpTestSuite() {
        dir_ = new qvtest::TempDir("qx-fmt");
        rich_ = new MadeFormat(make_format(dir_->path(), "rich", rich_format_ini));
        qvtest::write_file(rich_path(), rich_->bytes);
    }
    static void TearDownTestSuite() {
        delete rich_;
        delete dir_;
    }
    static fs::path rich_path() { return dir_->path() / "rich.fmt"; }
    // A copy of the rich format changed by `change`, under its own name.
    static fs::path damaged(const std::string& name, const std::function<void(std::string&)>& change) {
        // The change is applied to a copy, because rich_ serves the tests that follow. A name used
        // again overwrites the earlier file.
        std::string bytes = rich_->bytes;
        change(bytes);
        fs::path p = dir_->path() / (name + ".fmt");
        qvtest::write_file(p, bytes);
        return p;
    }
    // Integers in the file have their high byte first: 0x29a is stored as 00 00 02 9a. The four
    // bytes from `at` on must already exist, since nothing is appended.
    static void put_int(std::string& bytes, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
    // The inverse of put_int. Without the cast to unsigned char, a byte such as 0x9a could be
    // sign-extended and set all the higher bits of v.
    static uint32_t get_int(const std::string& bytes, size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    }
    // Where the words of low memory begin, and the free ring's first block.
    static size_t low_memory_at() {
        // The 36 bytes before the string starts include both counts. Then come 4 bytes for each
        // string start, 2 for each pool unit and nine more integers, of which the first is
        // lo_mem_max and the second rover. With str_ptr 65540 and pool_ptr 10 the sum is 36 + 20 +
        // 20 + 36 = 112.
        const std::string& b = rich_->bytes;
        uint32_t pool_ptr = get_int(b, 28), str_ptr = get_int(b, 32);
        return 36 + 4 * (size_t{str_ptr} - 65535) + 2 * size_t{pool_ptr} + 4 + 4 + 7 * 4;
    }
    static uint32_t rover_in_file() { return get_int(rich_->bytes, low_memory_at() - 32); }

    static qvtest::TempDir* dir_;
    static MadeFormat* rich_;
};

qvtest::TempDir* FormatFile::dir_ = nullptr;
MadeFormat* FormatFile::rich_ = nullptr;

TEST_F(FormatFile, LoadingGivesBackTheTablesAsDumped) {
    // Without entries in the extension, the comparison of the hash tables below would pass without
    // covering that part.
    ASSERT_GT(rich_->tables.scalars[12], 0) << "the hash extension is in use";
    FormatTables loaded = load_format(rich_path());
    // On a mismatch EXPECT_TRUE reports just the failed expression, not the contents of the large
    // tables. The smaller groups below use EXPECT_EQ, which shows the values.
    EXPECT_TRUE(loaded.mem == rich_->tables.mem);
    EXPECT_TRUE(loaded.eqtb == rich_->tables.eqtb);
    EXPECT_TRUE(loaded.hash == rich_->tables.hash);
    EXPECT_TRUE(loaded.prim == rich_->tables.prim);
    EXPECT_TRUE(loaded.str_start == rich_->tables.str_start && loaded.pool == rich_->tables.pool);
    EXPECT_TRUE(loaded.font_info == rich_->tables.font_info);
    EXPECT_EQ(loaded.per_font, rich_->tables.per_font);
    EXPECT_EQ(loaded.hyphenation, rich_->tables.hyphenation);
    EXPECT_EQ(loaded.scalars, rich_->tables.scalars);
}

TEST_F(FormatFile, TheDumpReportsWhatItWrote) {
    const std::string& log = rich_->log;
    EXPECT_NE(log.find("Beginning to dump on file rich.fmt\n (preloaded format=rich 0.0.0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\\font\\nullfont=nullfont\n\\font\\tenrm=cmr10\n\\font\\big=cmr10 at 20.0pt\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" preloaded fonts\n2 hyphenation exceptions\nHyphenation trie of length "), std::string::npos) << log;
    // The operation counts are listed from the highest language number down, so language 1 comes
    // before language 0.
    EXPECT_NE(log.find("\n  1 for language 1\n  3 for language 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" memory locations dumped; current usage is "), std::string::npos);

    qvtest::TempDir dir("qx-fmt-bare");
    // A second format, from a source with nothing but \dump, covers the zero counts that the rich
    // one can't show.
    MadeFormat bare = make_format(dir.path(), "bare", bare_ini);
    EXPECT_NE(bare.log.find("\n0 words of font info for 0 preloaded fonts\n0 hyphenation exceptions\n"), std::string::npos)
        << bare.log;
    // No patterns: no operations, no language pairs, the trailer right after them.
    EXPECT_NE(bare.log.find("has 0 ops out of 35111\n"), std::string::npos) << bare.log;
    // The explicit length is needed because the expected bytes start with a null, at which a plain
    // C string would end.
    EXPECT_EQ(bare.bytes.compare(bare.bytes.size() - 4, 4, std::string("\0\0\x02\x9a", 4)), 0);
    // 0x21 is 33, the serial number that the loader names as expected in
    // WrongMagicOrSerialIsRefused.
    EXPECT_EQ(bare.bytes.compare(0, 8, std::string("TTNC\0\0\0\x21", 8)), 0);
}

TEST_F(FormatFile, TruncationAnywhereStopsWithTheShortRead) {
    const size_t size = rich_->bytes.size();
    // Every cut through the first items, one in low memory, one in the last item. A
    // load that gets as far as the equivalents fills tables of some 200 MB, so cuts
    // spread over the whole file are a slow test.
    std::vector<size_t> cuts = {0, 1, 3, 4, 7, 8, 11, 12, 20, 35, 36, low_memory_at() - 1, low_memory_at() + 5, size - 1};
    for (size_t cut : cuts) {
        // A cut at 0 leaves an empty file, which has to give the same short-read message as the
        // others.
        fs::path p = damaged("cut", [&](std::string& b) { b.resize(cut); });
        // EXPECT_EXIT runs the load in a child process, so its exit doesn't end the test program,
        // and matches the pattern against what the child wrote to stderr.
        EXPECT_EXIT(start_from_format(p), ::testing::ExitedWithCode(1),
                    "could not undump [0-9]+ [0-9]+-byte item\\(s\\) from .*cut\\.fmt")
            << "cut at " << cut << " of " << size;
    }
}

TEST_F(FormatFile, WrongMagicOrSerialIsRefused) {
    // Byte 7 is the low byte of the serial number, so 0x20 turns 33 into 32.
    fs::path serial = damaged("serial", [](std::string& b) { b[7] = 0x20; });
    EXPECT_EXIT(start_from_format(serial), ::testing::ExitedWithCode(1),
                "format file \".*serial\\.fmt\" is of the wrong version: expected 33, found 32");
    fs::path magic = damaged("magic", [](std::string& b) { b[0] = 'X'; });
    EXPECT_EXIT(start_from_format(magic), ::testing::ExitedWithCode(1), "fatal format file error");
    EXPECT_EXIT(start_from_format(dir_->path() / "absent.fmt"), ::testing::ExitedWithCode(1),
                "cannot open the format file \".*absent\\.fmt\"");
}

// Counts and positions out of range, and free rings that do not rise through low
// memory in blocks of two words or more, end the load before anything is indexed.
TEST_F(FormatFile, ItemsOutOfRangeAreRefused) {
    const size_t low = low_memory_at();
    const uint32_t rover = rover_in_file();
    // A memory word takes 8 bytes, so a rover of 20 would lie 160 bytes into low memory. The rows
    // below change the block's size at offset 4 and its link to the next block at offset 8, in the
    // following word.
    const size_t rover_word = low + 8 * size_t{rover};
    struct Row {
        const char* what;
        std::function<void(std::string&)> change;
        const char* message;
    };
    // The expected message depends on how a value is wrong: a str_ptr of -1 is a fatal format
    // error, while 0x7ffffff0 is a count too large for the table. The bad string start sits 40
    // bytes into the starts, at 4 bytes each, hence item 10, and 0x7ffffff0 is the 2147483632 of
    // its message.
    const std::vector<Row> rows = {
        {"hash_high", [](std::string& b) { put_int(b, 8, 0x7fffffff); }, "fatal format file error"},
        {"mem_top", [](std::string& b) { put_int(b, 12, 5); }, "fatal format file error"},
        {"pool_ptr", [](std::string& b) { put_int(b, 28, 0x7fffffff); }, "must increase string_pool_size"},
        {"negative str_ptr", [](std::string& b) { put_int(b, 32, 0xffffffff); }, "fatal format file error"},
        {"str_ptr", [](std::string& b) { put_int(b, 32, 0x7ffffff0); }, "must increase sup_strings"},
        {"a string start", [](std::string& b) { put_int(b, 36 + 40, 0x7ffffff0); }, "item 10 \\(=2147483632\\) of .fmt array"},
        {"lo_mem_max", [low](std::string& b) { put_int(b, low - 36, 12); }, "fatal format file error"},
        {"rover", [low](std::string& b) { put_int(b, low - 32, 5); }, "fatal format file error"},
        {"a one-word free block", [rover_word](std::string& b) { put_int(b, rover_word + 4, 1); }, "fatal format file error"},
        {"a free block past lo_mem_max", [rover_word](std::string& b) { put_int(b, rover_word + 4, 0x3fffffff); },
         "fatal format file error"},
        {"a free ring going down", [rover_word, rover](std::string& b) { put_int(b, rover_word + 8, rover - 3); },
         "fatal format file error"},
        {"a free ring leaving memory", [rover_word](std::string& b) { put_int(b, rover_word + 8, 0x10000000); },
         "fatal format file error"},
    };
    // Each row starts again from the unchanged bytes, so a failure belongs to that row's change
    // alone.
    for (const Row& row : rows) {
        fs::path p = damaged("range", row.change);
        EXPECT_EXIT(start_from_format(p), ::testing::ExitedWithCode(1), row.message) << row.what;
    }
}

// The source first gives the braces their category codes, since INITEX starts without group
// characters. It needs no prepared format and so stands outside the fixture.
TEST(FormatDump, DumpInsideAGroupIsFatal) {
    qvtest::TempDir dir("qx-fmt-group");
    EXPECT_EXIT(make_format(dir.path(), "group", "\\catcode`\\{=1 \\catcode`\\}=2 {\\dump}\n"), ::testing::ExitedWithCode(1),
                "Fatal error, aborting: \\\\dump inside a group");
}

}  // namespace
