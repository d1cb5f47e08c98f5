// The record file of tlmgr runs and the locked runner that repairs interrupted ones.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "pkg.h"
#include "pkg/tlfixture.h"
#include "pkg_bootstrap.h"
#include "pkg_locked.h"

namespace vornd::pkg {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Records, ByteExactRoundTripAndTolerantReading) {
    qvtest::TempDir d;
    // A record is optional # header lines, then one argument per line, closed by an empty line.
    // This one reads as four arguments with failed = 2 and waiting = true.
    const std::string bytes = "#failed 2\n#waiting\n--repository\nR\ninstall\nfoo\n\n";
    d.write(".vorn-install-interrupted", bytes);
    auto r = read_records(d.path());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (Interrupted{{"--repository", "R", "install", "foo"}, 2, true}));
    write_records(d.path(), r);
    EXPECT_EQ(qvtest::read_file(d / ".vorn-install-interrupted"), bytes);

    d.write(".vorn-install-interrupted", "#failed 2\r\n#waiting\r\n--repository\r\nR\r\ninstall\r\nfoo");
    EXPECT_EQ(read_records(d.path()), r);

    // Two records that differ just by --reinstall merge into one: the plain form stays, with
    // failed 2 and waiting from the second. The last block has a header but no arguments, so it
    // yields no record and its 9 is lost.
    d.write(".vorn-install-interrupted", "#failed 1\ninstall\nfoo\n\n#failed 2\n#waiting\ninstall\n--reinstall\nfoo\n\n"
                                         "#failed 9\n\n");
    EXPECT_EQ(read_records(d.path()), (std::vector<Interrupted>{{{"install", "foo"}, 2, true}}));

    // The count must fit std::uint32_t: 4294967296 is one past its maximum and falls back to 0, as
    // do text and a negative number. A plus sign and surrounding spaces are accepted.
    const std::pair<const char*, std::uint32_t> counts[] = {
        {"#failed abc", 0}, {"#failed -3", 0}, {"#failed 4294967296", 0}, {"#failed +3", 3}, {"#failed  7 ", 7}};
    for (auto [line, want] : counts) {
        // The bare #failed line must not overwrite the count read before it, so +3 stays 3, and
        // #waiting with a trailing space does not set the flag.
        d.write(".vorn-install-interrupted", std::string(line) + "\n#failed\n#waiting \ninstall\nx\n");
        auto got = read_records(d.path());
        ASSERT_EQ(got.size(), 1u) << line;
        EXPECT_EQ(got[0].failed, want) << line;
        EXPECT_FALSE(got[0].waiting);
    }
    write_records(d.path(), {});
    EXPECT_FALSE(fs::exists(d / ".vorn-install-interrupted"));
    EXPECT_TRUE(read_records(d.path()).empty());
}

TEST(Records, NonUtf8FileMovedAside) {
    qvtest::TempDir d;
    // The bytes ff and fe never occur in UTF-8. The whole file is then set aside, so not even the
    // readable install line before them becomes a record.
    d.write(".vorn-install-interrupted", "install\n\xff\xfe\n");
    vornd_test::LogCapture logs;
    EXPECT_TRUE(read_records(d.path()).empty());
    EXPECT_TRUE(fs::exists(d / ".vorn-install-interrupted.bad"));
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines()[0].find("is not UTF-8, not a record vornd wrote"), std::string::npos);
}

