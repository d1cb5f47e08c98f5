// The last good PDF stays whole at the path the last reply named, byte for byte, whatever
// a job does after it: while its converter writes, however the conversion ends, when the
// job answers no new PDF in any route, and after a job the daemon never finished (the
// files such a job leaves are taken back by the next). A reader that opens that path over
// and over while jobs convert never finds it absent or not whole.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "auth/jobfixture.h"
#include "clock.h"
#include "lastpdf.h"
#include "qvtest/holdpoint.h"
#include "qvtest/support.h"

using namespace jobfixture;
using namespace std::chrono_literals;

namespace {

std::string pages(const std::string& words, int n) {
    std::string body;
    for (int i = 1; i <= n; ++i) body += words + " Page " + std::to_string(i) + ".\\newpage ";
    return "\\documentclass{article}\\begin{document}" + body + "\\end{document}\n";
}

// Where the job sets the last good PDF aside, and where it copies it to first: beside the
// build folder.
fs::path set_aside(const fs::path& build, const char* ending) {
    return build.parent_path() / (build.filename().native() + ending);
}

// The leftovers of the job's own keeping: none once a job has ended.
std::string leftovers(const fs::path& build) {
    std::string out;
    for (const fs::path& p :
         {vornd::auth::new_pdf_path(build), set_aside(build, ".kept.pdf"), set_aside(build, ".keeping.pdf")})
        if (fs::exists(fs::symlink_status(p))) out += p.filename().string() + " ";
    return out;
}

enum class Route { Xdv, Dvi };

// A project of the route whose last good PDF is in place; the route's converter is then
// the stand-in that damages or holds (tests/fakes/xdvipdfmx-damaging).
struct Converted {
    Project p;
    qvtest::TempDir bin{"fake-dvipdfmx"};
    fs::path pdf;
    std::string good;

