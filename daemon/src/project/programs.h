// The preview programs and the environment of every preview run: is the driver there, is
// its engine beside it or on PATH, where is the PDFium library the driver loads for
// figures, and which variables a preview child gets on top of the daemon's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "error.h"
#include "spawn.h"

namespace vornd::project {

namespace fs = std::filesystem;

// The PDFium library's name beside the driver on this platform.
inline constexpr const char* kPdfiumLibName = "libpdfium.so";
inline constexpr const char* kEngineName = "quarvelle-xetex";

struct PdfiumLib {
    enum class Kind { FromEnv, EnvMissing, Sibling, SiblingMissing };
    Kind kind = Kind::SiblingMissing;
    fs::path path;
    friend bool operator==(const PdfiumLib&, const PdfiumLib&) = default;
};

// A regular file (links followed) with at least one execute bit.
bool executable(const fs::path& p);
// quarvelle-xetex beside the canonical driver, else the first on PATH (absolute entries).
std::optional<fs::path> quarvelle_engine(const fs::path& driver);
// Fails when the driver or its engine is missing, with the texts the host sees.
Status preflight_quarvelle(const fs::path& driver);
// QUARVELLE_PDFIUM_LIB when set and not empty, else the library beside the driver.
PdfiumLib resolve_pdfium_lib(const fs::path& driver);
// SOURCE_DATE_EPOCH, FORCE_SOURCE_DATE, OBJC_DISABLE_INITIALIZE_FORK_SAFETY, the PDFium
// library when one was found, and FONTCONFIG_FILE only when a fontconfig file is given.
void preview_child_env(spawn::Command& cmd, std::uint64_t epoch, const std::optional<PdfiumLib>& pdfium,
                       const std::optional<fs::path>& fontconfig_file);

}  // namespace vornd::project
