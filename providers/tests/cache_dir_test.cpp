// The per-user cache directory, its paths and the writability probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "cache_dir.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

namespace {

using namespace qv::providers;
using qvtest::ScopedEnv;
using qvtest::TempDir;
namespace fs = std::filesystem;

// Drives the resolver through a lookup function, so the real environment plays no part. Result 0
// comes with a directory, 1 means that the chosen value does not fit the buffer, and 2 that
// neither variable gives one. An empty XDG_CACHE_HOME counts as unset, but an overlong one ends
// the search with 1 although HOME would fit.
TEST(CacheDirResolve, FirstUsableRuleWins) {
    struct Case {
        std::map<std::string, std::string> env;
        int result;
        std::string dir;
        std::string variable;
    };
    // 1021 bytes fit the 1025-byte buffer below by themselves; the suffix makes them too long:
    // 1021 + 10 for "/quarvelle" is 1031, and 1021 + 17 for "/.cache/quarvelle" is 1038.
    const std::string long_value = "/" + std::string(1020, 'x');
    const Case cases[] = {
        {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, 0, "/x/quarvelle", "XDG_CACHE_HOME"},
        {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, 0, "/h/.cache/quarvelle", "HOME"},
        {{{"HOME", "/"}}, 0, "//.cache/quarvelle", "HOME"},
        {{}, 2, "", ""},
        {{{"XDG_CACHE_HOME", long_value}, {"HOME", "/h"}}, 1, "", "XDG_CACHE_HOME"},
        {{{"HOME", long_value}}, 1, "", "HOME"},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        char buffer[1025];
        const char* variable = nullptr;
        int r = qvl_cache_dir_resolve(lookup, buffer, sizeof buffer, &variable);
        EXPECT_EQ(r, c.result) << c.dir;
        if (r == 0) {
            EXPECT_EQ(std::string(buffer), c.dir);
        }
        // With result 2 no variable was chosen, so a pointer still null is compared as the empty
        // name.
        EXPECT_EQ(variable ? std::string(variable) : "", c.variable);
    }
}

class CacheDirEnv : public testing::Test {
protected:
    // Returns what one path() call printed to stderr and hands its path back through `result`, so
    // that a test can check both the message and the answer of the same call.
    std::string capture(CacheDir& cache, const char* subdir, std::initializer_list<std::string_view> parts,
                        const char** result) {
        testing::internal::CaptureStderr();
        *result = cache.path(subdir, parts);
        return testing::internal::GetCapturedStderr();
    }
    TempDir tmp;
};

TEST_F(CacheDirEnv, RelativeXdgIsIgnoredOnceAndHomeIsUsed) {
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    // The trailing slash must not show up as "//" in the path expected below.
    ScopedEnv home("HOME", tmp.path().string() + "/");
    CacheDir cache;
    const char* p = nullptr;
    EXPECT_EQ(capture(cache, nullptr, {}, &p), "Warning: ignoring $XDG_CACHE_HOME=relative/cache, a relative path.\n");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), tmp.path().string() + "/.cache/quarvelle");
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second call asks for another subdirectory and still prints nothing: the warning belongs
    // to resolving the root, which each CacheDir does once.
    EXPECT_EQ(capture(cache, "format", {}, &p), "") << "resolved once";
}

TEST_F(CacheDirEnv, SlashesAreNormalisedAndPartsJoined) {
    // Puts a double slash at the front, another in the middle and a single one at the end; `base`
    // expects the first two collapsed and the last dropped.
    ScopedEnv xdg("XDG_CACHE_HOME", "/" + tmp.path().string() + "//c/");
    CacheDir cache;
    const std::string base = tmp.path().string() + "/c/quarvelle";
    const char* p = cache.path(nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), base);
    EXPECT_EQ(cache.baselen(), static_cast<int>(base.size()));

    // The parts are joined without separators; the only slash added is the one between the
    // subdirectory and the first part.
    p = cache.path("format", {"texlive-b3-", "xelatex.ini", ".fmt"});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), base + "/format/texlive-b3-xelatex.ini.fmt");
    EXPECT_TRUE(fs::is_directory(base + "/format"));
    EXPECT_FALSE(fs::exists(p)) << "the named file is not created";

    // A subdirectory name may itself have several levels, and the missing ones are all created.
    p = cache.path("a/b", {"x"});
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(fs::is_directory(base + "/a/b"));
}

