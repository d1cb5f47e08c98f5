// Reusing tool runs: the fingerprint hash, input keys, and the decide/ran record, with a
// real biber run reused across jobs until its database changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_capture.h"
#include "qvtest/support.h"
#include "tool_reuse.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::auth::tool_reuse;

// Checks when a recorded tool run may stand in for a new one. An InputKey gathers labelled facts
// about arguments, variables, files and stamps, and Hash128 folds such input into a 128-bit
// digest. ToolCall::common() builds the facts a call depends on. ToolOutputs::decide() compares a
// key with the record under a tool's name and returns true when the tool has to run; ran() then
// makes the record from the key built before the run and the outputs found after it. The tests
// follow that order, and read the logged reason to see which rule made the decision.
std::string hex(u128 v) {
    char b[33];
    std::snprintf(b, sizeof b, "%016llx%016llx", static_cast<unsigned long long>(v >> 64),
                  static_cast<unsigned long long>(v));
    return b;
}

TEST(Hash128, WordsThenTailThenLength) {
    // A key without facts writes nothing to the hash, so its digest is the untouched 128-bit FNV
    // offset basis.
    EXPECT_EQ(hex(InputKey{}.digest()), "6c62272e07bb014262b821756295c58d");
    // One write of "" is the basis mixed with its zero length.
    Hash128 h;
    h.write("");
    // XOR with a length of 0 changes nothing, so only the multiplication shows. An empty write
    // therefore still differs from no write at all.
    u128 expect = Hash128::kBasis * Hash128::kPrime;
    EXPECT_EQ(h.value(), expect);
    // Eight bytes go in as one little-endian word, not byte by byte.
    Hash128 w;
    w.write("abcdefgh");
    u128 e = Hash128::kBasis;
    // The first character is the lowest byte: 'a' is 0x61 at the right end, 'h' is 0x68 at the
    // left.
    e ^= 0x6867666564636261ull;
    e *= Hash128::kPrime;
    // Eight bytes fill one word and leave no tail, so the length follows directly.
    e ^= 8;
    e *= Hash128::kPrime;
    EXPECT_EQ(w.value(), e);
    // Each write ends with its own length: "ab" != "a" + "b".
    Hash128 one, two;
    one.write("ab");
    two.write("a");
    two.write("b");
    // The first stream folds in the length 2 once, the second a length 1 after each letter.
    // Without the lengths, neighbouring fields could shift their boundary and give the same
    // digest.
    EXPECT_NE(one.value(), two.value());
}

TEST(InputKey, OrderAndUnusableFacts) {
    qvtest::TempDir d("key");
    d.write("a.bib", "@book{a}");
    InputKey k1, k2;
    k1.text("x", "1");
    k1.text("y", "2");
    k2.text("y", "2");
    k2.text("x", "1");
    // Both keys hold the same two facts, so only their order can tell the digests apart. Callers
    // must add facts in a fixed order or lose reuse.
    EXPECT_NE(k1.digest(), k2.digest());

    InputKey f;
    f.file("bib", d / "a.bib");
    f.file("gone", d / "missing.bib");
    f.stamp("dir", d.path());
    ASSERT_EQ(f.facts.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Digest>(std::get<FileFact>(f.facts[0]).digest));
    // A missing file is a fact of its own, not an error, so a key can still be compared and
    // changes once the file appears.
    EXPECT_TRUE(std::holds_alternative<Missing>(std::get<FileFact>(f.facts[1]).digest));
    EXPECT_TRUE(std::holds_alternative<StampInfo>(std::get<StampFact>(f.facts[2]).stamp));
    // A folder cannot be read as a file: the key says so.
    InputKey u;
    u.file("bib", d.path());
    ASSERT_EQ(u.facts.size(), 1u);
    EXPECT_EQ(std::get<UnusableFact>(u.facts[0]).message, "bib: " + d.path().string() + " is unreadable");
}

