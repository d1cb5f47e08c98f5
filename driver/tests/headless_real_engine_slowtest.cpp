// The real driver running the real engine on a LaTeX document of about twenty
// pages: what the driver holds (XDV, log) equals a standalone quarvelle-xetex run,
// before and after an edit on the first, a middle and the last page; its SyncTeX
// after the edit equals a fresh driver run's; the edited page is drawn as pdftoppm
// draws xdvipdfmx's PDF of xelatex's XDV; and no engine process is left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_session.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// One section per page (the sections end with \newpage), then a last page with
// one line: sections + 1 pages. Section N, on page N - 1, carries a marker word
// "MarkN" an edit can change.
std::string article(int sections) { return qvtest::sectioned_document(sections + 1); }

std::string twenty_pages() { return article(20); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// text with every mention of dir written as "DIR".
std::string without_dir(std::string text, const fs::path& dir) {
    const std::string d = dir.string();
    for (size_t at = text.find(d); at != std::string::npos; at = text.find(d, at)) text.replace(at, d.size(), "DIR");
    return text;
}

// A process's command line (arguments joined by NULs), "" once it is gone.
std::string command_line(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The engine bakes its format once for the whole suite, into a cache of its own.
class RealEngine : public testing::Test {
protected:
    static void SetUpTestSuite() { cache_ = new qvtest::TempDir("real-engine-cache"); }
    static void TearDownTestSuite() {
        delete cache_;
        cache_ = nullptr;
    }
    void SetUp() override { env_ = std::make_unique<qvtest::ScopedEnv>("XDG_CACHE_HOME", (*cache_ / "xdg").string()); }

    // A standalone engine run on tex; the folder holds doc.xdv and doc.log.
    static void standalone(const qvtest::TempDir& dir, const std::string& tex) {
        dir.write("doc.tex", tex);
        auto r = qvtest::run({qvtest::program("quarvelle-xetex").string(), "-texlive", "doc.tex"},
                             {.timeout = std::chrono::seconds(120), .cwd = dir.path()});
        ASSERT_TRUE(fs::exists(dir / "doc.xdv")) << r.err;
    }

    static qvtest::TempDir* cache_;
    std::unique_ptr<qvtest::ScopedEnv> env_;
};
qvtest::TempDir* RealEngine::cache_ = nullptr;

const std::string kDumps = "(dump-xdv \"held.xdv\")\n(dump-file \"doc.log\" \"held.log\")\n"
                           "(dump-file \"doc.synctex\" \"held.synctex\")\n";

// The driver's outputs equal a standalone run's, and a fresh driver run's SyncTeX.
TEST_F(RealEngine, DriverHoldsTheOutputOfAStandaloneRun) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const std::string tex = twenty_pages();
    qvtest::TempDir alone("real-engine-alone");
    ASSERT_NO_FATAL_FAILURE(standalone(alone, tex));

    qvtest::TempDir dir("real-engine-driver");
    dir.write("doc.tex", tex);
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
                                    {{"(typeset-done 1 ", kDumps}}, dir.path(), 180);
    EXPECT_TRUE(r.saw_until) << r.out;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("(typeset-done 1 21 ok)"), std::string::npos) << r.out;
    EXPECT_EQ(qvtest::read_file(dir / "held.xdv"), qvtest::read_file(alone / "doc.xdv"));
    EXPECT_PRED_FORMAT2(qvtest::SameText, qvtest::read_file(dir / "held.log"), qvtest::read_file(alone / "doc.log"));
    EXPECT_NE(qvtest::read_file(dir / "held.synctex").find("SyncTeX Version:1\n"), std::string::npos);
    EXPECT_EQ(drivertest::processes_in(dir.path()), std::vector<int>{});
}

