// The bound on what a job's tools write, with TeX Live's engines: a document that writes
// without end is answered limit:file_size, the room it took comes back, the engine's log
// stays with what it wrote, and the last good PDF stays where the last answer named it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "auth/jobfixture.h"
#include "lastpdf.h"
#include "owndir.h"
#include "qvtest/support.h"
#include "writebound.h"

using namespace jobfixture;

namespace {

constexpr std::uint64_t kBound = 16 << 20;

std::string document(const std::string& body) {
    return "\\documentclass{article}\n\\newwrite\\out \\newcount\\n\n\\begin{document}\nPage one.\n" + body +
           "\n\\end{document}\n";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The answer of a job stopped at the bound: failed, limit:file_size, one error; its message.
std::string limit_message(const vornd::Result<vornd::auth::AuthOutcome>& r) {
    if (!r) {
        ADD_FAILURE() << r.error().report();
        return "";
    }
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason ? r->reason->code() : "", "limit:file_size");
    EXPECT_EQ(r->errors.size(), 1u);
    return r->errors.empty() ? "" : r->errors[0].message;
}

TEST(WriteBoundJob, ADocumentThatWritesWithoutEndIsAnsweredLimitFileSize) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    struct Row {
        const char* name;
        std::string body;
        const char* where;  // how the message ends
        bool log_cut = false;
    } rows[] = {
        {"one file written in a loop",
         "\\immediate\\openout\\out=\\jobname.dat\n"
         "\\loop\\immediate\\write\\out{A line the document writes again and again.}\\iftrue\\repeat",
         " (the most went to \"main.dat\")"},
        // The log and the engine's standard output (the tool log) fill alike.
        {"a document that prints in a loop",
         "\\loop\\message{A line the document prints again and again.}\\iftrue\\repeat", "", true},
        {"a loop over file names",
         "\\loop\\advance\\n1 \\immediate\\openout\\out=\\jobname-\\the\\n.dat "
         "\\immediate\\write\\out{x}\\immediate\\closeout\\out\\ifnum\\n<100000 \\repeat",
         " files)"},
    };
    // Should the bound fail to stop the engine, each file fails at this size, each pass at
    // this time and the loop over names at 100,000 of them (some 1,000 reach the bound),
    // rather than filling the machine's disk.
    qvtest::FileSizeLimit files(16 * kBound);
    Project p;
    p.write("main.tex", document("The good one."));
    auto& cfg = p.config("main.tex");
    cfg.write_bound = kBound;
    cfg.pass_timeout = std::chrono::seconds(60);
    auto good = p.run();
    ASSERT_TRUE(good) << good.error().report();
    ASSERT_TRUE(good->ok && good->pdf_path);
    const fs::path pdf = *good->pdf_path;
    const std::string good_pdf = qvtest::read_file(pdf);
    const std::uint64_t held = vornd::auth::held_of(p.build()).room;

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        p.write("main.tex", document(row.body));
        auto r = p.run();
        const std::string message = limit_message(r);
        ASSERT_TRUE(r);
        EXPECT_TRUE(
            message.starts_with("the document wrote more than 16 MiB to its build folder in one compile: the "
                                "compile stopped there, in xelatex, and what the compile wrote is removed"))
            << message;
        EXPECT_TRUE(message.ends_with(row.where)) << message;
        EXPECT_TRUE(qvtest::read_file(pdf) == good_pdf) << "the last good PDF changed";
        // What is left of the stopped pass: its logs, each cut to 4 MiB at the most.
        EXPECT_LE(vornd::auth::held_of(p.build()).room, held + (9 << 20));
        // The log is the engine's up to the stop (what it had written out of its buffer by
        // then), its head and tail when long.
        ASSERT_TRUE(r->log_path);
        const std::string log = qvtest::read_file(*r->log_path);
        EXPECT_EQ(has(log, " bytes of the log left out ...]\n"), row.log_cut);
        if (row.log_cut) {
            EXPECT_TRUE(log.starts_with("This is XeTeX")) << log.substr(0, 200);
        }
    }
}

