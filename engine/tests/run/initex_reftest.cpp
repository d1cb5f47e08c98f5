// INITEX runs compared with TeX Live: each document of tests/reference is run by
// qx-initex and by `xetex -ini -etex` in folders of their own, and the logs (and
// the files the document writes) must be equal after normalisation. The expected
// logs are made by TeX Live at test time; without xetex the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// Writes the files a document reads besides itself into a run's folder.
using Prepare = void (*)(const fs::path& dir);

// One reference document, the files it writes besides its log, what prepares its
// folder (null for nothing), and the stand-in it waits for: a document written ahead
// of a procedure another topic builds is skipped, loudly, while that procedure still
// stops the run as "not implemented" (null: any stand-in is a failure). A document
// that loads plain.tex through the trees first writes `from_marker` to its log once
// loaded: the logs are compared from there on, since the two programs name the files
// they find in the trees differently (the name as given against the full path), which
// also moves the log's line breaks.
struct Document {
    const char* name;
    std::vector<const char*> outputs;
    Prepare prepare = nullptr;
    const char* waits_for = nullptr;
    const char* from_marker = nullptr;
};

void PrintTo(const Document& d, std::ostream* os) { *os << d.name << ".tex"; }

// The run's date and the documents' modification time: \creationdate and
// \filemoddate read them.
constexpr const char* build_date = "1769900000";

// The closing "Output written on NAME.pdf (N pages)." of xetex (which hands its XDV
// to xdvipdfmx) and our "Output written on NAME.xdv (N pages, B bytes)." both become
// "Output written (N pages)."; only the page count is compared.
std::string closing_line_pages(const std::string& log) {
    static const std::regex line(R"(Output written on [^\n]*\.(pdf|xdv) \((\d+) pages?(, \d+ bytes)?\)\.)");
    return std::regex_replace(log, line, "Output written ($2 pages).");
}

// The log from its first line of input on, with xetex's "./" before the names of
// files found in the current folder dropped. What comes before (banner, date,
// format, the "**" line) belongs to the program, not to the run.
std::string normalise(const std::string& log) {
    size_t start = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        if (log.compare(at, 2, "**") == 0) {
            start = end + 1;
            break;
        }
        at = end + 1;
    }
    std::string out;
    for (size_t i = std::min(start, log.size()); i < log.size(); ++i) {
        if (log.compare(i, 3, "(./") == 0) {
            out += '(';
            i += 2;
            continue;
        }
        out += log[i];
    }
    return closing_line_pages(out);
}

struct Outcome {
    qvtest::RunResult result;
    std::string log;
};

Outcome run_in(const fs::path& dir, const std::vector<std::string>& argv, const std::string& name) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.timeout = std::chrono::seconds(120);
    opt.env["SOURCE_DATE_EPOCH"] = build_date;
    opt.env["FORCE_SOURCE_DATE"] = "1";
    opt.env["TZ"] = "UTC";
    Outcome r{qvtest::run(argv, opt), {}};
    fs::path log = dir / (name + ".log");
    if (fs::exists(log)) r.log = qvtest::read_file(log);
    return r;
}

// ---- TFM files for badtfm.tex ----

std::string run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    qvtest::RunOptions opt;
    opt.cwd = cwd;
    qvtest::RunResult r = qvtest::run(argv, opt);
    if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

int sixteen(const std::string& t, size_t at) {
    return static_cast<unsigned char>(t[at]) * 256 + static_cast<unsigned char>(t[at + 1]);
}

