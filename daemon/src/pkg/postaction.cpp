// Repair of tlmgr's format rebuild when its temporary folder broke the fmtutil-sys
// command lines: the run's fmtutil-sys calls are rerun argument by argument and the
// formats the daemon compiles with are checked.
#include <sys/stat.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "pkg.h"
#include "sys.h"
#include "text.h"

namespace vornd::pkg {

namespace {

// Recovers from a tlmgr run whose only failures were fmtutil-sys calls made under a temporary
// folder that tlmgr_temp_decision could not replace. postaction_repair reads two texts, the run's
// tool log and the part of tlmgr-commands.log past the given offset; failed_postactions takes the
// failed commands from both, and fmtutil_calls takes the calls to replay from the second. Each
// call's arguments must pass allowed_fmtutil_arg before anything is started. The calls then run in
// log order under the caller's install lock, and the format files on disk, not the exit codes
// alone, decide success.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFormats = {
    std::pair{"xetex", "xelatex.fmt"}, {"pdftex", "pdflatex.fmt"}, {"luahbtex", "lualatex.fmt"}};

std::string trimmed(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Passes f each line without its "\n" or "\r\n". Blank lines in the middle are passed on, but a
// final newline adds no empty last line. The views point into t, so f must copy what it keeps.
template <class F>
void lines_of(std::string_view t, F&& f) {
    std::size_t start = 0;
    while (start < t.size()) {
        auto nl = t.find('\n', start);
        std::string_view line = t.substr(start, (nl == std::string_view::npos ? t.size() : nl) - start);
        start = nl == std::string_view::npos ? t.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
    }
}


}  // namespace

// One blank or shell-special character anywhere in the path gives Unreplaced, which
// postaction_repair requires before it acts: "/tmp/a b" is Unreplaced, "/tmp/ab" is Unchanged.
pathx::TempDecision tlmgr_temp_decision(const fs::path& tmp) {
    for (unsigned char c : tmp.native())
        if (c == ' ' || c == '\t' || std::string_view("&()[]{}^=;!'+,`~\"$|<>*?").find(static_cast<char>(c)) !=
                                         std::string_view::npos)
            return pathx::TempDecision{pathx::TempDecision::Unreplaced{tmp}};
    return pathx::TempDecision{pathx::TempDecision::Unchanged{}};
}

// The offset is the log's size in bytes before the run, so only lines appended since then are
// returned. An unreadable log, or one no longer than the offset, gives an empty text. The cut is
// made on the raw bytes, before the UTF-8 conversion can change lengths.
std::string commands_log_tail(const fs::path& root, std::uint64_t offset) {
    auto bytes = sys::read_file(root / "texmf-sysvar" / "web2c" / "tlmgr-commands.log");
    if (!bytes || offset >= bytes->size()) return {};
    return text::lossy_utf8(std::string_view(*bytes).substr(offset));
}

// A command that failed may be listed twice, once from each text; the caller only tests for
// emptiness and for the prefix of each entry, so duplicates do no harm.
std::vector<std::string> failed_postactions(std::string_view output, std::string_view log_part) {
    std::vector<std::string> out;
    lines_of(output, [&](std::string_view line) {
        auto p = line.find(" failed (status ");
        if (p == std::string_view::npos) return;
        std::string_view before = line.substr(0, p);
        // Drops the speaker in front of the command: "tlmgr: fmtutil-sys --all failed (status 1)"
        // yields "fmtutil-sys --all".
        if (auto c = before.find(": "); c != std::string_view::npos) before = before.substr(c + 2);
        out.push_back(trimmed(before));
    });
    // The log's error lines do not name their command, so the failure is charged to the latest "]
    // running " line. An error before any such line adds an empty entry, which makes the caller
    // decline the repair.
    std::string last;
    lines_of(log_part, [&](std::string_view line) {
        if (auto p = line.find("] running "); p != std::string_view::npos) {
            last = std::string(line.substr(p + 10));
        } else if (line.find("] error, status: ") != std::string_view::npos ||
                   line.find("(failure, status ") != std::string_view::npos) {
            out.push_back(trimmed(last));
        }
    });
    return out;
}

// Rebuilds argument lists from log lines by splitting at whitespace, so no shell takes part in the
// replay. For example, "running fmtutil-sys --byfmt xelatex --status-file=/tmp/a b/s --refresh"
// becomes "--byfmt", "xelatex", "--refresh".
std::vector<std::vector<std::string>> fmtutil_calls(std::string_view log_part) {
    std::vector<std::vector<std::string>> out;
    lines_of(log_part, [&](std::string_view line) {
        auto p = line.find("running fmtutil-sys ");
        if (p == std::string_view::npos) return;
        std::string_view rest = line.substr(p + 20);
        bool refresh = false;
        // The status file's path may hold the very blanks that broke the command, so everything
        // from that option on is cut off. A closing "--refresh" is noted first and appended again
        // below, as the cut would lose it.
        if (auto s = rest.find("--status-file="); s != std::string_view::npos) {
            std::string tail = std::string(rest.substr(s));
            while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.pop_back();
            refresh = tail.ends_with(" --refresh");
            rest = rest.substr(0, s);
        }
        std::vector<std::string> args;
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
            std::size_t j = i;
            while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
            if (j > i) args.emplace_back(rest.substr(i, j - i));
            i = j;
        }
        if (refresh) args.emplace_back("--refresh");
        if (!args.empty()) out.push_back(std::move(args));
    });
    return out;
}

