// biblatex's files as the daemon reads them: the datasources of the control file (.bcf),
// the bbl format version of a .bbl header and of biblatex's style file, and the entry-free
// stand-in that replaces a .bbl of another format version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornd::auth {

namespace fs = std::filesystem;

// (tag text, decoded value) pairs in document order.
std::vector<std::pair<std::string, std::string>> bcf_datasources(std::string_view bcf);
std::optional<std::string> bcf_attr(std::string_view tag, std::string_view attribute);
// The "bbl format version" of a biblatex .bbl header (first 512 bytes).
std::optional<std::string> bbl_format_version(std::string_view bytes);
// The entry-free stand-in the daemon writes in place of a mismatched .bbl.
std::string bbl_stand_in(const std::string& name, const std::string& found, const std::string& expected);
bool is_bbl_stand_in(const fs::path& path);
// biblatex's own bbl format version, from its style file's \def\blx@bblversion.
std::optional<std::string> biblatex_version_of(std::string_view sty);

}  // namespace vornd::auth
