// The preview format prebake: runs the preview engine in its bake mode, with the same
// engine, format name, cache, lock and fall-back a session's preview uses, so that the
// first opened project finds the format ready. Every outcome becomes one JSON report.
//
// State: none kept between calls. A run owns one working folder in the temporary folder
// ("vornd-prebake-{pid}-{nanos}-{attempt}"), removed when the engine has ended; folders
// left by killed runs are swept when their owner process is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornd {

// A bake's JSON report and whether it succeeded.
struct PrebakeReport {
    nlohmann::json report;
    bool ok = false;
};

}  // namespace vornd

namespace vornd::prebake {

// What the engine's standard output reported.
struct BakeReport {
    std::vector<std::string> pruned;
    std::optional<std::pair<std::string, std::string>> format;  // (kind, path)
    std::optional<std::string> plain_reason;
};

// Reads the "quarvelle-bake: " lines of the engine's standard output.
BakeReport read_report(std::string_view out);

// Bakes with the engine beside `driver` (else on PATH); never fails: a failure is a
// report whose "ok" is false. The bake has no time limit.
PrebakeReport run(const std::filesystem::path& driver, bool prune);

// The variable that puts the engine's format cache on a relative path: (name, value).
std::optional<std::pair<std::string, std::string>> relative_cache_var();

// The end of a diagnostic text: trailing white space dropped, the last 2000 characters.
std::string tail(std::string_view text);

// The first 50 entries and the length before the cut.
std::pair<std::vector<std::string>, std::size_t> capped(const std::vector<std::string>& list);

// An unsuccessful wait status and the engine's standard error -> (reason, message).
std::pair<std::string, std::string> failure(int status, std::string_view err);

// Removes empty working folders in `tmp` whose owner process no longer exists.
void sweep_stale(const std::filesystem::path& tmp);

// TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

}  // namespace vornd::prebake
