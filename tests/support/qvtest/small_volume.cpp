#include "small_volume.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

namespace {

// An open descriptor, closed with this.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes into `path` in pieces of `chunk` bytes until the volume has no room left; the
// bytes written.
std::uint64_t fill_until_full(const std::filesystem::path& path, std::size_t chunk) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::string bytes(chunk, 'x');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return total;
}

// A folder of this checkout (its sources and stand-ins, its programs, PDFium) that a mount
// at a folder above it would hide, as one at /tmp does a clone made there: opened in the
// namespace entered before the mount, and bound again at its place on what was mounted.
class HiddenFolder {
public:
    explicit HiddenFolder(std::filesystem::path at)
        : at_(std::move(at)), fd_(::open(at_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    // Once `at`'s parent is mounted over; why not, when it cannot be.
    std::string bind_again() const {
        std::error_code ec;
        const std::string from = "/proc/self/fd/" + std::to_string(fd_.get());
        if (fd_ && std::filesystem::create_directory(at_, ec) &&
            ::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0)
            return "";
        return "binding " + at_.string() + " again on the volume: " + (ec ? ec.message() : std::strerror(errno));
    }

    // The folders right below `dir` that hold some of this checkout.
    static std::vector<std::unique_ptr<HiddenFolder>> below(const std::filesystem::path& dir) {
        std::vector<std::filesystem::path> needed = {source_dir(), program("vornd").parent_path()};
        if (const auto pdfium = pdfium_library()) needed.push_back(pdfium->parent_path());
        std::error_code ec;
        const std::filesystem::path top = std::filesystem::weakly_canonical(dir, ec);
        std::set<std::filesystem::path> tops;
        for (const auto& p : needed) {
            const auto rel = std::filesystem::weakly_canonical(p, ec).lexically_relative(top);
            if (!ec && !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") tops.insert(dir / *rel.begin());
        }
        std::vector<std::unique_ptr<HiddenFolder>> hidden;
        for (const auto& t : tops) hidden.push_back(std::make_unique<HiddenFolder>(t));
        return hidden;
    }

private:
    std::filesystem::path at_;
    UniqueFd fd_;
};

std::string bind_again(const std::vector<std::unique_ptr<HiddenFolder>>& hidden) {
    for (const auto& h : hidden)
        if (auto why = h->bind_again(); !why.empty()) return why;
    return "";
}

}  // namespace

SmallVolume::SmallVolume() : home_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {}

SmallVolume::~SmallVolume() {
    unmount();
    if (home_ >= 0) ::close(home_);
}

std::string SmallVolume::enter() {
    if (home_ < 0) return std::string("/proc/self/ns/mnt: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    entered_ = true;
    // Private, so the mount never reaches the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return "";
}

void SmallVolume::mounted(const std::filesystem::path& dir) {
    dir_ = dir;
    mounts_ = 1;
    ns_ = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/ns/mnt";
}

std::string SmallVolume::mount_at(const std::filesystem::path& dir, const std::string& options, const char* type) {
    if (auto refused = enter(); !refused.empty()) return refused;
    const auto hidden = HiddenFolder::below(dir);
    if (::mount(type, dir.c_str(), type, 0, options.c_str()) != 0)
        return std::string("mount ") + type + ": " + std::strerror(errno);
    mounted(dir);
    return bind_again(hidden);
}

std::string SmallVolume::mount_ext4_at(const std::filesystem::path& dir, std::uint64_t bytes,
                                       const std::vector<std::string>& made_with, const std::string& options) {
    if (auto refused = ext4_at(dir, bytes, made_with, options); !refused.empty()) return refused;
    mounted(dir);
    return "";
}

std::string SmallVolume::mount_overlay_at(const std::filesystem::path& dir, std::uint64_t bytes,
                                          const std::filesystem::path& lower) {
    if (auto refused = ext4_at(dir, bytes); !refused.empty()) return refused;
    // Mounted before the overlay, so that the unmount takes it too whatever fails below.
    mounted(dir);
    std::error_code ec;
    for (const char* layer : {"lower", "upper", "work"})
        if (std::filesystem::create_directory(dir / layer, ec); ec)
            return "making " + (dir / layer).string() + ": " + ec.message();
    if (!lower.empty()) {
        // Links, special files and times as they are.
        const auto copied = run({"cp", "-a", "--", (lower / ".").string(), (dir / "lower").string()});
        if (!copied.ok()) return "copying " + lower.string() + " into the lower folder: " + copied.err;
    }
    // Over the ext4 volume's own root, which it hides: what is written at `dir` is the overlay's.
    beneath_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string options = "lowerdir=" + (dir / "lower").string() + ",upperdir=" + (dir / "upper").string() +
                                ",workdir=" + (dir / "work").string();
    if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        return std::string("mount overlay: ") + std::strerror(errno);
    ++mounts_;
    return "";
}

std::string SmallVolume::ext4_at(const std::filesystem::path& dir, std::uint64_t bytes,
                                 const std::vector<std::string>& made_with, const std::string& options) {
    TempDir made("qvtest-ext4");
    const std::filesystem::path image = made / "volume.ext4";
    {
        UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
            return "making " + image.string() + ": " + std::strerror(errno);
    }
    std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
    mkfs.insert(mkfs.end(), made_with.begin(), made_with.end());
    mkfs.push_back(image.string());
    const auto made_fs = run(mkfs);
    if (!made_fs.ok()) return "mkfs.ext4: " + made_fs.err;
    if (auto refused = enter(); !refused.empty()) return refused;
    const auto hidden = HiddenFolder::below(dir);
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return std::string("/dev/loop-control: ") + std::strerror(errno);
    UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) return image.string() + ": " + std::strerror(errno);
    // Another process may take the free device between the ask and the set-up: ask again.
    std::string device, why;
    for (int attempt = 0; attempt < 16 && device.empty(); ++attempt) {
        const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0) return std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
        const std::string at = "/dev/loop" + std::to_string(n);
        UniqueFd loop(::open(at.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop) return at + ": " + std::strerror(errno);
        struct loop_config config {};
        config.fd = static_cast<__u32>(file.get());
        // The device goes with the last unmount.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
            // The device holds the image now: it goes, with its folder, before a mount at the
            // folder they lie in (/tmp) hides them.
            std::error_code ec;
            std::filesystem::remove_all(made.path(), ec);
            if (::mount(at.c_str(), dir.c_str(), "ext4", 0, options.empty() ? nullptr : options.c_str()) != 0) {
                why = std::string("mount ext4: ") + std::strerror(errno);
                (void)::ioctl(loop.get(), LOOP_CLR_FD, 0);
                return why;
            }
            device = at;
        } else {
            why = at + ": LOOP_CONFIGURE: " + std::strerror(errno);
            if (errno != EBUSY) return why;
        }
    }
    return device.empty() ? why : bind_again(hidden);
}

std::filesystem::path SmallVolume::beneath() const {
    if (beneath_ < 0) return {};
    return "/proc/self/fd/" + std::to_string(beneath_);
}

void SmallVolume::unmount() {
    // The overlay first, then the volume beneath it, which goes (and its loop device with
    // it) once nothing holds it open.
    for (; mounts_ > 0; --mounts_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (beneath_ >= 0) ::close(beneath_);
    beneath_ = -1;
    dir_.clear();
    ns_.clear();
    if (entered_ && home_ >= 0) ::setns(home_, CLONE_NEWNS);
    entered_ = false;
}

bool fill_but(const std::filesystem::path& dir, std::uint64_t room) {
    const std::filesystem::path keep = dir / "room";
    if (room > 0) {
        const int fd = ::open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string bytes(room, 'r');
        const bool kept = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fd);
        if (!kept) return false;
    }
    const bool filled = fill_until_full(dir / "filler", 1 << 16) > 0;
    fill_until_full(dir / "filler-tail", 512);
    std::error_code ec;
    std::filesystem::remove(keep, ec);
    return filled;
}

namespace {

constexpr long kNobody = 65534;

// Makes the calling thread the ordinary user 65534 (its group too, and no other), with no
// capability left: ids are the calling thread's own to the kernel, and glibc's wrappers
// would change every thread's, so the system calls are made bare. Empty when it became
// that user; else why not. Nothing gives the thread its root back.
std::string become_nobody() {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
        return std::string("becoming user 65534: ") + std::strerror(errno);
    if (holds_sys_resource()) return "user 65534 kept its capabilities";
    return "";
}

}  // namespace

bool fill_as_another_user(const std::filesystem::path& dir, std::uint64_t room) {
    const std::filesystem::path own = dir / "others";
    std::error_code ec;
    std::filesystem::create_directory(own, ec);
    if (ec || ::chmod(own.c_str(), 0777) != 0) return false;
    bool filled = false;
    std::thread thread([&] {
        if (become_nobody().empty()) filled = fill_but(own, room);
    });
    thread.join();
    return filled;
}

std::string as_ordinary_user(const std::function<void(const std::filesystem::path& home)>& body) {
    if (::geteuid() != 0) {
        const TempDir home("qvtest-user");
        body(home.path());
        return "";
    }
    std::string why;
    std::thread thread([&] {
        // The run's TMPDIR may lie in a folder only root enters: the user gets a /tmp of
        // its own, in a mount namespace of this thread's, which goes with the thread and
        // takes the folder with it.
        const std::filesystem::path home = "/tmp/home";
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0 ||
                   ::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), kNobody, kNobody) != 0) {
            why = std::string("a /tmp of its own: ") + std::strerror(errno);
        } else {
            why = become_nobody();
        }
        if (why.empty()) body(home);
    });
    thread.join();
    return why;
}

bool holds_sys_resource() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

std::string with_sys_resource(bool as_is, const std::function<void()>& body) {
    if (as_is) {
        body();
        return "";
    }
    std::string why;
    // Capabilities are the calling thread's own: this thread drops it, the test's keeps it.
    std::thread thread([&] {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_RESOURCE, 0, 0) != 0 && errno != EINVAL) {
            why = std::string("lowering the ambient capability: ") + std::strerror(errno);
            return;
        }
        if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0) {
            why = std::string("dropping the capability from the bounding set: ") + std::strerror(errno);
            return;
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
            why = std::string("capget: ") + std::strerror(errno);
            return;
        }
        const __u32 bit = CAP_TO_MASK(CAP_SYS_RESOURCE);
        auto& set = data[CAP_TO_INDEX(CAP_SYS_RESOURCE)];
        set.effective &= ~bit;
        set.permitted &= ~bit;
        set.inheritable &= ~bit;
        if (::syscall(SYS_capset, &header, data) != 0) {
            why = std::string("capset: ") + std::strerror(errno);
            return;
        }
        body();
    });
    thread.join();
    return why;
}

}  // namespace qvtest
