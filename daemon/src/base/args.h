// What the commands share below the program's entry: their arguments, where their output
// goes, option values and environment fall-backs, the state folder and the preview driver
// they default to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vornd {

using Args = std::vector<std::string>;

// Where output goes; the program uses std::cout and std::cerr.
struct Io {
    std::ostream& out;
    std::ostream& err;
    std::mutex* out_lock = nullptr;  // held while one output line is written
};

// VORN_STATE_DIR, else VORND_STATE_DIR, else ~/.vornd/state (the temporary folder's
// .vornd/state without a HOME).
std::filesystem::path default_state_dir();
// Creates the folder (and its parents) and returns its canonical path.
Result<std::filesystem::path> absolute_state_dir(const std::filesystem::path& dir);
// The preview driver built beside the daemon.
std::filesystem::path default_quarvelle_headless();

// Option values and environment fall-backs.
namespace cli {

// An unsigned decimal: digits only, at most one leading "+". Errors carry the messages
// "cannot parse integer from empty string", "invalid digit found in string" and
// "number too large to fit in target type".
Result<std::uint64_t> parse_u64(std::string_view s);
Result<std::uint32_t> parse_u32(std::string_view s);
std::string_view trim(std::string_view s);

// A variable's bytes, present even when empty.
std::optional<std::string> env_raw(const char* name);
// A variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// Trimmed number; nothing when unset, not text or not a number.
std::optional<std::uint64_t> env_trimmed_u64(const char* name);

// Reads options left to right; a value-taking option consumes the next argument.
class ArgCursor {
public:
    explicit ArgCursor(const Args& args) : args_(args) {}
    bool done() const { return i_ >= args_.size(); }
    const std::string& next() { return args_[i_++]; }
    // The next argument as the value of the option just read, or an error naming that
    // option ("--state-dir needs a value") when there is none.
    Result<std::string> value() {
        if (done()) return Error::msg(args_[i_ - 1] + " needs a value");
        return next();
    }
    // The next argument as the value of a numeric option. An error names the option and
    // the value as well as the fault: a user who mistyped one of several numbers learns
    // which ("invalid value \"abc\" for --quiet-ms: invalid digit found in string").
    Result<std::uint64_t> u64_value();
    Result<std::uint32_t> u32_value();

private:
    template <class T>
    Result<T> number_value(Result<T> (*parse)(std::string_view));

    const Args& args_;
    std::size_t i_ = 0;
};

// Prints a JSON value as one compact line under the output lock, flushed at once.
void print_json_line(const Io& io, const nlohmann::json& j);

}  // namespace cli

}  // namespace vornd
