// The command line: subcommand choice, usage, errors and exit statuses, the state
// folder, the option rules of prebake and bootstrap-tl, and the serve settings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "cli.h"
#include "figtmp.h"
#include "log_capture.h"
#include "qvtest/pid_reuse.h"
#include "qvtest/support.h"
#include "spawn.h"
#include "text.h"

using namespace vornd;
namespace fs = std::filesystem;

namespace {

// Runs vornd::main in-process with recording hooks.
struct Harness {
    // tmp must stay above state: members are initialized in declaration order, and state builds
    // its path from tmp.
    qvtest::TempDir tmp{"vorn-cli"};
    std::ostringstream out, err;
    std::mutex lock;
    // Filled by the serve hook and cleared by each run, so has_value() tells whether the latest
    // command line got as far as serving.
    std::optional<server::ServeOpts> served;
    std::vector<std::string> called;
    std::optional<pkg_bootstrap::BootstrapOpts> bootstrap_opts;
    std::optional<std::pair<fs::path, bool>> prebake_args;
    // What the validate_tree hook answers: true lets auto-install go ahead, false reports a tree
    // without a marker.
    bool tree_ok = true;
    std::optional<std::pair<std::string, std::string>> relative_var;
    // Every run gets a state folder unless the case sets its own variables.
    qvtest::ScopedEnv state{"VORN_STATE_DIR", (tmp / "state").string()};

    // Starts from the default hooks and replaces those the tests need to observe or steer. The
    // lambdas capture this, so the returned hooks must not outlive the harness.
    MainHooks hooks() {
        MainHooks h = default_hooks();
        // Returns success at once instead of entering a server loop, so an accepted serve command
        // line ends with status 0 and its settings can be inspected.
        h.serve_run = [this](server::ServeOpts o) -> Status {
            served = std::move(o);
            return {};
        };
        h.validate_tree = [this](const pkg::AutoInstallOpts&) -> std::optional<std::pair<reasons::Reason, std::string>> {
            // No value means the tree is acceptable; a value is the reason and the detail of the
            // refusal.
            if (tree_ok) return std::nullopt;
            return std::make_pair(reasons::Reason(reasons::Kind::PkgTreeNotManaged), "no marker");
        };
        h.relative_cache_var = [this] { return relative_var; };
        h.prebake = [this](const fs::path& d, bool prune) {
            prebake_args = {d, prune};
            return PrebakeReport{nlohmann::json{{"ok", true}, {"format", "qv"}}, true};
        };
        // Emits one progress event before it returns the final one, so a test can check that both
        // are printed and in which order.
        h.bootstrap = [this](const pkg_bootstrap::BootstrapOpts& o, const auth::KillSwitch&,
                             const std::function<void(const nlohmann::json&)>& emit) {
            bootstrap_opts = o;
            emit(nlohmann::json{{"ev", "tl_bootstrap"}, {"phase", "download"}});
            return BootstrapResult{nlohmann::json{{"ev", "tl_bootstrap"}, {"ok", true}}, std::nullopt};
        };
        h.preview_warmup = [this](const Args& a) -> Result<int> {
            called.push_back("warmup:" + std::to_string(a.size()));
            return 0;
        };
        // Fails on purpose, to show how an error returned by a subcommand becomes an "Error: "
        // line and status 1.
        h.preview_fonts_conf = [this](const Args&) -> Result<int> {
            called.push_back("fonts-conf");
            return Error::msg("no fonts.conf");
        };
        return h;
    }
    // Clears both streams and served, so they describe the latest run alone. called, prebake_args
    // and bootstrap_opts are left as they are: called keeps growing, and a test that needs to know
    // whether the bootstrap hook ran must reset its field first.
    int run(const Args& args) {
        out.str("");
        err.str("");
        served.reset();
        return vornd::main(args, hooks(), Io{out, err, &lock});
    }
};

// Variables serve reads, cleared so the machine's environment cannot leak in.
const char* kServeVars[] = {
    "VORND_DISABLE_FAST",      "VORND_RASTER_PDF",         "VORND_PDFPAGE_MAX_BYTES",      "VORND_RASTER_PROBE_MS",
    "VORND_STREAM",            "VORND_STREAM_DVI",         "VORND_STREAM_XDV_WALK",        "VORND_BEST_EFFORT",
    "VORND_STREAM_MIN_PAGES",  "VORND_STREAM_MODE",        "VORND_STREAM_ENGINE",          "VORND_STREAM_AUTH_GRACE_MS",
    "VORND_CITE_HOLD_MAX_JOBS", "VORND_CITE_HOLD_MAX_SECS", "VORND_CITE_STORE_MAX_ENTRIES", "VORND_AUTO_INSTALL",
    "VORND_TL_ROOT",           "VORND_TL_REPO",            "VORND_TL_FILE_INDEX",          "VORND_INSTALL_TIMEOUT_SECS",
    "VORND_SANDBOX",           "VORND_BOOTSTRAP_TIMEOUT_SECS", "VORND_TL_SCHEME",          "VORND_TL_PACKAGE_LIST",
};

// Unsets each variable in kServeVars for as long as the object lives. Create it before a guard
// that sets one of them for a case, or it would unset that variable again. The state folder
// variables are not in the list; Harness takes care of those.
struct CleanEnv {
    std::vector<std::unique_ptr<qvtest::ScopedEnv>> vars;
    CleanEnv() {
        for (const char* v : kServeVars) vars.push_back(std::make_unique<qvtest::ScopedEnv>(v, std::nullopt));
    }
};

}  // namespace

TEST(Cli, SubcommandChoice) {
    CleanEnv clean;
    Harness h;
    // No arguments, or a first argument that begins with two dashes, means serve; "--help" is the
    // exception and gives the usage with status 2. A single dash or an unknown word gives the
    // usage too. Once serve has been chosen, "--help" is just an unknown flag and ends with status
    // 1.
    struct Case {
        Args args;
        int status;
        bool serves;
        bool usage;
    } cases[] = {
        {{}, 0, true, false},
        {{"serve"}, 0, true, false},
        {{"--no-fast"}, 0, true, false},
        {{"--state-dir", (h.tmp / "other").string()}, 0, true, false},
        {{"--help"}, 2, false, true},
        {{"-h"}, 2, false, true},
        {{"help"}, 2, false, true},
        {{"HELP"}, 2, false, true},
        {{"-x"}, 2, false, true},
        {{"compile"}, 2, false, true},
        {{"serve", "--help"}, 1, false, false},
        {{"--no-fast", "--help"}, 1, false, false},
    };
    for (const auto& c : cases) {
        std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        // The run has to come first: the checks below read the served value and the streams it
        // leaves behind.
        EXPECT_EQ(h.run(c.args), c.status) << label;
        EXPECT_EQ(h.served.has_value(), c.serves) << label;
        if (c.usage) {
            EXPECT_EQ(h.err.str(), usage_text()) << label;
        }
        EXPECT_TRUE(h.out.str().empty()) << label;
    }
    h.run({"serve", "--help"});
    EXPECT_EQ(h.err.str(), "Error: unknown serve flag --help\n");
    h.run({"--state-dir", (h.tmp / "other").string()});
    // fs::canonical throws for a path that does not exist, so this also shows that the run created
    // the folder.
    EXPECT_EQ(h.served->state_dir, fs::canonical(h.tmp / "other"));

    EXPECT_EQ(h.run({"preview-warmup", "--state-dir", "x"}), 0);
    EXPECT_EQ(h.run({"preview-fonts-conf"}), 1);
    EXPECT_EQ(h.err.str(), "Error: no fonts.conf\n");
    // The subcommand word is taken off before the hook is called: "--state-dir" and "x" remain,
    // which makes 2.
    EXPECT_EQ(h.called, (std::vector<std::string>{"warmup:2", "fonts-conf"}));
}