    explicit Converted(Route route) {
        auto& cfg = p.config("main.tex", route == Route::Xdv ? EngineKind::Xelatex : EngineKind::Pdflatex);
        cfg.pdflatex_dvi = route == Route::Dvi;
        p.write("main.tex", pages("The good one.", 2));
        auto r = p.run();
        if (!r || !r->ok || !r->pdf_path) throw std::runtime_error("the first job gave no PDF");
        pdf = *r->pdf_path;
        good = qvtest::read_file(pdf);
        // The stand-in finds the real converter by the name it is called by.
        fs::create_symlink(qvtest::fakes_dir() / "xdvipdfmx-damaging", bin / "dvipdfmx");
        if (route == Route::Xdv)
            cfg.xdvipdfmx = qvtest::fakes_dir() / "xdvipdfmx-damaging";
        else
            cfg.dvipdfmx = bin / "dvipdfmx";
        p.write("main.tex", pages("The next one.", 2));
    }
};

const char* route_name(Route r) { return r == Route::Xdv ? "xdv" : "dvi"; }

// Every end of a conversion that gives no new PDF leaves the last one where it was, byte
// for byte, and nothing of the job's own beside it. The converter stops halfway through its
// PDF (as when it is working) until the test has looked at the last PDF and made the end
// the row names come: the job's deadline passes, the job is stopped. The other rows end
// before the converter writes anything: it cannot start, or no temporary folder can be made
// (every run has one, so the engine's pass is the first to find that, and the job answers
// infra:io, saying so).
TEST(LastPdfJob, EveryEndOfAConversionLeavesTheLastGoodPdf) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx");
    enum class End { TimedOut, Stopped, NotStarted, NoTempFolder };
    struct Row {
        const char* name;
        End end;
        const char* answer;  // the reason's code, "killed", or "error" for a job that fails inside
    } rows[] = {
        {"the converter runs past the job's deadline", End::TimedOut, "auth:timeout"},
        {"the job is stopped while the converter runs", End::Stopped, "killed"},
        {"the converter cannot be started", End::NotStarted, "error"},
        {"no temporary folder can be made", End::NoTempFolder, "infra:io"},
    };
    for (Route route : {Route::Xdv, Route::Dvi}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(route_name(route)) + ": " + row.name);
            Converted c(route);
            auto& cfg = *c.p.cfg;
            if (row.end == End::NotStarted) (route == Route::Xdv ? cfg.xdvipdfmx : cfg.dvipdfmx) = c.bin / "missing";
            if (row.end == End::NoTempFolder) cfg.convert_tmp_root = c.bin.write("a-file", "") / "convtmp";
            const bool holds = row.end == End::TimedOut || row.end == End::Stopped;
            qvtest::HoldPoint hold;
            // A converter that should not run at all fails at once if it does.
            qvtest::ScopedEnv mode("VORN_FAKE_CONVERT", holds ? "hold" : "fail");
            qvtest::ScopedEnv where("VORN_FAKE_CONVERT_HOLD", hold.dir().string());
            auto clock = std::make_shared<JumpClock>();
            vornd::auth::JobTiming timing;
            timing.clock = clock;
            vornd::auth::KillSwitch kill;
            vornd::auth::Progress progress = [](const std::string&) {};
            auto job = std::async(std::launch::async,
                                  [&] { return vornd::auth::run_job(cfg, kill, progress, std::nullopt, timing); });
            if (holds) {
                EXPECT_TRUE(hold.wait_held(120s)) << "the converter never came to its hold";
                EXPECT_TRUE(qvtest::read_file_if_any(c.pdf) == c.good) << "the last good PDF changed while converting";
                if (row.end == End::TimedOut)
                    clock->jump(std::chrono::hours(2));
                else
                    kill.kill();
            }
            auto r = job.get();
            hold.release();
            if (std::string(row.answer) == "error") {
                EXPECT_FALSE(r);
            } else {
                ASSERT_TRUE(r) << r.error().report();
                EXPECT_FALSE(r->ok);
                if (std::string(row.answer) == "killed") {
                    EXPECT_TRUE(r->killed);
                } else {
                    ASSERT_TRUE(r->reason);
                    EXPECT_EQ(r->reason->code(), row.answer);
                }
                if (row.end == End::NoTempFolder) {
                    ASSERT_EQ(r->errors.size(), 1u);
                    EXPECT_TRUE(r->errors[0].message.starts_with("vornd could not create a temporary folder for "))
                        << r->errors[0].message;
                }
            }
            EXPECT_TRUE(qvtest::read_file_if_any(c.pdf) == c.good) << "the last good PDF changed";
            EXPECT_EQ(leftovers(c.p.build()), "");
        }
    }
}

