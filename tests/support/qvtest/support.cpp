/*
 * Gives tests their files, folders, child processes, limits and text comparisons. The scoped types
 * change something that the whole process shares (an environment variable, a resource limit, a
 * signal's action, the stderr pointer) and put it back on destruction, so two that touch the same
 * thing must end in the reverse order of their making. run() joins several helpers: it finds the
 * program, builds its environment with merged_environment and its signal state with
 * init_child_spawnattr, then serves the three pipes from one poll loop before it reaps the child.
 * A test that lacks something it needs goes through not_run, which skips it on a developer's
 * machine and fails it under CI.
 */
#include "qvtest/support.h"
#include "qvtest/spawning.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "qvsys/find_program.h"

extern char** environ;

namespace qvtest {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer that ends in
    // a NUL.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = fs::path(buf.data());
}

// Uses the error_code forms throughout, since an exception leaving a destructor would end the
// program.
TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable first so read-only fixtures do not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // A folder gets its rights back while the iterator stands on it, before the increment
        // tries to enter it. Links are passed over because permissions() follows them and would
        // change a folder outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// `rel` must be relative: joining an absolute path drops path_, and the file would land outside
// the folder.
fs::path TempDir::write(const fs::path& rel, const std::string& content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An empty file gives an empty string, not nullopt. A file that exists but cannot be opened still
// throws, from read_file.
std::optional<std::string> read_file_if_any(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return read_file(p);
}

// Reads to the end of the file without asking for its size, which /proc reports as 0 for such
// files. Empty when the file cannot be opened, as when the process has gone.
std::string proc_file_text(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A failure midway drops what was read, so a caller never takes half a text for the whole.
        if (n < 0) text.clear();
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Looks at each thread of `pid` for one named `name` that sleeps in wait_for_partner, the kernel
// function in which opening a FIFO waits for its other end. comm ends in a newline and wchan does
// not, hence the two comparisons. The kernel keeps 15 bytes of a thread's name, so a longer `name`
// never matches.
bool waits_on_a_fifo(int pid, const std::string& name) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
        if (proc_file_text(t.path() / "comm") == name + "\n" &&
            proc_file_text(t.path() / "wchan") == "wait_for_partner")
            return true;
    return false;
}

// `f` must be open for reading as well as writing. The flush comes first so that buffered writes
// are in what is read back.
std::string stream_text(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out << content;
    // Flushes here because a full disk may show only when the buffer is written out, and the
    // stream's destructor would swallow that error.
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Numbers the objects from 1 in the order given; the trailer names object 1 as the root, so the
// catalog must come first. `xref_shift` is added to the startxref number alone: 0 gives a sound
// file, anything else one whose table is not where it says.
std::string pdf_of_objects(const std::vector<std::string>& objects, long xref_shift) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The header is 9 bytes, so object 1 starts at 9; with a body of "<<>>" it takes 8 + 4 + 8
        // bytes, and object 2 starts at 29.
        at.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : at) {
        const std::string digits = std::to_string(offset);
        // Each entry must be exactly 20 bytes, as readers find entry n by multiplication: offset 9
        // becomes "0000000009 00000 n " and a newline.
        out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(static_cast<long>(xref) + xref_shift) + "\n%%EOF\n";
    return out;
}

// Goes down one descriptor at a time instead of building a path, so the depth may pass PATH_MAX,
// and closes each parent so it does not use up the descriptors either.
void nest_folders(const fs::path& dir, int depth, const std::string& file, const std::string& name) {
    int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) throw std::runtime_error("cannot open " + dir.string());
    for (int i = 0; i < depth; ++i) {
        // A folder left by an earlier call is entered as it is, so a second call can deepen the
        // same chain; O_NOFOLLOW refuses a link of that name.
        const int next = ::mkdirat(at, name.c_str(), 0777) == 0 || errno == EEXIST
                             ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        ::close(at);
        if (next < 0)
            throw std::runtime_error("cannot nest folders below " + dir.string() + ": " + std::strerror(errno));
        at = next;
    }
    if (!file.empty()) {
        const int fd = ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }
    ::close(at);
}

