/*
 * Chooses the subcommand named by the first argument, settles its options and turns the outcome
 * into an exit status. Both prebake and bootstrap-tl start from defaults that command-line options
 * override, and bootstrap-tl reads environment variables in between. The work itself is reached
 * through hooks, called once the options are accepted; default_hooks ties them to the real
 * modules. The bootstrap's kill switch is shared with the signal watcher thread, so the command
 * stores it before registering the termination hook that reads it. Reports and events go to the
 * output stream as JSON lines, errors and warnings to the error stream.
 */
#include "cli.h"
#include "pkg_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "fontconf.h"
#include "prebake.h"
#include "warmup.h"
#include "jsonx.h"
#include "pkg_bootstrap.h"
#include "server.h"
#include "sys.h"
#include "text.h"

namespace vornd {

namespace fs = std::filesystem;

// ---- logging ------------------------------------------------------------------------------

void init_logging() {
    // Logs go to standard error because standard output carries the JSON lines a host reads; a log
    // line there would break that stream. The _mt sink takes a lock, as several threads log.
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("vornd", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
    spdlog::level::level_enum level = spdlog::level::info;
    if (const char* v = ::getenv("SPDLOG_LEVEL")) {
        std::string s(v);
        // The match is exact and case-sensitive: "warning" gives warn, while "Warn" matches no
        // entry and leaves the level at info. The names are distinct, so at most one entry applies
        // and the loop needs no early exit.
        static const std::pair<const char*, spdlog::level::level_enum> names[] = {
            {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
            {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
            {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
        };
        for (const auto& [name, lvl] : names)
            if (s == name) level = lvl;
    }
    logger->set_level(level);
    // This also registers the logger, which is how the apply_all in end_process finds it and
    // flushes it.
    spdlog::set_default_logger(logger);
}

// The daemon does not join every thread it starts: readers of a child's output live as
// long as anything holds the child's pipes (engines a driver started among them), and
// bounded waits abandon a publish, a query or the event writer when they take too long.
// Such a thread may still be logging when the entry returns, and a normal exit would
// destroy the logger's registry and the other statics under it. Joining them all, even
// with a bound, could still leave one behind; ending without static destructors cannot.
// What the process owes its readers is written first: the event writer has drained (or
// given up on a host that stopped reading) before serve returns, the logs are flushed
// here, and the kernel closes every descriptor, which is the end the guard waits for.
void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    // Comes after the C++ streams and the loggers because both can leave bytes in C stdio buffers;
    // with a null argument it writes out every open output stream.
    std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
    // The leak check a normal exit would run.
    __lsan_do_leak_check();
#endif
    // _Exit runs neither atexit handlers nor static destructors and is not required to flush
    // stdio, so any new output or flush has to go above this line.
    std::_Exit(status);
}

// ---- shared routines --------------------------------------------------------------------

std::string normalize_tl_repo(std::string url, std::ostream& err) {
    // Walks back over the slashes and cuts once, so "repo///" goes from length 7 to 4 and gives
    // one warning, not three. A string made of slashes alone becomes empty, and an empty one is
    // returned unchanged without a warning.
    std::size_t end = url.size();
    while (end > 0 && url[end - 1] == '/') --end;
    if (end != url.size()) {
        url.resize(end);
        err << "[vornd] --tl-repo trailing slash removed: tlmgr would 404 on it\n";
        err.flush();
    }
    return url;
}

namespace {

// Guards g_cli_kill, which the command's thread writes and the signal watcher thread reads.
std::mutex g_cli_kill_mu;
std::optional<auth::KillSwitch> g_cli_kill;

}  // namespace

// The first switch stored stays for the life of the process. A later call ignores its argument and
// gets the stored switch back, so callers must run under the returned switch and not under the one
// they passed in.
auth::KillSwitch set_cli_kill(const auth::KillSwitch& ks) {
    std::lock_guard<std::mutex> lk(g_cli_kill_mu);
    if (!g_cli_kill) g_cli_kill = ks;
    return *g_cli_kill;
}

// Returns a copy made under the lock, so on_term_signal calls kill() after the lock has been
// released. The result is empty until set_cli_kill has run, and a signal then does nothing.
std::optional<auth::KillSwitch> cli_kill() {
    std::lock_guard<std::mutex> lk(g_cli_kill_mu);
    return g_cli_kill;
}

// Runs on the signal watcher thread (the handler itself only wakes it), so taking the
// lock is safe here.
void on_term_signal(int /*sig*/) {
    if (auto ks = cli_kill()) ks->kill();
}

void print_error(std::ostream& err, const Error& e) {
    err << "Error: " << e.report() << '\n';
    err.flush();
}

// ---- usage -----------------------------------------------------------------------------------

const std::string& usage_text() {
    // Built on first use and kept until exit, so the returned reference stays valid. The defaults
    // quoted in the text are plain words: the 3600 and 240 second timeouts, for instance, are
    // repeated as constants in cmd_bootstrap_tl and cmd_serve and have to be changed together.
    static const std::string text = R"(usage:
  vornd preview-warmup [--state-dir <dir>] [--quarvelle <bin>] [--tl-root <dir>]
                       [--timeout-secs 300]
     Runs the preview once on a one-page document, as a first session would,
     baking the preview's format into its cache, so that the first real session
     starts warm. Its first step, filling the preview's font cache, is not in
     this build (the engine's -dump-fonts is macOS's): it fails here and is only
     reported. The host runs it in the background when it starts, with the same
     environment and the same --state-dir/--quarvelle/--tl-root it gives
     `serve`. Exit status 0 once the first run is done, 2 when the preview
     binaries are missing, else 1.
     --timeout-secs bounds the whole warm-up; --tl-root is accepted and does
     not change it.

  vornd preview-fonts-conf [--state-dir <dir>]
     Writes the preview engine's fontconfig file (TeX Live's fonts.conf,
     translated) and prints its FONTCONFIG_FILE value. Where TeX Live keeps no
     fonts.conf, the file includes the system's configuration and adds TeX
     Live's OpenType and TrueType folders.

  vornd [serve] [--state-dir <dir>] [--quarvelle <bin>] [--quiet-ms 1000]
             The state folder defaults to VORN_STATE_DIR, else VORND_STATE_DIR,
             else $HOME/.vornd/state, else .vornd/state in the temporary folder.
        [--no-fast]
             VORND_DISABLE_FAST=1 does the same: no fast preview child is ever
             spawned; sessions are served by the authoritative compile alone.
        [--no-raster-pdf]
             VORND_RASTER_PDF=0 does the same: the raster format "pdf" is never
             offered. VORND_PDFPAGE_MAX_BYTES caps one-page PDFs (a larger page
             goes out as a PNG). VORND_RASTER_PROBE_MS bounds the start-up probe of
             the driver's page formats (default 10000); VORND_RASTER_PROBE_RETRY_MS
             spaces its retries (up to 3 retries, default 30000).
        [--stream-min-pages 24] [--no-stream] [--no-stream-dvi] [--no-stream-xdv-walk]
             VORND_STREAM_MIN_PAGES, VORND_STREAM=0, VORND_STREAM_DVI=0 and
             VORND_STREAM_XDV_WALK=0 do the same: streaming and each of its routes
             are on unless switched off.
        [--no-best-effort]
             VORND_BEST_EFFORT=0 does the same: an errored compile never publishes;
             the last good build stays.
        [--cite-store-max-entries 4] [--cite-hold-max-jobs 3] [--cite-hold-max-secs 60]
             VORND_CITE_STORE_MAX_ENTRIES, VORND_CITE_HOLD_MAX_JOBS and
             VORND_CITE_HOLD_MAX_SECS do the same: the entries of the project's cite
             store (0 switches it off), and how many jobs and seconds a bibliography
             failure may keep the last good auxiliary files published.
        [--auto-install --tl-root <dir> --tl-repo <url>
         [--tl-file-index <url-or-path>] [--install-timeout-secs 240]]
        [--sandbox off|required] or [--sandbox=off|required]
             VORND_SANDBOX does the same; the default is off. No sandbox is
             built: required always refuses to serve; with auto-install or a
             tree bootstrap the refusal says that they need the network.
     Serves protocol version 2: JSON-line ops on standard input, events on
     standard output, until standard input closes.
     Auto-install: VORND_AUTO_INSTALL=1, VORND_TL_ROOT, VORND_TL_REPO (no trailing
     slash), VORND_TL_FILE_INDEX, VORND_INSTALL_TIMEOUT_SECS (default 240). The tree
     must carry the .vorn-managed marker. VORND_BOOTSTRAP_TIMEOUT_SECS (default
     3600) bounds the bootstrap_tl op.
     Streaming: VORND_STREAM_AUTH_GRACE_MS (default 15000), VORND_PDFLATEX_DVI=1,
     and the variables of the streaming options above. The retired flags
     --stream-mode, --stream-engine, VORND_STREAM_MODE and VORND_STREAM_ENGINE are
     still accepted and ignored with a warning.
     Warm converter: VORN_STREAM_WORKER (the xdvipdfmx-vornworker sibling).
     Compile caps: VORN_PASS_TIMEOUT_SECS and VORN_JOB_TIMEOUT_SECS (defaults 600
     and 1800 seconds; invalid values warn and fall back to the default).

  vornd bootstrap-tl --tl-root <dir> --tl-repo <url> [--scheme scheme-small]
                     [--package-list <file>] [--bootstrap-timeout-secs 3600]
                     [--install-timeout-secs 240]
     Downloads the pinned mirror's install-tl, drives it with a generated
     profile, optionally installs the package list (one package per line, "#"
     comments), guarantees texmf-dist/ls-R and writes the .vorn-managed marker
     last. Every option falls back to its variable (VORND_TL_ROOT, VORND_TL_REPO,
     VORND_TL_SCHEME, VORND_TL_PACKAGE_LIST, VORND_BOOTSTRAP_TIMEOUT_SECS,
     VORND_INSTALL_TIMEOUT_SECS); the option wins over the variable. Progress goes
     to standard output as tl_bootstrap events, ending with one terminal event.
     Exit status 0 if and only if the tree is bootstrapped or already was; with a
     package list an existing tree is reconciled. SIGTERM and SIGINT kill the
     running tool and exit 1. The same machinery serves the bootstrap_tl protocol
     op when `serve` has --tl-root and --tl-repo.

  vornd prebake [--quarvelle <bin>] [--prune]
     Makes the preview's format ready in the format cache before a session needs
     it (a cold bake takes about 6 s, past the 5 s fast budget), with the same
     format name, cache directory, lock and fall-back a session uses.
     HOME/XDG_CACHE_HOME pick the cache and PATH the TeX Live tree; --prune also
     removes preview formats of other engine builds. The bake has no time
     limit. Prints one JSON line on standard output; exit status 0 if and only
     if ok.
)";
    return text;
}

// Returns the status along with printing, so that main can end with a single return statement.
int print_usage(std::ostream& err) {
    err << usage_text();
    err.flush();
    return 2;
}

void usage() {
    print_usage(std::cerr);
    std::exit(2);
}

// ---- hooks ----------------------------------------------------------------------------------

MainHooks default_hooks() {
    MainHooks h;
    h.serve_run = [](server::ServeOpts o) -> Status { return server::run(std::move(o)); };
    h.relative_cache_var = prebake::relative_cache_var;
    // Only the tree root is examined; the repository and file index in the options have no
    // influence on the verdict. The refusal is repacked as a pair because that is the form the
    // hook's callers print.
    h.validate_tree = [](const pkg::AutoInstallOpts& o) -> std::optional<std::pair<reasons::Reason, std::string>> {
        if (auto refused = pkg::validate_tree(o.tl_root)) return std::make_pair(refused->reason, refused->message);
        return std::nullopt;
    };
    h.prebake = prebake::run;
    h.bootstrap = [](const pkg_bootstrap::BootstrapOpts& o, const auth::KillSwitch& ks,
                     const std::function<void(const nlohmann::json&)>& emit) {
        // The installer's progress thread and this one both report: one event at a time.
        std::mutex mu;
        // The callback refers to the local mutex and to this call's arguments, so it must not be
        // invoked once run has returned.
        auto result = pkg_bootstrap::run(o, ks, [&](const pkg_bootstrap::Progress& p) {
            std::lock_guard g(mu);
            emit(pkg_bootstrap::progress_json(p, o.op_id));
        });
        // A terminal event is built for success and failure alike. Only a pkg::Fail result fills
        // in the failure field, and cmd_bootstrap_tl derives its exit status from that field, not
        // from the event.
        BootstrapResult out{pkg_bootstrap::terminal_event(o.op_id, result), std::nullopt};
        if (const auto* f = std::get_if<pkg::Fail>(&result)) out.failure = std::make_pair(f->reason, f->message);
        return out;
    };
    // The hook type carries just the arguments, so these two commands are bound to the process's
    // own streams here and do not see the Io that main was given.
    h.preview_warmup = [](const Args& a) { return warmup::cmd_preview_warmup(a, Io{std::cout, std::cerr}); };
    h.preview_fonts_conf = [](const Args& a) { return fontconf::for_preview(a, Io{std::cout, std::cerr}); };
    return h;
}

// ---- subcommands ------------------------------------------------------------------------------

int cmd_prebake(const Args& args, const MainHooks& hooks, const Io& io) {
    fs::path driver = default_quarvelle_headless();
    bool prune = false;
    cli::ArgCursor cur(args);
    while (!cur.done()) {
        const std::string& a = cur.next();
        if (a == "--quarvelle") {
            auto v = cur.value();
            // The comma operator prints the error first and then yields 1 as the return value.
            if (!v) return print_error(io.err, v.error()), 1;
            driver = *v;
        } else if (a == "--prune") {
            prune = true;
        } else {
            print_error(io.err, Error::msg("unknown prebake flag " + a));
            return 1;
        }
    }
    // Reached after every argument has been accepted, so an unknown flag or a missing value ends
    // the command before any baking or pruning.
    PrebakeReport r = hooks.prebake(driver, prune);
    // The report is printed whether or not the bake succeeded, so a caller can read the outcome
    // from the JSON line as well as from the status. Argument errors above print no such line.
    cli::print_json_line(io, r.report);
    return r.ok ? 0 : 1;
}

namespace {

// Package names of a list file: one per line, trimmed; empty lines and lines starting
// with "#" are skipped.
Result<std::vector<std::string>> read_package_list(const fs::path& path) {
    auto read = sys::read_file(path);
    if (!read) return Error::msg("cannot read package list " + text::quoted(path) + ": " + read.error().message());
    const std::string& content = *read;
    // One invalid byte refuses the whole file, not just the line it is on, so a damaged list
    // cannot be installed in part.
    if (!text::is_valid_utf8(content))
        return Error::msg("cannot read package list " + text::quoted(path) + ": stream did not contain valid UTF-8");
    std::vector<std::string> names;
    // A view into the file's content, which outlives the loop; emplace_back below copies each
    // name, so the returned vector does not depend on that buffer.
    std::string_view rest(content);
    while (!rest.empty()) {
        // For a last line without a newline nl is npos: substr then takes everything left, and
        // rest becomes empty, which ends the loop. The content "a\n# b\n\n c" yields the names a
        // and c.
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        line = cli::trim(line);
        // Tested after trimming, so an indented "#" line is a comment too, and the empty check
        // must come first because front() needs a character. A "#" later in a line does not start
        // a comment: it stays part of the name. A file with no names gives an empty list, not an
        // error.
        if (line.empty() || line.front() == '#') continue;
        names.emplace_back(line);
    }
    return names;
}

}  // namespace

// Collects the options in three layers (defaults, variables, command line), checks them, and then
// runs the bootstrap hook on this thread until it ends. Returns 1 for any bad option or failed
// bootstrap, and 0 otherwise.
int cmd_bootstrap_tl(const Args& args, const MainHooks& hooks, const Io& io) {
    pkg_bootstrap::BootstrapOpts opts;
    std::optional<fs::path> root;
    std::optional<std::string> repo;
    std::optional<fs::path> package_list;
    std::uint64_t bootstrap_secs = 3600, install_secs = 240;

    if (auto v = cli::env_raw("VORND_TL_ROOT")) root = fs::path(*v);
    if (auto v = cli::env_text("VORND_TL_REPO")) repo = *v;
    // An empty variable counts as unset, so the scheme that BootstrapOpts starts with stays in
    // force.
    if (auto v = cli::env_text("VORND_TL_SCHEME"); v && !v->empty()) opts.scheme = *v;
    if (auto v = cli::env_raw("VORND_TL_PACKAGE_LIST")) package_list = fs::path(*v);
    // A variable that yields no number leaves the default in place, whereas a bad number given as
    // an option ends the command with an error.
    if (auto v = cli::env_trimmed_u64("VORND_BOOTSTRAP_TIMEOUT_SECS")) bootstrap_secs = *v;
    if (auto v = cli::env_trimmed_u64("VORND_INSTALL_TIMEOUT_SECS")) install_secs = *v;

    auto fail = [&](const Error& e) {
        print_error(io.err, e);
        return 1;
    };
    cli::ArgCursor cur(args);
    while (!cur.done()) {
        const std::string& a = cur.next();
        if (a == "--tl-root" || a == "--tl-repo" || a == "--scheme" || a == "--package-list") {
            auto v = cur.value();
            if (!v) return fail(v.error());
            // Options are applied after the variables and in order, so they win, and a repeated
            // option keeps its last value. With VORND_TL_ROOT=/a and --tl-root /b --tl-root /c,
            // the root is /c.
            if (a == "--tl-root") root = fs::path(*v);
            else if (a == "--tl-repo") repo = *v;
            else if (a == "--scheme") opts.scheme = *v;
            else package_list = fs::path(*v);
        } else if (a == "--bootstrap-timeout-secs" || a == "--install-timeout-secs") {
            auto n = cur.u64_value();
            if (!n) return fail(n.error());
            (a == "--bootstrap-timeout-secs" ? bootstrap_secs : install_secs) = *n;
        } else {
            return fail(Error::msg("unknown bootstrap-tl flag " + a));
        }
    }
    // Checked after both sources have been read, since either may supply the value; the
    // dereferences below rely on these two checks.
    if (!root) return fail(Error::msg("bootstrap-tl requires --tl-root (or VORND_TL_ROOT)"));
    if (!repo) return fail(Error::msg("bootstrap-tl requires --tl-repo (or VORND_TL_REPO)"));
    opts.tl_root = *root;
    opts.tl_repo = normalize_tl_repo(std::move(*repo), io.err);
    if (package_list) {
        // The list is read before the bootstrap starts, so an unreadable file fails at once and
        // not after a long download.
        auto names = read_package_list(*package_list);
        if (!names) return fail(names.error());
        opts.packages = std::move(names).value();
    }
    opts.bootstrap_timeout = std::chrono::seconds(bootstrap_secs);
    opts.install_timeout = std::chrono::seconds(install_secs);

    // The switch the termination hook trips is the one the bootstrap runs under.
    auth::KillSwitch ks = set_cli_kill(auth::KillSwitch());
    // Registered after the switch is stored: in the other order a signal arriving in between would
    // find no switch and be lost.
    sys::unix::on_terminate(on_term_signal);

    // Blocks until the bootstrap ends and prints progress as it arrives. The terminal event is
    // printed after the hook returns, which makes it the last line on the output stream.
    BootstrapResult result = hooks.bootstrap(opts, ks, [&](const nlohmann::json& ev) { cli::print_json_line(io, ev); });
    cli::print_json_line(io, result.terminal_event);
    // By now the terminal event is out in either case; a failure adds a readable line with the
    // reason code on the error stream and sets the status to 1.
    if (result.failure) {
        io.err << "[vornd] bootstrap-tl failed (" << result.failure->first.code() << "): " << result.failure->second
               << '\n';
        io.err.flush();
        return 1;
    }
    return 0;
}

// No arguments at all means serve. The empty case is handled first because the code below reads
// args[0].
int main(const Args& args, const MainHooks& hooks, const Io& io) {
    if (args.empty()) {
        auto r = cmd_serve({}, hooks, io);
        if (!r) return print_error(io.err, r.error()), 1;
        return 0;
    }
    const std::string& first = args[0];
    const Args rest(args.begin() + 1, args.end());
    // Turns a hook's result into an exit status: an error is printed and becomes 1, while a value
    // is passed on unchanged, so a warm-up command can return 2 itself.
    auto finish = [&](const Result<int>& r) {
        if (!r) return print_error(io.err, r.error()), 1;
        return *r;
    };
    // A leading option also means serve, and then the full list is passed because its first
    // element is an option: "--no-fast" and "serve --no-fast" both give cmd_serve the single
    // argument "--no-fast". "--help" is excepted so that it reaches the usage text.
    if (first == "serve" || (first.rfind("--", 0) == 0 && first != "--help")) {
        auto r = cmd_serve(first == "serve" ? rest : args, hooks, io);
        if (!r) return print_error(io.err, r.error()), 1;
        return 0;
    }
    if (first == "prebake") return cmd_prebake(rest, hooks, io);
    if (first == "bootstrap-tl") return cmd_bootstrap_tl(rest, hooks, io);
    if (first == "preview-warmup") return finish(hooks.preview_warmup(rest));
    if (first == "preview-fonts-conf") return finish(hooks.preview_fonts_conf(rest));
    // Reached for --help and for any unknown word, including one with a single dash such as "-h";
    // all of them print to the error stream and return 2.
    return print_usage(io.err);
}

}  // namespace vornd
