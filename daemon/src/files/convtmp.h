// Private temporary folders for converters, TeX Live tools and the preview driver: each
// started program gets a fresh folder "<daemon pid>-<n>" under a root of its project's
// session folder, named by TMPDIR, TMP and TEMP, and removed when the program is done. The
// program runs in its own process group. The authoritative build's root ("convtmp") and
// the preview's ("previewtmp", whose driver hands its folder on to Ghostscript and
// mktexpk) are siblings: the authoritative job counts what its tools write in its root
// toward its bound (writebound.h), which the preview's conversions must not eat into.
// A session's open empties both, so a folder a killed daemon's program left goes with the
// next open, and its close removes them.
//
// Where the session folder's path cannot go on a filter's command line (unsafe_for_filter:
// a home "/home/o'brien", a state folder ".../100%/..."), the programs are told another
// path to the same folders, through the session's alias (open_alias): what they write
// still lands in the session's roots, counted and removed with them.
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

inline constexpr const char* kConverterRoot = "convtmp";
inline constexpr const char* kPreviewRoot = "previewtmp";

// A temporary root of one project: the folder, and the path its programs are told (the
// same, or the folder's name under the session's alias).
class Root {
public:
    // `name` inside the project folder, made absolute against the current folder when
    // possible; told through `alias` (open_alias) when one is given.
    static Root of_project(const std::filesystem::path& project_dir, const char* name = kConverterRoot,
                           const std::optional<std::filesystem::path>& alias = std::nullopt);
    // A root whose programs are told its own path.
    Root(std::filesystem::path p) : path_(std::move(p)) {}
    Root(std::filesystem::path p, std::optional<std::filesystem::path> told)
        : path_(std::move(p)), told_(std::move(told)) {}
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& told() const { return told_ ? *told_ : path_; }

private:
    std::filesystem::path path_;
    std::optional<std::filesystem::path> told_;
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

// Makes the private folder, points TMPDIR, TMP and TEMP at it (by the root's told path),
// and starts the command in a new process group of its own. A converter (`filters`) puts
// the folder's path on the command lines of its filters (dvipdfm-x's Ghostscript, the
// preview's Ghostscript output file), where some paths do not fit (unsafe_for_filter):
// told such a path (the session has no alias) it gets no folder and keeps the inherited
// TMPDIR. Any other program gets its folder whatever the path: TeX Live's mktex scripts,
// whose METAFONT writes its log there, quote it.
Result<Started> spawn(spawn::Command cmd, const Root& root, bool filters = true);

// The session's alias, for a session folder whose roots' paths a filter cannot take: a
// folder "vornd-<16 hex digits>" of mode 0700 in the daemon's temporary folder (TMPDIR
// when it is absolute and fits a filter, else /tmp), holding one link, "s", to the session
// folder. The folder is made by mkdir under a fresh random name, which fails on any entry
// already there, so no other user's folder or link is taken for it, and none can change
// the link in it. Its path is recorded in the session's file "tmpalias" before it is made,
// so that whichever way a session ends, the next open finds it.
//
// open_alias removes the alias an earlier session recorded (remove_alias) and, when the
// session's roots need one, makes a new one: the path to tell for the session folder
// ("<alias>/s"). Nothing when none is needed, or when none could be made (logged: the
// converters then keep the inherited TMPDIR, as spawn says).
std::optional<std::filesystem::path> open_alias(const std::filesystem::path& session);
// Removes the recorded alias and the record: only a real folder of this user by an alias's
// name in the folder aliases are made in (that folder by its device and inode, however the
// record or TMPDIR spell its path), holding nothing but the link "s" to `session` (the
// record is a file a document's Lua can write, and may name another session's alias).
void remove_alias(const std::filesystem::path& session);
inline constexpr const char* kAliasRecord = "tmpalias";

}  // namespace vornd::convtmp
