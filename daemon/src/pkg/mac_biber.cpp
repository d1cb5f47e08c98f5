/*
 * Cuts the biber programs of a TeX Live tree down to one processor's slice. Two entry points, a
 * background thread and a function that hands its caller a warning text, go through repair_tree,
 * which probes the files cheaply, makes sure the install lock is held and calls make_native. That
 * runs make_one for both names: parse the fat header, pick a slice, write it beside the fat file,
 * try it with --version, then rename it into place. The fat file stays untouched until that
 * rename, and the entry points log a returned Error.
 */
#include "mac_biber.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include <spdlog/spdlog.h>

#include "fd.h"
#include "pathx.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::mac_biber {

namespace fs = std::filesystem;

namespace {

// Looked for in the chosen slice before anything is written; a slice without it is refused.
constexpr std::string_view kPar = "\nPAR.pm\n";

// Reads n bytes, at most 8, as a big-endian number: 01 00 00 07 gives 0x01000007, which is
// kCpuX86_64.
std::uint64_t be(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Reads exactly n bytes at `at` unless the file ends; the count read, or -1 with errno.
ssize_t read_at(int fd, unsigned char* buf, std::size_t n, off_t at) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file gives a short count, not an error, so callers compare the count with what
        // they asked for.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

struct Entry {
    std::uint32_t cpu, sub;
    std::uint64_t offset, size;
};

Error fail(std::string m) { return Error::msg(std::move(m)); }

// Success with `replaced` still false means there was nothing to do: no regular file of that name,
// or one not taken for fat.
Status make_one(const fs::path& bin_dir, const std::string& name, std::uint32_t cpu, const fs::path& work,
                Clock::duration deadline, const auth::KillSwitch& kill, bool& replaced) {
    const fs::path path = bin_dir / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    const std::string ps = path.string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("cannot open " + ps + ": " + errno_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + ps + ": " + errno_text(errno));
    const auto length = static_cast<std::uint64_t>(st.st_size);
    unsigned char head[8];
    const ssize_t n = read_at(fd.get(), head, 8, 0);
    if (n < 0) return fail("cannot read " + ps + ": " + errno_text(errno));
    if (n < 4) return {};
    const std::uint64_t magic = be(head, 4);
    if (magic != 0xCAFEBABE && magic != 0xCAFEBABF) return {};
    if (n < 8) return fail(ps + ": fat header cut short: " + std::to_string(n) + " of 8 bytes");
    const std::uint64_t count = be(head + 4, 4);
    // A Java class file also starts with 0xCAFEBABE and holds its version, 45 or more, in these
    // four bytes, so a high count means "not fat" and no error. The limit also keeps the table
    // small.
    if (count > 16) return {};
    if (count == 0) return fail(ps + ": fat header lists no architecture");
    const bool wide = magic == 0xCAFEBABF;
    const std::size_t esize = wide ? 32 : 20;
    // Two architectures give 8 + 2 * 20 = 48 bytes, or 8 + 2 * 32 = 72 in the wide form; no slice
    // may start before this point.
    const std::uint64_t header = 8 + count * esize;
    std::vector<unsigned char> table(count * esize);
    const ssize_t t = read_at(fd.get(), table.data(), table.size(), 8);
    if (t < 0) return fail("cannot read " + ps + ": " + errno_text(errno));
    if (static_cast<std::size_t>(t) < table.size())
        return fail(ps + ": fat header cut short: its table of " + std::to_string(count) + " architectures needs " +
                    std::to_string(header) + " bytes, " + std::to_string(8 + t) + " read");
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* e = table.data() + i * esize;
        Entry x{static_cast<std::uint32_t>(be(e, 4)), static_cast<std::uint32_t>(be(e + 4, 4)),
                wide ? be(e + 8, 8) : be(e + 8, 4), wide ? be(e + 16, 8) : be(e + 12, 4)};
        // Testing the offset against the length first keeps length - offset from wrapping, and
        // offset + size, which could overflow, is not computed. In a 1000-byte file, offset 900
        // with size 200 fails because 200 > 100. One bad row refuses the file, even if it is for
        // another processor.
        if (x.offset < header || x.size == 0 || x.offset > length || x.size > length - x.offset)
            return fail(ps + ": slice " + std::to_string(i) + " (cpu " + hex(x.cpu) + ") at " + std::to_string(x.offset) +
                        "+" + std::to_string(x.size) + " is not within the " + std::to_string(length) +
                        "-byte file after its " + std::to_string(header) + "-byte header");
        entries.push_back(x);
    }
    // The subtype of the ordinary slice. Its top byte holds flags and is masked off below, so
    // 0x80000003 still counts as 3.
    const std::uint32_t plain = cpu == kCpuX86_64 ? 3 : 0;
    const Entry* pick = nullptr;
    for (const auto& e : entries)
        if (!pick && e.cpu == cpu && (e.sub & 0x00FFFFFF) == plain) pick = &e;
    // Without an ordinary subtype, the first slice of the same CPU type is taken; the trial run
    // decides whether it works.
    for (const auto& e : entries)
        if (!pick && e.cpu == cpu) pick = &e;
    if (!pick) {
        std::string has;
        for (const auto& e : entries) has += (has.empty() ? "" : ", ") + hex(e.cpu);
        return fail(ps + " has no slice for this Mac's processor (cpu type " + hex(cpu) + "; it has " + has + ")");
    }
    std::string slice(pick->size, '\0');
    const ssize_t s = read_at(fd.get(), reinterpret_cast<unsigned char*>(slice.data()), slice.size(),
                              static_cast<off_t>(pick->offset));
    if (s < 0 || static_cast<std::uint64_t>(s) != pick->size)
        return fail("cannot read the slice of " + ps + ": " + (s < 0 ? errno_text(errno) : std::string("short read")));
    if (slice.find(kPar) == std::string::npos)
        return fail("the slice of " + name +
                    " for this Mac's processor does not carry its PAR archive, so it would not run on its own");
    // In the same folder as the target, so that the final rename stays within one file system and
    // is atomic.
    const fs::path tmp = bin_dir / ("." + name + ".vorn-thin.tmp");
    auto drop = [&] { ::unlink(tmp.c_str()); };
    // A copy left by an interrupted call would make the O_EXCL open below fail; a missing one is
    // the normal case.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return fail("cannot write the thin copy of " + ps + ": " + errno_text(errno));
    {
        UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Takes the error number as an argument because the unlink in drop() may overwrite errno.
        auto werr = [&](int e) {
            drop();
            return fail("cannot write the thin copy of " + ps + ": " + errno_text(e));
        };
        if (out.get() < 0) return werr(errno);
        if (const int err = pathx::write_all(out.get(), slice); err != 0) return werr(err);
        // Carries over the fat file's mode, including the execute bits the trial run needs; unlike
        // the mode given to open, it is not reduced by the umask.
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return werr(errno);
        // The data must reach the disk before the rename, or a crash could leave the real name on
        // an incomplete file.
        if (::fsync(out.get()) != 0) return werr(errno);
        // Closed before the trial run, since Linux refuses to execute a file that is open for
        // writing. release() keeps UniqueFd from closing it a second time.
        if (::close(out.release()) != 0) return werr(errno);
    }
    if (auto st2 = sys::create_dir_all(work); !st2) {
        drop();
        return fail("cannot create " + work.string() + ": " + st2.error().report());
    }
    const fs::path log = work / (name + "-version.tool.txt");
    auto run = auth::run_tool_inner(tmp, {"--version"}, bin_dir, {}, deadline, kill, log);
    std::string out = pkg::read_log(log);
    // Removed once read, so that make_native can delete the work folder, which it does only when
    // empty.
    fs::remove(log, ec);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    // Exit status 0 is tested before the timeout and kill flags, so a run that ended well is
    // accepted even if one of them is set.
    std::optional<std::string> why;
    if (!run) why = "could not be run (" + run.error().report() + ")";
    else if (run->exit_code == 0) why.reset();
    else if (run->timed_out)
        why = "did not answer within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s";
    else if (run->killed) why = "was stopped";
    else if (run->exit_code) why = "exited with status " + std::to_string(*run->exit_code);
    else why = "ended without an exit status";
    if (why) {
        drop();
        return fail("the native " + name + " does not start (`" + name + " --version` " + *why + ")" +
                    (out.empty() ? "" : ": " + out));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        drop();
        return fail("cannot put the thin copy of " + ps + " in place: " + errno_text(e));
    }
    spdlog::info("{}: the fat file in {} was replaced by its native slice", name, bin_dir.string());
    replaced = true;
    return {};
}

}  // namespace

