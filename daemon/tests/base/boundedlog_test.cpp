// The bounded log: what it keeps of a stream, where it cuts, and what it says was cut.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boundedlog.h"

using vornd::BoundedLog;

namespace {

std::string numbered_lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        std::string num = std::to_string(i);
        s += "L" + std::string(3 - num.size(), '0') + num + "\n";
    }
    return s;
}

std::string left_out(std::uint64_t n) {
    return "[... " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + " of the log left out ...]\n";
}

// One write of the driver's stream: bytes at an offset, or a cut there (no bytes).
struct Op {
    std::uint64_t offset;
    std::optional<std::string> bytes;
};

// The stream written in pieces of `chunk` bytes (the whole text at once when 0).
std::vector<Op> appended(const std::string& text, std::size_t chunk = 0) {
    std::vector<Op> ops;
    if (chunk == 0) chunk = text.size();
    for (std::size_t at = 0; at < text.size(); at += chunk) ops.push_back({at, text.substr(at, chunk)});
    return ops;
}

std::vector<Op> then(std::vector<Op> ops, std::vector<Op> more) {
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
}

TEST(BoundedLog, KeepsTheStartAndTheNewestPartAndSaysWhatWasLeftOut) {
    const std::string thirty = "0123456789ABCDEFGHIJKLMNOPQRST";
    const std::string lines = numbered_lines(200);  // 1000 bytes, "L000\n" to "L199\n"
    struct Case {
        std::string name;
        std::size_t head, tail;
        std::vector<Op> ops;
        std::string want;
    };
    const std::vector<Case> cases = {
        // Under and at the bound the stream is shown whole.
        {"empty", 8, 8, {}, ""},
        {"under the bound", 8, 8, appended("abc\ndef\n"), "abc\ndef\n"},
        {"at the bound", 8, 8, appended("0123456789abcdef", 3), "0123456789abcdef"},
        {"a character split between head and tail, nothing left out", 4, 4, appended("abc\xC3\xA9xyz"),
         "abc\xC3\xA9xyz"},
        // Just over: without a line feed near, the cut falls between characters.
        {"one byte over", 8, 8, appended("0123456789abcdefg"), "01234567\n" + left_out(1) + "9abcdefg"},
        {"one byte over, byte by byte", 8, 8, appended("0123456789abcdefg", 1),
         "01234567\n" + left_out(1) + "9abcdefg"},
        // The write that first fills the tail runs past it, and the stream ends before the
        // tail has turned over once: the ring starts where the overflow ends.
        {"the tail first fills by running over, then the stream ends", 8, 8,
         then(appended("0123456789ABCD"), {{14, "EFGH"}}), "01234567\n" + left_out(2) + "ABCDEFGH"},
        // A line feed within a quarter of the part moves the cut to it.
        {"cut at line feeds", 8, 8, appended("l1\nl2\nl3\nl4\nl5\nl6\n"), "l1\nl2\n" + left_out(6) + "l5\nl6\n"},
        {"a line feed too far back is not used", 8, 8, appended("l1\nabcdefghijk\nxyz"),
         "l1\nabcde\n" + left_out(2) + "hijk\nxyz"},
        // Far over, however the stream arrives: whole, in pieces that wrap the ring, one
        // byte at a time.
        {"far over, one write", 10, 10, appended(lines), "L000\nL001\n" + left_out(980) + "L198\nL199\n"},
        {"far over, in pieces of 3", 10, 10, appended(lines, 3), "L000\nL001\n" + left_out(980) + "L198\nL199\n"},
        {"far over, in pieces of 7", 10, 10, appended(lines, 7), "L000\nL001\n" + left_out(980) + "L198\nL199\n"},
        {"far over, byte by byte", 10, 10, appended(lines, 1), "L000\nL001\n" + left_out(980) + "L198\nL199\n"},
        {"far over, no head", 0, 10, appended(lines, 7), left_out(990) + "L198\nL199\n"},
        {"far over, no tail", 10, 0, appended(lines, 7), "L000\nL001\n" + left_out(990)},
        // Multi-byte text at the cut: never inside a sequence.
        {"head ends inside a two-byte character, tail starts inside a three-byte one", 8, 8,
         appended("abcdefg\xC3\xA9"
                  "0123456789"
                  "\xE2\x82\xAC"
                  "abcdef"),
         "abcdefg\n" + left_out(15) + "abcdef"},
        {"head ends two bytes into a three-byte character", 8, 8,
         appended("abcdef\xE2\x82\xAC"
                  "0123456789ABCDEFGH"),
         "abcdef\n" + left_out(13) + "ABCDEFGH"},
        {"head ends with a whole four-byte character", 8, 8,
         appended("abcd\xF0\x9F\x98\x80"
                  "0123456789ABCDEFGH"),
         "abcd\xF0\x9F\x98\x80\n" + left_out(10) + "ABCDEFGH"},
        {"tail starts on the last byte of a four-byte character", 8, 8,
         appended("01234567"
                  "xyz\xF0\x9F\x98\x80"
                  "abcdefg"),
         "01234567\n" + left_out(7) + "abcdefg"},
        // The engine rolled back: a cut in the tail, among the bytes left out, in the head.
        {"cut in the tail", 8, 8, then(appended(thirty, 4), {{26, std::nullopt}, {26, "xy"}}),
         "01234567\n" + left_out(14) + "MNOPxy"},
        {"append at an earlier offset", 8, 8, then(appended(thirty, 4), {{26, "xy"}}),
         "01234567\n" + left_out(14) + "MNOPxy"},
        {"cut among the bytes left out", 8, 8, then(appended(thirty, 4), {{12, std::nullopt}}),
         "01234567\n" + left_out(4)},
        {"cut among the bytes left out, then more", 8, 8, then(appended(thirty, 4), {{12, "zz"}}),
         "01234567\n" + left_out(4) + "zz"},
        {"cut in the head", 8, 8, then(appended(thirty, 4), {{5, std::nullopt}}), "01234"},
        {"cut in the head, then more", 8, 8, then(appended(thirty, 4), {{5, "abc"}, {8, "0123456789"}}),
         "01234abc\n" + left_out(2) + "23456789"},
        {"cut past the end does nothing", 8, 8, then(appended("abc"), {{99, std::nullopt}}), "abc"},
        {"an offset past the end appends without a gap", 8, 8, then(appended("abc"), {{99, "Z"}}), "abcZ"},
    };
    for (const auto& c : cases) {
        BoundedLog log(c.head, c.tail);
        std::uint64_t size = 0;
        for (const auto& op : c.ops) {
            if (op.bytes) {
                log.write(op.offset, *op.bytes);
                size = std::min(size, op.offset) + op.bytes->size();
            } else {
                log.truncate(op.offset);
                size = std::min(size, op.offset);
            }
            ASSERT_LE(log.held(), c.head + c.tail) << c.name;
        }
        EXPECT_EQ(log.text(), c.want) << c.name;
        EXPECT_EQ(log.size(), size) << c.name;
        EXPECT_EQ(log.empty(), size == 0) << c.name;
        for (std::size_t n :
             {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{20}, c.want.size(), c.want.size() + 1})
            EXPECT_EQ(log.newest(n), c.want.substr(c.want.size() - std::min(n, c.want.size()))) << c.name << " " << n;
    }
}

