// The last good PDF of a project's build folder, kept whole through every job and every
// way a job, or the daemon itself, can end.
//
// The host shows <job>.pdf in the build folder: the path a job's done names (pdf_path).
// The names a job uses beside it, all in the build folder:
//   <job>.pdf          the last good PDF (none before a project's first one), or a job's
//                      new one once the job has taken it;
//   vornd-new.pdf      a converter's PDF while it is written and checked;
//   vornd-kept.pdf     the last good PDF, set aside while an engine may write <job>.pdf;
//   vornd-keeping.pdf  the copy that becomes vornd-kept.pdf.
//
// What holds at every instant, so that the daemon killed anywhere (SIGKILL: an editor
// that crashed, the OOM killer) loses nothing:
//   1. vornd-kept.pdf, whenever it exists, is the last good PDF, whole: it only ever comes
//      into being by a rename, of <job>.pdf or of a finished copy of it.
//   2. Without it, <job>.pdf is the last good PDF, whole, or there is none.
//   3. A new PDF reaches <job>.pdf only by a rename (never written in place), and only
//      once the job answers ok with it; vornd-kept.pdf goes after that rename.
//   4. Every job, and every session as it starts, first takes vornd-kept.pdf back to
//      <job>.pdf (take_back_last_pdf) and removes what an unfinished job left.
// A job killed between the rename of its new PDF and the removal of vornd-kept.pdf was
// answered to nobody: the next job puts the last PDF the host was told of back.
//
// How each route keeps it (LastPdf::Keep): the XDV route's engine never writes <job>.pdf,
// so it stays there, whole, through the whole job. A DVI pass writes it only when the
// document turns the engine to PDF output (the job then falls back to the native route),
// so it stays there too, with a copy set aside against that. A native pass writes
// <job>.pdf itself: while one runs that file cannot be whole, and the last good PDF lives
// on as vornd-kept.pdf (renamed aside, which takes no room) until the job ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "sys.h"

namespace vornd::auth {

namespace fs = std::filesystem;

// Where a converter writes the job's new PDF: in the build folder, under a name of the
// daemon's own, so that <job>.pdf stays whole while it is written.
fs::path new_pdf_path(const fs::path& build);

// Where the last good PDF may be: <job>.pdf, and vornd-kept.pdf (rules 1 and 2).
std::vector<fs::path> last_pdf_paths(const fs::path& build, const std::string& job);

// Puts a PDF an earlier job set aside back at build/<job>.pdf (rule 4), and removes the
// files an unfinished job leaves (a converter's PDF, an unfinished copy). Only regular
// files count: a link of the same name is never taken for the PDF.
void take_back_last_pdf(const fs::path& build, const std::string& job);

// What build/<job>.pdf is now (its own status, a link not followed); nothing when absent.
// A pass wrote it when this differs before and after the pass.
std::optional<sys::unix::FileStatus> pdf_status(const fs::path& build, const std::string& job);

// One job's hold on the last good PDF (the job's worker thread only). Made after the job
// took back what an earlier one set aside; its end, unless the job accepted a new PDF,
// leaves <job>.pdf as the job found it: the last good PDF, or none.
class LastPdf {
public:
    enum class Keep {
        InPlace,    // the job's engine never writes <job>.pdf
        CopyAside,  // it may: a copy is set aside, and <job>.pdf stays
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
    Keep keep_;
    bool had_ = false;   // <job>.pdf was there when the job began
    bool held_ = false;  // vornd-kept.pdf holds it
    bool accepted_ = false;
};

}  // namespace vornd::auth
