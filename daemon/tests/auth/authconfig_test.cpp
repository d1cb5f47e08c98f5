// The authoritative job's configuration: environment parsing, tool lookup, search lists.
#include <gtest/gtest.h>

#include "config.h"
#include "log_capture.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::auth;

// Warnings logged during a scope.
class WarnCount : public vornd_test::LogCapture {
public:
    std::vector<std::string> warnings() const { return lines("warning"); }
};

TEST(AuthConfig, TimeoutParsing) {
    // Accepted values may have spaces around them or a leading plus, and 0 is passed on as 0, not
    // replaced by the default. The largest case is the highest 64-bit value, 2^64 - 1.
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> good = {
        {std::nullopt, 600}, {" 45 ", 45}, {"+45", 45}, {"0", 0}, {"18446744073709551615", UINT64_MAX}};
    for (const auto& [v, want] : good) {
        WarnCount w;
        EXPECT_EQ(env_timeout_secs("VORN_PASS_TIMEOUT_SECS", v, 600), want);
        EXPECT_TRUE(w.warnings().empty());
    }
    // One more than that highest value overflows, and like the negative, fractional, empty and
    // non-numeric inputs it gives the default with exactly one warning that quotes the input.
    for (std::string bad : {"-5", "4.5", "", "+", "18446744073709551616", "abc"}) {
        WarnCount w;
        EXPECT_EQ(env_timeout_secs("VORN_PASS_TIMEOUT_SECS", bad, 600), 600u) << bad;
        ASSERT_EQ(w.warnings().size(), 1u) << bad;
        EXPECT_EQ(w.warnings()[0],
                  "invalid VORN_PASS_TIMEOUT_SECS=\"" + bad + "\" (expected integer seconds); using default 600s");
    }
}

TEST(AuthConfig, FromEnvironment) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    qvtest::TempDir d("cfg");
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::uint32_t extra;
        std::uint64_t ceiling;
        bool best_effort, pdflatex_dvi;
        std::size_t warnings;
        std::uint64_t write_bound = kWriteBound;
    };
    // The variables do not share one set of parsing rules. " 4" for the extra passes is refused
    // without a warning and leaves 3, while "+4" gives 4 and 4294967296, one past 32 bits, again
    // leaves 3. " 0" does not turn best effort off, yet " 1 " does turn the DVI switch on, and a
    // bad page ceiling, tool path or write bound is warned about.
    const std::vector<Case> cases = {
        {{}, 3, 50000, true, false, 0},
        {{{"VORN_EXTRA_PASSES", " 4"}}, 3, 50000, true, false, 0},
        {{{"VORN_EXTRA_PASSES", "+4"}}, 4, 50000, true, false, 0},
        {{{"VORN_EXTRA_PASSES", "4294967296"}}, 3, 50000, true, false, 0},
        {{{"VORN_DVI_PAGE_CEILING", "abc"}}, 3, 50000, true, false, 1},
        {{{"VORN_DVI_PAGE_CEILING", "7"}}, 3, 7, true, false, 0},
        {{{"VORND_BEST_EFFORT", " 0"}}, 3, 50000, true, false, 0},
        {{{"VORND_BEST_EFFORT", "0"}}, 3, 50000, false, false, 0},
        {{{"VORND_PDFLATEX_DVI", " 1 "}}, 3, 50000, true, true, 0},
        {{{"VORND_PDFLATEX_DVI", "true"}}, 3, 50000, true, false, 0},
        {{{"VORN_AUTH_XELATEX", d.path().string()}}, 3, 50000, true, false, 1},
        // The bound on what a job's tools write can be lowered (tests see it at work on a
        // few MiB), never raised nor turned off.
        {{{"VORN_AUTH_WRITE_BOUND", " 1048576 "}}, 3, 50000, true, false, 0, 1 << 20},
        {{{"VORN_AUTH_WRITE_BOUND", "2147483648"}}, 3, 50000, true, false, 0, kWriteBound},
        {{{"VORN_AUTH_WRITE_BOUND", "2147483649"}}, 3, 50000, true, false, 1, kWriteBound},
        {{{"VORN_AUTH_WRITE_BOUND", "0"}}, 3, 50000, true, false, 1, kWriteBound},
        {{{"VORN_AUTH_WRITE_BOUND", "1 MiB"}}, 3, 50000, true, false, 1, kWriteBound},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<qvtest::ScopedEnv>> envs;
        // These variables are cleared before the row's own values go in, so that one set in the
        // shell that runs the tests cannot change a row.
        for (const char* n :
             {"VORN_EXTRA_PASSES", "VORN_DVI_PAGE_CEILING", "VORND_BEST_EFFORT", "VORND_PDFLATEX_DVI",
              "VORN_AUTH_XELATEX", "VORN_PASS_TIMEOUT_SECS", "VORN_JOB_TIMEOUT_SECS", "VORN_AUTH_WRITE_BOUND"})
            envs.push_back(std::make_unique<qvtest::ScopedEnv>(n, std::nullopt));
        for (const auto& [n, v] : c.env) envs.push_back(std::make_unique<qvtest::ScopedEnv>(n, v));
        WarnCount w;
        auto cfg = AuthConfig::new_with_engine(d / "mirror", d / "mirror/.vornd/build.tmp", d / "conv",
                                               "chapters/main.tex", EngineKind::Xelatex);
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(cfg->extra_passes, c.extra);
        EXPECT_EQ(cfg->page_ceiling, c.ceiling);
        EXPECT_EQ(cfg->best_effort, c.best_effort);
        EXPECT_EQ(cfg->pdflatex_dvi, c.pdflatex_dvi);
        EXPECT_EQ(cfg->write_bound, c.write_bound);
        EXPECT_EQ(w.warnings().size(), c.warnings);
        EXPECT_EQ(cfg->pass_timeout, std::chrono::seconds(600));
        EXPECT_EQ(cfg->job_timeout, std::chrono::seconds(1800));
        EXPECT_EQ(cfg->root_dir, d / "mirror/chapters");
        EXPECT_EQ(cfg->base(), "main");
        EXPECT_EQ(cfg->engine_path, *qvtest::find_on_path("xelatex"));
        EXPECT_FALSE(cfg->native_engine_path);
        EXPECT_TRUE(cfg->bibtex && cfg->kpsewhich);
        EXPECT_EQ(cfg->epoch, 1769900000u);
    }
}