// Tells whether a call should have rebuilt the given format, and so whether its file must be newer
// than the install. "--byfmt xelatex" covers xelatex.fmt, "--byengine xetex" covers what is listed
// under that engine, and "--all" or a "--byhyphen" file named language.dat counts for every format
// asked about.
bool covers_format(const std::vector<std::string>& call, std::string_view engine, std::string_view format) {
    std::string_view name = format.substr(0, format.rfind(".fmt"));
    for (std::size_t i = 0; i < call.size(); ++i) {
        const std::string& a = call[i];
        const std::string next = i + 1 < call.size() ? call[i + 1] : std::string();
        if (a == "--all") return true;
        if (a == "--byfmt" && next == name) return true;
        if (a == "--byengine" && next == engine) return true;
        if (a == "--byhyphen" && fs::path(next).filename() == "language.dat") return true;
    }
    return false;
}

// fmtutil-sys arguments taken from a log are replayed only when they are options of its
// own or format, engine and file names: the log lives in a tree others may write.
static bool allowed_fmtutil_arg(const std::string& a) {
    static const std::set<std::string> options = {"--all", "--byfmt", "--byengine", "--byhyphen", "--refresh",
                                                  "--no-error-if-no-format", "--no-error-if-no-engine",
                                                  "--no-strict", "--quiet", "--missing", "--sys"};
    if (options.contains(a)) return true;
    // Options must match the list as a whole, so an unlisted one, or one with an attached
    // "=value", is refused here.
    if (a.empty() || a[0] == '-') return false;
    return a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-._/") ==
           std::string::npos;
}

