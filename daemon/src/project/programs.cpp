/*
 * Finds the preview driver's engine and PDFium library on disk and prepares the environment of a
 * preview child. Both searches look beside the driver's canonical path first or as their default,
 * so a driver started through a symbolic link is matched with the files next to its real location.
 * A spawn runs the preflight, resolves the library and then hands that result to
 * preview_child_env. No result is cached, so a call sees the disk and environment of that moment.
 */
#include "programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fd.h"
#include "fontconf.h"
#include "text.h"

namespace vornd::project {

bool executable(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

namespace {
// Fails with nullopt when the driver does not exist, because canonical needs a real path; the
// engine search then goes on to PATH alone.
std::optional<fs::path> driver_dir(const fs::path& driver) {
    std::error_code ec;
    fs::path canon = fs::canonical(driver, ec);
    if (ec || !canon.has_parent_path()) return std::nullopt;
    return canon.parent_path();
}
}  // namespace

std::optional<fs::path> quarvelle_engine(const fs::path& driver) {
    if (auto dir = driver_dir(driver)) {
        fs::path beside = *dir / kEngineName;
        if (executable(beside)) return beside;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // Empty and relative entries would depend on the daemon's working folder. With
        // "/a::bin:/b" only /a and /b are tried, in that order.
        if (!entry.empty() && entry.front() == '/') {
            fs::path cand = fs::path(std::string(entry)) / kEngineName;
            if (executable(cand)) return cand;
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, and the last entry would be tried
        // for ever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Status preflight_quarvelle(const fs::path& driver) {
    if (!executable(driver))
        return Error::msg("quarvelle-headless binary not found or not executable at " + text::quoted(driver) +
                          " (build it with `cmake --build --preset default --target quarvelle-headless` or pass "
                          "--quarvelle)");
    if (!quarvelle_engine(driver))
        return Error::msg("quarvelle-xetex engine binary not found next to " + text::quoted(driver) +
                          " nor on PATH; the frontend would abort in the spawn handshake");
    return {};
}

PdfiumLib resolve_pdfium_lib(const fs::path& driver) {
    const char* env = std::getenv("QUARVELLE_PDFIUM_LIB");
    // A set variable decides alone: a path that names no regular file gives EnvMissing with the
    // raw value, even if a sibling exists.
    if (env && *env) {
        std::error_code ec;
        fs::path canon = fs::canonical(env, ec);
        if (!ec && fs::is_regular_file(canon, ec)) return {PdfiumLib::Kind::FromEnv, canon};
        return {PdfiumLib::Kind::EnvMissing, fs::path(env)};
    }
    auto dir = driver_dir(driver);
    fs::path sibling = dir ? *dir / kPdfiumLibName : fs::path(kPdfiumLibName);
    // Opening proves the file readable, not just present, and O_NONBLOCK keeps a FIFO of that name
    // from blocking the daemon.
    UniqueFd fd(::open(sibling.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return {fd ? PdfiumLib::Kind::Sibling : PdfiumLib::Kind::SiblingMissing, sibling};
}

void preview_child_env(spawn::Command& cmd, std::uint64_t epoch, const std::optional<PdfiumLib>& pdfium,
                       const std::optional<fs::path>& fontconfig_file) {
    cmd.env("SOURCE_DATE_EPOCH", std::to_string(epoch));
    cmd.env("FORCE_SOURCE_DATE", "1");
    cmd.env("OBJC_DISABLE_INITIALIZE_FORK_SAFETY", "YES");
    if (pdfium && (pdfium->kind == PdfiumLib::Kind::FromEnv || pdfium->kind == PdfiumLib::Kind::Sibling))
        cmd.env("QUARVELLE_PDFIUM_LIB", pdfium->path.string());
    if (fontconfig_file) cmd.env("FONTCONFIG_FILE", fontconf::engine_path(*fontconfig_file).string());
}

}  // namespace vornd::project
