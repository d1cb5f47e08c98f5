// The daemon's state folder on a volume that fills up: both compiles answer infra:io at
// once, saying so, and the PDF the last good authoritative compile named and the staged
// files stay as they were.
//
// The volume is a small tmpfs mounted in a mount namespace of the test's own thread, so
// the daemon this thread starts (and its children) write real files that really run out
// of room while the rest of the machine sees nothing of it. A machine that refuses the
// namespace skips the test, naming why.
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <functional>
#include <random>

#include "e2e_project.h"
#include "qvtest/image_compare.h"
#include "qvtest/small_volume.h"

namespace {

using namespace e2e;
using qvtest::SmallVolume;

std::string document(const std::string& words) {
    return "\\documentclass{article}\n\\begin{document}\n\\section{Room}\n" + words + "\n\\end{document}\n";
}

// A document of `words` and the photograph photo.png, as wide as its text.
std::string photographed(const std::string& words) {
    return "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n" + words +
           "\n\n\\includegraphics[width=\\linewidth]{photo.png}\n\\end{document}\n";
}

// A PNG of `side` by `side` pixels of random noise from `seed`, which the PNG's compression
// and a converter's leave at its size, in base64 as a stage op takes it; empty when it
// could not be encoded.
std::string noise_png(int side, unsigned seed) {
    qvtest::TempDir made("vorn-noise");
    qvtest::RgbImage image{side, side, {}};
    image.rgb.resize(std::size_t(side) * std::size_t(side) * 3);
    std::mt19937 noise(seed);
    for (auto& byte : image.rgb) byte = static_cast<std::uint8_t>(noise() >> 24);
    qvtest::write_png(made / "noise.png", image);
    const auto encoded = qvtest::run({"base64", "-w0", (made / "noise.png").string()});
    return encoded.ok() ? encoded.out : "";
}

// Stages photo.png (`encoded` in base64) and the document of `words` that shows it; the
// stage's done.
json stage_photographed(Project& p, const std::string& encoded, const std::string& words) {
    return p.op({{"op", "stage"},
                 {"files", json::array({{{"path", "photo.png"}, {"base64", encoded}},
                                        {{"path", "main.tex"}, {"text", photographed(words)}}})}},
                120s);
}

bool has_no_space_text(const std::string& s) { return s.find("No space left on device") != std::string::npos; }

// An authoritative compile's answer: infra:io with one error naming the build folder and
// the lack of room (the message of the job's out-of-room end).
void expect_no_room_answer(const json& auth) {
    EXPECT_EQ(auth.value("ok", true), false) << auth.dump();
    EXPECT_EQ(auth.value("error", json::object()).value("code", ""), "infra:io") << auth.dump();
    ASSERT_TRUE(auth.contains("errors") && auth["errors"].is_array()) << auth.dump();
    ASSERT_EQ(auth["errors"].size(), 1u) << auth.dump();
    const std::string message = auth["errors"][0].value("message", "");
    EXPECT_TRUE(has_no_space_text(message)) << message;
    EXPECT_NE(message.find(".vornd/build.tmp"), std::string::npos) << "the folder is not named: " << message;
}

TEST(FullDisk, BothCompilesAnswerInfraIoAndKeepTheLastPdfAndTheStagedFiles) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    SmallVolume volume;
    std::string refused;
    std::optional<Project> p;
    p.emplace("full-disk", std::map<std::string, std::string>{},
              [&](const fs::path& state) { refused = volume.mount_at(state, "size=16m"); });
    if (!refused.empty()) {
        p.reset();
        QVTEST_SKIP_NO_VOLUME(refused);
    }
    std::printf("[ note     ] the state folder is a 16 MiB tmpfs in a mount namespace of the test\n");

    ASSERT_EQ(p->open().value("ok", false), true);
    ASSERT_EQ(p->stage({{"main.tex", document("Plenty of room here.")}}).value("ok", false), true);
    ASSERT_EQ(p->first_compile().value("fast_status", ""), "ok") << p->host().stderr_text();
    json auth = p->compile("auth");
    ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
    const fs::path pdf = auth.value("pdf_path", "");
    const std::string pdf_bytes = qvtest::read_file(pdf);
    ASSERT_FALSE(pdf_bytes.empty());

    // Full, but for two pages: enough to stage a small file, not for a page image, an
    // engine's log or a PDF.
    const fs::path state = p->state_dir();
    ASSERT_TRUE(qvtest::fill_but(state, 8192));
    // A page full of text: its image is larger than all the room the authoritative job that
    // the fast compile schedules frees when it clears its old outputs (its .xdv, .log, ...),
    // so the fast compile finds no room whether that job starts before its image or after.
    std::string words = "Now the disk is full, \\emph{and} this sentence is longer than before.";
    for (int i = 0; i < 40; ++i) words += " Every line of this page takes room in its image, more than is left.";
    const std::string edited = document(words);
    json staged = p->stage({{"main.tex", edited}});
    ASSERT_EQ(staged.value("ok", false), true) << staged.dump();

    const auto asked = std::chrono::steady_clock::now();
    // A preview child that says nothing for 5 s on a loaded machine is answered
    // fast:timeout and goes on; asked again, the compile answers from the failed write.
    json fast = p->first_compile(200s);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(fast.value("fallback_reason", ""), "infra:io") << fast.dump() << p->host().stderr_text();
    // The answer comes from the failed write, not from the op's 120 s bound.
    EXPECT_LT(waited, 100s) << fast.dump();

