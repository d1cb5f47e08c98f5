// Points where the daemon's own code stops halfway, inside a system call, until the test
// lets it go: so that a test acts (stages a file, moves a folder, takes a job's writes
// back) while a walk of the folders or a write of the daemon's is under way, at that exact
// moment and never at a guess of time. The code under test is the daemon's as it ships:
// the kernel holds it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vornd_test {

// A file whose next open for writing, through any other descriptor, waits until the test
// lets it go: a write lease on it, which the kernel breaks only once its holder gives it up
// (or after the system's lease-break time, 45 s as it comes).
class HeldOpen {
public:
    // Takes the lease on the file at `path`, which nothing else may hold open.
    explicit HeldOpen(const std::filesystem::path& path);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    // Empty when the lease is taken; else why the machine refused it.
    const std::string& refused() const { return refused_; }
    // Waits until an open of the file waits on the lease; false when none came within
    // `bound` (a failure bound only).
    bool wait_opening(std::chrono::milliseconds bound);
    // Lets the open go on; nothing once done.
    void release();

private:
    int fd_ = -1;
    std::string refused_;
};

// Bytes that a read of them (a write(2) from them) waits on until the test lets it go:
// pages of memory the kernel fills only when told (userfaultfd).
class HeldBytes {
public:
    explicit HeldBytes(std::size_t size);
    ~HeldBytes();
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    // Empty when the pages are held; else why the machine refused them.
    const std::string& refused() const { return refused_; }
    // The bytes, untouched until read.
    std::string_view view() const { return {base_, size_}; }
    // Waits until a read of them waits; false when none came within `bound`.
    bool wait_touched(std::chrono::milliseconds bound);
    // Fills every byte with `fill` and lets every waiting read go on; nothing once done.
    void release(char fill);

private:
    int uffd_ = -1;
    char* base_ = nullptr;
    std::size_t size_ = 0, mapped_ = 0;
    bool released_ = false;
    std::string refused_;
};

// Whether the thread `tid` of this process waits on a lock now (in a futex wait).
bool waits_on_a_lock(pid_t tid);

}  // namespace vornd_test