// Copies of cmr10.tfm, each breaking one rule of the format, and two good fonts
// made by pltotf from edited tftopl output: one with three parameters, one with a
// boundary character and ligatures with it.
void make_tfm_files(const fs::path& dir) {
    const std::string path = run_tool({"kpsewhich", "cmr10.tfm"}, dir);
    const std::string good = qvtest::read_file(path.substr(0, path.find('\n')));
    const int lh = sixteen(good, 2), bc = sixteen(good, 4), ec = sixteen(good, 6);
    const int nw = sixteen(good, 8), nh = sixteen(good, 10), nd = sixteen(good, 12), ni = sixteen(good, 14);
    const int nl = sixteen(good, 16);
    if (nd >= 15 || (ni << 2) > 255) throw std::runtime_error("cmr10.tfm is not the expected font");
    const size_t char_info = 24 + 4 * static_cast<size_t>(lh);
    const size_t widths = char_info + 4 * static_cast<size_t>(ec - bc + 1);
    const size_t lig_kern = widths + 4 * static_cast<size_t>(nw + nh + nd + ni);
    const size_t kerns = lig_kern + 4 * static_cast<size_t>(nl);
    auto variant = [&](const char* name, auto&& edit) {
        std::string t = good;
        edit(t);
        qvtest::write_file(dir / (std::string(name) + ".tfm"), t);
    };
    variant("badlf", [](std::string& t) { t[1] = static_cast<char>(t[1] + 1); });
    variant("badhigh", [](std::string& t) { t[8] = static_cast<char>(0x80); });
    variant("badec", [](std::string& t) {
        t[6] = 1;
        t[7] = 0;
    });
    variant("smalldesign", [](std::string& t) {
        t[28] = 0;
        t[29] = 0x08;
    });
    // The character information of "A": its width index, then its height index.
    const size_t a_info = char_info + 4 * static_cast<size_t>('A' - bc);
    variant("badwidthindex", [&](std::string& t) { t[a_info] = static_cast<char>(nw); });
    variant("baddepthindex", [&](std::string& t) {
        t[a_info + 1] = static_cast<char>((static_cast<unsigned char>(t[a_info + 1]) & 0xF0) | 15);
    });
    variant("baditalicindex", [&](std::string& t) {
        t[a_info + 2] = static_cast<char>((ni << 2) | (static_cast<unsigned char>(t[a_info + 2]) & 3));
    });
    variant("nonzerowidth", [&](std::string& t) { t[widths + 1] = 1; });
    variant("truncated", [&](std::string& t) { t.resize(t.size() / 2); });
    // The first ligature/kern instruction: skip byte, next character, op byte, remainder.
    variant("badligchar", [&](std::string& t) { t[lig_kern + 1] = static_cast<char>(200); });
    variant("badkernindex", [&](std::string& t) {
        t[lig_kern + 2] = static_cast<char>(255);
        t[lig_kern + 3] = static_cast<char>(255);
    });
    variant("badskip", [&](std::string& t) {
        t[lig_kern] = 100;
        t[lig_kern + 2] = 0;
        t[lig_kern + 3] = 'A';
    });
    // "A" becomes the next larger character of itself.
    variant("listcycle", [&](std::string& t) {
        t[a_info + 2] = static_cast<char>((static_cast<unsigned char>(t[a_info + 2]) & ~3) | 2);
        t[a_info + 3] = 'A';
    });
    // "A" gets an extensible recipe beyond the font's (empty) table.
    variant("badextensible", [&](std::string& t) {
        t[a_info + 2] = static_cast<char>((static_cast<unsigned char>(t[a_info + 2]) & ~3) | 3);
        t[a_info + 3] = 0;
    });
    (void)kerns;

    const std::string pl = run_tool({"tftopl", path.substr(0, path.find('\n'))}, dir);
    // Three parameters only: slant, space and stretch.
    std::string few;
    bool in_fontdimen = false;
    for (size_t at = 0; at < pl.size();) {
        size_t end = pl.find('\n', at);
        if (end == std::string::npos) end = pl.size();
        std::string line = pl.substr(at, end - at);
        at = end + 1;
        if (line.rfind("(FONTDIMEN", 0) == 0) in_fontdimen = true;
        else if (in_fontdimen && line == "   )") in_fontdimen = false;
        else if (in_fontdimen && (line.find("SHRINK") != std::string::npos || line.find("XHEIGHT") != std::string::npos ||
                                  line.find("QUAD") != std::string::npos || line.find("EXTRASPACE") != std::string::npos))
            continue;
        few += line + "\n";
    }
    qvtest::write_file(dir / "fewparams.pl", few);
    run_tool({"pltotf", "fewparams.pl", "fewparams.tfm"}, dir);
    // A right boundary character "z" and a left boundary program: "a" before the
    // boundary becomes "b", and the boundary before "b" kerns by 1pt.
    qvtest::write_file(dir / "boundary.pl",
                       "(DESIGNSIZE R 10.0)\n(FONTDIMEN (SPACE R 3.0) (STRETCH R 1.0) (SHRINK R 1.0))\n"
                       "(BOUNDARYCHAR C z)\n"
                       "(LIGTABLE\n (LABEL BOUNDARYCHAR) (KRN C b R 1.0) (STOP)\n"
                       " (LABEL C a) (LIG C z C b) (STOP)\n)\n"
                       "(CHARACTER C a (CHARWD R 5.0) (CHARHT R 4.0))\n"
                       "(CHARACTER C b (CHARWD R 6.0) (CHARHT R 5.0))\n");
    run_tool({"pltotf", "boundary.pl", "boundary.tfm"}, dir);
}

// ---- plain TeX for plainpages.tex and plainalign.tex ----

