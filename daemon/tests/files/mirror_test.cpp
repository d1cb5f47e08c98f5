// Path rules, name folding, batch conflicts, the atomic write and the smallest delta.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base64.h"
#include "mirror.h"
#include "qvtest/support.h"
#include "sys.h"

namespace fs = std::filesystem;
using namespace vornd;
using namespace vornd::mirror;
using reasons::Kind;

namespace {

// Gives the reason's code as text, so that a table can put "ok" for an accepted path beside the
// codes of the refusals.
std::string code(const std::optional<Reason>& r) { return r ? std::string(r->code()) : "ok"; }

TEST(MirrorPaths, ValidateRelPath) {
    struct Case {
        std::string path;
        std::string want;
    };
    // The length 3 keeps the NUL and the "b" after it, which a plain literal would lose. The two
    // long rows fix the limit: 4096 bytes pass and 4097 do not. ".vornd" is reserved only as the
    // whole first component, so ".vornd2/x" and "sub/.vornd" pass.
    const Case cases[] = {
        {"", "stage:unsafe_path"},
        {"/abs.tex", "stage:unsafe_path"},
        {"dir/", "stage:unsafe_path"},
        {"a//b", "stage:unsafe_path"},
        {"./a", "stage:unsafe_path"},
        {"a/../b", "stage:unsafe_path"},
        {"a\\b", "stage:unsafe_path"},
        {std::string("a\0b", 3), "stage:unsafe_path"},
        {".vornd", "stage:reserved_path"},
        {".vornd/build/x.aux", "stage:reserved_path"},
        {".vornd/../x", "stage:reserved_path"},  // the reserved rule comes first
        {".vornd2/x", "ok"},
        {"sub/.vornd", "ok"},
        {std::string(4096, 'a'), "ok"},
        {std::string(4097, 'a'), "stage:unsafe_path"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(validate_rel_path(c.path)), c.want) << c.path.substr(0, 40);
}

TEST(MirrorFold, KeysAndReserved) {
    NameFold none, both{true, true};
    EXPECT_FALSE(reserved_under(".VORND/x", none));
    EXPECT_TRUE(reserved_under(".VORND/x", NameFold{true}));
    // The key is the small letter in decomposed form: "a" and then the two bytes of the combining
    // diaeresis. All three spellings below must come to these same bytes, or names that a folding
    // filesystem holds to be one file would look like two.
    const std::string want = "a\xCC\x88";
    EXPECT_EQ(NameFold::key(both, "\xC3\x84"), want);   // precomposed capital A with diaeresis
    EXPECT_EQ(NameFold::key(both, "A\xCC\x88"), want);  // A + combining diaeresis
    EXPECT_EQ(NameFold::key(both, "\xC3\xA4"), want);   // precomposed small
    const NameFold cf{true, false};
    EXPECT_EQ(NameFold::key(cf, "\xCE\xA3"), std::string("\xCF\x83"));  // final capital sigma: plain small
    EXPECT_EQ(NameFold::key(none, "AbC"), "AbC");
    EXPECT_EQ(cf.debug(), "NameFold { case: true, unicode: false }");
}

// The expectations hold only where the temporary folder lies on a filesystem that keeps apart
// names differing in case or in Unicode form.
TEST(MirrorFold, ProbeFindsNoFoldOnThisFileSystem) {
    qvtest::TempDir tmp;
    NameFold f = NameFold::probe(tmp.path());
    EXPECT_FALSE(f.case_fold);
    EXPECT_FALSE(f.unicode);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "probe files are removed";
}

TEST(MirrorHash, IncrementalEqualsWhole) {
    StrHasher h;
    // Feeding one byte at a time must end at the same value as hashing the whole string, so a
    // caller may hash a path piece by piece.
    for (char c : std::string("sub/dir/x.tex")) h.update(c);
    EXPECT_EQ(h.value(), str_hash("sub/dir/x.tex"));
    EXPECT_NE(str_hash("a"), str_hash("b"));
}

TEST(MirrorConflicts, BatchConflicts) {
    NameFold cf{true, false};
    auto c1 = batch_conflict({{"a.tex", "x"}, {"A.tex", "x"}}, cf);
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->kind, PathConflict::Kind::SameFile);
    // "A.tex" is named first although it was given second.
    EXPECT_EQ(c1->a, "A.tex");
    EXPECT_EQ(c1->b, "a.tex");
    EXPECT_EQ(c1->message(), "path conflict: \"A.tex\" and \"a.tex\" are the same file on this filesystem");
    // Both orders of the batch must give the same answer: a is the path that needs "sub" as a
    // folder, b the entry that makes it a file.
    for (auto order : {std::vector<BatchEntry>{{"sub", "1"}, {"sub/x.tex", "2"}},
                       std::vector<BatchEntry>{{"sub/x.tex", "2"}, {"sub", "1"}}}) {
        auto c = batch_conflict(order, NameFold{});
        ASSERT_TRUE(c);
        EXPECT_EQ(c->kind, PathConflict::Kind::FileAndFolder);
        EXPECT_EQ(c->a, "sub/x.tex");
        EXPECT_EQ(c->b, "sub");
    }
    // The same path twice is no conflict while the contents agree; only different contents make it
    // one.
    EXPECT_FALSE(batch_conflict({{"p.tex", "same"}, {"p.tex", "same"}}, NameFold{}));
    auto twice = batch_conflict({{"p.tex", "one"}, {"p.tex", "two"}}, NameFold{});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->message(), "path conflict: \"p.tex\" is staged twice with different contents");
}

