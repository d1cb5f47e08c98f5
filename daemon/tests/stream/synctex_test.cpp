// The SyncTeX bridge: reading the synctex program's answers, the inputs a SyncTeX file
// records, the copy queries read, the program's deadline (with stand-in programs), and
// real queries against TeX Live's synctex on a document xelatex typeset.
#include <gtest/gtest.h>

#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qvtest/support.h"
#include "synctex.h"
#include "texfixtures.h"

namespace {

namespace fs = std::filesystem;
namespace sx = vornd::synctex;
using vornd::reasons::Kind;
using namespace std::chrono_literals;

// The ASSERT_NE needs a function that returns void. When the file can't be opened it leaves this
// helper alone: the calling test goes on, with the failure recorded.
void write_gz(const fs::path& p, const std::string& text) {
    gzFile gz = gzopen(p.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    gzclose(gz);
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    qvtest::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Alive and not a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
    // A process that is gone has no stat file, so the open fails, getline fails with it and the
    // answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one to find. The state letter is two characters on: in "123 (sleep) S 1" the bracket
    // is at 10 and the S at 12.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Gives InfraIo for an answer that holds a result, so a test that expects a SyncTeX reason fails
// on the comparison instead of throwing. A real InfraIo reason would look the same here.
template <class T>
Kind reason_of(const sx::Answer<T>& a) {
    const auto* r = std::get_if<vornd::reasons::Reason>(&a);
    return r ? r->kind() : Kind::InfraIo;
}

// Builds one view record. An empty page, h or v leaves its whole line out, which is how the cases
// get incomplete records; wh goes in unchanged and has to bring its own line ends.
std::string record(const std::string& page, const std::string& h, const std::string& v, const std::string& wh = "") {
    std::string r = "Output:/s/main.pdf\n";
    if (!page.empty()) r += "Page:" + page + "\n";
    if (!h.empty()) r += "h:" + h + "\n";
    if (!v.empty()) r += "v:" + v + "\n";
    return r + wh + "before:\noffset:-1\n";
}

TEST(SynctexBridge, ViewOutputRecords) {
    struct Case {
        const char* name;
        std::string out;
        std::vector<sx::ForwardHit> hits;
    };
    // There is no end marker after these records, so the case also shows that parsing doesn't
    // depend on one.
    std::string nine = "This is SyncTeX command line utility\nSyncTeX result begin\n";
    std::vector<sx::ForwardHit> eight;
    // The h values 1 to 9 make the records differ, so none is dropped as a repeat and the ninth is
    // lost to the limit alone. The expected page is 0 because the program counts pages from 1 and
    // a hit from 0.
    for (int i = 1; i <= 9; ++i) {
        nine += record("1", std::to_string(i), "2.5", "W:10\nH:3\n");
        if (i <= 8) eight.push_back({0, double(i), 2.5, 10, 3});
    }
    // Pages come out one lower: "2" gives 1 and "+3" gives 2. In the fourth case W:wide doesn't
    // settle the width, so the W:2 after it counts and its carriage return is ignored.
    const Case cases[] = {
        {"two records of one box give one hit",
         record("2", "1.5", "7", "W:3\nH:4\n") + record("2", "1.5", "7", "W:3\nH:4\n") + "SyncTeX result end\n",
         {{1, 1.5, 7, 3, 4}}},
        {"nine distinct records give eight", nine, eight},
        {"page 0 and a missing h: are dropped; no W:/H: gives 0",
         record("0", "1", "1") + record("3", "", "1") + record("+3", "5", "6"), {{2, 5, 6, 0, 0}}},
        {"lines before the first Output: and unparsable values",
         "Page:4\nh:1\nv:1\n" + record("x", "1", "1") + record("1", "1", "1", "W:wide\nW:2\r\n"), {{0, 1, 1, 2, 0}}},
        {"nothing usable", "SyncTeX result begin\nSyncTeX result end\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sx::parse_view(c.out), c.hits) << c.name;
}

TEST(SynctexBridge, EditOutputRecords) {
    // Spaces around the input are cut off, but its "/./" stays as the program wrote it. The line
    // isn't shifted as a page is: 4 stays 4.
    auto hit = sx::parse_edit("SyncTeX result begin\nOutput:a.pdf\nInput: /p/./main.tex \nLine:4\nColumn:-1\n");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->input, "/p/./main.tex");
    EXPECT_EQ(hit->line, 4);
    EXPECT_EQ(hit->column, -1);

    // Column:8 belongs to the second input, so a result of 8 would mean that two records had been
    // mixed.
    hit = sx::parse_edit("Input:/a.tex\nLine:+7\nLine:9\nColumn:3\nInput:/b.tex\nColumn:8\n");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->input, "/a.tex");
    EXPECT_EQ(hit->line, 7) << "the first Line: counts";
    EXPECT_EQ(hit->column, 3) << "reading ends at a second Input:";

    // A column is optional, and a missing or unreadable one gives -1. The input and a readable
    // line are required: without either there is no hit at all.
    EXPECT_EQ(sx::parse_edit("Input:/a.tex\nLine:4\n")->column, -1) << "no Column:";
    EXPECT_EQ(sx::parse_edit("Input:/a.tex\nLine:4\nColumn:x\n")->column, -1);
    EXPECT_FALSE(sx::parse_edit("Input:/a.tex\nColumn:3\n")) << "no Line:";
    EXPECT_FALSE(sx::parse_edit("Input:/a.tex\nLine:four\n"));
    EXPECT_FALSE(sx::parse_edit("Line:4\n")) << "no Input:";
}

// "Input:x" lacks the second colon and "In" is cut short. Both are passed over without ending the
// read, since /b.tex after them is still found, while /c.tex after Content: is not.
TEST(SynctexBridge, RecordedInputsStopAtTheContent) {
    qvtest::TempDir dir("synctex-inputs");
    write_gz(dir.path() / "main.synctex.gz",
             "SyncTeX Version:1\r\nInput:1:/a.tex\r\nInput:x\nIn\nInput:2:/b.tex\nOutput:pdf\nContent:\nInput:3:/c.tex\n");
    // The snapshot names the PDF and the SyncTeX file is found beside it under the same stem:
    // main.pdf leads to main.synctex.gz. No main.pdf exists here, so the PDF itself isn't needed.
    const sx::Snapshot snap{"a1", dir.path() / "main.pdf"};
    EXPECT_EQ(sx::recorded_inputs(snap), (std::vector<std::string>{"/a.tex", "/b.tex"}));
    EXPECT_TRUE(sx::recorded_inputs({"a1", dir.path() / "none.pdf"}).empty());
    // This is read as plain text too, and the result is empty because no line of it is an Input:
    // record.
    qvtest::write_file(dir.path() / "bad.synctex.gz", "not gzip data\n");
    EXPECT_TRUE(sx::recorded_inputs({"a1", dir.path() / "bad.pdf"}).empty());
    // zlib reads a file without the gzip header as it is: a plain preamble still counts.
    qvtest::write_file(dir.path() / "plain.synctex.gz", "Input:1:/p.tex\nContent:\n");
    EXPECT_EQ(sx::recorded_inputs({"a1", dir.path() / "plain.pdf"}), std::vector<std::string>{"/p.tex"});
}

TEST(SynctexBridge, SnapshotReplacesTheCopyWhole) {
    qvtest::TempDir dir("synctex-snap");
    qvtest::write_file(dir.path() / "one.gz", "first");
    qvtest::write_file(dir.path() / "two.gz", "second");
    const fs::path folder = dir.path() / "a" / "synctex";
    // Neither "a" nor "a/synctex" exists yet, so this call also shows that snapshot creates the
    // folders it needs.
    auto s1 = sx::snapshot(dir.path() / "one.gz", folder, "paper", "a1");
    ASSERT_TRUE(s1) << s1.error().chain_text();
    EXPECT_EQ(s1->origin, "a1");
    EXPECT_EQ(s1->pdf, folder / "paper.pdf");
    // The same folder and stem as before, so the second copy has to take the place of the first.
    auto s2 = sx::snapshot(dir.path() / "two.gz", folder, "paper", "a2");
    ASSERT_TRUE(s2);
    EXPECT_EQ(qvtest::read_file(folder / "paper.synctex.gz"), "second");
    // A count of one also shows that no PDF is put there: the pdf path in a snapshot is just the
    // name that queries are given.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    // The source doesn't exist, so the copy fails after an earlier one has succeeded; the error
    // has to name the source path.
    auto missing = sx::snapshot(dir.path() / "gone.gz", folder, "paper", "a3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "copying \"" + (dir.path() / "gone.gz").string() + "\"");
    EXPECT_EQ(qvtest::read_file(folder / "paper.synctex.gz"), "second") << "a failed copy keeps the old one";
}

TEST(SynctexBridge, ProgramArgumentsAndItsFailures) {
    qvtest::TempDir dir("synctex-cli");
    const fs::path args = dir.path() / "args";
    // The script writes each argument on its own line, so the test can check where one ends and
    // the next begins. It then prints a view record and an edit record together, so one program
    // serves both forward and inverse.
    const fs::path echo = script(dir.path(), "synctex",
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args.string() +
                                     "\nprintf 'Output:x\\nPage:2\\nh:1\\nv:2\\nInput:/m/./a.tex\\nLine:5\\n'\n");
    const sx::Snapshot snap{"a1", dir.path() / "main.pdf"};
    auto fwd = sx::forward(echo, snap, "./ch/a.tex", 12);
    ASSERT_TRUE(std::holds_alternative<std::vector<sx::ForwardHit>>(fwd));
    // Page:2 becomes page 1, and the width and height are 0 because the script prints no W: or H:.
    EXPECT_EQ(std::get<0>(fwd), (std::vector<sx::ForwardHit>{{1, 1, 2, 0, 0}}));
    // The query is line:column:input with the column fixed at 0, and the input goes through
    // unchanged, "./" included.
    EXPECT_EQ(qvtest::read_file(args), "view\n-i\n12:0:./ch/a.tex\n-o\n" + snap.pdf.string() + "\n");

    // The first page is page 1 to the program; numbers in their shortest form.
    auto inv = sx::inverse(echo, snap, 0, 72, 100.25);
    ASSERT_TRUE(std::holds_alternative<sx::InverseHit>(inv));
    EXPECT_EQ(std::get<sx::InverseHit>(inv).line, 5);
    EXPECT_EQ(qvtest::read_file(args), "edit\n-o\n1:72:100.25:" + snap.pdf.string() + "\n");

    // The program starts but prints nothing and exits with 3. That counts as no hit, not as a
    // missing tool.
    const fs::path silent = script(dir.path(), "silent", "exit 3\n");
    EXPECT_EQ(reason_of(sx::forward(silent, snap, "a.tex", 1)), Kind::SynctexNoHit);
    EXPECT_EQ(reason_of(sx::inverse(silent, snap, 0, 1, 1)), Kind::SynctexNoHit);
    // The shell's printf turns \377 into the byte 0xFF, which can't occur in UTF-8. The record is
    // otherwise complete, so the bad byte alone is what makes the answer a no hit.
    const fs::path binary = script(dir.path(), "binary", "printf 'Input:/a\\377.tex\\nLine:3\\n'\n");
    EXPECT_EQ(reason_of(sx::inverse(binary, snap, 0, 1, 1)), Kind::SynctexNoHit) << "output not UTF-8 reads empty";
    // A program that can't be started has a reason of its own, apart from one that ran and found
    // nothing.
    EXPECT_EQ(reason_of(sx::run_cli(dir.path() / "absent", {"view"})), Kind::SynctexToolMissing);
}

TEST(SynctexBridge, AHangingProgramIsKilledAtTheDeadline) {
    qvtest::TempDir dir("synctex-hang");
    // The script writes its own process id ($$) and that of its background sleep ($!) here, then
    // waits, so both are alive when the deadline comes.
    const fs::path pids = dir.path() / "pids";
    // The program and a child of its own both hold the output pipe.
    const fs::path hang =
        script(dir.path(), "synctex", "sleep 30 & echo $$ $! > " + pids.string() + "\nprintf 'Output:x\\n'\nwait\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto out = sx::run_cli(hang, {"view", "-i", "1:0:a.tex", "-o", "x.pdf"}, 300ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    // "Output:x" was printed before the deadline, yet the answer is a reason: partial output isn't
    // handed on.
    EXPECT_EQ(reason_of(out), Kind::SynctexNoHit);
    // The lower bound shows that the program was given its full time. The upper one is far below
    // the 30 seconds of the sleep, so the end can't have come from the sleep running out.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    std::ifstream in(pids);
    pid_t shell = 0, child = 0;
    in >> shell >> child;
    // Ids still at 0 would mean the script never wrote them. There is no /proc/0, so running()
    // would answer false and the checks below would pass without testing anything.
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    // The whole group was killed: neither the program nor its child runs on.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (running(child) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(shell));
    EXPECT_FALSE(running(child));

    // A program that ends but leaves a child holding the pipe is bounded the same way.
    const fs::path leaves = script(dir.path(), "leaves", "sleep 30 &\nprintf 'Output:x\\n'\n");
    // The shell is gone at once, but its sleep has inherited the output pipe, so end of file would
    // come after 30 seconds. Waiting for that without the deadline would break the 5 second bound.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(reason_of(sx::run_cli(leaves, {"view"}, 300ms)), Kind::SynctexNoHit);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
}

TEST(SynctexBridge, KillRunningEndsAQueryAtOnce) {
    qvtest::TempDir dir("synctex-stop");
    const fs::path started = dir.path() / "started";
    // The redirection creates the marker file before the long sleep. With exec the sleep replaces
    // the shell, so there is one process to end.
    const fs::path hang = script(dir.path(), "synctex", ": > \"" + started.string() + "\"\nexec sleep 30\n");
    const auto t0 = std::chrono::steady_clock::now();
    // The kill comes once the program runs, and again until the query is over: the query
    // lists the program only as its start returns, which may come just after the program
    // ran, and a kill before that finds nothing to end.
    std::atomic<bool> answered = false;
    // Both loops watch answered, so the thread also ends when the program never starts and the
    // marker never appears.
    std::thread stopper([&] {
        while (!answered && !fs::exists(started)) std::this_thread::sleep_for(5ms);
        while (!answered) {
            sx::kill_running();
            std::this_thread::sleep_for(20ms);
        }
    });
    // The sleep lasts 30 seconds and the deadline is 10, so an answer within 5 can come from
    // neither and must be due to kill_running.
    auto out = sx::run_cli(hang, {"view"}, 10s);
    // This has to come before the join: the thread loops until it sees the flag, and the join
    // would otherwise never return.
    answered = true;
    stopper.join();
    // Unlike a missed deadline, a kill answers with a string and not a reason; std::get would
    // throw if a reason were held.
    EXPECT_EQ(std::get<std::string>(out), "") << "a killed program's output is empty";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(SynctexBridge, ShortestNumbersAndHitObjects) {
    EXPECT_EQ(sx::shortest(3), "3");
    EXPECT_EQ(sx::shortest(-1.5), "-1.5");
    EXPECT_EQ(sx::shortest(0.1), "0.1");
    // Large values are written out in digits, without an exponent.
    EXPECT_EQ(sx::shortest(1e20), "100000000000000000000");
    // The hit's h and v become x and y, while the key h holds the height. The page stays counted
    // from 0, and a NaN width becomes null because JSON has no form for it.
    const auto j = sx::hits_json({{2, 1.5, 3, std::nan(""), 4}});
    EXPECT_EQ(j.dump(), R"([{"h":4.0,"page":2,"w":null,"x":1.5,"y":3.0}])");
}

// The page `synctex view` gives for a line of the oracle's own PDF.
std::optional<std::uint32_t> oracle_page(const fs::path& dir, int line) {
    // This runs in the source folder with relative names and goes around run_cli and the snapshot,
    // so it checks them independently. The output still passes through parse_view, so the page
    // counts from 0.
    auto r = qvtest::run({"synctex", "view", "-i", std::to_string(line) + ":0:main.tex", "-o", "main.pdf"},
                         {.cwd = dir});
    EXPECT_TRUE(r.ok()) << r.err;
    auto hits = sx::parse_view(r.out);
    if (hits.empty()) return std::nullopt;
    return hits.front().page;
}

TEST(SynctexBridge, RealQueriesOnAFiftyPageDocument) {
    if (!qvtest::reference_available("synctex")) return;
    qvtest::TempDir dir("synctex-real");
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    auto pdf = texfixtures::run_tex(src, "main", texfixtures::document(50), {"xelatex", "-synctex=1"}, ".pdf");
    if (!pdf) return;
    // The queries below read this copy, in a folder without main.pdf, and not the file that the
    // engine wrote.
    auto snap = sx::snapshot(src / "main.synctex.gz", dir.path() / "snap", "main", "a7");
    ASSERT_TRUE(snap) << snap.error().chain_text();
    const auto inputs = sx::recorded_inputs(*snap);
    ASSERT_FALSE(inputs.empty());
    // The engine records its input with a "/./" before the file name. Joining the parts with "."
    // keeps that form, as operator/ doesn't normalise a path.
    EXPECT_EQ(inputs.front(), (src / "." / "main.tex").string());
    const auto cli = sx::resolve_cli();
    ASSERT_TRUE(cli);

    // Page i's text is on line 4i of the document.
    for (int page : {1, 30, 50}) {
        const int line = 4 * page;
        auto hits = sx::forward(*cli, *snap, inputs.front(), static_cast<std::uint64_t>(line));
        ASSERT_TRUE(std::holds_alternative<std::vector<sx::ForwardHit>>(hits)) << "line " << line;
        // Taking the front is sound because a forward query without hits answers a reason, not an
        // empty list.
        const auto& first = std::get<0>(hits).front();
        EXPECT_EQ(first.page, static_cast<std::uint32_t>(page - 1));
        EXPECT_EQ(oracle_page(src, line), first.page) << "line " << line;

        // The way back uses a point one unit right of and one unit above the forward hit, and has
        // to lead to the same file and line.
        auto back = sx::inverse(*cli, *snap, first.page, first.h + 1, first.v - 1);
        ASSERT_TRUE(std::holds_alternative<sx::InverseHit>(back)) << "page " << first.page;
        EXPECT_EQ(std::get<sx::InverseHit>(back).input, inputs.front());
        EXPECT_EQ(std::get<sx::InverseHit>(back).line, line);
    }
    EXPECT_EQ(reason_of(sx::forward(*cli, *snap, (dir.path() / "other.tex").string(), 4)), Kind::SynctexNoHit);
}

// Pages outside a one-page document answer no hit, however large: the program reads a
// page as a C int and takes 0, or a number that wraps, for the first page. A line is read
// the same way: one it can hold past the end answers the program's hit for the end, one
// it cannot hold (which it would wrap onto line 4) answers no hit.
TEST(SynctexBridge, APageOrLineOutsideTheDocumentIsNoHit) {
    if (!qvtest::reference_available("synctex")) return;
    qvtest::TempDir dir("synctex-pages");
    const fs::path src = dir.path() / "src";
    fs::create_directories(src);
    auto pdf = texfixtures::run_tex(src, "main", texfixtures::document(1), {"xelatex", "-synctex=1"}, ".pdf");
    if (!pdf) return;
    auto snap = sx::snapshot(src / "main.synctex.gz", dir.path() / "snap", "main", "a1");
    ASSERT_TRUE(snap) << snap.error().chain_text();
    const auto cli = sx::resolve_cli();
    ASSERT_TRUE(cli);
    auto hits = sx::forward(*cli, *snap, sx::recorded_inputs(*snap).front(), 4);
    ASSERT_TRUE(std::holds_alternative<std::vector<sx::ForwardHit>>(hits));
    const auto& at = std::get<0>(hits).front();
    // The same point on page 0 is a hit, so the misses below are due to the page number alone.
    EXPECT_TRUE(std::holds_alternative<sx::InverseHit>(sx::inverse(*cli, *snap, 0, at.h + 1, at.v - 1)));
    // The program is given page + 1. For 2147483646 that is the largest 32-bit int; one more no
    // longer fits. 4294967296 would wrap to 1, the real first page, and the largest 64-bit value
    // would already overflow to 0 in the addition.
    for (std::uint64_t page :
         {std::uint64_t{1}, std::uint64_t{2147483646}, std::uint64_t{2147483647}, std::uint64_t{4294967295},
          std::uint64_t{4294967296}, std::uint64_t{4294967297}, ~std::uint64_t{0}})
        EXPECT_EQ(reason_of(sx::inverse(*cli, *snap, page, at.h + 1, at.v - 1)), Kind::SynctexNoHit) << page;

    // 2147483647 is the largest 32-bit int and is still asked. The low 32 bits of 4294967296 + 4
    // are 4, so a wrapped number would wrongly find the text line.
    const struct {
        std::uint64_t line;
        bool hit;
    } lines[] = {
        {4, true},
        {2147483647, true},
        {2147483648, false},
        {4294967295, false},
        {4294967296 + 4, false},
        {9223372036854775807, false},
        {~std::uint64_t{0}, false},
    };
    for (const auto& c : lines) {
        auto got = sx::forward(*cli, *snap, sx::recorded_inputs(*snap).front(), c.line);
        if (c.hit)
            EXPECT_TRUE(std::holds_alternative<std::vector<sx::ForwardHit>>(got)) << c.line;
        else
            EXPECT_EQ(reason_of(got), Kind::SynctexNoHit) << c.line;
    }
}

}  // namespace
