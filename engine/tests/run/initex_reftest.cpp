// INITEX runs compared with TeX Live: each document of tests/reference is run by
// qx-initex and by `xetex -ini -etex` in folders of their own, and the logs (and
// the files the document writes) must be equal after normalisation. The expected
// logs are made by TeX Live at test time; without xetex the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// Writes the files a document reads besides itself into a run's folder.
using Prepare = void (*)(const fs::path& dir);

// One reference document, the files it writes besides its log, and what prepares
// its folder (null for nothing).
struct Document {
    const char* name;
    std::vector<const char*> outputs;
    Prepare prepare = nullptr;
};

void PrintTo(const Document& d, std::ostream* os) { *os << d.name << ".tex"; }

// The run's date and the documents' modification time: \creationdate and
// \filemoddate read them.
constexpr const char* build_date = "1769900000";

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
    return out;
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
    }

    Outcome ref = run_in(theirs.path(), {"xetex", "-ini", "-etex", "-no-shell-escape", name + ".tex"}, name);
    ASSERT_FALSE(ref.result.timed_out);
    ASSERT_FALSE(ref.log.empty()) << "xetex left no log:\n" << ref.result.out;
    ASSERT_EQ(normalise(ref.log).rfind("(" + name + ".tex", 0), 0u) << "the run's part of the log was not found:\n"
                                                                   << ref.log;

    Outcome run = run_in(ours.path(), {qvtest::program("qx-initex").string(), name + ".tex"}, name);
    ASSERT_FALSE(run.result.timed_out);
    ASSERT_EQ(run.result.err.find("not implemented:"), std::string::npos) << run.result.err;
    EXPECT_EQ(normalise(run.log), normalise(ref.log));
    // Both programs end the run the same way: 0 only when it was spotless.
    EXPECT_EQ(run.result.exit_code == 0, ref.result.exit_code == 0);

    for (const char* output : doc.outputs) {
        ASSERT_TRUE(fs::exists(theirs.path() / output)) << output;
        ASSERT_TRUE(fs::exists(ours.path() / output)) << output;
        EXPECT_EQ(qvtest::read_file(ours.path() / output), qvtest::read_file(theirs.path() / output)) << output;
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
// display: displays at the start of a paragraph in a \vbox: \eqno and \leqno,
//   numbers too wide or too close, squeezing, \parshape and \hangindent,
//   \predisplaysize and \predisplaydirection set by hand, migrating material,
//   \everydisplay, \showlists, and the errors of a display's end
// (not listed until paragraphs can be broken: dispara, paragraphs before displays:
//   \predisplaysize after indented, short and full lines, stretched last lines,
//   \parshape, \hangindent, \leftskip and \rightskip in the lines of a known
//   direction, \displaywidowpenalties, TeX--XeT lines; plainmath, plain TeX's
//   \eqalign, \displaylines, \cases, \pmatrix, \eqalignno with \eqno and \leqno)
// badtfm: TFM files that break the format's rules (made by the test from cmr10.tfm)
//   and fonts with few parameters or a boundary character (made by pltotf)
INSTANTIATE_TEST_SUITE_P(Documents, InitexReference,
                         ::testing::Values(Document{"expansion", {}}, Document{"registers", {}},
                                           Document{"expressions", {}}, Document{"meanings", {}},
                                           Document{"errors", {}}, Document{"show", {}},
                                           Document{"files", {"notes.tex", "data.txt"}},
                                           Document{"extensions", {}}, Document{"groups", {}},
                                           Document{"loop", {}}, Document{"tfm", {}},
                                           Document{"boxes", {}}, Document{"lists", {}}, Document{"chars", {}},
                                           Document{"badtfm", {}, make_tfm_files}, Document{"pages", {}},
                                           Document{"patterns", {}}, Document{"math", {}}, Document{"display", {}}),
                         [](const ::testing::TestParamInfo<Document>& info) { return std::string(info.param.name); });

}  // namespace
