/*
 * Stops a system call partway by two kernel means: a file lease that blocks a conflicting open,
 * and unfilled memory pages that block whoever reads them. Both classes go through the same steps:
 * construct, check refused(), start the work in another thread, wait for it to block, then
 * release. Their destructors release too, so nothing stays held past its scope.
 */
#include "midway.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/support.h"

namespace vornd_test {

namespace {

// Reads errno, so it must come before any cleanup call that could change it.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

HeldOpen::HeldOpen(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        refused_ = failed("opening the file to hold");
        return;
    }
    // The kernel tells the holder of a lease that an open waits on it by a signal: one
    // whose default is to be ignored, since the test looks at the lease itself.
    if (::fcntl(fd_, F_SETSIG, SIGURG) != 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
        refused_ = failed("taking a write lease");
        ::close(fd_);
        fd_ = -1;
    }
}

HeldOpen::~HeldOpen() { release(); }

bool HeldOpen::wait_opening(std::chrono::milliseconds bound) {
    // A lease an open waits on reads as the lease it is being broken to: none.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_WRLCK) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fd_ >= 0;
}

void HeldOpen::release() {
    if (fd_ < 0) return;
    (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
}

HeldBytes::HeldBytes(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, the unit the kernel holds and fills: with 4096-byte pages a size
    // of 5000 maps 8192.
    mapped_ = (size + page - 1) / page * page;
    // poll reports an error on a blocking userfaultfd, so wait_touched needs O_NONBLOCK here.
    uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd_ < 0) {
        refused_ = failed("userfaultfd");
        return;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (::ioctl(uffd_, UFFDIO_API, &api) != 0 || at == MAP_FAILED) {
        refused_ = failed("setting up the held pages");
        if (at != MAP_FAILED) ::munmap(at, mapped_);
        return;
    }
    // Kept before the registration, so the destructor unmaps the pages even when that is refused.
    base_ = static_cast<char*>(at);
    uffdio_register reg{};
    reg.range = {reinterpret_cast<unsigned long>(base_), mapped_};
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) refused_ = failed("holding the pages");
}

HeldBytes::~HeldBytes() {
    release(0);
    if (base_) ::munmap(base_, mapped_);
    if (uffd_ >= 0) ::close(uffd_);
}

bool HeldBytes::wait_touched(std::chrono::milliseconds bound) {
    if (!refused_.empty()) return false;
    pollfd p{uffd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    uffd_msg msg{};
    // Takes one fault message off the descriptor, so a second call waits for another fault.
    return ::read(uffd_, &msg, sizeof msg) == static_cast<ssize_t>(sizeof msg) && msg.event == UFFD_EVENT_PAGEFAULT;
}

void HeldBytes::release(char fill) {
    if (released_ || !refused_.empty() || !base_) return;
    released_ = true;
    // Filled whole at once: a waiting read wakes, and no later read waits.
    std::vector<char> bytes(mapped_, fill);
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<unsigned long>(base_);
    copy.src = reinterpret_cast<unsigned long>(bytes.data());
    copy.len = mapped_;
    (void)::ioctl(uffd_, UFFDIO_COPY, &copy);
}

bool waits_on_a_lock(pid_t tid) {
    const std::string call = qvtest::proc_file_text("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The text begins with the number of the system call the thread is blocked in; the space keeps
    // a longer number with the same first digits from matching. A condition variable's wait is a
    // futex call too, and counts.
    return call.starts_with(std::to_string(SYS_futex) + " ");
}

}  // namespace vornd_test
