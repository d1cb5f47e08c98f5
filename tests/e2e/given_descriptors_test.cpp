// What vornd's starter leaves open without close-on-exec (an editor's file, a test runner's
// log, on an extra descriptor) stays with vornd: none of the programs it starts, nor theirs,
// holds it, so none holds that file's room or that pipe's end for as long as it runs, and
// the bound on what a build's tools write never counts it as theirs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "e2e_project.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kMiB = 1 << 20;

// Whether process `pid` has the file `file` open.
bool holds(pid_t pid, const struct stat& file) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) return false;
    bool held = false;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino)
            held = true;
    }
    ::closedir(d);
    return held;
}

// Whether process `pid` runs the program process `other` runs.
bool runs_the_program_of(pid_t pid, pid_t other) {
    struct stat a {};
    struct stat b {};
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &a) == 0 &&
           ::stat(("/proc/" + std::to_string(other) + "/exe").c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::string command_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Writes `bytes` at the end of the file open at `fd`.
bool append(int fd, std::uint64_t bytes) {
    const std::string piece(kMiB, 'x');
    for (std::uint64_t done = 0; done < bytes; done += kMiB)
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return false;
    return true;
}

// A file with no name left, open at `fd` in this process without close-on-exec: every
// program this process starts from now on gets it, vornd among them, as from an editor.
struct GivenFile {
    int fd = -1;
    struct stat st {};
    ~GivenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// vornd started with a file of 24 MiB with no name left on an extra descriptor, its bound
// on what a build's tools write lowered to 16 MiB. While an authoritative compile of a
// one-line document runs, with the preview on, every program below vornd is looked at
// until the compile ends (not vornd's own children before their exec): none holds the
// file. Each time the build's xelatex or xdvipdfmx is
// first seen running, the file grows by 16 MiB, as a runner's log grows: a rise of the
// volume's use that no walk of the build's folders accounts for, which has the daemon look
// at once at what that run's programs hold with no name left. The compile is answered ok.
TEST(GivenDescriptors, AFileVorndWasGivenReachesNoneOfItsProgramsNorCountsAsTheirs) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    GivenFile given;
    Project p("given-descriptor", {{"VORN_AUTH_WRITE_BOUND", std::to_string(16 * kMiB)}}, [&](const fs::path& state) {
        // Beside the state, on the volume of the build's folders.
        const fs::path path = state.parent_path() / "editor.log";
        given.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(given.fd, 0);
        ASSERT_TRUE(append(given.fd, 24 * kMiB));
        ASSERT_EQ(::fstat(given.fd, &given.st), 0);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    });
    ASSERT_GE(given.fd, 0);
    ASSERT_TRUE(holds(p.host().pid(), given.st)) << "vornd is given the file";
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", "\\documentclass{article}\n\\begin{document}\nOne line.\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    json fast = p.first_compile();
    ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump() << "\n" << p.host().stderr_text();

    std::atomic<bool> stop{false};
    std::set<std::string> seen, holding;
    std::set<pid_t> grown_under;
    std::thread looker([&] {
        while (!stop) {
            for (const int pid : descendants(p.host().pid())) {
                // A child of vornd's between its fork and its exec is vornd still: what it
                // is not given is marked close-on-exec there.
                if (runs_the_program_of(pid, p.host().pid())) continue;
                const std::string name = command_of(pid);
                if (name.empty()) continue;  // gone meanwhile
                seen.insert(name);
                if (holds(pid, given.st)) holding.insert(name + " (" + std::to_string(pid) + ")");
                if ((name == "xelatex" || name == "xdvipdfmx") && grown_under.insert(pid).second) {
                    EXPECT_TRUE(append(given.fd, 16 * kMiB));
                }
            }
        }
    });
    const json auth = p.compile("auth");
    stop = true;
    looker.join();
    std::string programs;
    for (const auto& s : seen) programs += " " + s;
    std::printf("[ note     ] programs seen below vornd:%s; %zu runs of the build's tools\n", programs.c_str(),
                grown_under.size());
    EXPECT_TRUE(seen.count("xelatex")) << "the compile was looked at while its xelatex ran";
    EXPECT_TRUE(seen.count("quarvelle-xetex")) << "the preview's engine was looked at";
    std::string held;
    for (const auto& h : holding) held += " " + h;
    EXPECT_TRUE(holding.empty()) << "held by" << held;
    EXPECT_EQ(auth.value("ok", false), true) << auth.dump();
    EXPECT_EQ(code_of(auth), "") << auth.dump();
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
}

}  // namespace
