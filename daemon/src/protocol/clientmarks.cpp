/*
 * Keeps per-page maps of what outgoing events have told the viewer, and answers from them whether
 * a page or mark may go out. Generations are first translated to runs by of_run, so the rules
 * compare runs rather than generations. The queries change nothing: a page_dirty built by
 * mark_needed counts only once it is itself passed to observe. Ask them before observing the same
 * event, because observe uses up the marks they look at.
 */
#include "clientmarks.h"

#include <algorithm>

#include "jsonx.h"
#include "protocol.h"

namespace vornd::clientmarks {

using protocol::as_string;
using protocol::as_u32;
using protocol::Event;
using protocol::event_name;

// An entry of gen_runs holds from its generation up to the next key. With {5: 1, 9: 2}, generation
// 7 gives run 1, 9 gives run 2, and 4 lies before the first key and gives base_run.
std::uint64_t ClientMarks::of_run(std::uint32_t gen) const {
    auto it = gen_runs.upper_bound(gen);
    if (it == gen_runs.begin()) return base_run;
    return std::prev(it)->second;
}

bool ClientMarks::needs(std::uint32_t page, std::uint32_t gen, bool has_op) const {
    // An open mark lets the next page through whatever it carries, and a render-only mark still
    // serves a page with an op. Other states fall through to the run tests.
    if (auto it = opless_marks.find(page); it != opless_marks.end()) {
        if (it->second == kMarkOpen) return false;
        if (it->second == kMarkRenderOnly && has_op) return false;
    }
    if (changed.count(page)) return true;
    return of_run(gen) > delivered_run;
}

bool ClientMarks::shown(std::uint32_t page, std::uint32_t gen) const {
    std::uint64_t r = of_run(gen);
    // auth_covered speaks for all pages at once, auth_pages for one page. An unset auth_covered
    // differs from 0, which already covers run 0.
    if (auth_covered && *auth_covered >= r) return true;
    if (auto it = auth_pages.find(page); it != auth_pages.end()) return it->second >= r;
    return false;
}

bool ClientMarks::mark_shown(const json& event) const {
    if (!event.is_object() || as_string(event, "ev") != event_name(Event::PageDirty) || event.contains("op_id"))
        return false;
    auto page = as_u32(event, "page");
    if (!page) return false;
    return shown(*page, as_u32(event, "gen").value_or(0));
}

std::optional<json> ClientMarks::mark_needed(const json& event) const {
    // A page with an edit_id needs no mark first, while one with only an op_id may.
    if (!event.is_object() || as_string(event, "ev") != event_name(Event::Page) || event.contains("edit_id"))
        return std::nullopt;
    auto page = as_u32(event, "page");
    if (!page) return std::nullopt;
    std::uint32_t gen = as_u32(event, "gen").value_or(0);
    // A missing count reads as 0, so the page number alone then decides: page 7 yields a count of
    // 8.
    std::uint32_t n = as_u32(event, "n_pages").value_or(0);
    if (!needs(*page, gen, event.contains("op_id"))) return std::nullopt;
    // The page count shown covers the page itself (saturating at the largest page).
    std::uint32_t count = std::max(n, *page == 0xFFFFFFFFu ? *page : *page + 1);
    return protocol::ev::page_dirty(std::nullopt, std::nullopt, *page, gen, count, false);
}

void ClientMarks::note_ahead(std::uint32_t page, std::uint32_t gen) {
    // A generation can map to a run whose start has not gone out yet; its pages are remembered
    // until that start.
    if (of_run(gen) > last_run) ahead.insert(page);
}

void ClientMarks::change(std::uint32_t page, std::uint64_t run, std::uint32_t gen) {
    if (auth_covered && *auth_covered >= run) return;
    auto& c = changed[page];
    c = std::max(c, run);
    // replay keeps the highest run but the latest generation: (3, 10) followed by run 2 at
    // generation 12 becomes (3, 12).
    auto [it, fresh] = replay.try_emplace(page, run, gen);
    if (!fresh) it->second = {std::max(it->second.first, run), gen};
}

// The run is looked up now because an auth_done may erase the edit id before the entry is folded.
// An unknown id is stored as run 0, which cannot raise delivered_run.
void ClientMarks::run_resolved(const std::string& edit_id, std::uint32_t gen) {
    auto it = runs_by_edit.find(edit_id);
    resolved_runs.emplace_back(gen, it == runs_by_edit.end() ? 0 : it->second);
}

void ClientMarks::fold_resolved(std::uint32_t gen) {
    std::erase_if(resolved_runs, [&](const auto& e) {
        if (e.first > gen) return false;
        delivered_run = std::max(delivered_run, e.second);
        return true;
    });
}

std::uint64_t ClientMarks::covered_run(const json& event) const {
    auto edit = as_string(event, "covered_edit_id");
    if (!edit) return 0;
    auto it = runs_by_edit.find(*edit);
    return it == runs_by_edit.end() ? 0 : it->second;
}

// The rules are tested against the state before this event. A breach is only reported: the state
// is updated all the same.
std::optional<std::string> ClientMarks::observe(const json& event, std::optional<ChildPos> current) {
    if (!event.is_object()) return std::nullopt;
    const bool has_op = as_string(event, "op_id").has_value();
    const auto edit = as_string(event, "edit_id");
    const auto page = as_u32(event, "page");
    const std::uint32_t gen = as_u32(event, "gen").value_or(0);
    const std::uint64_t r = of_run(gen);
    const auto kind = as_string(event, "ev").value_or("");
    std::optional<std::string> breach;

    if (kind == event_name(Event::Done)) {
        if (protocol::as_u64(event, "staged").value_or(0) > 0) staged_pending = true;
    } else if (kind == event_name(Event::Page) && page) {
        if (!has_op) {
            if (shown(*page, gen))
                breach = "an op-less page " + std::to_string(*page) +
                         " of a run its authoritative page shows went out: a viewer holding a mark paints it over that page (" +
                         jsonx::dump(event) + ")";
            else if (needs(*page, gen, false))
                breach = "an op-less page " + std::to_string(*page) +
                         " of a changed page, or of a run of an edit not delivered, went out with no op-less page_dirty of it: "
                         "a viewer that holds no mark drops it (" +
                         jsonx::dump(event) + ")";
            note_ahead(*page, gen);
            changed.erase(*page);
            opless_marks.erase(*page);
        } else {
            // A page of an edit counts as a change of that page. One without an edit only lifts an
            // open mark to render-only and never lowers a compiled one.
            if (edit) {
                change(*page, r, gen);
                note_ahead(*page, gen);
            }
            if (auto it = opless_marks.find(*page); it != opless_marks.end())
                it->second = edit ? std::uint8_t(kMarkCompiled) : std::max<std::uint8_t>(it->second, kMarkRenderOnly);
        }
    } else if (kind == event_name(Event::Start) && edit) {
        // A repeated start of a remembered edit keeps its run number.
        if (!runs_by_edit.count(*edit)) {
            ++last_run;
            runs_by_edit[*edit] = last_run;
            if (current) unseen_runs.push_back({current->incarnation, current->sent, last_run});
            ahead_prev = std::move(ahead);
            ahead.clear();
            if (staged_pending) staged_run = last_run;
            staged_pending = false;
        }
    } else if (kind == event_name(Event::AuthDone)) {
        // Read before runs_by_edit is pruned below, which would lose the id.
        const std::uint64_t t = covered_run(event);
        auth_covered = std::max(auth_covered.value_or(0), t);
        std::erase_if(changed, [&](const auto& e) { return e.second <= t; });
        std::erase_if(replay, [&](const auto& e) { return e.second.first <= t; });
        std::erase_if(runs_by_edit, [&](const auto& e) { return e.second <= t; });
        std::erase_if(auth_pages, [&](const auto& e) { return e.second <= t; });
        opless_marks.clear();
        if (!gen_runs.empty()) {
            // The lowest key must survive pruning, or generations from there on would fall back to
            // base_run. With {4: 1, 9: 2, 15: 3} and t = 2 this leaves {4: 2, 15: 3}, so
            // generation 10 still gives run 2.
            const std::uint32_t g0 = gen_runs.begin()->first;
            std::erase_if(gen_runs, [&](const auto& e) { return e.second <= t; });
            if (!gen_runs.count(g0)) gen_runs[g0] = t;
        }
    } else if (kind == event_name(Event::PageDirty) && page) {
        if (!has_op) opless_marks[*page] = kMarkOpen;
        change(*page, r, gen);
    } else if (kind == event_name(Event::StreamPage) && page) {
        const std::uint64_t t = covered_run(event);
        // A change newer than the covered run stays pending.
        if (auto it = changed.find(*page); it != changed.end() && it->second <= t) changed.erase(it);
        auto [it, fresh] = auth_pages.try_emplace(*page, t);
        if (!fresh) it->second = std::max(it->second, t);
    }

    if (auto n = as_u32(event, "n_pages"); n && *n > 0) {
        // Pages count from 0, so a count of 5 keeps pages 0 to 4. The changed and replay entries
        // are cut only by a page_count event.
        opless_marks.erase(opless_marks.lower_bound(*n), opless_marks.end());
        if (kind == event_name(Event::PageCount)) {
            changed.erase(changed.lower_bound(*n), changed.end());
            replay.erase(replay.lower_bound(*n), replay.end());
        }
    }
    return breach;
}

}  // namespace vornd::clientmarks