// A job that answers no new PDF leaves at pdf_path what was there before it, in every
// route: the last good PDF byte for byte, or, for a project's first job, nothing. Each
// row's job gets as far as its route lets it: a converted PDF the structural-collapse
// guard turns down, a DVI pass that writes the PDF itself (the document asks for PDF
// output) before the native rerun fails, a native pass whose errored PDF is turned down.
TEST(LastPdfJob, AJobWithoutANewPdfLeavesWhatWasThere) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx");
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "Page " + std::to_string(i) + ".\\newpage ";
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += "Page " + std::to_string(i) + ".\\newpage ";
    const std::string good = "\\documentclass{article}\\begin{document}" + thirty + "\\end{document}\n";
    // Twelve pages with an error: published best-effort, unless thirty were published.
    const std::string collapsed =
        "\\documentclass{article}\\begin{document}\\nosuchmacro " + twelve + "\\end{document}\n";
    const std::string missing_input = "\\documentclass{article}\\begin{document}\\input{nosuchfile}\\end{document}\n";
    // PDF output asked for in the DVI pass, which writes <job>.pdf itself; the native
    // rerun (without the DVI route's driver settings) then fails.
    const std::string escaping =
        "\\pdfoutput=1 \\documentclass{article}\\begin{document}Escaped."
        "\\ifdefined\\pgfsysdriver\\else\\input{nosuchfile}\\fi\\end{document}\n";
    const std::string no_pages = "\\documentclass{article}\\begin{document}\\end{document}\n";
    struct Row {
        const char* name;
        EngineKind engine;
        bool dvi;
        std::string tex;
        const char* reason;
        const char* mode;  // the route that answered ("" for the XDV route)
    } rows[] = {
        {"xdv: a converted PDF the collapse guard turns down", EngineKind::Xelatex, false, collapsed,
         "auth:structural_collapse", ""},
        {"dvi: a failed pass and a failed native rerun", EngineKind::Pdflatex, true, missing_input, "auth:latex_error",
         "native"},
        {"dvi: a pass that wrote the PDF itself and a failed native rerun", EngineKind::Pdflatex, true, escaping,
         "auth:latex_error", "native"},
        // The last PDF in place is not one the pass wrote: no fall-back.
        {"dvi: a pass without pages", EngineKind::Pdflatex, true, no_pages, "auth:latex_error", "dvi"},
        {"native: a failed pass", EngineKind::Pdflatex, false, missing_input, "auth:latex_error", "native"},
        {"native: an errored PDF the collapse guard turns down", EngineKind::Pdflatex, false, collapsed,
         "auth:structural_collapse", "native"},
    };
    for (const Row& row : rows) {
        for (bool first : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (first ? ", the project's first job" : ""));
            Project p;
            auto& cfg = p.config("main.tex", row.engine);
            cfg.pdflatex_dvi = row.dvi;
            const fs::path pdf = p.build() / "main.pdf";
            std::optional<std::string> before;
            if (!first) {
                p.write("main.tex", good);
                auto r = p.run();
                ASSERT_TRUE(r && r->ok) << (r ? "" : r.error().report());
                before = qvtest::read_file(pdf);
            }
            cfg.published_pages = 30;
            p.write("main.tex", row.tex);
            auto r = p.run();
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_FALSE(r->ok);
            ASSERT_TRUE(r->reason);
            EXPECT_EQ(r->reason->code(), row.reason);
            EXPECT_EQ(r->engine_mode.value_or(""), row.mode);
            EXPECT_TRUE(qvtest::read_file_if_any(pdf) == before)
                << (before ? "the last good PDF changed" : "a PDF where there was none");
            EXPECT_EQ(leftovers(p.build()), "");
        }
    }
}

// A job that answers ok takes its new PDF in every route, and nothing of the last one is
// left to come back: a failing job after it leaves the new one.
TEST(LastPdfJob, AJobAnsweredOkTakesItsPdfForGood) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx");
    const std::string missing_input = "\\documentclass{article}\\begin{document}\\input{nosuchfile}\\end{document}\n";
    struct Row {
        const char* name;
        EngineKind engine;
        bool dvi;
    } rows[] = {
        {"xdv", EngineKind::Xelatex, false},
        {"dvi", EngineKind::Pdflatex, true},
        {"native", EngineKind::Pdflatex, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p;
        auto& cfg = p.config("main.tex", row.engine);
        cfg.pdflatex_dvi = row.dvi;
        for (const char* words : {"The old words.", "The new words."}) {
            p.write("main.tex", pages(words, 2));
            auto r = p.run();
            ASSERT_TRUE(r && r->ok && r->pdf_path) << (r ? "" : r.error().report());
            EXPECT_EQ(pdf_text(*r->pdf_path), std::string(words) + " Page 1. 1 " + words + " Page 2. 2");
            EXPECT_EQ(leftovers(p.build()), "");
        }
        const fs::path pdf = p.build() / "main.pdf";
        const std::string second = qvtest::read_file(pdf);
        p.write("main.tex", missing_input);
        auto r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_FALSE(r->ok);
        EXPECT_TRUE(qvtest::read_file_if_any(pdf) == second) << "not the last PDF answered ok";
    }
}

