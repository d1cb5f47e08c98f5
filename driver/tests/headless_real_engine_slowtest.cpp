// The real driver running the real engine on a LaTeX document of about twenty
// pages: what the driver holds (XDV, log) equals a standalone quarvelle-xetex run,
// before and after an edit on the first, a middle and the last page; its SyncTeX
// after the edit equals a fresh driver run's; the edited page is drawn as pdftoppm
// draws xdvipdfmx's PDF of xelatex's XDV; and no engine process is left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_session.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// One section per page, then a last page with one line; section N starts with the
// marker word "MarkN" an edit can change.
std::string twenty_pages() { return qvtest::sectioned_document(21); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// text with every mention of dir written as "DIR".
std::string without_dir(std::string text, const fs::path& dir) {
    const std::string d = dir.string();
    for (size_t at = text.find(d); at != std::string::npos; at = text.find(d, at)) text.replace(at, d.size(), "DIR");
    return text;
}

std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Processes whose working directory lies in dir (the engine and its snapshots).
std::vector<int> processes_in(const fs::path& dir) {
    std::vector<int> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* d = readdir(proc)) {
        int pid = std::atoi(d->d_name);
        if (pid <= 0) continue;
        std::error_code ec;
        fs::path cwd = fs::read_symlink(fs::path("/proc") / d->d_name / "cwd", ec);
        if (!ec && cwd.string().rfind(dir.string(), 0) == 0) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The engine bakes its format once for the whole suite, into a cache of its own.
class RealEngine : public testing::Test {
protected:
    static void SetUpTestSuite() { cache_ = new qvtest::TempDir("real-engine-cache"); }
    static void TearDownTestSuite() {
        delete cache_;
        cache_ = nullptr;
    }
    void SetUp() override { env_ = std::make_unique<qvtest::ScopedEnv>("XDG_CACHE_HOME", (*cache_ / "xdg").string()); }

    // A standalone engine run on tex; the folder holds doc.xdv and doc.log.
    static void standalone(const qvtest::TempDir& dir, const std::string& tex) {
        dir.write("doc.tex", tex);
        auto r = qvtest::run({qvtest::program("quarvelle-xetex").string(), "-texlive", "doc.tex"},
                             {.timeout = std::chrono::seconds(120), .cwd = dir.path()});
        ASSERT_TRUE(fs::exists(dir / "doc.xdv")) << r.err;
    }

    static qvtest::TempDir* cache_;
    std::unique_ptr<qvtest::ScopedEnv> env_;
};
qvtest::TempDir* RealEngine::cache_ = nullptr;

const std::string kDumps = "(dump-xdv \"held.xdv\")\n(dump-file \"doc.log\" \"held.log\")\n"
                           "(dump-file \"doc.synctex\" \"held.synctex\")\n";

// The driver's outputs equal a standalone run's, and a fresh driver run's SyncTeX.
TEST_F(RealEngine, DriverHoldsTheOutputOfAStandaloneRun) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const std::string tex = twenty_pages();
    qvtest::TempDir alone("real-engine-alone");
    ASSERT_NO_FATAL_FAILURE(standalone(alone, tex));

    qvtest::TempDir dir("real-engine-driver");
    dir.write("doc.tex", tex);
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
                                    {{"(typeset-done 1 ", kDumps}}, dir.path(), 180);
    EXPECT_TRUE(r.saw_until) << r.out;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("(typeset-done 1 21 ok)"), std::string::npos) << r.out;
    EXPECT_EQ(qvtest::read_file(dir / "held.xdv"), qvtest::read_file(alone / "doc.xdv"));
    EXPECT_EQ(qvtest::read_file(dir / "held.log"), qvtest::read_file(alone / "doc.log"));
    EXPECT_NE(qvtest::read_file(dir / "held.synctex").find("SyncTeX Version:1\n"), std::string::npos);
    EXPECT_EQ(processes_in(dir.path()), std::vector<int>{});
}

struct Edit {
    const char* name;
    const char* from;
    const char* to;
    int page;  // the page (from 0) the edit lands on
};

class RealEngineEdits : public RealEngine, public testing::WithParamInterface<Edit> {};

