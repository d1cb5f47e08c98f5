// A small volume that really runs out of room: a tmpfs mounted in a mount namespace of the
// calling thread, so the thread (and the processes it starts) write real files that hit
// the volume's end while the rest of the machine sees nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvtest {

class SmallVolume {
public:
    SmallVolume();
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Mounts a tmpfs with `options` ("size=16m", "size=4m,nr_inodes=64") at `dir`, which
    // must exist. Empty when mounted; else why the machine refused (the caller skips,
    // naming it).
    std::string mount_at(const std::filesystem::path& dir, const std::string& options);
    // Unmounts and takes the thread back to the machine's namespace; also on destruction.
    void unmount();

private:
    int home_;
    bool entered_ = false;
    std::filesystem::path dir_;
};

// Writes into `path` in pieces of `chunk` bytes until the volume has no room left; the
// bytes written.
std::uint64_t fill_until_full(const std::filesystem::path& path, std::size_t chunk);

}  // namespace qvtest
