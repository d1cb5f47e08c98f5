// A held output's appends: whatever the sizes of the writes, it keeps the stream's first
// MiB and its newest 3 MiB, counts the rest, and gives a line-based append the start of
// the unfinished last line wherever that start is held.
#include "held_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_table.h"

namespace {

const uint64_t MiB = uint64_t{1} << 20;

// Complete numbered lines of `bytes` bytes, then an unfinished line of numbered words of
// `unfinished` bytes: no two stretches of the stream look alike, so a part kept from the
// wrong place shows.
std::string stream_of(uint64_t bytes, uint64_t unfinished) {
    std::string s;
    for (int i = 0; s.size() < bytes; i++) s += "line " + std::to_string(i) + " of the log\n";
    s.resize(bytes);
    s.back() = '\n';
    std::string line;
    for (int i = 0; line.size() < unfinished; i++) line += "w" + std::to_string(i) + " ";
    line.resize(unfinished);
    return s + line;
}

// The stream as a dump shows it, with the head and the newest bytes past it held.
std::string shown(const std::string& stream) {
    const uint64_t head = std::min<uint64_t>(stream.size(), HELD_HEAD_BYTES);
    const uint64_t ring = std::min<uint64_t>(stream.size() - head, HELD_TAIL_BYTES);
    const uint64_t left_out = stream.size() - head - ring;
    if (left_out == 0) return stream;
    return stream.substr(0, head) + (stream[head - 1] == '\n' ? "" : "\n") + "[... " + std::to_string(left_out) +
           " bytes left out ...]\n" + stream.substr(stream.size() - ring);
}

TEST(HeldOutput, KeepsTheHeadAndTheNewestPartAndFindsTheLastLinesStart) {
    struct Case {
        const char* what;
        uint64_t lines_bytes, unfinished;  // the stream
        std::vector<uint64_t> writes;      // sizes of the appends; the last one repeats
        uint64_t last_line;                // bytes held of the unfinished line
    } cases[] = {
        {"a line split across writes in the head", 1000, 500, {300}, 500},
        {"a line from the head's end into the ring", MiB - 100, 1000, {64 << 10}, 1000},
        {"a line the ring holds whole", 2 * MiB, 1000, {100000}, 1000},
        {"a line whose start is left out", MiB, 5 * MiB, {100000}, HELD_TAIL_BYTES},
        {"a line that starts in the head, with bytes left out after it", MiB - 10, 5 * MiB, {100000}, HELD_TAIL_BYTES},
        {"a line after appends that wrapped the ring", 7 * MiB, 2000, {70001}, 2000},
        {"one append of more than the ring holds", 6 * MiB, 100, {7 * MiB}, 100},
        {"one append past the head of more than the ring holds", 6 * MiB, 100, {MiB / 2, 6 * MiB}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stream = stream_of(c.lines_bytes, c.unfinished);
        qvl_ctx* ctx = qvl_new_ctx();
        fileentry e{};
        e.engine = qvl_buffer_new(ctx, 1024);
        e.held = held_output_new(ctx);
        const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
        size_t at = 0;
        for (size_t i = 0; at < stream.size(); i++) {
            const size_t n = std::min<size_t>(c.writes[std::min(i, c.writes.size() - 1)], stream.size() - at);
            held_output_append(ctx, &e, bytes + at, n);
            at += n;
        }
        EXPECT_EQ(e.held->size, stream.size());
        EXPECT_EQ(e.held->lines, static_cast<uint64_t>(std::count(stream.begin(), stream.end(), '\n')));
        EXPECT_TRUE(held_output_text(&e) == shown(stream));
        const std::string line = held_output_last_line(&e);
        EXPECT_EQ(line.size(), c.last_line);
        EXPECT_TRUE(line == stream.substr(stream.size() - c.last_line));
        qvl_buffer_drop(ctx, e.engine);
        held_output_drop(ctx, e.held);
        qvl_drop_ctx(ctx);
    }
}

}  // namespace
