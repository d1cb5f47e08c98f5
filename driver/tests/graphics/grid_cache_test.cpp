#include "grid_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics_test_util.h"
#include "qvtest/support.h"

namespace {

using gfx_test::Ctx;

constexpr uint64_t MiB = 1048576;
constexpr double kPointsPerInch = 72.0;

double ppp(double dpi) { return dpi / kPointsPerInch; }

// Images and surfaces for cache keys; the cache's own references are checked
// through the images' counts.
struct Pictures {
    qvl_ctx* ctx;
    std::vector<qvl_image*> images;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);

    Pictures(qvl_ctx* c, int n) : ctx(c) {
        for (int i = 0; i < n; i++) {
            qvl_pixmap* pix = qvl_new_pixmap(ctx, 4, 4, 1);
            images.push_back(qvl_new_image_from_pixmap(ctx, pix));
            qvl_drop_pixmap(ctx, pix);
        }
    }
    ~Pictures() {
        for (qvl_image* im : images) qvl_drop_image(ctx, im);
        cairo_surface_destroy(surface);
    }
    GridKey key(int i, int width = 100) const { return {images[i], width, 50, 0, 1, 0, 0, width, 50}; }
};

// Entries drop their image references only when evicted, so a test cache is
// flushed before it goes (and before the images and the context do).
struct Flushing {
    void operator()(GridCache* cache) const {
        cache->flush();
        delete cache;
    }
};
using TestCache = std::unique_ptr<GridCache, Flushing>;

TestCache cache_with_env(const std::optional<std::string>& mb) {
    qvtest::ScopedEnv env("QUARVELLE_IMAGE_CACHE_MB", mb);
    TestCache cache(new GridCache);
    cache->set_generation(1, ppp(110));
    return cache;
}

