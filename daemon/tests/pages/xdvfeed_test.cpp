/*
 * Drives an XdvFeed over growing, replaced and damaged files and checks what each poll hands out.
 * A test changes a file with append or overwrite, then polls through poll_ok or poll_error. A poll
 * returns the pages completed since the one before and flags for a finished or reopened file,
 * while the feed keeps the bytes read so far in open. It sleeps between two reads that must agree,
 * so the tests set that wait to zero or put a write in its place. Two more tests cover read_range
 * and the search for the shiplog marker.
 */
#include "xdvfeed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qvtest/dvibuild.h"
#include "qvtest/support.h"
#include "texfixtures.h"

namespace {

namespace fs = std::filesystem;
using vornd::xdv::PageSpan;
using vornd::xdvfeed::PollOutcome;
using vornd::xdvfeed::XdvFeed;

// Appends to the file in place (same inode), the way a running pass does.
void append(const fs::path& p, const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    // Writes the half-open range from..to. A short write fails the test, because the offsets of
    // later appends would no longer match the stream.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data() + from, to - from), static_cast<ssize_t>(to - from));
    ::close(fd);
}

// Changes one byte in place. Without O_TRUNC the size and the inode stay as they were, so neither
// gives the change away.
void overwrite(const fs::path& p, std::uint64_t at, std::uint8_t byte) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
}

// The streamed text is built on failure alone, so error() is not touched on success. ASSERT cannot
// be used in a function that returns a value; a failed poll yields an empty outcome instead.
PollOutcome poll_ok(XdvFeed& feed) {
    auto out = feed.poll();
    EXPECT_TRUE(out) << vornd::xdv::chain_text(out.error());
    return out ? *out : PollOutcome{};
}

std::string poll_error(XdvFeed& feed) {
    auto out = feed.poll();
    return out ? std::string("(no error)") : vornd::xdv::chain_text(out.error());
}

XdvFeed quick_feed(const fs::path& p) { return XdvFeed(p, std::chrono::nanoseconds(0)); }

std::vector<std::uint8_t> sample_xdv(int pages) {
    dvibuild::Builder x(7, "XeTeX output");
    x.fnt_def(1, "cmr10");
    for (int i = 0; i < pages; ++i) {
        x.bop().native_font_def(2, 0, "[lmroman10-regular.otf]").text_glyphs(40, 38);
        x.special(std::string(200, 'c'), 2).glyphs(20).eop();
    }
    return x.post().b;
}

// Follows `bytes` appended in chunks of `chunk` bytes; every page must come back
// exactly once, in order, with the spans a one-shot walk finds.
void expect_followed_whole(const std::vector<std::uint8_t>& bytes, std::size_t chunk, std::size_t pages) {
    qvtest::TempDir dir("xdvfeed");
    const fs::path p = dir / "doc.xdv";
    XdvFeed feed = quick_feed(p);
    // The file does not exist yet. That is no error, and seen stays false until there is one.
    EXPECT_TRUE(poll_ok(feed).pages.empty());
    EXPECT_FALSE(feed.seen);
    std::vector<PageSpan> got;
    int finished = 0;
    // With a chunk of 1 the first 14 polls see less than a complete PRE. walk refuses such bytes,
    // but the feed must wait for more.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        append(p, bytes, at, std::min(bytes.size(), at + chunk));
        const auto out = poll_ok(feed);
        EXPECT_FALSE(out.reopened);
        got.insert(got.end(), out.pages.begin(), out.pages.end());
        finished += out.finished;
    }
    for (int i = 0; i < 3; ++i) finished += poll_ok(feed).finished;  // nothing new, nothing repeated
    auto whole = vornd::xdv::walk(bytes);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(feed.seen);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(got.size(), pages);
    EXPECT_EQ(got, whole->pages);
    EXPECT_EQ(feed.open->bytes, bytes);
}

TEST(XdvFeed, FollowsAGrowingFileInChunks) {
    const auto sample = sample_xdv(6);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{61}, std::size_t{4096}}) expect_followed_whole(sample, chunk, 6);

    qvtest::TempDir dir("xdvfeedreal");
    const auto xdv = texfixtures::run_tex(dir.path(), "x", texfixtures::document(4), {"xelatex", "-no-pdf"}, ".xdv");
    if (!xdv) return;  // run_tex said why
    const auto real = texfixtures::read_bytes(*xdv);
    for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}}) expect_followed_whole(real, chunk, 4);
}

