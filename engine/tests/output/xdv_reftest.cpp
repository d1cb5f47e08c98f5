// Pages shipped by INITEX documents compared with TeX Live: each document of
// engine/tests/output/documents is run by qx-initex and by `xetex -ini -etex -no-pdf`
// in folders of their own; the XDV files must be equal after normalisation (one line
// per instruction, the preamble comment and the padding length dropped, page
// pointers as page numbers) and so must the logs (the byte count of the "Output
// written" line aside). xdvipdfmx must convert our file cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "qvcommon/xdv_format.h"
#include "qvtest/support.h"
#include "xdv_normaliser.h"

namespace {

namespace fs = std::filesystem;
namespace op = qvcommon::xdv::op;
using qxtest::normalise_log;
using qxtest::normalise_xdv;

struct Outcome {
    qvtest::RunResult result;
    std::string log, xdv;
};

Outcome run_in(const fs::path& dir, const std::vector<std::string>& argv, const std::string& name) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(120);
    opt.env["SOURCE_DATE_EPOCH"] = "1769900000";
    opt.env["FORCE_SOURCE_DATE"] = "1";
    opt.env["TZ"] = "UTC";
    Outcome r{qvtest::run(argv, opt), {}, {}};
    if (fs::exists(dir / (name + ".log"))) r.log = qvtest::read_file(dir / (name + ".log"));
    if (fs::exists(dir / (name + ".xdv"))) r.xdv = qvtest::read_file(dir / (name + ".xdv"));
    return r;
}

TEST(XdvNormaliser, DropsTheCommentAndNamesPages) {
    std::string pre = {char(247), 7, 1, char(0x83), char(0x92), char(0xC0), 0x1C, 0x3B, 0, 0, 0, 0, 3, char(0xE8), 2, 'a', 'b'};
    std::string bop(45, '\0');
    bop[0] = char(op::kBop);
    for (int k = 41; k < 45; ++k) bop[k] = char(0xFF);
    std::string page = bop + std::string{char(op::kRight1 + 1), 0, char(128), char(op::kEop)};
    std::string post(29, '\0');
    post[0] = char(op::kPost);
    post[4] = static_cast<char>(pre.size());
    std::string tail = {char(op::kPostPost), 0, 0, 0, 0, 7};
    std::string file = pre + page + post + tail + std::string(4, char(op::kPadding));
    std::string text = normalise_xdv(file);
    EXPECT_NE(text.find("previous -1\nright2 128\neop\npost last page 1 "), std::string::npos) << text;
    EXPECT_EQ(text.find("bad padding"), std::string::npos);
    EXPECT_NE(normalise_xdv(file.substr(0, file.size() - 1)).find("bad padding of 3"), std::string::npos);

    // Resolved, w1 5 / push / w0 / w1 7 / pop / w0 / y1 -2 / y0 print their amounts;
    // a pop restores the w of its push.
    std::string moves = bop + std::string{char(148), 5, char(op::kPush), char(147), char(148), 7, char(op::kPop),
                                          char(147), char(162), char(-2), char(161), char(op::kEop)};
    std::string resolved = normalise_xdv(pre + moves + post + tail + std::string(4, char(op::kPadding)), true);
    EXPECT_NE(resolved.find("right 5\npush\nright 5\nright 7\npop\nright 5\ndown -2\ndown -2\neop"),
              std::string::npos)
        << resolved;
}

class XdvReference : public ::testing::TestWithParam<const char*> {};

TEST_P(XdvReference, PagesEqualXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const std::string name = GetParam();
    const fs::path source = qvtest::source_dir() / "engine" / "tests" / "output" / "documents" / (name + ".tex");
    ASSERT_TRUE(fs::exists(source)) << source;
    qvtest::TempDir ours("qx-xdv-ours");
    qvtest::TempDir theirs("qx-xdv-xetex");
    // Files a document reads (pictures) lie in a folder beside it.
    const fs::path files = source.parent_path() / (name + ".files");
    for (const fs::path& dir : {ours.path(), theirs.path()}) {
        fs::copy_file(source, dir / (name + ".tex"));
        if (fs::is_directory(files))
            for (const auto& e : fs::directory_iterator(files)) fs::copy_file(e.path(), dir / e.path().filename());
    }

    Outcome ref = run_in(theirs.path(), {"xetex", "-ini", "-etex", "-no-pdf", "-no-shell-escape", name + ".tex"}, name);
    ASSERT_FALSE(ref.xdv.empty()) << "xetex wrote no XDV:\n" << ref.result.out;
    Outcome run = run_in(ours.path(), {qvtest::program("qx-initex").string(), name + ".tex"}, name);
    ASSERT_EQ(run.result.err.find("not implemented:"), std::string::npos) << run.result.err;
    ASSERT_FALSE(run.xdv.empty()) << run.result.out << run.result.err;

    EXPECT_PRED_FORMAT2(qvtest::SameText, normalise_xdv(run.xdv), normalise_xdv(ref.xdv));
    EXPECT_PRED_FORMAT2(qvtest::SameText, normalise_log(run.log), normalise_log(ref.log));
    if (fs::exists(theirs / "notes.tex")) {
        ASSERT_TRUE(fs::exists(ours / "notes.tex"));
        EXPECT_EQ(qvtest::read_file(ours / "notes.tex"), qvtest::read_file(theirs / "notes.tex"));
    }

    QVTEST_REQUIRE_PROGRAM("xdvipdfmx");
    qvtest::RunOptions opt;
    opt.cwd = ours.path();
    opt.timeout = std::chrono::seconds(120);
    qvtest::RunResult pdf = qvtest::run({"xdvipdfmx", "-q", "-o", name + ".pdf", name + ".xdv"}, opt);
    EXPECT_TRUE(pdf.ok()) << pdf.out << pdf.err;
    EXPECT_TRUE(fs::exists(ours.path() / (name + ".pdf")));
}

// shipout: TFM text and ligatures, rules, glue set both ways, the three kinds of
//   leaders in both directions, \special of 255 and 300 bytes and non-ASCII, \openout,
//   \write (to a stream, to the log, \write18, inside leaders), \closeout, the page
//   size set and unset, an upwards vbox, raised and lowered boxes
// manyfonts: 300 fonts, so every font selection and definition form is written
// pages: 200 pages with 900-byte specials, crossing the buffer halves many times
// native: OpenType and Graphite fonts as glyph arrays, with their definitions
// pictures: \XeTeXpicfile and \XeTeXpdffile with their options, \XeTeXpdfpagecount
// texxet: mixed directions reversed at ship-out, and its direction problems
// mathnotes: inline math and footnotes through the page builder and an output routine
// display: displays on the main vertical list with the page builder: numbers,
//   display penalties that break pages, lines laid out for a text direction
INSTANTIATE_TEST_SUITE_P(Documents, XdvReference,
                         ::testing::Values("shipout", "manyfonts", "pages", "native", "pictures", "texxet", "mathnotes",
                                           "display"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
