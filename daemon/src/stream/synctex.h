// SyncTeX answers from the authoritative build, through TeX Live's `synctex` program.
//
// The program reads a private copy of the last finished job's SyncTeX file (a Snapshot),
// never the build folder itself, so a running job that rewrites build.tmp cannot disturb a
// query. snapshot() makes the copy through a temporary file and a rename: a query sees
// the old copy or the new one, never half of one.
//
// Each query runs one `synctex` process in a process group of its own and one reader
// thread "vornd-synctex" that collects its standard output. The calling thread polls
// the process every 5 ms; at the deadline (10 s unless the caller injects another) the
// group is killed, the leader reaped and the query answers synctex:no_hit. The reader is
// then left to end by itself when the pipe closes; it touches only its own shared slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "reasons.h"

namespace vornd::synctex {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kDeadline{10000};

// The copy of one finished job's SyncTeX file.
struct Snapshot {
    std::string origin;  // the caller's tag (the job's auth id), kept unchanged
    fs::path pdf;        // folder / (job + ".pdf"): leads the program to job + ".synctex.gz" beside it
};

struct ForwardHit {
    std::uint32_t page = 0;  // from 0
    double h = 0, v = 0;
    double width = 0, height = 0;
    bool operator==(const ForwardHit&) const = default;
};

struct InverseHit {
    std::string input;  // the source path as the SyncTeX file records it
    std::int64_t line = 0;
    std::int64_t column = -1;
};

template <class T>
using Answer = std::variant<T, reasons::Reason>;

// The `synctex` program: on PATH, else beside the real path of `xelatex` on PATH.
std::optional<fs::path> resolve_cli();

// Copies `source` into `folder` as job + ".synctex.gz" (through a temporary file).
Result<Snapshot> snapshot(const fs::path& source, const fs::path& folder, const std::string& job,
                          std::string origin);

// The input paths the copy records before its content, in file order; empty when the
// copy cannot be read.
std::vector<std::string> recorded_inputs(const Snapshot& snap);

// Kills the process group of every query running now (at shutdown: a query that runs
// off the loop must not outlive the daemon); each such query answers synctex:no_hit. A
// program is listed as soon as it was started: a query still starting one is ended by a
// later call.
void kill_running();

// The program's standard output, or synctex:tool_missing (not started), infra:io (no
// reader thread) or synctex:no_hit (deadline passed).
Answer<std::string> run_cli(const fs::path& cli, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds deadline = kDeadline);

// The last line a forward query can name. The synctex program reads the line as a signed
// 32-bit number and wraps a larger one: 2^32 + 5 would answer line 5's hit. A line past
// this is on no document and answers synctex:no_hit without asking.
inline constexpr std::uint64_t kLastQueryLine = 2147483647;

// One to eight hits where `line` of `file` lands, or a reason.
Answer<std::vector<ForwardHit>> forward(const fs::path& cli, const Snapshot& snap, const std::string& file,
                                        std::uint64_t line, std::chrono::milliseconds deadline = kDeadline);
// The last page (from 0) an inverse query can name. The synctex program reads the page
// (from 1) and the preview driver reads it (from 0) as signed 32-bit numbers, and the
// program takes a number beyond that, wrapped, or 0 for the first page; a page past this
// is on no document and answers synctex:no_hit without asking either.
inline constexpr std::uint64_t kLastQueryPage = 2147483646;

// The source position of (x, y) on `page` (from 0), or a reason.
Answer<InverseHit> inverse(const fs::path& cli, const Snapshot& snap, std::uint64_t page, double x, double y,
                           std::chrono::milliseconds deadline = kDeadline);

// The readers of the program's output (exposed for tests).
std::vector<ForwardHit> parse_view(std::string_view out);
std::optional<InverseHit> parse_edit(std::string_view out);

// A number in its shortest decimal form without an exponent ("3", "1.5", "0.1").
std::string shortest(double v);
// The "hits" member of a forward reply: "page", "x", "y", "w", "h" per hit (a value that
// is not finite becomes null).
nlohmann::json hits_json(const std::vector<ForwardHit>& hits);

}  // namespace vornd::synctex
