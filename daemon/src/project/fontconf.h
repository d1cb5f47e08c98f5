// The preview engine's fontconfig file: TeX Live's "fonts.conf" translated into the
// daemon's state directory ("fontconfig/"), every path in the engine's form, every file
// and folder it includes translated beside it, TeX Live's font cache named at the top.
//
// Where TeX Live keeps no fonts.conf (Debian: TEXMFSYSVAR is /var/lib/texmf, which has
// none), a small file is written instead that includes the system configuration and adds
// TeX Live's OpenType and TrueType folders, so the preview engine still finds TeX Live's
// own fonts beside the system's.
//
// State: a translation carries one Context (target folder, home, include counter, the
// files already translated); it lives on the caller's thread for one run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "error.h"

namespace vornd::fontconf {

// Includes nested deeper than this fail the translation (a cycle never gets that far: a
// file already translated is pointed at, not translated again).
inline constexpr int MAX_INCLUDE_DEPTH = 32;

struct Context {
    std::filesystem::path out_dir;
    std::optional<std::string> home;
    std::uint64_t counter = 0;
    // Canonical source path -> the engine path of its translation (files and folders),
    // filled before a file's own includes are read, so a self-include ends.
    std::map<std::filesystem::path, std::string> translated;
    int depth = 0;
};

// The path in the preview engine's form: backslashes become "/", "C:\x" becomes
// "/c/x", "\\srv\x" becomes "/unc/srv/x"; anything else is kept.
std::string engine_path(std::string_view p);
std::filesystem::path engine_path(const std::filesystem::path& p);

// Rewrites the dir, cachedir, glob and include elements of `text` (a file in folder
// `base`); included files and folders are translated into ctx.out_dir.
Result<std::string> translate_text(std::string_view text, const std::filesystem::path& base, Context& ctx);

// Replaces the file with `text` unless it already holds exactly that; true when written.
// The file is replaced whole or not at all: a write that fails is an error that leaves it
// as it was, and a rename refused over a regular file keeps that file (false, with a
// warning).
Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view text);

// The text written when TeX Live has no fonts.conf: the system configuration, the given
// font folders and a cache folder.
std::string fallback_text(const std::optional<std::filesystem::path>& system_conf,
                          const std::vector<std::filesystem::path>& font_dirs, const std::filesystem::path& cache_dir);

// The absolute, existing folders of a kpsewhich search path ("!!" and "//" stripped),
// in order and without repeats.
std::vector<std::filesystem::path> search_path_dirs(std::string_view path);

// The preview-fonts-conf work with a given kpsewhich: writes "fontconfig/fonts.conf" in
// the state directory and prints its engine path on io.out (exit 0), or logs why not and
// prints the failure line on io.err (exit 1).
int for_preview_with(const std::filesystem::path& kpsewhich, const std::filesystem::path& state_dir, const Io& io);

// The preview-fonts-conf subcommand, given the arguments after its name.
Result<int> for_preview(const Args& args, const Io& io);

}  // namespace vornd::fontconf