// Linux says aarch64 and macOS arm64; other names, and a failing uname, count as x86-64.
std::uint32_t this_cpu_type() {
    struct utsname u{};
    if (::uname(&u) == 0) {
        const std::string m = u.machine;
        if (m == "aarch64" || m == "arm64") return kCpuArm64;
    }
    return kCpuX86_64;
}

bool looks_fat(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    unsigned char h[8];
    if (read_at(fd.get(), h, 8, 0) != 8) return false;
    const auto magic = be(h, 4), count = be(h + 4, 4);
    return (magic == 0xCAFEBABE || magic == 0xCAFEBABF) && count >= 1 && count <= 16;
}

// Stops at the first failure. If biber was replaced and biber-ms then fails, the error is returned
// but biber stays thin; the next call skips it, as it no longer has a fat header.
Result<std::vector<std::string>> make_native(const fs::path& bin_dir, std::uint32_t cpu_type, const fs::path& work_dir,
                                             Clock::duration deadline, const auth::KillSwitch& kill) {
    std::vector<std::string> done;
    for (const char* name : {"biber", "biber-ms"}) {
        bool replaced = false;
        Status st = make_one(bin_dir, name, cpu_type, work_dir, deadline, kill, replaced);
        std::error_code ec;
        fs::remove(work_dir, ec);  // only when empty
        if (!st) return std::move(st).error();
        if (replaced) done.emplace_back(name);
    }
    return done;
}

