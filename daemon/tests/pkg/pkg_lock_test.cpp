// The install lock and the tree helpers.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pkg.h"
#include "pkg_bootstrap.h"
#include "pkg/tlfixture.h"

namespace vornd::pkg {
namespace {

using namespace std::chrono_literals;
namespace pb = pkg_bootstrap;

TEST(InstallLock, SecondTakerWaitsThenNamesTheDeadline) {
    qvtest::TempDir d;
    auto first = acquire_lock_unless_killed(d.path(), 1s, nullptr);
    ASSERT_TRUE(first) << first.error().report();
    auto second = acquire_lock_unless_killed(d.path(), 300ms, nullptr);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("held by another process past the 300ms deadline"), std::string::npos)
        << second.error().message();
    auth::KillSwitch ks;
    ks.kill();
    auto canceled = acquire_lock_unless_killed(d.path(), 10s, &ks);
    ASSERT_FALSE(canceled);
    EXPECT_NE(canceled.error().message().find("canceled while waiting for the install lock"), std::string::npos);
    first = Error::msg("dropped");
    EXPECT_TRUE(acquire_lock_unless_killed(d.path(), 0s, nullptr));
    struct stat st{};
    ASSERT_EQ(::lstat((d / ".vorn-install.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
}

TEST(InstallLock, HeldAcrossProcessesAndNeverThroughALink) {
    qvtest::TempDir d;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open((d / ".vorn-install.lock").c_str(), O_WRONLY | O_CREAT, 0644);
        ::flock(fd, LOCK_EX);
        (void)!::write(ready[1], "x", 1);
        ::usleep(600 * 1000);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_FALSE(acquire_lock_unless_killed(d.path(), 100ms, nullptr));
    EXPECT_TRUE(acquire_lock_unless_killed(d.path(), 5s, nullptr));  // the child ends first
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    qvtest::TempDir e;
    std::filesystem::create_symlink(e / "elsewhere", e / ".vorn-install.lock");
    EXPECT_FALSE(acquire_lock_unless_killed(e.path(), 0s, nullptr));
    EXPECT_FALSE(std::filesystem::exists(e / "elsewhere"));
}

TEST(TreeHelpers, TlpdbNamesBinDirReleaseAndLsR) {
    qvtest::TempDir d;
    d.write("tlpkg/texlive.tlpdb", "name  a  \r\n  name b\nname \nname c.x86_64-linux\nnamed d\n");
    auto names = pb::installed_packages(d.path());
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::set<std::string>{"a", "c.x86_64-linux"}));
    EXPECT_FALSE(pb::installed_packages(d / "none"));

    d.write("bin/x86_64-linux/tlmgr", "");
    d.write("bin/stray", "");
    auto bin = pb::find_bin_dir(d.path());
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(bin));
    EXPECT_EQ(std::get<std::filesystem::path>(bin), d / "bin" / "x86_64-linux");
    std::filesystem::create_directories(d / "bin" / "aarch64-linux");
    auto two = pb::find_bin_dir(d.path());
    ASSERT_TRUE(std::holds_alternative<Fail>(two));
    EXPECT_NE(std::get<Fail>(two).message.find("ambiguous platform dirs"), std::string::npos);

    const std::pair<const char*, std::optional<std::string>> releases[] = {
        {"TeX Live 2025 was installed\n", "2025"}, {"x 20251 2026\r\n2027", "2026"}, {"", std::nullopt},
        {"no year\n2024", std::nullopt}, {"\xff 2024", std::nullopt}};
    for (auto [content, want] : releases) {
        d.write("release-texlive.txt", content);
        EXPECT_EQ(read_tree_release(d.path()), want) << content;
    }
}

TEST(TreeHelpers, LsRGuaranteedByTheTreesMktexlsr) {
    vornd_test::TlFixture f;
    f.make_repo({"amsmath"});
    f.install_tree();
    const auto bin = f.root / "bin" / "x86_64-linux";
    std::filesystem::remove(f.root / "texmf-dist" / "ls-R");
    auth::KillSwitch ks;
    EXPECT_EQ(pb::ensure_ls_r(f.root, bin, f.dir.path(), 10s, ks), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_regular_file(f.root / "texmf-dist" / "ls-R"));
    std::filesystem::remove(f.root / "texmf-dist" / "ls-R");
    qvtest::ScopedEnv fail("QV_FAKE_MKTEXLSR_FAIL", "1");
    auto r = pb::ensure_ls_r(f.root, bin, f.dir.path(), 10s, ks);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason.code(), "pkg:install_failed");
    EXPECT_NE(r->message.find("refusing to hand over the tree"), std::string::npos);
}

}  // namespace
}  // namespace vornd::pkg