TEST(Cli, UsageTextNamesEverySubcommandAndServeOption) {
    const std::string& u = usage_text();
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(u.rfind("usage:\n", 0), 0u);
    for (const char* needle :
         {"  vornd preview-warmup [--state-dir <dir>] [--quarvelle <bin>] [--tl-root <dir>]\n",
          "  vornd preview-fonts-conf [--state-dir <dir>]\n",
          "  vornd [serve] [--state-dir <dir>] [--quarvelle <bin>] [--quiet-ms 1000]\n",
          "[--stream-min-pages 24] [--no-stream] [--no-stream-dvi] [--no-stream-xdv-walk]\n",
          "[--sandbox off|required] or [--sandbox=off|required]\n",
          "  vornd bootstrap-tl --tl-root <dir> --tl-repo <url> [--scheme scheme-small]\n",
          "  vornd prebake [--quarvelle <bin>] [--prune]\n", "still accepted and ignored with a warning"})
        EXPECT_NE(u.find(needle), std::string::npos) << needle;
}

TEST(Cli, StateDirectoryCandidates) {
    qvtest::TempDir tmp("vorn-state");
    // VORN_STATE_DIR goes before VORND_STATE_DIR, and both go before the folder under HOME. A
    // variable that is set but empty still wins, so the last row yields an empty path and does not
    // fall through to the next candidate.
    struct Case {
        std::optional<std::string> vorn, vornd, home;
        fs::path want;
    } cases[] = {
        {(tmp / "a").string(), (tmp / "b").string(), tmp.path().string(), tmp / "a"},
        {std::nullopt, (tmp / "b").string(), tmp.path().string(), tmp / "b"},
        {std::nullopt, std::nullopt, tmp.path().string(), tmp / ".vornd/state"},
        {std::string(""), (tmp / "b").string(), tmp.path().string(), fs::path("")},
    };
    for (const auto& c : cases) {
        qvtest::ScopedEnv a("VORN_STATE_DIR", c.vorn), b("VORND_STATE_DIR", c.vornd), h("HOME", c.home);
        EXPECT_EQ(default_state_dir(), c.want);
    }
    {
        // With HOME unset as well, the temporary folder takes its place as the base.
        qvtest::ScopedEnv a("VORN_STATE_DIR", std::nullopt), b("VORND_STATE_DIR", std::nullopt), h("HOME", std::nullopt),
            t("TMPDIR", tmp.path().string());
        EXPECT_EQ(default_state_dir(), tmp / ".vornd/state");
    }

    // Created with its parents and made canonical; failures carry their context.
    auto made = absolute_state_dir(tmp / "x" / ".." / "deep" / "state");
    ASSERT_TRUE(made) << made.error().report();
    // The ".." is resolved in the result, so the returned path no longer mentions x.
    EXPECT_EQ(*made, fs::canonical(tmp / "deep" / "state"));
    auto empty = absolute_state_dir("");
    ASSERT_FALSE(empty);
    // An empty path gets past the creating step and fails when it is made canonical, which is why
    // the message differs from the one for a blocked folder below.
    EXPECT_EQ(empty.error().message(), "canonicalizing state dir \"\"");
    tmp.write("file", "");
    // A plain file stands where a parent folder is needed, so the folder cannot be created.
    auto blocked = absolute_state_dir(tmp / "file" / "state");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "creating state dir \"" + (tmp / "file" / "state").string() + "\"");
    // The message holds the context, and the failure beneath it is kept as a single separate
    // cause.
    EXPECT_EQ(blocked.error().causes().size(), 1u);
}

TEST(Cli, NumbersAndRepositoryUrls) {
    // One leading plus is accepted, and the rest must be digits, with no blanks around them.
    // 18446744073709551615 is the largest 64-bit value and the next number is too large. An empty
    // text has a message of its own, while a lone "+" counts as an invalid digit.
    struct Case {
        const char* in;
        std::optional<std::uint64_t> value;
        const char* error;
    } cases[] = {
        {"42", 42, nullptr},
        {"+7", 7, nullptr},
        {"18446744073709551615", 18446744073709551615ull, nullptr},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"++1", std::nullopt, "invalid digit found in string"},
        {" 5", std::nullopt, "invalid digit found in string"},
        {"-5", std::nullopt, "invalid digit found in string"},
        {"1e3", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = cli::parse_u64(c.in);
        if (c.value) {
            ASSERT_TRUE(r) << c.in;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.error) << c.in;
        }
    }
    // 4294967296 is 2^32, one more than 32 bits can hold; the 64-bit parser would take it.
    EXPECT_EQ(cli::parse_u32("4294967296").error().message(), "number too large to fit in target type");

    std::ostringstream err;
    // Three slashes go in one step, with one notice for the whole removal.
    EXPECT_EQ(normalize_tl_repo("https://mirror/tl///", err), "https://mirror/tl");
    EXPECT_EQ(err.str(), "[vornd] --tl-repo trailing slash removed: tlmgr would 404 on it\n");
    err.str("");
    EXPECT_EQ(normalize_tl_repo("///", err), "");
    // The slashes after "file:" are not at the end, so the address stays as it is. err is not
    // cleared after the "///" call, and the single notice found below is that call's.
    EXPECT_EQ(normalize_tl_repo("file:///srv/tl", err), "file:///srv/tl");
    EXPECT_EQ(err.str(), "[vornd] --tl-repo trailing slash removed: tlmgr would 404 on it\n");
}

