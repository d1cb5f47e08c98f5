#include "boundedlog.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace vornd {

namespace {

// Reserves room for `need` bytes, doubling as a string does but never past `cap`, so a
// part that fills up holds no slack beyond its bound. A string asked to grow may take
// twice its old room whatever is asked (libstdc++ does), so the bytes move to a new
// string given just the room wanted.
void reserve_within(std::string& s, std::size_t need, std::size_t cap) {
    if (need <= s.capacity()) return;
    std::string grown;
    grown.reserve(std::min(cap, std::max(need, 2 * s.capacity())));
    grown.append(s);
    s.swap(grown);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the shown head ends: after its last line feed when that loses at most a quarter
// of it; else before a last character whose bytes run past the end.
std::size_t head_cut(const std::string& head) {
    const std::size_t n = head.size();
    if (const auto lf = head.rfind('\n'); lf != std::string::npos && n - (lf + 1) <= n / 4) return lf + 1;
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const std::size_t start = n - back;
        if (is_continuation(head[start])) continue;
        return text::utf8_sequence_length(head, start) == back ? n : start;
    }
    return n;
}

}  // namespace

void BoundedLog::write(std::uint64_t offset, std::string_view bytes) {
    if (offset < size_) truncate(offset);
    append(bytes);
}

void BoundedLog::append(std::string_view bytes) {
    size_ += bytes.size();
    if (head_.size() < head_cap_) {
        // The head is not full, so nothing follows it yet.
        const std::size_t n = std::min(bytes.size(), head_cap_ - head_.size());
        reserve_within(head_, head_.size() + n, head_cap_);
        head_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (!bytes.empty()) push_tail(bytes);
}

void BoundedLog::push_tail(std::string_view bytes) {
    if (tail_cap_ == 0) return;
    if (bytes.size() >= tail_cap_) {
        ring_.clear();
        reserve_within(ring_, tail_cap_, tail_cap_);
        ring_.assign(bytes.substr(bytes.size() - tail_cap_));
        ring_start_ = 0;
        tail_len_ = tail_cap_;
        return;
    }
    if (ring_.size() < tail_cap_) {
        if (tail_len_ + bytes.size() <= tail_cap_) {
            reserve_within(ring_, tail_len_ + bytes.size(), tail_cap_);
            ring_.append(bytes);
            tail_len_ += bytes.size();
            return;
        }
        reserve_within(ring_, tail_cap_, tail_cap_);
        ring_.resize(tail_cap_);  // full from here on: the ring wraps
    }
    const std::size_t at = (ring_start_ + tail_len_) % tail_cap_;
    const std::size_t first = std::min(bytes.size(), tail_cap_ - at);
    std::memcpy(ring_.data() + at, bytes.data(), first);
    std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
    const std::size_t len = tail_len_ + bytes.size();
    if (len > tail_cap_) ring_start_ = (ring_start_ + (len - tail_cap_)) % tail_cap_;
    tail_len_ = std::min(len, tail_cap_);
}

void BoundedLog::drop_tail(std::size_t n) {
    tail_len_ -= n;
    if (tail_len_ == 0) {
        std::string().swap(ring_);
        ring_start_ = 0;
    } else if (ring_.size() < tail_cap_) {
        ring_.resize(tail_len_);  // still growing: the ring is the string itself
    }
}

void BoundedLog::truncate(std::uint64_t offset) {
    if (offset >= size_) return;
    if (offset <= head_.size()) {
        head_.resize(static_cast<std::size_t>(offset));
        drop_tail(tail_len_);
    } else {
        drop_tail(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset, tail_len_)));
    }
    size_ = offset;
}

void BoundedLog::clear() {
    std::string().swap(head_);
    std::string().swap(ring_);
    ring_start_ = tail_len_ = 0;
    size_ = 0;
}

BoundedLog::Shown BoundedLog::shown() const {
    Shown s;
    s.head_kept = head_.size();
    if (size_ == held()) return s;
    s.head_kept = head_cut(head_);
    for (std::size_t i = 0; i < tail_len_ / 4; ++i)
        if (tail_at(i) == '\n') {
            s.tail_skip = i + 1;
            break;
        }
    if (s.tail_skip == 0)
        while (s.tail_skip < 3 && s.tail_skip < tail_len_ && is_continuation(tail_at(s.tail_skip))) ++s.tail_skip;
    const std::uint64_t left_out = size_ - s.head_kept - (tail_len_ - s.tail_skip);
    if (s.head_kept > 0 && head_[s.head_kept - 1] != '\n') s.marker = "\n";
    s.marker +=
        "[... " + std::to_string(left_out) + (left_out == 1 ? " byte" : " bytes") + " of the log left out ...]\n";
    return s;
}

void BoundedLog::copy_tail(std::size_t from, std::string& out) const {
    if (from >= tail_len_) return;
    const std::size_t at = (ring_start_ + from) % ring_.size();
    const std::size_t n = tail_len_ - from;
    const std::size_t first = std::min(n, ring_.size() - at);
    out.append(ring_, at, first);
    out.append(ring_, 0, n - first);
}

std::string BoundedLog::text() const {
    const Shown s = shown();
    std::string out;
    out.reserve(s.head_kept + s.marker.size() + (tail_len_ - s.tail_skip));
    out.append(head_, 0, s.head_kept);
    out += s.marker;
    copy_tail(s.tail_skip, out);
    return out;
}

std::string BoundedLog::newest(std::size_t n) const {
    const Shown s = shown();
    const std::size_t tail = tail_len_ - s.tail_skip;
    std::string out;
    if (n <= tail) {
        copy_tail(tail_len_ - n, out);
        return out;
    }
    std::size_t more = n - tail;
    const std::size_t marker = std::min(more, s.marker.size());
    more -= marker;
    const std::size_t head = std::min(more, s.head_kept);
    out.append(head_, s.head_kept - head, head);
    out.append(s.marker, s.marker.size() - marker, marker);
    copy_tail(s.tail_skip, out);
    return out;
}

}  // namespace vornd
