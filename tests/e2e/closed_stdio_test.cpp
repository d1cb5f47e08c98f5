// A program started with one of its standard descriptors closed (`vornd serve <&-`, as a
// host may start it) finds that descriptor open on /dev/null, or, where there is none to
// open (an empty /dev), on the read end of a pipe whose write end is closed: a closed input
// reads as an input that has ended, and what it writes to a closed output goes nowhere or
// is refused, never into a pipe or file of its own that took the number.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qvsys/spawn_attrs.h"
#include "qvtest/spawning.h"
#include "qvtest/support.h"

#include "piped_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A program started as `argv <&-` (or `>&-`, `2>&-`: the descriptor `closed` is closed in
// the child before it execs), with pipes of the test's on its other two standard
// descriptors, which the test reads as it waits.
class Started {
public:
    Started(const std::vector<std::string>& argv, int closed, const fs::path& cwd,
            const std::map<std::string, std::optional<std::string>>& env = {})
        : child_(argv, closed, cwd, env) {}

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(child_.in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "writing to the program's input failed";
    }
    void end_input() { e2e::PipedChild::drop(child_.in); }

    // Reads its output and error until `seen` holds for what came, or `bound` passes, or
    // nothing more can come (false for both).
    bool read_until(const std::function<bool()>& seen, std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        while (!seen()) {
            std::vector<pollfd> fds;
            for (int fd : {child_.out, child_.err, child_.status ? -1 : child_.pidfd})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (fds.empty() || left <= 0ms) return false;
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
            for (const pollfd& p : fds)
                if (p.revents != 0) take(p.fd);
        }
        return true;
    }

    // Waits up to `bound` for its end: its exit status, -1 when a signal ended it, nullopt
    // when it still runs. What it wrote before it ended is read.
    std::optional<int> end_within(std::chrono::milliseconds bound) {
        if (!read_until([&] { return child_.status.has_value(); }, bound)) return std::nullopt;
        for (int* fd : {&child_.out, &child_.err})
            while (*fd >= 0 && take(*fd)) {
            }
        return child_.status;
    }

    // What its descriptor `n` is open on, as /proc names it ("" when it is closed).
    std::string descriptor(int n) const {
        std::error_code ec;
        const fs::path target =
            fs::read_symlink("/proc/" + std::to_string(child_.pid) + "/fd/" + std::to_string(n), ec);
        return ec ? "" : target.string();
    }

