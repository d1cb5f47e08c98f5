// The process-wide entry points the engine and the driver call: one cache directory, one
// TeX Live index and one bundle per process, each set up at its first use. Each case runs
// in a child process of its own so that the first use is really the first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_dir.h"
#include "qvtest/support.h"
#include "tectonic_provider.h"
#include "texlive_provider.h"

namespace {

using namespace qv::providers;
using qvtest::TempDir;

[[noreturn]] void finish(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "FAILED: %s\n", what);
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST(ProcessWide, TexliveIndexIsLoadedOnceAndStampsItsLookups) {
    TempDir tmp;
    tmp.write("t/tex/a.sty", "a");
    tmp.write("t/ls-R", "./tex:\na.sty\n");
    tmp.write("u/ls-R", "./tex:\nb.sty\n");
    const std::string root = tmp.path().string();
    auto body = [&] {
        setenv("QUARVELLE_LSR", (root + "/t/ls-R").c_str(), 1);
        FILE* tape = std::tmpfile();
        const char* p = texlive_file_path("a.sty", tape);
        if (!p || root + "/t/tex/a.sty" != p) finish(false, "lookup");
        setenv("QUARVELLE_LSR", (root + "/u/ls-R").c_str(), 1);
        if (!texlive_available() || texlive_file_path("b.sty", nullptr)) finish(false, "loaded once");
        std::fputs("=fmt-length 1\n", tape);
        std::rewind(tape);
        finish(texlive_check_dependencies(tape), "tape");
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST(ProcessWide, OlderTectonicFetchesIntoTheProcessCacheDirectory) {
    TempDir tmp;
    tmp.write("bundle/SHA256SUM", "1234  bundle\n");
    tmp.write("bundle/plain.tex", "plain");
    const std::string root = tmp.path().string();
    auto body = [&] {
        qvtest::set_env(qvtest::fake_tectonic_env(root + "/bundle", root + "/tcache", root));
        setenv("QV_FAKE_TECTONIC_GENERATION", "older", 1);
        if (!tectonic_available()) finish(false, "available");
        const char* p = tectonic_get_file_path("plain.tex");
        if (!p || root + "/quarvelle/tectonic/plain.tex" != p) finish(false, "fetched path");
        const char* c = cache_path_("format", {"x.fmt"});
        if (!c || root + "/quarvelle/format/x.fmt" != c) finish(false, "cache path");
        FILE* f = tectonic_get_file("plain.tex");
        char text[16] = {};
        if (!f || std::fread(text, 1, sizeof text - 1, f) != 5 || std::strcmp(text, "plain") != 0)
            finish(false, "content");
        const char* d = tectonic_user_cache_path_impl({"/data/"});
        finish(d && root + "/tcache/data/" == d, "user cache path");
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

}  // namespace