TEST(GridCache, BudgetFollowsSettingAndResolution) {
    struct Case {
        const char* name;
        std::optional<std::string> mb;
        double dpi;
        uint64_t budget;
    } cases[] = {
        {"unset, 110 dpi", std::nullopt, 110, 64 * MiB},
        {"unset, 220 dpi", std::nullopt, 220, 64 * MiB},
        {"unset, 440 dpi", std::nullopt, 440, 4 * 64 * MiB},
        {"16 MiB, 330 dpi", "16", 330, static_cast<uint64_t>(2.25 * 16 * MiB)},
        {"zero", "0", 110, 64 * MiB},
        {"negative", "-5", 110, 64 * MiB},
        {"not a number", "lots", 110, 64 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedEnv env("QUARVELLE_IMAGE_CACHE_MB", c.mb);
        GridCache cache;
        EXPECT_EQ(cache.budget(), 64 * MiB);  // before the first pass
        cache.set_generation(7, ppp(c.dpi));
        EXPECT_EQ(cache.budget(), c.budget);
        EXPECT_EQ(cache.generation(), 7);
    }
    // The setting is read once: a later change has no effect.
    GridCache cache;
    {
        qvtest::ScopedEnv env("QUARVELLE_IMAGE_CACHE_MB", "8");
        cache.set_generation(1, ppp(110));
    }
    qvtest::ScopedEnv env("QUARVELLE_IMAGE_CACHE_MB", "32");
    cache.set_generation(2, ppp(440));
    EXPECT_EQ(cache.budget(), 4 * 8 * MiB);
}

TEST(GridCache, GenerationGuardProtectsTheLastTwoPasses) {
    Ctx ctx;
    Pictures pics(ctx, 6);
    auto cache = cache_with_env("1");
    const uint64_t n = 400 * 1024;
    // Generation g: A and B.
    cache->set_generation(10, ppp(110));
    ASSERT_TRUE(cache->insert(ctx, pics.key(0), pics.surface, n));
    ASSERT_TRUE(cache->insert(ctx, pics.key(1), pics.surface, n));
    EXPECT_EQ(pics.images[0]->refs, 2);
    // g + 1: C goes over the budget, but A and B are protected.
    cache->set_generation(11, ppp(110));
    ASSERT_TRUE(cache->insert(ctx, pics.key(2), pics.surface, n));
    EXPECT_EQ(cache->size(), 3u);
    EXPECT_EQ(cache->bytes(), 3 * n);
    EXPECT_EQ(cache->evictions(), 0);
    // g + 2: A and B are evictable now, least recently used first. B was touched in g + 1.
    EXPECT_EQ(cache->lookup(pics.key(1)), pics.surface);
    cache->set_generation(12, ppp(110));
    ASSERT_TRUE(cache->insert(ctx, pics.key(3), pics.surface, n));
    EXPECT_EQ(cache->lookup(pics.key(0)), nullptr);
    EXPECT_EQ(pics.images[0]->refs, 1);  // its reference was dropped
    EXPECT_NE(cache->lookup(pics.key(1)), nullptr);
    // C and B, used in g + 1, stay although the cache is over its budget.
    EXPECT_EQ(cache->evictions(), 1);
    EXPECT_EQ(cache->bytes(), 3 * n);
    EXPECT_EQ(cache->hits(), 2);
    EXPECT_EQ(cache->misses(), 1);
}

TEST(GridCache, ProtectedEntriesMayGrowToThreeBudgets) {
    Ctx ctx;
    Pictures pics(ctx, 8);
    auto cache = cache_with_env("1");
    const uint64_t n = 700 * 1024;  // four fit in 3 MiB, a fifth does not
    int admitted = 0;
    for (int i = 0; i < 5; i++) admitted += cache->insert(ctx, pics.key(i), pics.surface, n);
    EXPECT_EQ(admitted, 4);
    EXPECT_LE(cache->bytes(), 3 * cache->budget());
    EXPECT_EQ(pics.images[4]->refs, 1);
    // Larger than the budget: never cached, even in an empty cache.
    cache->flush();
    EXPECT_FALSE(cache->insert(ctx, pics.key(5), pics.surface, MiB + 1));
    EXPECT_TRUE(cache->insert(ctx, pics.key(5), pics.surface, MiB));
}

TEST(GridCache, KeepsToItsBudgetAcrossPages) {
    Ctx ctx;
    Pictures pics(ctx, 4);
    auto cache = cache_with_env("1");
    const uint64_t n = 300 * 1024;
    // Forty passes over pages that each draw two fresh resamplings and one
    // image every page shares.
    std::vector<std::vector<GridKey>> admitted(41);
    for (int gen = 1; gen <= 40; gen++) {
        cache->set_generation(gen, ppp(110));
        for (int page = 0; page < 3; page++) {
            GridKey shared = pics.key(0);
            if (!cache->lookup(shared)) {
                ASSERT_TRUE(cache->insert(ctx, shared, pics.surface, n));
            }
            for (int k = 0; k < 2; k++) {
                GridKey fresh = pics.key(1 + k, 1000 * gen + 10 * page + k);  // a new size every time
                if (cache->insert(ctx, fresh, pics.surface, n)) admitted[gen].push_back(fresh);
                ASSERT_LE(cache->bytes(), 3 * cache->budget());
            }
        }
        EXPECT_FALSE(admitted[gen].empty());
    }
    // Whatever the last two passes used is still there; everything older went
    // to make room.
    for (int gen = 1; gen <= 40; gen++)
        for (const GridKey& key : admitted[gen]) EXPECT_EQ(cache->lookup(key) != nullptr, gen >= 39) << gen;
    EXPECT_NE(cache->lookup(pics.key(0)), nullptr);  // the shared image never left
    EXPECT_GT(cache->evictions(), 0);
    // Only the images' references held by live entries remain.
    int64_t held = 0;
    for (int i = 1; i < 3; i++) held += pics.images[i]->refs - 1;
    EXPECT_EQ(static_cast<size_t>(held) + 1, cache->size());
    cache->flush();
    EXPECT_EQ(cache->bytes(), 0u);
    EXPECT_EQ(cache->size(), 0u);
    for (qvl_image* im : pics.images) EXPECT_EQ(im->refs, 1);
}

TEST(GridCache, ReinsertingAKeyReplacesItsEntry) {
    Ctx ctx;
    Pictures pics(ctx, 1);
    auto cache = cache_with_env(std::nullopt);
    ASSERT_TRUE(cache->insert(ctx, pics.key(0), pics.surface, 100));
    ASSERT_TRUE(cache->insert(ctx, pics.key(0), pics.surface, 300));
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->bytes(), 300u);
    EXPECT_EQ(pics.images[0]->refs, 2);
    GridKey other = pics.key(0);
    other.orientation = 1;
    EXPECT_EQ(cache->lookup(other), nullptr);  // every key field counts
}

TEST(GridCache, StatsLineAndTheProcessWideCache) {
    Ctx ctx;
    Pictures pics(ctx, 1);
    auto cache = cache_with_env(std::nullopt);
    cache->insert(ctx, pics.key(0), pics.surface, 3 * MiB / 2);
    cache->lookup(pics.key(0));
    cache->lookup(pics.key(0, 7));
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    cache->print_stats(out);
    std::fclose(out);
    EXPECT_STREQ(text, "[images] hits=1 misses=1 cached=1.5MB evictions=0\n");
    std::free(text);

    // The process-wide cache keeps the first inserting context for good.
    static qvl_ctx* process_ctx = qvl_new_ctx();
    spike_grid_set_generation(5, ppp(110));
    EXPECT_EQ(grid_cache().generation(), 5);
    ASSERT_TRUE(grid_cache().insert(process_ctx, pics.key(0), pics.surface, 10));
    EXPECT_EQ(pics.images[0]->refs, 3);
    spike_grid_cache_flush();
    EXPECT_EQ(grid_cache().bytes(), 0u);
    EXPECT_EQ(grid_cache().size(), 0u);
}

}  // namespace
