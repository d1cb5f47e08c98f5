#include "roomwatch.h"

#include <utility>

#include "freeroom.h"

namespace vornd::auth {

bool short_of_room(const std::filesystem::path& dir) {
    const auto room = sys::free_room(dir);
    if (!room) return false;
    if (room->bytes < RoomWatch::kLowRoom) return true;
    // A file system without a count of file entries reports none in all.
    return room->entries && *room->entries < RoomWatch::kLowEntries;
}

RoomWatch::RoomWatch(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {}

bool RoomWatch::look() {
    if (short_) return true;
    for (const auto& d : dirs_)
        if (short_of_room(d)) short_ = true;
    return short_;
}

}  // namespace vornd::auth