TEST(Records, ReinstallFormDoneAndPending) {
    using V = std::vector<std::string>;
    // --reinstall goes directly behind install, after any leading options, and is not added twice.
    // A remove passes through unchanged.
    EXPECT_EQ(reinstall_form({"--repository", "R", "install", "a", "b"}),
              (V{"--repository", "R", "install", "--reinstall", "a", "b"}));
    EXPECT_EQ(reinstall_form({"install", "--reinstall", "a"}), (V{"install", "--reinstall", "a"}));
    EXPECT_EQ(reinstall_form({"remove", "a"}), (V{"remove", "a"}));

    qvtest::TempDir d;
    d.write("tlpkg/texlive.tlpdb", "name a\nrunfiles size=1\n texmf-dist/tex/latex/a/a.sty\n RELOC/b.cls\n\nname c\n");
    // An install is done once every named package is in the database, so the absent b makes the
    // first one false. A remove is done when the package is absent, and info, which is neither,
    // gives no answer.
    EXPECT_EQ(record_done(d.path(), {"--repository", "R", "install", "a", "b"}), false);
    EXPECT_EQ(record_done(d.path(), {"install", "a", "c"}), true);
    EXPECT_EQ(record_done(d.path(), {"remove", "b"}), true);
    EXPECT_EQ(record_done(d.path(), {"info", "a"}), std::nullopt);

    write_records(d.path(), {{{"install", "a"}, 0, false}, {{"--repository", "http://127.0.0.1:1", "install", "c"}, 0, true}});
    forget_answers_for_tests();
    // Recording a negative answer up front settles the repository's state without a network probe.
    // recorded_installs still has to report c, although its repository counts as not answering.
    remember_answer("http://127.0.0.1:1", false);
    EXPECT_EQ(PendingRepairs::read(d.path()).files, (std::set<std::string>{"a.sty", "b.cls"}));
    EXPECT_EQ(recorded_installs(d.path()), (std::set<std::string>{"a", "c"}));
}

TEST(Records, UsermodeFlags) {
    // The samples cover one or two dashes, either spelling, upper case and a value behind =. Three
    // dashes, no dash or another word starting alike must not match.
    for (const char* yes : {"--usermode", "-usermode", "--USER-MODE", "--user-mode=1"}) EXPECT_TRUE(is_usermode_flag(yes));
    for (const char* no : {"---usermode", "usermode", "--users"}) EXPECT_FALSE(is_usermode_flag(no));
    EXPECT_EQ(repair_log_path("/w/tlmgr.tool.txt"), fs::path("/w/tlmgr.tool.repair.txt"));
}

// A managed tree with the stand-in tlmgr and a file:// repository.
class LockedRuns : public ::testing::Test {
protected:
    void SetUp() override {
        forget_spent_for_tests();
        forget_answers_for_tests();
        f.make_repo({"amsmath", "latex", "+foo", "+bar"});
        f.install_tree();
        trace = f.dir / "tlmgr.trace";
        env = std::make_unique<qvtest::ScopedEnv>("QV_FAKE_TLMGR_LOG", trace.string());
    }
    // The kill switch is taken by value and moved on, so a test keeps its own copy to fire. The
    // log path is the one check_run reads in the format test.
    TlmgrCall call(auth::KillSwitch ks = {}) {
        return TlmgrCall{f.tlmgr(), {{"TEXLIVE_PREFER_OWN", "1"}}, 20s, std::move(ks), f.dir / "tlmgr.tool.txt"};
    }
    InstallLock lock() {
        auto l = acquire_lock_unless_killed(f.root, 1s, nullptr);
        EXPECT_TRUE(l);
        return std::move(l).value();
    }
    std::vector<std::string> install(std::vector<std::string> names) {
        std::vector<std::string> a{"--repository", f.repo_url, "install"};
        a.insert(a.end(), names.begin(), names.end());
        return a;
    }
    std::string traced() { return fs::exists(trace) ? qvtest::read_file(trace) : ""; }

    vornd_test::TlFixture f;
    fs::path trace;
    std::unique_ptr<qvtest::ScopedEnv> env;
};

TEST_F(LockedRuns, FirstInstallSettlesAndLeavesNoRecord) {
    auto l = lock();
    auto r = run_tlmgr_locked(l, call(), install({"foo"}), f.root);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(fs::exists(f.root / ".vorn-install-interrupted"));
    EXPECT_TRUE(pkg_bootstrap::installed_packages(f.root)->contains("foo"));

    auto refused = run_tlmgr_locked(l, call(), {"--usermode", "install", "bar"}, f.root);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("vornd never uses tlmgr user mode"), std::string::npos);
    EXPECT_EQ(traced().find("--usermode"), std::string::npos);
}

