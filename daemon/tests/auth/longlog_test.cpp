// What the job reads from a long TeX log: real xelatex logs of small documents, each made
// once as it is and once with about 5 MB of \message output in front (on the document's
// first line, so every line number stays), read in pieces of many sizes. The facts of
// the long log read in pieces are those of the short log read in one piece, and so are
// the missing inputs the install rounds find in it; each row also says the fact its
// document is about.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "dviprefix.h"
#include "logfacts.h"
#include "logtext.h"
#include "pkg_detect.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::auth;
namespace pkg_detect = vornd::pkg_detect;
using vornd::lines::FileLines;

// About 5 MB of terminal and log output, ten thousand characters at a time.
constexpr const char* kFiller =
    "\\newcount\\k\\def\\t{0123456789}\\edef\\t{\\t\\t\\t\\t\\t\\t\\t\\t\\t\\t}"
    "\\edef\\t{\\t\\t\\t\\t\\t\\t\\t\\t\\t\\t}\\edef\\t{\\t\\t\\t\\t\\t\\t\\t\\t\\t\\t}"
    "\\loop\\ifnum\\k<500 \\advance\\k1 \\message{\\t}\\repeat";

struct Doc {
    const char* name;
    const char* body;  // after "\documentclass{article}" on line 1
    bool file_line_error = true;
    std::function<void(const LogFacts&)> shows;  // the verdict the row is about
};

const std::vector<Doc>& docs() {
    static const std::vector<Doc> rows = {
        {"undefined_command", "\n\\begin{document}\nHello \\undefinedcommand{} world.\n\\end{document}\n", true,
         [](const LogFacts& f) {
             ASSERT_EQ(f.errors.size(), 1u);
             EXPECT_EQ(f.errors[0].message, "Undefined control sequence.");
             EXPECT_EQ(f.errors[0].file, "./undefined_command.tex");
             EXPECT_EQ(f.errors[0].line, 3u);
             EXPECT_EQ(f.xdv_pages, 1u);
         }},
        {"classic_form", "\n\\begin{document}\nHello \\undefinedcommand{} world.\n\\end{document}\n", false,
         [](const LogFacts& f) {
             ASSERT_EQ(f.errors.size(), 1u);
             EXPECT_EQ(f.errors[0].message, "Undefined control sequence.");
             EXPECT_EQ(f.errors[0].file, std::nullopt);
             EXPECT_EQ(f.errors[0].line, 3u);  // from the "l.3" line below the error
         }},
        {"undefined_reference", "\n\\begin{document}\nSee \\ref{nowhere}.\n\\end{document}\n", true,
         [](const LogFacts& f) {
             EXPECT_TRUE(f.errors.empty());
             EXPECT_FALSE(f.rerun);
             EXPECT_EQ(f.xdv_pages, 1u);
         }},
        {"rerun", "\n\\begin{document}\n\\section{A}\\label{a} See \\ref{a}.\n\\end{document}\n", true,
         [](const LogFacts& f) {
             EXPECT_TRUE(f.rerun);
             EXPECT_EQ(f.openouts, (std::vector<std::string>{"rerun.aux"}));
         }},
        {"undefined_citation", "\n\\begin{document}\nAs \\cite{knuth84} says.\n\\end{document}\n", true,
         [](const LogFacts& f) { EXPECT_TRUE(f.citation_undefined); }},
        {"missing_file", "\n\\begin{document}\n\\input{nosuchfile}\n\\end{document}\n", true,
         [](const LogFacts& f) {
             ASSERT_FALSE(f.errors.empty());
             EXPECT_EQ(f.errors[0].message, "LaTeX Error: File `nosuchfile.tex' not found.");
             EXPECT_EQ(f.errors[0].line, 3u);
         }},
        {"writes",
         "\n\\begin{document}\n\\newwrite\\w\\immediate\\openout\\w=notes.dat\\tableofcontents x\n"
         "\\end{document}\n",
         true,
         [](const LogFacts& f) {
             EXPECT_EQ(f.openouts, (std::vector<std::string>{"writes.aux", "notes.dat", "writes.toc"}));
         }},
        {"no_pages", "\n\\begin{document}\n\\end{document}\n", true,
         [](const LogFacts& f) {
             EXPECT_TRUE(f.no_pages);
             EXPECT_EQ(f.xdv_pages, std::nullopt);
         }},
        // longtable asks for another pass in words of its own: "Table widths have
        // changed. Rerun LaTeX." (a chunk of one row makes the widths change on the
        // first pass).
        {"longtable",
         "\n\\usepackage{longtable}\\setcounter{LTchunksize}{1}\n\\begin{document}\n"
         "\\begin{longtable}{l}a\\\\ a much wider row\\\\\n\\end{longtable}\n\\end{document}\n",
         true,
         [](const LogFacts& f) {
             EXPECT_TRUE(f.rerun);
             EXPECT_TRUE(f.errors.empty());
         }},
        // The document prints the engine's words: the page count is the engine's.
        {"printed_output_line",
         "\n\\begin{document}\n\\message{Output written on printed_output_line.xdv (99 pages, 1 bytes).}Hello\n"
         "\\end{document}\n",
         true, [](const LogFacts& f) { EXPECT_EQ(f.xdv_pages, 1u); }},
    };
    return rows;
}

