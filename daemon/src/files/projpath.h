// Project paths: which file a TeX name resolves to in the mirror, which staged files hide
// which in the preview's search, and how a path an engine reports maps back to the
// project-relative path the host knows. Paths are texts with "/" separators, relative to
// the project top unless stated otherwise; `base` is the absolute mirror folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd::projpath {

enum class Kind : std::uint8_t { Top = 0, RootDir = 1, Build = 2 };

std::string join(std::string_view a, std::string_view b);
// Lexical normalisation: "." and empty pieces dropped, ".." pops; leaving the top gives
// nothing.
std::optional<std::string> normalize(std::string_view p);
std::string rel_dir(Kind k, std::string_view root_dir);
std::vector<Kind> fast_order(bool root_in_subdir);
bool root_in_subdir(std::string_view root_dir);
bool is_readable_file(const std::filesystem::path& p);

std::optional<std::string> find_in(const std::filesystem::path& base, std::string_view dir, std::string_view name);
std::optional<std::string> fast_winner(std::string_view name, const std::filesystem::path& base,
                                       std::string_view root_dir);
std::optional<std::string> winner(std::string_view name, const std::filesystem::path& base, std::string_view root_dir,
                                  bool root_dir_first);
std::vector<std::string> shadowed_by(std::string_view name, const std::filesystem::path& base,
                                     std::string_view root_dir);
std::optional<std::string> lexical(std::string_view p, const std::filesystem::path& base, std::string_view root_dir);
std::optional<std::string> canonical(std::string_view p, const std::filesystem::path& base, std::string_view root_dir);
std::optional<std::string> canonical_fast_synctex(std::string_view p, const std::filesystem::path& base,
                                                  std::string_view root_dir);

}  // namespace vornd::projpath
