// A small volume that really runs out of room: a tmpfs, or an ext4 image through a loop
// device, mounted in a mount namespace of the calling thread, so the thread (and the
// processes it starts) write real files that hit the volume's end while the rest of the
// machine sees nothing of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace qvtest {

class SmallVolume {
public:
    SmallVolume();
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Mounts a tmpfs with `options` ("size=16m", "size=4m,nr_inodes=64") at `dir`, which
    // must exist. Empty when mounted; else why the machine refused (the caller ends the
    // test with QVTEST_SKIP_NO_VOLUME, naming it). With `type` "ramfs", a ramfs: no bound
    // on what it holds, and no room given to a file ahead of its writes (no fallocate).
    std::string mount_at(const std::filesystem::path& dir, const std::string& options, const char* type = "tmpfs");
    // Mounts a new ext4 file system of `bytes` at `dir`, made in a file of its own (removed
    // once mounted) through a loop device, as mount_at does a tmpfs: a volume that gives a
    // freed inode number to the next file made in the folder, as the machine's disks do
    // and a tmpfs never does, with no other writer to take it first.
    // `made_with` are mkfs.ext4's options ({"-O", "bigalloc", "-C", "65536"}), `options` the
    // mount's ("resuid=65534,resgid=65534").
    std::string mount_ext4_at(const std::filesystem::path& dir, std::uint64_t bytes,
                              const std::vector<std::string>& made_with = {}, const std::string& options = {});
    // Mounts an overlayfs at `dir` whose folders are on such an ext4 volume (mounted at `dir`
    // beneath it): the usual root of a container, which gives no file handle that opens
    // (name_to_handle_at answers EOPNOTSUPP) and gives a freed inode number again, as the
    // ext4 volume of its upper folder does. With `lower`, the overlay's lower folder holds a
    // copy of what that folder holds, as a container's image built with it does: a file of
    // it opened for writing is copied up first, keeping its inode number under a new handle
    // and birth time.
    std::string mount_overlay_at(const std::filesystem::path& dir, std::uint64_t bytes,
                                 const std::filesystem::path& lower = {});
    // The root of the ext4 volume beneath such an overlay, which the overlay hides, by a path
    // of this process's (/proc/self/fd/<n>): as a container's host sees the volume, where
    // what is written takes the volume's room and lies in none of the overlay's folders.
    // Empty without an overlay.
    std::filesystem::path beneath() const;
    // Unmounts and takes the thread back to the machine's namespace; also on destruction.
    void unmount();
    // The namespace the volume is mounted in, by a path a program enters it with
    // (nsenter --mount=PATH). The daemon's code starts every program from one thread of
    // its own (spawn.cpp), whose namespace may be another: a stand-in run by a job the
    // calling thread runs enters this one first.
    std::filesystem::path ns() const { return ns_; }

private:
    // Enters a private mount namespace of the calling thread; why not, when it cannot.
    std::string enter();
    // Once `dir` is mounted.
    void mounted(const std::filesystem::path& dir);
    // Makes a new ext4 file system of `bytes` and mounts it at `dir`, in the namespace
    // entered; why not, when it cannot.
    std::string ext4_at(const std::filesystem::path& dir, std::uint64_t bytes,
                        const std::vector<std::string>& made_with = {}, const std::string& options = {});

    int home_;
    std::filesystem::path ns_;
    bool entered_ = false;
    std::filesystem::path dir_;
    int mounts_ = 0;  // at dir_, one over the other
    int beneath_ = -1;  // the ext4 volume's root beneath an overlay, O_PATH
};

// Fills the volume of the folder `dir` but for `room` bytes (to its last page when 0),
// through the files "filler" and "filler-tail" there: a file of that size keeps the room
// while the rest fills, then goes. False when nothing could be filled.
bool fill_but(const std::filesystem::path& dir, std::uint64_t room);

// Fills the volume of `dir` as fill_but does, from a folder "others" made there (mode 0777)
// and a thread of an ordinary user's (65534, with no capability), as other users fill a
// machine's disk: ext4 leaves the blocks it keeps for the super-user free. False when
// nothing could be filled.
bool fill_as_another_user(const std::filesystem::path& dir, std::uint64_t room);

// Runs `body` with an ordinary user's rights, in `home`, a folder of its own that the user
// owns and reaches, as another user's files and folders are out of its reach: run by a user
// other than root, on the calling thread in a TempDir; run by root, on a thread of its own
// that becomes user 65534 with no capability, in a mount namespace of that thread's with a
// small tmpfs of its own over /tmp (where the folder lies: the run's TMPDIR may be one only
// root enters, and gtest's captures and qvtest's TempDir are out of the user's reach there).
// Empty when it ran; else why such a user could not be had (the caller ends the test with
// QVTEST_SKIP_NEEDS_ROOT, naming it).
std::string as_ordinary_user(const std::function<void(const std::filesystem::path& home)>& body);

// Runs `body`: on the calling thread when `as_is`; else on a thread of its own that holds
// no CAP_SYS_RESOURCE, nor hands it to the programs it starts (nor to a SmallVolume's
// thread: mount one inside `body`), a writer that may write the blocks ext4 keeps for the
// super-user only where the volume names its user or group, as root in most containers.
// Empty when it ran; else why the capability could not be dropped (the caller ends the
// test with QVTEST_SKIP_NEEDS_ROOT, naming it).
std::string with_sys_resource(bool as_is, const std::function<void()>& body);
// Whether the calling thread holds CAP_SYS_RESOURCE: root in a container may not.
bool holds_sys_resource();

}  // namespace qvtest

// Ends the current test when the machine refused its volume (`refused`, from mount_at):
// only root may mount one (see needs_root).
#define QVTEST_SKIP_NO_VOLUME(refused) \
    QVTEST_SKIP_NEEDS_ROOT("a mount namespace with a small tmpfs (" << refused << ")")