TEST(ToolCall, CommonFacts) {
    qvtest::TempDir d("call");
    ToolCall c;
    c.program = "/tool";
    c.args = {"--x", "main"};
    c.env = {{"BIBINPUTS", "a:"}};
    c.inherited = {{"PATH", "/bin"}, {"HOME", "/root"}};
    InputKey k = c.common();
    ASSERT_GE(k.facts.size(), 4u);
    // Arguments are joined with a NUL: 3 + 1 + 4 = 8 bytes. The explicit length is needed, since a
    // plain literal would end at the NUL after "--x".
    EXPECT_EQ(std::get<TextFact>(k.facts[0]).value, std::string("--x\0main", 8));
    EXPECT_EQ(std::get<TextFact>(k.facts[1]).label, "env BIBINPUTS");
    // Inherited variables are sorted by name, HOME before PATH although PATH was given first, so
    // the order of the environment does not affect the key. Their names and values are quoted,
    // unlike the label of an explicitly set variable.
    EXPECT_EQ(std::get<TextFact>(k.facts[2]).label, "inherited \"HOME\"");
    EXPECT_EQ(std::get<TextFact>(k.facts[2]).value, "\"/root\"");
    EXPECT_EQ(std::get<TextFact>(k.facts[3]).label, "inherited \"PATH\"");
    EXPECT_EQ(std::get<UnusableFact>(k.facts.back()).message, "no TeX Live tree above the tool");
    // The lookup covers both the inherited and the explicitly set variables, and is
    // case-sensitive.
    EXPECT_EQ(c.var("PATH"), "/bin");
    EXPECT_EQ(c.var("BIBINPUTS"), "a:");
    EXPECT_FALSE(c.var("path"));

    // A duplicated inherited variable cannot be fingerprinted.
    c.inherited.push_back({"PATH", "/usr/bin"});
    k = c.common();
    EXPECT_TRUE(std::any_of(k.facts.begin(), k.facts.end(), [](const Fact& f) {
        auto* u = std::get_if<UnusableFact>(&f);
        return u && u->message == "the variable \"PATH\" is inherited twice";
    }));

    // A tool three levels down in a folder that holds no TeX Live files.
    d.write("root/bin/x86_64-linux/tool", "#!/bin/sh\n");
    c.program = d / "root/bin/x86_64-linux/tool";
    // Drops the doubled PATH as well; its unusable fact would otherwise remain and fail the check
    // below that no such fact is left.
    c.inherited.clear();
    k = c.common();
    EXPECT_EQ(std::get<UnusableFact>(k.facts.back()).message, "no TeX Live tree at " + (d / "root").string());
    // A texmf.cnf in the tree makes it one.
    d.write("root/texmf-dist/web2c/texmf.cnf", "% cnf");
    k = c.common();
    EXPECT_FALSE(std::any_of(k.facts.begin(), k.facts.end(),
                             [](const Fact& f) { return std::holds_alternative<UnusableFact>(f); }));
    // A missing program: named, and still stamped.
    c.program = d / "root/bin/x86_64-linux/absent";
    k = c.common();
    EXPECT_TRUE(std::any_of(k.facts.begin(), k.facts.end(), [&](const Fact& f) {
        auto* u = std::get_if<UnusableFact>(&f);
        // Only the start is compared, as the rest of the message is the system's error text.
        return u && u->message.starts_with("the tool " + c.program.string() + " (No such file");
    }));
}