TEST(AuthConfig, EngineMissingAndCopiesShareTheToolStore) {
    qvtest::TempDir d("cfg");
    {
        // Both settings are needed to make the engine missing: PATH holds one folder without
        // programs, and an override could find the engine without PATH. The inner scope ends
        // before the next program check, which needs the real PATH back.
        qvtest::ScopedEnv path("PATH", d.path().string());
        qvtest::ScopedEnv over("VORN_AUTH_PDFLATEX", std::nullopt);
        auto cfg = AuthConfig::new_with_engine(d.path(), d / "b", d / "c", "main.tex", EngineKind::Pdflatex);
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().message(), "pdflatex not found on PATH");
    }
    QVTEST_REQUIRE_PROGRAM("pdflatex");
    auto cfg = AuthConfig::new_with_engine(d.path(), d / "b", d / "c", "main.tex", EngineKind::Pdflatex);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->native_engine_path, cfg->engine_path);
    EXPECT_EQ(cfg->root_dir, d.path());
    // A copy has its own plain fields but shares the record of tool runs: a run noted through copy
    // shows in cfg, while setting extra_passes to 9 there leaves 3 here.
    AuthConfig copy = *cfg;
    d.write("b/main.bbl", "x");
    vornd::auth::tool_reuse::InputKey key;
    copy.tool_outputs.ran("biber", key, true, d / "b", {"main.bbl"});
    EXPECT_TRUE(cfg->tool_outputs.has_record("biber"));
    copy.extra_passes = 9;
    EXPECT_EQ(cfg->extra_passes, 3u);
}

// Only the last extension goes, so b.c.tex gives b.c, and a name without one stays whole.
TEST(AuthConfig, BaseNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"paper.tex", "paper"}, {"notes", "notes"}, {"a/b.c.tex", "b.c"}, {"chapters/main.tex", "main"}};
    for (const auto& [root, base] : cases) {
        AuthConfig c;
        c.root = root;
        EXPECT_EQ(c.base(), base) << root;
    }
}

