// INITEX runs compared with TeX Live: each document of tests/reference is run by
// qx-initex and by `xetex -ini -etex` in folders of their own, and the logs (and
// the files the document writes) must be equal after normalisation. The expected
// logs are made by TeX Live at test time; without xetex the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// One reference document and the files it writes besides its log.
struct Document {
    const char* name;
    std::vector<const char*> outputs;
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
INSTANTIATE_TEST_SUITE_P(Documents, InitexReference,
                         ::testing::Values(Document{"expansion", {}}, Document{"registers", {}},
                                           Document{"expressions", {}}, Document{"meanings", {}},
                                           Document{"errors", {}}, Document{"show", {}},
                                           Document{"files", {"notes.tex", "data.txt"}},
                                           Document{"extensions", {}}, Document{"groups", {}},
                                           Document{"loop", {}}),
                         [](const ::testing::TestParamInfo<Document>& info) { return std::string(info.param.name); });

}  // namespace
