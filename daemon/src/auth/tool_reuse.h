// Reusing tool runs: a tool run (biber, makeindex) whose every input is unchanged since
// the run that wrote its outputs, and whose outputs are still what that run wrote, is
// skipped. Inputs are fingerprinted into an ordered key of facts; the record of earlier
// runs lives in memory, shared by every job of one project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "clock.h"
#include "killswitch.h"
#include "toolrun.h"

namespace vornd::auth::tool_reuse {

namespace fs = std::filesystem;
using u128 = unsigned __int128;

// A 128-bit FNV variant that mixes 8 bytes per multiplication; every write ends with its
// own length.
class Hash128 {
public:
    static constexpr u128 kBasis = (static_cast<u128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
    static constexpr u128 kPrime = (static_cast<u128>(1) << 88) + 0x13b;
    void write(std::string_view bytes);
    u128 value() const { return h_; }

private:
    u128 h_ = kBasis;
};

struct Missing {
    bool operator==(const Missing&) const = default;
};
struct Unreadable {
    bool operator==(const Unreadable&) const = default;
};
struct Digest {
    u128 value = 0;
    bool operator==(const Digest&) const = default;
};
struct StampInfo {
    std::uint64_t size = 0;
    u128 mtime_ns = 0;
    bool operator==(const StampInfo&) const = default;
};
using DigestResult = std::variant<Missing, Unreadable, Digest>;
using StampResult = std::variant<Missing, Unreadable, StampInfo>;

DigestResult file_digest(const fs::path& p);
StampResult stamp(const fs::path& p);

struct TextFact {
    std::string label;
    std::string value;
};
struct FileFact {
    std::string label;
    fs::path path;
    DigestResult digest;
};
struct StampFact {
    std::string label;
    fs::path path;
    StampResult stamp;
};
struct UnusableFact {
    std::string message;
};
using Fact = std::variant<TextFact, FileFact, StampFact, UnusableFact>;

bool same_fact(const Fact& a, const Fact& b);
std::string fact_label(const Fact& f);

class InputKey {
public:
    std::vector<Fact> facts;

    void text(std::string label, std::string value) { facts.push_back(TextFact{std::move(label), std::move(value)}); }
    void unusable(std::string message) { facts.push_back(UnusableFact{std::move(message)}); }
    // The file's content digest ("{label}: {path} is unreadable" when it cannot be read).
    void file(const std::string& label, const fs::path& path);
    // The path's size and time ("{label}: {path} cannot be looked up" on errors).
    void stamp(const std::string& label, const fs::path& path);
    void append(const InputKey& other) { facts.insert(facts.end(), other.facts.begin(), other.facts.end()); }

    u128 digest() const;
};

// The daemon's whole environment as (name, value) pairs, in the system's order.
std::vector<std::pair<std::string, std::string>> inherited_env();

// The files that decide where kpathsea finds things on a system whose TeX Live is not laid
// out as <root>/bin/<platform>: every ls-R on the search path and every texmf.cnf, as the
// given kpsewhich reports them (run through the tool runner, its output in the tool log
// "vornd-kpsewhich-tree.tool.txt" in `log_dir`). Empty when kpsewhich cannot be run.
std::vector<fs::path> kpathsea_config_files(const fs::path& kpsewhich, const fs::path& log_dir);

// One planned tool invocation.
struct ToolCall {
    fs::path program;
    std::vector<std::string> args;
    fs::path cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<std::string, std::string>> inherited;
    bool fold_case = false;
    // Further files of the TeX Live tree whose change invalidates reuse (kpathsea_config_files).
    std::vector<fs::path> tree_files;

    std::string env_label(std::string_view name) const;
    std::optional<std::string> var(std::string_view name) const;
    InputKey common() const;
    // Runs the tool through the tool runner: no watchdog, no inherited descriptor, tool
    // kind "other", no private temporary folder.
    Result<ToolRun> run(Clock::duration deadline, const KillSwitch& kill, const fs::path& tool_log) const;
};

// The record of earlier runs per tool name; copies share one store.
class ToolOutputs {
public:
    ToolOutputs();
    // True when the tool must run; false when the outputs in `dir` of the recorded run with
    // an equal key can be used as they are.
    bool decide(const std::string& tool, const InputKey& key, const fs::path& dir) const;
    // Records a finished run (only a successful one whose first output exists and whose
    // inputs did not change while it ran).
    void ran(const std::string& tool, const InputKey& key, bool succeeded, const fs::path& dir,
             const std::vector<std::string>& outputs) const;
    bool has_record(const std::string& tool) const;

private:
    struct Record {
        u128 digest = 0;
        std::vector<Fact> facts;
        std::vector<std::pair<std::string, DigestResult>> outputs;
    };
    struct State {
        std::mutex mu;
        std::map<std::string, Record> records;
    };
    std::shared_ptr<State> s_;
};

}  // namespace vornd::auth::tool_reuse