    auth = p->compile("auth");
    EXPECT_EQ(auth.value("ok", true), false) << auth.dump();
    EXPECT_EQ(auth.value("error", json::object()).value("code", ""), "infra:io") << auth.dump();
    ASSERT_TRUE(auth.contains("errors") && auth["errors"].is_array()) << auth.dump();
    ASSERT_EQ(auth["errors"].size(), 1u) << auth.dump();
    const json& entry = auth["errors"][0];
    EXPECT_FALSE(entry.contains("file") && !entry["file"].is_null()) << entry.dump();
    EXPECT_FALSE(entry.contains("line") && !entry["line"].is_null()) << entry.dump();
    const std::string message = entry.value("message", "");
    EXPECT_TRUE(has_no_space_text(message)) << message;
    EXPECT_NE(message.find(".vornd/build.tmp"), std::string::npos) << "the folder is not named: " << message;

    EXPECT_EQ(qvtest::read_file(pdf), pdf_bytes) << "the last good PDF changed";
    EXPECT_EQ(qvtest::read_file(state / "e2e" / "mirror" / "main.tex"), edited) << "the staged file changed";
    EXPECT_TRUE(has_no_space_text(p->host().stderr_text())) << "the daemon's log does not say why";

    EXPECT_EQ(p->close(), 0);
    const fs::path dir = p->dir();
    p.reset();
    volume.unmount();
    std::error_code ec;
    fs::remove_all(dir, ec);  // the mount point, which the project's own clean-up could not remove
}