TEST_F(CacheDirEnv, PathsOf1024BytesAreRefused) {
    ScopedEnv xdg("XDG_CACHE_HOME", tmp.path().string());
    CacheDir cache;
    const std::string base = cache.path(nullptr);
    // The longest accepted path has 1023 bytes, leaving one for the NUL in 1024. With a base of 30
    // bytes, room is 992, and 30 + 1 + 992 = 1023.
    const size_t room = 1023 - base.size() - 1;  // after the "/"
    const char* p = nullptr;
    std::string name(room, 'n');
    EXPECT_EQ(capture(cache, nullptr, {name}, &p), "");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::strlen(p), 1023u);

    // One byte more makes 1024, which must be refused with a null result and a message showing the
    // whole path.
    name += 'n';
    std::string err = capture(cache, nullptr, {name}, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(err, "Error: cache path is too long:\n" + base + "/" + name + "\n");
    EXPECT_NE(cache.path(nullptr), nullptr) << "one refusal leaves the cache usable";
}

TEST_F(CacheDirEnv, SubdirectoryFailureIsPerCallRootFailureIsFinal) {
    ScopedEnv xdg("XDG_CACHE_HOME", tmp.path().string());
    CacheDir cache;
    ASSERT_NE(cache.path(nullptr), nullptr);
    // A regular file takes the place of the subdirectory, so mkdir fails with "File exists" and
    // the path cannot be used as a directory.
    qvtest::write_file(tmp / "quarvelle/format", "a file in the way");
    const char* p = nullptr;
    std::string err = capture(cache, "format", {"x.fmt"}, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(err.find("cache initialization: mkdir failed: File exists\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Error: cannot cache create directory " + (tmp / "quarvelle/format").string() + "\n"),
              std::string::npos)
        << err;
    // The failure above is not remembered against the cache: another subdirectory still works.
    EXPECT_NE(cache.path("other"), nullptr);

    // A path below a regular file can never be created, so the root itself fails. The variable has
    // to change before `broken` makes its first call, because that is when the root is resolved.
    ScopedEnv blocked("XDG_CACHE_HOME", (tmp / "quarvelle/format/below").string());
    CacheDir broken;
    err = capture(broken, nullptr, {}, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(err.find("Error: cannot access cache directory: " + (tmp / "quarvelle/format/below/quarvelle").string() +
                       "."),
              std::string::npos)
        << err;
    // After a root failure later calls stay silent, and baselen() reports -1 in place of a length.
    EXPECT_EQ(capture(broken, "format", {}, &p), "") << "reported once";
    EXPECT_EQ(broken.baselen(), -1);
}

TEST_F(CacheDirEnv, NoUsableVariableIsReportedOnce) {
    struct Case {
        std::optional<std::string> home;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "Error: cannot get cache directory, neither an absolute $XDG_CACHE_HOME nor $HOME is set.\n"},
        {"some/where", "Error: $HOME=some/where is a relative path, the cache needs an absolute one.\n"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv home("HOME", c.home);
        CacheDir cache;
        // Starts as a non-null value, so the null check below can only pass through what path()
        // returned.
        const char* p = reinterpret_cast<const char*>(1);
        EXPECT_EQ(capture(cache, "format", {"a"}, &p), c.message);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(capture(cache, nullptr, {}, &p), "");
        EXPECT_EQ(p, nullptr);
    }
}

// A leftover probe is swept only if its name has the probe prefix, it is a regular file and it is
// old enough. Each of the three survivors breaks exactly one of these conditions, and the probe's
// own file must be gone as well.
TEST(DirWritable, ProbeLeavesNothingAndSweepsStaleProbes) {
    TempDir tmp;
    const auto dir = tmp / "cache";
    fs::create_directory(dir);
    // Sets 0700 whatever the umask is, since a directory that its group can write to would be
    // answered with false.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    auto stale = tmp.write("cache/.qvl-wtest-1-7", "");
    auto recent = tmp.write("cache/.qvl-wtest-2-9", "");
    auto other = tmp.write("cache/keep.fmt", "");
    fs::create_directory(dir / ".qvl-wtest-3-1");  // not a regular file: kept
    // Access and modification time, both two minutes back. `recent` keeps its fresh time, as it
    // could belong to a probe still running in another process.
    struct timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimes(stale.c_str(), old), 0);
    ASSERT_EQ(utimes(other.c_str(), old), 0);
    ASSERT_EQ(utimes((dir / ".qvl-wtest-3-1").c_str(), old), 0);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(qvl_dir_writable(dir.c_str(), getpid()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".qvl-wtest-2-9", ".qvl-wtest-3-1", "keep.fmt"}));
}

