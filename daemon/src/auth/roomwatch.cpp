#include "roomwatch.h"

#include "freeroom.h"

namespace vornd::auth {

bool short_of_room(const sys::RoomOf& volume) {
    const auto room = volume.now();
    if (!room) return false;
    if (room->bytes < RoomWatch::kLowRoom) return true;
    // Where the counts cannot tell whether the volume still takes that much from this
    // process (freeroom.h), the volume is asked.
    if (room->surely < RoomWatch::kLowRoom && !volume.takes(RoomWatch::kLowRoom)) return true;
    // A file system without a count of file entries reports none in all.
    return room->entries && *room->entries < RoomWatch::kLowEntries;
}

bool short_of_room(const std::filesystem::path& dir) { return short_of_room(sys::RoomOf(dir)); }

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
