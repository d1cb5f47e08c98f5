// The bootstrap-tl command end to end against the stand-in repository and installer.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg.h"
#include "pkg_bootstrap.h"
#include "pkg/tlfixture.h"

namespace vornd::pkg_bootstrap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<nlohmann::json> events(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) v.push_back(nlohmann::json::parse(line));
    return v;
}

// Holds every open of an entry of a folder until it has been looked at (FAN_OPEN_PERM on
// the folder's entries), and kills the process that opens the first entry whose name holds
// `part` while that open is held: the entry is made by then, and nothing written to it, as
// when its writer is killed as it writes it. Only root may watch so.
class KillAtOpen {
public:
    KillAtOpen(const fs::path& dir, std::string part) : part_(std::move(part)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
        if (fan_ < 0 ||
            ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
            refused_ = std::string("fanotify: ") + std::strerror(errno);
            return;
        }
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        watch_ = std::thread([this] { watch(); });
    }
    ~KillAtOpen() {
        if (watch_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
            watch_.join();
        }
        // Closed, the watch lets go of any open still held.
        for (int fd : {fan_, stop_})
            if (fd >= 0) ::close(fd);
    }
    KillAtOpen(const KillAtOpen&) = delete;
    KillAtOpen& operator=(const KillAtOpen&) = delete;

    // Why the folder cannot be watched so; empty when it is.
    const std::string& refused() const { return refused_; }
    // The entry whose opener was killed; empty while none was.
    std::string killed() const {
        std::lock_guard lk(mu_);
        return killed_;
    }

private:
    void watch() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd p[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents) return;
            const ssize_t n = ::read(fan_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<const fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->fd < 0) continue;
                std::error_code ec;
                const std::string name =
                    fs::read_symlink("/proc/self/fd/" + std::to_string(m->fd), ec).filename().string();
                {
                    std::lock_guard lk(mu_);
                    // Not reaped while its open is held: the number is still the opener's.
                    if (killed_.empty() && name.find(part_) != std::string::npos && ::kill(m->pid, SIGKILL) == 0)
                        killed_ = name;
                }
                const fanotify_response allow{m->fd, FAN_ALLOW};
                [[maybe_unused]] ssize_t w = ::write(fan_, &allow, sizeof allow);
                ::close(m->fd);
            }
        }
    }

    std::string part_;
    std::string refused_;
    int fan_ = -1;
    int stop_ = -1;
    mutable std::mutex mu_;
    std::string killed_;
    std::thread watch_;
};

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override { f.make_repo({"amsmath", "latex", "tlgs.windows", "+foo", "+bar"}); }
    qvtest::RunResult bootstrap(std::map<std::string, std::optional<std::string>> env = {},
                                std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{qvtest::program("vornd").string(), "bootstrap-tl", "--tl-root", f.root.string(),
                                      "--tl-repo", f.repo_url};
        argv.insert(argv.end(), extra.begin(), extra.end());
        qvtest::RunOptions o;
        o.env = std::move(env);
        o.env["HOME"] = f.dir.path().string();
        return qvtest::run(argv, o);
    }
    // Starts the command and sends SIGTERM once `ready` exists; returns its result.
    qvtest::RunResult terminated_when(const fs::path& ready, std::map<std::string, std::optional<std::string>> env,
                                      std::vector<std::string> extra = {}) {
        std::atomic<bool> stop{false};
        std::thread killer([&] {
            while (!stop && !fs::exists(ready)) std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(100ms);
            // The command is the only vornd child of this test: find it by its parent.
            for (const auto& e : fs::directory_iterator("/proc")) {
                const std::string pid = e.path().filename();
                if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                // A process of another test may end while its stat is read: the read then fails.
                std::string s;
                try {
                    std::ifstream st(e.path() / "stat");
                    s.assign(std::istreambuf_iterator<char>(st), {});
                } catch (const std::exception&) {
                    continue;
                }
                auto rp = s.rfind(')');
                if (rp == std::string::npos || s.find("(vornd)") == std::string::npos) continue;
                std::istringstream rest(s.substr(rp + 2));
                std::string state;
                pid_t ppid = 0;
                rest >> state >> ppid;
                if (ppid == ::getpid()) ::kill(std::stoi(pid), SIGTERM);
            }
        });
        auto r = bootstrap(std::move(env), std::move(extra));
        stop = true;
        killer.join();
        return r;
    }
    // The marker a bootstrap of the scheme with no package list writes.
    std::string marker() const {
        return "{\n  \"bootstrapped_by\": \"vornd bootstrap-tl\",\n  \"packages\": 0,\n  \"release\": \"2025\",\n"
               "  \"scheme\": \"scheme-small\",\n  \"tl_repo\": \"" +
               f.repo_url + "\"\n}\n";
    }
    vornd_test::TlFixture f;
};

