/*
 * Seeds a build folder so that a first run finds its .aux and, where a source asks for a
 * bibliography, its .bbl. The folder is made first, a file is written only where no regular file
 * has that name, and the first failed write ends the call with files written before it left in
 * place.
 */
#include "preseed.h"

#include <sys/stat.h>

#include "mirror.h"
#include "sys.h"
#include "text.h"

namespace vornd::preseed {

namespace fs = std::filesystem;

namespace {
bool regular(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a top-level .tex source of the mirror names a bibliography.
bool uses_bibliography(const fs::path& mirror) {
    std::error_code ec;
    fs::directory_iterator it(mirror, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".tex") continue;
        auto body = sys::read_file(p);
        // An unreadable source is passed over, so it cannot fail the seeding.
        if (!body) continue;
        // This is a plain text search, so a \bibliography{ inside a TeX comment counts as well.
        if (body->find("\\bibliography{") != std::string::npos || body->find("\\addbibresource") != std::string::npos)
            return true;
    }
    return false;
}
}  // namespace

Result<std::vector<std::string>> preseed_build(const fs::path& mirror, const fs::path& build, std::string_view jobname) {
    if (auto st = sys::create_dir_all(build); !st) return std::move(st).error().context("creating " + text::quoted(build));
    std::vector<std::string> written;
    const std::string aux = std::string(jobname) + ".aux";
    if (!regular(build / aux)) {
        if (auto st = mirror::atomic_write(build / aux, "\\relax\n"); !st) return std::move(st).error();
        written.push_back(aux);
    }
    const std::string bbl = std::string(jobname) + ".bbl";
    if (uses_bibliography(mirror) && !regular(build / bbl)) {
        if (auto st = mirror::atomic_write(build / bbl, ""); !st) return std::move(st).error();
        written.push_back(bbl);
    }
    return written;
}

}  // namespace vornd::preseed