TEST(XdvFeed, ANewFileRestartsTheWalk) {
    qvtest::TempDir dir("xdvfeed");
    const fs::path p = dir / "doc.xdv";
    const auto first = sample_xdv(3), second = sample_xdv(2);
    XdvFeed feed = quick_feed(p);
    append(p, first, 0, first.size());
    auto out = poll_ok(feed);
    EXPECT_EQ(out.pages.size(), 3u);
    EXPECT_TRUE(out.finished);

    // The next pass writes a new file that replaces the old one.
    auto second_walk = vornd::xdv::walk(second);
    ASSERT_TRUE(second_walk);
    // The last page ends where the postamble begins, so the new file has both its pages but is not
    // finished.
    const std::size_t cut = second_walk->pages.back().end;
    append(dir / "next.xdv", second, 0, cut);
    // Renaming puts a different inode at p in one step, so the feed cannot meet the new file half
    // filled. Later appends to p reach this inode.
    fs::rename(dir / "next.xdv", p);
    out = poll_ok(feed);
    EXPECT_TRUE(out.reopened);
    ASSERT_EQ(out.pages.size(), 2u);
    EXPECT_EQ(out.pages[0].number, 1u);
    EXPECT_FALSE(out.finished);
    append(p, second, cut, second.size());
    out = poll_ok(feed);
    EXPECT_FALSE(out.reopened);
    EXPECT_TRUE(out.pages.empty());
    EXPECT_TRUE(out.finished);

    // A file removed while open: the feed keeps what it has.
    fs::remove(p);
    out = poll_ok(feed);
    EXPECT_FALSE(out.reopened);
    EXPECT_TRUE(out.pages.empty());
}

TEST(XdvFeed, RefusesToGuess) {
    const auto bytes = sample_xdv(4);
    auto walked = vornd::xdv::walk(bytes);
    ASSERT_TRUE(walked);
    // Each case starts from a file that ends right after page 2, so page2_end is also the number
    // of bytes the feed holds.
    const std::uint64_t page2_end = walked->pages[1].end;

    struct Case {
        const char* what;
        std::function<void(const fs::path&, XdvFeed&)> provoke;
        std::string error;
    };
    const std::string held = std::to_string(page2_end);
    const Case cases[] = {
        {"shrank",
         [&](const fs::path& p, XdvFeed&) { fs::resize_file(p, page2_end - 10); },
         "the .xdv shrank from " + held + " to " + std::to_string(page2_end - 10) +
             " bytes: it was rewritten in place, which no pass does (each pass writes a new file); not guessing over it"},
        {"rewritten before the old end",
         [&](const fs::path& p, XdvFeed&) {
             // A byte already read changes, 20 before the old end, while the file grows as in a
             // normal pass. The case relies on that byte not being 0x55 before.
             overwrite(p, page2_end - 20, 0x55);
             append(p, bytes, page2_end, page2_end + 100);
         },
         "the .xdv bytes before offset " + held +
             " changed: it was rewritten in place, which no pass does (each pass writes a new file); not guessing over it"},
        {"zero run",
         [&](const fs::path& p, XdvFeed& feed) {
             // 2000 zero bytes still pass; 2096 more make 4096, and the error names the offset
             // where the run ends.
             append(p, std::vector<std::uint8_t>(2000, 0), 0, 2000);
             ASSERT_TRUE(feed.poll());  // the run carries over from poll to poll
             append(p, std::vector<std::uint8_t>(2096, 0), 0, 2096);
         },
         "the .xdv holds 4096+ zero bytes ending at " + std::to_string(page2_end + 4096) +
             ": an unwritten range, not xelatex output; not guessing over it"},
    };
    for (const auto& c : cases) {
        qvtest::TempDir dir("xdvfeed");
        const fs::path p = dir / "doc.xdv";
        XdvFeed feed = quick_feed(p);
        append(p, bytes, 0, page2_end);
        ASSERT_EQ(poll_ok(feed).pages.size(), 2u) << c.what;
        c.provoke(p, feed);
        EXPECT_EQ(poll_error(feed), c.error) << c.what;
    }
}