TEST(MirrorDelta, SmallestReplacement) {
    struct Case {
        std::string old_text, new_text;
        Delta want;
    };
    // A Delta is the replacement, the start and the number of bytes removed. From "abc" to "abXc"
    // the texts share "ab" and "c", so "X" goes in at 2 and nothing is removed. In the third row
    // the first differing byte is at 2, inside a two-byte character, so the start moves back to 1
    // and both bytes are replaced.
    const Case cases[] = {
        {"abc", "abXc", {"X", 2, 0}},
        {"aaa", "aa", {"", 2, 1}},
        {"x\xC3\xA9y", "x\xC3\xA8y", {"\xC3\xA8", 1, 2}},  // inside a character: the whole character
        {"", "new", {"new", 0, 0}},
    };
    for (const auto& c : cases) {
        auto d = minimal_delta(c.old_text, c.new_text);
        ASSERT_TRUE(d) << c.new_text;
        EXPECT_EQ(*d, c.want) << c.new_text;
        // Applying the delta to the old text must give the new one; start and removed count bytes,
        // as std::string::replace does.
        std::string applied = c.old_text;
        applied.replace(d->start, d->removed, d->replacement);
        EXPECT_EQ(applied, c.new_text);
    }
    EXPECT_FALSE(minimal_delta("same", "same"));
}

TEST(MirrorJoin, SafeJoin) {
    qvtest::TempDir tmp, outside;
    // Canonical, so that a link somewhere above the temporary folder cannot make the joined paths
    // differ from the expected ones.
    fs::path m = fs::canonical(tmp.path());
    fs::create_directory(m / "in");
    fs::create_directory_symlink(outside.path(), m / "out");
    // Starts as another reason, which the refusal has to overwrite.
    Reason why = Kind::InfraIo;
    EXPECT_FALSE(safe_join(m, "out/x.tex", &why));
    EXPECT_EQ(why.code(), "stage:unsafe_path");
    // Of these folders only "in" exists: the missing ones below it do not stop the join.
    EXPECT_EQ(*safe_join(m, "in/new/deeper/x.tex"), m / "in/new/deeper/x.tex");
    EXPECT_EQ(*safe_join(m, "top.tex"), m / "top.tex");
}

TEST(MirrorWrite, AtomicWriteCreatesFoldersAndLeavesNoTemporary) {
    qvtest::TempDir tmp;
    fs::path target = tmp.path() / "a/b/c.tex";
    ASSERT_TRUE(atomic_write(target, "hello"));
    EXPECT_EQ(*sys::read_file(target), "hello");
    for (const auto& e : fs::directory_iterator(tmp.path() / "a/b"))
        EXPECT_EQ(e.path().filename(), "c.tex") << "no temporary file left";
    // A failed rename (the target is a non-empty folder) leaves no temporary behind.
    fs::create_directories(tmp.path() / "d/x.tex/inner");
    EXPECT_FALSE(atomic_write(tmp.path() / "d/x.tex", "z"));
    for (const auto& e : fs::directory_iterator(tmp.path() / "d")) EXPECT_EQ(e.path().filename(), "x.tex");
}

TEST(MirrorWrite, BeneathRefusesALinkedAncestorAndReplacesALinkedTarget) {
    qvtest::TempDir tmp, outside;
    fs::path m = tmp.path();
    fs::create_directory_symlink(outside.path(), m / "linked");
    EXPECT_FALSE(atomic_write_beneath(m, "linked/x.tex", "evil"));
    // A refusal alone is not enough: nothing may have been created behind the link either.
    EXPECT_FALSE(fs::exists(outside.path() / "x.tex"));
    // A link at the target name is replaced by the rename, never written through.
    std::ofstream(outside.path() / "victim") << "keep";
    fs::create_symlink(outside.path() / "victim", m / "t.tex");
    ASSERT_TRUE(atomic_write_beneath(m, "t.tex", "new"));
    EXPECT_FALSE(fs::is_symlink(m / "t.tex"));
    EXPECT_EQ(*sys::read_file(outside.path() / "victim"), "keep");
    ASSERT_TRUE(atomic_write_beneath(m, "fresh/dir/f.tex", "x"));
    EXPECT_EQ(*sys::read_file(m / "fresh/dir/f.tex"), "x");
}

TEST(Base64, CanonicalOnly) {
    // In "eB==" the "B" stands for 000001: two bits complete the byte and the other four, 0001,
    // belong to none. They must be zero, as in "eA==", so that each content has one encoding. The
    // empty text decodes to an empty string, which is not a failure.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::string()},
        {"eA==", std::string("x")},
        {"eHk=", std::string("xy")},
        {"eHl6", std::string("xyz")},
        {"eA=", std::nullopt},    // length not a multiple of 4
        {"eB==", std::nullopt},   // stray bits
        {"eHl=", std::nullopt},   // stray bits
        {"e===", std::nullopt},
        {"eA==eA==", std::nullopt},  // padding inside
        {"eA-_", std::nullopt},      // the URL alphabet is not standard
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(base64::decode(text), want) << text;
    // All 256 byte values, NUL included. As 256 is 85 times 3 plus 1, the round trip also goes
    // through padding.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

}  // namespace
