// The tectonic bundle provider against the stand-in tectonic of tests/fakes, in both
// generations of its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/small_volume.h"
#include "qvtest/support.h"
#include "tectonic_provider.h"

namespace {

using namespace qv::providers;
using qvtest::ScopedEnv;
using qvtest::TempDir;
namespace fs = std::filesystem;

// The first field also appears in the folder name that data_dir() expects, so the two have to be
// changed together.
const std::string kSum = "4f1c0a9e  texlive-2023\n";

class TectonicFake : public testing::Test {
protected:
    void SetUp() override {
        tmp.write("bundle/SHA256SUM", kSum);
        tmp.write("bundle/plain.tex", "\\catcode`\\{=1\n");
        // The quote in this name would upset a command line put together for a shell.
        tmp.write("bundle/it's.sty", "quoted name");
        tmp.write("bundle/fail.sty", "half of this arrives");
        // The variables are set before any CacheDir or TectonicBundle exists, as each test makes
        // those in its own body.
        for (const auto& [name, value] : qvtest::fake_tectonic_env(tmp / "bundle", tectonic_cache(), tmp / "xdg"))
            set(name, value);
        set("QV_FAKE_TECTONIC_LOG", (tmp / "calls").string());
        set("QV_FAKE_TECTONIC_FAIL", "fail.sty");
    }
    // The guard goes into env and lives as long as the fixture, so a variable set here holds
    // through the whole test body.
    void set(const std::string& name, const std::optional<std::string>& value) {
        env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    std::string tectonic_cache() const { return (tmp / "tcache").string(); }
    // Where files fetched through the older command line are kept; the current one leaves them in
    // tectonic's own data folders.
    std::string own_cache() const { return (tmp / "xdg/quarvelle/tectonic").string(); }
    std::string data_dir() const { return tectonic_cache() + "/data/bundle-4f1c0a9e"; }

    // The stand-in's calls since the last look, one line each.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        auto log = tmp / "calls";
        if (!fs::exists(log)) return lines;
        std::string text = qvtest::read_file(log);
        // Removing the log makes each look start afresh, so a test can also call this just to
        // forget earlier calls. No log at all means tectonic was not started.
        fs::remove(log);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }
    // Runs f and returns what it wrote to standard error. googletest allows one such capture at a
    // time, so calls must not be nested.
    template <typename F>
    std::string quietly(F&& f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
    // Makes a null path comparable and printable, as a std::string cannot be built from a null
    // pointer.
    static std::string str(const char* p) { return p ? p : "(none)"; }

    TempDir tmp;
    // Declared after tmp and so destroyed before it: the variables are let go while the
    // directories they name still exist.
    std::vector<std::unique_ptr<ScopedEnv>> env;
};

using Calls = std::vector<std::string>;

TEST_F(TectonicFake, ListedVersionFileMakesTheBundleAvailableWithoutFetching) {
    ASSERT_TRUE(qvtest::run({(qvtest::fakes_dir() / "tectonic").string(), "-X", "bundle", "cat", "plain.tex"}).ok());
    calls();
    CacheDir cache;
    TectonicBundle bundle(cache);
    bool available = false;
    std::string err = quietly([&] { available = bundle.available(); });
    EXPECT_TRUE(available);
    EXPECT_FALSE(bundle.older_generation());
    EXPECT_EQ(calls(), Calls{"-X show user-cache-dir"});
    // The four entries are the four files that SetUp puts in the bundle, SHA256SUM among them.
    EXPECT_EQ(err, "tectonic: cache directory is " + tectonic_cache() +
                       "\ntectonic bundle: indexing succeeded (4 entries)\n");
}

TEST_F(TectonicFake, CurrentGenerationInitialisesAndFetchesIntoItsDataFolders) {
    CacheDir cache;
    TectonicBundle bundle(cache);
    std::string err = quietly([&] { EXPECT_TRUE(bundle.available()); });
    EXPECT_NE(err.find("Cannot find Tectonic bundle(s) manifests. Trying to initialize tectonic now.\n"),
              std::string::npos);
    // With no index in the cache, fetching SHA256SUM is what makes tectonic set up its data
    // folders.
    EXPECT_EQ(calls(), (Calls{"-X show user-cache-dir", "-X bundle cat SHA256SUM"}));

    const char* p = nullptr;
    err = quietly([&] { p = bundle.get_file_path("plain.tex"); });
    EXPECT_EQ(str(p), data_dir() + "/plain.tex");
    EXPECT_EQ(err, "tectonic provider: plain.tex missing, trying to fetch with tectonic\n"
                   "tectonic provider: found " + data_dir() + "/plain.tex\n");
    EXPECT_EQ(calls(), Calls{"-X bundle cat plain.tex"});

    quietly([&] { p = bundle.get_file_path("it's.sty"); });
    EXPECT_EQ(str(p), data_dir() + "/it's.sty");
    EXPECT_EQ(calls(), Calls{"-X bundle cat it's.sty"}) << "the name reaches tectonic intact";

    FILE* f = bundle.get_file("plain.tex");
    ASSERT_NE(f, nullptr);
    char text[64] = {};
    // Reading one byte less than the zeroed array holds keeps the text terminated for the
    // comparison.
    std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_STREQ(text, "\\catcode`\\{=1\n");
    // The index does not list this name, which settles the answer without asking tectonic.
    EXPECT_EQ(bundle.get_file_path("missing.sty"), nullptr);
    EXPECT_EQ(calls(), Calls{}) << "present files and unlisted names start no fetch";
}

TEST_F(TectonicFake, FailedFetchCountsAsMissing) {
    CacheDir cache;
    TectonicBundle bundle(cache);
    // Starts as a non-null value, so the null checked below must have come from the call.
    const char* p = reinterpret_cast<const char*>(1);
    std::string err = quietly([&] { p = bundle.get_file_path("fail.sty"); });
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(err.find("tectonic provider: command returned code 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("tectonic provider: cannot load fail.sty, skipping\n\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(data_dir() + "/fail.sty"));
}

TEST_F(TectonicFake, UnsafeNamesAreRefusedBeforeTectonicRuns) {
    tmp.write("bundle/ok-name.sty", "fine");
    CacheDir cache;
    TectonicBundle bundle(cache);
    const std::string long_name(1001, 'a');
    // The name with a zero byte needs its length of 11 spelled out, or the view would end at the
    // zero. The others step out of the directory, are absolute, contain a line feed, look like an
    // option, are empty, or have 1001 characters.
    const std::string_view names[] = {
        "../plain.tex", "sub/../plain.tex", "..", "/etc/passwd", "a\nb.sty", std::string_view("plain.tex\0x", 11),
        "-X", "", long_name,
    };
    for (auto name : names) {
        EXPECT_FALSE(tectonic_name_is_safe(name)) << name;
        const char* p = reinterpret_cast<const char*>(1);
        std::string err = quietly([&] { p = bundle.get_file_path(name); });
        EXPECT_EQ(p, nullptr) << name;
        EXPECT_EQ(err, "tectonic provider: refusing an unsafe file name\n");
    }
    // Not even the cache directory was asked for, so the name is checked before the bundle is
    // loaded.
    EXPECT_EQ(calls(), Calls{});
    EXPECT_TRUE(tectonic_name_is_safe("ok-name.sty"));
    // Two dots inside a longer name are allowed; it is .. as a path component that is refused.
    EXPECT_TRUE(tectonic_name_is_safe("a..b.sty"));
}

TEST_F(TectonicFake, IndexFilesGiveTheFirstFieldOfEachLine) {
    // Index files written by hand: fields after the first are ignored, a line without them
    // still counts, the last line may lack its line feed, a name in two indexes is kept once.
    tmp.write("tcache/data/a.index", "one.tex 10 abc\ntwo.sty\n\nthree.cls 5");
    tmp.write("tcache/data/b.index", "two.sty 1\nfour.tex\noutside.tex\n");
    tmp.write("tcache/data/x/one.tex", "1");
    tmp.write("tcache/data/x/three.cls", "3");
    tmp.write("tcache/data/y/four.tex", "4");
    tmp.write("tcache/data/y/two.sty", "2");
    tmp.write("tcache/outside.tex", "beside the data folders");
    CacheDir cache;
    TectonicBundle bundle(cache);
    std::string err = quietly([&] { EXPECT_FALSE(bundle.available()) << "no SHA256SUM listed"; });
    EXPECT_NE(err.find("tectonic bundle: duplicate entry (two.sty)\n"), std::string::npos) << err;
    // Seven is the number of lines in the two index files, four with the blank one and three,
    // while there are only five different names.
    EXPECT_NE(err.find("tectonic bundle: indexing succeeded (7 entries)\n"), std::string::npos) << err;
    const std::string data = tectonic_cache() + "/data/";
    EXPECT_EQ(str(bundle.get_file_path("one.tex")), data + "x/one.tex");
    EXPECT_EQ(str(bundle.get_file_path("two.sty")), data + "y/two.sty");
    EXPECT_EQ(str(bundle.get_file_path("three.cls")), data + "x/three.cls");
    EXPECT_EQ(str(bundle.get_file_path("four.tex")), data + "y/four.tex");
    // 10 is the second field of the line for one.tex and must not have become a name.
    EXPECT_EQ(bundle.get_file_path("10"), nullptr);
    calls();
    // The name is listed, but its file lies beside the data folders. The search therefore misses
    // it, a fetch is tried, and the bundle has no such file either.
    quietly([&] { EXPECT_EQ(bundle.get_file_path("outside.tex"), nullptr); });
    EXPECT_EQ(calls(), Calls{"-X bundle cat outside.tex"}) << "only the data folders are searched";
}

TEST_F(TectonicFake, OlderGenerationCopiesFetchedFilesIntoOurCache) {
    set("QV_FAKE_TECTONIC_GENERATION", "older");
    CacheDir cache;
    TectonicBundle bundle(cache);
    std::string err = quietly([&] { EXPECT_TRUE(bundle.available()); });
    EXPECT_TRUE(bundle.older_generation());
    // The exchange is compared whole and in order, so a start of tectonic added or lost while
    // indexing shows up here.
    EXPECT_EQ(calls(), (Calls{"-X show user-cache-dir", "-X bundle cat SHA256SUM", "-X bundle search",
                              "-X bundle cat SHA256SUM", "-X bundle cat SHA256SUM"}));
    EXPECT_EQ(qvtest::read_file(own_cache() + "/SHA256SUM"), kSum);

    const char* p = nullptr;
    quietly([&] { p = bundle.get_file_path("plain.tex"); });
    EXPECT_EQ(str(p), own_cache() + "/plain.tex");
    EXPECT_EQ(qvtest::read_file(own_cache() + "/plain.tex"), "\\catcode`\\{=1\n");
    // The second request is answered from the copy in our cache, which is why only one fetch is
    // logged for the two.
    quietly([&] { p = bundle.get_file_path("plain.tex"); });
    EXPECT_EQ(str(p), own_cache() + "/plain.tex");
    EXPECT_EQ(calls(), Calls{"-X bundle cat plain.tex"});

    // A failed fetch leaves nothing behind, not even what it printed, and is tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Two attempts must give two logged calls: a failure is not remembered, and no partial
        // file is mistaken for a fetched one.
        err = quietly([&] { p = bundle.get_file_path("fail.sty"); });
        EXPECT_EQ(p, nullptr);
        EXPECT_NE(err.find("tectonic provider: command returned code 1\n"), std::string::npos) << err;
    }
    EXPECT_EQ(calls(), (Calls{"-X bundle cat fail.sty", "-X bundle cat fail.sty"}));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(own_cache())) kept.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison. Listing the
    // whole directory would also reveal a leftover under another name.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"SHA256SUM", "plain.tex"}));
}

TEST_F(TectonicFake, OlderGenerationEmptiesOurCacheWhenTheBundleChanges) {
    set("QV_FAKE_TECTONIC_GENERATION", "older");
    struct Case {
        std::string cached_sum;
        bool stale_file_stays;
    };
    // The first case has a version file that differs from the bundle's, so the cached files go. In
    // the second it equals kSum and they stay.
    for (const Case& c : {Case{"0000  texlive-2022\n", false}, Case{kSum, true}}) {
        tmp.write("xdg/quarvelle/tectonic/SHA256SUM", c.cached_sum);
        // The bundle has no article.cls, so the file cannot come back by a fetch and its presence
        // tells whether the cache was emptied.
        tmp.write("xdg/quarvelle/tectonic/article.cls", "from the bundle we had before");
        // Made anew in each round, so that nothing learnt about the previous cached version
        // carries over.
        CacheDir cache;
        TectonicBundle bundle(cache);
        quietly([&] { EXPECT_TRUE(bundle.available()); });
        EXPECT_EQ(fs::exists(own_cache() + "/article.cls"), c.stale_file_stays) << c.cached_sum;
        EXPECT_EQ(qvtest::read_file(own_cache() + "/SHA256SUM"), kSum);
    }
}

TEST_F(TectonicFake, VersionTapeFollowsTheBundlesVersionFile) {
    CacheDir cache;
    TectonicBundle bundle(cache);
    FILE* tape = std::tmpfile();
    quietly([&] { bundle.record_version(tape); });
    // Stands for what follows the stamp on a real tape; the check has to find the end of the
    // version by itself.
    std::fputs("=fmt-length 3\n", tape);
    std::rewind(tape);
    EXPECT_TRUE(bundle.check_version(tape));

    // The same bundle object must notice the change, so the check reads the file again and does
    // not rely on what it recorded earlier.
    qvtest::write_file(data_dir() + "/SHA256SUM", "ffff  texlive-2024\n");
    std::rewind(tape);
    EXPECT_FALSE(bundle.check_version(tape));
    std::fclose(tape);

    FILE* empty = std::tmpfile();
    // A tape with no stamp at all counts as a mismatch.
    EXPECT_FALSE(bundle.check_version(empty));
    std::fclose(empty);
}

TEST_F(TectonicFake, BundleWithoutVersionFileStampsExclamationMark) {
    fs::remove(tmp / "bundle/SHA256SUM");
    CacheDir cache;
    TectonicBundle bundle(cache);
    FILE* tape = std::tmpfile();
    quietly([&] {
        EXPECT_FALSE(bundle.available());
        bundle.record_version(tape);
    });
    std::fputs("=fmt-length 12\n", tape);
    std::rewind(tape);
    char text[64] = {};
    std::fread(text, 1, sizeof text - 1, tape);
    // The stamp is a single exclamation mark with no line end, and the next text follows it
    // directly.
    EXPECT_STREQ(text, "!=fmt-length 12\n");
    std::rewind(tape);
    // The mark matches as long as the bundle still has no version file.
    quietly([&] { EXPECT_TRUE(bundle.check_version(tape)); });
    std::fclose(tape);
}

TEST_F(TectonicFake, WithoutTectonicNothingIsAvailable) {
    TempDir empty;
    set("PATH", empty.path().string());
    CacheDir cache;
    TectonicBundle bundle(cache);
    std::string err = quietly([&] {
        EXPECT_FALSE(bundle.available());
        EXPECT_EQ(bundle.get_file_path("plain.tex"), nullptr);
    });
    // Two requests are made, yet each message appears once: a program that was not found is not
    // looked for again.
    EXPECT_EQ(err, "tectonic: not found\n"
                   "Cannot find Tectonic bundle(s) manifests. Trying to initialize tectonic now.\n");
}

// Where /dev/null cannot be opened (an empty /dev) tectonic is not started, and nothing is
// available, as without tectonic, but told why: the start once came back as the ENOENT of
// a failed exec, "tectonic: not found" of a tectonic on PATH.
TEST_F(TectonicFake, WithNoDevNullToOpenNothingIsAvailableAndTheStartSaysWhy) {
    qvtest::SmallVolume dev;
    // Mounting over /dev needs privileges. A non-empty answer gives the reason it was refused, and
    // the test is then skipped.
    if (const auto refused = dev.mount_at("/dev", "size=64k,mode=755"); !refused.empty())
        QVTEST_SKIP_NEEDS_ROOT("an empty /dev (" << refused << ")");
    CacheDir cache;
    TectonicBundle bundle(cache);
    std::string err = quietly([&] {
        EXPECT_FALSE(bundle.available());
        EXPECT_EQ(bundle.get_file_path("plain.tex"), nullptr);
    });
    const std::string why =
        "tectonic: cannot open /dev/null for tectonic's standard input: No such file or directory\n";
    // The reason appears twice, before and after the notice, because both the question for the
    // cache directory and the attempt to initialise try to start tectonic.
    EXPECT_EQ(err, why + "Cannot find Tectonic bundle(s) manifests. Trying to initialize tectonic now.\n" + why);
    EXPECT_EQ(calls(), Calls{});
}

TEST_F(TectonicFake, UnusableCacheDirectoryAnswer) {
    set("QV_FAKE_TECTONIC_NO_CACHE_DIR", "1");
    set("QV_FAKE_TECTONIC_GENERATION", "older");
    CacheDir cache;
    TectonicBundle bundle(cache);
    std::string err = quietly([&] { EXPECT_EQ(bundle.user_cache_path({"/data/"}), nullptr); });
    EXPECT_TRUE(err.ends_with("\ntectonic provider: malformed cache path\n")) << err;
    // The unusable answer is remembered, so the second request fails at once and the log below
    // holds a single call.
    EXPECT_EQ(bundle.user_cache_path({}), nullptr) << "asked once";
    EXPECT_EQ(calls(), Calls{"-X show user-cache-dir"});
}

}  // namespace