// The log of an engine's pass stopped at the bound stays at log_path with what the engine
// wrote before the stop: the runner interrupts an engine pass before it kills it, and
// TeX Live's engines write out their log as they stop on the interrupt (a SIGKILL left it
// empty, in the engine's buffer). Each engine as the job runs it: xelatex on the XDV
// route, dvilualatex on the DVI route, lualatex natively (as after a fallback the session
// remembers); a LuaTeX pass is no TexPass to the runner, its log stays all the same.
TEST(WriteBoundJob, TheEnginesLogOfAStoppedPassHoldsWhatItWrote) {
    REQUIRE_TEX("xelatex", "dvilualatex", "lualatex");
    const struct {
        const char* engine;
        EngineKind kind;
        bool native;
    } rows[] = {
        {"xelatex", EngineKind::Xelatex, false},
        {"dvilualatex", EngineKind::Lualatex, false},
        {"lualatex", EngineKind::Lualatex, true},
    };
    const std::string typed = "A line the document types before it writes.";
    qvtest::FileSizeLimit files(16 * kBound);  // as above
    for (const auto& row : rows) {
        SCOPED_TRACE(row.engine);
        Project p;
        p.write("main.tex", document("\\typeout{" + typed +
                                     "}\n\\immediate\\openout\\out=\\jobname.dat\n"
                                     "\\loop\\immediate\\write\\out{A line the document writes again and again.}"
                                     "\\iftrue\\repeat"));
        auto& cfg = p.config("main.tex", row.kind);
        if (row.native) cfg.sticky_cause = vornd::reasons::FallbackCause::HarfbuzzRenderer;
        cfg.write_bound = kBound;
        cfg.pass_timeout = std::chrono::seconds(60);
        auto r = p.run();
        const std::string message = limit_message(r);
        ASSERT_TRUE(r);
        EXPECT_TRUE(message.ends_with("in " + std::string(row.engine) +
                                      ", and what the compile wrote is removed (the most went to \"main.dat\")"))
            << message;
        ASSERT_TRUE(r->log_path) << "the log was taken back";
        EXPECT_EQ(*r->log_path, p.build() / "main.log");
        const std::string log = qvtest::read_file(*r->log_path);
        EXPECT_TRUE(has(log, typed)) << log;
        EXPECT_TRUE(has(log, "Interruption.\n")) << log;  // it stopped on the interrupt and wrote on
    }
}

// A converter that writes without end, its PDF or in its temporary folder (as its
// Ghostscript does): stopped, and the last good PDF is put back.
TEST(WriteBoundJob, AConversionThatWritesWithoutEndKeepsTheLastGoodPdf) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    const struct Row {
        const char* name;
        const char* writes;  // the stand-in's last line
        const char* where;
    } rows[] = {
        {"its PDF", "while :; do echo 'an object of the PDF'; done > \"$2\"",
         " (the most went to \"job/vornd-new.pdf\")"},
        // The folder goes with the run, before what it wrote is looked at.
        {"its temporary folder", "while :; do echo 'a line of a figure'; done > \"$TMPDIR/figure.ps\"", ""},
    };
    qvtest::FileSizeLimit files(16 * kBound);  // as above
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p;
        p.write("main.tex", document("The good one."));
        auto& cfg = p.config("main.tex");
        cfg.write_bound = kBound;
        auto good = p.run();
        ASSERT_TRUE(good && good->ok && good->pdf_path);
        const std::string good_pdf = qvtest::read_file(*good->pdf_path);

        qvtest::TempDir bin("vorn-endless-convert");
        const fs::path converter = bin.write(
            "xdvipdfmx", std::string("#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\n") + row.writes + "\n");
        ::chmod(converter.c_str(), 0755);
        cfg.xdvipdfmx = converter;
        p.write("main.tex", document("The endless one."));
        const std::string message = limit_message(p.run());
        // The converter writes beside the last good PDF, which stays in place throughout.
        EXPECT_TRUE(message.starts_with("the document wrote more than 16 MiB to its build folder")) << message;
        EXPECT_TRUE(message.ends_with(std::string("in xdvipdfmx, and what the compile wrote is removed") + row.where))
            << message;
        EXPECT_TRUE(qvtest::read_file(*good->pdf_path) == good_pdf) << "the last good PDF changed";
        EXPECT_FALSE(fs::exists(vornd::auth::last_pdf_paths(p.build(), "main")[1]));
        EXPECT_FALSE(fs::exists(vornd::auth::new_pdf_path(p.build())));
    }
}

