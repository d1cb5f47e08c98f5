/*
 * Resolves the daemon's default paths and turns text from arguments and the environment into
 * checked values. Numbers from both sources end in parse_u64, but failures part ways: an option's
 * error goes back to the caller with the option and value named, while a bad environment number
 * reads as unset. ArgCursor keeps a position in the argument list, so an option must be read with
 * next() before its value is asked for.
 */
#include "args.h"

#include <cstdlib>
#include <limits>
#include <ostream>

#include "jsonx.h"
#include "sys.h"
#include "text.h"

namespace vornd {

namespace fs = std::filesystem;

fs::path default_state_dir() {
    // Read raw, not as text, so a path that is not valid UTF-8 still works. A variable set to
    // nothing counts as set and ends the search.
    if (auto v = cli::env_raw("VORN_STATE_DIR")) return fs::path(*v);
    if (auto v = cli::env_raw("VORND_STATE_DIR")) return fs::path(*v);
    if (auto home = cli::env_raw("HOME")) return fs::path(*home) / ".vornd/state";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ".vornd/state";
}

Result<fs::path> absolute_state_dir(const fs::path& dir) {
    if (auto made = sys::create_dir_all(dir, 0777); !made)
        return std::move(made).error().context("creating state dir " + text::quoted(dir));
    std::error_code ec;
    // canonical() fails on a path that does not exist, hence the creation first.
    fs::path canon = fs::canonical(dir, ec);
    if (ec) return Error::os(ec.value()).context("canonicalizing state dir " + text::quoted(dir));
    return canon;
}

fs::path default_quarvelle_headless() {
    // Fixed when the daemon is built: the preview driver built beside it.
    return fs::path(QV_DEFAULT_QUARVELLE_HEADLESS);
}

namespace cli {

Result<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return Error::msg("cannot parse integer from empty string");
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Error::msg("invalid digit found in string");
    // All characters are checked before any arithmetic, so a long string with a stray letter
    // reports the digit, not the size.
    for (char c : digits)
        if (c < '0' || c > '9') return Error::msg("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : digits) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, a final 5 gives exactly the maximum and passes; a 6 lowers the
        // limit to ...160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return Error::msg("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

Result<std::uint32_t> parse_u32(std::string_view s) {
    auto v = parse_u64(s);
    if (!v) {
        // A 64-bit overflow is a 32-bit overflow too.
        return std::move(v).error();
    }
    if (*v > std::numeric_limits<std::uint32_t>::max()) return Error::msg("number too large to fit in target type");
    return static_cast<std::uint32_t>(*v);
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> env_raw(const char* name) {
    const char* v = ::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
    auto v = env_raw(name);
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> env_trimmed_u64(const char* name) {
    auto v = env_text(name);
    if (!v) return std::nullopt;
    auto n = parse_u64(trim(*v));
    if (!n) return std::nullopt;
    return *n;
}

template <class T>
Result<T> ArgCursor::number_value(Result<T> (*parse)(std::string_view)) {
    // Taken before value() moves i_ on; afterwards i_ - 1 would be the value.
    const std::string& option = args_[i_ - 1];
    auto v = value();
    if (!v) return std::move(v).error();
    auto n = parse(*v);
    if (!n) return Error::msg("invalid value " + text::quoted(*v) + " for " + option + ": " + n.error().message());
    return n;
}

Result<std::uint64_t> ArgCursor::u64_value() { return number_value(parse_u64); }
Result<std::uint32_t> ArgCursor::u32_value() { return number_value(parse_u32); }

void print_json_line(const Io& io, const nlohmann::json& j) {
    std::string line = jsonx::dump(j);
    std::unique_lock<std::mutex> lk;
    if (io.out_lock) lk = std::unique_lock<std::mutex>(*io.out_lock);
    io.out << line << '\n';
    io.out.flush();
    // Without the reset, one failed write would make the stream drop every later line.
    io.out.clear();  // write errors are ignored
}

}  // namespace cli

}  // namespace vornd