// TeX Live's plain.tex and hyphen.tex, copied beside the document, which inputs
// "./plain.tex"; the copy of plain.tex inputs "./hyphen.tex". Both programs then
// print the same names (xetex would print the full path of a file it searched for,
// we the name as asked), and the messages after them wrap at the same places.
void copy_plain(const fs::path& dir) {
    for (const char* name : {"plain.tex", "hyphen.tex"}) {
        const std::string found = run_tool({"kpsewhich", name}, dir);
        std::string text = qvtest::read_file(found.substr(0, found.find('\n')));
        if (std::string(name) == "plain.tex") {
            const size_t at = text.find("\\input hyphen");
            if (at == std::string::npos) throw std::runtime_error("plain.tex does not input hyphen");
            text.replace(at, std::string("\\input hyphen").size(), "\\input ./hyphen.tex");
        }
        qvtest::write_file(dir / name, text);
    }
}

// ---- A MATH font with cut-in kerns for otmathkern.tex ----

// The TeX Live and system fonts at hand carry no MATH kerns: the test makes a copy
// of Latin Modern Math with some, through fontTools, in a Python that has it (the
// first python3 on PATH may be another installation than Debian's).
void make_math_kern_font(const fs::path& dir) {
    static std::string made;  // the font's bytes, made once for both folders
    if (!made.empty()) {
        qvtest::write_file(dir / "kernmath.otf", made);
        return;
    }
    std::optional<fs::path> python;
    for (const char* name : {"python3", "/usr/bin/python3"}) {
        std::optional<fs::path> p = name[0] == '/' ? std::optional<fs::path>(name) : qvtest::find_on_path(name);
        if (!p || !fs::exists(*p)) continue;
        qvtest::RunOptions opt;
        opt.cwd = dir;
        if (qvtest::run({p->string(), "-c", "import fontTools"}, opt).ok()) {
            python = p;
            break;
        }
    }
    if (!python) QVTEST_SKIP_MISSING("python3 with fontTools (Debian's python3-fonttools) is not installed");
    const std::string source = run_tool({"kpsewhich", "latinmodern-math.otf"}, dir);
    const fs::path script = qvtest::source_dir() / "engine" / "tests" / "reference" / "mathkern.py";
    run_tool({python->string(), script.string(), source.substr(0, source.find('\n')), "kernmath.otf"}, dir);
    made = qvtest::read_file(dir / "kernmath.otf");
}

class InitexReference : public ::testing::TestWithParam<Document> {};

TEST_P(InitexReference, LogEqualsXetex) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    const Document& doc = GetParam();
    const std::string name = doc.name;
    const fs::path source = qvtest::source_dir() / "engine" / "tests" / "reference" / (name + ".tex");
    ASSERT_TRUE(fs::exists(source)) << source;

    qvtest::TempDir ours("qx-reference-ours");
    qvtest::TempDir theirs("qx-reference-xetex");
    const auto mtime = fs::file_time_type::clock::now();
    for (const fs::path& dir : {ours.path(), theirs.path()}) {
        fs::copy_file(source, dir / (name + ".tex"));
        fs::last_write_time(dir / (name + ".tex"), mtime);
        if (doc.prepare != nullptr) doc.prepare(dir);
        if (IsSkipped()) return;
    }

    Outcome ref = run_in(theirs.path(), {"xetex", "-ini", "-etex", "-no-shell-escape", name + ".tex"}, name);
    ASSERT_FALSE(ref.result.timed_out);
    ASSERT_FALSE(ref.log.empty()) << "xetex left no log:\n" << ref.result.out;
    ASSERT_EQ(normalise(ref.log).rfind("(" + name + ".tex", 0), 0u) << "the run's part of the log was not found:\n"
                                                                   << ref.log;

    Outcome run = run_in(ours.path(), {qvtest::program("qx-initex").string(), name + ".tex"}, name);
    ASSERT_FALSE(run.result.timed_out);
    if (doc.waits_for != nullptr &&
        run.result.err.find(std::string("not implemented: ") + doc.waits_for) != std::string::npos) {
        GTEST_SKIP() << name << ".tex waits for " << doc.waits_for << ", not built yet";
    }
    ASSERT_EQ(run.result.err.find("not implemented:"), std::string::npos) << run.result.err;
    if (doc.from_marker != nullptr) {
        const std::string marker = std::string("\n") + doc.from_marker + "\n";
        const size_t at_ref = ref.log.find(marker);
        ASSERT_NE(at_ref, std::string::npos) << "no marker in xetex's log:\n" << ref.log;
        const size_t at_run = run.log.find(marker);
        ASSERT_NE(at_run, std::string::npos) << "no marker in our log:\n" << run.log;
        EXPECT_PRED_FORMAT2(qvtest::SameText, run.log.substr(at_run), ref.log.substr(at_ref));
    } else {
        EXPECT_PRED_FORMAT2(qvtest::SameText, normalise(run.log), normalise(ref.log));
    }
    // Both programs end the run the same way: 0 unless it reported an error.
    EXPECT_EQ(run.result.exit_code == 0, ref.result.exit_code == 0);

    for (const char* output : doc.outputs) {
        ASSERT_TRUE(fs::exists(theirs.path() / output)) << output;
        ASSERT_TRUE(fs::exists(ours.path() / output)) << output;
        EXPECT_PRED_FORMAT2(qvtest::SameText, qvtest::read_file(ours.path() / output),
                            qvtest::read_file(theirs.path() / output))
            << output;
    }
}

