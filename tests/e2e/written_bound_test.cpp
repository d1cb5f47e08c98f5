// Documents that write without end, with the real programs: the preview stops at one of
// its bounds on what a run writes, and however long the writing takes, the fast compile
// waiting for it is told so, in words that say what the bound counts (printing to the log
// and the terminal is no such work: it has no bound); the authoritative build stops at its
// bound on what its tools write, gives the room back and keeps the last good PDF.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_project.h"

namespace {

using namespace e2e;

// Opens the project with a one-line document and compiles until the preview answers, so
// that the compile a test looks at finds the preview started (a cold one is silent for
// reasons of its own).
void open_started(Project& p) {
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", "\\documentclass{article}\n\\begin{document}\nWarm.\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    json warm = p.first_compile();
    ASSERT_EQ(warm.value("fast_status", ""), "ok") << warm.dump() << "\n" << p.host().stderr_text();
}

// Page 1, then a loop: the preview stops at the bound after seconds of writing, and the
// compile waiting for the edit is answered limit:file_size with the pages shipped before
// the stop, not fast:timeout. The authoritative side, which this is not about, has its
// passes cut after a second.
TEST(WrittenBound, ACompileWaitingOnARunPastABoundIsToldTheBound) {
    const struct Row {
        const char* name;
        const char* preamble;
        const char* loop;  // after page 1
        const char* message;
        int min_pages, max_pages;
        // The preview drawing large pages on a loaded machine can say nothing for the 5 s
        // after which a fast compile is answered fast:timeout: such a compile is asked
        // again, as the first of a session is. Writing alone counts as work, and is not.
        bool large_pages;
    } rows[] = {
        {"80 MB in short lines (a number each) and no other page: the bound on the document's own files",
         "\\newwrite\\wr \\newcount\\n\n",
         "\\immediate\\openout\\wr=\\jobname.dat\n"
         "\\loop\\immediate\\write\\wr{\\the\\n}\\advance\\n1 \\ifnum\\n<10000000 \\repeat\n"
         "\\immediate\\closeout\\wr\nPage two.\n",
         "the document wrote more than 64 MiB to its files in one preview run: the preview stopped there until the "
         "next edit",
         1, 1, false},
        {"pages of a 256 KB special each, without end: the bound on the pages and their SyncTeX records",
         "\\def\\s{0123456789abcdef}\\count255=0\n"
         "\\loop\\edef\\s{\\s\\s}\\advance\\count255 1 \\ifnum\\count255<14 \\repeat\n",
         "\\loop\\shipout\\hbox{\\special{\\s}}\\iftrue\\repeat\n",
         "the document's pages and their SyncTeX records took more than 128 MiB in one preview run: the preview "
         "stopped there until the next edit",
         300, 520, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p("written-bound", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
        ASSERT_NO_FATAL_FAILURE(open_started(p));
        ASSERT_EQ(
            p.stage({{"main.tex", std::string("\\documentclass{article}\n") + row.preamble +
                                      "\\begin{document}\nPage one.\\newpage\n" + row.loop + "\\end{document}\n"}})
                .value("ok", false),
            true);
        json fast = row.large_pages ? p.first_compile() : p.compile("fast");
        EXPECT_EQ(fast.value("fast_status", ""), "degraded") << fast.dump();
        EXPECT_EQ(fast.value("fallback_reason", ""), "limit:file_size") << fast.dump();
        EXPECT_GE(fast.value("n_pages", 0), row.min_pages) << fast.dump();
        EXPECT_LE(fast.value("n_pages", 0), row.max_pages) << fast.dump();
        const json halt = fast.value("halt", json::object());
        EXPECT_EQ(halt.value("cause", ""), "file_size") << fast.dump();
        EXPECT_EQ(halt.value("message", ""), row.message) << fast.dump();
        std::printf("[ note     ] answered after %lld ms\n", static_cast<long long>(fast.value("fast_ms", 0)));
        json status = p.op({{"op", "status"}}, 30s);
        ASSERT_EQ(status.value("ok", false), true) << status.dump();
        EXPECT_EQ(status["reasons"].value("limit:file_size", 0), 1) << status.dump();
        EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    }
}

// Page 1, then a loop that prints without end and writes no file: the compile waiting for
// the edit is answered fast:timeout 5 s after the preview's last report, not kept waiting
// to the 120 s cap by the printing.
TEST(WrittenBound, ACompileWaitingOnARunThatOnlyPrintsTimesOut) {
    Project p("printing-loop", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
    ASSERT_NO_FATAL_FAILURE(open_started(p));
    ASSERT_EQ(p.stage({{"main.tex",
                        "\\documentclass{article}\n\\begin{document}\nPage one.\\newpage\n"
                        "\\loop\\message{A line of the log and the terminal.}\\iftrue\\repeat\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    // Not waited for to the cap: a preview that took the printing as work answers then.
    json fast = p.compile("fast", 60s);
    EXPECT_EQ(fast.value("fast_status", ""), "degraded") << fast.dump();
    EXPECT_EQ(fast.value("fallback_reason", ""), "fast:timeout") << fast.dump();
    std::printf("[ note     ] answered after %lld ms\n", static_cast<long long>(fast.value("fast_ms", 0)));
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
}

// The authoritative build of a document that writes without end, on a volume of its own
// of 256 MiB with the build's bound lowered to 32 MiB and no preview: each is answered
// limit:file_size with a message naming the bound, the volume has its room back (but for
// the stopped pass's logs, cut) and the last good PDF stays.
TEST(WrittenBound, AnAuthoritativeBuildThatWritesWithoutEndIsToldTheBoundAndGivesTheRoomBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    VolumeProject p;
    if (auto refused = p.set_up("written-bound-auth", "256m", {{"VORN_AUTH_WRITE_BOUND", "33554432"}});
        !refused.empty())
        QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_EQ(p->open().value("ok", false), true);
    ASSERT_EQ(p->stage({{"main.tex", writer_frame("The good one.")}}).value("ok", false), true);
    json good = p->compile("auth");
    ASSERT_EQ(good.value("ok", false), true) << good.dump();
    const fs::path pdf = good.value("pdf_path", "");
    const std::string good_pdf = qvtest::read_file(pdf);
    const std::uint64_t room = free_bytes(p->state_dir());

    for (const EndlessWriter& row : endless_writers()) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(p->stage({{"main.tex", row.document}}).value("ok", false), true);
        const json auth = p->compile("auth");
        EXPECT_EQ(auth.value("ok", true), false) << auth.dump();
        EXPECT_EQ(auth.value("error", json::object()).value("code", ""), "limit:file_size") << auth.dump();
        ASSERT_TRUE(auth.contains("errors") && auth["errors"].size() == 1) << auth.dump();
        const std::string message = auth["errors"][0].value("message", "");
        EXPECT_TRUE(
            message.starts_with("the document wrote more than 32 MiB to its build folder in one compile: the "
                                "compile stopped there, in xelatex"))
            << message;
        EXPECT_TRUE(qvtest::read_file(pdf) == good_pdf) << "the last good PDF changed";
        // The stopped pass's logs stay, each cut to 4 MiB at the most.
        EXPECT_GE(free_bytes(p->state_dir()) + (9 << 20), room);
    }
    const json status = p->op({{"op", "status"}}, 30s);
    EXPECT_EQ(status["reasons"].value("limit:file_size", 0), 3) << status.dump();
}

// A LuaTeX pass whose document's Lua writes without end never looks at the interrupt that
// stops it at the bound: it is killed as soon as the looks of its grace find it writing on,
// rather than after the grace, in which it wrote well over a GB. On a volume of 3 GB with
// the bound lowered to 100 MiB: the volume's use rises at its peak by less than twice the
// bound, the answer is limit:file_size, and the room comes back.
TEST(WrittenBound, ALuaLoopThatIgnoresTheInterruptIsKilledAsItWritesOn) {
    for (const char* tool : {"dvilualatex", "dvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    constexpr std::uint64_t kBound = 100 << 20;
    VolumeProject p;
    if (auto refused = p.set_up("lua-loop", "3g", {{"VORN_AUTH_WRITE_BOUND", std::to_string(kBound)}});
        !refused.empty())
        QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_EQ(p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "lualatex"}}, 60s)
                  .value("ok", false),
              true);
    ASSERT_EQ(p->stage({{"main.tex", writer_frame("\\directlua{local f=io.open(\"main.dat\",\"w\") "
                                                  "while true do f:write(string.rep(\"x\",1048576)) end}")}})
                  .value("ok", false),
              true);
    const fs::path state = p->state_dir();
    const std::uint64_t room = free_bytes(state);
    std::uint64_t peak = 0;
    const json auth = compile_watching_the_volume(*p, &peak);
    std::printf("[ note     ] the volume's use rose by %.1f MiB at its peak\n", static_cast<double>(peak) / (1 << 20));
    EXPECT_EQ(auth.value("error", json::object()).value("code", ""), "limit:file_size") << auth.dump();
    ASSERT_TRUE(auth.contains("errors") && auth["errors"].size() == 1) << auth.dump();
    const std::string message = auth["errors"][0].value("message", "");
    EXPECT_TRUE(message.starts_with("the document wrote more than 100 MiB to its build folder in one compile"))
        << message;
    EXPECT_LE(peak, 2 * kBound);
    EXPECT_GE(free_bytes(state) + (4 << 20), room);
}

// An EPS figure whose Ghostscript, as the build's xdvipdfmx converts it, makes a scratch file
// with .tempfile (which -dSAFER allows in its temporary folder), removes its name at once and
// writes on into it without end: the file lies in none of the job's folders, and counts
// toward the bound all the same. On a volume larger than the bound (a 1 GiB tmpfs, the bound
// lowered to 256 MiB) the build is stopped at the bound, the volume's use risen at its peak
// by less than twice the bound; on one smaller than the bound (a 256 MiB tmpfs,
// the bound at 2 GiB) the volume it fills is the document's doing, not others': each is
// answered limit:file_size, not infra:io, with a message that names the temporary folder the
// writing went to, the room comes back and the last good PDF stays.
TEST(WrittenBound, AFigureWhoseGhostscriptWritesOnIntoAFileWithNoNameLeftIsStopped) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "gs"})
        if (!qvtest::reference_available(tool)) return;
    constexpr std::uint64_t kMiB = 1 << 20;
    const struct Row {
        const char* name;
        const char* size;
        std::map<std::string, std::string> env;
        std::string message;
        std::uint64_t most_peak;  // 0: the volume fills
    } rows[] = {
        {"a volume larger than the bound",
         "1g",
         {{"VORN_AUTH_WRITE_BOUND", std::to_string(256 * kMiB)}},
         "the document wrote more than 256 MiB to its temporary folder in one compile: the compile stopped there, in "
         "xdvipdfmx, and what the compile wrote is removed",
         512 * kMiB},
        {"a volume smaller than the bound",
         "256m",
         {},
         "the document wrote until the volume of its temporary folder ran out of room in one compile: the compile "
         "stopped there, in xdvipdfmx, and what the compile wrote is removed",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VolumeProject p;
        if (auto refused = p.set_up("nameless-figure", row.size, row.env); !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        ASSERT_EQ(p->open().value("ok", false), true);
        ASSERT_EQ(p->stage({{"main.tex", figure_document(false)}}).value("ok", false), true);
        const json good = p->compile("auth");
        ASSERT_EQ(good.value("ok", false), true) << good.dump();
        const fs::path pdf = good.value("pdf_path", "");
        const std::string good_pdf = qvtest::read_file(pdf);
        ASSERT_EQ(p->stage({{"loop.eps", kNamelessWritingEps}, {"main.tex", figure_document(true)}}).value("ok", false),
                  true);
        const fs::path state = p->state_dir();
        const std::uint64_t room = free_bytes(state);
        std::uint64_t peak = 0;
        const json auth = compile_watching_the_volume(*p, &peak);
        std::printf("[ note     ] %s: the volume's use rose by %.1f MiB at its peak, %.1f MiB free before\n", row.name,
                    static_cast<double>(peak) / kMiB, static_cast<double>(room) / kMiB);
        EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
        ASSERT_TRUE(auth.contains("errors") && auth["errors"].size() == 1) << auth.dump();
        EXPECT_EQ(auth["errors"][0].value("message", ""), row.message);
        if (row.most_peak) {
            EXPECT_LE(peak, row.most_peak);
        }
        EXPECT_TRUE(qvtest::read_file(pdf) == good_pdf) << "the last good PDF changed";
        EXPECT_GE(free_bytes(state) + (4 << 20), room) << "the room is not back";
    }
}

// A cancel that stops an authoritative build which writes without end is answered once
// what the compile wrote is gone: the compile's done, then the cancel's own, find the
// stopped pass's main.aux removed, though it held megabytes as the cancel was sent and
// the stopped pass takes a while to end (it is let write its log). The next compile of a
// fixed document builds.
TEST(WrittenBound, ACancelIsAnsweredOnceWhatTheCompileWroteIsGone) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    // Should the cancel fail to stop it, the bound does.
    qvtest::FileSizeLimit files(512 << 20);
    Project p("cancel-writer", {{"VORND_DISABLE_FAST", "1"}, {"VORN_AUTH_WRITE_BOUND", std::to_string(256 << 20)}});
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", writer_frame("\\makeatletter\\loop\\immediate\\write\\@auxout{A line the "
                                                 "document writes again and again.}\\iftrue\\repeat")}})
                  .value("ok", false),
              true);
    const fs::path aux = p.state_dir() / "e2e" / "mirror" / ".vornd" / "build.tmp" / "main.aux";
    p.host().send({{"op", "compile"}, {"op_id", "c"}, {"edit_id", "e-c"}, {"wait", "auth"}});
    auto size_of = [&] {
        std::error_code ec;
        const auto size = fs::file_size(aux, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (size_of() < (8 << 20) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_GE(size_of(), 8u << 20) << "the document never wrote its main.aux";
    p.host().send({{"op", "cancel"}, {"op_id", "k"}, {"scope", "auth"}});
    auto is_done = [](const json& e, const char* id) {
        return e.value("ev", "") == "done" && e.value("op_id", "") == id;
    };
    const auto first = p.until([&](const json& e) { return is_done(e, "c") || is_done(e, "k"); }, 120s);
    const std::uintmax_t at_answer = size_of();
    ASSERT_TRUE(first) << "no answer to the cancel";
    EXPECT_EQ(first->value("op_id", ""), "c") << "the compile's done comes before the cancel's";
    EXPECT_EQ(code_of(*first), "auth:killed_superseded") << first->dump();
    EXPECT_LT(at_answer, 1u << 20) << "main.aux held " << at_answer << " bytes at the answer";
    const auto cancel = p.until([&](const json& e) { return is_done(e, "k"); }, 120s);
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["killed"]["auth"], true) << cancel->dump();
    ASSERT_EQ(p.stage({{"main.tex", writer_frame("The fixed one.")}}).value("ok", false), true);
    const json fixed = p.compile("auth");
    EXPECT_EQ(fixed.value("ok", false), true) << fixed.dump();
}

// A LuaTeX document that makes folders N deep (lfs.mkdir, lfs.chdir) and writes without end
// at the bottom, on a volume of 5 GB with the bound lowered to 50 MiB: at every depth the
// answer is limit:file_size and the room comes back. The walk that finds the writer takes
// longer the deeper it is, and holds the writer still meanwhile. The bound counts the
// folders at 16 KiB each, 47 MiB at 3,000 deep, so the writer there is past it after
// 3 MiB. The volume's peak growth at each depth is printed, not judged: what a writer of
// gigabytes a second writes on until a poll finds it past the bound depends on how much
// of the machine the daemon gets (bench/e2e_write_bound_volume_bench.cpp holds the
// 3,000-deep writer to its target).
TEST(WrittenBound, ADocumentWritingFarDownItsOwnFoldersIsStoppedAsSoonAsNearTheTop) {
    for (const char* tool : {"dvilualatex", "dvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    constexpr std::uint64_t kBound = 50 << 20;
    for (const int depth : {100, 1000, 3000}) {
        SCOPED_TRACE(depth);
        VolumeProject p;
        if (auto refused = p.set_up("deep-writer", "5g", {{"VORN_AUTH_WRITE_BOUND", std::to_string(kBound)}});
            !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        ASSERT_EQ(p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "lualatex"}}, 60s)
                      .value("ok", false),
                  true);
        ASSERT_EQ(p->stage({{"main.tex", writer_frame("\\directlua{for i=1," + std::to_string(depth) +
                                                      " do lfs.mkdir(\"d\") lfs.chdir(\"d\") end "
                                                      "local f=io.open(\"main.dat\",\"w\") "
                                                      "local s=string.rep(\"x\",1048576) "
                                                      "while true do f:write(s) end}")}})
                      .value("ok", false),
                  true);
        const fs::path state = p->state_dir();
        const std::uint64_t room = free_bytes(state);
        std::uint64_t peak = 0;
        const json auth = compile_watching_the_volume(*p, &peak);
        std::printf("[ note     ] %d deep: the volume's use rose by %.1f MiB at its peak\n", depth,
                    static_cast<double>(peak) / (1 << 20));
        EXPECT_EQ(auth.value("error", json::object()).value("code", ""), "limit:file_size") << auth.dump();
        EXPECT_GE(free_bytes(state) + (4 << 20), room);
    }
}

}  // namespace
