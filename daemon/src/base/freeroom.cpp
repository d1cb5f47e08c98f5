/*
 * Works out how many bytes and file entries started programs may still write on a volume. RoomOf's
 * constructor gathers the slow facts once, from /sys, /proc and the device's superblock, and keeps
 * them in a Counting; each now() is then one statvfs that free_room_of weighs by it. The ext4
 * readers return nothing when a source is missing or malformed, and the constructor turns that
 * into either the plain f_bavail count or one whose sure part is smaller.
 */
#include "freeroom.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "fd.h"
#include "lines.h"
#include "sys.h"

namespace vornd::sys {

namespace fs = std::filesystem;

namespace {

// A whole decimal or hexadecimal number, and nothing else.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
    T n{};
    const char* end = text.data() + text.size();
    const auto [at, err] = std::from_chars(text.data(), end, n, base);
    // from_chars skips no blanks and reports overflow as an error, so " 5", "5x" and a value too
    // large for T all give nothing.
    if (err != std::errc() || at == text.data() || at != end) return std::nullopt;
    return n;
}

std::string device_key(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The name the kernel gives the block device `dev` ("loop7", "sda1", "dm-0"): that of
// its folder below /sys, where sys/dev/block/<major>:<minor> leads.
std::optional<std::string> device_name(dev_t dev, const fs::path& sys) {
    std::error_code ec;
    // The link is read, not followed, and its last component is the name: a target ending in
    // "block/sda/sda1" gives "sda1", so a partition is told from its disk.
    const fs::path device = fs::read_symlink(sys / "dev" / "block" / device_key(dev), ec);
    if (ec || device.filename().empty()) return std::nullopt;
    return device.filename().string();
}

}  // namespace

FreeRoom free_room_of(const struct statvfs& s, const Counting& how) {
    // statvfs counts blocks in units of f_frsize; f_bsize stands in only where that is zero.
    const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
    FreeRoom room;
    room.surely = room.bytes = s.f_bavail * unit;
    if (how.reserve) {
        // What the kept clusters take at the least: a block each, when their size is unknown.
        const std::uint64_t kept = how.kept_clusters.value_or(0) * how.cluster_blocks.value_or(1);
        // With f_bfree 1000 and 10 kept clusters of 16 blocks, 840 blocks remain. The comparison
        // stops the unsigned subtraction from wrapping to a huge count when more is kept than is
        // free.
        room.bytes = (s.f_bfree > kept ? s.f_bfree - kept : 0) * unit;
        // Both facts known make the count exact, even above f_bavail. With the cluster size
        // unknown, 10 kept clusters count as 10 blocks, so f_bfree 1000 and f_bavail 800 give at
        // most 990 and surely 800.
        if (how.kept_clusters && how.cluster_blocks)
            room.surely = room.bytes;
        else
            room.surely = std::min(room.surely, room.bytes);
    }
    // Left empty when there is no count, because a zero would read as a volume with no entries
    // left.
    if (s.f_files != 0) room.entries = how.reserve ? s.f_ffree : s.f_favail;
    return room;
}

std::optional<std::uint64_t> ext4_kept_clusters(dev_t dev, const fs::path& sys) {
    const auto name = device_name(dev, sys);
    if (!name) return std::nullopt;
    const auto text = read_file(sys / "fs" / "ext4" / *name / "reserved_clusters");
    if (!text) return std::nullopt;
    std::string_view count = *text;
    // number() refuses trailing text, so the newline has to go first.
    if (!count.empty() && count.back() == '\n') count.remove_suffix(1);
    return number<std::uint64_t>(count);
}

std::optional<Ext4Reserve> ext4_reserve_of(std::string_view options) {
    std::optional<std::uint32_t> uid, gid;
    while (!options.empty()) {
        const std::size_t end = options.find_first_of(",\n");
        const std::string_view option = options.substr(0, end);
        // The last option has no separator after it: npos + 1 would wrap to 0, remove nothing and
        // loop forever.
        options.remove_prefix(end == std::string_view::npos ? options.size() : end + 1);
        if (option.starts_with("resuid="))
            uid = number<std::uint32_t>(option.substr(7));
        else if (option.starts_with("resgid="))
            gid = number<std::uint32_t>(option.substr(7));
    }
    if (!uid || !gid) return std::nullopt;
    return Ext4Reserve{*uid, *gid};
}

std::optional<Ext4Reserve> ext4_reserve(dev_t dev, const fs::path& sys, const fs::path& proc) {
    const auto name = device_name(dev, sys);
    if (!name) return std::nullopt;
    const auto text = read_file(proc / "fs" / "ext4" / *name / "options");
    if (!text) return std::nullopt;
    return ext4_reserve_of(*text);
}

std::optional<std::uint64_t> ext4_cluster_blocks_of(std::string_view sb) {
    if (sb.size() < 1024) return std::nullopt;
    auto le = [&](std::size_t at, std::size_t n) {
        std::uint32_t v = 0;
        // Little-endian, so the highest byte goes in first: bytes 53 EF give 0xEF53. At most four
        // bytes fit in v.
        for (std::size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(sb[at + i]);
        return v;
    };
    constexpr std::uint32_t kMagic = 0xEF53, kBigalloc = 0x0200;
    if (le(0x38, 2) != kMagic) return std::nullopt;
    // Answered before the cluster size is looked at, which counts only when the flag is set.
    if ((le(0x64, 4) & kBigalloc) == 0) return 1;
    const std::uint32_t block = le(0x18, 4), cluster = le(0x1C, 4);
    if (cluster < block || cluster - block > 30) return std::nullopt;
    // Both fields are base-2 logarithms, so their difference is the shift: 2 and 6 give 16 blocks
    // a cluster. The bound of 30 above keeps the shift within 64 bits.
    return std::uint64_t{1} << (cluster - block);
}

std::optional<std::uint64_t> ext4_cluster_blocks(dev_t dev, const fs::path& sys, const fs::path& devfs) {
    const auto uevent = read_file(sys / "dev" / "block" / device_key(dev) / "uevent");
    if (!uevent) return std::nullopt;
    std::optional<std::string> name;
    for (std::string_view line : lines::split(*uevent))
        if (line.starts_with("DEVNAME=")) name = std::string(line.substr(8));
    if (!name || name->empty() || name->find("..") != std::string::npos) return std::nullopt;
    // O_NOFOLLOW makes a symbolic link at the final name fail to open, and O_NOCTTY keeps a
    // terminal found there from becoming the controlling one.
    UniqueFd fd(::open((devfs / *name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    // Only the device itself: a node of that name may be another's in a container's /dev.
    if (struct stat st{}; !fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev)
        return std::nullopt;
    std::string sb(1024, '\0');
    // A short read counts as a failure, so the parser never sees a partly filled buffer.
    if (::pread(fd.get(), sb.data(), sb.size(), 1024) != static_cast<ssize_t>(sb.size())) return std::nullopt;
    return ext4_cluster_blocks_of(sb);
}

Writer writer_of(const fs::path& proc) {
    Writer w;
    // Linux keeps ids and capabilities per thread, so the calling thread's own entry is read
    // rather than the process's.
    const fs::path self = proc / "thread-self";
    const auto status = read_file(self / "status");
    if (!status) return w;
    std::optional<std::uint32_t> euid, egid;
    std::vector<std::uint32_t> groups;
    std::uint64_t inheritable = 0, bounding = 0, ambient = 0;
    for (std::string_view line : lines::split(*status)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const auto values = lines::words(line.substr(colon + 1));
        // "Uid:" and "Gid:" give the real, effective, saved and file-system ids: exec makes
        // the effective one a program's file-system id.
        const auto effective = [&] { return values.size() == 4 ? number<std::uint32_t>(values[1]) : std::nullopt; };
        // An unreadable set counts as empty, which can only deny the capability.
        const auto caps = [&] { return values.size() == 1 ? number<std::uint64_t>(values[0], 16).value_or(0) : 0; };
        if (key == "Uid")
            euid = effective();
        else if (key == "Gid")
            egid = effective();
        else if (key == "Groups") {
            for (std::string_view g : values)
                if (auto n = number<std::uint32_t>(g)) groups.push_back(*n);
        } else if (key == "CapInh")
            inheritable = caps();
        else if (key == "CapBnd")
            bounding = caps();
        else if (key == "CapAmb")
            ambient = caps();
    }
    // An id as the initial user namespace numbers it, through a map's lines "inside outside
    // count".
    const auto outside = [](const Result<std::string>& map, std::uint32_t id) -> std::optional<std::uint32_t> {
        if (!map) return std::nullopt;
        for (std::string_view line : lines::split(*map)) {
            const auto f = lines::words(line);
            if (f.size() != 3) continue;
            const auto inside = number<std::uint64_t>(f[0]), out = number<std::uint64_t>(f[1]),
                       count = number<std::uint64_t>(f[2]);
            // With the line "0 100000 65536", id 1000 becomes 101000 and id 65536 is not covered.
            // Subtracting first avoids an overflow in *inside + *count.
            if (inside && out && count && id >= *inside && id - *inside < *count)
                return static_cast<std::uint32_t>(*out + (id - *inside));
        }
        return std::nullopt;
    };
    if (euid) w.uid = outside(read_file(self / "uid_map"), *euid);
    // The effective group joins the supplementary ones, as membership through either opens the
    // reserve.
    if (egid) groups.push_back(*egid);
    const auto gid_map = read_file(self / "gid_map");
    for (std::uint32_t g : groups)
        if (auto o = outside(gid_map, g)) w.gids.push_back(*o);
    // The initial user namespace has a number of its own, the same on every machine.
    std::error_code ec;
    // If the link cannot be read the path is empty, the comparison fails and no capability is
    // granted.
    const bool initial = fs::read_symlink(self / "ns" / "user", ec).string() == "user:[4026531837]";
    const std::uint64_t cap = std::uint64_t{1} << CAP_SYS_RESOURCE;
    // A program that a root process starts gets its bounding and inheritable sets in full;
    // a program of any process gets its ambient set.
    const bool root = euid && *euid == 0;
    // A non-root process with the bit only in its bounding set does not pass; root with the same
    // sets does.
    w.sys_resource = initial && ((ambient & cap) || (root && ((bounding | inheritable) & cap)));
    return w;
}

bool may_write_reserve(const Ext4Reserve& volume, const Writer& writer) {
    if (writer.sys_resource || (writer.uid && *writer.uid == volume.resuid)) return true;
    if (volume.resgid == 0) return false;
    for (std::uint32_t g : writer.gids)
        if (g == volume.resgid) return true;
    return false;
}

RoomOf::RoomOf(fs::path dir) : dir_(std::move(dir)) {
    struct stat st {};
    // On failure how_ keeps its defaults, so later looks count f_bavail.
    if (::stat(dir_.c_str(), &st) != 0) return;
    // No device to ask who may write what the volume keeps back: counted up to f_bfree,
    // surely f_bavail, and a look between the two asks the volume.
    if (!device_name(st.st_dev, "/sys")) {
        how_.reserve = true;
        return;
    }
    const auto reserve = ext4_reserve(st.st_dev);
    // Reached with no reserve when the volume is not ext4 or its options cannot be read; like a
    // writer without rights, that leaves the f_bavail count.
    if (!reserve || !may_write_reserve(*reserve, writer_of())) return;
    how_.reserve = true;
    // Either of these two may come back empty; free_room_of then lowers the sure count instead of
    // trusting the larger one.
    how_.kept_clusters = ext4_kept_clusters(st.st_dev);
    how_.cluster_blocks = ext4_cluster_blocks(st.st_dev);
}

std::optional<FreeRoom> RoomOf::now() const {
    struct statvfs s {};
    if (::statvfs(dir_.c_str(), &s) != 0) return std::nullopt;
    // Only the statvfs counts are fresh: a remount with another resuid is seen by a new RoomOf,
    // not by this one.
    return free_room_of(s, how_);
}

bool RoomOf::takes(std::uint64_t bytes) const {
    const ScratchFile file(dir_);
    // errno here is the one left by creating the scratch file, so nothing may run between the two
    // lines that could change it.
    if (!file) return errno != ENOSPC && errno != EDQUOT;
    int rc;
    // Mode 0 allocates the blocks for real, so a full volume refuses now rather than at a later
    // write.
    do rc = ::fallocate(file.fd(), 0, 0, static_cast<off_t>(bytes));
    while (rc != 0 && errno == EINTR);
    return rc == 0 || (errno != ENOSPC && errno != EDQUOT && errno != EOPNOTSUPP);
}

// Repeats all the constructor's reads at each call, so a caller that polls should keep a RoomOf.
std::optional<FreeRoom> free_room(const fs::path& dir) { return RoomOf(dir).now(); }

}  // namespace vornd::sys