TEST(XdvFeed, RefusesBytesThatKeepChanging) {
    qvtest::TempDir dir("xdvfeed");
    const fs::path p = dir / "doc.xdv";
    const auto bytes = sample_xdv(2);
    XdvFeed feed = quick_feed(p);
    append(p, bytes, 0, 100);
    ASSERT_TRUE(feed.poll());
    append(p, bytes, 100, bytes.size());
    std::uint8_t flip = 0;
    // The replaced sleep runs between a poll's two reads and changes byte 200, which lies in the
    // unread part from 100 on. flip rises each time, so each write puts in a new value.
    feed.sleep = [&](std::chrono::nanoseconds) { overwrite(p, 200, ++flip); };
    // 49 unsettled polls pass without pages or error, and the 50th is refused. Its message names
    // offset 36, 64 bytes before the 100 already held, so the compared range starts in bytes the
    // feed has.
    for (std::uint32_t i = 1; i < 50; ++i) {
        const auto out = poll_ok(feed);
        EXPECT_TRUE(out.pages.empty());
        EXPECT_EQ(feed.disagreements_in_row, i);
    }
    EXPECT_EQ(poll_error(feed), "the .xdv bytes at 36 kept changing between reads (50 polls); not guessing over them");
    EXPECT_EQ(feed.disagreements_total, 50u);

    // Settling once resets the run of disagreements.
    XdvFeed calm = quick_feed(p);
    int unstable = 3;
    // The condition holds for 3, 2 and 1, so three polls are disturbed and the fourth settles.
    // That one delivers both pages and sets the run back to 0, while the total stays 3.
    calm.sleep = [&](std::chrono::nanoseconds) {
        if (unstable-- > 0) overwrite(p, 200, ++flip);
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll_ok(calm).pages.empty());
    EXPECT_EQ(calm.disagreements_in_row, 3u);
    EXPECT_EQ(poll_ok(calm).pages.size(), 2u);
    EXPECT_EQ(calm.disagreements_in_row, 0u);
    EXPECT_EQ(calm.disagreements_total, 3u);
}

TEST(XdvFeed, RefusesAPageThatDoesNotPointBackToItsPredecessor) {
    auto bytes = sample_xdv(3);
    auto walked = vornd::xdv::walk(bytes);
    ASSERT_TRUE(walked);
    // The back pointer follows the opcode and ten four-byte counts, at 1 + 40 = 41. The bytes
    // written there are a big-endian 99 in place of page 1's BOP at 48.
    const std::uint64_t ptr = walked->pages[1].bop + 41;
    bytes[ptr] = 0;
    bytes[ptr + 1] = 0;
    bytes[ptr + 2] = 0;
    bytes[ptr + 3] = 99;
    qvtest::TempDir dir("xdvfeed");
    XdvFeed feed = quick_feed(dir / "doc.xdv");
    append(dir / "doc.xdv", bytes, 0, bytes.size());
    EXPECT_EQ(poll_error(feed), "page 2 of the .xdv points back to 99, not to the previous page's BOP " +
                                    std::to_string(walked->pages[0].bop) +
                                    ": the walk lost its place; not guessing over it");

    // The first page must point at -1.
    auto first = sample_xdv(1);
    auto fw = vornd::xdv::walk(first);
    ASSERT_TRUE(fw);
    // Offset 44 is the pointer's lowest byte: ff ff ff ff is -1, and ff ff ff fe is -2.
    first[fw->pages[0].bop + 44] = 0xfe;
    XdvFeed feed1 = quick_feed(dir / "one.xdv");
    append(dir / "one.xdv", first, 0, first.size());
    EXPECT_EQ(poll_error(feed1),
              "page 1 of the .xdv points back to -2, not to the previous page's BOP -1: the walk lost its place; "
              "not guessing over it");

    dvibuild::Builder broken(7);
    broken.eop();
    XdvFeed feed2 = quick_feed(dir / "broken.xdv");
    append(dir / "broken.xdv", broken.b, 0, broken.b.size());
    EXPECT_EQ(poll_error(feed2), "walking the growing .xdv: EOP at 15 without a preceding BOP");
}

