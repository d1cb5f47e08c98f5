// A stand-in tree for the auto-install tests: a repository of the stand-in generator, a
// tree installed from it, TeX Live's kpsewhich copied into the tree's bin folder (so its
// SELFAUTOPARENT is the tree), TEXMFAUXTREES naming the tree, and an install context on
// it; Jobs adds a job runner that writes a chosen log per compile on a manual clock.
#pragma once

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "pkg/tlfixture.h"
#include "pkg_install.h"
#include "sys.h"

namespace vornd::pkg::fixture {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pkg_detect::Needs;

struct Tree : ::testing::Test {
    // The repository's packages; the tree gets "base" and the scheme.
    virtual std::vector<std::string> packages() const {
        return {"base", "vornpkga=tex/latex/vornpkga/vornpkga.sty,tex/latex/vornpkga/t1vornzz.fd", "+vornpkgb",
                "+dupa=tex/latex/dup/same.sty", "+dupb=tex/latex/dupb/same.sty",
                "+vornpkgc=tex/latex/vornpkgc/vornpkgc.sty,tex/latex/vornpkgc/vornpkgc.cfg"};
    }

    vornd_test::TlFixture tl;
    qvtest::TempDir state{"state"};
    qvtest::TempDir build{"build"};
    fs::path bin;
    fs::path trace;
    std::optional<InstallCtx> ctx;
    std::vector<PkgEvent> events;
    std::vector<std::string> phases;
    RoundSinks sinks{[this](const std::string& p) { phases.push_back(p); },
                     [this](PkgEvent e) {
                         // The server's part: the lock an Installed event carries is let go.
                         if (auto* i = std::get_if<PkgEvent::Installed>(&e.v)) {
                             installed_locked.push_back(i->lock.has_value());
                             i->lock.reset();
                         }
                         events.push_back(std::move(e));
                     }};
    std::vector<bool> installed_locked;  // per Installed event: whether it carried the lock

    void SetUp() override {
        auto kpse = sys::find_program("kpsewhich");
        if (!kpse || !sys::find_program("xz") || !sys::find_program("curl"))
            QVTEST_SKIP_MISSING("kpsewhich, xz or curl missing: auto-install rounds not tested");
        tl.make_repo(packages());
        // vornpkga is in the scheme of the repository but leaves the tree again below.
        tl.install_tree();
        bin = tl.root / "bin/x86_64-linux";
        fs::copy_file(fs::canonical(*kpse), bin / "kpsewhich");
        fs::copy_file(fs::canonical(*kpse), bin / "xelatex");  // the engine only has to live here
        qvtest::write_file(tl.root / ".vorn-managed", R"({"bootstrapped_by":"vornd bootstrap-tl"})");
        trace = tl.dir / "tlmgr.trace";
        ::setenv("TEXMFAUXTREES", (tl.root.string() + "/texmf-dist/,").c_str(), 1);
        ::setenv("QV_FAKE_TLMGR_LOG", trace.c_str(), 1);
        auto r = qvtest::run({tl.tlmgr().string(), "remove", "vornpkga"});
        ASSERT_TRUE(r.ok()) << r.out;
        fs::remove(trace);
        auto made = setup(opts(), bin / "xelatex", bin / "kpsewhich", state.path());
        ASSERT_TRUE(std::holds_alternative<InstallCtx>(made)) << std::get<Fail>(made).message;
        ctx.emplace(std::move(std::get<InstallCtx>(made)));
    }
    void TearDown() override {
        ::unsetenv("TEXMFAUXTREES");
        ::unsetenv("QV_FAKE_TLMGR_LOG");
        ::unsetenv("QV_FAKE_TLMGR_SLEEP");
    }
    AutoInstallOpts opts() const {
        AutoInstallOpts o;
        o.tl_root = tl.root;
        o.tl_repo = tl.repo_url;
        o.install_timeout = 30s;
        return o;
    }
    std::vector<std::string> trace_lines() const {
        std::vector<std::string> out;
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    int installs() const {
        int n = 0;
        for (const auto& l : trace_lines()) n += l.find(" install ") != std::string::npos;
        return n;
    }
    static pkg_detect::List list(std::initializer_list<std::string> files) {
        pkg_detect::List l;
        for (const auto& f : files) pkg_detect::push(l, f.ends_with(".fd") ? "fd" : "style", f, Needs::file(f));
        return l;
    }
    template <class T>
    std::vector<const T*> of() const {
        std::vector<const T*> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<T>(&e.v)) out.push_back(p);
        return out;
    }
};

struct Jobs : Tree {
    ManualClock clock;
    // The job's build folder lies in a mirror of its own, as the daemon's does: the daemon's
    // folder beside it (owndir.h) lies there too and goes with it.
    qvtest::TempDir mirror{"mirror"};
    auth::AuthConfig cfg;
    int compiles = 0;
    // What each compile writes as its log and how long it takes.
    std::function<std::string(int)> log_of;
    std::chrono::milliseconds took{1000};

    void SetUp() override {
        Tree::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ctx->clock = &clock;
        cfg.mirror = mirror.path();
        cfg.build_dir = mirror / ".vornd/build.tmp";
        cfg.root_dir = cfg.build_dir;
        fs::create_directories(cfg.build_dir);
        cfg.root = "main.tex";
        cfg.job_timeout = 1800s;
    }
    JobRun runner() {
        return [this](const auth::AuthConfig& c, const auth::KillSwitch&, const auth::Progress&,
                      const std::optional<fs::path>&) -> Result<auth::AuthOutcome> {
            ++compiles;
            const std::string log = log_of(compiles);
            qvtest::write_file(c.build_dir / "main.log", log);
            clock.advance(took);
            auth::AuthOutcome o;
            o.wall_ms = static_cast<std::uint64_t>(took.count());
            o.passes = 1;
            o.ok = log.find("! ") == std::string::npos;
            if (!o.ok) o.reason = reasons::Reason(reasons::Kind::AuthLatexError);
            return o;
        };
    }
    Result<auth::AuthOutcome> job() {
        return run_job_with_install(cfg, *ctx, auth::KillSwitch(), sinks.progress, std::nullopt, sinks.events, runner());
    }
    static std::string missing(const std::string& f) { return "! LaTeX Error: File `" + f + "' not found.\n"; }
};

}  // namespace vornd::pkg::fixture