// A document writes 7 MB to a file and reads it back whole; it prints 2 MB to its log
// and reads its own log back as the driver holds it: the first MiB. (Long lines: each
// write is a round trip to the driver.)
TEST_F(RealEngine, AWrittenFileReadsBackWholeAndTheLogAsItsFirstMiB) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir("real-engine-read-back");
    dir.write("doc.tex",
              "\\documentclass{article}\n"
              "\\newcount\\cnt \\newcount\\kk \\newwrite\\wr \\newread\\rd\n"
              "\\def\\words{lorem ipsum dolor sit amet, consectetur adipiscing elit }\n"
              "\\edef\\ten{\\words\\words\\words\\words\\words\\words\\words\\words\\words\\words}\n"
              "\\edef\\fifty{\\ten\\ten\\ten\\ten\\ten}\n"
              "\\immediate\\openout\\wr=\\jobname.big\n"
              "\\loop\\advance\\cnt1 \\immediate\\write\\wr{\\string\\advance\\string\\kk1 "
              "\\string\\def\\string\\x{\\the\\cnt\\space\\fifty}}\\ifnum\\cnt<2500 \\repeat\n"
              "\\immediate\\closeout\\wr\n"
              "\\input{\\jobname.big}\n"
              "\\typeout{read back \\the\\kk\\space lines}\n"
              "\\cnt=0 \\loop\\advance\\cnt1 \\typeout{printed \\the\\cnt\\space\\ten}\\ifnum\\cnt<3500 \\repeat\n"
              "\\kk=0 \\openin\\rd=\\jobname.log\n"
              "\\endlinechar=-1 \\loop\\unless\\ifeof\\rd \\read\\rd to\\got \\advance\\kk1 \\repeat\n"
              "\\endlinechar=13 \\closein\\rd\n"
              "\\typeout{own log \\the\\kk\\space lines}\n"
              "\\begin{document}\nRead back.\n\\end{document}\n");
    auto r = drivertest::run_script(
        qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
        {{"(typeset-done 1 ", "(dump-file \"doc.log\" \"held.log\")\n"}, {"(file-dumped ", ""}}, dir.path(), 180);
    EXPECT_TRUE(r.saw_until) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    EXPECT_NE(r.out.find("(typeset-done 1 1 ok)"), std::string::npos);
    EXPECT_NE(r.out.find("read back 2500 lines"), std::string::npos);
    // Under 4 MiB, the log the driver holds is whole.
    const std::string log = qvtest::read_file(dir / "held.log");
    EXPECT_NE(log.find("\nprinted 3500 lorem"), std::string::npos);
    EXPECT_NE(log.find("\nown log "), std::string::npos);
    ASSERT_GT(log.size(), size_t{3} << 19);
    const size_t own = r.out.find("own log ");
    ASSERT_NE(own, std::string::npos);
    // Each \read takes a line of the first MiB (the last one cut off), and one more
    // finds its end.
    const auto first_mib = static_cast<int>(std::count(log.begin(), log.begin() + (1 << 20), '\n'));
    const int lines = std::atoi(r.out.c_str() + own + 8);
    EXPECT_GE(lines, first_mib);
    EXPECT_LE(lines, first_mib + 2);
}

// Text with each run of white space made one space, trimmed.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A PDF's pages as pdftotext gives them: page count and text.
struct PdfText {
    int pages = -1;
    std::string text;
};
PdfText pdf_text(const fs::path& pdf) {
    auto r = qvtest::run({"pdftotext", pdf.string(), "-"}, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.ok()) << r.err;
    return {static_cast<int>(std::count(r.out.begin(), r.out.end(), '\f')), squeezed(r.out)};
}

