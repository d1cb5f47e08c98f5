// A job whose program runs short of room ends right after that run, with infra:io, though
// the program exits 0 without a word and the room is back before anything else could look;
// and the next job, with room, runs that program again rather than taking what it left.
//
// The build folder is a small tmpfs in a mount namespace of the test's thread, which the
// job's programs enter as they start; a machine that refuses the namespace skips, naming
// why. The programs are stand-ins: the one the test names leaves out the end of its output,
// fills the volume and exits 0, as bibtex and makeindex do on a full volume, biber when some
// room was left, and xetex when it loses the end of an \openout file. The room comes back
// as the job starts its next program: only the look as the short run ended can have seen
// it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "jobfixture.h"
#include "qvtest/small_volume.h"

using namespace jobfixture;

namespace {

// The stand-ins, one script under each name, called as the job calls them. Each first
// enters the volume's namespace (@NS@), in the same folder: the job starts its programs
// from the daemon's forker thread, which is not in it. Then it writes its output, its
// lines and "% the end". The one named by a file in @MARKS@ (taken as it starts) leaves
// out that end, then fills the volume through @FILLER@ (at most 8 MiB). The engine writes
// its log and @FAMILY@, what makes the job run the tool of the case.
constexpr const char* kStandIn = R"(#!/bin/sh
[ -n "$IN_VOLUME" ] || { export IN_VOLUME=1; exec nsenter --mount='@NS@' --wdns="$PWD" "$0" "$@"; }
name=${0##*/}
short=
if [ -e '@MARKS@'/$name ]; then rm '@MARKS@'/$name; short=1; fi
put() {
    f=$1; shift
    if [ -n "$short" ]; then printf '%s\n' "$@" >"$f"; else printf '%s\n' "$@" '% the end' >"$f"; fi
}
case $name in
    xelatex)
        for a; do case $a in -output-directory=*) cd "${a#-output-directory=}" || exit 2;; esac; done
        printf 'This is a stand-in engine.\n' >main.log
        @FAMILY@ ;;
    bibtex) put main.bbl '\begin{thebibliography}{1}' '\bibitem{a} A.' '\end{thebibliography}' ;;
    biber) put main.bbl '% $ biblatex auxiliary file $' '% $ biblatex bbl format version 3.3 $' '\endinput' ;;
    makeindex) put main.ind '\begin{theindex}' '\item a, 1' '\end{theindex}' ;;
esac
[ -z "$short" ] || head -c 8388608 /dev/zero >'@FILLER@' 2>/dev/null
exit 0
)";

// A stand-in's text with its @NAME@s replaced, each by its value.
std::string stand_in(const std::vector<std::pair<std::string, std::string>>& values, std::string text = kStandIn) {
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// What the engine writes for each tool to run.
constexpr const char* kAux = "put main.aux '\\relax' '\\gdef\\@abspage@last{1}'";
constexpr const char* kBibtexAux = "put main.aux '\\relax' '\\citation{a}' '\\bibstyle{plain}' '\\bibdata{refs}'";
constexpr const char* kBcf =
    "put main.bcf '<bcf:controlfile>' '<bcf:datasource type=\"file\" datatype=\"bibtex\">refs.bib</bcf:datasource>' "
    "'</bcf:controlfile>'";
constexpr const char* kIdx = "put main.idx '\\indexentry{a}{1}'";

// The job's configuration with the stand-ins in `bin` for its programs.
AuthConfig& stand_in_config(Project& p, const fs::path& bin) {
    AuthConfig& cfg = p.cfg.emplace();
    cfg.mirror = p.mirror;
    cfg.root_dir = p.mirror;
    cfg.build_dir = p.build();
    cfg.convert_tmp_root = p.dir / "convtmp";
    cfg.root = "main.tex";
    cfg.engine_path = bin / "xelatex";
    cfg.bibtex = bin / "bibtex";
    cfg.biber = bin / "biber";
    cfg.makeindex = bin / "makeindex";
    return cfg;
}

// The job's answer when it ran short of room: infra:io, with one error that names the
// build folder and the lack of room.
void expect_no_room_answer(const vornd::Result<AuthOutcome>& r) {
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason ? r->reason->code() : "", "infra:io") << (r->errors.empty() ? "" : r->errors[0].message);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_NE(r->errors[0].message.find("No space left on device"), std::string::npos) << r->errors[0].message;
    EXPECT_NE(r->errors[0].message.find("build.tmp"), std::string::npos) << r->errors[0].message;
}