// expansion: macros, \edef, \csname, conditionals, \unexpanded, \detokenize, \the,
//   conversions, \aftergroup, \afterassignment, recursion, case changes, \scantokens
// registers: \count, \dimen, \skip, \muskip, \toks up to 32767, \countdef and kin,
//   \advance/\multiply/\divide with their overflow errors, grouping, \global
// expressions: \numexpr, \dimexpr, \glueexpr, \muexpr, rounding, overflow, ")"
// meanings: \meaning of every primitive both engines have
// errors: error messages with their help and context lines
// show: \show, \showthe, \showtokens, \showbox, \showlists, \showifs, interaction modes
// files: \openout, \write (streams, -1, 16, 18), \closeout, \read, \readline, \ifeof,
//   \filesize, \filedump, \mdfivesum, \creationdate, \filemoddate, \strcmp, \Uchar,
//   \Ucharcat, \setrandomseed
// extensions: the encoding commands, \write to a stream above 15, \immediate before
//   what it cannot carry out, and the fatal end of a margin kern of a void box
// groups: simple and semi-simple groups, \aftergroup, and the recovery from
//   mismatched braces and \endgroup
// loop: a 2,000,000-iteration macro loop
// tfm: cmr10's ligatures and kerns, ecrm1000's boundary characters and \noboundary,
//   space factors with \spaceskip and \xspaceskip, lost characters at
//   \tracinglostchars 0 to 3, font queries, \XeTeXinterchartoks between TFM
//   characters, italic corrections, \tracingcommands 2 in a box
// boxes: sparse box registers, moved boxes, leaders and their errors, \lastbox,
//   \unskip, \unkern, \unpenalty, unboxing, \vtop, every badness report,
//   \overfullrule, \hfuzz, \boxmaxdepth, interline glue, \XeTeXupwardsmode,
//   unbalanced TeX--XeT directions, \showgroups in box groups
// lists: \accent boxed and unboxed, discretionaries and their errors, \- with
//   \hyphenchar -1, \insert255, \vadjust pre, \marks, \showlists in a paragraph
//   inside a \vbox, glue, kerns and penalties, misplaced alignment material
// chars: characters beyond a TFM font, accents on them, \noboundary, the null
//   font, inter-character tokens around ligatures and hyphens, hyphen characters
//   followed by empty discretionaries, space factors
// otmath: formulas in Latin Modern Math and DejaVu Math TeX Gyre: MATH constants
//   in every style, scripts with cut-in kerns, fractions, radicals, display-size
//   operators, delimiters and wide accents from variants and assemblies; scripts in
//   other sizes and fonts, a text font and TFM fonts among the families, undefined
//   families in scripts, characters the math font lacks at \tracinglostchars 1 and 2
// fontquery: the \XeTeX... font queries on Latin Modern, DejaVu Sans, Padauk
//   (Graphite), Charis SIL, Latin Modern Math and cmr10, with the font-kind
//   errors and a bad glyph-bounds edge (the Graphite labels and
//   \XeTeXisdefaultselector are left out: TeX Live's xetex prints no label and
//   crashes on the latter; fonts/fontquery_test.cpp checks them)
// otmathkern: superscripts and subscripts with cut-in kerns at three pairs of sizes,
//   in a copy of Latin Modern Math given MATH kerns by reference/mathkern.py
// display: displays at the start of a paragraph in a \vbox: \eqno and \leqno,
//   numbers too wide or too close, squeezing, \parshape and \hangindent,
//   \predisplaysize and \predisplaydirection set by hand, migrating material,
//   \everydisplay, \showlists, and the errors of a display's end
// dispara: paragraphs before displays: \predisplaysize after indented, short and
//   full lines, stretched last lines, \parshape, \hangindent, \leftskip and
//   \rightskip in the lines of a known direction, \displaywidowpenalties, TeX--XeT lines
// plainmath: plain TeX's \eqalign, \displaylines, \cases, \pmatrix, \eqalignno
//   with \eqno and \leqno
// badtfm: TFM files that break the format's rules (made by the test from cmr10.tfm)
//   and fonts with few parameters or a boundary character (made by pltotf)
// align: \halign and \valign in boxes, to and spread, periodic preambles, \span and
//   \omit in rows and preambles, migrated material, \everycr, \noalign rules,
//   alignments too wide or too narrow, nesting, \tabskip in the preamble, the
//   preamble and row errors, \showlists and \showgroups inside entries
// plainpages: plain TeX from \input plain to \end with \tracingoutput: pages of \line
//   text with \topinsert, \midinsert and \pageinsert, a headline of marks and mark
//   classes, \vsplit with split marks and \splitdiscards, \holdinginserts, \showlists
//   in \output, an output loop, \end with material on the page
// plainalign: alignments in plain TeX to \bye: to and spread, periodic preambles, an
//   extra &, an overfull alignment, \valign, \settabs and \+
// dispalign: alignments that are a whole display, shifted by \displayindent, with
//   assignments after them, and the display's errors (waits for display math)
// plaindisp: plain TeX's \eqalignno and \leqalignno on the page (waits for display math)
// paragraphs: plain TeX paragraphs broken into lines in boxes: \parshape, hanging
//   indentation, \looseness, \lastlinefit, the emergency pass, \pretolerance -1,
//   e-TeX penalty arrays, \leftskip/\rightskip, bad boxes "in paragraph",
//   discretionaries with post-break text, forced breaks, TeX--XeT across lines,
//   infinite shrink
// hyphenation: patterns and exceptions in two languages while paragraphs break,
//   "Not a letter", "Too late for \patterns", \uchyph, ligatures and kerns
//   rebuilt around hyphens (cmr10, ecrm1000 and the boundary font of badtfm), the
//   hyphen minima, \XeTeXhyphenatablelength, \hyphenchar, \showhyphens
// protrusion: \lpcode/\rpcode with \XeTeXprotrudechars 1 and 2, margin kerns past
//   boxes, kerns, marks and discretionaries, and dropped again by \unhbox
// fontfiles: fonts by file name from TeX Live's trees and from the system's font
//   folders (by name, without an extension, by a relative path), a Type 1 font, a
//   Graphite request, a file that is nowhere
// native: paragraphs of an OpenType font: words split into fragments around their
//   hyphens, \uchyph, words next to math and rules, glyph protrusion codes
// pagedepth: kerns, glue, penalties and interline glue on the page after boxes and
//   rules with depth, a depth over \maxdepth, \pagetotal and its kin after each, and
//   where the page breaks when the depths add up
INSTANTIATE_TEST_SUITE_P(
    Documents, InitexReference,
    ::testing::Values(
        Document{"expansion", {}}, Document{"registers", {}}, Document{"expressions", {}}, Document{"meanings", {}},
        Document{"errors", {}}, Document{"show", {}}, Document{"files", {"notes.tex", "data.txt"}},
        Document{"extensions", {}}, Document{"groups", {}}, Document{"loop", {}}, Document{"tfm", {}},
        Document{"boxes", {}}, Document{"lists", {}}, Document{"chars", {}}, Document{"badtfm", {}, make_tfm_files},
        Document{"pages", {}}, Document{"patterns", {}}, Document{"math", {}}, Document{"display", {}},
        Document{"align", {}}, Document{"plainpages", {}, copy_plain}, Document{"plainalign", {}, copy_plain},
        Document{"dispalign", {}}, Document{"plaindisp", {}, copy_plain}, Document{"otmath", {}},
        Document{"fontquery", {}}, Document{"otmathkern", {}, make_math_kern_font},
        Document{.name = "paragraphs", .outputs = {}, .from_marker = "REFERENCE-START"},
        Document{.name = "hyphenation", .outputs = {}, .prepare = make_tfm_files, .from_marker = "REFERENCE-START"},
        Document{.name = "protrusion", .outputs = {}, .from_marker = "REFERENCE-START"},
        Document{.name = "native", .outputs = {}, .from_marker = "REFERENCE-START"}, Document{"dispara", {}},
        Document{"plainmath", {}, copy_plain}, Document{"fontfiles", {}}, Document{"pagedepth", {}}),
    [](const ::testing::TestParamInfo<Document>& info) { return std::string(info.param.name); });

}  // namespace
