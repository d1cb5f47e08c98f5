// The ship log our engine writes beside its XDV file, read by the daemon's parser:
// its page spans are the ones a walk over the finished file finds, and its final
// line gives the file's length.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qvtest/support.h"
#include "xdv.h"

namespace {

namespace fs = std::filesystem;

TEST(EngineShiplog, SpansMatchTheFinishedFile) {
    const fs::path engine = qvtest::program("qx-initex");
    ASSERT_TRUE(fs::exists(engine)) << engine;
    QVTEST_REQUIRE_PROGRAM("kpsewhich");  // for cmr10.tfm
    qvtest::TempDir dir("qx-shiplog");
    dir.write("doc.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\font\\r=cmr10 \\r\n"
              "\\count0=1 \\def\\p{\\shipout\\hbox{page \\special{\\romannumeral 9000 x}}\\advance\\count0 1 }\n"
              "\\p\\p\\p\n\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["VORN_SHIPLOG"] = (dir / "doc.shiplog").string();
    qvtest::RunResult r = qvtest::run({engine.string(), "doc.tex"}, opt);
    ASSERT_TRUE(r.ok()) << r.out << r.err;

    auto log = vornd::xdv::parse_shiplog(qvtest::read_file(dir / "doc.shiplog"));
    ASSERT_TRUE(log) << vornd::xdv::chain_text(log.error());
    const std::string xdv = qvtest::read_file(dir / "doc.xdv");
    auto walked = vornd::xdv::walk(vornd::xdv::as_bytes(xdv));
    ASSERT_TRUE(walked) << vornd::xdv::chain_text(walked.error());
    EXPECT_EQ(log->pages, walked->pages);
    EXPECT_EQ(log->pages.size(), 3u);
    EXPECT_FALSE(log->rewound);
    ASSERT_TRUE(log->done);
    EXPECT_EQ(log->done->pages, 3u);
    EXPECT_EQ(log->done->bytes, xdv.size());
}

// A link at the ship log's name (the daemon's folder it lies in is one a document's Lua
// can write) is refused, never followed: the file it names keeps its bytes, and the
// engine's run and its XDV go on without a ship log.
TEST(EngineShiplog, ALinkAtTheNameIsNotFollowed) {
    const fs::path engine = qvtest::program("qx-initex");
    ASSERT_TRUE(fs::exists(engine)) << engine;
    QVTEST_REQUIRE_PROGRAM("kpsewhich");  // for cmr10.tfm
    qvtest::TempDir dir("qx-shiplog");
    dir.write("doc.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\font\\r=cmr10 \\r \\shipout\\hbox{page}\n\\end\n");
    const fs::path outside = dir.write("outside.txt", "outside bytes");
    fs::create_symlink(outside, dir / "doc.shiplog");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["VORN_SHIPLOG"] = (dir / "doc.shiplog").string();
    const qvtest::RunResult r = qvtest::run({engine.string(), "doc.tex"}, opt);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_EQ(qvtest::read_file(outside), "outside bytes");
    EXPECT_TRUE(fs::exists(dir / "doc.xdv"));
}

TEST(EngineShiplog, NoPagesNoLog) {
    const fs::path engine = qvtest::program("qx-initex");
    ASSERT_TRUE(fs::exists(engine)) << engine;
    qvtest::TempDir dir("qx-shiplog");
    dir.write("empty.tex", "\\end\n");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["VORN_SHIPLOG"] = (dir / "empty.shiplog").string();
    // The run ends normally: a crash would leave no files either.
    const qvtest::RunResult r = qvtest::run({engine.string(), "empty.tex"}, opt);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("No pages of output."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "empty.shiplog"));
    EXPECT_FALSE(fs::exists(dir / "empty.xdv"));
}

}  // namespace