// What a document typesets in the driver and under xelatex, compared: the page count
// the driver announces and the pages and text of xdvipdfmx's PDF of the XDV it holds
// (through pdftotext) against xelatex's PDF. `staged` files are put beside the
// document first.
struct Typeset {
    std::string out;   // the driver's session output, "" when it could not be run
    std::string text;  // the page text, xelatex's
};
Typeset expect_pages_like_xelatex(const std::string& name, const std::string& tex,
                                  const std::vector<std::pair<std::string, std::string>>& staged = {}) {
    // xelatex's pages, once per document for every repetition of a test.
    static std::map<std::string, PdfText> reference;
    if (!reference.count(name)) {
        qvtest::TempDir ref("real-engine-like-xelatex-ref");
        ref.write("main.tex", tex);
        for (const auto& [file, text] : staged) ref.write(file, text);
        auto r = qvtest::run({"xelatex", "-interaction=nonstopmode", "main.tex"},
                             {.timeout = std::chrono::seconds(120), .cwd = ref.path()});
        EXPECT_TRUE(fs::exists(ref / "main.pdf")) << r.out;
        if (!fs::exists(ref / "main.pdf")) return {};
        reference[name] = pdf_text(ref / "main.pdf");
    }
    const PdfText& theirs = reference[name];

    qvtest::TempDir dir("real-engine-like-xelatex");
    dir.write("main.tex", tex);
    for (const auto& [file, text] : staged) dir.write(file, text);
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "main.tex"},
                                    {{"(typeset-done 1 ", "(dump-xdv \"held.xdv\")\n"}, {"(xdv-dumped ", ""}},
                                    dir.path(), 180);
    EXPECT_TRUE(r.saw_until) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    if (!r.saw_until) return {};
    const size_t done = r.out.find("(typeset-done 1 ");
    EXPECT_EQ(std::atoi(r.out.c_str() + done + 16), theirs.pages) << r.out.substr(done, 80);
    auto pdf = qvtest::run({"xdvipdfmx", "-q", "-o", "held.pdf", "held.xdv"},
                           {.timeout = std::chrono::seconds(60), .cwd = dir.path()});
    EXPECT_TRUE(pdf.ok()) << pdf.err;
    if (!pdf.ok()) return {};
    const PdfText ours = pdf_text(dir / "held.pdf");
    EXPECT_EQ(ours.pages, theirs.pages);
    EXPECT_EQ(ours.text, theirs.text);
    return {r.out, theirs.text};
}

