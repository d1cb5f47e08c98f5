// The quarvelle-headless program run as a black box: command line, exit codes,
// scripted sessions on standard input and their messages.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_session.h"
#include "qvtest/support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

qvtest::RunResult headless(const std::vector<std::string>& args, const std::string& input = "",
                           const fs::path& cwd = fs::temp_directory_path(),
                           std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {qvtest::program("quarvelle-headless").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunOptions opt;
    opt.stdin_data = input;
    opt.cwd = cwd;
    opt.env = std::move(env);
    opt.timeout = 20s;
    return qvtest::run(argv, opt);
}

// The lines of `text` that start with one of the prefixes, in order.
std::string lines_with(const std::string& text, std::initializer_list<const char*> prefixes) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        for (const char* p : prefixes)
            if (line.rfind(p, 0) == 0) {
                out += line + "\n";
                break;
            }
    return out;
}

// The lines of `text` that start with none of the prefixes.
std::string lines_without(const std::string& text, std::initializer_list<const char*> prefixes) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        bool drop = false;
        for (const char* p : prefixes) drop = drop || line.rfind(p, 0) == 0;
        if (!drop) out += line + "\n";
    }
    return out;
}

// A driver's output without the line naming its engine's process group, which it writes
// first in the JSON protocol (the number differs from run to run); the line must be there
// exactly when `json` is.
bool is_json(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "-json") != args.end();
}

std::string without_engine_group(const std::string& out, bool json) {
    const std::string first = out.substr(0, out.find('\n'));
    const bool named = first.rfind("[\"engine-group\", ", 0) == 0 && first.back() == ']';
    EXPECT_EQ(named, json) << out;
    return named ? out.substr(first.size() + 1) : out;
}

// The session helper itself: a step waits for its text after what the steps before
// it matched, so two steps awaiting the same line need it twice on the output.
TEST(DriverSession, StepsAwaitingTheSameTextNeedTwoOccurrences) {
    qvtest::TempDir dir;
    bool second_reply_written = false;
    auto r = drivertest::run_script("/bin/sh", {"-c", "echo ready; read a; sleep 0.3; echo $a > got; echo ready; read b"},
                                    {{"ready", "one\n"},
                                     {"ready", "two\n", [&] { second_reply_written = fs::exists(dir / "got"); }}},
                                    dir.path(), 20);
    EXPECT_TRUE(r.saw_until);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(second_reply_written) << "the second step ran on the first line";
}

TEST(Headless, CommandLineErrorsExitWithUsage) {
    qvtest::TempDir dir;
    dir.write("doc.tex", "\\relax\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;  // expected on standard error before the usage text
    };
    const Case cases[] = {
        {{}, ""},
        {{"-I"}, "[error] Expecting a path after -I\n"},
        {{"-Ifoo", "doc.tex"}, "[error] Unknown option -Ifoo\n"},
        {{"doc.tex", "--raster-dir"}, "[error] Expecting a path after --raster-dir\n"},
        {{"--raster-dpi", "0", "doc.tex"}, "[error] Expecting a positive number after --raster-dpi\n"},
        {{"--raster-dpi", "-96", "doc.tex"}, "[error] Expecting a positive number after --raster-dpi\n"},
        {{"--raster-dpi", "96dpi", "doc.tex"}, "[error] Expecting a positive number after --raster-dpi\n"},
        {{"--raster-format", "tiff", "doc.tex"},
         "[error] Expecting png, raw or pdf after --raster-format (pdf: this build only)\n"},
        {{"--pdfpage-max-bytes", "0", "doc.tex"}, "[error] Expecting a positive number after --pdfpage-max-bytes\n"},
        {{"doc.tex", "other.tex"}, "[error] Expecting a single document argument, got doc.tex and other.tex\n"},
        {{"-json", "-lines"}, ""},
        {{"-texlive", "-tectonic", "doc.tex"}, "[error] -texlive and -tectonic are mutually exclusive.\n"},
    };
    for (const Case& c : cases) {
        auto r = headless(c.args, "", dir.path());
        EXPECT_EQ(r.exit_code, 1) << c.message;
        std::string usage = "Usage: quarvelle-headless [-I path]*";
        size_t at = r.err.find(usage);
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string before = r.err.substr(0, at);
        std::string info = lines_with(before, {"[info]"});
        EXPECT_EQ(before.substr(info.size()), c.message);
        EXPECT_NE(r.err.find(" --pdfpage-flatten    pdf: also flatten figures"), std::string::npos);
    }
}