class LongLogs : public ::testing::Test {
protected:
    static inline qvtest::TempDir* dir = nullptr;

    // The log of `name`.tex in `where` as an authoritative xelatex pass writes it.
    static void run_xelatex(const fs::path& where, const std::string& name, const std::string& tex,
                            bool file_line_error) {
        qvtest::write_file(where / (name + ".tex"), tex);
        std::vector<std::string> argv{"xelatex", "-no-pdf"};
        for (const auto& f : vornd::dviprefix::auth_base_flags())
            if (file_line_error || f != "-file-line-error") argv.push_back(f);
        argv.push_back(name + ".tex");
        qvtest::RunOptions opt;
        opt.cwd = where;
        opt.timeout = std::chrono::seconds(300);
        opt.env["max_print_line"] = "10000";
        qvtest::run(argv, opt);
    }

    static void SetUpTestSuite() {
        if (!qvtest::find_on_path("xelatex")) return;
        dir = new qvtest::TempDir("longlogs");
        fs::create_directories(dir->path() / "long");
        // The documents side by side: each run writes its own files.
        std::vector<std::future<void>> runs;
        for (const Doc& d : docs())
            runs.push_back(std::async(std::launch::async, [&d] {
                const std::string head = "\\documentclass{article}";
                run_xelatex(dir->path(), d.name, head + d.body, d.file_line_error);
                run_xelatex(dir->path() / "long", d.name, kFiller + head + d.body, d.file_line_error);
            }));
        for (auto& r : runs) r.get();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { QVTEST_REQUIRE_PROGRAM("xelatex"); }
    static fs::path at(const std::string& name) { return dir->path() / name; }
};

// Piece sizes that put a boundary inside the first error's line, and between that line
// and the next (the context line a "! " error takes its number from).
std::vector<std::size_t> boundaries_at_the_error(const fs::path& log) {
    const std::string bytes = qvtest::read_file(log);
    std::size_t at = bytes.find("\n! ");
    if (at == std::string::npos) at = bytes.find(".tex:");
    if (at == std::string::npos) return {};
    const std::size_t end = bytes.find('\n', at + 1);
    return {at + 4, end + 1};
}

TEST_F(LongLogs, FactsOfALongLogReadInPiecesAreThoseOfTheShortLog) {
    for (const Doc& d : docs()) {
        SCOPED_TRACE(d.name);
        const fs::path short_log = at(std::string(d.name) + ".log"),
                       long_log = at("long/" + std::string(d.name) + ".log");
        ASSERT_GT(fs::file_size(long_log), 5'000'000u);
        ASSERT_LT(fs::file_size(short_log), FileLines::kChunk);
        const LogFacts whole = read_log_facts(short_log);
        d.shows(whole);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{61}}) {
            SCOPED_TRACE(testing::Message() << "short log in pieces of " << chunk);
            EXPECT_EQ(read_log_facts(short_log, {.chunk = chunk}), whole);
        }
        std::vector<std::size_t> chunks{4093, FileLines::kChunk};
        for (std::size_t c : boundaries_at_the_error(long_log)) chunks.push_back(c);
        for (std::size_t chunk : chunks) {
            SCOPED_TRACE(testing::Message() << "long log in pieces of " << chunk);
            EXPECT_EQ(read_log_facts(long_log, {.chunk = chunk}), whole);
        }
    }
}

TEST_F(LongLogs, MissingInputsOfALongLogAreThoseOfTheShortLog) {
    for (const Doc& d : docs()) {
        SCOPED_TRACE(d.name);
        const pkg_detect::LogEvidence whole = pkg_detect::read_log_evidence(at(std::string(d.name) + ".log"), true);
        if (std::string_view(d.name) == "missing_file") {
            ASSERT_EQ(whole.log.size(), 1u);
            EXPECT_EQ(whole.log[0].wire_name(), "nosuchfile.tex");
        }
        for (std::size_t chunk : {std::size_t{4093}, FileLines::kChunk})
            EXPECT_EQ(pkg_detect::read_log_evidence(at("long/" + std::string(d.name) + ".log"), true, {.chunk = chunk}),
                      whole)
                << "pieces of " << chunk;
    }
}

}  // namespace
