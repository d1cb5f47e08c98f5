// The file-to-package index: its reader and lookups, and its fetch, unpack and cache from a
// repository made by the stand-in generator.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "pkg/tlfixture.h"
#include "pkg_index.h"
#include "pkg_install.h"
#include "sys.h"

namespace vornd::pkg {
namespace {

using namespace pkg_index;
namespace fs = std::filesystem;

std::string doc(const std::string& files, const std::string& meta_extra = "") {
    return R"({"meta":{"schema":1,"release":"2025")" + meta_extra + R"(},"files":{)" + files + "}}";
}

TEST(IndexParse, SchemaPeekComesFirst) {
    auto p = parse_index(R"({"meta":{"schema":2},"files":{"a":5}})");
    ASSERT_TRUE(p.error);
    EXPECT_EQ(p.error->kind, IndexError::Kind::UnknownSchema);
    EXPECT_EQ(p.error->text(),
              "index declares unknown schema 2 (this build understands 1); degrading as if the index were absent");
    struct Case {
        std::string text;
        const char* why;
    };
    const std::vector<Case> bad = {
        {"not json", "not JSON"},
        {doc("") + "x", "trailing characters"},
        {R"({"files":{}})", "no meta"},
        {R"({"meta":{"release":"2025"},"files":{}})", "no schema"},
        {R"({"meta":{"schema":-1,"release":"2025"},"files":{}})", "negative schema"},
        {R"({"meta":{"schema":1.0,"release":"2025"},"files":{}})", "fraction"},
        {R"({"meta":{"schema":1},"files":{}})", "no release"},
        {doc(R"("a.sty":5)"), "owner a number"},
        {R"({"meta":{"schema":1,"schema":1,"release":"2025"},"files":{}})", "schema twice"},
        {R"({"meta":{"schema":1,"release":"2025"},"meta":{"schema":1,"release":"2025"},"files":{}})", "meta twice"},
        {R"([{"schema":1}])", "an array at the top"},
    };
    for (const auto& c : bad) {
        auto r = parse_index(c.text);
        ASSERT_TRUE(r.error) << c.why;
        EXPECT_EQ(r.error->kind, IndexError::Kind::Unparseable) << c.why;
        EXPECT_TRUE(r.error->text().starts_with("index unparseable: ")) << c.why;
    }
    auto lc = parse_index("{\n\"meta\": {\"schema\": 1,\n \"release\": 7}, \"files\": {}}");
    ASSERT_TRUE(lc.error) << "a release that is not a string";
    auto syntax = parse_index("{\n\"meta\": {\"schema\": 1,\n \"release\" 7}}");
    ASSERT_TRUE(syntax.error);
    EXPECT_NE(syntax.error->text().find("line 3"), std::string::npos) << syntax.error->text();
}

TEST(IndexParse, OptionalMetaAndDuplicateFiles) {
    auto p = parse_index(doc(R"("a.sty":"x","a.sty":"y","b":[]  )", R"(,"other":true)"));
    ASSERT_TRUE(p.index) << p.error->text();
    EXPECT_EQ(p.index->meta.snapshot, "");
    EXPECT_EQ(p.index->meta.tlpdb_sha512, "");
    EXPECT_EQ(p.index->meta.entries, 0u);
    EXPECT_EQ(p.index->lookup("a.sty"), "y") << "a later duplicate in files wins";
    EXPECT_FALSE(p.index->lookup("b"));
}

TEST(IndexLookup, CaseFolding) {
    {
        auto p = parse_index(doc(R"("Foo.sty":"a","foo.sty":"b")"));
        EXPECT_EQ(p.index->lookup("Foo.sty"), "a");
        EXPECT_EQ(p.index->lookup("foo.sty"), "b");
        EXPECT_EQ(p.index->lookup("FOO.STY"), "b");
    }
    {
        auto p = parse_index(doc(R"("Foo.sty":"a")"));
        EXPECT_EQ(p.index->lookup("FOO.STY"), "a");
        EXPECT_EQ(p.index->lookup("foo.sty"), "a");
    }
    {
        auto p = parse_index(doc(R"("Foo.sty":"a","FOO.sty":"b")"));
        EXPECT_FALSE(p.index->lookup("foo.sty"));
        EXPECT_EQ(p.index->lookup("Foo.sty"), "a");
    }
    {
        vornd_test::LogCapture logs;
        auto p = parse_index(doc(R"("m.sty":["x","y"],"E.sty":[],"e.STY":"z")"));
        EXPECT_EQ(p.index->lookup("m.sty"), "x");
        EXPECT_EQ(logs.lines("info").at(0), R"(pkg index collision: "m.sty" -> ["x", "y"]; chose "x")");
        EXPECT_FALSE(p.index->lookup("E.sty")) << "an empty owner list answers nothing, without folding";
    }
}

TEST(IndexFetch, LocationAndCacheKey) {
    AutoInstallOpts o;
    for (std::string repo : {"https://m/tl", "https://m/tl/", "https://m/tl/tlpkg", "https://m/tl/tlpkg/",
                             "https://m/tl/archive", "https://m/tl/archive/"}) {
        o.tl_repo = repo;
        EXPECT_EQ(index_location(o), "https://m/tl/tlpkg/vorn-file-index.v1.json.xz") << repo;
    }
    o.tl_repo = "https://m/tl/tlpkg/archive";
    EXPECT_EQ(index_location(o), "https://m/tl/tlpkg/tlpkg/vorn-file-index.v1.json.xz");
    // SipHash-1-3 with zero keys over the URL and 0xFF: names already in caches stay valid.
    EXPECT_EQ(cache_key("x"), "735b2f4734cda621");
    EXPECT_EQ(cache_key("x").size(), 16u);
    EXPECT_EQ(cache_key("x"), cache_key("x"));
    EXPECT_NE(cache_key("x"), cache_key("y"));
}

// A context on a repository of the stand-in generator, without a tree.
struct FetchFixture : ::testing::Test {
    vornd_test::TlFixture tl;
    qvtest::TempDir state{"state"};
    InstallCtx ctx;
    std::vector<PkgEvent> events;
    PkgSink sink = [this](PkgEvent e) { events.push_back(std::move(e)); };

