/*
 * Builds the server's settings from defaults, environment variables and options, in that order,
 * and hands them to the server loop. Once all arguments are read, the sandbox mode is settled, the
 * state folder is made absolute and the repository URL is normalised; the bootstrap and
 * auto-install settings are then derived from those final values. Any refusal returns an error
 * before the loop starts. Sweeping old temporary files is the last step before the settings are
 * moved into the serve_run hook, whose status becomes the result.
 */
#include <ostream>

#include "cli.h"
#include "figtmp.h"
#include "serve_opts.h"
#include "text.h"

namespace vornd {

namespace fs = std::filesystem;

namespace {

// The three rules for boolean variables.
bool env_on_unless_zero(const char* name) {
    // Unset, empty and "false" all leave the feature on; the exact text "0" is what switches it
    // off.
    auto v = cli::env_text(name);
    return !v || *v != "0";
}
// Unset, empty and "0" mean off, and any other text means on, "false" included.
bool env_on_when_nonempty_not_zero(const char* name) {
    auto v = cli::env_text(name);
    return v && !v->empty() && *v != "0";
}
template <class T>
void env_untrimmed(const char* name, T& field) {
    // The text reaches the parser as it is, unlike with env_trimmed_u64. A value that does not
    // parse leaves the field at its default, without a warning.
    auto v = cli::env_text(name);
    if (!v) return;
    // The field's own size picks the parser. Storing a 64-bit result in a 32-bit field would cut
    // it: 4294967320 would silently become 24.
    if constexpr (sizeof(T) == 4) {
        if (auto n = cli::parse_u32(*v)) field = *n;
    } else {
        if (auto n = cli::parse_u64(*v)) field = *n;
    }
}

void warn_line(const Io& io, const std::string& line) {
    io.err << "[vornd] " << line << '\n';
    io.err.flush();
}

}  // namespace

// Returns an error for a bad or contradictory setting, and otherwise the status of the server loop
// once it ends. Retired settings and a refused tree only produce warnings.
Status cmd_serve(const Args& args, const MainHooks& hooks, const Io& io) {
    // A relative format cache keeps the preview from starting; say so and go on.
    if (hooks.relative_cache_var)
        if (auto var = hooks.relative_cache_var()) {
            io.err << "[vornd] warning: " << var->first << "=" << var->second
                   << " is a relative path; the engines have no format cache, so the fast preview cannot start\n";
            io.err.flush();
        }

    // Defaults.
    server::ServeOpts opts;
    // Kept apart from opts because it may still be relative; it is resolved after the options, so
    // that just the folder finally chosen is made absolute.
    fs::path state_dir = default_state_dir();
    opts.quarvelle = default_quarvelle_headless();

    // Variables, each before its option.
    opts.disable_fast = env_on_when_nonempty_not_zero("VORND_DISABLE_FAST");
    opts.raster_pdf = env_on_unless_zero("VORND_RASTER_PDF");
    // Zero is ignored here and the default cap stays, since a cap of 0 bytes would rule out every
    // page. The probe time below has no such check and takes 0 as given.
    if (auto n = cli::env_trimmed_u64("VORND_PDFPAGE_MAX_BYTES"); n && *n > 0) opts.pdfpage_max_bytes = *n;
    if (auto n = cli::env_trimmed_u64("VORND_RASTER_PROBE_MS")) opts.raster_probe_timeout = std::chrono::milliseconds(*n);
    opts.stream = env_on_unless_zero("VORND_STREAM");
    opts.stream_dvi = env_on_unless_zero("VORND_STREAM_DVI");
    // On by default here: TeX Live's xelatex writes no ship log, so the walk is the only XDV route.
    opts.stream_xdv_walk = env_on_unless_zero("VORND_STREAM_XDV_WALK");
    opts.best_effort = env_on_unless_zero("VORND_BEST_EFFORT");
    env_untrimmed("VORND_STREAM_MIN_PAGES", opts.stream_min_pages);
    // The value "auth" names what streaming does anyway, so it passes without a warning, as does
    // an empty value.
    if (auto v = cli::env_text("VORND_STREAM_MODE"); v && !v->empty() && *v != "auth")
        warn_line(io, "VORND_STREAM_MODE " + text::quoted(*v) +
                          " ignored: the racer path was removed; streaming always tails the authoritative compile");
    if (cli::env_raw("VORND_STREAM_ENGINE"))
        warn_line(io, "VORND_STREAM_ENGINE ignored: the racer path was removed; no standalone stream engine is spawned");
    if (auto n = cli::env_trimmed_u64("VORND_STREAM_AUTH_GRACE_MS")) opts.stream_auth_grace = std::chrono::milliseconds(*n);
    env_untrimmed("VORND_CITE_HOLD_MAX_JOBS", opts.cite_hold_max_jobs);
    env_untrimmed("VORND_CITE_HOLD_MAX_SECS", opts.cite_hold_max_secs);
    env_untrimmed("VORND_CITE_STORE_MAX_ENTRIES", opts.cite_store_max_entries);
    // The --auto-install option can turn this on but no option turns it off again, so a variable
    // that enables it holds for the whole run.
    bool auto_install = env_on_when_nonempty_not_zero("VORND_AUTO_INSTALL");
    std::optional<fs::path> tl_root;
    if (auto v = cli::env_raw("VORND_TL_ROOT")) tl_root = fs::path(*v);
    std::optional<std::string> tl_repo = cli::env_text("VORND_TL_REPO");
    std::optional<std::string> file_index = cli::env_text("VORND_TL_FILE_INDEX");
    std::uint64_t install_secs = 240;
    if (auto n = cli::env_trimmed_u64("VORND_INSTALL_TIMEOUT_SECS")) install_secs = *n;

    // Options.
    std::optional<std::string> sandbox_opt;
    cli::ArgCursor cur(args);
    while (!cur.done()) {
        const std::string& a = cur.next();
        auto value = [&]() { return cur.value(); };
        if (a == "--state-dir" || a == "--quarvelle" || a == "--tl-root" || a == "--tl-repo" ||
            a == "--tl-file-index" || a == "--sandbox" || a == "--stream-mode" || a == "--stream-engine") {
            auto v = value();
            if (!v) return std::move(v).error();
            // A repeated option overwrites the earlier value, so the last one wins, as it does
            // over the variable read above.
            if (a == "--state-dir") state_dir = *v;
            else if (a == "--quarvelle") opts.quarvelle = *v;
            else if (a == "--tl-root") tl_root = fs::path(*v);
            else if (a == "--tl-repo") tl_repo = *v;
            else if (a == "--tl-file-index") file_index = *v;
            else if (a == "--sandbox") sandbox_opt = *v;
            else if (a == "--stream-mode") {
                if (*v != "auth")
                    warn_line(io, "--stream-mode " + text::quoted(*v) +
                                      " ignored: the racer path was removed; streaming always tails the authoritative compile");
            } else {
                warn_line(io, "--stream-engine " + text::quoted(*v) + " ignored: the racer path was removed");
            }
        } else if (a == "--quiet-ms" || a == "--cite-store-max-entries" || a == "--cite-hold-max-secs" ||
                   a == "--install-timeout-secs") {
            auto n = cur.u64_value();
            if (!n) return std::move(n).error();
            if (a == "--quiet-ms") opts.quiet_ms = *n;
            else if (a == "--cite-store-max-entries") opts.cite_store_max_entries = *n;
            else if (a == "--cite-hold-max-secs") opts.cite_hold_max_secs = *n;
            else install_secs = *n;
        } else if (a == "--stream-min-pages" || a == "--cite-hold-max-jobs") {
            // Both fields must have the same 32-bit type: the conditional below assigns through
            // whichever it selects, and would not compile if their types differed.
            auto n = cur.u32_value();
            if (!n) return std::move(n).error();
            (a == "--stream-min-pages" ? opts.stream_min_pages : opts.cite_hold_max_jobs) = *n;
        } else if (a == "--no-fast") {
            // The --no- switches work in one direction. With VORND_DISABLE_FAST=1 set, no option
            // brings the fast preview back.
            opts.disable_fast = true;
        } else if (a == "--no-raster-pdf") {
            opts.raster_pdf = false;
        } else if (a == "--no-stream") {
            opts.stream = false;
        } else if (a == "--no-stream-dvi") {
            opts.stream_dvi = false;
        } else if (a == "--no-stream-xdv-walk") {
            opts.stream_xdv_walk = false;
        } else if (a == "--no-best-effort") {
            opts.best_effort = false;
        } else if (a == "--auto-install") {
            auto_install = true;
        } else if (a.size() >= 10 && a.rfind("--sandbox=", 0) == 0) {
            // The prefix is 10 characters long, so "--sandbox=off" leaves "off". A bare
            // "--sandbox=" leaves an empty string, which the mode check below refuses.
            sandbox_opt = a.substr(10);
        } else {
            return Error::msg("unknown serve flag " + a);
        }
    }

    // Sandbox mode: only "off" lets serve start here.
    std::string sandbox = "off";
    // The option hides the variable even when its value is empty, while an empty VORND_SANDBOX
    // counts as unset and means off.
    if (sandbox_opt) {
        sandbox = *sandbox_opt;
    } else if (auto v = cli::env_text("VORND_SANDBOX"); v && !v->empty()) {
        sandbox = *v;
    }
    if (sandbox != "off" && sandbox != "required")
        return Error::msg("--sandbox: expected off or required, got " + text::quoted(sandbox));
    const bool required = sandbox == "required";

    // The state folder made absolute, the TeX Live repository normalised, the bootstrap
    // deadline.
    auto abs = absolute_state_dir(state_dir);
    if (!abs) return std::move(abs).error();
    opts.state_dir = std::move(abs).value();
    // Done before the URL is copied into the bootstrap and auto-install settings, so both get the
    // same form and the warning appears once.
    if (tl_repo) tl_repo = normalize_tl_repo(std::move(*tl_repo), io.err);
    std::uint64_t bootstrap_secs = 3600;
    // Serve has no option for this deadline; the variable is the one way to change it.
    if (auto n = cli::env_trimmed_u64("VORND_BOOTSTRAP_TIMEOUT_SECS")) bootstrap_secs = *n;

    // A sandbox has no network.
    if (required) {
        // These two refusals come before the general one further down so that the message names
        // the conflicting option. They also come before the checks for a missing root or
        // repository.
        if (auto_install) return Error::msg("--sandbox=required: --auto-install needs the network; refusing to serve");
        if (tl_root && tl_repo)
            return Error::msg(
                "--sandbox=required: a tree bootstrap (--tl-root + --tl-repo) needs the network; refusing to serve");
    }

    // A TeX Live root and repository together ask for a tree bootstrap.
    if (tl_root && tl_repo)
        opts.bootstrap = pkg_bootstrap::ServeBootstrapCfg{*tl_root, *tl_repo, std::chrono::seconds(bootstrap_secs),
                                                          std::chrono::seconds(install_secs)};

    // Auto-install needs both; a tree that fails validation leaves it pending until a
    // bootstrap succeeds.
    if (auto_install) {
        // With both checks passed, the dereferences below are valid, and opts.bootstrap has been
        // filled in above from the same root and repository.
        if (!tl_root) return Error::msg("--auto-install requires --tl-root (or VORND_TL_ROOT)");
        if (!tl_repo) return Error::msg("--auto-install requires --tl-repo (or VORND_TL_REPO)");
        pkg::AutoInstallOpts ai{*tl_root, *tl_repo, file_index, std::chrono::seconds(install_secs)};
        std::optional<std::pair<reasons::Reason, std::string>> refused;
        // Without a validation hook the tree counts as accepted.
        if (hooks.validate_tree) refused = hooks.validate_tree(ai);
        if (refused) {
            io.err << "[vornd] auto-install REFUSED (" << refused->first.code() << "): " << refused->second
                   << " (pending: a successful bootstrap_tl re-validates)\n";
            io.err.flush();
            // Exactly one of the two fields is set when auto-install is asked for: this one for a
            // refused tree, auto_install for an accepted one. A refusal does not stop serve,
            // because the bootstrap settings that can repair the tree are present.
            opts.auto_install_pending = std::move(ai);
        } else {
            opts.auto_install = std::move(ai);
        }
    }

    // No sandbox of our own is built: "required" cannot be honoured.
    if (required) return Error::msg("--sandbox=required: this build has no sandbox; refusing to serve");

    // Engine temporary files an earlier daemon left behind go before serving.
    figtmp::sweep_at_start(opts.state_dir);
    // Moves the settings away, so anything that reads opts, like the sweep above, has to come
    // before this call.
    return hooks.serve_run(std::move(opts));
}

}  // namespace vornd