TEST(ToolOutputs, DecideAndRan) {
    vornd_test::LogCapture log;
    qvtest::TempDir d("out");
    d.write("in.bib", "@book{a}");
    ToolOutputs store;
    ToolOutputs shared = store;  // copies share one record
    InputKey key;
    key.text("argv", "main");
    key.file("bib", d / "in.bib");

    EXPECT_TRUE(store.decide("biber", key, d.path()));
    EXPECT_EQ(log.last(), "biber: runs: no earlier run recorded");
    // A failed run, or one whose first output is missing, is not recorded.
    store.ran("biber", key, false, d.path(), {"main.bbl"});
    store.ran("biber", key, true, d.path(), {"main.bbl"});
    EXPECT_FALSE(shared.has_record("biber"));
    // A run that names no outputs leaves nothing to compare later, so it is not recorded either.
    store.ran("biber", key, true, d.path(), {});
    EXPECT_FALSE(shared.has_record("biber"));

    d.write("main.bbl", "bbl");
    // Only the first output has to exist. main.blg is still absent, and that absence becomes part
    // of the record.
    store.ran("biber", key, true, d.path(), {"main.bbl", "main.blg"});
    ASSERT_TRUE(shared.has_record("biber"));
    EXPECT_FALSE(shared.decide("biber", key, d.path()));
    EXPECT_EQ(log.last(), "biber: input unchanged since the run that wrote [\"main.bbl\", \"main.blg\"]; reusing it");
    EXPECT_FALSE(store.decide("biber", key, d.path()));  // the record stays

    // An output that appeared where the run left none no longer matches.
    d.write("main.blg", "log");
    EXPECT_TRUE(store.decide("biber", key, d.path()));
    EXPECT_EQ(log.last(), "biber: runs: main.blg is not what that run wrote");
    // Turning a record down also drops it, so a run that then fails cannot leave the old record
    // behind.
    EXPECT_FALSE(store.has_record("biber"));

    // A changed input: the reason names the first differing fact.
    store.ran("biber", key, true, d.path(), {"main.bbl"});
    d.write("in.bib", "@book{b}");
    InputKey changed;
    changed.text("argv", "main");
    // The file is digested when the fact is added, so a new key is needed to see the edit; `key`
    // keeps the digest of the old content.
    changed.file("bib", d / "in.bib");
    EXPECT_TRUE(store.decide("biber", changed, d.path()));
    EXPECT_EQ(log.last(), "biber: runs: input changed (bib)");

    // An input edited while the tool ran cancels the record.
    store.ran("biber", key, true, d.path(), {"main.bbl"});
    EXPECT_FALSE(store.has_record("biber"));

    // A key with an unusable fact always runs.
    InputKey bad = changed;
    bad.unusable("bib: /x is unreadable");
    // Makes a valid record first, so that the refusal below comes from the unusable fact and not
    // from a missing record.
    store.ran("biber", changed, true, d.path(), {"main.bbl"});
    EXPECT_TRUE(store.decide("biber", bad, d.path()));
    EXPECT_EQ(log.last(), "biber: runs: not every input can be fingerprinted (bib: /x is unreadable)");
}

TEST(ToolOutputs, NewInheritedVariableChangesTheKey) {
    vornd_test::LogCapture log;
    qvtest::TempDir d("env");
    d.write("main.bbl", "x");
    d.write("root/bin/x86_64-linux/tool", "#!/bin/sh\n");
    d.write("root/texmf-dist/web2c/texmf.cnf", "% cnf");
    ToolCall c;
    c.program = d / "root/bin/x86_64-linux/tool";
    c.inherited = {{"HOME", "/root"}, {"PATH", "/bin"}};
    ToolOutputs store;
    store.ran("biber", c.common(), true, d.path(), {"main.bbl"});
    c.inherited.push_back({"LANG", "C"});
    EXPECT_TRUE(store.decide("biber", c.common(), d.path()));
    // In sorted order the old key has HOME, PATH and the new one HOME, LANG, PATH. They part at
    // the second variable, and the reason takes its label from the new key.
    EXPECT_EQ(log.last(), "biber: runs: input changed (inherited \"LANG\")");
}

TEST(ToolCall, RunsThroughTheToolRunner) {
    qvtest::TempDir d("run");
    ToolCall c;
    c.program = "/bin/sh";
    c.args = {"-c", "echo \"$GREETING\"; echo oops >&2; exit 3"};
    c.cwd = d.path();
    c.env = {{"GREETING", "hello"}};
    auto r = c.run(std::chrono::seconds(10), vornd::auth::KillSwitch(), d / "vornd-sh.tool.txt");
    ASSERT_TRUE(r) << r.error().message();
    // A non-zero exit is still a successful result that carries the code; the log holds standard
    // output and standard error together.
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(qvtest::read_file(d / "vornd-sh.tool.txt"), "hello\noops\n");
}

TEST(ToolOutputs, ARebuiltFileDatabaseInvalidatesReuse) {
    vornd_test::LogCapture log;
    qvtest::TempDir d("tree");
    d.write("main.bbl", "x");
    d.write("root/bin/x86_64-linux/tool", "#!/bin/sh\n");
    const fs::path lsr = d.write("var/lib/texmf/ls-R", "% ls-R\n./:\n");
    ToolCall c;
    c.program = d / "root/bin/x86_64-linux/tool";
    // This tree has no texmf.cnf under root, which alone would make the key unusable. The listed
    // file takes its place, as the reuse below shows.
    c.tree_files = {lsr};
    ToolOutputs store;
    store.ran("makeindex", c.common(), true, d.path(), {"main.bbl"});
    EXPECT_FALSE(store.decide("makeindex", c.common(), d.path()));
    d.write("var/lib/texmf/ls-R", "% ls-R\n./:\nnew.sty\n");
    EXPECT_TRUE(store.decide("makeindex", c.common(), d.path()));
    EXPECT_EQ(log.last(), "makeindex: runs: input changed (kpathsea)");
}