// Files a document writes, reads and stages under the names of the engine's own
// outputs stay its own: the log the host receives, the pages of the preview and what
// the document reads back are the engine's or the document's as xelatex has them.
TEST_F(RealEngine, ADocumentsOwnFilesNeverTakeTheEnginesOutputsPlace) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftotext"}) QVTEST_REQUIRE_PROGRAM(program);
    struct Case {
        const char* name;
        std::string tex;
        std::vector<std::pair<std::string, std::string>> staged;
        std::string page;                  // a line of the page text (xelatex's too)
        std::vector<std::string> log_has;  // lines the log the host receives holds
    };
    const std::string head = "\\documentclass{article}\n\\newwrite\\wr \\newread\\rd \\newcount\\cnt \\newcount\\kk\n";
    auto write = [](const std::string& name, const std::string& text) {
        return "\\immediate\\openout\\wr=" + name + " \\immediate\\write\\wr{" + text + "}\\immediate\\closeout\\wr\n";
    };
    const Case cases[] = {
        {"a file foo.log the document writes is not the log",
         head + write("foo.log", "FOO") +
             "\\begin{document}\nOwn log kept.\n\\undefinedcommand\n"
             "\\typeout{AFTER THE ERROR}\n\\end{document}\n",
         {},
         "Own log kept.",
         {"! Undefined control sequence.", "\nAFTER THE ERROR\n"}},
        {"a 5.4 MB foo.log reads back whole",
         head + "\\def\\last{NONE}\n"
                "\\def\\pad{lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
                "incididunt ut labore et dolore magna aliqua}\n"
                "\\immediate\\openout\\wr=foo.log\n"
                "\\loop\\advance\\cnt1 \\immediate\\write\\wr{\\string\\advance\\string\\kk1 "
                "\\string\\def\\string\\x{\\the\\cnt\\space\\pad}}\\ifnum\\cnt<38000 \\repeat\n"
                "\\immediate\\write\\wr{\\string\\def\\string\\last{END}}\\immediate\\closeout\\wr\n"
                "\\input{foo.log}\n"
                "\\begin{document}\nLines \\the\\kk, last \\last.\n\\end{document}\n",
         {},
         "Lines 38000, last END.",
         {}},
        {"reading its own log back ends nothing",
         head + "\\openin\\rd=\\jobname.log\n"
                "\\endlinechar=-1 \\loop\\unless\\ifeof\\rd \\read\\rd to\\got \\advance\\kk1 \\repeat\n"
                "\\endlinechar=13 \\closein\\rd\n"
                "\\begin{document}\nOwn log read.\n"
                "\\typeout{AFTER THE READ}\n\\undefinedcommand\n\\end{document}\n",
         {},
         "Own log read.",
         {"\nAFTER THE READ\n", "! Undefined control sequence."}},
        {"files named like output documents are ordinary",
         head + write("other.pdf", "PDF") + write("\\jobname.xdv", "XDV") + "\\begin{document}\nPage one.\\newpage\n" +
             write("notes.dvi", "DVI") + "Page two.\\newpage\n" + write("\\jobname.xdv", "XDV again") +
             "Page three.\n\\end{document}\n",
         {},
         "Page three.",
         {}},
        {"a project file named stdout is that file",
         "\\documentclass{article}\n\\begin{document}\n\\input stdout\n\\end{document}\n",
         {{"stdout", "Staged stdout text.\n"}},
         "Staged stdout text.",
         {}},
        {"a document without such files",
         "\\documentclass{article}\n\\begin{document}\nPlain page.\n\\end{document}\n",
         {},
         "Plain page.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Typeset t = expect_pages_like_xelatex(c.name, c.tex, c.staged);
        EXPECT_NE(t.text.find(c.page), std::string::npos) << t.text;
        if (t.out.empty()) continue;
        const std::string log = drivertest::appended(t.out, "log");
        EXPECT_LT(log.find("\n(main.tex"), size_t{100}) << "the log starts as the engine's: " << log.substr(0, 200);
        for (const std::string& line : c.log_has) EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// Documents that open far more files in one run than the channel has ids (1,024), as
// a package writing a scratch file per box does: each file's id is given back at its
// close, and the pages are xelatex's.
TEST_F(RealEngine, ADocumentOpeningThousandsOfFilesIsTypesetAsXelatexDoes) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftotext"}) QVTEST_REQUIRE_PROGRAM(program);
    // One scratch file opened, written and closed 5,000 times, read back every 500.
    const std::string scratch =
        "\\documentclass{article}\n\\newwrite\\wr \\newcount\\cnt \\newcount\\every\n\\begin{document}\n"
        "\\loop\\advance\\cnt1\n"
        "\\immediate\\openout\\wr=\\jobname.tmp \\immediate\\write\\wr{Pass \\the\\cnt.}\\immediate\\closeout\\wr\n"
        "\\every=\\cnt \\divide\\every500 \\multiply\\every500\n"
        "\\ifnum\\every=\\cnt \\input{\\jobname.tmp}\\fi\n"
        "\\ifnum\\cnt<5000 \\repeat\n\\end{document}\n";
    // 1,100 fancyvrb boxes, each written out and read back.
    std::string boxes = "\\documentclass{article}\n\\usepackage{fancyvrb}\n\\begin{document}\n";
    for (int i = 1; i <= 1100; ++i)
        boxes += "\\begin{VerbatimOut}{box.vrb}\nBox " + std::to_string(i) +
                 " holds a line.\n\\end{VerbatimOut}\n\\input{box.vrb}\n";
    boxes += "\\end{document}\n";
    struct Case {
        const char* name;
        std::string tex;
        std::string text;  // in the page text (xelatex's too)
    } cases[] = {{"one file opened 5,000 times", scratch, "Pass 500. Pass 1000. Pass 1500."},
                 {"1,100 VerbatimOut boxes read back", boxes, "Box 1099 holds a line. Box 1100 holds a line."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Typeset t = expect_pages_like_xelatex(c.name, c.tex);
        EXPECT_NE(t.text.find(c.text), std::string::npos) << t.text.substr(0, 2000);
        EXPECT_NE(t.out.find(" ok)"), std::string::npos) << t.out.substr(0, 2000);
    }
}

// The first typeset-done in out, with its page count as "#".
std::string first_done_shape(const std::string& out, int* pages) {
    const std::string head = "(typeset-done 1 ";
    const size_t at = out.find(head);
    if (at == std::string::npos) return "";
    const size_t digits = at + head.size(), end = out.find(')', digits);
    size_t past = digits;
    while (past < out.size() && std::isdigit(static_cast<unsigned char>(out[past]))) past++;
    *pages = std::atoi(out.c_str() + digits);
    return head + "#" + out.substr(past, end + 1 - past);
}

// What a document writes to its files counts against the run's bound (64 MiB), and what
// its output document and SyncTeX file hold against another (128 MiB): a file of 20 MB,
// written and read back, reads back whole; a file written without end, or pages shipped
// without end, stop the run after the pages shipped before, with the reason in its
// typeset-done, and the next change typesets as usual.
TEST_F(RealEngine, AFileWrittenWithoutEndStopsTheRunAtTheBound) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const std::string preamble =
        "\\documentclass{article}\n"
        "\\newcount\\cnt \\newwrite\\wr \\newread\\rd\n"
        "\\def\\words{lorem ipsum dolor sit amet, consectetur adipiscing elit }\n"
        "\\edef\\ten{\\words\\words\\words\\words\\words\\words\\words\\words\\words\\words}\n"
        "\\edef\\payload{\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten}\n";  // 9000 bytes
    struct Case {
        const char* name;
        std::string body;
        std::string done;  // the first typeset-done, its page count as "#"
        int min_pages, max_pages;
        std::string said;   // on the terminal, or ""
        std::string limit;  // in the driver's [limit] line, or "" when it has none
    } cases[] = {
        {"20 MB written and read back",
         "\\immediate\\openout\\wr=\\jobname.dat\n"
         "\\loop\\advance\\cnt1 \\immediate\\write\\wr{\\the\\cnt\\space\\payload}\\ifnum\\cnt<2200 \\repeat\n"
         "\\immediate\\write\\wr{END}\\immediate\\closeout\\wr\n"
         "\\cnt=0 \\openin\\rd=\\jobname.dat \\endlinechar=-1\n"
         "\\loop\\unless\\ifeof\\rd \\read\\rd to\\got \\ifx\\got\\empty\\else\\advance\\cnt1 \\let\\last\\got\\fi"
         "\\repeat\n"
         "\\endlinechar=13 \\closein\\rd\n"
         "\\typeout{read back \\the\\cnt\\space lines, the last \\last}\n"
         "\\begin{document}\nRead back.\n\\end{document}\n",
         "(typeset-done 1 # ok)", 1, 1, "read back 2201 lines, the last END", ""},
        {"a file written without end",
         "\\begin{document}\nPage one.\\newpage Page two.\\newpage\n"
         "\\immediate\\openout\\wr=\\jobname.dat\n"
         "\\loop\\immediate\\write\\wr{\\payload}\\iftrue\\repeat\n"
         "\\end{document}\n",
         "(typeset-done 1 # file-limit \"67108864\")", 2, 2, "",
         "[limit] doc.dat: the document wrote more than 64 MiB to its files in this run"},
        // Each page holds a special of 92,400 bytes: about 1,450 pages fit.
        {"pages shipped without end, each with a 92 KB special",
         "\\edef\\hundred{\\payload\\payload\\payload\\payload\\payload\\payload\\payload\\payload\\payload"
         "\\payload\\payload}\n"
         "\\begin{document}\nPage one.\\newpage Page two.\\newpage\n"
         "\\loop\\shipout\\hbox{\\special{\\hundred}}\\iftrue\\repeat\n"
         "\\end{document}\n",
         "(typeset-done 1 # output-limit \"134217728\")", 1400, 1460, "",
         "the output document and its SyncTeX file passed 128 MiB in this run"},
    };
    const std::string normal = "\\documentclass{article}\n\\begin{document}\nA normal page.\n\\end{document}\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("real-engine-written-bound");
        dir.write("doc.tex", preamble + c.body);
        auto r = drivertest::run_script(
            qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
            {{"(typeset-done 1 ", "(open-base64 \"doc.tex\" \"" + drivertest::base64(normal) + "\")\n"},
             {"(typeset-done 2 ", ""}},
            dir.path(), 240);
        const std::string err = qvtest::read_file(dir / ".driver-stderr");
        EXPECT_TRUE(r.saw_until) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
        int pages = -1;
        EXPECT_EQ(first_done_shape(r.out, &pages), c.done) << r.out.substr(0, 3000);
        EXPECT_GE(pages, c.min_pages);
        EXPECT_LE(pages, c.max_pages);
        if (!c.said.empty()) {
            EXPECT_NE(r.out.find(c.said), std::string::npos);
        }
        EXPECT_EQ(err.find("[limit] ") != std::string::npos, !c.limit.empty());
        if (!c.limit.empty()) {
            EXPECT_NE(err.find(c.limit), std::string::npos) << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
        }
        EXPECT_NE(r.out.find("(typeset-done 2 1 ok)"), std::string::npos) << "the next change typesets as usual";
    }
}