// A document whose engine pass writes more than the volume holds: the pass itself fails
// (xelatex cannot write its log) and the job says the disk is full, not that the
// document has an error.
TEST(FullDisk, AnEnginePassOutOfRoomAnswersInfraIo) {
    if (!qvtest::reference_available("xelatex")) return;
    VolumeProject p;
    if (auto refused = p.set_up("full-disk-pass", "16m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_EQ(p->open().value("ok", false), true);
    // Some 2 MB of log, well past the 256 KiB left.
    const std::string chatty = document(
        "\\count255=0 \\loop\\typeout{A line of the log that takes its room, a line of the log.}"
        "\\advance\\count255 1 \\ifnum\\count255<30000 \\repeat Done.");
    ASSERT_EQ(p->stage({{"main.tex", chatty}}).value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(p.fill_but(256 << 10));
    ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(p->compile("auth")));
    EXPECT_TRUE(has_no_space_text(p->host().stderr_text())) << "the daemon's log does not say why";
}

// The build folder cannot be prepared: the root lives in a folder of the project, so
// the job copies the project's text files into build.tmp first, and that copy finds no
// room.
TEST(FullDisk, PreparingTheBuildFolderOutOfRoomAnswersInfraIo) {
    if (!qvtest::reference_available("xelatex")) return;
    VolumeProject p;
    if (auto refused = p.set_up("full-disk-prepare", "16m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_EQ(p->open("src/main.tex").value("ok", false), true);
    const std::string notes = "% " + std::string(1 << 20, 'n') + "\n";
    ASSERT_EQ(p->stage({{"src/main.tex", document("Short.")}, {"notes.tex", notes}}).value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(p.fill_but(0));
    ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(p->compile("auth")));
    EXPECT_TRUE(has_no_space_text(p->host().stderr_text())) << "the daemon's log does not say why";
}

// A conversion whose converter exits 0 with a PDF that is not whole on a volume that ran
// short of room: the job answers infra:io, not ok nor auth:convert_error, and the last good
// PDF stays as it was; a PDF damaged with room to spare stays the converter's error. The
// stand-in converter (tests/fakes/xdvipdfmx-damaging, first on PATH as xdvipdfmx) converts
// with the real one, then damages the PDF as its mode says. Mode fill cuts the PDF and
// fills the volume through a file in its TMPDIR: the files that took the room are the
// converter's temporary ones, which go as soon as it ends. On a tmpfs, and on ext4 volumes
// full for the daemon though statvfs counts megabytes free there: one made with bigalloc
// (its kept clusters hold 64 KiB each), and one whose reserve is another user's, with a
// daemon run as root without CAP_SYS_RESOURCE. Each volume is too small (16 MiB) for what
// fills it to count as the document's: its filler lies in the run's own temporary folder,
// which the job's bound counts.
//
// On bigalloc, a document with a photograph larger than the room others left: the real
// xdvipdfmx's large write fails there, it writes its PDF's end after it and exits 0, saying
// nothing, and the room it had taken comes back as it closes the file, so a look may find
// the volume with room at every poll and at the end. Mode lose leaves the same PDF (its
// start and its end, the photograph lost) while the volume never runs short, as when every
// look fell outside that moment: what the PDF lacks, by its own end, would not fit in the
// room left.
TEST(FullDisk, AConversionThatRanShortOfRoomAnswersInfraIoAndKeepsTheLastPdf) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "base64"})
        if (!qvtest::reference_available(tool)) return;
    // Some 1.9 MB of photograph, which the PDF holds whole: more than the volume's room.
    const std::string photo = noise_png(800, 3);
    ASSERT_GT(photo.size() / 4 * 3, std::size_t{1800} << 10);
    constexpr std::size_t kLeft = std::size_t{1} << 20;
    const struct Row {
        const char* name;
        const char* size;
        VolumeOf kind;
        bool as_is;        // false: the daemon runs without CAP_SYS_RESOURCE
        const char* mode;  // the stand-in's in the second job
        bool with_photo;   // the document holds the photograph
        std::size_t left;  // the room others leave before the second job (0: as it is)
        const char* code;  // its answer
    } rows[] = {
        {"a tmpfs", "16m", VolumeOf::Tmpfs, true, "fill", false, 0, "infra:io"},
        {"ext4 made with bigalloc", "16m", VolumeOf::Ext4Bigalloc, true, "fill", false, 0, "infra:io"},
        {"ext4 with another user's reserve, a daemon without CAP_SYS_RESOURCE", "16m", VolumeOf::Ext4OthersReserve,
         false, "fill", false, 0, "infra:io"},
        {"bigalloc, the real converter's write of a photograph larger than the room left", "16m",
         VolumeOf::Ext4Bigalloc, true, "ok", true, kLeft, "infra:io"},
        {"bigalloc, a PDF that lost a photograph while the volume was short between two looks", "16m",
         VolumeOf::Ext4Bigalloc, true, "lose", true, kLeft, "infra:io"},
        {"bigalloc, a PDF damaged with room to spare", "16m", VolumeOf::Ext4Bigalloc, true, "hole", false, 0,
         "auth:convert_error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string refused;
        auto convert = [&] {
            qvtest::TempDir bin("fake-convert-bin");
            fs::create_symlink(qvtest::fakes_dir() / "xdvipdfmx-damaging", bin.path() / "xdvipdfmx");
            const fs::path mode = bin.path() / "mode";
            qvtest::write_file(mode, "ok\n");
            const char* path = std::getenv("PATH");
            VolumeProject p;
            refused = p.set_up(
                "full-disk-convert", row.size,
                {{"PATH", bin.path().string() + ":" + (path ? path : "")}, {"VORN_FAKE_CONVERT", "@" + mode.string()}},
                false, row.kind);
            if (!refused.empty()) return;
            auto document_of = [&](const std::string& words) {
                return row.with_photo ? photographed(words) : document(words);
            };
            ASSERT_EQ(p->open().value("ok", false), true);
            json files = json::array({{{"path", "main.tex"}, {"text", document_of("The good one.")}}});
            if (row.with_photo) files.push_back({{"path", "photo.png"}, {"base64", photo}});
            ASSERT_EQ(p->op({{"op", "stage"}, {"files", files}}, 120s).value("ok", false), true);
            json auth = p->compile("auth");
            ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
            const fs::path pdf = auth.value("pdf_path", "");
            const std::string good = qvtest::read_file(pdf);
            ASSERT_FALSE(good.empty());

            qvtest::write_file(mode, std::string(row.mode) + " " + bin.path().string() + "\n");
            ASSERT_EQ(p->stage({{"main.tex", document_of("The cut one.")}}).value("ok", false), true);
            if (row.left != 0) {
                ASSERT_NO_FATAL_FAILURE(p.fill_but(row.left));
            }
            auth = p->compile("auth");
            if (std::string(row.code) == "infra:io") {
                ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(auth));
            } else {
                EXPECT_EQ(code_of(auth), row.code) << auth.dump();
            }
            EXPECT_TRUE(qvtest::read_file(pdf) == good) << "the last good PDF changed";
        };
        if (const auto why = qvtest::with_sys_resource(row.as_is, convert); !why.empty())
            QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

// The real tools as tests/fakes/short-of-room runs them, first on PATH under their names
// (xelatex too, which frees what a tool left full before its pass starts), as its mode
// file says.
class ShortOfRoomTools {
public:
    ShortOfRoomTools() {
        for (const char* name : {"biber", "bibtex", "makeindex", "xelatex"})
            fs::create_symlink(qvtest::fakes_dir() / "short-of-room", bin_ / name);
        set("ok");
    }
    // The daemon's settings that put them in place.
    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", bin_.path().string() + ":" + (path ? path : "")}, {"VORN_FAKE_ROOM", "@" + mode().string()}};
    }
    // The mode of the runs from now on, with the filler's path.
    void set(const std::string& mode, const fs::path& filler = {}) {
        qvtest::write_file(this->mode(), mode + " " + filler.string() + "\n");
    }

private:
    fs::path mode() const { return bin_ / "mode"; }
    qvtest::TempDir bin_{"vorn-short-of-room-bin"};
};

// An authoritative compile that answers ok (its done in `auth`), once its auxiliary files
// are published.
void compile_published(Project& p, json& auth) {
    auth = p.compile("auth");
    ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
    const std::string auth_id = auth.value("auth_id", "");
    ASSERT_TRUE(p.until(
        [&](const json& e) { return e.value("ev", "") == "baseline_refreshed" && e.value("auth_id", "") == auth_id; },
        60s))
        << "the good job's files were not published";
}

// A bibliography or index tool that runs short of room: whatever it exits with, every job
// it does so in answers infra:io, keeps the last good PDF and publishes nothing, and the
// same document compiles clean once the room is back. biber that cuts its .bbl and exits 28
// with room to spare shows that its exit status counts. On a full volume biber exits 1 (or
// 0 with a cut .bbl when some room was left), and bibtex and makeindex exit 0 with an
// empty output, which the next pass would read as the document's; the job's look as they
// end sees the volume full, though it has room again when that pass starts.
TEST(FullDisk, AToolShortOfRoomAnswersInfraIoEachTimeAndTheDocumentIsCleanOnceTheRoomIsBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "biber", "bibtex", "makeindex", "pdftotext"})
        if (!qvtest::reference_available(tool)) return;
    // Edit k cites (or indexes) k + 1 entries, so the tool runs again for each.
    auto cites = [](int k) {
        std::string keys;
        for (int i = 0; i <= k; ++i) keys += (i ? ",e" : "e") + std::to_string(i);
        return keys;
    };
    auto biblatex = [&](int k) {
        return "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n\\addbibresource{refs.bib}\n"
               "\\begin{document}\nSee \\cite{" +
               cites(k) + "}.\n\\printbibliography\n\\end{document}\n";
    };
    auto bibtex = [&](int k) {
        return "\\documentclass{article}\n\\begin{document}\nSee \\cite{" + cites(k) +
               "}.\n\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
    };
    auto index = [](int k) {
        std::string words;
        for (int i = 0; i <= k; ++i)
            words += "Word" + std::to_string(i) + "\\index{Headword" + std::to_string(i) + "} ";
        return "\\documentclass{article}\n\\usepackage{makeidx}\n\\makeindex\n\\begin{document}\n" + words +
               "\n\\printindex\n\\end{document}\n";
    };
    std::string refs;
    for (int i = 0; i < 8; ++i)
        refs += "@book{e" + std::to_string(i) + ", author = {Author " + std::to_string(i) + "}, title = {Entitled" +
                std::to_string(i) + "}, publisher = {P}, year = {2001}}\n";
    struct Row {
        const char* name;
        const char* mode;
        int times;
        std::function<std::string(int)> document;
        const char* published;  // the auxiliary file the tool writes, as the daemon publishes it
        const char* word;       // each entry's word in the PDF, followed by its number
    } rows[] = {
        {"biber that cuts its .bbl and exits 28", "cut", 1, biblatex, "main.bbl", "Entitled"},
        {"biber on a full volume", "fill", 3, biblatex, "main.bbl", "Entitled"},
        {"bibtex on a full volume", "fill", 1, bibtex, "main.bbl", "Entitled"},
        {"makeindex on a full volume", "fill", 1, index, "main.ind", "Headword"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShortOfRoomTools tools;
        VolumeProject p;
        if (auto refused = p.set_up("full-disk-tool-" + std::to_string(&row - rows), "16m", tools.env());
            !refused.empty())
            QVTEST_SKIP_NO_VOLUME(refused);
        const fs::path filler = p->state_dir() / "filler";
        const fs::path published = p->state_dir() / "e2e" / "mirror" / ".vornd" / "build" / row.published;
        ASSERT_EQ(p->open().value("ok", false), true);
        ASSERT_EQ(p->stage({{"main.tex", row.document(0)}, {"refs.bib", refs}}).value("ok", false), true);
        json auth;
        ASSERT_NO_FATAL_FAILURE(compile_published(*p, auth));
        const fs::path pdf = auth.value("pdf_path", "");
        const std::string good_pdf = qvtest::read_file(pdf);
        const std::string good_file = qvtest::read_file(published);
        ASSERT_FALSE(good_pdf.empty());
        ASSERT_FALSE(good_file.empty());

        for (int k = 1; k <= row.times; ++k) {
            SCOPED_TRACE("short of room, time " + std::to_string(k));
            tools.set(row.mode, filler);
            ASSERT_EQ(p->stage({{"main.tex", row.document(k)}}).value("ok", false), true);
            ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(p->compile("auth")));
            EXPECT_TRUE(qvtest::read_file(pdf) == good_pdf) << "the last good PDF changed";
            EXPECT_TRUE(qvtest::read_file(published) == good_file)
                << "the failed job's " << row.published << " was published";
            // What a tool left full stays so until a pass starts: this job had none.
            fs::remove(filler);
        }

        tools.set("ok");
        auth = p->compile("auth");
        ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
        EXPECT_FALSE(auth.value("best_effort", false)) << auth.dump();
        EXPECT_EQ(auth.value("errors", json::array()).size(), 0u) << auth.dump();
        const auto text = qvtest::run({"pdftotext", auth.value("pdf_path", ""), "-"});
        ASSERT_TRUE(text.ok()) << text.err;
        for (int i = 0; i <= row.times; ++i)
            EXPECT_NE(text.out.find(row.word + std::to_string(i)), std::string::npos)
                << row.word << i << " is not in the PDF:\n"
                << text.out;
    }
}