TEST(Cli, PrebakeOptions) {
    Harness h;
    // A repeated option takes its last value, so /b replaces /a.
    EXPECT_EQ(h.run({"prebake", "--quarvelle", "/a", "--prune", "--quarvelle", "/b"}), 0);
    EXPECT_EQ(h.prebake_args, std::make_pair(fs::path("/b"), true));
    // The JSON library keeps object keys sorted, so "format" is printed before "ok" although the
    // hook lists them the other way round.
    EXPECT_EQ(h.out.str(), "{\"format\":\"qv\",\"ok\":true}\n");
    EXPECT_EQ(h.run({"prebake"}), 0);
    // Without --quarvelle the default program is used, the same one serve falls back to.
    EXPECT_EQ(h.prebake_args->first, default_quarvelle_headless());
    EXPECT_EQ(default_quarvelle_headless().filename(), "quarvelle-headless");
    EXPECT_EQ(default_quarvelle_headless(), qvtest::program("quarvelle-headless"));
    EXPECT_EQ(h.run({"prebake", "--quarvelle"}), 1);
    EXPECT_EQ(h.err.str(), "Error: --quarvelle needs a value\n");
    EXPECT_EQ(h.run({"prebake", "--fast"}), 1);
    EXPECT_EQ(h.err.str(), "Error: unknown prebake flag --fast\n");
}

TEST(Cli, BootstrapOptionsAndEnvironmentFallbacks) {
    CleanEnv clean;
    Harness h;
    // Lines are trimmed, and blank ones are skipped. A "#" starts a comment when it is the first
    // character left after trimming, so "biblatex # kept" stays whole while the tab-indented
    // comment goes. The last line counts without a newline at its end.
    auto list = h.tmp.write("packages.txt", "  amsmath  \n\n# comment\nbiblatex # kept\r\n\t#also comment\nlast");
    {
        // The variables are read leniently: the empty scheme gives way to scheme-small, " 99 " is
        // trimmed to 99, and "-5" is not a valid number, so the install timeout stays at its
        // default of 240 seconds.
        qvtest::ScopedEnv root("VORND_TL_ROOT", "/env/root"), repo("VORND_TL_REPO", "https://env/repo/"),
            scheme("VORND_TL_SCHEME", ""), bt("VORND_BOOTSTRAP_TIMEOUT_SECS", " 99 "),
            it("VORND_INSTALL_TIMEOUT_SECS", "-5");
        EXPECT_EQ(h.run({"bootstrap-tl", "--package-list", list.string()}), 0) << h.err.str();
        ASSERT_TRUE(h.bootstrap_opts);
        EXPECT_EQ(h.bootstrap_opts->tl_root, "/env/root");
        EXPECT_EQ(h.bootstrap_opts->tl_repo, "https://env/repo");
        EXPECT_EQ(h.bootstrap_opts->scheme, "scheme-small");
        EXPECT_EQ(h.bootstrap_opts->bootstrap_timeout, std::chrono::seconds(99));
        EXPECT_EQ(h.bootstrap_opts->install_timeout, std::chrono::seconds(240));
        EXPECT_EQ(h.bootstrap_opts->packages, (std::vector<std::string>{"amsmath", "biblatex # kept", "last"}));
        EXPECT_FALSE(h.bootstrap_opts->op_id);
        // Each event is one line of JSON on standard output, the final result last. Notices go to
        // the error stream, so a reader of the events does not meet them.
        EXPECT_EQ(h.out.str(), "{\"ev\":\"tl_bootstrap\",\"phase\":\"download\"}\n{\"ev\":\"tl_bootstrap\",\"ok\":true}\n");
        EXPECT_EQ(h.err.str(), "[vornd] --tl-repo trailing slash removed: tlmgr would 404 on it\n");

        // Options win; an empty --scheme is taken as it is; numbers as options are strict.
        EXPECT_EQ(h.run({"bootstrap-tl", "--tl-root", "/opt", "--scheme", "", "--install-timeout-secs", "+30"}), 0);
        EXPECT_EQ(h.bootstrap_opts->tl_root, "/opt");
        EXPECT_EQ(h.bootstrap_opts->scheme, "");
        EXPECT_EQ(h.bootstrap_opts->install_timeout, std::chrono::seconds(30));
        // No --package-list this time: the list of the run before does not carry over.
        EXPECT_TRUE(h.bootstrap_opts->packages.empty());
        // The same text was accepted from the variable above. As an option it is an error, because
        // the user typed it for this run.
        EXPECT_EQ(h.run({"bootstrap-tl", "--bootstrap-timeout-secs", " 99 "}), 1);
        EXPECT_EQ(h.err.str(),
                  "Error: invalid value \" 99 \" for --bootstrap-timeout-secs: invalid digit found in string\n");
    }
    // The guards of the block above are gone here, so the root and the repository have to come
    // from the arguments. An option without its value is reported before the check for required
    // settings. In the last row the byte E9 opens a multi-byte UTF-8 sequence that nothing
    // completes, so the file is not valid UTF-8.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{"bootstrap-tl", "--tl-repo", "r"}, "bootstrap-tl requires --tl-root (or VORND_TL_ROOT)"},
        {{"bootstrap-tl", "--tl-root", "/r"}, "bootstrap-tl requires --tl-repo (or VORND_TL_REPO)"},
        {{"bootstrap-tl", "--tl-repo", "r", "--tl-root"}, "--tl-root needs a value"},
        {{"bootstrap-tl", "--verbose"}, "unknown bootstrap-tl flag --verbose"},
        {{"bootstrap-tl", "--tl-root", "/r", "--tl-repo", "u", "--package-list", (h.tmp / "none").string()},
         "cannot read package list \"" + (h.tmp / "none").string() + "\": No such file or directory"},
        {{"bootstrap-tl", "--tl-root", "/r", "--tl-repo", "u", "--package-list", h.tmp.path().string()},
         "cannot read package list \"" + h.tmp.path().string() + "\": Is a directory"},
        {{"bootstrap-tl", "--tl-root", "/r", "--tl-repo", "u", "--package-list",
          h.tmp.write("latin1", "caf\xE9").string()},
         "cannot read package list \"" + (h.tmp / "latin1").string() + "\": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // run() does not clear this field, and a value from an earlier run would make the check
        // below fail.
        h.bootstrap_opts.reset();
        EXPECT_EQ(h.run(c.args), 1) << c.error;
        EXPECT_EQ(h.err.str(), "Error: " + c.error + "\n");
        EXPECT_FALSE(h.bootstrap_opts) << c.error;
    }
}

TEST(Cli, BootstrapFailureExitsOne) {
    CleanEnv clean;
    Harness h;
    // A copy of the harness hooks with the bootstrap one replaced. Harness::run builds its own
    // set, so main is called directly further down.
    MainHooks hooks = h.hooks();
    hooks.bootstrap = [](const pkg_bootstrap::BootstrapOpts&, const auth::KillSwitch& ks,
                         const std::function<void(const nlohmann::json&)>&) {
        // The switch the bootstrap runs under is the one SIGTERM trips: the handler only
        // wakes the watcher thread, which trips it.
        EXPECT_TRUE(cli_kill().has_value() && cli_kill()->same_as(ks));
        EXPECT_FALSE(ks.tripped());
        ::kill(::getpid(), SIGTERM);
        // The switch is tripped from another thread, so the test polls for it: 500 rounds of 10
        // ms, at most about 5 seconds. Without a handler in place, SIGTERM would end the test
        // program itself.
        for (int i = 0; i < 500 && !ks.tripped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ks.tripped());
        return BootstrapResult{nlohmann::json{{"ok", false}},
                               std::make_pair(reasons::Reason::pkg_tool_missing("curl"), "curl not found")};
    };
    int rc = vornd::main({"bootstrap-tl", "--tl-root", "/r", "--tl-repo", "u"}, hooks, Io{h.out, h.err, &h.lock});
    EXPECT_EQ(rc, 1);
    // A failed bootstrap still prints its final JSON on standard output. The reason code and the
    // detail go to the error stream, and the status becomes 1.
    EXPECT_EQ(h.out.str(), "{\"ok\":false}\n");
    EXPECT_EQ(h.err.str(), "[vornd] bootstrap-tl failed (pkg:tool_missing:curl): curl not found\n");
}

