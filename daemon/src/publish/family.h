// The auxiliary file family: the files TeX and its tools write beside the document and
// read back on the next pass (.aux, .toc, .bbl, .bcf, ...). Listing, checksumming,
// comparing and publishing a family from one build folder into another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "pathx.h"

namespace vornd::publish {

namespace fs = std::filesystem;

// 64-bit FNV-1a, fed in pieces.
class Fnv64 {
public:
    static constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
    static constexpr std::uint64_t kPrime = 0x100000001b3ull;
    explicit Fnv64(std::uint64_t start = kBasis) : h_(start) {}
    void update(std::string_view bytes) {
        for (unsigned char c : bytes) {
            h_ ^= c;
            h_ *= kPrime;
        }
    }
    void update_u64le(std::uint64_t v);
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_;
};
std::uint64_t fnv1a64(std::string_view bytes);
// 16 lowercase hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t v);

// Whether a file name belongs to the family (by its suffix, case-sensitively).
bool is_aux_family(std::string_view name);

// The relative paths of a folder's family files, sorted component by component.
std::vector<fs::path> family_files(const fs::path& dir);
namespace family_files_detail {
// Appends (unsorted) the family files found below root/rel; linked folders are not entered.
void collect(const fs::path& root, const fs::path& rel, std::vector<fs::path>& list);
}
// Appends (unsorted) the relative paths of the regular files below root/rel whose name
// `keep` accepts, as deep as a name reaches (treewalk.h): the callers go by their paths;
// links are neither followed nor listed, unreadable folders add nothing.
void collect_regular(const fs::path& root, const fs::path& rel, bool (*keep)(std::string_view name),
                     std::vector<fs::path>& list);
// Component-wise byte order of relative paths.
bool path_less(const fs::path& a, const fs::path& b);
// The path as UTF-8 text with "/" separators (invalid bytes replaced).
std::string path_text(const fs::path& p);

// The family checksum ("aux_sum") of a folder.
std::uint64_t family_checksum(const fs::path& dir);

// What the preview driver reads of a project: its mirror, and the staged content of the
// files it has open in its virtual file system.
class StagedView {
public:
    virtual ~StagedView() = default;
    virtual fs::path mirror_dir() const = 0;
    // The staged content of a project-relative file open in the driver, if any.
    virtual std::optional<std::string> staged_open(std::string_view rel) const = 0;
};
// The checksum over the published folder's family list, each file's content taken as the
// preview driver sees it: the file its search order finds first for the name (staged
// content when open in the driver, else the mirror's bytes).
std::uint64_t family_checksum_with(const fs::path& build_dir, const StagedView& project, std::string_view root_rel);

// The name a TeX log line reports as written with \openout, and adding it to the names
// found so far unless it is among them (a log read line by line gives them in order of
// first appearance).
std::optional<std::string> openout_name(std::string_view line);
void add_openout_name(std::vector<std::string>& names, std::string_view line);
// Those of the written names publishing does not carry (outside the family, and not
// .ist/.nlo/.acn).
std::vector<std::string> unpublished_of(std::vector<std::string> written);

// Family files of src that dst lacks or holds with other bytes.
std::vector<fs::path> diff_family(const fs::path& src, const fs::path& dst);
// Family files only dst holds.
std::vector<fs::path> dst_only_family(const fs::path& src, const fs::path& dst);
// Copies each named file from src into the open folder `dst`, each replacing its
// destination by one rename. Files are reached through the descriptor and missing
// subfolders made on the way; no link below it is followed. Each copy is flushed to the
// disk before its rename as `flush` says.
Status publish_files(const fs::path& src, const pathx::Dir& dst, const std::vector<fs::path>& names,
                     pathx::Flush flush = pathx::Flush::yes);
// Removes each named file of the open folder `dst` the same way; one already gone is no error.
Status remove_files(const pathx::Dir& dst, const std::vector<fs::path>& names);

}  // namespace vornd::publish
