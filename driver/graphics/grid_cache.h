// The grid image cache: images resampled to the exact device pixels they
// cover, kept from one page render to the next under a byte budget, in
// least-recently-used order, with a generation guard that protects what the
// current and the previous typesetting pass used.
//
// Cached images are premultiplied ARGB32 cairo image surfaces.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <unordered_map>

#include "context.h"
#include "pictures.h"

struct GridKey {
    qvl_image* image;
    int32_t width, height;  // device pixels of the whole drawn image
    int32_t orientation;    // bit 0 axes exchanged, bit 1 mirrored horizontally, bit 2 vertically
    int32_t smooth;         // 1 when no axis is magnified by more than 4/3
    int32_t x0, y0, x1, y1; // visible part, in the drawn image's pixels (x1, y1 exclusive)

    bool operator==(const GridKey& o) const = default;
};

struct GridKeyHash {
    size_t operator()(const GridKey& k) const;
};

struct GridEntry {
    GridKey key;
    cairo_surface_t* image;  // the visible part
    uint64_t bytes;          // visible width * visible height * 4
    int32_t generation;      // of its last use
};

class GridCache {
public:
    static constexpr uint64_t kDefaultMB = 64;

    GridCache();
    ~GridCache();  // destroys the surfaces; the process is ending, image references are left
    GridCache(const GridCache&) = delete;
    GridCache& operator=(const GridCache&) = delete;

    // Stores the generation and recomputes the budget: QUARVELLE_IMAGE_CACHE_MB
    // (read on the first call only; 64 when unset or not above 0) MiB, times
    // (dpi * scale / 220)^2 above 220 pixels per inch.
    void set_generation(int32_t generation, double pixels_per_point);
    // The cached surface (borrowed) or null; a hit moves the entry to the front
    // and stamps it with the current generation.
    cairo_surface_t* lookup(const GridKey& key);
    // Admits the surface (taking a reference of its own, and one to the key's
    // image) when n fits the budget and room can be made; false otherwise.
    bool insert(qvl_ctx* ctx, const GridKey& key, cairo_surface_t* image, uint64_t n);
    // Evicts least recently used entries older than the previous generation
    // until n more bytes fit the budget; true while the total stays within
    // three budgets.
    bool grid_make_room(uint64_t n);
    void flush();
    // "[images] hits=... misses=... cached=...MB evictions=..."
    void print_stats(FILE* out) const;

    uint64_t bytes() const { return bytes_; }
    uint64_t budget() const { return budget_; }
    int32_t generation() const { return generation_; }
    size_t size() const { return entries_.size(); }
    int64_t hits() const { return hits_; }
    int64_t misses() const { return misses_; }
    int64_t evictions() const { return evictions_; }

private:
    using Entries = std::list<GridEntry>;
    void grid_evict(Entries::iterator it);

    qvl_ctx* context_ = nullptr;
    Entries entries_;  // most recently used first
    std::unordered_map<GridKey, Entries::iterator, GridKeyHash> index_;
    uint64_t bytes_ = 0;
    uint64_t budget_ = kDefaultMB * 1048576;
    int32_t generation_ = 0;
    int64_t hits_ = 0, misses_ = 0, evictions_ = 0;
    long megabytes_ = 0;  // 0 until the first set_generation
};

// The process-wide cache.
GridCache& grid_cache();

void spike_grid_set_generation(int32_t generation, double pixels_per_point);
void spike_grid_cache_flush();