// A non-null `held` says the caller already has the tree's lock, so none is taken here. `deadline`
// is passed on whole to the lock wait and to each trial run, so it does not limit the call as a
// whole.
Result<std::vector<std::string>> repair_tree(const fs::path& root, const pkg::InstallLock* held,
                                             Clock::duration deadline, const auth::KillSwitch& kill) {
    auto bin = pkg::find_bin_dir(root);
    if (auto* f = std::get_if<pkg::Fail>(&bin)) return Error::msg(f->message);
    const fs::path bin_dir = std::get<fs::path>(bin);
    // Probing before locking spares trees with nothing to do the wait. make_one reads the header
    // again under the lock, so a tree repaired by another process meanwhile is left alone.
    if (!looks_fat(bin_dir / "biber") && !looks_fat(bin_dir / "biber-ms")) return std::vector<std::string>{};
    // Declared outside the `if` so that the lock lasts until make_native has returned.
    std::optional<pkg::InstallLock> own;
    if (!held) {
        auto l = pkg::acquire_lock_unless_killed(root, deadline, &kill);
        if (!l) return std::move(l).error();
        own = std::move(l).value();
    }
    return make_native(bin_dir, this_cpu_type(), root / ".vorn-native-biber.tmp", deadline, kill);
}

void start_thread(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_regular_file(root / pkg::kMarker, ec)) return;
    // The root is captured by value because the detached thread outlives this call.
    auto started = spawn::try_thread("vornd-native-biber", [root] {
        try {
            auto r = repair_tree(root, nullptr, std::chrono::seconds(120), auth::KillSwitch());
            if (!r) spdlog::warn("managed tree: biber not made native: {}", r.error().report());
            else if (!r->empty()) spdlog::info("managed tree: {} made native", pkg::joined_args(*r, ", "));
        } catch (const std::exception& e) {
            spdlog::error("vornd-native-biber: {}", e.what());
        }
    });
    if (!started) spdlog::warn("managed tree: biber not made native: {}", started.error().report());
    else started->detach();
}

}  // namespace vornd::mac_biber

namespace vornd::pkg_bootstrap {

// Turns a failed repair into a text for the user instead of an error; nothing is returned both
// when a file was replaced and when none needed it.
std::optional<std::string> native_biber_warning(const std::filesystem::path& root, const pkg::InstallLock* held,
                                                Clock::duration deadline, const auth::KillSwitch& kill) {
    auto r = mac_biber::repair_tree(root, held, deadline, kill);
    if (r) return std::nullopt;
    spdlog::warn("managed tree: biber not made native: {}", r.error().report());
    return "biber cannot be made to run on this Mac, so documents that use biber get no bibliography: " +
           r.error().report();
}

}  // namespace vornd::pkg_bootstrap
