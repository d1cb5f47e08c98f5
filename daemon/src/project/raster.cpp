/*
 * Accepts the page files a driver reports, keeps their total size near a budget and deletes those
 * no longer needed. The constructor opens the folder and keeps its device and inode; without them
 * record_page refuses each page. record_page books the new file, turns a delivered older one into
 * `previous` and evicts the oldest pages, while mark_delivered fixes which generations are now too
 * old. Recorded files are deleted by remove, which parks failures in pending_; record_page, clear
 * and the destructor try those again.
 */
#include "raster.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <spdlog/spdlog.h>

#include "text.h"

namespace vornd::raster {

namespace {

// Indexed by the value of PngReason, so the order must match the enum's: "figure" sits at 5, as
// PngReason::Figure does. A new reason needs its word at the same place here.
constexpr std::string_view kWords[] = {"too_big", "too_complex", "writer_error", "font_unsupported",
                                       "type1_codes", "figure", "image", "fault", "io", "pdf_root", "other"};

// "<letter><digits>" within 32 bits.
std::optional<std::uint32_t> piece(std::string_view p, char letter) {
    if (p.size() < 2 || p[0] != letter) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : p.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and a
        // long run of digits cannot wrap 64 bits. "p4294967296" gives nothing, while "p007" is
        // accepted as 7.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// True when the text could lead out of the folder or be cut short: a slash would name another
// folder, and a NUL would end the C string given to the system calls.
bool bad_rest(std::string_view rest) {
    for (char c : rest)
        if (c == '/' || c == ':' || c == '\\' || c == '\0') return true;
    return false;
}

struct Stat {
    std::uint64_t dev = 0, ino = 0, nlink = 0, size = 0;
    __int128 mtime_ns = 0;
    bool is_reg = false, is_dir = false;
};
std::optional<Stat> stat_nofollow(int dirfd, const char* name, int& err) {
    struct stat st{};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        return std::nullopt;
    }
    Stat s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.nlink = st.st_nlink;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.is_reg = S_ISREG(st.st_mode);
    s.is_dir = S_ISDIR(st.st_mode);
    return s;
}

bool same_path(std::string_view a, std::string_view b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

std::optional<PngReason> png_reason_from_engine(std::string_view word) {
    if (word.empty()) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kWords); ++i)
        if (kWords[i] == word) return static_cast<PngReason>(i);
    return PngReason::Other;
}

std::string_view png_reason_word(PngReason r) { return kWords[static_cast<std::size_t>(r)]; }

std::optional<PageName> parse_page_name(std::string_view name) {
    // The last dot splits off the extension, and the stem must then have two or three pieces:
    // "p12-g3-c1.rgb" gives page 12, generation 3 and "rgb". A doubled or trailing dash yields an
    // empty piece, which piece() refuses.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (ext != "png" && ext != "rgb" && ext != "pdf") return std::nullopt;
    std::string_view stem = name.substr(0, dot);
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        auto dash = stem.find('-', pos);
        parts.push_back(stem.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
        if (dash == std::string_view::npos) break;
        pos = dash + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto page = piece(parts[0], 'p');
    auto gen = piece(parts[1], 'g');
    if (!page || !gen) return std::nullopt;
    if (parts.size() == 3 && !piece(parts[2], 'c')) return std::nullopt;
    return PageName{*page, *gen, std::string(ext)};
}

namespace {
// Asks the disk again whether the path still leads to the folder opened at creation. A link there,
// or a folder with another device or inode, fails, and then record_page refuses and deletable
// gives nothing.
bool dir_matches(const RasterDir& d) {
    struct stat st{};
    if (::lstat(d.path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_dev == d.dev && st.st_ino == d.ino;
}
}  // namespace

std::optional<std::string> deletable(const std::optional<RasterDir>& dir, std::string_view path) {
    if (!dir || !text::is_valid_utf8(path)) return std::nullopt;
    if (path.size() <= dir->prefix.size() || path.substr(0, dir->prefix.size()) != dir->prefix) return std::nullopt;
    std::string_view rest = path.substr(dir->prefix.size());
    if (bad_rest(rest) || !parse_page_name(rest)) return std::nullopt;
    if (!dir_matches(*dir)) return std::nullopt;
    return std::string(rest);
}

RasterCache::RasterCache(std::uint64_t budget_bytes, std::string spelling) : budget_(budget_bytes) {
    auto fail = [&](const std::string& why) {
        spdlog::warn("raster dir {} could not be opened ({}): every page line will be refused", spelling, why);
    };
    if (!text::is_valid_utf8(spelling)) { fail("raster dir is not UTF-8"); return; }
    if (spelling.empty() || spelling.back() == '/') { fail("raster dir path ends in '/'"); return; }
    if (spelling.find('\0') != std::string::npos) { fail("NUL in a directory path"); return; }
    auto h = sys::unix::DirHandle::open(spelling);
    if (!h) { fail(h.error().message()); return; }
    struct stat st{};
    if (::fstat(h->fd(), &st) != 0) { fail(errno_text(errno)); return; }
    dir_ = RasterDir{spelling, spelling + "/", static_cast<std::uint64_t>(st.st_dev), st.st_ino, std::move(*h)};
}

RasterCache::~RasterCache() {
    // One last attempt at the parked deletions. Files still recorded in pages_ stay on disk.
    if (dir_) retry_deletes();
}

bool RasterCache::dir_still_ours() const { return dir_ && dir_matches(*dir_); }

RecordOutcome RasterCache::record_page(std::uint32_t page, std::uint32_t gen, std::string_view name,
                                       const PageDetails& details, bool first_changed) {
    if (!text::is_valid_utf8(name)) return RecordOutcome::refused("not UTF-8");
    if (!dir_) return RecordOutcome::refused("no raster dir");
    if (!dir_still_ours()) return RecordOutcome::refused("the raster dir was replaced");
    if (name.size() <= dir_->prefix.size() || name.substr(0, dir_->prefix.size()) != dir_->prefix ||
        bad_rest(name.substr(dir_->prefix.size())))
        return RecordOutcome::refused("not <raster dir>/<name>");
    std::string rest(name.substr(dir_->prefix.size()));
    auto parsed = parse_page_name(rest);
    if (!parsed) return RecordOutcome::refused("not a page file name");
    if (parsed->page != page || parsed->gen != gen) return RecordOutcome::refused("the name is another page's or generation's");
    if (details.is_pdf ? parsed->ext != "pdf" : parsed->ext == "pdf")
        return RecordOutcome::refused("the extension is not the kind's");
    // An equal generation passes: once 5 is delivered, 4 is refused and 5 can be recorded again.
    // The entry outlives the page's eviction, so a late file stays refused until clear.
    if (auto it = delivered_gens_.find(page); it != delivered_gens_.end() && gen < it->second)
        return RecordOutcome::refused("older than the generation delivered");
    int err = 0;
    auto st = stat_nofollow(dir_->handle.fd(), rest.c_str(), err);
    if (!st) return err == ENOENT ? RecordOutcome::gone() : RecordOutcome::refused("stat failed");
    if (!st->is_reg) return RecordOutcome::refused("not a regular file");
    if (st->nlink != 1) return RecordOutcome::refused("a hard link");

    ++seq_;
    PageSlot slot;
    slot.path = std::string(name);
    slot.details = details;
    slot.bytes = st->size;
    slot.seq = seq_;
    slot.gen = gen;
    slot.first_changed = first_changed;
    if (auto it = pages_.find(page); it != pages_.end()) {
        PageSlot old = std::move(it->second);
        pages_.erase(it);
        // The old slot leaves the total first, and bytes that stay on disk as `previous` are added
        // back. When 40 delivered bytes are followed by a file of 50, the total goes 40, 0, 40,
        // 90.
        sub(old.bytes);
        // The same path was written again, so nothing is deleted, and the delivered mark and
        // `previous` carry over.
        if (old.path == slot.path) {
            slot.previous = std::move(old.previous);
            slot.delivered = old.delivered;
        } else if (old.delivered) {
            if (old.previous) {
                sub(old.previous->bytes);
                if (old.previous->path != slot.path && old.previous->path != old.path) remove(old.previous->path);
            }
            slot.previous = Previous{old.path, old.bytes};
            total_bytes_ += old.bytes;
        } else {
            // The old file was not delivered, so it goes at once, and the last delivered one stays
            // on as `previous`.
            if (!(old.previous && old.previous->path == old.path)) remove(old.path);
            slot.previous = std::move(old.previous);
        }
    }
    pages_[page] = std::move(slot);
    total_bytes_ += st->size;
    // Runs after the new slot is in pages_, so a parked deletion of the same path is dropped
    // instead of hitting the new file.
    retry_deletes();

    // The page just recorded is never the victim, so a single page may exceed the budget. With a
    // budget of 100, pages of 60 and 30 and a new one of 50, the total of 140 drops to 80 once the
    // 60 goes as the oldest.
    while (total_bytes_ > budget_ && pages_.size() >= 2) {
        auto victim = pages_.end();
        for (auto it = pages_.begin(); it != pages_.end(); ++it)
            if (it->first != page && (victim == pages_.end() || it->second.seq < victim->second.seq)) victim = it;
        if (victim == pages_.end()) break;
        PageSlot v = std::move(victim->second);
        pages_.erase(victim);
        sub(v.bytes);
        remove(v.path);
        if (v.previous) {
            sub(v.previous->bytes);
            remove(v.previous->path);
        }
    }
    return RecordOutcome::accepted(st->size);
}

void RasterCache::mark_delivered(std::uint32_t page) {
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    it->second.delivered = true;
    auto& g = delivered_gens_[page];
    g = std::max(g, it->second.gen);
}

void RasterCache::clear() {
    // Taken out of pages_ first, because retry_deletes below drops a parked deletion when a slot
    // still names its path.
    auto pages = std::move(pages_);
    pages_.clear();
    for (auto& [p, slot] : pages) {
        remove(slot.path);
        if (slot.previous) remove(slot.previous->path);
    }
    delivered_gens_.clear();
    total_bytes_ = 0;
    retry_deletes();
}

void RasterCache::remove(const std::string& path) {
    auto name = deletable(dir_, path);
    if (!name) {
        spdlog::warn("not deleting {}: not a page file of the raster dir", path);
        return;
    }
    if (::unlinkat(dir_->handle.fd(), name->c_str(), 0) == 0 || errno == ENOENT) return;
    for (const auto& [p, stamp] : pending_)
        if (same_path(p, path)) return;
    int err = 0;
    // Records which file was meant: retry_deletes unlinks only while all four values still match.
    // An entry without a stamp is dropped there, as nothing proves the file is the same.
    std::optional<FileStamp> stamp;
    if (auto st = stat_nofollow(dir_->handle.fd(), name->c_str(), err))
        stamp = FileStamp{st->dev, st->ino, st->mtime_ns, st->size};
    pending_.emplace_back(path, stamp);
}

void RasterCache::retry_deletes() {
    if (pending_.empty()) return;
    std::set<std::string> held;
    for (const auto& [p, slot] : pages_) {
        held.insert(slot.path);
        if (slot.previous) held.insert(slot.previous->path);
    }
    std::vector<std::pair<std::string, std::optional<FileStamp>>> keep;
    for (auto& entry : pending_) {
        const auto& [path, stamp] = entry;
        if (held.count(path)) continue;
        auto name = deletable(dir_, path);
        if (!name) continue;
        int err = 0;
        auto st = stat_nofollow(dir_->handle.fd(), name->c_str(), err);
        if (!st) {
            if (err != ENOENT) keep.push_back(std::move(entry));
            continue;
        }
        if (!stamp) continue;
        // Another file bears the name now, or this one was rewritten, so the parked deletion
        // lapses. sweep_unrecorded may still take the file.
        if (st->dev != stamp->dev || st->ino != stamp->ino || st->mtime_ns != stamp->mtime_ns || st->size != stamp->size)
            continue;
        if (::unlinkat(dir_->handle.fd(), name->c_str(), 0) == 0 || errno == ENOENT) continue;
        keep.push_back(std::move(entry));
    }
    pending_ = std::move(keep);
}

std::size_t RasterCache::sweep_unrecorded() {
    if (!dir_still_ours()) return 0;
    std::set<std::string> held;
    for (const auto& [p, slot] : pages_) {
        // Slot paths passed the prefix check in record_page, so cutting the prefix leaves the bare
        // names that readdir returns.
        held.insert(slot.path.substr(dir_->prefix.size()));
        if (slot.previous) held.insert(slot.previous->path.substr(dir_->prefix.size()));
    }
    // A second descriptor: readdir moves the offset, which the handle's users must not see.
    int fd = ::openat(dir_->handle.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    // Names are collected before deleting, since POSIX leaves open whether readdir still returns
    // entries removed during the scan.
    std::vector<std::string> doomed;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        bool tmp = n.substr(0, 6) == ".tmp-p";
        if ((tmp || parse_page_name(n)) && !held.count(std::string(n))) doomed.emplace_back(n);
    }
    ::closedir(d);
    std::size_t removed = 0;
    for (const auto& n : doomed) {
        int err = 0;
        auto st = stat_nofollow(dir_->handle.fd(), n.c_str(), err);
        if (!st || st->is_dir) continue;
        if (::unlinkat(dir_->handle.fd(), n.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace vornd::raster
