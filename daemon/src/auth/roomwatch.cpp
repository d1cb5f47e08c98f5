#include "roomwatch.h"

#include "freeroom.h"

namespace vornd::auth {

namespace {

// Whether the volume has less than `low` bytes, or kLowEntries file entries, left for the
// programs the daemon starts.
bool below(const sys::RoomOf& volume, std::uint64_t low) {
    const auto room = volume.now();
    if (!room) return false;
    if (room->bytes < low) return true;
    // Where the counts cannot tell whether the volume still takes that much from this
    // process (freeroom.h), the volume is asked.
    if (room->surely < low && !volume.takes(low)) return true;
    // A file system without a count of file entries reports none in all.
    return room->entries && *room->entries < RoomWatch::kLowEntries;
}

}  // namespace

bool short_of_room(const sys::RoomOf& volume) { return below(volume, RoomWatch::kLowRoom); }

bool short_of_room(const std::filesystem::path& dir) { return short_of_room(sys::RoomOf(dir)); }

bool short_of_room_for(const std::filesystem::path& dir, std::uint64_t bytes) {
    const std::uint64_t low = bytes > UINT64_MAX - RoomWatch::kLowRoom ? UINT64_MAX : bytes + RoomWatch::kLowRoom;
    return below(sys::RoomOf(dir), low);
}

RoomWatch::RoomWatch(const std::vector<std::filesystem::path>& dirs) {
    for (const auto& d : dirs) volumes_.emplace_back(d);
}

bool RoomWatch::look() {
    if (short_) return true;
    for (const auto& v : volumes_)
        if (short_of_room(v)) short_ = true;
    return short_;
}

}  // namespace vornd::auth
