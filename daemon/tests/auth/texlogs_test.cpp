// Real TeX Live logs, made at test time, read into error records and telling lines; the
// auxiliary family of a real xelatex run checksummed and published.
#include <gtest/gtest.h>

#include <algorithm>

#include "citecache.h"
#include "family.h"
#include "logdiag.h"
#include "logfacts.h"
#include "pathx.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::auth;

// The folder opened as the publishing steps take it.
vornd::pathx::Dir opened(const fs::path& p) { return vornd::pathx::real_dir_below(p.parent_path(), p).value(); }

// One folder of logs shared by the tests below: a few TeX runs, each showing several faults.
class TexLogs : public ::testing::Test {
protected:
    static inline qvtest::TempDir* dir = nullptr;
    static inline bool have_tex = false;

    static qvtest::RunResult run_in(const std::vector<std::string>& argv) {
        qvtest::RunOptions opt;
        opt.cwd = dir->path();
        opt.timeout = std::chrono::seconds(120);
        return qvtest::run(argv, opt);
    }

    static void SetUpTestSuite() {
        dir = new qvtest::TempDir("texlogs");
        have_tex = qvtest::find_on_path("xelatex") && qvtest::find_on_path("pdflatex") &&
                   qvtest::find_on_path("bibtex") && qvtest::find_on_path("biber");
        if (!have_tex) return;
        // Undefined control sequence, an overfull box (a warning only) and a missing brace.
        dir->write("faults.tex",
                   "\\documentclass{article}\n"
                   "\\newcommand*\\short[1]{#1}\n"
                   "\\begin{document}\n"
                   "Hello \\undefinedmacro{} world.\n\n"
                   "\\hbox to 1cm{Overfull box text that is far too wide}\n\n"
                   "\\short{missing brace\n\n"
                   "More text.\n"
                   "\\end{document}\n");
        run_in({"xelatex", "-no-pdf", "-interaction=nonstopmode", "-file-line-error", "faults.tex"});
        // A missing input file, in TeX's classic "! " form.
        dir->write("missing.tex", "\\documentclass{article}\n\\begin{document}\n\\input{nosuchfile}\n\\end{document}\n");
        run_in({"pdflatex", "-interaction=nonstopmode", "missing.tex"});
        // bibtex with a missing database.
        dir->write("cites.aux", "\\relax\n\\citation{knuth84}\n\\bibstyle{plain}\n\\bibdata{missingdb}\n");
        qvtest::write_file(dir->path() / "vornd-bibtex-cites.tool.txt", run_in({"bibtex", "cites"}).out);
        // biblatex whose datasource does not exist: a real family (.aux, .bcf, .run.xml), then biber fails.
        dir->write("bl.tex",
                   "\\documentclass{article}\n\\usepackage{biblatex}\n\\addbibresource{refs.bib}\n"
                   "\\begin{document}\n\\cite{knuth84}\n\\printbibliography\n\\end{document}\n");
        run_in({"xelatex", "-no-pdf", "-interaction=nonstopmode", "bl.tex"});
        auto biber = run_in({"biber", "bl"});
        qvtest::write_file(dir->path() / "vornd-biber.tool.txt", biber.out + biber.err);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        for (const char* program : {"xelatex", "pdflatex", "bibtex", "biber"}) QVTEST_REQUIRE_PROGRAM(program);
    }
    static fs::path at(const std::string& name) { return dir->path() / name; }
};

TEST_F(TexLogs, FileLineErrorsOfAnXelatexRun) {
    const std::string log = read_log_lossy(at("faults.log"));
    ASSERT_FALSE(log.empty());
    const LogFacts facts = read_log_facts(at("faults.log"));
    const auto& errs = facts.errors;
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs[0], (TexError{"Undefined control sequence.", "./faults.tex", 4, true}));
    auto brace = std::find_if(errs.begin(), errs.end(), [](const TexError& e) {
        return e.message.starts_with("Paragraph ended before \\short was complete");
    });
    ASSERT_NE(brace, errs.end()) << log;
    EXPECT_EQ(brace->file, "./faults.tex");
    EXPECT_EQ(brace->line, 9u);  // the blank line that ended the paragraph
    for (const auto& e : errs) EXPECT_EQ(e.message.find("Overfull"), std::string::npos) << e.message;
    EXPECT_NE(log.find("Overfull \\hbox"), std::string::npos);
    EXPECT_EQ(facts.written("xdv"), 1u);
    EXPECT_FALSE(facts.written("pdf"));
}

