// Small helpers shared by every component's tests: temporary folders, files,
// environment overrides, and running a child program with a deadline.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    // Writes `content` to a file below the folder, creating parent folders; returns its path.
    fs::path write(const fs::path& rel, const std::string& content) const;
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p);
// A file's bytes; nothing when there is no file of that name.
std::optional<std::string> read_file_if_any(const fs::path& p);
// A /proc file's text; empty when it cannot be read, as when its process has gone
// between the listing and the read (the library's streams throw on that read error).
std::string proc_file_text(const fs::path& p);
// Whether a thread named `name` of the process `pid` waits in the open of a fifo for its
// other end: a test holds a thread there (a fifo in place of a file it opens) and acts
// once it is held.
bool waits_on_a_fifo(int pid, const std::string& name);
// Everything written to a stdio stream so far (flushed first); the position is left
// at its end.
std::string stream_text(FILE* f);
void write_file(const fs::path& p, const std::string& content);
// A PDF of `objects` (numbered from 1, the first the catalog), each written in turn, with
// its cross-reference table and trailer; `xref_shift` moves the table's offset given after
// "startxref", which a whole file has at 0.
std::string pdf_of_objects(const std::vector<std::string>& objects, long xref_shift = 0);

// Makes `depth` folders `name` nested below `dir` as a document's Lua does with lfs.mkdir
// and lfs.chdir: each in the last through its descriptor, so deeper than any path reaches.
// `file`, when given, is written (empty) in the deepest.
void nest_folders(const fs::path& dir, int depth, const std::string& file = "", const std::string& name = "d");
// How many folders `name` lie nested below `dir`, followed through their descriptors.
int nested_depth(const fs::path& dir, const std::string& name = "d");
// The folder `depth` levels of `name` below `dir`, opened through each one's descriptor
// (a descriptor the caller closes; -1 when there is none).
int open_nested(const fs::path& dir, int depth, const std::string& name = "d");
// Whether the entry `entry` is in the folder `depth` levels of `name` below `dir`.
bool nested_has(const fs::path& dir, int depth, const std::string& entry, const std::string& name = "d");

// Waits for `done` to hold, looking every 2 ms: whether it held within `within`, which only
// guards against a hang (a test waits for the event, never for a guess at its time).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(60));

// Sets (or, with nullopt, unsets) an environment variable for the scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Lowers this process's soft limit on `resource` (setrlimit; at most to its hard limit) to
// `value` until destruction; the processes it starts meanwhile inherit it.
class ResourceLimit {
public:
    ResourceLimit(int resource, std::uint64_t value);
    ~ResourceLimit();
    ResourceLimit(const ResourceLimit&) = delete;
    ResourceLimit& operator=(const ResourceLimit&) = delete;

private:
    int resource_;
    std::uint64_t old_cur_ = 0;
    bool set_ = false;
};

// Bounds each file that this process and the processes it starts from now on may write to
// `bytes` (RLIMIT_FSIZE; a write past it fails with EFBIG rather than raising SIGXFSZ),
// until destruction: a test of a bound on what a program writes that fails to stop its
// writer ends with a failure, not with the machine's disk full.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction old_action_ {};
    std::optional<ResourceLimit> limit_;
};

// Bounds the descriptors this process and the processes it starts from now on may hold
// open at once (RLIMIT_NOFILE), as a shell's `ulimit -n` does, until destruction.
class OpenFileLimit : public ResourceLimit {
public:
    explicit OpenFileLimit(std::uint64_t files) : ResourceLimit(RLIMIT_NOFILE, files) {}
};

struct RunOptions {
    std::string stdin_data;                                 // written to the child, then closed
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::optional<fs::path> cwd;
    std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt removes
};

struct RunResult {
    int exit_code = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;      // the ending signal, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs argv[0] (absolute, or looked up on PATH) with the arguments, feeding stdin and
// reading stdout and stderr concurrently. Past the deadline the child's process group
// is killed and `timed_out` is set.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Where things are: the source tree, built programs, stand-ins, the PDFium library.
fs::path source_dir();
fs::path program(const std::string& name);  // a program in the build's bin folder
fs::path fakes_dir();                       // tests/fakes in the source tree
std::optional<fs::path> pdfium_library();   // nullopt when it was not fetched
std::optional<fs::path> find_on_path(const std::string& name);

// The environment the stand-in tectonic (tests/fakes/tectonic) needs: PATH with the
// stand-ins' folder first, the folder holding the bundle's files, the user cache folder
// the stand-in reports, and XDG_CACHE_HOME (where our own cache goes). Further
// QV_FAKE_TECTONIC_* settings are added by the caller (see the script's top).
std::map<std::string, std::string> fake_tectonic_env(const fs::path& bundle, const fs::path& tectonic_cache,
                                                     const fs::path& xdg_cache);
// Sets every variable in this process, for the body of a death test (which ends the
// process) or a fixture whose scoped overrides restore them.
void set_env(const std::map<std::string, std::string>& env);

// A fuzz loop's settings and its record of the input under test. Every loop takes its
// duration from QV_FUZZ_SECONDS (default 2, CI's short run; scripts/test --fuzz SECONDS
// sets it) and its seed from QV_FUZZ_SEED (default: the loop's own fixed seed). Each
// input is written to a file before it is tried, so a crash or a sanitizer report
// leaves it behind; the loop names the file when it starts and when it fails, and
// removes it when the test passed. stderr is never silenced (see QuietStdio).
class FuzzLoop {
public:
    FuzzLoop(const std::string& name, uint64_t default_seed);
    ~FuzzLoop();
    FuzzLoop(const FuzzLoop&) = delete;
    FuzzLoop& operator=(const FuzzLoop&) = delete;

