/*
 * Has the TeX engine build its format file ahead of use and turns the outcome into one JSON event.
 * The run checks the cache location and the programs first, then starts the engine in a private
 * working folder, reads the marked lines of its standard output for the result, and draws on its
 * standard error for failure messages. Each failure ends the run with a reason code and a message
 * in the same JSON shape, so callers get a report either way. The working folder's name carries
 * the process id, by which a later run can tell whether its owner still lives.
 */
#include "prebake.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "args.h"
#include "fd.h"
#include "pathx.h"
#include "programs.h"
#include "protocol.h"
#include "spawn.h"
#include "sys.h"
#include "text.h"

namespace vornd::prebake {

using protocol::Event;
using protocol::event_name;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view PREFIX = "quarvelle-bake: ";
constexpr std::string_view DIR_PREFIX = "vornd-prebake-";

// The code point ending at `end` in valid UTF-8 and where it starts.
std::pair<char32_t, std::size_t> last_code_point(std::string_view s, std::size_t end) {
    // Needs end to be above 0, as end - 1 would wrap; both loops in tail test for that first.
    // Bytes of the form 10xxxxxx are continuation bytes, so the step back stops at the lead byte.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    char32_t cp = b(start);
    std::size_t len = end - start;
    // The lead byte gives its low bits and each continuation byte six more: C3 A9 becomes (3 << 6)
    // | 0x29, which is 0xE9.
    if (len == 2) cp = ((cp & 0x1F) << 6) | (b(start + 1) & 0x3F);
    else if (len == 3) cp = ((cp & 0x0F) << 12) | ((b(start + 1) & 0x3F) << 6) | (b(start + 2) & 0x3F);
    else if (len == 4)
        cp = ((cp & 0x07) << 18) | ((b(start + 1) & 0x3F) << 12) | ((b(start + 2) & 0x3F) << 6) | (b(start + 3) & 0x3F);
    return {cp, start};
}

// The code points with Unicode's White_Space property, so no-break and ideographic spaces are
// trimmed as well.
bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A process id after the folder prefix: a signed 32-bit decimal up to the next "-".
std::optional<long> owner_pid(std::string_view rest) {
    // "1234-0abc-0" is cut to "1234"; without any "-" the whole rest is taken.
    rest = rest.substr(0, rest.find('-'));
    std::string digits(rest);
    if (digits.empty()) return std::nullopt;
    std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (i == digits.size()) return std::nullopt;
    for (std::size_t j = i; j < digits.size(); ++j)
        if (digits[j] < '0' || digits[j] > '9') return std::nullopt;
    // strtol reports overflow through errno alone and doesn't clear it on success, so an old value
    // has to be reset first.
    errno = 0;
    long v = std::strtol(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return v;
}

json kpsewhich_value() {
    auto k = sys::find_program("kpsewhich");
    if (!k) return nullptr;
    std::error_code ec;
    // If the links can't be resolved, the path as found is reported; null is kept for no kpsewhich
    // at all.
    fs::path canon = fs::canonical(*k, ec);
    return text::lossy_utf8((ec ? *k : canon).native());
}

}  // namespace

// Picks the report lines out of the engine's output and ignores everything else. A later valid
// format line replaces an earlier one, while pruned lines add up in order.
BakeReport read_report(std::string_view out) {
    BakeReport r;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t nl = out.find('\n', start);
        std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? out.size() : nl + 1;
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // 23 is the 16 bytes of the prefix plus 7 for the shortest keyword with its space, "format
        // " or "pruned ".
        if (line.size() < 23 || !line.starts_with(PREFIX)) continue;
        std::string_view rest = line.substr(PREFIX.size());
        if (rest.starts_with("format ")) {
            rest.remove_prefix(7);
            std::size_t sp = rest.find(' ');
            std::string kind(rest.substr(0, sp));
            // The path is everything after the first space, so a path with spaces stays whole; if
            // there is no space it is empty.
            std::string path = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1));
            if (kind == "preview" || kind == "plain") r.format = {kind, path};
        } else if (rest.starts_with("pruned ")) {
            r.pruned.emplace_back(rest.substr(7));
        } else if (rest.starts_with("plain-reason ")) {
            // Words outside this list are dropped, so the final report can't carry a reason its
            // readers don't know.
            rest.remove_prefix(13);
            if (rest == "crashed" || rest == "keep_metadata" || rest == "tex_failed") r.plain_reason = std::string(rest);
        }
    }
    return r;
}

