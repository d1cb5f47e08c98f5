// The publish worker: moves a finished job's auxiliary family from build.tmp into build,
// or holds it back at the last good family while a bibliography failure lost citations.
// run_publish is the whole decision and copy, with no thread and no channel; the server
// runs it on a "vornd-server" thread (server/publish.cpp) while it holds a JobHold, so
// no authoritative job rewrites build.tmp under it, and one worker at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "citehealth.h"

namespace vornd::server {

// The cite hold in force, as the worker sees it.
struct HoldSnapshot {
    std::chrono::milliseconds age{0};
    std::set<std::string> lost;
    std::uint32_t streak = 0;
};

struct PublishRequest {
    std::filesystem::path published_dir, output_dir;
    // The folder published_dir lies below (the mirror): from there down it is made a real
    // folder before anything is read from it or written to it.
    std::filesystem::path published_base;
    std::string auth_id, covered_edit_id;
    std::optional<std::string> bib_tool;
    std::optional<std::int32_t> bib_exit;
    bool bib_skipped = false;
    bool settled = false;      // the job converged and is no best-effort result
    bool force_adopt = false;  // publish a held family without looking at the streak
    std::optional<HoldSnapshot> hold;
    std::uint32_t hold_max_jobs = 3;
    std::uint64_t hold_max_secs = 60;
    std::optional<std::filesystem::path> store_root;
    std::uint64_t store_max_entries = 4;
    // The cite-store key's inputs besides the family.
    std::filesystem::path key_source_root;
    std::string key_root_name, key_engine_id;
};

struct StoreNote {
    std::string key;
    std::vector<std::string> evicted;
};

struct PubResult {
    enum class Decision { Published, Unchanged, Held, Adopted };
    std::string auth_id, covered_edit_id;
    Decision decision = Decision::Unchanged;
    std::uint32_t streak = 0;
    std::optional<std::string> error;  // a failed publish (decision Held, nothing else trusted)
    citehealth::CitationHealth health;
    std::vector<std::string> changed, removed;
    std::optional<StoreNote> store_note;
};

PubResult run_publish(const PublishRequest& req);

}  // namespace vornd::server
