// Whether a tool's run went short of room in the folders it writes.
//
// A program the daemon runs need not say that a write of its own failed for want of room:
// xdvipdfmx, bibtex and makeindex exit 0 and say nothing with a cut output, biber too when
// some room was left (else it exits 1, or 28), xetex loses the end of an \openout file
// without a word, and Ghostscript's complaint reaches the tool log mixed with what a
// document's figures print. Nor does a look after the run settle it: by then the room may
// be back (the tool's temporary files removed, another writer done). So the watch looks
// while the tool runs and once more when it has ended, before its temporary folder goes:
// a run went short of room when any of these found a folder's file system with almost
// nothing left.
//
// A look is one statvfs of each folder's file system: "almost nothing" is less than
// kLowRoom bytes the programs the daemon starts may still write there (freeroom.h: on
// ext4, the super-user may not write the clusters it keeps from everyone, nor the blocks it
// keeps for the super-user unless the volume lets these programs write them), or fewer
// than kLowEntries free file entries. Where the counts cannot tell which side of kLowRoom
// the room is on, the look asks the volume for that much room too. A write that fails for room fills what was left
// first, so the system it failed on is below that bound right after (tools write in pieces far smaller than it); a
// volume that stays above it had room for what the tool did. The looks sample: a full
// volume that frees itself between two of them goes unseen, and the room the tool's own
// files took until it ended is seen by the look at its end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "freeroom.h"

namespace vornd::auth {

class RoomWatch {
public:
    static constexpr std::uint64_t kLowRoom = 256 << 10;
    // As few free file entries: a loop that makes files runs a volume out of them before
    // it runs out of bytes, and a tool's write fails for want of either.
    static constexpr std::uint64_t kLowEntries = 16;

    // Watches the file systems of `dirs`; a folder that cannot be looked at is passed over.
    explicit RoomWatch(const std::vector<std::filesystem::path>& dirs);

    // One look at every watched file system; remembers a moment short of room. Whether
    // a look found one short of room.
    bool look();
    // Whether a look found a file system short of room.
    bool seen_short() const { return short_; }

private:
    std::vector<sys::RoomOf> volumes_;
    bool short_ = false;
};

// Whether the file system of `dir` is short of room now, as a look of RoomWatch finds it;
// false when it cannot be asked.
bool short_of_room(const std::filesystem::path& dir);
// The same of a volume whose count is read already.
bool short_of_room(const sys::RoomOf& volume);
// Whether the file system of `dir` would be short of room now, as a look finds it, once
// `bytes` more were written there: what a tool's output lacks, which a write that failed
// for want of room lost. Asked after the tool ended, when the looks may all have fallen
// outside the moment its volume was short (the room the tool itself had taken comes back
// as it ends): a volume without room for what was lost could not have taken it then either.
bool short_of_room_for(const std::filesystem::path& dir, std::uint64_t bytes);

}  // namespace vornd::auth
