// A text stream kept in bounded memory: a log that a document can make endless (a loop
// that prints) must not take the daemon's memory with it, yet the reader wants both how
// the run began and how it ended.
//
// What it holds: the stream's first bytes (the head, at most head_cap) and its newest
// bytes (the tail, a ring of at most tail_cap), and the stream's full length. Bytes that
// fit in neither are counted, not kept. Invariants: the head holds bytes
// [0, min(size, head_cap)); the tail holds the last tail_held() bytes of the stream and
// none of the head's; the bytes between them, size - head - tail, are left out.
//
// How it is shown (text()): the whole stream while nothing is left out. Otherwise the
// head, one line "[... N bytes of the log left out ...]", and the tail, where N counts
// every byte of the stream not shown. The head ends after its last line feed and the
// tail starts after its first one when that loses at most a quarter of the part (TeX
// wraps its log lines, so a boundary is near); otherwise the cut falls between two
// characters, never inside a UTF-8 sequence.
//
// Writes follow the driver's log stream: an append names the offset it starts at, and an
// offset before the end first drops what follows it (the engine rolled back). A cut
// that lands among the bytes left out drops the whole tail: nothing newer than the cut is
// known, and the bytes left out now end there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornd {

class BoundedLog {
public:
    // The start of a log names the document, its class and its packages; its end holds
    // the error that stopped the run. A few MiB keep either for any sane document.
    static constexpr std::size_t kHeadBytes = std::size_t{1} << 20;
    static constexpr std::size_t kTailBytes = std::size_t{3} << 20;

    BoundedLog() = default;
    // Other bounds, for tests that show the cuts on a few bytes.
    BoundedLog(std::size_t head_cap, std::size_t tail_cap) : head_cap_(head_cap), tail_cap_(tail_cap) {}

    // Writes `bytes` at stream offset `offset`: what follows the offset is dropped first;
    // an offset past the end appends at the end.
    void write(std::uint64_t offset, std::string_view bytes);
    // Drops what follows `offset` (nothing when it is at or past the end).
    void truncate(std::uint64_t offset);
    // Forgets the stream and gives back its memory.
    void clear();

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes held in memory (head and tail), at most head_cap + tail_cap.
    std::size_t held() const { return head_.size() + tail_len_; }
    std::size_t tail_held() const { return tail_len_; }
    // Bytes of memory the parts take, at most head_cap + tail_cap (bounds smaller than a
    // string's inline room aside).
    std::size_t capacity() const { return head_.capacity() + ring_.capacity(); }

    // The stream as shown to a reader (see the rule above).
    std::string text() const;
    // The last n bytes of text(), without building the rest.
    std::string newest(std::size_t n) const;

private:
    void append(std::string_view bytes);
    void push_tail(std::string_view bytes);
    void drop_tail(std::size_t n);
    char tail_at(std::size_t i) const { return ring_[(ring_start_ + i) % ring_.size()]; }

    // What text() is made of, in order: head_[0, head_kept), the marker, and the tail from
    // tail_skip on.
    struct Shown {
        std::size_t head_kept = 0, tail_skip = 0;
        std::string marker;
    };
    Shown shown() const;
    // Appends the tail's bytes [from, tail_len_) to out.
    void copy_tail(std::size_t from, std::string& out) const;

    std::size_t head_cap_ = kHeadBytes, tail_cap_ = kTailBytes;
    std::uint64_t size_ = 0;
    std::string head_;
    // The ring grows as a plain string up to tail_cap_ (ring_start_ 0), then wraps: its
    // oldest byte is at ring_start_, its newest tail_len_ - 1 bytes after (mod its size).
    std::string ring_;
    std::size_t ring_start_ = 0, tail_len_ = 0;
};

}  // namespace vornd