TEST_F(LockedRuns, KilledInstallRepairedInReinstallFormThenGivenUpAfterThree) {
    auto l = lock();
    {
        qvtest::ScopedEnv slow("QV_FAKE_TLMGR_SLEEP", "5");
        auth::KillSwitch ks;
        std::thread killer([&] {
            std::this_thread::sleep_for(300ms);
            ks.kill();
        });
        auto r = run_tlmgr_locked(l, call(ks), install({"foo"}), f.root);
        // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the program.
        killer.join();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->killed);
    }
    // With failed at 0 and waiting unset, no header lines are written. The record keeps the
    // arguments as given; --reinstall is added when it is repaired.
    const std::string written = "--repository\n" + f.repo_url + "\ninstall\nfoo\n\n";
    EXPECT_EQ(qvtest::read_file(f.root / ".vorn-install-interrupted"), written);

    // A run of another command repairs the record first, in reinstall form.
    auto r = run_tlmgr_locked(l, call(), install({"bar"}), f.root);
    ASSERT_TRUE(r);
    EXPECT_NE(traced().find("--repository " + f.repo_url + " install --reinstall foo\n"), std::string::npos) << traced();
    EXPECT_FALSE(fs::exists(f.root / ".vorn-install-interrupted"));

    // A record whose repairs keep failing is dropped at the third, and its package given up.
    write_records(f.root, {{install({"latex2"}), 0, false}});
    qvtest::ScopedEnv broken("QV_FAKE_TLMGR_FAIL_DOWNLOAD", "latex2");
    vornd_test::LogCapture logs;
    // Passes 0 and 1 raise the failure count to 1 and 2 and keep the record; pass 2 makes it 3 and
    // drops it.
    for (int i = 0; i < 3; ++i) {
        auto pass = repair_records(l, call(), std::nullopt);
        forget_spent_for_tests();
        EXPECT_EQ(pass.remaining.size(), i < 2 ? 1u : 0u) << i;
    }
    EXPECT_FALSE(fs::exists(f.root / ".vorn-install-interrupted"));
    bool dropped = false;
    for (const auto& line : logs.lines()) dropped |= line.find("repair 3/3 of an interrupted tlmgr run") != std::string::npos;
    EXPECT_TRUE(dropped);
}

TEST_F(LockedRuns, RecordsThatVorndWouldNotWriteAreNeverReplayed) {
    auto l = lock();
    // Only the first record may run. The next three carry a user-mode flag, a command that is
    // neither install nor remove, and a --file option; the last names a package that is not
    // installed, so its removal counts as done.
    write_records(f.root, {{{"--repository", f.repo_url, "remove", "latex"}, 0, false},
                           {{"install", "--user-mode=yes", "foo"}, 0, false},
                           {{"option", "repository", "http://evil"}, 0, false},
                           {{"install", "--file=/etc/passwd", "foo"}, 0, false},
                           {{"remove", "nosuchpkg"}, 0, false}});
    auto pass = repair_records(l, call(), std::nullopt);
    EXPECT_TRUE(pass.remaining.empty());
    // "remove latex" was repaired (latex is installed); the rest never reached tlmgr.
    EXPECT_EQ(traced(), "--repository " + f.repo_url + " remove latex\n");
}

TEST_F(LockedRuns, WaitsWhileTheRemoteRepositoryDoesNotAnswer) {
    QVTEST_REQUIRE_PROGRAM("curl");
    // A loopback port that is bound but not listening refuses at once.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to pick a free one; getsockname then tells which, in network
    // byte order, hence ntohs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string repo = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto l = lock();
    write_records(f.root, {{{"--repository", repo, "install", "foo"}, 1, false}});
    auto pass = repair_records(l, call(), std::nullopt);
    ASSERT_EQ(pass.remaining.size(), 1u);
    EXPECT_TRUE(pass.remaining[0].waiting);
    // An unreachable repository is not a failed repair: the count stays at 1 and only waiting
    // changes, so an outage cannot use up the three attempts.
    EXPECT_EQ(pass.remaining[0].failed, 1u);
    EXPECT_EQ(traced(), "");
    EXPECT_EQ(known_answer(repo), Answer::No);
    EXPECT_FALSE(answer_or_ask(repo));
    EXPECT_TRUE(answer_or_ask(f.repo_url));
    ::close(s);
}

}  // namespace
}  // namespace vornd::pkg