struct Case {
    const char* tool;              // the stand-in that runs short of room
    const char* family;            // what the engine writes for the tool to run
    const char* output;            // the file the short run cuts
    std::vector<std::string> ran;  // what the job runs, the short run last
};

TEST(DiskEnd, AProgramShortOfRoomEndsTheJobRightAfterItsRunAndIsRunAgainNextTime) {
    // biber's and makeindex's outputs are ones the job may reuse in a later job.
    const Case cases[] = {
        {"xelatex", kAux, "main.aux", {"xelatex"}},
        {"bibtex", kBibtexAux, "main.bbl", {"xelatex", "bibtex"}},
        {"biber", kBcf, "main.bbl", {"xelatex", "biber"}},
        {"makeindex", kIdx, "main.ind", {"xelatex", "makeindex"}},
    };
    QVTEST_REQUIRE_PROGRAM("nsenter");
    // A stand-in that missed the volume cannot fill the machine's disk.
    qvtest::FileSizeLimit files(16 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        Project p;
        p.write("main.tex", "\\documentclass{article}\\begin{document}A.\\end{document}\n");
        p.write("refs.bib", "@book{a, author = {A}, title = {T}, publisher = {P}, year = {2001}}\n");
        const fs::path volume = p.mirror / ".vornd";
        const fs::path filler = volume / "filler";
        const fs::path marks = p.dir / "marks";
        fs::create_directories(marks);
        // The build folder beneath the volume too: bibtex, biber and makeindex start in it
        // outside the volume's namespace, then enter that.
        fs::create_directories(p.build());
        qvtest::SmallVolume small;
        if (auto refused = small.mount_at(volume, "size=4m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        // In the layout of a TeX Live tree: the reuse record keys a tool by its tree.
        const fs::path bin = p.dir / "texlive" / "bin" / "x86_64-linux";
        p.dir.write("texlive/texmf-dist/web2c/texmf.cnf", "% cnf\n");
        fs::create_directories(bin);
        const std::string script = stand_in({{"@NS@", small.ns().string()},
                                             {"@MARKS@", marks.string()},
                                             {"@FILLER@", filler.string()},
                                             {"@FAMILY@", c.family}});
        for (const char* name : {"xelatex", "bibtex", "biber", "makeindex"}) {
            qvtest::write_file(bin / name, script);
            ::chmod((bin / name).c_str(), 0755);
        }
        stand_in_config(p, bin);
        // The room comes back as the job starts its next program.
        p.on_phase = [&](const std::string&) {
            std::error_code ec;
            fs::remove(filler, ec);
        };

        qvtest::write_file(marks / c.tool, "");
        auto r = p.run();
        ASSERT_FALSE(fs::exists(marks / c.tool)) << "the stand-in did not run short of room";
        ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(r));
        EXPECT_EQ(Project::tools(*r), c.ran) << "the job did not end right after the run short of room";

        fs::remove(filler);
        r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_THAT(Project::tools(*r), testing::Contains(c.tool)) << "the next job did not run it";
        EXPECT_TRUE(r->reused.empty()) << r->reused.front();
        EXPECT_TRUE(qvtest::read_file(p.build() / c.output).ends_with("% the end\n"))
            << "the next job kept the cut " << c.output;
    }
}

// The copies the job makes of its own, with 1 MiB left on the volume and a file of 4 MiB to
// copy: the best-effort snapshot of an errored pass that wrote its output, the snapshot
// put back after a later pass that wrote none, a bibliography named with its folder (a
// copy: the project's files lie on another volume, where no link reaches), and the image
// of the project's files when the root lies in a folder of its own. Each job answers
// infra:io right there, on ext4 (where a copy cut short by the volume's end was once taken
// for whole) as on a tmpfs, rather than going on with a cut or missing file as the
// document's own: no pass after it runs, and no snapshot is left.
TEST(DiskEnd, ACopyOfTheJobsOwnThatFindsNoRoomEndsTheJobInfraIo) {
    // The engine's passes: each writes its files and fills the volume but for 1 MiB (as df
    // counts it for others: root may write the reserve beside it), where the copy that
    // follows it is to find no room.
    constexpr const char* kEngine = R"(#!/bin/sh
[ -n "$IN_VOLUME" ] || { export IN_VOLUME=1; exec nsenter --mount='@NS@' --wdns="$PWD" "$0" "$@"; }
case ${0##*/} in bibtex) printf '%s\n' '\begin{thebibliography}{1}' '\bibitem{a} A.' '\end{thebibliography}' >main.bbl; exit 0;; esac
for a; do case $a in -output-directory=*) cd "${a#-output-directory=}" || exit 2;; esac; done
pass=$(($(cat '@MARKS@/passes' 2>/dev/null || echo 0) + 1))
echo $pass >'@MARKS@/passes'
pad() { head -c $(($(df --output=avail -B1 . | tail -n 1) - 1048576)) /dev/zero >main.pad-$pass; }
errored_output() {
    printf '%s\n' '\relax' "% pass $pass" >main.aux
    head -c 4194304 /dev/zero >main.xdv
    printf './main.tex:1: Undefined control sequence.\nOutput written on main.xdv (1 page, 4194304 bytes).\n' >main.log
}
case '@CASE@' in
    snapshot) errored_output; pad; exit 1 ;;
    restore)
        [ $pass -gt 1 ] || { errored_output; exit 1; }
        printf '%s\n' '\relax' >main.aux; printf './main.tex:1: Emergency stop.\n' >main.log
        pad; exit 1 ;;
    bibliography)
        printf '%s\n' '\relax' '\citation{a}' '\bibstyle{plain}' '\bibdata{bib/refs}' >main.aux
        printf 'x' >main.xdv; printf 'Output written on main.xdv (1 page, 1 byte).\n' >main.log
        pad; exit 0 ;;
