// What the host shows per page, the final-feed baseline and the reason codes of stream
// failures.
#include <spdlog/spdlog.h>

#include "dviprefix.h"
#include "stream.h"
#include "xdv.h"

namespace vornd::stream {

namespace {

// The two walkers name a span's page number differently; these overloads let all_norms key its map
// the same way for both.
std::uint32_t span_number(const xdv::PageSpan& s) { return s.number; }
std::uint32_t span_number(const dviprefix::PageSpan& s) { return s.ordinal; }

// Stops at the first page whose normalization fails and returns that error, so a partly read feed
// yields no map at all. Should two spans carry one number, the later one stands.
template <class Walk, class Norms>
Result<std::unordered_map<std::uint32_t, Norm>> all_norms(const Walk& walk, Norms&& normalize) {
    std::unordered_map<std::uint32_t, Norm> out;
    for (const auto& span : walk.pages) {
        auto norm = normalize(span);
        if (!norm) return std::move(norm).error();
        out[span_number(span)] = std::move(*norm);
    }
    return out;
}

}  // namespace

std::unordered_map<std::uint32_t, Norm> FinalFeed::norms_or_unknown() const {
    // A placeholder error: either branch below overwrites it with a map or with its own error.
    Result<std::unordered_map<std::uint32_t, Norm>> norms = Error::msg("no walk");
    const std::span<const std::uint8_t> b(bytes);
    if (dvi) {
        auto walk = dviprefix::walk(b);
        if (!walk)
            norms = std::move(walk).error();
        else
            norms =
                all_norms(*walk, [&](const dviprefix::PageSpan& s) { return dviprefix::page_bytes_normalized(b, s); });
    } else {
        auto walk = xdv::walk(b);
        if (!walk)
            norms = std::move(walk).error();
        else
            norms = all_norms(*walk, [&](const xdv::PageSpan& s) { return xdv::page_bytes_normalized(b, s); });
    }
    if (!norms) {
        spdlog::warn("stream baseline: final feed unreadable ({}); all pages unknown", norms.error().chain_text());
        return {};
    }
    return std::move(*norms);
}

// The walk runs here under the caller's lock. With nothing pending this returns at once, so the
// members below can call it freely.
void StreamState::settle() {
    if (!pending) return;
    FinalFeed feed = std::move(*pending);
    pending.reset();
    shown = feed.norms_or_unknown();
}

bool StreamState::is_shown(std::uint32_t page, std::span<const std::uint8_t> norm) {
    settle();
    auto it = shown.find(page);
    // The four-iterator form compares lengths too, so a prefix of the shown bytes does not match.
    // An unlisted page counts as not shown.
    return it != shown.end() && std::equal(it->second.begin(), it->second.end(), norm.begin(), norm.end());
}

void StreamState::delivered(std::uint32_t page, Norm norm) {
    // Settled first, since a later settle would replace the whole map and lose this page.
    settle();
    shown[page] = std::move(norm);
    ++changes;
}

void StreamState::rebase(std::optional<FinalFeed> feed) {
    shown.clear();
    pending = std::move(feed);
    ++changes;
}

void StreamState::forget(const std::vector<std::uint32_t>& indexes) {
    // Indexes count from 0 and keys from 1: index 4 erases page 5. An unlisted page leaves the
    // change count alone.
    for (std::uint32_t i : indexes)
        if (shown.erase(i + 1) != 0) ++changes;
}

// With a count of 3, pages 1 to 3 stay. Dropping several pages counts as one change.
void StreamState::trim_above(std::uint32_t count) {
    settle();
    bool removed = false;
    for (auto it = shown.begin(); it != shown.end();) {
        if (it->first > count) {
            it = shown.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) ++changes;
}

StateRef new_shared_state() { return std::make_shared<SharedState>(); }

void settle_shared(SharedState& state) {
    std::optional<FinalFeed> feed;
    std::uint64_t seen = 0;
    {
        std::lock_guard lk(state.mu);
        feed = std::move(state.s.pending);
        state.s.pending.reset();
        // Read under the same lock that takes the feed, so a later modification shows as a
        // different count.
        seen = state.s.changes;
    }
    if (!feed) return;
    // The walk of a large final file runs here, off the lock the event loop needs for
    // every delivered page.
    auto norms = feed->norms_or_unknown();
    std::lock_guard lk(state.mu);
    // A delivery or rebase during the walk has raised the count; the walked norms are then dropped
    // and the newer map stays.
    if (state.s.changes == seen && !state.s.pending) state.s.shown = std::move(norms);
}

std::string classify_reason(std::string_view m) {
    // The first match wins: a message with both "no .xdv appeared" and "timed out" gives
    // stream:no_xdv.
    auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
    if (has("no shiplog")) return "stream:no_shiplog";
    if (has("no .xdv appeared")) return "stream:no_xdv";
    if (has("no .dvi appeared")) return "stream:no_dvi";
    if (has("harfbuzz renderer hazard")) return "stream:engine_fallback";
    if (has("timed out")) return "stream:timeout";
    if (has("stream predecessor still running")) return "stream:predecessor_stuck";
    return "stream:internal";
}

}  // namespace vornd::stream
