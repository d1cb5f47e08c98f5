// The grid image cache.
#include "grid_cache.h"

#include <cstdlib>
#include <functional>

// Keeps resampled surfaces in a recency-ordered list, with a hash index pointing at the list
// nodes. A lookup moves its entry to the front and stamps the current generation; an insert first
// evicts old entries from the back, then takes references to the surface and the source image. The
// generation and the budget come from set_generation, and every removal except the destructor's
// goes through grid_evict, so list, index and byte count change together.
size_t GridKeyHash::operator()(const GridKey& k) const {
    size_t h = std::hash<const void*>()(k.image);
    for (int32_t v : {k.width, k.height, k.orientation, k.smooth, k.x0, k.y0, k.x1, k.y1})
        h = (h ^ static_cast<uint32_t>(v)) * 0x100000001B3ull;
    return h;
}

GridCache::GridCache() { index_.max_load_factor(1.0f); }

GridCache::~GridCache() {
    for (GridEntry& e : entries_) cairo_surface_destroy(e.image);
}

void GridCache::set_generation(int32_t generation, double pixels_per_point) {
    if (megabytes_ == 0) {
        const char* env = std::getenv("QUARVELLE_IMAGE_CACHE_MB");
        long mb = env ? std::atol(env) : 0;
        megabytes_ = mb > 0 ? mb : static_cast<long>(kDefaultMB);
    }
    // Converts to pixels per inch relative to 220. At 440 per inch b is 2, so the budget is four
    // times the base, 256 MiB for the default 64; at or below 220 the factor stays 1.
    double b = pixels_per_point * 72.0 / 220.0;
    double f = b > 1 ? b * b : 1.0;
    double budget = f * static_cast<double>(megabytes_) * 1048576.0;
    // Three budgets must still fit the byte counter.
    const uint64_t ceiling = UINT64_MAX / 4;
    budget_ = budget < static_cast<double>(ceiling) ? static_cast<uint64_t>(budget) : ceiling;
    generation_ = generation;
}

cairo_surface_t* GridCache::lookup(const GridKey& key) {
    auto found = index_.find(key);
    if (found == index_.end()) {
        misses_++;
        return nullptr;
    }
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    found->second->generation = generation_;
    hits_++;
    return found->second->image;
}

bool GridCache::insert(qvl_ctx* ctx, const GridKey& key, cairo_surface_t* image, uint64_t n) {
    if (n > budget_) return false;
    auto old = index_.find(key);
    // Evicting also drops the old entry's image reference, so the caller must hold its own on
    // key.image until the new one is taken below.
    if (old != index_.end()) grid_evict(old->second);  // never two entries for one key
    if (!grid_make_room(n)) return false;
    if (!context_) context_ = ctx;
    entries_.push_front({key, cairo_surface_reference(image), n, generation_});
    try {
        index_.emplace(key, entries_.begin());
    } catch (...) {
        cairo_surface_destroy(entries_.front().image);
        entries_.pop_front();
        throw;
    }
    qvl_keep_image(ctx, key.image);
    bytes_ += n;
    return true;
}

// Walks from the least recently used end. In generation 7, entries last used in 5 or earlier may
// go, while those of 6 and 7 stay even if the total then exceeds one budget.
bool GridCache::grid_make_room(uint64_t n) {
    // Entries used in the current or the previous generation are passed over.
    int64_t protected_from = static_cast<int64_t>(generation_) - 1;
    auto it = entries_.end();
    while (bytes_ + n > budget_ && it != entries_.begin()) {
        --it;
        if (it->generation < protected_from) {
            auto victim = it;
            // Step off the victim before its node is erased; the next decrement then reaches the
            // entry in front of it.
            ++it;
            grid_evict(victim);
        }
    }
    return bytes_ + n <= 3 * budget_;
}

// The index is erased first because its key is read from the list node, which must live until the
// last line.
void GridCache::grid_evict(Entries::iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->key);
    qvl_drop_image(context_, it->key.image);
    cairo_surface_destroy(it->image);
    entries_.erase(it);
    evictions_++;
}

void GridCache::flush() {
    while (!entries_.empty()) grid_evict(std::prev(entries_.end()));
}

void GridCache::print_stats(FILE* out) const {
    std::fprintf(out, "[images] hits=%ld misses=%ld cached=%.1fMB evictions=%ld\n", static_cast<long>(hits_),
                 static_cast<long>(misses_), static_cast<double>(bytes_) / 1048576.0, static_cast<long>(evictions_));
}

GridCache& grid_cache() {
    static GridCache cache;
    return cache;
}

void spike_grid_set_generation(int32_t generation, double pixels_per_point) {
    grid_cache().set_generation(generation, pixels_per_point);
}

void spike_grid_cache_flush() { grid_cache().flush(); }
