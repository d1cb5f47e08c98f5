// Cutting one page out of a PDF as a self-contained one-page PDF.
//
// Two ways: the reference cut lets the PDF library delete every other page from a copy
// of the document; the fast cut makes the page the page tree's only kid, as the library's
// deletion does, and keeps only the objects reachable from the trailer once every
// reference to the other pages is scrubbed. A CutSession trusts the fast cut for a
// run only when its first cut equals the reference cut byte for byte, and guards every
// later fast cut with a cheap tripwire.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4  // no PointerHolder: std::shared_ptr throughout
#endif
#include <qpdf/QPDFObjGen.hh>

#include "error.h"

class QPDF;

namespace vornd::pdfpage {

using vornd::Error;
using vornd::Result;
using vornd::Status;
using Bytes = std::vector<std::uint8_t>;

class LoadedPdf {
public:
    static Result<LoadedPdf> load(const std::filesystem::path& path);

    Status require_page(std::uint32_t page) const;
    // The reference cut, written to `out_path`.
    Status extract_page_to(std::uint32_t page, const std::filesystem::path& out_path) const;
    // The reference cut, in memory.
    Result<Bytes> reference_cut_bytes(std::uint32_t page) const;
    // The fast cut, in memory.
    Result<Bytes> cut_page_fast_bytes(std::uint32_t page) const;

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::uint32_t, QPDFObjGen>& page_ids() const { return page_ids_; }
    std::uint32_t page_count() const { return static_cast<std::uint32_t>(page_ids_.size()); }

private:
    // A fresh parse of the same bytes: the document copy each cut works on.
    std::shared_ptr<QPDF> copy() const;

    std::shared_ptr<const std::string> bytes_;
    std::filesystem::path path_;
    std::map<std::uint32_t, QPDFObjGen> page_ids_;
};

enum class CutWay { Fast, Slow, SlowFallback };
const char* cut_way_label(CutWay way);  // "fast", "slow", "slow_fallback"

class CutSession {
public:
    enum class State { Unprobed, Fast, Disabled };

    Result<CutWay> cut(const LoadedPdf& pdf, std::uint32_t page,
                       const std::filesystem::path& out_path);
    // The fast cut this session uses; tests may substitute another.
    virtual Result<Bytes> fast_bytes(const LoadedPdf& pdf, std::uint32_t page);
    virtual ~CutSession() = default;

    // "unprobed", "fast", or "disabled:" followed by the reason.
    std::string state_label() const;
    State state() const { return state_; }
    std::uint64_t tripwires() const { return tripwires_; }

private:
    State state_ = State::Unprobed;
    std::string disabled_reason_;
    std::uint64_t tripwires_ = 0;
};

// Why `bytes` are not a usable one-page PDF, or success.
Status tripwire(const Bytes& bytes);

// Writes `bytes` to `path` (created or truncated): every byte, and the close checked, or
// an error that leaves what it wrote for the caller to remove. Not put in place whole: the
// caller writes beside the name it announces and renames (stream::cut_page).
Status write_file(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace vornd::pdfpage
