// quarvelle-xetex as a program: its command line, the format cache it bakes into and
// the report lines the daemon parses. Each test has its own TeX Live tree (an ls-R
// listing named by QUARVELLE_LSR holding a tiny "xelatex.ini") and its own
// XDG_CACHE_HOME, so bakes take milliseconds and stamped files can be touched.
//
// The tiny ini ends in \dump; when it is read by the preview ini (\qvlpreviewdump is
// defined then) it reads "previewpart.tex" first, which each test fills to make the
// preview bake fail the way it needs. Left alone, the preview bake fails in TeX, since
// the preview ini goes on in LaTeX3 syntax that the tiny format lacks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "format_cache.h"
#include "qvtest/support.h"
#include "xetex-globals.h"

namespace {

namespace fs = std::filesystem;
using qvtest::RunResult;

constexpr const char* tiny_ini =
    "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
    "\\input part\n"
    "\\ifx\\qvlpreviewdump\\undefined\\else\\input previewpart \\fi\n"
    "\\def\\hello{Hello}\n"
    "\\dump\n";

const char* const usage_first_line = "Usage: ";

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = dir_.path() / "tree";
        cache_ = dir_.path() / "cache";
        work_ = dir_.path() / "work";
        fs::create_directories(cache_);
        fs::create_directories(work_);
        dir_.write("tree/ls-R", "% ls-R -- filename database\n./:\nxelatex.ini\npart.tex\npreviewpart.tex\n");
        dir_.write("tree/xelatex.ini", tiny_ini);
        dir_.write("tree/part.tex", "\\def\\part{part}\n");
        dir_.write("tree/previewpart.tex", "\n");
        dir_.write("work/doc.tex", "\\message{\\hello}\\end\n");
    }

    // The tree's environment for death-test children, restored when the test ends: later
    // tests in this process must not look for files in a tree that is gone.
    std::vector<std::unique_ptr<qvtest::ScopedEnv>> scoped_env() const {
        std::vector<std::unique_ptr<qvtest::ScopedEnv>> out;
        for (const auto& [k, v] : env()) out.push_back(std::make_unique<qvtest::ScopedEnv>(k, v));
        return out;
    }
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"XDG_CACHE_HOME", cache_.string()},
                {"QUARVELLE_LSR", (tree_ / "ls-R").string()},
                {"SOURCE_DATE_EPOCH", "0"},
                {"VORN_QVL_KEEP_METADATA", std::nullopt},
                {"VORN_STREAM_SYNCTEX", std::nullopt},
                {"QUARVELLE_FD", std::nullopt}};
    }

    RunResult engine(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& extra = {},
                     std::chrono::seconds deadline = std::chrono::seconds(60)) const {
        std::vector<std::string> argv = {qvtest::program("quarvelle-xetex").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::RunOptions opt;
        opt.cwd = work_;
        opt.timeout = deadline;
        opt.env = env();
        for (const auto& [k, v] : extra) opt.env[k] = v;
        return qvtest::run(argv, opt);
    }

    fs::path format_dir() const { return cache_ / "quarvelle" / "format"; }
    // The files of the format directory whose names end with `suffix`.
    std::vector<std::string> files_ending(const std::string& suffix) const {
        std::vector<std::string> names;
        if (!fs::exists(format_dir())) return names;
        for (const auto& e : fs::directory_iterator(format_dir())) {
            std::string name = e.path().filename().string();
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name);
        }
        return names;
    }
    fs::path plain(const std::string& suffix) const { return format_dir() / ("texlive-b3-xelatex.ini" + suffix); }
    std::vector<std::string> temporaries() const { return qvtest::format_temporaries(format_dir()); }
    // The preview stem's file with this suffix (the stem carries the ini's hash).
    fs::path preview(const std::string& suffix) const {
        for (const auto& e : fs::directory_iterator(format_dir())) {
            std::string name = e.path().filename().string();
            if (name.rfind("texlive-b3-p", 0) == 0) {
                std::string stem = name.substr(0, name.find("xelatex.ini") + 11);
                return format_dir() / (stem + suffix);
            }
        }
        return {};
    }
    void preview_part(const std::string& text) const { dir_.write("tree/previewpart.tex", text); }
    // How a death test's statement ends. Under the threadsafe style its child runs the whole
    // test again in a new process, fixture and folder included, and _exit runs no destructor:
    // the child removes its own folder first.
    [[noreturn]] void exit_leaving_nothing(int status) const {
        std::fflush(stderr);
        std::error_code ec;
        fs::remove_all(dir_.path(), ec);
        ::_exit(status);
    }

    qvtest::TempDir dir_{"qx-program"};
    fs::path tree_, cache_, work_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A guard against a hang only, for a run that bakes: a bake that takes a second on an idle