// A command cut off by its line end costs only itself: the whole open on the next line
// is typeset (its three pages; the file on disk has one), and the error is said once.
TEST_F(RealEngine, TheOpenAfterACutOffCommandIsTypeset) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir("real-engine-cut-off");
    dir.write("main.tex", article(0));
    fs::create_directory(dir / "r");
    std::string text;  // the document as a JSON string's content
    for (char c : article(2)) {
        if (c == '\\' || c == '"') text += '\\';
        text += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    const std::string lines = "[\"change\",\"main.tex\",0,0\n[\"open\",\"main.tex\",\"" + text + "\"]\n";
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"),
                                    {"-json", "-texlive", "--raster-dir", "r", "main.tex"},
                                    {{"", lines}, {", 3, \"ok\"]", ""}}, dir.path(), 120);
    const std::string err = qvtest::read_file(dir / ".driver-stderr");
    EXPECT_TRUE(r.saw_until) << r.out << err;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("[\"typeset-done\", "), std::string::npos) << r.out;
    const std::string said = "error while reading stdin commands: json parser: unexpected character [ after a value\n";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find("error while reading", err.find(said) + 1), std::string::npos) << err;
}

// The page (from 0) as drawn in png, against pdftoppm of xdvipdfmx's PDF of
// xelatex's XDV of tex (both on the system's paper, which an XDV without a papersize
// special takes).
void expect_page_like_texlive(const fs::path& png, const std::string& tex, int page_index, const std::string& name) {
    for (const char* program : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(program);
    ASSERT_TRUE(fs::exists(png)) << png;
    qvtest::TempDir ref("real-engine-ref");
    ref.write("doc.tex", tex);
    const qvtest::RunOptions in_ref{.timeout = std::chrono::seconds(120), .cwd = ref.path()};
    ASSERT_TRUE(qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_ref).ok());
    ASSERT_TRUE(qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_ref).ok());
    const std::string page = std::to_string(page_index + 1);
    ASSERT_TRUE(qvtest::run({"pdftoppm", "-r", "110", "-png", "-singlefile", "-f", page, "-l", page, "doc.pdf", "ref"},
                            in_ref)
                    .ok());
    const qvtest::RgbImage ours = qvtest::read_png(png), theirs = qvtest::read_png(ref / "ref.png");
    std::printf("[ figures  ] page %d: %s\n", page_index, qvtest::compare_images(ours, theirs).describe().c_str());
    // Dense text pages too stay within the usual thresholds (about 0.1/255 apart on
    // average): glyphs sit on the rows pdftoppm puts them on.
    EXPECT_EQ(qvtest::check_images(ours, theirs, name, qvtest::ImageThresholds{}), "");
}