TEST(Serve, DefaultsWithNoArgumentsAndNoVariables) {
    CleanEnv clean;
    Harness h;
    // These guards must come after the Harness, whose own guard sets VORN_STATE_DIR. With both
    // variables unset, the folder under HOME is the one left to be chosen.
    qvtest::ScopedEnv a("VORN_STATE_DIR", std::nullopt), b("VORND_STATE_DIR", std::nullopt),
        home("HOME", (h.tmp / "home").string());
    ASSERT_EQ(h.run({}), 0) << h.err.str();
    ASSERT_TRUE(h.served);
    const auto& o = *h.served;
    // The home folder does not exist beforehand, so serve has to create it together with its
    // subfolders before the path can be made canonical.
    EXPECT_EQ(o.state_dir, fs::canonical(h.tmp / "home/.vornd/state"));
    EXPECT_EQ(o.quarvelle, default_quarvelle_headless());
    EXPECT_EQ(o.quiet_ms, 1000u);
    EXPECT_FALSE(o.disable_fast);
    EXPECT_TRUE(o.raster_pdf);
    EXPECT_FALSE(o.pdfpage_max_bytes);
    EXPECT_EQ(o.raster_probe_timeout, std::chrono::milliseconds(10000));
    EXPECT_TRUE(o.stream);
    EXPECT_TRUE(o.stream_dvi);
    EXPECT_TRUE(o.stream_xdv_walk);  // on by default on Linux: stock xelatex writes no ship log
    EXPECT_EQ(o.stream_min_pages, 24u);
    EXPECT_EQ(o.stream_auth_grace, std::chrono::milliseconds(15000));
    EXPECT_TRUE(o.best_effort);
    EXPECT_EQ(o.cite_store_max_entries, 4u);
    EXPECT_EQ(o.cite_hold_max_jobs, 3u);
    EXPECT_EQ(o.cite_hold_max_secs, 60u);
    // No tree root or repository is configured, so auto-install is off, nothing is pending and no
    // bootstrap is offered.
    EXPECT_FALSE(o.auto_install);
    EXPECT_FALSE(o.auto_install_pending);
    EXPECT_FALSE(o.bootstrap);
    // 200 MiB, that is 200 * 1024 * 1024 bytes.
    EXPECT_EQ(o.raster_cache_max_bytes, 209715200u);
    EXPECT_EQ(h.err.str(), "");
}

TEST(Serve, VariableRules) {
    using Opts = server::ServeOpts;
    // A switch that is on by default goes off for exactly "0"; empty or "false" leaves it on.
    // Numbers that cannot be read give the default without stopping the start. Blanks are not
    // treated alike: " 30" for VORND_STREAM_MIN_PAGES is rejected and 24 stays, while " 4096" for
    // VORND_PDFPAGE_MAX_BYTES is trimmed and used.
    struct Case {
        const char* var;
        std::optional<std::string> value;
        std::function<bool(const Opts&)> holds;
        const char* what;
    } cases[] = {
        {"VORND_RASTER_PDF", "", [](const Opts& o) { return o.raster_pdf; }, "empty leaves raster pdf on"},
        {"VORND_RASTER_PDF", "0", [](const Opts& o) { return !o.raster_pdf; }, "0 turns it off"},
        {"VORND_RASTER_PDF", "false", [](const Opts& o) { return o.raster_pdf; }, "false leaves it on"},
        {"VORND_DISABLE_FAST", "", [](const Opts& o) { return !o.disable_fast; }, "empty leaves the preview on"},
        {"VORND_DISABLE_FAST", "1", [](const Opts& o) { return o.disable_fast; }, "1 disables it"},
        {"VORND_DISABLE_FAST", "0", [](const Opts& o) { return !o.disable_fast; }, "0 leaves it on"},
        {"VORND_STREAM_XDV_WALK", "", [](const Opts& o) { return o.stream_xdv_walk; }, "empty leaves the walk on"},
        {"VORND_STREAM_XDV_WALK", "0", [](const Opts& o) { return !o.stream_xdv_walk; }, "0 turns it off"},
        {"VORND_STREAM", "0", [](const Opts& o) { return !o.stream; }, "0 turns streaming off"},
        {"VORND_STREAM_DVI", "0", [](const Opts& o) { return !o.stream_dvi; }, "0 turns the dvi tail off"},
        {"VORND_BEST_EFFORT", "0", [](const Opts& o) { return !o.best_effort; }, "0 turns best effort off"},
        {"VORND_STREAM_MIN_PAGES", " 30", [](const Opts& o) { return o.stream_min_pages == 24; }, "untrimmed"},
        {"VORND_STREAM_MIN_PAGES", "30", [](const Opts& o) { return o.stream_min_pages == 30; }, "read"},
        {"VORND_STREAM_MIN_PAGES", "4294967296", [](const Opts& o) { return o.stream_min_pages == 24; }, "u32"},
        {"VORND_STREAM_AUTH_GRACE_MS", " 500 ", [](const Opts& o) { return o.stream_auth_grace.count() == 500; },
         "trimmed"},
        {"VORND_RASTER_PROBE_MS", "abc", [](const Opts& o) { return o.raster_probe_timeout.count() == 10000; },
         "bad number gives the default"},
        {"VORND_PDFPAGE_MAX_BYTES", "0", [](const Opts& o) { return !o.pdfpage_max_bytes; }, "0 is absent"},
        {"VORND_PDFPAGE_MAX_BYTES", " 4096", [](const Opts& o) { return o.pdfpage_max_bytes == 4096u; }, "trimmed"},
        {"VORND_CITE_STORE_MAX_ENTRIES", "+0", [](const Opts& o) { return o.cite_store_max_entries == 0; }, "plus"},
        {"VORND_CITE_HOLD_MAX_JOBS", "7", [](const Opts& o) { return o.cite_hold_max_jobs == 7; }, "read"},
        {"VORND_CITE_HOLD_MAX_SECS", "9 ", [](const Opts& o) { return o.cite_hold_max_secs == 60; }, "untrimmed"},
        {"VORND_SANDBOX", "", [](const Opts&) { return true; }, "empty sandbox starts"},
        {"VORND_SANDBOX", "off", [](const Opts&) { return true; }, "off starts"},
    };
    for (const auto& c : cases) {
        // The order matters: CleanEnv unsets the variables first, then the guard for this row sets
        // its one. Both are undone at the end of the round, so the rows do not influence each
        // other.
        CleanEnv clean;
        Harness h;
        qvtest::ScopedEnv v(c.var, c.value);
        ASSERT_EQ(h.run({}), 0) << c.var << ": " << c.what << ": " << h.err.str();
        EXPECT_TRUE(c.holds(*h.served)) << c.var << ": " << c.what;
    }
}

