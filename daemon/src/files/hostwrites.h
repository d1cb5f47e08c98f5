// What the daemon itself makes in a project's folders while an authoritative job runs
// there: the files staging puts in place and the folders it makes for them, and the files
// a restore from the cite store puts in the published build folder. The stream's
// converters need no note: their private folders are in the converters' root, which a
// take-back counts but never touches (writebound.h).
//
// A job's tools write in the same folders (a document's \openout through the build
// folder's link to a project file, a tool the restricted \write18 runs in the working
// folder), and a job that ends short of success has what its runs made there taken back
// (writebound.h). What the daemon made is new too (staging renames a fresh file into
// place), so the take-back asks here first: what the daemon made is never the job's,
// whatever the job's own record says of its inode (a file staged twice may get back the
// inode its first version freed, which the record holds).
//
// An entry is known by its inode and by where it is: the folder it is in (that folder's
// inode) and its name there. An inode alone would not do: one staging noted and a restage
// then freed may be given to the next file a tool makes. A folder noted as a whole holds
// only the daemon's: what is below it is its too (none of the daemon's writers above makes
// one; a folder it fills itself in the job's folders would be noted so).
//
// The daemon notes from its threads, the job asks from its worker; one lock guards the
// set. The job forgets what was noted as its passes begin: what the daemon made before
// then is in the job's own record of its folders. So the set holds what the daemon made
// during one job. A take-back holds the folders still (hold_still) while it walks them:
// the daemon makes and notes each entry, and renames each file into place, under that
// hold, so that a take-back never finds one of its entries made and not yet noted.
//
// A daemon killed during the job takes that set with it. For its next session, which
// takes back what the job wrote by the note the job left of its folders (HeldNote,
// writebound.h), the files staging puts in place are recorded at the note's end as well:
// the key (treewalk::path_key) of each one's real path, from the moment the note's walk
// begins (begin_record) to the job's end (end_record). Kept in memory while the walk runs,
// they are written with the note (record_into), and each one after that is written to the
// note before its file lands at its name (staging). Written, not flushed: what a killed
// daemon wrote is in the page cache, in the order it was written, for the next open to
// read; a power cut would also take staged files, which are never flushed either, so a
// flush would cost each staged file a wait on the disk and cover nothing. A daemon
// killed between the two leaves the key of a file that did not land: the next open then
// leaves that name as it is, which at worst leaves what the job wrote there, as the note's
// lack of the file would. Recording keeps to the same hold as the rest: a file lands
// either before the walk began (the note has it as it was then) or with its key recorded.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.h"
#include "fd.h"

namespace vornd::mirror {

class HostWrites {
public:
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        ino_t folder = 0;      // the folder it is in
        std::size_t name = 0;  // its name there, as name_key
        bool whole = false;    // a folder whose whole tree is the daemon's
        auto key() const { return std::tuple(dev, ino, folder, name); }
        bool operator<(const Entry& o) const { return key() < o.key(); }
    };
    // The key of a name in its folder, as noted.
    static std::size_t name_key(std::string_view name);

    // Notes the file or folder open at `fd` under the name `name` in the folder open at
    // `dir`: a file as staging makes it under its temporary name and once more before it
    // is renamed onto its own (it keeps its inode), a folder as soon as it is made, with
    // `whole` when what will be below it is the daemon's too.
    void note(int dir, std::string_view name, int fd, bool whole = false);
    // What was noted since the job began, sorted.
    std::vector<Entry> entries() const;
    // As a job's passes begin.
    void forget();
    // The hold under which the daemon makes and renames what it notes, and a take-back
    // walks the folders.
    std::unique_lock<std::mutex> hold_still() { return std::unique_lock(still_); }

    // The record of what staging puts in place for a job's note. Each of these is called
    // under hold_still. From now on each file staged is recorded, in memory for now.
    void begin_record();
    // What was recorded since begin_record and not yet written: for the note to hold.
    std::vector<std::uint64_t> recorded();
    // The note is written: each key from now on is written into it, open at `note`, at `at`.
    void record_into(UniqueFd note, std::uint64_t at);
    // As the note goes: nothing is recorded any more.
    void end_record();
    // Before the file staging wrote lands at `name` in the folder open at `dir` (a
    // rename): its key is recorded, when a record is kept, whatever the length of the
    // folder's real path; an error when it could not be written, and the file must not land
    // then.
    Status staging(int dir, std::string_view name);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> noted_;
    std::mutex still_;
    // The record, guarded by still_: kept while recording; in `taken` until `note` is open.
    struct Record {
        bool on = false;
        std::vector<std::uint64_t> taken;
        UniqueFd note;
        std::uint64_t at = 0;  // where the next key goes: a key a failed write cut is written over
    } record_;
};

// Whether `entries` (sorted, as entries() gives them) holds the entry with the status
// `st`, named `name` in the folder whose status is `folder`; the entry noted, when it does.
const HostWrites::Entry* find_noted(const std::vector<HostWrites::Entry>& entries, const struct stat& st,
                                    const struct stat& folder, std::string_view name);

}  // namespace vornd::mirror