TEST(AuthConfig, SearchLists) {
    qvtest::TempDir d("kp");
    // An inherited TEXINPUTS is appended to the result, so it must be unset for the exact strings
    // below.
    qvtest::ScopedEnv inherited("TEXINPUTS", std::nullopt);
    fs::create_directories(d / "mirror/.vornd/build.tmp");
    const fs::path mirror = fs::canonical(d / "mirror");
    const fs::path build = mirror / ".vornd/build.tmp";
    // The flag decides which comes first, the build folder as "." or the mirror. The final colon
    // leaves an empty entry, which kpathsea replaces by its default path; without it the TeX tree
    // would not be searched.
    EXPECT_EQ(texinputs_for(mirror, false, build), ".:" + mirror.string() + ":");
    EXPECT_EQ(texinputs_for(mirror, true, build), mirror.string() + ":.:");
    {
        qvtest::ScopedEnv t("TEXINPUTS", "/extra//:");
        EXPECT_EQ(texinputs_for(mirror, false, build), ".:" + mirror.string() + ":/extra//:");
    }
    // A mirror whose path holds ':' is reached relatively from the build folder inside it.
    fs::create_directories(d / "odd:name/.vornd/build.tmp");
    // A colon separates entries, so the absolute path would be read as two. From build.tmp, two
    // levels down, the mirror is "../.." and has no colon.
    const fs::path odd = fs::canonical(d / "odd:name");
    EXPECT_EQ(kpse_search_entry(odd, odd / ".vornd/build.tmp"), "../..");
    EXPECT_EQ(texinputs_for(odd, false, odd / ".vornd/build.tmp"), ".:../..:");
    EXPECT_EQ(kpse_search_entry(odd, odd), ".");
    // Seen from a folder that shares nothing, or whose relative form still has a metacharacter.
    EXPECT_FALSE(kpse_search_entry(fs::path("/x:y"), fs::path("rel")));
    // The relative form from the parent is odd:name/sub, still with a colon, so there is no entry
    // and texinputs_for leaves the folder out.
    EXPECT_FALSE(kpse_search_entry(odd / "sub", d.path()));
    EXPECT_EQ(texinputs_for(odd / "sub", false, d.path()), ".:");
    // The middle folder cannot be written as an entry and is dropped without ending the list. An
    // empty list gives an empty string, not a lone colon.
    EXPECT_EQ(kpse_entries({mirror, odd / "sub", mirror / "refs"}, build),
              mirror.string() + ":" + mirror.string() + "/refs:");
    EXPECT_EQ(kpse_entries({}, build), "");
    // The same folder given twice is listed once; two different ones make two entries.
    EXPECT_EQ(bib_search_dirs(mirror, mirror).size(), 1u);
    EXPECT_EQ(bib_search_dirs(mirror / "a", mirror).size(), 2u);
}

TEST(AuthConfig, OverridesAndSmallHelpers) {
    qvtest::TempDir d("ov");
    d.write("bin/xelatex", "#!/bin/sh\n");
    EXPECT_FALSE(env_tool_override("VORN_AUTH_XELATEX", std::nullopt));
    EXPECT_FALSE(env_tool_override("VORN_AUTH_XELATEX", std::string("  ")));
    EXPECT_EQ(env_tool_override("VORN_AUTH_XELATEX", " " + (d / "bin/xelatex").string() + "\n"), d / "bin/xelatex");
    {
        WarnCount w;
        // The path exists but is a directory, which is not enough for an override.
        EXPECT_FALSE(env_tool_override("VORN_AUTH_XELATEX", (d / "bin").string()));
        ASSERT_EQ(w.warnings().size(), 1u);
        EXPECT_EQ(w.warnings()[0], "VORN_AUTH_XELATEX=\"" + (d / "bin").string() +
                                       "\" is not an existing file; falling back to PATH resolution");
    }
    // The kpsewhich beside an overridden xelatex wins over PATH.
    d.write("bin/kpsewhich", "#!/bin/sh\n");
    {
        qvtest::ScopedEnv over("VORN_AUTH_XELATEX", (d / "bin/xelatex").string());
        // Links in the folder are resolved before the tool's name is added, hence the canonical
        // form.
        EXPECT_EQ(xelatex_kpsewhich(), fs::canonical(d / "bin") / "kpsewhich");
    }
    EXPECT_EQ(shiplog_path("/b", "a7"), fs::path("/b/vornd-shiplog-a7.txt"));
    d.write("x.xdv", "x");
    remove_stale_file(d / "x.xdv");
    EXPECT_FALSE(fs::exists(d / "x.xdv"));
    WarnCount w;
    // The file is already gone here, and its absence is not worth a warning.
    remove_stale_file(d / "x.xdv");
    EXPECT_TRUE(w.warnings().empty());
}

}  // namespace
