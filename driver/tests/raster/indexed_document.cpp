/*
 * Plays the part of an engine whose document is a DVI built from test texts, held in a buffer with
 * an incdvi index over it. Code under test reaches the bytes, index and pages through the function
 * table; the test changes the document through the methods, which update the index after each
 * change of the bytes.
 */
#include "raster/indexed_document.h"

#include <utility>

#include "qvtest/dvibuild.h"

namespace rastertest {

namespace {

// The cast works only while base is the first member of IndexedDocument.
IndexedDocument* idoc(qvl_engine* e) { return reinterpret_cast<IndexedDocument*>(e); }

// Entries are matched by position, so a change to the order in qvl_engine_class must be repeated
// here.
const qvl_engine_class kIndexedClass = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](qvl_engine* e) { return incdvi_page_count(idoc(e)->index); },
    [](qvl_engine* e, qvl_ctx* ctx, int, float scale) -> qvl_display_list* {
        idoc(e)->renders++;
        if (idoc(e)->draw) return idoc(e)->draw(ctx, scale);
        return qvl_new_display_list(ctx, 0, 0, 100, 50);
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](qvl_engine* e) -> qvl_buffer* { return idoc(e)->bytes; },
    [](qvl_engine* e) -> incdvi* { return idoc(e)->index; },
    nullptr,
    nullptr,
};

std::vector<uint8_t> pages_of(const std::vector<std::string>& texts) {
    dvibuild::Builder b(7, "test");
    for (const std::string& t : texts) b.page(t);
    b.post();
    return std::move(b.b);
}

}  // namespace

IndexedDocument::IndexedDocument(qvl_ctx* c) : base{&kIndexedClass}, ctx(c), index(incdvi_new(c, nullptr)) {}

IndexedDocument::~IndexedDocument() {
    incdvi_free(ctx, index);
    qvl_buffer_drop(ctx, bytes);
}

void IndexedDocument::set_pages(const std::vector<std::string>& texts) {
    const std::vector<uint8_t> dvi = pages_of(texts);
    qvl_buffer_drop(ctx, bytes);
    bytes = qvl_buffer_new_from_copied_data(ctx, dvi.data(), dvi.size());
    // Other bytes, not just more of them: the index starts over.
    incdvi_reset(ctx, index);
    incdvi_update(ctx, index, bytes);
}

void IndexedDocument::rewrite_from(std::size_t keep, const std::vector<std::string>& texts) {
    const std::vector<uint8_t> dvi = pages_of(texts);
    // Cuts first and updates, so the index sees the shortened file before the new tail arrives.
    // keep must not exceed the size of the old or the new DVI.
    bytes->len = keep;
    incdvi_update(ctx, index, bytes);
    qvl_buffer_append_data(ctx, bytes, dvi.data() + keep, dvi.size() - keep);
    incdvi_update(ctx, index, bytes);
}

void IndexedDocument::rewrite_specials_from(int from, const std::vector<std::vector<std::string>>& pages) {
    dvibuild::Builder b(7, "test");
    for (const auto& page : pages) {
        b.bop();
        for (const std::string& s : page) b.special(s);
        b.eop();
    }
    b.post();
    if (!bytes) {
        bytes = qvl_buffer_new_from_copied_data(ctx, b.b.data(), b.size());
        incdvi_update(ctx, index, bytes);
        return;
    }
    // Asked before the cut, while the index still knows where the old page starts.
    const std::size_t keep = std::size_t(bop(from));
    bytes->len = keep;
    incdvi_update(ctx, index, bytes);
    qvl_buffer_append_data(ctx, bytes, b.b.data() + keep, b.size() - keep);
    incdvi_update(ctx, index, bytes);
}

int32_t IndexedDocument::bop(int page) {
    // Stays 0 if the index reports no position.
    int32_t at = 0;
    incdvi_page_range(index, page, &at, nullptr);
    return at;
}

}  // namespace rastertest
