// The cite store: key material and key, admission with LRU eviction, lookup, restore.
#include <gtest/gtest.h>

#include <thread>

#include "citecache.h"
#include "family.h"
#include "pathx.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::citecache;

// The folder opened as the publishing steps take it.
vornd::pathx::Dir opened(const fs::path& p) { return vornd::pathx::real_dir_below(p.parent_path(), p).value(); }

// The literal keys pin down exactly how the fields are fed into the key. Entries are stored in
// folders named by their key, so a change that breaks these values also means that entries already
// on disk are no longer found.
TEST(CiteStoreKey, KnownValues) {
    EXPECT_EQ(compute_key(KeyInputs{}), "2ed0781d8712c1f59ca781afc4aa8436");
    KeyInputs k;
    k.root_name = "main.tex";
    k.citations = {"knuth84"};
    EXPECT_EQ(compute_key(k), "a28cdccc81a62ac8b6776fee99090511");
    // Order and repetition of citations matter.
    KeyInputs a = k, b = k;
    a.citations = {"x", "y"};
    b.citations = {"y", "x"};
    EXPECT_NE(compute_key(a), compute_key(b));
    b.citations = {"x", "y", "y"};
    EXPECT_NE(compute_key(a), compute_key(b));
    // Moving bytes between neighbouring fields changes the key (lengths are part of it).
    KeyInputs c, d;
    // Joined without lengths, both would read "ab" and share one key.
    c.root_name = "ab";
    d.root_name = "a";
    d.engine_id = "b";
    EXPECT_NE(compute_key(c), compute_key(d));
}

// Covers how each input is picked up: a comma list in `\citation` is split, an indented line still
// counts, `\abx@aux@cite` yields its second argument, and blanks around a style name are trimmed.
// Repeated citations are kept because they are part of the key.
TEST(CiteStoreKey, GatheredFromFamilyAndSources) {
    qvtest::TempDir fam("fam"), src("src");
    fam.write("main.aux",
              "\\relax\n\\bibstyle{ plain }\n\\citation{b,a}\n  \\citation{a}\n\\abx@aux@cite{0}{knuth84}\n"
              "\\bibdata{refs}\n");
    fam.write("ch/intro.aux", "\\citation{z}\n");
    fam.write("main.bcf", "<bcf/>");
    src.write("refs/Refs.BIB", "@book{a}");
    src.write("a.bib", "@book{b}");
    src.write("style.bst", "ENTRY");
    src.write("build/old.bib", "skipped");
    src.write("deep/build.tmp/x.bib", "skipped");
    src.write("deep/stream/y.bst", "skipped");
    fs::create_symlink(src / "a.bib", src / "link.bib");
    auto in = gather_key_inputs(fam.path(), src.path(), "main.tex", "xelatex");
    EXPECT_EQ(in.root_name, "main.tex");
    EXPECT_EQ(in.engine_id, "xelatex");
    // Of the five .bib paths only two count. Those below `build` and `build.tmp` are skipped, the
    // latter even deeper down, and so is the symbolic link. The extension matches in either case,
    // and the path keeps its own spelling.
    ASSERT_EQ(in.bibs.size(), 2u);
    EXPECT_EQ(in.bibs[0], (std::pair<std::string, std::string>{"a.bib", "@book{b}"}));
    EXPECT_EQ(in.bibs[1].first, "refs/Refs.BIB");
    ASSERT_EQ(in.bsts.size(), 1u);
    EXPECT_EQ(in.bibstyles, (std::vector<std::string>{"plain"}));
    // Name, a zero byte, then content: 8 + 1 + 6 = 15 bytes. The length must be given, since a
    // plain C string would end at the zero byte.
    EXPECT_EQ(in.bcf, std::string("main.bcf\0<bcf/>", 15));
    // .aux files in the family's path order: ch/intro.aux first.
    EXPECT_EQ(in.citations, (std::vector<std::string>{"z", "b", "a", "a", "knuth84"}));

    const std::string key = compute_key(in);
    // The set of files stays the same, so only the content of the .bib can move the key.
    src.write("a.bib", "@book{changed}");
    EXPECT_NE(compute_key(gather_key_inputs(fam.path(), src.path(), "main.tex", "xelatex")), key);
}

class CiteStore : public ::testing::Test {
protected:
    qvtest::TempDir dir{"store"};
    // Not created here. admit has to make it along with its parents, which lets a test see from
    // its absence that nothing was written.
    fs::path root = dir / "state/p1/citecache";

