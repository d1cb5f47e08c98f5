// The one-page files of streamed pages: their names, their cut, and their removal once no
// host can show them.
//
// A job's pages live in the session's pages folder as "p<index>-<tag>.pdf". The server
// decides which jobs' pages a host may still show and removes the others' (drop_pages_except);
// a killed job's thread may still be cutting a page as that happens, so a page cut once the
// job's switch has tripped is removed by the job itself (cut_page). Together no file of a
// dropped job outlives its removal: a cut that ended before the trip is seen by the removal,
// which runs after the trip, and a later one is the job's own to remove.
//
// A tail's other files (the prefix it converts, its PDF, its converters' standard error)
// lie in the daemon's own folder beside the build folder, rewritten batch after batch; the
// server removes them once the tails have ended before a job that publishes nothing answers
// (remove_tail_files).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "fd.h"
#include "pathx.h"
#include "pdfpage.h"
#include "stream.h"
#include "text.h"
#include "warmworker.h"

namespace vornd::stream {

namespace {

// The job tag of a page file's name, or nothing for a name of another form.
std::optional<std::string_view> tag_of(std::string_view name) {
    constexpr std::string_view suffix = ".pdf";
    if (name.size() < 1 + suffix.size() || name.front() != 'p' || !name.ends_with(suffix)) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(suffix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits >= name.size() || name[digits] != '-') return std::nullopt;
    return name.substr(digits + 1);
}

}  // namespace

fs::path page_file(const fs::path& pages_dir, std::uint32_t index, const std::string& tag) {
    return pages_dir / ("p" + std::to_string(index) + "-" + tag + ".pdf");
}

Result<std::optional<pdfpage::CutWay>> cut_page(pdfpage::CutSession& cut, const pdfpage::LoadedPdf& pdf,
                                                std::uint32_t page, const fs::path& out, const auth::KillSwitch& kill) {
    if (kill.tripped()) return std::optional<pdfpage::CutWay>{};
    // Cut beside its name, then put in place: the page an earlier pass of the job cut under
    // that name was announced, and stays whole while it is cut again and when the job is
    // stopped meanwhile.
    fs::path cutting = out;
    cutting += ".cut";
    std::error_code ec;
    auto way = cut.cut(pdf, page, cutting);
    if (!way || kill.tripped()) {
        // Never announced: the job's events are dropped from the trip on.
        fs::remove(cutting, ec);
        if (!way) return std::move(way).error();
        return std::optional<pdfpage::CutWay>{};
    }
    fs::rename(cutting, out, ec);
    if (ec) {
        fs::remove(cutting, ec);
        return Error::os(ec.value()).context("putting the page at " + text::quoted(out));
    }
    return std::optional<pdfpage::CutWay>{*way};
}

Result<std::size_t> drop_pages_except(const fs::path& base, const fs::path& pages_dir,
                                      std::span<const std::string> keep) {
    // No link below base is followed (one planted there would steer the removal elsewhere):
    // the files are reached through this descriptor.
    auto opened = pathx::open_beneath(base, pages_dir.lexically_relative(base).native(), O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().os_code() == ENOENT) return std::size_t{0};
        return std::move(opened).error().context("opening " + text::quoted(pages_dir));
    }
    const UniqueFd dir = std::move(opened).value();
    std::vector<std::string> doomed;
    {
        // fdopendir takes its descriptor over; the listing is read whole before anything
        // is removed.
        DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) return Error::os(errno).context("listing " + text::quoted(pages_dir));
        while (const dirent* e = ::readdir(listing)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const auto tag = tag_of(name);
            if (!tag || std::find(keep.begin(), keep.end(), *tag) == keep.end()) doomed.emplace_back(name);
        }
        ::closedir(listing);
    }
    std::size_t removed = 0;
    for (const std::string& name : doomed) {
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            spdlog::warn("could not remove the streamed page {}: {}", text::quoted(pages_dir / name),
                         errno_text(errno));
        }
    }
    return removed;
}

Result<TailFolder> TailFolder::make(const fs::path& own, const auth::KillSwitch& kill) {
    auto real = pathx::real_dir_below(own.parent_path(), own);
    if (!real) return std::move(real).error().context("making the stream tail's folder");
    auto dir = pathx::fresh_dir_at(real->fd.get(), own / kTailFolder, kTailFolder);
    if (!dir) return std::move(dir).error().context("making the stream tail's folder");
    return TailFolder(std::move(real).value(), std::move(dir).value(), kill);
}

TailFolder::~TailFolder() {
    if (!own_.fd || !kill_.tripped()) return;
    dir_.fd.reset();
    if (auto removed = pathx::remove_tree_at(own_.fd.get(), kTailFolder); !removed)
        spdlog::warn("could not remove the stopped stream tail's files in {}: {}", text::quoted(dir_.path),
                     removed.error().chain_text());
}

void remove_tail_files(const fs::path& base, const fs::path& own) {
    auto opened = pathx::open_beneath(base, own.lexically_relative(base).native(), O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().os_code() != ENOENT)
            spdlog::warn("the stream's files in {} not removed: {}", text::quoted(own), opened.error().chain_text());
        return;
    }
    if (auto removed = pathx::remove_tree_at(opened->get(), kTailFolder); !removed)
        spdlog::warn("could not remove the stream's files in {}: {}", text::quoted(own / kTailFolder),
                     removed.error().chain_text());
}

}  // namespace vornd::stream
