// The preview format prebake against a scripted engine: report lines, every failure row,
// the pruned cap, the working folder and the sweep of stale ones, the relative-cache
// rule, and the subcommand's one JSON line and exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "prebake.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;
using namespace vornd;
using nlohmann::json;

namespace {

// A driver stand-in and a scripted quarvelle-xetex beside it; TMPDIR points into the
// fixture, so working folders are visible to the test.
struct Bake {
    // Declared first and so destroyed last: the variables below hold paths inside this folder and
    // end before it does.
    qvtest::TempDir tmp{"prebake"};
    fs::path driver;
    // Optional because their values are paths under tmp, which are known only once the constructor
    // body runs; emplace then starts each override for the rest of the fixture's life.
    std::optional<qvtest::ScopedEnv> tmpdir, home, xdg;

    Bake() {
        driver = tmp.write("bin/quarvelle-headless", "#!/bin/sh\nexit 0\n");
        fs::permissions(driver, fs::perms::owner_all);
        fs::create_directories(tmp / "t");
        tmpdir.emplace("TMPDIR", (tmp / "t").string());
        home.emplace("HOME", tmp.path().string());
        // Starts XDG_CACHE_HOME without a value, so the relative-cache rule looks at HOME, which
        // is absolute here. A value left over from the caller's environment could otherwise decide
        // the outcome.
        xdg.emplace("XDG_CACHE_HOME", std::nullopt);
    }
    // Writes the scripted engine beside the driver, where the lookup finds it. Calling it again
    // replaces the script, so one fixture can run several engines in turn.
    void engine(const std::string& body) {
        fs::path e = tmp.write("bin/quarvelle-xetex", "#!/bin/sh\n" + body);
        fs::permissions(e, fs::perms::owner_all);
    }
    std::vector<std::string> work_dirs() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp / "t")) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, and the sweep test compares the whole list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// Each case runs a real shell script as the engine. Its standard output carries the report lines,
// its standard error supplies the message, and its exit status or signal picks the reason.
TEST(PrebakeRun, ReportsAndFailures) {
    struct Case {
        const char* name;
        std::string script;
        json want;  // the keys that must match (ms, engine and kpsewhich are checked apart)
    };
    const std::string P = "quarvelle-bake: ";
    // How the engine ended outranks what it printed: the "exit 1" case reports a format and still
    // fails. Exit 3 and signal 15 count as killed, while exit 1 and signal 11 count as a failed
    // bake. Trailing blanks of standard error are dropped, and so is the carriage return after a
    // format line, which leaves an empty path.
    const Case cases[] = {
        {"preview", "echo '" + P + "format preview /c/f.fmt'\n",
         {{"ok", true}, {"format", "preview"}, {"path", "/c/f.fmt"}, {"pruned", json::array()}, {"pruned_count", 0}}},
        {"last format wins, plain reason kept for plain",
         "printf '" + P + "format preview /a\\n" + P + "plain-reason crashed\\n" + P + "format plain /b\\n'\n",
         {{"ok", true}, {"format", "plain"}, {"path", "/b"}, {"plain_reason", "crashed"}}},
        {"plain reason dropped for preview", "printf '" + P + "plain-reason crashed\\n" + P + "format preview /a\\n'\n",
         {{"ok", true}, {"format", "preview"}, {"path", "/a"}}},
        {"no path, CRLF", "printf '" + P + "format preview\\r\\n'\n", {{"ok", true}, {"format", "preview"}, {"path", ""}}},
        {"unknown kind, indented and bad reason ignored",
         "printf '" + P + "format odd /x\\n " + P + "format preview /y\\n" + P + "plain-reason nope\\n'\necho why >&2\n",
         {{"ok", false}, {"reason", "no_report"}, {"message", "the engine reported no format; why"}}},
        {"exit 3", "echo 'interrupted  ' >&2\nexit 3\n",
         {{"ok", false}, {"reason", "killed"}, {"message", "the bake was killed; interrupted"}}},
        {"exit 1", "echo '" + P + "format preview /a'\necho 'tex failed' >&2\nexit 1\n",
         {{"ok", false}, {"reason", "bake_failed"}, {"message", "tex failed"}}},
        {"exit 1, silent", "exit 1\n", {{"ok", false}, {"reason", "bake_failed"}, {"message", ""}}},
        {"SIGTERM", "kill -TERM $$\n", {{"ok", false}, {"reason", "killed"}, {"message", "engine killed by signal 15; "}}},
        {"SIGSEGV", "echo boom >&2\nkill -SEGV $$\n",
         {{"ok", false}, {"reason", "bake_failed"}, {"message", "engine died of signal 11; boom"}}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so a folder found at the end of the loop body was left by
        // this case.
        Bake b;
        b.engine(c.script);
        PrebakeReport r = prebake::run(b.driver, false);
        EXPECT_EQ(r.ok, c.want["ok"].get<bool>()) << c.name << ": " << r.report.dump();
        // Only the keys listed in the case are compared. A key absent from the report reads as
        // null through the subscript, so it shows up as a mismatch and does not throw.
        for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r.report[k], v) << c.name << " key " << k;
        EXPECT_EQ(r.report["ev"], "prebake");
        EXPECT_EQ(r.report["engine"], (b.tmp / "bin/quarvelle-xetex").string()) << c.name;
        EXPECT_TRUE(r.report["ms"].is_number_integer());
        EXPECT_TRUE(r.report.contains("kpsewhich"));
        // A failure report holds exactly ev, ok, reason, message, engine, ms and kpsewhich.
        // Neither format nor path may appear in it, even if the script printed a format line.
        if (!r.ok) {
            EXPECT_EQ(r.report.size(), 7u) << c.name;
        }
        // value() falls back to "" for the failure cases, which have no format key.
        if (c.want.value("format", "") == "preview") {
            EXPECT_FALSE(r.report.contains("plain_reason")) << c.name;
        }
        // The working folder must go whatever the outcome, including an engine that died of a
        // signal.
        EXPECT_TRUE(b.work_dirs().empty()) << c.name << ": the working folder stayed";
    }
}