    uint64_t seed() const { return seed_; }
    // True while time is left and the test has not failed.
    bool running();
    // Records the input about to be tried.
    void trying(const std::string& input);
    uint64_t runs() const { return runs_; }
    const fs::path& input_file() const { return file_; }

private:
    std::string name_;
    uint64_t seed_;
    std::chrono::steady_clock::time_point until_;
    fs::path file_;
    int fd_ = -1;
    uint64_t runs_ = 0;
};

// Sends what the code under test prints through stdio's stderr to /dev/null for the
// scope's lifetime. Descriptor 2 stays as it is, so sanitizer reports (written to it
// directly) are always seen.
class QuietStdio {
public:
    QuietStdio();
    ~QuietStdio();
    QuietStdio(const QuietStdio&) = delete;
    QuietStdio& operator=(const QuietStdio&) = delete;

private:
    FILE* saved_;
    FILE* null_;
};

// The size of a property suite, a corpus or a long end-to-end run: `small` normally (CI
// keeps its time budget), `full` under scripts/test --slow (QV_TEST_FULL=1).
int test_size(int small, int full);

// A LaTeX article of `pages` pages of random words, one section per page (each ended by
// \newpage) and then one last line: section N starts with the marker word "MarkN" an
// edit can change, and the last page says "Final marker word.". The same pages and
// seed give the same text.
std::string sectioned_document(int pages, unsigned seed = 7);

// True under CI (CI=true), where the install step guarantees every reference program.
bool under_ci();

// The one road for a test that cannot run because this machine lacks something it needs
// (a reference program, a font, a TeX Live file, a library): the current test is marked
// skipped with `what` as the reason, and under CI, where the install step provides
// everything, it fails instead (a fatal failure, so a fixture's body does not run). A
// check never disappears silently. The caller then ends the test: QVTEST_SKIP_MISSING
// does both. A skip for any other reason (e.g. root ignores permissions) is a plain
// GTEST_SKIP with that reason.
void missing_dependency(const std::string& what);
// The same road for a test that only root can run (`what` says what the machine
// refused): skipped when run by another user, and under CI, which runs the tests as
// root, a failure that says so. QVTEST_SKIP_NEEDS_ROOT does both.
void needs_root(const std::string& what);

// The temporaries in a folder of quarvelle-xetex's format cache (its "format" folder):
// the names of a stem's format, tape, preview ini or failure memory followed by "." and
// six characters, in the folder's order; none when there is no such folder.
std::vector<std::string> format_temporaries(const fs::path& format_dir);

// Whether a reference program (xetex, xelatex, synctex, qpdf, ...) is on PATH; when it
// is not, missing_dependency names it. A reference that is present but fails is the
// caller's test failure.
bool reference_available(const std::string& name);

// Compares two long texts (logs, listings) line by line. On a difference the message
// gives the first differing lines with their numbers, both line counts and how many
// line positions differ, never the whole texts: gtest's own diff of two large logs can
// take gigabytes. Use as EXPECT_PRED_FORMAT2(qvtest::SameText, ours, reference).
::testing::AssertionResult SameText(const char* ours_expr, const char* reference_expr, const std::string& ours,
                                    const std::string& reference);

}  // namespace qvtest

// Ends the current test, reported through `report` (missing_dependency or needs_root);
// `what` may be a stream expression: "needs " << font.
#define QVTEST_END_TEST_(report, what)        \
    do {                                      \
        std::ostringstream qvtest_what_;      \
        qvtest_what_ << what;                 \
        ::qvtest::report(qvtest_what_.str()); \
        return;                               \
    } while (0)

// Ends the current test because something it needs is missing (see missing_dependency).
#define QVTEST_SKIP_MISSING(what) QVTEST_END_TEST_(missing_dependency, what)
// Ends the current test because only root can run it (see needs_root).
#define QVTEST_SKIP_NEEDS_ROOT(what) QVTEST_END_TEST_(needs_root, what)

// Ends the current test when a program it needs as a reference is missing: a loud skip
// naming it, or under CI a failure.
#define QVTEST_REQUIRE_PROGRAM(name)                      \
    do {                                                  \
        if (!::qvtest::reference_available(name)) return; \
    } while (0)