esac
exit 0
)";
    const struct Case {
        const char* name;
        const char* engine;            // what the engine's passes do
        bool in_folder;                // the root in a folder of the project
        std::vector<std::string> ran;  // what the job runs
    } cases[] = {
        {"the snapshot of an errored pass", "snapshot", false, {"xelatex"}},
        {"the snapshot put back", "restore", false, {"xelatex", "xelatex"}},
        {"a bibliography named with its folder", "bibliography", false, {"xelatex"}},
        {"the image of the project's files", "none", true, {}},
    };
    QVTEST_REQUIRE_PROGRAM("nsenter");
    qvtest::FileSizeLimit files(16 << 20);
    const std::string four_mib(4 << 20, 'x');
    std::string refused;
    // One row; a row that fails ends alone.
    auto run = [&](bool ext4, const Case& c) {
        Project p;
        p.write("src/main.tex", "\\documentclass{article}\\begin{document}A.\\end{document}\n");
        p.write("main.tex", "\\documentclass{article}\\begin{document}A.\\end{document}\n");
        p.write("bib/refs.bib", "@book{a, author = {A}, title = {" + four_mib + "}}\n");
        if (c.in_folder) p.write("notes.tex", "% " + four_mib + "\n");
        const fs::path volume = p.mirror / ".vornd";
        const fs::path marks = p.dir / "marks";
        fs::create_directories(marks);
        fs::create_directories(volume);
        qvtest::SmallVolume small;
        refused = ext4 ? small.mount_ext4_at(volume, 16 << 20) : small.mount_at(volume, "size=16m");
        if (!refused.empty()) return;
        fs::create_directories(p.build());
        const fs::path bin = p.dir / "bin";
        fs::create_directories(bin);
        const std::string script =
            stand_in({{"@NS@", small.ns().string()}, {"@MARKS@", marks.string()}, {"@CASE@", c.engine}}, kEngine);
        for (const char* name : {"xelatex", "bibtex"}) {
            qvtest::write_file(bin / name, script);
            ::chmod((bin / name).c_str(), 0755);
        }
        AuthConfig& cfg = stand_in_config(p, bin);
        if (c.in_folder) {
            cfg.root = "src/main.tex";
            cfg.root_dir = p.mirror / "src";
            ASSERT_TRUE(qvtest::fill_but(volume, 1 << 20));
        }
        auto r = p.run();
        ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(r));
        EXPECT_EQ(Project::tools(*r), c.ran) << "the job did not end right after the copy";
        EXPECT_FALSE(fs::exists(vornd::auth::best_effort_snapshot_dir(p.build()))) << "a snapshot is left";
    };
    for (const bool ext4 : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ext4 ? "ext4, " : "a tmpfs, ") + c.name);
            run(ext4, c);
            if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
        }
}

