// The engine's report of a write that failed for want of room: the shape of its line, and
// how a job answers a pass, failed or not, by who printed those words where. The passes are
// run by a stand-in engine on a folder with room, as when the room a full disk lacked is
// freed again before the job could ask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "jobentry.h"
#include "killswitch.h"
#include "qvtest/support.h"
#include "roomreport.h"

using namespace vornd;
namespace fs = std::filesystem;

namespace {

struct LineCase {
    const char* line;
    std::optional<int> err;
};

TEST(RoomReport, TheLineOfAFailedWriteAndWhatOnlyLooksLikeIt) {
    const LineCase cases[] = {
        // As xelatex writes them.
        {"fclose: No space left on device", ENOSPC},
        {"xelatex: fwrite: No space left on device", ENOSPC},
        {"fwrite: Disk quota exceeded", EDQUOT},
        // The same words inside other lines: the engine's stdout, kpathsea naming a font.
        {"Error 28 (No space left on device) generating output;", std::nullopt},
        {"kpathsea: Running mktextfm x: No space left on device", std::nullopt},
        {"!pdfTeX error: pdflatex: fflush() failed (No space left on device)", std::nullopt},
        {"a: b: c: No space left on device", std::nullopt},
        {"No space left on device", std::nullopt},
        {": No space left on device", std::nullopt},
        {"fclose:  No space left on device", std::nullopt},
        {"fclose: No space left on device.", std::nullopt},
        {"fclose: File too large", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::no_room_report(c.line), c.err) << c.line;
}

// A stand-in xelatex: writes a log with one LaTeX error, then runs `words` (a shell
// fragment) and exits with `status`.
struct PassCase {
    const char* name;
    std::string words;
    const char* status;
    bool no_room;
};

constexpr const char* kWords = "'fclose: No space left on device'";

TEST(RoomReport, APassAnswersInfraIoOnlyForTheEnginesOwnReport) {
    const std::string say = std::string("echo ") + kWords;
    const std::string own = say + " >&2";
    const PassCase cases[] = {
        {"engine's stderr, status 1", own, "exit 1", true},
        {"engine's stderr with its name", "echo 'xelatex: fwrite: No space left on device' >&2", "exit 1", true},
        {"engine's stderr, other status", own, "exit 3", true},
        {"engine's stderr, ended by a signal", own, "kill -KILL $$", true},
        {"stdout (\\message)", say, "exit 1", false},
        {"the log (\\write)", say + " >>\"$out/main.log\"", "exit 1", false},
        // A program the engine starts (\write18, mktextfm) shares its stderr.
        {"a child's stderr", "sh -c \"" + own + "\"", "exit 1", false},
        {"a subshell's stderr", "(" + own + ")", "exit 1", false},
        // What xelatex writes for \openout3="../a^^Jfwrite: No space left on device^^J".
        {"engine's stderr, a refused name carrying the words",
         "printf '\\nxelatex: Not writing to ../a\\nfwrite: No space left on device\\n.tex (openout_any = p).\\n' >&2",
         "exit 1", false},
        {"no words at all", ":", "exit 1", false},
        // xelatex exits 0 when only an \openout file (the .aux) could not be written: its
        // report counts all the same, and the other places still do not.
        {"engine's stderr, status 0", own, "exit 0", true},
        {"stdout, status 0", say, "exit 0", false},
        {"a child's stderr, status 0", "sh -c \"" + own + "\"", "exit 0", false},
        {"engine's stderr, then its own last words, status 0", own + "; echo 'xelatex: done' >&2", "exit 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir("vorn-roomreport");
        const fs::path mirror = dir / "mirror";
        fs::create_directories(mirror);
        qvtest::write_file(mirror / "main.tex",
                           "\\documentclass{article}\\begin{document}\\undefined\\end{document}\n");
        const fs::path engine =
            dir.write("xelatex",
                      std::string("#!/bin/sh\n"
                                  "for a; do case $a in -output-directory=*) out=${a#-output-directory=};; esac; done\n"
                                  "printf '%s\\n' './main.tex:1: Undefined control sequence.' 'l.1 ...\\undefined' '' "
                                  ">\"$out/main.log\"\n") +
                          c.words + "\n" + c.status + "\n");
        ::chmod(engine.c_str(), 0755);
        auth::AuthConfig cfg;
        cfg.mirror = mirror;
        cfg.root_dir = mirror;
        cfg.build_dir = mirror / ".vornd" / "build.tmp";
        cfg.convert_tmp_root = dir / "convtmp";
        cfg.root = "main.tex";
        cfg.engine_path = engine;
        cfg.best_effort = false;
        auto r = auth::run_job(
            cfg, auth::KillSwitch(), [](const std::string&) {}, std::nullopt);
        ASSERT_TRUE(r) << r.error().report();
        ASSERT_TRUE(r->reason);
        EXPECT_FALSE(r->ok);
        ASSERT_EQ(r->errors.size(), 1u);
        const std::string& message = r->errors[0].message;
        if (c.no_room) {
            EXPECT_EQ(r->reason->code(), "infra:io");
            EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
            EXPECT_NE(message.find("build.tmp"), std::string::npos) << message;
        } else {
            EXPECT_EQ(r->reason->code(), "auth:latex_error");
            EXPECT_NE(message.find("Undefined control sequence"), std::string::npos) << message;
        }
    }
}

}  // namespace