namespace vornd::pkg {
namespace {

TEST(Postaction, CommandsLogReading) {
    // The --status-file value contains a space, as under a temporary folder with one, so splitting
    // at spaces alone would tear it apart.
    const std::string log = "[t] running mktexlsr\n[t] running fmtutil-sys --byfmt xelatex --status-file=/tmp/a b/s "
                            "--refresh  \n[t] error, status: 1\n[t] running updmap-sys\n(failure, status 2)\n";
    EXPECT_EQ(fmtutil_calls(log), (std::vector<std::vector<std::string>>{{"--byfmt", "xelatex", "--refresh"}}));
    // A failure mark belongs to the running line before it, so mktexlsr is not listed. The command
    // from tlmgr's own output comes first, then the log's in order.
    EXPECT_EQ(failed_postactions("tlmgr: fmtutil-sys --all failed (status 1)\n", log),
              (std::vector<std::string>{"fmtutil-sys --all", "fmtutil-sys --byfmt xelatex --status-file=/tmp/a b/s --refresh",
                                        "updmap-sys"}));
    EXPECT_TRUE(covers_format({"--byfmt", "xelatex"}, "xetex", "xelatex.fmt"));
    EXPECT_TRUE(covers_format({"--byhyphen", "/x/language.dat"}, "pdftex", "pdflatex.fmt"));
    EXPECT_FALSE(covers_format({"--byengine", "xetex"}, "pdftex", "pdflatex.fmt"));
    EXPECT_TRUE(std::holds_alternative<pathx::TempDecision::Unreplaced>(tlmgr_temp_decision("/tmp/a b").v));
    EXPECT_TRUE(std::holds_alternative<pathx::TempDecision::Unchanged>(tlmgr_temp_decision("/tmp").v));
}

TEST_F(LockedRuns, FormatRebuildRepairedUnderATemporaryFolderWithASpace) {
    auto l = lock();
    for (auto [e, f2] : {std::pair{"pdftex", "pdflatex.fmt"}, {"luahbtex", "lualatex.fmt"}}) {
        fs::create_directories(f.root / "texmf-sysvar" / "web2c" / e);
        qvtest::write_file(f.root / "texmf-sysvar" / "web2c" / e / f2, "fmt");
    }
    qvtest::ScopedEnv fail("QV_FAKE_TLMGR_POSTACTION_FAIL", "1");
    {
        // A plain temporary folder: tlmgr's failure stands.
        auto r = run_tlmgr_locked(l, call(), install({"foo"}), f.root);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, 1);
        EXPECT_FALSE(r->postaction_repair);
    }
    const fs::path spaced = f.dir / "tmp dir";
    fs::create_directories(spaced);
    // From here the temporary folder has a space, so the failed format build is repaired by a
    // separate fmtutil-sys run and the exit code turns from 1 to 0.
    qvtest::ScopedEnv tmp("TMPDIR", spaced.string());
    const fs::path fmtlog = f.dir / "fmtutil.trace";
    qvtest::ScopedEnv trace_fmt("QV_FAKE_FMTUTIL_LOG", fmtlog.string());
    auto r = run_tlmgr_locked(l, call(), install({"bar"}), f.root);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    ASSERT_TRUE(r->postaction_repair);
    EXPECT_TRUE(r->postaction_repair->ok());
    EXPECT_EQ(qvtest::read_file(fmtlog), "--byfmt xelatex --refresh\n");
    EXPECT_FALSE(fs::exists(f.root / ".vorn-install-interrupted"));

    qvtest::ScopedEnv broken("QV_FAKE_FMTUTIL_FAIL", "1");
    // bar was installed by the run before, hence --reinstall; this time the repair's own fmtutil
    // run fails too.
    r = run_tlmgr_locked(l, call(), install({"--reinstall", "bar"}), f.root);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->postaction_repair);
    ASSERT_FALSE(r->postaction_repair->ok());
    auto verdict = pkg_bootstrap::check_run(*r, f.dir / "tlmgr.tool.txt", "tlmgr install", 20s);
    ASSERT_TRUE(verdict);
    EXPECT_NE(verdict->message.find("the repair failed: fmtutil-sys --byfmt xelatex --refresh exited"), std::string::npos)
        << verdict->message;
}

}  // namespace
}  // namespace vornd::pkg
