// Reading tlmgr's output: package failures, telling lines, repository failures, skew.
#include <gtest/gtest.h>

#include <condition_variable>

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

// The installer's progress, as the bootstrap reads it from the growing log.
#include <fstream>
#include <thread>

#include "pkg_bootstrap.h"
#include <qvtest/support.h>

namespace vornd::pkg_bootstrap {
namespace {

using namespace std::chrono_literals;

TEST(TailProgress, LastLineOfAPollAtMostTwiceASecondNoRepeats) {
    qvtest::TempDir d;
    const auto log = d / "install-tl.tool.txt";
    struct Seen {
        std::chrono::steady_clock::time_point at;
        Installing line;
    };
    std::vector<Seen> seen;
    std::mutex mu;
    std::condition_variable changed;
    std::atomic<bool> done{false};
    std::thread tail([&] {
        tail_progress(log, done, "scheme-small", [&](const Progress& p) {
            std::lock_guard g(mu);
            seen.push_back({std::chrono::steady_clock::now(), std::get<Installing>(p)});
            changed.notify_all();
        }, 50ms);
    });
    auto append = [&](const std::string& s) {
        std::ofstream(log, std::ios::app) << s;
    };
    // Waits for the n-th event; the bound only guards against a hang.
    auto events = [&](size_t n) {
        std::unique_lock g(mu);
        return changed.wait_for(g, 20s, [&] { return seen.size() >= n; });
    };
    append(
        "Installing [0001/0250, time/total: 00:01/01:00]: a\nInstalling [0002/0250]: b\n"
        "Installing [0003/0250, time/total: ??:?\?/??:??]: amsmath [12k]\nInstalling [0004/0250]: half");
    ASSERT_TRUE(events(1));  // the last whole line of the poll
    // Within 500 ms of that event the next line is held back; the same line after the
    // half second is sent once, and never again.
    append("way\n");
    std::this_thread::sleep_for(600ms);
    append("Installing [0004/0250]: halfway\n");
    ASSERT_TRUE(events(2));
    std::this_thread::sleep_for(600ms);
    append("Installing [0004/0250]: halfway\n");
    std::this_thread::sleep_for(600ms);
    append("Installing [0005/0250]: last\n");
    ASSERT_TRUE(events(3));
    done = true;
    tail.join();
    std::lock_guard g(mu);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].line.n, 3u);
    EXPECT_EQ(seen[0].line.total, 250u);
    EXPECT_EQ(seen[0].line.package, "amsmath");
    EXPECT_EQ(seen[0].line.scheme, "scheme-small");
    EXPECT_EQ(seen[1].line.n, 4u);
    EXPECT_EQ(seen[1].line.package, "halfway");
    EXPECT_EQ(seen[2].line.n, 5u);
    // Half a second apart, give or take the moment between the reader's clock and ours.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, 490ms) << i;
}

TEST(BootstrapText, ProfileAndMarker) {
    const std::string p = profile_text("scheme-small", "/a/b");
    EXPECT_EQ(p.substr(0, 58), "selected_scheme scheme-small\nTEXDIR /a/b\nTEXMFLOCAL /a/b/t");
    EXPECT_TRUE(p.ends_with("tlpdbopt_install_srcfiles 0\n"));
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 16);
    BootstrapOpts o;
    o.tl_repo = "https://u:secret@mirror/tl";
    o.packages = {"a", "b", "c"};
    const std::string m = marker_text(o, std::nullopt);
    EXPECT_NE(m.find("\"packages\": 3"), std::string::npos);
    EXPECT_NE(m.find("\"release\": null"), std::string::npos);
    EXPECT_EQ(m.find("secret"), std::string::npos);
    EXPECT_EQ(progress_json(Downloading{"https://u:secret@m/x", "install-tl"}, "op").dump(),
              R"({"ev":"tl_bootstrap","op_id":"op","phase":"downloading","step":"install-tl","url":"https://***@m/x"})");
}

}  // namespace
}  // namespace vornd::pkg_bootstrap