// TeX Live's xelatex truncates and rewrites the same file on its next pass: the feed
// must refuse rather than read the new pass's bytes as pages of the old one.
TEST(XdvFeed, ASecondXelatexPassOverTheSameFileIsRefused) {
    qvtest::TempDir dir("xdvfeedpass");
    const std::string tex = texfixtures::document(3);
    const auto xdv = texfixtures::run_tex(dir.path(), "x", tex, {"xelatex", "-no-pdf"}, ".xdv");
    if (!xdv) return;  // run_tex said why
    XdvFeed feed = quick_feed(*xdv);
    auto out = poll_ok(feed);
    EXPECT_EQ(out.pages.size(), 3u);
    EXPECT_TRUE(out.finished);
    struct stat before {};
    ASSERT_EQ(::stat(xdv->c_str(), &before), 0);
    ASSERT_TRUE(texfixtures::run_tex(dir.path(), "x", tex, {"xelatex", "-no-pdf"}, ".xdv"));
    struct stat after {};
    ASSERT_EQ(::stat(xdv->c_str(), &after), 0);
    if (after.st_ino != before.st_ino) GTEST_SKIP() << "this xelatex writes a new file per pass";
    const auto second = texfixtures::read_bytes(*xdv);
    ASSERT_NE(second, feed.open->bytes) << "the second pass must differ (its references resolved)";
    const std::string error = poll_error(feed);
    // A shorter file and a changed one are refused with different texts, and this phrase is in
    // both.
    EXPECT_NE(error.find("it was rewritten in place"), std::string::npos) << error;

    // With the old file removed before the pass, the pass writes a new file, which a
    // feed follows from its first page.
    XdvFeed next = quick_feed(*xdv);
    // next must read the old file first, since a file's first appearance does not count as
    // reopened.
    EXPECT_EQ(poll_ok(next).pages.size(), 3u);
    fs::remove(*xdv);
    ASSERT_TRUE(texfixtures::run_tex(dir.path(), "x", tex, {"xelatex", "-no-pdf"}, ".xdv"));
    out = poll_ok(next);
    EXPECT_TRUE(out.reopened);
    ASSERT_EQ(out.pages.size(), 3u);
    EXPECT_EQ(out.pages[0].number, 1u);
    EXPECT_TRUE(out.finished);
}

TEST(XdvFeed, ReadRangeStopsAtTheEndOfTheFile) {
    qvtest::TempDir dir("xdvfeed");
    const auto p = dir.write("f.bin", "0123456789");
    vornd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    // The range is cut at the file's 10 bytes; one that starts past the end gives an empty result
    // and no error.
    auto r = vornd::xdvfeed::read_range(f, 4, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), "456789");
    auto none = vornd::xdvfeed::read_range(f, 20, 30);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    vornd::UniqueFd closed(-1);
    auto bad = vornd::xdvfeed::read_range(closed, 0, 4);
    ASSERT_FALSE(bad);
    // rfind at position 0 tests for a prefix, which leaves the system's own error text out of the
    // comparison.
    EXPECT_EQ(vornd::xdv::chain_text(bad.error()).rfind("reading the .xdv: ", 0), 0u);
}

TEST(ShiplogHook, FindsTheMarkerAndRemembersPerModificationTime) {
    using vornd::xdvfeed::engine_carries_shiplog_hook;
    qvtest::TempDir dir("hook");
    // The marker straddles the first 1 MiB block boundary.
    std::string hooked(1 << 20, 'x');
    // "VORN_" fills bytes 1048571 to 1048575 and the rest starts at 1048576, so a search block by
    // block must carry the tail of one block into the next.
    hooked.replace((1 << 20) - 5, 5, "VORN_");
    hooked += "SHIPLOG and more";
    const auto with = dir.write("with", hooked);
    const auto without = dir.write("without", std::string(3 << 20, 'y') + "VORN_SHIPLO");
    EXPECT_TRUE(engine_carries_shiplog_hook(with));
    EXPECT_FALSE(engine_carries_shiplog_hook(without));
    // When the file cannot be read, the answer is that it carries the hook.
    EXPECT_TRUE(engine_carries_shiplog_hook(dir / "missing"));
    EXPECT_TRUE(engine_carries_shiplog_hook(dir.path()));  // unreadable as a file

    fs::create_symlink(without, dir / "link");
    EXPECT_FALSE(engine_carries_shiplog_hook(dir / "link"));

    // Same modification time: the remembered answer; a new one: a new probe.
    struct stat st {};
    ASSERT_EQ(::stat(without.c_str(), &st), 0);
    // The file now has the marker and is much shorter, but its old modification time is put back.
    // The answer stays false, so neither contents nor size count while the time is the same.
    qvtest::write_file(without, "now with VORN_SHIPLOG");
    const timespec same[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, without.c_str(), same, 0), 0);
    EXPECT_FALSE(engine_carries_shiplog_hook(without));
    const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, without.c_str(), later, 0), 0);
    EXPECT_TRUE(engine_carries_shiplog_hook(without));
}

}  // namespace
