// The terminal output and the log in bounded memory: the head in the entry's engine
// data, the newest part in a ring.
#include "held_output.h"

#include <algorithm>
#include <cstring>

#include "file_table.h"

namespace {

uint64_t line_feeds(const unsigned char* bytes, size_t n) {
    return static_cast<uint64_t>(std::count(bytes, bytes + n, '\n'));
}

// Room for `need` bytes, growing by half as a buffer does but never past `cap`, so a
// part that fills up holds no slack beyond its bound.
void reserve_within(qvl_ctx* ctx, qvl_buffer* b, uint64_t need, uint64_t cap) {
    if (need <= b->capacity) return;
    // A capacity of 4096 and a need of 5000 give 6144 bytes. A need above cap yields only cap, and
    // push_ring checks for that afterwards.
    qvl_buffer_resize(ctx, b, std::min(cap, std::max(need, b->capacity + b->capacity / 2)));
}

// Index i counts from the oldest byte held and must be below ring->len. The modulo also suits a
// ring that is still growing, where start is 0 and nothing has wrapped.
unsigned char ring_at(const held_output* h, uint64_t i) { return h->ring->data[(h->start + i) % h->ring->capacity]; }

void push_ring(qvl_ctx* ctx, held_output* h, const unsigned char* bytes, size_t n) {
    if (n == 0) return;
    const uint64_t cap = HELD_TAIL_BYTES;
    if (!h->ring) {
        h->ring = qvl_buffer_new(ctx, std::min<uint64_t>(cap, std::max<uint64_t>(n, 4096)));
        h->start = 0;
    }
    qvl_buffer* r = h->ring;
    // Only the last cap bytes can survive, so they replace whatever the ring held and start goes
    // back to 0.
    if (n >= cap) {
        reserve_within(ctx, r, cap, cap);
        std::memcpy(r->data, bytes + (n - cap), cap);
        h->start = 0;
        r->len = cap;
        return;
    }
    if (r->capacity < cap) {  // still growing: the ring is a plain buffer from index 0
        reserve_within(ctx, r, r->len + n, cap);
        // This fails only when growth was clipped at cap. Capacity then equals cap, as the
        // wrapping arithmetic below requires.
        if (r->len + n <= r->capacity) {
            std::memcpy(r->data + r->len, bytes, n);
            r->len += n;
            return;
        }
    }
    const uint64_t at = (h->start + r->len) % cap;
    // The copy splits where the array ends, and the rest goes to index 0.
    const uint64_t first = std::min<uint64_t>(n, cap - at);
    std::memcpy(r->data + at, bytes, first);
    std::memcpy(r->data, bytes + first, n - first);
    const uint64_t len = r->len + n;
    // The overflow has overwritten the oldest bytes, so start moves past them: a full ring with
    // start 0 that takes 10 bytes ends with start 10 and len still at cap.
    if (len > cap) h->start = (h->start + (len - cap)) % cap;
    r->len = std::min(len, cap);
}

uint64_t head_length(const fileentry* entry) { return entry->engine ? entry->engine->len : 0; }

}  // namespace

held_output* held_output_new(qvl_ctx* ctx) {
    // Zeroed memory is already a valid empty stream, with no ring and both counts 0. The caller
    // owns the one reference.
    auto* h = static_cast<held_output*>(qvl_calloc(ctx, 1, sizeof(held_output)));
    h->refs = 1;
    return h;
}

held_output* held_output_keep(held_output* held) {
    if (held) held->refs++;
    return held;
}

void held_output_drop(qvl_ctx* ctx, held_output* held) {
    if (!held || --held->refs > 0) return;
    qvl_buffer_drop(ctx, held->ring);
    qvl_free(ctx, held);
}

void held_output_append(qvl_ctx* ctx, fileentry* entry, const unsigned char* bytes, size_t n) {
    held_output* h = entry->held;
    qvl_buffer* head = entry->engine;
    if (head->len < HELD_HEAD_BYTES) {
        // The head fills before the ring gets anything: with 6 bytes of room left in it, a 10-byte
        // append puts 6 here and 4 in the ring.
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, HELD_HEAD_BYTES - head->len));
        reserve_within(ctx, head, head->len + k, HELD_HEAD_BYTES);
        qvl_buffer_append_data(ctx, head, bytes, k);
        h->size += k;
        h->lines += line_feeds(bytes, k);
        bytes += k;
        n -= k;
    }
    push_ring(ctx, h, bytes, n);
    h->size += n;
    h->lines += line_feeds(bytes, n);
}

// Only the ring and the counts change here. The head is the entry's engine data, which has to be
// cut to match separately.
void held_output_cut(qvl_ctx* ctx, held_output* held, uint64_t size, uint64_t lines) {
    if (size < held->size) {
        const uint64_t drop = held->size - size;
        if (held->ring && drop < held->ring->len) {
            // The ring ends where the stream ends, so the cut takes its newest bytes and start
            // stays put.
            held->ring->len -= drop;
        } else {
            // With 50 bytes left out and 100 in the ring, a cut of 120 empties the ring and leaves
            // 30 bytes counted as left out.
            qvl_buffer_drop(ctx, held->ring);
            held->ring = nullptr;
            held->start = 0;
        }
        held->size = size;
    }
    held->lines = lines;
}

uint64_t held_output_left_out(const fileentry* entry) {
    const held_output* h = entry->held;
    if (!h) return 0;
    // The subtraction is unsigned, so it holds only while head and ring together are no longer
    // than size.
    return h->size - head_length(entry) - (h->ring ? h->ring->len : 0);
}

std::string held_output_last_line(const fileentry* entry) {
    const held_output* h = entry->held;
    const uint64_t held = h && h->ring ? h->ring->len : 0;
    uint64_t from = held;
    while (from > 0 && ring_at(h, from - 1) != '\n') from--;
    std::string line;
    // No line feed in the ring means the line may begin in the head, but the two join up only when
    // nothing was left out between them.
    if (from == 0 && held_output_left_out(entry) == 0 && entry->engine) {
        const unsigned char* head = entry->engine->data;
        uint64_t start = entry->engine->len;
        while (start > 0 && head[start - 1] != '\n') start--;
        line.assign(reinterpret_cast<const char*>(head) + start, entry->engine->len - start);
    }
    for (uint64_t i = from; i < held; i++) line += static_cast<char>(ring_at(h, i));
    return line;
}

std::string held_output_text(const fileentry* entry) {
    std::string text;
    if (entry->engine) text.assign(reinterpret_cast<const char*>(entry->engine->data), entry->engine->len);
    if (const uint64_t left_out = held_output_left_out(entry)) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += "[... " + std::to_string(left_out) + (left_out == 1 ? " byte" : " bytes") + " left out ...]\n";
    }
    const held_output* h = entry->held;
    if (h && h->ring) {
        const uint64_t cap = h->ring->capacity;
        // A wrapped ring comes out in two pieces, from start to the array's end and then from
        // index 0; an unwrapped one has an empty second piece.
        const uint64_t first = std::min(h->ring->len, cap - h->start);
        text.append(reinterpret_cast<const char*>(h->ring->data) + h->start, first);
        text.append(reinterpret_cast<const char*>(h->ring->data), h->ring->len - first);
    }
    return text;
}
