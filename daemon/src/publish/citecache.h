// The cite store: copies of auxiliary families on disk, keyed by what decides their
// citation content (the root name, the engine, the project's .bib/.bst files, the
// family's styles, .bcf files and citations), looked up, restored, admitted and evicted
// least recently used first. Nothing is kept in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "hostwrites.h"
#include "pathx.h"

namespace vornd::citecache {

namespace fs = std::filesystem;

struct KeyInputs {
    std::string root_name;
    std::string engine_id;
    std::vector<std::pair<std::string, std::string>> bibs;  // (relative path, content)
    std::vector<std::pair<std::string, std::string>> bsts;
    std::vector<std::string> bibstyles;
    std::string bcf;
    std::vector<std::string> citations;
};

struct Entry {
    std::string key;
    fs::path family;
    std::string auth_id;
};

struct AdmitOutcome {
    std::vector<std::string> evicted;
    bool admitted = false;
};

KeyInputs gather_key_inputs(const fs::path& family_dir, const fs::path& source_root, const std::string& root_name,
                            const std::string& engine_id);
std::string compute_key(const KeyInputs& inputs);

std::optional<Entry> lookup(const fs::path& root, const std::string& key);
// Makes the family in the open folder `target` equal to `family`: (changed, removed).
// `noted`, when given, is told of every file it puts in place (hostwrites.h).
Result<std::pair<std::vector<fs::path>, std::vector<fs::path>>> restore(const fs::path& family,
                                                                        const pathx::Dir& target,
                                                                        mirror::HostWrites* noted = nullptr);
Result<AdmitOutcome> admit(const fs::path& root, const std::string& key, const fs::path& family_dir,
                           const std::string& auth_id, std::uint64_t max_entries);
// (entry name, last_used_ms), least recently used first.
std::vector<std::pair<std::string, std::uint64_t>> entries(const fs::path& root);

std::optional<nlohmann::json> read_meta(const fs::path& root, const std::string& name);
Status write_meta(const fs::path& dir, const nlohmann::json& value);

namespace scan_mirror_bib_inputs {
void walk(const fs::path& source_root, const fs::path& relative, std::vector<std::pair<std::string, std::string>>& bibs,
          std::vector<std::pair<std::string, std::string>>& bsts);
}

}  // namespace vornd::citecache
