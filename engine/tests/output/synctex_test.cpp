// The SyncTeX file as this engine writes it (VORN_STREAM_SYNCTEX=1 under qx-initex):
// its layout and check points, the switch through \synctex, and a page too large to
// ship, which gets no sheet.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qvcommon/synctex_records.h"
#include "qvtest/support.h"
#include "xetex-synctex.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    std::string synctex, log, err;
    bool has_synctex = false;
};

Outcome run_document(const std::string& body, const std::string& part = "") {
    qvtest::TempDir dir("qx-synctex");
    dir.write("doc.tex", "\\scrollmode\\catcode`\\{=1 \\catcode`\\}=2 \\font\\x=cmr10 \\x\n" + body + "\n\\end\n");
    if (!part.empty()) dir.write("part.tex", part);
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["VORN_STREAM_SYNCTEX"] = "1";
    qvtest::RunResult r = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    Outcome out;
    out.err = r.err;
    out.has_synctex = fs::exists(dir / "doc.synctex");
    if (out.has_synctex) out.synctex = qvtest::read_file(dir / "doc.synctex");
    if (fs::exists(dir / "doc.log")) out.log = qvtest::read_file(dir / "doc.log");
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(SyncTex, LayoutAndCheckPoints) {
    Outcome r = run_document("\\input part \\shipout\\hbox{a\\kern1pt b}\\shipout\\vbox{\\hbox{c}}",
                             "\\message{in part}\n");
    ASSERT_TRUE(r.has_synctex) << r.err;
    std::vector<std::string> lines = lines_of(r.synctex);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "SyncTeX Version:1");
    EXPECT_EQ(lines[1].rfind("Input:1:/", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("/./doc.tex"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("Input:2:/", 0), 0u) << lines[2];
    const std::vector<std::string> header = {"Output:pdf", "Magnification:1000", "Unit:1", "X Offset:0",
                                             "Y Offset:0", "Content:"};
    for (size_t k = 0; k < header.size(); ++k) EXPECT_EQ(lines[3 + k], header[k]);
    EXPECT_EQ(lines[10], "{1");
    EXPECT_NE(r.synctex.find("\n}1\n"), std::string::npos);
    EXPECT_NE(r.synctex.find("\n{2\n"), std::string::npos);
    EXPECT_EQ(lines.back(), "Post scriptum:");

    // Each check point gives the bytes from the start of the previous one (or of the file).
    size_t previous = 0;
    int checks = 0;
    for (size_t at = 0; at < r.synctex.size();) {
        size_t end = r.synctex.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        if (r.synctex[at] == '!') {
            EXPECT_EQ(std::stoul(r.synctex.substr(at + 1, end - at - 1)), at - previous) << "check point at " << at;
            previous = at;
            ++checks;
        }
        at = end + 1;
    }
    EXPECT_EQ(checks, 6);  // two per page, two around the postamble

    // Every line parses with the record reader the driver uses.
    int positions = 0;
    for (const std::string& l : lines) {
        qvsynctex::record rec;
        EXPECT_TRUE(qvsynctex::parse_record(l.data(), l.data() + l.size(), rec)) << l;
        positions += rec.kind != qvsynctex::KIND_OTHER;
    }
    EXPECT_GT(positions, 6);
}

TEST(SyncTex, SwitchedOffAtTheFirstPageStaysOff) {
    Outcome r = run_document("\\synctex=0 \\shipout\\hbox{a}\\synctex=1 \\shipout\\hbox{b}\\shipout\\hbox{c}");
    EXPECT_FALSE(r.has_synctex);
    const std::string warning = "SyncTeX was disabled -- changing the value of \\synctex has no effect";
    size_t first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "warned more than once";
}

TEST(SyncTex, AHugePageGetsNoSheet) {
    Outcome r = run_document("\\shipout\\hbox{a}{\\voffset=10000pt \\shipout\\vbox to 10000pt{}}\\shipout\\hbox{b}");
    ASSERT_TRUE(r.has_synctex) << r.err;
    EXPECT_NE(r.log.find("! Huge page cannot be shipped out."), std::string::npos) << r.log;
    // Pages 1 and 2 are the two shipped; the dropped one left no "{2" and "}1" pair.
    std::vector<std::string> sheets;
    for (const std::string& l : lines_of(r.synctex))
        if (!l.empty() && (l[0] == '{' || l[0] == '}')) sheets.push_back(l);
    EXPECT_EQ(sheets, (std::vector<std::string>{"{1", "}1", "{2", "}2"}));
}

}  // namespace

namespace {

// Driver runs: the end of an input file is recorded as "/" and its tag, where the
// writing has got to; inputs still open at the end are closed before the postamble.
class SyncTexDriverTest : public qxtest::EngineTest {
protected:
    void TearDown() override {
        qx::synctex_enabled = false;
        qx::synctex_quarvelle_extension = false;
        qxtest::EngineTest::TearDown();
    }
};

TEST_F(SyncTexDriverTest, InputEndsAreRecorded) {
    using namespace qx;
    synctex_enabled = true;
    synctex_quarvelle_extension = true;
    synctex_init_command();
    ASSERT_EQ(int_par(synctex_code), 1);
    open_log_file();
    synctex_start_input();  // the primary file: tag 1, remembered
    const int32_t primary = cur_input.synctex_tag;
    cur_input.synctex_tag = 0;
    synctex_start_input();  // an \input file: tag 2, opens the file
    EXPECT_EQ(primary, 1);
    EXPECT_EQ(cur_input.synctex_tag, 2);
    synctex_end_file_reading();
    cur_input.synctex_tag = 0;
    synctex_end_file_reading();  // a level without a tag writes nothing
    ship_out(hpack(null_pointer, 0, 1));
    cur_input.synctex_tag = primary;
    synctex_end_file_reading();
    synctex_terminate();
    const std::string text = file("texput.synctex");
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "SyncTeX Version:1");
    EXPECT_EQ(lines[1].rfind("Input:1:", 0), 0u);
    EXPECT_EQ(lines[2].rfind("Input:2:", 0), 0u);
    EXPECT_EQ(lines[3], "/2");
    EXPECT_EQ(lines[4], "Output:pdf");
    const size_t end_of_page = text.find("\n}1\n"), last = text.find("\n/1\n"), post = text.find("Postamble:");
    ASSERT_NE(end_of_page, std::string::npos) << text;
    EXPECT_LT(end_of_page, last);
    EXPECT_LT(last, post);
    EXPECT_EQ(text.find("/0"), std::string::npos);
}

}  // namespace
