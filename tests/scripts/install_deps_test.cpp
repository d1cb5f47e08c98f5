// scripts/install-deps and the PDFium check of scripts/test, run as copies in a
// temporary tree (they work on their own parent folder, so the real ones must not run in
// the checkout). PATH holds only links to the few tools the scripts use and stand-ins for
// id (a user who is not root), sudo, dpkg-query (every Debian package installed),
// apt-get and npm; each stand-in appends its arguments to a calls file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

const char* const kPdfiumPack = "npm pack --silent @craftlions/pdfium-rs-linux-x64-gnu@0.0.15";

// What apt-get does when asked to install npm.
enum class Apt { BringsNpm, Fails };

class ScriptTree {
public:
    ScriptTree() {
        fs::create_directories(bin());
        fs::create_directories(tree() / "scripts");
        for (const char* script : {"install-deps", "test"})
            fs::copy_file(qvtest::source_dir() / "scripts" / script, tree() / "scripts" / script);
        for (const char* tool :
             {"bash", "env", "dirname", "cat", "find", "mktemp", "rm", "mkdir", "tar", "gzip", "ln", "sed", "tail"}) {
            auto found = qvtest::find_on_path(tool);
            if (!found) throw std::runtime_error(std::string("no ") + tool + " on PATH");
            fs::create_symlink(*found, bin() / tool);
        }
        standin("bin/id", "echo 1000\n");
        standin("bin/sudo", "\"$@\"\n");
        standin("bin/dpkg-query", "printf 'install ok installed'\n");
        standin("bin/apt-get",
                "case \"$*\" in\n"
                "  *install*' npm') [ \"$APT\" = fails ] && exit 100; ln -s ../npm/npm \"$BIN/npm\" ;;\n"
                "esac\n");
        // npm pack leaves the package's archive in the current folder.
        standin("npm/npm", "mkdir package && : >package/libpdfium.so && tar -czf pkg.tgz package && rm -r package\n");
        standin("bin/cmake", "exit 1\n");
        standin("bin/ctest", "exit 1\n");
    }

    fs::path tree() const { return dir_ / "tree"; }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path pdfium() const { return tree() / "third_party" / "pdfium"; }
    void put_npm_on_path() const { fs::create_symlink("../npm/npm", bin() / "npm"); }
    void put_pdfium() const {
        dir_.write("tree/third_party/pdfium/package/libpdfium.so", "");
        dir_.write("tree/third_party/pdfium/.version", "0.0.15\n");
    }

    qvtest::RunResult run(const std::string& script, Apt apt) const {
        return qvtest::run({"bash", (tree() / "scripts" / script).string()},
                           {.timeout = std::chrono::seconds(60),
                            .cwd = tree(),
                            .env = {{"PATH", bin().string()},
                                    {"BIN", bin().string()},
                                    {"CALLS", (dir_ / "calls").string()},
                                    {"APT", apt == Apt::Fails ? "fails" : "ok"}}});
    }
    // The stand-ins' calls, one a line.
    std::string calls() const { return fs::exists(dir_ / "calls") ? qvtest::read_file(dir_ / "calls") : ""; }
    // The calls in order, leaving out the package checks and the user check.
    std::vector<std::string> actions() const {
        std::vector<std::string> lines;
        const std::string all = calls();
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end - at);
            if (line.rfind("dpkg-query ", 0) != 0 && line.rfind("id ", 0) != 0) lines.push_back(line);
            at = end + 1;
        }
        return lines;
    }

private:
    // A script at rel (below the temporary folder) that records its call, then runs body.
    void standin(const fs::path& rel, const std::string& body) const {
        const fs::path p =
            dir_.write(rel, "#!/bin/sh\necho \"" + rel.filename().string() + " $*\" >>\"$CALLS\"\n" + body);
        fs::permissions(p, fs::perms::owner_all);
    }

    qvtest::TempDir dir_{"qv-install-deps"};
};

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
