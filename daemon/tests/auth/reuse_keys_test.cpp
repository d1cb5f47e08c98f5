// The biber and makeindex input keys: what makes a run never reusable, and what changes it.
#include "reuse_keys.h"

#include <gtest/gtest.h>

#include "qvtest/support.h"

using namespace vornd::auth::tool_reuse;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    qvtest::write_file(p, content);
}

// Collects the messages of the key's UnusableFact entries in order. An empty result means that
// nothing in the key blocks reuse.
std::vector<std::string> unusable(const InputKey& k) {
    std::vector<std::string> out;
    for (const auto& f : k.facts)
        if (auto* u = std::get_if<UnusableFact>(&f)) out.push_back(u->message);
    return out;
}

bool any_has(const std::vector<std::string>& v, const std::string& needle) {
    for (const auto& s : v)
        if (s.find(needle) != std::string::npos) return true;
    return false;
}

// The PATH names a folder that does not exist, so a datasource that is not found locally cannot be
// looked up through a kpsewhich installed on the test machine.
ToolCall biber_call(const fs::path& cwd, const fs::path& bcf) {
    ToolCall c;
    c.program = "/bin/sh";
    c.args = {"--input-directory", cwd.string(), bcf.string()};
    c.cwd = cwd;
    c.inherited = {{"PATH", "/nonexistent"}, {"HOME", cwd.string()}};
    return c;
}

const char* kBcf = "<bcf:datasource type=\"file\" datatype=\"bibtex\">refs.bib</bcf:datasource>";

TEST(ReuseKeys, BiberKeyNamesWhatBlocksReuse) {
    qvtest::TempDir d;
    put(d / "main.bcf", kBcf);
    {
        auto k = biber_key(biber_call(d.path(), d / "main.bcf"), d / "main.bcf", d.path());
        auto u = unusable(k);
        // The datasource is missing everywhere, and kpsewhich is not on the tool's PATH.
        EXPECT_TRUE(any_has(u, "datasource: no kpsewhich on the tool's PATH"));
        // The call passes the control file as d / "main.bcf", the same path the key is asked
        // about, so this complaint must stay away. The next block passes the bare name in both
        // places and must get it.
        EXPECT_FALSE(any_has(u, "by its absolute path"));
    }
    {
        auto call = biber_call(d.path(), "main.bcf");
        auto u = unusable(biber_key(call, "main.bcf", d.path()));
        EXPECT_TRUE(any_has(u, "biber is not run with the control file main.bcf by its absolute path"));
    }
    // put makes the parent folder, so the entry in biber's cwd is the folder CODE(0x1234) itself.
    // It is made only now, to keep it out of the keys above.
    put(d / "CODE(0x1234)/x");
    put(d / "url.bcf",
        "<bcf:datasource type=\"file\">https://example.org/r.bib</bcf:datasource>"
        "<bcf:datasource type=\"file\">*.bib</bcf:datasource>");
    auto u = unusable(biber_key(biber_call(d.path(), d / "url.bcf"), d / "url.bcf", d.path()));
    EXPECT_TRUE(any_has(u, "a CODE(...) entry in biber's cwd"));
    EXPECT_TRUE(any_has(u, "biber datasource \"https://example.org/r.bib\" is not a local BibTeX file"));
    EXPECT_TRUE(any_has(u, "biber datasource \"*.bib\" is not a local BibTeX file"));
}

TEST(ReuseKeys, EditingADatasourceChangesTheKey) {
    qvtest::TempDir d;
    put(d / "main.bcf", kBcf);
    put(d / "refs.bib", "@book{a}");
    auto call = biber_call(d.path(), d / "main.bcf");
    auto k1 = biber_key(call, d / "main.bcf", d.path());
    // Unchanged inputs must give the same digest twice; otherwise the difference checked below
    // would prove nothing about the edit.
    EXPECT_EQ(biber_key(call, d / "main.bcf", d.path()).digest(), k1.digest());
    // Both versions are 8 bytes long and the control file stays as it was, so the size of refs.bib
    // alone could not tell them apart.
    put(d / "refs.bib", "@book{b}");
    auto k2 = biber_key(call, d / "main.bcf", d.path());
    EXPECT_NE(k2.digest(), k1.digest());
}

TEST(ReuseKeys, MakeindexStyleBlocksReuse) {
    qvtest::TempDir d;
    put(d / "main.idx", "\\indexentry{a}{1}");
    ToolCall c;
    c.program = "/bin/sh";
    c.cwd = d.path();
    EXPECT_FALSE(any_has(unusable(makeindex_key(c, "main.idx")), "is a style makeindex reads"));
    // An empty main.mst beside main.idx is enough: its presence blocks reuse, whatever it holds.
    // The check before this line shows that the message is absent without it.
    put(d / "main.mst", "");
    EXPECT_TRUE(any_has(unusable(makeindex_key(c, "main.idx")), "main.mst is a style makeindex reads"));
}

TEST(ReuseKeys, KpsewhichAnswers) {
    qvtest::TempDir d;
    // A stand-in kpsewhich on the tool's PATH that answers per query.
    put(d / "bin/kpsewhich",
        "#!/bin/sh\ncase \"$2\" in two) echo a; echo b;; fail) exit 2;; none) exit 1;; *) echo \"$PWD/$2\";; esac\n");
    // The script must be executable to be run from the PATH. It uses only shell built-ins, so bin
    // can be the only folder there.
    fs::permissions(d / "bin/kpsewhich", fs::perms::owner_all);
    ToolCall c;
    c.program = "/bin/sh";
    c.cwd = d.path();
    c.inherited = {{"PATH", (d / "bin").string()}};
    struct Row {
        const char* query;
        const char* unusable;  // "" when the answer is usable
        // Counts usable and unusable facts alike, so a blocked query still counts as 1.
        std::size_t facts;
    };
    // For "two" the script prints a and b and exits 0, which is ambiguous and blocks reuse, as
    // does exit 2. Exit 1 with no output adds no fact at all. For found.cfg it prints one path,
    // which makes one usable fact although the test creates no such file.
    for (const Row& r : {Row{"two", "exited Some(0) after printing 2 line(s)", 1}, Row{"fail", "exited Some(2)", 1},
                         Row{"none", "", 0}, Row{"found.cfg", "", 1}}) {
        // kpsewhich_fact adds to the key it is given, so each row starts with an empty one to keep
        // its count its own.
        InputKey k;
        kpsewhich_fact(c, "label", r.query, k);
        EXPECT_EQ(k.facts.size(), r.facts) << r.query;
        auto u = unusable(k);
        if (*r.unusable)
            EXPECT_TRUE(any_has(u, r.unusable)) << r.query;
        else
            EXPECT_TRUE(u.empty()) << r.query;
    }
}

}  // namespace
