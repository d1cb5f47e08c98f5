// The programs the providers start, as the programs see them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "provider_process.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "texlive_provider.h"

namespace {

using qv::providers::ProviderChild;
using qvtest::ScopedEnv;
using qvtest::TempDir;

namespace fs = std::filesystem;

// Says which of the descriptors named in $QV_T_FDS the program holds (" held N" each), on
// its standard output or, with $QV_T_REPORT set, in that file; all are looked at before
// the shell opens anything.
constexpr const char* kHolds =
    "r=; for fd in $QV_T_FDS; do [ -e /proc/$$/fd/$fd ] && r=\"$r held $fd\"; done; "
    "if [ -n \"$QV_T_REPORT\" ]; then printf %s \"$r\" > \"$QV_T_REPORT\"; else printf %s \"$r\"; fi";

// A program a provider starts (kpsewhich, tectonic) gets its standard streams and no other
// descriptor of the process that starts it: not the engine's channel, which the engine
// holds without close-on-exec for its snapshots, nor one the engine inherited so (an
// editor's file, a test runner's log). The test holds two such descriptors, one at the
// lowest free number and one far above, as the channel and an inherited file would be.
TEST(ProviderChild, AProgramGetsNoDescriptorPastItsStandardStreams) {
    int held[2];
    ASSERT_EQ(::pipe(held), 0);  // without close-on-exec
    const int high = ::fcntl(held[0], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    ASSERT_EQ(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
    ScopedEnv fds("QV_T_FDS", std::to_string(held[0]) + " " + std::to_string(held[1]) + " " + std::to_string(high));
    TempDir dir;
    const fs::path report = dir.path() / "report";
    // The index's kpsewhich: a stand-in on PATH that lists nothing.
    dir.write("bin/kpsewhich", std::string("#!/bin/sh\n") + kHolds + "\n");
    ASSERT_EQ(::chmod((dir.path() / "bin/kpsewhich").c_str(), 0755), 0);
    ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    ScopedEnv listings("QUARVELLE_LSR", std::nullopt);

    {
        SCOPED_TRACE("its output read");
        ProviderChild child;
        ASSERT_EQ(child.start({"sh", "-c", kHolds}, ProviderChild::Output::Pipe), ProviderChild::Start::Started);
        std::string out;
        EXPECT_TRUE(child.read_all(out));
        EXPECT_EQ(qv::providers::wait_status_code(child.wait()), 0);
        EXPECT_EQ(out, "");
    }
    {
        SCOPED_TRACE("its output discarded");
        ScopedEnv to(std::string("QV_T_REPORT"), report.string());
        ProviderChild child;
        ASSERT_EQ(child.start({"sh", "-c", kHolds}, ProviderChild::Output::Discard), ProviderChild::Start::Started);
        EXPECT_EQ(qv::providers::wait_status_code(child.wait()), 0);
        EXPECT_EQ(qvtest::read_file(report), "");
    }
    {
        SCOPED_TRACE("kpsewhich, as the TeX Live index loads");
        ScopedEnv to(std::string("QV_T_REPORT"), report.string());
        fs::remove(report);
        qv::providers::TexliveIndex index;
        (void)index.list_texlive_files();
        ASSERT_TRUE(fs::exists(report)) << "the stand-in did not run";
        EXPECT_EQ(qvtest::read_file(report), "");
    }
    for (int fd : {held[0], held[1], high}) ::close(fd);
}

// The descriptors this process holds.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Where /dev/null cannot be opened (an empty /dev, as in a bare chroot) a program is not
// started, whether it is there or not, and the start says why. The child once opened it,
// and its failure came back as the ENOENT of a failed exec: a program not found, and the
// TeX Live index said only "popen: No such file or directory" of a kpsewhich on PATH.
TEST(ProviderChild, WithNoDevNullToOpenAProgramIsNotStartedAndTheStartSaysWhy) {
    TempDir dir;
    dir.write("bin/kpsewhich", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir.path() / "bin/kpsewhich").c_str(), 0755), 0);
    ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    ScopedEnv listings("QUARVELLE_LSR", std::nullopt);
    qvtest::SmallVolume dev;
    if (const auto refused = dev.mount_at("/dev", "size=64k,mode=755"); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("an empty /dev (" << refused << ")");

    for (const auto output : {ProviderChild::Output::Pipe, ProviderChild::Output::Discard}) {
        SCOPED_TRACE(output == ProviderChild::Output::Pipe ? "its output read" : "its output discarded");
        const std::size_t held = open_descriptors();
        ProviderChild child;
        EXPECT_EQ(child.start({"true"}, output), ProviderChild::Start::NoNullDevice);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(child.failure(), "cannot open /dev/null for true's standard input: No such file or directory");
        EXPECT_EQ(child.wait(), -1);  // nothing to wait for
        EXPECT_EQ(open_descriptors(), held);
    }
    {
        SCOPED_TRACE("kpsewhich, as the TeX Live index loads");
        qv::providers::TexliveIndex index;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(index.available());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "popen: cannot open /dev/null for kpsewhich's standard input: No such file or directory\n");
    }
}

}  // namespace
