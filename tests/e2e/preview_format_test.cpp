// The preview's format, baked into a format cache of the test's own (XDG_CACHE_HOME) by
// `vornd preview-warmup` as an editor starting up runs it: on a volume without room for
// the format the warm-up says the disk is full and ends with an error, with no abort and
// no backtrace, and gives all the room back; with room the next one makes the format.
// However a bake ends (its error, the bake or its driver killed midway), once the next
// bake has run no temporary of a bake is left in the cache.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_project.h"
#include "qvtest/small_volume.h"
#include "qvtest/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::SmallVolume;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

fs::path format_dir(const fs::path& cache) { return cache / "quarvelle" / "format"; }

// The temporaries in the cache's format folder: names of a stem's format, tape, preview
// ini or failure memory followed by "." and six characters.
std::vector<std::string> temporaries(const fs::path& cache) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(format_dir(cache), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < 8 || name[name.size() - 7] != '.') continue;
        const std::string before = name.substr(0, name.size() - 7);
        for (const std::string suffix : {".fmt", ".deps.tmp", "-quarvelle-preview.ini", ".retries", ".crashed", ".failed"})
            if (before.size() > suffix.size() && before.compare(before.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name);
    }
    return names;
}

std::string listing(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// `vornd preview-warmup` with its state in `dir`/state and the format cache `cache`.
qvtest::RunResult warm_up(const fs::path& dir, const fs::path& cache) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.env["XDG_CACHE_HOME"] = cache.string();
    // A bound against a hang only: the warm-up's own bound is 300 s.
    opt.timeout = 600s;
    return qvtest::run({qvtest::program("vornd").string(), "preview-warmup", "--state-dir", (dir / "state").string(),
                        "--quarvelle", qvtest::program("quarvelle-headless").string()},
                       opt);
}

bool texlive_present() { return qvtest::reference_available("kpsewhich") && qvtest::reference_available("xelatex"); }