// Random streams a little longer than both parts together, written in pieces of up to
// one and a half tails with now and then a rollback, each state checked against the
// plain text: the parts are the stream's first and newest bytes, in order, and take no
// more memory than their bounds. Letters only, so every cut falls at the part's edge.
TEST(BoundedLog, RandomStreamsShowTheirStartAndNewestBytesInOrder) {
    constexpr std::size_t head_cap = 32, tail_cap = 64;
    std::mt19937 rng(20261215);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int stream = 0; stream < 2000; ++stream) {
        BoundedLog log(head_cap, tail_cap);
        std::string plain;
        // The newest bytes known: a cut among the bytes left out forgets the tail.
        std::size_t known = 0;
        const std::size_t length = head_cap + tail_cap + below(tail_cap + 1);
        for (int step = 0; step < 200 && plain.size() < length; ++step) {
            std::size_t offset = plain.size();
            if (below(8) == 0) offset = below(plain.size() + 1);
            std::string bytes(1 + below(std::min(tail_cap * 3 / 2, length - offset)), ' ');
            for (char& c : bytes) c = char('a' + below(26));
            log.write(offset, bytes);

            const std::size_t head_before = std::min(plain.size(), head_cap);
            if (offset <= head_before)
                known = 0;
            else if (offset < plain.size() - known)
                known = 0;
            else
                known -= plain.size() - offset;
            plain.resize(offset);
            const std::size_t to_head = std::min(bytes.size(), head_cap - std::min(offset, head_cap));
            known = std::min(tail_cap, known + bytes.size() - to_head);
            plain += bytes;

            const std::size_t head = std::min(plain.size(), head_cap);
            const std::size_t gap = plain.size() - head - known;
            const std::string want =
                gap == 0 ? plain : plain.substr(0, head) + "\n" + left_out(gap) + plain.substr(plain.size() - known);
            ASSERT_EQ(log.text(), want) << "stream " << stream << ", step " << step;
            ASSERT_EQ(log.tail_held(), known) << "stream " << stream << ", step " << step;
            ASSERT_LE(log.capacity(), head_cap + tail_cap) << "stream " << stream << ", step " << step;
        }
    }
}

TEST(BoundedLog, AStreamFarPastTheDefaultBoundHoldsAFewMiB) {
    BoundedLog log;
    const std::string block = numbered_lines(1000);
    const std::size_t bound = BoundedLog::kHeadBytes + BoundedLog::kTailBytes;
    std::uint64_t written = 0;
    while (written < 16 * bound) {
        log.write(written, block);
        written += block.size();
    }
    log.write(written, "the end\n");
    EXPECT_EQ(log.held(), bound);
    EXPECT_LE(log.capacity(), bound);
    EXPECT_EQ(log.size(), written + 8);
    const std::string text = log.text();
    EXPECT_LE(text.size(), bound + 64);
    EXPECT_TRUE(text.starts_with("L000\nL001\n"));
    EXPECT_TRUE(text.ends_with("L999\nthe end\n"));
    EXPECT_EQ(log.newest(12), "999\nthe end\n");

    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.held(), 0u);
    EXPECT_EQ(log.text(), "");
    log.write(0, "again\n");
    EXPECT_EQ(log.text(), "again\n");
}

}  // namespace