TEST(Headless, ProviderAndFigureModeFailures) {
    qvtest::TempDir dir;
    dir.write("doc.tex", "\\relax\n");
    auto tectonic = headless({"-tectonic", "doc.tex"}, "", dir.path());
    EXPECT_EQ(tectonic.exit_code, 1);
    EXPECT_NE(tectonic.err.find("[fatal] cannot find tectonic (please make sure it is installed and visible in PATH)\n"),
              std::string::npos);
    auto no_tex = headless({"-texlive", "doc.tex"}, "", dir.path(), {{"PATH", "/nonexistent"}});
    EXPECT_EQ(no_tex.exit_code, 1);
    EXPECT_NE(no_tex.err.find("[fatal] cannot find kpsewhich command for texlive integration"), std::string::npos);
    auto neither = headless({"doc.tex"}, "", dir.path(), {{"PATH", "/nonexistent"}});
    EXPECT_EQ(neither.exit_code, 1);
    EXPECT_NE(neither.err.find("[fatal] cannot find tectonic nor kpsewhich (texlive)"), std::string::npos);
    EXPECT_EQ(headless({"--pdfpage-render-figure", "job"}, "", dir.path()).exit_code, 2);
}

TEST(Headless, RasterFormatsAnswersAndExits) {
    for (auto args : {std::vector<std::string>{"--raster-formats"},
                      std::vector<std::string>{"--no-such-option", "--raster-formats", "x.tex", "y.tex"}}) {
        auto r = headless(args);
        EXPECT_EQ(r.exit_code, 0);
        // The daemon's raster probe reads the words of both lines; " pdf-flatten"
        // says figure renders can run (their temporary files can be made).
        EXPECT_EQ(r.out, "png raw pdf\npdf-reasons pdf-flatten\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Headless, StartUpReportsPathsAndEndsAtEndOfInput) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir;
    dir.write("sub/doc.tex", "\\relax\n");
    // The engine beside the driver is the fake one; standard input stays open
    // until the run is over.
    fs::path driver = drivertest::driver_with_fake_engine(dir / "tools");
    auto r = drivertest::run_session(driver, {"--raster-dir", "pages", "--raster-dpi", "96.5", "sub/doc.tex"}, "",
                                     dir.path(), "(typeset-done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    fs::path root = fs::canonical(dir.path());
    EXPECT_NE(r.err.find("[info] raster directory: " + (root / "pages").string() + "\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root / "pages"));
    EXPECT_NE(r.err.find("[info] document path: " + (root / "sub").string() + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("[info] document name: doc.tex\n"), std::string::npos);
    EXPECT_NE(r.err.find("[info] engine path: "), std::string::npos);
    EXPECT_NE(r.err.find("[info] shutting down (stdin EOF)\n"), std::string::npos);
    // The TeX document was started at once: the run begins and ends in generation 1.
    EXPECT_EQ(lines_with(r.out, {"(typeset-"}), "(typeset-started 1 0)\n(typeset-done 1 0 ok)\n");

    // A PDF document is opened through PDFium: a missing one gives no engine.
    auto pdf = headless({"-stream", "paper.pdf"}, "", dir.path());
    EXPECT_NE(pdf.err.find("[fatal] could not create engine\n"), std::string::npos) << pdf.err;
    auto xdv = headless({"-stream", "paper.xdv"}, "", dir.path());
    EXPECT_NE(xdv.err.find("[dvi] cannot open paper.xdv\n"), std::string::npos) << xdv.err;
    EXPECT_NE(xdv.err.find("[fatal] could not create engine\n"), std::string::npos) << xdv.err;
    auto upper = headless({"-stream", "paper.PDF"}, "", dir.path());
    // The extension is compared as written: "paper.PDF" is a TeX document.
    EXPECT_EQ(upper.exit_code, 0);
    EXPECT_EQ(upper.err.find("could not create engine"), std::string::npos);
}

// The driver and the fake engine over the real channel: how a run ends, as
// the editor sees it.
TEST(Headless, TypesettingEndsOkHaltedOrExited) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir;
    fs::path driver = drivertest::driver_with_fake_engine(dir / "tools");
    struct Case {
        const char* document;
        const char* done;
    } cases[] = {
        {"text Hello\npage\ntext again\n", "(typeset-done 1 2 ok)\n"},
        {"text Hello\nhalt Emergency stop\n", "(typeset-done 1 0 halted \"Emergency stop\")\n"},
        {"text Hello\ncrash\n", "(typeset-done 1 0 exited)\n"},
    };
    // With the provider named, the engine is started before the driver has loaded its
    // tables and the first launch takes that process over: one engine, the same run.
    for (const char* provider : {"", "-texlive"}) {
        for (const Case& c : cases) {
            dir.write("doc.tex", c.document);
            std::vector<std::string> args = {"doc.tex"};
            if (*provider) args.insert(args.begin(), provider);
            auto r = drivertest::run_session(driver, args, "", dir.path(), "(typeset-done");
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(lines_with(r.out, {"(typeset-"}), std::string("(typeset-started 1 0)\n") + c.done) << r.err;
            EXPECT_NE(r.out.find("(append log 0 \"This is fake-xetex\\n\")"), std::string::npos) << r.out;
            EXPECT_EQ(lines_with(r.err, {"quarvelle: handshake success"}), "quarvelle: handshake success\n")
                << provider << "\n"
                << r.err;
            EXPECT_EQ(r.err.find("[process] launched pid"), r.err.rfind("[process] launched pid")) << r.err;
        }
    }
}

// A run that writes its files but ships no page and so says nothing is told as progress
// after a second of silence, since the daemon answers a compile waiting on a silent run
// as timed out; the run here then waits without end.
TEST(Headless, ARunThatOnlyWritesItsFilesIsToldAsProgress) {
    qvtest::TempDir dir;
    fs::path driver = drivertest::driver_with_fake_engine(dir / "tools");
    const fs::path gate = dir / "gate";
    dir.write("doc.tex", "text Hello\npage\nawait " + gate.string() + "\nfill x.dat 100000\nspin\n");
    // The writing starts once the page is told, so that no other message covers it.
    auto r = drivertest::run_script(
        driver, {"doc.tex"},
        {{"(page-dirty 0 1)", "", [&] { std::ofstream(gate).flush(); }}, {"(typeset-progress 1 1)", ""}}, dir.path(),
        20);
    EXPECT_TRUE(r.saw_until) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, {"(typeset-", "(page-dirty"}),
              "(typeset-started 1 0)\n(page-dirty 0 1)\n(typeset-progress 1 1)\n")
        << r.out;
}

// Live processes running `program` (an ended one, zombie or reaped, runs nothing).
int running(const fs::path& program) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == program) n++;
    }
    return n;
}

