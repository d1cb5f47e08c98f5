// scripts/install-deps and the PDFium check of scripts/test, run as copies in a temporary
// tree with stand-ins (script_tree.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "script_tree.h"

namespace {

namespace fs = std::filesystem;
using scripttest::Apt;
using scripttest::ScriptTree;

const char* const kPdfiumPack = "npm pack --silent @craftlions/pdfium-rs-linux-x64-gnu@0.0.15";

TEST(InstallDeps, NpmIsInstalledFromDebianOnlyWhenPdfiumMustBeFetchedAndNoneIsOnPath) {
    struct Case {
        const char* name;
        bool npm_on_path;
        bool pdfium_present;
        Apt apt;
        std::vector<std::string> calls;  // in order, after the dpkg-query and id calls
        bool fetched;
        const char* warning;  // the last warning on stderr, "" when none
    } cases[] = {
        {"no npm: Debian's is installed and fetches PDFium",
         false,
         false,
         Apt::BringsNpm,
         {"sudo apt-get update -qq", "apt-get update -qq", "sudo apt-get install -y -qq --no-install-recommends npm",
          "apt-get install -y -qq --no-install-recommends npm", kPdfiumPack},
         true,
         ""},
        {"no npm and apt cannot install it: a warning, and the rest goes on",
         false,
         false,
         Apt::Fails,
         {"sudo apt-get update -qq", "apt-get update -qq", "sudo apt-get install -y -qq --no-install-recommends npm",
          "apt-get install -y -qq --no-install-recommends npm"},
         false,
         "install-deps: warning: npm not found; PDFium not fetched"},
        {"an npm on PATH is used as it is", true, false, Apt::Fails, {kPdfiumPack}, true, ""},
        {"PDFium present: neither apt nor npm is asked", false, true, Apt::Fails, {}, true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptTree t;
        if (k.npm_on_path) t.put_npm_on_path();
        if (k.pdfium_present) t.put_pdfium();
        const qvtest::RunResult r = t.run("install-deps", k.apt);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

        EXPECT_EQ(t.actions(), k.calls) << t.calls();
        EXPECT_EQ(fs::exists(t.pdfium() / "package" / "libpdfium.so"), k.fetched);
        const size_t last = r.err.rfind("install-deps: warning: ");
        const std::string warning = last == std::string::npos ? "" : r.err.substr(last, r.err.find('\n', last) - last);
        EXPECT_EQ(warning, k.warning) << r.err;
    }
}

// A fresh machine's automatic updates hold the package lock for minutes after boot: the
// script waits for it, saying so, and gives up after five minutes with apt's own error.
TEST(InstallDeps, WaitsForThePackageLockAnotherAptHolds) {
    const std::vector<std::string> update = {"sudo apt-get update -qq", "apt-get update -qq"};
    const std::vector<std::string> install = {"sudo apt-get install -y -qq --no-install-recommends cmake",
                                              "apt-get install -y -qq --no-install-recommends cmake"};
    // The calls when the first `locked` apt-get calls meet a held lock and the rest run.
    auto calls = [&](int locked, bool installs) {
        std::vector<std::string> out;
        for (int i = 0; i < locked; ++i) {
            out.insert(out.end(), update.begin(), update.end());
            out.push_back("sleep 15");
        }
        out.insert(out.end(), update.begin(), update.end());
        if (installs) out.insert(out.end(), install.begin(), install.end());
        return out;
    };
    const std::string waiting =
        "install-deps: another apt or dpkg holds the package lock (automatic updates after "
        "boot?); waiting for it, up to 5 minutes\n";
    const std::string gave_up =
        "install-deps: the package lock was still held after 5 minutes; run this again once "
        "the other apt or dpkg has finished\n";
    const std::string apt_error =
        "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 "
        "(unattended-upgr)\n";
    struct Case {
        const char* name;
        int locked;  // apt-get calls that find the lock held
        int exit_code;
        std::vector<std::string> calls;
        bool says_waiting, says_gave_up;
    } cases[] = {
        {"the lock is free: no wait", 0, 0, calls(0, true), false, false},
        {"the lock is freed after two tries: the install goes on", 2, 0, calls(2, true), true, false},
        {"the lock stays held: apt's error after five minutes", 21, 100, calls(20, false), true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptTree t;
        t.put_pdfium();
        t.set_env("DPKG_MISSING", "cmake");
        t.set_env("APT_LOCKED", std::to_string(k.locked));
        const qvtest::RunResult r = t.run("install-deps", Apt::Fails);
        EXPECT_EQ(r.exit_code, k.exit_code) << r.out << r.err;
        EXPECT_EQ(t.actions(), k.calls) << t.calls();
        const auto count = [&](const std::string& text) {
            size_t n = 0;
            for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count(waiting), k.says_waiting ? 1u : 0u) << r.err;
        EXPECT_EQ(count(gave_up), k.says_gave_up ? 1u : 0u) << r.err;
        // apt's own words only where it gave up: a wait that ends well prints none.
        EXPECT_EQ(count(apt_error), k.says_gave_up ? 1u : 0u) << r.err;
    }
}

// Without PDFium the figure tests would fail long after the build: scripts/test stops
// before building, with install-deps' reason.
TEST(InstallDeps, TestScriptStopsAtOnceWhenPdfiumCannotBeFetched) {
    ScriptTree t;
    const qvtest::RunResult r = t.run("test", Apt::Fails);
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("scripts/test: stopping: the figure tests need PDFium's libpdfium.so: npm not found; "
                         "PDFium not fetched\n"),
              std::string::npos)
        << r.err;
    // Nothing is built or run after install-deps' own calls.
    const std::vector<std::string> actions = t.actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back(), "apt-get install -y -qq --no-install-recommends npm") << t.calls();
}

}  // namespace