// A pass that runs its volume out of room as it writes its .aux: xetex loses the end of an
// \openout file without a word and exits 0, leaving the .aux and hyperref's .out cut in
// place, in the inodes they had (which the take-back of the job's writes, cutting back what
// grew, leaves as they are). The job answers infra:io and leaves the auxiliary files the
// last good job left (as the session published them), whole, or none where the volume has
// no room for them: the next job, the room back, reads no cut file in its first pass, which
// reports no error. Its passes are the real xelatex's, entered into the volume's namespace
// by a stand-in, which cuts the files and fills the volume itself in the job that runs out:
// in the build folder, the pass's own writes, which the take-back gives back, or beside the
// project, others' writes, which leave the volume full.
TEST(DiskEnd, AJobShortOfRoomLeavesTheLastGoodAuxiliaryFilesOrNoneForTheNextFirstPass) {
    constexpr const char* kWrapper = R"(#!/bin/sh
[ -n "$IN_VOLUME" ] || { export IN_VOLUME=1; exec nsenter --mount='@NS@' --wdns="$PWD" "$0" "$@"; }
if [ '@ENGINE@' = yes ] && [ -e '@MARKS@/cut' ]; then
    rm '@MARKS@/cut'
    for a; do case $a in -output-directory=*) cd "${a#-output-directory=}" || exit 2;; esac; done
    for f in main.aux main.out; do cat '@MARKS@'/$f >$f; done
    # To the volume's end: the interrupt of a pass found short of room would stop it short.
    trap '' INT
    head -c 16777216 /dev/zero >'@FILLER@' 2>/dev/null
    exit 0