// Who decides that a pass ran out of room: a document with room to spare that puts the
// words of a full disk on the engine's standard error answers with its own errors (best
// effort off, so the failed pass ends the job), or ok when it has none, while a pass that
// really ran out of room answers infra:io, also when the room comes back before the job
// could ask. xelatex prints a refused \openout name raw on its own standard error, each ^^J
// a line break, so those words come from the engine's own process as whole lines; the
// restricted \write18 runs kpsewhich, whose complaint about an option does the same from
// a child.
TEST(FullDisk, OnlyARunOutOfRoomAnswersInfraIo) {
    if (!qvtest::reference_available("xelatex")) return;
    const std::string big_pages =
        "\\count255=0 \\loop\\special{ps: \\romannumeral 50000000 }x\\newpage"
        "\\advance\\count255 1 \\ifnum\\count255<40 \\repeat";
    enum class Disk { Roomy, Full, FullTillTheEngineEnds };
    struct Row {
        const char* name;
        std::string words;
        Disk disk;
        std::vector<std::string> errors;     // found in the answer's errors ({} for infra:io)
        std::vector<std::string> on_stderr;  // whole lines the engine's standard error got
        bool clean = false;                  // the document has no error: the answer is ok
    } rows[] = {
        {"a refused name carrying the report of a full disk",
         "\\undefinedcommand \\immediate\\openout3=\"../a^^Jfwrite: No space left on device^^J\"",
         Disk::Roomy,
         {"Undefined control sequence", "I can't write on file", "Emergency stop"},
         {"\nfwrite: No space left on device\n"}},
        {"a refused name carrying the report of a full quota",
         "\\undefinedcommand \\immediate\\openout3=\"../a^^Jxelatex: fclose: Disk quota exceeded^^J\"",
         Disk::Roomy,
         {"Undefined control sequence", "I can't write on file", "Emergency stop"},
         {"\nxelatex: fclose: Disk quota exceeded\n"}},
        {"the words wherever a document prints them",
         "\\message{^^Jfclose: No space left on device^^J}"
         "\\immediate\\write-1{fclose: No space left on device}"
         "\\typeout{fclose: No space left on device}"
         "\\immediate\\write18{kpsewhich \"--x^^Jfclose: No space left on device^^J\"}"
         "\\immediate\\write18{kpsewhich \"--x^^Jxelatex: fwrite: No space left on device^^J\"}"
         "\\undefinedcommand",
         Disk::Roomy,
         {"Undefined control sequence"},
         {"\nfclose: No space left on device\n", "\nxelatex: fwrite: No space left on device\n"}},
        // A pass that exits 0 counts its own report too: the words still do not count.
        {"the same words in a document without errors",
         "\\message{^^Jfclose: No space left on device^^J}"
         "\\immediate\\write-1{fclose: No space left on device}"
         "\\typeout{fclose: No space left on device}"
         "\\immediate\\write18{kpsewhich \"--x^^Jfclose: No space left on device^^J\"}",
         Disk::Roomy,
         {},
         {"\nfclose: No space left on device\n"},
         true},
        {"an output document larger than the room left", big_pages, Disk::Full, {}, {}},
        // The volume's filler is held open, removed, by the engine's own process alone, so
        // its room comes back the moment the engine ends, before the job can look.
        {"the same, the room back when the engine ends", big_pages, Disk::FullTillTheEngineEnds, {}, {}},
    };
    qvtest::TempDir bin("vorn-full-disk-bin");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "full-disk-verdict-" + std::to_string(&row - rows);
        std::map<std::string, std::string> env{{"VORND_BEST_EFFORT", "0"}};
        VolumeProject roomless;
        std::optional<Project> roomy;
        Project* p = nullptr;
        if (row.disk == Disk::Roomy) {
            env["VORND_DISABLE_FAST"] = "1";
            p = &roomy.emplace(name, env);
        } else {
            const fs::path wrapper = bin / (name + "-xelatex");
            if (row.disk == Disk::FullTillTheEngineEnds) env["VORN_AUTH_XELATEX"] = wrapper.string();
            if (auto refused = roomless.set_up(name, "16m", env); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
            p = &*roomless;
            if (row.disk == Disk::FullTillTheEngineEnds) {
                // Before the project opens, which resolves the engine. The test's own folder
                // names need no quoting beyond this.
                const std::string filler = "'" + (p->state_dir() / "filler").string() + "'";
                qvtest::write_file(wrapper,
                                   "#!/bin/sh\n"
                                   "if [ -e " +
                                       filler +
                                       " ]; then\n"
                                       "  exec 8<" +
                                       filler + " 9<" + filler +
                                       "-tail\n"
                                       "  rm -f " +
                                       filler + " " + filler +
                                       "-tail\n"
                                       "fi\n"
                                       "exec xelatex \"$@\"\n");
                ::chmod(wrapper.c_str(), 0755);
            }
        }
        ASSERT_EQ(p->open().value("ok", false), true);
        ASSERT_EQ(p->stage({{"main.tex", document(row.words)}}).value("ok", false), true);
        if (row.disk != Disk::Roomy) {
            // The least room a run needs (256 KiB), and the block the job's note of what
            // its build folder holds takes as it begins: the engine finds that room.
            ASSERT_NO_FATAL_FAILURE(roomless.fill_but((256 + 16) << 10));
        }
        const json auth = p->compile("auth");
        if (row.clean) {
            EXPECT_EQ(auth.value("ok", false), true) << auth.dump();
        } else if (row.errors.empty()) {
            ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(auth));
            if (row.disk == Disk::FullTillTheEngineEnds) {
                // The filler went with the engine: the room was back before the job looked.
                EXPECT_FALSE(fs::exists(p->state_dir() / "filler"));
                EXPECT_NO_THROW(qvtest::write_file(p->state_dir() / "room-after", std::string(1 << 20, 'r')));
            }
            continue;
        } else {
            EXPECT_EQ(auth.value("error", json::object()).value("code", ""), "auth:latex_error") << auth.dump();
            ASSERT_TRUE(auth.contains("errors") && auth["errors"].is_array()) << auth.dump();
            for (const std::string& want : row.errors) {
                bool found = false;
                for (const json& e : auth["errors"])
                    found = found || e.value("message", "").find(want) != std::string::npos;
                EXPECT_TRUE(found) << want << " is not among " << auth["errors"].dump();
            }
        }
        const std::string tool_log = qvtest::read_file(p->state_dir() / "e2e" / "mirror" / ".vornd" / "build.tmp.own" /
                                                       "vornd-xelatex-1.tool.txt");
        for (const std::string& line : row.on_stderr) EXPECT_NE(tool_log.find(line), std::string::npos) << tool_log;
        if (roomy) {
            EXPECT_EQ(roomy->close(), 0);
        }
    }
}