// An engine started early is ended on the driver's ways out before the engine exists.
TEST(Headless, FailedStartUpEndsTheEngineStartedEarly) {
    qvtest::TempDir dir;
    dir.write("doc.tex", "text Hello\n");
    fs::path driver = drivertest::driver_with_fake_engine(dir / "tools");
    fs::path engine = fs::canonical(dir / "tools" / "bin" / "quarvelle-xetex");
    std::vector<std::string> argv = {driver.string(), "-texlive", "doc.tex"};
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"PATH", "/nonexistent"}};
    opt.timeout = 20s;
    auto r = qvtest::run(argv, opt);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[fatal] cannot find kpsewhich command for texlive integration"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[process] launched"), std::string::npos) << r.err;
    EXPECT_EQ(running(engine), 0) << "the driver waited for its engine to end";
}

// A scripted session in each spelling: the messages on standard output and the
// command diagnostics on standard error are compared whole.
struct Session {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string diagnostics;
};

TEST(Headless, ScriptedSessions) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const Session sessions[] = {
        {"s-expressions",
         {"-stream", "doc.tex"},
         "(open \"doc.tex\" \"\\\\documentclass{article}\")\n"
         "(change-range \"doc.tex\" 0 5 0 7 \"\xC3\xA9\xF0\x9F\x98\x80\")\n"
         "(change-range \"doc.tex\" 0 2.5 0 7 \"x\")\n"
         "(change \"doc.tex\" 16777217 0 \"big\")\n"
         "(change-lines \"doc.tex\" 1)\n"
         "(frobnicate) () (\"open\" \"a\" \"b\")\n"
         "(render-page 4)\n"
         "(synctex-inverse 12 0 100 200)\n"
         "(synctex-inverse 0 100 200)\n"
         "(dump-xdv \"out.xdv\")\n"
         "(raster-config 120 1 tiff)\n"
         "(stay-on-top nil)\n"
         "(resume)\n",
         "(synctex-miss 12)\n"
         "(xdv-dumped 1 0)\n"
         "(changes-seen 1 15)\n"
         "(flush)\n"
         "(typeset-started 1 0)\n"
         "(render-miss 4 1 0)\n"
         "(typeset-done 1 0 ok)\n"
         "(flush)\n",
         "[command] open doc.tex: new file\n"
         "[command] change doc.tex: changed offset 5\n"
         "[command] change-range: invalid arguments\n"
         "[command] change doc.tex: invalid range, skipping\n"
         "[command] change-lines: invalid arity\n"
         "[command] unknown verb: frobnicate\n"
         "[command] invalid (empty array)\n"
         "[command] invalid (no verb)\n"
         "[command] synctex-inverse: no synctex data yet\n"
         "[command] synctex-inverse: no synctex data yet\n"
         "[command] raster-config: unknown format tiff (expecting png, raw or pdf)\n"
         "[command] UI-only verb ignored by quarvelle-headless\n"
         "[command] resume: engine stepping enabled\n"},
        {"JSON",
         {"-json", "-stream", "doc.tex"},
         "[\"open\", \"doc.tex\", \"\\u00e9\\ud83d\\ude00\\n\"]\n"
         "[\"change-range\", \"doc.tex\", 0, 1, 0, 3, \"\\u20ac\",]\n"
         "[\"change-range\", \"doc.tex\", 0, 1, 0, 4294967296, \"x\"]\n"
         "[\"close\", \"doc.tex\"] \"stray\" []\n"
         "[\"synctex-inverse\", 5, 0, 1.5, 2.5]\n"
         "[\"dump-file\", \"doc.tex\", \"copy.tex\"]\n"
         "[\"render-page\", 1e0]\n"
         "[\"pause\"]\n"
         "[\"theme\", [1, 1, 1], [0, 0]]\n"
         "[\"next-page\"]\n",
         "[\"synctex-miss\", 5]\n"
         "[\"file-dumped\", 1, 0]\n"
         "[\"changes-seen\", 1, 12]\n"
         "[\"flush\"]\n"
         "[\"render-miss\", 1, 1, 0]\n"
         "[\"flush\"]\n",
         "[command] open doc.tex: new file\n"
         "[command] change doc.tex: changed offset 2\n"
         "[command] change-range: invalid arguments\n"
         "[command] close doc.tex: closing, changed offset 0\n"
         "[command] invalid (not an array)\n"
         "[command] invalid (empty array)\n"
         "[command] synctex-inverse: no synctex data yet\n"
         "[command] pause: engine stepping suspended\n"
         "error while reading stdin commands: val_array_get: invalid context\n"
         "[command] UI-only verb ignored by quarvelle-headless\n"},
    };
    for (const Session& s : sessions) {
        qvtest::TempDir dir;
        ASSERT_LT(s.input.size(), 4096u) << "a session must arrive in one read";
        // A session that starts the engine runs the fake one and keeps standard
        // input open until the run is over; the engine's own traffic (lookups,
        // appends) and the batching of flushes depend on timing and are left out.
        bool typesets = s.out.find("(typeset-done") != std::string::npos;
        fs::path driver = typesets ? drivertest::driver_with_fake_engine(dir / "tools")
                                   : qvtest::program("quarvelle-headless");
        auto r = drivertest::run_session(driver, s.args, s.input, dir.path(), typesets ? "(typeset-done" : "");
        EXPECT_EQ(r.exit_code, 0) << s.name << "\n" << r.err;
        if (typesets)
            EXPECT_EQ(lines_without(r.out, {"(append ", "(lookup-file ", "(flush)"}),
                      lines_without(s.out, {"(flush)"}))
                << s.name;
        else
            EXPECT_EQ(without_engine_group(r.out, is_json(s.args)), s.out) << s.name;
        EXPECT_EQ(lines_with(r.err, {"[command]", "error while"}), s.diagnostics) << s.name;
        EXPECT_NE(r.err.find("[info] shutting down (stdin EOF)\n"), std::string::npos) << s.name;
    }
}