fi
exec '@REAL@' "$@"
)";
    const struct Row {
        const char* name;
        bool ext4;
        bool others;  // others fill the volume, not the pass: no room for the last good files
    } rows[] = {
        {"a tmpfs, filled by the pass", false, false},
        {"a tmpfs, filled by others", false, true},
        {"ext4, filled by the pass", true, false},
        {"ext4, filled by others", true, true},
    };
    REQUIRE_TEX("xelatex", "xdvipdfmx", "pdftotext");
    QVTEST_REQUIRE_PROGRAM("nsenter");
    qvtest::FileSizeLimit files(16 << 20);
    // Long enough that the last good .aux takes many pages more than the cut one.
    std::string body = "\\tableofcontents\n";
    for (int i = 1; i <= 150; ++i)
        body += "\\section{Part " + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}See \\ref{s" +
                std::to_string(i % 150 + 1) + "}.\n";
    const std::string document =
        "\\documentclass{article}\n\\usepackage{hyperref}\n\\begin{document}\n" + body + "\\end{document}\n";
    // The first `at` bytes of `text`, and more up to a line's middle.
    auto cut = [](const std::string& text, std::size_t at) {
        while (at < text.size() && (at == 0 || text[at - 1] == '\n')) ++at;
        return text.substr(0, std::min(at, text.size() - 1));
    };
    std::string refused;
    auto run = [&](const Row& row) {
        Project p;
        const fs::path marks = p.dir / "marks";
        fs::create_directories(marks);
        AuthConfig& cfg = p.config("main.tex");
        const fs::path xelatex = cfg.engine_path;
        ASSERT_TRUE(cfg.xdvipdfmx);
        const fs::path xdvipdfmx = *cfg.xdvipdfmx;
        // The folders the programs start in, seen from outside the volume's namespace too.
        fs::create_directories(p.build());
        qvtest::SmallVolume small;
        refused = row.ext4 ? small.mount_ext4_at(p.dir.path(), 16 << 20) : small.mount_at(p.dir.path(), "size=8m");
        if (!refused.empty()) return;
        fs::create_directories(marks);
        fs::create_directories(p.build());
        fs::create_directories(p.dir / "others");
        const fs::path filler = row.others ? p.dir / "others" / "filler" : p.build() / "filler";
        // Outside the volume: the job starts its programs outside its namespace.
        const qvtest::TempDir bin("vorn-diskend-bin");
        for (const auto& [name, real] : {std::pair{"xelatex", xelatex}, std::pair{"xdvipdfmx", xdvipdfmx}}) {
            qvtest::write_file(bin / name, stand_in({{"@NS@", small.ns().string()},
                                                     {"@MARKS@", marks.string()},
                                                     {"@FILLER@", filler.string()},
                                                     {"@REAL@", real.string()},
                                                     {"@ENGINE@", name == std::string("xelatex") ? "yes" : "no"}},
                                                    kWrapper));
            ::chmod((bin / name).c_str(), 0755);
        }
        cfg.engine_path = bin / "xelatex";
        cfg.xdvipdfmx = bin / "xdvipdfmx";
        p.write("main.tex", document);

        auto r = p.run();
        ASSERT_TRUE(r && r->ok) << (r ? (r->errors.empty() ? "" : r->errors[0].message) : r.error().report());
        const std::string good_pdf = qvtest::read_file(p.build() / "main.pdf");
        const Family published = p.publish();
        ASSERT_TRUE(published.count("main.aux") && published.count("main.out"));
        ASSERT_GT(published.at("main.aux").size(), 16u << 10);
        qvtest::write_file(marks / "main.aux", cut(published.at("main.aux"), 1000));
        qvtest::write_file(marks / "main.out", cut(published.at("main.out"), 100));

        qvtest::write_file(marks / "cut", "");
        p.write("main.tex", document + "% an edit\n");
        r = p.run();
        ASSERT_FALSE(fs::exists(marks / "cut")) << "the stand-in did not run short of room";
        ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(r));
        EXPECT_EQ(Project::tools(*r), std::vector<std::string>{"xelatex"});
        EXPECT_TRUE(qvtest::read_file(p.build() / "main.pdf") == good_pdf) << "the last good PDF changed";
        EXPECT_EQ(family_difference(family_of(p.published()), published), "") << "the published family changed";
        EXPECT_EQ(family_difference(family_of(p.build()), row.others ? Family{} : published), "")
            << (row.others ? "a family file is left on the full volume" : "the last good family is not back");

        // The room back.
        std::error_code ec;
        fs::remove(filler, ec);
        r = p.run_expecting_a_clean_first_pass();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
        ASSERT_TRUE(r->pdf_path);
        EXPECT_NE(pdf_text(*r->pdf_path).find("Part 150 See 1."), std::string::npos);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        run(row);
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

}  // namespace
