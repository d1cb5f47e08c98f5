// Format cache: validation, locking, baking and pruning of format files. The states
// of a stem and of the preview failure memory are in the header.
#include "format_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge_output.h"
#include "cache_dir.h"
#include "tectonic_provider.h"
#include "texlive_provider.h"
#include "xetex-globals.h"
#include "xetex-ini.h"

namespace qx {

// Decides whether the cached format files of a stem can be used and bakes new ones when they
// cannot, for the plain format and for the preview format dumped from the TeX text below. The flag
// preview_format picks the stem that format_path names. select_preview_format tries the preview
// stem, bakes it in a forked child and falls back to ensure_plain_format; ensure_format checks,
// locks, checks again and hands over to bake_format. Files are written through a CacheFile and get
// their real names on publication. The tape comes last, and validate_format refuses a format
// without one.
const char preview_format_ini[] = R"qvlini(% quarvelle-xetex preview format: the LaTeX kernel, with PDF metadata that only the final PDF needs left out of the live preview.
\begingroup
\catcode`\{=1 \catcode`\}=2
\global\let\qvlpreviewdump\dump
\global\let\dump\relax
\endgroup
\input xelatex.ini
\let\dump\qvlpreviewdump
\ExplSyntaxOn
\cs_gset_eq:NN \tex_dump:D \qvlpreviewdump
\cs_undefine:N \qvlpreviewdump
\bool_new:N \g__qvl_in_hook_bool
\tl_new:N \l__qvl_code_tl
\tl_new:N \l__qvl_tail_tl
\tl_new:N \l__qvl_want_tl
% Whether the code of hook #1 ends with the command named #2: its last three tokens are
% the command, the hook's top-level and next-code commands, and those (and the kernel's
% after-code) are empty. Every LaTeX3 internal is tested before use.
\prg_new_protected_conditional:Npnn \__qvl_hook_ends_with:nn #1#2 { TF }
  {
    \bool_lazy_all:nTF
      {
        { \cs_if_exist_p:c { __hook~#1 } }
        { \cs_if_exist_p:c { __hook_toplevel~#1 } }
        { \cs_if_exist_p:c { __hook_next~#1 } }
        { \cs_if_exist_p:N \tl_range:Nnn }
      }
      {
        \tl_set:Nx \l__qvl_code_tl { \exp_not:v { __hook~#1 } }
        \tl_set:Nx \l__qvl_tail_tl { \tl_range:Nnn \l__qvl_code_tl { -3 } { -1 } }
        \tl_set:Nx \l__qvl_want_tl
          { \exp_not:c {#2} \exp_not:c { __hook_toplevel~#1 } \exp_not:c { __hook_next~#1 } }
        \bool_lazy_all:nTF
          {
            { \tl_if_eq_p:NN \l__qvl_tail_tl \l__qvl_want_tl }
            { \tl_if_empty_p:v { __hook_toplevel~#1 } }
            { \tl_if_empty_p:v { __hook_next~#1 } }
            { ! \cs_if_exist_p:c { __hook_kernel_after~#1 } || \tl_if_empty_p:v { __hook_kernel_after~#1 } }
          }
          { \prg_return_true: } { \prg_return_false: }
      }
      { \prg_return_false: }
  }
% In package #1, command #2 runs as before except when it ends the code of hook #3:
% there the preview skips it.
\cs_new_protected:Npn \__qvl_metadata_only:nnn #1#2#3
  {
    \hook_gput_code:nnn { package/#1/after } { quarvelle }
      {
        \cs_if_exist:cT {#2}
          {
            \cs_gset_eq:cc { __qvl_full_#2 } {#2}
            \cs_gset_protected:cpn {#2}
              {
                \bool_if:NTF \g__qvl_in_hook_bool
                  {
                    \bool_gset_false:N \g__qvl_in_hook_bool
                    \__qvl_hook_ends_with:nnTF {#3} {#2}
                      { \iow_term:n { quarvelle:~skipped~#2~(PDF~metadata~only) } }
                      { \use:c { __qvl_full_#2 } }
                  }
                  { \use:c { __qvl_full_#2 } }
              }
            \bool_lazy_and:nnT
              { \prop_if_exist_p:c { g__hook_#3_code_prop } }
              { \cs_if_exist_p:N \__hook_update_hook_code:n }
              {
                \prop_get:cnNT { g__hook_#3_code_prop } {#1} \l__qvl_code_tl
                  {
                    \prop_gput:cnx { g__hook_#3_code_prop } {#1}
                      { \exp_not:N \bool_gset_true:N \exp_not:N \g__qvl_in_hook_bool \exp_not:V \l__qvl_code_tl }
                    \__hook_update_hook_code:n {#3}
                  }
              }
            \iow_term:n { quarvelle:~preview~skips~#2~(#1)~when~it~ends~#3 }
          }
      }
  }
\__qvl_metadata_only:nnn { hyperxmp } { hyxmp@embed@packet } { shipout/lastpage }
\ExplSyntaxOff
\dump
)qvlini";

// select_preview_format asks this before it forks a bake, passing the format's directory and the
// process id. A false answer sends the run to the plain format.
bool (*format_dir_writable)(const char* directory, long pid) = qv::providers::qvl_dir_writable;
// lock_format counts this down in steps of 100 ms: 600000 makes 6000 waits, about ten minutes.
int format_lock_wait_ms = 600000;

namespace {

constexpr const char* texlive_prefix = "texlive-b3-";
constexpr const char* tectonic_prefix = "tectonic-b3-";
constexpr const char* preview_ini_name = "quarvelle-preview.ini";
// Below 3 a crash is only counted in ".retries". From 3 on the plain tape is also copied to
// ".crashed", and runs that still match it skip the preview bake.
constexpr int bake_failures_remembered = 3;
constexpr time_t one_hour = 3600;
constexpr time_t one_day = 86400;
constexpr time_t thirty_days = 2592000;
// This is 16 MiB. validate_format refuses a larger tape by its file size, before reading it into
// memory.
constexpr off_t max_tape_size = 16777216;
constexpr int max_path_length = 4096;

// The longer form, "tectonic-b3-p" with eight hex digits and a "-", takes 22 characters of the 64.
char preview_prefix[64];
bool preview_prefix_ready = false;
// The running bake's format and tape, each unpublished (closed when there is none).
CacheFile bake_format_file;
CacheFile bake_tape_file;

// Owner of a buffer from malloc (read_whole, plain_deps, format_path_dup).
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

// 32-bit FNV-1a: a byte is mixed in by xor before the multiplication, and the product wraps modulo
// 2^32. The value ends up in file names, so changing the calculation puts existing preview formats
// out of reach.
uint32_t fnv1a(const char* bytes, size_t n) {
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte of 0x80 or more would be sign-extended without the cast and
        // disturb the upper 24 bits as well.
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 16777619u;
    }
    return h;
}

const char* plain_prefix() { return use_texlive ? texlive_prefix : tectonic_prefix; }

// The preview prefix carries the hash of the ini text, so an edited text gives a new stem and a
// new bake instead of loading a format dumped from the old text.
const char* current_prefix() {
    if (!preview_format) return plain_prefix();
    // Formed once and then kept, together with the choice use_texlive made at that time.
    // use_texlive therefore has to be settled before the first preview path is asked for.
    if (!preview_prefix_ready) {
        std::snprintf(preview_prefix, sizeof preview_prefix, "%sp%08x-", plain_prefix(),
                      fnv1a(preview_format_ini, std::strlen(preview_format_ini)));
        preview_prefix_ready = true;
    }
    return preview_prefix;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can be opened as a
// directory in each case.
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Renames are durable once the directory holding them is synced.
void sync_directory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Passed over without a report: the new name is already in place, and only its survival of a
    // power loss is less certain.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void remove_suffix(const char* suffix) {
    if (const char* path = format_path(suffix)) ::unlink(path);
}

// Whether a file's time lies at least `age` in the past or more than an hour ahead.
bool old_or_future(time_t mtime, time_t now, time_t age) { return mtime <= now - age || mtime > now + one_hour; }

// The files of a stem written through a CacheFile, whose named stand-in is called
// "<stem><suffix>." and six characters: the format and its tape by a bake, the preview
// ini and the failure memory by write_file_atomic.
constexpr const char* temporary_suffixes[] = {".fmt",     ".deps.tmp", "-quarvelle-preview.ini",
                                              ".retries", ".crashed",  ".failed"};

// The length of the stem of a temporary's name: one that begins with "texlive-b" or
// "tectonic-b" and ends in a suffix above, "." and exactly six characters; npos for any
// other name.
size_t temporary_stem_length(const std::string& name) {
    // "texlive-b3-xelatex.fmt.Ab12Cd" has 29 characters; less 7 for ".Ab12Cd" and 4 for ".fmt" the
    // stem length is 18, which is "texlive-b3-xelatex".
    if (name.compare(0, 9, "texlive-b") != 0 && name.compare(0, 10, "tectonic-b") != 0) return std::string::npos;
    for (const char* suffix : temporary_suffixes) {
        size_t n = std::strlen(suffix);
        // The size test stands first so that size() - 7 - n cannot wrap below zero, and it asks
        // for a stem of at least one character.
        if (name.size() > n + 7 && name.compare(name.size() - 7 - n, n, suffix) == 0 && name[name.size() - 7] == '.')
            return name.size() - 7 - n;
    }
    return std::string::npos;
}

// Takes an exclusive lock without waiting; the descriptor, or -1.
int try_lock(const std::string& path) {
    // A missing lock file is created, and release_lock leaves it in place, so processes that lock
    // the same stem meet on one file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void release_lock(int fd) {
    // A negative descriptor stands for no lock, so the result of a failed try_lock can be passed
    // here as it is.
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// Removes the named temporary `name` of the directory `dir_fd` when no live process
// writes it: when its writer's lock (open_unique_temp) can be taken.
void remove_if_unwritten(int dir_fd, const std::string& name) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // with such a name; the S_ISREG test then limits the removal to regular files.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::unlinkat(dir_fd, name.c_str(), 0);
    ::close(fd);
}

// Removes, in the whole cache directory, the named temporaries that no running bake
// writes: the stand-ins of CacheFiles on a file system without unnamed files, and what an
// older version of the program left. Their writer holds a lock on each (open_unique_temp)
// that the system drops when the writer ends, however it ends: one whose lock can be
// taken was left by a bake that ended before renaming it (its error, or the process
// killed or closed mid-bake), however young it is. A bake sweeps as it starts, holding
// the lock of its own stem (`own_stem`); another stem's temporaries are looked at only
// under that stem's lock, taken without waiting (a stem whose lock is held is being
// baked; its next bake sweeps them). No other locked bake makes temporaries meanwhile.
// A bake that runs unlocked (lock_format gave up) locks its stand-ins too, but could lose
// one in the instant between making it and locking it: that bake then fails to publish,
// and leaves nothing.
void remove_dead_temporaries(const std::string& directory, const std::string& own_stem) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::pair<std::string, std::string>> temporaries;  // (stem, name)
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        size_t stem_length = temporary_stem_length(name);
        if (stem_length != std::string::npos) temporaries.emplace_back(name.substr(0, stem_length), name);
    }
    // Sorting brings the names of a stem together, so its lock is taken once for the whole group.
    std::sort(temporaries.begin(), temporaries.end());
    for (size_t i = 0; i < temporaries.size();) {
        const std::string stem = temporaries[i].first;
        // For its own stem the bake must not try the lock: flock treats a second open of the same
        // file as a rival even within one process, so the attempt would fail and the stem's
        // temporaries would stay.
        int lock = stem == own_stem ? -1 : try_lock(directory + "/" + stem + ".lock");
        for (; i < temporaries.size() && temporaries[i].first == stem; ++i)
            if (stem == own_stem || lock >= 0) remove_if_unwritten(::dirfd(dir), temporaries[i].second);
        release_lock(lock);
    }
    ::closedir(dir);
}

bool file_exists(const char* path) {
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0;
}

// Touches a file's access and modification times.
void touch(const char* path) {
    if (path != nullptr) ::utimes(path, nullptr);
}

// The ".deps" validity rules: a last line "=fmt-length N" naming the format's size.
bool tape_names_length(const char* tape, size_t n, off_t fmt_size) {
    // For a tape ending in "=fmt-length 123" and a newline, the last line has 15 characters: 12 of
    // prefix and the digits 123, which must equal fmt_size. A last line without its newline, as a
    // cut-off write leaves it, is refused.
    if (n < 2 || tape[n - 1] != '\n') return false;
    size_t start = n - 1;
    while (start > 0 && tape[start - 1] != '\n') --start;
    size_t line_length = n - 1 - start;
    if (line_length <= 12 || std::strncmp(tape + start, "=fmt-length ", 12) != 0) return false;
    long long value = 0;
    for (size_t i = start + 12; i < n - 1; ++i) {
        if (tape[i] < '0' || tape[i] > '9') return false;
        // Tested before the multiplication, so value is at most 2^40 there, and ten times that
        // plus a digit stays far inside a long long however many digits follow.
        if (value > (1ll << 40)) return false;
        value = value * 10 + (tape[i] - '0');
    }
    return value == static_cast<long long>(fmt_size);
}

bool directory_is_private(const char* fmt) {
    return fmt != nullptr && qv::providers::qvl_dir_private(directory_of(fmt).c_str());
}

const char* history_text(int h) {
    switch (h) {
    case 0: return "Spotless execution.\n";
    case 1: return "Warnings issued.\n";
    case 2: return "Errors issued.\n";
    case 3: return "Aborted with a fatal error.\n";
    default: return "";
    }
}

// A stream of the writer's own on `file` (its own descriptor, so that closing the
// stream leaves the file open for its publication), or null.
FILE* stream_on(const CacheFile& file) {
    // fdopen takes over the duplicate only when it succeeds; on failure the duplicate is closed
    // here and file keeps its own descriptor.
    int fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) ::close(fd);
    return stream;
}

// The bake of ensure_format once it holds the lock (or waited for it in vain).
// Publishes only after a spotless run; leaves no ".deps" otherwise.
bool bake_format(int lock) {
    // Tells a failed read or write from a failed TeX run: when the bake returns false, the forked
    // child exits with 4 if this is set and with 1 if not.
    bake_io_failed = false;
    discard_bake_temporaries();
    if (const char* fmt = format_path(".fmt")) {
        std::string stem = base_of(fmt);
        // Drops the four characters of ".fmt", which leaves the stem in the same form that
        // temporary_stem_length measures.
        stem.resize(stem.size() - 4);
        remove_dead_temporaries(directory_of(fmt), stem);
    }

    // Kept as a duplicate because it is needed again at publication, after many other paths have
    // been formed.
    Owned deps_owner(format_path_dup(".deps"));
    const char* deps = deps_owner.get();
    // The tape's file is this bake's own: a bake that runs unlocked after the lock wait
    // cannot write into another's. Its stand-in, where one is needed, is "<stem>.deps.tmp.".
    const char* tape_target = format_path(".deps.tmp");
    FILE* tape =
        tape_target != nullptr && open_cache_file(tape_target, &bake_tape_file) ? stream_on(bake_tape_file) : nullptr;
    // This exit comes before the old tape is unlinked, so a bake that cannot open its own tape
    // leaves the existing ".deps" untouched.
    if (deps == nullptr || tape == nullptr) {
        if (tape != nullptr) std::fclose(tape);
        discard_bake_temporaries();
        bake_io_failed = true;
        release_lock(lock);
        return false;
    }
    ::unlink(deps);
    // The way out for failures from here on. It copes with a tape that is already closed, which
    // publication marks with a null pointer. A ".fmt" published before the failure stays, but
    // without a tape it does not validate.
    auto abandon = [&] {
        if (tape != nullptr) std::fclose(tape);
        dependency_tape = nullptr;
        discard_bake_temporaries();
        release_lock(lock);
        return false;
    };

    // With TeX Live the open tape is handed to the run through dependency_tape. Otherwise a
    // version record is written now and the run gets no tape. validate_format picks the matching
    // check by the same flag.
    if (use_texlive) {
        dependency_tape = tape;
    } else {
        qv::providers::tectonic_record_version(tape);
        dependency_tape = nullptr;
    }

    if (preview_format) {
        // The name begins with neither "." nor "-", so format_path puts a "-" before it, which
        // yields the "-quarvelle-preview.ini" ending listed in temporary_suffixes.
        const char* ini_path = format_path(preview_ini_name);
        if (ini_path == nullptr || !write_file_atomic(ini_path, preview_format_ini, std::strlen(preview_format_ini))) {
            std::fputs("Cannot write the preview format's ini.\n", stderr);
            bake_io_failed = true;
            return abandon();
        }
    }

    // The run's log and the format land in the cache directory.
    int saved_cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Remembered as a descriptor, not as a path, so the way back holds even if the directory is
    // renamed during the bake.
    if (saved_cwd < 0) {
        std::fprintf(stderr,
                     "Format bake: the working directory cannot be reopened (%s), so the bake runs in it, not in the "
                     "format cache directory.\n",
                     std::strerror(errno));
    } else {
        const char* fmt = format_path(".fmt");
        std::string directory = fmt == nullptr ? std::string() : directory_of(fmt);
        // A relative directory is not entered: from inside it, relative cache paths formed later
        // would point somewhere else. The bake goes on in the current directory, as it does when
        // chdir fails.
        if (directory.empty() || directory[0] != '/') {
            std::fprintf(stderr,
                         "Format bake: cannot enter the format cache directory (%s), so the bake runs in the working "
                         "directory.\n",
                         "not an absolute path");
        } else if (::chdir(directory.c_str()) != 0) {
            std::fprintf(stderr,
                         "Format bake: cannot enter the format cache directory (%s), so the bake runs in the working "
                         "directory.\n",
                         std::strerror(errno));
        }
    }

    // Holds for this one run and is taken back right after it, because an ordinary run may follow
    // in the same process.
    in_initex_mode = true;
    primary_document = preview_format ? preview_ini_name : "xelatex.ini";
    int history_of_bake = tt_run_engine("quarvelle.fmt", "xelatex.ini", 0);
    in_initex_mode = false;
    primary_document = nullptr;

    if (saved_cwd >= 0) {
        if (::fchdir(saved_cwd) != 0) std::fputs("Cannot return to the working directory after the format bake.\n", stderr);
        ::close(saved_cwd);
    }
    dependency_tape = nullptr;
    // Lost tape writes have to be noticed before the format is judged; otherwise the length line
    // added below would complete a tape with records missing.
    if (std::ferror(tape) || std::fflush(tape) != 0) bake_io_failed = true;

    std::fprintf(stderr, "Format generation: %s", history_text(history_of_bake));
    // A run that ended with warnings is refused as well, not only one with errors.
    if (history_of_bake != spotless) return abandon();
    if (bake_io_failed) {
        std::fputs("Format generation: a file could not be read or written, the format is not used.\n", stderr);
        return abandon();
    }

    // Publication: the format first, then its tape, which names the format's length.
    bool published = false;
    const char* fmt = format_path(".fmt");
    struct stat st;
    // The record was emptied before the run, so a descriptor here means that the run opened its
    // format through open_bake_format. The size is read now because publish_cache_file closes that
    // descriptor.
    if (fmt != nullptr && bake_format_file.fd >= 0 && ::fstat(bake_format_file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string fmt_path = fmt;
        // If the process ends between the two publications, the format lies there without a tape
        // and the next use bakes it again. The other order could leave a tape beside a format it
        // does not describe.
        if (publish_cache_file(&bake_format_file, fmt_path.c_str())) {
            bool written = std::fprintf(tape, "=fmt-length %lld\n", static_cast<long long>(st.st_size)) > 0 &&
                           std::fflush(tape) == 0;
            // Closed even when the write failed, then set to null so that abandon does not close
            // it twice. bake_tape_file has a descriptor of its own, through which the tape is
            // still published.
            bool closed = std::fclose(tape) == 0;
            tape = nullptr;
            published = written && closed && publish_cache_file(&bake_tape_file, deps);
            sync_directory(directory_of(fmt_path));
        }
    }
    if (!published) {
        std::fputs("Format generation: the format could not be published.\n", stderr);
        bake_io_failed = true;
        return abandon();
    }
    release_lock(lock);
    return true;
}

// The plain format, made ready while the preview stem stays current for the caller.
bool ensure_plain_format() {
    // The flag is still false on return. A caller that settles for the plain format leaves it so;
    // select_preview_format sets it back where it goes on to bake the preview.
    preview_format = false;
    return ensure_format();
}

// Reads the ".failed" or ".crashed" memory: whether it still matches the plain tape.
bool memory_matches_plain(const char* memory_path) {
    // The tape is compared byte for byte, so once the plain format is baked again with a different
    // tape the memory no longer holds. A missing memory or a missing plain tape counts as no
    // match.
    size_t n = 0;
    Owned memory(read_whole(memory_path, &n));
    if (memory == nullptr) return false;
    size_t m = 0;
    Owned deps(plain_deps(&m));
    return deps != nullptr && m == n && std::memcmp(deps.get(), memory.get(), n) == 0;
}

enum class ChildOutcome { could_not_run, baked, interrupted, tex_failed, crashed };

// Forks the preview bake and waits for it: the child's exit status or signal goes to
// status_out, and a failed fork or wait names its call and errno.
ChildOutcome run_bake_child(int* status_out, bool* signalled, const char** failed_call, int* failed_errno) {
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        *failed_call = "fork";
        *failed_errno = errno;
        return ChildOutcome::could_not_run;
    }
    if (pid == 0) {
        const char* fd_text = std::getenv("QUARVELLE_FD");
        // Closes the child's copy of the driver channel, which would otherwise keep the connection
        // open even after the parent had closed its own.
        if (fd_text != nullptr && *fd_text != '\0') ::close(std::atoi(fd_text));
        struct rlimit no_core = {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        in_bake_child = true;
        // The parent took the stem's lock before the fork and waits while the child bakes. Without
        // this flag ensure_format would open the lock file again and wait for its own parent until
        // the time limit.
        format_lock_held = true;
        bool ok = ensure_format();
        // _exit does not flush stdio, so the child's messages are written out here. Its status is
        // 0 for a usable format, 4 when bake_io_failed is set and 1 otherwise.
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(ok ? 0 : bake_io_failed ? 4 : 1);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        *failed_call = "waitpid";
        *failed_errno = errno;
        return ChildOutcome::could_not_run;
    }
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        *signalled = true;
        *status_out = sig;
        // These signals usually come from outside, such as an interrupt key or a closing terminal,
        // and say nothing about the format. Others, SIGSEGV for one, count toward the remembered
        // crashes.
        if (sig == SIGHUP || sig == SIGINT || sig == SIGKILL || sig == SIGPIPE || sig == SIGTERM)
            return ChildOutcome::interrupted;
        return ChildOutcome::crashed;
    }
    *status_out = WEXITSTATUS(status);
    if (*status_out == 0) return ChildOutcome::baked;
    // Status 1 means that the bake ended without a usable format and without a file error, which
    // is remembered at the first failure. Status 4 and the rest count as crashes, which take three
    // in a row.
    if (*status_out == 1) return ChildOutcome::tex_failed;
    return ChildOutcome::crashed;
}

}  // namespace

bool preview_prefix_formed() { return preview_prefix_ready; }

void discard_bake_temporaries() {
    discard_cache_file(&bake_format_file);
    discard_cache_file(&bake_tape_file);
}

// Gives the writer a duplicate that it owns and closes itself; bake_format_file keeps the file
// open for publication. On failure the result is -1, with errno from the call that failed.
int open_bake_format(const char* target) {
    if (!open_cache_file(target, &bake_format_file)) return -1;
    int fd = ::fcntl(bake_format_file.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        int saved = errno;
        discard_cache_file(&bake_format_file);
        errno = saved;
    }
    return fd;
}

bool open_cache_file(const char* target, CacheFile* file) {
    discard_cache_file(file);
    if (target == nullptr) {
        errno = EINVAL;
        return false;
    }
    // Named later through /proc (linkat of the descriptor itself needs a privilege), so
    // an unnamed file is used only where /proc shows it.
    int fd = ::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        char self[32];
        // "/proc/self/fd/" has 14 characters and an int descriptor at most 10 digits, so with the
        // NUL 25 of the 32 bytes are used.
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        struct stat st;
        if (::stat(self, &st) == 0) {
            file->fd = fd;
            return true;
        }
        ::close(fd);
    }
    FILE* stream = open_unique_temp(target, file->temporary);
    if (stream == nullptr) {
        // Cleared so that a later discard_cache_file finds no leftover name to unlink.
        file->temporary[0] = '\0';
        return false;
    }
    // A descriptor of the file's own: the writer's lock belongs to the open file, which
    // the stream's descriptor shares with it.
    file->fd = ::fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    int saved = errno;
    std::fclose(stream);
    if (file->fd < 0) {
        // The named file exists by now; discarding the record unlinks it as well.
        discard_cache_file(file);
        errno = saved;
        return false;
    }
    return true;
}

// The contents are synced before the name appears, so that a power loss does not leave the target
// naming a file with data missing. The record is emptied on success and failure alike.
bool publish_cache_file(CacheFile* file, const char* target) {
    bool named = false;
    if (file->fd >= 0 && target != nullptr && sync_fd(file->fd)) {
        if (file->temporary[0] != '\0') {
            named = ::rename(file->temporary, target) == 0;
            // The temporary name no longer exists; clearing it keeps discard_cache_file below from
            // unlinking anything that has taken that name since.
            if (named) file->temporary[0] = '\0';
        } else {
            // A link cannot replace a name: the file that holds it goes first. A writer
            // that gives the name back between the two (a bake that runs unlocked) is
            // tried again, a few times.
            char self[32];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
            for (int attempt = 0; attempt < 4 && !named; ++attempt) {
                // AT_SYMLINK_FOLLOW makes the link lead to the open file and not to the /proc
                // entry. With an old target in place the first attempt fails with EEXIST, the
                // target is unlinked and the second attempt succeeds.
                named = ::linkat(AT_FDCWD, self, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0;
                // ENOENT from unlink means that another process removed the target first, which
                // serves as well. Any other error ends the loop.
                if (!named && (errno != EEXIST || (::unlink(target) != 0 && errno != ENOENT))) break;
            }
        }
    }
    // Discarding may change errno, and the caller should see why the publication failed.
    int saved = errno;
    discard_cache_file(file);
    errno = saved;
    return named;
}

void discard_cache_file(CacheFile* file) {
    // The name goes before the descriptor is closed, so the writer's lock covers the file for as
    // long as it can be found. An empty record passes through unchanged.
    if (file->temporary[0] != '\0') ::unlink(file->temporary);
    file->temporary[0] = '\0';
    if (file->fd >= 0) ::close(file->fd);
    file->fd = -1;
}

// The cache path of one of the format's files: prefix, format name and suffix, with a
// "-" before a suffix that does not begin with "." or "-". Null when the cache
// directory is unusable or no format is named.
const char* format_path(const char* suffix) {
    if (format_name == nullptr) return nullptr;
    const char* prefix = current_prefix();
    if (suffix == nullptr) return qv::providers::cache_path_("format", {prefix, format_name});
    // With the plain TeX Live prefix and a format_name of "xelatex", ".lock" leads to
    // "texlive-b3-xelatex.lock".
    if (suffix[0] == '.' || suffix[0] == '-') return qv::providers::cache_path_("format", {prefix, format_name, suffix});
    return qv::providers::cache_path_("format", {prefix, format_name, "-", suffix});
}

// For paths that must outlast later format_path calls or a switch of preview_format. The caller
// frees the result, which is null when there is no path.
char* format_path_dup(const char* suffix) {
    const char* path = format_path(suffix);
    return path == nullptr ? nullptr : strdup(path);
}

// Returns a malloc buffer for the caller to free, with a NUL after the contents that length does
// not count. An empty file gives an empty buffer, and a failure gives null and leaves length
// unset.
char* read_whole(const char* path, size_t* length) {
    if (path == nullptr) return nullptr;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t capacity = 4096;
    size_t used = 0;
    char* buffer = static_cast<char*>(std::malloc(capacity + 1));
    while (buffer != nullptr) {
        if (used == capacity) {
            // The capacity doubles, 4096 to 8192 and so on, with one extra byte allocated for the
            // closing NUL. realloc leaves the old block valid when it fails, so that block is
            // freed by hand.
            char* bigger = static_cast<char*>(std::realloc(buffer, capacity * 2 + 1));
            if (bigger == nullptr) {
                std::free(buffer);
                buffer = nullptr;
                break;
            }
            buffer = bigger;
            capacity *= 2;
        }
        ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::free(buffer);
            buffer = nullptr;
            break;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    if (buffer == nullptr) return nullptr;
    buffer[used] = '\0';
    if (length != nullptr) *length = used;
    return buffer;
}

// No full-sync file control on Linux: fsync is the strongest request there is.
bool sync_fd(int fd) { return ::fsync(fd) == 0; }

bool write_file_atomic(const char* path, const char* bytes, size_t length) {
    if (path == nullptr) return false;
    // A copy of the caller's path, so that it stays the same through the opening, writing and
    // publication below.
    std::string target = path;
    CacheFile file;
    if (!open_cache_file(target.c_str(), &file)) return false;
    FILE* stream = stream_on(file);
    // Zero bytes skip fwrite, so bytes may then be null. The flush brings a write error to light
    // before the file gets its name.
    bool ok = stream != nullptr && (length == 0 || std::fwrite(bytes, 1, length, stream) == length) &&
              std::fflush(stream) == 0;
    // fclose stands on the left of && so that it runs even after a failed write; its own error
    // spoils the result too.
    if (stream != nullptr) ok = std::fclose(stream) == 0 && ok;
    if (!ok) {
        discard_cache_file(&file);
        return false;
    }
    if (!publish_cache_file(&file, target.c_str())) return false;
    sync_directory(directory_of(target));
    return true;
}

// The descriptor comes back whether the lock was gained or not, and goes to release_lock either
// way; -1 means that the lock file could not be named or opened.
int lock_format() {
    const char* path = format_path(".lock");
    if (path == nullptr) return -1;
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int waited = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // An error other than a busy lock or an interruption will not pass with waiting, so the
        // caller goes on unlocked.
        if (errno != EWOULDBLOCK && errno != EINTR) return fd;
        if (waited >= format_lock_wait_ms) {
            std::fprintf(stderr, "format lock: still held after %d ms, baking unlocked\n", format_lock_wait_ms);
            return fd;
        }
        ::usleep(100000);
        waited += 100;
    }
    return fd;
}

void forget_bake_failures() {
    // The suffixes are resolved against the stem that preview_format selects at the moment of the
    // call, so this has to run before a switch to the plain format.
    remove_suffix(".failed");
    remove_suffix(".retries");
    remove_suffix(".crashed");
}

char* plain_deps(size_t* length) {
    bool saved = preview_format;
    // Switched just long enough to form the path, then restored, so the caller's stem stays
    // selected.
    preview_format = false;
    Owned path(format_path_dup(".deps"));
    preview_format = saved;
    return read_whole(path.get(), length);
}

// The file holds the count on its first line and the plain tape after it. "2" followed by the
// current tape becomes 3; after a change of tape the count starts again at 1.
int count_bake_failure(const char* retries_path) {
    size_t deps_length = 0;
    Owned deps(plain_deps(&deps_length));
    if (deps == nullptr) deps_length = 0;
    size_t retries_length = 0;
    Owned retries(read_whole(retries_path, &retries_length));
    long old = 0;
    if (retries != nullptr) {
        const char* text = retries.get();
        const char* newline = static_cast<const char*>(std::memchr(text, '\n', retries_length));
        if (newline != nullptr) {
            size_t rest = retries_length - static_cast<size_t>(newline + 1 - text);
            // An empty rest comes from a failure counted while there was no plain tape, and it
            // still adds to the count now that one exists.
            bool same_tape = rest == 0 || (rest == deps_length && std::memcmp(newline + 1, deps.get(), rest) == 0);
            if (same_tape) old = std::strtol(text, nullptr, 10);
        }
    }
    // Text that strtol cannot read gives 0 and so starts again at 1; the upper bound keeps the sum
    // inside an int.
    int count = old >= 1 && old <= 999999 ? static_cast<int>(old) + 1 : 1;
    std::string content = std::to_string(count) + "\n";
    if (deps != nullptr) content.append(deps.get(), deps_length);
    // A count that could not be stored is reported as 0, which stays below the threshold, so
    // nothing is remembered on its account.
    return write_file_atomic(retries_path, content.data(), content.size()) ? count : 0;
}

bool validate_format() {
    // Set, this makes both checks in ensure_format fail, so a bake follows even where a good
    // format lies in the cache.
    if (regenerate_format) return false;
    Owned fmt_owner(format_path_dup(".fmt"));
    Owned deps_owner(format_path_dup(".deps"));
    const char* fmt = fmt_owner.get();
    const char* deps = deps_owner.get();
    bool valid = false;
    struct stat fmt_st, deps_st;
    // A format is executable state: one in a directory others can change is not used.
    if (fmt != nullptr && deps != nullptr && directory_is_private(fmt) && ::stat(fmt, &fmt_st) == 0 &&
        S_ISREG(fmt_st.st_mode) && ::stat(deps, &deps_st) == 0 && S_ISREG(deps_st.st_mode) && deps_st.st_size >= 1 &&
        deps_st.st_size <= max_tape_size) {
        unsigned char head[8];
        int fd = ::open(fmt, O_RDONLY | O_CLOEXEC);
        // memcmp is needed because the eight bytes contain NULs, at which a string comparison
        // would stop. A shorter file fails on the pread count.
        bool head_ok = fd >= 0 && ::pread(fd, head, 8, 0) == 8 &&
                       std::memcmp(head, "TTNC\x00\x00\x00\x21", 8) == 0;
        if (fd >= 0) ::close(fd);
        size_t n = 0;
        Owned tape(head_ok ? read_whole(deps, &n) : nullptr);
        if (tape != nullptr && tape_names_length(tape.get(), n, fmt_st.st_size)) {
            // The provider's check reads the tape from memory as a stream. n is at least 2 here,
            // since tape_names_length has accepted the text.
            FILE* stream = fmemopen(tape.get(), n, "r");
            if (stream != nullptr) {
                valid = use_texlive ? qv::providers::texlive_check_dependencies(stream)
                                    : qv::providers::tectonic_check_version(stream);
                std::fclose(stream);
            }
        }
    }
    return valid;
}

bool ensure_format() {
    if (validate_format()) return true;
    const char* fmt = format_path(".fmt");
    if (fmt != nullptr && !directory_is_private(fmt)) {
        std::fprintf(stderr, "Format cache %s is not private to this user, so no format is baked or used there.\n",
                     directory_of(fmt).c_str());
        bake_io_failed = true;
        return false;
    }
    int lock = -1;
    if (!format_lock_held) {
        lock = lock_format();
        // Checked again because another process may have baked the format while this one waited
        // for the lock.
        if (validate_format()) {
            release_lock(lock);
            return true;
        }
    }
    return bake_format(lock);
}

// Expects preview_format to be set on entry. True means that some format is ready: the preview if
// the flag is still set, the plain one if it has been cleared on the way.
bool select_preview_format() {
    if (validate_format()) {
        forget_bake_failures();
        struct stat st;
        const char* fmt = format_path(".fmt");
        // Renews the time at most once a day. prune_stale_preview_formats goes by the newest time
        // in a family, so this keeps a format in use from being removed.
        if (fmt != nullptr && ::stat(fmt, &st) == 0 && st.st_mtime < std::time(nullptr) - one_day) touch(fmt);
        return true;
    }
    int lock = lock_format();
    auto finish = [&](bool result) {
        release_lock(lock);
        return result;
    };
    if (validate_format()) {
        forget_bake_failures();
        return finish(true);
    }

    // These keep naming the preview's files after ensure_plain_format has switched the stem, which
    // is why they are formed now and held as duplicates.
    Owned crashed_owner(format_path_dup(".crashed"));
    Owned failed_owner(format_path_dup(".failed"));
    Owned retries_owner(format_path_dup(".retries"));
    const char* crashed = crashed_owner.get();
    const char* failed = failed_owner.get();
    const char* retries = retries_owner.get();
    struct stat st;
    time_t now = std::time(nullptr);
    // A crash is remembered for a day. A time more than an hour ahead, as after a clock change,
    // drops the memory too, since it would otherwise hold far longer.
    if (crashed != nullptr && ::stat(crashed, &st) == 0 && old_or_future(st.st_mtime, now, one_day)) ::unlink(crashed);

    struct Memory {
        const char* path;
        const char* message;
        const char* reason;
    };
    for (const Memory& memory :
         {Memory{failed, "Preview format failed to bake for this TeX Live tree, using the plain format.\n", "tex_failed"},
          Memory{crashed, nullptr, "crashed"}}) {
        if (memory.path == nullptr || !file_exists(memory.path)) continue;
        std::string remembered = memory.path;
        // The plain format is brought up to date first, so the memory is compared with a current
        // tape. A match ends here with the plain format and without a bake.
        if (ensure_plain_format() && memory_matches_plain(remembered.c_str())) {
            if (memory.message != nullptr)
                std::fputs(memory.message, stderr);
            else
                std::fprintf(stderr,
                             "Preview format bake crashed or could not write %d times in a row, using the plain format "
                             "(tried again after a day).\n",
                             bake_failures_remembered);
            plain_reason = memory.reason;
            return finish(true);
        }
        // The memory no longer applies, so the preview stem is selected again and the file is
        // dropped before the bake is tried.
        preview_format = true;
        ::unlink(remembered.c_str());
    }

    const char* fmt = format_path(".fmt");
    std::string directory = fmt == nullptr ? std::string() : directory_of(fmt);
    // No bake is attempted when the path is missing, too long or in a directory that cannot be
    // written. This is not recorded as a failure.
    if (fmt == nullptr || std::strlen(fmt) >= max_path_length || !format_dir_writable(directory.c_str(), ::getpid())) {
        std::fputs("Preview format not in the read-only format cache, using the plain format.\n", stderr);
        return finish(ensure_plain_format());
    }

    int code = 0;
    bool signalled = false;
    const char* failed_call = "";
    int failed_errno = 0;
    ChildOutcome outcome = run_bake_child(&code, &signalled, &failed_call, &failed_errno);
    // In a bake-only run most failures are reported with a false result instead of being covered
    // by the plain format.
    bool report = bake_format_only;
    int count = 0;
    enum class Remember { nothing, tex_failure, crash_count } remember = Remember::nothing;
    switch (outcome) {
    case ChildOutcome::could_not_run:
        if (report) {
            std::fprintf(stderr, "Preview format bake could not run: %s: %s\n", failed_call, std::strerror(failed_errno));
            return finish(false);
        }
        break;
    case ChildOutcome::baked: {
        bool saved = regenerate_format;
        // Cleared for this one check: with the flag set validate_format would refuse even the
        // format the child has just baked.
        regenerate_format = false;
        bool valid = validate_format();
        regenerate_format = saved;
        if (valid) {
            forget_bake_failures();
            return finish(true);
        }
        if (report) {
            std::fputs("Preview format baked, but it did not validate.\n", stderr);
            return finish(false);
        }
        break;
    }
    case ChildOutcome::interrupted:
        if (report) {
            std::fputs("Preview format bake interrupted.\n", stderr);
            std::fflush(stderr);
            // std::exit does not pass through finish, so the lock is released by hand.
            release_lock(lock);
            std::exit(3);
        }
        break;
    case ChildOutcome::tex_failed:
        remember = Remember::tex_failure;
        break;
    case ChildOutcome::crashed:
        if (report) {
            count = count_bake_failure(retries);
            // The first two crashes end a bake-only run with false; from the third on it falls
            // through to the plain format and the memory is written.
            if (count < bake_failures_remembered) {
                if (signalled)
                    std::fprintf(stderr, "Preview format bake died of signal %d", code);
                else if (code == 4)
                    std::fprintf(stderr, "Preview format bake could not read or write its files (exit %d)", code);
                else
                    std::fprintf(stderr, "Preview format bake failed (exit %d)", code);
                std::fprintf(stderr, " (failure %d of %d in a row before it is remembered).\n", count,
                             bake_failures_remembered);
                return finish(false);
            }
        }
        remember = Remember::crash_count;
        break;
    }

    std::fputs("Preview format unavailable, using the plain format.\n", stderr);
    bool ready = ensure_plain_format();
    // Counted after the plain format is ready, because the count is stored beside the plain tape,
    // which a first run does not have earlier. A bake-only run has counted above.
    if (ready && remember == Remember::crash_count && !report) count = count_bake_failure(retries);
    bool remembered = remember == Remember::tex_failure || (remember == Remember::crash_count && count >= bake_failures_remembered);
    if (ready && remembered) {
        size_t n = 0;
        Owned deps(plain_deps(&n));
        // The copied tape is what memory_matches_plain compares later. ".retries" stays, so when
        // ".crashed" lapses after a day, the next crash with the same tape makes the count 4 and
        // is remembered at once.
        if (deps != nullptr) write_file_atomic(remember == Remember::tex_failure ? failed : crashed, deps.get(), n);
        plain_reason = remember == Remember::tex_failure ? "tex_failed" : "crashed";
    }
    return finish(ready);
}

// Works in two passes over one listing: the first collects the families of other preview prefixes
// for this format name, the second removes those whose files have all gone unused for thirty days.
void prune_stale_preview_formats() {
    const char* base = qv::providers::cache_path_("format", {});
    // A formed prefix also means that format_name was set, since format_path tests it before
    // asking for a prefix.
    if (base == nullptr || !preview_prefix_ready) return;
    std::string directory = base;
    std::string own = std::string(preview_prefix) + format_name;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);

    std::string ini = format_name;
    std::vector<std::string> families;
    for (const std::string& name : names) {
        // texlive-b<digits>-p<8 hex>-<ini> then "-" or ".".
        if (name.compare(0, 9, "texlive-b") != 0) continue;
        // In "texlive-b3-p0123abcd-xelatex.fmt" the digits end at 10, the hex digits fill 12 to 19
        // and the name starts at 21, so with "xelatex" the family is the first 28 characters.
        size_t i = 9;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        if (i == 9 || name.compare(i, 2, "-p") != 0) continue;
        i += 2;
        bool hex = i + 8 <= name.size();
        // Upper-case letters are refused, since current_prefix writes the hash in lower case.
        for (size_t k = i; hex && k < i + 8; ++k) hex = (name[k] >= '0' && name[k] <= '9') || (name[k] >= 'a' && name[k] <= 'f');
        if (!hex || name.size() <= i + 8 || name[i + 8] != '-') continue;
        i += 9;
        if (name.compare(i, ini.size(), ini) != 0 || name.size() <= i + ini.size()) continue;
        char after = name[i + ini.size()];
        if (after != '-' && after != '.') continue;
        std::string family = name.substr(0, i + ini.size());
        if (family == own || family.size() > 255) continue;
        bool known = false;
        for (const std::string& f : families) known = known || f == family;
        if (!known) families.push_back(family);
    }

    time_t now = std::time(nullptr);
    for (const std::string& family : families) {
        std::string lock_name = family + ".lock";
        int lock = try_lock(directory + "/" + lock_name);
        // A lock that is held means that the family is in use, so it is left for a later run.
        if (lock < 0) continue;
        std::vector<std::string> members;
        time_t newest = 0;
        for (const std::string& name : names) {
            if (name.size() <= family.size() || name.compare(0, family.size(), family) != 0) continue;
            char after = name[family.size()];
            // The lock file is neither counted nor removed. If it were unlinked, another process
            // could create and lock a new file of that name while this lock was still held on the
            // old one.
            if ((after != '-' && after != '.') || name == lock_name) continue;
            struct stat st;
            if (::lstat((directory + "/" + name).c_str(), &st) != 0) continue;
            newest = std::max(newest, st.st_mtime);
            members.push_back(name);
        }
        // The newest file decides for the whole family: one file touched within thirty days keeps
        // the rest.
        if (!members.empty() && newest <= now - thirty_days) {
            for (const std::string& name : members) {
                std::string path = directory + "/" + name;
                if (::unlink(path.c_str()) == 0) std::printf("quarvelle-bake: pruned %s\n", path.c_str());
            }
        }
        release_lock(lock);
    }
}

void prune_unfinished_formats() {
    const char* base = qv::providers::cache_path_("format", {});
    if (base == nullptr) return;
    std::string directory = base;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    time_t now = std::time(nullptr);
    for (const std::string& name : names) {
        size_t stem_length = temporary_stem_length(name);
        if (stem_length == std::string::npos) continue;
        std::string path = directory + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Being under an hour old protects a temporary even when its stem's lock is free, as it
        // can be for a bake that went on unlocked after its wait.
        if (!old_or_future(st.st_mtime, now, one_hour)) continue;
        // Taken without waiting and held through the unlink, so temporaries of a stem that is
        // being baked under its lock stay where they are.
        int lock = try_lock(directory + "/" + name.substr(0, stem_length) + ".lock");
        if (lock < 0) continue;
        if (::unlink(path.c_str()) == 0) std::printf("quarvelle-bake: pruned %s\n", path.c_str());
        release_lock(lock);
    }
}

}  // namespace qx
