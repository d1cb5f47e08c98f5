// Page walker over a growing XDV (or DVI) file, page normalization and the ship log.
//
// The walker decodes instructions only as far as their lengths, finds the byte span of
// every complete page, and resumes where it stopped when the file has grown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace vornd::xdv {

using vornd::Error;
using vornd::Result;
using vornd::Status;

using Bytes = std::span<const std::uint8_t>;

// One complete page: its BOP offset, one past its EOP, and its number from 1.
struct PageSpan {
    std::uint64_t bop = 0;
    std::uint64_t end = 0;
    std::uint32_t number = 0;
    bool operator==(const PageSpan&) const = default;
};

using FontDefRange = std::pair<std::uint64_t, std::uint64_t>;

struct Walk {
    std::vector<PageSpan> pages;
    std::vector<FontDefRange> font_defs;
    std::uint64_t scanned_to = 0;
    bool finished = false;
};

struct Walker {
    std::optional<std::uint64_t> open_page;
    std::vector<PageSpan> pages;
    std::vector<FontDefRange> font_defs;
    std::uint64_t position = 0;
    std::uint64_t scanned_to = 0;
    bool started = false;
    bool finished = false;

    // Continues over `bytes`, which hold the file from offset 0 and the same leading
    // bytes as on every earlier call; decodes up to the smaller of their length and
    // `limit`. New pages are appended to `pages`.
    Status advance(Bytes bytes, std::optional<std::uint64_t> limit = std::nullopt);
};

// One-shot walk over the prefix of `bytes` that ends at `limit` (or their end).
Result<Walk> walk(Bytes bytes, std::optional<std::uint64_t> limit = std::nullopt);

// The page's bytes with the BOP's back pointer zeroed, so the same page laid at two
// offsets compares equal.
Result<std::vector<std::uint8_t>> page_bytes_normalized(Bytes bytes, const PageSpan& span);

// A complete file holding the pages of a prefix up to `last`: the bytes up to its end,
// then a postamble that points back to its BOP, counts its pages and repeats every font
// definition in `font_defs` that ends within those bytes, then the post-postamble padded
// with 223 to a multiple of four bytes. Serves DVI and XDV alike. Refuses a prefix whose
// page count or length does not fit the postamble's 16-bit count and 32-bit offsets.
Result<std::vector<std::uint8_t>> close_prefix(Bytes bytes, const PageSpan& last,
                                               std::span<const FontDefRange> font_defs);

struct ShiplogDone {
    std::uint32_t pages = 0;
    std::uint64_t bytes = 0;
    bool operator==(const ShiplogDone&) const = default;
};

struct Shiplog {
    std::optional<ShiplogDone> done;
    std::vector<PageSpan> pages;
    bool rewound = false;
};

// Reads the ship log that a hooked engine writes while it ships pages.
Result<Shiplog> parse_shiplog(std::string_view text);

// The error printed as each context followed by ": " and its cause.
std::string chain_text(const Error& e);

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vornd::xdv