// What a job that never ended (the daemon killed) leaves in the build folder, at each
// point where it could stop, and the last good PDF the next job must find at pdf_path:
// that job's own conversion fails, so it takes nothing new.
TEST(LastPdfJob, WhatAKilledJobLeftIsTakenBackByTheNext) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    struct Row {
        const char* name;
        // What lies at each name: "good" (the last good PDF), "cut" (half of it),
        // "other" (another whole PDF, never answered), "" (nothing).
        const char* pdf;
        const char* kept;
        const char* made;
        const char* keeping;
    } rows[] = {
        {"an older daemon converting: the last PDF set aside, <job>.pdf cut", "cut", "good", "", ""},
        {"converting: the converter's PDF cut", "good", "", "cut", ""},
        {"setting a copy aside: the copy cut", "good", "", "", "cut"},
        {"a native pass: the last PDF set aside, none in place", "", "good", "", ""},
        {"a native pass: the last PDF set aside, <job>.pdf cut", "cut", "good", "", ""},
        {"taking a new PDF: renamed in place, the old one not yet removed", "other", "good", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Converted c(Route::Xdv);
        const fs::path b = c.p.build();
        const std::string other = qvtest::read_file(c.pdf) + "\n% another whole PDF\n";
        auto put = [&](const fs::path& at, const std::string& what) {
            fs::remove(at);
            if (what == "good") qvtest::write_file(at, c.good);
            if (what == "cut") qvtest::write_file(at, c.good.substr(0, c.good.size() / 2));
            if (what == "other") qvtest::write_file(at, other);
        };
        put(c.pdf, row.pdf);
        put(set_aside(b, ".kept.pdf"), row.kept);
        put(vornd::auth::new_pdf_path(b), row.made);
        put(set_aside(b, ".keeping.pdf"), row.keeping);
        // The next session's start.
        vornd::auth::take_back_last_pdf(b, "main");
        qvtest::ScopedEnv mode("VORN_FAKE_CONVERT", "fail");
        auto r = c.p.run();
        ASSERT_TRUE(r) << r.error().report();
        ASSERT_TRUE(r->reason);
        EXPECT_EQ(r->reason->code(), "auth:convert_error");
        EXPECT_TRUE(qvtest::read_file_if_any(c.pdf) == c.good) << "the last good PDF is not in place";
        EXPECT_EQ(leftovers(b), "");
    }
}

// A reader that opens pdf_path over and over, as a viewer that reloads on every change
// does, while jobs convert new PDFs in the XDV and the DVI route: every file it opens is
// whole (the daemon's own check of a converter's PDF), and it never finds none.
TEST(LastPdfJob, AReaderNeverFindsPdfPathNotWhole) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx");
    constexpr int kPages = 40;
    for (Route route : {Route::Xdv, Route::Dvi}) {
        SCOPED_TRACE(route_name(route));
        Project p;
        auto& cfg = p.config("main.tex", route == Route::Xdv ? EngineKind::Xelatex : EngineKind::Pdflatex);
        cfg.pdflatex_dvi = route == Route::Dvi;
        p.write("main.tex", pages("The first one.", kPages));
        auto first = p.run();
        ASSERT_TRUE(first && first->ok && first->pdf_path);
        const fs::path pdf = *first->pdf_path;

        std::atomic<bool> done{false}, converting{false};
        std::atomic<int> reads{0}, reads_converting{0}, faults{0};
        std::string first_fault;
        std::thread reader([&] {
            while (!done) {
                const bool during = converting;
                std::optional<std::string> fault;
                const int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    fault = "no file at pdf_path";
                } else {
                    // Checked through the descriptor: the very file this open found.
                    fault = vornd::auth::pdf_damage("/proc/self/fd/" + std::to_string(fd), kPages);
                    ::close(fd);
                }
                if (fault && faults++ == 0) first_fault = *fault;
                ++reads;
                if (during && converting) ++reads_converting;
            }
        });
        vornd::auth::Progress progress = [&](const std::string& phase) {
            if (phase == "xdvipdfmx" || phase == "dvipdfmx") converting = true;
        };
        for (int job = 0; job < 4; ++job) {
            p.write("main.tex", pages("Job " + std::to_string(job) + " wrote this.", kPages));
            auto r = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt);
            converting = false;
            EXPECT_TRUE(r && r->ok) << (r ? "" : r.error().report());
        }
        done = true;
        reader.join();
        EXPECT_EQ(faults.load(), 0) << "the first: " << first_fault;
        EXPECT_GT(reads_converting.load(), 0) << "no read fell within a conversion (" << reads << " reads)";
        std::printf("[ reader   ] %s: %d reads, %d of them while converting\n", route_name(route), reads.load(),
                    reads_converting.load());
    }
}

}  // namespace