// A document whose ordinary build needs a little more room than the volume has left: a
// photograph of some 24 MB, which each build's converter embeds whole in a new PDF beside
// the last good one. Once the document has built, a volume that others have filled but for
// 22 MB, or for 15 MB, is answered infra:io every time the edited document is built there,
// however much of the new PDF the converter wrote before the room ran out; the last good
// PDF stays, and the edit builds once the room is back. The photograph is random noise,
// which the PNG's compression and the converter's leave at its size.
TEST(FullDisk, ADocumentThatNeedsMoreRoomThanIsLeftAnswersInfraIoEachTimeAndBuildsOnceTheRoomIsBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "base64", "pdftotext"})
        if (!qvtest::reference_available(tool)) return;
    VolumeProject p;
    if (auto refused = p.set_up("full-disk-photo", "300m"); !refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    const std::string encoded = noise_png(2840, 17);
    ASSERT_GT(encoded.size() / 4 * 3, 24u * 1000 * 1000);
    ASSERT_EQ(p->open().value("ok", false), true);
    const json staged = stage_photographed(*p, encoded, "Taken on the first day.");
    ASSERT_EQ(staged.value("ok", false), true) << staged.dump();
    json auth = p->compile("auth");
    ASSERT_EQ(auth.value("ok", false), true) << auth.dump() << p->host().stderr_text();
    const fs::path pdf = auth.value("pdf_path", "");
    std::string good = qvtest::read_file(pdf);
    ASSERT_GT(good.size(), 24u * 1000 * 1000) << "the photograph is not in the PDF whole";

    constexpr std::uint64_t kMB = 1000 * 1000;
    int edit = 0;
    for (const std::uint64_t left : {22 * kMB, 15 * kMB}) {
        SCOPED_TRACE(std::to_string(left / kMB) + " MB left");
        ASSERT_NO_FATAL_FAILURE(p.fill_but(left));
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE("time " + std::to_string(k));
            const std::string words = "Taken on day " + std::to_string(++edit) + ".";
            ASSERT_EQ(p->stage({{"main.tex", photographed(words)}}).value("ok", false), true);
            ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(p->compile("auth")));
            EXPECT_TRUE(qvtest::read_file(pdf) == good) << "the last good PDF changed";
        }
        for (const char* filler : {"filler", "filler-tail"}) fs::remove(p->state_dir() / filler);
        auth = p->compile("auth");
        ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
        const auto text = qvtest::run({"pdftotext", auth.value("pdf_path", ""), "-"});
        ASSERT_TRUE(text.ok()) << text.err;
        EXPECT_NE(text.out.find("Taken on day " + std::to_string(edit) + "."), std::string::npos) << text.out;
        good = qvtest::read_file(pdf);
    }
    // The next session's first jobs have no ok job of their own to go by: what the last
    // session's build left in the build folder tells them what the document needs. The
    // edit is answered infra:io as before, and a document that writes without end, given
    // the volume's room back, still limit:file_size.
    ASSERT_EQ(p->close(), 0);
    p->restart();
    ASSERT_EQ(p->open().value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(p.fill_but(22 * kMB));
    ASSERT_EQ(p->stage({{"main.tex", photographed("Taken again.")}}).value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(p->compile("auth")));
    EXPECT_TRUE(qvtest::read_file(pdf) == good) << "the last good PDF changed";
    for (const char* filler : {"filler", "filler-tail"}) fs::remove(p->state_dir() / filler);
    ASSERT_EQ(p->stage({{"main.tex", endless_writers()[0].document}}).value("ok", false), true);
    auth = p->compile("auth");
    EXPECT_EQ(code_of(auth), "limit:file_size") << auth.dump();
    EXPECT_TRUE(qvtest::read_file(pdf) == good) << "the last good PDF changed";
}