TEST(PrebakeRun, ArgumentsWorkingFolderAndPrunedCap) {
    Bake b;
    // The engine sends its arguments and working folder back through the path field, which runs to
    // the end of the line and may hold spaces. It also prints 60 pruned lines and leaves a file in
    // a subfolder, so removing the working folder has to be recursive.
    b.engine(
        "echo \"quarvelle-bake: format preview $*|$PWD\"\n"
        "i=0; while [ $i -lt 60 ]; do echo \"quarvelle-bake: pruned /f$i\"; i=$((i+1)); done\n"
        "mkdir sub && touch sub/x\n");
    PrebakeReport r = prebake::run(b.driver, true);
    ASSERT_TRUE(r.ok) << r.report.dump();
    const std::string path = r.report["path"];
    // The bar parts the arguments from the folder in the echoed path.
    const std::string args = path.substr(0, path.find('|'));
    EXPECT_EQ(args, "-texlive -bake-format -prune-formats");
    const std::string cwd = path.substr(path.find('|') + 1);
    EXPECT_EQ(fs::path(cwd).parent_path(), b.tmp / "t");
    // rfind with position 0 is a prefix test. The name carries the pid of the process that made
    // the folder, which the sweep test below relies on.
    EXPECT_EQ(fs::path(cwd).filename().string().rfind("vornd-prebake-" + std::to_string(::getpid()) + "-", 0), 0u) << cwd;
    EXPECT_FALSE(fs::exists(cwd));
    // The count covers all 60 lines while the list stops at 50. Its last entry, /f49, shows that
    // the first ones are kept, in order.
    EXPECT_EQ(r.report["pruned_count"], 60);
    ASSERT_EQ(r.report["pruned"].size(), 50u);
    EXPECT_EQ(r.report["pruned"][49], "/f49");

    // A second run in the same fixture starts afresh: the path comes from the new script alone.
    b.engine("echo 'quarvelle-bake: format preview /a'\n");
    EXPECT_EQ(prebake::run(b.driver, false).report["path"], "/a");
}

// Only folders whose owner is gone (no such process) and that are empty are removed.
TEST(PrebakeRun, SweepsOnlyEmptyFoldersOfGoneProcesses) {
    Bake b;
    const std::string dead = std::to_string(qvtest::kNeverAProcess);  // an owner surely gone
    const fs::path t = b.tmp / "t";
    // Seven folders, of which one may go: the first, empty and owned by a dead process. The second
    // gets a file below. The others belong to this process or to process 1, which exists, or have
    // no positive number where the pid should be: "abc", 0 and -5.
    for (const std::string& n : std::vector<std::string>{"vornd-prebake-" + dead + "-0000abcd-0", "vornd-prebake-" + dead + "-0000abcd-1",
                                "vornd-prebake-" + std::to_string(::getpid()) + "-0000abcd-0", "vornd-prebake-1-x-0",
                                "vornd-prebake-abc", "vornd-prebake-0-x", "vornd-prebake--5-x"})
        fs::create_directories(t / n);
    // Makes the second dead-owner folder non-empty, so it must survive although its owner is gone.
    b.tmp.write("t/vornd-prebake-" + dead + "-0000abcd-1/left", "");
    prebake::sweep_stale(t);
    std::vector<std::string> want{
                                 "vornd-prebake--5-x",
                                 "vornd-prebake-" + dead + "-0000abcd-1",
                                 "vornd-prebake-" + std::to_string(::getpid()) + "-0000abcd-0",
                                 "vornd-prebake-0-x",
                                 "vornd-prebake-1-x-0",
                                 "vornd-prebake-abc",
                             };
    // The pids are part of the names, so the order is not known in advance; sorting matches what
    // work_dirs returns.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(b.work_dirs(), want);
}

