// Private temporary folders for converters and TeX Live tools: each started tool gets a
// fresh folder "<daemon pid>-<n>" under its project's converter root, named by TMPDIR,
// TMP and TEMP, and removed when the tool is done. The tool runs in its own process group.
// The root lies in the project's session folder: the authoritative job counts what its
// tools write there toward its bound (writebound.h), and a session's open empties it, so
// a folder a killed daemon's tool left goes with the next open.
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
// "could not create the temporary folder \"<dir>\"" over the system error.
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

// Makes the private folder, points TMPDIR, TMP and TEMP at it, and starts the command in
// a new process group of its own. A converter (`filters`) puts the folder's path on the
// command lines of its filters (dvipdfm-x's Ghostscript), where some paths do not fit
// (unsafe_for_filter): under such a root it gets no folder and keeps the inherited
// TMPDIR. Any other program gets its folder whatever the path: TeX Live's mktex scripts,
// whose METAFONT writes its log there, quote it.
Result<Started> spawn(spawn::Command cmd, const Root& root, bool filters = true);

}  // namespace vornd::convtmp