// A volume that others filled but for 2 MB while the last good PDF holds a photograph of
// some 5 MB: each edit, whose pass writes more log than the room left, is answered infra:io,
// and the PDF at pdf_path keeps its bytes after every one, and once the filler is gone,
// whole for qpdf. The job could not copy the PDF aside there, and set the file itself aside: a copy
// cut short by the volume's end, which the library's copy took for whole on ext4, was once
// put back over it. On ext4, on ext4 whose reserve is another user's with a daemon without
// CAP_SYS_RESOURCE, and on an overlayfs over ext4; the edit builds once the room is back.
TEST(FullDisk, TheLastGoodPdfKeepsItsBytesThroughEditsThatFindNoRoomForACopyOfIt) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "base64", "qpdf"})
        if (!qvtest::reference_available(tool)) return;
    const struct Row {
        const char* name;
        VolumeOf kind;
        bool as_is;  // false: the daemon runs without CAP_SYS_RESOURCE
    } rows[] = {
        {"ext4", VolumeOf::Ext4, true},
        {"ext4 with another user's reserve, a daemon without CAP_SYS_RESOURCE", VolumeOf::Ext4OthersReserve, false},
        {"an overlayfs over ext4", VolumeOf::OverlayOverExt4, true},
    };
    const std::string encoded = noise_png(1300, 23);
    ASSERT_GT(encoded.size() / 4 * 3, 5u * 1000 * 1000);
    // Some 4 MB of log, well past the room left: the engine's pass runs out of room and
    // says so.
    const std::string chatty =
        "\\count255=0 \\loop\\typeout{A line of the log that takes its room, a line of the log.}"
        "\\advance\\count255 1 \\ifnum\\count255<60000 \\repeat";
    auto qpdf_check = [](const fs::path& pdf) {
        const auto checked = qvtest::run({"qpdf", "--check", pdf.string()});
        return checked.ok() ? std::string() : checked.out + checked.err;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string refused;
        auto edits = [&] {
            VolumeProject p;
            if (!(refused = p.set_up("full-disk-kept", "64m", {}, false, row.kind)).empty()) return;
            ASSERT_EQ(p->open().value("ok", false), true);
            const json staged = stage_photographed(*p, encoded, "The good one.");
            ASSERT_EQ(staged.value("ok", false), true) << staged.dump();
            const json good_done = p->compile("auth");
            ASSERT_EQ(good_done.value("ok", false), true) << good_done.dump() << p->host().stderr_text();
            const fs::path pdf = good_done.value("pdf_path", "");
            const std::string good = qvtest::read_file(pdf);
            ASSERT_GT(good.size(), 5u * 1000 * 1000) << "the photograph is not in the PDF whole";
            ASSERT_EQ(qpdf_check(pdf), "");

            ASSERT_NO_FATAL_FAILURE(p.fill_but(2 * 1000 * 1000));
            for (int k = 1; k <= 3; ++k) {
                SCOPED_TRACE("edit " + std::to_string(k));
                ASSERT_EQ(p->stage({{"main.tex", photographed("Edit " + std::to_string(k) + "." + chatty)}})
                              .value("ok", false),
                          true);
                ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(p->compile("auth")));
                const auto now = qvtest::read_file_if_any(pdf);
                ASSERT_TRUE(now) << "no PDF at pdf_path";
                EXPECT_EQ(now->size(), good.size());
                EXPECT_TRUE(*now == good) << "the last good PDF changed";
                EXPECT_EQ(qpdf_check(pdf), "");
            }
            for (const char* filler : {"filler", "filler-tail"}) fs::remove(p->state_dir() / filler);
            EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "the last good PDF changed once the room was back";
            EXPECT_EQ(qpdf_check(pdf), "");
            const json built = p->compile("auth");
            EXPECT_EQ(built.value("ok", false), true) << built.dump();
            EXPECT_EQ(qpdf_check(pdf), "");
        };
        if (const auto why = qvtest::with_sys_resource(row.as_is, edits); !why.empty())
            QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