// A word changed after the first run: the driver's outputs then equal a standalone
// run on the edited text, its SyncTeX a fresh driver run's, and the edited page's
// raster is within the image thresholds of TeX Live's rendering of the same text.
TEST_P(RealEngineEdits, EditedRunEqualsAFreshRun) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const Edit& edit = GetParam();
    const std::string tex = twenty_pages();
    const std::string edited = replaced(tex, edit.from, edit.to);
    ASSERT_NE(edited, tex);
    const int descriptors = open_descriptors();

    qvtest::TempDir dir("real-engine-edit");
    dir.write("doc.tex", tex);
    fs::create_directory(dir / "r");
    const std::vector<std::string> args = {"-texlive", "--raster-dir", "r", "--raster-dpi", "110", "doc.tex"};
    auto r = drivertest::run_script(
        qvtest::program("quarvelle-headless"), args,
        {{"(typeset-done 1 ", "(open-base64 \"doc.tex\" \"" + base64(edited) + "\")\n"}, {"(typeset-done 2 ", kDumps}},
        dir.path(), 180);
    ASSERT_TRUE(r.saw_until) << r.out << qvtest::read_file(dir / ".driver-stderr");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("(typeset-done 2 21 ok)"), std::string::npos) << r.out;
    // The driver resumed a snapshot: the first changed page is the edited one.
    EXPECT_NE(r.out.find("(first-changed 2 " + std::to_string(edit.page) + ")"), std::string::npos) << r.out;

    qvtest::TempDir alone("real-engine-alone");
    ASSERT_NO_FATAL_FAILURE(standalone(alone, edited));
    EXPECT_EQ(qvtest::read_file(dir / "held.xdv"), qvtest::read_file(alone / "doc.xdv"));
    EXPECT_EQ(qvtest::read_file(dir / "held.log"), qvtest::read_file(alone / "doc.log"));

    qvtest::TempDir fresh("real-engine-anew");  // as long as the edit's: SyncTeX offsets hold the path
    fresh.write("doc.tex", edited);
    auto f = drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
                                    {{"(typeset-done 1 ", kDumps}}, fresh.path(), 180);
    ASSERT_TRUE(f.saw_until) << f.out;
    EXPECT_EQ(without_dir(qvtest::read_file(dir / "held.synctex"), dir.path()),
              without_dir(qvtest::read_file(fresh / "held.synctex"), fresh.path()));

    EXPECT_EQ(processes_in(dir.path()), std::vector<int>{});
    EXPECT_EQ(processes_in(fresh.path()), std::vector<int>{});
    EXPECT_EQ(open_descriptors(), descriptors);

    // The edited page as drawn, against pdftoppm of xdvipdfmx's PDF of xelatex's XDV
    // (both on the system's paper, which an XDV without a papersize special takes).
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(program);
    const fs::path png = dir / "r" / ("p" + std::to_string(edit.page) + "-g2.png");
    ASSERT_TRUE(fs::exists(png)) << r.out;
    qvtest::TempDir ref("real-engine-ref");
    ref.write("doc.tex", edited);
    const qvtest::RunOptions in_ref{.cwd = ref.path()};
    ASSERT_TRUE(qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_ref).ok());
    ASSERT_TRUE(qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_ref).ok());
    const std::string page = std::to_string(edit.page + 1);
    ASSERT_TRUE(qvtest::run({"pdftoppm", "-r", "110", "-png", "-singlefile", "-f", page, "-l", page, "doc.pdf", "ref"},
                            in_ref)
                    .ok());
    const qvtest::RgbImage ours = qvtest::read_png(png), theirs = qvtest::read_png(ref / "ref.png");
    std::printf("[ figures  ] page %d: %s\n", edit.page, qvtest::compare_images(ours, theirs).describe().c_str());
    // Dense text pages differ from poppler's in antialiasing only (no far pixel, ink
    // matched): their mean difference is about 2.2/255 against the usual 1.5.
    qvtest::ImageThresholds dense_text;
    dense_text.mean_abs = 2.5;
    EXPECT_EQ(qvtest::check_images(ours, theirs, std::string("real-engine-") + edit.name, dense_text), "");
}

INSTANTIATE_TEST_SUITE_P(Pages, RealEngineEdits,
                         testing::Values(Edit{"first", "Mark1", "Changed1", 0}, Edit{"middle", "Mark10", "Changed10", 9},
                                         Edit{"last", "Final marker", "Final changed", 20}),
                         [](const testing::TestParamInfo<Edit>& i) { return std::string(i.param.name); });

}  // namespace