    void SetUp() override {
        tl.make_repo({"base", "vornpkga=tex/latex/vornpkga/vornpkga.sty,tex/latex/vornpkga/t1vornzz.fd",
                      "+dupa=tex/latex/dup/same.sty", "+dupb=tex/latex/dupb/same.sty"});
        ctx.opts.tl_repo = tl.repo_url;
        ctx.state_dir = state.path();
        ctx.tools.curl = sys::find_program("curl");
        ctx.tools.xz = sys::find_program("xz");
        ctx.release = "2025";
        if (!ctx.tools.curl || !ctx.tools.xz) QVTEST_SKIP_MISSING("curl or xz missing: index fetch not tested");
    }
};

TEST_F(FetchFixture, DownloadsUnpacksCachesAndReuses) {
    const auto* idx = ctx.index(sink);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->lookup("t1vornzz.fd"), "vornpkga");
    EXPECT_EQ(idx->lookup("same.sty"), "dupa") << "owner lists where names collide";
    EXPECT_TRUE(ctx.index_state.packages.count("dupb"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<PkgEvent::Index>(events[0].v).release, "2025");
    EXPECT_EQ(std::get<PkgEvent::Index>(events[0].v).snapshot, "fake-2025");
    const fs::path cache = state / "tl-index" / (cache_key(index_location(ctx.opts)) + ".json");
    EXPECT_TRUE(fs::exists(cache));
    int tmp = 0;
    for (const auto& e : fs::directory_iterator(state / "tl-index")) tmp += e.path().extension() == ".tmp";
    EXPECT_EQ(tmp, 0);
    // A new session finds the cache: no curl, no xz, no repository.
    InstallCtx again;
    again.opts = ctx.opts;
    again.state_dir = state.path();
    fs::remove_all(tl.repo);
    ASSERT_NE(again.index(nullptr), nullptr);
    EXPECT_EQ(again.index(nullptr)->lookup("vornpkga.sty"), "vornpkga");
}

TEST_F(FetchFixture, MissingIndexIsCurl22AndFallsBack) {
    fs::remove(tl.repo / "tlpkg/vorn-file-index.v1.json.xz");
    vornd_test::LogCapture logs;
    // file:// gives curl 37, not an HTTP error: any failure ends the same way.
    EXPECT_EQ(ctx.index(sink), nullptr);
    EXPECT_EQ(ctx.index_state.kind, IndexState::Kind::Unavailable);
    const auto w = logs.lines("warning");
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w[0].starts_with("index download failed (")) << w[0];
    EXPECT_TRUE(fs::is_empty(state / "tl-index") ||
                !fs::exists(state / "tl-index" / (cache_key(index_location(ctx.opts)) + ".json")));
}

TEST_F(FetchFixture, HttpErrorIsInformation) {
    // A curl stand-in that reports an HTTP error the way curl -f does.
    qvtest::TempDir bin{"bin"};
    bin.write("curl", "#!/bin/sh\necho 'curl: (22) The requested URL returned error: 404' >&2\nexit 22\n");
    fs::permissions(bin / "curl", fs::perms::owner_all);
    ctx.tools.curl = bin / "curl";
    vornd_test::LogCapture logs;
    EXPECT_EQ(ctx.index(sink), nullptr);
    ASSERT_FALSE(logs.lines("info").empty());
    EXPECT_TRUE(logs.lines("info").back().ends_with("answered an HTTP error; using tlmgr search"));
}

TEST_F(FetchFixture, NoXzAndLocalFiles) {
    ctx.tools.xz.reset();
    vornd_test::LogCapture logs;
    EXPECT_EQ(ctx.index(sink), nullptr);
    EXPECT_TRUE(logs.lines("warning").back().starts_with("pkg:tool_missing:xz — cannot decompress "));

    InstallCtx local;
    local.tools.xz = sys::find_program("xz");
    local.opts.file_index = (tl.repo / "tlpkg/vorn-file-index.v1.json.xz").string();
    ASSERT_NE(local.index(nullptr), nullptr);
    const std::string plain = *local.xz_decompress(*local.opts.file_index);
    qvtest::write_file(state / "i.json", plain);
    qvtest::write_file(state / "i.XZ", plain);
    for (auto name : {"i.json", "i.XZ"}) {
        InstallCtx c;
        c.opts.file_index = (state / name).string();
        EXPECT_NE(c.index(nullptr), nullptr) << name << ": read as it is";
    }
    InstallCtx missing;
    missing.opts.file_index = (state / "none.json").string();
    EXPECT_EQ(missing.index(nullptr), nullptr);
    EXPECT_TRUE(logs.lines("warning").back().ends_with(" unreadable; falling back to tlmgr search"));
}

TEST_F(FetchFixture, ReleaseMismatchKeepsIndexAndRefuses) {
    ctx.release = "2024";
    ASSERT_NE(ctx.index(sink), nullptr);
    ASSERT_TRUE(ctx.refusal);
    EXPECT_EQ(ctx.refusal->message,
              "TL release mismatch: tree is 2024, repository index declares 2025 — auto-install disabled (tlmgr refuses "
              "cross-release repos)");
    EXPECT_EQ(events.size(), 1u) << "the index event is sent all the same";
    InstallCtx unknown;
    unknown.opts = ctx.opts;
    unknown.state_dir = state.path();
    ASSERT_NE(unknown.index(nullptr), nullptr);
    EXPECT_FALSE(unknown.refusal) << "a tree of unknown release loads any index";
}

}  // namespace
}  // namespace vornd::pkg