// The driver fed `reads` one read at a time: each is written once the driver has
// read the one before (its "stdin:" trace), however slowly it starts. Returns its
// standard error.
std::string stderr_of_reads(const std::vector<std::string>& args, const std::vector<std::string>& reads,
                            const fs::path& dir) {
    int in[2];
    if (pipe(in) != 0) return "";
    const std::string errfile = (dir / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> argv_s = {qvtest::program("quarvelle-headless").string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return "";
    }
    size_t seen = 0;
    for (const std::string& read : reads) {
        if (write(in[1], read.data(), read.size()) != static_cast<ssize_t>(read.size())) break;
        const std::string trace = "stdin: " + read + "\n";
        for (int i = 0; i < 3000; i++) {
            const size_t at = qvtest::read_file(errfile).find(trace, seen);
            if (at != std::string::npos) {
                seen = at + trace.size();
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return qvtest::read_file(errfile);
}

// A syntax error costs only the command it is in: the commands after it run,
// however the input falls into reads, in both spellings.
TEST(Headless, CommandsAfterASyntaxErrorRunWhereverTheReadsSplit) {
    qvtest::TempDir dir;
    struct Spelling {
        std::vector<std::string> args;
        std::string broken, breaker, good;  // breaker: the broken command from the byte that breaks it
    } spellings[] = {
        {{"-json", "-stream", "doc.tex"}, R"(["open","x.tex","X" "c"])", R"("c"])", R"(["open","b.tex","BBB"])"},
        {{"-stream", "doc.tex"}, R"((open "x.tex" "X" . "c"))", R"(. "c"))", R"((open "b.tex" "BBB"))"},
    };
    for (const Spelling& s : spellings) {
        const std::string all = s.broken + "\n" + s.good + "\n";
        const size_t error_at = s.broken.rfind(s.breaker);
        const std::vector<std::vector<std::string>> splits = {
            {all},
            {s.broken + "\n", s.good + "\n"},
            {all.substr(0, error_at), all.substr(error_at)},
            {all.substr(0, error_at + 2), all.substr(error_at + 2)},
            {all.substr(0, s.broken.size() + 9), all.substr(s.broken.size() + 9)},
            {all.substr(0, 5), all.substr(5, error_at - 3), all.substr(error_at + 2)},
        };
        for (const auto& reads : splits) {
            std::string shown;
            for (const std::string& r : reads) shown += "[" + r + "] ";
            SCOPED_TRACE(shown);
            const std::string err = stderr_of_reads(s.args, reads, dir.path());
            EXPECT_EQ(lines_with(err, {"[command]", "error while"}),
                      std::string(s.args[0] == "-json" ? "error while reading stdin commands: json parser: "
                                                         "unexpected character \" after a value\n"
                                                       : "error while reading stdin commands: sexp parser: "
                                                         "unexpected character .\n") +
                          "[command] open b.tex: new file\n");
        }
    }
}

// A command cut off at its line end, read as the start of a value that the next lines
// go on: once a line cannot, those lines are read again as commands of their own, and a
// command among them that fails costs only itself.
TEST(Headless, LinesAfterACutOffCommandRunPastAFailingOne) {
    qvtest::TempDir dir;
    const std::string input = "[\n[\"stay-on-top\",1],\n[\"open\",\"b.tex\",\"B\"]\n[\"open\",\"c.tex\",\"C\"]\n";
    auto r = headless({"-json", "-stream", "doc.tex"}, input, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_with(r.err, {"[command]", "error while"}),
              "error while reading stdin commands: json parser: unexpected character [ after a value\n"
              "error while reading stdin commands: val_bool: value is not a bool\n"
              "error while reading stdin commands: json parser: unexpected character , where a value was expected\n"
              "[command] open b.tex: new file\n"
              "[command] open c.tex: new file\n");
}

// An overlong number refuses the command it is in; the commands after it in the same
// chunk still run, in both spellings (changes-seen counts the two that were read).
TEST(Headless, OverlongNumberRefusesOnlyItsCommand) {
    qvtest::TempDir dir;
    const std::string digits(70, '7');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char* out;
        const char* error;
    } cases[] = {
        {{"-stream", "doc.tex"},
         "(render-page 1) (render-page " + digits + ") (render-page 2)",
         "(changes-seen 1 2)\n(flush)\n(render-miss 1 1 0)\n(render-miss 2 1 0)\n(flush)\n",
         "error while reading stdin commands: sexp parser: number too long\n"},
        {{"-json", "-stream", "doc.tex"},
         "[[\"render-page\", 1]] [[\"render-page\", " + digits + "]] [[\"render-page\", 2]]",
         "[\"changes-seen\", 1, 2]\n[\"flush\"]\n[\"flush\"]\n",
         "error while reading stdin commands: json parser: number too long\n"},
    };
    for (const Case& c : cases) {
        auto r = headless(c.args, c.input, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(without_engine_group(r.out, is_json(c.args)), c.out) << c.input;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

TEST(Headless, TerminationSignalShutsDownCleanly) {
    qvtest::TempDir dir;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::string errfile = (dir / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string prog = qvtest::program("quarvelle-headless").string();
    std::string doc = (dir / "doc.tex").string();
    char* argv[] = {prog.data(), const_cast<char*>("-stream"), doc.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // Wait until the loop has handled a command: the handler is in place by then.
    ASSERT_EQ(write(in[1], "(crop)\n", 7), 7);
    for (int i = 0; i < 1000 && qvtest::read_file(errfile).find("[command] UI-only") == std::string::npos; i++)
        std::this_thread::sleep_for(10ms);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(in[1]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(qvtest::read_file(errfile).find("[info] shutting down (signal)\n"), std::string::npos);
}

}  // namespace
