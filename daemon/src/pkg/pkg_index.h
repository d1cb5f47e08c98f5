// The package repository's file-to-package index ("tlpkg/vorn-file-index.v1.json.xz"):
// its reader and the lookup of a file name. A FileIndex is read-only once parsed and may be
// read from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vornd::pkg_index {

inline constexpr std::uint64_t kSchema = 1;

struct IndexMeta {
    std::uint64_t schema = 0;
    std::string release;
    std::string snapshot;
    std::string tlpdb_sha512;
    std::uint64_t entries = 0;
};

// One package (a JSON string) or the packages that all hold the file (a JSON array).
using Owners = std::variant<std::string, std::vector<std::string>>;

struct IndexError {
    enum class Kind : unsigned char { UnknownSchema, Unparseable } kind = Kind::Unparseable;
    std::uint64_t schema = 0;  // UnknownSchema
    std::string reader;        // Unparseable: the reader's own text
    std::string text() const;
};

struct FileIndex {
    IndexMeta meta;
    std::unordered_map<std::string, Owners> files;
    // Lower-cased name -> owner, for names with capitals that exactly one entry produces.
    std::unordered_map<std::string, std::string> folded;

    std::optional<std::string_view> lookup(std::string_view name) const;
    static std::optional<std::string_view> resolve_owners(std::string_view name, const Owners& owners);
};

struct Parsed {
    std::optional<FileIndex> index;
    std::optional<IndexError> error;
};
Parsed parse_index(std::string_view text);

}  // namespace vornd::pkg_index
