// The program's entry: logging set-up, the choice of subcommand, the option rules of
// the one-shot subcommands (prebake, bootstrap-tl), the usage text, repository URL
// normalisation and the bootstrap-tl termination hook. What the commands share below the
// entry (arguments, option values, the state folder, the default driver) is in args.h.
//
// Work that other modules provide (the server loop, the prebake, the TeX Live bootstrap,
// the warm-up commands, the tree check of auto-install) is reached through MainHooks, so
// the entry and its option handling can be tested on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.h"
#include "error.h"
#include "killswitch.h"
#include "pkg_opts.h"
#include "prebake.h"
#include "reasons.h"
#include "serve_opts.h"

namespace vornd {

struct BootstrapResult {
    nlohmann::json terminal_event;  // printed as the last line
    // On failure: the reason and message of "[vornd] bootstrap-tl failed (...): ...".
    std::optional<std::pair<reasons::Reason, std::string>> failure;
};

struct MainHooks {
    // The server loop; owns the settings until it returns.
    std::function<Status(server::ServeOpts)> serve_run;
    // The variable that puts the engines' format cache on a relative path: (name, value).
    std::function<std::optional<std::pair<std::string, std::string>>()> relative_cache_var;
    // Whether the tree may be used for auto-install: nothing, or why not.
    std::function<std::optional<std::pair<reasons::Reason, std::string>>(const pkg::AutoInstallOpts&)> validate_tree;
    // Bakes the preview format with this driver (prune: drop other builds' formats).
    std::function<PrebakeReport(const std::filesystem::path& driver, bool prune)> prebake;
    // Bootstraps or reconciles a tree; every progress event goes through `emit`.
    std::function<BootstrapResult(const pkg_bootstrap::BootstrapOpts&, const auth::KillSwitch&,
                                  const std::function<void(const nlohmann::json&)>& emit)>
        bootstrap;
    // The warm-up commands, given the arguments after their name; they return the exit
    // status or an error.
    std::function<Result<int>(const Args&)> preview_warmup;
    std::function<Result<int>(const Args&)> preview_fonts_conf;
};

// Hooks for what this build provides; the missing parts answer with an error.
MainHooks default_hooks();

// Installs the logger (stderr, level from SPDLOG_LEVEL, "info" when unset or invalid).
void init_logging();

// Runs the program for `args` (without the program name); returns the exit status.
int main(const Args& args, const MainHooks& hooks, const Io& io);

// Ends the process with `status` once standard output, standard error and the logs
// are flushed, without running static destructors (the reason is at its definition).
[[noreturn]] void end_process(int status);

// Prints the usage text to `err` and returns 2; usage() does the same on stderr and exits.
int print_usage(std::ostream& err);
[[noreturn]] void usage();
const std::string& usage_text();

// "Error: " + message, then the causes.
void print_error(std::ostream& err, const Error& e);

// Removes every trailing "/", with one warning line on `err` when any was removed.
std::string normalize_tl_repo(std::string url, std::ostream& err);

// The kill switch of a running bootstrap-tl, set once; returns the switch it holds.
auth::KillSwitch set_cli_kill(const auth::KillSwitch& ks);
std::optional<auth::KillSwitch> cli_kill();
// The termination hook of bootstrap-tl: trips the switch in CLI_KILL, if any.
void on_term_signal(int sig);

// The one-shot subcommands.
int cmd_prebake(const Args& args, const MainHooks& hooks, const Io& io);
int cmd_bootstrap_tl(const Args& args, const MainHooks& hooks, const Io& io);
// serve: returns only with an error (exit 1) or after the server loop ended (exit 0).
Status cmd_serve(const Args& args, const MainHooks& hooks, const Io& io);

}  // namespace vornd