    // A family folder whose content depends on `tag`, and its key.
    std::pair<fs::path, std::string> family(const std::string& tag) {
        const fs::path f = dir / ("fam-" + tag);
        fs::create_directories(f / "ch");
        qvtest::write_file(f / "main.aux", "\\relax\n\\citation{" + tag + "}\n");
        qvtest::write_file(f / "main.bbl", "\\entry{" + tag + "}{book}{}\n");
        qvtest::write_file(f / "ch/c.aux", "\\relax\n");
        qvtest::write_file(f / "main.log", "not in the family");
        // The source folder does not exist, so gathering must cope with that. The tag reaches the
        // key through the citation in main.aux, hence equal tags give equal keys and different
        // tags different ones.
        return {f, compute_key(gather_key_inputs(f, dir / "src", "main.tex", "xelatex"))};
    }
    // Use times are kept in milliseconds. Without a pause two steps could get the same time, and
    // the eviction order the tests expect would be left to chance.
    static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

TEST_F(CiteStore, AdmitWritesEntryAndMeta) {
    auto [fam, key] = family("a");
    auto r = admit(root, key, fam, "a1", 4);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->admitted);
    EXPECT_TRUE(r->evicted.empty());
    // Equal checksums show that the stored copy has the same family as the source; main.log is
    // outside it and so does not disturb the comparison.
    EXPECT_EQ(vornd::publish::family_checksum(root / key / "family"), vornd::publish::family_checksum(fam));
    EXPECT_FALSE(fs::exists(root / key / "family/main.log"));
    auto meta = read_meta(root, key);
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["auth_id"], "a1");
    EXPECT_EQ((*meta)["key"], key);
    EXPECT_EQ((*meta)["files"], nlohmann::json({"ch/c.aux", "main.aux", "main.bbl"}));
    EXPECT_EQ((*meta)["created_ms"], (*meta)["last_used_ms"]);
    const std::string text = qvtest::read_file(root / key / "meta.json");
    EXPECT_TRUE(text.starts_with("{\n  \"auth_id\": \"a1\",\n  \"created_ms\": "));
    EXPECT_NE(text.back(), '\n');
    // Nothing transient is left in the root.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{key});
}

TEST_F(CiteStore, NothingToAdmit) {
    auto [fam, key] = family("a");
    // A maximum of 0 and an empty family are both successes that admit nothing, and neither may
    // even create the root. The malformed key further down is an error instead.
    auto r = admit(root, key, fam, "a1", 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->admitted);
    EXPECT_FALSE(fs::exists(root));
    qvtest::TempDir empty("empty");
    r = admit(root, key, empty.path(), "a1", 4);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->admitted);
    EXPECT_FALSE(fs::exists(root));
    // A key that is not one of ours never names a folder.
    auto bad = admit(root, "../../escape", fam, "a1", 4);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(fs::exists(dir / "state/escape"));
    EXPECT_FALSE(lookup(root, "../p1"));
}

TEST_F(CiteStore, EvictsLeastRecentlyUsedBeyondTheMaximum) {
    std::vector<std::string> keys;
    for (const char* t : {"a", "b", "c", "d"}) {
        auto [fam, key] = family(t);
        auto r = admit(root, key, fam, std::string("id-") + t, 4);
        ASSERT_TRUE(r && r->admitted && r->evicted.empty());
        keys.push_back(key);
        tick();
    }
    // A lookup makes "a" the most recently used.
    auto hit = lookup(root, keys[0]);
    // The lookup renews the use time, so the order from oldest to newest is now b, c, d, a. The
    // next admission must therefore drop b, not a.
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->auth_id, "id-a");
    EXPECT_EQ(hit->family, root / keys[0] / "family");
    tick();
    auto [fam_e, key_e] = family("e");
    auto r = admit(root, key_e, fam_e, "id-e", 4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evicted, std::vector<std::string>{keys[1]});
    EXPECT_FALSE(fs::exists(root / keys[1]));
    EXPECT_FALSE(lookup(root, keys[1]));
    auto list = entries(root);
    ASSERT_EQ(list.size(), 4u);
    // Entries are listed from least to most recently used: c, d, a, e.
    EXPECT_EQ(list.front().first, keys[2]);
    EXPECT_EQ(list.back().first, key_e);
    tick();
    // With a maximum of 2, the two oldest go in one admission.
    auto [fam_f, key_f] = family("f");
    r = admit(root, key_f, fam_f, "id-f", 2);
    ASSERT_TRUE(r);
    // Four entries plus f make five, so a maximum of 2 drops three, c, d and a, oldest first. What
    // remains is e and f.
    EXPECT_EQ(r->evicted, (std::vector<std::string>{keys[2], keys[3], keys[0]}));
}

