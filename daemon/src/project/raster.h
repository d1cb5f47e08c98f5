// The raster page cache: the page files the preview driver wrote into the project's
// raster folder, checked before they are believed, recorded per page under one byte
// budget, and deleted only through the folder handle opened at creation.
//
// State of one page: no slot -> slot (not delivered) -> delivered (mark_delivered) ->
// a newer file recorded, the delivered one kept on disk as `previous` until a later file
// of the page is delivered and replaced in its turn -> evicted (record_page over budget)
// or cleared (clear, at a respawn).
// Invariants: total_bytes is the sum of every slot's bytes and every previous's bytes
// (subtractions stop at 0); a path is in pending_deletes at most once; nothing is ever
// deleted except a valid page-file name inside the folder that was opened (same device
// and inode as at creation).
// Thread: the event loop only; nothing here is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys.h"

namespace vornd::raster {

// Why the driver wrote a PNG where a one-page PDF was asked for.
enum class PngReason {
    TooBig,
    TooComplex,
    WriterError,
    FontUnsupported,
    Type1Codes,
    Figure,
    Image,
    Fault,
    Io,
    PdfRoot,
    Other,
};
// The empty word gives nothing; an unknown word gives Other.
std::optional<PngReason> png_reason_from_engine(std::string_view word);
std::string_view png_reason_word(PngReason r);

struct PageName {
    std::uint32_t page = 0;
    std::uint32_t gen = 0;
    std::string ext;  // "png", "rgb" or "pdf"
    friend bool operator==(const PageName&, const PageName&) = default;
};
// "p<page>-g<gen>[-c<epoch>].<ext>", numbers within 32 bits.
std::optional<PageName> parse_page_name(std::string_view name);

// What a page line tells about its file besides page, generation and path.
struct PageDetails {
    double width_pt = 0, height_pt = 0, dpi = 0, image_cap_dpi = 0;
    std::uint32_t width = 0, height = 0, flattened = 0;
    std::optional<PngReason> png_reason;
    bool is_pdf = false;
};

struct RasterDir {
    std::string path;
    std::string prefix;  // path + "/"
    std::uint64_t dev = 0, ino = 0;
    sys::unix::DirHandle handle;
};

struct FileStamp {
    std::uint64_t dev = 0, ino = 0;
    __int128 mtime_ns = 0;
    std::uint64_t size = 0;
};

struct Previous {
    std::string path;
    std::uint64_t bytes = 0;
};

struct PageSlot {
    std::string path;
    PageDetails details;
    std::uint64_t bytes = 0;
    std::uint64_t seq = 0;
    std::uint32_t gen = 0;
    bool first_changed = false;
    bool delivered = false;
    std::optional<Previous> previous;
};

struct RecordOutcome {
    enum class Kind { Accepted, Gone, Refused };
    Kind kind = Kind::Accepted;
    std::uint64_t bytes = 0;  // Accepted
    std::string why;          // Refused: a fixed text
    static RecordOutcome accepted(std::uint64_t b) { return {Kind::Accepted, b, {}}; }
    static RecordOutcome gone() { return {Kind::Gone, 0, {}}; }
    static RecordOutcome refused(std::string w) { return {Kind::Refused, 0, std::move(w)}; }
};

// The name inside the raster folder when `path` may be deleted by the cache.
std::optional<std::string> deletable(const std::optional<RasterDir>& dir, std::string_view path);

class RasterCache {
public:
    RasterCache(std::uint64_t budget_bytes, std::string dir_spelling);
    ~RasterCache();
    RasterCache(RasterCache&&) = default;
    RasterCache& operator=(RasterCache&&) = default;

    RecordOutcome record_page(std::uint32_t page, std::uint32_t gen, std::string_view name, const PageDetails& details,
                              bool first_changed);
    void mark_delivered(std::uint32_t page);
    void clear();
    void remove(const std::string& path);  // the deletion path ("delete" is a keyword)
    void retry_deletes();
    // Deletes every page-file name in the folder that no slot holds: files of refused
    // lines and the ".tmp-p*" leftovers of a killed driver. Run at a respawn.
    std::size_t sweep_unrecorded();

    const std::map<std::uint32_t, PageSlot>& pages() const { return pages_; }
    const std::map<std::uint32_t, std::uint32_t>& delivered_gens() const { return delivered_gens_; }
    std::uint64_t total_bytes() const { return total_bytes_; }
    std::uint64_t budget_bytes() const { return budget_; }
    const std::vector<std::pair<std::string, std::optional<FileStamp>>>& pending_deletes() const { return pending_; }
    bool has_dir() const { return dir_.has_value(); }

private:
    bool dir_still_ours() const;
    void sub(std::uint64_t b) { total_bytes_ = b > total_bytes_ ? 0 : total_bytes_ - b; }

    std::optional<RasterDir> dir_;
    std::uint64_t budget_;
    std::map<std::uint32_t, PageSlot> pages_;
    std::map<std::uint32_t, std::uint32_t> delivered_gens_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t seq_ = 0;
    std::vector<std::pair<std::string, std::optional<FileStamp>>> pending_;
};

}  // namespace vornd::raster
