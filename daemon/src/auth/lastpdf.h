// The last good PDF of a project's build folder, kept whole through every job and every
// way a job, or the daemon itself, can end, whatever a document writes.
//
// The host shows <job>.pdf in the build folder: the path a job's done names (pdf_path).
// The names a job uses for it:
//   <build>/<job>.pdf              the last good PDF (none before a project's first one),
//                                  or a job's new one once the job has taken it;
//   <build>.own/job/vornd-new.pdf  a converter's PDF while it is written and checked;
//   <build>.kept.pdf               the last good PDF, set aside while the job runs;
//   <build>.keeping.pdf            the copy that becomes <build>.kept.pdf.
// The last three lie beside the build folder, not in it: the build folder is the engine's
// output folder, and a document's \openout writes any name there, <job>.pdf included,
// but no name outside it (TeX Live refuses ".." and absolute names under its default
// openout_any). So a job's end can always put back, byte for byte, the PDF a document
// overwrote. And the build folder links to the project's files: a converter that wrote
// its PDF there by name would write over a project's file of that name, a figure the
// document includes (owndir.h). A LuaTeX document's Lua (io, os) writes any file the
// daemon's user may, as it does under TeX Live: nothing in the build folder's parent is
// safe from it.
//
// What holds at every instant, so that the daemon killed anywhere (SIGKILL: an editor
// that crashed, the OOM killer) loses nothing:
//   1. <build>.kept.pdf, whenever it exists during a job, is the last good PDF, whole: it
//      only ever comes into being by a rename, of <job>.pdf or of a finished copy of it.
//   2. Without it, <job>.pdf is the last good PDF, whole, or there is none, until the
//      job's engine runs.
//   3. A new PDF reaches <job>.pdf only by a rename (never written in place), and only
//      once the job answers ok with it; <build>.kept.pdf goes after that rename.
//   4. A job's end that takes no new PDF renames <build>.kept.pdf over <job>.pdf, or
//      removes <job>.pdf when there was no last PDF.
//   5. Outside a job, <build>.kept.pdf is there only when a job that set the PDF aside did
//      not put it back: its daemon was killed during it (the job's note of what the build
//      folder held, HeldNote in writebound.h, is then left too, unless the job began on a
//      volume too full to write it, which had no room for a copy either), or the rename
//      back failed. Every start (a session's open, a job's start) puts it back at
//      <job>.pdf (take_back_last_pdf): it may be the only copy of the last good PDF, and
//      is never removed. So a job's end removes what else stands at its name (a
//      document's Lua can write there).
// A job killed between the rename of its new PDF and the removal of <build>.kept.pdf was
// answered to nobody: the next start puts the last PDF the host was told of back.
//
// How each route keeps it (LastPdf::Keep): the XDV route's engine never writes <job>.pdf
// itself, and a DVI pass writes it only when the document turns the engine to PDF output
// (the job then falls back to the native route): <job>.pdf stays there for the host,
// with a copy set aside against what a document writes. A native pass writes <job>.pdf
// itself: while one runs that file cannot be whole, and the last good PDF lives on set
// aside (renamed, which takes no room) until the job ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "sys.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// Where a converter writes the job's new PDF: in the daemon's own folder beside the build
// folder, so that <job>.pdf stays whole while it is written, and a project's file stays
// whole whatever its name.
fs::path new_pdf_path(const fs::path& build);

// Where the last good PDF may be: <job>.pdf, and <build>.kept.pdf (rules 1 and 2).
std::vector<fs::path> last_pdf_paths(const fs::path& build, const std::string& job);

// As a session opens and a job starts: puts the PDF a job set aside and did not put back
// (rule 5) at build/<job>.pdf, and removes the other files an unfinished job leaves (a
// converter's PDF, an unfinished copy) and whatever else stands at their names. Only a
// regular file counts as the PDF set aside: a link of that name is never taken for it.
void take_back_last_pdf(const fs::path& build, const std::string& job);

// What build/<job>.pdf is now (its own status, a link not followed); nothing when absent.
// A pass wrote it when this differs before and after the pass.
std::optional<sys::unix::FileStatus> pdf_status(const fs::path& build, const std::string& job);

// One job's hold on the last good PDF (the job's worker thread only). Made after the job
// put back what an earlier one set aside (take_back_last_pdf), and after its note; its
// end, unless the job accepted a new PDF, leaves <job>.pdf as the job found it, whatever
// was written there meanwhile: the last good PDF, or none.
class LastPdf {
public:
    enum class Keep {
        CopyAside,  // the job's engine does not write <job>.pdf: a copy is set aside, and it stays
        MoveAside,  // it does: <job>.pdf itself is set aside
    };
    LastPdf(const fs::path& build, const std::string& job, Keep keep);
    LastPdf(const LastPdf&) = delete;
    LastPdf& operator=(const LastPdf&) = delete;
    ~LastPdf();

    // Takes `made` (vornd-new.pdf, or <job>.pdf that the engine wrote) as the last good PDF:
    // renamed over <job>.pdf, then the set-aside copy removed. Call only once the job
    // answers ok with it. An error leaves the old PDF to be put back at the end.
    Status accept(const fs::path& made);

private:
    void give_back();

    fs::path pdf_, kept_, made_;
    bool had_ = false;   // <job>.pdf was there when the job began
    bool held_ = false;  // <build>.kept.pdf holds it
    bool accepted_ = false;
};

}  // namespace vornd::auth
