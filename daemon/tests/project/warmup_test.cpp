// The preview warm-up with scripted engines and drivers (and the fake driver): the fonts
// step's notes, the first run ending at the first finished typeset (a halted one too), a
// driver ending early, the time limit, the 20-line tail, main.tex kept when unchanged,
// and the command's exit statuses.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "qvtest/support.h"
#include "warmup.h"

namespace fs = std::filesystem;
using namespace vornd;
using namespace std::chrono_literals;

namespace {

// The engine and the driver are shell scripts side by side in one bin folder, because warmup::run
// is given just the driver's path and looks for the engine beside it. Write the scripts before
// calling run().
struct Warm {
    qvtest::TempDir tmp{"warmup"};
    // This is a path, not yet a file: drive() or a copy has to create it. It is built from tmp, so
    // tmp must stay declared above it.
    fs::path driver = tmp / "bin/quarvelle-headless";

    void script(const std::string& name, const std::string& body) {
        // Writing a name again replaces its body, which lets one Warm object change its driver
        // between runs. The execute permission has to be set after the write, or the script could
        // not be started.
        fs::path p = tmp.write("bin/" + name, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
    }
    void engine(const std::string& body) { script("quarvelle-xetex", body); }
    void drive(const std::string& body) { script("quarvelle-headless", body); }
    // The number is the source date that the engine must see as SOURCE_DATE_EPOCH; the last row of
    // the fonts cases checks it. The default limit of 20 s is shorter than the 30 s sleeps in the
    // scripts.
    Result<warmup::Report> run(warmup::Duration limit = 20s) {
        return warmup::run(driver, tmp / "state", std::nullopt, 1769900000, limit);
    }
};

// The sleep outlasts the default limit, so a run with this driver can succeed only by reacting to
// the typeset-done line. Waiting for the driver to exit would run into the time limit instead.
const std::string DONE_HALTED = "echo '[\"typeset-done\",1,1,\"halted\"]'\nsleep 30\n";

std::string fonts_note(const warmup::Report& r) {
    auto* s = std::get_if<std::string>(&r.fonts);
    return s ? *s : "(succeeded)";
}

}  // namespace

// A failing fonts step leaves a note in the report and does not fail the warm-up: the result must
// be good in every row, three of which have an engine that exits with 1.
TEST(Warmup, FontsStepNotesAndHaltedFirstRun) {
    struct Case {
        std::string engine;
        std::string note;
    };
    std::string lines;
    // Each of the 25 text lines is followed by a line of two spaces. The expected tail is l6 to
    // l25, twenty lines, so blank lines neither appear in it nor use up its length.
    for (int i = 1; i <= 25; ++i) lines += "echo l" + std::to_string(i) + " >&2\necho '  ' >&2\n";
    std::string last20;
    for (int i = 6; i <= 25; ++i) last20 += (i > 6 ? "\nl" : "l") + std::to_string(i);
    // The last engine exits with 0 only if its first argument and its SOURCE_DATE_EPOCH are both
    // right, so "(succeeded)" proves the command line and the environment together.
    const Case cases[] = {
        {"echo 'bad font' >&2\nexit 1\n", "the engine failed; its last output:\nbad font"},
        {"exit 1\n", "the engine failed"},
        {lines + "exit 1\n", "the engine failed; its last output:\n" + last20},
        {"[ \"$1\" = -dump-fonts ] && [ \"$SOURCE_DATE_EPOCH\" = 1769900000 ] && exit 0\nexit 1\n", "(succeeded)"},
    };
    for (const auto& c : cases) {
        Warm w;
        w.engine(c.engine);
        // The driver saves its arguments and working folder beside itself before it prints the
        // typeset-done line, so the file is complete by the time run() returns.
        w.drive("printf '%s|%s' \"$*\" \"$PWD\" > \"$0.args\"\n" + DONE_HALTED);
        auto r = w.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(fonts_note(*r), c.note);
        EXPECT_GT(r->first_run, 0ns);
        const fs::path folder = w.tmp / "state/warmup";
        EXPECT_EQ(qvtest::read_file(w.driver.string() + ".args"),
                  "-json -texlive " + (folder / "main.tex").string() + "|" + folder.string());
        EXPECT_EQ(qvtest::read_file(folder / "main.tex"), warmup::DOCUMENT);
    }
}

TEST(Warmup, FirstRunFailures) {
    {
        Warm w;
        w.engine("exit 0\n");
        // Exiting with 0 is still an error if just the start of a typeset was announced. The
        // message quotes what went to standard error, not the JSON line from standard output.
        w.drive("echo '[\"typeset-started\",1]'\necho 'it broke' >&2\nexit 0\n");
        auto r = w.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), "the preview ended before its first run was done; its last output:\nit broke");
    }
    {
        Warm w;
        w.engine("exit 0\n");
        // With nothing printed, the message drops its "last output" part, and the exit status 3 is
        // not mentioned.
        w.drive("exit 3\n");
        auto r = w.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), "the preview ended before its first run was done");
    }
    {
        Warm w;
        w.engine("exit 0\n");
        w.drive("echo waiting >&2\nsleep 30\n");
        auto t0 = std::chrono::steady_clock::now();
        auto r = w.run(1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), "no first run within the warm-up's 1 s; ended; its last output:\nwaiting");
        // The shell's sleep lasts 30 s, so returning within 10 s of a 1 s limit shows that the
        // sleeping process was ended and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the group was not killed";
    }
}