    const std::string& out() const { return out_text_; }
    const std::string& err() const { return err_text_; }

private:
    // Takes what is ready on `fd` (reaps the program at its pidfd); false once nothing
    // more is ready there.
    bool take(int fd) {
        if (fd == child_.pidfd) {
            child_.reap(true);
            return false;
        }
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            (fd == child_.out ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        e2e::PipedChild::drop(fd == child_.out ? child_.out : child_.err);
        return false;
    }

    e2e::PipedChild child_;
    std::string out_text_;
    std::string err_text_;
};

constexpr const char* kStreams[] = {"standard input", "standard output", "standard error"};

// Where a program is started: as it is, or through empty-dev, in a mount namespace whose
// /dev is an empty tmpfs, with no /dev/null to open.
struct Where {
    std::vector<std::string> through;  // the stand-in's argv, before the program's
    const char* filled;                // the start of what /proc names a filled descriptor
    bool writes_taken;                 // false where a filled output refuses writes
};
const Where kAsItIs{{}, "/dev/null", true};
Where empty_dev() { return {{qvtest::program("empty-dev").string()}, "pipe:[", false}; }

// Why empty-dev cannot run a program here (only root may mount), or "" when it can; a
// failure when the program it ran still found a /dev/null.
std::string empty_dev_refused() {
    const auto probe = qvtest::run({qvtest::program("empty-dev").string(), "/usr/bin/test", "!", "-e", "/dev/null"});
    if (probe.ok()) return "";
    if (has(probe.err, "empty-dev: ")) return probe.err.substr(0, probe.err.find_last_not_of('\n') + 1);
    ADD_FAILURE() << "empty-dev left a /dev/null (status " << probe.exit_code << ")" << probe.err;
    return "";
}

std::vector<std::string> through(const Where& where, std::vector<std::string> argv) {
    argv.insert(argv.begin(), where.through.begin(), where.through.end());
    return argv;
}

// vornd serve with each standard descriptor closed in turn. Where its output or error is
// open, a `set_raster` (answered at once, and logged once the preview's probe of an absent
// driver has failed) shows it serving: the closed number is then filled, and its answer and
// its log reach the streams the host gave. Its end is that of its input: at once where the
// input is closed, else when the host closes it.
void vornd_ends_at_the_end_of_its_input(const Where& where) {
    for (int closed = 0; closed <= 2; ++closed) {
        SCOPED_TRACE(kStreams[closed]);
        const qvtest::TempDir dir("vorn-closed-stdio");
        Started vornd(through(where, {qvtest::program("vornd").string(), "serve", "--state-dir",
                                      (dir / "state").string(), "--quarvelle", (dir / "no-driver").string()}),
                      closed, dir.path());
        if (closed != 0) {
            vornd.send(R"({"op":"set_raster","op_id":"serving","dpi":100})");
            const bool serving = vornd.read_until(
                [&] {
                    return closed == 1 ? has(vornd.err(), "raster formats probe: ")
                                       : has(vornd.out(), R"("op_id":"serving")");
                },
                30s);
            EXPECT_TRUE(serving) << "out:\n" << vornd.out() << "\nerr:\n" << vornd.err();
            EXPECT_TRUE(vornd.descriptor(closed).starts_with(where.filled)) << vornd.descriptor(closed);
            vornd.end_input();
        }
        EXPECT_EQ(vornd.end_within(30s), std::optional<int>(0)) << vornd.err();
        // On its output the answer alone, and nothing where the input was closed.
        if (closed == 0) {
            EXPECT_EQ(vornd.out(), "");
        }
        if (closed == 2) {
            EXPECT_EQ(std::count(vornd.out().begin(), vornd.out().end(), '\n'), 1) << vornd.out();
            EXPECT_TRUE(has(vornd.out(), R"("ev":"done")")) << vornd.out();
        }
        if (closed != 2) {
            EXPECT_TRUE(has(vornd.err(), "stdin closed; shutting down")) << vornd.err();
        }
    }
}

TEST(ClosedStdio, VorndEndsAtTheEndOfItsInputWithEachStandardDescriptorClosed) {
    vornd_ends_at_the_end_of_its_input(kAsItIs);
}

// Where no /dev/null can be opened, vornd's own wake-up pipe once took its closed input, which
// never ended.
TEST(ClosedStdio, WithNoDevNullToOpenVorndEndsAtTheEndOfItsInputWithEachStandardDescriptorClosed) {
    if (const auto refused = empty_dev_refused(); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("a mount namespace with an empty /dev (" << refused << ")");
    vornd_ends_at_the_end_of_its_input(empty_dev());
}

// The end of a long log, for a failure's message.
std::string tail(const std::string& log) { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }

// The preview driver and the engine started so: the driver's closed input has ended, as
// when the daemon closes it; the engine's report of its format goes nowhere, and the bake
// succeeds as with its output on /dev/null, or, where its output refuses the report, the
// bake says so by its status.
void the_driver_and_the_engine_run(const Where& where,
                                   const std::map<std::string, std::optional<std::string>>& env = {}) {
    const qvtest::TempDir dir("vorn-closed-stdio");
    dir.write("main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int closed;
        int status;
        const char* said;  // in its standard error, when it has ended
    } cases[] = {
        {"the driver",
         {qvtest::program("quarvelle-headless").string(), "-json", "-texlive", "main.tex"},
         0,
         0,
         "[info] shutting down (stdin EOF)"},
        {"the engine's bake",
         {qvtest::program("quarvelle-xetex").string(), "-texlive", "-bake-format"},
         1,
         where.writes_taken ? 0 : 1,
         "Using TeXlive."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started program(through(where, c.argv), c.closed, dir.path(), env);
        // A bound against a hang only: the engine may bake its format first.
        EXPECT_EQ(program.end_within(600s), std::optional<int>(c.status)) << tail(program.err());
        EXPECT_TRUE(has(program.err(), c.said)) << tail(program.err());
    }
}

TEST(ClosedStdio, TheDriverAndTheEngineRunAsWithTheDescriptorOnDevNull) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    QVTEST_REQUIRE_PROGRAM("xelatex");
    the_driver_and_the_engine_run(kAsItIs);
}

// Where no /dev/null can be opened the driver once read its engine's channel as its input.
// kpsewhich cannot be started there (a provider's child gets /dev/null as its input), so
// its list of TeX Live's file listings is given, as QUARVELLE_LSR.
TEST(ClosedStdio, WithNoDevNullToOpenTheDriverAndTheEngineRunWithTheDescriptorClosed) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    QVTEST_REQUIRE_PROGRAM("xelatex");
    if (const auto refused = empty_dev_refused(); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("a mount namespace with an empty /dev (" << refused << ")");
    const auto listings = qvtest::run({"kpsewhich", "--all", "-engine=xetex", "ls-R"});
    ASSERT_TRUE(listings.ok()) << listings.err;
    the_driver_and_the_engine_run(empty_dev(), {{"QUARVELLE_LSR", listings.out}});
}

// The events on a program's output, one JSON object a line.
std::vector<nlohmann::json> events_in(const std::string& out) {
    std::vector<nlohmann::json> events;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        events.push_back(nlohmann::json::parse(out.substr(at, end - at), nullptr, false));
    return events;
}

// The answer to the op `op_id` among them, or null.
nlohmann::json answer_to(const std::string& out, const std::string& op_id) {
    for (const auto& e : events_in(out))
        if (e.is_object() && e.value("ev", "") == "done" && e.value("op_id", "") == op_id) return e;
    return nullptr;
}

// Where no /dev/null can be opened a build's programs get none for their standard input,
// and they are not started: the compile's answer and the daemon's log say why. They once
// said only "No such file or directory", as of an xelatex that is not there, and the log
// as much of the child guard, which gets /dev/null as its output. The failed start leaves
// no temporary folder, and the session goes on: its status, its close. The preview's
// driver, which gets pipes, runs meanwhile (a stand-in of it).
TEST(ClosedStdio, WithNoDevNullToOpenACompileSaysSoAndTheSessionGoesOn) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    if (const auto refused = empty_dev_refused(); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("a mount namespace with an empty /dev (" << refused << ")");
    const qvtest::TempDir dir("vorn-no-dev-null");
    const fs::path state = dir / "state";
    Started vornd(through(empty_dev(), {qvtest::program("vornd").string(), "serve", "--state-dir", state.string(),
                                        "--quarvelle", qvtest::program("fake-quarvelle-headless").string()}),
                  -1, dir.path());
    auto request = [&](const nlohmann::json& op) {
        const std::string op_id = op["op_id"];
        vornd.send(op.dump());
        EXPECT_TRUE(vornd.read_until([&] { return !answer_to(vornd.out(), op_id).is_null(); }, 60s))
            << op_id << "\nout:\n"
            << vornd.out() << "\nerr:\n"
            << tail(vornd.err());
        return answer_to(vornd.out(), op_id);
    };
    const std::string tex = "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n";
    ASSERT_EQ(request({{"op", "hello"}, {"op_id", "hello"}, {"protocol", 2}, {"client", "e2e"}})["ok"], true);
    ASSERT_EQ(request({{"op", "open"}, {"op_id", "open"}, {"project_id", "p"}, {"root", "main.tex"}})["ok"], true);
    ASSERT_EQ(request({{"op", "stage"}, {"op_id", "stage"}, {"files", {{{"path", "main.tex"}, {"text", tex}}}}})["ok"],
              true);

    const nlohmann::json compiled =
        request({{"op", "compile"}, {"op_id", "compile"}, {"edit_id", "e1"}, {"wait", "auth"}});
    const std::string said = "cannot open /dev/null for xelatex's standard input: No such file or directory";
    EXPECT_TRUE(vornd.read_until([&] { return has(vornd.err(), said); }, 30s)) << tail(vornd.err());
    const std::string guard = "no child guard (cannot open /dev/null for vornd-guard's standard output: No such file";
    EXPECT_TRUE(vornd.read_until([&] { return has(vornd.err(), guard); }, 30s)) << tail(vornd.err());
    ASSERT_TRUE(compiled.is_object()) << vornd.out();
    EXPECT_EQ(compiled["ok"], false);
    EXPECT_EQ(compiled["error"]["code"], "infra:io") << compiled;
    ASSERT_EQ(compiled["errors"].size(), 1u) << compiled;
    EXPECT_TRUE(has(compiled["errors"][0]["message"], said)) << compiled;
    // The run's private folder went with its failed start.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state / "p" / "convtmp", ec)) ADD_FAILURE() << "left: " << e.path();

    const nlohmann::json status = request({{"op", "status"}, {"op_id", "status"}});
    EXPECT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["auth"]["state"], "idle") << status;
    EXPECT_EQ(request({{"op", "close"}, {"op_id", "close"}})["ok"], true);
    vornd.end_input();
    EXPECT_EQ(vornd.end_within(30s), std::optional<int>(0)) << tail(vornd.err());
}

}  // namespace