TEST(ToolOutputs, DebianTreeFilesJoinTheStamps) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir logs("kpse");
    auto files = kpathsea_config_files(*qvtest::find_on_path("kpsewhich"), logs.path());
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const fs::path& p) { return p.filename() == "ls-R"; }));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const fs::path& p) { return p.filename() == "texmf.cnf"; }));
    ToolCall c;
    c.program = *qvtest::find_on_path("kpsewhich");
    c.tree_files = files;
    auto key = c.common();
    std::size_t kpse = 0;
    for (const auto& f : key.facts)
        if (auto* s = std::get_if<StampFact>(&f); s && s->label == "kpathsea") ++kpse;
    // Each listed file adds one stamp to the 44 that common() makes under this label by itself; 3
    // files would give 47. A change to that built-in set has to change this number too.
    EXPECT_EQ(kpse, 44u + files.size());
    EXPECT_FALSE(std::any_of(key.facts.begin(), key.facts.end(),
                             [](const Fact& f) { return std::holds_alternative<UnusableFact>(f); }));
}

// A real biber run is reused by the next job while nothing changed, and runs again once the
// database is touched.
TEST(ToolOutputs, RealBiberRunReusedUntilTheBibChanges) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    QVTEST_REQUIRE_PROGRAM("biber");
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir d("biber");
    d.write("refs.bib", "@book{knuth84, author={Donald Knuth}, title={The TeXbook}, year={1984}}\n");
    d.write("main.tex",
            "\\documentclass{article}\n\\usepackage{biblatex}\n\\addbibresource{refs.bib}\n"
            "\\begin{document}\n\\cite{knuth84}\n\\printbibliography\n\\end{document}\n");
    qvtest::RunOptions opt;
    opt.cwd = d.path();
    // This run writes main.bcf, which biber reads and the key digests, so it has to succeed before
    // the first job.
    ASSERT_TRUE(qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "main.tex"}, opt).ok());

    const auto tree = kpathsea_config_files(*qvtest::find_on_path("kpsewhich"), d.path());
    // Builds the key afresh for every job, so that main.bcf and refs.bib are read as they are at
    // that moment.
    auto make_key = [&] {
        ToolCall c;
        c.program = *qvtest::find_on_path("biber");
        c.args = {"main"};
        c.cwd = d.path();
        c.inherited = inherited_env();
        c.tree_files = tree;
        InputKey k = c.common();
        k.file("bcf", d / "main.bcf");
        k.file("datasource refs.bib", d / "refs.bib");
        return k;
    };
    ToolOutputs store;
    int runs = 0;
    auto job = [&] {
        // One key serves both calls: made before biber starts, it lets ran() notice an input that
        // changed during the run.
        InputKey key = make_key();
        if (!store.decide("biber:main", key, d.path())) return;
        ++runs;
        bool ok = qvtest::run({"biber", "main"}, opt).ok();
        store.ran("biber:main", key, ok, d.path(), {"main.bbl", "main.blg"});
    };
    job();
    ASSERT_EQ(runs, 1);
    ASSERT_TRUE(fs::exists(d / "main.bbl"));
    job();
    EXPECT_EQ(runs, 1) << "unchanged inputs reuse the run";
    const std::string first_bbl = qvtest::read_file(d / "main.bbl");
    d.write("refs.bib", "@book{knuth84, author={Donald E. Knuth}, title={The TeXbook}, year={1984}}\n");
    job();
    EXPECT_EQ(runs, 2) << "a changed database runs biber again";
    // The counter only shows that biber was started; the differing output shows that it took in
    // the new author.
    EXPECT_NE(qvtest::read_file(d / "main.bbl"), first_bbl);
    // The second run replaced the record, so the edited database is now the unchanged state.
    job();
    EXPECT_EQ(runs, 2);
}

}  // namespace