TEST_F(CiteStore, ReadmittingReplacesAndIsNeverEvicted) {
    auto [fam, key] = family("a");
    ASSERT_TRUE(admit(root, key, fam, "first", 4));
    tick();
    auto [fam_b, key_b] = family("b");
    ASSERT_TRUE(admit(root, key_b, fam_b, "b", 4));
    tick();
    qvtest::write_file(fam / "main.toc", "toc");
    // The re-admitted key is the oldest entry's name but is passed over by eviction.
    auto meta_before = *read_meta(root, key);
    // Make the old entry look ancient so it sorts first.
    meta_before["last_used_ms"] = 1;
    ASSERT_TRUE(write_meta(root / key, meta_before));
    // With a limit of 1 and two entries, one has to go. Going by the use time of 1 it would be the
    // key being admitted, yet the other entry must be the one dropped.
    auto r = admit(root, key, fam, "second", 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->evicted, std::vector<std::string>{key_b});
    auto meta = read_meta(root, key);
    EXPECT_EQ((*meta)["auth_id"], "second");
    // main.toc was added after the first admission, so finding it proves that the stored family
    // was replaced and not just its meta.json.
    EXPECT_TRUE(fs::exists(root / key / "family/main.toc"));
}

TEST_F(CiteStore, LookupRules) {
    auto [fam, key] = family("a");
    ASSERT_TRUE(admit(root, key, fam, "a1", 4));
    // Members written by others survive the lookup's rewrite.
    auto meta = *read_meta(root, key);
    meta["note"] = "kept";
    meta["last_used_ms"] = 5;
    ASSERT_TRUE(write_meta(root / key, meta));
    ASSERT_TRUE(lookup(root, key));
    meta = *read_meta(root, key);
    EXPECT_EQ(meta["note"], "kept");
    // The lookup replaced the artificial time 5 with the current one and wrote back the rest of
    // the object as it was.
    EXPECT_GT(meta["last_used_ms"].get<std::uint64_t>(), 5u);
    // A null meta.json becomes an object; a non-string auth id reads as empty.
    qvtest::write_file(root / key / "meta.json", "null");
    auto e = lookup(root, key);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->auth_id, "");
    EXPECT_TRUE(read_meta(root, key)->contains("last_used_ms"));
    // A deleted family folder: not found, still listed.
    fs::remove_all(root / key / "family");
    // A lookup needs the family folder, whereas the listing goes by meta.json alone. Such an entry
    // therefore still takes up a place.
    EXPECT_FALSE(lookup(root, key));
    EXPECT_EQ(entries(root).size(), 1u);
    // An unreadable meta.json: neither found nor listed nor evicted.
    qvtest::write_file(root / key / "meta.json", "{broken");
    EXPECT_TRUE(entries(root).empty());
    auto [fam_b, key_b] = family("b");
    auto r = admit(root, key_b, fam_b, "b", 1);
    ASSERT_TRUE(r);
    // Two folders exist with a maximum of 1, but the unreadable one is not counted, so there is
    // nothing to evict.
    EXPECT_TRUE(r->evicted.empty());
    EXPECT_TRUE(fs::exists(root / key));
}

TEST_F(CiteStore, RestoreMakesTheTargetEqual) {
    auto [fam, key] = family("a");
    ASSERT_TRUE(admit(root, key, fam, "a1", 4));
    auto entry = lookup(root, key);
    ASSERT_TRUE(entry);
    const fs::path target = dir / "mirror/.vornd/build.tmp";
    fs::create_directories(target);
    qvtest::write_file(target / "main.aux", "other");
    qvtest::write_file(target / "stale.toc", "old");
    qvtest::write_file(target / "main.tex", "kept: not in the family");
    auto r = restore(entry->family, opened(target));
    ASSERT_TRUE(r) << r.error().message();
    // The first list holds the files written, the second those removed. main.aux is written
    // because its content differs and the other two because they are missing. stale.toc belongs to
    // the family's kinds of file but not to this entry, so it goes.
    EXPECT_EQ(r->first, (std::vector<fs::path>{"ch/c.aux", "main.aux", "main.bbl"}));
    EXPECT_EQ(r->second, std::vector<fs::path>{"stale.toc"});
    EXPECT_EQ(vornd::publish::family_checksum(target), vornd::publish::family_checksum(fam));
    EXPECT_TRUE(fs::exists(target / "main.tex"));
    auto again = restore(entry->family, opened(target));
    ASSERT_TRUE(again);
    // Files that are already equal are not written again, so a second restore reports no change at
    // all.
    EXPECT_TRUE(again->first.empty() && again->second.empty());
}

}  // namespace
