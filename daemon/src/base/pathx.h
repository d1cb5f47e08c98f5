// Text conversions of paths, and two small owned types of the tool runner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <sys/types.h>

#include "error.h"
#include "fd.h"

namespace vornd::pathx {

// The path as text: bytes taken as UTF-8, invalid sequences as U+FFFD.
std::string slash(const std::filesystem::path& p);
// The text to compare paths by when case must not matter; ext4 folds nothing.
std::string fold_case(std::string_view s);
// The part of `path` after "dir/", or nothing when the path does not lie strictly
// below the directory (trailing "/" of dir ignored; no normalisation).
std::optional<std::string> strip_dir(std::string_view path, std::string_view dir);
// The explanation the format repair gives for a temporary folder it had to keep.
std::string unreplaced_temp_note(const std::filesystem::path& folder);

// ---- joining paths that come from outside (host ops, logs, manifests, TeX output) ------

// A relative path that may be joined below a folder: not empty, not absolute, no ".."
// and no NUL byte. Returns it with "." and empty pieces dropped; an error
// (invalid input) naming the problem otherwise.
Result<std::string> checked_relative(std::string_view rel);

// A folder opened by its path: the descriptor files in it are reached through, and the
// path it was opened by (for messages, and for readers that go by path).
struct Dir {
    std::filesystem::path path;
    UniqueFd fd;
};

// Opens base/rel without ever leaving base: `rel` must pass checked_relative, and every
// component below base is opened without following a symbolic link, so a symlinked
// parent (or a symlink as the last component) is refused with ELOOP/ENOTDIR. With
// `create_parents`, missing folders on the way are made (0777 before the umask).
// `flags` are open(2) flags for the last component (O_CLOEXEC and O_NOFOLLOW are added).
Result<UniqueFd> open_beneath(const std::filesystem::path& base, std::string_view rel, int flags, mode_t mode = 0666,
                              bool create_parents = false);
// The same walk from an open folder, stopping before the last component: the folder
// that holds it, and its name. Nothing is opened past `dir` through a link.
struct Parent {
    UniqueFd dir;
    std::string name;
};
Result<Parent> parent_beneath(int dir, std::string_view rel, bool create_parents = false);

// Makes base/rel a real folder, walking down from base without following a link: a
// symbolic link (or any other entry that is not a folder) met on the way is removed as
// an entry, its target untouched, and a folder is made in its place. Returns the folder
// opened. For the daemon's own folders in a session, where a planted link would steer
// its clean-up and its writes elsewhere; run right before each step that writes there,
// which then reaches its files through the descriptor. `rel` must pass checked_relative.
Result<UniqueFd> real_dir_beneath(const std::filesystem::path& base, std::string_view rel);
// real_dir_beneath for a folder named by its whole path: the part of `dir` below `base`
// is made real (base itself is trusted, and made when missing). A `dir` that does not
// lie below base is made when missing and opened without following a final link.
Result<Dir> real_dir_below(const std::filesystem::path& base, const std::filesystem::path& dir);

// Opens the entry `name` of the open folder `dir` (a path, with AT_FDCWD) as a new empty
// file for writing, which messages call `shown`: whatever stood at the name (a file an
// earlier run wrote, a link, a FIFO, a folder) is removed as an entry first, never
// followed, and the file is made with O_EXCL|O_NOFOLLOW. So a link, or a second name of
// another file, planted at the name cannot steer the write: for the daemon's own files,
// which a document's Lua can reach.
Result<UniqueFd> create_fresh_at(int dir, const std::filesystem::path& shown, std::string_view name,
                                 mode_t mode = 0666);
// Makes the entry `name` of the open folder `dir` a new empty folder, what stood there
// removed first as remove_tree_at removes it (no link followed), and opens it without
// following a link. `shown` names it in messages and is the path of the folder returned.
Result<Dir> fresh_dir_at(int dir, const std::filesystem::path& shown, std::string_view name);

// Writes all of `bytes` at the descriptor's offset: write(2) may stop at any count short of
// what it was given (a volume that runs out of room part-way writes what fits, and only the
// next write fails), so it writes on from where each one stopped. 0, or the errno of the
// write that failed (EINTR retried); one that makes no progress is EIO.
int write_all(int fd, std::string_view bytes);

// Writes `bytes` to `path` (created with `mode` or truncated) in place, for a file no other
// reader takes before the caller has it whole (written beside the name it is announced by
// and renamed there, or read back by the caller alone): every byte through write_all and the
// close checked, or an error, with what it wrote left for the caller to remove.
Status write_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Writes a file so that it appears whole: the bytes go to a fresh sibling created with
// O_EXCL|O_NOFOLLOW under a random name, are flushed to the disk (unless `flush` is
// Flush::no: a copy nothing reads after a crash need not wait for the disk), and the
// sibling is renamed over `dest`. On failure the sibling is removed and `dest` is unchanged.
enum class Flush : bool { no = false, yes = true };
Status write_whole(const std::filesystem::path& dest, std::string_view bytes, mode_t mode = 0666,
                   Flush flush = Flush::yes);
// write_whole of the entry `name` (one component) of an open folder, which messages call
// `shown`; nothing is followed.
Status write_whole_at(int dir, const std::filesystem::path& shown, std::string_view name, std::string_view bytes,
                      mode_t mode = 0666, Flush flush = Flush::yes);
// Whether the entry `entry` is a sibling that write_whole made for the file `dest` (one
// component) and left behind, a writer killed before its rename: a temporary of its own,
// never another's file.
bool whole_write_sibling(std::string_view entry, std::string_view dest);
// write_whole_at up to its rename, for a caller with a rule of its own for a rename that
// fails: the sibling written whole, flushed as `flush` says and closed, each step checked.
// Returns the sibling's name in `dir`, which the caller renames over `name` or removes; on
// failure the sibling is removed.
Result<std::string> write_sibling_at(int dir, const std::filesystem::path& shown, std::string_view name,
                                     std::string_view bytes, mode_t mode = 0666, Flush flush = Flush::yes);
// Copies the file `from` (links followed) to `to`, which must not exist (EEXIST): a whole
// copy or an error, never a copy cut short or of mixed bytes taken for whole. Every byte
// the file opened holds is written, a short write written on, and the copy's size checked
// against what the writes took. A source that may have changed as it was read (read to
// another size than it had, or its change time moved, as a write moves it and so do a
// mode, a link, a rename or an attribute set) is copied again from its start, and only one
// that changes through every copy (a few) is an error: the copy holds the bytes of one
// read during which nothing changed them. A new file renamed over the name meanwhile is
// not followed: the copy is of the file the name held as it began. A failed write (ENOSPC
// or EDQUOT, as the system said it, so that a caller can tell a volume that ran out of
// room), a failed close, or a source that is no regular file is an error, and what it made
// at `to` is removed. The copy has the source's permissions and is not flushed to the disk.
Status copy_whole(const std::filesystem::path& from, const std::filesystem::path& to);
// copy_whole to the entry `to` of the open folder `dir`, which messages call `shown`.
Status copy_whole_at(const std::filesystem::path& from, int dir, const std::filesystem::path& shown,
                     std::string_view to);
// Removes the entry `name` of an open folder and, when it is a folder, everything in it,
// without following any link (a link is removed as an entry). A missing entry is no error.
// Folders nested to any depth go with a few descriptors (treewalk.h); what cannot be
// removed stays, with the folders that hold it, and the first failure is returned.
Status remove_tree_at(int dir, std::string_view name);
// remove_tree_at of the entry a path names (its folder reached by its path; a link as the
// last part is removed as an entry), where std::filesystem::remove_all would hold a
// descriptor for each folder it is in.
Status remove_tree(const std::filesystem::path& path);

// What the tool runner did about the temporary folder it hands to a tool.
struct TempDecision {
    struct Unchanged {};
    struct Unreplaced {
        std::filesystem::path from;
    };
    struct Replaced {
        std::filesystem::path from;
        std::filesystem::path to;
    };
    std::variant<Unchanged, Unreplaced, Replaced> v;

    // Log form: the variant name, then its fields by name.
    std::string display() const;
    friend bool operator==(const TempDecision& a, const TempDecision& b);
};

// A directory owned by its holder and removed with its content when released
// (failures ignored).
class OwnRunDir {
public:
    explicit OwnRunDir(std::filesystem::path p) : path_(std::move(p)) {}
    OwnRunDir(OwnRunDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    OwnRunDir& operator=(OwnRunDir&& o) noexcept {
        if (this != &o) {
            release();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    OwnRunDir(const OwnRunDir&) = delete;
    OwnRunDir& operator=(const OwnRunDir&) = delete;
    ~OwnRunDir() { release(); }
    const std::filesystem::path& path() const { return path_; }

private:
    void release();
    std::filesystem::path path_;
};

}  // namespace vornd::pathx
