// Project files at the names of the daemon's own files, with the real daemon and TeX
// Live: the streamed prefix and its PDF, the converters' standard error and PDF, the
// tool logs, the ship log, the project-root image's manifest and temporaries, and the
// names beside the build folder. A project may hold a file of any of those names, and
// its document may include or input it. Whatever the daemon and the programs it runs
// write for their own use never reaches such a file: through three jobs that stream
// their pages, every answer is ok, the mirror keeps the bytes the host staged, and the
// authoritative PDF (and the preview's pages) show the staged content, as xelatex run
// in the project's folder shows it.
//
// Every job after the first holds its engine until the test has seen a streamed page,
// so each one streams however loaded the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_project.h"

namespace {

using namespace e2e;

// One project file at a name of the daemon's own: a PDF figure the document includes, or
// a text it inputs. `marker` is the word that shows it in a PDF.
struct Row {
    std::string path;  // relative to the project
    bool figure = false;
    std::string marker;
};

// The word that shows a file: "Staged" and the letters of its name, which read back from
// a PDF in any font (no hyphen, no digit a font may lack).
std::string marker_of(const std::string& path) {
    std::string word = "Staged";
    for (char c : path)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) word += c;
    return word;
}

// A one-page PDF whose page says `word` in Helvetica, which pdftotext reads back from the
// PDF that includes it.
std::string figure_pdf(const std::string& word) {
    const std::string content = "BT /F1 10 Tf 4 8 Td (" + word + ") Tj ET";
    return qvtest::pdf_of_objects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 260 24] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 "
        "R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    });
}

std::string bytes_of(const Row& r) { return r.figure ? figure_pdf(r.marker) : r.marker + "\n"; }

// The rows of a session: the files named `names` in the root file's folder `dir` ("" or
// "paper/"), and, with a root in a subfolder, the project-root image's names at the top.
std::vector<Row> rows_for(const std::string& dir, const std::vector<std::pair<std::string, bool>>& names) {
    std::vector<Row> rows;
    for (const auto& [name, figure] : names) rows.push_back({dir + name, figure, marker_of(dir + name)});
    if (!dir.empty())
        for (const char* n : {".vornd-project-image", "notes.vornd-image-tmp"})
            rows.push_back({n, false, marker_of(n)});
    return rows;
}

// The document: each row's file shown on the first page (a text by its first line, read as
// it is, whatever it holds, and set in Computer Modern, whose words read back from the
// preview's pages too), then 37 parts of running text that
// `lead` paragraphs move on, a bibliography and an index (so that bibtex and makeindex run
// and write their logs). Its engine stops at part 30 (some 20 pages in, which the engine
// has written out by then) until `go` exists, for two minutes at most.
std::string document(const std::vector<Row>& rows, const std::string& dir, const fs::path& go, int lead) {
    std::string para;
    for (int i = 0; i < 40; ++i) para += "Words that fill the page with text of the tail, line after line. ";
    std::string moved;
    for (int i = 0; i < 12; ++i) moved += "A lead paragraph that moves every later line. ";
    // TeX cannot sleep: the wait looks for the file again and again.
    std::string tex =
        "\\documentclass{article}\n\\usepackage{graphicx}\n\\usepackage{makeidx}\n\\makeindex\n"
        "\\font\\cmten=cmr10\n\\newread\\gofile\n\\newread\\stagedin\n"
        "\\def\\firstline#1{\\openin\\stagedin=#1 \\ifeof\\stagedin (none)\\else"
        "\\readline\\stagedin to\\staged \\closein\\stagedin \\staged\\fi}\n"
        "\\ifdefined\\elapsedtime\\else\\let\\elapsedtime\\pdfelapsedtime\\fi\n"
        "\\def\\waitgo{\\openin\\gofile=" +
        go.string() +
        " \\ifeof\\gofile \\ifnum\\elapsedtime<7864320 \\expandafter\\expandafter\\expandafter"
        "\\waitgo\\fi \\else \\closein\\gofile \\fi}\n\\begin{document}\n";
    for (const Row& r : rows) {
        // A row's name as the document names it: from the root file's folder, or, for a
        // file of the project's top, as the project-root image names it.
        std::string name = r.path;
        if (!dir.empty() && name.starts_with(dir)) name.erase(0, dir.size());
        if (r.figure)
            tex += "\\noindent\\includegraphics{" + name + "}\\par\n";
        else
            tex += "\\noindent\\mbox{\\cmten\\firstline{" + name + "}}\\par\n";
    }
    tex += "See \\cite{knuth} on \\index{typesetting}typesetting.\n";
    for (int i = 0; i < lead; ++i) tex += moved + "\\par\n";
    for (int i = 1; i <= 37; ++i) {
        tex += "\\section{Part " + std::to_string(i) + "}\n" + para + "\\par\n";
        if (i == 30) tex += "\\waitgo\n";
    }
    return tex + "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\printindex\n\\end{document}\n";
}

