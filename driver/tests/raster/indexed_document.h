// Test helper for the raster output: a document engine behind a real DVI index over
// bytes the test writes, its pages drawn by a function of the test's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display_list.h"
#include "engine.h"
#include "incdvi.h"

namespace rastertest {

struct IndexedDocument {
    qvl_engine base;  // first: the engine class finds the document from the engine pointer
    qvl_ctx* ctx;
    qvl_buffer* bytes = nullptr;
    incdvi* index = nullptr;
    int renders = 0;
    // A page's drawing at a scale; none: an empty page of 100 x 50 pt.
    std::function<qvl_display_list*(qvl_ctx*, float scale)> draw;

    explicit IndexedDocument(qvl_ctx* c);
    ~IndexedDocument();
    IndexedDocument(const IndexedDocument&) = delete;
    IndexedDocument& operator=(const IndexedDocument&) = delete;

    // Pages with the given texts.
    void set_pages(const std::vector<std::string>& texts);
    // What a rollback does to the engine's output: the same buffer cut back to `keep`
    // bytes, then the pages with the given texts from there on, the index told of each step.
    void rewrite_from(std::size_t keep, const std::vector<std::string>& texts);
    // Pages of specials, cut back to page `from`'s bop and written anew from there (the
    // first call writes them all).
    void rewrite_specials_from(int from, const std::vector<std::vector<std::string>>& pages);
    // Where the page begins in the bytes.
    int32_t bop(int page);
};

}  // namespace rastertest
