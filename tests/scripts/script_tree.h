// A temporary tree in which the scripts in scripts/ run as copies (they work on their own
// parent folder, so the real ones must not run in the checkout). PATH holds only links to
// the few tools the scripts use and stand-ins for id (a user who is not root), sudo,
// dpkg-query (every Debian package installed but those named in DPKG_MISSING), apt-get
// (its first APT_LOCKED calls fail as apt does when another apt holds the package lock),
// npm, sleep (returns at once), cmake and ctest; each stand-in appends its arguments to a
// calls file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace scripttest {

namespace fs = std::filesystem;

// What apt-get does when asked to install npm.
enum class Apt { BringsNpm, Fails };

class ScriptTree {
public:
    ScriptTree() {
        fs::create_directories(bin());
        fs::create_directories(tree() / "scripts");
        for (const char* script : {"install-deps", "test", "demo"})
            fs::copy_file(qvtest::source_dir() / "scripts" / script, tree() / "scripts" / script);
        for (const char* tool :
             {"bash", "env",   "dirname", "cat", "find", "mktemp", "rm",  "mkdir", "tar", "gzip", "ln",   "sed",
              "tail", "nproc", "tee",     "awk", "grep", "head",   "cut", "date",  "cp",  "sort", "rmdir"}) {
            auto found = qvtest::find_on_path(tool);
            if (!found) throw std::runtime_error(std::string("no ") + tool + " on PATH");
            fs::create_symlink(*found, bin() / tool);
        }
        standin("bin/id", "echo 1000\n");
        standin("bin/sudo", "\"$@\"\n");
        standin("bin/dpkg-query",
                "case \" $DPKG_MISSING \" in *\" $3 \"*) exit 1 ;; esac\n"
                "printf 'install ok installed'\n");
        standin("bin/apt-get",
                "n=$(cat \"$CALLS.locked\" 2>/dev/null || echo 0)\n"
                "if [ \"$n\" -lt \"${APT_LOCKED:-0}\" ]; then\n"
                "  echo $((n + 1)) >\"$CALLS.locked\"\n"
                "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 "
                "(unattended-upgr)' >&2\n"
                "  echo 'E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another "
                "process using it?' >&2\n"
                "  exit 100\n"
                "fi\n"
                "case \"$*\" in\n"
                "  *install*' npm') [ \"$APT\" = fails ] && exit 100; ln -s ../npm/npm \"$BIN/npm\" ;;\n"
                "esac\n");
        // npm pack leaves the package's archive in the current folder.
        standin("npm/npm", "mkdir package && : >package/libpdfium.so && tar -czf pkg.tgz package && rm -r package\n");
        standin("bin/sleep", "");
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
    // A file in the tree, its folders made.
    fs::path put(const fs::path& rel, const std::string& content) const { return dir_.write("tree" / rel, content); }
    // cmake and ctest succeed (doing nothing), so scripts/test runs to its end.
    void let_builds_pass() const {
        standin("bin/cmake", "exit 0\n");
        standin("bin/ctest", "exit 0\n");
    }

    // Another variable for the stand-ins (DPKG_MISSING, APT_LOCKED).
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    qvtest::RunResult run(const std::string& script, Apt apt, const std::vector<std::string>& args = {}) const {
        std::vector<std::string> argv = {"bash", (tree() / "scripts" / script).string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The bound only stops a script that hangs: a wait for the package lock runs a few
        // dozen stand-ins, slow on a loaded machine.
        qvtest::RunOptions opt{.timeout = std::chrono::minutes(10), .cwd = tree(), .env = env_};
        opt.env["PATH"] = bin().string();
        opt.env["BIN"] = bin().string();
        opt.env["CALLS"] = (dir_ / "calls").string();
        opt.env["APT"] = apt == Apt::Fails ? "fails" : "ok";
        return qvtest::run(argv, opt);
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

    // A script at rel (below the temporary folder) that records its call, then runs body.
    void standin(const fs::path& rel, const std::string& body) const {
        const fs::path p =
            dir_.write(rel, "#!/bin/sh\necho \"" + rel.filename().string() + " $*\" >>\"$CALLS\"\n" + body);
        fs::permissions(p, fs::perms::owner_all);
    }

private:
    qvtest::TempDir dir_{"qv-scripts"};
    std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace scripttest
