// Font files in the system's font folders: walked in name order with their subfolders,
// the first path of a file name kept; names found as xetex finds them.
#include <gtest/gtest.h>

#include <filesystem>

#include "qvtest/support.h"
#include "system_font_files.h"

namespace {

namespace fs = std::filesystem;

TEST(SystemFontFiles, WalkVisitsSubfoldersInNameOrder) {
    qvtest::TempDir dir;
    for (const char* file : {"b/Sans.ttf", "a/z/Sans.ttf", "a/Serif.otf", "c/Mono.pfb", "Top.ttf"}) {
        fs::create_directories((dir / file).parent_path());
        dir.write(file, "x");
    }
    fs::create_directory_symlink(dir.path(), dir / "loop");  // followed, but not forever
    auto files = qx::walk_font_folders({(dir / "a").string(), (dir / "b").string(), (dir / "missing").string()});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], std::make_pair(std::string("Serif.otf"), (dir / "a" / "Serif.otf").string()));
    EXPECT_EQ(files[1], std::make_pair(std::string("Sans.ttf"), (dir / "a" / "z" / "Sans.ttf").string()));
    EXPECT_EQ(files[2], std::make_pair(std::string("Sans.ttf"), (dir / "b" / "Sans.ttf").string()));
    EXPECT_FALSE(qx::walk_font_folders({dir.path().string()}).empty());
}

// The machine's own folders, as kpsewhich names them: DejaVu Sans is where xetex finds it.
TEST(SystemFontFiles, FindsWhatKpsewhichFinds) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    auto r = qvtest::run({"kpsewhich", "DejaVuSans.ttf"});
    std::string want = r.out.substr(0, r.out.find('\n'));
    if (want.empty()) QVTEST_SKIP_MISSING("no DejaVuSans.ttf where kpsewhich looks (fonts-dejavu-core)");
    EXPECT_EQ(qx::system_font_file("DejaVuSans.ttf"), want);
    EXPECT_EQ(qx::system_font_file("dejavu/DejaVuSans.ttf"), want);
    EXPECT_EQ(qx::system_font_file("ejavu/DejaVuSans.ttf"), "");
    for (const char* name : {"", "/", "NoSuchFont.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
        EXPECT_EQ(qx::system_font_file(name), "") << name;
}

}  // namespace
