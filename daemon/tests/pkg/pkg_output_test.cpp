// Reading tlmgr's output: package failures, telling lines, repository failures, skew.
#include <gtest/gtest.h>

#include "pkg.h"

namespace vornd::pkg {
namespace {

TEST(FailuresOf, DownloadFailureOfAPlatformPackageNamesBothForms) {
    const auto f = Failures::of(
        "TLPDB::_install_data: downloading did not succeed (download_file failed) for "
        "https://m/archive/biber.universal-darwin.tar.xz\r\n"
        "TLPDB::_install_data: downloading did not succeed for https://m/archive/foo.doc.tar.xz\n"
        "TLPDB::_install_data: something failed for https://m/archive/bar.zip\n"
        "tlmgr install: package nosuch not present in repository.\n");
    EXPECT_EQ(f.failed, (std::set<std::string>{"biber", "biber.universal-darwin", "foo"}));
    EXPECT_EQ(f.download_failed, (std::set<std::string>{"biber", "biber.universal-darwin", "foo"}));
    EXPECT_EQ(f.main_download_failed, (std::set<std::string>{"biber.universal-darwin"}));
    EXPECT_EQ(f.not_in_repository, (std::set<std::string>{"nosuch"}));
    EXPECT_TRUE(f.unattributed);
    EXPECT_FALSE(f.unattributed_download);
    EXPECT_EQ(Failures::of("nothing here\n"), Failures{});
    EXPECT_TRUE(Failures::of("TLPDB::_install_data: downloading did not succeed\n").unattributed_download);
}

TEST(StripArchSuffix, OnlyLowerCaseSuffixesWithAHyphen) {
    const std::pair<const char*, const char*> cases[] = {
        {"biber.x86_64-linux", "biber"}, {"a.b.universal-darwin", "a.b"}, {"foo.WIN-32", "foo.WIN-32"},
        {"pkg.2024", "pkg.2024"},        {"plain", "plain"},              {"tlgs.windows", "tlgs.windows"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(strip_arch_suffix(in), out) << in;
}

TEST(FailureText, TellingLineBeforeTheTail) {
    EXPECT_EQ(tail_of("abc  \n", 10), "abc");
    EXPECT_EQ(tail_of("0123456789", 4), "…6789");
    // A cut inside a two-byte character moves to the next boundary.
    EXPECT_EQ(tail_of("xé", 1), "…");
    const std::string closing = "tlmgr: An error has occurred. See above messages. Exiting.";
    EXPECT_EQ(failure_text("line\n" + closing + "\n", 800), "line\n" + closing);
    const std::string long_line = "ERROR " + std::string(494, 'x');
    const std::string text = long_line + "\n" + std::string(100, 'y') + "\n";
    const std::string got = failure_text(text, 50);
    EXPECT_EQ(got.substr(0, 300), long_line.substr(0, 300));
    EXPECT_EQ(got.substr(300, 3 + 5), "… … ");
    EXPECT_EQ(failure_text_with("cannot x\n", 800, "fmt broken"), "cannot x (fmt broken)");
}

TEST(RepoFailure, TextsAndSkew) {
    EXPECT_TRUE(looks_like_repo_failure("curl: (7) Connection refused"));
    EXPECT_FALSE(looks_like_repo_failure("connection refused"));
    EXPECT_TRUE(looks_like_revision_skew("please use a different mirror"));
    const std::string three = "rev 10 revision 20 rev 30 please use a different mirror";
    EXPECT_NE(revision_skew_message(three).find("(revisions 10 vs 20): tlmgr refuses"), std::string::npos);
    EXPECT_NE(revision_skew_message("no numbers").find("pinned repository: tlmgr refuses"), std::string::npos);
    EXPECT_TRUE(looks_like_usermode_switch("(running on Debian, switching to user mode!)"));
}

TEST(RedactUrl, CredentialsHidden) {
    EXPECT_EQ(redact_url("https://user:pw@mirror/tl"), "https://***@mirror/tl");
    EXPECT_EQ(redact_url("https://mirror/a@b"), "https://mirror/a@b");
    EXPECT_EQ(redact_url("/local/repo"), "/local/repo");
}

}  // namespace
}  // namespace vornd::pkg