// Both steps draw on one time limit. Once the fonts step has used it up, the driver is not
// started, although this one would have answered at once.
TEST(Warmup, ZeroLimitEndsTheFontsStepAndTheWarmup) {
    Warm w;
    w.engine("sleep 30\n");
    w.drive(DONE_HALTED);
    auto r = w.run(0s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "the fonts step took the warm-up's 0 s; the preview did not run");

    // The fonts step's own note, seen through run_group.
    spawn::Command cmd(w.tmp / "bin/quarvelle-xetex");
    // Running out of time is not an error of run_group: it returns a result whose end field says
    // TimedOut and whose ok field is false.
    auto g = warmup::run_group(cmd, 0s, false);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->end, warmup::End::TimedOut);
    EXPECT_FALSE(g->ok);
}

TEST(Warmup, MainTexKeptWhenUnchangedReplacedOtherwise) {
    Warm w;
    w.engine("exit 0\n");
    w.drive(DONE_HALTED);
    const fs::path main_tex = w.tmp.write("state/warmup/main.tex", warmup::DOCUMENT);
    const auto old = fs::file_time_type::clock::now() - 1h;
    // The file is dated one hour back, so that rewriting it, even with the same bytes, would show
    // in its time.
    fs::last_write_time(main_tex, old);
    ASSERT_TRUE(w.run());
    EXPECT_EQ(fs::last_write_time(main_tex), old);

    qvtest::write_file(main_tex, "\\documentclass{article}\n");
    ASSERT_TRUE(w.run());
    EXPECT_EQ(qvtest::read_file(main_tex), warmup::DOCUMENT);
    // Pins the length of the document, so a change to its text has to be made here as well.
    EXPECT_EQ(std::string_view(warmup::DOCUMENT).size(), 58u);
}

// No engine script is written beside the driver, so the one in the other folder must be found
// through PATH. The system folders stay in PATH because the driver script itself calls sleep.
TEST(Warmup, MissingEngineBesideDriverUsesPath) {
    Warm w;
    w.drive(DONE_HALTED);
    qvtest::TempDir other("warmup-path");
    fs::path e = other.write("quarvelle-xetex", "#!/bin/sh\nexit 0\n");
    fs::permissions(e, fs::perms::owner_all);
    qvtest::ScopedEnv path("PATH", other.path().string() + ":/usr/bin:/bin");
    auto r = w.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(fonts_note(*r), "(succeeded)");
}

// The fake driver answers its first typeset as the real one does.
TEST(Warmup, WithTheFakeDriver) {
    Warm w;
    // No script has been written yet, so the bin folder does not exist, and copy_file does not
    // create parent folders.
    fs::create_directories(w.tmp / "bin");
    fs::copy_file(qvtest::program("fake-quarvelle-headless"), w.driver);
    w.engine("exit 0\n");
    auto r = w.run();
    ASSERT_TRUE(r) << r.error().report();
}

// The command exits with 2 if the driver is not found, 1 if the first run fails and 0 if it
// finishes, even when the fonts step failed.
TEST(Warmup, CommandExitStatuses) {
    const fs::path vornd = qvtest::program("vornd");
    Warm w;
    {
        auto r = qvtest::run({vornd.string(), "preview-warmup", "--state-dir", (w.tmp / "state").string(), "--quarvelle",
                              (w.tmp / "bin/none").string()});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err.rfind("[vornd] preview-warmup: quarvelle-headless binary not found", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    w.engine("echo nope >&2\nexit 1\n");
    w.drive(DONE_HALTED);
    {
        auto r = qvtest::run({vornd.string(), "preview-warmup", "--state-dir", (w.tmp / "state").string(), "--quarvelle",
                              w.driver.string(), "--tl-root", "/nowhere", "--timeout-secs", "+20"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // Finding the text at position 0 is a prefix test. The prefix stops before the elapsed
        // time, which differs from run to run.
        EXPECT_EQ(r.err.rfind("[vornd] preview-warmup: fonts step: the engine failed; its last output:\nnope\n"
                              "[vornd] preview-warmup: first run done in ",
                              0),
                  0u)
            << r.err;
    }
    // The engine still fails here, yet the exact comparison below shows that the fonts note is not
    // printed when the first run fails.
    w.drive("exit 0\n");
    {
        auto r = qvtest::run({vornd.string(), "preview-warmup", "--state-dir", (w.tmp / "state").string(), "--quarvelle",
                              w.driver.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: the preview ended before its first run was done\n");
    }
    // Bad flags are checked in this process by calling the command directly; they come back as an
    // error result instead of an exit status.
    std::ostringstream out, err;
    auto bad = warmup::cmd_preview_warmup({"--timeout-secs", "5s"}, Io{out, err});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().report(), "invalid value \"5s\" for --timeout-secs: invalid digit found in string");
    auto unknown = warmup::cmd_preview_warmup({"--prune"}, Io{out, err});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().report(), "unknown preview-warmup flag --prune");
}
