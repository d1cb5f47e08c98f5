// ClientMarks: the server's model of the page marks the viewer holds.
//
// The viewer keeps a mark for a page once it was told the page changed ("page_dirty")
// and no newer page file has answered it. A viewer that holds a mark accepts the next
// page file for that page even when it belongs to no op; one that holds none drops such
// an op-less page; and a mark would let an op-less preview page paint over an
// authoritative page the viewer already shows. From every event that goes out, this
// model learns what the viewer was told, so the server can send an op-less
// "page_dirty" first where the viewer would drop a page, suppress marks that would paint
// over an authoritative page, and log every event that breaks these rules anyway.
//
// It counts in runs: a run is one compile of one edit, numbered 1, 2, ... in the order
// their "start" events go out (0 is the time before any run). Each generation of the
// preview driver belongs to the run whose compile covers the changes it typesets.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornd::clientmarks {

using nlohmann::json;

struct UnseenRun {
    std::uint64_t incarnation = 0;
    std::uint64_t sent = 0;
    std::uint64_t run = 0;
    friend bool operator==(const UnseenRun&, const UnseenRun&) = default;
};

// The preview child an event goes out under: its key and the commands sent to it.
struct ChildPos {
    std::uint64_t incarnation = 0;
    std::uint64_t sent = 0;
};

// Op-less mark states: 0 nothing has answered it, 1 only render pages went out since,
// 2 a page of a compile op went out since.
enum : std::uint8_t { kMarkOpen = 0, kMarkRenderOnly = 1, kMarkCompiled = 2 };

class ClientMarks {
public:
    // ---- queries ----
    std::uint64_t of_run(std::uint32_t gen) const;
    bool needs(std::uint32_t page, std::uint32_t gen, bool has_op) const;
    bool shown(std::uint32_t page, std::uint32_t gen) const;
    // An op-less "page_dirty" of a page the authoritative build shows.
    bool mark_shown(const json& event) const;
    // The op-less "page_dirty" the host must receive before this "page" event, if any.
    std::optional<json> mark_needed(const json& event) const;

    // ---- changes ----
    void note_ahead(std::uint32_t page, std::uint32_t gen);
    void change(std::uint32_t page, std::uint64_t run, std::uint32_t gen);
    void run_resolved(const std::string& edit_id, std::uint32_t gen);
    // Raises delivered_run to the run of every resolved entry whose generation is not
    // above `gen`, removing those entries.
    void fold_resolved(std::uint32_t gen);
    // Records what the event tells the viewer; the text of a rule breach, if any.
    std::optional<std::string> observe(const json& event, std::optional<ChildPos> current);

    // ---- state (read and maintained by the server and the preview child's handling) ----
    std::optional<std::uint64_t> auth_covered;
    std::vector<UnseenRun> unseen_runs;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> resolved_runs;  // (generation, run)
    std::unordered_map<std::string, std::uint64_t> runs_by_edit;
    std::map<std::uint32_t, std::uint64_t> changed;
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> replay;  // page -> (run, generation)
    std::map<std::uint32_t, std::uint8_t> opless_marks;
    std::uint64_t last_run = 0;
    std::map<std::uint32_t, std::uint64_t> gen_runs;
    std::uint64_t base_run = 0;
    std::map<std::uint32_t, std::uint64_t> auth_pages;
    std::uint64_t delivered_run = 0;
    std::set<std::uint32_t> ahead;
    std::set<std::uint32_t> ahead_prev;
    std::uint64_t staged_run = 0;
    bool staged_pending = false;
    std::uint64_t seen_incarnation = 0;

private:
    std::uint64_t covered_run(const json& event) const;
};

}  // namespace vornd::clientmarks
