// The options of scripts/test and scripts/demo, run as copies in a temporary tree with
// stand-ins (script_tree.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "script_tree.h"

namespace {

namespace fs = std::filesystem;
using scripttest::Apt;
using scripttest::ScriptTree;

// The options the README gives a script ("scripts/test --fuzz SECONDS" gives "--fuzz
// SECONDS"), each as it is written there.
std::set<std::string> readme_options(const std::string& script) {
    const std::string readme = qvtest::read_file(qvtest::source_dir() / "README.md");
    const std::regex named("scripts/" + script + " (-[-a-zA-Z]+(?: [A-Z]+)?)");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), named); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// A mistyped option or --help prints the usage, which names every option the README
// names, and nothing is installed, built, run or removed: ctest would ignore an option it
// does not know, and the demo would replace build/demo.
TEST(ScriptOptions, HelpOrAMistakeStopsBeforeAnythingIsDone) {
    ASSERT_FALSE(readme_options("test").empty());
    struct Case {
        const char* script;
        std::vector<std::string> args;
        int status;
        const char* error;  // stderr's first line, "" when none
    } cases[] = {
        {"test", {"--help"}, 0, ""},
        {"test", {"--slow", "--help"}, 0, ""},
        {"test", {"--bogus"}, 2, "scripts/test: unknown argument --bogus"},
        {"test", {"--asan", "unit"}, 2, "scripts/test: unknown argument unit"},
        // ctest's options are checked too: ctest would ignore a misspelt one.
        {"test", {"-L", "unit", "--ouput-on-failure"}, 2, "scripts/test: unknown argument --ouput-on-failure"},
        {"test", {"-R"}, 2, "scripts/test: -R needs a value"},
        {"test", {"--fuzz", "--slow"}, 2, "scripts/test: --fuzz needs a number of seconds"},
        {"demo", {"--help"}, 0, ""},
        {"demo", {"--help", "now"}, 2, "scripts/demo: unknown argument --help"},
        {"demo", {"--fast"}, 2, "scripts/demo: unknown argument --fast"},
    };
    for (const Case& k : cases) {
        const std::string command = "scripts/" + std::string(k.script);
        SCOPED_TRACE(command + " " + (k.args.empty() ? "" : k.args.front()));
        ScriptTree t;
        t.let_builds_pass();
        const fs::path kept = t.put("build/demo/main.pdf", "%PDF");
        const qvtest::RunResult r = t.run(k.script, Apt::Fails, k.args);
        EXPECT_EQ(r.exit_code, k.status) << r.out << r.err;
        EXPECT_EQ(t.calls(), "");
        EXPECT_TRUE(fs::exists(kept));

        const std::string& usage = k.status == 0 ? r.out : r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), k.error);
        EXPECT_NE(usage.find(command + " --help"), std::string::npos) << usage;
        for (const std::string& option : readme_options(k.script))
            EXPECT_NE(usage.find(command + " " + option), std::string::npos) << option << " is not in\n" << usage;
    }
}

// What is not scripts/test's own goes to ctest as it was given, the scripts' own options
// anywhere among it, and anything after "--" unread.
TEST(ScriptOptions, CtestOptionsReachCtest) {
    struct Case {
        std::vector<std::string> args;
        const char* ctest_args;  // after the preset and the job count
    } cases[] = {
        {{}, ""},
        {{"-L", "unit", "-R", "^PsFile\\.", "--output-on-failure"}, " -L unit -R ^PsFile\\. --output-on-failure"},
        {{"-LE", "slow", "--slow", "-j2", "-VV"}, " -LE slow -j2 -VV"},
        {{"-E", "-x", "--", "--schedule-random", "--bogus"}, " -E -x --schedule-random --bogus"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ctest_args);
        ScriptTree t;
        t.put_pdfium();
        t.let_builds_pass();
        const qvtest::RunResult r = t.run("test", Apt::Fails, k.args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::vector<std::string> actions = t.actions();
        ASSERT_FALSE(actions.empty()) << t.calls();
        const std::string& call = actions.back();
        const std::string start = "ctest --preset default -j ";
        ASSERT_EQ(call.rfind(start, 0), 0u) << call;
        EXPECT_EQ(call.substr(std::min(call.find(' ', start.size()), call.size())), k.ctest_args);
    }
}

}  // namespace
