// The last good PDF at pdf_path outlives the daemon killed outright in the middle of a job
// (SIGKILL: an editor that crashed, the OOM killer): killed while xdvipdfmx writes the new
// PDF, and while a native pdflatex pass writes <job>.pdf itself. The next session opens
// the project with the last good PDF at pdf_path, byte for byte, and keeps it there
// through a job of its own that gives no PDF. And it outlives a document that writes the
// build folder's names for it with \openout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e_project.h"
#include "qvtest/holdpoint.h"

namespace {

using namespace e2e;

std::string document(const std::string& words) {
    return "\\documentclass{article}\n\\begin{document}\n" + words + "\n\\newpage\nPage two.\n\\end{document}\n";
}

TEST(LastPdfSession, OutlivesTheDaemonKilledDuringAJob) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdflatex"})
        if (!qvtest::reference_available(tool)) return;
    struct Row {
        const char* name;
        const char* engine;
        bool converting;            // killed in the conversion (else in a native pass)
        const char* next_mode;      // the stand-ins' mode in the next session
        std::string next_document;  // the next session's document
        const char* next_code;      // and its answer
    } rows[] = {
        {"while xdvipdfmx writes the new PDF", "xelatex", true, "fail", document("The third one."),
         "auth:convert_error"},
        {"while a native pdflatex pass writes it", "pdflatex", false, "ok", document("\\input{nosuchfile}"),
         "auth:latex_error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir bin("last-pdf-bin");
        qvtest::HoldPoint hold;
        // The stand-in converter, first on PATH (tests/fakes/xdvipdfmx-damaging), and a
        // pdflatex that holds the same way halfway through the PDF it wrote; both read
        // their mode from one file.
        fs::create_symlink(qvtest::fakes_dir() / "xdvipdfmx-damaging", bin / "xdvipdfmx");
        const fs::path mode = bin.write("mode", "ok\n");
        const auto real_pdflatex = qvtest::find_on_path("pdflatex");
        ASSERT_TRUE(real_pdflatex);
        const fs::path pdflatex =
            bin.write("pdflatex-holding",
                      "#!/bin/sh\nfor a; do case \"$a\" in -output-directory=*) out=${a#*=} ;; esac; done\n'" +
                          real_pdflatex->string() + "' \"$@\"\nstatus=$?\nif [ \"$(cat '" + mode.string() +
                          "')\" = hold ]; then\n  size=$(wc -c <\"$out/main.pdf\")\n  truncate -s $((size / 2)) "
                          "\"$out/main.pdf\"\n  echo held >'" +
                          (hold.dir() / "held").string() + "'\n  read -r go <'" + (hold.dir() / "go").string() +
                          "'\nfi\nexit $status\n");
        ::chmod(pdflatex.c_str(), 0755);
        const char* path = std::getenv("PATH");
        Project p("last-pdf", {{"PATH", bin.path().string() + ":" + (path ? path : "")},
                               {"VORN_FAKE_CONVERT", "@" + mode.string()},
                               {"VORN_FAKE_CONVERT_HOLD", hold.dir().string()},
                               {"VORN_AUTH_PDFLATEX", pdflatex.string()},
                               {"VORND_DISABLE_FAST", "1"}});
        auto open = [&] {
            return p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", row.engine}}, 60s);
        };
        ASSERT_EQ(open().value("ok", false), true);
        ASSERT_EQ(p.stage({{"main.tex", document("The good one.")}}).value("ok", false), true);
        const json good_done = p.compile("auth");
        ASSERT_EQ(good_done.value("ok", false), true) << good_done.dump();
        const fs::path pdf = good_done.value("pdf_path", "");
        const std::string good = qvtest::read_file(pdf);

        // The next job stops halfway through its PDF; the daemon is killed right there.
        qvtest::write_file(mode, "hold\n");
        ASSERT_EQ(p.stage({{"main.tex", document("The killed one.")}}).value("ok", false), true);
        p.host().send({{"op", "compile"}, {"op_id", "c-killed"}, {"edit_id", "e-killed"}, {"wait", "auth"}});
        ASSERT_TRUE(hold.wait_held(240s)) << "the job never came to its hold\n" << p.host().stderr_text();
        if (row.converting) {
            EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "the last good PDF changed while converting";
        }
        EXPECT_EQ(p.host().end_and_wait(SIGKILL, 30s), -1);
        hold.release();

        qvtest::write_file(mode, std::string(row.next_mode) + "\n");
        p.restart();
        ASSERT_EQ(open().value("ok", false), true);
        EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "the next session opened without the last good PDF";
        ASSERT_EQ(p.stage({{"main.tex", row.next_document}}).value("ok", false), true);
        const json next = p.compile("auth");
        EXPECT_EQ(next.value("error", json::object()).value("code", ""), row.next_code) << next.dump();
        EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "the last good PDF is lost";
        EXPECT_EQ(p.close(), 0);
    }
}

// A document that writes, with \openout, the names the build folder has for the last
// good PDF, on the XDV route and the native one, in a job that fails and in one answered
// ok, and one that writes <job>.pdf without end until the bound stops it: after each job,
// after the next one (an ordinary error) and in the next session, pdf_path is the last
// PDF a done named, byte for byte.
TEST(LastPdfSession, StaysWhateverADocumentWritesAtItsNames) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdflatex"})
        if (!qvtest::reference_available(tool)) return;
    const std::string written = "What the document wrote there.";
    auto writing = [&](const std::string& name, const std::string& rest) {
        return document("\\newwrite\\out\\immediate\\openout\\out=" + name + " \\immediate\\write\\out{" + written +
                        "}\\immediate\\closeout\\out " + rest);
    };
    // An error that leaves no PDF: an undefined command still gives one, answered ok.
    const std::string error = "\\input{nosuchfile}", ok = "Written.";
    const struct Row {
        const char* name;
        const char* engine;
        std::string document;
        const char* code;  // its answer; "" for ok
    } rows[] = {
        {"xelatex writes main.pdf and has an error", "xelatex", writing("main.pdf", error), "auth:latex_error"},
        {"xelatex writes main.pdf, answered ok", "xelatex", writing("main.pdf", ok), ""},
        {"xelatex writes vornd-kept.pdf and has an error", "xelatex", writing("vornd-kept.pdf", error),
         "auth:latex_error"},
        {"xelatex writes vornd-kept.pdf, answered ok", "xelatex", writing("vornd-kept.pdf", ok), ""},
        {"xelatex writes vornd-keeping.pdf and has an error", "xelatex", writing("vornd-keeping.pdf", error),
         "auth:latex_error"},
        {"xelatex writes vornd-new.pdf and has an error", "xelatex", writing("vornd-new.pdf", error),
         "auth:latex_error"},
        {"pdflatex writes main.pdf and has an error", "pdflatex", writing("main.pdf", error), "auth:latex_error"},
        {"pdflatex writes vornd-kept.pdf and has an error", "pdflatex", writing("vornd-kept.pdf", error),
         "auth:latex_error"},
        {"pdflatex writes vornd-kept.pdf, answered ok", "pdflatex", writing("vornd-kept.pdf", ok), ""},
        {"pdflatex writes vornd-new.pdf and has an error", "pdflatex", writing("vornd-new.pdf", error),
         "auth:latex_error"},
        {"xelatex writes main.pdf without end", "xelatex",
         document("\\newwrite\\out\\immediate\\openout\\out=main.pdf \\loop\\immediate\\write\\out{" + written +
                  "}\\iftrue\\repeat"),
         "limit:file_size"},
    };
    Project p("last-pdf-names", {{"VORND_DISABLE_FAST", "1"}, {"VORN_AUTH_WRITE_BOUND", std::to_string(64 << 20)}});
    auto open = [&](const char* engine) {
        return p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", engine}}, 60s);
    };
    ASSERT_EQ(open("xelatex").value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", document("The good one.")}}).value("ok", false), true);
    const json first = p.compile("auth");
    ASSERT_EQ(first.value("ok", false), true) << first.dump();
    const fs::path pdf = first.value("pdf_path", "");
    std::string good = qvtest::read_file(pdf);
    ASSERT_TRUE(good.starts_with("%PDF"));
    // Each row's job runs in a session of its own, which is the next session of the row
    // before: it opens with that row's last good PDF.
    EXPECT_EQ(p.close(), 0);
    const char* before = "the project's first job";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        p.restart();
        ASSERT_EQ(open(row.engine).value("ok", false), true);
        EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "in the session after: " << before;
        before = row.name;
        ASSERT_EQ(p.stage({{"main.tex", row.document}}).value("ok", false), true);
        const json done = p.compile("auth");
        EXPECT_EQ(code_of(done), row.code) << done.dump();
        if (done.value("ok", false)) good = qvtest::read_file(pdf);
        EXPECT_TRUE(good.starts_with("%PDF")) << good.substr(0, 64);
        EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "after the job";
        ASSERT_EQ(p.stage({{"main.tex", document(error)}}).value("ok", false), true);
        EXPECT_EQ(code_of(p.compile("auth")), "auth:latex_error");
        EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "after the next job";
        EXPECT_EQ(p.close(), 0);
    }
    p.restart();
    ASSERT_EQ(open("xelatex").value("ok", false), true);
    EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "in the session after: " << before;
    EXPECT_EQ(p.close(), 0);
}

}  // namespace