// Three results: nothing when the failure is not of this kind, an error when it is but the repair
// did not succeed, and an ok Status when the formats were rebuilt. log_offset and started must
// both be taken before the tlmgr run, or old log lines would be replayed and old format files
// would pass as new.
std::optional<Status> postaction_repair(const auth::ToolRun& run, const fs::path& root, std::uint64_t log_offset,
                                        std::chrono::system_clock::time_point started, const fs::path& bin_dir,
                                        Clock::duration deadline, const auth::KillSwitch& kill,
                                        const fs::path& tool_log, const InstallLock& lock) {
    if (run.exit_code == 0 || !run.tlmgr_temp) return std::nullopt;
    const auto* unrep = std::get_if<pathx::TempDecision::Unreplaced>(&run.tlmgr_temp->v);
    if (!unrep) return std::nullopt;
    const std::string output = read_log(tool_log);
    const std::string log_part = commands_log_tail(root, log_offset);
    if (run.killed || run.timed_out || run.tripped) return std::nullopt;
    if (output.find("An error has occurred. See above messages. Exiting.") == std::string::npos) return std::nullopt;
    // Any failure recorded by Failures means the format rebuild does not explain the run by
    // itself, so rebuilding could not make it good.
    if (!(Failures::of(output) == Failures{})) return std::nullopt;
    const auto failed = failed_postactions(output, log_part);
    if (failed.empty()) return std::nullopt;
    // A single failed command of another kind is enough to decline, since replaying fmtutil-sys
    // would leave it undone.
    for (const auto& f : failed)
        if (f.rfind("fmtutil-sys ", 0) != 0) return std::nullopt;

    const std::string note = pathx::unreplaced_temp_note(unrep->from);
    fs::path repair_log = tool_log;
    repair_log.replace_extension("fmtutil-repair.txt");
    auto failed_with = [&](const std::string& why) -> std::optional<Status> {
        const std::string m = note + "; the repair failed: " + why;
        spdlog::warn("tlmgr's format rebuild failed: {}", m);
        return Status(Error::msg(m));
    };
    // Takes every fmtutil-sys call of the run, including those not reported as failed. From here
    // on the case is recognised, so trouble is returned as an error and no longer as nothing.
    const auto calls = fmtutil_calls(commands_log_tail(root, log_offset));
    if (calls.empty()) return failed_with("no fmtutil-sys call in this run's part of tlmgr-commands.log");
    // All calls are checked before the first one starts, so a refused argument leaves no partial
    // replay behind.
    for (const auto& c : calls)
        for (const auto& a : c)
            if (!allowed_fmtutil_arg(a))
                return failed_with("fmtutil-sys argument " + text::quoted(a) + " is not one vornd replays");
    const fs::path program = sys::program_in(bin_dir, "fmtutil-sys");
    spdlog::info("format rebuild after tlmgr: {} call(s), under the temporary folder {} (no form without a space), each "
                 "within {}s",
                 calls.size(), unrep->from.string(),
                 std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
    Env env;
    {
        // The tree's own perl and programs come first, so they win over others of the same name in
        // PATH.
        std::vector<std::string> parts{(root / "tlpkg" / "tlperl" / "bin").string(), bin_dir.string()};
        if (const char* p = std::getenv("PATH"))
            for (std::string_view rest = p;;) {
                auto c = rest.find(':');
                std::string_view entry = rest.substr(0, c);
                if (!entry.empty()) parts.emplace_back(entry);  // an empty entry would mean the working folder
                if (c == std::string_view::npos) break;
                rest = rest.substr(c + 1);
            }
        bool ok = true;
        // The first two entries come from the tree's location and the program folder; a colon
        // inside either would split it into two wrong folders, so PATH is then not set in env at
        // all.
        for (std::size_t i = 0; i < 2; ++i) ok &= parts[i].find(':') == std::string::npos;
        if (ok) env.emplace_back("PATH", joined_args(parts, ":"));
        const fs::path lib = root / "tlpkg" / "tlperl" / "lib";
        std::error_code ec;
        if (fs::is_directory(lib, ec)) env.emplace_back("PERL5LIB", lib.string());
    }
    // The first failure ends the repair. Each call gets the whole deadline, so three calls may
    // take up to three times as long.
    for (const auto& c : calls) {
        auto r = auth::run_tool_inner(program, c, root, env, deadline, kill, repair_log, nullptr, lock.file.get());
        const std::string shown = "fmtutil-sys " + joined_args(c);
        if (!r) return failed_with(shown + ": " + r.error().report());
        if (r->killed || r->timed_out || r->tripped)
            return failed_with(shown + " did not end by itself (killed " + (r->killed ? "true" : "false") +
                               ", timed out " + (r->timed_out ? "true" : "false") + ")");
        if (r->exit_code != 0)
            return failed_with(shown + " exited " + text::option_text(r->exit_code) + ": " +
                               failure_text(read_log(repair_log), 400));
    }
    std::vector<std::string> problems, covered;
    for (auto [engine, format] : kFormats) {
        const fs::path f = root / "texmf-sysvar" / "web2c" / std::string(engine) / std::string(format);
        const std::string name = std::string(engine) + "/" + std::string(format);
        struct stat st{};
        // A missing format is a problem even when no call covers it, while age is checked for
        // covered ones only: after a lone "--byfmt xelatex", pdflatex.fmt must exist but may be
        // old.
        if (::stat(f.c_str(), &st) != 0) {
            problems.push_back(name + " missing");
            continue;
        }
        bool is_covered = false;
        for (const auto& c : calls) is_covered |= covers_format(c, engine, format);
        if (!is_covered) continue;
        // Keeps the fraction of the second: with a start at 10.2 s, a file written at 10.7 s would
        // look older if cut to 10 s.
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < started) problems.push_back(name + " older than the install (its rebuild did not happen)");
        else covered.push_back(name);
    }
    if (!problems.empty()) return failed_with(joined_args(problems, "; "));
    std::vector<std::string> shown_calls;
    for (const auto& c : calls) shown_calls.push_back(joined_args(c));
    // Nothing covered is still a success, as the calls may have been for other formats; the three
    // files were found present above.
    const std::string status = covered.empty() ? "none of xelatex, pdflatex, lualatex rebuilt by them (present)"
                                               : joined_args(covered, ", ") + " newer than the install";
    const std::string m = "tlmgr's format rebuild failed (" + note + "); vornd ran the format rebuild itself (" +
                          std::to_string(calls.size()) + " call(s): " + joined_args(shown_calls, " | ") + "; " + status +
                          "); first error: " + failure_text(output, 300);
    spdlog::warn("{}", m);
    return Status();
}

}  // namespace vornd::pkg
