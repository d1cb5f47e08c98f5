// The op table's entries: an op that waits for a later "done" is parked under its id with
// the state its kind needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clock.h"
#include "reasons.h"

namespace vornd::server {

// The kinds of op that wait in the op table for a later "done".
enum class OpKind { Open, Compile, Render, SynctexInverse, SynctexQuery, BootstrapTl };

using TimePoint = Clock::time_point;

struct OpenEntry {
    TimePoint deadline;
};
// A compile op waiting on the fast road.
struct FastCompileEntry {
    std::string edit_id;
    std::uint64_t compile_no = 0;
    std::uint64_t change_seq = 0;              // the command whose acknowledgement covers it
    std::optional<std::uint32_t> covered_gen;  // the generation that typesets its change
    std::vector<std::uint32_t> dirty;          // its own dirty pages (late joins)
    TimePoint start;
    std::optional<reasons::Reason> reason;
    std::uint32_t base_gen = 0;  // dirty pages are counted from this generation
    bool install = false;        // a package install round ran while it waited
};
// A compile op waiting for the authoritative result.
struct AuthCompileEntry {
    std::string edit_id;
    std::uint64_t compile_no = 0;
    std::uint64_t seq = 0;
};
struct RenderEntry {
    std::uint32_t page = 0;
    bool forwarded = false;
    std::optional<TimePoint> forwarded_at;
    std::uint64_t asked_seq = 0;  // the "render-page" command's sequence number
    TimePoint queued_at, held_reported_at;
    bool retried = false;
};
struct SynctexEntry {
    TimePoint deadline;
};
// An authoritative SyncTeX query running on its own thread (bounded by the program's
// deadline); answered by its Msg::SynctexDone.
struct SynctexQueryEntry {};

struct PendingOp {
    OpKind kind;
    std::uint64_t arrival = 0;
    std::variant<std::monostate, OpenEntry, FastCompileEntry, AuthCompileEntry, RenderEntry, SynctexEntry,
                 SynctexQueryEntry>
        data{};

    template <class T>
    T* as() {
        return std::get_if<T>(&data);
    }
};

}  // namespace vornd::server
