// The rules every host-given path passes before it touches a project's mirror folder:
// validation, the safe join below the mirror, the mirror file system's name folding, the
// conflicts inside one stage batch, the atomic write that puts a staged file in place,
// and the smallest replacement that updates an open text in the preview driver.
//
// Everything here is pure or touches only the paths it is given, and may run on any
// thread. The only shared state is the pair of hash keys, drawn once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fd.h"
#include "hostwrites.h"
#include "reasons.h"
#include "siphash.h"

namespace vornd::mirror {

namespace fs = std::filesystem;
using reasons::Reason;

// The mirror's own state folder; no host path may begin with it.
inline constexpr std::string_view kReserved = ".vornd";

// Nothing when the host path is acceptable, else stage:unsafe_path or
// stage:reserved_path. The reserved rule comes before the component rules, so
// ".vornd/../x" is reserved rather than unsafe.
std::optional<Reason> validate_rel_path(std::string_view path);

// How the mirror's file system compares names. ext4 folds nothing; tests inject a fold.
struct NameFold {
    bool case_fold = false;  // names differing only in letter case are one file
    bool unicode = false;    // names differing only in normalisation are one file

    bool folds() const { return case_fold || unicode; }
    // Debug form: "NameFold { case: true, unicode: false }".
    std::string debug() const;
    // Creates pairs of probe files in `dir` to learn how its file system folds. Never
    // fails: a probe file that cannot be made leaves that half false.
    static NameFold probe(const fs::path& dir);
    // The fold key of a name: NFD when unicode, then per-character full lower case (and
    // NFD again) when case; the name itself when nothing folds. "/" is never changed.
    static std::string key(const NameFold& fold, std::string_view name);
    friend bool operator==(const NameFold&, const NameFold&) = default;
};

// True when the path's first component is the reserved name under a folding fold.
bool reserved_under(std::string_view path, const NameFold& fold);

// root joined with path, after validate_rel_path and a check that the nearest existing
// ancestor resolves inside root. The final component is never resolved. On refusal the
// reason goes to *why when given.
std::optional<fs::path> safe_join(const fs::path& root, std::string_view path, Reason* why = nullptr);

// SipHash-1-3 keyed with the per-process keys. Feeding bytes one at a time or at once
// gives the same value, so every prefix of a key can be hashed in one pass.
class StrHasher {
public:
    StrHasher();
    void update(std::string_view bytes) { h_.update(bytes); }
    void update(char c) { h_.update(c); }
    std::uint64_t value() const { return h_.finish(); }  // more bytes may follow

private:
    SipHash13 h_;
};
std::uint64_t str_hash(std::string_view s);

// Two paths that cannot both be staged.
struct PathConflict {
    enum class Kind { FileAndFolder, SameFile, NeedsFolder, HoldsFiles, OtherSpelling };
    std::string a;  // the path being staged
    std::string b;  // the other path (another entry, or a path found in the mirror)
    Kind kind = Kind::SameFile;
    // "path conflict: " and the kind's text, with a and b in debug form.
    std::string message() const;
};

// One entry of a stage batch as batch_conflict sees it: the body bytes (decoded base64
// bodies, text bytes, or empty for a body that does not decode).
struct BatchEntry {
    std::string_view path;
    std::string_view body;
};
// The first conflict among the entries of one batch, in batch order: the same file under
// two spellings or twice with different bodies, then a path that is also another's folder.
std::optional<PathConflict> batch_conflict(const std::vector<BatchEntry>& entries, const NameFold& fold);

// Writes `data` so that `target` appears whole: missing parent folders are made, the
// bytes go to ".vornd-stage-<pid>-<random>" beside the target (created with
// O_EXCL|O_NOFOLLOW, so nothing planted at that name is written through), and the
// temporary file is renamed onto the target. No synchronisation to disk is asked for.
Status atomic_write(const fs::path& target, std::string_view data);
// The same for a file below `root`, whose parent is opened beneath root one component at
// a time without following links: a linked ancestor cannot steer the write elsewhere.
// `noted`, when given, is told of the file and every folder the write makes, as it makes
// them (hostwrites.h).
Status atomic_write_beneath(const fs::path& root, std::string_view rel, std::string_view data,
                            HostWrites* noted = nullptr);
// Opens root/rel_dir one component at a time, never through a link, making missing
// folders (0777 before the umask) on the way; `noted` as above.
Result<UniqueFd> open_dir_beneath(const fs::path& root, std::string_view rel_dir, HostWrites* noted = nullptr);

struct Delta {
    std::string replacement;
    std::uint64_t start = 0;    // byte offset into the old text
    std::uint64_t removed = 0;  // old bytes replaced
    friend bool operator==(const Delta&, const Delta&) = default;
};
// The smallest single replacement turning old into new, on character boundaries of
// both; nothing when they are equal.
std::optional<Delta> minimal_delta(std::string_view old_text, std::string_view new_text);

}  // namespace vornd::mirror