// A job that begins with less room left than its note of what the build folder held
// takes, and than a copy of the last good PDF: the note is not written, and the PDF itself
// is set aside by a rename (the only copy), while the job's engine runs on in the room
// left. The daemon is killed there. The next open, which finds no note, puts the PDF back
// at pdf_path, and the fixed document builds. The note is long for a project of many
// files (sixteen thousand, empty: each takes its entry in the note and no room), the PDF
// for a photograph of noise; the room left is above what the job's looks take for a full
// volume, so that the engine runs on until the daemon is killed.
TEST(FullDisk, TheLastGoodPdfAJobSetAsideWithNoRoomForItsNoteIsBackAtTheNextOpen) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "base64"})
        if (!qvtest::reference_available(tool)) return;
    VolumeProject p;
    if (auto refused = p.set_up("full-disk-no-note", "64m", {{"VORN_PASS_TIMEOUT_SECS", "120"}}); !refused.empty())
        QVTEST_SKIP_NO_VOLUME(refused);
    const std::string encoded = noise_png(512, 5);
    ASSERT_FALSE(encoded.empty());
    auto open = [&] {
        return p->op({{"op", "open"}, {"project_id", "e2e"}, {"root", "main.tex"}, {"engine", "xelatex"}}, 60s);
    };
    ASSERT_EQ(open().value("ok", false), true);
    json files = json::array({{{"path", "noise.png"}, {"base64", encoded}},
                              {{"path", "main.tex"},
                               {"text",
                                "\\documentclass{article}\n\\usepackage{graphicx}\n\\begin{document}\n"
                                "\\includegraphics{noise.png}\n\\end{document}\n"}}});
    for (int i = 0; i < 16000; ++i) files.push_back({{"path", "many/" + std::to_string(i) + ".tex"}, {"text", ""}});
    ASSERT_EQ(p->op({{"op", "stage"}, {"files", files}}, 120s).value("ok", false), true);
    const json good_done = p->compile("auth");
    ASSERT_EQ(good_done.value("ok", false), true) << good_done.dump();
    const fs::path pdf = good_done.value("pdf_path", "");
    const std::string good = qvtest::read_file(pdf);
    constexpr std::size_t kLeft = 384 << 10;
    ASSERT_GT(good.size(), kLeft) << "the PDF is small enough to copy aside";

    ASSERT_EQ(p->stage({{"main.tex", document("\\loop\\iftrue\\repeat")}}).value("ok", false), true);
    ASSERT_NO_FATAL_FAILURE(p.fill_but(kLeft));
    p->host().send({{"op", "compile"}, {"op_id", "c-turning"}, {"edit_id", "e-turning"}, {"wait", "auth"}});
    const fs::path vornd = p->state_dir() / "e2e" / "mirror" / ".vornd";
    auto running = [&] {
        std::error_code ec;
        return fs::exists(vornd / "build.tmp.kept.pdf", ec) && runs_under(p->dir(), "xelatex");
    };
    for (int i = 0; i < 12000 && !running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(running()) << "the job's engine did not run with the PDF set aside" << p->host().stderr_text();
    EXPECT_FALSE(fs::exists(vornd / "build.tmp.held")) << "the job had room for its note";
    EXPECT_FALSE(fs::exists(pdf)) << "the job had room for a copy";
    EXPECT_EQ(p->host().end_and_wait(SIGKILL, 30s), -1);
    ASSERT_TRUE(killed_daemons_programs_ended(p->dir())) << "the killed daemon's programs outlived it by a minute";

    for (const char* filler : {"filler", "filler-tail"}) fs::remove(p->state_dir() / filler);
    p->restart();
    ASSERT_EQ(open().value("ok", false), true);
    EXPECT_TRUE(qvtest::read_file_if_any(pdf) == good) << "the next session opened without the last good PDF";
    EXPECT_FALSE(fs::exists(vornd / "build.tmp.kept.pdf"));
    ASSERT_EQ(p->stage({{"main.tex", document("Fixed.")}}).value("ok", false), true);
    EXPECT_EQ(p->compile("auth").value("ok", false), true);
}

