// The bitmap-font table: which dvips map file gives a TFM font its Type 1 outlines. Built
// once per process on first use (from VORND_FONTMAP_FILE or the embedded table), read-only
// afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornd::pkg_fontmap {

struct FontMapTable {
    std::string snapshot;
    std::unordered_map<std::string, std::string> fonts;  // TFM name -> map file

    static FontMapTable parse(std::string_view text);
    std::optional<std::string> map_file(const std::string& tfm) const;
};

// The table of the file at `path`, else (no path, or unreadable) the embedded one.
FontMapTable load(const std::optional<std::filesystem::path>& path);
// The embedded table's text.
std::string_view embedded_text();
// The process-wide table, loaded on first use.
const FontMapTable& table();

}  // namespace vornd::pkg_fontmap
