// Fat biber files made native, on synthetic fat files whose slices are scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mac_biber.h"
#include "pkg_bootstrap.h"
#include <qvtest/support.h>

namespace vornd::mac_biber {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fat headers are big-endian whatever the processor. The braces build the string from four chars,
// so zero bytes survive: be32(2) is 00 00 00 02.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A 32-bit fat file with one slice per (cpu, body).
std::string fat(const std::vector<std::pair<std::uint32_t, std::string>>& slices) {
    std::string head = be32(0xCAFEBABE) + be32(static_cast<std::uint32_t>(slices.size()));
    // The header takes 8 bytes and each slice record 20, so with two slices the first body starts
    // at 48 and the second at 48 plus the first one's length.
    std::uint32_t off = static_cast<std::uint32_t>(8 + 20 * slices.size());
    std::string body;
    for (const auto& [cpu, s] : slices) {
        // Each record holds type, subtype, offset, size and alignment. The alignment is a power of
        // two, so 0 means one byte and the bodies can follow each other without padding.
        head += be32(cpu) + be32(cpu == kCpuX86_64 ? 3 : 0) + be32(off + static_cast<std::uint32_t>(body.size())) +
                be32(static_cast<std::uint32_t>(s.size())) + be32(0);
        body += s;
    }
    return head + body;
}

// The shell exits before it reaches the last lines; they are there for the check on the PAR
// archive, which refuses a slice without them.
std::string script(const std::string& says, int status = 0) {
    return "#!/bin/sh\necho " + says + "\nexit " + std::to_string(status) + "\n# \nPAR.pm\n";
}

TEST(MacBiber, FatFileReplacedByTheSliceForThisProcessor) {
    qvtest::TempDir d;
    const auto bin = d / "bin" / "x";
    const auto me = this_cpu_type();
    const auto other = me == kCpuX86_64 ? kCpuArm64 : kCpuX86_64;
    // The foreign slice comes first and exits with 1, so taking the first slice instead of the
    // matching one would fail.
    d.write("bin/x/biber", fat({{other, script("other", 1)}, {me, script("native")}}));
    ::chmod((bin / "biber").c_str(), 0755);
    EXPECT_TRUE(looks_fat(bin / "biber"));
    auto r = repair_tree(d.path(), nullptr, 10s, auth::KillSwitch());
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, std::vector<std::string>{"biber"});
    EXPECT_EQ(qvtest::read_file(bin / "biber"), script("native"));
    EXPECT_FALSE(looks_fat(bin / "biber"));
    EXPECT_FALSE(fs::exists(d / ".vorn-native-biber.tmp"));
    // Thin now: the next repair has nothing to do and takes no lock.
    auto again = repair_tree(d.path(), nullptr, 0s, auth::KillSwitch());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST(MacBiber, FailuresLeaveTheFatFile) {
    qvtest::TempDir d;
    const auto bin = d / "bin" / "x";
    const auto me = this_cpu_type();
    const auto other = me == kCpuX86_64 ? kCpuArm64 : kCpuX86_64;
    // The third case shows that the slice is really run, with its status and output quoted in the
    // error. The last header promises two records, 40 bytes, but only five bytes follow.
    const std::pair<std::string, const char*> cases[] = {
        {fat({{other, script("other")}}), "has no slice for this Mac's processor"},
        {fat({{me, "#!/bin/sh\nexit 0\n"}}), "does not carry its PAR archive"},
        {fat({{me, script("broken", 3)}}), "does not start (`biber --version` exited with status 3): broken"},
        {be32(0xCAFEBABE) + be32(0), "fat header lists no architecture"},
        {be32(0xCAFEBABE) + be32(2) + "short", "fat header cut short"},
    };
    for (const auto& [bytes, want] : cases) {
        d.write("bin/x/biber", bytes);
        ::chmod((bin / "biber").c_str(), 0755);
        auto r = make_native(bin, me, d / "w", 10s, auth::KillSwitch());
        ASSERT_FALSE(r) << want;
        EXPECT_NE(r.error().report().find(want), std::string::npos) << r.error().report();
        // The original must be unchanged byte for byte after each failure, so a repair may replace
        // it only once the new file has passed its checks.
        EXPECT_EQ(qvtest::read_file(bin / "biber"), bytes);
        EXPECT_FALSE(fs::exists(bin / ".biber.vorn-thin.tmp"));
    }
}

TEST(MacBiber, LinuxBiberIsNotFat) {
    qvtest::TempDir d;
    d.write("bin/x/biber", "#!/usr/bin/perl\n");
    // The literal is split because a hex escape takes every hex digit after it: joined, the E of
    // ELF would become part of the escape.
    d.write("bin/x/biber-ms", "\x7f" "ELF\x02\x01\x01");
    auto r = repair_tree(d.path(), nullptr, 0s, auth::KillSwitch());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(d / ".vorn-install.lock"));  // no lock taken
    EXPECT_EQ(pkg_bootstrap::native_biber_warning(d.path(), nullptr, 0s, auth::KillSwitch()), std::nullopt);
}

}  // namespace
}  // namespace vornd::mac_biber