struct Edit {
    const char* name;
    const char* from;
    const char* to;
    int page;  // the page (from 0) the edit lands on
};

class RealEngineEdits : public RealEngine, public testing::WithParamInterface<Edit> {};

// A word changed after the first run: the driver's outputs then equal a standalone
// run on the edited text, its SyncTeX a fresh driver run's, and the edited page's
// raster is within the image thresholds of TeX Live's rendering of the same text.
TEST_P(RealEngineEdits, EditedRunEqualsAFreshRun) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const Edit& edit = GetParam();
    const std::string tex = twenty_pages();
    const std::string edited = replaced(tex, edit.from, edit.to);
    ASSERT_NE(edited, tex);
    const int descriptors = open_descriptors();

    qvtest::TempDir dir("real-engine-edit");
    dir.write("doc.tex", tex);
    fs::create_directory(dir / "r");
    const std::vector<std::string> args = {"-texlive", "--raster-dir", "r", "--raster-dpi", "110", "doc.tex"};
    auto r = drivertest::run_script(
        qvtest::program("quarvelle-headless"), args,
        {{"(typeset-done 1 ", "(open-base64 \"doc.tex\" \"" + drivertest::base64(edited) + "\")\n"},
         {"(typeset-done 2 ", kDumps}},
        dir.path(), 180);
    ASSERT_TRUE(r.saw_until) << r.out << qvtest::read_file(dir / ".driver-stderr");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("(typeset-done 2 21 ok)"), std::string::npos) << r.out;
    // The driver resumed a snapshot: the first changed page is the edited one.
    EXPECT_NE(r.out.find("(first-changed 2 " + std::to_string(edit.page) + ")"), std::string::npos) << r.out;

    qvtest::TempDir alone("real-engine-alone");
    ASSERT_NO_FATAL_FAILURE(standalone(alone, edited));
    EXPECT_EQ(qvtest::read_file(dir / "held.xdv"), qvtest::read_file(alone / "doc.xdv"));
    EXPECT_PRED_FORMAT2(qvtest::SameText, qvtest::read_file(dir / "held.log"), qvtest::read_file(alone / "doc.log"));

    qvtest::TempDir fresh("real-engine-anew");  // as long as the edit's: SyncTeX offsets hold the path
    fresh.write("doc.tex", edited);
    auto f = drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
                                    {{"(typeset-done 1 ", kDumps}}, fresh.path(), 180);
    ASSERT_TRUE(f.saw_until) << f.out;
    EXPECT_EQ(without_dir(qvtest::read_file(dir / "held.synctex"), dir.path()),
              without_dir(qvtest::read_file(fresh / "held.synctex"), fresh.path()));

    EXPECT_EQ(drivertest::processes_in(dir.path()), std::vector<int>{});
    EXPECT_EQ(drivertest::processes_in(fresh.path()), std::vector<int>{});
    EXPECT_EQ(open_descriptors(), descriptors);

    expect_page_like_texlive(dir / "r" / ("p" + std::to_string(edit.page) + "-g2.png"), edited, edit.page,
                             std::string("real-engine-") + edit.name);
}

