#include "platform_jobwatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// What the walk counts for the tree below `dir`, as std::filesystem sees it: each entry's
// blocks, one block of 4 KiB at least.
uint64_t expected_bytes(const fs::path& dir) {
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0) continue;
        const uint64_t used = uint64_t(st.st_blocks) * 512u;
        bytes += used > 4096 ? used : 4096;
    }
    return bytes;
}

// A chain of `depth` folders named `name` below `dir`, with a file of `bytes` bytes at each
// depth listed in `files_at`: the innermost folder.
fs::path chain(const fs::path& dir, const std::string& name, int depth, const std::vector<int>& files_at,
               size_t bytes) {
    fs::path p = dir;
    for (int d = 1; d <= depth; d++) {
        p /= name;
        fs::create_directory(p);
        for (int at : files_at)
            if (at == d) qvtest::write_file(p / ("f" + std::to_string(d)), std::string(bytes, 'x'));
    }
    return p;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Trees far deeper than the folders the walk holds open at once (16), with files at every
// level and beside the deep chains, and folders the walk comes back to from deep below:
// counted whole, each entry once, and removed whole.
TEST(JobWatch, TheWalkCountsAndRemovesATreeOfAnyDepth) {
    struct Case {
        const char* name;
        int depth;
    };
    for (const Case c : {Case{"shallow", 3}, Case{"as deep as the walk holds", 16}, Case{"45 folders", 45},
                         Case{"300 folders", 300}}) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir tmp("qv-jobwatch");
        const fs::path root = tmp.path() / "job";
        fs::create_directory(root);
        std::vector<int> levels;
        for (int d = 1; d <= c.depth; d += 7) levels.push_back(d);
        levels.push_back(c.depth);
        // Two chains side by side, and siblings of them at the top and half way down.
        const fs::path a = chain(root, "a", c.depth, levels, 5000);
        chain(root, "b", c.depth, {c.depth / 2 + 1, c.depth}, 70000);
        chain(root / "a", "s", 3, {1, 2, 3}, 100);
        for (int i = 0; i < 40; i++) qvtest::write_file(root / ("top" + std::to_string(i)), "x");
        fs::create_directory(a / "last");
        qvtest::write_file(a / "last" / "file", std::string(9000, 'y'));

        Fd dir{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(dir.fd, 0);
        const uint64_t expected = expected_bytes(root);
        EXPECT_EQ(qvl_jobwatch::tree_bytes(dir.fd, UINT64_MAX), expected);
        // Counting stops at its bound, past it by one entry at most.
        const uint64_t stopped = qvl_jobwatch::tree_bytes(dir.fd, expected / 2);
        EXPECT_GE(stopped, expected / 2);
        EXPECT_LT(stopped, expected / 2 + 80000);

        qvl_jobwatch::remove_tree(dir.fd);
        EXPECT_TRUE(fs::is_empty(root)) << "left: " << expected_bytes(root) << " bytes";
        EXPECT_EQ(qvl_jobwatch::tree_bytes(dir.fd, UINT64_MAX), 0u);
    }
}

// A file deleted once opened is counted for what it takes, once however many descriptors
// and processes hold it, for any descendant of the process asked about and no other.
TEST(JobWatch, FilesHeldOpenWithNoNameAreCountedOnceOverTheDescendants) {
    qvtest::TempDir tmp("qv-jobwatch");
    const int proc = qvl_jobwatch::open_proc();
    ASSERT_GE(proc, 0);
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const std::string path = (tmp.path() / "scratch").string();
    // A child holds a deleted file of 1 MiB twice, and its child (a grandchild here) holds it
    // once more and a file of its own of 2 MiB; the child then opens one of 512 KiB its child
    // does not hold. They wait until the test lets them go.
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        const int f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        const std::string mib(1 << 20, 'x');
        (void)!write(f, mib.data(), mib.size());
        unlink(path.c_str());
        (void)!dup(f);
        if (fork() == 0) {
            const std::string own = path + "-own";
            const int g = open(own.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            for (int i = 0; i < 2; i++) (void)!write(g, mib.data(), mib.size());
            unlink(own.c_str());
            fsync(g);
            (void)!write(ready[1], "g", 1);
            char c;
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        const std::string mine = path + "-mine";
        const int m = open(mine.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        (void)!write(m, mib.data(), mib.size() / 2);
        unlink(mine.c_str());
        fsync(f);
        fsync(m);
        (void)!write(ready[1], "c", 1);
        char c;
        (void)!read(hold[0], &c, 1);
        wait(nullptr);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    close(hold[0]);
    char c[2];
    ASSERT_EQ(read(ready[0], c, 1), 1);
    ASSERT_EQ(read(ready[0], c + 1, 1), 1);
    const uint64_t held = qvl_jobwatch::unlinked_bytes_below(proc, getpid());
    pid_t grandchild = 0;
    qvl_jobwatch::each_child(proc, child, [&](pid_t g) { grandchild = g; });
    const uint64_t below_child = qvl_jobwatch::unlinked_bytes_below(proc, child);
    const uint64_t below_grandchild = qvl_jobwatch::unlinked_bytes_below(proc, grandchild);
    close(hold[1]);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(proc);
    // Each counted as the volume gives it room, at least as large as written.
    constexpr uint64_t kMiB = 1 << 20;
    EXPECT_GE(held, 3 * kMiB + kMiB / 2);
    EXPECT_LT(held, 4 * kMiB) << "the shared file counted more than once";
    EXPECT_GT(grandchild, 0);
    EXPECT_GE(below_child, 3 * kMiB) << "the grandchild's files are the child's descendants'";
    EXPECT_LT(below_child, 3 * kMiB + kMiB / 2) << "the child's own file is not its descendants'";
    EXPECT_EQ(below_grandchild, 0u);
}

}  // namespace