TEST_F(TexLogs, MissingFileInClassicForm) {
    auto errs = read_log_facts(at("missing.log")).errors;
    ASSERT_GE(errs.size(), 1u);
    EXPECT_EQ(errs[0].message, "LaTeX Error: File `nosuchfile.tex' not found.");
    EXPECT_FALSE(errs[0].file);
    EXPECT_EQ(errs[0].line, 3u);
    EXPECT_TRUE(std::any_of(errs.begin(), errs.end(), [](const TexError& e) { return e.message == "Emergency stop."; }));
}

TEST_F(TexLogs, BibtexFailure) {
    const fs::path log = at("vornd-bibtex-cites.tool.txt");
    EXPECT_EQ(tool_error_line(log), "I couldn't open database file missingdb.bib");
    BibToolFailure f{"bibtex", "cites", tool_excerpt(log), tool_error_line(log), 2, BblAfterFailure::None};
    EXPECT_NE(f.log_excerpt.find("(There were 2 error messages)"), std::string::npos);
    EXPECT_EQ(bib_failure_error(f).message,
              "bibtex failed (exit 2) while rebuilding the bibliography for 'cites'; no bibliography was produced "
              "\u2014 citations are unresolved. I couldn't open database file missingdb.bib");
    // The .blg tells the same.
    EXPECT_EQ(tool_error_line(at("cites.blg")), "I couldn't open database file missingdb.bib");
}

TEST_F(TexLogs, BiberFailure) {
    const fs::path log = at("vornd-biber.tool.txt");
    EXPECT_EQ(tool_error_line(log), "ERROR - Cannot find 'refs.bib'!");
    BibToolFailure f{"biber", "biber", tool_excerpt(log), std::nullopt, 2, BblAfterFailure::Kept};
    EXPECT_TRUE(bib_failure_error(f).message.ends_with("stale or unresolved. ERROR - Cannot find 'refs.bib'!"));
}

TEST_F(TexLogs, FamilyOfARealRunIsChecksummedAndPublished) {
    using namespace vornd::publish;
    qvtest::TempDir build("build"), pub("pub");
    for (const char* n : {"bl.aux", "bl.bcf", "bl.run.xml", "bl.log", "bl.tex", "bl.xdv"})
        if (fs::exists(at(n))) fs::copy_file(at(n), build / n);
    auto files = family_files(build.path());
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.string());
    EXPECT_EQ(names, (std::vector<std::string>{"bl.aux", "bl.bcf", "bl.run.xml"}));

    // The checksum is the FNV-1a stream of name, NUL, length and bytes per file.
    Fnv64 h;
    for (const auto& n : names) {
        const std::string bytes = qvtest::read_file(build / n);
        h.update(n);
        h.update(std::string_view("\0", 1));
        h.update_u64le(bytes.size());
        h.update(bytes);
    }
    const auto sum = family_checksum(build.path());
    EXPECT_EQ(sum, h.value());

    ASSERT_TRUE(publish_files(build.path(), opened(pub.path()), diff_family(build.path(), pub.path())));
    EXPECT_EQ(family_checksum(pub.path()), sum);
    EXPECT_TRUE(diff_family(build.path(), pub.path()).empty());
    EXPECT_TRUE(dst_only_family(build.path(), pub.path()).empty());
    // The run's log names what TeX wrote with \openout; all of it is carried.
    EXPECT_TRUE(unpublished_of(read_log_facts(at("bl.log")).openouts).empty());

    // Kept in the cite store under its citation key, found again and restored into a cold
    // build folder.
    namespace cc = vornd::citecache;
    qvtest::TempDir store("store"), cold("cold");
    auto inputs = cc::gather_key_inputs(pub.path(), dir->path(), "bl.tex", "xelatex");
    EXPECT_EQ(inputs.citations, std::vector<std::string>{"knuth84"});
    EXPECT_FALSE(inputs.bcf.empty());
    const std::string key = cc::compute_key(inputs);
    auto admitted = cc::admit(store.path(), key, pub.path(), "a1", 4);
    ASSERT_TRUE(admitted && admitted->admitted);
    EXPECT_EQ(cc::compute_key(cc::gather_key_inputs(build.path(), dir->path(), "bl.tex", "xelatex")), key);
    auto entry = cc::lookup(store.path(), key);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(cc::restore(entry->family, opened(cold.path())));
    EXPECT_EQ(family_checksum(cold.path()), sum);
}

}  // namespace
