// Documents that write without end, with the real programs: the preview stops at its bound
// on what a run writes to its files, and however long the writing takes, the fast compile
// waiting for it is told so; the authoritative build stops at its bound on what its tools
// write, gives the room back and keeps the last good PDF.
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "e2e_project.h"
#include "small_volume.h"

namespace {

using namespace e2e;

// Page 1, then 80 MB in short lines (a number each) and no other page: the preview stops
// at the bound after seconds of writing only, and the compile waiting for the edit is
// answered limit:file_size with page 1, not fast:timeout. The authoritative side, which
// this is not about, has its passes cut after a second.
TEST(WrittenBound, ACompileWaitingOnARunThatOnlyWritesIsToldTheBound) {
    Project p("written-bound", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", "\\documentclass{article}\n\\begin{document}\nWarm.\n\\end{document}\n"}})
                  .value("ok", false),
              true);
    json warm = p.first_compile();
    ASSERT_EQ(warm.value("fast_status", ""), "ok") << warm.dump() << "\n" << p.host().stderr_text();
    ASSERT_EQ(
        p.stage({{"main.tex",
                  "\\documentclass{article}\n\\newwrite\\wr \\newcount\\n\n\\begin{document}\nPage one.\\newpage\n"
                  "\\immediate\\openout\\wr=\\jobname.dat\n"
                  "\\loop\\immediate\\write\\wr{\\the\\n}\\advance\\n1 \\ifnum\\n<10000000 \\repeat\n"
                  "\\immediate\\closeout\\wr\nPage two.\n\\end{document}\n"}})
            .value("ok", false),
        true);
    json fast = p.compile("fast");
    EXPECT_EQ(fast.value("fast_status", ""), "degraded") << fast.dump();
    EXPECT_EQ(fast.value("fallback_reason", ""), "limit:file_size") << fast.dump();
    EXPECT_EQ(fast.value("n_pages", 0), 1) << fast.dump();
    EXPECT_EQ(fast.contains("halt") ? fast["halt"].value("cause", "") : "", "file_size") << fast.dump();
    std::printf("[ note     ] answered after %lld ms\n", static_cast<long long>(fast.value("fast_ms", 0)));
    json status = p.op({{"op", "status"}}, 30s);
    ASSERT_EQ(status.value("ok", false), true) << status.dump();
    EXPECT_EQ(status["reasons"].value("limit:file_size", 0), 1) << status.dump();
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
}

// The bytes still free on the volume of `dir`.
std::uint64_t free_bytes(const fs::path& dir) {
    struct statvfs s {};
    if (::statvfs(dir.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// The authoritative build of a document that writes without end, on a volume of its own
// of 256 MiB with the build's bound lowered to 32 MiB and no preview: each is answered
// limit:file_size with a message naming the bound, the volume has its room back (but for
// the stopped pass's logs, cut) and the last good PDF stays.
TEST(WrittenBound, AnAuthoritativeBuildThatWritesWithoutEndIsToldTheBoundAndGivesTheRoomBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    SmallVolume volume;
    std::string refused;
    std::optional<Project> p;
    p.emplace("written-bound-auth",
              std::map<std::string, std::string>{{"VORND_DISABLE_FAST", "1"}, {"VORN_AUTH_WRITE_BOUND", "33554432"}},
              [&](const fs::path& state) { refused = volume.mount_at(state, "256m"); });
    if (!refused.empty()) {
        p.reset();
        QVTEST_SKIP_MISSING("a mount namespace with a small tmpfs (" << refused << ")");
    }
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
    EXPECT_EQ(p->close(), 0) << p->host().stderr_text();
    const fs::path dir = p->dir();
    p.reset();
    volume.unmount();
    std::error_code ec;
    fs::remove_all(dir, ec);  // the mount point, which the project's own clean-up could not remove
}

}  // namespace