// The caller closes the descriptor returned. It is -1 when a level is missing, and `dir` itself
// when `depth` is 0.
int open_nested(const fs::path& dir, int depth, const std::string& name) {
    int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && at >= 0; ++i) {
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

// Counts the levels that open below `dir`: 3 after nest_folders with depth 3 in an empty folder, 0
// when `dir` itself does not open. Any failure to open ends the count, not only a missing folder.
int nested_depth(const fs::path& dir, const std::string& name) {
    int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), depth = 0;
    while (at >= 0) {
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        if (next >= 0) ++depth;
        at = next;
    }
    return depth;
}

bool nested_has(const fs::path& dir, int depth, const std::string& entry, const std::string& name) {
    const int at = open_nested(dir, depth, name);
    if (at < 0) return false;
    struct stat st {};
    // Does not follow a link, so one that points nowhere still counts as an entry.
    const bool there = ::fstatat(at, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(at);
    return there;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    // Asks before looking at the clock, so `done` runs at least once even when `within` is 0, and
    // once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copies the old value before setenv may overwrite the storage getenv points into. The body
    // uses name_, as `name` has been moved from.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset is removed again, which differs from one that was set to an empty
    // string.
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ResourceLimit::ResourceLimit(int resource, std::uint64_t value) : resource_(resource) {
    struct rlimit lim {};
    if (::getrlimit(resource_, &lim) != 0) return;
    old_cur_ = lim.rlim_cur;
    // Lowers only the soft limit and keeps the hard one, since an ordinary process can raise its
    // soft limit again only up to the hard one. A value above the hard limit is cut to it: 100
    // under a hard limit of 50 sets 50.
    lim.rlim_cur = std::min<rlim_t>(value, lim.rlim_max);
    if (::setrlimit(resource_, &lim) != 0) {
        ADD_FAILURE() << "setrlimit(" << resource_ << "): " << std::strerror(errno);
        return;
    }
    set_ = true;
}

ResourceLimit::~ResourceLimit() {
    if (!set_) return;
    // Reads the limits again so that the hard limit goes back as it stands now, not as it stood at
    // construction.
    struct rlimit lim {};
    ::getrlimit(resource_, &lim);
    lim.rlim_cur = old_cur_;
    ::setrlimit(resource_, &lim);
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
    // SIGXFSZ ends a process by default; ignored, a write past the limit fails with EFBIG instead.
    // It must be ignored before the limit drops. A child of run() inherits the limit but not the
    // ignoring, as init_child_spawnattr resets its signals.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    limit_.emplace(RLIMIT_FSIZE, bytes);
}

FileSizeLimit::~FileSizeLimit() {
    // The limit goes back before the signal's action does, or a write in between could kill the
    // process.
    limit_.reset();
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

std::map<std::string, std::string> fake_tectonic_env(const fs::path& bundle, const fs::path& tectonic_cache,
                                                     const fs::path& xdg_cache) {
    const char* path = std::getenv("PATH");
    // The fakes come first so that they win over real programs of the same name. With no PATH the
    // colon is left out too, as an empty entry would mean the current folder.
    return {{"PATH", fakes_dir().string() + (path && *path ? std::string(":") + path : std::string())},
            {"QV_FAKE_TECTONIC_BUNDLE", bundle.string()},
            {"QV_FAKE_TECTONIC_CACHE", tectonic_cache.string()},
            {"XDG_CACHE_HOME", xdg_cache.string()}};
}

void set_env(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
}

FuzzLoop::FuzzLoop(const std::string& name, uint64_t default_seed) : name_(name), seed_(default_seed) {
    const char* secs = std::getenv("QV_FUZZ_SECONDS");
    const char* seed = std::getenv("QV_FUZZ_SEED");
    // Unset, zero, negative or unreadable text gives 2 seconds; a fraction such as 0.5 is taken.
    double seconds = secs && std::atof(secs) > 0 ? std::atof(secs) : 2.0;
    if (seed && *seed) seed_ = std::strtoull(seed, nullptr, 10);
    until_ = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    const char* base = std::getenv("TMPDIR");
    // The process id keeps test programs that run side by side from writing over each other's
    // input.
    file_ = fs::path(base && *base ? base : "/tmp") / ("qv-fuzz-" + name + "-" + std::to_string(::getpid()) + ".input");
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::fprintf(stdout, "fuzz %s: seed %llu, %.0f s; the input being tried is kept in %s\n", name.c_str(),
                 static_cast<unsigned long long>(seed_), seconds, file_.c_str());
    std::fflush(stdout);
}

FuzzLoop::~FuzzLoop() {
    if (fd_ >= 0) ::close(fd_);
    bool failed = ::testing::Test::HasFailure();
    if (failed) {
        std::fprintf(stdout, "fuzz %s: FAILED after %llu inputs (seed %llu); the failing input is in %s\n",
                     name_.c_str(), static_cast<unsigned long long>(runs_), static_cast<unsigned long long>(seed_),
                     file_.c_str());
    } else {
        std::fprintf(stdout, "fuzz %s: %llu inputs, clean\n", name_.c_str(), static_cast<unsigned long long>(runs_));
        std::error_code ec;
        fs::remove(file_, ec);
    }
    std::fflush(stdout);
}

// Stops at the first failure, so the next trying() does not replace the failing input in the file.
bool FuzzLoop::running() { return !::testing::Test::HasFailure() && std::chrono::steady_clock::now() < until_; }

// Call it before the input is used: the bytes are handed to the kernel at once, so they remain in
// the file if the input crashes the process.
void FuzzLoop::trying(const std::string& input) {
    ++runs_;
    if (fd_ < 0) return;
    // Without this, a short input would keep the tail of a longer one before it.
    if (::ftruncate(fd_, 0) != 0) return;
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::pwrite(fd_, input.data() + done, input.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Swaps the stdio pointer only: what is written straight to descriptor 2, by this process or a
// child, still shows.
QuietStdio::QuietStdio() : saved_(stderr), null_(std::fopen("/dev/null", "w")) {
    if (null_) stderr = null_;
}

QuietStdio::~QuietStdio() {
    // Put back before the close, so stderr never points at a closed stream.
    stderr = saved_;
    if (null_) std::fclose(null_);
}

int test_size(int small, int full) {
    const char* v = std::getenv("QV_TEST_FULL");
    return v && std::string(v) == "1" ? full : small;
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

namespace {

// Marks the current test skipped, saying `what`, or under CI failed, saying also why CI
// has what the test needs.
void not_run(const std::string& what, const char* why_ci_has_it) {
    // Both macros return from the function they are in: each sits in a lambda of its own.
    if (under_ci()) {
        [&] { FAIL() << what << " (CI=true: " << why_ci_has_it << ")"; }();
    } else {
        [&] { GTEST_SKIP() << what << ": the test did not run"; }();
    }
}

}  // namespace

// Only marks the test, whose body goes on; the caller must return by itself, as
// reference_available's false tells it to.
void missing_dependency(const std::string& what) { not_run("missing: " + what, "the install step provides it"); }

void needs_root(const std::string& what) { not_run("needs root: " + what, "the tests need root under CI"); }

std::vector<std::string> format_temporaries(const fs::path& format_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(format_dir, ec)) {
        const std::string name = e.path().filename().string();
        // Wants a dot before the last six characters: "main.fmt.a1B2c3" leaves "main.fmt", which
        // ends in a listed suffix with a name before it, and counts. The length test also keeps
        // the unsigned subtraction from wrapping.
        if (name.size() < 8 || name[name.size() - 7] != '.') continue;
        const std::string before = name.substr(0, name.size() - 7);
        for (const std::string suffix :
             {".fmt", ".deps.tmp", "-quarvelle-preview.ini", ".retries", ".crashed", ".failed"})
            if (before.ends_with(suffix) && before.size() > suffix.size()) names.push_back(name);
    }
    return names;
}

bool reference_available(const std::string& name) {
    if (find_on_path(name)) return true;
    missing_dependency("reference program " + name + " is not on PATH");
    return false;
}

namespace {

// The views point into `text`, which must outlive them. A final newline ends the last line and
// starts no new one, so "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string_view> lines_of(const std::string& text) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text.data() + at, end - at);
        at = end + 1;
    }
    return lines;
}

// A line as it is shown: cut to a screenful, with what was cut counted.
std::string shown(std::string_view line) {
    constexpr size_t kMax = 200;
    if (line.size() <= kMax) return std::string(line);
    return std::string(line.substr(0, kMax)) + "... (" + std::to_string(line.size() - kMax) + " more bytes)";
}

}  // namespace

::testing::AssertionResult SameText(const char* ours_expr, const char* reference_expr, const std::string& ours,
                                    const std::string& reference) {
    if (ours == reference) return ::testing::AssertionSuccess();
    const auto a = lines_of(ours), b = lines_of(reference);
    const size_t n = std::max(a.size(), b.size());
    constexpr size_t kShown = 5;
    size_t differing = 0, first = n;
    std::vector<size_t> shown_lines;
    for (size_t i = 0; i < n; ++i) {
        // A position that only one text has counts as differing: 3 lines against the same 3 and 2
        // more gives 2.
        const bool same = i < a.size() && i < b.size() && a[i] == b[i];
        if (same) continue;
        ++differing;
        if (first == n) first = i;
        if (shown_lines.size() < kShown) shown_lines.push_back(i);
    }
    auto result = ::testing::AssertionFailure();
    result << ours_expr << " and " << reference_expr << " differ: " << a.size() << " and " << b.size() << " lines, "
           << differing << " line position" << (differing == 1 ? "" : "s") << " differ";
    // The texts differ but no line does, which leaves only the final newline that lines_of does
    // not tell apart.
    if (differing == 0) result << " (only in the final newline)";
    // `first` counts from 0 and the message from 1, so index first - 1 is shown as line `first`.
    if (first < n && first > 0) result << "\n  line " << first << " (the last equal one): " << shown(a[first - 1]);
    for (size_t i : shown_lines) {
        result << "\n  line " << i + 1 << ":";
        result << "\n    " << ours_expr << ": " << (i < a.size() ? shown(a[i]) : std::string("(no line)"));
        result << "\n    " << reference_expr << ": " << (i < b.size() ? shown(b[i]) : std::string("(no line)"));
    }
    if (differing > shown_lines.size()) result << "\n  ... and " << differing - shown_lines.size() << " more";
    return result;
}

std::optional<fs::path> find_on_path(const std::string& name) {
    if (auto found = qv::find_program(name)) return fs::path(*found);
    return std::nullopt;
}

namespace {

// O_NONBLOCK belongs to this end of the pipe alone; the child's end goes on blocking, as programs
// expect.
void set_nonblocking_cloexec(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& over) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        // Splits at the first '=', as a value may hold more of them.
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : over) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

void init_child_spawnattr(posix_spawnattr_t* attr, short flags) {
    posix_spawnattr_init(attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(attr, &all);
    posix_spawnattr_setsigmask(attr, &none);
    // The two sets above take effect only with these flags. Setting flags replaces them all, so a
    // caller passes its own through `flags` rather than setting them afterwards.
    posix_spawnattr_setflags(attr, short(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | flags));
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    auto prog = find_on_path(argv[0]);
    if (!prog) throw std::runtime_error("run: program not found: " + argv[0]);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec leaves the child only the copies dup2 makes at 0, 1 and 2. If it kept the
    // writing end of its own stdin, it would never see the end of its input.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (opt.cwd) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd->c_str());

    posix_spawnattr_t attr;
    init_child_spawnattr(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group numbered by its pid, so kill(-pid) also
    // reaches the programs it started that stayed in that group.
    posix_spawnattr_setpgroup(&attr, 0);

    // cenv holds pointers into these strings, so `envs` must live until posix_spawn returns.
    std::vector<std::string> envs = merged_environment(opt.env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog->c_str(), &fa, &attr, cargv.data(), cenv.data());
    // The child's pipe ends are closed here too, after a success or a failure: while this process
    // held a writing end, reading the output would never reach its end.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawn returns its error and need not set errno, so `rc` is what is reported.
        throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
    }

    set_nonblocking_cloexec(in_pipe[1]);
    set_nonblocking_cloexec(out_pipe[0]);
    set_nonblocking_cloexec(err_pipe[0]);

    RunResult r;
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    size_t written = 0;
    // With nothing to send, closing at once lets a child that reads its stdin see the end.
    if (opt.stdin_data.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    char buf[65536];
    // Only the outputs keep the loop going: a child may close both without reading all its input.
    while (out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        // The array holds only the open descriptors, so each one's place varies; -1 marks one that
        // is not polled this turn.
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in_fd >= 0) { idx_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
        if (out_fd >= 0) { idx_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
        if (err_fd >= 0) { idx_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
        // Waits for what is left but at most a second, which also keeps the number within an int;
        // then the deadline is looked at again.
        int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        if (idx_in >= 0 && fds[idx_in].revents) {
            // The pipe takes what fits: if it takes 65536 of 200000 bytes, the next turn goes on
            // from there. Never blocking here keeps both sides from waiting on each other when the
            // child is stuck writing output.
            ssize_t w = ::write(in_fd, opt.stdin_data.data() + written, opt.stdin_data.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A child that stops reading is no error: the rest counts as sent and the end is
            // closed below. EPIPE arrives here only where SIGPIPE does not end the process.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = opt.stdin_data.size();
            if (written >= opt.stdin_data.size()) { ::close(in_fd); in_fd = -1; }
        }
        // Reads one buffer a turn from each stream. A hang-up also sets revents, but read returns
        // 0 only once the buffered bytes are used up, so the last output is not lost.
        auto drain = [&](int idx, int& fd, std::string& into) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR)) { ::close(fd); fd = -1; }
        };
        drain(idx_out, out_fd, r.out);
        drain(idx_err, err_fd, r.err);
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);

    int status = 0;
    if (r.timed_out) {
        // Waiting without a limit is fine here, as the child has been sent SIGKILL.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    } else {
        // Output is closed; the child may still be running. Wait out the rest of the deadline.
        for (;;) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                r.timed_out = true;
                ::kill(-pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
                break;
            }
            ::usleep(2000);
        }
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    // A child killed at the deadline normally ends here too, with SIGKILL as its signal and
    // timed_out set.
    if (WIFSIGNALED(status)) { r.exit_code = -1; r.signal = WTERMSIG(status); }
    return r;
}

fs::path source_dir() { return fs::path(QV_SOURCE_DIR); }
fs::path program(const std::string& name) { return fs::path(QV_BIN_DIR) / name; }
fs::path fakes_dir() { return source_dir() / "tests" / "fakes"; }

std::optional<fs::path> pdfium_library() {
    // The variable wins only when its file exists; otherwise the path built in is tried.
    if (const char* env = std::getenv("QUARVELLE_PDFIUM_LIB"); env && *env && fs::exists(env)) return fs::path(env);
    std::string built = QV_PDFIUM_LIB;
    if (!built.empty() && fs::exists(built)) return fs::path(built);
    return std::nullopt;
}

// Makes pages - 1 sections of 270 words, each ending in a page break, then the marker line: 3
// gives sections 1 and 2 and a last page, while 1 or less gives the marker alone.
std::string sectioned_document(int pages, unsigned seed) {
    const char* words[] = {"alpha",  "beta",    "gamma",  "delta",  "epsilon", "river", "stone",  "cloud",
                           "garden", "lantern", "window", "harbor", "meadow",  "theta", "lambda", "omega"};
    std::mt19937 rng(seed);
    std::string tex = "\\documentclass{article}\n\\begin{document}\n";
    for (int s = 1; s < pages; ++s) {
        tex += "\\section{Part " + std::to_string(s) + "}\nMark" + std::to_string(s);
        for (int p = 0; p < 3; ++p) {
            // The standard fixes mt19937's numbers but not those of its distributions, so the
            // plain remainder gives the same text for a seed with any library. 16 must stay the
            // number of words.
            for (int w = 0; w < 90; ++w) tex += std::string(" ") + words[rng() % 16];
            tex += ".\n\n";
        }
        tex += "\\newpage\n";
    }
    return tex + "Final marker word.\n\\end{document}\n";
}

}  // namespace qvtest