const char* const kBib = "@book{knuth, author = {Donald Knuth}, title = {The {\\TeX}book}, year = 1984}\n";

// The text of a PDF, its ligatures spelled out (Computer Modern sets "ff", "fi" and "fl"
// as one glyph each).
std::string pdf_text(const fs::path& pdf) {
    std::string text = qvtest::run({"pdftotext", "-nopgbrk", pdf.string(), "-"}).out;
    for (const auto& [glyph, letters] : std::vector<std::pair<std::string, std::string>>{
             {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"}, {"\uFB04", "ffl"}})
        for (std::size_t at; (at = text.find(glyph)) != std::string::npos;) text.replace(at, glyph.size(), letters);
    return text;
}

// What the checks found wrong: each a line.
std::string wrong_of(Project& p, const std::vector<Row>& rows, const json& done, const std::string& step) {
    std::string wrong;
    const fs::path mirror = p.state_dir() / "e2e" / "mirror";
    for (const Row& r : rows)
        if (qvtest::read_file(mirror / r.path) != bytes_of(r))
            wrong += step + ": the mirror's " + r.path + " is not as staged\n";
    if (!done.value("ok", false)) return wrong + step + ": the job answered " + done.dump().substr(0, 600) + "\n";
    // The route keeps to itself: a DVI route's conversion that failed sends its job native.
    if (done.value("engine_mode", "") == "native") wrong += step + ": the job went to the native route\n";
    const std::string text = pdf_text(done.value("pdf_path", ""));
    for (const Row& r : rows)
        if (text.find(r.marker) == std::string::npos) wrong += step + ": the PDF does not show " + r.path + "\n";
    return wrong;
}

// A session of the table: its route, its root file, and the names staged.
struct Session {
    const char* name;
    const char* engine;
    std::string root;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, bool>> names;  // each with whether it is a figure
    bool preview = false;
};

// Runs three jobs of a session's project, each row staged, the last two streaming their
// pages, and tells what went wrong, a line each.
std::string three_jobs(Session session) {
    auto& env = session.env;
    env.emplace("VORND_STREAM_AUTH_GRACE_MS", "120000");
    // A run that writes on into a file its document reads back is stopped at a bound far
    // above what the document's build writes, so that such a failure ends soon.
    env.emplace("VORN_AUTH_WRITE_BOUND", std::to_string(std::uint64_t{64} << 20));
    if (!session.preview) env.emplace("VORND_DISABLE_FAST", "1");
    Project p(session.name, env);
    const std::string& root = session.root;
    const std::string dir = root.find('/') == std::string::npos ? "" : root.substr(0, root.rfind('/') + 1);
    const std::vector<Row> rows = rows_for(dir, session.names);
    const fs::path go = p.dir() / "go.tex";
    json open = {{"op", "open"}, {"project_id", "e2e"}, {"root", root}, {"engine", session.engine}};
    if (session.preview) open["options"] = {{"raster", {{"format", "pdf"}}}};
    json opened = p.op(open, 60s);
    if (!opened.value("ok", false)) return "open refused: " + opened.dump() + "\n";
    std::map<std::string, std::string> files{{dir + "refs.bib", kBib}, {"notes.tex", "notes\n"}};
    for (const Row& r : rows) files[r.path] = bytes_of(r);
    qvtest::write_file(go, "");
    files[root] = document(rows, dir, go, 0);
    if (!p.stage(files).value("ok", false)) return "stage refused\n";

    std::string wrong;
    json done = p.compile("auth", 240s);
    wrong += wrong_of(p, rows, done, "job 1");
    for (int lead = 1; lead <= 2; ++lead) {
        const std::string step = "job " + std::to_string(lead + 1);
        std::error_code ec;
        fs::remove(go, ec);
        if (!p.stage({{root, document(rows, dir, go, lead)}}).value("ok", false)) return wrong + step + ": stage\n";
        const std::string id = "c" + std::to_string(lead);
        p.host().send({{"op", "compile"}, {"op_id", id}, {"edit_id", "e-" + id}, {"wait", "auth"}});
        auto started = p.until([](const json& e) { return e.value("ev", "") == "auth_start"; }, 60s);
        const std::string job = started.value_or(json::object()).value("auth_id", "");
        auto answer = [&](const json& e) { return e.value("ev", "") == "done" && e.value("op_id", "") == id; };
        // A job that breaks answers without streaming: its answer says why.
        auto page = p.until(
            [&](const json& e) {
                return answer(e) || (e.value("ev", "") == "stream_page" && e.value("auth_id", "") == job);
            },
            240s);
        if (page && answer(*page)) {
            done = *page;
        } else {
            if (!page) wrong += step + ": no page streamed while the job was held\n";
            qvtest::write_file(go, "");
            done = p.until(answer, 240s).value_or(json::object());
        }
        wrong += wrong_of(p, rows, done, step);
    }

    if (session.preview) {
        // The preview's first page, as a one-page PDF whose Computer Modern words read back.
        json rendered = p.op({{"op", "render"}, {"op_id", "render"}, {"page", 0}}, 300s);
        std::string shown;
        for (const auto& e : p.host().events_of("render"))
            if (e.value("ev", "") == "page" && e.value("page", -1) == 0 && e.value("kind", "") == "pdf")
                shown = pdf_text(e.value("pdf_path", ""));
        if (shown.empty()) wrong += "the preview sent no first page as a PDF: " + rendered.dump() + "\n";
        for (const Row& r : rows)
            if (!r.figure && !shown.empty() && shown.find(r.marker) == std::string::npos)
                wrong += "the preview does not show " + r.path + "\n";
    }
    if (p.close() != 0) wrong += "the daemon did not end well\n";
    if (!wrong.empty()) wrong += p.host().stderr_text().substr(0, 4000);
    return wrong;
}

// The names of each route's own files, but the converter's new PDF: a figure of that name
// once took the conversion down in the first job, so that no job streamed and what the
// stream writes went unseen; it has a session of its own.
const std::vector<std::pair<std::string, bool>> kCommon = {
    {"main.stream.pdf", true},
    {"vornd-makeindex-1-main.tool.txt", false},
    {"vornd-bibtex.tool.txt", false},
    {"vornd-biber.tool.txt", false},
    {"vornd-kpsewhich-tree.tool.txt", false},
    {"vornd-shiplog-a2.txt", false},
    // The names beside the build folder, as project files of the root file's folder.
    {"build.tmp.held", false},
    {"build.tmp.own", false},
    {"build.tmp.kept.pdf", true},
    {".build.tmp.best-effort", false},
};

std::vector<std::pair<std::string, bool>> with_common(std::vector<std::pair<std::string, bool>> names) {
    names.insert(names.end(), kCommon.begin(), kCommon.end());
    return names;
}

// The XDV route with a root file in a subfolder (the project-root image), the preview on,
// and the tails' converter run warm too (the stand-in worker), so that its standard error
// is written.
TEST(OwnFiles, OnTheXdvRouteProjectFilesAtTheDaemonsNamesKeepTheirBytesAndReachTheDocument) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "bibtex", "makeindex", "pdftotext"}) QVTEST_REQUIRE_PROGRAM(tool);
    const std::string worker = (qvtest::fakes_dir() / "xdvipdfmx-vornworker").string();
    EXPECT_EQ(three_jobs({"own-files-xdv",
                          "xelatex",
                          "paper/main.tex",
                          {{"VORN_STREAM_WORKER", worker}},
                          with_common({{"main.stream.xdv", false},
                                       {"xdvipdfmx.stderr.txt", false},
                                       {"xdvipdfmx.worker.stderr.txt", false},
                                       {"vornd-xelatex-1.tool.txt", false},
                                       {"vornd-xelatex-2.tool.txt", false},
                                       {"vornd-xdvipdfmx.tool.txt", false}}),
                          true}),
              "");
}