TEST(PreviewFormat, AWarmupWithoutRoomForTheFormatSaysSoLeavesNoTemporaryAndTheNextMakesIt) {
    if (!texlive_present()) return;
    qvtest::TempDir dir("vorn-format-room");
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    SmallVolume volume;
    if (auto refused = volume.mount_at(cache, "size=64m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    // Less room than the preview format (about 31 MB) or the plain one (about 26 MB) takes.
    ASSERT_TRUE(qvtest::fill_but(cache, std::uint64_t{25} << 20));
    const std::uint64_t room_before = e2e::free_bytes(cache);

    const qvtest::RunResult short_of_room = warm_up(dir.path(), cache);
    const std::uint64_t room_after = e2e::free_bytes(cache);
    std::printf("[ note     ] without room: exit %d, %s of room before, %s after; left in the cache:\n%s",
                short_of_room.exit_code, std::to_string(room_before >> 10).append(" KiB").c_str(),
                std::to_string(room_after >> 10).append(" KiB").c_str(), listing(temporaries(cache)).c_str());
    EXPECT_FALSE(short_of_room.timed_out);
    EXPECT_NE(short_of_room.exit_code, 0) << short_of_room.err;
    EXPECT_TRUE(has(short_of_room.err, "No space left on device")) << short_of_room.err;
    EXPECT_FALSE(has(short_of_room.err, "Aborting from")) << short_of_room.err;
    EXPECT_FALSE(has(short_of_room.err, "backtrace()")) << short_of_room.err;
    EXPECT_EQ(listing(temporaries(cache)), "");
    // What the failed bakes took is back, but for their logs and locks.
    EXPECT_GE(room_after + (std::uint64_t{1} << 20), room_before);

    for (const char* filler : {"filler", "filler-tail"}) fs::remove(cache / filler);
    const qvtest::RunResult with_room = warm_up(dir.path(), cache);
    EXPECT_EQ(with_room.exit_code, 0) << with_room.err;
    EXPECT_TRUE(has(with_room.err, "first run done")) << with_room.err;
    bool preview_format = false;
    for (const auto& e : fs::directory_iterator(format_dir(cache))) {
        const std::string name = e.path().filename().string();
        preview_format |= name.rfind("texlive-b3-p", 0) == 0 && name.size() > 4 && name.ends_with(".ini.fmt");
    }
    EXPECT_TRUE(preview_format) << "no preview format in the cache";
    EXPECT_EQ(listing(temporaries(cache)), "");
    volume.unmount();
}

// A session whose preview format cannot be made (its format cache on a volume with less
// room than a format takes): each preview driver says the disk is full and ends, as one that
// cannot start does, and the daemon answers the preview's compiles from that; the
// authoritative build goes on, and the session closes well.
TEST(PreviewFormat, ASessionWhosePreviewFormatFindsNoRoomBuildsOn) {
    if (!texlive_present() || !qvtest::reference_available("xdvipdfmx")) return;
    qvtest::TempDir dir("vorn-format-session");
    const fs::path cache = dir / "cache";
    fs::create_directories(cache);
    SmallVolume volume;
    if (auto refused = volume.mount_at(cache, "size=48m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_TRUE(qvtest::fill_but(cache, std::uint64_t{20} << 20));
    std::optional<e2e::Project> p;
    p.emplace("format-no-room", std::map<std::string, std::string>{{"XDG_CACHE_HOME", cache.string()}});
    ASSERT_EQ(p->open().value("ok", false), true);
    const std::string doc = "\\documentclass{article}\n\\begin{document}\nRoom.\n\\end{document}\n";
    ASSERT_EQ(p->stage({{"main.tex", doc}}).value("ok", false), true);
    const e2e::json fast = p->first_compile();
    EXPECT_EQ(fast.value("fallback_reason", ""), "fast:quarvelle_spawn_failed") << fast.dump();
    EXPECT_NE(fast.value("fast_status", "ok"), "ok") << fast.dump();
    const e2e::json auth = p->compile("auth");
    EXPECT_EQ(auth.value("ok", false), true) << auth.dump();
    EXPECT_EQ(auth.value("n_pages", 0), 1) << auth.dump();
    const std::string log = p->host().stderr_text();
    EXPECT_TRUE(has(log, "(No space left on device)")) << log;
    EXPECT_TRUE(has(log, "the engine ended before it was ready")) << log;
    EXPECT_FALSE(has(log, "Aborting from")) << log;
    EXPECT_EQ(p->close(), 0);
    p.reset();
    volume.unmount();
}

// A process started in a process group of its own, with its standard input and output on
// pipes (the input held open), its standard error in `err`.
struct Started {
    pid_t pid = -1;
    int in = -1, out = -1;
};
Started start(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& err) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Started s;
    if (::posix_spawn(&s.pid, args[0], &fa, &attr, args.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    s.in = in[1];
    s.out = out[0];
    return s;
}

// Waits (bounded: a failure bound only) for `cond`, looking every 10 ms.
bool wait_for(const std::function<bool()>& cond, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The process group the driver starts its engine in, from its ["engine-group",G] line
// (written before the engine's first launch is taken over); nullopt when none came.
std::optional<pid_t> engine_group(int out, std::chrono::seconds bound) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        const auto at = text.find("[\"engine-group\",");
        if (at != std::string::npos && text.find(']', at) != std::string::npos) return std::atoi(text.c_str() + at + 16);
        struct pollfd p = {out, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        text.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
}

// The name of a bake's tape temporary once one is in the cache (a bake is under way);
// empty when none came within `bound` (a failure bound only).
std::string tape_being_written(const fs::path& cache, std::chrono::seconds bound) {
    std::string tape;
    wait_for(
        [&] {
            for (const auto& name : temporaries(cache))
                if (name.find(".deps.tmp.") != std::string::npos) tape = name;
            return !tape.empty();
        },
        bound);
    return tape;
}

// Whether the lock of the stem of the tape temporary `tape` can be taken: no live process
// bakes it (the bake, and its child, hold it until they end).
bool stem_unlocked(const fs::path& cache, const std::string& tape) {
    const std::string stem = tape.substr(0, tape.size() - std::string(".deps.tmp.XXXXXX").size());
    const int fd = ::open((format_dir(cache) / (stem + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A bake killed in its midst, while its tape is being written: as a process group (the
// engine and its bake child, as a closed prebake or a killed editor ends it), or through
// its driver, killed outright (its engine ends with it). The bake's temporaries stay
// behind it; the next bake removes them.
TEST(PreviewFormat, ABakeKilledMidwayLeavesNoTemporaryOnceTheNextBakeHasRun) {
    if (!texlive_present()) return;
    enum class Victim { Bake, Driver };
    struct Row {
        const char* what;
        Victim victim;
    };
    for (const Row& row : {Row{"the bake's process group", Victim::Bake}, Row{"the preview driver", Victim::Driver}}) {
        SCOPED_TRACE(row.what);
        qvtest::TempDir dir("vorn-format-killed");
        const fs::path cache = dir / "cache";
        fs::create_directories(dir / "work");
        qvtest::write_file(dir / "work" / "main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
        Started s;
        {
            qvtest::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
            if (row.victim == Victim::Bake)
                s = start({qvtest::program("quarvelle-xetex").string(), "-texlive", "-bake-format"}, dir / "work",
                          dir / "err.txt");
            else
                s = start({qvtest::program("quarvelle-headless").string(), "-json", "-texlive", "main.tex"},
                          dir / "work", dir / "err.txt");
        }
        ASSERT_GT(s.pid, 0);
        std::optional<pid_t> group;
        if (row.victim == Victim::Driver) group = engine_group(s.out, 60s);
        const std::string tape = row.victim == Victim::Bake || group ? tape_being_written(cache, 120s) : "";
        // The bake's own group; or the driver alone, whose engine's group then ends with it.
        ::kill(row.victim == Victim::Bake ? -s.pid : s.pid, SIGKILL);
        int status = 0;
        ::waitpid(s.pid, &status, 0);
        ::close(s.in);
        ::close(s.out);
        ASSERT_FALSE(tape.empty()) << "no bake began\n" << qvtest::read_file(dir / "err.txt");
        if (!wait_for([&] { return stem_unlocked(cache, tape); }, 60s)) {
            // Still held, so its group is still there to end.
            if (group) ::kill(-*group, SIGKILL);
            FAIL() << "the killed bake runs on";
        }
        const std::vector<std::string> left = temporaries(cache);
        std::printf("[ note     ] %s killed midway; left in the cache:\n%s", row.what, listing(left).c_str());
        EXPECT_FALSE(left.empty()) << "the bake was not killed midway";

        const qvtest::RunResult next = warm_up(dir.path(), cache);
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(listing(temporaries(cache)), "");
    }
}

}  // namespace
