// Private temporary folders for converters and TeX Live tools: each started tool gets a
// fresh folder "<daemon pid>-<n>" under its project's converter root, named by TMPDIR,
// TMP and TEMP, and removed when the tool is done. The tool runs in its own process group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "spawn.h"

namespace vornd::convtmp {

// The converter temporary root of one project: "convtmp" inside the project folder,
// made absolute against the current folder when possible.
class Root {
public:
    static Root of_project(const std::filesystem::path& project_dir);
    explicit Root(std::filesystem::path p) : path_(std::move(p)) {}
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One tool's private folder; releasing it removes the whole tree, failures ignored.
class PrivateTmp {
public:
    explicit PrivateTmp(std::filesystem::path p) : path_(std::move(p)) {}
    PrivateTmp(PrivateTmp&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    PrivateTmp& operator=(PrivateTmp&& o) noexcept;
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;
    ~PrivateTmp() { release(); }
    const std::filesystem::path& path() const { return path_; }
    void release();

private:
    std::filesystem::path path_;
};

// A folder that could not be created; carried as the payload of the error
// "could not create the converter's temporary folder \"<dir>\"" over the system error.
struct DirError {
    std::filesystem::path dir;
    int source = 0;
};

// Process-wide sequence of private folder numbers.
namespace private_in {
extern std::atomic<std::uint64_t> N;
}

// Nothing when converter filters can use the folder path, else why not: a double quote,
// percent sign or apostrophe, a control byte, or more than 680 bytes.
std::optional<std::string> unsafe_for_filter(std::string_view path);
inline constexpr std::size_t kMaxFilterPathBytes = 680;

struct Started {
    spawn::Child child;
    std::optional<PrivateTmp> tmp;
};

// Makes the private folder (unless the root is unsafe for filters), points TMPDIR, TMP
// and TEMP at it, and starts the command in a new process group of its own.
Result<Started> spawn(spawn::Command cmd, const Root& root);

}  // namespace vornd::convtmp