TEST(OwnFiles, OnTheDviRouteProjectFilesAtTheDaemonsNamesKeepTheirBytesAndReachTheDocument) {
    for (const char* tool : {"pdflatex", "dvipdfmx", "extractbb", "bibtex", "makeindex", "pdftotext"})
        QVTEST_REQUIRE_PROGRAM(tool);
    EXPECT_EQ(three_jobs({"own-files-dvi",
                          "pdflatex",
                          "main.tex",
                          {{"VORND_PDFLATEX_DVI", "1"}},
                          with_common({{"main.stream.dvi", false},
                                       {"dvipdfmx.stream.stderr.txt", false},
                                       {"vornd-pdflatex-1.tool.txt", false},
                                       {"vornd-pdflatex-2.tool.txt", false},
                                       {"vornd-dvipdfmx.tool.txt", false}})}),
              "");
}

// A figure named as the converter's new PDF, on each route: the DVI route keeps to itself
// (a failed conversion there would send the job to the native route).
TEST(OwnFiles, AFigureNamedAsTheConvertersNewPdfIsTheFigure) {
    for (const char* tool :
         {"xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx", "extractbb", "bibtex", "makeindex", "pdftotext"})
        QVTEST_REQUIRE_PROGRAM(tool);
    EXPECT_EQ(three_jobs({"own-files-new-xdv", "xelatex", "main.tex", {}, {{"vornd-new.pdf", true}}}), "");
    EXPECT_EQ(
        three_jobs(
            {"own-files-new-dvi", "pdflatex", "main.tex", {{"VORND_PDFLATEX_DVI", "1"}}, {{"vornd-new.pdf", true}}}),
        "");
}

}  // namespace