// Every option and variable serve reads: serve takes it to its setting, and the usage
// text names it in the form serve accepts (a variable that switches something off by
// "0" is shown with its "=0").
TEST(Serve, UsageTextNamesEveryOptionAndVariableServeReads) {
    using Opts = server::ServeOpts;
    using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
    qvtest::TempDir tmp("vorn-usage");
    const std::string dir = (tmp / "mine").string();
    // The folder is made canonical when the check is called, after the run has created it. Doing
    // it while the table is built would throw, since the folder does not exist yet.
    const auto in_dir = [&](const Opts& o) { return o.state_dir == fs::canonical(dir); };
    // holds checks the setting that the arguments or variables should have produced, and named
    // lists the texts the usage must contain for them. A row whose effect does not show in
    // ServeOpts has a holds that returns true, so there an accepted start and the usage text are
    // what is tested.
    struct Case {
        Args args;
        Env env;
        std::function<bool(const Opts&)> holds;
        std::vector<std::string> named;
    } cases[] = {
        {{"--state-dir", dir}, {}, in_dir, {"[--state-dir <dir>]"}},
        {{}, {{"VORN_STATE_DIR", dir}}, in_dir, {"VORN_STATE_DIR"}},
        {{}, {{"VORN_STATE_DIR", std::nullopt}, {"VORND_STATE_DIR", dir}}, in_dir, {"VORND_STATE_DIR"}},
        {{},
         {{"VORN_STATE_DIR", std::nullopt}, {"VORND_STATE_DIR", std::nullopt}, {"HOME", dir}},
         [&](const Opts& o) { return o.state_dir == fs::canonical(dir) / ".vornd/state"; },
         {"$HOME/.vornd/state"}},
        {{"--quarvelle", "/q"}, {}, [](const Opts& o) { return o.quarvelle == "/q"; }, {"[--quarvelle <bin>]"}},
        {{"--quiet-ms", "250"}, {}, [](const Opts& o) { return o.quiet_ms == 250; }, {"[--quiet-ms 1000]"}},
        {{"--no-fast"}, {}, [](const Opts& o) { return o.disable_fast; }, {"[--no-fast]"}},
        {{}, {{"VORND_DISABLE_FAST", "1"}}, [](const Opts& o) { return o.disable_fast; }, {"VORND_DISABLE_FAST=1"}},
        {{"--no-raster-pdf"}, {}, [](const Opts& o) { return !o.raster_pdf; }, {"[--no-raster-pdf]"}},
        {{}, {{"VORND_RASTER_PDF", "0"}}, [](const Opts& o) { return !o.raster_pdf; }, {"VORND_RASTER_PDF=0"}},
        {{},
         {{"VORND_PDFPAGE_MAX_BYTES", "4096"}},
         [](const Opts& o) { return o.pdfpage_max_bytes == 4096u; },
         {"VORND_PDFPAGE_MAX_BYTES"}},
        {{},
         {{"VORND_RASTER_PROBE_MS", "500"}},
         [](const Opts& o) { return o.raster_probe_timeout.count() == 500; },
         {"VORND_RASTER_PROBE_MS"}},
        {{"--stream-min-pages", "30"},
         {},
         [](const Opts& o) { return o.stream_min_pages == 30; },
         {"[--stream-min-pages 24]"}},
        {{},
         {{"VORND_STREAM_MIN_PAGES", "30"}},
         [](const Opts& o) { return o.stream_min_pages == 30; },
         {"VORND_STREAM_MIN_PAGES"}},
        {{"--no-stream"}, {}, [](const Opts& o) { return !o.stream; }, {"[--no-stream]"}},
        {{}, {{"VORND_STREAM", "0"}}, [](const Opts& o) { return !o.stream; }, {"VORND_STREAM=0"}},
        {{"--no-stream-dvi"}, {}, [](const Opts& o) { return !o.stream_dvi; }, {"[--no-stream-dvi]"}},
        {{}, {{"VORND_STREAM_DVI", "0"}}, [](const Opts& o) { return !o.stream_dvi; }, {"VORND_STREAM_DVI=0"}},
        {{"--no-stream-xdv-walk"}, {}, [](const Opts& o) { return !o.stream_xdv_walk; }, {"[--no-stream-xdv-walk]"}},
        {{},
         {{"VORND_STREAM_XDV_WALK", "0"}},
         [](const Opts& o) { return !o.stream_xdv_walk; },
         {"VORND_STREAM_XDV_WALK=0"}},
        {{},
         {{"VORND_STREAM_AUTH_GRACE_MS", "500"}},
         [](const Opts& o) { return o.stream_auth_grace.count() == 500; },
         {"VORND_STREAM_AUTH_GRACE_MS"}},
        {{"--no-best-effort"}, {}, [](const Opts& o) { return !o.best_effort; }, {"[--no-best-effort]"}},
        {{}, {{"VORND_BEST_EFFORT", "0"}}, [](const Opts& o) { return !o.best_effort; }, {"VORND_BEST_EFFORT=0"}},
        {{"--cite-store-max-entries", "0"},
         {},
         [](const Opts& o) { return o.cite_store_max_entries == 0; },
         {"[--cite-store-max-entries 4]"}},
        {{},
         {{"VORND_CITE_STORE_MAX_ENTRIES", "0"}},
         [](const Opts& o) { return o.cite_store_max_entries == 0; },
         {"VORND_CITE_STORE_MAX_ENTRIES"}},
        {{"--cite-hold-max-jobs", "7"},
         {},
         [](const Opts& o) { return o.cite_hold_max_jobs == 7; },
         {"[--cite-hold-max-jobs 3]"}},
        {{},
         {{"VORND_CITE_HOLD_MAX_JOBS", "7"}},
         [](const Opts& o) { return o.cite_hold_max_jobs == 7; },
         {"VORND_CITE_HOLD_MAX_JOBS"}},
        {{"--cite-hold-max-secs", "9"},
         {},
         [](const Opts& o) { return o.cite_hold_max_secs == 9; },
         {"[--cite-hold-max-secs 60]"}},
        {{},
         {{"VORND_CITE_HOLD_MAX_SECS", "9"}},
         [](const Opts& o) { return o.cite_hold_max_secs == 9; },
         {"VORND_CITE_HOLD_MAX_SECS"}},
        {{"--auto-install", "--tl-root", "/tl", "--tl-repo", "https://m/tl", "--tl-file-index", "/idx",
          "--install-timeout-secs", "12"},
         {},
         [](const Opts& o) {
             // One install timeout and one file index reach the auto-install settings, whether
             // they are given as options here or as variables in the next row.
             return o.auto_install && o.auto_install->tl_root == "/tl" && o.auto_install->file_index == "/idx" &&
                    o.auto_install->install_timeout == std::chrono::seconds(12);
         },
         {"[--auto-install --tl-root <dir> --tl-repo <url>", "[--tl-file-index <url-or-path>]",
          "[--install-timeout-secs 240]"}},
        {{},
         {{"VORND_AUTO_INSTALL", "1"},
          {"VORND_TL_ROOT", "/tl"},
          {"VORND_TL_REPO", "https://m/tl"},
          {"VORND_TL_FILE_INDEX", "/idx"},
          {"VORND_INSTALL_TIMEOUT_SECS", "12"},
          {"VORND_BOOTSTRAP_TIMEOUT_SECS", "77"}},
         [](const Opts& o) {
             // A root together with a repository also sets up a bootstrap. The install timeout of
             // 12 seconds goes to both parts, while the 77 seconds apply to the bootstrap as a
             // whole.
             return o.auto_install && o.auto_install->file_index == "/idx" && o.bootstrap &&
                    o.bootstrap->bootstrap_timeout == std::chrono::seconds(77) &&
                    o.bootstrap->install_timeout == std::chrono::seconds(12);
         },
         {"VORND_AUTO_INSTALL=1", "VORND_TL_ROOT", "VORND_TL_REPO", "VORND_TL_FILE_INDEX", "VORND_INSTALL_TIMEOUT_SECS",
          "VORND_BOOTSTRAP_TIMEOUT_SECS"}},
        {{"--sandbox", "off"}, {}, [](const Opts&) { return true; }, {"[--sandbox off|required]"}},
        {{"--sandbox=off"}, {}, [](const Opts&) { return true; }, {"[--sandbox=off|required]"}},
        {{}, {{"VORND_SANDBOX", "off"}}, [](const Opts&) { return true; }, {"VORND_SANDBOX"}},
        {{"--stream-mode", "auth", "--stream-engine", "x"},
         {},
         [](const Opts&) { return true; },
         {"--stream-mode", "--stream-engine"}},
        {{},
         {{"VORND_STREAM_MODE", "auth"}, {"VORND_STREAM_ENGINE", "x"}},
         [](const Opts&) { return true; },
         {"VORND_STREAM_MODE", "VORND_STREAM_ENGINE"}},
    };
    const std::string& usage = usage_text();
    for (const auto& c : cases) {
        CleanEnv clean;
        Harness h;
        // Created after clean and h, so a row may override the state folder variable that the
        // harness has set. Locals are destroyed in reverse order, so the harness value comes back
        // first and then the machine's own.
        std::vector<std::unique_ptr<qvtest::ScopedEnv>> env;
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<qvtest::ScopedEnv>(k, v));
        // back() needs a non-empty list, so a row without arguments must set at least one
        // variable.
        const std::string label = c.args.empty() ? c.env.back().first : c.args.front();
        ASSERT_EQ(h.run(c.args), 0) << label << ": " << h.err.str();
        EXPECT_TRUE(c.holds(*h.served)) << label;
        for (const auto& n : c.named) EXPECT_NE(usage.find(n), std::string::npos) << label << ": the usage lacks " << n;
    }
    // The variables the serve tests clear are the ones vornd reads: each is named.
    for (const char* v : kServeVars) EXPECT_NE(usage.find(v), std::string::npos) << v;
}