// A pass stopped at the bound as it writes the .aux without end: the take-back cuts the
// .aux back to its size before the job, which leaves the start of what the pass wrote there,
// cut in a line's middle. The job leaves the auxiliary files the last good job left, as the
// session published them, and the fixed document's next job reads them whole in its first
// pass.
TEST(WriteBoundJob, AJobStoppedAtTheBoundLeavesTheLastGoodAuxiliaryFiles) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    qvtest::FileSizeLimit files(16 * kBound);
    std::string sections;
    for (int i = 1; i <= 20; ++i)
        sections += "\\section{Part " + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}See \\ref{s" +
                    std::to_string(i % 20 + 1) + "}.\n";
    Project p;
    p.write("main.tex", document(sections));
    auto& cfg = p.config("main.tex");
    cfg.write_bound = kBound;
    auto good = p.run();
    ASSERT_TRUE(good && good->ok);
    const Family published = p.publish();
    ASSERT_TRUE(published.count("main.aux"));

    p.write("main.tex", document("\\makeatletter\\loop\\immediate\\write\\@auxout{\\string\\newlabel{x}{{1}{1}}}"
                                 "\\iftrue\\repeat\n" +
                                 sections));
    auto r = p.run();
    const std::string message = limit_message(r);
    ASSERT_TRUE(r);
    EXPECT_TRUE(message.ends_with(" (the most went to \"main.aux\")")) << message;
    EXPECT_EQ(family_difference(family_of(p.build()), published), "") << "the last good family is not back";

    p.write("main.tex", document(sections + "The fixed one."));
    r = p.run_expecting_a_clean_first_pass();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
}

// A job whose time runs out between two of its runs (as its converter would start) ends
// auth:timeout with no run stopped: what its passes wrote goes all the same, and the last
// good PDF stays.
TEST(WriteBoundJob, AJobWhoseTimeRunsOutBetweenItsRunsGivesBackWhatTheyWrote) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex", document("The good one."));
    auto& cfg = p.config("main.tex");
    auto good = p.run();
    ASSERT_TRUE(good && good->ok && good->pdf_path);
    const std::string good_pdf = qvtest::read_file(*good->pdf_path);
    p.write("main.tex", document("\\immediate\\openout\\out=\\jobname.dat \\immediate\\write\\out{A line.}"
                                 "\\immediate\\closeout\\out The next one."));
    auto clock = std::make_shared<JumpClock>();
    vornd::auth::JobTiming timing;
    timing.clock = clock;
    std::vector<std::string> phases;
    const vornd::auth::Progress progress = [&](const std::string& phase) {
        phases.push_back(phase);
        if (phase == "xdvipdfmx") clock->jump(std::chrono::hours(2));
    };
    auto r = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt, timing);
    ASSERT_TRUE(r) << r.error().report();
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "xdvipdfmx") << "the time ran out elsewhere";
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason ? r->reason->code() : "", "auth:timeout");
    EXPECT_FALSE(fs::exists(p.build() / "main.dat")) << "what the passes wrote is left";
    EXPECT_TRUE(qvtest::read_file(*good->pdf_path) == good_pdf) << "the last good PDF changed";
}

// The regular files below `dir` (links not followed), by their path from there: their
// inode and size.
struct Kept {
    ino_t ino = 0;
    std::uintmax_t size = 0;
};
std::map<std::string, Kept> files_below(const fs::path& dir) {
    std::map<std::string, Kept> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[it->path().lexically_relative(dir).string()] = {st.st_ino, static_cast<std::uintmax_t>(st.st_size)};
    }
    return out;
}

// The files of the job's folders: the build folder's, by their path there, and those of the
// daemon's own folder beside it, by their path from the build folder's parent.
std::map<std::string, Kept> job_files(const fs::path& build) {
    auto out = files_below(build);
    const fs::path own = vornd::auth::own_dir(build);
    for (const auto& [path, f] : files_below(own)) out[(own.filename() / path).string()] = f;
    return out;
}

std::uintmax_t bytes_of(const std::map<std::string, Kept>& files) {
    std::uintmax_t n = 0;
    for (const auto& [path, f] : files) n += f.size;
    return n;
}

// The runs' logs, which a take-back keeps: the engine's and each run's tool log.
bool run_log(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return path == "main.log" || (name.starts_with("vornd-") && name.ends_with(".tool.txt"));
}