INSTANTIATE_TEST_SUITE_P(Pages, RealEngineEdits,
                         testing::Values(Edit{"first", "Mark1", "Changed1", 0}, Edit{"middle", "Mark10", "Changed10", 9},
                                         Edit{"last", "Final marker", "Final changed", 20}),
                         [](const testing::TestParamInfo<Edit>& i) { return std::string(i.param.name); });

// A hundred pages under the driver drawing into a raster folder: an edit of a word
// on page 50 resumes a snapshot before it, the output again equals a standalone
// run's, and page 50 as drawn is within the thresholds of TeX Live's rendering.
TEST_F(RealEngine, AnEditOnPageFiftyOfAHundred) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    const std::string tex = article(99);
    const std::string edited = replaced(tex, "Mark51", "Changed51");
    qvtest::TempDir dir("real-engine-hundred");
    dir.write("doc.tex", tex);
    fs::create_directory(dir / "r");
    const std::vector<std::string> args = {"-texlive", "--raster-dir", "r", "--raster-dpi", "110", "doc.tex"};
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"), args,
                                    {{"(typeset-done 1 100 ok)",
                                      "(open-base64 \"doc.tex\" \"" + drivertest::base64(edited) + "\")\n"},
                                     {"(typeset-done 2 ", kDumps}},
                                    dir.path(), 300);
    ASSERT_TRUE(r.saw_until) << r.out << qvtest::read_file(dir / ".driver-stderr");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("(typeset-done 2 100 ok)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(first-changed 2 50)"), std::string::npos) << r.out;
    qvtest::TempDir alone("real-engine-alone");
    ASSERT_NO_FATAL_FAILURE(standalone(alone, edited));
    EXPECT_EQ(qvtest::read_file(dir / "held.xdv"), qvtest::read_file(alone / "doc.xdv"));
    EXPECT_PRED_FORMAT2(qvtest::SameText, qvtest::read_file(dir / "held.log"), qvtest::read_file(alone / "doc.log"));
    EXPECT_EQ(drivertest::processes_in(dir.path()), std::vector<int>{});
    expect_page_like_texlive(dir / "r" / "p50-g2.png", edited, 50, "real-engine-hundred");
}