TEST_F(Bootstrap, FreshTreeThenAlreadyThenReconcileOfAList) {
    // Packages more than half a second apart: progress is sent at most twice a second, so
    // each line is then due however late the reader polls.
    auto r = bootstrap({{"QV_FAKE_INSTALLTL_SLEEP", "0.6"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto ev = events(r.out);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0]["phase"], "downloading");
    EXPECT_EQ(ev[0]["url"], f.repo_url + "/install-tl-unx.tar.gz");
    const auto& last = ev.back();
    EXPECT_EQ(last["phase"], "done");
    EXPECT_EQ(last["ok"], true);
    EXPECT_EQ(last["release"], "2025");
    EXPECT_FALSE(last.contains("already"));
    EXPECT_FALSE(last.contains("reason"));
    int installing = 0;
    for (const auto& e : ev) installing += e.contains("n");
    EXPECT_GE(installing, 2) << r.out;
    EXPECT_EQ(qvtest::read_file(f.root / ".vorn-managed"), marker());
    EXPECT_FALSE(fs::exists(f.root / ".vorn-bootstrap-incomplete"));
    EXPECT_FALSE(fs::exists(f.root / ".vorn-bootstrap.tmp"));
    EXPECT_FALSE(installed_packages(f.root)->contains("tlgs.windows"));
    EXPECT_TRUE(fs::is_regular_file(f.root / "texmf-local" / "tex" / "latex" / "ctex" / "ctexopts.cfg"));

    r = bootstrap();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(events(r.out).back()["already"], true);

    qvtest::write_file(f.dir / "list", "# extra\nfoo\n\nfoo\n");
    r = bootstrap({}, {"--package-list", (f.dir / "list").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(events(r.out).back()["reconciled"], nlohmann::json::array({"foo"}));
    EXPECT_TRUE(installed_packages(f.root)->contains("foo"));
    EXPECT_FALSE(fs::exists(f.root / ".vorn-reconcile.tmp"));
}

TEST_F(Bootstrap, RefusalsTouchNothing) {
    fs::create_directories(f.root);
    qvtest::write_file(f.root / "mine.txt", "user data");
    auto r = bootstrap();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("bootstrap-tl failed (pkg:tree_not_managed)"), std::string::npos) << r.err;
    EXPECT_EQ(qvtest::read_file(f.root / "mine.txt"), "user data");

    const std::pair<std::vector<std::string>, const char*> bad[] = {
        {{"--scheme", "-small"}, "invalid scheme name"},
        {{"--scheme", std::string(65, 's')}, "invalid scheme name"},
        {{"--scheme", "a/b"}, "invalid scheme name"},
    };
    for (const auto& [extra, want] : bad) {
        auto b = bootstrap({}, extra);
        EXPECT_EQ(b.exit_code, 1);
        EXPECT_NE(b.err.find(want), std::string::npos) << b.err;
    }
    EXPECT_EQ(check_names("scheme-basic", {"c++-tools", "latex-bin"}), std::nullopt);
    EXPECT_NE(check_names("scheme-small", {"tlgs"})->message.find("is never installed into a managed tree"),
              std::string::npos);
    EXPECT_EQ(check_names("scheme-small", {"bad/name"})->reason.code(), "infra:protocol");

    // Roots the daemon must never own: a newline would add lines to the installer profile.
    EXPECT_TRUE(refuse_root("/"));
    EXPECT_TRUE(refuse_root(f.dir / "a\nTEXDIR /etc"));
    EXPECT_FALSE(refuse_root(f.dir / "tree2"));
}

TEST_F(Bootstrap, TamperedInstallerIsNeverRun) {
    qvtest::write_file(f.repo / "install-tl-unx.tar.gz.sha512", std::string(128, '0') + "  install-tl-unx.tar.gz\n");
    const fs::path trace = f.dir / "installer.trace";
    auto r = bootstrap({{"QV_FAKE_INSTALLTL_LOG", trace.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("does not match the repository's SHA-512"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(trace));
    EXPECT_TRUE(fs::exists(f.root / ".vorn-bootstrap-incomplete"));
}

TEST_F(Bootstrap, KilledDuringTheInstallerThenRebuilt) {
    const fs::path pid = f.dir / "installer.pid";
    auto r = terminated_when(pid, {{"QV_FAKE_INSTALLTL_SLEEP", "1"}, {"QV_FAKE_INSTALLTL_PIDFILE", pid.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("bootstrap canceled (daemon shutdown)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(f.root / ".vorn-bootstrap-incomplete"));
    EXPECT_FALSE(fs::exists(f.root / ".vorn-managed"));
    // The installer's process group is gone with it.
    const pid_t p = std::stoi(qvtest::read_file(pid));
    EXPECT_NE(::kill(p, 0), 0);

    qvtest::write_file(f.root / "stale.txt", "partial");
    r = bootstrap();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(f.root / "stale.txt"));
    EXPECT_TRUE(fs::is_regular_file(f.root / ".vorn-managed"));
}

TEST_F(Bootstrap, KilledDuringTheDownloadFromASilentLoopbackServer) {
    QVTEST_REQUIRE_PROGRAM("curl");
    // Listening but never answering: curl waits until the kill.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    f.repo_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto r = terminated_when(f.root / ".vorn-bootstrap.tmp" / "curl.tool.txt", {});
    ::close(s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("bootstrap-tl failed (pkg:install_failed): bootstrap canceled (daemon shutdown)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(f.root / ".vorn-bootstrap-incomplete"));
    EXPECT_FALSE(fs::exists(f.root / ".vorn-managed"));
}

TEST_F(Bootstrap, KilledDuringThePackageListThenReconciled) {
    const fs::path pid = f.dir / "tlmgr.pid";
    qvtest::write_file(f.dir / "list", "foo\n");
    auto r = terminated_when(pid, {{"QV_FAKE_TLMGR_SLEEP", "5"}, {"QV_FAKE_TLMGR_PIDFILE", pid.string()}},
                             {"--package-list", (f.dir / "list").string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_FALSE(fs::exists(f.root / ".vorn-managed"));
    EXPECT_TRUE(fs::exists(f.root / ".vorn-install-interrupted"));
    r = bootstrap({}, {"--package-list", (f.dir / "list").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(installed_packages(f.root)->contains("foo"));
    EXPECT_FALSE(fs::exists(f.root / ".vorn-install-interrupted"));
}

TEST_F(Bootstrap, KilledReconcileIsFinishedByTheNext) {
    ASSERT_EQ(bootstrap().exit_code, 0);
    const fs::path pid = f.dir / "tlmgr.pid";
    qvtest::write_file(f.dir / "list", "foo\nbar\n");
    auto r = terminated_when(pid, {{"QV_FAKE_TLMGR_SLEEP", "5"}, {"QV_FAKE_TLMGR_PIDFILE", pid.string()}},
                             {"--package-list", (f.dir / "list").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("reconcile canceled (installed so far: []; not yet: [\"foo\", \"bar\"])"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_directory(f.root / ".vorn-reconcile.tmp"));
    EXPECT_TRUE(fs::is_regular_file(f.root / ".vorn-managed"));
    r = bootstrap({}, {"--package-list", (f.dir / "list").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("reconcile: an earlier reconcile did not finish"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(f.root / ".vorn-reconcile.tmp"));
    EXPECT_FALSE(fs::exists(f.root / ".vorn-install-interrupted"));
    // The interrupted install was repaired before the list was looked at again.
    EXPECT_TRUE(installed_packages(f.root)->contains("foo"));
    EXPECT_TRUE(installed_packages(f.root)->contains("bar"));
}

// A run killed as it writes the sentinel or the marker leaves none of them cut: none, or a
// whole one. The next run bootstraps the tree, and takes no temporary of the killed run's
// for another's file. The marker once went in place: a run killed then left an empty one,
// which the next run took for a finished tree's.
TEST_F(Bootstrap, KilledAsItWritesTheSentinelOrTheMarkerLeavesNoneCut) {
    const std::map<std::string, std::string> whole = {{".vorn-bootstrap-incomplete", std::string(kSentinelText)},
                                                      {".vorn-managed", marker()}};
    for (const auto& [file, text] : whole) {
        SCOPED_TRACE(file);
        fs::remove_all(f.root);
        fs::create_directories(f.root);
        {
            KillAtOpen kill(f.root, file);
            if (!kill.refused().empty())
                QVTEST_SKIP_NEEDS_ROOT("a watch on a folder's opens (" << kill.refused() << ")");
            const auto r = bootstrap();
            EXPECT_EQ(r.signal, SIGKILL) << r.out << r.err;
            EXPECT_NE(kill.killed(), "") << "nothing opened a file named " << file;
        }
        for (const auto& [name, written] : whole) {
            if (fs::exists(f.root / name)) {
                EXPECT_EQ(qvtest::read_file(f.root / name), written) << name << " is cut";
            }
        }
        EXPECT_FALSE(fs::exists(f.root / ".vorn-managed"));

        const auto r = bootstrap();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(events(r.out).back().contains("already")) << r.out;
        EXPECT_EQ(qvtest::read_file(f.root / ".vorn-managed"), marker());
        for (const auto& e : fs::directory_iterator(f.root))
            EXPECT_FALSE(e.path().filename().string().starts_with("..vorn")) << "left: " << e.path();
    }
}

TEST_F(Bootstrap, ConcurrentSecondRunReconciles) {
    // The second run starts once the first one's installer runs, so under the install
    // lock: which of two runs started together takes the lock first is not promised.
    const fs::path pid = f.dir / "installer.pid";
    auto first = std::async(std::launch::async, [&] {
        return bootstrap({{"QV_FAKE_INSTALLTL_SLEEP", "0.3"}, {"QV_FAKE_INSTALLTL_PIDFILE", pid.string()}});
    });
    for (auto end = std::chrono::steady_clock::now() + 60s; !fs::exists(pid) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pid)) << "the first run's installer never started";
    auto second = bootstrap();
    auto one = first.get();
    ASSERT_EQ(one.exit_code, 0) << one.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(events(one.out).back().contains("already")) << one.out;
    EXPECT_EQ(events(second.out).back()["already"], true);
}

}  // namespace
}  // namespace vornd::pkg_bootstrap