// Drops white space at the end, then keeps at most the last 2000 characters. It counts code
// points, not bytes, so no character is split; the input must be valid UTF-8, which run ensures
// with lossy_utf8.
std::string tail(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        auto [cp, at] = last_code_point(s, end);
        if (!white_space(cp)) break;
        end = at;
    }
    std::size_t start = end, count = 0;
    while (start > 0 && count < 2000) {
        start = last_code_point(s, start).second;
        ++count;
    }
    return std::string(s.substr(start, end - start));
}

// Returns at most 50 entries with the full count, so a list of 120 gives 50 names and 120, and the
// reader can tell that some were left out.
std::pair<std::vector<std::string>, std::size_t> capped(const std::vector<std::string>& list) {
    std::vector<std::string> first(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(list.size(), 50)));
    return {std::move(first), list.size()};
}

// Takes the raw wait status, not an exit code, and sorts it into "killed" for a bake stopped from
// outside and "bake_failed" for one that went wrong by itself.
std::pair<std::string, std::string> failure(int status, std::string_view err) {
    const std::string t = tail(err);
    const int s = status & 0x7f;
    // The low seven bits hold the signal that ended the process: 0 means it exited, 0x7f that it
    // was merely stopped.
    if (s != 0 && s != 0x7f) {
        if (s == SIGHUP || s == SIGINT || s == SIGKILL || s == SIGPIPE || s == SIGTERM)
            return {"killed", "engine killed by signal " + std::to_string(s) + "; " + t};
        return {"bake_failed", "engine died of signal " + std::to_string(s) + "; " + t};
    }
    // An exit code sits in the second byte, so 0x300 is exit code 3 with no signal, which counts
    // as a kill here.
    if ((status & 0xff7f) == 0x300) return {"killed", "the bake was killed; " + t};
    return {"bake_failed", t};
}

std::optional<std::pair<std::string, std::string>> relative_cache_var() {
    // An absolute XDG_CACHE_HOME settles the matter whatever HOME is. A relative or empty one is
    // passed over and HOME decides: "cache" with HOME "/home/u" is no fault, with HOME "u" it
    // returns HOME and its value. An unset HOME isn't reported either.
    if (auto x = cli::env_raw("XDG_CACHE_HOME"); x && !x->empty() && x->front() == '/') return std::nullopt;
    auto home = cli::env_raw("HOME");
    if (!home || home->empty() || home->front() == '/') return std::nullopt;
    return std::make_pair(std::string("HOME"), *home);
}

fs::path temp_dir() {
    if (auto t = cli::env_raw("TMPDIR"); t && !t->empty()) return fs::path(*t);
    return "/tmp";
}

void sweep_stale(const fs::path& tmp) {
    UniqueFd dfd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and dfd stays
    // open for the unlinkat calls.
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (!d) return;
    // Names are gathered first and acted on after the directory is closed, since removing entries
    // while readdir is under way makes its results uncertain.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 14 || !name.starts_with(DIR_PREFIX) || text::lossy_utf8(name) != name) continue;
        auto pid = owner_pid(std::string_view(name).substr(DIR_PREFIX.size()));
        // kill gives 0 and negative numbers another meaning, process groups or every process, so
        // they can't stand for an owner.
        if (!pid || *pid <= 0) continue;
        // Only "no such process" means the owner is gone: EPERM is a live process of
        // another user, whose folder must stay.
        if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) stale.push_back(std::move(name));
    }
    ::closedir(d);
    for (const auto& n : stale) ::unlinkat(dfd.get(), n.c_str(), AT_REMOVEDIR);
}

