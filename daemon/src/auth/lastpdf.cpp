#include "lastpdf.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "config.h"
#include "owndir.h"
#include "pathx.h"
#include "text.h"

namespace vornd::auth {

namespace {

constexpr const char* kNew = "vornd-new.pdf";
constexpr const char* kKept = ".kept.pdf";
constexpr const char* kKeeping = ".keeping.pdf";

bool is_regular_entry(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

std::string shown(const fs::path& p) { return text::quoted(pathx::slash(p)); }

// Sets a copy of `pdf` aside as `kept`: made whole under `keeping` (a copy cut short by a
// full volume is an error, never renamed) and renamed, so `kept` is whole whenever it
// exists. False, with nothing left behind, when it cannot be made.
bool copy_aside(const fs::path& pdf, const fs::path& keeping, const fs::path& kept) {
    remove_stale_entry(keeping);
    std::string failed;
    if (auto copied = pathx::copy_whole(pdf, keeping); !copied) {
        failed = copied.error().chain_text();
    } else {
        std::error_code ec;
        fs::rename(keeping, kept, ec);
        if (!ec) return true;
        failed = ec.message();
    }
    spdlog::warn("could not copy the last PDF {} aside ({}); setting the file itself aside", shown(pdf), failed);
    remove_stale_file(keeping);
    return false;
}

// Puts `kept`, the last good PDF set aside, back at `pdf`, over whatever the job's engine or
// its document wrote there; a rename cannot replace a folder, which goes first. When it
// cannot, `kept` stays where it is, the last good PDF still: the next start puts it back.
bool put_back(const fs::path& kept, const fs::path& pdf) {
    std::error_code ec;
    fs::rename(kept, pdf, ec);
    if (ec) {
        remove_stale_entry(pdf);
        fs::rename(kept, pdf, ec);
    }
    if (ec) spdlog::warn("could not put the last PDF {} back at {}: {}", shown(kept), shown(pdf), ec.message());
    return !ec;
}

}  // namespace

fs::path new_pdf_path(const fs::path& build) { return job_dir(build) / kNew; }

std::vector<fs::path> last_pdf_paths(const fs::path& build, const std::string& job) {
    return {build / (job + ".pdf"), beside_build(build, kKept)};
}

void take_back_last_pdf(const fs::path& build, const std::string& job) {
    const fs::path kept = beside_build(build, kKept);
    if (is_regular_entry(kept)) {
        // It may be the only copy of the last good PDF (rule 5): never removed.
        const fs::path pdf = build / (job + ".pdf");
        if (put_back(kept, pdf))
            spdlog::info("put the last PDF back at {}: the job that set it aside did not", shown(pdf));
    } else {
        remove_stale_entry(kept);
    }
    remove_stale_file(new_pdf_path(build));
    remove_stale_entry(beside_build(build, kKeeping));
}

std::optional<sys::unix::FileStatus> pdf_status(const fs::path& build, const std::string& job) {
    auto dir = sys::unix::DirHandle::open(build);
    if (!dir) return std::nullopt;
    auto status = dir->stat_at(job + ".pdf");
    if (!status) return std::nullopt;
    return *status;
}

LastPdf::LastPdf(const fs::path& build, const std::string& job, Keep keep)
    : pdf_(build / (job + ".pdf")), kept_(beside_build(build, kKept)), made_(new_pdf_path(build)) {
    had_ = is_regular_entry(pdf_);
    if (!had_) return;
    if (keep == Keep::CopyAside && copy_aside(pdf_, beside_build(build, kKeeping), kept_)) {
        held_ = true;
        return;
    }
    // A rename takes no room, where a copy may find none.
    std::error_code ec;
    fs::rename(pdf_, kept_, ec);
    held_ = !ec;
    if (ec) spdlog::warn("could not set the last PDF {} aside: {}", shown(pdf_), ec.message());
}

LastPdf::~LastPdf() {
    if (!accepted_) give_back();
}

Status LastPdf::accept(const fs::path& made) {
    std::error_code ec;
    if (made != pdf_) {
        fs::rename(made, pdf_, ec);
        if (ec) return Error::os(ec.value()).context("putting the new PDF at " + shown(pdf_));
    }
    // Left there, it would be put back over the new PDF by the next start: the PDF set
    // aside, or what a document's Lua put at its name.
    if (held_) {
        fs::remove(kept_, ec);
        if (ec) return Error::os(ec.value()).context("removing the last PDF set aside at " + shown(kept_));
        held_ = false;
    } else {
        remove_stale_entry(kept_);
    }
    accepted_ = true;
    return {};
}

void LastPdf::give_back() {
    remove_stale_file(made_);
    if (held_) {
        (void)put_back(kept_, pdf_);
        return;
    }
    // What a document's Lua put at the name of the PDF set aside is none: left there, the
    // next start would take it for the last good PDF.
    remove_stale_entry(kept_);
    // There was no last PDF: what the job's engine or its document wrote there is not one.
    if (!had_) remove_stale_entry(pdf_);
}

}  // namespace vornd::auth