// The directory's own mode is not enough: "open/inner" is 0700, but whoever can write to its
// parent can rename it and put another in its place. The sticky bit on "sticky" limits renaming
// and deleting to the owners, so the same inner mode passes there.
TEST(DirWritable, DirectoriesOthersCanChangeCountAsNotWritable) {
    TempDir tmp;
    fs::create_directories(tmp / "shared/cache");
    fs::create_directories(tmp / "open/inner");
    // The modes are set after creation because the umask would otherwise clear some of their bits.
    fs::permissions(tmp / "shared/cache", fs::perms(0770), fs::perm_options::replace);
    fs::permissions(tmp / "open", fs::perms(0777), fs::perm_options::replace);
    fs::permissions(tmp / "open/inner", fs::perms(0700), fs::perm_options::replace);
    fs::create_directories(tmp / "sticky/inner");
    fs::permissions(tmp / "sticky", fs::perms(01777), fs::perm_options::replace);
    fs::permissions(tmp / "sticky/inner", fs::perms(0700), fs::perm_options::replace);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(qvl_dir_writable((tmp / "shared/cache").c_str(), getpid()));
    EXPECT_FALSE(qvl_dir_writable((tmp / "open/inner").c_str(), getpid()));
    EXPECT_TRUE(qvl_dir_writable((tmp / "sticky/inner").c_str(), getpid()));
    EXPECT_FALSE(qvl_dir_writable((tmp / "missing").c_str(), getpid()));
    // Comparing the whole output also shows that the sticky case and the missing directory print
    // nothing.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "cache probe in " + (tmp / "shared/cache").string() +
                       ": not private to this user; treated as not writable\n"
                       "cache probe in " + (tmp / "open/inner").string() +
                       ": not private to this user; treated as not writable\n");
}

// As an ordinary user: root writes into read-only folders.
TEST(DirWritable, ReadOnlyDirectoryAnswersFalseQuietly) {
    bool probed = false;
    testing::internal::CaptureStderr();
    const std::string why = qvtest::as_ordinary_user([&](const fs::path& home) {
        fs::create_directory(home / "ro");
        // Mode 0500 lets the owner list and enter the directory but not create the probe file in
        // it.
        fs::permissions(home / "ro", fs::perms(0500), fs::perm_options::replace);
        EXPECT_FALSE(qvl_dir_writable((home / "ro").c_str(), getpid()));
        // Set last in the callback, so the test cannot pass without the probe having run.
        probed = true;
    });
    // Ends the capture before the skip below can leave the test; otherwise stderr would stay
    // redirected for the tests that follow.
    const std::string err = testing::internal::GetCapturedStderr();
    if (!why.empty()) QVTEST_SKIP_NEEDS_ROOT("an ordinary user's rights (" << why << ")");
    EXPECT_TRUE(probed);
    EXPECT_EQ(err, "");
}

TEST(Backtrace, PrintsOneLinePerFrameAndReturns) {
    testing::internal::CaptureStderr();
    print_backtrace();
    std::string err = testing::internal::GetCapturedStderr();
    int frames = 0;
    // sscanf returns 1 once the number has been read, which fails the test if the output starts
    // with anything else.
    ASSERT_EQ(std::sscanf(err.c_str(), "backtrace() returned %d addresses\n", &frames), 1) << err;
    EXPECT_GT(frames, 1);
    // One header line plus one line per frame: 12 frames must give 13 line feeds.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), frames + 1);
}

}  // namespace