TEST(PrebakeRun, ProgramsMissing) {
    Bake b;
    // Hides any engine installed on the machine, since the lookup falls back to PATH when nothing
    // lies beside the driver.
    qvtest::ScopedEnv path("PATH", "/nonexistent");
    PrebakeReport none = prebake::run(b.tmp / "bin/nothing", false);
    EXPECT_EQ(none.report["reason"], "quarvelle_not_found");
    EXPECT_TRUE(none.report["engine"].is_null());
    // The driver exists this time, but engine() was not called, so there is no engine beside it.
    PrebakeReport no_engine = prebake::run(b.driver, false);
    EXPECT_EQ(no_engine.report["reason"], "quarvelle_not_found");  // the preflight checks the engine too
    EXPECT_TRUE(no_engine.report["engine"].is_null());
}

TEST(PrebakeRelativeCache, Table) {
    struct Case {
        std::optional<std::string> home, xdg;
        bool relative;
    };
    // A variable is reported only when HOME is relative and XDG_CACHE_HOME is unset or empty. An
    // absolute XDG_CACHE_HOME overrides a relative HOME, a relative one is not reported, and an
    // empty HOME does not count as relative.
    const Case cases[] = {
        {"rel/home", std::nullopt, true}, {"rel/home", "/abs/cache", false}, {"/abs", "rel/cache", false},
        {"", std::nullopt, false},        {std::nullopt, "rel", false},      {"rel", "", true},
    };
    for (const auto& c : cases) {
        qvtest::ScopedEnv home("HOME", c.home), xdg("XDG_CACHE_HOME", c.xdg);
        auto v = prebake::relative_cache_var();
        EXPECT_EQ(v.has_value(), c.relative) << c.home.value_or("-") << " " << c.xdg.value_or("-");
        if (v) {
            // The result names the variable and its value, which the message checked below is
            // built from.
            EXPECT_EQ(*v, std::make_pair(std::string("HOME"), *c.home));
        }
    }
    Bake b;
    b.engine("echo 'quarvelle-bake: format preview /a'\n");
    // Must come after the fixture, whose constructor sets HOME to an absolute path. The engine
    // script is a working one, so the refusal can come only from the relative HOME.
    qvtest::ScopedEnv home("HOME", "rel/home");
    PrebakeReport r = prebake::run(b.driver, false);
    EXPECT_EQ(r.report["reason"], "relative_cache_dir");
    EXPECT_EQ(r.report["message"], "HOME=rel/home is a relative path; the format cache needs an absolute one");
    EXPECT_TRUE(r.report["engine"].is_null());
}

TEST(PrebakeTail, KeepsTheLastCharactersWithoutTrailingSpace) {
    std::string text;
    // 3000 bytes of "a" and then 2000 two-byte characters, 4000 bytes. A tail of 4000 bytes is
    // therefore exactly the run of é, with no "a" left and no character split.
    for (int i = 0; i < 5000; ++i) text += i < 3000 ? "a" : "\xc3\xa9";  // é, two bytes
    // Six bytes of white space, the last three a single Unicode space. They have to be removed
    // before the cut: cutting first would leave fewer than 4000 bytes.
    text += " \n\t\xe2\x80\x83";                                             // an em space ends it
    const std::string t = prebake::tail(text);
    EXPECT_EQ(t.size(), 4000u);
    EXPECT_EQ(t.substr(0, 2), "\xc3\xa9");
    EXPECT_EQ(prebake::tail("  \n"), "");
    // Below the cap the list is whole and the count equals its length.
    auto [first, n] = prebake::capped(std::vector<std::string>(3, "x"));
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(n, 3u);
}

// The subcommand prints exactly one JSON line and exits 0 or 1 with the report.
TEST(PrebakeCommand, OneJsonLineAndExitStatus) {
    Bake b;
    const fs::path vornd = qvtest::program("vornd");
    qvtest::RunOptions opt;
    opt.env["TMPDIR"] = (b.tmp / "t").string();
    // The failing script matters as much as the good one: the JSON line is printed in both cases,
    // and the exit status follows its ok field.
    for (const auto& [script, status] : std::vector<std::pair<std::string, int>>{
             {"echo 'quarvelle-bake: format preview /a'\n", 0}, {"exit 1\n", 1}}) {
        b.engine(script);
        auto r = qvtest::run({vornd.string(), "prebake", "--quarvelle", b.driver.string()}, opt);
        EXPECT_EQ(r.exit_code, status) << r.err;
        // Stops here on empty output, because the next check would pass on it: find gives npos,
        // and size() - 1 wraps round to the same value.
        ASSERT_FALSE(r.out.empty());
        // The first newline is also the last character, so there is one line and it is terminated.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        json j = json::parse(r.out);
        EXPECT_EQ(j["ok"], status == 0);
    }
}