// machine took over a minute on one with a load of 30.
constexpr std::chrono::seconds bake_guard{300};

// The report of -bake-format: what follows the empty line that opens it (the bake's
// own terminal output, when there was a bake, comes before).
std::string report(const std::string& out) {
    size_t at = out.find("\nquarvelle-bake: ");
    if (at == std::string::npos) return "(no report) " + out;
    if (at > 0 && out[at - 1] != '\n') return "(no empty line before the report) " + out;
    return out.substr(at);
}

void set_age(const fs::path& p, long seconds) {
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

// ---- The command line -------------------------------------------------------------

TEST_F(ProgramTest, CommandLineErrorsStopAtTheFirstOffendingArgument) {
    struct Row {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* message;
        bool usage;
    };
    const std::string no_tools = (dir_.path() / "empty-bin").string();
    fs::create_directories(no_tools);
    const std::vector<Row> rows = {
        {{"-"}, {}, "Unknown option: -\n", true},
        {{"a.tex", "b.tex", "-bogus"}, {}, "Extraneous argument: b.tex\nOnly one input file can be provided\n", true},
        {{"a.tex", "-bogus", "b.tex"}, {}, "Unknown option: -bogus\n", true},
        {{"-dump-fonts", "a.tex"}, {}, "-dump-fonts: not in the macOS build (CoreText font manager)\n", false},
        {{"-texlive", "-tectonic"}, {}, "Provide either -tectonic or -texlive.\n", true},
        {{"-bake-format", "a.tex"}, {}, "-bake-format takes no document and no -quarvelle; -prune-formats needs -bake-format.\n", true},
        {{"-bake-format", "-quarvelle"}, {}, "-bake-format takes no document and no -quarvelle; -prune-formats needs -bake-format.\n", true},
        {{"-prune-formats", "a.tex"}, {}, "-bake-format takes no document and no -quarvelle; -prune-formats needs -bake-format.\n", true},
        {{"-texlive", "a.tex"}, {{"QUARVELLE_LSR", std::nullopt}, {"PATH", no_tools}},
         "Cannot find TeXlive (ensure kpsewhich command is executable).\n", true},
        {{"-tectonic", "a.tex"}, {{"QUARVELLE_LSR", std::nullopt}, {"PATH", no_tools}},
         "Cannot find Tectonic (ensure tectonic command is executable).\n", true},
        {{"a.tex"}, {{"QUARVELLE_LSR", std::nullopt}, {"PATH", no_tools}},
         "Neither TeXlive (via kpsewhich command) nor Tectonic (via tectonic command) are available.\nCannot run "
         "without a TeX distribution.\n\n",
         true},
        {{"-texlive"}, {}, "Expecting a .tex input file.\n", true},
    };
    for (const Row& row : rows) {
        RunResult r = engine(row.args, row.env);
        std::string where = row.args.empty() ? "" : row.args[0] + " ...";
        EXPECT_EQ(r.exit_code, 1) << where << "\n" << r.err;
        EXPECT_TRUE(has(r.err, row.message)) << where << "\n" << r.err;
        EXPECT_EQ(has(r.err, usage_first_line), row.usage) << where << "\n" << r.err;
        if (!row.usage && row.args[0] == "-dump-fonts") {
            EXPECT_EQ(r.err, row.message);
            EXPECT_FALSE(fs::exists(format_dir())) << "no probe, no bake before the refusal";
        }
    }
}

TEST_F(ProgramTest, QuarvelleNeedsAWellFormedChannelNumber) {
    for (const char* value : {"0", "", "3x", "-4"}) {
        RunResult r = engine({"-texlive", "-quarvelle", "doc.tex"}, {{"QUARVELLE_FD", value}});
        EXPECT_EQ(r.exit_code, 1) << value;
        EXPECT_TRUE(has(r.err, "Flag -quarvelle is for internal use only.\n")) << value << "\n" << r.err;
        EXPECT_FALSE(has(r.err, usage_first_line)) << value;
    }
}

// A run by hand: the document's log lands beside it; a repeated run uses the cached
// format; "--" makes a name beginning with "-" a document.
TEST_F(ProgramTest, ADocumentRunByHandBakesOnceAndWritesItsLogBesideTheDocument) {
    RunResult first = engine({"-texlive", "doc.tex"});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(has(first.err, "Using TeXlive.\nFormat generation: Spotless execution.\n")) << first.err;
    EXPECT_TRUE(has(first.err, "Document generation: Spotless execution.\n")) << first.err;
    EXPECT_TRUE(has(qvtest::read_file(work_ / "doc.log"), "Hello")) << qvtest::read_file(work_ / "doc.log");
    EXPECT_TRUE(fs::exists(plain(".fmt")));
    EXPECT_TRUE(has(qvtest::read_file(plain(".deps")), "=fmt-length " + std::to_string(fs::file_size(plain(".fmt"))) + "\n"));
    EXPECT_TRUE(files_ending(".deps.tmp").empty());

    RunResult second = engine({"-texlive", "doc.tex"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(has(second.err, "Format generation")) << "no second bake\n" << second.err;

    dir_.write("work/-x.tex", "\\message{dash}\\end\n");
    RunResult dash = engine({"-texlive", "--", "-x.tex"});
    EXPECT_EQ(dash.exit_code, 0) << dash.err;
    EXPECT_TRUE(has(qvtest::read_file(work_ / "-x.log"), "dash"));

    dir_.write("work/warn.tex", "\\message{\\undefinedcs}\\end\n");
    RunResult errors = engine({"-texlive", "warn.tex"});
    EXPECT_EQ(errors.exit_code, 1);
    EXPECT_TRUE(has(errors.err, "Document generation: ")) << errors.err;
}

TEST_F(ProgramTest, ATouchedStampedFileOrRegenerateFormatBakesAgain) {
    ASSERT_EQ(engine({"-texlive", "doc.tex"}).exit_code, 0);
    set_age(tree_ / "part.tex", 1000);
    RunResult touched = engine({"-texlive", "doc.tex"});
    EXPECT_TRUE(has(touched.err, "Format generation: Spotless execution.\n")) << touched.err;
    RunResult again = engine({"-texlive", "doc.tex"});
    EXPECT_FALSE(has(again.err, "Format generation")) << again.err;
    RunResult regenerate = engine({"-texlive", "-regenerate-format", "doc.tex"});
    EXPECT_TRUE(has(regenerate.err, "Format generation: Spotless execution.\n")) << regenerate.err;
}

TEST_F(ProgramTest, AFormatWhoseTapeDoesNotNameItsLengthIsBakedAgain) {
    ASSERT_EQ(engine({"-texlive", "doc.tex"}).exit_code, 0);
    std::string tape = qvtest::read_file(plain(".deps"));
    for (const std::string& damaged : {tape.substr(0, tape.rfind("=fmt-length")) + "=fmt-length 12\n", std::string(),
                                       tape.substr(0, tape.size() - 1)}) {
        qvtest::write_file(plain(".deps"), damaged);
        RunResult r = engine({"-texlive", "doc.tex"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "Format generation: Spotless execution.\n")) << damaged.size() << "\n" << r.err;
    }
}

// Two runs that need the same format at once: one bakes under the stem's lock, the
// other waits for the lock and then finds the published format valid.
TEST_F(ProgramTest, ConcurrentRunsBakeOnce) {
    dir_.write("tree/part.tex",
               "\\count1=0 \\def\\l{\\ifnum\\count1<2000000 \\advance\\count1 1 \\expandafter\\l\\fi}\\l\n");
    dir_.write("work/other.tex", "\\message{\\hello}\\end\n");
    RunResult a, b;
    // The slow bake is the point here, not a hang: a sanitizer build on a loaded
    // machine took over a minute for it, so the guard against hangs is wider.
    const auto deadline = std::chrono::seconds(300);
    std::thread first([&] { a = engine({"-texlive", "doc.tex"}, {}, deadline); });
    std::thread second([&] { b = engine({"-texlive", "other.tex"}, {}, deadline); });
    first.join();
    second.join();
    EXPECT_EQ(a.exit_code, 0) << (a.timed_out ? "timed out\n" : "") << a.err;
    EXPECT_EQ(b.exit_code, 0) << (b.timed_out ? "timed out\n" : "") << b.err;
    EXPECT_NE(has(a.err, "Format generation: Spotless execution.\n"), has(b.err, "Format generation: Spotless execution.\n"))
        << a.err << "\n----\n" << b.err;
}

// A format is executable state: one in a cache directory that others can change is
// neither used nor baked.
TEST_F(ProgramTest, AFormatCacheOthersCanWriteIsNotUsed) {
    ASSERT_EQ(engine({"-texlive", "doc.tex"}).exit_code, 0);
    fs::permissions(format_dir(), fs::perms::all);
    RunResult r = engine({"-texlive", "doc.tex"});
    fs::permissions(format_dir(), fs::perms::owner_all);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(r.err, "is not private to this user, so no format is baked or used there.\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Failed to generate format.\n")) << r.err;
    EXPECT_FALSE(has(r.err, "Document generation")) << r.err;
}

// A format that cannot be written (here past a bound on a file's size, EFBIG, where a full
// volume gives ENOSPC) ends the bake with the system's reason and the format it was for,
// no backtrace, and none of the bake's temporaries left; the next run with room bakes.
TEST_F(ProgramTest, AFormatThatCannotBeWrittenSaysWhyAndLeavesNoTemporary) {
    RunResult r;
    {
        qvtest::FileSizeLimit bound(64 * 1024);
        qvtest::RunOptions opt;
        opt.cwd = work_;
        opt.env = env();
        opt.timeout = bake_guard;
        // The engine keeps the signal ignored (the shell's trap outlives its exec), so the
        // write past the bound fails rather than ending it.
        r = qvtest::run({"/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\"",
                         qvtest::program("quarvelle-xetex").string(), "-texlive", "doc.tex"},
                        opt);
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "Cannot write the format " + plain(".fmt").string() + " (File too large).\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Fatal error, aborting: could not write ")) << r.err;
    EXPECT_FALSE(has(r.err, "backtrace()")) << r.err;
    EXPECT_FALSE(has(r.err, "Document generation")) << r.err;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(plain(".fmt")));
    EXPECT_FALSE(fs::exists(plain(".deps")));

    RunResult room = engine({"-texlive", "doc.tex"}, {}, bake_guard);
    EXPECT_EQ(room.exit_code, 0) << room.err;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A bake removes what bakes no longer running left behind (killed, or ended before their
// rename), however young: every temporary whose writer's lock it can take, of its own stem
// and of any other stem whose lock is free. One that its writer still holds, those of a
// stem being baked (its lock held), and names of no temporary stay.
TEST_F(ProgramTest, ABakeRemovesTheTemporariesOfBakesNoLongerRunning) {
    struct Row {
        const char* name;
        bool removed;
    };
    const std::vector<Row> rows = {
        {"texlive-b3-xelatex.ini.fmt.dead01", true},
        {"texlive-b3-xelatex.ini.deps.tmp.dead02", true},
        {"texlive-b3-xelatex.ini.retries.dead03", true},
        {"texlive-b3-p0123abcd-xelatex.ini-quarvelle-preview.ini.dead04", true},
        {"texlive-b3-p0123abcd-xelatex.ini.fmt.dead05", true},
        {"tectonic-b3-xelatex.ini.deps.tmp.dead06", true},
        {"texlive-b3-xelatex.ini.fmt.alive1", false},            // its writer holds it
        {"texlive-b3-p89abcdef-xelatex.ini.fmt.baking", false},  // its stem is being baked
        {"texlive-b3-xelatex.ini.fmt.seven77", false},
        {"texlive-b3-xelatex.ini-xelatex.log.dead07", false},
        {"other-xelatex.ini.fmt.dead08", false},
    };
    fs::create_directories(format_dir());
    for (const Row& row : rows) qvtest::write_file(format_dir() / row.name, "part of a format");
    const int writer = ::open((format_dir() / "texlive-b3-xelatex.ini.fmt.alive1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    const int baker =
        ::open((format_dir() / "texlive-b3-p89abcdef-xelatex.ini.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(baker, LOCK_EX | LOCK_NB), 0);
    RunResult r = engine({"-texlive", "doc.tex"}, {}, bake_guard);
    ::close(writer);
    ::close(baker);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Format generation: Spotless execution.\n")) << r.err;
    for (const Row& row : rows) EXPECT_EQ(!fs::exists(format_dir() / row.name), row.removed) << row.name;
}

// ---- The bake report and the preview format ---------------------------------------

TEST_F(ProgramTest, AFailingPreviewIniIsRememberedAndThePlainFormatReported) {
    RunResult r = engine({"-texlive", "-bake-format"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(report(r.out), "\nquarvelle-bake: plain-reason tex_failed\nquarvelle-bake: format plain " + plain(".fmt").string() +
                         "\n");
    EXPECT_TRUE(has(r.err, "Preview format unavailable, using the plain format.\n")) << r.err;
    ASSERT_FALSE(preview(".failed").empty());
    EXPECT_EQ(qvtest::read_file(preview(".failed")), qvtest::read_file(plain(".deps")));

    // Remembered: no second preview bake while the plain tape is unchanged.
    RunResult again = engine({"-texlive", "-bake-format"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_TRUE(has(again.err, "Preview format failed to bake for this TeX Live tree, using the plain format.\n"))
        << again.err;
    EXPECT_FALSE(has(again.err, "Format generation")) << again.err;
    EXPECT_EQ(again.out, report(r.out));

    // A changed tree retries the preview.
    set_age(tree_ / "part.tex", 500);
    RunResult retried = engine({"-texlive", "-bake-format"});
    EXPECT_TRUE(has(retried.err, "Preview format unavailable, using the plain format.\n")) << retried.err;
}

TEST_F(ProgramTest, KeepMetadataAndTectonicBakeThePlainFormat) {
    RunResult keep = engine({"-texlive", "-bake-format"}, {{"VORN_QVL_KEEP_METADATA", "1"}});
    EXPECT_EQ(keep.exit_code, 0) << keep.err;
    EXPECT_EQ(report(keep.out), "\nquarvelle-bake: plain-reason keep_metadata\nquarvelle-bake: format plain " +
                            plain(".fmt").string() + "\n");
    RunResult blank = engine({"-texlive", "-bake-format"}, {{"VORN_QVL_KEEP_METADATA", "1 "}});
    EXPECT_TRUE(has(blank.out, "plain-reason tex_failed")) << "\"1 \" is not \"1\"\n" << blank.out;

    qvtest::TempDir bundle("qx-bundle");
    bundle.write("xelatex.ini", "\\catcode`\\{=1 \\catcode`\\}=2 \\dump\n");
    bundle.write("SHA256SUM", "0123456789abcdef0123456789abcdef  bundle\n");
    std::map<std::string, std::optional<std::string>> tectonic;
    for (const auto& [k, v] : qvtest::fake_tectonic_env(bundle.path(), dir_.path() / "tectonic-cache", cache_))
        tectonic[k] = v;
    tectonic["QUARVELLE_LSR"] = std::nullopt;
    RunResult t = engine({"-tectonic", "-bake-format"}, tectonic);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_TRUE(has(t.err, "Using Tectonic.\n")) << t.err;
    EXPECT_EQ(report(t.out), "\nquarvelle-bake: format plain " + (format_dir() / "tectonic-b3-xelatex.ini.fmt").string() + "\n");
    EXPECT_TRUE(has(qvtest::read_file(format_dir() / "tectonic-b3-xelatex.ini.deps"), "0123456789abcdef"));
}

// A bake child that cannot write its files counts as a crash: the first two are
// reported as failures, the third is remembered and the plain format used.
TEST_F(ProgramTest, ThreeCrashedPreviewBakesInARowAreRemembered) {
    preview_part("\\immediate\\openout1=missing/out.tex\n");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        RunResult r = engine({"-texlive", "-bake-format"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(has(r.err, "Preview format bake could not read or write its files (exit 4) (failure " +
                                   std::to_string(attempt) + " of 3 in a row before it is remembered).\n"))
            << r.err;
        EXPECT_TRUE(has(r.err, "Failed to generate format.\n"));
    }
    RunResult third = engine({"-texlive", "-bake-format"});
    EXPECT_EQ(third.exit_code, 0) << third.err;
    EXPECT_TRUE(has(third.out, "quarvelle-bake: plain-reason crashed\nquarvelle-bake: format plain ")) << third.out;
    ASSERT_FALSE(preview(".crashed").empty());
    EXPECT_EQ(qvtest::read_file(preview(".crashed")), qvtest::read_file(plain(".deps")));
    RunResult fourth = engine({"-texlive", "-bake-format"});
    EXPECT_TRUE(has(fourth.err, "Preview format bake crashed or could not write 3 times in a row, using the plain "
                                "format (tried again after a day).\n"))
        << fourth.err;

    // A day later the crash memory expires and the preview is baked again; the count
    // goes on, so another crash is remembered at once.
    set_age(preview(".crashed"), 86400);
    RunResult later = engine({"-texlive", "-bake-format"});
    EXPECT_TRUE(has(later.err, "cannot open output file \"missing/out.tex\"")) << later.err;
    EXPECT_TRUE(has(later.out, "quarvelle-bake: plain-reason crashed\n")) << later.out;
    EXPECT_LT(fs::last_write_time(preview(".crashed")), fs::file_time_type::clock::now() + std::chrono::seconds(1));
}

// Interrupting the bake child under -bake-format ends the program with status 3 and
// counts nothing.
TEST_F(ProgramTest, TerminatingTheBakeChildGivesStatus3) {
    preview_part("\\def\\loop{\\loop}\\loop\n");
    std::vector<std::string> args = {qvtest::program("quarvelle-xetex").string(), "-texlive", "-bake-format"};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::chdir(work_.c_str());
        for (const auto& [k, v] : env()) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The plain bake runs in the program itself; the preview bake in its child.
    pid_t child = 0;
    std::string children_file = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    for (int i = 0; i < 600 && child == 0; ++i) {
        std::ifstream in(children_file);
        in >> child;
        if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(child, 0) << "no bake child appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(files_ending(".retries").empty());
    EXPECT_TRUE(files_ending(".crashed").empty());
}

// ---- Prunes ------------------------------------------------------------------------

TEST_F(ProgramTest, PrunesRemoveOldPreviewFamiliesAndLeftoverTemporaries) {
    ASSERT_EQ(engine({"-texlive", "-bake-format"}).exit_code, 0);
    const fs::path dir = format_dir();
    const std::vector<std::string> old_family = {"texlive-b3-p0123abcd-xelatex.ini.fmt", "texlive-b3-p0123abcd-xelatex.ini.deps",
                                                 "texlive-b3-p0123abcd-xelatex.ini-quarvelle-preview.ini"};
    const std::vector<std::string> young_family = {"texlive-b3-p89abcdef-xelatex.ini.fmt"};
    for (const auto& name : old_family) qvtest::write_file(dir / name, "x");
    for (const auto& name : young_family) qvtest::write_file(dir / name, "x");
    qvtest::write_file(dir / "texlive-b3-p0123abcd-xelatex.ini.lock", "");
    qvtest::write_file(dir / "texlive-b3-xelatex.ini.fmt.abc123", "x");
    qvtest::write_file(dir / "texlive-b3-xelatex.ini.retries.zzzzzz", "x");
    qvtest::write_file(dir / "texlive-b3-xelatex.ini.fmt.young1", "x");
    for (const auto& name : old_family) set_age(dir / name, 30L * 86400 + 60);
    for (const auto& name : young_family) set_age(dir / name, 29L * 86400);
    set_age(dir / "texlive-b3-xelatex.ini.fmt.abc123", 3700);
    set_age(dir / "texlive-b3-xelatex.ini.retries.zzzzzz", 3700);

    RunResult r = engine({"-texlive", "-bake-format", "-prune-formats"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& name : old_family) {
        EXPECT_TRUE(has(r.out, "quarvelle-bake: pruned " + (dir / name).string() + "\n")) << name << "\n" << r.out;
        EXPECT_FALSE(fs::exists(dir / name));
    }
    EXPECT_TRUE(fs::exists(dir / "texlive-b3-p0123abcd-xelatex.ini.lock"));
    for (const auto& name : young_family) EXPECT_TRUE(fs::exists(dir / name));
    EXPECT_FALSE(fs::exists(dir / "texlive-b3-xelatex.ini.fmt.abc123"));
    EXPECT_FALSE(fs::exists(dir / "texlive-b3-xelatex.ini.retries.zzzzzz"));
    EXPECT_TRUE(fs::exists(dir / "texlive-b3-xelatex.ini.fmt.young1"));
    // The report's last line is the format line.
    EXPECT_TRUE(has(r.out, "quarvelle-bake: format plain " + plain(".fmt").string() + "\n"));
    EXPECT_EQ(r.out.rfind("quarvelle-bake: format"), r.out.rfind("quarvelle-bake:"));
    EXPECT_EQ(r.out.rfind("\nquarvelle-bake: pruned", 0), 0u) << "the empty line opens the report";
}

// ---- In-process checks of the cache's own rules ---------------------------------------

// A preview format that cannot be written (a read-only or shared cache directory) is
// not attempted: the plain format serves. Run in a fresh process, whose TeX Live
// index is the test's tree.
TEST_F(ProgramTest, AReadOnlyCacheFallsBackToThePlainFormat) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scoped = scoped_env();
    EXPECT_EXIT(
        {
            ::chdir(work_.c_str());
            qx::use_texlive = true;
            qx::format_name = "xelatex.ini";
            qx::preview_format = true;
            qx::format_dir_writable = [](const char*, long) { return false; };
            bool ready = qx::select_preview_format();
            exit_leaving_nothing(ready && !qx::preview_format ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "Preview format not in the read-only format cache, using the plain format.");
}

// The crash count goes on only while the plain tape it was counted against is unchanged.
TEST_F(ProgramTest, CrashCountsRestartWhenThePlainTapeChanged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto scoped = scoped_env();
    fs::create_directories(format_dir());
    qvtest::write_file(plain(".deps"), "tape A\n");
    const fs::path retries = dir_.path() / "x.retries";
    EXPECT_EXIT(
        {
            qx::use_texlive = true;
            qx::format_name = "xelatex.ini";
            struct Row {
                const char* before;  // nullptr: no file
                int count;
            };
            for (Row row : {Row{nullptr, 1}, Row{"2\ntape A\n", 3}, Row{"2\n", 3}, Row{"2\ntape B\n", 1},
                            Row{"2", 1}, Row{"0\ntape A\n", 1}, Row{"999999\ntape A\n", 1000000},
                            Row{"1000000\ntape A\n", 1}}) {
                if (row.before)
                    qvtest::write_file(retries, row.before);
                else
                    fs::remove(retries);
                int count = qx::count_bake_failure(retries.c_str());
                std::string after = qvtest::read_file(retries);
                if (count != row.count || after != std::to_string(row.count) + "\ntape A\n") {
                    std::fprintf(stderr, "from %s: count %d, file %s\n", row.before ? row.before : "none", count,
                                 after.c_str());
                    exit_leaving_nothing(1);
                }
            }
            exit_leaving_nothing(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file of the format cache has no name while it is written: its writer ended however it
// ends (its file discarded, or the process killed outright midway) leaves the folder as it
// was; published, it takes its target's name (in place of the file that held it) whole.
TEST(FormatCache, ACacheFileHasNoNameUntilItIsPublishedWhole) {
    enum class End { Published, Discarded, Killed };
    struct Row {
        const char* what;
        bool target_before;
        End end;
    };
    for (const Row& row :
         {Row{"published, no file before", false, End::Published}, Row{"published over a file", true, End::Published},
          Row{"discarded", true, End::Discarded}, Row{"its writer killed", true, End::Killed}}) {
        SCOPED_TRACE(row.what);
        qvtest::TempDir dir("qx-cachefile");
        const fs::path target = dir / "texlive-b3-xelatex.ini.fmt";
        if (row.target_before) qvtest::write_file(target, "old");
        const std::vector<std::string> before = names_in(dir.path());
        const std::string bytes(100000, 'f');
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        // The writer: this process, or (to be killed) a child of its own.
        const pid_t writer = row.end == End::Killed ? ::fork() : 0;
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            qx::CacheFile file;
            const bool written = qx::open_cache_file(target.c_str(), &file) &&
                                 ::write(file.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            if (row.end == End::Killed) {
                (void)!::write(ready[1], written ? "w" : "x", 1);
                ::pause();
                ::_exit(1);
            }
            EXPECT_TRUE(written);
            EXPECT_EQ(names_in(dir.path()), before) << "a name while written";
            if (row.end == End::Published)
                EXPECT_TRUE(qx::publish_cache_file(&file, target.c_str()));
            else
                qx::discard_cache_file(&file);
            EXPECT_EQ(file.fd, -1);
        } else {
            char written = 0;
            ASSERT_EQ(::read(ready[0], &written, 1), 1);
            EXPECT_EQ(written, 'w');
            EXPECT_EQ(names_in(dir.path()), before) << "a name while written";
            ::kill(writer, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        }
        ::close(ready[0]);
        ::close(ready[1]);
        const bool published = row.end == End::Published;
        EXPECT_EQ(names_in(dir.path()), published ? std::vector<std::string>{target.filename().string()} : before);
        EXPECT_EQ(qvtest::read_file(target), published ? bytes : std::string("old"));
    }
}

TEST(FormatCache, WriteFileAtomicReplacesWholeFilesAndLeavesNoTemporary) {
    qvtest::TempDir dir("qx-atomic");
    const fs::path target = dir / "memory.failed";
    ASSERT_TRUE(qx::write_file_atomic(target.c_str(), "first", 5));
    ASSERT_TRUE(qx::write_file_atomic(target.c_str(), "2", 1));
    EXPECT_EQ(qvtest::read_file(target), "2");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_FALSE(qx::write_file_atomic((dir / "no" / "such" / "dir").c_str(), "x", 1));
    size_t n = 0;
    char* back = qx::read_whole(target.c_str(), &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, n), "2");
    std::free(back);
    EXPECT_EQ(qx::read_whole((dir / "absent").c_str(), &n), nullptr);
    EXPECT_EQ(qx::read_whole(nullptr, &n), nullptr);
}

}  // namespace