// A driver killed outright (SIGKILL: nothing of it runs after) while the engine
// typesets with a few snapshots, and once it has finished with a full stack: every
// engine process notices the lost channel at once and is gone within a second. A
// process counts until its memory is released: 29 processes of some 190 MB each
// took 0.4 to 1.1 s to go together on a loaded 8-core VM (load average above 30),
// so the full stack is held at two seconds.
TEST_F(RealEngine, NoEngineProcessOutlivesAKilledDriver) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::ScopedEnv often("QUARVELLE_SNAP_UNITS", "20000");  // a full stack of snapshots
    struct Case {
        const char* name;
        bool after_the_run;
        int within_ms;
    };
    for (const Case& c : {Case{"while typesetting", false, 1000}, Case{"after the run", true, 2000}}) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("real-engine-killed");
        dir.write("doc.tex", article(40));
        const fs::path where = dir.path();
        auto ready = [&](const std::string& out) {
            if (c.after_the_run) return out.find("(typeset-done 1 ") != std::string::npos;
            return drivertest::processes_in(where).size() >= 6 && out.find("(typeset-done") == std::string::npos;
        };
        auto k = drivertest::kill_driver_when(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"}, where,
                                              ready, 180);
        ASSERT_TRUE(k.ready) << k.out << qvtest::read_file(dir / ".driver-stderr");
        EXPECT_GE(k.processes_at_kill, 6) << "snapshots were live when the driver died";
        EXPECT_GE(k.outlived_ms, 0) << "engine processes still run 5 s after the driver died";
        EXPECT_LE(k.outlived_ms, c.within_ms);
        std::printf("[ figures  ] %s: %d engine processes, the last gone %d ms after the driver\n", c.name,
                    k.processes_at_kill, k.outlived_ms);
    }
}

// Figures whose PostScript never ends: Ghostscript converts each as a job of the
// driver's, so a termination signal or the end of standard input during the first
// conversion ends Ghostscript and the driver at once, well before a conversion's own
// time bound would have, with no later figure's conversion waiting either, and nothing
// working in the document's folder is left.
TEST_F(RealEngine, ANeverEndingEpsConversionDoesNotHoldUpTheDriversEnd) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    QVTEST_REQUIRE_PROGRAM("gs");
    const auto lib = qvtest::pdfium_library();
    if (!lib) return qvtest::missing_dependency("libpdfium.so");
    qvtest::ScopedEnv pdfium("QUARVELLE_PDFIUM_LIB", lib->string());
    struct Case {
        const char* name;
        drivertest::DriverEnd end;
    };
    for (const Case& c : {Case{"SIGTERM", {SIGTERM}}, Case{"end of input", {0}}}) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("real-engine-eps");
        // The driver's temporary folder inside the document's, as the daemon gives it one
        // inside the session: Ghostscript works in a folder of its own there, and so is
        // among the processes working in the document's folder.
        fs::create_directories(dir / "tmp");
        qvtest::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
        // Three figures: once the driver is being closed, not one of them waits.
        std::string figures;
        for (const char* name : {"loop1.eps", "loop2.eps", "loop3.eps"}) {
            dir.write(name, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 40 20\n{ 1 pop } loop\n");
            figures += std::string("\\includegraphics{") + name + "}\n";
        }
        dir.write("doc.tex", "\\documentclass{article}\\usepackage{graphicx}\n\\begin{document}\nFigures: " + figures +
                                 "\\end{document}\n");
        auto converting = [](const std::string&, const std::vector<int>& pids) {
            for (int pid : pids)
                if (command_line(pid).find("pdfwrite") != std::string::npos) return true;
            return false;
        };
        // Figures are drawn when the page is: with a raster folder.
        auto k = drivertest::end_driver_when(qvtest::program("quarvelle-headless"),
                                             {"-texlive", "--raster-dir", "r", "doc.tex"}, dir.path(), converting,
                                             c.end, 120);
        const std::string err = qvtest::read_file(dir / ".driver-stderr");
        ASSERT_TRUE(k.ready) << k.out << err;
        // A conversion's bound is 10 s: an exit within 5 s waited for none of them.
        EXPECT_GE(k.exit_ms, 0) << "the driver still ran 10 s later\n" << err;
        EXPECT_LE(k.exit_ms, 5000) << err;
        EXPECT_GE(k.outlived_ms, 0) << "processes still run 5 s after the driver ended";
        EXPECT_NE(err.find("ended: the driver is shutting down"), std::string::npos) << err;
        std::printf("[ figures  ] %s: the driver ended %d ms after, the last process %d ms after it\n", c.name,
                    k.exit_ms, k.outlived_ms);
    }
}

}  // namespace
