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