// A long document with hyperref whose edits each need more room than the volume has left:
// each edit's pass runs out of room while it writes the .aux and the .out (and has emptied
// the .toc), and is answered infra:io. After every one the build folder holds the
// auxiliary files the last good job left, as the session published them, byte for byte,
// not the cut ones, so that the job once the room is back reads whole files in its first
// pass, which reports no error. On ext4 as the daemon's root may write all of it, and on
// ext4 whose reserve is another user's with a daemon without CAP_SYS_RESOURCE.
TEST(FullDisk, JobsOutOfRoomAsTheirPassesWriteTheAuxLeaveTheLastGoodAuxiliaryFiles) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    auto thesis = [](int sections) {
        std::string body = "\\tableofcontents\n";
        for (int i = 1; i <= sections; ++i) {
            const std::string next = std::to_string(i % sections + 1);
            body += "\\section{Part " + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}See \\ref{s" + next +
                    "} on page \\pageref{s" + next + "}. Words of the part, a sentence that fills its line.\n\n";
        }
        return "\\documentclass{article}\n\\usepackage{hyperref}\n\\begin{document}\n" + body + "\\end{document}\n";
    };
    const struct Row {
        const char* name;
        VolumeOf kind;
        bool as_is;  // false: the daemon runs without CAP_SYS_RESOURCE
    } rows[] = {
        {"ext4", VolumeOf::Ext4, true},
        {"ext4 with another user's reserve, a daemon without CAP_SYS_RESOURCE", VolumeOf::Ext4OthersReserve, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string refused;
        auto edits = [&] {
            VolumeProject p;
            if (!(refused = p.set_up("full-disk-aux", "64m", {}, false, row.kind)).empty()) return;
            const fs::path vornd = p->state_dir() / "e2e" / "mirror" / ".vornd";
            auto unlike_the_published = [&] {
                std::string names;
                for (const char* name : {"main.aux", "main.out", "main.toc"})
                    if (qvtest::read_file_if_any(vornd / "build.tmp" / name) !=
                        qvtest::read_file_if_any(vornd / "build" / name))
                        names += std::string(names.empty() ? "" : ", ") + name;
                return names;
            };
            ASSERT_EQ(p->open().value("ok", false), true);
            ASSERT_EQ(p->stage({{"main.tex", thesis(600)}}).value("ok", false), true);
            json auth;
            ASSERT_NO_FATAL_FAILURE(compile_published(*p, auth));
            ASSERT_EQ(unlike_the_published(), "");
            const fs::path pdf = auth.value("pdf_path", "");
            const std::string good = qvtest::read_file(pdf);
            for (int k = 1; k <= 3; ++k) {
                SCOPED_TRACE("edit " + std::to_string(k));
                for (const char* filler : {"filler", "filler-tail"}) fs::remove(p->state_dir() / filler);
                ASSERT_EQ(p->stage({{"main.tex", thesis(600 + 100 * k)}}).value("ok", false), true);
                ASSERT_NO_FATAL_FAILURE(p.fill_but(0));
                // Short of room in its pass, or with no room left for the pass's temporary folder.
                const json short_of_room = p->compile("auth");
                EXPECT_EQ(code_of(short_of_room), "infra:io") << short_of_room.dump();
                EXPECT_TRUE(qvtest::read_file(pdf) == good) << "the last good PDF changed";
                EXPECT_EQ(unlike_the_published(), "") << "the job left its own auxiliary files";
            }
            for (const char* filler : {"filler", "filler-tail"}) fs::remove(p->state_dir() / filler);
            const std::size_t logged = p->host().stderr_text().size();
            auth = p->compile("auth");
            EXPECT_EQ(auth.value("ok", false), true) << auth.dump();
            const std::string log = p->host().stderr_text().substr(logged);
            for (const char* errored : {"xelatex pass 1 reported LaTeX errors", "pass 1 failed"})
                EXPECT_EQ(log.find(errored), std::string::npos) << "the next job's first pass reported errors";
        };
        if (const auto why = qvtest::with_sys_resource(row.as_is, edits); !why.empty())
            QVTEST_SKIP_NEEDS_ROOT("dropping CAP_SYS_RESOURCE (" << why << ")");
        if (!refused.empty()) QVTEST_SKIP_NO_VOLUME(refused);
    }
}

// A job keeps a copy of the output of its latest pass that had errors and wrote its output,
// beside the build folder, to publish best-effort should a later pass give none. A job
// that publishes nothing gives that room back by its answer: here a document with an
// error whose first pass writes twenty pages and asks for a second, which turns without
// end; others fill the volume meanwhile, the second pass is stopped short of room, and
// the job answers infra:io with the copy gone.
TEST(FullDisk, AJobThatPublishesNothingGivesBackItsCopyOfAnErroredPassByItsAnswer) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    VolumeProject p;
    if (auto refused = p.set_up("full-disk-errored", "64m", {{"VORN_PASS_TIMEOUT_SECS", "120"}}); !refused.empty())
        QVTEST_SKIP_NO_VOLUME(refused);
    ASSERT_EQ(p->open().value("ok", false), true);
    ASSERT_EQ(p->stage({{"main.tex", document("Plenty of room here.")}}).value("ok", false), true);
    ASSERT_EQ(p->compile("auth").value("ok", false), true);
    std::string pages;
    for (int i = 0; i < 20; ++i) pages += "\\newpage Page " + std::to_string(i) + ", with words.\n";
    ASSERT_EQ(p->stage({{"main.tex", document("\\makeatletter\\ifdefined\\secondpass\\loop\\iftrue\\repeat\\fi\n"
                                              "\\immediate\\write\\@auxout{\\gdef\\string\\secondpass{}}\n"
                                              "\\undefinedcommand " +
                                              pages)}})
                  .value("ok", false),
              true);
    p->host().send({{"op", "compile"}, {"op_id", "c-errored"}, {"edit_id", "e-errored"}, {"wait", "auth"}});
    const fs::path copy = p->state_dir() / "e2e" / "mirror" / ".vornd" / ".build.tmp.best-effort";
    // The copy is made once the first pass ended; an engine running then is the second's.
    auto second_pass = [&] {
        std::error_code ec;
        return fs::exists(copy, ec) && runs_under(p->dir(), "xelatex");
    };
    for (int i = 0; i < 12000 && !second_pass(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(second_pass()) << "no second pass with a copy of the first" << p->host().stderr_text();
    std::uintmax_t copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(copy))
        if (e.is_regular_file()) copied += e.file_size();
    ASSERT_NO_FATAL_FAILURE(p.fill_but(0));
    const auto done = p->until(
        [](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == "c-errored"; }, 100s);
    ASSERT_TRUE(done) << "no answer before the per-pass timeout";
    ASSERT_NO_FATAL_FAILURE(expect_no_room_answer(*done));
    std::printf("[ note     ] the copy held %ju bytes; %ju bytes free at the answer\n", copied,
                static_cast<std::uintmax_t>(free_bytes(p->state_dir())));
    EXPECT_FALSE(fs::exists(copy)) << "the copy of the errored pass stays after the answer";
}

}  // namespace
