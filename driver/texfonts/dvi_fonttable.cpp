// Font table of DVI pages and virtual fonts.
#include "dvi_fonttable.h"

#include <cstring>

dvi_fonttable* dvi_fonttable_new(qvl_ctx* ctx) {
    return static_cast<dvi_fonttable*>(qvl_calloc(ctx, 1, sizeof(dvi_fonttable)));
}

// The objects that the entries' font and pk fields point to are not released here.
void dvi_fonttable_free(qvl_ctx* ctx, dvi_fonttable* table) {
    if (!table) return;
    qvl_free(ctx, table->entries);
    qvl_free(ctx, table);
}

// The capacity becomes the first power of two above n: 5 gives 8. Growing may move the array, so
// an entry pointer must not be kept across a later call.
dvi_font_entry* dvi_fonttable_get(qvl_ctx* ctx, dvi_fonttable* table, int32_t n) {
    if (n < 0 || n >= DVI_FONT_NUMBER_LIMIT) return nullptr;
    if (n >= table->capacity) {
        int32_t size = 2;
        while (size <= n) size *= 2;
        auto* grown =
            static_cast<dvi_font_entry*>(qvl_realloc(ctx, table->entries, size_t(size) * sizeof(dvi_font_entry)));
        // Only the new part is cleared; the entries before it keep their values.
        std::memset(grown + table->capacity, 0, size_t(size - table->capacity) * sizeof(dvi_font_entry));
        table->entries = grown;
        table->capacity = size;
    }
    return &table->entries[n];
}
