// The auxiliary file family: the files TeX and its tools write beside the document and
// read back on the next pass (.aux, .toc, .bbl, .bcf, ...). Listing, checksumming,
// comparing and publishing a family from one build folder into another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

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
// Component-wise byte order of relative paths.
bool path_less(const fs::path& a, const fs::path& b);
// The path as UTF-8 text with "/" separators (invalid bytes replaced).
std::string path_text(const fs::path& p);

// The family checksum ("aux_sum") of a folder.
std::uint64_t family_checksum(const fs::path& dir);

// What the preview driver reads under a project-relative name: the project's staged view.
class StagedView {
public:
    virtual ~StagedView() = default;
    // The project's mirror folder.
    virtual fs::path mirror_dir() const = 0;
    // The project-relative path of the file the preview driver finds first for `name`,
    // given the root file's directory relative to the project.
    virtual std::optional<std::string> fast_winner(std::string_view name, std::string_view root_rel) const = 0;
    // The staged content of a project file the driver has open in its virtual file system.
    virtual std::optional<std::string> staged_open(std::string_view rel) const = 0;
};
// The checksum over the published folder's family list, each file's content taken as the
// preview driver sees it.
std::uint64_t family_checksum_with(const fs::path& build_dir, const StagedView& project, std::string_view root_rel);

// The names a TeX log reports as written with \openout, in order of first appearance.
std::vector<std::string> openout_names(std::string_view log);
// Those of them publishing does not carry (outside the family, and not .ist/.nlo/.acn).
std::vector<std::string> unpublished_writes(std::string_view log);

// Family files of src that dst lacks or holds with other bytes.
std::vector<fs::path> diff_family(const fs::path& src, const fs::path& dst);
// Family files only dst holds.
std::vector<fs::path> dst_only_family(const fs::path& src, const fs::path& dst);
// Copies each named file from src to dst, each replacing its destination by one rename.
Status publish_files(const fs::path& src, const fs::path& dst, const std::vector<fs::path>& names);

// ---- whole-file helpers ----------------------------------------------------------------

// The whole file (links followed).
Result<std::string> read_all(const fs::path& p);
// Writes `bytes` to a fresh temporary file beside `dest` (named `dest` + `tmp_tag` + "."
// + a random suffix, created O_EXCL|O_NOFOLLOW) and renames it over `dest`, so readers see
// the old or the new file whole. On failure the temporary file is removed and the error
// carries the context that `write_ctx` or `rename_ctx` makes from the temporary path.
using TempContext = std::function<std::string(const fs::path& tmp)>;
Status write_replace(const fs::path& dest, std::string_view bytes, std::string_view tmp_tag,
                     const TempContext& write_ctx, const TempContext& rename_ctx);

}  // namespace vornd::publish