// A job that ends for want of what a run of it needs to start, after a run that wrote
// output (a pass's .xdv, .synctex.gz, .aux, biblatex's .bcf): it publishes nothing, and by
// its answer it has given back what its runs wrote, as a job whose run was stopped does.
// Each row's run cannot start: its temporary folder cannot be made (the temporary root's
// folder turns into a file as the run's phase begins, as a full volume refuses the folder),
// its converter is missing, or none is set. The build folder and the daemon's own folder
// beside it hold then what they held before the job, no file larger, none of the job's own
// but the runs' logs; the last good PDF stays.
TEST(WriteBoundJob, AJobWhoseRunCouldNotStartGivesBackWhatItsEarlierRunsWrote) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "biber");
    const std::string cited = "\\usepackage[backend=biber]{biblatex}\n\\addbibresource{refs.bib}\n";
    auto with = [](const std::string& preamble, const std::string& body) {
        return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body + "\n\\end{document}\n";
    };
    enum class Fault { NoTmpFolder, NotStarted, NoConverter };
    const struct Row {
        const char* name;
        std::string preamble;
        std::string body;   // of the job that fails, its words as the good one's and more
        const char* phase;  // the run that cannot start; nullptr: none starts for it
        Fault fault;
        const char* code;  // the answer's; "" for a job that fails inside (answered infra:io)
    } rows[] = {
        {"biber after the first pass, no temporary folder", cited, "See \\cite{e1} and \\cite{e2}.", "biber",
         Fault::NoTmpFolder, "infra:io"},
        {"the second pass, no temporary folder", "", "\\section{A}\\label{a} See section \\ref{a} and more.",
         "xelatex:2", Fault::NoTmpFolder, "infra:io"},
        {"the converter, no temporary folder", "", "Words, and more words.", "xdvipdfmx", Fault::NoTmpFolder,
         "infra:io"},
        {"the converter after an errored pass, no temporary folder", "", "Words, and \\undefinedcommand more.",
         "xdvipdfmx", Fault::NoTmpFolder, "auth:latex_error"},
        {"the converter cannot be started", "", "Words, and more words.", "xdvipdfmx", Fault::NotStarted, ""},
        {"no converter", "", "Words, and more words.", nullptr, Fault::NoConverter, "auth:tool_missing:xdvipdfmx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Project p;
        p.write("refs.bib",
                "@book{e1, author = {A}, title = {One}, year = {2001}}\n"
                "@book{e2, author = {B}, title = {Two}, year = {2002}}\n");
        p.write("main.tex", with(row.preamble, "Words."));
        auto& cfg = p.config("main.tex");
        const fs::path holder = p.dir / "holder";
        cfg.convert_tmp_root = holder / "convtmp";
        auto good = p.run();
        ASSERT_TRUE(good && good->ok && good->pdf_path) << (good ? good->reason->code() : good.error().report());
        const std::string good_pdf = qvtest::read_file(*good->pdf_path);
        const auto before = job_files(p.build());

        p.write("main.tex", with(row.preamble, row.body));
        if (row.fault == Fault::NotStarted) cfg.xdvipdfmx = p.dir / "missing";
        if (row.fault == Fault::NoConverter) cfg.xdvipdfmx.reset();
        p.on_phase = [&](const std::string& phase) {
            if (row.fault != Fault::NoTmpFolder || !row.phase || phase != row.phase) return;
            fs::rename(holder, p.dir / "holder-gone");
            qvtest::write_file(holder, "");
        };
        auto r = p.run();
        if (*row.code == '\0') {
            EXPECT_FALSE(r) << "answered " << (r && r->reason ? r->reason->code() : "ok");
        } else {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->reason ? r->reason->code() : "", row.code);
        }
        if (row.phase) {
            EXPECT_NE(std::find(p.phases.begin(), p.phases.end(), row.phase), p.phases.end()) << "no such run";
        }

        const auto after = job_files(p.build());
        std::uintmax_t logs = 0;
        for (const auto& [path, f] : after) {
            if (run_log(path)) {
                logs += f.size;
                continue;
            }
            // The last good PDF, put back as the job ends (lastpdf.h): checked below.
            if (path == "main.pdf") continue;
            const auto was = before.find(path);
            EXPECT_TRUE(was != before.end() && was->second.ino == f.ino && was->second.size >= f.size)
                << path << " (" << f.size << " bytes) is the job's, left after its answer";
        }
        std::printf(
            "[ note     ] the build folder held %ju bytes before the job, %ju at its answer, %ju of them "
            "the runs' logs\n",
            bytes_of(before), bytes_of(after), logs);
        EXPECT_TRUE(qvtest::read_file(*good->pdf_path) == good_pdf) << "the last good PDF changed";
    }
}

}  // namespace
