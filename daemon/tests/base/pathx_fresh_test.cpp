// pathx's fresh entries of an open folder: whatever stands at the name (a link to a file or
// a folder outside, a second name of an outside file, a FIFO, a folder, a file) goes as an
// entry, and what the name then holds is the caller's new file or folder; nothing outside
// is written or removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "fd.h"
#include "pathx.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using vornd::UniqueFd;
namespace pathx = vornd::pathx;

// The names of a folder and its files' bytes, its folders' shown as "(folder)".
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = e.is_directory() ? "(folder)" : qvtest::read_file(e.path());
    return out;
}

TEST(PathxFresh, WhatStoodAtTheNameGoesAndNothingOutsideIsTouched) {
    using Put = std::function<void(const fs::path& at, const fs::path& outside)>;
    const struct Row {
        const char* name;
        Put put;
    } rows[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a file", [](const fs::path& at, const fs::path&) { qvtest::write_file(at, "an earlier run's"); }},
        {"a link to an outside file",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "target", at); }},
        {"a link to an outside folder",
         [](const fs::path& at, const fs::path& outside) { fs::create_directory_symlink(outside, at); }},
        {"a dangling link",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "no", at); }},
        {"a second name of an outside file",
         [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside / "target", at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a folder",
         [](const fs::path& at, const fs::path&) {
             fs::create_directories(at / "deeper");
             qvtest::write_file(at / "deeper" / "x", "x");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir("vorn-fresh"), outside("vorn-fresh-outside");
        outside.write("target", "outside bytes");
        const UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at);

        row.put(dir / "log", outside.path());
        auto file = pathx::create_fresh_at(at.get(), dir / "log", "log", 0600);
        ASSERT_TRUE(file) << file.error().report();
        ASSERT_EQ(pathx::write_all(file->get(), "new bytes"), 0);
        file->reset();

        row.put(dir / "work", outside.path());
        auto folder = pathx::fresh_dir_at(at.get(), dir / "work", "work");
        ASSERT_TRUE(folder) << folder.error().report();
        EXPECT_EQ(folder->path, dir / "work");
        qvtest::write_file(dir / "work" / "made", "through the folder");

        EXPECT_EQ(listing(dir.path()),
                  (std::map<std::string, std::string>{{"log", "new bytes"}, {"work", "(folder)"}}));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "log")));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "work")));
        EXPECT_EQ(listing(dir / "work"), (std::map<std::string, std::string>{{"made", "through the folder"}}));
        EXPECT_EQ(listing(outside.path()), (std::map<std::string, std::string>{{"target", "outside bytes"}}));
    }
}

}  // namespace
