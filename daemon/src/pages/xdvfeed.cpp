/*
 * Follows a .xdv file while it is being written and hands out its pages as they become complete.
 * Each XdvFeed::poll checks which file the path names, reads the new bytes twice, walks them and
 * returns the pages not yet reported. The bytes held, the walker and the report count belong to
 * one open file and start afresh together when another replaces it. Separately,
 * engine_carries_shiplog_hook searches an engine's file for a marker and remembers the answer.
 */
#include "xdvfeed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <spdlog/spdlog.h>

#include "text.h"

namespace vornd::xdvfeed {

namespace fs = std::filesystem;

namespace {

std::string qpath(const fs::path& p) { return text::quoted(p); }

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string not_guessing(const std::string& what) { return what + "; not guessing over it"; }

}  // namespace

Result<std::vector<std::uint8_t>> read_range(const UniqueFd& file, std::uint64_t start,
                                             std::uint64_t end) {
    std::vector<std::uint8_t> buf(end > start ? end - start : 0);
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::pread(file.get(), buf.data() + got, buf.size() - got,
                                  static_cast<off_t>(start + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno).context("reading the .xdv");
        }
        // The file ended before `end`: the shorter result is returned, not an error, and the
        // caller has to look at its size.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return buf;
}

XdvFeed::XdvFeed(fs::path p, std::chrono::nanoseconds pause_between_reads)
    : path(std::move(p)), pause(pause_between_reads),
      sleep([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

// Opens the path when nothing is open or when it now names another file. Answers false
// when there is nothing to follow yet.
Result<bool> XdvFeed::reopen_if_replaced(PollOutcome& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // When the path is gone but a file is open, that file is still followed through its
        // handle; with nothing open the answer is false.
        if (errno == ENOENT) return open.has_value();
        return Error::os(errno).context("stat " + qpath(path));
    }
    if (open && open->device == st.st_dev && open->inode == st.st_ino) return true;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return open.has_value();
        return Error::os(errno).context("open " + qpath(path));
    }
    UniqueFd handle(fd);
    struct stat fst {};
    // The path may have been replaced between stat and open, so the identity is taken from the
    // handle actually opened.
    if (::fstat(handle.get(), &fst) != 0) return Error::os(errno).context("stat " + qpath(path));
    if (open) out.reopened = true;
    // Replaces the whole OpenFile, dropping the old bytes, walker and report count. This happens
    // only after the new file has opened, so a failure above leaves the old state untouched.
    open.emplace();
    open->device = fst.st_dev;
    open->inode = fst.st_ino;
    open->file = std::move(handle);
    disagreements_in_row = 0;
    seen = true;
    return true;
}

// Reads what the file gained since the last poll, twice, and keeps it when both reads
// agree and the overlap with the bytes held is unchanged. Answers false when the two
// reads disagreed (the range is read again on the next poll).
Result<bool> XdvFeed::take_new_bytes(std::uint64_t length) {
    OpenFile& f = *open;
    const std::uint64_t held = f.bytes.size();
    // With fewer than kOverlap bytes held, all of them are read again; with none, the read starts
    // at 0.
    const std::uint64_t back = std::min<std::uint64_t>(held, kOverlap);
    const std::uint64_t start = held - back;

    auto first = read_range(f.file, start, length);
    if (!first) return std::move(first).error();
    sleep(pause);
    // The second read covers what the first one got, not `length`, so both span the same range. If
    // it comes back shorter, the vectors differ in size and count as a disagreement.
    auto second = read_range(f.file, start, start + first->size());
    if (!second) return std::move(second).error();

    if (*first != *second) {
        ++disagreements_in_row;
        ++disagreements_total;
        spdlog::warn("xdv feed: two reads of bytes [{}, {}) disagreed ({} in a row); re-reading",
                     start, start + first->size(), disagreements_in_row);
        if (disagreements_in_row >= kMaxDisagreementsInRow)
            return Error::msg("the .xdv bytes at " + std::to_string(start) + " kept changing between reads (" +
                         std::to_string(kMaxDisagreementsInRow) + " polls); not guessing over them");
        return false;
    }
    disagreements_in_row = 0;

    const std::vector<std::uint8_t>& fresh = *first;
    // The size test must come first: std::equal would run past the end of a read shorter than the
    // overlap.
    if (fresh.size() < back ||
        !std::equal(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(back),
                    f.bytes.end() - static_cast<std::ptrdiff_t>(back)))
        return Error::msg(not_guessing("the .xdv bytes before offset " + std::to_string(held) +
                                  " changed: it was rewritten in place, which no pass does "
                                  "(each pass writes a new file)"));

    // Counting starts after the overlap, whose zeros were counted when first read. zero_run lives
    // in the open file, so a run split over two polls, 3 zeros then 2, counts as 5.
    for (std::size_t i = back; i < fresh.size(); ++i) {
        if (fresh[i] != 0) {
            f.zero_run = 0;
            continue;
        }
        if (++f.zero_run >= kMaxZeroRun)
            return Error::msg(not_guessing("the .xdv holds " + std::to_string(kMaxZeroRun) +
                                      "+ zero bytes ending at " + std::to_string(start + i + 1) +
                                      ": an unwritten range, not xelatex output"));
    }
    // Appended only after all checks, and without the overlap, so `bytes` stays one gapless copy
    // of the file from offset 0.
    f.bytes.insert(f.bytes.end(), fresh.begin() + static_cast<std::ptrdiff_t>(back), fresh.end());
    return true;
}

Result<PollOutcome> XdvFeed::poll() {
    PollOutcome out;
    auto following = reopen_if_replaced(out);
    if (!following) return std::move(following).error();
    if (!*following) return out;
    OpenFile& f = *open;

    struct stat st {};
    if (::fstat(f.file.get(), &st) != 0) return Error::os(errno).context("stat " + qpath(path));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t held = f.bytes.size();
    if (length < held)
        return Error::msg(not_guessing("the .xdv shrank from " + std::to_string(held) + " to " +
                                  std::to_string(length) +
                                  " bytes: it was rewritten in place, which no pass does "
                                  "(each pass writes a new file)"));
    if (length > held) {
        auto settled = take_new_bytes(length);
        if (!settled) return std::move(settled).error();
        if (!*settled) return out;
    }

    // The walker treats fewer bytes than a preamble head as an error; here they only mean that the
    // file has just begun, so the walk waits.
    if (f.bytes.size() >= 15 && !f.finished) {
        if (auto st2 = f.walker.advance(f.bytes); !st2)
            return std::move(st2).error().context("walking the growing .xdv");
    }

    const auto& pages = f.walker.pages;
    for (std::size_t i = f.reported; i < pages.size(); ++i) {
        const PageSpan& page = pages[i];
        const std::uint32_t pointer = be32(f.bytes.data() + page.bop + 41);
        // The first page has no predecessor and must hold -1. With BOPs at 42 and 500, the second
        // page must hold 42.
        const std::uint32_t expected =
            i == 0 ? 0xffffffffu : static_cast<std::uint32_t>(pages[i - 1].bop);
        if (pointer != expected)
            return Error::msg(not_guessing(
                "page " + std::to_string(page.number) + " of the .xdv points back to " +
                std::to_string(static_cast<std::int32_t>(pointer)) +
                ", not to the previous page's BOP " +
                std::to_string(static_cast<std::int32_t>(expected)) + ": the walk lost its place"));
        out.pages.push_back(page);
    }
    f.reported = pages.size();

    if (f.walker.finished && !f.finished) {
        // The outcome's `finished` is raised in one poll per open file, the one that reaches the
        // postamble.
        f.finished = true;
        out.finished = true;
    }
    return out;
}

namespace {

struct HookKey {
    std::string path;
    // The modification time is part of the key, so an engine rebuilt at the same path is searched
    // again.
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    bool operator<(const HookKey& o) const { return std::tie(path, mtime) < std::tie(o.path, o.mtime); }
};

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::map<HookKey, bool>& hook_cache() {
    static std::map<HookKey, bool> cache;
    return cache;
}

// Searches the file for the marker in 1 MiB blocks; nullopt with `err` set on failure.
std::optional<bool> file_contains(const fs::path& file, std::string_view marker, std::string& err) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(errno);
        return std::nullopt;
    }
    UniqueFd handle(fd);
    constexpr std::size_t kBlock = 1 << 20;
    // One byte less than the marker: enough to catch a marker split across two blocks, too little
    // to hold a whole one. For 12 bytes, 11 are kept. An empty marker would make the subtraction
    // wrap.
    const std::size_t keep = marker.size() - 1;
    std::string window;  // the last `keep` bytes of the previous block, then the new block
    std::vector<char> block(kBlock);
    for (;;) {
        const ssize_t n = ::read(handle.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno_text(errno);
            return std::nullopt;
        }
        if (n == 0) return false;
        window.append(block.data(), static_cast<std::size_t>(n));
        if (window.find(marker) != std::string::npos) return true;
        if (window.size() > keep) window.erase(0, window.size() - keep);
    }
}

}  // namespace

bool engine_carries_shiplog_hook(const fs::path& engine) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(engine, ec);
    // A failure to look answers true, as if the hook were there; false comes only from a search
    // that reached the end of the file.
    if (ec) return true;
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return true;
    HookKey key{canonical.string(),
                std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::int64_t>(st.st_mtim.tv_nsec))};
    {
        // The lock is released before the file is searched, so a long read does not hold up
        // callers whose answer is cached.
        std::lock_guard lock(hook_mutex());
        if (auto it = hook_cache().find(key); it != hook_cache().end()) return it->second;
    }
    std::string err;
    const auto found = file_contains(canonical, "VORN_SHIPLOG", err);
    if (!found) {
        spdlog::warn("could not read {} to probe for the shiplog hook: {}", qpath(canonical), err);
        // Not cached, so the next call tries to read the file again.
        return true;
    }
    std::lock_guard lock(hook_mutex());
    hook_cache()[key] = *found;
    return *found;
}

}  // namespace vornd::xdvfeed