// The steps run from cheap to costly, and nothing is created on disk until the cache variable, the
// driver and the engine have been checked.
PrebakeReport run(const fs::path& driver, bool prune) {
    const auto t0 = std::chrono::steady_clock::now();
    const json kpse = kpsewhich_value();
    json engine_json = nullptr;
    auto ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    // Captures engine_json by reference: a failure before the engine is found reports null, a
    // later one names the engine.
    auto fail = [&](const std::string& reason, const std::string& message) {
        return PrebakeReport{json{{"engine", engine_json},
                                  {"ev", event_name(Event::Prebake)},
                                  {"kpsewhich", kpse},
                                  {"message", message},
                                  {"ms", ms()},
                                  {"ok", false},
                                  {"reason", reason}},
                             false};
    };

    if (auto rel = relative_cache_var())
        return fail("relative_cache_dir", rel->first + "=" + text::lossy_utf8(rel->second) +
                                              " is a relative path; the format cache needs an absolute one");
    if (auto pre = project::preflight_quarvelle(driver); !pre) return fail("quarvelle_not_found", pre.error().chain_text());
    auto engine = project::quarvelle_engine(driver);
    if (!engine)
        return fail("engine_not_found", "quarvelle-xetex not found next to " + text::lossy_utf8(driver.native()) + " nor on PATH");
    engine_json = text::lossy_utf8(engine->native());

    const fs::path tmp = temp_dir();
    sweep_stale(tmp);

    UniqueFd tmpfd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tmpfd)
        return fail("spawn_failed", "creating a working directory in " + text::lossy_utf8(tmp.native()) + ": " +
                                        Error::os(errno).chain_text());
    std::string work;
    {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        // Stays below 1000000000, which is 3b9ac9ff in hex, so it always fits the eight digits and
        // the buffer.
        const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08llx", nanos);
        int err = EEXIST;
        // Only a name already taken leads to another try, with the next attempt number, up to 64
        // times; any other error ends the loop and is reported below. Mode 0700 keeps other users
        // out of the folder.
        for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
            std::string name = std::string(DIR_PREFIX) + std::to_string(::getpid()) + "-" + hex + "-" + std::to_string(attempt);
            err = ::mkdirat(tmpfd.get(), name.c_str(), 0700) == 0 ? 0 : errno;
            if (err == 0) work = std::move(name);
        }
        if (work.empty())
            return fail("spawn_failed", "creating a working directory in " + text::lossy_utf8(tmp.native()) + ": " +
                                            Error::os(err).chain_text());
    }
    // Removes the working folder with its contents on every return from here on. It is declared
    // after tmpfd and so destroyed before it, while the directory descriptor is still open.
    struct Cleanup {
        int dirfd;
        std::string name;
        ~Cleanup() { (void)pathx::remove_tree_at(dirfd, name); }
    } cleanup{tmpfd.get(), work};

    spawn::Command cmd(*engine);
    cmd.arg("-texlive").arg("-bake-format");
    if (prune) cmd.arg("-prune-formats");
    // On macOS the Objective-C runtime can abort a forked child that uses it; this variable turns
    // that check off.
    cmd.env("OBJC_DISABLE_INITIALIZE_FORK_SAFETY", "YES")
        .current_dir(tmp / work)
        .std_in(spawn::Stdio::null())
        .std_out(spawn::Stdio::piped())
        .std_err(spawn::Stdio::piped());
    auto child = spawn::start_once(cmd);
    if (!child) return fail("spawn_failed", child.error().chain_text());
    // Both pipes are read at once; the bake runs as long as the engine needs.
    auto out = spawn::wait_with_output(*child);
    if (!out) return fail("spawn_failed", out.error().chain_text());
    const std::string err_text = text::lossy_utf8(out->err);
    const BakeReport rep = read_report(text::lossy_utf8(out->out));

    // The raw status is nonzero for a failing exit code as well as for a signal, and failure tells
    // them apart.
    if (out->status.raw() != 0) {
        auto [reason, message] = failure(out->status.raw(), err_text);
        return fail(reason, message);
    }
    // A clean exit isn't enough: without a format line there is no path to report.
    if (!rep.format) return fail("no_report", "the engine reported no format; " + tail(err_text));
    auto [pruned, count] = capped(rep.pruned);
    json ok{{"engine", engine_json},
            {"ev", event_name(Event::Prebake)},
            {"format", rep.format->first},
            {"kpsewhich", kpse},
            {"ms", ms()},
            {"ok", true},
            {"path", rep.format->second},
            {"pruned", pruned},
            {"pruned_count", count}};
    // The reason explains why a plain format was made, so one that came along with a "preview"
    // format is left out.
    if (rep.format->first == "plain" && rep.plain_reason) ok["plain_reason"] = *rep.plain_reason;
    return PrebakeReport{std::move(ok), true};
}

}  // namespace vornd::prebake
