// pathx's writers where the system's word on a file comes last: a close that fails, as a
// network volume's may for a write it took unflushed, is an error with its errno, and what
// the writer made for itself is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <map>
#include <string>

#include "fd.h"
#include "pathx.h"
#include "qvtest/support.h"
#include "stalled_writes.h"

namespace {

namespace fs = std::filesystem;
using vornd::Status;
using vornd::UniqueFd;
namespace pathx = vornd::pathx;

// The files of a folder and their bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = qvtest::read_file(e.path());
    return out;
}

Status as_status(vornd::Result<std::string> made) {
    if (!made) return std::move(made).error();
    return {};
}

// In a folder that holds "f" ("was"), each writer's close fails (EIO): an error with that
// errno, from the close, and the folder as its word says: write_in_place leaves what it
// wrote to its caller, the others leave nothing of theirs.
TEST(PathxWriters, ACloseThatFailsIsAnErrorThatLeavesNothingOfTheWriters) {
    const std::string bytes = "the new bytes";
    const struct Case {
        const char* name;
        std::function<Status(int dir, const fs::path& shown)> write;
        std::map<std::string, std::string> left;
    } cases[] = {
        {"write_in_place",
         [&](int, const fs::path& d) { return pathx::write_in_place(d / "f", bytes); },
         {{"f", bytes}}},
        {"write_sibling_at, unflushed",
         [&](int dir, const fs::path& d) {
             return as_status(pathx::write_sibling_at(dir, d, "f", bytes, 0666, pathx::Flush::no));
         },
         {{"f", "was"}}},
        {"write_sibling_at, flushed",
         [&](int dir, const fs::path& d) { return as_status(pathx::write_sibling_at(dir, d, "f", bytes)); },
         {{"f", "was"}}},
        {"write_whole_at",
         [&](int dir, const fs::path& d) { return pathx::write_whole_at(dir, d, "f", bytes); },
         {{"f", "was"}}},
        {"copy_whole", [&](int, const fs::path& d) { return pathx::copy_whole(d / "f", d / "copy"); }, {{"f", "was"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-writers");
        dir.write("f", "was");
        // Opened before the child starts, so its closes are not the ones that fail.
        const UniqueFd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at);
        const auto run = vornd_test::with_failing_closes([&] {
            const Status written = c.write(at.get(), dir.path());
            return written ? std::string("no error") : vornd_test::errno_told(written.error());
        });
        if (!run.refused.empty()) QVTEST_SKIP_MISSING(run.refused);
        ASSERT_TRUE(run.reported) << run.text;
        EXPECT_THAT(run.text, testing::StartsWith("errno " + std::to_string(EIO) + ":"));
        EXPECT_THAT(run.text, testing::HasSubstr("closing"));
        EXPECT_EQ(files_in(dir.path()), c.left);
    }
}

}  // namespace