TEST(Serve, OptionErrorsAndWarnings) {
    // Status 1 is a refusal and must leave the server unstarted. Status 0 with a text is a
    // warning: the old streaming settings are accepted and ignored, and serving starts. An empty
    // option value and an empty variable can differ, as --stream-mode warns for "" and
    // VORND_STREAM_MODE does not.
    struct Case {
        Args args;
        std::vector<std::pair<const char*, std::string>> env;
        int status;
        std::string err;
    } cases[] = {
        {{"--stream-min-pages", "4294967296"},
         {},
         1,
         "Error: invalid value \"4294967296\" for --stream-min-pages: number too large to fit in target type\n"},
        {{"--quiet-ms", ""},
         {},
         1,
         "Error: invalid value \"\" for --quiet-ms: cannot parse integer from empty string\n"},
        // An option whose value is missing is named, whichever kind of value it takes.
        {{"--quiet-ms"}, {}, 1, "Error: --quiet-ms needs a value\n"},
        {{"--state-dir"}, {}, 1, "Error: --state-dir needs a value\n"},
        {{"--no-fast", "--sandbox"}, {}, 1, "Error: --sandbox needs a value\n"},
        {{"--stream-min-pages"}, {}, 1, "Error: --stream-min-pages needs a value\n"},
        {{"--sandbox=off"}, {}, 0, ""},
        {{"--sandbox", "off"}, {}, 0, ""},
        {{"--sandbox="}, {}, 1, "Error: --sandbox: expected off or required, got \"\"\n"},
        {{"--sandbox", "strict"}, {}, 1, "Error: --sandbox: expected off or required, got \"strict\"\n"},
        {{},
         {{"VORND_SANDBOX", "required"}},
         1,
         "Error: --sandbox=required: this build has no sandbox; refusing to serve\n"},
        {{"--sandbox=required", "--auto-install"},
         {},
         1,
         "Error: --sandbox=required: --auto-install needs the network; refusing to serve\n"},
        {{"--sandbox=required", "--tl-root", "/r", "--tl-repo", "u"},
         {},
         1,
         "Error: --sandbox=required: a tree bootstrap (--tl-root + --tl-repo) needs the network; refusing to serve\n"},
        {{"--auto-install"}, {}, 1, "Error: --auto-install requires --tl-root (or VORND_TL_ROOT)\n"},
        {{"--auto-install", "--tl-root", "/r"}, {}, 1, "Error: --auto-install requires --tl-repo (or VORND_TL_REPO)\n"},
        {{"--stream-mode", "auth"}, {}, 0, ""},
        {{"--stream-mode", ""},
         {},
         0,
         "[vornd] --stream-mode \"\" ignored: the racer path was removed; streaming always tails the authoritative "
         "compile\n"},
        {{"--stream-engine", "x"}, {}, 0, "[vornd] --stream-engine \"x\" ignored: the racer path was removed\n"},
        {{}, {{"VORND_STREAM_MODE", ""}}, 0, ""},
        {{},
         {{"VORND_STREAM_MODE", "race"}},
         0,
         "[vornd] VORND_STREAM_MODE \"race\" ignored: the racer path was removed; streaming always tails the "
         "authoritative compile\n"},
        {{},
         {{"VORND_STREAM_ENGINE", ""}},
         0,
         "[vornd] VORND_STREAM_ENGINE ignored: the racer path was removed; no standalone stream engine is spawned\n"},
    };
    for (const auto& c : cases) {
        CleanEnv clean;
        Harness h;
        std::vector<std::unique_ptr<qvtest::ScopedEnv>> env;
        for (const auto& [k, v] : c.env) env.push_back(std::make_unique<qvtest::ScopedEnv>(k, v));
        // Rows without arguments are named after their first variable, so they have to have one.
        std::string label = c.args.empty() ? c.env.front().first : c.args[0];
        EXPECT_EQ(h.run(c.args), c.status) << label;
        EXPECT_EQ(h.err.str(), c.err) << label;
        // Ties the status to the effect: the serve hook was reached exactly when the command ended
        // with 0.
        EXPECT_EQ(h.served.has_value(), c.status == 0) << label;
    }
}

