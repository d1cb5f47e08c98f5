// Walker over a prefix of a plain DVI file that an engine may still be writing, the
// HarfBuzz font hazard of dvilualatex output, page normalization, and the command-line
// arguments of the DVI-route passes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace vornd::dviprefix {

using vornd::Error;
using vornd::Result;
using Bytes = std::span<const std::uint8_t>;

struct PageSpan {
    std::uint64_t bop = 0;
    std::uint64_t end = 0;       // one past the EOP
    std::uint32_t ordinal = 0;   // 1 for the first complete page
    bool operator==(const PageSpan&) const = default;
};

struct Walk {
    std::vector<PageSpan> pages;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> font_defs;
    std::uint64_t stop = 0;   // POST opcode, first incomplete command, or the byte count
    bool complete = false;    // the postamble opcode was reached
};

struct HarfBuzzHazard {
    std::vector<std::string> requests;
    std::string to_string() const;
};

// Walks from the start of `bytes`; a truncated tail is where the walk stops.
Result<Walk> walk(Bytes bytes);

// The font definitions that dvipdfmx cannot resolve (HarfBuzz requests of dvilualatex).
std::optional<HarfBuzzHazard> harfbuzz_hazard(Bytes bytes, const Walk& walk);

// The page's bytes with the BOP's back pointer zeroed.
Result<std::vector<std::uint8_t>> page_bytes_normalized(Bytes bytes, const PageSpan& span);

std::vector<std::string> auth_base_flags();
std::vector<std::string> auth_pass_args(bool engine_writes_dvi, const std::string& root,
                                        const std::string& jobname, const std::string& output_dir);

}  // namespace vornd::dviprefix