// A number serve cannot read is refused with the option it was given to and the value,
// whichever numeric option it is; so is a sandbox this build does not have.
TEST(Serve, RefusalsNameWhatWasRefused) {
    // Every option the usage shows with a number, and whether its value is 32 bits wide.
    const std::map<std::string, bool> numeric = {
        {"--quiet-ms", false},          {"--stream-min-pages", true},    {"--cite-store-max-entries", false},
        {"--cite-hold-max-jobs", true}, {"--cite-hold-max-secs", false}, {"--install-timeout-secs", false},
    };
    const std::string& usage = usage_text();
    // Cuts out the part of the usage that belongs to serve, so numeric options of other
    // subcommands do not get into the comparison.
    const std::size_t from = usage.find("  vornd [serve]"), to = usage.find("  vornd bootstrap-tl");
    // A missing serve line gives npos, the largest value, and fails here. The check also keeps the
    // length to - from below from wrapping around.
    ASSERT_LT(from, to);
    const std::string serve_usage = usage.substr(from, to - from);
    // Matches a bracketed option followed by digits, such as "[--quiet-ms 1000]", and captures its
    // name. "[--state-dir <dir>]" has no digits and is passed over.
    const std::regex shown(R"(\[(--[a-z-]+) [0-9]+\])");
    std::set<std::string> listed, tabled;
    for (auto it = std::sregex_iterator(serve_usage.begin(), serve_usage.end(), shown); it != std::sregex_iterator();
         ++it)
        listed.insert((*it)[1]);
    for (const auto& [option, is_32] : numeric) tabled.insert(option);
    // Equality works in both directions: a numeric option added to the usage fails the test until
    // it is in the table, and so does one that is in the table but has left the usage.
    EXPECT_EQ(listed, tabled);

    struct Bad {
        const char* value;
        const char* fault;
        // Marks a value that is too large for 32 bits but fits in 64. It is skipped for the 64-bit
        // options, which would accept it.
        bool only_32 = false;
    } bad[] = {
        {"abc", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"-1", "invalid digit found in string"},
        {"1e3", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
        {"4294967296", "number too large to fit in target type", true},
    };
    for (const auto& [option, is_32] : numeric)
        for (const auto& b : bad) {
            if (b.only_32 && !is_32) continue;
            // A new environment and harness for each pair of option and value, so that served
            // being empty is a statement about this run.
            CleanEnv clean;
            Harness h;
            EXPECT_EQ(h.run({"serve", "--no-fast", option, b.value}), 1) << option << " " << b.value;
            EXPECT_EQ(h.err.str(),
                      "Error: invalid value " + text::quoted(b.value) + " for " + option + ": " + b.fault + "\n");
            EXPECT_FALSE(h.served) << option << " " << b.value;
        }

    // The setting is refused from either form of the option and from the variable. In the last row
    // the option says required and the variable says off, and the refusal shows that the option
    // wins.
    struct Case {
        Args args;
        std::optional<std::string> variable;
    } sandbox[] = {
        {{"serve", "--sandbox=required"}, std::nullopt},
        {{"--sandbox", "required"}, std::nullopt},
        {{"serve"}, "required"},
        {{"serve", "--sandbox=required"}, "off"},
    };
    for (const auto& c : sandbox) {
        CleanEnv clean;
        Harness h;
        qvtest::ScopedEnv var("VORND_SANDBOX", c.variable);
        EXPECT_EQ(h.run(c.args), 1) << c.args.back();
        EXPECT_EQ(h.err.str(), "Error: --sandbox=required: this build has no sandbox; refusing to serve\n");
        EXPECT_FALSE(h.served);
    }
}

TEST(Serve, TreeSettingsBootstrapAndAutoInstall) {
    CleanEnv clean;
    Harness h;
    // The root comes from the variable alone, while the repository is given both ways. The notice
    // about the trailing slash shows that the option's value was the one used.
    qvtest::ScopedEnv root("VORND_TL_ROOT", "/tl"), repo("VORND_TL_REPO", "https://m/tl"),
        bt("VORND_BOOTSTRAP_TIMEOUT_SECS", "77");
    // Neither an unmanaged tree nor a relative cache path stops the start. Both are reported on
    // the error stream, and serving begins with status 0.
    h.tree_ok = false;
    h.relative_var = std::make_pair(std::string("HOME"), std::string("rel/home"));
    ASSERT_EQ(h.run({"--auto-install", "--tl-repo", "https://m/tl/", "--install-timeout-secs", "12", "--tl-file-index",
                     "/idx.json"}),
              0);
    // Refers into h.served, which the next run clears, so o must not be read after that. The
    // second half of the test goes through h.served again.
    const auto& o = *h.served;
    EXPECT_EQ(h.err.str(),
              "[vornd] warning: HOME=rel/home is a relative path; the engines have no format cache, so the fast preview "
              "cannot start\n"
              "[vornd] --tl-repo trailing slash removed: tlmgr would 404 on it\n"
              "[vornd] auto-install REFUSED (pkg:tree_not_managed): no marker (pending: a successful bootstrap_tl "
              "re-validates)\n");
    EXPECT_FALSE(o.auto_install);
    // The refused settings are kept complete, slash removed and timeout included, so that
    // auto-install can be turned on later without reading the options again.
    ASSERT_TRUE(o.auto_install_pending);
    EXPECT_EQ(o.auto_install_pending->tl_root, "/tl");
    EXPECT_EQ(o.auto_install_pending->tl_repo, "https://m/tl");
    EXPECT_EQ(o.auto_install_pending->file_index, "/idx.json");
    EXPECT_EQ(o.auto_install_pending->install_timeout, std::chrono::seconds(12));
    ASSERT_TRUE(o.bootstrap);
    EXPECT_EQ(o.bootstrap->tl_repo, "https://m/tl");
    EXPECT_EQ(o.bootstrap->bootstrap_timeout, std::chrono::seconds(77));
    EXPECT_EQ(o.bootstrap->install_timeout, std::chrono::seconds(12));

    h.tree_ok = true;
    h.relative_var.reset();
    // Same tree settings from the variables, now with a tree that passes: the settings move from
    // pending to active.
    ASSERT_EQ(h.run({"--auto-install"}), 0);
    EXPECT_TRUE(h.served->auto_install);
    EXPECT_FALSE(h.served->auto_install_pending);
}

// The built program, black-box: exit statuses and the state folder it creates.
TEST(VorndProgram, ExitStatusesAndStateDirectory) {
    qvtest::TempDir tmp("vorn-prog");
    auto vornd = qvtest::program("vornd").string();
    // The runs that stop before serving get a state folder in the test's own: a start
    // refused for its options has made its state folder by then.
    qvtest::RunOptions refused;
    // A separate variable for the child program; without it a refused start would create its
    // folder wherever the machine's environment points.
    refused.env = {{"VORN_STATE_DIR", (tmp / "s1").string()}};
    auto help = qvtest::run({vornd, "--help"}, refused);
    EXPECT_EQ(help.exit_code, 2);
    EXPECT_EQ(help.err, usage_text());
    EXPECT_EQ(help.out, "");
    auto word = qvtest::run({vornd, "compile"}, refused);
    EXPECT_EQ(word.exit_code, 2);
    auto bad = qvtest::run({vornd, "serve", "--frobnicate"}, refused);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Error: unknown serve flag --frobnicate\n");
    auto number = qvtest::run({vornd, "serve", "--quiet-ms", "abc"}, refused);
    EXPECT_EQ(number.exit_code, 1);
    EXPECT_EQ(number.err, "Error: invalid value \"abc\" for --quiet-ms: invalid digit found in string\n");
    auto sandbox = qvtest::run({vornd, "serve", "--sandbox=required"}, refused);
    EXPECT_EQ(sandbox.exit_code, 1);
    EXPECT_EQ(sandbox.err, "Error: --sandbox=required: this build has no sandbox; refusing to serve\n");
    EXPECT_EQ(sandbox.out, "");

    qvtest::RunOptions opt;
    // With VORN_STATE_DIR removed, VORND_STATE_DIR is next in line. HOME points into the test's
    // folder, so a mistaken fallback would show up as a .vornd folder there.
    opt.env = {{"VORN_STATE_DIR", std::nullopt}, {"VORND_STATE_DIR", (tmp / "s2").string()}, {"HOME", tmp.path().string()}};
    auto serve = qvtest::run({vornd, "--no-fast"}, opt);
    EXPECT_TRUE(fs::is_directory(tmp / "s2"));
    EXPECT_FALSE(fs::exists(tmp / ".vornd"));
    // Set but empty is not the same as unset: the empty path is taken and fails, although
    // VORND_STATE_DIR is still there with a usable value.
    opt.env["VORN_STATE_DIR"] = "";
    auto empty = qvtest::run({vornd}, opt);
    EXPECT_EQ(empty.exit_code, 1);
    // Compares the beginning alone, because the cause that follows is the system's own wording.
    EXPECT_EQ(empty.err.rfind("Error: canonicalizing state dir \"\"\n\nCaused by:\n    ", 0), 0u) << empty.err;
}

// The program ends through end_process while threads of its own may still log: what was
// written before reaches its readers (buffered standard output, a buffered log file),
// the status is the one given, and no thread's logging makes it die of a signal.
TEST(VorndProgram, EndingFlushesEverythingWrittenAndKeepsTheStatus) {
    qvtest::TempDir tmp("vorn-end");
    const fs::path out_file = tmp / "out", log_file = tmp / "log";
    // Whether a logging thread collides with the end of the process depends on timing, so the
    // attempt is repeated.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Empties the stdio buffers before the fork. Otherwise the child would inherit pending
        // output of the test program and could write it a second time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A file, so standard output is fully buffered, as a pipe to a host is.
            if (!std::freopen(out_file.c_str(), "w", stdout)) ::_exit(100);
            // The last argument truncates the file, so each round finds its own line and not those
            // of earlier rounds. The "%v" pattern below leaves just the message, which makes an
            // exact comparison possible.
            auto logger = spdlog::basic_logger_mt("end-test", log_file.string(), true);
            logger->set_pattern("%v");
            spdlog::set_default_logger(logger);
            std::atomic<bool> started{false};
            // The thread is detached and never stops, so it is still using the default logger when
            // the process ends. Its messages are at debug level, below the logger's default level
            // of info, and so do not appear in the file.
            std::thread([&started] {
                for (;;) {
                    spdlog::debug("a reader still logging");
                    started = true;
                }
            }).detach();
            while (!started) std::this_thread::yield();
            // C++ streams and stdio share the same buffer by default, so the two lines keep their
            // order. Neither is flushed here; with a file as standard output a newline does not do
            // it either.
            std::cout << "{\"ev\":\"done\"}\n";
            std::printf("a line for the host\n");
            spdlog::warn("the last line logged");
            // Has to end the child here. If it returned, the child would go on as a second copy of
            // the test program.
            vornd::end_process(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Checked before the status is read, since WEXITSTATUS means something only for a normal
        // exit. A death by signal is reported with its number.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_EQ(qvtest::read_file(out_file), "{\"ev\":\"done\"}\na line for the host\n");
        EXPECT_EQ(qvtest::read_file(log_file), "the last line logged\n");
    }
}

TEST(Serve, StartupSweepRunsOnlyWhenServingStarts) {
    CleanEnv clean;
    Harness h;
    qvtest::TempDir engine_tmp("vorn-engtmp");
    // The sweep looks in the temporary folder, so it is pointed at one that holds nothing but this
    // test's file.
    qvtest::ScopedEnv tmpdir("TMPDIR", engine_tmp.path().string());
    const fs::path state = h.tmp / "state";
    // The mirror folder must exist before its tag is computed, since fs::canonical throws for a
    // missing path. The state folder is the one the harness passes to serve, so the later start
    // finds this project in it.
    fs::create_directories(state / "proj1/mirror");
    const std::string tag = figtmp::tag_of(fs::canonical(state / "proj1/mirror"));
    // Left by an engine surely gone: no process has its number (one that a process just
    // freed may be another's again by the time the sweep looks).
    const auto leftover =
        engine_tmp.write("quarvelle-fence-" + tag + "-" + std::to_string(qvtest::kNeverAProcess) + "-0.pdf", "%PDF");

    // A refused start removes nothing.
    EXPECT_EQ(h.run({"--sandbox", "bogus"}), 1);
    EXPECT_TRUE(fs::exists(leftover));
    // Capturing begins after the refused start, so the message found below belongs to the second
    // run.
    vornd_test::LogCapture log;
    // No arguments, so this start is accepted and the sweep runs before the serve hook's result
    // comes back. The one file counted in the message is the leftover.
    EXPECT_EQ(h.run({}), 0);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(log.contains("info removed 1 temp file(s) (figure renders, EPS conversions) that earlier preview "
                             "engines left in " + engine_tmp.path().string() + "/"));
}
